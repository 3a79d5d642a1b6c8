// What the tests of `board serve` share: a server of one build with a caller
// who already sees its bar, and the waits for what a caller's screen shows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_process.h"
#include "telnet_caller.h"
#include "testkit/bar_tables.h"

// How long a wait may take: generous, so that a slow or sanitized build still makes it.
inline constexpr int SERVE_WAIT_MS = 10000;

// The question of the served calls, and where the bar then stands: on the
// row below the greeting, behind "Pick: ".
inline const std::vector<std::string> SERVE_PICK = {"--question", "Pick:"};
inline constexpr int SERVE_BAR_ROW = 1;
inline constexpr int SERVE_BAR_COLUMN = 6;

// A server and one caller of it.
struct ServedCall {
    ServeProcess server;
    TelnetCaller caller;
    explicit ServedCall(const CallerSetup& setup = {}) : caller(setup) {}
};

// Starts `board serve MODULE_FILE ARGUMENTS...` and calls it.
::testing::AssertionResult served_call_dial(ServedCall& call, const std::string& module_file,
                                            const std::vector<std::string>& arguments);

// Starts `board serve` of `build` with the question "Pick:" and then `options`.
::testing::AssertionResult serve_started(ServeProcess& server, const BarBuild& build,
                                         const std::vector<std::string>& options = {});

// Starts the server of `build` as serve_started does, calls it, and waits
// until the caller sees the first bar.
::testing::AssertionResult served_call_open(ServedCall& call, const BarBuild& build,
                                            const std::vector<std::string>& options = {});

// What differs between `screen` and the bar of `texts` with `option` (from
// 1) current from (row, column), cursor on the park cell included; "" when nothing does.
std::string serve_bar_difference(const TestTerminal& screen, const TextSet& texts, int option,
                                 int row = SERVE_BAR_ROW, int column = SERVE_BAR_COLUMN);

// Waits until the caller sees the bar of `texts` with `option` (from 1)
// current from (row, column), and its cursor on the park cell. The glyphs
// and the colours a person sees must agree: a blank shows only its
// background, a full block only its foreground.
::testing::AssertionResult caller_shows_bar(TelnetCaller& caller, const TextSet& texts, int option,
                                            int row = SERVE_BAR_ROW, int column = SERVE_BAR_COLUMN,
                                            int timeout_ms = SERVE_WAIT_MS);

// Waits until the caller sees the first bar of `build`, its default option
// current, where the question "Pick:" leaves it.
::testing::AssertionResult caller_shows_first_bar(TelnetCaller& caller, const BarBuild& build,
                                                  int timeout_ms = SERVE_WAIT_MS);

// Waits until some row of the caller's screen contains `text`.
bool caller_shows_text(TelnetCaller& caller, const std::string& text, int timeout_ms = SERVE_WAIT_MS);

// A server with telnet, SSH and web doors on free ports, its SSH host key in
// a scratch folder of its own, removed afterwards.
struct DoorServer {
    std::string folder;  // the scratch folder, with the host key
    ServeProcess server;
    int ssh_port = 0;
    int web_port = 0;
    DoorServer();
    DoorServer(const DoorServer&) = delete;
    DoorServer& operator=(const DoorServer&) = delete;
    ~DoorServer();
};

// Starts `board serve MODULE_FILE WORDS...` (the module's arguments and
// options) with the question "Pick:" and all three doors (`in_child` run in
// its process first, as serve_spawn runs it), and reads where each listens.
::testing::AssertionResult door_server_started(DoorServer& doors, const std::string& module_file,
                                               const std::vector<std::string>& words,
                                               const std::function<void()>& in_child = {});
