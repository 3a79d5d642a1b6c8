#include "board/node/node_call.h"

#include <algorithm>

#include "board/confine/confine.h"
#include "board/node/node_link.h"
#include "board/node/node_text.h"
#include "board/pc/pc_changes.h"
#include "board/pc/pc_console.h"
#include "board/port/caller_text.h"
#include "board/port/serve_address.h"
#include "board/encoder/terminal_charset.h"
#include "board/encoder/terminal_colours.h"

namespace {

// What every call starts with: cursor keys and the keypad in normal mode (so
// they arrive as ESC [ x and digits, not as ESC O x), then the screen cleared
// in the virtual PC's own blank, light grey on black, so that every cell the
// caller sees has the PC's colours whatever the terminal's own background
// is; cursor home.
constexpr std::string_view NODE_CALL_OPENING = "\x1b[?1l\x1b>\x1b[0;37;40m\x1b[2J\x1b[H";
// A fresh screen for a new window size: cleared in the PC's blank as at the start, cursor home.
constexpr std::string_view NODE_CALL_CLEAR = "\x1b[0;37;40m\x1b[2J\x1b[H";

// The caller's terminal handed back as the call ends, whatever the encoder
// last knew of it: attributes reset, cursor shown.
constexpr std::string_view NODE_CALL_HANDBACK = "\x1b[0m\x1b[?25h";

constexpr uint8_t NODE_NORMAL_ATTRIBUTE = 0x07;

// A link that ends a run at its first wait for a key, showing nothing: the
// module's first drawing is then on the PC, to be measured.
struct NodeMeasureLink final : BoardLink {
    bool link_take(LinkEvent& event) override {
        event = {LinkEvent::Kind::end, 0};
        return true;
    }
    void link_wait(int) override {}
    void link_frame(VirtualPc&, bool) override {}
};

// A link that hands a run the bytes of `keys`, then ends it at its next
// wait for a key, showing nothing; it keeps time of its own, so that a wait
// behind an ESC costs no real time.
struct NodeReplayLink final : BoardLink {
    std::string_view keys;
    size_t at = 0;
    bool behind_esc = false;
    int64_t clock = 0;

    explicit NodeReplayLink(std::string_view replayed) : keys(replayed) {}
    int64_t link_clock_ms() override { return clock; }
    bool link_take(LinkEvent& event) override {
        if (at < keys.size()) {
            if (behind_esc && keys[at] == '\x1b') return false;
            event = {LinkEvent::Kind::remote_byte, static_cast<uint8_t>(keys[at++])};
            return true;
        }
        event = {LinkEvent::Kind::end, 0};
        return true;
    }
    void link_wait(int timeout_ms) override { clock += timeout_ms > 0 ? timeout_ms : 1; }
    void link_frame(VirtualPc&, bool) override {}
    void link_behind_esc(bool waiting) override { behind_esc = waiting; }
};

// The most presses of one cursor key tried for the replay of a question
// whose keys were too many to keep: as many options as a bar may have.
constexpr int NODE_REPLAY_PRESSES = 64;

// True when two screens of one size show the same cells.
bool node_same_screen(const VirtualPc& a, const VirtualPc& b) {
    return a.columns == b.columns && a.rows == b.rows && a.cells == b.cells;
}

// Keys that bring the module from the screen `before` its run to the
// screen `now` shows, for a run whose own keys were too many to keep: no
// key, or Right or Left pressed up to NODE_REPLAY_PRESSES times, as a bar's
// highlight moves; "" when none does (the run starts afresh).
std::string node_replay_for(SessionModule& module, const SessionRunOptions& run, const VirtualPc& before,
                            const VirtualPc& now) {
    for (const std::string_view key : {std::string_view("\x1b[C"), std::string_view("\x1b[D")}) {
        std::string keys;
        for (int presses = 0; presses <= NODE_REPLAY_PRESSES; ++presses) {
            VirtualPc scratch = before;
            NodeReplayLink replay(keys);
            session_run(module, scratch, run, replay);
            if (node_same_screen(scratch, now)) return keys;
            keys += key;
        }
    }
    return "";
}

// Starts a new line at the left edge in the normal attribute, unless the cursor is already there.
void node_start_line(VirtualPc& pc) {
    pc.attribute = NODE_NORMAL_ATTRIBUTE;
    if (pc.cursor_column != 0) node_text_put(pc, "\r\n");
}

// Writes a CP437 line of the board's own (the welcome, an answer, a
// farewell) on a line of its own; an empty text writes nothing.
void node_say(VirtualPc& pc, std::string_view line) {
    if (line.empty()) return;
    node_start_line(pc);
    node_text_put(pc, line);
    node_text_put(pc, "\r\n");
}

// What the place-holders of one call's texts stand for.
struct NodeCallValues {
    std::string node;  // %n
    std::string peer;  // %p: the caller's address without its port
};

// A text of the sysop's in CP437, with the call's place-holders filled in.
std::string node_call_text(const std::string& text, const NodeCallValues& values) {
    return node_text_cp437(caller_text_expand(text, {{'n', values.node}, {'p', values.peer}}));
}

// The answer line of `answer` in CP437, with the call's place-holders and %a filled in.
std::string node_call_answer_text(const std::string& text, const NodeCallValues& values, char answer) {
    const std::string_view letter(&answer, 1);
    return node_text_cp437(caller_text_expand(text, {{'n', values.node}, {'p', values.peer}, {'a', letter}}));
}

// The columns the module's first drawing spans from the cursor it starts at,
// on a scratch screen `columns` wide and the caller's rows; the run's result
// is left in `measured`.
int16_t node_bar_width_at(SessionModule& module, const SessionRunOptions& run, int16_t columns, int16_t rows,
                          SessionResult& measured) {
    VirtualPc scratch;
    pc_reset(scratch, columns, rows, 0, 0);
    NodeMeasureLink measure;
    measured = session_run(module, scratch, run, measure);
    int16_t width = 0;
    for (int16_t row = 0; row < scratch.rows; ++row)
        for (int16_t column = width; column < scratch.columns; ++column)
            if (pc_changes_written(scratch, column, row)) width = static_cast<int16_t>(column + 1);
    return width;
}

// The columns the module's first drawing spans from the cursor it starts at,
// so that a bar wider than the caller's window shows its whole width: run on
// a scratch screen of the caller's width, and again on one of the widest size
// only when the drawing reached that window's edge (it may have wrapped);
// the run's result, when it ended otherwise than at its first wait for a
// key, is left in `measured`.
int16_t node_bar_width(SessionModule& module, const SessionRunOptions& run, const VirtualPc& pc,
                       SessionResult& measured) {
    const int16_t width = node_bar_width_at(module, run, pc.columns, pc.rows, measured);
    if (width < pc.columns || pc.columns >= PC_MAX_SIDE || measured.end != SessionEnd::link_ended) return width;
    return node_bar_width_at(module, run, PC_MAX_SIDE, pc.rows, measured);
}

// Writes the question and leaves the cursor one blank behind it, where the
// bar goes, or at the start of the next line when the bar of `bar_width`
// columns would not fit behind it.
void node_put_question(VirtualPc& pc, const std::string& question, int16_t bar_width) {
    node_start_line(pc);
    node_text_put(pc, question);
    node_text_put(pc, " ");
    if (pc.cursor_column > 0 && pc.cursor_column + bar_width > pc.columns) node_text_put(pc, "\r\n");
}

// Starts the screen afresh at the caller's window size, when it differs from
// the PC's or `clear` asks for it: the PC reset, the caller's screen cleared
// with the cursor home. True when it did.
bool node_follow_window(NodeConnection& connection, VirtualPc& pc, NodeLink& link, EncoderOptions& encoder_options,
                        bool clear) {
    const CallerWindow& window = connection.port->window;
    link.window_seen = window.changes;
    const int16_t columns = node_screen_side(window.columns, pc.columns);
    const int16_t rows = node_screen_side(window.rows, pc.rows);
    if (!clear && columns == pc.columns && rows == pc.rows) return false;
    pc_reset(pc, columns, rows, 0, 0);
    encoder_options.columns = columns;
    encoder_options.rows = rows;
    screen_encoder_init(link.encoder, encoder_options, pc);
    node_connection_send(connection, NODE_CALL_CLEAR);
    return true;
}

// How the call ended, from the connection's end.
NodeCallEnd node_connection_end(NodeEnd end) {
    switch (end) {
    case NodeEnd::none: return NodeCallEnd::answered;
    case NodeEnd::hang_up: return NodeCallEnd::hang_up;
    case NodeEnd::idle_timeout: return NodeCallEnd::idle_timeout;
    case NodeEnd::shutdown: return NodeCallEnd::shutdown;
    case NodeEnd::unread: return NodeCallEnd::unread;
    case NodeEnd::sysop: return NodeCallEnd::sysop;
    }
    return NodeCallEnd::failed;
}

// Asks the questions until the call is over; when it ends for a reason of
// the module's or the node's (watchdog, no answer, no module), `report` says which.
void node_ask(NodeConnection& connection, NodeLink& link, VirtualPc& pc, EncoderOptions& encoder_options,
              const NodeSetup& options, const NodeCallValues& values, SessionModule* module,
              NodeReport& report) {
    const std::string welcome = node_call_text(options.texts.welcome, values);
    const std::string question = node_call_text(options.texts.question, values);
    SessionRunOptions run;
    run.arguments = options.arguments;
    run.esc_wait_ms = options.esc_wait_ms;
    run.watchdog_s = options.watchdog_s;
    std::string replay;
    bool afresh = false;  // the window changed while the bar waited
    while (connection.end == NodeEnd::none) {
        // A fresh screen greets the caller again, so that the question still stands below the welcome.
        if (node_follow_window(connection, pc, link, encoder_options, afresh)) node_say(pc, welcome);
        if (module == nullptr) {
            node_put_question(pc, question, 0);
            report.end = NodeCallEnd::failed;
            node_say(pc, "Sorry, the prompt cannot start on this node.");
            return;
        }
        SessionResult measured;
        const int16_t width = node_bar_width(*module, run, pc, measured);
        if (width > pc.columns) {
            // A bar wrapped at the window's edge would be drawn over by its own answer line.
            report.end = NodeCallEnd::narrow;
            node_say(pc, "Too narrow: " + std::to_string(width) + " columns needed.");
            return;
        }
        node_put_question(pc, question, width);
        node_link_begin_run(link, std::move(replay));
        replay.clear();
        // A module that misbehaved while measured is not run again; any other runs for the caller.
        const bool misbehaved = measured.end == SessionEnd::watchdog || measured.end == SessionEnd::forbidden ||
                                measured.end == SessionEnd::interrupted;
        const VirtualPc before = pc;  // what a shorter replay is tried on, when the keys are too many to keep
        const SessionResult result = misbehaved ? measured : session_run(*module, pc, run, link);
        afresh = result.end == SessionEnd::link_ended && link.resized;
        if (afresh) {
            // The new run reads the keys the old one read, or fewer that show the same choice.
            replay = link.taken_whole ? link.taken : node_replay_for(*module, run, before, pc);
            continue;
        }
        switch (result.end) {
        case SessionEnd::link_ended: return;
        case SessionEnd::watchdog:
        case SessionEnd::interrupted:
            report.end = NodeCallEnd::watchdog;
            node_say(pc, node_call_text(options.texts.apology, values));
            return;
        case SessionEnd::forbidden:
            report.end = NodeCallEnd::forbidden;
            node_report_set(report.reason, confine_call_name(result.forbidden_call, result.forbidden_arch));
            node_say(pc, node_call_text(options.texts.apology, values));
            return;
        case SessionEnd::no_answer:
            report.end = NodeCallEnd::no_answer;
            node_say(pc, node_call_text(options.texts.no_answer, values));
            return;
        case SessionEnd::answered: break;
        }
        const char answer = static_cast<char>(result.keystroke & 0xFF);
        node_report_answer(report, answer);
        node_say(pc, node_call_answer_text(options.texts.answer, values, answer));
        if (!options.repeat) return;
        node_link_send_frame(link, pc, false);
    }
}

}  // namespace

void node_await_negotiation(NodeConnection& connection) {
    const auto deadline = NodeClock::now() + std::chrono::milliseconds(connection.limits->negotiation_ms);
    node_connection_receive(connection);
    while (!connection.port->window.settled && connection.end == NodeEnd::none) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NodeClock::now());
        if (left.count() <= 0) return;
        node_connection_wait(connection, static_cast<int>(left.count()));
        node_connection_receive(connection);
    }
}

void node_call(NodeConnection& connection, int node_number, std::string_view peer, const NodeSetup& options,
               SessionModule* module, NodeReport& report, int channel) {
    const NodeCallValues values{std::to_string(node_number), serve_address_host(peer)};
    const CallerWindow& window = connection.port->window;
    VirtualPc pc;
    pc_reset(pc, node_screen_side(window.columns, NODE_DEFAULT_COLUMNS), node_screen_side(window.rows, NODE_DEFAULT_ROWS),
             0, 0);
    NodeLink link(connection);
    link.window_seen = window.changes;
    EncoderOptions encoder_options;
    encoder_options.charset = terminal_charset_for(window.terminal_type, options.charset);
    encoder_options.colours = terminal_colours_for(window.terminal_type);
    encoder_options.columns = pc.columns;
    encoder_options.rows = pc.rows;
    encoder_options.write_bottom_right = false;
    screen_encoder_init(link.encoder, encoder_options, pc);
    connection.watch.pc = &pc;
    node_connection_send(connection, NODE_CALL_OPENING);

    node_say(pc, node_call_text(options.texts.welcome, values));
    node_ask(connection, link, pc, encoder_options, options, values, module, report);
    // The module's or the node's own end (watchdog, no answer, no module) says more than the connection's.
    if (report.end == NodeCallEnd::answered) report.end = node_connection_end(connection.end);
    node_report_send(channel, report);
    connection.reported_over = true;
    std::string goodbye;
    if (connection.end == NodeEnd::idle_timeout) goodbye = node_call_text(options.texts.idle, values);
    if (connection.end == NodeEnd::shutdown) goodbye = node_call_text(options.texts.shutdown, values);
    if (connection.end == NodeEnd::sysop) goodbye = node_call_text(options.texts.hangup, values);
    if (connection.end != NodeEnd::hang_up && connection.end != NodeEnd::unread) {
        node_link_send_frame(link, pc, false);
        // The terminal as it was found before the goodbye: the goodbye is in its own colours.
        std::string last;
        screen_encoder_finish(link.encoder, last);
        last += NODE_CALL_HANDBACK;
        if (!goodbye.empty()) {
            node_text_append(encoder_options.charset, goodbye, last);
            last += "\r\n";
        }
        node_connection_send(connection, last);
    }
    connection.watch.pc = nullptr;  // the screen ends with this call; a watcher gets no more frames
}
