/*
 * Rewrites a markup text in place through the shared scan, with tests that skip codes and replace
 * visible letters.
 */
#include "markup/elite_letters.h"

#include "markup/markup_scan.h"

namespace {

using enum MarkupTest;

constexpr MarkupTest ELITE_TESTS[] = {
    quote_end,     quote_open,      colour_skip, underscore_skip,
    position_skip, position_open,   underscore_open, colour_open,
    visible_elite, close_all};

}  // namespace

void elite_letters(char* text) {
    MarkupScan scan = markup_scan_start(text);
    // The scan starts with a null letters pointer, and visible_elite writes through it.
    scan.letters = text;
    markup_scan_run(scan, ELITE_TESTS);
}
