# Mouse selection and the text it marks (cells of 8 x 16 pixels).

new Comm1
set Comm1.Emulation 4
set Comm1.Text "0123456789abcdef\r\nsecond row"

# A drag on one row from column 5 to column 10
mouse Comm1 down 41 4
mouse Comm1 move 81 4
mouse Comm1 up 81 4
get Comm1.SelLength
= 5
get Comm1.SelStart
= 5
get Comm1.SelText
= "56789a"

# Shift-click extends from the anchor
mouse Comm1 down 17 20 shift
mouse Comm1 up 17 20 shift
get Comm1.SelText
= "56789abcdef\r\nse"

# A click alone selects nothing
mouse Comm1 down 9 4
mouse Comm1 up 9 4
get Comm1.SelLength
= 0
get Comm1.SelText
= ""
set Comm1.SelText "x"
= error 70
set Comm1.SelStart 2000
= error 380
set Comm1.SelStart 1999
= ok
set Comm1.SelLength 2
= error 380
