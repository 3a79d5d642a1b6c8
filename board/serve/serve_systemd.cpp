#include "board/serve/serve_systemd.h"

#include <systemd/sd-daemon.h>
#include <sys/socket.h>

#include <cstring>

bool serve_systemd_listeners(std::vector<int>& listeners, std::string& error) {
    listeners.clear();
    const int count = sd_listen_fds(1);
    if (count < 0) {
        error = std::string("cannot take the sockets systemd passed: ") + std::strerror(-count);
        return false;
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            error = "descriptor " + std::to_string(fd) + " from systemd is not a listening stream socket";
            return false;
        }
        listeners.push_back(fd);
    }
    return true;
}

void serve_systemd_ready(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void serve_systemd_stopping() {
    sd_notify(0, "STOPPING=1");
}
