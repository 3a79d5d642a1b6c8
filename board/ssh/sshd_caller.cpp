#include "board/ssh/sshd_caller.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// Acknowledges what the caller sends next at once. A client such as
// OpenSSH keeps Nagle's rule during the handshake, so each of its small
// packets waits for the last one's acknowledgement, which the kernel would
// otherwise delay by some 40 ms while the server has nothing to say; the
// kernel leaves this mode on its own, so it is asked again before each wait.
void sshd_ack_at_once(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// One side of a window as a 16-bit count; 0 (not told) for nonsense.
uint16_t sshd_side(int told) {
    return told > 0 && told <= 0xFFFF ? static_cast<uint16_t>(told) : 0;
}

// Lets in a log-in that offers nothing: the door is public.
int sshd_auth_none(ssh_session, const char* user, void* caller) {
    static_cast<SshdCaller*>(caller)->user = user ? user : "";
    return SSH_AUTH_SUCCESS;
}

// Lets in a log-in with any password at all.
int sshd_auth_password(ssh_session, const char* user, const char*, void* caller) {
    static_cast<SshdCaller*>(caller)->user = user ? user : "";
    return SSH_AUTH_SUCCESS;
}

// Grants the log-in service that every client asks for first.
int sshd_service_request(ssh_session, const char*, void*) {
    return 0;
}

// What libssh hands on because no callback took it: a keyboard-interactive
// log-in is let in; everything else (forwarding, agent, X11, env) gets the default refusal.
int sshd_on_message(ssh_session, ssh_message message, void* caller) {
    if (ssh_message_type(message) == SSH_REQUEST_AUTH && ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE) {
        const char* user = ssh_message_auth_user(message);
        static_cast<SshdCaller*>(caller)->user = user ? user : "";
        ssh_message_auth_reply_success(message, 0);
        return 0;
    }
    return 1;
}

// Keeps the caller's bytes for the relay; all of them are taken.
int sshd_on_data(ssh_session, ssh_channel, void* data, uint32_t length, int, void* caller) {
    static_cast<SshdCaller*>(caller)->received.append(static_cast<const char*>(data), length);
    return static_cast<int>(length);
}

// Notes that the caller sent EOF or closed the channel.
void sshd_on_end(ssh_session, ssh_channel, void* caller) {
    static_cast<SshdCaller*>(caller)->gone = true;
}

// Takes a window size the caller told, unless it is nonsense.
void sshd_take_size(SshdCaller& caller, int width, int height) {
    if (sshd_side(width) == 0 || sshd_side(height) == 0) return;
    caller.columns = sshd_side(width);
    caller.rows = sshd_side(height);
    ++caller.sizes;
}

// Takes the pty request: its terminal type and window size.
int sshd_on_pty(ssh_session, ssh_channel, const char* term, int width, int height, int, int, void* caller) {
    SshdCaller& self = *static_cast<SshdCaller*>(caller);
    self.terminal_type = term ? term : "";
    sshd_take_size(self, width, height);
    return 0;
}

// Takes a window change.
int sshd_on_window_change(ssh_session, ssh_channel, int width, int height, int, int, void* caller) {
    sshd_take_size(*static_cast<SshdCaller*>(caller), width, height);
    return 0;
}

// Takes the first shell request, the one thing a caller may start.
int sshd_on_shell(ssh_session, ssh_channel, void* caller) {
    SshdCaller& self = *static_cast<SshdCaller*>(caller);
    if (self.shell) return 1;
    self.shell = true;
    return 0;
}

// Refuses an exec request.
int sshd_refuse_exec(ssh_session, ssh_channel, const char*, void* caller) {
    static_cast<SshdCaller*>(caller)->refused_request = "exec request";
    return 1;
}

// Refuses a subsystem request.
int sshd_refuse_subsystem(ssh_session, ssh_channel, const char*, void* caller) {
    static_cast<SshdCaller*>(caller)->refused_request = "subsystem request";
    return 1;
}

// The first session channel is the caller's; a second one is refused.
ssh_channel sshd_on_channel_open(ssh_session session, void* caller) {
    SshdCaller& self = *static_cast<SshdCaller*>(caller);
    if (self.channel) return nullptr;
    self.channel = ssh_channel_new(session);
    if (!self.channel) return nullptr;
    ssh_callbacks_init(&self.channel_callbacks);
    self.channel_callbacks.userdata = &self;
    self.channel_callbacks.channel_data_function = sshd_on_data;
    self.channel_callbacks.channel_eof_function = sshd_on_end;
    self.channel_callbacks.channel_close_function = sshd_on_end;
    self.channel_callbacks.channel_pty_request_function = sshd_on_pty;
    self.channel_callbacks.channel_pty_window_change_function = sshd_on_window_change;
    self.channel_callbacks.channel_shell_request_function = sshd_on_shell;
    self.channel_callbacks.channel_exec_request_function = sshd_refuse_exec;
    self.channel_callbacks.channel_subsystem_request_function = sshd_refuse_subsystem;
    ssh_set_channel_callbacks(self.channel, &self.channel_callbacks);
    return self.channel;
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
}

bool sshd_caller_accept(SshdCaller& caller, ssh_bind bind, int socket) {
    caller.session = ssh_new();
    if (!caller.session) {
        close(socket);
        return false;
    }
    if (ssh_bind_accept_fd(bind, caller.session, socket) != SSH_OK) {
        if (ssh_get_fd(caller.session) != socket) close(socket);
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
    return true;
}

SshdStep sshd_caller_key_exchange(SshdCaller& caller, std::string& error) {
    const int status = ssh_handle_key_exchange(caller.session);
    if (status == SSH_AGAIN) return SshdStep::waiting;
    if (status != SSH_OK) {
        error = std::string("key exchange failed: ") + ssh_get_error(caller.session);
        return SshdStep::failed;
    }
    caller.event = ssh_event_new();
    if (!caller.event || ssh_event_add_session(caller.event, caller.session) != SSH_OK) {
        error = "cannot take the connection";
        return SshdStep::failed;
    }
    return SshdStep::done;
}

bool sshd_caller_pump(SshdCaller& caller) {
    return ssh_event_dopoll(caller.event, 0) != SSH_ERROR && ssh_is_connected(caller.session);
}

std::string sshd_caller_no_shell_reason(const SshdCaller& caller, const char* otherwise) {
    return caller.refused_request.empty() ? otherwise : caller.refused_request;
}

void sshd_caller_ack_at_once(const SshdCaller& caller) {
    sshd_ack_at_once(ssh_get_fd(caller.session));
}

void sshd_caller_end_channel(SshdCaller& caller) {
    ssh_channel_request_send_exit_status(caller.channel, 0);
    ssh_channel_send_eof(caller.channel);
    ssh_channel_close(caller.channel);
}
