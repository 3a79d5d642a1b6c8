// `board run`: the module's screen drawn inline on /dev/tty, so that standard
// output carries only the answer and `answer=$(board run bar-yn-no.so)` works.
#include "board/terminal/run_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board/encoder/cp437_glyphs.h"
#include "board/loader/module_lookup.h"
#include "board/frontend/frontend_io.h"
#include "board/pc/pc_console.h"
#include "board/terminal/cursor_query.h"
#include "board/terminal/terminal_link.h"
#include "board/terminal/tty_mode.h"

namespace {

// The terminal's size, or the PC's 80 x 25 when it does not say.
void run_terminal_size(int fd, int16_t& columns, int16_t& rows) {
    winsize size{};
    columns = 80;
    rows = 25;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return;
    columns = static_cast<int16_t>(std::min<unsigned>(size.ws_col, PC_MAX_SIDE));
    rows = static_cast<int16_t>(std::min<unsigned>(size.ws_row, PC_MAX_SIDE));
}

// The answer letter as the user's terminal shows characters.
std::string run_answer_text(uint8_t character, EncoderCharset charset) {
    std::string text;
    if (charset == EncoderCharset::utf8) {
        cp437_append_utf8(character, text);
    } else {
        text += static_cast<char>(character);
    }
    return text;
}

// Sizes the virtual PC like the terminal and puts its cursor where the
// terminal's cursor is, asked with a cursor position report; a terminal that
// does not answer gets a fresh line, and the bar starts at its first column.
// True when the terminal answered.
bool run_place_pc(int tty, KeyDecoder& decoder, VirtualPc& pc, std::vector<TerminalKey>& typed) {
    int16_t columns = 0;
    int16_t rows = 0;
    run_terminal_size(tty, columns, rows);
    int16_t column = 0;
    int16_t row = 0;
    const bool located = cursor_query(tty, tty, decoder, CURSOR_QUERY_TIMEOUT_MS, column, row, typed);
    if (!located) {
        frontend_write_all(tty, "\r\n");
        column = 0;
        row = static_cast<int16_t>(rows - 1);
    }
    pc_reset(pc, columns, rows, column, row);
    return located;
}

// Tells how the run ended, the answer on standard output, and gives the exit status.
FrontendExit run_report(const SessionResult& result, bool interrupted, EncoderCharset charset) {
    if (interrupted) return FrontendExit::interrupted;
    switch (result.end) {
    case SessionEnd::answered: {
        const std::string answer = run_answer_text(static_cast<uint8_t>(result.keystroke & 0xFF), charset) + "\n";
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
        return FrontendExit::answered;
    }
    case SessionEnd::no_answer:
        frontend_complain("run", "the module ended without storing an answer");
        return FrontendExit::no_answer;
    case SessionEnd::link_ended:
        break;
    }
    frontend_complain("run", "the terminal went away before an answer was chosen");
    return FrontendExit::no_answer;
}

// Runs the loaded module on the terminal `tty`: the prompt, raw mode, the
// virtual PC placed at the cursor, the run, the terminal handed back.
FrontendExit run_on_terminal(int tty, const SessionModule& module, const RunOptions& options,
                             const SessionRunOptions& run) {
    if (!options.prompt.empty() && !frontend_write_all(tty, options.prompt)) {
        frontend_complain("run", std::string("cannot write to the terminal: ") + std::strerror(errno));
        return FrontendExit::refused;
    }
    TtyRawMode raw;
    std::string error;
    if (!tty_raw_enter(raw, tty, error)) {
        frontend_complain("run", error);
        return FrontendExit::refused;
    }

    KeyDecoder decoder;
    decoder.utf8 = options.charset == EncoderCharset::utf8;
    std::vector<TerminalKey> typed;
    VirtualPc pc;
    const bool located = run_place_pc(tty, decoder, pc, typed);

    EncoderOptions encoder_options;
    encoder_options.charset = options.charset;
    encoder_options.columns = pc.columns;
    encoder_options.rows = pc.rows;
    encoder_options.absolute_rows = located;
    TerminalLink link;
    terminal_link_init(link, tty, tty, encoder_options, pc, typed);
    link.decoder = decoder;  // a sequence begun during the query goes on

    raw.display_clean = false;
    const SessionResult result = session_run(module, pc, run, link);
    std::string farewell;
    screen_encoder_finish(link.encoder, farewell);
    terminal_link_write(link, farewell);
    raw.display_clean = true;
    tty_raw_leave(raw);

    return run_report(result, link.interrupted, options.charset);
}

}  // namespace

FrontendExit run_command(const RunOptions& options) {
    const FrontendFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.handle < 0 || !isatty(tty.handle)) {
        frontend_complain("run", std::string("no terminal to draw on (/dev/tty: ") +
                                     std::strerror(tty.handle < 0 ? errno : ENOTTY) + ")");
        return FrontendExit::refused;
    }
    FrontendFile trace;
    std::string error;
    SessionRunOptions run = options.run;
    if (!options.trace_path.empty()) {
        if (!frontend_file_create(trace, options.trace_path, error)) {
            frontend_complain("run", "--trace: " + error);
            return FrontendExit::refused;
        }
        run.trace = trace.handle;
    }
    // The module is loaded before the terminal is touched, so that a file
    // that is no module is refused with the terminal as it was.
    SessionModule module;
    if (!session_load(options.module_path, module, error)) {
        frontend_complain("run", error);
        return FrontendExit::refused;
    }
    const FrontendExit status = run_on_terminal(tty.handle, module, options, run);
    session_unload(module);
    return status;
}

void cli_add_run_command(CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* run = app.add_subcommand(
        "run", "Run a module in this terminal, inline at the cursor; the answer goes to standard output");
    run->add_option("module", options->module_path, "The module: a name such as bar-jnc (see board modules) or a file's path")
        ->required()
        ->transform(CLI::Validator(module_lookup_option, ""))
        ->type_name("MODULE");
    run->add_option("args", options->run.arguments,
                    "Arguments for the module, e.g. ELITE (after -- if they start with -)")
        ->type_name("ARG");
    run->add_option("--prompt", options->prompt,
                    "A question printed before the bar, e.g. --prompt 'Delete all files? '")
        ->type_name("TEXT");
    frontend_add_charset(*run, options->charset,
                         "How characters reach the terminal: utf8, code page 437 glyphs as UTF-8, or "
                         "cp437, raw bytes for a terminal set to code page 437, e.g. --charset cp437");
    frontend_add_memory(*run, options->run.memory_bytes);
    frontend_add_esc_wait(*run, options->run.esc_wait_ms);
    run->add_option("--trace", options->trace_path,
                    "Write every host call to FILE as a JSON line, e.g. --trace calls.jsonl")
        ->type_name("FILE");
    run->footer(
        "Keys: Left and Right move the highlight, a hotkey or Enter chooses, Ctrl-C gives up.\n"
        "The bar starts at the terminal's cursor; a terminal that does not report its cursor\n"
        "gets the bar at the start of a fresh line. The screen is drawn on /dev/tty, so\n"
        "standard output carries only the answer letter and a newline.\n"
        "Exit status: 0 answered; 1 no answer (none stored, or the terminal went away);\n"
        "2 no terminal, not a module, or a bad option; 130 Ctrl-C.\n"
        "Example:\n"
        "  answer=$(board run --prompt 'Continue? ' bar-yn-no) && echo \"$answer\"");
    run->callback([options] { frontend_finish(run_command(*options)); });
}
