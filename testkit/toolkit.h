// The exported toolkit functions of a loaded module, resolved by name.
#pragma once

#include <cstdint>

#include "testkit/recording_host.h"

struct Toolkit {
    int16_t (*markup_width)(const char*);
    void (*markup_render)(const char*);
    void (*elite_letters)(char*);
    void (*markup_erase)(const char*);
    void (*markup_render_at)(const char*, int16_t, int16_t);
    void (*markup_erase_at)(const char*, int16_t, int16_t);
    MarkupPosition (*markup_anchor)(const char*);
    MarkupPosition (*markup_end_column)(const char*);
    char* (*slot_copy)(char*, const char*);
    char* (*slot_new)(char*);
    char* (*slot_new_copy)(char*, const char*);
    void (*slot_clear)(char*);
    void (*slot_dispose)(char*, uint16_t);
    char* (*slot_append)(char*, const char*);
    void (*slot_set)(char*, const char*);
    int16_t (*read_key)();
    int16_t (*local_key_hook)(int16_t);
};

// Binds one toolkit function of the module by its exported name.
template <typename Fn>
void toolkit_bind(const HostModule& m, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(m.symbol(name));
}

// Every toolkit function of a loaded module.
inline Toolkit toolkit_of(const HostModule& m) {
    Toolkit t{};
    toolkit_bind(m, t.markup_width, "markup_width");
    toolkit_bind(m, t.markup_render, "markup_render");
    toolkit_bind(m, t.elite_letters, "elite_letters");
    toolkit_bind(m, t.markup_erase, "markup_erase");
    toolkit_bind(m, t.markup_render_at, "markup_render_at");
    toolkit_bind(m, t.markup_erase_at, "markup_erase_at");
    toolkit_bind(m, t.markup_anchor, "markup_anchor");
    toolkit_bind(m, t.markup_end_column, "markup_end_column");
    toolkit_bind(m, t.slot_copy, "slot_copy");
    toolkit_bind(m, t.slot_new, "slot_new");
    toolkit_bind(m, t.slot_new_copy, "slot_new_copy");
    toolkit_bind(m, t.slot_clear, "slot_clear");
    toolkit_bind(m, t.slot_dispose, "slot_dispose");
    toolkit_bind(m, t.slot_append, "slot_append");
    toolkit_bind(m, t.slot_set, "slot_set");
    toolkit_bind(m, t.read_key, "read_key");
    toolkit_bind(m, t.local_key_hook, "local_key_hook");
    return t;
}

// A recording host with bar-jnc loaded, for calling the toolkit directly.
struct ToolkitFixture {
    RecordingHost host;
    HostModule module = host.load("bar-jnc");
    Toolkit kit = toolkit_of(module);
};

// The host calls that draw: colours, cursor moves, underscore numbers, prints.
inline std::vector<std::string> output_calls(const RecordingHost& host) {
    return host.calls_of({"colour", "move", "underscore", "print", "put_char"});
}
