// The `board serve` server: listens for telnet callers and gives each its
// own node, a process of its own with its own copy of the module and its own
// virtual PC, so that a module's globals or a crash touch no other caller.
#pragma once

#include <string>
#include <string_view>

#include "board/frontend/frontend_report.h"
#include "board/serve/serve_options.h"

// The message a caller reads when every node is busy, before the hang-up.
inline constexpr const char* SERVE_BUSY_MESSAGE = "All nodes are busy, please call again later.\r\n";

// Runs the server until SIGTERM or SIGINT: writes "listening on ADDRESS:PORT"
// and then one line per call on standard output. Returns the exit status:
// stopped after a stop by signal, refused when the module or the address is
// unusable (the reason on standard error).
FrontendExit serve_run(const ServeOptions& options);

// One line of the call log: node (or "-" for a caller turned away), peer,
// the door when it is not telnet ("via=ssh"), outcome, duration in seconds
// with millisecond precision.
std::string serve_log_line(int node, const std::string& peer, const std::string& outcome, double seconds,
                           std::string_view via = {});
