// What `board serve` counts for its metrics and how they read in the
// Prometheus text format: the build's version, calls by door and by how they ended, answers by
// letter, call durations as a histogram, reloads, refusals; the nodes in use
// and their limits are read from the server when a scrape asks. The counts
// live in a memory region that no fork passes on (MADV_DONTFORK), so that
// counting never touches a greeter's or a trial's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "board/serve/serve_door_kinds.h"

// The doors the metrics name: a place for every kind of door (serve_door_kinds).
inline constexpr size_t SERVE_METRICS_DOORS = SERVE_DOOR_KINDS_MAX;
// How a call ended as the metrics name it: "answered", then the log's `ended` names.
inline constexpr const char* SERVE_METRICS_ENDS[] = {"answered", "hang-up", "idle-timeout", "shutdown",
                                                      "unread", "no-answer", "watchdog", "forbidden", "memory",
                                                      "crashed", "refused", "busy", "narrow", "sysop", "failed"};
inline constexpr size_t SERVE_METRICS_END_COUNT = std::size(SERVE_METRICS_ENDS);
// The upper bounds of the call-duration histogram's buckets, in seconds; +Inf follows.
inline constexpr double SERVE_METRICS_BUCKETS[] = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800};
inline constexpr size_t SERVE_METRICS_BUCKET_COUNT = std::size(SERVE_METRICS_BUCKETS);
// Why a caller was turned away: every node busy, the caller's address at its --per-peer share, the door refused it.
inline constexpr const char* SERVE_METRICS_REFUSALS[] = {"nodes", "per-peer", "door"};
inline constexpr size_t SERVE_METRICS_REFUSAL_COUNT = std::size(SERVE_METRICS_REFUSALS);

enum class ServeRefusal : uint8_t { nodes, per_peer, door };

struct ServeMetricsCounts {
    uint64_t calls[SERVE_METRICS_DOORS][SERVE_METRICS_END_COUNT];
    uint64_t answers[256];  // by the answer's byte
    uint64_t duration_buckets[SERVE_METRICS_DOORS][SERVE_METRICS_BUCKET_COUNT];  // calls no longer than each bound
    uint64_t duration_count[SERVE_METRICS_DOORS];
    double duration_sum[SERVE_METRICS_DOORS];
    uint64_t reloads_taken;
    uint64_t reloads_refused;
    uint64_t refusals[SERVE_METRICS_DOORS][SERVE_METRICS_REFUSAL_COUNT];
};

struct ServeMetrics {
    void* region = nullptr;
    size_t region_bytes = 0;
    ServeMetricsCounts* counts = nullptr;  // zeroed
};

// What a scrape reads of the server at the moment it asks.
struct ServeMetricsGauges {
    int nodes_in_use = 0;
    int nodes_limit = 0;
    int per_peer_limit = 0;  // 0: none
};

// Maps the counts, all 0; false when they cannot be had.
bool serve_metrics_open(ServeMetrics& metrics);

// Drops the counts.
void serve_metrics_close(ServeMetrics& metrics);

// Counts a call at the door named `door` that ended as `ended` (the log's
// name, "" for answered; "crashed(SIGSEGV)" counts as crashed).
void serve_metrics_call(ServeMetrics& metrics, std::string_view door, std::string_view ended);

// Counts the duration of a call that had a node.
void serve_metrics_duration(ServeMetrics& metrics, std::string_view door, double seconds);

// Counts `count` answers of the letter `answer`.
void serve_metrics_answers(ServeMetrics& metrics, uint8_t answer, uint64_t count);

// Counts a caller turned away at the door named `door`, and why.
void serve_metrics_refusal(ServeMetrics& metrics, std::string_view door, ServeRefusal why);

// Counts a reload, taken or refused.
void serve_metrics_reload(ServeMetrics& metrics, bool taken);

// Every metric in the Prometheus text format (version 0.0.4).
std::string serve_metrics_text(const ServeMetrics& metrics, const ServeMetricsGauges& gauges);
