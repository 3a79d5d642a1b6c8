// The server's small pieces: listen addresses, the call log's lines and the
// texts shown to callers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <sys/socket.h>

#include "board/node/node_report.h"
#include "board/port/caller_text.h"
#include "board/port/serve_address.h"
#include "board/serve/serve_doors.h"
#include "board/serve/serve_log.h"
#include "board/serve/serve_metrics.h"
#include "board/serve/serve_server.h"
#include "board/serve/serve_spawner.h"
#include "board/node/node_text.h"
#include "board/serve/serve_peers.h"

namespace {

// Checks the server's building blocks by calling their functions directly, with no server process
// started. Most cases are table-driven: a row holds an input and the exact text, value or refusal
// expected, and a loop names the failing row. The node report and the spawner's set-up are instead
// sent into one end of a socket pair and read back from the other, so encoding and decoding are
// tested together. Log lines and texts are compared byte for byte, which makes their format part
// of what is fixed here. Descriptors, the peer table, the doors and the metrics are opened and
// closed within each test, so no state passes between tests.
TEST(ServeAddress, SplitsAddressAndPort) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        const char* port;
    };
    // Brackets belong to the IPv6 spelling and are taken off the host: "[::1]:0" gives "::1" and
    // "0". A port must be digits, so "http" is refused, and at most 65535, so 65536 is the first
    // number too high. The twenty-digit port is larger than a signed 64-bit integer holds, so a
    // parser that lets it wrap around could take it for a valid port.
    const Case cases[] = {
        {"127.0.0.1:2323", true, "127.0.0.1", "2323"},
        {"[::1]:0", true, "::1", "0"},
        {"localhost:23", true, "localhost", "23"},
        {"127.0.0.1", false, "", ""},
        {":2323", false, "", ""},
        {"127.0.0.1:", false, "", ""},
        {"127.0.0.1:http", false, "", ""},
        {"127.0.0.1:65536", false, "", ""},
        {"127.0.0.1:12345678901234567890", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host, port, error;
        EXPECT_EQ(serve_address_split(c.text, SERVE_SSH_ADDRESS, host, port, error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            EXPECT_NE(error.find("e.g. --ssh 127.0.0.1:2222"), std::string::npos) << error;
        }
    }
}

TEST(ServeAddress, OnlyAnAddressThatSaysSoListensOnEveryInterface) {
    struct Case {
        const char* text;
        const char* refusal;  // null: the address is listened on
    };
    const Case cases[] = {
        {"0:0", "would listen on every interface without saying so"},
        {"0.0:0", "would listen on every interface without saying so"},
        {"0x0:0", "would listen on every interface without saying so"},
        {"*:0", "0.0.0.0:PORT or [::]:PORT listen on every interface"},
        {"0.0.0.0:0", nullptr},
        {"[::]:0", nullptr},
        {"[0:0::0]:0", "would listen on every interface without saying so"},
        {"[::0]:0", "would listen on every interface without saying so"},
        {"[0::]:0", "would listen on every interface without saying so"},
        {"[0:0:0:0:0:0:0:0]:0", "would listen on every interface without saying so"},
        {"[0000::0000]:0", "would listen on every interface without saying so"},
        {"127.0.0.1:0", nullptr},
        {"[::1]:0", nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        // Port 0 lets the kernel pick a free port, so the rows that do listen cannot clash with
        // each other or with another program.
        const int fd = serve_address_listen(c.text, SERVE_TELNET_ADDRESS, 1, error);
        if (c.refusal == nullptr) {
            EXPECT_GE(fd, 0) << c.text << ": " << error;
        } else {
            EXPECT_LT(fd, 0) << c.text;
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.text << ": " << error;
            // Searching backwards from position 0 can match only at the start, so this demands
            // that the message begins with the option's name.
            EXPECT_EQ(error.rfind("--listen: ", 0), 0u) << c.text << ": " << error;
        }
        if (fd >= 0) close(fd);
    }
}

// On Linux an IPv6 socket on [::] also claims the IPv4 side of its port unless it is set to IPv6
// only. The second listen would then fail with the address in use, and a sysop could not name both
// addresses on one port.
TEST(ServeAddress, IPv4AndIPv6EveryInterfaceTogether) {
    std::string error;
    const int v4 = serve_address_listen("0.0.0.0:0", SERVE_TELNET_ADDRESS, 1, error);
    ASSERT_GE(v4, 0) << error;
    const std::string name = serve_address_local_name(v4);
    // The kernel chose the port, so it is read back from the bound socket; the text after the last
    // colon is the port.
    const std::string port = name.substr(name.rfind(':') + 1);
    const int v6 = serve_address_listen("[::]:" + port, SERVE_TELNET_ADDRESS, 1, error);
    EXPECT_GE(v6, 0) << error;
    close(v4);
    if (v6 >= 0) close(v6);
}

TEST(NodeReport, ARecordCrossesTheChannelWithItsFieldsBoundedAndWhatIsNoRecordIsRefused) {
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send is one record for the reader.
    // SOCK_NONBLOCK lets a read of an empty channel return `none` instead of hanging the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ends), 0);
    NodeReport sent;
    sent.end = NodeCallEnd::refused;
    node_report_set(sent.reason, std::string(500, 'r'));  // cut to the field, NUL-terminated
    // More answers than the record lists: the letters stop at NODE_REPORT_ANSWERS while the count
    // and the tally go on to 70. The log can then show 64 letters and a remainder of 70 - 64 = 6.
    for (int k = 0; k < 70; ++k) node_report_answer(sent, 'j');
    ASSERT_TRUE(node_report_send(ends[1], sent));
    NodeReport taken;
    ASSERT_EQ(node_report_read(ends[0], taken), PortRead::taken);
    EXPECT_EQ(taken.end, NodeCallEnd::refused);
    EXPECT_EQ(std::string(taken.reason), std::string(sizeof taken.reason - 1, 'r'));
    EXPECT_EQ(taken.answer_count, 70u);
    EXPECT_EQ(taken.answer_tally[static_cast<uint8_t>('j')], 70u);
    // The view is given its length because the answers fill their whole field, which leaves no
    // room to rely on a closing NUL.
    EXPECT_EQ(serve_log_answer_list(std::string_view(taken.answers, NODE_REPORT_ANSWERS), taken.answer_count),
              serve_log_answer_list(std::string(64, 'j'), 70));
    // The one record sent has been taken, so the open channel is merely empty. This result must
    // stay distinct from `closed`, which is checked at the end.
    EXPECT_EQ(node_report_read(ends[0], taken), PortRead::none);

    // What a hostile module could write on the channel instead: each is refused, none taken.
    PortMessage started_short;  // a `started` record with a field missing
    // Carries a single number, where the whole `started` record built further down has two numbers
    // and three texts.
    started_short.type = static_cast<uint16_t>(NodeReportKind::started);
    port_message_put_u32(started_short, 80);
    PortMessage unknown;  // a type no record has
    unknown.type = 99;
    PortMessage bad_end;  // an `ended` record whose end is none of the ends
    // Its remaining fields are filled in so that the end value 200 is what the reader has to
    // object to, not a missing field.
    bad_end.type = static_cast<uint16_t>(NodeReportKind::ended);
    port_message_put_u32(bad_end, 200);
    port_message_put_u32(bad_end, 0);
    port_message_put(bad_end, "");
    port_message_put(bad_end, std::string(1024, '\0'));
    port_message_put(bad_end, "");
    std::string long_by_one = port_message_encode(unknown) + "x";  // longer than its head says
    PortMessage started;  // a whole `started` record whose head says it is a byte longer than it is
    started.type = static_cast<uint16_t>(NodeReportKind::started);
    for (const uint32_t side : {80u, 24u}) port_message_put_u32(started, side);
    for (const char* text : {"ansi", "", ""}) port_message_put(started, text);
    std::string lying = port_message_encode(started);
    // The fields stay complete and readable, so only comparing the length in the head with the
    // bytes received can expose this record.
    ++lying[4];
    std::string cut = port_message_encode(bad_end).substr(0, 20);  // shorter than its head says
    const std::string refused[] = {"answer=y", port_message_encode(started_short), port_message_encode(unknown),
                                   port_message_encode(bad_end), long_by_one, cut, lying,
                                   std::string(PORT_MESSAGE_MAX + 8, 'x')};
    // Each message is sent and read before the next one, on the same channel. A refusal must
    // therefore consume exactly its own message and leave the channel usable for the following
    // one.
    for (const std::string& bytes : refused) {
        ASSERT_EQ(send(ends[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(node_report_read(ends[0], taken), PortRead::refused) << bytes.substr(0, 16);
    }
    // Closing the writing end after everything was read leaves nothing queued, so the next read
    // reports the end of the channel.
    close(ends[1]);
    EXPECT_EQ(node_report_read(ends[0], taken), PortRead::closed);
    close(ends[0]);
}

TEST(SpawnSetup, WhatASpawnerIsConfiguredWithCrossesItsChannelWhole) {
    int ends[2];
    // This pair blocks, unlike the one for node reports. Sending and receiving in one thread still
    // works because the small set-up waits in the socket's buffer until it is read.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    SpawnSetup sent;
    sent.module_path = "/srv/board/bar-jnc.so";
    sent.doors = {"telnet", "web"};
    sent.nodes = 40;
    sent.proxy_protocol = true;
    sent.web_origins = {"https://board.example"};
    // The empty second argument must arrive as an element of its own; dropping it would change the
    // number of arguments the module is given.
    sent.node.arguments = {"ELITE", ""};
    sent.node.texts.welcome = "Hi %n";
    sent.node.limits.unread_ms = 1234;
    sent.node.per_peer = true;
    sent.node.charset = EncoderCharset::cp437;
    sent.node.watchdog_s = 3;
    sent.node.confine = false;
    ASSERT_TRUE(spawn_send_setup(ends[0], sent));
    SpawnSetup taken;
    ASSERT_TRUE(spawn_receive_setup(ends[1], taken));
    EXPECT_EQ(taken.module_path, sent.module_path);
    EXPECT_EQ(taken.doors, sent.doors);
    EXPECT_EQ(taken.nodes, 40);
    EXPECT_TRUE(taken.proxy_protocol);
    EXPECT_EQ(taken.web_origins, sent.web_origins);
    EXPECT_EQ(taken.node.arguments, sent.node.arguments);
    EXPECT_EQ(taken.node.texts.welcome, "Hi %n");
    // A text that was not set has to arrive as its default, which shows that the fields around the
    // changed welcome did not shift.
    EXPECT_EQ(taken.node.texts.busy, NodeTexts{}.busy);
    EXPECT_EQ(taken.node.limits.unread_ms, 1234);
    EXPECT_TRUE(taken.node.per_peer);
    EXPECT_EQ(taken.node.charset, EncoderCharset::cp437);
    EXPECT_EQ(taken.node.watchdog_s, 3u);
    EXPECT_FALSE(taken.node.confine);
    close(ends[0]);
    close(ends[1]);
}

TEST(ServeLog, LinesStartWithTheirTimeInEitherFormat) {
    // 2026-01-02T03:04:05.678Z
    const ServeLogClock::time_point time{std::chrono::milliseconds(1767323045678)};
    // The time is in UTC with exactly three decimals: 1767323045678 ms ends in 678, which becomes
    // ".678Z".
    EXPECT_EQ(serve_log_time(time), "2026-01-02T03:04:05.678Z");
    // The epoch itself shows that the milliseconds are padded with zeros, not left out.
    EXPECT_EQ(serve_log_time(ServeLogClock::time_point{}), "1970-01-01T00:00:00.000Z");

    struct Case {
        ServeLogCall call;
        const char* text;
        const char* json;
    };
    // Node 0 stands for a call that got no node: "-" in text and null in JSON. Empty fields leave
    // out their key altogether, so an answered call has no `ended`. Several answers are joined by
    // commas in text and become an array in JSON, "jn" giving j,n and ["j","n"]. Durations are
    // rounded to milliseconds, 1.23456 to 1.235; text keeps three decimals, while JSON writes the
    // plain number, 0.500s against 0.5.
    const Case cases[] = {
        {{3, "127.0.0.1:5000", "", "j", "", "", 1.23456},
         "2026-01-02T03:04:05.678Z node=3 peer=127.0.0.1:5000 answer=j duration=1.235s\n",
         "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":3,\"peer\":\"127.0.0.1:5000\",\"answer\":[\"j\"],"
         "\"duration\":1.235}\n"},
        {{0, "[::1]:7", "", "", "busy", "", 0},
         "2026-01-02T03:04:05.678Z node=- peer=[::1]:7 ended=busy duration=0.000s\n",
         "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":null,\"peer\":\"[::1]:7\",\"ended\":\"busy\","
         "\"duration\":0.0}\n"},
        {{12, "10.0.0.1:1", "", "jn", "hang-up", "", 60},
         "2026-01-02T03:04:05.678Z node=12 peer=10.0.0.1:1 answer=j,n ended=hang-up duration=60.000s\n",
         "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":12,\"peer\":\"10.0.0.1:1\",\"answer\":[\"j\",\"n\"],"
         "\"ended\":\"hang-up\",\"duration\":60.0}\n"},
        {{1, "p", "", "", "crashed(SIGSEGV)", "", 0.5},
         "2026-01-02T03:04:05.678Z node=1 peer=p ended=crashed(SIGSEGV) duration=0.500s\n",
         "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":1,\"peer\":\"p\",\"ended\":\"crashed(SIGSEGV)\","
         "\"duration\":0.5}\n"},
        {{4, "127.0.0.1:50324", "ssh", "n", "", "", 4.02},
         "2026-01-02T03:04:05.678Z node=4 peer=127.0.0.1:50324 via=ssh answer=n duration=4.020s\n",
         "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":4,\"peer\":\"127.0.0.1:50324\",\"via\":\"ssh\","
         "\"answer\":[\"n\"],\"duration\":4.02}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serve_log_call_line(ServeLogFormat::text, time, c.call), c.text);
        EXPECT_EQ(serve_log_call_line(ServeLogFormat::json, time, c.call), c.json);
    }
    EXPECT_EQ(serve_log_note_line(ServeLogFormat::text, time, "listening on 127.0.0.1:2323"),
              "2026-01-02T03:04:05.678Z listening on 127.0.0.1:2323\n");
    // JSON can carry quotes, backslashes and control characters as escapes, so nothing of the
    // message is lost and it still fills one line.
    EXPECT_EQ(serve_log_note_line(ServeLogFormat::json, time, "a \"b\"\\\n\x01"),
              "{\"time\":\"2026-01-02T03:04:05.678Z\",\"message\":\"a \\\"b\\\"\\\\\\n\\u0001\"}\n");
    // Text has no such escapes for a note, so a control character becomes "?". Otherwise a line
    // break inside a message could pass for a second log entry.
    EXPECT_EQ(serve_log_note_line(ServeLogFormat::text, time, "two\nlines"), "2026-01-02T03:04:05.678Z two?lines\n");
    // DEL and ESC are replaced too. Without its ESC, "[2J" is plain text and no longer clears the
    // screen of whoever reads the log.
    EXPECT_EQ(serve_log_note_line(ServeLogFormat::text, time, "rub\x7fout\x1b[2J"),
              "2026-01-02T03:04:05.678Z rub?out?[2J\n");
}

TEST(ServeLog, NoLineIsLongerThanOneKibibyte) {
    // Only 64 of the 32800 answers are at hand as letters, so the list ends with the rest as a
    // number: 32800 - 64 = 32736.
    const std::string list = serve_log_answer_list(std::string(64, 'j'), 32800);
    EXPECT_EQ(list.substr(0, 6), "j,j,j,");
    EXPECT_EQ(list.substr(list.size() - 11), "j,...+32736");
    EXPECT_EQ(serve_log_answer_list("jn", 2), "j,n");
    EXPECT_EQ(serve_log_answer_list("", 0), "");

    const ServeLogClock::time_point now = ServeLogClock::now();
    // Quotes are a hard case for the limit, since each one takes two bytes once escaped. Cutting a
    // field to size before escaping it would not be enough.
    const std::string huge(100000, '"');
    const ServeLogCall call{9999, huge, huge, huge, huge, huge, 1e9};
    for (ServeLogFormat format : {ServeLogFormat::text, ServeLogFormat::json}) {
        const std::string line = serve_log_call_line(format, now, call);
        EXPECT_LE(line.size(), SERVE_LOG_LINE_LIMIT);
        // The line break counts towards the limit and must survive the cutting, or the next entry
        // would run on in the same line.
        EXPECT_EQ(line.back(), '\n');
        EXPECT_LE(serve_log_note_line(format, now, huge).size(), SERVE_LOG_LINE_LIMIT);
    }
    // Every JSON line parses, its answers an array of letters with a count of those not listed.
    for (const std::string& answers : {std::string(64, 'j'), std::string(64, '\x01')}) {
        const ServeLogCall many{1, huge, huge, answers, huge, huge, 1, 32736};
        const std::string line = serve_log_call_line(ServeLogFormat::json, now, many);
        EXPECT_LE(line.size(), SERVE_LOG_LINE_LIMIT);
        const nlohmann::json parsed = nlohmann::json::parse(line);
        ASSERT_TRUE(parsed["answer"].is_array()) << line;
        // Letters that do not fit have to move into `answers_more`, never vanish: listed and
        // unlisted together stay 64 + 32736 = 32800, wherever the list is cut.
        EXPECT_EQ(parsed["answer"].size() + parsed["answers_more"].get<size_t>(), 64u + 32736u) << line;
        EXPECT_EQ(parsed["answer"][0], answers.substr(0, 1));
    }
    // A cut text ends in "..." with its quote closed, and the duration still follows, so
    // shortening never costs the line its end.
    EXPECT_NE(serve_log_call_line(ServeLogFormat::json, now, call).find("...\",\"duration\":1000000000.0}"),
              std::string::npos);
}

TEST(ServeLog, ReasonsAndStartedCallsKeepTheirLineWhole) {
    const ServeLogClock::time_point time{std::chrono::milliseconds(1767323045678)};
    ServeLogCall refused{0, "[::1]:7", "ssh", "", "refused", "exec request", 0.25};
    // The reason is quoted in text because it contains a space; unquoted, "request" would read as
    // a separate word of the line.
    EXPECT_EQ(serve_log_call_line(ServeLogFormat::text, time, refused),
              "2026-01-02T03:04:05.678Z node=- peer=[::1]:7 via=ssh ended=refused reason=\"exec request\" "
              "duration=0.250s\n");
    EXPECT_EQ(serve_log_call_line(ServeLogFormat::json, time, refused),
              "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":null,\"peer\":\"[::1]:7\",\"via\":\"ssh\","
              "\"ended\":\"refused\",\"reason\":\"exec request\",\"duration\":0.25}\n");
    // Within a quoted value a quote is escaped with a backslash, so it cannot end the value early,
    // and the line break becomes "?".
    refused.reason = "say \"hi\"\n";
    EXPECT_NE(serve_log_call_line(ServeLogFormat::text, time, refused).find(" reason=\"say \\\"hi\\\"?\" "),
              std::string::npos);

    // The seventh member is empty and leaves no trace in either line. The terminal's name stands
    // without quotes, the agent with them because of its space.
    ServeLogStarted started{2, "127.0.0.1:9", "web", "xterm-256color", 80, 24, "", "Mozilla/5.0 (X11)"};
    EXPECT_EQ(serve_log_started_line(ServeLogFormat::text, time, started),
              "2026-01-02T03:04:05.678Z node=2 peer=127.0.0.1:9 via=web event=started term=xterm-256color "
              "size=80x24 agent=\"Mozilla/5.0 (X11)\"\n");
    EXPECT_EQ(serve_log_started_line(ServeLogFormat::json, time, started),
              "{\"time\":\"2026-01-02T03:04:05.678Z\",\"node\":2,\"peer\":\"127.0.0.1:9\",\"via\":\"web\","
              "\"event\":\"started\",\"term\":\"xterm-256color\",\"size\":\"80x24\",\"agent\":\"Mozilla/5.0 (X11)\"}\n");
    const std::string huge(100000, '"');
    const ServeLogStarted long_one{9999, huge, huge, huge, 999, 999, huge, huge};
    for (ServeLogFormat format : {ServeLogFormat::text, ServeLogFormat::json})
        EXPECT_LE(serve_log_started_line(format, time, long_one).size(), SERVE_LOG_LINE_LIMIT);
}

TEST(ServeText, QuestionsFromTheCommandLineBecomeCodePage437) {
    // What counts is characters, not bytes: the three bytes of the euro sign give one "?", and the
    // two bytes of ü give the single byte 81. A stray byte or a sequence cut short also gives one
    // "?". The split literals keep a following "e" or "b" from being read as part of the
    // hexadecimal escape.
    const std::pair<const char*, const char*> cases[] = {
        {"Read mail?", "Read mail?"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\x81\xe1" "e"},  // ü ß
        {"\xe2\x96\x88", "\xdb"},                       // full block
        {"\xe2\x82\xac", "?"},                          // euro sign: not in the code page
        {"a\xff" "b", "a?b"},                           // not UTF-8
        {"\xc3", "?"},                                  // cut short
    };
    for (const auto& [utf8, cp437] : cases) EXPECT_EQ(node_text_cp437(utf8), cp437) << utf8;
}

TEST(ServeText, PlaceHoldersAreFilledInAndTheirValuesCarryNoControls) {
    struct Case {
        const char* text;
        std::string peer;  // the value of %p
        const char* expanded;
    };
    // An unknown place-holder and a lone "%" at the end stay as written, so "50% off" needs no
    // doubling. In the third row the value of %p has ESC replaced, then CR, LF, DEL and the two
    // bytes of é, which makes five question marks after "b", and the same again for the second %p.
    const Case cases[] = {
        {"Welcome, %p, node %n.", "192.0.2.7", "Welcome, 192.0.2.7, node 3."},
        {"100%% sure, 50% off, %x and %", "192.0.2.7", "100% sure, 50% off, %x and %"},
        {"%p%p", "a\x1b[2Jb\r\n\x7f\xc3\xa9", "a?[2Jb?????a?[2Jb?????"},
        // The sysop's own controls are the sysop's choice.
        {"\x1b[1m%n\x1b[0m", "", "\x1b[1m3\x1b[0m"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(caller_text_expand(c.text, {{'n', "3"}, {'p', c.peer}}), c.expanded) << c.text;
    // A caller turned away has no node, so %n is left as it stands. The peer loses its port and
    // brackets, and a line end is added.
    EXPECT_EQ(caller_text_busy("Busy for %p, node %n.", "[2001:db8::1]:50312"), "Busy for 2001:db8::1, node %n.\r\n");
    // An empty message sends nothing at all, not even the line end.
    EXPECT_EQ(caller_text_busy("", "127.0.0.1:1"), "");
    EXPECT_EQ(serve_address_host("127.0.0.1:50312"), "127.0.0.1");
    EXPECT_EQ(serve_address_host("[::1]:23"), "::1");
    // Text without a port comes back unchanged.
    EXPECT_EQ(serve_address_host("?"), "?");
}

TEST(ServePeers, CountsStayRightThroughCollisionsAndEntriesFreedBetweenThem) {
    ServePeers peers;
    ASSERT_TRUE(serve_peers_open(peers, 8));  // a table of 16 entries: 12 addresses collide in it
    std::vector<std::string> addresses;
    for (int i = 0; i < 12; ++i) addresses.push_back("192.0.2." + std::to_string(i));
    // Address i is counted i % 3 + 1 times, so neighbours differ: 1, 2, 3, then 1 again. A count
    // credited to the wrong entry shows up as a wrong number.
    for (size_t i = 0; i < addresses.size(); ++i)
        for (size_t k = 0; k <= i % 3; ++k) serve_peers_add(peers, addresses[i]);
    // Every other address leaves; the ones probed past it must still be found.
    for (size_t i = 0; i < addresses.size(); i += 2)
        for (size_t k = 0; k <= i % 3; ++k) serve_peers_remove(peers, addresses[i]);
    // Even addresses were removed as often as they were added and must read 0; odd ones keep their
    // count, address 5 for instance 5 % 3 + 1 = 3. A lookup that stopped at a freed entry would
    // miss an address stored beyond it.
    for (size_t i = 0; i < addresses.size(); ++i)
        EXPECT_EQ(serve_peers_count(peers, addresses[i]), i % 2 == 0 ? 0 : static_cast<int>(i % 3 + 1)) << addresses[i];
    // Removing an unknown address must neither go below zero nor take a count from an entry it
    // collides with.
    serve_peers_remove(peers, "198.51.100.1");  // one never counted stays at 0
    EXPECT_EQ(serve_peers_count(peers, "198.51.100.1"), 0);
    serve_peers_close(peers);
}

}  // namespace

TEST(ServeSpawner, EnvironmentTurnsOffTheFreedMemoryCachesAndKeepsTheSysopsTunables) {
    struct Case {
        std::vector<const char*> given;
        std::vector<std::string> expected;
    };
    // The sysop's own tunables stay in front and the new one is joined with a colon. An empty
    // value gets no leading colon, and an environment without the variable has it added at the
    // end.
    const Case cases[] = {
        {{"PATH=/usr/bin", "LANG=C.UTF-8"}, {"PATH=/usr/bin", "LANG=C.UTF-8", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2", "HOME=/"},
         {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", "HOME=/"}},
        {{"GLIBC_TUNABLES="}, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}},
    };
    for (const Case& c : cases) {
        // Built in the form of a process's environment: pointers to words, ended by a null
        // pointer. The words are string literals, so the function may read them but must not write
        // to them.
        std::vector<char*> environment;
        for (const char* word : c.given) environment.push_back(const_cast<char*>(word));
        environment.push_back(nullptr);
        EXPECT_EQ(serve_spawner_environment(environment.data()), c.expected) << c.given[0];
    }
}

TEST(ServeDoorKinds, AKindNoRowHasIsRefusedNeverTakenForTelnet) {
    EXPECT_EQ(serve_door_kind("gopher"), nullptr);
    // SERVE_DOOR_KINDS_MAX is the answer for "not found", so callers have to compare against it
    // before using the index.
    EXPECT_EQ(serve_door_kind_index("gopher"), SERVE_DOOR_KINDS_MAX);
    EXPECT_EQ(serve_door_kind_of_socket("gopher"), nullptr);
    // A socket systemd names nothing, or "unknown", is telnet's, as a plain socket unit's is.
    for (const char* unnamed : {"", "unknown"}) EXPECT_STREQ(serve_door_kind_of_socket(unnamed)->name, "telnet");
    EXPECT_STREQ(serve_door_kind_of_socket("ssh")->name, "ssh");
    SpawnSetup setup;
    // A known kind comes first on purpose: one unknown kind must fail the whole set-up, not leave
    // the server running with the doors it did recognise.
    setup.doors = {"telnet", "gopher"};
    ServeDoors doors;
    EXPECT_FALSE(serve_doors_for_nodes(doors, setup));
    serve_doors_close(doors);
    // The metrics count no call of a door no kind has, and none of it under telnet.
    ServeMetrics metrics;
    ASSERT_TRUE(serve_metrics_open(metrics));
    // An empty end means an answered call, so telnet's "answered" sample is the one that would
    // rise to 1 if the unknown door fell back to the first kind.
    serve_metrics_call(metrics, "gopher", "");
    serve_metrics_duration(metrics, "gopher", 1.0);
    const std::string text = serve_metrics_text(metrics, ServeMetricsGauges{});
    EXPECT_EQ(text.find("door=\"telnet\",ended=\"answered\"} 1"), std::string::npos);
    // Nor may the unknown name appear as a label of its own.
    EXPECT_EQ(text.find("gopher"), std::string::npos);
    serve_metrics_close(metrics);
}
