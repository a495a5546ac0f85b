# A first session with the control: run it with ./dev run, or with
#   build/bin/vexsh examples/first-form.vsh

echo "== A new control on the form, with its creation values"
new Comm1
echo CommPort:
get Comm1.CommPort
echo Settings:
get Comm1.Settings
echo InBufferSize:
get Comm1.InBufferSize

echo
echo "== Setting a few properties (each set answers ok or error N)"
set Comm1.CommPort 2
set Comm1.Settings "19200,e,7,1"
set Comm1.Handshaking 2
set Comm1.InputLen 64
echo "CommPort 0 is out of range, so the host raises error 380:"
set Comm1.CommPort 0

echo
echo "== Saving the form; only values other than their defaults are written"
save /tmp/vexlink-first-form.frm
file /tmp/vexlink-first-form.frm

echo
echo "== Destroying the control and loading the form again"
destroy Comm1
load /tmp/vexlink-first-form.frm
echo CommPort:
get Comm1.CommPort
echo Settings:
get Comm1.Settings
echo Handshaking:
get Comm1.Handshaking
echo InputLen:
get Comm1.InputLen
