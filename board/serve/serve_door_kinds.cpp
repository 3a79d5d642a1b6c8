#include "board/serve/serve_door_kinds.h"

#include "board/ssh/ssh_door.h"
#include "board/telnet/telnet_door.h"
#include "board/web/web_door.h"

// The server sides of the built-in kinds, with serve_doors_open in the
// server's own library: a spawner, which links no front's library, has none,
// and these are null there.
bool serve_telnet_doors_open(ServeDoorsOpening& opening, std::string& error) __attribute__((weak));
bool serve_web_doors_open(ServeDoorsOpening& opening, std::string& error) __attribute__((weak));
bool serve_ssh_doors_open(ServeDoorsOpening& opening, std::string& error) __attribute__((weak));

namespace {

// A telnet door for nodes: the PROXY header's setting is the server's.
std::unique_ptr<ServeDoor> serve_telnet_for_node(const SpawnSetup& setup) {
    return std::make_unique<TelnetDoor>(-1, setup.proxy_protocol, setup.node.limits);
}

// An SSH door for nodes: the SSH protocol stays with the front.
std::unique_ptr<ServeDoor> serve_ssh_for_node(const SpawnSetup& setup) {
    return std::make_unique<SshDoor>(setup.node.limits);
}

// A web door for nodes: the page's origins are the server's.
std::unique_ptr<ServeDoor> serve_web_for_node(const SpawnSetup& setup) {
    return std::make_unique<WebDoor>(-1, 0, setup.node.limits, setup.web_origins);
}

// The rows, in the order the log names the doors. (The web page's front,
// started after the SSH key's file is opened, closes every descriptor it
// does not serve with before it reads a byte.)
std::vector<ServeDoorKind>& serve_door_rows() {
    static std::vector<ServeDoorKind> rows = {
        {"telnet", "--listen", "telnet", "negotiation, proxy-header, unread, close-drain", false,
         serve_telnet_doors_open, serve_telnet_for_node},
        {"ssh", "--ssh", "ssh", "ssh-handshake, unread, close-drain", true, serve_ssh_doors_open,
         serve_ssh_for_node},
        {"web", "--web", "web", "web-handshake, web-silence, unread, close-drain", true, serve_web_doors_open,
         serve_web_for_node},
    };
    return rows;
}

}  // namespace

std::span<const ServeDoorKind> serve_door_kinds() {
    return serve_door_rows();
}

const ServeDoorKind* serve_door_kind(std::string_view name) {
    for (const ServeDoorKind& kind : serve_door_rows())
        if (name == kind.name) return &kind;
    return nullptr;
}

size_t serve_door_kind_index(std::string_view name) {
    const std::vector<ServeDoorKind>& rows = serve_door_rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (name == rows[i].name) return i;
    return SERVE_DOOR_KINDS_MAX;
}

const ServeDoorKind* serve_door_kind_of_socket(std::string_view socket_name) {
    if (socket_name.empty() || socket_name == "unknown") return &serve_door_rows().front();
    for (const ServeDoorKind& kind : serve_door_rows())
        if (socket_name == kind.socket_name) return &kind;
    return nullptr;
}

bool serve_door_kinds_add(const ServeDoorKind& kind) {
    std::vector<ServeDoorKind>& rows = serve_door_rows();
    if (serve_door_kind(kind.name) != nullptr || rows.size() >= SERVE_DOOR_KINDS_MAX) return false;
    rows.push_back(kind);
    return true;
}
