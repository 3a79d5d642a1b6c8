// A node for a caller who comes by SSH or the web: the same node_call as a
// telnet caller's, on one end of a socket pair, while the caller's own
// protocol is relayed to the other end through the telnet bridge in a thread
// of its own.
#pragma once

#include <functional>

#include "board/serve/node_call.h"

// Runs `relay(node_socket)` in a thread and node_call (with the module of
// `image`) on the pair's other end as node `node_number`; returns when both are done. The relay ends when
// the node closes its end; when the caller leaves first, it closes its end
// and the node hears a hang-up.
NodeOutcome node_bridge_call(const std::function<void(int node_socket)>& relay, int stop_signals, int node_number,
                             const ServeOptions& options, const ModuleImage& image);
