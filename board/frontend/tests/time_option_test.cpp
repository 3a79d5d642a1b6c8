// Times with suffixes: each form read into the option's own unit, every
// faulty form refused with a message that names it, through CLI11 as a
// subcommand's option sees it.
#include "board/frontend/time_option.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each row calls time_option_parse directly, without CLI11; together the rows reach every
// TimeParse result.
TEST(TimeOption, FormsReadIntoTheOptionsUnit) {
    struct Case {
        const char* text;
        TimeUnit unit;
        uint64_t max;
        TimeParse want;
        uint64_t count;
        std::optional<TimeUnit> bare = std::nullopt;  // what a bare number counts in, when not the unit
    };
    // The two "1m" rows with limits 60000 and 59999 show that `max` itself is still accepted.
    // "999999999999h" has twelve digits, so it passes the length check and fails on `max`, while
    // the thirteen digits of "9999999999999" are refused by length even with the largest `max`. In
    // the last row a bare 86401 counts in seconds, giving 86401000 milliseconds against a limit of
    // 86400000.
    const Case cases[] = {
        {"300", TimeUnit::seconds, UINT32_MAX, TimeParse::ok, 300},
        {"0", TimeUnit::seconds, UINT32_MAX, TimeParse::ok, 0},
        {"90s", TimeUnit::seconds, UINT32_MAX, TimeParse::ok, 90},
        {"5m", TimeUnit::seconds, UINT32_MAX, TimeParse::ok, 300},
        {"1h", TimeUnit::seconds, UINT32_MAX, TimeParse::ok, 3600},
        {"2000ms", TimeUnit::seconds, UINT32_MAX, TimeParse::ok, 2},
        {"300", TimeUnit::milliseconds, 60000, TimeParse::ok, 300},
        {"300ms", TimeUnit::milliseconds, 60000, TimeParse::ok, 300},
        {"2s", TimeUnit::milliseconds, 60000, TimeParse::ok, 2000},
        {"1m", TimeUnit::milliseconds, 60000, TimeParse::ok, 60000},
        {"1m", TimeUnit::milliseconds, 59999, TimeParse::too_long, 0},
        {"1h", TimeUnit::milliseconds, 60000, TimeParse::too_long, 0},
        {"999999999999h", TimeUnit::seconds, UINT32_MAX, TimeParse::too_long, 0},
        {"9999999999999", TimeUnit::milliseconds, UINT64_MAX, TimeParse::too_long, 0},
        {"1500ms", TimeUnit::seconds, UINT32_MAX, TimeParse::not_whole, 0},
        {"", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"s", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"1d", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"1hm", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"1.5s", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"-1", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {" 1", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"1 s", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"1S", TimeUnit::seconds, UINT32_MAX, TimeParse::not_a_time, 0},
        {"30", TimeUnit::milliseconds, 86400000, TimeParse::ok, 30000, TimeUnit::seconds},
        {"250ms", TimeUnit::milliseconds, 86400000, TimeParse::ok, 250, TimeUnit::seconds},
        {"2m", TimeUnit::milliseconds, 86400000, TimeParse::ok, 120000, TimeUnit::seconds},
        {"86401", TimeUnit::milliseconds, 86400000, TimeParse::too_long, 0, TimeUnit::seconds},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so finding it afterwards proves that a refused text left `count`
        // untouched.
        uint64_t count = 12345;
        EXPECT_EQ(time_option_parse(c.text, c.unit, c.max, count, c.bare), c.want) << '"' << c.text << '"';
        EXPECT_EQ(count, c.want == TimeParse::ok ? c.count : 12345u) << '"' << c.text << '"';
    }
}

// Parses `--wait VALUE` with a time option in `unit`; the error message, or "" and the count.
std::string parse_wait(const std::string& value, TimeUnit unit, uint32_t& wait) {
    CLI::App app("test");
    // The limit counts in `unit`: 86400 is a day in seconds but only 86.4 seconds in milliseconds.
    // The transformer rewrites the text before CLI11 converts it to the uint32_t.
    app.add_option("--wait", wait)->transform(time_option(unit, 86400));
    const std::string arguments = "--wait " + value;
    try {
        // False tells CLI11 that the string does not begin with the program's name.
        app.parse(arguments, false);
    } catch (const CLI::ParseError& error) {
        // CLI11 adds the option's name to the validator's message, so the test searches for a part
        // instead of comparing the whole.
        return error.what();
    }
    return "";
}

TEST(TimeOption, ThroughCli11TheOptionGetsTheCountOrTheValueIsNamed) {
    uint32_t wait = 0;
    EXPECT_EQ(parse_wait("1h", TimeUnit::seconds, wait), "");
    EXPECT_EQ(wait, 3600u);
    EXPECT_EQ(parse_wait("2s", TimeUnit::milliseconds, wait), "");
    EXPECT_EQ(wait, 2000u);

    // "soon" has no leading digits, so its number part is empty. The "1h" looked for next comes
    // from the examples given when bare numbers count in seconds.
    const std::string not_a_time = parse_wait("soon", TimeUnit::seconds, wait);
    EXPECT_NE(not_a_time.find("\"soon\" is not a time"), std::string::npos) << not_a_time;
    EXPECT_NE(not_a_time.find("1h"), std::string::npos) << not_a_time;
    // `d` is not among the suffixes, so this value is refused as not a time before any limit is
    // compared.
    const std::string too_long = parse_wait("2d", TimeUnit::seconds, wait);
    EXPECT_NE(too_long.find("\"2d\" is not a time"), std::string::npos) << too_long;
    // 25 hours are 90000 seconds, above the 86400 allowed.
    const std::string beyond = parse_wait("25h", TimeUnit::seconds, wait);
    EXPECT_NE(beyond.find("\"25h\" is longer than 86400 seconds"), std::string::npos) << beyond;
    // 1500 milliseconds leave a remainder of 500 when divided by 1000.
    const std::string part = parse_wait("1500ms", TimeUnit::seconds, wait);
    EXPECT_NE(part.find("\"1500ms\" is not a whole number of seconds"), std::string::npos) << part;
}

}  // namespace
