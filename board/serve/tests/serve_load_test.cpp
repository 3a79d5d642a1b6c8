// `board serve` under load, on loopback and bounded: a hundred callers at
// once, each with its own keys and its own answer; one more turned away;
// callers who drop mid-prompt leave no node behind; connections silent
// before their PROXY header hold a bounded number of the server's processes
// and give them back; a flood of keys never grows its node. Every caller
// comes from 127.0.0.1, so the servers take them with no --per-peer limit.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>
#include <memory>

#include "board/node/node_connection.h"
#include "board/serve/serve_state.h"
#include "serve_fixture.h"

namespace {

constexpr int WAIT_MS = 20000;  // generous: a hundred sanitized nodes on two cores still make it
constexpr int CALLERS = 100;

// The caller's own port, as the call log names its peer.
int local_port(const TelnetCaller& caller) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(caller.socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Caller i's keys for bar-jnc and the answer they give: some Rights from
// option 1, then Enter in either telnet form, or now and then a hotkey.
std::pair<std::string, char> keys_of(int i) {
    if (i % 7 == 0) return {"\x1b[C" + std::string(1, static_cast<char>(BAR_JNC.hotkeys[1] + 32)), BAR_JNC.answers[1]};
    std::string keys;
    for (int k = 0; k < i % 3; ++k) keys += "\x1b[C";
    keys += i % 2 ? std::string("\r\n") : std::string("\r\0", 2);
    return {keys, BAR_JNC.answers[i % 3]};
}

// The peer port and outcome of a call log line.
std::pair<int, std::string> port_and_outcome(const std::string& line) {
    const size_t peer = line.find("peer=127.0.0.1:");
    const size_t space = line.find(' ', peer);
    const size_t duration = line.find(" duration=");
    if (peer == std::string::npos || space == std::string::npos || duration == std::string::npos) return {0, line};
    return {std::stoi(line.substr(peer + 15, space - peer - 15)), line.substr(space + 1, duration - space - 1)};
}

TEST(ServeLoad, HundredCallersAtOnceEachGetTheirOwnAnswer) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--nodes", std::to_string(CALLERS), "--per-peer", "0"}));
    std::vector<std::unique_ptr<TelnetCaller>> callers;
    std::map<int, char> answer_by_port;
    for (int i = 0; i < CALLERS; ++i) {
        callers.push_back(std::make_unique<TelnetCaller>());
        ASSERT_TRUE(caller_connect(*callers.back(), server.port));
        answer_by_port[local_port(*callers.back())] = keys_of(i).second;
    }
    for (auto& caller : callers) ASSERT_TRUE(caller_shows_first_bar(*caller, BAR_JNC, WAIT_MS));
    EXPECT_EQ(serve_nodes(server).size(), static_cast<size_t>(CALLERS));

    {
        TelnetCaller beyond;
        ASSERT_TRUE(caller_connect(beyond, server.port));
        EXPECT_TRUE(caller_wait_closed(beyond, WAIT_MS));
        EXPECT_EQ(beyond.data, "All nodes are busy, please call again later.\r\n");
    }
    const auto [busy_port, busy_outcome] = port_and_outcome(serve_next_line(server, WAIT_MS));
    EXPECT_EQ(busy_outcome, "ended=busy");

    for (int i = 0; i < CALLERS; ++i) caller_send(*callers[i], keys_of(i).first);
    for (int i = 0; i < CALLERS; ++i) {
        EXPECT_TRUE(caller_shows_text(*callers[i], std::string("Your answer: ") + keys_of(i).second, WAIT_MS))
            << "caller " << i;
        EXPECT_TRUE(caller_wait_closed(*callers[i], WAIT_MS));
    }
    callers.clear();

    int logged = 0;
    for (int i = 0; i < CALLERS; ++i) {
        const auto [port, outcome] = port_and_outcome(serve_next_line(server, WAIT_MS));
        ASSERT_TRUE(answer_by_port.count(port)) << outcome;
        EXPECT_EQ(outcome, std::string("answer=") + answer_by_port[port]);
        ++logged;
    }
    EXPECT_EQ(logged, CALLERS);
}

TEST(ServeLoad, ABurstsNodesComeFromSeveralSpawnersAndEachHasItsStartedLineAndItsCallLogged) {
    constexpr int BURST = 40;
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--nodes", std::to_string(BURST), "--per-peer", "0"}));
    server.show_started = true;
    // The spawners are ready, and the callers wait in the listen queue of a
    // stopped server, which then takes them all in one go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!serve_spawners_waiting(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(serve_spawners_waiting(server));
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    std::vector<std::unique_ptr<TelnetCaller>> callers;
    for (int i = 0; i < BURST; ++i) {
        callers.push_back(std::make_unique<TelnetCaller>());
        EXPECT_TRUE(caller_connect(*callers.back(), server.port));
    }
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    for (auto& caller : callers) ASSERT_TRUE(caller_shows_first_bar(*caller, BAR_JNC, WAIT_MS));
    // The server hands callers over without waiting for a fork, so that the spawners fork side by side.
    std::set<pid_t> forked_by;
    for (const pid_t node : serve_nodes(server)) forked_by.insert(serve_parent(node));
    EXPECT_GT(forked_by.size(), 1u);
    for (auto& caller : callers) caller_send(*caller, "n");
    for (auto& caller : callers) EXPECT_TRUE(caller_wait_closed(*caller, WAIT_MS));
    callers.clear();
    // A node may report before its spawner's answer with its pid is read: no record of it is lost.
    std::set<std::string> started, answered;
    for (int i = 0; i < 2 * BURST; ++i) {
        const std::string line = serve_next_line(server, WAIT_MS);
        const std::string node = line.substr(0, line.find(' '));
        if (line.find(" event=started") != std::string::npos) started.insert(node);
        if (line.find(" answer=n ") != std::string::npos) answered.insert(node);
    }
    EXPECT_EQ(started.size(), static_cast<size_t>(BURST));
    EXPECT_EQ(answered, started);
    EXPECT_TRUE(serve_nodes(server).empty());
}

TEST(ServeLoad, CallersWhoDropMidPromptLeaveNoNodeBehind) {
    constexpr int DROPPING = 20;
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--nodes", std::to_string(DROPPING), "--per-peer", "0"}));
    {
        std::vector<std::unique_ptr<TelnetCaller>> callers;
        for (int i = 0; i < DROPPING; ++i) {
            callers.push_back(std::make_unique<TelnetCaller>());
            ASSERT_TRUE(caller_connect(*callers.back(), server.port));
        }
        for (int i = 0; i < DROPPING; ++i) {
            ASSERT_TRUE(caller_shows_first_bar(*callers[i], BAR_JNC, WAIT_MS));
            if (i % 2) caller_send(*callers[i], "\x1b");  // some drop inside the wait behind an ESC
            if (i % 4 == 3) {
                const linger reset{1, 0};  // and some with a reset instead of a close
                setsockopt(callers[i]->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
        }
        EXPECT_EQ(serve_nodes(server).size(), static_cast<size_t>(DROPPING));
    }
    for (int i = 0; i < DROPPING; ++i) EXPECT_EQ(port_and_outcome(serve_next_line(server, WAIT_MS)).second, "ended=hang-up");
    EXPECT_TRUE(serve_nodes(server).empty());
}

}  // namespace

namespace {

TEST(ServeLoad, CallersBackToBackAreNeverTurnedAwayWhileANodeIsFree) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--nodes", "16", "--per-peer", "0"}));
    // Eight callers, each calling again as soon as its call is over: never more than eight nodes are busy.
    // More calls than one spawner starts, so that a retired spawner's last nodes and a fresh one's meet;
    // the log is read meanwhile, as a sysop's pipe would be, so that the server never waits on it.
    std::atomic<int> answered{0};
    std::atomic<bool> calling{true};
    int busy = 0;
    std::thread log_reader([&] {
        for (;;) {
            const std::string line = serve_next_line(server, 200);
            if (line.find(" ended=busy ") != std::string::npos) ++busy;
            if (line.empty() && !calling) return;
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int call = 0; call < 70; ++call) {
                TelnetCaller caller;
                if (!caller_connect(caller, server.port) || !caller_shows_text(caller, "Cont")) return;
                caller_send(caller, "n");
                if (!caller_shows_text(caller, "Your answer: n")) return;
                ++answered;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    calling = false;
    log_reader.join();
    EXPECT_EQ(answered, 8 * 70);
    EXPECT_EQ(busy, 0);
}

// True when the server closes `fd` within `timeout_ms`, whatever it sent before.
bool load_closed_within(int fd, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// True when `done` holds within `timeout_ms`, looked at every 20 ms.
bool load_becomes(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ServeLoad, ConnectionsSilentBeforeTheirPROXYHeaderHoldFewProcessesAndGiveThemBack) {
    // More silent connections beyond the one node than the server tells at once that all are busy.
    constexpr size_t SILENT = 40;
    static_assert(SILENT > SERVE_GREETERS_MAX);
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--proxy-protocol", "--nodes", "1", "--limit", "proxy-header=2s"}));
    TelnetCaller holder;
    ASSERT_TRUE(caller_connect(holder, server.port));
    caller_send(holder, "PROXY TCP4 192.0.2.7 10.0.0.1 50008 2323\r\n");
    ASSERT_TRUE(caller_shows_first_bar(holder, BAR_JNC));
    // Twice: what the first round's greeters held is given back for the second's.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> silent;
        for (size_t i = 0; i < SILENT; ++i) silent.push_back(caller_dial(server.port));
        // The server's processes for callers (the holder's node and the greeters), at their most
        // over a second, half the header's limit.
        size_t most = 0;
        load_becomes([&] {
            most = std::max(most, serve_nodes(server).size());
            return false;
        }, 1000);
        EXPECT_GT(most, 1u) << "no greeter ran";
        EXPECT_LE(most, 1 + SERVE_GREETERS_MAX);
        for (const int fd : silent) {
            EXPECT_TRUE(load_closed_within(fd, WAIT_MS));
            close(fd);
        }
        // Once the greeters are gone, a caller with its header is told that all nodes are busy.
        EXPECT_TRUE(load_becomes([&] { return serve_nodes(server).size() == 1; }, WAIT_MS));
        TelnetCaller later;
        ASSERT_TRUE(caller_connect(later, server.port));
        caller_send(later, "PROXY TCP4 192.0.2.8 10.0.0.1 50010 2323\r\n");
        EXPECT_TRUE(caller_shows_text(later, "All nodes are busy"));
    }
}

// The resident memory of process `pid` in bytes (VmRSS); 0 when it is gone.
size_t load_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

TEST(ServeLoad, AFloodOfKeysNeverGrowsItsNodeBeyondAFewMegabytes) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    const std::vector<pid_t> nodes = serve_nodes(call.server);
    ASSERT_EQ(nodes.size(), 1u);
    const size_t before = load_resident_bytes(nodes[0]);
    ASSERT_GT(before, 0u);
    // Up to 32 MiB of keys that are no hotkey, over 4 s, as fast as the kernel takes them: far more
    // than the node holds for its module, and more than its module reads in that time.
    constexpr size_t FLOOD = 32u << 20;
    constexpr size_t PIECE = 64u << 10;
    constexpr auto SENDING = std::chrono::seconds(4);
    static_assert(FLOOD > 1000 * NODE_INPUT_CAPACITY);
    std::atomic<bool> sending{true};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        const std::string piece(PIECE, 'z');
        const auto start = std::chrono::steady_clock::now();
        while (sent < FLOOD && std::chrono::steady_clock::now() < start + SENDING) {
            std::this_thread::sleep_until(start + SENDING * sent.load() / FLOOD);
            const ssize_t n = send(call.caller.socket, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sending = false;
    });
    // The caller reads what the node sends meanwhile, so that nothing but the keys holds the node up.
    size_t most = before;
    while (sending) {
        most = std::max(most, load_resident_bytes(nodes[0]));
        caller_wait_until(call.caller, 20, [](TelnetCaller&) { return false; });
    }
    sender.join();
    most = std::max(most, load_resident_bytes(nodes[0]));
    // What the kernel's buffers hold of the flood is not the node's: it grew by less than 4 MiB.
    EXPECT_LT(most, before + (4u << 20)) << "from " << before << " to " << most << " bytes, " << sent << " sent";
    EXPECT_GT(sent, 16 * NODE_INPUT_CAPACITY);
}

}  // namespace
