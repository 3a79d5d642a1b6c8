#!/usr/bin/env bash
# Renders the README's pictures of the bars: each module plain and in elite
# lettering, and bar-jnc after a Right, from `board script ... --screen html`
# through headless Chromium, in the PC's sixteen colours and the 8x16 VGA
# shapes of GNU Unifont, each cell drawn at twice its pixel size; then the web
# page with bar-jnc in Chromium, in a 1024 x 768 window and on a 390 x 844 phone
# (make_web_pictures.mjs, through puppeteer-core out of NODE_MODULES, the
# build's npm packages).
#   make_pictures.sh BOARD_PROGRAM OUTPUT_FOLDER NODE_MODULES
set -euo pipefail
board=$1
out=$2
node_modules=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

cell_width=16   # Unifont's 8 x 16 pixel cell, twice over
cell_height=32
padding=16

sandbox=()
((EUID == 0)) && sandbox=(--no-sandbox)  # Chromium's sandbox refuses to run as root

# The screen after `keys`, as a picture named NAME.png.
picture() {
    local name=$1 keys=$2
    shift 2
    local text rows columns
    # The script ends before an answer, which is the point: the bar is still up (status 3).
    text=$("$board" script "$@" -k "$keys" --screen text 2>/dev/null || true)
    rows=$(wc -l <<<"$text")
    columns=$(wc -L <<<"$text")
    "$board" script "$@" -k "$keys" --screen html 2>/dev/null |
        sed 's|</head>|<style>\nbody { margin: 0; background: #000000; }\npre.board { font-family: "Unifont"; font-size: 32px; line-height: 32px; padding: 16px; margin: 0; }\n</style>\n</head>|' \
            >"$work/$name.html" || true
    grep -q '<pre class="board">' "$work/$name.html" || { echo "no screen from board script $*" >&2; exit 1; }
    chromium --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --hide-scrollbars --force-device-scale-factor=1 \
        --user-data-dir="$work/profile" --screenshot="$out/$name.png" \
        --window-size=$((columns * cell_width + 2 * padding)),$((rows * cell_height + 2 * padding)) \
        "file://$work/$name.html" >/dev/null 2>"$work/chromium.log" ||
        { cat "$work/chromium.log" >&2; exit 1; }
    echo "$out/$name.png"
}

for module in bar-jnc bar-ync bar-yn-no bar-yn-yes bar-jn-nein bar-jn-ja; do
    picture "$module" "" "$module"
    picture "$module-elite" "" "$module" ELITE
done
picture bar-jnc-right '\e[C' bar-jnc
node "$(dirname "$0")/make_web_pictures.mjs" "$board" "$node_modules" "$out"
