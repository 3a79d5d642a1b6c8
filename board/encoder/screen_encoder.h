// The one screen encoder: turns the virtual PC's text screen into the bytes
// that make an ANSI terminal show it. It keeps a model of what the terminal
// shows and, at each frame, sends only the cells that changed, with the
// cheapest cursor motion and the fewest attribute changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/pc/virtual_pc.h"

// How a cell's character reaches the terminal.
enum class EncoderCharset : uint8_t {
    utf8,   // the code page 437 glyph as UTF-8 (control-range glyphs included)
    cp437,  // the raw byte; bytes a terminal takes as controls get a look-alike
    ascii,  // the glyph's closest printable ASCII look-alike: no byte above 0x7F
};

// The colours a terminal draws, as its description says.
enum class EncoderColours : uint8_t {
    none,     // no colour (NO_COLOR, or a terminal such as a vt100): no SGR colour code is sent; a
              // cell whose background is not black is drawn in reverse video, every other cell
              // plainly, blinking kept
    eight,    // the eight ANSI colours: a bright foreground is the dark one in bold
    sixteen,  // the sixteen: a bright foreground is sent as 90-97
};

struct EncoderOptions {
    EncoderCharset charset = EncoderCharset::utf8;
    int16_t columns = 80;  // the terminal's size, equal to the virtual screen's
    int16_t rows = 25;
    // False for terminals that scroll as soon as the last cell of the last row
    // is written: that cell is then never written.
    bool write_bottom_right = true;
    // False when the terminal's row is not known (no cursor position report):
    // the cursor is then moved only relative to where it is, never to an
    // absolute row.
    bool absolute_rows = true;
    EncoderColours colours = EncoderColours::sixteen;
    // The terminal cell (0-based) that shows the virtual screen's top left
    // cell; cells of the screen that fall outside the terminal are not sent.
    int16_t origin_row = 0;
    int16_t origin_column = 0;
};

// The terminal's SGR state: a PC attribute in force, or not known yet.
inline constexpr uint16_t ENCODER_ATTRIBUTE_UNKNOWN = 0x100;

// What the terminal shows, as far as the encoder knows. This is the one
// place that tracks the terminal's cells, cursor and attribute. Cells and
// cursor are in the virtual screen's coordinates; the options' origin places
// them on the terminal.
struct TerminalModel {
    std::vector<PcCell> cells;     // rows * columns, row-major
    // Per cell, 0 while the terminal shows its own contents there (what was
    // on it before the run): `cells` then holds the virtual screen as it
    // started, and the cell is sent once the module changes it.
    std::vector<uint8_t> known;
    int16_t cursor_column = 0;     // 0-based; == columns while a wrap is pending
    int16_t cursor_row = 0;        // 0-based
    bool cursor_known = true;      // false: the next motion must not be relative
    uint16_t attribute = ENCODER_ATTRIBUTE_UNKNOWN;  // PC attribute the SGR state shows
    bool cursor_visible = true;
    uint32_t bells = 0;            // BEL characters of the virtual PC already rung
    uint32_t scrolls = 0;          // scrolls of the virtual PC the terminal has followed
    int16_t lowest_row = -1;       // the lowest row a cell was sent to; -1 for none
};

struct ScreenEncoder {
    EncoderOptions options;
    TerminalModel shown;
};

// Starts an encoder for a terminal that shows `pc` as it is now: the terminal's
// contents are left alone and only cells the module changes are ever sent. The
// terminal's cursor is taken to stand at the virtual cursor.
void screen_encoder_init(ScreenEncoder& encoder, const EncoderOptions& options, const VirtualPc& pc);

// Appends to `out` the bytes of one frame that make the terminal show `pc`:
// a bell for each new BEL, the terminal scrolled as often as the virtual screen
// scrolled (so that its own text moves with it), the changed cells, then the
// cursor moved to the virtual cursor and shown or hidden as the PC display
// would draw it; `module_running` false (the last frame) always shows it.
// Appends nothing when nothing changed. Only the cells in the PC's record of
// changes are looked at, and the record is cleared: one encoder shows a PC.
void screen_encoder_frame(ScreenEncoder& encoder, VirtualPc& pc, bool module_running, std::string& out);

// Moves the virtual screen on a terminal that changed size: the caller has
// reset the terminal's attributes, erased it from terminal cell (erased_row,
// erased_column) to its end and left the cursor there. From now on the
// terminal has `columns` x `rows` cells and shows the screen's top left cell
// at (origin_row, origin_column); the next frame sends every cell of the
// screen that falls on the erased part and is not a plain blank.
void screen_encoder_relocate(ScreenEncoder& encoder, VirtualPc& pc, int16_t columns, int16_t rows,
                             int16_t origin_row, int16_t origin_column, int16_t erased_row,
                             int16_t erased_column);

// Appends the bytes that hand the terminal back after a run: attributes reset,
// cursor shown, cursor at the start of the line below the lowest row drawn
// on (or below the cursor's). The model is not usable afterwards.
void screen_encoder_finish(ScreenEncoder& encoder, std::string& out);

// The cell as the terminal is sent it: a full block in one of the eight dark
// colours, which the PC shows as a cell of that colour, becomes a blank of
// that background, which every terminal and font shows alike; any other cell
// is sent as it is.
PcCell screen_encoder_sent_form(PcCell cell);

// Appends a character cell's glyph as a terminal with `charset` is sent it.
void screen_encoder_append_glyph(EncoderCharset charset, uint8_t character, std::string& out);

// True when the PC display would draw its cursor invisibly on `cell`: the
// cursor is drawn in the cell's foreground colour, so it vanishes where the
// glyph already fills the cursor's scan lines with that colour (full block,
// lower half block) or where foreground and background colours are equal.
bool screen_encoder_cursor_hidden_on(PcCell cell);
