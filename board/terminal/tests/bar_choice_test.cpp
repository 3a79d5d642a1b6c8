// bar-choice, whose options are its arguments, through `board script` and
// through `board run` in a real terminal (tmux): one table of runs, each run
// both ways. The bar shows the starred option chosen, Left and Right move it
// with wrap-round, a hotkey (the first letter, or the one after "&") takes its
// option, ELITE letters it, and arguments that make no bar are refused with
// the module's own line and no answer.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tmux_terminal.h"

namespace {

// One key, by tmux's name for it and in the form of `board script --keys`.
struct ChoiceKey {
    const char* tmux;
    const char* script;
};

const ChoiceKey ENTER = {"Enter", "\\r"};
const ChoiceKey LEFT = {"Left", "\\e[D"};
const ChoiceKey RIGHT = {"Right", "\\e[C"};
const ChoiceKey ESC = {"Escape", "\\e"};
const ChoiceKey KEY_S = {"s", "s"};
const ChoiceKey KEY_UPPER_S = {"S", "S"};
const ChoiceKey KEY_X = {"x", "x"};

// One run of bar-choice and what must come of it under each host.
struct ChoiceCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<ChoiceKey> keys;
    std::string first;  // the bar's line as first drawn (the park cell a blank); empty: refused
    std::string last;   // the line as the run ends: the bar, or the refusal
    std::string answer;
    int script_status;  // board script's exit status
    int run_status;     // board run's exit status
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string SAVE_DISCARD_CANCEL = "  Save   Discard > Cancel <";

const ChoiceCase CHOICE_CASES[] = {
    {"StarredOptionIsChosen", {"Save", "Discard", "*Cancel"}, {ENTER}, SAVE_DISCARD_CANCEL, SAVE_DISCARD_CANCEL,
     "c", 0, 0},
    {"LeftThenEnterTakesDiscard", {"Save", "Discard", "*Cancel"}, {LEFT, ENTER}, SAVE_DISCARD_CANCEL,
     "  Save > Discard < Cancel", "d", 0, 0},
    {"FirstLetterIsTheHotkey", {"Save", "Discard", "*Cancel"}, {KEY_S}, SAVE_DISCARD_CANCEL,
     "> Save < Discard   Cancel", "s", 0, 0},
    {"UpperCaseHotkeyAnswersInLowerCase", {"Save", "Discard", "*Cancel"}, {KEY_UPPER_S}, SAVE_DISCARD_CANCEL,
     "> Save < Discard   Cancel", "s", 0, 0},
    {"AmpersandMarksTheHotkey", {"Save", "E&xit"}, {KEY_X}, "> Save < Exit", "  Save > Exit <", "x", 0, 0},
    {"RightWrapsToTheFirst", {"Save", "Discard", "*Cancel"}, {RIGHT, ENTER}, SAVE_DISCARD_CANCEL,
     "> Save < Discard   Cancel", "s", 0, 0},
    {"LeftWrapsToTheLast", {"Save", "Discard", "Cancel"}, {LEFT, ENTER}, "> Save < Discard   Cancel",
     SAVE_DISCARD_CANCEL, "c", 0, 0},
    {"MoreThanThreeOptions", {"Red", "Green", "Blue", "Yellow", "*Magenta"}, {LEFT, LEFT, ENTER},
     "  Red   Green   Blue   Yellow > Magenta <", "  Red   Green > Blue < Yellow   Magenta", "b", 0, 0},
    // A lone Esc means nothing to the module; board run gives up on it for the user.
    {"EscChangesNothingForTheModule", {"Save", "Discard"}, {ESC}, "> Save < Discard", "> Save < Discard", "", 3,
     255},
    {"EliteLettering", {"ELITE", "Save", "Discard"}, {RIGHT, ENTER}, "> S\xC3\x86V\xCE\xB5 < DIS\xC3\x87\xC3\x86RD",
     "  S\xC3\x86V\xCE\xB5 > DIS\xC3\x87\xC3\x86RD <", "d", 0, 0},
    {"OneHotkeyTwiceIsRefused", {"Save", "Stop"}, {}, "",
     "bar-choice: \"Save\" and \"Stop\" share the hotkey s; mark another with &: E&xit", "", 1, 1},
    {"OneOptionIsRefused", {"Save"}, {}, "",
     "bar-choice: give two options or more, e.g. bar-choice Save Discard \"*Cancel\"", "", 1, 1},
    {"EliteAndOneOptionIsRefused", {"ELITE", "Save"}, {}, "", "bar-choice: give two options or more", "", 1, 1},
    {"BarWiderThanTheLineIsRefused",
     {"Aaaaaaaaaaaaaaa", "Bbbbbbbbbbbbbbb", "Ccccccccccccccc", "Ddddddddddddddd", "Eeeeeeeeeeeeeee"}, {}, "",
     "bar-choice: the options do not fit in the 80 columns of a screen line", "", 1, 1},
    // A line longer than the screen's is cut to it, so that every host can show it.
    {"LongRefusalIsCutToOneLine", {"Save", "Stop-and-keep-every-file-as-it-stands-now"}, {}, "",
     "bar-choice: \"Save\" and \"Stop-and-keep-every-file-as-it-stands-now\" share the ho\n", "", 1, 1},
    {"TwoDefaultsAreRefused", {"*Save", "*Discard"}, {}, "",
     "bar-choice: \"*Save\" and \"*Discard\" are both marked the default; mark one", "", 1, 1},
    {"MarkupCharacterIsRefused", {"Save_as", "Discard"}, {}, "",
     "bar-choice: \"Save_as\" holds one of @ % _ \", which the bar cannot draw", "", 1, 1},
};

// The module's arguments for the shell, each quoted.
std::string choice_arguments(const ChoiceCase& c) {
    std::string out;
    for (const std::string& argument : c.arguments) out += " " + tmux_shell_quote(argument);
    return out;
}

// `text` with every full block (the park cell in a text screen) as a blank.
std::string choice_blocks_blank(std::string text) {
    const std::string block = "\xE2\x96\x88";
    for (size_t at = text.find(block); at != std::string::npos; at = text.find(block, at)) text.replace(at, 3, " ");
    return text;
}

// What a program printed on standard output and standard error, and its exit status.
struct ChoiceProgram {
    int status;
    std::string out;
};

// Runs a shell command line; its output and exit status.
ChoiceProgram choice_shell(const std::string& command) {
    ChoiceProgram result{-1, ""};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class BarChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(BarChoice, ThroughBoardScript) {
    const ChoiceCase& c = GetParam();
    std::string keys;
    for (const ChoiceKey& key : c.keys) keys += key.script;
    const ChoiceProgram run = choice_shell(std::string(BOARD_PROGRAM) + " script bar-choice" + choice_arguments(c) +
                                           " --screen text --keys " + tmux_shell_quote(keys) + " 2>&1");
    EXPECT_EQ(run.status, c.script_status) << run.out;
    const std::string screen = "\n" + choice_blocks_blank(run.out);
    EXPECT_NE(screen.find("\n" + c.last), std::string::npos) << screen;
    if (c.script_status == 0) {
        EXPECT_TRUE(run.out.ends_with("\n" + c.answer + "\n")) << run.out;
    }
}

// Waits until some row of the window starts with `text`.
bool choice_wait_for_row(const TmuxTerminal& tmux, const std::string& text) {
    for (int tries = 0; tries < 400; ++tries) {
        for (const std::string& row : tmux_pane_rows(tmux))
            if (row.starts_with(text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_P(BarChoice, InATerminal) {
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    const ChoiceCase& c = GetParam();
    TmuxTerminal tmux(80, 24);
    ASSERT_TRUE(tmux_wait_for_shell(tmux)) << tmux_pane_text(tmux);
    tmux_type_script(tmux, std::string("a=$(") + BOARD_PROGRAM + " run bar-choice" + choice_arguments(c) +
                               "); echo \"answer=[$a] status=$?\"");
    if (!c.first.empty()) {
        ASSERT_TRUE(choice_wait_for_row(tmux, c.first)) << tmux_pane_text(tmux);
    }
    for (const ChoiceKey& key : c.keys) tmux_key(tmux, key.tmux);
    const std::string report = "answer=[" + c.answer + "] status=" + std::to_string(c.run_status);
    ASSERT_TRUE(choice_wait_for_row(tmux, report)) << tmux_pane_text(tmux);
    // Read with wrapped lines joined, as a long refusal wraps at the window's edge.
    const std::string joined = "\n" + tmux_command(tmux, "capture-pane -p -J");
    EXPECT_NE(joined.find("\n" + c.last), std::string::npos) << joined;
}

INSTANTIATE_TEST_SUITE_P(Runs, BarChoice, testing::ValuesIn(CHOICE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
