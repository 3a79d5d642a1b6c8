/*
 * Sorts the listening sockets systemd passed by the name each carries, into doors by kind and
 * metrics, and reports readiness and shutdown back to systemd. Taking the sockets also clears the
 * activation variables, so a second call in the same process finds none and leaves the result
 * empty.
 */
#include "board/serve/serve_systemd.h"

#include <systemd/sd-daemon.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "board/serve/serve_door_kinds.h"

namespace {

// The socket names of every kind of door and of the metrics, as the log lists them: "telnet, ssh, web, metrics".
std::string serve_systemd_socket_names() {
    std::string names;
    for (const ServeDoorKind& kind : serve_door_kinds()) names += std::string(kind.socket_name) + ", ";
    return names + SERVE_SYSTEMD_METRICS_SOCKET;
}

}  // namespace

bool serve_systemd_listeners(ServeHanded& handed, std::string& error) {
    handed = ServeHanded{};
    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    if (count < 0) {
        error = std::string("cannot take the sockets systemd passed: ") + std::strerror(-count);
        return false;
    }
    // Once false it stays false and guards each check, so the error keeps the first fault while
    // later descriptors are still filed.
    bool usable = true;
    for (int i = 0; i < count; ++i) {
        // Names and descriptors run in parallel: with a start of 3, names[1] belongs to descriptor
        // 4.
        const int fd = SD_LISTEN_FDS_START + i;
        const std::string_view name = names != nullptr && names[i] != nullptr ? names[i] : "";
        if (usable && sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            error = "descriptor " + std::to_string(fd) + " from systemd is not a listening stream socket";
            usable = false;
        }
        if (name == SERVE_SYSTEMD_METRICS_SOCKET) {
            handed.metrics.push_back(fd);
            continue;
        }
        const ServeDoorKind* kind = serve_door_kind_of_socket(name);
        if (usable && kind == nullptr) {
            error = "the socket systemd passed as descriptor " + std::to_string(fd) + " is named \"" +
                    std::string(name) + "\", which names neither a door nor the metrics (FileDescriptorName=" +
                    serve_systemd_socket_names() + ")";
            usable = false;
        }
        if (kind != nullptr) handed.by_kind[kind->name].push_back(fd);
    }
    // The array and its strings are the caller's to free, only after the loop, since each name
    // views them.
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
    }
    return usable;
}

void serve_systemd_ready(const std::string& status) {
    // A newline separates assignments, so the status must be a single line.
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void serve_systemd_stopping() {
    sd_notify(0, "STOPPING=1");
}
