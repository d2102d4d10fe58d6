// Tiling patterns through the PDF input job: the cell is captured as its
// PaintProc paints, so what the cell's content makes (clips, text of every
// font kind, forms, images, shadings, patterns, groups and soft masks) is in
// the tiling brush's visual as it would be on a page; an uncoloured cell
// ignores the colours its content sets.
#include <cmath>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "devices.h"
#include "domdump.h"
#include "domdvdevice.h"
#include "domform.h"
#include "domglyphs.h"
#include "dompage.h"
#include "dompath.h"
#include "pdffixture.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void walk(const shared_ptr<IDOMNode>& node, const std::function<void(const shared_ptr<IDOMNode>&)>& visit) {
    for (shared_ptr<IDOMNode> c = node ? node->getFirstChild() : nullptr; c; c = c->getNextSibling()) {
        visit(c);
        walk(c, visit);
    }
}

// The fill brushes of a tree's paths, in document order.
std::vector<shared_ptr<IDOMBrush>> fills(const shared_ptr<IDOMNode>& top) {
    std::vector<shared_ptr<IDOMBrush>> out;
    walk(top, [&](const shared_ptr<IDOMNode>& n) {
        if (auto p = dynamicCast<IDOMPathNode>(n))
            if (p->getFill()) out.push_back(p->getFill());
    });
    return out;
}

class PdfPatternTest : public PdfFixtureTest {
protected:
    // The page's first tiling brush.
    shared_ptr<IDOMTilingPatternBrush> tiling(const shared_ptr<IDOMFixedPage>& p) {
        for (const shared_ptr<IDOMBrush>& b : fills(p))
            if (auto t = dynamicCast<IDOMTilingPatternBrush>(b)) return t;
        return nullptr;
    }
};

// The resources every cell of the table may use: objects 6 on.
std::string cellResources() {
    return "/Resources << /Font << /TT 6 0 R /T3 7 0 R /CID 8 0 R >> "
           "/XObject << /Fm 9 0 R /Im 10 0 R /Gr 11 0 R >> /Pattern << /P2 12 0 R >> "
           "/Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 20 0] /Function << /FunctionType 2 "
           "/Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> "
           "/ExtGState << /SM << /SMask << /S /Luminosity /G 19 0 R >> >> "
           "/GS << /LW 2 /OP true /OPM 1 /TR /Identity /BG /Identity /UCR /Identity /HT /Default >> >> >>";
}

std::vector<std::string> cellObjects(const std::string& paintType, const std::string& cell) {
    const std::string dejaVu = readFileBytes(kDejaVu);
    if (dejaVu.empty()) throw std::runtime_error("missing " + kDejaVu);
    auto stream = PdfFixture::streamObject;
    return {
        // 5: the pattern.
        stream("/Type /Pattern /PatternType 1 /PaintType " + paintType +
                   " /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 " + cellResources(),
               cell),
        // 6 to 8: a TrueType font, a Type 3 font (a uncoloured, b coloured) and a CID font.
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /Encoding /WinAnsiEncoding /FontDescriptor 13 0 R >>",
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /a 14 0 R /b 15 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
        "/FirstChar 97 /LastChar 98 /Widths [1000 1000] >>",
        "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [16 0 R] >>",
        // 9 to 12: a form, an image, a group form and a second pattern.
        stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 1 rg 0 0 5 5 re f"),
        stream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
               std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12)),
        stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency >>", "0 0 4 4 re f"),
        stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 2 2] /XStep 2 /YStep 2",
               "0 1 0 rg 0 0 1 1 re f"),
        // 13 to 19: the fonts' parts and the soft mask's group.
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [0 -200 1000 900] /FontFile2 17 0 R >>",
        stream("", "1000 0 0 0 800 800 d1 100 0 600 700 re f"),
        stream("", "1000 0 d0 1 0 0 rg 0 0 500 500 re f"),
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Identity) /Supplement 0 >> /FontDescriptor 18 0 R /CIDToGIDMap /Identity >>",
        stream("", dejaVu),
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [0 -200 1000 900] /FontFile2 17 0 R >>",
        stream("/Type /XObject /Subtype /Form /BBox [0 0 20 20] /Group << /S /Transparency /CS /DeviceGray >>",
               "1 g 0 0 10 20 re f"),
    };
}

TEST_F(PdfPatternTest, TheCellHoldsWhatItsContentPaints) {
    struct Case {
        const char* name;
        const char* paintType;
        const char* cell;
        std::vector<std::string> present;  // in the dump of the cell's visual
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"clip to the left half", "1", "0 0 10 20 re W n 1 0 0 rg 0 0 20 20 re f",
         {"clipdata=\"F1 M 0,0 L 10,0 10,20 0,20 Z\"", "SolidColor(DeviceRGB)"}, {}},
        // Without Widths the glyphs keep the font's own advances.
        {"TrueType text", "1", "BT /TT 10 Tf 2 5 Td (Ab) Tj ET", {"Glyphs font=#1(DejaVuSans)", "indices=\"36;69\""},
         {"Path"}},
        {"Type 3 text", "1", "BT /T3 10 Tf 2 5 Td (aa) Tj ET", {"Glyphs font=#1(Type 3 ", "indices=\"97,100.000;97,100.000\""},
         {"Path"}},
        {"Type 3 text in an uncoloured cell", "2", "BT /T3 10 Tf 2 5 Td (a) Tj ET", {"Glyphs font=#1(Type 3 ", "fill=Null"},
         {"Path", "SolidColor"}},
        // A glyph that sets its own colour paints in place, as on a page.
        {"Type 3 glyph with its colour", "1", "BT /T3 10 Tf 2 5 Td (b) Tj ET",
         {"Path fill=SolidColor(DeviceRGB) data=\"F1 M 2,5 L 7,5 7,10 2,10 Z\""}, {"Glyphs"}},
        {"Identity-H text", "1", "BT /CID 10 Tf 2 5 Td <00240025> Tj ET",
         {"Glyphs font=#1(DejaVuSans)", "indices=\"36,"}, {"Path"}},
        {"a form", "1", "/Fm Do", {"FormInstance", "Form #"}, {}},
        {"an image XObject", "1", "q 10 0 0 10 0 0 cm /Im Do Q", {"fill=Image("}, {}},
        {"a shading", "1", "/Sh sh", {"Shading2(DeviceRGB"}, {}},
        {"a nested pattern", "1", "/Pattern cs /P2 scn 0 0 10 10 re f", {"fill=TilingPattern(paint 1)"}, {}},
        {"a group", "1", "/Gr Do", {"TransparencyGroup"}, {}},
        {"a soft mask", "1", "/SM gs 1 0 0 rg 0 0 20 20 re f", {"SoftMask"}, {}},
        // The form sets its own colour: inside an uncoloured cell it counts for nothing.
        {"a form in an uncoloured cell", "2", "/Fm Do", {"FormInstance", "Path fill=Null"}, {"SolidColor"}},
        // Restoring or changing the state there re-installs no colour: the
        // page's colour is this very pattern, whose cell would run again.
        {"q and Q in an uncoloured cell", "2", "q 1 0 0 1 5 0 cm 0 0 5 5 re f Q 0 10 5 5 re f", {"fill=Null"},
         {"SolidColor", "TilingPattern"}},
        {"an ExtGState in an uncoloured cell", "2", "q /GS gs 0 0 5 5 re f Q /GS gs 0 10 5 5 re f 10 10 m 15 15 l S",
         {"fill=Null"}, {"SolidColor", "TilingPattern"}},
        {"colours in an uncoloured cell", "2", "1 0 0 rg 0 0 5 5 re f 0.5 g 0 10 5 5 re f /Pattern cs /P2 scn 10 0 5 5 re f",
         {"fill=Null"}, {"SolidColor", "TilingPattern"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture fx;
        const bool uncoloured = std::string(c.paintType) == "2";
        fx.content = uncoloured ? "/PU cs 0 1 0 /P1 scn 0 0 100 100 re f" : "/Pattern cs /P1 scn 0 0 100 100 re f";
        fx.resources = "/Pattern << /P1 5 0 R >> /ColorSpace << /PU [/Pattern /DeviceRGB] >>";
        fx.objects = cellObjects(c.paintType, c.cell);
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p);
        shared_ptr<IDOMTilingPatternBrush> t = tiling(p);
        ASSERT_TRUE(t) << dumpDOMTree(p.get());
        const std::string cell(dumpDOMTree(t->getVisual().get()));
        for (const std::string& s : c.present) EXPECT_NE(cell.find(s), std::string::npos) << s << " in\n" << cell;
        for (const std::string& s : c.absent) EXPECT_EQ(cell.find(s), std::string::npos) << s << " in\n" << cell;
        EXPECT_EQ(instance->getMessageLog(), "");
    }
}

TEST_F(PdfPatternTest, TheCellStartsFromAFreshStateNotTheMarksThatUsesIt) {
    // The page's alpha, blend mode, soft mask, line width and dash apply to
    // the pattern fill, never inside the cell.
    PdfFixture fx;
    fx.content = "q 1 0 0 1 10 10 cm /A gs 4 w [6 2] 0 d /Pattern cs /P1 scn 0 0 100 100 re f Q";
    fx.resources = "/Pattern << /P1 5 0 R >> /ExtGState << /A << /ca 0.2 /CA 0 /BM /Multiply /SMask << /S "
                   "/Luminosity /G 6 0 R >> >> >>";
    fx.objects = {PdfFixture::streamObject("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] "
                                           "/XStep 20 /YStep 20",
                                           "1 0 0 RG 0 5 m 20 5 l S 0 0 1 rg 0 10 5 5 re f"),
                  PdfFixture::streamObject("/Type /XObject /Subtype /Form /BBox [0 0 20 20] /Group << /S /Transparency "
                                           "/CS /DeviceGray >>",
                                           "1 g 0 0 10 20 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    shared_ptr<IDOMTilingPatternBrush> t = tiling(p);
    ASSERT_TRUE(t) << dumpDOMTree(p.get());
    const std::string cell(dumpDOMTree(t->getVisual().get())), all(dumpDOMTree(p.get()));
    for (const char* leak : {"thickness=", "dashes=", "opacity=", "blend=", "mask="})
        EXPECT_EQ(cell.find(leak), std::string::npos) << leak << " in\n" << cell;
    EXPECT_NE(cell.find("Path stroke=SolidColor(DeviceRGB) miterstyle=1 data=\"F1 M 0,5 L 20,5\""), std::string::npos)
        << cell;
    // Once, on the fill that uses the pattern.
    EXPECT_NE(all.find("Path fill=TilingPattern(paint 1) mask=SoftMask blend=2 "), std::string::npos) << all;
    EXPECT_EQ(instance->getMessageLog(), "");
}

// A tiling pattern with a /Matrix of its own and a shading pattern, for the tests of patterns under forms and groups.
const char* const kTiling =
    "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
    "/Matrix [1 0 0 1 1 1] /Length 22 >>\nstream\n1 0 0 rg 0 0 2 2 re f\nendstream";
const char* const kUncolouredTiling =
    "<< /Type /Pattern /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
    "/Matrix [1 0 0 1 1 1] /Length 12 >>\nstream\n0 0 2 2 re f\nendstream";
const char* const kShading =
    "<< /Type /Pattern /PatternType 2 /Matrix [1 0 0 1 2 2] /Shading << /ShadingType 2 /ColorSpace /DeviceRGB "
    "/Coords [0 0 20 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >>";

// The paths of a tree with the matrix from their brush's space to the
// page's content space (through the form instances that place them).
struct PlacedFill {
    shared_ptr<IDOMBrush> brush;
    CTransformMatrix<double> placement;
};
void placedFills(const shared_ptr<IDOMNode>& node, const CTransformMatrix<double>& outer, std::vector<PlacedFill>& out) {
    for (shared_ptr<IDOMNode> c = node ? node->getFirstChild() : nullptr; c; c = c->getNextSibling()) {
        if (auto fi = dynamicCast<IDOMFormInstance>(c)) {
            const auto m = CTransformMatrix<double>::product(
                CTransformMatrix<double>::product(fi->getForm()->getTransform(), fi->getTransform()), outer);
            placedFills(fi->getForm(), m, out);
            continue;
        }
        if (auto p = dynamicCast<IDOMPathNode>(c)) {
            auto t = dynamicCast<IDOMTransformableBrush>(p->getFill());
            if (t) out.push_back({p->getFill(), CTransformMatrix<double>::product(t->getBrushTransform(), outer)});
        }
        placedFills(c, outer, out);
    }
}

bool near(const CTransformMatrix<double>& a, const CTransformMatrix<double>& b) {
    const double x[6] = {a.xx, a.xy, a.yx, a.yy, a.dx, a.dy}, y[6] = {b.xx, b.xy, b.yx, b.yy, b.dx, b.dy};
    for (int i = 0; i < 6; ++i)
        if (std::fabs(x[i] - y[i]) > 1e-6) return false;
    return true;
}

std::string text(const CTransformMatrix<double>& m) {
    std::ostringstream s;
    s << "[" << m.xx << " " << m.xy << " " << m.yx << " " << m.yy << " " << m.dx << " " << m.dy << "]";
    return s.str();
}

TEST_F(PdfPatternTest, AFormOfAnUncolouredCellKeepsItsColoursOnThePage) {
    // The same form under the same state: in the cell it takes the pattern's
    // colour, on the page its own; the two are captures of their own.
    PdfFixture fx;
    fx.content = "/PU cs 0 1 0 /P1 scn 0 0 100 100 re f /Fm Do";
    fx.xobjects = "/Fm 9 0 R";
    fx.resources = "/Pattern << /P1 5 0 R >> /ColorSpace << /PU [/Pattern /DeviceRGB] >>";
    fx.objects = cellObjects("2", "/Fm Do");
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    shared_ptr<IDOMTilingPatternBrush> t = tiling(p);
    ASSERT_TRUE(t) << dumpDOMTree(p.get());
    const std::string cell(dumpDOMTree(t->getVisual().get()));
    EXPECT_NE(cell.find("Path fill=Null"), std::string::npos) << cell;
    const std::string all(dumpDOMTree(p.get()));
    EXPECT_NE(all.find("Path fill=SolidColor(DeviceRGB)"), std::string::npos) << all;
}

TEST_F(PdfPatternTest, APatternInACellLiesInTheCellsSpace) {
    // The cell's content is the parent of the patterns it uses: the inner
    // pattern's space is the cell's, whatever the outer pattern's matrix.
    PdfFixture fx;
    fx.content = "/Pattern cs /P1 scn 0 0 100 100 re f";
    fx.resources = "/Pattern << /P1 5 0 R >>";
    fx.objects = {PdfFixture::streamObject("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] "
                                           "/XStep 20 /YStep 20 /Matrix [2 0 0 2 5 5] /Resources << /Pattern << /P2 6 "
                                           "0 R >> >>",
                                           "/Pattern cs /P2 scn 0 0 10 10 re f"),
                  PdfFixture::streamObject("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 2 2] "
                                           "/XStep 2 /YStep 2 /Matrix [1 0 0 1 1 0]",
                                           "0 0 1 1 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    shared_ptr<IDOMTilingPatternBrush> outer = tiling(p);
    ASSERT_TRUE(outer) << dumpDOMTree(p.get());
    const std::vector<shared_ptr<IDOMBrush>> inside = fills(outer->getVisual());
    ASSERT_EQ(inside.size(), 1u);
    auto inner = dynamicCast<IDOMTilingPatternBrush>(inside[0]);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(near(outer->getBrushTransform(), CTransformMatrix<double>(2, 0, 0, 2, 5, 5)))
        << text(outer->getBrushTransform());
    EXPECT_TRUE(near(inner->getBrushTransform(), CTransformMatrix<double>(1, 0, 0, 1, 1, 0)))
        << text(inner->getBrushTransform());
}

TEST_F(PdfPatternTest, PatternsOfAFormFollowEachUseOfTheForm) {
    // The form is captured once; each use places its patterns in that use's
    // form space, as the form's content painted there directly would.
    PdfFixture fx;
    fx.content = "/Fm Do q 1 0 0 1 50 0 cm /Fm Do Q q 2 0 0 2 0 40 cm /Fm Do Q";
    fx.xobjects = "/Fm 5 0 R";
    fx.objects = {PdfFixture::streamObject("/Type /XObject /Subtype /Form /BBox [0 0 50 50] /Resources << /Pattern << "
                                           "/P 6 0 R /S 7 0 R >> >>",
                                           "/Pattern cs /P scn 0 0 20 20 re f /S scn 20 0 20 20 re f"),
                  kTiling, kShading};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<PlacedFill> placed;
    placedFills(p->getFirstChild(), {}, placed);
    ASSERT_EQ(placed.size(), 6u) << dumpDOMTree(p.get());
    using M = CTransformMatrix<double>;
    const M uses[3] = {M(), M(1, 0, 0, 1, 50, 0), M(2, 0, 0, 2, 0, 40)};
    for (int u = 0; u < 3; ++u) {
        SCOPED_TRACE("use " + std::to_string(u));
        EXPECT_TRUE(dynamicCast<IDOMTilingPatternBrush>(placed[2 * u].brush));
        EXPECT_TRUE(near(placed[2 * u].placement, M::product(M(1, 0, 0, 1, 1, 1), uses[u])))
            << text(placed[2 * u].placement);
        EXPECT_TRUE(near(placed[2 * u + 1].placement, M::product(M(1, 0, 0, 1, 2, 2), uses[u])))
            << text(placed[2 * u + 1].placement);
    }
}

TEST_F(PdfPatternTest, ATilingPatternInAGroupFollowsTheGroupMatrix) {
    struct Case {
        const char* name;
        const char* content;
        const char* pattern;
        const char* formMatrix;
        CTransformMatrix<double> fill;  // the fill's brush transform
        bool stored;                    // the fill is the stored brush itself
    };
    using M = CTransformMatrix<double>;
    const std::vector<Case> cases = {
        {"a group that scales", "q 2 0 0 2 0 0 cm /Gr Do Q", kTiling, "1 0 0 1 0 0", M(2, 0, 0, 2, 2, 2), false},
        {"a group of the identity", "/Gr Do", kTiling, "1 0 0 1 0 0", M(1, 0, 0, 1, 1, 1), true},
        // The group's space is the one the form's Matrix makes.
        {"a group form with a Matrix", "q 2 0 0 2 0 0 cm /Gr Do Q", kTiling, "1 0 0 1 3 0", M(2, 0, 0, 2, 8, 2),
         false},
        {"an uncoloured pattern in a group that scales", "q 2 0 0 2 0 0 cm /Gr Do Q", kUncolouredTiling,
         "1 0 0 1 0 0", M(2, 0, 0, 2, 2, 2), false},
        {"an uncoloured pattern in a group of the identity", "/Gr Do", kUncolouredTiling, "1 0 0 1 0 0",
         M(1, 0, 0, 1, 1, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture fx;
        fx.content = c.content;
        fx.xobjects = "/Gr 5 0 R";
        fx.objects = {PdfFixture::streamObject("/Type /XObject /Subtype /Form /BBox [0 0 50 50] /Matrix [" +
                                                   std::string(c.formMatrix) + "] /Group << /S "
                                               "/Transparency >> /Resources << /Pattern << /P 6 0 R >> "
                                               "/ColorSpace << /PU [/Pattern /DeviceRGB] >> >>",
                                               "/PU cs 0 0 1 /P scn 0 0 20 20 re f"),
                      c.pattern};
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p);
        const std::vector<shared_ptr<IDOMBrush>> f = fills(p);
        ASSERT_EQ(f.size(), 1u) << dumpDOMTree(p.get());
        auto fill = dynamicCast<IDOMTilingPatternBrush>(f[0]);
        ASSERT_TRUE(fill) << dumpDOMTree(p.get());
        EXPECT_TRUE(near(fill->getBrushTransform(), c.fill)) << text(fill->getBrushTransform());
        // The stored brush keeps the pattern's transform in the space the group is painted from.
        void* device = nullptr;
        ASSERT_EQ(devControl(instance->getInterpreterContext(), 0x21001, &device, sizeof device), 0);
        auto* d = static_cast<TulnOrvo::CDomDevice*>(device);
        shared_ptr<IDOMTilingPatternBrush> stored;
        for (int32_t id = 0; id < 100 && !stored; ++id)
            if (d->hasPatternBrush(id)) stored = dynamicCast<IDOMTilingPatternBrush>(d->getPatternBrush(id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored.get() == fill.get(), c.stored);
        EXPECT_EQ(stored->getVisual().get(), fill->getVisual().get());
        EXPECT_TRUE(near(stored->getBrushTransform(), M(1, 0, 0, 1, 1, 1))) << text(stored->getBrushTransform());
        if (fill->getPaintType() == 2) {
            // The colour goes on the clone; the stored brush keeps the DOM's default.
            ASSERT_TRUE(fill->getPatternColor() && stored->getPatternColor());
            EXPECT_EQ(fill->getPatternColor()->getComponent(2), 1.0f);
            EXPECT_EQ(stored->getPatternColor()->getColorSpace()->getNumComponents(), 1u);
        }
    }
}

TEST_F(PdfPatternTest, MeshesOfPostScriptXObjectsDecodeAsTheirStreamDoes) {
    // Four vertices of 8-bit flag, coordinates and RGB: as a shading stream,
    // and in PostScript XObjects (which a DOM job runs once they are
    // allowed) as an array source and as a file source.
    const std::string hex = "000A0AFF0000005A0A00FF0000325A0000FF015A5A3366FF";
    const std::string numbers = "[0 10 10 1 0 0 0 90 10 0 1 0 0 50 90 0 0 1 1 90 90 0.2 0.4 1]";
    const std::string packed = "/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
                               "/BitsPerFlag 8 /Decode [0 255 0 255 0 1 0 1 0 1]";
    auto entries = [&](const std::string& content, const std::string& object) {
        PdfFixture fx;
        fx.content = content;
        fx.xobjects = "/PS 5 0 R";
        fx.resources = "/Shading << /Sh 5 0 R >>";
        fx.objects = {object};
        shared_ptr<IDOMFixedPage> p = page(fx, "<< /DisablePSXObjects false >> setuserparams\n");
        EXPECT_TRUE(p);
        const std::vector<shared_ptr<IDOMBrush>> f = p ? fills(p) : std::vector<shared_ptr<IDOMBrush>>();
        auto mesh = f.empty() ? nullptr : dynamicCast<IDOMShadingPatternType4567Brush>(f[0]);
        EXPECT_TRUE(mesh) << (p ? std::string(dumpDOMTree(p.get())) : "") << instance->getMessageLog();
        return mesh ? mesh->getMeshEntries() : IDOMShadingPatternType4567Brush::CMeshEntries();
    };
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto stream = entries("/Sh sh", PdfFixture::streamObject(packed, bytes));
    ASSERT_EQ(stream.size(), 4u);
    const std::vector<std::pair<const char*, std::string>> others = {
        {"array", "<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource " + numbers + " >> shfill"},
        {"file", "<< " + packed + " /DataSource (" + hex + ">) /ASCIIHexDecode filter /ReusableStreamDecode filter >> "
                 "shfill"},
    };
    for (const auto& [what, code] : others) {
        SCOPED_TRACE(what);
        const auto got = entries("/PS Do", PdfFixture::streamObject("/Type /XObject /Subtype /PS", code));
        ASSERT_EQ(got.size(), stream.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].flag, stream[i].flag);
            ASSERT_EQ(got[i].points.size(), 1u);
            EXPECT_NEAR(got[i].points[0].x, stream[i].points[0].x, 255.0 / 65535) << i;
            EXPECT_NEAR(got[i].points[0].y, stream[i].points[0].y, 255.0 / 65535) << i;
            ASSERT_EQ(got[i].colors.size(), 1u);
            ASSERT_EQ(got[i].colors[0].size(), 3u);
            for (size_t v = 0; v < 3; ++v) EXPECT_NEAR(got[i].colors[0][v], stream[i].colors[0][v], 1.0 / 65535) << i;
        }
    }
}

}  // namespace
}  // namespace KPL::test
