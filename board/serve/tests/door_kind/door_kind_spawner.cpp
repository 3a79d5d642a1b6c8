// The test's own board-spawner: the real spawner, with the "raw" door's
// row linked in beside the built-in ones.
#include "board/serve/serve_spawner.h"

int main(int argc, char** argv) {
    return serve_spawner_main(argc, argv);
}
