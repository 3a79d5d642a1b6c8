/*
 * Builds the front's three kinds of message and turns one read off the socket back into a
 * DoorArrival. The builders cut addresses, reasons and notes to the limits that the reading side
 * checks again. A read passes two stages: the codec matches the message against the table of
 * kinds, then its fields are checked, and the arrival gets the passed descriptor only when both
 * succeed.
 */
#include "board/ssh/sshd_handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include "board/port/front_process.h"
#include "board/ssh/sshd_packet.h"

namespace {

constexpr PortMessageKind SSHD_HANDOFF_KINDS[] = {
    {SSHD_HANDOFF_HANDED, 3, true},
    {SSHD_HANDOFF_REFUSED, 3, false},
    {SSHD_HANDOFF_NOTE, 1, false},
};

// Fills `arrival` from a message the codec took: false when a field makes no sense.
bool sshd_handoff_fill(const PortMessageView& message, DoorArrival& arrival) {
    arrival = {};
    if (message.type == SSHD_HANDOFF_NOTE) {
        if (message.fields[0].empty() || message.fields[0].size() > PORT_FRONT_NOTE_MAX) return false;
        arrival.note = message.fields[0];
        return true;
    }
    const std::string_view peer = message.fields[0];
    const std::string_view text = message.fields[1];
    uint32_t milliseconds = 0;
    if (peer.size() > SSHD_HANDOFF_PEER_MAX || !port_message_u32(message, 2, milliseconds)) return false;
    if (message.type == SSHD_HANDOFF_HANDED) {
        SshdReady ready;
        // Decoded only as a check: the arrival keeps the packet in its encoded form, and `ready`
        // is dropped.
        if (!sshd_packet_read_ready(text, ready)) return false;
        arrival.handed = text;
    } else {
        if (text.empty() || peer.size() + text.size() > SSHD_HANDOFF_TEXT_MAX) return false;
        arrival.refused = text;
    }
    arrival.peer = peer;
    arrival.seconds = milliseconds / 1000.0;
    // Set after the last check that can fail, because on false sshd_handoff_read closes the
    // descriptor itself.
    arrival.socket = message.descriptor;
    return true;
}

}  // namespace

PortMessage sshd_handoff_handed(std::string_view peer, std::string_view ready, uint32_t milliseconds, int pair) {
    PortMessage message;
    message.type = SSHD_HANDOFF_HANDED;
    port_message_put(message, peer.substr(0, SSHD_HANDOFF_PEER_MAX));
    // Not cut like the peer, since a shortened packet would no longer decode.
    port_message_put(message, ready);
    port_message_put_u32(message, milliseconds);
    message.descriptor = pair;
    return message;
}

PortMessage sshd_handoff_refused(std::string_view peer, std::string_view reason, uint32_t milliseconds) {
    PortMessage message;
    message.type = SSHD_HANDOFF_REFUSED;
    peer = peer.substr(0, SSHD_HANDOFF_PEER_MAX);
    port_message_put(message, peer);
    // The peer is cut first and the reason gets the rest: a 64-byte peer leaves it 4161 - 64 =
    // 4097 bytes.
    port_message_put(message, reason.substr(0, SSHD_HANDOFF_TEXT_MAX - peer.size()));
    port_message_put_u32(message, milliseconds);
    return message;
}

PortMessage sshd_handoff_note(std::string_view note) {
    PortMessage message;
    message.type = SSHD_HANDOFF_NOTE;
    port_message_put(message, note.substr(0, PORT_FRONT_NOTE_MAX));
    return message;
}

PortRead sshd_handoff_read(int socket, DoorArrival& arrival) {
    PortMessageView message;
    const PortRead read = port_message_view(socket, SSHD_HANDOFF_KINDS, message, MSG_DONTWAIT);
    if (read != PortRead::taken || sshd_handoff_fill(message, arrival)) return read;
    // Nobody else learns of this descriptor, so each refused hand-over would otherwise leave one
    // open.
    if (message.descriptor >= 0) close(message.descriptor);
    return PortRead::refused;
}
