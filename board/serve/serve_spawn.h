// What the server and a spawner say to each other, on a SOCK_SEQPACKET
// pair: the spawner says once that it takes callers, the server hands over
// each caller's connection to be given a node, the spawner answers each
// with the node's number and pid, in the order they came, and tells the
// server of every node of its that has ended, with how. Besides, it hands
// the server nodes forked ahead of their callers: each with a pair of its
// own, whose end the server keeps until a caller comes for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "board/port/serve_door.h"

// A caller for a new node: the arrival (its socket goes along) at the door
// of `door` in the server's list, as node `number`.
struct SpawnOpen {
    uint8_t door = 0;
    int32_t number = 0;
    DoorArrival arrival;
};

enum class SpawnNoteKind : uint8_t {
    ready = 1,   // the spawner has its doors and takes callers
    opened = 2,  // the node `number` runs as `pid`; pid <= 0: none could be started (-errno)
    ended = 3,   // the node `pid` has ended with wait status `status`
    waiting = 4, // the node `pid` waits for its caller: the end of its pair comes along
};

// What a spawner tells the server.
struct SpawnNote {
    SpawnNoteKind kind = SpawnNoteKind::opened;
    int32_t number = 0;
    int32_t pid = 0;
    int32_t status = 0;
};

// Sends `open` with its arrival's socket without waiting; false when the
// spawner is gone or its channel is full.
bool spawn_send_open(int channel, const SpawnOpen& open);

// Takes the next SpawnOpen, its arrival's socket included, waiting for it;
// false once the server has closed its end (or sent what is no SpawnOpen).
bool spawn_receive_open(int channel, SpawnOpen& open);

// Sends `note`, with `descriptor` passed along unless it is -1; false when the server is gone.
bool spawn_send_note(int channel, const SpawnNote& note, int descriptor = -1);

// Takes the next note without waiting, and the descriptor passed along
// with it into `descriptor` (-1 when none came): 1 when one was taken, 0
// when none waits, -1 once the spawner has closed its end.
int spawn_receive_note(int channel, SpawnNote& note, int& descriptor);
