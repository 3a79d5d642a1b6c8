#!/usr/bin/env bash
# A first `./dev try` has no npm: board is then built without its web page,
# serves telnet callers, and `board serve --web` says what to install instead
# of serving a page without its terminal. Built in a scratch tree from SOURCE_DIR.
#   without_page_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
build=$(mktemp -d /tmp/without-page-XXXXXX)
trap 'rm -rf "$build"' EXIT
cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DBOARD_NO_WEB_PAGE=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
grep -q "built without its web page" "$build/configure.log" || { echo "configure said nothing of the page"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target installable >"$build/build.log" 2>&1 || { tail -30 "$build/build.log"; exit 1; }
board=$build/board/board

status=0
said=$("$board" serve bar-jnc --listen 127.0.0.1:0 --web 127.0.0.1:0 2>&1 >/dev/null) || status=$?
[[ $status == 2 ]] || { echo "board serve --web ended with status $status, not 2: $said"; exit 1; }
[[ $said == *"built without its web page"*"install npm"* ]] || { echo "board serve --web said: $said"; exit 1; }

# The telnet door still serves.
answer=$("$board" script bar-jnc -k '\e[C\r')
[[ $answer == n ]] || { echo "board script answered '$answer'"; exit 1; }
log=$build/serve.log
"$board" serve bar-jnc --listen 127.0.0.1:0 >"$log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "listening on" "$log" && break; sleep 0.1; done
kill "$server"
wait "$server" || true
grep -q "listening on 127.0.0.1:" "$log" || { echo "board serve without --web did not listen:"; cat "$log"; exit 1; }
echo "built without the page: --web refused with what to install, telnet served"
