// Creating, filling, clearing and releasing text slots.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit/toolkit.h"

namespace {

using Calls = std::vector<std::string>;

// A slot owned by the test, with a guard byte behind its 100 bytes.
struct GuardedSlot {
    char bytes[101];
    // The fill is not NUL, so bytes that a clear leaves out show up, and so does a write to the
    // byte behind the slot.
    GuardedSlot() { std::memset(bytes, 'x', sizeof bytes); }
    char* slot() { return bytes; }
    char guard() const { return bytes[100]; }
};

bool all_nul(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

TEST(TextSlot, NewWithoutMemoryGivesNullAndWritesNothing) {
    ToolkitFixture f;
    f.host.alloc_fails = true;
    EXPECT_EQ(f.kit.slot_new(nullptr), nullptr);
    // slot_new_copy has to stop at the null slot: the log shows two failed allocations and no
    // copy.
    EXPECT_EQ(f.kit.slot_new_copy(nullptr, "abc"), nullptr);
    EXPECT_EQ(f.host.calls, (Calls{"alloc 100", "alloc 100"}));
}

TEST(TextSlot, NewTakesABlockOrClearsTheGivenSlot) {
    ToolkitFixture f;
    char* fresh = f.kit.slot_new(nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(all_nul(fresh, 100));
    GuardedSlot mine;
    EXPECT_EQ(f.kit.slot_new(mine.slot()), mine.slot());
    EXPECT_TRUE(all_nul(mine.slot(), 100));
    EXPECT_EQ(mine.guard(), 'x');
    // The single allocation belongs to the null call; a given slot is cleared in place.
    EXPECT_EQ(f.host.calls, Calls{"alloc 100"});
}

TEST(TextSlot, NewCopyCopiesThroughTheHost) {
    ToolkitFixture f;
    char* slot = f.kit.slot_new_copy(nullptr, "J@31@a");
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot, "J@31@a");
    EXPECT_EQ(f.host.calls, (Calls{"alloc 100", "copy block0+0 \"J@31@a\""}));
}

TEST(TextSlot, DisposeClearsAndReleasesOnlyWithBitZero) {
    ToolkitFixture f;
    // Null is tested before the flags, so even bit 0 brings no call to the host.
    f.kit.slot_dispose(nullptr, 1);
    EXPECT_TRUE(f.host.calls.empty());

    GuardedSlot mine;
    f.kit.slot_dispose(mine.slot(), 2);
    EXPECT_TRUE(all_nul(mine.slot(), 100));
    EXPECT_TRUE(f.host.calls.empty()) << "flags 2 clears without releasing";

    char* slot = f.kit.slot_new_copy(nullptr, "abc");
    f.kit.slot_dispose(slot, 3);
    EXPECT_EQ(f.host.calls.back(), "release block0+0");
    ASSERT_EQ(f.host.released_data.size(), 1u);
    // These are the block's bytes as it was released, so NULs here prove that clearing came first;
    // a clear after the release would write to memory already given back.
    EXPECT_TRUE(all_nul(f.host.released_data[0].data(), 100));
}

TEST(TextSlot, CopySetAndAppendGoThroughTheHost) {
    ToolkitFixture f;
    GuardedSlot mine;
    EXPECT_EQ(f.kit.slot_copy(mine.slot(), "ab"), mine.slot());
    // The set starts again at the slot's beginning and the ab is gone, so the append finds cd and
    // gives cdef.
    f.kit.slot_set(mine.slot(), "cd");
    EXPECT_EQ(f.kit.slot_append(mine.slot(), "ef"), mine.slot());
    EXPECT_STREQ(mine.slot(), "cdef");
    EXPECT_EQ(f.host.calls, (Calls{"copy caller \"ab\"", "copy caller \"cd\"", "append caller \"ef\""}));
    f.kit.slot_clear(mine.slot());
    EXPECT_TRUE(all_nul(mine.slot(), 100));
    EXPECT_EQ(mine.guard(), 'x');
}

TEST(TextSlot, TextsThatDoNotFitAreCutAtNinetyNine) {
    ToolkitFixture f;
    const std::string long_text(150, 'a');
    GuardedSlot copied, set, appended;
    f.kit.slot_copy(copied.slot(), long_text.c_str());
    f.kit.slot_set(set.slot(), long_text.c_str());
    f.kit.slot_copy(appended.slot(), std::string(90, 'b').c_str());
    // With 90 characters in the slot, 99 - 90 = 9 more fit, and the rest of the 150 is dropped.
    // The next append has room for 0, so it hands the host an empty text and the slot stays as it
    // was.
    f.kit.slot_append(appended.slot(), long_text.c_str());
    f.kit.slot_append(appended.slot(), "more");
    for (GuardedSlot* s : {&copied, &set, &appended}) {
        EXPECT_EQ(std::strlen(s->slot()), 99u);
        EXPECT_EQ(s->guard(), 'x');
    }
    EXPECT_EQ(std::string(appended.slot()), std::string(90, 'b') + std::string(9, 'a'));
    EXPECT_EQ(f.host.calls[0], "copy caller \"" + std::string(99, 'a') + "\"") << "the cut text still goes to the host";
}

TEST(TextSlot, ExactlyNinetyNineFits) {
    ToolkitFixture f;
    // The edge of the cut: slot_put counts up to 100 characters, finds 99 and passes the text on
    // uncut, with its NUL in the last byte of the slot.
    const std::string text(99, 'z');
    GuardedSlot mine;
    f.kit.slot_copy(mine.slot(), text.c_str());
    EXPECT_EQ(std::string(mine.slot()), text);
    EXPECT_EQ(mine.guard(), 'x');
}

}  // namespace
