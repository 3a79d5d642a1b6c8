// `board serve` run as a separate process for the tests and the benchmark:
// started on a free loopback port, its call log read line by line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ServeProcess {
    pid_t pid = -1;
    int log = -1;         // the server's standard output
    int port = 0;         // of 127.0.0.1
    std::vector<std::string> other_addresses;  // listened on besides, as the log names them
    std::string pending;  // log text read but not yet taken as lines
    std::string last_time;  // the time the line taken last started with; empty for a line without one
    bool show_started = false;  // serve_next_line gives the lines of calls that began too

    ServeProcess() = default;
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;
    ~ServeProcess();  // kills a server still running
};

// The path of a module file of the build.
std::string serve_module(const std::string& name);

// Starts the program `words` names (board, with its arguments) in a process
// group of its own, its standard output the server's log; `in_child` runs in
// the new process just before it starts the program. False when it cannot.
bool serve_spawn(ServeProcess& server, std::vector<std::string> words, const std::function<void()>& in_child = {});

// Starts `board serve MODULE ARGS... --listen 127.0.0.1:0` in a process
// group of its own (`in_child` run in it first, as serve_spawn runs it) and
// reads the port it listens on (and the addresses that ARGS give it
// besides); false when it does not start.
bool serve_start(ServeProcess& server, const std::string& module, const std::vector<std::string>& arguments,
                 const std::function<void()>& in_child = {});

// The next line of the call log without its newline and without the time a
// text line starts with (kept in `last_time`); "" when none comes within
// `timeout_ms`. The line of a call that began is skipped unless `show_started`.
std::string serve_next_line(ServeProcess& server, int timeout_ms);

// Sends SIGTERM and waits for the server; its exit status, or -1 when it
// did not exit normally within `timeout_ms`.
int serve_stop(ServeProcess& server, int timeout_ms);

// The processes the server runs for its callers: the nodes, which its
// spawners fork (not those forked ahead that wait for a caller yet), and
// its own children but the spawners (the web page's front, the SSH front).
std::vector<pid_t> serve_nodes(const ServeProcess& server);

// The state letter /proc shows for process `pid` (R, S, Z, ...); 0 when it is gone.
char serve_process_state(pid_t pid);

// The nodes the server's spawners have forked ahead, each waiting for a caller.
std::vector<pid_t> serve_nodes_ahead(const ServeProcess& server);

// The server's spawners, the processes its nodes are forked from.
std::vector<pid_t> serve_spawners(const ServeProcess& server);

// True when the server has spawners and each sleeps in its wait for a
// caller, having set itself up and told the server so.
bool serve_spawners_waiting(const ServeProcess& server);

// The parent of process `pid` (a node's is its spawner); 0 when it is gone.
pid_t serve_parent(pid_t pid);

// True when no process is left in the server's process group.
bool serve_group_gone(pid_t group);
