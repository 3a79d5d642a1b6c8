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
#include "board/confine/confine.h"
#include "board/node/node_report.h"
#include "board/port/serve_address.h"
#include "board/serve/serve_doors.h"
#include "board/serve/serve_metrics.h"
#include "board/serve/serve_nodes.h"
#include "board/serve/serve_spawn.h"
#include "board/serve/serve_spawner.h"
#include "board/serve/serve_peers.h"
#include "board/serve/serve_scrape.h"
#include "board/serve/serve_systemd.h"
#include "board/session/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Callers beyond the node limit whose door tells them only after a handshake
// (web callers) are told each by a process of its own, for up to a
// handshake's time; a flood beyond is hung up on.
constexpr int SERVE_GREETERS_MAX = 32;
// The report socket holds this many bytes, so that a stopping board's
// records fit while the server is busy.
constexpr int SERVE_REPORT_BUFFER_BYTES = 1 << 22;
// Descriptors the server needs whatever --nodes says: it holds none per node.
constexpr rlim_t SERVE_FILES_NEEDED = 64;

// A spawner as the server knows it.
struct ServeSpawnerHandle {
    pid_t pid = 0;
    int channel = -1;     // -1 once the spawner has closed its end
    int started = 0;      // nodes it has started
    bool retired = false; // it takes no more callers
    bool reaped = false;  // its process has ended
};

struct ServeServer {
    const ServeOptions* options = nullptr;
    ServeDoors doors;            // telnet ones handed over by systemd, or those of the options
    int signals = -1;            // signalfd: SIGCHLD, SIGTERM, SIGINT, SIGHUP
    int reports = -1;            // the server's end of the datagram socket every node reports on
    int reports_in = -1;         // the nodes' end, which each node inherits
    ServeNodes nodes;            // the running nodes, in a region no node keeps
    ServePeers peers;            // the nodes each caller address holds, for --per-peer
    ServeMetrics metrics;        // what the metrics count, in a region no node keeps
    ServeScrapes scrapes;        // the metrics endpoint, when --metrics asks for one
    ModuleImage image;           // the module every new caller gets
    int greeters = 0;            // processes telling SSH and web callers that all nodes are busy
    std::vector<ServeSpawnerHandle> spawners;  // the current spawner last; those before it retired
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
std::string serve_via_shown(const ServeDoor& door) {
    return std::string_view(door.door_name()) == "telnet" ? std::string() : door.door_name();
}

// In a new node's or greeter's process: closes the server's descriptors,
// which only the server uses, drops what every door but `own` holds, and
// dies with the server.
void serve_leave_server(ServeServer& server, const ServeDoor* own) {
    // Whatever the process is doing, it ends with the server: SIGKILL cannot be blocked.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (auto& door : server.doors.doors) {
        close(door->listener);
        if (door.get() != own) door->door_leave();
    }
    close(server.signals);
    close(server.reports);
    for (const ServeSpawnerHandle& spawner : server.spawners) close(spawner.channel);
    serve_scrapes_close(server.scrapes);
}

// The signal mask every process of the server starts from: the server's signals are read from a signalfd.
sigset_t serve_signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // A node behind a PROXY header takes the server's per-peer verdict from a signalfd of its own.
    sigaddset(&set, NODE_VERDICT_SIGNAL);
    return set;
}

// The log line of a caller turned away as busy, and why.
ServeLogCall serve_busy_call(const ServeDoor& door, const DoorArrival& arrival, ServeRefusal why) {
    ServeLogCall call;
    call.peer = arrival.peer;
    call.via = serve_via_shown(door);
    call.ended = "busy";
    if (why == ServeRefusal::per_peer) call.reason = "per-peer";
    return call;
}

// Tells a caller beyond --nodes, or beyond its address's --per-peer share,
// that the board is busy and hangs up: at once where the door can, else in
// a process of its own, since that takes the caller's handshake or PROXY
// header, which logs the call; past SERVE_GREETERS_MAX such processes, the
// caller is just hung up on.
void serve_turn_away(ServeServer& server, ServeDoor& door, DoorArrival& arrival, ServeRefusal why) {
    ServeLogCall call = serve_busy_call(door, arrival, why);
    serve_metrics_call(server.metrics, door.door_name(), call.ended);
    serve_metrics_refusal(server.metrics, door.door_name(), why);
    const std::string& busy = server.options->texts.busy;
    const Clock::time_point start = Clock::now();
    if (door.door_turns_away_at_once()) {
        door.door_turn_away(arrival, busy);
        call.seconds = serve_seconds_since(start);
        serve_log(server, call);
        return;
    }
    if (server.greeters >= SERVE_GREETERS_MAX) {
        close(arrival.socket);
        serve_log(server, call);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        serve_leave_server(server, &door);
        door.door_turn_away(arrival, busy);
        call.peer = arrival.peer;
        call.seconds = serve_seconds_since(start);
        serve_log(server, call);
        _exit(0);
    }
    close(arrival.socket);
    if (pid > 0) ++server.greeters;
}

// Logs a connection its door refused before any node was asked for (a web
// page of a foreign Origin).
void serve_log_refused(ServeServer& server, const ServeDoor& door, const DoorArrival& arrival) {
    ServeLogCall call;
    call.peer = arrival.peer;
    call.via = serve_via_shown(door);
    call.ended = "refused";
    call.reason = arrival.refused;
    call.seconds = arrival.seconds;
    serve_metrics_call(server.metrics, door.door_name(), call.ended);
    serve_metrics_refusal(server.metrics, door.door_name(), ServeRefusal::door);
    serve_log(server, call);
}

void serve_take_signals(ServeServer& server);
pid_t serve_spawn_node(ServeServer& server, uint8_t door_index, DoorArrival& arrival, int number);

// True when the caller at `peer` holds its whole --per-peer share of nodes already.
bool serve_peer_full(const ServeServer& server, std::string_view peer) {
    const int share = server.options->per_peer;
    return share > 0 && serve_peers_count(server.peers, serve_address_host(peer)) >= share;
}

// Counts the node of `slot` for its caller's address, for --per-peer.
void serve_peer_count(ServeServer& server, ServeNodeSlot& slot) {
    if (server.options->per_peer == 0 || slot.peer_counted) return;
    serve_peers_add(server.peers, serve_address_host(slot.peer));
    slot.peer_counted = true;
}

// Gives the node of `slot` back to its caller's address's share, once.
void serve_peer_release(ServeServer& server, ServeNodeSlot& slot) {
    if (!slot.peer_counted) return;
    serve_peers_remove(server.peers, serve_address_host(slot.peer));
    slot.peer_counted = false;
}

// Answers a node whose door learnt the caller's own address (a PROXY
// header) with its verdict: admitted and counted, or busy when that address
// holds its whole share already. From now on the slot names that address.
void serve_peer_judge(ServeServer& server, ServeNodeSlot& slot, const NodeReport& report) {
    node_report_set(slot.peer, report.peer);
    NodeVerdict verdict = NodeVerdict::admitted;
    if (!slot.peer_counted && serve_peer_full(server, slot.peer))
        verdict = NodeVerdict::busy;
    else
        serve_peer_count(server, slot);
    sigval value{};
    value.sival_int = static_cast<int>(verdict);
    sigqueue(slot.pid, NODE_VERDICT_SIGNAL, value);
}

// Takes one caller waiting at `door` and starts its node, or turns it away
// when all nodes are busy. False when no caller was waiting.
bool serve_accept_caller(ServeServer& server, ServeDoor& door, uint8_t door_index) {
    DoorArrival arrival;
    if (!door.door_accept(arrival)) {
        if (errno == EMFILE || errno == ENFILE) {
            serve_note(server, std::string("cannot take a call: ") + std::strerror(errno));
            usleep(100 * 1000);
        }
        return false;
    }
    if (arrival.socket < 0) {
        if (!arrival.refused.empty()) serve_log_refused(server, door, arrival);
        return true;
    }
    // Behind a PROXY header the caller's address is known only in the node, which then asks for the verdict.
    const bool counted_here = !door.door_learns_peer();
    if (counted_here && serve_peer_full(server, arrival.peer)) {
        // As below for the node limit: calls of that address that are over give their share back first.
        serve_take_signals(server);
        if (serve_peer_full(server, arrival.peer)) {
            serve_turn_away(server, door, arrival, ServeRefusal::per_peer);
            return true;
        }
    }
    int number = serve_nodes_take_number(server.nodes);
    if (number == 0) {
        // Nodes that ended while callers were being taken give their numbers
        // back first: a caller is turned away only when every node is busy.
        serve_take_signals(server);
        number = serve_nodes_take_number(server.nodes);
    }
    if (number == 0) {
        serve_turn_away(server, door, arrival, ServeRefusal::nodes);
        return true;
    }
    const std::string peer = arrival.peer;
    const pid_t pid = serve_spawn_node(server, door_index, arrival, number);
    close(arrival.socket);
    if (pid <= 0) {
        serve_note(server, std::string("cannot start a node: ") + std::strerror(-pid));
        serve_nodes_give_back(server.nodes, number);
        return true;
    }
    serve_nodes_start(server.nodes, number, pid, peer.c_str());
    server.nodes.slots[number - 1].door = door_index;
    server.nodes.slots[number - 1].spawner = server.spawners.back().pid;
    if (counted_here) serve_peer_count(server, server.nodes.slots[number - 1]);
    return true;
}

// The peer a node's call is logged with: the caller's own address when the
// node learnt it, else the connection's.
std::string serve_slot_peer(const ServeNodeSlot& slot, const NodeReport& report) {
    return report.peer[0] != 0 ? std::string(report.peer) : std::string(slot.peer);
}

// Logs the `started` record of a node, once.
void serve_log_started(const ServeServer& server, ServeNodeSlot& slot, const NodeReport& report) {
    if (slot.started_logged) return;
    slot.started_logged = true;
    ServeLogStarted started;
    started.node = serve_nodes_number(server.nodes, slot);
    started.peer = serve_slot_peer(slot, report);
    started.via = serve_via_shown(*server.doors.doors[slot.door]);
    started.terminal_type = report.terminal_type;
    started.columns = report.columns;
    started.rows = report.rows;
    started.user = report.user;
    started.agent = report.agent;
    serve_write_line(serve_log_started_line(server.options->log_format, ServeLogClock::now(), started));
}

// Reads the records waiting on the report socket: a `started` one is logged,
// an `ended` one is kept in its node's slot until the node's process ends.
void serve_read_reports(ServeServer& server) {
    NodeReport report;
    pid_t sender = 0;
    while (node_report_receive(server.reports, report, sender)) {
        ServeNodeSlot* slot = serve_nodes_find(server.nodes, sender);
        if (slot == nullptr) continue;
        if (report.kind == NodeReportKind::started) {
            serve_log_started(server, *slot, report);
        } else if (report.kind == NodeReportKind::arrived) {
            serve_peer_judge(server, *slot, report);
        } else if (report.kind == NodeReportKind::ended) {
            slot->report = report;
            slot->reported = true;
            // The call is over: its caller's address may call again before the node's process has gone.
            serve_peer_release(server, *slot);
        }
    }
}

// The answers of a record as the log takes them: the first ones a letter
// each, and how many more there were.
void serve_report_answers(const NodeReport& report, ServeLogCall& call) {
    const size_t shown = std::min<size_t>({report.answer_count, NODE_REPORT_ANSWERS, SERVE_LOG_ANSWERS_SHOWN});
    call.answers.assign(report.answers, shown);
    call.answers_more = report.answer_count - shown;
}

// How a node's process ended, as the log shows it.
void serve_node_end(ServeServer& server, ServeNodeSlot& slot, int status, ServeLogCall& call) {
    // A node sends its record before it exits: one that ended since the last read has it waiting.
    if (!slot.reported) serve_read_reports(server);
    const NodeReport& report = slot.report;
    if (slot.reported) call.peer = serve_slot_peer(slot, report);
    if (slot.reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        serve_report_answers(report, call);
        if (const char* ended = node_call_end_name(report.end)) call.ended = ended;
        call.reason = report.reason;
    } else if (slot.killed) {
        call.ended = "shutdown";
    } else if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        call.ended = std::string("crashed(SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str()) + ")";
    } else {
        call.ended = "failed";
        call.reason = "node exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

// True when `pid` was a door's own process; its end is logged, with
// whether the door has started another or takes no callers any more. A
// stop ends them on purpose: nothing is said, nothing started.
bool serve_door_process_ended(ServeServer& server, pid_t pid) {
    for (const auto& door : server.doors.doors) {
        if (!door->door_owns(pid)) continue;
        if (server.stopping) return true;
        const std::string ended = std::string("the ") + door->door_name() + " door's process ended; ";
        serve_note(server, ended + (door->door_restart() ? "a new one takes its calls" : "that door takes no calls"));
        return true;
    }
    return false;
}

// Counts a node's call in the metrics: how it ended, its duration and
// answers, and a refusal: the door's (a missing PROXY header, an exec
// request) or per-peer (the only busy a node says).
void serve_count_node_call(ServeServer& server, const ServeNodeSlot& slot, const ServeLogCall& call) {
    const char* door = server.doors.doors[slot.door]->door_name();
    serve_metrics_call(server.metrics, door, call.ended);
    serve_metrics_duration(server.metrics, door, call.seconds);
    if (call.ended == "busy") serve_metrics_refusal(server.metrics, door, ServeRefusal::per_peer);
    if (call.ended == "refused") serve_metrics_refusal(server.metrics, door, ServeRefusal::door);
    if (!slot.reported) return;
    for (size_t letter = 0; letter < 256; ++letter)
        if (slot.report.answer_tally[letter] != 0)
            serve_metrics_answers(server.metrics, static_cast<uint8_t>(letter), slot.report.answer_tally[letter]);
}

// Logs the call of the node `pid`, which has ended with wait status
// `status`, and frees its number; a pid that is no node's is left alone.
void serve_node_ended(ServeServer& server, pid_t pid, int status) {
    ServeNodeSlot* slot = serve_nodes_find(server.nodes, pid);
    if (slot == nullptr) return;
    ServeLogCall call;
    call.node = serve_nodes_number(server.nodes, *slot);
    call.peer = slot->peer;
    call.via = serve_via_shown(*server.doors.doors[slot->door]);
    call.seconds = serve_seconds_since(slot->started);
    serve_node_end(server, *slot, status, call);
    serve_log(server, call);
    serve_count_node_call(server, *slot, call);
    serve_peer_release(server, *slot);
    serve_nodes_end(server.nodes, *slot);
}

// Takes one note of a spawner: a node that ended is logged. False once the
// spawner has closed its end; the nodes it had not told of then died with
// it, and are logged so.
bool serve_spawner_note(ServeServer& server, ServeSpawnerHandle& spawner, bool wait, SpawnNote& note) {
    const int taken = spawner.channel < 0 ? -1 : spawn_receive_note(spawner.channel, note, wait);
    if (taken > 0 && note.kind == SpawnNoteKind::ended) serve_node_ended(server, note.pid, note.status);
    if (taken >= 0) return taken > 0;
    if (spawner.channel >= 0) {
        close(spawner.channel);
        spawner.channel = -1;
        const pid_t gone = spawner.pid;
        serve_nodes_each(server.nodes, [&](ServeNodeSlot& slot) {
            if (slot.spawner == gone) serve_node_ended(server, slot.pid, SIGKILL);
        });
    }
    return false;
}

// Takes what every spawner has told; forgets the spawners that are over.
void serve_read_spawners(ServeServer& server) {
    SpawnNote note;
    for (ServeSpawnerHandle& spawner : server.spawners)
        while (serve_spawner_note(server, spawner, false, note)) {
        }
    std::erase_if(server.spawners, [](const ServeSpawnerHandle& spawner) {
        return spawner.channel < 0 && spawner.reaped;
    });
}

// Tells a spawner that it gets no more callers: it ends once its last node has.
void serve_retire_spawner(ServeSpawnerHandle& spawner) {
    if (spawner.retired) return;
    spawner.retired = true;
    if (spawner.channel >= 0) shutdown(spawner.channel, SHUT_WR);
}

// Starts a spawner from a fresh image of this program, with the module of
// now; false, with errno set, when it cannot be started.
bool serve_start_spawner(ServeServer& server) {
    std::vector<std::string> doors;
    std::vector<int> kept;  // at SPAWNER_FD_CHANNEL onwards in the spawner
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    kept = {pair[1], server.reports_in, server.image.fd};
    for (const auto& door : server.doors.doors) doors.push_back(door->door_name());
    std::vector<std::string> arguments = server.options->command_arguments;
    // The spawner's nodes are confined as the server found it could.
    if (!server.options->confine) arguments.insert(arguments.begin(), "--no-confine");
    std::vector<std::string> words = serve_spawner_command(getpid(), doors, arguments);
    words.insert(words.begin(), "board-serve");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = serve_spawner_environment(environ);
    std::vector<char*> envp;
    for (std::string& word : environment) envp.push_back(word.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Each kept descriptor goes above all of them first, then to its place.
        int top = *std::max_element(kept.begin(), kept.end()) + 1;
        std::vector<int> moved;
        for (const int fd : kept) moved.push_back(fcntl(fd, F_DUPFD, top));
        for (size_t i = 0; i < moved.size(); ++i) dup2(moved[i], SPAWNER_FD_CHANNEL + static_cast<int>(i));
        close_range(static_cast<unsigned int>(SPAWNER_FD_CHANNEL + moved.size()), ~0u, 0);
        execve("/proc/self/exe", argv.data(), envp.data());
        _exit(127);
    }
    const int saved = errno;
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        errno = saved;
        return false;
    }
    ServeSpawnerHandle spawner;
    spawner.pid = pid;
    spawner.channel = pair[0];
    server.spawners.push_back(spawner);
    return true;
}

// Starts the node of `arrival` through the current spawner (a fresh one
// when there is none, or the current one has started its share) and waits
// for its pid; -errno when no node could be started. Notes of nodes that
// ended meanwhile are taken as they come.
pid_t serve_spawn_node(ServeServer& server, uint8_t door_index, DoorArrival& arrival, int number) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!server.spawners.empty() && server.spawners.back().started >= SERVE_SPAWNER_NODES)
            serve_retire_spawner(server.spawners.back());
        if ((server.spawners.empty() || server.spawners.back().retired) && !serve_start_spawner(server))
            return -errno;
        ServeSpawnerHandle& spawner = server.spawners.back();
        ++spawner.started;
        if (!spawn_send_open(spawner.channel, SpawnOpen{door_index, number, arrival})) {
            serve_retire_spawner(spawner);
            continue;
        }
        SpawnNote note;
        for (;;) {
            pollfd answer{spawner.channel, POLLIN, 0};
            if (poll(&answer, 1, server.options->limits.spawn_ms) <= 0) {
                // A spawner that does not answer is of no more use.
                kill(spawner.pid, SIGKILL);
                serve_retire_spawner(spawner);
                return -ETIMEDOUT;
            }
            if (!serve_spawner_note(server, spawner, false, note)) {
                if (spawner.channel < 0) break;
                continue;
            }
            if (note.kind == SpawnNoteKind::opened) return note.pid;
        }
        serve_retire_spawner(spawner);
    }
    return -ECHILD;
}

// Ends every spawner once the nodes have: each ends as soon as it is told
// it gets no more callers; one that does not, within the stop grace, is killed.
void serve_end_spawners(ServeServer& server) {
    for (ServeSpawnerHandle& spawner : server.spawners) serve_retire_spawner(spawner);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(server.options->limits.stop_grace_ms);
    for (ServeSpawnerHandle& spawner : server.spawners) {
        close(spawner.channel);
        spawner.channel = -1;
        while (!spawner.reaped) {
            if (waitpid(spawner.pid, nullptr, WNOHANG) == spawner.pid) break;
            if (Clock::now() >= deadline) kill(spawner.pid, SIGKILL);
            usleep(1000);
        }
    }
    server.spawners.clear();
}

// Reaps the server's children that are no nodes: greeters, a door's own
// process, spawners.
void serve_reap_helpers(ServeServer& server) {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        if (serve_door_process_ended(server, pid)) continue;
        const auto spawner = std::find_if(server.spawners.begin(), server.spawners.end(),
                                          [pid](const ServeSpawnerHandle& handle) { return handle.pid == pid; });
        if (spawner != server.spawners.end()) {
            spawner->reaped = true;
            continue;
        }
        if (server.greeters > 0) --server.greeters;  // a greeter: it logged its own call
    }
    serve_read_spawners(server);
}

// Takes a fresh copy of the module file for the callers to come, tried in
// a throw-away process first; a file that is no module is refused with a
// log line, and the copy in use stays.
void serve_reload(ServeServer& server) {
    ModuleImage image;
    std::string error;
    if (!loader_image_take(server.options->module_path, image, error) ||
        !session_module_tried(image, error, server.options->limits.module_trial_ms)) {
        loader_image_release(image);
        serve_metrics_reload(server.metrics, false);
        serve_note(server, "reload refused, new callers keep the module in use: " + error);
        return;
    }
    loader_image_release(server.image);
    server.image = image;
    // The next caller's node comes from a fresh spawner, which takes the new copy.
    if (!server.spawners.empty()) serve_retire_spawner(server.spawners.back());
    serve_metrics_reload(server.metrics, true);
    serve_note(server, "reloaded " + server.options->module_path);
}

// Takes the signals that wait: a stop, a reload, ended nodes and helpers.
void serve_take_signals(ServeServer& server) {
    signalfd_siginfo info;
    bool reload = false;
    bool helper_ended = false;
    serve_read_reports(server);
    serve_read_spawners(server);
    while (read(server.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGTERM || signal_number == SIGINT) server.stopping = true;
        if (signal_number == SIGHUP) reload = true;
        if (signal_number == SIGCHLD) helper_ended = true;
    }
    if (helper_ended) serve_reap_helpers(server);
    if (reload && !server.stopping) serve_reload(server);
}

// What the server waits on besides its doors: the report socket, the
// signals, every spawner's channel.
std::vector<pollfd> serve_wait_set(const ServeServer& server) {
    std::vector<pollfd> fds{{server.reports, POLLIN, 0}, {server.signals, POLLIN, 0}};
    for (const ServeSpawnerHandle& spawner : server.spawners)
        if (spawner.channel >= 0) fds.push_back(pollfd{spawner.channel, POLLIN, 0});
    return fds;
}

// Waits up to `timeout_ms` for a signal, a report or a spawner's note, and takes what came.
void serve_wait_stopping(ServeServer& server, int timeout_ms) {
    std::vector<pollfd> fds = serve_wait_set(server);
    poll(fds.data(), fds.size(), timeout_ms);
    serve_take_signals(server);
}

// Stops every node: asks each to end, waits the stop grace, kills the rest, reaps all.
void serve_stop_nodes(ServeServer& server) {
    serve_nodes_each(server.nodes, [](ServeNodeSlot& slot) { kill(slot.pid, SIGTERM); });
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(server.options->limits.stop_grace_ms);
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

// Takes the module file's private copy and tries it, before any caller is taken.
bool serve_take_module(ServeServer& server) {
    std::string error;
    if (!loader_image_take(server.options->module_path, server.image, error) ||
        !session_module_tried(server.image, error, server.options->limits.module_trial_ms)) {
        frontend_complain("serve", error);
        return false;
    }
    return true;
}

// The doors to take calls at: the sockets systemd handed over by socket
// activation, named by door, which replace --listen, --ssh and --web, or
// else one for each of those options. `lines` gets what the log says about them.
// They do not block, so that a burst is accepted until none is left waiting.
bool serve_open_listeners(ServeServer& server, std::vector<std::string>& lines, std::string& error) {
    ServeHanded handed;
    if (!serve_systemd_listeners(handed, error)) return false;
    if (!serve_doors_open(server.doors, *server.options, handed, lines, error)) return false;
    for (const auto& door : server.doors.doors)
        fcntl(door->listener, F_SETFL, fcntl(door->listener, F_GETFL) | O_NONBLOCK);
    if (server.options->metrics.empty()) return true;
    std::string line;
    if (!serve_scrapes_open(server.scrapes, server.options->metrics, server.options->limits.metrics_ms, line, error))
        return false;
    lines.push_back(line);
    return true;
}

// Opens the datagram socket every node reports on: the nodes' end never
// blocks a node for long, the server's end holds many records at once and
// learns each sender's pid from the kernel.
bool serve_open_reports(ServeServer& server) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        frontend_complain("serve", std::string("cannot open the report socket: ") + std::strerror(errno));
        return false;
    }
    const int on = 1;
    setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &SERVE_REPORT_BUFFER_BYTES, sizeof SERVE_REPORT_BUFFER_BYTES);
    server.reports = ends[0];
    server.reports_in = ends[1];
    return true;
}

// Raises the open-file limit as far as the hard limit allows; what the log
// is to say when even that leaves too few for the server, else "".
std::string serve_raise_file_limit(const ServeServer& server) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= SERVE_FILES_NEEDED + server.options->listen.size() + 2) return {};
    return "the open-file limit is " + std::to_string(limit.rlim_cur) + ", " + std::to_string(SERVE_FILES_NEEDED) +
           " or more are needed (ulimit -Hn)";
}

// What a scrape reads of the server now.
ServeMetricsGauges serve_gauges(const ServeServer& server) {
    return ServeMetricsGauges{server.nodes.running, server.options->nodes, server.options->per_peer};
}

// Takes callers and signals until a stop.
void serve_loop(ServeServer& server) {
    const size_t listeners = server.doors.doors.size();
    while (!server.stopping) {
        // The doors, then the report socket, the signals and the spawners, then the metrics endpoint's.
        std::vector<pollfd> fds;
        for (const auto& door : server.doors.doors) fds.push_back(pollfd{door->listener, POLLIN, 0});
        const std::vector<pollfd> rest = serve_wait_set(server);
        fds.insert(fds.end(), rest.begin(), rest.end());
        const size_t fixed = fds.size();
        serve_scrapes_poll(server.scrapes, fds);
        if (poll(fds.data(), fds.size(), serve_scrapes_timeout(server.scrapes)) < 0 && errno != EINTR) break;
        serve_scrapes_serve(server.scrapes, fds.data() + fixed, fds.size() - fixed, server.metrics,
                            serve_gauges(server));
        bool others = false;
        for (size_t i = listeners; i < fixed; ++i) others = others || (fds[i].revents != 0);
        if (others) serve_take_signals(server);
        for (size_t i = 0; i < listeners && !server.stopping; ++i) {
            // A burst is taken in one go, so that the listen queue empties as fast as it fills.
            // Between two callers the nodes that ended meanwhile are logged, so that their numbers are free.
            if (fds[i].revents & POLLIN)
                while (!server.stopping &&
                       serve_accept_caller(server, *server.doors.doors[i], static_cast<uint8_t>(i)))
                    serve_read_spawners(server);
        }
    }
}

}  // namespace

bool serve_confinement_tried(std::string& error) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        std::string why;
        const bool confined = confine_enter(ConfineOptions{}, why);
        if (!confined) frontend_write_all(pipe_ends[1], why);
        _exit(confined ? 0 : 1);
    }
    close(pipe_ends[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FrontendExit serve_run(const ServeOptions& asked) {
    ServeOptions options = asked;  // confinement is dropped when the kernel refuses it
    std::string confinement;       // what the log says of it, when anything
    if (!options.confine) {
        confinement = "nodes are not confined (--no-confine): a module may open files, sockets and processes";
    } else if (std::string why; !serve_confinement_tried(why)) {
        options.confine = false;
        confinement = "nodes are not confined: the kernel refused the system-call filter: " + why;
    }
    ServeServer server;
    server.options = &options;
    if (!serve_take_module(server)) return FrontendExit::refused;
    if (!serve_nodes_open(server.nodes, options.nodes) || !serve_peers_open(server.peers, options.nodes) ||
        !serve_metrics_open(server.metrics)) {
        frontend_complain("serve", "cannot keep the record of " + std::to_string(options.nodes) + " nodes");
        return FrontendExit::refused;
    }
    const std::string file_limit = serve_raise_file_limit(server);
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

    // systemd's status line says where the doors are, as the log's first lines do.
    std::string status;
    if (!confinement.empty()) door_lines.push_back(confinement);
    if (!file_limit.empty()) door_lines.push_back(file_limit);
    for (const std::string& line : door_lines) {
        serve_note(server, line);
        if (!line.starts_with("listening on ")) continue;
        status += status.empty() ? line : ", " + line.substr(std::string_view("listening on ").size());
    }
    serve_systemd_ready(status);
    serve_loop(server);
    serve_systemd_stopping();
    // No more callers are taken; the doors themselves stay until every node is logged.
    for (auto& door : server.doors.doors) {
        close(door->listener);
        door->listener = -1;
    }
    serve_stop_nodes(server);
    serve_doors_close(server.doors);
    serve_end_spawners(server);
    close(server.signals);
    close(server.reports);
    close(server.reports_in);
    loader_image_release(server.image);
    serve_scrapes_close(server.scrapes);
    serve_metrics_close(server.metrics);
    serve_peers_close(server.peers);
    serve_nodes_close(server.nodes);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return FrontendExit::stopped;
}
