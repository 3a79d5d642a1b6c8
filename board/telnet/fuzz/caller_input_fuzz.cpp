// Fuzz target: a caller's bytes through the telnet protocol and the key
// reader, in packets at times the input chooses. Each packet is a length
// byte, a byte of milliseconds since the last packet, then its bytes.
// Whatever arrives, the module is handed no NUL and no LF, the protocol's
// answers stay bounded, and nothing is left pending once every wait has run
// out.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/keys/caller_keys.h"
#include "board/telnet/telnet_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TelnetPeer peer;
    telnet_peer_start(peer);
    CallerKeys keys;
    std::string delivered;
    int64_t now = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = data[at];
        now += data[at + 1];
        at += 2;
        const size_t taken = length < size - at ? length : size - at;
        caller_keys_expire(keys, now, delivered);
        telnet_peer_receive(peer, reinterpret_cast<const char*>(data + at), taken);
        at += taken;
        for (const char byte : peer.data) caller_keys_feed(keys, static_cast<uint8_t>(byte), now, delivered);
        peer.data.clear();
        if (peer.to_send.size() > 1u << 20) std::abort();
        peer.to_send.clear();
    }
    caller_keys_expire(keys, now + CALLER_KEYS_SEQUENCE_LIMIT_MS, delivered);
    if (caller_keys_deadline(keys) != -1) std::abort();
    for (char c : delivered)
        if (c == '\0' || c == '\n') std::abort();
    return 0;
}
