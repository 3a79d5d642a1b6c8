// A telnet caller as a caller port: the caller's socket and the telnet
// protocol on it (libtelnet, NAWS for the window, TTYPE for the terminal
// type). Data bytes pass in and out; negotiation never reaches the node.
#pragma once

#include <string>

#include "board/port/caller_port.h"
#include "board/telnet/telnet_peer.h"

struct TelnetPort final : CallerPort {
    int socket = -1;
    int close_drain_ms = 0;  // how long a closing call reads what the caller still sends
    TelnetPeer peer;
    std::string out;       // telnet bytes for the caller, not yet taken by the kernel
    size_t out_sent = 0;   // of `out`, the bytes the kernel has taken
    bool gone = false;     // a read or write found the connection closed

    int port_descriptor() const override { return socket; }
    bool port_receive(std::string& data, size_t room) override;
    bool port_send(std::string_view data) override;
    bool port_flush() override;
    size_t port_queued() const override { return out.size() - out_sent; }
    bool port_undelivered() const override;
    void port_close(bool caller_gone) override;
};

// Starts the protocol on the connected `socket`, which the port owns from
// now on, and sends the server's opening (echo, suppress go-ahead, window
// size and terminal type asked for).
void telnet_port_start(TelnetPort& port, int socket, int close_drain_ms);
