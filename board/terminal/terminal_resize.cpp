// SIGWINCH through a pipe, and the drawing moved onto the resized terminal.
#include "board/terminal/terminal_resize.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board/pc/pc_changes.h"
#include "board/pc/pc_console.h"
#include "board/terminal/cursor_query.h"
#include "board/terminal/terminal_link.h"

namespace {

// The pipe the handler writes to while a watch is active.
volatile sig_atomic_t resize_write_fd = -1;

// SIGWINCH: one byte on the pipe; a full pipe already says it.
void terminal_resize_signal(int) {
    const int saved = errno;
    const char byte = 1;
    if (resize_write_fd >= 0 && write(resize_write_fd, &byte, 1) < 0) {
        // A full pipe already holds a resize.
    }
    errno = saved;
}

// The cells the module has put glyphs on: rows and columns [first, end); empty when none.
struct DrawingBox {
    PcSpan rows;
    PcSpan columns;
};

// The box around every cell written since the run began.
DrawingBox terminal_resize_drawing(const VirtualPc& pc) {
    DrawingBox box;
    for (int16_t row = 0; row < pc.rows; ++row) {
        for (int16_t column = 0; column < pc.columns; ++column) {
            if (!pc_changes_written(pc, column, row)) continue;
            box.rows.first = std::min(box.rows.first, row);
            box.rows.end = std::max(box.rows.end, static_cast<int16_t>(row + 1));
            box.columns.first = std::min(box.columns.first, column);
            box.columns.end = std::max(box.columns.end, static_cast<int16_t>(column + 1));
        }
    }
    return box;
}

// CUP to a 0-based terminal cell.
std::string terminal_resize_move(int row, int column) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

}  // namespace

TerminalResize::~TerminalResize() {
    terminal_resize_stop(*this);
}

bool terminal_resize_watch(TerminalResize& watch) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    watch.read_fd = fds[0];
    watch.write_fd = fds[1];
    resize_write_fd = watch.write_fd;
    struct sigaction action {};
    action.sa_handler = terminal_resize_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &watch.previous);
    watch.active = true;
    return true;
}

void terminal_resize_stop(TerminalResize& watch) {
    if (!watch.active) return;
    sigaction(SIGWINCH, &watch.previous, nullptr);
    resize_write_fd = -1;
    close(watch.read_fd);
    close(watch.write_fd);
    watch.read_fd = watch.write_fd = -1;
    watch.active = false;
}

bool terminal_resize_taken(int read_fd) {
    char bytes[64];
    bool taken = false;
    while (read(read_fd, bytes, sizeof bytes) > 0) taken = true;
    return taken;
}

void terminal_resize_follow(TerminalLink& link, VirtualPc& pc) {
    link.resized = false;
    winsize size{};
    if (ioctl(link.output_fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return;
    const int columns = std::min<int>(size.ws_col, PC_MAX_SIDE);
    const int rows = std::min<int>(size.ws_row, PC_MAX_SIDE);
    ScreenEncoder& encoder = link.encoder;
    const TerminalModel& shown = encoder.shown;
    const DrawingBox box = terminal_resize_drawing(pc);
    if (box.rows.first >= box.rows.end) {
        encoder.options.columns = static_cast<int16_t>(columns);
        encoder.options.rows = static_cast<int16_t>(rows);
        return;  // nothing drawn yet: the first frame draws it where it fits
    }
    int16_t cursor_column = 0;
    int16_t cursor_row = 0;
    std::vector<TerminalKey> typed;
    const bool located = shown.cursor_known &&
                         cursor_query(link.input_fd, link.output_fd, link.decoder, CURSOR_QUERY_TIMEOUT_MS,
                                      cursor_column, cursor_row, typed);
    terminal_link_queue_keys(link, typed);
    std::string bytes = "\x1b[0m";
    int row = rows - 1;
    int column = 0;
    if (located) {
        // The cursor stands where the last frame left it, on the drawing's
        // line: step back along that line, rewrapped at the new width, to the
        // drawing's first cell.
        column = cursor_column - (shown.cursor_column - box.columns.first);
        row = cursor_row - (shown.cursor_row - box.rows.first);
        while (column < 0) {
            column += columns;
            --row;
        }
        column = std::min(column, columns - 1);
        row = std::clamp(row, 0, rows - 1);
        bytes += terminal_resize_move(row, column) + "\x1b[J";
    } else {
        bytes += "\r\n";  // nowhere known: the drawing starts again on a fresh line
    }
    const int width = box.columns.end - box.columns.first;
    const int height = box.rows.end - box.rows.first;
    if (width > columns) {
        // No place shows the bar whole: what is left of it is erased and the run ends there.
        if (!terminal_link_write(link, bytes)) return;
        link.narrow_columns = static_cast<int16_t>(columns);
        link.bar_columns = static_cast<int16_t>(width);
        link.events.push_back(LinkEvent{LinkEvent::Kind::end, 0});
        screen_encoder_relocate(encoder, pc, static_cast<int16_t>(columns), static_cast<int16_t>(rows),
                                static_cast<int16_t>(row - box.rows.first),
                                static_cast<int16_t>(column - box.columns.first), static_cast<int16_t>(row),
                                static_cast<int16_t>(column));
        return;
    }
    if (column > 0 && column + width > columns) {
        bytes += "\r\n";
        row = std::min(row + 1, rows - 1);
        column = 0;
    }
    if (located && row + height > rows) {
        // Room below for every row of the drawing: the terminal scrolls its text up.
        const int lines = row + height - rows;
        bytes += terminal_resize_move(rows - 1, 0) + std::string(static_cast<size_t>(lines), '\n');
        row = std::max(0, row - lines);
        bytes += terminal_resize_move(row, column);
    }
    if (!terminal_link_write(link, bytes)) return;
    encoder.options.absolute_rows = located;
    screen_encoder_relocate(encoder, pc, static_cast<int16_t>(columns), static_cast<int16_t>(rows),
                            static_cast<int16_t>(row - box.rows.first), static_cast<int16_t>(column - box.columns.first),
                            static_cast<int16_t>(row), static_cast<int16_t>(column));
}
