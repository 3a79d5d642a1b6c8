/*
 * Fills a spawner's door list from kind names and empties it again; the -1 given to the web and
 * telnet doors stands where a listener would be.
 */
#include "board/serve/serve_node_doors.h"

#include "board/ssh/ssh_door.h"
#include "board/telnet/telnet_door.h"
#include "board/web/web_door.h"

void serve_doors_for_nodes(ServeDoors& doors, const ServeOptions& options, const std::vector<std::string>& kinds) {
    for (const std::string& kind : kinds) {
        if (kind == "ssh") {
            doors.doors.push_back(std::make_unique<SshDoor>(options.limits));
        } else if (kind == "web") {
            doors.doors.push_back(std::make_unique<WebDoor>(-1, 0, options.limits, options.web_origins));
        } else {
            // Any kind other than "ssh" or "web" becomes a telnet door.
            doors.doors.push_back(std::make_unique<TelnetDoor>(-1, options.proxy_protocol, options.limits));
        }
    }
}

void serve_doors_close(ServeDoors& doors) {
    for (auto& door : doors.doors) door->door_close();
    doors.doors.clear();
}
