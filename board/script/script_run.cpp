/*
 * Takes a request from loading the module to an exit status. The module is loaded before the
 * process is confined, then runs against a VirtualPc fed by a ScriptLink; how the session ended
 * picks the status and the message. It is unloaded before the screen is drawn, so the picture
 * rests on the VirtualPc alone.
 */
#include "board/script/script_run.h"

#include "board/confine/confine.h"
#include "board/pc/pc_console.h"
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

FrontendExit script_run(const ScriptRequest& request, std::string& out, std::string& error) {
    SessionModule module;
    if (!session_load_tried(request.module_path, request.confine, module, error)) return FrontendExit::refused;
    if (request.confine && !confine_enter(ConfineOptions{}, error)) {
        // The module is already loaded here, so this early return has to unload it. `error` holds
        // the reason from confine_enter and gets its prefix afterwards.
        session_unload(module);
        error = "cannot confine the module: " + error;
        return FrontendExit::refused;
    }
    VirtualPc pc;
    pc_reset(pc, request.columns, request.rows, request.start_column, request.start_row);
    ScriptLink link(request.events);
    SessionRunOptions run = request.run;
    run.crash = SessionCrash{"script", static_cast<int>(FrontendExit::crashed), nullptr, 0,
                             static_cast<int>(FrontendExit::memory)};
    const SessionResult result = session_run(module, pc, run, link);
    session_unload(module);
    // Comes before the switch so that a run without an answer leaves its last screen in `out` too;
    // an answer letter then follows the picture.
    script_screen(request, pc, out);
    switch (result.end) {
    case SessionEnd::answered:
        // Only the low byte, the character, is printed: 0x316E, scan code 0x31 with 0x6E, gives
        // `n`.
        out += static_cast<char>(result.keystroke & 0xFF);
        out += '\n';
        return FrontendExit::answered;
    case SessionEnd::no_answer:
        error = "the module returned without storing an answer keystroke";
        return FrontendExit::no_answer;
    case SessionEnd::watchdog:
        error = result.cpu_bound ? "the module was stopped: it spent its " +
                                       std::to_string(confine_cpu_seconds(request.run.watchdog_s)) +
                                       " s of CPU time (twice --watchdog and a second) and stopped the watchdog"
                                 : "the module was stopped by the watchdog: it ran " +
                                       std::to_string(request.run.watchdog_s) +
                                       " s of its own code without entering the host";
        return FrontendExit::watchdog;
    case SessionEnd::forbidden:
        error = "the module was stopped: it called " + confine_call_name(result.forbidden_call, result.forbidden_arch) +
                ", which a confined module may not";
        return FrontendExit::forbidden;
    // Both ends share the used-up message below; ScriptLink hands over END when an unlimited wait
    // finds no event left.
    case SessionEnd::link_ended:
    case SessionEnd::interrupted:
        break;
    }
    error = "the script is used up and the module still waits for a key";
    return FrontendExit::used_up;
}
