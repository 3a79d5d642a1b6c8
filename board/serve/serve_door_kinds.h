// The kinds of door, one row each: its name (in the log, the metrics and a
// spawner's configuration), the option that gives its address, the name of
// its systemd socket, the limits it keeps, its side in the server and its
// side in a node. The server and its spawners know the kinds only from
// here; a kind that is no row is refused, never taken for another.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/port/serve_door.h"
#include "board/serve/serve_spawn.h"

struct ServeOptions;
struct ServeDoors;

// What a kind's server side opens its doors with, and where it puts them.
struct ServeDoorsOpening {
    const ServeOptions* options = nullptr;
    std::vector<int> handed;          // the listening sockets systemd handed this kind, in order
    bool activated = false;           // systemd handed sockets, to some kind or to the metrics
    ServeDoors* doors = nullptr;      // the kind's doors go at the end
    std::vector<std::string>* lines = nullptr;     // what the log says of them, in order
    std::vector<std::string>* trailing = nullptr;  // what the log says after every door (a key, a note)
};

// In the server: opens the doors of one kind that the options ask for, or
// that systemd handed sockets for; false, with `error` saying why, when one cannot be opened.
using ServeDoorOpen = bool (*)(ServeDoorsOpening& opening, std::string& error);

// In a spawner: the door of one kind for its nodes, with no listener, no front and no secret.
using ServeDoorForNode = std::unique_ptr<ServeDoor> (*)(const SpawnSetup& setup);

struct ServeDoorKind {
    const char* name;          // "telnet": the log's via=, the metrics' door label, a spawner's word
    const char* option;        // the option that gives its address: "--listen"
    const char* socket_name;   // a systemd socket's FileDescriptorName= for it
    const char* limits;        // the --limit names it keeps, as the help lists them
    bool via_logged;           // its calls' log lines name it (telnet's, the first door, do not)
    ServeDoorOpen open;        // its side in the server; null in a spawner, which opens no door
    ServeDoorForNode for_node; // its side in a node
};

// The most kinds there are: the metrics keep a place for each.
inline constexpr size_t SERVE_DOOR_KINDS_MAX = 8;

// Every kind, in the order the server opens them.
std::span<const ServeDoorKind> serve_door_kinds();

// The kind of `name`; null when no row has it.
const ServeDoorKind* serve_door_kind(std::string_view name);

// The place of the kind of `name` among the kinds; SERVE_DOOR_KINDS_MAX when none has it.
size_t serve_door_kind_index(std::string_view name);

// The kind whose systemd socket is named `socket_name`; a socket named
// nothing (or "unknown", as systemd names one without a name) is the first
// kind's; null when no kind has that name.
const ServeDoorKind* serve_door_kind_of_socket(std::string_view socket_name);

// Adds a kind after the built-in ones (a kind of a program's own, such as a
// test's); false when its name is taken or the rows are full.
bool serve_door_kinds_add(const ServeDoorKind& kind);
