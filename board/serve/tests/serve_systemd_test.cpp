// `board serve` started the way systemd starts it for board.socket: the
// listening sockets are handed over as descriptors 3 and on (LISTEN_FDS,
// LISTEN_PID), and the server tells NOTIFY_SOCKET when it is ready and when
// it stops. A telnet caller on each handed-over socket gets the bar; a
// scraper on the socket named "metrics" gets the metrics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serve_process.h"
#include "ssh_client.h"
#include "telnet_caller.h"
#include "web_client.h"

namespace {

constexpr int WAIT_MS = 10000;  // generous: a slow or sanitized build still makes it

// A listening TCP socket on a free loopback port; its port in `port`.
int activation_listener(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The datagram socket systemd reads a service's notifications from.
struct NotifySocket {
    int fd = -1;
    std::string path;
    // Binds a fresh socket file in the test's temporary folder; fd stays -1 when it cannot.
    NotifySocket() {
        path = testing::TempDir() + "board_notify_" + std::to_string(getpid());
        unlink(path.c_str());
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    // Closes the socket and removes its file.
    ~NotifySocket() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
};

// The next notification, "" when none comes in time.
std::string notify_next(const NotifySocket& notify) {
    pollfd fd{notify.fd, POLLIN, 0};
    if (poll(&fd, 1, WAIT_MS) <= 0) return "";
    char buffer[512];
    const ssize_t n = recv(notify.fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Starts `board serve bar-jnc` with `handed` as descriptors 3 onwards and the
// activation variables set for it, as systemd does (`names` for
// LISTEN_FDNAMES, none when empty); the parent's copies of the descriptors
// are closed, so that only the server can take the calls.
bool activation_start(ServeProcess& server, std::vector<int> handed, const std::string& notify_path,
                      const std::vector<std::string>& options = {"--listen", "no-such-address"},
                      const std::string& names = "") {
    std::vector<std::string> command = {BOARD_PROGRAM, "serve", "bar-jnc", "--question", "Pick:"};
    command.insert(command.end(), options.begin(), options.end());
    const bool started = serve_spawn(server, command, [&] {
        // Above every target first, so that moving one never overwrites another.
        for (int& fd : handed) fd = fcntl(fd, F_DUPFD, 100);
        for (size_t i = 0; i < handed.size(); ++i) dup2(handed[i], 3 + static_cast<int>(i));
        setenv("LISTEN_FDS", std::to_string(handed.size()).c_str(), 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        if (!names.empty()) setenv("LISTEN_FDNAMES", names.c_str(), 1);
        setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
        unsetenv("BOARD_MODULE_PATH");
    });
    for (const int fd : handed) close(fd);
    return started;
}

TEST(ServeSystemd, ServesTheHandedOverSocketsAndTellsSystemd) {
    NotifySocket notify;
    ASSERT_GE(notify.fd, 0);
    int ports[2] = {};
    const int first = activation_listener(ports[0]);
    const int second = activation_listener(ports[1]);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ServeProcess server;
    ASSERT_TRUE(activation_start(server, {first, second}, notify.path));

    // --listen names no address: it is not used, which the log says.
    for (const int port : ports) {
        EXPECT_EQ(serve_next_line(server, WAIT_MS), "listening on 127.0.0.1:" + std::to_string(port));
    }
    EXPECT_EQ(serve_next_line(server, WAIT_MS), "systemd hands the telnet door 127.0.0.1:" + std::to_string(ports[0]) +
                                                    ", 127.0.0.1:" + std::to_string(ports[1]) +
                                                    "; --listen no-such-address is not used");
    const std::string ready = notify_next(notify);
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_NE(ready.find("STATUS=listening on 127.0.0.1:" + std::to_string(ports[0])), std::string::npos) << ready;

    for (const int port : ports) {
        SCOPED_TRACE(port);
        TelnetCaller caller;
        ASSERT_TRUE(caller_connect(caller, port));
        EXPECT_TRUE(caller_wait_until(caller, WAIT_MS, [](TelnetCaller& c) {
            return test_terminal_contains(c.screen, "Pick:") && test_terminal_contains(c.screen, "Nein");
        }));
        caller_send(caller, "J");
        EXPECT_TRUE(caller_wait_until(caller, WAIT_MS,
                                      [](TelnetCaller& c) { return test_terminal_contains(c.screen, "Your answer: j"); }));
        EXPECT_TRUE(caller_wait_closed(caller, WAIT_MS));
        const std::string line = serve_next_line(server, WAIT_MS);
        EXPECT_NE(line.find("answer=j"), std::string::npos) << line;
    }

    EXPECT_EQ(serve_stop(server, WAIT_MS), 0);
    EXPECT_EQ(notify_next(notify), "STOPPING=1");
}

TEST(ServeSystemd, TakesEachDoorsSocketByItsName) {
    NotifySocket notify;
    ASSERT_GE(notify.fd, 0);
    int telnet = 0;
    int ssh = 0;
    int web = 0;
    const std::vector<int> handed = {activation_listener(ssh), activation_listener(web), activation_listener(telnet)};
    for (const int fd : handed) ASSERT_GE(fd, 0);
    const std::string key = testing::TempDir() + "board_systemd_key_" + std::to_string(getpid());
    unlink(key.c_str());
    ServeProcess server;
    // No --listen and no --web: the sockets' names alone open the doors; --ssh asks for another address.
    ASSERT_TRUE(activation_start(server, handed, notify.path, {"--ssh", "127.0.0.1:1", "--ssh-host-key", key},
                                 "ssh:web:telnet"));
    const std::string at = "listening on 127.0.0.1:";
    EXPECT_EQ(serve_next_line(server, WAIT_MS), at + std::to_string(telnet));
    EXPECT_EQ(serve_next_line(server, WAIT_MS), at + std::to_string(ssh) + " (ssh)");
    EXPECT_EQ(serve_next_line(server, WAIT_MS), at + std::to_string(web) + " (web)");
    const std::string key_line = serve_next_line(server, WAIT_MS);
    EXPECT_TRUE(key_line.starts_with("ssh host key SHA256:") && key_line.ends_with(" in " + key + " (made now)"))
        << key_line;
    EXPECT_EQ(serve_next_line(server, WAIT_MS),
              "systemd hands the ssh door 127.0.0.1:" + std::to_string(ssh) + "; --ssh 127.0.0.1:1 is not used");

    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, telnet));
    EXPECT_TRUE(caller_wait_until(caller, WAIT_MS, [](TelnetCaller& c) { return test_terminal_contains(c.screen, "Cont"); }));
    SshClient ssh_caller;
    EXPECT_TRUE(ssh_client_call(ssh_caller, ssh) && ssh_client_shows(ssh_caller, "Cont", WAIT_MS));
    WebClient web_caller;
    EXPECT_TRUE(web_client_call(web_caller, web) && web_client_shows(web_caller, "Cont", WAIT_MS));
    EXPECT_EQ(serve_stop(server, WAIT_MS), 0);
    unlink(key.c_str());
}

TEST(ServeSystemd, ADoorOfOneSocketTakesTheFirstAndTelnetOnlyWhatItIsHanded) {
    NotifySocket notify;
    ASSERT_GE(notify.fd, 0);
    int ports[2] = {};
    const std::vector<int> handed = {activation_listener(ports[0]), activation_listener(ports[1])};
    for (const int fd : handed) ASSERT_GE(fd, 0);
    ServeProcess server;
    ASSERT_TRUE(activation_start(server, handed, notify.path, {}, "web:web"));
    // No telnet door on the default address: under systemd that is the socket units' to say.
    EXPECT_EQ(serve_next_line(server, WAIT_MS), "listening on 127.0.0.1:" + std::to_string(ports[0]) + " (web)");
    EXPECT_EQ(serve_next_line(server, WAIT_MS), "systemd hands the web door more than one socket; 127.0.0.1:" +
                                                    std::to_string(ports[1]) + " not used");
    WebClient caller;
    EXPECT_TRUE(web_client_call(caller, ports[0]) && web_client_shows(caller, "Cont", WAIT_MS));
    EXPECT_EQ(serve_stop(server, WAIT_MS), 0);
}

// What a GET /metrics on 127.0.0.1:port answers, the whole response; "" when nothing does.
std::string activation_scrape(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: board\r\n\r\n";
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd ready{fd, POLLIN, 0};
        char buffer[4096];
        ssize_t n = 0;
        while (poll(&ready, 1, WAIT_MS) > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

TEST(ServeSystemd, ServesTheMetricsOnTheSocketNamedMetrics) {
    NotifySocket notify;
    ASSERT_GE(notify.fd, 0);
    int telnet = 0;
    int metrics[2] = {};
    const std::vector<int> handed = {activation_listener(metrics[0]), activation_listener(telnet),
                                     activation_listener(metrics[1])};
    for (const int fd : handed) ASSERT_GE(fd, 0);
    ServeProcess server;
    // --metrics asks for an address of its own, which the handed socket replaces; a second one is not used.
    ASSERT_TRUE(activation_start(server, handed, notify.path, {"--metrics", "127.0.0.1:1"}, "metrics:telnet:metrics"));
    const std::string at = "127.0.0.1:";
    EXPECT_EQ(serve_next_line(server, WAIT_MS), "listening on " + at + std::to_string(telnet));
    EXPECT_EQ(serve_next_line(server, WAIT_MS), "listening on " + at + std::to_string(metrics[0]) + " (metrics)");
    EXPECT_EQ(serve_next_line(server, WAIT_MS),
              "systemd hands the metrics " + at + std::to_string(metrics[0]) + "; --metrics 127.0.0.1:1 is not used");
    EXPECT_EQ(serve_next_line(server, WAIT_MS),
              "systemd hands the metrics more than one socket; " + at + std::to_string(metrics[1]) + " not used");
    const std::string ready = notify_next(notify);
    EXPECT_NE(ready.find(at + std::to_string(metrics[0]) + " (metrics)"), std::string::npos) << ready;

    const std::string scrape = activation_scrape(metrics[0]);
    EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200")) << scrape;
    EXPECT_NE(scrape.find("\nboard_build_info{version=\"" BOARD_VERSION "\"} 1\n"), std::string::npos) << scrape;
    EXPECT_EQ(serve_stop(server, WAIT_MS), 0);
}

TEST(ServeSystemd, RefusesAHandedOverDescriptorThatIsNoListeningSocket) {
    NotifySocket notify;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ServeProcess server;
    ASSERT_TRUE(activation_start(server, {ends[0]}, notify.path));
    close(ends[1]);
    EXPECT_EQ(serve_next_line(server, WAIT_MS), "");  // no "listening on"
    EXPECT_EQ(serve_stop(server, WAIT_MS), 2);
}

}  // namespace
