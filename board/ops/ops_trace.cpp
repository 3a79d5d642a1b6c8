/*
 * Turns each traced call into one line of ASCII JSON and writes it to the trace's stream. The
 * call's name, arguments and result are gathered in an ordered object, so the keys keep the order
 * in which they are added. Each value is converted by its kind, with pool pointers reduced to
 * offsets.
 */
#include "board/ops/ops_trace.h"


#include <nlohmann/json.hpp>

#include "board/ops/ops_pool.h"

namespace {

// A text of the PC's bytes as a JSON string, each byte the character of its
// value (bytes from 0x80 up as U+0080 to U+00FF), so that any byte survives.
nlohmann::ordered_json ops_trace_text(const char* text) {
    std::string characters;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        if (*p < 0x80) {
            characters += static_cast<char>(*p);
        } else {
            characters += static_cast<char>(0xC0 | (*p >> 6));
            characters += static_cast<char>(0x80 | (*p & 0x3F));
        }
    }
    return characters;
}

// One value of a traced call as JSON.
nlohmann::ordered_json ops_trace_value(const OpsTrace& trace, const TraceValue& value) {
    switch (value.kind) {
    case TraceValue::Kind::none:
        return nullptr;
    case TraceValue::Kind::number:
        return value.number;
    case TraceValue::Kind::text:
        if (value.pointer == nullptr) return nullptr;
        return ops_trace_text(static_cast<const char*>(value.pointer));
    case TraceValue::Kind::pointer: {
        uint32_t offset = 0;
        if (value.pointer == nullptr) return nullptr;
        // An offset does not depend on where the pool was mapped, so these values can be compared
        // between runs.
        if (trace.pool != nullptr && ops_pool_offset(*trace.pool, value.pointer, offset)) return offset;
        char address[32];
        std::snprintf(address, sizeof address, "%p", value.pointer);
        return address;
    }
    case TraceValue::Kind::registers: {
        nlohmann::ordered_json registers;
        // Reads four values through the caller's pointer, so that array must outlive the trace
        // call.
        registers["ax"] = value.registers[0];
        registers["bx"] = value.registers[1];
        registers["cx"] = value.registers[2];
        registers["dx"] = value.registers[3];
        return registers;
    }
    }
    return nullptr;
}

}  // namespace

void ops_trace_call(OpsTrace& trace, const char* op, std::initializer_list<TraceValue> args,
                     TraceValue result) {
    if (trace.out == nullptr) return;
    nlohmann::ordered_json call;
    call["op"] = op;
    call["args"] = nlohmann::ordered_json::array();
    for (const TraceValue& arg : args) call["args"].push_back(ops_trace_value(trace, arg));
    // An operation without a result gets no "result" key, whereas a null pointer result is written
    // as null.
    if (result.kind != TraceValue::Kind::none) call["result"] = ops_trace_value(trace, result);
    std::string& out = trace.line;
    // An indent of -1 keeps the object on one line, and the last argument escapes everything
    // beyond ASCII.
    out = call.dump(-1, ' ', true);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), trace.out);
}
