// The telnet protocol with one caller, as bytes in and bytes out: what the
// server offers and asks, what the caller answers (window size, terminal
// type), and the caller's data bytes. No socket is touched here; the telnet
// port moves `to_send` to the caller, hands received bytes to
// telnet_peer_receive and takes the data bytes out of `data`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>


struct telnet_t;

// Where the watch for the caller's refusals stands in the command stream.
// The protocol library takes a refusal of a request of ours (DO answered by
// WONT) silently, so the node's wait for that option would go on; the
// watch reads the same bytes and notes such refusals.
enum class TelnetRefusalState : uint8_t {
    data,        // data bytes
    command,     // after IAC
    option,      // after IAC WILL, DO or DONT: the option byte follows
    refused,     // after IAC WONT: the option byte follows
    sub,         // inside IAC SB ... IAC SE
    sub_command, // after IAC inside a subnegotiation
};

struct TelnetPeer {
    telnet_t* protocol = nullptr;
    std::string to_send;  // bytes for the caller, protocol and data, in order
    std::string data;     // the caller's data bytes received, not yet taken
    bool window_told = false;   // a NAWS report arrived
    uint32_t window_reports = 0;  // NAWS reports taken, the first included
    bool type_told = false;     // a TTYPE IS arrived
    TelnetRefusalState refusal_state = TelnetRefusalState::data;
    bool window_refused = false;  // the caller answered DO NAWS with WONT
    bool type_refused = false;    // the caller answered DO TTYPE with WONT
    uint16_t columns = 0;       // from NAWS; 0 when not told
    uint16_t rows = 0;
    std::string terminal_type;  // from TTYPE; empty when not told

    TelnetPeer() = default;
    TelnetPeer(const TelnetPeer&) = delete;  // the protocol keeps our address
    TelnetPeer& operator=(const TelnetPeer&) = delete;
    ~TelnetPeer();
};

// Starts the protocol and queues the server's opening: WILL ECHO,
// WILL SUPPRESS-GO-AHEAD, DO NAWS and DO TTYPE.
void telnet_peer_start(TelnetPeer& peer);

// Takes bytes received from the caller: negotiation is answered into
// `to_send`, data bytes are appended to `data`.
void telnet_peer_receive(TelnetPeer& peer, const char* bytes, size_t size);

// Queues data for the caller: 0xFF is escaped, and a CR that no LF follows
// goes out as CR NUL, as a telnet line requires.
void telnet_peer_send(TelnetPeer& peer, std::string_view data);

// True once the caller has told or refused each of its window size and its
// terminal type: nothing more is to come of the negotiation. A caller who
// says nothing is waited for only as long as the node's negotiation wait allows.
bool telnet_peer_settled(const TelnetPeer& peer);
