/*
 * Builds and parses the ready, size and data packets byte by byte, so the layout depends on no
 * struct padding or machine byte order. The builders cut overlong fields to fit instead of
 * failing. The readers check kind and length before they store anything, so a false return leaves
 * the outputs untouched.
 */
#include "board/ssh/sshd_packet.h"

#include <algorithm>

namespace {

// Appends a 16-bit count, big-endian.
void sshd_put_16(std::string& packet, uint16_t value) {
    packet += static_cast<char>(value >> 8);
    packet += static_cast<char>(value & 0xFF);
}

// The 16-bit count at `at`, big-endian.
uint16_t sshd_get_16(std::string_view packet, size_t at) {
    // The bytes go through uint8_t because char may be signed: 0x00 0xC8 must give 200, not a
    // sign-extended value.
    return static_cast<uint16_t>((static_cast<uint8_t>(packet[at]) << 8) | static_cast<uint8_t>(packet[at + 1]));
}

}  // namespace

std::string sshd_packet_ready(const SshdReady& ready) {
    const std::string_view terminal = std::string_view(ready.terminal_type).substr(0, 255);
    std::string packet(1, static_cast<char>(SshdPacketKind::ready));
    sshd_put_16(packet, ready.columns);
    sshd_put_16(packet, ready.rows);
    packet += static_cast<char>(terminal.size());
    packet += terminal;
    // The user name carries no length and runs to the packet's end; at most 6 + 255 = 261 bytes
    // precede it, so the room left cannot wrap.
    packet += std::string_view(ready.user).substr(0, SSHD_PACKET_MAX - packet.size());
    return packet;
}

bool sshd_packet_read_ready(std::string_view packet, SshdReady& ready) {
    if (packet.size() < 6 || packet[0] != static_cast<char>(SshdPacketKind::ready)) return false;
    const size_t terminal_size = static_cast<uint8_t>(packet[5]);
    // An equal size passes and means an empty user; a shorter packet would make the last substr
    // throw.
    if (packet.size() < 6 + terminal_size) return false;
    ready.columns = sshd_get_16(packet, 1);
    ready.rows = sshd_get_16(packet, 3);
    ready.terminal_type = packet.substr(6, terminal_size);
    ready.user = packet.substr(6 + terminal_size);
    return true;
}

std::string sshd_packet_size(uint16_t columns, uint16_t rows) {
    std::string packet(1, static_cast<char>(SshdPacketKind::size));
    sshd_put_16(packet, columns);
    sshd_put_16(packet, rows);
    return packet;
}

bool sshd_packet_read_size(std::string_view packet, uint16_t& columns, uint16_t& rows) {
    if (packet.size() != 5 || packet[0] != static_cast<char>(SshdPacketKind::size)) return false;
    if (sshd_get_16(packet, 1) == 0 || sshd_get_16(packet, 3) == 0) return false;
    columns = sshd_get_16(packet, 1);
    rows = sshd_get_16(packet, 3);
    return true;
}

std::string sshd_packet_data(std::string_view bytes) {
    // Empty bytes still give a one-byte packet, since a receiver takes a zero-length read for a
    // closed end.
    return static_cast<char>(SshdPacketKind::data) + std::string(bytes.substr(0, SSHD_PACKET_DATA_MAX));
}
