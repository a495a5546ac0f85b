# The (About) property, its popup and the About dialog.

# A new control at design time has its icon's size from the start
host mode design
new D
window D
= 28x28 visible=1 vbar=0..0@0 hbar=0..0@0

# (About) reads as the invitation, at design and at run time; a set is accepted and changes nothing
get D.(About)
= "Click on \"...\" for About Box"
set D.(About) "x"
= ok
get D.(About)
= "Click on \"...\" for About Box"
host mode run
new R
get R.(About)
= "Click on \"...\" for About Box"

# At design time the dialog is the template with its picture; the default screen is 1024x768 in colour
popup D (About)
= popup shown
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
= item 1 default-button 170,50 40x14 "OK"
= item 1000 ownerdraw 9,6 27x23 "" disabled picture=5000
= item -1 static 43,6 179x10 "Vexlink Serial Communications Control "
= item 2000 static 43,21 167x8 "Copyright (c) the vexlink developers"
= item 2001 static 43,48 109x8 "Version 2.10.006"

# Under a running program the picture is hidden and never drawn; ids no item has change nothing
popup R (About)
= popup shown
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
= item 1 default-button 170,50 40x14 "OK"
= item 1000 ownerdraw 9,6 27x23 "" hidden disabled picture=none
= item -1 static 43,6 179x10 "Vexlink Serial Communications Control "
= item 2000 static 43,21 167x8 "Copyright (c) the vexlink developers"
= item 2001 static 43,48 109x8 "Version 2.10.006"

# The picture follows the screen: 350 lines or fewer, two colours (whatever the height)
display 640x350 16
popup D (About)
= popup shown
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
= item 1 default-button 170,50 40x14 "OK"
= item 1000 ownerdraw 9,6 27x23 "" disabled picture=5003
display 640x351 16
popup D (About)
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
= item 1 default-button 170,50 40x14 "OK"
= item 1000 ownerdraw 9,6 27x23 "" disabled picture=5000
display 1024x768 2
popup D (About)
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
= item 1 default-button 170,50 40x14 "OK"
= item 1000 ownerdraw 9,6 27x23 "" disabled picture=5006
display 640x350 2
popup D (About)
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
= item 1 default-button 170,50 40x14 "OK"
= item 1000 ownerdraw 9,6 27x23 "" disabled picture=5006
display 1024x768 16

# Esc, the OK button and Enter each end the dialog; a button id no item has is no answer
answer esc
popup D (About)
= popup shown
answer 1
popup D (About)
= popup shown
answer 1000
popup D (About)
= popup shown
dialogs
= dialog "About Vexlink Custom Control" 18,20 222x70
dialogs

# The popup message for any other property goes to the host (0)
msg D 0x1009 31 0
= 0

# While a popup lives a second is refused: its class is taken until the first closes
msg D 0x1009 36 0
msg D 0x1009 36 0
= 0
popup D (About)
= popup 0
dialogs
