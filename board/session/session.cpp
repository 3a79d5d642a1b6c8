#include "board/session/session.h"

#include <csetjmp>

#include "board/ops/ops_context.h"
#include "board/pc/pc_bios.h"
#include "board/pc/pc_console.h"
#include "board/session/session_poll.h"

namespace {

// The module's data segment: any value serves, as long as the module hands
// the same one back with each handler it installs and removes.
constexpr uint16_t SESSION_DATA_SEGMENT = 0x1F00;

// The module's name as argv[0] gives it: the file name without folder and ".so".
std::string session_module_name(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
    return name;
}

// Runs the module's three routines; false when the link ended the run from
// inside host_poll_key. No object with a destructor lives between here and
// the longjmp.
bool session_call_module(const LoadedModule& module, int16_t argc, char** argv, std::jmp_buf& abandon) {
    if (setjmp(abandon) != 0) return false;
    module.startup();
    module.main(argc, argv);
    module.closing();
    return true;
}

}  // namespace

bool session_open(Session& session, const SessionOptions& options, std::string& error) {
    session.options = options;
    if (!loader_open(options.module_path, session.module, error)) return false;
    pc_reset(session.pc, options.columns, options.rows, options.start_column, options.start_row);
    return true;
}

SessionResult session_run(Session& session, BoardLink& link) {
    OpsContext context;
    context.pc = &session.pc;
    ops_pool_init(context.pool, session.options.memory_bytes);
    context.trace.out = session.options.trace;
    context.trace.pool = &context.pool;
    SessionPoll poll;
    poll.link = &link;

    std::vector<std::string> texts{session_module_name(session.options.module_path)};
    texts.insert(texts.end(), session.options.arguments.begin(), session.options.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    ops_context = &context;
    session_poll_state = &poll;
    ops_table_fill(*session.module.host_ops, &session_poll_key);
    *session.module.pc_interrupt = &ops_pc_interrupt;
    *session.module.data_segment = SESSION_DATA_SEGMENT;
    const bool returned =
        session_call_module(session.module, static_cast<int16_t>(texts.size()), argv.data(), poll.abandon);

    SessionResult result;
    if (!returned) {
        result.end = SessionEnd::link_ended;
    } else {
        link.link_frame(session.pc, false);
        result.end = pc_typeahead_take(session.pc, result.keystroke) ? SessionEnd::answered : SessionEnd::no_answer;
    }
    if (context.trace.out != nullptr) std::fflush(context.trace.out);
    ops_context = nullptr;
    session_poll_state = nullptr;
    return result;
}

void session_close(Session& session) {
    loader_close(session.module);
}
