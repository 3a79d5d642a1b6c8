// `board serve` with all its doors at once: a telnet, an SSH and a web
// caller each on a node of its own, logged with the door they came by; and
// the node limit, the busy message and the idle timeout at the SSH and web doors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serve_fixture.h"
#include "ssh_client.h"
#include "web_client.h"

namespace {

// Starts the server of bar-jnc with `options` after the three doors.
::testing::AssertionResult doors_started(DoorServer& doors, const std::vector<std::string>& options) {
    return door_server_started(doors, serve_module(BAR_JNC.module), options);
}

// Calls the server at each of its doors and waits until every caller sees its first bar.
::testing::AssertionResult doors_call_all(DoorServer& doors, TelnetCaller& telnet, SshClient& ssh, WebClient& web) {
    if (!caller_connect(telnet, doors.server.port) || !caller_shows_first_bar(telnet, BAR_JNC))
        return ::testing::AssertionFailure() << "no bar for the telnet caller";
    if (!ssh_client_call(ssh, doors.ssh_port) || !ssh_client_shows(ssh, "Cont", SERVE_WAIT_MS))
        return ::testing::AssertionFailure() << "no bar for the SSH caller";
    if (!web_client_call(web, doors.web_port) || !web_client_shows(web, "Cont", SERVE_WAIT_MS))
        return ::testing::AssertionFailure() << "no bar for the web caller";
    return ::testing::AssertionSuccess();
}

// The log line of the next call from its " via=" on, the duration left out.
std::string call_via(ServeProcess& server) {
    const std::string line = serve_next_line(server, SERVE_WAIT_MS);
    const size_t via = line.find(" via=");
    return via == std::string::npos ? line : line.substr(via + 1, line.find(" duration=") - via - 1);
}

TEST(ServeDoors, ServesTelnetSshAndWebCallersAtOnceEachOnItsOwnNode) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {}));
    TelnetCaller telnet;
    SshClient ssh;
    WebClient web;
    ASSERT_TRUE(doors_call_all(doors, telnet, ssh, web));
    EXPECT_EQ(serve_nodes(doors.server).size(), 5u);  // a node each, the web page's front and the SSH front
    std::set<std::string> welcomes;
    welcomes.insert(test_terminal_row_text(telnet.screen, 0));
    welcomes.insert(test_terminal_row_text(ssh.screen, 0));
    welcomes.insert(test_terminal_row_text(web.screen, 0));
    EXPECT_EQ(welcomes.size(), 3u) << "the callers share a node";

    caller_send(telnet, "\r");
    ASSERT_TRUE(ssh_client_send(ssh, "\x1b[C\r"));
    ASSERT_TRUE(web_client_send(web, "\x1b[C\x1b[C\r"));
    EXPECT_TRUE(caller_shows_text(telnet, "Your answer: j"));
    EXPECT_TRUE(ssh_client_shows(ssh, "Your answer: n", SERVE_WAIT_MS));
    EXPECT_TRUE(web_client_shows(web, "Your answer: c", SERVE_WAIT_MS));
    std::set<std::string> calls;
    for (int i = 0; i < 3; ++i) {
        const std::string line = serve_next_line(doors.server, SERVE_WAIT_MS);
        const size_t duration = line.find(" duration=");
        const size_t peer_end = line.find(' ', line.find("peer="));
        ASSERT_NE(duration, std::string::npos) << line;
        calls.insert(line.substr(peer_end + 1, duration - peer_end - 1));
    }
    EXPECT_EQ(calls, (std::set<std::string>{"answer=j", "via=ssh answer=n", "via=web answer=c"}));
}

TEST(ServeDoors, SshAndWebCallersBeyondTheNodeLimitReadThatAllNodesAreBusy) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--nodes", "1"}));
    TelnetCaller holder;
    ASSERT_TRUE(caller_connect(holder, doors.server.port));
    ASSERT_TRUE(caller_shows_first_bar(holder, BAR_JNC));
    SshClient ssh;
    WebClient web;
    ASSERT_TRUE(ssh_client_call(ssh, doors.ssh_port));
    EXPECT_TRUE(ssh_client_shows(ssh, "All nodes are busy", SERVE_WAIT_MS));
    ASSERT_TRUE(web_client_call(web, doors.web_port));
    EXPECT_TRUE(web_client_shows(web, "All nodes are busy", SERVE_WAIT_MS));
    std::set<std::string> turned_away;
    for (int i = 0; i < 2; ++i) {
        const std::string line = serve_next_line(doors.server, SERVE_WAIT_MS);
        EXPECT_TRUE(line.starts_with("node=- peer=127.0.0.1:")) << line;
        const size_t via = line.find(" via=");
        ASSERT_NE(via, std::string::npos) << line;
        turned_away.insert(line.substr(via + 1, line.find(" duration=") - via - 1));
    }
    EXPECT_EQ(turned_away, (std::set<std::string>{"via=ssh ended=busy", "via=web ended=busy"}));
}

TEST(ServeDoors, SshAndWebCallersArrivingAtOnceBeyondTheNodeLimitAreTurnedAway) {
    constexpr int NODES = 4;
    constexpr int EACH = 6;  // callers at each door
    DoorServer doors;
    // Every caller comes from loopback: no share per address, so that only the node limit turns them away.
    ASSERT_TRUE(doors_started(doors, {"--nodes", std::to_string(NODES), "--per-peer", "0"}));
    // Each caller held until all are counted, so that no node is given back meanwhile.
    std::vector<std::unique_ptr<SshClient>> ssh;
    std::vector<std::unique_ptr<WebClient>> web;
    std::vector<std::string> seen(2 * EACH);
    const auto outcome = [](const TestTerminal& screen) {
        if (test_terminal_contains(screen, "All nodes are busy")) return "busy";
        return test_terminal_contains(screen, "Cont") ? "bar" : "";
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < EACH; ++i) {
        ssh.push_back(std::make_unique<SshClient>());
        web.push_back(std::make_unique<WebClient>());
    }
    for (int i = 0; i < EACH; ++i) {
        callers.emplace_back([&, i] {
            SshClient& client = *ssh[static_cast<size_t>(i)];
            if (ssh_client_call(client, doors.ssh_port))
                ssh_client_wait(client, SERVE_WAIT_MS, [&](const TestTerminal& screen) { return *outcome(screen); });
            seen[static_cast<size_t>(i)] = std::string("ssh ") + outcome(client.screen);
        });
        callers.emplace_back([&, i] {
            WebClient& client = *web[static_cast<size_t>(i)];
            if (web_client_call(client, doors.web_port))
                web_client_wait(client, SERVE_WAIT_MS, [&](const TestTerminal& screen) { return *outcome(screen); });
            seen[static_cast<size_t>(EACH + i)] = std::string("web ") + outcome(client.screen);
        });
    }
    for (std::thread& caller : callers) caller.join();
    int bars = 0, busy = 0;
    for (const std::string& s : seen) {
        bars += s.ends_with(" bar");
        busy += s.ends_with(" busy");
    }
    EXPECT_EQ(bars, NODES) << testing::PrintToString(seen);
    EXPECT_EQ(busy, 2 * EACH - NODES) << testing::PrintToString(seen);
    for (int i = 0; i < 2 * EACH - NODES; ++i) {
        const std::string line = call_via(doors.server);
        EXPECT_TRUE(line == "via=ssh ended=busy" || line == "via=web ended=busy") << line;
    }
}

TEST(ServeDoors, SilentSshAndWebCallersAreHungUpOnAfterTheIdleTime) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--idle-timeout", "1"}));
    SshClient ssh;
    WebClient web;
    ASSERT_TRUE(ssh_client_call(ssh, doors.ssh_port));
    ASSERT_TRUE(web_client_call(web, doors.web_port));
    EXPECT_TRUE(ssh_client_shows(ssh, "No key for too long", SERVE_WAIT_MS));
    EXPECT_TRUE(web_client_shows(web, "No key for too long", SERVE_WAIT_MS));
    std::set<std::string> ends;
    for (int i = 0; i < 2; ++i) {
        const std::string line = serve_next_line(doors.server, SERVE_WAIT_MS);
        const size_t via = line.find(" via=");
        ASSERT_NE(via, std::string::npos) << line;
        ends.insert(line.substr(via + 1, line.find(" duration=") - via - 1));
    }
    EXPECT_EQ(ends, (std::set<std::string>{"via=ssh ended=idle-timeout", "via=web ended=idle-timeout"}));
}

// The largest message a page may send, as the documentation promises.
constexpr size_t WEB_MESSAGE_CAP = 64 * 1024;

TEST(ServeDoors, TheWebDoorTakesItsOriginsMessagesAndSizesFromTheServersOptions) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--web-origin", "https://bbs.example"}));
    const std::string served = "http://127.0.0.1:" + std::to_string(doors.web_port);
    struct Origin {
        std::string origin;
        bool let_in;
    };
    const Origin origins[] = {
        {"https://bbs.example", true},
        {served, true},
        {"https://elsewhere.example", false},
        {"https://bbs.example.elsewhere.example", false},
        {"http://bbs.example", false},
    };
    for (const Origin& o : origins) {
        WebClient page;
        ASSERT_EQ(web_client_call(page, doors.web_port, o.origin), o.let_in) << o.origin;
        if (o.let_in) {
            ASSERT_TRUE(web_client_shows(page, "Cont", SERVE_WAIT_MS)) << o.origin;
            ASSERT_TRUE(web_client_send(page, "\r"));
            EXPECT_EQ(call_via(doors.server), "via=web answer=j") << o.origin;
        } else {
            EXPECT_TRUE(call_via(doors.server).starts_with("via=web ended=refused reason=")) << o.origin;
        }
    }

    // A message of the default cap's size is keys; one byte more ends the call.
    for (const size_t size : {WEB_MESSAGE_CAP, WEB_MESSAGE_CAP + 1}) {
        WebClient page;
        ASSERT_TRUE(web_client_call(page, doors.web_port));
        ASSERT_TRUE(web_client_shows(page, "Cont", SERVE_WAIT_MS));
        ASSERT_TRUE(web_client_send(page, std::string(size - 1, 'x') + "n"));
        if (size == WEB_MESSAGE_CAP) {
            EXPECT_TRUE(web_client_shows(page, "Your answer: n", SERVE_WAIT_MS));
            EXPECT_EQ(call_via(doors.server), "via=web answer=n");
        } else {
            EXPECT_FALSE(web_client_shows(page, "Your answer", SERVE_WAIT_MS));
            EXPECT_TRUE(page.closed);
            EXPECT_EQ(call_via(doors.server), "via=web ended=hang-up");
        }
    }

    // A resize after the bar is shown clears the page's screen and redraws the welcome and the bar, the choice kept.
    WebClient page;
    ASSERT_TRUE(web_client_call(page, doors.web_port));
    ASSERT_TRUE(web_client_shows(page, "Welcome", SERVE_WAIT_MS));
    ASSERT_TRUE(web_client_send(page, "\x1b[C"));
    ASSERT_TRUE(web_client_resize(page, 10, 24));
    EXPECT_TRUE(web_client_wait(page, SERVE_WAIT_MS, [](const TestTerminal& screen) {
        return test_terminal_row_text(screen, 0).starts_with("Welcome") && test_terminal_contains(screen, "Cont");
    }));
    ASSERT_TRUE(web_client_send(page, "\r"));
    EXPECT_TRUE(web_client_shows(page, "Your answer: n", SERVE_WAIT_MS));
    EXPECT_EQ(call_via(doors.server), "via=web answer=n");
}

TEST(ServeDoors, AWebPageThatAnswersNoPingIsPingedAfterTheSilenceAndDroppedAfterAsLongAgain) {
    using Clock = std::chrono::steady_clock;
    constexpr auto SILENCE = std::chrono::seconds(1);
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--limit", "web-silence=1s"}));
    // The silence counts from no earlier than the connect and no later than the page's opening.
    const Clock::time_point connecting = Clock::now();
    const int silent = web_client_raw(doors.web_port);
    ASSERT_GE(silent, 0);
    const Clock::time_point opened = Clock::now();
    std::string heard;
    bool closed = false;
    Clock::time_point pinged{}, dropped{};
    const auto deadline = opened + 10 * SILENCE;
    while (!closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fd{silent, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(silent, buffer, sizeof buffer, 0);
        if (n > 0) heard.append(buffer, static_cast<size_t>(n));
        if (pinged == Clock::time_point{} && heard.find("\x89\x00") != std::string::npos) pinged = Clock::now();
        closed = n <= 0;
        if (closed) dropped = Clock::now();
    }
    ASSERT_TRUE(closed);
    ASSERT_NE(pinged, Clock::time_point{}) << "no ping came";
    // Pinged after one silence, dropped after two: well before a fourth has passed (a busy
    // machine may delay the front's timer by a good part of one).
    EXPECT_GE(pinged - connecting, SILENCE);
    EXPECT_GE(dropped - connecting, 2 * SILENCE);
    EXPECT_LT(dropped - opened, 3 * SILENCE + SILENCE / 2);
    EXPECT_EQ(call_via(doors.server), "via=web ended=hang-up");
    close(silent);
}

// Sends answers, over and over, as masked binary frames, until the socket fails.
void websocket_flood(int fd) {
    const std::string keys(6000, 'n');
    std::string frame = {'\x82', '\xfe', static_cast<char>(keys.size() >> 8), static_cast<char>(keys.size() & 0xFF),
                         0, 0, 0, 0};  // FIN, binary; masked with a zero key, which leaves the bytes as they are
    frame += keys;
    for (int i = 0; i < 10000; ++i)
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
}

TEST(ServeDoors, SshAndWebCallersWhoReadNothingAreHungUpOnAsUnread) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--repeat", "--idle-timeout", "0", "--limit", "unread=2s"}));
    SshClient ssh;
    ASSERT_TRUE(ssh_client_call(ssh, doors.ssh_port));
    // The SSH caller keeps answering and never reads: its window fills, then everything behind it.
    std::thread ssh_keys([&ssh] {
        for (int i = 0; i < 100000 && ssh_client_send(ssh, std::string(600, 'n')); ++i) {
        }
    });
    const int web = web_client_raw(doors.web_port, 4096);
    ASSERT_GE(web, 0);
    std::thread web_keys([web] { websocket_flood(web); });
    std::set<std::string> ends;  // each door with how its call ended, the answers before left out
    for (int i = 0; i < 2; ++i) {
        const std::string line = serve_next_line(doors.server, 2000 + 2 * SERVE_WAIT_MS);
        const size_t via = line.find(" via="), ended = line.find(" ended=");
        ends.insert(via == std::string::npos || ended == std::string::npos
                        ? line
                        : line.substr(via + 1, 7) + line.substr(ended, line.find(" duration=") - ended));
    }
    EXPECT_EQ(ends, (std::set<std::string>{"via=ssh ended=unread", "via=web ended=unread"}));
    shutdown(web, SHUT_RDWR);
    web_keys.join();
    ssh_keys.join();
    close(web);
}

TEST(ServeDoors, ThePagesFilesTakeNoNodeAndAreNoCalls) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--nodes", "1"}));
    TelnetCaller holder;
    ASSERT_TRUE(caller_connect(holder, doors.server.port));
    ASSERT_TRUE(caller_shows_first_bar(holder, BAR_JNC));
    for (const char* file : {"/", "/board-terminal.js", "/favicon.svg"}) {
        const std::string command = "curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(doors.web_port) + file;
        EXPECT_EQ(std::system(command.c_str()), 0) << file;
    }
    caller_send(holder, "n");
    // The next line is the holder's call: no fetch of a file was logged, as busy or otherwise.
    const std::string line = serve_next_line(doors.server, SERVE_WAIT_MS);
    EXPECT_TRUE(line.starts_with("node=1 peer=127.0.0.1:")) << line;
    EXPECT_NE(line.find(" answer=n "), std::string::npos) << line;
}

// A caller of one door who types on and never reads: how it connects, and one key as its door carries it.
struct TypingCaller {
    const char* door;
    int (*connect)(const DoorServer& doors);
    std::string (*key)(const std::string& keys);
};

// The receive buffer of a caller who reads nothing: what its kernel takes
// for it before its window closes, fixed, as a caller's far away is.
constexpr int DOORS_CALLER_RECEIVE_BYTES = 4096;

// A telnet connection to 127.0.0.1:`port` with the receive buffer of a caller who reads nothing; -1 when it fails.
int doors_unread_telnet(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &DOORS_CALLER_RECEIVE_BYTES, sizeof DOORS_CALLER_RECEIVE_BYTES);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// A short masked frame of `opcode` (1 text, 2 binary), as a page sends it (a zero mask leaves the bytes as they are).
std::string doors_web_frame(char opcode, const std::string& payload) {
    std::string frame = {static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    return frame + payload;
}

// Keys as a page sends them, in a binary frame.
std::string doors_web_keys(const std::string& keys) {
    return doors_web_frame(2, keys);
}

TEST(ServeDoors, ACallerWhoTypesAndNeverReadsIsEndedSoonAfterTheUnreadLimitAtEveryDoor) {
    const TypingCaller callers[] = {
        {"telnet", [](const DoorServer& doors) { return doors_unread_telnet(doors.server.port); },
         [](const std::string& keys) { return keys; }},
        {"web", [](const DoorServer& doors) { return web_client_raw(doors.web_port, DOORS_CALLER_RECEIVE_BYTES); },
         doors_web_keys},
    };
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--repeat", "--idle-timeout", "0", "--limit", "unread=2s"}));
    for (const TypingCaller& caller : callers) {
        const int fd = caller.connect(doors);
        ASSERT_GE(fd, 0) << caller.door;
        // Right and Left by turns, a key at a time, so that every key has the bar drawn anew.
        const std::string keys[] = {caller.key("\x1b[C"), caller.key("\x1b[D")};
        std::atomic<bool> typing = true;
        std::thread typist([&] {
            for (size_t i = 0; typing; ++i) {
                const std::string& key = keys[i % 2];
                if (send(fd, key.data(), key.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(key.size())) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto began = std::chrono::steady_clock::now();
        const std::string line = serve_next_line(doors.server, 30000);
        const auto took = std::chrono::steady_clock::now() - began;
        typing = false;
        shutdown(fd, SHUT_RDWR);
        typist.join();
        close(fd);
        EXPECT_NE(line.find(" ended=unread "), std::string::npos) << caller.door << ": " << line;
        EXPECT_LT(took, std::chrono::seconds(30)) << caller.door;
    }
}

// The seconds of processor time process `pid` has taken; 0 when it is gone.
double doors_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int skipped = 0; skipped < 11; ++skipped) fields >> field;  // state to cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Which front a line of the log says is out of descriptors: "SSH", "web"; "" for another line.
std::string doors_front_short(const std::string& line) {
    for (const char* front : {"SSH", "web"})
        if (line.starts_with(std::string("the ") + front + " front cannot take a call: ") &&
            line.ends_with("; it takes calls again once descriptors are free"))
            return front;
    return "";
}

// Silent connections at the SSH and web doors of a server with a low
// open-file limit leave its fronts without descriptors.
TEST(ServeDoors, AFrontOutOfDescriptorsSaysSoOnceWaitsWithoutSpinningAndServesOnceConnectionsEnd) {
    constexpr rlim_t FILES = 256;  // the server's open-file limit, and so each front's
    constexpr int SILENT = 300;    // connections held at each of the SSH and web doors: more than a front has room for
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 2 * SILENT + 64) GTEST_SKIP() << "the test holds " << 2 * SILENT << " connections";
    DoorServer doors;
    // The server raises its soft limit to the hard one, so the hard one is lowered. The
    // silent connections all come from one address: no share per address holds them back.
    ASSERT_TRUE(door_server_started(doors, serve_module(BAR_JNC.module), {"--nodes", "4", "--per-peer", "0"}, [] {
        const rlimit files{FILES, FILES};
        setrlimit(RLIMIT_NOFILE, &files);
    }));
    std::vector<int> silent;
    for (const int port : {doors.ssh_port, doors.web_port})
        for (int i = 0; i < SILENT; ++i) {
            silent.push_back(caller_dial(port));
            ASSERT_GE(silent.back(), 0) << "connection " << i << " to port " << port;
        }
    std::map<std::string, int> said = {{"SSH", 0}, {"web", 0}};  // how often each front said it is out of descriptors
    const auto take = [&said](const std::string& line) {
        const std::string front = doors_front_short(line);
        if (!front.empty()) ++said[front];
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVE_WAIT_MS);
    while ((said["SSH"] == 0 || said["web"] == 0) && std::chrono::steady_clock::now() < deadline)
        take(serve_next_line(doors.server, SERVE_WAIT_MS));
    ASSERT_EQ(said["SSH"], 1) << "the SSH front out of descriptors said nothing";
    ASSERT_EQ(said["web"], 1) << "the web front out of descriptors said nothing";
    // Out of descriptors, neither front spins on its listener while it waits for one.
    const std::vector<pid_t> fronts = serve_nodes(doors.server);
    ASSERT_EQ(fronts.size(), 2u);
    std::vector<double> before;
    for (const pid_t front : fronts) before.push_back(doors_cpu_seconds(front));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < fronts.size(); ++i)
        EXPECT_LT(doors_cpu_seconds(fronts[i]) - before[i], 0.75) << "front " << fronts[i] << " is busy while it waits";

    // Each silent SSH caller is logged as refused once its connection ends, those still queued too.
    for (const int fd : silent) close(fd);
    int refused = 0;
    const auto logged = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVE_WAIT_MS);
    while (refused < SILENT && std::chrono::steady_clock::now() < logged) {
        const std::string line = serve_next_line(doors.server, SERVE_WAIT_MS);
        if (line.find(" via=ssh ended=refused ") != std::string::npos) ++refused;
        take(line);
    }
    EXPECT_EQ(refused, SILENT);
    SshClient ssh;
    WebClient web;
    EXPECT_TRUE(ssh_client_call(ssh, doors.ssh_port) && ssh_client_shows(ssh, "Cont", SERVE_WAIT_MS));
    EXPECT_TRUE(web_client_call(web, doors.web_port) && web_client_shows(web, "Cont", SERVE_WAIT_MS));
    // Said once for each time a front ran out, not for each caller it could not take meanwhile.
    EXPECT_EQ(serve_stop(doors.server, SERVE_WAIT_MS), 0);
    for (std::string line = serve_next_line(doors.server, SERVE_WAIT_MS); !line.empty();
         line = serve_next_line(doors.server, SERVE_WAIT_MS))
        take(line);
    EXPECT_EQ(said["SSH"], 1);
    EXPECT_EQ(said["web"], 1);
}

// True when a descriptor of process `pid` names the file `path`.
bool doors_process_holds(pid_t pid, const std::filesystem::path& path) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(fd.path(), unreadable) == path) return true;
    }
    return false;
}

// The processes `pid` has started.
std::vector<pid_t> doors_children(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

TEST(ServeDoors, NoNodeHoldsTheSshHostKeyFileOpenWhateverDoorItsCallerCameBy) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {}));
    TelnetCaller telnet;
    SshClient ssh;
    WebClient web;
    ASSERT_TRUE(doors_call_all(doors, telnet, ssh, web));
    const std::filesystem::path key = std::filesystem::canonical(doors.folder + "/host_key");
    // Every node, with what it started, the spawner, and the doors' fronts (the SSH one has read the key by now).
    std::vector<pid_t> processes = serve_nodes(doors.server);
    for (const pid_t node : serve_nodes(doors.server))
        for (const pid_t child : doors_children(node)) processes.push_back(child);
    const std::vector<pid_t> spawners = serve_spawners(doors.server);
    processes.insert(processes.end(), spawners.begin(), spawners.end());
    EXPECT_GE(processes.size(), 6u);  // three nodes, the spawners, the web page's front, the SSH front
    for (const pid_t pid : processes) EXPECT_FALSE(doors_process_holds(pid, key)) << "process " << pid;
    // The look is real: the server holds the key's file for an SSH front to come.
    EXPECT_TRUE(doors_process_holds(doors.server.pid, key));
}

TEST(ServeDoors, AKeyBehindItsEscOrInABurstIsReadAsSentAtEveryDoor) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {}));
    std::string burst;
    while (burst.size() < (1u << 20)) burst += "\x1b[C\x1b[D";
    struct Case {
        const char* name;
        std::vector<std::string> packets;  // 55 ms apart
    };
    const Case cases[] = {
        {"the rest of a key 55 ms behind its esc", {"\x1b", "[1;5C", "\r"}},
        {"a megabyte of Right and Left, then Right and Enter", {burst + "\x1b[C\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetCaller telnet;
        SshClient ssh;
        WebClient web;
        ASSERT_TRUE(doors_call_all(doors, telnet, ssh, web));
        for (size_t i = 0; i < c.packets.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(55));
            std::thread telnet_keys([&] { caller_send(telnet, c.packets[i]); });
            // A page sends what it is given in messages within the door's cap.
            for (size_t at = 0; at < c.packets[i].size(); at += 32768)
                EXPECT_TRUE(web_client_send(web, c.packets[i].substr(at, 32768)));
            EXPECT_TRUE(ssh_client_type(ssh, c.packets[i]));
            telnet_keys.join();
        }
        // Each caller reads as its own terminal would, all at once: one left
        // unread meanwhile would have the tail of its call dropped at the hang-up.
        // A sanitized build takes its time over a megabyte of keys.
        bool ssh_answered = false, web_answered = false;
        std::thread ssh_reads([&] { ssh_answered = ssh_client_shows(ssh, "Your answer: n", 6 * SERVE_WAIT_MS); });
        std::thread web_reads([&] { web_answered = web_client_shows(web, "Your answer: n", 6 * SERVE_WAIT_MS); });
        EXPECT_TRUE(caller_shows_text(telnet, "Your answer: n", 6 * SERVE_WAIT_MS));
        ssh_reads.join();
        web_reads.join();
        EXPECT_TRUE(ssh_answered);
        EXPECT_TRUE(web_answered);
    }
}

// The log line of the next call, from its peer on: "peer=ADDRESS OUTCOME".
std::string call_without_node(ServeProcess& server) {
    const std::string line = serve_next_line(server, SERVE_WAIT_MS);
    const size_t peer = line.find("peer=");
    return peer == std::string::npos ? line : line.substr(peer, line.find(" duration=") - peer);
}

TEST(ServeDoors, APROXYHeaderNamesTheCallerOnlyWithTheOption) {
    const std::string header = "PROXY TCP4 192.0.2.7 10.0.0.1 50008 2323\r\n";
    ServeProcess proxied;
    ASSERT_TRUE(serve_started(proxied, BAR_JNC, {"--proxy-protocol", "--nodes", "1"}));
    TelnetCaller first, second;
    ASSERT_TRUE(caller_connect(first, proxied.port));
    caller_send(first, header);
    ASSERT_TRUE(caller_shows_first_bar(first, BAR_JNC));
    ASSERT_TRUE(caller_connect(second, proxied.port));
    caller_send(second, "PROXY TCP4 192.0.2.8 10.0.0.1 50010 2323\r\n");
    EXPECT_TRUE(caller_shows_text(second, "All nodes are busy"));
    EXPECT_EQ(call_without_node(proxied), "peer=192.0.2.8:50010 ended=busy");
    caller_send(first, "n");
    EXPECT_TRUE(caller_shows_text(first, "Your answer: n"));
    EXPECT_EQ(call_without_node(proxied), "peer=192.0.2.7:50008 answer=n");

    // Without the option the header is the caller's own bytes: its C of TCP4 is a hotkey.
    ServeProcess plain;
    ASSERT_TRUE(serve_started(plain, BAR_JNC, {}));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, plain.port));
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    caller_send(caller, header);
    EXPECT_TRUE(caller_shows_text(caller, "Your answer: c"));
    const std::string line = call_without_node(plain);
    EXPECT_TRUE(line.starts_with("peer=127.0.0.1:")) << line;
    EXPECT_TRUE(line.ends_with(" answer=c")) << line;
}

// A page's WebSocket to 127.0.0.1:`port` through a load balancer: `header`,
// then the upgrade; what the server answered, up to the end of its head.
std::string doors_web_proxied(int port, const std::string& header, int& fd) {
    fd = caller_dial(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request = header + "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    char byte;
    if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        while (answer.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) answer += byte;
    }
    return answer;
}

TEST(ServeDoors, AWebCallerBehindAPROXYHeaderIsLoggedAndCountedByItsOwnAddress) {
    DoorServer doors;
    ASSERT_TRUE(doors_started(doors, {"--proxy-protocol", "--per-peer", "1"}));
    doors.server.show_started = true;
    int held = -1, second = -1, straight = -1;
    EXPECT_TRUE(doors_web_proxied(doors.web_port, "PROXY TCP4 192.0.2.9 10.0.0.1 50020 8080\r\n", held)
                    .starts_with("HTTP/1.1 101"));
    const std::string size = doors_web_frame(1, R"({"cols":80,"rows":24})");
    EXPECT_EQ(send(held, size.data(), size.size(), MSG_NOSIGNAL), static_cast<ssize_t>(size.size()));
    const std::string started = call_without_node(doors.server);
    EXPECT_TRUE(started.starts_with("peer=192.0.2.9:50020 via=web event=started ")) << started;
    // The same caller again, by another port of the balancer's: its address holds its one node already.
    EXPECT_TRUE(doors_web_proxied(doors.web_port, "PROXY TCP4 192.0.2.9 10.0.0.1 50021 8080\r\n", second)
                    .starts_with("HTTP/1.1 101"));
    EXPECT_EQ(call_without_node(doors.server), "peer=192.0.2.9:50021 via=web ended=busy reason=per-peer");
    // Straight to the server, without the balancer: closed unanswered, and logged.
    EXPECT_EQ(doors_web_proxied(doors.web_port, "", straight), "");
    const std::string refused = call_without_node(doors.server);
    EXPECT_TRUE(refused.starts_with("peer=127.0.0.1:")) << refused;
    EXPECT_TRUE(refused.ends_with(" via=web ended=refused reason=\"no PROXY header\"")) << refused;
    for (const int fd : {held, second, straight})
        if (fd >= 0) close(fd);
}

// One call of bar-choice at one door: the keys its caller sends and the answer.
struct ChoiceDoorCall {
    const char* door;
    std::string keys;
    char answer;
};

// Calls the server at `door`, waits for the first bar, sends the keys and waits for the answer's line.
bool choice_door_call(DoorServer& doors, const ChoiceDoorCall& call, const std::string& first_bar) {
    const std::string answered = std::string("Your answer: ") + call.answer;
    const std::string door = call.door;
    if (door == "telnet") {
        TelnetCaller caller;
        if (!caller_connect(caller, doors.server.port) || !caller_shows_text(caller, first_bar)) return false;
        caller_send(caller, call.keys);
        return caller_shows_text(caller, answered);
    }
    if (door == "ssh") {
        SshClient caller;
        if (!ssh_client_call(caller, doors.ssh_port) || !ssh_client_shows(caller, first_bar, SERVE_WAIT_MS))
            return false;
        return ssh_client_send(caller, call.keys) && ssh_client_shows(caller, answered, SERVE_WAIT_MS);
    }
    WebClient caller;
    if (!web_client_call(caller, doors.web_port) || !web_client_shows(caller, first_bar, SERVE_WAIT_MS)) return false;
    return web_client_send(caller, call.keys) && web_client_shows(caller, answered, SERVE_WAIT_MS);
}

TEST(ServeDoors, BarChoiceTakesItsOptionsFromTheServersArgumentsAtEveryDoor) {
    DoorServer doors;
    ASSERT_TRUE(door_server_started(doors, serve_module("bar-choice"), {"Yes", "No", "*Maybe"}));
    const ChoiceDoorCall calls[] = {
        {"telnet", "\x1b[D\r", 'n'},
        {"ssh", "y", 'y'},
        {"web", "\x1b[C\r", 'y'},  // Right from the last option wraps round to the first
    };
    for (const ChoiceDoorCall& call : calls) {
        SCOPED_TRACE(call.door);
        EXPECT_TRUE(choice_door_call(doors, call, "  Yes   No > Maybe <"));
        const std::string via = std::string(call.door) == "telnet" ? "" : "via=" + std::string(call.door) + " ";
        const std::string line = serve_next_line(doors.server, SERVE_WAIT_MS);
        const size_t peer_end = line.find(' ', line.find("peer="));
        ASSERT_NE(peer_end, std::string::npos) << line;
        EXPECT_EQ(line.substr(peer_end + 1, line.find(" duration=") - peer_end - 1), via + "answer=" + call.answer);
    }
}

}  // namespace
