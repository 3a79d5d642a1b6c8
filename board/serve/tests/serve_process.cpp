/*
 * Runs a server as a child process and watches it from outside, through its standard output and
 * through /proc. Starting it forks a child into its own process group with a pipe as its log, then
 * reads the log until the loopback port appears. From then on ServeProcess carries the shared
 * state: the pid, the read end of the pipe and the text read but not yet handed out. The process
 * queries keep nothing between calls; they scan /proc afresh and sort what they find by parent,
 * command line and name. A successful stop resets the pid, which keeps the destructor from
 * signalling a number that may belong to another process by then.
 */
#include "serve_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// Milliseconds since an arbitrary start, for deadlines.
int64_t serve_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Moves the time a text log line starts with ("2026-01-02T03:04:05.678Z ")
// into `server.last_time`; a line without one (JSON) is left as it is.
void serve_take_time(ServeProcess& server, std::string& line) {
    static const std::regex time("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ");
    std::smatch found;
    // Cleared before the match, so a line without a time does not keep the previous line's.
    server.last_time.clear();
    if (!std::regex_search(line, found, time)) return;
    // Taken before the erase, because `found` points into `line`. The match is 25 characters long;
    // the first 24 are kept, without the space.
    server.last_time = found.str().substr(0, found.length() - 1);
    line.erase(0, static_cast<size_t>(found.length()));
}

}  // namespace

// Kills the server's whole process group if it still runs.
ServeProcess::~ServeProcess() {
    if (pid > 0) {
        // The negative pid addresses the group, so processes the server forked die too, unless
        // they left it. The wait then reaps the server.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (log >= 0) close(log);
}

std::string serve_module(const std::string& name) {
    return std::string(LIGHTBAR_MODULE_DIR) + "/" + name + ".so";
}

// True only means that the fork worked. A program that cannot be run shows up later, as a log that
// ends.
bool serve_spawn(ServeProcess& server, std::vector<std::string> words, const std::function<void()>& in_child) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    server.pid = fork();
    if (server.pid == 0) {
        // Parent and child both set the group, since either may run first; without this an early
        // kill of the group could miss the child.
        setpgid(0, 0);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
        if (in_child) in_child();
        execv(argv[0], argv.data());
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    // While the parent held this write end, reading the log would never reach its end.
    close(ends[1]);
    // Stored before the fork's result is checked, so the destructor closes it after a failure too.
    server.log = ends[0];
    if (server.pid < 0) return false;
    setpgid(server.pid, server.pid);
    return true;
}

bool serve_start(ServeProcess& server, const std::string& module, const std::vector<std::string>& arguments,
                 const std::function<void()>& in_child) {
    std::vector<std::string> words{BOARD_PROGRAM, "serve", module};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.push_back("--listen");
    // Port 0 lets the kernel pick a free port, which only the log then tells.
    words.push_back("127.0.0.1:0");
    if (!serve_spawn(server, std::move(words), in_child)) return false;
    // The first lines say where, one for each address: "listening on
    // 127.0.0.1:PORT" (or the same as a JSON message) is the one given last.
    const std::string says = "listening on 127.0.0.1:";
    // Each line gets its own 10 seconds. Any other line, or "", ends the loop as a failure; a
    // process that was started is left to the destructor.
    for (std::string line = serve_next_line(server, 10000); line.find("listening on ") != std::string::npos;
         line = serve_next_line(server, 10000)) {
        const size_t at = line.find(says);
        if (at == std::string::npos || !isdigit(static_cast<unsigned char>(line[at + says.size()])) ||
            line.find(" (") != std::string::npos) {
            server.other_addresses.push_back(line.substr(line.find("listening on ") + 13));
            continue;
        }
        // The conversion stops at the first character that is no digit, such as the closing quote
        // of a JSON message.
        server.port = std::stoi(line.substr(at + says.size()));
        return true;
    }
    return false;
}

std::string serve_next_line(ServeProcess& server, int timeout_ms) {
    const int64_t deadline = serve_now_ms() + timeout_ms;
    for (;;) {
        // Buffered lines come before the deadline check, so they are returned even with a timeout
        // of 0.
        const size_t newline = server.pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = server.pending.substr(0, newline);
            server.pending.erase(0, newline + 1);
            const bool started = line.find(" event=started") != std::string::npos ||
                                 line.find("\"event\":\"started\"") != std::string::npos;
            // Skipping does not extend the deadline, which covers the whole call.
            if (started && !server.show_started) continue;
            serve_take_time(server, line);
            return line;
        }
        const int64_t left = deadline - serve_now_ms();
        if (left <= 0) return "";
        pollfd fd{server.log, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline decides.
        if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(server.log, buffer, sizeof buffer);
        // At the end of the log, an unfinished last line stays in `pending` and is not returned.
        if (n <= 0) return "";
        server.pending.append(buffer, static_cast<size_t>(n));
    }
}

int serve_stop(ServeProcess& server, int timeout_ms) {
    // Needed because kill with -1 would signal every process it may, and with 0 the caller's own
    // group.
    if (server.pid <= 0) return -1;
    kill(server.pid, SIGTERM);
    const int64_t deadline = serve_now_ms() + timeout_ms;
    int status = 0;
    while (serve_now_ms() < deadline) {
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            server.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is kept after a timeout, so the destructor still kills the group.
    return -1;
}

namespace {

// A process as /proc shows it: its parent, and whether it is a spawner of a server.
struct ServeProcEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    bool spawner = false;
    bool ahead = false;  // a node forked ahead, still waiting for its caller
};

// The parent of the process whose /proc folder is `folder`; 0 when it is gone.
pid_t serve_proc_parent(const std::string& folder) {
    std::FILE* stat = std::fopen((folder + "/stat").c_str(), "r");
    if (!stat) return 0;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read) return 0;
    const std::string text(line);
    // The name in parentheses may itself hold spaces and parentheses, so the last one counts: "12
    // (a) b) S 7" gives state S and parent 7.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

// The processes of the machine that /proc lists; one that ends while it is read is left out.
std::vector<ServeProcEntry> serve_proc_entries() {
    std::vector<ServeProcEntry> entries;
    DIR* proc = opendir("/proc");
    if (!proc) return entries;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // Entries that are not processes, such as "self", convert to 0.
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::string(entry->d_name);
        const pid_t parent = serve_proc_parent(folder);
        if (parent == 0) continue;
        // Read with stdio: a process that ends meanwhile gives a short read, where a stream throws.
        std::string words;
        if (std::FILE* command = std::fopen((folder + "/cmdline").c_str(), "r")) {
            char buffer[256];
            const size_t n = std::fread(buffer, 1, sizeof buffer, command);
            words.assign(buffer, n);
            std::fclose(command);
        }
        std::string name;
        if (std::FILE* comm = std::fopen((folder + "/comm").c_str(), "r")) {
            char buffer[32] = {};
            if (std::fgets(buffer, sizeof buffer, comm)) name = buffer;
            std::fclose(comm);
        }
        // The arguments in cmdline are separated by NUL bytes, so the length is given: 13 + 1 + 7
        // + 1 = 22. Without it the text would end at the first NUL.
        entries.push_back({pid, parent, words.rfind(std::string("board-spawner\0spawner\0", 22), 0) == 0,
                           name == "board-waiting\n"});
    }
    closedir(proc);
    return entries;
}

}  // namespace

bool serve_spawners_waiting(const ServeProcess& server) {
    // Only before a child has run the spawner's own image is it another child of the server.
    if (!serve_nodes(server).empty()) return false;
    const std::vector<pid_t> spawners = serve_spawners(server);
    for (const pid_t spawner : spawners) {
        char where[64] = {};
        if (std::FILE* wchan = std::fopen(("/proc/" + std::to_string(spawner) + "/wchan").c_str(), "r")) {
            const size_t n = std::fread(where, 1, sizeof where - 1, wchan);
            where[n] = 0;
            std::fclose(wchan);
        }
        // wchan names the kernel function a process sleeps in. If it cannot be read, `where` stays
        // empty and the spawner counts as not waiting.
        if (std::string_view(where).find("poll") == std::string_view::npos) return false;
    }
    return !spawners.empty();
}

pid_t serve_parent(pid_t pid) {
    return serve_proc_parent("/proc/" + std::to_string(pid));
}

std::vector<pid_t> serve_spawners(const ServeProcess& server) {
    std::vector<pid_t> spawners;
    for (const ServeProcEntry& entry : serve_proc_entries())
        if (entry.parent == server.pid && entry.spawner) spawners.push_back(entry.pid);
    return spawners;
}

std::vector<pid_t> serve_nodes(const ServeProcess& server) {
    // The two scans happen one after the other, so processes starting or ending between them can
    // make a single result inconsistent.
    const std::vector<ServeProcEntry> entries = serve_proc_entries();
    const std::vector<pid_t> spawners = serve_spawners(server);
    std::vector<pid_t> processes;
    for (const ServeProcEntry& entry : entries) {
        const bool of_spawner = std::find(spawners.begin(), spawners.end(), entry.parent) != spawners.end();
        // With server 100, spawner 101, its children 102 (ahead) and 103, and another server child
        // 104, the result is 103 and 104.
        if ((of_spawner && !entry.ahead) || (entry.parent == server.pid && !entry.spawner))
            processes.push_back(entry.pid);
    }
    return processes;
}

char serve_process_state(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return 0;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* name_end = read ? std::strrchr(line, ')') : nullptr;
    // A process that ended but is not yet reaped still gives Z, not 0.
    return name_end != nullptr && name_end[1] == ' ' ? name_end[2] : 0;
}

std::vector<pid_t> serve_nodes_ahead(const ServeProcess& server) {
    const std::vector<pid_t> spawners = serve_spawners(server);
    std::vector<pid_t> ahead;
    for (const ServeProcEntry& entry : serve_proc_entries())
        if (entry.ahead && std::find(spawners.begin(), spawners.end(), entry.parent) != spawners.end())
            ahead.push_back(entry.pid);
    return ahead;
}

bool serve_group_gone(pid_t group) {
    // Signal 0 only checks for existence. Another error, such as EPERM, means the group still has
    // a member; an unreaped process counts as one, so a killed server must be waited for first.
    return kill(-group, 0) != 0 && errno == ESRCH;
}
