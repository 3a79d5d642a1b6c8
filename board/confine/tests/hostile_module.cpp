// The exports of every hostile module: module_main draws the module's name,
// does its deed and stores the answer "k" when it survived.
#include "board/confine/tests/hostile_module.h"

#include <unistd.h>

#include "testkit/fixture_exports.h"

extern "C" {

// Draws the module's name, does the deed, stores "k".
__attribute__((visibility("default"))) int16_t module_main(int16_t argc, char** argv) {
    hostile_draw(argv[0]);
    hostile_draw(": ");
    hostile_deed(argc, argv);
    PcRegisters regs{PC_KEYBOARD_STORE_KEY << 8, 0, 'k', 0};
    pc_interrupt(PC_VECTOR_KEYBOARD, &regs);
    return 0;
}
}

void hostile_draw(const char* text) {
    reinterpret_cast<HostPrintFn>(host_ops.slot[HOST_SLOT_PRINT])("%s", text);
}

void hostile_show(int fd) {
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
