// Code page 437 drawn in ASCII look-alikes.
#include "board/encoder/cp437_ascii.h"

#include <array>

namespace {

// The look-alikes of the control range (0x00-0x1F), of 0x7F and of the upper
// half (0x80-0xFF), eight glyphs a row; printable ASCII stands for itself.
constexpr std::array<char, 32> CP437_ASCII_LOW = {
    ' ', 'o', 'O', '*', '*', '*', '*', '*',  // blank ☺ ☻ ♥ ♦ ♣ ♠ •
    '#', 'o', '#', 'o', '+', '*', '*', '*',  // ◘ ○ ◙ ♂ ♀ ♪ ♫ ☼
    '>', '<', '|', '!', 'P', 'S', '-', '|',  // ► ◄ ↕ ‼ ¶ § ▬ ↨
    '^', 'v', '>', '<', 'L', '-', '^', 'v',  // ↑ ↓ → ← ∟ ↔ ▲ ▼
};

constexpr char CP437_ASCII_HOUSE = '^';  // ⌂ at 0x7F

constexpr std::array<char, 128> CP437_ASCII_HIGH = {
    'C', 'u', 'e', 'a', 'a', 'a', 'a', 'c',  // Ç ü é â ä à å ç
    'e', 'e', 'e', 'i', 'i', 'i', 'A', 'A',  // ê ë è ï î ì Ä Å
    'E', 'a', 'A', 'o', 'o', 'o', 'u', 'u',  // É æ Æ ô ö ò û ù
    'y', 'O', 'U', 'c', 'L', 'Y', 'P', 'f',  // ÿ Ö Ü ¢ £ ¥ ₧ ƒ
    'a', 'i', 'o', 'u', 'n', 'N', 'a', 'o',  // á í ó ú ñ Ñ ª º
    '?', '-', '-', '/', '/', '!', '<', '>',  // ¿ ⌐ ¬ ½ ¼ ¡ « »
    '#', '#', '#', '|', '+', '+', '+', '+',  // ░ ▒ ▓ │ ┤ ╡ ╢ ╖
    '+', '+', '|', '+', '+', '+', '+', '+',  // ╕ ╣ ║ ╗ ╝ ╜ ╛ ┐
    '+', '+', '+', '+', '-', '+', '+', '+',  // └ ┴ ┬ ├ ─ ┼ ╞ ╟
    '+', '+', '+', '+', '+', '=', '+', '+',  // ╚ ╔ ╩ ╦ ╠ ═ ╬ ╧
    '+', '+', '+', '+', '+', '+', '+', '+',  // ╨ ╤ ╥ ╙ ╘ ╒ ╓ ╫
    '+', '+', '+', '#', '#', '#', '#', '#',  // ╪ ┘ ┌ █ ▄ ▌ ▐ ▀
    'a', 'B', 'r', 'n', 'E', 'o', 'u', 't',  // α ß Γ π Σ σ µ τ
    'O', 'O', 'O', 'd', '8', 'o', 'e', 'n',  // Φ Θ Ω δ ∞ φ ε ∩
    '=', '+', '>', '<', '|', '|', '/', '~',  // ≡ ± ≥ ≤ ⌠ ⌡ ÷ ≈
    'o', '.', '.', 'v', 'n', '2', '#', ' ',  // ° ∙ · √ ⁿ ² ■ no-break space
};

}  // namespace

char cp437_ascii_byte(uint8_t character) {
    if (character < CP437_ASCII_LOW.size()) return CP437_ASCII_LOW[character];
    if (character < 0x7F) return static_cast<char>(character);
    if (character == 0x7F) return CP437_ASCII_HOUSE;
    return CP437_ASCII_HIGH[character - 0x80];
}
