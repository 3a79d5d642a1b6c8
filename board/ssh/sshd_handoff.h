// What the SSH front tells the server, one message of the codec
// (board/port/port_message.h) at a time on their SOCK_SEQPACKET socket: a
// caller who has asked for its shell, with the ready packet
// (board/ssh/sshd_packet.h) and the server's end of the packet pair the
// front relays the call on passed along; a caller the front refused, with
// why; either with how long its handshake took; or a line for the server's
// log (the front is out of descriptors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board/port/port_message.h"
#include "board/port/serve_door.h"

// The hand-over's message types (the packets on the pair have 43-45).
enum SshdHandoffType : uint16_t {
    SSHD_HANDOFF_HANDED = 40,   // peer, ready packet, milliseconds; the pair's end
    SSHD_HANDOFF_REFUSED = 41,  // peer, reason, milliseconds
    SSHD_HANDOFF_NOTE = 42,     // the log's line
};

// A peer's address as the log shows it is at most this long.
inline constexpr size_t SSHD_HANDOFF_PEER_MAX = 64;
// A refusal's peer and reason together are at most this long; the reason is cut to fit.
inline constexpr size_t SSHD_HANDOFF_TEXT_MAX = 4161;

// The hand-over of the caller at `peer` (cut to fit), whose handshake took
// `milliseconds`, with its `ready` packet and `pair`, the server's end of its packet pair.
PortMessage sshd_handoff_handed(std::string_view peer, std::string_view ready, uint32_t milliseconds, int pair);

// The refusal of the caller at `peer` for `reason`, both cut to fit.
PortMessage sshd_handoff_refused(std::string_view peer, std::string_view reason, uint32_t milliseconds);

// A line for the server's log, cut to PORT_FRONT_NOTE_MAX.
PortMessage sshd_handoff_note(std::string_view note);

// Reads the front's next message without waiting (see PortRead) into
// `arrival`: a caller handed over (its socket the pair's end, `handed` its
// ready packet), one refused (no socket, `refused` why), or a note for the
// log (`note`). A message that makes no sense is refused, to be skipped: a
// field longer than it is cut to, a ready packet that is none, no reason.
PortRead sshd_handoff_read(int socket, DoorArrival& arrival);
