// The ways callers come in: telnet (optionally behind a load balancer that
// sends a PROXY header), SSH and the web page. The server listens on each
// door it is asked for; a node serves its caller by the door's protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/serve/node_call.h"
#include "board/serve/serve_options.h"
#include "board/ssh/sshd_host_key.h"

enum class ServeVia : uint8_t { telnet, ssh, web };

struct ServeDoor {
    int listener = -1;
    ServeVia via = ServeVia::telnet;
};

struct ServeDoors {
    std::vector<ServeDoor> doors;
    SshdHostKey ssh_host_key;  // loaded when there is an SSH door
};

// The door's name as the log shows it after "via=": "telnet", "ssh", "web".
const char* serve_via_name(ServeVia via);

// Loads the SSH host key and opens every door `options` asks for; telnet
// listeners handed over already (by systemd) replace --listen. Fills
// `lines` with what the log says about them, one message each: "listening
// on ADDRESS:PORT" (telnet, one for every --listen) or "listening on
// ADDRESS:PORT (ssh)", then the key's fingerprint.
// False, with `error` saying why, when a key or an address is unusable.
bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const std::vector<int>& handed_telnet,
                      std::vector<std::string>& lines, std::string& error);

// Closes every door and frees the host key.
void serve_doors_close(ServeDoors& doors);

// In a node's process: serves the caller on `socket` that came through a door
// of kind `via`, as node `node_number` with the module of `image`, and tells how the call went in
// `outcome`. `peer` becomes the caller's own address when a PROXY header
// tells it. False when the connection was no call: a browser that only
// fetched the page's files.
bool serve_door_call(ServeDoors& doors, ServeVia via, int socket, int stop_signals, int node_number,
                     const ServeOptions& options, const ModuleImage& image, std::string& peer, NodeOutcome& outcome);

// In a process of its own: tells a caller beyond the node limit that every
// node is busy, in its own protocol, and hangs up; a telnet caller only once
// its PROXY header has come (it is called so only with --proxy-protocol),
// which sets `peer` as in serve_door_call.
void serve_door_turn_away(ServeDoors& doors, ServeVia via, int socket, const ServeOptions& options,
                          std::string& peer);
