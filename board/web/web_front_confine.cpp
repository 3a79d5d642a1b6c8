// The filter is libseccomp's. It ends the front at a forbidden call: the
// front runs no plug-in code to stop and go on after, and the server's log
// then says the web door's process ended.
#include "board/web/web_front_confine.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <array>
#include <cstring>

#include "board/confine/confine.h"

namespace {

// Allowed whatever their arguments: they act on descriptors and memory the
// front already holds, on the connections it accepts, on time, or on its
// own end. A name this architecture lacks is passed over.
constexpr const char* WEB_FRONT_ALLOWED[] = {
    "read",          "write",          "readv",          "writev",        "recvfrom",     "recvmsg",
    "sendto",        "sendmsg",        "accept",         "accept4",       "shutdown",     "close",
    "epoll_wait",    "epoll_pwait",    "epoll_pwait2",   "epoll_ctl",     "timerfd_settime",
    "timerfd_gettime", "clock_gettime", "clock_nanosleep", "nanosleep",   "getsockname",  "getpeername",
    "setsockopt",    "getsockopt",     "brk",            "munmap",        "mremap",       "madvise",
    "futex",         "rt_sigprocmask", "rt_sigreturn",   "sched_yield",   "restart_syscall",
    "getpid",        "gettid",         "exit",           "exit_group",
    // The spare descriptors let go while the front is out of them, taken back after (port_front_spare_take).
    "pipe2",
};

// The ioctl requests of the front's sockets: blocking or not, bytes waiting.
constexpr std::array<unsigned long, 2> WEB_FRONT_IOCTLS = {FIONBIO, FIONREAD};

// The fcntl commands of the front's sockets: the descriptor's flags and its close-on-exec.
constexpr std::array<int, 4> WEB_FRONT_FCNTLS = {F_GETFL, F_SETFL, F_GETFD, F_SETFD};

// The kernel reads a request and a command as 32 bits: only those are compared.
constexpr uint64_t WEB_FRONT_LOW_32 = 0xFFFFFFFFu;

// Lets `name` through when its argument `index` is `value` in the bits of `mask`; 0 or a negative errno.
int web_front_allow_when(scmp_filter_ctx filter, const char* name, unsigned index, uint64_t mask, uint64_t value) {
    const scmp_arg_cmp compare{index, SCMP_CMP_MASKED_EQ, mask, value};
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name(name), 1, &compare);
}

// Adds every rule of the front's filter; 0 or the first negative errno.
int web_front_rules(scmp_filter_ctx filter) {
    int failed = 0;
    const auto keep = [&failed](int result) {
        if (failed == 0 && result < 0) failed = result;
    };
    for (const char* name : WEB_FRONT_ALLOWED) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR) keep(seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0));
    }
    // Memory the front maps or changes never becomes executable: no code but its own.
    for (const char* name : {"mmap", "mprotect"}) keep(web_front_allow_when(filter, name, 2, PROT_EXEC, 0));
    for (const unsigned long request : WEB_FRONT_IOCTLS)
        keep(web_front_allow_when(filter, "ioctl", 1, WEB_FRONT_LOW_32, request));
    for (const int command : WEB_FRONT_FCNTLS)
        keep(web_front_allow_when(filter, "fcntl", 1, WEB_FRONT_LOW_32, static_cast<uint64_t>(command)));
    return failed;
}

}  // namespace

bool web_front_confine(std::string& error) {
    if (!confine_drop_privileges(error)) return false;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        error = "cannot build the web front's seccomp filter";
        return false;
    }
    // A call of another architecture's numbering (int 0x80, x32) ends the front too.
    int result = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (result == 0) result = web_front_rules(filter);
    if (result == 0) result = seccomp_load(filter);
    seccomp_release(filter);
    if (result < 0) {
        error = std::string("the kernel refuses the web front's seccomp filter: ") + std::strerror(-result);
        return false;
    }
    return true;
}
