// The key decoder: the tokenizer finds the sequences, the tokens become
// console keys and cursor reports, and plain bytes go through the one state
// machine of its own, the UTF-8 character reader.
#include "board/terminal/key_decoder.h"

#include "board/encoder/cp437_glyphs.h"

namespace {

constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t ESC = 0x1B;

// Appends one key of `kind`.
void key_decoder_emit(std::vector<TerminalKey>& keys, TerminalKey::Kind kind, uint16_t value) {
    keys.push_back(TerminalKey{kind, value});
}

// The BIOS code of a key the tokenizer recognised.
uint16_t key_decoder_bios_code(CsiKey key) {
    switch (key) {
    case CsiKey::up: return BIOS_KEY_UP;
    case CsiKey::down: return BIOS_KEY_DOWN;
    case CsiKey::right: return BIOS_KEY_RIGHT;
    case CsiKey::left: return BIOS_KEY_LEFT;
    case CsiKey::home: return BIOS_KEY_HOME;
    case CsiKey::end: return BIOS_KEY_END;
    case CsiKey::none: return 0;
    }
    return 0;
}

// A typed character that arrived as UTF-8, as its CP437 byte; characters code
// page 437 cannot show are dropped.
void key_decoder_finish_utf8(const KeyDecoder& decoder, std::vector<TerminalKey>& keys) {
    uint8_t character = 0;
    if (cp437_from_code_point(decoder.code_point, character))
        key_decoder_emit(keys, TerminalKey::Kind::character, character);
}

// A plain byte between characters: a character, Ctrl-C, NUL (nothing), or
// the first byte of a UTF-8 character.
void key_decoder_ground(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys) {
    decoder.state = KeyDecoderState::ground;
    if (byte == CTRL_C) {
        key_decoder_emit(keys, TerminalKey::Kind::interrupt, byte);
    } else if (byte == 0) {
        return;  // NUL means "nothing" to host_poll_key
    } else if (byte < 0x80 || !decoder.utf8) {
        key_decoder_emit(keys, TerminalKey::Kind::character, byte);
    } else if (byte >= 0xC2 && byte <= 0xF4) {
        decoder.state = KeyDecoderState::utf8;
        decoder.continuation_bytes = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
        decoder.code_point = byte & (byte >= 0xF0 ? 0x07 : byte >= 0xE0 ? 0x0F : 0x1F);
    }
}

// A plain byte, read in the state the last one left: a byte that does not
// continue a UTF-8 character drops it and counts on its own.
void key_decoder_byte(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys) {
    switch (decoder.state) {
    case KeyDecoderState::ground:
        key_decoder_ground(decoder, byte, keys);
        return;
    case KeyDecoderState::utf8:
        if ((byte & 0xC0) != 0x80) {
            key_decoder_ground(decoder, byte, keys);
            return;
        }
        decoder.code_point = (decoder.code_point << 6) | (byte & 0x3F);
        if (--decoder.continuation_bytes == 0) {
            decoder.state = KeyDecoderState::ground;
            key_decoder_finish_utf8(decoder, keys);
        }
        return;
    }
}

// A complete sequence that is no key: a cursor position report, or nothing.
void key_decoder_other_sequence(const CsiToken& token, std::vector<TerminalKey>& keys) {
    if (token.kind == CsiTokenKind::csi && token.byte == 'R' && token.marker == 0 && !token.intermediate &&
        token.parameter_count == 2)
        keys.push_back(TerminalKey{TerminalKey::Kind::cursor_report, 0, token.parameters[0], token.parameters[1]});
}

// A character key sent as a sequence, as its plain byte would have come:
// Ctrl-C, or the character in code page 437; one the code page cannot show is dropped.
void key_decoder_character(char32_t character, std::vector<TerminalKey>& keys) {
    if (character == CTRL_C) {
        key_decoder_emit(keys, TerminalKey::Kind::interrupt, CTRL_C);
        return;
    }
    uint8_t byte = 0;
    if (character < 0x80) {
        byte = static_cast<uint8_t>(character);
    } else if (!cp437_from_code_point(character, byte)) {
        return;
    }
    key_decoder_emit(keys, TerminalKey::Kind::character, byte);
}

// One token: a plain byte, the Esc key, a cursor key, a character key sent
// as a sequence (xterm's modifyOtherKeys, CSI u), a report; an ESC that
// led a sequence other than a key stood alone, as the Esc key. A sequence
// drops a UTF-8 character it broke into.
void key_decoder_take(KeyDecoder& decoder, const CsiToken& token, std::vector<TerminalKey>& keys) {
    switch (token.kind) {
    case CsiTokenKind::byte:
        key_decoder_byte(decoder, token.byte, keys);
        return;
    case CsiTokenKind::escape:
        decoder.state = KeyDecoderState::ground;
        key_decoder_emit(keys, TerminalKey::Kind::character, ESC);
        return;
    case CsiTokenKind::csi:
    case CsiTokenKind::ss3:
    case CsiTokenKind::dropped:
        decoder.state = KeyDecoderState::ground;
        if (const CsiKey key = csi_tokenizer_key(token); key != CsiKey::none) {
            key_decoder_emit(keys, TerminalKey::Kind::local_key, key_decoder_bios_code(key));
            return;
        }
        if (char32_t character = 0; csi_tokenizer_character(token, character)) {
            key_decoder_character(character, keys);
            return;
        }
        if (token.alt) key_decoder_emit(keys, TerminalKey::Kind::character, ESC);
        key_decoder_other_sequence(token, keys);
        return;
    }
}

// Takes every token of `tokens` in order.
void key_decoder_take_all(KeyDecoder& decoder, const CsiTokens& tokens, std::vector<TerminalKey>& keys) {
    for (uint8_t i = 0; i < tokens.count; ++i) key_decoder_take(decoder, tokens.items[i], keys);
}

}  // namespace

void key_decoder_feed(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys) {
    key_decoder_take_all(decoder, csi_tokenizer_feed(decoder.tokenizer, byte), keys);
}

bool key_decoder_pending(const KeyDecoder& decoder) {
    return decoder.state != KeyDecoderState::ground || csi_tokenizer_pending(decoder.tokenizer);
}

void key_decoder_pause(KeyDecoder& decoder, std::vector<TerminalKey>& keys) {
    key_decoder_take_all(decoder, csi_tokenizer_pause(decoder.tokenizer), keys);
    decoder.state = KeyDecoderState::ground;
}
