// One SSH caller's session through libssh, in the protocol process that
// alone holds the host key: the handshake up to a shell on a session
// channel. The prompt is public, like a board's SSH door: any user name is
// let in, with no password, any password or any keyboard-interactive answer.
// Everything else a client asks for (exec, subsystems, port forwarding,
// agent and X11 forwarding, a second session channel) is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

struct SshdCaller {
    ssh_bind bind = nullptr;
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    ssh_channel channel = nullptr;
    ssh_server_callbacks_struct server_callbacks{};
    ssh_channel_callbacks_struct channel_callbacks{};
    uint16_t columns = 0;        // from the pty request and window changes; 0 while not told
    uint16_t rows = 0;
    uint32_t sizes = 0;          // counts the window sizes told, so the relay sees a change
    std::string terminal_type;   // from the pty request; empty without one
    std::string user;            // the user name the caller logged in with
    std::string refused_request; // the last request refused ("exec request"), the likely reason a caller leaves
    bool shell = false;          // the shell request has come
    bool gone = false;           // the caller sent EOF or closed the channel
    std::string received;        // the caller's bytes not yet handed on

    SshdCaller() = default;
    SshdCaller(const SshdCaller&) = delete;  // the callbacks keep our address
    SshdCaller& operator=(const SshdCaller&) = delete;
    ~SshdCaller();
};

// Takes the caller connected on `socket` through key exchange, log-in and
// the channel requests until its shell request, within `limit_ms`, with
// `host_key` (which the session owns from here on). The session is left
// nonblocking. False, with `error` saying why in a few words ("no shell
// request in time"), when the caller fails, refuses or stalls.
bool sshd_caller_open(SshdCaller& caller, int socket, ssh_key host_key, int limit_ms, std::string& error);

// Sends `text` on the caller's channel, then exit status 0, EOF and close,
// waiting at most `limit_ms` for it all to leave.
void sshd_caller_say_and_close(SshdCaller& caller, std::string_view text, int limit_ms);
