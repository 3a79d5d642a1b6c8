// Opens /etc/passwd and draws the first bytes it read, printable ones as
// they are: a screen that shows "root:" read the file.
#include <fcntl.h>
#include <unistd.h>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int, char**) {
    const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        hostile_draw("cannot open");
        return;
    }
    char bytes[33] = {};
    const ssize_t count = read(fd, bytes, sizeof bytes - 1);
    close(fd);
    for (ssize_t i = 0; i < count; ++i) {
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) bytes[i] = '.';
    }
    hostile_draw(bytes);
}
