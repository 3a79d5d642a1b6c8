// What a sysop sets and watches in `board serve`: the texts callers read,
// with their place-holders; the per-peer share of nodes at every door and
// behind a PROXY header; the metrics endpoint, scraped as Prometheus does
// and checked by promtool.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>

#include "board/serve/serve_scrape.h"
#include "metrics_scraper.h"
#include "serve_fixture.h"
#include "ssh_client.h"
#include "web_client.h"

namespace {

// A caller of the texts' server: what it does once it sees its bar.
using TextDeed = std::function<void(ServeProcess& server, TelnetCaller& caller)>;

TEST(ServeTexts, EachTextIsTheSysopsWithItsPlaceHoldersFilledIn) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        TextDeed deed;
        std::string shown;  // a line of the caller's screen
    };
    const TextDeed nothing = [](ServeProcess&, TelnetCaller&) {};
    const Case cases[] = {
        {"the welcome by default", {}, nothing, "Welcome to the board, node 1."},
        {"the welcome", {"--welcome", "Hi %p, node %n, 100%% sure, %x"}, nothing,
         "Hi 127.0.0.1, node 1, 100% sure, %x"},
        {"the question", {"--question", "Node %n asks:"}, nothing, "Node 1 asks:"},
        {"the answer line", {"--answer-line", "Took %a on %n."},
         [](ServeProcess&, TelnetCaller& caller) { caller_send(caller, "\r"); }, "Took j on 1."},
        {"the idle farewell", {"--idle-timeout", "1", "--idle-farewell", "Bye, %p."}, nothing, "Bye, 127.0.0.1."},
        {"the shutdown farewell", {"--shutdown-farewell", "Node %n goes down."},
         [](ServeProcess& server, TelnetCaller&) { kill(server.pid, SIGTERM); }, "Node 1 goes down."},
        {"the busy message, at once", {"--nodes", "1", "--busy-message", "Full for %p, %n."},
         [](ServeProcess& server, TelnetCaller&) {
             TelnetCaller second;
             ASSERT_TRUE(caller_connect(second, server.port));
             EXPECT_TRUE(caller_shows_text(second, "Full for 127.0.0.1, %n."));
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeProcess server;
        std::vector<std::string> options = c.options;
        if (std::find(options.begin(), options.end(), "--question") == options.end())
            options.insert(options.end(), SERVE_PICK.begin(), SERVE_PICK.end());
        ASSERT_TRUE(serve_start(server, serve_module(BAR_JNC.module), options));
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, server.port));
        ASSERT_TRUE(caller_shows_text(caller, "Cont"));
        c.deed(server, caller);
        if (!c.shown.empty()) {
            EXPECT_TRUE(caller_shows_text(caller, c.shown)) << test_terminal_row_text(caller.screen, 0);
        }
    }
}

TEST(ServeTexts, EmptyTextsShowNothingAndTheApologyIsTheSysops) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, HOSTILE_OPEN,
                            {"--question", "Pick:", "--welcome", "", "--watchdog-apology", "Node %n is sorry."}));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    EXPECT_TRUE(caller_shows_text(caller, "Node 1 is sorry."));
    // No welcome: the question stands on the first row.
    EXPECT_TRUE(test_terminal_row_text(caller.screen, 0).starts_with("Pick:")) << test_terminal_row_text(caller.screen, 0);
}

// The log line of the next call from its peer's address on, without the peer's port and the duration.
std::string sysop_next_call(ServeProcess& server) {
    const std::string line = serve_next_line(server, SERVE_WAIT_MS);
    static const std::regex form("node=[-0-9]+ peer=([0-9.]+):[0-9]+ (.*) duration=.*");
    std::smatch match;
    if (!std::regex_match(line, match, form)) return line;
    return match[1].str() + " " + match[2].str();
}

// A caller at one of the server's doors, held open for as long as it lives.
struct DoorCaller {
    TelnetCaller telnet;
    SshClient ssh;
    WebClient web;
};

// Calls `door` ("telnet", "ssh", "web") of `doors`; false when the connection fails.
bool door_caller_call(DoorCaller& caller, DoorServer& doors, const std::string& door) {
    if (door == "telnet") return caller_connect(caller.telnet, doors.server.port);
    if (door == "ssh") return ssh_client_call(caller.ssh, doors.ssh_port);
    return web_client_call(caller.web, doors.web_port);
}

// Waits until the caller at `door` sees `text`.
bool door_caller_shows(DoorCaller& caller, const std::string& door, const std::string& text) {
    if (door == "telnet") return caller_shows_text(caller.telnet, text);
    if (door == "ssh") return ssh_client_shows(caller.ssh, text, SERVE_WAIT_MS);
    return web_client_shows(caller.web, text, SERVE_WAIT_MS);
}

TEST(ServePerPeer, OneAddressHoldsItsShareAtEveryDoorAndTheNextCallReadsTheBusyMessage) {
    struct Case {
        const char* door;
        const char* via;  // as the log shows it
    };
    const Case cases[] = {{"telnet", ""}, {"ssh", "via=ssh "}, {"web", "via=web "}};
    DoorServer doors;
    ASSERT_TRUE(door_server_started(doors, serve_module(BAR_JNC.module), {"--per-peer", "2"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.door);
        {
            DoorCaller first, second, third;
            ASSERT_TRUE(door_caller_call(first, doors, c.door));
            ASSERT_TRUE(door_caller_shows(first, c.door, "Cont"));
            ASSERT_TRUE(door_caller_call(second, doors, c.door));
            ASSERT_TRUE(door_caller_shows(second, c.door, "Cont"));
            ASSERT_TRUE(door_caller_call(third, doors, c.door));
            EXPECT_TRUE(door_caller_shows(third, c.door, "All nodes are busy, please call again later."));
            EXPECT_EQ(sysop_next_call(doors.server),
                      std::string("127.0.0.1 ") + c.via + "ended=busy reason=per-peer");
        }
        // The two callers served hang up: their nodes are given back before the next door's case.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(sysop_next_call(doors.server), std::string("127.0.0.1 ") + c.via + "ended=hang-up");
    }
    DoorCaller again;
    ASSERT_TRUE(door_caller_call(again, doors, "telnet"));
    EXPECT_TRUE(caller_shows_first_bar(again.telnet, BAR_JNC));
}

TEST(ServePerPeer, BehindAPROXYHeaderTheCallersOwnAddressCountsAndNoLimitIsZero) {
    // A header that names no caller (UNKNOWN, or v2's LOCAL from the balancer's own health
    // check) counts against the connection's own address, as a caller without a header would.
    const std::string unknown = "PROXY UNKNOWN\r\n";
    const std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    const auto tcp4 = [](const char* address, size_t i) {
        return std::string("PROXY TCP4 ") + address + " 10.0.0.1 5000" + std::to_string(i) + " 2323\r\n";
    };
    struct Case {
        const char* name;
        const char* per_peer;
        std::vector<std::string> headers;  // each caller's PROXY header
        std::vector<const char*> counted;  // the address each is counted and logged as
        std::vector<bool> served;          // whether each gets its bar
    };
    const Case cases[] = {
        {"one address's share, another address beside it", "1",
         {tcp4("192.0.2.7", 0), tcp4("192.0.2.7", 1), tcp4("192.0.2.8", 2)},
         {"192.0.2.7", "192.0.2.7", "192.0.2.8"}, {true, false, true}},
        {"0: no limit", "0", {tcp4("192.0.2.7", 0), tcp4("192.0.2.7", 1), tcp4("192.0.2.7", 2)},
         {"192.0.2.7", "192.0.2.7", "192.0.2.7"}, {true, true, true}},
        {"UNKNOWN: the connection's address", "1", {unknown, unknown}, {"127.0.0.1", "127.0.0.1"}, {true, false}},
        {"v2 LOCAL: the connection's address", "1", {local, local}, {"127.0.0.1", "127.0.0.1"}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeProcess server;
        ASSERT_TRUE(serve_started(server, BAR_JNC, {"--proxy-protocol", "--per-peer", c.per_peer}));
        std::vector<std::unique_ptr<TelnetCaller>> callers;
        for (size_t i = 0; i < c.headers.size(); ++i) {
            callers.push_back(std::make_unique<TelnetCaller>());
            TelnetCaller& caller = *callers.back();
            ASSERT_TRUE(caller_connect(caller, server.port));
            caller_send(caller, c.headers[i]);
            if (c.served[i]) {
                EXPECT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
                continue;
            }
            EXPECT_TRUE(caller_shows_text(caller, "All nodes are busy"));
            EXPECT_EQ(sysop_next_call(server), std::string(c.counted[i]) + " ended=busy reason=per-peer");
        }
    }
}

// True when promtool finds the scrape `text` a good exposition.
bool sysop_promtool_passes(const std::string& text, std::string& said) {
    char name[] = "/tmp/serve-metrics-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    FILE* pipe = popen((std::string("promtool check metrics < ") + name + " 2>&1").c_str(), "r");
    char buffer[1024];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) said.append(buffer, n);
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    unlink(name);
    return written && status == 0;
}

TEST(ServeMetrics, AScrapeAfterRealCallsPassesPromtoolAndCountsThem) {
    DoorServer doors;
    ASSERT_TRUE(door_server_started(doors, serve_module(BAR_JNC.module),
                                    {"--metrics", "127.0.0.1:0", "--per-peer", "2", "--nodes", "5", "--limit",
                                     "ssh-handshake=1s"}));
    const int port = scraper_port(serve_next_line(doors.server, SERVE_WAIT_MS));
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // A telnet call answered j, an SSH call answered n, an SSH connection that says nothing and is
    // refused by the SSH front before it has a node, and a web caller held while a third call is turned away.
    DoorCaller telnet, ssh, web, holder, beyond;
    ASSERT_TRUE(door_caller_call(telnet, doors, "telnet"));
    ASSERT_TRUE(caller_shows_first_bar(telnet.telnet, BAR_JNC));
    caller_send(telnet.telnet, "\r");
    EXPECT_NE(sysop_next_call(doors.server).find("answer=j"), std::string::npos);
    ASSERT_TRUE(door_caller_call(ssh, doors, "ssh"));
    ASSERT_TRUE(door_caller_shows(ssh, "ssh", "Cont"));
    ASSERT_TRUE(ssh_client_send(ssh.ssh, "n"));
    EXPECT_NE(sysop_next_call(doors.server).find("answer=n"), std::string::npos);
    const int stalled = caller_dial(doors.ssh_port);
    ASSERT_GE(stalled, 0);
    EXPECT_NE(sysop_next_call(doors.server).find("via=ssh ended=refused"), std::string::npos);
    close(stalled);
    ASSERT_TRUE(door_caller_call(web, doors, "web"));
    ASSERT_TRUE(door_caller_shows(web, "web", "Cont"));
    ASSERT_TRUE(door_caller_call(holder, doors, "telnet"));
    ASSERT_TRUE(caller_shows_first_bar(holder.telnet, BAR_JNC));
    ASSERT_TRUE(door_caller_call(beyond, doors, "telnet"));
    EXPECT_TRUE(caller_shows_text(beyond.telnet, "All nodes are busy"));
    EXPECT_NE(sysop_next_call(doors.server).find("ended=busy reason=per-peer"), std::string::npos);

    std::string scrape = scraper_fetch(url + "/metrics");
    ASSERT_TRUE(scrape.ends_with("\n200")) << scrape;
    scrape.erase(scrape.size() - 4);
    std::string said;
    EXPECT_TRUE(sysop_promtool_passes(scrape, said)) << said;
    const std::map<std::string, std::string> expected = {
        {"board_build_info{version=\"" BOARD_VERSION "\"}", "1"},
        {"board_nodes_in_use", "2"},
        {"board_nodes_limit", "5"},
        {"board_per_peer_limit", "2"},
        {"board_calls_total{door=\"telnet\",ended=\"answered\"}", "1"},
        {"board_calls_total{door=\"ssh\",ended=\"answered\"}", "1"},
        {"board_calls_total{door=\"telnet\",ended=\"busy\"}", "1"},
        {"board_calls_total{door=\"web\",ended=\"answered\"}", "0"},
        {"board_calls_total{door=\"ssh\",ended=\"refused\"}", "1"},
        {"board_refusals_total{door=\"ssh\",reason=\"door\"}", "1"},
        {"board_answers_total{letter=\"j\"}", "1"},
        {"board_answers_total{letter=\"n\"}", "1"},
        {"board_refusals_total{door=\"telnet\",reason=\"per-peer\"}", "1"},
        {"board_refusals_total{door=\"telnet\",reason=\"nodes\"}", "0"},
        {"board_call_duration_seconds_count{door=\"telnet\"}", "1"},
        {"board_call_duration_seconds_bucket{door=\"ssh\",le=\"+Inf\"}", "1"},
        {"board_reloads_total{result=\"taken\"}", "0"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(scraper_sample(scrape, name), value) << name;
    // The time of each counted call is summed: the answered telnet call took more than nothing.
    EXPECT_GT(std::atof(scraper_sample(scrape, "board_call_duration_seconds_sum{door=\"telnet\"}").c_str()), 0.0)
        << scrape;

    // A reload is counted; only GET /metrics is answered.
    kill(doors.server.pid, SIGHUP);
    EXPECT_TRUE(serve_next_line(doors.server, SERVE_WAIT_MS).starts_with("reloaded ")) << scrape;
    EXPECT_EQ(scraper_sample(scraper_fetch(url + "/metrics"), "board_reloads_total{result=\"taken\"}"), "1");
    EXPECT_TRUE(scraper_fetch(url + "/").ends_with("\n404"));
    EXPECT_TRUE(scraper_fetch(url + "/metrics", "-X POST").ends_with("\n405"));
}

TEST(ServeMetrics, ACrashedCallIsCountedAsCrashedAsTheLogSays) {
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, CRASH_MODULE, {"--metrics", "127.0.0.1:0"}));
    const int port = scraper_port(serve_next_line(server, SERVE_WAIT_MS));
    ASSERT_NE(port, 0);
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    ASSERT_TRUE(caller_shows_text(caller, "[x crashes]"));
    caller_send(caller, "x");
    const std::string line = serve_next_line(server, SERVE_WAIT_MS);
    EXPECT_TRUE(std::regex_search(line, std::regex(" ended=crashed\\(SIG[A-Z]+\\) "))) << line;
    const std::string scrape = scraper_fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics");
    EXPECT_EQ(scraper_sample(scrape, "board_calls_total{door=\"telnet\",ended=\"crashed\"}"), "1") << scrape;
    EXPECT_EQ(scraper_sample(scrape, "board_calls_total{door=\"telnet\",ended=\"failed\"}"), "0") << scrape;
    EXPECT_EQ(scraper_sample(scrape, "board_call_duration_seconds_count{door=\"telnet\"}"), "1") << scrape;
}

// True when the peer of `fd` closes it within `timeout_ms`.
bool sysop_closed_within(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

TEST(ServeMetrics, ScrapersWhoSayNothingNeverHoldUpCallersOrOtherScrapes) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--metrics", "127.0.0.1:0", "--limit", "metrics=1s"}));
    const int port = scraper_port(serve_next_line(server, SERVE_WAIT_MS));
    ASSERT_NE(port, 0);
    // As many silent scrapers as are served at once, one with half a request, and one more beyond them.
    std::vector<int> silent;
    for (size_t i = 0; i <= SERVE_SCRAPES_MAX; ++i) silent.push_back(caller_dial(port));
    ASSERT_EQ(send(silent[0], "GET /metr", 9, MSG_NOSIGNAL), 9);
    ServedCall call;
    ASSERT_TRUE(caller_connect(call.caller, server.port));
    EXPECT_TRUE(caller_shows_first_bar(call.caller, BAR_JNC));
    for (int fd : silent) {
        EXPECT_TRUE(sysop_closed_within(fd, SERVE_WAIT_MS));
        close(fd);
    }
    EXPECT_TRUE(scraper_fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics").ends_with("\n200"));
}

}  // namespace
