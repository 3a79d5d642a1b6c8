// A web caller for the tests and the benchmark: a Boost.Beast WebSocket
// client that opens /ws as the page does (its size first, as a text frame),
// sends keys as binary frames and shows what it reads on the tests' libvterm
// terminal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "test_terminal.h"

struct WebClientSocket;

struct WebClient {
    std::unique_ptr<WebClientSocket> socket;
    TestTerminal screen;
    bool closed = false;  // the server closed the WebSocket

    explicit WebClient(int rows = 24, int columns = 80);
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;
    ~WebClient();
};

// Opens ws://127.0.0.1:port/ws, as a page of `origin` when it is not empty
// (else with no Origin), and tells the screen's size; false when the opening fails.
bool web_client_call(WebClient& client, int port, const std::string& origin = "");

// Resizes the screen and tells the new size, as the page does on a resize; false when the socket is gone.
bool web_client_resize(WebClient& client, int rows, int columns);

// Sends the caller's keys as one binary frame; false when the socket is gone.
bool web_client_send(WebClient& client, const std::string& keys);

// Reads into the screen until `done(screen)` holds, the socket closes or `timeout_ms` passes; true when it holds.
bool web_client_wait(WebClient& client, int timeout_ms, const std::function<bool(const TestTerminal&)>& done);

// Reads into the screen until it shows `text`, the socket closes or `timeout_ms` passes; true when it shows.
bool web_client_shows(WebClient& client, const std::string& text, int timeout_ms);

// A page's WebSocket on a plain socket with a receive buffer of `receive_bytes`
// (0: the kernel's own): the upgrade to ws://127.0.0.1:port/ws sent and its
// answer read, nothing after it; -1 when the opening fails. For callers that
// read nothing, or that the benchmark holds by the thousand.
int web_client_raw(int port, int receive_bytes = 0);
