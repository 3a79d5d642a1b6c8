#include "board/serve/node_call.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "board/pc/pc_console.h"
#include "board/serve/node_link.h"
#include "board/serve/serve_log.h"
#include "board/serve/serve_text.h"
#include "board/session/session.h"
#include "board/telnet/terminal_charset.h"

namespace {

// What every call starts with, after the telnet opening: cursor keys and
// the keypad in normal mode (so they arrive as ESC [ x and digits, not as
// ESC O x), then the screen cleared in the virtual PC's own blank, light
// grey on black, so that every cell the caller sees has the PC's colours
// whatever the terminal's own background is; cursor home.
constexpr std::string_view NODE_CALL_OPENING = "\x1b[?1l\x1b>\x1b[0;37;40m\x1b[2J\x1b[H";
// A fresh screen for a new window size: cleared in the PC's blank as at the start, cursor home.
constexpr std::string_view NODE_CALL_CLEAR = "\x1b[0;37;40m\x1b[2J\x1b[H";

constexpr uint8_t NODE_NORMAL_ATTRIBUTE = 0x07;

// Waits until the caller has told its window size and terminal type, or the
// negotiation wait is over; data bytes that arrive meanwhile are kept.
void node_await_negotiation(NodeConnection& connection) {
    const auto deadline = NodeClock::now() + std::chrono::milliseconds(NODE_NEGOTIATION_WAIT_MS);
    while (!telnet_peer_settled(connection.peer) && connection.end == NodeEnd::none) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NodeClock::now());
        if (left.count() <= 0) return;
        node_connection_wait(connection, static_cast<int>(left.count()));
        node_connection_receive(connection);
    }
}

// One side of the node's screen from the caller's window: the default when
// the window was not told, at most the largest screen the virtual PC has.
int16_t node_screen_side(uint16_t told, int16_t fallback) {
    if (told == 0) return fallback;
    return static_cast<int16_t>(std::min<int>(told, PC_MAX_SIDE));
}

// The socket's send buffer: room for many frames of a prompt. Fixed, so that
// the kernel does not grow it for a caller who reads nothing: a write that
// finds room then means the caller took bytes.
constexpr int NODE_SEND_BUFFER_BYTES = 64 * 1024;

// Sets the socket up for a conversation of small writes: no Nagle delay
// between frames, and a send buffer of a fixed size.
void node_tune_socket(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &NODE_SEND_BUFFER_BYTES, sizeof NODE_SEND_BUFFER_BYTES);
}

// Starts a new line at the left edge in the normal attribute, unless the cursor is already there.
void node_start_line(VirtualPc& pc) {
    pc.attribute = NODE_NORMAL_ATTRIBUTE;
    if (pc.cursor_column != 0) serve_text_put(pc, "\r\n");
}

// Writes the question and leaves the cursor one blank behind it, where the bar goes.
void node_put_question(VirtualPc& pc, const std::string& question) {
    node_start_line(pc);
    serve_text_put(pc, question);
    serve_text_put(pc, " ");
}

// Takes a window size the caller told since the last question: the screen
// starts afresh at that size, cleared with the cursor home, as at the start of a call.
void node_follow_window(NodeConnection& connection, VirtualPc& pc, NodeLink& link, EncoderOptions& encoder_options) {
    const int16_t columns = node_screen_side(connection.peer.columns, pc.columns);
    const int16_t rows = node_screen_side(connection.peer.rows, pc.rows);
    if (columns == pc.columns && rows == pc.rows) return;
    pc_reset(pc, columns, rows, 0, 0);
    encoder_options.columns = columns;
    encoder_options.rows = rows;
    screen_encoder_init(link.encoder, encoder_options, pc);
    node_connection_send(connection, NODE_CALL_CLEAR);
}

}  // namespace

NodeOutcome node_call(int socket, int stop_signals, int node_number, const ServeOptions& options,
                      const ModuleImage& image) {
    NodeOutcome outcome;
    NodeConnection connection;
    connection.socket = socket;
    connection.stop_signals = stop_signals;
    connection.idle_timeout_ms = options.idle_timeout_s * 1000;
    node_tune_socket(socket);
    node_connection_start(connection);
    node_connection_send(connection, NODE_CALL_OPENING);
    node_await_negotiation(connection);

    const TelnetPeer& peer = connection.peer;
    VirtualPc pc;
    pc_reset(pc, node_screen_side(peer.columns, NODE_DEFAULT_COLUMNS), node_screen_side(peer.rows, NODE_DEFAULT_ROWS), 0, 0);
    NodeLink link(connection);
    EncoderOptions encoder_options;
    encoder_options.charset = terminal_charset_for(peer.terminal_type, options.charset);
    encoder_options.columns = pc.columns;
    encoder_options.rows = pc.rows;
    encoder_options.write_bottom_right = false;
    screen_encoder_init(link.encoder, encoder_options, pc);

    serve_text_put(pc, "Welcome to the board, node " + std::to_string(node_number) + ".\r\n");
    const std::string question = serve_text_cp437(options.question);
    // One load serves every question of the call; each run starts the module afresh.
    SessionModule module;
    std::string load_error;
    const bool loaded = session_load_image(image, module, load_error);
    SessionRunOptions run;
    run.arguments = options.arguments;
    run.esc_wait_ms = options.esc_wait_ms;
    run.watchdog_s = options.watchdog_s;
    while (connection.end == NodeEnd::none) {
        node_follow_window(connection, pc, link, encoder_options);
        node_put_question(pc, question);
        if (!loaded) {
            outcome.failure = load_error;
            node_start_line(pc);
            serve_text_put(pc, "Sorry, the prompt cannot start on this node.\r\n");
            break;
        }
        const SessionResult result = session_run(module, pc, run, link);
        if (result.end == SessionEnd::link_ended) break;
        if (result.end == SessionEnd::watchdog) {
            outcome.watchdog = true;
            node_start_line(pc);
            serve_text_put(pc, "Sorry, the prompt stopped answering. Please call again.\r\n");
            break;
        }
        node_start_line(pc);
        if (result.end == SessionEnd::no_answer) {
            outcome.no_answer = true;
            serve_text_put(pc, "No answer.\r\n");
            break;
        }
        const char answer = static_cast<char>(result.keystroke & 0xFF);
        outcome.answers.push_back(answer);
        serve_text_put(pc, "Your answer: ");
        serve_text_put(pc, std::string_view(&answer, 1));
        serve_text_put(pc, "\r\n");
        if (!options.repeat) break;
        node_link_send_frame(link, pc, false);
    }
    if (loaded) session_unload(module);
    outcome.end = connection.end;
    if (connection.end == NodeEnd::idle_timeout) {
        node_start_line(pc);
        serve_text_put(pc, "No key for too long, good-bye.\r\n");
    } else if (connection.end == NodeEnd::shutdown) {
        node_start_line(pc);
        serve_text_put(pc, "The board is shutting down, good-bye.\r\n");
    }
    if (connection.end != NodeEnd::hang_up && connection.end != NodeEnd::unread) {
        node_link_send_frame(link, pc, false);
        std::string last;
        screen_encoder_finish(link.encoder, last);
        node_connection_send(connection, last);
    }
    node_connection_close(connection);
    return outcome;
}

std::string node_outcome_text(const NodeOutcome& outcome) {
    std::string text;
    if (!outcome.answers.empty()) text = "answer=" + serve_log_answer_list(outcome.answers);
    const char* ended = nullptr;
    switch (outcome.end) {
    case NodeEnd::none: break;
    case NodeEnd::hang_up: ended = "hang-up"; break;
    case NodeEnd::idle_timeout: ended = "idle-timeout"; break;
    case NodeEnd::shutdown: ended = "shutdown"; break;
    case NodeEnd::unread: ended = "unread"; break;
    }
    if (!outcome.failure.empty()) ended = "failed";
    if (outcome.no_answer) ended = "no-answer";
    if (outcome.watchdog) ended = "watchdog";
    if (ended) {
        if (!text.empty()) text += ' ';
        text += "ended=";
        text += ended;
    }
    return text;
}
