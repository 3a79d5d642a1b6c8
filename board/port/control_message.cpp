/*
 * Builds and reads the control socket's messages and picks the socket's path. A message is a type
 * number and a list of fields known only by position, so the builders, control_row_read and the
 * two kind lists have to agree on order and count. A field added to a row needs a change in
 * control_row_message, control_row_read and CONTROL_ROW_FIELDS together.
 */
#include "board/port/control_message.h"

#include <cstdlib>

namespace {

// The fields of a row message, in their order.
constexpr uint16_t CONTROL_ROW_FIELDS = 11;

}  // namespace

std::string control_default_path() {
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (folders != nullptr && *folders != '\0') {
        const std::string_view list(folders);
        // With no colon, find gives npos and substr keeps the whole value; "/run/a:/run/b" gives
        // "/run/a/control".
        return std::string(list.substr(0, list.find(':'))) + "/control";
    }
    return "/run/board/control";
}

PortMessage control_request(ControlType type, uint32_t node) {
    PortMessage message;
    message.type = static_cast<uint16_t>(type);
    // A nodes request carries no field, as its entry in control_request_kinds says, so `node` is
    // ignored for it.
    if (type != ControlType::nodes) port_message_put_u32(message, node);
    return message;
}

PortMessage control_row_message(const ControlRow& row) {
    PortMessage message;
    message.type = static_cast<uint16_t>(ControlType::row);
    // The order of these calls fixes the indexes control_row_read uses: node is 0, columns 6, rows
    // 7, seconds 9.
    port_message_put_u32(message, row.node);
    port_message_put(message, row.door);
    port_message_put(message, row.peer);
    port_message_put(message, row.user);
    port_message_put(message, row.agent);
    port_message_put(message, row.terminal);
    port_message_put_u32(message, row.columns);
    port_message_put_u32(message, row.rows);
    port_message_put(message, row.since);
    port_message_put_u32(message, row.seconds);
    port_message_put(message, row.state);
    return message;
}

PortMessage control_text_message(ControlType type, const std::string& text) {
    PortMessage message;
    message.type = static_cast<uint16_t>(type);
    port_message_put(message, text);
    return message;
}

bool control_row_read(const PortMessage& message, ControlRow& row) {
    // The count is checked first because the fields are indexed directly below.
    if (message.fields.size() != CONTROL_ROW_FIELDS) return false;
    row = ControlRow{};
    row.door = message.fields[1];
    row.peer = message.fields[2];
    row.user = message.fields[3];
    row.agent = message.fields[4];
    row.terminal = message.fields[5];
    row.since = message.fields[8];
    row.state = message.fields[10];
    // The first number that cannot be read ends the chain, so after false `row` may be partly
    // filled and is not to be used.
    return port_message_u32(message, 0, row.node) && port_message_u32(message, 6, row.columns) &&
           port_message_u32(message, 7, row.rows) && port_message_u32(message, 9, row.seconds);
}

std::vector<PortMessageKind> control_request_kinds() {
    return {{static_cast<uint16_t>(ControlType::nodes), 0, false},
            {static_cast<uint16_t>(ControlType::hangup), 1, false},
            {static_cast<uint16_t>(ControlType::watch), 1, false}};
}

std::vector<PortMessageKind> control_answer_kinds() {
    return {{static_cast<uint16_t>(ControlType::row), CONTROL_ROW_FIELDS, false},
            {static_cast<uint16_t>(ControlType::done), 1, false},
            {static_cast<uint16_t>(ControlType::refused), 1, false},
            {static_cast<uint16_t>(ControlType::frame), 1, false}};
}
