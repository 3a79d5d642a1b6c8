// A module whose file does its deed when it is mapped, in an ELF
// constructor, before any host has called it: built once to spin for ever
// (CONSTRUCTOR_SPINS) and once to crash (CONSTRUCTOR_CRASHES). Otherwise it
// has the module interface's exports and returns at once.
#include "testkit/fixture_exports.h"

// Counted by the endless loop, so that no compiler drops it.
volatile unsigned constructor_module_spins = 0;

// Runs when the file is mapped.
__attribute__((constructor)) void constructor_module_deed() {
#if defined(CONSTRUCTOR_SPINS)
    for (;;) constructor_module_spins = constructor_module_spins + 1;
#else
    __builtin_trap();
#endif
}

extern "C" {

__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    return 0;
}
}
