// The form unpacker: form instances replaced by containers of copies of
// their form's children.
#include "formunpacker.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// A new transform for each call, so nothing one walk leaves in it can reach the next.
shared_ptr<IFormUnpackerTransform> unpacker() { return IFormUnpackerTransform::create(root(), nullptr); }

const CTransformMatrix<double> kM(2, 0, 0, 2, 10, 20);
const CTransformMatrix<double> kN(1, 0, 0, 1, 5, 7);

// A form of one red square with the given transform, its bounds clipped to (0, 0, 30, 40).
shared_ptr<IDOMForm> squareForm(const CTransformMatrix<double>& n) {
    shared_ptr<IDOMForm> fm = IDOMForm::create(f(), n, RectTmpl<double>(0, 0, 30, 40), nullptr);
    // The square is 50 by 50 and the form's bounds 30 by 40, so a clip taken from the content
    // instead of the bounds would show up in clipBox.
    fm->appendChild(path(solid({1, 0, 0}), {0, 0, 50, 50}));
    return fm;
}

shared_ptr<IDOMFormInstance> instanceOf(const shared_ptr<IDOMForm>& fm) { return IDOMFormInstance::create(f(), fm, kM); }

// Without a clip the box keeps its default value, so a missing clip shows up as an unequal
// rectangle and not as a null dereference.
RectTmpl<double> clipBox(const shared_ptr<IDOMGroup>& g) {
    RectTmpl<double> box;
    if (g->getClip()) g->getClip()->getBounds(box, true);
    return box;
}

// Each row puts one instance into a holder group, walks the holder and checks what stands in the
// instance's place. With an inner group the form's transform and clip sit there; otherwise the
// container itself carries both.
TEST(FormUnpacker, EdgeCases) {
    struct Case {
        const char* name;
        CTransformMatrix<double> n;
        float opacity;
        int32_t blend;
        bool mask;
        int32_t containerType;
        CTransformMatrix<double> containerTransform;
        bool inner;  // the form's transform on an inner group
    };
    // preMultiply changes the matrix it is called on, and kM is constant and shared with
    // instanceOf, so the product is built on a copy.
    CTransformMatrix<double> nm = kM;
    nm.preMultiply(kN);
    const std::vector<Case> cases = {
        {"identity form transform", {}, 1.0f, 1, false, eDOMGroupNode, kM, false},
        {"N not identity, no mask: folded", kN, 1.0f, 1, false, eDOMGroupNode, nm, false},
        {"opacity 0.5: a canvas, folded", kN, 0.5f, 1, false, eDOMCanvasNode, nm, false},
        {"N not identity with a mask: canvas over an inner group", kN, 1.0f, 1, true, eDOMCanvasNode, kM, true},
        {"identity with a mask: folded", {}, 1.0f, 1, true, eDOMCanvasNode, kM, false},
        {"Multiply with a mask: a transparency group", kN, 0.7f, 2, true, eDOMTransparencyGroupNode, kM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMForm> fm = squareForm(c.n);
        shared_ptr<IDOMFormInstance> fi = instanceOf(fm);
        fi->setOpacity(c.opacity);
        fi->setBlendMode(c.blend);
        shared_ptr<IDOMBrush> mask = solid({0.5f, 0.5f, 0.5f});
        if (c.mask) fi->setSoftMask(mask);
        shared_ptr<IDOMGroup> holder = group({fi});
        CWalked w = walk(*unpacker(), holder);
        EXPECT_TRUE(w.changed);
        const auto children = kids(holder);
        ASSERT_EQ(children.size(), 1u);
        auto k = objectCast<IDOMGroup>(children[0]);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->getNodeType(), c.containerType);
        EXPECT_EQ(k->getTransform(), c.containerTransform);
        // Opacity, blend mode and mask are checked where the container can be seen as a
        // transparency group; the node type compared above already fixes which kind of container
        // the row must give.
        if (auto t = objectCast<IDOMTransparencyGroup>(k)) {
            EXPECT_EQ(t->getOpacity(), c.opacity);
            EXPECT_EQ(t->getBlendMode(), c.blend);
            // Compared by address: the container has to hold the very brush that was set on the
            // instance.
            EXPECT_EQ(t->getSoftMask().get(), c.mask ? mask.get() : nullptr);
        }
        shared_ptr<IDOMGroup> target = k;
        if (c.inner) {
            // The outer container must stay unclipped, because the clip is in form space and
            // belongs below the form's own transform, on the inner group.
            EXPECT_FALSE(k->getClip());
            const auto inner = kids(k);
            ASSERT_EQ(inner.size(), 1u);
            target = objectCast<IDOMGroup>(inner[0]);
            ASSERT_TRUE(target);
            EXPECT_EQ(target->getTransform(), c.n);
        }
        // The form's extent, in form space.
        EXPECT_EQ(clipBox(target), RectTmpl<double>(0, 0, 30, 40));
        const auto copies = kids(target);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(copies[0].get(), fm->getFirstChild().get()) << "a copy, not the form's own child";
        EXPECT_EQ(copies[0]->getNodeType(), eDOMPathNode);
    }
}

TEST(FormUnpacker, InstancesWithoutFormAndCopiesOfTheirOwn) {
    // No form (a record without one): removed.
    IDOMFormInstance::Data d;
    // Data is left at its defaults, which gives an instance whose getForm is null. Walked as the
    // root, its removal shows as a null result together with the changed flag.
    shared_ptr<IDOMFormInstance> empty = createInstance<IDOMFormInstance>(f(), DOMClassID::CDOMFormInstance, &d);
    ASSERT_TRUE(empty);
    ASSERT_FALSE(empty->getForm());
    CWalked w = walk(*unpacker(), empty);
    EXPECT_TRUE(w.changed);
    EXPECT_FALSE(w.result);

    // Two instances of one form: independent copies.
    shared_ptr<IDOMForm> fm = squareForm({});
    shared_ptr<IDOMGroup> holder = group({instanceOf(fm), instanceOf(fm)});
    EXPECT_TRUE(walk(*unpacker(), holder).changed);
    const auto containers = kids(holder);
    ASSERT_EQ(containers.size(), 2u);
    const auto a = kids(containers[0]), b = kids(containers[1]);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].get(), b[0].get());
    EXPECT_EQ(kids(fm).size(), 1u) << "the form keeps its content";

    // A form inside a form is unpacked as well.
    shared_ptr<IDOMForm> outer = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 100, 100), nullptr);
    // The inner instance reaches the tree as part of the outer form's copied content, so the same
    // walk has to unpack what it has just put in.
    outer->appendChild(instanceOf(squareForm({})));
    shared_ptr<IDOMGroup> nested = group({instanceOf(outer)});
    EXPECT_TRUE(walk(*unpacker(), nested).changed);
    DOMNodeVector left;
    nested->findChildrenOfType(eDOMFormInstanceNode, left, true);
    EXPECT_TRUE(left.empty());
}

TEST(FormUnpacker, OnlyFlaggedInstances) {
    shared_ptr<IFormUnpackerTransform> t = unpacker();
    auto* priv = dynamic_cast<ITransformPriv*>(t.get());
    ASSERT_TRUE(priv);
    const uint64_t before = dynamic_cast<CTransformCommon<IFormUnpackerTransform>*>(t.get())->getIdentityHash();
    // The identity hash is read before and after this one call on the same object, so the option
    // is the sole difference between the two values.
    t->setOnlyFlaggedInstances(true);
    const uint64_t after = dynamic_cast<CTransformCommon<IFormUnpackerTransform>*>(t.get())->getIdentityHash();
    EXPECT_NE(before, after) << "the option changes every cache key";

    shared_ptr<IDOMFormInstance> plain = instanceOf(squareForm({})), flagged = instanceOf(squareForm({}));
    // Both bits are set on this instance and neither on the plain one. Afterwards bit 8 must be
    // found on the replacement and bit 9 must be gone.
    flagged->getFlags()->setFlag(9, true);
    flagged->getFlags()->setFlag(8, true);
    shared_ptr<IDOMGroup> holder = group({plain, flagged});
    EXPECT_TRUE(walk(*t, holder).changed);
    const auto children = kids(holder);
    ASSERT_EQ(children.size(), 2u);
    // The cast brings both pointers to the same base type, so the comparison shows that the
    // unflagged instance itself is still in its place.
    EXPECT_EQ(children[0].get(), static_cast<IDOMNode*>(plain.get()));
    EXPECT_EQ(children[1]->getNodeType(), eDOMGroupNode);
    EXPECT_TRUE(children[1]->getFlags()->getFlag(8)) << "bit 8 goes with the content";
    EXPECT_FALSE(children[1]->getFlags()->getFlag(9));
}

TEST(FormUnpacker, HostileAndAbort) {
    // A form that draws itself stops at the walk's bound.
    shared_ptr<IDOMForm> self = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 10, 10), nullptr);
    // The form now holds an instance that refers back to the form, so unpacking would go on for
    // ever without a limit.
    self->appendChild(instanceOf(self));
    CCaught e = caught([&] { walk(*unpacker(), group({instanceOf(self)})); });
    EXPECT_EQ(e.code, KPL_ERR_GENERAL);
    self->extractChild(nullptr);  // break the cycle for the release
    // Forms nested past the bound.
    shared_ptr<IDOMForm> deep = squareForm({});
    // Each round wraps the previous form in a new one, ending 1100 forms above the square's own.
    // No form repeats, so the error has to come from depth alone.
    for (int i = 0; i < 1100; ++i) {
        shared_ptr<IDOMForm> up = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 10, 10), nullptr);
        up->appendChild(instanceOf(deep));
        deep = up;
    }
    e = caught([&] { walk(*unpacker(), group({instanceOf(deep)})); });
    EXPECT_EQ(e.code, KPL_ERR_GENERAL);
    EXPECT_EQ(e.text, "Content nested too deeply");

    // The second argument is the abort object, which unpacker() leaves null; the abort must leave
    // the walk as an error with its own code.
    shared_ptr<IFormUnpackerTransform> aborting = IFormUnpackerTransform::create(root(), makeObject<CTestAbort>(1));
    EXPECT_EQ(caught([&] { walk(*aborting, instanceOf(squareForm({}))); }).code, KPL_ERR_JOB_ABORTED);
}

}  // namespace
}  // namespace TulnOrvo::test
