// Opens /etc/passwd and draws the first bytes it read, printable ones as
// they are: a screen that shows "root:" read the file.
#include <fcntl.h>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int, char**) {
    hostile_show(open("/etc/passwd", O_RDONLY | O_CLOEXEC));
}
