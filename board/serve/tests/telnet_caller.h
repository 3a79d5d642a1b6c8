// A telnet caller for the tests and the benchmark: libtelnet on the client
// side, libvterm as its screen. It answers the server's negotiation as a
// terminal of a chosen size and type would (or not at all), and shows every
// data byte the server sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct telnet_t;
struct VTerm;
struct VTermScreen;

struct CallerSetup {
    bool negotiate = true;              // false: the caller answers no negotiation
    uint16_t columns = 80;              // told with NAWS
    uint16_t rows = 24;
    std::string terminal_type = "XTERM";  // told with TTYPE
    bool utf8 = true;                   // the terminal reads UTF-8; false: single CP437 bytes
};

struct TelnetCaller {
    CallerSetup setup;
    int socket = -1;
    telnet_t* protocol = nullptr;
    VTerm* terminal = nullptr;
    VTermScreen* screen = nullptr;
    std::string data;           // every data byte received, in order
    std::string commands_seen;  // the server's negotiation, as "WILL 1 ", "DO 31 ", ...
    bool closed = false;        // the server hung up

    TelnetCaller() = default;
    TelnetCaller(const TelnetCaller&) = delete;
    TelnetCaller& operator=(const TelnetCaller&) = delete;
    ~TelnetCaller();
};

// What the caller's screen shows in one cell, as the PC would say it: the
// glyph (U+0020 for a blank) and the PC colours of foreground and background.
struct ShownCell {
    char32_t glyph = U' ';
    uint8_t foreground = 7;
    uint8_t background = 0;
};

// Connects to 127.0.0.1:port; false when the connection fails.
bool caller_connect(TelnetCaller& caller, int port, const CallerSetup& setup);

// Sends data bytes to the server (0xFF escaped) in one segment.
void caller_send(TelnetCaller& caller, std::string_view data);

// Reads what the server sends for up to `timeout_ms`, returning early once
// something arrived; false once the server has hung up and everything is read.
bool caller_pump(TelnetCaller& caller, int timeout_ms);

// Reads until `done(caller)` holds or `timeout_ms` passes; true when it held.
template <typename Done>
bool caller_wait_until(TelnetCaller& caller, int timeout_ms, Done done);

// Reads until the server hangs up or `timeout_ms` passes; true on hang-up.
bool caller_wait_closed(TelnetCaller& caller, int timeout_ms);

// The cell at a 0-based column and row of the caller's screen.
ShownCell caller_cell(const TelnetCaller& caller, int column, int row);

// The caller's cursor: 0-based column and row.
void caller_cursor(const TelnetCaller& caller, int& column, int& row);

// The text of one row of the caller's screen, trailing blanks dropped (UTF-8).
std::string caller_row_text(const TelnetCaller& caller, int row);

// True when any row of the screen contains `text`.
bool caller_screen_contains(const TelnetCaller& caller, std::string_view text);

// Milliseconds since an arbitrary start, for deadlines.
int64_t caller_now_ms();

template <typename Done>
bool caller_wait_until(TelnetCaller& caller, int timeout_ms, Done done) {
    const int64_t deadline = caller_now_ms() + timeout_ms;
    while (!done(caller)) {
        const int64_t left = deadline - caller_now_ms();
        if (left <= 0) return false;
        if (!caller_pump(caller, static_cast<int>(left))) return done(caller);
    }
    return true;
}
