#include "board/ssh/ssh_door.h"

#include "board/port/caller_text.h"
#include "board/port/serve_address.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "board/ssh/sshd_packet.h"
#include "board/ssh/sshd_protocol.h"
#include "board/ssh/sshd_wait.h"

namespace {

// How much longer than the handshake limit the node waits for the protocol
// process's first packet, which that process sends when its own limit runs out.
constexpr int SSHD_FIRST_PACKET_GRACE_MS = 2000;

// The address as the log shows it: "127.0.0.1:2323" or "[::1]:2323". The
// Closes `fd` when it is open and marks it closed.
void sshd_close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Waits for the protocol process's first packet into `packet`; false when
// none came before `deadline` or the process ended without one.
bool sshd_first_packet(int pair, SshdDeadline deadline, std::string& packet, std::string& why) {
    char buffer[SSHD_PACKET_MAX];
    for (;;) {
        pollfd fd{pair, POLLIN, 0};
        const int ready = poll(&fd, 1, sshd_ms_left(deadline));
        if (ready == 0) {
            why = "handshake not finished in time";
            return false;
        }
        if (ready < 0) continue;
        const ssize_t n = recv(pair, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            why = "the SSH handshake ended without a word";
            return false;
        }
        packet.assign(buffer, static_cast<size_t>(n));
        return true;
    }
}

// Waits for the protocol process that ended its call, killing it first when `kill_first`.
void sshd_reap(pid_t protocol, bool kill_first) {
    if (kill_first) kill(protocol, SIGKILL);
    while (waitpid(protocol, nullptr, 0) < 0 && errno == EINTR) {}
}

}  // namespace

// Takes the node's end of the pair and the protocol process serving it.
SshPort::SshPort(int pair_end, pid_t protocol_process, int drain_ms)
    : pair(pair_end), protocol(protocol_process), close_drain_ms(drain_ms) {}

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

// Output queued here, or in the pair and not yet taken by the protocol process.
bool SshPort::port_undelivered() const {
    int unread = 0;
    return port_queued() > 0 || (pair >= 0 && ioctl(pair, SIOCOUTQ, &unread) == 0 && unread > 0);
}

// Sends the last output within the drain time, then shuts the pair, so the protocol process closes the channel.
void SshPort::port_close(bool caller_gone) {
    if (pair < 0) return;
    const SshdDeadline deadline = sshd_deadline(close_drain_ms);
    while (!caller_gone && port_queued() > 0 && port_flush() && port_queued() > 0) {
        pollfd fd{pair, POLLOUT, 0};
        if (poll(&fd, 1, sshd_ms_left(deadline)) == 0) break;
    }
    // The protocol process dies with the node: the node waits until it has
    // said the last bytes, the exit status and the close to the caller and
    // ended, which closes its end of the pair.
    // Its own wait for the caller's close lasts close_drain_ms: the node waits a little longer.
    shutdown(pair, SHUT_WR);
    const SshdDeadline ended = sshd_deadline(2 * close_drain_ms);
    char rest[SSHD_PACKET_MAX];
    while (!caller_gone) {
        pollfd fd{pair, POLLIN, 0};
        if (poll(&fd, 1, sshd_ms_left(ended)) <= 0 || recv(pair, rest, sizeof rest, MSG_DONTWAIT) == 0) break;
    }
    sshd_close(pair);
}

// Takes the server's listening socket and the host key's descriptor.
SshDoor::SshDoor(int listening_socket, int key_descriptor, const ServeLimits& serve_limits)
    : key(key_descriptor), limits(serve_limits) {
    listener = listening_socket;
}

// Closes what the door still holds.
SshDoor::~SshDoor() {
    door_close();
}

// "ssh".
const char* SshDoor::door_name() const {
    return "ssh";
}

// Accepts one waiting caller, Nagle's wait off, and names its address.
bool SshDoor::door_accept(DoorArrival& arrival) {
    if (!serve_address_accept(listener, arrival.socket, arrival.peer)) return false;
    const int on = 1;
    setsockopt(arrival.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

// Forks the caller's protocol process, lets go of the socket and the key, and waits for its first packet.
DoorOpening SshDoor::door_open(DoorArrival arrival) {
    DoorOpening opening;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        sshd_close(arrival.socket);
        sshd_close(key);
        opening.refused = "no packet pair for the SSH handshake";
        return opening;
    }
    const SshdProtocolEnds protocol_ends{arrival.socket, key, ends[1], getpid()};
    const pid_t protocol = fork();
    if (protocol == 0) {
        close(ends[0]);
        sshd_protocol_run(protocol_ends, limits);
        _exit(0);
    }
    sshd_close(arrival.socket);
    sshd_close(key);
    close(ends[1]);
    if (protocol < 0) {
        close(ends[0]);
        opening.refused = "no process for the SSH handshake";
        return opening;
    }
    std::string packet;
    SshdReady ready;
    if (!sshd_first_packet(ends[0], sshd_deadline(limits.ssh_handshake_ms + SSHD_FIRST_PACKET_GRACE_MS), packet,
                           opening.refused)) {
        close(ends[0]);
        sshd_reap(protocol, true);
        return opening;
    }
    if (!sshd_packet_read_ready(packet, ready)) {
        close(ends[0]);
        const bool told = packet.size() > 1 && packet[0] == static_cast<char>(SshdPacketKind::refused);
        opening.refused = told ? packet.substr(1) : "the SSH handshake said nothing it should";
        sshd_reap(protocol, !told);
        return opening;
    }
    auto port = std::make_unique<SshPort>(ends[0], protocol, limits.close_drain_ms);
    port->window.columns = ready.columns;
    port->window.rows = ready.rows;
    port->window.terminal_type = ready.terminal_type;
    port->window.settled = true;
    opening.user = ready.user;
    opening.port = std::move(port);
    return opening;
}

// The handshake and `message` in this greeter process, which has no module.
void SshDoor::door_turn_away(DoorArrival& arrival, std::string_view busy) {
    sshd_protocol_turn_away(arrival.socket, key, caller_text_busy(busy, arrival.peer), limits);
    arrival.socket = -1;
    key = -1;
}

// Closes the host key's descriptor.
void SshDoor::door_leave() {
    sshd_close(key);
}

// Closes the listener and the host key's descriptor.
void SshDoor::door_close() {
    sshd_close(listener);
    sshd_close(key);
}
