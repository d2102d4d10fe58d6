// The shape block pool: size classes, reuse, resizing and trimming.
#include <gtest/gtest.h>

#include <cstring>

#include "domspanshape.h"
#include "kplerror.h"

namespace KPL {
namespace {

TEST(ShapePoolTest, SizeClasses) {
    // Both ends of the smallest class: 1 and 512 bytes each get 512, while 513 below moves up to
    // 1024.
    for (size_t size : {size_t(1), size_t(512)}) {
        void* b = shapePoolAlloc(size);
        EXPECT_EQ(shapePoolCapacity(b), 512u);
        shapePoolFree(b);
    }
    void* b = shapePoolAlloc(513);
    EXPECT_EQ(shapePoolCapacity(b), 1024u);
    shapePoolFree(b);
    b = shapePoolAlloc(4194304);
    EXPECT_EQ(shapePoolCapacity(b), 4194304u);
    shapePoolFree(b);
    // One byte past the largest class is no longer rounded up, so the capacity equals the request.
    b = shapePoolAlloc(4194305);
    EXPECT_EQ(shapePoolCapacity(b), 4194305u);
    shapePoolFree(b);
    EXPECT_EQ(shapePoolBinSize(0), 512u);
    // Index 13 is the last class, 512 doubled 13 times; index 14 must throw.
    EXPECT_EQ(shapePoolBinSize(13), 4194304u);
    try {
        shapePoolBinSize(14);
        ADD_FAILURE();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 99);
    }
}

TEST(ShapePoolTest, ReuseResizeTrimAndFlush) {
    void* a = shapePoolAlloc(2000);
    shapePoolFree(a);
    void* b = shapePoolAlloc(1500);  // the same class on the same thread
    EXPECT_EQ(a, b);
    shapePoolFree(b);

    char* block = static_cast<char*>(shapePoolAlloc(100));
    for (int i = 0; i < 100; ++i) block[i] = char(i);
    // 400 bytes still fit the 512-byte block, so the pointer stays; 600 do not, so the contents
    // move and only the returned pointer is used from then on.
    EXPECT_EQ(shapePoolResize(block, 400), block);
    char* moved = static_cast<char*>(shapePoolResize(block, 600));
    EXPECT_EQ(shapePoolCapacity(moved), 1024u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(moved[i], char(i));
    // Trimming cuts the 1024-byte capacity to the 600 bytes last requested, so a second trim has
    // nothing to move.
    char* exact = static_cast<char*>(shapePoolTrim(moved));
    EXPECT_EQ(shapePoolCapacity(exact), 600u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(exact[i], char(i));
    EXPECT_EQ(shapePoolTrim(exact), exact);
    shapePoolFree(exact);
    // Not rounded up to 512, yet released through the same call as pooled blocks.
    void* zeroed = shapeHeapAllocZeroed(64);
    EXPECT_EQ(shapePoolCapacity(zeroed), 64u);
    shapePoolFree(zeroed);
    EXPECT_THROW(shapePoolTrim(nullptr), IKPLError);
    flushShapePool();
    EXPECT_EQ(shapePoolIdleBytes(), 0u);
    void* fresh = shapePoolResize(nullptr, 10);  // a fresh block
    EXPECT_GE(shapePoolCapacity(fresh), 10u);
    shapePoolFree(fresh);
}

}  // namespace
}  // namespace KPL
