// A telnet caller for the tests and the benchmark: libtelnet on the client
// side, the tests' libvterm terminal as its screen. It answers the server's
// negotiation as a terminal of a chosen size and type would (or not at all),
// and shows every data byte the server sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "test_terminal.h"

struct telnet_t;

struct CallerSetup {
    bool negotiate = true;              // false: the caller answers no negotiation
    uint16_t columns = 80;              // told with NAWS
    uint16_t rows = 24;
    std::string terminal_type = "XTERM";  // told with TTYPE
    bool utf8 = true;                   // the terminal reads UTF-8; false: single CP437 bytes
};

struct TelnetCaller {
    CallerSetup setup;
    TestTerminal screen;  // what the caller sees, setup.rows by setup.columns
    int socket = -1;
    telnet_t* protocol = nullptr;
    std::string data;           // every data byte received, in order
    std::string commands_seen;  // the server's negotiation, as "WILL 1 ", "DO 31 ", ...
    bool closed = false;        // the connection is closed, by the server or by caller_hang_up

    explicit TelnetCaller(const CallerSetup& setup = {});
    TelnetCaller(const TelnetCaller&) = delete;
    TelnetCaller& operator=(const TelnetCaller&) = delete;
    ~TelnetCaller();
};

// Connects to 127.0.0.1:port; false when the connection fails.
bool caller_connect(TelnetCaller& caller, int port);

// A plain socket connected to 127.0.0.1:`port`, that has said nothing; -1
// when it cannot connect.
int caller_dial(int port);

// Hangs up: the connection closes, what the screen shows stays.
void caller_hang_up(TelnetCaller& caller);

// Sends data bytes to the server (0xFF escaped) in one segment.
void caller_send(TelnetCaller& caller, std::string_view data);

// The caller's window changes to `columns` x `rows`: its screen takes the
// new size and the caller tells it with NAWS.
void caller_resize(TelnetCaller& caller, uint16_t columns, uint16_t rows);

// Reads what the server sends for up to `timeout_ms`, returning early once
// something arrived; false once the server has hung up and everything is read.
bool caller_pump(TelnetCaller& caller, int timeout_ms);

// Reads until `done(caller)` holds or `timeout_ms` passes; true when it held.
template <typename Done>
bool caller_wait_until(TelnetCaller& caller, int timeout_ms, Done done);

// Reads until the server hangs up or `timeout_ms` passes; true on hang-up.
bool caller_wait_closed(TelnetCaller& caller, int timeout_ms);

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
