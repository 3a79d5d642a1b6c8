#include "board/serve/serve_node_doors.h"

#include "board/ssh/ssh_door.h"
#include "board/telnet/telnet_door.h"
#include "board/web/web_door.h"

bool serve_doors_for_nodes(ServeDoors& doors, const SpawnSetup& setup) {
    const ServeLimits& limits = setup.node.limits;
    for (const std::string& kind : setup.doors) {
        if (kind == "telnet") {
            doors.doors.push_back(std::make_unique<TelnetDoor>(-1, setup.proxy_protocol, limits));
        } else if (kind == "ssh") {
            doors.doors.push_back(std::make_unique<SshDoor>(limits));
        } else if (kind == "web") {
            doors.doors.push_back(std::make_unique<WebDoor>(-1, 0, limits, setup.web_origins));
        } else {
            return false;
        }
    }
    return true;
}

void serve_doors_close(ServeDoors& doors) {
    for (auto& door : doors.doors) door->door_close();
    doors.doors.clear();
}
