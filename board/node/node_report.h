// What a node tells the server, as fixed binary records on one datagram
// socket that every node shares: a `started` record once the caller's
// terminal is known, an `ended` record with how the call went. The server
// learns which node sent a record from the kernel (the sender's credentials),
// never from the record, so no node can speak for another.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The answers a record lists one by one; more are only counted.
inline constexpr size_t NODE_REPORT_ANSWERS = 64;
// The longest User-Agent a record carries.
inline constexpr size_t NODE_REPORT_AGENT = 200;

enum class NodeReportKind : uint8_t {
    started = 1,  // the caller's terminal is known; the questions begin
    ended = 2,    // the call is over
    arrived = 3,  // the door learnt the caller's own address (a PROXY header); the server answers with a verdict
};

// The signal by which the server answers an `arrived` record, its value a NodeVerdict.
inline constexpr int NODE_VERDICT_SIGNAL = SIGUSR1;

// The server's answer to an `arrived` record.
enum class NodeVerdict : int {
    admitted = 1,  // the caller's address may have this node
    busy = 2,      // it holds its whole --per-peer share already: the caller reads the busy text
};

// How a call ended, as the log names it.
enum class NodeCallEnd : uint8_t {
    answered,      // after its answer or answers
    hang_up,       // the caller left
    idle_timeout,  // the caller was silent for the idle time
    shutdown,      // the server stopped
    unread,        // output waited undelivered for the unread limit
    no_answer,     // the module returned without an answer
    watchdog,      // the module ran too long without entering the host
    forbidden,     // the module asked the system for what a node may not do
    refused,       // the door refused the connection
    busy,          // the caller's address held its whole --per-peer share (known only behind a PROXY header)
    failed,        // a fault of the server: the module could not start on the node
};

struct NodeReport {
    NodeReportKind kind = NodeReportKind::ended;
    NodeCallEnd end = NodeCallEnd::answered;
    uint16_t columns = 0;          // the caller's window, when started
    uint16_t rows = 0;
    uint32_t answer_count = 0;     // every answer given; the first NODE_REPORT_ANSWERS are in `answers`
    char answers[NODE_REPORT_ANSWERS] = {};
    uint32_t answer_tally[256] = {};  // every answer given, counted by its byte
    char peer[64] = {};            // the caller's own address when the door learnt it; empty: the connection's
    char terminal_type[64] = {};
    char user[64] = {};            // the SSH user name
    char agent[NODE_REPORT_AGENT + 1] = {};  // the web page's User-Agent
    char reason[128] = {};         // why: the refusal, the failure, the forbidden system call
};

// The name of an end as the log's `ended` field shows it; null for answered.
const char* node_call_end_name(NodeCallEnd end);

// Copies `text` into a record's field, cut to fit, NUL-terminated.
template <size_t N>
void node_report_set(char (&field)[N], std::string_view text) {
    const size_t length = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < length; ++i) field[i] = text[i];
    for (size_t i = length; i < N; ++i) field[i] = 0;
}

// Adds one answer to the record.
void node_report_answer(NodeReport& report, char answer);

// Sends the record as one datagram; false when the server cannot take it.
bool node_report_send(int socket, const NodeReport& report);

// Takes one record waiting on the server's end (which has SO_PASSCRED set),
// with the pid the kernel says sent it; false when none waits. A datagram
// of another size, or without credentials, is dropped.
bool node_report_receive(int socket, NodeReport& report, pid_t& sender);
