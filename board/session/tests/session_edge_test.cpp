// The host's edge cases, run with the real module files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
    // Above 0: a bounded wait wakes after at most this long with nothing to
    // take, as a telnet command or half a key wakes a real link.
    int wake_ms = 0;

    explicit PacingLink(std::vector<ScriptEvent> events) : script(std::move(events)) {}
    int64_t link_clock_ms() override { return script.link_clock_ms(); }
    bool link_take(LinkEvent& event) override { return script.link_take(event); }
    void link_wait(int timeout_ms) override {
        waits.push_back(timeout_ms);
        script.link_wait(wake_ms > 0 && timeout_ms >= 0 ? std::min(timeout_ms, wake_ms) : timeout_ms);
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

// How many of the module's polls came back empty, as its trace tells.
size_t empty_polls(std::FILE* trace) {
    std::rewind(trace);
    size_t count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, trace) != nullptr) {
        count += std::string(line).find("{\"op\":\"host_poll_key\",\"args\":[],\"result\":0}") == 0;
    }
    return count;
}

struct RunRecord {
    SessionResult result;
    VirtualPc pc;
    size_t empty_polls = 0;  // host_poll_key calls that returned 0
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
    uint16_t esc_wait_ms = SESSION_DEFAULT_ESC_WAIT_MS;
    int wake_ms = 0;  // as in PacingLink
};

RunRecord run_case(const EdgeCase& c) {
    SessionModule module;
    std::string error;
    EXPECT_TRUE(session_load(std::string(LIGHTBAR_MODULE_DIR "/") + c.module + ".so", module, error)) << error;
    RunRecord run;
    pc_reset(run.pc, 80, 25, static_cast<int16_t>(c.column - 1), static_cast<int16_t>(c.row - 1));
    for (int i = 0; i < c.prefilled_keystrokes; i++) pc_typeahead_store(run.pc, 0x2D78);
    SessionRunOptions options;
    options.memory_bytes = c.memory;
    options.esc_wait_ms = c.esc_wait_ms;
    options.trace = std::tmpfile();
    PacingLink link(script_of(c.script));
    link.wake_ms = c.wake_ms;
    run.result = session_run(module, run.pc, options, link);
    session_unload(module);
    run.empty_polls = empty_polls(options.trace);
    std::fclose(options.trace);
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
                     // The module's 1000 polls in one wait of the ESC wait time, then
                     // the ESC is a key and the wait blocks again.
                     EXPECT_EQ(run.empty_polls, SESSION_ESC_WAIT_POLLS);
                     EXPECT_EQ(run.waits, (std::vector<int>{1000, -1}));
                     EXPECT_EQ(run.clock_ms, 5000u);
                 }},
        EdgeCase{"lone_esc_at_the_end_of_the_script", "bar-jnc", "\\e", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::link_ended, 0,
                 [](const RunRecord& run) {
                     EXPECT_EQ(run.empty_polls, SESSION_ESC_WAIT_POLLS);
                     EXPECT_EQ(run.waits, (std::vector<int>{1000, -1}));
                 }},
        EdgeCase{"lone_esc_then_a_byte_after_the_wait", "bar-jnc", "\\e{pause 1500}n", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'n',
                 [](const RunRecord& run) {
                     // The module counted its whole wait out: ESC alone, then the hotkey.
                     EXPECT_EQ(run.empty_polls, SESSION_ESC_WAIT_POLLS);
                     EXPECT_EQ(run.waits, (std::vector<int>{1000, -1}));
                     EXPECT_EQ(run.clock_ms, 1500u);
                 }},
        EdgeCase{"cursor_sequence_split_by_pauses", "bar-jnc", "\\e{pause 400}[{pause 400}C\\r", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'n',
                 [](const RunRecord& run) {
                     // The first poll after the ESC waits until "["; after "[" the wait blocks.
                     EXPECT_EQ(run.empty_polls, 0u);
                     EXPECT_EQ(run.waits, (std::vector<int>{1000, -1}));
                     EXPECT_EQ(run.clock_ms, 800u);
                 }},
        EdgeCase{"cursor_sequence_split_too_long", "bar-jnc", "\\e{pause 1500}[C", 1, 1, SESSION_DEFAULT_MEMORY,
                 0, SessionEnd::answered, 'c'},
        EdgeCase{"cursor_sequence_past_a_shorter_esc_wait", "bar-jnc", "\\e{pause 400}[C", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'c',
                 [](const RunRecord& run) {
                     EXPECT_EQ(run.empty_polls, SESSION_ESC_WAIT_POLLS);
                     EXPECT_EQ(run.waits, (std::vector<int>{300, -1}));
                 },
                 300},
        EdgeCase{"cursor_sequence_inside_a_longer_esc_wait", "bar-jnc", "\\e{pause 1500}[C\\r", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'n',
                 [](const RunRecord& run) { EXPECT_EQ(run.waits, std::vector<int>{2000}); }, 2000},
        EdgeCase{"esc_wait_woken_without_input", "bar-jnc", "\\e{pause 5000}\\r", 1, 1, SESSION_DEFAULT_MEMORY,
                 0, SessionEnd::answered, 'j',
                 [](const RunRecord& run) {
                     // Each wake-up that brings nothing waits on for the rest of the time.
                     EXPECT_EQ(run.waits, (std::vector<int>{1000, 600, 200, -1}));
                     EXPECT_EQ(run.empty_polls, SESSION_ESC_WAIT_POLLS);
                     EXPECT_EQ(run.clock_ms, 5000u);
                 },
                 SESSION_DEFAULT_ESC_WAIT_MS, 400},
        EdgeCase{"local_cursor_key", "bar-jnc", "{right}{right}\\r", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'c'},
        EdgeCase{"local_key_declined", "bar-jnc", "{key 0x1C0D}{key 0x48E0}\\r", 1, 1, SESSION_DEFAULT_MEMORY, 0,
                 SessionEnd::answered, 'j',
                 [](const RunRecord& run) {
                     // Declined keys keep the poll waiting for the Enter behind them.
                     EXPECT_EQ(run.frames, std::vector<bool>{false});
                 }},
        // The Left taken during the ESC wait reaches read_key at its next open
        // wait, before the Enter that comes later: option 3. Taking it spends
        // one of the module's polls; the rest of the wait's time follows.
        EdgeCase{"local_key_inside_the_esc_wait", "bar-jnc", "\\e{pause 10}{left}{pause 2000}\\r", 1, 1,
                 SESSION_DEFAULT_MEMORY, 0, SessionEnd::answered, 'c',
                 [](const RunRecord& run) {
                     EXPECT_EQ(run.waits, (std::vector<int>{1000, 990, -1}));
                     EXPECT_EQ(run.empty_polls, SESSION_ESC_WAIT_POLLS + 1);
                 }}),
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

// A link whose ESC wait is over at its first wait, and whose next bytes
// arrive only after `empty_takes` more empty takes: while the module still
// spends the counted polls of its wait.
struct LateBytesLink final : BoardLink {
    std::string bytes;       // handed over in order, the first one an ESC
    size_t sent = 0;
    int empty_takes = 0;     // empty takes after the wait before the next byte
    int64_t clock_ms = 0;
    bool waited = false;     // a bounded wait has passed
    size_t bounded_waits = 0;
    bool ended = false;      // an open wait came with nothing left to send

    bool link_take(LinkEvent& event) override {
        if (ended) {
            event = LinkEvent{LinkEvent::Kind::end, 0};
            return true;
        }
        if (sent == bytes.size() || (sent > 0 && !waited) || (sent == 1 && empty_takes-- > 0)) return false;
        event = LinkEvent{LinkEvent::Kind::remote_byte, static_cast<uint8_t>(bytes[sent++])};
        return true;
    }
    void link_wait(int timeout_ms) override {
        if (timeout_ms < 0) {
            ended = sent == bytes.size();
            return;
        }
        bounded_waits++;
        clock_ms += timeout_ms;
        waited = true;
    }
    int64_t link_clock_ms() override { return clock_ms; }
    void link_frame(VirtualPc&, bool) override {}
};

TEST(SessionEscWait, ABytePastTheWaitsTimeWhileItsPollsAreSpentIsStillTheKey) {
    SessionModule module;
    std::string error;
    ASSERT_TRUE(session_load(LIGHTBAR_MODULE_DIR "/bar-jnc.so", module, error)) << error;
    VirtualPc pc;
    pc_reset(pc, 80, 25, 0, 0);
    SessionRunOptions options;
    options.trace = std::tmpfile();
    LateBytesLink link;
    link.bytes = "\x1b[C\r";
    link.empty_takes = 500;
    const SessionResult result = session_run(module, pc, options, link);
    session_unload(module);
    // ESC [ C is Right: "C" alone would be the hotkey of option 3.
    EXPECT_EQ(result.end, SessionEnd::answered);
    EXPECT_EQ(static_cast<char>(result.keystroke), 'n');
    EXPECT_EQ(link.bounded_waits, 1u);
    EXPECT_EQ(link.clock_ms, SESSION_DEFAULT_ESC_WAIT_MS);
    EXPECT_EQ(empty_polls(options.trace), 500u);
    std::fclose(options.trace);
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
