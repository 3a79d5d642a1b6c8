// One caller's whole call on its node: the telnet opening, the greeting and
// the question, the module's prompt, the answer shown back, the hang-up.
#pragma once

#include <string>
#include <vector>

#include "board/loader/module_loader.h"
#include "board/serve/node_connection.h"
#include "board/serve/serve_options.h"

// How long the node waits for the caller's window size and terminal type
// before the prompt starts without them.
inline constexpr int NODE_NEGOTIATION_WAIT_MS = 1000;
// The screen of a caller who does not tell its window size.
inline constexpr int16_t NODE_DEFAULT_COLUMNS = 80;
inline constexpr int16_t NODE_DEFAULT_ROWS = 24;

// What came of a call: the answers given, in order, and how it ended.
struct NodeOutcome {
    std::vector<char> answers;
    NodeEnd end = NodeEnd::none;  // none: the call ended after its answer
    bool no_answer = false;       // the module returned without storing a keystroke
    std::string failure;          // the module could not be loaded
    bool watchdog = false;        // the watchdog ended a module that ran on without entering the host
};

// Serves one caller on the connected `socket` as node `node_number`, with
// the module of `image`; the socket is closed when the call is over.
// `stop_signals` as in NodeConnection.
NodeOutcome node_call(int socket, int stop_signals, int node_number, const ServeOptions& options,
                      const ModuleImage& image);

// The outcome as the server's log shows it: "answer=j", "answer=j,n ended=hang-up",
// "ended=idle-timeout", "ended=no-answer", "ended=watchdog", "ended=failed";
// a long call's answers are listed first and then counted (serve_log_answer_list),
// so the text stays within a log line.
std::string node_outcome_text(const NodeOutcome& outcome);
