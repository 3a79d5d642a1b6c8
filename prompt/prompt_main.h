// The prompt run: draws the bar at the cursor, follows the keys, and hands the
// chosen option's answer letter back as a stored keystroke.
#pragma once

#include <cstdint>

#include "prompt/prompt_variant.h"

// One prompt run of this build, from the module's arguments to the answer;
// each build has its own: its constant record's (prompt_record.cpp) or one
// that makes its options from the arguments.
void prompt_main(int16_t argc, char** argv);

// One prompt run of `variant`, from the first drawing to the answer; the
// texts are drawn in elite lettering when `switch_argument` is ELITE (null
// when the run has no such argument).
void prompt_run(const PromptVariant& variant, const char* switch_argument);
