// The one message format between the server's own processes (the server,
// its spawners, their nodes, the doors' fronts): a type, the whole
// message's length, then fields, each its length and its bytes, on a
// local socket that keeps message boundaries (SOCK_SEQPACKET or
// SOCK_DGRAM), with at most one descriptor passed along. One reader takes
// every message and refuses any that is cut short, longer than it says,
// of a type the reader does not expect, or with the wrong number of fields
// or the wrong descriptor, so that no peer can make another read what it
// did not send.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The largest message any boundary carries: a web caller's request handed
// over (bounded at 8 KiB by the web door), an SSH packet, a node's setup.
inline constexpr size_t PORT_MESSAGE_MAX = 64 * 1024;

struct PortMessage {
    uint16_t type = 0;
    std::vector<std::string> fields;
    int descriptor = -1;  // passed along; the receiver owns it
};

// A field count that takes any number of fields (a list).
inline constexpr uint16_t PORT_FIELDS_ANY = 0xffff;

// A type a reader takes: how many fields it has (or PORT_FIELDS_ANY), and
// whether a descriptor comes with it (always, or never).
struct PortMessageKind {
    uint16_t type = 0;
    uint16_t fields = 0;
    bool descriptor = false;
};

// What port_message_read found.
enum class PortRead : uint8_t {
    taken,    // a message as expected
    none,     // nothing waits (non-blocking read)
    closed,   // the peer has closed its end
    refused,  // a message that makes no sense here; it is dropped, its descriptor closed
    failed,   // the socket failed; errno says why
};

// Adds a field of raw bytes.
void port_message_put(PortMessage& message, std::string_view bytes);

// Adds a field holding a number, as its four bytes in this machine's order
// (both ends are always processes of one host).
void port_message_put_u32(PortMessage& message, uint32_t value);

// Adds a field holding a signed number.
void port_message_put_i32(PortMessage& message, int32_t value);

// The number of field `at`; false when that field is not four bytes.
bool port_message_u32(const PortMessage& message, size_t at, uint32_t& value);

// The signed number of field `at`; false when that field is not four bytes.
bool port_message_i32(const PortMessage& message, size_t at, int32_t& value);

// The message as it travels, without its descriptor.
std::string port_message_encode(const PortMessage& message);

// Reads one message from `bytes`, taking only `kinds`; false when it is cut
// short, longer than its length says, of another type or field count. The
// descriptor is not looked at.
bool port_message_decode(std::string_view bytes, std::span<const PortMessageKind> kinds, PortMessage& message);

// Sends `message`, with its descriptor when it has one (the sender keeps
// its own copy); `flags` as send's (MSG_DONTWAIT to not wait). False with
// errno set when it did not go whole.
bool port_message_send(int socket, const PortMessage& message, int flags);

// Receives one message, taking only `kinds` (see PortRead); `flags` as
// recv's. A refused message's descriptor is closed, and so is one that
// came with a message of a kind that takes none.
PortRead port_message_read(int socket, std::span<const PortMessageKind> kinds, PortMessage& message, int flags);
