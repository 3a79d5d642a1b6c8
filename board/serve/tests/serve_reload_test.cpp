// The reload at SIGHUP as a sysop meets it: the module file's trial runs
// beside the server, which goes on serving every door with the copy in use;
// reloads in a burst run one trial at a time; a trial runs confined, as a
// node does; and a server killed during a trial leaves no process behind and
// its ports free.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "serve_fixture.h"
#include "ssh_client.h"
#include "web_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The name /proc gives process `pid`; "" when it is gone.
std::string reload_name(pid_t pid) {
    std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (comm == nullptr) return "";
    char name[32] = {};
    const bool read = std::fgets(name, sizeof name, comm) != nullptr;
    std::fclose(comm);
    return read ? std::string(name, std::strcspn(name, "\n")) : "";
}

// The server's reload trials now, each named board-trial (and not a spawner
// caught between its start and its own program).
std::vector<pid_t> reload_trials(const ServeProcess& server) {
    std::vector<pid_t> trials;
    for (const pid_t pid : serve_nodes(server))
        if (serve_parent(pid) == server.pid && reload_name(pid) == "board-trial") trials.push_back(pid);
    return trials;
}

// Waits until `done` holds, up to `timeout_ms`; whether it does.
template <typename Done>
bool reload_wait(Done done, int timeout_ms = SERVE_WAIT_MS) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Calls `door` of `doors` and waits up to `timeout_ms` until the caller sees bar-jnc's bar.
bool reload_call_sees_bar(DoorServer& doors, const std::string& door, int timeout_ms) {
    if (door == "telnet") {
        TelnetCaller caller;
        return caller_connect(caller, doors.server.port) && caller_shows_first_bar(caller, BAR_JNC, timeout_ms);
    }
    if (door == "ssh") {
        SshClient caller;
        return ssh_client_call(caller, doors.ssh_port) && ssh_client_shows(caller, "Nein", timeout_ms);
    }
    WebClient caller;
    return web_client_call(caller, doors.web_port) && web_client_shows(caller, "Nein", timeout_ms);
}

// True when a server could listen on loopback `port` now: no process holds it.
bool reload_port_free(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    close(fd);
    return free;
}

// Starts `doors` serving a copy of bar-jnc, puts a module whose constructor
// spins in the copy's place and sends SIGHUP: true once its trial runs. The
// trial's limit is far beyond every wait of the tests: a caller served in
// time was not held by it.
::testing::AssertionResult reload_trial_spinning(DoorServer& doors) {
    const std::string served = doors.folder + "/served.so";
    std::filesystem::copy_file(serve_module("bar-jnc"), served);
    if (!door_server_started(doors, served, {"--limit", "module-trial=20s"}))
        return ::testing::AssertionFailure() << "no server";
    std::filesystem::copy_file(CONSTRUCTOR_SPINS, served, std::filesystem::copy_options::overwrite_existing);
    kill(doors.server.pid, SIGHUP);
    if (!reload_wait([&] { return reload_trials(doors.server).size() == 1; }))
        return ::testing::AssertionFailure() << "no trial";
    return ::testing::AssertionSuccess();
}

TEST(ServeReload, WhileATrialSpinsTheCopyInUseServesEveryDoor) {
    DoorServer doors;
    ASSERT_TRUE(reload_trial_spinning(doors));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char* door : {"telnet", "ssh", "web"}) {
        SCOPED_TRACE(door);
        EXPECT_TRUE(reload_call_sees_bar(doors, door, 5000));
    }
    EXPECT_EQ(reload_trials(doors.server).size(), 1u);  // the trial still spins
    // The stop ends the trial with the rest.
    EXPECT_EQ(serve_stop(doors.server, SERVE_WAIT_MS), 0);
}

TEST(ServeReload, AHundredReloadsInASecondRunOneTrialAtATimeAndEveryCallIsAnswered) {
    ServeProcess server;
    const std::string served = testing::TempDir() + "board_serve_reloaded.so";
    std::filesystem::copy_file(serve_module("bar-jnc"), served, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> options = SERVE_PICK;
    options.insert(options.end(), {"--limit", "module-trial=500ms"});
    ASSERT_TRUE(serve_start(server, served, options));
    std::atomic<bool> done = false;
    std::atomic<size_t> most_trials = 0;
    int reloads = 0;
    int refused = 0;
    // Counts the trials at once, and reads the log meanwhile, as a sysop's pipe would.
    std::thread watcher([&] {
        while (!done) {
            most_trials = std::max(most_trials.load(), reload_trials(server).size());
            for (std::string line; !(line = serve_next_line(server, 1)).empty();) {
                reloads += line.starts_with("reloaded ");
                refused += line.starts_with("reload refused");
            }
        }
    });
    // Fifty reloads of the module as it is, each taken; then fifty of one whose
    // constructor spins, each trial taking its whole limit: they must wait for each other.
    std::thread reloader([&] {
        for (int k = 0; k < 100; ++k) {
            if (k == 50)
                std::filesystem::copy_file(CONSTRUCTOR_SPINS, served, std::filesystem::copy_options::overwrite_existing);
            kill(server.pid, SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int answered = 0;
    bool failed = false;
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until && !failed) {
        TelnetCaller caller;
        failed = !caller_connect(caller, server.port) || !caller_shows_first_bar(caller, BAR_JNC);
        if (!failed) caller_send(caller, "\r");
        failed = failed || !caller_shows_text(caller, "Your answer: j");
        EXPECT_FALSE(failed) << "call " << answered << ": " << test_terminal_row_text(caller.screen, 0) << "|"
                             << test_terminal_row_text(caller.screen, 1);
        answered += !failed;
    }
    reloader.join();
    // The last trial asked for ends within its limit.
    reload_wait([&] { return reload_trials(server).empty(); });
    done = true;
    watcher.join();
    EXPECT_GT(answered, 0);
    EXPECT_GT(reloads, 0);
    EXPECT_GT(refused, 0);
    EXPECT_LE(most_trials.load(), 1u);
    EXPECT_EQ(kill(server.pid, 0), 0);
    EXPECT_EQ(serve_stop(server, SERVE_WAIT_MS), 0);
}

// The lines of /proc/PID/status that say what process `pid` may do: its
// seccomp mode, no-new-privileges and its capability sets.
std::map<std::string, std::string> reload_privileges(pid_t pid) {
    std::map<std::string, std::string> lines;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::string name = line.substr(0, line.find(':'));
        if (name == "Seccomp" || name == "NoNewPrivs" || name.starts_with("Cap")) lines[name] = line;
    }
    return lines;
}

TEST(ServeReload, ATrialAndANodeRunConfinedHoldingNoPrivilege) {
    ServeProcess server;
    const std::string served = testing::TempDir() + "board_serve_confined_" + std::to_string(getpid()) + ".so";
    std::filesystem::copy_file(serve_module("bar-jnc"), served, std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> options = SERVE_PICK;
    options.insert(options.end(), {"--limit", "module-trial=20s"});
    ASSERT_TRUE(serve_start(server, served, options));
    TelnetCaller caller;
    ASSERT_TRUE(caller_connect(caller, server.port));
    ASSERT_TRUE(caller_shows_first_bar(caller, BAR_JNC));
    const std::vector<pid_t> nodes = serve_nodes(server);
    ASSERT_EQ(nodes.size(), 1u);
    // A trial whose constructor spins, confined before the constructor runs.
    std::filesystem::copy_file(CONSTRUCTOR_SPINS, served, std::filesystem::copy_options::overwrite_existing);
    kill(server.pid, SIGHUP);
    ASSERT_TRUE(reload_wait([&] { return reload_trials(server).size() == 1; }));
    const pid_t trial = reload_trials(server).front();
    // A process that had capabilities (the test's, as root) empties its bounding set too;
    // one that had none keeps the set it was given, which it cannot change.
    const std::string own_bounding = reload_privileges(getpid())["CapBnd"];
    const std::string none = "0000000000000000";
    const std::map<std::string, std::string> wanted{
        {"Seccomp", "Seccomp:\t2"},       {"NoNewPrivs", "NoNewPrivs:\t1"}, {"CapInh", "CapInh:\t" + none},
        {"CapPrm", "CapPrm:\t" + none},  {"CapEff", "CapEff:\t" + none},  {"CapAmb", "CapAmb:\t" + none},
        {"CapBnd", geteuid() == 0 ? "CapBnd:\t" + none : own_bounding}};
    for (const auto& [name, pid] : {std::pair{"node", nodes.front()}, std::pair{"trial", trial}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(reload_wait([&, pid = pid] { return reload_privileges(pid) == wanted; }));
        EXPECT_EQ(reload_privileges(pid), wanted);
    }
    EXPECT_EQ(serve_stop(server, SERVE_WAIT_MS), 0);
}

TEST(ServeReload, AServerKilledDuringATrialLeavesNoProcessAndItsPortsFree) {
    DoorServer doors;
    ASSERT_TRUE(reload_trial_spinning(doors));
    const pid_t group = doors.server.pid;
    kill(group, SIGKILL);
    waitpid(group, nullptr, 0);
    doors.server.pid = -1;
    EXPECT_TRUE(reload_wait([&] { return serve_group_gone(group); }));
    for (const int port : {doors.server.port, doors.ssh_port, doors.web_port}) EXPECT_TRUE(reload_port_free(port)) << port;
}

}  // namespace
