#include "board/ops/ops_trace.h"

#include <cinttypes>

#include "board/ops/ops_pool.h"

namespace {

// Appends `text` as a JSON string, each byte one character (bytes from 0x80
// up as \u0080 to \u00ff).
void ops_trace_append_string(std::string& out, const char* text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    out += '"';
}

// Appends one value of the call to the line being built.
void ops_trace_append_value(OpsTrace& trace, const TraceValue& value) {
    std::string& out = trace.line;
    char number[64];
    switch (value.kind) {
    case TraceValue::Kind::none:
        out += "null";
        break;
    case TraceValue::Kind::number:
        std::snprintf(number, sizeof number, "%" PRId64, value.number);
        out += number;
        break;
    case TraceValue::Kind::text:
        if (value.pointer == nullptr) {
            out += "null";
        } else {
            ops_trace_append_string(out, static_cast<const char*>(value.pointer));
        }
        break;
    case TraceValue::Kind::pointer: {
        uint32_t offset = 0;
        if (value.pointer == nullptr) {
            out += "null";
        } else if (trace.pool != nullptr && ops_pool_offset(*trace.pool, value.pointer, offset)) {
            std::snprintf(number, sizeof number, "%" PRIu32, offset);
            out += number;
        } else {
            std::snprintf(number, sizeof number, "\"%p\"", value.pointer);
            out += number;
        }
        break;
    }
    case TraceValue::Kind::registers:
        std::snprintf(number, sizeof number, "{\"ax\":%u,\"bx\":%u,\"cx\":%u,\"dx\":%u}", value.registers[0],
                      value.registers[1], value.registers[2], value.registers[3]);
        out += number;
        break;
    }
}

}  // namespace

void ops_trace_call(OpsTrace& trace, const char* op, std::initializer_list<TraceValue> args,
                     TraceValue result) {
    if (trace.out == nullptr) return;
    std::string& out = trace.line;
    out.assign("{\"op\":\"").append(op).append("\",\"args\":[");
    bool first = true;
    for (const TraceValue& arg : args) {
        if (!first) out += ',';
        first = false;
        ops_trace_append_value(trace, arg);
    }
    out += ']';
    if (result.kind != TraceValue::Kind::none) {
        out += ",\"result\":";
        ops_trace_append_value(trace, result);
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), trace.out);
}
