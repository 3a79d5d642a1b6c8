// What every reader of the codec (board/port/port_message.h) is to refuse,
// made from a message it takes, for the tests of each boundary's reader:
// the same spoilt forms for every reader, which adds those of its own
// fields to its one table.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/port/descriptor_passing.h"
#include "board/port/port_message.h"

// A message as it travels, for a reader to refuse.
struct PortBadMessage {
    std::string name;         // what is wrong with it
    std::string bytes;
    bool descriptor = false;  // a descriptor goes with it
};

// A bad message of `message` as it travels: `name` says what is wrong with it.
inline PortBadMessage port_bad(std::string name, const PortMessage& message, bool descriptor) {
    return {std::move(name), port_message_encode(message), descriptor};
}

// The spoilt forms of `message`, which its reader takes with a descriptor
// when `descriptor` and without one otherwise: cut short, a byte long,
// longer than any message, of a type no reader takes, with a field fewer
// or more, and without its descriptor or with one it does not take.
inline std::vector<PortBadMessage> port_bad_messages(const PortMessage& message, bool descriptor) {
    const std::string whole = port_message_encode(message);
    const std::string kind = " (type " + std::to_string(message.type) + ")";
    PortMessage unknown = message;
    unknown.type = 0;
    PortMessage fewer = message;
    if (!fewer.fields.empty()) fewer.fields.pop_back();
    PortMessage more = message;
    more.fields.emplace_back("x");
    return {
        {"its head cut short" + kind, whole.substr(0, 6), descriptor},
        {"a byte short" + kind, whole.substr(0, whole.size() - 1), descriptor},
        {"a byte long" + kind, whole + "x", descriptor},
        {"longer than any message" + kind, whole + std::string(PORT_MESSAGE_MAX, 'x'), descriptor},
        port_bad("of a type no reader takes" + kind, unknown, descriptor),
        port_bad("a field fewer" + kind, fewer, descriptor),
        port_bad("a field more" + kind, more, descriptor),
        {(descriptor ? "without its descriptor" : "with a descriptor") + kind, whole, !descriptor},
    };
}

// Sends `bad` whole on `socket`, with the write end of a new pipe passed
// along when it takes a descriptor; the pipe's read end, which reads its
// end once the receiver has closed the descriptor (-1 with none, -2 when it could not be sent).
inline int port_bad_send(int socket, const PortBadMessage& bad) {
    int ends[2] = {-1, -1};
    if (bad.descriptor && pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -2;
    const iovec part{const_cast<char*>(bad.bytes.data()), bad.bytes.size()};
    const ssize_t sent = port_send_descriptor(socket, std::span(&part, 1), ends[1], MSG_NOSIGNAL);
    if (ends[1] >= 0) close(ends[1]);
    if (sent == static_cast<ssize_t>(bad.bytes.size())) return ends[0];
    if (ends[0] >= 0) close(ends[0]);
    return -2;
}

// True when the descriptor passed along with the pipe of `read_end` is
// closed: no one holds the pipe's write end any more. Closes `read_end`.
inline bool port_bad_descriptor_closed(int read_end) {
    char byte;
    const bool closed = read(read_end, &byte, 1) == 0;
    close(read_end);
    return closed;
}
