/*
 * Turns an ADDRESS:PORT text into a listening socket, and socket addresses back into text.
 * serve_address_listen splits the text, resolves the host, vets the whole list of results and only
 * then opens a socket, so a refused address never gets one. Accepted peers and local addresses
 * both get their text from serve_address_name, and serve_address_host cuts the port off such a
 * text again. Nothing is kept between calls, and a returned socket is the caller's to close.
 */
#include "board/port/serve_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/frontend/frontend_io.h"

namespace {

// True when the resolved address is the wildcard of its family: every interface.
bool serve_address_is_wildcard(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

// True when the host is written as the wildcard in its one plain form, the
// only way to ask for every interface: 0.0.0.0 or ::, as for IPv4 no other spelling.
bool serve_address_says_every_interface(const std::string& host) {
    return host == "0.0.0.0" || host == "::";
}

}  // namespace

bool serve_address_split(const std::string& text, const ServeAddressOption& given, std::string& host,
                         std::string& port, std::string& error) {
    const std::string example = std::string(", e.g. ") + given.option + " " + given.example;
    // The last colon divides, so the colons of an IPv6 address stay in the host: "[::1]:2323"
    // gives "[::1]" and "2323". An empty side, as in ":23" or "localhost:", is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "\"" + text + "\" is not ADDRESS:PORT" + example;
        return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The order of the tests matters: digits only and at most five of them mean std::stoi sees
    // 99999 at most and cannot throw. On a refusal here host and port are already overwritten.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535) {
        error = "\"" + text + "\" has no port number from 0 to 65535" + example;
        return false;
    }
    return true;
}

int serve_address_listen(const std::string& text, const ServeAddressOption& given, int backlog, std::string& error) {
    const std::string option = std::string(given.option) + ": ";
    std::string host, port;
    if (!serve_address_split(text, given, host, port, error)) {
        error = option + error;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is known to be digits, so no service name is looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
        error = option + "cannot listen on " + text + ": " + gai_strerror(failed);
        return -1;
    }
    const FrontendGuard<addrinfo*, nullptr, freeaddrinfo> addresses(found);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (serve_address_is_wildcard(a->ai_addr) && !serve_address_says_every_interface(host)) {
            error = option + "\"" + text + "\" would listen on every interface without saying so" +
                    SERVE_EVERY_INTERFACE_HINT;
            return -1;
        }
    }
    int last_errno = 0;
    // The first address that both binds and listens wins and the rest are not tried. When none
    // does, the error tells of the last attempt only.
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted server bind again while connections of the earlier one linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // An IPv6 address is IPv6 only, so that [::] and 0.0.0.0 can be listened on together.
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, backlog) == 0) return fd;
        // Saved before close, which may change errno.
        last_errno = errno;
        close(fd);
    }
    error = option + "cannot listen on " + text + ": " + std::strerror(last_errno);
    return -1;
}

std::string serve_address_name(const sockaddr* address, socklen_t length) {
    char host[INET6_ADDRSTRLEN] = "?";
    // The length is tested before the cast, so a short address is never read past its end; it
    // gives "?", as another family does.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

std::string serve_address_local_name(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    return serve_address_name(reinterpret_cast<const sockaddr*>(&address), length);
}

bool serve_address_accept(int listener, int& socket, std::string& peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Close-on-exec is set in the same call, so no exec in between can inherit the connection. On
    // failure `peer` stays as it was and errno is still accept4's.
    socket = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (socket < 0) return false;
    peer = serve_address_name(reinterpret_cast<const sockaddr*>(&address), length);
    return true;
}

std::string serve_address_host(std::string_view peer) {
    const size_t colon = peer.rfind(':');
    if (peer.starts_with('[')) {
        const size_t close = peer.find(']');
        if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
    }
    if (colon == std::string_view::npos || peer.find(':') != colon) return std::string(peer);
    return std::string(peer.substr(0, colon));
}
