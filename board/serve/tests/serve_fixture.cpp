// The served call and the waits on a caller's screen.
#include "serve_fixture.h"

#include <cstdio>
#include <cstdlib>

#include <stdlib.h>

#include "board/encoder/cp437_glyphs.h"

namespace {

// A cell as a person sees it: the terminal's own background is black, and a
// full block is a blank in its foreground colour.
ShownCell serve_as_seen(ShownCell cell) {
    // The background is settled first, because a full block hands it on as the foreground of the
    // blank that replaces it.
    cell.background = test_terminal_pc_background(cell);
    if (cell.glyph == U'\u2588') return {U' ', cell.background, cell.foreground, cell.blink};
    return cell;
}

// The same for a cell of the bar's table.
ShownCell serve_expected_as_seen(BarCell cell) {
    // The low four bits of the attribute are the foreground and the next three the background, so
    // 0x1F gives palette colours 15 on 1. The top bit is dropped: 0x9F gives the same cell.
    return serve_as_seen({cp437_code_point(cell.character), test_terminal_palette(cell.attribute & 0x0F),
                          test_terminal_palette(cell.attribute >> 4 & 7), false});
}

}  // namespace

// Compares the screen cell by cell with the bar's table, then the cursor with its park cell. An
// empty result means that all of it matches; otherwise there is one line for each difference. Both
// sides pass through serve_as_seen, so two ways of drawing the same picture count as equal.
std::string serve_bar_difference(const TestTerminal& screen, const TextSet& texts, int option, int row, int column) {
    const BarCells bar = bar_cells(texts, option, false);
    // Options count from 1, the views from 0. The park offset is relative to the bar's first
    // column.
    const int park = column + texts.views[option - 1].park_offset;
    std::string difference;
    for (int at = column; at < column + static_cast<int>(bar.size()); ++at) {
        const ShownCell wanted = serve_expected_as_seen(bar[at - column]);
        // The foreground of a blank cannot be seen, so it is not compared; blink is not compared
        // for any cell.
        const ShownCell seen = serve_as_seen(test_terminal_cell(screen, row, at));
        if (seen.glyph == wanted.glyph && seen.background == wanted.background &&
            (wanted.glyph == U' ' || seen.foreground == wanted.foreground))
            continue;
        // The text with all seven numbers at their longest fits in 160 bytes, so the newline is
        // not cut off.
        char line[160];
        std::snprintf(line, sizeof line, "column %d: wanted U+%04X fg %d bg %d, shown U+%04X fg %d bg %d\n", at,
                      static_cast<unsigned>(wanted.glyph), wanted.foreground, wanted.background,
                      static_cast<unsigned>(seen.glyph), seen.foreground, seen.background);
        difference += line;
    }
    int cursor_row = 0, cursor_column = 0;
    test_terminal_cursor(screen, cursor_row, cursor_column);
    if (cursor_row != row || cursor_column != park)
        difference += "cursor at row " + std::to_string(cursor_row) + " column " + std::to_string(cursor_column) +
                      ", wanted the park cell, column " + std::to_string(park) + "\n";
    // Added only after a mismatch, since callers read an empty string as a match.
    if (!difference.empty()) difference += "row: " + test_terminal_row_text(screen, row) + "\n";
    return difference;
}

::testing::AssertionResult served_call_dial(ServedCall& call, const std::string& module_file,
                                            const std::vector<std::string>& arguments) {
    // The arguments go to the server as given, without SERVE_PICK, and no bar is waited for, so
    // this also serves modules that draw something else.
    if (!serve_start(call.server, module_file, arguments))
        return ::testing::AssertionFailure() << "the server of " << module_file << " did not start";
    if (!caller_connect(call.caller, call.server.port))
        return ::testing::AssertionFailure() << "no connection to port " << call.server.port;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult serve_started(ServeProcess& server, const BarBuild& build,
                                         const std::vector<std::string>& options) {
    std::vector<std::string> arguments = SERVE_PICK;
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (serve_start(server, serve_module(build.module), arguments)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server of " << build.module << " did not start";
}

::testing::AssertionResult served_call_open(ServedCall& call, const BarBuild& build,
                                            const std::vector<std::string>& options) {
    // Returned as it is on failure, so that the test shows which module's server did not start.
    const ::testing::AssertionResult started = serve_started(call.server, build, options);
    if (!started) return started;
    if (!caller_connect(call.caller, call.server.port))
        return ::testing::AssertionFailure() << "no connection to port " << call.server.port;
    // Success means the bar is already on the screen, so a test can send keys at once.
    return caller_shows_first_bar(call.caller, build);
}

::testing::AssertionResult caller_shows_bar(TelnetCaller& caller, const TextSet& texts, int option, int row,
                                            int column, int timeout_ms) {
    // Kept outside the wait and replaced at each look, so a timeout reports the last mismatch and
    // not a pile of earlier ones.
    std::string difference;
    const bool shown = caller_wait_until(caller, timeout_ms, [&](TelnetCaller& c) {
        difference = serve_bar_difference(c.screen, texts, option, row, column);
        return difference.empty();
    });
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "option " << option << " not shown:\n" << difference;
}

::testing::AssertionResult caller_shows_first_bar(TelnetCaller& caller, const BarBuild& build, int timeout_ms) {
    return caller_shows_bar(caller, *build.texts, build.default_option, SERVE_BAR_ROW, SERVE_BAR_COLUMN, timeout_ms);
}

bool caller_shows_text(TelnetCaller& caller, const std::string& text, int timeout_ms) {
    // Searches the screen as it stands, not the bytes received, so text that has since been
    // overwritten is not found.
    return caller_wait_until(caller, timeout_ms,
                             [&](TelnetCaller& c) { return test_terminal_contains(c.screen, text); });
}

namespace {

// The port of "listening on 127.0.0.1:PORT (DOOR)"; 0 when the line is another.
int serve_door_port(const std::string& line, const std::string& door) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix) || !line.ends_with(" (" + door + ")")) return 0;
    return std::stoi(line.substr(prefix.size()));
}

}  // namespace

DoorServer::DoorServer() {
    // mkdtemp writes the name it chose over the X's, so it needs a writable array and not a
    // literal.
    char name[] = "/tmp/serve-doors-XXXXXX";
    folder = mkdtemp(name);
}

DoorServer::~DoorServer() {
    EXPECT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
}

::testing::AssertionResult door_server_started(DoorServer& doors, const std::string& module_file,
                                               const std::vector<std::string>& words,
                                               const std::function<void()>& in_child) {
    std::vector<std::string> arguments = words;
    // Port 0 lets the system choose, so the real ports are known only from the log. The host key
    // lies in the fixture's folder and is removed with it.
    arguments.insert(arguments.end(), {"--question", "Pick:", "--ssh", "127.0.0.1:0", "--ssh-host-key",
                                       doors.folder + "/host_key", "--web", "127.0.0.1:0"});
    if (!serve_start(doors.server, module_file, arguments, in_child))
        return ::testing::AssertionFailure() << "no server";
    // Each read takes one line from the log, so the order here must be the server's: ssh, web,
    // then the host key. Swapped reads would give port 0 for both doors.
    doors.ssh_port = serve_door_port(serve_next_line(doors.server, SERVE_WAIT_MS), "ssh");
    doors.web_port = serve_door_port(serve_next_line(doors.server, SERVE_WAIT_MS), "web");
    if (doors.ssh_port == 0 || doors.web_port == 0) return ::testing::AssertionFailure() << "no SSH or web door";
    // This also takes the host key line out of the log, so a test's next read starts behind it.
    if (!serve_next_line(doors.server, SERVE_WAIT_MS).starts_with("ssh host key "))
        return ::testing::AssertionFailure() << "no host key line";
    return ::testing::AssertionSuccess();
}
