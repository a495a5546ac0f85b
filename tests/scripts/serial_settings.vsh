# Settings, CommPort and PortOpen on a sim port, open and closed.
port COM1 sim
new Comm1

# Parsing: capitals, optional commas, empty fields
set Comm1.Settings "9600,N,8,1"
= ok
get Comm1.Settings
= "9600,n,8,1"
set Comm1.Settings "19200e72"
= ok
get Comm1.Settings
= "19200,e,7,2"
set Comm1.Settings "9600n81"
= ok
set Comm1.Settings ",,7"
= ok
get Comm1.Settings
= "9600,n,7,1"

# Refused texts change nothing
set Comm1.Settings "9600,n,8,1.2"
= error 380
set Comm1.Settings "96000"
= error 380
set Comm1.Settings "2400,x"
= error 380
get Comm1.Settings
= "9600,n,7,1"

# CommPort range, and no change while open
set Comm1.CommPort 0
= error 380
set Comm1.CommPort 100
= error 380
set Comm1.PortOpen -1
= ok
set Comm1.PortOpen -1
= error 68
set Comm1.CommPort 5
= error 70
set Comm1.InBufferSize 100
= error 70
get Comm1.CommPort
= 1

# Settings on the open port reach the driver; 4 data bits it cannot do
set Comm1.Settings "115200,n,8,1"
= ok
set Comm1.Settings ",,4"
= error 380
get Comm1.Settings
= "115200,n,4,1"
set Comm1.Settings ",,8"
= ok
set Comm1.Handshaking 4
= error 380
set Comm1.Handshaking -1
= error 380
set Comm1.Handshaking 3
= ok

# Closing twice
set Comm1.PortOpen 0
= ok
set Comm1.PortOpen 0
= error 68
events

# A port nothing maps cannot open; CommID keeps the driver's code
set Comm1.CommPort 42
= ok
set Comm1.PortOpen -1
= error 68
get Comm1.PortOpen
= 0

# A configuration the driver refuses at open: 380, and the port stays open
set Comm1.CommPort 1
= ok
set Comm1.Settings ",,4"
= ok
set Comm1.PortOpen -1
= error 380
get Comm1.PortOpen
= -1
