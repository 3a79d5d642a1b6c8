#!/usr/bin/env bash
# The kit that `cmake --install` puts beside board builds a module of one's
# own: the example folder examples/bar-save, copied to a clean folder and
# configured against the installed prefix alone, makes bar-save.so from its
# one variant file, and the installed board lists it and runs it by name.
# A module of a plain build links with no library; a sanitized build's links
# with the sanitizer runtimes (BUILD is "plain" or "sanitized").
#   kit_test.sh BUILD_DIR SOURCE_DIR BUILD
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
source_dir=$2
kind=$3
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
cp -r "$source_dir/examples/bar-save" "$work/src"
cd /
unset BOARD_MODULE_PATH
cmake -S "$work/src" -B "$work/out" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/out" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
board=$prefix/bin/board
export BOARD_MODULE_PATH=$work/out

# By key: the default, Left, Right wrapping round, each hotkey in either case.
while read -r keys expected; do
    answer=$("$board" script bar-save -k "$keys") || fail "board script bar-save -k '$keys' exited with $?"
    [[ $answer == "$expected" ]] || fail "board script bar-save -k '$keys' printed \"$answer\", not $expected"
done <<'KEYS'
\r c
\e[D\r d
\e[C\r s
s s
D d
c c
KEYS

# Its texts are drawn as bar-choice draws the same options.
own=$("$board" script bar-save -k '\r' --screen text) || fail "board script bar-save --screen exited with $?"
same=$("$board" script bar-choice Save Discard '*Cancel' -k '\r' --screen text) ||
    fail "board script bar-choice --screen exited with $?"
[[ $own == "$same" ]] || fail "bar-save shows"$'\n'"$own"$'\n'"not, as bar-choice does,"$'\n'"$same"

listed=$("$board" modules | head -1)
[[ $listed == "bar-save     $work/out/bar-save.so" ]] || fail "board modules lists first \"$listed\""

status=0
said=$("$work/out/bar-save.so") || status=$?
[[ $said == "ProBoard SDK 2.15" && $status == 1 ]] ||
    fail "bar-save.so started directly said \"$said\" and exited with $status"
if [[ $kind == plain ]]; then
    [[ -z $(readelf -d "$work/out/bar-save.so" | grep NEEDED) ]] || fail "bar-save.so needs a library"
fi

checks_end "kit: bar-save built against $prefix answers as its record says"
