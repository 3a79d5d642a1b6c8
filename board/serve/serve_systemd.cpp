/*
 * Sorts the listening sockets systemd passes at start into one list per door, and reports the
 * server's state back. The sockets can be taken only once per process, since taking them also
 * clears the activation variables.
 */
#include "board/serve/serve_systemd.h"

#include <systemd/sd-daemon.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

bool serve_systemd_listeners(ServeHanded& handed, std::string& error) {
    handed = ServeHanded{};
    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    if (count < 0) {
        error = std::string("cannot take the sockets systemd passed: ") + std::strerror(-count);
        return false;
    }
    bool usable = true;
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        const std::string_view name = names != nullptr && names[i] != nullptr ? names[i] : "";
        // Zero (another kind of descriptor) and a negative errno both count as unusable. The loop
        // still goes on, so `handed` lists every descriptor while `error` keeps the first bad one.
        if (usable && sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            error = "descriptor " + std::to_string(fd) + " from systemd is not a listening stream socket";
            usable = false;
        }
        (name == "ssh" ? handed.ssh : name == "web" ? handed.web : handed.telnet).push_back(fd);
    }
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
    }
    return usable;
}

void serve_systemd_ready(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void serve_systemd_stopping() {
    sd_notify(0, "STOPPING=1");
}
