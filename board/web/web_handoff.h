// What the web front tells the server, one message of the codec
// (board/port/port_message.h) at a time on their SOCK_SEQPACKET socket: a
// WebSocket opened at /ws, passed along, with the peer, the User-Agent and
// the request's bytes; an upgrade the front refused, with the peer and why;
// or a line for the server's log (the front is out of descriptors).
#pragma once

#include <cstdint>
#include <string_view>

#include "board/port/port_message.h"
#include "board/port/serve_door.h"

// The hand-over's message types.
enum WebHandoffType : uint16_t {
    WEB_HANDOFF_HANDED = 50,   // peer, agent, request; the connection
    WEB_HANDOFF_REFUSED = 51,  // peer, reason
    WEB_HANDOFF_NOTE = 52,     // the log's line
};

// The hand-over of the WebSocket of `request` (whole, which the reader
// takes only within WEB_REQUEST_MAX bytes) from `peer`, its User-Agent
// `agent`, both cut to their bounds; the connection is passed along when the
// message is sent.
PortMessage web_handoff_handed(std::string_view peer, std::string_view agent, std::string_view request);

// The refusal of an upgrade from `peer` for `reason`, each cut to its bound.
PortMessage web_handoff_refused(std::string_view peer, std::string_view reason);

// A line for the server's log, cut to PORT_FRONT_NOTE_MAX.
PortMessage web_handoff_note(std::string_view note);

// Reads the front's next message without waiting (see PortRead) into
// `arrival`: a WebSocket handed over (its socket, peer, agent and `handed`
// request), an upgrade refused (no socket, `refused` why), or a note for
// the log (`note`). A message that makes no sense is refused, to be skipped:
// a field longer than its bound, no request, no reason.
PortRead web_handoff_read(int socket, DoorArrival& arrival);
