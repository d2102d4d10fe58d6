// The collection behind the DOM's lists: cleared and refilled, insertion
// before the element an enumerator handed out last, removal of that element,
// and enumerators that stay in bounds when the collection changes under them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kplcollection.h"

namespace KPL {
namespace {

using Collection = CKPLCollectionSinge<int>;

std::vector<int> all(IKPLCollection<int>& c) {
    std::vector<int> out;
    shared_ptr<IKPLCollectionEnum<int>> e = c.getEnumerator();
    int v = 0;
    while (e->next(&v)) out.push_back(v);
    return out;
}

// Walks to the first element equal to v.
shared_ptr<IKPLCollectionEnum<int>> at(IKPLCollection<int>& c, int v) {
    shared_ptr<IKPLCollectionEnum<int>> e = c.getEnumerator();
    int x = 0;
    while (e->next(&x))
        if (x == v) return e;
    return e;
}

TEST(Collection, ClearedAndRefilledStartsAfresh) {
    shared_ptr<Collection> c = Collection::create();
    c->clear();
    EXPECT_EQ(c->getCount(), 0u);
    for (int v : {1, 2, 3}) EXPECT_TRUE(c->append(v));
    c->clear();
    EXPECT_EQ(c->getCount(), 0u);
    EXPECT_TRUE(c->append(7));
    EXPECT_EQ(c->getCount(), 1u);
    EXPECT_EQ(all(*c), std::vector<int>{7});
}

TEST(Collection, EditsGoWhereTheEnumeratorStands) {
    struct Case {
        const char* what;
        int neighbour;  // walked to; 0: a fresh enumerator, -1: none
        bool insert;
        bool accepted;
        std::vector<int> after;
    } cases[] = {
        {"insert before a neighbour", 2, true, true, {1, 9, 2, 3}},
        {"insert before the first", 1, true, true, {9, 1, 2, 3}},
        {"insert with a fresh enumerator goes first", 0, true, true, {9, 1, 2, 3}},
        {"insert without enumerator appends", -1, true, true, {1, 2, 3, 9}},
        {"remove what was handed out last", 2, false, true, {1, 3}},
        {"remove with nothing handed out", 0, false, false, {1, 2, 3}},
        {"a walk that ended handed out the last", 5, false, true, {1, 2}},
    };
    for (const Case& k : cases) {
        shared_ptr<Collection> c = Collection::create();
        for (int v : {1, 2, 3}) c->append(v);
        shared_ptr<IKPLCollectionEnum<int>> e;
        if (k.neighbour == 0) e = c->getEnumerator();
        else if (k.neighbour > 0) e = at(*c, k.neighbour);
        const bool r = k.insert ? c->insert(9, e.get()) : c->remove(e.get());
        EXPECT_EQ(r, k.accepted) << k.what;
        EXPECT_EQ(all(*c), k.after) << k.what;
    }
}

// Edits through one enumerator never make another edit the wrong element:
// one whose element was taken out edits nothing and walks on from where it
// stood; one whose neighbours moved still edits its own element.
TEST(Collection, AnEnumeratorKeepsToItsElementWhenAnotherEdits) {
    shared_ptr<Collection> c = Collection::create();
    for (int v : {1, 2, 3, 4}) c->append(v);
    shared_ptr<IKPLCollectionEnum<int>> stale = at(*c, 2);
    shared_ptr<IKPLCollectionEnum<int>> other = at(*c, 2);
    ASSERT_TRUE(c->remove(other.get()));
    EXPECT_FALSE(c->remove(stale.get()));
    EXPECT_FALSE(c->insert(9, stale.get()));
    uint64_t index = 0;
    EXPECT_FALSE(stale->getLastIndex(index));
    EXPECT_EQ(all(*c), (std::vector<int>{1, 3, 4}));
    int v = 0;
    ASSERT_TRUE(stale->next(&v));
    EXPECT_EQ(v, 3);
    // Another enumerator takes out the element before this one's: this one still removes its own.
    shared_ptr<IKPLCollectionEnum<int>> on4 = at(*c, 4);
    ASSERT_TRUE(c->remove(at(*c, 3).get()));
    ASSERT_TRUE(on4->getLastIndex(index));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(c->remove(on4.get()));
    EXPECT_EQ(all(*c), std::vector<int>{1});
    // An insertion before it does not move what it inserts before.
    c->append(5);
    shared_ptr<IKPLCollectionEnum<int>> on5 = at(*c, 5);
    ASSERT_TRUE(c->insert(0, at(*c, 1).get()));
    EXPECT_TRUE(c->insert(6, on5.get()));
    EXPECT_EQ(all(*c), (std::vector<int>{0, 1, 6, 5}));
}

// Every element taken out behind an enumerator that stands on an earlier one
// leaves a chain only that enumerator holds; letting it go must not nest.
TEST(Collection, LongChainsAreLetGoWithoutNesting) {
    shared_ptr<Collection> c = Collection::create();
    constexpr int kCount = 1000000;
    for (int v = 0; v < kCount; ++v) c->append(v);
    shared_ptr<IKPLCollectionEnum<int>> first = at(*c, 0);
    shared_ptr<IKPLCollectionEnum<int>> walker = c->getEnumerator();
    ASSERT_TRUE(walker->next(nullptr));
    ASSERT_TRUE(c->remove(walker.get()));  // takes out 0, which `first` stands on
    for (int v = 1; v < kCount; ++v) {
        ASSERT_TRUE(walker->next(nullptr));
        ASSERT_TRUE(c->remove(walker.get()));
    }
    EXPECT_EQ(c->getCount(), 0u);
    EXPECT_FALSE(first->next(nullptr));
    first.reset();
    for (int v = 0; v < kCount; ++v) c->append(v);
    c.reset();  // the last holder of a long list
    SUCCEED();
}

TEST(Collection, EnumeratorsKeepToTheirElementAndStayInBounds) {
    shared_ptr<Collection> c = Collection::create();
    for (int v : {1, 2, 3}) c->append(v);
    shared_ptr<IKPLCollectionEnum<int>> e = at(*c, 2);
    // Inserting twice before the same neighbour keeps the order of insertion.
    EXPECT_TRUE(c->insert(8, e.get()));
    EXPECT_TRUE(c->insert(9, e.get()));
    EXPECT_EQ(all(*c), (std::vector<int>{1, 8, 9, 2, 3}));
    int v = 0;
    ASSERT_TRUE(e->next(&v));
    EXPECT_EQ(v, 3);
    // A removal ends what was handed out: a second remove is refused.
    EXPECT_TRUE(c->remove(e.get()));
    EXPECT_FALSE(c->remove(e.get()));
    EXPECT_EQ(all(*c), (std::vector<int>{1, 8, 9, 2}));
    // Another enumerator past the end after a clear hands out nothing and edits nothing.
    shared_ptr<IKPLCollectionEnum<int>> other = at(*c, 2);
    c->clear();
    EXPECT_FALSE(other->next(&v));
    EXPECT_FALSE(c->remove(other.get()));
    EXPECT_FALSE(c->insert(5, other.get()));
    EXPECT_EQ(c->getCount(), 0u);
    // An enumerator of another collection is refused.
    shared_ptr<Collection> d = Collection::create();
    d->append(1);
    shared_ptr<IKPLCollectionEnum<int>> foreign = at(*d, 1);
    EXPECT_FALSE(c->insert(4, foreign.get()));
    EXPECT_FALSE(c->remove(foreign.get()));
    EXPECT_EQ(d->getCount(), 1u);
}

}  // namespace
}  // namespace KPL
