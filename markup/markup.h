// The markup toolkit: measuring, drawing, blanking and locating marked-up texts.
#pragma once

#include <cstdint>

#include "host/module_abi.h"
#include "host/module_export.h"

// The number of cells markup_render prints for `text`.
MODULE_EXPORT int16_t markup_width(const char* text);
// Draws `text` at the cursor: prints its visible characters, sets its colours,
// follows its position codes and hands its underscore numbers to the host.
MODULE_EXPORT void markup_render(const char* text);
// Blanks `text`: one space in colour 15 for every character it would print.
MODULE_EXPORT void markup_erase(const char* text);
// Draws `text` with every position code moved by the two offsets.
MODULE_EXPORT void markup_render_at(const char* text, int16_t column_offset, int16_t row_offset);
// Blanks `text` the way markup_render_at draws it, in the text's own colours.
MODULE_EXPORT void markup_erase_at(const char* text, int16_t column_offset, int16_t row_offset);
// The column and row of the first position code of `text`; (0, 0) without one.
MODULE_EXPORT MarkupPosition markup_anchor(const char* text);
// The column behind the last visible character, counted from the last position
// code (its column plus one), with that code's row.
MODULE_EXPORT MarkupPosition markup_end_column(const char* text);
