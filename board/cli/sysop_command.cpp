/*
 * Turns a sysop's command line into one request on the server's control socket, and the answers
 * into output and an exit status. The options parsed for a subcommand land in one shared
 * SysopAsked, which its callback hands to the function that does the work. Listing calls gathers
 * rows until the server says it is done and only then prints; hanging up takes a single answer;
 * watching is left to sysop_watch_run. Results go to standard output, failures through
 * frontend_complain, and each status passes through frontend_finish.
 */
#include "board/cli/sysop_command.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board/cli/sysop_link.h"
#include "board/cli/sysop_watch.h"
#include "board/frontend/frontend_cli.h"
#include "board/frontend/frontend_report.h"

namespace {

// The widest a cell of the table shows; a longer one (a User-Agent) is cut with "...".
constexpr size_t SYSOP_CELL_MAX = 40;

// What a sysop's command was asked.
struct SysopAsked {
    // Worked out when the struct is made, before parsing, so the help can show it as the default.
    std::string control = control_default_path();
    // Stays 0 for `nodes`, which takes no node number; the other commands require one from 1 up.
    uint32_t node = 0;
    bool json = false;
};

// `text` as a cell of the table: printable ASCII only (any other byte "?", as
// the log shows what came from outside), "-" when empty, cut at SYSOP_CELL_MAX.
std::string sysop_cell(const std::string& text) {
    if (text.empty()) return "-";
    std::string cell;
    for (const char byte : text) cell += byte >= 0x20 && byte < 0x7f ? byte : '?';
    // A text of 40 bytes stays whole; one of 41 shows its first 37 and the dots, 40 again.
    if (cell.size() > SYSOP_CELL_MAX) cell = cell.substr(0, SYSOP_CELL_MAX - 3) + "...";
    return cell;
}

// Prints the rows as a table with a heading, each column as wide as its widest cell.
void sysop_print_table(const std::vector<ControlRow>& rows) {
    // The heading is a line like the others, so it counts towards the widths. Each row pushed
    // below must have as many cells as it has, because widths is sized from it and indexed by
    // cell.
    std::vector<std::vector<std::string>> cells = {{"NODE", "DOOR", "PEER", "USER/AGENT", "TERM", "SIZE", "SINCE", "STATE"}};
    for (const ControlRow& row : rows) {
        // A size counts only when both numbers are known: 80 and 25 give "80x25", while a 0 in
        // either gives "-".
        const std::string size =
            row.columns > 0 && row.rows > 0 ? std::to_string(row.columns) + "x" + std::to_string(row.rows) : "";
        // User and agent share a column, and the user wins when both are set; the JSON keeps them
        // apart.
        cells.push_back({std::to_string(row.node), sysop_cell(row.door), sysop_cell(row.peer),
                         sysop_cell(row.user.empty() ? row.agent : row.user), sysop_cell(row.terminal),
                         sysop_cell(size), sysop_cell(row.since), sysop_cell(row.state)});
    }
    std::vector<size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells)
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    std::string out;
    for (const auto& line : cells) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            // Pads to the column's width plus two blanks: under "NODE" (4), node 3 gets 4 - 1 + 2
            // = 5. The subtraction cannot wrap, as no cell is wider than its column's width. The
            // last column gets no padding, so lines don't end in blanks.
            if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
        }
        out += text + "\n";
    }
    std::fputs(out.c_str(), stdout);
}

// Prints the rows as one JSON array of objects, a field each (empty ones left out).
void sysop_print_json(const std::vector<ControlRow>& rows) {
    // Starts as an array, so that no calls print as [] and not null; the ordered type keeps the
    // fields in the order they are set.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ControlRow& row : rows) {
        nlohmann::ordered_json call;
        call["node"] = row.node;
        call["door"] = row.door;
        call["peer"] = row.peer;
        // A reader must test whether these optional keys exist; node, door, peer, since, seconds
        // and state are set for every call.
        if (!row.user.empty()) call["user"] = row.user;
        if (!row.agent.empty()) call["agent"] = row.agent;
        if (!row.terminal.empty()) call["term"] = row.terminal;
        if (row.columns > 0 && row.rows > 0) {
            call["columns"] = row.columns;
            call["rows"] = row.rows;
        }
        call["since"] = row.since;
        call["seconds"] = row.seconds;
        call["state"] = row.state;
        list.push_back(std::move(call));
    }
    // What came from outside may be no UTF-8: such bytes are shown as U+FFFD.
    std::puts(list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// Asks the server of `asked` for a request of `type`; false after saying why when it cannot be asked.
bool sysop_ask(SysopLink& link, const char* command, const SysopAsked& asked, ControlType type) {
    std::string error;
    // The reason is printed here, so a caller that gets false only has to return its status.
    if (sysop_link_ask(link, asked.control, type, asked.node, error)) return true;
    frontend_complain(command, error);
    return false;
}

// `board nodes`: the calls now, as a table or JSON.
int sysop_nodes(const SysopAsked& asked) {
    SysopLink link;
    if (!sysop_ask(link, "nodes", asked, ControlType::nodes)) return SYSOP_UNREACHABLE;
    std::vector<ControlRow> rows;
    for (;;) {
        PortMessage answer;
        const PortRead read = sysop_link_answer(link, answer);
        // The rows gathered so far are dropped, so a list cut short is never printed as if it were
        // whole.
        if (read != PortRead::taken) {
            frontend_complain("nodes", "the server at " + asked.control + " hung up before it listed every call");
            return SYSOP_UNREACHABLE;
        }
        const ControlType type = static_cast<ControlType>(answer.type);
        ControlRow row;
        // A row that control_row_read turns down is left out, and the listing goes on.
        if (type == ControlType::row && control_row_read(answer, row)) rows.push_back(std::move(row));
        if (type == ControlType::refused) {
            frontend_complain("nodes", answer.fields[0]);
            return SYSOP_REFUSED;
        }
        if (type == ControlType::done) break;
    }
    if (asked.json)
        sysop_print_json(rows);
    else
        sysop_print_table(rows);
    return 0;
}

// `board hangup N`: the server's word on the hang-up.
int sysop_hangup(const SysopAsked& asked) {
    SysopLink link;
    if (!sysop_ask(link, "hangup", asked, ControlType::hangup)) return SYSOP_UNREACHABLE;
    PortMessage answer;
    // Rows and frames belong to the answers of other commands, so either one counts as no answer
    // here, just like a failed read.
    if (sysop_link_answer(link, answer) != PortRead::taken || answer.type == static_cast<uint16_t>(ControlType::row) ||
        answer.type == static_cast<uint16_t>(ControlType::frame)) {
        frontend_complain("hangup", "the server at " + asked.control + " hung up without an answer");
        return SYSOP_UNREACHABLE;
    }
    if (answer.type == static_cast<uint16_t>(ControlType::refused)) {
        frontend_complain("hangup", answer.fields[0]);
        return SYSOP_REFUSED;
    }
    // Whatever is left is the server's own wording of its success, passed on unchanged.
    std::puts(answer.fields[0].c_str());
    return 0;
}

// Adds --control to a sysop's command.
void sysop_add_control(CLI::App& sub, SysopAsked& asked) {
    // The option is bound to the field itself, so `asked` must live until parsing is over.
    sub.add_option("--control", asked.control,
                   "The server's control socket (board serve --control PATH); default: $RUNTIME_DIRECTORY/control "
                   "when set, else /run/board/control")
        ->type_name("PATH")
        ->capture_default_str();
}

// Adds the node number a command is about.
void sysop_add_node(CLI::App& sub, SysopAsked& asked) {
    // With no dashes in its name this is a positional argument. The range is checked while
    // parsing, so 0 or 10001 is turned down before a socket is opened.
    sub.add_option("node", asked.node, "The node number, as board nodes and the log show it")
        ->required()
        ->check(frontend_number(1, 10000, "a node number"))
        ->type_name("N");
}

}  // namespace

void cli_add_sysop_commands(CLI::App& app) {
    // Parsing happens after this function returns, and the options hold references into this
    // object. The callbacks' copies of the pointer keep it alive until then. One object serves
    // three subcommands because main requires exactly one per run.
    const auto asked = std::make_shared<SysopAsked>();
    CLI::App* nodes = app.add_subcommand("nodes", "List the calls of a running board serve: who is on which node");
    sysop_add_control(*nodes, *asked);
    nodes->add_flag("--json", asked->json, "Print one JSON array of the calls, an object each");
    nodes->footer(
        "Each call: its node, door (telnet, ssh, web), the caller's address, the SSH\n"
        "user or the web page's agent, terminal type and size, since when (UTC), and\n"
        "its state: opening (the call is beginning), waiting (the bar waits for the\n"
        "caller), answered or ending (the call is closing).\n"
        "Exit status 1: the server refused (another user's); 2: no server answers.\n"
        "Example: board nodes --control /run/board/control --json");
    // Runs during the parse, once the options are filled in, so it reads the values given and not
    // the defaults.
    nodes->callback([asked] { frontend_finish(sysop_nodes(*asked)); });

    CLI::App* hangup = app.add_subcommand("hangup", "End one call of a running board serve with the sysop's farewell");
    sysop_add_node(*hangup, *asked);
    sysop_add_control(*hangup, *asked);
    hangup->footer(
        "The caller reads the farewell (board serve --hangup-farewell) and is hung up\n"
        "on; the log says event=hangup, then the call's line with ended=sysop.\n"
        "Exit status 1: no such call now, or the server refused; 2: no server answers.\n"
        "Example: board hangup 3");
    hangup->callback([asked] { frontend_finish(sysop_hangup(*asked)); });

    CLI::App* watch = app.add_subcommand("watch", "Show one node's screen of a running board serve, live, read-only");
    sysop_add_node(*watch, *asked);
    sysop_add_control(*watch, *asked);
    watch->footer(
        "The node's screen as its caller sees it, redrawn after each change, until\n"
        "Ctrl-C or the end of the call; keys are not passed to the caller. A watcher\n"
        "who falls behind misses frames, never slows the caller, and is sent the\n"
        "whole screen anew. The log says event=watch and event=watch-ended.\n"
        "Exit status 1: no such call now, or the server refused; 2: no server answers.\n"
        "Example: board watch 3");
    watch->callback([asked] { frontend_finish(sysop_watch_run(asked->control, asked->node)); });
}
