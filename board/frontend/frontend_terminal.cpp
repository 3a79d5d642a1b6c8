// The terminal as the environment describes it.
#include "board/frontend/frontend_terminal.h"

#include <dlfcn.h>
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

// What is asked of terminfo's library. It is loaded when first asked, by a
// front end that draws on a local terminal, rather than at every start of
// board: whatever else board does starts without it.
struct FrontendTerminfo {
    decltype(&::setupterm) setupterm = nullptr;
    decltype(&::tigetnum) tigetnum = nullptr;
    decltype(&::set_curterm) set_curterm = nullptr;
    decltype(&::del_curterm) del_curterm = nullptr;
};

// Loads terminfo's library into `terminfo`; false when it cannot be had.
bool frontend_terminfo_load(FrontendTerminfo& terminfo) {
    void* library = dlopen(FRONTEND_TERMINFO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    terminfo.setupterm = reinterpret_cast<decltype(&::setupterm)>(dlsym(library, "setupterm"));
    terminfo.tigetnum = reinterpret_cast<decltype(&::tigetnum)>(dlsym(library, "tigetnum"));
    terminfo.set_curterm = reinterpret_cast<decltype(&::set_curterm)>(dlsym(library, "set_curterm"));
    terminfo.del_curterm = reinterpret_cast<decltype(&::del_curterm)>(dlsym(library, "del_curterm"));
    return terminfo.setupterm != nullptr && terminfo.tigetnum != nullptr && terminfo.set_curterm != nullptr &&
           terminfo.del_curterm != nullptr;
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
    FrontendTerminfo terminfo;
    if (!frontend_terminfo_load(terminfo)) return EncoderColours::sixteen;
    int found = 0;
    if (terminfo.setupterm(nullptr, STDERR_FILENO, &found) != 0) return EncoderColours::sixteen;
    const int colours = terminfo.tigetnum("colors");
    terminfo.del_curterm(terminfo.set_curterm(nullptr));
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
