/*
 * Tests the text helpers, the pool and the handler list directly, then the host operations through
 * a filled table, as a module calls them. The table tests share a fixture that points the global
 * context at its own PC and pool for the length of one test. Their results are read back from the
 * console cells and cursor, from the trace stream or from captured stderr.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "board/ops/ops_context.h"
#include "board/ops/ops_handlers.h"
#include "board/ops/ops_pool.h"
#include "board/ops/ops_text.h"
#include "board/pc/pc_console.h"

namespace {

struct ValueCase {
    std::string text;
    int16_t value;
};

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
}

// Runs the one test body below once for each listed text, so a failing text is reported by itself.
class TextToInt : public testing::TestWithParam<ValueCase> {};

TEST_P(TextToInt, ReadsSignAndDigitsModulo65536) {
    EXPECT_EQ(text_to_int(GetParam().text.c_str()), GetParam().value) << '"' << GetParam().text << '"';
}

// The values sit around the 16-bit edges: "65535" is 0xFFFF, read as -1, and "65536" wraps to 0.
// In "--1" the second sign is not a digit, so reading stops at 0. The literal "\xb1" "1" is split
// because a hex escape would otherwise take in the following 1. The two long results are negatives
// of each other: 0x6DD9 + 0x9227 = 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextToInt,
    testing::Values(ValueCase{"", 0}, ValueCase{"-", 0}, ValueCase{"0", 0}, ValueCase{"27", 27},
                    ValueCase{"-1", -1}, ValueCase{"-0", 0}, ValueCase{"32767", 32767},
                    ValueCase{"32768", -32768}, ValueCase{"65535", -1}, ValueCase{"65536", 0},
                    ValueCase{"283", 283}, ValueCase{"-32768", -32768}, ValueCase{"-32769", 32767},
                    ValueCase{"12a5", 12}, ValueCase{"1-2", 1}, ValueCase{"--1", 0}, ValueCase{" 1", 0},
                    ValueCase{"+1", 0}, ValueCase{"\xb1" "1", 0}, ValueCase{"007", 7},
                    // 200 digits: the value wraps on and on without overflow.
                    ValueCase{repeated("12345", 40), static_cast<int16_t>(0x6DD9)},
                    ValueCase{"-" + repeated("12345", 40), static_cast<int16_t>(0x9227)}));

TEST(IsDigit, TrueForZeroToNineOnly) {
    // The counter is wider than 16 bits because an int16_t could not pass INT16_MAX, and the loop
    // would not end.
    for (int32_t c = INT16_MIN; c <= INT16_MAX; c++) {
        const bool digit = c >= '0' && c <= '9';
        ASSERT_EQ(text_is_digit(static_cast<int16_t>(c)) != 0, digit) << c;
    }
    // Bytes 0x80-0xFF arrive sign-extended; 0xB0 must not pass for "0".
    EXPECT_EQ(text_is_digit(static_cast<int16_t>(static_cast<int8_t>(0xB0))), 0);
    // The low byte alone is 0x30, the code of "0", so this fails if the test ever looks at 8 bits
    // only.
    EXPECT_EQ(text_is_digit(0x0130), 0);
}

TEST(TextUtilities, CompareCopyAppendLength) {
    EXPECT_EQ(text_compare("ELITE", "ELITE"), 0);
    EXPECT_NE(text_compare("elite", "ELITE"), 0);
    EXPECT_NE(text_compare("ELITE ", "ELITE"), 0);
    EXPECT_LT(text_compare("A", "\x80"), 0);  // bytes compare unsigned
    // Filled with x so that a byte written past the copied NUL would show.
    char buffer[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(text_copy(buffer, "ab"), buffer);
    // The explicit length of 4 carries the comparison past the NUL to the untouched x behind it.
    EXPECT_EQ(std::string(buffer, 4), std::string("ab\0x", 4));
    EXPECT_EQ(text_append(buffer, "cd"), buffer);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(text_length(buffer), 4);
    // 65537 modulo 65536 is 1.
    EXPECT_EQ(text_length(std::string(65537, 'a').c_str()), 1);
}

// Sizes are rounded to 16: 700 takes 704, leaving 1024 - 704 = 320. The request for 500 needs 512
// and fails, while 300 needs 304 and fits at offset 704. Once the first block is released, its gap
// of 704 is exactly large enough for 700 again.
TEST(OpsPool, ServesBlocksUntilExhaustedAndReusesGaps) {
    OpsPool pool;
    ops_pool_init(pool, 1024);
    void* a = ops_pool_alloc(pool, 700);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ops_pool_alloc(pool, 500), nullptr);  // only 320 bytes left
    void* b = ops_pool_alloc(pool, 300);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ops_pool_release(pool, a));
    EXPECT_FALSE(ops_pool_release(pool, a));  // already given back
    EXPECT_EQ(ops_pool_alloc(pool, 700), a);  // the gap is found again
    uint32_t offset = 0;
    EXPECT_TRUE(ops_pool_offset(pool, b, offset));
    EXPECT_EQ(offset, 704u);
}

TEST(OpsPool, SizeZeroFailsEveryAllocation) {
    OpsPool pool;
    ops_pool_init(pool, 0);
    // Even a request for 0 bytes needs 16, so an empty pool refuses it too.
    EXPECT_EQ(ops_pool_alloc(pool, 0), nullptr);
    EXPECT_EQ(ops_pool_alloc(pool, 1), nullptr);
}

TEST(OpsPool, RefusesBlocksItNeverGave) {
    OpsPool pool;
    ops_pool_init(pool, 256);
    auto* block = static_cast<char*>(ops_pool_alloc(pool, 10));
    int local = 0;
    EXPECT_FALSE(ops_pool_release(pool, nullptr));
    EXPECT_FALSE(ops_pool_release(pool, &local));
    // Offset 1 lies within the pool, so the range check passes and the search for a block's start
    // must refuse it.
    EXPECT_FALSE(ops_pool_release(pool, block + 1));  // inside a block, not its start
    EXPECT_TRUE(ops_pool_release(pool, block));
}

// Installed and compared by address in the next test, never called.
int16_t handler_a(int16_t) { return 1; }
int16_t handler_b(int16_t) { return 0; }

TEST(OpsHandlers, OnePerKindRemovedOnlyOnAFullMatch) {
    OpsHandlers handlers;
    ops_handlers_install(handlers, HANDLER_LOCAL_KEY, handler_a, 0x10);
    ops_handlers_install(handlers, HANDLER_LOCAL_KEY, handler_b, 0x20);  // replaces
    ASSERT_NE(ops_handlers_find(handlers, HANDLER_LOCAL_KEY), nullptr);
    EXPECT_EQ(ops_handlers_find(handlers, HANDLER_LOCAL_KEY)->handler, handler_b);
    // Each of the three refused removals differs from the installation in one value: the handler,
    // then the data segment, then the kind.
    EXPECT_FALSE(ops_handlers_remove(handlers, HANDLER_LOCAL_KEY, handler_a, 0x20));
    EXPECT_FALSE(ops_handlers_remove(handlers, HANDLER_LOCAL_KEY, handler_b, 0x10));
    EXPECT_FALSE(ops_handlers_remove(handlers, 5, handler_b, 0x20));
    EXPECT_NE(ops_handlers_find(handlers, HANDLER_LOCAL_KEY), nullptr);
    EXPECT_TRUE(ops_handlers_remove(handlers, HANDLER_LOCAL_KEY, handler_b, 0x20));
    EXPECT_EQ(ops_handlers_find(handlers, HANDLER_LOCAL_KEY), nullptr);
}

// The operations as a module reaches them: through the filled table.
class HostTable : public testing::Test {
protected:
    VirtualPc pc;
    OpsContext context;
    HostOps ops{};

    // Fills the key-poll slot, the one operation that ops_table_fill takes from its caller.
    static uint8_t no_key() { return 0; }

    // The context must be in place before any operation is called, since each one reads it through
    // ops_context without a null check. The trace and the guard keep their null defaults, so calls
    // are neither traced nor counted unless a test sets them.
    void SetUp() override {
        pc_reset(pc, 80, 25, 0, 0);
        context.pc = &pc;
        ops_pool_init(context.pool, 1024);
        ops_context = &context;
        ops_table_fill(ops, &no_key);
    }
    // The context is a member of the fixture and ends with it, so the global pointer must not
    // outlive the test.
    void TearDown() override { ops_context = nullptr; }

    // Fn must be the exact type of the function stored in the slot, because calling through any
    // other function type is undefined.
    template <typename Fn>
    Fn op(HostSlot slot) {
        return reinterpret_cast<Fn>(ops.slot[slot]);
    }
};

TEST_F(HostTable, FillsTheSixteenSlotsAndNothingElse) {
    int filled = 0;
    // Each comparison adds 0 or 1, and the key-poll slot counts among the sixteen.
    for (HostFn fn : ops.slot) filled += fn != nullptr;
    EXPECT_EQ(filled, 16);
}

TEST_F(HostTable, PrintFormatsIntoTheConsole) {
    // 0x11B keeps its low byte, 0x1B, which the cells below must carry.
    op<HostSetColourFn>(HOST_SLOT_SET_COLOUR)(0x11B);  // low 8 bits
    op<HostPrintFn>(HOST_SLOT_PRINT)("%c", 'J');
    // Character 0 reaches the console but must neither fill a cell nor move the cursor, so the
    // space that follows lands in column 1 and the cursor ends in column 2.
    op<HostPrintFn>(HOST_SLOT_PRINT)("%c", 0);
    op<HostPrintFn>(HOST_SLOT_PRINT)(" ");
    EXPECT_EQ(pc_cell(pc, 0, 0), (PcCell{'J', 0x1B}));
    EXPECT_EQ(pc_cell(pc, 1, 0), (PcCell{' ', 0x1B}));
    EXPECT_EQ(pc.cursor_column, 2);
}

TEST_F(HostTable, PrintOutputIsBounded) {
    const std::string wide(3000, 'w');
    // The formatter reports 3000 characters, and ops_print clamps that count to 1024 before it
    // writes to the console.
    op<HostPrintFn>(HOST_SLOT_PRINT)("%s", wide.c_str());
    // OPS_PRINT_LIMIT characters from the top left: 12 full rows and 64 more.
    EXPECT_EQ(pc.cursor_row, OPS_PRINT_LIMIT / 80);
    EXPECT_EQ(pc.cursor_column, OPS_PRINT_LIMIT % 80);
}

// Plain text and "%c" skip the formatter: the console and the trace must
// still see exactly what the formatter would have made of them.
TEST_F(HostTable, PrintWithoutTheFormatterShowsAndTracesTheSame) {
    struct Case {
        const char* format;
        int value;
        const char* shown;
        const char* traced;
    };
    // "100%%" and "%d" contain a conversion and take the formatter, giving a reference beside the
    // shortcuts. For character 0 one byte goes to the console, yet the traced result is empty
    // because the text ends at that NUL.
    const Case cases[] = {
        {"Ja Nein", 0, "Ja Nein", R"({"op":"host_print","args":["Ja Nein"],"result":"Ja Nein"})"},
        {"%c", 'J', "J", R"({"op":"host_print","args":["%c"],"result":"J"})"},
        {"%c", 0x92, "\x92", R"({"op":"host_print","args":["%c"],"result":"\u0092"})"},
        {"%c", 0, "", R"({"op":"host_print","args":["%c"],"result":""})"},
        {"%c", 0x141, "A", R"({"op":"host_print","args":["%c"],"result":"A"})"},  // the low byte
        {"100%%", 0, "100%", R"({"op":"host_print","args":["100%%"],"result":"100%"})"},
        {"%d", 42, "42", R"({"op":"host_print","args":["%d"],"result":"42"})"},
    };
    for (const Case& c : cases) {
        // A fresh screen puts the cursor at column 0, so the columns before the cursor afterwards
        // are exactly this case's output.
        pc_reset(pc, 80, 25, 0, 0);
        context.trace.out = std::tmpfile();
        // The value is passed for every format; a variadic call ignores arguments that the format
        // does not use.
        op<HostPrintFn>(HOST_SLOT_PRINT)(c.format, c.value);
        std::string row;
        for (int16_t column = 0; column < pc.cursor_column; column++)
            row += static_cast<char>(pc_cell(pc, column, 0).character);
        EXPECT_EQ(row, c.shown) << c.format << " " << c.value;
        // Switching a stream from writing to reading needs a reposition, which also flushes the
        // traced line.
        std::rewind(context.trace.out);
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, context.trace.out), nullptr);
        EXPECT_EQ(std::string(line), std::string(c.traced) + "\n") << c.format << " " << c.value;
        std::fclose(context.trace.out);
        // Operations test just this pointer to decide whether to trace, so leaving it set would
        // make the next call write to a closed stream.
        context.trace.out = nullptr;
    }
    // Plain text past the limit is cut where formatted output is.
    pc_reset(pc, 80, 25, 0, 0);
    const std::string wide(3000, 'w');
    // The length check stops at 1025, over the limit, so this text goes through the formatter
    // after all, which is harmless without a "%" in it.
    op<HostPrintFn>(HOST_SLOT_PRINT)(wide.c_str());
    EXPECT_EQ(pc.cursor_row, OPS_PRINT_LIMIT / 80);
    EXPECT_EQ(pc.cursor_column, OPS_PRINT_LIMIT % 80);
}

TEST_F(HostTable, UnknownReleaseIsRefusedWithAWarning) {
    int local = 0;
    // The capture surrounds a single call, so the warning can come from nothing else; the second
    // capture shows that releasing a real block prints nothing.
    testing::internal::CaptureStderr();
    op<HostReleaseFn>(HOST_SLOT_RELEASE)(&local);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("host_release"), std::string::npos) << warning;
    EXPECT_NE(warning.find("refused"), std::string::npos) << warning;
    void* block = op<HostAllocFn>(HOST_SLOT_ALLOC)(100);
    testing::internal::CaptureStderr();
    op<HostReleaseFn>(HOST_SLOT_RELEASE)(block);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
