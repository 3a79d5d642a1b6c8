#include "board/ssh/sshd_front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "board/confine/confine_front.h"
#include "board/port/front_process.h"
#include "board/port/serve_address.h"
#include "board/ssh/sshd_caller.h"
#include "board/ssh/sshd_handoff.h"
#include "board/ssh/sshd_host_key.h"
#include "board/ssh/sshd_packet.h"
#include "board/ssh/sshd_wait.h"
#include "board/port/proxy_header.h"

namespace {

// The caller's bytes held for a node that is slow to take them; beyond it the
// caller's session is not read, so a flood waits in the kernel and the caller's window.
constexpr size_t SSHD_TO_NODE_MAX = 64 * 1024;
// The caller's output written on the channel that the caller has not yet
// confirmed by opening its window again, beyond which the node's next packet
// waits: a caller who reads nothing holds up its node soon, whatever window
// it offered, and the node counts it toward --limit unread. Clients confirm
// well before it (OpenSSH after 96 KiB read).
constexpr uint32_t SSHD_UNCONFIRMED_MAX = 128 * 1024;
// The caller's socket's send buffer, fixed, so that the kernel does not grow
// it for a caller who reads nothing (as for telnet callers).
constexpr int SSHD_CALLER_SEND_BYTES = 64 * 1024;
// The node's end of the packet pair sends at most this much ahead of the
// front: what the front does not take fills it soon, and the node sees its
// output wait.
constexpr int SSHD_NODE_SEND_BYTES = 32 * 1024;
// Callers in their handshake at once; more wait in the listen queue, so a
// flood of connections that never finish costs a bounded amount of memory.
constexpr size_t SSHD_FRONT_HANDSHAKES_MAX = 256;
// Of those, the most one address holds at once: a caller beyond its
// address's share is refused at once, so that connections from one address
// that never finish cannot keep every other caller waiting.
constexpr size_t SSHD_FRONT_HANDSHAKES_PER_ADDRESS = SSHD_FRONT_HANDSHAKES_MAX / 8;
// The node's packets one call relays in a turn before the others have theirs.
constexpr int SSHD_FRONT_PACKETS_A_TURN = 16;
// Events taken from epoll at once.
constexpr int SSHD_FRONT_EVENTS = 64;
// Room on the server's end of the socket, so that a burst of callers is handed at once.
constexpr int SSHD_FRONT_SOCKET_BYTES = 1 << 20;
// Out of descriptors, the listener waits at most this long for a call's end to free one.
constexpr int SSHD_FRONT_SHORT_PAUSE_MS = 1000;

// Where a call is: a load balancer's PROXY header (with --proxy-protocol),
// its key exchange, its log-in and channel requests up to the shell, the
// relay with its node, and the close said to the caller.
enum class SshdCallState : uint8_t { proxy_header, key_exchange, opening, relaying, closing };

// Which descriptor of the front an epoll event is for: the low bit of its
// key (the listener and the server's socket have call id 0).
enum SshdWatchEnd : uint64_t { SSHD_CALLER_END = 0, SSHD_NODE_END = 1 };
constexpr uint64_t SSHD_LISTENER_KEY = 0;
constexpr uint64_t SSHD_SERVER_KEY = 1;

// One caller in the front.
struct SshdCall {
    uint64_t id = 0;
    SshdCallState state = SshdCallState::key_exchange;
    SshdCaller caller;
    int socket = -1;              // the caller's connection; the session owns it once it has one
    int node = -1;                // the front's end of the packet pair, once handed
    std::string peer;             // the connection's address, or the caller's own from its PROXY header
    std::string header;           // the PROXY header's bytes read so far
    std::string share;            // the address whose share of handshakes the call holds; empty when none
    SshdDeadline accepted{};
    SshdDeadline deadline{};      // the handshake's end, then the close's
    uint32_t sizes_sent = 0;      // the caller's size count the node has been told up to
    uint32_t window_high = 0;     // the widest the caller's window has been seen
    std::string to_caller;        // a node's data packet not yet all written on the channel
    bool node_deaf = false;       // the node takes nothing more (it closed its end)
    bool node_hung_up = false;    // the pair's both ends are shut; what the node sent is still read
    uint32_t caller_watch = 0;    // the events epoll watches on each descriptor
    uint32_t node_watch = 0;
    bool node_watched = false;
};

struct SshdFront {
    ssh_bind bind = nullptr;
    int listener = -1;
    int server = -1;
    int epoll = -1;
    ServeLimits limits;
    SshdFrontOptions options;
    std::unordered_map<uint64_t, std::unique_ptr<SshdCall>> calls;
    std::unordered_map<std::string, size_t> shares;  // handshakes going on, by the caller's address
    std::set<std::pair<SshdDeadline, uint64_t>> timers;  // the calls in their handshake or close, by deadline
    std::deque<PortMessage> handoffs;  // messages for the server not yet sent, each with its descriptor
    std::vector<uint64_t> again;  // calls to take another turn at once: their node has hung up with packets left
    size_t handshakes = 0;
    uint64_t next_id = 1;
    bool listening = false;       // the listener is watched
    bool out_of_files = false;    // accept found no descriptor left: the listener waits for one, until `listen_again`
    SshdDeadline listen_again{};
    PortFrontSpare spare;         // let go while the front is out of descriptors
    bool short_told = false;      // the server's log has said so; it says it again once every waiting caller was taken
    bool server_watch_out = false;
    bool server_gone = false;     // the server closed its end: it stops, and takes no more callers
};

// Adds, changes or drops what epoll watches on `fd` for `key`; `watched` is
// what it watched until now, `added` whether it is in the set at all.
void sshd_front_watch(SshdFront& front, int fd, uint64_t key, uint32_t events, uint32_t& watched, bool& added) {
    if (added && events == watched) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    epoll_ctl(front.epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    watched = events;
    added = true;
}

// Takes `fd` out of the epoll set.
void sshd_front_unwatch(SshdFront& front, int fd, bool& added) {
    if (added) epoll_ctl(front.epoll, EPOLL_CTL_DEL, fd, nullptr);
    added = false;
}

// The epoll key of a call's end.
uint64_t sshd_front_key(const SshdCall& call, SshdWatchEnd end) {
    return (call.id << 1) | end;
}

// Watches the caller's connection for `events`.
void sshd_front_watch_caller(SshdFront& front, SshdCall& call, uint32_t events) {
    bool added = true;
    sshd_front_watch(front, call.socket, sshd_front_key(call, SSHD_CALLER_END), events, call.caller_watch, added);
}

// Milliseconds since `start`.
uint32_t sshd_front_ms_since(SshdDeadline start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<uint32_t>(std::clamp<int64_t>(ms.count(), 0, UINT32_MAX));
}

// Watches the listener while the front takes more handshakes and has descriptors to take them with.
void sshd_front_listen(SshdFront& front) {
    const bool wanted = front.handshakes < SSHD_FRONT_HANDSHAKES_MAX && !front.out_of_files && !front.server_gone;
    if (wanted == front.listening) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = SSHD_LISTENER_KEY;
    epoll_ctl(front.epoll, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, front.listener, &event);
    front.listening = wanted;
}

// A descriptor of the front's is free again, or its wait for one is over:
// the listener is watched again, once the front has its spare descriptors
// back; until then it waits on, at most SSHD_FRONT_SHORT_PAUSE_MS more.
void sshd_front_resume(SshdFront& front) {
    if (front.out_of_files && !port_front_spare_take(front.spare)) {
        front.listen_again = sshd_deadline(SSHD_FRONT_SHORT_PAUSE_MS);
        return;
    }
    front.out_of_files = false;
    sshd_front_listen(front);
}

// Sends the server what waits for it as far as its socket takes; each
// descriptor passed along is closed, which frees it.
void sshd_front_send(SshdFront& front) {
    while (!front.handoffs.empty() && !front.server_gone) {
        const PortMessage& message = front.handoffs.front();
        // A server that is gone shows as its end's hang-up, which the loop takes.
        if (!port_message_send(front.server, message, MSG_DONTWAIT)) break;
        const bool freed = message.descriptor >= 0;
        if (freed) close(message.descriptor);
        front.handoffs.pop_front();
        if (freed) sshd_front_resume(front);
    }
    const bool out = !front.handoffs.empty();
    if (out == front.server_watch_out || front.server_gone) return;
    epoll_event event{};
    event.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    event.data.u64 = SSHD_SERVER_KEY;
    epoll_ctl(front.epoll, EPOLL_CTL_MOD, front.server, &event);
    front.server_watch_out = out;
}

// Queues a message for the server (board/ssh/sshd_handoff.h), whose descriptor the front closes once it is sent.
void sshd_front_tell_server(SshdFront& front, PortMessage message) {
    if (front.server_gone) {
        if (message.descriptor >= 0) close(message.descriptor);
        return;
    }
    front.handoffs.push_back(std::move(message));
    sshd_front_send(front);
}

// Drops the call's deadline.
void sshd_front_untime(SshdFront& front, SshdCall& call) {
    front.timers.erase({call.deadline, call.id});
}

// Gives the call a deadline `limit_ms` from now.
void sshd_front_time(SshdFront& front, SshdCall& call, int limit_ms) {
    sshd_front_untime(front, call);
    call.deadline = sshd_deadline(limit_ms);
    front.timers.insert({call.deadline, call.id});
}

// True while the call is in its handshake.
bool sshd_front_in_handshake(const SshdCall& call) {
    return call.state == SshdCallState::proxy_header || call.state == SshdCallState::key_exchange ||
           call.state == SshdCallState::opening;
}

// Counts the call's handshake in its address's share; false when the share is taken.
bool sshd_front_share_take(SshdFront& front, SshdCall& call) {
    if (!front.options.address_share) return true;
    const std::string host = serve_address_host(call.peer);
    size_t& held = front.shares[host];
    if (held >= SSHD_FRONT_HANDSHAKES_PER_ADDRESS) return false;
    ++held;
    call.share = host;
    return true;
}

// Gives the call's handshake back to its address's share, once.
void sshd_front_share_release(SshdFront& front, SshdCall& call) {
    if (call.share.empty()) return;
    const auto held = front.shares.find(call.share);
    if (held != front.shares.end() && --held->second == 0) front.shares.erase(held);
    call.share.clear();
}

// Ends the call: the session is freed (which closes the caller's
// connection; before it has one, the front closes it) and the pair's end
// closed, which tells the node the call is over.
void sshd_front_end(SshdFront& front, SshdCall& call) {
    sshd_front_untime(front, call);
    if (sshd_front_in_handshake(call)) --front.handshakes;
    sshd_front_share_release(front, call);
    if (call.socket >= 0) epoll_ctl(front.epoll, EPOLL_CTL_DEL, call.socket, nullptr);
    if (call.socket >= 0 && call.caller.session == nullptr) close(call.socket);
    sshd_front_unwatch(front, call.node, call.node_watched);
    if (call.node >= 0) close(call.node);
    front.calls.erase(call.id);
    sshd_front_resume(front);
}

// Refuses a caller in its handshake: the server logs it with `reason`.
void sshd_front_refuse(SshdFront& front, SshdCall& call, const std::string& reason) {
    sshd_front_tell_server(front, sshd_handoff_refused(call.peer, reason, sshd_front_ms_since(call.accepted)));
    sshd_front_end(front, call);
}

// Watches the caller while the handshake goes on: for its next bytes, and
// for room when libssh holds output the socket has not taken.
void sshd_front_await_caller(SshdFront& front, SshdCall& call) {
    sshd_caller_ack_at_once(call.caller);
    const bool unsent = ssh_blocking_flush(call.caller.session, 0) == SSH_AGAIN;
    sshd_front_watch_caller(front, call, EPOLLIN | (unsent ? EPOLLOUT : 0u));
}

void sshd_front_relay(SshdFront& front, SshdCall& call, bool caller_ready);

// Hands the caller who asked for its shell to the server: the ready packet,
// with the server's end of a new packet pair, on which the relay starts.
void sshd_front_hand(SshdFront& front, SshdCall& call) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        sshd_front_refuse(front, call, "no packet pair for the call");
        return;
    }
    const SshdCaller& caller = call.caller;
    const std::string ready =
        sshd_packet_ready(SshdReady{caller.columns, caller.rows, caller.terminal_type, caller.user});
    // The server's end blocks as a node's port expects; only the front's own end never does.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &SSHD_NODE_SEND_BYTES, sizeof SSHD_NODE_SEND_BYTES);
    sshd_front_untime(front, call);
    --front.handshakes;
    sshd_front_share_release(front, call);
    sshd_front_listen(front);
    call.state = SshdCallState::relaying;
    call.node = ends[0];
    call.sizes_sent = caller.sizes;
    sshd_front_tell_server(front, sshd_handoff_handed(call.peer, ready, sshd_front_ms_since(call.accepted), ends[1]));
    sshd_front_relay(front, call, false);
}

// The log-in and channel requests, up to the shell request.
void sshd_front_open(SshdFront& front, SshdCall& call) {
    SshdCaller& caller = call.caller;
    const bool connected = sshd_caller_pump(caller);
    if (caller.shell) {
        sshd_front_hand(front, call);
        return;
    }
    if (!connected || caller.gone) {
        sshd_front_refuse(front, call, sshd_caller_no_shell_reason(caller, "the caller left during the handshake"));
        return;
    }
    sshd_front_await_caller(front, call);
}

// The key exchange, then the opening with what has come already.
void sshd_front_key_exchange(SshdFront& front, SshdCall& call) {
    std::string error;
    const SshdStep step = sshd_caller_key_exchange(call.caller, error);
    if (step == SshdStep::failed) {
        sshd_front_refuse(front, call, error);
    } else if (step == SshdStep::waiting) {
        sshd_front_await_caller(front, call);
    } else {
        call.state = SshdCallState::opening;
        sshd_front_open(front, call);
    }
}

// Accept found no descriptor left (`error`): the waiting callers stay
// queued, and the listener unwatched (epoll would tell of them at once
// again) until a call's end frees a descriptor or SSHD_FRONT_SHORT_PAUSE_MS
// has passed; the spare descriptors are let go meanwhile. The server's log
// says so once, not for each caller.
void sshd_front_short(SshdFront& front, int error) {
    port_front_spare_free(front.spare);
    front.out_of_files = true;
    front.listen_again = sshd_deadline(SSHD_FRONT_SHORT_PAUSE_MS);
    if (!front.short_told) sshd_front_tell_server(front, sshd_handoff_note(port_front_short_note("SSH", error)));
    front.short_told = true;
    sshd_front_listen(front);
}

// Starts the SSH handshake of a caller whose address is known, unless its
// address holds its share of handshakes already.
void sshd_front_begin(SshdFront& front, SshdCall& call) {
    if (!sshd_front_share_take(front, call)) {
        sshd_front_refuse(front, call, "its address holds its share of handshakes");
        return;
    }
    sshd_front_time(front, call, front.limits.ssh_handshake_ms);
    call.state = SshdCallState::key_exchange;
    if (!sshd_caller_accept(call.caller, front.bind, call.socket)) {
        call.socket = -1;
        sshd_front_refuse(front, call, "cannot take the connection");
        return;
    }
    sshd_front_key_exchange(front, call);
}

// Reads the load balancer's PROXY header, as far as it has come, and not a
// byte beyond it; once it is whole, the caller's own address is the call's
// and its handshake begins. A connection that sends anything else is refused.
void sshd_front_proxy_header(SshdFront& front, SshdCall& call) {
    for (;;) {
        const ProxyHeader header = proxy_header_parse(call.header);
        if (header.verdict == ProxyVerdict::invalid) {
            sshd_front_refuse(front, call, "no PROXY header");
            return;
        }
        if (header.verdict == ProxyVerdict::valid) {
            if (!header.source.empty()) call.peer = header.source;
            std::string().swap(call.header);
            sshd_front_begin(front, call);
            return;
        }
        char chunk[PROXY_HEADER_MAX];
        const size_t wanted = std::min(proxy_header_wanted(call.header), sizeof chunk);
        const ssize_t n = recv(call.socket, chunk, wanted, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            sshd_front_refuse(front, call, "no PROXY header");
            return;
        }
        call.header.append(chunk, static_cast<size_t>(n));
    }
}

// Takes every caller waiting at the listener, while the front takes more handshakes.
void sshd_front_accept(SshdFront& front) {
    while (front.handshakes < SSHD_FRONT_HANDSHAKES_MAX && !front.server_gone) {
        int socket = -1;
        std::string peer;
        if (!serve_address_accept(front.listener, socket, peer)) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE) sshd_front_short(front, error);
            // Every waiting caller is taken: a shortage to come is said again.
            if (error == EAGAIN || error == EWOULDBLOCK) front.short_told = false;
            return;
        }
        const int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &SSHD_CALLER_SEND_BYTES, sizeof SSHD_CALLER_SEND_BYTES);
        fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
        auto owned = std::make_unique<SshdCall>();
        SshdCall& call = *owned;
        call.id = front.next_id++;
        call.socket = socket;
        call.peer = peer;
        call.accepted = std::chrono::steady_clock::now();
        front.calls.emplace(call.id, std::move(owned));
        ++front.handshakes;
        sshd_front_listen(front);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = sshd_front_key(call, SSHD_CALLER_END);
        epoll_ctl(front.epoll, EPOLL_CTL_ADD, socket, &event);
        call.caller_watch = EPOLLIN;
        if (!front.options.proxy_protocol) {
            sshd_front_begin(front, call);
            continue;
        }
        call.state = SshdCallState::proxy_header;
        sshd_front_time(front, call, front.limits.proxy_header_ms);
        sshd_front_proxy_header(front, call);
    }
}

// Sends the node the caller's bytes and window size as far as the pair takes them.
void sshd_front_to_node(SshdCall& call) {
    std::string& bytes = call.caller.received;
    if (call.node_deaf) bytes.clear();
    size_t sent = 0;
    while (sent < bytes.size()) {
        const size_t length = std::min(bytes.size() - sent, SSHD_PACKET_DATA_MAX);
        if (!sshd_packet_send_data(call.node, std::string_view(bytes).substr(sent, length))) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                call.node_deaf = true;
                sent = bytes.size();
            }
            break;
        }
        sent += length;
    }
    bytes.erase(0, sent);
    if (!bytes.empty() || call.node_deaf || call.sizes_sent == call.caller.sizes) return;
    if (sshd_packet_send_size(call.node, call.caller.columns, call.caller.rows))
        call.sizes_sent = call.caller.sizes;
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
        call.node_deaf = true;
}

// Writes on the channel as much of the node's bytes as the caller's window
// takes; false when the connection is gone.
bool sshd_front_to_caller(SshdCall& call) {
    const uint32_t window = ssh_channel_window_size(call.caller.channel);
    if (call.to_caller.empty() || window == 0) return true;
    const auto length = static_cast<uint32_t>(std::min<size_t>(call.to_caller.size(), window));
    const int written = ssh_channel_write(call.caller.channel, call.to_caller.data(), length);
    if (written < 0) return false;
    call.to_caller.erase(0, static_cast<size_t>(written));
    return true;
}

// The bytes written on the channel that the caller has not yet confirmed:
// how far its window is below the widest it has been.
uint32_t sshd_front_unconfirmed(SshdCall& call) {
    const uint32_t window = ssh_channel_window_size(call.caller.channel);
    call.window_high = std::max(call.window_high, window);
    return call.window_high - window;
}

// How taking the node's next packet went.
enum class SshdNodeRead : uint8_t { taken, none, closed };

// Takes the node's next packet, without waiting.
SshdNodeRead sshd_front_from_node(SshdCall& call) {
    SshdPacket packet;
    const PortRead read = sshd_packet_read(call.node, SshdPacketEnd::front, packet);
    if (read == PortRead::none) return SshdNodeRead::none;
    if (read == PortRead::closed || read == PortRead::failed) return SshdNodeRead::closed;
    // Anything but a whole data packet makes no sense from the node and is skipped.
    if (read == PortRead::taken) call.to_caller.assign(packet.data);
    return SshdNodeRead::taken;
}

// Moves the close on: what libssh holds goes out, and the call ends once
// the caller has closed its side (until then its unread bytes would turn
// our close into a reset that drops the last output) or the close's time is up.
void sshd_front_close(SshdFront& front, SshdCall& call, bool caller_ready) {
    SshdCaller& caller = call.caller;
    if (caller_ready && !sshd_caller_pump(caller)) {
        sshd_front_end(front, call);
        return;
    }
    const int flushed = ssh_blocking_flush(caller.session, 0);
    if (flushed == SSH_ERROR || !ssh_is_connected(caller.session)) {
        sshd_front_end(front, call);
        return;
    }
    sshd_front_watch_caller(front, call, EPOLLIN | (flushed == SSH_AGAIN ? EPOLLOUT : 0u));
}

// The node has closed its end after its last output: the front says the
// end of the call to the caller and waits, at most --limit close-drain, for
// the caller to close. The pair's end stays open until then: the node waits
// for its close to know the caller has been told.
void sshd_front_begin_close(SshdFront& front, SshdCall& call) {
    call.state = SshdCallState::closing;
    sshd_front_unwatch(front, call.node, call.node_watched);
    sshd_caller_end_channel(call.caller);
    sshd_front_time(front, call, front.limits.close_drain_ms);
    sshd_front_close(front, call, false);
}

// One turn of the relay between the caller's session and the node's pair
// end. The node's next packet is read only once libssh has flushed all
// output to the socket, the caller's window has room and the caller has
// confirmed all but SSHD_UNCONFIRMED_MAX of what it was sent, so a caller
// who reads nothing fills the pair.
void sshd_front_relay(SshdFront& front, SshdCall& call, bool caller_ready) {
    SshdCaller& caller = call.caller;
    if (caller_ready && !sshd_caller_pump(caller)) {
        sshd_front_end(front, call);
        return;
    }
    int flushed = SSH_OK;
    bool window_open = false;
    for (int turn = 0;; ++turn) {
        sshd_front_to_node(call);
        if (caller.gone || !ssh_is_connected(caller.session) || !sshd_front_to_caller(call)) {
            sshd_front_end(front, call);
            return;
        }
        flushed = ssh_blocking_flush(caller.session, 0);
        if (flushed == SSH_ERROR) {
            sshd_front_end(front, call);
            return;
        }
        window_open = flushed == SSH_OK && ssh_channel_window_size(caller.channel) > 0 &&
                      sshd_front_unconfirmed(call) < SSHD_UNCONFIRMED_MAX;
        if (!window_open || turn == SSHD_FRONT_PACKETS_A_TURN) break;
        // The flush may have taken the caller's window adjust from the
        // socket while bytes waited for it: they go first, as no event will tell of it again.
        if (!call.to_caller.empty()) continue;
        const SshdNodeRead read = sshd_front_from_node(call);
        if (read == SshdNodeRead::closed) {
            sshd_front_begin_close(front, call);
            return;
        }
        if (read == SshdNodeRead::none) break;
    }
    const bool node_next = window_open && call.to_caller.empty();
    // Bytes the open window takes, left at the end of a turn: the next turn comes at once.
    if (window_open && !call.to_caller.empty()) front.again.push_back(call.id);
    const bool to_node = !call.node_deaf && (!caller.received.empty() || call.sizes_sent != caller.sizes);
    const bool read_caller = caller.received.size() < SSHD_TO_NODE_MAX;
    sshd_front_watch_caller(front, call, (read_caller ? EPOLLIN : 0u) | (flushed == SSH_AGAIN ? EPOLLOUT : 0u));
    if (call.node_hung_up) {
        // No wait on the pair ends this: what the node left is read on the next turn.
        if (node_next) front.again.push_back(call.id);
        return;
    }
    const uint32_t node_events = (node_next ? EPOLLIN : 0u) | (to_node ? EPOLLOUT : 0u);
    sshd_front_watch(front, call.node, sshd_front_key(call, SSHD_NODE_END), node_events, call.node_watch,
                     call.node_watched);
}

// A turn of the call for what happened on one of its descriptors.
void sshd_front_turn(SshdFront& front, SshdCall& call, bool caller_ready) {
    switch (call.state) {
    case SshdCallState::proxy_header: sshd_front_proxy_header(front, call); break;
    case SshdCallState::key_exchange: sshd_front_key_exchange(front, call); break;
    case SshdCallState::opening: sshd_front_open(front, call); break;
    case SshdCallState::relaying: sshd_front_relay(front, call, caller_ready); break;
    case SshdCallState::closing: sshd_front_close(front, call, caller_ready); break;
    }
}

// A call whose deadline has passed: a handshake is refused, a close is over.
void sshd_front_expire(SshdFront& front, SshdCall& call) {
    front.timers.erase({call.deadline, call.id});
    if (call.state == SshdCallState::proxy_header)
        sshd_front_refuse(front, call, "no PROXY header");
    else if (call.state == SshdCallState::key_exchange)
        sshd_front_refuse(front, call, "handshake not finished in time");
    else if (call.state == SshdCallState::opening)
        sshd_front_refuse(front, call, sshd_caller_no_shell_reason(call.caller, "no shell request in time"));
    else
        sshd_front_end(front, call);
}

// The call of `id`, or null when it has ended.
SshdCall* sshd_front_find(SshdFront& front, uint64_t id) {
    const auto found = front.calls.find(id);
    return found == front.calls.end() ? nullptr : found->second.get();
}

// Milliseconds until the next deadline (a call's, or the end of the
// listener's wait for a descriptor), for epoll_wait; -1 when there is none.
int sshd_front_timeout(const SshdFront& front) {
    if (!front.again.empty()) return 0;
    if (front.timers.empty() && !front.out_of_files) return -1;
    SshdDeadline next = front.out_of_files ? front.listen_again : SshdDeadline::max();
    if (!front.timers.empty()) next = std::min(next, front.timers.begin()->first);
    return std::max(1, sshd_ms_left(next));
}

// The server has closed its end, as it does when it stops: the front takes
// no more callers and drops those in their handshake and those the server
// was not yet told of; the calls it relays go on until their nodes have
// said their farewells and closed, then the front ends.
void sshd_front_serve_no_more(SshdFront& front) {
    front.server_gone = true;
    epoll_ctl(front.epoll, EPOLL_CTL_DEL, front.server, nullptr);
    if (front.listening) epoll_ctl(front.epoll, EPOLL_CTL_DEL, front.listener, nullptr);
    front.listening = false;
    close(front.listener);
    for (const PortMessage& message : front.handoffs)
        if (message.descriptor >= 0) close(message.descriptor);
    front.handoffs.clear();
    std::vector<SshdCall*> opening;
    for (auto& [id, call] : front.calls)
        if (sshd_front_in_handshake(*call)) opening.push_back(call.get());
    for (SshdCall* call : opening) sshd_front_end(front, *call);
}

// Takes what one epoll event says.
void sshd_front_event(SshdFront& front, const epoll_event& event) {
    const uint64_t key = event.data.u64;
    if (key == SSHD_LISTENER_KEY) {
        sshd_front_accept(front);
        return;
    }
    if (key == SSHD_SERVER_KEY) {
        char byte;
        const ssize_t n = recv(front.server, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            sshd_front_serve_no_more(front);
        else if (event.events & EPOLLOUT)
            sshd_front_send(front);
        return;
    }
    SshdCall* call = sshd_front_find(front, key >> 1);
    if (call == nullptr) return;
    const bool node_end = (key & 1) == SSHD_NODE_END;
    if (node_end && (event.events & (EPOLLHUP | EPOLLERR))) {
        // Both ends of the pair are shut: epoll would tell it again and again, so the pair leaves the set.
        call->node_hung_up = true;
        sshd_front_unwatch(front, call->node, call->node_watched);
    }
    sshd_front_turn(front, *call, !node_end);
}

// The front's loop until the server is gone.
void sshd_front_loop(SshdFront& front) {
    epoll_event server{};
    server.events = EPOLLIN;
    server.data.u64 = SSHD_SERVER_KEY;
    epoll_ctl(front.epoll, EPOLL_CTL_ADD, front.server, &server);
    sshd_front_listen(front);
    epoll_event events[SSHD_FRONT_EVENTS];
    while (!front.server_gone || !front.calls.empty()) {
        const int n = epoll_wait(front.epoll, events, SSHD_FRONT_EVENTS, sshd_front_timeout(front));
        for (int i = 0; i < n; ++i) sshd_front_event(front, events[i]);
        std::vector<uint64_t> again;
        again.swap(front.again);
        for (const uint64_t id : again)
            if (SshdCall* call = sshd_front_find(front, id)) sshd_front_turn(front, *call, false);
        while (!front.timers.empty() && sshd_ms_left(front.timers.begin()->first) == 0)
            if (SshdCall* call = sshd_front_find(front, front.timers.begin()->second))
                sshd_front_expire(front, *call);
            else
                front.timers.erase(front.timers.begin());
        if (front.out_of_files && sshd_ms_left(front.listen_again) == 0) sshd_front_resume(front);
    }
}

// Closes every descriptor from 3 up but those of `kept`.
void sshd_front_keep_only(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned int from = 3;
    for (const int fd : kept) {
        if (fd < 0 || static_cast<unsigned int>(fd) < from) continue;
        if (static_cast<unsigned int>(fd) > from) close_range(from, static_cast<unsigned int>(fd) - 1, 0);
        from = static_cast<unsigned int>(fd) + 1;
    }
    close_range(from, ~0u, 0);
}

// Reads now what libssh and its crypto would read from files at the first
// caller (libssh's server configuration, OpenSSL's), then confines the front
// (board/confine/confine_front.h). A kernel that refuses leaves it unconfined,
// which the server's log says.
void sshd_front_confine(SshdFront& front) {
    ssh_bind_options_parse_config(front.bind, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::string error;
    if (!confine_front_enter(front.listener, error))
        sshd_front_tell_server(front, sshd_handoff_note("the SSH front runs unconfined: " + error));
}

// The front's process from its start to its end.
[[noreturn]] void sshd_front_serve(int listener, int key, int server, const ServeLimits& limits,
                                   const SshdFrontOptions& options) {
    SshdFront front;
    front.limits = limits;
    front.options = options;
    front.listener = listener;
    front.server = server;
    front.epoll = epoll_create1(EPOLL_CLOEXEC);
    ssh_key host_key = sshd_host_key_read(key);
    close(key);
    front.bind = ssh_bind_new();
    if (!host_key || !front.bind || front.epoll < 0 ||
        ssh_bind_options_set(front.bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK)
        _exit(1);
    port_front_spare_take(front.spare);
    sshd_front_confine(front);
    sshd_front_loop(front);
    _exit(0);
}

}  // namespace

bool sshd_front_start(int listener, int key, const ServeLimits& limits, const SshdFrontOptions& options,
                      SshdFrontProcess& front, std::string& error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("cannot open the SSH front's socket: ") + std::strerror(errno);
        return false;
    }
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &SSHD_FRONT_SOCKET_BYTES, sizeof SSHD_FRONT_SOCKET_BYTES);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &SSHD_FRONT_SOCKET_BYTES, sizeof SSHD_FRONT_SOCKET_BYTES);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!port_front_enter(parent)) _exit(0);
        prctl(PR_SET_NAME, "board-ssh");
        close(ends[0]);
        sshd_front_keep_only({listener, key, ends[1]});
        const int listener_flags = fcntl(listener, F_GETFL);
        fcntl(listener, F_SETFL, listener_flags | O_NONBLOCK);
        sshd_front_serve(listener, key, ends[1], limits, options);
    }
    close(ends[1]);
    if (pid < 0) {
        error = std::string("cannot start the SSH front: ") + std::strerror(errno);
        close(ends[0]);
        return false;
    }
    front.pid = pid;
    front.socket = ends[0];
    return true;
}
