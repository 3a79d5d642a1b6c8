// Every module run through the terminal link, with libvterm as the terminal:
// after each key the bar row shows, cell by cell, what each build shows for
// its current option, plain and in elite lettering, in UTF-8 and in CP437.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board/encoder/cp437_glyphs.h"
#include "board/pc/pc_console.h"
#include "board/session/session.h"
#include "board/terminal/terminal_link.h"
#include "test_terminal.h"
#include "testkit/bar_tables.h"

namespace {

constexpr int ROWS = 25;
constexpr int COLUMNS = 80;
constexpr int BAR_ROW = 6;
const std::string SHELL_TEXT = "$ answer? ";
const int X = static_cast<int>(SHELL_TEXT.size());  // the bar's start column, 0-based

// A cell the bar should show: the terminal's glyph and the PC attribute.
struct Cell {
    char32_t glyph;
    uint8_t attribute;
};
using Cells = std::vector<Cell>;

// The bar's cells for a current option as the terminal's glyphs, with the park
// cell, a full block in black, as a black blank, which stays after the last drawing too.
Cells expected_bar(const TextSet& set, int current, bool e) {
    Cells bar;
    for (const BarCell& cell : bar_cells(set, current, e)) {
        const BarCell sent = bar_cell_on_a_terminal(cell);
        bar.push_back({cp437_code_point(sent.character), sent.attribute});
    }
    return bar;
}

// One key as the terminal sends it, and what it does to the current option.
struct Key {
    std::string bytes;
    int move;     // -1 left, +1 right, 0 nothing
    int choose;   // an option chosen by its hotkey, ending the run; 0 none
    bool enter;
};

// The bar row, the cursor and its visibility, as libvterm shows them at one moment.
struct Snapshot {
    std::vector<ShownCell> row;
    std::string shell_text;
    int cursor_row = 0;
    int cursor_column = 0;
    bool cursor_visible = true;
};

// What the terminal shows now.
Snapshot snapshot(const TestTerminal& vt) {
    Snapshot shot;
    for (int column = 0; column < COLUMNS; ++column) shot.row.push_back(test_terminal_cell(vt, BAR_ROW, column));
    shot.shell_text = test_terminal_row_text(vt, BAR_ROW).substr(0, SHELL_TEXT.size());
    test_terminal_cursor(vt, shot.cursor_row, shot.cursor_column);
    shot.cursor_visible = vt.cursor_visible;
    return shot;
}

// The terminal link between a module and libvterm, stepped key by key: each
// time the prompt waits idle, the screen is recorded and the next key typed.
struct SteppedLink final : BoardLink {
    TerminalLink terminal;
    TestTerminal vt{ROWS, COLUMNS};
    EncoderCharset charset = EncoderCharset::utf8;
    int key_fd = -1;     // where the keys are typed
    int screen_fd = -1;  // where the link's bytes come out
    std::vector<std::string> keys;
    size_t typed = 0;
    std::vector<Snapshot> snapshots;
    bool check_frames = false;        // compare the whole screen with the virtual PC at each frame
    std::vector<std::string> faults;  // where they differed

    // Feeds the terminal everything the link has written so far.
    void drain() {
        char bytes[4096];
        ssize_t count = 0;
        while ((count = read(screen_fd, bytes, sizeof bytes)) > 0) {
            const std::string chunk(bytes, static_cast<size_t>(count));
            if (charset == EncoderCharset::utf8) {
                test_terminal_feed(vt, chunk);
            } else {
                test_terminal_feed_cp437(vt, chunk);
            }
        }
    }
    bool link_take(LinkEvent& event) override { return terminal.link_take(event); }
    // Hands the frame to the terminal link, then to libvterm.
    void link_frame(VirtualPc& pc, bool module_running) override {
        terminal.link_frame(pc, module_running);
        drain();
        if (check_frames) compare(pc);
    }
    // Every cell shows the virtual PC's glyph and background, and its foreground unless blank.
    void compare(const VirtualPc& pc) {
        for (int row = 0; row < ROWS; ++row) {
            for (int column = 0; column < COLUMNS; ++column) {
                const PcCell cell = pc.cells[static_cast<size_t>(row) * COLUMNS + column];
                const BarCell want = bar_cell_on_a_terminal(BarCell{cell.character, cell.attribute});
                const ShownCell shown = test_terminal_cell(vt, row, column);
                if (shown.glyph != cp437_code_point(want.character) ||
                    test_terminal_pc_background(shown) != test_terminal_palette((want.attribute >> 4) & 7) ||
                    (want.character != ' ' && shown.foreground != test_terminal_palette(want.attribute & 0x0F)))
                    faults.push_back("row " + std::to_string(row) + " column " + std::to_string(column));
            }
        }
    }
    // At each idle wait the screen is recorded and the next key typed; with
    // no key left the keyboard closes. Like a typist between keys, it lets a
    // pending sequence's pause run out first, so that a lone ESC is not read
    // as the Alt of the key typed after it.
    void link_wait(int timeout_ms) override {
        if (timeout_ms < 0 && !key_decoder_pending(terminal.decoder)) {
            snapshots.push_back(snapshot(vt));
            if (typed < keys.size()) {
                const std::string& key = keys[typed++];
                EXPECT_EQ(write(key_fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
            } else if (key_fd >= 0) {
                close(key_fd);  // out of keys: the terminal goes away, the run ends
                key_fd = -1;
            }
        }
        terminal.link_wait(timeout_ms);
    }
};

// Where the bar starts, and whether the shell's text stands before it.
struct RunStart {
    int16_t row = BAR_ROW;
    int16_t column = static_cast<int16_t>(X);
    bool shell_text = true;
    bool check_frames = false;
};

struct RunOutcome {
    std::vector<std::string> faults;  // frames whose screen differed from the virtual PC's
    SessionResult result;
    std::vector<Snapshot> snapshots;  // at the start, after each key, after the module returned
    Snapshot finished;                // after the terminal was handed back
};

// Loads build `module` and runs it once with `arguments` on a virtual PC of
// ROWS by COLUMNS with the cursor at `start`, through `link`; `ready` is
// called with the PC before the run starts. False (and a failure) when the
// module does not load. The one place this test opens a session.
bool run_session(const std::string& module, const std::vector<std::string>& arguments, std::FILE* trace,
                 const RunStart& start, BoardLink& link, const std::function<void(const VirtualPc&)>& ready,
                 SessionResult& result) {
    SessionRunOptions options;
    options.trace = trace;
    options.arguments = arguments;
    SessionModule session;
    std::string error;
    if (!session_load(std::string(LIGHTBAR_MODULE_DIR) + "/" + module + ".so", session, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    VirtualPc pc;
    pc_reset(pc, COLUMNS, ROWS, start.column, start.row);
    ready(pc);
    result = session_run(session, pc, options, link);
    session_unload(session);
    return true;
}

// Runs a build in a terminal of libvterm from `start`, typing `keys` one
// each time the prompt waits, and records the screen at every wait.
RunOutcome run_module(const std::string& module, const std::vector<std::string>& arguments,
                      const std::vector<Key>& keys, EncoderCharset charset,
                      std::FILE* trace = nullptr, const RunStart& start = {}) {
    RunOutcome outcome;
    int key_pipe[2];
    int screen_pipe[2];
    EXPECT_EQ(pipe(key_pipe), 0);
    EXPECT_EQ(pipe(screen_pipe), 0);
    fcntl(screen_pipe[0], F_SETFL, O_NONBLOCK);

    SteppedLink link;
    link.charset = charset;
    link.key_fd = key_pipe[1];
    link.screen_fd = screen_pipe[0];
    for (const Key& key : keys) link.keys.push_back(key.bytes);
    link.check_frames = start.check_frames;
    if (start.shell_text) test_terminal_feed(link.vt, "\x1b[" + std::to_string(BAR_ROW + 1) + ";1H" + SHELL_TEXT);
    test_terminal_feed(link.vt, "\x1b[" + std::to_string(start.row + 1) + ";" + std::to_string(start.column + 1) + "H");
    EncoderOptions encoder_options;
    encoder_options.charset = charset;
    encoder_options.columns = COLUMNS;
    encoder_options.rows = ROWS;
    const auto ready = [&](const VirtualPc& pc) {
        terminal_link_init(link.terminal, key_pipe[0], screen_pipe[1], encoder_options, pc, {});
    };
    if (run_session(module, arguments, trace, start, link, ready, outcome.result)) {
        link.snapshots.push_back(snapshot(link.vt));
        std::string farewell;
        screen_encoder_finish(link.terminal.encoder, farewell);
        terminal_link_write(link.terminal, farewell);
        link.drain();
        outcome.finished = snapshot(link.vt);
        outcome.snapshots = std::move(link.snapshots);
        outcome.faults = std::move(link.faults);
    }
    if (link.key_fd >= 0) close(link.key_fd);
    close(key_pipe[0]);
    close(screen_pipe[0]);
    close(screen_pipe[1]);
    return outcome;
}

// Checks one snapshot against the bar a build shows for its current option.
void expect_bar(const Snapshot& shot, const BarBuild& build, int current, bool e, bool waiting,
                const std::string& context) {
    const Cells bar = expected_bar(*build.texts, current, e);
    EXPECT_EQ(shot.shell_text, SHELL_TEXT) << context;
    for (size_t i = 0; i < bar.size(); ++i) {
        const ShownCell& shown = shot.row[X + i];
        const std::string where = context + ", bar cell " + std::to_string(i);
        ASSERT_EQ(shown.glyph, bar[i].glyph) << where;
        ASSERT_EQ(shown.background, test_terminal_palette((bar[i].attribute >> 4) & 7)) << where;
        if (bar[i].glyph != U' ') {
            ASSERT_EQ(shown.foreground, test_terminal_palette(bar[i].attribute & 0x0F)) << where;
        }
    }
    for (size_t column = X + bar.size(); column < shot.row.size(); ++column)
        ASSERT_EQ(shot.row[column].glyph, U' ') << context << ", nothing right of the bar";
    EXPECT_EQ(shot.cursor_row, BAR_ROW) << context;
    const int cursor = waiting ? build.texts->views[current - 1].park_offset : build.texts->end_offset;
    EXPECT_EQ(shot.cursor_column, X + cursor) << context;
    EXPECT_EQ(shot.cursor_visible, !waiting) << context;
}

// Every key of a build's test, ending with `last`.
std::vector<Key> keys_for(const BarBuild& build, Key last) {
    std::vector<Key> keys = {
        {"\x1b[C", +1, 0, false},     // Right
        {"\x1bOC", +1, 0, false},     // Right, application cursor form
        {"\x1b[D", -1, 0, false},     // Left
        {"\x1b[A", 0, 0, false},      // Up: drawn again, nothing changes
    };
    for (char letter : bar_foreign_hotkeys(build)) keys.push_back({std::string(1, letter), 0, 0, false});
    keys.insert(keys.end(), {
        {"\x1b[1;5D", -1, 0, false},  // Ctrl-Left is Left
        {"\x1b[H", 0, 0, false},      // Home
        {"\x1b[4~", 0, 0, false},     // End
        {"\x1b[D", -1, 0, false},     // Left, wrapping below option 1 in some builds
        last,
    });
    return keys;
}

// The key that chooses option 2 of every build by its hotkey.
Key second_hotkey(const BarBuild& build) {
    return {std::string(1, build.hotkeys[1]), 0, 2, false};
}

const Key ENTER = {"\r", 0, 0, true};

// Runs a build with `keys` and checks the bar after every one of them, the
// answer, and the terminal handed back.
void check_run(const BarBuild& build, bool e, const std::vector<Key>& keys, EncoderCharset charset,
               std::FILE* trace = nullptr) {
    const std::string context = std::string(build.module) + (e ? " ELITE" : "") +
                                (charset == EncoderCharset::utf8 ? " utf8" : " cp437");
    const RunOutcome outcome = run_module(
        build.module, e ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{}, keys, charset, trace);
    ASSERT_EQ(outcome.snapshots.size(), keys.size() + 1) << context;
    const int options = bar_options(build);
    int current = build.default_option;
    expect_bar(outcome.snapshots[0], build, current, e, true, context + ", first drawing");
    for (size_t k = 0; k < keys.size(); ++k) {
        const Key& key = keys[k];
        current = ((current - 1 + key.move) % options + options) % options + 1;
        if (key.choose != 0) current = key.choose;
        const bool ends = key.enter || key.choose != 0;
        expect_bar(outcome.snapshots[k + 1], build, current, e, !ends,
                   context + ", after key " + std::to_string(k + 1));
        if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(outcome.result.end, SessionEnd::answered) << context;
    EXPECT_EQ(outcome.result.keystroke, bar_answer(build, current)) << context;
    EXPECT_EQ(outcome.finished.cursor_row, BAR_ROW + 1) << context << ": a fresh line after the run";
    EXPECT_EQ(outcome.finished.cursor_column, 0) << context;
    EXPECT_TRUE(outcome.finished.cursor_visible) << context;
}

TEST(ModuleScreen, EveryBuildShowsItsBarAfterEachKeyEndingOnEnter) {
    for (const BarBuild& build : BAR_BUILDS)
        for (bool e : {false, true}) check_run(build, e, keys_for(build, ENTER), EncoderCharset::utf8);
}

TEST(ModuleScreen, EveryBuildShowsItsBarAfterEachKeyEndingOnAHotkey) {
    for (const BarBuild& build : BAR_BUILDS)
        for (bool e : {false, true}) check_run(build, e, keys_for(build, second_hotkey(build)), EncoderCharset::utf8);
}

TEST(ModuleScreen, Cp437OutputShowsTheSameAsUtf8) {
    for (const BarBuild& build : BAR_BUILDS) {
        for (bool e : {false, true}) {
            const std::vector<Key> keys = keys_for(build, ENTER);
            check_run(build, e, keys, EncoderCharset::cp437);
            const std::vector<std::string> arguments = e ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{};
            const RunOutcome utf8 = run_module(build.module, arguments, keys, EncoderCharset::utf8);
            const RunOutcome cp437 = run_module(build.module, arguments, keys, EncoderCharset::cp437);
            ASSERT_EQ(utf8.snapshots.size(), cp437.snapshots.size());
            for (size_t k = 0; k < utf8.snapshots.size(); ++k) {
                for (int column = 0; column < COLUMNS; ++column) {
                    const ShownCell& a = utf8.snapshots[k].row[column];
                    const ShownCell& b = cp437.snapshots[k].row[column];
                    ASSERT_EQ(a.glyph, b.glyph) << build.module << " snapshot " << k << " column " << column;
                    ASSERT_EQ(a.background, b.background) << build.module << " snapshot " << k;
                }
            }
        }
    }
}

TEST(ModuleScreen, LoneEscReachesTheModuleAsByte27AndChangesNothing) {
    std::FILE* trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    const std::vector<Key> keys = {
        {"\x1b[C", +1, 0, false},
        {"\x1b", 0, 0, false},  // ESC alone, as typed
        {"\x1b[C", +1, 0, false},
        ENTER,
    };
    check_run(BAR_JNC, false, keys, EncoderCharset::utf8, trace);
    std::rewind(trace);
    std::string lines;
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, trace)) > 0) lines.append(buffer, count);
    std::fclose(trace);
    EXPECT_NE(lines.find("\"op\":\"host_poll_key\",\"args\":[],\"result\":27}"), std::string::npos);
}

TEST(ModuleScreen, BarRunningPastTheRightEdgeShowsAsThePcHasIt) {
    // From column 70 the bar wraps onto the next row and the later options are
    // clamped to the last column; on the last row every drawing scrolls the screen.
    const RunStart starts[] = {
        {10, 70, false, true}, {0, 60, false, true}, {23, 75, false, true}, {24, 70, false, true}};
    for (const RunStart& start : starts) {
        for (bool e : {false, true}) {
            const RunOutcome outcome =
                run_module(BAR_JNC.module, e ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{},
                           keys_for(BAR_JNC, ENTER), EncoderCharset::utf8, nullptr, start);
            EXPECT_EQ(outcome.result.end, SessionEnd::answered);
            EXPECT_EQ(outcome.faults, std::vector<std::string>{})
                << "from row " << start.row << " column " << start.column;
        }
    }
}

}  // namespace
