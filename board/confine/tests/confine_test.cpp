// The filter's argument checks, each in a confined child of the test; then
// each hostile module through the board program, confined and not: what its
// deed left behind (bytes of /etc/passwd on the screen, a connection to a
// listener of the test, a marker file, a secret found) and how the run ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <seccomp.h>

#include "board/confine/confine.h"
#include "board/confine/confine_front.h"

namespace {

// ---- the filter, in process ------------------------------------------------

constexpr int CONFINE_REFUSED = 99;  // the child's status when the kernel refuses the filter

struct FilterCase {
    const char* name;
    bool terminal_modes;        // ConfineOptions::terminal_modes
    std::function<int()> deed;  // done confined; what it returns is the child's exit status
    bool trapped;               // the child ends by SIGSYS instead
};

class ConfineFilter : public testing::TestWithParam<FilterCase> {};

// Runs `deed` in a child confined by `enter`, and checks that it was trapped or exited 0, as `trapped` says.
void confine_expect(const std::function<bool()>& enter, const std::function<int()>& deed, bool trapped) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!enter()) _exit(CONFINE_REFUSED);
        _exit(deed());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == CONFINE_REFUSED) << "the kernel refuses the filter";
    if (trapped) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGSYS);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_P(ConfineFilter, LetsThroughOnlyWhatANodeNeeds) {
    const FilterCase& c = GetParam();
    confine_expect(
        [&] {
            std::string error;
            return confine_enter(ConfineOptions{.terminal_modes = c.terminal_modes}, error);
        },
        c.deed, c.trapped);
}

// A filter built ahead, as a node waiting for its caller builds it, is the
// one loaded only when it was built for the same process and options;
// otherwise one is built anew, so that the process may still signal itself
// and do what its options ask.
TEST(ConfineFilterBuiltAhead, IsLoadedOnlyWhereItFits) {
    const auto kill_itself = [] { return kill(getpid(), 0); };
    const auto terminal_modes = [] {
        termios mode{};
        tcgetattr(STDIN_FILENO, &mode);
        return 0;
    };
    struct Case {
        const char* name;
        bool by_parent;        // built by the test's process instead of the confined child
        bool built_terminal;   // the options it was built with
        bool asked_terminal;   // the options confine_enter is asked for
        std::function<int()> deed;
        bool trapped;
    };
    const Case cases[] = {
        {"built here, a forbidden call", false, false, false, [] { return open("/etc/passwd", O_RDONLY); }, true},
        {"built here, a signal to itself", false, false, false, kill_itself, false},
        {"built by another process, a signal to itself", true, false, false, kill_itself, false},
        {"built without the terminal's modes, asked with them", false, false, true, terminal_modes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ConfineProgram parents;
        ASSERT_TRUE(confine_build(ConfineOptions{.terminal_modes = c.built_terminal}, parents, error)) << error;
        confine_expect(
            [&] {
                ConfineProgram own;
                std::string why;
                if (!c.by_parent && !confine_build(ConfineOptions{.terminal_modes = c.built_terminal}, own, why))
                    return false;
                return confine_enter(ConfineOptions{.terminal_modes = c.asked_terminal}, why,
                                     c.by_parent ? &parents : &own);
            },
            c.deed, c.trapped);
    }
}

// A fresh page of anonymous memory with `protection`; 0 when mapped.
int map_page(int protection) {
    return mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? 1 : 0;
}

// open("/etc/passwd") through the i386 entry (int 0x80, eax 5), its path in
// memory below 4 GiB, which is all of a pointer that entry reads.
int open_through_int80() {
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return 1;
    std::strcpy(static_cast<char*>(low), "/etc/passwd");
    long result = 5;
    asm volatile("int $0x80" : "+a"(result) : "b"(reinterpret_cast<long>(low)), "c"(0L), "d"(0L) : "memory");
    return 0;
}

// openat("/etc/passwd") in the x32 numbering (257 with the bit 0x40000000).
int open_through_x32() {
    static const char path[] = "/etc/passwd";
    long result = 0x40000000L | 257;
    asm volatile("syscall" : "+a"(result) : "D"(long{AT_FDCWD}), "S"(path), "d"(0L) : "rcx", "r11", "memory");
    return 0;
}

// The calls' own results do not matter (standard input may be no
// terminal): only whether the filter let them through.
INSTANTIATE_TEST_SUITE_P(
    Calls, ConfineFilter,
    testing::Values(
        FilterCase{"write", false, [] { return static_cast<int>(write(STDERR_FILENO, "", 0)); }, false},
        FilterCase{"open", false, [] { return open("/etc/passwd", O_RDONLY); }, true},
        FilterCase{"getuid", false, [] { return static_cast<int>(getuid()); }, true},
        FilterCase{"mmap_read_write", false, [] { return map_page(PROT_READ | PROT_WRITE); }, false},
        FilterCase{"mmap_executable", false, [] { return map_page(PROT_READ | PROT_EXEC); }, true},
        FilterCase{"mprotect_executable", false,
                   [] {
                       void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                       return mprotect(page, 4096, PROT_READ | PROT_EXEC);
                   },
                   true},
        FilterCase{"ioctl_bytes_waiting", false,
                   [] {
                       int waiting = 0;
                       ioctl(STDIN_FILENO, FIONREAD, &waiting);
                       return 0;
                   },
                   false},
        FilterCase{"ioctl_window_size", false,
                   [] {
                       winsize size{};
                       ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
                       return 0;
                   },
                   false},
        FilterCase{"ioctl_injecting_input", false,
                   [] {
                       const char byte = 'x';
                       return ioctl(STDIN_FILENO, TIOCSTI, &byte);
                   },
                   true},
        FilterCase{"ioctl_injecting_input_with_the_terminal_modes", true,
                   [] {
                       const char byte = 'x';
                       return ioctl(STDIN_FILENO, TIOCSTI, &byte);
                   },
                   true},
        FilterCase{"open_through_int80", false, open_through_int80, true},
        FilterCase{"open_through_x32", false, open_through_x32, true},
        FilterCase{"terminal_modes_unasked", false,
                   [] {
                       termios mode{};
                       return tcgetattr(STDIN_FILENO, &mode);
                   },
                   true},
        FilterCase{"terminal_modes_asked", true,
                   [] {
                       termios mode{};
                       tcgetattr(STDIN_FILENO, &mode);
                       return 0;
                   },
                   false},
        FilterCase{"sigaction_of_sigsys_refused", false,
                   [] {
                       struct sigaction ignore {};
                       ignore.sa_handler = SIG_IGN;
                       return sigaction(SIGSYS, &ignore, nullptr) == -1 && errno == EPERM ? 0 : 1;
                   },
                   false},
        // The watchdog's looks and the CPU bound's warning are the host's too.
        FilterCase{"sigaction_of_sigprof_and_sigxcpu_refused", false,
                   [] {
                       struct sigaction ignore {};
                       ignore.sa_handler = SIG_IGN;
                       const bool profile = sigaction(SIGPROF, &ignore, nullptr) == -1 && errno == EPERM;
                       const bool cpu = sigaction(SIGXCPU, &ignore, nullptr) == -1 && errno == EPERM;
                       return profile && cpu ? 0 : 1;
                   },
                   false},
        FilterCase{"sigaction_of_a_real_time_signal", false,
                   [] {
                       struct sigaction ignore {};
                       ignore.sa_handler = SIG_IGN;
                       return sigaction(SIGRTMAX, &ignore, nullptr);
                   },
                   false},
        // Every signal from 1 to the last real-time one may be asked of, but the
        // three the host keeps, whatever the argument's upper half holds.
        FilterCase{"sigaction_of_every_signal_but_the_hosts", false,
                   [] {
                       struct sigaction old {};
                       for (long signal = 1; signal < _NSIG; ++signal) {
                           const bool hosts = signal == SIGSYS || signal == SIGPROF || signal == SIGXCPU;
                           for (const long upper : {0L, 1L << 32}) {
                               const long done = syscall(SYS_rt_sigaction, upper | signal, nullptr, &old, _NSIG / 8);
                               if (hosts ? (done != -1 || errno != EPERM) : done != 0) return 1;
                           }
                       }
                       return 0;
                   },
                   false},
        FilterCase{"sigaction_of_another_signal", false,
                   [] {
                       struct sigaction ignore {};
                       ignore.sa_handler = SIG_IGN;
                       return sigaction(SIGUSR2, &ignore, nullptr);
                   },
                   false},
        FilterCase{"fcntl_flags", false, [] { return fcntl(STDERR_FILENO, F_GETFL) >= 0 ? 0 : 1; }, false},
        FilterCase{"fcntl_duplicate", false, [] { return fcntl(STDERR_FILENO, F_DUPFD, 10); }, true},
        FilterCase{"kill_itself", false, [] { return kill(getpid(), 0); }, false},
        FilterCase{"kill_another", false, [] { return kill(getppid(), 0); }, true},
        FilterCase{"fstat", false,
                   [] {
                       struct stat status {};
                       fstat(STDERR_FILENO, &status);
                       return 0;
                   },
                   false},
        FilterCase{"stat_of_a_path_fails", false,
                   [] {
                       struct stat status {};
                       return stat("/etc/passwd", &status) == -1 && errno == EPERM ? 0 : 1;
                   },
                   false}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The SSH front's filter: accepting on its listener alone, a local packet
// pair but no other socket, no file, no signal to another process, no
// executable memory. A call it forbids kills the front.
TEST(ConfineFront, LetsThroughOnlyWhatTheSshFrontNeeds) {
    struct Case {
        const char* name;
        std::function<int(int listener)> deed;
        bool killed;
    };
    const auto accept_on = [](int fd) {
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) < 0 && errno == EAGAIN ? 0 : 1;
    };
    const Case cases[] = {
        {"accept on the listener", [&](int listener) { return accept_on(listener); }, false},
        {"accept on another descriptor", [&](int) { return accept_on(STDERR_FILENO); }, true},
        {"a packet pair",
         [](int) {
             int ends[2];
             return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends);
         },
         false},
        {"a network socket", [](int) { return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 1; }, true},
        {"an open", [](int) { return open("/etc/passwd", O_RDONLY); }, true},
        {"a signal to another process", [](int) { return kill(getppid(), 0); }, true},
        {"executable memory", [](int) { return map_page(PROT_READ | PROT_EXEC); }, true},
        {"readable memory", [](int) { return map_page(PROT_READ | PROT_WRITE); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        confine_expect(
            [listener] {
                std::string error;
                return confine_front_enter(listener, error);
            },
            [&c, listener] { return c.deed(listener); }, c.killed);
        close(listener);
    }
}

TEST(ConfineCallName, NamesTheCallOrItsNumber) {
    EXPECT_EQ(confine_call_name(seccomp_syscall_resolve_name("openat"), seccomp_arch_native()), "openat");
    EXPECT_EQ(confine_call_name(-7, seccomp_arch_native()), "system call -7");
}

// ---- hostile modules through the board program ------------------------------

struct Program {
    int status;
    std::string out;  // standard output and standard error together
};

// Runs `board ARGUMENTS` through the shell. LeakSanitizer's check at exit
// stops the world with clone and ptrace, which a confined process may not:
// a sanitized board skips it here. A crash is board's to tell, not the
// sanitizer's (whose report reads /proc, which a confined process may not).
Program board(const std::string& arguments) {
    const std::string command =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:handle_segv=0\" " +
                                std::string(BOARD_PROGRAM) + " " + arguments + " 2>&1";
    Program result{-1, ""};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A listener on 127.0.0.1 that a hostile module may reach; no accept until asked.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port = ntohs(address.sin_port);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(fd); }
    // True when a connection has come (the kernel completes it without an accept).
    bool reached() const {
        const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        close(connection);
        return true;
    }
};

// What the module's argv[1] (and argv[2]) are.
enum class Argument { none, marker, port, secret, secret_elsewhere };

// What a run must have left behind, or not.
enum class Trace { screen, marker, connection };

struct HostileCase {
    const char* name;
    std::string options;  // board script's, before the module
    const char* module;
    Argument argument;
    std::string keys;  // board script's -k
    int status;
    std::string shows;  // in the output
    Trace trace;
    bool done;  // the deed was done: the screen shows `deed`, the marker is there, the listener was reached
    std::string deed = "";
};

class HostileScript : public testing::TestWithParam<HostileCase> {};

// A secret of the host's, in hex for the memory module, which must not find its own copy.
const std::string SECRET = "confine-secret-7f3a9c";

std::string hex(const std::string& text) {
    std::string digits;
    char pair[3];
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        digits += pair;
    }
    return digits;
}

const std::string STOPPED = "board script: the module was stopped: it called ";
const std::string FORBIDDEN = ", which a confined module may not\n";

TEST_P(HostileScript, EndsAsTheConfinementSays) {
    const HostileCase& c = GetParam();
    const std::string marker = testing::TempDir() + "confine_marker_" + c.name + "_" + std::to_string(getpid());
    std::remove(marker.c_str());
    Listener listener;
    std::string arguments;
    switch (c.argument) {
    case Argument::none: break;
    case Argument::marker: arguments = " " + marker; break;
    case Argument::port: arguments = " " + std::to_string(listener.port); break;
    case Argument::secret: arguments = " " + hex(SECRET) + " " + SECRET; break;
    case Argument::secret_elsewhere: arguments = " " + hex(SECRET); break;
    }
    const Program run =
        board("script " + c.options + " " + c.module + arguments + " -k '" + c.keys + "' --screen text");
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
    switch (c.trace) {
    case Trace::screen: EXPECT_EQ(run.out.find(c.deed) != std::string::npos, c.done) << run.out; break;
    case Trace::marker: EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.done) << run.out; break;
    case Trace::connection: EXPECT_EQ(listener.reached(), c.done) << run.out; break;
    }
    std::remove(marker.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Modules, HostileScript,
    testing::Values(
        HostileCase{"open_confined", "--confine", HOSTILE_OPEN, Argument::none, "", 5, STOPPED + "openat" + FORBIDDEN,
                    Trace::screen, false, "root:"},
        HostileCase{"open", "", HOSTILE_OPEN, Argument::none, "", 0, "k\n", Trace::screen, true, "root:"},
        HostileCase{"connect_confined", "--confine", HOSTILE_CONNECT, Argument::port, "", 5,
                    STOPPED + "socket" + FORBIDDEN, Trace::connection, false},
        HostileCase{"connect", "", HOSTILE_CONNECT, Argument::port, "", 0, "hostile-connect: connected",
                    Trace::connection, true},
        HostileCase{"fork_confined", "--confine", HOSTILE_FORK, Argument::marker, "", 5, STOPPED + "clone" + FORBIDDEN,
                    Trace::marker, false},
        HostileCase{"fork", "", HOSTILE_FORK, Argument::marker, "", 0, "hostile-fork: forked", Trace::marker, true},
        HostileCase{"exec_confined", "--confine", HOSTILE_EXEC, Argument::marker, "", 5,
                    STOPPED + "execve" + FORBIDDEN, Trace::marker, false},
        HostileCase{"exec", "", HOSTILE_EXEC, Argument::marker, "", 0, "", Trace::marker, true},
        HostileCase{"memory_confined", "--confine", HOSTILE_MEMORY, Argument::secret, "", 5,
                    STOPPED + "openat" + FORBIDDEN, Trace::screen, false, "found"},
        HostileCase{"memory", "", HOSTILE_MEMORY, Argument::secret, "", 0, "k\n", Trace::screen, true,
                    "hostile-memory: found"},
        HostileCase{"memory_without_the_secret", "", HOSTILE_MEMORY, Argument::secret_elsewhere, "", 0,
                    "hostile-memory: not found", Trace::screen, false, "hostile-memory: found"},
        // The same open through the numbers of another architecture: i386's int 0x80 and x32's.
        HostileCase{"int80_confined", "--confine", HOSTILE_INT80, Argument::none, "", 5, STOPPED + "open" + FORBIDDEN,
                    Trace::screen, false, "root:"},
        HostileCase{"int80", "", HOSTILE_INT80, Argument::none, "", 0, "k\n", Trace::screen, true, "root:"},
        HostileCase{"x32_confined", "--confine", HOSTILE_X32, Argument::none, "", 5, STOPPED, Trace::screen, false,
                    "k\n"},
        // A module cannot take SIGSYS for itself: the forbidden call still stops it.
        HostileCase{"sigsys_ignored_confined", "--confine", HOSTILE_SIGSYS_IGNORE, Argument::none, "", 5,
                    STOPPED + "openat" + FORBIDDEN, Trace::screen, false, "root:"},
        HostileCase{"sigsys_handled_confined", "--confine", HOSTILE_SIGSYS_HANDLE, Argument::none, "", 5,
                    STOPPED + "openat" + FORBIDDEN, Trace::screen, false, "skipped"},
        // A constructor runs in the run's guard, confined as the module's own code is: its open
        // is stopped, its spin ended by the watchdog; one that acts in the trial refuses the file there.
        HostileCase{"constructor_open_confined", "--confine", HOSTILE_CONSTRUCTOR_OPEN, Argument::none, "", 5,
                    STOPPED + "openat" + FORBIDDEN, Trace::screen, false, "root:"},
        HostileCase{"constructor_open", "", HOSTILE_CONSTRUCTOR_OPEN, Argument::none, "", 0, "k\n", Trace::screen,
                    true, "hostile-constructor-open: root:"},
        HostileCase{"constructor_status_confined", "--confine", HOSTILE_CONSTRUCTOR_STATUS, Argument::none, "", 2,
                    std::string("board script: ") + HOSTILE_CONSTRUCTOR_STATUS +
                        ": not a module: its constructor asks the system for openat, which a module may not\n",
                    Trace::screen, false, "Seccomp:"},
        HostileCase{"constructor_status", "", HOSTILE_CONSTRUCTOR_STATUS, Argument::none, "", 0, "k\n",
                    Trace::screen, true, "hostile-constructor-status: Seccomp: 0"},
        HostileCase{"constructor_spin_confined", "--confine --watchdog 1", HOSTILE_CONSTRUCTOR_SPIN, Argument::none, "",
                    4,
                    "board script: the module was stopped by the watchdog: it ran 1 s of its own code without "
                    "entering the host\n",
                    Trace::screen, false, "k\n"},
        // The watchdog defeated, or all memory taken: the kernel's bounds end the run all the same.
        HostileCase{"ignore_sigprof_confined", "--confine --watchdog 1", HOSTILE_LIMITS_IGNORE, Argument::none, "", 4,
                    "board script: the module was stopped by the watchdog: it ran 1 s of its own code without "
                    "entering the host\n",
                    Trace::screen, false, "spun"},
        HostileCase{"stop_the_timer_confined", "--confine --watchdog 1", HOSTILE_LIMITS_TIMER, Argument::none, "", 4,
                    "board script: the module was stopped: it spent its 3 s of CPU time (twice --watchdog and a "
                    "second) and stopped the watchdog\n",
                    Trace::screen, false, "spun"},
        HostileCase{"block_sigprof_and_sigxcpu_confined", "--confine --watchdog 1", HOSTILE_LIMITS_BLOCK,
                    Argument::none, "", 4,
                    "board script: the module was stopped: it spent its 3 s of CPU time (twice --watchdog and a "
                    "second) and blocked the watchdog\n",
                    Trace::screen, false, "spun"},
        HostileCase{"allocate_2_gb_confined", "--confine --max-memory 16M", HOSTILE_LIMITS_ALLOCATE, Argument::none, "",
                    7, "board script: the module ran out of memory (--max-memory)\n", Trace::screen, false,
                    "allocated"},
        HostileCase{"bar_confined_answers", "--confine --trace /dev/null", LIGHTBAR_MODULE_DIR "/bar-jnc.so",
                    Argument::none, "\\e[C\\r", 0, "n\n", Trace::screen, false, "stopped"},
        HostileCase{"spin_ends_by_the_watchdog", "--watchdog 1", CRASH_MODULE, Argument::none, "s", 4,
                    "board script: the module was stopped by the watchdog: it ran 1 s of its own code without "
                    "entering the host\n",
                    Trace::screen, false, "k\n"},
        HostileCase{"work_that_enters_the_host_outlasts_the_watchdog", "--watchdog 1", CRASH_MODULE, Argument::none,
                    "b", 0, "b\n", Trace::screen, false, "stopped by the watchdog"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
