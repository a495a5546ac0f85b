# The terminal window: AutoSize, scroll-bar ranges and the scroll-bar
# messages, the design-time banner and icon size, pixels and colours.

# WM_VSCROLL 0x115, WM_HSCROLL 0x114, WM_SIZE 0x5; SB_LINEUP 0, SB_LINEDOWN 1,
# SB_THUMBPOSITION 4, SB_THUMBTRACK 5, SB_TOP 6, SB_BOTTOM 7

new Comm1
set Comm1.Emulation 1
set Comm1.AutoSize -1
= ok
# 80 x 25 cells of 8 x 16: the window holds exactly the cells
window Comm1
= 640x400 visible=1 vbar=0..0@0 hbar=0..0@0

# A scroll-back brings the vertical bar, its range starting at -ScrollRows;
# AutoSize makes room for it
set Comm1.ScrollRows 100
= ok
window Comm1
= 657x400 visible=1 vbar=-100..0@0 hbar=0..0@0

# SB_TOP shows the oldest scroll-back line at the top
set Comm1.Text "first\r\nsecond"
msg Comm1 0x115 6 0
window Comm1
= 657x400 visible=1 vbar=-100..0@-100 hbar=0..0@0
msg Comm1 0x115 1 0
window Comm1
= 657x400 visible=1 vbar=-100..0@-99 hbar=0..0@0
# SB_THUMBTRACK leaves the view; SB_THUMBPOSITION moves it, held to the range
msg Comm1 0x115 5 -3
window Comm1
= 657x400 visible=1 vbar=-100..0@-99 hbar=0..0@0
msg Comm1 0x115 4 -3
window Comm1
= 657x400 visible=1 vbar=-100..0@-3 hbar=0..0@0
msg Comm1 0x115 4 -32768
window Comm1
= 657x400 visible=1 vbar=-100..0@-100 hbar=0..0@0
# With AutoSize, SB_BOTTOM stops at row 0
msg Comm1 0x115 7 0
window Comm1
= 657x400 visible=1 vbar=-100..0@0 hbar=0..0@0
msg Comm1 0x115 1 0
window Comm1
= 657x400 visible=1 vbar=-100..0@0 hbar=0..0@0

# A cell with attribute 0x1F: dark blue background, white glyph (0xDB is
# the full block of code page 437)
set Comm1.Text "\xdb "
attrs Comm1 0
= 1f*80
pixel Comm1 4 8
= #ffffff
pixel Comm1 12 8
= #000080
# Right of the text and below the last row
pixel Comm1 639 8
= #000080
# ColorFilter 1 draws 0x1F as 0x7F
set Comm1.ColorFilter 1
= ok
pixel Comm1 4 8
= #ffffff
pixel Comm1 12 8
= #c0c0c0
set Comm1.ColorFilter 0
pixel Comm1 12 8
= #000080

# Below the last row the window is black
destroy Comm1
new Comm3
set Comm3.Emulation 1
set Comm3.Rows 2
set Comm3.Columns 4
set Comm3.Width 900
set Comm3.Height 900
window Comm3
= 60x60 visible=1 vbar=0..0@0 hbar=0..0@0
# the paint waits in the queue until the loop runs
pump
pixel Comm3 5 40
= #000000
pixel Comm3 50 5
= #000080

# Without an emulation the window is the icon, 7/8 of 32 x 32 pixels,
# and snaps back to it
new Comm2
msg Comm2 0x5 0 0x00640064
= 0
window Comm2
= 28x28 visible=0 vbar=0..0@0 hbar=0..0@0
shot Comm3 screen_view.png
