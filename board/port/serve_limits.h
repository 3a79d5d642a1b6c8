// Every time limit of `board serve` in one record, so that a sysop can set
// them (--limit NAME=TIME) and tests can shorten them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ServeLimits {
    int32_t unread_ms = 60000;         // output undelivered this long: the caller is hung up on (ended=unread)
    int32_t negotiation_ms = 1000;     // the wait for a caller's window size and terminal type
    int32_t ssh_handshake_ms = 10000;  // connect to shell request on the SSH door
    int32_t web_handshake_ms = 10000;  // each HTTP request and the WebSocket's opening
    int32_t web_silence_ms = 30000;    // a silent WebSocket is pinged; as long again, dropped
    int32_t proxy_header_ms = 5000;    // a load balancer's whole PROXY header
    int32_t stop_grace_ms = 3000;      // nodes' time to say good-bye when the server stops
    int32_t close_drain_ms = 500;      // a closing call waits this long for the caller to close its side
    int32_t module_trial_ms = 5000;    // a module file's trial load, at start and at each reload
    int32_t spawn_ms = 5000;           // the spawner's answer with a new node's pid
    int32_t metrics_ms = 5000;         // a metrics scrape's whole exchange, connect to answer
    int32_t peer_check_ms = 1000;      // a node behind a PROXY header waits this long for its per-peer verdict
    int32_t control_ms = 5000;         // a control connection's request and answer (board nodes, hangup, watch's start)
};

// The names of the limits as --limit takes them, each with its field.
struct ServeLimitName {
    const char* name;
    int32_t ServeLimits::*field;
};

inline constexpr ServeLimitName SERVE_LIMIT_NAMES[] = {
    {"unread", &ServeLimits::unread_ms},
    {"negotiation", &ServeLimits::negotiation_ms},
    {"ssh-handshake", &ServeLimits::ssh_handshake_ms},
    {"web-handshake", &ServeLimits::web_handshake_ms},
    {"web-silence", &ServeLimits::web_silence_ms},
    {"proxy-header", &ServeLimits::proxy_header_ms},
    {"stop-grace", &ServeLimits::stop_grace_ms},
    {"close-drain", &ServeLimits::close_drain_ms},
    {"module-trial", &ServeLimits::module_trial_ms},
    {"spawn", &ServeLimits::spawn_ms},
    {"metrics", &ServeLimits::metrics_ms},
    {"peer-check", &ServeLimits::peer_check_ms},
    {"control", &ServeLimits::control_ms},
};
