#!/usr/bin/env bash
# The bash completion, driven as bash drives it: each position offers what
# pcord reads there, the port offers the devices pcord --list-ports finds,
# and only a send completes files. The zsh one is checked for syntax when
# zsh is installed.
# Usage: completion_test.sh COMPLETIONS_DIR
set -uo pipefail
dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A pcord that knows two devices.
cat >"$work/pcord" <<'STUB'
#!/bin/sh
[ "$1" = --list-ports ] && printf '%s\n' '/dev/serial/by-id/usb-FTDI_X-if00-port0 -> /dev/ttyUSB0' /dev/ttyUSB0
STUB
chmod +x "$work/pcord"
mkdir "$work/files" && touch "$work/files/report.pdf" "$work/files/notes.txt"
cd "$work/files"
# shellcheck source=/dev/null
source "$dir/pcord.bash"

status=0
# complete WORD... : the completions for the last word.
complete_words() {
    COMP_WORDS=("$work/pcord" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _pcord
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [ "$got" != "$want" ]; then
        echo "pcord $*<TAB>: got '$got', want '$want'"
        status=1
    fi
}
expect '--help --list-ports --local --quiet --retries --version ' --
# --retries takes a number, and with it counts for no position.
expect '10 100 20 50 ' --retries ''
expect '-B1200 -B19200 ' --retries 20 -X -B1
expect '-B1200 -B19200 ' --retries=20 -X -B1
expect 'R S ' --local --retries 50 -X -B2400 -P1 ''
expect '--list-ports --local ' --l
expect '-L115200 -L19200 -L38400 -L57600 -X ' ''
expect '-B1200 -B19200 ' -X -B1
expect '-B1200 -B19200 ' --local --quiet -X -B1
expect '-P- -P/dev/serial/by-id/usb-FTDI_X-if00-port0 -P/dev/ttyUSB0 -P1 -P2 -Ptcp: -Ptelnet: ' -X -B2400 ''
expect '-P/dev/ttyUSB0 ' -X -B2400 -P/dev/tty
expect '-P./notes.txt ' -X -B2400 -P./no
expect '-P/dev/null ' -X -B2400 -P/dev/nul
expect 'R S ' -X -B2400 -P1 ''
expect 'notes.txt report.pdf ' -X -B2400 -P1 S ''
expect 'report.pdf ' -X -B2400 -P1 s notes.txt r
expect '' -X -B2400 -P1 R ''
# Options anywhere before MODE: offered there, and not counted among the four.
expect '-P- -P/dev/serial/by-id/usb-FTDI_X-if00-port0 -P/dev/ttyUSB0 -P1 -P2 -Ptcp: -Ptelnet: ' -X -B2400 --local ''
expect '--local ' -X -B19200 --lo
expect 'R S ' -X --quiet -B2400 -P1 --local ''
expect 'notes.txt report.pdf ' -X -B2400 --local -P1 S ''
expect '' -X -B2400 -P1 S --lo
expect '-B1200 -B19200 ' -X -- -B1

# The zsh one with compadd, compset and _files standing in for the
# completion system: what it would offer at each position.
zsh_offers() {
    zsh -f -c '
        compadd() { [[ $1 == -- ]] && shift; print -r -- "$@"; }
        compset() { PREFIX=${PREFIX#$2}; }
        _files() { print -r -- "files:$PREFIX"; }
        stub=$1; shift
        words=("$stub" "$@"); CURRENT=$#words; PREFIX=$words[-1]
        source '"$dir/_pcord"'
    ' zsh "$work/pcord" "$@"
}
zsh_expect() {
    local want=$1
    shift
    local got
    got=$(zsh_offers "$@")
    if [ "$got" != "$want" ]; then
        echo "zsh: pcord $*<TAB>: got '$got', want '$want'"
        status=1
    fi
}
if command -v zsh >/dev/null; then
    zsh -n "$dir/_pcord" || { echo "zsh -n _pcord failed"; status=1; }
    zsh_expect '--local --quiet --retries --list-ports --help --version' --
    zsh_expect '10 20 50 100' --retries ''
    zsh_expect '-B300 -B1200 -B2400 -B4800 -B9600 -B19200' --retries 20 -X ''
    zsh_expect 'S R' --retries=20 -X -B2400 -P1 ''
    zsh_expect '-X -L19200 -L38400 -L57600 -L115200' ''
    zsh_expect '-B300 -B1200 -B2400 -B4800 -B9600 -B19200' --local -X ''
    zsh_expect '-P1 -P2 -P- -Ptcp: -Ptelnet: -P/dev/serial/by-id/usb-FTDI_X-if00-port0 -P/dev/ttyUSB0' -X -B2400 ''
    zsh_expect 'files:./n' -X -B2400 -P./n
    zsh_expect 'S R' -X -B2400 -P1 ''
    zsh_expect 'files:' -X -B2400 -P1 S ''
    zsh_expect '' -X -B2400 -P1 R ''
    zsh_expect '--local --quiet --retries --list-ports --help --version' -X -B2400 --
    zsh_expect 'S R' -X -B2400 --local -P1 ''
    zsh_expect 'files:' -X -B2400 --local -P1 S ''
else
    echo "zsh is not installed: the zsh completion's syntax is not checked"
fi
bash -n "$dir/pcord.bash" || status=1
exit $status
