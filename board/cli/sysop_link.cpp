/*
 * Carries one request to the server over a local socket and brings back its answers one at a time.
 * sysop_link_ask must succeed before sysop_link_answer is called, since it opens the descriptor
 * that the SysopLink then owns. SOCK_SEQPACKET keeps message boundaries.
 */
#include "board/cli/sysop_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SysopLink::~SysopLink() {
    // Also covers an ask that failed after the socket was made; -1 means none was.
    if (socket >= 0) close(socket);
}

namespace {

// What a failed connect to the control socket at `path` means to a sysop.
std::string sysop_link_unreachable(const std::string& path, int error) {
    const std::string at = "cannot reach the server's control socket " + path + ": ";
    switch (error) {
    case ENOENT: return at + "there is none (is board serve running with --control " + path + "?)";
    case ECONNREFUSED: return at + "no server answers there (is board serve running?)";
    case EACCES:
    case EPERM: return at + std::strerror(error) + " (it is for the server's user and group)";
    default: return at + std::strerror(error);
    }
}

}  // namespace

bool sysop_link_ask(SysopLink& link, const std::string& path, ControlType type, uint32_t node, std::string& error) {
    link.path = path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the closing zero, which the zeroed address supplies: with Linux's 108-byte
    // sun_path, 107 bytes is the longest path taken.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "--control " + path + ": not a socket path";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    link.socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (link.socket < 0 || connect(link.socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = sysop_link_unreachable(path, errno);
        return false;
    }
    if (!port_message_send(link.socket, control_request(type, node), 0)) {
        error = "cannot ask the server at " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

PortRead sysop_link_answer(SysopLink& link, PortMessage& answer) {
    static const std::vector<PortMessageKind> kinds = control_answer_kinds();
    for (;;) {
        const PortRead read = port_message_read(link.socket, kinds, answer, 0);
        // A read interrupted by a signal is tried again; errno is looked at only after a failure,
        // when it means something.
        if (read != PortRead::failed || errno != EINTR) return read;
    }
}
