// The first drawing measured on a scratch screen, with the trial's copy of the module.
#include "board/terminal/first_drawing.h"

#include <algorithm>

#include "board/pc/pc_changes.h"
#include "board/pc/pc_console.h"

namespace {

// The measuring run's link: the first frame is the first drawing; without an
// answer key the run ends at the next wait for a key. With one, the module is
// handed that key at its first wait, and the run ends when it asks for another.
struct FirstDrawingLink final : BoardLink {
    uint8_t answer_key = 0;
    bool measured = false;  // the first frame is taken
    DrawingSize size;
    bool key_given = false;
    bool asked_again = false;  // the module wanted another key after the answer key

    bool link_take(LinkEvent& event) override;
    void link_wait(int) override {}
    void link_frame(VirtualPc& pc, bool) override;
};

bool FirstDrawingLink::link_take(LinkEvent& event) {
    if (!measured) return false;  // the poll hands over the frame first
    if (answer_key != 0 && !key_given) {
        key_given = true;
        event = {LinkEvent::Kind::remote_byte, answer_key};
        return true;
    }
    asked_again = key_given;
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
    size = first_drawing_span(pc);
}

}  // namespace

bool first_drawing_misbehaved(const FirstDrawing& drawing) {
    const SessionEnd end = drawing.result.end;
    return end == SessionEnd::watchdog || end == SessionEnd::forbidden || end == SessionEnd::interrupted;
}

FirstDrawing first_drawing_measure(SessionModule& module, const SessionRunOptions& options, int16_t columns,
                                   int16_t rows, uint8_t answer_key) {
    SessionRunOptions scratch = options;
    scratch.trace = nullptr;
    VirtualPc pc;
    pc_reset(pc, columns, rows, 0, 0);
    FirstDrawingLink link;
    link.answer_key = answer_key;
    FirstDrawing drawing;
    drawing.result = session_run(module, pc, scratch, link);
    drawing.measured = link.measured;
    drawing.size = link.size;
    if (link.key_given) {
        drawing.answer = link.asked_again                           ? FirstDrawingAnswer::refused
                         : drawing.result.end == SessionEnd::answered ? FirstDrawingAnswer::answered
                                                                      : FirstDrawingAnswer::untold;
    }
    return drawing;
}
