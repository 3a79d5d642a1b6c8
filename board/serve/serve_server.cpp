#include "board/serve/serve_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <deque>
#include <filesystem>
#include <unordered_map>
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
// Descriptors the server needs whatever --nodes says: it holds none per
// node, one per node forked ahead.
constexpr rlim_t SERVE_FILES_NEEDED = 64 + SERVE_SPAWNERS * SERVE_SPAWNER_AHEAD;
// Records of nodes whose pid their spawner has not told yet, held until it
// does; beyond, records from unknown senders are dropped.
constexpr size_t SERVE_HELD_REPORTS_MAX = 4096;

// A caller handed to a spawner that has not answered with its node yet.
struct ServeSpawnOpening {
    int number = 0;
    Clock::time_point sent;
};

// A spawner as the server knows it.
struct ServeSpawnerHandle {
    pid_t pid = 0;
    int channel = -1;     // -1 once the spawner has closed its end
    int started = 0;      // nodes it has forked: for callers handed to it, and ahead
    bool ready = false;   // it said it takes callers
    bool retired = false; // it takes no more callers
    bool stale = false;   // it has the module of before a reload: what it forks ahead is let go
    bool reaped = false;  // its process has ended
    std::deque<ServeSpawnOpening> opening;  // callers it has not answered for, oldest first
};

// A node forked ahead of its caller: its pid, its spawner's, and the end of
// its pair, by which its caller goes.
struct ServeWaitingNode {
    pid_t pid = 0;
    pid_t spawner = 0;
    int channel = -1;
};

// A node whose call is over (its `ended` record came) and whose process
// has not ended yet: its number is free already.
struct ServeEndingNode {
    int number = 0;
    ServeNodeSlot slot;
};

// A record whose sender's pid no spawner has named yet.
struct ServeHeldReport {
    pid_t sender = 0;
    NodeReport report;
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
    std::string spawner_program; // board-spawner, next to this program
    int greeters = 0;            // processes telling SSH and web callers that all nodes are busy
    std::vector<ServeSpawnerHandle> spawners;  // those taking callers and those retired, ending with their nodes
    std::vector<ServeHeldReport> held;         // records that came before their node's pid
    std::deque<ServeWaitingNode> waiting;      // nodes forked ahead, the oldest first
    std::unordered_map<pid_t, ServeEndingNode> ending;  // by pid: nodes whose call is over and whose process is not
    bool stopping = false;
    bool stop_killing = false;  // the stop's grace is over: nodes are killed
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
bool serve_hand_over(ServeServer& server, uint8_t door_index, DoorArrival& arrival, int number);
bool serve_fill_spawners(ServeServer& server);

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
    ServeNodeSlot& slot = serve_nodes_start(server.nodes, number, arrival.peer.c_str());
    slot.door = door_index;
    if (counted_here) serve_peer_count(server, slot);
    const bool handed = serve_hand_over(server, door_index, arrival, number);
    const int error = errno;
    close(arrival.socket);
    if (!handed) {
        serve_note(server, std::string("cannot start a node: ") + std::strerror(error));
        serve_peer_release(server, slot);
        serve_nodes_end(server.nodes, slot);
    }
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

// Takes a record of the node of `slot`: a `started` one is logged, an
// `ended` one is kept with the node until its process ends.
void serve_take_report(ServeServer& server, ServeNodeSlot& slot, const NodeReport& report) {
    if (report.kind == NodeReportKind::started) {
        serve_log_started(server, slot, report);
    } else if (report.kind == NodeReportKind::arrived) {
        serve_peer_judge(server, slot, report);
    } else if (report.kind == NodeReportKind::ended) {
        slot.report = report;
        slot.reported = true;
        // The call is over: its caller's address may call again, and the
        // next caller may have its number, before the node's process has
        // gone; the call is logged once it has, with how it ended.
        serve_peer_release(server, slot);
        server.ending[slot.pid] = ServeEndingNode{serve_nodes_number(server.nodes, slot), slot};
        serve_nodes_end(server.nodes, slot);
    }
}

// The callers handed to spawners that have not answered for them yet.
size_t serve_opening_count(const ServeServer& server) {
    size_t count = 0;
    for (const ServeSpawnerHandle& spawner : server.spawners) count += spawner.opening.size();
    return count;
}

// Reads the records waiting on the report socket. One from a pid no node
// has is held while spawners have nodes to name, since a node may report
// before its spawner's answer is read; else it is from no node and dropped.
void serve_read_reports(ServeServer& server) {
    NodeReport report;
    pid_t sender = 0;
    while (node_report_receive(server.reports, report, sender)) {
        if (ServeNodeSlot* slot = serve_nodes_find(server.nodes, sender)) {
            serve_take_report(server, *slot, report);
        } else if (server.held.size() < SERVE_HELD_REPORTS_MAX && serve_opening_count(server) > 0) {
            server.held.push_back(ServeHeldReport{sender, report});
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
void serve_node_end(const ServeNodeSlot& slot, int status, ServeLogCall& call) {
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

// Logs the call of node `number`, whose process has ended with wait status
// `status`, from what `slot` holds of it.
void serve_log_node_call(ServeServer& server, ServeNodeSlot& slot, int number, int status) {
    ServeLogCall call;
    call.node = number;
    call.peer = slot.peer;
    call.via = serve_via_shown(*server.doors.doors[slot.door]);
    call.seconds = serve_seconds_since(slot.started);
    serve_node_end(slot, status, call);
    serve_log(server, call);
    serve_count_node_call(server, slot, call);
    serve_peer_release(server, slot);
}

// Logs the call of the node of `slot`, which has ended with wait status
// `status`, and frees its number.
void serve_slot_ended(ServeServer& server, ServeNodeSlot& slot, int status) {
    serve_log_node_call(server, slot, serve_nodes_number(server.nodes, slot), status);
    serve_nodes_end(server.nodes, slot);
}

// Logs the call of the node `pid`, which has ended with wait status
// `status`, and frees its number if the call had not; a pid that is no
// node's is left alone.
void serve_node_ended(ServeServer& server, pid_t pid, int status) {
    // A node sends its record before it exits: one that ended since the last read has it waiting.
    if (const ServeNodeSlot* slot = serve_nodes_find(server.nodes, pid); slot != nullptr && !slot->reported)
        serve_read_reports(server);
    if (ServeNodeSlot* slot = serve_nodes_find(server.nodes, pid)) {
        serve_slot_ended(server, *slot, status);
    } else if (const auto over = server.ending.find(pid); over != server.ending.end()) {
        serve_log_node_call(server, over->second.slot, over->second.number, status);
        server.ending.erase(over);
    }
}

// Takes a spawner's answer for the oldest caller handed to it: the node's
// pid, and the records that node sent before; or, when no node could be
// started, the log says so and the number is free again.
void serve_node_opened(ServeServer& server, ServeSpawnerHandle& spawner, const SpawnNote& note) {
    // The spawner answers in the order the callers came; any other answer is of no caller.
    if (spawner.opening.empty() || spawner.opening.front().number != note.number) return;
    spawner.opening.pop_front();
    ServeNodeSlot& slot = server.nodes.slots[note.number - 1];
    if (note.pid <= 0) {
        serve_note(server, std::string("cannot start a node: ") + std::strerror(-note.pid));
        serve_peer_release(server, slot);
        serve_nodes_end(server.nodes, slot);
        return;
    }
    serve_nodes_place(server.nodes, slot, note.pid);
    // A node that starts while the server stops is stopped as those before it.
    if (server.stopping) {
        slot.killed = server.stop_killing;
        kill(note.pid, server.stop_killing ? SIGKILL : SIGTERM);
    }
    std::erase_if(server.held, [&](const ServeHeldReport& held) {
        if (held.sender != note.pid) return false;
        // Its number may be free again already, after its `ended` record.
        if (ServeNodeSlot* node = serve_nodes_find(server.nodes, note.pid))
            serve_take_report(server, *node, held.report);
        return true;
    });
    if (serve_opening_count(server) == 0) server.held.clear();
}

// Lets the nodes forked ahead for which `which` holds go unused: each ends
// once its pair's end is closed.
template <typename Which>
void serve_let_waiting_go(ServeServer& server, Which which) {
    std::erase_if(server.waiting, [&](const ServeWaitingNode& node) {
        if (!which(node)) return false;
        close(node.channel);
        return true;
    });
}

// Forgets a spawner whose process is gone or killed: the nodes it had not
// told of died with it, and are logged so, with the callers it had not
// answered for.
void serve_spawner_gone(ServeServer& server, ServeSpawnerHandle& spawner) {
    if (spawner.channel < 0) return;
    close(spawner.channel);
    spawner.channel = -1;
    spawner.retired = true;
    const pid_t gone = spawner.pid;
    serve_let_waiting_go(server, [gone](const ServeWaitingNode& node) { return node.spawner == gone; });
    // Records its nodes sent before they died are taken first.
    serve_read_reports(server);
    serve_nodes_each(server.nodes, [&](ServeNodeSlot& slot) {
        if (slot.spawner == gone) serve_slot_ended(server, slot, SIGKILL);
    });
    for (auto over = server.ending.begin(); over != server.ending.end();) {
        if (over->second.slot.spawner != gone) {
            ++over;
            continue;
        }
        serve_log_node_call(server, over->second.slot, over->second.number, SIGKILL);
        over = server.ending.erase(over);
    }
    const std::deque<ServeSpawnOpening> opening = std::move(spawner.opening);
    spawner.opening.clear();
    for (const ServeSpawnOpening& caller : opening)
        serve_slot_ended(server, server.nodes.slots[caller.number - 1], SIGKILL);
}

// Takes one note of a spawner, if one waits: it takes callers, a node it
// started, a node that ended. False when none waits, and once the spawner
// has closed its end, which serve_spawner_gone takes.
bool serve_spawner_note(ServeServer& server, ServeSpawnerHandle& spawner) {
    SpawnNote note;
    int descriptor = -1;
    const int taken = spawner.channel < 0 ? -1 : spawn_receive_note(spawner.channel, note, descriptor);
    if (taken < 0) serve_spawner_gone(server, spawner);
    if (taken <= 0) return false;
    if (note.kind == SpawnNoteKind::waiting && descriptor >= 0 && note.pid > 0 && !spawner.stale &&
        !server.stopping) {
        server.waiting.push_back(ServeWaitingNode{note.pid, spawner.pid, descriptor});
        ++spawner.started;
        descriptor = -1;
    }
    if (descriptor >= 0) close(descriptor);
    if (note.kind == SpawnNoteKind::ready) spawner.ready = true;
    if (note.kind == SpawnNoteKind::opened) serve_node_opened(server, spawner, note);
    if (note.kind == SpawnNoteKind::ended) {
        serve_let_waiting_go(server, [&](const ServeWaitingNode& node) { return node.pid == note.pid; });
        serve_node_ended(server, note.pid, note.status);
    }
    return true;
}

// Replaces each spawner that has left a caller without an answer for the
// spawn limit: it is killed, and its callers and nodes are logged.
void serve_check_spawners(ServeServer& server) {
    const auto limit = std::chrono::milliseconds(server.options->limits.spawn_ms);
    const Clock::time_point now = Clock::now();
    for (ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.channel < 0 || spawner.opening.empty() || now - spawner.opening.front().sent < limit) continue;
        serve_note(server, "the spawner " + std::to_string(spawner.pid) +
                               " started no node within the spawn limit; it is killed, and its callers are logged");
        if (!spawner.reaped) kill(spawner.pid, SIGKILL);
        serve_spawner_gone(server, spawner);
    }
}

// Milliseconds until the first spawner's answer is overdue; -1 when none is awaited.
int serve_spawners_timeout(const ServeServer& server) {
    int timeout = -1;
    for (const ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.channel < 0 || spawner.opening.empty()) continue;
        const auto due = spawner.opening.front().sent + std::chrono::milliseconds(server.options->limits.spawn_ms);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1;
        const int ms = static_cast<int>(std::max<long long>(left, 0));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

// Takes what every spawner has told; replaces those overdue; forgets those that are over.
void serve_read_spawners(ServeServer& server) {
    for (ServeSpawnerHandle& spawner : server.spawners)
        while (serve_spawner_note(server, spawner)) {
        }
    serve_check_spawners(server);
    std::erase_if(server.spawners, [](const ServeSpawnerHandle& spawner) {
        return spawner.channel < 0 && spawner.reaped;
    });
    // A spawner that has forked its share of nodes ahead is replaced now, while callers take them.
    if (!server.stopping) serve_fill_spawners(server);
}

// Tells a spawner that it gets no more callers: it ends once its last node has.
void serve_retire_spawner(ServeSpawnerHandle& spawner) {
    if (spawner.retired) return;
    spawner.retired = true;
    if (spawner.channel >= 0) shutdown(spawner.channel, SHUT_WR);
}

// Starts a spawner (board-spawner) with the module of now; false, with
// errno set, when it cannot be started.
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
    words.insert(words.begin(), "board-spawner");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = serve_spawner_environment(environ);
    std::vector<char*> envp;
    for (std::string& word : environment) envp.push_back(word.data());
    envp.push_back(nullptr);
    // Started without a copy of the server's memory (posix_spawn shares it
    // until the exec), so that the server neither copies its page tables
    // nor faults its pages back in after each start. Each kept descriptor
    // goes above all of them first, then to its place; every other one is
    // closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int top = *std::max_element(kept.begin(), kept.end()) + 1;
    for (size_t i = 0; i < kept.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, kept[i], top + static_cast<int>(i));
    for (size_t i = 0; i < kept.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, top + static_cast<int>(i), SPAWNER_FD_CHANNEL + static_cast<int>(i));
    posix_spawn_file_actions_addclosefrom_np(&actions, SPAWNER_FD_CHANNEL + static_cast<int>(kept.size()));
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, server.spawner_program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (failed != 0) {
        close(pair[0]);
        errno = failed;
        return false;
    }
    ServeSpawnerHandle spawner;
    spawner.pid = pid;
    spawner.channel = pair[0];
    server.spawners.push_back(spawner);
    return true;
}

// Retires the spawners that have taken their share of callers and starts
// fresh ones, so that SERVE_SPAWNERS (at most one per node) take callers;
// false when none does.
bool serve_fill_spawners(ServeServer& server) {
    int taking = 0;
    for (ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.started >= SERVE_SPAWNER_NODES) serve_retire_spawner(spawner);
        taking += !spawner.retired && spawner.channel >= 0;
    }
    const int wanted = std::min(SERVE_SPAWNERS, server.options->nodes);
    while (taking < wanted && serve_start_spawner(server)) ++taking;
    return taking > 0;
}

// The spawner the next caller goes to, of those taking callers: one that
// said it is ready before one still starting, then the one with the fewest
// callers it has not answered for. Null, with errno set, when none can be had.
ServeSpawnerHandle* serve_pick_spawner(ServeServer& server) {
    if (!serve_fill_spawners(server)) return nullptr;
    ServeSpawnerHandle* best = nullptr;
    for (ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.retired || spawner.channel < 0) continue;
        if (best == nullptr || (spawner.ready && !best->ready) ||
            (spawner.ready == best->ready && spawner.opening.size() < best->opening.size()))
            best = &spawner;
    }
    return best;
}

// Sends `open` to a spawner whose channel is full once it has room, up to
// the spawn limit, taking the spawner's notes meanwhile: a spawner whose
// own notes wait unread reads no more callers. False, with errno set, when
// it was not sent.
bool serve_send_when_room(ServeServer& server, ServeSpawnerHandle& spawner, const SpawnOpen& open) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(server.options->limits.spawn_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd room{spawner.channel, POLLOUT | POLLIN, 0};
        if (poll(&room, 1, static_cast<int>(left)) <= 0) continue;
        if (room.revents & POLLIN)
            while (serve_spawner_note(server, spawner)) {
            }
        if (spawner.channel < 0) {
            errno = EPIPE;
            return false;
        }
        if (spawn_send_open(spawner.channel, open)) return true;
        if (errno != EAGAIN) return false;
    }
}

// Hands the caller of `arrival` to the oldest node forked ahead, as node
// `number`; false when none waits (those gone meanwhile are let go).
bool serve_claim_waiting(ServeServer& server, uint8_t door_index, const DoorArrival& arrival, int number) {
    while (!server.waiting.empty()) {
        const ServeWaitingNode node = server.waiting.front();
        server.waiting.pop_front();
        const bool sent = spawn_send_open(node.channel, SpawnOpen{door_index, number, arrival});
        close(node.channel);
        if (!sent) continue;
        ServeNodeSlot& slot = server.nodes.slots[number - 1];
        slot.spawner = node.spawner;
        serve_nodes_place(server.nodes, slot, node.pid);
        return true;
    }
    return false;
}

// Hands the caller of `arrival` as node `number` to a node forked ahead,
// or when none waits to a spawner, without waiting for the spawner's
// answer; a spawner whose channel is full is waited for up to the spawn
// limit, one that is gone is replaced. False, with errno set, when no
// spawner took the caller.
bool serve_hand_over(ServeServer& server, uint8_t door_index, DoorArrival& arrival, int number) {
    if (serve_claim_waiting(server, door_index, arrival, number)) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ServeSpawnerHandle* spawner = serve_pick_spawner(server);
        if (spawner == nullptr) return false;
        const SpawnOpen open{door_index, number, arrival};
        bool sent = spawn_send_open(spawner->channel, open);
        if (!sent && errno == EAGAIN) sent = serve_send_when_room(server, *spawner, open);
        if (!sent) {
            const int error = errno;
            serve_note(server, "the spawner " + std::to_string(spawner->pid) +
                                   " takes no caller: " + std::strerror(error) + "; a fresh one is started");
            if (!spawner->reaped) kill(spawner->pid, SIGKILL);
            serve_spawner_gone(server, *spawner);
            errno = error;
            continue;
        }
        spawner->opening.push_back(ServeSpawnOpening{number, Clock::now()});
        server.nodes.slots[number - 1].spawner = spawner->pid;
        // The fresh spawner that takes over starts now, while the others take the callers.
        if (++spawner->started >= SERVE_SPAWNER_NODES) serve_fill_spawners(server);
        return true;
    }
    return false;
}

// Waits up to the spawn limit until every spawner says it takes callers;
// false when one ended before that: started from the same command line,
// every spawner would, and no node could start.
bool serve_spawners_ready(ServeServer& server) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(server.options->limits.spawn_ms);
    for (ServeSpawnerHandle& spawner : server.spawners) {
        while (!spawner.ready && spawner.channel >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return true;  // a slow one is the spawn limit's to judge
            pollfd note{spawner.channel, POLLIN, 0};
            if (poll(&note, 1, static_cast<int>(left)) > 0)
                while (serve_spawner_note(server, spawner)) {
                }
        }
        if (!spawner.ready) return false;
    }
    return true;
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
    // The next callers' nodes come from fresh spawners, which take the new copy.
    serve_let_waiting_go(server, [](const ServeWaitingNode&) { return true; });
    for (ServeSpawnerHandle& spawner : server.spawners) {
        spawner.stale = true;
        serve_retire_spawner(spawner);
    }
    serve_fill_spawners(server);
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

// The sooner of two poll timeouts in milliseconds, -1 meaning none.
int serve_sooner(int a, int b) {
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

// Waits up to `timeout_ms` for a signal, a report or a spawner's note, and takes what came.
void serve_wait_stopping(ServeServer& server, int timeout_ms) {
    std::vector<pollfd> fds = serve_wait_set(server);
    poll(fds.data(), fds.size(), serve_sooner(timeout_ms, serve_spawners_timeout(server)));
    serve_take_signals(server);
}

// Stops every node: asks each to end, waits the stop grace, kills the rest, reaps all.
void serve_stop_nodes(ServeServer& server) {
    serve_nodes_each(server.nodes, [](ServeNodeSlot& slot) { kill(slot.pid, SIGTERM); });
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(server.options->limits.stop_grace_ms);
    const auto any_left = [&] { return server.nodes.running > 0 || !server.ending.empty(); };
    while (any_left()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        serve_wait_stopping(server, static_cast<int>(left));
    }
    server.stop_killing = true;
    const auto kill_node = [](ServeNodeSlot& slot) {
        slot.killed = true;
        kill(slot.pid, SIGKILL);
    };
    serve_nodes_each(server.nodes, kill_node);
    for (auto& over : server.ending) kill_node(over.second.slot);
    while (any_left()) serve_wait_stopping(server, 100);
}

// Where board-spawner is: in the folder of this program's own file.
std::string serve_spawner_program() {
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return (failed ? std::filesystem::path("board-spawner") : self.parent_path() / "board-spawner").string();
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
        const int timeout = serve_sooner(serve_scrapes_timeout(server.scrapes), serve_spawners_timeout(server));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        serve_scrapes_serve(server.scrapes, fds.data() + fixed, fds.size() - fixed, server.metrics,
                            serve_gauges(server));
        bool others = serve_spawners_timeout(server) == 0;  // an overdue spawner is replaced with the signals taken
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
    server.spawner_program = serve_spawner_program();
    if (access(server.spawner_program.c_str(), X_OK) != 0) {
        frontend_complain("serve", "cannot start nodes: " + server.spawner_program + ": " + std::strerror(errno));
        return FrontendExit::refused;
    }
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
    // The spawners start before the log says where the doors are, so that no first caller waits for one.
    serve_fill_spawners(server);
    const bool nodes_start = serve_spawners_ready(server);
    if (!nodes_start) {
        frontend_complain("serve", "cannot start nodes: " + server.spawner_program + " ended before it took callers");
    } else {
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
    }
    serve_let_waiting_go(server, [](const ServeWaitingNode&) { return true; });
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
    return nodes_start ? FrontendExit::stopped : FrontendExit::refused;
}
