// The CFF CID splitter: runs in CID-keyed CFF fonts cut into runs per font
// dictionary, each in a font of that dictionary alone.
#include "cffcidsplitter.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "fonttransformtest.h"
#include "glyphsclusters.h"
#include "otffont.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Matrix = CTransformMatrix<double>;

// The number of font dictionaries, or 0 for a font that is not CID-keyed CFF. The tests use that 0
// to recognise a font rebuilt as name-keyed.
uint32_t fontDictCount(const shared_ptr<IDOMFont>& font) {
    shared_ptr<COTFFont> m = COTFFont::create(shared_ptr<ISession>(root().get()), objectCast<IDOMFontOpenType>(font),
                                              false);
    return m->isCIDKeyedCFF() ? m->getNumFontDicts() : 0;
}

// The glyph indices in drawing order with repeats kept, so a run drawing glyph 5 twice gives {5,
// 5}.
std::vector<uint16_t> glyphIndices(const shared_ptr<IDOMGlyphs>& run) {
    std::vector<uint16_t> out;
    DOMGlyphDataVector records;
    run->getGlyphs(records);
    for (const IDOMGlyph::Data& g : records) out.push_back(g.glyphIndex);
    return out;
}

// A child that is not a glyph run fails the test here but keeps its place as a null entry, so
// positions still match the children.
std::vector<shared_ptr<IDOMGlyphs>> runsIn(const shared_ptr<IDOMNode>& node) {
    std::vector<shared_ptr<IDOMGlyphs>> out;
    for (const shared_ptr<IDOMNode>& n : kids(node)) {
        out.push_back(objectCast<IDOMGlyphs>(n));
        EXPECT_TRUE(out.back());
    }
    return out;
}

TEST(CFFCIDSplitter, ThreeDictionaries) {
    // Glyphs 1 and 4 in dictionary 0, 2 and 5 in 2, 3 in 1.
    const shared_ptr<IDOMFontOpenType> font = cidFont({0, 0, 2, 1, 0, 2});
    // The list given to cidFont has one entry per glyph, starting at glyph 0, and names its
    // dictionary. The highest entry is 2, hence three dictionaries.
    ASSERT_EQ(fontDictCount(font), 3u);
    shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
    // Entries are separated by semicolons, with an advance after the comma. The glyphs 1, 2, 4, 5,
    // 5 lie in dictionaries 0, 2, 0, 2, 2. A new run starts at each change of dictionary, which
    // makes four; equal dictionaries that are not adjacent are not joined, as that would alter the
    // drawing order.
    shared_ptr<IDOMGlyphs> run = textRun(font, u"ABCDE", "1;2;4,50;5;5");
    // Transform and clip are expected on the group afterwards and not on the parts, where they
    // would apply a second time.
    run->setTransform(Matrix(1, 0, 0, 1, 3, 4));
    run->setClip(rect(0, 0, 90, 90));
    const CRunResult r = walkRun(*t, run);
    EXPECT_TRUE(r.changed);
    ASSERT_TRUE(r.node);
    EXPECT_EQ(r.node->getNodeType(), eDOMGroupNode) << "an opaque run needs no transparency group";
    shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(r.node);
    EXPECT_EQ(group->getTransform(), Matrix(1, 0, 0, 1, 3, 4));
    EXPECT_TRUE(group->getClip());
    const std::vector<shared_ptr<IDOMGlyphs>> runs = runsIn(r.node);
    ASSERT_EQ(runs.size(), 4u);
    const std::vector<std::vector<uint16_t>> glyphs = {{1}, {2}, {4}, {5, 5}};
    // Each origin is the one before plus the advance of the glyphs in between: 10 + 0.6 * 12 =
    // 17.2, another 7.2 gives 24.4, and the shortened advance adds 0.5 * 12 = 6 for 30.4.
    const double origins[] = {10, 17.2, 24.4, 30.4};  // 12 em, 600 units each; the 4 is advanced 50 of 100
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(glyphIndices(runs[i]), glyphs[i]);
        EXPECT_NEAR(runs[i]->getOriginX(), origins[i], 1e-6);
        EXPECT_EQ(runs[i]->getOriginY(), 40);
        EXPECT_TRUE(runs[i]->getTransform().isIdentity());
        EXPECT_FALSE(runs[i]->getClip());
    }
    // Compared as pointers: one part font per dictionary, shared by its runs. Runs 0 and 2 are
    // from dictionary 0, runs 1 and 3 from dictionary 2.
    EXPECT_EQ(runs[0]->getFont(), runs[2]->getFont());
    EXPECT_EQ(runs[1]->getFont(), runs[3]->getFont());
    EXPECT_NE(runs[0]->getFont(), runs[1]->getFont());
    // Each part font holds one font dictionary; ttx reads it.
    for (const shared_ptr<IDOMGlyphs>& part : {runs[0], runs[1]}) {
        EXPECT_EQ(fontDictCount(part->getFont()), 1u);
        const std::string dump = ttxDump(programOf(part->getFont()), {"CFF "});
        EXPECT_NE(dump.find("<FDArray>"), std::string::npos) << dump;
        // The second part comes from dictionary 2 but is listed under index 0: the dictionary that
        // is kept is renumbered.
        EXPECT_NE(dump.find("<FontDict index=\"0\">"), std::string::npos);
        EXPECT_EQ(dump.find("<FontDict index=\"1\">"), std::string::npos);
    }
    // A later run in the same font uses the same parts.
    const CRunResult again = walkRun(*t, textRun(font, u"A", "1"));
    EXPECT_EQ(runsIn(again.node)[0]->getFont(), runs[0]->getFont());
}

TEST(CFFCIDSplitter, Clusters) {
    const shared_ptr<IDOMFontOpenType> font = cidFont({0, 0, 2, 1, 0, 2});
    // In the indices, "(1:2)" opens a cluster of one character and two glyphs, and the glyph
    // entries follow it.
    struct Case {
        const char* name;
        std::u16string text;
        const char* indices;
        // 0 when the run can be split; otherwise the code expected, and the runs are not looked
        // at.
        int error;
        // The glyphs of each expected part. Without indices the font maps the characters: A, B and
        // space become glyphs 1, 2 and 3, of dictionaries 0, 2 and 1, so each gets a run of its
        // own.
        std::vector<std::vector<uint16_t>> runs;
    } cases[] = {
        {"characters without indices", u"AB ", "", 0, {{1}, {2}, {3}}},
        {"a cluster of two glyphs of one dictionary", u"A", "(1:2)1;4", 0, {{1, 4}}},
        {"a cluster of two glyphs of two dictionaries", u"A", "(1:2)1;2", 0, {{1}, {2}}},
        {"a cluster glyph without index", u"AB", "(2:2)1;,50", KPL_ERR_UNDEFINED, {}},
        {"a glyph the font does not have", u"A", "9", KPL_ERR_UNDEFINED, {}},
        {"two characters without index", u"AB", "(2:1)", KPL_ERR_UNDEFINED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new splitter for each case, so that none depends on parts or errors left by the one
        // before.
        shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
        shared_ptr<IDOMGlyphs> run = textRun(font, c.text, c.indices);
        if (c.error) {
            EXPECT_EQ(caught([&] { walkRun(*t, run); }).code, c.error);
            continue;
        }
        const CRunResult r = walkRun(*t, run);
        const std::vector<shared_ptr<IDOMGlyphs>> runs = runsIn(r.node);
        // Fatal on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(glyphIndices(runs[i]), c.runs[i]) << i;
    }
    // The two-dictionary cluster's glyphs come without characters.
    shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
    // Glyph 1 is in dictionary 0 and glyph 2 in dictionary 2, so the cluster of the one character
    // has to be cut in two.
    const CRunResult r = walkRun(*t, textRun(font, u"A", "(1:2)1;2"));
    for (const shared_ptr<IDOMGlyphs>& part : runsIn(r.node)) {
        shared_ptr<IGlyphsClusters> clusters = part->getClusters();
        // Each half still forms a cluster; it only has no code points, since the character belongs
        // to neither glyph alone.
        ASSERT_EQ(clusters->getCount(), 1u);
        EXPECT_TRUE(clusters->getCluster(0).codePoints.empty());
    }
}

TEST(CFFCIDSplitter, OneDictionaryAndFontsLeftAlone) {
    shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
    // Latin 1 alone: the rebuilt font is name-keyed; with Latin 2 as well it stays CID-keyed.
    const CRunResult latin1 = walkRun(*t, textRun(cidFont({0, 0, 0, 0}, 1), u"AB"));
    std::vector<shared_ptr<IDOMGlyphs>> runs = runsIn(latin1.node);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(fontDictCount(runs[0]->getFont()), 0u);
    // Glyph indices survive the rebuilding, so the run's own records stay valid for the new font.
    EXPECT_EQ(glyphIndices(runs[0]), (std::vector<uint16_t>{1, 2}));
    const CRunResult latin12 = walkRun(*t, textRun(cidFont({0, 0, 0, 0}, 3), u"AB"));
    runs = runsIn(latin12.node);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(fontDictCount(runs[0]->getFont()), 1u);

    const shared_ptr<IDOMFontOpenType> alone[] = {
        fontFromBytes(KPL::test::readFile(KPL::test::dejaVuSans())),
        fontFromBytes(KPL::test::readFile(KPL::test::nimbusSans()))};
    // For these fonts the very node handed in comes back, with no group around it and no change
    // reported.
    for (const shared_ptr<IDOMFontOpenType>& font : alone) {
        shared_ptr<IDOMGlyphs> run = textRun(font, u"AB");
        const CRunResult r = walkRun(*t, run);
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(r.node, shared_ptr<IDOMNode>(run));
    }
    // Glyphs 1 and 2 are in dictionaries 0 and 2, and a run like this is cut elsewhere in these
    // tests. Only the last argument, 1, differs, and it is enough for the run to be left alone.
    shared_ptr<IDOMGlyphs> face1 = textRun(cidFont({0, 0, 2, 1}), u"AB", "", 1);
    EXPECT_FALSE(walkRun(*t, face1).changed);
}

// Opacity moves from the parts to one group around them. Applied to each part instead, it would
// show twice wherever neighbouring glyphs overlap.
TEST(CFFCIDSplitter, Transparency) {
    const shared_ptr<IDOMFontOpenType> font = cidFont({0, 0, 2, 1});
    struct Case {
        const char* name;
        float opacity;
        float alpha;
        float brushOpacity;
        bool transparencyGroup;
        // The product of the three values above: opacity 0.5 with a fill of alpha 0.5 gives 0.5 *
        // 0.5 * 1 = 0.25.
        float groupOpacity;
    } cases[] = {
        {"opaque", 1, 1, 1, false, 1},
        {"opacity 0.5", 0.5f, 1, 1, true, 0.5f},
        {"opacity 0.5 and a fill of alpha 0.5", 0.5f, 0.5f, 1, true, 0.25f},
        {"a fill of opacity 0.5", 1, 1, 0.5f, true, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
        shared_ptr<IDOMGlyphs> run = textRun(font, u"AB");
        run->setOpacity(c.opacity);
        // A fill can be translucent in two ways, through the alpha of its colour or the opacity of
        // the brush; both have to end up in the group.
        run->setFill(IDOMSolidColorBrush::create(f(), colour({0.2f, 0.4f, 0.6f}, c.alpha), c.brushOpacity));
        const CRunResult r = walkRun(*t, run);
        ASSERT_TRUE(r.node);
        shared_ptr<IDOMTransparencyGroup> group = objectCast<IDOMTransparencyGroup>(r.node);
        // The cast gives null for a plain group, which is what an opaque run is expected to
        // return.
        EXPECT_EQ(bool(group), c.transparencyGroup);
        if (group) { EXPECT_FLOAT_EQ(group->getOpacity(), c.groupOpacity); }
        for (const shared_ptr<IDOMGlyphs>& part : runsIn(r.node)) {
            EXPECT_EQ(part->getOpacity(), 1.0f);
            shared_ptr<IDOMSolidColorBrush> fill = objectCast<IDOMSolidColorBrush>(part->getFill());
            ASSERT_TRUE(fill);
            EXPECT_EQ(fill->getOpacity() * fill->getColor()->getAlpha(), c.transparencyGroup ? 1.0f : 1.0f);
        }
    }
    // Multiply is kept on the group.
    shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
    shared_ptr<IDOMGlyphs> run = textRun(font, u"AB");
    // The run is otherwise opaque, so the blend mode alone calls for the transparency group here.
    run->setBlendMode(2);
    shared_ptr<IDOMTransparencyGroup> group = objectCast<IDOMTransparencyGroup>(walkRun(*t, run).node);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->getBlendMode(), 2);
    // The parts go back to normal, as the group as a whole is blended with what lies beneath.
    for (const shared_ptr<IDOMGlyphs>& part : runsIn(group)) EXPECT_EQ(part->getBlendMode(), kDOMBlendModeNormal);
}

// Inside a char path group the parts take the run's place directly, with no group around them, so
// that its children remain glyph runs.
TEST(CFFCIDSplitter, InsideACharPathGroup) {
    const shared_ptr<IDOMFontOpenType> font = cidFont({0, 0, 2, 1});
    shared_ptr<IDOMCharPathGroup> charPath = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup);
    ASSERT_TRUE(charPath);
    shared_ptr<IDOMGlyphs> run = textRun(font, u"AB");
    // With no group to carry it, this transform has to be repeated on every part of the run.
    run->setTransform(Matrix(2, 0, 0, 2, 1, 1));
    charPath->appendChild(run);
    // A run that the splitter leaves alone, to show that it stays in place behind the parts: two
    // parts and this one make the three children expected.
    charPath->appendChild(textRun(fontFromBytes(KPL::test::readFile(KPL::test::dejaVuSans())), u"A"));
    shared_ptr<ICFFCIDSplitterTransform> t = ICFFCIDSplitterTransform::create(root(), nullptr);
    shared_ptr<IDOMNode> out;
    bool changed = false;
    // Called directly, as the node to walk is a group here and not a run.
    t->transform(out, charPath, &changed, true, CTransformState());
    EXPECT_TRUE(changed);
    const std::vector<shared_ptr<IDOMNode>> children = kids(out);
    ASSERT_EQ(children.size(), 3u);
    for (const shared_ptr<IDOMNode>& n : children) EXPECT_EQ(n->getNodeType(), eDOMGlyphsNode);
    EXPECT_EQ(objectCast<IDOMGlyphs>(children[0])->getTransform(), Matrix(2, 0, 0, 2, 1, 1));
    EXPECT_EQ(objectCast<IDOMGlyphs>(children[1])->getTransform(), Matrix(2, 0, 0, 2, 1, 1));
    // The second part holds glyph 2, of dictionary 2, under its old index.
    EXPECT_EQ(glyphIndices(objectCast<IDOMGlyphs>(children[1])), (std::vector<uint16_t>{2}));
}

TEST(CFFCIDSplitter, Refusals) {
    EXPECT_EQ(caught([] { ICFFCIDSplitterTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    // Made outside the lambda below, so the abort is shown to end the walk and not the creation.
    shared_ptr<ICFFCIDSplitterTransform> stopped =
        ICFFCIDSplitterTransform::create(root(), shared_ptr<IAbort>(new CRCObjectSingle<CTestAbort>(1)));
    EXPECT_EQ(caught([&] { walkRun(*stopped, textRun(cidFont({0, 2}), u"A")); }).code, KPL_ERR_JOB_ABORTED);
}

}  // namespace
}  // namespace TulnOrvo::test
