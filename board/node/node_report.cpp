#include "board/node/node_report.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
    case NodeCallEnd::narrow: return "narrow";
    case NodeCallEnd::failed: return "failed";
    case NodeCallEnd::sysop: return "sysop";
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

bool node_report_send(int channel, const NodeReport& report) {
    PortMessage message;
    message.type = static_cast<uint16_t>(report.kind);
    switch (report.kind) {
    case NodeReportKind::started:
        port_message_put_u32(message, report.columns);
        port_message_put_u32(message, report.rows);
        port_message_put(message, report.terminal_type);
        port_message_put(message, report.user);
        port_message_put(message, report.agent);
        break;
    case NodeReportKind::arrived:
        port_message_put(message, report.peer);
        break;
    case NodeReportKind::ended:
        port_message_put_u32(message, static_cast<uint32_t>(report.end));
        port_message_put_u32(message, report.answer_count);
        port_message_put(message, std::string_view(report.answers, std::min<size_t>(report.answer_count,
                                                                                    NODE_REPORT_ANSWERS)));
        port_message_put(message, std::string_view(reinterpret_cast<const char*>(report.answer_tally),
                                                   sizeof report.answer_tally));
        port_message_put(message, report.reason);
        break;
    }
    for (int tries = 0; tries < 2; ++tries) {
        if (port_message_send(channel, message, MSG_DONTWAIT)) return true;
        if (errno != EAGAIN) return false;
        pollfd room{channel, POLLOUT, 0};
        poll(&room, 1, NODE_REPORT_WAIT_MS);
    }
    return false;
}

namespace {

// The records a server takes, with their fields.
constexpr PortMessageKind NODE_REPORT_KINDS[] = {
    {static_cast<uint16_t>(NodeReportKind::started), 5, false},
    {static_cast<uint16_t>(NodeReportKind::arrived), 1, false},
    {static_cast<uint16_t>(NodeReportKind::ended), 5, false},
};

// The message type of a verdict; no record has it.
constexpr uint16_t NODE_VERDICT_TYPE = 10;
constexpr PortMessageKind NODE_VERDICT_KINDS[] = {{NODE_VERDICT_TYPE, 1, false}};

// The message types of the orders; no record or verdict has them.
constexpr uint16_t NODE_HANG_UP_TYPE = 11;
constexpr uint16_t NODE_WATCH_TYPE = 12;
constexpr PortMessageKind NODE_ORDER_KINDS[] = {{NODE_HANG_UP_TYPE, 0, false}, {NODE_WATCH_TYPE, 0, true}};

// Fills a record from a message of the node's: false when a field makes no sense.
bool node_report_fill(const PortMessage& message, NodeReport& report) {
    report = NodeReport{};
    report.kind = static_cast<NodeReportKind>(message.type);
    const std::vector<std::string>& fields = message.fields;
    uint32_t first = 0;
    uint32_t second = 0;
    switch (report.kind) {
    case NodeReportKind::started:
        if (!port_message_u32(message, 0, first) || !port_message_u32(message, 1, second)) return false;
        report.columns = static_cast<uint16_t>(std::min<uint32_t>(first, UINT16_MAX));
        report.rows = static_cast<uint16_t>(std::min<uint32_t>(second, UINT16_MAX));
        node_report_set(report.terminal_type, fields[2]);
        node_report_set(report.user, fields[3]);
        node_report_set(report.agent, fields[4]);
        return true;
    case NodeReportKind::arrived:
        node_report_set(report.peer, fields[0]);
        return true;
    case NodeReportKind::ended:
        if (!port_message_u32(message, 0, first) || first > static_cast<uint32_t>(NodeCallEnd::sysop) ||
            !port_message_u32(message, 1, report.answer_count) || fields[2].size() > NODE_REPORT_ANSWERS ||
            fields[3].size() != sizeof report.answer_tally)
            return false;
        report.end = static_cast<NodeCallEnd>(first);
        std::memcpy(report.answers, fields[2].data(), fields[2].size());
        std::memcpy(report.answer_tally, fields[3].data(), sizeof report.answer_tally);
        node_report_set(report.reason, fields[4]);
        return true;
    }
    return false;
}

}  // namespace

PortRead node_report_read(int channel, NodeReport& report) {
    PortMessage message;
    const PortRead read = port_message_read(channel, NODE_REPORT_KINDS, message, MSG_DONTWAIT);
    if (read != PortRead::taken) return read;
    return node_report_fill(message, report) ? PortRead::taken : PortRead::refused;
}

bool node_verdict_send(int channel, NodeVerdict verdict) {
    PortMessage message;
    message.type = NODE_VERDICT_TYPE;
    port_message_put_u32(message, static_cast<uint32_t>(verdict));
    return port_message_send(channel, message, MSG_DONTWAIT);
}

PortRead node_verdict_read(int channel, NodeVerdict& verdict) {
    PortMessage message;
    const PortRead read = port_message_read(channel, NODE_VERDICT_KINDS, message, MSG_DONTWAIT);
    if (read != PortRead::taken) return read;
    uint32_t value = 0;
    if (!port_message_u32(message, 0, value)) return PortRead::refused;
    verdict = value == static_cast<uint32_t>(NodeVerdict::busy) ? NodeVerdict::busy : NodeVerdict::admitted;
    return PortRead::taken;
}

bool node_order_send(int channel, NodeOrder order, int watcher) {
    PortMessage message;
    message.type = order == NodeOrder::watch ? NODE_WATCH_TYPE : NODE_HANG_UP_TYPE;
    message.descriptor = order == NodeOrder::watch ? watcher : -1;
    return port_message_send(channel, message, MSG_DONTWAIT);
}

PortRead node_order_read(int channel, NodeOrder& order, int& watcher) {
    PortMessage message;
    const PortRead read = port_message_read(channel, NODE_ORDER_KINDS, message, MSG_DONTWAIT);
    if (read != PortRead::taken) return read;
    order = message.type == NODE_WATCH_TYPE ? NodeOrder::watch : NodeOrder::hang_up;
    watcher = message.descriptor;
    return PortRead::taken;
}
