// bar-jnc: Ja, Nein, Cont; chosen with J, N, C; Ja by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

const PromptVariant prompt_variant = {
    3,
    {{JA_SELECTED, JA_PLAIN, {'J', 'j'}, 'j'},
     {NEIN_SELECTED, NEIN_PLAIN, {'N', 'n'}, 'n'},
     {CONT_SELECTED, CONT_PLAIN, {'C', 'c'}, 'c'}},
    1,
    700,
};
