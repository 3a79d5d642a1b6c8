// What `board run` costs: for each module and the keys Right, Right, Left,
// Enter (and Up, which changes no cell), the bytes the diffing screen encoder
// sends per key against a plain encoder that writes each host call straight
// out; and the CPU a prompt uses while it waits idle for five seconds.
// Reported, not asserted.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/encoder/plain_encoder.h"
#include "board/encoder/screen_encoder.h"
#include "board/pc/pc_console.h"
#include "board/session/session.h"
#include "board/terminal/terminal_link.h"

namespace {

const char* const modules[] = {"bar-jnc", "bar-ync", "bar-yn-no", "bar-yn-yes", "bar-jn-nein", "bar-jn-ja"};

struct BenchKey {
    const char* name;
    LinkEvent event;
};

const BenchKey keys[] = {
    {"Right", {LinkEvent::Kind::local_key, 0x4D00}},
    {"Right", {LinkEvent::Kind::local_key, 0x4D00}},
    {"Left", {LinkEvent::Kind::local_key, 0x4B00}},
    {"Up", {LinkEvent::Kind::local_key, 0x4800}},
    {"Enter", {LinkEvent::Kind::remote_byte, 13}},
};
constexpr size_t key_count = sizeof keys / sizeof keys[0];

// Hands over one key each time the prompt waits idle and counts the diffing
// encoder's bytes between those waits: the first drawing, then one count per key.
struct CountingLink final : BoardLink {
    ScreenEncoder encoder;
    std::vector<size_t> bytes{0};
    size_t next_key = 0;
    bool key_ready = false;
    std::string frame;

    bool link_take(LinkEvent& event) override {
        if (!key_ready) return false;
        key_ready = false;
        event = next_key < key_count ? keys[next_key++].event : LinkEvent{LinkEvent::Kind::end, 0};
        bytes.push_back(0);
        return true;
    }
    void link_wait(int timeout_ms) override {
        if (timeout_ms < 0) key_ready = true;
    }
    void link_frame(VirtualPc& pc, bool module_running) override {
        frame.clear();
        screen_encoder_frame(encoder, pc, module_running, frame);
        bytes.back() += frame.size();
    }
};

std::string module_path(const char* module) {
    return std::string(LIGHTBAR_MODULE_DIR) + "/" + module + ".so";
}

// The PC's bytes of a text of the trace, where each byte is the character of
// its value (U+0000 to U+00FF, as UTF-8 once parsed).
std::string trace_bytes(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0 && i + 1 < text.size()) {
            bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            bytes += static_cast<char>(c);
        }
    }
    return bytes;
}

// Replays the traced host calls through the plain encoder: the bytes of the
// first drawing, then those of each key (the calls between two waits for input).
std::vector<size_t> plain_bytes(std::FILE* trace) {
    std::rewind(trace);
    PlainEncoder plain;
    std::vector<size_t> bytes{0};
    bool polling = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, trace) > 0) {
        const nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (!call.is_object()) continue;
        const std::string op = call.value("op", "");
        const nlohmann::json& args = call["args"];
        std::string out;
        if (op == "host_poll_key") {
            polling = true;
            continue;
        }
        if (op == "host_put_char") {
            plain_encoder_put_char(plain, static_cast<uint8_t>(args.at(0).get<int>()), out);
        } else if (op == "host_print") {
            for (char c : trace_bytes(call.value("result", ""))) plain_encoder_put_char(plain, static_cast<uint8_t>(c), out);
        } else if (op == "host_move_cursor") {
            plain_encoder_move_cursor(plain, static_cast<int16_t>(args.at(0).get<int>()),
                                      static_cast<int16_t>(args.at(1).get<int>()), out);
        } else if (op == "host_set_colour") {
            plain_encoder_set_colour(plain, static_cast<uint8_t>(args.at(0).get<int>()), out);
        } else {
            continue;
        }
        if (polling) bytes.push_back(0);
        polling = false;
        bytes.back() += out.size();
    }
    std::free(line);
    return bytes;
}

void report_bytes() {
    std::printf("Bytes sent per key (the start column 10, row 12 of an 80 x 25 screen):\n");
    std::printf("%-12s %-8s %10s %10s\n", "module", "key", "diffing", "plain");
    for (const char* module : modules) {
        SessionRunOptions options;
        options.trace = std::tmpfile();
        SessionModule session;
        std::string error;
        if (!session_load(module_path(module), session, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        VirtualPc pc;
        pc_reset(pc, 80, 25, 10, 12);
        CountingLink link;
        screen_encoder_init(link.encoder, EncoderOptions{}, pc);
        session_run(session, pc, options, link);
        session_unload(session);
        const std::vector<size_t> plain = plain_bytes(options.trace);
        std::fclose(options.trace);
        for (size_t i = 0; i < link.bytes.size(); ++i) {
            const char* name = i == 0 ? "start" : keys[i - 1].name;
            const size_t plain_count = i < plain.size() ? plain[i] : 0;
            std::printf("%-12s %-8s %10zu %10zu\n", i == 0 ? module : "", name, link.bytes[i], plain_count);
        }
    }
    std::printf("Goals: a highlight move at most 100 bytes; a key that changes no cell (Up) 0 bytes.\n\n");
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A prompt left waiting on a terminal link for `idle` before Enter arrives.
void report_idle(std::chrono::milliseconds idle) {
    int keys_pipe[2];
    int screen_pipe[2];
    if (pipe(keys_pipe) != 0 || pipe(screen_pipe) != 0) std::exit(1);
    SessionModule session;
    std::string error;
    if (!session_load(module_path("bar-jnc"), session, error)) std::exit(1);
    VirtualPc pc;
    pc_reset(pc, 80, 25, 0, 0);
    TerminalLink link;
    terminal_link_init(link, keys_pipe[0], screen_pipe[1], EncoderOptions{}, pc, {});
    std::thread typist([&] {
        std::this_thread::sleep_for(idle);
        if (write(keys_pipe[1], "\r", 1) != 1) std::exit(1);
    });
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    session_run(session, pc, SessionRunOptions{}, link);
    const double cpu = cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    typist.join();
    session_unload(session);
    for (int fd : {keys_pipe[0], keys_pipe[1], screen_pipe[0], screen_pipe[1]}) close(fd);
    std::printf("Idle prompt: %.3f ms of CPU in %.2f s of waiting: %.4f%% of a core "
                "(goal: under 0.1%%)\n", cpu * 1e3, wall, 100.0 * cpu / wall);
}

}  // namespace

int main() {
    report_bytes();
    report_idle(std::chrono::seconds(5));
    return 0;
}
