# F1 (host message 0x1022: low byte the kind, high byte the list index) opens ctrlref.hlp.

host mode design
new D

# A property (1): Settings is entry 31, (About) entry 36, XferStatusDialog entry 69
msg D 0x1022 0x1F01 0
= 0
msg D 0x1022 0x2401 0
= 0
msg D 0x1022 0x4501 0
= 0
helps
= help "ctrlref.hlp" 0x0201 P "ZURIDOSettings"
= help "ctrlref.hlp" 0x0201 P "ZURIDO(About)"
= help "ctrlref.hlp" 0x0201 P "ZURIDOXferStatusDialog"

# The event (2) and the control (3)
msg D 0x1022 0x0002 0
= 0
msg D 0x1022 0x0003 0
= 0
helps
= help "ctrlref.hlp" 0x0201 V "ZURIDOOnComm"
= help "ctrlref.hlp" 0x0201 C "ZURIDO"

# Host standard properties (Name 0, Left 34, FontName 39) are the host's: no request of ours;
# so are a host standard event (Click, entry 1), another kind, and entries past the lists
msg D 0x1022 0x0001 0
= 0
msg D 0x1022 0x2201 0
= 0
msg D 0x1022 0x2701 0
= 0
msg D 0x1022 0x0102 0
= 0
msg D 0x1022 0x0004 0
= 0
msg D 0x1022 0xFF01 0
= 0
msg D 0x1022 0xFF02 0
= 0
helps
# (nothing: the next request is the first line)
msg D 0x1022 0x1C01 0
helps
= help "ctrlref.hlp" 0x0201 P "ZURIDOPortOpen"

# The same at run time
host mode run
new R
msg R 0x1022 0x0003 0
= 0
helps
= help "ctrlref.hlp" 0x0201 C "ZURIDO"
