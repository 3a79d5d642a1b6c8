// The doors of one server, kind by kind (serve_door_kinds): a telnet door
// for every --listen (or for every telnet socket systemd handed over), the
// SSH door and the web page's door (on --ssh and --web, or on the sockets
// systemd handed over for them). The server only holds the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/port/serve_address.h"
#include "board/port/serve_door.h"
#include "board/serve/serve_door_kinds.h"
#include "board/serve/serve_node_doors.h"
#include "board/serve/serve_options.h"
#include "board/serve/serve_systemd.h"

// The options that give each kind of door its address, with an example.
inline constexpr ServeAddressOption SERVE_TELNET_ADDRESS = {"--listen", "127.0.0.1:2323"};
inline constexpr ServeAddressOption SERVE_SSH_ADDRESS = {"--ssh", "127.0.0.1:2222"};
inline constexpr ServeAddressOption SERVE_WEB_ADDRESS = {"--web", "127.0.0.1:8080"};

// Opens every door `options` asks for; listeners handed over already (by
// systemd) replace --listen, --ssh and --web for their doors, and open the
// SSH and web doors even where no option asks for them; with any handed
// over, telnet is served on --listen's default address only when handed it. Fills `lines` with
// what the log says about them, one message each: "listening on
// ADDRESS:PORT" (telnet, one for every listener) or "listening on
// ADDRESS:PORT (ssh)", then the web door's with its notice, then the SSH
// host key's fingerprint, then a line for
// every handed-over door whose option asked for another address. False, with
// `error` saying why, when a key or an address is unusable.
bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const ServeHanded& handed,
                      std::vector<std::string>& lines, std::string& error);

// The server sides of the built-in kinds (see serve_door_kinds).
bool serve_telnet_doors_open(ServeDoorsOpening& opening, std::string& error);
bool serve_web_doors_open(ServeDoorsOpening& opening, std::string& error);
bool serve_ssh_doors_open(ServeDoorsOpening& opening, std::string& error);

