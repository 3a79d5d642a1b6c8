#include "board/session/session.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/confine/confine.h"
#include "board/ops/ops_context.h"
#include "board/pc/pc_bios.h"
#include "board/session/session_guard.h"
#include "board/session/session_poll.h"

namespace {

// The module's data segment: any value serves, as long as the module hands
// the same one back with each handler it installs and removes.
constexpr uint16_t SESSION_DATA_SEGMENT = 0x1F00;

// The module's name as argv[0] gives it: the file name without folder and ".so".
std::string session_module_name(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
    return name;
}

// Runs the module's initialisers when they have not run yet, then its three
// routines; false when the link ended the run from inside host_poll_key or
// the guard left the module. No object with a destructor lives between here
// and either jump.
bool session_call_module(LoadedModule& module, int16_t argc, char** argv, std::jmp_buf& abandon,
                         SessionGuard& guard) {
    if (setjmp(abandon) != 0) return false;
    if (sigsetjmp(guard.escape, 1) != 0) return false;
    session_guard_arm(guard);
    loader_run_initialisers(module);
    module.startup();
    module.main(argc, argv);
    module.closing();
    return true;
}

// How a run the module did not finish ended.
SessionEnd session_abandoned_end(const SessionGuard& guard) {
    switch (static_cast<SessionGuardStop>(guard.stop)) {
    case SessionGuardStop::watchdog:
    case SessionGuardStop::cpu_bound: return SessionEnd::watchdog;
    case SessionGuardStop::interrupt: return SessionEnd::interrupted;
    case SessionGuardStop::forbidden: return SessionEnd::forbidden;
    case SessionGuardStop::none: break;
    }
    return SessionEnd::link_ended;
}

// Says how a throw-away process that loaded a module file ended, when it did not exit 0.
std::string session_tried_end(int status) {
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The byte a throw-away process writes first once the module is mapped
// there; a refusal's text never starts with it.
constexpr char SESSION_TRIAL_MAPPED = '\0';

// The most of a refusal's text that is kept: a process that says more is
// no longer listened to, so that a file cannot fill its parent's memory.
constexpr size_t SESSION_TRIAL_SAID_LIMIT = 4096;

// What a look at a throw-away process's report found.
enum class SessionTrialWord : uint8_t {
    mapped,   // the module is mapped there
    ended,    // the process closed its report (ended, mostly), after trial.said (perhaps nothing)
    nothing,  // it said neither by the time the look was to end
};

// Reads what the throw-away process of `trial` writes, for up to `wait_ms`
// (0: only what is there now), until it says that the module is mapped or
// why not (its text up to its end, into trial.said).
SessionTrialWord session_trial_hear(SessionTrial& trial, int wait_ms) {
    char buffer[512];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd ready{trial.report_fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return SessionTrialWord::nothing;
        // The first byte alone, so that what the work writes after the mark stays unread.
        const ssize_t n = read(trial.report_fd, buffer, trial.said.empty() ? 1 : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return SessionTrialWord::ended;
        if (trial.said.empty() && buffer[0] == SESSION_TRIAL_MAPPED) {
            trial.mapped = true;
            return SessionTrialWord::mapped;
        }
        trial.said.append(buffer, static_cast<size_t>(n));
        if (trial.said.size() > SESSION_TRIAL_SAID_LIMIT) {
            trial.said.resize(SESSION_TRIAL_SAID_LIMIT);
            return SessionTrialWord::ended;
        }
    }
}

// Reaps the throw-away process of `trial` into `status`; false when it cannot be.
bool session_trial_reap(SessionTrial& trial, int& status) {
    if (trial.pid <= 0) return false;
    pid_t reaped = 0;
    do {
        reaped = waitpid(trial.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    trial.pid = -1;
    return reaped > 0;
}

// Ends a trial whose file is no module, after `word`: the process is killed
// first, so that the reap never waits (one that has ended keeps how it
// ended; one that closed its report and went on is ended here), the report
// closed, and `error` says why.
void session_trial_fail(SessionTrial& trial, SessionTrialWord word, std::string& error) {
    if (trial.pid > 0) kill(trial.pid, SIGKILL);
    close(trial.report_fd);
    trial.report_fd = -1;
    int status = 0;
    if (!session_trial_reap(trial, status)) {
        error = trial.path + ": cannot try the module: " + std::strerror(errno);
    } else if (word == SessionTrialWord::nothing) {
        error = session_trial_overdue(trial.path, trial.limit_ms);
    } else {
        error = !trial.said.empty() ? trial.said : session_trial_ended(trial.path, status);
    }
}

// True, with `error` saying so, when `trial` has no report left to read
// (never started, failed, given up or stopped): nothing will come of it.
bool session_trial_over(const SessionTrial& trial, std::string& error) {
    if (trial.report_fd >= 0) return false;
    error = trial.path + ": cannot try the module: its trial is over";
    return true;
}

// Moves the just forked `child` off the CPU this process runs on, when it
// may run elsewhere: the kernel often queues a fork's child behind its
// parent, and the trial would then wait for all the parent does meanwhile
// instead of running beside it.
void session_trial_run_beside(pid_t child) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int here = sched_getcpu();
    if (here < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    CPU_CLR(here, &allowed);
    sched_setaffinity(child, sizeof allowed, &allowed);
}

// In the throw-away process: dies with the thread that forked it (the
// kernel's death signal is that thread's), and at once when its parent
// `parent` is already gone (the process is then its reaper's); named
// `board-trial`, so that a sysop's ps tells it from the process it tries for.
void session_trial_leash(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    prctl(PR_SET_NAME, "board-trial");
}

// In the throw-away process: every signal back to its default and none
// blocked, so that no handler of the parent's runs here (the server reads its
// signals from a signalfd and blocks them) and a plain kill ends the process.
void session_trial_signals_plain() {
    for (int number = 1; number < NSIG; ++number) {
        // The C library refuses its own two (for threads and set*id): they are its, not the parent's.
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the throw-away process: its CPU time capped at `limit_ms` in whole
// seconds and one more (SIGXCPU), then SIGKILL a second later, never above
// a cap it already has: one left behind by its parent ends by itself.
void session_trial_cpu_cap(int limit_ms) {
    const rlim_t seconds = (static_cast<rlim_t>(std::max(limit_ms, 0)) + 999) / 1000 + 1;
    rlimit cap{};
    if (getrlimit(RLIMIT_CPU, &cap) != 0) return;
    cap.rlim_max = std::min(cap.rlim_max, seconds + 1);
    cap.rlim_cur = std::min({cap.rlim_cur, seconds, cap.rlim_max});
    setrlimit(RLIMIT_CPU, &cap);
}

// Closes the descriptors from `first` to `last`, both included.
void session_trial_close_span(unsigned first, unsigned last) {
    if (first > last || close_range(first, last, 0) == 0) return;
    // A kernel without close_range: one by one, up to as many as the process may have.
    const long most = sysconf(_SC_OPEN_MAX);
    const unsigned end = most > 0 ? std::min(last, static_cast<unsigned>(most - 1)) : std::min(last, 65535u);
    for (unsigned fd = first; fd <= end; ++fd) close(static_cast<int>(fd));
}

// In the throw-away process: closes every descriptor but the image's, the
// report's and `keep`, the standard ones not kept pointed at /dev/null.
// The image's and the report's are moved above the standard ones first
// when they are among them (a parent that had those closed).
void session_trial_close_others(ModuleImage& image, int& report_fd, const std::vector<int>& keep) {
    for (int* own : {&image.fd, &report_fd}) {
        if (*own >= 0 && *own <= STDERR_FILENO) *own = fcntl(*own, F_DUPFD, STDERR_FILENO + 1);
    }
    std::vector<int> kept{image.fd, report_fd};
    for (const int fd : keep) kept.push_back(fd);
    const int quiet = open("/dev/null", O_RDWR);
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (std::find(keep.begin(), keep.end(), standard) != keep.end()) continue;
        if (quiet >= 0 && dup2(quiet, standard) == standard) kept.push_back(standard);
    }
    std::sort(kept.begin(), kept.end());
    unsigned next = 0;  // the lowest descriptor not yet either kept or closed
    for (const int fd : kept) {
        if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
        if (static_cast<unsigned>(fd) > next) session_trial_close_span(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    session_trial_close_span(next, ~0u);
}

// In the throw-away process: says `text` on the report, which refuses the file, and ends.
[[noreturn]] void session_trial_refuse(int report_fd, const std::string& text) {
    const ssize_t ignored = write(report_fd, text.data(), text.size());
    (void)ignored;
    _exit(1);
}

// Runs the module's initialisers under `guard`, which has no watchdog (the
// trial's deadline bounds them), and disarms it; false when the guard left
// them for a forbidden call, which it names then. No object with a
// destructor lives between here and the jump.
bool session_trial_guarded(LoadedModule& module, SessionGuard& guard) {
    if (sigsetjmp(guard.escape, 1) != 0) {
        session_guard_disarm();
        return false;
    }
    session_guard_arm(guard);
    loader_run_initialisers(module);
    session_guard_disarm();
    return true;
}

// The throw-away process after the fork: first nothing of the parent's
// holds there, then the module is mapped, the process confined when asked,
// and the module's initialisers run (whatever the file does then happens
// here, and dies here), the mark written, and the work done.
[[noreturn]] void session_trial_child(pid_t parent, ModuleImage image, int report_fd, const SessionTrialWork& work,
                                      const SessionTrialOptions& options) {
    session_trial_leash(parent);
    session_trial_signals_plain();
    session_trial_cpu_cap(options.limit_ms);
    session_trial_close_others(image, report_fd, options.keep);
    std::string why;
    if (!confine_limit(ConfineLimits{0, options.max_memory}, why))
        session_trial_refuse(report_fd, image.path + ": cannot try the module: " + why);
    if (options.confine && !confine_drop_privileges(why))
        session_trial_refuse(report_fd, image.path + ": cannot try the module: " + why);
    SessionModule module;
    if (!session_load_image(image, module, why)) session_trial_refuse(report_fd, why);
    // From here on the module's own code runs: confined first, as in a node.
    if (options.confine && !confine_enter(ConfineOptions{}, why))
        session_trial_refuse(report_fd, image.path + ": cannot try the module: cannot confine its trial: " + why);
    if (!session_trial_initialise(module, image.path, options.confine, why)) session_trial_refuse(report_fd, why);
    if (write(report_fd, &SESSION_TRIAL_MAPPED, 1) != 1) _exit(1);
    if (work) work(module, report_fd);
    _exit(0);
}

}  // namespace

bool session_load(const std::string& path, SessionModule& module, std::string& error) {
    module.name = session_module_name(path);
    return loader_open(path, module.loaded, error);
}

bool session_load_image(const ModuleImage& image, SessionModule& module, std::string& error) {
    module.name = session_module_name(image.path);
    return loader_open_image(image, module.loaded, error);
}

bool session_load_tried(const std::string& path, bool confine, SessionModule& module, std::string& error) {
    ModuleImage image;
    if (!loader_image_take(path, image, error)) return false;
    const bool loaded = session_module_tried(image, error, SESSION_TRIAL_LIMIT_MS, confine) &&
                        session_load_image(image, module, error);
    loader_image_release(image);
    return loaded;
}

bool session_trial_initialise(SessionModule& module, const std::string& path, bool confined, std::string& error) {
    // Only the confinement makes a call forbidden: only a confined trial needs the guard.
    if (!confined) {
        loader_run_initialisers(module.loaded);
        return true;
    }
    SessionGuard guard;
    guard.code_begin = module.loaded.code_begin;
    guard.code_end = module.loaded.code_end;
    if (session_trial_guarded(module.loaded, guard)) return true;
    error = path + ": not a module: its constructor asks the system for " +
            confine_call_name(guard.forbidden_call, guard.forbidden_arch) + ", which a module may not";
    return false;
}

std::string session_trial_ended(const std::string& path, int status) {
    return path + ": not a module: it ends the process that loads it (" + session_tried_end(status) + ")";
}

std::string session_trial_overdue(const std::string& path, int limit_ms) {
    return path + ": not a module: it does not finish loading within " + std::to_string(limit_ms) + " ms";
}

bool session_module_tried(const ModuleImage& image, std::string& error, int limit_ms, bool confine,
                          uint64_t max_memory) {
    SessionTrial trial;
    SessionTrialOptions options;
    options.limit_ms = limit_ms;
    options.confine = confine;
    options.max_memory = max_memory;
    if (!session_trial_start(image, SessionTrialWork{}, trial, error, options)) return false;
    if (!session_trial_mapped(trial, error)) return false;
    session_trial_end(trial);
    return true;
}

bool session_trial_start(const ModuleImage& image, const SessionTrialWork& work, SessionTrial& trial,
                         std::string& error, const SessionTrialOptions& options) {
    trial = SessionTrial{};
    trial.path = image.path;
    trial.limit_ms = options.limit_ms;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = image.path + ": cannot try the module: " + std::strerror(errno);
        return false;
    }
    const pid_t parent = getpid();
    trial.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.limit_ms);
    const pid_t pid = fork();
    if (pid < 0) {
        error = image.path + ": cannot try the module: " + std::strerror(errno);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return false;
    }
    if (pid == 0) session_trial_child(parent, image, pipe_ends[1], work, options);
    session_trial_run_beside(pid);
    close(pipe_ends[1]);
    trial.pid = pid;
    trial.report_fd = pipe_ends[0];
    return true;
}

bool session_trial_mapped(SessionTrial& trial, std::string& error) {
    if (trial.mapped) return true;
    if (session_trial_over(trial, error)) return false;
    const SessionTrialWord word = session_trial_hear(trial, session_trial_left_ms(trial));
    if (word == SessionTrialWord::mapped) return true;
    session_trial_fail(trial, word, error);
    return false;
}

SessionTrialHeard session_trial_take(SessionTrial& trial, std::string& error) {
    if (trial.mapped) return SessionTrialHeard::mapped;
    if (session_trial_over(trial, error)) return SessionTrialHeard::failed;
    switch (session_trial_hear(trial, 0)) {
    case SessionTrialWord::mapped: return SessionTrialHeard::mapped;
    case SessionTrialWord::nothing: return SessionTrialHeard::waiting;
    case SessionTrialWord::ended: break;
    }
    session_trial_fail(trial, SessionTrialWord::ended, error);
    return SessionTrialHeard::failed;
}

int session_trial_left_ms(const SessionTrial& trial) {
    const auto left = trial.deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up, so that a poll that waits this long finds the deadline passed.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void session_trial_give_up(SessionTrial& trial, std::string& error) {
    session_trial_fail(trial, SessionTrialWord::nothing, error);
}

void session_trial_stop(SessionTrial& trial) {
    if (trial.report_fd < 0) return;
    close(trial.report_fd);
    trial.report_fd = -1;
    if (trial.pid > 0) kill(trial.pid, SIGKILL);
}

void session_trial_end(SessionTrial& trial) {
    session_trial_stop(trial);
    int status = 0;
    session_trial_reap(trial, status);
}

SessionResult session_run(SessionModule& module, VirtualPc& pc, const SessionRunOptions& options, BoardLink& link) {
    OpsContext context;
    context.pc = &pc;
    ops_pool_init(context.pool, options.memory_bytes);
    context.trace.out = options.trace;
    context.trace.pool = &context.pool;
    SessionPoll poll;
    poll.link = &link;
    poll.esc_wait_ms = options.esc_wait_ms;

    std::vector<std::string> texts{module.name};
    texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    SessionGuard guard;
    guard.code_begin = module.loaded.code_begin;
    guard.code_end = module.loaded.code_end;
    guard.watchdog_ms = options.watchdog_s * 1000;
    context.entries = &guard.host_entries;
    context.stop = &guard.stop;
    context.leave = &session_guard_leave;

    ops_context = &context;
    session_poll_state = &poll;
    ops_table_fill(*module.loaded.host_ops, &session_poll_key);
    *module.loaded.pc_interrupt = &ops_pc_interrupt;
    *module.loaded.data_segment = SESSION_DATA_SEGMENT;
    SessionCrash crash = options.crash;
    crash.max_memory = options.max_memory;
    session_crash_arm(crash);
    const bool returned =
        session_call_module(module.loaded, static_cast<int16_t>(texts.size()), argv.data(), poll.abandon, guard);
    session_guard_disarm();
    session_crash_disarm();

    SessionResult result;
    if (!returned) {
        result.end = session_abandoned_end(guard);
        result.cpu_bound = guard.stop == static_cast<sig_atomic_t>(SessionGuardStop::cpu_bound);
        if (result.end == SessionEnd::forbidden) {
            result.forbidden_call = guard.forbidden_call;
            result.forbidden_arch = guard.forbidden_arch;
        }
    } else {
        link.link_frame(pc, false);
        result.end = pc_typeahead_take(pc, result.keystroke) ? SessionEnd::answered : SessionEnd::no_answer;
    }
    if (context.trace.out != nullptr) std::fflush(context.trace.out);
    ops_context = nullptr;
    session_poll_state = nullptr;
    return result;
}

void session_unload(SessionModule& module) {
    loader_close(module.loaded);
}

bool session_interrupt(const void* context) {
    return session_guard_request_stop(context);
}
