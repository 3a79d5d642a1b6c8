// The BoardLink of a caller on a node: the session takes the caller's keys
// from it, waits on the caller's port, and hands it each frame of the screen,
// which it encodes for the caller's terminal and sends in one write. While
// the module waits behind a lone ESC, a key that begins with ESC is held back
// until the wait is over, so that the module reads the Esc key and that key
// apart. A window change while the module runs ends the run, so that the
// node asks the question afresh at the new size; the keys the module read
// meanwhile are kept, to be handed to the new run first.
#pragma once

#include <cstdint>
#include <string>

#include "board/encoder/screen_encoder.h"
#include "board/node/node_connection.h"
#include "board/session/board_link.h"

// The most keys of one question kept for a new run after a window change.
inline constexpr size_t NODE_LINK_KEPT_KEYS = 4096;

struct NodeLink final : BoardLink {
    NodeConnection& connection;
    ScreenEncoder encoder;
    std::string frame;        // the bytes of the frame being built, reused
    bool behind_esc = false;  // the module may be inside its wait behind an ESC
    uint32_t window_seen = 0; // the port's count of window changes the screen follows
    bool resized = false;     // the run ended for a window change
    std::string taken;        // the bytes this question's run has read, in order
    bool taken_whole = true;  // `taken` holds every one of them
    std::string replay;       // bytes a new run reads before the caller's
    size_t replayed = 0;      // of `replay`, the bytes read
    bool heap_trimmed = false; // the freed heap went back to the kernel before the first wait for a key

    explicit NodeLink(NodeConnection& caller) : connection(caller) {}
    bool link_take(LinkEvent& event) override;
    bool link_take_held(LinkEvent& event) override;
    void link_wait(int timeout_ms) override;
    void link_frame(VirtualPc& pc, bool module_running) override;
    void link_behind_esc(bool waiting) override;
};

// One side of the node's screen from the caller's window: `fallback` when
// the window was not told, at most the largest screen the virtual PC has.
int16_t node_screen_side(uint16_t told, int16_t fallback);

// Starts a question's run: nothing read yet; `replay` is read first.
void node_link_begin_run(NodeLink& link, std::string replay);

// Sends the bytes of one frame of `pc` (what changed since the last one).
void node_link_send_frame(NodeLink& link, VirtualPc& pc, bool module_running);
