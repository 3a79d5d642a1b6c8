// A node's process from the door's opening to its last report: the caller's
// port opened through its door, the module loaded, the negotiation, the
// `started` record, the call, the `ended` record, all on the node's own
// channel. It holds nothing but its caller and its channel: the server's
// listeners and every other door's secrets are gone before the door's
// opening begins, and its standard streams lead nowhere.
#pragma once

#include "board/loader/module_loader.h"
#include "board/port/serve_door.h"
#include "board/node/node_setup.h"

struct ConfineProgram;

struct NodeStart {
    ServeDoor* door = nullptr;     // the door the caller came by
    DoorArrival arrival;           // its connection
    int number = 0;                // the node's number
    const NodeSetup* setup = nullptr;    // all the node is given
    const ModuleImage* image = nullptr;  // the module every new caller gets
    int channel = -1;              // the node's own channel to the server
    int stop_signals = -1;         // a signalfd readable when the node is told to stop
    const ConfineProgram* confine = nullptr;  // the filter it built while it waited for its caller, if any
    bool bounded = false;          // its kernel bounds are set already (while it waited for its caller)
};

// Serves the caller of `start` in this process and reports the call; returns when it is over.
void node_process_serve(NodeStart& start);
