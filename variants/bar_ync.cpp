// bar-ync: Ja, Nein, Cont as drawn, but chosen with Y, N, C; Ja by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

constexpr PromptVariant prompt_variant = {
    .option_count = 3,
    .options = {
        {.selected_form = JA_SELECTED, .plain_form = JA_PLAIN, .hotkeys = {'Y', 'y'}, .answer = 'y'},
        {.selected_form = NEIN_SELECTED, .plain_form = NEIN_PLAIN, .hotkeys = {'N', 'n'}, .answer = 'n'},
        {.selected_form = CONT_SELECTED, .plain_form = CONT_PLAIN, .hotkeys = {'C', 'c'}, .answer = 'c'},
    },
    .default_option = 1,
    .buffer_size = 700,
};
static_assert(prompt_variant.buffer_size == prompt_buffer_bytes(prompt_variant.option_count));
