// The packets between the SSH front and an SSH caller's node, one
// SOCK_SEQPACKET message each on the pair the front relays the call on: the
// caller's bytes and window sizes one way and the node's bytes the other;
// the ready packet, with what the handshake told, travels to the server with
// the pair's end (board/ssh/sshd_handoff.h). The first byte names the kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class SshdPacketKind : uint8_t {
    ready = 'R',    // columns, rows (2 bytes each, big-endian), terminal type length (1 byte), terminal type, user
    data = 'D',     // bytes of the call
    size = 'S',     // columns, rows
};

// The most bytes of the call in one data packet.
inline constexpr size_t SSHD_PACKET_DATA_MAX = 4096;

// The largest packet of any kind: a buffer this big takes every packet whole.
inline constexpr size_t SSHD_PACKET_MAX = 1 + SSHD_PACKET_DATA_MAX;

// What a ready packet says.
struct SshdReady {
    uint16_t columns = 0;  // 0 while the caller has told no size
    uint16_t rows = 0;
    std::string terminal_type;
    std::string user;
};

// The ready packet of `ready`; a terminal type and user name too long are cut to fit.
std::string sshd_packet_ready(const SshdReady& ready);

// Reads a ready packet; false when `packet` is none.
bool sshd_packet_read_ready(std::string_view packet, SshdReady& ready);

// A size packet.
std::string sshd_packet_size(uint16_t columns, uint16_t rows);

// Reads a size packet; false when `packet` is none or tells no size.
bool sshd_packet_read_size(std::string_view packet, uint16_t& columns, uint16_t& rows);

// A data packet of `bytes`, at most SSHD_PACKET_DATA_MAX of them.
std::string sshd_packet_data(std::string_view bytes);
