// The benchmark of `board serve`'s SSH and web doors (reported, not
// asserted): how long a caller waits from connect to the first bar, with a
// libssh client on a pty and with a WebSocket client as the page would open it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "serve_process.h"
#include "ssh_client.h"
#include "web_client.h"

namespace {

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
    SshClient client;
    if (!ssh_client_call(client, port) || !ssh_client_shows(client, "Cont", WAIT_MS)) return -1;
    return bench_ms_since(start);
}

// One web call up to its first bar: connect, open the WebSocket, tell the size; milliseconds, or -1 when it fails.
double bench_web_call(int port) {
    const auto start = BenchClock::now();
    WebClient client;
    if (!web_client_call(client, port) || !web_client_shows(client, "Cont", WAIT_MS)) return -1;
    return bench_ms_since(start);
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
