// What a front end (the local terminal, a headless script, a telnet caller)
// gives a board session: input events to take, and a place for the screen.
#pragma once

#include <chrono>
#include <cstdint>

struct VirtualPc;

// One piece of input from a front end.
struct LinkEvent {
    enum class Kind : uint8_t {
        remote_byte,  // a byte for host_poll_key
        local_key,    // a 16-bit PC BIOS key code pressed at the local console
        end,          // the caller is gone (hang-up, Ctrl-C, idle time-out, script used up)
    };
    Kind kind;
    uint16_t value;
};

struct BoardLink {
    virtual ~BoardLink() = default;
    // Milliseconds on the clock that link_wait's time-outs run on; a real
    // clock unless the link keeps time of its own.
    virtual int64_t link_clock_ms() {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
    // Takes the next waiting input event without waiting; false when none waits.
    virtual bool link_take(LinkEvent& event) = 0;
    // Takes the next input event the link already holds, asking no device:
    // what the module's polls get once its wait behind an ESC is over, when
    // asking again could only cost time. A link that holds nothing of its
    // own asks as link_take does.
    virtual bool link_take_held(LinkEvent& event) { return link_take(event); }
    // Waits until input may be waiting or `timeout_ms` has passed (negative: no limit).
    virtual void link_wait(int timeout_ms) = 0;
    // The screen at a flush point; the front end sends what changed in one write
    // and clears the PC's record of changes once it has.
    // `module_running` is false at the last flush, after the module returned.
    virtual void link_frame(VirtualPc& pc, bool module_running) = 0;
    // The module may be inside its wait behind an ESC just handed over
    // (`waiting`), or that wait is over. A link whose input is whole escape
    // sequences holds one back meanwhile, so the module reads the ESC alone.
    virtual void link_behind_esc(bool waiting) { (void)waiting; }
};
