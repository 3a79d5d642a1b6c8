#include "board/telnet/telnet_bridge.h"

#include <libtelnet.h>

namespace {

// A terminal's answers: it lets the node echo and suppress go-ahead, and
// tells its window size and type when asked.
const telnet_telopt_t BRIDGE_TELNET_OPTIONS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

// Sends the NAWS report of the caller's window.
void telnet_bridge_tell_window(TelnetBridge& bridge) {
    const unsigned char size[4] = {
        static_cast<unsigned char>(bridge.columns >> 8), static_cast<unsigned char>(bridge.columns),
        static_cast<unsigned char>(bridge.rows >> 8), static_cast<unsigned char>(bridge.rows)};
    telnet_subnegotiation(bridge.protocol, TELNET_TELOPT_NAWS, reinterpret_cast<const char*>(size), sizeof size);
}

// Passes the node's data bytes on, dropping the NUL of each CR NUL.
void telnet_bridge_unfold(TelnetBridge& bridge, const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char byte = bytes[i];
        switch (bridge.line_state) {
        case BridgeLineState::plain:
            break;
        case BridgeLineState::after_cr:
            bridge.line_state = BridgeLineState::plain;
            if (byte == '\0') continue;
            break;
        }
        bridge.to_caller.push_back(byte);
        if (byte == '\r') bridge.line_state = BridgeLineState::after_cr;
    }
}

// The protocol's event sink: data to the caller, protocol bytes to the node, answers to the node's requests.
void telnet_bridge_on_event(telnet_t* protocol, telnet_event_t* event, void* user_data) {
    TelnetBridge& bridge = *static_cast<TelnetBridge*>(user_data);
    switch (event->type) {
    case TELNET_EV_DATA:
        telnet_bridge_unfold(bridge, event->data.buffer, event->data.size);
        break;
    case TELNET_EV_SEND:
        bridge.to_node.append(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_DO:
        if (event->neg.telopt == TELNET_TELOPT_NAWS) telnet_bridge_tell_window(bridge);
        break;
    case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(protocol, bridge.terminal_type.c_str());
        break;
    default:
        break;
    }
}

}  // namespace

TelnetBridge::~TelnetBridge() {
    if (protocol) telnet_free(protocol);
}

void telnet_bridge_start(TelnetBridge& bridge, uint16_t columns, uint16_t rows, std::string_view terminal_type) {
    bridge.columns = columns;
    bridge.rows = rows;
    bridge.terminal_type = terminal_type;
    bridge.protocol = telnet_init(BRIDGE_TELNET_OPTIONS, telnet_bridge_on_event, 0, &bridge);
}

void telnet_bridge_from_node(TelnetBridge& bridge, const char* bytes, size_t size) {
    telnet_recv(bridge.protocol, bytes, size);
}

void telnet_bridge_from_caller(TelnetBridge& bridge, std::string_view data) {
    telnet_send(bridge.protocol, data.data(), data.size());
}

void telnet_bridge_resize(TelnetBridge& bridge, uint16_t columns, uint16_t rows) {
    if (columns == 0 || rows == 0 || (columns == bridge.columns && rows == bridge.rows)) return;
    bridge.columns = columns;
    bridge.rows = rows;
    telnet_bridge_tell_window(bridge);
}
