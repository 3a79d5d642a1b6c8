#include "board/node/node_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "board/confine/confine.h"
#include "board/confine/confine_limits.h"
#include "board/node/node_call.h"
#include "board/node/node_report.h"
#include "board/port/caller_text.h"
#include "board/session/session.h"

namespace {

// Points standard input, output and error at /dev/null: the server's log
// is no node's to write, and a module's writes there reach no one.
void node_leave_log() {
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing < 0) return;
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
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

// Tells the server the caller's own address, which the door learnt (a
// PROXY header), and, when the server holds each address to a share, waits
// on the node's channel up to the peer-check limit for its verdict; true
// when the caller may have this node, or when no verdict came in time (or
// a stop came first), false when its address holds its whole share.
bool node_peer_admitted(const NodeStart& start, const std::string& peer) {
    NodeReport arrived;
    arrived.kind = NodeReportKind::arrived;
    node_report_set(arrived.peer, peer);
    if (!node_report_send(start.channel, arrived) || !start.setup->per_peer) return true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(start.setup->limits.peer_check_ms);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        pollfd fds[2] = {{start.channel, POLLIN, 0}, {start.stop_signals, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return true;
        if (fds[1].revents & POLLIN) return true;  // the stop is read by the call, which ends at once
        NodeVerdict verdict = NodeVerdict::admitted;
        const PortRead read = node_verdict_read(start.channel, verdict);
        if (read == PortRead::taken) return verdict != NodeVerdict::busy;
        if (read != PortRead::none && read != PortRead::refused) return true;
    }
}

// Tells a caller whose address holds its whole share the busy text and hangs up.
void node_turn_away(const NodeStart& start, CallerPort& port, const std::string& peer) {
    NodeConnection connection;
    connection.port = &port;
    connection.limits = &start.setup->limits;
    connection.stop_signals = start.stop_signals;
    node_connection_send(connection, caller_text_busy(start.setup->texts.busy, peer));
    node_connection_close(connection);
}

}  // namespace

void node_process_serve(NodeStart& start) {
    node_leave_log();
    const NodeSetup& options = *start.setup;
    NodeReport ended;
    const std::string connection_peer = start.arrival.peer;
    DoorOpening opening = start.door->door_open(std::move(start.arrival));
    node_report_set(ended.peer, opening.peer);
    if (!opening.port) {
        ended.end = NodeCallEnd::refused;
        node_report_set(ended.reason, opening.refused);
        node_report_send(start.channel, ended);
        return;
    }
    // The caller's own address, when the door learnt one, is what the server
    // logs; it is counted against --per-peer only now.
    if (!opening.peer.empty() && !node_peer_admitted(start, opening.peer)) {
        node_turn_away(start, *opening.port, opening.peer);
        ended.end = NodeCallEnd::busy;
        node_report_set(ended.reason, "per-peer");
        node_report_send(start.channel, ended);
        return;
    }
    const std::string& peer = opening.peer.empty() ? connection_peer : opening.peer;
    SessionModule module;
    std::string load_error;
    // No node holds a privilege once a module is in its memory, confined or
    // not, and none runs it beyond its bounds: with no privilege left, the
    // module cannot lift them.
    bool loaded = confine_drop_privileges(load_error);
    if (!loaded) load_error = "cannot drop the node's privileges: " + load_error;
    if (loaded && !start.bounded && !confine_limit(node_setup_limits(options), load_error)) {
        loaded = false;
        load_error = "cannot bound the node: " + load_error;
    }
    if (loaded) loaded = session_load_image(*start.image, module, load_error);
    // From here on the node's own loop is all the process may do: whatever
    // the module asks beyond it (a file, a socket, a process) ends its run,
    // its initialisers' asking included, which run in the run's guard.
    if (loaded && options.confine && !confine_enter(ConfineOptions{}, load_error, start.confine)) {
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
    // The server's orders (the sysop's hang-up, a watcher) come on the channel once the call has begun.
    connection.channel = start.channel;
    node_await_negotiation(connection);
    node_report_send(start.channel, node_started_report(opening));
    // The call is reported over before its last bytes go out and the close waits for the caller to take
    // them: its node number is free.
    node_call(connection, start.number, peer, options, loaded ? &module : nullptr, ended, start.channel);
    node_connection_close(connection);
    if (loaded) session_unload(module);
}
