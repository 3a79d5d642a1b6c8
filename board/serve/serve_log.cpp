#include "board/serve/serve_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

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

// `text` as a field of a line in `format`, in at most `budget` bytes (a
// longer one is cut and ends in "..."): for JSON the inside of a string,
// quotes, backslashes and control bytes escaped; for text, control bytes
// become "?" so that a field never breaks its line.
std::string serve_log_field(ServeLogFormat format, std::string_view text, size_t budget) {
    std::string out;
    for (const char c : text) {
        char piece[8] = {c, 0};
        const auto byte = static_cast<unsigned char>(c);
        if (format == ServeLogFormat::text) {
            if (byte < 0x20 || byte == 0x7F) piece[0] = '?';
        } else if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = c;
        } else if (byte < 0x20) {
            std::snprintf(piece, sizeof piece, "\\u%04x", byte);
        }
        const std::string_view next(piece);
        if (out.size() + next.size() > budget - 3) return out + "...";
        out += next;
    }
    return out;
}

// `text` as the value of a text line's field: as serve_log_field gives it,
// in double quotes (backslash and quote escaped) when it holds a blank, a
// quote or nothing, so that a line still splits into its fields at blanks.
std::string serve_log_text_value(std::string_view text, size_t budget) {
    if (!text.empty() && text.find_first_of(" \"\\") == std::string_view::npos)
        return serve_log_field(ServeLogFormat::text, text, budget);
    std::string escaped;
    for (const char c : text.substr(0, budget)) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "\"" + serve_log_field(ServeLogFormat::text, escaped, budget - 2) + "\"";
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
    std::string line;
    if (format == ServeLogFormat::json) {
        line = "{\"time\":\"" + stamp + "\",\"node\":" + (call.node > 0 ? std::to_string(call.node) : "null") +
               ",\"peer\":\"" + serve_log_field(format, call.peer, SERVE_LOG_PEER_BYTES) + "\"";
        if (!call.via.empty()) line += ",\"via\":\"" + serve_log_field(format, call.via, SERVE_LOG_VIA_BYTES) + "\"";
        if (!call.answer.empty())
            line += ",\"answer\":\"" + serve_log_field(format, call.answer, SERVE_LOG_ANSWER_BYTES) + "\"";
        if (!call.ended.empty())
            line += ",\"ended\":\"" + serve_log_field(format, call.ended, SERVE_LOG_ENDED_BYTES) + "\"";
        if (!call.reason.empty())
            line += ",\"reason\":\"" + serve_log_field(format, call.reason, SERVE_LOG_REASON_BYTES) + "\"";
        return line + ",\"duration\":" + serve_log_seconds(call.seconds) + "}\n";
    }
    line = stamp + " node=" + (call.node > 0 ? std::to_string(call.node) : std::string("-")) +
           " peer=" + serve_log_field(format, call.peer, SERVE_LOG_PEER_BYTES);
    if (!call.via.empty()) line += " via=" + serve_log_field(format, call.via, SERVE_LOG_VIA_BYTES);
    if (!call.answer.empty()) line += " answer=" + serve_log_field(format, call.answer, SERVE_LOG_ANSWER_BYTES);
    if (!call.ended.empty()) line += " ended=" + serve_log_field(format, call.ended, SERVE_LOG_ENDED_BYTES);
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
    std::string line;
    if (format == ServeLogFormat::json) {
        line = "{\"time\":\"" + stamp + "\",\"node\":" + std::to_string(started.node) + ",\"peer\":\"" +
               serve_log_field(format, started.peer, SERVE_LOG_PEER_BYTES) + "\"";
        if (!started.via.empty()) line += ",\"via\":\"" + serve_log_field(format, started.via, SERVE_LOG_VIA_BYTES) + "\"";
        line += ",\"event\":\"started\"";
        for (const auto& [name, value] : told)
            if (!value.first.empty())
                line += std::string(",\"") + name + "\":\"" + serve_log_field(format, value.first, value.second) + "\"";
        return line + "}\n";
    }
    line = stamp + " node=" + std::to_string(started.node) +
           " peer=" + serve_log_field(format, started.peer, SERVE_LOG_PEER_BYTES);
    if (!started.via.empty()) line += " via=" + serve_log_field(format, started.via, SERVE_LOG_VIA_BYTES);
    line += " event=started";
    for (const auto& [name, value] : told)
        if (!value.first.empty()) line += std::string(" ") + name + "=" + serve_log_text_value(value.first, value.second);
    return line + "\n";
}

std::string serve_log_note_line(ServeLogFormat format, ServeLogClock::time_point time, std::string_view message) {
    const std::string stamp = serve_log_time(time);
    const std::string text = serve_log_field(format, message, SERVE_LOG_MESSAGE_BYTES);
    if (format == ServeLogFormat::json) return "{\"time\":\"" + stamp + "\",\"message\":\"" + text + "\"}\n";
    return stamp + " " + text + "\n";
}
