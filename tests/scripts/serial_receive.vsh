# Input and LineInput on a sim port; waits run on the virtual clock.
port COM4 sim
new Comm1
set Comm1.CommPort 4

# Closed port
get Comm1.Input
= error 68
get Comm1.LineInput
= error 70
set Comm1.PortOpen -1
= ok

# Nothing waiting: empty at once, 1005
get Comm1.Input
= ""
events
= Comm1 1005

# InputLen 10 with 4 waiting: waits InTimeOut, then 1005; the bytes stay
set Comm1.InputLen 10
= ok
set Comm1.InTimeOut 1000
= ok
peer COM4 send "abcd"
get Comm1.Input
= ""
events
= Comm1 1005
get Comm1.InBufferCount
= 4

# 25 waiting: exactly 10
peer COM4 send "efghijklmnopqrstuvwxy"
get Comm1.Input
= "abcdefghij"
get Comm1.InBufferCount
= 15
set Comm1.InputLen 0
= ok
get Comm1.Input
= "klmnopqrstuvwxy"
events

# Byte 26 raises 7 after the value is stored
peer COM4 send "a\x1ab"
get Comm1.Input
= "a\x1ab"
events
= Comm1 7

# LineInput: the CR ends the line, an LF right behind it is eaten
peer COM4 send "AB\r\nC"
get Comm1.LineInput
= "AB"
get Comm1.InBufferCount
= 1
set Comm1.InBufferCount 0
= ok
peer COM4 send "AB\rC"
get Comm1.LineInput
= "AB"
get Comm1.Input
= "C"

# No CR in time: the partial line and 1005
peer COM4 send "partial"
get Comm1.LineInput
= "partial"
events
= Comm1 1005

# Input from an OnComm handler raised during a LineInput wait gives 68: the
# CTS change comes in the wait. After the time-out the handler's own Input
# (nothing waiting) raises 1005 while it still holds the read, so the
# handler inside that one gets 68 too.
on Comm1.OnComm get Comm1.Input
peer COM4 line cts 1
get Comm1.LineInput
= error 68
= error 68
= ""
= ""
on Comm1.OnComm
events
= Comm1 3
= Comm1 1005
= Comm1 1005

# Bytes of any value, NUL included
peer COM4 send "\0\xff\x80"
get Comm1.Input
= "\0\xff\x80"

# A full receive queue with nobody reading and no input flow control
# (RTSEnable off, so no RTS flow either): 1008, and the bytes kept arrive in
# order
set Comm1.PortOpen 0
= ok
set Comm1.InBufferSize 8
= ok
set Comm1.RTSEnable 0
= ok
set Comm1.PortOpen -1
= ok
peer COM4 send "0123456789AB"
tick 60
events
= Comm1 1008
get Comm1.Input
= "01234567"
get Comm1.InBufferCount
= 0

# RTS flow (RTSEnable on) holds the far end back instead: nothing is lost
set Comm1.RTSEnable -1
= ok
peer COM4 send "0123456789AB"
get Comm1.Input
= "01234567"
get Comm1.Input
= "89AB"

# So does XON/XOFF, and the far end sees XOFF and XON
set Comm1.RTSEnable 0
= ok
set Comm1.Handshaking 1
= ok
peer COM4 send "abcdefghijkl"
get Comm1.Input
= "abcdefgh"
get Comm1.Input
= "ijkl"
peer COM4 recv
= "\x13\x11"
