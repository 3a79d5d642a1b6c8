// The sysop's commands through the real programs: `board nodes`, `board
// hangup N` and `board watch N` against a server with telnet, SSH and web
// callers, on its control socket (--control), and what the metrics count of
// them; who may use it; clients who say nothing or read nothing never slow a caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <regex>

#include "board/port/control_message.h"
#include "board/serve/serve_control.h"
#include "metrics_scraper.h"
#include "serve_fixture.h"
#include "ssh_client.h"
#include "web_client.h"

namespace {

// The user a second sysop is taken to be: nobody.
constexpr uid_t CONTROL_OTHER_USER = 65534;

// A server with all three doors, a control socket in its scratch folder and a metrics endpoint.
struct ControlServer {
    DoorServer doors;
    std::string control;  // the control socket's path
    std::string metrics;  // the metrics' URL
};

// Starts the server of `control` with `options` and reads its metrics' and its control socket's log lines.
::testing::AssertionResult control_server_started(ControlServer& server, const std::vector<std::string>& options = {}) {
    server.control = server.doors.folder + "/control";
    std::vector<std::string> words = {"--control", server.control, "--metrics", "127.0.0.1:0"};
    words.insert(words.end(), options.begin(), options.end());
    const auto started = door_server_started(server.doors, serve_module(BAR_JNC.module), words);
    if (!started) return started;
    const int metrics_port = scraper_port(serve_next_line(server.doors.server, SERVE_WAIT_MS));
    if (metrics_port == 0) return ::testing::AssertionFailure() << "no metrics line";
    server.metrics = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
    const std::string line = serve_next_line(server.doors.server, SERVE_WAIT_MS);
    if (line != "control socket at " + server.control + " (board nodes, hangup, watch)")
        return ::testing::AssertionFailure() << "no control line, but: " << line;
    return ::testing::AssertionSuccess();
}

// What a sysop's command printed, and its exit status.
struct SysopRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs `board WORDS...` to its end (`in_child` run in its process first).
SysopRun sysop_run(const std::vector<std::string>& words, const std::function<void()>& in_child = {}) {
    SysopRun run;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return run;
    std::vector<std::string> all = {BOARD_PROGRAM};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : all) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (in_child) in_child();
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    for (const auto& [fd, text] : {std::pair{out[0], &run.out}, std::pair{err[0], &run.err}}) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
        close(fd);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The calls `board nodes --json` lists, by door.
std::map<std::string, nlohmann::json> control_calls(const ControlServer& server) {
    const SysopRun run = sysop_run({"nodes", "--control", server.control, "--json"});
    std::map<std::string, nlohmann::json> calls;
    const nlohmann::json list = nlohmann::json::parse(run.out, nullptr, false);
    if (!list.is_array()) return calls;
    for (const nlohmann::json& call : list) calls[call.value("door", "")] = call;
    return calls;
}

// A caller at each door of the server, each seeing its bar.
struct ThreeCallers {
    TelnetCaller telnet;
    SshClient ssh;
    WebClient web;
};

// Calls every door of `server` and waits until each caller sees its bar.
::testing::AssertionResult control_callers_call(ThreeCallers& callers, ControlServer& server) {
    if (!caller_connect(callers.telnet, server.doors.server.port) || !caller_shows_first_bar(callers.telnet, BAR_JNC))
        return ::testing::AssertionFailure() << "the telnet caller sees no bar";
    if (!ssh_client_call(callers.ssh, server.doors.ssh_port) || !ssh_client_shows(callers.ssh, "Cont", SERVE_WAIT_MS))
        return ::testing::AssertionFailure() << "the SSH caller sees no bar";
    if (!web_client_call(callers.web, server.doors.web_port) || !web_client_shows(callers.web, "Cont", SERVE_WAIT_MS))
        return ::testing::AssertionFailure() << "the web caller sees no bar";
    return ::testing::AssertionSuccess();
}

// The node number of the call at `door`; 0 when none is listed.
int control_node_of(const ControlServer& server, const std::string& door) {
    const auto calls = control_calls(server);
    const auto found = calls.find(door);
    return found == calls.end() ? 0 : found->second.value("node", 0);
}

// The next log line that is no call's start, without its peer's port and duration.
std::string control_next_line(ServeProcess& server) {
    const std::string line = serve_next_line(server, SERVE_WAIT_MS);
    static const std::regex form("(node=[0-9]+) peer=[0-9.]+:[0-9]+ (.*?)( duration=.*)?");
    std::smatch match;
    return std::regex_match(line, match, form) ? match[1].str() + " " + match[2].str() : line;
}

TEST(ServeControl, NodesListsTheCallsOfEveryDoorAsATableAndAsJson) {
    ControlServer server;
    ASSERT_TRUE(control_server_started(server));
    const SysopRun none = sysop_run({"nodes", "--control", server.control});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "NODE  DOOR  PEER  USER/AGENT  TERM  SIZE  SINCE  STATE\n");
    ThreeCallers callers;
    ASSERT_TRUE(control_callers_call(callers, server));

    const auto calls = control_calls(server);
    ASSERT_EQ(calls.size(), 3u);
    std::set<int> numbers;
    for (const auto& [door, call] : calls) {
        SCOPED_TRACE(door);
        numbers.insert(call.value("node", 0));
        EXPECT_TRUE(call.value("peer", "").starts_with("127.0.0.1:"));
        EXPECT_EQ(call.value("state", ""), "waiting");
        EXPECT_TRUE(std::regex_match(call.value("since", ""), std::regex("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z")));
        EXPECT_LT(call.value("seconds", 99), 60);
    }
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(calls.at("ssh").value("user", ""), "guest");
    EXPECT_EQ(calls.at("ssh").value("term", ""), "xterm");
    EXPECT_EQ(calls.at("ssh").value("columns", 0), 80);
    EXPECT_EQ(calls.at("ssh").value("rows", 0), 24);
    EXPECT_FALSE(calls.at("telnet").contains("user"));

    const SysopRun table = sysop_run({"nodes", "--control", server.control});
    EXPECT_EQ(table.status, 0) << table.err;
    const std::regex ssh_row("\\n" + std::to_string(calls.at("ssh").value("node", 0)) +
                             " +ssh +127\\.0\\.0\\.1:[0-9]+ +guest +xterm +80x24 +[-0-9T:.Z]+ +waiting\\n");
    EXPECT_TRUE(std::regex_search(table.out, ssh_row)) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\\n[0-9] +web +127\\.0\\.0\\.1:[0-9]+ "))) << table.out;
}

TEST(ServeControl, HangupEndsOneCallWithTheFarewellAndTheOthersGoOn) {
    struct Case {
        const char* door;
        const char* via;  // as the log shows it
    };
    const Case cases[] = {{"telnet", ""}, {"ssh", "via=ssh "}, {"web", "via=web "}};
    ControlServer server;
    ASSERT_TRUE(control_server_started(server, {"--hangup-farewell", "Node %n is closed by the sysop."}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.door);
        ThreeCallers callers;
        ASSERT_TRUE(control_callers_call(callers, server));
        const int node = control_node_of(server, c.door);
        ASSERT_NE(node, 0);
        const SysopRun run = sysop_run({"hangup", std::to_string(node), "--control", server.control});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "node " + std::to_string(node) + " is hung up on\n");
        const std::string farewell = "Node " + std::to_string(node) + " is closed by the sysop.";
        const std::string door = c.door;
        if (door == "telnet") {
            EXPECT_TRUE(caller_shows_text(callers.telnet, farewell));
            EXPECT_TRUE(caller_wait_closed(callers.telnet, SERVE_WAIT_MS));
        } else if (door == "ssh") {
            EXPECT_TRUE(ssh_client_shows(callers.ssh, farewell, SERVE_WAIT_MS));
        } else {
            EXPECT_TRUE(web_client_shows(callers.web, farewell, SERVE_WAIT_MS));
        }
        const std::string at = "node=" + std::to_string(node) + " ";
        EXPECT_EQ(control_next_line(server.doors.server), at + c.via + "event=hangup");
        // The others go on: each still answers.
        if (door != "telnet") {
            caller_send(callers.telnet, "\r");
            EXPECT_TRUE(caller_shows_text(callers.telnet, "Your answer: j"));
        }
        if (door != "ssh") {
            ssh_client_send(callers.ssh, "\r");
            EXPECT_TRUE(ssh_client_shows(callers.ssh, "Your answer: j", SERVE_WAIT_MS));
        }
        if (door != "web") {
            web_client_send(callers.web, "\r");
            EXPECT_TRUE(web_client_shows(callers.web, "Your answer: j", SERVE_WAIT_MS));
        }
        // The three calls' lines, in the order their processes ended.
        int hung_up = 0, answered = 0;
        for (int i = 0; i < 3; ++i) {
            const std::string line = control_next_line(server.doors.server);
            hung_up += line == at + c.via + "ended=sysop";
            answered += line.find(" answer=j") != std::string::npos;
        }
        EXPECT_EQ(hung_up, 1);
        EXPECT_EQ(answered, 2);
        // The metrics count the hang-up as the sysop's, as the log does, never as failed.
        const std::string scrape = scraper_fetch(server.metrics);
        const std::string calls = std::string("board_calls_total{door=\"") + c.door + "\",ended=";
        EXPECT_EQ(scraper_sample(scrape, calls + "\"sysop\"}"), "1") << scrape;
        EXPECT_EQ(scraper_sample(scrape, calls + "\"failed\"}"), "0") << scrape;
    }
    const SysopRun gone = sysop_run({"hangup", "9", "--control", server.control});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "board hangup: node 9 has no call now (board nodes lists the calls)\n");
}

// A `board watch` of the tests: its output fed to a terminal of its own.
struct Watcher {
    pid_t pid = -1;
    int out = -1;
    std::string bytes;  // every byte it wrote
    TestTerminal screen{25, 80};

    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// Starts `board watch NODE --control PATH`, its output read by the test.
bool watcher_start(Watcher& watcher, const std::string& control, int node) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    watcher.pid = fork();
    if (watcher.pid == 0) {
        dup2(ends[1], STDOUT_FILENO);
        // No terminal: the watch draws to the test's pipe, and what it says at its end goes nowhere.
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDERR_FILENO);
        execl(BOARD_PROGRAM, BOARD_PROGRAM, "watch", std::to_string(node).c_str(), "--control", control.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    watcher.out = ends[0];
    return watcher.pid > 0;
}

// Reads what the watcher writes until `done` holds of its screen or
// `timeout_ms` passes; true when it held.
bool watcher_wait(Watcher& watcher, const std::function<bool(const Watcher&)>& done, int timeout_ms = SERVE_WAIT_MS) {
    const int64_t deadline = caller_now_ms() + timeout_ms;
    while (!done(watcher)) {
        const int64_t left = deadline - caller_now_ms();
        if (left <= 0) return false;
        pollfd ready{watcher.out, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[8192];
        const ssize_t n = read(watcher.out, buffer, sizeof buffer);
        if (n <= 0) return done(watcher);
        watcher.bytes.append(buffer, static_cast<size_t>(n));
        test_terminal_feed(watcher.screen, std::string_view(buffer, static_cast<size_t>(n)));
    }
    return true;
}

// Waits for the watcher's end: its exit status, -1 when it did not end in time.
int watcher_end(Watcher& watcher) {
    watcher_wait(watcher, [](const Watcher&) { return false; }, SERVE_WAIT_MS / 4);
    for (int64_t deadline = caller_now_ms() + SERVE_WAIT_MS; caller_now_ms() < deadline; usleep(10000)) {
        int status = 0;
        if (waitpid(watcher.pid, &status, WNOHANG) != watcher.pid) continue;
        watcher.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
}

// True when the watcher shows the bar of bar-jnc with `option` current.
bool watcher_shows_bar(Watcher& watcher, int option) {
    return watcher_wait(watcher, [&](const Watcher& w) {
        return serve_bar_difference(w.screen, *BAR_JNC.texts, option).empty();
    });
}

// The terminal handed back: the alternate screen left, the cursor shown, at the very end of the output.
constexpr std::string_view WATCH_HANDBACK = "\x1b[0m\x1b[?25h\x1b[?1049l";

TEST(ServeControl, WatchShowsTheNodesScreenLiveAndTheWatchedCallStillAnswers) {
    ControlServer server;
    ASSERT_TRUE(control_server_started(server));
    ThreeCallers callers;
    ASSERT_TRUE(control_callers_call(callers, server));
    for (const char* door : {"ssh", "telnet"}) {
        SCOPED_TRACE(door);
        const int node = control_node_of(server, door);
        const std::string at = "node=" + std::to_string(node) + " " + (door == std::string("ssh") ? "via=ssh " : "");
        Watcher watcher;
        ASSERT_TRUE(watcher_start(watcher, server.control, node));
        EXPECT_TRUE(watcher_shows_bar(watcher, 1));
        EXPECT_EQ(control_next_line(server.doors.server), at + "event=watch");
        // A second watcher of the same node is refused.
        const SysopRun second = sysop_run({"watch", std::to_string(node), "--control", server.control});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "board watch: node " + std::to_string(node) + " is watched already\n");
        if (door == std::string("ssh")) {
            ssh_client_send(callers.ssh, "\x1b[C");
            EXPECT_TRUE(watcher_shows_bar(watcher, 2));
            ssh_client_send(callers.ssh, "\r");
            EXPECT_TRUE(ssh_client_shows(callers.ssh, "Your answer: n", SERVE_WAIT_MS));
            EXPECT_EQ(control_next_line(server.doors.server), at + "event=watch-ended");
            EXPECT_EQ(control_next_line(server.doors.server), at + "answer=n");
            // The call is over: the watch ends, and the terminal is handed back.
            EXPECT_EQ(watcher_end(watcher), 0);
        } else {
            caller_send(callers.telnet, "\x1b[D");
            EXPECT_TRUE(watcher_shows_bar(watcher, 3));
            EXPECT_TRUE(caller_shows_bar(callers.telnet, *BAR_JNC.texts, 3));
            // Ctrl-C ends the watch, not the call.
            kill(watcher.pid, SIGINT);
            EXPECT_EQ(watcher_end(watcher), 0);
            EXPECT_EQ(control_next_line(server.doors.server), at + "event=watch-ended");
            caller_send(callers.telnet, "\r");
            EXPECT_TRUE(caller_shows_text(callers.telnet, "Your answer: c"));
        }
        EXPECT_TRUE(watcher.bytes.ends_with(WATCH_HANDBACK)) << watcher.bytes.substr(watcher.bytes.size() - 20);
    }
}

// A raw client of the control socket at `path`; -1 when it cannot connect.
int control_connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

// True when the server closes `fd` within `timeout_ms` (what it sent before is read and dropped).
bool control_closed_within(int fd, int timeout_ms) {
    const int64_t deadline = caller_now_ms() + timeout_ms;
    for (int64_t left = timeout_ms; left > 0; left = deadline - caller_now_ms()) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[PORT_MESSAGE_MAX];
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
}

TEST(ServeControl, AWatcherWhoReadsNothingNeverSlowsTheCallerAndGetsAFreshFullFrame) {
    ControlServer server;
    ASSERT_TRUE(control_server_started(server, {"--repeat"}));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.doors.server.port));
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    const int watcher = control_connect(server.control);
    ASSERT_GE(watcher, 0);
    ASSERT_TRUE(port_message_send(watcher, control_request(ControlType::watch, 1), 0));
    // Far more frames than the watcher's socket holds, none of them read: a
    // move at a time, each seen by the caller before the next, 301 from Ja to Nein.
    constexpr int moves = 301;
    for (int move = 1; move <= moves; ++move) {
        caller_send(caller, "\x1b[C");
        ASSERT_TRUE(caller_shows_bar(caller, *BAR_JNC.texts, move % 3 + 1)) << "move " << move;
    }
    caller_send(caller, "\r");
    EXPECT_TRUE(caller_shows_text(caller, "Your answer: n"));
    // The watcher catches up: the frames it gets end with the screen as it is now, whole.
    TestTerminal screen(25, 80);
    const std::vector<PortMessageKind> kinds = control_answer_kinds();
    size_t frames = 0;
    for (;;) {
        pollfd ready{watcher, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) break;
        PortMessage frame;
        if (port_message_read(watcher, kinds, frame, 0) != PortRead::taken) break;
        ++frames;
        test_terminal_feed(screen, frame.fields[0]);
    }
    EXPECT_LT(frames, static_cast<size_t>(moves));
    EXPECT_TRUE(test_terminal_contains(screen, "Your answer: n"));
    EXPECT_TRUE(serve_bar_difference(screen, *BAR_JNC.texts, 1, 3).empty()) << serve_bar_difference(screen, *BAR_JNC.texts, 1, 3);
    close(watcher);
}

TEST(ServeControl, SilentClientsNeverHoldUpCallersAndAreDroppedAtTheLimit) {
    ControlServer server;
    ASSERT_TRUE(control_server_started(server, {"--limit", "control=300ms"}));
    std::vector<int> silent;
    for (size_t i = 0; i < SERVE_CONTROLS_MAX; ++i) silent.push_back(control_connect(server.control));
    // One more than the server serves at once is told so.
    const SysopRun busy = sysop_run({"nodes", "--control", server.control});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("control connections at once"), std::string::npos) << busy.err;
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.doors.server.port));
    EXPECT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    for (const int fd : silent) {
        EXPECT_TRUE(control_closed_within(fd, SERVE_WAIT_MS));
        close(fd);
    }
    EXPECT_EQ(sysop_run({"nodes", "--control", server.control}).status, 0);
}

TEST(ServeControl, AnotherUserIsRefusedWithAClearMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run the client as another user (nobody) here";
    ControlServer server;
    ASSERT_TRUE(control_server_started(server));
    // The socket is opened to all, as a careless group would: the server's own check is what refuses.
    chmod(server.doors.folder.c_str(), 0755);
    chmod(server.control.c_str(), 0666);
    const auto as_nobody = [] {
        if (setgroups(0, nullptr) != 0 || setgid(CONTROL_OTHER_USER) != 0 || setuid(CONTROL_OTHER_USER) != 0) _exit(126);
    };
    const SysopRun run = sysop_run({"nodes", "--control", server.control}, as_nobody);
    if (run.status == 126 || run.status == 127)
        GTEST_SKIP() << "the client cannot run as nobody here (status " << run.status << ")";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "board nodes: the server's control is for its own user (uid 0) and root only, not for uid 65534\n");
    EXPECT_EQ(run.out, "");
    // Without the server's leave, the socket's mode keeps them out before any word.
    chmod(server.control.c_str(), 0660);
    const SysopRun kept_out = sysop_run({"hangup", "1", "--control", server.control}, as_nobody);
    EXPECT_EQ(kept_out.status, 2);
    EXPECT_NE(kept_out.err.find("Permission denied (it is for the server's user and group)"), std::string::npos)
        << kept_out.err;
}

TEST(ServeControl, TheSocketIsOwnerAndGroupOnlyAndAStaleOneIsReplaced) {
    const std::string folder = "/tmp/board-control-XXXXXX";
    std::string made = folder;
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    const std::string path = made + "/control";
    // What a server killed outright leaves: a socket file nobody answers on.
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(stale);
    {
        ServeProcess first;
        ASSERT_TRUE(serve_start(first, serve_module(BAR_JNC.module), {"--control", path}));
        EXPECT_EQ(serve_next_line(first, SERVE_WAIT_MS), "control socket at " + path + " (board nodes, hangup, watch)");
        struct stat made_socket{};
        ASSERT_EQ(stat(path.c_str(), &made_socket), 0);
        EXPECT_EQ(made_socket.st_mode & 0777, 0660u);
        // A second server is refused the path while the first answers there.
        const SysopRun second = sysop_run({"serve", serve_module(BAR_JNC.module), "--listen", "127.0.0.1:0",
                                           "--control", path});
        EXPECT_EQ(second.status, 2);
        EXPECT_EQ(second.err, "board serve: --control " + path + ": another server answers there\n");
        EXPECT_EQ(serve_stop(first, SERVE_WAIT_MS), 0);
    }
    // The server removes its socket at its end.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    const SysopRun none = sysop_run({"nodes", "--control", path});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "board nodes: cannot reach the server's control socket " + path +
                            ": there is none (is board serve running with --control " + path + "?)\n");
    rmdir(made.c_str());
}

}  // namespace
