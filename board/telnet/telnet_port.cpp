#include "board/telnet/telnet_port.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// The most bytes one read takes off the socket.
constexpr size_t TELNET_READ_BYTES = 4096;

// Sets the socket up for a conversation of small writes: no Nagle delay
// between frames, and a send buffer of a fixed size (a write that finds room
// then means the caller took bytes).
void telnet_port_tune(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &CALLER_PORT_SEND_BUFFER_BYTES, sizeof CALLER_PORT_SEND_BUFFER_BYTES);
}

// Moves what the protocol queued for the caller behind what waits already;
// when nothing waits, the protocol's buffer becomes the queue without a copy.
void telnet_port_take_protocol(TelnetPort& port) {
    if (port.peer.to_send.empty()) return;
    if (port.out_sent == port.out.size()) {
        port.out.clear();
        port.out_sent = 0;
        port.out.swap(port.peer.to_send);
        return;
    }
    port.out += port.peer.to_send;
    port.peer.to_send.clear();
}

// Copies what the protocol knows of the caller's window into the port's.
void telnet_port_take_window(TelnetPort& port) {
    const TelnetPeer& peer = port.peer;
    port.window.columns = peer.columns;
    port.window.rows = peer.rows;
    port.window.terminal_type = peer.terminal_type;
    port.window.settled = telnet_peer_settled(peer);
    port.window.changes = peer.window_reports;
}

}  // namespace

void telnet_port_start(TelnetPort& port, int socket, int close_drain_ms) {
    port.socket = socket;
    port.close_drain_ms = close_drain_ms;
    telnet_port_tune(socket);
    telnet_peer_start(port.peer);
    telnet_port_take_protocol(port);
    port.port_flush();
}

bool TelnetPort::port_receive(std::string& data, size_t room) {
    char buffer[TELNET_READ_BYTES];
    // The protocol appends the data bytes it finds straight to `data`; they
    // never outnumber the bytes read, so reading at most `room` keeps within it.
    peer.data.swap(data);
    const size_t had = peer.data.size();
    while (!gone && peer.data.size() - had < room) {
        const size_t left = room - (peer.data.size() - had);
        const ssize_t n = recv(socket, buffer, std::min(left, sizeof buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            gone = true;
            break;
        }
        telnet_peer_receive(peer, buffer, static_cast<size_t>(n));
    }
    peer.data.swap(data);
    telnet_port_take_window(*this);
    telnet_port_take_protocol(*this);
    return !gone;
}

bool TelnetPort::port_send(std::string_view data) {
    if (!data.empty()) telnet_peer_send(peer, data);
    telnet_port_take_protocol(*this);
    return port_flush();
}

bool TelnetPort::port_flush() {
    while (!gone && out_sent < out.size()) {
        const ssize_t n = send(socket, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        gone = true;
    }
    if (out_sent == out.size()) {
        out.clear();
        out_sent = 0;
    }
    return !gone;
}

bool TelnetPort::port_undelivered() const {
    int unacknowledged = 0;
    return port_queued() > 0 || (ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0);
}

void TelnetPort::port_close(bool caller_gone) {
    if (socket < 0) return;
    // Our side is closed and what the caller still sends is read and dropped
    // for a short while, so that the last bytes reach the caller instead of
    // being lost to a reset.
    if (!caller_gone && !gone && shutdown(socket, SHUT_WR) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(close_drain_ms);
        char buffer[1024];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{socket, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            if (recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
        }
    }
    close(socket);
    socket = -1;
}
