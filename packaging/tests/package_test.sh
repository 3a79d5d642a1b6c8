#!/usr/bin/env bash
# `cpack -G DEB` gives the Debian package: its name and the project's
# version, dependencies worked out by dpkg-shlibdeps, the installed layout
# under /usr with its settings in /etc; unpacked into a scratch folder, its
# board runs a module by name.
#   package_test.sh BUILD_DIR VERSION
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
version=$2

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
            ./usr/share/man/man1/board.1 ./usr/lib/systemd/system/board.socket \
            ./usr/lib/systemd/system/board.service ./etc/default/board ./usr/share/doc/lightbar-board/README.md; do
    grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done

dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/board serve .*' "$work/root/usr/lib/systemd/system/board.service" ||
    fail "board.service does not start /usr/bin/board"
cd /
unset BOARD_MODULE_PATH
answer=$("$work/root/usr/bin/board" script bar-jnc -k '\r') || fail "the unpacked board exited with $?"
[[ $answer == j ]] || fail "the unpacked board script bar-jnc -k '\\r' printed \"$answer\", not j"
listed=$("$work/root/usr/bin/board" modules | wc -l)
[[ $listed == 6 ]] || fail "the unpacked board lists $listed modules, not 6"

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
