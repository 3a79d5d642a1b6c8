// The screen encoder against libvterm: whatever the virtual screen holds,
// the terminal shows the same after a frame, and a frame with nothing new
// costs nothing.
#include "board/encoder/screen_encoder.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "board/encoder/attribute_sgr.h"
#include "board/encoder/cp437_ascii.h"
#include "board/encoder/cp437_glyphs.h"
#include "board/encoder/cursor_motion.h"
#include "board/encoder/plain_encoder.h"
#include "board/pc/pc_console.h"
#include "test_terminal.h"

namespace {

VirtualPc blank_pc(int16_t columns, int16_t rows) {
    VirtualPc pc;
    pc.columns = columns;
    pc.rows = rows;
    pc.cells.assign(static_cast<size_t>(columns) * rows, PcCell{' ', 0x07});
    return pc;
}

PcCell& cell_at(VirtualPc& pc, int row, int column) {
    return pc.cells[static_cast<size_t>(row) * pc.columns + column];
}

// The glyph a terminal with `charset` shows for a CP437 character.
char32_t glyph_shown(EncoderCharset charset, uint8_t character) {
    switch (charset) {
    case EncoderCharset::utf8:
        return cp437_code_point(character);
    case EncoderCharset::cp437:
        // A CP437 terminal is sent a look-alike for each glyph of the control range.
        return cp437_code_point(cp437_safe_byte(character));
    case EncoderCharset::ascii:
        return static_cast<unsigned char>(cp437_ascii_byte(character));
    }
    return 0;
}

// True when the terminal draws the cell at (row, column) in reverse video.
bool shown_in_reverse(const TestTerminal& vt, int row, int column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vt.screen, VTermPos{row, column}, &cell);
    return cell.attrs.reverse != 0;
}

// The cell as the PC shows it: a full block in a dark colour is a cell of
// that colour, which a terminal shows as a blank of that background.
PcCell as_the_pc_shows_it(PcCell cell) {
    if (cell.character != 0xDB || (cell.attribute & 0x08) != 0) return cell;
    return PcCell{' ', static_cast<uint8_t>((cell.attribute & 0x8F) | (cell.attribute & 0x07) << 4)};
}

// Checks that the terminal shows the virtual screen: glyph and colours of every
// cell (a blank's foreground is not seen), or without colour the reverse video
// of every cell whose background is not black; the cursor, and its visibility.
void expect_shows(const TestTerminal& vt, const VirtualPc& pc, EncoderCharset charset,
                  bool module_running, bool bottom_right_written, const std::string& context,
                  bool colour = true) {
    for (int row = 0; row < pc.rows; ++row) {
        for (int column = 0; column < pc.columns; ++column) {
            if (!bottom_right_written && row == pc.rows - 1 && column == pc.columns - 1) continue;
            const PcCell want = as_the_pc_shows_it(pc.cells[static_cast<size_t>(row) * pc.columns + column]);
            const ShownCell shown = test_terminal_cell(vt, row, column);
            const std::string where = context + " at row " + std::to_string(row) + " column " +
                                      std::to_string(column);
            ASSERT_EQ(shown.glyph, glyph_shown(charset, want.character)) << where;
            if (!colour) {
                ASSERT_EQ(shown_in_reverse(vt, row, column), (want.attribute & 0x70) != 0) << where;
                ASSERT_EQ(shown.foreground, -1) << where;
                ASSERT_EQ(shown.background, -1) << where;
                if (want.character != ' ' && want.character != 0) {
                    ASSERT_EQ(shown.blink, (want.attribute & 0x80) != 0) << where;
                }
                continue;
            }
            ASSERT_EQ(test_terminal_pc_background(shown), test_terminal_palette((want.attribute >> 4) & 7)) << where;
            if (want.character != ' ' && want.character != 0) {
                ASSERT_EQ(shown.foreground, test_terminal_palette(want.attribute & 0x0F)) << where;
                ASSERT_EQ(shown.blink, (want.attribute & 0x80) != 0) << where;
            }
        }
    }
    int row = 0;
    int column = 0;
    test_terminal_cursor(vt, row, column);
    ASSERT_EQ(row, pc.cursor_row) << context;
    ASSERT_EQ(column, pc.cursor_column) << context;
    const PcCell under = pc.cells[static_cast<size_t>(pc.cursor_row) * pc.columns + pc.cursor_column];
    ASSERT_EQ(vt.cursor_visible, !module_running || !screen_encoder_cursor_hidden_on(under)) << context;
}

// A character drawn from the kinds that stress the encoder: blanks, blocks,
// the control range, the high half.
uint8_t random_character(std::mt19937& random) {
    static constexpr uint8_t kinds[] = {' ', ' ', 0, 0xDB, 0xDC, 0x1B, 0x0D, 0x07, 0x7F, 'a', 'Z', 0x92, 0xFF, 0xEF};
    if (random() % 3 == 0) return static_cast<uint8_t>(random() % 256);
    return kinds[random() % sizeof kinds];
}

uint8_t random_attribute(std::mt19937& random) {
    static constexpr uint8_t kinds[] = {0x07, 0x70, 0x09, 0x1B, 0x1F, 0x0B, 0x0F, 0x00, 0x8C};
    if (random() % 3 == 0) return static_cast<uint8_t>(random() % 256);
    return kinds[random() % sizeof kinds];
}

struct EncoderSetup {
    const char* name;
    EncoderCharset charset;
    bool write_bottom_right;
    bool absolute_rows;
    EncoderColours colours = EncoderColours::sixteen;
};

// The encoder options of a setup for a screen of `columns` x `rows`.
EncoderOptions setup_options(const EncoderSetup& setup, int16_t columns, int16_t rows) {
    EncoderOptions options;
    options.charset = setup.charset;
    options.columns = columns;
    options.rows = rows;
    options.write_bottom_right = setup.write_bottom_right;
    options.absolute_rows = setup.absolute_rows;
    options.colours = setup.colours;
    return options;
}

// Feeds a frame to the terminal as one of the setup's charset reads it, and
// checks that the bytes keep to what that terminal takes.
void feed_frame(TestTerminal& vt, const EncoderSetup& setup, const std::string& bytes) {
    if (setup.charset == EncoderCharset::cp437) {
        test_terminal_feed_cp437(vt, bytes);
    } else {
        test_terminal_feed(vt, bytes);
    }
    if (setup.charset == EncoderCharset::ascii) {
        for (char byte : bytes) ASSERT_LT(static_cast<unsigned char>(byte), 0x80u) << setup.name;
    }
}

// The setups every frame test runs in.
const EncoderSetup ENCODER_SETUPS[] = {
    {"utf8", EncoderCharset::utf8, true, true},
    {"cp437", EncoderCharset::cp437, true, true},
    {"ascii", EncoderCharset::ascii, true, true},
    {"no colour", EncoderCharset::utf8, true, true, EncoderColours::none},
    {"eight colours", EncoderCharset::utf8, true, true, EncoderColours::eight},
    {"bottom-right never written", EncoderCharset::utf8, false, true},
    {"relative motion only", EncoderCharset::utf8, true, false},
};

// Sends the frame of random step `step` to the terminal, checks that it shows
// the screen, and that a second frame right after it sends nothing.
void frame_and_check(ScreenEncoder& encoder, VirtualPc& pc, TestTerminal& vt, const EncoderSetup& setup, int step) {
    const bool running = step % 9 != 0;
    std::string bytes;
    screen_encoder_frame(encoder, pc, running, bytes);
    feed_frame(vt, setup, bytes);
    const std::string context = std::string(setup.name) + " step " + std::to_string(step);
    expect_shows(vt, pc, setup.charset, running, setup.write_bottom_right, context,
                 setup.colours != EncoderColours::none);
    std::string again;
    screen_encoder_frame(encoder, pc, running, again);
    ASSERT_EQ(again, "") << context;
}

TEST(ScreenEncoder, TerminalShowsWhatTheScreenHoldsAfterEveryFrame) {
    for (const EncoderSetup& setup : ENCODER_SETUPS) {
        constexpr int16_t columns = 20;
        constexpr int16_t rows = 6;
        std::mt19937 random(1234);
        VirtualPc pc = blank_pc(columns, rows);
        pc.cursor_row = 3;
        pc.cursor_column = 5;
        TestTerminal vt(rows, columns);
        // A terminal of eight colours draws bold in the bright half.
        vterm_state_set_bold_highbright(vterm_obtain_state(vt.terminal), setup.colours == EncoderColours::eight);
        test_terminal_feed(vt, "\x1b[4;6H");
        ScreenEncoder encoder;
        screen_encoder_init(encoder, setup_options(setup, columns, rows), pc);
        for (int step = 0; step < 400; ++step) {
            const int changes = static_cast<int>(random() % 12);
            for (int i = 0; i < changes; ++i) {
                // Runs along the edges, where wrapping and scrolling lurk, as often as inside.
                const int row = random() % 2 ? rows - 1 : static_cast<int>(random() % rows);
                const int column = random() % 2 ? columns - 1 - static_cast<int>(random() % 3)
                                                : static_cast<int>(random() % columns);
                cell_at(pc, row, column) = PcCell{random_character(random), random_attribute(random)};
            }
            pc.cursor_row = static_cast<int16_t>(random() % rows);
            pc.cursor_column = static_cast<int16_t>(random() % columns);
            frame_and_check(encoder, pc, vt, setup, step);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(ScreenEncoder, OnlyCellsTheModuleChangesAreSent) {
    VirtualPc pc = blank_pc(40, 5);
    pc.cursor_row = 2;
    pc.cursor_column = 10;
    TestTerminal vt(5, 40);
    test_terminal_feed(vt, "\x1b[3;1Hshell text\x1b[1;1Habove");
    test_terminal_feed(vt, "\x1b[3;11H");
    ScreenEncoder encoder;
    EncoderOptions options;
    options.columns = 40;
    options.rows = 5;
    screen_encoder_init(encoder, options, pc);
    cell_at(pc, 2, 10) = PcCell{'>', 0x09};
    cell_at(pc, 2, 11) = PcCell{'J', 0x1B};
    pc.cursor_column = 12;
    std::string bytes;
    screen_encoder_frame(encoder, pc, true, bytes);
    test_terminal_feed(vt, bytes);
    EXPECT_EQ(test_terminal_row_text(vt, 0), "above");
    EXPECT_EQ(test_terminal_row_text(vt, 2), "shell text>J");
    // The cursor already stood on the first changed cell: no motion at all.
    EXPECT_EQ(bytes, "\x1b[0;94;40m>\x1b[96;44mJ");
}

TEST(ScreenEncoder, TerminalScrollsWithTheVirtualScreen) {
    for (int scrolls : {1, 2, 7}) {
        VirtualPc pc = blank_pc(20, 5);
        pc.cursor_row = 4;
        TestTerminal vt(5, 20);
        test_terminal_feed(vt, "\x1b[4;1Hshell$ ls\x1b[5;1H");
        ScreenEncoder encoder;
        EncoderOptions options;
        options.columns = 20;
        options.rows = 5;
        screen_encoder_init(encoder, options, pc);
        pc.attribute = 0x1F;
        for (int i = 0; i < scrolls; ++i) pc_console_put(pc, '\n');
        for (char c : std::string("bar")) pc_console_put(pc, static_cast<uint8_t>(c));
        std::string bytes;
        screen_encoder_frame(encoder, pc, false, bytes);
        test_terminal_feed(vt, bytes);
        const int shell_row = 3 - scrolls;
        for (int row = 0; row < 5; ++row) {
            EXPECT_EQ(test_terminal_row_text(vt, row), row == shell_row ? "shell$ ls" : row == 4 ? "bar" : "")
                << scrolls << " scrolls, row " << row;
        }
        // Once the shell's text has scrolled off, the terminal holds exactly the virtual screen.
        if (shell_row < 0) expect_shows(vt, pc, EncoderCharset::utf8, false, true, "after scrolling");
    }
}

TEST(ScreenEncoder, CursorHiddenWhereThePcDrawsItInvisibly) {
    struct Case {
        PcCell cell;
        bool hidden;
    };
    const Case cases[] = {
        {{0xDB, 0x70}, true},   // the park cell: a full block in black on grey
        {{0xDB, 0x1F}, true},   // a full block shows only its foreground, in any colour
        {{0xDC, 0x07}, true},   // a lower half block covers the cursor's scan lines
        {{' ', 0x00}, true},    // black on black
        {{'x', 0x44}, true},    // foreground and background alike
        {{' ', 0x70}, false},   // a black cursor on grey shows
        {{' ', 0x07}, false},
        {{0xDF, 0x70}, false},  // an upper half block leaves the cursor's lines grey
        {{' ', 0x4C}, false},   // a bright foreground differs from its dark background
    };
    for (const Case& c : cases)
        EXPECT_EQ(screen_encoder_cursor_hidden_on(c.cell), c.hidden)
            << std::hex << int(c.cell.character) << " in " << int(c.cell.attribute);
}

TEST(ScreenEncoder, FinishResetsShowsAndStartsAFreshLine) {
    VirtualPc pc = blank_pc(20, 3);
    ScreenEncoder encoder;
    EncoderOptions options;
    options.columns = 20;
    options.rows = 3;
    screen_encoder_init(encoder, options, pc);
    std::string bytes;
    screen_encoder_finish(encoder, bytes);
    EXPECT_EQ(bytes, "\r\n");  // nothing was drawn, so nothing needs undoing

    screen_encoder_init(encoder, options, pc);
    cell_at(pc, 0, 0) = PcCell{0xDB, 0x70};
    bytes.clear();
    screen_encoder_frame(encoder, pc, true, bytes);
    bytes.clear();
    screen_encoder_finish(encoder, bytes);
    EXPECT_EQ(bytes, "\x1b[0m\x1b[?25h\r\n");
}

TEST(ScreenEncoder, FinishLeavesTheCursorBelowTheLowestRowDrawn) {
    VirtualPc pc = blank_pc(20, 4);
    ScreenEncoder encoder;
    EncoderOptions options;
    options.columns = 20;
    options.rows = 4;
    screen_encoder_init(encoder, options, pc);
    cell_at(pc, 2, 3) = PcCell{'x', 0x07};
    pc.cursor_row = 0;
    std::string bytes;
    screen_encoder_frame(encoder, pc, false, bytes);
    TestTerminal vt(4, 20);
    test_terminal_feed(vt, bytes);
    bytes.clear();
    screen_encoder_finish(encoder, bytes);
    test_terminal_feed(vt, bytes);
    int row = 0;
    int column = 0;
    test_terminal_cursor(vt, row, column);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(column, 0);
}

TEST(ScreenEncoder, RelocatedScreenIsDrawnWholeAtItsNewPlaceAndOnlyThere) {
    // A bar at column 10 of row 1, after the shell's text; the terminal then
    // narrows to 20 columns, and the bar no longer fits after the text: the
    // caller erases from the bar's first cell and starts a fresh line.
    VirtualPc pc;
    pc_reset(pc, 40, 4, 10, 1);
    TestTerminal vt(4, 40);
    test_terminal_feed(vt, "\x1b[2;1Hshell$ go\x1b[2;11H");
    ScreenEncoder encoder;
    EncoderOptions options;
    options.columns = 40;
    options.rows = 4;
    screen_encoder_init(encoder, options, pc);
    pc.attribute = 0x1F;
    for (char c : std::string("> Ja <  Nein")) pc_console_put(pc, static_cast<uint8_t>(c));
    std::string bytes;
    screen_encoder_frame(encoder, pc, true, bytes);
    test_terminal_feed(vt, bytes);
    ASSERT_EQ(test_terminal_row_text(vt, 1), "shell$ go > Ja <  Nein");

    test_terminal_feed(vt, "\x1b[0m\x1b[2;11H\x1b[J\r\n");
    screen_encoder_relocate(encoder, pc, 20, 4, 1, -10, 2, 0);
    bytes.clear();
    screen_encoder_frame(encoder, pc, true, bytes);
    test_terminal_feed(vt, bytes);
    EXPECT_EQ(test_terminal_row_text(vt, 1), "shell$ go");
    EXPECT_EQ(test_terminal_row_text(vt, 2), "> Ja <  Nein");
    EXPECT_EQ(test_terminal_cell(vt, 2, 0).background, test_terminal_palette(1));
    int row = 0;
    int column = 0;
    test_terminal_cursor(vt, row, column);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(column, 12);

    // Later changes go to the new place; cells left of the origin are not on the terminal.
    pc_console_move(pc, 13, 2);
    pc_console_put(pc, 'X');
    pc_console_move(pc, 1, 2);
    pc_console_put(pc, 'Y');
    pc_console_move(pc, 11, 2);
    bytes.clear();
    screen_encoder_frame(encoder, pc, true, bytes);
    test_terminal_feed(vt, bytes);
    EXPECT_EQ(test_terminal_row_text(vt, 1), "shell$ go");
    EXPECT_EQ(test_terminal_row_text(vt, 2), "> Xa <  Nein");
    test_terminal_cursor(vt, row, column);
    EXPECT_EQ(column, 0);
}

TEST(ScreenEncoder, AFullBlockInADarkColourIsABlankOfThatBackground) {
    // The park cell, a full block black on grey, and blocks in the other colours.
    struct Case {
        PcCell cell;
        bool blank;
        int background;  // the PC colour the cell shows as its background
    };
    const Case cases[] = {
        {{0xDB, 0x70}, true, 0},
        {{0xDB, 0x04}, true, 4},
        {{0xDB, 0x1E}, false, 1},  // a bright colour has no background of its own: the glyph stays
        {{0xB2, 0x04}, false, 0},  // a shade lets the background through: the glyph stays
    };
    for (const EncoderSetup& setup : ENCODER_SETUPS) {
        for (const Case& c : cases) {
            VirtualPc pc = blank_pc(10, 2);
            ScreenEncoder encoder;
            screen_encoder_init(encoder, setup_options(setup, 10, 2), pc);
            cell_at(pc, 0, 3) = c.cell;
            std::string bytes;
            screen_encoder_frame(encoder, pc, false, bytes);
            TestTerminal vt(2, 10);
            feed_frame(vt, setup, bytes);
            const ShownCell shown = test_terminal_cell(vt, 0, 3);
            const std::string context = std::string(setup.name) + ": " + std::to_string(c.cell.character) + " in " +
                                        std::to_string(c.cell.attribute);
            EXPECT_EQ(shown.glyph == U' ', c.blank) << context;
            if (setup.colours != EncoderColours::none) {
                EXPECT_EQ(test_terminal_pc_background(shown), test_terminal_palette(c.background)) << context;
            }
        }
    }
}

TEST(ScreenEncoder, BellsRingOncePerNewBel) {
    VirtualPc pc = blank_pc(10, 2);
    pc.bells = 4;
    ScreenEncoder encoder;
    EncoderOptions options;
    options.columns = 10;
    options.rows = 2;
    screen_encoder_init(encoder, options, pc);
    pc.bells = 6;
    std::string bytes;
    screen_encoder_frame(encoder, pc, true, bytes);
    EXPECT_EQ(bytes, "\a\a");
}

TEST(AttributeSgr, PcAttributesInAnsiTerms) {
    struct Case {
        uint16_t from;
        uint8_t to;
        const char* bytes;
    };
    const Case cases[] = {
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x1B, "\x1b[0;96;44m"},  // light cyan on blue
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x70, "\x1b[0;30;47m"},  // black on light grey
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x8C, "\x1b[0;91;40;5m"},  // blinking light red
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x16, "\x1b[0;33;44m"},  // brown is ANSI yellow
        {0x1B, 0x1F, "\x1b[97m"},
        {0x1F, 0x09, "\x1b[94;40m"},
        {0x09, 0x89, "\x1b[5m"},
        {0x89, 0x09, "\x1b[25m"},
        {0x8C, 0x13, "\x1b[0;36;44m"},  // a reset is shorter than three changes
        {0x70, 0x70, ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        sgr_append_change(c.from, c.to, bytes);
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.from << " to " << int(c.to);
    }
    for (uint8_t colour = 0; colour < 8; ++colour) EXPECT_EQ(sgr_ansi_colour(colour), test_terminal_palette(colour));
}

TEST(AttributeSgr, EightColoursShowTheBrightHalfInBold) {
    struct Case {
        uint16_t from;
        uint8_t to;
        const char* bytes;
    };
    const Case cases[] = {
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x1B, "\x1b[0;1;36;44m"},  // light cyan on blue
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x70, "\x1b[0;30;47m"},
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x8C, "\x1b[0;1;31;40;5m"},
        {0x1B, 0x1F, "\x1b[37m"},     // still bright: only the colour changes
        {0x1F, 0x17, "\x1b[22;37m"},  // the same colour, dark, said again after bold
        {0x17, 0x1F, "\x1b[1m"},
        {0x1B, 0x09, "\x1b[34;40m"},
        {0x0B, 0x13, "\x1b[0;36;44m"},  // a reset is shorter than three changes
        {0x0F, 0x0F, ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        sgr_append_change(c.from, c.to, bytes, true);
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.from << " to " << int(c.to);
        for (char byte : bytes) ASSERT_NE(byte, '9') << "no 90-97 for a terminal of eight colours";
    }
}

TEST(AttributeSgr, WithoutColourABackgroundIsReverseVideo) {
    struct Case {
        uint16_t from;
        uint8_t to;
        const char* bytes;
    };
    const Case cases[] = {
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x1B, "\x1b[0;7m"},  // the highlight: light cyan on blue
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x70, "\x1b[0;7m"},
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x0F, "\x1b[0m"},   // a bright foreground on black is plain
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x8C, "\x1b[0;5m"},
        {ENCODER_ATTRIBUTE_UNKNOWN, 0x9F, "\x1b[0;7;5m"},
        {0x1B, 0x09, "\x1b[0m"},  // a reset is shorter than 27
        {0x9F, 0x1F, "\x1b[25m"},
        {0x09, 0x1F, "\x1b[7m"},
        {0x09, 0x89, "\x1b[5m"},
        {0x9F, 0x09, "\x1b[0m"},  // a reset is shorter than two changes
        {0x1B, 0x4E, ""},          // another colour looks the same
        {0x07, 0x00, ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        sgr_append_monochrome_change(c.from, c.to, bytes);
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.from << " to " << int(c.to);
    }
}

TEST(Cp437Glyphs, EveryByteIsAGlyphAndNeverAControl) {
    struct Case {
        uint8_t character;
        char32_t glyph;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x1B, U'\u2190'}, {0x7F, U'\u2302'},
        {0x80, U'\u00C7'}, {0x92, U'\u00C6'}, {0x9F, U'\u0192'}, {0xDB, U'\u2588'},
        {0xEE, U'\u03B5'}, {0xEF, U'\u2229'}, {0xFF, U'\u00A0'}, {'A', U'A'},
    };
    for (const Case& c : cases) EXPECT_EQ(cp437_code_point(c.character), c.glyph) << int(c.character);
    for (unsigned character = 0; character < 256; ++character) {
        std::string utf8;
        cp437_append_utf8(static_cast<uint8_t>(character), utf8);
        const auto first = static_cast<uint8_t>(utf8[0]);
        EXPECT_TRUE(first >= 0x20 && first != 0x7F && !(first >= 0x80 && first < 0xC2)) << character;
        const uint8_t raw = cp437_safe_byte(static_cast<uint8_t>(character));
        EXPECT_TRUE(raw >= 0x20 && raw != 0x7F) << character;
        if (character >= 0x80) {
            uint8_t back = 0;
            ASSERT_TRUE(cp437_from_code_point(cp437_code_point(static_cast<uint8_t>(character)), back));
            EXPECT_EQ(back, character);
        }
    }
}

TEST(CursorMotion, CheapestFormWins) {
    struct Case {
        const char* name;
        int16_t from_row, from_column;
        int16_t to_row, to_column;
        bool absolute_rows;
        const char* bytes;
    };
    const Case cases[] = {
        {"there already", 3, 7, 3, 7, true, ""},
        {"one left: backspace", 3, 7, 3, 6, true, "\b"},
        {"three left: backspaces tie with CUB", 3, 7, 3, 4, true, "\b\b\b"},
        {"far left", 3, 30, 3, 10, true, "\x1b[20D"},
        {"to the first column: CR", 3, 30, 3, 0, true, "\r"},
        {"near the first column: CR and CUF", 3, 60, 3, 1, true, "\r\x1b[C"},
        {"right", 3, 7, 3, 9, true, "\x1b[2C"},
        {"up and right", 3, 7, 2, 8, true, "\x1b[A\x1b[C"},
        {"far away: CUP", 20, 70, 2, 3, true, "\x1b[3;4H"},
        {"home", 20, 70, 0, 0, true, "\x1b[H"},
        {"far away, rows unknown", 20, 70, 2, 3, false, "\x1b[18A\r\x1b[3C"},
        {"after the last column: CR first", 3, 80, 4, 0, true, "\r\x1b[B"},
    };
    for (const Case& c : cases) {
        TerminalModel shown;
        shown.cursor_row = c.from_row;
        shown.cursor_column = c.from_column;
        EncoderOptions options;
        options.absolute_rows = c.absolute_rows;
        std::string bytes;
        cursor_motion_append(shown, options, c.to_row, c.to_column, bytes);
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
}

TEST(PlainEncoder, EachCallGoesStraightOut) {
    PlainEncoder plain;
    std::string bytes;
    plain_encoder_move_cursor(plain, 3, 2, bytes);
    plain_encoder_set_colour(plain, 0x1B, bytes);
    plain_encoder_put_char(plain, 'J', bytes);
    plain_encoder_put_char(plain, 0, bytes);  // prints nothing
    plain_encoder_put_char(plain, 0x92, bytes);
    plain_encoder_put_char(plain, '\r', bytes);
    plain_encoder_put_char(plain, 0x01, bytes);
    EXPECT_EQ(bytes, "\x1b[2;3H\x1b[0;96;44mJ\xc3\x86\r\xe2\x98\xba");
    TestTerminal vt(5, 20);
    test_terminal_feed(vt, bytes);
    const ShownCell j = test_terminal_cell(vt, 1, 2);
    EXPECT_EQ(j.glyph, U'J');
    EXPECT_EQ(j.foreground, 14);
    EXPECT_EQ(j.background, 4);
    EXPECT_EQ(test_terminal_cell(vt, 1, 3).glyph, U'\u00C6');
    EXPECT_EQ(test_terminal_cell(vt, 1, 0).glyph, U'\u263A');
}

// The virtual PC's record of changes: frames of a screen that only the
// console writes look at the cells it wrote and nothing else.

// One random console action: a cursor move, a new attribute, or a few bytes
// (controls among them, enough of them to wrap and scroll).
void random_console_action(VirtualPc& pc, std::mt19937& random) {
    switch (random() % 4) {
    case 0:
        pc_console_move(pc, static_cast<int16_t>(1 + random() % pc.columns),
                        static_cast<int16_t>(1 + random() % pc.rows));
        return;
    case 1:
        pc.attribute = random_attribute(random);
        return;
    default: {
        static constexpr uint8_t controls[] = {'\r', '\n', '\b', '\a', 0};
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i)
            pc_console_put(pc, random() % 8 == 0 ? controls[random() % sizeof controls] : random_character(random));
        return;
    }
    }
}

TEST(ScreenEncoderRecord, TerminalShowsWhatTheConsoleWroteAfterEveryFrame) {
    for (const EncoderSetup& setup : ENCODER_SETUPS) {
        constexpr int16_t columns = 20;
        constexpr int16_t rows = 6;
        std::mt19937 random(4321);
        VirtualPc pc;
        pc_reset(pc, columns, rows, 5, 3);
        TestTerminal vt(rows, columns);
        // A terminal of eight colours draws bold in the bright half.
        vterm_state_set_bold_highbright(vterm_obtain_state(vt.terminal), setup.colours == EncoderColours::eight);
        test_terminal_feed(vt, "\x1b[4;6H");
        ScreenEncoder encoder;
        screen_encoder_init(encoder, setup_options(setup, columns, rows), pc);
        for (int step = 0; step < 400; ++step) {
            const int actions = static_cast<int>(random() % 8);
            for (int i = 0; i < actions; ++i) random_console_action(pc, random);
            frame_and_check(encoder, pc, vt, setup, step);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(ScreenEncoderRecord, BlanksTheModuleWroteAreRewrittenTheTerminalsOwnCellsAreNot) {
    VirtualPc pc;
    pc_reset(pc, 40, 3, 0, 0);
    TestTerminal vt(3, 40);
    test_terminal_feed(vt, "\x1b[2;1Hshell\x1b[H");
    ScreenEncoder encoder;
    EncoderOptions options;
    options.columns = 40;
    options.rows = 3;
    screen_encoder_init(encoder, options, pc);
    for (char c : std::string("Welcome to the board")) pc_console_put(pc, static_cast<uint8_t>(c));
    std::string bytes;
    screen_encoder_frame(encoder, pc, true, bytes);
    // A space is one byte where skipping the cell would be three.
    EXPECT_EQ(bytes, "\x1b[0;37;40mWelcome to the board");
    test_terminal_feed(vt, bytes);
    // Cells 1 and 2 of the second row were never written: the shell's text stays there.
    pc_console_move(pc, 1, 2);
    pc_console_put(pc, 'A');
    pc_console_move(pc, 4, 2);
    pc_console_put(pc, 'B');
    bytes.clear();
    screen_encoder_frame(encoder, pc, true, bytes);
    test_terminal_feed(vt, bytes);
    EXPECT_EQ(test_terminal_row_text(vt, 0), "Welcome to the board");
    EXPECT_EQ(test_terminal_row_text(vt, 1), "AheBl");
}

}  // namespace
