// bar-yn-no: Yes, No; No by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

const PromptVariant prompt_variant = {
    2,
    {{YES_SELECTED, YES_PLAIN, {'Y', 'y'}, 'y'},
     {NO_SELECTED, NO_PLAIN, {'N', 'n'}, 'n'}},
    2,
    500,
};
