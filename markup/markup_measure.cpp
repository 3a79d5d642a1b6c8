// The markup operations that only measure: width, anchor and end column.
#include "markup/markup.h"
#include "markup/markup_scan.h"

namespace {

constexpr MarkupTest WIDTH_TESTS[] = {
    MARKUP_QUOTE_END,     MARKUP_QUOTE_OPEN,      MARKUP_UNDERSCORE_SKIP, MARKUP_COLOUR_SKIP,
    MARKUP_POSITION_SKIP, MARKUP_POSITION_OPEN,   MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,
    MARKUP_VISIBLE_COUNT, MARKUP_CLOSE_ALL};

// Quotes mean nothing to the anchor: a position code behind a second quote is found.
constexpr MarkupTest ANCHOR_TESTS[] = {
    MARKUP_COLOUR_SKIP,   MARKUP_UNDERSCORE_SKIP, MARKUP_COLUMN,      MARKUP_POSITION_ANCHOR,
    MARKUP_POSITION_OPEN, MARKUP_POSITION_STORE,  MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,
    MARKUP_CLOSE_ALL};

constexpr MarkupTest END_COLUMN_TESTS[] = {
    MARKUP_QUOTE_END,      MARKUP_QUOTE_OPEN,       MARKUP_COLOUR_DROP,   MARKUP_UNDERSCORE_SKIP,
    MARKUP_COLUMN,         MARKUP_POSITION_RESTART, MARKUP_POSITION_OPEN, MARKUP_POSITION_STORE,
    MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,     MARKUP_VISIBLE_COUNT, MARKUP_COLOUR_STORE,
    MARKUP_CLOSE_ALL};

}  // namespace

int16_t markup_width(const char* text) {
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, WIDTH_TESTS);
    return scan.result.column;
}

MarkupPosition markup_anchor(const char* text) {
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, ANCHOR_TESTS);
    return scan.ended ? scan.result : MarkupPosition{0, 0};
}

MarkupPosition markup_end_column(const char* text) {
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, END_COLUMN_TESTS);
    return scan.result;
}
