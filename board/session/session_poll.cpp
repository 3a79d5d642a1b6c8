#include "board/session/session_poll.h"

#include "board/ops/ops_context.h"

SessionPoll* session_poll_state = nullptr;

namespace {

constexpr uint8_t POLL_ESC = 0x1B;
constexpr uint8_t POLL_EMPTY = 0;

// What one input event makes of the poll in progress.
enum PollStep : uint8_t {
    POLL_DELIVER,       // return the byte
    POLL_RETURN_EMPTY,  // return 0: a local key was taken and now waits for read_key
    POLL_WAIT_ON,       // nothing for the module; keep waiting
};

// Leaves the module: the run is over as soon as the caller is gone.
[[noreturn]] void session_poll_abandon(SessionPoll& poll) {
    ops_trace_call(ops_context->trace, "host_poll_key", {}, trace_text("END"));
    std::longjmp(poll.abandon, 1);
}

// Acts on one input event; END does not return.
PollStep session_poll_event(SessionPoll& poll, const LinkEvent& event, uint8_t& byte) {
    switch (event.kind) {
    case LinkEvent::REMOTE_BYTE:
        byte = static_cast<uint8_t>(event.value);
        return POLL_DELIVER;
    case LinkEvent::LOCAL_KEY:
        if (ops_call_local_key_handler(event.value) == 0) return POLL_WAIT_ON;
        poll.local_key_taken = true;
        return POLL_RETURN_EMPTY;
    case LinkEvent::END:
        session_poll_abandon(poll);
    }
    return POLL_WAIT_ON;
}

// Hands a byte over, traced; an ESC means the next empty polls may fall
// inside the module's wait behind it.
uint8_t session_poll_deliver(SessionPoll& poll, uint8_t byte) {
    poll.esc_polls_left = byte == POLL_ESC ? SESSION_ESC_WAIT_POLLS : 0;
    ops_trace_call(ops_context->trace, "host_poll_key", {}, trace_number(byte));
    return byte;
}

// Ends the poll empty, traced; inside the ESC wait it is one of the module's
// counted polls, outside it read_key has now seen any local key taken.
uint8_t session_poll_empty(SessionPoll& poll) {
    if (poll.esc_polls_left > 0) {
        poll.esc_polls_left--;
    } else {
        poll.local_key_taken = false;
    }
    ops_trace_call(ops_context->trace, "host_poll_key", {}, trace_number(POLL_EMPTY));
    return POLL_EMPTY;
}

}  // namespace

uint8_t session_poll_key() {
    SessionPoll& poll = *session_poll_state;
    LinkEvent event{};
    uint8_t byte = POLL_EMPTY;
    for (;;) {
        if (poll.link->link_take(event)) {
            switch (session_poll_event(poll, event, byte)) {
            case POLL_DELIVER: return session_poll_deliver(poll, byte);
            case POLL_RETURN_EMPTY: return session_poll_empty(poll);
            case POLL_WAIT_ON: continue;
            }
        }
        if (poll.esc_polls_left > 0) {
            // The module counts these polls; a cursor sequence that arrives in
            // pieces within its wait is still one key.
            poll.link->link_wait(SESSION_ESC_POLL_MS);
            if (poll.link->link_take(event) && session_poll_event(poll, event, byte) == POLL_DELIVER) {
                return session_poll_deliver(poll, byte);
            }
            return session_poll_empty(poll);
        }
        if (poll.local_key_taken) return session_poll_empty(poll);
        poll.link->link_frame(*ops_context->pc, true);
        poll.link->link_wait(-1);
    }
}
