#!/usr/bin/env bash
# The installed board.socket and board.service pass systemd-analyze verify
# (which also checks that the program they start and their man page exist)
# without a word, and the service runs unprivileged in systemd's sandbox.
#   systemd_units_test.sh BUILD_DIR
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
units=$prefix/lib/systemd/system
said=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/board.socket" "$units/board.service" 2>&1) ||
    fail "systemd-analyze verify exited with $?"
[[ -z $said ]] || fail "systemd-analyze verify says: $said"

for setting in Type=notify DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes \
               "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" Requires=board.socket; do
    grep -qx "$setting" "$units/board.service" || fail "board.service lacks $setting"
done
grep -qx ListenStream=2323 "$units/board.socket" || fail "board.socket does not listen on 2323"

checks_end "units: systemd-analyze verify passes on board.socket and board.service"
