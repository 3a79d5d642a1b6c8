#!/usr/bin/env bash
# `cpack -G DEB` gives the Debian package: its name and the project's
# version, dependencies worked out by dpkg-shlibdeps, the installed layout
# under /usr with its settings in /etc, and nothing Debian's lintian calls an
# error or a warning but the one the README names; unpacked into a scratch
# folder, its board runs a module by name. lintian looks at the package of a
# plain build only (BUILD is "plain"): a sanitized build's modules link with
# the sanitizer runtimes.
#   package_test.sh BUILD_DIR VERSION BUILD
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
version=$2
kind=$3

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/out/lightbar-board_"$version"_*.deb)
[[ -f $deb ]] || { ls "$work/out"; echo "FAIL: no lightbar-board_${version}_*.deb"; exit 1; }

[[ $(dpkg-deb -f "$deb" Package) == lightbar-board ]] || fail "package name $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libsystemd0 libtelnet2 libssh-4 fonts-unifont; do
    tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | grep -qx "$library" || fail "Depends lacks $library: $depends"
done
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/default/board ]] ||
    fail "/etc/default/board is not a conffile"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for file in ./usr/bin/board ./usr/lib/board/modules/bar-jnc.so ./usr/lib/board/modules/bar-jn-ja.so \
            ./usr/share/man/man1/board.1.gz ./usr/share/doc/lightbar-board/copyright \
            ./usr/share/doc/lightbar-board/changelog.gz ./usr/lib/systemd/system/board.socket \
            ./usr/lib/systemd/system/board-ssh.socket ./usr/lib/systemd/system/board-web.socket \
            ./usr/lib/systemd/system/board-metrics.socket \
            ./usr/lib/systemd/system/board.service ./etc/default/board ./usr/share/doc/lightbar-board/README.md; do
    grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done

# lintian's errors and warnings, the tag of each: only the modules' lack of
# a libc dependency, which they have by design (they link with nothing).
if [[ $kind == plain ]]; then
    said=$(lintian --fail-on none --tag-display-limit 0 "$deb" 2>"$work/lintian.err") ||
        fail "lintian exited with $?: $(cat "$work/lintian.err")"
    tags=$(awk '$1 == "E:" || $1 == "W:" { print $1, $3 }' <<<"$said" | sort -u)
    [[ $tags == "W: shared-library-lacks-prerequisites" ]] || fail "lintian says:"$'\n'"$said"
fi

dpkg-deb -x "$deb" "$work/root"
[[ $(zcat "$work/root/usr/share/doc/lightbar-board/changelog.gz" | dpkg-parsechangelog -l- -S Version) == "$version" ]] ||
    fail "the changelog's version is not $version"
grep -q '^Copyright: 2026 the board developers$' "$work/root/usr/share/doc/lightbar-board/copyright" ||
    fail "the copyright file does not name the board developers"
grep -qx 'ExecStart=/usr/bin/board serve .*' "$work/root/usr/lib/systemd/system/board.service" ||
    fail "board.service does not start /usr/bin/board"
cd /
unset BOARD_MODULE_PATH
answer=$("$work/root/usr/bin/board" script bar-jnc -k '\r') || fail "the unpacked board exited with $?"
[[ $answer == j ]] || fail "the unpacked board script bar-jnc -k '\\r' printed \"$answer\", not j"
listed=$("$work/root/usr/bin/board" modules | wc -l)
[[ $listed == 7 ]] || fail "the unpacked board lists $listed modules, not 7"

# The unpacked board's web page: its files built in (xterm.js and its add-on as the
# build's npm packages hold them), its font from the file fonts-unifont installs.
"$work/root/usr/bin/board" serve bar-jnc --web 127.0.0.1:0 >"$work/serve.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\) (web)$/\1/p' "$work/serve.log")
    [[ -n $port ]] && break
    sleep 0.1
done
if [[ -z $port ]]; then
    fail "the unpacked board serve --web does not listen: $(cat "$work/serve.log")"
else
    npm_modules=$build/board/web/npm/node_modules
    for file in /xterm.js:$npm_modules/@xterm/xterm/lib/xterm.js /xterm.css:$npm_modules/@xterm/xterm/css/xterm.css \
                /addon-fit.js:$npm_modules/@xterm/addon-fit/lib/addon-fit.js \
                /unifont.otf:/usr/share/fonts/opentype/unifont/unifont.otf; do
        curl -sf "http://127.0.0.1:$port${file%%:*}" | cmp -s - "${file#*:}" ||
            fail "the unpacked board's web page serves ${file%%:*} other than ${file#*:}"
    done
fi
kill "$server"
wait "$server" || fail "the unpacked board serve ended with $? on SIGTERM, not 0"
grep -q "font" "$work/serve.log" && fail "the unpacked board says of the page's font: $(grep font "$work/serve.log")"

checks_end "package: $(basename "$deb") unpacks, answers j and serves the web page"
