#include "board/serve/serve_spawner.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "board/confine/confine.h"
#include "board/confine/confine_limits.h"
#include "board/frontend/frontend_report.h"
#include "board/node/node_process.h"
#include "board/serve/serve_node_doors.h"
#include "board/serve/serve_spawn.h"

namespace {

struct ServeSpawner {
    ServeSpawnerSetup& setup;
    ServeDoors doors;
    ModuleImage image;
    int children = -1;            // signalfd of SIGCHLD
    int claims[2] = {-1, -1};     // a datagram pair on which a node forked ahead says its caller came: its pid
    int running = 0;              // nodes not yet reaped
    int forked = 0;               // nodes forked, ahead or for a caller
    int ahead_wanted = 0;         // nodes it keeps forked ahead
    bool ahead_failed = false;    // the last fork ahead failed: none again until a node ends or is called
    std::vector<pid_t> ahead;     // the nodes forked ahead that wait for their callers
};

// In a new node's process: dies with the spawner, drops what only the
// spawner uses; false when the spawner is gone already.
bool serve_spawner_leave(ServeSpawner& spawner, pid_t spawner_pid) {
    // Whatever the node is doing, it ends with the spawner, which ends with the server.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != spawner_pid) return false;
    close(spawner.setup.channel);
    close(spawner.children);
    close(spawner.claims[0]);
    return true;
}

// In a node's process that has its caller: drops what every door but its
// own holds, takes the stop signals on a signalfd of its own, serves the
// caller (confined by `confine` when it built one while it waited),
// reports on its own `channel`, exits.
[[noreturn]] void serve_spawner_run_node(ServeSpawner& spawner, SpawnOpen& open, int channel,
                                         const ConfineProgram* confine, bool bounded) {
    close(spawner.claims[1]);
    prctl(PR_SET_NAME, "board-node");
    ServeDoor& door = *spawner.doors.doors[open.door];
    for (auto& other : spawner.doors.doors)
        if (other.get() != &door) other->door_leave();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &child, nullptr);

    NodeStart start;
    start.door = &door;
    start.arrival = std::move(open.arrival);
    start.number = open.number;
    start.setup = &spawner.setup.setup.node;
    start.image = &spawner.image;
    start.channel = channel;
    start.stop_signals = signalfd(-1, &stop, SFD_CLOEXEC);
    start.confine = confine;
    start.bounded = bounded;
    node_process_serve(start);
    _exit(0);
}

// In a node forked ahead of its caller: builds its filter and sets its
// kernel bounds, waits on `pair` (its channel) for the caller the server
// hands over, tells the spawner it has one, and serves it; ends at once when
// the server lets it go unused.
[[noreturn]] void serve_spawner_wait_node(ServeSpawner& spawner, int pair, pid_t spawner_pid) {
    if (!serve_spawner_leave(spawner, spawner_pid)) _exit(0);
    prctl(PR_SET_NAME, "board-waiting");
    // One that cannot be built now is built again at the call, which says why it failed.
    ConfineProgram confine;
    std::string unused;
    if (spawner.setup.setup.node.confine) {
        confine_build(ConfineOptions{}, confine, unused);
        // What libseccomp used to build it goes back to the kernel, instead of staying in every idle node.
        malloc_trim(0);
    }
    // Bounds that cannot be set now are set again at the call, which says why they failed.
    const bool bounded = confine_limit(node_setup_limits(spawner.setup.setup.node), unused);
    SpawnOpen open;
    if (!spawn_receive_open(pair, open) || open.door >= spawner.doors.doors.size()) _exit(0);
    if (!spawn_send_claim(spawner.claims[1], getpid())) _exit(0);
    serve_spawner_run_node(spawner, open, pair, &confine, bounded);
}

// Forks a node ahead of its caller and hands the server the end of its
// pair; false when the server is gone.
bool serve_spawner_fork_ahead(ServeSpawner& spawner) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        spawner.ahead_failed = true;
        return true;
    }
    const pid_t spawner_pid = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        serve_spawner_wait_node(spawner, pair[1], spawner_pid);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        spawner.ahead_failed = true;
        return true;
    }
    ++spawner.running;
    ++spawner.forked;
    spawner.ahead.push_back(pid);
    const bool told = spawn_send_note(spawner.setup.channel, SpawnNote{SpawnNoteKind::waiting, 0, pid, 0, pair[0]});
    close(pair[0]);
    return told;
}

// True when the spawner is to fork another node ahead now.
bool serve_spawner_wants_ahead(const ServeSpawner& spawner) {
    return !spawner.ahead_failed && static_cast<int>(spawner.ahead.size()) < spawner.ahead_wanted &&
           spawner.forked < SERVE_SPAWNER_NODES;
}

// Forgets the nodes forked ahead that say their callers came.
void serve_spawner_claimed(ServeSpawner& spawner) {
    pid_t pid;
    while (spawn_receive_claim(spawner.claims[0], pid)) std::erase(spawner.ahead, pid);
    spawner.ahead_failed = false;
}

// Starts the node `open` asks for, on a channel of its own, and tells the
// server its number, pid and the channel's other end; or that none could be started.
bool serve_spawner_open(ServeSpawner& spawner, SpawnOpen& open) {
    SpawnNote note;
    note.kind = SpawnNoteKind::failed;
    note.number = open.number;
    int pair[2] = {-1, -1};
    if (open.door >= spawner.doors.doors.size()) {
        note.status = EINVAL;
    } else if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        note.status = errno;
    }
    if (note.status != 0) {
        close(open.arrival.socket);
        return spawn_send_note(spawner.setup.channel, note);
    }
    const pid_t spawner_pid = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        if (!serve_spawner_leave(spawner, spawner_pid)) _exit(0);
        serve_spawner_run_node(spawner, open, pair[1], nullptr, false);
    }
    const int error = errno;
    close(open.arrival.socket);
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        note.status = error;
        return spawn_send_note(spawner.setup.channel, note);
    }
    ++spawner.running;
    ++spawner.forked;
    note.kind = SpawnNoteKind::opened;
    note.pid = pid;
    note.descriptor = pair[0];
    const bool told = spawn_send_note(spawner.setup.channel, note);
    close(pair[0]);
    return told;
}

// Reaps every node that has ended and tells the server how, and which of
// its kernel bounds ended it: the spawner alone sees its CPU time and memory then.
void serve_spawner_reap(ServeSpawner& spawner) {
    signalfd_siginfo info;
    while (read(spawner.children, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    int status = 0;
    rusage usage{};
    pid_t pid;
    const ConfineLimits limits = node_setup_limits(spawner.setup.setup.node);
    while ((pid = wait4(-1, &status, WNOHANG, &usage)) > 0) {
        --spawner.running;
        std::erase(spawner.ahead, pid);
        spawner.ahead_failed = false;
        spawn_send_note(spawner.setup.channel, SpawnNote{SpawnNoteKind::ended, 0, pid, status, -1,
                                                         confine_end_of(limits, status, usage)});
    }
}

// Runs the spawner until the server closes its end and its last node has ended.
int serve_spawner_run(ServeSpawnerSetup& setup);

}  // namespace

std::vector<std::string> serve_spawner_command(pid_t server) {
    return {"spawner", std::to_string(server)};
}

std::vector<std::string> serve_spawner_environment(char* const* current) {
    constexpr std::string_view tunables = "GLIBC_TUNABLES=";
    constexpr std::string_view no_cache = "glibc.malloc.tcache_count=0";
    std::vector<std::string> words;
    bool tuned = false;
    for (; *current != nullptr; ++current) {
        std::string word = *current;
        if (word.starts_with(tunables)) {
            // The sysop's own tunables are kept; a later setting of the same name wins.
            word += word.size() > tunables.size() ? ":" : "";
            word += no_cache;
            tuned = true;
        }
        words.push_back(std::move(word));
    }
    if (!tuned) words.push_back(std::string(tunables) + std::string(no_cache));
    return words;
}

int serve_spawner_main(int argc, char** argv) {
    ServeSpawnerSetup setup;
    setup.channel = SPAWNER_FD_CHANNEL;
    setup.image = SPAWNER_FD_IMAGE;
    if (argc > 2) setup.server = static_cast<pid_t>(std::atoi(argv[2]));
    if (setup.server <= 0 || !spawn_receive_setup(setup.channel, setup.setup)) {
        frontend_complain("serve", "the spawner has no configuration from its server");
        return static_cast<int>(FrontendExit::refused);
    }
    return serve_spawner_run(setup);
}

namespace {

int serve_spawner_run(ServeSpawnerSetup& setup) {
    // The spawner ends with the server; its nodes end with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != setup.server) return 0;
    // The spawner needs no privilege, and its nodes, which run the module,
    // must hold none: dropped once here, each node's own drop finds nothing
    // left to do at its call.
    std::string why;
    if (!confine_drop_privileges(why)) {
        frontend_complain("serve", "the spawner cannot drop its privileges: " + why);
        return static_cast<int>(FrontendExit::refused);
    }
    ServeSpawner spawner{setup, {}, {}, -1, {-1, -1}, 0, 0, 0, false, {}};
    if (!loader_image_adopt(setup.image, setup.setup.module_path, spawner.image, why)) {
        frontend_complain("serve", why);
        return static_cast<int>(FrontendExit::refused);
    }
    spawner.ahead_wanted = serve_spawner_ahead(setup.setup.nodes);
    if (!serve_doors_for_nodes(spawner.doors, setup.setup)) {
        frontend_complain("serve", "the spawner is asked for a door it does not know");
        return static_cast<int>(FrontendExit::refused);
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    spawner.children = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, spawner.claims) != 0)
        return static_cast<int>(FrontendExit::refused);
    // The server hands callers over once it knows the spawner takes them, until it closes its end.
    bool taking = spawn_send_note(setup.channel, SpawnNote{SpawnNoteKind::ready, 0, 0, 0, -1});
    while (taking || spawner.running > 0) {
        // A node is forked ahead only while nothing else waits, so that a caller handed over is never kept waiting.
        const bool ahead = taking && serve_spawner_wants_ahead(spawner);
        pollfd fds[3] = {{taking ? setup.channel : -1, POLLIN, 0}, {spawner.children, POLLIN, 0},
                         {spawner.claims[0], POLLIN, 0}};
        const int ready = poll(fds, 3, ahead ? 0 : -1);
        if (ready < 0) continue;
        if (ready == 0) {
            taking = serve_spawner_fork_ahead(spawner);
            continue;
        }
        if (fds[2].revents & POLLIN) serve_spawner_claimed(spawner);
        if (fds[1].revents & POLLIN) serve_spawner_reap(spawner);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            SpawnOpen open;
            taking = spawn_receive_open(setup.channel, open) && serve_spawner_open(spawner, open);
        }
    }
    return 0;
}

}  // namespace
