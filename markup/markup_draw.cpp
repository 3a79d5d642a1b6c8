// The markup operations that draw through the host: render, erase, and both at an offset.
#include "host/host_ops.h"
#include "markup/markup.h"
#include "markup/markup_scan.h"

namespace {

using enum MarkupTest;

// Each close test stands before its open test; the other way round, an opening "%" would set the
// flag and close its own code in the same step. The flags stay set until close_all at the end, so
// a closing delimiter is not printed as a visible character.
constexpr MarkupTest RENDER_TESTS[] = {
    quote_end,      quote_open,       underscore_close, colour_close,
    column,         position_close,   position_open,    position_store,
    underscore_open, underscore_store, colour_open,     visible_print,
    colour_store,   close_all};

// Colour digits are not collected and no colour is set, so the blanks keep the colour set before
// the scan.
constexpr MarkupTest ERASE_TESTS[] = {
    quote_end,      quote_open,    colour_skip,   underscore_skip,
    column,         position_close, position_open, position_store,
    underscore_open, colour_open,  visible_blank, close_all};

// With underscore_skip and no underscore_store, underscore numbers are neither collected nor
// handed to the host.
constexpr MarkupTest RENDER_AT_TESTS[] = {
    quote_end,      quote_open,       colour_close,  underscore_skip,
    column,         position_close_at, position_open, position_store,
    underscore_open, colour_open,     visible_print, colour_store,
    close_all};

constexpr MarkupTest ERASE_AT_TESTS[] = {
    quote_end,      quote_open,       colour_close,  underscore_skip,
    column,         position_close_at, position_open, position_store,
    underscore_open, colour_open,     visible_blank, colour_store,
    close_all};

// The colour of the blanks that markup_erase leaves: white on black.
constexpr int16_t ERASE_COLOUR = 0x0F;

}  // namespace

void markup_render(const char* text) {
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, RENDER_TESTS);
}

void markup_erase(const char* text) {
    // This comes before the scan and does not depend on it, so an empty text sets the colour too.
    host_set_colour(ERASE_COLOUR);
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, ERASE_TESTS);
}

void markup_render_at(const char* text, int16_t column_offset, int16_t row_offset) {
    MarkupScan scan = markup_scan_start(text);
    // The offsets are set after the start, which zeroes them. They are added to position codes
    // only: a text without one is drawn at the cursor, unmoved.
    scan.column_offset = column_offset;
    scan.row_offset = row_offset;
    markup_scan_run(scan, RENDER_AT_TESTS);
}

void markup_erase_at(const char* text, int16_t column_offset, int16_t row_offset) {
    MarkupScan scan = markup_scan_start(text);
    scan.column_offset = column_offset;
    scan.row_offset = row_offset;
    markup_scan_run(scan, ERASE_AT_TESTS);
}
