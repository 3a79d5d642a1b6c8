#include "board/session/session.h"

#include <csetjmp>

#include "board/ops/ops_context.h"
#include "board/pc/pc_bios.h"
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

bool session_load(const std::string& path, SessionModule& module, std::string& error) {
    module.name = session_module_name(path);
    return loader_open(path, module.loaded, error);
}

SessionResult session_run(const SessionModule& module, VirtualPc& pc, const SessionRunOptions& options,
                          BoardLink& link) {
    OpsContext context;
    context.pc = &pc;
    ops_pool_init(context.pool, options.memory_bytes);
    context.trace.out = options.trace;
    context.trace.pool = &context.pool;
    SessionPoll poll;
    poll.link = &link;
    poll.esc_wait_ms = options.esc_wait_ms;

    std::vector<std::string> texts{module.name};
    texts.insert(texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    ops_context = &context;
    session_poll_state = &poll;
    ops_table_fill(*module.loaded.host_ops, &session_poll_key);
    *module.loaded.pc_interrupt = &ops_pc_interrupt;
    *module.loaded.data_segment = SESSION_DATA_SEGMENT;
    const bool returned =
        session_call_module(module.loaded, static_cast<int16_t>(texts.size()), argv.data(), poll.abandon);

    SessionResult result;
    if (!returned) {
        result.end = SessionEnd::link_ended;
    } else {
        link.link_frame(pc, false);
        result.end = pc_typeahead_take(pc, result.keystroke) ? SessionEnd::answered : SessionEnd::no_answer;
    }
    if (context.trace.out != nullptr) std::fflush(context.trace.out);
    ops_context = nullptr;
    session_poll_state = nullptr;
    return result;
}

void session_unload(SessionModule& module) {
    loader_close(module.loaded);
}
