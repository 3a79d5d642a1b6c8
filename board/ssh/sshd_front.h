// The SSH front: one process per server that alone reads the host key and
// speaks SSH, for every SSH caller at once, in one event loop of nonblocking
// libssh sessions; no step of one caller's session waits, so a slow or
// stalled caller holds up no other. It accepts at the SSH listener, takes
// each caller through the handshake up to its shell request (within
// --limit ssh-handshake), and hands the server the caller's end of a packet
// pair (board/ssh/sshd_packet.h) with what the handshake told
// (board/ssh/sshd_handoff.h); the front relays the call between the caller's
// session and that pair, which becomes the port of the caller's node. A
// caller refused in the handshake reaches the server as a refusal to log. The
// front runs no module's code: the key is in no node's memory. Behind a load
// balancer it first reads each connection's PROXY header
// (board/port/proxy_header.h), so that the server sees the caller's own
// address; one address holds at most a share of the handshakes at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "board/port/serve_limits.h"

// The running front as the server knows it.
struct SshdFrontProcess {
    pid_t pid = -1;
    int socket = -1;  // the server's end of the socket the front hands callers on
};

// How the front takes its callers, beyond the limits.
struct SshdFrontOptions {
    bool proxy_protocol = false;  // every connection starts with a load balancer's PROXY header
    bool address_share = true;    // one address holds at most its share of the handshakes at once
};

// Forks the front on the SSH `listener` with the host key file's descriptor
// `key` (the caller keeps both, for a front to come). The front reads the
// key, closes every other descriptor, confines itself, dies with its parent
// and ends when the server closes its end of the socket. False, with
// `error`, when no front could be started.
bool sshd_front_start(int listener, int key, const ServeLimits& limits, const SshdFrontOptions& options,
                      SshdFrontProcess& front, std::string& error);

// How a front is started (sshd_front_start): the server's SSH door holds it,
// so that the door itself, which every node has, links no SSH library.
using SshdFrontStart = bool (*)(int listener, int key, const ServeLimits& limits, const SshdFrontOptions& options,
                                SshdFrontProcess& front, std::string& error);
