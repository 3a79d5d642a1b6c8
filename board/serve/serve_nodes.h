// The server's record of its running nodes: a slot per node number, the
// node number of each pid, and the numbers given back, found in constant
// time however many nodes run.
//
// The record lives in a memory region of its own that no fork passes on
// (MADV_DONTFORK). What the server writes there later then never touches a
// node's memory: pages a node still shared with the server would otherwise
// become the node's own as the server changes them, and every idle node
// would grow with the server's bookkeeping; and a fork copies no page table
// of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "board/node/node_report.h"

// One running node.
struct ServeNodeSlot {
    pid_t pid = 0;  // 0: the number is free, or its node is being started and its spawner has not named it yet
    bool killed = false;    // killed by the server after its stop's grace time
    bool reported = false;  // its `ended` record arrived
    bool started_logged = false;  // its `started` record arrived and was logged
    bool peer_counted = false;    // its caller's address counts it, for --per-peer
    uint8_t door = 0;       // the door the call came through: its place in the server's list
    pid_t spawner = 0;      // the spawner the node was forked from
    std::chrono::steady_clock::time_point started;
    char peer[64] = {};     // the caller's address, as the log shows it
    NodeReport report;      // the node's `ended` record, once `reported`
};

struct ServeNodes {
    void* region = nullptr;  // everything below lives in it
    size_t region_bytes = 0;
    ServeNodeSlot* slots = nullptr;  // slots[k] is node number k + 1; made once number k + 1 is given out
    int capacity = 0;
    uint16_t* number_of_pid = nullptr;  // 0: no node
    size_t pid_limit = 0;               // pids below it are in number_of_pid
    int32_t* free_numbers = nullptr;    // a min-heap of the numbers given back
    int free_count = 0;
    int next_number = 1;  // the lowest number never given out
    int running = 0;
};

// Maps the region for `capacity` nodes (at most 65535); false when it cannot be had.
bool serve_nodes_open(ServeNodes& nodes, int capacity);

// Drops the region at the end of the server.
void serve_nodes_close(ServeNodes& nodes);

// The lowest free node number, now taken; 0 when all are in use.
int serve_nodes_take_number(ServeNodes& nodes);

// Records the node of `number` as being started for the caller at `peer`; its slot.
ServeNodeSlot& serve_nodes_start(ServeNodes& nodes, int number, const char* peer);

// Records the node of `slot` as running in process `pid`.
void serve_nodes_place(ServeNodes& nodes, ServeNodeSlot& slot, pid_t pid);

// The slot of the running node of `pid`; null when none runs there.
ServeNodeSlot* serve_nodes_find(ServeNodes& nodes, pid_t pid);

// Calls `act(slot)` for every running node whose pid is known.
template <typename Act>
void serve_nodes_each(ServeNodes& nodes, Act act) {
    for (int k = 0; k + 1 < nodes.next_number; ++k)
        if (nodes.slots[k].pid != 0) act(nodes.slots[k]);
}

// The node number of a slot.
int serve_nodes_number(const ServeNodes& nodes, const ServeNodeSlot& slot);

// Forgets an ended node; its number is free again.
void serve_nodes_end(ServeNodes& nodes, ServeNodeSlot& slot);
