// The terminal link: reads whatever the terminal has sent, decodes it into
// link events, and answers every flush with one frame in one write.
#include "board/terminal/terminal_link.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "board/frontend/frontend_io.h"

namespace {

// The link event of a decoded key: Ctrl-C ends the run, a late cursor report is dropped.
void terminal_link_queue(TerminalLink& link, const TerminalKey& key) {
    if (link.interrupted) return;  // nothing typed after Ctrl-C counts
    switch (key.kind) {
    case TerminalKey::Kind::character:
        link.events.push_back(LinkEvent{LinkEvent::Kind::remote_byte, key.value});
        return;
    case TerminalKey::Kind::local_key:
        link.events.push_back(LinkEvent{LinkEvent::Kind::local_key, key.value});
        return;
    case TerminalKey::Kind::interrupt:
        link.interrupted = true;
        link.events.push_back(LinkEvent{LinkEvent::Kind::end, 0});
        return;
    case TerminalKey::Kind::cursor_report:
        return;  // a late answer to the start query
    }
}

// Decodes bytes read from the terminal into queued events.
void terminal_link_decode(TerminalLink& link, const uint8_t* bytes, size_t count) {
    std::vector<TerminalKey> keys;
    for (size_t i = 0; i < count; ++i) key_decoder_feed(link.decoder, bytes[i], keys);
    for (const TerminalKey& key : keys) terminal_link_queue(link, key);
}

// Milliseconds until an unfinished sequence counts as paused; -1 when none is unfinished.
int terminal_link_pause_left(const TerminalLink& link) {
    if (!key_decoder_pending(link.decoder)) return -1;
    const auto waited = std::chrono::steady_clock::now() - link.last_input;
    const auto left = std::chrono::milliseconds(link.pause_ms) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what the terminal has sent, waiting at most `timeout_ms` (negative: no limit) for it.
void terminal_link_read(TerminalLink& link, int timeout_ms) {
    if (link.gone) return;
    pollfd input{link.input_fd, POLLIN, 0};
    const int ready = poll(&input, 1, timeout_ms);
    if (ready <= 0) return;  // time-out, or a signal that changes nothing here
    uint8_t bytes[512];
    const ssize_t count = read(link.input_fd, bytes, sizeof bytes);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
        link.gone = true;
        link.events.push_back(LinkEvent{LinkEvent::Kind::end, 0});
        return;
    }
    link.last_input = std::chrono::steady_clock::now();
    terminal_link_decode(link, bytes, static_cast<size_t>(count));
}

// A sequence left unfinished for the pause becomes what was typed alone.
void terminal_link_check_pause(TerminalLink& link) {
    if (terminal_link_pause_left(link) != 0) return;
    std::vector<TerminalKey> keys;
    key_decoder_pause(link.decoder, keys);
    for (const TerminalKey& key : keys) terminal_link_queue(link, key);
}

}  // namespace

void terminal_link_init(TerminalLink& link, int input_fd, int output_fd,
                        const EncoderOptions& options, const VirtualPc& pc,
                        const std::vector<TerminalKey>& typed) {
    link.input_fd = input_fd;
    link.output_fd = output_fd;
    link.decoder = KeyDecoder{};
    link.decoder.utf8 = options.charset == EncoderCharset::utf8;
    screen_encoder_init(link.encoder, options, pc);
    link.events.clear();
    link.last_input = std::chrono::steady_clock::now();
    link.interrupted = false;
    link.gone = false;
    for (const TerminalKey& key : typed) terminal_link_queue(link, key);
}

bool terminal_link_write(TerminalLink& link, const std::string& bytes) {
    if (link.gone) return false;
    if (frontend_write_all(link.output_fd, bytes)) return true;
    link.gone = true;
    link.events.push_back(LinkEvent{LinkEvent::Kind::end, 0});
    return false;
}

bool TerminalLink::link_take(LinkEvent& event) {
    if (events.empty()) {
        terminal_link_read(*this, 0);
        terminal_link_check_pause(*this);
    }
    if (events.empty()) {
        if (!gone && !interrupted) return false;
        event = LinkEvent{LinkEvent::Kind::end, 0};  // a run that ended stays ended
        return true;
    }
    event = events.front();
    events.pop_front();
    return true;
}

void TerminalLink::link_wait(int timeout_ms) {
    if (!events.empty() || gone) return;
    // A lone ESC must not wait for the next key: wake when its pause is over.
    const int pause_left = terminal_link_pause_left(*this);
    if (pause_left >= 0 && (timeout_ms < 0 || pause_left < timeout_ms)) timeout_ms = pause_left;
    terminal_link_read(*this, timeout_ms);
    terminal_link_check_pause(*this);
}

void TerminalLink::link_frame(VirtualPc& pc, bool module_running) {
    frame.clear();
    screen_encoder_frame(encoder, pc, module_running, frame);
    if (!frame.empty()) terminal_link_write(*this, frame);
}
