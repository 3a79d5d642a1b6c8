// The one character-by-character scan of a markup text. Every markup operation
// is this scan with its own list of tests, run in its own order at each step.
#pragma once

#include <cstdint>

#include "host/module_abi.h"

// One test of a scan step. Several operations share a test; where they differ
// on what a closing delimiter or a visible character does, each has its own.
enum class MarkupTest : uint8_t {
    quote_end,           // second double quote: the scan ends
    quote_open,          // first double quote: remember it
    underscore_close,    // "_" closes: hand the number to the host
    underscore_skip,     // "_" closes: only mark the step as closing
    colour_close,        // "@" closes: set the colour
    colour_skip,         // "@" closes: only mark the step as closing
    colour_drop,         // "@" closes: drop the number, set no colour
    column,              // "," inside a position code: the column
    position_close,      // "%" closes: move the cursor
    position_close_at,   // "%" closes: move the cursor by the offsets
    position_skip,       // "%" closes: only mark the step as closing
    position_anchor,     // "%" closes: the scan ends with this position
    position_restart,    // "%" closes: the end column restarts behind it
    position_open,       // "%" opens a position code
    position_store,      // a digit or "-" of a position code
    underscore_open,     // "_" opens an underscore code
    underscore_store,    // a digit of an underscore code
    colour_open,         // "@" opens a colour code
    visible_print,       // a visible character is printed
    visible_blank,       // a visible character is printed as a blank
    visible_count,       // a visible character is counted
    visible_elite,       // a visible character gets its elite letter
    colour_store,        // a digit of a colour code
    close_all            // a code closed in this step: close every kind
};

// The capacity of the number buffer, its terminating NUL included.
constexpr uint16_t MARKUP_NUMBER_SIZE = 50;

// The state of one scan; it lives for one call of an operation.
struct MarkupScan {
    const char* text;
    char* letters;                 // the text itself, for the operation that rewrites it
    int16_t column_offset;
    int16_t row_offset;
    bool colour_flag;              // inside a colour code
    bool position_flag;            // inside a position code
    bool close_flag;               // a code closed in this step
    bool quote_flag;               // the first double quote was seen
    bool underscore_flag;          // inside an underscore code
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
