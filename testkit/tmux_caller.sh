# What the tmux tests of `board serve` share, sourced by each: a scratch
# folder with the server's log, a tmux server of its own that is killed on
# the way out with the board server, and the steps of a caller in a pane.
# The sourcing script sets `pane` (the tmux session name) first and starts
# the board server with its log in "$work/log", its process id in `server`.
set -euo pipefail
work=$(mktemp -d)
socket="$pane-test-$$-$RANDOM"
server=""

# Kills tmux and the board server, and removes the scratch folder.
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Fails the test with its screen and the server's log.
fail() {
    echo "FAIL: $*"
    echo "--- screen:"
    tmux -L "$socket" capture-pane -p -t "$pane" 2>/dev/null || true
    echo "--- log:"
    cat "$work/log"
    exit 1
}

# Waits up to ten seconds until the screen text matches the extended regular expression $1.
wait_screen() {
    local check=$1
    for _ in $(seq 100); do
        if tmux -L "$socket" capture-pane -p -t "$pane" | grep -qE -- "$check"; then return 0; fi
        sleep 0.1
    done
    fail "screen never matched: $check"
}

# Waits up to ten seconds until the server's log has a line matching $1.
wait_log() {
    for _ in $(seq 100); do
        grep -q -- "$1" "$work/log" && return 0
        sleep 0.1
    done
    return 1
}

# Runs the command $1 in a 90x25 pane of its own, in a UTF-8 locale.
start_pane() {
    export LC_ALL=C.UTF-8
    tmux -L "$socket" -f /dev/null new-session -d -s "$pane" -x 90 -y 25 "$1"
}

# The caller of bar-jnc after the question "Continue?": sees the bar, moves
# it Right, Right, Left and takes Nein with Enter. The parked cursor's cell
# shows a full block, matched by the dot.
caller_answers_nein() {
    wait_screen '^Continue\? >  Ja  <.Nein   Cont'
    tmux -L "$socket" send-keys -t "$pane" Right
    wait_screen '^Continue\?  . Ja  > Nein < Cont'
    tmux -L "$socket" send-keys -t "$pane" Right
    wait_screen '^Continue\?    Ja   .Nein > Cont <'
    tmux -L "$socket" send-keys -t "$pane" Left Enter
    wait_screen '^Your answer: n'
}
