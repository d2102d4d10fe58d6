// Object marks settling over a settled flat paint as they are added: the
// page comes out as it does when they wait for the compositor (marks flagged
// 0x10 in the tile keep them waiting), on the page and in groups that are
// wrapped onto it, and as the compositing formulas give it.
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <vector>

#include "graphics.h"
#include "transtest.h"

using transtest::TransTest;

namespace {

using Rgb = std::array<int, 3>;
constexpr int W = 64, H = 32;
// Full intensity is 0xfffe, not 0xffff, which the layers keep as the unpainted marker.
const Rgb kWhite{0xfffe, 0xfffe, 0xfffe}, kRed{0xfffe, 0, 0}, kBlue{0, 0, 0xfffe}, kGreen{0, 0xfffe, 0};

ShapeObj* rect(VmContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return shapeOf(shapeRect(ctx, x0, y0, x1, y1));
}

// A band holds sorted pairs of x edges, each span closed on the left and open on the right: with
// edges 4 and 24, x = 4 is inside and x = 24 outside.
bool contains(const ShapeObj* s, int32_t x, int32_t y) {
    if (!s || shapeIsEmpty(s)) return false;
    const ShapeBand* b = shapeFindRowGroup(s, y);
    if (!b) return false;
    for (int32_t k = 0; k + 1 < b->count; k += 2)
        if (x >= b->x[k] && x < b->x[k + 1]) return true;
    return false;
}

struct Last {
    int calls = 0;
    Rgb colour{};
};
// Keeps the top layer's embedded node colour, so a later call replaces an earlier one. The call
// count lets colourAt tell a black result from no render at all.
int lastRender(VmContext*, TransState*, TransRegion*, PaintNode*, CompositeLayer* top, CompositeContext*, void* user) {
    auto* l = static_cast<Last*>(user);
    l->calls++;
    const uint16_t* w = pnColour(&top->node);
    l->colour = {w[0], w[1], w[2]};
    return 0;
}

struct Op {
    int kind;  // 0 fill, 1 mask, 2 begin group, 3 end group
    int x0, x1;
    Rgb colour;
    double alpha;  // of the mark, or of the group
    int blend = BM_NORMAL;
    uint32_t groupFlags = 0;
};

// One pixel in premultiplied doubles, Normal marks and groups only.
struct Level {
    double a;
    std::array<double, 3> c;
};
// Works as a stack of levels, the page at the bottom as opaque white. For red, then green and blue
// masks at 0.5, a pixel under all three goes from (65534, 0, 0) to (32767, 32767, 0) to (16384,
// 16384, 32767) after rounding.
Rgb model(const std::vector<Op>& ops, int x) {
    std::vector<Level> stack{{1, {double(kWhite[0]), double(kWhite[1]), double(kWhite[2])}}};
    std::vector<double> groupAlphas;
    for (const Op& op : ops) {
        if (op.kind == 2) {
            // Every group starts transparent, isolated or not, since with Normal blending alone
            // the backdrop does not change what the group adds.
            stack.push_back({0, {0, 0, 0}});
            groupAlphas.push_back(op.alpha);
        } else if (op.kind == 3) {
            Level g = stack.back();
            stack.pop_back();
            const double ga = groupAlphas.back();
            groupAlphas.pop_back();
            Level& b = stack.back();
            // The group's colour is already premultiplied by its own alpha, so it is scaled by the
            // group opacity alone; the backdrop is weakened by both alphas together.
            for (int k = 0; k < 3; ++k) b.c[size_t(k)] = g.c[size_t(k)] * ga + b.c[size_t(k)] * (1 - g.a * ga);
            b.a = g.a * ga + b.a * (1 - g.a * ga);
        } else if (x >= op.x0 && x < op.x1) {
            Level& b = stack.back();
            for (int k = 0; k < 3; ++k) b.c[size_t(k)] = op.colour[size_t(k)] * op.alpha + b.c[size_t(k)] * (1 - op.alpha);
            b.a = op.alpha + b.a * (1 - op.alpha);
        }
    }
    // The front level is the finished page provided that each begin in the list has its end.
    const Level& p = stack.front();
    return {int(std::lround(p.c[0])), int(std::lround(p.c[1])), int(std::lround(p.c[2]))};
}

}  // namespace

class ObjectMergeTest : public TransTest {
protected:
    void SetUp() override {
        TransTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(setUpRgbTile(W, H));
        // 4 x 2 tiles of 16 x 16; the pass is on the first.
        ASSERT_EQ(transTileGridInit(ctx(), st, 0, 0, 4, 2, 4, 4), 0);
        // run() sets flaggedMarks on tiles[0], so the current tile has to be column 0, row 0 for
        // the flag to count.
        st->tiles.column = st->tiles.row = 0;
    }
    void TearDown() override {
        // Regions go first: their paint nodes point at the mask objects through object, and those
        // are torn down below.
        releaseRegions();
        for (PaintNode* p : paints) std::free(p);
        for (MaskObject& m : masks) shapeReleaseRef(ctx(), m.shape);
        TransTest::TearDown();
    }
    // Builds a premultiplied flat paint: alpha 0.5 becomes 0x4000, and a full channel becomes
    // 0xfffe * 0x4000 >> 15 = 0x7fff. The test keeps ownership and frees the node in TearDown.
    PaintNode* paint(Rgb rgb, double alpha, int32_t blend) {
        auto* p = static_cast<PaintNode*>(std::calloc(1, transPaintNodeBytes(3)));
        paints.push_back(p);
        const auto a = uint16_t(std::lround(alpha * 0x8000));
        p->kind = PK_FLAT;
        p->blendMode = blend;
        p->family = 3;
        p->highestChannel = 2;
        for (uint16_t& h : p->header) h = 0x8000;
        p->header[0] = p->header[2] = a;
        for (int k = 0; k < 3; ++k) pnColour(p)[k] = uint16_t((uint32_t(rgb[size_t(k)]) * a) >> 15);
        // A multiplying paint shows what lies below it even at full alpha, so it must not be
        // marked opaque.
        if (a == 0x8000 && blend == BM_NORMAL) p->flags = PN_OPAQUE;
        return p;
    }
    Rgb colourAt(TransGroup* page, int x, int y) {
        TransRegion* r = nullptr;
        // There is no early exit, so where several regions hold the pixel the one latest in the
        // list is taken.
        for (TransRegion* q = page->regionHead; q; q = q->next)
            if (contains(q->shape, x, y)) r = q;
        if (!r) return kWhite;
        TransRegion* c = transRegionCopy(ctx(), st, r, nullptr);
        EXPECT_NE(c, nullptr);
        // The flags are cleared on a copy, which has its own paint nodes, so the page's regions
        // keep their state for the following samples.
        c->paint->flags &= ~(PN_OPAQUE | PN_RESOLVED);
        Last last;
        EXPECT_EQ(transCompositeRegion(ctx(), st, c, lastRender, nullptr, &last, 8), 0);
        transRegionRelease(ctx(), st, c);
        // With no render call there is no layer to read, and the colour is taken from the region's
        // top paint.
        if (!last.calls) return {pnColour(r->paint)[0], pnColour(r->paint)[1], pnColour(r->paint)[2]};
        return last.colour;
    }
    // The page after the scene at every fourth pixel of row 5; *settled counts
    // the translucent object paints that settled as they were added (opaque
    // ones settle whatever the tile counted).
    std::vector<Rgb> run(const std::vector<Op>& ops, bool flagged, int* settled) {
        releaseRegions();
        st->tiles.tiles[0].flaggedMarks = flagged ? 1 : 0;
        EXPECT_EQ(transTemplatePaintInit(ctx(), st), 0);
        EXPECT_EQ(transBeginGroup(ctx(), st, -1, -1, GR_PAGE | GR_ISOLATED), 0);
        // Taken before the scene runs, because a begun group becomes the current one and the
        // samples are read from the page.
        TransGroup* page = st->currentGroup;
        *settled = 0;
        for (const Op& op : ops) {
            if (op.kind == 0) {
                EXPECT_EQ(transAddFillShape(ctx(), st, rect(ctx(), op.x0, 0, op.x1, 10), paint(op.colour, op.alpha, op.blend)), 0);
            } else if (op.kind == 1) {
                masks.emplace_back();
                MaskObject& m = masks.back();
                m.shape = rect(ctx(), op.x0, 0, op.x1, 10);
                EXPECT_EQ(transAddShapeObject(ctx(), st, PK_MASK, &m, m.shape, paint(op.colour, op.alpha, op.blend)), 0);
                // Regions are counted, not marks: a mask that ends up on top in two regions adds
                // two.
                for (TransRegion* r = st->currentGroup->regionHead; r; r = r->next)
                    if (r->paint && r->paint->object == &m && (r->paint->flags & PN_RESOLVED) && op.alpha < 1) ++*settled;
            } else if (op.kind == 2) {
                st->alpha.fillAlpha = float(op.alpha);
                EXPECT_EQ(transBeginGroup(ctx(), st, -1, -1, op.groupFlags), 0);
            } else {
                EXPECT_EQ(transEndGroup(ctx(), st, 0, nullptr), 0);
            }
        }
        std::vector<Rgb> out;
        // Ten samples, x = 2 to 38. Those at 10, 30 and 34 fall exactly on span edges used by the
        // scenes, so an edge off by one shows.
        for (int x = 2; x < 40; x += 4) out.push_back(colourAt(page, x, 5));
        return out;
    }
    std::vector<PaintNode*> paints;
    // A deque, because paint nodes hold addresses of its elements and emplace_back must not move
    // them as a vector would.
    std::deque<MaskObject> masks;
};

TEST_F(ObjectMergeTest, SettledObjectPaintsGiveThePageTheyGiveWaiting) {
    // Red under the left three quarters; masks over and across its edge.
    const Op red{0, 0, 30, kRed, 1.0};
    const Op a{1, 4, 24, kGreen, 0.5};
    const Op b{1, 12, 36, kBlue, 0.5};
    const Op opaqueMask{1, 8, 20, kBlue, 1.0};
    const Op over{0, 0, 40, kWhite, 0.25};
    const Op multiply{1, 10, 34, kGreen, 0.75, BM_MULTIPLY};
    auto group = [](uint32_t flags, double alpha) { return Op{2, 0, 0, {}, alpha, BM_NORMAL, flags}; };
    const Op end{3, 0, 0, {}, 0};
    struct Case {
        const char* what;
        std::vector<Op> ops;
        // False where the model's plain Normal formulas are not used as the reference; the waiting
        // run then serves as the wanted colour.
        bool normal;  // the model applies
    };
    const Case cases[] = {
        {"masks on the page", {red, a, b}, true},
        {"an opaque mask, then a translucent fill over the masks", {red, opaqueMask, b, over}, true},
        {"a multiplying mask", {red, a, multiply}, false},
        {"in a non-isolated group", {red, group(0, 1.0), a, b, end}, true},
        {"in an isolated group at half opacity", {red, group(GR_ISOLATED, 0.5), {0, 0, 40, kGreen, 1.0}, a, b, end}, true},
        {"over the group's own fill", {red, group(0, 0.5), {0, 0, 40, kGreen, 0.5}, a, b, end}, false},
        {"a fill over a mask in a group", {red, group(GR_ISOLATED, 1.0), {0, 0, 40, kWhite, 1.0}, a, over, end}, true},
    };
    for (const Case& c : cases) {
        int settled = 0, waiting = 0;
        const std::vector<Rgb> merged = run(c.ops, false, &settled);
        const std::vector<Rgb> unmerged = run(c.ops, true, &waiting);
        // Without these two counts the comparison could pass with both runs waiting, or both
        // settling, and prove nothing.
        EXPECT_GT(settled, 0) << c.what << ": some mask settled as it was added";
        EXPECT_EQ(waiting, 0) << c.what << ": flagged marks keep them all waiting";
        ASSERT_EQ(merged.size(), unmerged.size());
        for (size_t i = 0; i < merged.size(); ++i) {
            // Has to repeat the sampling of run(), or the model would be asked about another
            // pixel.
            const int x = 2 + 4 * int(i);
            const Rgb want = c.normal ? model(c.ops, x) : unmerged[i];
            for (int k = 0; k < 3; ++k) {
                // paint() truncates its premultiplied colours to whole steps while the model works
                // in doubles, so a difference of up to 8 in 65534 is accepted.
                EXPECT_NEAR(merged[i][size_t(k)], unmerged[i][size_t(k)], 8)
                    << c.what << " at x " << x << " channel " << k << ": settled against waiting";
                EXPECT_NEAR(merged[i][size_t(k)], want[size_t(k)], 8) << c.what << " at x " << x << " channel " << k;
            }
        }
    }
}
