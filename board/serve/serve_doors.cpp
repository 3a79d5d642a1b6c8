#include "board/serve/serve_doors.h"

#include <unistd.h>

#include "board/port/serve_address.h"
#include "board/telnet/telnet_door.h"

namespace {

// Callers waiting for accept on each door: room for a burst of thousands of
// calls (the kernel caps it at net.core.somaxconn).
constexpr int SERVE_DOOR_BACKLOG = 4096;

// Takes a listening socket as a door and notes it in the log lines.
void serve_door_note(ServeDoors& doors, std::unique_ptr<ServeDoor> door, std::vector<std::string>& lines) {
    std::string line = "listening on " + serve_address_local_name(door->listener);
    if (std::string_view(door->door_name()) != "telnet") line += std::string(" (") + door->door_name() + ")";
    lines.push_back(line);
    doors.doors.push_back(std::move(door));
}

}  // namespace

bool serve_doors_open(ServeDoors& doors, const ServeOptions& options, const std::vector<int>& handed_telnet,
                      std::vector<std::string>& lines, std::string& error) {
    for (const int listener : handed_telnet)
        serve_door_note(doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits), lines);
    if (handed_telnet.empty()) {
        for (const std::string& address : options.listen) {
            const int listener = serve_address_listen(address, SERVE_DOOR_BACKLOG, error);
            if (listener < 0) return false;
            serve_door_note(doors, std::make_unique<TelnetDoor>(listener, options.proxy_protocol, options.limits),
                            lines);
        }
    }
    if (!options.ssh.empty() || !options.web.empty()) {
        error = "the SSH and web doors are not wired to the caller port yet";
        return false;
    }
    return true;
}

void serve_doors_close(ServeDoors& doors) {
    for (auto& door : doors.doors) door->door_close();
    doors.doors.clear();
}
