#!/usr/bin/env bash
# Debian's OpenSSH client, inside tmux, calls `board serve --ssh` with a
# throw-away known-hosts file: the caller sees the bar after the question,
# moves it with the cursor keys and reads the answer; the server logs the
# call with via=ssh; a port forwarding the client asks for is refused.
#   openssh_tmux_test.sh BOARD_PROGRAM MODULE_FILE
set -euo pipefail
board=$1
module=$2
work=$(mktemp -d)
socket="ssh-test-$$-$RANDOM"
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
    tmux -L "$socket" capture-pane -p -t ssh 2>/dev/null || true
    echo "--- log:"
    cat "$work/log"
    exit 1
}

# Waits up to ten seconds until `check` holds for the screen text.
wait_screen() {
    local check=$1
    for _ in $(seq 100); do
        if tmux -L "$socket" capture-pane -p -t ssh | grep -qE -- "$check"; then return 0; fi
        sleep 0.1
    done
    fail "screen never matched: $check"
}

"$board" serve "$module" --ssh 127.0.0.1:0 --ssh-host-key "$work/host_key" --question "Continue?" >"$work/log" &
server=$!
for _ in $(seq 100); do
    grep -q '^ssh host key' "$work/log" && break
    sleep 0.1
done
port=$(sed -n 's/^[^ ]* listening on 127\.0\.0\.1:\([0-9]*\) (ssh)$/\1/p' "$work/log")
[[ -n $port ]] || fail "the server did not start"

export LC_ALL=C.UTF-8
tmux -L "$socket" -f /dev/null new-session -d -s ssh -x 90 -y 25 \
    "ssh -tt -p $port -F /dev/null -o UserKnownHostsFile=$work/known_hosts -o GlobalKnownHostsFile=/dev/null \
         -o StrictHostKeyChecking=accept-new -o BatchMode=yes \
         visitor@127.0.0.1 2>$work/ssh_errors; echo SSH-ENDED; sleep 60"

wait_screen '^Continue\? >  Ja  <.Nein   Cont'
tmux -L "$socket" send-keys -t ssh Right
wait_screen '^Continue\?  . Ja  > Nein < Cont'
tmux -L "$socket" send-keys -t ssh Right
wait_screen '^Continue\?    Ja   .Nein > Cont <'
tmux -L "$socket" send-keys -t ssh Left Enter
wait_screen '^Your answer: n'
wait_screen 'SSH-ENDED'

for _ in $(seq 100); do
    grep -q 'answer=' "$work/log" && break
    sleep 0.1
done
grep -qE '^[0-9-]{10}T[0-9:.]{12}Z node=1 peer=127\.0\.0\.1:[0-9]+ via=ssh answer=n duration=' "$work/log" ||
    fail "no log line for the call"
grep -q "127.0.0.1" "$work/known_hosts" || fail "the host key was not recorded in the throw-away known-hosts file"

# A forwarding on its own, asked for with ExitOnForwardFailure, must fail.
if timeout 20 ssh -N -p "$port" -F /dev/null -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null \
        -o BatchMode=yes -o ExitOnForwardFailure=yes -R 127.0.0.1:0:127.0.0.1:"$port" visitor@127.0.0.1 \
        2>"$work/forward_errors"; then
    fail "a remote forwarding was granted"
fi
grep -qi "forward" "$work/forward_errors" || fail "no forwarding refusal: $(cat "$work/forward_errors")"
echo "OpenSSH in tmux: bar shown, moved and answered; forwarding refused"
