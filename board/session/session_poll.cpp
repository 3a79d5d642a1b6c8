#include "board/session/session_poll.h"

#include "board/ops/ops_context.h"
#include "board/session/session_guard.h"

SessionPoll* session_poll_state = nullptr;

namespace {

constexpr uint8_t POLL_ESC = 0x1B;
constexpr uint8_t POLL_EMPTY = 0;

// What one input event makes of the poll in progress.
enum class PollStep : uint8_t {
    deliver,       // return the byte
    return_empty,  // return 0: a local key was taken and now waits for read_key
    wait_on,       // nothing for the module; keep waiting
};

// Leaves the module: the run is over as soon as the caller is gone.
[[noreturn]] void session_poll_abandon(SessionPoll& poll) {
    ops_trace_call(ops_context->trace, "host_poll_key", {}, trace_text("END"));
    std::longjmp(poll.abandon, 1);
}

// Acts on one input event; END does not return.
PollStep session_poll_event(SessionPoll& poll, const LinkEvent& event, uint8_t& byte) {
    switch (event.kind) {
    case LinkEvent::Kind::remote_byte:
        byte = static_cast<uint8_t>(event.value);
        return PollStep::deliver;
    case LinkEvent::Kind::local_key:
        if (ops_call_local_key_handler(event.value) == 0) return PollStep::wait_on;
        poll.local_key_taken = true;
        return PollStep::return_empty;
    case LinkEvent::Kind::end:
        session_poll_abandon(poll);
    }
    return PollStep::wait_on;
}

// Tells the link whether the module may be inside its wait behind an ESC, when that changes.
void session_poll_tell_behind_esc(SessionPoll& poll, bool waiting) {
    if (poll.behind_esc_told == waiting) return;
    poll.behind_esc_told = waiting;
    poll.link->link_behind_esc(waiting);
}

// Hands a byte over, traced; an ESC means the next empty polls may fall
// inside the module's wait behind it, which lasts the ESC wait from now.
uint8_t session_poll_deliver(SessionPoll& poll, uint8_t byte) {
    poll.esc_polls_left = byte == POLL_ESC ? SESSION_ESC_WAIT_POLLS : 0;
    session_poll_tell_behind_esc(poll, byte == POLL_ESC);
    if (byte == POLL_ESC) poll.esc_deadline_ms = poll.link->link_clock_ms() + poll.esc_wait_ms;
    ops_trace_call(ops_context->trace, "host_poll_key", {}, trace_number(byte));
    return byte;
}

// Ends the poll empty, traced; inside the ESC wait it is one of the module's
// counted polls, outside it read_key has now seen any local key taken.
uint8_t session_poll_empty(SessionPoll& poll) {
    if (poll.esc_polls_left > 0) {
        poll.esc_polls_left--;
        if (poll.esc_polls_left == 0) session_poll_tell_behind_esc(poll, false);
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
        // Every turn is an entry into the host: a stop asked for while the poll waited leaves here.
        session_guard_entered();
        // Once the ESC wait's time is over, the rest of its polls get what is
        // held already: the wait's one sleep has just asked the device.
        const bool wait_over = poll.esc_polls_left > 0 && poll.esc_deadline_ms <= poll.link->link_clock_ms();
        if (wait_over ? poll.link->link_take_held(event) : poll.link->link_take(event)) {
            switch (session_poll_event(poll, event, byte)) {
            case PollStep::deliver: return session_poll_deliver(poll, byte);
            case PollStep::return_empty: return session_poll_empty(poll);
            case PollStep::wait_on: continue;
            }
        }
        if (poll.esc_polls_left > 0) {
            // The module counts these polls; a cursor sequence that arrives in
            // pieces within the wait is still one key. A wake-up that brought
            // no event (a telnet command, half a key) waits on for the rest.
            const int64_t left_ms = poll.esc_deadline_ms - poll.link->link_clock_ms();
            if (left_ms <= 0) return session_poll_empty(poll);
            poll.link->link_wait(static_cast<int>(left_ms));
            continue;
        }
        if (poll.local_key_taken) return session_poll_empty(poll);
        poll.link->link_frame(*ops_context->pc, true);
        poll.link->link_wait(-1);
    }
}
