// The caller's key reader as bytes in, bytes out: every form of a key that
// terminals send, against what the module's key reader is handed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/keys/caller_keys.h"

using namespace std::string_literals;

namespace {

// Bytes that arrive together at one time.
struct Arrival {
    // A number handed on as the reader's clock, so no test sleeps. Arrivals are fed in the order
    // listed, and the table lists them with rising times.
    int64_t at_ms;
    // A std::string knows its length, so it can hold a NUL, but only when built from an "s"
    // literal. A plain literal such as "a\r\0b" would end at the NUL and lose the b.
    std::string bytes;
};

// The cases are brace-initialised by position, so the order of these fields matters. Names serve
// only as labels and may repeat: "alt left" stands for both ESC [ 1 ; 3 D and ESC ESC [ D.
struct KeyCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::string delivered;  // what the module receives once every wait is over
};

// Feeds every arrival, then lets every wait run out.
std::string caller_keys_run(const std::vector<Arrival>& arrivals) {
    // A new reader for each run, so that no half-read sequence or pending CR leaks from one case
    // into the next.
    CallerKeys keys;
    std::string out;
    int64_t now = 0;
    for (const Arrival& arrival : arrivals) {
        now = arrival.at_ms;
        // Nothing is expired between arrivals, so the feed itself must notice that a wait has run
        // out. "esc esc, then a key later" depends on it: two Esc keys and then ESC [ C give three
        // ESCs, where the same bytes at one time give two. The cast keeps a byte such as \xff at
        // 255 where char is signed.
        for (char byte : arrival.bytes) caller_keys_feed(keys, static_cast<uint8_t>(byte), now, out);
    }
    // Counted from the last arrival, so that a sequence begun by its last byte also gets its full
    // time. In "lone esc" the ESC comes out only here.
    caller_keys_expire(keys, now + CALLER_KEYS_SEQUENCE_LIMIT_MS, out);
    // -1 is the deadline of a reader that holds nothing. EXPECT works in a function that returns a
    // value; ASSERT would need a void one.
    EXPECT_EQ(caller_keys_deadline(keys), -1);
    return out;
}

// The output is one fixed form per key: End is ESC [ K whichever way it came in. Ctrl-Shift-C as
// ESC [ 27 ; 6 ; 67 ~ has modifiers 6 - 1 = 5, which contain the Ctrl bit 4, so the code becomes
// 67 & 0x1F = 3. The wide parameters guard against 16-bit wrapping: 65537 would turn into 1, which
// is Home, but is held at 9999 and matches no key.
TEST(CallerKeys, HandsTheModuleOnlyWhatItsKeyReaderKnows) {
    // In "split mouse report" the space, C and j are the three raw bytes, so only y is a key. A
    // leading Alt ESC vanishes with a known key but is delivered alone when the sequence yields
    // nothing. "\r\r\n\n" is CR, CR LF and LF, hence three Enters.
    const KeyCase cases[] = {
        // Cursor keys in every form, with and without modifiers.
        {"up", {{0, "\e[A"}}, "\e[A"},
        {"ctrl right", {{0, "\e[1;5C"}}, "\e[C"},
        {"shift right", {{0, "\e[1;2C"}}, "\e[C"},
        {"alt left", {{0, "\e[1;3D"}}, "\e[D"},
        {"ss3 right", {{0, "\eOC"}}, "\e[C"},
        {"ss3 down", {{0, "\eOB"}}, "\e[B"},
        {"ss3 with a modifier", {{0, "\eO5D"}}, "\e[D"},
        {"colon parameters", {{0, "\e[1:5C"}}, "\e[C"},
        {"xterm modify cursor keys right", {{0, "\e[>1;5C"}}, "\e[C"},
        {"xterm modify cursor keys up and end", {{0, "\e[>1;2A\e[>1;5F"}}, "\e[A\e[K"},
        {"rxvt shifted arrows", {{0, "\e[a\e[b\e[c\e[d"}}, "\e[A\e[B\e[C\e[D"},
        {"rxvt control arrows", {{0, "\eOa\eOb\eOc\eOd"}}, "\e[A\e[B\e[C\e[D"},
        // Home and End.
        {"home", {{0, "\e[H"}}, "\e[H"},
        {"home tilde 1", {{0, "\e[1~"}}, "\e[H"},
        {"home tilde 7", {{0, "\e[7~"}}, "\e[H"},
        {"home ss3", {{0, "\eOH"}}, "\e[H"},
        {"ctrl home", {{0, "\e[1;5H"}}, "\e[H"},
        {"end", {{0, "\e[F"}}, "\e[K"},
        {"end tilde 4", {{0, "\e[4~"}}, "\e[K"},
        {"end tilde 8", {{0, "\e[8~"}}, "\e[K"},
        {"end ss3", {{0, "\eOF"}}, "\e[K"},
        // Every other sequence is nothing.
        {"insert", {{0, "\e[2~"}}, ""},
        {"delete", {{0, "\e[3~"}}, ""},
        {"page up and down", {{0, "\e[5~\e[6~"}}, ""},
        {"f1 ss3", {{0, "\eOP"}}, ""},
        {"f5", {{0, "\e[15~"}}, ""},
        {"shift f5", {{0, "\e[15;2~"}}, ""},
        {"linux console f3", {{0, "\e[[C"}}, ""},
        {"keypad j to y", {{0, "\eOj\eOn\eOy\eOM"}}, ""},
        {"back tab", {{0, "\e[Z"}}, ""},
        {"focus in and out", {{0, "\e[I\e[O"}}, ""},
        {"cursor position report", {{0, "\e[12;40R"}}, ""},
        {"device attributes reply", {{0, "\e[?1;2c"}}, ""},
        {"secondary device attributes reply", {{0, "\e[>0;95;0c"}}, ""},
        {"a marker other than > on a cursor final", {{0, "\e[?1;5C\e[=C"}}, ""},
        {"> on home and end in tilde form", {{0, "\e[>1~\e[>4~"}}, ""},
        {"a wide parameter is bounded, not wrapped to home", {{0, "\e[65537~"}}, ""},
        {"wide parameters that would wrap to end and home", {{0, "\e[65540~\e[65543~"}}, ""},
        {"sgr mouse", {{0, "\e[<0;12;5M\e[<0;12;5m"}}, ""},
        {"x10 mouse with raw bytes", {{0, "\e[M Cj"}}, ""},
        {"urxvt mouse", {{0, "\e[32;12;5M"}}, ""},
        {"intermediate byte", {{0, "\e[ C"}}, ""},
        // Character keys sent as sequences: xterm's modifyOtherKeys and CSI u.
        {"modify other keys shift j", {{0, "\e[27;2;74~"}}, "J"},
        {"modify other keys plain y", {{0, "\e[27;1;121~"}}, "y"},
        {"modify other keys ctrl c", {{0, "\e[27;5;99~"}}, "\x03"},
        {"modify other keys ctrl shift c", {{0, "\e[27;6;67~"}}, "\x03"},
        {"modify other keys alt n", {{0, "\e[27;3;110~"}}, "n"},
        {"modify other keys enter", {{0, "\e[27;2;13~"}}, "\r"},
        {"csi u shift j", {{0, "\e[74;2u"}}, "J"},
        {"csi u ctrl c", {{0, "\e[99;5u"}}, "\x03"},
        {"csi u without modifiers", {{0, "\e[106u"}}, "j"},
        {"csi u enter then lf is one enter", {{0, "\e[13u\n"}}, "\r"},
        {"csi u escape", {{0, "\e[27u"}}, "\e"},
        {"csi u a character beyond ascii", {{0, "\e[228;2u"}}, "\xc3\xa4"},
        {"csi u split across packets", {{0, "\e[74"}, {10, ";2u"}}, "J"},
        {"csi u with alt's esc", {{0, "\e\e[74;3u"}}, "J"},
        {"csi u key release is nothing", {{0, "\e[99;5:3u"}}, ""},
        {"csi u code past the bound is nothing", {{0, "\e[70000u"}}, ""},
        {"csi u with a marker is no key", {{0, "\e[?74u\e[>1u"}}, ""},
        {"a tilde key that is not 27 is no character", {{0, "\e[28;2;74~"}}, ""},
        // Sequences among plain keys, split and broken.
        {"keys around a sequence", {{0, "j\e[1;5Cn"}}, "j\e[Cn"},
        {"split across packets", {{0, "\e"}, {10, "[1;"}, {20, "5C"}}, "\e[C"},
        {"split mouse report", {{0, "\e[M"}, {5, " C"}, {6, "jy"}}, "y"},
        {"cancelled by can", {{0, "\e[1\x18y"}}, "y"},
        {"broken off by a control", {{0, "\e[1\ry"}}, "\ry"},
        {"a new escape restarts", {{0, "\e[1\e[D"}}, "\e[D"},
        {"never ends, then a key", {{0, "\e[1;5"}, {CALLER_KEYS_SEQUENCE_LIMIT_MS, "C"}}, "C"},
        {"long parameters still one key", {{0, "\e[" + std::string(200, '9') + ";5C"}}, "\e[C"},
        // The Esc key.
        {"lone esc", {{0, "\e"}}, "\e"},
        {"esc then a letter reads as the letter", {{0, "\en"}}, "\en"},
        {"esc then late bracket", {{0, "\e"}, {CALLER_KEYS_ESC_WAIT_MS, "[C"}}, "\e[C"},
        {"esc then a key later", {{0, "\e"}, {CALLER_KEYS_ESC_WAIT_MS + 10, "\e[C"}}, "\e\e[C"},
        {"two escs", {{0, "\e\e"}}, "\e\e"},
        {"alt left", {{0, "\e\e[D"}}, "\e[D"},
        {"alt right in ss3 form", {{0, "\e\eOC"}}, "\e[C"},
        {"alt right split across packets", {{0, "\e\e"}, {20, "[C"}}, "\e[C"},
        {"alt before no key the module knows", {{0, "\e\e[5~"}}, "\e"},
        {"esc esc then a letter", {{0, "\e\ex"}}, "\e\ex"},
        {"three escs then a key", {{0, "\e\e\e[C"}}, "\e\e[C"},
        {"alt before a broken sequence", {{0, "\e\e[1\ry"}}, "\e\ry"},
        {"esc esc, then a key later", {{0, "\e\e"}, {CALLER_KEYS_ESC_WAIT_MS, "\e[C"}}, "\e\e\e[C"},
        // Enter in every line form.
        {"cr lf", {{0, "a\r\nb"}}, "a\rb"},
        {"cr nul", {{0, "a\r\0b"s}}, "a\rb"},
        {"bare cr", {{0, "a\rb"}}, "a\rb"},
        {"bare lf", {{0, "a\nb"}}, "a\rb"},
        {"cr lf split", {{0, "\r"}, {30, "\n"}, {40, "j"}}, "\rj"},
        {"two enters", {{0, "\r\r\n\n"}}, "\r\r\r"},
        {"two bare lfs", {{0, "a\n\nb"}}, "a\r\rb"},
        {"bare lf then cr lf", {{0, "\n\r\n"}}, "\r\r"},
        {"lone nul", {{0, "\0x\0"s}}, "x"},
        {"high and control bytes pass", {{0, "\x01\x7f\x80\xff"}}, "\x01\x7f\x80\xff"},
    };
    for (const KeyCase& c : cases) {
        // EXPECT lets the remaining cases run after a failure, and the name tells which one
        // failed.
        EXPECT_EQ(caller_keys_run(c.arrivals), c.delivered) << c.name;
    }
}

TEST(CallerKeys, ALoneEscWaitsItsTimeAndNoLonger) {
    CallerKeys keys;
    std::string out;
    // Starting at 1000 rather than 0 shows that the deadline is a point in time, not a duration.
    caller_keys_feed(keys, 0x1B, 1000, out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(caller_keys_deadline(keys), 1000 + CALLER_KEYS_ESC_WAIT_MS);
    // One millisecond early must release nothing; the next call shows that the deadline itself
    // already counts as expired.
    caller_keys_expire(keys, 1000 + CALLER_KEYS_ESC_WAIT_MS - 1, out);
    EXPECT_EQ(out, "");
    caller_keys_expire(keys, 1000 + CALLER_KEYS_ESC_WAIT_MS, out);
    EXPECT_EQ(out, "\e");
    EXPECT_EQ(caller_keys_deadline(keys), -1);
}

TEST(CallerKeys, ASequenceWithoutAFinalByteIsDroppedAtItsBound) {
    CallerKeys keys;
    std::string out;
    // The "s" matters: looping over the bare literal would also feed its terminating NUL, a
    // control byte that breaks the sequence off.
    for (char byte : "\e[1;5"s) caller_keys_feed(keys, static_cast<uint8_t>(byte), 0, out);
    // Once the [ has followed the ESC, the longer-lived sequence bound applies instead of the Esc
    // key's wait.
    EXPECT_EQ(caller_keys_deadline(keys), CALLER_KEYS_SEQUENCE_LIMIT_MS);
    caller_keys_expire(keys, CALLER_KEYS_SEQUENCE_LIMIT_MS, out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(caller_keys_deadline(keys), -1);
    // Proves that the sequence is really gone: were it still open, j would be taken as its final
    // byte and nothing would come out.
    caller_keys_feed(keys, 'j', CALLER_KEYS_SEQUENCE_LIMIT_MS, out);
    EXPECT_EQ(out, "j");
}

}  // namespace
