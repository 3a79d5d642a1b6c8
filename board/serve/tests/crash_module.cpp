// A module for the fault tests, built to the module interface: it waits for
// keys, crashes on "x", runs on for ever without calling the host on "s";
// Enter stores the answer "k".
#include "testkit/fixture_exports.h"

// Counted by the endless loop, so that no compiler drops it.
volatile unsigned crash_module_spins = 0;

extern "C" {

// Shows a hint, then takes keys until "x" (a crash), "s" (no end) or Enter (the answer).
__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    const auto put_char = reinterpret_cast<HostPutCharFn>(host_ops.slot[HOST_SLOT_PUT_CHAR]);
    const auto poll_key = reinterpret_cast<HostPollKeyFn>(host_ops.slot[HOST_SLOT_POLL_KEY]);
    for (const char* c = "[x crashes] [s spins]"; *c; ++c) put_char(*c);
    for (;;) {
        const uint8_t key = poll_key();
        if (key == 'x') __builtin_trap();
        if (key == 's') {
            // Busy for ever in the module's own code: only a watchdog or a stop ends it.
            for (;;) crash_module_spins = crash_module_spins + 1;
        }
        if (key == '\r') {
            PcRegisters regs{PC_KEYBOARD_STORE_KEY << 8, 0, 'k', 0};
            pc_interrupt(PC_VECTOR_KEYBOARD, &regs);
            return 0;
        }
    }
}
}
