#include "board/node/node_connection.h"

#include "board/node/node_report.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The most bytes the key reader holds back and hands on later (a lone ESC, Alt's ESC before it).
constexpr size_t NODE_KEYS_HELD_MAX = 4;

// Milliseconds from now until `deadline_ms` on the node's clock, at least 0; -1 for no deadline.
int node_ms_until(int64_t deadline_ms) {
    if (deadline_ms < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(deadline_ms - node_now_ms(), 0, INT32_MAX));
}

// The shorter of two waits, where -1 is no limit.
int node_shorter(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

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

// Takes the orders waiting on the node's channel: a hang-up ends the call,
// a watcher is taken. What makes no sense is skipped; a channel the server
// has closed is heeded no more.
void node_take_orders(NodeConnection& connection) {
    for (;;) {
        NodeOrder order = NodeOrder::hang_up;
        int watcher = -1;
        const PortRead read = node_order_read(connection.channel, order, watcher);
        if (read == PortRead::none) return;
        if (read == PortRead::refused) continue;
        if (read != PortRead::taken) {
            connection.channel = -1;
            return;
        }
        if (order == NodeOrder::watch)
            node_watch_start(connection.watch, watcher);
        else if (connection.end == NodeEnd::none)
            connection.end = NodeEnd::sysop;
    }
}

// Drops the keys the module has taken from the front of `input`, once
// they are half of what it may hold, so that it never grows past its bound.
void node_input_compact(NodeConnection& connection) {
    if (connection.input_taken == connection.input.size()) {
        connection.input.clear();
        connection.input_taken = 0;
    } else if (connection.input_taken >= NODE_INPUT_CAPACITY / 2) {
        connection.input.erase(0, connection.input_taken);
        connection.input_taken = 0;
    }
}

// Waits on the port (for input, and for room when `for_room`) and the stop
// signals for up to `wait_ms`, then does the door's timed work when it is
// due. Returns poll's count of ready descriptors.
int node_poll(NodeConnection& connection, bool for_room, int wait_ms) {
    CallerPort& port = *connection.port;
    wait_ms = node_shorter(wait_ms, node_ms_until(port.port_deadline_ms()));
    // The port first, then the stop signals, the channel and the watcher, where each is heeded.
    pollfd fds[4] = {{port.port_descriptor(), static_cast<short>(POLLIN | (for_room ? POLLOUT : 0)), 0}};
    nfds_t count = 1;
    const auto heed = [&](int fd, short events) {
        if (fd < 0) return static_cast<nfds_t>(0);
        fds[count] = {fd, events, 0};
        return count++;
    };
    const nfds_t stop = heed(connection.stop_signals, POLLIN);
    const nfds_t orders = heed(connection.channel, POLLIN);
    const nfds_t watcher = heed(node_watch_waiting(connection.watch) ? connection.watch.socket : -1, POLLOUT);
    const int ready = poll(fds, count, wait_ms);
    if (ready > 0 && stop > 0 && (fds[stop].revents & POLLIN)) node_take_stop(connection);
    if (ready > 0 && orders > 0 && fds[orders].revents != 0) node_take_orders(connection);
    if (ready > 0 && watcher > 0 && fds[watcher].revents != 0) node_watch_flush(connection.watch);
    const int64_t due = port.port_deadline_ms();
    if (connection.end == NodeEnd::none && due >= 0 && due <= node_now_ms() && !port.port_service(node_now_ms()))
        connection.end = NodeEnd::hang_up;
    return ready;
}

}  // namespace

int64_t node_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count();
}

void node_connection_settle(NodeConnection& connection) {
    node_input_compact(connection);
    caller_keys_expire(connection.keys, node_now_ms(), connection.input);
}

void node_connection_receive(NodeConnection& connection) {
    if (connection.end != NodeEnd::none) return;
    const int64_t now = node_now_ms();
    node_connection_settle(connection);
    // Read only while the queue has room, so that a flood waits in the
    // door's and the kernel's buffers (and then the caller's) rather than
    // here; the room leaves space for the ESCs the key reader still holds,
    // so that no byte of a key is ever dropped.
    const size_t held = connection.input.size() - connection.input_taken;
    const size_t free = held < NODE_INPUT_CAPACITY ? NODE_INPUT_CAPACITY - held : 0;
    const size_t room = free > NODE_KEYS_HELD_MAX ? free - NODE_KEYS_HELD_MAX : 0;
    connection.received.clear();
    const bool alive = room == 0 || connection.port->port_receive(connection.received, room);
    if (!connection.received.empty()) {
        connection.last_heard = NodeClock::now();
        for (const char byte : connection.received)
            caller_keys_feed(connection.keys, static_cast<uint8_t>(byte), now, connection.input);
    }
    if (!alive) {
        connection.end = NodeEnd::hang_up;
        return;
    }
    // The door may owe the caller answers of its own (telnet negotiation).
    if (connection.port->port_queued() > 0) node_connection_send(connection, {});
}

void node_connection_wait(NodeConnection& connection, int timeout_ms) {
    if (connection.end != NodeEnd::none) return;
    // Keys the door read on while a frame went out never show on its
    // descriptor: they are taken now, not waited for until the caller's next message.
    if (connection.port->port_holds_input()) {
        node_connection_receive(connection);
        return;
    }
    // A key whose time is over is settled now, not waited for again.
    caller_keys_expire(connection.keys, node_now_ms(), connection.input);
    const int idle_left = node_idle_ms_left(connection);
    int wait_ms = node_shorter(timeout_ms, idle_left);
    wait_ms = node_shorter(wait_ms, node_ms_until(caller_keys_deadline(connection.keys)));
    const int ready = node_poll(connection, false, wait_ms);
    if (ready == 0 && connection.end == NodeEnd::none && idle_left >= 0 && node_idle_ms_left(connection) == 0)
        connection.end = NodeEnd::idle_timeout;
}

void node_connection_send(NodeConnection& connection, std::string_view data) {
    if (connection.end == NodeEnd::hang_up || connection.end == NodeEnd::unread) return;
    CallerPort& port = *connection.port;
    // Output counts as waiting from the first time the port could not move
    // it all on until all of it has reached the caller; a caller's kernel
    // that takes a few bytes now and then, while the caller reads nothing,
    // does not hold the node.
    if (!port.port_undelivered()) connection.stalled = false;
    if (!port.port_send(data)) {
        connection.end = NodeEnd::hang_up;
        return;
    }
    while (port.port_queued() > 0) {
        if (!connection.stalled) {
            connection.stalled = true;
            connection.stalled_since = NodeClock::now();
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now() - connection.stalled_since);
        const int limit = connection.reported_over ? std::min(connection.limits->unread_ms, connection.limits->close_drain_ms)
                                                   : connection.limits->unread_ms;
        const int left = limit - static_cast<int>(waited.count());
        if (left <= 0) {
            connection.end = NodeEnd::unread;
            return;
        }
        const NodeEnd before = connection.end;
        node_poll(connection, true, left);
        if (connection.end != before && connection.end != NodeEnd::none) return;
        if (!port.port_flush()) {
            connection.end = NodeEnd::hang_up;
            return;
        }
        if (!port.port_undelivered()) connection.stalled = false;
    }
}

bool node_input_peek(const NodeConnection& connection, uint8_t& byte) {
    if (connection.input_taken == connection.input.size()) return false;
    byte = static_cast<uint8_t>(connection.input[connection.input_taken]);
    return true;
}

void node_input_take(NodeConnection& connection) {
    ++connection.input_taken;
}

void node_connection_close(NodeConnection& connection) {
    node_watch_end(connection.watch);
    connection.port->port_close(connection.end == NodeEnd::hang_up || connection.end == NodeEnd::unread);
}
