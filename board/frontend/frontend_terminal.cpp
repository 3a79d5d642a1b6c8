// The terminal as the environment describes it.
#include "board/frontend/frontend_terminal.h"

#include <langinfo.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

// Last: terminfo's header names every capability as a macro (columns, lines, ...).
#include <term.h>

namespace {

// The value of environment variable `name`; "" when it is unset.
std::string_view frontend_environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// True when a character set's or a locale's name says UTF-8 ("UTF-8", "utf8", ...).
bool frontend_names_utf8(std::string_view name) {
    std::string folded;
    for (char c : name) {
        if (c != '-' && c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded.find("utf8") != std::string::npos;
}

}  // namespace

EncoderCharset frontend_terminal_charset() {
    // The program's own locale stays as it was: only the question is asked.
    const std::string program_locale = std::setlocale(LC_CTYPE, nullptr);
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const bool utf8 = frontend_names_utf8(nl_langinfo(CODESET));
        std::setlocale(LC_CTYPE, program_locale.c_str());
        return utf8 ? EncoderCharset::utf8 : EncoderCharset::ascii;
    }
    // A locale the system lacks still names what the user's terminal shows.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const std::string_view value = frontend_environment(name);
        if (!value.empty()) return frontend_names_utf8(value) ? EncoderCharset::utf8 : EncoderCharset::ascii;
    }
    return EncoderCharset::ascii;
}

EncoderColours frontend_terminal_colours() {
    if (!frontend_environment("NO_COLOR").empty()) return EncoderColours::none;
    // Only the entry's numbers are read: the terminal itself is not touched,
    // and the entry is let go again at once.
    int found = 0;
    if (setupterm(nullptr, STDERR_FILENO, &found) != 0 || cur_term == nullptr) return EncoderColours::sixteen;
    const int colours = tigetnum("colors");
    del_curterm(cur_term);
    if (colours < 8) return EncoderColours::none;
    return colours == 8 ? EncoderColours::eight : EncoderColours::sixteen;
}

bool frontend_terminal_can_draw(std::string& why) {
    const std::string_view term = frontend_environment("TERM");
    if (std::getenv("TERM") == nullptr) {
        why = "TERM is not set, so the terminal's type is not known; set it to your terminal's, e.g. TERM=xterm";
        return false;
    }
    if (term.empty() || term == "dumb") {
        why = std::string("TERM is ") + (term.empty() ? "empty" : "dumb") +
              ": such a terminal cannot move its cursor or draw the bar; set TERM to your terminal's type, "
              "e.g. TERM=xterm";
        return false;
    }
    return true;
}
