// What a node and the server say to each other on the node's own channel
// (a pair of which the server holds the other end): a `started` record once
// the caller's terminal is known, an `arrived` record when the door learnt
// the caller's own address (answered with a verdict), an `ended` record
// with how the call went. Each is a message of the one codec (port_message).
// A record speaks only of the node whose channel it came on, so no node can
// speak for another, and it reaches the server only as fields that are
// bounded here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board/port/port_message.h"

// The answers a record lists one by one; more are only counted.
inline constexpr size_t NODE_REPORT_ANSWERS = 64;
// The longest User-Agent a record carries.
inline constexpr size_t NODE_REPORT_AGENT = 200;

enum class NodeReportKind : uint8_t {
    started = 1,  // the caller's terminal is known; the questions begin
    ended = 2,    // the call is over
    arrived = 3,  // the door learnt the caller's own address (a PROXY header); the server answers with a verdict
};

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
    narrow,        // the caller's window is narrower than the bar: told so instead of the bar
    failed,        // a fault of the server: the module could not start on the node
    sysop,         // the sysop ended the call (board hangup)
};

// What the server asks of a node whose call goes on, on the node's channel.
enum class NodeOrder : uint8_t {
    hang_up,  // end the call with the sysop's farewell
    watch,    // send a copy of each frame to the watcher whose socket comes with the order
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

// Sends the record of `report.kind` on the node's channel, waiting a
// moment for room when the channel is full; false when the server cannot take it.
bool node_report_send(int channel, const NodeReport& report);

// Takes one record waiting on the server's end of a node's channel, without
// waiting: taken, none, closed, or refused (a message that is no record:
// the node broke its channel).
PortRead node_report_read(int channel, NodeReport& report);

// Sends the server's verdict on an `arrived` record.
bool node_verdict_send(int channel, NodeVerdict verdict);

// Sends the server's `order` on a node's channel, with the watcher's socket
// for a watch (the server keeps its own copy); false when the channel cannot take it now.
bool node_order_send(int channel, NodeOrder order, int watcher);

// Takes one order waiting on the node's end of its channel, without
// waiting; `watcher` gets the watcher's socket of a watch (the node's to
// close). Taken, none, closed or refused as port_message_read says.
PortRead node_order_read(int channel, NodeOrder& order, int& watcher);

// Takes the server's verdict waiting on the node's end of its channel:
// taken, none, closed or refused as port_message_read says.
PortRead node_verdict_read(int channel, NodeVerdict& verdict);
