#include "board/web/web_front.h"

#include "board/port/front_process.h"
#include "board/port/proxy_header.h"
#include "board/port/serve_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "board/web/web_files.h"
#include "board/web/web_font.h"
#include "board/web/web_front_confine.h"
#include "board/web/web_handoff.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// How long the front waits before it accepts again after accept failed; out
// of descriptors, it waits longer for a connection's end to free one.
constexpr std::chrono::milliseconds WEB_FRONT_ACCEPT_PAUSE{100};
constexpr std::chrono::milliseconds WEB_FRONT_SHORT_PAUSE{1000};
// Room on the server's end of the unix socket, so that a burst of WebSockets is handed at once.
constexpr int WEB_FRONT_SOCKET_BYTES = 1 << 20;

struct WebFront;

// One browser's connection while the front answers it.
struct WebFrontConnection {
    WebFront& front;
    beast::tcp_stream stream;
    std::string peer;     // the connection's address, or the caller's that its PROXY header named
    bool awaits_header;   // a load balancer's PROXY header comes before the first request
    std::string pending;  // bytes read, not yet taken as a request
    std::array<char, 4096> chunk{};
    http::response<http::span_body<const char>> response;
};

// A message waiting for room on the server's socket: a WebSocket with its
// connection, or a refusal without one.
struct WebFrontHandover {
    std::shared_ptr<WebFrontConnection> connection;
    PortMessage message;  // board/web/web_handoff.h
};

struct WebFront {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::posix::stream_descriptor server{io};
    asio::steady_timer pause{io};
    ServeLimits limits;
    std::vector<std::string> origins;
    bool proxy_protocol = false;  // every connection starts with a load balancer's PROXY header
    WebFont font;             // the page's font, mapped by the server before the fork
    size_t held = 0;          // connections open
    bool accepting = false;   // the front waits for a connection at the listener
    bool paused = false;      // accept failed: the front waits until `pause` or a connection's end
    PortFrontSpare spare;     // let go while the front is out of descriptors
    // The log said the front is out of descriptors; it says so again once every waiting connection is taken.
    bool short_told = false;
    std::deque<WebFrontHandover> handovers;
    bool handing = false;     // waiting for room on the server's socket
};

void web_front_accept(WebFront& front);
void web_front_request(const std::shared_ptr<WebFrontConnection>& connection);

// A header's value as a string_view.
std::string_view web_front_field(const http::request<http::empty_body>& request, http::field field) {
    const auto value = request[field];
    return {value.data(), value.size()};
}

// The peer of `socket` as the log shows it: "ADDRESS:PORT", "[ADDRESS]:PORT" for IPv6.
std::string web_front_peer(const asio::ip::tcp::socket& socket) {
    beast::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return "?";
    const std::string host = endpoint.address().to_string();
    const std::string peer = (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
    return peer.substr(0, WEB_FRONT_PEER_MAX);
}

// Sends the waiting messages in order, a WebSocket's descriptor with its
// message; waits for room when the server's socket is full. A server gone ends the front.
void web_front_send(WebFront& front) {
    while (!front.handovers.empty() && !front.handing) {
        WebFrontHandover& handover = front.handovers.front();
        handover.message.descriptor = handover.connection ? handover.connection->stream.socket().native_handle() : -1;
        if (!port_message_send(front.server.native_handle(), handover.message, MSG_DONTWAIT)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
                front.io.stop();
                return;
            }
            front.handing = true;
            front.server.async_wait(asio::posix::stream_descriptor::wait_write, [&front](beast::error_code error) {
                front.handing = false;
                if (!error) web_front_send(front);
            });
            return;
        }
        // The server holds its own copy of the connection now; ours closes with the record.
        front.handovers.pop_front();
    }
}

// Queues a message for the server, with `connection` when it hands a WebSocket.
void web_front_hand(WebFront& front, std::shared_ptr<WebFrontConnection> connection, PortMessage message) {
    front.handovers.push_back({std::move(connection), std::move(message)});
    web_front_send(front);
}

// Sends a response; reads the connection's next request after it, unless the connection ends with it.
void web_front_respond(const std::shared_ptr<WebFrontConnection>& connection, http::status status,
                       std::string_view content_type, std::string_view body, bool keep_alive,
                       std::string_view cache_control = "no-cache") {
    auto& response = connection->response;
    response = {};
    response.version(11);
    response.result(status);
    response.set(http::field::server, "board");
    response.set(http::field::content_type, beast::string_view(content_type.data(), content_type.size()));
    response.set(http::field::cache_control, beast::string_view(cache_control.data(), cache_control.size()));
    response.set("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = http::span_body<const char>::value_type(body.data(), body.size());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    http::async_write(connection->stream, response, [connection, keep_alive](beast::error_code error, size_t) {
        if (error) return;
        if (keep_alive) {
            web_front_request(connection);
            return;
        }
        connection->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
    });
}

// Refuses a WebSocket with an HTTP answer, and tells the server why for its log.
void web_front_refuse(const std::shared_ptr<WebFrontConnection>& connection, http::status status,
                      std::string_view answer, const std::string& reason) {
    web_front_hand(connection->front, nullptr, web_handoff_refused(connection->peer, reason));
    web_front_respond(connection, status, "text/plain", answer, false);
}

// Answers one whole request: a file of the page, a WebSocket for the server, or a refusal.
void web_front_answer(const std::shared_ptr<WebFrontConnection>& connection,
                      const http::request<http::empty_body>& request, std::string_view bytes) {
    WebFront& front = connection->front;
    const std::string_view target(request.target().data(), request.target().size());
    if (websocket::is_upgrade(request)) {
        const std::string_view origin = web_front_field(request, http::field::origin);
        if (target != "/ws") {
            web_front_refuse(connection, http::status::not_found, "Not found\n",
                             "no WebSocket at " + web_text_clean(target, WEB_FRONT_QUOTE_MAX));
        } else if (!web_origin_allowed(origin, serve_address_local_name(connection->stream.socket().native_handle()),
                                       front.origins)) {
            web_front_refuse(connection, http::status::forbidden, "Forbidden origin\n",
                             "origin " + web_text_clean(origin, WEB_FRONT_QUOTE_MAX) + " not allowed");
        } else if (bytes.size() > WEB_REQUEST_MAX) {
            // Beast bounds the request line and the headers each; the server takes the whole within the bound.
            web_front_respond(connection, http::status::bad_request, "text/plain", "Bad request\n", false);
        } else {
            connection->stream.expires_never();
            const std::string agent =
                web_text_clean(web_front_field(request, http::field::user_agent), WEB_FRONT_AGENT_MAX);
            web_front_hand(front, connection, web_handoff_handed(connection->peer, agent, bytes));
        }
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        web_front_respond(connection, http::status::method_not_allowed, "text/plain", "Method not allowed\n", false);
        return;
    }
    const std::optional<WebFile> file = web_file_find(target.substr(0, target.find('?')), front.font);
    if (!file) {
        web_front_respond(connection, http::status::not_found, "text/plain", "Not found\n", request.keep_alive());
        return;
    }
    web_front_respond(connection, http::status::ok, file->content_type,
                      request.method() == http::verb::head ? std::string_view{} : file->body, request.keep_alive(),
                      file->cache_control);
}

// Takes the next request from the bytes read, reading more while it is not whole.
void web_front_parse(const std::shared_ptr<WebFrontConnection>& connection) {
    std::string& pending = connection->pending;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(WEB_REQUEST_MAX);
    parser.body_limit(0);
    parser.eager(true);
    beast::error_code error = http::error::need_more;
    size_t used = 0;
    while (used < pending.size() && !parser.is_done()) {
        const size_t taken = parser.put(asio::buffer(pending.data() + used, pending.size() - used), error);
        used += taken;
        if (error || taken == 0) break;
    }
    if (parser.is_done()) {
        const std::string bytes = pending.substr(0, used);
        pending.erase(0, used);
        web_front_answer(connection, parser.get(), bytes);
        return;
    }
    if (error && error != http::error::need_more) {
        web_front_respond(connection, http::status::bad_request, "text/plain", "Bad request\n", false);
        return;
    }
    connection->stream.async_read_some(asio::buffer(connection->chunk),
                                       [connection](beast::error_code error, size_t count) {
                                           if (error) return;
                                           connection->pending.append(connection->chunk.data(), count);
                                           web_front_parse(connection);
                                       });
}

// Tells the server's log of a connection that brought no PROXY header; the
// connection closes unanswered, as the telnet door closes one, as its last handler lets it go.
void web_front_headless(const std::shared_ptr<WebFrontConnection>& connection) {
    web_front_hand(connection->front, nullptr, web_handoff_refused(connection->peer, "no PROXY header"));
}

// Takes the connection's PROXY header off the bytes read, reading more
// while it is not whole, within the PROXY header's limit; the caller it
// names becomes the connection's peer (a LOCAL or UNKNOWN header, a
// balancer's own check, leaves the connection's). A connection that sends
// no header in time, or bytes that are none, is refused.
void web_front_header(const std::shared_ptr<WebFrontConnection>& connection) {
    const ProxyHeader header = proxy_header_parse(connection->pending);
    if (header.verdict == ProxyVerdict::valid) {
        connection->pending.erase(0, header.length);
        if (!header.source.empty()) connection->peer = header.source.substr(0, WEB_FRONT_PEER_MAX);
        connection->awaits_header = false;
        web_front_request(connection);
        return;
    }
    if (header.verdict == ProxyVerdict::invalid) {
        web_front_headless(connection);
        return;
    }
    connection->stream.async_read_some(asio::buffer(connection->chunk),
                                       [connection](beast::error_code error, size_t count) {
                                           if (error) {
                                               web_front_headless(connection);
                                               return;
                                           }
                                           connection->pending.append(connection->chunk.data(), count);
                                           web_front_header(connection);
                                       });
}

// Starts a request: it is read and answered within the handshake limit,
// after the connection's PROXY header within its own limit when one is due.
void web_front_request(const std::shared_ptr<WebFrontConnection>& connection) {
    if (connection->awaits_header) {
        connection->stream.expires_after(std::chrono::milliseconds(connection->front.limits.proxy_header_ms));
        web_front_header(connection);
        return;
    }
    connection->stream.expires_after(std::chrono::milliseconds(connection->front.limits.web_handshake_ms));
    web_front_parse(connection);
}

void web_front_resume(WebFront& front);

// The front accepts again once `pause` has passed, or a connection's end freed its descriptor.
void web_front_wait(WebFront& front, std::chrono::milliseconds pause) {
    front.paused = true;
    front.pause.expires_after(pause);
    front.pause.async_wait([&front](beast::error_code waited) {
        // A pause cut short, or one begun anew since this one ended, is not this one's to end.
        if (!waited && front.paused && front.pause.expiry() <= asio::steady_timer::clock_type::now())
            web_front_resume(front);
    });
}

// Accepting goes on after a pause, or once a connection's end has freed its
// descriptor, once the front has its spare descriptors back; until then it
// waits on, at most WEB_FRONT_SHORT_PAUSE more.
void web_front_resume(WebFront& front) {
    if (!port_front_spare_take(front.spare)) {
        web_front_wait(front, WEB_FRONT_SHORT_PAUSE);
        return;
    }
    if (front.paused) front.pause.cancel();
    front.paused = false;
    web_front_accept(front);
}

// Takes an accepted connection; when its record goes, the front may hold another.
void web_front_take(WebFront& front, asio::ip::tcp::socket socket) {
    ++front.held;
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    std::string peer = web_front_peer(socket);
    const std::shared_ptr<WebFrontConnection> connection(
        new WebFrontConnection{front, beast::tcp_stream(std::move(socket)), std::move(peer), front.proxy_protocol, {}, {},
                               {}},
        [&front](WebFrontConnection* ended) {
            delete ended;
            const bool at_cap = front.held-- == WEB_FRONT_CONNECTIONS_MAX;
            // Accepting waited for this; it goes on in a turn of its own, as a
            // record may go while the front sends what waits for the server.
            if (front.paused || at_cap) asio::post(front.io, [&front] { web_front_resume(front); });
        });
    web_front_request(connection);
}

// Accept failed with `error`: the listener is not waited on (it would tell
// of the same connection at once again) until the pause has passed or a
// connection ends. Out of descriptors, the spare ones are let go meanwhile,
// and the server's log says so once, not for each connection.
void web_front_pause(WebFront& front, const beast::error_code& error) {
    const bool short_of_files = error.value() == EMFILE || error.value() == ENFILE;
    if (short_of_files) port_front_spare_free(front.spare);
    if (short_of_files && !front.short_told)
        web_front_hand(front, nullptr, web_handoff_note(port_front_short_note("web", error.value())));
    front.short_told = front.short_told || short_of_files;
    web_front_wait(front, short_of_files ? WEB_FRONT_SHORT_PAUSE : WEB_FRONT_ACCEPT_PAUSE);
}

// Takes every connection waiting at the listener while the front may hold
// more, then waits for the next, unless it is waiting already or paused.
void web_front_accept(WebFront& front) {
    if (front.accepting || front.paused || front.io.stopped()) return;
    while (front.held < WEB_FRONT_CONNECTIONS_MAX) {
        asio::ip::tcp::socket socket(front.io);
        beast::error_code error;
        front.acceptor.accept(socket, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            // Every waiting connection is taken: a shortage to come is said again.
            front.short_told = false;
            front.accepting = true;
            front.acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, [&front](beast::error_code) {
                front.accepting = false;
                web_front_accept(front);
            });
            return;
        }
        if (error) {
            web_front_pause(front, error);
            return;
        }
        web_front_take(front, std::move(socket));
    }
}

// Ends the front once the server has closed its end of the socket.
void web_front_watch(WebFront& front) {
    front.server.async_wait(asio::posix::stream_descriptor::wait_read, [&front](beast::error_code error) {
        char byte;
        const ssize_t count = recv(front.server.native_handle(), &byte, 1, MSG_DONTWAIT);
        if (error || count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
            front.io.stop();
            return;
        }
        web_front_watch(front);
    });
}

// Closes every descriptor from 3 up but `a` and `b`.
void web_front_keep_only(int a, int b) {
    unsigned from = 3;
    for (const int keep : {std::min(a, b), std::max(a, b)}) {
        const auto kept = static_cast<unsigned>(keep);
        if (keep < 3 || kept < from) continue;
        if (kept > from) close_range(from, kept - 1, 0);
        from = kept + 1;
    }
    close_range(from, ~0U, 0);
}

// The front's process from its start to its end.
[[noreturn]] void web_front_serve(int listener, int server, const ServeLimits& limits,
                                  const std::vector<std::string>& origins, bool proxy_protocol, const WebFont& font) {
    WebFront front;
    front.limits = limits;
    front.origins = origins;
    front.proxy_protocol = proxy_protocol;
    front.font = font;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    beast::error_code error;
    front.acceptor.assign(address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener, error);
    if (error) _exit(1);
    // An accept finds the listener empty at once, so that the front takes every waiting connection in a turn.
    front.acceptor.non_blocking(true, error);
    if (error) _exit(1);
    front.server.assign(server, error);
    if (error) _exit(1);
    web_front_watch(front);
    port_front_spare_take(front.spare);
    // All the front opens is open: from here on it may only serve what it holds.
    if (std::string why; !web_front_confine(why))
        web_front_hand(front, nullptr, web_handoff_note("the web front is not confined: " + why));
    web_front_accept(front);
    front.io.run();
    _exit(0);
}

}  // namespace

bool web_front_start(int listener, const ServeLimits& limits, const std::vector<std::string>& origins,
                     bool proxy_protocol, const char* font_file, WebFrontProcess& front, std::string& error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("cannot open the web front's socket: ") + std::strerror(errno);
        close(listener);
        return false;
    }
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &WEB_FRONT_SOCKET_BYTES, sizeof WEB_FRONT_SOCKET_BYTES);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &WEB_FRONT_SOCKET_BYTES, sizeof WEB_FRONT_SOCKET_BYTES);
    // The font is mapped here, where a missing one can be said in the log; only the front keeps the map.
    WebFont font;
    if (!web_font_map(font_file, font, front.notice))
        front.notice += ": the page draws with the browser's own monospace font";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!port_front_enter(parent)) _exit(0);
        close(ends[0]);
        web_front_keep_only(listener, ends[1]);
        web_front_serve(listener, ends[1], limits, origins, proxy_protocol, font);
    }
    web_font_unmap(font);
    close(ends[1]);
    close(listener);
    if (pid < 0) {
        error = std::string("cannot start the web front: ") + std::strerror(errno);
        close(ends[0]);
        return false;
    }
    front.pid = pid;
    front.socket = ends[0];
    return true;
}
