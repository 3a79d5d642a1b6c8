/*
 * Answers HTTP scrapes of the metrics inside a caller's poll loop, keeping a parser, an answer
 * buffer and a deadline per connection. One turn goes through serve_scrapes_poll, the caller's
 * poll and serve_scrapes_serve, with serve_scrapes_timeout bounding the wait. A connection is read
 * until its request is parsed, then its answer is written, over several turns if the socket is
 * slow. The poll entries are matched to connections by position, so the list must not change
 * between serve_scrapes_poll and serve_scrapes_serve.
 */
#include "board/serve/serve_scrape.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "board/port/serve_address.h"

namespace http = boost::beast::http;

using ScrapeClock = std::chrono::steady_clock;

// The longest request header a scraper may send.
constexpr uint32_t SERVE_SCRAPE_HEADER_LIMIT = 8192;

// An empty `answer` means the request is still being read; a filled one means it is being written.
// No other state is kept for the phase, and serve_scrapes_poll picks POLLIN or POLLOUT by it.
struct ServeScrape {
    int socket = -1;
    // Set once at accept and not moved by traffic, so a scraper sending a byte at a time gains no
    // time.
    ScrapeClock::time_point deadline;
    http::request_parser<http::empty_body> parser;
    std::string pending;  // bytes read that the parser has not taken yet
    std::string answer;   // the whole response once the request is read
    size_t sent = 0;
    // Only a mark: serve_scrapes_serve closes the socket and drops the entry after its pass, so
    // positions hold during it.
    bool over = false;
};

// No endpoint yet: serve_scrapes_open makes one.
ServeScrapes::ServeScrapes() = default;

// Closes what is still open, as serve_scrapes_close does.
ServeScrapes::~ServeScrapes() {
    serve_scrapes_close(*this);
}

namespace {

// A whole response: `status` with `body` as plain text, and the connection closed after it.
std::string serve_scrape_response(http::status status, std::string body, const char* content_type) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::server, "board");
    response.set(http::field::content_type, content_type);
    if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET");
    response.keep_alive(false);
    response.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    return text.str();
}

// The answer to a request read whole.
std::string serve_scrape_answer(const http::request<http::empty_body>& request, const ServeMetrics& metrics,
                                const ServeMetricsGauges& gauges) {
    // The method is checked before the path: a POST to an unknown path gets 405, not 404.
    if (request.method() != http::verb::get)
        return serve_scrape_response(http::status::method_not_allowed, "only GET /metrics\n", "text/plain");
    // The whole target is compared, query included: "/metrics?x=1" is a 404.
    if (request.target() != "/metrics")
        return serve_scrape_response(http::status::not_found, "the metrics are at /metrics\n", "text/plain");
    return serve_scrape_response(http::status::ok, serve_metrics_text(metrics, gauges),
                                 "text/plain; version=0.0.4; charset=utf-8");
}

// Reads what the scraper sent into its parser; once the request is whole
// (or makes no sense: 400), its answer is made.
void serve_scrape_read(ServeScrape& scrape, const ServeMetrics& metrics, const ServeMetricsGauges& gauges) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(scrape.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            scrape.over = true;
            return;
        }
        // Nothing more to read for now (EAGAIN), or a signal came in between; what has arrived is
        // parsed below.
        if (n < 0) break;
        if (scrape.answer.empty()) scrape.pending.append(buffer, static_cast<size_t>(n));
    }
    if (!scrape.answer.empty()) return;
    boost::beast::error_code error;
    while (!scrape.pending.empty() && !scrape.parser.is_done()) {
        const size_t taken = scrape.parser.put(boost::asio::buffer(scrape.pending), error);
        scrape.pending.erase(0, taken);
        // An incomplete header is no failure: left set, the error would become a 400 below. With
        // "GET /met" the parser takes nothing, so the loop must stop or spin on the same 8 bytes;
        // they stay in `pending` until the rest arrives.
        if (error == http::error::need_more) {
            error = {};
            if (taken == 0) break;
            continue;
        }
        if (error) break;
    }
    if (error)
        scrape.answer = serve_scrape_response(http::status::bad_request, "not an HTTP request\n", "text/plain");
    else if (scrape.parser.is_done())
        scrape.answer = serve_scrape_answer(scrape.parser.get(), metrics, gauges);
}

// Writes as much of the answer as the socket takes; the scrape is over once all is sent.
void serve_scrape_write(ServeScrape& scrape) {
    while (scrape.sent < scrape.answer.size()) {
        const ssize_t n = send(scrape.socket, scrape.answer.data() + scrape.sent, scrape.answer.size() - scrape.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        // `sent` keeps the place for the next turn: of 10000 bytes with 6000 taken, the next send
        // starts at 6000 with 4000 left.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            scrape.over = true;
            return;
        }
        scrape.sent += static_cast<size_t>(n);
    }
    shutdown(scrape.socket, SHUT_WR);
    scrape.over = true;
}

// Takes the scrapers waiting at the listener; one beyond SERVE_SCRAPES_MAX is closed at once.
void serve_scrapes_accept(ServeScrapes& scrapes) {
    int socket = -1;
    std::string peer;
    while (serve_address_accept(scrapes.listener, socket, peer)) {
        // Refused connections are still accepted, then closed; left in the queue, they would keep
        // the listener readable and wake each poll at once.
        if (scrapes.scrapes.size() >= SERVE_SCRAPES_MAX) {
            close(socket);
            continue;
        }
        fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
        auto scrape = std::make_unique<ServeScrape>();
        scrape->socket = socket;
        scrape->deadline = ScrapeClock::now() + std::chrono::milliseconds(scrapes.limit_ms);
        scrape->parser.header_limit(SERVE_SCRAPE_HEADER_LIMIT);
        scrapes.scrapes.push_back(std::move(scrape));
    }
}

}  // namespace

// The option an address of the metrics endpoint comes from, for its errors.
constexpr ServeAddressOption SERVE_METRICS_ADDRESS = {"--metrics", "127.0.0.1:9323"};

bool serve_scrapes_open(ServeScrapes& scrapes, const std::string& address, int32_t limit_ms, std::string& line,
                        std::string& error) {
    const int listener = serve_address_listen(address, SERVE_METRICS_ADDRESS, 16, error);
    if (listener < 0) return false;
    serve_scrapes_take(scrapes, listener, limit_ms, line);
    return true;
}

// The endpoint owns `listener` from here on; serve_scrapes_close closes it. It must not block, as
// serve_scrapes_accept goes on until no connection waits.
void serve_scrapes_take(ServeScrapes& scrapes, int listener, int32_t limit_ms, std::string& line) {
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    scrapes.listener = listener;
    scrapes.limit_ms = limit_ms;
    line = "listening on " + serve_address_local_name(listener) + " (metrics)";
}

void serve_scrapes_poll(const ServeScrapes& scrapes, std::vector<pollfd>& fds) {
    if (scrapes.listener < 0) return;
    fds.push_back(pollfd{scrapes.listener, POLLIN, 0});
    for (const auto& scrape : scrapes.scrapes)
        fds.push_back(pollfd{scrape->socket, static_cast<short>(scrape->answer.empty() ? POLLIN : POLLOUT), 0});
}

int serve_scrapes_timeout(const ServeScrapes& scrapes) {
    if (scrapes.scrapes.empty()) return -1;
    ScrapeClock::time_point nearest = scrapes.scrapes.front()->deadline;
    for (const auto& scrape : scrapes.scrapes) nearest = std::min(nearest, scrape->deadline);
    // Rounded up, so that poll does not wake just short of the deadline and spin: 0.4 ms left
    // gives 1, a deadline already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - ScrapeClock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 0));
}

void serve_scrapes_serve(ServeScrapes& scrapes, const pollfd* fds, size_t count, const ServeMetrics& metrics,
                         const ServeMetricsGauges& gauges) {
    if (scrapes.listener < 0 || count == 0) return;
    const ScrapeClock::time_point now = ScrapeClock::now();
    // fds[0] is the listener, so scrape i has its result in fds[i + 1].
    for (size_t i = 0; i < scrapes.scrapes.size() && i + 1 < count; ++i) {
        ServeScrape& scrape = *scrapes.scrapes[i];
        const short ready = fds[i + 1].revents;
        // A hang-up or error also goes to the read, where recv reports it and ends the scrape.
        if (ready & (POLLIN | POLLHUP | POLLERR)) serve_scrape_read(scrape, metrics, gauges);
        // Tried in the same turn the answer is made, without waiting for POLLOUT; a full socket
        // leaves the rest for later.
        if (!scrape.over && !scrape.answer.empty()) serve_scrape_write(scrape);
        if (now >= scrape.deadline) scrape.over = true;
    }
    std::erase_if(scrapes.scrapes, [](const std::unique_ptr<ServeScrape>& scrape) {
        if (!scrape->over) return false;
        close(scrape->socket);
        return true;
    });
    // Last, because new scrapes have no entry in `fds`, and because the places freed above can
    // then be taken in this same turn.
    if (fds[0].revents & POLLIN) serve_scrapes_accept(scrapes);
}

// Unfinished answers are cut off. Clearing the list and resetting the listener to -1 make a second
// call, such as the destructor's, do nothing.
void serve_scrapes_close(ServeScrapes& scrapes) {
    for (const auto& scrape : scrapes.scrapes) close(scrape->socket);
    scrapes.scrapes.clear();
    if (scrapes.listener >= 0) close(scrapes.listener);
    scrapes.listener = -1;
}
