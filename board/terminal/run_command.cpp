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
#include "board/terminal/cursor_query.h"
#include "board/terminal/terminal_link.h"
#include "board/terminal/tty_mode.h"

namespace {

// Closes a file descriptor on every way out.
struct RunFd {
    int fd = -1;
    ~RunFd() {
        if (fd >= 0) close(fd);
    }
};

// Closes a file on every way out.
struct RunFile {
    std::FILE* file = nullptr;
    ~RunFile() {
        if (file != nullptr) std::fclose(file);
    }
};

// Unloads the module on every way out.
struct RunSession {
    Session session;
    bool open = false;
    ~RunSession() {
        if (open) session_close(session);
    }
};

// The terminal's size, or the PC's 80 x 25 when it does not say.
void run_terminal_size(int fd, int16_t& columns, int16_t& rows) {
    winsize size{};
    columns = 80;
    rows = 25;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return;
    columns = static_cast<int16_t>(std::min<unsigned>(size.ws_col, INT16_MAX));
    rows = static_cast<int16_t>(std::min<unsigned>(size.ws_row, INT16_MAX));
}

// Writes all of `bytes`; false when the terminal takes no more.
bool run_write_all(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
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

// Puts the virtual cursor where the terminal's cursor is, asked with a cursor
// position report; a terminal that does not answer gets a fresh line, and the
// bar starts at its first column. True when the terminal answered.
bool run_place_cursor(int tty, KeyDecoder& decoder, Session& session, std::vector<TerminalKey>& typed) {
    int16_t column = 0;
    int16_t row = 0;
    VirtualPc& pc = session.pc;
    const bool located = cursor_query(tty, tty, decoder, CURSOR_QUERY_TIMEOUT_MS, column, row, typed);
    if (!located) {
        run_write_all(tty, "\r\n");
        column = 0;
        row = static_cast<int16_t>(pc.rows - 1);
    }
    pc.cursor_column = std::clamp<int16_t>(column, 0, static_cast<int16_t>(pc.columns - 1));
    pc.cursor_row = std::clamp<int16_t>(row, 0, static_cast<int16_t>(pc.rows - 1));
    session.options.start_column = pc.cursor_column;
    session.options.start_row = pc.cursor_row;
    return located;
}

// Tells how the run ended, the answer on standard output, and gives the exit status.
int run_report(const SessionResult& result, bool interrupted, EncoderCharset charset) {
    if (interrupted) return RUN_INTERRUPTED;
    switch (result.end) {
    case SessionEnd::answered: {
        const std::string answer = run_answer_text(static_cast<uint8_t>(result.keystroke & 0xFF), charset) + "\n";
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
        return RUN_ANSWERED;
    }
    case SessionEnd::no_answer:
        std::fprintf(stderr, "board run: the module ended without storing an answer\n");
        return RUN_NO_ANSWER;
    case SessionEnd::link_ended:
        break;
    }
    std::fprintf(stderr, "board run: the terminal went away before an answer was chosen\n");
    return RUN_NO_ANSWER;
}

}  // namespace

int run_command(const RunOptions& options) {
    RunFd tty;
    tty.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty.fd < 0 || !isatty(tty.fd)) {
        std::fprintf(stderr, "board run: no terminal to draw on (/dev/tty: %s)\n",
                     std::strerror(tty.fd < 0 ? errno : ENOTTY));
        return RUN_REFUSED;
    }
    RunFile trace;
    if (!options.trace_path.empty()) {
        trace.file = std::fopen(options.trace_path.c_str(), "w");
        if (trace.file == nullptr) {
            std::fprintf(stderr, "board run: cannot write the trace %s: %s\n",
                         options.trace_path.c_str(), std::strerror(errno));
            return RUN_REFUSED;
        }
    }

    SessionOptions session_options;
    session_options.module_path = options.module_path;
    session_options.arguments = options.arguments;
    session_options.memory_bytes = options.memory_bytes;
    session_options.trace = trace.file;
    run_terminal_size(tty.fd, session_options.columns, session_options.rows);
    // The module is loaded before the terminal is touched, so that a file
    // that is no module is refused with the terminal as it was.
    RunSession run;
    std::string error;
    if (!session_open(run.session, session_options, error)) {
        std::fprintf(stderr, "board run: %s\n", error.c_str());
        return RUN_REFUSED;
    }
    run.open = true;

    if (!options.prompt.empty() && !run_write_all(tty.fd, options.prompt)) {
        std::fprintf(stderr, "board run: cannot write to the terminal: %s\n", std::strerror(errno));
        return RUN_REFUSED;
    }
    TtyRawMode raw;
    if (!tty_raw_enter(raw, tty.fd, error)) {
        std::fprintf(stderr, "board run: %s\n", error.c_str());
        return RUN_REFUSED;
    }

    KeyDecoder decoder;
    decoder.utf8 = options.charset == EncoderCharset::utf8;
    std::vector<TerminalKey> typed;
    const bool located = run_place_cursor(tty.fd, decoder, run.session, typed);
    VirtualPc& pc = run.session.pc;

    EncoderOptions encoder_options;
    encoder_options.charset = options.charset;
    encoder_options.columns = pc.columns;
    encoder_options.rows = pc.rows;
    encoder_options.absolute_rows = located;
    TerminalLink link;
    terminal_link_init(link, tty.fd, tty.fd, encoder_options, pc, typed);
    link.decoder = decoder;  // a sequence begun during the query goes on

    raw.display_clean = false;
    const SessionResult result = session_run(run.session, link);
    std::string farewell;
    screen_encoder_finish(link.encoder, farewell);
    terminal_link_write(link, farewell);
    raw.display_clean = true;
    tty_raw_leave(raw);

    return run_report(result, link.interrupted, options.charset);
}

void cli_add_run_command(CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    auto charset = std::make_shared<std::string>("utf8");
    CLI::App* run = app.add_subcommand(
        "run", "Run a module in this terminal, inline at the cursor; the answer goes to standard output");
    run->add_option("module", options->module_path, "The module: a name such as bar-jnc (see board modules) or a file's path")
        ->required()
        ->transform(CLI::Validator(module_lookup_option, ""))
        ->type_name("MODULE");
    run->add_option("args", options->arguments,
                    "Arguments for the module, e.g. ELITE (after -- if they start with -)")
        ->type_name("ARG");
    run->add_option("--prompt", options->prompt,
                    "A question printed before the bar, e.g. --prompt 'Delete all files? '")
        ->type_name("TEXT");
    run->add_option("--charset", *charset,
                    "How characters reach the terminal: utf8, code page 437 glyphs as UTF-8, or "
                    "cp437, raw bytes for a terminal set to code page 437, e.g. --charset cp437")
        ->type_name("CHARSET")
        ->check(CLI::IsMember({"utf8", "cp437"}))
        ->capture_default_str();
    run->add_option("--memory", options->memory_bytes,
                    "Bytes in the host's memory pool; 0 fails every allocation, e.g. --memory 0")
        ->type_name("BYTES")
        ->capture_default_str();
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
    run->callback([options, charset] {
        options->charset = *charset == "cp437" ? EncoderCharset::cp437 : EncoderCharset::utf8;
        const int status = run_command(*options);
        if (status != RUN_ANSWERED) throw CLI::RuntimeError(status);
    });
}
