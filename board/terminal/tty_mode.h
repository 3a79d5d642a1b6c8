// The controlling terminal in raw mode for the length of a run, handed back
// in its own mode on every way out: normal end, error, and the signals that
// end a process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and those of a crash).
#pragma once

#include <string>

#include <termios.h>

struct TtyRawMode {
    int fd = -1;
    termios saved{};
    bool active = false;
    // False while the terminal may show a hidden cursor or a colour of the
    // run: leaving then also resets both and starts a fresh line.
    bool display_clean = true;
    // Readable once Ctrl-C has asked the run in progress to stop, so that a
    // wait on the terminal that began just before the signal wakes for it.
    int wake_fd = -1;
    int wake_write_fd = -1;
    TtyRawMode() = default;
    TtyRawMode(const TtyRawMode&) = delete;
    TtyRawMode& operator=(const TtyRawMode&) = delete;
    ~TtyRawMode();
};

// Makes what raw mode needs beyond the terminal (the wake pipe) ahead of
// tty_raw_enter, for a process that is confined in between and may make no
// pipe then. False with `error` set when the system refuses.
bool tty_raw_prepare(TtyRawMode& mode, std::string& error);

// Puts the terminal on `fd` into raw mode (no echo, no line editing, no
// output processing, no signal from a key but Ctrl-C's SIGINT, which stops a
// run in progress through session_interrupt) and arms the signal handlers
// that restore it. False with `error` set when `fd` is no terminal.
bool tty_raw_enter(TtyRawMode& mode, int fd, std::string& error);

// Hands the terminal in raw mode back from a signal handler
// (async-signal-safe): a fresh line, colours reset, cursor shown, its own
// mode. Does nothing when no terminal is in raw mode.
void tty_signal_restore();

// True when the modes `a` and `b` are the same for every flag and control character.
bool tty_same_mode(const termios& a, const termios& b);

// Hands the terminal on `fd` back in the mode `saved` (tcgetattr before a
// run that another process made raw): a fresh line, colours reset, cursor shown.
void tty_hand_back(int fd, const termios& saved);

// Restores the terminal's own mode and the previous signal handlers; does
// nothing when raw mode is not active.
void tty_raw_leave(TtyRawMode& mode);
