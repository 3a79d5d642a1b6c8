/*
 * Sends and receives one message whose bytes may carry a file descriptor as SCM_RIGHTS control
 * data. Sending builds a control header only when there is a descriptor to pass; receiving walks
 * the control headers, keeps the first descriptor, closes the others and sums up in `whole`
 * whether anything was cut or extra. An interrupted call is not retried here: it returns -1 with
 * EINTR in errno.
 */
#include "board/port/descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Room for the descriptors a peer may pass at once; beyond one, each is closed.
constexpr size_t PORT_DESCRIPTORS_ROOM = 4;

}  // namespace

ssize_t port_send_descriptor(int socket, std::span<const iovec> parts, int descriptor, int flags) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts.data());
    message.msg_iovlen = parts.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    return sendmsg(socket, &message, flags);
}

PortReceived port_receive_descriptor(int socket, std::span<char> bytes, int flags) {
    iovec part{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PORT_DESCRIPTORS_ROOM)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    PortReceived received;
    // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptor arrives, leaving no moment in which an
    // exec could inherit it.
    received.count = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (received.count < 0) return received;
    bool extra = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the control header too, so that part comes off first: with four-byte
        // ints, 8 bytes of data are two descriptors.
        const size_t descriptors = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < descriptors; ++i) {
            int descriptor;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
            if (received.descriptor < 0) {
                received.descriptor = descriptor;
            } else {
                close(descriptor);
                extra = true;
            }
        }
    }
    // The first descriptor stays in `received` even when this is false, so the caller still has to
    // close it.
    received.whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && !extra;
    return received;
}
