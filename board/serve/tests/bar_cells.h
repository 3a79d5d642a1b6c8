// A check of a caller's screen against what a build's bar shows.
#pragma once

#include <string>

#include "telnet_caller.h"
#include "testkit/bar_tables.h"

// Compares the caller's screen from (column, row) with `option` of `set`
// (both 1-based): glyphs, and the colours a person sees (a blank shows only its
// background, a full block only its foreground), and the cursor on the park
// cell. Returns "" when they agree, else what differs.
std::string bar_difference(const TelnetCaller& caller, int column, int row, const TextSet& set, int option);
