# The teletype (Emulation 1): control codes, wrap, scrolling into the
# scroll-back, and Text/Disp/CursorRow/CursorColumn seen from outside.

new Comm1
set Comm1.Emulation 1
= ok

# CR returns to column 0: A B CR C leaves "CB", the cursor on column 1
set Comm1.Disp "AB\rC"
= ok
screen Comm1
= "CB"
get Comm1.CursorColumn
= 2
get Comm1.CursorRow
= 1

# TAB on 80 columns from 0, 7, 8, 75 and 79 (1-based: 1, 8, 9, 76, 80)
set Comm1.CursorColumn 1
set Comm1.Disp "\t"
get Comm1.CursorColumn
= 9
set Comm1.CursorColumn 8
set Comm1.Disp "\t"
get Comm1.CursorColumn
= 9
set Comm1.CursorColumn 9
set Comm1.Disp "\t"
get Comm1.CursorColumn
= 17
set Comm1.CursorColumn 76
set Comm1.Disp "\t"
get Comm1.CursorColumn
= 80
set Comm1.CursorColumn 80
set Comm1.Disp "\t"
get Comm1.CursorColumn
= 80

# 81 characters: the 81st goes to column 0 of the next row
set Comm1.Text "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxY"
= ok
screen Comm1
= "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
= "Y"
get Comm1.CursorRow
= 2
get Comm1.CursorColumn
= 2

# Text clears first; Disp does not
set Comm1.Text "one"
set Comm1.Disp "\r\ntwo"
get Comm1.Text
= "one\r\ntwo\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"

# Lines leave the top into the scroll-back; CR LF on the last row leaves
# the cursor at column 0 of the last row
set Comm1.Rows 3
set Comm1.ScrollRows 2
= ok
set Comm1.Text "a\r\nb\r\nc\r\nd\r\n"
screen Comm1
= "c"
= "d"
= ""
scrollback Comm1
= "a"
= "b"
get Comm1.ScrollText
= "a\r\nb\r\n"
get Comm1.CursorRow
= 3
get Comm1.CursorColumn
= 1

# Colours: written cells take ForeColor/BackColor as they are when written
set Comm1.Text ""
set Comm1.ForeColor 12
set Comm1.Disp "red"
set Comm1.BackColor 0
set Comm1.Disp "!"
attrs Comm1 0
= 1c*3 0c*1 1f*76
attrs Comm1 -1
= 1f*80

# Sizes the grid cannot have, and the scroll-back limit
set Comm1.Columns 0
= error 380
set Comm1.ScrollRows 16384
= error 380
set Comm1.ScrollRows 400
= ok
set Comm1.Columns 81
= ok
set Comm1.Columns 82
= error 380
get Comm1.Columns
= 81

# Without an emulation there is no grid
new Comm2
get Comm2.Text
= error 70
get Comm2.ScrollText
= error 70
set Comm2.Disp "ignored"
= ok
