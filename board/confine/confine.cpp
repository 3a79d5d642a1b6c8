// The filter is libseccomp's; the SIGSYS handler hands a trapped call to the
// running module's guard, which leaves the module as its watchdog does.
#include "board/confine/confine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>

#include "board/session/session_guard.h"

namespace {

// Allowed whatever their arguments: they act on descriptors and memory the
// process already holds, on time, or on its own signals and end. A name this
// architecture lacks (select on arm64) is passed over.
constexpr const char* CONFINE_ALLOWED[] = {
    "read",          "write",           "readv",          "writev",         "recvfrom",
    "recvmsg",       "sendto",          "sendmsg",        "poll",           "ppoll",
    "select",        "pselect6",        "epoll_wait",     "epoll_pwait",    "epoll_ctl",
    "clock_gettime", "clock_getres",    "gettimeofday",   "nanosleep",      "clock_nanosleep",
    "brk",           "munmap",          "mremap",         "madvise",
    "rt_sigprocmask", "rt_sigreturn",   "sigaltstack",    "setitimer",      "getitimer",
    "timerfd_settime", "timerfd_gettime", "exit",         "exit_group",     "close",
    "shutdown",      "getpid",          "gettid",         "getppid",        "futex",
    "getrandom",     "sched_yield",     "restart_syscall", "lseek",         "fstat",
    "getsockopt",    "setsockopt",      "getsockname",    "getpeername",
};

// The ioctl requests of a node's loop: bytes waiting, bytes unsent, blocking, the window's size.
constexpr std::array<unsigned long, 4> CONFINE_IOCTLS = {FIONREAD, SIOCOUTQ, FIONBIO, TIOCGWINSZ};

// The ioctl requests of tcgetattr and tcsetattr.
constexpr std::array<unsigned long, 4> CONFINE_TERMINAL_IOCTLS = {TCGETS, TCSETS, TCSETSW, TCSETSF};

// The fcntl commands of a node's loop: the descriptor's flags and its close-on-exec.
constexpr std::array<int, 4> CONFINE_FCNTLS = {F_GETFL, F_SETFL, F_GETFD, F_SETFD};

// The kernel reads these arguments as 32 bits (a pid, a request, a command):
// only those bits are compared, as the kernel would see them.
constexpr uint64_t CONFINE_LOW_32 = 0xFFFFFFFFu;

// The signals whose handlers a confined process keeps: the forbidden call's,
// the watchdog's looks, the CPU bound's warning (board/session/session_guard.h).
constexpr std::array<int, 3> CONFINE_HELD_SIGNALS = {SIGSYS, SIGPROF, SIGXCPU};

// The highest signal number there is (the last real-time one).
constexpr int CONFINE_LAST_SIGNAL = _NSIG - 1;

// SIGSYS: a trapped call leaves the running module; without a run the
// process ends by SIGSYS, as it would without a handler (the kernel reset
// the handler as it called it: nothing confined may change SIGSYS's).
void confine_on_forbidden(int, siginfo_t* info, void*) {
    session_guard_forbid(info->si_syscall, info->si_arch);
    raise(SIGSYS);
}

// Lets `name` through when its argument `index` is `value` in the bits of `mask`; 0 or a negative errno.
int confine_allow_when(scmp_filter_ctx filter, const char* name, unsigned index, uint64_t mask, uint64_t value) {
    const scmp_arg_cmp compare{index, SCMP_CMP_MASKED_EQ, mask, value};
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name(name), 1, &compare);
}

// Adds every rule of the filter; 0 or the first negative errno.
int confine_rules(scmp_filter_ctx filter, const ConfineOptions& options, pid_t self) {
    int failed = 0;
    const auto keep = [&failed](int result) {
        if (failed == 0 && result < 0) failed = result;
    };
    const auto allow = [&](const char* name) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR) keep(seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0));
    };
    for (const char* name : CONFINE_ALLOWED) allow(name);
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized build's runtime probes memory by writing it into a pipe of
    // its own (UBSan's check of a virtual call): such a build allows the pipe.
    allow("pipe2");
#endif
    // Memory the process maps or changes never becomes executable: no code
    // but what was loaded before the filter.
    for (const char* name : {"mmap", "mprotect"}) keep(confine_allow_when(filter, name, 2, PROT_EXEC, 0));
    for (const unsigned long request : CONFINE_IOCTLS) keep(confine_allow_when(filter, "ioctl", 1, CONFINE_LOW_32, request));
    if (options.terminal_modes) {
        for (const unsigned long request : CONFINE_TERMINAL_IOCTLS)
            keep(confine_allow_when(filter, "ioctl", 1, CONFINE_LOW_32, request));
    }
    for (const int command : CONFINE_FCNTLS)
        keep(confine_allow_when(filter, "fcntl", 1, CONFINE_LOW_32, static_cast<uint64_t>(command)));
    // Every signal's handling may change but those of the host's guards: the
    // forbidden call's, the watchdog's looks and the CPU bound's warning stay,
    // whatever a module asks (it could ignore them, or catch them and go on).
    // Each run of signals let through is split into aligned blocks of a power
    // of two, one masked comparison each, instead of a rule for every signal:
    // a filter of a tenth the size, which every node builds and loads.
    const auto held = [](int signal) {
        return std::find(CONFINE_HELD_SIGNALS.begin(), CONFINE_HELD_SIGNALS.end(), signal) != CONFINE_HELD_SIGNALS.end();
    };
    const int sigaction_call = seccomp_syscall_resolve_name("rt_sigaction");
    for (int first = 1; first <= CONFINE_LAST_SIGNAL;) {
        if (held(first)) {
            const scmp_arg_cmp compare{0, SCMP_CMP_MASKED_EQ, CONFINE_LOW_32, static_cast<uint64_t>(first)};
            keep(seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), sigaction_call, 1, &compare));
            ++first;
            continue;
        }
        int last = first;
        while (last < CONFINE_LAST_SIGNAL && !held(last + 1)) ++last;
        for (int at = first; at <= last;) {
            int size = 1;
            while (at % (2 * size) == 0 && at + 2 * size - 1 <= last) size *= 2;
            const uint64_t mask = CONFINE_LOW_32 & ~static_cast<uint64_t>(size - 1);
            const scmp_arg_cmp compare{0, SCMP_CMP_MASKED_EQ, mask, static_cast<uint64_t>(at)};
            keep(seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, sigaction_call, 1, &compare));
            at += size;
        }
        first = last + 1;
    }
    // Signals only to the process itself (raise, and board run's ending signals).
    for (const char* name : {"kill", "tkill", "tgkill"})
        keep(confine_allow_when(filter, name, 0, CONFINE_LOW_32, static_cast<uint64_t>(self)));
    // The C library's fstat asks newfstatat with the descriptor's empty
    // path, as stdio does of the host's own files; the filter cannot read a
    // path, so every newfstatat fails instead, which stdio takes in its stride.
    keep(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), seccomp_syscall_resolve_name("newfstatat"), 0));
    return failed;
}

}  // namespace

bool confine_build(const ConfineOptions& options, ConfineProgram& built, std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
    if (filter == nullptr) {
        error = "cannot build the seccomp filter";
        return false;
    }
    const pid_t self = getpid();
    // A call of another architecture's numbering (int 0x80, x32) is trapped too.
    int result = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP);
    if (result == 0) result = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (result == 0) result = confine_rules(filter, options, self);
    // libseccomp hands the program over only through a descriptor: a file in memory takes it.
    const int file = result == 0 ? memfd_create("board-filter", MFD_CLOEXEC) : -1;
    if (result == 0 && file < 0) result = -errno;
    if (result == 0) result = seccomp_export_bpf(filter, file);
    seccomp_release(filter);
    const off_t size = result == 0 ? lseek(file, 0, SEEK_END) : -1;
    if (result == 0 && (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0)) result = -EINVAL;
    if (result == 0) {
        built.program.resize(static_cast<size_t>(size) / sizeof(sock_filter));
        if (pread(file, built.program.data(), static_cast<size_t>(size), 0) != size) result = errno != 0 ? -errno : -EIO;
    }
    if (file >= 0) close(file);
    if (result < 0) {
        built.program.clear();
        error = std::string("cannot build the seccomp filter: ") + std::strerror(-result);
        return false;
    }
    built.process = self;
    built.options = options;
    return true;
}

bool confine_drop_privileges(std::string& error) {
    // Once dropped, never held again, in this process or a child forked
    // after (no exec can grant any back): a spawner drops for all its nodes.
    static bool dropped = false;
    if (dropped) return true;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("cannot set no-new-privileges: ") + std::strerror(errno);
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> held{};
    if (syscall(SYS_capget, &header, held.data()) != 0) {
        error = std::string("cannot read the capabilities: ") + std::strerror(errno);
        return false;
    }
    const bool any = std::any_of(held.begin(), held.end(), [](const __user_cap_data_struct& word) {
        return (word.effective | word.permitted | word.inheritable) != 0;
    });
    if (!any) {
        dropped = true;
        return true;
    }
    // The bounding set first, while CAP_SETPCAP allows it: no program run
    // later could be granted a capability from it. Securebits are left
    // alone: with no-new-privileges and an empty bounding set, even root's
    // exec regains nothing.
    for (unsigned long capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EPERM) {
            error = std::string("cannot drop the capability bounding set: ") + std::strerror(errno);
            return false;
        }
    }
    // Ambient capabilities go with the permitted ones.
    const std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    if (syscall(SYS_capset, &header, none.data()) != 0) {
        error = std::string("cannot drop the capabilities: ") + std::strerror(errno);
        return false;
    }
    dropped = true;
    return true;
}

bool confine_enter(const ConfineOptions& options, std::string& error, const ConfineProgram* built) {
    ConfineProgram own;
    const bool fits = built != nullptr && built->process == getpid() &&
                      built->options.terminal_modes == options.terminal_modes && !built->program.empty();
    if (!fits) {
        if (!confine_build(options, own, error)) return false;
        built = &own;
    }
    if (!confine_drop_privileges(error)) return false;
    // The guard's handlers go in while they still may: the filter refuses any change of them.
    session_guard_install();
    struct sigaction forbidden {};
    forbidden.sa_sigaction = &confine_on_forbidden;
    // Reset as it is called: a forbidden call outside a run ends the process by SIGSYS.
    forbidden.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&forbidden.sa_mask);
    struct sigaction previous {};
    sigaction(SIGSYS, &forbidden, &previous);
    sock_fprog program{};
    program.len = static_cast<unsigned short>(built->program.size());
    program.filter = const_cast<sock_filter*>(built->program.data());
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        error = std::string("the kernel refuses the seccomp filter: ") + std::strerror(errno);
        sigaction(SIGSYS, &previous, nullptr);
        return false;
    }
    return true;
}

std::string confine_call_name(int number, uint32_t arch) {
    char* name = seccomp_syscall_resolve_num_arch(arch, number);
    if (name == nullptr) return "system call " + std::to_string(number);
    std::string text = name;
    std::free(name);
    return text;
}
