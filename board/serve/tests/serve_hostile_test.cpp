// Hostile modules behind every door: a node confines itself before its
// module runs, its constructors included, so a module that opens a file
// (by this architecture's numbers or by i386's or x32's), makes a socket,
// forks or executes a shell is ended where it stands; its caller reads the
// apology, the log names the call, and nothing was read, connected or started. A
// node holds no secret either: the SSH host key is in no node's memory,
// whatever door its caller came by.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "serve_fixture.h"
#include "ssh_client.h"
#include "web_client.h"

namespace {

// Calls the server by `door` and waits until the caller's screen shows
// `text`; the whole screen, as rows, when it does, else "".
std::string hostile_call_shows(DoorServer& hostile, const std::string& door, const std::string& text,
                               int timeout_ms = SERVE_WAIT_MS) {
    const auto rows = [](const TestTerminal& screen) {
        std::string all;
        for (int row = 0; row < 24; ++row) all += test_terminal_row_text(screen, row) + "\n";
        return all;
    };
    if (door == "telnet") {
        TelnetCaller caller;
        if (!caller_connect(caller, hostile.server.port) || !caller_shows_text(caller, text, timeout_ms)) return "";
        return rows(caller.screen);
    }
    if (door == "ssh") {
        SshClient caller;
        if (!ssh_client_call(caller, hostile.ssh_port) || !ssh_client_shows(caller, text, timeout_ms)) return "";
        return rows(caller.screen);
    }
    WebClient caller;
    if (!web_client_call(caller, hostile.web_port) || !web_client_shows(caller, text, timeout_ms)) return "";
    return rows(caller.screen);
}

// The log line of the next call that ended, from its via or its outcome on.
std::string hostile_next_end(DoorServer& hostile) {
    const std::string line = serve_next_line(hostile.server, SERVE_WAIT_MS);
    const size_t from = line.find(" via=") != std::string::npos ? line.find(" via=") : line.find(" ended=");
    return from == std::string::npos ? line : line.substr(from + 1, line.find(" duration=") - from - 1);
}

constexpr const char* APOLOGY = "Sorry, the prompt stopped answering";
const char* const DOORS[] = {"telnet", "ssh", "web"};

// A listener of the test's own on a free loopback port; its port in `port`.
int hostile_listener(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

TEST(ServeHostile, AConfinedNodeEndsAModuleThatReachesBeyondItsCaller) {
    int listener_port = 0;
    const int listener = hostile_listener(listener_port);
    ASSERT_GE(listener, 0);
    struct Case {
        const char* name;
        const char* module;
        std::function<std::vector<std::string>(const std::string& folder)> arguments;
        std::string ended;  // how the log ends the call
        std::function<bool(const std::string& folder, const std::string& screen)> left_nothing;
    };
    const auto none = [](const std::string&) { return std::vector<std::string>{}; };
    const auto no_passwd = [](const std::string&, const std::string& screen) {
        return screen.find("root:") == std::string::npos;
    };
    const std::string forbidden = "ended=forbidden reason=";
    const Case cases[] = {
        {"open /etc/passwd", HOSTILE_OPEN, none, forbidden + "openat", no_passwd},
        // A constructor runs in the node's run, confined and guarded as the module's own code.
        {"a constructor's open of /etc/passwd", HOSTILE_CONSTRUCTOR_OPEN, none, forbidden + "openat", no_passwd},
        {"a constructor that spins", HOSTILE_CONSTRUCTOR_SPIN,
         [](const std::string&) { return std::vector<std::string>{"--watchdog", "1"}; }, "ended=watchdog",
         [](const std::string&, const std::string&) { return true; }},
        // The module would connect to a listener on this machine: nothing may reach it.
        {"connect", HOSTILE_CONNECT,
         [&](const std::string&) { return std::vector<std::string>{std::to_string(listener_port)}; },
         forbidden + "socket",
         [&](const std::string&, const std::string& screen) {
             const int reached = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
             if (reached >= 0) close(reached);
             return reached < 0 && screen.find("connect") == std::string::npos;
         }},
        {"fork", HOSTILE_FORK, [](const std::string& folder) { return std::vector<std::string>{folder + "/forked"}; },
         forbidden + "clone", [](const std::string& folder, const std::string&) { return access((folder + "/forked").c_str(), F_OK) != 0; }},
        {"execve /bin/sh", HOSTILE_EXEC,
         [](const std::string& folder) { return std::vector<std::string>{folder + "/executed"}; }, forbidden + "execve",
         [](const std::string& folder, const std::string&) { return access((folder + "/executed").c_str(), F_OK) != 0; }},
        // The same open through the numbers of another architecture: i386's int 0x80 and x32's.
        {"open /etc/passwd through int 0x80", HOSTILE_INT80, none, forbidden + "open", no_passwd},
        {"openat /etc/passwd in x32's numbers", HOSTILE_X32, none, forbidden + "\"system call 1073742081\"", no_passwd},
        // Taking SIGSYS for itself first changes nothing.
        {"ignore SIGSYS, then open /etc/passwd", HOSTILE_SIGSYS_IGNORE, none, forbidden + "openat", no_passwd},
        {"handle SIGSYS, then open /etc/passwd", HOSTILE_SIGSYS_HANDLE, none, forbidden + "openat",
         [](const std::string&, const std::string& screen) { return screen.find("skipped") == std::string::npos; }},
        {"search its memory", HOSTILE_MEMORY, [](const std::string&) { return std::vector<std::string>{"626f617264"}; },
         forbidden + "openat", [](const std::string&, const std::string& screen) { return screen.find("found") == std::string::npos; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoorServer hostile;
        ASSERT_TRUE(door_server_started(hostile, c.module, c.arguments(hostile.folder)));
        for (const char* door : DOORS) {
            SCOPED_TRACE(door);
            const std::string screen = hostile_call_shows(hostile, door, APOLOGY);
            EXPECT_NE(screen, "");
            EXPECT_TRUE(c.left_nothing(hostile.folder, screen)) << screen;
            const std::string via = std::string(door) == "telnet" ? "" : "via=" + std::string(door) + " ";
            EXPECT_EQ(hostile_next_end(hostile), via + c.ended);
        }
        // The server goes on: the next caller is served as the first was.
        EXPECT_NE(hostile_call_shows(hostile, "telnet", APOLOGY), "");
    }
    close(listener);
}

TEST(ServeHostile, TheKernelEndsANodeWhoseModuleDefeatsItsWatchdogOrTakesAllItsMemory) {
    // A watchdog of 1 s: the node's CPU bound is 3 s, killed at 4 s.
    const std::vector<std::string> bounds = {"--watchdog", "1", "--max-memory", "16M"};
    struct Case {
        const char* name;
        const char* module;
        const char* ended;
        bool apology;  // the node itself ends the run and says so; else the kernel kills the node, caller and all
    };
    const Case cases[] = {
        // The filter refuses the change: the watchdog's looks go on.
        {"ignore SIGPROF", HOSTILE_LIMITS_IGNORE, "ended=watchdog", true},
        // The looks stop; the CPU bound's SIGXCPU ends the run as the watchdog would.
        {"stop the watchdog's timer", HOSTILE_LIMITS_TIMER, "ended=watchdog", true},
        // Neither signal comes through: the kernel kills the node at the hard bound.
        {"block SIGPROF and SIGXCPU", HOSTILE_LIMITS_BLOCK, "ended=watchdog", false},
        {"allocate 2 GB", HOSTILE_LIMITS_ALLOCATE, "ended=memory", false},
    };
    // A crash ends a sanitized node by its signal, not by the sanitizer's
    // report (which reads /proc, which a confined node may not).
    const auto plain_allocator = [] {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string ours = "handle_segv=0";
        setenv("ASAN_OPTIONS", sanitizer == nullptr ? ours.c_str() : (std::string(sanitizer) + ":" + ours).c_str(), 1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoorServer hostile;
        ASSERT_TRUE(door_server_started(hostile, c.module, bounds, plain_allocator));
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, hostile.server.port));
        if (c.apology) {
            EXPECT_TRUE(caller_shows_text(caller, APOLOGY, 2 * SERVE_WAIT_MS));
        } else {
            EXPECT_TRUE(caller_wait_closed(caller, 2 * SERVE_WAIT_MS));
        }
        const std::string screen = test_terminal_row_text(caller.screen, 0) + test_terminal_row_text(caller.screen, 1);
        EXPECT_EQ(screen.find("spun"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("allocated"), std::string::npos) << screen;
        EXPECT_EQ(hostile_next_end(hostile), c.ended);
        // The server goes on: the next caller has a node, whose call ends the same way.
        TelnetCaller next;
        ASSERT_TRUE(caller_connect(next, hostile.server.port));
        EXPECT_EQ(hostile_next_end(hostile), c.ended);
    }
}

// The private part of an OpenSSH Ed25519 key file, as hex: the 32 bytes
// of its seed; "" when the file holds no such key.
std::string hostile_key_seed_hex(const std::string& path) {
    std::ifstream file(path);
    std::string line, text;
    while (std::getline(file, line))
        if (!line.starts_with("-----")) text += line;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos) continue;
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count & 0xFF);
        }
    }
    // The private key is a string of 64 bytes: the seed, then the public key given before it.
    const std::string length64("\0\0\0\x40", 4);
    for (size_t at = bytes.find(length64); at != std::string::npos; at = bytes.find(length64, at + 1)) {
        if (at + 4 + 64 > bytes.size()) break;
        const std::string pair = bytes.substr(at + 4, 64);
        if (bytes.find(pair.substr(32)) >= at) continue;
        std::string hex;
        char digits[3];
        for (size_t i = 0; i < 32; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(pair[i]));
            hex += digits;
        }
        return hex;
    }
    return "";
}

TEST(ServeHostile, NoNodeHoldsTheSshHostKeyWhateverDoorItsCallerCameBy) {
    // A first start makes the key; its seed is then searched for, unconfined, in a node of every door.
    DoorServer maker;
    ASSERT_TRUE(door_server_started(maker, HOSTILE_MEMORY, {"00"}));
    EXPECT_EQ(serve_stop(maker.server, SERVE_WAIT_MS), 0);
    const std::string seed = hostile_key_seed_hex(maker.folder + "/host_key");
    ASSERT_EQ(seed.size(), 64u);
    struct Case {
        const char* name;
        std::string needle;
        const char* shown;
    };
    const Case cases[] = {
        {"the host key's seed", seed, "not found"},
        // The search is real: the node's own question is found.
        {"the question", "5069636b3a", "found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoorServer hostile;
        ASSERT_EQ(std::system(("cp -p '" + maker.folder + "/host_key' '" + hostile.folder + "/'").c_str()), 0);
        // A search of the whole memory takes seconds of the module's own code in a sanitized build.
        ASSERT_TRUE(door_server_started(hostile, HOSTILE_MEMORY, {c.needle, "--no-confine", "--watchdog", "0"}));
        EXPECT_TRUE(serve_next_line(hostile.server, SERVE_WAIT_MS).starts_with("nodes are not confined (--no-confine)"));
        for (const char* door : DOORS) {
            SCOPED_TRACE(door);
            const std::string screen = hostile_call_shows(hostile, door, "found", 6 * SERVE_WAIT_MS);
            EXPECT_NE(screen.find(std::string("memory: ") + c.shown), std::string::npos) << screen;
        }
    }
}

// The log lines of the next `count` calls that end, whole.
std::vector<std::string> hostile_next_lines(ServeProcess& server, size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        const std::string line = serve_next_line(server, SERVE_WAIT_MS);
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

TEST(ServeHostile, AnUnconfinedNodeWhoseChildHoldsItsChannelIsLoggedAndTheServerGoesOn) {
    DoorServer hostile;
    ASSERT_TRUE(door_server_started(hostile, HOSTILE_FORK, {hostile.folder + "/forked", "linger", "--no-confine"}));
    EXPECT_TRUE(serve_next_line(hostile.server, SERVE_WAIT_MS).starts_with("nodes are not confined (--no-confine)"));
    // The node ends; its child lives on with the node's channel open, and the server logs the call all the same.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_NE(hostile_call_shows(hostile, "telnet", "Your answer: k"), "");
        EXPECT_NE(hostile_next_end(hostile).find("answer=k"), std::string::npos);
    }
}

// One sample of the metrics the server at `address` serves; "" when it has none.
std::string hostile_metric(const std::string& address, const std::string& name) {
    std::FILE* pipe = popen(("curl -s http://" + address + "/metrics").c_str(), "r");
    if (pipe == nullptr) return "";
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? "" : text.substr(at + name.size() + 2, text.find('\n', at + 1) - at - name.size() - 2);
}

TEST(ServeHostile, ANodeSpeaksForItsOwnCallAloneAndAForgerIsEnded) {
    struct Case {
        const char* deed;
        const char* forger_ends;  // the forger's call as the log ends it
        const char* answered;     // the telnet calls the metrics count as answered
    };
    const Case cases[] = {
        {"ended", "ended=failed reason=\"node ran past its call's end\"", "2"},
        {"arrived", "ended=failed reason=\"node broke its channel\"", "2"},
        {"started", "ended=failed reason=\"node broke its channel\"", "2"},
        {"flood", "ended=failed reason=\"node broke its channel\"", "2"},
        {"log", "ended=failed reason=\"node broke its channel\"", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deed);
        ServeProcess server;
        // The server's standard error is its log too, as under systemd.
        ASSERT_TRUE(serve_start(server, HOSTILE_FORGE,
                                {c.deed, "--nodes", "2", "--per-peer", "2", "--limit", "close-drain=100ms",
                                 "--metrics", "127.0.0.1:0"},
                                [] { dup2(STDOUT_FILENO, STDERR_FILENO); }));
        const std::string said = serve_next_line(server, SERVE_WAIT_MS);  // "listening on ADDRESS (metrics)"
        ASSERT_TRUE(said.ends_with(" (metrics)")) << said;
        const std::string metrics = said.substr(13, said.find(' ', 13) - 13);
        TelnetCaller forger;
        ASSERT_TRUE(caller_connect(forger, server.port));
        ASSERT_TRUE(caller_shows_text(forger, "hostile-forge:"));
        caller_send(forger, "f");
        // The forger's call ends, logged as its own, from its own address.
        std::vector<std::string> lines = hostile_next_lines(server, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" peer=127.0.0.1:"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.forger_ends), std::string::npos) << lines[0];
        // The two nodes serve two callers of that address, the third reads that all are busy.
        TelnetCaller first, second, third;
        for (TelnetCaller* caller : {&first, &second}) {
            ASSERT_TRUE(caller_connect(*caller, server.port));
            ASSERT_TRUE(caller_shows_text(*caller, "hostile-forge:"));
        }
        ASSERT_TRUE(caller_connect(third, server.port));
        EXPECT_TRUE(caller_shows_text(third, "All nodes are busy"));
        for (TelnetCaller* caller : {&first, &second}) {
            caller_send(*caller, "x");
            EXPECT_TRUE(caller_shows_text(*caller, "Your answer: k"));
        }
        const std::vector<std::string> after = hostile_next_lines(server, 3);
        ASSERT_EQ(after.size(), 3u);
        lines.insert(lines.end(), after.begin(), after.end());
        std::multiset<std::string> nodes;
        for (const std::string& line : after) {
            if (line.find("ended=busy") != std::string::npos) continue;
            EXPECT_NE(line.find("answer=k"), std::string::npos) << line;
            nodes.insert(line.substr(0, line.find(' ')));
        }
        EXPECT_EQ(nodes, (std::multiset<std::string>{"node=1", "node=2"}));
        // The metrics count the calls as they went, nothing of what was forged.
        EXPECT_EQ(hostile_metric(metrics, "board_nodes_in_use"), "0");
        EXPECT_EQ(hostile_metric(metrics, "board_calls_total{door=\"telnet\",ended=\"answered\"}"), c.answered);
        EXPECT_EQ(hostile_metric(metrics, "board_answers_total{letter=\"y\"}"), "");
        EXPECT_EQ(serve_stop(server, SERVE_WAIT_MS), 0);
        // Nothing the forger wrote is in the log: no forged address, no forged line.
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("6.6.6.6"), std::string::npos) << line;
            EXPECT_EQ(line.find("10.9.9.9"), std::string::npos) << line;
        }
    }
}

}  // namespace
