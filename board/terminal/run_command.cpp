// `board run`: the module's screen drawn inline on /dev/tty, so that standard
// output carries only the answer and `answer=$(board run bar-yn-no.so)` works.
#include "board/terminal/run_command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board/confine/confine.h"
#include "board/frontend/frontend_bounds.h"
#include "board/frontend/frontend_io.h"
#include "board/frontend/frontend_terminal.h"
#include "board/frontend/time_option.h"
#include "board/loader/module_lookup.h"
#include "board/pc/pc_console.h"
#include "board/terminal/cursor_query.h"
#include "board/terminal/first_drawing.h"
#include "board/terminal/terminal_link.h"
#include "board/terminal/terminal_resize.h"
#include "board/terminal/tty_mode.h"

namespace {

// The longest --timeout: a day.
constexpr uint64_t RUN_TIMEOUT_MAX_MS = 86400000;

// What a run has before it touches the terminal: the module (a copy of its
// own, not the trial's), the first drawing measured with the trial's copy,
// how the terminal draws, and what the run needs made before it is confined.
struct RunStart {
    SessionModule module;
    SessionModule trial;  // the trial's copy: its initialisers ran in the trial, it drew the first drawing
    std::optional<DrawingSize> drawing;  // empty when it could not be measured
    EncoderCharset charset = EncoderCharset::ascii;
    EncoderColours colours = EncoderColours::none;
    TtyRawMode raw;  // its wake pipe made
    TerminalResize resize;
    bool resize_watched = false;
    std::optional<SessionResult> ended;  // the measuring run's end, when the module misbehaved there
};

// The terminal's size, or the PC's 80 x 25 when it does not say.
void run_terminal_size(int fd, int16_t& columns, int16_t& rows) {
    winsize size{};
    columns = 80;
    rows = 25;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return;
    columns = static_cast<int16_t>(std::min<unsigned>(size.ws_col, PC_MAX_SIDE));
    rows = static_cast<int16_t>(std::min<unsigned>(size.ws_row, PC_MAX_SIDE));
}

// Sizes the virtual PC like the terminal and puts its cursor where the
// terminal's cursor is, asked with a cursor position report. The bar starts
// on a fresh line where the terminal does not answer, or where the first
// drawing (`drawing`, when measured) would not fit after the cursor. True
// when the terminal answered.
bool run_place_pc(int tty, KeyDecoder& decoder, const DrawingSize* drawing, VirtualPc& pc,
                  std::vector<TerminalKey>& typed) {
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
    } else if (drawing != nullptr && column > 0 && column + drawing->columns > columns) {
        frontend_write_all(tty, "\r\n");
        column = 0;
        row = std::min<int16_t>(static_cast<int16_t>(row + 1), static_cast<int16_t>(rows - 1));
    }
    pc_reset(pc, columns, rows, column, row);
    return located;
}

// Writes the answer letter and a newline to standard output. A closed
// standard output (a reader that is gone) ends the run quietly; any other
// failure is reported.
bool run_write_answer(uint8_t letter, EncoderCharset charset) {
    std::string answer;
    screen_encoder_append_glyph(charset, letter, answer);
    answer += '\n';
    if (frontend_write_all(STDOUT_FILENO, answer)) return true;
    if (errno != EPIPE) frontend_complain("run", std::string("cannot write the answer: ") + std::strerror(errno));
    return false;
}

// True when the answer goes to standard output: always, unless the exit
// status carries it and --print was not asked for.
bool run_prints_answer(const RunOptions& options) {
    return options.exit_letters.empty() || options.print;
}

// Says that the window of `columns` is too narrow for the bar of `bar_columns`.
void run_complain_narrow(int16_t columns, int16_t bar_columns) {
    frontend_complain("run", "the window is " + std::to_string(columns) + " columns wide and the bar needs " +
                                 std::to_string(bar_columns) + "; widen it and run again");
}

// What is wrong with a --timeout-answer that the module takes no answer for.
std::string run_no_such_answer(const RunOptions& options) {
    return "--timeout-answer: the module takes no answer " + options.timeout_answer + "; give one of its hotkeys";
}

// Tells how the run ended, and writes the answer on standard output when it is to be.
RunEnd run_report(const SessionResult& result, const TerminalLink& link, const RunOptions& options,
                  EncoderCharset charset) {
    if (link.interrupted) return RunEnd{FrontendExit::interrupted};
    if (link.gave_up) return RunEnd{FrontendExit::gave_up};
    if (link.narrow_columns > 0) {
        run_complain_narrow(link.narrow_columns, link.bar_columns);
        return RunEnd{FrontendExit::refused};
    }
    if (link.timeout_unanswered) {
        frontend_complain("run", run_no_such_answer(options));
        return RunEnd{FrontendExit::refused};
    }
    switch (result.end) {
    case SessionEnd::answered: {
        const auto letter = static_cast<uint8_t>(result.keystroke & 0xFF);
        if (run_prints_answer(options) && !run_write_answer(letter, charset))
            return RunEnd{FrontendExit::no_answer, letter};
        return RunEnd{FrontendExit::answered, letter};
    }
    case SessionEnd::no_answer:
        frontend_complain("run", "the module ended without storing an answer");
        return RunEnd{FrontendExit::no_answer};
    case SessionEnd::interrupted:
        return RunEnd{FrontendExit::interrupted};
    case SessionEnd::forbidden:
        frontend_complain("run", "the module was stopped: it called " +
                                     confine_call_name(result.forbidden_call, result.forbidden_arch) +
                                     ", which a confined module may not");
        return RunEnd{FrontendExit::forbidden};
    case SessionEnd::watchdog:
        frontend_complain("run", result.cpu_bound
                                     ? "the module was stopped: it spent its " +
                                           std::to_string(confine_cpu_seconds(options.run.watchdog_s)) +
                                           " s of CPU time (twice --watchdog and a second) and stopped the watchdog"
                                     : "the module was stopped by the watchdog: it ran " +
                                           std::to_string(options.run.watchdog_s) +
                                           " s of its own code without entering the host");
        return RunEnd{FrontendExit::watchdog};
    case SessionEnd::link_ended:
        break;
    }
    frontend_complain("run", "the terminal went away before an answer was chosen");
    return RunEnd{FrontendExit::no_answer};
}

// Runs the module of `start` on the terminal `tty`: the prompt, raw mode,
// the virtual PC placed at the cursor, the run, the terminal handed back
// below the bar.
RunEnd run_on_terminal(int tty, RunStart& start, const RunOptions& options, const SessionRunOptions& run) {
    const DrawingSize* drawing = start.drawing ? &*start.drawing : nullptr;
    int16_t columns = 0;
    int16_t rows = 0;
    run_terminal_size(tty, columns, rows);
    // A bar clipped at the window's edge could hide the very option chosen.
    if (drawing != nullptr && drawing->columns > columns) {
        run_complain_narrow(columns, drawing->columns);
        return RunEnd{FrontendExit::refused};
    }

    if (!options.prompt.empty() && !frontend_write_all(tty, options.prompt)) {
        frontend_complain("run", std::string("cannot write to the terminal: ") + std::strerror(errno));
        return RunEnd{FrontendExit::refused};
    }
    TtyRawMode& raw = start.raw;
    std::string error;
    if (!tty_raw_enter(raw, tty, error)) {
        frontend_complain("run", error);
        return RunEnd{FrontendExit::refused};
    }

    KeyDecoder decoder;
    decoder.utf8 = start.charset != EncoderCharset::cp437;
    std::vector<TerminalKey> typed;
    VirtualPc pc;
    const bool located = run_place_pc(tty, decoder, drawing, pc, typed);

    EncoderOptions encoder_options;
    encoder_options.charset = start.charset;
    encoder_options.colours = start.colours;
    encoder_options.columns = pc.columns;
    encoder_options.rows = pc.rows;
    encoder_options.absolute_rows = located;
    TerminalLink link;
    terminal_link_init(link, tty, tty, encoder_options, pc, typed);
    link.decoder = decoder;  // a sequence begun during the query goes on
    // Esc gives up once nothing has followed it for the ESC wait, as long
    // as the module itself would have waited for the rest of a cursor key.
    link.esc_gives_up = true;
    link.pause_ms = run.esc_wait_ms;
    if (start.resize_watched) link.resize_fd = start.resize.read_fd;
    link.wake_fd = raw.wake_fd;
    raw.display_clean = false;
    if (options.timeout_ms > 0) {
        const char key = options.timeout_answer.empty() ? '\r' : options.timeout_answer.front();
        terminal_link_time_out(link, options.timeout_ms, static_cast<uint8_t>(key));
    }
    const SessionResult result = session_run(start.module, pc, run, link);
    std::string farewell;
    screen_encoder_finish(link.encoder, farewell);
    terminal_link_write(link, farewell);
    raw.display_clean = true;
    tty_raw_leave(raw);
    terminal_resize_stop(start.resize);

    return run_report(result, link, options, start.charset);
}

// How the terminal draws, as the parent that waits on the run finds it out
// and hands it over (run_bounded): two bytes, the charset and the colours.
struct RunLooks {
    EncoderCharset charset = EncoderCharset::ascii;
    EncoderColours colours = EncoderColours::none;
};

// Finds out how the terminal draws: the locale (unless --charset says) and
// terminfo, whose library is loaded for it.
RunLooks run_find_looks(const RunOptions& options) {
    return RunLooks{options.charset ? *options.charset : frontend_terminal_charset(), frontend_terminal_colours()};
}

// Takes how the terminal draws from the parent's pipe `looks_fd`. Where the
// parent said nothing that makes sense, plain ASCII without colour: a
// confined process may not look for itself.
RunLooks run_take_looks(int looks_fd) {
    uint8_t bytes[2] = {0xFF, 0xFF};
    ssize_t count = 0;
    do {
        count = read(looks_fd, bytes, sizeof bytes);
    } while (count < 0 && errno == EINTR);
    RunLooks looks;
    if (count != static_cast<ssize_t>(sizeof bytes) || bytes[0] > static_cast<uint8_t>(EncoderCharset::ascii) ||
        bytes[1] > static_cast<uint8_t>(EncoderColours::sixteen))
        return looks;
    looks.charset = static_cast<EncoderCharset>(bytes[0]);
    looks.colours = static_cast<EncoderColours>(bytes[1]);
    return looks;
}

// Maps the two copies of the module file: the trial's and the run's, each
// with globals and a host table of its own. The process gives up its
// privileges first where it is to be confined. False, with `error` saying why.
bool run_map(const RunOptions& options, RunStart& start, std::string& error) {
    ModuleImage image;
    if (!loader_image_take(options.module_path, image, error)) return false;
    ModuleImage second;
    const bool mapped = loader_image_copy(image, second, error) &&
                        (!options.confine || confine_drop_privileges(error)) &&
                        session_load_image(image, start.trial, error) && session_load_image(second, start.module, error);
    loader_image_release(image);
    loader_image_release(second);
    return mapped;
}

// Makes ready in `start`, before the terminal is touched, what the run needs:
// the module, tried in this process (the child of run_bounded, which tells a
// crash or a spin of the trial as the file's), the first drawing measured
// with the trial's copy and the --timeout-answer letter tried there, how the
// terminal draws (from the parent's pipe `looks_fd`; -1: found out here),
// and, where the module runs confined, the pipes of raw mode and of the
// window's resizes made and the process confined before any of the module's
// code runs. False, with `error` saying why, when the file is no module, the
// module takes no answer for that letter, or the confinement fails;
// start.ended holds the end of a module that misbehaved while it was measured.
bool run_start(int tty, int looks_fd, const RunOptions& options, const SessionRunOptions& run, RunStart& start,
               std::string& error) {
    int16_t columns = 0;
    int16_t rows = 0;
    run_terminal_size(tty, columns, rows);
    if (looks_fd < 0) {
        // Found out here, before any confinement (libtinfo is loaded for it).
        const RunLooks looks = run_find_looks(options);
        start.charset = looks.charset;
        start.colours = looks.colours;
    }
    if (!run_map(options, start, error)) return false;
    if (!tty_raw_prepare(start.raw, error)) return false;
    start.resize_watched = terminal_resize_watch(start.resize);
    // The terminal's modes stay allowed so that it is handed back on every way out.
    if (options.confine && !confine_enter(ConfineOptions{.terminal_modes = true}, error)) {
        error = "cannot confine the module: " + error;
        return false;
    }
    if (!session_trial_initialise(start.trial, options.module_path, options.confine, error)) return false;
    frontend_bounded_tried();
    // Measured on the widest screen there is, so that a bar wider than the window shows its whole width.
    // The letter is tried before anything is drawn, not only once the time is up.
    const auto answer_key = static_cast<uint8_t>(options.timeout_answer.empty() ? 0 : options.timeout_answer.front());
    const FirstDrawing drawing = first_drawing_measure(start.trial, run, PC_MAX_SIDE, rows, answer_key);
    if (first_drawing_misbehaved(drawing)) {
        start.ended = drawing.result;
        return true;
    }
    if (looks_fd >= 0) {
        // Taken only now, so that the parent finds it out while the module is tried.
        const RunLooks looks = run_take_looks(looks_fd);
        start.charset = looks.charset;
        start.colours = looks.colours;
    }
    if (drawing.measured) start.drawing = drawing.size;
    if (drawing.answer == FirstDrawingAnswer::refused) {
        error = run_no_such_answer(options);
        return false;
    }
    return true;
}

// Runs `options` in a child under the kernel's bounds (frontend_bounded);
// when the kernel kills it, the terminal is handed back here, as it was
// before the run, and the end is told. Returns the exit status.
int run_bounded(const RunOptions& options) {
    termios saved{};
    const FrontendFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const bool terminal = tty.handle >= 0 && tcgetattr(tty.handle, &saved) == 0;
    FrontendBounds bounds;
    bounds.command = "run";
    bounds.limits = ConfineLimits{confine_cpu_seconds(options.run.watchdog_s), options.run.max_memory};
    bounds.cpu_status = run_exit_status(RunEnd{FrontendExit::watchdog}, options.exit_letters);
    bounds.memory_status = run_exit_status(RunEnd{FrontendExit::memory}, options.exit_letters);
    // Only a terminal the child left in its raw mode: one that ended by a
    // signal it caught has handed the terminal back already.
    bounds.hand_back = [&] {
        termios now{};
        if (terminal && tcgetattr(tty.handle, &now) == 0 && !tty_same_mode(now, saved)) tty_hand_back(tty.handle, saved);
    };
    // The child tries the module first, then runs it: one process for both.
    bounds.trial_path = options.module_path;
    bounds.refused_status = run_exit_status(RunEnd{FrontendExit::refused}, options.exit_letters);
    // Meanwhile the parent finds out how the terminal draws, for the child to
    // take; a child that ended without taking it fails the write, not the parent.
    std::signal(SIGPIPE, SIG_IGN);
    int looks[2] = {-1, -1};
    const bool handed = pipe2(looks, O_CLOEXEC) == 0;
    if (handed) {
        bounds.beside = [&options, &looks] {
            close(looks[0]);
            looks[0] = -1;
            const RunLooks found = run_find_looks(options);
            const uint8_t bytes[2] = {static_cast<uint8_t>(found.charset), static_cast<uint8_t>(found.colours)};
            if (write(looks[1], bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
                // The child is gone, or takes plain ASCII.
            }
            close(looks[1]);
            looks[1] = -1;
        };
    }
    const int status = frontend_bounded(bounds, [&options, &looks] {
        if (looks[1] >= 0) close(looks[1]);
        return run_exit_status(run_command(options, looks[0]), options.exit_letters);
    });
    for (const int end : looks)
        if (end >= 0) close(end);
    return status;
}

}  // namespace

RunEnd run_command(const RunOptions& options, int looks_fd) {
    // A reader of the answer that is gone fails the write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!frontend_terminal_can_draw(error)) {
        frontend_complain("run", error);
        return RunEnd{FrontendExit::refused};
    }
    const FrontendFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.handle < 0 || !isatty(tty.handle)) {
        frontend_complain("run", std::string("no terminal to draw on (/dev/tty: ") +
                                     std::strerror(tty.handle < 0 ? errno : ENOTTY) + ")");
        return RunEnd{FrontendExit::refused};
    }
    FrontendFile trace;
    SessionRunOptions run = options.run;
    run.crash = SessionCrash{"run", run_exit_status(RunEnd{FrontendExit::crashed}, options.exit_letters),
                             &tty_signal_restore, 0,
                             run_exit_status(RunEnd{FrontendExit::memory}, options.exit_letters)};
    if (!options.trace_path.empty()) {
        if (!frontend_file_create(trace, options.trace_path, error)) {
            frontend_complain("run", "--trace: " + error);
            return RunEnd{FrontendExit::refused};
        }
        run.trace = trace.handle;
    }
    // The module is tried and loaded before the terminal is touched, so that
    // a file that is no module is refused with the terminal as it was.
    RunStart start;
    const bool ready = run_start(tty.handle, looks_fd, options, run, start, error);
    RunEnd end{FrontendExit::refused};
    if (!ready) {
        frontend_complain("run", error);
    } else if (start.ended) {
        // Not run again: its end while it was measured is the run's.
        TerminalLink untouched;
        end = run_report(*start.ended, untouched, options, start.charset);
    } else {
        end = run_on_terminal(tty.handle, start, options, run);
    }
    // The trial's copy goes as the trial's process went, its finalisers unrun; the run's is unloaded.
    session_unload(start.module);
    return end;
}

int run_exit_status(const RunEnd& end, const std::string& exit_letters) {
    if (exit_letters.empty()) return static_cast<int>(end.status);
    if (end.status != FrontendExit::answered) return static_cast<int>(FrontendExit::gave_up);
    const auto folded = [](unsigned char c) { return std::tolower(c); };
    for (size_t position = 0; position < exit_letters.size(); ++position) {
        if (folded(static_cast<unsigned char>(exit_letters[position])) == folded(end.answer)) {
            return static_cast<int>(position);
        }
    }
    return static_cast<int>(FrontendExit::gave_up);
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
    run->add_option("--prompt,--question", options->prompt,
                    "A question printed before the bar, e.g. --prompt 'Delete all files? '")
        ->type_name("TEXT");
    CLI::Option* exit_status = run->add_option("--exit-status", options->exit_letters,
                    "Answer through the exit status: the answer's position in LETTERS, e.g. --exit-status yn "
                    "exits 0 for y and 1 for n; every other end exits 255. Standard output stays empty "
                    "(--print writes the letter too)")
        ->check(CLI::Validator(
            [](std::string& letters) -> std::string {
                // An option's name taken for LETTERS (--exit-status --print) is no answer's letters.
                const bool letters_only = std::all_of(letters.begin(), letters.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                });
                if (letters.empty() || letters.size() > 254 || !letters_only)
                    return "\"" + letters + "\" is not 1 to 254 letters";
                return "";
            },
            ""))
        ->type_name("LETTERS");
    run->add_flag("--print", options->print,
                  "With --exit-status, write the answer letter on standard output as well")
        ->needs(exit_status);
    CLI::Option* timeout =
        run->add_option("--timeout", options->timeout_ms,
                        "With no answer after TIME (seconds, or with ms, s, m or h; up to 24h), answer as Enter "
                        "would: the option the bar is on, e.g. --timeout 30 or --timeout 1500ms")
            ->transform(time_option(TimeUnit::milliseconds, RUN_TIMEOUT_MAX_MS, TimeUnit::seconds))
            ->check(CLI::Validator(
                [](std::string& count) -> std::string { return count == "0" ? "0 is no time to wait" : ""; }, ""))
            ->type_name("TIME");
    run->add_option("--timeout-answer", options->timeout_answer,
                    "At --timeout, answer LETTER instead, as its hotkey would, e.g. --timeout-answer n")
        ->check(CLI::Validator(
            [](std::string& letter) -> std::string {
                if (letter.size() == 1 && std::isgraph(static_cast<unsigned char>(letter[0])) != 0) return "";
                return "\"" + letter + "\" is not one letter";
            },
            ""))
        ->needs(timeout)
        ->type_name("LETTER");
    frontend_add_charset(*run, options->charset,
                         "How characters reach the terminal: utf8, code page 437 glyphs as UTF-8; cp437, raw "
                         "bytes for a terminal set to code page 437; or ascii, each glyph as its closest ASCII "
                         "look-alike (default: utf8 in a UTF-8 locale, else ascii), e.g. --charset cp437");
    frontend_add_memory(*run, options->run.memory_bytes);
    frontend_add_max_memory(*run, options->run.max_memory,
                            "The memory the module may take, beyond what board holds as it maps the module: a bound "
                            "the kernel holds (address space); a module that runs out of it ends the run with exit "
                            "status 7, the terminal handed back, e.g. --max-memory 256M");
    frontend_add_watchdog(*run, options->run.watchdog_s,
                          "End a module that runs SECONDS of CPU time in its own code without entering the host "
                          "(exit status 4); the kernel ends one that spends twice that and a second in all, whatever "
                          "it did to the watchdog. 0, the default, never does: Ctrl-C stops a module that spins");
    options->run.esc_wait_ms = RUN_ESC_WAIT_MS;
    frontend_add_esc_wait(*run, options->run.esc_wait_ms);
    run->add_option("--trace", options->trace_path,
                    "Write every host call to FILE as a JSON line, e.g. --trace scratch/calls.jsonl")
        ->type_name("FILE");
    run->add_flag("--confine", options->confine,
                  "Confine the module: any system call beyond reading, writing and waiting on what board holds "
                  "(opening a file, a socket, a fork, an exec) stops it (exit status 5)");
    run->footer(
        "Keys: Left and Right move the highlight, a hotkey or Enter chooses, Esc or Ctrl-C gives up\n"
        "(Esc once nothing follows it for the ESC wait, --esc-wait: 50 ms here, as a local terminal\n"
        "writes a cursor key's bytes at once; board serve waits 1000 ms for remote callers).\n"
        "The bar starts at the terminal's cursor, or at the start of a fresh line when it would not\n"
        "fit after it or the terminal does not report its cursor; after a resize it is drawn whole\n"
        "again. A window narrower than the bar is refused before anything is drawn, and a resize\n"
        "below its width ends the run the same way (status 2), the bar erased. The screen is\n"
        "drawn on /dev/tty, so standard output carries only the answer letter and a newline (none\n"
        "with --exit-status unless --print); the shell's next line starts below the bar.\n"
        "--timeout TIME ends a run with no answer by then as Enter would, on the option the bar is\n"
        "on, or with --timeout-answer LETTER as that hotkey would; the exit status and the letter\n"
        "printed are that answer's. Colours follow TERM's terminfo entry: none where it has none\n"
        "(TERM=vt100: the highlight in reverse video), bright ones in bold where it has eight;\n"
        "NO_COLOR (set, not empty) draws without colour too, no SGR colour code at all. TERM\n"
        "unset, empty or dumb is refused.\n"
        "Exit status: 0 answered; 1 no answer (none stored, the terminal went away, or standard\n"
        "output was closed); 2 TERM cannot draw, no terminal, a window narrower than the bar, not\n"
        "a module, a --timeout-answer the module takes no answer for, or a bad option; 4 the\n"
        "watchdog ended the module (--watchdog); 5 the\n"
        "confined module made a system call it may not (--confine); 6 the module crashed\n"
        "(SIGSEGV, SIGBUS, SIGILL, SIGFPE); 7 the module ran out of its memory (--max-memory);\n"
        "130 Ctrl-C; 255 Esc. A module file that crashes or\n"
        "fails the loader is not a module: it is first loaded in a throw-away process.\n"
        "With --exit-status LETTERS: the answer's position in LETTERS, and\n"
        "255 for every other end.\n"
        "Examples:\n"
        "  answer=$(board run --prompt 'Continue? ' bar-yn-no) && echo \"$answer\"\n"
        "  if board run --prompt 'Delete? ' --exit-status yn bar-yn-no; then echo deleting; fi\n"
        "  board run --prompt 'Reboot? ' --timeout 30 --timeout-answer n --exit-status yn --print bar-yn-no\n"
        "Options of your own: bar-choice takes them as arguments, two or more that fit in 80\n"
        "columns; * marks the default (else the first), & the hotkey (else the first letter),\n"
        "the answer is the hotkey in lower case, ELITE first letters them elite:\n"
        "  board run --prompt 'Save? ' bar-choice Save '*Discard'      # as whiptail --yes-button Save\n"
        "                                  #   --no-button Discard --defaultno --yesno 'Save?' 8 40\n"
        "  board run bar-choice Save 'E&xit' '*Cancel'   # as gum choose --selected Cancel Save Exit Cancel\n"
        "A module of your own from the kit installed beside board (find_package(Board) in CMake):\n"
        "  board_add_module(bar-save save.cpp)    # save.cpp: a PromptVariant record, as in\n"
        "                                         #   share/doc/lightbar-board/examples/bar-save\n"
        "  BOARD_MODULE_PATH=$PWD/build board run bar-save");
    run->callback([options] { frontend_finish(run_bounded(*options)); });
}
