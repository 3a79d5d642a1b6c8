#!/usr/bin/env bash
# The real telnet client, inside tmux, calls `board serve`: the caller sees
# the bar after the question, moves it with the cursor keys and reads the
# answer; the server logs the call.
#   telnet_tmux_test.sh BOARD_PROGRAM MODULE_FILE
set -euo pipefail
board=$1
module=$2
work=$(mktemp -d)
socket="serve-test-$$-$RANDOM"
server=""

cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- screen:"
    tmux -L "$socket" capture-pane -p -t serve 2>/dev/null || true
    echo "--- log:"
    cat "$work/log"
    exit 1
}

# Waits up to ten seconds until `check` holds for the screen text.
wait_screen() {
    local check=$1
    for _ in $(seq 100); do
        if tmux -L "$socket" capture-pane -p -t serve | grep -qE -- "$check"; then return 0; fi
        sleep 0.1
    done
    fail "screen never matched: $check"
}

"$board" serve "$module" --listen 127.0.0.1:0 --question "Continue?" >"$work/log" &
server=$!
for _ in $(seq 100); do
    grep -q ' listening on' "$work/log" && break
    sleep 0.1
done
port=$(sed -n 's/^[^ ]* listening on 127\.0\.0\.1://p' "$work/log")
[[ -n $port ]] || fail "the server did not start"

export LC_ALL=C.UTF-8
tmux -L "$socket" -f /dev/null new-session -d -s serve -x 90 -y 25 \
    "telnet 127.0.0.1 $port; echo TELNET-ENDED; sleep 60"

# The parked cursor's cell shows a full block, matched by the dot.
wait_screen '^Continue\? >  Ja  <.Nein   Cont'
tmux -L "$socket" send-keys -t serve Right
wait_screen '^Continue\?  . Ja  > Nein < Cont'
tmux -L "$socket" send-keys -t serve Right
wait_screen '^Continue\?    Ja   .Nein > Cont <'
tmux -L "$socket" send-keys -t serve Left Enter
wait_screen '^Your answer: n'
wait_screen 'TELNET-ENDED'

for _ in $(seq 100); do
    grep -q 'answer=' "$work/log" && break
    sleep 0.1
done
grep -qE '^[0-9-]{10}T[0-9:.]{12}Z node=1 peer=127\.0\.0\.1:[0-9]+ answer=n duration=' "$work/log" || fail "no log line for the call"
echo "telnet in tmux: bar shown, moved and answered"
