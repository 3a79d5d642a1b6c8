/*
 * Counts what happens to calls in fixed arrays and writes the totals out as Prometheus text.
 * Calls, durations and refusals are kept per door: the door's name is turned into a row index, and
 * an event whose name has no row is dropped. Answers are indexed by their byte, and reloads have
 * two plain counters. serve_metrics_open must have succeeded before anything is counted or
 * written, because the other functions go through the counts pointer without checking it.
 */
#include "board/serve/serve_metrics.h"

#include <sys/mman.h>

#include <algorithm>

#include <cstdio>

namespace {

// The place of a door's name among the metrics' doors; SERVE_METRICS_DOORS for a name no kind has.
size_t serve_metrics_door(std::string_view door) {
    return serve_door_kind_index(door);
}

// The kinds of door the metrics name, in order.
std::span<const ServeDoorKind> serve_metrics_doors() {
    const std::span<const ServeDoorKind> kinds = serve_door_kinds();
    // The cap keeps the loops in serve_metrics_text inside the count arrays, which have
    // SERVE_METRICS_DOORS rows.
    return kinds.first(std::min(kinds.size(), SERVE_METRICS_DOORS));
}

// The place of a log's `ended` name among the metrics' ends; "failed" for one it does not know.
size_t serve_metrics_end(std::string_view ended) {
    // An answered call has no `ended` name; index 0 is "answered".
    if (ended.empty()) return 0;
    // The log adds the signal to the name, so "crashed(SIGSEGV)" would match no entry. Cut to the
    // bare word it finds index 9, and all signals share one label value.
    if (ended.starts_with("crashed")) ended = "crashed";
    for (size_t i = 0; i < SERVE_METRICS_END_COUNT; ++i)
        if (ended == SERVE_METRICS_ENDS[i]) return i;
    // The fallback is the last entry by position, so "failed" has to stay at the end of
    // SERVE_METRICS_ENDS.
    return SERVE_METRICS_END_COUNT - 1;
}

// A letter as its label shows it: letters and digits as they are, any other byte as 0xHH.
std::string serve_metrics_letter(uint8_t answer) {
    // A quote, a backslash or a newline would need escaping inside a label value. They fall
    // outside these ranges and come out as hex, so a quote reads 0x22.
    const bool plain = (answer >= 'a' && answer <= 'z') || (answer >= 'A' && answer <= 'Z') ||
                       (answer >= '0' && answer <= '9');
    if (plain) return std::string(1, static_cast<char>(answer));
    // Two characters for "0x", two hex digits for a byte, and the closing zero.
    char hex[5];
    std::snprintf(hex, sizeof hex, "0x%02x", answer);
    return hex;
}

// A number as the text format writes it: a double to ten digits.
std::string serve_metrics_number(double value) {
    char text[32];
    // %g drops trailing zeros, so the bounds read as 0.1 or 1800, while a sum of 1234567.8912 is
    // written as 1234567.891.
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The HELP and TYPE lines of a metric.
void serve_metrics_head(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// One sample line.
void serve_metrics_sample(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
    out += name;
    // Labels come as ready pairs without braces; a metric without labels gets no braces at all.
    if (!labels.empty()) out += "{" + labels + "}";
    out += " " + value + "\n";
}

}  // namespace

bool serve_metrics_open(ServeMetrics& metrics) {
    // This forgets a region still mapped, so an open set of counts has to be closed before it is
    // opened again.
    metrics = ServeMetrics{};
    const size_t bytes = sizeof(ServeMetricsCounts);
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The struct stays in its reset state here, so serve_metrics_close is harmless after a failed
    // open.
    if (region == MAP_FAILED) return false;
    // No node gets the counts: the server's counting never copies a page into one.
    madvise(region, bytes, MADV_DONTFORK);
    metrics.region = region;
    metrics.region_bytes = bytes;
    metrics.counts = static_cast<ServeMetricsCounts*>(region);  // anonymous pages come zeroed
    return true;
}

void serve_metrics_close(ServeMetrics& metrics) {
    // Closing twice does nothing the second time, because the reset below leaves the region null.
    if (metrics.region != nullptr) munmap(metrics.region, metrics.region_bytes);
    metrics = ServeMetrics{};
}

void serve_metrics_call(ServeMetrics& metrics, std::string_view door, std::string_view ended) {
    const size_t d = serve_metrics_door(door);
    if (d < SERVE_METRICS_DOORS) ++metrics.counts->calls[d][serve_metrics_end(ended)];
}

void serve_metrics_duration(ServeMetrics& metrics, std::string_view door, double seconds) {
    const size_t d = serve_metrics_door(door);
    if (d >= SERVE_METRICS_DOORS) return;
    // The buckets are cumulative, as the text format wants them. A call of 3 seconds adds to the
    // bounds 5 to 1800 and to none of 0.1, 0.5, 1 and 2. A call of 2000 seconds adds to no bucket
    // and shows only in the count.
    for (size_t b = 0; b < SERVE_METRICS_BUCKET_COUNT; ++b)
        if (seconds <= SERVE_METRICS_BUCKETS[b]) ++metrics.counts->duration_buckets[d][b];
    ++metrics.counts->duration_count[d];
    metrics.counts->duration_sum[d] += seconds;
}

void serve_metrics_answers(ServeMetrics& metrics, uint8_t answer, uint64_t count) {
    // The array has a place for each value of a byte, so the index needs no check.
    metrics.counts->answers[answer] += count;
}

void serve_metrics_refusal(ServeMetrics& metrics, std::string_view door, ServeRefusal why) {
    const size_t d = serve_metrics_door(door);
    // The enum's value is the column, so ServeRefusal and SERVE_METRICS_REFUSALS must keep the
    // same order.
    if (d < SERVE_METRICS_DOORS) ++metrics.counts->refusals[d][static_cast<size_t>(why)];
}

void serve_metrics_reload(ServeMetrics& metrics, bool taken) {
    // The conditional yields the chosen field itself, not a copy, so the increment lands in the
    // counts.
    ++(taken ? metrics.counts->reloads_taken : metrics.counts->reloads_refused);
}

std::string serve_metrics_text(const ServeMetrics& metrics, const ServeMetricsGauges& gauges) {
    const ServeMetricsCounts& counts = *metrics.counts;
    std::string out;
    serve_metrics_head(out, "board_build_info", "gauge", "The build of board that serves: its version, always 1.");
    // The information is in the label; the sample's value is a constant 1.
    serve_metrics_sample(out, "board_build_info", std::string("version=\"") + BOARD_VERSION + "\"", "1");
    serve_metrics_head(out, "board_nodes_in_use", "gauge", "Nodes serving a caller now.");
    serve_metrics_sample(out, "board_nodes_in_use", "", std::to_string(gauges.nodes_in_use));
    serve_metrics_head(out, "board_nodes_limit", "gauge", "Callers served at once (--nodes).");
    serve_metrics_sample(out, "board_nodes_limit", "", std::to_string(gauges.nodes_limit));
    serve_metrics_head(out, "board_per_peer_limit", "gauge",
                       "Nodes one caller address may hold at once (--per-peer); 0 is no limit.");
    serve_metrics_sample(out, "board_per_peer_limit", "", std::to_string(gauges.per_peer_limit));

    serve_metrics_head(out, "board_calls_total", "counter", "Calls by door and by how they ended.");
    // Pairs that are still zero are written too, so each series is there from the first scrape and
    // a later rise can be seen as one.
    for (size_t d = 0; d < serve_metrics_doors().size(); ++d)
        for (size_t e = 0; e < SERVE_METRICS_END_COUNT; ++e)
            serve_metrics_sample(out, "board_calls_total",
                                 std::string("door=\"") + serve_metrics_doors()[d].name + "\",ended=\"" +
                                     SERVE_METRICS_ENDS[e] + "\"",
                                 std::to_string(counts.calls[d][e]));

    serve_metrics_head(out, "board_answers_total", "counter", "Answers given, by letter.");
    // Unlike the doors, letters with no answers are left out; otherwise each scrape would carry
    // 256 lines, most of them for bytes that are not letters.
    for (size_t a = 0; a < 256; ++a)
        if (counts.answers[a] != 0)
            serve_metrics_sample(out, "board_answers_total",
                                 "letter=\"" + serve_metrics_letter(static_cast<uint8_t>(a)) + "\"",
                                 std::to_string(counts.answers[a]));

    serve_metrics_head(out, "board_call_duration_seconds", "histogram",
                       "How long calls that had a node lasted, from the connect to the end.");
    for (size_t d = 0; d < serve_metrics_doors().size(); ++d) {
        const std::string door = std::string("door=\"") + serve_metrics_doors()[d].name + "\"";
        // The stored buckets are already cumulative, so they are written as they are; adding them
        // up here would count calls twice.
        for (size_t b = 0; b < SERVE_METRICS_BUCKET_COUNT; ++b)
            serve_metrics_sample(out, "board_call_duration_seconds_bucket",
                                 door + ",le=\"" + serve_metrics_number(SERVE_METRICS_BUCKETS[b]) + "\"",
                                 std::to_string(counts.duration_buckets[d][b]));
        // The +Inf bucket holds all calls, so it is the count itself, and needs no place in the
        // arrays.
        serve_metrics_sample(out, "board_call_duration_seconds_bucket", door + ",le=\"+Inf\"",
                             std::to_string(counts.duration_count[d]));
        serve_metrics_sample(out, "board_call_duration_seconds_sum", door, serve_metrics_number(counts.duration_sum[d]));
        serve_metrics_sample(out, "board_call_duration_seconds_count", door, std::to_string(counts.duration_count[d]));
    }

    serve_metrics_head(out, "board_reloads_total", "counter",
                       "Module reloads (SIGHUP): taken, or refused with the copy in use kept.");
    serve_metrics_sample(out, "board_reloads_total", "result=\"taken\"", std::to_string(counts.reloads_taken));
    serve_metrics_sample(out, "board_reloads_total", "result=\"refused\"", std::to_string(counts.reloads_refused));

    serve_metrics_head(out, "board_refusals_total", "counter",
                       "Callers turned away, by door and why: every node busy, the address's --per-peer share "
                       "in use, or refused by the door.");
    // The row and column loops follow the array's layout, refusals[door][reason], with the
    // reason's name taken from the same index.
    for (size_t d = 0; d < serve_metrics_doors().size(); ++d)
        for (size_t r = 0; r < SERVE_METRICS_REFUSAL_COUNT; ++r)
            serve_metrics_sample(out, "board_refusals_total",
                                 std::string("door=\"") + serve_metrics_doors()[d].name + "\",reason=\"" +
                                     SERVE_METRICS_REFUSALS[r] + "\"",
                                 std::to_string(counts.refusals[d][r]));
    return out;
}
