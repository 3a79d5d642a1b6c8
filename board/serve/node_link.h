// The BoardLink of a telnet caller: the session takes the caller's keys from
// it, waits on its socket, and hands it each frame of the screen, which it
// encodes for the caller's terminal and sends in one write. While the module
// waits behind a lone ESC, a key that begins with ESC is held back until the
// wait is over, so that the module reads the Esc key and that key apart.
#pragma once

#include <string>

#include "board/encoder/screen_encoder.h"
#include "board/serve/node_connection.h"
#include "board/session/board_link.h"

struct NodeLink final : BoardLink {
    NodeConnection& connection;
    ScreenEncoder encoder;
    std::string frame;  // the bytes of the frame being built, reused
    bool behind_esc = false;  // the module may be inside its wait behind an ESC

    explicit NodeLink(NodeConnection& caller) : connection(caller) {}
    bool link_take(LinkEvent& event) override;
    void link_wait(int timeout_ms) override;
    void link_frame(VirtualPc& pc, bool module_running) override;
    void link_behind_esc(bool waiting) override;
};

// Sends the bytes of one frame of `pc` (what changed since the last one).
void node_link_send_frame(NodeLink& link, VirtualPc& pc, bool module_running);
