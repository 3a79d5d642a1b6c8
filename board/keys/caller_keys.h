// The keys a caller's terminal sends, made into what the module's key reader
// understands. Terminals of today send cursor keys with modifiers, in SS3
// form, keypad and function keys, mouse and focus reports; the module knows
// only ESC [ A/B/C/D/H/K, ESC, and plain bytes. Whole escape sequences are
// read (joined across packets), cursor keys and Home/End come out in the one
// form the module reads, every other sequence comes out as nothing, and an
// Enter in any of its line forms comes out as one CR.
//
// Pure bytes in, bytes out: the caller of these functions passes the time of
// each byte, and calls caller_keys_expire when caller_keys_deadline is due,
// so the lone-ESC wait and the sequence bound need no clock or socket here.
//
//   caller sends                                   module receives
//   ESC [ A..D (any parameters), ESC O A..D        ESC [ A..D
//   ESC [ > 1 ; 5 A..D (xterm modifyCursorKeys:3)  ESC [ A..D
//   ESC [ a..d, ESC O a..d (rxvt Shift, Ctrl)      ESC [ A..D
//   ESC [ H, ESC [ 1 ~, ESC [ 7 ~, ESC O H         ESC [ H
//   ESC [ F, ESC [ 4 ~, ESC [ 8 ~, ESC O F         ESC [ K
//   ESC [ 27 ; m ; code ~ (xterm modifyOtherKeys)  the character (Ctrl+letter: its control code)
//   ESC [ code ; m u, ESC [ code u (CSI u)         the same
//   ESC before any of these (Alt)                  the same key
//   any other complete sequence                    nothing (ESC first, when ESC led it)
//   ESC and nothing within the ESC wait            ESC
//   CR LF, CR NUL, CR, LF                          CR
#pragma once

#include <cstdint>
#include <string>

#include "board/keys/csi_tokenizer.h"

// How long a lone ESC waits for the rest of a sequence before it counts as
// the Esc key, unless the reader is told otherwise: as long as the module's
// own wait behind an ESC, so that a key whose bytes arrive apart, as slowly
// as the module would still take them, is still one key.
inline constexpr int64_t CALLER_KEYS_ESC_WAIT_MS = 1000;
// How long a begun sequence may take to reach its final byte; after that it is dropped.
inline constexpr int64_t CALLER_KEYS_SEQUENCE_LIMIT_MS = 1000;

// Where the reader stands between the caller's bytes, above the tokenizer.
enum class CallerKeysState : uint8_t {
    ground,    // between keys
    after_cr,  // the last byte was CR: an LF or NUL right behind it belongs to the same Enter
};

struct CallerKeys {
    CsiTokenizer tokenizer;                           // the escape sequences
    CallerKeysState state = CallerKeysState::ground;  // the Enter forms
    int64_t started_ms = 0;                           // when the last ESC of what is pending arrived
    int64_t esc_wait_ms = CALLER_KEYS_ESC_WAIT_MS;    // a lone ESC's wait for the rest of its key
};

// Reads one byte that arrived from the caller at `now_ms`, appending to `out`
// what the module is to receive. A wait or bound that ran out before `now_ms`
// is settled first, as caller_keys_expire would have.
void caller_keys_feed(CallerKeys& keys, uint8_t byte, int64_t now_ms, std::string& out);

// The time at which a pending ESC or sequence must be settled by
// caller_keys_expire (a begun sequence has at least the ESC wait too); -1
// when nothing is pending.
int64_t caller_keys_deadline(const CallerKeys& keys);

// Settles what has waited past its time at `now_ms`: a lone ESC becomes the
// Esc key, a sequence without a final byte is dropped.
void caller_keys_expire(CallerKeys& keys, int64_t now_ms, std::string& out);
