// The constant data of one build of the prompt: by this alone the deliverables differ.
#pragma once

#include <cstdint>

#include "prompt/text_slot.h"

// One option of the bar.
struct PromptOption {
    const char* selected_form;  // drawn while the option is current
    const char* plain_form;     // drawn while it is not
    int16_t hotkeys[2];         // upper- and lower-case key that choose it
    char answer;                // the letter stored as the keystroke
};

// The columns of one line of the PC's text screen, where the whole bar stands.
constexpr int16_t PROMPT_SCREEN_COLUMNS = 80;
// The narrowest option, a one-letter text between ">" and "<" with a blank on
// each side, is five cells wide and shares one with its neighbour: no more fit
// in one line of the screen.
constexpr uint8_t PROMPT_MAX_OPTIONS = (PROMPT_SCREEN_COLUMNS - 1) / 4;

struct PromptVariant {
    uint8_t option_count;  // 2 to PROMPT_MAX_OPTIONS
    PromptOption options[PROMPT_MAX_OPTIONS];
    uint8_t default_option;  // 1-based
    uint16_t buffer_size;    // (2 * option_count + 1) text slots
};

// The bytes of the SlotBuffer for `option_count` options: two slots each and one spare.
constexpr uint16_t prompt_buffer_bytes(uint8_t option_count) {
    return static_cast<uint16_t>((2 * option_count + 1) * SLOT_SIZE);
}

// The variant of a build with one constant record, defined by the build's own
// file in variants/; a build that makes its options at run time has none.
extern const PromptVariant prompt_variant;
