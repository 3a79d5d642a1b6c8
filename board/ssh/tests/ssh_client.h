// An SSH caller for the tests and the benchmark: a libssh client that logs
// in to `board serve --ssh`, opens a shell on a pty and shows what it reads
// on the tests' libvterm terminal.
#pragma once

#include <functional>
#include <string>

#include <libssh/libssh.h>

#include "test_terminal.h"

struct SshClient {
    ssh_session session = ssh_new();
    ssh_channel channel = nullptr;
    TestTerminal screen;
    std::string from;     // the local address it connects from; the kernel's choice when empty
    int connection = -1;  // a connection made already (a PROXY header sent on it), taken instead of connecting

    explicit SshClient(int rows = 24, int columns = 80) : screen(rows, columns) {}
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;
    ~SshClient();
};

// Connects to 127.0.0.1:port (or on `connection`, from `from`) as `user`;
// false when the connection or key exchange fails.
bool ssh_client_connect(SshClient& client, int port, const char* user = "guest");

// Opens a session channel; false when it is refused.
bool ssh_client_open_channel(SshClient& client);

// Connects, logs in with the none method and opens a shell on a pty of
// `terminal_type` and the screen's size; false at the first step that fails.
bool ssh_client_call(SshClient& client, int port, const char* terminal_type = "xterm");

// Sends the caller's keys, reading nothing meanwhile; false when the channel is gone.
bool ssh_client_send(SshClient& client, const std::string& keys);

// Sends the caller's keys as a terminal does, reading into the screen what
// comes back meanwhile; false when the channel is gone.
bool ssh_client_type(SshClient& client, const std::string& keys);

// Reads into the screen until `done(screen)` holds, the channel ends or `timeout_ms` passes; true when it holds.
bool ssh_client_wait(SshClient& client, int timeout_ms, const std::function<bool(const TestTerminal&)>& done);

// Reads into the screen until it shows `text`, as ssh_client_wait does.
bool ssh_client_shows(SshClient& client, const std::string& text, int timeout_ms);

// The SHA-256 fingerprint of the key the server showed, as OpenSSH writes it.
std::string ssh_client_server_fingerprint(SshClient& client);
