/*
 * Plays a list of events against a clock that only link_wait moves. link_take hands over an event
 * whose time has come, and link_wait jumps toward the next one. An unlimited wait with nothing
 * left sets `used_up`, after which each link_take gives the end event.
 */
#include "board/script/script_link.h"

#include <algorithm>
#include <utility>

ScriptLink::ScriptLink(std::vector<ScriptEvent> script) : events(std::move(script)) {
    if (!events.empty()) next_due_ms = events.front().delay_ms;
}

int64_t ScriptLink::link_clock_ms() {
    return static_cast<int64_t>(clock_ms);
}

bool ScriptLink::link_take(LinkEvent& event) {
    if (used_up) {
        event = LinkEvent{LinkEvent::Kind::end, 0};
        return true;
    }
    if (next == events.size() || next_due_ms > clock_ms) return false;
    event = events[next++].event;
    // Delays are relative, so due times add up from the start of the run: delays 0 and 5 fall due
    // at 0 and 5 ms, however late the first event was taken.
    if (next < events.size()) next_due_ms += events[next].delay_ms;
    return true;
}

void ScriptLink::link_wait(int timeout_ms) {
    const bool event_to_come = next < events.size();
    if (timeout_ms >= 0) {
        const uint64_t limit = clock_ms + static_cast<uint64_t>(timeout_ms);
        // The outer max keeps the clock from going back when the next event is already overdue.
        clock_ms = event_to_come ? std::max(clock_ms, std::min(limit, next_due_ms)) : limit;
    } else if (event_to_come) {
        clock_ms = std::max(clock_ms, next_due_ms);
    } else {
        used_up = true;
    }
}

void ScriptLink::link_frame(VirtualPc&, bool) {}
