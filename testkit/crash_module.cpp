// A module for the fault tests, built to the module interface: it waits for
// keys, crashes on "x", runs on for ever without calling the host on "s",
// computes for 1.5 s of CPU time entering the host every few milliseconds on
// "b", then stores the answer "b"; Enter stores the answer "k".
#include <time.h>

#include "testkit/fixture_exports.h"

// Counted by the endless loop, so that no compiler drops it.
volatile unsigned crash_module_spins = 0;

namespace {

// The CPU time this thread has used, in milliseconds.
long crash_module_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Stores `answer` in the type-ahead buffer.
void crash_module_answer(uint8_t answer) {
    PcRegisters regs{PC_KEYBOARD_STORE_KEY << 8, 0, answer, 0};
    pc_interrupt(PC_VECTOR_KEYBOARD, &regs);
}

}  // namespace

extern "C" {

// Shows a hint, then takes keys until "x" (a crash), "s" (no end), "b" or Enter (an answer).
__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    const auto put_char = reinterpret_cast<HostPutCharFn>(host_ops.slot[HOST_SLOT_PUT_CHAR]);
    const auto poll_key = reinterpret_cast<HostPollKeyFn>(host_ops.slot[HOST_SLOT_POLL_KEY]);
    const auto is_digit = reinterpret_cast<HostIsDigitFn>(host_ops.slot[HOST_SLOT_IS_DIGIT]);
    for (const char* c = "[x crashes] [s spins]"; *c; ++c) put_char(*c);
    for (;;) {
        const uint8_t key = poll_key();
        if (key == 'x') __builtin_trap();
        if (key == 's') {
            // Busy for ever in the module's own code: only a watchdog or a stop ends it.
            for (;;) crash_module_spins = crash_module_spins + 1;
        }
        if (key == 'b') {
            // Long work in the module's own code, entering the host between its steps: no watchdog ends it.
            const long start = crash_module_cpu_ms();
            while (crash_module_cpu_ms() - start < 1500) {
                for (unsigned i = 0; i < (1u << 20); ++i) crash_module_spins = crash_module_spins + 1;
                is_digit('0');
            }
            crash_module_answer('b');
            return 0;
        }
        if (key == '\r') {
            crash_module_answer('k');
            return 0;
        }
    }
}
}
