#include "board/telnet/telnet_door.h"

#include <sys/socket.h>
#include <unistd.h>

#include "board/port/caller_text.h"
#include "board/port/serve_address.h"
#include "board/telnet/proxy_take.h"
#include "board/telnet/telnet_port.h"

TelnetDoor::TelnetDoor(int listening, bool proxy, const ServeLimits& serve_limits)
    : proxy_protocol(proxy), limits(&serve_limits) {
    listener = listening;
}

bool TelnetDoor::door_accept(DoorArrival& arrival) {
    return serve_address_accept(listener, arrival.socket, arrival.peer);
}

DoorOpening TelnetDoor::door_open(DoorArrival arrival) {
    DoorOpening opening;
    // A header that names no caller (UNKNOWN, v2 LOCAL) leaves the
    // connection's own address, which --per-peer then counts as any other.
    if (proxy_protocol) opening.peer = arrival.peer;
    if (proxy_protocol && !proxy_take(arrival.socket, limits->proxy_header_ms, opening.peer)) {
        close(arrival.socket);
        opening.refused = "no PROXY header";
        return opening;
    }
    auto port = std::make_unique<TelnetPort>();
    telnet_port_start(*port, arrival.socket, limits->close_drain_ms);
    opening.port = std::move(port);
    return opening;
}

void TelnetDoor::door_turn_away(DoorArrival& arrival, std::string_view busy) {
    const int socket = arrival.socket;
    if (proxy_protocol && !proxy_take(socket, limits->proxy_header_ms, arrival.peer)) {
        close(socket);
        return;
    }
    const std::string message = caller_text_busy(busy, arrival.peer);
    const ssize_t ignored = send(socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    // What the caller sent already is read, so that closing sends a FIN, not a reset that loses the message.
    shutdown(socket, SHUT_WR);
    char drained[256];
    // Ends as soon as nothing is waiting, so a silent caller cannot hold it up.
    while (recv(socket, drained, sizeof drained, MSG_DONTWAIT) > 0) {
    }
    close(socket);
}

void TelnetDoor::door_close() {
    // The -1 set below makes a second call do nothing, rather than close a descriptor number since
    // reused.
    if (listener >= 0) close(listener);
    listener = -1;
}
