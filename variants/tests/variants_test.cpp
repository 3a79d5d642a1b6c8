// The six builds: each one's texts, hotkeys, default, answers and layout.
#include <gtest/gtest.h>

#include "testkit/bar_tables.h"
#include "testkit/toolkit.h"

namespace {

constexpr int16_t X = 5, Y = 3;
const std::string RIGHT = "\x1b[C", LEFT = "\x1b[D";

struct Build {
    const char* module;
    const TextSet* texts;
    int options;
    int default_option;
    std::string hotkeys;  // upper case, by option
    std::string answers;
    std::string dead_keys;  // letters that mean nothing to this build
    uint16_t buffer_size;
    std::vector<std::string> elite_slots;  // the slot texts after elite lettering
};

void PrintTo(const Build& c, std::ostream* os) {
    *os << c.module;
}

const std::string ELITE_JA_SELECTED = "@9@>@27@  J@31@\x92  @9@<";
const std::string ELITE_JA_PLAIN = "@11@   J@15@\x92  @9@ ";
const std::string ELITE_NEIN_SELECTED = "@9@>@27@ \xEF@31@\xEEI\xEF @9@<";
const std::string ELITE_NEIN_PLAIN = "@11@ \xEF@15@\xEEI\xEF  ";
const std::string ELITE_CONT_SELECTED = "@9@>@27@ \x80@31@0\xEFT @9@<";
const std::string ELITE_CONT_PLAIN = "@11@ \x80@15@0\xEFT  ";
const std::string ELITE_YES_SELECTED = "@9@>@27@  Y@31@\xEES  @9@<";
const std::string ELITE_YES_PLAIN = "@11@   Y@15@\xEES  @9@ ";
const std::string ELITE_NO_SELECTED = "@9@>@27@  \xEF@31@0  @9@<";
const std::string ELITE_NO_PLAIN = "@11@  \xEF@15@0   ";

const std::vector<std::string> ELITE_SET_1 = {ELITE_JA_SELECTED,   ELITE_JA_PLAIN,   ELITE_NEIN_SELECTED,
                                              ELITE_NEIN_PLAIN,    ELITE_CONT_SELECTED, ELITE_CONT_PLAIN};
const std::vector<std::string> ELITE_SET_2 = {ELITE_YES_SELECTED, ELITE_YES_PLAIN, ELITE_NO_SELECTED,
                                              ELITE_NO_PLAIN};
const std::vector<std::string> ELITE_SET_3 = {ELITE_JA_SELECTED, ELITE_JA_PLAIN, ELITE_NEIN_SELECTED,
                                              ELITE_NEIN_PLAIN};

const Build BUILDS[] = {
    {"bar-jnc", &TEXT_SET_1, 3, 1, "JNC", "jnc", "Yy", 700, ELITE_SET_1},
    {"bar-ync", &TEXT_SET_1, 3, 1, "YNC", "ync", "Jj", 700, ELITE_SET_1},
    {"bar-yn-no", &TEXT_SET_2, 2, 2, "YN", "yn", "CcJj", 500, ELITE_SET_2},
    {"bar-yn-yes", &TEXT_SET_2, 2, 1, "YN", "yn", "CcJj", 500, ELITE_SET_2},
    {"bar-jn-nein", &TEXT_SET_3, 2, 2, "JN", "jn", "CcYy", 500, ELITE_SET_3},
    {"bar-jn-ja", &TEXT_SET_3, 2, 1, "JN", "jn", "CcYy", 500, ELITE_SET_3},
};

uint8_t scan_code(char letter) {
    switch (letter) {
    case 'j': return 0x24;
    case 'n': return 0x31;
    case 'c': return 0x2E;
    case 'y': return 0x15;
    default: return 0;
    }
}

uint16_t keystroke(char letter) {
    return static_cast<uint16_t>(scan_code(letter) << 8 | static_cast<uint8_t>(letter));
}

struct BuildFixture {
    RecordingHost host;
    HostModule module;
    explicit BuildFixture(const Build& b) : module(host.load(b.module)) {
        host.cursor_column = X - 1;
        host.cursor_row = Y - 1;
    }
};

class Builds : public ::testing::TestWithParam<Build> {};

TEST_P(Builds, EnterFirstStoresTheDefaultAnswer) {
    const Build& b = GetParam();
    BuildFixture f(b);
    f.host.send("\r");
    ASSERT_TRUE(f.host.run(f.module));
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{keystroke(b.answers[b.default_option - 1])});
    EXPECT_EQ(f.host.calls_of({"alloc"}), std::vector<std::string>{"alloc " + std::to_string(b.buffer_size)});
    EXPECT_EQ(f.host.calls_of({"copy"}).size(), 2u * b.options);
    EXPECT_EQ(f.host.cursor_column + 1, X + b.texts->end_offset);
}

TEST_P(Builds, EveryDrawingShowsTheTableOfItsCurrentOption) {
    const Build& b = GetParam();
    for (bool elite : {false, true}) {
        BuildFixture f(b);
        f.host.send(RIGHT + RIGHT + LEFT + LEFT + LEFT + "\r");
        ASSERT_TRUE(f.host.run(f.module, elite ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{}));
        int current = b.default_option;
        std::vector<int> currents = {current};
        for (int step : {1, 1, -1, -1, -1, 0}) {
            current = (current - 1 + step + b.options) % b.options + 1;
            currents.push_back(current);
        }
        ASSERT_EQ(f.host.snapshots.size(), currents.size());
        for (size_t i = 0; i < currents.size(); i++) {
            const HostSnapshot& s = f.host.snapshots[i];
            EXPECT_EQ(RecordingHost::row_cells(s.cells, X, Y, b.texts->end_offset), bar_cells(*b.texts, currents[i], elite))
                << "drawing " << i << (elite ? " with ELITE" : "");
            EXPECT_EQ(s.park_column, X + b.texts->views[currents[i] - 1].park_offset);
            EXPECT_EQ(RecordingHost::row_cells(s.cells, X + b.texts->end_offset, Y, 1)[0], HostCell{});
        }
        EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{keystroke(b.answers[current - 1])});
        EXPECT_EQ(f.host.cursor_column + 1, X + b.texts->end_offset);
    }
}

TEST_P(Builds, HotkeysInBothCasesChooseAndEnd) {
    const Build& b = GetParam();
    for (int k = 0; k < b.options; k++) {
        for (char key : {b.hotkeys[k], static_cast<char>(b.hotkeys[k] + 32)}) {
            for (bool elite : {false, true}) {
                BuildFixture f(b);
                f.host.send(std::string(1, key));
                ASSERT_TRUE(f.host.run(f.module, elite ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{}));
                EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{keystroke(b.answers[k])}) << key;
                ASSERT_EQ(f.host.snapshots.size(), 2u);
                EXPECT_EQ(RecordingHost::row_cells(f.host.snapshots[1].cells, X, Y, b.texts->end_offset),
                          bar_cells(*b.texts, k + 1, elite));
            }
        }
    }
}

TEST_P(Builds, KeysOfOtherBuildsMeanNothing) {
    const Build& b = GetParam();
    BuildFixture f(b);
    f.host.send(b.dead_keys + "\r");
    ASSERT_TRUE(f.host.run(f.module));
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{keystroke(b.answers[b.default_option - 1])});
    EXPECT_EQ(f.host.snapshots.size(), b.dead_keys.size() + 2);
}

TEST_P(Builds, EliteRewritesEveryUsedSlotBeforeTheFirstDrawing) {
    const Build& b = GetParam();
    BuildFixture f(b);
    f.host.send("\r");
    ASSERT_TRUE(f.host.run(f.module, {"ELITE"}));
    ASSERT_EQ(f.host.released_data.size(), 1u);
    const std::string& buffer = f.host.released_data[0];
    for (size_t slot = 0; slot < b.elite_slots.size(); slot++) {
        EXPECT_EQ(std::string(buffer.c_str() + 100 * slot), b.elite_slots[slot]) << "slot " << slot;
    }
    const std::string spare = buffer.substr(100 * b.elite_slots.size());
    EXPECT_EQ(spare, std::string(spare.size(), '\xEE')) << "the spare slot is never written";
}

// The cells a text draws from the screen's first cell.
BarCells drawn(RecordingHost& host, const Toolkit& kit, const std::string& text) {
    host.cells.assign(host.cells.size(), HostCell{});
    host.cursor_column = 0;
    host.cursor_row = 0;
    host.attribute = 0x07;
    kit.markup_render(text.c_str());
    return RecordingHost::row_cells(host.cells, 1, 1, host.cursor_column);
}

TEST_P(Builds, OptionTextsKeepTheRulesOfTheBar) {
    const Build& b = GetParam();
    BuildFixture f(b);
    f.host.send("\r");
    ASSERT_TRUE(f.host.run(f.module));
    const Toolkit kit = toolkit_of(f.module);
    std::vector<std::string> texts;
    for (const std::string& call : f.host.calls_of({"copy"})) {
        const auto open = call.find('"');
        texts.push_back(call.substr(open + 1, call.size() - open - 2));
    }
    ASSERT_EQ(texts.size(), 2u * b.options);
    for (int k = 0; k < b.options; k++) {
        const std::string& selected = texts[2 * k];
        const std::string& plain = texts[2 * k + 1];
        EXPECT_LE(selected.size(), 99u);
        EXPECT_LE(plain.size(), 99u);
        const BarCells cells = drawn(f.host, kit, selected);
        ASSERT_EQ(static_cast<int>(cells.size()), kit.markup_width(selected.c_str()));
        EXPECT_EQ(cells.front().character, '>') << "option " << k + 1;
        EXPECT_EQ(cells.back().character, '<') << "option " << k + 1;
        const int plain_width = kit.markup_width(plain.c_str());
        EXPECT_EQ(plain_width, k == 0 ? int(cells.size()) : int(cells.size()) - 1) << "option " << k + 1;
    }
    const HostCell park_odd = drawn(f.host, kit, texts[3])[0];    // first cell of option 2's plain form
    const HostCell park_even = drawn(f.host, kit, texts[1])[1];   // second cell of option 1's plain form
    for (const HostCell& park : {park_odd, park_even}) {
        EXPECT_EQ(park.character, ' ');
        EXPECT_EQ(park.attribute & 0x70, 0) << "a blank on black";
    }
}

INSTANTIATE_TEST_SUITE_P(All, Builds, ::testing::ValuesIn(BUILDS), [](const auto& info) {
    std::string name = info.param.module;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
});

}  // namespace
