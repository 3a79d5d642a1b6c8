// What the SSH front tells the server, one SOCK_SEQPACKET message a caller:
// a caller who has asked for its shell, with the server's end of the packet
// pair the front relays the call on (passed along as a descriptor) and the
// ready packet (board/ssh/sshd_packet.h), or a caller the front refused, with
// why and how long its handshake took.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A peer's address as the log shows it is at most this long.
inline constexpr size_t SSHD_HANDOFF_PEER_MAX = 64;

// The longest message the front sends.
inline constexpr size_t SSHD_HANDOFF_MAX = 16 + SSHD_HANDOFF_PEER_MAX + 4097;

// One message, either kind.
struct SshdHandoff {
    std::string peer;         // the caller's address
    std::string ready;        // the ready packet of a caller handed over; empty for a refusal
    std::string refused;      // why the front refused the caller; empty for a caller handed over
    uint32_t milliseconds = 0;  // from the accept to the hand-over or the refusal
};

// The message of `handoff`, its fields cut to fit.
std::string sshd_handoff_message(const SshdHandoff& handoff);

// Reads a message; false when `message` is none: its counts do not add up,
// or it is both a hand-over and a refusal, or neither.
bool sshd_handoff_read(std::string_view message, SshdHandoff& handoff);
