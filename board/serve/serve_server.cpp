#include "board/serve/serve_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "board/frontend/frontend_io.h"
#include "board/serve/node_call.h"
#include "board/serve/serve_address.h"
#include "board/serve/serve_doors.h"
#include "board/serve/serve_nodes.h"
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
constexpr std::string_view SERVE_NO_CALL = "no-call";
// The pipe the nodes report on holds this many bytes, so that a stopping
// board's reports fit while the server is busy.
constexpr int SERVE_REPORT_PIPE_BYTES = 1 << 20;
// How long a node waits for room in a full report pipe before it gives its report up.
constexpr int SERVE_REPORT_WAIT_MS = 1000;
// Descriptors the server needs whatever --nodes says: it holds none per node.
constexpr rlim_t SERVE_FILES_NEEDED = 64;

// A node's report as it travels the report pipe: the node's pid and the
// length of the outcome text that follows. One report is one write of at
// most PIPE_BUF bytes, so reports of many nodes never interleave.
struct ServeReportHeader {
    pid_t pid;
    uint16_t length;
};

struct ServeServer {
    const ServeOptions* options = nullptr;
    ServeDoors doors;            // telnet ones handed over by systemd, or those of the options
    int signals = -1;            // signalfd: SIGCHLD, SIGTERM, SIGINT, SIGHUP
    int reports = -1;            // the read end of the one pipe every node reports on
    int reports_in = -1;         // its write end, which each node inherits
    std::string report_bytes;    // read from the pipe, not yet taken as whole reports
    ServeNodes nodes;            // the running nodes, in a region no node keeps
    ModuleImage image;           // the module every new caller gets
    int greeters = 0;            // processes telling SSH and web callers that all nodes are busy
    bool stopping = false;
};

// Writes a whole line to standard output; a line shorter than a pipe's
// buffer goes in one write, so that lines never mix.
void serve_write_line(const std::string& line) {
    frontend_write_all(STDOUT_FILENO, line);
}

// Writes a log line that is no call: where the server listens, a reload.
void serve_note(const ServeServer& server, const std::string& message) {
    serve_write_line(serve_log_note_line(server.options->log_format, ServeLogClock::now(), message));
}

// Writes the log line of one call.
void serve_log(const ServeServer& server, const ServeLogCall& call) {
    serve_write_line(serve_log_call_line(server.options->log_format, ServeLogClock::now(), call));
}

// Seconds from `start` until now.
double serve_seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The door a call came through as its log line shows it: telnet calls are logged without one.
std::string serve_via_shown(ServeVia via) {
    return via == ServeVia::telnet ? std::string() : serve_via_name(via);
}

// The outcome's prefix that tells the server the caller's own address, when it is not the connection's.
std::string serve_reported_peer(const std::string& connected, const std::string& peer) {
    return peer == connected ? std::string() : "peer=" + peer + " ";
}

// Takes the caller's own address off the front of a node's report, when the node sent one.
void serve_take_reported_peer(std::string_view& report, std::string& peer) {
    if (!report.starts_with("peer=")) return;
    const size_t end = report.find(' ');
    if (end == std::string_view::npos) return;
    peer = std::string(report.substr(5, end - 5));
    report.remove_prefix(end + 1);
}

// In a new node's or greeter's process: closes the server's descriptors,
// which only the server uses, and dies with the server.
void serve_leave_server(ServeServer& server) {
    // Whatever the process is doing, it ends with the server: SIGKILL cannot be blocked.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const ServeDoor& door : server.doors.doors) close(door.listener);
    close(server.signals);
    close(server.reports);
}

// The signal mask every process of the server starts from: the server's signals are read from a signalfd.
sigset_t serve_signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// In a node: reports the outcome in one write to the report pipe, which
// never blocks the node for long: a full pipe is waited on for a moment,
// then the report is given up (the server then logs how the node ended).
void serve_report(int reports_in, const std::string& outcome) {
    ServeReportHeader header{};  // zeroed, padding too: every byte that travels is set
    header.pid = getpid();
    header.length = static_cast<uint16_t>(std::min(outcome.size(), SERVE_REPORT_LIMIT));
    std::string report(reinterpret_cast<const char*>(&header), sizeof header);
    report.append(outcome, 0, header.length);
    for (int tries = 0; tries < 2; ++tries) {
        if (write(reports_in, report.data(), report.size()) == static_cast<ssize_t>(report.size())) return;
        if (errno != EAGAIN && errno != EINTR) return;
        pollfd room{reports_in, POLLOUT, 0};
        poll(&room, 1, SERVE_REPORT_WAIT_MS);
    }
}

// In a new node's process: drops the server's descriptors, dies with the
// server, takes the stop signals on a signalfd of its own, serves the
// caller by its door's protocol, reports the outcome, exits.
[[noreturn]] void serve_run_node(ServeServer& server, ServeVia via, int caller, int number, const std::string& peer,
                                 pid_t server_pid) {
    serve_leave_server(server);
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

    std::string told_peer = peer;
    NodeOutcome outcome;
    const bool call = serve_door_call(server.doors, via, caller, stop_signals, number, *server.options, server.image,
                                      told_peer, outcome);
    if (!outcome.failure.empty()) frontend_complain("serve", "node " + std::to_string(number) + ": " + outcome.failure);
    serve_report(server.reports_in,
                 call ? serve_reported_peer(peer, told_peer) + node_outcome_text(outcome) : std::string(SERVE_NO_CALL));
    _exit(0);
}

// Tells an SSH, web or load-balanced telnet caller beyond --nodes that the
// board is full, in a process of its own since that takes the caller's
// handshake or PROXY header, which logs the call; past SERVE_GREETERS_MAX
// such processes, the caller is just hung up on.
void serve_greet_busy(ServeServer& server, ServeVia via, int caller, const std::string& peer) {
    ServeLogCall call;
    call.peer = peer;
    call.via = serve_via_shown(via);
    call.ended = "busy";
    if (server.greeters >= SERVE_GREETERS_MAX) {
        close(caller);
        serve_log(server, call);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        serve_leave_server(server);
        const Clock::time_point start = Clock::now();
        serve_door_turn_away(server.doors, via, caller, *server.options, call.peer);
        call.seconds = serve_seconds_since(start);
        serve_log(server, call);
        _exit(0);
    }
    close(caller);
    if (pid > 0) ++server.greeters;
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
    ServeLogCall call;
    call.peer = peer;
    call.ended = "busy";
    call.seconds = serve_seconds_since(start);
    serve_log(server, call);
}

// Takes one caller waiting at `door` and starts its node, or turns it away
// when all nodes are busy. False when no caller was waiting.
bool serve_accept_caller(ServeServer& server, const ServeDoor& door) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int caller = accept4(door.listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (caller < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            frontend_complain("serve", std::string("cannot take a call: ") + std::strerror(errno));
            usleep(100 * 1000);
        }
        return false;
    }
    const std::string peer = serve_address_name(reinterpret_cast<const sockaddr*>(&address), length);
    const int number = serve_nodes_take_number(server.nodes);
    if (number == 0) {
        serve_turn_away(server, door.via, caller, peer);
        return true;
    }
    const pid_t server_pid = getpid();
    const pid_t pid = fork();
    if (pid == 0) serve_run_node(server, door.via, caller, number, peer, server_pid);
    close(caller);
    if (pid < 0) {
        frontend_complain("serve", std::string("cannot start a node: ") + std::strerror(errno));
        serve_nodes_give_back(server.nodes, number);
        return true;
    }
    serve_nodes_start(server.nodes, number, pid, peer.c_str());
    server.nodes.slots[number - 1].door = static_cast<uint8_t>(door.via);
    return true;
}

// Reads the reports that wait in the report pipe and files each under its node's pid.
void serve_read_reports(ServeServer& server) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(server.reports, buffer, sizeof buffer)) > 0)
        server.report_bytes.append(buffer, static_cast<size_t>(n));
    size_t at = 0;
    while (server.report_bytes.size() - at >= sizeof(ServeReportHeader)) {
        ServeReportHeader header;
        std::memcpy(&header, server.report_bytes.data() + at, sizeof header);
        if (server.report_bytes.size() - at - sizeof header < header.length) break;
        if (ServeNodeSlot* slot = serve_nodes_find(server.nodes, header.pid)) {
            slot->report_length = std::min<uint16_t>(header.length, SERVE_REPORT_LIMIT);
            std::memcpy(slot->report, server.report_bytes.data() + at + sizeof header, slot->report_length);
            slot->reported = true;
        }
        at += sizeof header + header.length;
    }
    server.report_bytes.erase(0, at);
}

// How a node's process ended, as the log shows it; the caller's own address
// replaces the node's peer when the node learned it. False for a connection
// that was no call, which has no log line.
bool serve_node_end(ServeServer& server, const ServeNodeSlot& slot, int status, ServeLogCall& call) {
    // A node writes its report before it exits: one that ended since the last read has it in the pipe.
    if (!slot.reported) serve_read_reports(server);
    std::string_view report(slot.report, slot.reported ? slot.report_length : 0);
    if (report == SERVE_NO_CALL) return false;
    serve_take_reported_peer(report, call.peer);
    if (slot.reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        serve_log_take_outcome(call, report);
    } else if (slot.killed) {
        call.ended = "shutdown";
    } else if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        call.ended = std::string("crashed(SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str()) + ")";
    } else {
        call.ended = "failed(status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    }
    return true;
}

// Reaps every node that has ended and logs its call.
void serve_reap_nodes(ServeServer& server) {
    serve_read_reports(server);
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        ServeNodeSlot* slot = serve_nodes_find(server.nodes, pid);
        if (slot == nullptr) {
            if (server.greeters > 0) --server.greeters;  // a greeter: it logged its own call
            continue;
        }
        ServeLogCall call;
        call.node = serve_nodes_number(server.nodes, *slot);
        call.peer = slot->peer;
        call.via = serve_via_shown(static_cast<ServeVia>(slot->door));
        call.seconds = serve_seconds_since(slot->started);
        if (serve_node_end(server, *slot, status, call)) serve_log(server, call);
        serve_nodes_end(server.nodes, *slot);
    }
}

// Takes a fresh copy of the module file for the callers to come; a file
// that is no module is refused with a log line, and the copy in use stays.
void serve_reload(ServeServer& server) {
    ModuleImage image;
    SessionModule module;
    std::string error;
    if (!loader_image_take(server.options->module_path, image, error) || !session_load_image(image, module, error)) {
        loader_image_release(image);
        serve_note(server, "reload refused, new callers keep the module in use: " + error);
        return;
    }
    session_unload(module);
    loader_image_release(server.image);
    server.image = image;
    serve_note(server, "reloaded " + server.options->module_path + " for new callers");
}

// Reads the signals that have arrived: reaps ended nodes, notes a stop, reloads on SIGHUP.
void serve_take_signals(ServeServer& server) {
    signalfd_siginfo info;
    bool reload = false;
    while (read(server.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) server.stopping = true;
        if (info.ssi_signo == SIGHUP) reload = true;
    }
    serve_reap_nodes(server);
    if (reload && !server.stopping) serve_reload(server);
}

// Waits up to `timeout_ms` for a signal or a report, and takes what came.
void serve_wait_stopping(ServeServer& server, int timeout_ms) {
    pollfd fds[2] = {{server.signals, POLLIN, 0}, {server.reports, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    serve_take_signals(server);
}

// Stops every node: asks each to end, waits a grace time, kills the rest, reaps all.
void serve_stop_nodes(ServeServer& server) {
    serve_nodes_each(server.nodes, [](ServeNodeSlot& slot) { kill(slot.pid, SIGTERM); });
    const Clock::time_point deadline = Clock::now() + SERVE_STOP_GRACE;
    while (server.nodes.running > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        serve_wait_stopping(server, static_cast<int>(left));
    }
    serve_nodes_each(server.nodes, [](ServeNodeSlot& slot) {
        slot.killed = true;
        kill(slot.pid, SIGKILL);
    });
    while (server.nodes.running > 0) serve_wait_stopping(server, 100);
}

// Takes the module file's private copy and checks that it is a module,
// before any caller is taken.
bool serve_take_module(ServeServer& server) {
    SessionModule module;
    std::string error;
    if (!loader_image_take(server.options->module_path, server.image, error) ||
        !session_load_image(server.image, module, error)) {
        frontend_complain("serve", error);
        return false;
    }
    session_unload(module);
    return true;
}

// The doors to take calls at: for telnet, the sockets systemd handed over by
// socket activation, which replace --listen, or else one for each --listen;
// then those of --ssh and --web. `lines` gets what the log says about them.
// They do not block, so that a burst is accepted until none is left waiting.
bool serve_open_listeners(ServeServer& server, std::vector<std::string>& lines, std::string& error) {
    std::vector<int> handed;
    if (!serve_systemd_listeners(handed, error)) return false;
    if (!serve_doors_open(server.doors, *server.options, handed, lines, error)) return false;
    for (const ServeDoor& door : server.doors.doors)
        fcntl(door.listener, F_SETFL, fcntl(door.listener, F_GETFL) | O_NONBLOCK);
    return true;
}

// Opens the pipe every node reports on: the write end never blocks a node,
// and it holds many reports at once.
bool serve_open_reports(ServeServer& server) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        frontend_complain("serve", std::string("cannot open the report pipe: ") + std::strerror(errno));
        return false;
    }
    fcntl(ends[1], F_SETPIPE_SZ, SERVE_REPORT_PIPE_BYTES);
    server.reports = ends[0];
    server.reports_in = ends[1];
    return true;
}

// Raises the open-file limit as far as the hard limit allows, and says so
// when even that leaves too few for the server.
void serve_raise_file_limit(const ServeServer& server) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < SERVE_FILES_NEEDED + server.options->listen.size() + 2)
        frontend_complain("serve", "the open-file limit is " + std::to_string(limit.rlim_cur) + ", " +
                                       std::to_string(SERVE_FILES_NEEDED) + " or more are needed (ulimit -Hn)");
}

// Takes callers and signals until a stop.
void serve_loop(ServeServer& server) {
    // The doors, then the report pipe, then the signalfd last.
    std::vector<pollfd> fds;
    for (const ServeDoor& door : server.doors.doors) fds.push_back(pollfd{door.listener, POLLIN, 0});
    fds.push_back(pollfd{server.reports, POLLIN, 0});
    fds.push_back(pollfd{server.signals, POLLIN, 0});
    const size_t listeners = server.doors.doors.size();
    while (!server.stopping) {
        for (pollfd& fd : fds) fd.revents = 0;
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[listeners].revents & POLLIN) serve_read_reports(server);
        if (fds[listeners + 1].revents & POLLIN) serve_take_signals(server);
        for (size_t i = 0; i < listeners && !server.stopping; ++i) {
            // A burst is taken in one go, so that the listen queue empties as fast as it fills.
            if (fds[i].revents & POLLIN)
                while (!server.stopping && serve_accept_caller(server, server.doors.doors[i])) {
                }
        }
    }
}

}  // namespace

FrontendExit serve_run(const ServeOptions& options) {
    ServeServer server;
    server.options = &options;
    if (!serve_take_module(server)) return FrontendExit::refused;
    if (!serve_nodes_open(server.nodes, options.nodes)) {
        frontend_complain("serve", "cannot keep the record of " + std::to_string(options.nodes) + " nodes");
        return FrontendExit::refused;
    }
    serve_raise_file_limit(server);
    std::string error;
    std::vector<std::string> door_lines;
    if (!serve_open_listeners(server, door_lines, error)) {
        frontend_complain("serve", error);
        serve_doors_close(server.doors);
        return FrontendExit::refused;
    }
    if (!serve_open_reports(server)) return FrontendExit::refused;
    const sigset_t signals = serve_signals_blocked();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &signals, &previous);
    server.signals = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_pipe{};
    sigaction(SIGPIPE, &ignore, &previous_pipe);

    std::string addresses;
    for (const ServeDoor& door : server.doors.doors)
        addresses += (addresses.empty() ? "" : ", ") + serve_address_local_name(door.listener);
    for (const std::string& line : door_lines) serve_note(server, line);
    serve_systemd_ready("listening on " + addresses);
    serve_loop(server);
    serve_systemd_stopping();
    serve_doors_close(server.doors);
    serve_stop_nodes(server);
    close(server.signals);
    close(server.reports);
    close(server.reports_in);
    loader_image_release(server.image);
    serve_nodes_close(server.nodes);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return FrontendExit::stopped;
}
