// `board serve` end to end: a telnet caller with a libvterm screen calls the
// server, sees each build's bar, moves it and reads its answer; and the
// faults of a call: idle, hang-up, busy, crash, flood, stop.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "board/encoder/terminal_charset.h"
#include "board/node/node_connection.h"
#include "board/serve/serve_options.h"
#include "board/serve/serve_spawner.h"
#include "serve_fixture.h"

using namespace std::string_literals;

namespace {

// These are the forms a terminal sends in normal cursor-key mode. In application mode the same
// keys arrive with ESC O instead of ESC [.
const std::string RIGHT = "\x1b[C", LEFT = "\x1b[D", UP = "\x1b[A";

// Matches one call log line: node, peer, outcome, duration.
::testing::AssertionResult log_says(const std::string& line, const std::string& node, const std::string& outcome) {
    // `node` and `outcome` go into the expression unescaped, so a test may pass a pattern such as
    // "[12]" for either of two nodes, but must escape literal parentheses, as in
    // "crashed\\(SIGKILL\\)".
    const std::regex form("node=" + node + " peer=127\\.0\\.0\\.1:[0-9]+ " + outcome + " duration=[0-9]+\\.[0-9]{3}s");
    // The whole line has to match, so an additional field, such as a " via=" before the outcome,
    // fails the check.
    if (std::regex_match(line, form)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log line \"" << line << "\"";
}

// The line the caller reads once `answer` is taken.
std::string your_answer(char answer) {
    // The s suffix makes this string concatenation. With a plain literal, adding a char would move
    // the pointer instead.
    return "Your answer: "s + answer;
}

// One send and the bar expected after it. A key that the build does not know is a step too, with
// the option left as it was.
struct Step {
    std::string keys;
    int option;  // current after the keys
};

// Holds the build by reference, so a case may only name a BarBuild that outlives it, as the BAR_
// constants do.
struct BuildCase {
    const BarBuild& build;
    std::vector<Step> steps;  // after the first bar
    std::string last_keys;    // Enter or a hotkey
    // Counted from 1 like the options on the screen, so the answer's index is one less.
    int chosen;               // the option they choose
};

// Runs each build through moves, ignored keys and a final choice. In the BAR_YNC row "J" is no
// hotkey and leaves option 3 current, then Right wraps from 3 to 1, and "y" answers. The other
// rows end with Enter or with a capital hotkey.
TEST(ServeCall, EveryBuildShowsItsBarAndTakesItsAnswer) {
    // Enter comes in both telnet forms, CR LF and CR NUL. The s suffix on "\r\0" keeps the NUL,
    // which would otherwise end the string and leave a bare CR.
    const BuildCase cases[] = {
        {BAR_JNC, {{RIGHT, 2}, {RIGHT, 3}}, "\r\n", 3},
        {BAR_YNC, {{LEFT, 3}, {"J", 3}, {RIGHT, 1}}, "y", 1},
        {BAR_YN_NO, {{RIGHT, 1}, {"c", 1}}, "\r\0"s, 1},
        {BAR_YN_YES, {{LEFT, 2}}, "\r\0"s, 2},
        {BAR_JN_NEIN, {{UP, 2}, {LEFT, 1}}, "N", 2},
        {BAR_JN_JA, {{RIGHT, 2}, {RIGHT, 1}}, "\r\n", 1},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.build.module);
        // A fresh call, with a server of its own, for each build. That is why the log line below
        // can expect node 1 every time.
        ServedCall call;
        ASSERT_TRUE(served_call_open(call, c.build));
        for (const Step& step : c.steps) {
            // The bar is awaited after each step before the next keys go out, so a wrong move
            // shows at the step that caused it and not just in the final answer.
            caller_send(call.caller, step.keys);
            EXPECT_TRUE(caller_shows_bar(call.caller, *c.build.texts, step.option));
        }
        caller_send(call.caller, c.last_keys);
        // For BAR_JNC, option 3 reads answers[2], which is 'c'.
        const char answer = c.build.answers[c.chosen - 1];
        EXPECT_TRUE(caller_shows_text(call.caller, your_answer(answer)));
        // Without --repeat one answer ends the call, so the server has to close the connection
        // unasked, and the call's log line follows.
        EXPECT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
        EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "1", "answer="s + answer));
    }
}

TEST(ServeCall, OpensWithNegotiationAndNormalCursorKeys) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    // The space behind each number closes it, so that "WILL 1 " cannot be found in an offer of a
    // longer number that starts with 1.
    for (const char* offer : {"WILL 1 ", "WILL 3 ", "DO 31 ", "DO 24 "})
        EXPECT_NE(call.caller.commands_seen.find(offer), std::string::npos) << offer << " in " << call.caller.commands_seen;
    // This sequence sets the terminal's cursor keys to normal mode. It has to come before the
    // question: a caller whose terminal was left in application mode would otherwise answer the
    // first bar with a different arrow sequence.
    const size_t normal_keys = call.caller.data.find("\x1b[?1l");
    ASSERT_NE(normal_keys, std::string::npos);
    EXPECT_LT(normal_keys, call.caller.data.find("Pick:"));
}

// Sends one Right as three separate writes. If the node passed on the ESC as a key of its own, the
// bar would stay on option 1, and the "C" left over is a hotkey of this build that would end the
// call.
TEST(ServeCall, CursorSequenceInPiecesStillMovesTheBar) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    for (const char* piece : {"\x1b", "[", "C"}) {
        caller_send(call.caller, piece);
        // Without a pause TCP may join the pieces into one read, and nothing would be tested. The
        // pause also has to stay shorter than the time the node waits behind an ESC for the rest
        // of a key.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 2));
    caller_send(call.caller, "\r\n");
    EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_JNC.answers[1])));
}

// Telnet commands may turn up between any two bytes, so they have to be taken out before the key
// is put together. The s suffix on the literal keeps the two zero bytes of the window size, 0x0050
// by 0x0018, which is 80 by 24.
TEST(ServeCall, NegotiationInsideACursorSequenceNeverReachesTheModule) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    // ESC, the window size told again, an option offer, a no-operation,
    // then "[C": the module must still read one Right.
    const std::string wire = "\x1b"
                             "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"
                             "\xff\xfb\x63"
                             "\xff\xf1"
                             "[C"s;
    // Written straight to the socket, so that the command bytes go out exactly as spelled, and in
    // one send. A short count would mean that the sequence was cut, and the test stops there.
    ASSERT_EQ(send(call.caller.socket, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 2));
    caller_send(call.caller, "\r\n");
    EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_JNC.answers[1])));
}

TEST(ServeCall, CharacterKeysInEveryEncodingReadAsThePlainKey) {
    struct Case {
        const char* name;
        std::string keys;
        char answer;
    };
    const Case cases[] = {
        {"plain Shift+N", "N", 'n'},
        {"modifyOtherKeys Shift+N", "\x1b[27;2;78~", 'n'},
        {"CSI u Shift+N", "\x1b[78;2u", 'n'},
        {"CSI u c", "\x1b[99u", 'c'},
        {"modifyOtherKeys Ctrl-C, then Shift+C", "\x1b[27;5;99~\x1b[27;2;67~", 'c'},
        {"CSI u Enter", "\x1b[13u", 'j'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedCall call;
        ASSERT_TRUE(served_call_open(call, BAR_JNC));
        caller_send(call.caller, c.keys);
        EXPECT_TRUE(caller_shows_text(call.caller, your_answer(c.answer)));
    }
}

// The offers of the server get no reply at all here, so the bar can only appear if the server goes
// on without waiting for the replies for ever.
TEST(ServeCall, CallerWhoAnswersNoNegotiationStillGetsItsPrompt) {
    CallerSetup silent;
    silent.negotiate = false;
    ServedCall call(silent);
    ASSERT_TRUE(served_call_open(call, BAR_YN_NO));
    caller_send(call.caller, "y");
    EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_YN_NO.answers[0])));
}

// Looks at the raw bytes as well as the screen, because both character sets show the same glyphs
// once they are decoded.
TEST(ServeCall, CharacterSetFollowsTheTerminalTypeUnlessForced) {
    struct CharsetCase {
        const char* terminal_type;
        std::vector<std::string> options;
        bool cp437;
    };
    // The first three rows leave the choice to the terminal type. The last two set the option
    // against it: "ANSI" alone gives CP437, but with --charset utf8 it has to give UTF-8.
    const CharsetCase cases[] = {
        {"ANSI", {}, true},
        {"SyncTERM", {}, true},
        {"XTERM-256COLOR", {}, false},
        {"ANSI", {"--charset", "utf8"}, false},
        {"VT100", {"--charset", "cp437"}, true},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.terminal_type);
        CallerSetup setup;
        setup.terminal_type = c.terminal_type;
        // The caller's screen decodes in the set that the server is expected to send. With the
        // wrong one the lettering would not be recognised, even if the server chose correctly.
        setup.utf8 = !c.cp437;
        ServedCall call(setup);
        std::vector<std::string> arguments = c.options;
        arguments.push_back("ELITE");  // elite lettering: Cont as \u00c70\u2229T
        // Dialled without looking for the build's usual bar, since the elite lettering differs
        // from it. The text is awaited in the next line instead.
        ASSERT_TRUE(served_call_dial(call, serve_module(BAR_JNC.module), arguments));
        EXPECT_TRUE(caller_shows_text(call.caller, "\u00c70\u2229T"));
        // With `cp437` true the two-byte form has to be absent and the single byte 0x80 present,
        // and with false the other way round. Checking both directions catches a server that mixes
        // the sets.
        EXPECT_EQ(call.caller.data.find("\xc3\x87") == std::string::npos, c.cp437);  // the elite C in UTF-8
        EXPECT_EQ(call.caller.data.find('\x80') != std::string::npos, c.cp437);     // the elite C in CP437
    }
}

// True when some SGR sequence of `data` has a parameter in [low, high].
bool sgr_sends(const std::string& data, int low, int high) {
    static const std::regex sgr("\x1b\\[([0-9;]*)m");
    for (auto match = std::sregex_iterator(data.begin(), data.end(), sgr); match != std::sregex_iterator(); ++match) {
        const std::string parameters = (*match)[1].str() + ";";
        for (size_t at = 0, end = 0; (end = parameters.find(';', at)) != std::string::npos; at = end + 1) {
            if (end == at) continue;
            const int value = std::stoi(parameters.substr(at, end - at));
            if (value >= low && value <= high) return true;
        }
    }
    return false;
}

TEST(ServeCall, BrightColoursFollowTheTerminalType) {
    struct Case {
        const char* terminal_type;
        bool sixteen;  // bright ones as 90-97; else as bold with 30-37
    };
    const Case cases[] = {
        {"VT102", false}, {"ANSI", false},         {"XTERM", false},
        {"fqterm", false}, {"XTERM-256COLOR", true}, {"rxvt-unicode", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal_type);
        CallerSetup setup;
        setup.terminal_type = c.terminal_type;
        setup.utf8 = terminal_charset_for(c.terminal_type, std::nullopt) == EncoderCharset::utf8;
        ServedCall call(setup);
        ASSERT_TRUE(served_call_open(call, BAR_JNC));
        EXPECT_EQ(sgr_sends(call.caller.data, 90, 97), c.sixteen);
        EXPECT_EQ(sgr_sends(call.caller.data, 1, 1), !c.sixteen);
        caller_send(call.caller, RIGHT);
        EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 2));
    }
}

// The window of 24 by 3 is the smallest that brings wrapping, a full last row and scrolling
// together, so one row or column too many in the server's idea of the screen changes what the
// caller sees.
TEST(ServeCall, ScreenIsSizedFromTheWindowAndScrollsOnlyAsThePcDoes) {
    // The greeting wraps onto two rows and the bar ends in the last cell of
    // the last row, so the PC scrolls once with every drawing of the bar and
    // parks the cursor on the fresh last row. The caller's screen must show
    // exactly that, never a scroll more.
    CallerSetup tiny;
    tiny.columns = 24;
    tiny.rows = 3;
    ServedCall call(tiny);
    ASSERT_TRUE(served_call_dial(call, serve_module(BAR_JNC.module), {"--question", "Q"}));
    // The rows, then where the cursor is parked (row,column).
    const auto rows = [](const TelnetCaller& c) {
        int row = 0;
        int column = 0;
        test_terminal_cursor(c.screen, row, column);
        return test_terminal_row_text(c.screen, 0) + "\n" + test_terminal_row_text(c.screen, 1) + "\n" +
               test_terminal_row_text(c.screen, 2) + "\n@" + std::to_string(row) + "," + std::to_string(column);
    };
    // The greeting fills rows 0 and 1 and the bar row 2. Filling the last cell scrolls once: the
    // greeting's first row is gone, its tail "de 1." is on row 0, the bar on row 1 and row 2 is
    // empty. Rows and columns count from 0, so "@2,10" is the last row, eleventh column.
    const std::string scrolled = "de 1.\nQ >  Ja  < Nein   Cont\n\n@2,10";
    // Output arrives in pieces, so the screen is compared again and again until it matches. All
    // three rows and the cursor are compared together, which makes a surplus scroll fail.
    EXPECT_TRUE(caller_wait_until(call.caller, SERVE_WAIT_MS, [&](TelnetCaller& c) { return rows(c) == scrolled; }))
        << rows(call.caller);
    caller_send(call.caller, RIGHT);
    // The bar is drawn again on the last row and scrolls once more: the drawing before it moves to
    // row 0, without the greeting, and the new one, with option 2 current, ends on row 1. The
    // question is not repeated.
    const std::string moved = "Q >  Ja  < Nein   Cont\n     Ja  > Nein < Cont\n\n@2,3";
    EXPECT_TRUE(caller_wait_until(call.caller, SERVE_WAIT_MS, [&](TelnetCaller& c) { return rows(c) == moved; }))
        << rows(call.caller);
}

// The question takes 23 columns and the bar at least 20 more, which is over the 30 of this window.
// The bar therefore stands at column 0 of the row below.
TEST(ServeCall, ABarThatWouldNotFitBehindTheQuestionStartsOnAFreshLine) {
    CallerSetup narrow;
    narrow.columns = 30;
    ServedCall call(narrow);
    ASSERT_TRUE(served_call_dial(call, serve_module(BAR_JNC.module), {"--question", "Continue with the call?"}));
    EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 1, SERVE_BAR_ROW + 1, 0));
    caller_send(call.caller, RIGHT);
    // The moved bar has to be on the same row as the first, so a redraw may not begin yet another
    // line.
    EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 2, SERVE_BAR_ROW + 1, 0));
}

TEST(ServeCall, AWindowNarrowerThanTheBarGetsAShortRefusalInstead) {
    struct Case {
        const char* name;
        uint16_t columns;         // at the start
        uint16_t resized;         // then, while the bar waits; 0: no change
    };
    const Case cases[] = {
        {"15 columns", 15, 0},
        {"one column short", 21, 0},
        {"resized to 15 columns", 80, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerSetup setup;
        setup.columns = c.columns;
        ServedCall call(setup);
        ASSERT_TRUE(serve_started(call.server, BAR_JNC));
        ASSERT_TRUE(caller_connect(call.caller, call.server.port));
        if (c.resized != 0) {
            ASSERT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 1));
            caller_resize(call.caller, c.resized, 24);
        }
        EXPECT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
        EXPECT_TRUE(test_terminal_contains(call.caller.screen, "Too narrow: 22"));
        EXPECT_FALSE(test_terminal_contains(call.caller.screen, "Nein")) << "no bar, whole or in part";
        EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "1", "ended=narrow"));
    }
}

TEST(ServeCall, AWindowChangeWhileTheBarWaitsRedrawsItWholeWithTheChoiceKept) {
    struct Case {
        const char* name;
        uint16_t columns, rows;
        int bar_row, bar_column;  // where the bar stands on the cleared screen
        int pairs;                // Right, Left pressed this often after the first Right
    };
    const Case cases[] = {
        {"wider", 100, 30, SERVE_BAR_ROW, SERVE_BAR_COLUMN, 0},
        {"narrower, as tall", 60, 24, SERVE_BAR_ROW, SERVE_BAR_COLUMN, 0},
        {"as wide, taller", 80, 30, SERVE_BAR_ROW, SERVE_BAR_COLUMN, 0},
        {"as wide, shorter", 80, 12, SERVE_BAR_ROW, SERVE_BAR_COLUMN, 0},
        // The welcome wraps onto two rows, and the bar starts below the question.
        {"too narrow for the bar behind the question", 24, 10, 3, 0, 0},
        // More keys than a node keeps for a question: the choice still stands.
        {"after 2,000 Right/Left pairs", 100, 30, SERVE_BAR_ROW, SERVE_BAR_COLUMN, 2000},
    };
    for (const Case& c : cases) {
        ServedCall call;
        ASSERT_TRUE(served_call_open(call, BAR_JNC)) << c.name;
        std::string keys = RIGHT;
        for (int k = 0; k < c.pairs; ++k) keys += RIGHT + LEFT;
        caller_send(call.caller, keys);
        ASSERT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 2)) << c.name;
        // Every key is read before the window changes.
        if (c.pairs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        caller_resize(call.caller, c.columns, c.rows);
        EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 2, c.bar_row, c.bar_column)) << c.name;
        // The screen cleared for the new size greets the caller again, on its first row.
        EXPECT_TRUE(test_terminal_row_text(call.caller.screen, 0).starts_with("Welcome to the board")) << c.name;
        caller_send(call.caller, RIGHT);
        EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 3, c.bar_row, c.bar_column)) << c.name;
        caller_send(call.caller, "\r");
        EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_JNC.answers[2]))) << c.name;
    }
}

// A window of 300 columns is more than the server's largest screen has. It must neither refuse the
// call nor misplace the bar, and a move still has to redraw it properly.
TEST(ServeCall, WindowWiderThanTheLargestScreenStillGetsItsPrompt) {
    CallerSetup wide;
    wide.columns = 300;
    wide.rows = 30;
    ServedCall call(wide);
    ASSERT_TRUE(served_call_open(call, BAR_JN_JA));
    caller_send(call.caller, RIGHT);
    EXPECT_TRUE(caller_shows_bar(call.caller, *BAR_JN_JA.texts, 2));
}

// Enter's second byte, LF in the first round and NUL in the second, belongs to the answer just
// given. If it stayed in the input, the next question would receive it as a key.
TEST(ServeCall, RepeatAsksAgainAndEnterLeavesNothingBehind) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC, {"--repeat"}));
    caller_send(call.caller, "\r\n");
    EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_JNC.answers[0])));
    // Each round takes two rows, one for the answer and one for the next question, so the bar goes
    // from SERVE_BAR_ROW to + 2 and then + 4. It starts on option 1 again each time.
    ASSERT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 1, SERVE_BAR_ROW + 2));
    caller_send(call.caller, RIGHT + "\r\0"s);
    EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_JNC.answers[1])));
    ASSERT_TRUE(caller_shows_bar(call.caller, *BAR_JNC.texts, 1, SERVE_BAR_ROW + 4));
    caller_hang_up(call.caller);
    // A repeating call collects its answers in order, separated by commas, and the log gives them
    // along with the way the call ended.
    EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "1", "answer=j,n ended=hang-up"));
}

// True when the caller's terminal writes in its own colours and attributes, as before the call.
bool pen_as_found(const TestTerminal& vt) {
    VTermState* state = vterm_obtain_state(vt.terminal);
    VTermValue value{};
    // VTermValue is a union: libvterm reports underline as a number and the other three as
    // booleans, so each has to be read through its own member.
    for (const VTermAttr attribute : {VTERM_ATTR_BOLD, VTERM_ATTR_BLINK, VTERM_ATTR_REVERSE, VTERM_ATTR_UNDERLINE}) {
        vterm_state_get_penattr(state, attribute, &value);
        if (value.boolean != 0 && attribute != VTERM_ATTR_UNDERLINE) return false;
        if (attribute == VTERM_ATTR_UNDERLINE && value.number != 0) return false;
    }
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &value);
    // The macro tests a flag in the colour, not its RGB value. A colour that was set explicitly
    // does not count as the default, even if it looks the same.
    if (!VTERM_COLOR_IS_DEFAULT_FG(&value.color)) return false;
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &value);
    return VTERM_COLOR_IS_DEFAULT_BG(&value.color);
}

// Checks the state that the terminal is left in on two ways out, an answer and an idle timeout.
// The bar's colours must not spill over into whatever the caller's terminal shows afterwards.
TEST(ServeCall, TheCallersTerminalIsHandedBackBeforeTheGoodbyeAndTheHangUp) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string keys;     // sent once the bar is up
        std::string goodbye;  // the last line the caller reads; empty: none after the answer
    };
    const Case cases[] = {
        {"answered", {}, RIGHT + "\r\n", ""},
        {"idle", {"--idle-timeout", "1"}, RIGHT, "No key for too long, good-bye."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedCall call;
        ASSERT_TRUE(served_call_open(call, BAR_JNC, c.options));
        caller_send(call.caller, c.keys);
        // The pen and the cursor are judged after the connection has closed, since a reset may be
        // among the last bytes sent.
        ASSERT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
        EXPECT_TRUE(pen_as_found(call.caller.screen)) << "the caller's colours reset";
        EXPECT_TRUE(call.caller.screen.cursor_visible);
        if (c.goodbye.empty()) continue;
        // Searches for a row that equals the goodbye exactly. If there is none, `row` ends at the
        // number of rows, and the assertion stops the test before a cell outside the screen is
        // read.
        int row = 0;
        while (row < call.caller.setup.rows && test_terminal_row_text(call.caller.screen, row) != c.goodbye) ++row;
        ASSERT_LT(row, call.caller.setup.rows) << call.caller.data;
        const ShownCell first = test_terminal_cell(call.caller.screen, row, 0);
        // -1 stands for the terminal's default colour. It shows that the reset came before the
        // goodbye was written and not just before the hang-up.
        EXPECT_EQ(first.foreground, -1) << "the goodbye in the terminal's own colours";
        EXPECT_EQ(first.background, -1) << "the goodbye in the terminal's own colours";
    }
}

TEST(ServeFaults, SilentCallerIsHungUpOnAfterTheIdleTime) {
    ServedCall call;
    EXPECT_TRUE(served_call_open(call, BAR_JNC, {"--idle-timeout", "1"}));
    // SERVE_WAIT_MS has to be longer than the one second of idle time, or the wait would give up
    // before the server does.
    EXPECT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
    EXPECT_TRUE(test_terminal_contains(call.caller.screen, "good-bye"));
    EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "1", "ended=idle-timeout"));
}

TEST(ServeFaults, HangUpEndsTheNode) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    caller_send(call.caller, "\x1b");  // the node is inside the wait behind an ESC when the caller goes
    EXPECT_EQ(serve_nodes(call.server).size(), 1u);
    caller_hang_up(call.caller);
    // The log line is awaited before the nodes are counted again. Counted straight after the
    // hang-up, the node could still be on its way out.
    EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "1", "ended=hang-up"));
    EXPECT_TRUE(serve_nodes(call.server).empty());
}

TEST(ServeFaults, CallerBeyondTheNodesIsTurnedAway) {
    ServedCall first;
    ASSERT_TRUE(served_call_open(first, BAR_JNC, {"--nodes", "1"}));
    {
        TelnetCaller second;
        ASSERT_TRUE(caller_connect(second, first.server.port));
        EXPECT_TRUE(caller_wait_closed(second, SERVE_WAIT_MS));
        // The raw data is compared whole, so a caller turned away gets no negotiation or screen
        // set-up ahead of the message.
        EXPECT_EQ(second.data, "All nodes are busy, please call again later.\r\n");
    }
    // The node is "-" because this call was given none. The first caller then answers as usual,
    // which shows that its node was left alone.
    EXPECT_TRUE(log_says(serve_next_line(first.server, SERVE_WAIT_MS), "-", "ended=busy"));
    caller_send(first.caller, "c");
    EXPECT_TRUE(caller_shows_text(first.caller, your_answer(BAR_JNC.answers[2])));
}

TEST(ServeFaults, ANodeWhoseCallerHasItsAnswerIsFreeBeforeTheCallerHangsUp) {
    ServedCall first;
    // With a single node, the second caller would read the busy message if the node counted as
    // taken until the first connection closes. The drain time is set long so that this closing is
    // still going on when the second one calls.
    ASSERT_TRUE(served_call_open(first, BAR_JNC, {"--nodes", "1", "--limit", "close-drain=10s"}));
    caller_send(first.caller, "c");
    ASSERT_TRUE(caller_shows_text(first.caller, your_answer(BAR_JNC.answers[2])));
    // The first caller stays on the line, and its node waits to close until it goes; the call is over.
    TelnetCaller second;
    ASSERT_TRUE(caller_connect(second, first.server.port));
    EXPECT_TRUE(caller_shows_first_bar(second, BAR_JNC));
}

TEST(ServeFaults, CrashingNodeIsLoggedAndTheServerGoesOn) {
    ServedCall crashing;
    ASSERT_TRUE(served_call_dial(crashing, CRASH_MODULE, {}));
    TelnetCaller other;
    ASSERT_TRUE(caller_connect(other, crashing.server.port));
    ASSERT_TRUE(caller_shows_text(crashing.caller, "[x crashes]"));
    // Both hints are awaited first, so that both nodes are running when one of them crashes.
    ASSERT_TRUE(caller_shows_text(other, "[x crashes]"));
    caller_send(crashing.caller, "x");
    EXPECT_TRUE(caller_wait_closed(crashing.caller, SERVE_WAIT_MS));
    // The signal is left open because __builtin_trap raises a different one depending on the
    // processor. The node's number is left open too, as two callers are on the server.
    EXPECT_TRUE(log_says(serve_next_line(crashing.server, SERVE_WAIT_MS), "[12]", "ended=crashed\\(SIG[A-Z]+\\)"));
    caller_send(other, "\r\n");
    EXPECT_TRUE(caller_shows_text(other, "Your answer: k"));
}

TEST(ServeFaults, FloodOfInputIsTakenInBoundedPieces) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    // Five times the keys a node holds for its module; no key of the build, so each only redraws.
    const std::string flood(5 * NODE_INPUT_CAPACITY, 'z');
    // Keys are sent from a second thread while this one reads. Each 'z' causes output, so with a
    // single thread both directions could fill up, and the caller and the server would wait for
    // each other. The "n" comes last: its answer shows that the input behind the flood still got
    // through.
    std::thread sender([&] { caller_send(call.caller, flood + "n"); });
    EXPECT_TRUE(caller_shows_text(call.caller, your_answer(BAR_JNC.answers[1])));
    sender.join();
}

TEST(ServeFaults, StopEndsEveryNodeAndExitsZero) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    TelnetCaller others[2];
    for (TelnetCaller& other : others) {
        ASSERT_TRUE(caller_connect(other, call.server.port));
        ASSERT_TRUE(caller_shows_first_bar(other, BAR_JNC));
    }
    // Kept before the stop, because the group is looked up by this number once the server has
    // exited.
    const pid_t group = call.server.pid;
    EXPECT_EQ(serve_stop(call.server, SERVE_WAIT_MS), 0);
    for (TelnetCaller* caller : {&call.caller, &others[0], &others[1]}) {
        EXPECT_TRUE(caller_wait_closed(*caller, SERVE_WAIT_MS));
        EXPECT_TRUE(test_terminal_contains(caller->screen, "shutting down"));
    }
    // The three nodes may end in any order, so each line may carry any of the three numbers.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "[123]", "ended=shutdown"));
    EXPECT_TRUE(serve_group_gone(group));
}

TEST(ServeFaults, ASpawnerThatDiesTakesItsNodesToTheLogAndTheNextCallerGetsAFreshOne) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    const std::vector<pid_t> nodes = serve_nodes(call.server);
    ASSERT_EQ(nodes.size(), 1u);
    const pid_t spawner = serve_parent(nodes[0]);
    const std::vector<pid_t> spawners = serve_spawners(call.server);
    // Makes sure that the node's parent really is a spawner before it is killed. If it were
    // another process, the rest of the test would prove nothing.
    ASSERT_NE(std::find(spawners.begin(), spawners.end(), spawner), spawners.end());
    kill(spawner, SIGKILL);
    // Its node dies with it; the server logs that call and goes on.
    EXPECT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
    // The node is killed along with its spawner, so its call is logged with SIGKILL, although the
    // signal was sent to the spawner alone.
    EXPECT_TRUE(log_says(serve_next_line(call.server, SERVE_WAIT_MS), "1", "ended=crashed\\(SIGKILL\\)"));
    TelnetCaller next;
    ASSERT_TRUE(caller_connect(next, call.server.port));
    ASSERT_TRUE(caller_shows_first_bar(next, BAR_JNC));
    caller_send(next, "n");
    EXPECT_TRUE(caller_shows_text(next, "Your answer: n"));
}

TEST(ServeCall, ACallerTakesANodeForkedBeforeItCameAndAnotherTakesItsPlace) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--nodes", "64"}));
    // Polls every 5 ms until the deadline. The condition is tested once more at the end, so one
    // that came true during the last sleep still counts.
    const auto comes_true = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVE_WAIT_MS);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    // Every spawner is up and has forked its share.
    ASSERT_TRUE(comes_true([&] { return serve_spawners_waiting(server); }));
    // Each spawner keeps the same number of nodes ahead. With 4 spawners and a share of 2, for
    // example, 8 would be wanted.
    const size_t ahead_wanted = serve_spawners(server).size() * static_cast<size_t>(serve_spawner_ahead(64));
    const auto all_ahead = [&] {
        return comes_true([&] { return serve_nodes_ahead(server).size() == ahead_wanted; });
    };
    ASSERT_TRUE(all_ahead());
    // This list has to be taken before the caller connects. Finding the caller's node in it later
    // proves that the node was forked earlier, and the count returning to `ahead_wanted` proves
    // that another took its place.
    const std::vector<pid_t> ahead = serve_nodes_ahead(server);
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    const std::vector<pid_t> nodes = serve_nodes(server);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_NE(std::find(ahead.begin(), ahead.end(), nodes[0]), ahead.end());
    EXPECT_TRUE(all_ahead());
    caller_send(caller, "n");
    EXPECT_TRUE(caller_shows_text(caller, your_answer('n')));
    EXPECT_TRUE(caller_wait_closed(caller, SERVE_WAIT_MS));
    EXPECT_TRUE(log_says(serve_next_line(server, SERVE_WAIT_MS), "1", "answer=n"));
}

// What the descriptors of process `pid` from 3 on name ("socket:[N]", "pipe:[N]", a path).
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code error;
    // With an error code the iterator does not throw if the process is gone, and the list is then
    // empty.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
        // A descriptor may close between the listing and the reading of its link. The target is
        // then empty and left out. Descriptors 0 to 2 are the standard streams.
        if (std::stoi(fd.path().filename().string()) >= 3 && !target.empty()) targets.push_back(target);
    }
    return targets;
}

TEST(ServeCall, ANodeForkedAheadHoldsNothingOfItsSpawnersOnceItHasItsCaller) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVE_WAIT_MS);
    while (!serve_spawners_waiting(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    const std::vector<pid_t> nodes = serve_nodes(server);
    ASSERT_EQ(nodes.size(), 1u);
    // The spawner's channel to the server, and both ends of the socket its nodes forked ahead say they
    // have a caller on: every socket the spawner holds.
    std::vector<std::string> own;
    for (const std::string& target : descriptor_targets(serve_parent(nodes[0])))
        if (target.starts_with("socket:")) own.push_back(target);
    ASSERT_GE(own.size(), 3u);  // the look is real
    for (const std::string& target : descriptor_targets(nodes[0]))
        EXPECT_EQ(std::find(own.begin(), own.end(), target), own.end()) << target;
    caller_send(caller, "n");
    EXPECT_TRUE(caller_shows_text(caller, your_answer('n')));
}

// Forces the slow path: with the spawners stopped and the waiting nodes dead, a caller depends on
// a fork that cannot happen, and the 300 ms limit runs out.
TEST(ServeFaults, ASpawnerThatStartsNoNodeWithinTheSpawnLimitIsKilledAndItsCallerLogged) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--limit", "spawn=300ms"}));
    // Until each spawner runs its own image, it shows as another child of the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVE_WAIT_MS);
    while (!serve_spawners_waiting(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(serve_spawners_waiting(server));
    const std::vector<pid_t> spawners = serve_spawners(server);
    // Without the nodes forked ahead, the caller waits for a spawner's fork.
    const size_t ahead = spawners.size() * static_cast<size_t>(serve_spawner_ahead(ServeOptions{}.nodes));
    while (serve_nodes_ahead(server).size() < ahead && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The spawners are stopped before their nodes are killed. Still running, they would fork
    // replacements, and the caller would get one of those.
    for (const pid_t spawner : spawners) kill(spawner, SIGSTOP);
    const std::vector<pid_t> killed = serve_nodes_ahead(server);
    for (const pid_t node : killed) kill(node, SIGKILL);
    // Dead, each one's end of its pair is closed: the server finds none waiting, whatever it has heard.
    for (const pid_t node : killed)
        while (serve_process_state(node) != 'Z' && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    // The caller's connection went down with the spawner that held it.
    EXPECT_TRUE(caller_wait_closed(caller, SERVE_WAIT_MS));
    // Two lines come in this order: first the reason the spawner was killed, then the call that
    // was lost with it.
    EXPECT_NE(serve_next_line(server, SERVE_WAIT_MS).find("started no node within the spawn limit"), std::string::npos);
    EXPECT_TRUE(log_says(serve_next_line(server, SERVE_WAIT_MS), "1", "ended=crashed\\(SIGKILL\\)"));
    // The other spawners are still stopped and have to run again, or the next caller could be
    // handed to one of them and fail the same way.
    for (const pid_t spawner : spawners) kill(spawner, SIGCONT);
    TelnetCaller next;
    ASSERT_TRUE(caller_connect(next, server.port));
    ASSERT_TRUE(caller_shows_first_bar(next, BAR_JNC));
    caller_send(next, "n");
    EXPECT_TRUE(caller_shows_text(next, "Your answer: n"));
}

TEST(ServeCommand, RefusesWhatCannotBeServed) {
    const std::string board = BOARD_PROGRAM;
    const std::string cases[] = {
        board + " serve /nonexistent/bar.so",
        board + " serve " + serve_module(BAR_JNC.module) + " --listen nonsense",
        board + " serve " + serve_module(BAR_JNC.module) + " --listen 127.0.0.1:99999",
        board + " serve " + serve_module(BAR_JNC.module) + " --nodes 0",
        // Every interface, but not said as [::]: each spelling of the unspecified IPv6 address.
        board + " serve " + serve_module(BAR_JNC.module) + " --listen '[::0]:0'",
        board + " serve " + serve_module(BAR_JNC.module) + " --listen '[0::]:0'",
        board + " serve " + serve_module(BAR_JNC.module) + " --listen '[0:0:0:0:0:0:0:0]:0'",
        board + " serve " + serve_module(BAR_JNC.module) + " --listen '[0000::0000]:0'",
        board + " serve " + serve_module(BAR_JNC.module) + " --web '[::0]:0'",
        board + " serve " + serve_module(BAR_JNC.module) + " --limit nonsense=1s",
        board + " serve " + serve_module(BAR_JNC.module) + " --limit unread=0ms",
    };
    for (const std::string& command : cases) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command;
    }
}

}  // namespace
