#include "board/serve/serve_spawn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/port/descriptor_passing.h"

namespace {

// The fixed part of a SpawnOpen as it travels; the peer, the agent and the
// bytes handed over follow it, in that order.
struct SpawnOpenHead {
    uint8_t door;
    int32_t number;
    uint32_t peer_size;
    uint32_t agent_size;
    uint32_t handed_size;
};

// The largest SpawnOpen: a web caller's request handed over is bounded by
// the web door (8 KiB), the peer and the agent by the log.
constexpr size_t SPAWN_OPEN_MAX = 32 * 1024;

}  // namespace

bool spawn_send_open(int channel, const SpawnOpen& open) {
    const DoorArrival& arrival = open.arrival;
    const SpawnOpenHead head{open.door, open.number, static_cast<uint32_t>(arrival.peer.size()),
                             static_cast<uint32_t>(arrival.agent.size()), static_cast<uint32_t>(arrival.handed.size())};
    std::string message(reinterpret_cast<const char*>(&head), sizeof head);
    message += arrival.peer;
    message += arrival.agent;
    message += arrival.handed;
    if (message.size() > SPAWN_OPEN_MAX) return false;
    for (;;) {
        const ssize_t sent = port_send_descriptor(channel, message, arrival.socket, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(message.size())) return true;
        if (errno != EINTR) return false;
    }
}

bool spawn_receive_open(int channel, SpawnOpen& open) {
    // Untouched until a message comes: a node forked ahead that takes its
    // caller with it makes only the pages the message fills its own.
    static char message[SPAWN_OPEN_MAX];
    PortReceived received;
    while ((received = port_receive_descriptor(channel, message, 0)).count < 0 && errno == EINTR) {
    }
    const ssize_t n = received.count;
    const int socket = received.descriptor;
    SpawnOpenHead head{};
    const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
    if (size >= sizeof head) std::memcpy(&head, message, sizeof head);
    const size_t total = sizeof head + static_cast<size_t>(head.peer_size) + head.agent_size + head.handed_size;
    if (!received.whole || size < sizeof head || total != size || socket < 0) {
        if (socket >= 0) close(socket);
        return false;
    }
    open.door = head.door;
    open.number = head.number;
    const char* at = message + sizeof head;
    open.arrival = DoorArrival{};
    open.arrival.socket = socket;
    open.arrival.peer.assign(at, head.peer_size);
    at += head.peer_size;
    open.arrival.agent.assign(at, head.agent_size);
    at += head.agent_size;
    open.arrival.handed.assign(at, head.handed_size);
    return true;
}

bool spawn_send_note(int channel, const SpawnNote& note, int descriptor) {
    const std::string_view bytes(reinterpret_cast<const char*>(&note), sizeof note);
    for (;;) {
        if (port_send_descriptor(channel, bytes, descriptor, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof note))
            return true;
        if (errno != EINTR) return false;
    }
}

int spawn_receive_note(int channel, SpawnNote& note, int& descriptor) {
    char bytes[sizeof note];
    for (;;) {
        const PortReceived received = port_receive_descriptor(channel, bytes, MSG_DONTWAIT);
        descriptor = received.descriptor;
        if (received.count == static_cast<ssize_t>(sizeof note) && received.whole) {
            std::memcpy(&note, bytes, sizeof note);
            return 1;
        }
        if (received.count == 0) return -1;
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
        if (received.count > 0) continue;  // a note of another size makes no sense and is skipped
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}
