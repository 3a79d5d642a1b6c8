// The terminal resized while a bar is up: SIGWINCH is noted on a pipe that
// the terminal link polls, and the next frame moves the drawing so that it
// stands whole, once, on the resized terminal.
#pragma once

#include <signal.h>

struct TerminalLink;
struct VirtualPc;

// The SIGWINCH watch of one run: the pipe its handler writes to, and the
// handler it replaced.
struct TerminalResize {
    int read_fd = -1;   // readable once the terminal was resized
    int write_fd = -1;
    struct sigaction previous {};
    bool active = false;
    TerminalResize() = default;
    TerminalResize(const TerminalResize&) = delete;
    TerminalResize& operator=(const TerminalResize&) = delete;
    ~TerminalResize();
};

// Starts noting resizes on `watch.read_fd`; false when no pipe can be made.
// One watch at a time.
bool terminal_resize_watch(TerminalResize& watch);

// Stops the watch and puts the previous SIGWINCH handler back; nothing when not active.
void terminal_resize_stop(TerminalResize& watch);

// Empties the watch's pipe; true when it held a resize.
bool terminal_resize_taken(int read_fd);

// Follows a resize before the next frame: asks the terminal where its cursor
// now is, finds where the drawing's first cell stands after the terminal
// rewrapped its lines, erases from there to the end of the screen, starts a
// fresh line when the drawing no longer fits after the text before it, and
// moves the encoder there with the terminal's new size, so that the frame
// draws it whole. A window now narrower than the drawing gets it erased and
// the link ended (narrow_columns). Keys typed meanwhile are queued.
void terminal_resize_follow(TerminalLink& link, VirtualPc& pc);
