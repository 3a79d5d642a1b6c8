/*
 * Turns a command line into a subcommand's run and an exit status, and builds options that
 * subcommands share. CLI11 runs the chosen callback inside parse(), so frontend_finish carries a
 * non-zero status out as an exception, and frontend_cli_parse turns that or a refusal into the
 * value for main. The wording of a refusal comes from what the parsed App still holds, so it must
 * be asked of that same App after the parse. The option builders bind the caller's variables by
 * reference: these must outlive the parse.
 */
#include "board/frontend/frontend_cli.h"

#include <unistd.h>

#include "board/frontend/frontend_io.h"
#include "board/frontend/time_option.h"
#include "board/loader/module_lookup.h"

namespace {

// The longest wait behind a lone ESC that --esc-wait takes.
constexpr uint16_t FRONTEND_ESC_WAIT_MAX_MS = 60000;

// The longest watchdog time --watchdog takes: a day.
constexpr uint32_t FRONTEND_WATCHDOG_MAX_S = 86400;

// Read both ways: --charset looks a name up here, and frontend_charset_name finds the name for a
// value. A charset left out can be neither chosen nor named.
const std::vector<std::pair<std::string, EncoderCharset>> FRONTEND_CHARSETS = {
    {"utf8", EncoderCharset::utf8},
    {"cp437", EncoderCharset::cp437},
    {"ascii", EncoderCharset::ascii},
};

// "run, script, serve": the names of every subcommand.
std::string frontend_subcommand_names(const CLI::App& board) {
    std::string names;
    // The filter that accepts everything makes CLI11 list the declared subcommands; without a
    // filter it would give only those the parse reached.
    for (const CLI::App* sub : board.get_subcommands([](const CLI::App*) { return true; })) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return names;
}

// True when the command line asks for --exit-status, in either of CLI11's forms.
bool frontend_asks_exit_status(int argc, char** argv) {
    // Reads the raw arguments, because a refused parse may not have stored the option. A bare "--"
    // ends the options, so the same word behind it is a positional.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") return false;
        if (argument == "--exit-status" || argument.rfind("--exit-status=", 0) == 0) return true;
    }
    return false;
}

}  // namespace

void frontend_finish(FrontendExit status) {
    frontend_finish(static_cast<int>(status));
}

void frontend_finish(int status) {
    // On 0 the callback returns normally and parse() runs to its end; a throw here would skip
    // whatever CLI11 still has to do.
    if (status != 0) throw CLI::RuntimeError(status);
}

std::string frontend_cli_error(const CLI::App& board, const CLI::ParseError& error) {
    const std::vector<CLI::App*> chosen = board.get_subcommands();
    if (chosen.empty()) {
        const std::vector<std::string> left = board.remaining();
        const std::string names = frontend_subcommand_names(board);
        if (left.empty()) return "board: a subcommand is needed; the subcommands are " + names;
        return "board: " + left.front() + " is not a subcommand; the subcommands are " + names;
    }
    const std::string command = "board " + chosen.front()->get_name();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // The words CLI11 could not place; the first is named. With none left, the general wording
        // at the end serves.
        const std::vector<std::string> left = chosen.front()->remaining();
        if (!left.empty()) {
            return command + ": " + left.front() + " is not an option of " + command + " (" + command +
                   " --help lists them)";
        }
    }
    const std::string text = error.what();
    // CLI11's words for a missing positional say neither what to give nor what there is.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && text == "module is required") {
        return command + ": no module given: name one or give a module file's path, e.g. " + command +
               " bar-jnc; the modules: " + module_lookup_names(module_lookup_default_folders());
    }
    const std::string converting = "Could not convert: ";  // CLI11's words for a value of the wrong type
    const size_t equals = text.find(" = ");
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr && text.rfind(converting, 0) == 0 &&
        equals != std::string::npos) {
        // For "Could not convert: --count = 1 = 2" the prefix is 19 characters and the first " = "
        // stands at 26, so the option is the 7 characters "--count" and the value, from 29 on, is
        // "1 = 2".
        const std::string option = text.substr(converting.size(), equals - converting.size());
        return command + ": " + option + ": \"" + text.substr(equals + 3) + "\" is not a value " + option + " takes";
    }
    return command + ": " + text;
}

int frontend_cli_parse(CLI::App& board, int argc, char** argv) {
    try {
        board.parse(argc, argv);
    } catch (const CLI::Success& help) {
        // Success and RuntimeError both derive from ParseError, so their handlers must stand
        // before the general one, or help and a callback's status would be reported as errors.
        return board.exit(help);
    } catch (const CLI::RuntimeError& finished) {
        return finished.get_exit_code();
    } catch (const CLI::ParseError& refused) {
        const std::string message = frontend_cli_error(board, refused) + "\n";
        frontend_write_all(STDERR_FILENO, message);
        const FrontendExit status = frontend_asks_exit_status(argc, argv) ? FrontendExit::gave_up : FrontendExit::refused;
        return static_cast<int>(status);
    }
    return static_cast<int>(FrontendExit::answered);
}

CLI::Validator frontend_number(uint64_t min, uint64_t max, const std::string& what) {
    const std::string range = " from " + std::to_string(min) + " to " + std::to_string(max);
    // The lambda copies its captures because the validator outlives this call. An empty result
    // means the value is accepted.
    return CLI::Validator(
        [min, max, what, range](std::string& text) -> std::string {
            const std::string fault = "\"" + text + "\" is not " + what + range;
            // Nineteen digits always fit in 64 bits.
            if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
                return fault;
            }
            // Only digits get here, so stoull cannot throw, and signs or spaces are already
            // refused. Leading zeros count towards the nineteen digits.
            const uint64_t value = std::stoull(text);
            return value < min || value > max ? fault : "";
        },
        "");
}

const char* frontend_charset_name(EncoderCharset charset) {
    for (const auto& [name, value] : FRONTEND_CHARSETS) {
        // The pointer is into the table's own string, so it stays valid after the return.
        if (value == charset) return name.c_str();
    }
    return "?";
}

CLI::Option* frontend_add_charset(CLI::App& command, EncoderCharset& charset, const std::string& description) {
    // The transformer swaps the name for the enum's number before CLI11 converts it, so the
    // default is given as a name to keep a number out of the help.
    return command.add_option("--charset", charset, description)
        ->transform(frontend_choice(FRONTEND_CHARSETS))
        ->type_name("CHARSET")
        ->default_str(frontend_charset_name(charset));
}

CLI::Option* frontend_add_charset(CLI::App& command, std::optional<EncoderCharset>& charset,
                                  const std::string& description) {
    // No default is shown: the optional stays as the caller left it unless the option is given.
    return command.add_option("--charset", charset, description)
        ->transform(frontend_choice(FRONTEND_CHARSETS))
        ->type_name("CHARSET");
}

CLI::Option* frontend_add_esc_wait(CLI::App& command, uint16_t& esc_wait_ms) {
    // The limit of 60000 fits the 16-bit variable. capture_default_str reads the variable now, so
    // the caller sets its default before this call.
    return command
        .add_option("--esc-wait", esc_wait_ms,
                    "How long, up to 60000 milliseconds (1m), the module waits for the rest of a cursor key after "
                    "an ESC; an ESC alone counts as typed when it is over, e.g. --esc-wait 300 or --esc-wait 2s")
        ->transform(time_option(TimeUnit::milliseconds, FRONTEND_ESC_WAIT_MAX_MS))
        ->type_name("MS")
        ->capture_default_str();
}

CLI::Option* frontend_add_watchdog(CLI::App& command, uint32_t& watchdog_s, const std::string& description) {
    return command.add_option("--watchdog", watchdog_s, description)
        ->transform(time_option(TimeUnit::seconds, FRONTEND_WATCHDOG_MAX_S))
        ->type_name("SECONDS")
        ->capture_default_str();
}

CLI::Option* frontend_add_max_memory(CLI::App& command, uint64_t& max_memory, const std::string& description) {
    constexpr uint64_t least = 1ull << 20;
    constexpr uint64_t most = 1ull << 40;
    // The transform runs before the check, which therefore compares bytes: 512K becomes 524288 and
    // is refused, 2G becomes 2147483648 and passes.
    return command.add_option("--max-memory", max_memory, description)
        // Their own descriptions left out of the help: the option's text says what a SIZE is.
        ->transform(CLI::AsSizeValue(false).description(""))
        ->check(CLI::Range(least, most, "a size from 1M to 1T").description(""))
        // The bound travels in whole KiB.
        ->each([&max_memory](const std::string&) { max_memory &= ~uint64_t{1023}; })
        ->type_name("SIZE")
        ->default_str("64M");
}

CLI::Option* frontend_add_memory(CLI::App& command, uint32_t& memory_bytes) {
    // The upper bound is the variable's own largest value, so a number that passes the check also
    // converts.
    return command
        .add_option("--memory", memory_bytes,
                    "Bytes in the host's memory pool; 0 fails every allocation, e.g. --memory 0")
        ->check(frontend_number(0, UINT32_MAX, "a number of bytes"))
        ->type_name("BYTES")
        ->capture_default_str();
}
