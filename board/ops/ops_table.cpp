#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/ops/ops_context.h"
#include "board/ops/ops_text.h"
#include "board/pc/pc_bios.h"
#include "board/pc/pc_console.h"

OpsContext* ops_context = nullptr;

namespace {

// The trace of the context in force.
OpsTrace& ops_trace() {
    return ops_context->trace;
}

// True when the calls are traced; every operation asks before it builds a trace line's values.
bool ops_tracing() {
    return ops_context->trace.out != nullptr;
}

// Marks the module's entry into the host for the front end's guard.
// Inline, since it runs at every host call: a call per entry would cost the
// bar a tenth of its instructions per key.
void ops_enter() {
    OpsContext& context = *ops_context;
    if (context.entries == nullptr) return;
    *context.entries = *context.entries + 1;
    if (*context.stop != 0) context.leave();
}

// True for a format that prints itself: no conversion, and within the limit.
// `length` is then its length.
bool ops_print_is_plain(const char* format, size_t& length) {
    length = strnlen(format, OPS_PRINT_LIMIT + 1);
    return length <= OPS_PRINT_LIMIT && std::memchr(format, '%', length) == nullptr;
}

// Slot 23: one byte through the PC console.
void ops_put_char(int16_t character) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_put_char", {trace_number(character)}, TRACE_NO_RESULT);
    pc_console_put(*ops_context->pc, static_cast<uint8_t>(character));
}

// Slot 27: printf-style output, formatted into a bounded buffer, then through the console.
void ops_print(const char* format, ...) {
    ops_enter();
    char formatted[OPS_PRINT_LIMIT + 1];
    const char* text = format;
    size_t length = 0;
    va_list values;
    va_start(values, format);
    // Plain text and a lone "%c" are nearly all a module prints: they skip the formatter.
    if (format[0] == '%' && format[1] == 'c' && format[2] == 0) {
        formatted[0] = static_cast<char>(va_arg(values, int));
        formatted[1] = 0;
        length = 1;
        text = formatted;
    } else if (!ops_print_is_plain(format, length)) {
        const int count = std::vsnprintf(formatted, sizeof formatted, format, values);
        length = count < 0 ? 0 : count > OPS_PRINT_LIMIT ? OPS_PRINT_LIMIT : static_cast<size_t>(count);
        formatted[length] = 0;
        text = formatted;
    }
    va_end(values);
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_print", {trace_text(format)}, trace_text(text));
    // "%c" with character 0 yields a NUL, which prints nothing like any other 0.
    for (size_t i = 0; i < length; i++) pc_console_put(*ops_context->pc, static_cast<uint8_t>(text[i]));
}

// Slot 42: non-zero for "0" to "9".
int16_t ops_is_digit(int16_t character) {
    ops_enter();
    const int16_t result = text_is_digit(character);
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_is_digit", {trace_number(character)}, trace_number(result));
    return result;
}

// Slot 73: the decimal value of a text, modulo 2^16.
int16_t ops_text_to_int(const char* text) {
    ops_enter();
    const int16_t result = text_to_int(text);
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_text_to_int", {trace_text(text)}, trace_number(result));
    return result;
}

// Slot 79: gives a pool block back; any other pointer is refused with a warning.
void ops_release(void* block) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_release", {trace_pointer(block)}, TRACE_NO_RESULT);
    if (!ops_pool_release(ops_context->pool, block)) {
        std::fprintf(stderr, "board: host_release(%p) refused: not a block that host_alloc gave out\n", block);
    }
}

// Slot 80: a block from the pool, or null.
void* ops_alloc(uint16_t size) {
    ops_enter();
    void* block = ops_pool_alloc(ops_context->pool, size);
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_alloc", {trace_number(size)}, trace_pointer(block));
    return block;
}

// Slot 89: copies a text with its NUL.
char* ops_copy_text(char* destination, const char* source) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_copy_text", {trace_pointer(destination), trace_text(source)},
                       trace_pointer(destination));
    return text_copy(destination, source);
}

// Slot 91: appends a text.
char* ops_append_text(char* destination, const char* source) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_append_text", {trace_pointer(destination), trace_text(source)},
                       trace_pointer(destination));
    return text_append(destination, source);
}

// Slot 105: the length of a text.
uint16_t ops_text_length(const char* text) {
    ops_enter();
    const uint16_t result = text_length(text);
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_text_length", {trace_text(text)}, trace_number(result));
    return result;
}

// Slot 108: 0 when two texts are equal byte for byte.
int16_t ops_compare_text(const char* a, const char* b) {
    ops_enter();
    const int16_t result = text_compare(a, b);
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_compare_text", {trace_text(a), trace_text(b)}, trace_number(result));
    return result;
}

// Slot 127: an underscore code's number means nothing to this host; it is only traced.
void ops_underscore_code(int32_t value) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_underscore_code", {trace_number(value)}, TRACE_NO_RESULT);
}

// Slot 146: the kind's handler from now on.
void ops_install_handler(int16_t kind, HostHandler handler, uint16_t data_segment) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_install_handler",
                       {trace_number(kind), trace_pointer(reinterpret_cast<const void*>(handler)),
                        trace_number(data_segment)},
                       TRACE_NO_RESULT);
    ops_handlers_install(ops_context->handlers, kind, handler, data_segment);
}

// Slot 186: removes the kind's handler when all three values match its installation.
void ops_remove_handler(int16_t kind, HostHandler handler, uint16_t data_segment) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_remove_handler",
                       {trace_number(kind), trace_pointer(reinterpret_cast<const void*>(handler)),
                        trace_number(data_segment)},
                       TRACE_NO_RESULT);
    ops_handlers_remove(ops_context->handlers, kind, handler, data_segment);
}

// Slot 188: the cursor to a 1-based cell, clamped to the screen.
void ops_move_cursor(int16_t column, int16_t row) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_move_cursor", {trace_number(column), trace_number(row)}, TRACE_NO_RESULT);
    pc_console_move(*ops_context->pc, column, row);
}

// Slot 189: the low 8 bits become the attribute of later output.
void ops_set_colour(int16_t attribute) {
    ops_enter();
    if (ops_tracing())
        ops_trace_call(ops_trace(), "host_set_colour", {trace_number(attribute)}, TRACE_NO_RESULT);
    ops_context->pc->attribute = static_cast<uint8_t>(attribute);
}

// A function as a slot holds it; the module casts it back to the slot's type.
template <typename Fn>
HostFn ops_slot_function(Fn function) {
    return reinterpret_cast<HostFn>(function);
}

}  // namespace

void ops_table_fill(HostOps& ops, HostPollKeyFn poll_key) {
    ops = HostOps{};
    ops.slot[HOST_SLOT_PUT_CHAR] = ops_slot_function(&ops_put_char);
    ops.slot[HOST_SLOT_PRINT] = ops_slot_function(&ops_print);
    ops.slot[HOST_SLOT_IS_DIGIT] = ops_slot_function(&ops_is_digit);
    ops.slot[HOST_SLOT_TEXT_TO_INT] = ops_slot_function(&ops_text_to_int);
    ops.slot[HOST_SLOT_RELEASE] = ops_slot_function(&ops_release);
    ops.slot[HOST_SLOT_ALLOC] = ops_slot_function(&ops_alloc);
    ops.slot[HOST_SLOT_COPY_TEXT] = ops_slot_function(&ops_copy_text);
    ops.slot[HOST_SLOT_APPEND_TEXT] = ops_slot_function(&ops_append_text);
    ops.slot[HOST_SLOT_TEXT_LENGTH] = ops_slot_function(&ops_text_length);
    ops.slot[HOST_SLOT_COMPARE_TEXT] = ops_slot_function(&ops_compare_text);
    ops.slot[HOST_SLOT_UNDERSCORE_CODE] = ops_slot_function(&ops_underscore_code);
    ops.slot[HOST_SLOT_INSTALL_HANDLER] = ops_slot_function(&ops_install_handler);
    ops.slot[HOST_SLOT_POLL_KEY] = ops_slot_function(poll_key);
    ops.slot[HOST_SLOT_REMOVE_HANDLER] = ops_slot_function(&ops_remove_handler);
    ops.slot[HOST_SLOT_MOVE_CURSOR] = ops_slot_function(&ops_move_cursor);
    ops.slot[HOST_SLOT_SET_COLOUR] = ops_slot_function(&ops_set_colour);
}

void ops_pc_interrupt(uint8_t vector, PcRegisters* regs) {
    ops_enter();
    if (!ops_tracing()) {
        pc_bios_interrupt(*ops_context->pc, vector, *regs);
        return;
    }
    const uint16_t before[4] = {regs->ax, regs->bx, regs->cx, regs->dx};
    pc_bios_interrupt(*ops_context->pc, vector, *regs);
    const uint16_t after[4] = {regs->ax, regs->bx, regs->cx, regs->dx};
    ops_trace_call(ops_trace(), "pc_interrupt", {trace_number(vector), trace_registers(before)},
                   trace_registers(after));
}

int16_t ops_call_local_key_handler(uint16_t key) {
    const OpsHandlerEntry* found = ops_handlers_find(ops_context->handlers, HANDLER_LOCAL_KEY);
    if (found == nullptr) return 0;
    // A copy: the handler may install or remove handlers while it runs.
    const OpsHandlerEntry entry = *found;
    // The handler runs on the module's own thread, from inside a host operation.
    const int16_t taken = entry.handler(static_cast<int16_t>(key));
    if (ops_tracing())
        ops_trace_call(ops_trace(), "local_key_handler", {trace_number(key), trace_number(entry.data_segment)},
                       trace_number(taken));
    return taken;
}
