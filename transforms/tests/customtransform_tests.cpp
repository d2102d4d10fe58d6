// Custom transforms: defaults that equal the template's, overrides that see
// what the walk reaches, defaults reached through the transform coming back
// to the implementation, identities of their own, and the errors.
#include "domdump.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using IImplementation = ICustomTransform::IImplementation;

// Drives custom transforms through walks and direct calls, with small implementations that count
// or record which of their methods are reached. An implementation can run the default in two ways:
// by calling the base class method, handing on the generic argument, or by calling the generic
// object itself with null in that place. The implementation is passed as a plain pointer to an
// object on the test's stack, so it is declared before the transform and outlives it.
shared_ptr<ICustomTransform> custom(IImplementation* impl, const shared_ptr<IAbort>& abort = nullptr) {
    return ICustomTransform::create(root(), impl, abort, false, false, false, false, false, false, false, false);
}

// Everything a default walk handles: solid colours in paths, glyph runs,
// groups, forms, visual and tiling content and soft masks, and gradients.
shared_ptr<IDOMFixedPage> samplePage() {
    shared_ptr<IDOMTransparencyGroup> maskGroup =
        IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, 1, rgb(), true, false);
    maskGroup->appendChild(path(solid({0.5f, 0.5f, 0.5f})));
    // The mask is hung on a path with a null brush, so the gray inside the mask group is the only
    // solid colour which that path adds.
    shared_ptr<IDOMBrush> mask = IDOMSoftMaskBrush::create(f(), maskGroup, 0, {}, nullptr, nullptr);
    return page({path(solid({1, 0, 0})), glyphs(solid({0, 1, 0}), type3Font({path(solid({0, 0, 1}))})),
                 group({path(solid({1, 1, 0}), {0, 0, 10, 10}, solid({0, 1, 1}))}),
                 IDOMFormInstance::create(f(), form({path(solid({1, 0, 1}))}), {}),
                 path(visualBrush(visualRoot({path(solid({0.2f, 0.2f, 0.2f}))}))),
                 path(tiling(path(solid({0.3f, 0.3f, 0.3f})))), path(nullBrush(), {0, 0, 5, 5}, nullptr, mask),
                 path(linear({colour({1, 0, 0}), colour({0, 0, 1})}))});
}
// One each from the mask group, the first path, the glyph run, the form, the visual content and
// the tiling content, and two from the grouped path, whose fill and stroke both count: 6 + 2 = 8.
// Update this when the sample page changes.
constexpr int kSolidsOfSamplePage = 8;  // the Type 3 glyph's is not reached

TEST(CustomTransform, OverridingNothingGivesTheTemplatesResults) {
    IImplementation nothing;
    shared_ptr<ICustomTransform> t = custom(&nothing);
    // The flags of creation: every change but Type 3 fonts.
    shared_ptr<CTestTransform> same = testTransform([](CTestTransform& x) {
        x.changesColors = x.changesColorSpaces = x.changesImages = x.changesOpenTypeFonts = true;
        x.changesLinearGradients = x.changesRadialGradients = x.changesImageBrushes = x.changesShadings = true;
    });
    shared_ptr<IDOMFixedPage> a = samplePage();
    // The second walk needs its own deep copy, because a walk may edit the tree it is given and
    // the two results must not influence each other.
    shared_ptr<IDOMFixedPage> b = objectCast<IDOMFixedPage>(a->cloneDeep(f()));
    // Taken before the walk for the same reason: afterwards the source page may no longer show its
    // first state.
    const std::string before(dumpDOMTree(a.get()).c_str());
    CWalked x = walk(*t, a), y = walk(*same, b);
    EXPECT_EQ(x.changed, y.changed);
    // The flag reports replaced objects, not different content, which is why it can be true while
    // the dump still equals the one taken before.
    EXPECT_TRUE(x.changed);  // the gradient comes back as a copy
    EXPECT_EQ(std::string(dumpDOMTree(x.result.get()).c_str()), std::string(dumpDOMTree(y.result.get()).c_str()));
    EXPECT_EQ(std::string(dumpDOMTree(x.result.get()).c_str()), before);
    // Type 3 fonts never reach the hook.
    EXPECT_EQ(std::count(same->calls.begin(), same->calls.end(), "Type3Font"), 0);
}

TEST(CustomTransform, AnOverrideSeesEverySolidBrushTheWalkReaches) {
    struct CSolids : IImplementation {
        int seen = 0;
        void transformSolidColorBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                      const shared_ptr<IDOMSolidColorBrush>& brush,
                                      const CTransformState& state) override {
            ++seen;
            // The qualified call runs the base default without virtual dispatch; a plain call
            // would enter this override again without end. The generic argument must be passed on,
            // since the default needs it.
            IImplementation::transformSolidColorBrush(out, generic, brush, state);
        }
    } impl;
    shared_ptr<ICustomTransform> t = custom(&impl);
    walk(*t, samplePage());
    EXPECT_EQ(impl.seen, kSolidsOfSamplePage);
}

TEST(CustomTransform, DefaultsReachedThroughTheTransformComeBack) {
    // Records the order in which the defaults come back. A default called on the generic object
    // runs in the transform, and when it hands the brush or node on under a more general type,
    // that step arrives here as a new call.
    struct CRecorder : IImplementation {
        std::vector<std::string> seen;
        void transformRadialGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                          const shared_ptr<IDOMRadialGradientBrush>& b,
                                          const CTransformState& s) override {
            seen.push_back("radial");
            // The generic object is itself the default, so it gets null as its own generic
            // argument.
            generic->transformRadialGradientBrush(out, nullptr, b, s);
        }
        void transformGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                    const shared_ptr<IDOMGradientBrush>& b, const CTransformState& s) override {
            seen.push_back("gradient");
            generic->transformGradientBrush(out, nullptr, b, s);
        }
        void transformCanvas(shared_ptr<IDOMNode>& out, IImplementation* generic,
                             const shared_ptr<IDOMCanvas>& c, bool* changed, bool walk,
                             const CTransformState& s) override {
            seen.push_back("canvas");
            // Kept only to compare addresses later; the test's own pointer holds the canvas alive
            // during the walk.
            canvas = c.get();
            generic->transformCanvas(out, nullptr, c, changed, walk, s);
        }
        void transformTransparencyGroup(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                        const shared_ptr<IDOMTransparencyGroup>& g, bool* changed, bool walk,
                                        const CTransformState& s) override {
            // The canvas arrives a second time as the same object, now seen as a transparency
            // group; the address tells it apart from a real group.
            seen.push_back(g.get() == canvas ? "canvas as group" : "group");
            // Here the base default is used instead, and it goes on to the children, which is how
            // the path's radial brush is reached.
            IImplementation::transformTransparencyGroup(out, generic, g, changed, walk, s);
        }
        const IDOMCanvas* canvas = nullptr;
    } impl;
    shared_ptr<ICustomTransform> t = custom(&impl);
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas);
    canvas->appendChild(path(radial({colour({1, 0, 0}), colour({0, 0, 1})})));
    walk(*t, canvas);
    // The canvas default leads to the group hook, the group's walk to the radial fill, and the
    // radial default to the general gradient hook.
    EXPECT_EQ(impl.seen, (std::vector<std::string>{"canvas", "canvas as group", "radial", "gradient"}));
}

TEST(CustomTransform, TwoInstancesNeverShareCachedResults) {
    // Both transforms share this implementation as well, so its counter adds up the calls of the
    // two.
    struct CCounter : IImplementation {
        int gradients = 0;
        void transformLinearGradientBrush(shared_ptr<IDOMBrush>& out, IImplementation* generic,
                                          const shared_ptr<IDOMLinearGradientBrush>& b,
                                          const CTransformState& s) override {
            ++gradients;
            IImplementation::transformLinearGradientBrush(out, generic, b, s);
        }
    } impl;
    shared_ptr<ICustomTransform> one = custom(&impl), two = custom(&impl);
    shared_ptr<CTransformCache> shared = makeObject<CTransformCache>();
    // The cache must be initialised before the transforms receive it. Both get the same one, so
    // only their identities can keep the entries apart.
    shared->init(kTransformCacheCost, f());
    dynamic_cast<ITransformPriv*>(one.get())->setTransformCache(shared);
    dynamic_cast<ITransformPriv*>(two.get())->setTransformCache(shared);
    shared_ptr<IDOMBrush> g = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    shared_ptr<IDOMBrush> out;
    // The first round misses twice and calls the implementation twice; the second round finds both
    // entries. With a common identity there would be one call and three hits.
    for (int i = 0; i < 2; ++i) {
        one->transformBrush(out, g, eBrushUsageFill, CTransformState());
        two->transformBrush(out, g, eBrushUsageFill, CTransformState());
    }
    // Each instance transformed it once, then found its own result.
    EXPECT_EQ(impl.gradients, 2);
    EXPECT_EQ(shared->getHits(), 2u);
}

TEST(CustomTransform, Errors) {
    IImplementation nothing;
    // The error must carry the place of the custom transform, which shows that the null is refused
    // there and not deeper in the walk.
    const CCaught noImpl = caught([] { custom(nullptr); });
    EXPECT_EQ(noImpl.code, 16);
    EXPECT_EQ(noImpl.place, "transforms\\customtransform");
    // Here the implementation is valid and the first argument is null, so this checks the other
    // precondition of creation.
    EXPECT_EQ(caught([&] { ICustomTransform::create(nullptr, &nothing, nullptr, false, false, false, false, false,
                                                    false, false, false); })
                  .code,
              16);
    // An abort noticed when forwarding.
    shared_ptr<ICustomTransform> stopped = custom(&nothing, makeObject<CTestAbort>(1));
    const CCaught abort = caught([&] { walk(*stopped, group()); });
    EXPECT_EQ(abort.code, 15);
    EXPECT_EQ(abort.place, "transforms\\customtransform");
    // A base-class default without a generic implementation.
    shared_ptr<IDOMColor> out;
    // Called directly, outside a transform, the base default has no generic object to forward to
    // and reports 16 instead of using the null.
    EXPECT_EQ(caught([&] { nothing.transformColor(out, nullptr, colour({1, 0, 0}), CTransformState()); }).code, 16);
    EXPECT_EQ(caught([&] { nothing.transformAnnotation(nullptr, nullptr); }).code, 16);
    // The generic annotation default with no annotation: the template's error.
    struct CAnnotating : IImplementation {
        void transformGroup(shared_ptr<IDOMNode>&, IImplementation* generic, const shared_ptr<IDOMGroup>&, bool*, bool,
                            const CTransformState&) override {
            // This time a generic object exists, so the call gets through to the template, and the
            // null annotation is what fails.
            generic->transformAnnotation(nullptr, nullptr);
        }
    } annotating;
    const CCaught noAnnotation = caught([&] { walk(*custom(&annotating), group()); });
    // Code 2 with the template's place, against 16 above, tells the two null cases apart.
    EXPECT_EQ(noAnnotation.code, 2);
    EXPECT_EQ(noAnnotation.place, "transforms\\transformspriv");
}

}  // namespace
}  // namespace TulnOrvo::test
