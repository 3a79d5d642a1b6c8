/*
 * Flattens a handoff into a fixed head of byte counts followed by the three strings without
 * separators, and splits it again by those counts; the head is copied as raw memory, so both sides
 * must share byte order and struct layout.
 */
#include "board/ssh/sshd_handoff.h"

#include <cstring>

namespace {

// The head of a message: the byte counts of the fields that follow it, in this order, then the time.
struct SshdHandoffHead {
    uint32_t peer;
    uint32_t ready;
    uint32_t refused;
    uint32_t milliseconds;
};

static_assert(sizeof(SshdHandoffHead) == 16);

}  // namespace

std::string sshd_handoff_message(const SshdHandoff& handoff) {
    const std::string_view peer = std::string_view(handoff.peer).substr(0, SSHD_HANDOFF_PEER_MAX);
    // The peer is at most 64 bytes by now, so this cannot wrap and leaves at least 4097 bytes,
    // enough for the largest ready packet.
    const size_t room = SSHD_HANDOFF_MAX - sizeof(SshdHandoffHead) - peer.size();
    const std::string_view ready = std::string_view(handoff.ready).substr(0, room);
    const std::string_view refused = std::string_view(handoff.refused).substr(0, room - ready.size());
    const SshdHandoffHead head{static_cast<uint32_t>(peer.size()), static_cast<uint32_t>(ready.size()),
                               static_cast<uint32_t>(refused.size()), handoff.milliseconds};
    std::string message(reinterpret_cast<const char*>(&head), sizeof head);
    message += peer;
    message += ready;
    message += refused;
    return message;
}

bool sshd_handoff_read(std::string_view message, SshdHandoff& handoff) {
    SshdHandoffHead head{};
    if (message.size() < sizeof head) return false;
    std::memcpy(&head, message.data(), sizeof head);
    message.remove_prefix(sizeof head);
    // Summed in 64 bits: counts of 0xFFFFFFFF and 1 would wrap to 0 in 32 bits and match an empty
    // rest, and the substr calls below would then throw.
    if (uint64_t{head.peer} + head.ready + head.refused != message.size()) return false;
    if ((head.ready == 0) == (head.refused == 0)) return false;
    handoff.peer = message.substr(0, head.peer);
    handoff.ready = message.substr(head.peer, head.ready);
    handoff.refused = message.substr(head.peer + head.ready);
    handoff.milliseconds = head.milliseconds;
    return true;
}
