// The server's control socket (board serve --control PATH): the sysop's
// commands `board nodes`, `board hangup N` and `board watch N` on a local
// SOCK_SEQPACKET socket of mode 0660, in the messages of control_message.
// Served from the server's loop without ever waiting: every socket is
// non-blocking, at most SERVE_CONTROLS_MAX connections at once, each
// request answered within the control limit (--limit control=) or dropped.
// Only the server's own user and root are served: any other is told so and
// hung up on. A watch hands the connection to the node itself, which sends
// it the frames; the server keeps its copy only to see the watcher leave.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board/port/port_message.h"

// Control connections served at once, watches included; as many more may
// be held at once while they are told why they are not served.
inline constexpr size_t SERVE_CONTROLS_MAX = 8;

// One client of the control socket.
struct ServeControlLink {
    int socket = -1;
    std::chrono::steady_clock::time_point deadline;  // of its request and answer; none while it watches
    std::deque<PortMessage> answers;  // what waits for room on its socket
    bool closing = false;             // its last answer is queued: no request is read any more
    bool shut = false;                // its last answer is sent and its writing side shut: the client's hang-up is awaited
    bool gone = false;                // over: closed at the next sweep
    bool turned_away = false;         // it is only told why it is not served
    uint32_t watched_for = 0;         // the epoll events its socket is watched for
    int64_t watched = 0;              // the node it watches (its record's key); 0: none
    int node = 0;                     // that node's number
};

struct ServeControl {
    int listener = -1;  // -1: no control socket
    std::string path;   // removed at the server's end
    std::vector<ServeControlLink> links;
};

// Listens on the Unix socket `path` (mode 0660; a stale socket file that no
// server answers on is replaced); false, with `error` saying why, when it
// cannot. `line` gets what the log says.
bool serve_control_open(ServeControl& control, const std::string& path, std::string& line, std::string& error);

// Closes every connection and the listener, and removes the socket's file.
void serve_control_close(ServeControl& control);

// The soonest deadline of a connection; time_point::max() when none.
std::chrono::steady_clock::time_point serve_control_soonest(const ServeControl& control);
