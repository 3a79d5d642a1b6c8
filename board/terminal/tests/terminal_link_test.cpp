// The terminal link driven through pipes: keys typed in pieces, a lone ESC,
// Ctrl-C, a terminal that closes, and frames that reach the terminal whole.
#include "board/terminal/terminal_link.h"

#include <csignal>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A link between two pipes: `keys` is where the test types, `screen` where it reads.
struct PipedLink {
    TerminalLink link;
    VirtualPc pc;
    int keys[2] = {-1, -1};
    int screen[2] = {-1, -1};

    explicit PipedLink(std::vector<TerminalKey> typed = {}) {
        EXPECT_EQ(pipe(keys), 0);
        EXPECT_EQ(pipe(screen), 0);
        fcntl(screen[0], F_SETFL, O_NONBLOCK);
        pc.columns = 20;
        pc.rows = 4;
        pc.cells.assign(80, PcCell{' ', 0x07});
        EncoderOptions options;
        options.columns = 20;
        options.rows = 4;
        terminal_link_init(link, keys[0], screen[1], options, pc, typed);
    }
    ~PipedLink() {
        for (int fd : {keys[0], keys[1], screen[0], screen[1]})
            if (fd >= 0) close(fd);
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string screen_bytes() {
        std::string bytes;
        char buffer[1024];
        ssize_t count = 0;
        while ((count = read(screen[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(count));
        return bytes;
    }
};

std::string describe(TerminalLink& link) {
    std::string text;
    LinkEvent event{};
    for (int i = 0; i < 8 && link.link_take(event); ++i) {
        switch (event.kind) {
        case LinkEvent::Kind::remote_byte: text += "byte " + std::to_string(event.value) + ";"; break;
        case LinkEvent::Kind::local_key: text += "key " + std::to_string(event.value) + ";"; break;
        case LinkEvent::Kind::end: text += "end;"; return text;
        }
    }
    return text;
}

TEST(TerminalLink, CursorKeyTypedInPiecesIsOneKey) {
    PipedLink piped;
    piped.link.pause_ms = 60000;  // no pause between the pieces can count as the end
    piped.type("\x1b");
    EXPECT_EQ(describe(piped.link), "");
    piped.type("[");
    EXPECT_EQ(describe(piped.link), "");
    piped.type("C");
    EXPECT_EQ(describe(piped.link), "key 19712;");
}

TEST(TerminalLink, LoneEscReachesTheModuleAfterThePause) {
    PipedLink piped;
    piped.link.pause_ms = 20;
    piped.type("\x1b");
    EXPECT_EQ(describe(piped.link), "");
    // The wait ends with the pause, long before its own limit.
    piped.link.link_wait(60000);
    EXPECT_EQ(describe(piped.link), "byte 27;");
}

TEST(TerminalLink, EscTypedAloneGivesUpWhereTheFrontEndSaysSo) {
    struct Case {
        const char* typed;
        const char* events;  // before the pause
        bool gives_up;
    };
    const Case cases[] = {
        {"y\x1b", "byte 121;", true},         // ESC alone, once the pause is over
        {"\x1bn", "end;", true},              // ESC before a key that starts no sequence
        {"\x1b[C\r", "key 19712;byte 13;", false},  // a cursor key is no ESC
    };
    for (const Case& c : cases) {
        PipedLink piped;
        piped.link.pause_ms = 20;
        piped.link.esc_gives_up = true;
        piped.type(c.typed);
        piped.link.link_wait(60000);
        EXPECT_EQ(describe(piped.link), c.events) << c.typed;
        if (c.gives_up) {
            piped.link.link_wait(60000);
            piped.type("y");
            EXPECT_EQ(describe(piped.link), "end;") << c.typed << ": nothing typed after it counts";
        }
        EXPECT_EQ(piped.link.gave_up, c.gives_up) << c.typed;
        EXPECT_FALSE(piped.link.interrupted) << c.typed;
    }
}

TEST(TerminalLink, ResizeWakesTheWaitAndIsFollowedAtTheNextFrame) {
    PipedLink piped;
    int resize[2];
    ASSERT_EQ(pipe2(resize, O_NONBLOCK), 0);
    piped.link.resize_fd = resize[0];
    ASSERT_EQ(write(resize[1], "\1\1", 2), 2);  // two SIGWINCH before the link looks: one resize
    piped.link.link_wait(-1);
    EXPECT_TRUE(piped.link.resized);
    EXPECT_EQ(describe(piped.link), "");
    // The pipes are no terminal: the frame finds no size to follow and draws as before.
    piped.pc.cells[0] = PcCell{'x', 0x07};
    piped.link.link_frame(piped.pc, true);
    EXPECT_FALSE(piped.link.resized);
    EXPECT_NE(piped.screen_bytes().find('x'), std::string::npos);
    close(resize[0]);
    close(resize[1]);
}

TEST(TerminalLink, CtrlCEndsTheRunForGood) {
    PipedLink piped;
    piped.type("y\x03n");
    EXPECT_EQ(describe(piped.link), "byte 121;end;");
    EXPECT_TRUE(piped.link.interrupted);
    EXPECT_EQ(describe(piped.link), "end;");
}

TEST(TerminalLink, ClosedTerminalEndsTheRun) {
    PipedLink piped;
    close(piped.keys[1]);
    piped.keys[1] = -1;
    piped.link.link_wait(60000);
    EXPECT_EQ(describe(piped.link), "end;");
    EXPECT_TRUE(piped.link.gone);
    EXPECT_FALSE(piped.link.interrupted);
}

TEST(TerminalLink, KeysTypedBeforeTheRunComeFirst) {
    PipedLink piped({{TerminalKey::Kind::character, 'y'}, {TerminalKey::Kind::local_key, 0x4B00}});
    piped.type("\r");
    EXPECT_EQ(describe(piped.link), "byte 121;key 19200;byte 13;");
}

TEST(TerminalLink, FrameIsTheEncodersBytesAndNothingWhenNothingChanged) {
    PipedLink piped;
    ScreenEncoder reference;
    screen_encoder_init(reference, piped.link.encoder.options, piped.pc);
    piped.pc.cells[25] = PcCell{0xDB, 0x70};
    piped.pc.cursor_row = 1;
    piped.pc.cursor_column = 5;
    std::string expected;
    screen_encoder_frame(reference, piped.pc, true, expected);
    piped.link.link_frame(piped.pc, true);
    EXPECT_EQ(piped.screen_bytes(), expected);
    piped.link.link_frame(piped.pc, true);
    EXPECT_EQ(piped.screen_bytes(), "");
}

TEST(TerminalLink, FailedWriteEndsTheRun) {
    std::signal(SIGPIPE, SIG_IGN);
    PipedLink piped;
    close(piped.screen[0]);
    piped.screen[0] = -1;
    piped.pc.cells[0] = PcCell{'x', 0x1F};
    piped.link.link_frame(piped.pc, true);
    EXPECT_TRUE(piped.link.gone);
    EXPECT_EQ(describe(piped.link), "end;");
}

}  // namespace
