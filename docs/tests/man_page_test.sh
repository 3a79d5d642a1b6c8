#!/usr/bin/env bash
# The man page renders without a warning, documents every subcommand and
# every option that board's own help texts have, each under its subcommand,
# and its `board script` examples run as written and print what they say.
#   man_page_test.sh PAGE BOARD_PROGRAM
source "$(dirname "$0")/../../testkit/shell_checks.sh"
page=$1
board=$2

# Rendering: man's own run of groff, and groff with every warning on.
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l exited with $?"
[[ -z $warnings ]] || fail "man -l warns: $warnings"
warnings=$(groff -t -man -ww -z "$page" 2>&1) || fail "groff exited with $?"
[[ -z $warnings ]] || fail "groff warns: $warnings"

# The roff source of one subcommand's section, with roff's hyphens plain.
section() {
    awk -v heading=".SS board $1" '
        index($0, heading) == 1 { inside = 1; next }
        inside && /^\.S[SH] / { exit }
        inside { print }' "$page" | sed 's/\\-/-/g'
}

# The options of board itself, before any subcommand, in the synopsis.
synopsis=$(awk '/^\.SH SYNOPSIS/ { on = 1; next } on && /^\.SH / { exit } on { print }' "$page" | sed 's/\\-/-/g')
for option in $("$board" --help | awk '/^Subcommands:/ { exit } { print }' | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | tr ',' '\n' | tr -d ' '); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$synopsis" || fail "board $option is not in the synopsis"
done

subcommands=$("$board" --help | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
[[ -n $subcommands ]] || fail "board --help lists no subcommand"
for sub in $subcommands; do
    text=$(section "$sub")
    if [[ -z $text ]]; then
        fail "no section .SS board $sub"
        continue
    fi
    options=$("$board" "$sub" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | tr ',' '\n' | tr -d ' ')
    for option in $options; do
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" || fail "board $sub $option is not in its section"
    done
done

# The examples: each `board script` line, roff escapes undone, run with the
# board under test first on PATH; "prints X" in its comment is the answer.
examples=$(awk '/^\.SH EXAMPLES/ { on = 1; next } on && /^\.SH / { exit } on && /^board script / { print }' "$page" |
           sed -e 's/\\-/-/g' -e 's/\\e/\\/g')
[[ -n $examples ]] || fail "no board script example"
while IFS= read -r example; do
    expected=$(sed -n 's/.*prints \([^ ]*\)$/\1/p' <<<"$example")
    output=$(PATH="$(dirname "$board"):$PATH" bash -c "$example" 2>&1) || fail "\"$example\" exited with $?: $output"
    if [[ -n $expected && $(tail -n 1 <<<"$output") != "$expected" ]]; then
        fail "\"$example\" printed \"$output\", not $expected"
    fi
done <<<"$examples"

checks_end "man page: renders cleanly, documents every option, examples run"
