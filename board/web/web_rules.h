// What the web door checks of what a page sends, before and after its
// WebSocket opens: the request's size, the Origin rule, the size message,
// and text from the page made fit for a log line. Nothing the page sends is
// ever evaluated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The whole of an HTTP request is at most this long.
inline constexpr size_t WEB_REQUEST_MAX = 8192;

// What the page may send besides the terminal's bytes.
struct WebSize {
    uint16_t columns = 0;
    uint16_t rows = 0;
};

// Reads a size message, the JSON object {"cols": C, "rows": R} (keys in
// either order, each side an integer 1..999); false for anything else,
// text that is no JSON included.
bool web_size_parse(std::string_view text, WebSize& size);

// True when a WebSocket opened by a page from `origin` may be taken on a
// connection made to `served` (the address the caller reached, as
// "127.0.0.1:8080" or "[::1]:8080"): the page is from that very address
// (or from localhost at its port, when it is a loopback address), or
// `origin` is in `allowed`. The request's own Host header never counts: a
// page on another name that resolves to the server (DNS rebinding) is not
// let in. A request with no Origin (no browser) is taken.
bool web_origin_allowed(std::string_view origin, std::string_view served, const std::vector<std::string>& allowed);

// `text` in at most `limit` bytes with every byte but printable ASCII shown
// as '?', so that a control or bidi character from the page never reaches a
// log line (an Origin, a path and a User-Agent are ASCII when honest).
std::string web_text_clean(std::string_view text, size_t limit);
