// Which character set a caller's terminal reads, from the terminal type it
// named in the telnet negotiation.
#pragma once

#include <optional>
#include <string_view>

#include "board/encoder/screen_encoder.h"

// Code page 437 for the terminal types of BBS terminals (ANSI, ANSI-BBS,
// PCANSI, SyncTERM and their kin, in any case), UTF-8 for every other type
// and for a terminal that named none. `forced` overrides the choice.
EncoderCharset terminal_charset_for(std::string_view terminal_type,
                                    std::optional<EncoderCharset> forced);
