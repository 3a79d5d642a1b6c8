/*
 * Builds a spawner's doors from the kind names in its setup, in that order, and closes them again.
 */
#include "board/serve/serve_node_doors.h"

#include "board/serve/serve_door_kinds.h"

bool serve_doors_for_nodes(ServeDoors& doors, const SpawnSetup& setup) {
    for (const std::string& name : setup.doors) {
        const ServeDoorKind* kind = serve_door_kind(name);
        // Doors made before the unknown name stay in the list.
        if (kind == nullptr) return false;
        doors.doors.push_back(kind->for_node(setup));
    }
    return true;
}

void serve_doors_close(ServeDoors& doors) {
    for (auto& door : doors.doors) door->door_close();
    doors.doors.clear();
}
