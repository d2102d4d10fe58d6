// Shading brushes and gradients as shading patterns: the cache key, the
// pattern built once per key, its dictionary and the fills it paints.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombase.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "forms.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "pvalue.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// The helpers make a fresh brush object on each call, so a shared key or pattern can come only
// from equal content. Painting goes through one method, which counts the shadings built in the
// interpreter and keeps the error for the test to check.
class DomShadingTest : public ::testing::Test {
protected:
    // makepattern and the pattern colours come with the forms subsystem.
    static void SetUpTestSuite() { formsRegister(); }
    IKPLClassFactory* f() const { return factory.get(); }

    // Runs from red at 0 to blue at 1. Both end colours have three values, to match the number of
    // outputs and the RGB colour space of the axial brush.
    shared_ptr<IDOMFunction> ramp() const {
        IDOMExponentialFunction::Data d;
        d.domain = {0, 1};
        d.numOutputs = 3;
        d.c0 = {1, 0, 0};
        d.c1 = {0, 0, 1};
        auto fn = createInstance<IDOMExponentialFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // The end point and the end flag change the shading itself, while dx only moves the brush
    // matrix, so a test can vary one without the other.
    shared_ptr<IDOMShadingPatternBrush> axial(double x1 = 100, bool extendEnd = false, double dx = 0) const {
        IDOMShadingPatternType2Brush::Data d;
        d.colorSpace = IDOMColorSpaceDeviceRGB::create(f());
        d.startPoint = PointTmpl<double>(0, 0);
        d.endPoint = PointTmpl<double>(x1, 0);
        d.function = ramp();
        d.extendStart = true;
        d.extendEnd = extendEnd;
        d.transform = CDOMBrushMatrix(1, 0, 0, 1, dx, 0);
        auto b = createInstance<IDOMShadingPatternType2Brush>(f());
        EXPECT_TRUE(b && b->init(d));
        return b;
    }
    // Each vertex takes three bytes: x, y and gray. The 12 bytes are thus four vertices, two rows
    // of two: (0,0) gray 0, (255,0) gray 255, (0,255) gray 128 and (255,255) gray 64. The decode
    // ranges keep the coordinates as they are and bring gray 255 to 1.
    shared_ptr<IDOMShadingPatternBrush> lattice(bool withDecode = true) const {
        IDOMShadingPatternType4567Brush::Data d;
        d.shadingType = 5;
        d.colorSpace = IDOMColorSpaceDeviceGray::create(f());
        d.bitsPerCoordinate = 8;
        d.bitsPerComponent = 8;
        d.verticesPerRow = 2;
        if (withDecode)
            for (float v : {0.f, 255.f, 0.f, 255.f, 0.f, 1.f}) d.decode.push_back(v);
        const uint8_t bytes[] = {0, 0, 0, 255, 0, 255, 0, 255, 128, 255, 255, 64};
        // The length is passed along because the data begins with zero bytes, at which a plain C
        // string would end.
        d.dataSource = TulnOrvo::IPDFString::create(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes),
                                                    true, false);
        auto b = createInstance<IDOMShadingPatternType4567Brush>(f());
        EXPECT_TRUE(b && b->init(d));
        return b;
    }
    shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMBrush>& brush) const {
        return IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(10, 20, 30, 40), true, {}), brush, {}, nullptr, 1,
            kDOMBlendModeNormal, 0);
    }
    // Paints the nodes on a page; counts the builds of each shading kind.
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMPathNode>>& nodes) {
        // Each wrapper keeps the old procedure under another name and calls it after counting, so
        // it must be in place before the page is painted. The mesh wrapper also stores the shading
        // just built. Its forall leaves one value for each cache entry, so it expects a cache with
        // a single pattern.
        j.trace.run("/Builds 0 def "
                    "/countbuild { userdict /Builds Builds 1 add put } def "
                    "/build2 /setDOMType2ShadingPatternBrush load def "
                    "/setDOMType2ShadingPatternBrush { countbuild build2 } def "
                    "/build4567 /setDOMType4567ShadingPatternBrush load def "
                    "/setDOMType4567ShadingPatternBrush { countbuild build4567 userdict /LastMesh "
                    "userdict /DOMShadingBrushCache get { exch pop } forall /Shading get put } def");
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->setProperty("MediaBoxOriginX", PValue(0.0));  // the PDF output's page origin
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        // Kept in a member because the method returns the trace; tests look at it before they
        // trust the marks.
        paintError = j.error();
        return t;
    }

    std::string paintError;
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        return fac;
    }();
};

// Compares keys without painting. Equal content must give equal keys, and each visible difference
// a new one.
TEST_F(DomShadingTest, KeysFollowWhatTheShadingLooksLike) {
    PageJob j(DOM_PAINT_RENDER, f());
    auto key = [&](const shared_ptr<IDOMShadingPatternBrush>& b) {
        const VmValue v = domHashShadingPatternBrush(j.ctx(), b);
        // Anything but a name becomes the word error, so a failed hash turns up as a readable
        // mismatch.
        return vmIsName(v) ? std::string(nameText(v)) : std::string("error");
    };
    const std::string base = key(axial());
    // Needed first: if hashing failed every time, the equalities below would hold between two
    // errors.
    EXPECT_NE(base, "error");
    EXPECT_EQ(key(axial()), base) << "an equal shading";
    EXPECT_EQ(key(axial(100, false, 25)), base) << "the pattern matrix is not part of the key";
    EXPECT_NE(key(axial(100, true)), base) << "one extend flag";
    EXPECT_NE(key(axial(90)), base) << "the end point";
    EXPECT_NE(key(lattice()), base);
    EXPECT_EQ(key(lattice()), key(lattice()));
}

// The second brush has its matrix moved by 25, which is not in the key, so both fills use one
// pattern on each of the three roads.
TEST_F(DomShadingTest, AShadingPaintedTwiceIsBuiltOnce) {
    for (const uint32_t road : {DOM_PAINT_RENDER, DOM_PAINT_PDFOUT, DOM_PAINT_PSOUT}) {
        SCOPED_TRACE(road);
        PageJob j(road, f());
        const std::string t = paint(j, {filled(axial()), filled(axial(100, false, 25))});
        ASSERT_EQ(paintError, "") << j.trace.job().messages;
        // The first number is the count of builds and the second the number of cache entries. A
        // miss on the second brush would give 2 for the builds.
        EXPECT_EQ(j.trace.eval("Builds userdict /DOMShadingBrushCache get length"), "1 1");
        EXPECT_EQ(linesWith(t, {"fill"}), "fill\nfill\n");
        // Painting must leave the operand stack as it found it; a forgotten operand would show
        // here.
        EXPECT_EQ(j.trace.eval("count"), "0");
    }
}

TEST_F(DomShadingTest, ThePatternDictionary) {
    PageJob j(DOM_PAINT_RENDER, f());
    paint(j, {filled(axial())});
    ASSERT_EQ(paintError, "") << j.trace.job().messages;
    // The rolls bring the shading dictionary back above the values already read, so the answers
    // stay in order: pattern type 2, shading type 2, the coordinates 0 0 100 0, the two extend
    // flags and function type 2.
    EXPECT_EQ(j.trace.eval("userdict /DOMShadingBrushCache get { exch pop } forall dup /PatternType get exch /Shading get "
                           "dup /ShadingType get exch dup /Coords get aload pop 5 -1 roll dup /Extend get aload pop "
                           "3 -1 roll /Function get /FunctionType get"),
              "2 2 0.0 0.0 100.0 0.0 true false 2");
}

// A lattice gets its shape from the row length and has no edge flags, so the flag entry must be
// absent. The decode array has six numbers, a pair each for x, y and gray.
TEST_F(DomShadingTest, ALatticeMeshGetsItsRowLengthAndNoFlagBits) {
    PageJob j(DOM_PAINT_RENDER, f());
    paint(j, {filled(lattice())});
    ASSERT_EQ(paintError, "") << j.trace.job().messages;
    EXPECT_EQ(j.trace.eval("LastMesh dup /ShadingType get exch dup /VerticesPerRow get exch dup /BitsPerFlag known "
                           "exch /Decode get length"),
              "5 2 false 6");
}

// Calls the setter directly, with no page, so the returned error code can be seen next to the
// warning that explains it.
TEST_F(DomShadingTest, GradientsWithoutStopsAreRefused) {
    PageJob j(DOM_PAINT_RENDER, f());
    IDOMRadialGradientBrush::Data d;
    d.center = d.gradientOrigin = PointTmpl<double>(20, 20);
    d.radiusX = d.radiusY = 10;
    auto radial = createInstance<IDOMRadialGradientBrush>(f());
    ASSERT_TRUE(radial && radial->init(d));
    const double bounds[4] = {0, 0, 10, 10};
    EXPECT_EQ(domSetRadialGradientBrush(j.ctx(), radial, bounds), E_rangecheck);
    EXPECT_NE(std::find(j.warnings.begin(), j.warnings.end(),
                        "KPL::domSetRadialGradientBrush: Gradient has no stops - failing."),
              j.warnings.end());
}

}  // namespace

namespace {

// Linear gradients must end up as shadings of type 2 and radial ones as type 3, each painted with
// a single fill.
TEST_F(DomShadingTest, GradientsPaintAsShadingsOfTheirKind) {
    auto stop = [&](float r, float g, float b, double offset) {
        CKPLVector<float> v;
        for (float x : {r, g, b}) v.push_back(x);
        return IDOMGradientStop::create(f(), IDOMColor::createFromVector(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v),
                                        offset);
    };
    // Both gradients share these two stops, red at 0 and blue at 1.
    CDOMGradientStops stops;
    stops.push_back(stop(1, 0, 0, 0));
    stops.push_back(stop(0, 0, 1, 1));
    IDOMLinearGradientBrush::Data l;
    // The line runs from x 10 to 40, just the width of the filled rectangle.
    l.startPoint = PointTmpl<double>(10, 20);
    l.endPoint = PointTmpl<double>(40, 20);
    l.stops = stops;
    auto linear = createInstance<IDOMLinearGradientBrush>(f());
    ASSERT_TRUE(linear && linear->init(l));
    IDOMRadialGradientBrush::Data r;
    // The centre is the middle of the rectangle, 10 + 30/2 and 20 + 40/2, and the radius of 15
    // reaches its left and right sides.
    r.center = r.gradientOrigin = PointTmpl<double>(25, 40);
    r.radiusX = r.radiusY = 15;
    r.stops = stops;
    auto radial = createInstance<IDOMRadialGradientBrush>(f());
    ASSERT_TRUE(radial && radial->init(r));
    const struct Case {
        const char* name;
        uint32_t road;
        shared_ptr<IDOMBrush> brush;
        const char* type;
    } cases[] = {
        {"linear", DOM_PAINT_RENDER, linear, "2"},
        {"linear, PDF output", DOM_PAINT_PDFOUT, linear, "2"},
        {"radial", DOM_PAINT_RENDER, radial, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a job for each case the cache holds one pattern, so the forall below leaves a
        // single value to read the type from.
        PageJob j(c.road, f());
        const std::string t = paint(j, {filled(c.brush)});
        ASSERT_EQ(paintError, "") << j.trace.job().messages;
        EXPECT_EQ(linesWith(t, {"fill"}), "fill\n");
        EXPECT_EQ(j.trace.eval("userdict /DOMShadingBrushCache get { exch pop } forall /Shading get /ShadingType get"),
                  c.type);
    }
}

}  // namespace
