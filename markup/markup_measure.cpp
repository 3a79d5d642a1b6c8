// The markup operations that only measure: width, anchor and end column.
#include "markup/markup.h"
#include "markup/markup_scan.h"

namespace {

using enum MarkupTest;

constexpr MarkupTest WIDTH_TESTS[] = {
    quote_end,     quote_open,      underscore_skip, colour_skip,
    position_skip, position_open,   underscore_open, colour_open,
    visible_count, close_all};

// Quotes mean nothing to the anchor: a position code behind a second quote is found.
constexpr MarkupTest ANCHOR_TESTS[] = {
    colour_skip,   underscore_skip, column,      position_anchor,
    position_open, position_store,  underscore_open, colour_open,
    close_all};

constexpr MarkupTest END_COLUMN_TESTS[] = {
    quote_end,      quote_open,       colour_drop,   underscore_skip,
    column,         position_restart, position_open, position_store,
    underscore_open, colour_open,     visible_count, colour_store,
    close_all};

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
