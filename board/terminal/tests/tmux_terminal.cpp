// The tests' tmux terminal: every action is one tmux command on a private server.
#include "tmux_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {
// The shell's prompt, which no program in the tests prints.
const std::string SHELL_PROMPT = "test$ ";
}  // namespace

TmuxTerminal::TmuxTerminal(int columns_wanted, int rows_wanted)
    : socket("board-run-test-" + std::to_string(getpid())), columns(columns_wanted), rows(rows_wanted) {
    char pattern[] = "/tmp/board-run-test-XXXXXX";
    folder = mkdtemp(pattern);
    // The window's terminal is the same whatever the test is run from, and
    // its shell has SIGPIPE as a login shell has it, whatever the test runner ignores.
    const std::string shell =
        "env --default-signal=PIPE -u LC_ALL -u LC_CTYPE -u NO_COLOR LANG=C.UTF-8 PS1=" + tmux_shell_quote(SHELL_PROMPT) +
        " TERM=xterm-256color bash --norc --noprofile";
    tmux_command(*this, "-f /dev/null new-session -d -x " + std::to_string(columns) + " -y " +
                            std::to_string(rows) + " " + tmux_shell_quote(shell));
}

TmuxTerminal::~TmuxTerminal() {
    tmux_command(*this, "kill-server");
    std::system(("rm -rf " + tmux_shell_quote(folder)).c_str());
}

bool tmux_installed() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

std::string tmux_shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string tmux_command(const TmuxTerminal& tmux, const std::string& arguments) {
    const std::string line = "tmux -L " + tmux.socket + " " + arguments + " 2>&1";
    std::string output;
    if (std::FILE* pipe = popen(line.c_str(), "r")) {
        char buffer[4096];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        pclose(pipe);
    }
    return output;
}

void tmux_type_line(const TmuxTerminal& tmux, const std::string& text) {
    tmux_command(tmux, "send-keys -l " + tmux_shell_quote(text));
    tmux_command(tmux, "send-keys Enter");
}

void tmux_type_script(const TmuxTerminal& tmux, const std::string& text) {
    const std::string path = tmux.folder + "/line";
    std::ofstream(path) << text << "\n";
    tmux_type_line(tmux, ". " + path);
}

void tmux_key(const TmuxTerminal& tmux, const std::string& name) {
    tmux_command(tmux, "send-keys " + name);
}

std::string tmux_pane_text(const TmuxTerminal& tmux) {
    return tmux_command(tmux, "capture-pane -p");
}

std::vector<std::string> tmux_pane_rows(const TmuxTerminal& tmux) {
    std::vector<std::string> rows;
    std::istringstream lines(tmux_pane_text(tmux));
    std::string line;
    while (std::getline(lines, line)) {
        line.erase(line.find_last_not_of(' ') + 1);
        rows.push_back(line);
    }
    return rows;
}

void tmux_pane_cells(const TmuxTerminal& tmux, TestTerminal& vt) {
    std::istringstream lines(tmux_command(tmux, "capture-pane -p -e"));
    std::string line;
    test_terminal_feed(vt, "\x1b[0m\x1b[2J");
    for (int row = 0; row < tmux.rows && std::getline(lines, line); ++row)
        test_terminal_feed(vt, "\x1b[" + std::to_string(row + 1) + ";1H" + line + "\x1b[0m");
}

bool tmux_wait_for_text(const TmuxTerminal& tmux, const std::string& text) {
    for (int tries = 0; tries < 400; ++tries) {
        if (tmux_pane_text(tmux).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool tmux_wait_for_shell(const TmuxTerminal& tmux) {
    // The line editor draws its prompt once it owns the terminal; keys typed
    // before that are echoed by the terminal and then redrawn by the editor,
    // and the redrawing would be mistaken for a program's output.
    for (int tries = 0; tries < 400; ++tries) {
        const std::string cursor = tmux_command(tmux, "display -p '#{cursor_x} #{cursor_y}'");
        int x = -1;
        int y = -1;
        const std::vector<std::string> rows = tmux_pane_rows(tmux);
        if (std::sscanf(cursor.c_str(), "%d %d", &x, &y) == 2 && x == static_cast<int>(SHELL_PROMPT.size()) &&
            y >= 0 && y < static_cast<int>(rows.size()) && rows[y] + " " == SHELL_PROMPT)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string tmux_terminal_mode(const TmuxTerminal& tmux, const std::string& name) {
    const std::string path = tmux.folder + "/stty-" + name;
    // No redirection sign on the line: the window keeps no angle bracket but the bar's.
    tmux_type_line(tmux, "stty -a | dd status=none of=" + path);
    for (int tries = 0; tries < 400; ++tries) {
        if (access(path.c_str(), R_OK) == 0 && !tmux_read_file(path).empty())
            return tmux_wait_for_shell(tmux) ? tmux_read_file(path) : "";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

std::string tmux_read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void tmux_record_output(const TmuxTerminal& tmux, const std::string& path) {
    tmux_command(tmux, "pipe-pane -O " + tmux_shell_quote("cat > " + tmux_shell_quote(path)));
}

void tmux_resize(TmuxTerminal& tmux, int columns, int rows) {
    tmux_command(tmux, "resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    // tmux tells the pane's programs a little later: wait until its terminal has the size.
    std::string tty = tmux_command(tmux, "display -p '#{pane_tty}'");
    tty.erase(tty.find_last_not_of('\n') + 1);
    for (int tries = 0; tries < 200; ++tries) {
        const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        winsize size{};
        const bool sized = fd >= 0 && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col == columns && size.ws_row == rows;
        if (fd >= 0) close(fd);
        if (sized) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tmux.columns = columns;
    tmux.rows = rows;
}
