// Times on the command line: a whole number with an optional unit suffix,
// `ms`, `s`, `m` or `h` (`--idle-timeout 1h`, `--esc-wait 1s`); a bare number
// counts in the option's own unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

// The unit an option counts its time in, and a bare number is read in.
enum class TimeUnit : uint8_t { milliseconds, seconds };

// What reading a time found.
enum class TimeParse : uint8_t {
    ok,
    not_a_time,  // not digits followed by nothing, ms, s, m or h
    not_whole,   // no whole number of the unit, e.g. 500ms as seconds
    too_long,    // more than the option takes
};

// Reads `text` as a time in `unit` into `count`, which is set only on ok;
// a count above `max` is too long. A bare number counts in `bare`, which is
// `unit` unless given (a time kept in milliseconds that people write in seconds).
TimeParse time_option_parse(std::string_view text, TimeUnit unit, uint64_t max, uint64_t& count,
                            std::optional<TimeUnit> bare = std::nullopt);

// A CLI11 transformer that turns an option's time into its count of `unit`,
// from 0 to `max`, a bare number counting in `bare` (`unit` unless given);
// its message names the value and what is wrong with it.
CLI::Validator time_option(TimeUnit unit, uint64_t max, std::optional<TimeUnit> bare = std::nullopt);
