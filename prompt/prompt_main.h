// The prompt run: draws the bar at the cursor, follows the keys, and hands the
// chosen option's answer letter back as a stored keystroke.
#pragma once

#include <cstdint>

// One prompt run of this build's variant, from the first drawing to the answer.
void prompt_main(int16_t argc, char** argv);
