// The telnet client that stands in for a caller who comes by another way
// (SSH, a web page): toward the node it answers the negotiation as that
// caller's terminal would (its window size and type), toward the caller it
// passes only the data bytes. Bytes in, bytes out; no socket is touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct telnet_t;

// Where the unfolding of the node's line ends stands: the CR NUL of a bare
// CR reaches the caller as CR alone.
enum class BridgeLineState : uint8_t {
    plain,     // the last data byte was not CR
    after_cr,  // the last data byte was CR: a NUL that follows is dropped
};

struct TelnetBridge {
    telnet_t* protocol = nullptr;
    std::string to_node;    // telnet bytes for the node, in order
    std::string to_caller;  // data bytes for the caller, in order
    BridgeLineState line_state = BridgeLineState::plain;
    uint16_t columns = 80;
    uint16_t rows = 24;
    std::string terminal_type;

    TelnetBridge() = default;
    TelnetBridge(const TelnetBridge&) = delete;  // the protocol keeps our address
    TelnetBridge& operator=(const TelnetBridge&) = delete;
    ~TelnetBridge();
};

// Starts the client side for a terminal of the given size and type.
void telnet_bridge_start(TelnetBridge& bridge, uint16_t columns, uint16_t rows, std::string_view terminal_type);

// Takes bytes from the node: negotiation is answered into `to_node`, data goes to `to_caller`.
void telnet_bridge_from_node(TelnetBridge& bridge, const char* bytes, size_t size);

// Takes the caller's keys: queued for the node with 0xFF escaped.
void telnet_bridge_from_caller(TelnetBridge& bridge, std::string_view data);

// Tells the node the caller's new window size (a NAWS report), when it changed.
void telnet_bridge_resize(TelnetBridge& bridge, uint16_t columns, uint16_t rows);
