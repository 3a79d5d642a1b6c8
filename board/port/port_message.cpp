/*
 * Turns messages into bytes and back, and moves them over sockets. Both send functions end in
 * port_message_send_fields, which gathers head, sizes and field bytes into one send. Reading goes
 * through port_message_walk, which checks the bytes and hands each field to a callable: decode and
 * read copy it, a view only points into port_message_buffer. Every receive fills that same buffer,
 * so a view has to be used up before the next read or view.
 */
#include "board/port/port_message.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/port/descriptor_passing.h"

namespace {

// The head of every message: its type, then the length of the whole.
struct PortMessageHead {
    uint16_t type;
    uint16_t fields;
    // Counts this head as well as the fields with their sizes.
    uint32_t length;
};

// Where every message is received: one byte more than the largest, so that
// a longer one shows as cut. Untouched until a message comes: a node forked
// ahead makes only the pages a message fills its own. Every reader is single-threaded.
char port_message_buffer[PORT_MESSAGE_MAX + 1];

// The kind of `type` among `kinds`; null when the reader takes none such.
const PortMessageKind* port_message_kind(std::span<const PortMessageKind> kinds, uint16_t type) {
    for (const PortMessageKind& kind : kinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

// The number a four-byte field holds; false when `field` is not four bytes.
bool port_field_u32(std::string_view field, uint32_t& value) {
    if (field.size() != sizeof value) return false;
    std::memcpy(&value, field.data(), sizeof value);
    return true;
}

// Reads one message from `bytes` as port_message_decode does: its type to
// `type`, each field given to `take`, which is false when it holds no more.
template <typename Take>
bool port_message_walk(std::string_view bytes, std::span<const PortMessageKind> kinds, uint16_t& type, Take take) {
    PortMessageHead head{};
    if (bytes.size() < sizeof head) return false;
    std::memcpy(&head, bytes.data(), sizeof head);
    const PortMessageKind* kind = port_message_kind(kinds, head.type);
    // The stated length has to match the bytes in hand exactly, so both a cut message and one with
    // bytes added are refused before any field is read.
    if (kind == nullptr || head.length != bytes.size() || (kind->fields != PORT_FIELDS_ANY && head.fields != kind->fields))
        return false;
    type = head.type;
    size_t at = sizeof head;
    for (uint16_t i = 0; i < head.fields; ++i) {
        uint32_t size = 0;
        // `at` never passes the end, so this subtraction cannot wrap, and comparing what is left
        // avoids adding a huge `size` to `at`. In a 14-byte message whose first size ends at 12, 2
        // bytes are left and a size of 3 is refused.
        if (bytes.size() - at < sizeof size) return false;
        std::memcpy(&size, bytes.data() + at, sizeof size);
        at += sizeof size;
        if (bytes.size() - at < size || !take(bytes.substr(at, size))) return false;
        at += size;
    }
    // Bytes left over after the last field refuse the message too.
    return at == bytes.size();
}

// Receives one message as port_message_read does, walked as
// port_message_walk does, its descriptor to `descriptor`.
template <typename Take>
PortRead port_message_receive(int socket, std::span<const PortMessageKind> kinds, uint16_t& type, int& descriptor,
                              int flags, Take take) {
    for (;;) {
        const PortReceived received = port_receive_descriptor(socket, port_message_buffer, flags);
        if (received.count < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? PortRead::none : PortRead::failed;
        }
        // Zero bytes without a descriptor count as the peer's end. Zero bytes with one go on, fail
        // the walk and have the descriptor closed below.
        if (received.count == 0 && received.descriptor < 0) return PortRead::closed;
        // Set only once a message has come: after `none`, `failed` or `closed` it keeps its
        // earlier value. An earlier descriptor is overwritten, not closed, so the caller takes it
        // over before reading into the same message again.
        descriptor = received.descriptor;
        const std::string_view bytes(port_message_buffer, static_cast<size_t>(received.count));
        // A walk that fails midway has already given some fields to `take`, so the fields count
        // only when the result is `taken`.
        const bool walked = received.whole && port_message_walk(bytes, kinds, type, take);
        const PortMessageKind* kind = walked ? port_message_kind(kinds, type) : nullptr;
        // Must agree both ways: a descriptor missing where the kind needs one is refused just like
        // one that was not expected.
        if (kind != nullptr && kind->descriptor == (descriptor >= 0)) return PortRead::taken;
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
        return PortRead::refused;
    }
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
    // An index past the last field gives false as well, and `value` is then left as it was.
    return at < message.fields.size() && port_field_u32(message.fields[at], value);
}

bool port_message_i32(const PortMessage& message, size_t at, int32_t& value) {
    if (at >= message.fields.size() || message.fields[at].size() != sizeof value) return false;
    std::memcpy(&value, message.fields[at].data(), sizeof value);
    return true;
}

bool port_message_u32(const PortMessageView& message, size_t at, uint32_t& value) {
    return at < message.count && port_field_u32(message.fields[at], value);
}

std::string port_message_encode(const PortMessage& message) {
    // Added up first so that the head can be written before the fields: fields of 4 and 2 bytes
    // give 8 + (4 + 4) + (4 + 2) = 22.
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
    message.fields.clear();
    return port_message_walk(bytes, kinds, message.type, [&message](std::string_view field) {
        message.fields.emplace_back(field);
        return true;
    });
}

bool port_message_send_fields(int socket, uint16_t type, std::span<const std::string_view> fields, int descriptor,
                              int flags) {
    // Checked before the arrays below are filled, since they have room for just this many fields.
    if (fields.size() > PORT_MESSAGE_FIELDS_MAX) {
        errno = EMSGSIZE;
        return false;
    }
    PortMessageHead head{type, static_cast<uint16_t>(fields.size()), sizeof(PortMessageHead)};
    // The sizes need a place of their own because the gathered parts point at them until the send
    // is done.
    uint32_t sizes[PORT_MESSAGE_FIELDS_MAX];
    // One part for the head and two for each field: field 0 takes parts 1 and 2, field 1 takes
    // parts 3 and 4.
    iovec parts[1 + 2 * PORT_MESSAGE_FIELDS_MAX];
    parts[0] = {&head, sizeof head};
    size_t length = sizeof head;
    for (size_t i = 0; i < fields.size(); ++i) {
        sizes[i] = static_cast<uint32_t>(fields[i].size());
        parts[1 + 2 * i] = {&sizes[i], sizeof sizes[i]};
        parts[2 + 2 * i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
        length += sizeof sizes[i] + fields[i].size();
    }
    // `length` sums the full sizes, not the four-byte ones, so an oversized field is caught here
    // before anything is sent.
    if (length > PORT_MESSAGE_MAX) {
        errno = EMSGSIZE;
        return false;
    }
    // parts[0] points at `head`, so the length filled in now is the one that travels.
    head.length = static_cast<uint32_t>(length);
    const std::span<const iovec> gathered(parts, 1 + 2 * fields.size());
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
        const ssize_t sent = port_send_descriptor(socket, gathered, descriptor, flags | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(length)) return true;
        // A short send is not continued, because the rest would arrive as a message of its own.
        if (sent >= 0) {
            errno = EMSGSIZE;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

bool port_message_send(int socket, const PortMessage& message, int flags) {
    // The same check as in port_message_send_fields, needed here as well because the copy below
    // fills a fixed array first.
    if (message.fields.size() > PORT_MESSAGE_FIELDS_MAX) {
        errno = EMSGSIZE;
        return false;
    }
    std::string_view fields[PORT_MESSAGE_FIELDS_MAX];
    std::copy(message.fields.begin(), message.fields.end(), fields);
    return port_message_send_fields(socket, message.type, std::span(fields, message.fields.size()),
                                    message.descriptor, flags);
}

PortRead port_message_read(int socket, std::span<const PortMessageKind> kinds, PortMessage& message, int flags) {
    message.fields.clear();
    return port_message_receive(socket, kinds, message.type, message.descriptor, flags,
                                [&message](std::string_view field) {
                                    message.fields.emplace_back(field);
                                    return true;
                                });
}

PortRead port_message_view(int socket, std::span<const PortMessageKind> kinds, PortMessageView& message, int flags) {
    // Only the count is reset; entries of `fields` beyond it may still hold views from an earlier
    // message.
    message.count = 0;
    return port_message_receive(socket, kinds, message.type, message.descriptor, flags,
                                [&message](std::string_view field) {
                                    // A kind with PORT_FIELDS_ANY lets the head state more fields
                                    // than the array holds; false here ends the walk, and the
                                    // message is refused.
                                    if (message.count == PORT_MESSAGE_FIELDS_MAX) return false;
                                    message.fields[message.count++] = field;
                                    return true;
                                });
}
