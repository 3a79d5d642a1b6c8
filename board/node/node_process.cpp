#include "board/node/node_process.h"

#include <fcntl.h>
#include <unistd.h>

#include "board/confine/confine.h"
#include "board/node/node_call.h"
#include "board/node/node_report.h"
#include "board/session/session.h"

namespace {

// Points standard input and output at /dev/null: the server's log is no
// node's to write, and a module's writes there reach no one.
void node_leave_log() {
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing < 0) return;
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    close(nothing);
}

// The record that tells the server the call has begun, and with what terminal.
NodeReport node_started_report(const DoorOpening& opening) {
    NodeReport started;
    started.kind = NodeReportKind::started;
    const CallerWindow& window = opening.port->window;
    started.columns = window.columns;
    started.rows = window.rows;
    node_report_set(started.peer, opening.peer);
    node_report_set(started.terminal_type, window.terminal_type);
    node_report_set(started.user, opening.user);
    node_report_set(started.agent, opening.agent);
    return started;
}

}  // namespace

void node_process_serve(NodeStart& start) {
    node_leave_log();
    const ServeOptions& options = *start.options;
    NodeReport ended;
    DoorOpening opening = start.door->door_open(std::move(start.arrival));
    node_report_set(ended.peer, opening.peer);
    if (!opening.port) {
        ended.end = NodeCallEnd::refused;
        node_report_set(ended.reason, opening.refused);
        node_report_send(start.reports, ended);
        return;
    }
    SessionModule module;
    std::string load_error;
    bool loaded = session_load_image(*start.image, module, load_error);
    // From here on the node's own loop is all the process may do: whatever
    // the module asks beyond it (a file, a socket, a process) ends its run.
    if (loaded && options.confine && !confine_enter(ConfineOptions{}, load_error)) {
        session_unload(module);
        loaded = false;
        load_error = "cannot confine the node: " + load_error;
    }
    if (!loaded) node_report_set(ended.reason, load_error);

    NodeConnection connection;
    connection.port = opening.port.get();
    connection.limits = &options.limits;
    connection.stop_signals = start.stop_signals;
    connection.idle_timeout_ms = options.idle_timeout_s * 1000;
    connection.keys.esc_wait_ms = options.esc_wait_ms;
    node_await_negotiation(connection);
    node_report_send(start.reports, node_started_report(opening));
    node_call(connection, start.number, options, loaded ? &module : nullptr, ended);
    if (loaded) session_unload(module);
    node_report_send(start.reports, ended);
}
