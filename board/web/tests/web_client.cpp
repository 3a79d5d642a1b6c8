#include "web_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WebClientSocket {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> stream{io};
    beast::flat_buffer buffer;
    bool reading = false;  // a read is on its way
};

WebClient::WebClient(int rows, int columns) : socket(std::make_unique<WebClientSocket>()), screen(rows, columns) {}

WebClient::~WebClient() = default;

bool web_client_call(WebClient& client, int port) {
    int rows = 0, columns = 0;
    vterm_get_size(client.screen.terminal, &rows, &columns);
    beast::error_code error;
    WebClientSocket& s = *client.socket;
    asio::ip::tcp::resolver resolver(s.io);
    beast::get_lowest_layer(s.stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)), error);
    if (error) return false;
    s.stream.handshake("127.0.0.1:" + std::to_string(port), "/ws", error);
    if (error) return false;
    s.stream.text(true);
    s.stream.write(asio::buffer("{\"cols\": " + std::to_string(columns) + ", \"rows\": " + std::to_string(rows) + "}"),
                   error);
    s.stream.binary(true);
    return !error;
}

bool web_client_send(WebClient& client, const std::string& keys) {
    // Written the asynchronous way, since a read may be on its way on the same stream.
    WebClientSocket& s = *client.socket;
    bool done = false;
    beast::error_code result;
    s.stream.async_write(asio::buffer(keys), [&done, &result](beast::error_code error, size_t) {
        result = error;
        done = true;
    });
    while (!done) {
        s.io.restart();
        s.io.run_one();
    }
    return !result;
}

bool web_client_shows(WebClient& client, const std::string& text, int timeout_ms) {
    WebClientSocket& s = *client.socket;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!test_terminal_contains(client.screen, text) && !client.closed) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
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
    return test_terminal_contains(client.screen, text);
}
