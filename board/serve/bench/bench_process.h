// What the serve benchmarks read of a process from /proc.
#pragma once

#include <sys/types.h>

// Private_Clean + Private_Dirty of a process, in KiB.
long bench_private_kib(pid_t pid);

// User plus system CPU time of a process so far, in clock ticks.
long bench_cpu_ticks(pid_t pid);
