// A spawner: a process from which the server's nodes are forked; the server
// keeps several, which fork side by side. The server starts each from a
// program of its own (board-spawner, next to board-serve), which links no
// front's library, so that a node shares nothing with the server's memory
// and maps a few shared objects instead of two dozen, and the kernel's record of the
// memory a fork shares (its anonymous-memory chains) grows with the
// spawner's nodes, not with every node the server ever had; after
// SERVE_SPAWNER_NODES nodes the server retires it for a fresh one. It
// holds what a node needs and nothing of the server's: the module's image,
// its configuration, the door objects, never a listener nor the SSH host
// key (the SSH front alone holds it). It reaps its nodes and tells the server how each
// ended.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/serve/serve_spawn.h"

// The nodes a spawner starts before the server retires it for a fresh one:
// each fork of a spawner costs more the more of its nodes are alive.
inline constexpr int SERVE_SPAWNER_NODES = 256;

// The spawners that take callers at once: each forks its nodes while the
// others fork theirs, and the server hands the next caller over without
// waiting for any fork.
inline constexpr int SERVE_SPAWNERS = 4;

// The most nodes a spawner keeps forked ahead of their callers, each
// waiting on a pair of its own whose other end the server holds: a fork
// waits whenever the kernel is walking the pages every node maps (its own
// reclaim, a memory monitor's sampling), for tens of milliseconds with
// thousands of nodes alive, and then no caller waits with it. As many as
// callers take in such a wait at full speed.
inline constexpr int SERVE_SPAWNER_AHEAD = 32;

// The nodes each spawner keeps forked ahead for a server of `nodes` nodes:
// together no more than the nodes, at least one each.
inline int serve_spawner_ahead(int nodes) {
    return std::clamp(nodes / SERVE_SPAWNERS, 1, SERVE_SPAWNER_AHEAD);
}

// What a spawner is started with: its descriptors, at fixed numbers, and
// the server's pid on its command line; its configuration comes as the
// first message on its channel.
struct ServeSpawnerSetup {
    int channel = -1;       // its end of the pair to the server
    int image = -1;         // the module's sealed memory file
    pid_t server = 0;       // the server, whose end the spawner and its nodes do not outlive
    SpawnSetup setup;       // what the server sent
};

// Where a spawner finds its descriptors: the channel, the module's image.
inline constexpr int SPAWNER_FD_CHANNEL = 3;
inline constexpr int SPAWNER_FD_IMAGE = 4;

// The command line a spawner is started with: "spawner" and the server's pid.
std::vector<std::string> serve_spawner_command(pid_t server);
// The environment a spawner is started with: `current`, with the C library's
// per-size caches of freed memory turned off (GLIBC_TUNABLES), so that a node's
// small allocations pack into few pages of their own instead of taking the
// spawner's freed chunks across its heap, each of which makes a shared page
// the node's.
std::vector<std::string> serve_spawner_environment(char* const* current);

// board-spawner's `spawner` command: reads the command line serve_spawner_command
// makes and the configuration on its channel, then runs the spawner until
// the server closes its end and its last node has ended; returns the
// process's exit status.
int serve_spawner_main(int argc, char** argv);
