#!/usr/bin/env bash
# The package's maintainer scripts, run as dpkg runs them on the package
# unpacked, with Debian's own deb-systemd-helper and deb-systemd-invoke and
# a systemctl that only writes down what it is asked (and answers offline
# questions about the unit files as the real one does). A mount namespace
# of the test's own lays the unpacked units over /usr/lib/systemd/system
# and scratch folders over /etc/systemd/system and /var/lib, so the
# machine's own are never touched. On each step, with systemd running and
# without: what is enabled, what systemd is told, and what a purge leaves.
#   maintainer_scripts_test.sh BUILD_DIR VERSION
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
version=$2

unshare --mount true 2>/dev/null || { echo "skipped: no mount namespace can be made here (unshare --mount, as root)"; exit 77; }
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/out/lightbar-board_"$version"_*.deb)
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [[ -x $work/control/$script ]] || fail "the package has no executable $script"
    sh -n "$work/control/$script" || fail "$script is no good sh"
done

# The systemctl on PATH: what would go to a running systemd is written down;
# --root= questions (deb-systemd-helper's preset) and is-enabled go to the real one, offline.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'FAKE'
#!/bin/sh
case "$*" in
    --root=*) exec /usr/bin/systemctl "$@" ;;
    *is-enabled*) for unit; do :; done; exec /usr/bin/systemctl --root=/ is-enabled "$unit" ;;
    *is-active*) exit 3 ;;
esac
echo "$*" >>"$SYSTEMCTL_LOG"
FAKE
printf '#!/bin/sh\nexit 0\n' >"$work/bin/policy-rc.d"
chmod +x "$work/bin/systemctl" "$work/bin/policy-rc.d"

# Runs, in a mount namespace of its own, the scripts named in $2... (each
# "SCRIPT ARG..."), with systemd running when $1 is "running"; what systemctl
# was told goes to $work/said, what is left in /etc/systemd/system and
# /var/lib to $work/left ("etc PATH", "var PATH").
steps() {
    local systemd=$1
    shift
    rm -rf "$work/etc" "$work/var" "$work/said"
    mkdir -p "$work/etc" "$work/var/private/board"
    touch "$work/var/private/board/ssh_host_key" "$work/said"
    ln -s private/board "$work/var/board"
    unshare --mount bash -euo pipefail -c '
        work=$1 systemd=$2
        shift 2
        mount -t tmpfs none /run
        [[ $systemd == running ]] && mkdir -p /run/systemd/system
        mount --bind "$work/root/usr/lib/systemd/system" /usr/lib/systemd/system
        mount --bind "$work/etc" /etc/systemd/system
        mount --bind "$work/var" /var/lib
        [[ -e /usr/sbin/policy-rc.d ]] && mount --bind "$work/bin/policy-rc.d" /usr/sbin/policy-rc.d
        for step; do
            read -r -a words <<<"$step"
            PATH=$work/bin:$PATH SYSTEMCTL_LOG=$work/said DPKG_MAINTSCRIPT_PACKAGE=lightbar-board \
                DPKG_MAINTSCRIPT_NAME=${words[0]} "$work/control/${words[0]}" "${words[@]:1}"
        done
        { find /etc/systemd/system -mindepth 1 -printf "etc %P\n"; find /var/lib -mindepth 1 -printf "var %P\n"; } |
            sort >"$work/left"' steps "$work" "$systemd" "$@" 2>"$work/stderr" ||
        fail "the scripts $* failed with $?: $(cat "$work/stderr")"
}

# Checks that $work/$1 holds the lines $3... exactly; $2 names the case.
holds() {
    local file=$1 case=$2
    shift 2
    local want=""
    (($# > 0)) && want=$(printf '%s\n' "$@")
    [[ $(cat "$work/$file") == "$want" ]] || fail "$case: $file is"$'\n'"$(cat "$work/$file")"$'\n'"not"$'\n'"$want"
}

# What an install leaves: the telnet door's link and deb-systemd-helper's
# record of each unit (the optional ones with no link), beside the service's state.
dsh=var\ systemd/deb-systemd-helper-enabled
enabled=("etc sockets.target.wants" "etc sockets.target.wants/board.socket"
         "var board" "var private" "var private/board" "var private/board/ssh_host_key"
         "var systemd" "$dsh" "$dsh/board-metrics.socket.dsh-also" "$dsh/board-ssh.socket.dsh-also"
         "$dsh/board-web.socket.dsh-also" "$dsh/board.socket.dsh-also" "$dsh/sockets.target.wants"
         "$dsh/sockets.target.wants/board.socket")
# What a purge leaves: the folders that are not the package's alone.
purged=("var private" "var systemd")
stop="stop board.service board.socket board-metrics.socket board-ssh.socket board-web.socket"

# An install enables and starts the telnet door alone; an upgrade restarts it.
steps running "postinst configure"
holds said "install" "--system daemon-reload" "--quiet --system start board.socket"
holds left "install" "${enabled[@]}"
steps running "postinst configure" "postinst configure $version"
holds said "upgrade" "--system daemon-reload" "--quiet --system start board.socket" \
    "--system daemon-reload" "--quiet --system restart board.socket"
# Removal stops every unit and tells systemd; a purge forgets what was enabled and the state folder.
steps running "postinst configure" "prerm remove" "postrm remove"
holds said "remove" "--system daemon-reload" "--quiet --system start board.socket" "$stop" "--system daemon-reload"
holds left "remove" "${enabled[@]}"
steps running "postinst configure" "prerm remove" "postrm remove" "postrm purge"
# (deb-systemd-helper's purge has systemd read the links anew itself.)
holds said "purge" "--system daemon-reload" "--quiet --system start board.socket" "$stop" "--system daemon-reload" \
    daemon-reload
holds left "purge" "${purged[@]}"
# Without systemd nothing is asked of it, but the telnet door is enabled for when it runs.
steps none "postinst configure"
holds said "install without systemd"
holds left "install without systemd" "${enabled[@]}"
steps none "postinst configure" "prerm remove" "postrm remove" "postrm purge"
holds said "purge without systemd"
holds left "purge without systemd" "${purged[@]}"

checks_end "maintainer scripts: install enables and starts board.socket, removal stops every unit, purge cleans up"
