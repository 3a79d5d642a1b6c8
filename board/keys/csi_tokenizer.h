// The one reader of the escape sequences a terminal sends: the caller's keys
// and the local terminal's keys are both read with it, so that the two never
// disagree about where a sequence ends or what its parameters are. Bytes go
// in one at a time; tokens come out: a plain byte, a lone ESC, a complete
// CSI (ESC [ ... final) or SS3 (ESC O ... final) sequence, or a sequence that
// was dropped unfinished. Each user maps the tokens onto its own keys; which
// sequences are the cursor keys, Home and End is decided here, once.
//
// Recognised forms: ESC [ with parameters (digits, ";", ":"), private
// markers (< = > ?) and intermediates (0x20-0x2F) up to a final byte
// (0x40-0x7E); ESC O likewise; the Linux console's ESC [ [ x; the X10 mouse
// report ESC [ M and its three raw bytes; ESC ESC before a sequence, the form
// of Alt that terminals send as a leading ESC. CAN and SUB abandon a
// sequence; any other byte that has no place in it (a control byte, DEL, a
// high byte) breaks it off and then counts on its own.
#pragma once

#include <cstdint>

// The largest parameter a token carries; larger ones are bounded to it.
inline constexpr uint16_t CSI_TOKENIZER_PARAMETER_LIMIT = 9999;
// The numeric parameters a token keeps: xterm's modifyOtherKeys form of a
// character key (ESC [ 27 ; modifiers ; code ~) has three.
inline constexpr uint8_t CSI_TOKENIZER_PARAMETERS = 3;
// The most tokens one byte or one pause can hand out (ESC ESC x: two ESCs and x).
inline constexpr uint8_t CSI_TOKENIZER_MOST_TOKENS = 3;

enum class CsiTokenKind : uint8_t {
    byte,     // a byte outside any sequence
    escape,   // an ESC that began no sequence: the Esc key
    csi,      // a complete ESC [ ... final sequence
    ss3,      // a complete ESC O ... final sequence
    dropped,  // a begun sequence broken off, abandoned or left unfinished at a pause
};

struct CsiToken {
    CsiTokenKind kind = CsiTokenKind::byte;
    uint8_t byte = 0;                 // the plain byte, or the final byte of a sequence
    uint16_t parameters[CSI_TOKENIZER_PARAMETERS] = {};  // the first numeric parameters, bounded to the limit
    uint8_t parameter_count = 0;      // parameters begun, up to 255
    uint8_t marker = 0;               // the first private marker, '[' for ESC [ [ x; 0 for none
    bool intermediate = false;        // an intermediate byte was seen
    bool alt = false;                 // an ESC came right before the sequence's own ESC
};

// What one byte or one pause hands out, oldest first.
struct CsiTokens {
    CsiToken items[CSI_TOKENIZER_MOST_TOKENS];
    uint8_t count = 0;
};

// Where the tokenizer stands between bytes.
enum class CsiTokenizerState : uint8_t {
    ground,          // between sequences
    escape,          // after ESC
    escape_escape,   // after ESC ESC: Alt before a sequence, or two Esc keys
    csi_entry,       // right after ESC [
    csi_parameters,  // inside ESC [ ..., up to a final byte
    csi_bracket,     // after ESC [ [: a Linux console function key, one byte to go
    ss3,             // after ESC O, up to a final byte
    mouse,           // after ESC [ M: the raw bytes of an X10 mouse report
};

struct CsiTokenizer {
    CsiTokenizerState state = CsiTokenizerState::ground;
    uint32_t parameters[CSI_TOKENIZER_PARAMETERS] = {};  // wide, so a long run of digits is bounded before it is narrowed
    uint8_t parameter_count = 0;
    uint8_t marker = 0;
    bool intermediate = false;
    bool alt = false;
    uint8_t mouse_bytes_left = 0;
};

// The keys the tokens can stand for, whichever form the terminal sent.
enum class CsiKey : uint8_t { none, up, down, right, left, home, end };

// Reads one byte and hands out the tokens it completes.
CsiTokens csi_tokenizer_feed(CsiTokenizer& tokenizer, uint8_t byte);

// The terminal paused: pending ESCs come out as Esc keys, a begun sequence as
// dropped; afterwards nothing is pending.
CsiTokens csi_tokenizer_pause(CsiTokenizer& tokenizer);

// True while bytes are held for a sequence that may still come.
bool csi_tokenizer_pending(const CsiTokenizer& tokenizer);

// True while what is held is only ESCs, which a pause makes Esc keys.
bool csi_tokenizer_escape_pending(const CsiTokenizer& tokenizer);

// The key a complete CSI or SS3 token stands for: cursor keys, Home and End in
// their letter, "~", SS3, rxvt (lower-case) and xterm ">" forms, modifiers
// ignored; CsiKey::none for every other token.
CsiKey csi_tokenizer_key(const CsiToken& token);

// The character a complete CSI token stands for when a terminal sends
// character keys as sequences: xterm's modifyOtherKeys (ESC [ 27 ; m ; code ~)
// and the CSI u form (ESC [ code ; m u). Shift, Alt and the rest are
// ignored, as the code already is the shifted character; Ctrl with a letter
// is that letter's control code (Ctrl-C is 3), as a terminal sends it plainly;
// an Alt's leading ESC is ignored too. False for every other token, for a
// key release (a third CSI u field) and for a code at the parameter bound.
bool csi_tokenizer_character(const CsiToken& token, char32_t& character);
