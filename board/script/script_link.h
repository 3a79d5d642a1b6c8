// The headless front end: a BoardLink that plays a script on a virtual clock.
// Waiting costs no real time: link_wait moves the clock, so a pause in the
// script and the ESC wait take no real time, and a run is repeatable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/script/script_text.h"
#include "board/session/board_link.h"

struct ScriptLink final : BoardLink {
    std::vector<ScriptEvent> events;
    size_t next = 0;           // the next event to hand over
    uint64_t clock_ms = 0;     // virtual time since the run started
    uint64_t next_due_ms = 0;  // when the next event arrives
    bool used_up = false;      // the module waited with nothing left to come

    explicit ScriptLink(std::vector<ScriptEvent> script);
    // The virtual clock.
    int64_t link_clock_ms() override;
    // The next event once the clock has reached it; END once the script is used up.
    bool link_take(LinkEvent& event) override;
    // Moves the clock by `timeout_ms` or to the next event, whichever comes
    // first; without limit, to the next event. With none left to wait for
    // without limit, the script is used up.
    void link_wait(int timeout_ms) override;
    // Headless, there is nothing to show: the screen is read from the session after the run.
    void link_frame(VirtualPc& pc, bool module_running) override;
};
