#include "board/telnet/proxy_take.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "board/port/proxy_header.h"

namespace {

// How many more bytes the header needs at least: the rest of a version 2
// header once its length is known, else one (a version 1 line is read up to
// its end, never beyond it).
size_t proxy_wanted(const std::string& bytes) {
    constexpr size_t V2_FIXED = 16;
    if (bytes.size() >= V2_FIXED && bytes[0] == '\r') {
        const size_t length =
            static_cast<size_t>(static_cast<uint8_t>(bytes[14])) << 8 | static_cast<uint8_t>(bytes[15]);
        if (V2_FIXED + length > bytes.size()) return V2_FIXED + length - bytes.size();
    }
    return 1;
}

}  // namespace

bool proxy_take(int socket, int limit_ms, std::string& source) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::string bytes;
    for (;;) {
        const ProxyHeader header = proxy_header_parse(bytes);
        if (header.verdict == ProxyVerdict::invalid) return false;
        if (header.verdict == ProxyVerdict::valid) {
            if (!header.source.empty()) source = header.source;
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{socket, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[PROXY_HEADER_MAX];
        const size_t wanted = std::min(proxy_wanted(bytes), sizeof chunk);
        const ssize_t n = recv(socket, chunk, wanted, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
    }
}
