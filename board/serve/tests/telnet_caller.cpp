#include "telnet_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include <libtelnet.h>
#include <vterm.h>

#include "board/encoder/cp437_glyphs.h"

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
    while (size > 0) {
        const ssize_t n = send(socket, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

// Sends the NAWS report of the caller's window.
void caller_tell_window_size(TelnetCaller& caller) {
    const unsigned char size[4] = {
        static_cast<unsigned char>(caller.setup.columns >> 8), static_cast<unsigned char>(caller.setup.columns),
        static_cast<unsigned char>(caller.setup.rows >> 8), static_cast<unsigned char>(caller.setup.rows)};
    telnet_subnegotiation(caller.protocol, TELNET_TELOPT_NAWS, reinterpret_cast<const char*>(size), sizeof size);
}

// Hands data bytes to the screen; a CP437 terminal draws each byte from 0x80 up as its code page glyph.
void caller_show_data(TelnetCaller& caller, const char* bytes, size_t size) {
    if (caller.setup.utf8) {
        vterm_input_write(caller.terminal, bytes, size);
        return;
    }
    std::string glyphs;
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<uint8_t>(bytes[i]);
        if (byte < 0x80) glyphs.push_back(static_cast<char>(byte));
        else cp437_append_utf8(byte, glyphs);
    }
    vterm_input_write(caller.terminal, glyphs.data(), glyphs.size());
}

// The caller's protocol events: data to the screen, bytes to the socket, answers to the server's requests.
void caller_on_event(telnet_t* protocol, telnet_event_t* event, void* user_data) {
    TelnetCaller& caller = *static_cast<TelnetCaller*>(user_data);
    switch (event->type) {
    case TELNET_EV_DATA:
        caller.data.append(event->data.buffer, event->data.size);
        caller_show_data(caller, event->data.buffer, event->data.size);
        break;
    case TELNET_EV_SEND:
        caller_send_all(caller.socket, event->data.buffer, event->data.size);
        break;
    case TELNET_EV_WILL:
        caller.commands_seen += "WILL " + std::to_string(event->neg.telopt) + " ";
        break;
    case TELNET_EV_DO:
        caller.commands_seen += "DO " + std::to_string(event->neg.telopt) + " ";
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

// The PC colour of a terminal colour: ANSI order to PC order, bright kept.
uint8_t caller_pc_colour(const VTermColor& colour, uint8_t default_colour) {
    static constexpr std::array<uint8_t, 8> ANSI_TO_PC = {0, 4, 2, 6, 1, 5, 3, 7};
    if (!VTERM_COLOR_IS_INDEXED(&colour)) return default_colour;
    if ((colour.type & VTERM_COLOR_DEFAULT_MASK) != 0) return default_colour;
    const uint8_t index = colour.indexed.idx;
    return static_cast<uint8_t>(ANSI_TO_PC[index & 7] | (index & 8));
}

// Appends the UTF-8 bytes of a code point below U+10000.
void caller_append_utf8(char32_t point, std::string& out) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | point >> 6));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | point >> 12));
        out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

}  // namespace

// Frees the protocol and the screen and hangs up.
TelnetCaller::~TelnetCaller() {
    if (protocol) telnet_free(protocol);
    if (terminal) vterm_free(terminal);
    if (socket >= 0) close(socket);
}

int64_t caller_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool caller_connect(TelnetCaller& caller, int port, const CallerSetup& setup) {
    caller.setup = setup;
    caller.terminal = vterm_new(setup.rows, setup.columns);
    vterm_set_utf8(caller.terminal, 1);
    caller.screen = vterm_obtain_screen(caller.terminal);
    vterm_screen_reset(caller.screen, 1);
    caller.protocol = telnet_init(CALLER_TELNET_OPTIONS, caller_on_event, setup.negotiate ? 0 : TELNET_FLAG_PROXY, &caller);
    caller.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(caller.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(caller.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void caller_send(TelnetCaller& caller, std::string_view data) {
    telnet_send(caller.protocol, data.data(), data.size());
}

bool caller_pump(TelnetCaller& caller, int timeout_ms) {
    if (caller.closed) return false;
    pollfd fd{caller.socket, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(caller.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            telnet_recv(caller.protocol, buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            caller.closed = true;
            return false;
        }
        return true;
    }
}

bool caller_wait_closed(TelnetCaller& caller, int timeout_ms) {
    const int64_t deadline = caller_now_ms() + timeout_ms;
    while (!caller.closed) {
        const int64_t left = deadline - caller_now_ms();
        if (left <= 0) return false;
        caller_pump(caller, static_cast<int>(left));
    }
    return true;
}

ShownCell caller_cell(const TelnetCaller& caller, int column, int row) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(caller.screen, VTermPos{row, column}, &cell);
    ShownCell shown;
    shown.glyph = cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]);
    shown.foreground = caller_pc_colour(cell.fg, 7);
    shown.background = caller_pc_colour(cell.bg, 0);
    if (cell.attrs.reverse) std::swap(shown.foreground, shown.background);
    return shown;
}

void caller_cursor(const TelnetCaller& caller, int& column, int& row) {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(caller.terminal), &position);
    column = position.col;
    row = position.row;
}

std::string caller_row_text(const TelnetCaller& caller, int row) {
    std::string text;
    for (int column = 0; column < caller.setup.columns; ++column) caller_append_utf8(caller_cell(caller, column, row).glyph, text);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool caller_screen_contains(const TelnetCaller& caller, std::string_view text) {
    for (int row = 0; row < caller.setup.rows; ++row)
        if (caller_row_text(caller, row).find(text) != std::string::npos) return true;
    return false;
}
