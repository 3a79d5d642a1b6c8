/*
 * Turns UTF-8 into code page 437 bytes, which can then go either through the virtual PC's console
 * or, glyph by glyph, into a string of terminal output.
 */
#include "board/node/node_text.h"

#include <cstdint>

#include "board/encoder/cp437_glyphs.h"
#include "board/pc/pc_console.h"

namespace {

// The length of the UTF-8 sequence a lead byte opens and the bits it carries; 0 for a byte that leads none.
int serve_utf8_sequence_length(uint8_t lead, char32_t& point) {
    // 0xC0 and 0xC1 could only open overlong forms of ASCII, and leads above 0xF4 would pass
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) { point = lead & 0x1F; return 2; }
    if (lead >= 0xE0 && lead <= 0xEF) { point = lead & 0x0F; return 3; }
    if (lead >= 0xF0 && lead <= 0xF4) { point = lead & 0x07; return 4; }
    return 0;
}

}  // namespace

std::string node_text_cp437(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<uint8_t>(utf8[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        char32_t point = 0;
        const int length = serve_utf8_sequence_length(lead, point);
        int taken = 1;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. A byte
        // that does not continue the sequence is left for the next round, so E2 82 41 becomes "?"
        // and "A".
        while (length > 0 && taken < length && i + taken < utf8.size() &&
               (static_cast<uint8_t>(utf8[i + taken]) & 0xC0) == 0x80) {
            point = point << 6 | (static_cast<uint8_t>(utf8[i + taken]) & 0x3F);
            ++taken;
        }
        uint8_t character = '?';
        if (length == 0 || taken < length || !cp437_from_code_point(point, character)) character = '?';
        out.push_back(static_cast<char>(character));
        i += taken;
    }
    return out;
}

void node_text_put(VirtualPc& pc, std::string_view cp437) {
    for (char c : cp437) pc_console_put(pc, static_cast<uint8_t>(c));
}

void node_text_append(EncoderCharset charset, std::string_view cp437, std::string& out) {
    for (char c : cp437) screen_encoder_append_glyph(charset, static_cast<uint8_t>(c), out);
}
