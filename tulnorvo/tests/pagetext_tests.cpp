// Page text: runs in walk order through groups, brushes, masks and forms,
// content that paints with itself listed once, the space width and its
// cache, bounds with and without font metrics, corners, splitting, and the
// text of the suite's Latin-text files.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "fonttesthelpers.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "kplstream.h"
#include "pagetext.h"
#include "roottest.h"
#include "tulnio.h"

namespace TulnOrvo::test {
namespace {

using Node = KPL::shared_ptr<KPL::IDOMNode>;
using KPL::CTransformMatrix;

// Builds small DOM trees under one fixed page, extracts their text runs and compares text, order,
// space widths and boxes with values written out here or read from the font library. The
// constructor loads two fonts and an empty page content; the helpers make nodes that a test
// appends to it, and extract() then walks the content as it stands at that moment. A test that
// needs a clean page assigns a new one to the shared content member. The last two tests leave the
// built trees aside: they open PDF files, take the runs from the page itself, and in the second
// case compare them with the words and boxes that pdftotext reports.
class PageTextTest : public RootTest {
protected:
    PageTextTest() {
        font = KPL::IDOMFontOpenType::create(f(), KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans()));
        other = KPL::IDOMFontOpenType::create(f(), KPL::IInputStream::createFromFile(f(), KPL::test::nimbusSans()));
        content = IPage::create(root)->getContent();
    }
    // The origin (5, 20) and the default em of 10 are the numbers the geometry tests reckon with,
    // so changing either changes their expected values. A null font means the fixture's default
    // one.
    KPL::shared_ptr<KPL::IDOMGlyphs> glyphs(const char16_t* text, KPL::shared_ptr<KPL::IDOMFont> withFont = nullptr,
                                            double em = 10.0) {
        return KPL::IDOMGlyphs::create(f(), KPL::KPLString(text), em, {5, 20}, nullptr,
                                       withFont ? withFont : KPL::shared_ptr<KPL::IDOMFont>(font), 0, 0,
                                       CTransformMatrix<double>(), nullptr, 1.0f);
    }
    // Children are appended in list order, which is also the order their runs are expected in.
    Node group(std::initializer_list<Node> children, const CTransformMatrix<double>& m = {}) {
        Node g = KPL::IDOMGroup::create(f(), m, nullptr);
        for (const Node& c : children) g->appendChild(c);
        return g;
    }
    // The default is an untiled brush; the walk test passes a tiling mode as well, because text
    // inside the brush is expected in both cases.
    KPL::shared_ptr<KPL::IDOMBrush> visual(const Node& v, int32_t tileMode = KPL::eDOMTileNone) {
        return KPL::IDOMVisualBrush::create(f(), v, {0, 0, 10, 10}, {0, 0, 10, 10}, {}, 1.0f, tileMode);
    }
    KPL::shared_ptr<KPL::IDOMPathNode> filled(const KPL::shared_ptr<KPL::IDOMBrush>& fill) {
        return KPL::IDOMPathNode::createFilled(f(), KPL::IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 10}, true, {}),
                                               fill, {}, nullptr, 1.0f, 1, 0);
    }
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> transparency(std::initializer_list<Node> children,
                                                             const KPL::shared_ptr<KPL::IDOMBrush>& mask = nullptr) {
        auto g = KPL::IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, mask, 1, nullptr, false, false);
        for (const Node& c : children) g->appendChild(c);
        return g;
    }
    // Each call fills a fresh vector, so runs of an earlier call cannot leak into the result. An
    // error thrown by the extraction passes through to the caller, where errorCodeOf turns it into
    // a code.
    TextRuns extract() {
        TextRuns runs;
        extractPageText(f(), content, runs);
        return runs;
    }
    // Joins the runs with one space between them, so a single string checks both the texts and
    // their order: runs "A" and "B" give "A B".
    static std::string texts(const TextRuns& runs) {
        std::string s;
        for (const auto& r : runs) s += (s.empty() ? "" : " ") + std::string(std::string_view(r->getTextUTF8()));
        return s;
    }

    KPL::shared_ptr<KPL::IDOMFontOpenType> font;
    // A second font, so that a test can require a space width of its own for it.
    KPL::shared_ptr<KPL::IDOMFontOpenType> other;
    KPL::shared_ptr<KPL::IDOMFixedPage> content;
};

TEST_F(PageTextTest, RunsFollowTheWalkThroughBrushesMasksAndForms) {
    // The mask's text sits in a transparency group of its own, reachable through the soft mask
    // brush alone. The group that carries the mask has the child "inside", and "soft" must come
    // before it.
    auto soft = KPL::IDOMSoftMaskBrush::create(f(), transparency({glyphs(u"soft")}), KPL::IDOMSoftMaskBrush::eAlpha,
                                               {}, nullptr, nullptr);
    // One path with two brushes: the run of the fill, "untiled", is expected ahead of that of the
    // opacity mask, "mask".
    auto masked = filled(visual(group({glyphs(u"untiled")})));
    masked->setOpacityMask(visual(group({glyphs(u"mask")})));
    // The form is not appended to the page; its text is reached through the form instance that
    // refers to it.
    auto form = KPL::IDOMForm::create(f(), {}, {0, 0, 10, 10}, nullptr);
    form->appendChild(glyphs(u"form"));
    auto glyphsWithBrush = glyphs(u"own");
    glyphsWithBrush->setFill(visual(group({glyphs(u"fill")})));
    // The order of these six calls is the order of the expected string. The nested group shows
    // that a child group is finished before the walk goes on to the next sibling of its parent.
    content->appendChild(group({glyphs(u"first"), group({glyphs(u"nested")})}));
    content->appendChild(filled(visual(group({glyphs(u"tiled")}), KPL::eDOMTileTile)));
    content->appendChild(masked);
    content->appendChild(transparency({glyphs(u"inside")}, soft));
    content->appendChild(KPL::IDOMFormInstance::create(f(), form, {}));
    content->appendChild(glyphsWithBrush);
    // Pre-order: a node's run, then its brushes' runs, then its children's.
    EXPECT_EQ(texts(extract()), "first nested untiled mask soft inside form own fill");
}

TEST_F(PageTextTest, CharacterPathGroups) {
    // Clipping text (kind 1) walks its clipped content; stroked text (kind 0)
    // the stroke brush of its stroke paths; the group's glyph children come after.
    const auto charPath = [this](int32_t kind, const Node& stroke, const Node& clipped) {
        // The record is handed over by address when the node is created, so its fields have to be
        // set before that call.
        KPL::IDOMCharPathGroup::Data d;
        d.charPathType = kind;
        d.strokePaths = stroke;
        d.clippedContent = clipped;
        auto g = KPL::createInstance<KPL::IDOMCharPathGroup>(f(), KPL::DOMClassID::CDOMCharPathGroup, &d);
        // Kind 2 also gets the label "clip", but that text does not appear in any result because
        // the extraction refuses the group.
        g->appendChild(glyphs(kind ? u"clip" : u"outline"));
        return g;
    };
    auto strokePaths = KPL::IDOMPathNode::createStroked(
        f(), KPL::IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 10}, true, {}), visual(group({glyphs(u"stroke")})),
        {}, nullptr, 1.0, 10.0, 0, 0, 0, 0, 0, 0.0, {}, false, 1.0f, 1, 0);
    content->appendChild(charPath(1, nullptr, group({glyphs(u"clipped")})));
    content->appendChild(charPath(0, strokePaths, nullptr));
    EXPECT_EQ(texts(extract()), "clipped clip stroke outline");
    // A kind that is neither 0 nor 1 is an error, not a group to be skipped. The group stays in
    // the content, so a later extract() in this test would throw as well; that is why the step
    // comes last.
    content->appendChild(charPath(2, nullptr, nullptr));
    EXPECT_EQ(errorCodeOf([&] { extract(); }), KPL::KPL_ERR_UNDEFINED);
}

// What character-path groups must have is refused when missing: clipping
// text without its content is a null node (16), stroked text without stroke
// paths or without their stroke a null brush (2).
TEST_F(PageTextTest, CharacterPathGroupsMissingTheirContentOrStrokeAreRefused) {
    // Unlike the helper of the previous test, this one leaves the clipped content unset, so kind 1
    // here is a clipping group without content.
    const auto charPath = [this](int32_t kind, const Node& stroke) {
        KPL::IDOMCharPathGroup::Data d;
        d.charPathType = kind;
        d.strokePaths = stroke;
        auto g = KPL::createInstance<KPL::IDOMCharPathGroup>(f(), KPL::DOMClassID::CDOMCharPathGroup, &d);
        g->appendChild(glyphs(u"outline"));
        return g;
    };
    auto strokePaths = KPL::IDOMPathNode::createStroked(
        f(), KPL::IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 10}, true, {}), visual(group({glyphs(u"stroke")})),
        {}, nullptr, 1.0, 10.0, 0, 0, 0, 0, 0, 0.0, {}, false, 1.0f, 1, 0);
    // The third case has a path node but no stroke on it, which tells a missing stroke apart from
    // a missing path; both are expected to give the same code.
    const struct {
        const char* label;
        Node node;
        int code;
    } cases[] = {
        {"clipping text without content", charPath(1, nullptr), KPL::KPL_ERR_BAD_ARGUMENTS},
        {"stroked text without stroke paths", charPath(0, nullptr), KPL::KPL_ERR_UNDEFINED},
        {"stroked text whose paths have no stroke", charPath(0, filled(nullptr)), KPL::KPL_ERR_UNDEFINED},
        {"stroked text with its stroke", charPath(0, strokePaths), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new page content. Otherwise a refused node of an earlier case would
        // still be there and make the following cases fail too.
        content = IPage::create(root)->getContent();
        content->appendChild(c.node);
        EXPECT_EQ(errorCodeOf([&] { extract(); }), c.code);
    }
    // Reads the page left over from the last turn of the loop, so the valid case has to remain the
    // last entry of the table.
    EXPECT_EQ(texts(extract()), "stroke outline");
}

TEST_F(PageTextTest, ContentPaintingWithItselfIsListedOnce) {
    // The group holds a path whose brush paints with the same group. The walk goes from the group
    // to "loop", to the path and to its brush, and must stop there instead of entering the group a
    // second time.
    Node g = group({glyphs(u"loop")});
    auto path = filled(visual(g));
    g->appendChild(path);
    content->appendChild(g);
    EXPECT_EQ(texts(extract()), "loop");
    // A brush whose content paints with the same brush again.
    Node h = group({glyphs(u"again")});
    // Here the repeated object is the brush, not a node on the page: the outer path and the path
    // inside the brush's content share it. The earlier group is still on the page, hence "loop
    // again".
    auto brush = visual(h);
    h->appendChild(filled(brush));
    content->appendChild(filled(brush));
    EXPECT_EQ(texts(extract()), "loop again");
    g->extractChild(path);  // break the cycles so the nodes can go
    // The last child is the path appended after the glyphs; no variable was kept for it, so it is
    // fetched from the group.
    h->extractChild(h->getLastChild());
}

TEST_F(PageTextTest, DeeplyNestedContentIsWalkedWithoutRecursion) {
    Node at = content;
    // Each turn hangs a new group under the previous one, giving a chain 20000 levels deep with
    // the text at its lower end. A walk that used a call frame per level could exhaust the stack
    // here.
    for (int i = 0; i < 20000; ++i) {
        Node g = group({});
        at->appendChild(g);
        at = g;
    }
    at->appendChild(glyphs(u"deep"));
    EXPECT_EQ(texts(extract()), "deep");
}

TEST_F(PageTextTest, EmptyPageEmptiesTheVector) {
    content->appendChild(glyphs(u"x"));
    // The vector starts with one run on purpose: the second extraction must clear it, not merely
    // add nothing to it.
    TextRuns runs = extract();
    ASSERT_EQ(runs.size(), 1u);
    content = IPage::create(root)->getContent();
    // A path without a fill has no text, and its null brush must be accepted, in contrast to the
    // missing stroke of stroked character paths.
    content->appendChild(filled(nullptr));
    extractPageText(f(), content, runs);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(errorCodeOf([&] { extractPageText(nullptr, content, runs); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { extractPageText(f(), nullptr, runs); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(PageTextTest, SpaceWidthIsComputedOncePerFontAndFace) {
    content->appendChild(glyphs(u"a"));
    content->appendChild(glyphs(u"b"));
    content->appendChild(glyphs(u"c", other));
    TextRuns runs;
    // The constructor does the whole extraction, so the runs can be read as soon as the collector
    // exists. It is built directly here because extract() gives no access to the count of computed
    // widths.
    CPageTextCollector collector(f(), content, runs);
    ASSERT_EQ(runs.size(), 3u);
    // "a" and "b" share font and face and so need one computation, "c" in the other font a second:
    // three runs, two widths.
    EXPECT_EQ(collector.spaceWidthsComputed(), 2u);
    EXPECT_EQ(runs[0]->getSpaceWidth(), runs[1]->getSpaceWidth());
    // DejaVu Sans has a space glyph: its advance in ems (larger than a quarter of the line height).
    auto library = KPL::IFontLibrary::create(f());
    KPL::IDOMGlyph::Data space;
    // The expected width is read from the font through the library, looking up the glyph for code
    // 32 in face 0, so no number of this font is written into the test.
    library->getGlyphMetrics(font, 0, library->getGlyphIndexForUnicode(font, 0, 32), space);
    EXPECT_DOUBLE_EQ(runs[0]->getSpaceWidth(), space.advance);
    EXPECT_GT(runs[0]->getSpaceWidth(), 0.0);
}

TEST_F(PageTextTest, GeometryOfARun) {
    // Scaled by 2 and moved by (100, 50).
    content->appendChild(group({glyphs(u"Hi")}, CTransformMatrix<double>(2, 0, 0, 2, 100, 50)));
    TextRuns runs = extract();
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    double m[6];
    run->getTransform(m);
    EXPECT_EQ(std::vector<double>(m, m + 6), (std::vector<double>{2, 0, 0, 2, 100, 50}));
    double ox = 0, oy = 0;
    run->getOrigin(ox, oy);
    // The origin is given in the run's own space, before the transform: (5, 20), not the page
    // position (2 * 5 + 100, 2 * 20 + 50) = (110, 90).
    EXPECT_EQ(ox, 5);
    EXPECT_EQ(oy, 20);
    // The font size does include the transform: em 10 times scale 2 is 20. The scaled space width
    // follows the same rule, whereas the plain one is in ems.
    EXPECT_DOUBLE_EQ(run->getFontSize(), 20.0);
    EXPECT_DOUBLE_EQ(run->getScaledSpaceWidth(), run->getSpaceWidth() * 10.0 * 2.0);

    double x, y, w, h;
    run->getBounds(x, y, w, h, true);
    const KPL::RectTmpl<double> ink = run->getGlyphs()->getBounds(false, false);
    EXPECT_EQ(std::vector<double>({x, y, w, h}), std::vector<double>({ink.x, ink.y, ink.width, ink.height}));
    // The line box: from the font's ascender to its descender on the baseline.
    int32_t ascent = 0, descent = 0;
    auto library = KPL::IFontLibrary::create(f());
    library->getAscentDescent(font, 0, ascent, descent);
    // Turns font units into units of the run. With 2000 units per em the factor would be 0.005, so
    // an ascent of 1000 would put the top of the line box at 20 - 5 = 15. The descent is signed,
    // negative below the baseline, which is why the height subtracts it.
    const double scale = 10.0 / library->getUnitsPerEm(font, 0);
    run->getBounds(x, y, w, h, false);
    EXPECT_DOUBLE_EQ(y, 20 - ascent * scale);
    EXPECT_DOUBLE_EQ(h, (ascent - descent) * scale);
    EXPECT_EQ(w, ink.width);
    KPL::PointTmpl<double> c[4];
    // Corners come back in page space, after the transform, and run from top left to top right,
    // bottom right and bottom left. The checks below fix that order, on which later tests rely
    // when they pick corner 0 or 2.
    run->getCorners(c, false);
    EXPECT_DOUBLE_EQ(c[0].x, 2 * x + 100);
    EXPECT_DOUBLE_EQ(c[0].y, 2 * y + 50);
    EXPECT_DOUBLE_EQ(c[2].x, 2 * (x + w) + 100);
    EXPECT_DOUBLE_EQ(c[2].y, 2 * (y + h) + 50);
    EXPECT_DOUBLE_EQ(c[1].x, c[2].x);
    EXPECT_DOUBLE_EQ(c[1].y, c[0].y);
    EXPECT_DOUBLE_EQ(c[3].x, c[0].x);
    EXPECT_DOUBLE_EQ(c[3].y, c[2].y);
}

TEST_F(PageTextTest, LoneSpaceTakesTheSpaceWidth) {
    content->appendChild(glyphs(u" "));
    TextRuns runs = extract();
    ASSERT_EQ(runs.size(), 1u);
    // Makes sure the case is the intended one: if the glyph had ink, the width checked below would
    // not show that the space width was put in its place.
    ASSERT_EQ(runs[0]->getGlyphs()->getBounds(false, false).width, 0.0) << "a space has no ink";
    double x, y, w, h;
    runs[0]->getBounds(x, y, w, h, true);
    // Even the ink box is widened, from 0 to the space width in ems times the em of 10, so a lone
    // space still covers an area on its line.
    EXPECT_DOUBLE_EQ(w, runs[0]->getSpaceWidth() * 10.0);
    EXPECT_GT(w, 0.0);
}

TEST_F(PageTextTest, SplittingIntoClusters) {
    content->appendChild(glyphs(u"A"));
    content->appendChild(glyphs(u"AB"));
    TextRuns runs = extract();
    ASSERT_EQ(runs.size(), 2u);
    const auto one = runs[0]->split();
    ASSERT_EQ(one.size(), 1u);
    // A run with a single cluster is returned as the same object, not as a copy, so changing the
    // part would change the run as well.
    EXPECT_EQ(one[0].get(), runs[0].get());
    const auto two = runs[1]->split();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(texts(two), "A B");
    // The parts carry the space width of the run they were cut from.
    EXPECT_EQ(two[0]->getSpaceWidth(), runs[1]->getSpaceWidth());
}

TEST_F(PageTextTest, Type3FontRuns) {
    KPL::shared_ptr<KPL::ISession> session(root.get());
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = IPDFDictionary::create(f(), 2);
    // The box reaches from 0 to 800 in height. A quarter of that, at 1000 units per em, is 800 /
    // 4000 = 0.2, the space width expected below.
    KPL::shared_ptr<IPDFArray> box = IPDFArray::create(0, false);
    for (int v : {0, 0, 1000, 800}) box->append(IPDFInteger::create(v));
    record.fontDictionary->put("FontBBox", box);
    record.tempStore = session->getTempStore();
    record.factory = f();
    auto t3 = KPL::createInstance<KPL::IDOMType3Font>(f(), KPL::DOMClassID::CDOMType3Font, &record);
    ASSERT_TRUE(t3);
    auto library = KPL::IFontLibrary::create(f());
    KPL::IDOMGlyph::Data g;
    // The font's one glyph stands for "a". Having none for the space is what forces the fallback
    // to the bounding box.
    g.glyphIndex = 1;
    g.unicode = U"a";
    g.bounds = {0.05, -0.5, 0.4, 0.5};
    g.advance = 0.55;
    g.glyphName = library->getGlyphName("a");
    t3->addGlyph(KPL::IDOMGlyph::create(f(), g));
    content->appendChild(glyphs(u"a", t3));
    content->appendChild(glyphs(u"a", t3));
    TextRuns runs;
    CPageTextCollector collector(f(), content, runs);
    ASSERT_EQ(runs.size(), 2u);
    // Both runs share the font, so the fallback width too is computed once and then reused.
    EXPECT_EQ(collector.spaceWidthsComputed(), 1u);
    // No space glyph: a quarter of the bounding box's height in ems.
    EXPECT_DOUBLE_EQ(runs[0]->getSpaceWidth(), 800.0 / (4 * 1000.0));
    // No font metrics: the line box is the glyph box.
    double a[4], b[4];
    runs[0]->getBounds(a[0], a[1], a[2], a[3], false);
    runs[0]->getBounds(b[0], b[1], b[2], b[3], true);
    EXPECT_EQ(std::vector<double>(a, a + 4), std::vector<double>(b, b + 4));
}

// The first pages of the suite's Latin-text files: their words come out in
// reading order, and every run's box lies on the page.
TEST_F(PageTextTest, FirstPagesOfTheLatinTextFiles) {
    // The listed texts are compared exactly with the first runs of the page; later runs are not
    // checked by text. "May10,1995" is written without a space because that is how the run's text
    // is expected to come out.
    const struct {
        const char* file;
        std::vector<std::string> runs;  // runs that follow one another, in order
    } cases[] = {
        {"type1-text-objstm.pdf", {"poemscol", "CheatSheet", "JohnBurt", "Dependencies"}},
        {"cff-text-dvips.pdf", {"LinguisticMacros", "EmmaPease", "May10,1995"}},
        {"truetype-text-cairo.pdf",
         {"Doulos SIL - Design",
          "Doulos is very similar to Times/Times New Roman, but only has a single face - regular. It is intended for use"}},
        {"std14-times-unembedded.pdf", {"Examples:Drawingarrowson", "qtree", "trees"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file;
        KPL::shared_ptr<IPage> page =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(file))->getDocument(0)->getPage(0);
        TextRuns runs;
        page->getTextRuns(runs);
        EXPECT_FALSE(page->isLoaded());
        // Must hold before the loop below, which indexes the runs by the length of the expected
        // list.
        ASSERT_GE(runs.size(), c.runs.size());
        for (size_t i = 0; i < c.runs.size(); ++i) EXPECT_EQ(std::string_view(runs[i]->getTextUTF8()), c.runs[i]);
        // The page size and the corners are in units of 1/96 inch; one unit of tolerance is
        // allowed on each side.
        const double width = page->getWidth(), height = page->getHeight();
        for (const auto& run : runs) {
            KPL::PointTmpl<double> corners[4];
            run->getCorners(corners, false);
            for (const auto& p : corners) {
                EXPECT_GE(p.x, -1.0);
                EXPECT_LE(p.x, width + 1.0);
                EXPECT_GE(p.y, -1.0);
                EXPECT_LE(p.y, height + 1.0);
            }
            // Body text of these pages is set between 5 and 30 points.
            EXPECT_GT(run->getFontSize(), 5 * 96.0 / 72.0);
            // In DOM units the two limits are 5 * 96 / 72, about 6.67, and 30 * 96 / 72 = 40, both
            // exclusive.
            EXPECT_LT(run->getFontSize(), 30 * 96.0 / 72.0);
        }
        // The title stands above the last run (the page number or the last line).
        KPL::PointTmpl<double> title[4], last[4];
        runs[0]->getCorners(title, false);
        runs[runs.size() - 1]->getCorners(last, false);
        // Corner 2 is the title's lower edge and corner 0 the last run's upper edge. As y grows
        // downwards, the comparison asks for the whole title to be above, with no overlap.
        EXPECT_LT(title[2].y, last[0].y);
    }
}

// Returns what the command writes to its standard output. If it cannot be started the result is
// empty, and its exit status is not passed on, so callers have to judge by the output.
std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

struct PeerWord {
    std::string text;
    double x0, y0, x1, y1;  // points, from the top left
};

// The words of the first page as the peer reader boxes them.
std::vector<PeerWord> peerWords(const std::string& file) {
    std::vector<PeerWord> words;
    const std::string html = runCommand("pdftotext -bbox -f 1 -l 1 '" + file + "' - 2>/dev/null");
    // Searching on from at + 1 moves past the current tag, so a word skipped by the loop cannot be
    // found again and the loop ends.
    for (size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
        PeerWord w{};
        if (std::sscanf(html.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &w.x0, &w.y0,
                        &w.x1, &w.y1) != 4)
            continue;
        // The text lies between the end of the opening tag and the next closing tag: a tag
        // followed by "qtree</word>" gives "qtree". Without a closing tag the reading stops and
        // keeps the words found so far.
        const size_t from = html.find('>', at) + 1, to = html.find("</word>", from);
        if (to == std::string::npos) break;
        w.text = html.substr(from, to - from);
        // The peer escapes markup characters; such words are left out of the comparison.
        if (w.text.find('&') == std::string::npos) words.push_back(w);
    }
    return words;
}

// The run's text as the peer spells words: no white space, the Latin
// ligatures U+FB00 to U+FB04 written out.
std::string peerSpelling(std::string_view s) {
    static const char* const kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The five ligatures are the UTF-8 bytes EF AC 80 to EF AC 84, so the third byte less 0x80
        // is the table index: U+FB01 is EF AC 81, index 1, "fi". The length check keeps the reads
        // inside the text.
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xAC &&
            static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x84) {
            out += kLigatures[static_cast<unsigned char>(s[i + 2]) - 0x80];
            // Together with the loop's own step this passes over the three bytes of the ligature.
            i += 2;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            // Works on bytes: those of other multi-byte characters lie above the ASCII white space
            // tested here and are copied unchanged.
            out += char(c);
        }
    }
    return out;
}

// Against the peer reader: at least 95 % of the words it finds on the first
// page are in the joined text of the runs, and a run holding a word overlaps
// the peer's box of it (points to DOM units).
TEST_F(PageTextTest, FirstPagesOfTheLatinTextFilesAgainstThePeerReader) {
    ASSERT_EQ(std::system("pdftotext -v > /dev/null 2>&1"), 0) << "pdftotext (poppler-utils) is needed";
    for (const char* name : {"type1-text-objstm.pdf", "cff-text-dvips.pdf", "truetype-text-cairo.pdf",
                             "std14-times-unembedded.pdf"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string(ORVO_TESTFILES) + "/pdf-suite/" + name;
        KPL::shared_ptr<IPage> page =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(file))->getDocument(0)->getPage(0);
        TextRuns runs;
        page->getTextRuns(runs);
        std::string joined;
        // Runs parallel to the page's runs, so index i means the same run in both. Inside this
        // loop the name hides the fixture's texts().
        std::vector<std::string> texts;
        for (const auto& run : runs) {
            texts.push_back(peerSpelling(run->getTextUTF8()));
            // No separator is added, so a word divided between two runs, such as "Lin" and
            // "guistic", is still found in the joined text.
            joined += texts.back();
        }
        const std::vector<PeerWord> words = peerWords(file);
        // With no words the two final checks would hold trivially, 0 >= 0 and 0 == 0, so an empty
        // output from the peer has to fail here.
        ASSERT_GT(words.size(), 50u);
        size_t found = 0, boxed = 0, missing = 0;
        std::string notFound, offBox;
        for (const PeerWord& w : words) {
            if (joined.find(w.text) == std::string::npos) {
                // The list for the failure message stops growing at about 400 characters; the
                // counts are not affected.
                if (notFound.size() < 400) notFound += w.text + " ";
                continue;
            }
            ++found;
            const double k = 96.0 / 72.0;
            const double wx0 = w.x0 * k, wy0 = w.y0 * k, wx1 = w.x1 * k, wy1 = w.y1 * k;
            bool overlaps = false, held = false;
            // A common word can stand in many runs, so the search goes on until one run holding it
            // overlaps the peer's box; a single match is enough.
            for (size_t i = 0; i < runs.size() && !overlaps; ++i) {
                if (texts[i].find(w.text) == std::string::npos) continue;
                held = true;
                KPL::PointTmpl<double> c[4];
                runs[i]->getCorners(c, false);
                // The transform may turn the box, so its upright bounds are taken over the four
                // corners before comparing.
                double x0 = c[0].x, x1 = c[0].x, y0 = c[0].y, y1 = c[0].y;
                for (const auto& p : c) {
                    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
                    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
                }
                // Two boxes overlap when they do so on both axes; touching edges count.
                overlaps = x0 <= wx1 && wx0 <= x1 && y0 <= wy1 && wy0 <= y1;
            }
            // A word split across runs (hyphenation, a change of font) is held by none.
            if (!held)
                ++missing;
            else if (overlaps)
                ++boxed;
            else if (offBox.size() < 400)
                offBox += w.text + " ";
        }
        // Kept in whole numbers to avoid rounding: of 200 words, 190 are just enough, as 19000 >=
        // 19000.
        EXPECT_GE(found * 100, words.size() * 95) << found << " of " << words.size() << "; not found: " << notFound;
        // Each found word is counted as missing, boxed or, by its text alone, off the box. The sum
        // equals found exactly when no word is off its box.
        EXPECT_EQ(boxed + missing, found) << "words whose runs miss the peer's box: " << offBox;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
