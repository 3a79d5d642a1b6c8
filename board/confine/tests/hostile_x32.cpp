// Opens /etc/passwd through the x32 numbering (openat, 257, with the x32 bit
// 0x40000000), which the same syscall instruction takes, then draws the
// first bytes it read. A kernel built without x32 answers ENOSYS ("cannot
// open"); a filter that let it through would leave the module running.
#include <fcntl.h>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int, char**) {
    static const char path[] = "/etc/passwd";
    long result = 0x40000000L | 257;  // openat in the x32 numbering
    asm volatile("syscall"
                 : "+a"(result)
                 : "D"(long{AT_FDCWD}), "S"(path), "d"(long{O_RDONLY})
                 : "rcx", "r11", "memory");
    hostile_show(static_cast<int>(result));
}
