# Keys to the line, in and out of VT100 key mode.

port COM4 sim
new Comm1
set Comm1.CommPort 4
set Comm1.Emulation 4
set Comm1.PortOpen -1

# KeyTranslation 2, Emulation 4 and AutoProcess 2: Up is ESC [ A, Delete 0xFF
set Comm1.KeyTranslation 2
= ok
set Comm1.AutoProcess 2
= ok
key Comm1 0x26
key Comm1 0x2e
key Comm1 0x70
key Comm1 0x74
peer COM4 recv
= "\e[A\xff\eOP"

# Outside VT100 key mode the arrows send PC codes, whatever AutoProcess says
set Comm1.AutoProcess 0
key Comm1 0x26
key Comm1 0x2e
char Comm1 "ab"
peer COM4 recv
= "\0H"
set Comm1.AutoProcess 2
char Comm1 "ab\e"
peer COM4 recv
= "ab\e"
set Comm1.KeyTranslation 0
key Comm1 0x25
peer COM4 recv
= "\0K"
msg Comm1 0x87 0 0
= 4
