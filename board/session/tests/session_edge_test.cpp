// The host's edge cases, run with the real module files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "board/pc/pc_bios.h"
#include "board/pc/pc_console.h"
#include "board/script/screen_dump.h"
#include "board/script/script_link.h"
#include "board/session/session.h"
#include "board/session/session_poll.h"

namespace {

// A script link that also records how the session paced its polls.
struct PacingLink final : BoardLink {
    ScriptLink script;
    std::vector<int> waits;    // each link_wait timeout, in order
    std::vector<bool> frames;  // module_running of each link_frame
    std::vector<size_t> waits_at_frame;  // how many waits came before each frame

    explicit PacingLink(std::vector<ScriptEvent> events) : script(std::move(events)) {}
    bool link_take(LinkEvent& event) override { return script.link_take(event); }
    void link_wait(int timeout_ms) override {
        waits.push_back(timeout_ms);
        script.link_wait(timeout_ms);
    }
    void link_frame(VirtualPc&, bool module_running) override {
        frames.push_back(module_running);
        waits_at_frame.push_back(waits.size());
    }
};

std::vector<ScriptEvent> script_of(const std::string& text) {
    std::vector<ScriptEvent> events;
    std::string error;
    EXPECT_TRUE(script_parse(text, false, events, error)) << error;
    return events;
}

// The text of one 1-based screen row, trailing blanks dropped.
std::string screen_row(const VirtualPc& pc, int row) {
    std::string text;
    screen_dump_text(pc, text);
    size_t start = 0;
    for (int r = 1; r < row && start != std::string::npos; r++) {
        start = text.find('\n', start);
        if (start != std::string::npos) start++;
    }
    if (start == std::string::npos || start >= text.size()) return "";
    return text.substr(start, text.find('\n', start) - start);
}

struct RunRecord {
    SessionResult result;
    VirtualPc pc;
    std::vector<int> waits;
    std::vector<bool> frames;
    std::vector<size_t> waits_at_frame;
    uint64_t clock_ms = 0;
};

struct EdgeCase {
    const char* name;
    const char* module;
    std::string script;
    int16_t column = 1, row = 1;  // 1-based start cursor on 80 x 25
    uint32_t memory = SESSION_DEFAULT_MEMORY;
    int prefilled_keystrokes = 0;  // stored before the run, character 'x'
    SessionEnd end = SessionEnd::answered;
    char answer = 0;
    std::function<void(const RunRecord&)> check = nullptr;
};

RunRecord run_case(const EdgeCase& c) {
    SessionOptions options;
    options.module_path = std::string(LIGHTBAR_MODULE_DIR "/") + c.module + ".so";
    options.start_column = static_cast<int16_t>(c.column - 1);
    options.start_row = static_cast<int16_t>(c.row - 1);
    options.memory_bytes = c.memory;
    Session session;
    std::string error;
    EXPECT_TRUE(session_open(session, options, error)) << error;
    for (int i = 0; i < c.prefilled_keystrokes; i++) pc_typeahead_store(session.pc, 0x2D78);
    PacingLink link(script_of(c.script));
    RunRecord run;
    run.result = session_run(session, link);
    session_close(session);
    run.pc = session.pc;
    run.waits = link.waits;
    run.frames = link.frames;
    run.waits_at_frame = link.waits_at_frame;
    run.clock_ms = link.script.clock_ms;
    return run;
}

class HostEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(HostEdge, EndsAsExpected) {
    const EdgeCase& c = GetParam();
    const RunRecord run = run_case(c);
    EXPECT_EQ(static_cast<int>(run.result.end), static_cast<int>(c.end));
    if (c.end == SessionEnd::answered) {
        EXPECT_EQ(static_cast<char>(run.result.keystroke & 0xFF), c.answer);
    }
    if (c.check) c.check(run);
}

// The waits that follow the first 1 ms wait: the module's 1000 polls behind an ESC.
size_t esc_waits(const RunRecord& run) {
    const auto first = std::find(run.waits.begin(), run.waits.end(), 1);
    return static_cast<size_t>(std::find(first, run.waits.end(), -1) - first);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostEdge,
    testing::Values(
        EdgeCase{"bar_reaching_the_right_edge", "bar-jnc", "\\e[D\\r", 59, 10, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'c',
                 [](const RunRecord& run) {
                     // Columns 59 to 80 hold the bar; the end column 81 is clamped to 80.
                     EXPECT_EQ(screen_row(run.pc, 10), std::string(58, ' ') + "   Ja   \xE2\x96\x88Nein > Cont <");
                     EXPECT_EQ(screen_row(run.pc, 11), "");
                     EXPECT_EQ(run.pc.cursor_column, 79);
                     EXPECT_EQ(run.pc.cursor_row, 9);
                 }},
        EdgeCase{"bar_beyond_the_right_edge", "bar-jnc", "\\r", 70, 10, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'j',
                 [](const RunRecord& run) {
                     // Moves past column 80 are clamped to it; text past it wraps.
                     EXPECT_EQ(run.pc.cursor_column, 79);
                     EXPECT_EQ(run.pc.cursor_row, 9);
                     EXPECT_NE(screen_row(run.pc, 11), "");
                 }},
        EdgeCase{"bar_on_the_last_row", "bar-yn-no", "\\r", 1, 25, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'n',
                 [](const RunRecord& run) {
                     EXPECT_EQ(screen_row(run.pc, 25), " \xE2\x96\x88 Yes  >  No  <");
                     EXPECT_EQ(run.pc.cursor_row, 24);
                 }},
        EdgeCase{"bar_reaching_the_last_cell_scrolls", "bar-jnc", "\\r", 59, 25, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'j',
                 [](const RunRecord& run) {
                     // Writing the bottom-right cell scrolls the screen as the PC does:
                     // the bar moves up a row and the last row keeps only the park block.
                     EXPECT_EQ(screen_row(run.pc, 24), std::string(58, ' ') + ">  Ja  < Nein   Cont");
                     EXPECT_EQ(screen_row(run.pc, 25), std::string(66, ' ') + "\xE2\x96\x88");
                 }},
        EdgeCase{"memory_exhausted", "bar-jnc", "\\r", 1, 1, 0, 0, SessionEnd::no_answer, 0,
                 [](const RunRecord& run) {
                     EXPECT_EQ(screen_row(run.pc, 1), "");
                     EXPECT_EQ(run.frames, std::vector<bool>{false});
                 }},
        EdgeCase{"memory_short_of_the_buffer", "bar-jnc", "\\r", 1, 1, 699, 0, SessionEnd::no_answer, 0},
        EdgeCase{"memory_just_enough", "bar-yn-no", "\\r", 1, 1, 512, 0, SessionEnd::answered, 'n'},
        EdgeCase{"typeahead_already_full", "bar-jnc", "n", 1, 1, SESSION_DEFAULT_MEMORY, 15,
                 SessionEnd::answered, 'x',
                 [](const RunRecord& run) {
                     // The answer was refused; the host's prompt reads the oldest keystroke.
                     EXPECT_EQ(run.pc.typeahead_count, 14);
                 }},
        EdgeCase{"typeahead_one_free", "bar-jnc", "n", 1, 1, SESSION_DEFAULT_MEMORY, 14, SessionEnd::answered,
                 'x', [](const RunRecord& run) { EXPECT_EQ(run.pc.typeahead[13], 0x316E); }},
        EdgeCase{"lone_esc", "bar-jnc", "\\e{pause 5000}\\r", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'j',
                 [](const RunRecord& run) {
                     // 1000 polls of 1 ms each, then the ESC is a key and the wait blocks again.
                     EXPECT_EQ(esc_waits(run), SESSION_ESC_WAIT_POLLS);
                     EXPECT_EQ(run.clock_ms, 5000u);
                 }},
        EdgeCase{"lone_esc_at_the_end_of_the_script", "bar-jnc", "\\e", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::link_ended, 0,
                 [](const RunRecord& run) { EXPECT_EQ(esc_waits(run), SESSION_ESC_WAIT_POLLS); }},
        EdgeCase{"cursor_sequence_split_by_pauses", "bar-jnc", "\\e{pause 400}[{pause 400}C\\r", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'n',
                 [](const RunRecord& run) {
                     // After the ESC 1 ms polls until "["; after "[" the wait blocks.
                     EXPECT_EQ(esc_waits(run), 400u);
                     EXPECT_EQ(run.clock_ms, 800u);
                 }},
        EdgeCase{"cursor_sequence_split_too_long", "bar-jnc", "\\e{pause 1500}[C", 1, 1, SESSION_DEFAULT_MEMORY,
                 0, SessionEnd::answered, 'c'},
        EdgeCase{"local_cursor_key", "bar-jnc", "{right}{right}\\r", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'c'},
        EdgeCase{"local_key_declined", "bar-jnc", "{key 0x1C0D}{key 0x48E0}\\r", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'j',
                 [](const RunRecord& run) {
                     // Declined keys keep the poll waiting for the Enter behind them.
                     EXPECT_EQ(run.frames, std::vector<bool>{false});
                 }},
        // The Left taken during the ESC wait reaches read_key at its next open
        // wait, before the Enter that comes later: option 3.
        EdgeCase{"local_key_inside_the_esc_wait", "bar-jnc", "\\e{pause 10}{left}{pause 2000}\\r", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'c'}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST(SessionPacing, AWaitingPromptFlushesThenBlocks) {
    const RunRecord run = run_case(EdgeCase{"", "bar-jnc", "\\e[C{pause 100}\\e[C{pause 100}\\r"});
    EXPECT_EQ(static_cast<char>(run.result.keystroke), 'c');
    // Two waits for a key: each one flushes the screen, then blocks without limit.
    EXPECT_EQ(run.waits, (std::vector<int>{-1, -1}));
    EXPECT_EQ(run.frames, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(run.waits_at_frame, (std::vector<size_t>{0, 1, 2}));
}

TEST(SessionPacing, InputThatWaitsIsTakenWithoutWaiting) {
    const RunRecord run = run_case(EdgeCase{"", "bar-jnc", "\\e[C\\e[C\\e[D\\r"});
    EXPECT_EQ(static_cast<char>(run.result.keystroke), 'n');
    EXPECT_TRUE(run.waits.empty());
    EXPECT_EQ(run.frames, std::vector<bool>{false});
}

TEST(SessionEndOfLink, AbandonsTheRunAndLeavesNoAnswer) {
    const RunRecord run = run_case(EdgeCase{"", "bar-jnc", "\\e[C"});
    EXPECT_EQ(run.result.end, SessionEnd::link_ended);
    EXPECT_EQ(run.pc.typeahead_count, 0);
    EXPECT_EQ(screen_row(run.pc, 1).substr(0, 10), " \xE2\x96\x88 Ja  >");
    // The last frame is the one before the blocking wait that found the end.
    EXPECT_EQ(run.frames, (std::vector<bool>{true}));
}

}  // namespace
