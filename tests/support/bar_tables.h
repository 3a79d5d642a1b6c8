// What each build's bar shows, cell by cell, for each current option; the
// expected screens the prompt tests compare against.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/recording_host.h"

struct Segment {
    uint8_t attribute;
    std::string characters;
};

using Cells = std::vector<HostCell>;

inline Cells cells_of(std::initializer_list<Segment> segments) {
    Cells out;
    for (const Segment& s : segments) {
        for (char c : s.characters) out.push_back({static_cast<uint8_t>(c), s.attribute});
    }
    return out;
}

// The visible cells of each option text.
inline const Cells JA_SELECTED = cells_of({{9, ">"}, {27, "  J"}, {31, "a  "}, {9, "<"}});
inline const Cells JA_PLAIN = cells_of({{11, "   J"}, {15, "a  "}, {9, " "}});
inline const Cells NEIN_SELECTED = cells_of({{9, ">"}, {27, " N"}, {31, "ein "}, {9, "<"}});
inline const Cells NEIN_PLAIN = cells_of({{11, " N"}, {15, "ein  "}});
inline const Cells CONT_SELECTED = cells_of({{9, ">"}, {27, " C"}, {31, "ont "}, {9, "<"}});
inline const Cells CONT_PLAIN = cells_of({{11, " C"}, {15, "ont  "}});
inline const Cells YES_SELECTED = cells_of({{9, ">"}, {27, "  Y"}, {31, "es  "}, {9, "<"}});
inline const Cells YES_PLAIN = cells_of({{11, "   Y"}, {15, "es  "}, {9, " "}});
inline const Cells NO_SELECTED = cells_of({{9, ">"}, {27, "  N"}, {31, "o  "}, {9, "<"}});
inline const Cells NO_PLAIN = cells_of({{11, "  N"}, {15, "o   "}});

// Part of one text shown from a column offset of the bar.
struct Placement {
    int offset;
    const Cells* text;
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

inline const TextSet TEXT_SET_1 = {
    {{{{0, &JA_SELECTED, 8}, {8, &NEIN_PLAIN, 7}, {15, &CONT_PLAIN, 7}}, 8},
     {{{0, &JA_PLAIN, 7}, {7, &NEIN_SELECTED, 8}, {15, &CONT_PLAIN, 7}}, 1},
     {{{0, &JA_PLAIN, 8}, {8, &NEIN_PLAIN, 6}, {14, &CONT_SELECTED, 8}}, 8}},
    22};
inline const TextSet TEXT_SET_2 = {
    {{{{0, &YES_SELECTED, 9}, {9, &NO_PLAIN, 7}}, 9},
     {{{0, &YES_PLAIN, 8}, {8, &NO_SELECTED, 8}}, 1}},
    16};
inline const TextSet TEXT_SET_3 = {
    {{{{0, &JA_SELECTED, 8}, {8, &NEIN_PLAIN, 7}}, 8},
     {{{0, &JA_PLAIN, 7}, {7, &NEIN_SELECTED, 8}}, 1}},
    15};

// The characters that elite lettering changes in the option texts.
inline uint8_t bar_elite(uint8_t c) {
    static const std::map<uint8_t, uint8_t> changed = {
        {'a', 0x92}, {'N', 0xEF}, {'e', 0xEE}, {'i', 'I'}, {'n', 0xEF}, {'C', 0x80},
        {'o', '0'},  {'t', 'T'},  {'s', 'S'}};
    auto it = changed.find(c);
    return it == changed.end() ? c : it->second;
}

// The bar's cells from x to the end column (exclusive), with the park block.
inline Cells bar_cells(const TextSet& set, int current, bool elite) {
    const BarView& view = set.views[current - 1];
    Cells row(set.end_offset);
    for (const Placement& p : view.placements) {
        for (int i = 0; i < p.count; i++) {
            HostCell cell = (*p.text)[i];
            if (elite) cell.character = bar_elite(cell.character);
            row[p.offset + i] = cell;
        }
    }
    row[view.park_offset] = {0xDB, 0x70};
    return row;
}

// The cells of `row` from `column` on (1-based), `count` of them.
inline Cells screen_cells(const std::vector<HostCell>& screen, int column, int row, int count) {
    Cells out;
    for (int i = 0; i < count; i++) out.push_back(screen[(row - 1) * RecordingHost::COLUMNS + column - 1 + i]);
    return out;
}

inline bool operator==(const HostCell& a, const HostCell& b) {
    return a.character == b.character && a.attribute == b.attribute;
}

inline std::ostream& operator<<(std::ostream& os, const HostCell& c) {
    return os << "{" << std::hex << int(c.character) << "/" << int(c.attribute) << std::dec << "}";
}
