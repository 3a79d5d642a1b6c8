#include "board/telnet/telnet_peer.h"

#include <cstddef>

#include <libtelnet.h>

namespace {

// What the server agrees to when the caller asks first: it echoes and
// suppresses go-ahead itself; it wants the caller's window size and type.
const telnet_telopt_t TELNET_SERVER_OPTIONS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// Takes a NAWS report: two 16-bit big-endian numbers, width then height.
void telnet_take_window_size(TelnetPeer& peer, const char* buffer, size_t size) {
    if (size != 4) return;
    auto number = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(buffer[at]) << 8 | static_cast<uint8_t>(buffer[at + 1]));
    };
    peer.columns = number(0);
    peer.rows = number(2);
    peer.window_told = true;
    ++peer.window_reports;
}

// Reads one received byte for the caller's refusals of NAWS and TTYPE.
void telnet_watch_refusals(TelnetPeer& peer, uint8_t byte) {
    switch (peer.refusal_state) {
    case TelnetRefusalState::data:
        if (byte == TELNET_IAC) peer.refusal_state = TelnetRefusalState::command;
        return;
    case TelnetRefusalState::command:
        switch (byte) {
        case TELNET_WONT: peer.refusal_state = TelnetRefusalState::refused; return;
        case TELNET_WILL:
        case TELNET_DO:
        case TELNET_DONT: peer.refusal_state = TelnetRefusalState::option; return;
        case TELNET_SB: peer.refusal_state = TelnetRefusalState::sub; return;
        default: peer.refusal_state = TelnetRefusalState::data; return;  // IAC IAC and the one-byte commands
        }
    case TelnetRefusalState::option:
        peer.refusal_state = TelnetRefusalState::data;
        return;
    case TelnetRefusalState::refused:
        if (byte == TELNET_TELOPT_NAWS) peer.window_refused = true;
        if (byte == TELNET_TELOPT_TTYPE) peer.type_refused = true;
        peer.refusal_state = TelnetRefusalState::data;
        return;
    case TelnetRefusalState::sub:
        if (byte == TELNET_IAC) peer.refusal_state = TelnetRefusalState::sub_command;
        return;
    case TelnetRefusalState::sub_command:
        peer.refusal_state = byte == TELNET_SE ? TelnetRefusalState::data : TelnetRefusalState::sub;
        return;
    }
}

// The protocol's event sink: every event of libtelnet for one caller.
void telnet_on_event(telnet_t* protocol, telnet_event_t* event, void* user_data) {
    TelnetPeer& peer = *static_cast<TelnetPeer*>(user_data);
    switch (event->type) {
    case TELNET_EV_DATA:
        peer.data.append(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_SEND:
        peer.to_send.append(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_WILL:
        if (event->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(protocol);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (event->sub.telopt == TELNET_TELOPT_NAWS) telnet_take_window_size(peer, event->sub.buffer, event->sub.size);
        break;
    case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_IS && !peer.type_told) {
            peer.terminal_type = event->ttype.name ? event->ttype.name : "";
            peer.type_told = true;
        }
        break;
    default:
        // Commands, other options and protocol errors of the caller are
        // skipped: nothing of them reaches the module.
        break;
    }
}

}  // namespace

// Frees the protocol state, if it was started.
TelnetPeer::~TelnetPeer() {
    if (protocol) telnet_free(protocol);
}

void telnet_peer_start(TelnetPeer& peer) {
    peer.protocol = telnet_init(TELNET_SERVER_OPTIONS, telnet_on_event, 0, &peer);
    telnet_negotiate(peer.protocol, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(peer.protocol, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(peer.protocol, TELNET_DO, TELNET_TELOPT_NAWS);
    telnet_negotiate(peer.protocol, TELNET_DO, TELNET_TELOPT_TTYPE);
}

void telnet_peer_receive(TelnetPeer& peer, const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) telnet_watch_refusals(peer, static_cast<uint8_t>(bytes[i]));
    telnet_recv(peer.protocol, bytes, size);
}

void telnet_peer_send(TelnetPeer& peer, std::string_view data) {
    static const char NUL = 0;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\r' || (i + 1 < data.size() && data[i + 1] == '\n')) continue;
        telnet_send(peer.protocol, data.data() + start, i + 1 - start);
        telnet_send(peer.protocol, &NUL, 1);
        start = i + 1;
    }
    if (start < data.size()) telnet_send(peer.protocol, data.data() + start, data.size() - start);
}

bool telnet_peer_settled(const TelnetPeer& peer) {
    return (peer.window_told || peer.window_refused) && (peer.type_told || peer.type_refused);
}
