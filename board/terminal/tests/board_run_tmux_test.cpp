// `board run` in a real terminal: a private tmux server with a fixed window
// and a shell with a known prompt. The bar appears after the shell's text,
// keys move it, the answer comes out on standard output, and the terminal is
// left in the mode it was in, after an answer and after Ctrl-C alike.
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_terminal.h"
#include "testkit/bar_tables.h"
#include "tmux_terminal.h"

namespace {

constexpr int ROWS = 24;
constexpr int COLUMNS = 80;
const std::string QUESTION = "Continue? ";

// The row on which the question stands, or -1.
int question_row(const TmuxTerminal& tmux) {
    std::istringstream lines(tmux_pane_text(tmux));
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
    tmux_pane_cells(tmux, vt);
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
    TmuxTerminal tmux(COLUMNS, ROWS);
    ASSERT_TRUE(tmux_wait_for_shell(tmux)) << tmux_pane_text(tmux);
    const std::string before = tmux_terminal_mode(tmux, "before");
    ASSERT_FALSE(before.empty()) << tmux_pane_text(tmux);

    tmux_type_line(tmux, "printf " + tmux_shell_quote(QUESTION) + "; a=$(" + BOARD_PROGRAM + " run " +
                             module_path + "); echo \"answer=[$a] status=$?\"");
    ASSERT_TRUE(tmux_wait_for_text(tmux, QUESTION + ">")) << tmux_pane_text(tmux);
    const int row = question_row(tmux);
    ASSERT_GE(row, 0) << tmux_pane_text(tmux);
    const int x = static_cast<int>(QUESTION.size());
    // Option 1 highlighted: "  J" and "a  " on blue, right after the shell's text and the '>'.
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(1))) << tmux_pane_text(tmux);
    EXPECT_NE(tmux_pane_text(tmux).find(QUESTION + ">  Ja  <"), std::string::npos) << tmux_pane_text(tmux);

    tmux_key(tmux, "Right");
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(2))) << tmux_pane_text(tmux);
    tmux_key(tmux, "Right");
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(3))) << tmux_pane_text(tmux);
    tmux_key(tmux, "Left");
    ASSERT_TRUE(wait_for_highlight(tmux, row, x + highlight_offset(2))) << tmux_pane_text(tmux);
    tmux_key(tmux, "Enter");
    ASSERT_TRUE(tmux_wait_for_text(tmux, "answer=[n] status=0")) << tmux_pane_text(tmux);
    // The answer line starts on the line after the bar.
    std::istringstream lines(tmux_pane_text(tmux));
    std::string line;
    for (int r = 0; r <= row + 1 && std::getline(lines, line);) ++r;
    EXPECT_EQ(line.rfind("answer=[n]", 0), 0u) << tmux_pane_text(tmux);

    EXPECT_EQ(tmux_terminal_mode(tmux, "after"), before);
}

TEST(BoardRunInTmux, CtrlCGivesUpAndRestoresTheTerminal) {
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    TmuxTerminal tmux(COLUMNS, ROWS);
    ASSERT_TRUE(tmux_wait_for_shell(tmux)) << tmux_pane_text(tmux);
    const std::string before = tmux_terminal_mode(tmux, "before");
    ASSERT_FALSE(before.empty()) << tmux_pane_text(tmux);

    tmux_type_line(tmux, "printf " + tmux_shell_quote(QUESTION) + "; " + BOARD_PROGRAM + " run " + module_path +
                             "; echo \"status=$?\"");
    ASSERT_TRUE(tmux_wait_for_text(tmux, QUESTION + ">")) << tmux_pane_text(tmux);
    tmux_key(tmux, "C-c");
    ASSERT_TRUE(tmux_wait_for_text(tmux, "status=130")) << tmux_pane_text(tmux);
    EXPECT_EQ(tmux_terminal_mode(tmux, "after"), before);
}

}  // namespace
