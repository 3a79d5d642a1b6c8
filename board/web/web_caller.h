// One web caller on its node, through Boost.Beast: the page's files over
// HTTP until the page opens its WebSocket at /ws, then the terminal's bytes
// relayed to and from the node through the telnet bridge. Binary frames carry
// the terminal's bytes both ways; a text frame {"cols": C, "rows": R} sets
// the size. Nothing the caller sends is ever evaluated.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The whole of an HTTP request is at most this long.
inline constexpr size_t WEB_REQUEST_MAX = 8192;

// What a web caller may take of the server.
struct WebLimits {
    std::chrono::milliseconds handshake{10000};  // for each HTTP request, and the WebSocket's opening
    std::chrono::milliseconds silence{30000};    // a socket silent this long is pinged; as long again, dropped
    size_t message_max = 65536;                  // the longest WebSocket message taken
};

struct WebCallerState;

struct WebCaller {
    std::unique_ptr<WebCallerState> state;
    std::string refusal;    // why the WebSocket was refused, when it was

    WebCaller();
    ~WebCaller();
};

// What the page may send besides the terminal's bytes.
struct WebSize {
    uint16_t columns = 0;
    uint16_t rows = 0;
};

// Reads a size message {"cols": C, "rows": R} (blanks allowed, keys in
// either order, each side 1..999); false for anything else.
bool web_size_parse(std::string_view text, WebSize& size);

// True when a WebSocket opened by a page from `origin` may be taken on a
// server reached as `host` (the request's Host header): the page is from the
// same host, or `origin` is in `allowed`. A request with no Origin (no
// browser) is taken.
bool web_origin_allowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// Serves the page's files on the connected `socket` until a WebSocket opens
// at /ws (true) or the caller leaves, stalls or is refused (false).
// `allowed_origins` as in web_origin_allowed.
bool web_caller_open(WebCaller& caller, int socket, const std::vector<std::string>& allowed_origins,
                     const WebLimits& limits = {});

// Relays between the WebSocket and the node on `node_socket` until either
// side ends; closes the WebSocket when the node ends first.
void web_caller_relay(WebCaller& caller, int node_socket);

// Sends `text` as one binary frame and closes the WebSocket, waiting only
// briefly for the page's answer to the close.
void web_caller_say_and_close(WebCaller& caller, std::string_view text);
