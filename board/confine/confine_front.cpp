#include "board/confine/confine_front.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "board/confine/confine.h"

namespace {

// Allowed whatever their arguments: they act on descriptors and memory the
// front already holds, on time and randomness (libssh's crypto), on its
// signal mask, signal stack and end. A name this architecture lacks is passed over.
constexpr const char* CONFINE_FRONT_ALLOWED[] = {
    "read",          "write",          "readv",         "writev",          "recvfrom",
    "recvmsg",       "sendto",         "sendmsg",       "poll",            "ppoll",
    "epoll_wait",    "epoll_pwait",    "epoll_ctl",     "close",           "shutdown",
    "setsockopt",    "getsockopt",     "getsockname",   "getpeername",     "clock_gettime",
    "clock_getres",  "gettimeofday",   "nanosleep",     "clock_nanosleep", "brk",
    "munmap",        "mremap",         "madvise",       "futex",           "getrandom",
    "getpid",        "gettid",         "rt_sigprocmask", "rt_sigreturn",   "restart_syscall",
    "sched_yield",   "exit",           "exit_group",    "lseek",           "fstat",
    "sigaltstack",
    // The spare descriptors the front holds while it accepts (board/port/front_process.h).
    "pipe2",
};

// The ioctl requests of the loop: bytes waiting, bytes unsent, blocking.
constexpr std::array<unsigned long, 3> CONFINE_FRONT_IOCTLS = {FIONREAD, SIOCOUTQ, FIONBIO};

// The fcntl commands of the loop: the descriptor's flags and its close-on-exec.
constexpr std::array<int, 4> CONFINE_FRONT_FCNTLS = {F_GETFL, F_SETFL, F_GETFD, F_SETFD};

// The kernel reads these arguments as 32 bits (a descriptor, a request, a
// family): only those bits are compared, as the kernel would see them.
constexpr uint64_t CONFINE_FRONT_LOW_32 = 0xFFFFFFFFu;

// Lets `name` through when its argument `index` is `value` in the bits of `mask`; 0 or a negative errno.
int confine_front_allow_when(scmp_filter_ctx filter, const char* name, unsigned index, uint64_t mask,
                             uint64_t value) {
    const scmp_arg_cmp compare{index, SCMP_CMP_MASKED_EQ, mask, value};
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name(name), 1, &compare);
}

// Adds every rule of the front's filter; 0 or the first negative errno.
int confine_front_rules(scmp_filter_ctx filter, int listener) {
    int failed = 0;
    const auto keep = [&failed](int result) {
        if (failed == 0 && result < 0) failed = result;
    };
    for (const char* name : CONFINE_FRONT_ALLOWED) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR) keep(seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0));
    }
    // Callers come from the SSH listener and nowhere else.
    keep(confine_front_allow_when(filter, "accept4", 0, CONFINE_FRONT_LOW_32, static_cast<uint64_t>(listener)));
    // Each caller handed on gets a local packet pair; no other socket is made.
    keep(confine_front_allow_when(filter, "socketpair", 0, CONFINE_FRONT_LOW_32, AF_UNIX));
    for (const char* name : {"mmap", "mprotect"}) keep(confine_front_allow_when(filter, name, 2, PROT_EXEC, 0));
    for (const unsigned long request : CONFINE_FRONT_IOCTLS)
        keep(confine_front_allow_when(filter, "ioctl", 1, CONFINE_FRONT_LOW_32, request));
    for (const int command : CONFINE_FRONT_FCNTLS)
        keep(confine_front_allow_when(filter, "fcntl", 1, CONFINE_FRONT_LOW_32, static_cast<uint64_t>(command)));
    // The C library's fstat asks newfstatat with an empty path; the filter
    // cannot read a path, so it fails instead, which stdio takes in its stride.
    keep(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), seccomp_syscall_resolve_name("newfstatat"), 0));
    return failed;
}

}  // namespace

bool confine_front_enter(int listener, std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        error = "cannot build the SSH front's seccomp filter";
        return false;
    }
    // A call of another architecture's numbering (int 0x80, x32) is killed too.
    int result = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (result == 0) result = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (result == 0) result = confine_front_rules(filter, listener);
    if (result < 0) {
        seccomp_release(filter);
        error = std::string("cannot build the SSH front's seccomp filter: ") + std::strerror(-result);
        return false;
    }
    if (!confine_drop_privileges(error)) {
        seccomp_release(filter);
        return false;
    }
    result = seccomp_load(filter);
    seccomp_release(filter);
    if (result < 0) {
        error = std::string("the kernel refuses the SSH front's seccomp filter: ") + std::strerror(-result);
        return false;
    }
    return true;
}
