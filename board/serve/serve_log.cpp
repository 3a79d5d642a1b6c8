#include "board/serve/serve_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace {

using ServeLogJson = nlohmann::ordered_json;

// The most bytes one field takes in a line; with them every line fits SERVE_LOG_LINE_LIMIT.
constexpr size_t SERVE_LOG_PEER_BYTES = 100;
constexpr size_t SERVE_LOG_VIA_BYTES = 16;
constexpr size_t SERVE_LOG_ANSWER_BYTES = 400;
constexpr size_t SERVE_LOG_ENDED_BYTES = 200;
constexpr size_t SERVE_LOG_MESSAGE_BYTES = 800;
constexpr size_t SERVE_LOG_REASON_BYTES = 140;
constexpr size_t SERVE_LOG_TERMINAL_BYTES = 70;
constexpr size_t SERVE_LOG_USER_BYTES = 70;
constexpr size_t SERVE_LOG_AGENT_BYTES = 220;

// `text` as a field of a text line, in at most `budget` bytes (a longer one
// is cut and ends in "..."): control bytes become "?" so that a field never
// breaks its line.
std::string serve_log_field(std::string_view text, size_t budget) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (out.size() + 1 > budget - 3) return out + "...";
        out += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    return out;
}

// The bytes `value` takes in a JSON line; bytes that are no UTF-8 count as
// the replacement character they are written as.
size_t serve_log_json_size(const ServeLogJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// `text` as a JSON string of at most `budget` bytes, quotes and escapes
// included: a longer one is cut and ends in "...".
ServeLogJson serve_log_json_text(std::string_view text, size_t budget) {
    ServeLogJson whole = std::string(text);
    if (serve_log_json_size(whole) <= budget) return whole;
    // A string takes at least a byte for each byte of its text: the longest
    // prefix that fits is found between none and `budget` bytes.
    size_t fits = 0;
    size_t beyond = std::min(text.size(), budget) + 1;
    while (beyond - fits > 1) {
        const size_t middle = (fits + beyond) / 2;
        if (serve_log_json_size(std::string(text.substr(0, middle)) + "...") <= budget) {
            fits = middle;
        } else {
            beyond = middle;
        }
    }
    return std::string(text.substr(0, fits)) + "...";
}

// The answers of a call as a JSON array of one-letter strings, as many as fit
// in `budget` bytes; `more` counts those left out (beyond `more_before`).
ServeLogJson serve_log_json_answers(std::string_view answers, size_t more_before, size_t budget, size_t& more) {
    ServeLogJson list = ServeLogJson::array();
    size_t size = 2;
    for (size_t i = 0; i < answers.size(); ++i) {
        ServeLogJson letter = std::string(1, answers[i]);
        size += serve_log_json_size(letter) + (i > 0 ? 1 : 0);
        if (size > budget) {
            more = more_before + answers.size() - i;
            return list;
        }
        list.push_back(std::move(letter));
    }
    more = more_before;
    return list;
}

// One JSON object as a line, its newline included.
std::string serve_log_json_line(const ServeLogJson& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// `text` as the value of a text line's field: as serve_log_field gives it,
// in double quotes (backslash and quote escaped) when it holds a blank, a
// quote or nothing, so that a line still splits into its fields at blanks.
std::string serve_log_text_value(std::string_view text, size_t budget) {
    if (!text.empty() && text.find_first_of(" \"\\") == std::string_view::npos)
        return serve_log_field(text, budget);
    std::string escaped;
    for (const char c : text.substr(0, budget)) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "\"" + serve_log_field(escaped, budget - 2) + "\"";
}

// The seconds of a duration with millisecond precision as a JSON number: 2.481.
ServeLogJson serve_log_json_seconds(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

// The seconds of a duration with millisecond precision: "2.481".
std::string serve_log_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

}  // namespace

std::string serve_log_time(ServeLogClock::time_point time) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    const int milliseconds = static_cast<int>(since_epoch.count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
    return text;
}

std::string serve_log_answer_list(std::string_view answers, size_t total) {
    std::string list;
    const size_t shown = std::min({answers.size(), total, SERVE_LOG_ANSWERS_SHOWN});
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) list += ',';
        list += answers[i];
    }
    if (shown < total) list += ",...+" + std::to_string(total - shown);
    return list;
}

std::string serve_log_call_line(ServeLogFormat format, ServeLogClock::time_point time, const ServeLogCall& call) {
    const std::string stamp = serve_log_time(time);
    if (format == ServeLogFormat::json) {
        ServeLogJson line;
        line["time"] = stamp;
        line["node"] = call.node > 0 ? ServeLogJson(call.node) : ServeLogJson(nullptr);
        line["peer"] = serve_log_json_text(call.peer, SERVE_LOG_PEER_BYTES);
        if (!call.via.empty()) line["via"] = serve_log_json_text(call.via, SERVE_LOG_VIA_BYTES);
        if (!call.answers.empty()) {
            size_t more = 0;
            line["answer"] = serve_log_json_answers(call.answers, call.answers_more, SERVE_LOG_ANSWER_BYTES, more);
            if (more > 0) line["answers_more"] = more;
        }
        if (!call.ended.empty()) line["ended"] = serve_log_json_text(call.ended, SERVE_LOG_ENDED_BYTES);
        if (!call.reason.empty()) line["reason"] = serve_log_json_text(call.reason, SERVE_LOG_REASON_BYTES);
        line["duration"] = serve_log_json_seconds(call.seconds);
        return serve_log_json_line(line);
    }
    std::string line = stamp + " node=" + (call.node > 0 ? std::to_string(call.node) : std::string("-")) +
                       " peer=" + serve_log_field(call.peer, SERVE_LOG_PEER_BYTES);
    if (!call.via.empty()) line += " via=" + serve_log_field(call.via, SERVE_LOG_VIA_BYTES);
    if (!call.answers.empty()) {
        const std::string list = serve_log_answer_list(call.answers, call.answers.size() + call.answers_more);
        line += " answer=" + serve_log_field(list, SERVE_LOG_ANSWER_BYTES);
    }
    if (!call.ended.empty()) line += " ended=" + serve_log_field(call.ended, SERVE_LOG_ENDED_BYTES);
    if (!call.reason.empty()) line += " reason=" + serve_log_text_value(call.reason, SERVE_LOG_REASON_BYTES);
    return line + " duration=" + serve_log_seconds(call.seconds) + "s\n";
}

std::string serve_log_started_line(ServeLogFormat format, ServeLogClock::time_point time, const ServeLogStarted& started) {
    const std::string stamp = serve_log_time(time);
    const std::string size =
        started.columns > 0 && started.rows > 0 ? std::to_string(started.columns) + "x" + std::to_string(started.rows) : "";
    const std::pair<const char*, std::pair<std::string_view, size_t>> told[] = {
        {"term", {started.terminal_type, SERVE_LOG_TERMINAL_BYTES}},
        {"size", {size, SERVE_LOG_VIA_BYTES}},
        {"user", {started.user, SERVE_LOG_USER_BYTES}},
        {"agent", {started.agent, SERVE_LOG_AGENT_BYTES}},
    };
    if (format == ServeLogFormat::json) {
        ServeLogJson line;
        line["time"] = stamp;
        line["node"] = started.node;
        line["peer"] = serve_log_json_text(started.peer, SERVE_LOG_PEER_BYTES);
        if (!started.via.empty()) line["via"] = serve_log_json_text(started.via, SERVE_LOG_VIA_BYTES);
        line["event"] = "started";
        for (const auto& [name, value] : told)
            if (!value.first.empty()) line[name] = serve_log_json_text(value.first, value.second);
        return serve_log_json_line(line);
    }
    std::string line = stamp + " node=" + std::to_string(started.node) +
                       " peer=" + serve_log_field(started.peer, SERVE_LOG_PEER_BYTES);
    if (!started.via.empty()) line += " via=" + serve_log_field(started.via, SERVE_LOG_VIA_BYTES);
    line += " event=started";
    for (const auto& [name, value] : told)
        if (!value.first.empty()) line += std::string(" ") + name + "=" + serve_log_text_value(value.first, value.second);
    return line + "\n";
}

std::string serve_log_sysop_line(ServeLogFormat format, ServeLogClock::time_point time, const ServeLogSysop& deed) {
    const std::string stamp = serve_log_time(time);
    if (format == ServeLogFormat::json) {
        ServeLogJson line;
        line["time"] = stamp;
        line["node"] = deed.node;
        line["peer"] = serve_log_json_text(deed.peer, SERVE_LOG_PEER_BYTES);
        if (!deed.via.empty()) line["via"] = serve_log_json_text(deed.via, SERVE_LOG_VIA_BYTES);
        line["event"] = deed.event;
        return serve_log_json_line(line);
    }
    std::string line = stamp + " node=" + std::to_string(deed.node) +
                       " peer=" + serve_log_field(deed.peer, SERVE_LOG_PEER_BYTES);
    if (!deed.via.empty()) line += " via=" + serve_log_field(deed.via, SERVE_LOG_VIA_BYTES);
    return line + " event=" + deed.event + "\n";
}

std::string serve_log_note_line(ServeLogFormat format, ServeLogClock::time_point time, std::string_view message) {
    const std::string stamp = serve_log_time(time);
    if (format == ServeLogFormat::json) {
        ServeLogJson line;
        line["time"] = stamp;
        line["message"] = serve_log_json_text(message, SERVE_LOG_MESSAGE_BYTES);
        return serve_log_json_line(line);
    }
    return stamp + " " + serve_log_field(message, SERVE_LOG_MESSAGE_BYTES) + "\n";
}
