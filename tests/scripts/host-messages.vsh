# Host messages and window messages sent straight to the control procedure.

# 0x1011 is refused for wParam 3, 4 and 5 and passed on to the host otherwise
new Comm1
msg Comm1 0x1011 3 0
= 421
msg Comm1 0x1011 4 0
= 421
msg Comm1 0x1011 5 0
= 421
msg Comm1 0x1011 2 0
= 0
msg Comm1 0x1011 6 0
= 0

# WM_ERASEBKGND: the control paints its own background
msg Comm1 0x14 0 0
= 1
msg Comm1 20 0 0
= 1

# The messages leave the control working
get Comm1.CommPort
= 1

# The private read and write messages take a far-heap block of the process:
# an address, or a number that names no block, is answered 0 and nothing is
# read or written
port COM5 sim
set Comm1.CommPort 5
= ok
set Comm1.Echo -1
= ok
set Comm1.PortOpen -1
= ok
peer COM5 send "abcd"
msg Comm1 0x0F00 64 0x41414141
= 0
msg Comm1 0x0F00 4 0
= 0
msg Comm1 0x0F01 64 0x41414141
= 0
get Comm1.InBufferCount
= 4
peer COM5 recv
= ""
