/*
 * Encodes and checks the packets of a call on top of the message codec. The ready packet is
 * encoded to a string instead of being sent, so that it can travel as a field of another message,
 * while data and size packets go straight onto the pair. Reads pick the accepted kinds by the end
 * that reads, then check the values. Neither sends nor reads wait, so the caller has to try again
 * when the pair is full or empty.
 */
#include "board/ssh/sshd_packet.h"

#include <sys/socket.h>

#include <utility>

namespace {

constexpr PortMessageKind SSHD_READY_KINDS[] = {{SSHD_PACKET_READY, 4, false}};
// What each end of the pair reads.
constexpr PortMessageKind SSHD_AT_NODE_KINDS[] = {{SSHD_PACKET_DATA, 1, false}, {SSHD_PACKET_SIZE, 2, false}};
constexpr PortMessageKind SSHD_AT_FRONT_KINDS[] = {{SSHD_PACKET_DATA, 1, false}};

// A side of a window as a field holds it: false when it is 0 or more than 16 bits.
bool sshd_packet_side(const PortMessageView& message, size_t at, uint16_t& side) {
    // Checked at 32 bits before narrowing: 65616 would otherwise pass as a side of 80.
    uint32_t value = 0;
    if (!port_message_u32(message, at, value) || value == 0 || value > UINT16_MAX) return false;
    side = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

std::string sshd_packet_ready(const SshdReady& ready) {
    // The terminal type is cut first and the user name gets what is left: a type of 255 bytes
    // leaves 4091 - 255 = 3836.
    const std::string_view terminal = std::string_view(ready.terminal_type).substr(0, SSHD_READY_TERMINAL_MAX);
    PortMessage message;
    message.type = SSHD_PACKET_READY;
    port_message_put_u32(message, ready.columns);
    port_message_put_u32(message, ready.rows);
    port_message_put(message, terminal);
    port_message_put(message, std::string_view(ready.user).substr(0, SSHD_READY_NAMES_MAX - terminal.size()));
    return port_message_encode(message);
}

bool sshd_packet_read_ready(std::string_view packet, SshdReady& ready) {
    PortMessage message;
    uint32_t columns = 0;
    uint32_t rows = 0;
    // A side of 0 is let through here, unlike in a size packet, as the caller may have told no
    // size yet. `ready` is untouched until every check has passed.
    if (!port_message_decode(packet, SSHD_READY_KINDS, message) || !port_message_u32(message, 0, columns) ||
        !port_message_u32(message, 1, rows) || columns > UINT16_MAX || rows > UINT16_MAX ||
        message.fields[2].size() > SSHD_READY_TERMINAL_MAX ||
        message.fields[2].size() + message.fields[3].size() > SSHD_READY_NAMES_MAX)
        return false;
    ready.columns = static_cast<uint16_t>(columns);
    ready.rows = static_cast<uint16_t>(rows);
    ready.terminal_type = std::move(message.fields[2]);
    ready.user = std::move(message.fields[3]);
    return true;
}

bool sshd_packet_send_data(int pair, std::string_view bytes) {
    // The cut is not reported: of 5000 bytes 4096 go out and the result is still true, so the
    // caller must send the other 904 itself.
    const std::string_view fields[] = {bytes.substr(0, SSHD_PACKET_DATA_MAX)};
    return port_message_send_fields(pair, SSHD_PACKET_DATA, fields, -1, MSG_DONTWAIT);
}

bool sshd_packet_send_size(int pair, uint16_t columns, uint16_t rows) {
    // Widened to 32 bits because the reader takes each side with port_message_u32. The fields
    // below only point into this array, so it must outlive the send.
    const uint32_t sides[] = {columns, rows};
    const std::string_view fields[] = {{reinterpret_cast<const char*>(&sides[0]), sizeof sides[0]},
                                       {reinterpret_cast<const char*>(&sides[1]), sizeof sides[1]}};
    return port_message_send_fields(pair, SSHD_PACKET_SIZE, fields, -1, MSG_DONTWAIT);
}

PortRead sshd_packet_read(int pair, SshdPacketEnd end, SshdPacket& packet) {
    const std::span<const PortMessageKind> kinds =
        end == SshdPacketEnd::node ? std::span<const PortMessageKind>(SSHD_AT_NODE_KINDS) : SSHD_AT_FRONT_KINDS;
    PortMessageView message;
    const PortRead read = port_message_view(pair, kinds, message, MSG_DONTWAIT);
    if (read != PortRead::taken) return read;
    // Clears what the last packet left, so a size packet carries no old data and a data packet no
    // old size.
    packet = SshdPacket{};
    packet.type = message.type;
    if (message.type == SSHD_PACKET_DATA) {
        packet.data = message.fields[0];
        return packet.data.size() <= SSHD_PACKET_DATA_MAX ? PortRead::taken : PortRead::refused;
    }
    // A refused packet may be half filled: 80 by 0 leaves columns at 80, so look at the result
    // before the fields.
    return sshd_packet_side(message, 0, packet.columns) && sshd_packet_side(message, 1, packet.rows)
               ? PortRead::taken
               : PortRead::refused;
}
