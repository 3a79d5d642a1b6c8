// The throw-away process that maps a module file first: nothing of its
// parent's holds there, it ends with its parent, and an event loop can follow
// it without waiting for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/session/session.h"

namespace {

const std::string GOOD_MODULE = LIGHTBAR_MODULE_DIR "/bar-jnc.so";

// How long a trial's process gets to reach what a test waits for: generous,
// as only a fault makes it wait so long.
constexpr auto TRIAL_WAIT = std::chrono::seconds(20);

// A signal mask or set of /proc/<pid>/status with no signal in it.
const std::string NO_SIGNALS = "0000000000000000";

// A trial of a module file with its image, ended and released however the test leaves.
struct HeldTrial {
    ModuleImage image;
    SessionTrial trial;
    HeldTrial() = default;
    HeldTrial(const HeldTrial&) = delete;
    HeldTrial& operator=(const HeldTrial&) = delete;
    ~HeldTrial() {
        session_trial_end(trial);
        loader_image_release(image);
    }
};

// Starts a trial of the module file at `path` with no work; false (and a failure) when it cannot.
bool trial_begin(HeldTrial& held, const std::string& path, const SessionTrialOptions& options = {}) {
    std::string error;
    const bool started = loader_image_take(path, held.image, error) &&
                         session_trial_start(held.image, SessionTrialWork{}, held.trial, error, options);
    EXPECT_TRUE(started) << error;
    return started;
}

// What a descriptor of process `pid` is, as /proc tells it.
std::string descriptor_target(pid_t pid, int fd) {
    std::error_code failed;
    const std::filesystem::path link =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), failed);
    return failed ? std::string() : link.string();
}

// Every descriptor of process `pid` and what it is.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> held;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        const int fd = std::stoi(entry.path().filename().string());
        held[fd] = descriptor_target(pid, fd);
    }
    return held;
}

// The value of the line `name` of /proc/<pid>/status ("SigBlk"), or of
// the line that starts with `name` in /proc/<pid>/limits ("Max cpu time"), blanks squeezed.
std::string proc_line(pid_t pid, const char* file, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) != 0) continue;
        std::string value;
        for (size_t i = name.size(); i < line.size(); ++i) {
            const bool blank = line[i] == ' ' || line[i] == '\t' || line[i] == ':';
            if (!blank) value += line[i];
            else if (!value.empty() && value.back() != ' ') value += ' ';
        }
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return value;
    }
    return "";
}

// Looks again and again until `reached` holds, up to TRIAL_WAIT; whether it did.
bool eventually(const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + TRIAL_WAIT;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True once the trial's process `pid` has put its signals back to plain:
// none blocked, ignored or handled.
bool signals_plain(pid_t pid) {
    return proc_line(pid, "status", "SigBlk") == NO_SIGNALS && proc_line(pid, "status", "SigIgn") == NO_SIGNALS &&
           proc_line(pid, "status", "SigCgt") == NO_SIGNALS;
}

// The parent's signal `number` blocked and ignored while it lives, as a
// server that reads its signals from a signalfd has them.
struct SignalHeldBack {
    int number;
    sigset_t mask_before{};
    struct sigaction action_before {};
    explicit SignalHeldBack(int signal_number) : number(signal_number) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(number, &ignore, &action_before);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        pthread_sigmask(SIG_BLOCK, &only, &mask_before);
    }
    SignalHeldBack(const SignalHeldBack&) = delete;
    SignalHeldBack& operator=(const SignalHeldBack&) = delete;
    ~SignalHeldBack() {
        pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
        sigaction(number, &action_before, nullptr);
    }
};

TEST(SessionTrialProcess, HoldsNothingOfItsParentsButWhatItKeeps) {
    // The parent's own: a file, a connected socket pair, a pipe whose write end is kept.
    const int file = open("/dev/zero", O_RDONLY);
    int sockets[2];
    int pipe_ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_GE(file, 0);
    const int kept = pipe_ends[1];
    HeldTrial held;
    {
        const SignalHeldBack term(SIGTERM);
        const SignalHeldBack hangup(SIGHUP);
        SessionTrialOptions options;
        options.limit_ms = 2500;
        options.keep = {kept};
        ASSERT_TRUE(trial_begin(held, CONSTRUCTOR_SPINS, options));
    }
    const pid_t pid = held.trial.pid;
    const std::string report = descriptor_target(getpid(), held.trial.report_fd);
    const std::map<int, std::string> wanted{{0, "/dev/null"},
                                            {1, "/dev/null"},
                                            {2, "/dev/null"},
                                            {held.image.fd, descriptor_target(getpid(), held.image.fd)},
                                            {kept, descriptor_target(getpid(), kept)}};
    // What it holds besides the report's write end, which reads as the parent's read end does.
    std::map<int, std::string> others;
    const auto settled = [&] {
        others = descriptors_of(pid);
        const auto write_end = std::find_if(others.begin(), others.end(), [&](const auto& held_fd) {
            return held_fd.second == report && wanted.count(held_fd.first) == 0;
        });
        if (write_end == others.end()) return false;
        others.erase(write_end);
        return others == wanted && signals_plain(pid);
    };
    EXPECT_TRUE(eventually(settled));
    EXPECT_EQ(others, wanted);
    EXPECT_EQ(proc_line(pid, "status", "SigBlk"), NO_SIGNALS);
    EXPECT_EQ(proc_line(pid, "status", "SigIgn"), NO_SIGNALS);
    EXPECT_EQ(proc_line(pid, "status", "SigCgt"), NO_SIGNALS);
    // 2.5 s rounded up and one more, then a second more before SIGKILL.
    EXPECT_EQ(proc_line(pid, "limits", "Max cpu time"), "4 5 seconds");
    for (const int fd : {file, sockets[0], sockets[1], pipe_ends[0], pipe_ends[1]}) close(fd);
}

TEST(SessionTrialProcess, APlainKillEndsItWhateverItsParentBlockedOrIgnored) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(sigabbrev_np(number));
        HeldTrial held;
        {
            const SignalHeldBack back(number);
            SessionTrialOptions options;
            options.limit_ms = 60000;
            ASSERT_TRUE(trial_begin(held, CONSTRUCTOR_SPINS, options));
        }
        // Sent only once the process has its own signals: one sent before would be lost as the parent's ignored.
        ASSERT_TRUE(eventually([&] { return signals_plain(held.trial.pid); }));
        kill(held.trial.pid, number);
        std::string error;
        EXPECT_FALSE(session_trial_mapped(held.trial, error));
        EXPECT_EQ(error, std::string(CONSTRUCTOR_SPINS) + ": not a module: it ends the process that loads it (SIG" +
                             sigabbrev_np(number) + ")");
    }
}

TEST(SessionTrialProcess, EndsWithAParentKilledWhileTheModuleIsMapped) {
    // Its orphan comes to this process, which can then tell how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(told[0]);
        // Blocked here so that the trial's empty mask shows it is past its leash.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        ModuleImage image;
        SessionTrial trial;
        std::string error;
        SessionTrialOptions options;
        options.limit_ms = 60000;  // its CPU cap far off: only the parent's death ends it
        if (!loader_image_take(CONSTRUCTOR_SPINS, image, error) ||
            !session_trial_start(image, SessionTrialWork{}, trial, error, options) ||
            write(told[1], &trial.pid, sizeof trial.pid) != static_cast<ssize_t>(sizeof trial.pid)) {
            _exit(1);
        }
        for (;;) pause();
    }
    close(told[1]);
    pid_t pid = -1;
    const bool heard = read(told[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    close(told[0]);
    const bool leashed = heard && eventually([&] { return proc_line(pid, "status", "SigBlk") == NO_SIGNALS; });
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    int status = 0;
    const bool gone = heard && eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (heard && !gone) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(heard);
    EXPECT_TRUE(leashed);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// What an event loop saw of a trial it followed with session_trial_take.
struct Followed {
    SessionTrialHeard heard = SessionTrialHeard::waiting;
    bool gave_up = false;  // the deadline passed and the loop gave the trial up
    std::string error;
};

// Follows `trial` as an event loop does: takes what is there, polls the
// report up to the deadline, gives up once it has passed.
Followed trial_follow(SessionTrial& trial) {
    Followed seen;
    for (;;) {
        seen.heard = session_trial_take(trial, seen.error);
        if (seen.heard != SessionTrialHeard::waiting) return seen;
        const int left = session_trial_left_ms(trial);
        if (left == 0) {
            session_trial_give_up(trial, seen.error);
            seen.heard = SessionTrialHeard::failed;
            seen.gave_up = true;
            return seen;
        }
        pollfd ready{trial.report_fd, POLLIN, 0};
        poll(&ready, 1, left);
    }
}

TEST(SessionTrialTake, TellsAnEventLoopWhatTheBlockingTrialTells) {
    struct Case {
        const char* name;
        std::string path;
        int limit_ms;
        SessionTrialHeard heard;
        bool gave_up;
        std::string error;  // what a failed trial says
    };
    const std::string spins = CONSTRUCTOR_SPINS;
    const std::string crashes = CONSTRUCTOR_CRASHES;
    const Case cases[] = {
        {"a module", GOOD_MODULE, 60000, SessionTrialHeard::mapped, false, ""},
        {"a constructor that crashes", crashes, 60000, SessionTrialHeard::failed, false,
         crashes + ": not a module: it ends the process that loads it (SIGILL)"},
        {"a constructor that spins", spins, 300, SessionTrialHeard::failed, true,
         spins + ": not a module: it does not finish loading within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldTrial held;
        SessionTrialOptions options;
        options.limit_ms = c.limit_ms;
        ASSERT_TRUE(trial_begin(held, c.path, options));
        const pid_t pid = held.trial.pid;
        const Followed seen = trial_follow(held.trial);
        EXPECT_EQ(seen.heard, c.heard);
        EXPECT_EQ(seen.gave_up, c.gave_up);
        EXPECT_EQ(seen.error, c.error);
        if (c.heard == SessionTrialHeard::mapped) {
            // Its process ends once it has said so; that is no failure of the file.
            std::string again;
            EXPECT_EQ(session_trial_take(held.trial, again), SessionTrialHeard::mapped) << again;
        } else {
            int status = 0;
            EXPECT_EQ(held.trial.pid, -1);
            EXPECT_EQ(held.trial.report_fd, -1);
            EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the process is not reaped";
        }
        // The blocking form says the same of the same file.
        std::string error;
        EXPECT_EQ(session_module_tried(held.image, error, c.limit_ms), c.heard == SessionTrialHeard::mapped);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
