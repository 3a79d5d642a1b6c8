#include "ssh_client.h"

#include <algorithm>
#include <chrono>

SshClient::~SshClient() {
    if (channel) ssh_channel_free(channel);
    ssh_disconnect(session);
    ssh_free(session);
}

bool ssh_client_connect(SshClient& client, int port, const char* user) {
    const long timeout_s = 10;
    const int no_delay = 1;
    ssh_options_set(client.session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(client.session, SSH_OPTIONS_PORT, &port);
    if (!client.from.empty()) ssh_options_set(client.session, SSH_OPTIONS_BINDADDR, client.from.c_str());
    if (client.connection >= 0) ssh_options_set(client.session, SSH_OPTIONS_FD, &client.connection);
    ssh_options_set(client.session, SSH_OPTIONS_USER, user);
    ssh_options_set(client.session, SSH_OPTIONS_TIMEOUT, &timeout_s);
    ssh_options_set(client.session, SSH_OPTIONS_NODELAY, &no_delay);
    return ssh_connect(client.session) == SSH_OK;
}

bool ssh_client_open_channel(SshClient& client) {
    client.channel = ssh_channel_new(client.session);
    return client.channel && ssh_channel_open_session(client.channel) == SSH_OK;
}

bool ssh_client_call(SshClient& client, int port, const char* terminal_type) {
    int rows = 0, columns = 0;
    vterm_get_size(client.screen.terminal, &rows, &columns);
    return ssh_client_connect(client, port) && ssh_userauth_none(client.session, nullptr) == SSH_AUTH_SUCCESS &&
           ssh_client_open_channel(client) &&
           ssh_channel_request_pty_size(client.channel, terminal_type, columns, rows) == SSH_OK &&
           ssh_channel_request_shell(client.channel) == SSH_OK;
}

bool ssh_client_send(SshClient& client, const std::string& keys) {
    return ssh_channel_write(client.channel, keys.data(), static_cast<uint32_t>(keys.size())) ==
           static_cast<int>(keys.size());
}

bool ssh_client_type(SshClient& client, const std::string& keys) {
    // A caller that read nothing would keep its window shut on the server's
    // output, which stops the node and with it the reading of these very keys.
    char buffer[4096];
    size_t sent = 0;
    while (sent < keys.size()) {
        const uint32_t window = ssh_channel_window_size(client.channel);
        if (window > 0) {
            const auto length = static_cast<uint32_t>(std::min<size_t>({keys.size() - sent, window, 16384}));
            const int written = ssh_channel_write(client.channel, keys.data() + sent, length);
            if (written < 0) return false;
            sent += static_cast<size_t>(written);
        } else if (ssh_channel_poll_timeout(client.channel, 10, 0) == SSH_ERROR) {
            return false;
        }
        int n;
        while ((n = ssh_channel_read_nonblocking(client.channel, buffer, sizeof buffer, 0)) > 0)
            test_terminal_feed(client.screen, std::string_view(buffer, static_cast<size_t>(n)));
        // A call that ends on the last key closes the channel behind it, which is no failure.
        if (sent < keys.size() && (n == SSH_ERROR || ssh_channel_is_closed(client.channel))) return false;
    }
    return true;
}

bool ssh_client_wait(SshClient& client, int timeout_ms, const std::function<bool(const TestTerminal&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    while (!done(client.screen)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        const int n = ssh_channel_read_timeout(client.channel, buffer, sizeof buffer, 0, 100);
        if (n < 0 || (n == 0 && ssh_channel_is_eof(client.channel))) return done(client.screen);
        test_terminal_feed(client.screen, std::string_view(buffer, static_cast<size_t>(n)));
    }
    return true;
}

bool ssh_client_shows(SshClient& client, const std::string& text, int timeout_ms) {
    return ssh_client_wait(client, timeout_ms,
                           [&text](const TestTerminal& screen) { return test_terminal_contains(screen, text); });
}

std::string ssh_client_server_fingerprint(SshClient& client) {
    ssh_key key = nullptr;
    unsigned char* hash = nullptr;
    size_t length = 0;
    std::string fingerprint;
    if (ssh_get_server_publickey(client.session, &key) == SSH_OK &&
        ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        fingerprint = text;
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return fingerprint;
}
