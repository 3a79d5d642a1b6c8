#include "host/host_ops.h"
#include "input/input.h"
#include "input/key_codes.h"

namespace {

// Where the decoder stands in an ANSI cursor sequence.
enum class KeyState : uint8_t { plain, esc, csi };

constexpr int16_t KEY_NONE = 0;
constexpr int16_t BRACKET = 0x5B;
// How many polls a character behind an ESC may take to arrive.
constexpr uint16_t ESC_WAIT_POLLS = 1000;

// A polled byte widened with its sign.
int16_t key_poll() {
    return static_cast<int8_t>(host_poll_key());
}

// The extended key a final character of ESC [ stands for, or the character itself.
int16_t key_final(int16_t c) {
    switch (c) {
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case 'H': return KEY_HOME;
    case 'K': return KEY_END;  // the End key as the ANSI terminals of the boards' day sent it
    default: return c;
    }
}

}  // namespace

int16_t read_key(void) {
    KeyState state = KeyState::plain;
    int16_t current = KEY_NONE;
    for (;;) {
        // Open wait: the poll comes first, the pending local key only on an empty poll.
        while (current == KEY_NONE) {
            current = key_poll();
            if (current == KEY_NONE && local_key_pending) {
                local_key_pending = 0;
                return local_key_code;
            }
        }
        switch (state) {
        case KeyState::plain: {
            if (current != KEY_ESC) return current;
            int16_t next = KEY_NONE;
            for (uint16_t poll = 0; poll < ESC_WAIT_POLLS && next == KEY_NONE; poll++) {
                next = key_poll();
            }
            if (next == KEY_NONE) return KEY_ESC;
            state = KeyState::esc;
            current = next;
            break;
        }
        case KeyState::esc:
            if (current != BRACKET) return current;
            state = KeyState::csi;
            current = KEY_NONE;
            break;
        case KeyState::csi:
            return key_final(current);
        }
    }
}
