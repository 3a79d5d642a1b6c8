// The doors of a spawner, whose nodes open the calls the server hands them:
// the same kinds as the server's, with no listener, no SSH front and no key,
// so that a spawner and its nodes link none of the fronts' libraries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/port/serve_door.h"
#include "board/serve/serve_options.h"

struct ServeDoors {
    std::vector<std::unique_ptr<ServeDoor>> doors;
};

// Makes the doors of a spawner: one of each of `kinds` ("telnet", "ssh",
// "web"), in the server's order, with no listener.
void serve_doors_for_nodes(ServeDoors& doors, const ServeOptions& options, const std::vector<std::string>& kinds);

// Closes every door.
void serve_doors_close(ServeDoors& doors);
