// One SSH caller's session through libssh, in the SSH front that alone holds
// the host key: the handshake up to a shell on a session channel, in steps
// that never wait, so that one front serves every caller at once. The prompt
// is public, like a board's SSH door: any user name is let in, with no
// password, any password or any keyboard-interactive answer. Everything else
// a client asks for (exec, subsystems, port forwarding, agent and X11
// forwarding, a second session channel) is refused.
#pragma once

#include <cstdint>
#include <string>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

struct SshdCaller {
    ssh_session session = nullptr;
    ssh_event event = nullptr;   // the session alone, once its key exchange is over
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

// How a step of the handshake went.
enum class SshdStep : uint8_t { waiting, done, failed };

// Takes the caller connected on `socket` (which the session owns from here
// on) into a nonblocking session of `bind`, which holds the host key, with
// the callbacks of a public door; false when libssh cannot take it.
bool sshd_caller_accept(SshdCaller& caller, ssh_bind bind, int socket);

// Moves the key exchange on with what the caller has sent, without waiting;
// done once it is over (the session then has its event), failed with `error`
// saying why.
SshdStep sshd_caller_key_exchange(SshdCaller& caller, std::string& error);

// Handles what the caller has sent since, without waiting: log-in, channel
// requests, the call's bytes; false once the connection is gone.
bool sshd_caller_pump(SshdCaller& caller);

// Why a caller who got through key exchange left without a shell: the
// request it was refused, when there was one, else `otherwise`.
std::string sshd_caller_no_shell_reason(const SshdCaller& caller, const char* otherwise);

// Acknowledges what the caller sends next at once (TCP_QUICKACK), asked
// again before each wait of the handshake.
void sshd_caller_ack_at_once(const SshdCaller& caller);

// Says the end of the call on the channel: exit status 0, EOF and close.
void sshd_caller_end_channel(SshdCaller& caller);
