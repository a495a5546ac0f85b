#!/usr/bin/env bash
# Programs outside the tree against an installed vexlink in ROOT (a prefix,
# or a staged root with the prefix inside): C++ through CMake, C++ through
# pkg-config, and Python, each on a loop port, a pty and an RFC 2217 port.
#   tests/install/consumers.sh PREFIX
set -euo pipefail
prefix=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing from a build tree may leak in.
unset VEXLINK_MODULE VEXLINK_ENGINE
libdir=$(dirname "$(find "$prefix" -name 'libvexhost.so' -print -quit)")

# vexterm's terminfo entries, in the prefix beside the program (where it looks).
for entry in vexterm-vt100 vexterm-ansi vexterm-vt52; do
  infocmp -A "$prefix/share/terminfo" "$entry" >/dev/null ||
    { echo "consumers: $entry is not in $prefix/share/terminfo" >&2; exit 1; }
done

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++20 -o "$work/consumer-pc" \
  "$here/consumer/main.cpp" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vexlink)

python_dir=$(dirname "$(find "$prefix" -path '*/vexlink/__init__.py' -print -quit)")
targets=(loop pty)
# An RFC 2217 port: ser2net with a pty behind it whose far end echoes.
command -v ser2net >/dev/null 2>&1 || { echo "consumers: ser2net is not installed" >&2; exit 1; }
{
  /usr/bin/python3 "$here/rfc2217_echo.py" "$work" >"$work/echo.port" &
  echo_server=$!
  trap 'kill $echo_server 2>/dev/null; wait $echo_server 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
  targets+=("rfc2217://127.0.0.1:$(cat "$work/echo.port")")
}
for target in "${targets[@]}"; do
  "$work/cmake/consumer" "$target"
  "$work/consumer-pc" "$target"
  PYTHONPATH=$(dirname "$python_dir") /usr/bin/python3 - "$target" <<'PY'
import os, sys, tty, vexlink
target = sys.argv[1]
with vexlink.Port(target, "115200,n,8,1", timeout=5) as port:
    if port.far_end:
        far = os.open(port.far_end, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(far)
        port.write(b"ping\n")
        assert os.read(far, 5) == b"ping\n"
        os.write(far, b"pong\n")
        assert port.readline() == b"pong\n"
    else:
        port.write(b"ping\n")
        assert port.readline() == b"ping\n"
print("python consumer ok on", target)
PY
done
