#include "board/serve/serve_command.h"

#include <memory>

#include "board/loader/module_lookup.h"
#include "board/frontend/frontend_cli.h"
#include "board/serve/serve_server.h"

void cli_add_serve_command(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* sub = app.add_subcommand("serve", "Serve a module's prompt to telnet callers, one node per caller");
    sub->add_option("module", options->module_path, "The module: a name such as bar-jnc (see board modules) or a file's path")
        ->required()
        ->transform(CLI::Validator(module_lookup_option, ""))
        ->type_name("MODULE");
    sub->add_option("args", options->arguments, "Arguments for the module, e.g. ELITE (after -- if they start with -)")
        ->type_name("ARG");
    sub->add_option("--listen", options->listen,
                    "Listen on ADDRESS:PORT, as often as given; port 0 takes a free port. Only 0.0.0.0 or [::] "
                    "listens on every interface, e.g. --listen 0.0.0.0:2323 --listen [::]:2323")
        ->type_name("ADDRESS:PORT")
        ->take_all()
        ->allow_extra_args(false)
        ->capture_default_str();
    sub->add_option("--nodes", options->nodes,
                    "Callers served at once, 1 to 10000; one more reads that all nodes are busy")
        ->check(frontend_number(1, 10000, "a number of callers"))
        ->type_name("N")
        ->capture_default_str();
    sub->add_option("--watchdog", options->watchdog_s,
                    "End a module that runs SECONDS without entering the host (waiting for a key does not "
                    "count); the caller reads an apology; 0 never does, e.g. --watchdog 30")
        ->check(frontend_number(0, 86400, "a number of seconds"))
        ->type_name("SECONDS")
        ->capture_default_str();
    sub->add_option("--log-format", options->log_format, "The log on standard output: text or json (one object a line)")
        ->transform(frontend_choice(std::vector<std::pair<std::string, ServeLogFormat>>{
            {"text", ServeLogFormat::text}, {"json", ServeLogFormat::json}}))
        ->type_name("FORMAT")
        ->default_str("text");
    sub->add_option("--idle-timeout", options->idle_timeout_s,
                    "Hang up on a caller silent for SECONDS; 0 never does, e.g. --idle-timeout 60")
        ->check(frontend_number(0, 86400, "a number of seconds"))
        ->type_name("SECONDS")
        ->capture_default_str();
    sub->add_option("--question", options->question, "The question the bar answers, e.g. --question 'Read new mail?'")
        ->type_name("TEXT")
        ->capture_default_str();
    sub->add_flag("--repeat", options->repeat, "Ask again after each answer, until the caller hangs up");
    frontend_add_charset(*sub, options->charset,
                         "Characters for every caller: cp437 or utf8 "
                         "(default: cp437 for BBS terminal types, else utf8)");
    frontend_add_esc_wait(*sub, options->esc_wait_ms);
    sub->footer(
        "Each caller gets a node: a process of its own with its own copy of the module.\n"
        "The server negotiates echo, suppress-go-ahead, window size (NAWS) and terminal\n"
        "type; the screen is sized from NAWS (80x24 without it).\n"
        "\n"
        "Standard output: \"listening on ADDRESS:PORT\", then one line per call, each\n"
        "starting with its time (RFC 3339, UTC, milliseconds), e.g.\n"
        "  2026-01-02T03:04:05.678Z node=1 peer=127.0.0.1:50312 answer=j duration=2.481s\n"
        "  2026-01-02T03:04:06.012Z node=2 peer=127.0.0.1:50318 ended=hang-up duration=0.912s\n"
        "  2026-01-02T03:04:06.100Z node=- peer=127.0.0.1:50320 ended=busy duration=0.000s\n"
        "Other ends: idle-timeout, unread (output waited 60 s for a caller who reads\n"
        "nothing), watchdog, shutdown, no-answer, crashed(SIGNAL), failed.\n"
        "--log-format json writes the same fields as one JSON object a line: time, node,\n"
        "peer, answer, ended, duration.\n"
        "The module is served from a private copy taken at start, so its file may be\n"
        "replaced meanwhile; SIGHUP takes a fresh copy for new callers (a file that is no\n"
        "module is refused with a log line, and the copy in use stays).\n"
        "SIGTERM or SIGINT stops the server: every node ends, exit status 0.\n"
        "Exit status 2: bad options, not a module, or the address cannot be listened on.\n"
        "\n"
        "Examples:\n"
        "  board serve bar-jnc      # then: telnet 127.0.0.1 2323\n"
        "  board serve bar-yn-no --question 'Log off?' --repeat\n"
        "  board serve bar-ync ELITE --listen 127.0.0.1:0 --nodes 4\n");
    sub->callback([options] { frontend_finish(serve_run(*options)); });
}
