// bar-jn-ja: Ja, Nein; Ja by default.
#include "prompt/prompt_variant.h"
#include "variants/option_texts.h"

const PromptVariant prompt_variant = {
    2,
    {{JA_SELECTED, JA_PLAIN, {'J', 'j'}, 'j'},
     {NEIN_SELECTED, NEIN_PLAIN, {'N', 'n'}, 'n'}},
    1,
    500,
};
