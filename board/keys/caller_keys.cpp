// The caller's key reader: the tokenizer finds the sequences, and the tokens
// become what the module's key reader knows; Enter's line forms are the one
// state of its own.
#include "board/keys/caller_keys.h"

#include <algorithm>

namespace {

constexpr uint8_t NUL = 0x00;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t ESC = 0x1B;

// Appends the module's form of `key`: ESC [ and its final byte (K for End).
void caller_keys_emit_key(std::string& out, CsiKey key) {
    out += '\x1b';
    out += '[';
    switch (key) {
    case CsiKey::up: out += 'A'; return;
    case CsiKey::down: out += 'B'; return;
    case CsiKey::right: out += 'C'; return;
    case CsiKey::left: out += 'D'; return;
    case CsiKey::home: out += 'H'; return;
    case CsiKey::end: out += 'K'; return;
    case CsiKey::none: return;
    }
}

// A plain byte between keys: an Enter, NUL (nothing), or the byte itself.
void caller_keys_ground(CallerKeys& keys, uint8_t byte, std::string& out) {
    keys.state = CallerKeysState::ground;
    switch (byte) {
    case NUL: return;  // 0 means "no key" to the module's poll
    case CR:
        out += static_cast<char>(CR);
        keys.state = CallerKeysState::after_cr;
        return;
    case LF: out += static_cast<char>(CR); return;
    default: out += static_cast<char>(byte); return;
    }
}

// A plain byte, read in the state the last one left.
void caller_keys_byte(CallerKeys& keys, uint8_t byte, std::string& out) {
    switch (keys.state) {
    case CallerKeysState::after_cr:
        keys.state = CallerKeysState::ground;
        if (byte == LF || byte == NUL) return;  // the rest of the Enter that CR began
        caller_keys_ground(keys, byte, out);
        return;
    case CallerKeysState::ground:
        caller_keys_ground(keys, byte, out);
        return;
    }
}

// A character key sent as a sequence, as its plain bytes would have come:
// ASCII read as a plain byte (Ctrl-C, Enter included), any other character
// as UTF-8, the form of the terminals that send such sequences.
void caller_keys_character(CallerKeys& keys, char32_t character, std::string& out) {
    if (character < 0x80) {
        caller_keys_byte(keys, static_cast<uint8_t>(character), out);
        return;
    }
    keys.state = CallerKeysState::ground;
    if (character < 0x800) {
        out += static_cast<char>(0xC0 | (character >> 6));
    } else {
        out += static_cast<char>(0xE0 | (character >> 12));
        out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (character & 0x3F));
}

// One token: a key the module knows comes out in its form, a character key
// as its plain bytes, a sequence that is neither comes out as nothing, and an
// ESC that led such a sequence stood alone, as the Esc key.
void caller_keys_take(CallerKeys& keys, const CsiToken& token, std::string& out) {
    switch (token.kind) {
    case CsiTokenKind::byte:
        caller_keys_byte(keys, token.byte, out);
        return;
    case CsiTokenKind::escape:
        keys.state = CallerKeysState::ground;
        out += static_cast<char>(ESC);
        return;
    case CsiTokenKind::csi:
    case CsiTokenKind::ss3:
    case CsiTokenKind::dropped:
        keys.state = CallerKeysState::ground;
        if (const CsiKey key = csi_tokenizer_key(token); key != CsiKey::none) {
            caller_keys_emit_key(out, key);
        } else if (char32_t character = 0; csi_tokenizer_character(token, character)) {
            caller_keys_character(keys, character, out);
        } else if (token.alt) {
            out += static_cast<char>(ESC);
        }
        return;
    }
}

// Takes every token of `tokens` in order.
void caller_keys_take_all(CallerKeys& keys, const CsiTokens& tokens, std::string& out) {
    for (uint8_t i = 0; i < tokens.count; ++i) caller_keys_take(keys, tokens.items[i], out);
}

}  // namespace

void caller_keys_feed(CallerKeys& keys, uint8_t byte, int64_t now_ms, std::string& out) {
    caller_keys_expire(keys, now_ms, out);
    const CsiTokens tokens = csi_tokenizer_feed(keys.tokenizer, byte);
    if (byte == ESC && csi_tokenizer_escape_pending(keys.tokenizer)) keys.started_ms = now_ms;
    caller_keys_take_all(keys, tokens, out);
}

int64_t caller_keys_deadline(const CallerKeys& keys) {
    if (!csi_tokenizer_pending(keys.tokenizer)) return -1;
    if (csi_tokenizer_escape_pending(keys.tokenizer)) return keys.started_ms + keys.esc_wait_ms;
    return keys.started_ms + std::max(keys.esc_wait_ms, CALLER_KEYS_SEQUENCE_LIMIT_MS);
}

void caller_keys_expire(CallerKeys& keys, int64_t now_ms, std::string& out) {
    const int64_t deadline = caller_keys_deadline(keys);
    if (deadline < 0 || now_ms < deadline) return;
    caller_keys_take_all(keys, csi_tokenizer_pause(keys.tokenizer), out);
}
