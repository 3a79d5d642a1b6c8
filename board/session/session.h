// How a front end runs a module on the virtual PC: open the module file and
// the virtual PC, run the module once through a BoardLink, close.
//
//   Session session;
//   std::string error;
//   if (!session_open(session, options, error)) { report error; exit status 2 }
//   ... set up the front end against session.pc (encoder, raw mode) ...
//   SessionResult result = session_run(session, link);
//   session_close(session);
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board/loader/module_loader.h"
#include "board/pc/virtual_pc.h"
#include "board/session/board_link.h"

// Bytes in the host's memory pool unless a front end says otherwise.
inline constexpr uint32_t SESSION_DEFAULT_MEMORY = 65536;

// What a front end asks of one run.
struct SessionOptions {
    std::string module_path;             // the module file
    std::vector<std::string> arguments;  // argv[1] onwards; argv[0] is the module's name
    int16_t columns = 80;                // the virtual screen, sized like the terminal served
    int16_t rows = 25;
    int16_t start_column = 0;            // 0-based cursor where the run starts
    int16_t start_row = 0;
    uint32_t memory_bytes = SESSION_DEFAULT_MEMORY;  // host_alloc's pool; 0 fails every allocation
    std::FILE* trace = nullptr;          // every host call as a JSON line; null: no trace
};

// How a run ended.
enum class SessionEnd : uint8_t {
    answered,    // the module returned and left a keystroke in the type-ahead buffer
    no_answer,   // the module returned and left no keystroke
    link_ended,  // the link reported END while the module waited; the run was abandoned
};

struct SessionResult {
    SessionEnd end = SessionEnd::no_answer;
    uint16_t keystroke = 0;  // scan code << 8 | character code, when answered
};

// One loaded module and the virtual PC it runs on.
struct Session {
    SessionOptions options;
    LoadedModule module;
    VirtualPc pc;  // the screen as the run starts, as it is now, or as the run left it
};

// Loads options.module_path and prepares session.pc: a blank screen of the
// options' size, the cursor at the start cell (clamped to the screen),
// attribute 0x07, an empty type-ahead buffer. False when the file is not a
// module: `error` then names the file and what is missing, and nothing ran.
bool session_open(Session& session, const SessionOptions& options, std::string& error);

// Runs module_startup, module_main and module_closing on session.pc, taking
// input from `link` inside host_poll_key and handing it the screen at each
// flush; then the last frame (link_frame(pc, false)) and the stored
// keystroke is taken from the type-ahead buffer. A run is made once per open.
SessionResult session_run(Session& session, BoardLink& link);

// Unloads the module; session.pc stays as the run left it.
void session_close(Session& session);
