#include "board/serve/serve_doors.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board/serve/node_bridge.h"
#include "board/serve/node_proxy.h"
#include "board/serve/serve_address.h"
#include "board/serve/serve_server.h"
#include "board/ssh/sshd_caller.h"
#include "board/web/web_caller.h"

namespace {

// Callers waiting for accept on each door: room for a burst of thousands of
// calls (the kernel caps it at net.core.somaxconn).
constexpr int SERVE_DOOR_BACKLOG = 4096;

// Takes a listening socket as a door and notes it in the log lines.
void serve_door_note(ServeDoors& doors, ServeVia via, int listener, std::vector<std::string>& lines) {
    doors.doors.push_back({listener, via});
    std::string line = "listening on " + serve_address_local_name(listener);
    if (via != ServeVia::telnet) line += std::string(" (") + serve_via_name(via) + ")";
    lines.push_back(line);
}

// Opens one door on "ADDRESS:PORT" and notes it in the log lines.
bool serve_door_add(ServeDoors& doors, ServeVia via, const std::string& address, std::vector<std::string>& lines,
                    std::string& error) {
    const int listener = serve_address_listen(address, SERVE_DOOR_BACKLOG, error);
    if (listener < 0) return false;
    serve_door_note(doors, via, listener, lines);
    return true;
}

// Sends each of a conversation's small writes at once, without Nagle's wait for the last one's ACK.
void serve_door_no_delay(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The outcome of a call that ended before its node began.
NodeOutcome serve_door_refused(std::string why) {
    NodeOutcome outcome;
    outcome.end = NodeEnd::hang_up;
    outcome.failure = std::move(why);
    return outcome;
}

}  // namespace

const char* serve_via_name(ServeVia via) {
    switch (via) {
    case ServeVia::telnet: return "telnet";
    case ServeVia::ssh: return "ssh";
    case ServeVia::web: return "web";
    }
    return "?";
}

bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const std::vector<int>& handed_telnet,
                      std::vector<std::string>& lines, std::string& error) {
    for (const int listener : handed_telnet) serve_door_note(doors, ServeVia::telnet, listener, lines);
    if (!options.ssh.empty() && !sshd_host_key_load(options.ssh_host_key, doors.ssh_host_key, error)) return false;
    if (handed_telnet.empty()) {
        for (const std::string& address : options.listen)
            if (!serve_door_add(doors, ServeVia::telnet, address, lines, error)) return false;
    }
    if (!options.ssh.empty() && !serve_door_add(doors, ServeVia::ssh, options.ssh, lines, error)) return false;
    if (!options.web.empty() && !serve_door_add(doors, ServeVia::web, options.web, lines, error)) return false;
    if (!options.ssh.empty()) {
        lines.push_back(std::string("ssh host key ") + doors.ssh_host_key.fingerprint + " in " + options.ssh_host_key +
                        (doors.ssh_host_key.made ? " (made now)" : ""));
    }
    return true;
}

void serve_doors_close(ServeDoors& doors) {
    for (ServeDoor& door : doors.doors) close(door.listener);
    doors.doors.clear();
    sshd_host_key_free(doors.ssh_host_key);
}

bool serve_door_call(ServeDoors& doors, ServeVia via, int socket, int stop_signals, int node_number,
                     const ServeOptions& options, const ModuleImage& image, std::string& peer, NodeOutcome& outcome) {
    std::string error;
    switch (via) {
    case ServeVia::telnet:
        if (options.proxy_protocol && !node_proxy_take(socket, NODE_PROXY_LIMIT_MS, peer)) {
            close(socket);
            outcome = serve_door_refused("no PROXY header");
            return true;
        }
        outcome = node_call(socket, stop_signals, node_number, options, image);
        return true;
    case ServeVia::ssh: {
        serve_door_no_delay(socket);
        SshdCaller caller;
        ssh_key key = doors.ssh_host_key.key;
        doors.ssh_host_key.key = nullptr;  // the caller's session owns the node's copy now
        if (!sshd_caller_open(caller, socket, key, SSHD_HANDSHAKE_LIMIT_MS, error)) {
            outcome = serve_door_refused(error);
            return true;
        }
        outcome = node_bridge_call([&caller](int node_socket) { sshd_caller_relay(caller, node_socket); },
                                   stop_signals, node_number, options, image);
        return true;
    }
    case ServeVia::web: {
        serve_door_no_delay(socket);
        WebCaller caller;
        if (!web_caller_open(caller, socket, options.web_origins)) {
            if (caller.refusal.empty()) return false;
            outcome = serve_door_refused(caller.refusal);
            return true;
        }
        outcome = node_bridge_call([&caller](int node_socket) { web_caller_relay(caller, node_socket); },
                                   stop_signals, node_number, options, image);
        return true;
    }
    }
    return false;
}

void serve_door_turn_away(ServeDoors& doors, ServeVia via, int socket, const ServeOptions& options,
                          std::string& peer) {
    std::string error;
    switch (via) {
    case ServeVia::telnet:
        if (node_proxy_take(socket, NODE_PROXY_LIMIT_MS, peer)) {
            const std::string_view busy = SERVE_BUSY_MESSAGE;
            const ssize_t ignored = send(socket, busy.data(), busy.size(), MSG_NOSIGNAL);
            (void)ignored;
        }
        close(socket);
        break;
    case ServeVia::ssh: {
        SshdCaller caller;
        ssh_key key = doors.ssh_host_key.key;
        doors.ssh_host_key.key = nullptr;
        if (sshd_caller_open(caller, socket, key, SSHD_HANDSHAKE_LIMIT_MS, error))
            sshd_caller_say_and_close(caller, SERVE_BUSY_MESSAGE);
        break;
    }
    case ServeVia::web: {
        WebCaller caller;
        if (web_caller_open(caller, socket, options.web_origins)) web_caller_say_and_close(caller, SERVE_BUSY_MESSAGE);
        break;
    }
    }
}
