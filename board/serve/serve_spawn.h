// What the server, a spawner and a spawner's nodes say to each other, as
// messages of the one codec (port_message) on SOCK_SEQPACKET pairs: the
// server sends a spawner its configuration first, then each caller's
// connection to be given a node; the spawner says once that it takes
// callers, hands the server every node it forks ahead of its caller with
// the server's end of that node's own channel, answers each caller handed
// to it with the node's pid and channel (in the order they came), and tells
// the server of every node of its that has ended, with how. A node forked
// ahead takes its caller from the server on its channel, and tells its
// spawner it has one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/confine/confine_limits.h"
#include "board/node/node_setup.h"
#include "board/port/port_message.h"
#include "board/port/serve_door.h"

// What a spawner is configured with: everything its nodes need, and nothing
// of the server's besides (no address, no key, no other option).
struct SpawnSetup {
    std::string module_path;          // as the module's name and the log say it
    std::vector<std::string> doors;   // the kinds of the server's doors, in its order
    int32_t nodes = 0;                // the server's --nodes, which bounds the nodes forked ahead
    bool proxy_protocol = false;      // telnet callers come with a PROXY header
    std::vector<std::string> web_origins;  // page origins the web door allows besides the server's own
    NodeSetup node;                   // what each node gets
};

// A caller for a new node: the arrival (its socket goes along) at the door
// of `door` in the server's list, as node `number`.
struct SpawnOpen {
    uint8_t door = 0;
    int32_t number = 0;
    DoorArrival arrival;
};

enum class SpawnNoteKind : uint8_t {
    ready = 1,   // the spawner has its doors and takes callers
    opened = 2,  // the node `number` runs as `pid`; its channel comes along
    failed = 3,  // no node could be started for `number`: `status` is the errno
    ended = 4,   // the node `pid` has ended with wait status `status`, by `bound` when one ended it
    waiting = 5, // the node `pid` waits for its caller: its channel comes along
};

// What a spawner tells the server.
struct SpawnNote {
    SpawnNoteKind kind = SpawnNoteKind::opened;
    int32_t number = 0;
    int32_t pid = 0;
    int32_t status = 0;
    int descriptor = -1;  // the server's end of the node's channel (opened, waiting); the receiver owns it
    ConfineBound bound = ConfineBound::none;  // ended: the kernel's bound that ended the node, as the spawner tells
};

// Sends a spawner its configuration; false when it is gone.
bool spawn_send_setup(int channel, const SpawnSetup& setup);

// Takes the configuration, waiting for it; false when none comes or it makes no sense.
bool spawn_receive_setup(int channel, SpawnSetup& setup);

// Sends `open` with its arrival's socket without waiting; false (errno
// EAGAIN when the channel is full) when it did not go.
bool spawn_send_open(int channel, const SpawnOpen& open);

// Takes the next SpawnOpen, its arrival's socket included, waiting for it;
// false once the other end is closed (or sent what is no SpawnOpen).
bool spawn_receive_open(int channel, SpawnOpen& open);

// Sends `note` with its descriptor, waiting for room; false when the server is gone.
bool spawn_send_note(int channel, const SpawnNote& note);

// Takes the next note without waiting: taken, none, closed, refused (a
// message that is no note, dropped) or failed.
PortRead spawn_receive_note(int channel, SpawnNote& note);

// Tells the spawner, on its claims socket, that the node `pid` forked ahead has its caller.
bool spawn_send_claim(int claims, pid_t pid);

// Takes one claim without waiting; false when none waits.
bool spawn_receive_claim(int claims, pid_t& pid);
