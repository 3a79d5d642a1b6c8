// Fuzz target: the local terminal's key decoder on any bytes. The first byte
// chooses UTF-8 or CP437 typing and how often the terminal pauses (every N
// bytes, 0: never); the rest is what the terminal sends. A pause leaves
// nothing pending, and no key is made from nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "board/terminal/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    KeyDecoder decoder;
    decoder.utf8 = (data[0] & 1) != 0;
    const unsigned pause_every = data[0] >> 1;
    std::vector<TerminalKey> keys;
    for (size_t i = 1; i < size; ++i) {
        key_decoder_feed(decoder, data[i], keys);
        if (pause_every != 0 && i % pause_every == 0) {
            key_decoder_pause(decoder, keys);
            if (key_decoder_pending(decoder)) std::abort();
        }
    }
    key_decoder_pause(decoder, keys);
    if (key_decoder_pending(decoder) || keys.size() > size) std::abort();
    return 0;
}
