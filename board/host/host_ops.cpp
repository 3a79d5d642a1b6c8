#include <cstdarg>
#include <cstdio>

#include "board/host/host_context.h"
#include "board/host/host_text.h"
#include "board/pc/pc_bios.h"
#include "board/pc/pc_console.h"

HostContext* host_context = nullptr;

namespace {

// The trace of the context in force.
HostTrace& host_trace() {
    return host_context->trace;
}

// Slot 23: one byte through the PC console.
void host_put_char(int16_t character) {
    host_trace_call(host_trace(), "host_put_char", {trace_number(character)}, TRACE_NO_RESULT);
    pc_console_put(*host_context->pc, static_cast<uint8_t>(character));
}

// Slot 27: printf-style output, formatted into a bounded buffer, then through the console.
void host_print(const char* format, ...) {
    char text[HOST_PRINT_LIMIT + 1];
    va_list values;
    va_start(values, format);
    const int formatted = std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    const int length = formatted < 0 ? 0 : formatted > HOST_PRINT_LIMIT ? HOST_PRINT_LIMIT : formatted;
    text[length] = 0;
    host_trace_call(host_trace(), "host_print", {trace_text(format)}, trace_text(text));
    // "%c" with character 0 formats a NUL, which prints nothing like any other 0.
    for (int i = 0; i < length; i++) pc_console_put(*host_context->pc, static_cast<uint8_t>(text[i]));
}

// Slot 42: non-zero for "0" to "9".
int16_t host_is_digit(int16_t character) {
    const int16_t result = host_text_is_digit(character);
    host_trace_call(host_trace(), "host_is_digit", {trace_number(character)}, trace_number(result));
    return result;
}

// Slot 73: the decimal value of a text, modulo 2^16.
int16_t host_text_to_int(const char* text) {
    const int16_t result = host_text_value(text);
    host_trace_call(host_trace(), "host_text_to_int", {trace_text(text)}, trace_number(result));
    return result;
}

// Slot 79: gives a pool block back; any other pointer is refused with a warning.
void host_release(void* block) {
    host_trace_call(host_trace(), "host_release", {trace_pointer(block)}, TRACE_NO_RESULT);
    if (!host_pool_release(host_context->pool, block)) {
        std::fprintf(stderr, "board: host_release(%p) refused: not a block that host_alloc gave out\n", block);
    }
}

// Slot 80: a block from the pool, or null.
void* host_alloc(uint16_t size) {
    void* block = host_pool_alloc(host_context->pool, size);
    host_trace_call(host_trace(), "host_alloc", {trace_number(size)}, trace_pointer(block));
    return block;
}

// Slot 89: copies a text with its NUL.
char* host_copy_text(char* destination, const char* source) {
    host_trace_call(host_trace(), "host_copy_text", {trace_pointer(destination), trace_text(source)},
                    trace_pointer(destination));
    return host_text_copy(destination, source);
}

// Slot 91: appends a text.
char* host_append_text(char* destination, const char* source) {
    host_trace_call(host_trace(), "host_append_text", {trace_pointer(destination), trace_text(source)},
                    trace_pointer(destination));
    return host_text_append(destination, source);
}

// Slot 105: the length of a text.
uint16_t host_text_length(const char* text) {
    const uint16_t result = host_text_size(text);
    host_trace_call(host_trace(), "host_text_length", {trace_text(text)}, trace_number(result));
    return result;
}

// Slot 108: 0 when two texts are equal byte for byte.
int16_t host_compare_text(const char* a, const char* b) {
    const int16_t result = host_text_compare(a, b);
    host_trace_call(host_trace(), "host_compare_text", {trace_text(a), trace_text(b)}, trace_number(result));
    return result;
}

// Slot 127: an underscore code's number means nothing to this host; it is only traced.
void host_underscore_code(int32_t value) {
    host_trace_call(host_trace(), "host_underscore_code", {trace_number(value)}, TRACE_NO_RESULT);
}

// Slot 146: the kind's handler from now on.
void host_install_handler(int16_t kind, HostHandler handler, uint16_t data_segment) {
    host_trace_call(host_trace(), "host_install_handler",
                    {trace_number(kind), trace_pointer(reinterpret_cast<const void*>(handler)),
                     trace_number(data_segment)},
                    TRACE_NO_RESULT);
    host_handlers_install(host_context->handlers, kind, handler, data_segment);
}

// Slot 186: removes the kind's handler when all three values match its installation.
void host_remove_handler(int16_t kind, HostHandler handler, uint16_t data_segment) {
    host_trace_call(host_trace(), "host_remove_handler",
                    {trace_number(kind), trace_pointer(reinterpret_cast<const void*>(handler)),
                     trace_number(data_segment)},
                    TRACE_NO_RESULT);
    host_handlers_remove(host_context->handlers, kind, handler, data_segment);
}

// Slot 188: the cursor to a 1-based cell, clamped to the screen.
void host_move_cursor(int16_t column, int16_t row) {
    host_trace_call(host_trace(), "host_move_cursor", {trace_number(column), trace_number(row)}, TRACE_NO_RESULT);
    pc_console_move(*host_context->pc, column, row);
}

// Slot 189: the low 8 bits become the attribute of later output.
void host_set_colour(int16_t attribute) {
    host_trace_call(host_trace(), "host_set_colour", {trace_number(attribute)}, TRACE_NO_RESULT);
    host_context->pc->attribute = static_cast<uint8_t>(attribute);
}

// A function as a slot holds it; the module casts it back to the slot's type.
template <typename Fn>
HostFn host_slot_function(Fn function) {
    return reinterpret_cast<HostFn>(function);
}

}  // namespace

void host_ops_fill(HostOps& ops, HostPollKeyFn poll_key) {
    ops = HostOps{};
    ops.slot[HOST_SLOT_PUT_CHAR] = host_slot_function(&host_put_char);
    ops.slot[HOST_SLOT_PRINT] = host_slot_function(&host_print);
    ops.slot[HOST_SLOT_IS_DIGIT] = host_slot_function(&host_is_digit);
    ops.slot[HOST_SLOT_TEXT_TO_INT] = host_slot_function(&host_text_to_int);
    ops.slot[HOST_SLOT_RELEASE] = host_slot_function(&host_release);
    ops.slot[HOST_SLOT_ALLOC] = host_slot_function(&host_alloc);
    ops.slot[HOST_SLOT_COPY_TEXT] = host_slot_function(&host_copy_text);
    ops.slot[HOST_SLOT_APPEND_TEXT] = host_slot_function(&host_append_text);
    ops.slot[HOST_SLOT_TEXT_LENGTH] = host_slot_function(&host_text_length);
    ops.slot[HOST_SLOT_COMPARE_TEXT] = host_slot_function(&host_compare_text);
    ops.slot[HOST_SLOT_UNDERSCORE_CODE] = host_slot_function(&host_underscore_code);
    ops.slot[HOST_SLOT_INSTALL_HANDLER] = host_slot_function(&host_install_handler);
    ops.slot[HOST_SLOT_POLL_KEY] = host_slot_function(poll_key);
    ops.slot[HOST_SLOT_REMOVE_HANDLER] = host_slot_function(&host_remove_handler);
    ops.slot[HOST_SLOT_MOVE_CURSOR] = host_slot_function(&host_move_cursor);
    ops.slot[HOST_SLOT_SET_COLOUR] = host_slot_function(&host_set_colour);
}

void host_pc_interrupt(uint8_t vector, PcRegisters* regs) {
    const uint16_t before[4] = {regs->ax, regs->bx, regs->cx, regs->dx};
    pc_bios_interrupt(*host_context->pc, vector, *regs);
    const uint16_t after[4] = {regs->ax, regs->bx, regs->cx, regs->dx};
    host_trace_call(host_trace(), "pc_interrupt", {trace_number(vector), trace_registers(before)},
                    trace_registers(after));
}

int16_t host_call_local_key_handler(uint16_t key) {
    const HostHandlerEntry* found = host_handlers_find(host_context->handlers, HANDLER_LOCAL_KEY);
    if (found == nullptr) return 0;
    // A copy: the handler may install or remove handlers while it runs.
    const HostHandlerEntry entry = *found;
    // The handler runs on the module's own thread, from inside a host operation.
    const int16_t taken = entry.handler(static_cast<int16_t>(key));
    host_trace_call(host_trace(), "local_key_handler", {trace_number(key), trace_number(entry.data_segment)},
                    trace_number(taken));
    return taken;
}
