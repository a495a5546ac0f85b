#!/usr/bin/env bash
# The bash completion of vexterm against the built program: options, an
# option's choices, a file argument, ports and settings.
#   tests/vexterm_completion.sh VEXTERM COMPLETION-FILE
set -euo pipefail
vexterm=$1
source "$2"
complete_words() {  # complete_words WORD...: the completions of the last word
    COMP_WORDS=("$vexterm" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vexterm
    printf '%s\n' "${COMPREPLY[@]}"
}
fail=0
expect() {  # expect DESCRIPTION EXPECTED-WORD OUTPUT
    if ! grep -qxF -- "$2" <<<"$3"; then echo "completion: $1: no '$2' in: $3" >&2; fail=1; fi
}
expect "long options" --emulation "$(complete_words --em)"
expect "the options of --help" --download-dir "$(complete_words --d)"
expect "an option's choices" vt100 "$(complete_words --emulation v)"
expect "another option's choices" visible "$(complete_words --capture-mode '')"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
touch "$tmp/capture.log"
expect "a file argument" "$tmp/capture.log" "$(complete_words --capture "$tmp/cap")"
expect "a port" loop "$(complete_words lo)"
expect "settings after the port" 115200,n,8,1 "$(complete_words --echo loop 115)"
expect "settings after an option with an argument" 9600,n,8,1 \
    "$(complete_words -e tty /dev/ttyS0 96)"
exit $fail
