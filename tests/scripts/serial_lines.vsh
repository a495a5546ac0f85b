# DTR, RTS and break as the far end sees them; CD, CTS, DSR and ring.
port COM2 sim
new Comm1
set Comm1.CommPort 2

# Nothing touches the line while closed
set Comm1.Break -1
= ok
set Comm1.RTSEnable 0
= ok
get Comm1.CDHolding
= 0
set Comm1.PortOpen -1
= ok
peer COM2 lines
= dtr=1 rts=0 break=0
set Comm1.RTSEnable -1
= ok
set Comm1.DTREnable 0
= ok
peer COM2 lines
= dtr=0 rts=1 break=0
set Comm1.DTREnable -1
= ok
set Comm1.Break -1
= ok
peer COM2 lines
= dtr=1 rts=1 break=1
get Comm1.Break
= 0
set Comm1.Break 0
= ok
peer COM2 lines
= dtr=1 rts=1 break=0

# Input lines, live, and their events in Manual mode
peer COM2 line cd 1
peer COM2 line cts 1
get Comm1.CDHolding
= -1
get Comm1.CTSHolding
= -1
get Comm1.DSRHolding
= 0
tick 60
events
= Comm1 3
= Comm1 5
peer COM2 line dsr 1
peer COM2 line ring 1
tick 60
events
= Comm1 4
peer COM2 line ring 0
tick 60
events
= Comm1 6

# Closing lowers DTR even though DTREnable is True; opening raises it again
set Comm1.PortOpen 0
= ok
peer COM2 lines
= dtr=0 rts=1 break=0
get Comm1.DTREnable
= -1
set Comm1.PortOpen -1
= ok
peer COM2 lines
= dtr=1 rts=1 break=0
