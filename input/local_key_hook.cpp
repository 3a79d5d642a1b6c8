/*
 * Keeps one local cursor key for read_key to collect; another arriving before then replaces it,
 * and other keys leave the slot untouched.
 */
#include "input/input.h"
#include "input/key_codes.h"

uint8_t local_key_pending = 0;
int16_t local_key_code = 0;

namespace {

constexpr int16_t LOCAL_CURSOR_KEYS[] = {KEY_HOME, KEY_UP, KEY_LEFT, KEY_RIGHT, KEY_END, KEY_DOWN};

}  // namespace

int16_t local_key_hook(int16_t key) {
    for (const int16_t cursor_key : LOCAL_CURSOR_KEYS) {
        if (key == cursor_key) {
            local_key_pending = 1;
            local_key_code = key;
            return 1;
        }
    }
    return 0;
}
