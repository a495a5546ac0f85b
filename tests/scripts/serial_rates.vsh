# A rate beyond the Settings table runs the line; the control's Settings keep
# their own rate. The sim port's UART takes 921600 divided by a whole number.
port COM1 sim
new Comm1
set Comm1.CommPort 1
rate COM1 460800
rate COM1
= 0
set Comm1.PortOpen -1
= ok
rate COM1
= 460800
get Comm1.Settings
= "9600,n,8,1"

# A refused rate leaves the line as it was
rate COM1 250000
= error 380
rate COM1
= 460800

# A Settings rate does not undo the mapping; 0 does
set Comm1.Settings "19200,n,8,1"
= ok
rate COM1
= 460800
rate COM1 0
set Comm1.Settings "19200,n,8,1"
= ok
rate COM1
= 19200

# Kept while closed, a refused rate fails the configuration of the open (the
# port stays open, as after any refused configuration); Settings apply again
# once the rate is taken back
set Comm1.PortOpen 0
= ok
rate COM1 250000
set Comm1.PortOpen -1
= error 380
get Comm1.PortOpen
= -1
rate COM1 0
set Comm1.Settings "19200,n,8,1"
= ok
rate COM1
= 19200
