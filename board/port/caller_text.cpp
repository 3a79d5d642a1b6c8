/*
 * Expands place-holders in one pass from left to right into a new string. Inserted values are
 * filtered but not scanned again, so a "%p" inside a value stays text.
 */
#include "board/port/caller_text.h"

#include <cstdint>

#include "board/port/serve_address.h"

namespace {

// A place-holder's value as a caller is shown it: printable ASCII, every other byte "?".
void caller_text_append_shown(std::string& out, std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<uint8_t>(c);
        out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
    }
}

}  // namespace

std::string caller_text_expand(std::string_view text, std::initializer_list<CallerTextValue> values) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char letter = text[i + 1];
        if (letter == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        const CallerTextValue* found = nullptr;
        // The search runs to the end, so the last of two values with the same letter wins.
        for (const CallerTextValue& value : values)
            if (value.letter == letter) found = &value;
        // Only the % is used up here; the next round copies the letter, so an unknown "%x" comes
        // out as "%x".
        if (found == nullptr) {
            out.push_back('%');
            continue;
        }
        caller_text_append_shown(out, found->value);
        ++i;
    }
    return out;
}

std::string caller_text_busy(std::string_view busy, std::string_view peer) {
    if (busy.empty()) return {};
    const std::string host = serve_address_host(peer);
    return caller_text_expand(busy, {{'p', host}}) + "\r\n";
}
