// The telnet protocol layer as bytes in, bytes out: the server's opening,
// the caller's answers, the caller's line as a node's key reader takes it,
// and the escaping of what goes out.
#include <gtest/gtest.h>

#include <string>

#include "board/keys/caller_keys.h"
#include "board/telnet/telnet_peer.h"
#include "board/encoder/terminal_charset.h"

using namespace std::string_literals;

namespace {

// Drives the server's side of telnet with hand-built byte strings and compares the bytes queued,
// the facts learned and the keys delivered. Most tests set up a StartedPeer, feed it what a caller
// would send, then look at `to_send`, at the peer's window and type, or at `taken()`. Received
// bytes pass through the protocol first, and only the data left over goes on to the key reader, so
// a negotiation byte that leaked would show up as a key. The last test stands apart: it checks how
// a terminal type picks the character set.
constexpr char IAC = '\xff', WILL = '\xfb', WONT = '\xfc', DO = '\xfd', SB = '\xfa', SE = '\xf0';
constexpr char ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;

// A peer past its opening: the queued offers are cleared, so `to_send` then holds only what a test
// provokes. The requests still count as made within the protocol, which is why a later WILL NAWS
// draws no second DO.
struct StartedPeer {
    TelnetPeer peer;
    StartedPeer() {
        telnet_peer_start(peer);
        peer.to_send.clear();
    }
    CallerKeys keys;
    std::string keys_out;
    // Takes the bytes as a telnet caller's, their data through the caller keys as a node reads them.
    void receive(const std::string& bytes) {
        telnet_peer_receive(peer, bytes.data(), bytes.size());
        // The clock stays at 0, so no time passes for the key reader between calls.
        for (const char byte : peer.data) caller_keys_feed(keys, static_cast<uint8_t>(byte), 0, keys_out);
        // Without this the next call would feed the same bytes to the key reader again.
        peer.data.clear();
    }
    // Hands over the keys gathered so far and leaves the store empty, so each check sees only what
    // came since the last.
    std::string taken() {
        std::string out;
        out.swap(keys_out);
        return out;
    }
};

TEST(TelnetPeer, OpensWithEchoGoAheadWindowAndTypeRequests) {
    // A bare peer, since StartedPeer throws away the opening that is checked here.
    TelnetPeer peer;
    telnet_peer_start(peer);
    EXPECT_EQ(peer.to_send, (std::string{IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, NAWS, IAC, DO, TTYPE}));
    EXPECT_FALSE(telnet_peer_settled(peer));
}

TEST(TelnetPeer, LearnsWindowSizeAndTerminalType) {
    StartedPeer s;
    // The sizes are high byte first: 0, 132 is 0 * 256 + 132 = 132 columns. The cast is needed
    // because 132 does not fit a signed char inside braces.
    s.receive(std::string{IAC, WILL, NAWS, IAC, SB, NAWS, 0, (char)132, 0, 43, IAC, SE});
    EXPECT_TRUE(s.peer.window_told);
    EXPECT_EQ(s.peer.columns, 132);
    EXPECT_EQ(s.peer.rows, 43);
    EXPECT_FALSE(telnet_peer_settled(s.peer));

    s.receive(std::string{IAC, WILL, TTYPE});
    // WILL TTYPE alone brings no name; the peer must ask for it with a subnegotiation whose 1
    // means SEND. The caller's reply carries 0, which means IS.
    EXPECT_EQ(s.peer.to_send, (std::string{IAC, SB, TTYPE, 1, IAC, SE}));
    s.receive(std::string{IAC, SB, TTYPE, 0} + "ANSI-BBS" + std::string{IAC, SE});
    EXPECT_EQ(s.peer.terminal_type, "ANSI-BBS");
    EXPECT_TRUE(telnet_peer_settled(s.peer));
    // The type told first is the call's: one the caller tells later, unasked, changes nothing.
    s.receive(std::string{IAC, SB, TTYPE, 0} + "XTERM" + std::string{IAC, SE});
    EXPECT_EQ(s.peer.terminal_type, "ANSI-BBS");
    EXPECT_EQ(s.taken(), "");
}

// Settled needs an answer for both options, either told or refused. A WILL is only a promise: with
// the window told but no type after WILL TTYPE, the peer stays unsettled.
TEST(TelnetPeer, ARefusalSettlesItsOption) {
    struct Case {
        const char* name;
        std::string received;
        bool settled;
    };
    const std::string window = std::string{IAC, WILL, NAWS, IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE};
    const std::string type = std::string{IAC, WILL, TTYPE, IAC, SB, TTYPE, 0} + "VT100" + std::string{IAC, SE};
    const Case cases[] = {
        {"both refused", std::string{IAC, WONT, TTYPE, IAC, WONT, NAWS}, true},
        {"type refused, window told", std::string{IAC, WONT, TTYPE} + window, true},
        {"window refused, type told", std::string{IAC, WONT, NAWS} + type, true},
        {"type refused only", std::string{IAC, WONT, TTYPE}, false},
        {"window refused only", std::string{IAC, WONT, NAWS}, false},
        {"type promised, never told", std::string{IAC, WILL, TTYPE} + window, false},
    };
    // A new peer for each case, because the told and refused flags are not reset once set.
    for (const Case& c : cases) {
        StartedPeer s;
        s.receive(c.received);
        EXPECT_EQ(telnet_peer_settled(s.peer), c.settled) << c.name;
    }
}

TEST(TelnetPeer, WindowSizesAreUnescaped) {
    StartedPeer escaped;
    // A 255 within a subnegotiation travels doubled, so the payload is 0, 255, 0, 24. Left doubled
    // it would be five bytes, and a report that is not four bytes long is ignored.
    escaped.receive(std::string{IAC, WILL, NAWS, IAC, SB, NAWS, 0, IAC, IAC, 0, 24, IAC, SE});
    EXPECT_EQ(escaped.peer.columns, 255);
    EXPECT_EQ(escaped.peer.rows, 24);

    StartedPeer huge;
    // Eight IAC bytes make four of 255, the largest size a report can hold; the ninth belongs to
    // the closing IAC SE.
    huge.receive(std::string{IAC, WILL, NAWS, IAC, SB, NAWS, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, SE});
    EXPECT_EQ(huge.peer.columns, 0xFFFF);
    EXPECT_EQ(huge.peer.rows, 0xFFFF);
}

struct LineCase {
    const char* name;
    std::vector<std::string> received;  // one entry per receive call
    std::string delivered;
};

// Enter must arrive as one CR whether the caller sends CR LF, CR NUL or a lone LF, even when the
// pair is split over two reads. The literals with the s suffix keep their NUL bytes, which a plain
// C string would cut off.
TEST(TelnetPeer, FoldsTheCallersLine) {
    const LineCase cases[] = {
        {"cr lf", {"a\r\nb"}, "a\rb"},
        {"cr nul", {"a\r\0b"s}, "a\rb"},
        {"cr then lf in the next segment", {"\r", "\n", "j"}, "\rj"},
        {"cr then nul in the next segment", {"\r", "\0"s}, "\r"},
        {"lone nul", {"\0x\0"s}, "x"},
        {"bare cr keeps the next byte", {"\rx"}, "\rx"},
        {"two enters", {"\r\r\n\r\0"s}, "\r\r\r"},
        {"lone lf is an enter", {"\n"}, "\r"},
        {"modified cursor key", {"\x1b[1;5C"}, "\x1b[C"},
        {"keypad key is nothing", {"\x1bOn"}, ""},
        {"escaped 0xff is one data byte", {std::string{'a', IAC, IAC, 'b'}}, "a\xff" "b"},
        {"negotiation between data", {std::string{'a', IAC, WILL, SGA, 'b'}}, "ab"},
        {"refusal between data", {std::string{'a', IAC, WONT, NAWS, IAC, WONT, TTYPE, 'b'}}, "ab"},
        {"subnegotiation never reaches the module", {std::string{'a', IAC, SB, 99, 'x', 'y', IAC, SE, 'b'}}, "ab"},
        {"unknown command is skipped", {std::string{'a', IAC, 1, 'b'}}, "ab"},
        {"cursor key split over segments", {"\x1b", "[", "C"}, "\x1b[C"},
    };
    for (const LineCase& c : cases) {
        StartedPeer s;
        for (const std::string& segment : c.received) s.receive(segment);
        EXPECT_EQ(s.taken(), c.delivered) << c.name;
    }
}

// Only a CR without LF gains a NUL: "a\rb" is sent as "a\r", NUL, "b", while "a\r\nb" goes out
// unchanged. A CR that ends the data counts as bare.
TEST(TelnetPeer, EscapesWhatGoesOut) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xff", std::string{IAC, IAC}},
        {"a\r\nb", "a\r\nb"},
        {"a\rb", "a\r\0b"s},
        {"\x1b[2;5H\xdb", "\x1b[2;5H\xdb"},
        {"end\r", "end\r\0"s},
    };
    for (const auto& [data, wire] : cases) {
        StartedPeer s;
        telnet_peer_send(s.peer, data);
        EXPECT_EQ(s.peer.to_send, wire);
    }
}

// The name is matched whole and without regard to case: "ansi-bbs" gets cp437, but "ANSIX" gets
// utf8, as does an empty type.
TEST(TerminalCharset, BbsTerminalsGetCodePage437) {
    const std::pair<const char*, EncoderCharset> cases[] = {
        {"ANSI", EncoderCharset::cp437},     {"ansi-bbs", EncoderCharset::cp437},
        {"PCANSI", EncoderCharset::cp437},   {"SyncTERM", EncoderCharset::cp437},
        {"XTERM-256COLOR", EncoderCharset::utf8}, {"VT100", EncoderCharset::utf8},
        {"", EncoderCharset::utf8},          {"ANSIX", EncoderCharset::utf8},
    };
    for (const auto& [type, charset] : cases) EXPECT_EQ(terminal_charset_for(type, std::nullopt), charset) << type;
    // A charset given explicitly wins over the one the type would choose, in both directions.
    EXPECT_EQ(terminal_charset_for("ANSI", EncoderCharset::utf8), EncoderCharset::utf8);
    EXPECT_EQ(terminal_charset_for("xterm", EncoderCharset::cp437), EncoderCharset::cp437);
}

}  // namespace
