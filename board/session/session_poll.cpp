#include "board/session/session_poll.h"

#include "board/host/host_context.h"

SessionPoll* session_poll_state = nullptr;

namespace {

constexpr uint8_t POLL_ESC = 0x1B;
constexpr uint8_t POLL_EMPTY = 0;

// What one input event makes of the poll in progress.
enum PollStep : uint8_t {
    POLL_DELIVER,  // return the byte
    POLL_RETURN_EMPTY,  // return 0: a local key was taken and now waits for read_key
    POLL_WAIT_ON,  // nothing for the module; keep waiting
};

// Leaves the module: the run is over as soon as the caller is gone.
[[noreturn]] void session_poll_abandon(SessionPoll& poll) {
    host_trace_call(host_context->trace, "host_poll_key", {}, trace_text("END"));
    std::longjmp(poll.abandon, 1);
}

PollStep session_poll_event(SessionPoll& poll, const LinkEvent& event, uint8_t& byte) {
    switch (event.kind) {
    case LinkEvent::REMOTE_BYTE:
        byte = static_cast<uint8_t>(event.value);
        return POLL_DELIVER;
    case LinkEvent::LOCAL_KEY:
        return host_call_local_key_handler(event.value) != 0 ? POLL_RETURN_EMPTY : POLL_WAIT_ON;
    case LinkEvent::END:
        session_poll_abandon(poll);
    }
    return POLL_WAIT_ON;
}

// Ends the poll with `byte` (0 for an empty poll), traced; a byte handed over
// decides whether the next empty polls may fall inside the wait behind an ESC.
uint8_t session_poll_return(SessionPoll& poll, uint8_t byte, bool handed_over) {
    if (handed_over) poll.esc_polls_left = byte == POLL_ESC ? SESSION_ESC_WAIT_POLLS : 0;
    host_trace_call(host_context->trace, "host_poll_key", {}, trace_number(byte));
    return byte;
}

}  // namespace

uint8_t session_poll_key() {
    SessionPoll& poll = *session_poll_state;
    LinkEvent event{};
    uint8_t byte = POLL_EMPTY;
    for (;;) {
        if (poll.link->link_take(event)) {
            switch (session_poll_event(poll, event, byte)) {
            case POLL_DELIVER: return session_poll_return(poll, byte, true);
            case POLL_RETURN_EMPTY: return session_poll_return(poll, POLL_EMPTY, false);
            case POLL_WAIT_ON: continue;
            }
        }
        if (poll.esc_polls_left > 0) {
            // The module counts these polls; a cursor sequence that arrives in
            // pieces within its wait is still one key.
            poll.esc_polls_left--;
            poll.link->link_wait(SESSION_ESC_POLL_MS);
            if (poll.link->link_take(event) && session_poll_event(poll, event, byte) == POLL_DELIVER) {
                return session_poll_return(poll, byte, true);
            }
            return session_poll_return(poll, POLL_EMPTY, false);
        }
        poll.link->link_frame(*host_context->pc, true);
        poll.link->link_wait(-1);
    }
}
