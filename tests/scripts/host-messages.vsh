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
