#include "board/node/node_setup.h"

#include <cstring>

#include "board/port/port_message.h"

namespace {

// The message type of a setup inside its field, and its fields.
constexpr uint16_t NODE_SETUP_TYPE = 1;
enum NodeSetupField : uint16_t {
    NODE_SETUP_ARGUMENTS,  // a message of its own, one field per argument
    NODE_SETUP_WELCOME,
    NODE_SETUP_QUESTION,
    NODE_SETUP_ANSWER,
    NODE_SETUP_NO_ANSWER,
    NODE_SETUP_BUSY,
    NODE_SETUP_IDLE,
    NODE_SETUP_SHUTDOWN,
    NODE_SETUP_APOLOGY,
    NODE_SETUP_HANGUP,
    NODE_SETUP_LIMITS,     // the limits record's bytes: both ends are one build
    NODE_SETUP_IDLE_TIMEOUT,
    NODE_SETUP_FLAGS,      // per_peer, repeat, confine
    NODE_SETUP_CHARSET,    // 0: from the terminal type, else the charset + 1
    NODE_SETUP_ESC_WAIT,
    NODE_SETUP_WATCHDOG,
    NODE_SETUP_MAX_MEMORY,  // in KiB
    NODE_SETUP_FIELDS,
};
constexpr PortMessageKind NODE_SETUP_KINDS[] = {{NODE_SETUP_TYPE, NODE_SETUP_FIELDS, false}};
constexpr uint16_t NODE_ARGUMENTS_TYPE = 2;
constexpr PortMessageKind NODE_ARGUMENTS_KINDS[] = {{NODE_ARGUMENTS_TYPE, PORT_FIELDS_ANY, false}};

// The texts in the order of their fields.
constexpr std::string NodeTexts::*NODE_SETUP_TEXTS[] = {
    &NodeTexts::welcome, &NodeTexts::question, &NodeTexts::answer,   &NodeTexts::no_answer,
    &NodeTexts::busy,    &NodeTexts::idle,     &NodeTexts::shutdown, &NodeTexts::apology,
    &NodeTexts::hangup,
};

}  // namespace

std::string node_setup_encode(const NodeSetup& setup) {
    PortMessage arguments;
    arguments.type = NODE_ARGUMENTS_TYPE;
    for (const std::string& argument : setup.arguments) port_message_put(arguments, argument);
    PortMessage message;
    message.type = NODE_SETUP_TYPE;
    port_message_put(message, port_message_encode(arguments));
    for (const auto text : NODE_SETUP_TEXTS) port_message_put(message, setup.texts.*text);
    port_message_put(message, std::string_view(reinterpret_cast<const char*>(&setup.limits), sizeof setup.limits));
    port_message_put_i32(message, setup.idle_timeout_s);
    port_message_put_u32(message, (setup.per_peer ? 1U : 0U) | (setup.repeat ? 2U : 0U) | (setup.confine ? 4U : 0U));
    port_message_put_u32(message, setup.charset ? static_cast<uint32_t>(*setup.charset) + 1 : 0);
    port_message_put_u32(message, setup.esc_wait_ms);
    port_message_put_u32(message, setup.watchdog_s);
    port_message_put_u32(message, static_cast<uint32_t>(setup.max_memory >> 10));
    return port_message_encode(message);
}

bool node_setup_decode(std::string_view bytes, NodeSetup& setup) {
    PortMessage message;
    PortMessage arguments;
    if (!port_message_decode(bytes, NODE_SETUP_KINDS, message) ||
        !port_message_decode(message.fields[NODE_SETUP_ARGUMENTS], NODE_ARGUMENTS_KINDS, arguments) ||
        message.fields[NODE_SETUP_LIMITS].size() != sizeof setup.limits)
        return false;
    uint32_t flags = 0;
    uint32_t charset = 0;
    uint32_t esc_wait = 0;
    uint32_t max_memory_kib = 0;
    if (!port_message_i32(message, NODE_SETUP_IDLE_TIMEOUT, setup.idle_timeout_s) ||
        !port_message_u32(message, NODE_SETUP_FLAGS, flags) || !port_message_u32(message, NODE_SETUP_CHARSET, charset) ||
        !port_message_u32(message, NODE_SETUP_ESC_WAIT, esc_wait) ||
        !port_message_u32(message, NODE_SETUP_WATCHDOG, setup.watchdog_s) ||
        !port_message_u32(message, NODE_SETUP_MAX_MEMORY, max_memory_kib) || esc_wait > UINT16_MAX ||
        charset > static_cast<uint32_t>(EncoderCharset::ascii) + 1)
        return false;
    setup.arguments = std::move(arguments.fields);
    size_t at = NODE_SETUP_WELCOME;
    for (const auto text : NODE_SETUP_TEXTS) setup.texts.*text = message.fields[at++];
    std::memcpy(&setup.limits, message.fields[NODE_SETUP_LIMITS].data(), sizeof setup.limits);
    setup.per_peer = (flags & 1U) != 0;
    setup.repeat = (flags & 2U) != 0;
    setup.confine = (flags & 4U) != 0;
    setup.charset = charset == 0 ? std::nullopt : std::optional(static_cast<EncoderCharset>(charset - 1));
    setup.esc_wait_ms = static_cast<uint16_t>(esc_wait);
    setup.max_memory = static_cast<uint64_t>(max_memory_kib) << 10;
    return true;
}

ConfineLimits node_setup_limits(const NodeSetup& setup) {
    return ConfineLimits{confine_cpu_seconds(setup.watchdog_s), setup.max_memory};
}
