# At design time a fresh grid shows the version banner from the top-left
# cell; at run time it starts blank.

host mode design
new Comm1
set Comm1.Emulation 1
= ok
screen Comm1
= "Vexlink Control Version 2.10.007"
= ""

# A grid of 32 cells is too small for it
new Comm2
set Comm2.Columns 8
set Comm2.Rows 4
set Comm2.Emulation 1
screen Comm2
= ""

# Narrower than the banner: it runs on into the next rows
new Comm3
set Comm3.Columns 20
set Comm3.Rows 3
set Comm3.Emulation 1
screen Comm3
= "Vexlink Control Vers"
= "ion 2.10.007"
= ""

# A design-time control without an emulation is shown as its icon, and
# any other size snaps back to it (WM_SIZE 0x5)
new Comm4
msg Comm4 0x5 0 0x00C80100
= 0
window Comm4
= 28x28 visible=1 vbar=0..0@0 hbar=0..0@0

host mode run
new Comm5
set Comm5.Emulation 1
screen Comm5
= ""
