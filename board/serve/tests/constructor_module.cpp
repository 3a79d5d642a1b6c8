// A module whose file does its deed when it is mapped, in an ELF
// constructor, before any host has called it: built once to spin for ever
// (CONSTRUCTOR_SPINS), once to crash (CONSTRUCTOR_CRASHES) and once to take
// 2 GB, a MiB at a time from the system, each page written, a failed
// mapping too (CONSTRUCTOR_ALLOCATES). Otherwise it has the module
// interface's exports and returns at once.
#include <sys/mman.h>

#include <cstddef>

#include "testkit/fixture_exports.h"

// Counted by the endless loop, so that no compiler drops it.
volatile unsigned constructor_module_spins = 0;

// Runs when the file is mapped.
__attribute__((constructor)) void constructor_module_deed() {
#if defined(CONSTRUCTOR_SPINS)
    for (;;) constructor_module_spins = constructor_module_spins + 1;
#elif defined(CONSTRUCTOR_ALLOCATES)
    constexpr size_t step = 1 << 20;
    for (size_t taken = 0; taken < (size_t{2} << 30); taken += step) {
        auto* block = static_cast<volatile char*>(
            mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (size_t page = 0; page < step; page += 4096) block[page] = 1;
    }
#else
    __builtin_trap();
#endif
}

extern "C" {

__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    return 0;
}
}
