// The web door as the server and the node see it. The server takes each
// WebSocket the web front hands over (or the front's refusal of one); in the
// node's process the door opens the WebSocket on the request the front read,
// and the call runs on a WebPort: Beast's operations on an io_context that
// the node drives from its own poll, without a thread. Binary messages carry
// the terminal's bytes both ways; a text message {"cols": C, "rows": R} tells
// the window's size. The page's output is written only as fast as it reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "board/port/caller_port.h"
#include "board/port/serve_door.h"
#include "board/port/serve_limits.h"

// The longest WebSocket message taken from a page.
inline constexpr size_t WEB_MESSAGE_MAX = 65536;
// Terminal bytes from the page kept for the node; beyond them, the page's
// next messages wait in the kernel until the node has taken these.
inline constexpr size_t WEB_PORT_KEPT_MAX = 4096;

struct WebPortState;

struct WebPort : CallerPort {
    std::unique_ptr<WebPortState> state;

    explicit WebPort(std::unique_ptr<WebPortState> state);
    ~WebPort() override;

    int port_descriptor() const override;
    bool port_receive(std::string& data, size_t room) override;
    bool port_send(std::string_view data) override;
    bool port_flush() override;
    size_t port_queued() const override;
    bool port_undelivered() const override;
    bool port_holds_input() const override;
    int64_t port_deadline_ms() const override;
    bool port_service(int64_t now_ms) override;
    void port_close(bool caller_gone) override;
};

struct WebDoor : ServeDoor {
    pid_t front = -1;  // the web front's process, ended with the door
    ServeLimits limits;
    std::vector<std::string> origins;  // page origins allowed besides the server's own host

    // The door on `front_socket`, the server's end of the front's socket (its listener).
    WebDoor(int front_socket, pid_t front_pid, const ServeLimits& limits, std::vector<std::string> origins);

    const char* door_name() const override;
    // Takes one message of the front; a message that makes no sense is
    // skipped. Once the front has ended, the listener is closed and -1.
    bool door_accept(DoorArrival& arrival) override;
    DoorOpening door_open(DoorArrival arrival) override;
    void door_turn_away(DoorArrival& arrival, std::string_view busy) override;
    bool door_owns(pid_t pid) const override { return pid == front; }
    void door_close() override;
};

// The node's clock in milliseconds, which port_deadline_ms and port_service count in.
int64_t web_port_now_ms();
