// Started from a shell instead of by a host, a module file says which kit it was
// built for and ends with status 1. The system's dynamic loader is named as the
// file's interpreter, and the entry below runs without the C library's start-up,
// so it talks to the kernel directly.
#include <sys/syscall.h>

#include <cstddef>

extern "C" {
__attribute__((section(".interp"), used)) const char module_interp[] = MODULE_INTERP;
}

namespace {

constexpr char EXEC_MESSAGE[] = "ProBoard SDK 2.15\n";
constexpr int EXEC_STATUS = 1;

#if defined(__x86_64__)
long exec_syscall(long number, long a, long b, long c) {
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
long exec_syscall(long number, long a, long b, long c) {
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
#else
#error "the direct-start entry knows the system calls of x86-64 and AArch64 only"
#endif

}  // namespace

// The entry point of the file when the kernel starts it as a program.
extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void module_exec_entry() {
    const char* text = EXEC_MESSAGE;
    long left = sizeof EXEC_MESSAGE - 1;
    while (left > 0) {
        const long written = exec_syscall(SYS_write, 1, reinterpret_cast<long>(text), left);
        if (written <= 0) break;
        text += written;
        left -= written;
    }
    for (;;) exec_syscall(SYS_exit_group, EXEC_STATUS, 0, 0);
}
