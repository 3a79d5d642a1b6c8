/*
 * Passes a call's record between processes as the raw bytes of one struct, so sender and receiver
 * must share its exact layout. Answers are added to a record one at a time before it is sent.
 * Sending waits a bounded time for room, while receiving never waits and hands on only a record
 * whose size and kernel credentials check out.
 */
#include "board/node/node_report.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// How long a node waits for room on a full report socket before it gives its report up.
constexpr int NODE_REPORT_WAIT_MS = 1000;

}  // namespace

const char* node_call_end_name(NodeCallEnd end) {
    switch (end) {
    case NodeCallEnd::answered: return nullptr;
    case NodeCallEnd::hang_up: return "hang-up";
    case NodeCallEnd::idle_timeout: return "idle-timeout";
    case NodeCallEnd::shutdown: return "shutdown";
    case NodeCallEnd::unread: return "unread";
    case NodeCallEnd::no_answer: return "no-answer";
    case NodeCallEnd::watchdog: return "watchdog";
    case NodeCallEnd::forbidden: return "forbidden";
    case NodeCallEnd::refused: return "refused";
    case NodeCallEnd::busy: return "busy";
    case NodeCallEnd::failed: return "failed";
    }
    return "failed";
}

// The count runs on past the array: a 65th answer makes answer_count 65 but is not listed, so
// whoever reads `answers` must stop at NODE_REPORT_ANSWERS.
void node_report_answer(NodeReport& report, char answer) {
    if (report.answer_count < NODE_REPORT_ANSWERS) report.answers[report.answer_count] = answer;
    ++report.answer_count;
    // Without the cast, a byte such as 0x82 would be a negative index where char is signed.
    ++report.answer_tally[static_cast<uint8_t>(answer)];
}

bool node_report_send(int socket, const NodeReport& report) {
    for (int tries = 0; tries < 2; ++tries) {
        if (send(socket, &report, sizeof report, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof report))
            return true;
        if (errno != EAGAIN && errno != EINTR) return false;
        pollfd room{socket, POLLOUT, 0};
        poll(&room, 1, NODE_REPORT_WAIT_MS);
    }
    return false;
}

bool node_report_receive(int socket, NodeReport& report, pid_t& sender) {
    for (;;) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{&report, sizeof report};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_TRUNC makes the result the datagram's full length, so an oversized one fails the
        // size test below.
        const ssize_t n = recvmsg(socket, &message, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        // A rejected datagram has already left the queue, so the loop moves on to the next.
        if (n != static_cast<ssize_t>(sizeof report) || (message.msg_flags & MSG_TRUNC) || header == nullptr ||
            header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS)
            continue;
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        sender = credentials.pid;
        // Every text field ends within itself, whatever the sender wrote.
        report.peer[sizeof report.peer - 1] = 0;
        report.terminal_type[sizeof report.terminal_type - 1] = 0;
        report.user[sizeof report.user - 1] = 0;
        report.agent[sizeof report.agent - 1] = 0;
        report.reason[sizeof report.reason - 1] = 0;
        return true;
    }
}
