// bar-ync: Ja, Nein, Cont as drawn, but chosen with Y, N, C; Ja by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

const PromptVariant prompt_variant = {
    3,
    {{JA_SELECTED, JA_PLAIN, {'Y', 'y'}, 'y'},
     {NEIN_SELECTED, NEIN_PLAIN, {'N', 'n'}, 'n'},
     {CONT_SELECTED, CONT_PLAIN, {'C', 'c'}, 'c'}},
    1,
    700,
};
