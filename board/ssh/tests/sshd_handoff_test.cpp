// The SSH front's messages to the server: what is read back is what was
// said, and a message that makes no sense is refused, never half taken.
#include <gtest/gtest.h>

#include <string>

#include "board/ssh/sshd_handoff.h"
#include "board/ssh/sshd_packet.h"

namespace {

TEST(SshdHandoff, ReadsBackEitherKindAndRefusesWhatMakesNoSense) {
    SshdHandoff handed;
    handed.peer = "[::1]:50312";
    handed.ready = sshd_packet_ready(SshdReady{80, 24, "xterm", "guest"});
    handed.milliseconds = 42;
    SshdHandoff refused;
    refused.peer = "127.0.0.1:50320";
    refused.refused = "handshake not finished in time";
    refused.milliseconds = 10000;
    // One message of each kind; comparing all four fields also shows that the field of the other
    // kind comes back empty.
    for (const SshdHandoff& said : {handed, refused}) {
        // A fresh target each round, so nothing left from the hand-over can pass for part of the
        // refusal.
        SshdHandoff read;
        ASSERT_TRUE(sshd_handoff_read(sshd_handoff_message(said), read)) << said.peer;
        EXPECT_EQ(read.peer, said.peer);
        EXPECT_EQ(read.ready, said.ready);
        EXPECT_EQ(read.refused, said.refused);
        EXPECT_EQ(read.milliseconds, said.milliseconds);
    }
    // Sets `ready` and `refused` together, which the reader must turn down: a message carries
    // exactly one of them.
    SshdHandoff both = handed;
    both.refused = "and refused";
    // This message was read back above, so in the cases built from it only the cut or the extra
    // byte can cause the refusal.
    const std::string whole = sshd_handoff_message(handed);
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"empty", ""},
        {"a head cut short", whole.substr(0, 10)},
        {"fields cut short", whole.substr(0, whole.size() - 1)},
        {"a byte beyond the fields", whole + "x"},
        {"both a hand-over and a refusal", sshd_handoff_message(both)},
        {"neither", sshd_handoff_message(SshdHandoff{"127.0.0.1:1", "", "", 0})},
    };
    for (const Case& c : cases) {
        SshdHandoff read;
        EXPECT_FALSE(sshd_handoff_read(c.message, read)) << c.name;
    }
}

}  // namespace
