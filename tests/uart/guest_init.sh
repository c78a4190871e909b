#!/bin/sh
# /init of the guest beds (tests/uart, tests/boards): runs one case on a
# serial device and powers off. The host reads the lines starting with
# "UART " from the console. The case comes from the kernel command line
# (which hands unknown name=value words to init as its environment):
#   uart_case     send, recv, drop, nocarrier, outq or ports
#   uart_args     pcord's options, comma-separated
#   uart_device   the line, /dev/ttyS1 unless given (/dev/ttyUSB0)
#   uart_console  the console when it comes with a module (/dev/hvc0):
#                 what init prints goes there once the module is loaded
#   uart_link     ports: NAME:TARGET, a link /dev/NAME -> TARGET made first,
#                 as a Raspberry Pi's udev rules make /dev/serial0
#   uart_drop     drop: seconds after pcord's start at which DCD goes down
#   uart_restore  drop: seconds after that at which it comes back (0: never)
#   uart_seconds, uart_skip   outq: how long the queue is sampled, and the
#                 first seconds left out
/bin/busybox mkdir -p /proc /sys /dev /tmp /bin /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

# A USB adapter's driver and what it needs, in the order of their names.
for module in /modules/*.ko; do
    [ -f "$module" ] && insmod "$module"
done
# Waits up to 10 s for a device node to appear.
appear() {
    tries=0
    while [ ! -e "$1" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
}
if [ -n "${uart_console:-}" ]; then
    appear "$uart_console"
    exec >"$uart_console" 2>&1 </dev/null
fi
device=${uart_device:-/dev/ttyS1}
appear "$device"
args=$(echo "${uart_args:-}" | tr , ' ')
# The 8250's I/O base for ttyS1, as the driver reports it.
base=0x$(cat /sys/class/tty/ttyS1/port 2>/dev/null | sed 's/^0x//')

say() { echo "UART $*"; }

# Runs pcord in the background in /tmp/work: MODE [FILE...]; sets $pid.
# Standard error is a file: pcord writes its plain progress lines there.
start_pcord() {
    mkdir -p /tmp/work
    (cd /tmp/work && exec pcord $args -P"$device" "$@" >/tmp/stdout 2>/tmp/stderr </dev/null) &
    pid=$!
}

# Reports pcord's exit code (the argument) and what it wrote.
report() {
    say exit "$1"
    while read -r line; do say stdout "$line"; done </tmp/stdout
    while read -r line; do say stderr "$line"; done </tmp/stderr
}

# Waits for pcord, then reports and reads the line.
finish_pcord() {
    wait "$pid"
    report $?
    say stty-after "$(stty -F "$device" -g)"
}

alive() { kill -0 "$pid" 2>/dev/null && echo yes || echo no; }

say begin "${uart_case:-none}" "$args"
say stty-before "$(stty -F "$device" -g)"
case "${uart_case:-}" in
send)
    start_pcord S /data/*
    sleep 0.5
    say stty-during "$(stty -F "$device" -a | tr '\n' ' ')"
    say rate "$(uart_probe rate "$device")"
    finish_pcord
    ;;
recv)
    start_pcord R
    sleep 0.5
    say stty-during "$(stty -F "$device" -a | tr '\n' ' ')"
    say rate "$(uart_probe rate "$device")"
    finish_pcord
    for f in /tmp/work/*; do
        [ -f "$f" ] && [ "${f##*/}" != pcord.log ] && say sha256 "$(sha256sum "$f")"
    done
    ;;
drop)
    start_pcord R
    sleep "${uart_drop:-1}"
    say mcr-before "$(uart_probe mcr "$base")"
    say alive-before "$(alive)"
    # Loopback with OUT2 cleared: the UART's own DCD input follows OUT2.
    say mcr-drop "$(uart_probe mcr "$base" 0x13)"
    sleep 1
    say alive-after "$(alive)"
    if [ "${uart_restore:-0}" != 0 ]; then
        sleep "$uart_restore"
        say mcr-restore "$(uart_probe mcr "$base" 0x0b)"
    fi
    finish_pcord
    for f in /tmp/work/*; do
        [ -f "$f" ] && [ "${f##*/}" != pcord.log ] && say sha256 "$(sha256sum "$f")"
    done
    ;;
nocarrier)
    start_pcord R
    finish_pcord
    ;;
ports)
    [ -n "${uart_link:-}" ] && ln -s "${uart_link#*:}" "/dev/${uart_link%%:*}"
    pcord --list-ports >/tmp/stdout 2>/tmp/stderr
    report $?
    ;;
outq)
    start_pcord S /data/*
    say fifo "$(cat "/sys/class/tty/${device##*/}/xmit_fifo_size" 2>/dev/null)"
    UART_PROBE_TRACE=1 uart_probe outq "$device" "${uart_seconds:-3}" "${uart_skip:-1}" | while read -r l; do say $l; done
    # The stand-in receiver never confirms: pcord is ended by a signal.
    kill -TERM "$pid"
    finish_pcord
    ;;
*)
    say unknown case
    ;;
esac
say end
poweroff -f
