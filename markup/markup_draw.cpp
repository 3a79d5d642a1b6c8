// The markup operations that draw through the host: render, erase, and both at an offset.
#include "host/host_ops.h"
#include "markup/markup.h"
#include "markup/markup_scan.h"

namespace {

constexpr MarkupTest RENDER_TESTS[] = {
    MARKUP_QUOTE_END,      MARKUP_QUOTE_OPEN,       MARKUP_UNDERSCORE_CLOSE, MARKUP_COLOUR_CLOSE,
    MARKUP_COLUMN,         MARKUP_POSITION_CLOSE,   MARKUP_POSITION_OPEN,    MARKUP_POSITION_STORE,
    MARKUP_UNDERSCORE_OPEN, MARKUP_UNDERSCORE_STORE, MARKUP_COLOUR_OPEN,     MARKUP_VISIBLE_PRINT,
    MARKUP_COLOUR_STORE,   MARKUP_CLOSE_ALL};

constexpr MarkupTest ERASE_TESTS[] = {
    MARKUP_QUOTE_END,      MARKUP_QUOTE_OPEN,    MARKUP_COLOUR_SKIP,   MARKUP_UNDERSCORE_SKIP,
    MARKUP_COLUMN,         MARKUP_POSITION_CLOSE, MARKUP_POSITION_OPEN, MARKUP_POSITION_STORE,
    MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,  MARKUP_VISIBLE_BLANK, MARKUP_CLOSE_ALL};

constexpr MarkupTest RENDER_AT_TESTS[] = {
    MARKUP_QUOTE_END,      MARKUP_QUOTE_OPEN,       MARKUP_COLOUR_CLOSE,  MARKUP_UNDERSCORE_SKIP,
    MARKUP_COLUMN,         MARKUP_POSITION_CLOSE_AT, MARKUP_POSITION_OPEN, MARKUP_POSITION_STORE,
    MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,     MARKUP_VISIBLE_PRINT, MARKUP_COLOUR_STORE,
    MARKUP_CLOSE_ALL};

constexpr MarkupTest ERASE_AT_TESTS[] = {
    MARKUP_QUOTE_END,      MARKUP_QUOTE_OPEN,       MARKUP_COLOUR_CLOSE,  MARKUP_UNDERSCORE_SKIP,
    MARKUP_COLUMN,         MARKUP_POSITION_CLOSE_AT, MARKUP_POSITION_OPEN, MARKUP_POSITION_STORE,
    MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,     MARKUP_VISIBLE_BLANK, MARKUP_COLOUR_STORE,
    MARKUP_CLOSE_ALL};

// The colour of the blanks that markup_erase leaves: white on black.
constexpr int16_t ERASE_COLOUR = 0x0F;

}  // namespace

void markup_render(const char* text) {
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, RENDER_TESTS);
}

void markup_erase(const char* text) {
    host_set_colour(ERASE_COLOUR);
    MarkupScan scan = markup_scan_start(text);
    markup_scan_run(scan, ERASE_TESTS);
}

void markup_render_at(const char* text, int16_t column_offset, int16_t row_offset) {
    MarkupScan scan = markup_scan_start(text);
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
