// Elite lettering of marked-up texts.
#include <gtest/gtest.h>

#include "testkit/toolkit.h"

namespace {

// The text is taken by value, so the rewrite in place leaves the caller's string and the case
// table unchanged.
std::string elite(ToolkitFixture& f, std::string text) {
    f.kit.elite_letters(text.data());
    return text;
}

struct EliteCase {
    const char* name;
    std::string before, after;
};

void PrintTo(const EliteCase& c, std::ostream* os) {
    *os << c.name;
}

// Literals such as "\x92" "B" are split because a hex escape would swallow the following B or 0 as
// another digit. In quotes_bound_the_text the letters before the first quote change as well; only
// those behind the second stay.
const EliteCase ELITE_CASES[] = {
    {"codes_untouched", "@1a5@b", "@1a5@B"},
    {"quotes_bound_the_text", "xy\"ab\"cd", "XY\"\x92" "B\"cd"},
    {"o_becomes_zero", "BOX", "B0X"},
    {"six_look_alikes", "aAcCeEfFnNoO", "\x92\x92\x80\x80\xEE\xEE\x9F\x9F\xEF\xEF" "00"},
    {"position_and_underscore_untouched", "%1,2%a_3_b", "%1,2%\x92_3_B"},
    {"unclosed_code_leaves_rest", "a@bc", "\x92@bc"},
    {"others_raised", "jyzqt!", "JYZQT!"},
};

class EliteLetters : public ::testing::TestWithParam<EliteCase> {};

TEST_P(EliteLetters, RewritesVisibleLetters) {
    ToolkitFixture f;
    EXPECT_EQ(elite(f, GetParam().before), GetParam().after);
    // Equal counts mean that every recorded call was a length call.
    EXPECT_EQ(f.host.calls_of({"length"}).size(), f.host.calls.size()) << "elite lettering only asks the length";
}

INSTANTIATE_TEST_SUITE_P(Cases, EliteLetters, ::testing::ValuesIn(ELITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A second pass changes nothing because no replacement is itself a lower-case letter or one of the
// six replaced capitals: O becomes the digit 0, which is left alone.
TEST(EliteLetters, LeavesUpperHalfAndOtherCapitalsAndIsIdempotent) {
    ToolkitFixture f;
    std::string text;
    // The counter is an int because an 8-bit one could not get past 0xFF to end the loop.
    for (int c = 0x80; c <= 0xFF; c++) text += static_cast<char>(c);
    for (char c = 'A'; c <= 'Z'; c++) {
        if (std::string("ACEFNO").find(c) == std::string::npos) text += c;
    }
    EXPECT_EQ(elite(f, text), text);
    const std::string once = elite(f, "Cont and Nein, Yes or no");
    EXPECT_EQ(elite(f, once), once);
}

TEST(EliteLetters, KeepsTheWidth) {
    ToolkitFixture f;
    for (std::string text : {"@9@>@27@  J@31@a  @9@<", "@11@ C@15@ont  ", "a\"b\"c", "%1,1%no_2_", "@1a5@b"}) {
        const int16_t before = f.kit.markup_width(text.c_str());
        // Elite works on a copy, so both widths come from the same source text.
        EXPECT_EQ(f.kit.markup_width(elite(f, text).c_str()), before) << text;
    }
}

}  // namespace
