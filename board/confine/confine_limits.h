// The kernel's bounds on a process that runs module code, set before the
// module is mapped with hard values that the process, holding no
// capability, cannot lift again: its CPU time in all (RLIMIT_CPU) and the
// address space it may add (RLIMIT_AS). They hold whatever the module does
// to the watchdog's signal or its timer, and whatever it allocates.
//
//   ConfineLimits limits{confine_cpu_seconds(watchdog_s), max_memory};
//   if (!confine_limit(limits, error)) { refuse }
//   ... map and run the module ...
//   (the parent) confine_end_of(limits, status, usage) names a bound that ended it
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

// The address space a run may add to what its process holds as the module is mapped: 64 MiB.
inline constexpr uint64_t CONFINE_DEFAULT_MEMORY = 64ull << 20;

struct ConfineLimits {
    uint32_t cpu_s = 0;         // the process's CPU seconds before SIGXCPU; killed a second later; 0: no bound
    uint64_t memory_bytes = 0;  // the address space it may add; 0: no bound
};

// Which bound ended a process, as its parent tells from its end.
enum class ConfineBound : uint8_t {
    none,
    cpu,     // it spent its CPU time
    memory,  // it died with its address space used up
};

// The CPU bound of a process whose module is watched for `watchdog_s`: the
// measuring run and the real one may each spend the watchdog time, and a
// second more; 0 (no bound) for no watchdog.
uint32_t confine_cpu_seconds(uint32_t watchdog_s);

// Sets the bounds of `limits` on the calling process, both soft and hard
// values; false, with `error` saying why, when the kernel refuses.
bool confine_limit(const ConfineLimits& limits, std::string& error);

// The bound that ended a process which ran under `limits` and ended with
// wait status `status` and `usage`: the CPU bound when a signal ended it
// (SIGXCPU, or SIGKILL at the hard value) after its CPU time; the memory
// bound when a signal ended it with its resident memory near the bound.
ConfineBound confine_end_of(const ConfineLimits& limits, int status, const rusage& usage);

// True when the calling process has less than an eighth of its memory
// bound left to map: a crash then is taken for the end of its memory.
bool confine_memory_spent(const ConfineLimits& limits);
