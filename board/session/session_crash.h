// A module that crashes (SIGSEGV, SIGBUS, SIGILL, SIGFPE raised by a fault
// while it runs) ends the front end with one line naming the signal and an
// exit status of the front end's, instead of the raw death by the signal.
// The handler does only what is async-signal-safe: the front end's restore,
// write, _exit. A crash with the process's memory bound used up is the
// module's running out of memory (a module that trusts its malloc writes
// through the null it got): its own line and status. The same signals sent by another process are left to the
// handlers that were in force before.
#pragma once

#include <cstdint>

// What a front end asks of a crash.
struct SessionCrash {
    const char* command = nullptr;  // "run": the line reads "board run: the module crashed (SIGSEGV)"; null: not caught
    int status = 0;                 // the exit status after the line
    void (*restore)() = nullptr;    // async-signal-safe; hands back what the front end holds (the terminal); may be null
    uint64_t max_memory = 0;        // the process's memory bound (session_run sets it from its options)
    int memory_status = 0;          // the exit status after "the module ran out of memory"
};

// Catches the crash signals on a stack of their own, as `crash` asks; does
// nothing when it names no command.
void session_crash_arm(const SessionCrash& crash);

// Puts back the handlers that were in force before session_crash_arm.
void session_crash_disarm();
