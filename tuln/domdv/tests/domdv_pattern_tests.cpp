// Patterns and shadings through the "domdv" device: shfill and shading
// patterns as DOM shading brushes, tiling patterns as tiling brushes over
// their captured cells, and compiled functions back as DOM functions that
// evaluate as the interpreter's own do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <string>
#include <vector>

#include "domdump.h"
#include "domdvtest.h"
#include "filters.h"
#include "forms.h"
#include "function.h"
#include "kplerror.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;
using domdvtest::pathNode;

// A linear blend: at t the red is 1 - t and the blue is t. The tests below rely on this to check
// values.
const char* const kRedToBlue = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";

// The extras are placed last in the dictionary, so a test can add entries such as /Extend. No
// operator follows; the caller appends shfill.
std::string axial(const std::string& extras = "") {
    return std::string("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [10 0 90 0] /Function ") + kRedToBlue + " " +
           extras + " >>";
}

// marks runs one program on a page of its own and keeps the page in last, and fillOf then reads
// the fill brush of a path from it. Tests that need the device while a page is open begin and end
// the page themselves and do not use marks.
class DomDvPatterns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        filterInstall();
        formsRegister();
    }

    // The page's marks, and the page itself in `last`.
    std::string marks(const std::string& code) {
        // Each call replaces last, so after a second call fillOf reads the new page; a brush taken
        // earlier has to be held in its own pointer.
        job.beginPage();
        job.run(code);
        last = job.endPage();
        EXPECT_TRUE(last) << job.messages();
        return last ? content(last) : std::string();
    }
    shared_ptr<IDOMBrush> fillOf(int n) {
        shared_ptr<IDOMPathNode> p = pathNode(last, n);
        return p ? p->getFill() : nullptr;
    }

    DomDvJob job{200, 100};
    shared_ptr<IDOMFixedPage> last;
};

TEST_F(DomDvPatterns, ShfillPaintsTheClipWithAnAxialBrush) {
    const std::string m = marks(axial("/Extend [true false]") + " shfill");
    // The digits after extend are the two /Extend flags in order, so [true false] reads as 10.
    EXPECT_NE(m.find("Shading2(DeviceRGB 10,0->90,0 t=[0 1] extend=10 function=yes)"), std::string::npos) << m;
    auto sh = objectCast<IDOMShadingPatternType2Brush>(fillOf(0));
    ASSERT_TRUE(sh);
    // Shading space is the content space of the page (PDF points, y up).
    EXPECT_TRUE(sh->getBrushTransform().isIdentity()) << m;
    float out[3];
    const float t = 0.25f;
    // A quarter of the way from red to blue: 1 - 0.25 = 0.75 red and 0.25 blue.
    sh->getFunction()->evaluate(&t, out);
    EXPECT_NEAR(out[0], 0.75f, 1e-6);
    EXPECT_NEAR(out[2], 0.25f, 1e-6);
}

TEST_F(DomDvPatterns, ShfillIgnoresBackgroundAndFollowsTheMatrix) {
    const std::string m =
        marks(std::string("[2 0 0 2 5 7] concat << /ShadingType 3 /ColorSpace /DeviceGray /Coords [0 0 0 0 0 40] "
                                                "/Extend [false true] /Background [0.5] /Domain [0 2] /Function "
                                                "<< /FunctionType 2 /Domain [0 2] /C0 [0] /C1 [1] /N 2 >> >> shfill"));
    // The matrix set by concat becomes the brush transform, while the circles and the /Domain keep
    // the numbers of the dictionary. /Background applies to a shading used as a pattern and not to
    // shfill, so it must be missing from the brush.
    EXPECT_NE(m.find("Shading3(DeviceGray 0,0 r=0->0,0 r=40 t=[0 2] extend=01 function=yes matrix=[2 0 0 2 5 7])"), std::string::npos)
        << m;
    EXPECT_EQ(m.find("background"), std::string::npos) << m;
    auto sh = objectCast<IDOMShadingPatternType3Brush>(fillOf(0));
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->getBrushTransform(), CDOMBrushMatrix(2, 0, 0, 2, 5, 7));
}

TEST_F(DomDvPatterns, ShfillUnderAClipFillsTheClipInsideItsGroup) {
    const std::string m = marks("gsave 20 10 50 30 rectclip " + axial() + " shfill grestore");
    // The clip is a rectangle: the filled path is that rectangle, inside the clip.
    EXPECT_NE(m.find("Shading2"), std::string::npos) << m;
    shared_ptr<IDOMPathNode> p = pathNode(last, 0);
    ASSERT_TRUE(p);
    const RectTmpl<double> r = p->getBounds(true, true);
    EXPECT_NEAR(r.x, 20, 1e-6) << m;
    EXPECT_NEAR(r.width, 50, 1e-6) << m;
    // The dump has y downward on a page 100 high: the clip from y 10 to 40 becomes 90 to 60.
    EXPECT_NE(m.find("clipdata=\"F1 M 20,90 L 70,90 70,60 20,60 Z\""), std::string::npos) << m;
    // Nothing of the shading's state stays behind: a later fill is solid.
    const std::string after = marks(axial() + " shfill 0 0 5 5 rectfill");
    EXPECT_NE(after.find("SolidColor"), std::string::npos) << after;
}

TEST_F(DomDvPatterns, ShfillOperandErrors) {
    job.beginPage();
    // When an operator fails, PostScript puts its operands back, so the 5 is still on the stack
    // after this. The clear in the next program removes it; otherwise shfill would find an operand
    // there and report typecheck instead of stackunderflow.
    job.run("{ 5 shfill } stopped { $error /errorname get } if =");
    EXPECT_NE(job.messages().find("typecheck"), std::string::npos) << job.messages();
    job.run("clear { shfill } stopped { $error /errorname get } if =");
    EXPECT_NE(job.messages().find("stackunderflow"), std::string::npos) << job.messages();
    job.run("{ << /ShadingType 9 /ColorSpace /DeviceRGB >> shfill } stopped { $error /errorname get } if =");
    EXPECT_NE(job.messages().find("typecheck"), std::string::npos) << job.messages();
    job.endPage();
}

// The shading lives in a unit square, and the matrix given to makepattern stretches it to 50 by 20
// at (10, 10). The text ends with setcolor, so a test appends the marks to be painted with the
// pattern.
const char* const kShadingPattern =
    "/Pattern setcolorspace << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] "
    "/BBox [0 0 1 1] /Function << /FunctionType 2 /Domain [0 1] /C0 [0 1 0] /C1 [1 1 0] /N 1 >> >> >> "
    "[50 0 0 20 10 10] makepattern setcolor ";

TEST_F(DomDvPatterns, AShadingPatternFillIsOneBrushReused) {
    const std::string m = marks(std::string(kShadingPattern) + "10 10 50 20 rectfill 70 10 20 20 rectfill");
    EXPECT_NE(m.find("Shading2(DeviceRGB bbox=[0 0 1 1] 0,0->1,0 t=[0 1] extend=00 function=yes matrix=[50 0 0 20 10 10])"), std::string::npos) << m;
    auto a = objectCast<IDOMShadingPatternType2Brush>(fillOf(0));
    ASSERT_TRUE(a);
    // The fills cover different rectangles, yet both nodes hold the same brush object, since the
    // brush depends on the pattern and its matrix and not on the path.
    EXPECT_EQ(a.get(), fillOf(1).get());
    EXPECT_EQ(a->getBrushTransform(), CDOMBrushMatrix(50, 0, 0, 20, 10, 10));
    // Strokes carry it in the stroke's own space.
    const std::string s = marks(std::string(kShadingPattern) + "2 setlinewidth 10 10 moveto 60 10 lineto stroke");
    EXPECT_NE(s.find("Shading2"), std::string::npos) << s;
}

TEST_F(DomDvPatterns, AFunctionBasedShadingKeepsDomainAndMatrix) {
    // The procedure { 0 } leaves its two inputs on the stack and adds a 0, which makes the three
    // outputs that DeviceRGB needs.
    const std::string m = marks(
        "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 2 0 1] /Matrix [50 0 0 100 10 0] /Function "
        "<< /FunctionType 4 /Domain [0 2 0 1] /Range [0 1 0 1 0 1] /DataSource { 0 } >> >> shfill");
    EXPECT_NE(m.find("fill=Shading1(DeviceRGB domain=[0 2 0 1] matrix=[50 0 0 100 10 0] function=yes)"),
              std::string::npos)
        << m;
    auto sh = objectCast<IDOMShadingPatternType1Brush>(fillOf(0));
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->getFunction()->getNumInputs(), 2u);
}

TEST_F(DomDvPatterns, MeshShadingsKeepTheirPackedData) {
    // Three vertices of 8-bit flag, coordinates and components.
    const std::string m = marks(
        "<< /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
        "/Decode [0 100 0 100 0 1 0 1 0 1] /DataSource <00 00 00 FF 00 00 00 FF 00 00 FF 00 00 00 FF 00 00 FF> >> "
        "shfill");
    // Each vertex takes 1 flag, 2 coordinate and 3 colour bytes, so three vertices are 18 bytes.
    EXPECT_NE(m.find("Shading4567(DeviceRGB type=4 bits=8/8/8 data=18B decode=[0 100 0 100 0 1 0 1 0 1] "
                     "function=none"),
              std::string::npos)
        << m;
    // With a function, one parametric value follows the coordinates.
    const std::string f = marks(
        "<< /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
        "/Decode [0 100 0 100 0 1] /Function " +
        std::string(kRedToBlue) + " /DataSource <00 00 00 00 00 FF 00 80 00 00 FF FF> >> shfill");
    // The colour value is now a single parameter: 3 * (1 + 2 + 1) = 12 bytes, and the Decode array
    // has one colour pair in place of three.
    EXPECT_NE(f.find("type=4 bits=8/8/8 data=12B decode=[0 100 0 100 0 1] function=yes"), std::string::npos) << f;
}

// A mesh given as whole numbers 0 to 255 per flag, coordinate and colour
// value: packed as 8-bit stream data read with a Decode of [0 255] for the
// coordinates and [0 1] for the colour values, and as the numbers an array
// source holds (the colour values divided by 255).
struct MeshCase {
    const char* name;
    int type;
    int k;               // colour values a colour: the components, or 1 with a function
    const char* extras;  // further entries of the shading dictionary
    std::vector<std::vector<int>> items;  // per vertex or patch: its flag (none for type 5), coordinates, colours

    // Writes two hex digits a value in the order of the items, which is the packed layout because
    // every field is 8 bits wide. The buffer of 4 holds two digits and the end mark for values up
    // to 255.
    std::string hex() const {
        std::string out;
        char b[4];
        for (const auto& item : items)
            for (int v : item) {
                std::snprintf(b, sizeof b, "%02X", v);
                out += b;
            }
        return out;
    }
    std::string numbers() const {
        std::string out = "[";
        for (const auto& item : items) {
            const size_t flagged = type == 5 ? 0 : 1;
            const size_t coords = coordinateCount(item);
            for (size_t i = 0; i < item.size(); ++i) {
                char b[32];
                // Coordinates are written unchanged because the packed form decodes them over 0 to
                // 255, and colours are divided by 255 because it decodes them over 0 to 1. Nine
                // significant digits are enough to bring back a float exactly.
                if (i >= flagged + coords) std::snprintf(b, sizeof b, "%.9g ", item[i] / 255.0);
                else std::snprintf(b, sizeof b, "%d ", item[i]);
                out += b;
            }
        }
        return out + "]";
    }
    // Counts numbers, not points: a vertex has 2. A Coons patch (type 6) has 12 points when its
    // flag is 0 and 8 when it shares an edge with the patch before, giving 24 or 16; type 7 has 16
    // or 12 points, giving 32 or 24.
    size_t coordinateCount(const std::vector<int>& item) const {
        if (type <= 5) return 2;
        // The first number is the flag for the patch types. Types 4 and 5 have already returned,
        // so a coordinate of type 5 is not misread as one.
        const bool whole = item[0] == 0;
        return type == 6 ? (whole ? 24 : 16) : (whole ? 32 : 24);
    }
    // The pairs are x, y and then one for each colour value: k = 3 gives [0 255 0 255 0 1 0 1 0 1]
    // and k = 1 gives [0 255 0 255 0 1].
    std::string decode() const {
        std::string d = "[0 255 0 255";
        for (int i = 0; i < k; ++i) d += " 0 1";
        return d + "]";
    }
    // The source is PostScript text for the /DataSource: a hex string, an array or a filtered
    // file. An array holds plain numbers, so the bit widths and /Decode are left out when packed
    // is false. The flag width is left out for type 5, which has no flags.
    std::string shading(const std::string& source, bool packed) const {
        std::string d = "<< /ShadingType " + std::to_string(type) + " /ColorSpace /DeviceRGB " + extras;
        if (packed) {
            d += " /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode " + decode();
            if (type != 5) d += " /BitsPerFlag 8";
        }
        return d + " /DataSource " + source + " >> shfill";
    }
};

// The fourth free-form vertex has flag 1 and so continues from the triangle before it, while the
// flag 0 vertices start a new one. The lattice gives 4 vertices at 2 a row. The first mesh is also
// used by the test of a record without data.
const MeshCase kMeshes[] = {
    {"free-form", 4, 3, "",
     {{0, 10, 10, 255, 0, 0}, {0, 90, 10, 0, 255, 0}, {0, 50, 90, 0, 0, 255}, {1, 90, 90, 51, 102, 255}}},
    {"free-form with a function", 4, 1,
     "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>",
     {{0, 10, 10, 0}, {0, 90, 10, 128}, {0, 50, 90, 255}}},
    {"lattice", 5, 3, "/VerticesPerRow 2",
     {{10, 10, 255, 0, 0}, {90, 10, 0, 255, 0}, {10, 90, 0, 0, 255}, {90, 90, 255, 255, 255}}},
    {"Coons patch", 6, 3, "",
     {{0, 10, 10, 10, 40, 10, 60, 10, 90, 40, 90, 60, 90, 90, 90, 90, 60, 90, 40, 90, 10, 60, 10, 40, 10,
       255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}}},
};

TEST_F(DomDvPatterns, MeshesFromArraysAndFilesDecodeAsTheirStreamDoes) {
    for (const MeshCase& c : kMeshes) {
        SCOPED_TRACE(c.name);
        auto entries = [&](const std::string& code) {
            marks(code);
            auto mesh = objectCast<IDOMShadingPatternType4567Brush>(fillOf(0));
            EXPECT_TRUE(mesh) << job.messages();
            return mesh ? mesh->getMeshEntries() : IDOMShadingPatternType4567Brush::CMeshEntries();
        };
        const auto stream = entries(c.shading("<" + c.hex() + ">", true));
        ASSERT_EQ(stream.size(), c.items.size());
        // The > inside the string is the end mark of ASCIIHexDecode. ReusableStreamDecode then
        // turns the filtered file into one that can be read again from the start.
        const std::vector<std::pair<const char*, std::string>> others = {
            {"array", c.shading(c.numbers(), false)},
            {"file", c.shading("(" + c.hex() + ">) /ASCIIHexDecode filter /ReusableStreamDecode filter", true)},
        };
        for (const auto& [what, code] : others) {
            SCOPED_TRACE(what);
            const auto got = entries(code);
            ASSERT_EQ(got.size(), stream.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].flag, stream[i].flag) << i;
                ASSERT_EQ(got[i].points.size(), stream[i].points.size()) << i;
                for (size_t j = 0; j < got[i].points.size(); ++j) {
                    // The tolerance is one step of a 16-bit value over the range 0 to 255, about
                    // 0.004. The colours below get the same step over 0 to 1.
                    EXPECT_NEAR(got[i].points[j].x, stream[i].points[j].x, 255.0 / 65535) << i << " " << j;
                    EXPECT_NEAR(got[i].points[j].y, stream[i].points[j].y, 255.0 / 65535) << i << " " << j;
                }
                ASSERT_EQ(got[i].colors.size(), stream[i].colors.size()) << i;
                for (size_t j = 0; j < got[i].colors.size(); ++j) {
                    ASSERT_EQ(got[i].colors[j].size(), stream[i].colors[j].size());
                    for (size_t v = 0; v < got[i].colors[j].size(); ++v)
                        EXPECT_NEAR(got[i].colors[j][v], stream[i].colors[j][v], 1.0 / 65535) << i << " " << j;
                }
            }
        }
    }
}

TEST_F(DomDvPatterns, AMeshRecordWithoutDataIsRefused) {
    // What the interpreter's checks let through always has a source; a
    // record that lost it is no mesh.
    job.beginPage();
    job.run("<< /PatternType 2 /Shading << /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
            "/Decode [0 255 0 255 0 1 0 1 0 1] /DataSource <" + kMeshes[0].hex() + "> >> >> matrix makepattern");
    PatternRecord* p = patternOf(vmArg(job.ctx(), 0));
    ASSERT_TRUE(p && p->shading) << job.messages();
    // The length alone is set to 0, with the old value kept; the rest of the record stays as the
    // interpreter made it, so the error comes from the missing data.
    const int64_t length = std::exchange(p->shading->dataLength, 0);
    try {
        job.builder()->createMeshShadingBrush(p);
        ADD_FAILURE() << "made";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_UNDEFINED);
    }
    // The length goes back before the pattern is popped, and the same record must then give a
    // brush, which shows that the length alone caused the refusal.
    p->shading->dataLength = length;
    EXPECT_TRUE(job.builder()->createMeshShadingBrush(p));
    vmPop(job.ctx(), 1);
    job.endPage();
}

// The cell paints a red square and a blue line in a box of 10, repeated every 12 units, so a gap
// of 2 is left between cells. The matrix doubles it and moves it to (20, 20).
const char* const kColouredTiling =
    "/Pattern setcolorspace << /PatternType 1 /PaintType 1 /TilingType 2 /BBox [0 0 10 10] /XStep 12 /YStep 12 "
    "/PaintProc { pop 1 0 0 setrgbcolor 0 0 5 5 rectfill 0 0 1 setrgbcolor 1 setlinewidth 0 8 moveto 10 8 lineto "
    "stroke } >> [2 0 0 2 20 20] makepattern setcolor ";

TEST_F(DomDvPatterns, ATilingPatternBrushHoldsItsCell) {
    const std::string m = marks(std::string(kColouredTiling) + "0 0 100 50 rectfill 100 0 50 50 rectfill");
    auto t = objectCast<IDOMTilingPatternBrush>(fillOf(0));
    ASSERT_TRUE(t) << m;
    EXPECT_EQ(t->getPaintType(), 1);
    EXPECT_EQ(t->getTilingType(), 2);
    float x = 0, y = 0;
    // The step is in pattern space, 12 and not 24: the factor 2 is in the brush transform.
    t->getStep(x, y);
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 12);
    EXPECT_EQ(t->getBrushTransform(), CDOMBrushMatrix(2, 0, 0, 2, 20, 20));
    // The cell is captured once and shared by both fills.
    EXPECT_EQ(fillOf(1).get(), t.get());
    const std::string cell(dumpDOMTree(t->getVisual().get()));
    // Its marks are in pattern space: the red square and the blue line.
    shared_ptr<IDOMPathNode> square = objectCast<IDOMPathNode>(t->getVisual()->getFirstChild());
    ASSERT_TRUE(square) << cell;
    shared_ptr<IDOMPathNode> line = objectCast<IDOMPathNode>(square->getNextSibling());
    ASSERT_TRUE(line && line->getStroke()) << cell;
    auto red = objectCast<IDOMSolidColorBrush>(square->getFill());
    auto blue = objectCast<IDOMSolidColorBrush>(line->getStroke());
    ASSERT_TRUE(red && blue) << cell;
    EXPECT_EQ(red->getColor()->getComponent(0), 1.0f);
    EXPECT_EQ(blue->getColor()->getComponent(2), 1.0f);
    EXPECT_EQ(blue->getColor()->getComponent(0), 0.0f);
    // The square spans 0 to 5 here, not 20 to 30 as it does on the page, because the pattern
    // matrix must not be applied to the cell as well as to the brush.
    const RectTmpl<double> r = square->getBounds(true, true);
    EXPECT_NEAR(r.x, 0, 1e-4) << cell;
    EXPECT_NEAR(r.width, 5, 1e-4) << cell;
}

TEST_F(DomDvPatterns, AnUncolouredTilingPatternTakesTheFillColour) {
    const std::string m = marks(
        "[/Pattern /DeviceRGB] setcolorspace << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] "
        "/XStep 4 /YStep 4 /PaintProc { pop 0 0 2 2 rectfill } >> matrix makepattern /P exch def "
        "0 1 0 P setcolor 0 0 50 50 rectfill 1 0 0 P setcolor 50 0 50 50 rectfill");
    auto green = objectCast<IDOMTilingPatternBrush>(fillOf(0));
    auto red = objectCast<IDOMTilingPatternBrush>(fillOf(1));
    ASSERT_TRUE(green && red) << m;
    EXPECT_EQ(green->getPaintType(), 2);
    ASSERT_TRUE(green->getPatternColor() && red->getPatternColor());
    // The colour is given in DeviceRGB, the underlying space of [/Pattern /DeviceRGB], so it has 3
    // components.
    ASSERT_EQ(green->getPatternColor()->getColorSpace()->getNumComponents(), 3u);
    EXPECT_EQ(green->getPatternColor()->getComponent(1), 1.0f);
    EXPECT_EQ(green->getPatternColor()->getComponent(0), 0.0f);
    EXPECT_EQ(red->getPatternColor()->getComponent(0), 1.0f);
    // One cell, two colourings.
    EXPECT_EQ(green->getVisual().get(), red->getVisual().get());
}

TEST_F(DomDvPatterns, ACellMayPaintWithAnotherPattern) {
    // The inner pattern is made on the page and used by the outer cell's PaintProc, so its brush
    // is created while the outer cell is being captured.
    const std::string m = marks(
        "/Pattern setcolorspace << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 2 2] /XStep 2 /YStep 2 "
        "/PaintProc { pop 0 0 1 1 rectfill } >> matrix makepattern /In exch def "
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
        "/PaintProc { pop /Pattern setcolorspace In setcolor 0 0 10 10 rectfill } >> matrix makepattern setcolor "
        "0 0 100 100 rectfill");
    auto outer = objectCast<IDOMTilingPatternBrush>(fillOf(0));
    ASSERT_TRUE(outer) << m << job.messages();
    auto square = objectCast<IDOMPathNode>(outer->getVisual()->getFirstChild());
    ASSERT_TRUE(square) << m;
    auto inner = objectCast<IDOMTilingPatternBrush>(square->getFill());
    ASSERT_TRUE(inner) << dumpDOMTree(outer->getVisual().get());
    float x = 0, y = 0;
    inner->getStep(x, y);
    EXPECT_EQ(x, 2);
}

TEST_F(DomDvPatterns, PatternControlsAreChecked) {
    job.beginPage();
    // A tiling pattern for a builder that captures no cell, and a pattern matrix without a pattern.
    job.run("<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 2 2] /XStep 2 /YStep 2 /PaintProc { pop } >> "
            "matrix makepattern");
    PatternRecord* p = patternOf(vmArg(job.ctx(), 0));
    ASSERT_TRUE(p) << job.messages();
    // This control takes the address of the record pointer, while control 66 takes the record
    // itself.
    EXPECT_EQ(job.control(0x10003, &p, sizeof p), E_undefined);
    EXPECT_EQ(job.control(66, p, sizeof *p), 0);
    // A zeroed block is not accepted as a pattern record, and neither is no block at all.
    int64_t notAPattern[32] = {};
    EXPECT_EQ(job.control(66, notAPattern, sizeof notAPattern), E_undefined);
    EXPECT_EQ(job.control(66, nullptr, 0), E_undefined);
    vmPop(job.ctx(), 1);
    EXPECT_TRUE(job.endPage());
}

TEST_F(DomDvPatterns, ThePatternColourEndsWithTheColourSpace) {
    const std::string m = marks(std::string(kShadingPattern) + "0 0 5 5 rectfill /DeviceGray setcolorspace 0.5 setgray "
                                                               "0 0 5 5 rectfill");
    auto gray = objectCast<IDOMSolidColorBrush>(fillOf(1));
    ASSERT_TRUE(gray) << m;
    EXPECT_EQ(gray->getColor()->getComponent(0), 0.5f);
}

// Every function type of the interpreter converts into a DOM function that
// gives the interpreter's own values.
struct FunctionCase {
    // This becomes the end of the test's name, where GoogleTest allows letters, digits and
    // underscores, and two cases must not share a name.
    const char* name;
    const char* dict;
    int inputs;
    int32_t domType;
};

// The sampled entries cover different packings: sampled8 has 3 samples of 2 outputs in 6 bytes,
// sampled4x2 four 4-bit samples in 2 bytes, and sampled12 the two samples 123 and ABC in 3 bytes.
// The exponents 2.5 and 1 give a curved and a linear case.
const FunctionCase kFunctions[] = {
    {"sampled8", "<< /FunctionType 0 /Domain [0 1] /Range [0 1 0 1] /Size [3] /BitsPerSample 8 /DataSource <00FF80407F10> >>", 1,
     eDOMSampledFunction},
    {"sampled16", "<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 16 /Encode [0 1] "
                  "/Decode [0 1] /DataSource <00010102> >>", 1, eDOMSampledFunction},
    {"sampled4x2", "<< /FunctionType 0 /Domain [0 1 0 1] /Range [0 1] /Size [2 2] /BitsPerSample 4 "
                   "/DataSource <0F5A> >>", 2, eDOMSampledFunction},
    {"sampled12", "<< /FunctionType 0 /Domain [-1 1] /Range [0 2] /Decode [0 2] /Size [2] /BitsPerSample 12 "
                  "/DataSource <123ABC> >>", 1, eDOMSampledFunction},
    {"exponential", "<< /FunctionType 2 /Domain [0 1] /C0 [0.2 1] /C1 [0.8 0] /N 2.5 >>", 1, eDOMExponentialFunction},
    {"exponentialN1", "<< /FunctionType 2 /Domain [0 1] /Range [0 1] /C0 [0.25] /C1 [0.75] /N 1 >>", 1,
     eDOMExponentialFunction},
    {"stitching", "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 1 0] /Functions [ "
                  "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> "
                  "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0.5] /N 2 >> ] >>", 1, eDOMStitchingFunction},
    {"calculator", "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /DataSource { add 2 div dup 0.5 gt "
                   "{ 1 exch sub } if } >>", 2, eDOMPostScriptCalculatorFunction},
};

class DomDvFunctions : public ::testing::TestWithParam<FunctionCase> {
protected:
    static void SetUpTestSuite() { formsRegister(); }
    DomDvJob job{50, 50};
};

TEST_P(DomDvFunctions, EvaluatesAsTheInterpreterDoes) {
    const FunctionCase& c = GetParam();
    job.beginPage();
    job.run(std::string("/F ") + c.dict + " def");
    VmValue dict = VM_EMPTY;
    {
        job.run("F");
        dict = vmArg(job.ctx(), 0);
        // This reference keeps the dictionary alive once it is popped, since the compiled record
        // is reached through it. It is given back by objRelease at the end.
        objAddRef(dict);
        vmPop(job.ctx(), 1);
    }
    ASSERT_TRUE(vmIsType(dict, VT_DICT)) << job.messages();
    ASSERT_EQ(funcCreate(job.ctx(), dict), 0) << c.name;
    FuncRecord* rec = funcOf(job.ctx(), dict);
    ASSERT_TRUE(rec);
    shared_ptr<IDOMFunction> fn = job.device()->createFunction(rec);
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn->getFunctionType(), c.domType);
    EXPECT_EQ(fn->getNumInputs(), uint32_t(c.inputs));
    EXPECT_EQ(fn->getNumOutputs(), uint32_t(rec->n));
    // The same through a function procedure, as tint transforms arrive.
    job.run("[ F /execfunction cvx ] cvx");
    const VmValue proc = vmArg(job.ctx(), 0);
    EXPECT_TRUE(job.device()->createFunctionFromValue(proc));
    vmPop(job.ctx(), 1);
    for (int i = 0; i <= 20; ++i) {
        // One input runs this loop once, for 21 points in all; two inputs give 21 * 21 = 441. Both
        // ends of each domain are included.
        for (int j = 0; j <= (c.inputs == 2 ? 20 : 0); ++j) {
            float lo0 = 0, hi0 = 0, lo1 = 0, hi1 = 0;
            fn->getDomain(0, lo0, hi0);
            if (c.inputs == 2) fn->getDomain(1, lo1, hi1);
            float in[2] = {lo0 + (hi0 - lo0) * float(i) / 20, lo1 + (hi1 - lo1) * float(j) / 20};
            float in2[2] = {in[0], in[1]};
            float want[8] = {}, got[8] = {};
            FuncArgs args{in2, want};
            ASSERT_EQ(funcEvaluate(job.ctx(), rec, &args), 0);
            fn->evaluate(in, got);
            for (int32_t k = 0; k < rec->n; ++k)
                EXPECT_NEAR(got[k], want[k], 2e-3) << c.name << " at " << in[0] << "," << in[1] << " output " << k;
        }
    }
    objRelease(job.ctx(), dict);
    job.endPage();
}

INSTANTIATE_TEST_SUITE_P(AllTypes, DomDvFunctions, ::testing::ValuesIn(kFunctions),
                         [](const ::testing::TestParamInfo<FunctionCase>& i) { return std::string(i.param.name); });

TEST_F(DomDvPatterns, FunctionRecordsAsTheDOMHoldsThem) {
    job.beginPage();
    // The conversion runs while the dictionary is still on the stack, because the compiled record
    // is reached through it. The DOM function returned is used after the pop.
    auto compile = [&](const std::string& dict) {
        job.run("/F " + dict + " def F");
        const VmValue d = vmArg(job.ctx(), 0);
        EXPECT_EQ(funcCreate(job.ctx(), d), 0) << dict;
        shared_ptr<IDOMFunction> fn = job.device()->createFunction(funcOf(job.ctx(), d));
        vmPop(job.ctx(), 1);
        return fn;
    };
    // 16-bit samples 1 and 258 are stored big-endian; the decode top is 65535 x scale + offset.
    auto s = objectCast<IDOMSampledFunction>(compile(
        "<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 16 /DataSource <00010102> >>"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getBitsPerSample(), 16);
    const std::vector<uint8_t> bytes(s->getSamples().begin(), s->getSamples().end());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x02}));
    float lo = 0, hi = 0;
    s->getEncode(0, lo, hi);
    EXPECT_NEAR(lo, 0, 1e-6);
    EXPECT_NEAR(hi, 1, 1e-6);
    s->getDecode(0, lo, hi);
    EXPECT_NEAR(lo, 0, 1e-6);
    EXPECT_NEAR(hi, 1, 1e-6);
    // The default Order 1 is the DOM's linear 0; Order 3 its cubic 1.
    EXPECT_EQ(s->getOrder(), 0);
    auto cubic = objectCast<IDOMSampledFunction>(
        compile("<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [4] /BitsPerSample 8 /Order 3 "
                "/DataSource <00408000> >>"));
    ASSERT_TRUE(cubic);
    EXPECT_EQ(cubic->getOrder(), 1);
    // Stitching: Bounds and Encode come back from the compiled pairs.
    auto st = objectCast<IDOMStitchingFunction>(compile(
        "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions [ "
        "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] "
        "/N 1 >> ] >>"));
    ASSERT_TRUE(st);
    // Two functions have one bound between them and two Encode pairs, which come back as the flat
    // list 0 1 0 1.
    ASSERT_EQ(st->getBounds().size(), 1u);
    EXPECT_NEAR(st->getBounds()[0], 0.5f, 1e-6);
    ASSERT_EQ(st->getEncode().size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(st->getEncode()[i], i % 2 ? 1.0f : 0.0f, 1e-6) << i;
    EXPECT_EQ(st->getNumFunctions(), 2u);
    // Exponential with N 1: C1 is C0 plus the stored difference.
    auto e = objectCast<IDOMExponentialFunction>(
        compile("<< /FunctionType 2 /Domain [0 1] /C0 [0.25] /C1 [0.75] /N 1 >>"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getExponent(), 1.0f);
    EXPECT_NEAR(e->getC1(0), 0.75f, 1e-6);
    // Calculator: the program is a PDF array of the number and the operators.
    auto k = objectCast<IDOMPostScriptCalculatorFunction>(
        compile("<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { 2 exch sub } >>"));
    ASSERT_TRUE(k);
    auto program = objectCast<TulnOrvo::IPDFArray>(k->getProgram());
    ASSERT_TRUE(program);
    // The three elements are 2, exch and sub; the outer braces are the array itself.
    EXPECT_EQ(program->getSize(), 3u);
    job.endPage();
}

TEST_F(DomDvPatterns, CalculatorProgramsKeepTheirNestingAsOperators) {
    job.beginPage();
    job.run("/F << /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { dup 0.5 gt { 1 exch sub } { pop 0 } ifelse } >> "
            "def F");
    const VmValue dict = vmArg(job.ctx(), 0);
    ASSERT_EQ(funcCreate(job.ctx(), dict), 0);
    auto k = objectCast<IDOMPostScriptCalculatorFunction>(job.device()->createFunction(funcOf(job.ctx(), dict)));
    vmPop(job.ctx(), 1);
    ASSERT_TRUE(k);
    auto program = objectCast<TulnOrvo::IPDFArray>(k->getProgram());
    ASSERT_TRUE(program);
    // The elements are dup, 0.5, gt, the two procedures and ifelse. The procedures stay nested
    // arrays, placed before the operator that picks one of them.
    ASSERT_EQ(program->getSize(), 6u);
    const TulnOrvo::EPDFObjectType types[] = {TulnOrvo::ePDFOperator, TulnOrvo::ePDFReal,  TulnOrvo::ePDFOperator,
                                              TulnOrvo::ePDFArray,    TulnOrvo::ePDFArray, TulnOrvo::ePDFOperator};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(program->getElementType(i), types[i]) << i;
    auto inner = objectCast<TulnOrvo::IPDFArray>(program->get(3));
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->getSize(), 3u);
    EXPECT_EQ(inner->getElementType(1), TulnOrvo::ePDFOperator);
    // 0.75 is above 0.5, so the first branch gives 1 - 0.75 = 0.25; 0.25 takes the other branch
    // and gives 0. The start value of -1 shows up if nothing is written.
    float in = 0.75f, out = -1;
    k->evaluate(&in, &out);
    EXPECT_NEAR(out, 0.25f, 1e-6);
    in = 0.25f;
    k->evaluate(&in, &out);
    EXPECT_NEAR(out, 0.0f, 1e-6);
    job.endPage();
}

TEST_F(DomDvPatterns, OnlyExecutableNamesBecomeOperators) {
    using namespace TulnOrvo;
    // The objects are built by hand to mix both kinds of names in one tree: add and mul are
    // executable and Kept is not. The inner array sits inside the outer one, so the conversion has
    // to go down into nested arrays.
    shared_ptr<IPDFArray> inner = IPDFArray::create(0, true);
    inner->append(IPDFName::createUncached("add", true));
    inner->append(IPDFName::createUncached("Kept", false));
    shared_ptr<IPDFArray> outer = IPDFArray::create(0, true);
    outer->append(IPDFInteger::create(3));
    outer->append(inner);
    outer->append(IPDFName::createUncached("mul", true));
    shared_ptr<IPDFObject> o = outer;
    convertPDFOperators(job.device(), o);
    EXPECT_EQ(outer->getElementType(0), ePDFInteger);
    EXPECT_EQ(outer->getElementType(2), ePDFOperator);
    EXPECT_EQ(inner->getElementType(0), ePDFOperator);
    EXPECT_EQ(inner->getElementType(1), ePDFName);
    // A bare executable name is replaced itself.
    shared_ptr<IPDFObject> name = IPDFName::createUncached("sub", true);
    // There is no array to write into here, so the pointer passed by reference is set to another
    // object.
    convertPDFOperators(job.device(), name);
    EXPECT_EQ(name->getType(), ePDFOperator);
    shared_ptr<IPDFObject> none;
    try {
        convertPDFOperators(job.device(), none);
        ADD_FAILURE() << "converted nothing";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_ARGUMENTS);
    }
}

TEST_F(DomDvPatterns, SampledRecordsAreReadByTheirFlags) {
    job.beginPage();
    // Three 8-bit samples: the flags say 3 bytes, padded to a word of 4.
    job.run("/F << /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [3] /BitsPerSample 8 /DataSource <102030> >> def F");
    const VmValue dict = vmArg(job.ctx(), 0);
    ASSERT_EQ(funcCreate(job.ctx(), dict), 0);
    FuncRecord* rec = funcOf(job.ctx(), dict);
    ASSERT_TRUE(rec);
    // The byte length is held from bit 8 up and the bytes per sample in bits 1 to 3, which the
    // mask 0xE clears in the cases below. The flags are kept so that the record can be put right
    // before the dictionary is popped.
    const uint32_t kept = rec->flags;
    ASSERT_EQ(kept >> 8, 3u);
    // The table holds 3 samples. A length of 1 rounds up to a word of 4, which covers them; at 2
    // bytes a sample they need 6, which is more than 4. A size of 0 or 5 bytes is no sample size
    // at all and ends in KPL_ERR_PANIC instead of KPL_ERR_UNDEFINED.
    struct Case {
        const char* what;
        uint32_t flags;
        int code;  // 0 converts
    } cases[] = {
        {"as compiled", kept, 0},
        {"a length short of a word is padded", (kept & 0xFFu) | (1u << 8), 0},
        {"no sample bytes", kept & 0xFFu, KPL_ERR_UNDEFINED},
        {"five bytes a sample", (kept & ~0xEu & 0xFFu) | (5u << 1) | (16u << 8), KPL_ERR_PANIC},
        {"no bytes a sample", (kept & ~0xEu & 0xFFu) | (4u << 8), KPL_ERR_PANIC},
        {"two bytes a sample past the length", (kept & ~0xEu & 0xFFu) | (2u << 1) | (4u << 8), KPL_ERR_UNDEFINED},
    };
    for (const Case& c : cases) {
        rec->flags = c.flags;
        int code = 0;
        try {
            EXPECT_TRUE(job.device()->createFunction(rec)) << c.what;
        } catch (const IKPLError& e) {
            code = e.getErrorCode();
        }
        EXPECT_EQ(code, c.code) << c.what;
    }
    rec->flags = kept;
    vmPop(job.ctx(), 1);
    job.endPage();
}

TEST_F(DomDvPatterns, ASampleTableOfSixteenMegabytesStillConverts) {
    job.beginPage();
    // The string repeats to fill the table; its byte count passes what the flags hold.
    job.run("/F << /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [16777220] /BitsPerSample 8 /DataSource <00ff> >> "
            "def F");
    const VmValue dict = vmArg(job.ctx(), 0);
    ASSERT_EQ(funcCreate(job.ctx(), dict), 0) << job.messages();
    FuncRecord* rec = funcOf(job.ctx(), dict);
    ASSERT_TRUE(rec);
    // The length field has 24 bits, so the 16777220 bytes of the table wrap to 16777220 - 16777216
    // = 4.
    ASSERT_EQ(rec->flags >> 8, 4u);
    auto s = objectCast<IDOMSampledFunction>(job.device()->createFunction(rec));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->getSamples().size(), 16777220u);
    // The two-byte string repeats, so even places hold 00 and odd places ff; the last index,
    // 16777219, is odd. A wrapped length of 4 would not reach this far.
    EXPECT_EQ(s->getSamples()[16777219], 0xff);
    // A length that does not agree with the table, wrapped or not, is still refused.
    const uint32_t kept = rec->flags;
    // 3 is neither the full length nor the wrapped 4.
    rec->flags = (kept & 0xFFu) | (3u << 8);
    try {
        job.device()->createFunction(rec);
        ADD_FAILURE() << "converted";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_UNDEFINED);
    }
    rec->flags = kept;
    vmPop(job.ctx(), 1);
    job.endPage();
}

TEST_F(DomDvPatterns, FunctionProceduresAreChecked) {
    job.beginPage();
    // This is an executable array, as a function procedure is, but it holds two numbers in place
    // of a function and execfunction, so it is refused as a bad argument.
    job.run("[ 1 2 ] cvx");
    try {
        job.device()->createFunctionFromValue(vmArg(job.ctx(), 0));
        ADD_FAILURE() << "converted";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_ARGUMENTS);
    }
    vmPop(job.ctx(), 1);
    try {
        job.device()->createFunctionFromList(0, nullptr);
        ADD_FAILURE() << "converted";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_ARGUMENTS);
    }
    job.endPage();
}

}  // namespace

