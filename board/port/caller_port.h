// What a node needs of its caller, whatever door the caller came by: bytes
// in, bytes out, a descriptor to wait on, the window size and terminal type
// as they are told, the hang-up, and whether output still waits to be
// delivered. Telnet, SSH and the web each implement it in their own folder;
// the node, the caller keys and the screen encoder sit above it and never
// know which door it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The send buffer of a caller's socket, fixed, so that the kernel does not
// grow it (to megabytes) for a caller who reads nothing: what waits there
// counts as undelivered, and a caller whose window has closed fills it in
// moments, so the unread limit runs from then on. Room for many frames of a prompt.
inline constexpr int CALLER_PORT_SEND_BUFFER_BYTES = 64 * 1024;

// The caller's window as the door has learnt it.
struct CallerWindow {
    uint16_t columns = 0;        // 0 while not told
    uint16_t rows = 0;
    std::string terminal_type;   // empty while not told
    bool settled = false;        // nothing more is to come of the door's opening negotiation
    uint32_t changes = 0;        // counts every size told, so a node sees a change since it last looked
};

struct CallerPort {
    CallerWindow window;

    CallerPort() = default;
    CallerPort(const CallerPort&) = delete;
    CallerPort& operator=(const CallerPort&) = delete;
    virtual ~CallerPort() = default;

    // The descriptor a node waits on: readable when the door has something
    // for the node (bytes, a window event, a hang-up), writable when queued
    // output can move on.
    virtual int port_descriptor() const = 0;

    // Takes what the caller sent, without waiting: at most `room` data bytes
    // appended to `data` (the rest stays with the door or the kernel, so a
    // flood waits there), window events into `window`. False once the caller
    // has hung up; bytes appended before still count.
    virtual bool port_receive(std::string& data, size_t room) = 0;

    // Takes `data` for the caller and moves on as much as can go without
    // waiting; false once the caller is gone.
    virtual bool port_send(std::string_view data) = 0;

    // Moves queued output on without waiting, once the descriptor turned
    // writable; false once the caller is gone.
    virtual bool port_flush() = 0;

    // Bytes taken by port_send that the door has not yet moved on; while
    // there are any, the node waits for the descriptor to turn writable.
    virtual size_t port_queued() const = 0;

    // True while output moved on has not all reached the caller (what the
    // kernel holds unsent or unacknowledged counts).
    virtual bool port_undelivered() const = 0;

    // True while the door holds bytes from the caller, or a window size it
    // told, that port_receive has not handed on yet and that its descriptor
    // no longer shows (the web door reads the page's messages on while it
    // sends): the node takes them instead of waiting on the descriptor for them.
    virtual bool port_holds_input() const { return false; }

    // When, in milliseconds on the node's clock, the door has timed work of
    // its own (a ping to send, a silent socket to drop); -1 for none.
    virtual int64_t port_deadline_ms() const { return -1; }

    // Does the door's timed work due at `now_ms`; false once the caller is gone.
    virtual bool port_service(int64_t now_ms) {
        (void)now_ms;
        return true;
    }

    // Ends the call: the last output is sent where the caller can still take
    // it (`caller_gone` false), the door says its closing, the connection closes.
    virtual void port_close(bool caller_gone) = 0;
};
