// The prompt run of a build with one constant record: its options are the
// record's, and its single argument ELITE draws them in elite lettering.
#include "prompt/prompt_main.h"

// Runs the record of this build; any other arguments change nothing.
void prompt_main(int16_t argc, char** argv) {
    prompt_run(prompt_variant, argc == 2 ? argv[1] : nullptr);
}
