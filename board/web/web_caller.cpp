#include "board/web/web_caller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <optional>

#include "board/telnet/telnet_bridge.h"
#include "board/web/web_files.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct WebCallerState {
    asio::io_context io;
    beast::tcp_stream stream{io};
    std::optional<http::request_parser<http::empty_body>> request;
    http::response<http::string_body> response;
    std::optional<websocket::stream<beast::tcp_stream>> socket;
    beast::flat_buffer buffer;
    const std::vector<std::string>* allowed_origins = nullptr;
    WebLimits limits;
    bool open = false;  // the WebSocket is open

    // The relay's side.
    std::optional<asio::local::stream_protocol::socket> node;
    TelnetBridge bridge;
    std::array<char, 4096> from_node{};
    std::string sending;    // the frame being written
    std::string outbox;     // bytes for the caller queued behind it
    bool writing = false;
    std::optional<asio::steady_timer> size_wait;  // for the page's first size message, then its answer to the close
    bool node_reading = false;  // the node's bytes are taken (once the size is known)
    bool node_done = false;
    bool caller_gone = false;
};

namespace {

// How long the relay waits for the page's first size message before the
// node learns the terminal's size; within the node's own negotiation wait.
constexpr std::chrono::milliseconds WEB_SIZE_WAIT{500};
// How long the page's answer to our close is waited for.
constexpr std::chrono::milliseconds WEB_CLOSE_WAIT{1000};
// The terminal's size when the page tells none.
constexpr uint16_t WEB_DEFAULT_COLUMNS = 80;
constexpr uint16_t WEB_DEFAULT_ROWS = 24;

// Skips blanks.
void web_skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
}

// Takes `token` (after blanks); false when something else comes.
bool web_take(std::string_view& text, std::string_view token) {
    web_skip_blanks(text);
    if (!text.starts_with(token)) return false;
    text.remove_prefix(token.size());
    return true;
}

// Takes a side of the window: 1..999 in decimal.
bool web_take_side(std::string_view& text, uint16_t& side) {
    web_skip_blanks(text);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 3), value);
    if (error != std::errc{} || value == 0 || (end < text.data() + text.size() && *end >= '0' && *end <= '9')) return false;
    side = static_cast<uint16_t>(value);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

void web_read_request(WebCaller& caller);
void web_read_node(WebCaller& caller);
void web_read_message(WebCaller& caller);

// Sends a response, then reads the next request unless the connection ends with it.
void web_respond(WebCaller& caller, http::status status, std::string_view content_type, std::string_view body,
                 bool keep_alive) {
    WebCallerState& state = *caller.state;
    http::response<http::string_body>& response = state.response;
    response = {};
    response.version(11);
    response.result(status);
    response.set(http::field::server, "board");
    response.set(http::field::content_type, beast::string_view(content_type.data(), content_type.size()));
    response.set(http::field::cache_control, "no-cache");
    response.set("Content-Security-Policy",
                 "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    state.stream.expires_after(state.limits.handshake);
    http::async_write(state.stream, response, [&caller, keep_alive](beast::error_code error, size_t) {
        if (error || !keep_alive) {
            beast::error_code ignored;
            caller.state->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            return;
        }
        web_read_request(caller);
    });
}

// Opens the WebSocket on the upgrade request: silence and size limits set, binary frames out.
void web_accept(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    state.socket.emplace(std::move(state.stream));
    beast::get_lowest_layer(*state.socket).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = state.limits.handshake;
    // Beast pings a socket silent for half its idle time and drops it at the whole.
    timeout.idle_timeout = state.limits.silence * 2;
    timeout.keep_alive_pings = true;
    state.socket->set_option(timeout);
    state.socket->read_message_max(state.limits.message_max);
    state.socket->binary(true);
    state.socket->async_accept(state.request->get(), [&state](beast::error_code error) { state.open = !error; });
}

// Answers one request: a file of the page, the WebSocket's opening at /ws, or a refusal.
void web_answer(WebCaller& caller) {
    const auto& request = caller.state->request->get();
    const std::string_view target(request.target().data(), request.target().size());
    const bool keep_alive = request.keep_alive();
    if (websocket::is_upgrade(request)) {
        const std::string_view origin(request[http::field::origin].data(), request[http::field::origin].size());
        const std::string_view host(request[http::field::host].data(), request[http::field::host].size());
        if (target != "/ws") {
            caller.refusal = "no WebSocket at " + std::string(target);
            web_respond(caller, http::status::not_found, "text/plain", "Not found\n", false);
        } else if (!web_origin_allowed(origin, host, *caller.state->allowed_origins)) {
            caller.refusal = "origin " + std::string(origin) + " not allowed";
            web_respond(caller, http::status::forbidden, "text/plain", "Forbidden origin\n", false);
        } else {
            web_accept(caller);
        }
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        web_respond(caller, http::status::method_not_allowed, "text/plain", "Method not allowed\n", false);
        return;
    }
    const WebFile* file = web_file_find(target.substr(0, target.find('?')));
    if (!file) {
        web_respond(caller, http::status::not_found, "text/plain", "Not found\n", keep_alive);
        return;
    }
    web_respond(caller, http::status::ok, file->content_type,
                request.method() == http::verb::head ? std::string_view{} : file->body, false);
}

// Reads the next HTTP request on the connection, within the handshake limit.
void web_read_request(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    state.request.emplace();
    state.request->header_limit(WEB_REQUEST_MAX);
    state.request->body_limit(0);
    state.stream.expires_after(state.limits.handshake);
    http::async_read(state.stream, state.buffer, *state.request, [&caller](beast::error_code error, size_t) {
        if (!error) web_answer(caller);
    });
}

// Ends the relay from the caller's side: the node hears a hang-up.
void web_caller_left(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    state.caller_gone = true;
    beast::error_code ignored;
    state.node->shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    state.io.stop();
}

// Writes the queued bytes to the node.
void web_send_to_node(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    if (state.bridge.to_node.empty()) return;
    beast::error_code error;
    asio::write(*state.node, asio::buffer(state.bridge.to_node), error);
    state.bridge.to_node.clear();
}

// Starts writing the queued bytes as one binary frame, unless a write is on
// its way; once everything is out after the node has ended, closes the WebSocket.
void web_send_to_caller(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    if (state.writing || state.caller_gone) return;
    if (state.outbox.empty()) {
        if (state.node_done) {
            state.socket->async_close(websocket::close_code::normal, [&state](beast::error_code) { state.io.stop(); });
            // The page's answer to the close is waited for only briefly: the call is over.
            state.size_wait->expires_after(WEB_CLOSE_WAIT);
            state.size_wait->async_wait([&state](beast::error_code error) {
                if (!error) state.io.stop();
            });
        }
        return;
    }
    state.sending = std::move(state.outbox);
    state.outbox.clear();
    state.writing = true;
    state.socket->async_write(asio::buffer(state.sending), [&caller](beast::error_code error, size_t) {
        caller.state->writing = false;
        if (error) {
            web_caller_left(caller);
            return;
        }
        web_send_to_caller(caller);
    });
}

// Starts taking the node's bytes, once: the bridge then answers the node's
// questions with the size the page has told by then.
void web_start_node(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    if (state.node_reading) return;
    state.node_reading = true;
    state.size_wait->cancel();
    web_read_node(caller);
}

// Reads the page's next message: terminal bytes for the node, or a new size.
void web_read_message(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    state.socket->async_read(state.buffer, [&caller](beast::error_code error, size_t) {
        WebCallerState& state = *caller.state;
        if (error) {
            web_caller_left(caller);
            return;
        }
        const auto data = state.buffer.cdata();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        WebSize size;
        if (!state.socket->got_text()) {
            telnet_bridge_from_caller(state.bridge, bytes);
        } else if (web_size_parse(bytes, size) && state.node_reading) {
            telnet_bridge_resize(state.bridge, size.columns, size.rows);
        } else if (web_size_parse(bytes, size)) {
            state.bridge.columns = size.columns;
            state.bridge.rows = size.rows;
        }
        state.buffer.consume(state.buffer.size());
        web_send_to_node(caller);
        web_start_node(caller);
        web_read_message(caller);
    });
}

// Reads what the node sends next and queues its data bytes for the caller.
void web_read_node(WebCaller& caller) {
    WebCallerState& state = *caller.state;
    state.node->async_read_some(asio::buffer(state.from_node), [&caller](beast::error_code error, size_t n) {
        WebCallerState& state = *caller.state;
        if (error) {
            state.node_done = true;
        } else {
            telnet_bridge_from_node(state.bridge, state.from_node.data(), n);
            web_send_to_node(caller);
            state.outbox += state.bridge.to_caller;
            state.bridge.to_caller.clear();
            web_read_node(caller);
        }
        web_send_to_caller(caller);
    });
}

}  // namespace

WebCaller::WebCaller() : state(std::make_unique<WebCallerState>()) {}

WebCaller::~WebCaller() = default;

bool web_size_parse(std::string_view text, WebSize& size) {
    WebSize told;
    if (!web_take(text, "{")) return false;
    for (int field = 0; field < 2; ++field) {
        if (field == 1 && !web_take(text, ",")) return false;
        if (web_take(text, "\"cols\"")) {
            if (told.columns || !web_take(text, ":") || !web_take_side(text, told.columns)) return false;
        } else if (web_take(text, "\"rows\"")) {
            if (told.rows || !web_take(text, ":") || !web_take_side(text, told.rows)) return false;
        } else {
            return false;
        }
    }
    if (!web_take(text, "}")) return false;
    web_skip_blanks(text);
    if (!text.empty()) return false;
    size = told;
    return true;
}

bool web_origin_allowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
    if (origin.empty()) return true;
    for (const std::string& other : allowed) {
        if (origin == other) return true;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme) && !host.empty() && origin.substr(scheme.size()) == host) return true;
    }
    return false;
}

bool web_caller_open(WebCaller& caller, int socket, const std::vector<std::string>& allowed_origins,
                     const WebLimits& limits) {
    WebCallerState& state = *caller.state;
    state.allowed_origins = &allowed_origins;
    state.limits = limits;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    beast::error_code error;
    state.stream.socket().assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket,
                                 error);
    if (error) {
        close(socket);
        return false;
    }
    web_read_request(caller);
    state.io.run();
    state.io.restart();
    return state.open;
}

void web_caller_relay(WebCaller& caller, int node_socket) {
    WebCallerState& state = *caller.state;
    telnet_bridge_start(state.bridge, WEB_DEFAULT_COLUMNS, WEB_DEFAULT_ROWS, "xterm-256color");
    state.node.emplace(state.io);
    beast::error_code error;
    state.node->assign(asio::local::stream_protocol(), dup(node_socket), error);
    if (error) return;
    state.size_wait.emplace(state.io, WEB_SIZE_WAIT);
    state.size_wait->async_wait([&caller](beast::error_code error) {
        if (!error) web_start_node(caller);
    });
    web_read_message(caller);
    state.io.run();
}

void web_caller_say_and_close(WebCaller& caller, std::string_view text) {
    WebCallerState& state = *caller.state;
    state.outbox = text;
    state.node_done = true;
    state.size_wait.emplace(state.io);
    web_send_to_caller(caller);
    state.io.run();
}
