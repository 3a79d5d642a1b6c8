#include "board/node/node_watch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "board/encoder/attribute_sgr.h"
#include "board/encoder/screen_encoder.h"
#include "board/port/control_message.h"
#include "board/port/port_message.h"

namespace {

// Sends `frame` as one message without waiting: true when it went or the
// watcher is gone (let go), false when the watcher has no room for it now.
bool node_watch_send(NodeWatch& watch, const std::string& frame) {
    const std::string_view field(frame);
    if (port_message_send_fields(watch.socket, static_cast<uint16_t>(ControlType::frame), {&field, 1}, -1,
                                 MSG_DONTWAIT))
        return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    // A watcher who left, or a screen too large for one message, ends the watch.
    node_watch_end(watch);
    return true;
}

}  // namespace

std::string node_watch_screen(const VirtualPc& pc) {
    std::string out = "\x1b[?25l";
    uint16_t attribute = ENCODER_ATTRIBUTE_UNKNOWN;
    for (int16_t row = 0; row < pc.rows; ++row) {
        out += "\x1b[" + std::to_string(row + 1) + ";1H";
        for (int16_t column = 0; column < pc.columns; ++column) {
            const PcCell cell = screen_encoder_sent_form(pc.cells[static_cast<size_t>(row * pc.columns + column)]);
            sgr_append_change(attribute, cell.attribute, out);
            attribute = cell.attribute;
            screen_encoder_append_glyph(EncoderCharset::utf8, cell.character, out);
        }
    }
    out += "\x1b[0m\x1b[" + std::to_string(pc.cursor_row + 1) + ";" + std::to_string(pc.cursor_column + 1) +
           "H\x1b[?25h";
    return out;
}

void node_watch_start(NodeWatch& watch, int socket) {
    node_watch_end(watch);
    watch.socket = socket;
    node_watch_frame(watch);
}

void node_watch_frame(NodeWatch& watch) {
    if (watch.socket < 0 || watch.pc == nullptr) return;
    std::string frame = node_watch_screen(*watch.pc);
    // A frame the watcher has no room for replaces any held before: only the latest is worth sending.
    if (node_watch_send(watch, frame))
        watch.held.clear();
    else
        watch.held = std::move(frame);
}

bool node_watch_waiting(const NodeWatch& watch) {
    return watch.socket >= 0 && !watch.held.empty();
}

void node_watch_flush(NodeWatch& watch) {
    if (!node_watch_waiting(watch)) return;
    if (node_watch_send(watch, watch.held)) watch.held.clear();
}

void node_watch_end(NodeWatch& watch) {
    if (watch.socket >= 0) close(watch.socket);
    watch.socket = -1;
    watch.held.clear();
}
