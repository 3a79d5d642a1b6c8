#include "board/script/script_run.h"

#include "board/script/screen_dump.h"
#include "board/script/script_link.h"

namespace {

// Appends the final screen in the format asked for, if any.
void script_screen(const ScriptRequest& request, const VirtualPc& pc, std::string& out) {
    switch (request.screen) {
    case ScriptScreen::none: break;
    case ScriptScreen::text: screen_dump_text(pc, out); break;
    case ScriptScreen::ansi: screen_dump_ansi(pc, request.charset, out); break;
    case ScriptScreen::html: screen_dump_html(pc, out); break;
    }
}

}  // namespace

int script_run(const ScriptRequest& request, std::string& out, std::string& error) {
    Session session;
    if (!session_open(session, request.session, error)) return SCRIPT_REFUSED;
    ScriptLink link(request.events);
    const SessionResult result = session_run(session, link);
    session_close(session);
    script_screen(request, session.pc, out);
    switch (result.end) {
    case SessionEnd::answered:
        out += static_cast<char>(result.keystroke & 0xFF);
        out += '\n';
        return SCRIPT_ANSWERED;
    case SessionEnd::no_answer:
        error = "the module returned without storing an answer keystroke";
        return SCRIPT_NO_ANSWER;
    case SessionEnd::link_ended:
        break;
    }
    error = "the script is used up and the module still waits for a key";
    return SCRIPT_USED_UP;
}
