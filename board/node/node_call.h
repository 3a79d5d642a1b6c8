// One caller's questions on its node: the greeting, each question and the
// module's bar behind it, the answer shown back, the farewell. The bar is
// sized to the caller's window and starts on a fresh line when it would not
// fit behind the question, and a window narrower than the bar gets a short
// line instead; a window change while the bar waits greets again and asks the
// question afresh at the new size, with the keys read so far, so that the
// caller sees the whole bar at once where it stood.
#pragma once

#include <string_view>

#include "board/node/node_connection.h"
#include "board/node/node_report.h"
#include "board/node/node_setup.h"
#include "board/session/session.h"

// The screen of a caller who does not tell its window size.
inline constexpr int16_t NODE_DEFAULT_COLUMNS = 80;
inline constexpr int16_t NODE_DEFAULT_ROWS = 24;

// Waits until the caller's door has told the window size and terminal type,
// or the negotiation limit is over; data bytes that arrive meanwhile are kept.
void node_await_negotiation(NodeConnection& connection);

// Serves the questions of node `node_number` on `connection` with `module`
// (null: it could not be loaded, and the caller is told so), until an
// answer (or, with --repeat, until the caller leaves); then the farewell.
// `report` gets how the call ended and its answers, and goes to the server
// on the node's `channel` before the last bytes go to the caller: a caller who has read
// its answer finds the node free when it calls again. The connection is left
// open for its close. The texts are the setup's own, their %n this node,
// their %p the address of `peer`.
void node_call(NodeConnection& connection, int node_number, std::string_view peer, const NodeSetup& setup,
               SessionModule* module, NodeReport& report, int channel);
