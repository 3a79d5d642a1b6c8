// Blanking, drawing at an offset, and locating marked-up texts.
#include <gtest/gtest.h>

#include "testkit/toolkit.h"

namespace {

using Calls = std::vector<std::string>;

// The calls that print `n` blanks.
Calls blanks(int n) {
    // Blanks are printed as the plain string " " and not through "%c", so the host records them in
    // double quotes, unlike printed characters.
    return Calls(n, "print \" \"");
}

// The calls of `parts`, one after another.
Calls join(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

enum class Draw : uint8_t { erase, render_at, erase_at };

struct DrawCase {
    const char* name;
    Draw op;
    std::string text;
    // Used by the two operations with offsets; markup_erase takes none.
    int16_t column_offset, row_offset;
    Calls output;
};

void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.name;
}

// The erase cases begin with colour 15 even when nothing is blanked. In erase_keeps_colour_digits
// the 12 is collected for the first position, and the skipped colour closes that code without
// emptying the buffer. The 5 then overwrites only the 1, so the column reads 52. Offsets are added
// to each position code: 10,5 with 3,-1 gives 13,4. Underscore codes leave no call in any of the
// three operations.
const DrawCase DRAW_CASES[] = {
    {"erase_empty", Draw::erase, "", 0, 0, {"colour 15"}},
    {"erase_option", Draw::erase, "@9@>@27@  J@31@a  @9@<", 0, 0, join({{"colour 15"}, blanks(8)})},
    {"erase_follows_position", Draw::erase, "%10,5%AB", 0, 0, join({{"colour 15"}, {"move 10 5"}, blanks(2)})},
    {"erase_keeps_colour_digits", Draw::erase, "%12@@%5,6%", 0, 0, {"colour 15", "move 52 6"}},
    {"erase_skips_underscore", Draw::erase, "_12_ab", 0, 0, join({{"colour 15"}, blanks(2)})},
    {"erase_stops_at_quote", Draw::erase, "a\"b\"c", 0, 0, join({{"colour 15"}, blanks(2)})},
    {"render_at_moves_position", Draw::render_at, "%10,5%X", 3, -1, join({{"move 13 4"}, printed("X")})},
    {"render_at_sets_colours", Draw::render_at, "@9@a%1,1%b", 0, 2,
     join({{"colour 9"}, printed("a"), {"move 1 3"}, printed("b")})},
    {"render_at_skips_underscore", Draw::render_at, "_12_X", 0, 0, printed("X")},
    {"erase_at_skips_underscore", Draw::erase_at, "_12_X", 0, 0, blanks(1)},
    {"erase_at_in_text_colours", Draw::erase_at, "@9@ab", 0, 0, join({{"colour 9"}, blanks(2)})},
    {"erase_at_moves_position", Draw::erase_at, "%2,2%ab", -1, 5, join({{"move 1 7"}, blanks(2)})},
};

class MarkupDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(MarkupDraw, MakesTheOutputCalls) {
    const DrawCase& c = GetParam();
    ToolkitFixture f;
    switch (c.op) {
    case Draw::erase: f.kit.markup_erase(c.text.c_str()); break;
    case Draw::render_at: f.kit.markup_render_at(c.text.c_str(), c.column_offset, c.row_offset); break;
    case Draw::erase_at: f.kit.markup_erase_at(c.text.c_str(), c.column_offset, c.row_offset); break;
    }
    EXPECT_EQ(output_calls(f.host), c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkupDraw, ::testing::ValuesIn(DRAW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The colour call comes first because it is made before the scan starts, and the scan then stops
// at its first length query.
TEST(MarkupErase, EmptyTextSetsColourAndAsksLengthOnly) {
    ToolkitFixture f;
    f.kit.markup_erase("");
    EXPECT_EQ(f.host.calls, (Calls{"colour 15", "length \"\""}));
}

TEST(MarkupErase, BlanksTheCellsRenderDrew) {
    ToolkitFixture f;
    const char* text = "@27@ab%5,2%c";
    f.kit.markup_render(text);
    // The text starts without a position code, so its first two cells depend on the cursor. Render
    // left it behind the c; without the reset, erase would blank other cells than the a and b.
    f.host.cursor_column = 0;
    f.host.cursor_row = 0;
    f.kit.markup_erase(text);
    for (int16_t column : {1, 2, 5}) {
        // The row comes first in this call. The c was placed by its code at column 5, row 2; the
        // other two are on row 1.
        const HostCell cell = f.host.cell(column == 5 ? 2 : 1, column);
        EXPECT_EQ(cell.character, ' ') << column;
        // The colour 27 that render used must be gone, since erase ignores the colour codes of the
        // text.
        EXPECT_EQ(cell.attribute, 0x0F) << column;
    }
}

enum class Locate : uint8_t { anchor, end_column };

struct LocateCase {
    const char* name;
    Locate op;
    std::string text;
    int16_t column, row;
};

void PrintTo(const LocateCase& c, std::ostream* os) {
    *os << c.name;
}

// A position code restarts the end column at its column plus one, and visible characters add to
// that: "%5,3%ab" gives 5 + 1 + 2 = 8. In "%1@7@,2%" the closing "@" closes the position code as
// well, so the comma and the 2 count as visible, giving column 2 on row 0. The anchor of "%3,4" is
// 0,0 although a column was read, because only a closing "%" ends that scan with a result.
const LocateCase LOCATE_CASES[] = {
    {"anchor_first_code", Locate::anchor, "ab%10,4%cd%2,2%", 10, 4},
    {"anchor_none", Locate::anchor, "abc", 0, 0},
    {"anchor_behind_second_quote", Locate::anchor, "a\"b\"c%3,4%", 3, 4},
    {"anchor_without_comma", Locate::anchor, "%9%", 0, 9},
    {"anchor_unclosed", Locate::anchor, "%3,4", 0, 0},
    {"end_plain", Locate::end_column, "abc", 3, 0},
    {"end_after_position", Locate::end_column, "%5,3%ab", 8, 3},
    {"end_after_last_position", Locate::end_column, "%5,3%ab%20,4%c", 22, 4},
    {"end_skips_colour", Locate::end_column, "@12@x", 1, 0},
    {"end_stops_at_quote", Locate::end_column, "ab\"cd\"ef", 4, 0},
    {"end_colour_closes_position_too", Locate::end_column, "%1@7@,2%", 2, 0},
};

class MarkupLocate : public ::testing::TestWithParam<LocateCase> {};

TEST_P(MarkupLocate, FindsThePosition) {
    const LocateCase& c = GetParam();
    ToolkitFixture f;
    const MarkupPosition p =
        c.op == Locate::anchor ? f.kit.markup_anchor(c.text.c_str()) : f.kit.markup_end_column(c.text.c_str());
    EXPECT_EQ(p.column, c.column);
    EXPECT_EQ(p.row, c.row);
    // The position tests of both scans only store results in the scan state; unlike the drawing
    // ones they do not move the cursor.
    EXPECT_TRUE(output_calls(f.host).empty()) << "locating draws nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkupLocate, ::testing::ValuesIn(LOCATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// markup_render is left out because it is the operation that does hand these numbers on. The calls
// of all five operations pile up in one host, so a single check at the end covers them. The text
// has an underscore code on each side of the position code; the anchor scan ends at the position
// and meets only the first.
TEST(MarkupToolkit, NoOperationHandsOnUnderscoreNumbers) {
    ToolkitFixture f;
    const char* text = "_5_a%1,1%_6_b";
    f.kit.markup_erase(text);
    f.kit.markup_render_at(text, 1, 1);
    f.kit.markup_erase_at(text, 1, 1);
    f.kit.markup_anchor(text);
    f.kit.markup_end_column(text);
    EXPECT_TRUE(f.host.calls_of({"underscore"}).empty());
}

}  // namespace
