#!/usr/bin/env bash
# The installed units pass systemd-analyze verify (which also checks that the
# program they start and their man page exist) without a word; the service
# runs unprivileged in systemd's sandbox, rated no worse than 0.6 by
# systemd-analyze security, and reloads its module on systemctl reload;
# each socket unit names its door (or the metrics) and listens on board
# serve's address for it. Started by systemd-socket-activate with the
# units' names for the sockets, board serve takes each door's socket by its
# name and makes the SSH host key in the state folder the unit gives it.
# The texts the service passes default to board serve's own.
#   systemd_units_test.sh BUILD_DIR
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
units=$prefix/lib/systemd/system
board=$prefix/bin/board
said=$(MANPATH=$prefix/share/man systemd-analyze verify "$units"/board*.socket "$units/board.service" 2>&1) ||
    fail "systemd-analyze verify exited with $?"
[[ -z $said ]] || fail "systemd-analyze verify says: $said"

# The rating the service had when the doors became socket units: 0.6 (the scale is tenths).
rating=$(systemd-analyze security --offline=yes --threshold=6 "$units/board.service" 2>&1) ||
    fail "systemd-analyze security rates board.service worse than 0.6: $(tail -1 <<<"$rating")"

for setting in Type=notify DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes StateDirectory=board \
               "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" Requires=board.socket PrivateNetwork=yes \
               'ExecReload=/bin/kill -HUP $MAINPID' RuntimeDirectory=board; do
    grep -qx "$setting" "$units/board.service" || fail "board.service lacks $setting"
done
grep -q '^ExecStart=.* --ssh-host-key %S/board/ssh_host_key ' "$units/board.service" ||
    fail "board.service keeps the SSH host key elsewhere than its state folder"
grep -q '^    --hangup-farewell .* --control %t/board/control ' "$units/board.service" ||
    fail "board.service puts its control socket elsewhere than /run/board/control, the sysop's commands' default"
[[ $("$board" nodes --help) == *"--control PATH=/run/board/control"* ]] ||
    fail "board nodes' --control default is not /run/board/control"

# Each socket unit: its door's (or the metrics') name and address. Telnet's is board serve's
# default; --ssh, --web and --metrics have none (they are off), so their units take the help's examples.
help=$("$board" serve --help)
[[ $help == *"--listen ADDRESS:PORT=[127.0.0.1:2323]"* ]] || fail "board serve's --listen default is not 127.0.0.1:2323"
declare -A addresses=([board.socket]=127.0.0.1:2323 [board-ssh.socket]=127.0.0.1:2222 [board-web.socket]=127.0.0.1:8080
                      [board-metrics.socket]=127.0.0.1:9323)
declare -A names=([board.socket]=telnet [board-ssh.socket]=ssh [board-web.socket]=web [board-metrics.socket]=metrics)
declare -A options=([board-ssh.socket]=--ssh [board-web.socket]=--web [board-metrics.socket]=--metrics)
for unit in "${!addresses[@]}"; do
    grep -qx "ListenStream=${addresses[$unit]}" "$units/$unit" || fail "$unit does not listen on ${addresses[$unit]}"
    grep -qx "FileDescriptorName=${names[$unit]}" "$units/$unit" || fail "$unit does not name its socket ${names[$unit]}"
    grep -qx "Service=board.service" "$units/$unit" || fail "$unit does not start board.service"
    [[ -z ${options[$unit]:-} || $help == *"${options[$unit]} ${addresses[$unit]}"* ]] ||
        fail "board serve --help does not give ${options[$unit]} ${addresses[$unit]}"
done

# Three free loopback ports, for the sockets systemd-socket-activate opens.
mapfile -t ports < <(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held: s.bind(("127.0.0.1", 0))
for s in held: print(s.getsockname()[1])')
state=$work/state/board
mkdir -p "$state"
log=$work/serve.log
systemd-socket-activate -l "127.0.0.1:${ports[0]}" -l "127.0.0.1:${ports[1]}" -l "127.0.0.1:${ports[2]}" \
    --fdname=telnet:ssh:web "$board" serve --ssh-host-key "$state/ssh_host_key" --limit negotiation=100ms \
    "$prefix/lib/board/modules/bar-jnc.so" >"$log" 2>&1 &
activator=$!
# Waits up to ten seconds for the log to hold a line matching $1.
log_has() {
    for _ in $(seq 100); do
        grep -q -- "$1" "$log" && return 0
        sleep 0.1
    done
    return 1
}
# systemd-socket-activate starts the server on the first call, as systemd
# would: a telnet caller who presses Enter, and answers j.
log_has "Listening on 127.0.0.1:${ports[2]}" || fail "systemd-socket-activate does not listen"
exec 3<>"/dev/tcp/127.0.0.1/${ports[0]}"
printf '\r' >&3
log_has "answer=j" || fail "the telnet caller's Enter is not logged as answer=j"
for line in "listening on 127.0.0.1:${ports[0]}$" "listening on 127.0.0.1:${ports[1]} (ssh)" \
            "listening on 127.0.0.1:${ports[2]} (web)" "ssh host key SHA256:.* in $state/ssh_host_key (made now)"; do
    grep -q -- "$line" "$log" || fail "the log lacks \"$line\""
done
# No option asks for another address: the log says none is unused.
! grep -q "is not used" "$log" || fail "the log says an option is not used"
[[ $(stat -c %a "$state/ssh_host_key") == 600 ]] || fail "the SSH host key is not mode 0600"
exec 3>&-
kill -TERM "$activator"
wait "$activator" || fail "board serve under systemd-socket-activate ended with $?"
((failures == 0)) || cat "$log"

# Each text the unit passes has one default in all three places: the unit's
# Environment= (systemd reads %% as one %), the settings file, board serve's help.
while IFS= read -r assignments; do
    eval "set -- $assignments"
    for assignment in "$@"; do
        name=${assignment%%=*}
        value=${assignment#*=}
        value=${value//%%/%}
        [[ $name == BOARD_MODULE ]] && continue
        settings=$(source "$prefix/etc/default/board" && printf '%s' "${!name}")
        [[ $settings == "$value" ]] || fail "$name is \"$value\" in board.service, \"$settings\" in the settings file"
        grep -qF -- "=$value" <<<"$help" || fail "$name's \"$value\" is no default of board serve --help"
        grep -qF -- "\${$name}" "$units/board.service" || fail "board.service does not pass $name"
    done
done < <(sed -n 's/^Environment=//p' "$units/board.service")

checks_end "units: verify passes, rated 0.6, each door's socket taken by its name, the texts' defaults agree"
