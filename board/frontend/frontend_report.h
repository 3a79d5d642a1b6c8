// How a front end ends and speaks: the exit statuses of `board run`,
// `board script` and `board serve`, and the one style of every message a
// user sees, "board SUBCOMMAND: what is wrong".
#pragma once

#include <cstdint>
#include <string_view>

enum class FrontendExit : uint8_t {
    answered = 0,       // run, script: the answer letter was printed
    stopped = 0,        // serve: stopped by SIGTERM or SIGINT
    no_answer = 1,      // run, script: no keystroke stored (run: or the terminal went away)
    refused = 2,        // a bad command line, not a module, no terminal, no address to listen on
    used_up = 3,        // script: the script ran out while the module still waited
    watchdog = 4,       // script: the module ran the watchdog time without entering the host
    forbidden = 5,      // run, script: a confined module made a system call it may not
    crashed = 6,        // run, script: the module crashed (SIGSEGV, SIGBUS, SIGILL, SIGFPE)
    memory = 7,         // run, script: the module took all of its --max-memory
    interrupted = 130,  // run: Ctrl-C
    gave_up = 255,      // run: Esc; with --exit-status, every end but an answer among its letters
};

// Writes "board COMMAND: MESSAGE" and a new line to standard error in one
// write; an empty command writes "board: MESSAGE".
void frontend_complain(std::string_view command, std::string_view message);
