#include "board/script/script_command.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "board/loader/module_lookup.h"
#include "board/script/script_run.h"

namespace {

struct ScriptCommand {
    std::string module;
    std::vector<std::string> arguments;
    std::vector<std::string> keys;
    std::string file;
    std::string cursor = "1,1";
    std::string size = "80x25";
    uint32_t memory = SESSION_DEFAULT_MEMORY;
    std::string screen;
    std::string charset = "utf8";
    std::string trace;
};

// Two numbers from 1 to 255 joined by `separator`, as in "80x25" or "10,3".
bool script_pair(const std::string& text, char separator, int& first, int& second) {
    char joint = 0;
    char rest = 0;
    std::istringstream in(text);
    if (!(in >> first >> joint >> second) || joint != separator || (in >> rest)) return false;
    return first >= 1 && first <= 255 && second >= 1 && second <= 255;
}

// The input of the run: the file's, then each --keys text in order.
std::vector<ScriptEvent> script_events(const ScriptCommand& command) {
    std::vector<ScriptEvent> events;
    std::string error;
    if (!command.file.empty()) {
        std::ifstream file;
        if (command.file != "-") file.open(command.file, std::ios::binary);
        std::istream& in = command.file == "-" ? std::cin : file;
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) throw CLI::ValidationError("--file", command.file + ": cannot be read");
        if (!script_parse(text, true, events, error)) throw CLI::ValidationError("--file", command.file + ": " + error);
    }
    for (const std::string& text : command.keys) {
        if (!script_parse(text, false, events, error)) throw CLI::ValidationError("--keys", error);
    }
    return events;
}

// A file for the trace that closes when the run is over.
struct TraceFile {
    std::FILE* file = nullptr;
    ~TraceFile() {
        if (file != nullptr) std::fclose(file);
    }
};

// Checks the options, runs the module and prints what the run produced.
void script_command_run(const ScriptCommand& command) {
    ScriptRequest request;
    int columns = 0;
    int rows = 0;
    int column = 0;
    int row = 0;
    if (!script_pair(command.size, 'x', columns, rows)) {
        throw CLI::ValidationError("--size", "wants COLUMNSxROWS, each 1 to 255, as in 80x25");
    }
    if (!script_pair(command.cursor, ',', column, row) || column > columns || row > rows) {
        throw CLI::ValidationError("--cursor", "wants COLUMN,ROW on the screen, 1-based, as in 1,25");
    }
    request.session.module_path = command.module;
    request.session.arguments = command.arguments;
    request.session.columns = static_cast<int16_t>(columns);
    request.session.rows = static_cast<int16_t>(rows);
    request.session.start_column = static_cast<int16_t>(column - 1);
    request.session.start_row = static_cast<int16_t>(row - 1);
    request.session.memory_bytes = command.memory;
    request.events = script_events(command);
    request.charset = command.charset == "cp437" ? EncoderCharset::cp437 : EncoderCharset::utf8;
    if (command.screen == "text") request.screen = ScriptScreen::text;
    if (command.screen == "ansi") request.screen = ScriptScreen::ansi;
    if (command.screen == "html") request.screen = ScriptScreen::html;

    TraceFile trace;
    if (!command.trace.empty()) {
        trace.file = std::fopen(command.trace.c_str(), "w");
        if (trace.file == nullptr) throw CLI::ValidationError("--trace", command.trace + ": cannot be written");
        request.session.trace = trace.file;
    }
    std::string out;
    std::string error;
    const int status = script_run(request, out, error);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (status != SCRIPT_ANSWERED) {
        std::fprintf(stderr, "board script: %s\n", error.c_str());
        throw CLI::RuntimeError(status);
    }
}

}  // namespace

void cli_add_script_command(CLI::App& app) {
    auto command = std::make_shared<ScriptCommand>();
    CLI::App* sub = app.add_subcommand("script", "Run a module headless from a scripted sequence of keys");
    sub->add_option("module", command->module, "The module: a name such as bar-jnc (see board modules) or a file's path")
        ->required()
        ->transform(CLI::Validator(module_lookup_option, ""))
        ->type_name("MODULE");
    sub->add_option("args", command->arguments, "Arguments for the module, e.g. ELITE (after -- if they start with -)")
        ->type_name("ARG");
    sub->add_option("-k,--keys", command->keys,
                    "Input in order: remote bytes with escapes, local keys in braces; repeatable, e.g. -k '\\e[C\\r'")
        ->type_name("TEXT");
    sub->add_option("-f,--file", command->file,
                    "Read the input from FILE (- for standard input) in the --keys form; its line breaks "
                    "send nothing, e.g. --file keys.txt")
        ->type_name("FILE")
        ->excludes("--keys");
    sub->add_option("--cursor", command->cursor, "Start cursor, 1-based, e.g. --cursor 70,25")
        ->type_name("COLUMN,ROW")
        ->capture_default_str();
    sub->add_option("--size", command->size, "Screen size, e.g. --size 132x43")
        ->type_name("COLUMNSxROWS")
        ->capture_default_str();
    sub->add_option("--memory", command->memory, "Bytes in the host's memory pool; 0 fails every allocation, e.g. --memory 0")
        ->type_name("BYTES")
        ->capture_default_str();
    sub->add_option("--screen", command->screen, "Print the final screen before the answer, e.g. --screen text")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "ansi", "html"}));
    sub->add_option("--charset", command->charset, "Characters of the ansi screen, e.g. --charset cp437")
        ->type_name("CHARSET")
        ->check(CLI::IsMember({"utf8", "cp437"}))
        ->capture_default_str();
    sub->add_option("--trace", command->trace, "Write every host call to FILE as a JSON line, e.g. --trace calls.jsonl")
        ->type_name("FILE");
    sub->footer(
        "Input (--keys, --file):\n"
        "  Bytes stand for themselves, as the remote caller's terminal sends them.\n"
        "  Escapes: \\e ESC, \\r CR (Enter), \\n LF, \\t TAB, \\a BEL, \\b BS, \\\\ backslash,\n"
        "           \\{ brace, \\xHH any byte.\n"
        "  In braces: {up} {down} {left} {right} {home} {end}  keys of the local console,\n"
        "             {key CODE}  any 16-bit BIOS key code, e.g. {key 0x1C0D},\n"
        "             {pause MS}  the next input arrives MS milliseconds later.\n"
        "  Time is virtual: a pause lasts as many polls as it takes, no real time.\n"
        "\n"
        "Output: the answer letter and a new line on standard output (exit status 0).\n"
        "Exit status 1: no answer stored; 2: bad options or not a module;\n"
        "3: the script was used up while the module still waited for a key.\n"
        "\n"
        "Examples:\n"
        "  board script bar-jnc -k '\\e[C\\r'     # Right, Enter: n\n"
        "  board script bar-ync ELITE -k '{left}\\r' --screen text\n"
        "  board script bar-jnc -k '\\e{pause 300}[D\\r' --trace calls.jsonl\n");
    sub->callback([command] { script_command_run(*command); });
}
