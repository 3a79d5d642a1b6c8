// board-spawner: the process a server's nodes are forked from, which the
// server starts itself (board-spawner spawner SERVER-PID DOOR... -- WORDS),
// next to board-serve. It links what a node needs and none of the fronts'
// libraries (libssh and its crypto, libsystemd), so that a fork copies and
// locks the mappings of a few shared objects instead of two dozen.
#include "board/serve/serve_spawner.h"

int main(int argc, char** argv) {
    return serve_spawner_main(argc, argv);
}
