// What a node is given, and all it is given: its module's arguments, the
// texts its caller reads, its time limits, how its call goes. The spawner
// builds it from the configuration the server sends; a node never sees the
// server's options (where it listens, the SSH key's path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/confine/confine_limits.h"
#include "board/encoder/screen_encoder.h"
#include "board/port/serve_limits.h"
#include "board/session/session.h"

// Every text a caller reads, as the sysop sets it. Place-holders: %n the
// node number, %p the caller's address, %a the answer (the answer line
// only), %% one %; node_text_expand fills them in.
struct NodeTexts {
    std::string welcome = "Welcome to the board, node %n.";  // the first line of every call
    std::string question = "Your choice:";                   // before each bar
    std::string answer = "Your answer: %a";                  // after each answer
    std::string no_answer = "No answer.";                     // the module gave none
    std::string busy = "All nodes are busy, please call again later.";  // every node, or the caller's share, in use
    std::string idle = "No key for too long, good-bye.";      // the idle time is over
    std::string shutdown = "The board is shutting down, good-bye.";
    std::string hangup = "The sysop has ended your call, good-bye.";  // board hangup
    std::string apology = "Sorry, the prompt stopped answering. Please call again.";  // watchdog, forbidden call
};

struct NodeSetup {
    std::vector<std::string> arguments;  // the module's argv[1] onwards
    NodeTexts texts;
    ServeLimits limits;
    int idle_timeout_s = 300;   // a silent caller is hung up on; 0: never
    bool per_peer = false;      // the server holds callers to a share per address: a PROXY caller's is asked for
    bool repeat = false;        // ask again after each answer until the caller leaves
    std::optional<EncoderCharset> charset;  // forced; otherwise from the terminal type
    uint16_t esc_wait_ms = SESSION_DEFAULT_ESC_WAIT_MS;
    uint32_t watchdog_s = 10;   // a module running this long without entering the host is ended; 0: never
    bool confine = true;        // the node confines itself before its module runs
    uint64_t max_memory = CONFINE_DEFAULT_MEMORY;  // the address space its run may add (whole KiB); 0: no bound
};

// The kernel's bounds on a node of `setup`: its CPU time from the watchdog, its memory.
ConfineLimits node_setup_limits(const NodeSetup& setup);

// The setup as one field of a message (port_message), to travel inside the spawner's configuration.
std::string node_setup_encode(const NodeSetup& setup);

// Reads a setup node_setup_encode made; false when the bytes are no setup.
bool node_setup_decode(std::string_view bytes, NodeSetup& setup);
