// `board serve` end to end: a telnet caller with a libvterm screen calls the
// server, sees each build's bar, moves it and reads its answer; and the
// faults of a call: idle, hang-up, busy, crash, flood, stop.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <thread>

#include "bar_cells.h"
#include "board/telnet/input_queue.h"
#include "serve_process.h"
#include "telnet_caller.h"

using namespace std::string_literals;

namespace {

constexpr int WAIT_MS = 10000;  // generous: a slow or sanitized build still makes it
const std::vector<std::string> PICK = {"--question", "Pick:"};
constexpr int BAR_COLUMN = 6;  // behind "Pick: "
constexpr int BAR_ROW = 1;     // below the greeting

const std::string RIGHT = "\x1b[C", LEFT = "\x1b[D", UP = "\x1b[A";

// Waits until the caller's bar shows `option` of `text_set` at (column, row).
::testing::AssertionResult shows_bar(TelnetCaller& caller, const TextSet& text_set, int option, int column = BAR_COLUMN,
                                     int row = BAR_ROW) {
    std::string difference;
    const bool shown = caller_wait_until(caller, WAIT_MS, [&](TelnetCaller& c) {
        difference = bar_difference(c, column, row, text_set, option);
        return difference.empty();
    });
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "option " << option << " not shown:\n" << difference;
}

// Waits until some row of the caller's screen contains `text`.
bool shows_text(TelnetCaller& caller, const std::string& text) {
    return caller_wait_until(caller, WAIT_MS, [&](TelnetCaller& c) { return caller_screen_contains(c, text); });
}

// Matches one call log line: node, peer, outcome, duration.
::testing::AssertionResult log_says(const std::string& line, const std::string& node, const std::string& outcome) {
    const std::regex form("node=" + node + " peer=127\\.0\\.0\\.1:[0-9]+ " + outcome + " duration=[0-9]+\\.[0-9]{3}s");
    if (std::regex_match(line, form)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log line \"" << line << "\"";
}

struct Step {
    std::string keys;
    int option;  // current after the keys
};

struct BuildCase {
    const char* module;
    const TextSet& text_set;
    std::vector<Step> steps;
    std::string last_keys;  // Enter or a hotkey
    char answer;
};

TEST(ServeCall, EveryBuildShowsItsBarAndTakesItsAnswer) {
    const BuildCase cases[] = {
        {"bar-jnc", TEXTS_JA_NEIN_CONT, {{"", 1}, {RIGHT, 2}, {RIGHT, 3}}, "\r\n", 'c'},
        {"bar-ync", TEXTS_JA_NEIN_CONT, {{"", 1}, {LEFT, 3}, {"J", 3}, {RIGHT, 1}}, "y", 'y'},
        {"bar-yn-no", TEXTS_YES_NO, {{"", 2}, {RIGHT, 1}, {"c", 1}}, "\r\0"s, 'y'},
        {"bar-yn-yes", TEXTS_YES_NO, {{"", 1}, {LEFT, 2}}, "\r\0"s, 'n'},
        {"bar-jn-nein", TEXTS_JA_NEIN, {{"", 2}, {UP, 2}, {LEFT, 1}}, "N", 'n'},
        {"bar-jn-ja", TEXTS_JA_NEIN, {{"", 1}, {RIGHT, 2}, {RIGHT, 1}}, "\r\n", 'j'},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.module);
        ServeProcess server;
        ASSERT_TRUE(serve_start(server, serve_module(c.module), PICK));
        {
            TelnetCaller caller;
            ASSERT_TRUE(caller_connect(caller, server.port, {}));
            for (const Step& step : c.steps) {
                caller_send(caller, step.keys);
                EXPECT_TRUE(shows_bar(caller, c.text_set, step.option));
            }
            caller_send(caller, c.last_keys);
            EXPECT_TRUE(shows_text(caller, "Your answer: "s + c.answer));
            EXPECT_TRUE(caller_wait_closed(caller, WAIT_MS));
        }
        EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "1", "answer="s + c.answer));
    }
}

TEST(ServeCall, OpensWithNegotiationAndNormalCursorKeys) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), PICK));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port, {}));
    ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
    for (const char* offer : {"WILL 1 ", "WILL 3 ", "DO 31 ", "DO 24 "})
        EXPECT_NE(caller.commands_seen.find(offer), std::string::npos) << offer << " in " << caller.commands_seen;
    const size_t normal_keys = caller.data.find("\x1b[?1l");
    ASSERT_NE(normal_keys, std::string::npos);
    EXPECT_LT(normal_keys, caller.data.find("Pick:"));
}

TEST(ServeCall, CursorSequenceInPiecesStillMovesTheBar) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), PICK));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port, {}));
    ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
    for (const char* piece : {"\x1b", "[", "C"}) {
        caller_send(caller, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 2));
    caller_send(caller, "\r\n");
    EXPECT_TRUE(shows_text(caller, "Your answer: n"));
}

TEST(ServeCall, NegotiationInsideACursorSequenceNeverReachesTheModule) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), PICK));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port, {}));
    ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
    // ESC, a new window size, an option offer, a no-operation, then "[C":
    // the module must still read one Right.
    const std::string wire = "\x1b"
                             "\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0"
                             "\xff\xfb\x63"
                             "\xff\xf1"
                             "[C"s;
    ASSERT_EQ(send(caller.socket, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    EXPECT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 2));
    caller_send(caller, "\r\n");
    EXPECT_TRUE(shows_text(caller, "Your answer: n"));
}

TEST(ServeCall, CallerWhoAnswersNoNegotiationStillGetsItsPrompt) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-yn-no"), PICK));
    TelnetCaller caller;
    CallerSetup silent;
    silent.negotiate = false;
    ASSERT_TRUE(caller_connect(caller, server.port, silent));
    EXPECT_TRUE(shows_bar(caller, TEXTS_YES_NO, 2));
    caller_send(caller, "y");
    EXPECT_TRUE(shows_text(caller, "Your answer: y"));
}

TEST(ServeCall, CharacterSetFollowsTheTerminalTypeUnlessForced) {
    struct CharsetCase {
        const char* terminal_type;
        std::vector<std::string> options;
        bool cp437;
    };
    const CharsetCase cases[] = {
        {"ANSI", {}, true},
        {"SyncTERM", {}, true},
        {"XTERM-256COLOR", {}, false},
        {"ANSI", {"--charset", "utf8"}, false},
        {"VT100", {"--charset", "cp437"}, true},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.terminal_type);
        std::vector<std::string> options = PICK;
        options.insert(options.end(), c.options.begin(), c.options.end());
        ServeProcess server;
        ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), options));
        TelnetCaller caller;
        CallerSetup setup;
        setup.terminal_type = c.terminal_type;
        setup.utf8 = !c.cp437;
        ASSERT_TRUE(caller_connect(caller, server.port, setup));
        EXPECT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
        EXPECT_EQ(caller.data.find("\xe2\x96\x88") == std::string::npos, c.cp437);  // the park block in UTF-8
        EXPECT_EQ(caller.data.find('\xdb') != std::string::npos, c.cp437);         // the park block in CP437
    }
}

TEST(ServeCall, ScreenIsSizedFromTheWindowAndScrollsOnlyAsThePcDoes) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), {"--question", "Q"}));
    TelnetCaller caller;
    // The greeting wraps onto two rows and the bar ends in the last cell of
    // the last row, so the PC scrolls once with every drawing of the bar and
    // parks the cursor on the fresh last row. The caller's screen must show
    // exactly that, never a scroll more.
    CallerSetup tiny;
    tiny.columns = 24;
    tiny.rows = 3;
    ASSERT_TRUE(caller_connect(caller, server.port, tiny));
    const auto shows_scrolled_bar = [](TelnetCaller& c) {
        return caller_row_text(c, 0) == "de 1." && caller_row_text(c, 1) == "Q >  Ja  < Nein   Cont" &&
               caller_row_text(c, 2) == "          \u2588";
    };
    EXPECT_TRUE(caller_wait_until(caller, WAIT_MS, shows_scrolled_bar))
        << caller_row_text(caller, 0) << "\n" << caller_row_text(caller, 1) << "\n" << caller_row_text(caller, 2);
    caller_send(caller, RIGHT);
    EXPECT_TRUE(caller_wait_until(caller, WAIT_MS, [](TelnetCaller& c) {
        return caller_row_text(c, 0) == "Q >  Ja  < Nein   Cont" && caller_row_text(c, 1) == "     Ja  > Nein < Cont" &&
               caller_row_text(c, 2) == "   \u2588";
    })) << caller_row_text(caller, 0) << "\n" << caller_row_text(caller, 1) << "\n" << caller_row_text(caller, 2);
}

TEST(ServeCall, WindowWiderThanTheLargestScreenStillGetsItsPrompt) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jn-ja"), PICK));
    TelnetCaller caller;
    CallerSetup wide;
    wide.columns = 300;
    wide.rows = 30;
    ASSERT_TRUE(caller_connect(caller, server.port, wide));
    EXPECT_TRUE(shows_bar(caller, TEXTS_JA_NEIN, 1));
    caller_send(caller, RIGHT);
    EXPECT_TRUE(shows_bar(caller, TEXTS_JA_NEIN, 2));
}

TEST(ServeCall, RepeatAsksAgainAndEnterLeavesNothingBehind) {
    ServeProcess server;
    std::vector<std::string> options = PICK;
    options.push_back("--repeat");
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), options));
    {
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, server.port, {}));
        ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
        caller_send(caller, "\r\n");
        EXPECT_TRUE(shows_text(caller, "Your answer: j"));
        ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1, BAR_COLUMN, BAR_ROW + 2));
        caller_send(caller, RIGHT + "\r\0"s);
        EXPECT_TRUE(shows_text(caller, "Your answer: n"));
        ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1, BAR_COLUMN, BAR_ROW + 4));
    }
    EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "1", "answer=j,n ended=hang-up"));
}

TEST(ServeFaults, SilentCallerIsHungUpOnAfterTheIdleTime) {
    ServeProcess server;
    std::vector<std::string> options = PICK;
    options.insert(options.end(), {"--idle-timeout", "1"});
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), options));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port, {}));
    EXPECT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
    EXPECT_TRUE(caller_wait_closed(caller, WAIT_MS));
    EXPECT_TRUE(caller_screen_contains(caller, "good-bye"));
    EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "1", "ended=idle-timeout"));
}

TEST(ServeFaults, HangUpEndsTheNode) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), PICK));
    {
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, server.port, {}));
        ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
        caller_send(caller, "\x1b");  // the node is inside the wait behind an ESC when the caller goes
        EXPECT_EQ(serve_nodes(server).size(), 1u);
    }
    EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "1", "ended=hang-up"));
    EXPECT_TRUE(serve_nodes(server).empty());
}

TEST(ServeFaults, CallerBeyondTheNodesIsTurnedAway) {
    ServeProcess server;
    std::vector<std::string> options = PICK;
    options.insert(options.end(), {"--nodes", "1"});
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), options));
    TelnetCaller first;
    ASSERT_TRUE(caller_connect(first, server.port, {}));
    ASSERT_TRUE(shows_bar(first, TEXTS_JA_NEIN_CONT, 1));
    {
        TelnetCaller second;
        ASSERT_TRUE(caller_connect(second, server.port, {}));
        EXPECT_TRUE(caller_wait_closed(second, WAIT_MS));
        EXPECT_EQ(second.data, "All nodes are busy, please call again later.\r\n");
    }
    EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "-", "ended=busy"));
    caller_send(first, "c");
    EXPECT_TRUE(shows_text(first, "Your answer: c"));
}

TEST(ServeFaults, CrashingNodeIsLoggedAndTheServerGoesOn) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, CRASH_MODULE, {}));
    TelnetCaller crashing, other;
    ASSERT_TRUE(caller_connect(crashing, server.port, {}));
    ASSERT_TRUE(caller_connect(other, server.port, {}));
    ASSERT_TRUE(shows_text(crashing, "[x crashes]"));
    ASSERT_TRUE(shows_text(other, "[x crashes]"));
    caller_send(crashing, "x");
    EXPECT_TRUE(caller_wait_closed(crashing, WAIT_MS));
    EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "[12]", "ended=crashed\\(SIG[A-Z]+\\)"));
    caller_send(other, "\r\n");
    EXPECT_TRUE(shows_text(other, "Your answer: k"));
}

TEST(ServeFaults, FloodOfInputIsTakenInBoundedPieces) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), PICK));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port, {}));
    ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
    // Five times what the node's input queue holds; no key of the build, so each only redraws.
    const std::string flood(5 * INPUT_QUEUE_CAPACITY, 'z');
    std::thread sender([&] { caller_send(caller, flood + "n"); });
    EXPECT_TRUE(shows_text(caller, "Your answer: n"));
    sender.join();
}

TEST(ServeFaults, StopEndsEveryNodeAndExitsZero) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, serve_module("bar-jnc"), PICK));
    TelnetCaller callers[3];
    for (TelnetCaller& caller : callers) {
        ASSERT_TRUE(caller_connect(caller, server.port, {}));
        ASSERT_TRUE(shows_bar(caller, TEXTS_JA_NEIN_CONT, 1));
    }
    const pid_t group = server.pid;
    EXPECT_EQ(serve_stop(server, WAIT_MS), 0);
    for (TelnetCaller& caller : callers) {
        EXPECT_TRUE(caller_wait_closed(caller, WAIT_MS));
        EXPECT_TRUE(caller_screen_contains(caller, "shutting down"));
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(log_says(serve_next_line(server, WAIT_MS), "[123]", "ended=shutdown"));
    EXPECT_TRUE(serve_group_gone(group));
}

TEST(ServeCommand, RefusesWhatCannotBeServed) {
    const std::string board = BOARD_PROGRAM;
    const std::string cases[] = {
        board + " serve /nonexistent/bar.so",
        board + " serve " + serve_module("bar-jnc") + " --listen nonsense",
        board + " serve " + serve_module("bar-jnc") + " --listen 127.0.0.1:99999",
        board + " serve " + serve_module("bar-jnc") + " --nodes 0",
    };
    for (const std::string& command : cases) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command;
    }
}

}  // namespace
