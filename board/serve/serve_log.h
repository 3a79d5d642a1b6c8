// The server's log on standard output: one line per call and a line for
// each thing a sysop must know (where it listens, a module reloaded or
// refused). Every line starts with its time, RFC 3339 in UTC with
// milliseconds; in JSON form every line is one object with the same fields.
//
//   2026-01-02T03:04:05.678Z node=3 peer=127.0.0.1:50312 answer=j duration=2.481s
//   2026-01-02T03:04:05.100Z node=4 peer=127.0.0.1:50318 via=ssh event=started term=xterm size=80x24 user=guest
//   2026-01-02T03:04:05.678Z node=4 peer=127.0.0.1:50318 via=ssh ended=hang-up duration=0.912s
//   {"time":"2026-01-02T03:04:05.678Z","node":3,"peer":"127.0.0.1:50312","answer":["j"],"duration":2.481}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ServeLogFormat : uint8_t { text, json };

// The answers a log line lists one by one; more are given as a count.
inline constexpr size_t SERVE_LOG_ANSWERS_SHOWN = 64;
// The longest log line, its newline included.
inline constexpr size_t SERVE_LOG_LINE_LIMIT = 1024;

using ServeLogClock = std::chrono::system_clock;

// One call as the log shows it.
struct ServeLogCall {
    int node = 0;        // 0: a caller turned away
    std::string peer;    // "127.0.0.1:50312", "[::1]:50312"
    std::string via;     // the door when it is not telnet: "ssh", "web"; empty for telnet
    std::string answers;  // the first answers given, a letter each: "jn"; empty when none
    std::string ended;   // how the call ended ("hang-up", "busy", ...); empty when it ended with its answer
    std::string reason;  // why it ended so ("no PROXY header", "per-peer", "openat"); empty for none
    double seconds = 0;  // from the connect to the end
    size_t answers_more = 0;  // the answers given after those in `answers`, not listed one by one
};

// A call that has begun, as the log shows it: who is on now, on what terminal.
struct ServeLogStarted {
    int node = 0;
    std::string peer;
    std::string via;            // as in ServeLogCall
    std::string terminal_type;  // as the caller's terminal told it; empty when not told
    uint16_t columns = 0;       // the caller's window; 0 when not told
    uint16_t rows = 0;
    std::string user;           // the SSH user name
    std::string agent;          // the web page's User-Agent
};

// A sysop's deed about a call, as the log shows it: a hang-up, a watch begun or ended.
struct ServeLogSysop {
    int node = 0;
    std::string peer;
    std::string via;    // as in ServeLogCall
    std::string event;  // "hangup", "watch", "watch-ended"
};

// A time as RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string serve_log_time(ServeLogClock::time_point time);

// The answers of a call as the log lists them: "j,n,c"; past
// SERVE_LOG_ANSWERS_SHOWN the first ones, then ",...+N" for the N more of
// the `total` given (`answers` holds the first of them).
std::string serve_log_answer_list(std::string_view answers, size_t total);

// The log line of one call at `time`, its newline included, at most
// SERVE_LOG_LINE_LIMIT bytes. The answers are "answer=j,n" in text and an
// array of letters in JSON, "answer":["j","n"], followed by "answers_more":N
// when N more were given than the line lists.
std::string serve_log_call_line(ServeLogFormat format, ServeLogClock::time_point time, const ServeLogCall& call);

// The log line of a call that has begun, at `time`: "node=3 peer=...
// via=ssh event=started term=xterm size=80x24 user=guest", its newline
// included, at most SERVE_LOG_LINE_LIMIT bytes; fields not told are left out.
std::string serve_log_started_line(ServeLogFormat format, ServeLogClock::time_point time, const ServeLogStarted& started);

// The log line of a sysop's deed at `time`: "node=3 peer=... via=ssh
// event=hangup", its newline included; in JSON form the same fields.
std::string serve_log_sysop_line(ServeLogFormat format, ServeLogClock::time_point time, const ServeLogSysop& deed);

// A log line that is no call ("listening on 127.0.0.1:2323"), its newline
// included, at most SERVE_LOG_LINE_LIMIT bytes; in JSON form the text is
// the field "message".
std::string serve_log_note_line(ServeLogFormat format, ServeLogClock::time_point time, std::string_view message);
