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
