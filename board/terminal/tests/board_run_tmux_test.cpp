// `board run` in a real terminal: a private tmux server with a fixed window
// and a shell with a known prompt. The bar appears after the shell's text,
// keys move it, the answer comes out on standard output, and the terminal is
// left in the mode it was in, after an answer and after Ctrl-C alike.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_terminal.h"
#include "testkit/bar_tables.h"

namespace {

constexpr int ROWS = 24;
constexpr int COLUMNS = 80;
const std::string QUESTION = "Continue? ";

// `text` in single quotes for the shell.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The whole file at `path`; "" when it cannot be read.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A tmux server of its own, with one window running a plain shell.
struct TmuxTerminal {
    std::string socket = "board-run-test-" + std::to_string(getpid());
    std::string folder;

    TmuxTerminal() {
        char pattern[] = "/tmp/board-run-test-XXXXXX";
        folder = mkdtemp(pattern);
        const std::string shell = "env PS1='test$ ' TERM=xterm-256color bash --norc --noprofile";
        command("-f /dev/null new-session -d -x " + std::to_string(COLUMNS) + " -y " +
                std::to_string(ROWS) + " " + shell_quote(shell));
    }
    ~TmuxTerminal() {
        command("kill-server");
        std::system(("rm -rf " + shell_quote(folder)).c_str());
    }
    // Runs one tmux command on this server; what it printed.
    std::string command(const std::string& arguments) const {
        const std::string line = "tmux -L " + socket + " " + arguments + " 2>&1";
        std::string output;
        if (std::FILE* pipe = popen(line.c_str(), "r")) {
            char buffer[4096];
            size_t count = 0;
            while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
            pclose(pipe);
        }
        return output;
    }
    // Types `text` and Enter into the window.
    void type_line(const std::string& text) const {
        command("send-keys -l " + shell_quote(text));
        command("send-keys Enter");
    }
    // Presses one key, by tmux's name for it.
    void key(const std::string& name) const { command("send-keys " + name); }
    // The window's text, row by row.
    std::string pane_text() const { return command("capture-pane -p"); }

    // The window as libvterm draws tmux's own rendering of it, colours included.
    void pane_cells(TestTerminal& vt) const {
        std::istringstream lines(command("capture-pane -p -e"));
        std::string line;
        test_terminal_feed(vt, "\x1b[0m\x1b[2J");
        for (int row = 0; row < ROWS && std::getline(lines, line); ++row)
            test_terminal_feed(vt, "\x1b[" + std::to_string(row + 1) + ";1H" + line + "\x1b[0m");
    }
    // Waits, generously, until the window's text holds `text`.
    bool wait_for_text(const std::string& text) const {
        for (int tries = 0; tries < 400; ++tries) {
            if (pane_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The shell's terminal mode as `stty -a` prints it, or "" when it never came.
    std::string terminal_mode(const std::string& name) const {
        const std::string path = folder + "/stty-" + name;
        type_line("stty -a > " + path);
        for (int tries = 0; tries < 400; ++tries) {
            if (access(path.c_str(), R_OK) == 0 && !read_file(path).empty()) return read_file(path);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
};

// True when tmux can be run.
bool tmux_installed() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// The row on which the question stands, or -1.
int question_row(const TmuxTerminal& tmux) {
    std::istringstream lines(tmux.pane_text());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row)
        if (line.rfind(QUESTION, 0) == 0) return row;
    return -1;
}

// The PC colour the highlighted option stands on.
constexpr uint8_t HIGHLIGHT = 1;  // blue

// The first column of the highlighted option on the screen, or -1.
int highlight_column(const TmuxTerminal& tmux, int row) {
    TestTerminal vt(ROWS, COLUMNS);
    tmux.pane_cells(vt);
    for (int column = 0; column < COLUMNS; ++column)
        if (test_terminal_cell(vt, row, column).background == test_terminal_palette(HIGHLIGHT)) return column;
    return -1;
}

// Where bar-jnc's highlight starts, from the bar's first column, with `current` highlighted.
int highlight_offset(int current) {
    const BarCells bar = bar_cells(*BAR_JNC.texts, current, false);
    for (size_t offset = 0; offset < bar.size(); ++offset)
        if (bar[offset].attribute >> 4 == HIGHLIGHT) return static_cast<int>(offset);
    return -1;
}

// Waits until the highlight starts at `column`.
bool wait_for_highlight(const TmuxTerminal& tmux, int row, int column) {
    for (int tries = 0; tries < 400; ++tries) {
        if (highlight_column(tmux, row) == column) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

const std::string module_path = std::string(LIGHTBAR_MODULE_DIR) + "/" + BAR_JNC.module + ".so";

TEST(BoardRunInTmux, BarInlineKeysMoveItAnswerOnStdoutTerminalRestored) {
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    TmuxTerminal tmux;
    ASSERT_TRUE(tmux.wait_for_text("test$")) << tmux.pane_text();
    const std::string before = tmux.terminal_mode("before");
    ASSERT_FALSE(before.empty()) << tmux.pane_text();

    tmux.type_line("printf " + shell_quote(QUESTION) + "; a=$(" + BOARD_PROGRAM + " run " + module_path +
                   "); echo \"answer=[$a] status=$?\"");
    ASSERT_TRUE(tmux.wait_for_text(QUESTION + ">")) << tmux.pane_text();
    const int row = question_row(tmux);
    ASSERT_GE(row, 0) << tmux.pane_text();
    const int x = static_cast<int>(QUESTION.size());
    // Option 1 highlighted: "  J" and "a  " on blue, right after the shell's text and the '>'.
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(1))) << tmux.pane_text();
    EXPECT_NE(tmux.pane_text().find(QUESTION + ">  Ja  <"), std::string::npos) << tmux.pane_text();

    tmux.key("Right");
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(2))) << tmux.pane_text();
    tmux.key("Right");
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(3))) << tmux.pane_text();
    tmux.key("Left");
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(2))) << tmux.pane_text();
    tmux.key("Enter");
    ASSERT_TRUE(tmux.wait_for_text("answer=[n] status=0")) << tmux.pane_text();
    // The answer line starts on the line after the bar.
    std::istringstream lines(tmux.pane_text());
    std::string line;
    for (int r = 0; r <= row + 1 && std::getline(lines, line);) ++r;
    EXPECT_EQ(line.rfind("answer=[n]", 0), 0u) << tmux.pane_text();

    EXPECT_EQ(tmux.terminal_mode("after"), before);
}

TEST(BoardRunInTmux, CtrlCGivesUpAndRestoresTheTerminal) {
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    TmuxTerminal tmux;
    ASSERT_TRUE(tmux.wait_for_text("test$")) << tmux.pane_text();
    const std::string before = tmux.terminal_mode("before");
    ASSERT_FALSE(before.empty()) << tmux.pane_text();

    tmux.type_line("printf " + shell_quote(QUESTION) + "; " + BOARD_PROGRAM + " run " + module_path +
                   "; echo \"status=$?\"");
    ASSERT_TRUE(tmux.wait_for_text(QUESTION + ">")) << tmux.pane_text();
    tmux.key("C-c");
    ASSERT_TRUE(tmux.wait_for_text("status=130")) << tmux.pane_text();
    EXPECT_EQ(tmux.terminal_mode("after"), before);
}

}  // namespace
