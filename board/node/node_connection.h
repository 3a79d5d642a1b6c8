// One caller's connection as a node sees it, whatever door it came by: the
// caller's port, the caller's keys made into what the module reads (the same
// for every door), and the ways a call ends from outside (the caller hangs
// up, stays silent too long, reads nothing of what is sent, or the server
// shuts down).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/node/node_watch.h"
#include "board/port/caller_port.h"
#include "board/port/serve_limits.h"
#include "board/keys/caller_keys.h"

using NodeClock = std::chrono::steady_clock;

// The most bytes of the caller's keys a node holds for its module; a flood
// beyond waits in the door's and the kernel's buffers, and then the caller's.
inline constexpr size_t NODE_INPUT_CAPACITY = 4096;

// Milliseconds on the node's clock, the one the key reader's times and the
// session's link clock run on.
int64_t node_now_ms();

// How a call ended from outside the prompt; none while it goes on.
enum class NodeEnd : uint8_t {
    none,
    hang_up,       // the caller closed the connection, or it failed
    idle_timeout,  // nothing heard from the caller for the idle time
    shutdown,      // the server is stopping
    unread,        // the caller took none of the output for the unread limit
    sysop,         // the sysop ended the call (board hangup)
};

struct NodeConnection {
    CallerPort* port = nullptr;
    const ServeLimits* limits = nullptr;
    int stop_signals = -1;    // a signalfd that becomes readable when the node is told to stop; -1: none
    int channel = -1;         // the node's channel, on which the server's orders come; -1: none heeded
    NodeWatch watch;          // the sysop watching the screen, when one does
    int idle_timeout_ms = 0;  // 0: a silent caller is never hung up on
    NodeClock::time_point last_heard = NodeClock::now();
    bool stalled = false;  // output has waited for the caller since `stalled_since`, not all delivered yet
    NodeClock::time_point stalled_since;
    CallerKeys keys;       // the key reader between the caller's data bytes and `input`
    std::string input;     // the caller's keys as the module reads them, from `input_taken` on
    size_t input_taken = 0;
    std::string received;  // data bytes of the last read, reused
    NodeEnd end = NodeEnd::none;
    // The call is reported over: the server has freed its number and ends
    // the process soon, so the last bytes wait no longer than the close's drain.
    bool reported_over = false;
};

// Takes what the caller has sent, without waiting, through the key reader
// into `input`, while it has room; settles a begun key whose time is over.
// Marks a hang-up when the caller has gone.
void node_connection_receive(NodeConnection& connection);

// Settles what the node holds as node_connection_receive does (a key whose
// time is over is handed on), without asking the port.
void node_connection_settle(NodeConnection& connection);

// Waits until the caller sends something, the node is told to stop or gets
// an order (hang up, a watcher; a watcher's held frame goes out), the idle
// time runs out, a key the caller began must be settled, the door has timed
// work, or `timeout_ms` passes (negative: no limit but the idle time). Marks
// the end it meets.
void node_connection_wait(NodeConnection& connection, int timeout_ms);

// Hands data to the caller's port and waits while the port holds output it
// cannot move on: marks a hang-up when the caller has gone, unread when
// output has waited undelivered for the unread limit, shutdown when the node
// is told to stop meanwhile.
void node_connection_send(NodeConnection& connection, std::string_view data);

// The next byte of the caller's keys for the module without taking it; false when none waits.
bool node_input_peek(const NodeConnection& connection, uint8_t& byte);

// Takes the byte node_input_peek gave.
void node_input_take(NodeConnection& connection);

// Ends the call through the port: politely, unless the caller is gone or reads nothing.
void node_connection_close(NodeConnection& connection);
