// Measuring and drawing marked-up texts.
#include <gtest/gtest.h>

#include "testkit/toolkit.h"

namespace {

using Calls = std::vector<std::string>;

Calls join(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct RenderCase {
    const char* name;
    std::string text;
    // Holds output calls only; length and digit queries are left out of the comparison.
    Calls output;  // what markup_render draws
    int16_t width;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.name;
}

// Codes may overlap, and several cases pin down what then happens. In "@1_2@" the "_" opens a
// second code inside the colour, so the 2 is stored once by each store test and the colour is 122.
// In "%12@@%5,6%" the 12 collected for the position is still in the buffer when the colour closes,
// and that close ends the position code too. Each comma replaces the column, so "%1,2,3%" moves to
// 2, 3; without a comma the column keeps its last value, or 0 at the start.
const RenderCase RENDER_CASES[] = {
    {"empty", "", {}, 0},
    {"plain_text", "Hello, 1-2", printed("Hello, 1-2"), 10},
    {"quoted_middle", "ab\"cd\"ef", printed("abcd"), 4},
    {"lone_opening_quote", "\"abc", printed("abc"), 3},
    {"unclosed_colour", "AB@12", printed("AB"), 2},
    {"position", "%10,5%X", join({{"move 10 5"}, printed("X")}), 1},
    {"position_last_comma_wins", "%1,2,3%", {"move 2 3"}, 0},
    {"negative_column", "%-1,3%", {"move -1 3"}, 0},
    {"colour_drops_minus", "@-5@", {"colour 5"}, 0},
    {"underscore_drops_minus", "_-7_", {"underscore 7"}, 0},
    {"colour_drops_letters", "@1a5@Z", join({{"colour 15"}, printed("Z")}), 1},
    {"colour_drops_comma", "@1,5@", {"colour 15"}, 0},
    {"underscore", "_12_X", join({{"underscore 12"}, printed("X")}), 1},
    {"comma_outside_codes", "ab,cd", printed("ab,cd"), 5},
    {"colour_low_byte_at_host", "@283@", {"colour 283"}, 0},
    {"digit_stored_twice", "@1_2@", {"colour 122"}, 0},
    {"position_without_comma", "%7%X", join({{"move 0 7"}, printed("X")}), 1},
    {"column_kept_within_call", "%4,5%a%6%b", join({{"move 4 5"}, printed("a"), {"move 4 6"}, printed("b")}), 2},
    {"colour_number_kept_in_position", "%12@@%5,6%", {"colour 12", "move 5 6"}, 0},
    {"ja_selected",
     "@9@>@27@  J@31@a  @9@<",
     join({{"colour 9"}, printed(">"), {"colour 27"}, printed("  J"), {"colour 31"}, printed("a  "), {"colour 9"},
           printed("<")}),
     8},
    {"nein_plain", "@11@ N@15@ein  ", join({{"colour 11"}, printed(" N"), {"colour 15"}, printed("ein  ")}), 7},
    {"high_byte_widened", "\xE1", {"print '#-31'"}, 1},
};

class MarkupRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(MarkupRender, DrawsAndMeasuresAlike) {
    const RenderCase& c = GetParam();
    ToolkitFixture f;
    f.kit.markup_render(c.text.c_str());
    EXPECT_EQ(output_calls(f.host), c.output);

    // Render's calls are dropped so that the count below sees those of markup_width alone.
    f.host.calls.clear();
    EXPECT_EQ(f.kit.markup_width(c.text.c_str()), c.width);
    EXPECT_EQ(f.host.calls_of({"length"}).size(), f.host.calls.size()) << "width asks only for the length";
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkupRender, ::testing::ValuesIn(RENDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Five characters give six length calls: one before each step and one that ends the loop. The byte
// 0xB1 reaches the digit test as 177 - 256 = -79 and is not stored, so the number text is just
// "7". The opening "@" causes no digit query, because colour_store rules out the delimiter first.
TEST(MarkupRenderCalls, AsksLengthBeforeEveryStepAndWidensDigitsWithSign) {
    ToolkitFixture f;
    f.kit.markup_render("@\xB1" "7@x");
    const Calls expected = {
        "length \"@\\xB17@x\"",
        "length \"@\\xB17@x\"", "is_digit -79",
        "length \"@\\xB17@x\"", "is_digit 55",
        "length \"@\\xB17@x\"", "text_to_int \"7\"", "colour 7",
        "length \"@\\xB17@x\"", "print 'x'",
        "length \"@\\xB17@x\"",
    };
    EXPECT_EQ(f.host.calls, expected);
}

// The loop condition is checked once and fails at index 0.
TEST(MarkupRenderCalls, EmptyTextAsksTheLengthOnce) {
    ToolkitFixture f;
    f.kit.markup_render("");
    EXPECT_EQ(f.host.calls, Calls{"length \"\""});
}

// The minus is kept because position_store accepts it beside digits. The comma converts and
// empties the buffer, so the row text starts afresh.
TEST(MarkupRenderCalls, PositionConvertsColumnAndRowTexts) {
    ToolkitFixture f;
    f.kit.markup_render("%-1,3%");
    EXPECT_EQ(f.host.calls_of({"text_to_int", "move"}),
              (Calls{"text_to_int \"-1\"", "text_to_int \"3\"", "move -1 3"}));
}

TEST(MarkupRenderCalls, SecondQuoteEndsTheScanAtOnce) {
    ToolkitFixture f;
    f.kit.markup_render("a\"b\"c");
    // The last length call belongs to the step that reads the second quote. The scan returns
    // within that step, so neither another length call nor the c follows.
    const Calls tail(f.host.calls.end() - 2, f.host.calls.end());
    EXPECT_EQ(tail, (Calls{"print 'b'", "length \"a\\x22b\\x22c\""})) << "the scan ends on the closing quote";
}

// All scan state lives in an object made anew for each call. If a flag outlived its call, the
// unclosed codes of the first two texts would hide the X.
TEST(MarkupRenderCalls, EachCallStartsWithClosedCodes) {
    ToolkitFixture f;
    f.kit.markup_render("@12");
    f.kit.markup_render("%3,");
    f.kit.markup_render("X");
    EXPECT_EQ(output_calls(f.host), printed("X"));
}

// The buffer has 50 bytes and keeps the last one for the NUL, so digits 50 to 200 are dropped. The
// four conversions are the colour, the column, the row and the underscore number.
TEST(MarkupNumberBuffer, LongNumbersKeepFortyNineCharacters) {
    ToolkitFixture f;
    const std::string digits(200, '1');
    f.kit.markup_render(("@" + digits + "@%" + digits + "," + digits + "%_" + digits + "_").c_str());
    const std::string kept = "text_to_int \"" + std::string(49, '1') + "\"";
    EXPECT_EQ(f.host.calls_of({"text_to_int"}), (Calls{kept, kept, kept, kept}));
    // The width scan has no store tests, so the length of a number does not matter to it.
    EXPECT_EQ(f.kit.markup_width(("@" + digits + "@ab").c_str()), 2);
}

}  // namespace
