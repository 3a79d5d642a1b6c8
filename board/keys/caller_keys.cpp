// The caller's key reader as one state machine: the state and the byte
// decide, in one switch, what the module receives and where the reader goes.
#include "board/keys/caller_keys.h"

namespace {

constexpr uint8_t NUL = 0x00;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t CANCEL = 0x18;  // CAN and SUB abandon a sequence
constexpr uint8_t SUBSTITUTE = 0x1A;
constexpr uint8_t ESC = 0x1B;
constexpr uint16_t PARAMETER_LIMIT = 9999;
constexpr uint8_t MOUSE_REPORT_BYTES = 3;

// Starts a sequence at the ESC that arrived at `now_ms`.
void caller_keys_begin(CallerKeys& keys, int64_t now_ms) {
    keys.state = CallerKeysState::escape;
    keys.started_ms = now_ms;
    keys.first_parameter = 0;
    keys.past_first = false;
    keys.private_marker = false;
    keys.intermediate = false;
}

// Appends ESC [ `final_byte`, the one form of a key the module reads.
void caller_keys_emit_key(std::string& out, char final_byte) {
    out += '\x1b';
    out += '[';
    out += final_byte;
}

// The module's final byte for a cursor, Home or End key's final byte, shared
// by the CSI and SS3 forms; 0 for any other.
char caller_keys_cursor_final(uint8_t final_byte) {
    switch (final_byte) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H': return static_cast<char>(final_byte);
    case 'F': return 'K';  // End as the module reads it
    default: return 0;
    }
}

// The module's final byte for a complete CSI sequence; 0 when it is no key
// the module knows.
char caller_keys_csi_final(const CallerKeys& keys, uint8_t final_byte) {
    if (keys.private_marker || keys.intermediate) return 0;
    if (final_byte != '~') return caller_keys_cursor_final(final_byte);
    switch (keys.first_parameter) {
    case 1:
    case 7: return 'H';
    case 4:
    case 8: return 'K';
    default: return 0;
    }
}

// True for the bytes that end a CSI or SS3 sequence.
bool caller_keys_is_final(uint8_t byte) {
    return byte >= 0x40 && byte <= 0x7E;
}

// Takes a parameter byte of a CSI sequence (digits, ";", ":", private
// markers); false for any other byte.
bool caller_keys_collect(CallerKeys& keys, uint8_t byte) {
    if (byte >= '0' && byte <= '9') {
        if (!keys.past_first) {
            const uint16_t value = static_cast<uint16_t>(keys.first_parameter * 10 + (byte - '0'));
            keys.first_parameter = value > PARAMETER_LIMIT ? PARAMETER_LIMIT : value;
        }
        return true;
    }
    if (byte == ';' || byte == ':') {
        keys.past_first = true;
        return true;
    }
    if (byte >= 0x3C && byte <= 0x3F) {
        keys.private_marker = true;
        return true;
    }
    return false;
}

// A byte between keys: the start of a sequence, an Enter, or a plain byte.
void caller_keys_ground(CallerKeys& keys, uint8_t byte, int64_t now_ms, std::string& out) {
    keys.state = CallerKeysState::ground;
    switch (byte) {
    case ESC: caller_keys_begin(keys, now_ms); return;
    case NUL: return;  // 0 means "no key" to the module's poll
    case CR:
    case LF:
        out += static_cast<char>(CR);
        keys.state = byte == CR ? CallerKeysState::after_cr : CallerKeysState::ground;
        return;
    default: out += static_cast<char>(byte); return;
    }
}

// A byte inside a sequence that neither collects nor ends it: an
// intermediate is remembered; any other byte breaks the sequence off and
// counts on its own, except CAN and SUB, which only abandon it.
void caller_keys_other(CallerKeys& keys, uint8_t byte, int64_t now_ms, std::string& out) {
    if (byte >= 0x20 && byte <= 0x2F) {
        keys.intermediate = true;
        return;
    }
    keys.state = CallerKeysState::ground;
    if (byte != CANCEL && byte != SUBSTITUTE) caller_keys_ground(keys, byte, now_ms, out);
}

}  // namespace

void caller_keys_feed(CallerKeys& keys, uint8_t byte, int64_t now_ms, std::string& out) {
    caller_keys_expire(keys, now_ms, out);
    switch (keys.state) {
    case CallerKeysState::ground:
        caller_keys_ground(keys, byte, now_ms, out);
        return;
    case CallerKeysState::after_cr:
        if (byte == LF || byte == NUL) {
            keys.state = CallerKeysState::ground;
            return;
        }
        caller_keys_ground(keys, byte, now_ms, out);
        return;
    case CallerKeysState::escape:
        if (byte == '[') {
            keys.state = CallerKeysState::csi;
        } else if (byte == 'O') {
            keys.state = CallerKeysState::ss3;
        } else {
            // ESC before anything else stood alone, as the module has always read it.
            out += static_cast<char>(ESC);
            caller_keys_ground(keys, byte, now_ms, out);
        }
        return;
    case CallerKeysState::csi:
        if (caller_keys_collect(keys, byte)) return;
        if (byte == '[' && keys.first_parameter == 0 && !keys.past_first && !keys.private_marker &&
            !keys.intermediate) {
            keys.state = CallerKeysState::csi_bracket;
        } else if (byte == 'M' && keys.first_parameter == 0 && !keys.past_first && !keys.private_marker &&
                   !keys.intermediate) {
            keys.state = CallerKeysState::mouse;
            keys.mouse_bytes_left = MOUSE_REPORT_BYTES;
        } else if (caller_keys_is_final(byte)) {
            if (const char final_byte = caller_keys_csi_final(keys, byte)) caller_keys_emit_key(out, final_byte);
            keys.state = CallerKeysState::ground;
        } else {
            caller_keys_other(keys, byte, now_ms, out);
        }
        return;
    case CallerKeysState::csi_bracket:
        keys.state = CallerKeysState::ground;
        if (!caller_keys_is_final(byte)) caller_keys_ground(keys, byte, now_ms, out);
        return;
    case CallerKeysState::ss3:
        // Parameters in SS3 are modifiers of old xterms (ESC O 5 C): collected and ignored.
        if (caller_keys_collect(keys, byte)) return;
        if (caller_keys_is_final(byte)) {
            const char final_byte = caller_keys_cursor_final(byte);
            if (final_byte != 0 && !keys.private_marker && !keys.intermediate) caller_keys_emit_key(out, final_byte);
            keys.state = CallerKeysState::ground;
        } else {
            caller_keys_other(keys, byte, now_ms, out);
        }
        return;
    case CallerKeysState::mouse:
        if (--keys.mouse_bytes_left == 0) keys.state = CallerKeysState::ground;
        return;
    }
}

int64_t caller_keys_deadline(const CallerKeys& keys) {
    switch (keys.state) {
    case CallerKeysState::ground:
    case CallerKeysState::after_cr: return -1;
    case CallerKeysState::escape: return keys.started_ms + CALLER_KEYS_ESC_WAIT_MS;
    case CallerKeysState::csi:
    case CallerKeysState::csi_bracket:
    case CallerKeysState::ss3:
    case CallerKeysState::mouse: return keys.started_ms + CALLER_KEYS_SEQUENCE_LIMIT_MS;
    }
    return -1;
}

void caller_keys_expire(CallerKeys& keys, int64_t now_ms, std::string& out) {
    const int64_t deadline = caller_keys_deadline(keys);
    if (deadline < 0 || now_ms < deadline) return;
    if (keys.state == CallerKeysState::escape) out += static_cast<char>(ESC);
    keys.state = CallerKeysState::ground;
}
