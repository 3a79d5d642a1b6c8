// Fuzz target: the one message reader on any bytes, as a peer process of
// the server's could send them. The first byte picks the kinds the reader
// takes (a fixed field count, or a list); a message it takes must encode
// back to the very bytes it came as, and no field may reach past them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board/port/port_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const PortMessageKind fixed[] = {{1, 0, false}, {2, 1, false}, {3, 5, false}, {20, 6, false}};
    const PortMessageKind list[] = {{28, PORT_FIELDS_ANY, false}, {2, 1, false}};
    const bool lists = (data[0] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    PortMessage message;
    const bool taken = lists ? port_message_decode(bytes, list, message) : port_message_decode(bytes, fixed, message);
    if (!taken) return 0;
    size_t within = 0;
    for (const std::string& field : message.fields) within += field.size();
    if (within > bytes.size()) std::abort();
    if (port_message_encode(message) != bytes) std::abort();
    return 0;
}
