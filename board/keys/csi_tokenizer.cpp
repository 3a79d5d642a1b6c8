// The tokenizer as one state machine: the state and the byte decide, in one
// switch, which tokens come out and where the tokenizer goes next.
#include "board/keys/csi_tokenizer.h"

namespace {

constexpr uint8_t CANCEL = 0x18;  // CAN and SUB abandon a sequence
constexpr uint8_t SUBSTITUTE = 0x1A;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t MOUSE_REPORT_BYTES = 3;

// Appends a token of `kind` around `byte`, carrying what the sequence so far collected.
void csi_tokenizer_push(const CsiTokenizer& tokenizer, CsiTokenKind kind, uint8_t byte, CsiTokens& out) {
    CsiToken& token = out.items[out.count++];
    token.kind = kind;
    token.byte = byte;
    for (uint8_t i = 0; i < CSI_TOKENIZER_PARAMETERS; ++i)
        token.parameters[i] = static_cast<uint16_t>(tokenizer.parameters[i]);
    token.parameter_count = tokenizer.parameter_count;
    token.marker = tokenizer.marker;
    token.intermediate = tokenizer.intermediate;
    token.alt = tokenizer.alt;
}

// Enters `state` at the start of a sequence, with nothing collected yet.
void csi_tokenizer_begin(CsiTokenizer& tokenizer, CsiTokenizerState state, bool alt) {
    tokenizer.state = state;
    for (uint32_t& parameter : tokenizer.parameters) parameter = 0;
    tokenizer.parameter_count = 0;
    tokenizer.marker = 0;
    tokenizer.intermediate = false;
    tokenizer.alt = alt;
}

// True for the bytes that end a CSI or SS3 sequence.
bool csi_tokenizer_is_final(uint8_t byte) {
    return byte >= 0x40 && byte <= 0x7E;
}

// A byte outside any sequence: an ESC begins one, any other byte is plain.
void csi_tokenizer_ground(CsiTokenizer& tokenizer, uint8_t byte, CsiTokens& out) {
    if (byte == ESC) {
        csi_tokenizer_begin(tokenizer, CsiTokenizerState::escape, false);
        return;
    }
    csi_tokenizer_begin(tokenizer, CsiTokenizerState::ground, false);
    csi_tokenizer_push(tokenizer, CsiTokenKind::byte, byte, out);
}

// Takes a parameter byte (digit, ";", ":", private marker); false for any
// other byte. Each digit is bounded in the wide accumulator before any
// narrowing, so no length of digits wraps around to a small number.
bool csi_tokenizer_collect(CsiTokenizer& tokenizer, uint8_t byte) {
    if (byte >= '0' && byte <= '9') {
        if (tokenizer.parameter_count == 0) tokenizer.parameter_count = 1;
        if (tokenizer.parameter_count <= CSI_TOKENIZER_PARAMETERS) {
            uint32_t& value = tokenizer.parameters[tokenizer.parameter_count - 1];
            value = value * 10 + static_cast<uint32_t>(byte - '0');
            if (value > CSI_TOKENIZER_PARAMETER_LIMIT) value = CSI_TOKENIZER_PARAMETER_LIMIT;
        }
        return true;
    }
    if (byte == ';' || byte == ':') {
        if (tokenizer.parameter_count == 0) tokenizer.parameter_count = 1;
        if (tokenizer.parameter_count < 255) ++tokenizer.parameter_count;
        return true;
    }
    if (byte >= 0x3C && byte <= 0x3F) {
        if (tokenizer.marker == 0) tokenizer.marker = byte;
        return true;
    }
    return false;
}

// A byte inside a sequence that does not end it: an intermediate is
// remembered where `intermediates` allows one; any other byte drops the
// sequence and then counts on its own, except CAN and SUB, which only
// abandon it.
void csi_tokenizer_other(CsiTokenizer& tokenizer, uint8_t byte, bool intermediates, CsiTokens& out) {
    if (intermediates && byte >= 0x20 && byte <= 0x2F) {
        tokenizer.intermediate = true;
        return;
    }
    csi_tokenizer_push(tokenizer, CsiTokenKind::dropped, 0, out);
    tokenizer.state = CsiTokenizerState::ground;
    if (byte != CANCEL && byte != SUBSTITUTE) csi_tokenizer_ground(tokenizer, byte, out);
}

// A byte inside ESC [ ... or ESC O ...: collected, the final byte that
// completes a token of `kind`, or a byte that has no place there.
void csi_tokenizer_sequence(CsiTokenizer& tokenizer, CsiTokenKind kind, uint8_t byte, CsiTokens& out) {
    if (csi_tokenizer_collect(tokenizer, byte)) return;
    if (csi_tokenizer_is_final(byte)) {
        csi_tokenizer_push(tokenizer, kind, byte, out);
        tokenizer.state = CsiTokenizerState::ground;
        return;
    }
    csi_tokenizer_other(tokenizer, byte, true, out);
}

// The key of a cursor, Home or End final byte in its upper-case form, shared
// by ESC [ and ESC O and by xterm's ">" form; CsiKey::none for any other.
CsiKey csi_tokenizer_cursor_final(uint8_t final_byte) {
    switch (final_byte) {
    case 'A': return CsiKey::up;
    case 'B': return CsiKey::down;
    case 'C': return CsiKey::right;
    case 'D': return CsiKey::left;
    case 'H': return CsiKey::home;
    case 'F': return CsiKey::end;
    default: return CsiKey::none;
    }
}

// The key of rxvt's lower-case cursor final byte (shifted in ESC [, with
// Ctrl in ESC O); CsiKey::none for any other.
CsiKey csi_tokenizer_rxvt_final(uint8_t final_byte) {
    switch (final_byte) {
    case 'a': return CsiKey::up;
    case 'b': return CsiKey::down;
    case 'c': return CsiKey::right;
    case 'd': return CsiKey::left;
    default: return CsiKey::none;
    }
}

// The key of a complete CSI token: a cursor final byte (with no marker or
// xterm's ">"), an rxvt final byte, or Home and End in their "~" forms.
CsiKey csi_tokenizer_csi_key(const CsiToken& token) {
    if (token.intermediate) return CsiKey::none;
    if (token.marker == '>') return csi_tokenizer_cursor_final(token.byte);
    if (token.marker != 0) return CsiKey::none;
    if (token.byte != '~') {
        const CsiKey key = csi_tokenizer_cursor_final(token.byte);
        return key != CsiKey::none ? key : csi_tokenizer_rxvt_final(token.byte);
    }
    switch (token.parameters[0]) {
    case 1:
    case 7: return CsiKey::home;
    case 4:
    case 8: return CsiKey::end;
    default: return CsiKey::none;
    }
}

// Where a character key's sequence keeps its code and its modifiers: a row
// for each form a terminal sends.
struct CsiCharacterForm {
    uint8_t final_byte;     // the sequence's final byte
    uint8_t count;          // the parameters it has
    uint16_t first;         // the first parameter's fixed value; 0 when it is the code
    uint8_t code_at;        // the parameter that is the key's code
    uint8_t modifiers_at;   // the parameter that is 1 + the modifier bits
};

constexpr CsiCharacterForm CSI_CHARACTER_FORMS[] = {
    {'~', 3, 27, 2, 1},  // xterm modifyOtherKeys: ESC [ 27 ; modifiers ; code ~
    {'u', 1, 0, 0, 1},   // CSI u without modifiers: ESC [ code u
    {'u', 2, 0, 0, 1},   // CSI u: ESC [ code ; modifiers u
};

// The Ctrl bit of a key's modifier parameter, less one.
constexpr uint16_t CSI_MODIFIER_CTRL = 4;

}  // namespace

CsiTokens csi_tokenizer_feed(CsiTokenizer& tokenizer, uint8_t byte) {
    CsiTokens out;
    switch (tokenizer.state) {
    case CsiTokenizerState::ground:
        csi_tokenizer_ground(tokenizer, byte, out);
        break;
    case CsiTokenizerState::escape:
        if (byte == '[') {
            csi_tokenizer_begin(tokenizer, CsiTokenizerState::csi_entry, false);
        } else if (byte == 'O') {
            csi_tokenizer_begin(tokenizer, CsiTokenizerState::ss3, false);
        } else if (byte == ESC) {
            tokenizer.state = CsiTokenizerState::escape_escape;
        } else {
            // ESC before anything else stood alone, as the Esc key.
            csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
            csi_tokenizer_ground(tokenizer, byte, out);
        }
        break;
    case CsiTokenizerState::escape_escape:
        if (byte == '[') {
            csi_tokenizer_begin(tokenizer, CsiTokenizerState::csi_entry, true);
        } else if (byte == 'O') {
            csi_tokenizer_begin(tokenizer, CsiTokenizerState::ss3, true);
        } else if (byte == ESC) {
            // The oldest of three ESCs can no longer lead a sequence.
            csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
        } else {
            csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
            csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
            csi_tokenizer_ground(tokenizer, byte, out);
        }
        break;
    case CsiTokenizerState::csi_entry:
        if (byte == '[') {
            tokenizer.state = CsiTokenizerState::csi_bracket;
            tokenizer.marker = '[';
        } else if (byte == 'M') {
            tokenizer.state = CsiTokenizerState::mouse;
            tokenizer.mouse_bytes_left = MOUSE_REPORT_BYTES;
        } else {
            tokenizer.state = CsiTokenizerState::csi_parameters;
            csi_tokenizer_sequence(tokenizer, CsiTokenKind::csi, byte, out);
        }
        break;
    case CsiTokenizerState::csi_parameters:
        csi_tokenizer_sequence(tokenizer, CsiTokenKind::csi, byte, out);
        break;
    case CsiTokenizerState::csi_bracket:
        if (csi_tokenizer_is_final(byte)) {
            csi_tokenizer_push(tokenizer, CsiTokenKind::csi, byte, out);
            tokenizer.state = CsiTokenizerState::ground;
        } else {
            csi_tokenizer_other(tokenizer, byte, false, out);
        }
        break;
    case CsiTokenizerState::ss3:
        csi_tokenizer_sequence(tokenizer, CsiTokenKind::ss3, byte, out);
        break;
    case CsiTokenizerState::mouse:
        // The raw bytes are the report's button and place, whatever their value.
        if (--tokenizer.mouse_bytes_left == 0) {
            csi_tokenizer_push(tokenizer, CsiTokenKind::csi, 'M', out);
            tokenizer.state = CsiTokenizerState::ground;
        }
        break;
    }
    return out;
}

CsiTokens csi_tokenizer_pause(CsiTokenizer& tokenizer) {
    CsiTokens out;
    switch (tokenizer.state) {
    case CsiTokenizerState::ground: break;
    case CsiTokenizerState::escape_escape:
        csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
        csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
        break;
    case CsiTokenizerState::escape:
        csi_tokenizer_push(tokenizer, CsiTokenKind::escape, ESC, out);
        break;
    case CsiTokenizerState::csi_entry:
    case CsiTokenizerState::csi_parameters:
    case CsiTokenizerState::csi_bracket:
    case CsiTokenizerState::ss3:
    case CsiTokenizerState::mouse:
        csi_tokenizer_push(tokenizer, CsiTokenKind::dropped, 0, out);
        break;
    }
    tokenizer.state = CsiTokenizerState::ground;
    return out;
}

bool csi_tokenizer_pending(const CsiTokenizer& tokenizer) {
    return tokenizer.state != CsiTokenizerState::ground;
}

bool csi_tokenizer_escape_pending(const CsiTokenizer& tokenizer) {
    return tokenizer.state == CsiTokenizerState::escape || tokenizer.state == CsiTokenizerState::escape_escape;
}

CsiKey csi_tokenizer_key(const CsiToken& token) {
    switch (token.kind) {
    case CsiTokenKind::csi: return csi_tokenizer_csi_key(token);
    case CsiTokenKind::ss3:
        if (token.marker != 0 || token.intermediate) return CsiKey::none;
        if (const CsiKey key = csi_tokenizer_cursor_final(token.byte); key != CsiKey::none) return key;
        return csi_tokenizer_rxvt_final(token.byte);
    case CsiTokenKind::byte:
    case CsiTokenKind::escape:
    case CsiTokenKind::dropped: return CsiKey::none;
    }
    return CsiKey::none;
}

bool csi_tokenizer_character(const CsiToken& token, char32_t& character) {
    if (token.kind != CsiTokenKind::csi || token.marker != 0 || token.intermediate) return false;
    for (const CsiCharacterForm& form : CSI_CHARACTER_FORMS) {
        if (token.byte != form.final_byte || token.parameter_count != form.count) continue;
        if (form.first != 0 && token.parameters[0] != form.first) continue;
        const char32_t code = token.parameters[form.code_at];
        const uint16_t given = form.modifiers_at < form.count ? token.parameters[form.modifiers_at] : 1;
        const uint16_t modifiers = given > 0 ? static_cast<uint16_t>(given - 1) : 0;
        // A code at the bound is some larger one, past every character the PC shows.
        if (code == 0 || code >= CSI_TOKENIZER_PARAMETER_LIMIT) return false;
        const bool letter = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
        character = (modifiers & CSI_MODIFIER_CTRL) != 0 && letter ? (code & 0x1F) : code;
        return true;
    }
    return false;
}
