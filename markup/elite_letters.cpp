#include "markup/elite_letters.h"

#include "markup/markup_scan.h"

namespace {

// The letters with a look-alike, tested in this order.
struct EliteSubstitute {
    uint8_t letter;
    uint8_t glyph;
};
constexpr EliteSubstitute ELITE_SUBSTITUTES[] = {
    {'A', 0x92},  // AE ligature
    {'C', 0x80},  // C cedilla
    {'E', 0xEE},  // epsilon
    {'F', 0x9F},  // florin
    {'N', 0xEF},  // intersection
    {'O', 0x30},  // digit zero
};

constexpr MarkupTest ELITE_TESTS[] = {
    MARKUP_QUOTE_END,     MARKUP_QUOTE_OPEN,      MARKUP_COLOUR_SKIP, MARKUP_UNDERSCORE_SKIP,
    MARKUP_POSITION_SKIP, MARKUP_POSITION_OPEN,   MARKUP_UNDERSCORE_OPEN, MARKUP_COLOUR_OPEN,
    MARKUP_VISIBLE_ELITE, MARKUP_CLOSE_ALL};

}  // namespace

uint8_t elite_letter(uint8_t c) {
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    for (const EliteSubstitute& s : ELITE_SUBSTITUTES) {
        if (c == s.letter) c = s.glyph;
    }
    return c;
}

void elite_letters(char* text) {
    MarkupScan scan = markup_scan_start(text);
    scan.letters = text;
    markup_scan_run(scan, ELITE_TESTS);
}
