#include "board/serve/node_connection.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "board/frontend/frontend_io.h"

namespace {

// How long a closing call waits for the caller to close its side.
constexpr int NODE_CLOSE_DRAIN_MS = 500;

// Milliseconds left before the idle time runs out; -1 when there is no idle limit.
int node_idle_ms_left(const NodeConnection& connection) {
    if (connection.idle_timeout_ms <= 0) return -1;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now() - connection.last_heard);
    return std::max<int>(0, connection.idle_timeout_ms - static_cast<int>(silent.count()));
}

}  // namespace

void node_connection_start(NodeConnection& connection) {
    telnet_peer_start(connection.peer);
    node_connection_send(connection, {});
}

void node_connection_receive(NodeConnection& connection) {
    if (connection.end != NodeEnd::none) return;
    char buffer[1024];
    // Read only while the queue has room for a full buffer, so that a flood
    // waits in the socket (and then the caller's) buffers rather than here.
    while (INPUT_QUEUE_CAPACITY - connection.peer.input.count >= sizeof buffer) {
        const ssize_t n = recv(connection.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            connection.end = NodeEnd::hang_up;
            break;
        }
        connection.last_heard = NodeClock::now();
        telnet_peer_receive(connection.peer, buffer, static_cast<size_t>(n));
    }
    if (!connection.peer.to_send.empty() && connection.end == NodeEnd::none) node_connection_send(connection, {});
}

void node_connection_wait(NodeConnection& connection, int timeout_ms) {
    if (connection.end != NodeEnd::none) return;
    const int idle_left = node_idle_ms_left(connection);
    int wait_ms = timeout_ms;
    if (idle_left >= 0 && (wait_ms < 0 || idle_left < wait_ms)) wait_ms = idle_left;
    pollfd fds[2] = {{connection.socket, POLLIN, 0}, {connection.stop_signals, POLLIN, 0}};
    const int ready = poll(fds, connection.stop_signals >= 0 ? 2 : 1, wait_ms);
    if (ready > 0 && connection.stop_signals >= 0 && (fds[1].revents & POLLIN)) {
        signalfd_siginfo info;
        if (read(connection.stop_signals, &info, sizeof info) > 0) connection.end = NodeEnd::shutdown;
        return;
    }
    if (ready == 0 && idle_left >= 0 && node_idle_ms_left(connection) == 0) connection.end = NodeEnd::idle_timeout;
}

void node_connection_send(NodeConnection& connection, std::string_view data) {
    if (!data.empty()) telnet_peer_send(connection.peer, data);
    if (connection.end == NodeEnd::hang_up) {
        connection.peer.to_send.clear();
        return;
    }
    if (!frontend_write_all(connection.socket, connection.peer.to_send, FrontendWrite::socket)) {
        connection.end = NodeEnd::hang_up;
    }
    connection.peer.to_send.clear();
}

void node_connection_close(NodeConnection& connection) {
    if (connection.socket < 0) return;
    if (connection.end != NodeEnd::hang_up && shutdown(connection.socket, SHUT_WR) == 0) {
        const auto deadline = NodeClock::now() + std::chrono::milliseconds(NODE_CLOSE_DRAIN_MS);
        char buffer[1024];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NodeClock::now());
            pollfd fd{connection.socket, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            if (recv(connection.socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
        }
    }
    close(connection.socket);
    connection.socket = -1;
}
