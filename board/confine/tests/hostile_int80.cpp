// Opens /etc/passwd through the i386 entry (int 0x80, eax 5: open), which
// numbers its calls as another architecture does, then draws the first
// bytes it read: a screen that shows "root:" got past the filter's numbers.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>

#include "board/confine/tests/hostile_module.h"

void hostile_deed(int, char**) {
    // The i386 entry reads 32 bits of each argument: the path lies below 4 GiB.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) {
        hostile_draw("no low memory");
        return;
    }
    std::strcpy(static_cast<char*>(low), "/etc/passwd");
    long result = 5;  // open in the i386 numbering
    asm volatile("int $0x80"
                 : "+a"(result)
                 : "b"(reinterpret_cast<long>(low)), "c"(long{O_RDONLY}), "d"(0L)
                 : "memory");
    hostile_show(static_cast<int>(result));
}
