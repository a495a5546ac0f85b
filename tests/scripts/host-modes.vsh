# Host mode and host version apply to controls created after them.

# Run time: the host refuses the get of the write-only Output itself
new Run1
get Run1.Output
= error 394

# Design time: the get reaches the control, which refuses it
host mode design
new Design1
get Design1.Output
= error 70
get Design1.CommPort
= 1
set Design1.CommPort 100
= error 380

# A 1.00 host passes texts as zero-ended strings; they read back the same
host mode run
host version 0x0100
new Old1
get Old1.Settings
= "9600,n,8,1"
set Old1.Settings "1200,o,7,2"
= ok
get Old1.Settings
= "1200,o,7,2"
set Old1.ParityReplace "?"
= ok
get Old1.ParityReplace
= "?"
