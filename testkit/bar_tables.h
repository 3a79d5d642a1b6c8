// What each build's bar shows, cell by cell, for each current option: the
// expected screens that every test of a prompt compares against, whatever
// host or terminal shows it.
#pragma once

#include <cstdint>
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

struct Segment {
    uint8_t attribute;
    std::string characters;
};

inline BarCells cells_of(std::initializer_list<Segment> segments) {
    BarCells out;
    for (const Segment& s : segments) {
        for (char c : s.characters) out.push_back({static_cast<uint8_t>(c), s.attribute});
    }
    return out;
}

// The visible cells of each option text.
inline const BarCells JA_SELECTED = cells_of({{9, ">"}, {27, "  J"}, {31, "a  "}, {9, "<"}});
inline const BarCells JA_PLAIN = cells_of({{11, "   J"}, {15, "a  "}, {9, " "}});
inline const BarCells NEIN_SELECTED = cells_of({{9, ">"}, {27, " N"}, {31, "ein "}, {9, "<"}});
inline const BarCells NEIN_PLAIN = cells_of({{11, " N"}, {15, "ein  "}});
inline const BarCells CONT_SELECTED = cells_of({{9, ">"}, {27, " C"}, {31, "ont "}, {9, "<"}});
inline const BarCells CONT_PLAIN = cells_of({{11, " C"}, {15, "ont  "}});
inline const BarCells YES_SELECTED = cells_of({{9, ">"}, {27, "  Y"}, {31, "es  "}, {9, "<"}});
inline const BarCells YES_PLAIN = cells_of({{11, "   Y"}, {15, "es  "}, {9, " "}});
inline const BarCells NO_SELECTED = cells_of({{9, ">"}, {27, "  N"}, {31, "o  "}, {9, "<"}});
inline const BarCells NO_PLAIN = cells_of({{11, "  N"}, {15, "o   "}});

// Part of one text shown from a column offset of the bar.
struct Placement {
    int offset;
    const BarCells* text;
    int count;
};

// One row of a "what the build shows" table.
struct BarView {
    std::vector<Placement> placements;
    int park_offset;
};

struct TextSet {
    std::vector<BarView> views;  // by current option, from 1
    int end_offset;              // the column behind the bar, from x
};

// Ja, Nein, Cont: bar-jnc and bar-ync.
inline const TextSet TEXT_SET_1 = {
    {{{{0, &JA_SELECTED, 8}, {8, &NEIN_PLAIN, 7}, {15, &CONT_PLAIN, 7}}, 8},
     {{{0, &JA_PLAIN, 7}, {7, &NEIN_SELECTED, 8}, {15, &CONT_PLAIN, 7}}, 1},
     {{{0, &JA_PLAIN, 8}, {8, &NEIN_PLAIN, 6}, {14, &CONT_SELECTED, 8}}, 8}},
    22};
// Yes, No: bar-yn-no and bar-yn-yes.
inline const TextSet TEXT_SET_2 = {
    {{{{0, &YES_SELECTED, 9}, {9, &NO_PLAIN, 7}}, 9},
     {{{0, &YES_PLAIN, 8}, {8, &NO_SELECTED, 8}}, 1}},
    16};
// Ja, Nein: bar-jn-nein and bar-jn-ja.
inline const TextSet TEXT_SET_3 = {
    {{{{0, &JA_SELECTED, 8}, {8, &NEIN_PLAIN, 7}}, 8},
     {{{0, &JA_PLAIN, 7}, {7, &NEIN_SELECTED, 8}}, 1}},
    15};

// Text set 1, 2 or 3.
inline const TextSet& bar_text_set(int number) {
    return number == 1 ? TEXT_SET_1 : number == 2 ? TEXT_SET_2 : TEXT_SET_3;
}

// The characters that elite lettering changes in the option texts.
inline uint8_t bar_elite(uint8_t c) {
    static const std::map<uint8_t, uint8_t> changed = {
        {'a', 0x92}, {'N', 0xEF}, {'e', 0xEE}, {'i', 'I'}, {'n', 0xEF}, {'C', 0x80},
        {'o', '0'},  {'t', 'T'},  {'s', 'S'}};
    auto it = changed.find(c);
    return it == changed.end() ? c : it->second;
}

// The bar's cells from x to the end column (exclusive), with the park cell's
// full block, black on grey.
inline BarCells bar_cells(const TextSet& set, int current, bool elite) {
    const BarView& view = set.views[current - 1];
    BarCells row(set.end_offset);
    for (const Placement& p : view.placements) {
        for (int i = 0; i < p.count; i++) {
            BarCell cell = (*p.text)[i];
            if (elite) cell.character = bar_elite(cell.character);
            row[p.offset + i] = cell;
        }
    }
    row[view.park_offset] = {0xDB, 0x70};
    return row;
}
