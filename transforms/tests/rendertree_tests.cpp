// Render stack entries and the render tree of a fragment: flat paint and
// image grids per entry, the entry hashes byte for byte, the rectangles that
// paint entries over a fragment, and the tree with its groups, flags, hash and
// geometry chain for the entries a fragment lists.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "domimage.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using CGeometry = shared_ptr<CItemGeometry>;
using CMatrix = CTransformMatrix<double>;

// Everything here is measured at 96 per inch, so one geometry unit is one pixel;
// expectedImageMatrix divides by the same number.
constexpr float kRes = 96.0f;

// The geometry comes back through the first argument and has no base, so it is the last link of a
// chain built with pathItem.
CGeometry rectItem(int x, int y, int w, int h) {
    CGeometry g;
    CItemGeometry::createForRect(g, root(), x, y, w, h, kRes);
    return g;
}

// The new path sits on top of base, which getBase() later returns; passing one result as the next
// call's base builds a clip chain.
CGeometry pathItem(const RectTmpl<double>& r, const CGeometry& base) {
    CGeometry g;
    CItemGeometry::createForPathGeometry(g, root(), rect(r.x, r.y, r.width, r.height), base, {}, kRes);
    return g;
}

// The 2 by 2 source box lands on a 4 by 6 port at (10, 20). expectedImageMatrix repeats that as
// the factors 2 and 3 and the offset (10, 20), so a change of the default port has to be made
// there too.
shared_ptr<IDOMImageBrush> imageBrush(const CMatrix& m, const RectTmpl<double>& port = {10, 20, 4, 6}) {
    return IDOMImageBrush::create(f(), image(), {0, 0, 2, 2}, port, m, 1.0f, 0, {}, nullptr, nullptr);
}

// The box and port equal imageBrush's defaults, so a mask and an image lie on one grid exactly
// when their transforms m agree.
shared_ptr<IDOMMaskedBrush> masked(const shared_ptr<IDOMBrush>& sub, const CMatrix& m) {
    return IDOMMaskedBrush::create(f(), image(), sub, {0, 0, 2, 2}, {10, 20, 4, 6}, m, 1.0f, {}, nullptr, nullptr);
}

// The fixed arguments are mostly values unlike the usual defaults, such as opacity 0.75, blend
// mode 3, rendering intent 2 and sequence number 9. The hash and render node tests below expect
// these same numbers.
shared_ptr<CItemStackEntry> item(const shared_ptr<IDOMBrush>& brush, const shared_ptr<IDOMBrush>& mask = nullptr,
                                 const CGeometry& geometry = rectItem(0, 0, 100, 100), int32_t kind = 0) {
    return CItemStackEntry::create(root(), geometry, brush, 0.75f, mask, 3, true, false, true, 2, false, true, kind,
                                   9);
}

// The 1 after the soft mask, the true and the knockout flag come back as the last three fields of
// the group's expected hash.
shared_ptr<CPushGroupStackEntry> push(const shared_ptr<IDOMBrush>& softMask = nullptr, float opacity = 1.0f,
                                      bool knockout = false) {
    return CPushGroupStackEntry::create(root(), opacity, softMask, 1, nullptr, true, knockout, false);
}

// The image's pixels to viewport units, then the brush transform.
CMatrix expectedImageMatrix(const CMatrix& brushTransform) {
    shared_ptr<IImageFrame> frame = image()->getImageFrame(f());
    // Each preMultiply puts its step in front of those already in m, so the code reads from the
    // last step to the first.
    CMatrix m = brushTransform;
    // A point (1, 1) of the source box goes to (1 * 2 + 10, 1 * 3 + 20) = (12, 23); the transform
    // t of the tests then moves it to (112, 23).
    m.preMultiply(CMatrix(2, 0, 0, 3, 10, 20));
    // Pixels become units of 1/96 inch by the frame's own resolution; at 192 pixels per inch the
    // factor would be 0.5.
    m.preMultiply(CMatrix(96.0 / frame->getXResolution(), 0, 0, 96.0 / frame->getYResolution(), 0, 0));
    return m;
}

// No case is both scalar and on an image grid, but several are neither: a gradient, a solid under
// an image mask, or an image under a mask.
TEST(RenderStackEntry, FlatPaintAndImageGrids) {
    // The two transforms differ in their shift alone, which is enough to make two grids.
    const CMatrix t(1, 0, 0, 1, 100, 0), u(1, 0, 0, 1, 50, 0);
    struct CCase {
        const char* name;
        shared_ptr<IDOMBrush> brush, mask;
        // The matrix field is compared only where hasMatrix is set, so the other rows leave it at
        // its default.
        bool scalar, hasMatrix;
        CMatrix matrix;
    };
    // A mask matters in two ways: a solid one leaves a solid paint scalar but costs an image its
    // matrix, and an image mask makes a solid paint non-scalar. A masked brush counts as one image
    // only if its sub-brush is solid or shares its grid.
    const CCase cases[] = {
        {"solid", solid({1, 0, 0}), nullptr, true, false, {}},
        {"no paint", nullptr, nullptr, true, false, {}},
        {"solid under a solid mask", solid({1, 0, 0}), solid({0, 0, 0}), true, false, {}},
        {"solid under an image mask", solid({1, 0, 0}), imageBrush(t), false, false, {}},
        {"image", imageBrush(t), nullptr, false, true, expectedImageMatrix(t)},
        {"image under a mask", imageBrush(t), solid({0, 0, 0}), false, false, {}},
        {"masked solid", masked(solid({0, 0, 1}), t), nullptr, false, true, expectedImageMatrix(t)},
        {"masked image on the same grid", masked(imageBrush(t), t), nullptr, false, true, expectedImageMatrix(t)},
        {"masked image on another grid", masked(imageBrush(u), t), nullptr, false, false, {}},
        {"gradient", linear({colour({1, 0, 0}), colour({0, 1, 0})}), nullptr, false, false, {}},
    };
    for (const CCase& c : cases) {
        shared_ptr<CItemStackEntry> e = item(c.brush, c.mask);
        EXPECT_EQ(e->isScalar(), c.scalar) << c.name;
        // Sevens in all six fields keep a matrix that the call left untouched from passing as the
        // expected one.
        CMatrix m(7, 7, 7, 7, 7, 7);
        EXPECT_EQ(e->getImageMatrix(m), c.hasMatrix) << c.name;
        if (c.hasMatrix) {
            EXPECT_EQ(m, c.matrix) << c.name;
        }
        EXPECT_EQ(e->getEntryType(), IRenderStackEntry::eItem);
        EXPECT_EQ(e->getSequenceNumber(), 9);
    }
    // Equal arguments still give different ids. Fragments pick their entries by id, so two like
    // marks must not be confused.
    EXPECT_NE(item(nullptr)->id, item(nullptr)->id);
    // A group is judged by its soft mask: an image there varies from pixel to pixel, a solid or
    // missing one does not.
    EXPECT_FALSE(push(imageBrush(t))->isScalar());
    EXPECT_TRUE(push(solid({0, 0, 0}))->isScalar());
    EXPECT_TRUE(push()->isScalar());
    EXPECT_TRUE(CPopGroupStackEntry::create(true)->isOpaque());
    EXPECT_EQ(push()->getSequenceNumber(), 0);

    // An entry needs both a root and a geometry, while the brush and the mask may be null. The
    // place is compared as well as the code, since 16 is shared by many refusals.
    CCaught e = caught([] { CItemStackEntry::create(root(), nullptr, nullptr, 1, nullptr, 1, false, false, false, 1,
                                                    false, false, 0, 1); });
    EXPECT_EQ(e.code, 16);
    EXPECT_EQ(e.place, kRendererPrivPlace);
    EXPECT_EQ(caught([] { CItemStackEntry::create(nullptr, rectItem(0, 0, 1, 1), nullptr, 1, nullptr, 1, false, false,
                                                  false, 1, false, false, 0, 1); })
                  .code,
              16);
    EXPECT_EQ(caught([] { CPushGroupStackEntry::create(nullptr, 1, nullptr, 1, nullptr, false, false, false); }).code,
              16);
    EXPECT_EQ(caught([] { imageBrushMatrix(root(), nullptr); }).code, 16);
}

// The terminating zero of the tag is not hashed.
void addTag(const char* tag, uint64_t& h) { hashData64(tag, uint32_t(std::strlen(tag)), &h); }
// Flags enter the hash as a single byte; hashing them as an int would give another result.
void addByte(uint8_t b, uint64_t& h) { hashData64(&b, 1, &h); }

// The expected value is built with the same primitives in the same order, so moving, widening or
// adding a field in an entry's hash shows up here.
TEST(RenderStackEntry, HashesAddTheirFieldsInOrder) {
    shared_ptr<IDOMBrush> s = solid({1, 0, 0});
    shared_ptr<CItemStackEntry> e = item(s, solid({0, 0, 1}));
    // A start value other than zero shows that the entry continues the running hash and does not
    // begin a new one.
    uint64_t expected = 5;
    addTag("ItemIn", expected);
    // The cast result is used without a test, so the brushes chosen here have to offer
    // IDOMHashable; solid ones do.
    hashValue64(dynamic_cast<IDOMHashable*>(s.get())->getHash(), &expected);
    hashValue64(dynamic_cast<IDOMHashable*>(e->opacityMask.get())->getHash(), &expected);
    // The suffix and the int32_t casts fix the type, and with it the bytes, that are hashed.
    hashValue64(0.75f, &expected);
    hashValue64(int32_t(3), &expected);
    hashValue64(int32_t(2), &expected);
    // The id, the geometry, the kind and the sequence number 9 are absent, so the same paint
    // hashes alike wherever it stands in a stack.
    addByte(1, expected);
    addByte(0, expected);
    addByte(1, expected);
    addTag("ItemOut", expected);
    uint64_t h = 5;
    // The origin (40, 50) leaves no trace because a solid brush has no transform to shift.
    EXPECT_TRUE(e->hash(h, 40, 50));
    EXPECT_EQ(h, expected);

    // The null soft mask and null colour space add nothing to the hash, not even a placeholder.
    shared_ptr<CPushGroupStackEntry> p = push(nullptr, 0.5f, true);
    expected = 6;
    addTag("PushGroupIn", expected);
    hashValue64(0.5f, &expected);
    hashValue64(int32_t(1), &expected);
    addByte(1, expected);
    addByte(1, expected);
    addTag("PushGroupOut", expected);
    h = 6;
    EXPECT_TRUE(p->hash(h, 0, 0));
    EXPECT_EQ(h, expected);
    // A colour space adds its own hash.
    p->colorSpace = rgb();
    // The seed is 6 again, so the colour space is the one difference between this hash and the
    // expected value above.
    uint64_t withSpace = 6;
    EXPECT_TRUE(p->hash(withSpace, 0, 0));
    EXPECT_NE(withSpace, expected);

    // A pop adds its tag and nothing more; the origin (3, 4) has no effect.
    for (uint64_t seed : {0ull, 12345ull}) {
        expected = seed;
        addTag("PopGroup", expected);
        h = seed;
        EXPECT_TRUE(CPopGroupStackEntry::create(false)->hash(h, 3, 4));
        EXPECT_EQ(h, expected);
    }
}

// A failed hash has already taken in the tag when it returns false. The value is then half done,
// and the return value is what tells a caller to drop it.
TEST(RenderStackEntry, APaintThatCannotBeHashedStopsTheHash) {
    // Gradients offer no hash of their own.
    const shared_ptr<IDOMBrush> gradient = linear({colour({1, 0, 0}), colour({0, 1, 0})});
    uint64_t expected = 21;
    addTag("ItemIn", expected);
    uint64_t h = 21;
    EXPECT_FALSE(item(gradient)->hash(h, 0, 0));
    EXPECT_EQ(h, expected);
    // Under a hashable paint, the mask stops it just the same.
    uint64_t withMask = 21;
    // The paint comes before the mask in the hash, so it is already mixed in when the gradient
    // stops it; only the refusal is checked.
    EXPECT_FALSE(item(solid({1, 0, 0}), gradient)->hash(withMask, 0, 0));
    expected = 21;
    addTag("PushGroupIn", expected);
    h = 21;
    EXPECT_FALSE(push(gradient)->hash(h, 0, 0));
    EXPECT_EQ(h, expected);
}

// Relative hashing lets the same picture at two places of a page give one hash, provided that each
// is hashed from its own origin.
TEST(RenderStackEntry, TransformableBrushesHashRelativeToTheOrigin) {
    // Starting from zero on each call makes the returned values comparable with one another.
    auto at = [](const shared_ptr<IRenderStackEntry>& e, double x, double y) {
        uint64_t h = 0;
        EXPECT_TRUE(e->hash(h, x, y));
        return h;
    };
    shared_ptr<CItemStackEntry> image = item(imageBrush(CMatrix(1, 0, 0, 1, 10, 10)));
    shared_ptr<CItemStackEntry> moved = item(imageBrush(CMatrix(1, 0, 0, 1, 110, 110)));
    EXPECT_NE(at(image, 0, 0), at(image, 100, 100));
    // An offset of 10 seen from 0 equals an offset of 110 seen from 100.
    EXPECT_EQ(at(image, 0, 0), at(moved, 100, 100));
    shared_ptr<CItemStackEntry> flat = item(solid({0, 1, 0}));
    EXPECT_EQ(at(flat, 0, 0), at(flat, 100, 100));
    // A soft mask moves too.
    shared_ptr<CPushGroupStackEntry> group = push(imageBrush(CMatrix(1, 0, 0, 1, 10, 10)));
    EXPECT_NE(at(group, 0, 0), at(group, 100, 100));
}

// The node's outline is the fragment's rectangle, not the entry's own 100 by 100 geometry, and its
// fractions are kept unrounded.
TEST(RenderStackEntry, RenderNodesPaintTheFragment) {
    shared_ptr<IDOMBrush> s = solid({1, 0, 0}), mask = solid({0, 0, 0});
    for (int32_t kind : {0, 1, 2}) {
        shared_ptr<CItemStackEntry> e = item(s, mask, rectItem(0, 0, 100, 100), kind);
        shared_ptr<IDOMPathNode> n = e->createRenderNode({10.5, 20.25, 5, 3});
        RectTmpl<double> r;
        ASSERT_TRUE(n->getGeometry()->getRectangle(r));
        EXPECT_EQ(r, RectTmpl<double>(10.5, 20.25, 5, 3));
        // Pointers are compared: the node shares the entry's brush and mask and does not copy
        // them.
        EXPECT_EQ(n->getFill().get(), s.get());
        EXPECT_EQ(n->getOpacityMask().get(), mask.get());
        EXPECT_EQ(n->getOpacity(), 0.75f);
        EXPECT_EQ(n->getBlendMode(), 3);
        EXPECT_TRUE(n->getFillOverprint());
        EXPECT_FALSE(n->getOverprintMode());
        EXPECT_EQ(n->getRenderingIntent(), 2);
        EXPECT_FALSE(n->getStroke());
        PValue v;
        // The value is read as a bool only after the property was found and its tag checked, so a
        // missing property counts as false.
        const bool asText = n->getProperty("RendererColourManageAsText", v) && v.getTag() == PValue::kBool && v.getBool();
        EXPECT_EQ(asText, kind == CItemStackEntry::eGlyphOutlines) << kind;
    }
}

// The in and out arguments of one buildRenderTree call. The two flags start false so that a true
// seen by a test was written by the call; imageMatrix has a meaning only when sameImageMatrix is
// true.
struct CTree {
    shared_ptr<IDOMGroup> root = IDOMGroup::create(f(), CMatrix(), nullptr);
    uint64_t hash = 11;
    bool hashValid = true;
    bool allScalar = false;
    bool sameImageMatrix = false;
    CMatrix imageMatrix;
    CGeometry geometry;
};

// The ids choose which item entries of the stack paint; groups need no id. The tree is grown under
// a fresh plain group and starts from the hash 11.
CTree buildTree(const CRenderStack& stack, const std::set<uint64_t>& ids, const RectTmpl<double>& rect = {0, 0, 50, 50}) {
    CTree t;
    std::shared_ptr<CDividedShape> region = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    CItemShape fragment(region, ids, 1, false);
    renderer()->buildRenderTree(t.root, t.hash, t.hashValid, t.allScalar, t.sameImageMatrix, t.imageMatrix,
                                t.geometry, rect, fragment, stack, kRes);
    return t;
}

// Of four items in the order g1(a b) g2(c) d only a and d are listed, so b is missing inside a
// group that stays and c leaves its group empty.
TEST(RenderTree, TakesTheListedEntriesAndTheGroupsAroundThem) {
    shared_ptr<CItemStackEntry> a = item(solid({1, 0, 0})), b = item(solid({0, 1, 0})), c = item(solid({0, 0, 1})),
                                d = item(solid({1, 1, 0}));
    shared_ptr<CPushGroupStackEntry> g1 = push(nullptr, 0.5f), g2 = push(nullptr, 0.25f);
    shared_ptr<CPopGroupStackEntry> p1 = CPopGroupStackEntry::create(false), p2 = CPopGroupStackEntry::create(false);
    CRenderStack stack;
    for (const shared_ptr<IRenderStackEntry>& e :
         std::initializer_list<shared_ptr<IRenderStackEntry>>{g1, a, b, p1, g2, c, p2, d})
        stack.push_back(e);
    CTree t = buildTree(stack, {a->id, d->id});
    // The second group painted nothing here and is gone.
    std::vector<shared_ptr<IDOMNode>> top = kids(t.root);
    ASSERT_EQ(top.size(), 2u);
    // The node type is asserted first because the cast on the next line is used without a null
    // check.
    ASSERT_EQ(top[0]->getNodeType(), 8);
    EXPECT_EQ(objectCast<IDOMTransparencyGroup>(top[0])->getOpacity(), 0.5f);
    std::vector<shared_ptr<IDOMNode>> inner = kids(top[0]);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(objectCast<IDOMPathNode>(inner[0])->getFill().get(), a->brush.get());
    EXPECT_EQ(objectCast<IDOMPathNode>(top[1])->getFill().get(), d->brush.get());
    EXPECT_TRUE(t.allScalar);
    EXPECT_FALSE(t.sameImageMatrix);
    // Groups hash whether they paint or not; skipped entries do not.
    uint64_t expected = 11;
    // The hash runs in stack order over g1, a, p1, g2, p2 and d, so the dropped group still counts
    // while b and c leave no mark.
    for (const shared_ptr<IRenderStackEntry>& e :
         std::initializer_list<shared_ptr<IRenderStackEntry>>{g1, a, p1, g2, p2, d})
        ASSERT_TRUE(e->hash(expected, 0, 0));
    EXPECT_TRUE(t.hashValid);
    EXPECT_EQ(t.hash, expected);
    // A hash already invalid is left alone.
    CTree none;
    // The flag goes in as well as out: once false, the tree is still built but the hash stays at
    // its 11.
    none.hashValid = false;
    std::shared_ptr<CDividedShape> region = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    renderer()->buildRenderTree(none.root, none.hash, none.hashValid, none.allScalar, none.sameImageMatrix,
                                none.imageMatrix, none.geometry, {0, 0, 50, 50}, CItemShape(region, {a->id}, 1, false),
                                stack, kRes);
    EXPECT_EQ(none.hash, 11u);
    EXPECT_FALSE(none.hashValid);
}

TEST(RenderTree, FlatPaintAndSharedImageGrids) {
    const CMatrix t(1, 0, 0, 1, 100, 0), u(1, 0, 0, 1, 50, 0);
    struct CCase {
        const char* name;
        std::vector<shared_ptr<IDOMBrush>> brushes;
        shared_ptr<IDOMBrush> softMask;  // a group around them when set
        bool allScalar, same;
    };
    // A shared matrix needs an image grid from each painted entry: one solid beside an image is
    // enough to lose it. A soft mask also weighs in, since an image there makes a solid content
    // non-scalar.
    const CCase cases[] = {
        {"all solid", {solid({1, 0, 0}), solid({0, 1, 0})}, nullptr, true, false},
        {"images on one grid", {imageBrush(t), masked(solid({0, 0, 0}), t)}, nullptr, false, true},
        {"images on two grids", {imageBrush(t), imageBrush(u)}, nullptr, false, false},
        {"an image and a solid", {imageBrush(t), solid({1, 0, 0})}, nullptr, false, false},
        {"solid under an image soft mask", {solid({1, 0, 0})}, imageBrush(t), false, false},
        {"solid under a solid soft mask", {solid({1, 0, 0})}, solid({0, 0, 0}), true, false},
    };
    for (const CCase& c : cases) {
        CRenderStack stack;
        std::set<uint64_t> ids;
        // The group entries get no id in the set and are taken into account all the same.
        if (c.softMask) stack.push_back(push(c.softMask));
        for (const auto& b : c.brushes) {
            shared_ptr<CItemStackEntry> e = item(b);
            ids.insert(e->id);
            stack.push_back(e);
        }
        // The pop has to match the push above, or the build is refused as unbalanced.
        if (c.softMask) stack.push_back(CPopGroupStackEntry::create(false));
        CTree tree = buildTree(stack, ids);
        EXPECT_EQ(tree.allScalar, c.allScalar) << c.name;
        EXPECT_EQ(tree.sameImageMatrix, c.same) << c.name;
        if (c.same) {
            EXPECT_EQ(tree.imageMatrix, expectedImageMatrix(t)) << c.name;
        }
    }
}

// Both marks stand on the same clip and page links. Walking from the head through getBase() shows
// whether those were merged or added a second time.
TEST(RenderTree, TheGeometryTakesASharedClipOnce) {
    // Larger than the fragment on all sides, so the page link is counted in the chain but cuts
    // nothing.
    CGeometry pageRect = rectItem(-100, -100, 1000, 1000);
    CGeometry clip = pathItem({0, 0, 40, 40}, pageRect);
    // The mark runs from x 10 to 110, and the clip's right edge at 40 leaves a width of 30.
    shared_ptr<CItemStackEntry> a = item(solid({1, 0, 0}), nullptr, pathItem({10, 10, 100, 5}, clip));
    shared_ptr<CItemStackEntry> b = item(solid({0, 1, 0}), nullptr, pathItem({15, 0, 5, 100}, clip));
    CRenderStack stack;
    stack.push_back(a);
    stack.push_back(b);
    CTree t = buildTree(stack, {a->id, b->id}, {0, 0, 30.5, 50});
    int clips = 0, links = 0;
    // Links are matched by hash, not by pointer, so a copy of the clip would be counted as well.
    for (const CItemGeometry* g = t.geometry.get(); g; g = g->getBase().get(), ++links)
        if (g->getGeometryHash() == clip->getGeometryHash()) ++clips;
    EXPECT_EQ(clips, 1);
    // b over a over the clip over the page over the fragment's rectangle.
    EXPECT_EQ(links, 5);
    // The entry painted last is the head of the chain.
    EXPECT_EQ(t.geometry->getGeometryHash(), b->geometry->getGeometryHash());
    // The head is the intersection of everything: the fragment rounded out to
    // whole pixels (31 wide), the clip and both marks.
    EXPECT_EQ(t.geometry->getShape()->getBounds(), RectTmpl<double>(15, 10, 5, 5));
    // With a alone, the fragment's edge of 31 is tighter than the clip's 40, which leaves x 10 to
    // 31, a width of 21.
    CTree one = buildTree(stack, {a->id}, {0, 0, 30.5, 50});
    EXPECT_EQ(one.geometry->getShape()->getBounds(), RectTmpl<double>(10, 10, 21, 5));
    // The entries' own geometries are untouched.
    EXPECT_EQ(a->geometry->getShape()->getBounds(), RectTmpl<double>(10, 10, 30, 5));
}

// A surplus pop is met while walking the entries; a push left open shows only at the end, hence
// the two messages. In the third case two pushes and one pop leave one group open.
TEST(RenderTree, UnbalancedStacksAreRefused) {
    shared_ptr<CItemStackEntry> a = item(solid({1, 0, 0}));
    struct CCase {
        std::vector<shared_ptr<IRenderStackEntry>> entries;
        const char* text;
    };
    const CCase cases[] = {
        {{a, CPopGroupStackEntry::create(false)}, "Unexpected node type on stack when build render tree!"},
        {{push(), a}, "Internal Error: Bad logic tracking scalar groups"},
        {{push(), push(), a, CPopGroupStackEntry::create(false)}, "Internal Error: Bad logic tracking scalar groups"},
    };
    for (const CCase& c : cases) {
        CRenderStack stack;
        for (const auto& e : c.entries) stack.push_back(e);
        CCaught e = caught([&] { buildTree(stack, {a->id}); });
        EXPECT_EQ(e.code, 99) << c.text;
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.place, kRendererPlace);
    }
    // A null group to grow into is refused with 16 even when there is nothing on the stack to
    // paint.
    CTree t;
    std::shared_ptr<CDividedShape> region = CDividedShape::create(root(), RectTmpl<int>(0, 0, 10, 10), kRes);
    CCaught e = caught([&] {
        renderer()->buildRenderTree(nullptr, t.hash, t.hashValid, t.allScalar, t.sameImageMatrix, t.imageMatrix,
                                    t.geometry, {0, 0, 5, 5}, CItemShape(region, {}, 0, true), CRenderStack(), kRes);
    });
    EXPECT_EQ(e.code, 16);
}

// An entry of a kind the tree does not know.
class CStrangeEntry : public IRenderStackEntry {
public:
    // The number has to differ from the types of items, pushes and pops; the other answers are
    // harmless, so the type is what stops the tree.
    int32_t getEntryType() const override { return 7; }
    bool isOpaque() const override { return false; }
    bool isScalar() const override { return true; }
    bool getImageMatrix(CMatrix&) const override { return false; }
    bool hash(uint64_t&, double, double) const override { return true; }
    int32_t getSequenceNumber() const override { return 0; }
};

// Every refusal of the tree and of the geometry chain with its place and line.
TEST(RenderTree, RefusalsNameTheirPlaceAndLine) {
    shared_ptr<CItemStackEntry> a = item(solid({1, 0, 0}));
    shared_ptr<CItemStackEntry> bare = item(solid({0, 1, 0}));
    // The geometry is taken away afterwards because create refuses an item without one.
    bare->geometry = nullptr;
    std::shared_ptr<CDividedShape> region = CDividedShape::create(root(), RectTmpl<int>(0, 0, 100, 100), kRes);
    // The returned closure holds copies of the group, the entries and the ids' owners, since it
    // runs in the loop below, long after this call returned.
    auto tree = [&](const shared_ptr<IDOMGroup>& into, std::vector<shared_ptr<IRenderStackEntry>> entries) {
        return [=] {
            CRenderStack stack;
            for (const auto& e : entries) stack.push_back(e);
            CTree t;
            renderer()->buildRenderTree(into, t.hash, t.hashValid, t.allScalar, t.sameImageMatrix, t.imageMatrix,
                                        t.geometry, {0, 0, 50, 50}, CItemShape(region, {a->id, bare->id}, 1, false),
                                        stack, kRes);
        };
    };
    const shared_ptr<IDOMGroup> plain = IDOMGroup::create(f(), CMatrix(), nullptr);
    // A tree grown into a transparency group of its own has no parent to go back to.
    const shared_ptr<IDOMGroup> lone =
        IDOMTransparencyGroup::create(f(), CMatrix(), nullptr, 1.0f, nullptr, 1, nullptr, false, false);
    struct CCase {
        const char* what;
        std::function<void()> call;
        int code;
        const char* place;
        // Compared with the line carried by the error itself, so these numbers are part of what
        // callers see and have to survive a reordering of the renderer's code.
        int line;
    };
    const CCase cases[] = {
        {"no root", tree(nullptr, {a}), 16, kRendererPlace, 4015},
        {"pop at the root", tree(plain, {a, CPopGroupStackEntry::create(false)}), 99, kRendererPlace, 4063},
        {"pop of a group without parent", tree(lone, {CPopGroupStackEntry::create(false)}), 99, kRendererPlace, 4065},
        {"entry of another kind", tree(plain, {makeObject<CStrangeEntry>()}), 99, kRendererPlace, 4137},
        {"painting entry without geometry", tree(plain, {bare}), 16, kRendererPrivPlace, 626},
        {"push left open", tree(plain, {push(), a}), 99, kRendererPlace, 4146},
        {"accumulate nothing", [] { CGeometry chain; CItemGeometry::accumulate(nullptr, chain); }, 16,
         kRendererPrivPlace, 777},
        {"chain holds nothing", [] { CItemGeometry::chainContains(rectItem(0, 0, 1, 1), nullptr); }, 16,
         kRendererPrivPlace, 594},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CRendererError e = rendererError(c.call);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.place, c.place);
        EXPECT_EQ(e.line, c.line);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
