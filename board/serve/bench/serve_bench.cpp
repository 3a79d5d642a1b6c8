// The benchmark of `board serve` (reported, not asserted): how long a caller
// waits from connect to the first bar, how much private memory a node takes,
// and how much CPU a hundred nodes take while their prompts wait idle.
// Goals: 100 idle nodes together under 1% of one core; a node under 2 MiB of
// private memory as /proc/PID/smaps_rollup counts it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "serve_process.h"
#include "telnet_caller.h"
#include "testkit/bar_tables.h"

namespace {

constexpr int NODES = 100;
constexpr int IDLE_SECONDS = 5;
constexpr int WAIT_MS = 20000;

// The value below which the share `p` of `values` lies (0.5: the median, 1: the maximum).
double bench_percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
    ServeProcess server;
    if (!serve_start(server, serve_module(BAR_JNC.module), {"--nodes", std::to_string(NODES), "--per-peer", "0"})) {
        std::fprintf(stderr, "serve_bench: the server did not start\n");
        return 1;
    }

    std::vector<std::unique_ptr<TelnetCaller>> callers;
    std::vector<double> latency_ms;
    for (int i = 0; i < NODES; ++i) {
        callers.push_back(std::make_unique<TelnetCaller>());
        const auto start = std::chrono::steady_clock::now();
        if (!caller_connect(*callers.back(), server.port) ||
            !caller_wait_until(*callers.back(), WAIT_MS, [](TelnetCaller& c) { return test_terminal_contains(c.screen, "Cont"); })) {
            std::fprintf(stderr, "serve_bench: caller %d got no bar\n", i);
            return 1;
        }
        latency_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("board serve: connect to first bar, %d callers one after another: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
                NODES, bench_percentile(latency_ms, 0.5), bench_percentile(latency_ms, 0.95), bench_percentile(latency_ms, 1.0));

    const std::vector<pid_t> nodes = serve_nodes(server);
    std::vector<double> private_memory;
    for (pid_t node : nodes) private_memory.push_back(static_cast<double>(bench_private_kib(node)));
    std::printf("board serve: private memory per node (%zu nodes): median %.0f KiB, max %.0f KiB (goal: under 2048 KiB)\n",
                nodes.size(), bench_percentile(private_memory, 0.5), bench_percentile(private_memory, 1.0));

    std::vector<long> before;
    for (pid_t node : nodes) before.push_back(bench_cpu_ticks(node));
    const long server_before = bench_cpu_ticks(server.pid);
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
    long used = 0;
    for (size_t i = 0; i < nodes.size(); ++i) used += bench_cpu_ticks(nodes[i]) - before[i];
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK)) * IDLE_SECONDS;
    std::printf("board serve: CPU of %zu idle waiting nodes over %d s: %.3f%% of one core, server %.3f%% (goal: under 1%%)\n",
                nodes.size(), IDLE_SECONDS, 100.0 * static_cast<double>(used) / ticks,
                100.0 * static_cast<double>(bench_cpu_ticks(server.pid) - server_before) / ticks);

    callers.clear();
    serve_stop(server, WAIT_MS);
    return 0;
}
