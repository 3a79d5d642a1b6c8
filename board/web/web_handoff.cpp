/*
 * Builds the front's three kinds of message and turns each one read back into a DoorArrival. The
 * writers cut log texts to the same bounds the reader checks, so an overlong peer, agent, reason
 * or note is shortened, not refused. Reading goes through the codec first, then through a check of
 * the fields' sizes, and only a message that passes both gives its descriptor to the arrival.
 */
#include "board/web/web_handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include "board/port/front_process.h"
#include "board/web/web_front.h"
#include "board/web/web_rules.h"

namespace {

// Type, number of fields, whether a connection comes along; web_handoff_fill indexes the fields by
// these counts, so change both together.
constexpr PortMessageKind WEB_HANDOFF_KINDS[] = {
    {WEB_HANDOFF_HANDED, 3, true},
    {WEB_HANDOFF_REFUSED, 2, false},
    {WEB_HANDOFF_NOTE, 1, false},
};

// True when `field` has at least one byte and at most `most`.
bool web_handoff_fits(std::string_view field, size_t most) {
    return !field.empty() && field.size() <= most;
}

// Fills `arrival` from a message the codec took: false when a field makes no sense.
bool web_handoff_fill(const PortMessageView& message, DoorArrival& arrival) {
    // Cleared first, and filled only after a case's checks pass, so a refused message leaves it
    // empty.
    arrival = {};
    const std::string_view first = message.fields[0];
    switch (message.type) {
    case WEB_HANDOFF_NOTE:
        if (!web_handoff_fits(first, PORT_FRONT_NOTE_MAX)) return false;
        arrival.note = first;
        return true;
    case WEB_HANDOFF_REFUSED:
        if (first.size() > WEB_FRONT_PEER_MAX || !web_handoff_fits(message.fields[1], WEB_FRONT_REASON_MAX))
            return false;
        arrival.peer = first;
        arrival.refused = message.fields[1];
        return true;
    default:
        // Peer and agent may be empty, the request may not: 8192 bytes pass, 8193 are refused.
        if (first.size() > WEB_FRONT_PEER_MAX || message.fields[1].size() > WEB_FRONT_AGENT_MAX ||
            !web_handoff_fits(message.fields[2], WEB_REQUEST_MAX))
            return false;
        arrival.peer = first;
        arrival.agent = message.fields[1];
        arrival.handed = message.fields[2];
        arrival.socket = message.descriptor;
        return true;
    }
}

}  // namespace

PortMessage web_handoff_handed(std::string_view peer, std::string_view agent, std::string_view request) {
    PortMessage message;
    message.type = WEB_HANDOFF_HANDED;
    port_message_put(message, peer.substr(0, WEB_FRONT_PEER_MAX));
    port_message_put(message, agent.substr(0, WEB_FRONT_AGENT_MAX));
    port_message_put(message, request);
    return message;
}

// A reason of 250 bytes goes out as its first 200; an empty one is sent but refused by the reader.
PortMessage web_handoff_refused(std::string_view peer, std::string_view reason) {
    PortMessage message;
    message.type = WEB_HANDOFF_REFUSED;
    port_message_put(message, peer.substr(0, WEB_FRONT_PEER_MAX));
    port_message_put(message, reason.substr(0, WEB_FRONT_REASON_MAX));
    return message;
}

PortMessage web_handoff_note(std::string_view note) {
    PortMessage message;
    message.type = WEB_HANDOFF_NOTE;
    port_message_put(message, note.substr(0, PORT_FRONT_NOTE_MAX));
    return message;
}

PortRead web_handoff_read(int socket, DoorArrival& arrival) {
    PortMessageView message;
    const PortRead read = port_message_view(socket, WEB_HANDOFF_KINDS, message, MSG_DONTWAIT);
    if (read != PortRead::taken || web_handoff_fill(message, arrival)) return read;
    // The arrival never received this descriptor, so it would leak if not closed here.
    if (message.descriptor >= 0) close(message.descriptor);
    return PortRead::refused;
}
