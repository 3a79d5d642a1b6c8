// The telnet door: callers on a TCP listener, optionally behind a load
// balancer that puts a PROXY header in front of each connection.
#pragma once

#include "board/port/serve_door.h"
#include "board/port/serve_limits.h"

struct TelnetDoor final : ServeDoor {
    bool proxy_protocol = false;  // every connection starts with a PROXY header
    const ServeLimits* limits = nullptr;

    TelnetDoor(int listening, bool proxy, const ServeLimits& serve_limits);
    const char* door_name() const override { return "telnet"; }
    bool door_accept(DoorArrival& arrival) override;
    DoorOpening door_open(DoorArrival arrival) override;
    // Without PROXY headers the busy message needs no handshake: the server tells it at once.
    bool door_turns_away_at_once() const override { return !proxy_protocol; }
    void door_turn_away(DoorArrival& arrival, std::string_view busy) override;
    bool door_learns_peer() const override { return proxy_protocol; }
    void door_close() override;
};
