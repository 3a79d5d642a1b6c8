// The `board serve` server: listens for telnet callers and gives each its
// own node, a process of its own with its own copy of the module and its own
// virtual PC, so that a module's globals or a crash touch no other caller.
#pragma once

#include <string>
#include <string_view>

#include "board/frontend/frontend_report.h"
#include "board/loader/module_loader.h"
#include "board/serve/serve_options.h"

// Runs the server until SIGTERM or SIGINT: takes a private copy of the
// module file (SIGHUP takes a fresh one for new callers), writes "listening
// on ADDRESS:PORT" for each address and then one line per call on standard
// output (serve_log). Returns the exit status: stopped after a stop by
// signal, refused when the module or an address is unusable (the reason on
// standard error).
FrontendExit serve_run(const ServeOptions& asked);

// Confines a throw-away process as every node confines itself; false, with
// `error` saying why, when the kernel refuses the filter.
bool serve_confinement_tried(std::string& error);

