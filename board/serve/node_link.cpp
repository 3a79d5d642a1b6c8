/*
 * Turns one telnet connection into the session's source of keys and its sink for frames: bytes are
 * peeked at in the telnet peer before being taken, so one can stay queued, and a frame goes out
 * only when the encoder produced something.
 */
#include "board/serve/node_link.h"

namespace {

constexpr uint8_t NODE_ESC = 0x1B;

}  // namespace

bool NodeLink::link_take(LinkEvent& event) {
    uint8_t byte;
    if (!telnet_peer_peek(connection.peer, byte)) {
        node_connection_receive(connection);
        if (!telnet_peer_peek(connection.peer, byte)) {
            if (connection.end == NodeEnd::none) return false;
            event = {LinkEvent::Kind::end, 0};
            return true;
        }
    }
    // Peeking leaves the held ESC in the peer, so a later call finds it again once `behind_esc` is
    // cleared; after the connection has ended, the end is reported instead.
    if (behind_esc && byte == NODE_ESC) {
        if (connection.end == NodeEnd::none) return false;
        event = {LinkEvent::Kind::end, 0};
        return true;
    }
    telnet_peer_take(connection.peer, byte);
    event = {LinkEvent::Kind::remote_byte, byte};
    return true;
}

void NodeLink::link_behind_esc(bool waiting) {
    behind_esc = waiting;
}

void NodeLink::link_wait(int timeout_ms) {
    node_connection_wait(connection, timeout_ms);
}

void NodeLink::link_frame(VirtualPc& pc, bool module_running) {
    node_link_send_frame(*this, pc, module_running);
}

void node_link_send_frame(NodeLink& link, VirtualPc& pc, bool module_running) {
    link.frame.clear();
    screen_encoder_frame(link.encoder, pc, module_running, link.frame);
    if (!link.frame.empty()) node_connection_send(link.connection, link.frame);
}
