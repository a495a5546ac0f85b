# Capture: Standard holds the text without the sequences, Binary all of it.

rm emulation_capture.standard
rm emulation_capture.binary
rm emulation_capture.visible
new Comm1
set Comm1.Emulation 2
set Comm1.CaptureMode 0
set Comm1.CaptureFilename "emulation_capture.standard"
= ok
set Comm1.Disp "\e[1mhello\r\n"
set Comm1.CaptureFilename ""
= ok
file emulation_capture.standard
= "hello\r\n"

set Comm1.CaptureMode 1
set Comm1.CaptureFilename "emulation_capture.binary"
= ok
set Comm1.Disp "\e[1mhello\r\n"
set Comm1.CaptureFilename ""
file emulation_capture.binary
= "\e[1mhello\r\n"

# Visible: the rows as they leave and, at the end, the rows still shown
set Comm1.Rows 2
set Comm1.Text ""
set Comm1.CaptureMode 2
set Comm1.CaptureFilename "emulation_capture.visible"
set Comm1.Disp "abc   \r\nrow two\r\nthree"
destroy Comm1
file emulation_capture.visible
= "abc\r\nrow two\r\nthree\r\n"

new Comm2
set Comm2.CaptureFilename "no/such/directory/file"
= error 70
