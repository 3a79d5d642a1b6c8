// The six builds: each one's texts, hotkeys, default, answers and layout.
#include <gtest/gtest.h>

#include "testkit/bar_tables.h"
#include "testkit/toolkit.h"

namespace {

// Runs each entry of BAR_BUILDS through a recording host and compares what the host saw with the
// tables of expected cells. A test loads the build, queues all its keys, and only then runs the
// prompt, which reads them until a key ends it. Afterwards the answer is found in the typeahead,
// the drawings in the snapshots, and the slot texts in the copy calls and the released buffer.
// Each run gets a fresh fixture, so no state carries over.
constexpr int16_t X = 5, Y = 3;
const std::string RIGHT = "\x1b[C", LEFT = "\x1b[D";

// The slot texts of a build after elite lettering, in slot order.
std::vector<std::string> elite_slots(const BarBuild& b) {
    // Option k, counted from 0, has its selected text in slot 2k and its plain text in slot 2k +
    // 1.
    std::vector<std::string> slots;
    for (const BarOption* option : b.texts->options) {
        slots.push_back(bar_elite_markup(option->selected.markup));
        slots.push_back(bar_elite_markup(option->plain.markup));
    }
    return slots;
}

// A build loaded into a recording host, the cursor at (Y, X).
struct BuildFixture {
    // The host must stay declared before the module: members are initialised in this order, and
    // the module is loaded through the host.
    RecordingHost host;
    HostModule module;
    explicit BuildFixture(const BarBuild& b) : module(host.load(b.module)) {
        // The host counts columns and rows from 0, X and Y from 1.
        host.cursor_column = X - 1;
        host.cursor_row = Y - 1;
    }
};

class Builds : public ::testing::TestWithParam<BarBuild> {};

TEST_P(Builds, EnterFirstStoresTheDefaultAnswer) {
    const BarBuild& b = GetParam();
    BuildFixture f(b);
    f.host.send("\r");
    ASSERT_TRUE(f.host.run(f.module));
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(b, b.default_option)});
    EXPECT_EQ(f.host.calls_of({"alloc"}), std::vector<std::string>{"alloc " + std::to_string(b.slot_bytes)});
    EXPECT_EQ(f.host.calls_of({"copy"}).size(), 2u * bar_options(b));
    EXPECT_EQ(f.host.cursor_column + 1, X + b.texts->end_offset);
}

TEST_P(Builds, EveryDrawingShowsTheTableOfItsCurrentOption) {
    const BarBuild& b = GetParam();
    for (bool elite : {false, true}) {
        BuildFixture f(b);
        f.host.send(RIGHT + RIGHT + LEFT + LEFT + LEFT + "\r");
        ASSERT_TRUE(f.host.run(f.module, elite ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{}));
        int current = b.default_option;
        // The first drawing comes before any key, so six keys give seven drawings.
        std::vector<int> currents = {current};
        // The closing 0 stands for Enter, which draws the current option once more.
        for (int step : {1, 1, -1, -1, -1, 0}) {
            // Adding the option count keeps the remainder from going negative: a step left from
            // option 1 of 3 gives (1 - 1 - 1 + 3) % 3 + 1 = 3.
            current = (current - 1 + step + bar_options(b)) % bar_options(b) + 1;
            currents.push_back(current);
        }
        ASSERT_EQ(f.host.snapshots.size(), currents.size());
        for (size_t i = 0; i < currents.size(); i++) {
            const HostSnapshot& s = f.host.snapshots[i];
            EXPECT_EQ(RecordingHost::row_cells(s.cells, Y, X, b.texts->end_offset), bar_cells(*b.texts, currents[i], elite))
                << "drawing " << i << (elite ? " with ELITE" : "");
            EXPECT_EQ(s.park_column, X + b.texts->views[currents[i] - 1].park_offset);
            // The cell just behind the bar must stay untouched, or a drawing has run past its end
            // column.
            EXPECT_EQ(RecordingHost::row_cells(s.cells, Y, X + b.texts->end_offset, 1)[0], HostCell{});
        }
        EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(b, current)});
        EXPECT_EQ(f.host.cursor_column + 1, X + b.texts->end_offset);
    }
}

TEST_P(Builds, HotkeysInBothCasesChooseAndEnd) {
    const BarBuild& b = GetParam();
    for (int k = 0; k < bar_options(b); k++) {
        // In ASCII the small letter lies 32 above the capital: 'J' is 74, 'j' is 106.
        for (char key : {b.hotkeys[k], static_cast<char>(b.hotkeys[k] + 32)}) {
            for (bool elite : {false, true}) {
                BuildFixture f(b);
                f.host.send(std::string(1, key));
                ASSERT_TRUE(f.host.run(f.module, elite ? std::vector<std::string>{"ELITE"} : std::vector<std::string>{}));
                EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(b, k + 1)}) << key;
                // One drawing of the default and one of the chosen option; the hotkey ends the
                // prompt without Enter.
                ASSERT_EQ(f.host.snapshots.size(), 2u);
                EXPECT_EQ(RecordingHost::row_cells(f.host.snapshots[1].cells, Y, X, b.texts->end_offset),
                          bar_cells(*b.texts, k + 1, elite));
            }
        }
    }
}

TEST_P(Builds, KeysOfOtherBuildsMeanNothing) {
    const BarBuild& b = GetParam();
    BuildFixture f(b);
    const std::string foreign = bar_foreign_hotkeys(b);
    f.host.send(foreign + "\r");
    ASSERT_TRUE(f.host.run(f.module));
    EXPECT_EQ(f.host.typeahead, std::vector<uint16_t>{bar_answer(b, b.default_option)});
    // A key without meaning still causes a drawing; the other two are the opening one and the one
    // for Enter.
    EXPECT_EQ(f.host.snapshots.size(), foreign.size() + 2);
}

TEST_P(Builds, EliteRewritesEveryUsedSlotBeforeTheFirstDrawing) {
    const BarBuild& b = GetParam();
    BuildFixture f(b);
    f.host.send("\r");
    ASSERT_TRUE(f.host.run(f.module, {"ELITE"}));
    ASSERT_EQ(f.host.released_data.size(), 1u);
    const std::string& buffer = f.host.released_data[0];
    const std::vector<std::string> slots = elite_slots(b);
    for (size_t slot = 0; slot < slots.size(); slot++) {
        // Building the string from a pointer stops at the first NUL, so bytes behind the text in
        // its 100-byte slot are not compared.
        EXPECT_EQ(std::string(buffer.c_str() + 100 * slot), slots[slot]) << "slot " << slot;
    }
    // With three options the texts take slots 0 to 5, and the spare one starts at byte 600.
    const std::string spare = buffer.substr(100 * slots.size());
    EXPECT_EQ(spare, std::string(spare.size(), '\xEE')) << "the spare slot is never written";
}

// The cells a text draws from the screen's first cell.
BarCells drawn(RecordingHost& host, const Toolkit& kit, const std::string& text) {
    // The earlier run left its bar on the screen, so cells, cursor and colour are reset first. The
    // cursor then starts at column 0, and its final column is the number of cells drawn.
    host.cells.assign(host.cells.size(), HostCell{});
    host.cursor_column = 0;
    host.cursor_row = 0;
    host.attribute = 0x07;
    kit.markup_render(text.c_str());
    return RecordingHost::row_cells(host.cells, 1, 1, host.cursor_column);
}

TEST_P(Builds, OptionTextsKeepTheRulesOfTheBar) {
    const BarBuild& b = GetParam();
    BuildFixture f(b);
    f.host.send("\r");
    ASSERT_TRUE(f.host.run(f.module));
    const Toolkit kit = toolkit_of(f.module);
    std::vector<std::string> texts;
    for (const std::string& call : f.host.calls_of({"copy"})) {
        const auto open = call.find('"');
        // Takes what stands between the quotes: the 2 accounts for the opening and the closing
        // one.
        texts.push_back(call.substr(open + 1, call.size() - open - 2));
    }
    ASSERT_EQ(texts.size(), 2u * bar_options(b));
    for (int k = 0; k < bar_options(b); k++) {
        const std::string& selected = texts[2 * k];
        const std::string& plain = texts[2 * k + 1];
        // A slot holds 100 bytes, and the last is needed for the terminating NUL.
        EXPECT_LE(selected.size(), 99u);
        EXPECT_LE(plain.size(), 99u);
        const BarCells cells = drawn(f.host, kit, selected);
        ASSERT_EQ(static_cast<int>(cells.size()), kit.markup_width(selected.c_str()));
        EXPECT_EQ(cells.front().character, '>') << "option " << k + 1;
        EXPECT_EQ(cells.back().character, '<') << "option " << k + 1;
        const int plain_width = kit.markup_width(plain.c_str());
        // From option 2 on, the selected form starts one column earlier and covers the last cell
        // of its neighbour. With Ja and Nein, the plain Nein fills columns 8 to 14 and the
        // selected one 7 to 14, so the bar ends at the same column.
        EXPECT_EQ(plain_width, k == 0 ? int(cells.size()) : int(cells.size()) - 1) << "option " << k + 1;
    }
    // The park block covers one of these two cells: offset 8 when option 1 or 3 is current, offset
    // 1 when option 2 is.
    const HostCell park_odd = drawn(f.host, kit, texts[3])[0];    // first cell of option 2's plain form
    const HostCell park_even = drawn(f.host, kit, texts[1])[1];   // second cell of option 1's plain form
    for (const HostCell& park : {park_odd, park_even}) {
        EXPECT_EQ(park.character, ' ');
        EXPECT_EQ(park.attribute & 0x70, 0) << "a blank on black";
    }
}

INSTANTIATE_TEST_SUITE_P(All, Builds, ::testing::ValuesIn(BAR_BUILDS), [](const auto& info) {
    std::string name = info.param.module;
    for (char& c : name) {
        // GoogleTest accepts only letters, digits and underscores in these names, so bar-jnc
        // becomes bar_jnc.
        if (c == '-') c = '_';
    }
    return name;
});

}  // namespace
