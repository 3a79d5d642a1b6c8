#include "board/serve/serve_log.h"

#include <cstdio>
#include <ctime>

namespace {

// The most bytes one field takes in a line; with them every line fits SERVE_LOG_LINE_LIMIT.
constexpr size_t SERVE_LOG_PEER_BYTES = 100;
constexpr size_t SERVE_LOG_VIA_BYTES = 16;
constexpr size_t SERVE_LOG_ANSWER_BYTES = 400;
constexpr size_t SERVE_LOG_ENDED_BYTES = 200;
constexpr size_t SERVE_LOG_MESSAGE_BYTES = 800;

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

std::string serve_log_answer_list(const std::vector<char>& answers) {
    std::string list;
    const size_t shown = answers.size() > SERVE_LOG_ANSWERS_SHOWN ? SERVE_LOG_ANSWERS_SHOWN : answers.size();
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) list += ',';
        list += answers[i];
    }
    if (shown < answers.size()) list += ",...+" + std::to_string(answers.size() - shown);
    return list;
}

void serve_log_take_outcome(ServeLogCall& call, std::string_view outcome) {
    constexpr std::string_view ANSWER = "answer=", ENDED = "ended=";
    if (outcome.substr(0, ANSWER.size()) == ANSWER) {
        const size_t end = outcome.find(' ');
        call.answer = std::string(outcome.substr(ANSWER.size(), end - ANSWER.size()));
        outcome = end == std::string_view::npos ? std::string_view{} : outcome.substr(end + 1);
    }
    if (outcome.substr(0, ENDED.size()) == ENDED) call.ended = std::string(outcome.substr(ENDED.size()));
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
        return line + ",\"duration\":" + serve_log_seconds(call.seconds) + "}\n";
    }
    line = stamp + " node=" + (call.node > 0 ? std::to_string(call.node) : std::string("-")) +
           " peer=" + serve_log_field(format, call.peer, SERVE_LOG_PEER_BYTES);
    if (!call.via.empty()) line += " via=" + serve_log_field(format, call.via, SERVE_LOG_VIA_BYTES);
    if (!call.answer.empty()) line += " answer=" + serve_log_field(format, call.answer, SERVE_LOG_ANSWER_BYTES);
    if (!call.ended.empty()) line += " ended=" + serve_log_field(format, call.ended, SERVE_LOG_ENDED_BYTES);
    return line + " duration=" + serve_log_seconds(call.seconds) + "s\n";
}

std::string serve_log_note_line(ServeLogFormat format, ServeLogClock::time_point time, std::string_view message) {
    const std::string stamp = serve_log_time(time);
    const std::string text = serve_log_field(format, message, SERVE_LOG_MESSAGE_BYTES);
    if (format == ServeLogFormat::json) return "{\"time\":\"" + stamp + "\",\"message\":\"" + text + "\"}\n";
    return stamp + " " + text + "\n";
}
