// The SSH door of `board serve`. The server accepts at it; a caller's node
// opens the call by forking the caller's protocol process
// (board/ssh/sshd_protocol.h), which alone reads the host key and speaks SSH,
// and serves the call through an SshPort on the packet pair between them.
#pragma once

#include <sys/types.h>

#include <string>

#include "board/port/serve_door.h"
#include "board/port/serve_limits.h"

// A caller's port on the node's end of the packet pair with its protocol process.
struct SshPort : CallerPort {
    int pair = -1;
    pid_t protocol = -1;    // the protocol process
    int close_drain_ms = 0; // how long port_close waits for queued output to leave
    std::string pending;    // bytes of a data packet beyond the room port_receive had
    std::string queued;     // output taken by port_send, from `queued_from` on not yet sent
    size_t queued_from = 0;

    SshPort(int pair_end, pid_t protocol_process, int drain_ms);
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
    int key = -1;  // the host key file's descriptor (board/ssh/sshd_host_key.h); owned by the door
    const ServeLimits& limits;

    SshDoor(int listening_socket, int key_descriptor, const ServeLimits& serve_limits);
    ~SshDoor() override;

    const char* door_name() const override;
    bool door_accept(DoorArrival& arrival) override;
    DoorOpening door_open(DoorArrival arrival) override;
    void door_turn_away(DoorArrival& arrival, std::string_view busy) override;
    void door_leave() override;
    int door_node_descriptor() const override { return key; }
    void door_close() override;
};
