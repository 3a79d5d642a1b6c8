// The bridge that stands in for an SSH or web caller, wired back to back
// with the node's own telnet peer: what the node learns, and what each side
// gets of the other's bytes.
#include <gtest/gtest.h>

#include <string>

#include "board/telnet/telnet_bridge.h"
#include "board/telnet/telnet_peer.h"

namespace {

// Moves the queued bytes both ways until neither side has more to say.
void bridge_exchange(TelnetPeer& peer, TelnetBridge& bridge) {
    while (!peer.to_send.empty() || !bridge.to_node.empty()) {
        const std::string to_bridge = std::move(peer.to_send);
        peer.to_send.clear();
        telnet_bridge_from_node(bridge, to_bridge.data(), to_bridge.size());
        const std::string to_peer = std::move(bridge.to_node);
        bridge.to_node.clear();
        telnet_peer_receive(peer, to_peer.data(), to_peer.size(), 0);
    }
}

// Every data byte the node's peer has for the module.
std::string bridge_taken(TelnetPeer& peer) {
    std::string out;
    uint8_t byte;
    while (telnet_peer_take(peer, byte)) out.push_back(static_cast<char>(byte));
    return out;
}

TEST(TelnetBridge, TellsTheNodeTheCallersTerminalAndPassesBytesBothWays) {
    TelnetPeer peer;
    TelnetBridge bridge;
    telnet_peer_start(peer);
    telnet_bridge_start(bridge, 132, 43, "xterm-256color");
    bridge_exchange(peer, bridge);
    EXPECT_TRUE(telnet_peer_settled(peer));
    EXPECT_EQ(peer.columns, 132);
    EXPECT_EQ(peer.rows, 43);
    EXPECT_EQ(peer.terminal_type, "xterm-256color");
    EXPECT_EQ(bridge.to_caller, "");

    telnet_bridge_from_caller(bridge, std::string("\x1b[C\xff\r", 5));
    bridge_exchange(peer, bridge);
    EXPECT_EQ(bridge_taken(peer), std::string("\x1b[C\xff\r", 5));

    telnet_peer_send(peer, std::string("a\rb\r\n\xff", 6));
    bridge_exchange(peer, bridge);
    EXPECT_EQ(bridge.to_caller, std::string("a\rb\r\n\xff", 6));

    telnet_bridge_resize(bridge, 100, 30);
    bridge_exchange(peer, bridge);
    EXPECT_EQ(peer.columns, 100);
    EXPECT_EQ(peer.rows, 30);
    telnet_bridge_resize(bridge, 100, 30);
    telnet_bridge_resize(bridge, 0, 30);
    EXPECT_EQ(bridge.to_node, "");
}

}  // namespace
