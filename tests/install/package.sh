#!/usr/bin/env bash
# The Debian package's contents, unpacked (dpkg -x) into ROOT and run from
# there as a distribution lays them out (/usr/bin, /usr/lib/<triplet>/...):
# vexterm --list, vexsh on the example form, a ZModem upload through the
# control to rz, and the programs outside the tree of consumers.sh.
#   tests/install/package.sh ROOT SOURCE-DIR
set -euo pipefail
root=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
usr=$root/usr
unset VEXLINK_MODULE VEXLINK_ENGINE
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$usr/bin/vexterm" --list >"$work/list" || { echo "package: vexterm --list failed" >&2; exit 1; }
"$usr/bin/vexsh" "$source_dir/examples/first-form.vsh" >"$work/vexsh.out"
grep -q '"9600,n,8,1"' "$work/vexsh.out" || { echo "package: vexsh example gave no Settings" >&2; exit 1; }

python_dir=$(dirname "$(dirname "$(find "$usr" -path '*/vexlink/__init__.py' -print -quit)")")
head -c 300000 /dev/urandom >"$work/upload.bin"
mkdir "$work/received"
PYTHONPATH=$python_dir /usr/bin/python3 - "$work" <<'PY'
import os, subprocess, sys, time, tty, vexlink
work = sys.argv[1]
app = vexlink.Application()
far_path = vexlink.map_port(11, "pty")
far = os.open(far_path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(far)
rz = subprocess.Popen(["rz", "-q", "-y"], stdin=far, stdout=far, stderr=subprocess.DEVNULL,
                      cwd=os.path.join(work, "received"))
comm = app.add("Comm1")
statuses = []
comm.on_comm(lambda control, code: statuses.append(control.get("XferStatus")) if code == 100 else None)
comm["CommPort"] = 11
comm["Settings"] = "115200,n,8,1"
comm["PortOpen"] = True
comm["XferProtocol"] = 5
comm["Upload"] = os.path.join(work, "upload.bin")
deadline = time.monotonic() + 60
while time.monotonic() < deadline and (not statuses or statuses[-1] not in (0, -1)):
    app.wait(50)
rz.wait(timeout=10)
comm["PortOpen"] = False
with open(os.path.join(work, "upload.bin"), "rb") as a, \
     open(os.path.join(work, "received", "upload.bin"), "rb") as b:
    same = a.read() == b.read()
if not statuses or statuses[-1] != 0 or not same:
    sys.exit("package: upload through the control: statuses %s, identical %s" % (statuses, same))
print("package: upload through the control identical")
PY
"$(dirname "$0")/consumers.sh" "$usr"
echo "package: contents run from $root"
