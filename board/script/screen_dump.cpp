#include "board/script/screen_dump.h"

#include <cstdio>

#include "board/encoder/cp437_glyphs.h"
#include "board/pc/pc_console.h"

namespace {

// Characters that show nothing but their background.
bool dump_blank_character(uint8_t character) {
    return character == ' ' || character == 0;
}

// A cell that looks like an untouched one: a blank on a black background.
bool dump_cell_empty(PcCell cell) {
    return dump_blank_character(cell.character) && (cell.attribute & 0x70) == 0;
}

// The columns of `row` up to its last cell that `visible` accepts.
template <typename Visible>
int16_t dump_row_width(const VirtualPc& pc, int16_t row, Visible visible) {
    int16_t width = pc.columns;
    while (width > 0 && !visible(pc_cell(pc, static_cast<int16_t>(width - 1), row))) width--;
    return width;
}

// The rows down to the last one holding a cell that `visible` accepts.
template <typename Visible>
int16_t dump_rows(const VirtualPc& pc, Visible visible) {
    int16_t rows = pc.rows;
    while (rows > 0 && dump_row_width(pc, static_cast<int16_t>(rows - 1), visible) == 0) rows--;
    return rows;
}

// A cell plain text shows: one with a glyph.
bool dump_text_visible(PcCell cell) {
    return !dump_blank_character(cell.character);
}

// A cell a colour picture shows: a glyph or a coloured background.
bool dump_colour_visible(PcCell cell) {
    return !dump_cell_empty(cell);
}

// The PC's sixteen colours as the VGA palette shows them.
constexpr const char* DUMP_PALETTE[16] = {
    "#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa", "#aa5500", "#aaaaaa",
    "#555555", "#5555ff", "#55ff55", "#55ffff", "#ff5555", "#ff55ff", "#ffff55", "#ffffff",
};

// Appends a glyph as HTML text.
void dump_html_glyph(uint8_t character, std::string& out) {
    switch (character) {
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '&': out += "&amp;"; break;
    default: cp437_append_utf8(character, out); break;
    }
}

// The code page's full block, which fills its cell with the foreground colour.
constexpr uint8_t DUMP_FULL_BLOCK = 0xDB;

// A cell as the HTML picture draws it: its glyph and the palette entries of
// its colours. A full block is a blank of its foreground colour, as the PC
// shows it (the park cell is one, black): a font's block glyph leaves the
// background showing between the lines.
struct DumpHtmlCell {
    uint8_t character;
    uint8_t foreground;
    uint8_t background;
    bool blink;
};

// The HTML picture's view of `cell`.
DumpHtmlCell dump_html_cell(PcCell cell) {
    const auto foreground = static_cast<uint8_t>(cell.attribute & 0x0F);
    const bool blink = (cell.attribute & 0x80) != 0;
    if (cell.character == DUMP_FULL_BLOCK) return {' ', foreground, foreground, blink};
    return {cell.character, foreground, static_cast<uint8_t>((cell.attribute >> 4) & 0x07), blink};
}

// True when two cells of the HTML picture share one style.
bool dump_html_same_style(DumpHtmlCell a, DumpHtmlCell b) {
    return a.foreground == b.foreground && a.background == b.background && a.blink == b.blink;
}

}  // namespace

void screen_dump_text(const VirtualPc& pc, std::string& out) {
    const int16_t rows = dump_rows(pc, dump_text_visible);
    for (int16_t row = 0; row < rows; row++) {
        const int16_t width = dump_row_width(pc, row, dump_text_visible);
        for (int16_t column = 0; column < width; column++) {
            cp437_append_utf8(pc_cell(pc, column, row).character, out);
        }
        out += '\n';
    }
}

void screen_dump_ansi(const VirtualPc& pc, EncoderCharset charset, std::string& out) {
    const int16_t rows = dump_rows(pc, dump_colour_visible);
    EncoderOptions options;
    options.charset = charset;
    options.columns = pc.columns;
    options.rows = 1;
    options.absolute_rows = false;
    // Each row is one frame onto a fresh blank line, so the picture goes
    // anywhere: a terminal at any row, a file, a pager.
    VirtualPc line;
    for (int16_t row = 0; row < rows; row++) {
        pc_reset(line, pc.columns, 1, 0, 0);
        ScreenEncoder encoder;
        screen_encoder_init(encoder, options, line);
        const int16_t width = dump_row_width(pc, row, dump_colour_visible);
        for (int16_t column = 0; column < width; column++) pc_cell(line, column, 0) = pc_cell(pc, column, row);
        line.cursor_column = static_cast<int16_t>(width < pc.columns ? width : pc.columns - 1);
        screen_encoder_frame(encoder, line, false, out);
        screen_encoder_finish(encoder, out);
    }
}

void screen_dump_html(const VirtualPc& pc, std::string& out) {
    out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>board screen</title>\n"
           "<style>\n"
           "pre.board { background: #000000; color: #aaaaaa; display: inline-block; padding: 0.5em;"
           " font-family: monospace; line-height: 1.2; }\n"
           ".blink { animation: blink 1s steps(1) infinite; }\n"
           "@keyframes blink { 50% { color: transparent; } }\n"
           "</style>\n</head>\n<body>\n<pre class=\"board\">";
    const int16_t rows = dump_rows(pc, dump_colour_visible);
    for (int16_t row = 0; row < rows; row++) {
        const int16_t width = dump_row_width(pc, row, dump_colour_visible);
        int16_t column = 0;
        while (column < width) {
            const DumpHtmlCell first = dump_html_cell(pc_cell(pc, column, row));
            char style[128];
            std::snprintf(style, sizeof style, "<span style=\"color:%s;background:%s\"%s>",
                          DUMP_PALETTE[first.foreground], DUMP_PALETTE[first.background],
                          first.blink ? " class=\"blink\"" : "");
            out += style;
            for (; column < width; column++) {
                const DumpHtmlCell cell = dump_html_cell(pc_cell(pc, column, row));
                if (!dump_html_same_style(cell, first)) break;
                dump_html_glyph(cell.character, out);
            }
            out += "</span>";
        }
        out += '\n';
    }
    out += "</pre>\n</body>\n</html>\n";
}
