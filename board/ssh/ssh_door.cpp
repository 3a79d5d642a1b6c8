#include "board/ssh/ssh_door.h"

#include "board/port/caller_text.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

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
    while (!text.empty() && sshd_packet_send_data(pair, text))
        text.remove_prefix(std::min(text.size(), SSHD_PACKET_DATA_MAX));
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
        SshdPacket packet;
        const PortRead read = sshd_packet_read(pair, SshdPacketEnd::node, packet);
        if (read == PortRead::none) return true;
        if (read == PortRead::closed || read == PortRead::failed) return false;
        if (read == PortRead::refused) continue;
        if (packet.type == SSHD_PACKET_SIZE) {
            window.columns = packet.columns;
            window.rows = packet.rows;
            ++window.changes;
            continue;
        }
        // What is beyond the room is kept for the next call.
        const size_t taken = std::min(room, packet.data.size());
        data.append(packet.data.substr(0, taken));
        pending.append(packet.data.substr(taken));
        room -= taken;
    }
    return pair >= 0;
}

// Queues `data` and sends what the pair takes.
bool SshPort::port_send(std::string_view data) {
    if (queued.empty()) {
        // Nothing waits: the bytes go from the caller's buffer, and only what does not fit is queued.
        std::string_view rest = data;
        while (!rest.empty()) {
            if (!sshd_packet_send_data(pair, rest)) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                break;
            }
            rest.remove_prefix(std::min(rest.size(), SSHD_PACKET_DATA_MAX));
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
        if (!sshd_packet_send_data(pair, std::string_view(queued).substr(queued_from, length))) {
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
    SshdPacket rest;
    while (!caller_gone) {
        pollfd fd{pair, POLLIN, 0};
        if (poll(&fd, 1, sshd_ms_left(ended)) <= 0 ||
            sshd_packet_read(pair, SshdPacketEnd::node, rest) == PortRead::closed)
            break;
    }
    sshd_close(pair);
}

// A node's door: it holds nothing of the server's.
SshDoor::SshDoor(const ServeLimits& serve_limits) : limits(serve_limits) {}

// Takes the front's socket as the listener, and what a front to come needs.
SshDoor::SshDoor(const SshdFrontProcess& running, int listening_socket, int key_descriptor, SshdFrontStart start,
                 const SshdFrontOptions& options, const ServeLimits& serve_limits)
    : front(running.pid), accepts(listening_socket), key(key_descriptor), start_front(start), front_options(options),
      limits(serve_limits) {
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

// Takes the front's next message: a caller handed over, with its pair's end, one it refused, or a note for the log.
bool SshDoor::door_accept(DoorArrival& arrival) {
    while (listener >= 0) {
        const PortRead read = sshd_handoff_read(listener, arrival);
        if (read == PortRead::none) return false;
        if (read == PortRead::refused) continue;
        if (read == PortRead::taken) {
            if (arrival.note.empty()) ++handed;
            return true;
        }
        sshd_close(listener);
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
        !start_front(accepts, key, limits, front_options, running, error)) {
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
