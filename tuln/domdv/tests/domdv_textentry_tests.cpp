// The text entry of a text object: which runs extend the pending glyphs
// node, how the object's glyphs enter the page at its end, and the marked
// content it defers to ET.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "domdvinstance.h"
#include "domdvtest.h"
#include "domdvtextstate.h"
#include "fontprivate.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;
using TulnOrvo::CDomDvTextState;
using TulnOrvo::DomDvMatrix;
using TulnOrvo::DomDvMarkedContentRecord;
using TulnOrvo::DomDvTransparencyRecord;

// SetUp asserts that this path opens, so on a machine without the font each test of the fixture
// fails at set-up and its body does not run.
const char* const kFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Turns a thrown KPL error into its code; 0 means that nothing was thrown. An exception of another
// type is not caught here and fails the test through gtest.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.what();
    }
    return "";
}

// The first parameter of the error (the message of a general error).
std::string parameterOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return std::string(toUTF8SysString(e.getParameter(0)).c_str());
    }
    return "";
}

// Runs built by run() go to a text state from entry(), and glyphsOf() reads back the nodes that
// came of them. Transparency settings belong to the job, not to the text state, so a test that
// changes them calls compositing(1) before it ends or takes its next case.
class TextEntry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(std::ifstream(kFace).fail());
        fontsRegister();
        job.beginPage();
        font = domFont();
        ASSERT_TRUE(font);
        shared_ptr<IDOMColor> grey = IDOMColor::createWith1Component(job.root().get(), job.device()->getDeviceGray(),
                                                                     1.0, 0.5);
        brush = IDOMSolidColorBrush::create(job.root().get(), grey, 1.0f);
        shared_ptr<IDOMColor> other = IDOMColor::createWith1Component(job.root().get(), job.device()->getDeviceGray(),
                                                                      1.0, 0.25);
        otherBrush = IDOMSolidColorBrush::create(job.root().get(), other, 1.0f);
    }

    // The DOM font of an embedded TrueType font over the face.
    shared_ptr<IDOMFont> domFont() {
        // The file becomes the data of a font that is made current; control 0x21004 is given no
        // font, so fontSetCurrent() has to come first. The checks are EXPECT because ASSERT cannot
        // be used in a function that returns a value; after a failure the null result is caught by
        // ASSERT_TRUE in SetUp.
        std::ifstream in(kFace, std::ios::binary);
        VmContext* ctx = job.ctx();
        FontData* d = fontDataNew(ctx, 42);
        d->sfnt.assign(std::istreambuf_iterator<char>(in), {});
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        VmValue f = VM_NULL;
        EXPECT_EQ(fontMakeFromData(ctx, d, 42, identity, nameFromCString(ctx, "Face"), VM_NULL, 0, &f), 0);
        fontDataRelease(ctx, d);
        EXPECT_EQ(fontSetCurrent(ctx, f), 0);
        IDOMFont* got = nullptr;
        EXPECT_EQ(job.control(0x21004, &got, sizeof got), 0);
        return shared_ptr<IDOMFont>::attach(got);
    }

    // count clusters of one glyph each, advance 50 (half an em), the last
    // with the given u offset.
    static shared_ptr<IGlyphsClusters> run(int count = 1, float uOffset = 0) {
        // Cluster advances and offsets are in hundredths of an em. With 50 each, run(2) has its
        // glyphs at 0 and 0.5 em and reaches to 1 em.
        shared_ptr<IGlyphsClusters> c;
        IGlyphsClusters::create(c);
        for (int i = 0; i < count; ++i) {
            CGlyphsCluster& k = c->appendNewCluster();
            k.codePoints.push_back(uint32_t('a' + i));
            CIndicesGlyph g;
            g.hasIndex = true;
            g.index = uint16_t(68 + i);
            g.hasAdvance = true;
            g.advance = 50;
            if (i == count - 1 && uOffset != 0) {
                g.hasUOffset = true;
                g.uOffset = uOffset;
            }
            k.glyphs.push_back(g);
        }
        return c;
    }

    // The initialiser zeroes the fields not set below, softMask among them, so a call also drops a
    // soft mask named by an earlier record. The result is the control's, 0 on success.
    int compositing(float fill, bool knockout = true) {
        DomDvTransparencyRecord r{};
        r.textKnockout = knockout ? 1 : 0;
        r.fillOpacity = fill;
        r.strokeOpacity = 1;
        return job.control(0x14001, &r, sizeof r);
    }

    shared_ptr<CDomDvTextState> entry() { return CDomDvTextState::create(job.builder(), false); }

    // Looks at direct children only, in order. Glyphs inside a nested group are not found from
    // outside, so a caller that expects a group passes the group itself.
    static std::vector<shared_ptr<IDOMGlyphs>> glyphsOf(const shared_ptr<IDOMNode>& n) {
        std::vector<shared_ptr<IDOMGlyphs>> out;
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling())
            if (auto g = dynamicCast<IDOMGlyphs>(c)) out.push_back(g);
        return out;
    }

    // Declared before the font and the brushes, so it is destroyed after them and they are let go
    // while the job they came from still exists.
    DomDvJob job{200, 100};
    shared_ptr<IDOMFont> font;
    shared_ptr<IDOMBrush> brush, otherBrush;
    const DomDvMatrix m{10, 0, 0, 10, 0, 0};
};

// Each case adds a one-cluster run and then a second run, and counts the glyph nodes. One node
// means a merge: the first glyph's advance is rewritten to the distance between the two, and a
// rise becomes a v offset on the added glyph. Two nodes mean that the second run started its own.
TEST_F(TextEntry, RunsExtendThePendingNodeWhereTheyContinueIt) {
    enum Between { kNothing, kPath, kInvisible, kSoftMask, kOtherBrush, kOtherMatrix, kSideways };
    struct Case {
        const char* what;
        double x, y;  // the second run's origin, in ems after the first one's
        int clusters;
        Between between;
        size_t nodes;
        float advance;  // the first glyph's advance, when merged
        float vOffset;  // the merged glyph's v offset
    };
    // A step of 0.25 em gives a merged advance of 25 in place of the 50 the run came with, and 1.5
    // gives 150. A step of 2 is too far, and one of 0.1 backwards is refused as well. A rise of
    // 0.3 becomes a v offset of 30, but only for a run of one cluster; 0.6 is too much even then.
    const Case cases[] = {
        {"a quarter em on", 0.25, 0, 1, kNothing, 1, 25, 0},
        {"an em and a half on", 1.5, 0, 1, kNothing, 1, 150, 0},
        {"two ems on", 2, 0, 1, kNothing, 2, 0, 0},
        {"behind the end point", -0.1, 0, 1, kNothing, 2, 0, 0},
        {"raised 0.3, one cluster", 0.25, 0.3, 1, kNothing, 1, 25, 30},
        {"raised 0.6, one cluster", 0.25, 0.6, 1, kNothing, 2, 0, 0},
        {"raised 0.3, two clusters", 0.25, 0.3, 2, kNothing, 2, 0, 0},
        {"a path between", 0.25, 0, 1, kPath, 2, 0, 0},
        {"invisible between", 0.25, 0, 1, kInvisible, 2, 0, 0},
        {"another brush", 0.25, 0, 1, kOtherBrush, 2, 0, 0},
        {"another matrix", 0.25, 0, 1, kOtherMatrix, 2, 0, 0},
        {"sideways", 0.25, 0, 1, kSideways, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<CDomDvTextState> t = entry();
        // Each point serves as both the start and the last point of its run. The last point is the
        // origin of the last glyph, not the end of its advance, so the first glyph's half em is
        // not taken off the distance x.
        const PointTmpl<double> p0(1, 2), p1(1 + c.x, 2 + c.y);
        t->addGlyphRun(font, run(), false, brush, m, p0, p0);
        DomDvMatrix second = m;
        if (c.between == kPath) {
            // An empty group stands in for the path. It enters the container without a call on the
            // text state, and still the next run must not join the glyphs before it, or it would
            // be painted beneath what came between.
            t->getContainer()->appendChild(IDOMGroup::create(job.root().get(), DomDvMatrix(), nullptr));
        }
        if (c.between == kInvisible) t->beginInvisible();
        if (c.between == kOtherMatrix) second = DomDvMatrix(10, 1, 0, 10, 0, 0);
        t->addGlyphRun(font, run(c.clusters), c.between == kSideways, c.between == kOtherBrush ? otherBrush : brush,
                       second, p1, p1);
        const std::vector<shared_ptr<IDOMGlyphs>> nodes = glyphsOf(t->getContainer());
        ASSERT_EQ(nodes.size(), c.nodes);
        // The last two columns are fillers when nothing was merged.
        if (c.nodes != 1) continue;
        DOMGlyphDataVector g;
        nodes[0]->getGlyphs(g);
        ASSERT_EQ(g.size(), 2u);
        // getGlyphs() gives the advance in ems while the table holds hundredths, hence the factor
        // 100.
        EXPECT_NEAR(g[0].advance * 100, c.advance, 1e-3);
        shared_ptr<IGlyphsClusters> merged = nodes[0]->getClusters();
        const CIndicesGlyph& added = merged->getCluster(1).glyphs[0];
        EXPECT_NEAR(added.hasVOffset ? added.vOffset : 0.0f, c.vOffset, 1e-3);
        EXPECT_EQ(merged->getCount(), 2u);
    }
}

// The same grey brush is passed for both runs, yet after beginInvisible() the node's fill is black
// at opacity 1. The mode also ends the pending node: 0.3 em on, the second run would otherwise
// have been merged.
TEST_F(TextEntry, AnInvisibleRunIsOpaqueBlackDeviceGray) {
    shared_ptr<CDomDvTextState> t = entry();
    t->addGlyphRun(font, run(), false, brush, m, {0, 0}, {0, 0});
    t->beginInvisible();
    t->addGlyphRun(font, run(), false, brush, m, {0.3, 0}, {0.3, 0});
    const std::vector<shared_ptr<IDOMGlyphs>> nodes = glyphsOf(t->getContainer());
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_FALSE(nodes[0]->isInvisible());
    EXPECT_TRUE(nodes[1]->isInvisible());
    auto solid = objectCast<IDOMSolidColorBrush>(nodes[1]->getFill());
    ASSERT_TRUE(solid);
    EXPECT_EQ(solid->getOpacity(), 1.0f);
    EXPECT_EQ(solid->getColor()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
    EXPECT_EQ(solid->getColor()->getComponent(0), 0.0f);
    // Every node is placed at em size 1 by its transform: flip, origin, then the run matrix.
    EXPECT_EQ(nodes[1]->getFontRenderingEmSize(), 1.0);
    const DomDvMatrix t1 = nodes[1]->getTransform();
    EXPECT_DOUBLE_EQ(t1.xx, 10);
    EXPECT_DOUBLE_EQ(t1.yy, -10);
    EXPECT_NEAR(t1.dx, 3, 1e-9);
}

// Three like runs 0.3 em apart would normally end in one node. Three nodes show that the middle
// run neither joined the first nor let the third join it.
TEST_F(TextEntry, ARunThatCannotBeKeptPendingMakesTheNextOneANodeOfItsOwn) {
    struct Case {
        const char* what;
        bool softMask;
        float uOffset;
    };
    const Case cases[] = {{"a soft mask current", true, 0}, {"a last glyph moved along the line", false, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<CDomDvTextState> t = entry();
        t->addGlyphRun(font, run(), false, brush, m, {0, 0}, {0, 0});
        if (c.softMask) {
            // A luminosity mask made and named (as the interpreter does).
            DomDvTransparencyRecord r{};
            r.textKnockout = 1;
            r.fillOpacity = r.strokeOpacity = 1;
            TulnOrvo::DomDvGroupDescription d{1, 0, 0x8};
            ASSERT_EQ(job.control(0x14003, &d, sizeof d), 0);
            job.run("gsave 0 0 1 1 rectfill grestore");
            // The mask is painted between controls 0x14003 and 0x14004. The number given to the
            // second is the one the record must repeat in softMask to make the mask current.
            int32_t n = 4;
            ASSERT_EQ(job.control(0x14004, &n, sizeof n), 0);
            r.softMask = 4;
            ASSERT_EQ(job.control(0x14001, &r, sizeof r), 0);
        }
        t->addGlyphRun(font, run(1, c.uOffset), false, brush, m, {0.3, 0}, {0.3, 0});
        t->addGlyphRun(font, run(), false, brush, m, {0.6, 0}, {0.6, 0});
        EXPECT_EQ(glyphsOf(t->getContainer()).size(), 3u);
        // Takes the soft mask off again, so that the next case depends on its u offset alone.
        compositing(1);
    }
}

// A null font, cluster list, brush, builder or parent is an argument error. A run whose content
// does not fit the pending node gives KPL_ERR_UNDEFINED instead.
TEST_F(TextEntry, BadRunsAreRefused) {
    shared_ptr<CDomDvTextState> t = entry();
    EXPECT_EQ(errorOf([&] { t->addGlyphRun(nullptr, run(), false, brush, m, {0, 0}, {0, 0}); }),
              KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { t->addGlyphRun(font, nullptr, false, brush, m, {0, 0}, {0, 0}); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { t->addGlyphRun(font, run(), false, nullptr, m, {0, 0}, {0, 0}); }), KPL_ERR_BAD_ARGUMENTS);
    // A single cluster of two glyphs cannot take one v offset.
    t->addGlyphRun(font, run(), false, brush, m, {0, 0}, {0, 0});
    shared_ptr<IGlyphsClusters> two = run();
    const CIndicesGlyph again = two->getCluster(0).glyphs[0];
    two->getCluster(0).glyphs.push_back(again);
    EXPECT_EQ(errorOf([&] { t->addGlyphRun(font, two, false, brush, m, {0.2, 0}, {0.2, 0}); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { CDomDvTextState::create(nullptr, false); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { t->finishInto(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

// The compositing settings come before the runs, which take their opacity from them. finishInto()
// then moves the content into an empty parent, and marks() writes the resulting tree as a string
// to compare with placed.
TEST_F(TextEntry, TheEndOfTheTextObjectPlacesItsGlyphs) {
    enum Content { kOneRun, kTwoRuns, kRunAndGroup };
    struct Case {
        const char* what;
        float opacity;
        bool knockout;
        Content content;
        const char* placed;  // the parent's children: T glyphs, K[] a knockout group, G[] another group
    };
    // The two brushes differ, so kTwoRuns starts as two nodes of two glyphs. Opaque, they go over
    // as they are. At 0.5 under knockout one group takes over the opacity; without knockout each
    // glyph composites on its own, so two nodes become four. With a group among the runs a
    // knockout group stays around them, K[T G[]], and without knockout the single run splits into
    // two nodes ahead of the group.
    const Case cases[] = {
        {"opaque runs need no rendering", 1, true, kTwoRuns, "T T"},
        {"one translucent run", 0.5f, true, kOneRun, "T"},
        // Once their opacity is the group's, the glyphs need no knockout of their own.
        {"translucent runs under knockout", 0.5f, true, kTwoRuns, "G[T T]"},
        {"translucent runs without knockout are split", 0.5f, false, kTwoRuns, "T T T T"},
        {"a group among translucent runs under knockout", 0.5f, true, kRunAndGroup, "K[T G[]]"},
        {"a group among translucent runs without knockout", 0.5f, false, kRunAndGroup, "T T G[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(compositing(c.opacity, c.knockout), 0);
        shared_ptr<CDomDvTextState> t = entry();
        // The last point 0.5 is the origin of the second glyph. The run below covers 0.2 to 1.2
        // em, over this one's 0 to 1, so their glyphs overlap.
        t->addGlyphRun(font, run(2), false, brush, m, {0, 0}, {0.5, 0});
        if (c.content == kTwoRuns) t->addGlyphRun(font, run(2), false, otherBrush, m, {0.2, 0}, {0.7, 0});
        if (c.content == kRunAndGroup)
            t->getContainer()->appendChild(IDOMGroup::create(job.root().get(), DomDvMatrix(), nullptr));
        shared_ptr<IDOMGroup> parent = IDOMGroup::create(job.root().get(), DomDvMatrix(), nullptr);
        t->finishInto(parent);
        std::function<std::string(const shared_ptr<IDOMNode>&)> marks = [&](const shared_ptr<IDOMNode>& n) {
            std::string s;
            for (shared_ptr<IDOMNode> k = n->getFirstChild(); k; k = k->getNextSibling()) {
                if (!s.empty()) s += " ";
                // tg is null for a plain group, so G[ stands for plain groups and for transparency
                // groups without knockout alike; the opacity check below tells them apart.
                auto tg = dynamicCast<IDOMTransparencyGroup>(k);
                if (dynamicCast<IDOMGlyphs>(k)) s += "T";
                else s += std::string(tg && tg->isKnockout() ? "K[" : "G[") + marks(k) + "]";
            }
            return s;
        };
        EXPECT_EQ(marks(parent), c.placed);
        if (std::string(c.placed) == "G[T T]") {
            // The group composites once: opacity 0.5, its glyphs opaque and normal.
            auto k = dynamicCast<IDOMTransparencyGroup>(parent->getFirstChild());
            EXPECT_EQ(k->getOpacity(), 0.5f);
            EXPECT_EQ(k->getBlendMode(), 1);
            for (const auto& g : glyphsOf(k)) {
                EXPECT_EQ(g->getFill()->getOpacity(), 1.0f);
                EXPECT_EQ(g->getBlendMode(), 1);
            }
        }
        if (std::string(c.placed) == "T T T T") {
            // Split into single glyphs, each carrying the opacity the run had.
            for (const auto& g : glyphsOf(parent)) {
                DOMGlyphDataVector one;
                g->getGlyphs(one);
                EXPECT_EQ(one.size(), 1u);
                EXPECT_EQ(g->getFill()->getOpacity(), 0.5f);
            }
        }
        ASSERT_EQ(compositing(1), 0);
    }
}

// Controls 52 and 53 bracket invisible text: a mode of the open text
// object only; ending it with anything else on top is an internal error.
TEST_F(TextEntry, InvisibleTextControlsActOnTheOpenTextObjectOnly) {
    TulnOrvo::CDomDvInstance* b = job.builder();
    ASSERT_TRUE(b);
    // Outside a text object the interpreter keeps the glyphs.
    EXPECT_EQ(job.control(52, nullptr, 0), 0);
    EXPECT_EQ(errorOf([&] { b->endInvisibleText(); }), KPL_ERR_GENERAL);
    EXPECT_EQ(parameterOf([&] { b->endInvisibleText(); }), "Internal Error: Bad state when ending invisible text");
    b->beginText();
    auto* t = dynamic_cast<CDomDvTextState*>(b->topState().get());
    ASSERT_TRUE(t);
    EXPECT_TRUE(b->beginInvisibleText());
    EXPECT_TRUE(t->isInvisible());
    b->endInvisibleText();
    EXPECT_FALSE(t->isInvisible());
    // Nonzero tells the interpreter that the text object took the mode, the opposite of the 0
    // outside one. Control 53 returns 0 even when it has done its work.
    EXPECT_NE(job.control(52, nullptr, 0), 0);
    EXPECT_TRUE(t->isInvisible());
    EXPECT_EQ(job.control(53, nullptr, 0), 0);
    EXPECT_FALSE(t->isInvisible());
    // A graphics state saved inside the text object is on top: no text state to end.
    job.run("gsave");
    EXPECT_NE(b->topState()->getKind(), TulnOrvo::eDomDvTextState);
    EXPECT_FALSE(b->beginInvisibleText());
    EXPECT_EQ(errorOf([&] { b->endInvisibleText(); }), KPL_ERR_GENERAL);
    job.run("grestore");
    b->endText();
}

// Text and marked-content slots on an emptied state stack are undefined, not ignored.
TEST_F(TextEntry, TextAndMarkedContentSlotsOnAnEmptyStackAreUndefined) {
    TulnOrvo::CDomDvInstance* b = job.builder();
    ASSERT_TRUE(b);
    while (b->getStateCount() > 0) b->popState();
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"begin invisible", [&] { b->beginInvisibleText(); }},
        {"end invisible", [&] { b->endInvisibleText(); }},
        {"begin marked content", [&] { b->beginMarkedContent(DomDvMarkedContentRecord{SN_BMC, 0, 0}); }},
        {"end marked content", [&] { b->endMarkedContent(); }},
        {"begin a glyph procedure", [&] { b->beginBuildcharType3Glyph(); }},
        {"end a glyph procedure", [&] { b->endBuildcharType3Glyph(); }},
        {"end text", [&] { b->endText(); }},
    };
    // KPL_ERR_UNDEFINED is kept for the empty stack. With a state of another kind on top, ending
    // invisible text or a glyph procedure gives KPL_ERR_GENERAL.
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.second), KPL_ERR_UNDEFINED) << c.first;
}

// Control 57 ends only the glyph procedure on top.
TEST_F(TextEntry, TheEndOfAGlyphProcedureWithAnotherStateOnTopIsAnInternalError) {
    TulnOrvo::CDomDvInstance* b = job.builder();
    ASSERT_TRUE(b);
    EXPECT_EQ(errorOf([&] { b->endBuildcharType3Glyph(); }), KPL_ERR_GENERAL);
    EXPECT_EQ(parameterOf([&] { b->endBuildcharType3Glyph(); }), "Unexpected state when a Type 3 glyph ended");
    b->beginBuildcharType3Glyph();
    EXPECT_EQ(b->topState()->getKind(), TulnOrvo::eDomDvBuildcharType3GlyphState);
    b->endBuildcharType3Glyph();
    // Begin pushed one state and end removed it. The count also shows that the two refused ends
    // above popped nothing.
    EXPECT_EQ(b->getStateCount(), 1u);
}

// Deferral goes through fixed steps: nothing, an end, an end with a begin behind it, and nothing
// again once taken. A step out of order is KPL_ERR_UNDEFINED, and at most one end and one begin
// can wait.
TEST_F(TextEntry, MarkedContentEndsAndBeginsDeferredToTheEnd) {
    shared_ptr<CDomDvTextState> t = entry();
    VmContext* ctx = job.ctx();
    DomDvMarkedContentRecord record;
    record.op = SN_BDC;
    record.tag = nameFromCString(ctx, "Span");
    record.properties = VM_NULL;
    DomDvMarkedContentRecord out;
    EXPECT_FALSE(t->takeDeferredMarkedContent(out));
    // A begin waits only behind a deferred end.
    EXPECT_EQ(errorOf([&] { t->deferMarkedContentBegin(&record); }), KPL_ERR_UNDEFINED);
    // Null is checked before the state: no end is deferred yet, and still the answer is the
    // argument error.
    EXPECT_EQ(errorOf([&] { t->deferMarkedContentBegin(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    t->addGlyphRun(font, run(), false, brush, m, {0, 0}, {0, 0});
    EXPECT_FALSE(t->isMarkedContentEndDeferred());
    t->deferMarkedContentEnd();
    EXPECT_TRUE(t->isMarkedContentEndDeferred());
    EXPECT_EQ(errorOf([&] { t->deferMarkedContentEnd(); }), KPL_ERR_UNDEFINED);
    t->deferMarkedContentBegin(&record);
    EXPECT_EQ(errorOf([&] { t->deferMarkedContentBegin(&record); }), KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { t->deferMarkedContentEnd(); }), KPL_ERR_UNDEFINED);
    // Moving the content away would leave the deferred marks behind.
    EXPECT_EQ(errorOf([&] { t->moveContentTo(entry()); }), KPL_ERR_UNDEFINED);
    ASSERT_TRUE(t->takeDeferredMarkedContent(out));
    EXPECT_EQ(out.op, SN_BDC);
    EXPECT_EQ(out.tag, record.tag);
    EXPECT_FALSE(t->takeDeferredMarkedContent(out));
}

// Knockout is switched off first because compositing() has it on by default; the flag read from
// the continuation's container then shows that the setting was carried over.
TEST_F(TextEntry, AContinuationAndAMoveKeepTheEntrysSettings) {
    ASSERT_EQ(compositing(1, false), 0);
    shared_ptr<CDomDvTextState> t = CDomDvTextState::create(job.builder(), true);
    t->beginInvisible();
    t->addGlyphRun(font, run(), false, brush, m, {0, 0}, {0, 0});
    t->getContainer()->appendChild(IDOMGroup::create(job.root().get(), DomDvMatrix(), nullptr));
    auto next = objectCast<CDomDvTextState>(t->makeContinuation());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->isContinuation());
    EXPECT_TRUE(next->isInvisible());
    EXPECT_TRUE(next->isEmpty());
    EXPECT_FALSE(dynamicCast<IDOMTransparencyGroup>(next->getContainer())->isKnockout());
    // The move keeps the order.
    t->moveContentTo(next);
    EXPECT_TRUE(t->isEmpty());
    shared_ptr<IDOMNode> first = next->getContainer()->getFirstChild();
    ASSERT_TRUE(first);
    EXPECT_TRUE(dynamicCast<IDOMGlyphs>(first));
    EXPECT_TRUE(dynamicCast<IDOMGroup>(first->getNextSibling()));
    // A null target is KPL_ERR_UNDEFINED here, unlike the KPL_ERR_BAD_ARGUMENTS of finishInto().
    EXPECT_EQ(errorOf([&] { t->moveContentTo(nullptr); }), KPL_ERR_UNDEFINED);
    ASSERT_EQ(compositing(1), 0);
}

TEST_F(TextEntry, APathPaintedAfterGlyphsComesAfterThem) {
    shared_ptr<CDomDvTextState> t = entry();
    // The entry has to be the top state to receive what the interpreter paints; the rectfill below
    // then puts its path into the same container as the glyphs.
    job.builder()->pushState(t);
    t->addGlyphRun(font, run(), false, brush, m, {1, 1}, {1, 1});
    job.run("1 1 1 1 rectfill");
    // The path ended the pending run: the next run is a node of its own, after the path.
    t->addGlyphRun(font, run(), false, brush, m, {1.2, 1}, {1.2, 1});
    std::string order;
    for (shared_ptr<IDOMNode> c = t->getContainer()->getFirstChild(); c; c = c->getNextSibling())
        order += dynamicCast<IDOMGlyphs>(c) ? "T" : dynamicCast<IDOMPathNode>(c) ? "P" : "?";
    EXPECT_EQ(order, "TPT");
    job.builder()->popState();
}

}  // namespace
