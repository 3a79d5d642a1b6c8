// What the server holds while it runs, shared by the files of its jobs: the
// loop (serve_loop), the calls (serve_calls), the spawners
// (serve_spawners), the reload (serve_reload). Nothing here is a node's:
// no node process ever holds it.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "board/loader/module_loader.h"
#include "board/serve/serve_control.h"
#include "board/serve/serve_metrics.h"
#include "board/serve/serve_node_doors.h"
#include "board/serve/serve_node_table.h"
#include "board/serve/serve_options.h"
#include "board/serve/serve_peers.h"
#include "board/serve/serve_scrape.h"
#include "board/serve/serve_spawn.h"
#include "board/session/session.h"

// Callers beyond the node limit whose door tells them only after a handshake
// (web callers, telnet callers behind a PROXY header) are told each by a
// process of its own, a greeter, for up to a handshake's time; a flood
// beyond this many at once is hung up on.
inline constexpr size_t SERVE_GREETERS_MAX = 32;

// A caller waiting for room on its spawner's channel, with its connection.
struct ServeSpawnWaiting {
    int64_t key = 0;  // its record, opening
    SpawnOpen open;   // its arrival's socket is the server's until sent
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
    bool writing = false; // its channel is watched for room
    std::deque<int64_t> opening;           // callers sent it that it has not answered for, oldest first
    std::deque<ServeSpawnWaiting> unsent;  // callers waiting for room on its channel
};

// A reload's trial of the module file, beside the loop.
struct ServeReload {
    bool asked = false;  // a SIGHUP came: a trial begins at the end of the turn
    bool running = false;
    bool again = false;  // a SIGHUP came while it ran: another trial follows
    ModuleImage image;   // the copy on trial
    SessionTrial trial;  // its deadline is the module-trial limit
};

// Where the server's way to its end has come.
enum class ServeStop : uint8_t {
    serving,   // taking callers
    nodes,     // no callers taken; nodes asked to end, until the stop's grace is over
    killing,   // the grace is over: the nodes left are killed
    spawners,  // every node has ended; the spawners are told to end
    done,
};

struct ServeServer {
    const ServeOptions* options = nullptr;
    ServeDoors doors;            // telnet ones handed over by systemd, or those of the options
    int events = -1;             // the epoll set the loop waits on
    int signals = -1;            // signalfd: SIGCHLD, SIGTERM, SIGINT, SIGHUP
    ServeNodeTable nodes;        // every node, from forked ahead to its process's end
    ServePeers peers;            // the nodes each caller address holds, for --per-peer
    ServeMetrics metrics;        // what the metrics count
    ServeScrapes scrapes;        // the metrics endpoint, when --metrics asks for one
    ServeControl control;        // the sysop's control socket, when --control asks for one
    ModuleImage image;           // the module every new caller gets
    SpawnSetup spawn_setup;      // what every spawner is configured with
    std::string spawner_program; // board-spawner, next to this program
    std::vector<pid_t> greeters; // processes telling callers that all nodes are busy, SERVE_GREETERS_MAX at most
    std::vector<ServeSpawnerHandle> spawners;  // those taking callers and those retired, ending with their nodes
    ServeReload reload;
    bool accepting = true;       // the doors are watched; false while descriptors ran out
    ServeClock::time_point accept_again;  // when accepting is tried again at the latest
    bool fill_spawners = false;  // the spawners are to be topped up at the end of the turn
    ServeStop stop = ServeStop::serving;
    ServeClock::time_point stop_deadline;
};

// What an epoll event is about: the kind in the top byte, the rest its id.
enum class ServeEventKind : uint8_t { door = 1, signals, spawner, node, trial, control };

// The epoll tag of an event of `kind` about `id`.
inline uint64_t serve_event_tag(ServeEventKind kind, uint64_t id) {
    return static_cast<uint64_t>(kind) << 56 | (id & ((uint64_t{1} << 56) - 1));
}

// Watches `fd` for `events` under `tag`, or changes what it is watched for.
void serve_watch(ServeServer& server, int fd, uint32_t events, uint64_t tag);

// Stops watching `fd`.
void serve_unwatch(ServeServer& server, int fd);

// Writes a log line that is no call: where the server listens, a reload.
void serve_note(const ServeServer& server, const std::string& message);

// Milliseconds from now until `when`, at least 0, rounded up; -1 for time_point::max().
int serve_ms_until(ServeClock::time_point when);

// serve_calls: takes one caller waiting at door `index`, hands it to a node
// or turns it away; false when none waits (or descriptors ran out).
bool serve_calls_accept(ServeServer& server, size_t index);

// serve_calls: takes the records waiting on the channel of the node `key`,
// a turn's share of them; true when more may wait.
bool serve_calls_read(ServeServer& server, int64_t key);

// serve_calls: the node `pid` has ended with wait status `status`: its call is logged, its record gone.
void serve_calls_exited(ServeServer& server, pid_t pid, int status, ConfineBound bound);

// serve_calls: ends the node of `record` itself, for `cut`.
void serve_calls_cut(ServeServer& server, ServeNodeRecord& record, ServeNodeCut cut);

// serve_calls: takes the deadlines of records that are over.
void serve_calls_deadlines(ServeServer& server);

// serve_calls: a node forked ahead, on the channel `channel`, waits for its caller.
void serve_calls_waiting(ServeServer& server, pid_t spawner, pid_t pid, int channel);

// serve_calls: the spawner named the pid of the caller of `key`, on `channel`.
void serve_calls_opened(ServeServer& server, int64_t key, pid_t pid, int channel);

// serve_calls: no node could be started for the caller of `key` (errno `error`).
void serve_calls_failed(ServeServer& server, int64_t key, int error);

// serve_calls: lets every node forked ahead go unused (or those of `spawner` when not 0).
void serve_calls_let_waiting_go(ServeServer& server, pid_t spawner);

// serve_calls: the spawner `spawner` is gone: its nodes died with it and are logged so.
void serve_calls_spawner_gone(ServeServer& server, pid_t spawner);

// serve_spawners: hands the caller of `key` (opening) to a spawner; false, with errno set, when none takes it.
bool serve_spawners_hand(ServeServer& server, int64_t key, SpawnOpen& open);

// serve_spawners: takes what the spawner `pid` has told, or sends what waits for room on its channel.
void serve_spawners_event(ServeServer& server, pid_t pid, uint32_t events);

// serve_spawners: retires spawners that took their share and starts fresh ones; false when none takes callers.
bool serve_spawners_fill(ServeServer& server);

// serve_spawners: waits up to the spawn limit until every spawner takes callers (at start, before the loop).
bool serve_spawners_ready(ServeServer& server);

// serve_spawners: a spawner's process has ended; true when `pid` was one.
bool serve_spawners_reaped(ServeServer& server, pid_t pid);

// serve_spawners: kills the spawner `pid` and logs its callers and nodes as gone.
void serve_spawners_kill(ServeServer& server, pid_t pid, const std::string& why);

// serve_spawners: tells every spawner it gets no more callers; they end with their nodes.
void serve_spawners_retire_all(ServeServer& server, bool stale);

// serve_spawners: kills every spawner left (at the stop, once its grace is over).
void serve_spawners_kill_all(ServeServer& server);

// serve_control: takes what is ready on the control socket: the listener
// (id 0) or the connection of id (its socket + 1), with epoll's `events`.
void serve_control_event(ServeServer& server, uint64_t id, uint32_t events);

// serve_control: drops the control connections whose time is over.
void serve_control_deadlines(ServeServer& server);

// serve_control: the call of `record` is over: its watch ends, logged.
void serve_control_call_over(ServeServer& server, const ServeNodeRecord& record);

// serve_reload: starts a trial of the module file, beside the loop (or marks one to follow the running one);
// the loop calls it at the end of a turn in which a SIGHUP came.
void serve_reload_start(ServeServer& server);

// serve_reload: takes what the trial said; its end takes the copy or refuses it.
void serve_reload_event(ServeServer& server);

// serve_reload: the trial's limit is over: it is refused.
void serve_reload_deadline(ServeServer& server);

// serve_reload: ends a trial that still runs (at the stop).
void serve_reload_end(ServeServer& server);
