// The trace of every host call as JSON lines: one object per call with the
// operation's name, its arguments in order and, where it has one, its result.
//   {"op":"host_move_cursor","args":[9,3]}
//   {"op":"host_poll_key","args":[],"result":13}
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

struct OpsPool;

// One value of a traced call.
struct TraceValue {
    enum class Kind : uint8_t { none, number, text, pointer, registers } kind;
    int64_t number = 0;
    const void* pointer = nullptr;  // text: the NUL-terminated text; pointer: the pointer
    const uint16_t* registers = nullptr;  // registers: ax, bx, cx, dx
};

struct OpsTrace {
    std::FILE* out = nullptr;   // null: nothing is traced
    const OpsPool* pool = nullptr;  // pointers into it are traced as offsets
    std::string line;           // the line being built, kept to reuse its storage
};

inline TraceValue trace_number(int64_t value) {
    return TraceValue{TraceValue::Kind::number, value};
}
inline TraceValue trace_text(const char* text) {
    return TraceValue{TraceValue::Kind::text, 0, text};
}
inline TraceValue trace_pointer(const void* pointer) {
    return TraceValue{TraceValue::Kind::pointer, 0, pointer};
}
inline TraceValue trace_registers(const uint16_t* ax_bx_cx_dx) {
    return TraceValue{TraceValue::Kind::registers, 0, nullptr, ax_bx_cx_dx};
}
inline constexpr TraceValue TRACE_NO_RESULT{TraceValue::Kind::none};

// Writes one line for a call of `op`; nothing when `trace.out` is null, which
// the operations test first so that an untraced call builds no values. Texts
// are JSON strings, bytes from 0x80 up as \u0080 to \u00ff; pointers into the
// pool are their offset, null is null, any other pointer a string "0x...";
// registers an object.
void ops_trace_call(OpsTrace& trace, const char* op, std::initializer_list<TraceValue> args,
                     TraceValue result);
