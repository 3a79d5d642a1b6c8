// The key decoder, bytes in and keys out.
#include "board/terminal/key_decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs one byte string through a fresh decoder, so no state carries over from one case to the
// next. It never calls key_decoder_pause: an ESC or partial sequence still held at the end of the
// bytes gives no key here.
std::vector<TerminalKey> decode(const std::string& bytes, bool utf8 = true) {
    KeyDecoder decoder;
    decoder.utf8 = utf8;
    std::vector<TerminalKey> keys;
    // Plain char may be signed, so the cast hands bytes such as 0xC3 to the decoder as 195, not as
    // a negative number.
    for (char byte : bytes) key_decoder_feed(decoder, static_cast<uint8_t>(byte), keys);
    return keys;
}

// One key as text, so that a failing case shows what came out.
std::string describe(const std::vector<TerminalKey>& keys) {
    // Each key ends in a semicolon, so a list of keys compares as one string and no keys at all
    // give an empty one.
    std::string text;
    // The longest item, a report with two ten-digit numbers, takes 29 characters and the
    // terminating NUL.
    char item[48];
    for (const TerminalKey& key : keys) {
        switch (key.kind) {
        case TerminalKey::Kind::character: std::snprintf(item, sizeof item, "char %u;", key.value); break;
        // Four hex digits show the PC form of a key without a character: scan code in the high
        // byte, zero in the low one, so Up is 4800.
        case TerminalKey::Kind::local_key: std::snprintf(item, sizeof item, "key %04X;", key.value); break;
        case TerminalKey::Kind::interrupt: std::snprintf(item, sizeof item, "interrupt;"); break;
        case TerminalKey::Kind::cursor_report:
            std::snprintf(item, sizeof item, "report %u,%u;", key.row, key.column);
            break;
        }
        text += item;
    }
    return text;
}

struct DecoderCase {
    const char* name;
    // A std::string, not a char pointer, so that a case can hold a NUL byte by giving its length.
    std::string bytes;
    // The expected keys in the format of describe(); empty means that the bytes must produce
    // nothing.
    std::string keys;
};

TEST(KeyDecoder, TerminalSequencesBecomeConsoleKeys) {
    // In the xterm forms the modifier parameter is one plus a bit mask: Shift 1, Alt 2, Ctrl 4. So
    // 27;6;67 is Shift and Ctrl (6 - 1 = 5) with code 67, C, and must give an interrupt. The
    // 16-bit cases guard against wrapping: 65537 would become 1, which before a tilde means Home.
    const DecoderCase cases[] = {
        {"cursor keys, normal mode", "\x1b[A\x1b[B\x1b[C\x1b[D",
         "key 4800;key 5000;key 4D00;key 4B00;"},
        {"cursor keys, application mode", "\x1bOA\x1bOB\x1bOC\x1bOD",
         "key 4800;key 5000;key 4D00;key 4B00;"},
        {"home and end, letter forms", "\x1b[H\x1b[F\x1bOH\x1bOF", "key 4700;key 4F00;key 4700;key 4F00;"},
        {"home and end, tilde forms", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         "key 4700;key 4F00;key 4700;key 4F00;"},
        {"modifiers are ignored", "\x1b[1;5C\x1b[1;2D\x1b[1;3H", "key 4D00;key 4B00;key 4700;"},
        {"xterm's > form of cursor keys", "\x1b[>1;5C\x1b[>1;5D\x1b[>1;2A\x1b[>1;2B\x1b[>1;5H\x1b[>1;5F",
         "key 4D00;key 4B00;key 4800;key 5000;key 4700;key 4F00;"},
        {"rxvt's shifted arrows", "\x1b[a\x1b[b\x1b[c\x1b[d", "key 4800;key 5000;key 4D00;key 4B00;"},
        {"rxvt's control arrows", "\x1bOa\x1bOb\x1bOc\x1bOd", "key 4800;key 5000;key 4D00;key 4B00;"},
        {"other markers on cursor finals are skipped", "\x1b[?1;5C\x1b[=D\x1b[>1~\x1b[>a", ""},
        {"plain characters and Enter", "yN\r", "char 121;char 78;char 13;"},
        {"Ctrl-C", "a\x03", "char 97;interrupt;"},
        {"modifyOtherKeys: Shift+J, y, Enter", "\x1b[27;2;74~\x1b[27;1;121~\x1b[27;2;13~",
         "char 74;char 121;char 13;"},
        {"modifyOtherKeys: Ctrl-C, Ctrl+Shift+C", "\x1b[27;5;99~\x1b[27;6;67~", "interrupt;interrupt;"},
        {"CSI u: Shift+J, j, Esc", "\x1b[74;2u\x1b[106u\x1b[27u", "char 74;char 106;char 27;"},
        {"CSI u: Ctrl-C", "\x1b[99;5u", "interrupt;"},
        {"CSI u: a character becomes CP437", "\x1b[228;2u", "char 132;"},
        {"CSI u: a release, a marker, a code past the bound are skipped", "\x1b[99;5:3u\x1b[?74u\x1b[70000u", ""},
        {"other function keys are skipped", "\x1b[2~\x1b[5~\x1b[15~\x1bOP\x1b[Z", ""},
        {"Linux console function keys are skipped", "\x1b[[A\x1b[[Ey", "char 121;"},
        {"replies with private markers are skipped", "\x1b[?1;2c\x1b[>0;95;0c", ""},
        {"a cursor position report", "\x1b[12;40R", "report 12,40;"},
        {"ESC then a letter: ESC and the letter", "\x1bx", "char 27;char 120;"},
        {"Alt+arrows: ESC ESC [ A, ESC ESC O D", "\x1b\x1b[A\x1b\x1bOD", "key 4800;key 4B00;"},
        {"ESC ESC then a letter: two ESCs and the letter", "\x1b\x1bx", "char 27;char 27;char 120;"},
        {"ESC ESC before no key: one ESC", "\x1b\x1b[5~", "char 27;"},
        {"ESC ESC before a report: ESC and the report", "\x1b\x1b[3;7R", "char 27;report 3,7;"},
        {"three ESCs then a key: ESC and the key", "\x1b\x1b\x1b[C", "char 27;key 4D00;"},
        {"an X10 mouse report is skipped whole", "\x1b[M Cjy", "char 121;"},
        {"a control byte breaks a sequence off", "\x1b[1\r", "char 13;"},
        {"CAN abandons a sequence", "\x1b[1\x18y", "char 121;"},
        {"UTF-8 characters become CP437", "\xc3\xa4\xc3\x86\xe2\x88\xa9", "char 132;char 146;char 239;"},
        {"characters CP437 lacks are dropped", "\xe2\x82\xac.", "char 46;"},
        {"broken UTF-8 is dropped", "\xc3" "a\xff", "char 97;"},
        {"NUL is dropped", std::string("\0a", 2), "char 97;"},
        {"huge parameters saturate", "\x1b[99999999;1R", "report 9999,1;"},
        {"a parameter past 16 bits is bounded, not wrapped", "\x1b[65537;1R\x1b[1;65540R", "report 9999,1;report 1,9999;"},
        {"a parameter past 16 bits is no Home or End", "\x1b[65537~\x1b[65540~\x1b[65543~", ""},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which one failed.
    for (const DecoderCase& c : cases) EXPECT_EQ(describe(decode(c.bytes)), c.keys) << c.name;
}

TEST(KeyDecoder, Cp437InputPassesHighBytes) {
    // With utf8 off, 0x84 and 0x92 come out unchanged as 132 and 146, the values the UTF-8 case
    // above reaches from two bytes each.
    EXPECT_EQ(describe(decode("\x84\x92", false)), "char 132;char 146;");
}

// One decoder serves all three steps, and only the key list is cleared between them, so each step
// also relies on the pause before it having left nothing pending.
TEST(KeyDecoder, PauseMakesALoneEscOrDropsAPartialSequence) {
    KeyDecoder decoder;
    std::vector<TerminalKey> keys;
    // An ESC may begin a sequence, so it is held back until another byte or a pause settles what
    // it is.
    key_decoder_feed(decoder, 0x1b, keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(key_decoder_pending(decoder));
    key_decoder_pause(decoder, keys);
    EXPECT_EQ(describe(keys), "char 27;");
    EXPECT_FALSE(key_decoder_pending(decoder));

    keys.clear();
    for (char byte : std::string("\x1b[1;")) key_decoder_feed(decoder, static_cast<uint8_t>(byte), keys);
    key_decoder_pause(decoder, keys);
    // The pause has dropped the partial sequence, so C arrives as plain character 67 instead of
    // completing a Right key.
    key_decoder_feed(decoder, 'C', keys);
    EXPECT_EQ(describe(keys), "char 67;");

    // Two ESCs may still become Alt with an arrow, so both are held; the pause then releases both
    // as characters.
    keys.clear();
    for (char byte : std::string("\x1b\x1b")) key_decoder_feed(decoder, static_cast<uint8_t>(byte), keys);
    key_decoder_pause(decoder, keys);
    EXPECT_EQ(describe(keys), "char 27;char 27;");
}

}  // namespace
