// The server's small pieces: listen addresses, the call log's lines and the
// texts shown to callers.
#include <gtest/gtest.h>

#include <unistd.h>

#include "board/serve/node_call.h"
#include "board/serve/serve_address.h"
#include "board/serve/serve_server.h"
#include "board/serve/serve_text.h"

namespace {

TEST(ServeAddress, SplitsAddressAndPort) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        const char* port;
    };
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
        EXPECT_EQ(serve_address_split(c.text, host, port, error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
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
        {"[0:0::0]:0", nullptr},
        {"127.0.0.1:0", nullptr},
        {"[::1]:0", nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        const int fd = serve_address_listen(c.text, 1, error);
        if (c.refusal == nullptr) {
            EXPECT_GE(fd, 0) << c.text << ": " << error;
        } else {
            EXPECT_LT(fd, 0) << c.text;
            EXPECT_NE(error.find(c.refusal), std::string::npos) << c.text << ": " << error;
        }
        if (fd >= 0) close(fd);
    }
}

TEST(ServeAddress, IPv4AndIPv6EveryInterfaceTogether) {
    std::string error;
    const int v4 = serve_address_listen("0.0.0.0:0", 1, error);
    ASSERT_GE(v4, 0) << error;
    const std::string name = serve_address_local_name(v4);
    const std::string port = name.substr(name.rfind(':') + 1);
    const int v6 = serve_address_listen("[::]:" + port, 1, error);
    EXPECT_GE(v6, 0) << error;
    close(v4);
    if (v6 >= 0) close(v6);
}

TEST(ServeLog, OneLinePerCall) {
    EXPECT_EQ(serve_log_line(3, "127.0.0.1:5000", "answer=j", 1.23456), "node=3 peer=127.0.0.1:5000 answer=j duration=1.235s\n");
    EXPECT_EQ(serve_log_line(0, "[::1]:7", "ended=busy", 0), "node=- peer=[::1]:7 ended=busy duration=0.000s\n");

    struct Case {
        NodeOutcome outcome;
        const char* text;
    };
    const Case cases[] = {
        {{{'j'}, NodeEnd::none, false, ""}, "answer=j"},
        {{{'j', 'n'}, NodeEnd::hang_up, false, ""}, "answer=j,n ended=hang-up"},
        {{{}, NodeEnd::idle_timeout, false, ""}, "ended=idle-timeout"},
        {{{}, NodeEnd::shutdown, false, ""}, "ended=shutdown"},
        {{{}, NodeEnd::none, true, ""}, "ended=no-answer"},
        {{{}, NodeEnd::none, false, "no module"}, "ended=failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(node_outcome_text(c.outcome), c.text);
}

TEST(ServeText, QuestionsFromTheCommandLineBecomeCodePage437) {
    const std::pair<const char*, const char*> cases[] = {
        {"Read mail?", "Read mail?"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\x81\xe1" "e"},  // ü ß
        {"\xe2\x96\x88", "\xdb"},                       // full block
        {"\xe2\x82\xac", "?"},                          // euro sign: not in the code page
        {"a\xff" "b", "a?b"},                           // not UTF-8
        {"\xc3", "?"},                                  // cut short
    };
    for (const auto& [utf8, cp437] : cases) EXPECT_EQ(serve_text_cp437(utf8), cp437) << utf8;
}

}  // namespace
