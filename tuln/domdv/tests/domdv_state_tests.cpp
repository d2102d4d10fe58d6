// The state stack against save and restore with entries of other kinds on
// it (text objects and marked content, as fakes of their own entries), and the properties stamped on new nodes.
#include <gtest/gtest.h>

#include "domclassids.h"
#include "domdvstate.h"
#include "domdvtest.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;
using TulnOrvo::CDomDvInstance;
using TulnOrvo::DomDvMatrix;

// An entry that collects into a group and hands its children on.
template <class Base, int Kind>
class CFakeState : public Base {
public:
    explicit CFakeState(IKPLClassFactory* f) : m_factory(f), m_group(IDOMGroup::create(f, {}, nullptr)) {}
    void finishInto(const shared_ptr<IDOMNode>& parent) override {
        // Marked content keeps a group of its own in the tree.
        if (Kind == TulnOrvo::eDomDvMarkedContentState) {
            parent->appendChild(m_group);
        } else {
            while (shared_ptr<IDOMNode> c = m_group->extractChild(nullptr)) parent->appendChild(c);
        }
        m_group.reset();
    }
    int32_t getKind() const override { return Kind; }
    shared_ptr<IDOMNode> getContainer() override { return m_group; }

protected:
    IKPLClassFactory* m_factory;
    shared_ptr<IDOMGroup> m_group;
};

// A text entry that only collects: the restore sees its kind.
class CText : public CFakeState<TulnOrvo::IDomDvTextState, TulnOrvo::eDomDvTextState> {
public:
    using CFakeState::CFakeState;
    bool isContinuation() const override { return false; }
    void beginInvisible() override {}
    void endInvisible() override {}
    bool isMarkedContentEndDeferred() const override { return false; }
    void deferMarkedContentEnd() override {}
    bool takeDeferredMarkedContent(TulnOrvo::DomDvMarkedContentRecord&) override { return false; }
    void deferMarkedContentBegin(const TulnOrvo::DomDvMarkedContentRecord*) override {}
    shared_ptr<TulnOrvo::IDomDvTextState> makeContinuation() override { return makeObject<CText>(m_factory); }
    void addGlyphRun(const shared_ptr<IDOMFont>&, const shared_ptr<IGlyphsClusters>&, bool, const shared_ptr<IDOMBrush>&,
                     const DomDvMatrix&, const PointTmpl<double>&, const PointTmpl<double>&) override {}
    void moveContentTo(const shared_ptr<TulnOrvo::IDomDvState>&) override {}
};

class CMarkedContent : public CFakeState<TulnOrvo::IDomDvMarkedContentState, TulnOrvo::eDomDvMarkedContentState> {
public:
    using CFakeState::CFakeState;
    shared_ptr<TulnOrvo::IDomDvMarkedContentState> makeContinuation() override {
        return makeObject<CMarkedContent>(m_factory);
    }
};

class DomDvStateStack : public ::testing::Test {
protected:
    void SetUp() override {
        job.beginPage();
        b = job.builder();
    }
    int restore(int32_t forced) { return job.control(34, &forced, sizeof forced); }

    DomDvJob job{200, 100};
    CDomDvInstance* b = nullptr;
};

TEST_F(DomDvStateStack, ARestoreDoesNotCloseAnOpenTextObjectUnlessForced) {
    job.run("gsave");
    b->pushState(makeObject<CText>(job.root().get()));
    job.run("1 1 1 1 rectfill");
    // The restore meets the text entry: undefined, and the stack stays.
    job.run("grestore");
    EXPECT_NE(job.messages().find("undefined"), std::string::npos) << job.messages();
    EXPECT_EQ(b->getStateCount(), 3u);
    EXPECT_EQ(b->topState()->getKind(), TulnOrvo::eDomDvTextState);
    // A forced restore (the end of a form or glyph procedure) closes it.
    EXPECT_EQ(restore(1), 0);
    EXPECT_EQ(b->getStateCount(), 1u);
    EXPECT_EQ(content(job.endPage()),
              "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
}

TEST_F(DomDvStateStack, EntriesDirectlyAboveTheRestoredLevelStay) {
    job.run("gsave");
    b->pushState(makeObject<CText>(job.root().get()));
    job.run("gsave 1 1 1 1 rectfill grestore");
    EXPECT_EQ(b->getStateCount(), 3u);
    EXPECT_EQ(b->topState()->getKind(), TulnOrvo::eDomDvTextState);
    job.run("2 2 1 1 rectfill");
    b->popState();
    job.run("grestore");
    EXPECT_EQ(b->getStateCount(), 1u);
    EXPECT_EQ(content(job.endPage()),
              "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "Path fill=SolidColor(DeviceGray) data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
}

TEST_F(DomDvStateStack, MarkedContentSurvivesARestoreAsAContinuation) {
    job.run("gsave");
    b->pushState(makeObject<CMarkedContent>(job.root().get()));
    job.run("1 1 1 1 rectfill grestore");
    // The sequence was split: what it collected is placed, a continuation collects on.
    ASSERT_EQ(b->getStateCount(), 2u);
    EXPECT_EQ(b->topState()->getKind(), TulnOrvo::eDomDvMarkedContentState);
    job.run("2 2 1 1 rectfill");
    b->popState();
    EXPECT_EQ(content(job.endPage()),
              "Group\n"
              "  Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
              "Group\n"
              "  Path fill=SolidColor(DeviceGray) data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
}

// An EMC inside a Type 3 glyph procedure painted in place, with marked
// content open below it on the page: the procedure's own entry stays and the
// page's marked content goes on (refusing it would lose the page).
TEST_F(DomDvStateStack, AnEmcThatWouldCloseMarkedContentBelowAnotherEntryChangesNothing) {
    b->pushState(makeObject<CMarkedContent>(job.root().get()));
    job.run("gsave");
    b->beginBuildcharType3Glyph();
    const size_t depth = b->getStateCount();
    b->endMarkedContent();
    ASSERT_EQ(b->getStateCount(), depth);
    EXPECT_EQ(b->topState()->getKind(), TulnOrvo::eDomDvBuildcharType3GlyphState);
    b->endBuildcharType3Glyph();
    job.run("grestore");
    b->endMarkedContent();
    EXPECT_EQ(b->getStateCount(), 1u);
}

TEST_F(DomDvStateStack, ALevelSavedWithoutNoticeGetsItsEntry) {
    // Two saves of which the device heard only the second.
    GsState* gs = gsCurrent(job.ctx());
    job.run("gsave");
    b->popState();
    ASSERT_EQ(b->getStateCount(), 1u);
    job.run("gsave");
    EXPECT_EQ(b->getStateCount(), 3u);
    EXPECT_EQ(b->findTopGState()->getGStateLevel(), int32_t(gsCurrent(job.ctx())->nesting));
    (void)gs;
    job.run("grestore grestore");
    EXPECT_EQ(b->getStateCount(), 1u);
    EXPECT_TRUE(job.endPage());
}

TEST_F(DomDvStateStack, NewNodesCarryTheGraphicsStatesProperties) {
    GsState* gs = gsCurrent(job.ctx());
    job.run("0.5 setflat 1 1 1 1 rectfill 1 setflat");
    const VmValue before = gs->intent;
    gs->intent = nameSystem(job.ctx(), SN_Saturation);
    job.run("2 2 1 1 rectfill");
    gs->intent = nameFromCString(job.ctx(), "Foo");
    job.run("3 3 1 1 rectfill");
    gs->intent = before;
    job.run("true setoverprint 4 4 1 1 rectfill false setoverprint");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    DOMNodeVector paths;
    page->findChildrenOfType(eDOMPathNode, paths, false);
    ASSERT_EQ(paths.size(), 4u);
    PValue v;
    EXPECT_TRUE(paths[0]->getProperty("Flatness", v));
    EXPECT_EQ(v.getDouble(), 0.5);
    EXPECT_FALSE(paths[1]->getProperty("Flatness", v) && !v.isEmpty());
    EXPECT_EQ(dynamic_cast<IDOMPathNode*>(paths[1].get())->getRenderingIntent(), 2);
    EXPECT_EQ(dynamic_cast<IDOMPathNode*>(paths[2].get())->getRenderingIntent(), -1);
    auto* op = dynamic_cast<IDOMPathNode*>(paths[3].get());
    EXPECT_TRUE(op->getFillOverprint());
    EXPECT_TRUE(op->getStrokeOverprint());
    EXPECT_FALSE(dynamic_cast<IDOMPathNode*>(paths[0].get())->getFillOverprint());
}

// A stroke's node keeps the graphics state's stroke adjustment in its own
// field; "snaps to device pixels" stays off.
TEST_F(DomDvStateStack, StrokesCarryTheStrokeAdjustment) {
    job.run("true setstrokeadjust 1 1 moveto 5 5 lineto stroke false setstrokeadjust 2 2 moveto 6 6 lineto stroke");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    DOMNodeVector paths;
    page->findChildrenOfType(eDOMPathNode, paths, false);
    ASSERT_EQ(paths.size(), 2u);
    auto* on = dynamic_cast<IDOMPathNode*>(paths[0].get());
    auto* off = dynamic_cast<IDOMPathNode*>(paths[1].get());
    ASSERT_TRUE(on && off);
    EXPECT_TRUE(on->getStrokeAdjust());
    EXPECT_FALSE(off->getStrokeAdjust());
    EXPECT_FALSE(on->getSnapsToDevicePixels());
    EXPECT_FALSE(off->getSnapsToDevicePixels());
}

// The version is the PDF file's: content run without one has none to give.
TEST_F(DomDvStateStack, ThePdfVersionNeedsAPdfFile) {
    const auto kept = TulnOrvo::CDomDevice::pdfVersionOf;
    TulnOrvo::CDomDevice::pdfVersionOf = nullptr;
    int code = 0;
    try {
        job.device()->getPdfVersion();
    } catch (const IKPLError& e) {
        code = e.getErrorCode();
    }
    TulnOrvo::CDomDevice::pdfVersionOf = kept;
    EXPECT_EQ(code, KPL_ERR_UNDEFINED);
    EXPECT_EQ(job.device()->getPdfVersion(), 1.7f);
}

TEST_F(DomDvStateStack, BlackPointCompensationComesWithPdf2) {
    VmValue on = nameSystem(job.ctx(), SN_ON);
    EXPECT_EQ(job.control(0x10604, &on, sizeof on), 0);
    job.run("1 1 1 1 rectfill");
    const auto kept = TulnOrvo::CDomDevice::pdfVersionOf;
    TulnOrvo::CDomDevice::pdfVersionOf = [](VmContext*) { return 2.0f; };
    job.run("2 2 1 1 rectfill");
    TulnOrvo::CDomDevice::pdfVersionOf = kept;
    VmValue foo = nameFromCString(job.ctx(), "Foo");
    EXPECT_EQ(job.control(0x10604, &foo, sizeof foo), 0);
    EXPECT_EQ(job.device()->getBlackPointCompensation(), 1);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    DOMNodeVector paths;
    page->findChildrenOfType(eDOMPathNode, paths, false);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(dynamic_cast<IDOMPathNode*>(paths[0].get())->getBlackPointCompensation(), -1);
    EXPECT_EQ(dynamic_cast<IDOMPathNode*>(paths[1].get())->getBlackPointCompensation(), 1);
}

}  // namespace

namespace {

TEST_F(DomDvStateStack, TransferFunctionsBecomeNodePropertiesOnceConverted) {
    static shared_ptr<IDOMFunction> made;
    made = createInstance<IDOMExponentialFunction>(job.root().get(), DOMClassID::CDOMExponentialFunction);
    IDOMExponentialFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = 1;
    ASSERT_TRUE(made && made->init(d));
    // A plain procedure converts to nothing: no property. {} is the
    // identity, which the interpreter keeps as no function at all.
    job.run("{0.5 mul} settransfer {} setblackgeneration 1 1 1 1 rectfill");
    const auto kept = TulnOrvo::CDomDevice::functionFromObject;
    TulnOrvo::CDomDevice::functionFromObject = [](TulnOrvo::CDomDevice*, VmValue) { return made; };
    job.run("2 2 1 1 rectfill");
    TulnOrvo::CDomDevice::functionFromObject = kept;
    shared_ptr<IDOMFixedPage> page = job.endPage();
    std::string names;
    for (int i = 0; i < 2; ++i) {
        shared_ptr<IInputEnumRC<KPLSysString>> e = domdvtest::pathNode(page, i)->enumerateProperties();
        KPLSysString n;
        while (e && e->getNext(&n)) names += std::string(n) + " ";
        names += "|";
    }
    EXPECT_EQ(names, "RenderingIntent |TR0 TR1 TR2 TR3 RenderingIntent |");
    PValue v;
    domdvtest::pathNode(page, 1)->getProperty("TR0", v);
    EXPECT_EQ(v.getObject().get(), dynamic_cast<IKPLObject*>(made.get()));
    made.reset();
}

}  // namespace

namespace {

// The interpreter's serial counter is shared by every context of the
// process: a restore whose graphics state got a serial this context did not
// draw last is still the restore of that level.
TEST_F(DomDvStateStack, ARestoreFindsItsLevelWhateverSerialOtherContextsDrew) {
    job.run("gsave 10 10 50 50 rectclip 1 1 1 1 rectfill");
    auto bottom = objectCast<TulnOrvo::IDomDvGState>(b->getState(0));
    ASSERT_TRUE(bottom);
    bottom->setGStateId(bottom->getGStateId() + 1000);
    // Another context draws serials meanwhile.
    DomDvJob other{50, 50};
    other.run("gsave gsave grestore grestore");
    job.run("grestore");
    EXPECT_EQ(job.messages().find("Error"), std::string::npos) << job.messages();
    EXPECT_EQ(b->getStateCount(), 1u);
    EXPECT_EQ(bottom->getGStateId(), gsCurrent(job.ctx())->serial);
    EXPECT_TRUE(job.endPage());
}

}  // namespace

namespace {

// The clip entry on top after a clip; its container is where the marks under the clip go.
TulnOrvo::CDomDvClipState* topClip(CDomDvInstance* b) {
    auto* clip = dynamic_cast<TulnOrvo::CDomDvClipState*>(b->topState().get());
    EXPECT_TRUE(clip);
    return clip;
}

// A lone node takes the clip when its render transform can be inverted;
// otherwise (determinant 0) the clipped group is placed.
TEST_F(DomDvStateStack, ALoneNodeTakesTheClipOnlyWhenItsTransformInverts) {
    struct Case {
        const char* name;
        DomDvMatrix transform;
        bool clipMoved;
    };
    const Case cases[] = {
        {"identity", DomDvMatrix(), true},
        {"scaled", DomDvMatrix(2, 0, 0, 2, 10, 0), true},
        {"singular", DomDvMatrix(1, 2, 2, 4, 0, 0), false},
    };
    IKPLClassFactory* f = job.root().get();
    const float level = 0.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        job.run("gsave 10 10 50 50 rectclip");
        TulnOrvo::CDomDvClipState* clip = topClip(b);
        ASSERT_TRUE(clip);
        shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(
            f, IDOMPathGeometry::createFromRect(f, {0, 0, 5, 5}, true, {}),
            IDOMSolidColorBrush::create(f, job.device()->getDeviceGray(), 1.0f, &level), {}, nullptr, 1.0f, 1, 0);
        path->setTransform(c.transform);
        clip->getContainer()->appendChild(path);
        auto* container = dynamic_cast<IDOMGroup*>(clip->getContainer().get());
        ASSERT_TRUE(container && container->getClip());
        const DomDvMatrix g = container->getClip()->getTransform();
        shared_ptr<IDOMGroup> parent = IDOMGroup::create(f, {}, nullptr);
        clip->finishInto(parent);
        shared_ptr<IDOMNode> placed = parent->getFirstChild();
        ASSERT_TRUE(placed);
        EXPECT_FALSE(placed->getNextSibling());
        if (c.clipMoved) {
            auto* p = dynamic_cast<IDOMPathNode*>(placed.get());
            ASSERT_TRUE(p);
            EXPECT_NE(p, path.get());  // a clone is placed
            ASSERT_TRUE(p->getClip());
            DomDvMatrix inverse = c.transform;
            ASSERT_TRUE(inverse.invert());
            // The clip geometry's transform followed by the inverse of the node's.
            EXPECT_TRUE(p->getClip()->getTransform() == DomDvMatrix::product(g, inverse));
        } else {
            EXPECT_EQ(placed->getNodeType(), eDOMGroupNode);
            EXPECT_EQ(placed->getFirstChild().get(), path.get());
        }
        job.run("grestore");
    }
}

// A copy of a clip entry holds one more reference to the same shape and an
// empty container with the same clip.
TEST_F(DomDvStateStack, ACopyOfAClipEntryKeepsTheShapeAndTheClip) {
    job.run("gsave 10 10 50 50 rectclip 1 1 1 1 rectfill");
    TulnOrvo::CDomDvClipState* clip = topClip(b);
    ASSERT_TRUE(clip);
    ShapeObj* shape = clip->getClipShape();
    const int32_t refs = shape->h.refs;
    {
        shared_ptr<TulnOrvo::IDomDvGState> copy = clip->makeCopy();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->getKind(), TulnOrvo::eDomDvClipState);
        auto* c = dynamic_cast<TulnOrvo::IDomDvClipState*>(copy.get());
        ASSERT_TRUE(c);
        EXPECT_EQ(c->getClipShape(), shape);
        EXPECT_EQ(shape->h.refs, refs + 1);
        EXPECT_EQ(copy->getGStateId(), clip->getGStateId());
        EXPECT_EQ(copy->getGStateLevel(), clip->getGStateLevel());
        auto* group = dynamic_cast<IDOMGroup*>(copy->getContainer().get());
        ASSERT_TRUE(group);
        EXPECT_FALSE(group->hasChildren());
        auto* original = dynamic_cast<IDOMGroup*>(clip->getContainer().get());
        ASSERT_TRUE(group->getClip() && original->getClip());
        EXPECT_NE(group, original);
    }
    // Dropping the copy gives its reference back.
    EXPECT_EQ(shape->h.refs, refs);
    job.run("grestore");
}

// The stack's own rules: emptiness, where a pop finishes an entry, the
// page's finish and the search for the top graphics state.
TEST_F(DomDvStateStack, EntriesFinishIntoTheEntryBelowOrTheContentGroup) {
    shared_ptr<TulnOrvo::CDomDvGState> g = TulnOrvo::CDomDvGState::create(b, gsCurrent(job.ctx()));
    EXPECT_TRUE(g->isEmpty());
    g->getContainer()->appendChild(IDOMGroup::create(job.root().get(), {}, nullptr));
    EXPECT_FALSE(g->isEmpty());
    // Popped above another entry, its content goes into that entry's container.
    shared_ptr<TulnOrvo::IDomDvState> below = b->topState();
    EXPECT_TRUE(below->isEmpty());
    b->pushState(g);
    b->popState();
    EXPECT_FALSE(below->isEmpty());
    EXPECT_FALSE(b->getContentGroup()->hasChildren());
    // The page's finish needs exactly one entry, and pops nothing otherwise.
    b->pushState(TulnOrvo::CDomDvGState::create(b, gsCurrent(job.ctx())));
    int code = 0;
    try {
        b->finishPage();
    } catch (const IKPLError& e) {
        code = e.getErrorCode();
    }
    EXPECT_EQ(code, KPL_ERR_UNDEFINED);
    EXPECT_EQ(b->getStateCount(), 2u);
    b->popState();
    // The last entry finishes into the content group.
    b->popState();
    EXPECT_TRUE(b->getContentGroup()->hasChildren());
    b->pushState(TulnOrvo::CDomDvGState::create(b, gsCurrent(job.ctx())));
}

TEST_F(DomDvStateStack, TheTopGraphicsStateIsFoundBelowATextEntry) {
    shared_ptr<TulnOrvo::IDomDvState> g = b->topState();
    b->beginText();
    EXPECT_FALSE(objectCast<TulnOrvo::IDomDvGState>(b->topState()));
    EXPECT_EQ(b->findTopGState().get(), dynamic_cast<TulnOrvo::IDomDvGState*>(g.get()));
    b->endText();
}

}  // namespace
