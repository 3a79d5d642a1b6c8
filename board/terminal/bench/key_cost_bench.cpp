// What one key costs the `board` program: the instructions callgrind counts
// per key (a run of 202 keys less a run of 2, over 200) for `board script` and
// for `board run` in pseudo-terminals of 80 x 24 and 200 x 60; and how often
// `board run` wakes up while the module waits behind a lone ESC; and how long
// `board run` takes from its start to its first bar and its end, against
// `whiptail --yesno` in the same run, and `board --version`. Reported next to
// the goals, not asserted. The start's rounds can take in another board program
// (--compare), such as one built from an earlier commit.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* BENCH_MODULE = LIGHTBAR_MODULE_DIR "/bar-jnc.so";
constexpr int BENCH_FEW_KEYS = 2;
constexpr int BENCH_MANY_KEYS = 202;
// Under callgrind a key takes far longer than a person would wait.
constexpr int BENCH_FRAME_TIMEOUT_MS = 60000;
// How long `board run` is watched after a lone ESC: the module's wait lasts about a second.
constexpr int BENCH_ESC_WATCH_MS = 3000;
constexpr const char* BENCH_CURSOR_QUERY = "\x1b[6n";

// A program run on the slave side of a pseudo-terminal of a given size.
struct BenchPty {
    pid_t pid = -1;
    int master = -1;
    int16_t rows = 0;
    std::string output;      // everything the program wrote to its terminal
    size_t queries_answered = 0;
};

// The command line as an argv for execvp.
std::vector<char*> bench_argv(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// Points standard output at /dev/null: the programs' answers are not looked at.
void bench_silence_stdout() {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
}

// The instructions of a callgrind output file, from its "totals:" line; 0 when missing.
uint64_t bench_callgrind_totals(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("totals:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10);
    return 0;
}

// `words` prefixed with the callgrind command that writes its counts to `out_file`.
std::vector<std::string> bench_under_callgrind(const std::string& out_file, std::vector<std::string> words) {
    std::vector<std::string> command{"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out_file};
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

// True when valgrind can be started.
bool bench_valgrind_present() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

// Left and Right in turn, `count` keys in all, then Enter, in `board script`'s notation.
std::string bench_script_keys(int count) {
    std::string keys;
    for (int i = 0; i < count; ++i) keys += i % 2 == 0 ? "{right}" : "{left}";
    return keys + "\\r";
}

// The instructions of `board script` typing `count` keys under callgrind.
uint64_t bench_script_instructions(const std::string& folder, int count) {
    const std::string out_file = folder + "/script-" + std::to_string(count) + ".out";
    std::vector<std::string> words =
        bench_under_callgrind(out_file, {BOARD_PROGRAM, "script", BENCH_MODULE, "-k", bench_script_keys(count)});
    const pid_t pid = fork();
    if (pid == 0) {
        bench_silence_stdout();
        execvp(words[0].c_str(), bench_argv(words).data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return bench_callgrind_totals(out_file);
}

// Starts `words` with a new pseudo-terminal of columns x rows as its controlling terminal
// and standard input; standard output goes to the terminal too when `stdout_on_terminal`,
// else to /dev/null.
BenchPty bench_pty_start(int16_t columns, int16_t rows, std::vector<std::string> words,
                         bool stdout_on_terminal = false) {
    BenchPty pty;
    pty.rows = rows;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    int slave = -1;
    if (openpty(&pty.master, &slave, nullptr, nullptr, &size) != 0) {
        std::perror("openpty");
        std::exit(1);
    }
    pty.pid = fork();
    if (pty.pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        if (stdout_on_terminal) {
            dup2(slave, STDOUT_FILENO);
        } else {
            bench_silence_stdout();
        }
        close(slave);
        close(pty.master);
        execvp(words[0].c_str(), bench_argv(words).data());
        _exit(127);
    }
    close(slave);
    return pty;
}

// Answers each cursor position query the program has sent: the cursor stands
// at the start of the terminal's middle row.
void bench_pty_answer_queries(BenchPty& pty) {
    size_t queries = 0;
    for (size_t at = pty.output.find(BENCH_CURSOR_QUERY); at != std::string::npos;
         at = pty.output.find(BENCH_CURSOR_QUERY, at + 1))
        queries++;
    for (; pty.queries_answered < queries; pty.queries_answered++) {
        const std::string report = "\x1b[" + std::to_string(pty.rows / 2) + ";1R";
        if (write(pty.master, report.data(), report.size()) < 0) return;
    }
}

// Reads what the program writes for up to `timeout_ms`; false once its terminal is closed.
bool bench_pty_read(BenchPty& pty, int timeout_ms) {
    pollfd ready{pty.master, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return true;
    char bytes[4096];
    const ssize_t count = read(pty.master, bytes, sizeof bytes);
    if (count <= 0) return false;
    pty.output.append(bytes, static_cast<size_t>(count));
    bench_pty_answer_queries(pty);
    return true;
}

// Waits until the program writes something new (a frame), answering cursor
// queries meanwhile; false when none came in time or the terminal closed.
bool bench_pty_await_output(BenchPty& pty, int timeout_ms) {
    const size_t before = pty.output.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pty.output.size() == before) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !bench_pty_read(pty, static_cast<int>(left.count()))) return false;
    }
    return true;
}

// Reads until the program has been silent for `quiet_ms`.
void bench_pty_settle(BenchPty& pty, int quiet_ms) {
    size_t seen = pty.output.size();
    for (;;) {
        if (!bench_pty_read(pty, quiet_ms) || pty.output.size() == seen) return;
        seen = pty.output.size();
    }
}

// Types `bytes` on the program's terminal.
void bench_pty_type(const BenchPty& pty, const std::string& bytes) {
    if (write(pty.master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("write to the pseudo-terminal");
        std::exit(1);
    }
}

// Reads until the program closes its terminal, then reaps it; a program
// silent for the frame time-out is killed first.
void bench_pty_finish(BenchPty& pty) {
    for (;;) {
        const size_t before = pty.output.size();
        if (!bench_pty_read(pty, BENCH_FRAME_TIMEOUT_MS)) break;
        if (pty.output.size() == before) {
            kill(pty.pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(pty.pid, &status, 0);
    close(pty.master);
}

// The instructions of `board run` in a columns x rows terminal, `count` keys
// typed one at a time, each after the frame of the one before, then Enter.
std::optional<uint64_t> bench_run_instructions(const std::string& folder, int16_t columns, int16_t rows, int count) {
    const std::string out_file =
        folder + "/run-" + std::to_string(columns) + "x" + std::to_string(rows) + "-" + std::to_string(count) + ".out";
    BenchPty pty =
        bench_pty_start(columns, rows, bench_under_callgrind(out_file, {BOARD_PROGRAM, "run", BENCH_MODULE}));
    bool drawn = bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    while (drawn && pty.queries_answered == 0) drawn = bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    // The query is answered; the bar follows.
    drawn = drawn && bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    for (int i = 0; drawn && i < count; ++i) {
        bench_pty_type(pty, i % 2 == 0 ? "\x1b[C" : "\x1b[D");
        drawn = bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    }
    if (drawn) bench_pty_type(pty, "\r");
    bench_pty_finish(pty);
    if (!drawn) return std::nullopt;
    return bench_callgrind_totals(out_file);
}

// The voluntary context switches of every thread of a process so far.
uint64_t bench_voluntary_switches(pid_t pid) {
    uint64_t total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    return total;
}

// Marginal instructions per key of two runs, in thousands.
double bench_per_key_k(uint64_t few, uint64_t many) {
    return (static_cast<double>(many) - static_cast<double>(few)) / (BENCH_MANY_KEYS - BENCH_FEW_KEYS) / 1000.0;
}

void report_instructions() {
    std::printf("Instructions per key of bar-jnc (callgrind; a run of %d keys less a run of %d, over %d):\n",
                BENCH_MANY_KEYS, BENCH_FEW_KEYS, BENCH_MANY_KEYS - BENCH_FEW_KEYS);
    if (!bench_valgrind_present()) {
        std::printf("  valgrind is not installed (./dev setup installs it): not measured\n\n");
        return;
    }
    char folder_template[] = "/tmp/key-cost-XXXXXX";
    const char* folder = mkdtemp(folder_template);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const uint64_t script_few = bench_script_instructions(folder, BENCH_FEW_KEYS);
    const uint64_t script_many = bench_script_instructions(folder, BENCH_MANY_KEYS);
    if (script_few == 0 || script_many == 0) {
        std::printf("  %-30s  callgrind counted nothing: not measured\n", "board script");
    } else {
        std::printf("  %-30s %8.1f k   goal: at most 20 k\n", "board script", bench_per_key_k(script_few, script_many));
    }
    struct Terminal {
        int16_t columns;
        int16_t rows;
        const char* goal;
    };
    const Terminal terminals[] = {{80, 24, "at most 25 k"}, {200, 60, "at most 25 k, as at 80 x 24"}};
    for (const Terminal& terminal : terminals) {
        const std::string name = "board run, " + std::to_string(terminal.columns) + " x " +
                                 std::to_string(terminal.rows) + " terminal";
        const auto few = bench_run_instructions(folder, terminal.columns, terminal.rows, BENCH_FEW_KEYS);
        const auto many = bench_run_instructions(folder, terminal.columns, terminal.rows, BENCH_MANY_KEYS);
        if (!few || !many || *few == 0 || *many == 0) {
            std::printf("  %-30s  no frame came for a key, or callgrind counted nothing: not measured\n",
                        name.c_str());
            continue;
        }
        std::printf("  %-30s %8.1f k   goal: %s\n", name.c_str(), bench_per_key_k(*few, *many), terminal.goal);
    }
    std::filesystem::remove_all(folder);
    std::printf("\n");
}

// `board run` in an 80 x 24 terminal is sent a lone ESC; its voluntary
// context switches are counted from then until the module's wait is over.
void report_esc_wakeups() {
    BenchPty pty = bench_pty_start(80, 24, {BOARD_PROGRAM, "run", BENCH_MODULE});
    bool drawn = bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    while (drawn && pty.queries_answered == 0) drawn = bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    if (drawn) bench_pty_settle(pty, 300);
    if (!drawn) {
        std::printf("Wake-ups behind a lone ESC: the bar never came: not measured\n");
        bench_pty_finish(pty);
        return;
    }
    const uint64_t before = bench_voluntary_switches(pty.pid);
    const auto sent = std::chrono::steady_clock::now();
    bench_pty_type(pty, "\x1b");
    uint64_t last = before;
    auto last_change = sent;
    // Sampled from outside, so the watching itself wakes the program nowhere.
    while (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(BENCH_ESC_WATCH_MS)) {
        bench_pty_read(pty, 20);
        const uint64_t now = bench_voluntary_switches(pty.pid);
        if (now != last) {
            last = now;
            last_change = std::chrono::steady_clock::now();
        }
    }
    const double seconds = std::chrono::duration<double>(last_change - sent).count();
    bench_pty_type(pty, "\r");
    bench_pty_finish(pty);
    std::printf("Wake-ups of board run behind a lone ESC: %llu, the last %.2f s after the ESC   goal: at most 10\n",
                static_cast<unsigned long long>(last - before), seconds);
}

// How long a program took on an 80 x 24 pseudo-terminal: from its start until it
// showed its first bar, and until it ended once Enter was typed at that bar; -1
// where it never got there.
struct BenchStart {
    double first_bar_ms = -1;
    double end_ms = -1;
};

// Starts `words` on an 80 x 24 pseudo-terminal, waits until it has shown
// `shown` (its first bar is whole), types Enter and waits for its end.
BenchStart bench_start(std::vector<std::string> words, const std::string& shown) {
    const auto start = std::chrono::steady_clock::now();
    const auto since_start = [start] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    // Standard output is the terminal for both, as at a shell prompt: whiptail draws there.
    BenchPty pty = bench_pty_start(80, 24, std::move(words), true);
    bool drawn = true;
    while (drawn && pty.output.find(shown) == std::string::npos) drawn = bench_pty_await_output(pty, BENCH_FRAME_TIMEOUT_MS);
    BenchStart took;
    if (drawn) took.first_bar_ms = since_start();
    // A program may drop what is typed before it first reads (whiptail does), so Enter is
    // typed again every few milliseconds until the program ends.
    bool open = drawn;
    for (int tries = 0; open && tries < 2000; ++tries) {
        // Once the program has ended the terminal takes no more; the read below then says so.
        if (write(pty.master, "\r", 1) != 1) break;
        open = bench_pty_read(pty, 5);
    }
    if (drawn && !open) took.end_ms = since_start();
    bench_pty_finish(pty);
    return took;
}

// The median and the slowest of `values`, as "median M ms, max X ms".
std::string bench_median_max(std::vector<double> values) {
    if (values.empty()) return "not measured";
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "median %.2f ms, max %.1f ms", values[values.size() / 2], values.back());
    return text;
}

// One program of the start's comparison, and what its runs took.
struct BenchStarter {
    std::string name;
    std::vector<std::string> words;
    std::string shown;  // what is on the terminal once its first bar is whole
    std::vector<double> first_bar;
    std::vector<double> end;
};

// `board run` (this build's, and each of `others`, such as one built from an
// earlier commit) against `whiptail --yesno`, `runs` rounds interleaved: each
// round runs every program once, starting with the next one of the last
// round's, so that none always follows the same other.
void report_start(int runs, const std::vector<std::string>& others) {
    std::vector<BenchStarter> starters;
    // The bar is whole once its last label is drawn.
    starters.push_back({"board run bar-jnc", {BOARD_PROGRAM, "run", BENCH_MODULE}, "ont", {}, {}});
    for (const std::string& other : others)
        starters.push_back({other + " run bar-jnc", {other, "run", BENCH_MODULE}, "ont", {}, {}});
    const bool has_whiptail = std::system("command -v whiptail >/dev/null 2>&1") == 0;
    if (has_whiptail) starters.push_back({"whiptail --yesno", {"whiptail", "--yesno", "Continue?", "8", "40"}, "No", {}, {}});
    std::vector<double> version;
    for (int round = 0; round < runs; ++round) {
        for (size_t i = 0; i < starters.size(); ++i) {
            BenchStarter& starter = starters[(static_cast<size_t>(round) + i) % starters.size()];
            const BenchStart took = bench_start(starter.words, starter.shown);
            if (took.first_bar_ms >= 0) starter.first_bar.push_back(took.first_bar_ms);
            if (took.end_ms >= 0) starter.end.push_back(took.end_ms);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string command = std::string(BOARD_PROGRAM) + " --version >/dev/null";
        if (std::system(command.c_str()) == 0)
            version.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("From start to first bar, and to the end with Enter typed at the bar, on an 80 x 24\n"
                "pseudo-terminal, %d interleaved runs each:\n", runs);
    for (const BenchStarter& starter : starters) {
        std::printf("  %s\n    first bar  %s\n    end        %s\n", starter.name.c_str(),
                    bench_median_max(starter.first_bar).c_str(), bench_median_max(starter.end).c_str());
    }
    if (!has_whiptail) std::printf("  whiptail is not installed (./dev bench installs it): not measured\n");
    std::printf("  %-22s %s (through a shell)\n", "board --version", bench_median_max(version).c_str());
    std::printf("Goal: board run no slower than whiptail --yesno.\n\n");
}

}  // namespace

// key_cost_bench [--start-only] [--runs N] [--compare BOARD]...: --start-only
// measures the start alone; --compare adds another board program (one built
// from an earlier commit) to the start's rounds. Anything else is passed over.
int main(int argc, char** argv) {
    bool start_only = false;
    int runs = 120;
    std::vector<std::string> others;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--start-only") {
            start_only = true;
        } else if (word == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (word == "--compare" && i + 1 < argc) {
            others.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "key_cost_bench: %s passed over\n", word.c_str());
        }
    }
    if (!start_only) {
        report_instructions();
        report_esc_wakeups();
    }
    report_start(runs, others);
    return 0;
}
