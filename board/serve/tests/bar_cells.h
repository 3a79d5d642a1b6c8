// What a caller's screen shows of each build's bar, by current option, and
// a check of a caller's screen against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telnet_caller.h"

// A run of cells in one PC attribute.
struct CellRun {
    const char* text;
    uint8_t attribute;
};

// The bar's cells from its start column on, and where the cursor is parked
// (columns from the start column).
struct BarShown {
    std::vector<CellRun> runs;
    int park = 0;
};

// The three text sets: Ja/Nein/Cont, Yes/No, Ja/Nein. `option` is 1-based.
const BarShown& bar_shown(int text_set, int option);

// Compares the caller's screen from (column, row) with `bar`: glyphs, and the
// colours a person sees (a blank shows only its background, a full block
// only its foreground), and the cursor with the park cell. Returns "" when they agree, else what differs.
std::string bar_difference(const TelnetCaller& caller, int column, int row, const BarShown& bar);
