// The SSH front, door and port against a libssh client, without the server:
// the test starts the front, and a forked "node" takes the next caller the
// front hands over at the door and opens the call, and writes what came of
// it on a pipe for the test. The node echoes the caller's bytes, tells each
// window size, and closes on "q".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <libssh/libssh.h>

#include "board/ssh/ssh_door.h"
#include "board/ssh/sshd_front.h"
#include "board/ssh/sshd_host_key.h"
#include "ssh_client.h"

namespace {

constexpr int DOOR_WAIT_MS = 15000;

// How the test's node serves an opened call.
enum class NodeScript : uint8_t { echo, flood };

// A host key in a scratch folder, a loopback listener, the front on them and its door.
struct DoorBench {
    std::string folder;
    SshdHostKey key;
    int listener = -1;
    int port = 0;
    ServeLimits limits;  // the door keeps a reference to them
    std::unique_ptr<SshDoor> door;

    explicit DoorBench(const ServeLimits& door_limits = {}) : limits(door_limits) {
        char name[] = "/tmp/ssh-door-test-XXXXXX";
        folder = mkdtemp(name);
        std::string error;
        EXPECT_TRUE(sshd_host_key_open(folder + "/host_key", key, error)) << error;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener, 8), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        SshdFrontProcess front;
        EXPECT_TRUE(sshd_front_start(listener, key.descriptor, limits, SshdFrontOptions{}, front, error)) << error;
        // The door owns the listener and the key's descriptor from here on.
        door = std::make_unique<SshDoor>(front, listener, key.descriptor, sshd_front_start, SshdFrontOptions{}, limits);
        listener = -1;
        key.descriptor = -1;
    }
    ~DoorBench() {
        door.reset();
        const std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

// A forked process of the test and the pipe it reports on, one line per event.
struct Forked {
    pid_t pid = -1;
    int report = -1;
    std::string unread;
    ~Forked() {
        if (report >= 0) close(report);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Writes one report line.
void door_report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The next report line, or "" when none comes before the wait ends.
std::string door_next_report(Forked& forked) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DOOR_WAIT_MS);
    for (;;) {
        const size_t end = forked.unread.find('\n');
        if (end != std::string::npos) {
            const std::string line = forked.unread.substr(0, end);
            forked.unread.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{forked.report, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
        char buffer[512];
        const ssize_t n = read(forked.report, buffer, sizeof buffer);
        if (n <= 0) return "";
        forked.unread.append(buffer, static_cast<size_t>(n));
    }
}

// Waits for the front to hand over a caller, or refuse one, and takes it through the door.
DoorArrival door_wait_arrival(SshDoor& door) {
    DoorArrival arrival;
    pollfd fd{door.listener, POLLIN, 0};
    while (poll(&fd, 1, DOOR_WAIT_MS) > 0 && !door.door_accept(arrival)) {}
    return arrival;
}

// The echo node: echoes bytes, tells sizes, says "bye" and closes on "q",
// reports the caller's hang-up.
void door_node_echo(CallerPort& port, int report) {
    uint32_t changes = port.window.changes;
    for (;;) {
        pollfd fd{port.port_descriptor(), static_cast<short>(POLLIN | (port.port_queued() ? POLLOUT : 0)), 0};
        poll(&fd, 1, -1);
        std::string got;
        const bool open = port.port_receive(got, 1024) && port.port_flush();
        if (port.window.changes != changes) {
            changes = port.window.changes;
            port.port_send("size " + std::to_string(port.window.columns) + "x" + std::to_string(port.window.rows) +
                           "\r\n");
        }
        if (got.find('q') != std::string::npos) {
            port.port_send("bye\r\n");
            port.port_close(false);
            door_report(report, "closed");
            return;
        }
        if (!got.empty()) port.port_send("echo:" + got + "\r\n");
        if (!open) {
            port.port_close(true);
            door_report(report, "hang-up");
            return;
        }
    }
}

// The flood node: sends until its output waits undelivered, then until all
// of it has gone, then an end mark, and closes.
void door_node_flood(CallerPort& port, int report) {
    const std::string block(64 * 1024, 'x');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DOOR_WAIT_MS);
    while (port.port_queued() == 0 && std::chrono::steady_clock::now() < deadline) port.port_send(block);
    door_report(report, port.port_undelivered() ? "undelivered" : "all delivered");
    while ((port.port_queued() > 0 || port.port_undelivered()) && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{port.port_descriptor(), POLLOUT, 0};
        poll(&fd, 1, 50);
        port.port_flush();
    }
    door_report(report, port.port_undelivered() ? "still undelivered" : "delivered");
    port.port_send("END-OF-FLOOD");
    port.port_close(false);
}

// Forks a node that takes the next caller the front hands over and serves it
// by `script`; it reports "ready USER TERMINAL COLUMNSxROWS PEER" or "refused REASON" first.
void door_fork_node(DoorBench& bench, NodeScript script, Forked& node) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    node.pid = fork();
    ASSERT_GE(node.pid, 0);
    if (node.pid == 0) {
        close(fds[0]);
        DoorArrival arrival = door_wait_arrival(*bench.door);
        if (arrival.socket < 0) {
            door_report(fds[1], "refused " + arrival.refused);
            _exit(0);
        }
        const std::string peer = arrival.peer;
        DoorOpening opening = bench.door->door_open(std::move(arrival));
        if (!opening.port) {
            door_report(fds[1], "refused " + opening.refused);
            _exit(0);
        }
        const CallerWindow& window = opening.port->window;
        door_report(fds[1], "ready " + opening.user + " " + window.terminal_type + " " +
                                std::to_string(window.columns) + "x" + std::to_string(window.rows) + " " + peer);
        if (script == NodeScript::echo) door_node_echo(*opening.port, fds[1]);
        else door_node_flood(*opening.port, fds[1]);
        _exit(0);
    }
    close(fds[1]);
    node.report = fds[0];
}

// Drops the connection under the client, as a caller who vanishes does.
void door_hang_up(SshClient& client) {
    shutdown(ssh_get_fd(client.session), SHUT_RDWR);
}

// Connects and logs in with the none method.
bool door_log_in(SshClient& client, int port, const char* user = "guest") {
    return ssh_client_connect(client, port, user) && ssh_userauth_none(client.session, nullptr) == SSH_AUTH_SUCCESS;
}

TEST(SshDoor, OpensTheCallWithItsSizeAndRelaysBytesSizesAndTheClose) {
    DoorBench bench;
    Forked node;
    door_fork_node(bench, NodeScript::echo, node);
    SshClient client(30, 100);
    ASSERT_TRUE(ssh_client_call(client, bench.port, "xterm-256color"));
    EXPECT_EQ(ssh_client_server_fingerprint(client), bench.key.fingerprint);
    const std::string ready = door_next_report(node);
    EXPECT_TRUE(ready.starts_with("ready guest xterm-256color 100x30 127.0.0.1:")) << ready;

    ASSERT_TRUE(ssh_client_send(client, "hi"));
    EXPECT_TRUE(ssh_client_shows(client, "echo:hi", DOOR_WAIT_MS));
    ASSERT_EQ(ssh_channel_change_pty_size(client.channel, 60, 20), SSH_OK);
    EXPECT_TRUE(ssh_client_shows(client, "size 60x20", DOOR_WAIT_MS));
    ASSERT_TRUE(ssh_client_send(client, "q"));
    EXPECT_TRUE(ssh_client_shows(client, "bye", DOOR_WAIT_MS));
    // Read while the connection is up: the node's close ends once the front has said all and closed the pair.
    EXPECT_EQ(ssh_channel_get_exit_status(client.channel), 0);
    EXPECT_TRUE(ssh_client_wait(client, DOOR_WAIT_MS,
                                [&client](const TestTerminal&) { return ssh_channel_is_eof(client.channel) != 0; }));
    EXPECT_EQ(door_next_report(node), "closed");
}

TEST(SshDoor, RefusesASecondSessionChannelTakesNoWindowWithoutHeightAndTellsTheNodeOfTheCallersHangUp) {
    DoorBench bench;
    Forked node;
    door_fork_node(bench, NodeScript::echo, node);
    SshClient client;
    ASSERT_TRUE(door_log_in(client, bench.port, "visitor"));
    ASSERT_TRUE(ssh_client_open_channel(client));
    ssh_channel second = ssh_channel_new(client.session);
    EXPECT_NE(ssh_channel_open_session(second), SSH_OK) << "a second session channel was opened";
    ssh_channel_free(second);
    // A pty with no height tells no window: the node goes by its own size.
    ASSERT_EQ(ssh_channel_request_pty_size(client.channel, "vt100", 100, 0), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(client.channel), SSH_OK);
    const std::string ready = door_next_report(node);
    EXPECT_TRUE(ready.starts_with("ready visitor vt100 0x0 127.0.0.1:")) << ready;
    door_hang_up(client);
    EXPECT_EQ(door_next_report(node), "hang-up");
}

// A caller held open until the node has reported.
struct HeldCaller {
    std::unique_ptr<SshClient> client = std::make_unique<SshClient>();
    int socket = -1;
    ~HeldCaller() {
        if (socket >= 0) close(socket);
    }
};

// A plain TCP connection to the door.
int door_connect_raw(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(SshDoor, RefusesACallerWhoGetsNoShellWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(HeldCaller&, int port)> act;
        const char* reason;  // what the refusal starts with
    };
    const Case cases[] = {
        {"a channel but no shell request",
         [](HeldCaller& held, int port) {
             ASSERT_TRUE(door_log_in(*held.client, port));
             ASSERT_TRUE(ssh_client_open_channel(*held.client));
         },
         "no shell request in time"},
        {"an exec request, then away",
         [](HeldCaller& held, int port) {
             ASSERT_TRUE(door_log_in(*held.client, port));
             ASSERT_TRUE(ssh_client_open_channel(*held.client));
             EXPECT_NE(ssh_channel_request_exec(held.client->channel, "cat /etc/passwd"), SSH_OK);
             door_hang_up(*held.client);
         },
         "exec request"},
        {"a subsystem request, then away",
         [](HeldCaller& held, int port) {
             ASSERT_TRUE(door_log_in(*held.client, port));
             ASSERT_TRUE(ssh_client_open_channel(*held.client));
             EXPECT_NE(ssh_channel_request_subsystem(held.client->channel, "sftp"), SSH_OK);
             door_hang_up(*held.client);
         },
         "subsystem request"},
        {"away after logging in",
         [](HeldCaller& held, int port) {
             ASSERT_TRUE(door_log_in(*held.client, port));
             door_hang_up(*held.client);
         },
         "the caller left during the handshake"},
        {"not a byte", [](HeldCaller& held, int port) { held.socket = door_connect_raw(port); },
         "handshake not finished in time"},
        {"no SSH at all",
         [](HeldCaller& held, int port) {
             held.socket = door_connect_raw(port);
             const std::string request = "GET / HTTP/1.0\r\n\r\n";
             EXPECT_EQ(send(held.socket, request.data(), request.size(), MSG_NOSIGNAL),
                       static_cast<ssize_t>(request.size()));
         },
         "key exchange failed: "},
    };
    ServeLimits limits;
    limits.ssh_handshake_ms = 1500;
    DoorBench bench(limits);
    for (const Case& c : cases) {
        Forked node;
        door_fork_node(bench, NodeScript::echo, node);
        HeldCaller held;
        c.act(held, bench.port);
        const std::string report = door_next_report(node);
        EXPECT_TRUE(report.starts_with(std::string("refused ") + c.reason)) << c.name << ": " << report;
    }
}

TEST(SshDoor, OutputACallerDoesNotReadWaitsUndeliveredUntilItIsRead) {
    DoorBench bench;
    Forked node;
    door_fork_node(bench, NodeScript::flood, node);
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, bench.port));
    EXPECT_TRUE(door_next_report(node).starts_with("ready "));
    EXPECT_EQ(door_next_report(node), "undelivered");
    std::string tail;
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DOOR_WAIT_MS);
    while (tail.find("END-OF-FLOOD") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        const int n = ssh_channel_read_timeout(client.channel, buffer, sizeof buffer, 0, 500);
        if (n < 0 || (n == 0 && ssh_channel_is_eof(client.channel))) break;
        tail.append(buffer, static_cast<size_t>(n));
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    EXPECT_NE(tail.find("END-OF-FLOOD"), std::string::npos);
    EXPECT_EQ(door_next_report(node), "delivered");
}

TEST(SshDoor, CallersStalledInTheirHandshakeHoldUpNoOtherCaller) {
    DoorBench bench;
    // One connection says nothing at all, another logs in and never asks for its shell.
    const int silent = door_connect_raw(bench.port);
    SshClient waiting;
    ASSERT_TRUE(door_log_in(waiting, bench.port));
    ASSERT_TRUE(ssh_client_open_channel(waiting));
    Forked node;
    door_fork_node(bench, NodeScript::echo, node);
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, bench.port));
    EXPECT_TRUE(door_next_report(node).starts_with("ready guest xterm 80x24 "));
    ASSERT_TRUE(ssh_client_send(client, "hi"));
    EXPECT_TRUE(ssh_client_shows(client, "echo:hi", DOOR_WAIT_MS));
    ASSERT_TRUE(ssh_client_send(client, "q"));
    EXPECT_TRUE(ssh_client_shows(client, "bye", DOOR_WAIT_MS));
    EXPECT_EQ(door_next_report(node), "closed");
    close(silent);
}

TEST(SshDoor, TurnsACallerAwayWithTheMessageAfterTheHandshake) {
    DoorBench bench;
    Forked greeter;
    greeter.pid = fork();
    ASSERT_GE(greeter.pid, 0);
    if (greeter.pid == 0) {
        DoorArrival arrival = door_wait_arrival(*bench.door);
        bench.door->door_turn_away(arrival, "Every node is busy.");
        _exit(0);
    }
    SshClient client;
    ASSERT_TRUE(ssh_client_call(client, bench.port));
    EXPECT_TRUE(ssh_client_shows(client, "Every node is busy.", DOOR_WAIT_MS));
    EXPECT_TRUE(ssh_client_wait(client, DOOR_WAIT_MS,
                                [&client](const TestTerminal&) { return ssh_channel_is_eof(client.channel) != 0; }));
    EXPECT_EQ(ssh_channel_get_exit_status(client.channel), 0);
}

}  // namespace
