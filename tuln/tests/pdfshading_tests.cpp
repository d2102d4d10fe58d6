// Shadings and patterns of PDF pages as DOM brushes: sh with Extend and
// under a clip, shading and tiling pattern fills, and a shading function of
// every type, read from small generated files through the PDF input job.
#include <string>
#include <vector>

#include "domdump.h"
#include "domfunction.h"
#include "dompage.h"
#include "dompath.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

// One page of the content over the resources; further objects are numbered from 5.
std::string onePage(const std::string& content, const std::string& resources,
                    const std::vector<std::string>& more = {}) {
    // An object's number is its place in this list plus one, so the order must match the
    // references: catalog 1, page tree 2, page 3, content 4. What a test adds in more then starts
    // at 5.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources " + resources + " >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    objects.insert(objects.end(), more.begin(), more.end());
    std::string pdf = "%PDF-1.7\n";
    std::string table;
    for (size_t i = 0; i < objects.size(); ++i) {
        char entry[24];
        // The offset is taken before the object is appended, so it points at the object's first
        // byte. A table entry must be exactly 20 bytes, which the space before the line break
        // makes up; the buffer has room for it and the end mark.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
        table += entry;
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // One more than the number of objects, because the table begins with the free entry for object
    // 0.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n" + table;
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// The length is that of the string, zero bytes included. Binary data must therefore come as a
// std::string built with its size, since a plain literal would end at its first zero byte.
std::string streamObject(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Runs evenly from red at 0 to blue at 1; halfway it gives 0.5 0 0.5.
const char* const kRamp = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";

class PdfShadingTest : public BridgeTest {
protected:
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    // page() leaves its job open so that a test can go on looking at the brushes; the last job is
    // ended here.
    ~PdfShadingTest() override {
        if (open) instance->endJob();
    }
    // The page of the file, and its dump.
    std::string page(const std::string& pdf) {
        // A test may ask for several pages. The job of the one before has to end first, as each
        // call begins a job of its own on the same instance.
        if (open) instance->endJob();
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(pdf));
        s.sourceId = 9;
        EXPECT_EQ(instance->beginPDFInputJob(nullptr, s), 1);
        open = true;
        std::string error;
        if (errorCodeOf([&] { last = instance->getPage(0); }, &error)) ADD_FAILURE() << error;
        // With no page the text matches none of the expected fills, so the test fails with a
        // readable message and not on a null pointer.
        return last ? std::string(dumpDOMTree(last.get())) : std::string("(no page)");
    }
    // The fill of the first path node of the page.
    shared_ptr<IDOMBrush> firstFill() const {
        // Goes down to the first child where there is one, and otherwise on to the next sibling.
        // The result is null if the walk ends without meeting a path.
        shared_ptr<IDOMNode> n = last;
        while (n) {
            if (auto p = objectCast<IDOMPathNode>(n)) return p->getFill();
            n = n->getFirstChild() ? n->getFirstChild() : n->getNextSibling();
        }
        return nullptr;
    }

    bool open = false;
    // Kept so that firstFill can look at the page after page() has returned its dump.
    shared_ptr<IDOMFixedPage> last;
};

TEST_F(PdfShadingTest, AxialAndRadialShadingsWithExtend) {
    // There is no /Domain here, so the dump must show the default range of 0 to 1.
    const std::string axial = std::string("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] "
                                          "/Extend [true true] /Function ") + kRamp + " >>";
    // The translation of cm shows up as the brush matrix, while the coordinates stay as the file
    // gives them. The two digits after extend stand for start and end: [true true] reads 11, and
    // [false true] further down reads 01.
    std::string d = page(onePage("q 1 0 0 1 10 20 cm /A sh Q", "<< /Shading << /A " + axial + " >> >>"));
    EXPECT_NE(d.find("fill=Shading2(DeviceRGB 0,0->100,0 t=[0 1] extend=11 function=yes matrix=[1 0 0 1 10 20])"),
              std::string::npos)
        << d;
    // A radial shading given as an object, with a stitching function and its own domain.
    d = page(onePage("/R sh", "<< /Shading << /R 5 0 R >> >>",
                     {"<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [50 50 0 50 50 40] /Domain [0 1] "
                      "/Extend [false true] /Function << /FunctionType 3 /Domain [0 1] /Bounds [0.5] "
                      "/Encode [0 1 0 1] /Functions [ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> "
                      "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> ] >> >>"}));
    EXPECT_NE(d.find("fill=Shading3(DeviceGray 50,50 r=0->50,50 r=40 t=[0 1] extend=01 function=yes)"),
              std::string::npos)
        << d;
    // The dump says only that there is a function, so its type is checked on the brush itself.
    auto sh = objectCast<IDOMShadingPatternBrush>(firstFill());
    ASSERT_TRUE(sh) << d;
    EXPECT_EQ(sh->getFunction()->getFunctionType(), eDOMStitchingFunction);
}

TEST_F(PdfShadingTest, ShUnderAClipPaintsInsideTheClip) {
    // The sh operator brings no path of its own, so the brush has to fill the clip: 10 10 50 30
    // gives the corners 10,10 and 60,40. The small rectangle after Q shows that the shading does
    // not stay on as the fill colour.
    const std::string d =
        page(onePage("q 10 10 50 30 re W n /A sh Q 0 0 5 5 re f",
                     std::string("<< /Shading << /A << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] "
                                 "/Background [0 1 0] /Function ") +
                         kRamp + " >> >> >>"));
    // The clip rectangle is filled and clips; Background is not painted by sh.
    EXPECT_NE(d.find("fill=Shading2(DeviceRGB 0,0->100,0 t=[0 1] extend=00 function=yes) data=\"F1 M 10,10 L 60,10 "
                     "60,40 10,40 Z\""),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("clipdata=\"F1 M 10,10 L 60,10 60,40 10,40 Z\""), std::string::npos) << d;
    EXPECT_EQ(d.find("background"), std::string::npos) << d;
    // After Q the fill colour is the page's again.
    EXPECT_NE(d.find("fill=SolidColor(DeviceGray)"), std::string::npos) << d;
}

TEST_F(PdfShadingTest, AShadingPatternFill) {
    // The scale by 2 comes before the fill on purpose: if it leaked into the pattern, the matrix
    // would no longer be 1 0 0 1 5 0.
    const std::string d = page(onePage(
        "2 0 0 2 0 0 cm /Pattern cs /P scn 0 0 20 20 re f",
        std::string("<< /Pattern << /P << /PatternType 2 /Matrix [1 0 0 1 5 0] /Shading << /ShadingType 2 "
                    "/ColorSpace /DeviceRGB /Coords [0 0 50 0] /Function ") +
            kRamp + " >> >> >> >>"));
    // The pattern space is the page's: the CTM at the fill does not move it.
    EXPECT_NE(d.find("fill=Shading2(DeviceRGB 0,0->50,0 t=[0 1] extend=00 function=yes matrix=[1 0 0 1 5 0])"),
              std::string::npos)
        << d;
}

TEST_F(PdfShadingTest, ATilingPatternFill) {
    // The cell is 10 by 10 with a red square of 5 in its corner, and the matrix moves it by 3,4.
    // These numbers all differ, so a mix-up between box, content and matrix would show.
    const std::string d = page(
        onePage("/Pattern cs /T scn 0 0 100 100 re f", "<< /Pattern << /T 5 0 R >> >>",
                {streamObject("/PatternType 1 /PaintType 1 /TilingType 2 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
                              "/Matrix [1 0 0 1 3 4] /Resources << >>",
                              "1 0 0 rg 0 0 5 5 re f")}));
    EXPECT_NE(d.find("fill=TilingPattern(paint 1)"), std::string::npos) << d;
    auto t = objectCast<IDOMTilingPatternBrush>(firstFill());
    ASSERT_TRUE(t) << d;
    // The pattern's /Matrix must arrive as the brush transform, unchanged.
    EXPECT_EQ(t->getBrushTransform(), CDOMBrushMatrix(1, 0, 0, 1, 3, 4));
    const CDOMBrushBox& cell = t->getCellBox();
    EXPECT_EQ(cell.right - cell.left, 10);
    // The content of the cell is a small tree of its own, whose first child here is the square.
    auto square = objectCast<IDOMPathNode>(t->getVisual()->getFirstChild());
    ASSERT_TRUE(square);
    auto red = objectCast<IDOMSolidColorBrush>(square->getFill());
    ASSERT_TRUE(red);
    EXPECT_EQ(red->getColor()->getComponent(0), 1.0f);
    // The square stays at 0 in the cell: the shift by 3,4 belongs to the brush transform and must
    // not be applied to the content as well.
    const RectTmpl<double> r = square->getBounds(true, true);
    EXPECT_NEAR(r.width, 5, 1e-4);
    EXPECT_NEAR(r.x, 0, 1e-4);
}

TEST_F(PdfShadingTest, ACellMayHoldAShading) {
    // The shading is named only in the resources of the cell, not in those of the page, so the
    // lookup has to use the pattern's own resources.
    const std::string d = page(onePage(
        "/Pattern cs /T scn 0 0 100 100 re f", "<< /Pattern << /T 5 0 R >> >>",
        {streamObject("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
                      "/Resources << /Shading << /S << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 20 0] "
                      "/Function " +
                          std::string(kRamp) + " >> >> >>",
                      "q 0 0 10 10 re W n /S sh Q")}));
    auto t = objectCast<IDOMTilingPatternBrush>(firstFill());
    ASSERT_TRUE(t) << d;
    // The page's dump gives a tiling fill in short form, so the cell is dumped by itself.
    const std::string cell(dumpDOMTree(t->getVisual().get()));
    EXPECT_NE(cell.find("fill=Shading2(DeviceRGB 0,0->20,0 t=[0 1] extend=00 function=yes)"), std::string::npos)
        << cell;
}

struct PdfFunctionCase {
    const char* name;
    std::string function;  // the /Function value, or a reference to object 5
    // Appended to the page's file, so the first of them is object 5.
    std::vector<std::string> objects;
    int32_t type;
};

class PdfShadingFunctions : public PdfShadingTest, public ::testing::WithParamInterface<PdfFunctionCase> {};

// The shading is the same for each row, and only the function changes. The test checks both the
// kind of DOM function and that it still computes, by evaluating it at the two ends.
TEST_P(PdfShadingFunctions, EachFunctionTypeBecomesItsDOMFunction) {
    const PdfFunctionCase& c = GetParam();
    const std::string d = page(onePage("/S sh", "<< /Shading << /S << /ShadingType 2 /ColorSpace /DeviceGray "
                                                "/Coords [0 0 100 0] /Function " +
                                                    c.function + " >> >> >>",
                                       c.objects));
    auto sh = objectCast<IDOMShadingPatternBrush>(firstFill());
    ASSERT_TRUE(sh) << d;
    shared_ptr<IDOMFunction> f = sh->getFunction();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->getFunctionType(), c.type);
    // Each ramps 0 to 1.
    float lo = -1, hi = -1;
    // Both results start at -1, so a function that writes nothing fails the checks below. The ends
    // are 0 and 1 for each row: the square of the calculator gives 0 and 1, and the stitched rows
    // map t = 1 to the end of their second part, which is again 1.
    const float zero = 0, one = 1;
    f->evaluate(&zero, &lo);
    f->evaluate(&one, &hi);
    EXPECT_NEAR(lo, 0, 1e-3);
    EXPECT_NEAR(hi, 1, 1e-3);
}

// The row names become parts of the test names, so they may hold only letters and digits. The
// two-byte samples are built with an explicit size because the first byte is zero. The stitched
// rows encode the halves as 0 to 0.5 and 0.5 to 1, so both parts can share object 5 and still make
// one ramp.
INSTANTIATE_TEST_SUITE_P(
    Types, PdfShadingFunctions,
    ::testing::Values(
        PdfFunctionCase{"Sampled", "5 0 R",
                        {streamObject("/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8",
                                      std::string("\x00\xff", 2))},
                        eDOMSampledFunction},
        PdfFunctionCase{"Exponential", "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >>", {},
                        eDOMExponentialFunction},
        PdfFunctionCase{"Stitching",
                        "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 0.5 0.5 1] /Functions [ 5 0 R "
                        "5 0 R ] >>",
                        {"<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>"}, eDOMStitchingFunction},
        // Sampled streams under a stitching function keep their samples.
        PdfFunctionCase{"StitchingOverSampled",
                        "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 0.5 0.5 1] /Functions [ 5 0 R "
                        "5 0 R ] >>",
                        {streamObject("/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8",
                                      std::string("\x00\xff", 2))},
                        eDOMStitchingFunction},
        PdfFunctionCase{"Calculator", "5 0 R",
                        {streamObject("/FunctionType 4 /Domain [0 1] /Range [0 1]", "{ dup mul }")},
                        eDOMPostScriptCalculatorFunction}),
    [](const ::testing::TestParamInfo<PdfFunctionCase>& i) { return std::string(i.param.name); });

TEST_F(PdfShadingTest, AMeshShadingKeepsItsDecodedData) {
    // Three vertices: flag, x, y (8 bits each) and one gray component.
    const std::string data("\x00\x00\x00\x00\x00\xff\x00\xff\x00\x80\xff\xff", 12);
    // Decode maps a byte of 0 to 255 onto 0 to 100 for coordinates and 0 to 1 for gray. The
    // vertices are thus 0,0 in black, 100,0 in white and about 50,100 in white (128 / 255 * 100 is
    // 50.2). The 3 vertices of 4 bytes must arrive as 12 bytes, and the colour comes from the data
    // and not from a function.
    const std::string d = page(onePage(
        "/M sh", "<< /Shading << /M 5 0 R >> >>",
        {streamObject("/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8 "
                      "/BitsPerFlag 8 /Decode [0 100 0 100 0 1]",
                      data)}));
    EXPECT_NE(d.find("fill=Shading4567(DeviceGray type=4 bits=8/8/8 data=12B decode=[0 100 0 100 0 1] "
                     "function=none)"),
              std::string::npos)
        << d;
}

// A shading pattern whose /Shading is a mesh stream (the reader once gave
// makepattern the stream as a bare dictionary, without its data).
struct MeshPatternCase {
    const char* name;
    int type;
    // The dictionary entries that only some mesh types have; the common ones are added by the
    // test.
    std::string entries;
    std::vector<int> data;
};

class PdfMeshPatterns : public PdfShadingTest, public ::testing::WithParamInterface<MeshPatternCase> {};

// The pattern is object 5, its mesh stream 6 and a sampled function 7. The function is in each
// file, but only the row whose entries name it refers to it, so the others must still report none.
TEST_P(PdfMeshPatterns, TheBrushIsAMeshBrushWithItsData) {
    const MeshPatternCase& c = GetParam();
    std::string data;
    // The rows list bytes as numbers from 0 to 255; the cast turns each into one byte of the
    // stream.
    for (int b : c.data) data += char(b);
    const std::string d = page(onePage(
        "/Pattern cs /P scn 0 0 100 100 re f", "<< /Pattern << /P 5 0 R >> >>",
        {"<< /PatternType 2 /Matrix [1 0 0 1 5 0] /Shading 6 0 R >>",
         streamObject("/ShadingType " + std::to_string(c.type) + " " + c.entries +
                          " /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 100 0 100 0 1]",
                          data),
         streamObject("/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8", std::string("\x00\xff", 2))}));
    // Taken from the row's own entries, so a new row needs no separate flag for it.
    const bool function = c.entries.find("/Function") != std::string::npos;
    EXPECT_NE(d.find("fill=Shading4567(DeviceGray type=" + std::to_string(c.type)), std::string::npos) << d;
    // A stream taken as a bare dictionary would have no data, so the size is the telling check: it
    // has to equal the bytes put in.
    EXPECT_NE(d.find("data=" + std::to_string(data.size()) + "B"), std::string::npos) << d;
    EXPECT_NE(d.find(function ? "function=yes" : "function=none"), std::string::npos) << d;
    EXPECT_NE(d.find("matrix=[1 0 0 1 5 0]"), std::string::npos) << d;
}

// The sizes follow from the mesh types at one byte a value. Free-form has 3 vertices of flag, x, y
// and gray, 12 bytes. The lattice has no flags, so 2 rows of 2 vertices at 3 bytes are also 12. A
// Coons patch takes a flag, 12 points and 4 corner colours, 1 + 24 + 4 = 29; the tensor patch has
// 16 points and takes 37.
INSTANTIATE_TEST_SUITE_P(
    Types, PdfMeshPatterns,
    ::testing::Values(
        MeshPatternCase{"FreeForm", 4, "/BitsPerFlag 8", {0, 10, 10, 0, 0, 200, 10, 128, 0, 100, 200, 255}},
        MeshPatternCase{"Lattice", 5, "/VerticesPerRow 2", {10, 10, 0, 200, 10, 80, 10, 200, 160, 200, 200, 255}},
        MeshPatternCase{"Coons", 6, "/BitsPerFlag 8",
                        {0, 25, 25, 25, 93, 25, 161, 25, 230, 93, 230, 161, 230, 230, 230, 230, 161, 230, 93, 230, 25,
                         161, 25, 93, 25, 0, 85, 170, 255}},
        MeshPatternCase{"TensorProduct", 7, "/BitsPerFlag 8",
                        {0, 25, 25, 25, 93, 25, 161, 25, 230, 93, 230, 161, 230, 230, 230, 230, 161, 230, 93, 230, 25,
                         161, 25, 93, 25, 93, 93, 93, 161, 161, 161, 161, 93, 0, 85, 170, 255}},
        MeshPatternCase{"SampledFunction", 4, "/BitsPerFlag 8 /Function 7 0 R",
                        {0, 10, 10, 0, 0, 200, 10, 128, 0, 100, 200, 255}}),
    [](const ::testing::TestParamInfo<MeshPatternCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace KPL::test
