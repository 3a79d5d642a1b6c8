// One message with a descriptor passed along (SCM_RIGHTS) on a local
// socket: what the codec (board/port/port_message.h) sends and receives on
// every boundary between the server's processes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <span>

// Sends the bytes of `parts`, gathered, as one message, with `descriptor`
// passed along unless it is -1; sendmsg's result (-1 with errno set when it fails).
ssize_t port_send_descriptor(int socket, std::span<const iovec> parts, int descriptor, int flags);

// What port_receive_descriptor took.
struct PortReceived {
    ssize_t count = 0;     // recvmsg's result: the message's bytes, 0 at the peer's end, -1 with errno set
    int descriptor = -1;   // the one descriptor passed with it, close-on-exec; -1 when none came
    bool whole = false;    // the message and its descriptors came whole: not cut, no more than one descriptor
};

// Receives one message into `bytes`, which holds as much as its size, and
// the descriptor passed along; a message cut short, or one that came with
// more than one descriptor, is not `whole`, and every descriptor beyond the
// first is closed.
PortReceived port_receive_descriptor(int socket, std::span<char> bytes, int flags);
