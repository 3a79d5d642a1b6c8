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
//   ESC [ H, ESC [ 1 ~, ESC [ 7 ~, ESC O H         ESC [ H
//   ESC [ F, ESC [ 4 ~, ESC [ 8 ~, ESC O F         ESC [ K
//   any other complete sequence                    nothing
//   ESC and nothing within CALLER_KEYS_ESC_WAIT_MS ESC
//   CR LF, CR NUL, CR, LF                          CR
#pragma once

#include <cstdint>
#include <string>

// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
inline constexpr int64_t CALLER_KEYS_ESC_WAIT_MS = 50;
// How long a begun sequence may take to reach its final byte; after that it is dropped.
inline constexpr int64_t CALLER_KEYS_SEQUENCE_LIMIT_MS = 1000;

// Where the reader stands between the caller's bytes.
enum class CallerKeysState : uint8_t {
    ground,       // between keys
    after_cr,     // the last byte was CR: an LF or NUL right behind it belongs to the same Enter
    escape,       // after ESC: a sequence begins, or the Esc key if nothing follows in time
    csi,          // after ESC [: parameter and intermediate bytes up to a final byte
    csi_bracket,  // after ESC [ [: a Linux console function key, one byte to go
    ss3,          // after ESC O: up to a final byte
    mouse,        // after ESC [ M: the three raw bytes of a mouse report
};

struct CallerKeys {
    CallerKeysState state = CallerKeysState::ground;
    int64_t started_ms = 0;        // when the ESC of the sequence in progress arrived
    uint16_t first_parameter = 0;  // the first numeric parameter of a CSI sequence
    bool past_first = false;       // a ";" or ":" seen: later digits are not the first parameter's
    bool private_marker = false;   // "<", "=", ">" or "?" seen: a report, never a key
    bool intermediate = false;     // an intermediate byte seen: no key has one
    uint8_t mouse_bytes_left = 0;  // raw bytes of a mouse report still to skip
};

// Reads one byte that arrived from the caller at `now_ms`, appending to `out`
// what the module is to receive. A wait or bound that ran out before `now_ms`
// is settled first, as caller_keys_expire would have.
void caller_keys_feed(CallerKeys& keys, uint8_t byte, int64_t now_ms, std::string& out);

// The time at which a pending ESC or sequence must be settled by
// caller_keys_expire; -1 when nothing is pending.
int64_t caller_keys_deadline(const CallerKeys& keys);

// Settles what has waited past its time at `now_ms`: a lone ESC becomes the
// Esc key, a sequence without a final byte is dropped.
void caller_keys_expire(CallerKeys& keys, int64_t now_ms, std::string& out);
