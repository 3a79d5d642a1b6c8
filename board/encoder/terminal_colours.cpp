// Terminal types by the colours their terminfo entries give: a short list, as a
// node cannot read the terminfo database (it is confined) and a caller names
// its own type.
#include "board/encoder/terminal_colours.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace {

// The endings of type names that give more than eight colours.
constexpr std::array<std::string_view, 5> TERMINAL_SIXTEEN_ENDINGS = {"-16color", "-88color", "-256color", "-direct",
                                                                      "-truecolor"};

// Whole type names of terminals with more than eight colours.
constexpr std::array<std::string_view, 9> TERMINAL_SIXTEEN_TYPES = {
    "rxvt-unicode", "xterm-kitty", "alacritty", "foot", "wezterm", "xterm-ghostty", "contour", "iterm2", "mintty"};

// The type in lower case.
std::string terminal_folded(std::string_view type) {
    std::string folded;
    for (char c : type) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

}  // namespace

EncoderColours terminal_colours_for(std::string_view terminal_type) {
    const std::string type = terminal_folded(terminal_type);
    const bool sixteen =
        std::ranges::any_of(TERMINAL_SIXTEEN_ENDINGS, [&](std::string_view ending) { return type.ends_with(ending); }) ||
        std::ranges::any_of(TERMINAL_SIXTEEN_TYPES, [&](std::string_view name) { return type == name; });
    return sixteen ? EncoderColours::sixteen : EncoderColours::eight;
}
