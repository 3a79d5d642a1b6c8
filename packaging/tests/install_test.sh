#!/usr/bin/env bash
# `cmake --install` into a fresh prefix gives a tree that works from
# anywhere: board finds its modules by name in PREFIX/lib/board/modules and
# nowhere in the build tree, BOARD_MODULE_PATH comes first, and the man page,
# the documentation, the units and their settings are in place.
#   install_test.sh BUILD_DIR
source "$(dirname "$0")/../../testkit/shell_checks.sh"
build=$1
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
cd /
unset BOARD_MODULE_PATH
board=$prefix/bin/board
modules=$prefix/lib/board/modules

answer=$("$board" script bar-jnc -k '\r') || fail "board script bar-jnc exited with $?"
[[ $answer == j ]] || fail "board script bar-jnc -k '\\r' printed \"$answer\", not j"

listed=$("$board" modules) || fail "board modules exited with $?"
expected=""
for name in bar-choice bar-jn-ja bar-jn-nein bar-jnc bar-yn-no bar-yn-yes bar-ync; do
    expected+=$(printf '%-11s  %s' "$name" "$modules/$name.so")$'\n'
done
[[ $listed$'\n' == "$expected" ]] || fail "board modules listed:"$'\n'"$listed"$'\n'"not:"$'\n'"$expected"

# A folder of system libraries adds no line: each is checked, and none is a module.
libraries=$(dirname "$(ldd "$board" | awk '$1 ~ /^libc\.so/ { print $3 }')")
listed=$(BOARD_MODULE_PATH=$libraries "$board" modules) || fail "board modules over $libraries exited with $?"
[[ $listed$'\n' == "$expected" ]] || fail "board modules over $libraries listed:"$'\n'"$listed"

# A file named NAME.so that is no module is left out, and with --all marked with why.
mkdir "$work/junk"
echo "not a module" >"$work/junk/notes.so"
listed=$(BOARD_MODULE_PATH="$work/junk" "$board" modules) || fail "board modules over junk exited with $?"
[[ $listed$'\n' == "$expected" ]] || fail "board modules lists a file that is no module:"$'\n'"$listed"
marked=$(BOARD_MODULE_PATH="$work/junk" "$board" modules --all | grep '^notes ')
[[ $marked == *"$work/junk/notes.so  (not a module: not an ELF shared object)" ]] ||
    fail "board modules --all shows \"$marked\" for notes.so"

# A folder of BOARD_MODULE_PATH hides the installed module of the same name.
mkdir "$work/mine"
cp "$modules/bar-ync.so" "$work/mine/bar-jnc.so"
answer=$(BOARD_MODULE_PATH="$work/mine" "$board" script bar-jnc -k '\r') || fail "BOARD_MODULE_PATH run exited with $?"
[[ $answer == y ]] || fail "BOARD_MODULE_PATH's bar-jnc (a bar-ync) answered \"$answer\", not y"
first=$(BOARD_MODULE_PATH="$work/mine" "$board" modules | grep '^bar-jnc ')
[[ $first == *"$work/mine/bar-jnc.so" ]] || fail "board modules shows \"$first\" for bar-jnc"

# A name found nowhere is refused with every folder searched.
status=0
message=$(BOARD_MODULE_PATH="$work/mine" "$board" script bar-none -k '\r' 2>&1) || status=$?
[[ $status == 2 ]] || fail "an unknown module gave exit status $status, not 2"
for folder in "$work/mine" "$modules"; do
    [[ $message == *"$folder"* ]] || fail "the refusal does not name $folder: $message"
done

for file in share/man/man1/board.1.gz share/doc/lightbar-board/README.md share/doc/lightbar-board/copyright share/doc/lightbar-board/docs/module-abi.md \
            lib/systemd/system/board.socket lib/systemd/system/board.service etc/default/board; do
    [[ -f $prefix/$file ]] || fail "$file is not installed"
done
grep -qx "ExecStart=$board serve .*" "$prefix/lib/systemd/system/board.service" ||
    fail "board.service does not start $board"
grep -qx "EnvironmentFile=-$prefix/etc/default/board" "$prefix/lib/systemd/system/board.service" ||
    fail "board.service does not read $prefix/etc/default/board"
[[ $(MANPATH=$prefix/share/man man -w board) == "$prefix/share/man/man1/board.1.gz" ]] || fail "man does not find board(1)"

checks_end "install: $prefix works by name, from anywhere"
