// The diffing screen encoder: compares the virtual screen with its model of
// the terminal and sends the difference in the fewest bytes it can find.
#include "board/encoder/screen_encoder.h"

#include <algorithm>
#include <cstddef>

#include "board/encoder/attribute_sgr.h"
#include "board/encoder/cp437_ascii.h"
#include "board/encoder/cp437_glyphs.h"
#include "board/encoder/cursor_motion.h"
#include "board/pc/pc_changes.h"

namespace {

constexpr uint8_t ENCODER_BACKGROUND_BITS = 0x70;

// A blank shows only its background; its foreground and blink are not seen.
bool encoder_is_blank(uint8_t character) {
    return character == ' ' || character == 0;
}

// True when a terminal showing `shown` already looks as `wanted` would.
bool encoder_looks_same(PcCell wanted, PcCell shown) {
    if (encoder_is_blank(wanted.character) && encoder_is_blank(shown.character))
        return (wanted.attribute & ENCODER_BACKGROUND_BITS) == (shown.attribute & ENCODER_BACKGROUND_BITS);
    return wanted == shown;
}

// Appends a cell's character in the terminal's charset; UTF-8, the common
// case, is tested first and inlined into the frame.
inline void encoder_append_glyph(EncoderCharset charset, uint8_t character, std::string& out) {
    if (charset == EncoderCharset::utf8) {
        cp437_append_utf8(character, out);
    } else if (charset == EncoderCharset::cp437) {
        out += static_cast<char>(cp437_safe_byte(character));
    } else {
        out += cp437_ascii_byte(character);
    }
}

// The part of the virtual screen that falls on the terminal: rows and columns [first, end).
struct EncoderVisible {
    PcSpan rows;
    PcSpan columns;
};

// The cells of a screen of `pc`'s size that the terminal of `options` shows.
EncoderVisible encoder_visible(const EncoderOptions& options, const VirtualPc& pc) {
    EncoderVisible visible;
    visible.rows.first = static_cast<int16_t>(std::max(0, -options.origin_row));
    visible.rows.end = static_cast<int16_t>(std::min<int>(pc.rows, options.rows - options.origin_row));
    visible.columns.first = static_cast<int16_t>(std::max(0, -options.origin_column));
    visible.columns.end = static_cast<int16_t>(std::min<int>(pc.columns, options.columns - options.origin_column));
    return visible;
}

// True when the span holds no value.
bool encoder_span_empty(PcSpan span) {
    return span.first >= span.end;
}

// One frame in the making: the encoder, the screen it is to show, the bytes so far.
struct FrameScan {
    ScreenEncoder& encoder;
    const VirtualPc& pc;
    EncoderVisible visible;  // the part of the screen the terminal shows
    std::string& out;
};

// The end of the cells of `row` that may be written, at most `end`: the
// bottom-right cell of a terminal that scrolls when it is written is not.
int16_t encoder_writable_end(const FrameScan& scan, int16_t row, int16_t end) {
    const EncoderOptions& options = scan.encoder.options;
    if (options.write_bottom_right || row + options.origin_row != options.rows - 1) return end;
    return std::min(end, static_cast<int16_t>(options.columns - 1 - options.origin_column));
}

// The index of a cell in the screen's and the model's row-major vectors.
size_t encoder_index(const FrameScan& scan, int16_t row, int16_t column) {
    return static_cast<size_t>(row) * static_cast<size_t>(scan.pc.columns) + static_cast<size_t>(column);
}

// The virtual screen's cell at a 0-based row and column, in the form the terminal is sent it.
PcCell encoder_pc_cell(const FrameScan& scan, int16_t row, int16_t column) {
    return screen_encoder_sent_form(scan.pc.cells[encoder_index(scan, row, column)]);
}

// The model's cell: what the terminal shows there, or the start screen where it shows its own.
PcCell& encoder_shown_cell(const FrameScan& scan, int16_t row, int16_t column) {
    return scan.encoder.shown.cells[encoder_index(scan, row, column)];
}

// True once the encoder has sent the cell.
bool encoder_known(const FrameScan& scan, int16_t row, int16_t column) {
    return scan.encoder.shown.known[encoder_index(scan, row, column)] != 0;
}

// Notes that the terminal now shows the model's cell.
void encoder_mark_known(const FrameScan& scan, int16_t row, int16_t column) {
    scan.encoder.shown.known[encoder_index(scan, row, column)] = 1;
    scan.encoder.shown.lowest_row = std::max(scan.encoder.shown.lowest_row, row);
}

// True when a writable cell must be sent: the terminal does not show it as
// the virtual screen has it, or (never sent) the module changed it since the start.
bool encoder_changed(const FrameScan& scan, int16_t row, int16_t column) {
    const PcCell wanted = encoder_pc_cell(scan, row, column);
    const PcCell shown = encoder_shown_cell(scan, row, column);
    if (wanted == shown) return false;
    return !encoder_known(scan, row, column) || !encoder_looks_same(wanted, shown);
}

// True when a space in the attribute in force shows `cell`.
bool encoder_blank_in_force(const FrameScan& scan, PcCell cell) {
    return encoder_is_blank(cell.character) &&
           (cell.attribute & ENCODER_BACKGROUND_BITS) == (scan.encoder.shown.attribute & ENCODER_BACKGROUND_BITS);
}

// The bytes a glyph takes in the terminal's charset.
size_t encoder_glyph_size(EncoderCharset charset, uint8_t character) {
    if (charset != EncoderCharset::utf8) return 1;
    const char32_t point = cp437_code_point(character);
    return point < 0x80 ? 1 : point < 0x800 ? 2 : 3;
}

// How a cell between the cursor and its target is rewritten as it stands.
enum class EncoderRewrite : uint8_t {
    impossible,  // not under the attribute in force
    space,       // a blank of the background in force
    glyph,       // the glyph, in the attribute in force
};

// How the unchanged cell at (row, column) can be rewritten. A cell never sent
// is rewritten only where the module put a blank of the background in force:
// the terminal may still show its own text there, and a space is what the
// module wants.
EncoderRewrite encoder_rewrite_kind(const FrameScan& scan, int16_t row, int16_t column) {
    const PcCell cell = encoder_shown_cell(scan, row, column);
    if (!encoder_known(scan, row, column)) {
        const bool put_blank = pc_changes_written(scan.pc, column, row) &&
                               encoder_blank_in_force(scan, encoder_pc_cell(scan, row, column));
        return put_blank ? EncoderRewrite::space : EncoderRewrite::impossible;
    }
    if (encoder_blank_in_force(scan, cell)) return EncoderRewrite::space;
    if (cell.attribute == scan.encoder.shown.attribute) return EncoderRewrite::glyph;
    return EncoderRewrite::impossible;
}

// True when rewriting the unchanged cells from the cursor up to `column` as
// they stand, which moves the cursor there, takes fewer than `limit` bytes.
bool encoder_rewrite_fits(const FrameScan& scan, int16_t row, int16_t column, size_t limit) {
    const TerminalModel& shown = scan.encoder.shown;
    if (!shown.cursor_known || shown.cursor_row != row || shown.cursor_column >= column ||
        shown.attribute == ENCODER_ATTRIBUTE_UNKNOWN)
        return false;
    size_t size = 0;
    for (int16_t c = shown.cursor_column; c < column && size < limit; ++c) {
        switch (encoder_rewrite_kind(scan, row, c)) {
        case EncoderRewrite::impossible:
            return false;
        case EncoderRewrite::space:
            size += 1;
            break;
        case EncoderRewrite::glyph:
            size += encoder_glyph_size(scan.encoder.options.charset, encoder_shown_cell(scan, row, c).character);
            break;
        }
    }
    return size < limit;
}

// Rewrites the cells from the cursor up to `column` as they stand (they fit,
// encoder_rewrite_fits), and the model with them.
void encoder_rewrite(const FrameScan& scan, int16_t row, int16_t column) {
    TerminalModel& shown = scan.encoder.shown;
    const auto in_force = static_cast<uint8_t>(shown.attribute);
    for (int16_t c = shown.cursor_column; c < column; ++c) {
        PcCell& cell = encoder_shown_cell(scan, row, c);
        if (encoder_rewrite_kind(scan, row, c) == EncoderRewrite::glyph) {
            encoder_append_glyph(scan.encoder.options.charset, cell.character, scan.out);
            continue;
        }
        scan.out += ' ';
        if (!encoder_known(scan, row, c)) cell.character = ' ';
        cell.attribute = in_force;
        encoder_mark_known(scan, row, c);
    }
}

// Takes the terminal's cursor from elsewhere to (row, column) by the cheaper
// of moving it and rewriting the cells in between.
void encoder_move_from_elsewhere(const FrameScan& scan, int16_t row, int16_t column) {
    TerminalModel& shown = scan.encoder.shown;
    const size_t start = scan.out.size();
    cursor_motion_append(shown, scan.encoder.options, row, column, scan.out);
    const size_t motion = scan.out.size() - start;
    if (motion > 1 && encoder_rewrite_fits(scan, row, column, motion)) {
        scan.out.resize(start);
        encoder_rewrite(scan, row, column);
    }
    shown.cursor_row = row;
    shown.cursor_column = column;
    shown.cursor_known = true;
}

// Takes the terminal's cursor to (row, column); nothing when it is there,
// as it mostly is from one changed cell to the next.
void encoder_move_to(const FrameScan& scan, int16_t row, int16_t column) {
    const TerminalModel& shown = scan.encoder.shown;
    if (shown.cursor_known && shown.cursor_row == row && shown.cursor_column == column) return;
    encoder_move_from_elsewhere(scan, row, column);
}

// The attribute to send a changed cell in. A blank needs only its background:
// it keeps the foreground in force, or takes the next changed glyph's
// attribute in this row (changed cells end before `end`) when it must change
// anyway, so that glyph needs none.
uint8_t encoder_attribute_to_send(const FrameScan& scan, int16_t row, int16_t column, int16_t end) {
    const PcCell wanted = encoder_pc_cell(scan, row, column);
    const uint16_t in_force = scan.encoder.shown.attribute;
    if (!encoder_is_blank(wanted.character)) return wanted.attribute;
    const uint8_t background = wanted.attribute & ENCODER_BACKGROUND_BITS;
    if (in_force != ENCODER_ATTRIBUTE_UNKNOWN && (in_force & ENCODER_BACKGROUND_BITS) == background)
        return static_cast<uint8_t>(in_force);
    for (int16_t c = column + 1; c < end; ++c) {
        if (!encoder_changed(scan, row, c)) continue;
        const PcCell next = encoder_pc_cell(scan, row, c);
        if (encoder_is_blank(next.character)) continue;
        if ((next.attribute & ENCODER_BACKGROUND_BITS) == background) return next.attribute;
        break;
    }
    if (in_force == ENCODER_ATTRIBUTE_UNKNOWN) return wanted.attribute;
    return static_cast<uint8_t>((in_force & ~ENCODER_BACKGROUND_BITS) | background);
}

// Sends the cell at the cursor and advances the model's cursor as the terminal
// does; the row's changed cells end before `end`.
void encoder_write_cell(const FrameScan& scan, int16_t row, int16_t column, int16_t end) {
    TerminalModel& shown = scan.encoder.shown;
    const PcCell wanted = encoder_pc_cell(scan, row, column);
    const uint8_t attribute = encoder_attribute_to_send(scan, row, column, end);
    if (shown.attribute != attribute) {
        // Without colour, attributes that differ only in colour look alike and change nothing.
        const EncoderColours colours = scan.encoder.options.colours;
        if (colours == EncoderColours::none) {
            sgr_append_monochrome_change(shown.attribute, attribute, scan.out);
        } else {
            sgr_append_change(shown.attribute, attribute, scan.out, colours == EncoderColours::eight);
        }
        shown.attribute = attribute;
    }
    encoder_append_glyph(scan.encoder.options.charset, wanted.character, scan.out);
    encoder_shown_cell(scan, row, column) = PcCell{wanted.character, attribute};
    encoder_mark_known(scan, row, column);
    // After the last column the cursor stays there with a wrap pending.
    shown.cursor_column = column + 1;
}

// Scrolls the terminal as often as the virtual screen scrolled since the last
// frame, with line feeds on its last row, and shifts the model alike; the
// terminal's own text above the bar then moves up with it.
void encoder_follow_scroll(const FrameScan& scan) {
    TerminalModel& shown = scan.encoder.shown;
    const EncoderOptions& options = scan.encoder.options;
    const uint32_t pending = scan.pc.scrolls - shown.scrolls;
    shown.scrolls = scan.pc.scrolls;
    // A virtual screen that is not the terminal's whole height scrolls only
    // its own rows: the diff repaints those.
    if (pending == 0 || scan.pc.rows != options.rows || options.origin_row != 0) return;
    const int16_t lines = static_cast<int16_t>(std::min<uint32_t>(pending, static_cast<uint32_t>(options.rows)));
    // Rows that come up take the background in force, so none may be.
    if (shown.attribute != ENCODER_ATTRIBUTE_UNKNOWN) {
        scan.out += "\x1b[0m";
        shown.attribute = ENCODER_ATTRIBUTE_UNKNOWN;
    }
    encoder_move_to(scan, static_cast<int16_t>(options.rows - 1), scan.visible.columns.first);
    scan.out.append(static_cast<size_t>(lines), '\n');
    const auto shift = static_cast<std::ptrdiff_t>(lines) * scan.pc.columns;
    std::move(shown.cells.begin() + shift, shown.cells.end(), shown.cells.begin());
    std::fill(shown.cells.end() - shift, shown.cells.end(), PcCell{' ', 0x07});
    std::move(shown.known.begin() + shift, shown.known.end(), shown.known.begin());
    std::fill(shown.known.end() - shift, shown.known.end(), 1);
    shown.lowest_row = static_cast<int16_t>(std::max(-1, shown.lowest_row - lines));
}

}  // namespace

PcCell screen_encoder_sent_form(PcCell cell) {
    constexpr uint8_t full_block = 0xDB;
    const uint8_t foreground = cell.attribute & 0x0F;
    if (cell.character != full_block || foreground > 7) return cell;
    const auto background = static_cast<uint8_t>(foreground << 4);
    return PcCell{' ', static_cast<uint8_t>((cell.attribute & ~ENCODER_BACKGROUND_BITS) | background)};
}

void screen_encoder_append_glyph(EncoderCharset charset, uint8_t character, std::string& out) {
    encoder_append_glyph(charset, character, out);
}

bool screen_encoder_cursor_hidden_on(PcCell cell) {
    const uint8_t foreground = cell.attribute & 0x0F;
    const uint8_t background = (cell.attribute >> 4) & 0x07;
    return cell.character == 0xDB || cell.character == 0xDC || foreground == background;
}

void screen_encoder_init(ScreenEncoder& encoder, const EncoderOptions& options, const VirtualPc& pc) {
    encoder.options = options;
    TerminalModel& shown = encoder.shown;
    shown = TerminalModel{};
    shown.cells.reserve(pc.cells.size());
    for (const PcCell cell : pc.cells) shown.cells.push_back(screen_encoder_sent_form(cell));
    shown.known.assign(shown.cells.size(), 0);
    shown.cursor_row = std::clamp<int16_t>(pc.cursor_row, 0, options.rows - 1);
    shown.cursor_column = std::clamp<int16_t>(pc.cursor_column, 0, options.columns - 1);
    shown.bells = pc.bells;
    shown.scrolls = pc.scrolls;
}

void screen_encoder_frame(ScreenEncoder& encoder, VirtualPc& pc, bool module_running, std::string& out) {
    const FrameScan scan{encoder, pc, encoder_visible(encoder.options, pc), out};
    TerminalModel& shown = encoder.shown;
    if (pc.bells != shown.bells) {
        out.append(pc.bells - shown.bells, '\a');
        shown.bells = pc.bells;
    }
    if (encoder_span_empty(scan.visible.rows) || encoder_span_empty(scan.visible.columns)) {
        pc_changes_clear(pc);
        return;  // the terminal shows none of the screen
    }
    const auto last_row = static_cast<int16_t>(scan.visible.rows.end - 1);
    const auto last_column = static_cast<int16_t>(scan.visible.columns.end - 1);
    const int16_t cursor_row = std::clamp(pc.cursor_row, scan.visible.rows.first, last_row);
    const int16_t cursor_column = std::clamp(pc.cursor_column, scan.visible.columns.first, last_column);
    const bool visible =
        !module_running || !screen_encoder_cursor_hidden_on(pc.cells[encoder_index(scan, cursor_row, cursor_column)]);
    encoder_follow_scroll(scan);
    // Hidden before drawing, shown after the cursor is in place: it never flickers across the bar.
    if (shown.cursor_visible && !visible) {
        out += "\x1b[?25l";
        shown.cursor_visible = false;
    }
    // Cells outside the record are as the last frame left them: only the record is visited.
    const PcSpan rows = pc_changes_rows(pc);
    const int16_t end_row = std::min(rows.end, scan.visible.rows.end);
    for (int16_t row = std::max(rows.first, scan.visible.rows.first); row < end_row; ++row) {
        const PcSpan columns = pc_changes_columns(pc, row);
        const int16_t end = encoder_writable_end(scan, row, std::min(columns.end, scan.visible.columns.end));
        for (int16_t column = std::max(columns.first, scan.visible.columns.first); column < end; ++column) {
            if (!encoder_changed(scan, row, column)) continue;
            encoder_move_to(scan, row, column);
            encoder_write_cell(scan, row, column, end);
        }
    }
    pc_changes_clear(pc);
    encoder_move_to(scan, cursor_row, cursor_column);
    if (!shown.cursor_visible && visible) {
        out += "\x1b[?25h";
        shown.cursor_visible = true;
    }
}

void screen_encoder_relocate(ScreenEncoder& encoder, VirtualPc& pc, int16_t columns, int16_t rows,
                             int16_t origin_row, int16_t origin_column, int16_t erased_row,
                             int16_t erased_column) {
    EncoderOptions& options = encoder.options;
    options.columns = columns;
    options.rows = rows;
    options.origin_row = origin_row;
    options.origin_column = origin_column;
    TerminalModel& shown = encoder.shown;
    // The erased part shows blanks, as a fresh terminal line does: there it is
    // the start screen again, and the module's cells are sent anew. Elsewhere
    // the terminal shows what it shows: the screen as it stands.
    size_t index = 0;
    for (int row = origin_row; row < origin_row + pc.rows; ++row) {
        for (int column = origin_column; column < origin_column + pc.columns; ++column, ++index) {
            const bool erased = row > erased_row || (row == erased_row && column >= erased_column);
            shown.cells[index] = erased ? PcCell{' ', 0x07} : screen_encoder_sent_form(pc.cells[index]);
            shown.known[index] = 0;
        }
    }
    shown.cursor_row = static_cast<int16_t>(erased_row - origin_row);
    shown.cursor_column = static_cast<int16_t>(erased_column - origin_column);
    shown.cursor_known = true;
    shown.attribute = ENCODER_ATTRIBUTE_UNKNOWN;
    shown.lowest_row = -1;
    pc_changes_mark_all(pc);
}

void screen_encoder_finish(ScreenEncoder& encoder, std::string& out) {
    TerminalModel& shown = encoder.shown;
    if (shown.attribute != ENCODER_ATTRIBUTE_UNKNOWN) out += "\x1b[0m";
    if (!shown.cursor_visible) out += "\x1b[?25h";
    // Below the whole drawing, so that the shell's next line never lands on it.
    if (shown.cursor_known && shown.lowest_row > shown.cursor_row) {
        const int rows_down = shown.lowest_row - shown.cursor_row;
        out += "\x1b[" + (rows_down == 1 ? std::string() : std::to_string(rows_down)) + "B";
    }
    out += "\r\n";
    shown.attribute = ENCODER_ATTRIBUTE_UNKNOWN;
    shown.cursor_visible = true;
    shown.cursor_known = false;
}
