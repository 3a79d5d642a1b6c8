#include "board/port/port_message.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/port/descriptor_passing.h"

namespace {

// The head of every message: its type, then the length of the whole.
struct PortMessageHead {
    uint16_t type;
    uint16_t fields;
    uint32_t length;
};

// The kind of `type` among `kinds`; null when the reader takes none such.
const PortMessageKind* port_message_kind(std::span<const PortMessageKind> kinds, uint16_t type) {
    for (const PortMessageKind& kind : kinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

}  // namespace

void port_message_put(PortMessage& message, std::string_view bytes) {
    message.fields.emplace_back(bytes);
}

void port_message_put_u32(PortMessage& message, uint32_t value) {
    message.fields.emplace_back(reinterpret_cast<const char*>(&value), sizeof value);
}

void port_message_put_i32(PortMessage& message, int32_t value) {
    message.fields.emplace_back(reinterpret_cast<const char*>(&value), sizeof value);
}

bool port_message_u32(const PortMessage& message, size_t at, uint32_t& value) {
    if (at >= message.fields.size() || message.fields[at].size() != sizeof value) return false;
    std::memcpy(&value, message.fields[at].data(), sizeof value);
    return true;
}

bool port_message_i32(const PortMessage& message, size_t at, int32_t& value) {
    if (at >= message.fields.size() || message.fields[at].size() != sizeof value) return false;
    std::memcpy(&value, message.fields[at].data(), sizeof value);
    return true;
}

std::string port_message_encode(const PortMessage& message) {
    size_t length = sizeof(PortMessageHead);
    for (const std::string& field : message.fields) length += sizeof(uint32_t) + field.size();
    const PortMessageHead head{message.type, static_cast<uint16_t>(message.fields.size()),
                               static_cast<uint32_t>(length)};
    std::string bytes;
    bytes.reserve(length);
    bytes.append(reinterpret_cast<const char*>(&head), sizeof head);
    for (const std::string& field : message.fields) {
        const uint32_t size = static_cast<uint32_t>(field.size());
        bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
        bytes += field;
    }
    return bytes;
}

bool port_message_decode(std::string_view bytes, std::span<const PortMessageKind> kinds, PortMessage& message) {
    PortMessageHead head{};
    if (bytes.size() < sizeof head) return false;
    std::memcpy(&head, bytes.data(), sizeof head);
    const PortMessageKind* kind = port_message_kind(kinds, head.type);
    if (kind == nullptr || head.length != bytes.size() || (kind->fields != PORT_FIELDS_ANY && head.fields != kind->fields))
        return false;
    message.type = head.type;
    message.fields.clear();
    size_t at = sizeof head;
    for (uint16_t i = 0; i < head.fields; ++i) {
        uint32_t size = 0;
        if (bytes.size() - at < sizeof size) return false;
        std::memcpy(&size, bytes.data() + at, sizeof size);
        at += sizeof size;
        if (bytes.size() - at < size) return false;
        message.fields.emplace_back(bytes.substr(at, size));
        at += size;
    }
    return at == bytes.size();
}

bool port_message_send(int socket, const PortMessage& message, int flags) {
    const std::string bytes = port_message_encode(message);
    if (bytes.size() > PORT_MESSAGE_MAX) {
        errno = EMSGSIZE;
        return false;
    }
    for (;;) {
        const ssize_t sent = port_send_descriptor(socket, bytes, message.descriptor, flags | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) return true;
        if (sent >= 0) {
            errno = EMSGSIZE;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

PortRead port_message_read(int socket, std::span<const PortMessageKind> kinds, PortMessage& message, int flags) {
    // One byte more than the largest message, so that a longer one shows as
    // cut. Untouched until a message comes: a node forked ahead makes only
    // the pages a message fills its own. Every reader is single-threaded.
    static char buffer[PORT_MESSAGE_MAX + 1];
    for (;;) {
        const PortReceived received = port_receive_descriptor(socket, buffer, flags);
        if (received.count < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? PortRead::none : PortRead::failed;
        }
        if (received.count == 0 && received.descriptor < 0) return PortRead::closed;
        message.descriptor = received.descriptor;
        const std::string_view bytes(buffer, static_cast<size_t>(received.count));
        const bool decoded = received.whole && port_message_decode(bytes, kinds, message);
        const PortMessageKind* kind = decoded ? port_message_kind(kinds, message.type) : nullptr;
        if (kind != nullptr && kind->descriptor == (message.descriptor >= 0)) return PortRead::taken;
        if (message.descriptor >= 0) close(message.descriptor);
        message.descriptor = -1;
        return PortRead::refused;
    }
}
