// `board serve` from its start to its end: the module taken and tried, the
// doors opened, the spawners started, the loop run, everything closed.
#include "board/serve/serve_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "board/confine/confine.h"
#include "board/frontend/frontend_io.h"
#include "board/port/serve_address.h"
#include "board/serve/serve_doors.h"
#include "board/serve/serve_loop.h"
#include "board/serve/serve_spawner.h"
#include "board/serve/serve_systemd.h"

namespace {

// Descriptors the server needs besides one per node (its channel) and one
// per node forked ahead.
constexpr rlim_t SERVE_FILES_NEEDED = 64 + SERVE_SPAWNERS * SERVE_SPAWNER_AHEAD;

// The signal mask every process of the server starts from: the server's signals are read from a signalfd.
sigset_t serve_signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Where board-spawner is: in the folder of this program's own file.
std::string serve_spawner_program() {
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return (failed ? std::filesystem::path("board-spawner") : self.parent_path() / "board-spawner").string();
}

// Takes the module file's private copy and tries it, before any caller is
// taken, confined as its nodes will be.
bool serve_take_module(ServeServer& server) {
    std::string error;
    if (!loader_image_take(server.options->module_path, server.image, error) ||
        !session_module_tried(server.image, error, server.options->limits.module_trial_ms, server.options->confine,
                              server.options->max_memory)) {
        frontend_complain("serve", error);
        return false;
    }
    return true;
}

// The metrics endpoint: the first socket systemd handed over named
// "metrics", which replaces --metrics (a service with no network of its own
// would listen where no scraper reaches), or else --metrics's address when
// it gives one. `lines` gets what the log says about it; false, with `error` saying
// why, when --metrics's address cannot be listened on.
bool serve_open_metrics(ServeServer& server, const ServeHanded& handed, std::vector<std::string>& lines,
                        std::string& error) {
    const ServeOptions& options = *server.options;
    std::string line;
    if (!handed.metrics.empty()) {
        const int listener = handed.metrics.front();
        serve_scrapes_take(server.scrapes, listener, options.limits.metrics_ms, line);
        lines.push_back(line);
        const std::string at = serve_address_local_name(listener);
        if (!options.metrics.empty() && options.metrics != at)
            lines.push_back("systemd hands the metrics " + at + "; --metrics " + options.metrics + " is not used");
        for (size_t i = 1; i < handed.metrics.size(); ++i) {
            lines.push_back("systemd hands the metrics more than one socket; " +
                            serve_address_local_name(handed.metrics[i]) + " not used");
            close(handed.metrics[i]);
        }
        return true;
    }
    if (options.metrics.empty()) return true;
    if (!serve_scrapes_open(server.scrapes, options.metrics, options.limits.metrics_ms, line, error)) return false;
    lines.push_back(line);
    return true;
}

// The doors to take calls at: the sockets systemd handed over by socket
// activation, named by door, which replace --listen, --ssh and --web, or
// else one for each of those options; then the metrics endpoint. `lines`
// gets what the log says about them. They do not block, so that a burst is
// accepted until none is left waiting.
bool serve_open_listeners(ServeServer& server, std::vector<std::string>& lines, std::string& error) {
    ServeHanded handed;
    if (!serve_systemd_listeners(handed, error)) return false;
    if (!serve_doors_open(server.doors, *server.options, handed, lines, error)) return false;
    for (const auto& door : server.doors.doors)
        fcntl(door->listener, F_SETFL, fcntl(door->listener, F_GETFL) | O_NONBLOCK);
    return serve_open_metrics(server, handed, lines, error);
}

// The control socket of the sysop's commands, where --control asks for one; false, with `error`, when it cannot be.
bool serve_open_control(ServeServer& server, std::vector<std::string>& lines, std::string& error) {
    if (server.options->control.empty()) return true;
    std::string line;
    if (!serve_control_open(server.control, server.options->control, line, error)) return false;
    lines.push_back(line);
    return true;
}

// Raises the open-file limit as far as the hard limit allows; what the log
// is to say when even that leaves too few for the server, else "".
std::string serve_raise_file_limit(const ServeServer& server) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = SERVE_FILES_NEEDED + static_cast<rlim_t>(server.options->nodes);
    if (limit.rlim_cur >= needed + server.options->listen.size() + 2) return {};
    return "the open-file limit is " + std::to_string(limit.rlim_cur) + ", " + std::to_string(needed) +
           " or more are needed (ulimit -Hn)";
}

// What every spawner is configured with, from the options: all a node
// needs, nothing else of the server's.
SpawnSetup serve_spawn_setup(const ServeServer& server) {
    const ServeOptions& options = *server.options;
    SpawnSetup setup;
    setup.module_path = options.module_path;
    for (const auto& door : server.doors.doors) setup.doors.push_back(door->door_name());
    setup.nodes = options.nodes;
    setup.proxy_protocol = options.proxy_protocol;
    setup.web_origins = options.web_origins;
    NodeSetup& node = setup.node;
    node.arguments = options.arguments;
    node.texts = options.texts;
    node.limits = options.limits;
    node.idle_timeout_s = options.idle_timeout_s;
    node.per_peer = options.per_peer > 0;
    node.repeat = options.repeat;
    node.charset = options.charset;
    node.esc_wait_ms = options.esc_wait_ms;
    node.watchdog_s = options.watchdog_s;
    node.max_memory = options.max_memory;
    node.confine = options.confine;
    return setup;
}

// Says where the doors are, in the log and in systemd's status line, and what else the log is to say first.
void serve_say_doors(const ServeServer& server, std::vector<std::string> lines) {
    std::string status;
    for (const std::string& line : lines) {
        serve_note(server, line);
        if (!line.starts_with("listening on ")) continue;
        status += status.empty() ? line : ", " + line.substr(std::string_view("listening on ").size());
    }
    serve_systemd_ready(status);
}

// Closes what the server holds at its end.
void serve_close(ServeServer& server) {
    serve_reload_end(server);
    for (auto& [key, record] : server.nodes.records)
        if (record.channel >= 0) close(record.channel);
    for (ServeSpawnerHandle& spawner : server.spawners) {
        if (spawner.channel >= 0) close(spawner.channel);
        for (ServeSpawnWaiting& waiting : spawner.unsent) close(waiting.open.arrival.socket);
    }
    serve_doors_close(server.doors);
    if (server.signals >= 0) close(server.signals);
    if (server.events >= 0) close(server.events);
    loader_image_release(server.image);
    serve_scrapes_close(server.scrapes);
    serve_control_close(server.control);
    serve_metrics_close(server.metrics);
    serve_peers_close(server.peers);
}

}  // namespace

bool serve_confinement_tried(std::string& error) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        std::string why;
        const bool confined = confine_enter(ConfineOptions{}, why);
        if (!confined) frontend_write_all(pipe_ends[1], why);
        _exit(confined ? 0 : 1);
    }
    close(pipe_ends[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FrontendExit serve_run(const ServeOptions& asked) {
    ServeOptions options = asked;  // confinement is dropped when the kernel refuses it
    std::string confinement;       // what the log says of it, when anything
    if (!options.confine) {
        confinement = "nodes are not confined (--no-confine): a module may open files, sockets and processes";
    } else if (std::string why; !serve_confinement_tried(why)) {
        options.confine = false;
        confinement = "nodes are not confined: the kernel refused the system-call filter: " + why;
    }
    ServeServer server;
    server.options = &options;
    server.spawner_program = serve_spawner_program();
    if (access(server.spawner_program.c_str(), X_OK) != 0) {
        frontend_complain("serve", "cannot start nodes: " + server.spawner_program + ": " + std::strerror(errno));
        return FrontendExit::refused;
    }
    if (!serve_take_module(server)) return FrontendExit::refused;
    serve_table_open(server.nodes, options.nodes);
    if (!serve_peers_open(server.peers, options.nodes) || !serve_metrics_open(server.metrics)) {
        frontend_complain("serve", "cannot keep the record of " + std::to_string(options.nodes) + " nodes");
        serve_close(server);
        return FrontendExit::refused;
    }
    const std::string file_limit = serve_raise_file_limit(server);
    std::string error;
    std::vector<std::string> door_lines;
    if (!serve_open_listeners(server, door_lines, error) || !serve_open_control(server, door_lines, error)) {
        frontend_complain("serve", error);
        serve_close(server);
        return FrontendExit::refused;
    }
    server.spawn_setup = serve_spawn_setup(server);
    const sigset_t signals = serve_signals_blocked();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &signals, &previous);
    server.signals = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_pipe{};
    sigaction(SIGPIPE, &ignore, &previous_pipe);
    bool nodes_start = serve_loop_open(server);
    // The spawners start before the log says where the doors are, so that no first caller waits for one.
    if (nodes_start) serve_spawners_fill(server);
    nodes_start = nodes_start && serve_spawners_ready(server);
    if (!nodes_start) {
        frontend_complain("serve", "cannot start nodes: " + server.spawner_program + " ended before it took callers");
        serve_spawners_kill_all(server);
        for (const ServeSpawnerHandle& spawner : server.spawners) waitpid(spawner.pid, nullptr, 0);
    } else {
        if (!confinement.empty()) door_lines.push_back(confinement);
        if (!file_limit.empty()) door_lines.push_back(file_limit);
        serve_say_doors(server, door_lines);
        serve_loop(server);
    }
    serve_close(server);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return nodes_start ? FrontendExit::stopped : FrontendExit::refused;
}
