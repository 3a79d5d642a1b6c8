// A real terminal for tests: a private tmux server with one window of a
// fixed size, running a plain shell with a known prompt, a UTF-8 locale and
// a colour terminal type. Tests type command lines into it, press keys, read
// the window back as text or as cells, resize it, and record every byte the
// programs in it write.
#pragma once

#include <string>
#include <vector>

#include "test_terminal.h"

struct TmuxTerminal {
    std::string socket;  // the private server's name
    std::string folder;  // scratch files of the test
    int columns;
    int rows;

    TmuxTerminal(int columns, int rows);
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;
    ~TmuxTerminal();
};

// True when tmux can be run.
bool tmux_installed();

// `text` in single quotes for the shell.
std::string tmux_shell_quote(const std::string& text);

// Runs one tmux command on the terminal's server; what it printed.
std::string tmux_command(const TmuxTerminal& tmux, const std::string& arguments);

// Types `text` and Enter into the window.
void tmux_type_line(const TmuxTerminal& tmux, const std::string& text);

// Runs `text` from a script in the test's folder, sourced by a short typed
// line: the line editor's echo never wraps, whatever folder the build is in,
// so the window's bytes hold no redrawing of a long line.
void tmux_type_script(const TmuxTerminal& tmux, const std::string& text);

// Presses one key, by tmux's name for it (Enter, Escape, Right, C-c, y).
void tmux_key(const TmuxTerminal& tmux, const std::string& name);

// The window's text, one line per row.
std::string tmux_pane_text(const TmuxTerminal& tmux);

// The window's rows, trailing blanks dropped.
std::vector<std::string> tmux_pane_rows(const TmuxTerminal& tmux);

// Draws tmux's own rendering of the window, colours and reverse video
// included, on `vt` (of the window's size).
void tmux_pane_cells(const TmuxTerminal& tmux, TestTerminal& vt);

// Waits, generously, until the window's text holds `text`; false when it never does.
bool tmux_wait_for_text(const TmuxTerminal& tmux, const std::string& text);

// Waits until the shell's line editor shows its prompt, "test$ ", and waits
// for a line; false when it never does.
bool tmux_wait_for_shell(const TmuxTerminal& tmux);

// The shell's terminal mode as `stty -a` prints it, once the shell waits for
// its next line; "" when it never came.
std::string tmux_terminal_mode(const TmuxTerminal& tmux, const std::string& name);

// The whole file at `path`, such as recorded output; "" when it cannot be read.
std::string tmux_read_file(const std::string& path);

// Sends every byte the window's programs write from now on to the file at `path`.
void tmux_record_output(const TmuxTerminal& tmux, const std::string& path);

// Gives the window a new size, as a user dragging its edge does.
void tmux_resize(TmuxTerminal& tmux, int columns, int rows);
