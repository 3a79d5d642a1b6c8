#include "board/serve/node_connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>


namespace {

// How long a closing call waits for the caller to close its side.
constexpr int NODE_CLOSE_DRAIN_MS = 500;

// Milliseconds left before the idle time runs out; -1 when there is no idle limit.
int node_idle_ms_left(const NodeConnection& connection) {
    if (connection.idle_timeout_ms <= 0) return -1;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now() - connection.last_heard);
    return std::max<int>(0, connection.idle_timeout_ms - static_cast<int>(silent.count()));
}

// Reads the stop signal that is waiting; marks the shutdown.
void node_take_stop(NodeConnection& connection) {
    signalfd_siginfo info;
    if (read(connection.stop_signals, &info, sizeof info) > 0) connection.end = NodeEnd::shutdown;
}

// True when every byte sent so far has reached the caller, or the socket cannot tell.
bool node_output_delivered(const NodeConnection& connection) {
    int unacknowledged = 0;
    return ioctl(connection.socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
}

// Sends every queued byte without blocking the node for ever: while the
// caller's window is full it waits for room or a stop signal, and gives the
// call up once output has waited undelivered for the output time. Output
// counts as waiting from the first full window until all of it has reached
// the caller; a caller's kernel that takes a few bytes now and then, while
// the caller reads nothing, does not hold the node.
void node_write_queued(NodeConnection& connection) {
    if (node_output_delivered(connection)) connection.stalled = false;
    const std::string& out = connection.peer.to_send;
    size_t written = 0;
    while (written < out.size()) {
        const ssize_t n =
            send(connection.socket, out.data() + written, out.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            connection.end = NodeEnd::hang_up;
            return;
        }
        if (!connection.stalled) {
            connection.stalled = true;
            connection.stalled_since = NodeClock::now();
        }
        const auto waited = NodeClock::now() - connection.stalled_since;
        const int left =
            NODE_OUTPUT_TIMEOUT_MS - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        if (left <= 0) {
            connection.end = NodeEnd::unread;
            return;
        }
        pollfd fds[2] = {{connection.socket, POLLOUT, 0}, {connection.stop_signals, POLLIN, 0}};
        if (poll(fds, connection.stop_signals >= 0 ? 2 : 1, left) > 0 && connection.stop_signals >= 0 &&
            (fds[1].revents & POLLIN)) {
            node_take_stop(connection);
            return;
        }
        if (node_output_delivered(connection)) connection.stalled = false;
    }
}

}  // namespace

int64_t node_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count();
}

void node_connection_start(NodeConnection& connection) {
    telnet_peer_start(connection.peer);
    node_connection_send(connection, {});
}

void node_connection_receive(NodeConnection& connection) {
    if (connection.end != NodeEnd::none) return;
    const int64_t now = node_now_ms();
    const int64_t deadline = telnet_peer_deadline(connection.peer);
    if (deadline >= 0 && deadline <= now) telnet_peer_expire(connection.peer, now);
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
        telnet_peer_receive(connection.peer, buffer, static_cast<size_t>(n), node_now_ms());
    }
    if (!connection.peer.to_send.empty() && connection.end == NodeEnd::none) node_connection_send(connection, {});
}

void node_connection_wait(NodeConnection& connection, int timeout_ms) {
    if (connection.end != NodeEnd::none) return;
    const int idle_left = node_idle_ms_left(connection);
    int wait_ms = timeout_ms;
    if (idle_left >= 0 && (wait_ms < 0 || idle_left < wait_ms)) wait_ms = idle_left;
    if (const int64_t deadline = telnet_peer_deadline(connection.peer); deadline >= 0) {
        const int keys_left = static_cast<int>(std::max<int64_t>(0, deadline - node_now_ms()));
        if (wait_ms < 0 || keys_left < wait_ms) wait_ms = keys_left;
    }
    pollfd fds[2] = {{connection.socket, POLLIN, 0}, {connection.stop_signals, POLLIN, 0}};
    const int ready = poll(fds, connection.stop_signals >= 0 ? 2 : 1, wait_ms);
    if (ready > 0 && connection.stop_signals >= 0 && (fds[1].revents & POLLIN)) {
        node_take_stop(connection);
        return;
    }
    if (ready == 0 && idle_left >= 0 && node_idle_ms_left(connection) == 0) connection.end = NodeEnd::idle_timeout;
}

void node_connection_send(NodeConnection& connection, std::string_view data) {
    if (!data.empty()) telnet_peer_send(connection.peer, data);
    if (connection.end != NodeEnd::hang_up && connection.end != NodeEnd::unread) node_write_queued(connection);
    connection.peer.to_send.clear();
}

void node_connection_close(NodeConnection& connection) {
    if (connection.socket < 0) return;
    if (connection.end != NodeEnd::hang_up && connection.end != NodeEnd::unread &&
        shutdown(connection.socket, SHUT_WR) == 0) {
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
