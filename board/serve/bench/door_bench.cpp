// The benchmark of `board serve`'s three doors side by side, in one run of
// one server (reported, not asserted):
//   1. connect to first bar, 30 callers one after another, for each door;
//   2. private memory per idle caller, for each door: the callers' nodes
//      summed, and for SSH callers the SSH front too, which serves every one
//      of them and nothing else, so its whole private memory is shared among
//      the callers held (the web page's front is not counted: it hands each
//      WebSocket over and serves no caller it has handed);
//   3. full telnet calls per second (8 in parallel) with no idle caller and
//      with 1,000 idle callers of each door held, the median of 5 rounds with
//      their range (a shared machine moves one round by a tenth); goal: at
//      least 0.9 times the rate with none.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "serve_process.h"
#include "ssh_client.h"
#include "telnet_caller.h"
#include "web_client.h"

namespace {

constexpr int CALLS = 30;
constexpr int WAIT_MS = 20000;
constexpr int MEMORY_CALLERS = 50;
constexpr int IDLE_CALLERS = 1000;
constexpr int PARALLEL_CALLERS = 8;
constexpr int RATE_ROUNDS = 5;
constexpr int RATE_SECONDS = 2;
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

// One telnet call up to its first bar; milliseconds, or -1 when it fails.
double bench_telnet_call(int port) {
    const auto start = BenchClock::now();
    TelnetCaller caller;
    if (!caller_connect(caller, port) || !caller_wait_until(caller, WAIT_MS, [](TelnetCaller& c) {
            return test_terminal_contains(c.screen, "Cont");
        }))
        return -1;
    return bench_ms_since(start);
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
bool bench_latency(const char* door, int port, Call call) {
    std::vector<double> latency_ms;
    for (int i = 0; i < CALLS; ++i) {
        const double ms = call(port);
        if (ms < 0) {
            std::fprintf(stderr, "door_bench: %s call %d got no bar\n", door, i);
            return false;
        }
        latency_ms.push_back(ms);
    }
    std::printf("board serve: %-9s connect to first bar, %d callers one after another: median %.2f ms, p95 %.2f ms, "
                "max %.2f ms\n",
                door, CALLS, bench_percentile(latency_ms, 0.5), bench_percentile(latency_ms, 0.95),
                bench_percentile(latency_ms, 1.0));
    return true;
}

// The server's fronts (the web page's and the SSH one): the processes of its group there before any caller.
struct BenchFronts {
    pid_t web = 0;
    pid_t ssh = 0;  // named board-ssh
};

// The processes of the server's group besides the server, its spawners and
// its fronts: the callers' nodes.
std::vector<pid_t> bench_callers_processes(const ServeProcess& server, const BenchFronts& fronts) {
    std::vector<pid_t> found;
    std::error_code failed;
    for (std::filesystem::directory_iterator entry("/proc", failed), end; !failed && entry != end;
         entry.increment(failed)) {
        const std::string name = entry->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry->path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t name_end = text.rfind(')');
        char state = 0;
        int parent = 0, group = 0;
        if (name_end == std::string::npos ||
            std::sscanf(text.c_str() + name_end + 2, "%c %d %d", &state, &parent, &group) != 3)
            continue;
        const pid_t pid = std::stoi(name);
        std::ifstream command(entry->path() / "cmdline");
        const std::string words((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
        // A node is forked from a spawner and so has its command line, but not its parent.
        const bool spawner = parent == server.pid && words.rfind(std::string("board-spawner\0spawner\0", 22), 0) == 0;
        // A node forked ahead that has no caller yet is no caller's.
        std::ifstream comm(entry->path() / "comm");
        std::string process_name;
        std::getline(comm, process_name);
        if (group == server.pid && pid != server.pid && pid != fronts.web && pid != fronts.ssh && state != 'Z' &&
            !spawner && process_name != "board-waiting")
            found.push_back(pid);
    }
    return found;
}

// Idle callers of one door, held open.
struct BenchIdle {
    std::vector<std::unique_ptr<TelnetCaller>> telnet;
    std::vector<std::unique_ptr<SshClient>> ssh;
    std::vector<std::unique_ptr<WebClient>> web;
};

// Reads the server's log as far as it has written it, so that a full pipe never holds the server up.
void bench_drain_log(ServeProcess& server) {
    while (!serve_next_line(server, 1).empty()) {
    }
}

// Calls `count` idle callers through `door` of `server`, each as a caller
// who sits at the bar: it has told its window and seen the first bar; false
// when one could not get in.
bool bench_hold(BenchIdle& idle, ServeProcess& server, const std::string& door, int port, int count) {
    for (int i = 0; i < count; ++i) {
        bench_drain_log(server);
        if (door == "telnet") {
            idle.telnet.push_back(std::make_unique<TelnetCaller>());
            TelnetCaller& caller = *idle.telnet.back();
            if (!caller_connect(caller, port) || !caller_wait_until(caller, WAIT_MS, [](TelnetCaller& c) {
                    return test_terminal_contains(c.screen, "Cont");
                }))
                return false;
        } else if (door == "SSH") {
            idle.ssh.push_back(std::make_unique<SshClient>());
            SshClient& client = *idle.ssh.back();
            const bool called = ssh_client_call(client, port);
            if (!called || !ssh_client_shows(client, "Cont", WAIT_MS)) {
                std::fprintf(stderr, "door_bench: SSH caller %d of %d: %s\n", i + 1, count,
                             called ? ("no bar; its screen: " + test_terminal_row_text(client.screen, 0) + " | " +
                                       test_terminal_row_text(client.screen, 1)).c_str()
                                    : ssh_get_error(client.session));
                return false;
            }
        } else {
            idle.web.push_back(std::make_unique<WebClient>());
            WebClient& client = *idle.web.back();
            if (!web_client_call(client, port) || !web_client_shows(client, "Cont", WAIT_MS)) return false;
        }
    }
    return true;
}

// Waits until the server's group holds `count` nodes, or the wait is over.
bool bench_wait_processes(ServeProcess& server, const BenchFronts& fronts, size_t count) {
    const auto deadline = BenchClock::now() + std::chrono::milliseconds(3 * WAIT_MS);
    while (bench_callers_processes(server, fronts).size() < count) {
        if (BenchClock::now() > deadline) return false;
        bench_drain_log(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every node past its first frame, into its wait for a key
    return true;
}

// Private memory per idle caller of `door`: MEMORY_CALLERS held, their
// nodes summed, and for SSH callers the SSH front's whole private memory
// with them, since it serves these callers alone.
bool bench_memory(const char* door, int port, ServeProcess& server, const BenchFronts& fronts) {
    const bool ssh = std::string(door) == "SSH";
    const long front_before = ssh ? bench_private_kib(fronts.ssh) : 0;
    BenchIdle idle;
    if (!bench_hold(idle, server, door, port, MEMORY_CALLERS) || !bench_wait_processes(server, fronts, MEMORY_CALLERS)) {
        std::fprintf(stderr, "door_bench: %s idle callers did not all get a node\n", door);
        return false;
    }
    long nodes_kib = 0;
    for (const pid_t pid : bench_callers_processes(server, fronts)) nodes_kib += bench_private_kib(pid);
    const long front_kib = ssh ? bench_private_kib(fronts.ssh) : 0;
    std::printf("board serve: %-9s private memory per idle caller (%d held): %ld KiB (goal: at most 180 KiB)\n", door,
                MEMORY_CALLERS, (nodes_kib + front_kib) / MEMORY_CALLERS);
    if (ssh)
        std::printf("board serve: SSH       of it the node %ld KiB and the SSH front's share %ld KiB (the front: %ld KiB "
                    "with no caller, %ld KiB with %d, %ld KiB more per caller)\n",
                    nodes_kib / MEMORY_CALLERS, front_kib / MEMORY_CALLERS, front_before, front_kib, MEMORY_CALLERS,
                    (front_kib - front_before) / MEMORY_CALLERS);
    return true;
}

// One full telnet call: connect, first bar, Right, Enter, the answer "n", hang up; false when it went wrong.
bool bench_full_call(int port) {
    TelnetCaller caller;
    if (!caller_connect(caller, port) ||
        !caller_wait_until(caller, WAIT_MS, [](TelnetCaller& c) { return test_terminal_contains(c.screen, "Cont"); }))
        return false;
    caller_send(caller, "\x1b[C\r");
    return caller_wait_until(caller, WAIT_MS,
                             [](TelnetCaller& c) { return test_terminal_contains(c.screen, "Your answer: n"); });
}

// Full telnet calls per second, PARALLEL_CALLERS at a time for RATE_SECONDS,
// the server's log read meanwhile; `failed` adds the calls that went wrong.
double bench_call_round(ServeProcess& server, int& failed) {
    std::atomic<int> calls{0}, failures{0};
    std::atomic<bool> calling{true};
    std::thread reader([&] {
        while (calling) serve_next_line(server, 50);
    });
    const auto end = BenchClock::now() + std::chrono::seconds(RATE_SECONDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < PARALLEL_CALLERS; ++t) {
        threads.emplace_back([&] {
            while (BenchClock::now() < end) (bench_full_call(server.port) ? calls : failures)++;
        });
    }
    for (std::thread& thread : threads) thread.join();
    calling = false;
    reader.join();
    failed += failures;
    return calls / static_cast<double>(RATE_SECONDS);
}

// The median of RATE_ROUNDS rounds of full telnet calls per second; `range`
// their lowest and highest, `failed` the calls that went wrong in all.
double bench_call_rate(ServeProcess& server, int& failed, std::string& range) {
    std::vector<double> rounds;
    failed = 0;
    for (int round = 0; round < RATE_ROUNDS; ++round) rounds.push_back(bench_call_round(server, failed));
    range = std::to_string(std::lround(bench_percentile(rounds, 0.0))) + " to " +
            std::to_string(std::lround(bench_percentile(rounds, 1.0)));
    return bench_percentile(rounds, 0.5);
}

// The port of the next "listening on 127.0.0.1:PORT (DOOR)" line; 0 when none.
int bench_door_port(ServeProcess& server, const std::string& door) {
    const std::string line = serve_next_line(server, WAIT_MS);
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix) || !line.ends_with(" (" + door + ")")) return 0;
    return std::stoi(line.substr(prefix.size()));
}

// Raises this process's open-file limit to its hard limit: the idle callers need a socket each.
void bench_raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
    bench_raise_file_limit();
    char folder[] = "/tmp/door-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string key = std::string(folder) + "/host_key";
    ServeProcess server;
    const bool started =
        serve_start(server, serve_module("bar-jnc"),
                    {"--ssh", "127.0.0.1:0", "--ssh-host-key", key, "--web", "127.0.0.1:0", "--nodes", "3100", "--per-peer", "0"});
    const int ssh_port = started ? bench_door_port(server, "ssh") : 0;
    const int web_port = started ? bench_door_port(server, "web") : 0;
    bool measured = ssh_port > 0 && web_port > 0;
    if (!measured) std::fprintf(stderr, "door_bench: the server did not start\n");
    // The web page's front and the SSH front are the processes of the group there before any caller.
    BenchFronts fronts;
    for (const pid_t pid : measured ? bench_callers_processes(server, fronts) : std::vector<pid_t>{}) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        (name == "board-ssh" ? fronts.ssh : fronts.web) = pid;
    }
    measured = measured && fronts.ssh > 0 && fronts.web > 0;
    measured = measured && bench_latency("telnet", server.port, bench_telnet_call);
    measured = measured && bench_latency("SSH", ssh_port, bench_ssh_call);
    measured = measured && bench_latency("WebSocket", web_port, bench_web_call);
    measured = measured && bench_memory("telnet", server.port, server, fronts);
    measured = measured && bench_memory("SSH", ssh_port, server, fronts);
    measured = measured && bench_memory("WebSocket", web_port, server, fronts);
    int failed = 0;
    std::string range;
    bench_drain_log(server);
    const double empty = measured ? bench_call_rate(server, failed, range) : 0;
    if (measured)
        std::printf("board serve: full telnet calls per second, %d in parallel, no idle caller: %.1f (rounds %s; %d "
                    "failed)\n",
                    PARALLEL_CALLERS, empty, range.c_str(), failed);
    const std::pair<const char*, int> doors[] = {{"telnet", server.port}, {"SSH", ssh_port}, {"WebSocket", web_port}};
    for (const auto& [door, port] : doors) {
        if (!measured) break;
        bench_drain_log(server);
        BenchIdle idle;
        if (!bench_hold(idle, server, door, port, IDLE_CALLERS) || !bench_wait_processes(server, fronts, IDLE_CALLERS))
            std::fprintf(stderr, "door_bench: of %d idle %s callers, %zu got a node\n", IDLE_CALLERS, door,
                         bench_callers_processes(server, fronts).size());
        const size_t held = bench_callers_processes(server, fronts).size();
        bench_drain_log(server);
        const double rate = bench_call_rate(server, failed, range);
        std::printf("board serve: full telnet calls per second with %zu idle %s callers held: %.1f (rounds %s), %.2f "
                    "times the rate with none (goal: at least 0.9 with 1000; %d failed)\n",
                    held, door, rate, range.c_str(), empty > 0 ? rate / empty : 0.0, failed);
    }
    serve_stop(server, WAIT_MS);
    std::filesystem::remove_all(folder);
    return measured ? 0 : 1;
}
