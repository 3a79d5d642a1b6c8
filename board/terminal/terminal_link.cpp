// The terminal link: reads whatever the terminal has sent, decodes it into
// link events, and answers every flush with one frame in one write.
#include "board/terminal/terminal_link.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "board/frontend/frontend_io.h"
#include "board/terminal/terminal_resize.h"

namespace {

constexpr uint16_t TERMINAL_ESC = 0x1B;

// The link event of a decoded key: Ctrl-C ends the run, so does an ESC typed
// alone where it gives up, and a late cursor report is dropped.
void terminal_link_queue(TerminalLink& link, const TerminalKey& key) {
    if (link.interrupted || link.gave_up) return;  // nothing typed after the end counts
    switch (key.kind) {
    case TerminalKey::Kind::character:
        if (link.esc_gives_up && key.value == TERMINAL_ESC) {
            link.gave_up = true;
            link.events.push_back(LinkEvent{LinkEvent::Kind::end, 0});
            return;
        }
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
    link.decoded.clear();
    for (size_t i = 0; i < count; ++i) key_decoder_feed(link.decoder, bytes[i], link.decoded);
    terminal_link_queue_keys(link, link.decoded);
}

// Milliseconds until an unfinished sequence counts as paused; -1 when none is unfinished.
int terminal_link_pause_left(const TerminalLink& link) {
    if (!key_decoder_pending(link.decoder)) return -1;
    const auto waited = std::chrono::steady_clock::now() - link.last_input;
    const auto left = std::chrono::milliseconds(link.pause_ms) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what the terminal has sent, waiting at most `timeout_ms` (negative:
// no limit) for it or for a resize, which the next frame follows.
void terminal_link_read(TerminalLink& link, int timeout_ms) {
    if (link.gone) return;
    // A descriptor of -1 is not watched.
    pollfd watched[3] = {{link.input_fd, POLLIN, 0}, {link.resize_fd, POLLIN, 0}, {link.wake_fd, POLLIN, 0}};
    const int ready = poll(watched, 3, timeout_ms);
    if (ready <= 0) return;  // time-out, or a signal that changes nothing here
    if ((watched[2].revents & POLLIN) != 0) {
        // A stop was asked for: the run leaves at its next entry into the host, right after this wait.
        char drained[16];
        while (read(link.wake_fd, drained, sizeof drained) > 0) {
        }
        return;
    }
    if ((watched[1].revents & POLLIN) != 0) link.resized = terminal_resize_taken(link.resize_fd);
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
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
    terminal_link_queue_keys(link, keys);
}

// Milliseconds until --timeout's key is due; -1 when none is.
int terminal_link_timeout_left(const TerminalLink& link) {
    if (!link.timing || link.timed_out) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(link.deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// With nothing else to take: --timeout's key once it is due, and the end of
// the run when the module asks for a key again after that one.
void terminal_link_check_timeout(TerminalLink& link) {
    if (!link.events.empty() || !link.timing) return;
    if (link.timed_out) {
        if (link.timeout_unanswered) return;
        link.timeout_unanswered = true;
        link.events.push_back(LinkEvent{LinkEvent::Kind::end, 0});
        return;
    }
    if (terminal_link_timeout_left(link) != 0) return;
    link.timed_out = true;
    link.events.push_back(LinkEvent{LinkEvent::Kind::remote_byte, link.timeout_key});
}

}  // namespace

void terminal_link_time_out(TerminalLink& link, uint32_t milliseconds, uint8_t key) {
    link.timing = true;
    link.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    link.timeout_key = key;
    link.timed_out = false;
    link.timeout_unanswered = false;
}

void terminal_link_init(TerminalLink& link, int input_fd, int output_fd,
                        const EncoderOptions& options, const VirtualPc& pc,
                        const std::vector<TerminalKey>& typed) {
    link.input_fd = input_fd;
    link.output_fd = output_fd;
    link.decoder = KeyDecoder{};
    link.decoder.utf8 = options.charset != EncoderCharset::cp437;  // only a CP437 terminal types CP437 bytes
    screen_encoder_init(link.encoder, options, pc);
    link.events.clear();
    link.last_input = std::chrono::steady_clock::now();
    link.interrupted = false;
    link.gave_up = false;
    link.resized = false;
    link.gone = false;
    link.narrow_columns = 0;
    link.bar_columns = 0;
    terminal_link_queue_keys(link, typed);
}

void terminal_link_queue_keys(TerminalLink& link, const std::vector<TerminalKey>& keys) {
    for (const TerminalKey& key : keys) terminal_link_queue(link, key);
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
        terminal_link_check_timeout(*this);
    }
    if (events.empty()) {
        if (!gone && !interrupted && !gave_up && !timeout_unanswered && narrow_columns == 0) return false;
        event = LinkEvent{LinkEvent::Kind::end, 0};  // a run that ended stays ended
        return true;
    }
    event = events.front();
    events.pop_front();
    return true;
}

void TerminalLink::link_wait(int timeout_ms) {
    if (!events.empty() || gone || interrupted || gave_up || timeout_unanswered || narrow_columns > 0)
        return;  // nothing more to wait for
    // A lone ESC must not wait for the next key, nor --timeout's key: wake when it is due.
    for (const int left : {terminal_link_pause_left(*this), terminal_link_timeout_left(*this)}) {
        if (left >= 0 && (timeout_ms < 0 || left < timeout_ms)) timeout_ms = left;
    }
    terminal_link_read(*this, timeout_ms);
    terminal_link_check_pause(*this);
    terminal_link_check_timeout(*this);
}

void TerminalLink::link_frame(VirtualPc& pc, bool module_running) {
    if (resized) terminal_resize_follow(*this, pc);
    if (narrow_columns > 0) return;  // the run ends: nothing more is drawn
    frame.clear();
    screen_encoder_frame(encoder, pc, module_running, frame);
    if (!frame.empty()) terminal_link_write(*this, frame);
}
