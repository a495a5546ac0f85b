# What a new control reads before anything is set.

# Queue sizes, port and polling interval
new Comm1
get Comm1.CommPort
= 1
get Comm1.InBufferSize
= 8192
get Comm1.OutBufferSize
= 8192
get Comm1.Interval
= 55
get Comm1.InputLen
= 0

# Line settings and modem lines: DTR and RTS both on
get Comm1.Settings
= "9600,n,8,1"
get Comm1.Handshaking
= 0
get Comm1.DTREnable
= -1
get Comm1.RTSEnable
= -1
get Comm1.NullDiscard
= 0
get Comm1.CDTimeout
= 0

# An empty ParityReplace: no replacement of bytes with parity errors
get Comm1.ParityReplace
= ""

# The screen size is recorded although no screen exists yet
get Comm1.Columns
= 80
get Comm1.Rows
= 25

# Colours come from the creation attribute 0x1f: white on blue
get Comm1.ForeColor
= 15
get Comm1.BackColor
= 1

# Transfer and notification
get Comm1.XferCarrierAbort
= -1
get Comm1.XferProtocol
= 0
get Comm1.Notification
= 0
get Comm1.CursorType
= 0

# Nothing has happened on the port
get Comm1.CommEvent
= 0
get Comm1.CommID
= 0
get Comm1.PortOpen
= 0
events

# A second control starts from the same values, whatever the first was given
set Comm1.CommPort 7
= ok
new Comm2
get Comm2.CommPort
= 1
get Comm1.CommPort
= 7
