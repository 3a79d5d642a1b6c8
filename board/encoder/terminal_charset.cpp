#include "board/encoder/terminal_charset.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// Terminal types whose terminals draw the PC's code page 437 natively.
constexpr std::array<std::string_view, 7> BBS_TERMINAL_TYPES = {
    "ansi", "ansi-bbs", "pcansi", "pc-ansi", "qansi", "scoansi", "syncterm"};

// True when the two names are equal but for the case of their letters.
bool terminal_same_letters(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

EncoderCharset terminal_charset_for(std::string_view terminal_type,
                                    std::optional<EncoderCharset> forced) {
    if (forced) return *forced;
    bool bbs = std::ranges::any_of(BBS_TERMINAL_TYPES,
                                   [&](std::string_view type) { return terminal_same_letters(type, terminal_type); });
    return bbs ? EncoderCharset::cp437 : EncoderCharset::utf8;
}
