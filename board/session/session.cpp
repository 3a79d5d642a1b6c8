#include "board/session/session.h"

#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the module's three routines; false when the link ended the run from
// inside host_poll_key or the guard left the module. No object with a
// destructor lives between here and either jump.
bool session_call_module(const LoadedModule& module, int16_t argc, char** argv, std::jmp_buf& abandon,
                         SessionGuard& guard) {
    if (setjmp(abandon) != 0) return false;
    if (sigsetjmp(guard.escape, 1) != 0) return false;
    session_guard_arm(guard);
    module.startup();
    module.main(argc, argv);
    module.closing();
    return true;
}

// How a run the module did not finish ended.
SessionEnd session_abandoned_end(const SessionGuard& guard) {
    switch (static_cast<SessionGuardStop>(guard.stop)) {
    case SessionGuardStop::watchdog: return SessionEnd::watchdog;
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

// What the parent heard from a throw-away process.
enum class SessionTrialHeard : uint8_t {
    mapped,  // the module is mapped there
    ended,   // the process ended first, after `why` (perhaps nothing)
    silent,  // it said neither within the limit
};

// Waits up to `limit_ms` for the throw-away process on `fd` to say that the
// module is mapped, or why not (its text up to its end, into `why`).
SessionTrialHeard session_trial_hear(int fd, int limit_ms, std::string& why) {
    char buffer[512];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return SessionTrialHeard::silent;
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return SessionTrialHeard::silent;
        // The first byte alone, so that what the work writes after the mark stays unread.
        const ssize_t n = read(fd, buffer, why.empty() ? 1 : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return SessionTrialHeard::ended;
        if (why.empty() && buffer[0] == SESSION_TRIAL_MAPPED) return SessionTrialHeard::mapped;
        why.append(buffer, static_cast<size_t>(n));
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

}  // namespace

bool session_load(const std::string& path, SessionModule& module, std::string& error) {
    module.name = session_module_name(path);
    return loader_open(path, module.loaded, error);
}

bool session_load_image(const ModuleImage& image, SessionModule& module, std::string& error) {
    module.name = session_module_name(image.path);
    return loader_open_image(image, module.loaded, error);
}

bool session_load_tried(const std::string& path, SessionModule& module, std::string& error) {
    ModuleImage image;
    if (!loader_image_take(path, image, error)) return false;
    const bool loaded = session_module_tried(image, error) && session_load_image(image, module, error);
    loader_image_release(image);
    return loaded;
}

bool session_module_tried(const ModuleImage& image, std::string& error, int limit_ms) {
    SessionTrial trial;
    if (!session_trial_start(image, SessionTrialWork{}, trial, error)) return false;
    if (!session_trial_mapped(trial, error, limit_ms)) return false;
    session_trial_end(trial);
    return true;
}

bool session_trial_start(const ModuleImage& image, const SessionTrialWork& work, SessionTrial& trial,
                         std::string& error) {
    trial.path = image.path;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = image.path + ": cannot try the module: " + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        error = image.path + ": cannot try the module: " + std::strerror(errno);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return false;
    }
    if (pid == 0) {
        // The throw-away process: whatever the file does when it is mapped
        // happens here, and dies here; what the dynamic loader says of it is
        // told by the one line of the parent instead.
        close(pipe_ends[0]);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) dup2(quiet, STDERR_FILENO);
        SessionModule module;
        std::string why;
        if (!session_load_image(image, module, why)) {
            const ssize_t ignored = write(pipe_ends[1], why.data(), why.size());
            (void)ignored;
            _exit(1);
        }
        if (write(pipe_ends[1], &SESSION_TRIAL_MAPPED, 1) != 1) _exit(1);
        if (work) work(module, pipe_ends[1]);
        _exit(0);
    }
    session_trial_run_beside(pid);
    close(pipe_ends[1]);
    trial.pid = pid;
    trial.report_fd = pipe_ends[0];
    return true;
}

bool session_trial_mapped(SessionTrial& trial, std::string& error, int limit_ms) {
    std::string why;
    const SessionTrialHeard heard = session_trial_hear(trial.report_fd, limit_ms, why);
    if (heard == SessionTrialHeard::mapped) return true;
    if (heard == SessionTrialHeard::silent) kill(trial.pid, SIGKILL);
    close(trial.report_fd);
    trial.report_fd = -1;
    int status = 0;
    if (!session_trial_reap(trial, status)) {
        error = trial.path + ": cannot try the module: " + std::strerror(errno);
    } else if (heard == SessionTrialHeard::silent) {
        error = trial.path + ": not a module: it does not finish loading within " + std::to_string(limit_ms) + " ms";
    } else {
        error = !why.empty() ? why
                             : trial.path + ": not a module: it ends the process that loads it (" +
                                   session_tried_end(status) + ")";
    }
    return false;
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

SessionResult session_run(const SessionModule& module, VirtualPc& pc, const SessionRunOptions& options,
                          BoardLink& link) {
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
    session_crash_arm(options.crash);
    const bool returned =
        session_call_module(module.loaded, static_cast<int16_t>(texts.size()), argv.data(), poll.abandon, guard);
    session_guard_disarm();
    session_crash_disarm();

    SessionResult result;
    if (!returned) {
        result.end = session_abandoned_end(guard);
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
