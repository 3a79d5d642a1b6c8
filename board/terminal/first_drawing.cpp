// The first drawing measured on a scratch screen in the module's throw-away trial process.
#include "board/terminal/first_drawing.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "board/pc/pc_changes.h"
#include "board/pc/pc_console.h"

namespace {

// The child's link: the first frame is the first drawing, which it reports
// on `report_fd`; without an answer key the child ends there. With one, the
// module is handed that key at its first wait, and what came of it is
// reported once the module answers or asks for another key.
struct FirstDrawingLink final : BoardLink {
    int report_fd = -1;
    uint8_t answer_key = 0;
    bool measured = false;  // the first drawing is reported
    bool key_given = false;
    bool asked_again = false;  // the module wanted another key after the answer key

    bool link_take(LinkEvent& event) override;
    void link_wait(int) override {}
    void link_frame(VirtualPc& pc, bool) override;
};

bool FirstDrawingLink::link_take(LinkEvent& event) {
    if (answer_key == 0 || !measured) return false;
    if (!key_given) {
        key_given = true;
        event = {LinkEvent::Kind::remote_byte, answer_key};
        return true;
    }
    asked_again = true;
    event = {LinkEvent::Kind::end, 0};
    return true;
}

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
    if (measured) return;
    measured = true;
    const DrawingSize size = first_drawing_span(pc);
    const bool sent = write(report_fd, &size, sizeof size) == static_cast<ssize_t>(sizeof size);
    if (!sent || answer_key == 0) _exit(sent ? 0 : 1);
}

// Waits up to `timeout_ms` for `count` bytes of the child's report into `into`.
bool first_drawing_read(int fd, int timeout_ms, void* into, size_t count) {
    pollfd report{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&report, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    return read(fd, into, count) == static_cast<ssize_t>(count);
}

}  // namespace

bool first_drawing_start(const ModuleImage& image, const SessionRunOptions& options, bool confine, int16_t columns,
                         int16_t rows, SessionTrial& trial, std::string& error, uint8_t answer_key) {
    const SessionTrialWork work = [&options, columns, rows, answer_key](SessionModule& module, int report_fd) {
        SessionRunOptions scratch = options;
        scratch.trace = nullptr;
        scratch.crash = SessionCrash{};  // a crash here is told by the run that follows
        VirtualPc pc;
        pc_reset(pc, columns, rows, 0, 0);
        FirstDrawingLink link;
        link.report_fd = report_fd;
        link.answer_key = answer_key;
        // Without an answer key the run ends in link_frame; a run that ends otherwise drew nothing to report.
        const SessionResult result = session_run(module, pc, scratch, link);
        if (!link.key_given) return;
        const FirstDrawingAnswer answer = !link.asked_again && result.end == SessionEnd::answered
                                              ? FirstDrawingAnswer::answered
                                              : link.asked_again ? FirstDrawingAnswer::refused
                                                                 : FirstDrawingAnswer::untold;
        if (write(report_fd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
            // The reader is gone: nobody asks any more.
        }
    };
    // The module runs there, so it runs confined there when it is to run confined.
    SessionTrialOptions trial_options;
    trial_options.confine = confine;
    return session_trial_start(image, work, trial, error, trial_options);
}

bool first_drawing_finish(SessionTrial& trial, DrawingSize& size, FirstDrawingAnswer* answer) {
    DrawingSize read_size;
    const bool measured = first_drawing_read(trial.report_fd, FIRST_DRAWING_TIMEOUT_MS, &read_size, sizeof read_size);
    if (measured) size = read_size;
    FirstDrawingAnswer told = FirstDrawingAnswer::untold;
    if (measured && answer != nullptr &&
        first_drawing_read(trial.report_fd, FIRST_DRAWING_TIMEOUT_MS, &told, sizeof told) &&
        (told == FirstDrawingAnswer::answered || told == FirstDrawingAnswer::refused))
        *answer = told;
    session_trial_stop(trial);
    return measured;
}
