// The telnet protocol with one caller, as bytes in and bytes out: what the
// server offers and asks, what the caller answers (window size, terminal
// type), and the caller's keys on their way to host_poll_key. No socket
// is touched here; the node moves `to_send` to the caller and hands received
// bytes to telnet_peer_receive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/keys/caller_keys.h"
#include "board/keys/input_queue.h"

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
    InputQueue input;     // the caller's keys as the module reads them
    CallerKeys keys;      // the key reader between the data bytes and `input`
    std::string keys_out; // what the key reader made of the bytes in hand, reused
    int64_t now_ms = 0;   // when the bytes in hand arrived
    bool window_told = false;   // a NAWS report arrived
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

// Takes bytes received from the caller at `now_ms`: negotiation is answered
// into `to_send`, data bytes go through the key reader into the input queue.
void telnet_peer_receive(TelnetPeer& peer, const char* bytes, size_t size, int64_t now_ms);

// When the key reader must settle a lone ESC or a sequence left unfinished
// (telnet_peer_expire); -1 when nothing is pending.
int64_t telnet_peer_deadline(const TelnetPeer& peer);

// Settles what the key reader has held past its time at `now_ms`.
void telnet_peer_expire(TelnetPeer& peer, int64_t now_ms);

// Queues data for the caller: 0xFF is escaped, and a CR that no LF follows
// goes out as CR NUL, as a telnet line requires.
void telnet_peer_send(TelnetPeer& peer, std::string_view data);

// Takes the next data byte for host_poll_key; false when none waits.
bool telnet_peer_take(TelnetPeer& peer, uint8_t& byte);

// Reads the next data byte for host_poll_key and leaves it waiting; false when none waits.
bool telnet_peer_peek(const TelnetPeer& peer, uint8_t& byte);

// True once the caller has told or refused each of its window size and its
// terminal type: nothing more is to come of the negotiation. A caller who
// says nothing is waited for only as long as the node's negotiation wait allows.
bool telnet_peer_settled(const TelnetPeer& peer);
