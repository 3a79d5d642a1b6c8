// `board serve --ssh` against a libssh client: the prompt through a shell on
// a pty, every log-in of a public door, what a client may not ask for, the
// stalled handshake, and the host key's file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "serve_process.h"
#include "telnet_caller.h"
#include "ssh_client.h"

namespace {

constexpr int SSH_WAIT_MS = 15000;

// A scratch folder for host keys, removed afterwards.
struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        char name[] = "/tmp/sshd-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchFolder() {
        const std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

// A server with an SSH door, its port, and the fingerprint it logged.
struct SshServer {
    ScratchFolder folder;
    ServeProcess server;
    int port = 0;
    std::string fingerprint;
};

// Starts `board serve bar-jnc` with an SSH door on a free port and `options`.
::testing::AssertionResult ssh_server_start(SshServer& ssh, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"--question", "Pick:", "--ssh", "127.0.0.1:0", "--ssh-host-key",
                                          ssh.folder.path + "/host_key"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (!serve_start(ssh.server, serve_module("bar-jnc"), arguments))
        return ::testing::AssertionFailure() << "the server did not start";
    const std::string door = serve_next_line(ssh.server, SSH_WAIT_MS);
    const std::string key = serve_next_line(ssh.server, SSH_WAIT_MS);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!door.starts_with(prefix) || !door.ends_with(" (ssh)")) return ::testing::AssertionFailure() << door;
    if (!key.starts_with("ssh host key SHA256:")) return ::testing::AssertionFailure() << key;
    ssh.port = std::stoi(door.substr(prefix.size()));
    ssh.fingerprint = key.substr(13, key.find(' ', 13) - 13);
    return ::testing::AssertionSuccess();
}

// The next log line that names the SSH door.
std::string ssh_next_call(SshServer& ssh) {
    for (;;) {
        const std::string line = serve_next_line(ssh.server, SSH_WAIT_MS);
        if (line.empty() || line.find(" via=ssh ") != std::string::npos) return line;
    }
}

TEST(SshdCaller, AnswersThroughAShellOnAPtyAndShowsTheLoggedKey) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    SshClient client(30, 100);
    ASSERT_TRUE(ssh_client_call(client, ssh.port, "xterm-256color"));
    EXPECT_EQ(ssh_client_server_fingerprint(client), ssh.fingerprint);
    ASSERT_TRUE(ssh_client_shows(client, "Nein", SSH_WAIT_MS)) << test_terminal_row_text(client.screen, 1);
    EXPECT_EQ(test_terminal_row_text(client.screen, 1).substr(0, 5), "Pick:");
    ASSERT_TRUE(ssh_client_send(client, "\x1b[C\r"));
    EXPECT_TRUE(ssh_client_shows(client, "Your answer: n", SSH_WAIT_MS));
    const std::string line = ssh_next_call(ssh);
    EXPECT_TRUE(line.starts_with("node=1 peer=127.0.0.1:")) << line;
    EXPECT_NE(line.find(" via=ssh answer=n duration="), std::string::npos) << line;
}

TEST(SshdCaller, AWindowChangeWhileTheBarWaitsRedrawsItWholeWithTheChoiceKept) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, ssh.port));
    ASSERT_TRUE(ssh_client_shows(client, "Nein", SSH_WAIT_MS));
    ASSERT_TRUE(ssh_client_send(client, "\x1b[C"));  // Nein
    ASSERT_EQ(ssh_channel_change_pty_size(client.channel, 60, 20), SSH_OK);
    // The welcome, the question and its bar start again on a cleared screen at its top.
    ssh_client_wait(client, SSH_WAIT_MS, [](const TestTerminal& screen) {
        return test_terminal_row_text(screen, 1).starts_with("Pick:") && test_terminal_contains(screen, "Cont");
    });
    const std::string top = test_terminal_row_text(client.screen, 0);
    EXPECT_TRUE(top.starts_with("Welcome")) << top;
    EXPECT_TRUE(test_terminal_row_text(client.screen, 1).starts_with("Pick:"));
    ASSERT_TRUE(ssh_client_send(client, "\r"));
    EXPECT_NE(ssh_next_call(ssh).find(" via=ssh answer=n duration="), std::string::npos);
}

TEST(SshdCaller, LetsEveryUserInByNonePasswordOrKeyboardInteractive) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    struct Case {
        const char* name;
        int (*log_in)(ssh_session);
    };
    const Case cases[] = {
        {"none", [](ssh_session s) { return ssh_userauth_none(s, nullptr); }},
        {"password", [](ssh_session s) { return ssh_userauth_password(s, nullptr, "anything at all"); }},
        {"keyboard-interactive", [](ssh_session s) { return ssh_userauth_kbdint(s, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        SshClient client;
        ASSERT_TRUE(ssh_client_connect(client, ssh.port, c.name));
        EXPECT_EQ(c.log_in(client.session), SSH_AUTH_SUCCESS) << c.name;
    }
}

TEST(SshdCaller, RefusesExecSubsystemsForwardingAgentAndX11ButStillServesTheShell) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    SshClient client;
    ASSERT_TRUE(ssh_client_connect(client, ssh.port));
    ASSERT_EQ(ssh_userauth_none(client.session, nullptr), SSH_AUTH_SUCCESS);

    ssh_channel forward = ssh_channel_new(client.session);
    EXPECT_NE(ssh_channel_open_forward(forward, "127.0.0.1", ssh.server.port, "127.0.0.1", 5000), SSH_OK)
        << "a direct-tcpip channel was opened";
    ssh_channel_free(forward);
    int bound = 0;
    EXPECT_NE(ssh_channel_listen_forward(client.session, "127.0.0.1", 0, &bound), SSH_OK) << "tcpip-forward taken";

    struct Case {
        const char* name;
        int (*ask)(ssh_channel);
    };
    const Case cases[] = {
        {"exec", [](ssh_channel c) { return ssh_channel_request_exec(c, "cat /etc/passwd"); }},
        {"subsystem", [](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); }},
        {"X11 forwarding", [](ssh_channel c) { return ssh_channel_request_x11(c, 0, nullptr, nullptr, 0); }},
    };
    ASSERT_TRUE(ssh_client_open_channel(client));
    for (const Case& c : cases) EXPECT_NE(c.ask(client.channel), SSH_OK) << c.name << " was granted";
    // An agent forwarding request wants no reply; the server opens no agent channel, and the call goes on.
    EXPECT_EQ(ssh_channel_request_auth_agent(client.channel), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(client.channel), SSH_OK);
    EXPECT_TRUE(ssh_client_shows(client, "Nein", SSH_WAIT_MS));
}

TEST(SshdCaller, DropsAClientThatStallsInTheHandshake) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh, {"--limit", "ssh-handshake=1s"}));
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ssh.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Sends nothing at all; the server's banner is read and the connection must end.
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SSH_WAIT_MS + 5000);
    char buffer[512];
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{socket, POLLIN, 0};
        if (poll(&fd, 1, 500) > 0) closed = recv(socket, buffer, sizeof buffer, 0) <= 0;
    }
    close(socket);
    EXPECT_TRUE(closed);
    const std::string line = ssh_next_call(ssh);
    EXPECT_NE(line.find(" via=ssh ended=refused reason=\"handshake not finished in time\" duration="),
              std::string::npos)
        << line;
}

// The server's SSH front: its child named board-ssh; 0 when there is none.
pid_t ssh_front(const SshServer& ssh) {
    const std::string server = std::to_string(ssh.server.pid);
    std::ifstream children("/proc/" + server + "/task/" + server + "/children");
    for (pid_t child; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "board-ssh") return child;
    }
    return 0;
}

// The line of /proc/PID/status that starts with `field`; empty when there is none.
std::string process_status(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return line;
    return "";
}

TEST(SshdCaller, TheFrontServesConfinedBySeccomp) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, ssh.port));
    ASSERT_TRUE(ssh_client_shows(client, "Nein", SSH_WAIT_MS));
    const pid_t front = ssh_front(ssh);
    ASSERT_GT(front, 0);
    EXPECT_EQ(process_status(front, "Seccomp:"), "Seccomp:\t2");
    EXPECT_EQ(process_status(front, "NoNewPrivs:"), "NoNewPrivs:\t1");
}

// A caller who types now and then and reads nothing: what the front holds
// for it counts as undelivered, so the call ends soon after the unread
// limit, not once every buffer on the way has filled at typing speed.
TEST(SshdCaller, ACallerWhoTypesAndNeverReadsIsHungUpOnSoonAfterTheUnreadLimit) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh, {"--repeat", "--idle-timeout", "0", "--limit", "unread=2s"}));
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, ssh.port));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ended = false;
    std::thread keys([&] {
        for (int i = 0; i < 3000 && !ended && ssh_client_send(client, "n"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::string line;
    do line = serve_next_line(ssh.server, 60000);
    while (!line.empty() && line.find(" via=ssh ") == std::string::npos);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ended = true;
    keys.join();
    EXPECT_NE(line.find(" ended=unread "), std::string::npos) << line;
    EXPECT_LE(seconds.count(), 30) << line;
}

// Connections from one address that never finish their handshake hold at
// most that address's share: a caller from another address is served at
// once, and those beyond the share are refused at once.
TEST(SshdCaller, SilentConnectionsFromOneAddressHoldOnlyItsShareOfHandshakes) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh, {"--limit", "ssh-handshake=60s"}));
    std::vector<int> silent;
    for (int i = 0; i < 256; ++i) {
        silent.push_back(caller_dial(ssh.port));
        ASSERT_GE(silent.back(), 0);
    }
    SshClient other;
    other.from = "127.0.0.2";
    ASSERT_TRUE(ssh_client_call(other, ssh.port)) << ssh_get_error(other.session);
    EXPECT_TRUE(ssh_client_shows(other, "Nein", SSH_WAIT_MS));
    const std::string line = ssh_next_call(ssh);
    EXPECT_NE(line.find("peer=127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" ended=refused reason=\"its address holds its share of handshakes\""), std::string::npos)
        << line;
    for (const int socket : silent) close(socket);
}

// Behind a load balancer (--proxy-protocol) the caller's own address from
// the PROXY header, version 1 or 2, is the one logged; a connection without one is refused.
TEST(SshdCaller, BehindAPROXYHeaderTheCallersOwnAddressIsLogged) {
    const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                           std::string("\xc6\x33\x64\x09\x7f\x00\x00\x01\xc3\x50\x08\xae", 12);
    struct Case {
        const char* name;
        std::string header;
        const char* logged;  // what the log line holds
    };
    const Case cases[] = {
        {"version 1", "PROXY TCP4 192.0.2.7 127.0.0.1 50312 2222\r\n", "peer=192.0.2.7:50312 via=ssh"},
        {"version 2", v2, "peer=198.51.100.9:50000 via=ssh"},
        {"no header", "SSH-2.0-caller\r\n", " ended=refused reason=\"no PROXY header\""},
    };
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh, {"--proxy-protocol"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshClient client;
        client.connection = caller_dial(ssh.port);
        ASSERT_GE(client.connection, 0);
        ASSERT_EQ(send(client.connection, c.header.data(), c.header.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.header.size()));
        if (c.header.starts_with("SSH-")) {
            char byte;
            EXPECT_LE(recv(client.connection, &byte, 1, 0), 0);
        } else {
            ASSERT_TRUE(ssh_client_call(client, ssh.port)) << ssh_get_error(client.session);
            ASSERT_TRUE(ssh_client_shows(client, "Nein", SSH_WAIT_MS));
            ssh_channel_send_eof(client.channel);
        }
        const std::string line = ssh_next_call(ssh);
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    }
}

TEST(SshdCaller, AFrontThatDiesIsReplacedAndTheNextCallerServed) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    SshClient first;
    ASSERT_TRUE(ssh_client_call(first, ssh.port));
    ASSERT_TRUE(ssh_client_shows(first, "Nein", SSH_WAIT_MS));
    const pid_t front = ssh_front(ssh);
    ASSERT_GT(front, 0);
    ASSERT_EQ(kill(front, SIGKILL), 0);
    // The first caller's call ends with its front; the log says a new front took over.
    std::string line;
    do line = serve_next_line(ssh.server, SSH_WAIT_MS);
    while (!line.empty() && line.find("the ssh door's process ended") == std::string::npos);
    EXPECT_NE(line.find("the ssh door's process ended; a new one takes its calls"), std::string::npos) << line;
    SshClient second;
    ASSERT_TRUE(ssh_client_call(second, ssh.port));
    EXPECT_TRUE(ssh_client_shows(second, "Nein", SSH_WAIT_MS));
    EXPECT_NE(ssh_front(ssh), front);
}

TEST(SshdCaller, AFrontThatDiesBeforeServingAnyoneIsNotReplacedAndTheDoorIsClosed) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    const pid_t front = ssh_front(ssh);
    ASSERT_GT(front, 0);
    ASSERT_EQ(kill(front, SIGKILL), 0);
    EXPECT_NE(serve_next_line(ssh.server, SSH_WAIT_MS).find("the ssh door's process ended; that door takes no calls"),
              std::string::npos);
    // A front that could not serve one caller would only end again: the door's listener is closed instead.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ssh.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(socket);
    EXPECT_EQ(ssh_front(ssh), 0);
}

TEST(SshdCaller, AStopSaysItsFarewellToAnSshCallerBeforeTheFrontEnds) {
    SshServer ssh;
    ASSERT_TRUE(ssh_server_start(ssh));
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, ssh.port));
    ASSERT_TRUE(ssh_client_shows(client, "Nein", SSH_WAIT_MS));
    EXPECT_EQ(serve_stop(ssh.server, SSH_WAIT_MS), 0);
    EXPECT_TRUE(ssh_client_shows(client, "shutting down", SSH_WAIT_MS));
    EXPECT_NE(ssh_next_call(ssh).find(" via=ssh ended=shutdown "), std::string::npos);
}

TEST(SshdCaller, MakesTheHostKeyPrivateKeepsItAndRefusesOneOthersCanRead) {
    SshServer first;
    ASSERT_TRUE(ssh_server_start(first));
    const std::string key = first.folder.path + "/host_key";
    struct stat status{};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(serve_stop(first.server, SSH_WAIT_MS), 0);

    ServeProcess again;
    ASSERT_TRUE(serve_start(again, serve_module("bar-jnc"), {"--ssh", "127.0.0.1:0", "--ssh-host-key", key}));
    serve_next_line(again, SSH_WAIT_MS);
    const std::string line = serve_next_line(again, SSH_WAIT_MS);
    EXPECT_TRUE(line.starts_with("ssh host key " + first.fingerprint + " in ")) << line;
    EXPECT_EQ(line.find("made now"), std::string::npos) << line;
    EXPECT_EQ(serve_stop(again, SSH_WAIT_MS), 0);

    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const std::string command = std::string(BOARD_PROGRAM) + " serve " + serve_module("bar-jnc") +
                                " --ssh 127.0.0.1:0 --ssh-host-key " + key + " 2>/dev/null";
    const int status_of_run = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status_of_run) && WEXITSTATUS(status_of_run) == 2) << status_of_run;
}

}  // namespace
