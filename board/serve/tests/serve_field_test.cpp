// `board serve` as callers' terminals, hostile callers and careless sysops
// meet it: every key a terminal sends, and no node that a caller or a fault
// can hold.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "serve_fixture.h"
#include "testkit/module_cut.h"

using namespace std::string_literals;

namespace {

// The line the caller reads once `answer` is taken.
std::string your_answer(char answer) {
    return "Your answer: "s + answer;
}

// Waits until the server's log has a line matching `pattern`; that line, or "" when none came.
std::string log_line_matching(ServeProcess& server, const std::string& pattern, int timeout_ms = SERVE_WAIT_MS) {
    const std::regex form(pattern);
    const int64_t deadline = caller_now_ms() + timeout_ms;
    for (int64_t left = timeout_ms; left > 0; left = deadline - caller_now_ms()) {
        const std::string line = serve_next_line(server, static_cast<int>(left));
        if (std::regex_search(line, form)) return line;
    }
    return "";
}

// One row of the key table: what the caller's terminal sends, in packets
// with pauses between them, then Enter; the answer the module then gives.
struct KeyCase {
    const char* name;
    std::vector<std::string> packets;
    int pause_ms;  // between the packets
    char answer;   // bar-jnc: j (the default), n (one Right), c (one Left, or the hotkey)
};

TEST(ServeKeys, EveryKeyATerminalSendsReachesTheModuleAsItsKeyReaderKnowsIt) {
    const KeyCase cases[] = {
        {"right", {"\x1b[C"}, 0, 'n'},
        {"ctrl right", {"\x1b[1;5C"}, 0, 'n'},
        {"shift right", {"\x1b[1;2C"}, 0, 'n'},
        {"alt right", {"\x1b[1;3C"}, 0, 'n'},
        {"ss3 right", {"\x1bOC"}, 0, 'n'},
        {"ctrl left", {"\x1b[1;5D"}, 0, 'c'},
        {"ss3 left", {"\x1bOD"}, 0, 'c'},
        {"home forms", {"\x1b[H\x1b[1~\x1b[7~\x1bOH"}, 0, 'j'},
        {"end forms", {"\x1b[F\x1b[4~\x1b[8~\x1bOF"}, 0, 'j'},
        {"function keys", {"\x1bOP\x1b[15~\x1b[2~\x1b[3~\x1b[5~\x1b[6~"}, 0, 'j'},
        {"keypad in application mode", {"\x1bOj\x1bOn\x1bOy\x1bOc"}, 0, 'j'},
        {"mouse and focus reports", {"\x1b[M Cn\x1b[<0;3;1M\x1b[I\x1b[O"}, 0, 'j'},
        {"cursor position report", {"\x1b[12;40R"}, 0, 'j'},
        {"split across packets", {"\x1b[1", ";5", "C"}, 20, 'n'},
        {"a sequence that never ends", {"\x1b[1;5"}, 0, 'j'},
        {"lone esc", {"\x1b"}, 0, 'j'},
        {"esc then a letter reads as the letter", {"\x1bn"}, 0, 'n'},
        // The caller presses Esc, then Right while the module still waits
        // behind that Esc: the module reads Esc, then Right.
        {"esc then right within the module's wait", {"\x1b", "\x1b[C"}, 200, 'n'},
    };
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC));
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, server.port));
        ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
        for (size_t i = 0; i < c.packets.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            caller_send(caller, c.packets[i]);
        }
        caller_send(caller, "\r");
        EXPECT_TRUE(caller_shows_text(caller, your_answer(c.answer)));
        EXPECT_TRUE(caller_wait_closed(caller, SERVE_WAIT_MS));
    }
}

TEST(ServeKeys, EnterInEveryLineFormIsOneEnter) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC, {"--repeat"}));
    // Each form answers once; an LF or NUL taken as a second Enter would answer j again before the Right.
    for (const std::string& enter : {"\r\n"s, "\r\0"s, "\r"s, "\n"s}) {
        caller_send(call.caller, enter + "\x1b[C\r");
    }
    std::string answers;
    caller_wait_until(call.caller, SERVE_WAIT_MS, [&](TelnetCaller& c) {
        answers.clear();
        for (size_t at = 0; (at = c.data.find("Your answer: ", at)) != std::string::npos; at += 13)
            answers += c.data[at + 13];
        return answers.size() >= 8;
    });
    EXPECT_EQ(answers, "jnjnjnjn");
}

TEST(ServeKeys, KeypadAndCursorKeysAreResetToNormalModeOnConnect) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    const size_t pick = call.caller.data.find("Pick:");
    for (const char* reset : {"\x1b[?1l", "\x1b>"}) {
        const size_t at = call.caller.data.find(reset);
        EXPECT_NE(at, std::string::npos) << reset;
        EXPECT_LT(at, pick) << reset;
    }
}

}  // namespace
