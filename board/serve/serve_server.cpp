#include "board/serve/serve_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/frontend/frontend_io.h"
#include "board/serve/node_call.h"
#include "board/serve/serve_address.h"
#include "board/serve/serve_doors.h"
#include "board/serve/serve_systemd.h"
#include "board/session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// SSH and web callers told at once that all nodes are busy, each by a process
// of its own for up to a handshake's time; a flood beyond is hung up on.
constexpr int SERVE_GREETERS_MAX = 32;

// How long nodes get to say good-bye when the server stops, before they are killed.
constexpr auto SERVE_STOP_GRACE = std::chrono::seconds(3);
// What a node reports when its connection was no call (a browser fetching
// the page's files), so that the log has no line for it.
constexpr const char* SERVE_NO_CALL = "no-call";

// One running node: its process, the pipe its outcome comes back on, and the call it serves.
struct ServeNode {
    pid_t pid = -1;
    int number = 0;
    int outcome_pipe = -1;  // read end
    std::string peer;
    ServeVia via = ServeVia::telnet;
    Clock::time_point started;
};

struct ServeServer {
    const ServeOptions* options = nullptr;
    ServeDoors doors;  // telnet ones handed over by systemd, or those of the options
    int signals = -1;  // signalfd: SIGCHLD, SIGTERM, SIGINT
    std::vector<ServeNode> nodes;
    int greeters = 0;  // processes telling SSH and web callers that all nodes are busy
    bool stopping = false;
};

// Writes a whole line to standard output; a line shorter than a pipe's
// buffer goes in one write, so that lines never mix.
void serve_write_line(const std::string& line) {
    frontend_write_all(STDOUT_FILENO, line);
}

// Seconds from `start` until now.
double serve_seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lowest node number not in use, from 1.
int serve_free_node_number(const ServeServer& server) {
    for (int number = 1;; ++number) {
        bool taken = false;
        for (const ServeNode& node : server.nodes) taken = taken || node.number == number;
        if (!taken) return number;
    }
}

// The signal mask every process of the server starts from: the server's signals are read from a signalfd.
sigset_t serve_signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// In a new node's or greeter's process: closes every door, which only the server listens on.
void serve_close_doors_in_node(ServeServer& server) {
    for (const ServeDoor& door : server.doors.doors) close(door.listener);
}

// The outcome's prefix that tells the server the caller's own address, when it is not the connection's.
std::string serve_reported_peer(const ServeNode& node, const std::string& peer) {
    return peer == node.peer ? std::string() : "peer=" + peer + " ";
}

// Takes the caller's own address off the front of a node's report, when the node sent one.
void serve_take_reported_peer(ServeNode& node, std::string& reported) {
    if (!reported.starts_with("peer=")) return;
    const size_t end = reported.find(' ');
    if (end == std::string::npos) return;
    node.peer = reported.substr(5, end - 5);
    reported.erase(0, end + 1);
}

// The door a call came through as its log line shows it: telnet calls are logged without one.
std::string_view serve_via_shown(ServeVia via) {
    return via == ServeVia::telnet ? std::string_view{} : serve_via_name(via);
}

// Tells an SSH, web or load-balanced telnet caller beyond --nodes that the
// board is full, in a process of its own since that takes the caller's
// handshake or PROXY header, which logs the call; past SERVE_GREETERS_MAX
// such processes, the caller is just hung up on.
void serve_greet_busy(ServeServer& server, ServeVia via, int caller, const std::string& peer) {
    if (server.greeters >= SERVE_GREETERS_MAX) {
        close(caller);
        serve_write_line(serve_log_line(0, peer, "ended=busy", 0, serve_via_shown(via)));
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        serve_close_doors_in_node(server);
        close(server.signals);
        for (const ServeNode& node : server.nodes) close(node.outcome_pipe);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const Clock::time_point start = Clock::now();
        std::string told = peer;
        serve_door_turn_away(server.doors, via, caller, *server.options, told);
        serve_write_line(serve_log_line(0, told, "ended=busy", serve_seconds_since(start), serve_via_shown(via)));
        _exit(0);
    }
    close(caller);
    if (pid > 0) ++server.greeters;
}

// In a new node's process: drops the server's descriptors, takes the stop
// signals on a signalfd of its own, serves the caller, reports the outcome, exits.
[[noreturn]] void serve_run_node(ServeServer& server, const ServeNode& node, int caller, int outcome_pipe,
                                 pid_t server_pid) {
    serve_close_doors_in_node(server);
    close(server.signals);
    for (const ServeNode& running : server.nodes) close(running.outcome_pipe);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != server_pid) _exit(0);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &child, nullptr);
    const int stop_signals = signalfd(-1, &stop, SFD_CLOEXEC);

    const int number = node.number;
    std::string peer = node.peer;
    NodeOutcome outcome;
    const bool call =
        serve_door_call(server.doors, node.via, caller, stop_signals, number, *server.options, peer, outcome);
    if (!outcome.failure.empty()) frontend_complain("serve", "node " + std::to_string(number) + ": " + outcome.failure);
    const std::string report = call ? serve_reported_peer(node, peer) + node_outcome_text(outcome) : SERVE_NO_CALL;
    frontend_write_all(outcome_pipe, report);
    _exit(0);
}

// Tells a caller beyond --nodes that the board is full and hangs up.
void serve_turn_away(ServeServer& server, ServeVia via, int caller, const std::string& peer) {
    if (via != ServeVia::telnet || server.options->proxy_protocol) {
        serve_greet_busy(server, via, caller, peer);
        return;
    }
    const Clock::time_point start = Clock::now();
    const ssize_t ignored = send(caller, SERVE_BUSY_MESSAGE, std::strlen(SERVE_BUSY_MESSAGE), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    shutdown(caller, SHUT_WR);
    char drained[256];
    while (recv(caller, drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    close(caller);
    serve_write_line(serve_log_line(0, peer, "ended=busy", serve_seconds_since(start)));
}

// Takes one caller waiting at `door` and starts its node, or turns it away when all nodes are busy.
void serve_accept_caller(ServeServer& server, const ServeDoor& door) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int caller = accept4(door.listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (caller < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            frontend_complain("serve", std::string("cannot take a call: ") + std::strerror(errno));
            usleep(100 * 1000);
        }
        return;
    }
    const std::string peer = serve_address_name(reinterpret_cast<const sockaddr*>(&address), length);
    if (static_cast<int>(server.nodes.size()) >= server.options->nodes) {
        serve_turn_away(server, door.via, caller, peer);
        return;
    }
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        frontend_complain("serve", std::string("cannot start a node: ") + std::strerror(errno));
        serve_turn_away(server, door.via, caller, peer);
        return;
    }
    ServeNode node;
    node.number = serve_free_node_number(server);
    node.peer = peer;
    node.via = door.via;
    node.started = Clock::now();
    node.outcome_pipe = pipe_ends[0];
    const pid_t server_pid = getpid();
    node.pid = fork();
    if (node.pid == 0) {
        close(pipe_ends[0]);
        serve_run_node(server, node, caller, pipe_ends[1], server_pid);
    }
    close(pipe_ends[1]);
    close(caller);
    if (node.pid < 0) {
        frontend_complain("serve", std::string("cannot start a node: ") + std::strerror(errno));
        close(pipe_ends[0]);
        return;
    }
    server.nodes.push_back(node);
}

// How a node's process ended, as the log shows it; the caller's own address
// replaces the node's peer when the node learned it.
std::string serve_node_end_text(ServeNode& node, int status) {
    std::string reported;
    char buffer[256];
    ssize_t n;
    while ((n = read(node.outcome_pipe, buffer, sizeof buffer)) > 0) reported.append(buffer, static_cast<size_t>(n));
    serve_take_reported_peer(node, reported);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reported.empty()) return reported;
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("ended=crashed(SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str()) + ")";
    }
    return "ended=failed(status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

// Reaps every node that has ended and logs its call.
void serve_reap_nodes(ServeServer& server) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        const auto ended = std::find_if(server.nodes.begin(), server.nodes.end(),
                                        [pid](const ServeNode& node) { return node.pid == pid; });
        if (ended == server.nodes.end() && server.greeters > 0) --server.greeters;
        for (auto it = server.nodes.begin(); it != server.nodes.end(); ++it) {
            if (it->pid != pid) continue;
            const std::string outcome = serve_node_end_text(*it, status);
            if (outcome != SERVE_NO_CALL)
                serve_write_line(serve_log_line(it->number, it->peer, outcome, serve_seconds_since(it->started),
                                                serve_via_shown(it->via)));
            close(it->outcome_pipe);
            server.nodes.erase(it);
            break;
        }
    }
}

// Reads the signals that have arrived: reaps ended nodes, notes a stop.
void serve_take_signals(ServeServer& server) {
    signalfd_siginfo info;
    while (read(server.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) server.stopping = true;
    }
    serve_reap_nodes(server);
}

// Stops every node: asks each to end, waits a grace time, kills the rest, reaps all.
void serve_stop_nodes(ServeServer& server) {
    for (const ServeNode& node : server.nodes) kill(node.pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + SERVE_STOP_GRACE;
    while (!server.nodes.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            for (const ServeNode& node : server.nodes) kill(node.pid, SIGKILL);
            while (!server.nodes.empty()) {
                pollfd fd{server.signals, POLLIN, 0};
                poll(&fd, 1, 100);
                serve_take_signals(server);
            }
            return;
        }
        pollfd fd{server.signals, POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
        serve_take_signals(server);
    }
}

// Checks that the module file is a module before any caller is taken.
bool serve_check_module(const std::string& path) {
    SessionModule module;
    std::string error;
    if (!session_load(path, module, error)) {
        frontend_complain("serve", error);
        return false;
    }
    session_unload(module);
    return true;
}

// The doors to take calls at: for telnet, the sockets systemd handed over by
// socket activation, which replace --listen, or else the one --listen names;
// then those of --ssh and --web. `lines` gets what the log says about them.
bool serve_open_listeners(ServeServer& server, std::vector<std::string>& lines, std::string& error) {
    std::vector<int> handed;
    if (!serve_systemd_listeners(handed, error)) return false;
    return serve_doors_open(server.doors, *server.options, handed, lines, error);
}

}  // namespace

std::string serve_log_line(int node, const std::string& peer, const std::string& outcome, double seconds,
                           std::string_view via) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fs", seconds);
    const std::string shown_via = via.empty() ? std::string() : " via=" + std::string(via);
    return "node=" + (node > 0 ? std::to_string(node) : std::string("-")) + " peer=" + peer + shown_via + " " +
           outcome + " duration=" + duration + "\n";
}

FrontendExit serve_run(const ServeOptions& options) {
    if (!serve_check_module(options.module_path)) return FrontendExit::refused;
    ServeServer server;
    server.options = &options;
    std::string error;
    std::vector<std::string> door_lines;
    if (!serve_open_listeners(server, door_lines, error)) {
        frontend_complain("serve", error);
        serve_doors_close(server.doors);
        return FrontendExit::refused;
    }
    const sigset_t signals = serve_signals_blocked();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &signals, &previous);
    server.signals = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_pipe{};
    sigaction(SIGPIPE, &ignore, &previous_pipe);

    std::string addresses;
    for (const ServeDoor& door : server.doors.doors) {
        addresses += (addresses.empty() ? "" : ", ") + serve_address_local_name(door.listener);
    }
    for (const std::string& line : door_lines) serve_write_line(line);
    serve_systemd_ready("listening on " + addresses);
    // The doors, then the signalfd last.
    std::vector<pollfd> fds;
    for (const ServeDoor& door : server.doors.doors) fds.push_back(pollfd{door.listener, POLLIN, 0});
    fds.push_back(pollfd{server.signals, POLLIN, 0});
    while (!server.stopping) {
        for (pollfd& fd : fds) fd.revents = 0;
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds.back().revents & POLLIN) serve_take_signals(server);
        for (size_t i = 0; i + 1 < fds.size() && !server.stopping; ++i) {
            if (fds[i].revents & POLLIN) serve_accept_caller(server, server.doors.doors[i]);
        }
    }
    serve_systemd_stopping();
    serve_doors_close(server.doors);
    serve_stop_nodes(server);
    close(server.signals);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return FrontendExit::stopped;
}
