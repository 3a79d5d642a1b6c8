#include "board/session/session_crash.h"

#include <array>
#include <csignal>
#include <cstddef>

#include <unistd.h>

#include "board/confine/confine_limits.h"

namespace {

struct SessionCrashSignal {
    int number;
    const char* name;
};

constexpr std::array<SessionCrashSignal, 4> SESSION_CRASH_SIGNALS = {
    {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}}};

// A stack for the handler, so that a module which overflows its stack is caught too.
constexpr size_t SESSION_CRASH_STACK_BYTES = 64 * 1024;
alignas(16) char session_crash_stack[SESSION_CRASH_STACK_BYTES];

SessionCrash session_crash_asked{};
bool session_crash_armed = false;
stack_t session_crash_previous_stack{};
std::array<struct sigaction, SESSION_CRASH_SIGNALS.size()> session_crash_previous{};

// Appends the C string `text` to `line` at `length`, as far as it fits.
void session_crash_append(char* line, size_t capacity, size_t& length, const char* text) {
    for (; *text != '\0' && length < capacity; ++text) line[length++] = *text;
}

// Puts back the handlers and the stack that were in force before arming.
void session_crash_restore_handlers() {
    for (size_t i = 0; i < SESSION_CRASH_SIGNALS.size(); ++i)
        sigaction(SESSION_CRASH_SIGNALS[i].number, &session_crash_previous[i], nullptr);
    sigaltstack(&session_crash_previous_stack, nullptr);
    session_crash_armed = false;
}

// A crash signal: a fault of the module ends the process with the line and
// the status asked for; the signal sent by a process goes on to the handler
// before. Left alone by AddressSanitizer: on the handler's own stack its
// care before _exit would read /proc, which a confined process may not.
__attribute__((no_sanitize("address"))) void session_crash_on_signal(int number, siginfo_t* info, void*) {
    if (info->si_code <= 0) {
        session_crash_restore_handlers();
        raise(number);
        return;
    }
    if (session_crash_asked.restore != nullptr) session_crash_asked.restore();
    const bool out_of_memory = confine_memory_spent(ConfineLimits{0, session_crash_asked.max_memory});
    const char* name = "a signal";
    for (const SessionCrashSignal& signal : SESSION_CRASH_SIGNALS)
        if (signal.number == number) name = signal.name;
    char line[128];
    size_t length = 0;
    session_crash_append(line, sizeof line, length, "board ");
    session_crash_append(line, sizeof line, length, session_crash_asked.command);
    if (out_of_memory) {
        session_crash_append(line, sizeof line, length, ": the module ran out of memory (--max-memory)\n");
    } else {
        session_crash_append(line, sizeof line, length, ": the module crashed (");
        session_crash_append(line, sizeof line, length, name);
        session_crash_append(line, sizeof line, length, ")\n");
    }
    const ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
    _exit(out_of_memory ? session_crash_asked.memory_status : session_crash_asked.status);
}

}  // namespace

void session_crash_arm(const SessionCrash& crash) {
    if (crash.command == nullptr || session_crash_armed) return;
    session_crash_asked = crash;
    stack_t stack{};
    stack.ss_sp = session_crash_stack;
    stack.ss_size = sizeof session_crash_stack;
    sigaltstack(&stack, &session_crash_previous_stack);
    struct sigaction action {};
    action.sa_sigaction = &session_crash_on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < SESSION_CRASH_SIGNALS.size(); ++i)
        sigaction(SESSION_CRASH_SIGNALS[i].number, &action, &session_crash_previous[i]);
    session_crash_armed = true;
}

void session_crash_disarm() {
    if (session_crash_armed) session_crash_restore_handlers();
}
