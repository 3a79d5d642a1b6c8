/*
 * Plays a browser page from a single thread: no thread runs in the background, and the io_context
 * advances only inside a call that waits. A call connects and sends the screen's size; after that,
 * writes and waits may alternate freely. At most one asynchronous read is outstanding, and it
 * survives from one call to the next, marked by `reading`. Whichever call pumps the io_context may
 * complete that read, so a write too can feed the screen or mark the client closed. The raw
 * variant shares none of this and works on a plain socket.
 */
#include "web_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <chrono>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The io_context is declared first because the stream is built on it and must be destroyed before
// it.
struct WebClientSocket {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> stream{io};
    beast::flat_buffer buffer;
    bool reading = false;  // a read is on its way
};

WebClient::WebClient(int rows, int columns) : socket(std::make_unique<WebClientSocket>()), screen(rows, columns) {}

// Defined here because the unique_ptr needs the complete WebClientSocket to delete it, and the
// header only declares that type.
WebClient::~WebClient() = default;

namespace {

// The size message the page sends: {"cols": C, "rows": R}.
std::string web_client_size_message(const WebClient& client) {
    int rows = 0, columns = 0;
    // The size is read from the terminal itself, so the message cannot disagree with the screen
    // the output is drawn on.
    vterm_get_size(client.screen.terminal, &rows, &columns);
    return nlohmann::json{{"cols", columns}, {"rows", rows}}.dump();
}

// Writes one message, text or binary, the asynchronous way, since a read may
// be on its way on the same stream; false when the socket is gone.
bool web_client_write(WebClient& client, const std::string& message, bool text) {
    WebClientSocket& s = *client.socket;
    s.stream.text(text);
    bool done = false;
    beast::error_code result;
    // The buffer and the handler refer to `message` and to locals here, so this function must not
    // return before the handler has run.
    s.stream.async_write(asio::buffer(message), [&done, &result](beast::error_code error, size_t) {
        result = error;
        done = true;
    });
    while (!done) {
        // An io_context that has run out of work stays stopped and would return at once; restart
        // clears that. One run may complete the pending read instead of this write, hence the loop
        // on `done`.
        s.io.restart();
        s.io.run_one();
    }
    s.stream.binary(true);
    return !result;
}

}  // namespace

bool web_client_call(WebClient& client, int port, const std::string& origin) {
    beast::error_code error;
    WebClientSocket& s = *client.socket;
    asio::ip::tcp::resolver resolver(s.io);
    beast::get_lowest_layer(s.stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)), error);
    if (error) return false;
    if (!origin.empty()) {
        // The decorator edits the upgrade request, so it has to be set before the handshake that
        // sends it.
        s.stream.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    }
    s.stream.handshake("127.0.0.1:" + std::to_string(port), "/ws", error);
    if (error) return false;
    return web_client_write(client, web_client_size_message(client), true);
}

bool web_client_resize(WebClient& client, int rows, int columns) {
    // The terminal changes first, since the message below takes its numbers from it.
    vterm_set_size(client.screen.terminal, rows, columns);
    return web_client_write(client, web_client_size_message(client), true);
}

bool web_client_send(WebClient& client, const std::string& keys) {
    return web_client_write(client, keys, false);
}

bool web_client_shows(WebClient& client, const std::string& text, int timeout_ms) {
    return web_client_wait(client, timeout_ms,
                           [&text](const TestTerminal& screen) { return test_terminal_contains(screen, text); });
}

bool web_client_wait(WebClient& client, int timeout_ms, const std::function<bool(const TestTerminal&)>& done) {
    WebClientSocket& s = *client.socket;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before any read, so text already on the screen counts without new
    // input.
    while (!done(client.screen) && !client.closed) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // A wait that timed out leaves its read pending, and the stream allows one read at a time;
        // the flag keeps a later wait from starting a second.
        if (!s.reading) {
            s.reading = true;
            s.stream.async_read(s.buffer, [&client](beast::error_code error, size_t) {
                WebClientSocket& s = *client.socket;
                s.reading = false;
                if (error) {
                    client.closed = true;
                    return;
                }
                const auto data = s.buffer.cdata();
                test_terminal_feed(client.screen, std::string_view(static_cast<const char*>(data.data()), data.size()));
                s.buffer.consume(s.buffer.size());
            });
        }
        s.io.restart();
        s.io.run_one_for(left);
    }
    // Asked once more, because the last bytes before a close may have fulfilled the condition.
    return done(client.screen);
}

int web_client_raw(int port, int receive_bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the window offered to the peer is settled from it while
    // connecting.
    if (receive_bytes > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request = "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The answer is read one byte at a time so that nothing past its blank line is taken: frames
    // that follow stay in the kernel.
    std::string answer;
    char byte;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        while (answer.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) answer += byte;
    }
    // On success the descriptor belongs to the caller, who must close it.
    if (answer.starts_with("HTTP/1.1 101")) return fd;
    close(fd);
    return -1;
}
