#include "board/web/web_rules.h"

#include <algorithm>
#include <charconv>

namespace {

// Skips blanks.
void web_skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
}

// Takes `token` (after blanks); false when something else comes.
bool web_take(std::string_view& text, std::string_view token) {
    web_skip_blanks(text);
    if (!text.starts_with(token)) return false;
    text.remove_prefix(token.size());
    return true;
}

// Takes a side of the window: 1..999 in decimal.
bool web_take_side(std::string_view& text, uint16_t& side) {
    web_skip_blanks(text);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 3), value);
    if (error != std::errc{} || value == 0 || (end < text.data() + text.size() && *end >= '0' && *end <= '9')) return false;
    side = static_cast<uint16_t>(value);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

}  // namespace

bool web_size_parse(std::string_view text, WebSize& size) {
    WebSize told;
    if (!web_take(text, "{")) return false;
    for (int field = 0; field < 2; ++field) {
        if (field == 1 && !web_take(text, ",")) return false;
        if (web_take(text, "\"cols\"")) {
            if (told.columns || !web_take(text, ":") || !web_take_side(text, told.columns)) return false;
        } else if (web_take(text, "\"rows\"")) {
            if (told.rows || !web_take(text, ":") || !web_take_side(text, told.rows)) return false;
        } else {
            return false;
        }
    }
    if (!web_take(text, "}")) return false;
    web_skip_blanks(text);
    if (!text.empty()) return false;
    size = told;
    return true;
}

bool web_origin_allowed(std::string_view origin, std::string_view served, const std::vector<std::string>& allowed) {
    if (origin.empty()) return true;
    for (const std::string& other : allowed) {
        if (origin == other) return true;
    }
    const size_t colon = served.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? served : served.substr(0, colon);
    const bool loopback = host.starts_with("127.") || host == "[::1]";
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!origin.starts_with(scheme) || served.empty()) continue;
        const std::string_view told = origin.substr(scheme.size());
        if (told == served) return true;
        if (loopback && colon != std::string_view::npos && told.starts_with("localhost:") &&
            told.substr(std::string_view("localhost").size()) == served.substr(colon))
            return true;
    }
    return false;
}

std::string web_text_clean(std::string_view text, size_t limit) {
    std::string clean(text.substr(0, limit));
    for (char& c : clean) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return clean;
}
