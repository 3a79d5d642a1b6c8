// One prompt run of bar-jnc, from entry to the stored answer, through the host.
#include <gtest/gtest.h>

#include "testkit/bar_tables.h"
#include "testkit/toolkit.h"

namespace {

using Calls = std::vector<std::string>;

constexpr int16_t X = 11, Y = 6;  // where the cursor stands when the run starts
const BarBuild& JNC = BAR_JNC;
const int END = X + JNC.texts->end_offset;  // the column behind the bar
// The final C of RIGHT is also the hotkey of option 3, so a run that took the sequence apart would
// end at Cont instead of moving one option on.
const std::string RIGHT = "\x1b[C", LEFT = "\x1b[D";

// bar-jnc loaded into a recording host, the cursor at (Y, X).
struct PromptFixture {
    RecordingHost host;
    // Must stay declared after host: members are initialised in declaration order, and loading the
    // module needs a finished host.
    HostModule module;
    PromptFixture() : module(host.load(JNC.module)) {
        host.cursor_column = X - 1;
        host.cursor_row = Y - 1;
    }
    // Runs the module with `args`; false when it still waited at the script's end.
    bool run(const std::vector<std::string>& args = {}) { return host.run(module, args); }
};

// The calls that make up the run's own steps; the markup scans' length,
// digit and number calls and the polls are left out.
Calls run_calls(const RecordingHost& host) {
    return host.calls_of({"put_char", "alloc", "copy", "bios", "colour", "print", "move", "install", "remove",
                          "release", "compare"});
}

// The calls markup_render makes for a text of these cells.
Calls render_calls(const BarCells& cells) {
    Calls out;
    // No attribute is negative, so the first cell gets a colour call whatever its attribute; later
    // ones appear where the attribute changes. The selected Ja gives colours 9, 27, 31 and 9
    // again.
    int attribute = -1;
    for (const HostCell& c : cells) {
        if (c.attribute != attribute) out.push_back("colour " + std::to_string(attribute = c.attribute));
        out.push_back(std::string("print '") + char(c.character) + "'");
    }
    return out;
}

// The logged host call that moves the cursor to (row, column), 1-based.
std::string moved_to(int row, int column) {
    return "move " + std::to_string(column) + " " + std::to_string(row);
}

// The logged BIOS call that stores `keystroke` in the type-ahead buffer.
std::string stored(uint16_t keystroke) {
    char call[40];
    // The log writes registers in hex, with the scan code in the high byte of cx: for 'j' that is
    // 0x24 over 0x6A, hence cx=246A.
    std::snprintf(call, sizeof call, "bios 16 ax=0500 bx=0000 cx=%04X", keystroke);
    return call;
}

// One drawing of bar-jnc's bar with `current` highlighted: each option's
// text where the table places it, in the table's order, then the park cell.
Calls drawing(int current) {
    const BarView& view = JNC.texts->views[current - 1];
    Calls out;
    // The placements' counts are left aside here, because the module prints a text in full and
    // lets the next one cover its end. With option 2 current, plain Ja prints 8 cells from offset
    // 0, and selected Nein starts at offset 7 over the last of them.
    for (const BarPlacement& p : view.placements) {
        out.push_back(moved_to(Y, X + p.offset));
        for (auto& c : render_calls(p.text->cells)) out.push_back(c);
    }
    const int park = X + view.park_offset;
    for (auto c : {moved_to(Y, park), "colour " + std::to_string(BAR_PARK_CELL.attribute),
                   "put_char " + std::to_string(BAR_PARK_CELL.character), moved_to(Y, park)}) {
        out.push_back(c);
    }
    return out;
}

TEST(PromptRun, EnterFirstMakesTheHostCallsInOrder) {
    PromptFixture f;
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    Calls expected = {"put_char 0", "alloc " + std::to_string(JNC.slot_bytes)};
    int slot = 0;
    for (const BarOption* option : JNC.texts->options) {
        for (const BarText* text : {&option->selected, &option->plain}) {
            // The selected form goes before the plain one, option by option, so six copies land at
            // offsets 0 to 500 of the 700-byte block; none of them goes to the last 100 bytes.
            expected.push_back("copy block0+" + std::to_string(100 * slot++) + " \"" + text->markup + "\"");
        }
    }
    expected.push_back("bios 10 ax=0300 bx=0000 cx=0000");
    expected.push_back("bios 10 ax=0300 bx=0000 cx=0000");
    for (auto& c : drawing(JNC.default_option)) expected.push_back(c);
    expected.push_back("install 6 hook 11072");
    // The loop draws after a key even when that key ends the run, so Enter alone costs a second,
    // identical drawing.
    for (auto& c : drawing(JNC.default_option)) expected.push_back(c);
    for (auto c : {moved_to(Y, END), std::string("remove 6 hook 11072"), std::string("release block0+0"),
                   stored(bar_answer(JNC, JNC.default_option))}) {
        expected.push_back(c);
    }
    EXPECT_EQ(run_calls(f.host), expected);
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, JNC.default_option)});
    EXPECT_FALSE(f.host.handler_installed);
    EXPECT_TRUE(f.host.blocks.empty());
}

TEST(PromptRun, ReadsColumnBeforeTheWidthsAndRowAfter) {
    PromptFixture f;
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    Calls order = f.host.calls_of({"bios", "length", "copy"});
    const auto first_bios = std::find(order.begin(), order.end(), "bios 10 ax=0300 bx=0000 cx=0000");
    ASSERT_NE(first_bios, order.end());
    EXPECT_EQ(std::prev(first_bios)->substr(0, 4), "copy");
    EXPECT_EQ(std::next(first_bios)->substr(0, 6), "length") << "widths measured after the column";
    // Both BIOS lines are the same text, so the search for the second has to start past the first.
    const auto second_bios = std::find(std::next(first_bios), order.end(), *first_bios);
    ASSERT_NE(second_bios, order.end());
    EXPECT_EQ(std::prev(second_bios)->substr(0, 6), "length");
}

TEST(PromptRun, ScreenAfterEveryDrawingFollowsTheCurrentOption) {
    PromptFixture f;
    f.host.send(RIGHT + RIGHT + RIGHT + LEFT + "\r");
    ASSERT_TRUE(f.run());
    // The first drawing shows 1, two steps right give 2 and 3, the third wraps to 1, LEFT wraps
    // back to 3, and Enter redraws 3.
    const std::vector<int> currents = {1, 2, 3, 1, 3, 3};
    ASSERT_EQ(f.host.snapshots.size(), currents.size());
    for (size_t i = 0; i < currents.size(); i++) {
        const HostSnapshot& s = f.host.snapshots[i];
        EXPECT_EQ(RecordingHost::row_cells(s.cells, Y, X, JNC.texts->end_offset),
                  bar_cells(*JNC.texts, currents[i], false))
            << "drawing " << i;
        EXPECT_EQ(s.park_column, X + JNC.texts->views[currents[i] - 1].park_offset);
        EXPECT_EQ(RecordingHost::row_cells(s.cells, Y, X - 1, 1)[0], HostCell{}) << "nothing left of the bar";
        EXPECT_EQ(RecordingHost::row_cells(s.cells, Y, END, 1)[0], HostCell{}) << "nothing right of the bar";
    }
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, 3)});
    EXPECT_EQ(f.host.cursor_column + 1, END);
    EXPECT_EQ(f.host.cursor_row + 1, Y);
    EXPECT_EQ(f.host.attribute, BAR_PARK_CELL.attribute) << "the park colour stays in force";
}

struct KeyRun {
    const char* name;
    std::string keys;
    int answer;  // the option whose answer is stored
    // One for the first display plus one for every key read, the ending key included, so this also
    // checks how many keys the input was split into.
    size_t drawings;
};

void PrintTo(const KeyRun& c, std::ostream* os) {
    *os << c.name;
}

// The hotkey of bar-jnc's `option`, as the table has it or in lower case.
std::string hotkey(int option, bool lower = false) {
    const char key = JNC.hotkeys[option - 1];
    return std::string(1, lower ? static_cast<char>(key + 32) : key);
}

// The table is built at start-up from RIGHT, LEFT and JNC, which must therefore stay defined above
// it. In hotkey_after_nothing the four drawings are the first one, two for the sequence ending in
// ~, and one for the n: an unknown key costs a drawing but moves nothing.
const KeyRun KEY_RUNS[] = {
    {"enter_default", "\r", 1, 2},
    {"J", hotkey(1), 1, 2},
    {"j", hotkey(1, true), 1, 2},
    {"N", hotkey(2), 2, 2},
    {"n", hotkey(2, true), 2, 2},
    {"C", hotkey(3), 3, 2},
    {"c", hotkey(3, true), 3, 2},
    {"left_wraps_to_last", LEFT + "\r", 3, 3},
    {"right_wraps_to_first", LEFT + RIGHT + "\r", 1, 4},
    {"hotkey_for_current", RIGHT + hotkey(2, true), 2, 3},
    {"keys_meaning_nothing", "\x1b[A\x1b[B\x1b[H\x1b[Kyx\x1bOD\r", 1, 10},
    {"hotkey_after_nothing", "\x1b[1~" + hotkey(2, true), 2, 4},
};

class PromptKeys : public ::testing::TestWithParam<KeyRun> {};

TEST_P(PromptKeys, StoresTheAnswerAfterOneDrawingPerKey) {
    PromptFixture f;
    f.host.send(GetParam().keys);
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, GetParam().answer)});
    EXPECT_EQ(f.host.snapshots.size(), GetParam().drawings);
}

INSTANTIATE_TEST_SUITE_P(Cases, PromptKeys, ::testing::ValuesIn(KEY_RUNS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PromptRun, LoneEscChangesNothing) {
    PromptFixture f;
    f.host.send("\x1b");
    // The empty polls separate the Esc from the Enter. Three drawings then mean two keys: the Esc,
    // which moves nothing, and the Enter.
    f.host.send_empty(1000);
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.snapshots.size(), 3u);
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, 1)});
}

TEST(PromptRun, LocalConsoleCursorKeysMoveTheBar) {
    PromptFixture f;
    // Two 0x4D00 codes move the bar from 1 to 3, and 0x4800 redraws without moving. With the first
    // drawing and the scripted Enter that makes five, so the declined console Enter added none.
    f.host.send_local(0x4D00);
    f.host.send_local(0x4D00);
    f.host.send_local(0x4800);
    f.host.send_local(0x1C0D);  // Enter at the console is declined: it reaches a module only by the poll
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, 3)});
    EXPECT_EQ(f.host.snapshots.size(), 5u);
}

TEST(PromptRun, NoBufferMeansNoBar) {
    PromptFixture f;
    f.host.alloc_fails = true;
    // No key is scripted, yet the run ends, because it returns before it would wait for one. The
    // whole log is compared, so a drawing, a hook or a release would also fail the test.
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.calls, (Calls{"put_char 0", "alloc " + std::to_string(JNC.slot_bytes)}));
    EXPECT_TRUE(f.host.typeahead.empty());
}

TEST(PromptRun, FullTypeAheadBufferRefusesTheAnswerQuietly) {
    PromptFixture f;
    // Fifteen keystrokes fill the buffer. The prompt does not look at what the BIOS returns, so
    // the n is lost without an error; the block is gone all the same, being released before the
    // answer is stored.
    f.host.typeahead.assign(15, 0x1E61);
    f.host.send("n");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>(15, 0x1E61));
    EXPECT_TRUE(f.host.blocks.empty());
}

TEST(PromptRun, BarNearTheRightEdgeIsNotMoved) {
    PromptFixture f;
    // Column 69 counts from 0, so the bar starts at 70 and the closing move asks for 92, past an
    // 80-column line; the positions are computed without a limit.
    f.host.cursor_column = 69;
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.calls_of({"move"}).front(), moved_to(Y, 70));
    EXPECT_EQ(f.host.calls_of({"move"}).back(), moved_to(Y, 70 + JNC.texts->end_offset));
}

TEST(PromptRun, PendingLocalKeyOutlivesTheRun) {
    PromptFixture f;
    auto hook = reinterpret_cast<int16_t (*)(int16_t)>(f.module.symbol("local_key_hook"));
    // Called directly, before the run installs it as a handler, the hook leaves its key waiting in
    // the module. The run then reads it ahead of the Enter: left from option 1 wraps to 3, and
    // Enter stores that answer.
    hook(0x4B00);  // waiting from before the run
    f.host.send_empty(1);
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, 3)});
}

struct EliteRun {
    const char* name;
    std::vector<std::string> args;
    // Kept apart from elite because the argument count is tested first: argc includes argv[0], so
    // one argument gives 2, and with none or two the text is not compared at all.
    bool compared;
    bool elite;
};

void PrintTo(const EliteRun& c, std::ostream* os) {
    *os << c.name;
}

const EliteRun ELITE_RUNS[] = {
    {"elite", {"ELITE"}, true, true},
    {"lower_case", {"elite"}, true, false},
    {"other_word", {"FAST"}, true, false},
    {"none", {}, false, false},
    {"two_arguments", {"ELITE", "ELITE"}, false, false},
};

class PromptElite : public ::testing::TestWithParam<EliteRun> {};

TEST_P(PromptElite, SwitchesOnlyWithTheSingleArgument) {
    const EliteRun& c = GetParam();
    PromptFixture f;
    f.host.send(RIGHT + "\r");
    ASSERT_TRUE(f.run(c.args));
    EXPECT_EQ(f.host.calls_of({"compare"}).size(), c.compared ? 1u : 0u);
    if (c.compared) {
        EXPECT_EQ(f.host.calls_of({"compare"})[0], "compare \"" + c.args[0] + "\" \"ELITE\"");
    }
    ASSERT_EQ(f.host.snapshots.size(), 3u);
    EXPECT_EQ(RecordingHost::row_cells(f.host.snapshots[0].cells, Y, X, JNC.texts->end_offset),
              bar_cells(*JNC.texts, 1, c.elite));
    EXPECT_EQ(RecordingHost::row_cells(f.host.snapshots[1].cells, Y, X, JNC.texts->end_offset),
              bar_cells(*JNC.texts, 2, c.elite));
    // The answer stays n although elite lettering changes the N on screen, since hotkeys and
    // answers come from the variant and not from the slots.
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(JNC, 2)});
}

INSTANTIATE_TEST_SUITE_P(Cases, PromptElite, ::testing::ValuesIn(ELITE_RUNS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PromptRun, EliteSwitchComesAfterTheRowAndBeforeTheFirstDrawing) {
    PromptFixture f;
    f.host.send("\r");
    ASSERT_TRUE(f.run({"ELITE"}));
    const Calls calls = run_calls(f.host);
    const auto compare = std::find(calls.begin(), calls.end(), "compare \"ELITE\" \"ELITE\"");
    ASSERT_NE(compare, calls.end());
    EXPECT_EQ(*std::prev(compare), "bios 10 ax=0300 bx=0000 cx=0000");
    EXPECT_EQ(*std::next(compare), moved_to(Y, X));
}

}  // namespace
