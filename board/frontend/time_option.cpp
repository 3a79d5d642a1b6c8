// Times with unit suffixes, read into a count of the option's unit.
#include "board/frontend/time_option.h"

#include <array>
#include <string>

namespace {

// A suffix and the milliseconds it stands for.
struct TimeSuffix {
    std::string_view text;
    uint64_t milliseconds;
};

// A suffix is compared as a whole, so "ms" is never taken for "m" and the order of the entries
// does not matter.
constexpr std::array<TimeSuffix, 4> TIME_SUFFIXES = {{
    {"ms", 1},
    {"s", 1000},
    {"m", 60 * 1000},
    {"h", 60 * 60 * 1000},
}};

// The milliseconds of one `unit`.
uint64_t time_unit_milliseconds(TimeUnit unit) {
    switch (unit) {
    case TimeUnit::milliseconds:
        return 1;
    case TimeUnit::seconds:
        return 1000;
    }
    // Not 0, because time_option_parse divides by this value.
    return 1;
}

// The plural name of `unit`, as messages use it.
const char* time_unit_name(TimeUnit unit) {
    switch (unit) {
    case TimeUnit::milliseconds:
        return "milliseconds";
    case TimeUnit::seconds:
        return "seconds";
    }
    return "";
}

}  // namespace

TimeParse time_option_parse(std::string_view text, TimeUnit unit, uint64_t max, uint64_t& count,
                            std::optional<TimeUnit> bare) {
    // With digits only, this is npos: `number` then takes the whole text and `suffix` stays empty.
    const size_t digits = text.find_first_not_of("0123456789");
    const std::string_view number = text.substr(0, digits);
    const std::string_view suffix = digits == std::string_view::npos ? std::string_view() : text.substr(digits);
    const uint64_t per_unit = time_unit_milliseconds(unit);
    // 0 marks an unknown suffix until the table supplies a scale. No entry has an empty text, so a
    // bare number keeps the scale set here.
    uint64_t scale = suffix.empty() ? time_unit_milliseconds(bare.value_or(unit)) : 0;
    for (const TimeSuffix& known : TIME_SUFFIXES) {
        if (suffix == known.text) scale = known.milliseconds;
    }
    // Must come before std::stoull, which throws when it gets no digits.
    if (number.empty() || scale == 0) return TimeParse::not_a_time;
    // Twelve digits of hours still fit in 64 bits of milliseconds.
    if (number.size() > 12) return TimeParse::too_long;
    const uint64_t milliseconds = std::stoull(std::string(number)) * scale;
    // Tested before the limit, so 90000500ms as seconds is reported as not whole even when `max`
    // is 86400.
    if (milliseconds % per_unit != 0) return TimeParse::not_whole;
    if (milliseconds / per_unit > max) return TimeParse::too_long;
    count = milliseconds / per_unit;
    return TimeParse::ok;
}

CLI::Validator time_option(TimeUnit unit, uint64_t max, std::optional<TimeUnit> bare) {
    // CLI11 takes an empty result as success and anything else as the error message; on success
    // `text` has been replaced by the plain count.
    return CLI::Validator(
        [unit, max, bare](std::string& text) -> std::string {
            uint64_t count = 0;
            const std::string quoted = "\"" + text + "\"";
            const std::string units = time_unit_name(unit);
            const TimeUnit bare_unit = bare.value_or(unit);
            switch (time_option_parse(text, unit, max, count, bare)) {
            case TimeParse::ok:
                text = std::to_string(count);
                return "";
            case TimeParse::not_a_time:
                // Names the unit a bare number is read in, while the two messages below use
                // `unit`, in which wholeness and `max` are measured.
                return quoted + " is not a time: a whole number of " + time_unit_name(bare_unit) +
                       ", or one with ms, s, m or h, e.g. " +
                       (bare_unit == TimeUnit::seconds ? "90, 5m, 1h" : "300, 2s");
            case TimeParse::not_whole:
                return quoted + " is not a whole number of " + units;
            case TimeParse::too_long:
                return quoted + " is longer than " + std::to_string(max) + " " + units;
            }
            return quoted + " is not a time";
        },
        "");
}
