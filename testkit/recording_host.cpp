#include "testkit/recording_host.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

RecordingHost* host = nullptr;

// How many empty polls past the script's end mean the module is still waiting.
constexpr unsigned POLLS_PAST_SCRIPT = 5000;

// A text for the log: in quotes, every byte outside printable ASCII (and quote, backslash) as \xNN.
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') {
            out += static_cast<char>(*p);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
        }
    }
    return out + "\"";
}

// Where a pointer points, for the log: "blockN+OFFSET" inside the Nth block given, else "caller".
std::string where(const void* p) {
    for (size_t i = 0; i < host->given.size(); i++) {
        auto block = static_cast<const char*>(host->given[i]);
        auto it = host->blocks.find(host->given[i]);
        if (it == host->blocks.end()) continue;
        auto at = static_cast<const char*>(p);
        if (at >= block && at < block + it->second) {
            return "block" + std::to_string(i) + "+" + std::to_string(at - block);
        }
    }
    return "caller";
}

// Appends one call to the host's log.
void log(std::string call) {
    host->calls.push_back(std::move(call));
}

// Writes a character at the cursor in the current attribute and moves the cursor on; off-screen writes are lost.
void write_cell(uint8_t c) {
    if (host->cursor_column < RecordingHost::COLUMNS && host->cursor_row < RecordingHost::ROWS) {
        host->cells[host->cursor_row * RecordingHost::COLUMNS + host->cursor_column] = {c, host->attribute};
    }
    host->cursor_column++;
}

// host_put_char: logs, draws, and takes a snapshot when the park cell's block is drawn; 0 draws nothing.
void op_put_char(int16_t c) {
    log("put_char " + std::to_string(c));
    if (c == 0) return;
    const bool park = static_cast<uint8_t>(c) == BAR_PARK_CELL.character;
    const int16_t column = host->cursor_column, row = host->cursor_row;
    write_cell(static_cast<uint8_t>(c));
    if (park) host->snapshots.push_back({host->cells, int16_t(row + 1), int16_t(column + 1)});
}

// host_print: "%c" draws its one argument, any other format draws itself.
void op_print(const char* format, ...) {
    if (std::strcmp(format, "%c") == 0) {
        va_list args;
        va_start(args, format);
        const int c = va_arg(args, int);
        va_end(args);
        const uint8_t byte = static_cast<uint8_t>(c);
        char shown[8];
        if (byte >= 0x20 && byte < 0x7F) {
            std::snprintf(shown, sizeof shown, "%c", byte);
        } else {
            std::snprintf(shown, sizeof shown, "#%d", c);
        }
        log(std::string("print '") + shown + "'");
        write_cell(byte);
        return;
    }
    log("print " + quoted(format));
    for (const char* p = format; *p; p++) write_cell(static_cast<uint8_t>(*p));
}

// host_is_digit: 1 for '0' to '9'.
int16_t op_is_digit(int16_t c) {
    log("is_digit " + std::to_string(c));
    return c >= '0' && c <= '9';
}

// host_text_to_int: the leading decimal number, with an optional minus, in 16 bits.
int16_t op_text_to_int(const char* text) {
    log("text_to_int " + quoted(text));
    uint16_t value = 0;
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) p++;
    for (; *p >= '0' && *p <= '9'; p++) value = static_cast<uint16_t>(value * 10 + (*p - '0'));
    return static_cast<int16_t>(negative ? -value : value);
}

// host_release: frees a block it gave, keeping its bytes as released; counts any other pointer.
void op_release(void* block) {
    auto it = host->blocks.find(block);
    if (it == host->blocks.end()) {
        log("release unknown");
        host->released_unknown++;
        return;
    }
    log("release " + where(block));
    host->released_data.emplace_back(static_cast<const char*>(block), it->second);
    std::free(block);
    host->blocks.erase(it);
}

// host_alloc: a block filled with 0xEE, or null when the test makes allocation fail.
void* op_alloc(uint16_t size) {
    log("alloc " + std::to_string(size));
    if (host->alloc_fails) return nullptr;
    void* block = std::malloc(size ? size : 1);
    std::memset(block, 0xEE, size);  // not NUL: a module must not rely on fresh memory
    host->blocks[block] = size;
    host->given.push_back(block);
    return block;
}

// host_copy_text: strcpy, logged with where the copy lands.
char* op_copy_text(char* destination, const char* source) {
    log("copy " + where(destination) + " " + quoted(source));
    return std::strcpy(destination, source);
}

// host_append_text: strcat, logged with where the text lands.
char* op_append_text(char* destination, const char* source) {
    log("append " + where(destination) + " " + quoted(source));
    return std::strcat(destination, source);
}

// host_text_length: strlen.
uint16_t op_text_length(const char* text) {
    log("length " + quoted(text));
    return static_cast<uint16_t>(std::strlen(text));
}

// host_compare_text: strcmp.
int16_t op_compare_text(const char* a, const char* b) {
    log("compare " + quoted(a) + " " + quoted(b));
    return static_cast<int16_t>(std::strcmp(a, b));
}

// host_underscore_code: logged only.
void op_underscore_code(int32_t value) {
    log("underscore " + std::to_string(value));
}

// "hook" for the module's own local_key_hook, "other" for anything else.
std::string handler_name(HostHandler handler) {
    return handler == host->module_hook ? "hook" : "other";
}

// host_install_handler: remembers the one handler installed.
void op_install_handler(int16_t kind, HostHandler handler, uint16_t segment) {
    log("install " + std::to_string(kind) + " " + handler_name(handler) + " " + std::to_string(segment));
    host->handler_installed = true;
    host->handler_kind = kind;
    host->handler = handler;
    host->handler_segment = segment;
}

// host_remove_handler: forgets the handler when kind, function and segment all match.
void op_remove_handler(int16_t kind, HostHandler handler, uint16_t segment) {
    log("remove " + std::to_string(kind) + " " + handler_name(handler) + " " + std::to_string(segment));
    if (host->handler_installed && kind == host->handler_kind && handler == host->handler &&
        segment == host->handler_segment) {
        host->handler_installed = false;
    }
}

// host_poll_key: the script's next item; past the script's end, empty polls until the module is abandoned.
uint8_t op_poll_key() {
    host->polls++;
    if (host->script.empty()) {
        log("poll 0");
        if (++host->polls_after_script > POLLS_PAST_SCRIPT) {
            host->abandoned = true;
            std::longjmp(host->abandon, 1);
        }
        return 0;
    }
    const PollItem item = host->script.front();
    host->script.pop_front();
    switch (item.kind) {
    case PollItem::Kind::byte:
        log("poll " + std::to_string(item.value));
        return static_cast<uint8_t>(item.value);
    case PollItem::Kind::local: {
        int16_t taken = 0;
        if (host->handler_installed && host->handler_kind == HANDLER_LOCAL_KEY) {
            taken = host->handler(static_cast<int16_t>(item.value));
        }
        log("local " + std::to_string(item.value) + " -> " + std::to_string(taken));
        log("poll 0");
        return 0;
    }
    case PollItem::Kind::empty:
        break;
    }
    log("poll 0");
    return 0;
}

// host_move_cursor: 1-based, clamped to the screen.
void op_move_cursor(int16_t column, int16_t row) {
    log("move " + std::to_string(column) + " " + std::to_string(row));
    auto clamp = [](int v, int limit) { return static_cast<int16_t>(v < 1 ? 0 : v > limit ? limit - 1 : v - 1); };
    host->cursor_column = clamp(column, RecordingHost::COLUMNS);
    host->cursor_row = clamp(row, RecordingHost::ROWS);
}

// host_set_colour: the attribute of what is drawn next.
void op_set_colour(int16_t attribute) {
    log("colour " + std::to_string(attribute));
    host->attribute = static_cast<uint8_t>(attribute);
}

// The BIOS gate: reads the cursor (INT 10h, AH 03h) and stores keystrokes (INT 16h, AH 05h).
void op_interrupt(uint8_t vector, PcRegisters* regs) {
    char line[64];
    std::snprintf(line, sizeof line, "bios %02X ax=%04X bx=%04X cx=%04X", vector, regs->ax, regs->bx, regs->cx);
    log(line);
    const uint8_t function = regs->ax >> 8;
    if (vector == PC_VECTOR_VIDEO && function == PC_VIDEO_READ_CURSOR) {
        regs->dx = static_cast<uint16_t>(host->cursor_row << 8 | host->cursor_column);
        regs->cx = 0x0607;
    } else if (vector == PC_VECTOR_KEYBOARD && function == PC_KEYBOARD_STORE_KEY) {
        const bool full = host->typeahead.size() >= PC_TYPEAHEAD_CAPACITY;
        if (!full) host->typeahead.push_back(regs->cx);
        regs->ax = static_cast<uint16_t>((regs->ax & 0xFF00) | (full ? 1 : 0));
    }
}

// Fills one slot of the host table.
template <typename Fn>
void put(HostOps& ops, HostSlot slot, Fn fn) {
    ops.slot[slot] = reinterpret_cast<HostFn>(fn);
}

}  // namespace

void* HostModule::symbol(const char* name) const {
    void* p = dlsym(handle, name);
    if (p == nullptr) throw std::runtime_error(std::string("module lacks ") + name);
    return p;
}

RecordingHost::RecordingHost() {
    host = this;
}

RecordingHost::~RecordingHost() {
    for (auto& [block, size] : blocks) std::free(block);
    for (void* handle : handles) dlclose(handle);
    host = nullptr;
}

HostModule RecordingHost::load(const std::string& name) {
    const std::string path = std::string(LIGHTBAR_MODULE_DIR) + "/" + name + ".so";
    HostModule m;
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) throw std::runtime_error(dlerror());
    handles.push_back(m.handle);
    m.ops = static_cast<HostOps*>(m.symbol("host_ops"));
    m.interrupt = static_cast<PcInterruptFn*>(m.symbol("pc_interrupt"));
    m.data_segment = static_cast<uint16_t*>(m.symbol("module_data_segment"));
    m.startup = reinterpret_cast<ModuleStartupFn>(m.symbol("module_startup"));
    m.main = reinterpret_cast<ModuleMainFn>(m.symbol("module_main"));
    m.closing = reinterpret_cast<ModuleClosingFn>(m.symbol("module_closing"));
    module_hook = reinterpret_cast<HostHandler>(m.symbol("local_key_hook"));

    HostOps& ops = *m.ops;
    put(ops, HOST_SLOT_PUT_CHAR, op_put_char);
    put(ops, HOST_SLOT_PRINT, op_print);
    put(ops, HOST_SLOT_IS_DIGIT, op_is_digit);
    put(ops, HOST_SLOT_TEXT_TO_INT, op_text_to_int);
    put(ops, HOST_SLOT_RELEASE, op_release);
    put(ops, HOST_SLOT_ALLOC, op_alloc);
    put(ops, HOST_SLOT_COPY_TEXT, op_copy_text);
    put(ops, HOST_SLOT_APPEND_TEXT, op_append_text);
    put(ops, HOST_SLOT_TEXT_LENGTH, op_text_length);
    put(ops, HOST_SLOT_COMPARE_TEXT, op_compare_text);
    put(ops, HOST_SLOT_UNDERSCORE_CODE, op_underscore_code);
    put(ops, HOST_SLOT_INSTALL_HANDLER, op_install_handler);
    put(ops, HOST_SLOT_POLL_KEY, op_poll_key);
    put(ops, HOST_SLOT_REMOVE_HANDLER, op_remove_handler);
    put(ops, HOST_SLOT_MOVE_CURSOR, op_move_cursor);
    put(ops, HOST_SLOT_SET_COLOUR, op_set_colour);
    *m.interrupt = op_interrupt;
    *m.data_segment = DATA_SEGMENT;
    return m;
}

bool RecordingHost::run(const HostModule& module, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"module"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    abandoned = false;
    if (setjmp(abandon) == 0) {
        module.startup();
        module.main(static_cast<int16_t>(words.size()), argv.data());
        module.closing();
    }
    return !abandoned;
}

void RecordingHost::send(const std::string& bytes) {
    for (unsigned char b : bytes) script.push_back({PollItem::Kind::byte, b});
}

void RecordingHost::send_empty(unsigned count) {
    for (unsigned i = 0; i < count; i++) script.push_back({PollItem::Kind::empty, 0});
}

void RecordingHost::send_local(uint16_t key) {
    script.push_back({PollItem::Kind::local, key});
}

HostCell RecordingHost::cell(int16_t row, int16_t column) const {
    return cells[(row - 1) * COLUMNS + (column - 1)];
}

BarCells RecordingHost::row_cells(const std::vector<HostCell>& screen, int row, int column, int count) {
    const auto from = screen.begin() + (row - 1) * COLUMNS + (column - 1);
    return BarCells(from, from + count);
}

std::vector<std::string> RecordingHost::calls_of(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        const std::string name = call.substr(0, call.find(' '));
        for (const auto& n : names) {
            if (name == n) {
                out.push_back(call);
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> printed(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.push_back(std::string("print '") + c + "'");
    return out;
}
