/*
 * Builds the command line of the serve subcommand with CLI11 and turns what was typed into one
 * ServeOptions, which a function given by the caller then runs. The options are bound to fields of
 * a ServeOptions on the heap, so parsing writes straight into it and the defaults shown in the
 * help come from it. Two things cannot be settled while options are still being read, the time
 * limits and whether the default telnet address stays, so they wait for the subcommand's callback.
 * That callback settles them first and only then starts the run.
 */
#include "board/serve/serve_command.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board/loader/module_lookup.h"
#include "board/frontend/frontend_cli.h"
#include "board/frontend/time_option.h"

namespace {

// Telnet callers are served on the default address unless only other doors
// were asked for; the options keep whether --listen was given.
void serve_command_pick_doors(ServeOptions& options, bool listen_given) {
    // Kept as a flag of its own because options.listen starts out holding the default address, so
    // its contents alone cannot tell a default from an address that was typed.
    options.listen_given = listen_given;
    if (!listen_given && (!options.ssh.empty() || !options.web.empty())) options.listen.clear();
}

// The longest any limit of serve may be: a day.
constexpr uint64_t SERVE_LIMIT_MAX_MS = 86400000;

// Reads "NAME=TIME" into the limit it names; an empty text when it did, else what is wrong.
std::string serve_command_take_limit(const std::string& text, ServeLimits* limits) {
    // When there is no '=', equals is npos and the next line takes the whole text as the name; the
    // loop has to test for npos itself before it uses equals + 1.
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    // Gathered while searching, so that once the loop has run through without a match it holds
    // every limit's name, ready for the last message.
    std::string names;
    for (const ServeLimitName& limit : SERVE_LIMIT_NAMES) {
        names += names.empty() ? limit.name : std::string(", ") + limit.name;
        // A text without '=' matches nothing, even when it spells a limit's name, and ends at the
        // message that lists the names.
        if (name != limit.name || equals == std::string::npos) continue;
        // A bare number would be seconds to --timeout, --idle-timeout and --watchdog, and was
        // milliseconds here: it is refused rather than read either way.
        const std::string time = text.substr(equals + 1);
        // "spawn=5" is answered with: write spawn=5ms or spawn=5s. The test comes before the
        // parse, which is told milliseconds as its unit and is not left to decide on a bare
        // number. An empty time, as in "spawn=", passes this test and is left to the parse below.
        if (!time.empty() && time.find_first_not_of("0123456789") == std::string::npos)
            return "\"" + text + "\" has no unit; write " + text + "ms or " + text + "s";
        uint64_t count = 0;
        // Taking substr at equals + 1 is valid even when '=' is the last character, since a
        // position equal to the length gives an empty view. Zero is refused separately: the parse
        // is only given an upper bound, and unlike --idle-timeout or --watchdog, 0 does not switch
        // a limit off here.
        if (time_option_parse(std::string_view(text).substr(equals + 1), TimeUnit::milliseconds, SERVE_LIMIT_MAX_MS,
                              count) != TimeParse::ok || count == 0)
            return "\"" + text + "\" is not NAME=TIME with a time from 1ms to 24h";
        // A null `limits` makes this a dry run: the text is judged in full and nothing is stored.
        // The field is a pointer to member from the table, so a new limit needs an entry there and
        // no new branch here. "close-drain=500ms" stores 500.
        if (limits) limits->*limit.field = static_cast<int32_t>(count);
        return {};
    }
    // Reached only when no table entry matched; a bad time for a known name has already returned
    // above.
    return "\"" + text + "\" names no limit; the limits are " + names;
}

// The options of the texts callers read besides the question, each with
// its default; the footer says what the place-holders stand for.
void serve_command_add_texts(CLI::App& sub, NodeTexts& texts) {
    // Each row pairs an option with the member of NodeTexts it fills, as a pointer to member, so
    // one loop can register them all.
    struct TextOption {
        const char* name;
        std::string NodeTexts::*text;
        const char* help;
    };
    const TextOption options[] = {
        {"--welcome", &NodeTexts::welcome, "The first line of every call (%n, %p)"},
        {"--answer-line", &NodeTexts::answer, "The line after each answer (%a the answer, %n, %p)"},
        {"--no-answer-line", &NodeTexts::no_answer, "The line when the module gives no answer (%n, %p)"},
        {"--busy-message", &NodeTexts::busy,
         "What a caller reads when every node, or its address's --per-peer share, is in use (%p)"},
        {"--idle-farewell", &NodeTexts::idle, "The line before the hang-up after the idle time (%n, %p)"},
        {"--shutdown-farewell", &NodeTexts::shutdown, "The line before the hang-up when the server stops (%n, %p)"},
        {"--hangup-farewell", &NodeTexts::hangup, "The line before the hang-up when the sysop ends the call with "
                                                  "board hangup (%n, %p)"},
        {"--watchdog-apology", &NodeTexts::apology,
         "The line when the watchdog or the confinement ended the module (%n, %p)"},
    };
    // CLI11 keeps a reference to the bound string, so `texts` must outlive the parse; the table
    // itself may go, as names and help are copied. capture_default_str reads the string now, so
    // the defaults must already be in `texts` when this runs.
    for (const TextOption& option : options)
        sub.add_option(option.name, texts.*option.text, std::string(option.help) + "; empty: none")
            ->type_name("TEXT")
            ->capture_default_str();
}


// What the serve subcommand's parse leaves: the options, and what is
// settled only once every option is read.
struct ServeCommandParse {
    // Held by shared_ptr because this struct is returned and captured by value while the CLI11
    // options refer to the one ServeOptions behind it. Every copy therefore sees what the parse
    // wrote.
    std::shared_ptr<ServeOptions> options = std::make_shared<ServeOptions>();
    // The raw NAME=TIME texts in the order given, already vetted by the option's check but not yet
    // applied.
    std::shared_ptr<std::vector<std::string>> limits = std::make_shared<std::vector<std::string>>();
    // Owned by the CLI11 app, not by this struct. It is null until serve_command_define sets it,
    // and its count means something only after the parse.
    CLI::Option* listen = nullptr;
};

// Settles the options once every one is read: the limits, the doors.
void serve_command_settle(const ServeCommandParse& parse) {
    // The returned text is dropped because the check on --limit has already put each entry through
    // the same function and would have stopped the parse. Entries are applied in order, so after
    // --limit spawn=5s --limit spawn=10s the limit is 10 seconds.
    for (const std::string& limit : *parse.limits) serve_command_take_limit(limit, &parse.options->limits);
    serve_command_pick_doors(*parse.options, parse.listen->count() > 0);
}

// Adds the serve subcommand and its options to `app`.
ServeCommandParse serve_command_define(CLI::App& app) {
    ServeCommandParse parse;
    const std::shared_ptr<ServeOptions>& options = parse.options;
    CLI::App* sub =
        app.add_subcommand("serve", "Serve a module's prompt to telnet, SSH and web callers, one node per caller");
    // A transform may rewrite the text as well as refuse it, so module_path receives whatever
    // module_lookup_option leaves in the string.
    sub->add_option("module", options->module_path, "The module: a name such as bar-jnc (see board modules) or a file's path")
        ->required()
        ->transform(CLI::Validator(module_lookup_option, ""))
        ->type_name("MODULE");
    // Positionals fill in the order they are added, so this must follow "module": in `board serve
    // bar-ync ELITE`, bar-ync is the module and ELITE goes here.
    sub->add_option("args", options->arguments, "Arguments for the module, e.g. ELITE (after -- if they start with -)")
        ->type_name("ARG");
    parse.listen =
        sub->add_option("--listen", options->listen,
                        "Telnet callers on ADDRESS:PORT, as often as given; port 0 takes a free port. Only "
                        "0.0.0.0 or [::] listens on every interface, e.g. --listen 0.0.0.0:2323 --listen [::]:2323 "
                        "(default unless only --ssh or --web is given)")
            ->type_name("ADDRESS:PORT")
            ->take_all()
            ->allow_extra_args(false)
            ->capture_default_str();
    sub->add_flag("--proxy-protocol", options->proxy_protocol,
                  "Telnet, SSH and web connections come from a load balancer and start with a PROXY header (v1 or "
                  "v2); the caller's address is taken from it, a connection without one is closed");
    sub->add_option("--ssh", options->ssh,
                    "SSH callers on ADDRESS:PORT, e.g. --ssh 127.0.0.1:2222; any user name, no password")
        ->type_name("ADDRESS:PORT");
    sub->add_option("--ssh-host-key", options->ssh_host_key,
                    "The SSH host key file; made (Ed25519, mode 0600) when missing, refused when others can read it")
        ->type_name("FILE")
        ->capture_default_str();
    sub->add_option("--web", options->web, "The web page with a terminal on ADDRESS:PORT, e.g. --web 127.0.0.1:8080")
        ->type_name("ADDRESS:PORT");
    sub->add_option("--web-origin", options->web_origins,
                    "Also let pages from ORIGIN open the terminal's WebSocket, e.g. --web-origin https://bbs.example "
                    "(repeatable; a page from the address the browser reached is always let in, the request's Host "
                    "header never counts)")
        ->type_name("ORIGIN");
    // The lower bound is 1, as there is no "unlimited" here; --per-peer starts at 0 because 0
    // means no limit there.
    sub->add_option("--nodes", options->nodes,
                    "Callers served at once, 1 to 10000; one more reads that all nodes are busy")
        ->check(frontend_number(1, 10000, "a number of callers"))
        ->type_name("N")
        ->capture_default_str();
    sub->add_option("--per-peer", options->per_peer,
                    "Nodes one caller address may hold at once, 0 to 10000; 0 is no limit. The next call from "
                    "that address reads the busy message (logged ended=busy reason=per-peer). With "
                    "--proxy-protocol the address is the PROXY header's, counted once the telnet caller's node, "
                    "the SSH front or the web front has read it. 0 also lifts the SSH front's share of 32 handshakes "
                    "per address")
        ->check(frontend_number(0, 10000, "a number of nodes"))
        ->type_name("N")
        ->capture_default_str();
    sub->add_option("--metrics", options->metrics,
                    "Serve Prometheus metrics at http://ADDRESS:PORT/metrics, e.g. --metrics 127.0.0.1:9323 "
                    "(off by default): nodes in use and their limits, calls by door and end, answers by letter, "
                    "call durations, reloads, refusals")
        ->type_name("ADDRESS:PORT");
    sub->add_option("--control", options->control,
                    "Take the sysop's commands (board nodes, board hangup, board watch) on a Unix socket at PATH, "
                    "mode 0660, served to this server's own user and root only; e.g. --control "
                    "/run/board/control, the packaged unit's and the commands' default (off by default)")
        ->type_name("PATH");
    frontend_add_watchdog(*sub, options->watchdog_s,
                          "End a module that runs SECONDS without entering the host (waiting for a key does not "
                          "count); the caller reads an apology; 0 never does, e.g. --watchdog 30 or --watchdog 2m. "
                          "The kernel ends a node that spends twice the watchdog and a second of CPU time in all, "
                          "whatever its module did to the watchdog (logged ended=watchdog)");
    frontend_add_max_memory(*sub, options->max_memory,
                            "The memory a node's module may take, beyond what the node holds as the module is "
                            "mapped: a bound the kernel holds (address space), e.g. --max-memory 128M; a node "
                            "that runs out of it is logged ended=memory; the module's trial is held to it too");
    // The transform turns the word into the enum's value. default_str only sets what the help
    // shows, since a captured enum would appear as a number; the real default is whatever
    // ServeOptions starts with, so the two must be changed together.
    sub->add_option("--log-format", options->log_format, "The log on standard output: text or json (one object a line)")
        ->transform(frontend_choice(std::vector<std::pair<std::string, ServeLogFormat>>{
            {"text", ServeLogFormat::text}, {"json", ServeLogFormat::json}}))
        ->type_name("FORMAT")
        ->default_str("text");
    // A transform rather than a check, because the text must be replaced: "5m" has to reach
    // idle_timeout_s as 300. A bare number is read as seconds here, while --limit refuses one. The
    // bound is the same day as SERVE_LIMIT_MAX_MS, counted in seconds.
    sub->add_option("--idle-timeout", options->idle_timeout_s,
                    "Hang up on a caller silent for SECONDS, up to 86400 (24h), or a time with a unit; 0 never "
                    "does, e.g. --idle-timeout 60 or --idle-timeout 5m")
        ->transform(time_option(TimeUnit::seconds, 86400))
        ->type_name("SECONDS")
        ->capture_default_str();
    // Two spellings of one option, filling the same field.
    sub->add_option("--prompt,--question", options->texts.question,
                    "The question the bar answers, e.g. --prompt 'Read new mail?' (%n, %p)")
        ->type_name("TEXT")
        ->capture_default_str();
    serve_command_add_texts(*sub, options->texts);
    sub->add_flag("--repeat", options->repeat, "Ask again after each answer, until the caller hangs up");
    // The {false} is CLI11's way of giving a flag its value: naming the flag stores false in
    // `confine`. Nodes are confined by default only as long as that field starts out true.
    sub->add_flag("--no-confine{false}", options->confine,
                  "Let modules do what they like: nodes are not confined (said in the log). By default each "
                  "node runs its module under a system-call filter: no file, socket, process or executable "
                  "memory, and a module that asks for one is ended (ended=forbidden reason=CALL)");
    frontend_add_charset(*sub, options->charset,
                         "Characters for every caller: cp437, utf8, or ascii look-alikes "
                         "(default: cp437 for BBS terminal types, else utf8)");
    frontend_add_esc_wait(*sub, options->esc_wait_ms);
    // The check passes null for the limits, so a bad entry ends the parse with its message before
    // any limit has been changed. The names and times in this help are plain text, not drawn from
    // SERVE_LIMIT_NAMES: a new limit or another default must be written here by hand, while the
    // error message picks up new names by itself.
    sub->add_option("--limit", *parse.limits,
                    "Set a time limit, NAME=TIME (repeatable; TIME with its unit, ms, s, m or h): "
                    "unread=60s (output undelivered: hang up), negotiation=1s (window size and terminal "
                    "type), ssh-handshake=10s, web-handshake=10s, web-silence=30s (ping, then drop after "
                    "as long again), proxy-header=5s, stop-grace=3s, close-drain=500ms, module-trial=5s (a module "
                    "file's trial load, constructors included, at start and at each reload), metrics=5s (a "
                    "scrape, connect to answer), peer-check=1s (a node behind a PROXY header waits for its "
                    "--per-peer count; past it, the call goes on), spawn=5s (the spawner's answer with a new "
                    "node), control=5s (a control connection's request and answer)")
        ->check(CLI::Validator([](std::string& text) { return serve_command_take_limit(text, nullptr); }, "NAME=TIME"))
        ->type_name("NAME=TIME");
    // One string literal made of adjacent pieces, so each line needs its own \n. Nothing in it is
    // computed: the log samples, metric names, place-holders and figures such as 60 s or 80x24
    // have to be kept in step with the server by hand.
    sub->footer(
        "Each caller gets a node: a process of its own with its own copy of the module.\n"
        "The server negotiates echo, suppress-go-ahead, window size (NAWS) and terminal\n"
        "type; the screen is sized from NAWS (80x24 without it).\n"
        "\n"
        "SSH (--ssh) is open like a board's SSH door: the prompt is public, so any user\n"
        "name is let in with no password, any password or any keyboard-interactive\n"
        "answer. Only a shell on a session channel is served; exec, subsystems, port,\n"
        "agent and X11 forwarding are refused. The pty's terminal type and size count\n"
        "as telnet's TTYPE and NAWS. A window change at any door while the bar waits\n"
        "asks the question afresh at the new size, with the option chosen kept.\n"
        "The web page (--web) is at /, the PC's 80x25 screen in its colours and GNU Unifont\n"
        "(from fonts-unifont's file) scaled to the window, and its terminal's WebSocket at /ws.\n"
        "\n"
        "Standard output: \"listening on ADDRESS:PORT\" (\"... (ssh)\", \"(web)\", \"(metrics)\"),\n"
        "then one line per call, each starting with its time (RFC 3339, UTC,\n"
        "milliseconds), e.g.\n"
        "  2026-01-02T03:04:05.678Z node=1 peer=127.0.0.1:50312 answer=j duration=2.481s\n"
        "  2026-01-02T03:04:06.012Z node=2 peer=127.0.0.1:50318 ended=hang-up duration=0.912s\n"
        "  2026-01-02T03:04:06.100Z node=- peer=127.0.0.1:50320 ended=busy duration=0.000s\n"
        "  2026-01-02T03:04:07.002Z node=3 peer=127.0.0.1:50324 via=ssh event=started term=xterm size=80x24 user=guest\n"
        "  2026-01-02T03:04:07.431Z node=3 peer=127.0.0.1:50324 via=ssh answer=n duration=4.020s\n"
        "  2026-01-02T03:04:08.120Z node=- peer=127.0.0.1:50330 via=web ended=refused reason=\"origin http://x not allowed\" duration=0.001s\n"
        "An event=started line says who is on now (term, size, the SSH user, the web\n"
        "page's agent); event=hangup, event=watch and event=watch-ended are the\n"
        "sysop's (board hangup, board watch). Other ends: idle-timeout, unread (output\n"
        "waited 60 s for a caller who reads nothing), watchdog, forbidden (a confined\n"
        "module asked for a file, socket or process; reason=CALL), memory (the node ran\n"
        "out of its --max-memory), shutdown, no-answer, crashed(SIGNAL), refused\n"
        "(reason=WHY), narrow (a window narrower than the bar), failed (a fault of the\n"
        "server's), sysop (board hangup). A caller whose address\n"
        "holds its --per-peer share is logged ended=busy reason=per-peer.\n"
        "--log-format json writes the same fields as one JSON object a line: time, node\n"
        "(null for a caller turned away), peer, via, event, term, size, user, agent,\n"
        "answer (an array of letters, [\"j\",\"n\"]), answers_more (answers given beyond\n"
        "those listed), ended, reason, duration (seconds, a number), and message for a\n"
        "line that is no call, e.g.\n"
        "  {\"time\":\"2026-01-02T03:04:05.678Z\",\"message\":\"listening on 127.0.0.1:2323\"}\n"
        "  {\"time\":\"2026-01-02T03:04:07.431Z\",\"node\":3,\"peer\":\"127.0.0.1:50324\",\"via\":\"ssh\",\n"
        "   \"answer\":[\"n\"],\"duration\":4.02}\n"
        "\n"
        "Texts: --welcome, --prompt, --answer-line, --no-answer-line, --busy-message,\n"
        "--idle-farewell, --shutdown-farewell, --hangup-farewell and --watchdog-apology\n"
        "set what callers read (UTF-8; CP437 or UTF-8 as the caller's terminal takes\n"
        "it). In them %n is the node number, %p the caller's address (without its\n"
        "port; control bytes shown as ?), %a the answer (--answer-line), %% one %;\n"
        "any other % stays.\n"
        "The busy message has %p only: no node is given.\n"
        "\n"
        "--metrics ADDRESS:PORT serves GET /metrics in the Prometheus text format:\n"
        "board_nodes_in_use, board_nodes_limit, board_per_peer_limit,\n"
        "board_calls_total{door,ended}, board_answers_total{letter},\n"
        "board_call_duration_seconds{door} (a histogram), board_reloads_total{result},\n"
        "board_refusals_total{door,reason=nodes|per-peer|door}.\n"
        "\n"
        "The module is served from a private copy taken at start, so its file may be\n"
        "replaced meanwhile; SIGHUP takes a fresh copy for new callers (a file that is no\n"
        "module is refused with a log line, and the copy in use stays).\n"
        "Started by systemd socket activation, it takes the sockets named telnet, ssh\n"
        "and web (FileDescriptorName=) for those doors, and metrics for the metrics,\n"
        "instead of --listen, --ssh, --web and --metrics; the log says when such an\n"
        "option asks for another address.\n"
        "SIGTERM or SIGINT stops the server: every node ends, exit status 0.\n"
        "Exit status 2: bad options, not a module, or the address cannot be listened on.\n"
        "\n"
        "Examples:\n"
        "  board serve bar-jnc      # then: telnet 127.0.0.1 2323\n"
        "  board serve bar-yn-no --prompt 'Log off?' --repeat\n"
        "  board serve bar-jnc --welcome 'Hello %p, this is node %n.' --per-peer 2\n"
        "  board serve bar-jnc --metrics 127.0.0.1:9323   # then: curl 127.0.0.1:9323/metrics\n"
        "  board serve bar-ync ELITE --listen 127.0.0.1:0 --nodes 4\n"
        "  board serve bar-jnc --listen 127.0.0.1:2323 --ssh 127.0.0.1:2222 --web 127.0.0.1:8080\n"
        "                           # then: ssh -p 2222 guest@127.0.0.1, or open http://127.0.0.1:8080/\n");
    return parse;
}

}  // namespace

// `app` must not have a "serve" subcommand yet, as CLI11 throws on a second one of the same name.
// Nothing is run here; `run` is stored and called during the parse of a command line that names
// serve.
void cli_add_serve_command(CLI::App& app, std::function<FrontendExit(const ServeOptions&)> run) {
    const ServeCommandParse parse = serve_command_define(app);
    // Capturing `parse` by value is what keeps the options alive: the CLI11 options hold bare
    // references, and the local copy ends with this function. The lookup throws when the
    // subcommand is absent, so the definition has to come first.
    app.get_subcommand("serve")->callback([parse, run = std::move(run)] {
        // Must come before `run`, which would otherwise see the default limits and a telnet door
        // nobody asked for.
        serve_command_settle(parse);
        frontend_finish(run(*parse.options));
    });
}
