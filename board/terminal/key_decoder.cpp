// The key decoder as one state machine: the state and the byte decide, in one
// switch, what is emitted and where the decoder goes next. Sequences that are
// no key this host knows are skipped whole.
#include "board/terminal/key_decoder.h"

#include "board/encoder/cp437_glyphs.h"

namespace {

constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t CANCEL = 0x18;      // CAN and SUB abandon a sequence
constexpr uint8_t SUBSTITUTE = 0x1A;
constexpr uint8_t ESC = 0x1B;
constexpr uint16_t PARAMETER_LIMIT = 9999;

// Appends one key of `kind`.
void key_decoder_emit(std::vector<TerminalKey>& keys, TerminalKey::Kind kind, uint16_t value) {
    keys.push_back(TerminalKey{kind, value});
}

// Enters `state` with no parameters collected yet.
void key_decoder_begin(KeyDecoder& decoder, KeyDecoderState state) {
    decoder.state = state;
    decoder.parameters[0] = decoder.parameters[1] = 0;
    decoder.parameter_count = 0;
    decoder.private_marker = false;
    decoder.intermediate = false;
}

// The cursor keys' final bytes, shared by the ESC [ and ESC O forms.
bool key_decoder_cursor_key(uint8_t final_byte, uint16_t& code) {
    switch (final_byte) {
    case 'A': code = BIOS_KEY_UP; return true;
    case 'B': code = BIOS_KEY_DOWN; return true;
    case 'C': code = BIOS_KEY_RIGHT; return true;
    case 'D': code = BIOS_KEY_LEFT; return true;
    case 'H': code = BIOS_KEY_HOME; return true;
    case 'F': code = BIOS_KEY_END; return true;
    default: return false;
    }
}

// Collects a parameter byte (digit, ";" or ":"); false for any other byte.
bool key_decoder_collect(KeyDecoder& decoder, uint8_t byte) {
    if (byte >= '0' && byte <= '9') {
        if (decoder.parameter_count == 0) decoder.parameter_count = 1;
        if (decoder.parameter_count <= 2) {
            uint16_t& value = decoder.parameters[decoder.parameter_count - 1];
            value = static_cast<uint16_t>(value * 10 + (byte - '0'));
            if (value > PARAMETER_LIMIT) value = PARAMETER_LIMIT;
        }
        return true;
    }
    if (byte == ';' || byte == ':') {
        if (decoder.parameter_count == 0) decoder.parameter_count = 1;
        if (decoder.parameter_count < 255) ++decoder.parameter_count;
        return true;
    }
    return false;
}

// A complete ESC [ sequence: a cursor key (modifiers ignored), Home or End in
// their "~" forms, or a cursor position report.
void key_decoder_finish_csi(const KeyDecoder& decoder, uint8_t final_byte, std::vector<TerminalKey>& keys) {
    if (decoder.private_marker || decoder.intermediate) return;
    uint16_t code = 0;
    if (key_decoder_cursor_key(final_byte, code)) {
        key_decoder_emit(keys, TerminalKey::Kind::local_key, code);
    } else if (final_byte == '~') {
        switch (decoder.parameters[0]) {
        case 1:
        case 7: key_decoder_emit(keys, TerminalKey::Kind::local_key, BIOS_KEY_HOME); break;
        case 4:
        case 8: key_decoder_emit(keys, TerminalKey::Kind::local_key, BIOS_KEY_END); break;
        default: break;
        }
    } else if (final_byte == 'R' && decoder.parameter_count == 2) {
        keys.push_back(TerminalKey{TerminalKey::Kind::cursor_report, 0, decoder.parameters[0],
                                   decoder.parameters[1]});
    }
}

// A complete ESC O sequence: a cursor key, or nothing.
void key_decoder_finish_ss3(const KeyDecoder& decoder, uint8_t final_byte, std::vector<TerminalKey>& keys) {
    uint16_t code = 0;
    if (!decoder.intermediate && key_decoder_cursor_key(final_byte, code))
        key_decoder_emit(keys, TerminalKey::Kind::local_key, code);
}

// True for the bytes that end a CSI or SS3 sequence.
bool key_decoder_is_final(uint8_t byte) {
    return byte >= 0x40 && byte <= 0x7E;
}

// A typed character that arrived as UTF-8, as its CP437 byte; characters code
// page 437 cannot show are dropped.
void key_decoder_finish_utf8(const KeyDecoder& decoder, std::vector<TerminalKey>& keys) {
    uint8_t character = 0;
    if (cp437_from_code_point(decoder.code_point, character))
        key_decoder_emit(keys, TerminalKey::Kind::character, character);
}

// A byte between keys: a character, Ctrl-C, or the start of a sequence.
void key_decoder_ground(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys) {
    if (byte == CTRL_C) {
        key_decoder_emit(keys, TerminalKey::Kind::interrupt, byte);
    } else if (byte == ESC) {
        key_decoder_begin(decoder, KeyDecoderState::escape);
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

// A byte inside a sequence that neither collects nor ends it: an intermediate
// is remembered; a control or a high byte breaks the sequence off and counts
// on its own (CAN and SUB only abandon it).
void key_decoder_other(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys) {
    if (byte >= 0x20 && byte <= 0x2F) {
        decoder.intermediate = true;
        return;
    }
    decoder.state = KeyDecoderState::ground;
    if (byte != CANCEL && byte != SUBSTITUTE) key_decoder_ground(decoder, byte, keys);
}

}  // namespace

void key_decoder_feed(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys) {
    switch (decoder.state) {
    case KeyDecoderState::ground:
        key_decoder_ground(decoder, byte, keys);
        return;
    case KeyDecoderState::escape:
        if (byte == '[') {
            key_decoder_begin(decoder, KeyDecoderState::csi);
        } else if (byte == 'O') {
            key_decoder_begin(decoder, KeyDecoderState::ss3);
        } else if (byte == ESC) {
            key_decoder_emit(keys, TerminalKey::Kind::character, ESC);  // the first ESC stood alone
        } else {
            key_decoder_emit(keys, TerminalKey::Kind::character, ESC);
            decoder.state = KeyDecoderState::ground;
            key_decoder_ground(decoder, byte, keys);
        }
        return;
    case KeyDecoderState::csi:
        if (key_decoder_collect(decoder, byte)) return;
        if (byte == '[' && decoder.parameter_count == 0 && !decoder.private_marker && !decoder.intermediate) {
            decoder.state = KeyDecoderState::csi_bracket;
        } else if (byte >= 0x3C && byte <= 0x3F) {
            decoder.private_marker = true;
        } else if (key_decoder_is_final(byte)) {
            key_decoder_finish_csi(decoder, byte, keys);
            decoder.state = KeyDecoderState::ground;
        } else {
            key_decoder_other(decoder, byte, keys);
        }
        return;
    case KeyDecoderState::ss3:
        if (key_decoder_collect(decoder, byte)) return;
        if (key_decoder_is_final(byte)) {
            key_decoder_finish_ss3(decoder, byte, keys);
            decoder.state = KeyDecoderState::ground;
        } else {
            key_decoder_other(decoder, byte, keys);
        }
        return;
    case KeyDecoderState::csi_bracket:
        decoder.state = KeyDecoderState::ground;
        if (byte < 0x40 || byte > 0x7E) key_decoder_ground(decoder, byte, keys);
        return;
    case KeyDecoderState::utf8:
        if ((byte & 0xC0) == 0x80) {
            decoder.code_point = (decoder.code_point << 6) | (byte & 0x3F);
            if (--decoder.continuation_bytes == 0) {
                decoder.state = KeyDecoderState::ground;
                key_decoder_finish_utf8(decoder, keys);
            }
        } else {
            decoder.state = KeyDecoderState::ground;
            key_decoder_ground(decoder, byte, keys);
        }
        return;
    }
}

bool key_decoder_pending(const KeyDecoder& decoder) {
    return decoder.state != KeyDecoderState::ground;
}

void key_decoder_pause(KeyDecoder& decoder, std::vector<TerminalKey>& keys) {
    if (decoder.state == KeyDecoderState::escape) key_decoder_emit(keys, TerminalKey::Kind::character, ESC);
    decoder.state = KeyDecoderState::ground;
}
