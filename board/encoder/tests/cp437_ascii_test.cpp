// The ASCII look-alikes of code page 437: every glyph becomes one printable
// ASCII byte, so nothing above 0x7F or in the control range reaches a
// terminal that shows only ASCII, and each looks like the glyph it stands for.
#include "board/encoder/cp437_ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Cp437Ascii, EveryGlyphIsOnePrintableAsciiByte) {
    for (unsigned character = 0; character <= 0xFF; ++character) {
        const unsigned char shown = static_cast<unsigned char>(cp437_ascii_byte(static_cast<uint8_t>(character)));
        EXPECT_GE(shown, 0x20u) << "glyph " << character;
        EXPECT_LE(shown, 0x7Eu) << "glyph " << character;
    }
    for (unsigned character = 0x20; character < 0x7F; ++character)
        EXPECT_EQ(cp437_ascii_byte(static_cast<uint8_t>(character)), static_cast<char>(character))
            << "printable ASCII " << character << " stands for itself";
}

TEST(Cp437Ascii, GlyphsLookLikeTheirStandIns) {
    struct Case {
        uint8_t character;
        char shown;
        const char* glyph;
    };
    const Case cases[] = {
        {0xB0, '#', "light shade"},   {0xB2, '#', "dark shade"},     {0xDB, '#', "full block"},
        {0xDC, '#', "lower half"},    {0xFE, '#', "small square"},   {0xC4, '-', "horizontal line"},
        {0xB3, '|', "vertical line"}, {0xBA, '|', "double vertical"}, {0xCD, '=', "double horizontal"},
        {0xC5, '+', "cross"},         {0xDA, '+', "top left corner"}, {0xBC, '+', "double bottom right"},
        {0x82, 'e', "e acute"},       {0x8E, 'A', "A diaeresis"},    {0x99, 'O', "O diaeresis"},
        {0x9A, 'U', "U diaeresis"},   {0x87, 'c', "c cedilla"},      {0xA4, 'n', "n tilde"},
        {0xE1, 'B', "sharp s"},       {0x10, '>', "right pointer"},  {0x11, '<', "left pointer"},
        {0x18, '^', "up arrow"},      {0x19, 'v', "down arrow"},     {0xAE, '<', "left guillemet"},
        {0xAF, '>', "right guillemet"}, {0xF8, 'o', "degree"},       {0xFA, '.', "middle dot"},
        {0x00, ' ', "blank"},         {0xFF, ' ', "no-break space"}, {0x7F, '^', "house"},
    };
    for (const Case& c : cases) EXPECT_EQ(cp437_ascii_byte(c.character), c.shown) << c.glyph;
}

}  // namespace
