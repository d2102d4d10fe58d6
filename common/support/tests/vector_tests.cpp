/*
 * Exercises a growable array that keeps a few elements inline and moves to the heap beyond that.
 * The tests resize, append, insert, erase, copy and move, then check capacity, contents and error
 * codes. Strings as elements show whether values survive a change of storage, and a
 * reference-counted type with a live counter shows when elements are destroyed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kplrcobject.h"
#include "kplvector.h"

using namespace KPL;

TEST(Vector, GrowthRule) {
    CKPLVector<int, 1> v;
    EXPECT_EQ(v.capacity(), 0u);
    v.resize(1);
    EXPECT_EQ(v.capacity(), 1u);  // inline room
    v.resize(2);
    EXPECT_EQ(v.capacity(), 2u);  // max(2, 1*3/2=1)
    v.resize(3);
    EXPECT_EQ(v.capacity(), 3u);  // max(3, 3)
    v.resize(4);
    EXPECT_EQ(v.capacity(), 4u);  // max(4, 4)
    v.resize(5);
    EXPECT_EQ(v.capacity(), 6u);  // max(5, 6)
    v.resize(100);
    EXPECT_EQ(v.capacity(), 100u);
    for (uint32_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], 0) << "new elements are zero";
    v.push_back(7);
    EXPECT_EQ(v.capacity(), 150u);  // appending: max(count + 1, 1.5 count)
    EXPECT_EQ(v.back(), 7);
    // Emptying gives the room back: capacity returns to 0, as in a new vector, although one
    // element would fit inline.
    v.resize(0);
    EXPECT_EQ(v.capacity(), 0u);
}

TEST(Vector, AccessOutOfRangeIsError17) {
    CKPLVector<double, 1> v;
    EXPECT_THROW(v[0], CKPLError);
    try {
        v.front();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 17);
    }
    v.resize(3);
    EXPECT_NO_THROW(v[2]);
    try {
        v[3] = 1;
        FAIL();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 17);
    }
}

TEST(Vector, InlineAndHeapTransitionsKeepElements) {
    CKPLVector<std::string, 3> v;
    v.push_back("a");
    v.push_back("b");
    v.push_back("c");
    v.push_back("d");  // to the heap
    v.setCapacity(3);  // back inline, dropping "d"
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], "a");
    EXPECT_EQ(v[2], "c");
    CKPLVector<std::string, 3> copy = v;
    CKPLVector<std::string, 3> moved = std::move(v);
    EXPECT_EQ(moved, copy);
    EXPECT_EQ(v.size(), 0u);
}

TEST(Vector, InsertEraseOrder) {
    CKPLVector<int> v{1, 2, 4};
    v.insert(2, 3);
    v.insert(0, 0);
    v.insert(5, 5);
    ASSERT_EQ(v.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v[uint32_t(i)], i);
    v.erase(0);
    // The first erase left 1 to 5, so index 4 now names the 5.
    v.erase(4);
    EXPECT_EQ(v, (CKPLVector<int>{1, 2, 3, 4}));
    // With four elements left, index 4 is one past the end: insert accepts such a position, erase
    // does not.
    EXPECT_THROW(v.erase(4), CKPLError);
    EXPECT_THROW(v.insert(6, 1), CKPLError);
}

TEST(Vector, PushBackOwnElementWhileGrowing) {
    CKPLVector<std::string> v;
    v.push_back(std::string(100, 'x'));
    // The argument refers into the buffer that growth replaces, so its text must be taken over
    // before the old elements go.
    for (int i = 0; i < 10; ++i) v.push_back(v[0]);
    for (const auto& s : v) EXPECT_EQ(s, std::string(100, 'x'));
}

namespace {
struct Counted : IRCObject {
    static int alive;
    // Starts at 0, so the first shared_ptr has to add its own reference; release() deletes when
    // the count is back at 0.
    mutable int refs = 0;
    Counted() { ++alive; }
    ~Counted() override { --alive; }
    void addRef() const noexcept override { ++refs; }
    bool release() const noexcept override {
        if (--refs == 0) delete this;
        return true;
    }
    int32_t getRefCount() const noexcept override { return refs; }
};
int Counted::alive = 0;
}  // namespace

TEST(Vector, ReferencesAreReleasedOnShrinkCopyAndClear) {
    {
        CKPLVector<shared_ptr<Counted>> v;
        v.resize(3);
        EXPECT_FALSE(v[1]);  // empty references
        for (uint32_t i = 0; i < 3; ++i) v[i] = shared_ptr<Counted>(new Counted);
        EXPECT_EQ(Counted::alive, 3);
        CKPLVector<shared_ptr<Counted>> copy = v;
        EXPECT_EQ(v[0]->getRefCount(), 2);
        // Objects 1 and 2 live on through copy after this; clearing copy ends them, so alive goes
        // 3, 3, 1.
        v.resize(1);
        copy.clear();
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0);
}
