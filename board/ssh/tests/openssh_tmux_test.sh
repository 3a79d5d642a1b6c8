#!/usr/bin/env bash
# Debian's OpenSSH client, inside tmux, calls `board serve --ssh` with a
# throw-away known-hosts file: the caller sees the bar after the question,
# moves it with the cursor keys and reads the answer; the server logs the
# call with via=ssh; a port forwarding the client asks for is refused.
#   openssh_tmux_test.sh BOARD_PROGRAM MODULE_FILE
board=$1
module=$2
pane=ssh
source "$(dirname "$0")/../../../testkit/tmux_caller.sh"

"$board" serve "$module" --ssh 127.0.0.1:0 --ssh-host-key "$work/host_key" --question "Continue?" >"$work/log" &
server=$!
wait_log ' ssh host key ' || fail "the server did not start"
port=$(sed -n 's/^[^ ]* listening on 127\.0\.0\.1:\([0-9]*\) (ssh)$/\1/p' "$work/log")
[[ -n $port ]] || fail "the server did not start"

start_pane "ssh -tt -p $port -F /dev/null -o UserKnownHostsFile=$work/known_hosts -o GlobalKnownHostsFile=/dev/null \
         -o StrictHostKeyChecking=accept-new -o BatchMode=yes \
         visitor@127.0.0.1 2>$work/ssh_errors; echo SSH-ENDED; sleep 60"

caller_answers_nein
wait_screen 'SSH-ENDED'

wait_log ' answer=' || fail "no log line for the call"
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
