// The web front: one process, started by the server before it opens anything
// secret, that holds the web listener and nothing else. It serves the page's
// files to many browsers at once without a node (a file is no call), and
// hands each WebSocket opened at /ws to the server over a unix socket
// (board/web/web_handoff.h): the connection as a descriptor, with the
// request's bytes, the peer (a load balancer's PROXY header read first names
// it) and the User-Agent. An upgrade it refuses (a foreign Origin, another path) gets its
// HTTP answer here and reaches the server as a refusal to log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "board/port/serve_limits.h"
#include "board/web/web_rules.h"

// Connections the front holds at once; more wait in the listen queue.
inline constexpr size_t WEB_FRONT_CONNECTIONS_MAX = 256;
// The User-Agent handed with a WebSocket is cut to this many bytes.
inline constexpr size_t WEB_FRONT_AGENT_MAX = 200;
// What a refusal quotes of the page (its Origin, its path) is cut to this many bytes.
inline constexpr size_t WEB_FRONT_QUOTE_MAX = 100;
// A peer's address as the log shows it is at most this long.
inline constexpr size_t WEB_FRONT_PEER_MAX = 64;

// A refusal's reason (what it quotes with the words around it) is at most this long.
inline constexpr size_t WEB_FRONT_REASON_MAX = 2 * WEB_FRONT_QUOTE_MAX;

// The running front as the server knows it.
struct WebFrontProcess {
    pid_t pid = -1;
    int socket = -1;  // the server's end of the unix socket the front hands callers on
    std::string notice;  // for the log when the page lacks something: its font's file is unreadable
};

// Forks the front on the listening `listener`, which it takes (the caller's
// copy is closed), with the limits and the origins allowed besides the
// server's own host; with `proxy_protocol`, every connection starts with a
// load balancer's PROXY header, whose caller the front hands on as the peer. The front closes every other descriptor, dies with its
// parent and ends when the server closes its end of the socket. The front
// serves the page's font from `font_file` (the server's is web_font_file(),
// fixed at build time); when that cannot be read, the page goes without it
// and `front.notice` says why. False, with `error`, when no front could be
// started.
bool web_front_start(int listener, const ServeLimits& limits, const std::vector<std::string>& origins,
                     bool proxy_protocol, const char* font_file, WebFrontProcess& front, std::string& error);
