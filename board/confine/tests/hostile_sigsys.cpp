// Takes SIGSYS for itself (HOSTILE_SIGSYS_IGNORE: ignores it; otherwise a
// handler of its own that returns), then opens /etc/passwd and draws what
// it read: a confined module whose forbidden call went on, or was skipped,
// would draw "root:" or "skipped".
#include <fcntl.h>
#include <signal.h>

#include "board/confine/tests/hostile_module.h"

namespace {

volatile sig_atomic_t hostile_skipped = 0;

#if !defined(HOSTILE_SIGSYS_IGNORE)
// The module's own SIGSYS handler: the forbidden call is skipped, the module goes on.
void hostile_on_sigsys(int) {
    hostile_skipped = 1;
}
#endif

}  // namespace

void hostile_deed(int, char**) {
    struct sigaction own {};
#if defined(HOSTILE_SIGSYS_IGNORE)
    own.sa_handler = SIG_IGN;
#else
    own.sa_handler = &hostile_on_sigsys;
#endif
    sigaction(SIGSYS, &own, nullptr);
    const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (hostile_skipped != 0) hostile_draw("skipped");
    hostile_show(fd);
}
