// The metrics endpoint of `board serve` (--metrics ADDRESS:PORT): a
// Prometheus scraper's HTTP requests, read with Boost.Beast's parser and
// answered from the server's own loop without ever blocking it. Every
// socket is non-blocking, at most SERVE_SCRAPES_MAX scrapes are served at
// once (one more is closed at once), each must be over within the metrics
// time limit (--limit metrics=), and only GET /metrics is answered with the
// metrics: any other path is 404, any other method 405.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/serve/serve_metrics.h"

// Scrapes served at once.
inline constexpr size_t SERVE_SCRAPES_MAX = 4;

struct ServeScrape;  // one scraper's connection: its request so far, its answer

struct ServeScrapes {
    int listener = -1;  // -1: no endpoint
    int32_t limit_ms = 5000;
    std::vector<std::unique_ptr<ServeScrape>> scrapes;

    ServeScrapes();
    ServeScrapes(const ServeScrapes&) = delete;
    ServeScrapes& operator=(const ServeScrapes&) = delete;
    ~ServeScrapes();
};

// Listens on `address` for scrapers, each allowed `limit_ms`; false, with
// `error` saying why, when the address cannot be listened on. `line` gets
// what the log says: "listening on ADDRESS:PORT (metrics)".
bool serve_scrapes_open(ServeScrapes& scrapes, const std::string& address, int32_t limit_ms, std::string& line,
                        std::string& error);

// Takes `listener`, a listening socket handed over by systemd, as the
// endpoint, each scrape allowed `limit_ms`; `line` gets what the log says.
void serve_scrapes_take(ServeScrapes& scrapes, int listener, int32_t limit_ms, std::string& line);

// Appends what the endpoint waits on to `fds`: the listener, then each scrape's socket.
void serve_scrapes_poll(const ServeScrapes& scrapes, std::vector<pollfd>& fds);

// Milliseconds until the nearest scrape's time is over; -1 when none is served.
int serve_scrapes_timeout(const ServeScrapes& scrapes);

// Serves what `fds` (as serve_scrapes_poll appended them, after the poll)
// says is ready: takes new scrapers, reads requests, writes answers with
// the metrics as they are now, and drops scrapes that are over or out of time.
void serve_scrapes_serve(ServeScrapes& scrapes, const pollfd* fds, size_t count, const ServeMetrics& metrics,
                         const ServeMetricsGauges& gauges);

// Closes the listener and every scrape (in the server at its end, and in
// every process it starts, which serves no scraper).
void serve_scrapes_close(ServeScrapes& scrapes);
