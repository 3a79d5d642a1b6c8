// The command line of every front end: CLI11's errors in the one message
// style ("board SUBCOMMAND: what is wrong with which value"), a subcommand's
// exit status, and the options that mean the same in every subcommand.
//
//   CLI::App* sub = board.add_subcommand("name", "...");
//   frontend_add_charset(*sub, options.charset, "...");
//   frontend_add_esc_wait(*sub, options.esc_wait_ms);
//   sub->callback([&] { frontend_finish(name_run(options)); });
//   ...
//   return frontend_cli_parse(board, argc, argv);  // in main
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/encoder/screen_encoder.h"
#include "board/frontend/frontend_report.h"

// Ends a subcommand's callback with `status`: returns on 0, otherwise leaves
// through CLI::RuntimeError, whose exit code frontend_cli_parse returns.
void frontend_finish(FrontendExit status);

// The same for an exit status that is a number of the subcommand's own (0 to 255).
void frontend_finish(int status);

// The message for a command line that CLI11 refused, in the one style:
// "board SUBCOMMAND: ..." naming the value at fault, or "board: NAME is not a
// subcommand; the subcommands are ..." when none was chosen.
std::string frontend_cli_error(const CLI::App& board, const CLI::ParseError& error);

// Parses the command line and runs the chosen subcommand's callback. Returns
// the exit status: 0 after --help or --version (printed on standard output),
// the status a callback finished with, or for a bad command line (its message
// on standard error) FrontendExit::refused, FrontendExit::gave_up when it
// asks for --exit-status, whose every end but an answer is 255.
int frontend_cli_parse(CLI::App& board, int argc, char** argv);

// A check that a value is a whole decimal number from `min` to `max`; the
// message names the value and what it should be, e.g. "a number of bytes".
CLI::Validator frontend_number(uint64_t min, uint64_t max, const std::string& what);

// A transformer from names to the values of an enum, so that an option of
// the enum's type takes the names; the message lists the names.
template <typename Enum>
CLI::Validator frontend_choice(const std::vector<std::pair<std::string, Enum>>& choices) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [name, value] : choices) values.emplace_back(name, std::to_string(static_cast<int>(value)));
    std::string names;
    for (const auto& choice : values) names += (names.empty() ? "" : ", ") + choice.first;
    return CLI::Validator(
        [values, names](std::string& text) -> std::string {
            for (const auto& [name, value] : values) {
                if (text == name) {
                    text = value;
                    return "";
                }
            }
            return "\"" + text + "\" is not one of " + names;
        },
        "");
}

// The name of a charset as --charset takes it.
const char* frontend_charset_name(EncoderCharset charset);

// Adds --charset utf8|cp437|ascii, straight into `charset`, whose value is the default.
CLI::Option* frontend_add_charset(CLI::App& command, EncoderCharset& charset, const std::string& description);

// Adds --charset utf8|cp437|ascii for a charset that stays unset unless given.
CLI::Option* frontend_add_charset(CLI::App& command, std::optional<EncoderCharset>& charset,
                                  const std::string& description);

// Adds --esc-wait MS: how long the module's wait for the byte behind a lone
// ESC lasts, in milliseconds or with a unit (300ms, 2s); `esc_wait_ms`'s
// value is the default.
CLI::Option* frontend_add_esc_wait(CLI::App& command, uint16_t& esc_wait_ms);

// Adds --watchdog SECONDS (or with a unit: 90s, 2m): a module that runs that
// long without entering the host is ended, 0 never; `watchdog_s`'s value is
// the default.
CLI::Option* frontend_add_watchdog(CLI::App& command, uint32_t& watchdog_s, const std::string& description);

// Adds --max-memory SIZE (bytes, or 512K, 64M, 2G; 1M to 1T, whole KiB): the
// address space a module's process may add once the module is mapped, a
// bound the kernel holds; `max_memory`'s value is the default.
CLI::Option* frontend_add_max_memory(CLI::App& command, uint64_t& max_memory, const std::string& description);

// Adds --memory BYTES: the bytes of the host's memory pool; `memory_bytes`'s value is the default.
CLI::Option* frontend_add_memory(CLI::App& command, uint32_t& memory_bytes);
