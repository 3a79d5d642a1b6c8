/*
 * Adds the `script` subcommand to the command line and carries it out. Parsing the options fills
 * one shared ScriptCommand, partly as plain text; the subcommand's callback then checks what the
 * options say together, turns the input into events, creates the trace file and runs the module
 * through frontend_bounded. Mistakes found before the run are thrown as CLI::ValidationError with
 * the option's name, while the run itself ends in an exit status that goes to frontend_finish.
 */
#include "board/script/script_command.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "board/loader/module_lookup.h"
#include "board/frontend/frontend_bounds.h"
#include "board/frontend/frontend_cli.h"
#include "board/frontend/frontend_io.h"
#include "board/script/script_run.h"

namespace {

// The watchdog unless --watchdog says otherwise, as board serve's.
constexpr uint32_t SCRIPT_WATCHDOG_S = 10;

// What the options write into. Those that need no further work go straight into `request`; the
// texts below it are turned into the request's fields by script_command_run.
struct ScriptCommand {
    ScriptRequest request;
    std::vector<std::string> keys;
    // Empty means no --file, "-" standard input.
    std::string file;
    // Column first and 1-based; the request holds it 0-based.
    std::string cursor = "1,1";
    std::string size = "80x25";
    std::string trace;
};

// Two numbers from 1 to 255 joined by `separator`, as in "80x25" or "10,3".
bool script_pair(const std::string& text, char separator, int& first, int& second) {
    // `rest` is there to catch anything but white space after the second number: "80x25" leaves it
    // unread and passes, "80x25x" fills it and is refused. A number too big for an int fails the
    // extraction. The outputs may be changed even when the result is false.
    char joint = 0;
    char rest = 0;
    std::istringstream in(text);
    if (!(in >> first >> joint >> second) || joint != separator || (in >> rest)) return false;
    return first >= 1 && first <= 255 && second >= 1 && second <= 255;
}

// A check that a value is two numbers from 1 to 255 joined by `separator`;
// the message names the value and the form it should have.
CLI::Validator script_pair_check(char separator, const std::string& form) {
    // The validator is kept by its option and called during parsing, after this function has
    // returned, so the lambda holds copies of the separator and the form. An empty string means
    // the value is accepted; the numbers are dropped here and read again in script_command_run.
    return CLI::Validator(
        [separator, form](std::string& text) -> std::string {
            int first = 0;
            int second = 0;
            if (script_pair(text, separator, first, second)) return "";
            return "\"" + text + "\" is not " + form;
        },
        "");
}

// The input of the run: the file's, then each --keys text in order.
std::vector<ScriptEvent> script_events(const ScriptCommand& command) {
    std::vector<ScriptEvent> events;
    std::string error;
    if (!command.file.empty()) {
        // Declared outside the condition because `in` may refer to it until the text is read.
        std::ifstream file;
        if (command.file != "-") file.open(command.file, std::ios::binary);
        std::istream& in = command.file == "-" ? std::cin : file;
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A file that could not be opened has its fail bit set without the end-of-file bit, so it
        // is refused here and not taken for an empty script.
        if (!in.good() && !in.eof()) throw CLI::ValidationError("--file", command.file + ": cannot be read");
        if (!script_parse(text, true, events, error)) throw CLI::ValidationError("--file", command.file + ": " + error);
    }
    // --file excludes --keys, so on the command line one of the two sources is empty. Line breaks
    // count as input here, whereas in a file they are layout.
    for (const std::string& text : command.keys) {
        if (!script_parse(text, false, events, error)) throw CLI::ValidationError("--keys", error);
    }
    return events;
}

// Checks what the options say together, runs the module and prints what the run produced.
void script_command_run(ScriptCommand& command) {
    ScriptRequest& request = command.request;
    int columns = 0;
    int rows = 0;
    int column = 0;
    int row = 0;
    // The results can be ignored: the options' checks have passed given values through the same
    // function, and the defaults are well formed.
    script_pair(command.size, 'x', columns, rows);
    script_pair(command.cursor, ',', column, row);
    // Needs both options, so neither one's own check can see it: 70,25 fits 80x25 but is off
    // 40x25.
    if (column > columns || row > rows) {
        throw CLI::ValidationError("--cursor", "\"" + command.cursor + "\" is off the " + command.size +
                                                   " screen; COLUMN,ROW are 1-based, as in 1,25");
    }
    request.columns = static_cast<int16_t>(columns);
    request.rows = static_cast<int16_t>(rows);
    // From 1-based to 0-based: 70,25 becomes column 69, row 24.
    request.start_column = static_cast<int16_t>(column - 1);
    request.start_row = static_cast<int16_t>(row - 1);
    // Comes before the trace file is created, so a script with a mistake in it is refused without
    // touching that file.
    request.events = script_events(command);

    // Has to stay in scope until the run is over, as the request only borrows its handle.
    FrontendFile trace;
    std::string error;
    if (!command.trace.empty()) {
        if (!frontend_file_create(trace, command.trace, error)) throw CLI::ValidationError("--trace", error);
        request.run.trace = trace.handle;
    }
    // The run in a child under the kernel's bounds: one the kernel kills still ends with its status.
    FrontendBounds bounds;
    bounds.command = "script";
    bounds.limits = ConfineLimits{confine_cpu_seconds(request.run.watchdog_s), request.run.max_memory};
    // A run ended by the kernel's CPU bound reports the same status as one the watchdog ended, so
    // callers need not tell them apart; the memory bound likewise has the status of a module out
    // of memory.
    bounds.cpu_status = static_cast<int>(FrontendExit::watchdog);
    bounds.memory_status = static_cast<int>(FrontendExit::memory);
    frontend_finish(frontend_bounded(bounds, [&request] {
        std::string out;
        std::string why;
        const FrontendExit status = script_run(request, out, why);
        // Written whatever the status is, and flushed before the complaint and the return, so that
        // the output does not wait in a buffer while the run ends.
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        if (status != FrontendExit::answered) frontend_complain("script", why);
        return static_cast<int>(status);
    }));
}

}  // namespace

void cli_add_script_command(CLI::App& app) {
    // Shared because the options below keep references into it and are filled only when the
    // command line is parsed, after this function has returned. The callback's copy keeps it
    // alive.
    auto command = std::make_shared<ScriptCommand>();
    CLI::App* sub = app.add_subcommand("script", "Run a module headless from a scripted sequence of keys");
    // A transform and not a check, so that the lookup can replace the name given with what it
    // found.
    sub->add_option("module", command->request.module_path, "The module: a name such as bar-jnc (see board modules) or a file's path")
        ->required()
        ->transform(CLI::Validator(module_lookup_option, ""))
        ->type_name("MODULE");
    sub->add_option("args", command->request.run.arguments,
                    "Arguments for the module, e.g. ELITE (after -- if they start with -)")
        ->type_name("ARG");
    sub->add_option("-k,--keys", command->keys,
                    "Input in order: remote bytes with escapes, local keys in braces; repeatable, e.g. -k '\\e[C\\r'")
        ->type_name("TEXT");
    // Has to come after --keys: excludes looks the other option up by name and throws when it is
    // not there yet.
    sub->add_option("-f,--file", command->file,
                    "Read the input from FILE (- for standard input) in the --keys form; its line breaks "
                    "send nothing, e.g. --file scratch/keys.txt")
        ->type_name("FILE")
        ->excludes("--keys");
    sub->add_option("--cursor", command->cursor, "Start cursor, 1-based, e.g. --cursor 70,25")
        ->check(script_pair_check(',', "COLUMN,ROW, each 1 to 255, as in 1,25"))
        ->type_name("COLUMN,ROW")
        ->capture_default_str();
    sub->add_option("--size", command->size, "Screen size, e.g. --size 132x43")
        ->check(script_pair_check('x', "COLUMNSxROWS, each 1 to 255, as in 80x25"))
        ->type_name("COLUMNSxROWS")
        ->capture_default_str();
    frontend_add_memory(*sub, command->request.run.memory_bytes);
    frontend_add_esc_wait(*sub, command->request.run.esc_wait_ms);
    // Set while the options are being added, so a --watchdog read later replaces it.
    command->request.run.watchdog_s = SCRIPT_WATCHDOG_S;
    frontend_add_watchdog(*sub, command->request.run.watchdog_s,
                          "End a module that runs SECONDS of CPU time in its own code without entering the host, "
                          "so that a script never hangs on it (exit status 4); 0 never does, e.g. --watchdog 1 or --watchdog 2m. "
                          "The kernel ends a run that spends twice the watchdog and a second of CPU time in all, "
                          "whatever the module did to the watchdog (exit status 4 too)");
    frontend_add_max_memory(*sub, command->request.run.max_memory,
                            "The memory the module may take, beyond what board holds as it maps the module: a bound "
                            "the kernel holds (address space); a module that runs out of it ends the run with exit "
                            "status 7, e.g. --max-memory 256M");
    sub->add_flag("--confine", command->request.confine,
                  "Confine the module: any system call beyond reading, writing and waiting on what board holds "
                  "(opening a file, a socket, a fork, an exec) stops it (exit status 5)");
    sub->add_option("--screen", command->request.screen,
                    "Print the final screen before the answer: text, ansi or html, e.g. --screen text")
        ->transform(frontend_choice<ScriptScreen>(
            {{"text", ScriptScreen::text}, {"ansi", ScriptScreen::ansi}, {"html", ScriptScreen::html}}))
        ->type_name("FORMAT");
    frontend_add_charset(*sub, command->request.charset, "Characters of the ansi screen, e.g. --charset cp437");
    sub->add_option("--trace", command->trace, "Write every host call to FILE as a JSON line, e.g. --trace scratch/calls.jsonl")
        ->type_name("FILE");
    // Written by hand: a change to the escapes script_parse takes or to the numbers of
    // FrontendExit has to be made here as well.
    sub->footer(
        "Input (--keys, --file):\n"
        "  Bytes stand for themselves, as the remote caller's terminal sends them.\n"
        "  Escapes: \\e ESC, \\r CR (Enter), \\n LF, \\t TAB, \\a BEL, \\b BS, \\\\ backslash,\n"
        "           \\{ brace, \\xHH any byte.\n"
        "  In braces: {up} {down} {left} {right} {home} {end}  keys of the local console,\n"
        "             {key CODE}  any 16-bit BIOS key code, e.g. {key 0x1C0D},\n"
        "             {pause MS}  the next input arrives MS milliseconds later.\n"
        "  Time is virtual: a pause and the wait behind an ESC (--esc-wait) take no real time.\n"
        "\n"
        "Output: the answer letter and a new line on standard output (exit status 0).\n"
        "Exit status 1: no answer stored; 2: bad options, not a module, or the kernel refuses to\n"
        "confine it; 3: the script was used up while the module still waited for a key;\n"
        "4: the watchdog ended the module; 5: the confined module made a system call it may not;\n"
        "6: the module crashed (SIGSEGV, SIGBUS, SIGILL, SIGFPE); 7: the module ran out of\n"
        "its memory (--max-memory). A module file that crashes or\n"
        "fails the loader is not a module: it is first loaded in a throw-away process.\n"
        "\n"
        "Examples:\n"
        "  board script bar-jnc -k '\\e[C\\r'     # Right, Enter: n\n"
        "  board script bar-ync ELITE -k '{left}\\r' --screen text\n"
        "  board script bar-jnc -k '\\e{pause 300}[D\\r' --trace scratch/calls.jsonl\n"
        "  board script --confine --watchdog 2 ./downloaded.so -k '\\r'\n");
    // Runs within the app's parsing, so a ValidationError thrown in it reaches the caller like any
    // other parse error.
    sub->callback([command] { script_command_run(*command); });
}
