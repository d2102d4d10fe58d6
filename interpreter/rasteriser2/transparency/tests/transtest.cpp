/*
 * Sets up and clears the state each transparency test works on, and flattens pixel tables into
 * word spans. SetUp must succeed before the tile or region helpers run, because they work through
 * the shared state pointer.
 */
#include "transtest.h"

namespace transtest {

void TransTest::SetUp() {
    st = transStateNew(ctx());
    ASSERT_NE(st, nullptr);
}

void TransTest::TearDown() {
    transStateFree(ctx(), st);
    st = nullptr;
    osWorkersDestroy(ctx());
}

void TransTest::setUpRgbTile(int w, int h) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    st->tileX0 = st->tileY0 = 0;
    st->tileX1 = w;
    st->tileY1 = h;
    // Taken from the table that the initialiser above fills, so the order matters.
    st->defaultSpace = st->builtIn[3];
    st->pageProcessCount = 3;
    st->largestComponents = 3;
}

void TransTest::releaseRegions() {
    for (TransGroup* g = st->groupChain; g; g = g->allocLink) {
        TransRegion* r = transGroupTakeRegions(g);
        while (r) {
            // The link is read first, as the region may be gone once released.
            TransRegion* n = r->next;
            transRegionRelease(ctx(), st, r);
            r = n;
        }
    }
    transDeviceReset(ctx(), st, 0);
}

std::vector<uint16_t> pack(const std::vector<Px>& pixels) {
    std::vector<uint16_t> out;
    for (const Px& p : pixels) {
        out.insert(out.end(), p.h, p.h + 4);
        out.insert(out.end(), p.c.begin(), p.c.end());
    }
    return out;
}

}  // namespace transtest
