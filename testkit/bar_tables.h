// What each build is and what its bar shows: the option texts, hotkeys,
// default and answers of the six builds, and the bar's cells for each
// current option. Every test of a prompt takes its expectations from here,
// whatever host or terminal shows the bar.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// One character cell: a code page 437 character in a PC attribute.
struct BarCell {
    uint8_t character = ' ';
    uint8_t attribute = 0x07;
    bool operator==(const BarCell&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const BarCell& c) {
    return os << "{" << std::hex << int(c.character) << "/" << int(c.attribute) << std::dec << "}";
}

using BarCells = std::vector<BarCell>;

// Characters of one attribute, for writing cells down.
struct Segment {
    uint8_t attribute;
    std::string characters;
};

// The cells of `segments`, one after another.
inline BarCells cells_of(std::initializer_list<Segment> segments) {
    BarCells out;
    for (const Segment& s : segments) {
        for (char c : s.characters) out.push_back({static_cast<uint8_t>(c), s.attribute});
    }
    return out;
}

// Where the cursor waits while the bar is up: a full block, black on grey.
inline constexpr BarCell BAR_PARK_CELL = {0xDB, 0x70};

// A cell as a terminal is sent it: a full block in a dark colour (the park
// cell) shows as a cell of that colour, so it goes out as a blank of that
// background; every other cell as it is.
inline BarCell bar_cell_on_a_terminal(BarCell cell) {
    if (cell.character != 0xDB || (cell.attribute & 0x08) != 0) return cell;
    return {' ', static_cast<uint8_t>((cell.attribute & 0x8F) | (cell.attribute & 0x07) << 4)};
}

// One form of an option's text: the markup the build keeps in its slot, and
// the cells that markup draws.
struct BarText {
    const char* markup;
    BarCells cells;
};

// One option, highlighted and plain.
struct BarOption {
    BarText selected;
    BarText plain;
};

inline const BarOption BAR_JA = {
    {"@9@>@27@  J@31@a  @9@<", cells_of({{9, ">"}, {27, "  J"}, {31, "a  "}, {9, "<"}})},
    {"@11@   J@15@a  @9@ ", cells_of({{11, "   J"}, {15, "a  "}, {9, " "}})}};
inline const BarOption BAR_NEIN = {
    {"@9@>@27@ N@31@ein @9@<", cells_of({{9, ">"}, {27, " N"}, {31, "ein "}, {9, "<"}})},
    {"@11@ N@15@ein  ", cells_of({{11, " N"}, {15, "ein  "}})}};
inline const BarOption BAR_CONT = {
    {"@9@>@27@ C@31@ont @9@<", cells_of({{9, ">"}, {27, " C"}, {31, "ont "}, {9, "<"}})},
    {"@11@ C@15@ont  ", cells_of({{11, " C"}, {15, "ont  "}})}};
inline const BarOption BAR_YES = {
    {"@9@>@27@  Y@31@es  @9@<", cells_of({{9, ">"}, {27, "  Y"}, {31, "es  "}, {9, "<"}})},
    {"@11@   Y@15@es  @9@ ", cells_of({{11, "   Y"}, {15, "es  "}, {9, " "}})}};
inline const BarOption BAR_NO = {
    {"@9@>@27@  N@31@o  @9@<", cells_of({{9, ">"}, {27, "  N"}, {31, "o  "}, {9, "<"}})},
    {"@11@  N@15@o   ", cells_of({{11, "  N"}, {15, "o   "}})}};

// One option's text drawn from a column offset of the bar, in drawing order;
// the next text drawn covers whatever of it lies past `count` cells.
struct BarPlacement {
    int offset;
    const BarText* text;
    int count;  // the cells left showing
};

// What the bar shows for one current option.
struct BarView {
    std::vector<BarPlacement> placements;
    int park_offset;
};

// The options of a bar and what it shows for each current option.
struct TextSet {
    std::vector<const BarOption*> options;  // in bar order
    std::vector<BarView> views;             // by current option, from 1
    int end_offset;                         // the column behind the bar, from x
};

// Ja, Nein, Cont: bar-jnc and bar-ync.
inline const TextSet TEXTS_JA_NEIN_CONT = {
    {&BAR_JA, &BAR_NEIN, &BAR_CONT},
    {{{{0, &BAR_JA.selected, 8}, {8, &BAR_NEIN.plain, 7}, {15, &BAR_CONT.plain, 7}}, 8},
     {{{0, &BAR_JA.plain, 7}, {7, &BAR_NEIN.selected, 8}, {15, &BAR_CONT.plain, 7}}, 1},
     {{{0, &BAR_JA.plain, 8}, {8, &BAR_NEIN.plain, 6}, {14, &BAR_CONT.selected, 8}}, 8}},
    22};
// Yes, No: bar-yn-no and bar-yn-yes.
inline const TextSet TEXTS_YES_NO = {
    {&BAR_YES, &BAR_NO},
    {{{{0, &BAR_YES.selected, 9}, {9, &BAR_NO.plain, 7}}, 9},
     {{{0, &BAR_YES.plain, 8}, {8, &BAR_NO.selected, 8}}, 1}},
    16};
// Ja, Nein: bar-jn-nein and bar-jn-ja.
inline const TextSet TEXTS_JA_NEIN = {
    {&BAR_JA, &BAR_NEIN},
    {{{{0, &BAR_JA.selected, 8}, {8, &BAR_NEIN.plain, 7}}, 8},
     {{{0, &BAR_JA.plain, 7}, {7, &BAR_NEIN.selected, 8}}, 1}},
    15};

// One build: its module file, its texts, the option current when the run
// starts, and by option the hotkey (upper case; lower case works too) and
// the answer letter.
struct BarBuild {
    const char* module;
    const TextSet* texts;
    int default_option;  // from 1
    const char* hotkeys;
    const char* answers;
    uint16_t slot_bytes;  // the one block it takes for its text slots
};

inline std::ostream& operator<<(std::ostream& os, const BarBuild& b) {
    return os << b.module;
}

inline const BarBuild BAR_BUILDS[] = {
    {"bar-jnc", &TEXTS_JA_NEIN_CONT, 1, "JNC", "jnc", 700},
    {"bar-ync", &TEXTS_JA_NEIN_CONT, 1, "YNC", "ync", 700},
    {"bar-yn-no", &TEXTS_YES_NO, 2, "YN", "yn", 500},
    {"bar-yn-yes", &TEXTS_YES_NO, 1, "YN", "yn", 500},
    {"bar-jn-nein", &TEXTS_JA_NEIN, 2, "JN", "jn", 500},
    {"bar-jn-ja", &TEXTS_JA_NEIN, 1, "JN", "jn", 500},
};
inline const BarBuild& BAR_JNC = BAR_BUILDS[0];
inline const BarBuild& BAR_YNC = BAR_BUILDS[1];
inline const BarBuild& BAR_YN_NO = BAR_BUILDS[2];
inline const BarBuild& BAR_YN_YES = BAR_BUILDS[3];
inline const BarBuild& BAR_JN_NEIN = BAR_BUILDS[4];
inline const BarBuild& BAR_JN_JA = BAR_BUILDS[5];

// How many options a build's bar has.
inline int bar_options(const BarBuild& b) {
    return static_cast<int>(b.texts->options.size());
}

// The keystroke stored for an answer letter: its scan code over the letter.
inline uint16_t bar_keystroke(char letter) {
    static const std::map<char, uint8_t> scan_codes = {{'j', 0x24}, {'n', 0x31}, {'c', 0x2E}, {'y', 0x15}};
    auto it = scan_codes.find(letter);
    const uint8_t scan = it == scan_codes.end() ? 0 : it->second;
    return static_cast<uint16_t>(scan << 8 | static_cast<uint8_t>(letter));
}

// The keystroke a build stores when `option` (from 1) is chosen.
inline uint16_t bar_answer(const BarBuild& b, int option) {
    return bar_keystroke(b.answers[option - 1]);
}

// The hotkeys of the other builds that mean nothing to `b`, each in upper
// and lower case, in alphabetical order.
inline std::string bar_foreign_hotkeys(const BarBuild& b) {
    std::string out;
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        if (std::string(b.hotkeys).find(letter) != std::string::npos) continue;
        for (const BarBuild& other : BAR_BUILDS) {
            if (std::string(other.hotkeys).find(letter) == std::string::npos) continue;
            out += letter;
            out += static_cast<char>(letter + 32);
            break;
        }
    }
    return out;
}

// The characters that elite lettering changes in the option texts.
inline uint8_t bar_elite(uint8_t c) {
    static const std::map<uint8_t, uint8_t> changed = {
        {'a', 0x92}, {'N', 0xEF}, {'e', 0xEE}, {'i', 'I'}, {'n', 0xEF}, {'C', 0x80},
        {'o', '0'},  {'t', 'T'},  {'s', 'S'}};
    auto it = changed.find(c);
    return it == changed.end() ? c : it->second;
}

// An option text's markup after elite lettering; its colour codes hold only
// digits, which elite lettering leaves as they are.
inline std::string bar_elite_markup(const char* markup) {
    std::string out;
    for (const char* p = markup; *p; p++) out += static_cast<char>(bar_elite(static_cast<uint8_t>(*p)));
    return out;
}

// The bar's cells from x to the end column (exclusive), with the park cell.
inline BarCells bar_cells(const TextSet& set, int current, bool elite) {
    const BarView& view = set.views[current - 1];
    BarCells row(set.end_offset);
    for (const BarPlacement& p : view.placements) {
        for (int i = 0; i < p.count; i++) {
            BarCell cell = p.text->cells[i];
            if (elite) cell.character = bar_elite(cell.character);
            row[p.offset + i] = cell;
        }
    }
    row[view.park_offset] = BAR_PARK_CELL;
    return row;
}
