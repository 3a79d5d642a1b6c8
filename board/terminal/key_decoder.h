// The terminal key decoder: the bytes a terminal sends for typed keys, turned
// into what the local console of the virtual PC hands a session. Pure bytes
// in, keys out; the caller supplies the pauses. The escape sequences are read
// by the tokenizer the caller keys share, so cursor keys in every form it
// knows (modifiers, SS3, xterm's ">", rxvt's lower-case, Alt's leading ESC)
// become the BIOS cursor codes here too, and character keys sent as
// sequences (xterm's modifyOtherKeys, CSI u) the plain character or Ctrl-C.
#pragma once

#include <cstdint>
#include <vector>

#include "board/keys/csi_tokenizer.h"

// BIOS codes of the cursor keys (scan code in the high byte, 0 in the low byte).
inline constexpr uint16_t BIOS_KEY_HOME = 0x4700;
inline constexpr uint16_t BIOS_KEY_UP = 0x4800;
inline constexpr uint16_t BIOS_KEY_LEFT = 0x4B00;
inline constexpr uint16_t BIOS_KEY_RIGHT = 0x4D00;
inline constexpr uint16_t BIOS_KEY_END = 0x4F00;
inline constexpr uint16_t BIOS_KEY_DOWN = 0x5000;

// One decoded key, or the terminal's answer to a cursor position query.
struct TerminalKey {
    enum class Kind : uint8_t {
        character,        // `value` is a CP437 byte for host_poll_key
        local_key,        // `value` is the BIOS code of a cursor key
        interrupt,        // Ctrl-C
        cursor_report,    // `row` and `column`, 1-based, as the terminal reported them
    };
    Kind kind;
    uint16_t value = 0;
    uint16_t row = 0;
    uint16_t column = 0;
};

// Where the character reader stands, above the tokenizer's sequences.
enum class KeyDecoderState : uint8_t {
    ground,  // between characters
    utf8,    // inside a multi-byte UTF-8 character
};

struct KeyDecoder {
    bool utf8 = true;  // typed characters arrive as UTF-8 (else as CP437 bytes)
    KeyDecoderState state = KeyDecoderState::ground;
    CsiTokenizer tokenizer;          // the escape sequences
    char32_t code_point = 0;         // the UTF-8 character so far
    uint8_t continuation_bytes = 0;  // UTF-8 bytes still to come
};

// How long a terminal may pause inside one key's sequence: after that an ESC
// stands alone, as typed.
inline constexpr int KEY_DECODER_PAUSE_MS = 100;

// Decodes one byte from the terminal, appending the keys it completes.
void key_decoder_feed(KeyDecoder& decoder, uint8_t byte, std::vector<TerminalKey>& keys);

// True while a sequence or a UTF-8 character is begun but not finished.
bool key_decoder_pending(const KeyDecoder& decoder);

// The terminal paused inside a sequence: each pending ESC (one, or two of
// ESC ESC) becomes the character 27, anything else unfinished is dropped.
void key_decoder_pause(KeyDecoder& decoder, std::vector<TerminalKey>& keys);
