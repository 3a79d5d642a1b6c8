// One prompt run of bar-jnc, from entry to the stored answer, through the host.
#include <gtest/gtest.h>

#include "testkit/bar_tables.h"
#include "testkit/toolkit.h"

namespace {

using Calls = std::vector<std::string>;

constexpr int16_t X = 11, Y = 6;  // where the cursor stands when the run starts
const std::string RIGHT = "\x1b[C", LEFT = "\x1b[D";

struct PromptFixture {
    RecordingHost host;
    HostModule module;
    explicit PromptFixture(const std::string& name = "bar-jnc") : module(host.load(name)) {
        host.cursor_column = X - 1;
        host.cursor_row = Y - 1;
    }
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
    int attribute = -1;
    for (const HostCell& c : cells) {
        if (c.attribute != attribute) out.push_back("colour " + std::to_string(attribute = c.attribute));
        out.push_back(std::string("print '") + char(c.character) + "'");
    }
    return out;
}

std::string move(int column, int row) {
    return "move " + std::to_string(column) + " " + std::to_string(row);
}

// One drawing of bar-jnc's bar with `current` highlighted.
Calls drawing(int current) {
    const BarCells* selected[] = {&JA_SELECTED, &NEIN_SELECTED, &CONT_SELECTED};
    const BarCells* plain[] = {&JA_PLAIN, &NEIN_PLAIN, &CONT_PLAIN};
    const int start[] = {X, X + 7, X + 14};
    Calls out;
    for (int k = 1; k <= 3; k++) {
        const bool is_current = k == current;
        out.push_back(move(is_current || k == 1 ? start[k - 1] : start[k - 1] + 1, Y));
        for (auto& c : render_calls(is_current ? *selected[k - 1] : *plain[k - 1])) out.push_back(c);
    }
    const int park = current == 2 ? X + 1 : X + 8;
    for (auto c : {move(park, Y), std::string("colour 112"), std::string("put_char 219"), move(park, Y)}) {
        out.push_back(c);
    }
    return out;
}

TEST(PromptRun, EnterFirstMakesTheHostCallsInOrder) {
    PromptFixture f;
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    Calls expected = {"put_char 0", "alloc 700",
                      "copy block0+0 \"@9@>@27@  J@31@a  @9@<\"", "copy block0+100 \"@11@   J@15@a  @9@ \"",
                      "copy block0+200 \"@9@>@27@ N@31@ein @9@<\"", "copy block0+300 \"@11@ N@15@ein  \"",
                      "copy block0+400 \"@9@>@27@ C@31@ont @9@<\"", "copy block0+500 \"@11@ C@15@ont  \"",
                      "bios 10 ax=0300 bx=0000 cx=0000", "bios 10 ax=0300 bx=0000 cx=0000"};
    for (auto& c : drawing(1)) expected.push_back(c);
    expected.push_back("install 6 hook 11072");
    for (auto& c : drawing(1)) expected.push_back(c);
    for (auto c : {move(X + 22, Y), std::string("remove 6 hook 11072"), std::string("release block0+0"),
                   std::string("bios 16 ax=0500 bx=0000 cx=246A")}) {
        expected.push_back(c);
    }
    EXPECT_EQ(run_calls(f.host), expected);
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{0x246A});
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
    const auto second_bios = std::find(std::next(first_bios), order.end(), *first_bios);
    ASSERT_NE(second_bios, order.end());
    EXPECT_EQ(std::prev(second_bios)->substr(0, 6), "length");
}

TEST(PromptRun, ScreenAfterEveryDrawingFollowsTheCurrentOption) {
    PromptFixture f;
    f.host.send(RIGHT + RIGHT + RIGHT + LEFT + "\r");
    ASSERT_TRUE(f.run());
    const std::vector<int> currents = {1, 2, 3, 1, 3, 3};
    ASSERT_EQ(f.host.snapshots.size(), currents.size());
    for (size_t i = 0; i < currents.size(); i++) {
        const HostSnapshot& s = f.host.snapshots[i];
        EXPECT_EQ(RecordingHost::row_cells(s.cells, X, Y, 22), bar_cells(TEXT_SET_1, currents[i], false)) << "drawing " << i;
        EXPECT_EQ(s.park_column, currents[i] == 2 ? X + 1 : X + 8);
        EXPECT_EQ(RecordingHost::row_cells(s.cells, X - 1, Y, 1)[0], HostCell{}) << "nothing left of the bar";
        EXPECT_EQ(RecordingHost::row_cells(s.cells, X + 22, Y, 1)[0], HostCell{}) << "nothing right of the bar";
    }
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{0x2E63});
    EXPECT_EQ(f.host.cursor_column + 1, X + 22);
    EXPECT_EQ(f.host.cursor_row + 1, Y);
    EXPECT_EQ(f.host.attribute, 0x70) << "the park colour stays in force";
}

struct KeyRun {
    const char* name;
    std::string keys;
    uint16_t keystroke;
    size_t drawings;
};

void PrintTo(const KeyRun& c, std::ostream* os) {
    *os << c.name;
}

const KeyRun KEY_RUNS[] = {
    {"enter_default", "\r", 0x246A, 2},
    {"J", "J", 0x246A, 2},
    {"j", "j", 0x246A, 2},
    {"N", "N", 0x316E, 2},
    {"n", "n", 0x316E, 2},
    {"C", "C", 0x2E63, 2},
    {"c", "c", 0x2E63, 2},
    {"left_wraps_to_last", LEFT + "\r", 0x2E63, 3},
    {"right_wraps_to_first", LEFT + RIGHT + "\r", 0x246A, 4},
    {"hotkey_for_current", RIGHT + "n", 0x316E, 3},
    {"keys_meaning_nothing", "\x1b[A\x1b[B\x1b[H\x1b[Kyx\x1bOD\r", 0x246A, 10},
    {"hotkey_after_nothing", "\x1b[1~n", 0x316E, 4},
};

class PromptKeys : public ::testing::TestWithParam<KeyRun> {};

TEST_P(PromptKeys, StoresTheAnswerAfterOneDrawingPerKey) {
    PromptFixture f;
    f.host.send(GetParam().keys);
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{GetParam().keystroke});
    EXPECT_EQ(f.host.snapshots.size(), GetParam().drawings);
}

INSTANTIATE_TEST_SUITE_P(Cases, PromptKeys, ::testing::ValuesIn(KEY_RUNS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PromptRun, LoneEscChangesNothing) {
    PromptFixture f;
    f.host.send("\x1b");
    f.host.send_empty(1000);
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.snapshots.size(), 3u);
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{0x246A});
}

TEST(PromptRun, LocalConsoleCursorKeysMoveTheBar) {
    PromptFixture f;
    f.host.send_local(0x4D00);
    f.host.send_local(0x4D00);
    f.host.send_local(0x4800);
    f.host.send_local(0x1C0D);  // Enter at the console is declined: it reaches a module only by the poll
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{0x2E63});
    EXPECT_EQ(f.host.snapshots.size(), 5u);
}

TEST(PromptRun, NoBufferMeansNoBar) {
    PromptFixture f;
    f.host.alloc_fails = true;
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.calls, (Calls{"put_char 0", "alloc 700"}));
    EXPECT_TRUE(f.host.typeahead.empty());
}

TEST(PromptRun, FullTypeAheadBufferRefusesTheAnswerQuietly) {
    PromptFixture f;
    f.host.typeahead.assign(15, 0x1E61);
    f.host.send("n");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>(15, 0x1E61));
    EXPECT_TRUE(f.host.blocks.empty());
}

TEST(PromptRun, BarNearTheRightEdgeIsNotMoved) {
    PromptFixture f;
    f.host.cursor_column = 69;
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.calls_of({"move"}).front(), move(70, Y));
    EXPECT_EQ(f.host.calls_of({"move"}).back(), move(92, Y));
}

TEST(PromptRun, PendingLocalKeyOutlivesTheRun) {
    PromptFixture f;
    auto hook = reinterpret_cast<int16_t (*)(int16_t)>(f.module.symbol("local_key_hook"));
    hook(0x4B00);  // waiting from before the run
    f.host.send_empty(1);
    f.host.send("\r");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{0x2E63});
}

struct EliteRun {
    const char* name;
    std::vector<std::string> args;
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
    EXPECT_EQ(RecordingHost::row_cells(f.host.snapshots[0].cells, X, Y, 22), bar_cells(TEXT_SET_1, 1, c.elite));
    EXPECT_EQ(RecordingHost::row_cells(f.host.snapshots[1].cells, X, Y, 22), bar_cells(TEXT_SET_1, 2, c.elite));
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{0x316E});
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
    EXPECT_EQ(*std::next(compare), move(X, Y));
}

}  // namespace
