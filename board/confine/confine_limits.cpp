#include "board/confine/confine_limits.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The address space the calling process holds now, in bytes; 0 when /proc does not say.
uint64_t confine_address_space() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    return read ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Sets `resource` to `soft` and `hard`; false, with `error` naming `what`, when the kernel refuses.
bool confine_set(int resource, rlim_t soft, rlim_t hard, const char* what, std::string& error) {
    const rlimit bound{soft, hard};
    if (setrlimit(resource, &bound) == 0) return true;
    error = std::string("cannot bound the ") + what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

uint32_t confine_cpu_seconds(uint32_t watchdog_s) {
    return watchdog_s == 0 ? 0 : 2 * watchdog_s + 1;
}

bool confine_limit(const ConfineLimits& limits, std::string& error) {
    // The hard value a second after the soft one: SIGXCPU ends the run through
    // its guard, and a module that blocked SIGXCPU too is killed then.
    if (limits.cpu_s > 0 && !confine_set(RLIMIT_CPU, limits.cpu_s, limits.cpu_s + 1, "CPU time", error)) return false;
    // On top of what the process holds already, so that the libraries it maps
    // (and a sanitizer's reserved shadow) are not the module's to pay for.
    if (limits.memory_bytes > 0) {
        const rlim_t most = confine_address_space() + limits.memory_bytes;
        if (!confine_set(RLIMIT_AS, most, most, "address space", error)) return false;
    }
    return true;
}

ConfineBound confine_end_of(const ConfineLimits& limits, int status, const rusage& usage) {
    if (!WIFSIGNALED(status)) return ConfineBound::none;
    const int signal = WTERMSIG(status);
    const long cpu_s = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
    if (limits.cpu_s > 0 && (signal == SIGXCPU || signal == SIGKILL) && cpu_s >= static_cast<long>(limits.cpu_s))
        return ConfineBound::cpu;
    // ru_maxrss is in KiB.
    const uint64_t resident = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    if (limits.memory_bytes > 0 && resident >= limits.memory_bytes / 8 * 7) return ConfineBound::memory;
    return ConfineBound::none;
}

bool confine_memory_spent(const ConfineLimits& limits) {
    if (limits.memory_bytes == 0) return false;
    const size_t probe = limits.memory_bytes / 8;
    void* room = mmap(nullptr, probe, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return errno == ENOMEM;
    munmap(room, probe);
    return false;
}
