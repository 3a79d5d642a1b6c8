// bar-jn-nein: Ja, Nein; Nein by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

// Options count from 1, so a default of 2 starts the bar on Nein.
constexpr PromptVariant prompt_variant = {
    .option_count = 2,
    .options = {
        {.selected_form = JA_SELECTED, .plain_form = JA_PLAIN, .hotkeys = {'J', 'j'}, .answer = 'j'},
        {.selected_form = NEIN_SELECTED, .plain_form = NEIN_PLAIN, .hotkeys = {'N', 'n'}, .answer = 'n'},
    },
    .default_option = 2,
    .buffer_size = 500,
};
// Two texts per option plus one spare slot, 100 bytes each: five slots, 500 bytes.
static_assert(prompt_variant.buffer_size == prompt_buffer_bytes(prompt_variant.option_count));
