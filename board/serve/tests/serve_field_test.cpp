// `board serve` as callers' terminals, hostile callers and careless sysops
// meet it: every key a terminal sends, and no node that a caller or a fault
// can hold.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "serve_fixture.h"
#include "testkit/module_cut.h"

using namespace std::string_literals;

namespace {

// The line the caller reads once `answer` is taken.
std::string your_answer(char answer) {
    return "Your answer: "s + answer;
}

// Waits until the server's log has a line matching `pattern`; that line, or "" when none came.
std::string log_line_matching(ServeProcess& server, const std::string& pattern, int timeout_ms = SERVE_WAIT_MS) {
    const std::regex form(pattern);
    const int64_t deadline = caller_now_ms() + timeout_ms;
    for (int64_t left = timeout_ms; left > 0; left = deadline - caller_now_ms()) {
        const std::string line = serve_next_line(server, static_cast<int>(left));
        if (std::regex_search(line, form)) return line;
    }
    return "";
}

// One row of the key table: what the caller's terminal sends, in packets
// with pauses between them, then Enter; the answer the module then gives.
struct KeyCase {
    const char* name;
    std::vector<std::string> packets;
    int pause_ms;  // between the packets
    char answer;   // bar-jnc: j (the default), n (one Right), c (one Left, or the hotkey)
};

TEST(ServeKeys, EveryKeyATerminalSendsReachesTheModuleAsItsKeyReaderKnowsIt) {
    const KeyCase cases[] = {
        {"right", {"\x1b[C"}, 0, 'n'},
        {"ctrl right", {"\x1b[1;5C"}, 0, 'n'},
        {"shift right", {"\x1b[1;2C"}, 0, 'n'},
        {"alt right", {"\x1b[1;3C"}, 0, 'n'},
        {"ss3 right", {"\x1bOC"}, 0, 'n'},
        {"ctrl left", {"\x1b[1;5D"}, 0, 'c'},
        {"ss3 left", {"\x1bOD"}, 0, 'c'},
        {"home forms", {"\x1b[H\x1b[1~\x1b[7~\x1bOH"}, 0, 'j'},
        {"end forms", {"\x1b[F\x1b[4~\x1b[8~\x1bOF"}, 0, 'j'},
        {"function keys", {"\x1bOP\x1b[15~\x1b[2~\x1b[3~\x1b[5~\x1b[6~"}, 0, 'j'},
        {"keypad in application mode", {"\x1bOj\x1bOn\x1bOy\x1bOs"}, 0, 'j'},
        {"xterm's modifyCursorKeys 3 right", {"\x1b[>1;5C"}, 0, 'n'},
        {"rxvt's shifted right", {"\x1b[c"}, 0, 'n'},
        {"rxvt's control left", {"\x1bOd"}, 0, 'c'},
        {"alt right as a leading esc", {"\x1b\x1b[C"}, 0, 'n'},
        {"a parameter past 65535 is no home", {"\x1b[C\x1b[65537~"}, 0, 'n'},
        {"mouse and focus reports", {"\x1b[M Cn\x1b[<0;3;1M\x1b[I\x1b[O"}, 0, 'j'},
        {"cursor position report", {"\x1b[12;40R"}, 0, 'j'},
        {"split across packets", {"\x1b[1", ";5", "C"}, 20, 'n'},
        {"the rest of a key 55 ms behind its esc", {"\x1b", "[1;5C"}, 55, 'n'},
        {"the rest of an ss3 key 300 ms behind its esc", {"\x1b", "OC"}, 300, 'n'},
        {"a sequence that never ends", {"\x1b[1;5"}, 0, 'j'},
        {"lone esc", {"\x1b"}, 0, 'j'},
        {"esc then a letter reads as the letter", {"\x1bn"}, 0, 'n'},
        // The caller presses Esc, then Right while the module still waits
        // behind that Esc: the module reads Esc, then Right.
        {"esc then right within the module's wait", {"\x1b", "\x1b[C"}, 200, 'n'},
    };
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC));
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, server.port));
        ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
        for (size_t i = 0; i < c.packets.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            caller_send(caller, c.packets[i]);
        }
        caller_send(caller, "\r");
        EXPECT_TRUE(caller_shows_text(caller, your_answer(c.answer)));
        EXPECT_TRUE(caller_wait_closed(caller, SERVE_WAIT_MS));
    }
}

TEST(ServeKeys, TheNodeHoldsAKeyBehindItsEscAsLongAsTheModulesEscWait) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--esc-wait", "100ms"}));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    // Past the ESC wait the ESC is the Esc key, and what follows is plain bytes: "C" is Cont's hotkey.
    caller_send(caller, "\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    caller_send(caller, "[C");
    EXPECT_TRUE(caller_shows_text(caller, your_answer('c')));
}

TEST(ServeKeys, EnterInEveryLineFormIsOneEnter) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC, {"--repeat"}));
    // Each form answers once (j), then the hotkey n; an LF or NUL taken as a second Enter would answer j twice.
    for (const std::string& enter : {"\r\n"s, "\r\0"s, "\r"s, "\n"s}) caller_send(call.caller, enter + "n");
    std::string answers;
    caller_wait_until(call.caller, SERVE_WAIT_MS, [&](TelnetCaller& c) {
        answers.clear();
        for (size_t at = 0; (at = c.data.find("Your answer: ", at)) != std::string::npos; at += 13)
            answers += c.data[at + 13];
        return answers.size() >= 8;
    });
    EXPECT_EQ(answers, "jnjnjnjn");
}

TEST(ServeKeys, KeypadAndCursorKeysAreResetToNormalModeOnConnect) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    const size_t pick = call.caller.data.find("Pick:");
    for (const char* reset : {"\x1b[?1l", "\x1b>"}) {
        const size_t at = call.caller.data.find(reset);
        EXPECT_NE(at, std::string::npos) << reset;
        EXPECT_LT(at, pick) << reset;
    }
}

// ---- no node that a caller or a fault can hold ------------------------------

// What a caller sends first that refuses the window-size and terminal-type options.
const std::string REFUSALS = {'\xff', '\xfc', 31, '\xff', '\xfc', 24};

// A plain socket to 127.0.0.1:port that receives into a small buffer: a
// caller who reads nothing fills it at once. -1 when it cannot connect.
int plain_caller(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `bytes` on a plain caller's socket.
bool plain_send(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends the refusals, then `keys` times "n" (each an answer of a --repeat
// call, and a redrawn bar to send back), until the connection fails: so much
// that a caller who reads nothing leaves its node unable to send.
std::thread flood_keys(int fd, size_t keys) {
    return std::thread([fd, keys] { plain_send(fd, REFUSALS + std::string(keys, 'n')); });
}

// True while a process of the group `group` runs (a zombie has ended).
bool group_runs(pid_t group) {
    std::error_code failed;
    for (std::filesystem::directory_iterator entry("/proc", failed), end; !failed && entry != end;
         entry.increment(failed)) {
        const std::string name = entry->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
        std::ifstream stat(entry->path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t name_end = text.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        int parent = 0, process_group = 0;
        if (std::sscanf(text.c_str() + name_end + 2, "%c %d %d", &state, &parent, &process_group) == 3 &&
            process_group == group && state != 'Z')
            return true;
    }
    return false;
}

// Waits until `done()` holds, looking every 20 ms; true when it held within `timeout_ms`.
template <typename Done>
bool eventually(Done done, int timeout_ms = SERVE_WAIT_MS) {
    for (const int64_t deadline = caller_now_ms() + timeout_ms; caller_now_ms() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

TEST(ServeField, ALongRepeatedCallEndsAndFreesItsNode) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--repeat", "--nodes", "1"}));
    constexpr int ANSWERS = 32800;
    const int fd = plain_caller(server.port);
    ASSERT_GE(fd, 0);
    std::thread keys([&] { plain_send(fd, REFUSALS + std::string(ANSWERS, 'j')); });
    // Read until the last answer is shown, counting them as they pass.
    const std::string shown = "Your answer: j";
    std::string tail;
    int answers = 0;
    char buffer[65536];
    for (ssize_t n; answers < ANSWERS && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        tail.append(buffer, static_cast<size_t>(n));
        for (size_t at = 0; (at = tail.find(shown, at)) != std::string::npos; at += shown.size()) ++answers;
        tail.erase(0, tail.size() > shown.size() ? tail.size() - shown.size() + 1 : 0);
    }
    keys.join();
    EXPECT_EQ(answers, ANSWERS);
    close(fd);
    const std::string line = log_line_matching(server, "node=1 ");
    EXPECT_NE(line.find(" answer=j,j,"), std::string::npos) << line;
    EXPECT_NE(line.find(",...+32736 ended=hang-up "), std::string::npos) << line;
    EXPECT_LE(line.size(), 1024u);
    // The one node is free again.
    ServedCall next;
    ASSERT_TRUE(caller_connect(next.caller, server.port));
    EXPECT_TRUE(caller_shows_first_bar(next.caller, BAR_JNC));
}

TEST(ServeField, EveryNodeEndsWithTheServerWhateverItIsDoing) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--repeat", "--idle-timeout", "0"}));
    // A caller who reads nothing and keeps its node busy writing to it.
    const int fd = plain_caller(server.port);
    ASSERT_GE(fd, 0);
    std::thread keys = flood_keys(fd, 1000000);
    ServedCall waiting;
    ASSERT_TRUE(caller_connect(waiting.caller, server.port));
    ASSERT_TRUE(caller_shows_first_bar(waiting.caller, BAR_JNC));
    ASSERT_TRUE(eventually([&] { return serve_nodes(server).size() == 2; }));
    const pid_t group = server.pid;
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
    EXPECT_TRUE(eventually([&] { return !group_runs(group); }));
    shutdown(fd, SHUT_RDWR);
    keys.join();
    close(fd);
}

TEST(ServeField, ACallerWhoReadsNothingIsHungUpOnWhateverTheIdleTimeSays) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--repeat", "--idle-timeout", "0", "--limit", "unread=2s"}));
    const int fd = plain_caller(server.port);
    ASSERT_GE(fd, 0);
    std::thread keys = flood_keys(fd, 1000000);
    const std::string line = log_line_matching(server, "node=1 ", 2000 + 2 * SERVE_WAIT_MS);
    EXPECT_NE(line.find(" ended=unread "), std::string::npos) << line;
    shutdown(fd, SHUT_RDWR);
    keys.join();
    close(fd);
}

TEST(ServeField, TheWatchdogEndsAModuleThatNeverEntersTheHost) {
    ServedCall call;
    ASSERT_TRUE(served_call_dial(call, CRASH_MODULE, {"--watchdog", "1"}));
    ASSERT_TRUE(caller_shows_text(call.caller, "[s spins]"));
    caller_send(call.caller, "s");
    EXPECT_TRUE(caller_shows_text(call.caller, "Sorry, the prompt stopped answering."));
    EXPECT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
    const std::string line = log_line_matching(call.server, "node=1 ");
    EXPECT_NE(line.find(" ended=watchdog "), std::string::npos) << line;
}

TEST(ServeField, ANodeKilledAtTheStopIsLoggedAsShutdown) {
    ServedCall call;
    ASSERT_TRUE(served_call_dial(call, CRASH_MODULE, {"--watchdog", "0"}));
    ASSERT_TRUE(caller_shows_text(call.caller, "[s spins]"));
    caller_send(call.caller, "s");
    // The node spins and never reads its stop signal: the server kills it after the grace time.
    EXPECT_EQ(serve_stop(call.server, SERVE_WAIT_MS), 0);
    const std::string line = log_line_matching(call.server, "node=1 ");
    EXPECT_NE(line.find(" ended=shutdown "), std::string::npos) << line;
}

TEST(ServeField, TheModuleIsServedFromACopyAndTakenAfreshOnSighup) {
    const std::string served = testing::TempDir() + "board_serve_served.so";
    std::filesystem::copy_file(serve_module("bar-jnc"), served, std::filesystem::copy_options::overwrite_existing);
    ServeProcess server;
    ASSERT_TRUE(serve_start(server, served, SERVE_PICK));
    // Each new caller's answer to Enter: j from bar-jnc, y from bar-ync.
    const auto enter_answers = [&](char answer) {
        TelnetCaller caller;
        if (!caller_connect(caller, server.port) || !caller_shows_text(caller, "Pick:")) return false;
        caller_send(caller, "\r");
        return caller_shows_text(caller, your_answer(answer));
    };

    module_cut_half(serve_module("bar-jnc"), served);  // a copy over the served file, half done
    EXPECT_TRUE(enter_answers('j'));
    kill(server.pid, SIGHUP);
    EXPECT_NE(log_line_matching(server, "reload refused").find("truncated"), std::string::npos);
    EXPECT_TRUE(enter_answers('j'));

    // A FIFO put in its place has no writer: opening it to read would wait for one for ever.
    const std::string fifo = served + ".fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::rename(fifo, served);
    kill(server.pid, SIGHUP);
    EXPECT_NE(log_line_matching(server, "reload refused")
                  .find(served + ": not a module: it is a FIFO, not a regular file"),
              std::string::npos);
    EXPECT_TRUE(enter_answers('j'));

    std::filesystem::remove(served);  // a copy onto the FIFO would wait for a reader of it
    std::filesystem::copy_file(serve_module("bar-ync"), served, std::filesystem::copy_options::overwrite_existing);
    kill(server.pid, SIGHUP);
    EXPECT_NE(log_line_matching(server, "reloaded"), "");
    EXPECT_TRUE(enter_answers('y'));
    EXPECT_EQ(serve_stop(server, SERVE_WAIT_MS), 0);
}

TEST(ServeField, AModuleFileThatBreaksWhenMappedNeverBreaksTheServer) {
    const std::string dir = testing::TempDir();
    const std::string zeroed = module_cut_zero_tail(serve_module("bar-jnc"), dir + "board_serve_zeroed.so");
    const std::string overwritten =
        module_cut_head_over(serve_module("bar-jnc"), CRASH_MODULE, dir + "board_serve_overwritten.so");
    struct Case {
        const char* name;
        std::string file;
        const char* why;  // what the refusal says
    };
    const Case cases[] = {
        {"a constructor that spins", CONSTRUCTOR_SPINS, "not a module: it does not finish loading within 500 ms"},
        {"a constructor that crashes", CONSTRUCTOR_CRASHES, "not a module: it ends the process that loads it"},
        // The trial holds the module to the memory of a node (--max-memory, 64M).
        {"a constructor that takes 2 GB", CONSTRUCTOR_ALLOCATES, "not a module: it ends the process that loads it"},
        // The trial confines itself before the module's constructors run there, as a node does.
        {"a constructor that reads its own status", HOSTILE_CONSTRUCTOR_STATUS,
         "not a module: its constructor asks the system for openat, which a module may not"},
        {"its tail zeroed", zeroed, "not a module"},
        {"another module's head over it", overwritten, "not a module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At start: one line, exit status 2. A crash ends a sanitized trial by
        // its signal, not by the sanitizer's report (which reads /proc, which a
        // confined trial may not).
        const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0\" " +
                                    std::string(BOARD_PROGRAM) + " serve '" + c.file + "'" +
                                    " --listen 127.0.0.1:0 --limit module-trial=500ms 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char text[512] = {};
        const size_t got = std::fread(text, 1, sizeof text - 1, pipe);
        EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 2);
        EXPECT_NE(std::string(text, got).find(c.why), std::string::npos) << text;

        // At a reload: a log line, and the module in use goes on serving, its server answering SIGTERM.
        const std::string served = testing::TempDir() + "board_serve_constructor.so";
        std::filesystem::copy_file(serve_module("bar-jnc"), served, std::filesystem::copy_options::overwrite_existing);
        ServeProcess server;
        ASSERT_TRUE(serve_start(server, served, {"--question", "Pick:", "--limit", "module-trial=500ms"}, [] {
            const char* sanitizer = std::getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", sanitizer == nullptr ? "handle_segv=0" : (std::string(sanitizer) + ":handle_segv=0").c_str(), 1);
        }));
        std::filesystem::copy_file(c.file, served, std::filesystem::copy_options::overwrite_existing);
        kill(server.pid, SIGHUP);
        EXPECT_NE(log_line_matching(server, "reload refused").find(c.why), std::string::npos);
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, server.port));
        ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
        caller_send(caller, "\r");
        EXPECT_TRUE(caller_shows_text(caller, your_answer('j')));
        EXPECT_EQ(serve_stop(server, SERVE_WAIT_MS), 0);
    }
}

TEST(ServeField, AModuleFileCutShortIsRefused) {
    const std::string cut = module_cut_half(serve_module("bar-jnc"), testing::TempDir() + "board_serve_cut.so");
    const std::string command = std::string(BOARD_PROGRAM) + " serve " + cut + " --listen 127.0.0.1:0 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char text[512] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, pipe);
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(std::string(text, got).find(cut + ": not a module: truncated"), std::string::npos) << text;
}

// How a run of board for the table of paths that are no regular file ended.
struct BoardEnd {
    bool ended = false;  // false: still running at the deadline, and killed
    int status = -1;     // the exit status, when it exited
    std::string errors;  // standard error
};

// Runs `board WORDS...` on a pseudo-terminal of its own, which board run
// needs to draw on, its standard error read apart; killed when it has not
// ended within `deadline_ms`.
BoardEnd board_ended(const std::vector<std::string>& words, int deadline_ms) {
    BoardEnd end;
    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) return end;
    winsize size{24, 80, 0, 0};
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        dup2(errors[1], STDERR_FILENO);
        setenv("TERM", "xterm", 1);
        std::vector<char*> argv{const_cast<char*>("board")};
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(BOARD_PROGRAM, argv.data());
        _exit(127);
    }
    close(errors[1]);
    if (pid < 0) {
        close(errors[0]);
        return end;
    }
    const int64_t deadline = caller_now_ms() + deadline_ms;
    int status = 0;
    bool reaped = false;
    pollfd ends[2] = {{errors[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    while (!reaped && caller_now_ms() < deadline) {
        poll(ends, 2, 50);
        char buffer[4096];
        for (pollfd& one : ends) {
            if (one.fd < 0 || one.revents == 0) continue;
            const ssize_t got = read(one.fd, buffer, sizeof buffer);
            if (got > 0 && one.fd == errors[0]) end.errors.append(buffer, static_cast<size_t>(got));
            if (got <= 0) one.fd = -1;  // its end is closed; what the terminal shows is not asked
        }
        reaped = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!reaped) {
        kill(-pid, SIGKILL);  // the terminal's session leader: its group goes with it
        waitpid(pid, &status, 0);
    }
    // What it wrote last, unread when it ended; a helper it left may hold the pipe open.
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t got; ends[0].fd >= 0 && (got = read(errors[0], buffer, sizeof buffer)) > 0;)
        end.errors.append(buffer, static_cast<size_t>(got));
    close(errors[0]);
    close(terminal);
    end.ended = reaped;
    end.status = reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

// A FIFO or a folder named as the module file (of board run, board script or
// board serve) or as the SSH host key: the program refuses it in one line and
// ends, where a FIFO had held it in open() for ever.
TEST(ServeField, APathThatIsNoRegularFileIsRefusedAtOnceByEveryProgram) {
    const std::string stem = testing::TempDir() + "board_serve_no_file_" + std::to_string(getpid());
    const std::string fifo = stem + ".fifo";
    const std::string folder = stem + ".so";  // a folder with a module's name
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string module = serve_module("bar-jnc");
    const std::string fifo_refused = fifo + ": not a module: it is a FIFO, not a regular file";
    struct Case {
        const char* name;
        std::vector<std::string> words;  // after "board"
        std::string errors;              // the one line on standard error
    };
    const Case cases[] = {
        {"a FIFO as board run's module", {"run", fifo}, "board run: " + fifo_refused},
        {"a FIFO as board script's module", {"script", fifo, "-k", "\\r"}, "board script: " + fifo_refused},
        {"a FIFO as board serve's module", {"serve", fifo, "--listen", "127.0.0.1:0"}, "board serve: " + fifo_refused},
        {"a folder as board serve's module", {"serve", folder, "--listen", "127.0.0.1:0"},
         "board serve: " + folder + ": not a module: it is a directory, not a regular file"},
        {"a FIFO as the SSH host key",
         {"serve", module, "--listen", "127.0.0.1:0", "--ssh", "127.0.0.1:0", "--ssh-host-key", fifo},
         "board serve: the SSH host key " + fifo + " is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Far longer than a refusal takes: only a program that waits on the path runs into it.
        const BoardEnd end = board_ended(c.words, SERVE_WAIT_MS);
        EXPECT_TRUE(end.ended) << end.errors;
        if (!end.ended) continue;
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(end.errors, c.errors + "\n");
    }
    std::filesystem::remove(fifo);
    std::filesystem::remove(folder);
}

TEST(ServeField, AServerWhoseSpawnersCannotStartSaysSoAndEnds) {
    // A board-serve beside a board-spawner that ends before it takes callers, as one that
    // cannot read its command line does.
    const std::filesystem::path folder = testing::TempDir() + "board_serve_no_spawner";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(BOARD_PROGRAM).parent_path() / "board-serve",
                               folder / "board-serve", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(folder / "board-spawner") << "#!/bin/sh\necho 'board serve: the spawner cannot start' >&2\nexit 2\n";
    std::filesystem::permissions(folder / "board-spawner", std::filesystem::perms::owner_all);
    const std::string command = "timeout 60 '" + (folder / "board-serve").string() + "' serve '" +
                                serve_module("bar-jnc") + "' --listen 127.0.0.1:0 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 2) << text;
    EXPECT_NE(text.find("board serve: cannot start nodes: " + (folder / "board-spawner").string() +
                        " ended before it took callers"), std::string::npos) << text;
    EXPECT_EQ(text.find("listening on"), std::string::npos) << text;
    std::filesystem::remove_all(folder);
}

TEST(ServeField, ACallerWhoRefusesTheOptionsIsNotWaitedFor) {
    ServeProcess server;
    // The negotiation wait is longer than any wait of the test: only the refusal can end it.
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--limit", "negotiation=1h"}));
    TelnetCaller caller(CallerSetup{false});
    ASSERT_TRUE(caller_connect(caller, server.port));
    ASSERT_GE(send(caller.socket, REFUSALS.data(), REFUSALS.size(), 0), 0);
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
}

TEST(ServeField, EveryCellTheCallerSeesHasThePcsColours) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    // The terminal's own colour would show as "default" (-1): none is left anywhere on the screen.
    for (int row = 0; row < call.caller.setup.rows; ++row) {
        for (int column = 0; column < call.caller.setup.columns; ++column) {
            const ShownCell cell = test_terminal_cell(call.caller.screen, row, column);
            ASSERT_GE(cell.background, 0) << "row " << row << " column " << column;
        }
    }
    EXPECT_EQ(test_terminal_cell(call.caller.screen, 0, 7).background, 0);  // the blank after "Welcome"
}

TEST(ServeField, ListensOnEveryAddressGiven) {
    ServeProcess server;
    ASSERT_TRUE(serve_started(server, BAR_JNC, {"--listen", "[::1]:0"}));
    ASSERT_EQ(server.other_addresses.size(), 1u);
    const std::string v6 = server.other_addresses[0];
    ASSERT_EQ(v6.rfind("[::1]:", 0), 0u) << v6;
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(std::stoi(v6.substr(6))));
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    plain_send(fd, REFUSALS + "\r");
    EXPECT_NE(log_line_matching(server, "node=1 peer=\\[::1\\]:[0-9]+ answer=j "), "");
    close(fd);
}

TEST(ServeField, EveryLogLineStartsWithItsTime) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC));
    const std::regex rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    EXPECT_TRUE(std::regex_match(call.server.last_time, rfc3339)) << call.server.last_time;  // "listening on"
    caller_send(call.caller, "\r");
    EXPECT_NE(serve_next_line(call.server, SERVE_WAIT_MS).find("node=1 "), std::string::npos);
    EXPECT_TRUE(std::regex_match(call.server.last_time, rfc3339)) << call.server.last_time;
}

TEST(ServeField, TheLogInJsonHasTheSameFields) {
    ServedCall call;
    ASSERT_TRUE(served_call_open(call, BAR_JNC, {"--log-format", "json"}));
    caller_send(call.caller, "\r");
    EXPECT_TRUE(caller_wait_closed(call.caller, SERVE_WAIT_MS));
    const std::string line = serve_next_line(call.server, SERVE_WAIT_MS);
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    EXPECT_TRUE(std::regex_match(parsed.value("time", ""),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z")))
        << line;
    EXPECT_EQ(parsed["node"], 1) << line;
    EXPECT_TRUE(std::regex_match(parsed.value("peer", ""), std::regex("127\\.0\\.0\\.1:[0-9]+"))) << line;
    EXPECT_EQ(parsed["answer"], nlohmann::json::array({"j"})) << line;
    EXPECT_TRUE(parsed["duration"].is_number()) << line;
    EXPECT_EQ(parsed.size(), 5u) << line;
}

}  // namespace
