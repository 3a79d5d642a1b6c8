// The one character-by-character scan of a markup text. Every markup operation
// is this scan with its own list of tests, run in its own order at each step.
#pragma once

#include <cstdint>

#include "host/module_abi.h"

// One test of a scan step. Several operations share a test; where they differ
// on what a closing delimiter or a visible character does, each has its own.
enum MarkupTest : uint8_t {
    MARKUP_QUOTE_END,           // second double quote: the scan ends
    MARKUP_QUOTE_OPEN,          // first double quote: remember it
    MARKUP_UNDERSCORE_CLOSE,    // "_" closes: hand the number to the host
    MARKUP_UNDERSCORE_SKIP,     // "_" closes: only mark the step as closing
    MARKUP_COLOUR_CLOSE,        // "@" closes: set the colour
    MARKUP_COLOUR_SKIP,         // "@" closes: only mark the step as closing
    MARKUP_COLOUR_DROP,         // "@" closes: drop the number, set no colour
    MARKUP_COLUMN,              // "," inside a position code: the column
    MARKUP_POSITION_CLOSE,      // "%" closes: move the cursor
    MARKUP_POSITION_CLOSE_AT,   // "%" closes: move the cursor by the offsets
    MARKUP_POSITION_SKIP,       // "%" closes: only mark the step as closing
    MARKUP_POSITION_ANCHOR,     // "%" closes: the scan ends with this position
    MARKUP_POSITION_RESTART,    // "%" closes: the end column restarts behind it
    MARKUP_POSITION_OPEN,       // "%" opens a position code
    MARKUP_POSITION_STORE,      // a digit or "-" of a position code
    MARKUP_UNDERSCORE_OPEN,     // "_" opens an underscore code
    MARKUP_UNDERSCORE_STORE,    // a digit of an underscore code
    MARKUP_COLOUR_OPEN,         // "@" opens a colour code
    MARKUP_VISIBLE_PRINT,       // a visible character is printed
    MARKUP_VISIBLE_BLANK,       // a visible character is printed as a blank
    MARKUP_VISIBLE_COUNT,       // a visible character is counted
    MARKUP_VISIBLE_ELITE,       // a visible character gets its elite letter
    MARKUP_COLOUR_STORE,        // a digit of a colour code
    MARKUP_CLOSE_ALL            // a code closed in this step: close every kind
};

// The capacity of the number buffer, its terminating NUL included.
constexpr uint16_t MARKUP_NUMBER_SIZE = 50;

// The state of one scan; it lives for one call of an operation.
struct MarkupScan {
    const char* text;
    char* letters;                 // the text itself, for the operation that rewrites it
    int16_t column_offset;
    int16_t row_offset;
    uint16_t colour_flag;
    uint16_t position_flag;
    uint16_t close_flag;
    uint16_t quote_flag;
    uint16_t underscore_flag;
    uint16_t index;
    uint16_t fill;
    int16_t column;                // 0 until a "," of a position code sets it
    int16_t row;
    MarkupPosition result;         // counted cells, anchor or end column
    bool ended;
    char number[MARKUP_NUMBER_SIZE];
};

// A scan of `text` with every field in its starting state.
MarkupScan markup_scan_start(const char* text);

// Runs the scan to its end, applying `tests` in order at every step.
void markup_scan_run(MarkupScan& scan, const MarkupTest* tests, uint16_t test_count);

// Runs a scan with a fixed list of tests.
template <uint16_t N>
void markup_scan_run(MarkupScan& scan, const MarkupTest (&tests)[N]) {
    markup_scan_run(scan, tests, N);
}
