// `board serve` under systemd: the listening sockets handed over by socket
// activation (LISTEN_FDS, LISTEN_PID), and the service's state told back
// through NOTIFY_SOCKET for Type=notify. Outside systemd none of it applies.
#pragma once

#include <map>
#include <string>
#include <vector>

// The name of the metrics endpoint's systemd socket (FileDescriptorName=).
inline constexpr const char* SERVE_SYSTEMD_METRICS_SOCKET = "metrics";

// The listening sockets systemd handed over, by the kind of door each is
// for: the name a socket unit gives it (FileDescriptorName=) says which
// (serve_door_kind_of_socket), a socket without a name is telnet's. Those
// named "metrics" are the metrics endpoint's, in order.
struct ServeHanded {
    std::map<std::string, std::vector<int>> by_kind;
    std::vector<int> metrics;
};

// The listening sockets systemd handed this process, in order, by door; none
// when it was not started by socket activation. The activation's variables
// are taken out of the environment, so that no node mistakes them for its
// own. False when a handed-over descriptor is not a listening stream socket,
// or is named for neither a door nor the metrics: `error` says which.
bool serve_systemd_listeners(ServeHanded& handed, std::string& error);

// Tells systemd the server takes calls now, with `status` as its status line.
void serve_systemd_ready(const std::string& status);

// Tells systemd the server is shutting down.
void serve_systemd_stopping();
