// The engine's records: paint-node sizes and free lists, regions, groups,
// the template paint node, opaque flags, output colourants, reset, and
// allocation failures answered without leaks.
#include <random>
#include <vector>

#include "graphics.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

// Creates a group and makes it the current one, as a begin would. The parent is linked after
// transGroupNew returns, so what a new group inherits comes through st->currentGroup. On failure
// the current group stays and null is returned.
TransGroup* group(VmContext* ctx, TransState* st, int32_t process, int32_t spots, uint32_t flags = 0,
                  BlendSpace* space = nullptr) {
    TransGroup* g = transGroupNew(ctx, st, space, process, spots, flags);
    if (g) {
        g->parent = st->currentGroup;
        st->currentGroup = g;
    }
    return g;
}

// Drops the tagged value's type without a check. When allocations are made to fail, the result may
// be an error value and its low bits must be tested before use.
ShapeObj* rect(VmContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return reinterpret_cast<ShapeObj*>(shapeRect(ctx, x0, y0, x1, y1));
}

}  // namespace

class RecordsTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        // Groups take their area from the tile, and transGroupNew answers null for an empty one,
        // so each test needs these bounds.
        st->tileX0 = 0;
        st->tileY0 = 0;
        st->tileX1 = 64;
        st->tileY1 = 32;
    }
};

TEST_F(RecordsTest, PaintNodesAreSizedForTheWidestGroupAndPooledByThatSize) {
    BlendSpace cmyk{}, rgb{};
    cmyk.model = 4;
    rgb.model = 3;
    // 4 process and 3 spot channels make 7. The inner group has 3 of its own, but its nodes are
    // sized for the widest group around it, so a node can move outward without being allocated
    // again.
    group(ctx(), st, 4, 3, 0, &cmyk);  // 7 channels
    TransGroup* inner = group(ctx(), st, 3, 0, 0, &rgb);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->channelCount, 3);
    EXPECT_EQ(transPaintNodeBytes(transWidestChannels(inner)), 140u);
    PaintNode* n = transPaintNodeNew(ctx(), st, inner, PK_FLAT, nullptr, BM_MULTIPLY, 1);
    ASSERT_NE(n, nullptr);
    // The highest channel is an index: 7 channels give 6.
    EXPECT_EQ(n->highestChannel, 6);
    EXPECT_EQ(n->blendMode, BM_MULTIPLY);
    EXPECT_TRUE(n->flags & PN_RESOLVED);
    transPaintNodeRelease(ctx(), st, n);
    EXPECT_EQ(st->paintPoolCount, 1);
    // The list index is the channel count the node was sized for, not the count of the group that
    // asked for it.
    EXPECT_EQ(st->freeLists[7], n);
    // The same block comes back, so its old state must be overwritten: it was made with the
    // resolved argument 1 and must now lose PN_RESOLVED.
    PaintNode* again = transPaintNodeNew(ctx(), st, inner, PK_FLAT, nullptr, 0, 0);
    EXPECT_EQ(again, n);
    EXPECT_EQ(st->paintPoolCount, 0);
    EXPECT_FALSE(again->flags & PN_RESOLVED);
    // Fixed kinds are 128 bytes from list 1.
    PaintNode* raster = transPaintNodeNew(ctx(), st, inner, PK_RASTER, nullptr, 0, 1);
    transPaintNodeRelease(ctx(), st, raster);
    EXPECT_EQ(st->freeLists[1], raster);
    transPaintNodeRelease(ctx(), st, again);
    // A node over an ink record of named colourants only is composited as Multiply.
    PaintNode src{};
    src.ink.overprintFlags = 0x4;
    PaintNode* ink = transPaintNodeNew(ctx(), st, inner, PK_FLAT, &src, 0, 1);
    // The last argument asks for a resolved node, but the ink record wins: a paint that multiplies
    // with what lies below is not settled yet.
    EXPECT_FALSE(ink->flags & PN_RESOLVED);
    EXPECT_TRUE(ink->flags & PN_MULTIPLY);
    transPaintNodeRelease(ctx(), st, ink);
}

TEST_F(RecordsTest, TwentyChannelsBypassTheFreeLists) {
    // 4 + 16 = 20 channels, beyond the sizes that are pooled; release has to give the memory
    // straight back and leave every list empty.
    TransGroup* g = group(ctx(), st, 4, 16);
    PaintNode* n = transPaintNodeNew(ctx(), st, g, PK_FLAT, nullptr, 0, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->highestChannel, 19);
    transPaintNodeRelease(ctx(), st, n);
    EXPECT_EQ(st->paintPoolCount, 0);
    for (void* l : st->freeLists) EXPECT_EQ(l, nullptr);
}

TEST_F(RecordsTest, ReleasingARegionKeepsAtMost50PooledNodes) {
    TransGroup* g = group(ctx(), st, 3, 0);
    TransRegion* r = transRegionNew(ctx(), st, g, rect(ctx(), 0, 0, 10, 10), PK_FLAT, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(g->regionHead, r);
    EXPECT_TRUE(r->flags & RG_NORMALONLY);
    // The region starts with one node, so 59 more make a stack of 60. Release pools 50 of them and
    // has to free the other 10.
    for (int i = 0; i < 59; ++i) {
        PaintNode* n = transPaintNodeNew(ctx(), st, g, PK_FLAT, nullptr, 0, 1);
        ASSERT_NE(n, nullptr);
        // r->paint is the top of the stack; both links are set before the top moves, so the stack
        // can be walked either way.
        n->below = r->paint;
        r->paint->above = n;
        r->paint = n;
    }
    // Unlinking comes before release, or the group's list would still point at a region that is
    // back in the pool.
    transRegionUnlink(r, g);
    EXPECT_EQ(g->regionHead, nullptr);
    EXPECT_EQ(g->regionTail, nullptr);
    transRegionRelease(ctx(), st, r);
    EXPECT_EQ(st->paintPoolCount, kMaxPooledPaints);
    EXPECT_EQ(st->regionPoolCount, 1);
    transFreeListsClear(ctx(), st);
    EXPECT_EQ(st->paintPoolCount, 0);
    EXPECT_EQ(st->regionPoolCount, 0);
}

TEST_F(RecordsTest, PageGroupRegionsStartOnTheTemplateBackdrop) {
    st->largestComponents = 3;
    // The template has to exist before the page's first region, whose stack starts from it.
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    TransGroup* page = group(ctx(), st, 3, 0, GR_PAGE);
    PaintNode paint{};
    // Colour words lie behind the PaintNode structure, so a bare local node has no room for them;
    // the buffer provides it.
    uint8_t buffer[256] = {};
    auto* p = reinterpret_cast<PaintNode*>(buffer);
    *p = paint;
    p->header[0] = p->header[1] = p->header[2] = p->header[3] = 0x4000;
    p->family = 3;
    p->highestChannel = 2;
    pnColour(p)[0] = 0;
    pnColour(p)[1] = 0x4000;
    pnColour(p)[2] = 0x8000;
    TransRegion* r = transRegionNew(ctx(), st, page, rect(ctx(), 0, 0, 4, 4), PK_FLAT, p);
    ASSERT_NE(r, nullptr);
    // Half-opaque paint over opaque white.
    EXPECT_EQ(r->paint->header[0], 0x8000);
    // The paint adds 0 here and the white below keeps half of 0xfffe, which is 0x7fff.
    EXPECT_EQ(pnColour(r->paint)[0], 0x7fff);
    EXPECT_EQ(pnColour(r->paint)[2], 0x8000 + 0x7fff);
    EXPECT_TRUE(r->paint->flags & PN_RESOLVED);
    // A copy copies the stack.
    TransRegion* c = transRegionCopy(ctx(), st, r, rect(ctx(), 0, 0, 2, 2));
    ASSERT_NE(c, nullptr);
    // The copy has equal colours in nodes of its own, so releasing it leaves the original's stack
    // intact.
    EXPECT_EQ(pnColour(c->paint)[2], pnColour(r->paint)[2]);
    EXPECT_NE(c->paint, r->paint);
    transRegionRelease(ctx(), st, c);
}

TEST_F(RecordsTest, GroupsOverAnEmptyAreaAndInheritedCounts) {
    st->tileX1 = 0;
    // With tileX1 at 0 the area is empty: no group is made, and none may be left on the chain.
    EXPECT_EQ(transGroupNew(ctx(), st, nullptr, 3, 0, 0), nullptr);
    EXPECT_EQ(st->groupChain, nullptr);
    EXPECT_EQ(transGroupSetArea(nullptr, nullptr), E_typecheck);
    st->tileX1 = 64;
    BlendSpace space{};
    space.model = 4;
    TransGroup* outer = group(ctx(), st, 4, 2, 0, &space);
    outer->separationChannel = 3;
    // Asks for 1 process channel and no spots, but shares the enclosing group's blend space and so
    // takes its 4, 2 and separation channel.
    TransGroup* inner = group(ctx(), st, 1, 0, 0, &space);
    EXPECT_EQ(inner->processCount, 4);
    EXPECT_EQ(inner->spotCount, 2);
    EXPECT_EQ(inner->separationChannel, 3);
    // A soft mask group asks for 2 spots and gets none, nor does it inherit the separation
    // channel.
    TransGroup* mask = group(ctx(), st, 4, 2, GR_SOFTMASK, &space);
    EXPECT_EQ(mask->spotCount, 0);
    EXPECT_EQ(mask->separationChannel, -1);
    EXPECT_GE(st->widestChannels, 6);
}

TEST_F(RecordsTest, IntersectionOperandsNestedAsTheFirstOperand) {
    int objA = 0, objB = 0, objC = 0;
    // The two numbers tell whether the first and second operand is itself an intersection record.
    // The operands are untyped pointers, so a wrong flag would make the walk read an object as a
    // record.
    ObjectIntersection innerRec{nullptr, nullptr, 0, 0, &objA, &objB};
    ObjectIntersection outer{nullptr, nullptr, 1, 0, &innerRec, &objC};
    PaintNode n{};
    // objB sits one level down, objC is a direct operand; both have to be found from the outer
    // record.
    n.object = &objB;
    EXPECT_EQ(transIntersectionInvolves(&n, &outer), 1);
    n.object = &objC;
    EXPECT_EQ(transIntersectionInvolves(&n, &outer), 1);
    int other = 0;
    n.object = &other;
    EXPECT_EQ(transIntersectionInvolves(&n, &outer), 0);
}

TEST_F(RecordsTest, IntersectionChainsAsLongAsAPageHasMarksAreWalkedToTheEnd) {
    // Each record nests the one before as its first operand, as overlapping
    // marks make them; the deepest holds the first object.
    constexpr int kDepth = 300000;
    std::vector<ObjectIntersection> chain(kDepth);
    std::vector<int> objects(kDepth + 1);
    chain[0] = ObjectIntersection{nullptr, nullptr, 0, 0, &objects[0], &objects[1]};
    // Record i holds object i + 1 and points to record i - 1, so kDepth records need kDepth + 1
    // objects.
    for (int i = 1; i < kDepth; ++i) chain[i] = ObjectIntersection{nullptr, nullptr, 1, 0, &chain[i - 1], &objects[i + 1]};
    PaintNode n{};
    const struct {
        void* object;
        // The objects are looked up at the deepest record, halfway and at the outermost one. The
        // node's own address is in no record, so that search must reach the end and answer 0.
        int involved;
    } cases[] = {{&objects[0], 1}, {&objects[kDepth / 2], 1}, {&objects[kDepth], 1}, {&n, 0}};
    for (const auto& c : cases) {
        n.object = c.object;
        EXPECT_EQ(transIntersectionInvolves(&n, &chain[kDepth - 1]), c.involved);
    }
    // Both operands nested: either side counts.
    int left = 0, right = 0, both = 0;
    ObjectIntersection l{nullptr, nullptr, 0, 0, &left, &both};
    ObjectIntersection r{nullptr, nullptr, 0, 0, &both, &right};
    ObjectIntersection top{nullptr, nullptr, 1, 1, &l, &r};
    // right can be reached through the second operand alone and left through the first alone, so a
    // walk that follows one side fails one of the two checks.
    n.object = &right;
    EXPECT_EQ(transIntersectionInvolves(&n, &top), 1);
    n.object = &left;
    EXPECT_EQ(transIntersectionInvolves(&n, &top), 1);
}

TEST_F(RecordsTest, TemplatePaintNodeIsOpaqueWhiteOrTransparentWithAnAlphaChannel) {
    st->largestComponents = 4;
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    EXPECT_EQ(st->templatePaint->header[0], 0x8000);
    // Four components put the last colour at index 3; full white is 0xfffe.
    EXPECT_EQ(pnColour(st->templatePaint)[3], 0xfffe);
    EXPECT_EQ(st->templatePaint->flags, PN_OPAQUE);
    st->outputKeepsAlpha = 1;
    // A second call has to replace the earlier template, since outputKeepsAlpha turns it from
    // opaque white into fully transparent.
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(st->templatePaint->header[i], 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pnColour(st->templatePaint)[i], 0);
    EXPECT_EQ(st->scratchPaint->highestChannel, 3);
}

TEST_F(RecordsTest, MultiplyClearsTheOpaqueFlags) {
    AlphaState a;
    transAlphaStateInit(&a);
    EXPECT_EQ(a.textKnockout, 1);
    transSetAlphaState(ctx(), st, &a);
    EXPECT_EQ(st->fillOpaque, 1);
    EXPECT_EQ(st->strokeOpaque, 1);
    a.blendMode = BM_MULTIPLY;
    transSetAlphaState(ctx(), st, &a);
    // Multiply depends on the backdrop whatever the alpha, so the four flags, masked ones
    // included, must all be 0.
    EXPECT_EQ(st->fillOpaque + st->strokeOpaque + st->fillOpaqueMasked + st->strokeOpaqueMasked, 0);
    a.blendMode = 0;
    // Fill and stroke are judged apart: a fill alpha of 0.5 leaves the stroke opaque.
    a.fillAlpha = 0.5f;
    transSetAlphaState(ctx(), st, &a);
    EXPECT_EQ(st->fillOpaque, 0);
    EXPECT_EQ(st->strokeOpaque, 1);
    // Inside a knockout group nothing is opaque.
    a.fillAlpha = 1.0f;
    // The group has to be current before the state is set, because the opaque flags are worked out
    // against it.
    group(ctx(), st, 3, 0, GR_KNOCKOUT);
    transSetAlphaStateGroup(ctx(), st, &a);
    EXPECT_EQ(st->fillOpaque, 0);
    // The group's variant also stores the state in the group, so it is found there and not just in
    // st.
    EXPECT_EQ(st->currentGroup->alphaSaved.fillAlpha, 1.0f);
}

TEST_F(RecordsTest, OutputColourantChoice) {
    struct Case {
        int32_t model;
        std::vector<const char*> names;
        // How many process and extra colourants are chosen, then the index when the output is a
        // single separation, or -1. Black alone gives 3, its place in CMYK; Orange alone gives 5.
        int32_t process, extra, single;
    };
    const Case cases[] = {
        {2, {}, 1, 0, -1},
        {16, {"Black"}, 1, 0, 3},
        {16, {"Orange"}, 0, 1, 5},
        {16, {"Cyan", "Magenta", "Yellow", "Black", "Orange"}, 4, 1, -1},
        {1, {}, 3, 0, -1},
        {4, {"Cyan", "Green", "Spot1"}, 4, 2, -1},
    };
    for (const Case& c : cases) {
        // The same state serves all the cases, so separated is cleared before each choice.
        st->separated = 0;
        ASSERT_EQ(transChooseColourants(ctx(), st, c.model, c.names.data(), int32_t(c.names.size()), nullptr, nullptr), 0);
        EXPECT_EQ(st->processColourants, c.process) << c.model;
        EXPECT_EQ(st->extraColourants, c.extra) << c.model;
        EXPECT_EQ(st->singleSeparationIndex, c.single) << c.model;
    }
    // The chain refusing Orange drops it.
    st->separated = 0;
    const char* cmyko[] = {"Cyan", "Magenta", "Yellow", "Black", "Orange"};
    // Answers non-zero for Orange and 0 for any other name. Having no captures, it converts to the
    // plain function pointer the call takes.
    auto refuse = [](void*, const char* name) { return std::strcmp(name, "Orange") == 0 ? int(VM_NOTHANDLED) : 0; };
    ASSERT_EQ(transChooseColourants(ctx(), st, 16, cmyko, 5, refuse, nullptr), 0);
    EXPECT_EQ(st->extraColourants, 0);
    st->separated = 0;
    // Model 16 takes its colourants from the names, so an empty list is a configuration error.
    EXPECT_EQ(transChooseColourants(ctx(), st, 16, nullptr, 0, nullptr, nullptr), E_configurationerror);
    // The alpha channel is found among the extras.
    st->separated = 0;
    const char* withAlpha[] = {"Spot", "ORVOAlphaAsSpot"};
    ASSERT_EQ(transChooseColourants(ctx(), st, 4, withAlpha, 2, nullptr, nullptr), 0);
    // The index counts among the extras from 0: Spot is 0, the alpha name 1.
    EXPECT_EQ(st->alphaChannelIndex, 1);
}

TEST_F(RecordsTest, ResetOfATileKeepsTheTemplateAndTheSpaces) {
    ASSERT_EQ(transBlendSpaceInitBuiltins(ctx(), st), 0);
    st->largestComponents = 4;
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    TransGroup* g = group(ctx(), st, 4, 0);
    TransRegion* r = transRegionNew(ctx(), st, g, rect(ctx(), 0, 0, 2, 2), PK_FLAT, nullptr);
    ASSERT_NE(r, nullptr);
    // The tile's regions are rendered and released before its reset.
    transRegionUnlink(r, g);
    transRegionRelease(ctx(), st, r);
    PaintNode* n = transPaintNodeNew(ctx(), st, g, PK_FLAT, nullptr, 0, 1);
    // Leaves a node in the pool, so that the count of 0 after the reset shows it was emptied.
    transPaintNodeRelease(ctx(), st, n);
    ASSERT_EQ(transBuildSoftLightTable(ctx(), st), 0);
    transDeviceReset(ctx(), st, 0);
    EXPECT_EQ(st->groupChain, nullptr);
    EXPECT_EQ(st->currentGroup, nullptr);
    EXPECT_NE(st->templatePaint, nullptr);
    EXPECT_NE(st->spaces, nullptr);
    EXPECT_NE(st->softLightTable, nullptr);
    EXPECT_EQ(st->paintPoolCount, 0);
    // The last argument asks for the full reset, which also drops the template, the spaces and the
    // soft-light table that the tile reset kept.
    transDeviceReset(ctx(), st, 1);
    EXPECT_EQ(st->templatePaint, nullptr);
    EXPECT_EQ(st->spaces, nullptr);
    EXPECT_EQ(st->defaultSpace, nullptr);
    EXPECT_EQ(st->softLightTable, nullptr);
}

// Every allocation of the record makers failing in turn: none answered, nothing left behind.
TEST_F(RecordsTest, AllocationFailuresAnswerNoneAndLeakNothing) {
    st->largestComponents = 3;
    ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    // Round n lets n allocations through and fails the next, so the failure moves step by step
    // through the group, the shape and the region.
    for (int fail = 0; fail < 12; ++fail) {
        gMemFailAfter = fail;
        TransGroup* page = transGroupNew(ctx(), st, nullptr, 3, 0, GR_PAGE);
        if (page) {
            page->parent = st->currentGroup;
            st->currentGroup = page;
            ShapeObj* s = rect(ctx(), 0, 0, 3, 3);
            // An error value carries tag bits in its low two bits; a shape pointer has them clear.
            if (reinterpret_cast<VmValue>(s) & 3) s = nullptr;
            if (s) {
                TransRegion* r = transRegionNew(ctx(), st, page, s, PK_GLYPHRUN, nullptr);
                // A failed region leaves the shape reference with the caller. On success the
                // region holds it, and a release here would be one too many.
                if (!r) shapeReleaseRef(ctx(), s);
            }
        }
        // Must come before the reset and the new template, or the failure meant for the record
        // makers could strike there.
        gMemFailAfter = -1;
        transDeviceReset(ctx(), st, 1);
        st->largestComponents = 3;
        ASSERT_EQ(transTemplatePaintInit(ctx(), st), 0);
    }
    EXPECT_EQ(transTemplatePaintInit(ctx(), st), 0);
    // With 0 the very next allocation fails, and the template maker reports it as E_VMerror
    // instead of a null.
    gMemFailAfter = 0;
    EXPECT_EQ(transTemplatePaintInit(ctx(), st), E_VMerror);
    gMemFailAfter = -1;
}

TEST_F(RecordsTest, ColourantEquivalents) {
    const ColourantEquivalent table[] = {{"Orange", {0, 0x8000, 0xffff, 0}}, {"Spot", {1, 2, 3, 4}}};
    uint16_t out[4] = {};
    EXPECT_EQ(distColourantEquivalent(ctx(), table, 2, "Spot", out), 0);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(distColourantEquivalent(ctx(), table, 2, "Purple", out), E_undefined);
    // Process names get no special treatment: Cyan is not in the table and so is undefined.
    EXPECT_EQ(distColourantEquivalent(ctx(), table, 2, "Cyan", out), E_undefined);
    // The count is the limit, not the array: with 1 entry given, Spot in the second place is not
    // found.
    EXPECT_EQ(distColourantEquivalent(ctx(), table, 1, "Spot", out), E_undefined);
}

TEST(TransFragmap, ThresholdFromTheEnvironmentWhenANumber) {
    unsetenv("Q_FRAGMAP_THRESH");
    EXPECT_EQ(transFragmapThreshold(), 750);
    // A negative number is a valid threshold. Trailing letters, or a value too large for 32 bits,
    // bring back the default of 750.
    setenv("Q_FRAGMAP_THRESH", "-1", 1);
    EXPECT_EQ(transFragmapThreshold(), -1);
    setenv("Q_FRAGMAP_THRESH", "12x", 1);
    EXPECT_EQ(transFragmapThreshold(), 750);
    setenv("Q_FRAGMAP_THRESH", "99999999999", 1);
    EXPECT_EQ(transFragmapThreshold(), 750);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("Q_FRAGMAP_THRESH");
}

TEST_F(RecordsTest, PaintsMergeUnderOverprintSimulationOnly) {
    PaintNode top{}, next{};
    top.kind = next.kind = PK_FLAT;
    for (uint16_t& h : top.header) h = 0x8000;
    for (uint16_t& h : next.header) h = 0x8000;
    next.flags = PN_OPAQUE;
    top.ink.namedCount = 1;
    top.ink.names[0] = 3;
    // Both paints touch the same process bits, while the named colourant 3 is in the top one
    // alone, so neither the kinds nor the process colours stand in the way of a merge.
    top.ink.colorantBits = next.ink.colorantBits = 0x2;
    job->run("<</SimulateOverprint false>> setuserparams");
    // Everything but the user parameter is the same as in the next check, so the parameter alone
    // decides between 0 and 1.
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, 0, &next, 18), 0);
    job->run("<</SimulateOverprint true>> setuserparams");
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, 0, &next, 18), 1);
    // The blend modes are compared as a pair: 0 goes with 18 and Multiply with Multiply, but 0
    // does not go with Multiply.
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, 0, &next, BM_MULTIPLY), 0);
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, BM_MULTIPLY, &next, BM_MULTIPLY), 1);
    // One differing alpha word is enough to refuse the merge; it is put back before the kind is
    // tried.
    next.header[0] = 0x4000;
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, 0, &next, 0), 0);
    next.header[0] = 0x8000;
    next.kind = PK_GLYPHRUN;
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, 0, &next, 0), 0);
    next.kind = PK_FLAT;
    // Colourants within: every named colourant and process bit of the top among the new paint's.
    next.ink.namedCount = 2;
    next.ink.names[0] = 5;
    next.ink.names[1] = 3;
    next.ink.colorantBits = 0x6;
    EXPECT_EQ(transPaintColourantsWithin(ctx(), &top, &next), 1);
    EXPECT_EQ(transPaintsMergeable(ctx(), st, &top, 0, &next, 0), 0);
    // Replacing 3 by 4 leaves the top's name unmatched, although its process bits still fit.
    next.ink.names[1] = 4;
    EXPECT_EQ(transPaintColourantsWithin(ctx(), &top, &next), 0);
    next.ink.names[1] = 3;
    // 0x9 has no bit in common with 0x6, so the process bits fail this time, with the name
    // matching again.
    top.ink.colorantBits = 0x9;
    EXPECT_EQ(transPaintColourantsWithinAt(ctx(), &top, 0, &next, 0), 0);
    job->run("<</SimulateOverprint false>> setuserparams");
}

// Under overprint simulation a paint that a paint above it repaints whole (its
// colourants among that one's, the same alphas, opaque) goes from a stack;
// wrapping a group's region of one paint drops from the backdrop's top what
// that paint repaints, a group of one repainting paint whole, and a backdrop
// left empty takes the region's paint as it is.
TEST_F(RecordsTest, RepaintedPaintsLeaveTheStacksUnderOverprintSimulation) {
    // Makes an opaque-alpha node with one named colourant, or with none when name is 0. It belongs
    // to no group or stack until the stack helper links it.
    auto flat = [&](int32_t name, uint32_t flags = PN_OPAQUE) {
        PaintNode* n = transPaintNodeNew(ctx(), st, nullptr, PK_FLAT, nullptr, 0, 0);
        for (uint16_t& h : n->header) h = 0x8000;
        n->flags = flags;
        n->ink.namedCount = name ? 1 : 0;
        n->ink.names[0] = name;
        return n;
    };
    auto marker = [&](uint32_t flags) {
        PaintNode* n = transPaintNodeNew(ctx(), st, nullptr, PK_GROUPMARK, nullptr, 0, 0);
        n->flags = flags;
        return n;
    };
    // Stacks given bottom first; read back top first as names (0 a marker).
    auto stack = [](TransRegion& r, std::initializer_list<PaintNode*> nodes) {
        for (PaintNode* n : nodes) {
            n->below = r.paint;
            if (r.paint) r.paint->above = n;
            r.paint = n;
        }
    };
    auto names = [](const TransRegion& r) {
        std::string out;
        for (const PaintNode* n = r.paint; n; n = n->below) out += std::to_string(n->ink.namedCount ? n->ink.names[0] : 0) + " ";
        return out;
    };
    auto release = [&](TransRegion& r) {
        // The link below is read before the node is released, since a pooled node's links are no
        // longer its own.
        while (PaintNode* n = r.paint) {
            r.paint = n->below;
            transPaintNodeRelease(ctx(), st, n);
        }
    };
    // The same stacks are built under both settings, so the shorter ones can be put down to the
    // simulation alone.
    for (const bool simulate : {false, true}) {
        SCOPED_TRACE(simulate);
        job->run(simulate ? "<</SimulateOverprint true>> setuserparams" : "<</SimulateOverprint false>> setuserparams");
        TransRegion a{};
        // From the top this reads 3 3 5. The upper 3 repaints the lower one whole; 5 is another
        // colourant and has to stay.
        stack(a, {flat(5), flat(3), flat(3)});
        transDropDuplicatePaints(ctx(), st, &a);
        EXPECT_EQ(names(a), simulate ? "3 5 " : "3 3 5 ");
        release(a);

        TransGroup* p = group(ctx(), st, 1, 0);
        TransGroup* g = group(ctx(), st, 1, 0);
        ASSERT_NE(g, nullptr);
        TransRegion b{}, r{};
        r.backdrop = &b;
        // Read from the top: end marker, 3, start marker, 3, 7. The region's 3 repaints the group
        // of one and the 3 below it, and the dropping stops at 7, giving 0 3 0 7 once the paint is
        // wrapped in its own markers.
        stack(b, {flat(7), flat(3), marker(PN_GROUPSTART), flat(3, PN_OPAQUE | PN_REPAINT), marker(PN_GROUPEND)});
        stack(r, {flat(3)});
        ASSERT_EQ(transWrapGroupRegion(ctx(), st, g, p, &r), 0);
        EXPECT_EQ(names(b), simulate ? "0 3 0 7 " : "0 3 0 0 3 0 3 7 ");
        // Wrapping hands the region's nodes over to the backdrop, so releasing the backdrop
        // releases them too and r needs no release.
        EXPECT_EQ(r.paint, nullptr);
        release(b);

        TransRegion c{}, q{};
        q.backdrop = &c;
        stack(c, {flat(3)});
        stack(q, {flat(3)});
        PaintNode* only = q.paint;
        ASSERT_EQ(transWrapGroupRegion(ctx(), st, g, p, &q), 0);
        // The backdrop's 3 is repainted away and leaves it empty, so the very same node moves
        // over, without markers.
        if (simulate) EXPECT_EQ(c.paint, only);
        EXPECT_EQ(names(c), simulate ? "3 " : "0 3 0 3 ");
        release(c);
        // Both groups are left behind, so the second round starts under the same parent as the
        // first.
        st->currentGroup = p->parent;
    }
    job->run("<</SimulateOverprint false>> setuserparams");
}

// The row index answers what a walk of the whole list would: every region
// whose bounds meet the shape, in list order, through a long run of appends,
// pushes to the front, inserts (with the list numbered again), unlinks,
// shape changes (to empty and back), a list taken out and put back, and the
// index dropped and rebuilt.
TEST_F(RecordsTest, TheRowIndexFindsWhatAWalkFinds) {
    TransGroup* g = group(ctx(), st, 3, 0);
    ASSERT_NE(g, nullptr);
    // A fixed seed gives the same sequence in every run, so a failing step can be repeated.
    std::mt19937 gen(12345);
    const auto next = [&gen](uint32_t n) { return uint32_t(gen() % n); };
    const auto randomRect = [&]() {
        const int32_t x = int32_t(next(600)) - 20, y = int32_t(next(1400)) - 50;
        // Heights are mostly up to 40 rows, but one in four is drawn from up to 900, so the index
        // meets both shapes in a few rows and shapes across many. Starts from -50 also cover
        // negative rows.
        return rect(ctx(), x, y, x + 1 + int32_t(next(120)), y + 1 + int32_t(next(next(4) ? 40 : 900)));
    };
    // The reference answer, built in list order. The comparison below is between whole vectors, so
    // the index has to give the same order and not just the same regions.
    const auto walk = [&](const ShapeObj* m) {
        std::vector<TransRegion*> out;
        for (TransRegion* r = g->regionHead; r; r = r->next) {
            const ShapeObj* s = r->shape;
            if (s && !shapeIsEmpty(s) && !shapeBoundsDisjoint(s, m)) out.push_back(r);
        }
        return out;
    };
    // The live regions in order of creation, not of the list; it serves to pick one at random and
    // to check the count.
    std::vector<TransRegion*> listed;
    int indexedSearches = 0;
    for (int step = 0; step < 4000; ++step) {
        const uint32_t op = next(100);
        // Below 40 regions each step adds one. After that 30 steps in 100 add and 20 remove, so
        // the list grows to a few hundred.
        if (listed.size() < 40 || op < 30) {
            // No group is passed, so the region starts unlinked and the branch below chooses its
            // place.
            TransRegion* r = transRegionNew(ctx(), st, nullptr, randomRect(), PK_FLAT, nullptr);
            ASSERT_NE(r, nullptr);
            if (op % 3 == 0 || listed.empty()) {
                transRegionAppend(r, g);
            } else if (op % 3 == 1) {
                transRegionPushFront(r, g);
            } else {
                // Many inserts at one place use up the room between neighbours.
                TransRegion* after = listed[next(4) ? 0 : next(uint32_t(listed.size()))];
                transRegionInsertAfter(r, after, g);
            }
            listed.push_back(r);
        } else if (op < 50) {
            // The first region stays: the inserts after it keep halving one gap.
            const size_t k = 1 + next(uint32_t(listed.size() - 1));
            // Unlinked first, while the region still has the shape it was indexed under; release
            // then returns it to the pool.
            transRegionUnlink(listed[k], g);
            transRegionRelease(ctx(), st, listed[k]);
            listed.erase(listed.begin() + std::ptrdiff_t(k));
        } else if (op < 80) {
            TransRegion* r = listed[next(uint32_t(listed.size()))];
            ShapeObj* old = r->shape;
            // Steps 50 to 54 make the shape empty and 55 to 79 give a new rectangle, so an emptied
            // region can later come back into the index.
            transRegionSetShape(r, op < 55 ? reinterpret_cast<ShapeObj*>(shapeEmpty(ctx())) : randomRect());
            // Setting the shape does not release the one it replaces; that reference is the test's
            // to drop, once the region no longer uses it.
            shapeReleaseRef(ctx(), old);
        } else if (op < 81) {
            // Taking the list out has to drop the index too, or it would answer with regions the
            // group no longer holds.
            TransRegion* chain = transGroupTakeRegions(g);
            EXPECT_EQ(g->rowIndex, nullptr);
            transGroupAppendChain(g, chain);
        } else if (op < 82) {
            // The list stays as it is, so later searches must rebuild the index from it.
            transGroupIndexFree(g);
        }
        ASSERT_EQ(g->regionCount, int32_t(listed.size()));
        ShapeObj* m = randomRect();
        std::vector<TransRegion*> found;
        // A false answer means the index was not used, and the caller would have to walk the list
        // itself, so there is nothing to compare.
        if (transRegionsMeeting(g, m, found)) {
            ++indexedSearches;
            ASSERT_EQ(found, walk(m)) << "step " << step;
        }
        shapeReleaseRef(ctx(), m);
    }
    // Keeps the test meaningful: if the index mostly declined, the comparisons above would hardly
    // run. Over 3000 of the 4000 steps must have used it.
    EXPECT_GT(indexedSearches, 3000);
    // Starts at 0, so the first region's place must be above 0 and no two may be equal after all
    // the renumbering.
    uint64_t last = 0;
    for (TransRegion* r = g->regionHead; r; r = r->next) {
        EXPECT_GT(uint64_t(r->order), last) << "places increase from the head";
        last = r->order;
    }
    for (TransRegion* r : listed) {
        transRegionUnlink(r, g);
        transRegionRelease(ctx(), st, r);
    }
    EXPECT_EQ(g->regionHead, nullptr);
    // The count is kept apart from the list, so it is checked on its own after the last unlink.
    EXPECT_EQ(g->regionCount, 0);
}
