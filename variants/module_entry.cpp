// The routines by which a host starts, runs and closes a module.
#include <cstdint>

#include "host/module_export.h"
#include "prompt/prompt_main.h"

// Nothing to prepare: every run starts afresh from the build's variant.
MODULE_EXPORT void module_startup(void) {}

// Runs one prompt; the answer travels only as the stored keystroke.
MODULE_EXPORT int16_t module_main(int16_t argc, char** argv) {
    prompt_main(argc, argv);
    return 0;
}

// Nothing to give back: the prompt run released all it took.
MODULE_EXPORT void module_closing(void) {}
