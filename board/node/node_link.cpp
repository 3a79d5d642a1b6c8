#include "board/node/node_link.h"

#include <malloc.h>

#include <algorithm>

#include "board/pc/pc_console.h"

namespace {

constexpr uint8_t NODE_ESC = 0x1B;

// The next byte for the module without taking it: a replayed one first,
// then the caller's; false when none waits.
bool node_link_peek(NodeLink& link, uint8_t& byte) {
    if (link.replayed < link.replay.size()) {
        byte = static_cast<uint8_t>(link.replay[link.replayed]);
        return true;
    }
    return node_input_peek(link.connection, byte);
}

// Takes the byte node_link_peek gave, keeping it for a new run.
void node_link_take_byte(NodeLink& link, uint8_t byte) {
    if (link.replayed < link.replay.size()) {
        ++link.replayed;
    } else {
        node_input_take(link.connection);
    }
    if (link.taken.size() < NODE_LINK_KEPT_KEYS) {
        link.taken.push_back(static_cast<char>(byte));
    } else {
        link.taken_whole = false;
    }
}

// True when the caller has told a window size other than the screen's
// since the link last looked; a size told again changes nothing.
bool node_link_resized(NodeLink& link) {
    const CallerWindow& window = link.connection.port->window;
    if (window.changes == link.window_seen) return false;
    link.window_seen = window.changes;
    const int16_t columns = node_screen_side(window.columns, link.encoder.options.columns);
    const int16_t rows = node_screen_side(window.rows, link.encoder.options.rows);
    return columns != link.encoder.options.columns || rows != link.encoder.options.rows;
}

}  // namespace

int16_t node_screen_side(uint16_t told, int16_t fallback) {
    if (told == 0) return fallback;
    return static_cast<int16_t>(std::min<int>(told, PC_MAX_SIDE));
}

void node_link_begin_run(NodeLink& link, std::string replay) {
    link.replay = std::move(replay);
    link.replayed = 0;
    link.taken.clear();
    link.taken_whole = true;
    link.resized = false;
    link.behind_esc = false;
}

namespace {

// The next input event for the module; the port is asked for bytes only
// when `receive` and none is held.
bool node_link_next(NodeLink& link, LinkEvent& event, bool receive) {
    NodeConnection& connection = link.connection;
    uint8_t byte;
    bool waiting = node_link_peek(link, byte);
    if (!waiting) {
        if (receive) {
            node_connection_receive(connection);
        } else {
            node_connection_settle(connection);
        }
        waiting = node_link_peek(link, byte);
    }
    // Keys that arrived before a hang-up are still read; the end comes once none waits.
    if (!waiting && connection.end != NodeEnd::none) {
        event = {LinkEvent::Kind::end, 0};
        return true;
    }
    if (connection.end == NodeEnd::none && node_link_resized(link)) {
        link.resized = true;
        event = {LinkEvent::Kind::end, 0};
        return true;
    }
    if (waiting && link.behind_esc && byte == NODE_ESC && connection.end != NodeEnd::none) {
        event = {LinkEvent::Kind::end, 0};
        return true;
    }
    if (!waiting || (link.behind_esc && byte == NODE_ESC)) return false;
    node_link_take_byte(link, byte);
    event = {LinkEvent::Kind::remote_byte, byte};
    return true;
}

}  // namespace

bool NodeLink::link_take(LinkEvent& event) {
    return node_link_next(*this, event, true);
}

bool NodeLink::link_take_held(LinkEvent& event) {
    return node_link_next(*this, event, false);
}

void NodeLink::link_behind_esc(bool waiting) {
    behind_esc = waiting;
}

void NodeLink::link_wait(int timeout_ms) {
    // A node spends its life waiting for its caller's next key. Before the
    // first such wait it hands the heap pages it has freed back to the
    // kernel (the scratch run's screen, the opening's buffers, pages it
    // shared with the server until it wrote them), which would otherwise stay
    // its own for the whole call.
    if (timeout_ms < 0 && !heap_trimmed) {
        malloc_trim(0);
        heap_trimmed = true;
    }
    node_connection_wait(connection, timeout_ms);
}

void NodeLink::link_frame(VirtualPc& pc, bool module_running) {
    node_link_send_frame(*this, pc, module_running);
}

void node_link_send_frame(NodeLink& link, VirtualPc& pc, bool module_running) {
    link.frame.clear();
    screen_encoder_frame(link.encoder, pc, module_running, link.frame);
    if (link.frame.empty()) return;
    node_connection_send(link.connection, link.frame);
    node_watch_frame(link.connection.watch);
}
