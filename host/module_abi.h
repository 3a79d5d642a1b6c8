/* The binary interface between a prompt module and the host that loads it.
 * Plain C so that hosts written in any language, and our own `board`, read the
 * same definitions as the modules. */
#ifndef HOST_MODULE_ABI_H
#define HOST_MODULE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A slot holds any function; callers cast it back to the slot's own type. */
typedef void (*HostFn)(void);
typedef struct HostOps {
    HostFn slot[256];
} HostOps;

/* The handler kind HANDLER_LOCAL_KEY is called with one 16-bit BIOS key code and
 * answers 1 when it took the key, 0 otherwise. */
typedef int16_t (*HostHandler)(int16_t key);

typedef struct PcRegisters {
    uint16_t ax, bx, cx, dx;
} PcRegisters;

typedef void (*PcInterruptFn)(uint8_t vector, PcRegisters* regs);

typedef struct MarkupPosition {
    int16_t column;
    int16_t row;
} MarkupPosition;

/* Host slot numbers of the sixteen operations a module uses. */
enum HostSlot {
    HOST_SLOT_PUT_CHAR = 23,
    HOST_SLOT_PRINT = 27,
    HOST_SLOT_IS_DIGIT = 42,
    HOST_SLOT_TEXT_TO_INT = 73,
    HOST_SLOT_RELEASE = 79,
    HOST_SLOT_ALLOC = 80,
    HOST_SLOT_COPY_TEXT = 89,
    HOST_SLOT_APPEND_TEXT = 91,
    HOST_SLOT_TEXT_LENGTH = 105,
    HOST_SLOT_COMPARE_TEXT = 108,
    HOST_SLOT_UNDERSCORE_CODE = 127,
    HOST_SLOT_INSTALL_HANDLER = 146,
    HOST_SLOT_POLL_KEY = 179,
    HOST_SLOT_REMOVE_HANDLER = 186,
    HOST_SLOT_MOVE_CURSOR = 188,
    HOST_SLOT_SET_COLOUR = 189
};

/* The C type of each slot's function. */
typedef void (*HostPutCharFn)(int16_t character);
typedef void (*HostPrintFn)(const char* format, ...);
typedef int16_t (*HostIsDigitFn)(int16_t character);
typedef int16_t (*HostTextToIntFn)(const char* text);
typedef void (*HostReleaseFn)(void* block);
typedef void* (*HostAllocFn)(uint16_t size);
typedef char* (*HostCopyTextFn)(char* destination, const char* source);
typedef char* (*HostAppendTextFn)(char* destination, const char* source);
typedef uint16_t (*HostTextLengthFn)(const char* text);
typedef int16_t (*HostCompareTextFn)(const char* a, const char* b);
typedef void (*HostUnderscoreCodeFn)(int32_t value);
typedef void (*HostInstallHandlerFn)(int16_t kind, HostHandler handler, uint16_t data_segment);
typedef uint8_t (*HostPollKeyFn)(void);
typedef void (*HostRemoveHandlerFn)(int16_t kind, HostHandler handler, uint16_t data_segment);
typedef void (*HostMoveCursorFn)(int16_t column, int16_t row);
typedef void (*HostSetColourFn)(int16_t attribute);

/* Handler kinds. */
enum { HANDLER_LOCAL_KEY = 6 };

/* PC BIOS services reached through pc_interrupt. */
enum {
    PC_VECTOR_VIDEO = 0x10,       /* AH 0x03: read cursor position */
    PC_VECTOR_KEYBOARD = 0x16,    /* AH 0x05: store keystroke */
    PC_VIDEO_READ_CURSOR = 0x03,
    PC_KEYBOARD_STORE_KEY = 0x05,
    PC_TYPEAHEAD_CAPACITY = 15
};

/* The entry routines a module exports. */
typedef void (*ModuleStartupFn)(void);
typedef int16_t (*ModuleMainFn)(int16_t argc, char** argv);
typedef void (*ModuleClosingFn)(void);

#ifdef __cplusplus
}
#endif

#endif
