// The SSH door of `board serve`. The SSH front (board/ssh/sshd_front.h),
// which alone holds the host key and speaks SSH, hands the server each caller
// who has asked for its shell; the caller's node serves the call through an
// SshPort on the packet pair the front relays it on.
#pragma once

#include <sys/types.h>

#include <string>

#include "board/port/serve_door.h"
#include "board/port/serve_limits.h"
#include "board/ssh/sshd_front.h"

// A caller's port on the node's end of the packet pair with the SSH front.
struct SshPort : CallerPort {
    int pair = -1;
    int close_drain_ms = 0; // how long port_close waits for queued output to leave
    std::string pending;    // bytes of a data packet beyond the room port_receive had
    std::string queued;     // output taken by port_send, from `queued_from` on not yet sent
    size_t queued_from = 0;

    SshPort(int pair_end, int drain_ms);
    ~SshPort() override;

    int port_descriptor() const override;
    bool port_receive(std::string& data, size_t room) override;
    bool port_send(std::string_view data) override;
    bool port_flush() override;
    size_t port_queued() const override;
    bool port_undelivered() const override;
    void port_close(bool caller_gone) override;
};

struct SshDoor : ServeDoor {
    // In the server: the front's socket is the door's listener.
    pid_t front = -1;     // the front's process
    int accepts = -1;     // the SSH listener, kept for a front to come; owned by the door
    int key = -1;         // the host key file's descriptor (board/ssh/sshd_host_key.h), likewise
    int handed = 0;       // callers the current front has handed over or refused
    SshdFrontStart start_front = nullptr;  // how a front to come is started; a node's door has none
    SshdFrontOptions front_options;        // and how it takes its callers
    const ServeLimits& limits;

    // The door of a node's process, which opens the calls the server hands it.
    explicit SshDoor(const ServeLimits& serve_limits);
    // The server's door: the SSH listener and the key's descriptor, which it
    // owns from here on, the running front that serves them, and how a
    // front to come is started.
    SshDoor(const SshdFrontProcess& running, int listening_socket, int key_descriptor, SshdFrontStart start,
            const SshdFrontOptions& options, const ServeLimits& serve_limits);
    ~SshDoor() override;

    const char* door_name() const override;
    // Takes one message of the front; a message that makes no sense is
    // skipped. Once the front has ended, the listener is closed and -1.
    bool door_accept(DoorArrival& arrival) override;
    DoorOpening door_open(DoorArrival arrival) override;
    bool door_turns_away_at_once() const override { return true; }
    void door_turn_away(DoorArrival& arrival, std::string_view busy) override;
    void door_leave() override;
    bool door_owns(pid_t pid) const override { return pid == front; }
    bool door_restart() override;
    void door_close() override;
};
