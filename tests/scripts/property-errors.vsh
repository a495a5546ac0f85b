# Property sets and gets the host or the control refuses; a refused set
# changes nothing.

new Comm1

# Unknown property names
get Comm1.NoSuchProperty
= error 438
set Comm1.NoSuchProperty 1
= error 438

# Read-only at run time
set Comm1.CommID 1
= error 383
set Comm1.CommEvent 1
= error 383
get Comm1.CommID
= 0

# Write-only at run time
get Comm1.Output
= error 394

# A text for a numeric property
set Comm1.CommPort "abc"
= error 13
get Comm1.CommPort
= 1

# CommPort: 1..99
set Comm1.CommPort 0
= error 380
set Comm1.CommPort 100
= error 380
set Comm1.CommPort -1
= error 380
get Comm1.CommPort
= 1
set Comm1.CommPort 99
= ok
get Comm1.CommPort
= 99

# Handshaking: 0..3, compared unsigned so -1 is too large
set Comm1.Handshaking -1
= error 380
set Comm1.Handshaking 4
= error 380
set Comm1.Handshaking 3
= ok
get Comm1.Handshaking
= 3

# Sizes and lengths may not be negative
set Comm1.InBufferSize -1
= error 380
set Comm1.OutBufferSize -1
= error 380
set Comm1.InputLen -1
= error 380
set Comm1.CDTimeout -1
= error 380
get Comm1.InBufferSize
= 8192

# Settings that do not parse leave the old ones
set Comm1.Settings "9600,x,8,1"
= error 380
set Comm1.Settings "9600,n,8,1,extra"
= error 380
get Comm1.Settings
= "9600,n,8,1"

# Colours are palette indices 0..15
set Comm1.ForeColor 16
= error 380
set Comm1.BackColor -1
= error 380
get Comm1.ForeColor
= 15

# The screen needs at least one row and column and fewer than 65535 cells
set Comm1.Columns 0
= error 380
set Comm1.Rows -1
= error 380
set Comm1.Columns 2622
= error 380
get Comm1.Columns
= 80
set Comm1.Columns 2621
= ok
get Comm1.Columns
= 2621
