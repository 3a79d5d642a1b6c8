// How a front end runs a module: load the module file once, run it on a
// virtual PC of the front end's own, through a BoardLink, as often as it
// likes, unload. The front end owns the PC: it sizes and places it
// (pc_reset) and reads it between runs and after them.
//
//   SessionModule module;
//   std::string error;
//   if (!session_load_tried(path, confine, module, error)) { report error; exit status 2 }
//   if (confine && !confine_enter(ConfineOptions{}, error)) { report error; exit status 2 }
//   VirtualPc pc;
//   pc_reset(pc, columns, rows, column, row);
//   ... set up the front end against pc (encoder, raw mode) ...
//   SessionResult result = session_run(module, pc, run_options, link);
//   session_unload(module);
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "board/confine/confine_limits.h"
#include "board/loader/module_loader.h"
#include "board/pc/virtual_pc.h"
#include "board/session/board_link.h"
#include "board/session/session_crash.h"

// Bytes in the host's memory pool unless a front end says otherwise.
inline constexpr uint32_t SESSION_DEFAULT_MEMORY = 65536;
// How long the module's wait for the byte behind a lone ESC lasts unless a
// front end says otherwise.
inline constexpr uint16_t SESSION_DEFAULT_ESC_WAIT_MS = 1000;

// A loaded module file. Its globals live as long as it is loaded; each run
// starts it afresh through module_startup. Its initialisers run at the start
// of its first run (or in its trial), not when it is loaded.
struct SessionModule {
    std::string name;  // argv[0]: the file name without folder and ".so"
    LoadedModule loaded;
};

// What a front end asks of one run.
struct SessionRunOptions {
    std::vector<std::string> arguments;  // argv[1] onwards
    uint32_t memory_bytes = SESSION_DEFAULT_MEMORY;  // host_alloc's pool; 0 fails every allocation
    uint16_t esc_wait_ms = SESSION_DEFAULT_ESC_WAIT_MS;  // on the link's clock
    std::FILE* trace = nullptr;  // every host call as a JSON line; null: no trace
    // The module is ended when it runs its own code this long without
    // entering the host (waiting in the key poll is the host's); 0: never.
    uint32_t watchdog_s = 0;
    // The memory bound the front end's process runs under (confine_limit):
    // a crash with it used up is told as the module's running out of memory.
    uint64_t max_memory = CONFINE_DEFAULT_MEMORY;
    // What a crash of the module does: a line and an exit (session_crash.h);
    // no command: the crash ends the process by its signal.
    SessionCrash crash;
};

// How a run ended.
enum class SessionEnd : uint8_t {
    answered,    // the module returned and left a keystroke in the type-ahead buffer
    no_answer,   // the module returned and left no keystroke
    link_ended,  // the link reported END while the module waited; the run was abandoned
    watchdog,    // the module ran the watchdog time without entering the host; the run was abandoned
    interrupted, // session_interrupt asked the run to stop (Ctrl-C); the run was abandoned
    forbidden,   // a confined module made a system call it may not; the run was abandoned
};

struct SessionResult {
    SessionEnd end = SessionEnd::no_answer;
    uint16_t keystroke = 0;  // scan code << 8 | character code, when answered
    int forbidden_call = -1;     // when forbidden: the system call's number (confine_call_name names it)
    uint32_t forbidden_arch = 0; // and its architecture (AUDIT_ARCH_*)
    bool cpu_bound = false;      // when watchdog: the kernel's CPU bound ended it (SIGXCPU), not the looks
};

// Loads the module file at `path`. False when it is not a module: `error`
// then names the file and what is missing, and nothing is loaded.
bool session_load(const std::string& path, SessionModule& module, std::string& error);

// Loads the module from an image taken by loader_image_take, named after
// the image's file. False as session_load is.
bool session_load_image(const ModuleImage& image, SessionModule& module, std::string& error);

// Loads the module from a private copy of the file at `path` once the copy
// has been loaded in a throw-away process (session_module_tried, confined
// there when `confine` says), so that a file which crashes the loader is
// refused instead. False as session_load is.
bool session_load_tried(const std::string& path, bool confine, SessionModule& module, std::string& error);

// How long a module file may take to be mapped in the throw-away process
// (its constructors included) unless a front end says otherwise.
inline constexpr int SESSION_TRIAL_LIMIT_MS = 5000;

// Maps the module of `image` in a throw-away process and runs its
// initialisers there (confined first when `confine` says), so that whatever
// the file does when it is mapped touches no process that matters. False,
// with `error` saying why, when it is no module there, ends that process,
// makes a call the confinement refuses, or does not finish within
// `limit_ms` (the process is then killed), or takes more than
// `max_memory` (SessionTrialOptions).
bool session_module_tried(const ModuleImage& image, std::string& error, int limit_ms = SESSION_TRIAL_LIMIT_MS,
                          bool confine = false, uint64_t max_memory = 0);

// Runs the initialisers of a module mapped for its trial, as a trial does:
// before any run, the host's table still empty, under a guard when the
// process is `confined` (entered already). False, with `error` saying that
// the constructor of the module file at `path` asks for a call a module may
// not, when the guard left them; a crash or a spin there is for the process
// that waits on this one to tell (session_trial_ended, session_trial_overdue).
bool session_trial_initialise(SessionModule& module, const std::string& path, bool confined, std::string& error);

// What is said of the module file at `path` whose trial's process ended
// with the wait status `status` before its initialisers were through.
std::string session_trial_ended(const std::string& path, int status);

// What is said of the module file at `path` whose trial's process was not
// through its initialisers within `limit_ms`.
std::string session_trial_overdue(const std::string& path, int limit_ms);

// What a trial's throw-away process is given of its parent. Nothing else
// of the parent's holds there: no other descriptor, no blocked signal, no
// handled or ignored one; it dies with the thread that started it.
struct SessionTrialOptions {
    // How long the module may take to be mapped there, from the start. The
    // process's CPU time is capped a little above it (whole seconds), so
    // that even one whose parent is gone cannot spin for ever.
    int limit_ms = SESSION_TRIAL_LIMIT_MS;
    // The parent's descriptors that the work needs there, at their numbers;
    // every other one is closed, and the standard ones not kept read and
    // write /dev/null (what the dynamic loader says is told by the parent).
    std::vector<int> keep;
    // The process confined as a node is (confine_enter with ConfineOptions{},
    // its privileges dropped before the module is mapped) once the module is
    // mapped and before its initialisers run; then the work runs confined too.
    bool confine = false;
    // The memory the module may take there, a bound of the kernel's set before
    // it is mapped (confine_limit), as a node's; 0: as much as the parent's bound allows.
    uint64_t max_memory = 0;
};

// A throw-away process that maps a module file (session_trial_start) and
// then goes on there with its caller's work.
struct SessionTrial {
    std::string path;  // the module file's, for what is said of it
    pid_t pid = -1;
    int report_fd = -1;  // the read end of what the process writes
    int limit_ms = SESSION_TRIAL_LIMIT_MS;  // as its SessionTrialOptions said
    std::chrono::steady_clock::time_point deadline;  // when limit_ms has passed since the start
    bool mapped = false;  // the process said so; the report goes on with what the work writes
    std::string said;     // what the process said before it ended, when it refused the file
};

// The caller's work in the throw-away process once the module is mapped
// there and its initialisers have run: it writes what it finds on
// `report_fd`; the process ends when it returns.
using SessionTrialWork = std::function<void(SessionModule& module, int report_fd)>;

// Starts a throw-away process that maps the module of `image`, runs its
// initialisers (in a confined trial under a guard: a forbidden call there
// refuses the file, naming the call), and then goes on with `work` (none
// when empty), so that one process serves both; the
// caller is free meanwhile, until session_trial_mapped or, for an event
// loop that polls `trial.report_fd`, session_trial_take. False, with `error`
// saying why, when no process can be started.
bool session_trial_start(const ModuleImage& image, const SessionTrialWork& work, SessionTrial& trial,
                         std::string& error, const SessionTrialOptions& options = {});

// Waits, up to the trial's deadline, until the module of a started trial is
// mapped in its process. False as session_module_tried is, the process then gone.
bool session_trial_mapped(SessionTrial& trial, std::string& error);

// What a look at a trial's report (session_trial_take) found.
enum class SessionTrialHeard : uint8_t {
    mapped,   // the module is mapped in the trial's process: the file is usable
    waiting,  // nothing decisive yet; its deadline may have passed (session_trial_give_up)
    failed,   // the file is no module: `error` says why as session_trial_mapped does, the process is gone
};

// Takes what the trial's process has written so far, without waiting, for
// an event loop that polls `trial.report_fd` for POLLIN. Once mapped, it
// stays mapped and reads nothing more: the rest is the work's.
SessionTrialHeard session_trial_take(SessionTrial& trial, std::string& error);

// How many milliseconds are left until the trial's deadline, 0 once it has
// passed: a poll's timeout for an event loop.
int session_trial_left_ms(const SessionTrial& trial);

// Gives a trial up whose deadline has passed: the process is killed and
// reaped at once, its report closed, and `error` says that the file does
// not finish loading within the trial's limit.
void session_trial_give_up(SessionTrial& trial, std::string& error);

// Stops the throw-away process of a trial, killed if it still runs, and
// closes its report, without waiting for it: session_trial_end reaps it.
void session_trial_stop(SessionTrial& trial);

// Stops the throw-away process of a trial if it is not yet, and reaps it.
void session_trial_end(SessionTrial& trial);

// Runs module_startup, module_main and module_closing on `pc` as it stands,
// taking input from `link` inside host_poll_key and handing it the screen at
// each flush; then the last frame (link_frame(pc, false)), and the stored
// keystroke is taken from the type-ahead buffer. `pc` stays as the run left
// it. The module's initialisers run first, inside the run's guard, when they
// have not run yet (loader_run_initialisers): a forbidden call, a spin or a
// crash of theirs ends the run as the module's own would.
SessionResult session_run(SessionModule& module, VirtualPc& pc, const SessionRunOptions& options, BoardLink& link);

// Unloads a module that session_load loaded.
void session_unload(SessionModule& module);

// Asks the running module to stop, from a signal handler (its ucontext as
// `context`) or anywhere (null): the run ends as interrupted even while the
// module never calls the host. False, doing nothing, while no run is in progress.
bool session_interrupt(const void* context);
