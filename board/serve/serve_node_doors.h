// The doors of a spawner, whose nodes open the calls the server hands them:
// the same kinds as the server's, with no listener, no SSH front and no key,
// so that a spawner and its nodes link none of the fronts' libraries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/port/serve_door.h"
#include "board/serve/serve_spawn.h"

struct ServeDoors {
    std::vector<std::unique_ptr<ServeDoor>> doors;
};

// Makes the doors of a spawner: one of each of the setup's kinds, in the
// server's order, with no listener; false when a kind is none it knows.
bool serve_doors_for_nodes(ServeDoors& doors, const SpawnSetup& setup);

// Closes every door.
void serve_doors_close(ServeDoors& doors);
