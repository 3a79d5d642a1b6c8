// The protocol process of one SSH caller: forked by the caller's node, it
// alone reads the host key, runs the handshake and relays the call to the
// node as packets (board/ssh/sshd_packet.h) on a socket pair. The node, which
// runs the module, never holds the key, as OpenSSH keeps its key out of the
// process that serves a user.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "board/port/serve_limits.h"

// The parts of one caller's protocol process.
struct SshdProtocolEnds {
    int caller = -1;  // the caller's connection
    int key = -1;     // the host key file's descriptor
    int node = -1;    // the protocol process's end of the pair with the node
    pid_t node_pid = 0;  // the node that forked it
};

// In the forked protocol process: dies with the node, keeps no descriptor
// but its ends, reads the key, runs the handshake and tells the node ready
// or refused, then relays until either side ends. Returns when the process
// is to exit.
void sshd_protocol_run(const SshdProtocolEnds& ends, const ServeLimits& limits);

// In a greeter process: the handshake on `caller` with the key read from
// `key`, then `message` on the channel, and the close.
void sshd_protocol_turn_away(int caller, int key, std::string_view message, const ServeLimits& limits);
