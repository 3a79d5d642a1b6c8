// What of a watched node's frame reaches the sysop's terminal: the node
// runs module code, so only drawing may pass.
#include <gtest/gtest.h>

#include "board/cli/sysop_watch.h"

namespace {

// Runs whole frames through sysop_watch_safe and compares the exact bytes that come out, with
// SCOPED_TRACE naming the case in a failure and EXPECT_EQ letting the later cases still run.
TEST(SysopWatchSafe, OnlyTextAndCsiSequencesReachTheSysopsTerminal) {
    struct Case {
        const char* name;
        std::string frame;
        std::string shown;
    };
    // Literals are split, as in "\x07" "b", because a hex escape would take the b as another
    // digit. A broken CSI sequence loses only ESC and "[", so its "12" shows as text.
    const Case cases[] = {
        {"text, UTF-8 and line ends", "Pick: \xe2\x96\x88 Ja\r\n", "Pick: \xe2\x96\x88 Ja\r\n"},
        {"cursor, colours, the cursor hidden", "\x1b[2;7H\x1b[96;44mJ\x1b[?25l", "\x1b[2;7H\x1b[96;44mJ\x1b[?25l"},
        {"a window title", "a\x1b]0;owned\x07" "b", "ab"},
        {"a clipboard write", "a\x1b]52;c;aGk=\x1b\\b", "ab"},
        {"a device request and a reset", "a\x1bP$q\x1b\\\x1b" "cb", "ab"},
        {"a control string never ended", "a\x1b]0;owned", "a"},
        {"other control bytes", "\x07\x08\x0e\x7f" "ok", "ok"},
        {"a CSI sequence cut short", "ok\x1b[12", "ok12"},
        {"a CSI sequence with a control byte inside", "\x1b[1\x07m", "1m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sysop_watch_safe(c.frame), c.shown);
    }
}

}  // namespace
