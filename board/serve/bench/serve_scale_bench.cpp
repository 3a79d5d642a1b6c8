// The scale benchmark of `board serve` (reported, not asserted), in one run
// of one server:
//   1. side by side with 0, 1,000, 5,000 and 9,984 idle callers held (all
//      nodes but the 16 the calls take, of the 10,000 a server may have): full
//      calls per second (8 in parallel: connect, Right, Enter, answer, hang
//      up; the median of 5 rounds, with their range, as a shared machine's
//      own noise moves one round by a tenth), goal at least 0.9 times the
//      rate with none and no call turned away; connect to first bar, goal
//      p99 at most 5 ms;
//   2. a burst of 1,000 connects at once; goal: none dropped;
//   3. the 9,984 idle callers: every one answered right when it finally
//      presses a key, no CPU while they wait, private memory per idle node
//      at most 180 KiB;
//   4. the system calls of a node behind a lone ESC, until the module's wait
//      is over (strace); goal: at most 10.
// The callers are plain sockets that refuse the window-size and terminal-type
// options, so that each costs the benchmark next to nothing.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "serve_process.h"
#include "testkit/bar_tables.h"

namespace {

// The last point leaves 16 of the server's 10,000 nodes for the calls measured.
constexpr int HELD_AT_MOST = 10000 - 16;
constexpr int HELD_POINTS[] = {0, 1000, 5000, HELD_AT_MOST};
constexpr int BURST = 1000;
constexpr int PARALLEL_CALLERS = 8;
constexpr int RATE_ROUNDS = 5;
constexpr int RATE_SECONDS = 2;
constexpr int LATENCY_CALLS = 500;
constexpr int SETTLE_MS = 1000;
constexpr int IDLE_SECONDS = 5;
constexpr int WAIT_MS = 60000;

// What the callers send first: WONT NAWS and WONT TTYPE, so the prompt starts at once.
constexpr char REFUSALS[] = {'\xff', '\xfc', 31, '\xff', '\xfc', 24};
// The last label of bar-jnc's first bar, as the server draws it: the bar is complete.
constexpr const char* FIRST_BAR = "ont  ";

using Clock = std::chrono::steady_clock;

// One caller: a socket and what it has received.
struct BenchCaller {
    int fd = -1;
    std::string received;
    Clock::time_point started;
    double first_bar_ms = -1;  // connect to first bar; -1 until it is seen
};

// Milliseconds from `start` until now.
double bench_ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts a non-blocking connect to 127.0.0.1:port; false when no socket can be had.
bool bench_dial(BenchCaller& caller, int port) {
    caller.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (caller.fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    caller.started = Clock::now();
    const int on = 1;
    setsockopt(caller.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(caller.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(caller.fd);
        caller.fd = -1;
        return false;
    }
    return true;
}

// Sends bytes on a connected caller's socket, waiting while it is full.
bool bench_send(BenchCaller& caller, const char* bytes, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(caller.fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN || errno == EINTR)) {
            pollfd fd{caller.fd, POLLOUT, 0};
            if (poll(&fd, 1, WAIT_MS) <= 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads what waits on a caller's socket; false once it is closed.
bool bench_read(BenchCaller& caller) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = recv(caller.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            caller.received.append(buffer, static_cast<size_t>(n));
            if (caller.first_bar_ms < 0 && caller.received.find(FIRST_BAR) != std::string::npos)
                caller.first_bar_ms = bench_ms_since(caller.started);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Reads every caller until `done` holds for each, or the wait is over; the
// number of callers for which it holds.
template <typename Done>
size_t bench_pump(std::vector<BenchCaller>& callers, Done done) {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    size_t waiting = 0;
    for (size_t i = 0; i < callers.size(); ++i) {
        if (callers[i].fd < 0 || done(callers[i])) continue;
        epoll_event event{EPOLLIN, {.u64 = i}};
        epoll_ctl(poller, EPOLL_CTL_ADD, callers[i].fd, &event);
        ++waiting;
    }
    const Clock::time_point start = Clock::now();
    std::vector<epoll_event> ready(1024);
    while (waiting > 0 && bench_ms_since(start) < WAIT_MS) {
        const int n = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < n; ++k) {
            BenchCaller& caller = callers[ready[k].data.u64];
            const bool open = bench_read(caller);
            if (done(caller) || !open) {
                epoll_ctl(poller, EPOLL_CTL_DEL, caller.fd, nullptr);
                --waiting;
            }
        }
    }
    close(poller);
    size_t held = 0;
    for (BenchCaller& caller : callers) held += caller.fd >= 0 && done(caller);
    return held;
}

// True once a caller has its first bar.
bool bench_has_bar(const BenchCaller& caller) {
    return caller.first_bar_ms >= 0;
}

// Connects `count` callers that refuse the options and waits for each one's
// first bar; the callers that got it.
size_t bench_hold(std::vector<BenchCaller>& callers, int port, int count) {
    const size_t first = callers.size();
    constexpr int BATCH = 250;
    for (int done = 0; done < count; done += BATCH) {
        std::vector<BenchCaller> batch(static_cast<size_t>(std::min(BATCH, count - done)));
        for (BenchCaller& caller : batch) {
            if (bench_dial(caller, port)) bench_send(caller, REFUSALS, sizeof REFUSALS);
        }
        bench_pump(batch, bench_has_bar);
        for (BenchCaller& caller : batch) callers.push_back(std::move(caller));
    }
    size_t held = 0;
    for (size_t i = first; i < callers.size(); ++i) held += bench_has_bar(callers[i]);
    return held;
}

// Lets every caller press `key` and counts those shown `answer` afterwards.
size_t bench_answer_all(std::vector<BenchCaller>& callers, const std::string& key, const std::string& answer) {
    for (BenchCaller& caller : callers) {
        caller.received.clear();
        if (caller.fd >= 0) bench_send(caller, key.data(), key.size());
    }
    return bench_pump(callers, [&](const BenchCaller& c) { return c.received.find(answer) != std::string::npos; });
}

// Hangs every caller up.
void bench_hang_up(std::vector<BenchCaller>& callers) {
    for (BenchCaller& caller : callers)
        if (caller.fd >= 0) close(caller.fd);
    callers.clear();
}

// One full call: connect, first bar, Right, Enter, the answer "n", hang up.
// Its connect-to-first-bar time in ms, or -1 when the call went wrong.
double bench_full_call(int port) {
    std::vector<BenchCaller> call(1);
    if (!bench_dial(call[0], port) || !bench_send(call[0], REFUSALS, sizeof REFUSALS)) return -1;
    if (bench_pump(call, bench_has_bar) != 1) {
        bench_hang_up(call);
        return -1;
    }
    const double first_bar = call[0].first_bar_ms;
    const size_t answered = bench_answer_all(call, "\x1b[C\r", "Your answer: n");
    bench_hang_up(call);
    return answered == 1 ? first_bar : -1;
}

// Full calls per second, PARALLEL_CALLERS at a time for RATE_SECONDS; `failed` adds the calls that went wrong.
double bench_call_rate(int port, int& failed) {
    std::atomic<int> calls{0}, failures{0};
    const Clock::time_point end = Clock::now() + std::chrono::seconds(RATE_SECONDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < PARALLEL_CALLERS; ++t) {
        threads.emplace_back([&] {
            while (Clock::now() < end) (bench_full_call(port) >= 0 ? calls : failures)++;
        });
    }
    for (std::thread& thread : threads) thread.join();
    failed += failures;
    return calls / static_cast<double>(RATE_SECONDS);
}

// The value below which the share `p` of `values` lies.
double bench_percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The kernel's count of connections dropped at full listen queues, on every socket.
long bench_listen_drops() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream name_fields(names), value_fields(values);
        std::string name, value;
        long drops = 0;
        while (name_fields >> name && value_fields >> value)
            if (name == "ListenOverflows" || name == "ListenDrops") drops += std::stol(value);
        return drops;
    }
    return 0;
}

// Raises this process's open-file limit to its hard limit: the callers need a socket each.
void bench_raise_file_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The system calls of the node of a fresh caller from its lone ESC until
// the module's wait behind it is over, counted by strace; -1 when strace
// could not count them.
long bench_esc_system_calls(ServeProcess& server) {
    std::vector<BenchCaller> caller(1);
    if (!bench_dial(caller[0], server.port) || !bench_send(caller[0], REFUSALS, sizeof REFUSALS) ||
        bench_pump(caller, bench_has_bar) != 1)
        return -1;
    const std::vector<pid_t> nodes = serve_nodes(server);
    if (nodes.empty()) return -1;
    const pid_t node = *std::max_element(nodes.begin(), nodes.end());
    char counts[] = "/tmp/esc-calls-XXXXXX";
    const int counts_fd = mkstemp(counts);
    if (counts_fd < 0) return -1;
    close(counts_fd);
    const pid_t tracer = fork();
    if (tracer == 0) {
        execlp("strace", "strace", "-c", "-o", counts, "-p", std::to_string(node).c_str(), nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // strace attaches
    bench_send(caller[0], "\x1b", 1);
    // The node's own wait and the module's behind it take a second each.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    bench_hang_up(caller);
    std::ifstream table(counts);
    std::string line;
    long total = -1;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // strace's last line: "100.00 SECONDS USECS CALLS [ERRORS] total".
        if (!words.empty() && words.back() == "total" && words.size() >= 5) total = std::stol(words[3]);
    }
    std::remove(counts);
    return total;
}

}  // namespace

int main() {
    bench_raise_file_limit();
    ServeProcess server;
    if (!serve_start(server, serve_module(BAR_JNC.module),
                     {"--nodes", "10000", "--idle-timeout", "0", "--per-peer", "0"})) {
        std::fprintf(stderr, "serve_scale_bench: the server did not start\n");
        return 1;
    }
    // The call log is read as it comes, so that the server never waits on a full pipe; only the
    // callers turned away as busy are counted.
    std::atomic<long> turned_away{0};
    std::thread log_drain([log = dup(server.log), &turned_away] {
        char buffer[65536];
        std::string text;
        ssize_t n;
        while ((n = read(log, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = text.find('\n')) != std::string::npos) {
                const std::string_view line(text.data(), end);
                if (line.find(" ended=busy") != std::string_view::npos) ++turned_away;
                text.erase(0, end + 1);
            }
        }
        close(log);
    });

    const long esc_calls = bench_esc_system_calls(server);
    std::printf("board serve: system calls of a node behind a lone ESC until the module's wait is over: %ld "
                "(goal: at most 10)\n",
                esc_calls);

    std::printf("board serve: full calls per second, %d in parallel, and connect to first bar, with idle callers "
                "held (goals: rate at least 0.9 times the rate with none, none turned away, p99 at most 5 ms):\n",
                PARALLEL_CALLERS);
    std::printf("  %8s %8s %13s %6s %7s %6s %8s %8s %8s\n", "held", "calls/s", "rounds", "times", "failed", "busy",
                "p50 ms", "p99 ms", "max ms");
    std::vector<BenchCaller> held;
    size_t holding = 0;
    double rate_none = 0;
    for (const int point : HELD_POINTS) {
        holding += bench_hold(held, server.port, point - static_cast<int>(held.size()));
        const long busy_before = turned_away;
        int failed = 0;
        std::vector<double> rounds;
        for (int round = 0; round < RATE_ROUNDS; ++round) rounds.push_back(bench_call_rate(server.port, failed));
        const double rate = bench_percentile(rounds, 0.5);
        if (point == 0) rate_none = rate;
        const std::string range = std::to_string(std::lround(bench_percentile(rounds, 0.0))) + "-" +
                                  std::to_string(std::lround(bench_percentile(rounds, 1.0)));
        // The first bar is measured with the callers held, not in the wake of the calls at full speed:
        // their nodes' ends, and the nodes forked ahead that they took, are done with first.
        std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
        std::vector<double> first_bar_ms;
        for (int i = 0; i < LATENCY_CALLS; ++i) {
            const double ms = bench_full_call(server.port);
            if (ms >= 0) first_bar_ms.push_back(ms);
        }
        const int latency_failed = LATENCY_CALLS - static_cast<int>(first_bar_ms.size());
        std::printf("  %8zu %8.0f %13s %6.2f %7d %6ld %8.2f %8.2f %8.2f\n", holding, rate, range.c_str(),
                    rate_none > 0 ? rate / rate_none : 0.0, failed + latency_failed,
                    turned_away - busy_before, bench_percentile(first_bar_ms, 0.5),
                    bench_percentile(first_bar_ms, 0.99), bench_percentile(first_bar_ms, 1.0));
        if (point == 1000) {
            const long drops_before = bench_listen_drops();
            std::vector<BenchCaller> burst(BURST);
            for (BenchCaller& caller : burst) bench_dial(caller, server.port);
            for (BenchCaller& caller : burst) bench_send(caller, REFUSALS, sizeof REFUSALS);
            const size_t burst_served = bench_pump(burst, bench_has_bar);
            const long burst_drops = bench_listen_drops() - drops_before;
            bench_hang_up(burst);
            std::printf("  (with %zu held, a burst of %d connects: %zu served, %ld dropped at the listen queue; goal: "
                        "none dropped)\n",
                        holding, BURST, burst_served, burst_drops);
        }
    }

    const std::vector<pid_t> nodes = serve_nodes(server);
    std::vector<long> before;
    for (pid_t node : nodes) before.push_back(bench_cpu_ticks(node));
    const long server_before = bench_cpu_ticks(server.pid);
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
    long used = 0;
    for (size_t i = 0; i < nodes.size(); ++i) used += bench_cpu_ticks(nodes[i]) - before[i];
    const long server_used = bench_cpu_ticks(server.pid) - server_before;
    std::vector<double> private_kib;
    for (pid_t node : nodes) private_kib.push_back(static_cast<double>(bench_private_kib(node)));
    const size_t answered = bench_answer_all(held, "\r", "Your answer: j");
    bench_hang_up(held);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK)) * IDLE_SECONDS;
    std::printf("board serve: %zu idle callers held at once (goal: %d): %zu answered right when they pressed Enter; "
                "CPU while they waited %d s: nodes %.2f%%, server %.2f%% of one core (goal: none); private memory per "
                "idle node: median %.0f KiB, max %.0f KiB (goal: at most 180 KiB)\n",
                holding, HELD_AT_MOST, answered, IDLE_SECONDS, 100.0 * static_cast<double>(used) / ticks,
                100.0 * static_cast<double>(server_used) / ticks, bench_percentile(private_kib, 0.5),
                bench_percentile(private_kib, 1.0));

    serve_stop(server, WAIT_MS);
    log_drain.join();
    return 0;
}
