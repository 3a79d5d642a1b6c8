// The constant data of one build of the prompt: by this alone the deliverables differ.
#pragma once

#include <cstdint>

// One option of the bar.
struct PromptOption {
    const char* selected_form;  // drawn while the option is current
    const char* plain_form;     // drawn while it is not
    int16_t hotkeys[2];         // upper- and lower-case key that choose it
    char answer;                // the letter stored as the keystroke
};

constexpr uint8_t PROMPT_MAX_OPTIONS = 3;

struct PromptVariant {
    uint8_t option_count;  // 2 or 3
    PromptOption options[PROMPT_MAX_OPTIONS];
    uint8_t default_option;  // 1-based
    uint16_t buffer_size;    // (2 * option_count + 1) text slots
};

// The variant of this build, defined by the build's own file in variants/.
extern const PromptVariant prompt_variant;
