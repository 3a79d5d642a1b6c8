/*
 * Takes a PROXY header off a socket by parsing what has been gathered so far and, while that is
 * incomplete, waiting for more. Each recv asks for no more than proxy_header_wanted allows, so
 * that the caller's own bytes stay in the socket for whoever reads next. One deadline, fixed at
 * the start, covers all the rounds.
 */
#include "board/telnet/proxy_take.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "board/port/proxy_header.h"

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
        // Worked out anew each round, so a peer that trickles single bytes cannot stretch the
        // limit. Less than a whole millisecond left counts as none.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{socket, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[PROXY_HEADER_MAX];
        const size_t wanted = std::min(proxy_header_wanted(bytes), sizeof chunk);
        const ssize_t n = recv(socket, chunk, wanted, MSG_DONTWAIT);
        // A result of 0 means the peer closed before its header was complete. EAGAIN and EINTR
        // only lead to another round, still under the deadline.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
    }
}
