#!/usr/bin/env bash
# The real telnet client, inside tmux, calls `board serve`: the caller sees
# the bar after the question, moves it with the cursor keys and reads the
# answer; the server logs the call.
#   telnet_tmux_test.sh BOARD_PROGRAM MODULE_FILE
board=$1
module=$2
pane=serve
source "$(dirname "$0")/../../../testkit/tmux_caller.sh"

"$board" serve "$module" --listen 127.0.0.1:0 --question "Continue?" >"$work/log" &
server=$!
wait_log ' listening on' || fail "the server did not start"
port=$(sed -n 's/^[^ ]* listening on 127\.0\.0\.1://p' "$work/log")
[[ -n $port ]] || fail "the server did not start"

start_pane "telnet 127.0.0.1 $port; echo TELNET-ENDED; sleep 60"
caller_answers_nein
wait_screen 'TELNET-ENDED'

wait_log ' answer=' || fail "no log line for the call"
grep -qE '^[0-9-]{10}T[0-9:.]{12}Z node=1 peer=127\.0\.0\.1:[0-9]+ answer=n duration=' "$work/log" || fail "no log line for the call"
echo "telnet in tmux: bar shown, moved and answered"
