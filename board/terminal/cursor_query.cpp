// The cursor position report: ESC [ 6 n out, ESC [ row ; column R back.
#include "board/terminal/cursor_query.h"

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <unistd.h>

// Passes every byte it reads through the caller's decoder, so a report split across reads is still
// recognised and the keys around it keep their order. On false, column and row are unchanged, but
// typed may have grown and the decoder may hold half a sequence, so later input must go through
// the same decoder.
bool cursor_query(int input_fd, int output_fd, KeyDecoder& decoder, int timeout_ms,
                  int16_t& column, int16_t& row, std::vector<TerminalKey>& typed) {
    static constexpr char query[] = "\x1b[6n";
    if (write(output_fd, query, sizeof query - 1) != static_cast<ssize_t>(sizeof query - 1))
        return false;
    // Fixed once, so neither typed keys nor interrupted calls lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<TerminalKey> keys;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as time up.
        if (left.count() <= 0) return false;
        pollfd input{input_fd, POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        uint8_t bytes[256];
        const ssize_t count = read(input_fd, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        for (ssize_t i = 0; i < count; ++i) {
            keys.clear();
            key_decoder_feed(decoder, bytes[i], keys);
            for (const TerminalKey& key : keys) {
                if (key.kind != TerminalKey::Kind::cursor_report) {
                    typed.push_back(key);
                    continue;
                }
                // The terminal counts from 1: a report of 5;1 gives row 4, column 0. A reported 0
                // stays 0 instead of becoming -1.
                row = static_cast<int16_t>(key.row > 0 ? key.row - 1 : 0);
                column = static_cast<int16_t>(key.column > 0 ? key.column - 1 : 0);
                // Bytes that came after the report are keys typed ahead.
                for (ssize_t rest = i + 1; rest < count; ++rest)
                    key_decoder_feed(decoder, bytes[rest], typed);
                return true;
            }
        }
    }
}
