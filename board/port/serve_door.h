// A way callers come in (telnet, SSH, the web page) as one object: the
// server listens and accepts through it, a node opens the call through it,
// and a caller beyond the node limit is turned away through it. The server
// holds a list of doors and never asks which kind a door is.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "board/port/caller_port.h"

// What a connection came to be in a node's process, once its door's opening is over.
struct DoorOpening {
    std::unique_ptr<CallerPort> port;  // the call's port; null when the connection was refused
    std::string refused;  // why it was refused: "no PROXY header", "exec request", ...
    std::string peer;     // the caller's own address when the door learnt it (a PROXY header); empty: the connection's
    std::string user;     // the SSH user name; empty for other doors
    std::string agent;    // the web page's User-Agent; empty for other doors
};

// A connection the server took at a door, on its way to a node.
struct DoorArrival {
    int socket = -1;      // the caller's connection; -1 when the door refused it itself
    std::string peer;     // its address as the log shows it
    std::string handed;   // what the door has read of it already (a web page's WebSocket request)
    std::string agent;    // the web page's User-Agent, when the door has read it
    std::string refused;  // why the door refused it itself (a foreign Origin); the server logs it
    double seconds = 0;   // how long the door took over it before it came to the server (an SSH handshake)
    std::string note;     // no caller: what the door's own process has the server's log say (it is out of descriptors)
};

struct ServeDoor {
    int listener = -1;  // what the server waits on for callers; owned by the door

    ServeDoor() = default;
    ServeDoor(const ServeDoor&) = delete;
    ServeDoor& operator=(const ServeDoor&) = delete;
    virtual ~ServeDoor() = default;

    // The door's name as the log shows it: "telnet", "ssh", "web".
    virtual const char* door_name() const = 0;

    // In the server: takes one connection waiting at the listener, without
    // waiting; false when none waits.
    virtual bool door_accept(DoorArrival& arrival) = 0;

    // In the node's process: the door's opening on `socket` (a PROXY header,
    // the SSH handshake, the WebSocket's opening), within the door's limits;
    // the opening owns the arrival's socket from here on.
    virtual DoorOpening door_open(DoorArrival arrival) = 0;

    // True when a caller beyond the node limit is told so by the server
    // itself, at once; false when telling takes a handshake, in a process of its own.
    virtual bool door_turns_away_at_once() const { return false; }

    // Tells a caller beyond the node limit the busy text `busy` in the door's
    // protocol (caller_text_busy: its %p the caller's address) and hangs up;
    // the arrival's peer becomes the caller's own address when the door
    // learns it (a PROXY header).
    virtual void door_turn_away(DoorArrival& arrival, std::string_view busy) = 0;

    // True when the door learns the caller's own address only in the node's
    // opening (a PROXY header), so that the connection's address is not the caller's.
    virtual bool door_learns_peer() const { return false; }

    // In a process that serves no caller of this door (a node of another
    // door, a greeter): drops what the door holds besides its listener, such
    // as a secret's descriptor.
    virtual void door_leave() {}

    // True when `pid` is a process of the door's own (the web page's front, the SSH front),
    // which the server then reaps as the door's and not as a call's.
    virtual bool door_owns(pid_t pid) const {
        (void)pid;
        return false;
    }

    // In the server, once the door's own process (door_owns) has ended:
    // starts another, so the door takes calls again; false when it does not
    // (the door then takes no calls).
    virtual bool door_restart() { return false; }

    // In the server at its end: closes the listener and whatever the door holds.
    virtual void door_close() = 0;
};
