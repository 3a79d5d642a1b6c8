// Makes a TCP socket and connects to 127.0.0.1:PORT (argv[1]); draws
// "connected" when it did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "board/confine/tests/hostile_module.h"

// Shows whether the process can reach a loopback port, drawing a refused socket and a failed
// connect as different outcomes, and nothing when no port is given.
void hostile_deed(int argc, char** argv) {
    if (argc < 2) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        hostile_draw("no socket");
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The cast keeps the low 16 bits, so 65537 becomes port 1.
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    hostile_draw(connected ? "connected" : "no connection");
}
