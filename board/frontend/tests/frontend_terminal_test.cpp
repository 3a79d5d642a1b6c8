// The local terminal as the environment describes it: the locale's character
// set (a locale the system lacks read from its name), NO_COLOR, and TERM.
#include "board/frontend/frontend_terminal.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sets `name` to `value`, or unsets it for nullptr.
void set_variable(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

TEST(FrontendTerminal, TheLocaleChoosesUtf8OrAsciiLookAlikes) {
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        EncoderCharset charset;
    };
    const Case cases[] = {
        {nullptr, nullptr, "C.UTF-8", EncoderCharset::utf8},
        {nullptr, nullptr, "C", EncoderCharset::ascii},
        {nullptr, nullptr, "POSIX", EncoderCharset::ascii},
        {nullptr, nullptr, nullptr, EncoderCharset::ascii},
        {"C", nullptr, "C.UTF-8", EncoderCharset::ascii},   // LC_ALL wins
        {nullptr, "C.UTF-8", "C", EncoderCharset::utf8},    // then LC_CTYPE
        {nullptr, nullptr, "xx_YY.utf8", EncoderCharset::utf8},  // a locale the system lacks, by its name
        {nullptr, nullptr, "xx_YY.ISO-8859-1", EncoderCharset::ascii},
    };
    for (const Case& c : cases) {
        set_variable("LC_ALL", c.lc_all);
        set_variable("LC_CTYPE", c.lc_ctype);
        set_variable("LANG", c.lang);
        EXPECT_EQ(frontend_terminal_charset(), c.charset)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(FrontendTerminal, ColoursAsNoColorAndTheTerminfoEntrySay) {
    struct Case {
        const char* no_color;
        const char* term;
        EncoderColours colours;
    };
    const Case cases[] = {
        {nullptr, "xterm-256color", EncoderColours::sixteen},
        {"", "xterm-256color", EncoderColours::sixteen},
        {"1", "xterm-256color", EncoderColours::none},
        {"no", "xterm-256color", EncoderColours::none},  // any value at all
        {nullptr, "vt100", EncoderColours::none},        // no colours in its entry
        {nullptr, "xterm", EncoderColours::eight},
        {nullptr, "linux", EncoderColours::eight},
        {nullptr, "no-such-terminal", EncoderColours::sixteen},  // not described: the ANSI colours
    };
    for (const Case& c : cases) {
        set_variable("NO_COLOR", c.no_color);
        set_variable("TERM", c.term);
        EXPECT_EQ(frontend_terminal_colours(), c.colours) << (c.no_color ? c.no_color : "-") << " " << c.term;
    }
    set_variable("NO_COLOR", nullptr);
}

TEST(FrontendTerminal, TermUnsetEmptyOrDumbCannotDraw) {
    struct Case {
        const char* term;
        bool can_draw;
    };
    for (const Case& c : {Case{"xterm-256color", true}, Case{"linux", true}, Case{"dumb", false}, Case{"", false},
                          Case{nullptr, false}}) {
        set_variable("TERM", c.term);
        std::string why;
        EXPECT_EQ(frontend_terminal_can_draw(why), c.can_draw) << (c.term ? c.term : "unset");
        if (!c.can_draw) {
            EXPECT_NE(why.find("TERM"), std::string::npos) << why;
        }
    }
}

}  // namespace
