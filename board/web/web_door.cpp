#include "board/web/web_door.h"

#include "board/port/caller_text.h"
#include "board/port/serve_address.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "board/web/web_handoff.h"
#include "board/web/web_rules.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct WebPortState {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket{io};
    ServeLimits limits;
    beast::flat_buffer incoming;  // the message being read
    std::string kept;             // terminal bytes read, not yet taken by the node
    std::string sending;          // the message being written
    std::string outbox;           // bytes for the page queued behind it
    bool reading = false;         // a read is on its way
    bool writing = false;         // a write is on its way
    bool pinging = false;         // a ping is on its way
    bool pinged = false;          // the page was pinged since it was last heard
    bool gone = false;            // the page has hung up, or was dropped
    bool closed = false;          // the closing handshake is over
    int64_t heard_ms = 0;         // when the page was last heard
    uint32_t changes_handed = 0;  // the window changes told when the node last took what came
};

namespace {

using Milliseconds = std::chrono::milliseconds;

// The message of a refused opening as the log shows it.
DoorOpening web_door_refused(int socket, std::string why) {
    close(socket);
    DoorOpening opening;
    opening.refused = std::move(why);
    return opening;
}

// Runs every handler that is ready, without waiting.
void web_port_run(WebPortState& state) {
    state.io.restart();
    while (state.io.poll() > 0) {
    }
}

// Drops the connection: what is on its way ends with the next run.
void web_port_drop(WebPortState& state) {
    state.gone = true;
    beast::error_code ignored;
    beast::get_lowest_layer(state.socket).socket().close(ignored);
}

// Reads the page's next message, unless one is being read or the node has
// more than WEB_PORT_KEPT_MAX bytes still to take.
void web_port_read(WebPort& port) {
    WebPortState& state = *port.state;
    if (state.reading || state.gone || state.kept.size() > WEB_PORT_KEPT_MAX) return;
    state.reading = true;
    state.socket.async_read(state.incoming, [&port](beast::error_code error, size_t) {
        WebPortState& state = *port.state;
        state.reading = false;
        if (error) {
            web_port_drop(state);
            return;
        }
        state.heard_ms = web_port_now_ms();
        state.pinged = false;
        const auto data = state.incoming.cdata();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        WebSize size;
        if (!state.socket.got_text()) {
            state.kept.append(bytes);
        } else if (web_size_parse(bytes, size)) {
            port.window.columns = size.columns;
            port.window.rows = size.rows;
            port.window.settled = true;
            ++port.window.changes;
        }
        state.incoming.consume(state.incoming.size());
        web_port_read(port);
    });
}

// Starts writing what is queued as one binary message, unless a write is on its way.
void web_port_write(WebPortState& state) {
    if (state.writing || state.gone || state.outbox.empty()) return;
    state.sending = std::move(state.outbox);
    state.outbox.clear();
    state.writing = true;
    state.socket.async_write(asio::buffer(state.sending), [&state](beast::error_code error, size_t) {
        state.writing = false;
        state.sending.clear();
        if (error) {
            web_port_drop(state);
            return;
        }
        web_port_write(state);
    });
}

// Runs the io_context, waiting, until `done` holds or `deadline` passes.
template <typename Done>
void web_port_run_until(WebPortState& state, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        state.io.restart();
        if (state.io.run_one_for(left) == 0 && state.io.stopped() && !done()) return;
    }
}

// The handed request read again, within WEB_REQUEST_MAX; false when it is not one whole request.
bool web_door_parse(std::string_view bytes, http::request_parser<http::empty_body>& parser) {
    parser.header_limit(WEB_REQUEST_MAX);
    parser.body_limit(0);
    parser.eager(true);
    beast::error_code error;
    parser.put(asio::buffer(bytes.data(), bytes.size()), error);
    return !error && parser.is_done();
}

// A header's value as a string_view.
std::string_view web_door_field(const http::request<http::empty_body>& request, http::field field) {
    const auto value = request[field];
    return {value.data(), value.size()};
}

}  // namespace

int64_t web_port_now_ms() {
    return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

WebPort::WebPort(std::unique_ptr<WebPortState> state) : state(std::move(state)) {}

WebPort::~WebPort() {
    beast::error_code ignored;
    beast::get_lowest_layer(state->socket).socket().close(ignored);
    web_port_run(*state);
}

int WebPort::port_descriptor() const {
    return state->socket.next_layer().socket().native_handle();
}

bool WebPort::port_receive(std::string& data, size_t room) {
    web_port_read(*this);
    web_port_run(*state);
    const size_t taken = std::min(room, state->kept.size());
    if (data.empty() && taken == state->kept.size()) {
        data.swap(state->kept);  // all of it fits: handed over without a copy
    } else {
        data.append(state->kept, 0, taken);
        state->kept.erase(0, taken);
    }
    if (taken > 0) {
        web_port_read(*this);
        web_port_run(*state);
    }
    state->changes_handed = window.changes;
    return !state->gone;
}


bool WebPort::port_send(std::string_view data) {
    state->outbox.append(data);
    return port_flush();
}

bool WebPort::port_flush() {
    web_port_write(*state);
    web_port_run(*state);
    return !state->gone;
}

size_t WebPort::port_queued() const {
    return state->sending.size() + state->outbox.size();
}

bool WebPort::port_undelivered() const {
    if (port_queued() > 0) return true;
    int unsent = 0;
    return ioctl(port_descriptor(), SIOCOUTQ, &unsent) == 0 && unsent > 0;
}

bool WebPort::port_holds_input() const {
    // A size the page sent behind a key is read with it, as the key is.
    return !state->kept.empty() || window.changes != state->changes_handed;
}

int64_t WebPort::port_deadline_ms() const {
    if (state->gone) return -1;
    return state->heard_ms + int64_t{state->limits.web_silence_ms} * (state->pinged ? 2 : 1);
}

bool WebPort::port_service(int64_t now_ms) {
    WebPortState& s = *state;
    web_port_run(s);
    if (s.gone) return false;
    // While the node has bytes still to take, the page's messages are not read: that is no silence.
    if (!s.reading) {
        s.heard_ms = now_ms;
        s.pinged = false;
    }
    if (now_ms >= s.heard_ms + int64_t{s.limits.web_silence_ms} * 2) {
        web_port_drop(s);
        web_port_run(s);
        return false;
    }
    if (now_ms >= s.heard_ms + s.limits.web_silence_ms && !s.pinged) {
        s.pinged = true;
        if (!s.pinging) {
            s.pinging = true;
            s.socket.async_ping({}, [&s](beast::error_code error) {
                s.pinging = false;
                if (error) web_port_drop(s);
            });
            web_port_run(s);
        }
    }
    return !s.gone;
}

void WebPort::port_close(bool caller_gone) {
    WebPortState& s = *state;
    const auto deadline = std::chrono::steady_clock::now() + Milliseconds(s.limits.close_drain_ms);
    if (!caller_gone && !s.gone) {
        web_port_write(s);
        web_port_run_until(s, deadline, [&s] { return s.gone || (s.sending.empty() && s.outbox.empty()); });
        if (!s.gone) {
            s.socket.async_close(websocket::close_code::normal, [&s](beast::error_code) { s.closed = true; });
            web_port_run_until(s, deadline, [&s] { return s.closed; });
        }
    }
    web_port_drop(s);
    web_port_run(s);
}

WebDoor::WebDoor(int front_socket, pid_t front_pid, const ServeLimits& limits, std::vector<std::string> origins)
    : front(front_pid), limits(limits), origins(std::move(origins)) {
    listener = front_socket;
    // Beast builds its table of header names on first use. Built here, in
    // the process the web callers' nodes are forked from, it is shared by
    // every node instead of written into each (16 KiB).
    static_cast<void>(http::string_to_field("Host"));
}

const char* WebDoor::door_name() const {
    return "web";
}

bool WebDoor::door_accept(DoorArrival& arrival) {
    while (listener >= 0) {
        const PortRead read = web_handoff_read(listener, arrival);
        if (read == PortRead::none) return false;
        if (read == PortRead::taken) return true;
        if (read == PortRead::refused) continue;
        close(listener);
        listener = -1;
    }
    return false;
}

DoorOpening WebDoor::door_open(DoorArrival arrival) {
    http::request_parser<http::empty_body> parser;
    if (!web_door_parse(arrival.handed, parser)) return web_door_refused(arrival.socket, "no WebSocket request");
    const auto& request = parser.get();
    if (!websocket::is_upgrade(request) || request.target() != "/ws" ||
        !web_origin_allowed(web_door_field(request, http::field::origin), serve_address_local_name(arrival.socket),
                            origins))
        return web_door_refused(arrival.socket, "no WebSocket request");
    auto state = std::make_unique<WebPortState>();
    state->limits = limits;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(arrival.socket, reinterpret_cast<sockaddr*>(&address), &length);
    beast::error_code error;
    auto& tcp = beast::get_lowest_layer(state->socket).socket();
    tcp.assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), arrival.socket, error);
    if (error) return web_door_refused(arrival.socket, "no WebSocket request");
    tcp.set_option(asio::ip::tcp::no_delay(true), error);
    tcp.set_option(asio::socket_base::send_buffer_size(CALLER_PORT_SEND_BUFFER_BYTES), error);
    // The silence is the port's own work (port_deadline_ms); Beast's timer bounds the opening only.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = Milliseconds(limits.web_handshake_ms);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    state->socket.set_option(timeout);
    state->socket.read_message_max(WEB_MESSAGE_MAX);
    // The opening's answer names the server as the front's answers do, not the library.
    state->socket.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "board"); }));
    state->socket.binary(true);
    std::optional<beast::error_code> opened;
    state->socket.async_accept(request, [&opened](beast::error_code error) { opened = error; });
    state->io.run();
    if (!opened || *opened) {
        DoorOpening opening;
        opening.refused = "WebSocket opening failed";
        return opening;
    }
    auto port = std::make_unique<WebPort>(std::move(state));
    WebPortState& s = *port->state;
    s.heard_ms = web_port_now_ms();
    s.socket.control_callback([&s](websocket::frame_type, beast::string_view) {
        s.heard_ms = web_port_now_ms();
        s.pinged = false;
    });
    port->window.terminal_type = "xterm-256color";
    web_port_read(*port);
    web_port_run(s);
    DoorOpening opening;
    opening.agent = std::move(arrival.agent);
    opening.port = std::move(port);
    return opening;
}

void WebDoor::door_turn_away(DoorArrival& arrival, std::string_view busy) {
    DoorOpening opening = door_open(arrival);
    if (!opening.port) return;
    opening.port->port_send(caller_text_busy(busy, arrival.peer));
    opening.port->port_close(false);
}

void WebDoor::door_close() {
    if (listener >= 0) close(listener);
    listener = -1;
    if (front > 0) {
        kill(front, SIGTERM);
        waitpid(front, nullptr, 0);
    }
    front = -1;
}
