// The sysop watching a node's screen (board watch): the node sends the
// watcher a copy of its screen after each frame it sends its caller, as one
// message of the whole screen in UTF-8, so that any frame the watcher gets
// is a fresh full one. The watcher's socket never waits: a frame it has no
// room for is held (the latest only) and sent once it has room, so that a
// watcher who reads nothing never slows the caller.
#pragma once

#include <string>

#include "board/pc/virtual_pc.h"

struct NodeWatch {
    int socket = -1;               // the watcher's connection; -1: none
    const VirtualPc* pc = nullptr; // the caller's screen, once the call has one
    std::string held;              // the latest frame the watcher had no room for; empty: none
};

// Takes the watcher of `socket`, letting any before it go, and sends it the screen as it is now.
void node_watch_start(NodeWatch& watch, int socket);

// Sends the watcher the screen as it is now, or holds it while the watcher has no room.
void node_watch_frame(NodeWatch& watch);

// True when a frame waits for room on the watcher's socket.
bool node_watch_waiting(const NodeWatch& watch);

// The watcher has room: the held frame goes out.
void node_watch_flush(NodeWatch& watch);

// Lets the watcher go: its socket is closed.
void node_watch_end(NodeWatch& watch);

// The whole screen of `pc` as UTF-8 terminal bytes: every row from its
// first column, in its colours, then the cursor where the PC has it.
std::string node_watch_screen(const VirtualPc& pc);
