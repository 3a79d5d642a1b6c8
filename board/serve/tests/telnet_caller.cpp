/*
 * Plays one telnet client over a loopback socket, without a thread of its own: what arrives is
 * looked at only while caller_pump runs. caller_pump hands raw bytes to libtelnet, which calls
 * caller_on_event before telnet_recv returns; data then goes to the record and the screen.
 * Everything outgoing, typed data and negotiation alike, comes back through the same handler as a
 * send event and is written to the socket there. caller_connect has to come first, since it
 * creates the protocol state the sending and reading functions use; caller_dial stands apart and
 * uses no TelnetCaller.
 */
#include "telnet_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <libtelnet.h>

namespace {

// A terminal's answers: it lets the server echo and suppress go-ahead, and
// tells its window size and type when asked.
const telnet_telopt_t CALLER_TELNET_OPTIONS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

// Writes all bytes to the socket, giving up when it fails.
void caller_send_all(int socket, const char* bytes, size_t size) {
    // send may take only part: if 4 of 10 bytes go out, the next round starts at byte 4 with 6
    // left.
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing after the server has closed would raise SIGPIPE, which by
        // default ends the whole process.
        const ssize_t n = send(socket, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

// Sends the NAWS report of the caller's window.
void caller_tell_window_size(TelnetCaller& caller) {
    // NAWS wants each size as 16 bits, high byte first: 80 x 24 becomes 0, 80, 0, 24, and 300
    // columns become 1, 44.
    const unsigned char size[4] = {
        static_cast<unsigned char>(caller.setup.columns >> 8), static_cast<unsigned char>(caller.setup.columns),
        static_cast<unsigned char>(caller.setup.rows >> 8), static_cast<unsigned char>(caller.setup.rows)};
    telnet_subnegotiation(caller.protocol, TELNET_TELOPT_NAWS, reinterpret_cast<const char*>(size), sizeof size);
}

// Hands data bytes to the screen, as a UTF-8 or a CP437 terminal reads them.
void caller_show_data(TelnetCaller& caller, std::string_view bytes) {
    if (caller.setup.utf8) {
        test_terminal_feed(caller.screen, bytes);
    } else {
        test_terminal_feed_cp437(caller.screen, bytes);
    }
}

// The caller's protocol events: data to the screen, bytes to the socket, answers to the server's requests.
void caller_on_event(telnet_t* protocol, telnet_event_t* event, void* user_data) {
    TelnetCaller& caller = *static_cast<TelnetCaller*>(user_data);
    switch (event->type) {
    case TELNET_EV_DATA:
        caller.data.append(event->data.buffer, event->data.size);
        caller_show_data(caller, std::string_view(event->data.buffer, event->data.size));
        break;
    case TELNET_EV_SEND:
        caller_send_all(caller.socket, event->data.buffer, event->data.size);
        break;
    case TELNET_EV_WILL:
        caller.commands_seen += "WILL " + std::to_string(event->neg.telopt) + " ";
        break;
    case TELNET_EV_DO:
        caller.commands_seen += "DO " + std::to_string(event->neg.telopt) + " ";
        // With negotiation off this event still arrives, so the setup is tested here too;
        // otherwise a silent caller would report its size.
        if (caller.setup.negotiate && event->neg.telopt == TELNET_TELOPT_NAWS) caller_tell_window_size(caller);
        break;
    case TELNET_EV_TTYPE:
        if (caller.setup.negotiate && event->ttype.cmd == TELNET_TTYPE_SEND)
            telnet_ttype_is(protocol, caller.setup.terminal_type.c_str());
        break;
    default:
        break;
    }
}

}  // namespace

// A caller with a blank screen of the setup's size, not yet connected.
TelnetCaller::TelnetCaller(const CallerSetup& setup) : setup(setup), screen(setup.rows, setup.columns) {
    // As the callers' terminals do: bold draws a dark colour in its bright half.
    vterm_state_set_bold_highbright(vterm_obtain_state(screen.terminal), 1);
}

// Frees the protocol and hangs up.
TelnetCaller::~TelnetCaller() {
    if (protocol) telnet_free(protocol);
    if (socket >= 0) close(socket);
}

int64_t caller_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int caller_dial(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

bool caller_connect(TelnetCaller& caller, int port) {
    // In proxy mode libtelnet reports negotiation as events but answers none of it, which keeps a
    // non-negotiating caller silent. The protocol keeps the address of `caller` for its events, so
    // the object must stay where it is.
    caller.protocol =
        telnet_init(CALLER_TELNET_OPTIONS, caller_on_event, caller.setup.negotiate ? 0 : TELNET_FLAG_PROXY, &caller);
    caller.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged.
    setsockopt(caller.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(caller.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void caller_hang_up(TelnetCaller& caller) {
    if (caller.socket >= 0) close(caller.socket);
    // The destructor tests for this -1; with the old number left here it would close a descriptor
    // that may since belong to something else.
    caller.socket = -1;
    caller.closed = true;
}

void caller_send(TelnetCaller& caller, std::string_view data) {
    telnet_send(caller.protocol, data.data(), data.size());
}

bool caller_pump(TelnetCaller& caller, int timeout_ms) {
    if (caller.closed) return false;
    pollfd fd{caller.socket, POLLIN, 0};
    // A time-out and a failed poll both return true, so true means "not known to be closed", not
    // that data came.
    if (poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    for (;;) {
        // Reads until the socket is drained; MSG_DONTWAIT makes the last recv return instead of
        // blocking past the time-out.
        const ssize_t n = recv(caller.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            telnet_recv(caller.protocol, buffer, static_cast<size_t>(n));
            continue;
        }
        // Zero is the server's orderly close. EAGAIN means drained, and after EINTR the rest waits
        // for the next pump; any other error counts as closed.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            caller.closed = true;
            return false;
        }
        return true;
    }
}

bool caller_wait_closed(TelnetCaller& caller, int timeout_ms) {
    // One deadline covers all rounds: with 1000 ms given and data after 300, the next pump gets
    // about 700.
    const int64_t deadline = caller_now_ms() + timeout_ms;
    while (!caller.closed) {
        const int64_t left = deadline - caller_now_ms();
        // A negative time-out must not reach poll, which would then wait without limit.
        if (left <= 0) return false;
        caller_pump(caller, static_cast<int>(left));
    }
    return true;
}

void caller_resize(TelnetCaller& caller, uint16_t columns, uint16_t rows) {
    // The setup changes first because the NAWS report is built from it, as is the answer to a
    // later request.
    caller.setup.columns = columns;
    caller.setup.rows = rows;
    vterm_set_size(caller.screen.terminal, rows, columns);
    caller_tell_window_size(caller);
}
