#include "board/ssh/sshd_protocol.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

#include "board/ssh/sshd_caller.h"
#include "board/ssh/sshd_host_key.h"
#include "board/ssh/sshd_packet.h"

namespace {

// The caller's bytes held for a node that is slow to take them; beyond it the
// caller's socket is not read, so a flood waits in the kernel and the caller's window.
constexpr size_t SSHD_TO_NODE_MAX = 64 * 1024;

// How a relay ended.
enum class SshdRelayEnd : uint8_t { caller_left, node_closed };

// One call's relay between the caller's channel and the node's pair end.
struct SshdRelay {
    SshdCaller& caller;
    int node;
    uint32_t sizes_sent;         // the caller's size count the node has been told up to
    std::string to_caller{};     // a node's data packet not yet all written on the channel
    bool node_deaf = false;      // the node takes nothing more (it closed its end)
    bool node_hung_up = false;   // the pair says the node's end is closed; what it sent is still read
};

// Closes every descriptor but the standard ones and `ends`.
void sshd_keep_only(const SshdProtocolEnds& ends) {
    int kept[] = {ends.caller, ends.key, ends.node};
    std::sort(std::begin(kept), std::end(kept));
    unsigned int from = 3;
    for (const int fd : kept) {
        if (fd < 0 || static_cast<unsigned int>(fd) < from) continue;
        if (static_cast<unsigned int>(fd) > from) close_range(from, static_cast<unsigned int>(fd) - 1, 0);
        from = static_cast<unsigned int>(fd) + 1;
    }
    close_range(from, ~0u, 0);
}

// Signals as a fresh process has them: none blocked, none caught, and no
// SIGPIPE from a connection that is gone.
void sshd_plain_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        std::signal(signal_number, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
}

// Sends one packet to the node, waiting for room; false when the node is gone.
bool sshd_tell_node(int node, const std::string& packet) {
    for (;;) {
        if (send(node, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Sends the node the caller's bytes and window size as far as the pair takes them.
void sshd_relay_to_node(SshdRelay& relay) {
    std::string& bytes = relay.caller.received;
    if (relay.node_deaf) bytes.clear();
    size_t sent = 0;
    while (sent < bytes.size()) {
        const size_t length = std::min(bytes.size() - sent, SSHD_PACKET_DATA_MAX);
        char kind = static_cast<char>(SshdPacketKind::data);
        iovec parts[2] = {{&kind, 1}, {bytes.data() + sent, length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        if (sendmsg(relay.node, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                relay.node_deaf = true;
                sent = bytes.size();
            }
            break;
        }
        sent += length;
    }
    bytes.erase(0, sent);
    if (!bytes.empty() || relay.node_deaf || relay.sizes_sent == relay.caller.sizes) return;
    const std::string packet = sshd_packet_size(relay.caller.columns, relay.caller.rows);
    if (send(relay.node, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        relay.sizes_sent = relay.caller.sizes;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        relay.node_deaf = true;
}

// Writes on the channel as much of the node's bytes as the caller's window
// takes; false when the connection is gone.
bool sshd_relay_to_caller(SshdRelay& relay) {
    const uint32_t window = ssh_channel_window_size(relay.caller.channel);
    if (relay.to_caller.empty() || window == 0) return true;
    const auto length = static_cast<uint32_t>(std::min<size_t>(relay.to_caller.size(), window));
    const int written = ssh_channel_write(relay.caller.channel, relay.to_caller.data(), length);
    if (written < 0) return false;
    relay.to_caller.erase(0, static_cast<size_t>(written));
    return true;
}

// Takes the node's next packet; false when the node closed its end.
bool sshd_relay_from_node(SshdRelay& relay) {
    char buffer[SSHD_PACKET_MAX];
    for (;;) {
        const ssize_t n = recv(relay.node, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        const auto length = static_cast<size_t>(n);
        // Anything but a whole data packet makes no sense from the node and is skipped.
        if (length <= sizeof buffer && buffer[0] == static_cast<char>(SshdPacketKind::data))
            relay.to_caller.assign(buffer + 1, length - 1);
        return true;
    }
}

// Relays until the caller leaves or the node closes its end. The node's next
// packet is read only once libssh has flushed all output to the socket and
// the caller's window has room, so a caller who reads nothing fills the pair.
SshdRelayEnd sshd_relay(SshdRelay& relay) {
    SshdCaller& caller = relay.caller;
    const int caller_fd = ssh_get_fd(caller.session);
    for (;;) {
        sshd_relay_to_node(relay);
        if (caller.gone || !ssh_is_connected(caller.session) || !sshd_relay_to_caller(relay))
            return SshdRelayEnd::caller_left;
        const int flushed = ssh_blocking_flush(caller.session, 0);
        if (flushed == SSH_ERROR) return SshdRelayEnd::caller_left;
        const bool node_next =
            flushed == SSH_OK && relay.to_caller.empty() && ssh_channel_window_size(caller.channel) > 0;
        const bool to_node = !relay.node_deaf && (!caller.received.empty() || relay.sizes_sent != caller.sizes);
        const bool read_caller = caller.received.size() < SSHD_TO_NODE_MAX;
        pollfd fds[2] = {
            {caller_fd, static_cast<short>((read_caller ? POLLIN : 0) | (flushed == SSH_AGAIN ? POLLOUT : 0)), 0},
            {relay.node_hung_up && !node_next ? -1 : relay.node,
             static_cast<short>((node_next ? POLLIN : 0) | (to_node ? POLLOUT : 0)), 0},
        };
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLHUP) relay.node_hung_up = true;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && node_next && !sshd_relay_from_node(relay))
            return SshdRelayEnd::node_closed;
        if (fds[0].revents && ssh_event_dopoll(caller.event, 0) == SSH_ERROR) return SshdRelayEnd::caller_left;
    }
}

// The handshake on `caller_fd` with the key read from `key`; false, with
// `error` saying why, when it did not come to a shell.
bool sshd_protocol_open(SshdCaller& caller, int caller_fd, int key, const ServeLimits& limits, std::string& error) {
    ssh_key host_key = sshd_host_key_read(key);
    close(key);
    if (!host_key) {
        close(caller_fd);
        error = "the host key cannot be read";
        return false;
    }
    return sshd_caller_open(caller, caller_fd, host_key, limits.ssh_handshake_ms, error);
}

}  // namespace

void sshd_protocol_run(const SshdProtocolEnds& ends, const ServeLimits& limits) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != ends.node_pid) return;
    sshd_keep_only(ends);
    sshd_plain_signals();
    SshdCaller caller;
    std::string error;
    if (!sshd_protocol_open(caller, ends.caller, ends.key, limits, error)) {
        sshd_tell_node(ends.node, sshd_packet_refused(error));
        return;
    }
    SshdReady ready{caller.columns, caller.rows, caller.terminal_type, caller.user};
    if (!sshd_tell_node(ends.node, sshd_packet_ready(ready))) return;
    SshdRelay relay{caller, ends.node, caller.sizes};
    if (sshd_relay(relay) == SshdRelayEnd::node_closed) sshd_caller_say_and_close(caller, "", limits.close_drain_ms);
}

void sshd_protocol_turn_away(int caller_fd, int key, std::string_view message, const ServeLimits& limits) {
    SshdCaller caller;
    std::string error;
    if (sshd_protocol_open(caller, caller_fd, key, limits, error))
        sshd_caller_say_and_close(caller, message, limits.close_drain_ms);
}
