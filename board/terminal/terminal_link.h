// The local console of `board run` as a BoardLink: keys typed at a terminal
// in, frames of the screen encoder out. It works on any pair of file
// descriptors, so tests drive it through pipes instead of a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board/encoder/screen_encoder.h"
#include "board/session/board_link.h"
#include "board/terminal/key_decoder.h"

struct TerminalLink final : BoardLink {
    int input_fd = -1;
    int output_fd = -1;
    int resize_fd = -1;  // readable once the terminal was resized (terminal_resize.h); -1: not watched
    int wake_fd = -1;    // readable once Ctrl-C asked the run to stop (tty_mode.h); -1: not watched
    KeyDecoder decoder;
    ScreenEncoder encoder;
    std::deque<LinkEvent> events;  // decoded, not yet taken
    std::vector<TerminalKey> decoded;  // the keys of the last read, kept to reuse its storage
    std::chrono::steady_clock::time_point last_input{};  // when the last byte arrived
    int pause_ms = KEY_DECODER_PAUSE_MS;  // a pause this long ends an unfinished sequence
    bool interrupted = false;  // Ctrl-C was typed
    bool esc_gives_up = false; // an ESC typed alone ends the run instead of reaching the module
    bool gave_up = false;      // it did
    bool resized = false;      // the next frame first moves the drawing onto the resized terminal
    bool gone = false;         // the terminal closed, or a write to it failed
    // The window was resized narrower than the bar: the run ends, as one that
    // starts in such a window is refused, instead of drawing a clipped bar.
    int16_t narrow_columns = 0;  // the window's width then; 0 while it is wide enough
    int16_t bar_columns = 0;     // the bar's width then
    // --timeout: once `deadline` has passed with no answer, `timeout_key` is
    // handed to the module as if typed, once.
    bool timing = false;
    std::chrono::steady_clock::time_point deadline{};
    uint8_t timeout_key = '\r';
    bool timed_out = false;           // the key was handed over
    bool timeout_unanswered = false;  // the module asked for another key after it: it is no answer there
    std::string frame;         // the one buffer of each frame

    bool link_take(LinkEvent& event) override;
    void link_wait(int timeout_ms) override;
    void link_frame(VirtualPc& pc, bool module_running) override;
};

// Prepares `link` to serve the virtual PC `pc` on a terminal that shows it as
// it is, with the given encoder options; keys already typed are queued first.
void terminal_link_init(TerminalLink& link, int input_fd, int output_fd,
                        const EncoderOptions& options, const VirtualPc& pc,
                        const std::vector<TerminalKey>& typed);

// Writes all of `bytes` to the terminal; false (and the link gone) when it cannot.
bool terminal_link_write(TerminalLink& link, const std::string& bytes);

// Starts the clock of --timeout: after `milliseconds` with no answer, `key`
// (Enter, or an answer's hotkey) reaches the module as if typed; when the
// module asks for a key after it, the run ends (timeout_unanswered).
void terminal_link_time_out(TerminalLink& link, uint32_t milliseconds, uint8_t key);

// Queues keys typed while the link was not reading, as if it had read them.
void terminal_link_queue_keys(TerminalLink& link, const std::vector<TerminalKey>& keys);
