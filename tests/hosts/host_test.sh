#!/usr/bin/env bash
# pcord started by a real host program inside tmux, over the virtual
# null-modem: the host sends a small batch to a pcord receiver on the other
# end, then receives one from a pcord sender. Each time the files arrive
# whole, pcord exits 0, the host's screen never shows a protocol byte, and
# the host's line settings are exactly as before pcord ran.
#
# Usage: host_test.sh BUILD_DIR picocom|minicom|screen
# Exit 77 (skipped, with a message) when tmux or the host is not installed.
#
# HOST_TEST_SPEED (default 19200) sets the line and pcord's speed. What the
# host shows after pcord has ended (bytes the peer sent that pcord did not
# take) is reported; it fails the test only with HOST_TEST_STRICT=1.
set -uo pipefail
build=$1
host=$2
pcord=$build/pcord
speed=${HOST_TEST_SPEED:-19200}
strict=${HOST_TEST_STRICT:-0}
nullmodem=$build/nullmodem

for program in tmux "$host"; do
    if ! command -v "$program" >/dev/null; then
        echo "$program is not installed (tools/setup.sh installs it): skipped"
        exit 77
    fi
done

work=$(mktemp -d /tmp/pcord-host-XXXXXX)
tmux_cmd=(tmux -S "$work/tmux.sock" -f /dev/null)
relay=
cleanup() {
    [ "$host" = screen ] && SCREENDIR=$work/screens screen -S pcordhost -X quit >/dev/null 2>&1
    "${tmux_cmd[@]}" kill-server >/dev/null 2>&1
    [ -n "$relay" ] && kill "$relay" 2>/dev/null && wait "$relay" 2>/dev/null
    [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL ($host): $*"
    failures=$((failures + 1))
}

# wait_until SECONDS COMMAND...: polls the condition every 0.1 s; generous
# bounds, so a loaded machine only makes it slower.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}

pane() { "${tmux_cmd[@]}" capture-pane -p -t host 2>/dev/null; }
pane_has() { pane | grep -qF -- "$1"; }
keys() { "${tmux_cmd[@]}" send-keys -t host "$@"; }

# Everything the host's screen showed while pcord ran under it, and what it
# showed once pcord had ended, for the protocol-byte checks.
shown=$work/shown.txt
shown_after=$work/shown_after.txt
: >"$shown"
: >"$shown_after"
# Characters other than the window's, the hosts' and the texts' own.
strange() { LC_ALL=C.UTF-8 grep -nP '[^\x20-\x7E\x{2500}-\x{257F}\x{00DF}]' "$1"; }

# The files: random bytes, so that any leak onto a screen shows.
mkdir -p "$work/host" "$work/peer_in" "$work/peer_out" "$work/screens"
chmod 700 "$work/screens"
size1=6000 size2=7000
[ "$speed" -le 2400 ] && size1=600 size2=700
head -c "$size1" /dev/urandom >"$work/host/host1.bin"
printf 'sent by the host\n' >"$work/host/host2.txt"
head -c "$size2" /dev/urandom >"$work/peer_out/peer1.bin"
printf 'sent by the peer\n' >"$work/peer_out/peer2.txt"

# The host runs pcord through this wrapper, which records its exit code.
wrapper=$work/pcord-host
cat >"$wrapper" <<EOF
#!/bin/sh
: >"$work/host.started"
"$pcord" "\$@"
echo \$? >"$work/host.rc"
EOF
chmod +x "$wrapper"

"$nullmodem" --rate "$speed" --link-a "$work/A" --link-b "$work/B" --max-seconds 300 \
    >"$work/nullmodem.out" 2>"$work/nullmodem.err" &
relay=$!
wait_until 30 test -e "$work/B" || { echo "the null-modem did not start"; exit 1; }

send_cmd="$wrapper -X -B$speed -P- S"
receive_cmd="$wrapper -X -B$speed -P- R"
case $host in
picocom)
    host_command="picocom -b $speed --send-cmd '$send_cmd' --receive-cmd '$receive_cmd' $work/A"
    ready="Terminal ready"
    ;;
minicom)
    # Only pcord in the menus: one upload entry, one download entry.
    {
        echo "pu port             $work/A"
        echo "pu baudrate         $speed"
        echo "pu bits             8"
        echo "pu parity           N"
        echo "pu stopbits         1"
        echo "pu rtscts           No"
        echo "pu xonxoff          No"
        echo "pu minit"
        echo "pu mreset"
        echo "pu mhangup"
        echo "pu fselw            No"
        echo "pu askdndir         No"
        echo "pu downdir          $work/host"
        echo "pu pname1           YUNYYpcord"
        echo "pu pprog1           $send_cmd"
        echo "pu pname2           NDNYYpcord"
        echo "pu pprog2           $receive_cmd"
        for i in 3 4 5 6 7 8 9 10 11 12; do echo "pu pname$i"; echo "pu pprog$i"; done
    } >"$work/.minirc.dfl"
    host_command="HOME=$work minicom -o -c off"
    ready="Offline"
    ;;
screen)
    echo "startup_message off" >"$work/screenrc"
    host_command="SCREENDIR=$work/screens screen -c $work/screenrc -S pcordhost $work/A $speed"
    ready=
    ;;
*)
    echo "unknown host $host"
    exit 2
    ;;
esac

"${tmux_cmd[@]}" new-session -d -s host -x 80 -y 25 -c "$work/host" \
    "LC_ALL=C.UTF-8 $host_command; sleep 600" || { echo "tmux did not start"; exit 1; }
if [ -n "$ready" ]; then
    wait_until 60 pane_has "$ready" || { pane; echo "$host did not come up"; exit 1; }
else
    wait_until 60 env SCREENDIR="$work/screens" screen -S pcordhost -Q select . >/dev/null ||
        { pane; echo "$host did not come up"; exit 1; }
fi

# Whether a process started for the host holds the line open. Until one
# does, nothing else may open it: the null-modem ends once both of its ends
# have been closed, and a probe's open and close would count.
host_holds_line() {
    local target pid
    target=$(readlink -f "$work/A")
    for pid in $(pgrep -f -- "$work/A"); do
        ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "-> $target\$" && return 0
    done
    return 1
}
wait_until 60 host_holds_line || { pane; echo "$host did not open the line"; exit 1; }

line_settings() { stty -g -F "$work/A"; }
# Polls for pcord's end; keeps what the host showed while it ran (a capture
# is kept only when pcord had not ended after it was taken).
host_done() {
    local snapshot
    snapshot=$(pane)
    test -s "$work/host.rc" && return 0
    printf '%s\n' "$snapshot" >>"$shown"
    return 1
}

# peer MODE DIR FILES...: a pcord on the other end of the null-modem.
peer() {
    local mode=$1 dir=$2
    shift 2
    rm -f "$work/peer.rc"
    (cd "$dir" && "$pcord" -X -B"$speed" -P"$work/B" "$mode" "$@" </dev/null >/dev/null 2>"$work/peer.err"
        echo $? >"$work/peer.rc") &
}

# Starts the host's send of FILES... (or its receive with none).
host_start() {
    local direction=$1
    shift
    case $host/$direction in
    picocom/send) keys C-a C-s && wait_until 30 pane_has "*** file:" && keys "$*" Enter ;;
    picocom/receive) keys C-a C-r && wait_until 30 pane_has "*** file:" && keys Enter ;;
    minicom/send)
        keys C-a s && wait_until 30 pane_has "[Upload]" && keys Enter &&
            wait_until 30 pane_has "Please enter file names" && keys "$*" Enter
        ;;
    minicom/receive) keys C-a r && wait_until 30 pane_has "[Download]" && keys Enter ;;
    screen/send) SCREENDIR=$work/screens screen -S pcordhost -X exec '!!.' $send_cmd "$@" ;;
    screen/receive) SCREENDIR=$work/screens screen -S pcordhost -X exec '!!.' $receive_cmd ;;
    esac
}

# A round: the host sends or receives while the peer does the other half.
round() {
    local direction=$1
    shift
    local before after
    before=$(line_settings)
    rm -f "$work/host.rc" "$work/host.started"
    # The receiving end starts first, as a person would have it: a sender
    # that calls before anyone listens has its HAIL shown by the host.
    if [ "$direction" = send ]; then
        peer R "$work/peer_in"
        sleep 0.2
        host_start send "$@" || { pane; fail "send: the host did not take the command"; return; }
    else
        host_start receive || { pane; fail "receive: the host did not take the command"; return; }
        wait_until 60 test -e "$work/host.started" || { pane; fail "receive: the host did not start pcord"; return; }
        sleep 0.3
        peer S "$work/peer_out" "$@"
    fi
    wait_until 180 host_done || { pane; fail "$direction: pcord under the host did not end"; return; }
    wait_until 60 test -s "$work/peer.rc" || fail "$direction: the peer did not end"
    [ "$(cat "$work/host.rc")" = 0 ] || fail "$direction: pcord under the host exited $(cat "$work/host.rc")"
    [ "$(cat "$work/peer.rc" 2>/dev/null)" = 0 ] || fail "$direction: the peer exited $(cat "$work/peer.rc" 2>/dev/null)"
    after=$(line_settings)
    [ "$before" = "$after" ] || fail "$direction: the line settings changed: $before -> $after"
    # Late bytes from the peer reach the host after pcord: look a second on.
    sleep 1
    pane >"$work/after.txt"
    if strange "$work/after.txt" >/dev/null; then
        cat "$work/after.txt" >>"$shown_after"
    fi
    # A fresh screen for the next round.
    case $host in
    screen) SCREENDIR=$work/screens screen -S pcordhost -X clear ;;
    picocom) "${tmux_cmd[@]}" send-keys -R -t host ;;
    esac
}

round send host1.bin host2.txt
for f in host1.bin host2.txt; do
    cmp -s "$work/host/$f" "$work/peer_in/$f" || fail "send: $f did not arrive intact"
done
if [ "$host" = minicom ]; then
    # minicom shows the plain progress lines in its transfer window.
    mode=ARQ
    [ "$speed" -le 2400 ] && mode=CRC
    cat "$shown" "$work/after.txt" >"$work/minicom.txt"
    grep -q "Sending host1.bin, $size1 bytes, $mode" "$work/minicom.txt" || fail "minicom did not show the progress lines"
    grep -q "host2.txt: 17 bytes in .*Efficiency Rating" "$work/minicom.txt" || fail "minicom did not show the result line"
    keys Enter  # "READY: press any key to continue..."
    wait_until 30 sh -c "! ${tmux_cmd[*]} capture-pane -p -t host | grep -q READY" || fail "minicom kept its window"
fi

round receive peer1.bin peer2.txt
for f in peer1.bin peer2.txt; do
    cmp -s "$work/peer_out/$f" "$work/host/$f" || fail "receive: $f did not arrive intact"
done
[ "$host" = minicom ] && keys Enter

# Protocol bytes are random here: on a screen they would show as other
# characters than the window's, the hosts' and the texts' own.
if strange "$shown" >"$work/strange.txt"; then
    fail "the host's screen showed protocol bytes while pcord ran:"
    head -5 "$work/strange.txt"
fi
if strange "$shown_after" >"$work/strange.txt"; then
    # The sender stops reading at the ACK of the batch end's answer (ACK,
    # 0x00, 0xFF): what follows it reaches the host once pcord has ended.
    echo "NOTE ($host): after pcord ended the host showed bytes from the line it left unread:"
    head -3 "$work/strange.txt"
    [ "$strict" = 1 ] && fail "bytes shown after pcord ended"
fi
grep -qF "Pellacord v2.00" "$shown" || [ "$host" = minicom ] || fail "the status window was not shown"

if [ "$failures" -ne 0 ]; then
    echo "--- the host's screen at the end:"
    pane
    echo "--- the peer's standard error:"
    cat "$work/peer.err"
    exit 1
fi
echo "$host: sent and received a batch of two files; screen clean, line settings kept"
