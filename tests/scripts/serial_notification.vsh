# Notification set-up: the timer period, AutoProcess and RThreshold, two
# controls side by side, and notifications for a port that has closed.
port COM5 sim
port COM6 sim
new Comm1
new Comm2
set Comm1.CommPort 5
set Comm2.CommPort 6

# AutoProcess holds RThreshold at 64; a second set-up keeps the program's value
set Comm1.RThreshold 5
= ok
set Comm1.PortOpen -1
= ok
set Comm1.AutoProcess 1
= ok
get Comm1.RThreshold
= 64
set Comm1.Interval 20
= ok
set Comm1.AutoProcess 1
= ok
# A value set meanwhile is the one kept; RThreshold still reads 64
set Comm1.RThreshold 9
= ok
get Comm1.RThreshold
= 64

# Another control opening with AutoProcess 0 keeps its own RThreshold
set Comm2.RThreshold 7
= ok
set Comm2.PortOpen -1
= ok
get Comm2.RThreshold
= 7
set Comm1.AutoProcess 0
= ok
get Comm1.RThreshold
= 9

# Interval above 65535 gives the longest period, not its low 16 bits:
# no event 2 before 65535 ms (the CTS event is the first thing reported)
set Comm2.RThreshold 1
= ok
peer COM6 send "x"
set Comm2.Interval 70000
= ok
tick 65000
peer COM6 line cts 1
tick 600
events
= Comm2 2
= Comm2 3
set Comm2.Interval 65536
= ok
tick 65000
peer COM6 line cts 0
tick 600
events
= Comm2 2
= Comm2 3
set Comm2.Interval -1
= error 380

# Interval 0: the timer's shortest period
set Comm2.Interval 0
= ok
tick 3
events
= Comm2 2
= Comm2 2
= Comm2 2

# A notification for a port that has closed is ignored
set Comm2.Interval 55
= ok
get Comm2.CommID
= 1
set Comm2.PortOpen 0
= ok
msg Comm2 0x44 1 7
= 0
peer COM6 line cts 1
tick 200
peer COM5 line cts 1
tick 60
events
= Comm1 3
