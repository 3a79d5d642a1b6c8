// One SSH caller on its node, through libssh: the handshake up to a shell
// on a session channel, then the caller's bytes relayed to and from the node
// through the telnet bridge. The prompt is public, like a board's SSH door:
// any user name is let in, with no password, any password or any
// keyboard-interactive answer. Everything else a client asks for (exec,
// subsystems, port forwarding, agent and X11 forwarding) is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

// The whole handshake, from the first byte to the shell request, must fit in this.
inline constexpr int SSHD_HANDSHAKE_LIMIT_MS = 10000;

struct SshdCaller {
    ssh_bind bind = nullptr;
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    ssh_channel channel = nullptr;
    ssh_server_callbacks_struct server_callbacks{};
    ssh_channel_callbacks_struct channel_callbacks{};
    uint16_t columns = 80;       // from the pty request and window changes
    uint16_t rows = 24;
    std::string terminal_type;   // from the pty request; empty without one
    bool shell = false;          // the shell request has come
    bool gone = false;           // the caller closed the channel or the connection
    std::string received;        // the caller's bytes not yet handed on

    SshdCaller() = default;
    SshdCaller(const SshdCaller&) = delete;  // the callbacks keep our address
    SshdCaller& operator=(const SshdCaller&) = delete;
    ~SshdCaller();
};

// Takes the caller connected on `socket` through key exchange, log-in and
// the channel requests until its shell request, within `limit_ms`. `host_key`
// becomes the caller's (the node's copy of the server's key). False, with
// `error` saying why, when the caller fails, refuses or stalls.
bool sshd_caller_open(SshdCaller& caller, int socket, ssh_key host_key, int limit_ms, std::string& error);

// Relays between the caller and the node on `node_socket` until either side
// ends: the caller's keys and window changes to the node, the node's screen
// to the caller. Closes the channel when the node ends first.
void sshd_caller_relay(SshdCaller& caller, int node_socket);

// Sends `text` on the caller's channel and closes it.
void sshd_caller_say_and_close(SshdCaller& caller, std::string_view text);
