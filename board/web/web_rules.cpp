/*
 * Checks untrusted page input without side effects: a size message is parsed into a window, an
 * Origin is matched against the allowed list and the reached address, and page text is made fit
 * for a log. Each function stands alone and keeps no state.
 */
#include "board/web/web_rules.h"

#include <nlohmann/json.hpp>

namespace {

// The widest and tallest window a page may ask for.
constexpr unsigned WEB_SIDE_MAX = 999;

// Reads one side of the window from the member `name` of a size message: an
// integer 1..WEB_SIDE_MAX; false for anything else.
bool web_take_side(const nlohmann::json& message, const char* name, uint16_t& side) {
    const auto member = message.find(name);
    if (member == message.end() || !member->is_number_integer()) return false;
    // An unsigned value beyond int64_t wraps negative here, so the range check below still rejects
    // it.
    const auto value = member->get<int64_t>();
    if (value < 1 || value > WEB_SIDE_MAX) return false;
    side = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool web_size_parse(std::string_view text, WebSize& size) {
    // With exceptions off, bad JSON yields a discarded value, which is no object.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || message.size() != 2) return false;
    // Filled apart, so `size` stays untouched when either side is refused.
    WebSize told;
    if (!web_take_side(message, "cols", told.columns) || !web_take_side(message, "rows", told.rows)) return false;
    size = told;
    return true;
}

bool web_origin_allowed(std::string_view origin, std::string_view served, const std::vector<std::string>& allowed) {
    if (origin.empty()) return true;
    for (const std::string& other : allowed) {
        if (origin == other) return true;
    }
    // The last colon, since IPv6 has its own: "[::1]:8080" gives host "[::1]".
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
        // Where char is signed, bytes from 0x80 up are negative and caught by the first test;
        // where unsigned, by the second.
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return clean;
}
