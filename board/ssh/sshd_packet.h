// The packets between the SSH front and an SSH caller's node, each one
// message of the codec (board/port/port_message.h) on the pair the front
// relays the call on: the caller's bytes and window sizes one way and the
// node's bytes the other. The ready packet, with what the handshake told,
// travels nested in the hand-over to the server with the pair's end
// (board/ssh/sshd_handoff.h), and on to the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/port/port_message.h"

// The packets' message types (the SSH front's hand-over has 40-42).
enum SshdPacketType : uint16_t {
    SSHD_PACKET_READY = 43,  // columns, rows, terminal type, user
    SSHD_PACKET_DATA = 44,   // bytes of the call
    SSHD_PACKET_SIZE = 45,   // columns, rows
};

// The most bytes of the call in one data packet.
inline constexpr size_t SSHD_PACKET_DATA_MAX = 4096;
// A ready packet's terminal type is cut to this many bytes,
inline constexpr size_t SSHD_READY_TERMINAL_MAX = 255;
// and its user name so that the two together are at most this many.
inline constexpr size_t SSHD_READY_NAMES_MAX = 4091;

// What a ready packet says.
struct SshdReady {
    uint16_t columns = 0;  // 0 while the caller has told no size
    uint16_t rows = 0;
    std::string terminal_type;
    std::string user;
};

// The ready packet of `ready`; a terminal type and user name too long are cut to fit.
std::string sshd_packet_ready(const SshdReady& ready);

// Reads a ready packet; false when `packet` is none, or its names are longer than they are cut to.
bool sshd_packet_read_ready(std::string_view packet, SshdReady& ready);

// Sends `bytes`, at most SSHD_PACKET_DATA_MAX of them, as one data packet
// without waiting; false with errno set when the pair did not take it.
bool sshd_packet_send_data(int pair, std::string_view bytes);

// Sends a size packet without waiting; false with errno set when the pair did not take it.
bool sshd_packet_send_size(int pair, uint16_t columns, uint16_t rows);

// The end of the pair that reads: the node takes data and sizes, the front data alone.
enum class SshdPacketEnd : uint8_t { node, front };

// A packet as read: data, or a size.
struct SshdPacket {
    uint16_t type = 0;
    std::string_view data;  // a data packet's bytes, which hold until the process reads its next message
    uint16_t columns = 0;   // a size packet's size
    uint16_t rows = 0;
};

// Reads the next packet at `end` without waiting (see PortRead): one that
// makes no sense there (of a kind that end does not take, more than
// SSHD_PACKET_DATA_MAX bytes, a size that tells none) is refused, to be skipped.
PortRead sshd_packet_read(int pair, SshdPacketEnd end, SshdPacket& packet);
