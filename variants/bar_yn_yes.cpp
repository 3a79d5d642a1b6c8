// bar-yn-yes: Yes, No; Yes by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

// Enter as the first key answers 'y', because options count from 1.
constexpr PromptVariant prompt_variant = {
    .option_count = 2,
    .options = {
        {.selected_form = YES_SELECTED, .plain_form = YES_PLAIN, .hotkeys = {'Y', 'y'}, .answer = 'y'},
        {.selected_form = NO_SELECTED, .plain_form = NO_PLAIN, .hotkeys = {'N', 'n'}, .answer = 'n'},
    },
    .default_option = 1,
    .buffer_size = 500,
};
// Compilation fails if option_count changes and buffer_size does not follow it.
static_assert(prompt_variant.buffer_size == prompt_buffer_bytes(prompt_variant.option_count));
