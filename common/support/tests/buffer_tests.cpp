// The byte buffer.
#include <gtest/gtest.h>

#include "kplbuffer.h"

using namespace KPL;

namespace {

TEST(Buffer, AssignFromItsOwnBytes) {
    // Keeping a tail of the buffer: the source lies inside the bytes being replaced.
    CKPLBuffer b(100);
    for (uint32_t i = 0; i < 100; ++i) *b.at(i) = uint8_t(i);
    b.assign(b.data() + 10, 50);
    ASSERT_EQ(b.length(), 50u);
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(*b.at(i), i + 10);
    b.assign(b.data(), 50);
    EXPECT_EQ(*b.at(49), 59);
}

}  // namespace
