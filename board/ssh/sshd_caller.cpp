#include "board/ssh/sshd_caller.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "board/telnet/telnet_bridge.h"

namespace {

using SshdClock = std::chrono::steady_clock;

// One side of a window as a 16-bit count; 0 (not told) for nonsense.
uint16_t sshd_side(int told) {
    return told > 0 && told <= 0xFFFF ? static_cast<uint16_t>(told) : 0;
}

// Lets in a log-in that offers nothing: the door is public.
int sshd_auth_none(ssh_session, const char*, void*) {
    return SSH_AUTH_SUCCESS;
}

// Lets in a log-in with any password at all.
int sshd_auth_password(ssh_session, const char*, const char*, void*) {
    return SSH_AUTH_SUCCESS;
}

// Grants the log-in service that every client asks for first.
int sshd_service_request(ssh_session, const char*, void*) {
    return 0;
}

// What libssh hands on because no callback took it: a keyboard-interactive
// log-in is let in; everything else (forwarding, agent, X11, env) gets the default refusal.
int sshd_on_message(ssh_session, ssh_message message, void*) {
    if (ssh_message_type(message) == SSH_REQUEST_AUTH && ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE) {
        ssh_message_auth_reply_success(message, 0);
        return 0;
    }
    return 1;
}

// Keeps the caller's bytes for the relay; all of them are taken.
int sshd_on_data(ssh_session, ssh_channel, void* data, uint32_t length, int, void* user) {
    static_cast<SshdCaller*>(user)->received.append(static_cast<const char*>(data), length);
    return static_cast<int>(length);
}

// Notes that the caller sent EOF or closed the channel.
void sshd_on_end(ssh_session, ssh_channel, void* user) {
    static_cast<SshdCaller*>(user)->gone = true;
}

// Takes a window size the caller told, unless it is nonsense.
void sshd_take_size(SshdCaller& caller, int width, int height) {
    if (sshd_side(width) == 0 || sshd_side(height) == 0) return;
    caller.columns = sshd_side(width);
    caller.rows = sshd_side(height);
}

// Takes the pty request: its terminal type and window size.
int sshd_on_pty(ssh_session, ssh_channel, const char* term, int width, int height, int, int, void* user) {
    SshdCaller& caller = *static_cast<SshdCaller*>(user);
    caller.terminal_type = term ? term : "";
    sshd_take_size(caller, width, height);
    return 0;
}

// Takes a window change; the node applies it from its next question on.
int sshd_on_window_change(ssh_session, ssh_channel, int width, int height, int, int, void* user) {
    sshd_take_size(*static_cast<SshdCaller*>(user), width, height);
    return 0;
}

// Takes the first shell request, the one thing a caller may start.
int sshd_on_shell(ssh_session, ssh_channel, void* user) {
    SshdCaller& caller = *static_cast<SshdCaller*>(user);
    if (caller.shell) return 1;
    caller.shell = true;
    return 0;
}

// Refuses an exec or subsystem request.
int sshd_refuse_command(ssh_session, ssh_channel, const char*, void*) {
    return 1;
}

// The first session channel is the caller's; a second one is refused.
ssh_channel sshd_on_channel_open(ssh_session session, void* user) {
    SshdCaller& caller = *static_cast<SshdCaller*>(user);
    if (caller.channel) return nullptr;
    caller.channel = ssh_channel_new(session);
    if (!caller.channel) return nullptr;
    ssh_callbacks_init(&caller.channel_callbacks);
    caller.channel_callbacks.userdata = &caller;
    caller.channel_callbacks.channel_data_function = sshd_on_data;
    caller.channel_callbacks.channel_eof_function = sshd_on_end;
    caller.channel_callbacks.channel_close_function = sshd_on_end;
    caller.channel_callbacks.channel_pty_request_function = sshd_on_pty;
    caller.channel_callbacks.channel_pty_window_change_function = sshd_on_window_change;
    caller.channel_callbacks.channel_shell_request_function = sshd_on_shell;
    caller.channel_callbacks.channel_exec_request_function = sshd_refuse_command;
    caller.channel_callbacks.channel_subsystem_request_function = sshd_refuse_command;
    ssh_set_channel_callbacks(caller.channel, &caller.channel_callbacks);
    return caller.channel;
}

// Milliseconds left before `deadline`, at least 0.
int sshd_ms_left(SshdClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SshdClock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(0, left));
}

// Writes all of `data` to the node's socket; false when it has gone.
bool sshd_send_to_node(int node_socket, std::string& data) {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = send(node_socket, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    data.clear();
    return true;
}

// Writes all of `data` on the caller's channel; false when the caller has gone.
bool sshd_send_to_caller(SshdCaller& caller, std::string& data) {
    const auto size = static_cast<uint32_t>(data.size());
    const bool sent = size == 0 || ssh_channel_write(caller.channel, data.data(), size) == static_cast<int>(size);
    data.clear();
    return sent;
}

}  // namespace

SshdCaller::~SshdCaller() {
    if (channel) ssh_channel_free(channel);
    if (event) {
        if (session) ssh_event_remove_session(event, session);
        ssh_event_free(event);
    }
    if (session) {
        ssh_disconnect(session);
        ssh_free(session);
    }
    if (bind) ssh_bind_free(bind);
}

bool sshd_caller_open(SshdCaller& caller, int socket, ssh_key host_key, int limit_ms, std::string& error) {
    const auto deadline = SshdClock::now() + std::chrono::milliseconds(limit_ms);
    caller.bind = ssh_bind_new();
    caller.session = ssh_new();
    if (!caller.bind || !caller.session ||
        ssh_bind_options_set(caller.bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK ||
        ssh_bind_accept_fd(caller.bind, caller.session, socket) != SSH_OK) {
        error = "ssh: cannot take the connection";
        return false;
    }
    ssh_set_auth_methods(caller.session, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
    ssh_callbacks_init(&caller.server_callbacks);
    caller.server_callbacks.userdata = &caller;
    caller.server_callbacks.auth_none_function = sshd_auth_none;
    caller.server_callbacks.auth_password_function = sshd_auth_password;
    caller.server_callbacks.service_request_function = sshd_service_request;
    caller.server_callbacks.channel_open_request_session_function = sshd_on_channel_open;
    ssh_set_server_callbacks(caller.session, &caller.server_callbacks);
    ssh_set_message_callback(caller.session, sshd_on_message, &caller);

    ssh_set_blocking(caller.session, 0);
    int status;
    while ((status = ssh_handle_key_exchange(caller.session)) == SSH_AGAIN) {
        pollfd fd{ssh_get_fd(caller.session), POLLIN, 0};
        if (poll(&fd, 1, sshd_ms_left(deadline)) <= 0) {
            error = "ssh: handshake not finished in time";
            return false;
        }
    }
    if (status != SSH_OK) {
        error = std::string("ssh: key exchange failed: ") + ssh_get_error(caller.session);
        return false;
    }
    caller.event = ssh_event_new();
    ssh_event_add_session(caller.event, caller.session);
    while (!caller.shell) {
        const int left = sshd_ms_left(deadline);
        if (left == 0) {
            error = "ssh: no shell request in time";
            return false;
        }
        if (ssh_event_dopoll(caller.event, left) == SSH_ERROR || caller.gone) {
            error = "ssh: the caller left during the handshake";
            return false;
        }
    }
    ssh_set_blocking(caller.session, 1);
    return true;
}

void sshd_caller_relay(SshdCaller& caller, int node_socket) {
    TelnetBridge bridge;
    telnet_bridge_start(bridge, caller.columns, caller.rows, caller.terminal_type);
    char buffer[4096];
    for (;;) {
        telnet_bridge_resize(bridge, caller.columns, caller.rows);
        if (!caller.received.empty()) {
            telnet_bridge_from_caller(bridge, caller.received);
            caller.received.clear();
        }
        if (!sshd_send_to_node(node_socket, bridge.to_node) || caller.gone) break;
        pollfd fds[2] = {{ssh_get_fd(caller.session), POLLIN, 0}, {node_socket, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) {
            if (ssh_event_dopoll(caller.event, 0) == SSH_ERROR || !ssh_is_connected(caller.session)) break;
        }
        if (fds[1].revents) {
            const ssize_t n = recv(node_socket, buffer, sizeof buffer, 0);
            if (n <= 0) {
                sshd_caller_say_and_close(caller, bridge.to_caller);
                return;
            }
            telnet_bridge_from_node(bridge, buffer, static_cast<size_t>(n));
            if (!sshd_send_to_caller(caller, bridge.to_caller)) break;
        }
    }
    shutdown(node_socket, SHUT_RDWR);
}

void sshd_caller_say_and_close(SshdCaller& caller, std::string_view text) {
    std::string last(text);
    sshd_send_to_caller(caller, last);
    ssh_channel_request_send_exit_status(caller.channel, 0);
    ssh_channel_send_eof(caller.channel);
    ssh_channel_close(caller.channel);
}
