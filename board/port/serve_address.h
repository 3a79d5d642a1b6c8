// The server's listening socket and the names of socket addresses in the log.
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>

// The option that gave a door its address, and an address it might take,
// so that a message about an address names both: {"--ssh", "127.0.0.1:2222"}.
struct ServeAddressOption {
    const char* option;
    const char* example;
};

// Splits "ADDRESS:PORT" ("127.0.0.1:2323", "[::1]:2323", "localhost:0") into
// host and port; false when it is not of that form, with `error` saying why
// and giving `given`'s example ("... is not ADDRESS:PORT, e.g. --ssh 127.0.0.1:2222").
bool serve_address_split(const std::string& text, const ServeAddressOption& given, std::string& host,
                         std::string& port, std::string& error);

// What every refusal of an address that may mean "every interface" adds.
inline constexpr const char* SERVE_EVERY_INTERFACE_HINT =
    " (0.0.0.0:PORT or [::]:PORT listen on every interface)";

// Opens a listening TCP socket on "ADDRESS:PORT"; -1 with `error` set, and
// starting with `given`'s option ("--web: ..."), when it cannot. Port 0 takes
// any free port (serve_address_name tells which). Only an address written as
// the wildcard in full (0.0.0.0, [::]) listens on every interface: "0", "*"
// or a name that resolves to the wildcard is refused. An IPv6 socket takes
// IPv6 callers only.
int serve_address_listen(const std::string& text, const ServeAddressOption& given, int backlog, std::string& error);

// The address as the log shows it: "127.0.0.1:2323" or "[::1]:2323".
std::string serve_address_name(const sockaddr* address, socklen_t length);

// The local address a socket is bound to, as serve_address_name gives it.
std::string serve_address_local_name(int socket);

// Takes one connection waiting at `listener` without waiting (the listener
// does not block): its socket (close-on-exec) and its address as the log
// shows it. False when none waits or the accept failed (errno tells which).
bool serve_address_accept(int listener, int& socket, std::string& peer);

// The address of a peer as the log shows it, without its port: "127.0.0.1"
// for "127.0.0.1:50312", "::1" for "[::1]:50312"; a text without a port as it is.
std::string serve_address_host(std::string_view peer);
