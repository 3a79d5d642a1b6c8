// `board run` as people use a terminal prompt, in a real terminal (tmux): Esc
// gives up, --exit-status answers through the exit status alone, --timeout
// answers for the user, NO_COLOR and a terminfo entry without colours draw
// without colour, one of eight colours gets bold for bright, a terminal that
// cannot draw or a window narrower than the bar is refused, a locale without
// UTF-8 gets ASCII only, a bar that would not fit after the cursor starts on
// a fresh line, a resize leaves one intact bar, and the shell's next line
// always lands below the bar. One table of runs; each is checked on the
// window's text, its cells, and every byte written to it.
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "board/encoder/cp437_ascii.h"
#include "board/encoder/cp437_glyphs.h"
#include "test_terminal.h"
#include "testkit/bar_tables.h"
#include "tmux_terminal.h"

namespace {

constexpr int ROWS = 24;

// One thing done while the bar is up: a key pressed, or the window resized.
struct FieldStep {
    std::string key;  // tmux's name for the key; empty for a resize
    int columns = 0;  // the window's new width
};

// What the bytes written to the window must not hold.
enum class FieldBytes : uint8_t {
    any,
    no_colour,   // no SGR colour code at all
    eight_colours,  // colours, none of 90-107, the bright ones in bold
    ascii_only,  // no byte above 0x7F
    no_drawing,  // no control sequence from board: nothing drawn, nothing asked
};

// One run of `board run` in the window and what must come of it.
struct FieldCase {
    const char* name;
    int columns;                 // the window's width at the start
    std::string before;          // what the shell prints before the run, on the same line
    std::string environment;     // `env` arguments for board alone, e.g. NO_COLOR=1
    std::string options;         // board run's options
    std::string prompt;          // its --prompt; empty: none
    const BarBuild* build;
    bool elite;                  // the module's argument ELITE
    std::vector<FieldStep> steps;
    bool drawn;                  // a bar appears
    bool fresh_line;             // the bar ends up at the first column of the next line
    int status;
    std::string answer;
    FieldBytes bytes;
    bool output_closed = false;  // standard output is a pipe nobody reads
    std::string refusal = "TERM";  // what the message of a run refused before drawing names
    bool ends_narrow = false;      // a resize narrower than the bar ends the run: the bar erased, the refusal said
};

// A case by its name, in test messages.
void PrintTo(const FieldCase& run, std::ostream* out) {
    *out << run.name;
}

// The bar's text on a terminal showing `current` highlighted, in UTF-8 or in ASCII look-alikes.
std::string bar_text(const FieldCase& run, int current, bool ascii) {
    std::string text;
    for (const BarCell& cell : bar_cells(*run.build->texts, current, run.elite)) {
        const uint8_t character = bar_cell_on_a_terminal(cell).character;
        if (ascii) {
            text += cp437_ascii_byte(character);
        } else {
            cp437_append_utf8(character, text);
        }
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// What stands before the bar on its line when it fits there: the shell's text and the prompt.
std::string text_before_bar(const FieldCase& run) {
    return run.before + run.prompt;
}

// True for the locale of a run that asks for ASCII.
bool field_ascii(const FieldCase& run) {
    return run.environment.find("LANG=C") != std::string::npos;
}

// The rows of the window on which any of the bar's frame characters stand.
std::vector<int> rows_with_a_bar(const std::vector<std::string>& rows) {
    std::vector<int> found;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row)
        if (rows[row].find_first_of("<>") != std::string::npos) found.push_back(row);
    return found;
}

// Where a bar may stand.
enum class FieldPlace : uint8_t {
    as_the_run_ends,  // where the case says: after the shell's text, or on a fresh line
    either,           // any of the two, as while the window is resized
};

// The one row that holds the bar, whole, after the shell's text or alone on
// a fresh line as `place` allows, with `current` (0: any option)
// highlighted; -1 when there is no such row, or bar pieces stand elsewhere.
int intact_bar_row(const FieldCase& run, const std::vector<std::string>& rows, int current, FieldPlace place) {
    const std::vector<int> found = rows_with_a_bar(rows);
    if (found.size() != 1) return -1;
    const std::string& text = rows[found[0]];
    const int first = current == 0 ? 1 : current;
    const int last = current == 0 ? bar_options(*run.build) : current;
    for (int option = first; option <= last; ++option) {
        const std::string bar = bar_text(run, option, field_ascii(run));
        const bool same_line = text == text_before_bar(run) + bar;
        const bool fresh_line = text == bar;
        if (place == FieldPlace::either ? same_line || fresh_line : run.fresh_line ? fresh_line : same_line)
            return found[0];
    }
    return -1;
}

// Waits until the window shows one intact bar; its row, or -1.
int wait_for_intact_bar(const FieldCase& run, const TmuxTerminal& tmux) {
    for (int tries = 0; tries < 200; ++tries) {
        const int row = intact_bar_row(run, tmux_pane_rows(tmux), 0, FieldPlace::either);
        if (row >= 0) return row;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Waits until a row of the window reads `text`, all of it; false when none does.
bool wait_for_row(const TmuxTerminal& tmux, const std::string& text) {
    for (int tries = 0; tries < 200; ++tries) {
        for (const std::string& row : tmux_pane_rows(tmux))
            if (row == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The SGR parameters among `bytes` that set a colour: 30-49 and 90-107.
std::vector<int> colour_codes(const std::string& bytes) {
    std::vector<int> found;
    for (size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
        size_t end = at + 2;
        while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) ++end;
        if (end >= bytes.size() || bytes[end] != 'm') continue;
        std::istringstream parameters(bytes.substr(at + 2, end - at - 2));
        std::string parameter;
        while (std::getline(parameters, parameter, ';')) {
            const int code = parameter.empty() ? 0 : std::stoi(parameter);
            if ((code >= 30 && code <= 49) || (code >= 90 && code <= 107)) found.push_back(code);
        }
    }
    return found;
}

// Control sequences among `bytes` that no shell line editor sends: anything
// but bracketed paste on and off.
size_t board_sequences(std::string bytes) {
    for (const char* editor : {"\x1b[?2004h", "\x1b[?2004l"}) {
        for (size_t at = bytes.find(editor); at != std::string::npos; at = bytes.find(editor)) bytes.erase(at, 8);
    }
    size_t count = 0;
    for (char byte : bytes) count += byte == '\x1b';
    return count;
}

// True when the cell at (row, column) of the window is drawn in reverse video.
bool shown_in_reverse(const TestTerminal& vt, int row, int column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vt.screen, VTermPos{row, column}, &cell);
    return cell.attrs.reverse != 0;
}

const std::string MODULE_DIR = LIGHTBAR_MODULE_DIR;

// The shell line that runs the case and reports its answer and status.
std::string field_command_line(const FieldCase& run) {
    const std::string prompt = run.prompt.empty() ? "" : " --prompt " + tmux_shell_quote(run.prompt);
    std::string board = "env " + run.environment + " " + BOARD_PROGRAM + " run " + run.options + prompt + " " +
                        MODULE_DIR + "/" + run.build->module + ".so" + (run.elite ? " ELITE" : "");
    const std::string before = "printf %s " + tmux_shell_quote(run.before) + "; ";
    if (run.output_closed) return before + board + " | true; echo \"answer=[] status=${PIPESTATUS[0]}\"";
    return before + "a=$(" + board + "); echo \"answer=[$a] status=$?\"";
}

const FieldCase FIELD_CASES[] = {
    {"EscGivesUp", 80, "Continue? ", "", "", "", &BAR_JNC, false, {{"Escape"}}, true, false, 255, "", FieldBytes::any},
    {"ExitStatusEnterOnNoIsOnePrinted", 80, "Delete? ", "", "--exit-status yn --print", "", &BAR_YN_NO, false,
     {{"Enter"}}, true, false, 1, "n", FieldBytes::any},
    {"ExitStatusYIsZeroNothingPrinted", 80, "Delete? ", "", "--exit-status yn", "", &BAR_YN_NO, false, {{"y"}}, true,
     false, 0, "", FieldBytes::any},
    {"ExitStatusThirdLetterIsTwo", 80, "Go on? ", "", "--exit-status jnc", "", &BAR_JNC, false, {{"c"}}, true, false, 2,
     "", FieldBytes::any},
    {"ExitStatusEscIs255", 80, "Delete? ", "", "--exit-status yn", "", &BAR_YN_NO, false, {{"Escape"}}, true, false,
     255, "", FieldBytes::any},
    {"ExitStatusAnswerNotInLettersIs255", 80, "Delete? ", "", "--exit-status jn --print", "", &BAR_JNC, false, {{"c"}},
     true, false, 255, "c", FieldBytes::any},
    {"TimeoutEntersTheCurrentOption", 80, "Continue? ", "", "--timeout 2s", "", &BAR_JNC, false, {{"Right"}}, true,
     false, 0, "n", FieldBytes::any},
    {"TimeoutAnswerIsTheAnswer", 80, "Reboot? ", "", "--timeout 100ms --timeout-answer c --exit-status jnc --print",
     "", &BAR_JNC, false, {}, true, false, 2, "c", FieldBytes::any},
    // Refused before anything is drawn, long before the time is up.
    {"TimeoutAnswerNoHotkeyIsRefused", 80, "Continue? ", "", "--timeout 1h --timeout-answer x", "", &BAR_JNC, false,
     {}, false, false, 2, "", FieldBytes::no_drawing, false, "the module takes no answer x"},
    {"NoColoursInTheTerminfoEntryDrawsInReverse", 80, "Continue? ", "TERM=vt100", "", "", &BAR_JNC, false,
     {{"Right"}, {"Enter"}}, true, false, 0, "n", FieldBytes::no_colour},
    {"EightColoursInTheTerminfoEntryBrightInBold", 80, "Continue? ", "TERM=xterm", "", "", &BAR_JNC, false,
     {{"Enter"}}, true, false, 0, "j", FieldBytes::eight_colours},
    {"NoColourDrawsInReverse", 80, "Continue? ", "NO_COLOR=1", "", "", &BAR_JNC, false, {{"Right"}, {"Enter"}}, true,
     false, 0, "n", FieldBytes::no_colour},
    {"EmptyNoColourKeepsColours", 80, "Continue? ", "NO_COLOR=", "", "", &BAR_JNC, false, {{"Enter"}}, true, false, 0,
     "j", FieldBytes::any},
    {"DumbTerminalRefused", 80, "Continue? ", "TERM=dumb", "", "", &BAR_JNC, false, {}, false, false, 2, "",
     FieldBytes::no_drawing},
    {"EmptyTermRefused", 80, "Continue? ", "TERM=", "", "", &BAR_JNC, false, {}, false, false, 2, "",
     FieldBytes::no_drawing},
    {"NoTermRefused", 80, "Continue? ", "-u TERM", "", "", &BAR_JNC, false, {}, false, false, 2, "",
     FieldBytes::no_drawing},
    {"DumbTerminalWithExitStatusIs255", 80, "Continue? ", "TERM=dumb", "--exit-status jnc", "", &BAR_JNC, false, {},
     false, false, 255, "", FieldBytes::no_drawing},
    {"PlainLocaleDrawsAscii", 80, "Continue? ", "-u LC_ALL -u LC_CTYPE LANG=C", "", "", &BAR_JNC, true, {{"Enter"}},
     true, false, 0, "j", FieldBytes::ascii_only},
    {"BarPastTheEdgeStartsAFreshLine", 80, std::string(67, ' ') + "edge:", "", "", "", &BAR_JNC, false, {{"Enter"}},
     true, true, 0, "j", FieldBytes::any},
    {"LongPromptStartsAFreshLine", 80, "", "", "", std::string(60, '.') + "? ", &BAR_JNC, false,
     {{"Enter"}}, true, true, 0, "j", FieldBytes::any},
    {"NarrowWindowStartsAFreshLine", 30, "Resize me: ", "", "", "", &BAR_JNC, false, {{"Enter"}}, true, true, 0,
     "j", FieldBytes::any},
    {"ResizeLeavesOneIntactBar", 80, "Resize me: ", "", "", "", &BAR_JNC, false,
     {{"", 30}, {"Right"}, {"", 80}, {"Enter"}}, true, true, 0, "n", FieldBytes::any},
    {"ClosedOutputEndsPlainly", 80, "Continue? ", "", "", "", &BAR_JNC, false, {{"Enter"}}, true, false, 1, "",
     FieldBytes::any, true},
    {"WindowNarrowerThanTheBarRefused", 18, "", "", "", "", &BAR_JNC, false, {}, false, false, 2, "",
     FieldBytes::no_drawing, false, "columns wide"},
    {"ResizeNarrowerThanTheBarEndsTheRun", 80, "Resize me: ", "", "", "", &BAR_JNC, false, {{"Right"}, {"", 18}}, true,
     false, 2, "", FieldBytes::any, false, "the window is 18 columns wide and the bar needs 22", true},
    {"ResizeNarrowerAfterAResizeEndsTheRun", 80, "Resize me: ", "", "", "", &BAR_JNC, false, {{"", 30}, {"", 20}},
     true, false, 2, "", FieldBytes::any, false, "the window is 20 columns wide and the bar needs 22", true},
};

class BoardRunField : public testing::TestWithParam<FieldCase> {};

TEST_P(BoardRunField, BehavesAsATerminalPromptShould) {
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    const FieldCase& run = GetParam();
    TmuxTerminal tmux(run.columns, ROWS);
    ASSERT_TRUE(tmux_wait_for_shell(tmux)) << tmux_pane_text(tmux);
    const std::string before_mode = tmux_terminal_mode(tmux, "before");
    ASSERT_FALSE(before_mode.empty()) << tmux_pane_text(tmux);
    const std::string recorded = tmux.folder + "/bytes";
    tmux_record_output(tmux, recorded);
    tmux_type_script(tmux, field_command_line(run));

    if (run.drawn) {
        ASSERT_GE(wait_for_intact_bar(run, tmux), 0) << tmux_pane_text(tmux);
        for (const FieldStep& step : run.steps) {
            if (!step.key.empty()) {
                tmux_key(tmux, step.key);
                continue;
            }
            tmux_resize(tmux, step.columns, ROWS);
            if (run.ends_narrow && step.columns < 22) continue;
            EXPECT_GE(wait_for_intact_bar(run, tmux), 0) << "after the resize to " << step.columns << " columns\n"
                                                         << tmux_pane_text(tmux);
        }
    }
    const std::string report = "answer=[" + run.answer + "] status=" + std::to_string(run.status);
    ASSERT_TRUE(wait_for_row(tmux, report)) << tmux_pane_text(tmux);

    const std::vector<std::string> rows = tmux_pane_rows(tmux);
    if (run.drawn && !run.ends_narrow) {
        // The answer is drawn last: the bar shows the option it stands for.
        const std::string& answers = run.build->answers;
        const int chosen = run.answer.empty() ? 0 : static_cast<int>(answers.find(run.answer[0])) + 1;
        const int row = intact_bar_row(run, rows, chosen, FieldPlace::as_the_run_ends);
        ASSERT_GE(row, 0) << tmux_pane_text(tmux);
        ASSERT_LT(row + 1, static_cast<int>(rows.size()));
        // Below the bar: the shell's next line, or first a message on standard error.
        const bool below = rows[row + 1].rfind("answer=[", 0) == 0 || rows[row + 1].rfind("board run: ", 0) == 0;
        EXPECT_TRUE(below) << "the shell's next line is below the bar\n" << tmux_pane_text(tmux);
        if (run.fresh_line) {
            std::string before = text_before_bar(run);
            before.erase(before.find_last_not_of(' ') + 1);
            EXPECT_EQ(rows[row - 1], before) << "the shell's text stays alone on its line\n" << tmux_pane_text(tmux);
        }
        if (run.bytes == FieldBytes::no_colour) {
            TestTerminal vt(ROWS, tmux.columns);
            tmux_pane_cells(tmux, vt);
            const int x = static_cast<int>(text_before_bar(run).size());
            const BarCells bar = bar_cells(*run.build->texts, chosen, run.elite);
            for (size_t offset = 0; offset < bar.size(); ++offset) {
                const bool lit = (bar_cell_on_a_terminal(bar[offset]).attribute & 0x70) != 0;
                EXPECT_EQ(shown_in_reverse(vt, row, x + static_cast<int>(offset)), lit) << "bar cell " << offset;
            }
        }
    } else {
        EXPECT_TRUE(rows_with_a_bar(rows).empty()) << tmux_pane_text(tmux);
        // Read with its wrapped lines joined, as a narrow window wraps it.
        EXPECT_NE(tmux_command(tmux, "capture-pane -p -J").find(run.refusal), std::string::npos)
            << "the refusal says why\n" << tmux_pane_text(tmux);
    }

    const std::string bytes = tmux_read_file(recorded);
    switch (run.bytes) {
    case FieldBytes::any:
        EXPECT_FALSE(colour_codes(bytes).empty() && run.drawn) << "a bar in colour";
        break;
    case FieldBytes::no_colour:
        EXPECT_EQ(colour_codes(bytes), std::vector<int>{});
        break;
    case FieldBytes::eight_colours: {
        const std::vector<int> codes = colour_codes(bytes);
        EXPECT_FALSE(codes.empty());
        for (int code : codes) EXPECT_LT(code, 90) << "a terminal of eight colours has no 90-107";
        EXPECT_NE(bytes.find(";1;"), std::string::npos) << "the bright colours in bold";
        break;
    }
    case FieldBytes::ascii_only:
        for (char byte : bytes) ASSERT_LT(static_cast<unsigned char>(byte), 0x80u);
        break;
    case FieldBytes::no_drawing:
        EXPECT_EQ(board_sequences(bytes), 0u) << bytes;
        break;
    }
    if (run.ends_narrow) tmux_resize(tmux, run.columns, ROWS);  // the mode's report tells the size too
    EXPECT_EQ(tmux_terminal_mode(tmux, "after"), before_mode);
}

INSTANTIATE_TEST_SUITE_P(Runs, BoardRunField, testing::ValuesIn(FIELD_CASES),
                         [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

}  // namespace
