#!/usr/bin/env bash
# The metrics answer under board.service's sandbox, which gives the server
# no network of its own (PrivateNetwork=yes): board-metrics.socket's socket,
# opened outside and handed over by its name, is scraped (an address of the
# server's own, --metrics, would be in its own namespace, where no scraper
# reaches). Where systemd runs as PID 1, the installed
# service's command line and sandbox settings run under systemd-run with a
# socket unit of its own; elsewhere systemd-socket-activate opens the
# sockets and the server runs in a network namespace of its own (unshare
# --net), as PrivateNetwork= has it, both inside a network namespace of the
# test's own, so that no port of the machine is taken.
#   unit_sandbox_test.sh BUILD_DIR
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
version=$("$build/board/board" --version | awk '{ print $2 }')

if [[ -d /run/systemd/system ]]; then
    # The service's own sandbox settings, as systemd-run properties, and its
    # command line; the metrics' socket as board-metrics.socket has it, on a
    # free port. The service reads board from a prefix its dynamic user can
    # reach (PrivateTmp= hides this test's scratch folder).
    prefix=$build/packaging/sandbox-prefix
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
    unit=$prefix/lib/systemd/system/board.service
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mapfile -t sandbox < <(sed -n '/^DynamicUser=/,$p' "$unit" | grep -v '^#' | grep . | sed 's/^/--property=/')
    name=board-sandbox-test-$$
    systemd-run --quiet --unit "$name" --socket-property="ListenStream=127.0.0.1:$port" \
        --socket-property=FileDescriptorName=metrics --property=Type=notify "${sandbox[@]}" \
        "$prefix/bin/board" serve --ssh-host-key %S/board/ssh_host_key bar-jnc ||
        fail "systemd-run does not start the service"
    curl -sf --max-time 10 "http://127.0.0.1:$port/metrics" >"$work/scrape" || true
    systemctl stop "$name.socket" "$name.service" || true
    rm -rf "$prefix"
    grep -qx "board_build_info{version=\"$version\"} 1" "$work/scrape" ||
        fail "systemd-run: the metrics do not answer on the socket unit's socket: $(cat "$work/scrape")"
    checks_end "sandbox: the metrics answer under systemd with the service's sandbox"
    exit
fi
echo "systemd is not PID 1 here: systemd-socket-activate and unshare --net stand for the unit"
unshare --net true 2>/dev/null || { echo "skipped: no network namespace can be made here (unshare --net)"; exit 77; }
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
board=$prefix/bin/board

unshare --net bash -euo pipefail -c '
    work=$1 board=$2
    ip link set lo up
    # The unit: a telnet and a metrics socket opened outside the server, which has no network.
    systemd-socket-activate -l 127.0.0.1:2323 -l 127.0.0.1:9323 --fdname=telnet:metrics \
        unshare --net "$board" serve --ssh-host-key "$work/ssh_host_key" bar-jnc >"$work/serve.log" 2>&1 &
    activator=$!
    for _ in $(seq 100); do
        grep -q "Listening on 127.0.0.1:9323" "$work/serve.log" && break
        sleep 0.1
    done
    curl -sf --max-time 10 http://127.0.0.1:9323/metrics >"$work/scrape" || true
    kill -TERM "$activator"
    wait "$activator" || echo "board serve under systemd-socket-activate ended with $?" >>"$work/ended"
' sandbox "$work" "$board" || fail "the network namespace's commands failed with $?"
grep -qx "board_build_info{version=\"$version\"} 1" "$work/scrape" ||
    fail "the metrics do not answer on the handed socket: $(cat "$work/scrape")"$'\n'"$(cat "$work/serve.log")"
grep -q "listening on 127.0.0.1:9323 (metrics)" "$work/serve.log" || fail "the log does not say where the metrics are"
[[ ! -e $work/ended ]] || fail "$(cat "$work/ended")"

checks_end "sandbox: with no network of its own, the server serves the metrics on the socket handed to it"
