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

#include <array>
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

// The most fields a message sent, or read as a view, has; a list rides in
// one field, nested (port_message_encode).
inline constexpr size_t PORT_MESSAGE_FIELDS_MAX = 16;

// A message as port_message_view read it, without a copy: its fields point
// into the reader's buffer and hold only until the process reads its next
// message, so that a packet on a caller's way is copied once, to where it goes.
struct PortMessageView {
    uint16_t type = 0;
    uint16_t count = 0;  // the fields given
    std::array<std::string_view, PORT_MESSAGE_FIELDS_MAX> fields{};
    int descriptor = -1;  // passed along; the receiver owns it
};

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

// The number of a view's field `at`; false when that field is not four bytes.
bool port_message_u32(const PortMessageView& message, size_t at, uint32_t& value);

// The message as it travels, without its descriptor.
std::string port_message_encode(const PortMessage& message);

// Reads one message from `bytes`, taking only `kinds`; false when it is cut
// short, longer than its length says, of another type or field count. The
// descriptor is not looked at.
bool port_message_decode(std::string_view bytes, std::span<const PortMessageKind> kinds, PortMessage& message);

// Sends a message of `type` with `fields`, gathered from where they lie
// (no copy is made), and `descriptor` passed along unless it is -1 (the
// sender keeps its own copy); `flags` as send's (MSG_DONTWAIT to not wait).
// False with errno set when it did not go whole; EMSGSIZE for more than
// PORT_MESSAGE_FIELDS_MAX fields or PORT_MESSAGE_MAX bytes.
bool port_message_send_fields(int socket, uint16_t type, std::span<const std::string_view> fields, int descriptor,
                              int flags);

// Sends `message`, with its descriptor when it has one, as port_message_send_fields does.
bool port_message_send(int socket, const PortMessage& message, int flags);

// Receives one message, taking only `kinds` (see PortRead); `flags` as
// recv's. A refused message's descriptor is closed, and so is one that
// came with a message of a kind that takes none.
PortRead port_message_read(int socket, std::span<const PortMessageKind> kinds, PortMessage& message, int flags);

// Receives one message as port_message_read does, its fields left where
// they came (see PortMessageView); a message of more than
// PORT_MESSAGE_FIELDS_MAX fields is refused.
PortRead port_message_view(int socket, std::span<const PortMessageKind> kinds, PortMessageView& message, int flags);
