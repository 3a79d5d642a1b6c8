// The `board run` program on a pseudo-terminal that the test plays, with
// libvterm as its screen: where the bar starts (at the reported cursor, or on
// a fresh line when the terminal stays silent), what reaches standard output,
// every exit status, the terminal's mode after every way out, and what the
// terminal holds for the shell that reads it next.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_terminal.h"
#include "testkit/module_cut.h"

namespace {

constexpr int ROWS = 24;
constexpr int COLUMNS = 80;
const std::string MODULE = std::string(LIGHTBAR_MODULE_DIR) + "/bar-jnc.so";
constexpr int DIED_OF_A_SIGNAL = -2;  // an expected status: any death by a signal

struct BoardRun {
    const char* name;
    std::vector<std::string> arguments;  // after "board run"
    bool reports_cursor;                 // the terminal answers the cursor position query
    std::string shown_before;            // what the terminal shows when board starts
    std::vector<std::string> keys;       // typed once the bar is up, each once board has read the last
    int signal;                          // sent once the bar is up, instead of keys; 0 none
    std::string up = "\x1b[?25l";        // what board sends once the bar is up: the cursor hidden
    // The bar counts as up once board is confined (its status says Seccomp 2),
    // for a module that runs its own code before it draws anything.
    bool up_once_confined = false;
};

struct BoardRunResult {
    int status = -1;           // the exit status, or 128 + the signal that ended it
    std::string answer;        // standard output
    std::string errors;        // standard error
    std::string sent;          // every byte board wrote to the terminal
    std::vector<std::string> rows;
    int cursor_row = 0;
    int cursor_column = 0;
    bool cursor_visible = false;
    bool mode_restored = false;
    std::string typed_after;   // what the terminal holds for its next reader once board has ended
};

// What waits to be read on the terminal's end `typed`, without waiting for more.
std::string waiting_input(int typed) {
    const int flags = fcntl(typed, F_GETFL);
    fcntl(typed, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = read(typed, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(count));
    fcntl(typed, F_SETFL, flags);
    return text;
}

// True when process `pid` runs under a seccomp filter, as /proc tells.
bool process_confined(pid_t pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return false;
    char line[256];
    bool confined = false;
    while (std::fgets(line, sizeof line, status) != nullptr)
        confined = confined || std::string(line) == "Seccomp:\t2\n";
    std::fclose(status);
    return confined;
}

// True when board's run, in the child of process `pid` that runs the module, is confined.
bool runs_confined(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    pid_t child = 0;
    while (children >> child)
        if (process_confined(child)) return true;
    return false;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
    return text;
}

// The last SGR sequence among the bytes sent.
std::string last_sgr(const std::string& sent) {
    std::string last;
    for (size_t at = sent.find("\x1b["); at != std::string::npos; at = sent.find("\x1b[", at + 1)) {
        size_t end = at + 2;
        while (end < sent.size() && (std::isdigit(static_cast<unsigned char>(sent[end])) || sent[end] == ';')) ++end;
        if (end < sent.size() && sent[end] == 'm') last = sent.substr(at, end + 1 - at);
    }
    return last;
}

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// What the stand-in shell writes to the terminal once board has ended: an
// OSC string no terminal shows, taken off what board sent.
const std::string_view SHELL_MARK = "\x1b]board-test-shell\x07";

// What the stand-in shell reports through its pipe: board's pid, then its wait status.
struct ShellReport {
    pid_t board = -1;
    int status = 0;
};

// Inside the pseudo-terminal's session: stands in for the shell that leads it.
// Board runs as its child, as under a real shell, so that board's exit does
// not hang the terminal up (a hang-up discards what board wrote last). It
// starts board on a first byte through `release` and stays until the test
// closes it.
[[noreturn]] void shell_stand_in(const BoardRun& run, int report, int release, int out, int err) {
    char go = 0;
    if (read(release, &go, 1) != 1) _exit(1);
    const pid_t board = fork();
    if (board == 0) {
        // As a shell with job control runs a command: in a process group of
        // its own, the terminal's foreground, so that Ctrl-C signals board alone.
        signal(SIGTTOU, SIG_IGN);
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>("board"), const_cast<char*>("run")};
        for (const std::string& argument : run.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(BOARD_PROGRAM, argv.data());
        _exit(127);
    }
    ShellReport shell{board, 0};
    if (write(report, &shell.board, sizeof shell.board) != sizeof shell.board) _exit(1);
    waitpid(board, &shell.status, 0);
    if (write(report, &shell.status, sizeof shell.status) != sizeof shell.status) _exit(1);
    // As a shell's next prompt would: the terminal reads this after all that board wrote.
    if (write(STDOUT_FILENO, SHELL_MARK.data(), SHELL_MARK.size()) != static_cast<ssize_t>(SHELL_MARK.size())) _exit(1);
    while (read(release, &go, 1) > 0) {
    }
    _exit(0);
}

// Runs board on a fresh pseudo-terminal and plays the terminal until it exits.
BoardRunResult run_board(const BoardRun& run) {
    BoardRunResult result;
    int out_pipe[2];
    int err_pipe[2];
    int report_pipe[2];
    int release_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(report_pipe) != 0 || pipe(release_pipe) != 0)
        return result;
    winsize size{ROWS, COLUMNS, 0, 0};
    int terminal = -1;
    const pid_t shell = forkpty(&terminal, nullptr, nullptr, &size);
    if (shell == 0) {
        close(release_pipe[1]);
        shell_stand_in(run, report_pipe[1], release_pipe[0], out_pipe[1], err_pipe[1]);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);
    close(release_pipe[0]);
    termios mode_before{};
    tcgetattr(terminal, &mode_before);
    if (write(release_pipe[1], "g", 1) != 1) return result;
    ShellReport report;
    if (read(report_pipe[0], &report.board, sizeof report.board) != sizeof report.board) {
        ADD_FAILURE() << run.name << ": board did not start";
        return result;
    }
    const pid_t pid = report.board;

    TestTerminal vt(ROWS, COLUMNS);
    test_terminal_feed(vt, run.shown_before);
    size_t next_key = 0;
    size_t queries_seen = 0;
    // The terminal's own end, for the count of typed bytes board has not read yet.
    const int typed = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const auto all_read = [typed] {
        int unread = 0;
        return ioctl(typed, FIONREAD, &unread) == 0 && unread == 0;
    };
    bool bar_up = false;
    bool terminated = false;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << run.name << ": board did not finish";
            kill(pid, SIGKILL);
            break;
        }
        const auto type_next = [&] {
            const std::string& key = run.keys[next_key++];
            EXPECT_EQ(write(terminal, key.data(), key.size()), static_cast<ssize_t>(key.size()));
        };
        // While a key waits to be typed, a look every 10 ms at whether board has read the last;
        // while the bar is up once board is confined, a look as often at whether it is.
        const bool key_waits = bar_up && next_key > 0 && next_key < run.keys.size();
        const bool confinement_waits = run.up_once_confined && !bar_up;
        pollfd input{terminal, POLLIN, 0};
        const int ready = poll(&input, 1, key_waits || confinement_waits ? 10 : static_cast<int>(left.count()));
        if (ready == 0 && key_waits && all_read()) type_next();
        if (ready == 0 && confinement_waits && runs_confined(pid)) {
            bar_up = true;
            if (run.signal == 0 && next_key < run.keys.size()) type_next();
        }
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count <= 0) break;  // the terminal is closed
        const size_t fed = result.sent.size();
        result.sent.append(buffer, static_cast<size_t>(count));
        // The stand-in shell's mark comes after everything board wrote.
        if (const size_t mark = result.sent.find(SHELL_MARK); mark != std::string::npos) {
            result.sent.erase(mark);
            ended = true;
        }
        if (result.sent.size() > fed) test_terminal_feed(vt, std::string_view(result.sent).substr(fed));
        // Answer each cursor position query with where libvterm's cursor is.
        for (size_t at = result.sent.find("\x1b[6n", queries_seen); at != std::string::npos;
             at = result.sent.find("\x1b[6n", queries_seen)) {
            queries_seen = at + 4;
            if (!run.reports_cursor) continue;
            int row = 0;
            int column = 0;
            test_terminal_cursor(vt, row, column);
            const std::string report = "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "R";
            EXPECT_EQ(write(terminal, report.data(), report.size()), static_cast<ssize_t>(report.size()));
        }
        bar_up = bar_up || result.sent.find(run.up) != std::string::npos;
        if (!bar_up || ended) continue;
        // The bar is up: the signal, or the next key once board has read the last.
        if (run.signal != 0 && !terminated) {
            kill(pid, run.signal);
            terminated = true;
        } else if (next_key < run.keys.size() && (next_key == 0 || all_read())) {
            type_next();
        }
    }
    // The shell that reads the terminal next would take this as typed by the user.
    result.typed_after = waiting_input(typed);
    close(typed);
    if (read(report_pipe[0], &report.status, sizeof report.status) == sizeof report.status) {
        const int status = report.status;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    termios mode_after{};
    tcgetattr(terminal, &mode_after);
    result.mode_restored = same_mode(mode_before, mode_after);
    close(release_pipe[1]);
    waitpid(shell, nullptr, 0);
    close(report_pipe[0]);
    close(terminal);
    result.answer = read_all(out_pipe[0]);
    result.errors = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    for (int row = 0; row < ROWS; ++row) result.rows.push_back(test_terminal_row_text(vt, row));
    test_terminal_cursor(vt, result.cursor_row, result.cursor_column);
    result.cursor_visible = vt.cursor_visible;
    return result;
}

TEST(BoardRunProgram, AnswersStatusesAndTheTerminalHandedBack) {
    struct Case {
        BoardRun run;
        int status;
        std::string answer;
        int bar_row;             // the row the bar ends up on, -1: no bar
        std::string row_text;    // that row's text
    };
    const std::string shell = "\x1b[5;1Hprompt> ";
    const Case cases[] = {
        {{"at the reported cursor, Right then Enter", {MODULE}, true, shell, {"\x1b[C", "\r"}, 0},
         0, "n\n", 4, "prompt>    Ja  > Nein < Cont"},
        {{"silent terminal: a fresh line", {MODULE}, false, shell, {"\r"}, 0},
         0, "j\n", 5, ">  Ja  < Nein   Cont"},
        {{"a question before the bar", {"--prompt", "Go? ", MODULE}, true, "\x1b[3;1H", {"c"}, 0},
         0, "c\n", 2, "Go?    Ja    Nein > Cont <"},
        {{"a shorter ESC wait, Left then Enter", {"--esc-wait", "200", MODULE}, true, shell, {"\x1b[D", "\r"}, 0},
         0, "c\n", 4, "prompt>    Ja    Nein > Cont <"},
        {{"elite lettering", {MODULE, "ELITE"}, true, shell, {"\r"}, 0},
         0, "j\n", 4, "prompt> >  J\u00c6  < \u2229\u03b5I\u2229   \u00c70\u2229T"},
        {{"Ctrl-C", {MODULE}, true, shell, {"\x03"}, 0}, 130, "", 4, "prompt> >  Ja  < Nein   Cont"},
        // Character keys as xterm's modifyOtherKeys and the CSI u form send them.
        {{"modifyOtherKeys Shift+N", {MODULE}, true, shell, {"\x1b[27;2;78~"}, 0},
         0, "n\n", 4, "prompt>    Ja  > Nein < Cont"},
        {{"CSI u Shift+C", {MODULE}, true, shell, {"\x1b[67;2u"}, 0}, 0, "c\n", 4, "prompt>    Ja    Nein > Cont <"},
        {{"modifyOtherKeys Ctrl-C", {MODULE}, true, shell, {"\x1b[27;5;99~"}, 0},
         130, "", 4, "prompt> >  Ja  < Nein   Cont"},
        {{"CSI u Ctrl-C", {MODULE}, true, shell, {"\x1b[99;5u"}, 0}, 130, "", 4, "prompt> >  Ja  < Nein   Cont"},
        {{"no memory: no answer stored", {"--memory", "0", MODULE}, true, shell, {}, 0}, 1, "", -1, ""},
        {{"SIGTERM", {MODULE}, true, shell, {}, SIGTERM}, 128 + SIGTERM, "", 4, "prompt> >  Ja  < Nein   Cont"},
        {{"SIGHUP", {MODULE}, true, shell, {}, SIGHUP}, 128 + SIGHUP, "", 4, "prompt> >  Ja  < Nein   Cont"},
        // As if the module crashed; a sanitizer's own handler may end it by another signal.
        {{"SIGSEGV", {MODULE}, true, shell, {}, SIGSEGV}, DIED_OF_A_SIGNAL, "", 4,
         "prompt> >  Ja  < Nein   Cont"},
    };
    for (const Case& c : cases) {
        const BoardRunResult result = run_board(c.run);
        const std::string context = std::string(c.run.name) + "; stderr: " + result.errors;
        if (c.status == DIED_OF_A_SIGNAL) {
            EXPECT_GT(result.status, 128) << context;
        } else {
            EXPECT_EQ(result.status, c.status) << context;
        }
        EXPECT_EQ(result.answer, c.answer) << context;
        EXPECT_TRUE(result.mode_restored) << context;
        if (c.bar_row >= 0) {
            EXPECT_EQ(result.rows[c.bar_row], c.row_text) << context;
            // Handed back: colours reset, cursor shown, at the start of the line after the bar.
            EXPECT_EQ(result.cursor_row, c.bar_row + 1) << context;
            EXPECT_EQ(result.cursor_column, 0) << context;
            EXPECT_TRUE(result.cursor_visible) << context;
            EXPECT_EQ(last_sgr(result.sent), "\x1b[0m") << context;
            EXPECT_EQ(result.sent.substr(result.sent.size() - 2), "\r\n") << context;
        }
    }
}

TEST(BoardRunProgram, CtrlCEndsARunWhoseModuleNeverAsksForAKey) {
    const BoardRunResult result =
        run_board({"Ctrl-C while the module spins", {CRASH_MODULE}, true, "", {"s", "\x03"}, 0, "spins]"});
    EXPECT_EQ(result.status, 130) << result.errors;
    EXPECT_TRUE(result.mode_restored);
    EXPECT_TRUE(result.cursor_visible);
    EXPECT_EQ(last_sgr(result.sent), "\x1b[0m");
}

TEST(BoardRunProgram, AStoppedOrCrashedModuleIsToldAndTheTerminalHandedBack) {
    // LeakSanitizer's check at exit stops the world with clone and ptrace,
    // which a confined process may not: a sanitized board skips it here.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string kept = sanitizer == nullptr ? "" : sanitizer;
    setenv("ASAN_OPTIONS", (kept.empty() ? "detect_leaks=0" : kept + ":detect_leaks=0").c_str(), 1);
    const std::string marker = testing::TempDir() + "board_run_confined_" + std::to_string(getpid());
    std::remove(marker.c_str());
    struct Case {
        BoardRun run;
        int status;
        std::string answer;
        std::string errors;
    };
    const std::string stopped = "board run: the module was stopped: it called ";
    const std::string crashed = "board run: the module crashed (SIGILL)\n";
    const std::string ioctl = "ioctl, which a confined module may not\n";
    // The exec would touch the marker in the first drawing's child as well, were that not confined.
    const Case cases[] = {
        {{"open", {"--confine", HOSTILE_OPEN}, true, "", {}, 0, ""}, 5, "",
         stopped + "openat, which a confined module may not\n"},
        {{"exec, answer through the exit status", {"--confine", "--exit-status", "yn", HOSTILE_EXEC, marker}, true, "",
          {}, 0, ""},
         255, "", stopped + "execve, which a confined module may not\n"},
        {{"a bar, Enter", {"--confine", MODULE}, true, "", {"\r"}, 0}, 0, "j\n", ""},
        {{"a crash", {CRASH_MODULE}, true, "", {"x"}, 0, "spins]"}, 6, "", crashed},
        {{"a crash, answer through the exit status", {"--exit-status", "yn", CRASH_MODULE}, true, "", {"x"}, 0,
          "spins]"},
         255, "", crashed},
        {{"a confined crash", {"--confine", CRASH_MODULE}, true, "", {"x"}, 0, "spins]"}, 6, "", crashed},
        // The terminal's requests that reach beyond it: input pushed for the shell after board
        // (TIOCSTI), a console's selection, another's controlling terminal, foreground or discipline.
        {{"TIOCSTI", {"--confine", HOSTILE_TERMINAL, "sti"}, true, "", {}, 0, ""}, 5, "", stopped + ioctl},
        {{"TIOCLINUX", {"--confine", HOSTILE_TERMINAL, "linux"}, true, "", {}, 0, ""}, 5, "", stopped + ioctl},
        {{"TIOCSCTTY", {"--confine", HOSTILE_TERMINAL, "sctty"}, true, "", {}, 0, ""}, 5, "", stopped + ioctl},
        {{"TIOCSPGRP", {"--confine", HOSTILE_TERMINAL, "spgrp"}, true, "", {}, 0, ""}, 5, "", stopped + ioctl},
        {{"TIOCSETD", {"--confine", HOSTILE_TERMINAL, "setd"}, true, "", {}, 0, ""}, 5, "", stopped + ioctl},
        // A constructor runs confined, in the run: its open is stopped, its spin ends at Ctrl-C
        // as the module's own would; one that acts in the trial refuses the file before the terminal is touched.
        {{"a constructor's open", {"--confine", HOSTILE_CONSTRUCTOR_OPEN}, true, "", {}, 0, ""}, 5, "",
         stopped + "openat, which a confined module may not\n"},
        {{"a constructor's read of its status", {"--confine", HOSTILE_CONSTRUCTOR_STATUS}, true, "", {}, 0, ""}, 2, "",
         std::string("board run: ") + HOSTILE_CONSTRUCTOR_STATUS +
             ": not a module: its constructor asks the system for openat, which a module may not\n"},
        {{"a constructor that spins, Ctrl-C", {"--confine", HOSTILE_CONSTRUCTOR_SPIN}, true, "", {"\x03"}, 0,
          "\x1b[?25l", true},
         130, "", ""},
    };
    for (const Case& c : cases) {
        const BoardRunResult result = run_board(c.run);
        EXPECT_EQ(result.status, c.status) << c.run.name << "; stderr: " << result.errors;
        EXPECT_EQ(result.answer, c.answer) << c.run.name;
        EXPECT_EQ(result.errors, c.errors) << c.run.name;
        EXPECT_TRUE(result.mode_restored) << c.run.name;
        EXPECT_TRUE(result.cursor_visible) << c.run.name;
        for (const std::string& row : result.rows) EXPECT_EQ(row.find("root:"), std::string::npos) << row;
        EXPECT_EQ(result.typed_after, "") << c.run.name;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << c.run.name;
    }
    setenv("ASAN_OPTIONS", kept.c_str(), 1);
    if (sanitizer == nullptr) unsetenv("ASAN_OPTIONS");
}

TEST(BoardRunProgram, TheKernelEndsAModuleThatDefeatsTheWatchdogOrTakesAllItsMemoryAndTheTerminalIsHandedBack) {
    // A crash is a sanitized board's to tell, not the sanitizer's (whose
    // report reads /proc, which a confined process may not).
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string kept = sanitizer == nullptr ? "" : sanitizer;
    const std::string ours = "detect_leaks=0:handle_segv=0";
    setenv("ASAN_OPTIONS", (kept.empty() ? ours : kept + ":" + ours).c_str(), 1);
    struct Case {
        BoardRun run;
        int status;
        std::string errors;
    };
    const std::string watchdog = "board run: the module was stopped by the watchdog: it ran 1 s of its own code "
                                 "without entering the host\n";
    // The module spins before it draws: the bar counts as up once the run is confined.
    const auto spins = [](const char* name, const char* module) {
        return BoardRun{name, {"--confine", "--watchdog", "1", module}, true, "", {}, 0, "\x1b[?25l", true};
    };
    const Case cases[] = {
        {spins("ignore SIGPROF", HOSTILE_LIMITS_IGNORE), 4, watchdog},
        {spins("stop the watchdog's timer", HOSTILE_LIMITS_TIMER), 4,
         "board run: the module was stopped: it spent its 3 s of CPU time (twice --watchdog and a second) and "
         "stopped the watchdog\n"},
        // The kernel kills the run's process; board hands the terminal back and tells why.
        {spins("block SIGPROF and SIGXCPU", HOSTILE_LIMITS_BLOCK), 4,
         "board run: the module was stopped: it spent its 3 s of CPU time (twice --watchdog and a second) and "
         "blocked the watchdog\n"},
        {{"allocate 2 GB", {"--confine", "--max-memory", "16M", HOSTILE_LIMITS_ALLOCATE}, true, "", {}, 0, "\x1b[?25l",
          true},
         7, "board run: the module ran out of memory (--max-memory)\n"},
        {{"allocate 2 GB, answer through the exit status",
          {"--confine", "--max-memory", "16M", "--exit-status", "yn", HOSTILE_LIMITS_ALLOCATE}, true, "", {}, 0,
          "\x1b[?25l", true},
         255, "board run: the module ran out of memory (--max-memory)\n"},
    };
    for (const Case& c : cases) {
        const BoardRunResult result = run_board(c.run);
        EXPECT_EQ(result.status, c.status) << c.run.name << "; stderr: " << result.errors;
        EXPECT_EQ(result.answer, "") << c.run.name;
        EXPECT_EQ(result.errors, c.errors) << c.run.name;
        EXPECT_TRUE(result.mode_restored) << c.run.name;
        EXPECT_TRUE(result.cursor_visible) << c.run.name;
        for (const std::string& row : result.rows) {
            EXPECT_EQ(row.find("spun"), std::string::npos) << row;
            EXPECT_EQ(row.find("allocated"), std::string::npos) << row;
        }
    }
    setenv("ASAN_OPTIONS", kept.c_str(), 1);
    if (sanitizer == nullptr) unsetenv("ASAN_OPTIONS");
}

TEST(BoardRunProgram, NotAModuleIsRefusedBeforeTheTerminalIsTouched) {
    const std::string stem = testing::TempDir() + "board_run_" + std::to_string(getpid());
    const std::string cut = module_cut_half(MODULE, stem + "_cut.so");
    // What an interrupted copy leaves: the checks before mapping pass, loading it crashes.
    const std::string zeroed = module_cut_zero_tail(MODULE, stem + "_zeroed.so");
    const std::string over = module_cut_head_over(MODULE, CRASH_MODULE, stem + "_over.so");
    for (const std::string& file : {std::string("/etc/hostname"), cut, zeroed, over}) {
        const BoardRunResult result = run_board({"not a module", {file}, true, "", {}, 0});
        EXPECT_EQ(result.status, 2) << file;
        EXPECT_EQ(result.sent, "") << file;
        EXPECT_NE(result.errors.find(file + ": not a module"), std::string::npos) << result.errors;
    }
}

TEST(BoardRunProgram, Cp437CharsetSendsRawBytes) {
    const BoardRunResult result = run_board({"cp437", {"--charset", "cp437", MODULE, "ELITE"}, true, "", {"\r"}, 0});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.sent.find('\xdb'), std::string::npos);  // the park cell goes out as a blank
    EXPECT_NE(result.sent.find('\x92'), std::string::npos);  // elite A
    EXPECT_EQ(result.sent.find("\xe2\x96\x88"), std::string::npos);
}

TEST(BoardRunProgram, NoTerminalIsAClearRefusal) {
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a session of its own has no controlling terminal
        dup2(err_pipe[1], STDERR_FILENO);
        execl(BOARD_PROGRAM, "board", "run", MODULE.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string errors = read_all(err_pipe[0]);
    close(err_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(errors.find("no terminal"), std::string::npos) << errors;
}

}  // namespace
