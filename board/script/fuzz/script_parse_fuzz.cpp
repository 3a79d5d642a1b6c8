// Fuzz target: the `board script` input parser on any text. The first byte
// chooses file mode (line breaks are layout); the rest is the script. A text
// that is refused leaves the events as they were and says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "board/script/script_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool skip_line_breaks = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<ScriptEvent> events{ScriptEvent{}};
    std::string error;
    if (!script_parse(text, skip_line_breaks, events, error)) {
        if (events.size() != 1 || error.empty()) std::abort();
        return 0;
    }
    if (events.size() > text.size() + 1) std::abort();  // no input makes more than one event a byte
    return 0;
}
