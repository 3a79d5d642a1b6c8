// The calls: a caller taken at a door and handed to a node or turned away,
// each node's records on its own channel, its deadlines, and its call
// logged and counted once its process has ended, all as transitions of the
// node's one record.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/frontend/frontend_io.h"
#include "board/port/serve_address.h"
#include "board/serve/serve_door_kinds.h"
#include "board/serve/serve_loop.h"

namespace {

// Records read from one node's channel in one turn of the loop: a node
// that floods its channel waits for the others.
constexpr int SERVE_RECORDS_PER_TURN = 4;
// What a node's process may take beyond its close's drain, twice, once its
// call is over, before the server ends it.
constexpr auto SERVE_ENDING_SLACK = std::chrono::seconds(1);

// Writes a whole line to standard output; a line shorter than a pipe's
// buffer goes in one write, so that lines never mix.
void serve_write_line(const std::string& line) {
    frontend_write_all(STDOUT_FILENO, line);
}

// Writes the log line of one call.
void serve_log(const ServeServer& server, const ServeLogCall& call) {
    serve_write_line(serve_log_call_line(server.options->log_format, ServeLogClock::now(), call));
}

// Seconds from `start` until now.
double serve_seconds_since(ServeClock::time_point start) {
    return std::chrono::duration<double>(ServeClock::now() - start).count();
}

// The door a call came through as its log line shows it: telnet calls are logged without one.
std::string serve_via_shown(const ServeDoor& door) {
    const ServeDoorKind* kind = serve_door_kind(door.door_name());
    return kind != nullptr && kind->via_logged ? door.door_name() : std::string();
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

// In a greeter's process: keeps only the caller's connection and the log,
// and dies with the server.
void serve_leave_server(int socket) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (socket > STDERR_FILENO + 1) syscall(SYS_close_range, STDERR_FILENO + 1, socket - 1, 0);
    syscall(SYS_close_range, socket + 1, ~0U, 0);
}

// Tells a caller beyond --nodes, or beyond its address's --per-peer share,
// that the board is busy and hangs up: at once where the door can, else in
// a process of its own, since that takes the caller's handshake, which logs
// the call; past SERVE_GREETERS_MAX such processes, the caller is just hung up on.
void serve_turn_away(ServeServer& server, ServeDoor& door, DoorArrival& arrival, ServeRefusal why) {
    ServeLogCall call = serve_busy_call(door, arrival, why);
    serve_metrics_call(server.metrics, door.door_name(), call.ended);
    serve_metrics_refusal(server.metrics, door.door_name(), why);
    const std::string& busy = server.options->texts.busy;
    const ServeClock::time_point start = ServeClock::now();
    if (door.door_turns_away_at_once()) {
        door.door_turn_away(arrival, busy);
        call.seconds = serve_seconds_since(start);
        serve_log(server, call);
        return;
    }
    if (server.greeters.size() >= SERVE_GREETERS_MAX) {
        close(arrival.socket);
        serve_log(server, call);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        serve_leave_server(arrival.socket);
        door.door_turn_away(arrival, busy);
        call.peer = arrival.peer;
        call.seconds = serve_seconds_since(start);
        serve_log(server, call);
        _exit(0);
    }
    close(arrival.socket);
    if (pid > 0) server.greeters.push_back(pid);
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

// True when the caller at `peer` holds its whole --per-peer share of nodes already.
bool serve_peer_full(const ServeServer& server, std::string_view peer) {
    const int share = server.options->per_peer;
    return share > 0 && serve_peers_count(server.peers, serve_address_host(peer)) >= share;
}

// Counts the node of `record` for its caller's address, for --per-peer.
void serve_peer_count(ServeServer& server, ServeNodeRecord& record) {
    if (server.options->per_peer == 0 || record.peer_counted) return;
    serve_peers_add(server.peers, serve_address_host(record.peer));
    record.peer_counted = true;
}

// Gives the node of `record` back to its caller's address's share, once.
void serve_peer_release(ServeServer& server, ServeNodeRecord& record) {
    if (!record.peer_counted) return;
    serve_peers_remove(server.peers, serve_address_host(record.peer));
    record.peer_counted = false;
}

// Stops watching a node's channel and closes the server's end.
void serve_close_channel(ServeServer& server, ServeNodeRecord& record) {
    if (record.channel < 0) return;
    serve_unwatch(server, record.channel);
    close(record.channel);
    record.channel = -1;
    server.accepting = true;  // a descriptor is free again
}

// Hands the caller of `arrival` to the oldest node forked ahead, as node
// `number`; false when none waits (those gone meanwhile are let go).
bool serve_claim_waiting(ServeServer& server, const SpawnOpen& open, int64_t& key) {
    while (!server.nodes.waiting.empty()) {
        const int64_t waiting = server.nodes.waiting.front();
        server.nodes.waiting.pop_front();
        ServeNodeRecord* record = serve_table_find(server.nodes, waiting);
        if (record == nullptr || record->state != ServeNodeState::waiting) continue;
        if (!spawn_send_open(record->channel, open)) {
            serve_close_channel(server, *record);
            serve_table_erase(server.nodes, waiting);
            continue;
        }
        record->state = ServeNodeState::running;
        key = waiting;
        return true;
    }
    return false;
}

// Answers the node of `record`, whose door learnt the caller's own address
// (a PROXY header), with its verdict: admitted and counted, or busy when
// that address holds its whole share already. From now on the record names that address.
void serve_peer_judge(ServeServer& server, ServeNodeRecord& record, const NodeReport& report) {
    record.peer = report.peer;
    if (server.options->per_peer == 0) return;  // the node waits for no verdict
    NodeVerdict verdict = NodeVerdict::admitted;
    if (!record.peer_counted && serve_peer_full(server, record.peer))
        verdict = NodeVerdict::busy;
    else
        serve_peer_count(server, record);
    node_verdict_send(record.channel, verdict);
}

// Logs the `started` record of a node.
void serve_log_started(const ServeServer& server, const ServeNodeRecord& record, const NodeReport& report) {
    ServeLogStarted started;
    started.node = record.number;
    started.peer = record.peer;
    started.via = serve_via_shown(*server.doors.doors[record.door]);
    started.terminal_type = report.terminal_type;
    started.columns = report.columns;
    started.rows = report.rows;
    started.user = report.user;
    started.agent = report.agent;
    serve_write_line(serve_log_started_line(server.options->log_format, ServeLogClock::now(), started));
}

// Takes one record of the node of `record`: false when it came out of turn
// (a second `started`, an `arrived` from a door that learns no address or
// after the call began, anything after `ended`).
bool serve_take_record(ServeServer& server, ServeNodeRecord& record, const NodeReport& report) {
    if (record.state != ServeNodeState::running) return false;
    switch (report.kind) {
    case NodeReportKind::arrived:
        if (record.arrived || record.started_logged || !server.doors.doors[record.door]->door_learns_peer())
            return false;
        record.arrived = true;
        serve_peer_judge(server, record, report);
        return true;
    case NodeReportKind::started:
        if (record.started_logged) return false;
        record.started_logged = true;
        record.caller = std::make_unique<ServeNodeCaller>(
            ServeNodeCaller{report.terminal_type, report.columns, report.rows, report.user, report.agent});
        serve_log_started(server, record, report);
        return true;
    case NodeReportKind::ended:
        // The call is over: its caller's address may call again, and the
        // next caller may have its number, before the node's process has
        // gone, which is to be soon; the call is logged once it has, with how it ended.
        record.ended = std::make_unique<NodeReport>(report);
        record.reported = true;
        record.state = ServeNodeState::ending;
        serve_control_call_over(server, record);
        serve_peer_release(server, record);
        serve_table_free_number(server.nodes, record);
        serve_table_set_deadline(server.nodes, record,
                                 ServeClock::now() + 2 * std::chrono::milliseconds(server.options->limits.close_drain_ms) +
                                     SERVE_ENDING_SLACK);
        return true;
    }
    return false;
}

// The answers of a record as the log takes them: the first ones a letter
// each, and how many more there were.
void serve_report_answers(const NodeReport& report, ServeLogCall& call) {
    const size_t shown = std::min<size_t>({report.answer_count, NODE_REPORT_ANSWERS, SERVE_LOG_ANSWERS_SHOWN});
    call.answers.assign(report.answers, shown);
    call.answers_more = report.answer_count - shown;
}

// How a node's call ended, from its record and its wait status, as the log shows it.
void serve_call_end(const ServeNodeRecord& record, int status, ServeLogCall& call) {
    static const NodeReport none;
    const NodeReport& report = record.ended ? *record.ended : none;
    if (record.cut == ServeNodeCut::broke) {
        call.ended = "failed";
        call.reason = "node broke its channel";
    } else if (record.cut == ServeNodeCut::past_end) {
        call.ended = "failed";
        call.reason = "node ran past its call's end";
    } else if (record.reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        serve_report_answers(report, call);
        if (const char* ended = node_call_end_name(report.end)) call.ended = ended;
        call.reason = report.reason;
    } else if (record.cut == ServeNodeCut::stopped) {
        call.ended = "shutdown";
    } else if (record.bound != ConfineBound::none) {
        // The kernel ended a module that defeated the node's own watchdog, or took its whole memory.
        call.ended = record.bound == ConfineBound::cpu ? "watchdog" : "memory";
    } else if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        call.ended = std::string("crashed(SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str()) + ")";
    } else {
        call.ended = "failed";
        call.reason = "node exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

// Counts a node's call in the metrics: how it ended, its duration and
// answers, and a refusal: the door's (a missing PROXY header, an exec
// request) or per-peer (the only busy a node says).
void serve_count_call(ServeServer& server, const ServeNodeRecord& record, const ServeLogCall& call) {
    const char* door = server.doors.doors[record.door]->door_name();
    serve_metrics_call(server.metrics, door, call.ended);
    serve_metrics_duration(server.metrics, door, call.seconds);
    if (call.ended == "busy") serve_metrics_refusal(server.metrics, door, ServeRefusal::per_peer);
    if (call.ended == "refused") serve_metrics_refusal(server.metrics, door, ServeRefusal::door);
    if (!record.reported || record.cut == ServeNodeCut::broke || record.cut == ServeNodeCut::past_end) return;
    for (size_t letter = 0; letter < 256; ++letter)
        if (record.ended->answer_tally[letter] != 0)
            serve_metrics_answers(server.metrics, static_cast<uint8_t>(letter), record.ended->answer_tally[letter]);
}

// Logs and counts the call of `record`, whose process ended with wait
// status `status` (or is gone with its spawner), and drops the record.
void serve_call_over(ServeServer& server, ServeNodeRecord& record, int status) {
    ServeLogCall call;
    call.node = record.number;
    call.peer = record.peer;
    call.via = serve_via_shown(*server.doors.doors[record.door]);
    call.seconds = serve_seconds_since(record.started);
    serve_call_end(record, status, call);
    serve_log(server, call);
    serve_count_call(server, record, call);
    serve_control_call_over(server, record);
    serve_peer_release(server, record);
    serve_close_channel(server, record);
    serve_table_erase(server.nodes, record.key);
}

// Takes the records the node of `key` sent before its process ended (what
// waits on its channel now; a descendant that holds the channel open adds
// nothing more), then logs its call with wait status `status`.
void serve_call_last(ServeServer& server, int64_t key, int status) {
    while (serve_calls_read(server, key)) {
    }
    if (ServeNodeRecord* record = serve_table_find(server.nodes, key)) serve_call_over(server, *record, status);
}

}  // namespace

bool serve_calls_accept(ServeServer& server, size_t index) {
    ServeDoor& door = *server.doors.doors[index];
    DoorArrival arrival;
    if (!door.door_accept(arrival)) {
        if (errno == EMFILE || errno == ENFILE) {
            // Accepting pauses until a descriptor is free; the loop tries again then.
            serve_note(server, std::string("cannot take a call: ") + std::strerror(errno) +
                                   "; the doors take calls again once descriptors are free");
            server.accepting = false;
            server.accept_again = ServeClock::now() + std::chrono::seconds(1);
        }
        return false;
    }
    if (arrival.socket < 0) {
        if (!arrival.refused.empty()) serve_log_refused(server, door, arrival);
        if (!arrival.note.empty()) serve_note(server, arrival.note);
        return true;
    }
    // Behind a PROXY header the caller's address is known only in the node, which then asks for the verdict.
    const bool counted_here = !door.door_learns_peer();
    // Calls of that address that are over give their share back first, as
    // nodes that ended meanwhile give their numbers back: a caller is turned
    // away only when it is so now.
    if (counted_here && serve_peer_full(server, arrival.peer)) serve_take_pending(server);
    if (counted_here && serve_peer_full(server, arrival.peer)) {
        serve_turn_away(server, door, arrival, ServeRefusal::per_peer);
        return true;
    }
    int number = serve_table_take_number(server.nodes);
    if (number == 0) {
        serve_take_pending(server);
        number = serve_table_take_number(server.nodes);
    }
    if (number == 0) {
        serve_turn_away(server, door, arrival, ServeRefusal::nodes);
        return true;
    }
    SpawnOpen open{static_cast<uint8_t>(index), number, arrival};
    int64_t key = 0;
    if (!serve_claim_waiting(server, open, key)) {
        key = server.nodes.next_opening--;
        ServeNodeRecord& record = serve_table_add(server.nodes, key, ServeNodeState::opening);
        record.number = number;
        record.number_held = true;
        if (!serve_spawners_hand(server, key, open)) {
            serve_note(server, std::string("cannot start a node: ") + std::strerror(errno));
            serve_table_erase(server.nodes, key);
            close(arrival.socket);
            return true;
        }
    } else {
        close(arrival.socket);
    }
    ServeNodeRecord& record = *serve_table_find(server.nodes, key);
    record.number = number;
    record.number_held = true;
    record.door = static_cast<uint8_t>(index);
    record.peer = arrival.peer;
    record.started = ServeClock::now();
    if (counted_here) serve_peer_count(server, record);
    if (record.state == ServeNodeState::opening)
        serve_table_set_deadline(server.nodes, record,
                                 record.started + std::chrono::milliseconds(server.options->limits.spawn_ms));
    return true;
}

bool serve_calls_read(ServeServer& server, int64_t key) {
    for (int taken = 0; taken < SERVE_RECORDS_PER_TURN; ++taken) {
        ServeNodeRecord* record = serve_table_find(server.nodes, key);
        if (record == nullptr || record->channel < 0) return false;
        NodeReport report;
        const PortRead read = node_report_read(record->channel, report);
        if (read == PortRead::none) return false;
        if (read == PortRead::taken && serve_take_record(server, *record, report)) continue;
        if (read == PortRead::taken || read == PortRead::refused) {
            // What no node of ours says: the node is ended, its call logged as broken.
            serve_calls_cut(server, *record, ServeNodeCut::broke);
        }
        // The node has closed its end (or it failed): nothing more comes; its process's end is awaited.
        serve_close_channel(server, *record);
        return false;
    }
    return true;
}

void serve_calls_cut(ServeServer& server, ServeNodeRecord& record, ServeNodeCut cut) {
    if (record.cut == ServeNodeCut::none) record.cut = cut;
    if (record.pid > 0) kill(record.pid, SIGKILL);
    // Its number is free now: a node that is being killed serves no caller.
    if (cut != ServeNodeCut::stopped) {
        serve_peer_release(server, record);
        serve_table_free_number(server.nodes, record);
        serve_table_set_deadline(server.nodes, record, {});
    }
}

void serve_calls_exited(ServeServer& server, pid_t pid, int status, ConfineBound bound) {
    ServeNodeRecord* record = serve_table_find(server.nodes, pid);
    if (record == nullptr) return;
    record->bound = bound;
    if (record->state == ServeNodeState::waiting) {
        serve_close_channel(server, *record);
        serve_table_erase(server.nodes, pid);
        return;
    }
    serve_call_last(server, pid, status);
}

void serve_calls_deadlines(ServeServer& server) {
    const ServeClock::time_point now = ServeClock::now();
    while (!server.nodes.deadlines.empty() && server.nodes.deadlines.begin()->first <= now) {
        const int64_t key = server.nodes.deadlines.begin()->second;
        ServeNodeRecord& record = *serve_table_find(server.nodes, key);
        serve_table_set_deadline(server.nodes, record, {});
        if (record.state == ServeNodeState::ending) {
            serve_calls_cut(server, record, ServeNodeCut::past_end);
        } else if (record.state == ServeNodeState::opening) {
            // The spawner left a caller without an answer for the spawn limit.
            serve_spawners_kill(server, record.spawner,
                                "the spawner " + std::to_string(record.spawner) +
                                    " started no node within the spawn limit; it is killed, and its callers are logged");
        }
    }
}

void serve_calls_waiting(ServeServer& server, pid_t spawner, pid_t pid, int channel) {
    ServeNodeRecord& record = serve_table_add(server.nodes, pid, ServeNodeState::waiting);
    serve_table_set_spawner(server.nodes, record, spawner);
    record.channel = channel;
    server.nodes.waiting.push_back(pid);
    serve_watch(server, channel, EPOLLIN, serve_event_tag(ServeEventKind::node, static_cast<uint64_t>(pid)));
}

void serve_calls_opened(ServeServer& server, int64_t key, pid_t pid, int channel) {
    if (serve_table_find(server.nodes, key) == nullptr) {
        close(channel);
        return;
    }
    ServeNodeRecord& record = serve_table_rekey(server.nodes, key, pid);
    record.channel = channel;
    record.state = ServeNodeState::running;
    serve_watch(server, channel, EPOLLIN, serve_event_tag(ServeEventKind::node, static_cast<uint64_t>(pid)));
    // A node that starts while the server stops is stopped as those before it.
    if (server.stop == ServeStop::nodes) kill(pid, SIGTERM);
    if (server.stop == ServeStop::killing) serve_calls_cut(server, record, ServeNodeCut::stopped);
}

void serve_calls_failed(ServeServer& server, int64_t key, int error) {
    ServeNodeRecord* record = serve_table_find(server.nodes, key);
    if (record == nullptr) return;
    serve_note(server, std::string("cannot start a node: ") + std::strerror(error));
    serve_peer_release(server, *record);
    serve_table_erase(server.nodes, key);
}

void serve_calls_let_waiting_go(ServeServer& server, pid_t spawner) {
    std::erase_if(server.nodes.waiting, [&](int64_t key) {
        ServeNodeRecord* record = serve_table_find(server.nodes, key);
        if (record == nullptr || record->state != ServeNodeState::waiting) return true;
        if (spawner != 0 && record->spawner != spawner) return false;
        // It ends once its channel's other end is closed; its spawner reports its end.
        serve_close_channel(server, *record);
        return true;
    });
}

void serve_calls_spawner_gone(ServeServer& server, pid_t spawner) {
    // A spawner that ends after its last node has (a retired one) leaves nothing to look for.
    if (serve_table_of_spawner(server.nodes, spawner) == 0) return;
    std::vector<int64_t> gone;
    for (auto& [key, record] : server.nodes.records)
        if (record.spawner == spawner) gone.push_back(key);
    for (const int64_t key : gone) {
        ServeNodeRecord& record = *serve_table_find(server.nodes, key);
        if (record.state == ServeNodeState::waiting) {
            serve_close_channel(server, record);
            serve_table_erase(server.nodes, key);
            continue;
        }
        serve_call_last(server, key, SIGKILL);
    }
}
