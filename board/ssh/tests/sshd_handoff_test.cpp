// The SSH front's messages: its hand-over to the server, the ready packet
// inside it, and the packets on the pair between the front and a node. What
// is read back is what was said, and every reader refuses a message that
// makes no sense, never half takes it, and closes a descriptor it refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/port/front_process.h"
#include "board/port/tests/port_bad_messages.h"
#include "board/ssh/sshd_handoff.h"
#include "board/ssh/sshd_packet.h"

namespace {

// A SOCK_SEQPACKET pair, closed at the end of the test.
struct SshdTestPair {
    // -1 marks an end that is not open. The destructor closes whatever is 0 or above, so a test
    // that closes an end itself must set it back to -1, or the number would be closed twice.
    int ends[2] = {-1, -1};
    SshdTestPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0); }
    ~SshdTestPair() {
        for (const int end : ends)
            if (end >= 0) close(end);
    }
};

// A message with `fields` of `type`.
PortMessage sshd_test_message(uint16_t type, const std::vector<std::string>& fields) {
    PortMessage message;
    message.type = type;
    message.fields = fields;
    return message;
}

// A number's field.
std::string sshd_test_u32(uint32_t value) {
    // The field is the number's four bytes as they lie in memory, not its decimal digits.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST(SshdHandoff, TheServerReadsBackEachMessageAndRefusesWhatMakesNoSense) {
    SshdTestPair socket;
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::string ready = sshd_packet_ready(SshdReady{80, 24, "xterm", "guest"});
    // The hand-over carries the pipe's write end and 42 milliseconds, which are read back as 0.042
    // seconds. The refusal's peer of 100 characters is longer than a peer may be, so the sender
    // has to cut it.
    const PortMessage sent[] = {
        sshd_handoff_handed("[::1]:50312", ready, 42, pipe_ends[1]),
        sshd_handoff_refused(std::string(100, 'p'), "handshake not finished in time", 10000),
        sshd_handoff_note("the SSH front cannot take a call"),
    };
    // All three are queued before the first read. The socket type keeps message boundaries and
    // order, so each read below takes exactly one of them, in this order.
    for (const PortMessage& message : sent) ASSERT_TRUE(port_message_send(socket.ends[1], message, 0));
    // The message holds its own reference to the write end once sent. The test's copy must go, or
    // the pipe would still have a writer when its end of file is looked for below.
    close(pipe_ends[1]);
    DoorArrival arrival;
    ASSERT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::taken);
    EXPECT_EQ(arrival.peer, "[::1]:50312");
    EXPECT_EQ(arrival.handed, ready);
    EXPECT_EQ(arrival.seconds, 0.042);
    ASSERT_GE(arrival.socket, 0);
    close(arrival.socket);
    char byte;
    // A read of 0 means that no write end is left open. Closing arrival.socket brought that about,
    // so the descriptor that arrived was the pipe's own.
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), 0) << "the pair's end came along";
    close(pipe_ends[0]);
    ASSERT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::taken);
    EXPECT_EQ(arrival.peer, std::string(SSHD_HANDOFF_PEER_MAX, 'p'));
    EXPECT_EQ(arrival.refused, "handshake not finished in time");
    EXPECT_EQ(arrival.seconds, 10.0);
    // The same arrival held a descriptor after the first read, so -1 here shows that a message
    // without one resets the field.
    EXPECT_EQ(arrival.socket, -1);
    ASSERT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::taken);
    EXPECT_EQ(arrival.note, "the SSH front cannot take a call");
    EXPECT_EQ(arrival.socket, -1);
    // A reason is cut so that it fits beside its peer.
    ASSERT_TRUE(port_message_send(socket.ends[1], sshd_handoff_refused("p", std::string(5000, 'r'), 1), 0));
    ASSERT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::taken);
    // Peer and reason share one allowance of SSHD_HANDOFF_TEXT_MAX bytes: the peer "p" takes one
    // and leaves the reason the rest.
    EXPECT_EQ(arrival.refused, std::string(SSHD_HANDOFF_TEXT_MAX - 1, 'r'));

    // These well-formed models are built by hand because the sshd_handoff functions cut what is
    // too long, and could not produce the oversized fields needed below.
    const PortMessage handed = sshd_test_message(SSHD_HANDOFF_HANDED, {"127.0.0.1:1", ready, sshd_test_u32(1)});
    const PortMessage refused = sshd_test_message(SSHD_HANDOFF_REFUSED, {"127.0.0.1:1", "why", sshd_test_u32(1)});
    const PortMessage note = sshd_test_message(SSHD_HANDOFF_NOTE, {"said"});
    std::vector<PortBadMessage> bad;
    // The flag is true for the hand-over alone, the one message of the three that comes with a
    // descriptor.
    for (const auto& [message, descriptor] : {std::pair{handed, true}, {refused, false}, {note, false}})
        for (PortBadMessage& spoilt : port_bad_messages(message, descriptor)) bad.push_back(std::move(spoilt));
    // The message is taken by value, so each case spoils one field of a fresh copy and the model
    // stays whole for the next.
    const auto with = [](PortMessage message, size_t at, std::string field) {
        message.fields[at] = std::move(field);
        return message;
    };
    // Each case breaks one rule and leaves the other fields good, so a refusal can be put down to
    // that field. "42" fails as a number because it is two bytes where four are due.
    const std::vector<PortBadMessage> fields = {
        port_bad("a peer too long", with(handed, 0, std::string(SSHD_HANDOFF_PEER_MAX + 1, 'p')), true),
        port_bad("a ready packet that is none", with(handed, 1, "ready"), true),
        port_bad("no ready packet", with(handed, 1, ""), true),
        port_bad("milliseconds that are no number", with(handed, 2, "42"), true),
        port_bad("no reason", with(refused, 1, ""), false),
        port_bad("a reason too long beside its peer", with(refused, 1, std::string(SSHD_HANDOFF_TEXT_MAX, 'r')), false),
        port_bad("an empty note", with(note, 0, ""), false),
        port_bad("a note too long", with(note, 0, std::string(PORT_FRONT_NOTE_MAX + 1, 'n')), false),
        port_bad("a pair's data packet", sshd_test_message(SSHD_PACKET_DATA, {"x"}), false),
    };
    bad.insert(bad.end(), fields.begin(), fields.end());
    for (const PortBadMessage& spoilt : bad) {
        // A result of -2 ends the test, while 0 or above is the descriptor that went along, which
        // the reader must have closed although it refused the message.
        const int passed = port_bad_send(socket.ends[1], spoilt);
        ASSERT_NE(passed, -2) << spoilt.name;
        EXPECT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::refused) << spoilt.name;
        if (passed >= 0) {
            EXPECT_TRUE(port_bad_descriptor_closed(passed)) << spoilt.name;
        }
    }
    // Every refused message was also taken off the queue, so nothing is left. An open but empty
    // socket gives none at once, and only the writer's closing, below, gives closed.
    EXPECT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::none);
    close(socket.ends[1]);
    socket.ends[1] = -1;
    EXPECT_EQ(sshd_handoff_read(socket.ends[0], arrival), PortRead::closed);
}

TEST(SshdPacket, AReadyPacketReadsBackCutToFitAndWhatIsNoneIsRefused) {
    SshdReady read;
    ASSERT_TRUE(sshd_packet_read_ready(sshd_packet_ready(SshdReady{132, 50, "xterm-256color", "guest"}), read));
    EXPECT_EQ(read.columns, 132);
    EXPECT_EQ(read.rows, 50);
    EXPECT_EQ(read.terminal_type, "xterm-256color");
    EXPECT_EQ(read.user, "guest");
    // The terminal type is cut to its own limit first, and the user then gets what remains of the
    // limit on both names together. A size of 0 by 0 is accepted here, though a size packet with
    // no columns is refused.
    const SshdReady long_names{0, 0, std::string(300, 't'), std::string(5000, 'u')};
    ASSERT_TRUE(sshd_packet_read_ready(sshd_packet_ready(long_names), read));
    EXPECT_EQ(read.columns, 0) << "no size told yet";
    EXPECT_EQ(read.terminal_type, std::string(SSHD_READY_TERMINAL_MAX, 't'));
    EXPECT_EQ(read.user, std::string(SSHD_READY_NAMES_MAX - SSHD_READY_TERMINAL_MAX, 'u'));

    // The ready packet rides inside the hand-over: no descriptor comes with it.
    const PortMessage ready =
        sshd_test_message(SSHD_PACKET_READY, {sshd_test_u32(80), sshd_test_u32(24), "xterm", "guest"});
    std::vector<PortBadMessage> bad;
    // Variants that differ by a descriptor are left out, since this reader is given a string of
    // bytes, which cannot carry one.
    for (PortBadMessage& spoilt : port_bad_messages(ready, false))
        if (!spoilt.descriptor) bad.push_back(std::move(spoilt));
    const auto with = [&ready](size_t at, std::string field) {
        PortMessage message = ready;
        message.fields[at] = std::move(field);
        return message;
    };
    // 70000 is above 65535, the most that 16 bits hold. For the names, "xterm" has 5 bytes, and 5
    // + SSHD_READY_NAMES_MAX - 4 is one byte over the joint limit.
    const std::vector<PortBadMessage> fields = {
        port_bad("columns beyond 16 bits", with(0, sshd_test_u32(70000)), false),
        port_bad("rows that are no number", with(1, "24"), false),
        port_bad("a terminal type too long", with(2, std::string(SSHD_READY_TERMINAL_MAX + 1, 't')), false),
        port_bad("names too long together", with(3, std::string(SSHD_READY_NAMES_MAX - 4, 'u')), false),
        port_bad("a data packet", sshd_test_message(SSHD_PACKET_DATA, {"x"}), false),
    };
    bad.insert(bad.end(), fields.begin(), fields.end());
    for (const PortBadMessage& spoilt : bad) EXPECT_FALSE(sshd_packet_read_ready(spoilt.bytes, read)) << spoilt.name;
}

TEST(SshdPacket, EachEndOfThePairReadsBackWhatItTakesAndRefusesWhatMakesNoSense) {
    SshdTestPair pair;
    SshdPacket packet;
    // The ten bytes over the limit are dropped, not sent in a second packet: the very next read
    // gives the size. A sender with more to say has to split it itself.
    ASSERT_TRUE(sshd_packet_send_data(pair.ends[1], std::string(SSHD_PACKET_DATA_MAX + 10, 'd')));
    ASSERT_TRUE(sshd_packet_send_size(pair.ends[1], 100, 30));
    ASSERT_EQ(sshd_packet_read(pair.ends[0], SshdPacketEnd::node, packet), PortRead::taken);
    EXPECT_EQ(packet.type, SSHD_PACKET_DATA);
    EXPECT_EQ(packet.data, std::string(SSHD_PACKET_DATA_MAX, 'd')) << "a packet holds at most its share";
    ASSERT_EQ(sshd_packet_read(pair.ends[0], SshdPacketEnd::node, packet), PortRead::taken);
    EXPECT_EQ(packet.type, SSHD_PACKET_SIZE);
    EXPECT_EQ(packet.columns, 100);
    EXPECT_EQ(packet.rows, 30);
    // The node tells the front no size.
    ASSERT_TRUE(sshd_packet_send_data(pair.ends[0], "bar"));
    ASSERT_TRUE(sshd_packet_send_size(pair.ends[0], 100, 30));
    ASSERT_EQ(sshd_packet_read(pair.ends[1], SshdPacketEnd::front, packet), PortRead::taken);
    EXPECT_EQ(packet.data, "bar");
    // The send succeeded, and the node's end took the same size above. It is the reader, told
    // which end it is, that keeps the direction rule.
    EXPECT_EQ(sshd_packet_read(pair.ends[1], SshdPacketEnd::front, packet), PortRead::refused);

    // The parameters are 32 bits wide so that a case can go past the 16-bit limit, as 65536 does
    // by one.
    const auto sized = [](uint32_t columns, uint32_t rows) {
        return sshd_test_message(SSHD_PACKET_SIZE, {sshd_test_u32(columns), sshd_test_u32(rows)});
    };
    const PortMessage data = sshd_test_message(SSHD_PACKET_DATA, {"keys"});
    std::vector<PortBadMessage> bad = port_bad_messages(data, false);
    for (PortBadMessage& spoilt : port_bad_messages(sized(80, 24), false)) bad.push_back(std::move(spoilt));
    // Built by hand, as sshd_packet_send_data would cut it to the limit and the reader would never
    // see the extra byte.
    const std::string too_much(SSHD_PACKET_DATA_MAX + 1, 'd');
    const std::vector<PortBadMessage> fields = {
        port_bad("more bytes than a packet holds", sshd_test_message(SSHD_PACKET_DATA, {too_much}), false),
        port_bad("no columns", sized(0, 24), false),
        port_bad("rows beyond 16 bits", sized(80, 65536), false),
        port_bad("a ready packet", sshd_test_message(SSHD_PACKET_READY, {sshd_test_u32(80), sshd_test_u32(24), "", ""}),
                 false),
    };
    bad.insert(bad.end(), fields.begin(), fields.end());
    // Both ends must refuse the whole list, so the second round swaps writer and reader.
    for (const auto& [end, writer, reader] : {std::tuple{SshdPacketEnd::node, pair.ends[1], pair.ends[0]},
                                              {SshdPacketEnd::front, pair.ends[0], pair.ends[1]}})
        for (const PortBadMessage& spoilt : bad) {
            const int passed = port_bad_send(writer, spoilt);
            ASSERT_NE(passed, -2) << spoilt.name;
            EXPECT_EQ(sshd_packet_read(reader, end, packet), PortRead::refused) << spoilt.name;
            if (passed >= 0) {
                EXPECT_TRUE(port_bad_descriptor_closed(passed)) << spoilt.name;
            }
        }
    EXPECT_EQ(sshd_packet_read(pair.ends[0], SshdPacketEnd::node, packet), PortRead::none);
}

}  // namespace
