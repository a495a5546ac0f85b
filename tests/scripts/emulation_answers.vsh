# ANSI, VT100 and VT52 seen from outside: cursor, attributes and the bytes
# the terminal answers on a sim port.

port COM3 sim
new Comm1
set Comm1.CommPort 3
set Comm1.Emulation 4
= ok
set Comm1.PortOpen -1
= ok

# VT100 cursor report after ESC [ 5 ; 10 H
set Comm1.Disp "\e[5;10H\e[6n"
= ok
peer COM3 recv
= "\e[5;10R"
get Comm1.CursorRow
= 5
get Comm1.CursorColumn
= 10

# Device attributes, status, identify; none of them is shown
set Comm1.Echo -1
set Comm1.Disp "\e[c\e[5n\e[0n\eZ"
peer COM3 recv
= "\e[?1;0c\e[c\e[?1;0c\e[/Z"
screen Comm1
= ""
set Comm1.Echo 0

# ESC [ 1 ; 31 ; 44 m from attribute 7: 0x1C with ColorFilter 0 ...
set Comm1.ForeColor 7
set Comm1.BackColor 0
set Comm1.Text "\e[1;31;44mx"
attrs Comm1 0
= 1c*1 07*79
# ... and 0x0F with ColorFilter 2
set Comm1.ColorFilter 2
set Comm1.Text "\e[0m\x0c\e[1;31;44mx"
attrs Comm1 0
= 0f*1 07*79
set Comm1.ColorFilter 0

# An ANSI terminal takes the colours under every filter
set Comm1.Emulation 2
set Comm1.ColorFilter 2
set Comm1.Text "\e[0m\x0c\e[1;31;44mx"
attrs Comm1 0
= 1c*1 07*79
set Comm1.ColorFilter 0

# ESC ( 0 line drawing turns the wrap off (VT100)
set Comm1.Emulation 4
set Comm1.Text "\e(0lqk\e[1;78H\x71\x71\x71\x71"
screen Comm1
= "\xda\xc4\xbf                                                                          \xc4\xc4\xc4"
get Comm1.CursorRow
= 1
set Comm1.Disp "\e(B"

# VT52: ESC [ Y 0x25 0x2A puts the cursor on row 6, column 11
set Comm1.Emulation 3
set Comm1.Disp "\e[Y\x25\x2a"
get Comm1.CursorRow
= 6
get Comm1.CursorColumn
= 11
# ... also when it arrives over three blocks
set Comm1.Disp "\e["
set Comm1.Disp "Y\x20"
set Comm1.Disp "\x20"
get Comm1.CursorRow
= 1
set Comm1.Disp "\e[Z"
peer COM3 recv
= "\e[/Z"
# ESC [ < switches to ANSI
set Comm1.Disp "\e[<"
get Comm1.Emulation
= 2
