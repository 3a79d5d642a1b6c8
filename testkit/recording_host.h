// A host for tests: it loads a built module file through the binary interface,
// logs every host call with its arguments in order, serves the key poll from a
// script, and models the screen, the BIOS cursor and the type-ahead buffer.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/module_abi.h"
#include "testkit/bar_tables.h"

using HostCell = BarCell;

// One answer of the key poll: a byte, an empty poll, or a key pressed at the
// local console (handed to the installed handler from inside the poll, which
// then comes back empty).
struct PollItem {
    enum class Kind : uint8_t { byte, empty, local } kind;
    uint16_t value;
};

// The screen after one drawing of the bar (taken when the park cell's block is drawn).
struct HostSnapshot {
    std::vector<HostCell> cells;
    int16_t park_row;  // 1-based
    int16_t park_column;
};

// The entry points and toolkit of one loaded module file.
struct HostModule {
    void* handle = nullptr;
    HostOps* ops = nullptr;
    PcInterruptFn* interrupt = nullptr;
    uint16_t* data_segment = nullptr;
    ModuleStartupFn startup = nullptr;
    ModuleMainFn main = nullptr;
    ModuleClosingFn closing = nullptr;
    // The address of an exported symbol; throws when the module lacks it.
    void* symbol(const char* name) const;
};

struct RecordingHost {
    static constexpr int16_t COLUMNS = 80;
    static constexpr int16_t ROWS = 25;
    static constexpr uint16_t DATA_SEGMENT = 0x2B40;

    std::vector<std::string> calls;
    std::vector<HostCell> cells = std::vector<HostCell>(COLUMNS * ROWS);
    int16_t cursor_column = 0;  // 0-based
    int16_t cursor_row = 0;
    uint8_t attribute = 0x07;
    std::vector<uint16_t> typeahead;

    std::deque<PollItem> script;
    unsigned polls = 0;
    unsigned polls_after_script = 0;
    bool abandoned = false;
    std::jmp_buf abandon;

    bool alloc_fails = false;
    std::map<void*, uint16_t> blocks;  // live blocks and their sizes
    std::vector<void*> given;          // every block given, in order
    int released_unknown = 0;
    std::vector<std::string> released_data;  // each released block's bytes, as released

    bool handler_installed = false;
    int16_t handler_kind = 0;
    HostHandler handler = nullptr;
    uint16_t handler_segment = 0;
    HostHandler module_hook = nullptr;  // the module's own local_key_hook, for the log

    std::vector<HostSnapshot> snapshots;
    std::vector<void*> handles;  // closed with the host, so every test loads a fresh module

    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // Loads build/modules/NAME.so and binds it to this host.
    HostModule load(const std::string& name);
    // Runs startup, main with `args` (argv[0] is the module's name) and closing.
    // False when the script ran out while the module still waited.
    bool run(const HostModule& module, const std::vector<std::string>& args = {});

    // Script helpers: remote bytes, empty polls, a local console key.
    void send(const std::string& bytes);
    void send_empty(unsigned count);
    void send_local(uint16_t key);

    // The cell at (row, column), 1-based.
    HostCell cell(int16_t row, int16_t column) const;
    // `count` cells of `screen` from (row, column) on, 1-based.
    static BarCells row_cells(const std::vector<HostCell>& screen, int row, int column, int count);
    // The calls whose names are among `names`, in order.
    std::vector<std::string> calls_of(const std::vector<std::string>& names) const;
};

// The log text of a host_print("%c", c) for each character of `text`.
std::vector<std::string> printed(const std::string& text);
