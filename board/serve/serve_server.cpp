#include "board/serve/serve_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/frontend/frontend_io.h"
#include "board/serve/node_call.h"
#include "board/serve/serve_address.h"
#include "board/serve/serve_systemd.h"
#include "board/session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long nodes get to say good-bye when the server stops, before they are killed.
constexpr auto SERVE_STOP_GRACE = std::chrono::seconds(3);
// Callers waiting for accept; the kernel's queue for a burst of calls.
constexpr int SERVE_LISTEN_BACKLOG = 128;

// One running node: its process, the pipe its outcome comes back on, and the call it serves.
struct ServeNode {
    pid_t pid = -1;
    int number = 0;
    int outcome_pipe = -1;  // read end
    std::string peer;
    Clock::time_point started;
};

struct ServeServer {
    const ServeOptions* options = nullptr;
    std::vector<int> listeners;  // handed over by systemd, or the one of --listen
    int signals = -1;  // signalfd: SIGCHLD, SIGTERM, SIGINT
    std::vector<ServeNode> nodes;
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

// In a new node's process: drops the server's descriptors, takes the stop
// signals on a signalfd of its own, serves the caller, reports the outcome, exits.
[[noreturn]] void serve_run_node(ServeServer& server, int caller, int outcome_pipe, int number, pid_t server_pid) {
    for (const int listener : server.listeners) close(listener);
    close(server.signals);
    for (const ServeNode& node : server.nodes) close(node.outcome_pipe);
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

    const NodeOutcome outcome = node_call(caller, stop_signals, number, *server.options);
    if (!outcome.failure.empty()) frontend_complain("serve", "node " + std::to_string(number) + ": " + outcome.failure);
    frontend_write_all(outcome_pipe, node_outcome_text(outcome));
    _exit(0);
}

// Tells a caller beyond --nodes that the board is full and hangs up.
void serve_turn_away(int caller, const std::string& peer) {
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

// Takes one caller waiting on `listener` and starts its node, or turns it away when all nodes are busy.
void serve_accept_caller(ServeServer& server, int listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int caller = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (caller < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            frontend_complain("serve", std::string("cannot take a call: ") + std::strerror(errno));
            usleep(100 * 1000);
        }
        return;
    }
    const std::string peer = serve_address_name(reinterpret_cast<const sockaddr*>(&address), length);
    if (static_cast<int>(server.nodes.size()) >= server.options->nodes) {
        serve_turn_away(caller, peer);
        return;
    }
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        frontend_complain("serve", std::string("cannot start a node: ") + std::strerror(errno));
        serve_turn_away(caller, peer);
        return;
    }
    ServeNode node;
    node.number = serve_free_node_number(server);
    node.peer = peer;
    node.started = Clock::now();
    node.outcome_pipe = pipe_ends[0];
    const pid_t server_pid = getpid();
    node.pid = fork();
    if (node.pid == 0) {
        close(pipe_ends[0]);
        serve_run_node(server, caller, pipe_ends[1], node.number, server_pid);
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

// How a node's process ended, as the log shows it.
std::string serve_node_end_text(const ServeNode& node, int status) {
    std::string reported;
    char buffer[256];
    ssize_t n;
    while ((n = read(node.outcome_pipe, buffer, sizeof buffer)) > 0) reported.append(buffer, static_cast<size_t>(n));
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
        for (auto it = server.nodes.begin(); it != server.nodes.end(); ++it) {
            if (it->pid != pid) continue;
            serve_write_line(serve_log_line(it->number, it->peer, serve_node_end_text(*it, status), serve_seconds_since(it->started)));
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

// The sockets to take calls on: those systemd handed over by socket
// activation, which replace --listen, or else the one --listen names.
bool serve_open_listeners(ServeServer& server, std::string& error) {
    if (!serve_systemd_listeners(server.listeners, error)) return false;
    if (!server.listeners.empty()) return true;
    const int listener = serve_address_listen(server.options->listen, SERVE_LISTEN_BACKLOG, error);
    if (listener < 0) return false;
    server.listeners.push_back(listener);
    return true;
}

}  // namespace

std::string serve_log_line(int node, const std::string& peer, const std::string& outcome, double seconds) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fs", seconds);
    return "node=" + (node > 0 ? std::to_string(node) : std::string("-")) + " peer=" + peer + " " + outcome +
           " duration=" + duration + "\n";
}

FrontendExit serve_run(const ServeOptions& options) {
    if (!serve_check_module(options.module_path)) return FrontendExit::refused;
    ServeServer server;
    server.options = &options;
    std::string error;
    if (!serve_open_listeners(server, error)) {
        frontend_complain("serve", error);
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
    for (const int listener : server.listeners) {
        const std::string address = serve_address_local_name(listener);
        serve_write_line("listening on " + address + "\n");
        addresses += (addresses.empty() ? "" : ", ") + address;
    }
    serve_systemd_ready("listening on " + addresses);
    // The listeners, then the signalfd last.
    std::vector<pollfd> fds;
    for (const int listener : server.listeners) fds.push_back(pollfd{listener, POLLIN, 0});
    fds.push_back(pollfd{server.signals, POLLIN, 0});
    while (!server.stopping) {
        for (pollfd& fd : fds) fd.revents = 0;
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds.back().revents & POLLIN) serve_take_signals(server);
        for (size_t i = 0; i + 1 < fds.size() && !server.stopping; ++i) {
            if (fds[i].revents & POLLIN) serve_accept_caller(server, fds[i].fd);
        }
    }
    serve_systemd_stopping();
    for (const int listener : server.listeners) close(listener);
    serve_stop_nodes(server);
    close(server.signals);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return FrontendExit::stopped;
}
