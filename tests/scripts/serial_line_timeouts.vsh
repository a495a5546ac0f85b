# CTS, DSR and CD time-outs: a line that stays low while output waits.
port COM4 sim
new Comm1
set Comm1.CommPort 4
set Comm1.Handshaking 2
= ok
set Comm1.CTSTimeout 100
= ok
set Comm1.PortOpen -1
= ok

# CTS low holds the output; 100 ms on, 1002 comes once, and the data waits
set Comm1.Output "held"
= ok
tick 60
events
tick 120
events
= Comm1 1002
tick 300
events
peer COM4 recv
= ""
get Comm1.OutBufferCount
= 4
# CTS rises: the data goes, and a new stall counts afresh
peer COM4 line cts 1
tick 60
peer COM4 recv
= "held"
events
= Comm1 3
peer COM4 line cts 0
tick 60
events
= Comm1 3
set Comm1.Output "again"
= ok
tick 180
events
= Comm1 1002
peer COM4 line cts 1
tick 60
peer COM4 recv
= "again"
events
= Comm1 3

# Without output waiting a low line is no error
set Comm1.Handshaking 0
= ok
peer COM4 line cts 0
tick 300
events
= Comm1 3
# Output that waits for another line counts against every low line's time-out
set Comm1.CTSTimeout 0
= ok

# DSRTimeout holds output while DSR is low, and raises 1003
set Comm1.DSRTimeout 100
= ok
set Comm1.Output "dsr"
= ok
tick 180
events
= Comm1 1003
peer COM4 line dsr 1
tick 60
peer COM4 recv
= "dsr"
events
= Comm1 4
set Comm1.DSRTimeout 0
= ok

# CDTimeout waits for CD the same way, and raises 1007
set Comm1.CDTimeout 100
= ok
set Comm1.Output "cd"
= ok
tick 180
events
= Comm1 1007
peer COM4 line cd 1
tick 60
peer COM4 recv
= "cd"
events
= Comm1 5
