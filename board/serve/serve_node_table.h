// The server's one record of every node it knows, from the node forked
// ahead of its caller to the end of its process: one record per node in one
// table, keyed by the node's pid (a caller handed to a spawner has a key of
// its own, below zero, until its spawner names the pid), with the node's
// state. Each event is one transition of a record; the log line and the
// metrics of a call are read from its record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/confine/confine_limits.h"

#include "board/node/node_report.h"

using ServeClock = std::chrono::steady_clock;

enum class ServeNodeState : uint8_t {
    waiting,  // forked ahead, no caller yet: the server holds its channel
    opening,  // a caller handed to a spawner, which has not named the node's pid yet
    running,  // the call goes on; the node holds its number
    ending,   // its `ended` record came: its number is free, its process is to end within the ending limit
};

// Why the server ended a node itself.
enum class ServeNodeCut : uint8_t {
    none,
    stopped,    // killed after the stop's grace
    broke,      // it sent what is no record, or a record out of turn
    past_end,   // it went on past its call's end
    spawner,    // its spawner was killed or died
};

// What a node's `started` record told of its caller, for the sysop's list.
struct ServeNodeCaller {
    std::string terminal_type;
    uint16_t columns = 0;
    uint16_t rows = 0;
    std::string user;   // the SSH user name
    std::string agent;  // the web page's User-Agent
};

struct ServeNodeRecord {
    ServeNodeState state = ServeNodeState::waiting;
    int64_t key = 0;          // the pid, or the caller's own key below zero while opening
    pid_t pid = 0;            // 0 while opening
    pid_t spawner = 0;        // the spawner it was forked from
    int channel = -1;         // the server's end of the node's own channel; -1 once closed
    int number = 0;           // its node number, as its call is logged
    bool number_held = false; // it holds its number: opening or running
    uint8_t door = 0;         // the door its caller came through: its place in the server's list
    std::string peer;         // the caller's address as the log shows it: the connection's, or a PROXY header's
    ServeClock::time_point started;   // when its caller came
    ServeClock::time_point deadline;  // opening: the spawn limit; ending: the ending limit
    bool peer_counted = false;   // its caller's address counts it, for --per-peer
    bool started_logged = false; // its `started` record came and was logged
    bool arrived = false;        // its `arrived` record came (a PROXY caller's own address)
    bool reported = false;       // its `ended` record came
    ServeNodeCut cut = ServeNodeCut::none;
    ConfineBound bound = ConfineBound::none;  // the kernel's bound that ended its process, once it has ended
    // Its `ended` record, once `reported`: held apart, so that a record of
    // the thousands of idle calls stays a few cache lines.
    std::unique_ptr<NodeReport> ended;
    // Its caller as its `started` record told, held apart as `ended` is.
    std::unique_ptr<ServeNodeCaller> caller;
};

struct ServeNodeTable {
    std::unordered_map<int64_t, ServeNodeRecord> records;
    std::deque<int64_t> waiting;  // the nodes forked ahead, oldest first (some may be gone: skipped)
    std::set<std::pair<ServeClock::time_point, int64_t>> deadlines;  // of opening and ending records
    std::priority_queue<int, std::vector<int>, std::greater<int>> free_numbers;
    int next_number = 1;  // the lowest number never given out
    int capacity = 0;     // --nodes
    int in_use = 0;       // numbers held: running and opening records
    int64_t next_opening = -1;  // the key of the next caller handed to a spawner
    std::unordered_map<pid_t, int> of_spawner;  // the records of each spawner, so that its end scans none when it has none
};

// An empty table for `capacity` node numbers.
void serve_table_open(ServeNodeTable& table, int capacity);

// The record under `key`; null when there is none.
ServeNodeRecord* serve_table_find(ServeNodeTable& table, int64_t key);

// The lowest free node number, now taken; 0 when all are in use.
int serve_table_take_number(ServeNodeTable& table);

// Gives a number taken for no record back.
void serve_table_give_back(ServeNodeTable& table, int number);

// A new record under `key` in `state`.
ServeNodeRecord& serve_table_add(ServeNodeTable& table, int64_t key, ServeNodeState state);

// Gives the number the record holds back, once; the record keeps it for its log line.
void serve_table_free_number(ServeNodeTable& table, ServeNodeRecord& record);

// Sets (or, with a zero time, clears) the record's deadline.
void serve_table_set_deadline(ServeNodeTable& table, ServeNodeRecord& record, ServeClock::time_point when);

// Moves an opening record to the pid its spawner named; the record under its new key.
ServeNodeRecord& serve_table_rekey(ServeNodeTable& table, int64_t key, pid_t pid);

// Notes the spawner of a record, once.
void serve_table_set_spawner(ServeNodeTable& table, ServeNodeRecord& record, pid_t spawner);

// The records of `spawner` now.
int serve_table_of_spawner(const ServeNodeTable& table, pid_t spawner);

// Drops a record: its number and its deadline go with it (its channel is the caller's to close).
void serve_table_erase(ServeNodeTable& table, int64_t key);

// The soonest deadline of any record; ServeClock::time_point::max() when none.
ServeClock::time_point serve_table_soonest(const ServeNodeTable& table);

// Counts the records that hold a call (opening, running, ending).
size_t serve_table_calls(const ServeNodeTable& table);
