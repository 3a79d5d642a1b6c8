// The first drawing measured on a scratch screen in the module's throw-away trial process.
#include "board/terminal/first_drawing.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "board/pc/pc_changes.h"
#include "board/pc/pc_console.h"

namespace {

// The child's link: no input ever; the first frame is the first drawing,
// which it reports on `report_fd` before the child ends.
struct FirstDrawingLink final : BoardLink {
    int report_fd = -1;

    bool link_take(LinkEvent&) override { return false; }
    void link_wait(int) override {}
    void link_frame(VirtualPc& pc, bool) override;
};

// What the screen's written cells span from the top left, scrolled rows included.
DrawingSize first_drawing_span(const VirtualPc& pc) {
    DrawingSize size;
    for (int16_t row = 0; row < pc.rows; ++row) {
        for (int16_t column = 0; column < pc.columns; ++column) {
            if (!pc_changes_written(pc, column, row)) continue;
            size.columns = std::max(size.columns, static_cast<int16_t>(column + 1));
            size.rows = std::max(size.rows, static_cast<int16_t>(row + 1));
        }
    }
    if (pc.scrolls > 0) size.rows = pc.rows;  // it ran past the bottom: taller than the screen
    return size;
}

void FirstDrawingLink::link_frame(VirtualPc& pc, bool) {
    const DrawingSize size = first_drawing_span(pc);
    const bool sent = write(report_fd, &size, sizeof size) == static_cast<ssize_t>(sizeof size);
    _exit(sent ? 0 : 1);
}

// Waits up to `timeout_ms` for the child's report.
bool first_drawing_read(int fd, int timeout_ms, DrawingSize& size) {
    pollfd report{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&report, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    DrawingSize read_size;
    if (read(fd, &read_size, sizeof read_size) != static_cast<ssize_t>(sizeof read_size)) return false;
    size = read_size;
    return true;
}

}  // namespace

bool first_drawing_start(const ModuleImage& image, const SessionRunOptions& options, bool confine, int16_t columns,
                         int16_t rows, SessionTrial& trial, std::string& error) {
    const SessionTrialWork work = [&options, columns, rows](SessionModule& module, int report_fd) {
        SessionRunOptions scratch = options;
        scratch.trace = nullptr;
        scratch.crash = SessionCrash{};  // a crash here is told by the run that follows
        VirtualPc pc;
        pc_reset(pc, columns, rows, 0, 0);
        FirstDrawingLink link;
        link.report_fd = report_fd;
        // The run ends in link_frame; a run that ends otherwise drew nothing to report.
        session_run(module, pc, scratch, link);
    };
    // The module runs there, so it runs confined there when it is to run confined.
    SessionTrialOptions trial_options;
    trial_options.confine = confine;
    return session_trial_start(image, work, trial, error, trial_options);
}

bool first_drawing_finish(SessionTrial& trial, DrawingSize& size) {
    const bool measured = first_drawing_read(trial.report_fd, FIRST_DRAWING_TIMEOUT_MS, size);
    session_trial_stop(trial);
    return measured;
}
