# OnComm codes from the timer (Manual) and from the driver (Driver).
port COM3 sim
new Comm1
set Comm1.CommPort 3
set Comm1.PortOpen -1
= ok

# Line errors are reported in a fixed order, whatever order they came in
peer COM3 error overrun
peer COM3 error frame
tick 60
events
= Comm1 1004
= Comm1 1006
# A break comes twice: from the error flags, then from the event word
peer COM3 error rxover
peer COM3 error break
tick 60
events
= Comm1 1001
= Comm1 1008
= Comm1 1001

# A parity error with ParityReplace empty raises nothing: parity checking is off
set Comm1.ParityReplace ""
= ok
get Comm1.ParityReplace
= ""
peer COM3 error parity
tick 60
peer COM3 error frame
tick 60
events
= Comm1 1004

# With ParityReplace set, a parity error raises 1009
set Comm1.ParityReplace "?"
= ok
get Comm1.ParityReplace
= "?"
peer COM3 error parity
tick 60
events
= Comm1 1009

# RThreshold 0 never raises 2 (the CTS event is the first thing reported);
# RThreshold 1 repeats it every tick
peer COM3 send "x"
tick 60
peer COM3 line cts 1
tick 60
events
= Comm1 3
set Comm1.RThreshold 1
= ok
tick 60
events
= Comm1 2
tick 120
events
= Comm1 2
= Comm1 2
set Comm1.InBufferCount 5
= error 380
set Comm1.InBufferCount 0
= ok
tick 60
peer COM3 line cts 0
tick 60
events
= Comm1 3

# Event 1 once when the transmit queue drains to SThreshold, not again
set Comm1.SThreshold 10
= ok
tick 60
events
= Comm1 1
tick 60
peer COM3 line cts 1
tick 60
events
= Comm1 3
peer COM3 hold 1
set Comm1.Output "0123456789abcdefghij"
= ok
get Comm1.OutBufferCount
= 20
peer COM3 hold 0
tick 60
events
= Comm1 1
peer COM3 recv
= "0123456789abcdefghij"

# A full transmit queue: what fits is kept, the rest is dropped with 1010
set Comm1.SThreshold 0
= ok
set Comm1.PortOpen 0
= ok
set Comm1.OutBufferSize 8
= ok
set Comm1.PortOpen -1
= ok
peer COM3 hold 1
set Comm1.Output "0123456789"
= ok
events
= Comm1 1010
set Comm1.OutBufferCount 1
= error 380
set Comm1.OutBufferCount 0
= ok
get Comm1.OutBufferCount
= 0
peer COM3 hold 0
peer COM3 recv
= ""

# Driver notification: event 2 from WM_COMMNOTIFY
set Comm1.PortOpen 0
= ok
set Comm1.Notification 1
= ok
set Comm1.RThreshold 4
= ok
set Comm1.PortOpen -1
= ok
peer COM3 send "abc"
pump
peer COM3 line cts 0
pump
peer COM3 send "d"
pump
events
= Comm1 3
= Comm1 2
get Comm1.Input
= "abcd"
