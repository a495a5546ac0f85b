# A form saved as text and loaded again.

# A control with some properties changed
new Comm1
set Comm1.CommPort 3
= ok
set Comm1.Settings "19200,e,7,2"
= ok
set Comm1.Handshaking 2
= ok
set Comm1.InputLen 16
= ok
set Comm1.NullDiscard -1
= ok
set Comm1.ParityReplace "?"
= ok
set Comm1.CDTimeout 1500
= ok
set Comm1.Columns 132
= ok
save save-load.frm

# Changed values are written, one line each
count save-load.frm "Begin Vexlink Comm1"
= 1
count save-load.frm "CommPort = 3"
= 1
count save-load.frm "Settings = \"19200,e,7,2\""
= 1
count save-load.frm "ParityReplace = \"?\""
= 1
count save-load.frm "Columns = 132"
= 1

# Values equal to their defaults are not: CommPort 1, OutBufferSize 512,
# an empty ParityReplace, the zero defaults
set Comm1.CommPort 1
= ok
set Comm1.OutBufferSize 512
= ok
set Comm1.ParityReplace ""
= ok
set Comm1.Settings "9600,n,8,1"
= ok
set Comm1.Handshaking 0
= ok
save save-load-defaults.frm
count save-load-defaults.frm "CommPort"
= 0
count save-load-defaults.frm "OutBufferSize"
= 0
count save-load-defaults.frm "ParityReplace"
= 0
count save-load-defaults.frm "Settings"
= 0
count save-load-defaults.frm "Handshaking"
= 0
count save-load-defaults.frm "XferProtocol"
= 0
count save-load-defaults.frm "InputLen = 16"
= 1

# Reloaded into a fresh form: every saved value reads back
destroy Comm1
load save-load.frm
get Comm1.CommPort
= 3
get Comm1.Settings
= "19200,e,7,2"
get Comm1.Handshaking
= 2
get Comm1.InputLen
= 16
get Comm1.NullDiscard
= -1
get Comm1.ParityReplace
= "?"
get Comm1.CDTimeout
= 1500
get Comm1.Columns
= 132
get Comm1.Rows
= 25
get Comm1.InBufferSize
= 8192

# Properties left out come back as their defaults
destroy Comm1
load save-load-defaults.frm
get Comm1.CommPort
= 1
get Comm1.OutBufferSize
= 512
get Comm1.ParityReplace
= ""
get Comm1.Settings
= "9600,n,8,1"
get Comm1.InputLen
= 16

# Loading a control whose name is taken is refused and leaves the form as it was
load save-load.frm
= error 380
get Comm1.CommPort
= 1

# A missing file
load save-load-missing.frm
= error 70
