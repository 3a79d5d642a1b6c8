// The benchmark of `board serve`'s SSH and web doors (reported, not
// asserted): how long a caller waits from connect to the first bar, with a
// libssh client on a pty and with a WebSocket client as the page would open it.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "serve_process.h"
#include "test_terminal.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr int CALLS = 30;
constexpr int WAIT_MS = 20000;
using BenchClock = std::chrono::steady_clock;

// Milliseconds since `start`.
double bench_ms_since(BenchClock::time_point start) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

// The value below which the share `p` of `values` lies (0.5: the median, 1: the maximum).
double bench_percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// One SSH call up to its first bar: connect, log in with none, pty, shell; milliseconds, or -1 when it fails.
double bench_ssh_call(int port) {
    const auto start = BenchClock::now();
    ssh_session session = ssh_new();
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, "bench");
    const int no_delay = 1;
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &no_delay);
    double elapsed = -1;
    ssh_channel channel = nullptr;
    if (ssh_connect(session) == SSH_OK && ssh_userauth_none(session, nullptr) == SSH_AUTH_SUCCESS &&
        (channel = ssh_channel_new(session)) && ssh_channel_open_session(channel) == SSH_OK &&
        ssh_channel_request_pty_size(channel, "xterm", 80, 24) == SSH_OK && ssh_channel_request_shell(channel) == SSH_OK) {
        TestTerminal terminal(24, 80);
        char buffer[4096];
        while (!test_terminal_contains(terminal, "Cont") && bench_ms_since(start) < WAIT_MS) {
            const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 200);
            if (n < 0) break;
            test_terminal_feed(terminal, std::string_view(buffer, static_cast<size_t>(n)));
        }
        if (test_terminal_contains(terminal, "Cont")) elapsed = bench_ms_since(start);
    }
    if (channel) ssh_channel_free(channel);
    ssh_disconnect(session);
    ssh_free(session);
    return elapsed;
}

// One web call up to its first bar: connect, open the WebSocket, tell the size; milliseconds, or -1 when it fails.
double bench_web_call(int port) {
    const auto start = BenchClock::now();
    try {
        asio::io_context io;
        websocket::stream<asio::ip::tcp::socket> socket(io);
        asio::ip::tcp::resolver resolver(io);
        asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        socket.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        socket.text(true);
        socket.write(asio::buffer(std::string(R"({"cols": 80, "rows": 24})")));
        TestTerminal terminal(24, 80);
        beast::flat_buffer buffer;
        while (!test_terminal_contains(terminal, "Cont") && bench_ms_since(start) < WAIT_MS) {
            socket.read(buffer);
            const auto data = buffer.cdata();
            test_terminal_feed(terminal, std::string_view(static_cast<const char*>(data.data()), data.size()));
            buffer.consume(buffer.size());
        }
        const double elapsed = bench_ms_since(start);
        socket.close(websocket::close_code::normal);
        return elapsed;
    } catch (const std::exception&) {
        return -1;
    }
}

// Runs CALLS calls one after another and prints their latency; false when one fails.
template <typename Call>
bool bench_report(const char* door, int port, Call call) {
    std::vector<double> latency_ms;
    for (int i = 0; i < CALLS; ++i) {
        const double ms = call(port);
        if (ms < 0) {
            std::fprintf(stderr, "door_bench: %s call %d got no bar\n", door, i);
            return false;
        }
        latency_ms.push_back(ms);
    }
    std::printf("board serve: %s connect to first bar, %d callers one after another: median %.2f ms, p95 %.2f ms, "
                "max %.2f ms\n",
                door, CALLS, bench_percentile(latency_ms, 0.5), bench_percentile(latency_ms, 0.95),
                bench_percentile(latency_ms, 1.0));
    return true;
}

// The port of the next "listening on 127.0.0.1:PORT (DOOR)" line; 0 when none.
int bench_door_port(ServeProcess& server, const std::string& door) {
    const std::string line = serve_next_line(server, WAIT_MS);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix) || !line.ends_with(" (" + door + ")")) return 0;
    return std::stoi(line.substr(prefix.size()));
}

}  // namespace

int main() {
    char folder[] = "/tmp/door-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string key = std::string(folder) + "/host_key";
    ServeProcess server;
    const bool started = serve_start(server, serve_module("bar-jnc"),
                                     {"--ssh", "127.0.0.1:0", "--ssh-host-key", key, "--web", "127.0.0.1:0"});
    const int ssh_port = started ? bench_door_port(server, "ssh") : 0;
    const int web_port = started ? bench_door_port(server, "web") : 0;
    bool measured = ssh_port > 0 && web_port > 0;
    if (!measured) std::fprintf(stderr, "door_bench: the server did not start\n");
    measured = measured && bench_report("SSH", ssh_port, bench_ssh_call);
    measured = measured && bench_report("WebSocket", web_port, bench_web_call);
    serve_stop(server, WAIT_MS);
    unlink(key.c_str());
    rmdir(folder);
    return measured ? 0 : 1;
}
