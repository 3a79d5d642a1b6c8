#include "board/ssh/ssh_door.h"

#include "board/port/caller_text.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "board/port/descriptor_passing.h"
#include "board/ssh/sshd_handoff.h"
#include "board/ssh/sshd_packet.h"
#include "board/ssh/sshd_wait.h"

namespace {

// Closes `fd` when it is open and marks it closed.
void sshd_close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Sends `text` to the front as data packets, as far as the pair takes them without waiting.
void sshd_say(int pair, std::string_view text) {
    while (!text.empty()) {
        const std::string packet = sshd_packet_data(text);
        if (send(pair, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(packet.size() - 1);
    }
}

}  // namespace

// Takes the node's end of the pair.
SshPort::SshPort(int pair_end, int drain_ms) : pair(pair_end), close_drain_ms(drain_ms) {}

// Closes the pair end when port_close has not.
SshPort::~SshPort() {
    sshd_close(pair);
}

// The pair end, readable when a packet waits.
int SshPort::port_descriptor() const {
    return pair;
}

// Takes data packets (as much as there is room for; the rest is kept) and size packets.
bool SshPort::port_receive(std::string& data, size_t room) {
    const size_t kept = std::min(room, pending.size());
    data.append(pending, 0, kept);
    pending.erase(0, kept);
    room -= kept;
    while (room > 0 && pair >= 0) {
        // A data packet lands straight in `data`; what is beyond the room is kept for the next call.
        const size_t had = data.size();
        data.resize(had + SSHD_PACKET_MAX - 1);
        char kind = 0;
        iovec parts[2] = {{&kind, 1}, {data.data() + had, SSHD_PACKET_MAX - 1}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t n = recvmsg(pair, &message, MSG_DONTWAIT);
        const size_t length = n > 0 ? static_cast<size_t>(n) - 1 : 0;
        const std::string packet = kind == static_cast<char>(SshdPacketKind::data) || n <= 0
                                       ? std::string()
                                       : std::string(1, kind) + data.substr(had, length);
        data.resize(kind == static_cast<char>(SshdPacketKind::data) && n > 0 ? had + length : had);
        if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        if ((message.msg_flags & MSG_TRUNC) != 0) continue;
        if (kind == static_cast<char>(SshdPacketKind::data)) {
            const size_t taken = std::min(room, length);
            pending.append(data, had + taken, length - taken);
            data.resize(had + taken);
            room -= taken;
        } else if (sshd_packet_read_size(packet, window.columns, window.rows)) {
            ++window.changes;
        }
    }
    return pair >= 0;
}

// Queues `data` and sends what the pair takes.
bool SshPort::port_send(std::string_view data) {
    if (queued.empty()) {
        // Nothing waits: the bytes go from the caller's buffer, and only what does not fit is queued.
        std::string_view rest = data;
        while (!rest.empty()) {
            const size_t length = std::min(rest.size(), SSHD_PACKET_DATA_MAX);
            char kind = static_cast<char>(SshdPacketKind::data);
            iovec parts[2] = {{&kind, 1}, {const_cast<char*>(rest.data()), length}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            if (sendmsg(pair, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                break;
            }
            rest.remove_prefix(length);
        }
        queued.append(rest);
        return pair >= 0;
    }
    queued.append(data);
    return port_flush();
}

// Sends queued output as data packets while the pair takes them.
bool SshPort::port_flush() {
    if (pair < 0) return false;
    bool open = true;
    while (queued_from < queued.size()) {
        const size_t length = std::min(queued.size() - queued_from, SSHD_PACKET_DATA_MAX);
        char kind = static_cast<char>(SshdPacketKind::data);
        iovec parts[2] = {{&kind, 1}, {queued.data() + queued_from, length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        if (sendmsg(pair, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EINTR) continue;
            open = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        queued_from += length;
    }
    queued.erase(0, queued_from);
    queued_from = 0;
    return open;
}

// Bytes queued and not yet in the pair.
size_t SshPort::port_queued() const {
    return queued.size() - queued_from;
}

// Output queued here, or in the pair and not yet taken by the front.
bool SshPort::port_undelivered() const {
    int unread = 0;
    return port_queued() > 0 || (pair >= 0 && ioctl(pair, SIOCOUTQ, &unread) == 0 && unread > 0);
}

// Sends the last output within the drain time, then shuts the pair, so the front closes the channel.
void SshPort::port_close(bool caller_gone) {
    if (pair < 0) return;
    const SshdDeadline deadline = sshd_deadline(close_drain_ms);
    while (!caller_gone && port_queued() > 0 && port_flush() && port_queued() > 0) {
        pollfd fd{pair, POLLOUT, 0};
        if (poll(&fd, 1, sshd_ms_left(deadline)) == 0) break;
    }
    // The node waits until the front has said the last bytes, the exit
    // status and the close to the caller, and closed its end of the pair.
    // The front's own wait for the caller's close lasts close_drain_ms: the node waits a little longer.
    shutdown(pair, SHUT_WR);
    const SshdDeadline ended = sshd_deadline(2 * close_drain_ms);
    char rest[SSHD_PACKET_MAX];
    while (!caller_gone) {
        pollfd fd{pair, POLLIN, 0};
        if (poll(&fd, 1, sshd_ms_left(ended)) <= 0 || recv(pair, rest, sizeof rest, MSG_DONTWAIT) == 0) break;
    }
    sshd_close(pair);
}

// A node's door: it holds nothing of the server's.
SshDoor::SshDoor(const ServeLimits& serve_limits) : limits(serve_limits) {}

// Takes the front's socket as the listener, and what a front to come needs.
SshDoor::SshDoor(const SshdFrontProcess& running, int listening_socket, int key_descriptor, SshdFrontStart start,
                 const ServeLimits& serve_limits)
    : front(running.pid), accepts(listening_socket), key(key_descriptor), start_front(start), limits(serve_limits) {
    listener = running.socket;
}

// Closes what the door still holds.
SshDoor::~SshDoor() {
    door_close();
}

// "ssh".
const char* SshDoor::door_name() const {
    return "ssh";
}

// Takes the front's next message: a caller handed over, with its pair's end, or one it refused.
bool SshDoor::door_accept(DoorArrival& arrival) {
    while (listener >= 0) {
        std::string bytes(SSHD_HANDOFF_MAX + 1, '\0');
        const PortReceived received = port_receive_descriptor(listener, bytes, MSG_DONTWAIT);
        if (received.count < 0 && errno == EINTR) continue;
        if (received.count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (received.count <= 0) {
            if (received.descriptor >= 0) close(received.descriptor);
            sshd_close(listener);
            return false;
        }
        // Every descriptor that came is taken; one is kept only for a message that makes sense.
        SshdHandoff handoff;
        const bool whole = received.whole && sshd_handoff_read(std::string_view(bytes.data(), static_cast<size_t>(received.count)), handoff);
        const bool handed_over = whole && received.descriptor >= 0 && !handoff.ready.empty();
        const bool refused = whole && received.descriptor < 0 && !handoff.refused.empty();
        if (!handed_over && !refused) {
            if (received.descriptor >= 0) close(received.descriptor);
            continue;
        }
        ++handed;
        arrival = {};
        arrival.socket = received.descriptor;
        arrival.peer = handoff.peer;
        arrival.handed = handoff.ready;
        arrival.refused = handoff.refused;
        arrival.seconds = handoff.milliseconds / 1000.0;
        return true;
    }
    return false;
}

// Opens the call the front handed over: the pair's end becomes the port, with what the ready packet told.
DoorOpening SshDoor::door_open(DoorArrival arrival) {
    DoorOpening opening;
    SshdReady ready;
    if (!sshd_packet_read_ready(arrival.handed, ready)) {
        sshd_close(arrival.socket);
        opening.refused = "the SSH front said nothing it should";
        return opening;
    }
    auto port = std::make_unique<SshPort>(arrival.socket, limits.close_drain_ms);
    port->window.columns = ready.columns;
    port->window.rows = ready.rows;
    port->window.terminal_type = ready.terminal_type;
    port->window.settled = true;
    opening.user = ready.user;
    opening.port = std::move(port);
    return opening;
}

// Hands the front `busy` for the caller and closes the pair: the front says it, then the close.
void SshDoor::door_turn_away(DoorArrival& arrival, std::string_view busy) {
    sshd_say(arrival.socket, caller_text_busy(busy, arrival.peer));
    sshd_close(arrival.socket);
}

// Closes the SSH listener and the host key's descriptor, which only a front needs.
void SshDoor::door_leave() {
    sshd_close(accepts);
    sshd_close(key);
}

// Starts a new front on the kept listener and key, unless the one that
// ended never served a caller: a front that cannot even do that would only
// end again. A door that starts none closes its listener, so callers are
// refused at once instead of waiting in its queue.
bool SshDoor::door_restart() {
    sshd_close(listener);
    SshdFrontProcess running;
    std::string error;
    if (handed == 0 || accepts < 0 || key < 0 || start_front == nullptr ||
        !start_front(accepts, key, limits, running, error)) {
        door_leave();
        return false;
    }
    front = running.pid;
    listener = running.socket;
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    handed = 0;
    return true;
}

// Closes the front's socket, ends the front, and closes the listener and the key.
void SshDoor::door_close() {
    sshd_close(listener);
    if (front > 0) {
        kill(front, SIGTERM);
        while (waitpid(front, nullptr, 0) < 0 && errno == EINTR) {}
    }
    front = -1;
    sshd_close(accepts);
    sshd_close(key);
}
