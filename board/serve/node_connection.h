// One caller's connection as a node sees it: the socket, the telnet
// protocol on it, and the ways a call ends from outside (the caller hangs
// up, stays silent too long, reads nothing of what is sent, or the server
// shuts down).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "board/telnet/telnet_peer.h"

using NodeClock = std::chrono::steady_clock;

// Milliseconds on the node's clock, the one the key reader's times and the
// session's link clock run on.
int64_t node_now_ms();

// How a call ended from outside the prompt; none while it goes on.
enum class NodeEnd : uint8_t {
    none,
    hang_up,       // the caller closed the connection, or it failed
    idle_timeout,  // nothing heard from the caller for the idle time
    shutdown,      // the server is stopping
    unread,        // the caller took none of the output for the output time
};

// How long output may wait for a caller who reads nothing, whatever the idle
// time says, before the call is given up.
inline constexpr int NODE_OUTPUT_TIMEOUT_MS = 60000;

struct NodeConnection {
    int socket = -1;
    int stop_signals = -1;  // a signalfd that becomes readable when the node is told to stop; -1: none
    int idle_timeout_ms = 0;  // 0: a silent caller is never hung up on
    NodeClock::time_point last_heard = NodeClock::now();
    bool stalled = false;  // output has waited for the caller since `stalled_since`, not all delivered yet
    NodeClock::time_point stalled_since;
    TelnetPeer peer;
    NodeEnd end = NodeEnd::none;
};

// Starts the telnet protocol on the connection and sends the opening.
void node_connection_start(NodeConnection& connection);

// Hands what the caller has sent to the protocol, without waiting, and sends
// the protocol's answers; settles a begun key whose time is over. Marks a
// hang-up when the caller has closed.
void node_connection_receive(NodeConnection& connection);

// Waits until the caller sends something, the node is told to stop, the idle
// time runs out, a key the caller began must be settled, or `timeout_ms`
// passes (negative: no limit but the idle time). Marks the end it meets.
void node_connection_wait(NodeConnection& connection, int timeout_ms);

// Queues data for the caller and sends everything queued, waiting while the
// caller's window is full: marks a hang-up when the write fails, unread when
// output has waited undelivered for NODE_OUTPUT_TIMEOUT_MS, shutdown when the
// node is told to stop meanwhile.
void node_connection_send(NodeConnection& connection, std::string_view data);

// Ends the call politely: our side is closed, and what the caller still
// sends is read and dropped for a short while, so that the last bytes reach
// the caller instead of being lost to a reset.
void node_connection_close(NodeConnection& connection);
