// The "@dist" layer over the trace device: PostScript paints, the layer
// keeps paths pending, culls, clips and records colours, and the content
// streams are read back as text; whole jobs are checked by the peer tools
// and rendered beside the PostScript they came from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "distiller2.h"
#include "distforms.h"
#include "blendpaint.h"
#include "distlayers.h"
#include "domadapter.h"
#include "paintfixture.h"
#include "pdfcheck.h"
#include "screen.h"

namespace {

int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

class Layer : public painttest::Paint {
public:
    explicit Layer(int32_t level = 17) : Paint(level) {
        VmContext* c = ctx();
        // The output opens when the first object is written, as in a job.
        distCloseOutput(c, &state);
        fsDeleteFile(c, out);
        objRelease(c, state.fileId);
        state.fileId = 0;
        state.pages.size[0] = 200;
        state.pages.size[1] = 200;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage true "
            "/CustomColours << >> >> put setglobal");
        EXPECT_EQ(distPushLayer(c, &state), 0);
        EXPECT_EQ(devControl(c, 0x13805, &layer, sizeof layer), 0);
        EXPECT_NE(layer, nullptr);
        EXPECT_EQ(vmDefineHostOperator(c, "lshowpage", opShowPage, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "lendjob", opEndJob, 0), 0);
    }
    ~Layer() {
        VmContext* c = ctx();
        if (layer) distResetDocument(c, layer);
        for (const char* n : {"lshowpage", "lendjob", "TarvikDict"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        job.job().run("initgraphics");
    }
    std::string err(const std::string& code) {
        job.job().messages.clear();
        run(code);
        return job.lastError();
    }
    // The page's content so far (pending paint flushed), as text.
    std::string pageText() {
        EXPECT_EQ(distSyncContent(ctx(), layer, layer->layerNode, 0), 0);
        EXPECT_EQ(distEndContentGStates(ctx(), layer), 0);
        return layer->stream ? content(layer) : "";
    }
    // The file's bytes, or "<none>".
    std::string file() {
        const VmValue f = fsOpenFile(ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int ch; (ch = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(ch);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    DistContent* layer = nullptr;
};

// The transparency control's record.
struct TransparencyRecord {
    uint8_t alphaIsShape, spare, given, spare2;
    int32_t blend;
    float fill, stroke;
    int32_t softMask;
};
static_assert(sizeof(TransparencyRecord) == 20, "the record the control carries");

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

const char* const kTriangle = "newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath ";
const char* const kOther = "newpath 60 60 moveto 90 60 lineto 75 90 lineto closepath ";
// Over the triangle's box.
const char* const kOver = "newpath 0 0 moveto 60 0 lineto 60 60 lineto 0 60 lineto closepath ";

TEST(DistLayerPaint, ContentOfEachPaintingSequence) {
    struct Case {
        std::string code;
        std::vector<std::string> present;  // in this order
        std::vector<std::string> absent;
        const char* once = nullptr;  // written exactly once
    };
    const std::string t = kTriangle, o = kOther, over = kOver;
    const Case cases[] = {
        // Culling: a mark wholly outside the clip writes nothing, nor its paint.
        {"newpath 300 300 moveto 400 300 lineto 400 400 lineto closepath fill " + t + "fill",
         {"10 10 m", "f"},
         {"300 300 m"}},
        {"newpath 300 300 moveto 400 300 lineto stroke", {}, {" m\n", "S\n"}},
        // A stroke whose path misses the clip by less than its half width still shows.
        {"10 setlinewidth newpath 203 20 moveto 203 150 lineto stroke", {"203 20 m", "203 150 l", "S"}, {}},
        // An empty clip culls every mark until the clip comes back.
        {"gsave newpath 300 300 moveto 310 300 lineto 310 310 lineto closepath clip " + t + "fill grestore " + o +
             "fill",
         {"60 60 m", "f"},
         {"10 10 m", "300 300 m"}},
        // One colour for two fills; a different path writes the pending one first.
        {"1 0 0 setrgbcolor " + t + "fill " + o + "fill", {"1 0 0 rg", "10 10 m", "f", "60 60 m", "f"}, {}, " rg"},
        // Fill then stroke combine whatever their colours; the stroke then fill only when they agree.
        {t + "gsave 1 0 0 setrgbcolor fill grestore 0 0 1 setrgbcolor stroke", {"1 0 0 rg", "0 0 1 RG", "b"}, {"f\n"}},
        {t + "gsave 1 0 0 setrgbcolor stroke grestore 0 0 1 setrgbcolor fill", {"1 0 0 RG", "s", "0 0 1 rg", "f"}, {"b"}},
        {"1 0 0 setrgbcolor " + t + "gsave stroke grestore fill", {"1 0 0 rg", "1 0 0 RG", "b"}, {"S\n", "f\n"}},
        // A clip joins the paint of the same path, or is written with n.
        {t + "gsave fill grestore clip " + over + "fill", {"10 10 m", "W f", "0 0 60 60 re", "f"}, {"W n"}},
        {t + "clip newpath " + over + "fill", {"10 10 m", "W n", "0 0 60 60 re", "f"}, {}},
        {t + "eoclip newpath " + over + "fill", {"W* n"}, {"W n"}},
        // A mark outside the clip is culled.
        {t + "clip newpath " + o + "fill", {"W n"}, {"60 60 m"}},
        // A clip inside a gsave goes inside its q, the marks after the grestore outside it.
        {"gsave " + t + "clip newpath " + over + "fill grestore newpath 120 120 moveto 150 120 lineto 150 150 lineto fill",
         {"q", "W n", "0 0 60 60 re", "f", "Q", "120 120 m", "f"},
         {},
         "10 10 m"},
        // A stroke with a changed width inside a gsave is painted before its Q.
        {"gsave 5 setlinewidth " + t + "stroke grestore " + o + "stroke", {"q", "5 w", "s", "Q", "60 60 m", "s"}, {}},
        // Under a matrix that does not keep angles a stroke is a stroke in the space its width applies in:
        // the matrix written inside the level's q, the path and the width in its user space.
        {"0 0 1 setrgbcolor gsave 1 0.5 scale 4 setlinewidth newpath 20 20 moveto 150 20 lineto stroke grestore",
         {"q\n", "1 0 0 0.5 0 0 cm\n", "4 w", "0 0 1 RG", "20 20 m", "150 20 l", "S\n", "Q"},
         {"f\n", "rg"}},
        // Back under a matrix that keeps angles, the page's matrix is written again; the reader's width,
        // 5 in either space, stays. A fill between is written in the space in force.
        {"[1 0.5 0 1 0 0] concat 5 setlinewidth newpath 20 20 moveto 150 20 lineto stroke 10 100 40 40 rectfill "
         "[1 -0.5 0 1 0 0] concat newpath 20 60 moveto 150 60 lineto stroke",
         {"1 0.5 0 1 0 0 cm", "5 w", "20 20 m", "S\n", "10 100 m", "f\n", "1 -0.5 0 1 0 0 cm", "20 60 m", "S"},
         {},
         " w "},
        // A second stroke under the same matrix writes it once; a dash is written in its space.
        {"gsave 2 1 scale 3 setlinewidth [4 2] 0 setdash newpath 10 10 moveto 50 10 lineto stroke "
         "newpath 10 30 moveto 50 30 lineto stroke grestore",
         {"2 0 0 1 0 0 cm", "[4 2 ]0 d", "3 w", "10 10 m", "S\n", "10 30 m", "S\n", "Q"},
         {},
         " cm"},
        // Its Q takes the matrix and the width back: after it the width is written again, in the page's space.
        // A matrix of determinant 3 is written divided by its root, the coordinates and width times it.
        {"gsave 1 3 scale 2 setlinewidth newpath 10 10 moveto 50 10 lineto stroke grestore 2 setlinewidth "
         "newpath 10 100 moveto 50 100 lineto stroke",
         {"q\n", "0.57735 0 0 1.73205 0 0 cm", "3.4641 w", "17.3205 17.3205 m", "S\n", "Q\n", "2 w", "10 100 m", "S"},
         {},
         " cm"},
        // A matrix that keeps angles writes no matrix: the width is scaled.
        {"gsave 30 rotate 2 2 scale 3 setlinewidth newpath 10 10 moveto 50 10 lineto stroke grestore",
         {"6 w", "S\n"},
         {" cm"}},
        // A clip taken back: every written level is closed, and the marks after it are not clipped.
        {t + "clip newpath " + over + "fill initclip " + o + "fill", {"q", "W n", "0 0 60 60 re", "f", "Q", "60 60 m", "f"}, {}},
        // A gsave that changes nothing writes no q.
        {"gsave grestore gsave " + t + "fill grestore", {"f"}, {"q\n", "Q"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        Layer j;
        ASSERT_EQ(j.err(k.code), "");
        const std::string text = j.pageText();
        size_t at = 0;
        for (const std::string& p : k.present) {
            const size_t found = text.find(p, at);
            EXPECT_NE(found, std::string::npos) << "'" << p << "' in order in:\n" << text;
            if (found != std::string::npos) at = found + p.size();
        }
        for (const std::string& p : k.absent) EXPECT_FALSE(has(text, p)) << "'" << p << "' in:\n" << text;
        if (k.once) { EXPECT_EQ(painttest::Paint::count(text, k.once), 1u) << text; }
    }
}

// A path filled twice (gsave fill grestore, as plotting programs write a
// hatched face): one paint only where the second fill hides the first.
TEST(DistLayerPaint, ASecondFillOfThePathKeepsTheFirstUnlessItHidesIt) {
    const std::string t = kTriangle;
    const std::string cell = "/BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc { pop 0 0 moveto 10 10 lineto stroke } ";
    // The patterns are made before the path, as the programs do.
    const std::string patterns =
        "/U << /PatternType 1 /PaintType 2 /TilingType 2 " + cell + ">> matrix makepattern def "
        "/C << /PatternType 1 /PaintType 1 /TilingType 2 " + cell + ">> matrix makepattern def "
        "/R << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [10 0 50 0] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> matrix makepattern def ";
    const std::string uncoloured = "[/Pattern /DeviceGray] setcolorspace 0 U setcolor ";
    const std::string coloured = "/Pattern setcolorspace C setcolor ", shading = "/Pattern setcolorspace R setcolor ";
    const std::string first = patterns + t + "gsave 1 0.5 0 setrgbcolor fill grestore ";
    struct Case {
        const char* what;
        std::string code;
        std::vector<std::string> present;  // in this order
        size_t fills;
        size_t paths;  // written
        bool transparency = false;
    };
    const Case cases[] = {
        {"uncoloured tiling", first + "gsave " + uncoloured + "fill grestore", {"1 0.5 0 rg", "f\n", "scn", "f\n"}, 2, 2},
        {"coloured tiling", first + "gsave " + coloured + "fill grestore", {"1 0.5 0 rg", "f\n", "scn", "f\n"}, 2, 2},
        {"shading pattern", first + "gsave " + shading + "fill grestore", {"1 0.5 0 rg", "f\n", "scn", "f\n"}, 2, 2},
        {"solid", first + "gsave 0 0 1 setrgbcolor fill grestore", {"0 0 1 rg", "f\n"}, 1, 1},
        {"the hatch's stroke after", first + "gsave " + uncoloured + "fill grestore 0 setgray stroke",
         {"1 0.5 0 rg", "f\n", "scn", "f\n", "s\n"}, 2, 3},
        {"overprint", "true setoverprint " + t + "gsave 1 0 0 0 setcmykcolor fill grestore 0 1 0 0 setcmykcolor fill",
         {"1 0 0 0 k", "f\n", "0 1 0 0 k", "f\n"}, 2, 2},
        {"transparency", first + "gsave 0 0 1 setrgbcolor fill grestore", {"1 0.5 0 rg", "f\n", "0 0 1 rg", "f\n"}, 2, 2, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Layer j;
        if (k.transparency) {
            j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
            TransparencyRecord r{0, 0, 3, 0, 0, 0.5f, 0.5f, 0};
            const int got = devControl(j.ctx(), 0x14001, &r, sizeof r);
            ASSERT_EQ(got == VM_NOTHANDLED ? 0 : got, 0);
        }
        // Whole, so that the patterns are written: the page's stream is the one with the triangle.
        ASSERT_EQ(j.err(k.code + " lshowpage"), "");
        ASSERT_EQ(j.err("lendjob"), "");
        const std::string file = j.file();
        const size_t mark = file.find("50 10 l");
        ASSERT_NE(mark, std::string::npos) << file;
        const size_t begin = file.rfind("stream\n", mark);
        ASSERT_NE(begin, std::string::npos) << file;
        const std::string text = file.substr(begin, file.find("endstream", begin) - begin);
        size_t at = 0;
        for (const std::string& p : k.present) {
            const size_t found = text.find(p, at);
            EXPECT_NE(found, std::string::npos) << "'" << p << "' in order in:\n" << text;
            if (found != std::string::npos) at = found + p.size();
        }
        EXPECT_EQ(painttest::Paint::count(text, "f\n"), k.fills) << text;
        EXPECT_EQ(painttest::Paint::count(text, "10 10 m"), k.paths) << text;
    }
}

TEST(DistLayerPaint, CullingCanBeTurnedOff) {
    // The layer's own procedures, given a path the interpreter would not send: outside the page's clip.
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off);
        Layer j;
        if (off) j.state.jobFlags |= DIST_JOB_NO_CULLING;
        j.run("newpath 300 300 moveto 400 300 lineto 400 400 lineto closepath");
        VmContext* c = j.ctx();
        DeviceNode* node = j.layer->layerNode;
        ASSERT_EQ(distSetPath(c, gsCurrent(c)->path, 0, node), 0);
        EXPECT_EQ(j.layer->culled, off ? 0 : 1);
        ASSERT_EQ(distFill(c, node), 0);
        EXPECT_EQ(j.layer->culled, 0) << "the paint takes the mark";
        EXPECT_EQ(has(j.pageText(), "300 300 m"), off);
    }
}

TEST(DistLayerPaint, TransfersCapturedOnlyAsFunctionAndPop) {
    Layer j;
    j.state.transferInfo = 2;  // Preserve
    ASSERT_EQ(j.err("[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >> /pop cvx ] cvx settransfer"), "");
    DistContent* c = j.layer;
    ASSERT_TRUE(vmIsName(vmLiteral(c->transfer[0]))) << "the gray transfer is a captured function";
    EXPECT_TRUE(c->gstateChanged);
    c->gstateChanged = 0;
    // The same samples again: the same function, no change.
    ASSERT_EQ(j.err("[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >> /pop cvx ] cvx settransfer"), "");
    EXPECT_FALSE(c->gstateChanged);
    for (const char* other : {"{ 1 exch sub } settransfer", "{ pop 0.5 } settransfer",
                              "[ 1 /pop cvx ] cvx settransfer"}) {
        SCOPED_TRACE(other);
        ASSERT_EQ(j.err(std::string("[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >> /pop cvx ] cvx "
                                    "settransfer ") +
                        other),
                  "");
        EXPECT_EQ(c->transfer[0], VM_NULL);
        EXPECT_TRUE(c->gstateChanged);
    }
    // Applied transfers: the identity mark follows the procedures.
    j.state.transferInfo = 0;
    ASSERT_EQ(j.err("{ } settransfer"), "");
    EXPECT_TRUE(c->transfersIdentity);
    ASSERT_EQ(j.err("{ 1 exch sub } settransfer"), "");
    EXPECT_FALSE(c->transfersIdentity);
}

TEST(DistLayerPaint, BayerCellOfAHalftone) {
    uint8_t m[256];
    distBayerMatrix(m);
    const uint8_t first[16] = {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170};
    EXPECT_EQ(std::memcmp(m, first, 16), 0);
    bool seen[256] = {};
    for (uint8_t v : m) seen[v] = true;
    for (int v = 0; v < 256; ++v) EXPECT_TRUE(seen[v]) << "every threshold once: " << v;
    uint8_t cell[512];
    distBayerCell(cell);
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(std::memcmp(cell + 32 * y, m + 16 * y, 16), 0) << y;
        EXPECT_EQ(std::memcmp(cell + 32 * y + 16, m + 16 * y, 16), 0) << y;
    }
    Layer j;
    const struct {
        const char* halftone;
        int32_t cells;
    } cases[] = {
        {"<< /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction { pop } >>", 1},
        {"<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction { pop } >> "
         "/Cyan << /HalftoneType 1 /Frequency 60 /Angle 15 /SpotFunction { pop } >> >>",
         2},
        {"<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction { pop } >> "
         "/Cyan << /HalftoneType 3 /Width 2 /Height 2 /Thresholds (abcd) >> >>",
         2},
        {"<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (abcd) 0 () /SubFileDecode filter >>", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.halftone);
        ASSERT_EQ(j.err(std::string(k.halftone) + " sethalftone"), "");
        ASSERT_EQ(devSetHalftone(j.ctx(), 1), 0);
        EXPECT_EQ(j.layer->halftoneCells, k.cells);
        // Each cell is the builder's 16 x 16 threshold screen, its rows the Bayer rows twice.
        for (int32_t n = 0; n < j.layer->halftoneCells; ++n) {
            const HalftoneScreen* s = j.layer->bayerCells[n];
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->width, 16);
            EXPECT_EQ(s->height, 16);
            for (int y = 0; y < 16; ++y)
                EXPECT_EQ(std::memcmp(s->data + int64_t(y + 1) * s->rowStride, cell + 32 * y, 32), 0) << n << " row " << y;
        }
        EXPECT_FALSE(j.layer->halftoneChanged) << "PreserveHalftoneInfo is off";
    }
    j.state.switches |= DIST_SW_PRESERVE_HALFTONE;
    ASSERT_EQ(devSetHalftone(j.ctx(), 1), 0);
    EXPECT_TRUE(j.layer->halftoneChanged);
}

// --- Whole jobs -----------------------------------------------------------------------------------

TEST(DistLayerPaint, PatternFillsNameNoPatternThatIsNotWritten) {
    // A mark painted with a pattern that has no pattern object is not written: the file names no
    // pattern resource it does not hold. At 1.1 neither shadings nor tiling patterns are written;
    // at 1.7 the tiling pattern's captured cell is named (its counter shared with the shading's).
    const std::vector<std::string> pages = {
        "gsave newpath 20 20 moveto 180 20 lineto 180 90 lineto 20 90 lineto closepath clip "
        "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 180 0] /Function << /FunctionType 2 /Domain [0 1] "
        "/C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill grestore 0 setgray newpath 10 10 moveto 20 10 lineto 15 20 lineto fill",
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
        "/PaintProc { pop 0 0.6 0 setrgbcolor 0 0 10 10 rectfill } >> matrix makepattern "
        "/Pattern setcolorspace setcolor newpath 20 110 moveto 180 110 lineto 100 190 lineto closepath fill "
        "0 setgray newpath 10 10 moveto 20 10 lineto 15 20 lineto fill",
    };
    for (const int32_t level : {11, 17}) {
        Layer j(level);
        for (const std::string& p : pages) ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
        ASSERT_EQ(j.err("lendjob"), "");
        const std::string pdf = j.file();
        if (level == 11) {
            EXPECT_FALSE(has(pdf, "scn")) << pdf;
            EXPECT_FALSE(has(pdf, "/Pattern")) << pdf;
        } else {
            EXPECT_TRUE(has(pdf, "/PT1 scn")) << pdf;
            EXPECT_TRUE(has(pdf, "/Pattern<</PT1 ")) << pdf;
            EXPECT_TRUE(has(pdf, "/PatternType 1")) << pdf;
        }
        EXPECT_TRUE(has(pdf, "10 10 m")) << "the marks in plain colours are written";
        const std::string path = "/tmp/distlayerpattern-" + std::to_string(::getpid()) + ".pdf";
        std::ofstream(path, std::ios::binary) << pdf;
        EXPECT_EQ(disttest::checkPdf(path), "");
        std::remove(path.c_str());
    }
}

TEST(DistLayerPaint, ColoursClipsAndNestingRenderLikeTheSource) {
    const std::vector<std::string> pages = {
        // joins, caps and dashes in colours of three families
        "0.2 0.4 0.8 setrgbcolor 12 setlinewidth 0 setlinejoin 0 setlinecap "
        "newpath 20 20 moveto 60 80 lineto 100 20 lineto stroke "
        "1 setlinejoin 1 setlinecap 0 0.8 0.6 0 setcmykcolor newpath 120 20 moveto 150 80 lineto 180 20 lineto stroke "
        "2 setlinejoin 2 setlinecap 0.5 setgray [9 5] 2 setdash newpath 20 120 moveto 90 180 lineto 170 120 lineto "
        "stroke [] 0 setdash",
        // both fill rules, fill and stroke of one path, a clip inside gsave nesting
        "0.9 0.1 0.1 setrgbcolor newpath 20 20 moveto 90 20 lineto 90 90 lineto 20 90 lineto closepath "
        "30 30 moveto 80 30 lineto 80 80 lineto 30 80 lineto closepath eofill "
        "newpath 110 20 moveto 180 20 lineto 180 90 lineto 110 90 lineto closepath "
        "120 30 moveto 170 30 lineto 170 80 lineto 120 80 lineto closepath gsave 0 0.5 0 setrgbcolor fill grestore "
        "3 setlinewidth 0 setgray stroke "
        "gsave newpath 100 150 40 0 360 arc clip "
        "gsave 0 0 1 setrgbcolor newpath 50 100 moveto 150 100 lineto 150 200 lineto 50 200 lineto closepath fill "
        "grestore 6 setlinewidth 1 1 0 setrgbcolor newpath 40 110 moveto 160 190 lineto stroke grestore "
        "0.3 setgray newpath 10 190 moveto 190 190 lineto stroke",
        // marks outside the page and an empty clip
        "newpath 300 300 moveto 400 300 lineto 400 400 lineto fill "
        "gsave newpath 500 500 moveto 510 500 lineto 510 510 lineto closepath clip "
        "newpath 10 10 moveto 190 10 lineto 190 190 lineto fill grestore "
        "0 0.6 0.3 setrgbcolor newpath 40 40 moveto 160 40 lineto 100 160 lineto closepath fill",
        // strokes under matrices that do not keep angles, one dashed
        "gsave 1 0.4 scale 12 setlinewidth newpath 100 150 70 0 360 arc closepath stroke grestore "
        "gsave 100 100 translate 30 rotate 1 3 scale 0 0 1 setrgbcolor 4 setlinewidth [6 4] 0 setdash "
        "newpath -60 -20 moveto 60 -20 lineto 60 20 lineto stroke grestore "
        "gsave [1 0.5 0 1 0 0] concat 5 setlinewidth newpath 20 20 moveto 180 20 lineto stroke grestore",
        // patterns filled while the matrix written for such a stroke is in force: their matrices are the
        // page's, not the stroke's
        "[1 0.4 0 1 0 0] concat 4 setlinewidth newpath 20 10 moveto 180 10 lineto stroke [1 -0.4 0 1 0 0] concat "
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 180 0] /Function "
        "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> matrix makepattern "
        "/Pattern setcolorspace setcolor 20 90 160 40 rectfill "
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 /PaintProc { pop "
        "0 0.6 0 setrgbcolor 0 0 10 10 rectfill } >> matrix makepattern "
        "/Pattern setcolorspace setcolor 20 140 160 40 rectfill",
        // clips taken back by initclip, at the page's level and inside a gsave with a clip outside it
        "newpath 20 20 moveto 80 20 lineto 80 80 lineto closepath clip 0.2 setgray 0 0 200 200 rectfill initclip "
        "0.5 setgray newpath 100 100 moveto 190 100 lineto 190 190 lineto closepath fill "
        "newpath 0 100 moveto 90 100 lineto 90 190 lineto 0 190 lineto closepath clip gsave "
        "newpath 10 110 moveto 80 110 lineto 45 180 lineto closepath clip 0.7 setgray 0 0 200 200 rectfill "
        "initclip 0 0 1 setrgbcolor newpath 5 105 moveto 195 105 lineto 100 195 lineto closepath fill grestore "
        "1 0 0 setrgbcolor newpath 0 150 moveto 200 150 lineto 200 200 lineto 0 200 lineto closepath fill",
    };
    Layer j;
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
    for (const std::string& p : pages) {
        ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
        ps += "initgraphics " + p + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string pdf = j.file();
    EXPECT_FALSE(has(pdf, "300 300 m")) << "culled marks stay out";
    const std::string base = "/tmp/distlayerpaint-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 30.0);
}

}  // namespace

namespace {

TEST(DistLayerControl, TransparencyRecords) {
    const struct {
        TransparencyRecord record;
        bool allowed;
        int result;
        bool nonDefault;
        const char* entries;  // of the dictionary, "" when none is made
    } cases[] = {
        {{0, 0, 3, 0, 0, 1, 1, 0}, true, 0, false, "ca 1 CA 1 BM Normal AIS false"},
        {{1, 0, 1, 0, 1, 0.5f, 0.25f, 0}, true, 0, true, "ca 0.5 CA 1 BM Multiply AIS true"},
        {{0, 0, 2, 0, 15, 0.5f, 0.25f, -3}, true, 0, true, "ca 1 CA 0.25 BM Color AIS false"},
        {{0, 0, 0, 0, 16, 1, 1, 0}, true, E_rangecheck, false, ""},
        {{0, 0, 0, 0, -1, 1, 1, 0}, true, E_rangecheck, false, ""},
        {{0, 0, 0, 0, 0, 1, 1, 4}, true, E_undefined, false, ""},
        {{0, 0, 3, 0, 2, 0.5f, 0.5f, 0}, false, 0, false, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.entries);
        Layer j;
        if (k.allowed) j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
        TransparencyRecord r = k.record;
        const int got = devControl(j.ctx(), 0x14001, &r, sizeof r);
        EXPECT_EQ(got == VM_NOTHANDLED ? 0 : got, k.result);
        EXPECT_EQ(j.layer->transparencyNonDefault != 0, k.nonDefault);
        std::string entries;
        if (VmDict* d = j.layer->extraGState)
            for (const char* key : {"ca", "CA", "BM", "AIS"}) {
                const VmValue v = dictGet(j.ctx(), d, j.name(key));
                char real[32] = "";
                if (vmIsReal(v)) std::snprintf(real, sizeof real, "%g", double(vmRealOf(v)->f));
                std::string text = vmIsInt(v)              ? std::to_string(vmIntOf(v))
                                   : vmIsReal(v)           ? std::string(real)
                                   : v == VM_TRUE          ? "true"
                                   : v == VM_FALSE         ? "false"
                                   : vmIsName(vmLiteral(v)) ? std::string(nameText(v), nameLength(v))
                                                           : "?";
                if (!entries.empty()) entries += ' ';
                entries += std::string(key) + " " + text;
            }
        EXPECT_EQ(entries, k.entries);
        if (VmDict* d = j.layer->extraGState) {
            EXPECT_EQ(dictGet(j.ctx(), d, j.name("SMask")), j.name("None"));
        }
    }
    Layer j;
    TransparencyRecord r{};
    EXPECT_EQ(devControl(j.ctx(), 0x14001, &r, 16), E_typecheck);
    // A soft mask a form made: named in the dictionary, a non-default state, and the page needs a group.
    Layer m;
    m.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
    m.state.forms = static_cast<DistFormStore*>(memAllocZero(m.ctx(), sizeof(DistFormStore)));
    auto* mask = static_cast<DistSoftMask*>(memAllocZero(m.ctx(), sizeof(DistSoftMask)));
    ASSERT_TRUE(m.state.forms && mask);
    *mask = DistSoftMask{nullptr, 7, (m.name("mask") | VM_EXECBIT)};
    m.state.forms->softMasks = mask;
    TransparencyRecord masked{0, 0, 3, 0, 0, 1, 1, 7};
    const int got = devControl(m.ctx(), 0x14001, &masked, sizeof masked);
    EXPECT_EQ(got == VM_NOTHANDLED ? 0 : got, 0);
    ASSERT_NE(m.layer->extraGState, nullptr);
    EXPECT_EQ(dictGet(m.ctx(), m.layer->extraGState, m.name("SMask")), (m.name("mask") | VM_EXECBIT));
    EXPECT_TRUE(m.layer->transparencyNonDefault);
    EXPECT_TRUE(m.state.pages.transparency);
    EXPECT_TRUE(m.layer->groupNeeded);
}

// A page offset moves the page's origin: once the page's stream holds state that asks for the page's
// group (a soft mask set in it), the offset comes too late (configurationerror) and writes nothing.
// Before any stream, on a page without that state, or on the next page, it is taken.
TEST(DistLayerControl, APageOffsetAfterThePagesGroupStateIsTooLate) {
    auto withMask = [](Layer& j) {
        j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
        j.state.forms = static_cast<DistFormStore*>(memAllocZero(j.ctx(), sizeof(DistFormStore)));
        auto* mask = static_cast<DistSoftMask*>(memAllocZero(j.ctx(), sizeof(DistSoftMask)));
        ASSERT_TRUE(j.state.forms && mask);
        *mask = DistSoftMask{nullptr, 7, (j.name("mask") | VM_EXECBIT)};
        j.state.forms->softMasks = mask;
    };
    const struct {
        const char* name;
        int32_t softMask;   // of the transparency record sent before the offset (-1: none sent)
        bool painted;       // the page's stream has begun before the offset
        bool nextPage;      // a new page begins between the record and the offset
        int expected;
    } cases[] = {
        {"soft mask in the stream", 7, true, false, E_configurationerror},
        {"alpha only in the stream", 0, true, false, 0},
        {"no record", -1, true, false, 0},
        {"soft mask before any stream", 7, false, false, 0},
        {"soft mask on the page before", 7, true, true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Layer j;
        withMask(j);
        if (k.softMask >= 0) {
            TransparencyRecord r{0, 0, 1, 0, 0, 0.5f, 1, k.softMask};
            const int got = devControl(j.ctx(), 0x14001, &r, sizeof r);
            ASSERT_EQ(got == VM_NOTHANDLED ? 0 : got, 0);
        }
        if (k.painted) ASSERT_EQ(j.err(std::string(kTriangle) + "fill"), "");
        if (k.nextPage) {
            ASSERT_EQ(j.err("lshowpage"), "");
            const int begun = devForwardBeginPage(j.ctx(), devHead(j.ctx()));
            ASSERT_TRUE(begun == 0 || begun == VM_NOTHANDLED) << begun;
            ASSERT_EQ(j.err(std::string(kOther) + "fill"), "");
        }
        float shift[2] = {12.5f, -3};
        const bool streamed = j.layer->stream != nullptr;
        const int got = devControl(j.ctx(), 0x20015, shift, sizeof shift);
        EXPECT_EQ(got == VM_NOTHANDLED ? 0 : got, k.expected);
        // Taken, the offset moves the media box, and a stream begun gets its matrix.
        EXPECT_EQ(j.state.pages.offset[0], k.expected ? 0.0f : 12.5f);
        if (!streamed) ASSERT_EQ(j.err(std::string(kTriangle) + "fill"), "");
        const std::string text = j.pageText();
        EXPECT_EQ(has(text, "1 0 0 1 12.50000000 -3.00000000 cm"), k.expected == 0 && streamed) << text;
    }
}

TEST(DistLayerControl, PageDeviceChangeAndRenderingIntent) {
    Layer j;
    j.state.transferInfo = 2;
    ASSERT_EQ(j.err("[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >> /pop cvx ] cvx settransfer"), "");
    ASSERT_NE(j.layer->transfer[0], VM_NULL);
    const int r = devControl(j.ctx(), 5, nullptr, 0);
    EXPECT_EQ(r == VM_NOTHANDLED ? 0 : r, 0);
    EXPECT_EQ(j.layer->transfer[0], VM_NULL);

    VmValue intent = j.name("Perceptual");
    EXPECT_EQ(devControl(j.ctx(), 0x10604, &intent, 4), E_typecheck);
    int e = devControl(j.ctx(), 0x10604, &intent, sizeof intent);
    EXPECT_EQ(e == VM_NOTHANDLED ? 0 : e, 0);
    EXPECT_EQ(j.layer->renderingIntent, j.name("Perceptual"));
    EXPECT_TRUE(j.layer->intentChanged);
    // Below level 1.3 no intent is written.
    Layer old(12);
    e = devControl(old.ctx(), 0x10604, &intent, sizeof intent);
    EXPECT_EQ(e == VM_NOTHANDLED ? 0 : e, 0);
    EXPECT_FALSE(old.layer->intentChanged);

    uint8_t byte = 7;
    e = devControl(j.ctx(), 0x10988, &byte, 1);
    EXPECT_EQ(e == VM_NOTHANDLED ? 0 : e, 0);
    EXPECT_EQ(byte, 0);
}

// The adapter's pattern matrix is kept by the content and the code answered; a block of another
// size is typecheck.
TEST(DistLayerControl, PatternMatrixOfTheAdapter) {
    Layer j;
    float m[6] = {2, 0, 0, 2, 10, 20};
    EXPECT_EQ(devControl(j.ctx(), 0x2000c, m, sizeof m), VM_NOTHANDLED);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(j.layer->patternMatrix[i], m[i]) << i;
    EXPECT_EQ(devControl(j.ctx(), 0x2000c, m, 4 * sizeof(float)), E_typecheck);
    EXPECT_EQ(devControl(j.ctx(), 0x2000c, nullptr, sizeof m), E_typecheck);
    EXPECT_EQ(j.layer->patternMatrix[4], 10.0f);
}

// A radial blend becomes an image of the painter's rings at three quarters of its own smoothness:
// a blend 100 units wide is 75 samples across.
TEST(DistLayerPaint, RadialBlendsArePaintedAtThreeQuartersOfThePaintersSmoothness) {
    Layer j;
    ASSERT_EQ(j.err("0 setgray"), "");
    GsState* gs = gsCurrent(j.ctx());
    uint8_t ramp[16];
    for (int i = 0; i < 16; ++i) ramp[i] = uint8_t(i * 16);
    const float m[6] = {100, 0, 0, 100, 50, 50};
    DeviceNode* top = devHead(j.ctx());
    ASSERT_STREQ(top->desc->name, "@dist");
    const int r = top->desc->radialBlend(j.ctx(), ramp, 16, BLEND_PACKED, &gs->colour, 0, m, BLEND_CIRCLE, 8, 0, top);
    EXPECT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
    EXPECT_NE(j.pageText().find(" Do"), std::string::npos) << j.pageText();
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string pdf = j.file();
    EXPECT_NE(pdf.find("/Width 75\n"), std::string::npos) << pdf;
    EXPECT_EQ(pdf.find("/Width 100\n"), std::string::npos) << "the painter's own smoothness";
}

// What reaches the device below the layer: a recorder put in under it.
std::vector<int> codesBelow;
int recordControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    codesBelow.push_back(code);
    return devForwardControl(ctx, code, block, size, node->next);
}
const DeviceDescriptor kRecorder = [] {
    DeviceDescriptor d{};
    d.name = "@recorder";
    d.control = recordControl;
    return d;
}();

// The image notices go on down after the layer notes them; a glyph's end sends the clip's
// recomputation first, except while an SDK page is painted without thumbnails.
TEST(DistLayerControl, NoticesPassedOnToTheDeviceBelow) {
    for (const bool adapter : {false, true})
        for (const bool thumbnails : {false, true}) {
            SCOPED_TRACE(std::string(adapter ? "adapter" : "no adapter") + (thumbnails ? ", thumbnails" : ""));
            Layer j;
            if (thumbnails) j.state.switches |= DIST_SW_DO_THUMBNAILS;
            ASSERT_EQ(devInsertAt(j.ctx(), &kRecorder, j.layer->layerNode->next), 0);
            if (adapter) ASSERT_EQ(KPL::domMakeAdapterState(j.ctx(), 0), 0);
            codesBelow.clear();
            for (int code : {0x10803, 0x10804, 0x10402}) {
                const int r = devControl(j.ctx(), code, nullptr, 0);
                EXPECT_TRUE(r == 0 || r == VM_NOTHANDLED) << code << ": " << r;
            }
            if (adapter) KPL::domFreeAdapterState(j.ctx());
            EXPECT_TRUE(j.layer->imageRequests & DIST_IMGREQ_TWO_VALUED);
            EXPECT_TRUE(j.layer->imageRequests & DIST_IMGREQ_RENDERED);
            const std::vector<int> expected = adapter && !thumbnails ? std::vector<int>{0x10803, 0x10804, 0x10402}
                                                                     : std::vector<int>{0x10803, 0x10804, 0x10501, 0x10402};
            EXPECT_EQ(codesBelow, expected);
            // Not in pass-through: the layer lets the glyph's end go by alone.
            j.layer->passThrough = 1;
            codesBelow.clear();
            devControl(j.ctx(), 0x10402, nullptr, 0);
            j.layer->passThrough = 0;
            EXPECT_EQ(codesBelow, std::vector<int>{0x10402});
        }
}

// The DOM page's Rotate and ViewingOrientation come as values in place of the block; the page end
// reads them, and the next page begins without them.
TEST(DistLayerControl, TheDomPageValuesAreKeptForTheirPage) {
    Layer j;
    for (const auto& [code, value] : {std::pair{0x20010, 270}, std::pair{0x20011, 1}}) {
        const int e = devControl(j.ctx(), code, reinterpret_cast<void*>(intptr_t(value)), 0);
        EXPECT_TRUE(e == 0 || e == VM_NOTHANDLED) << e;
    }
    EXPECT_EQ(j.state.pages.requestedRotation, 270);
    EXPECT_EQ(j.state.pages.sdkRotation, 1);
    EXPECT_EQ(distPageRotation(j.ctx(), &j.state, 200, 200), 270);
    const int begun = devForwardBeginPage(j.ctx(), devHead(j.ctx()));
    ASSERT_TRUE(begun == 0 || begun == VM_NOTHANDLED) << begun;
    EXPECT_EQ(j.state.pages.requestedRotation, 0);
    EXPECT_EQ(j.state.pages.sdkRotation, -1);
}

// A page begins at the reader's defaults: the intent in force is RelativeColorimetric again (so that
// an intent set again on the next page is written), the text render mode 0, and transfers
// captured earlier go into the next page's graphics state.
TEST(DistLayerControl, BeginPageResetsTheIntentAndTheTextState) {
    Layer j;
    j.state.transferInfo = 2;
    VmValue intent = j.name("Perceptual");
    int e = devControl(j.ctx(), 0x10604, &intent, sizeof intent);
    EXPECT_EQ(e == VM_NOTHANDLED ? 0 : e, 0);
    ASSERT_TRUE(j.layer->intentChanged);
    j.layer->textRenderMode = 3;  // as dist_settextrendermode leaves it
    ASSERT_EQ(j.err("[ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >> /pop cvx ] cvx settransfer " +
                    std::string(kTriangle) + "fill lshowpage"),
              "");
    j.layer->gstateChanged = 0;
    const int begun = devForwardBeginPage(j.ctx(), devHead(j.ctx()));
    ASSERT_TRUE(begun == 0 || begun == VM_NOTHANDLED) << begun;
    EXPECT_EQ(j.layer->renderingIntent, j.name("RelativeColorimetric"));
    EXPECT_FALSE(j.layer->intentChanged);
    EXPECT_EQ(j.layer->textRenderMode, 0);
    EXPECT_TRUE(j.layer->gstateChanged);
    e = devControl(j.ctx(), 0x10604, &intent, sizeof intent);
    EXPECT_EQ(e == VM_NOTHANDLED ? 0 : e, 0);
    EXPECT_TRUE(j.layer->intentChanged);
    ASSERT_EQ(j.err(std::string(kOther) + "fill lshowpage lendjob"), "");
    // Both pages write the intent: the first page's state with its transfers, the second's without.
    EXPECT_EQ(painttest::Paint::count(j.file(), "/RI/Perceptual"), 2u) << j.file();
}

}  // namespace

namespace {

TEST(DistLayerControl, DeviceOperatorsAskTheLayer) {
    Layer j;
    ASSERT_EQ(distReapplyParams(j.ctx(), &j.state), 0);
    const struct {
        const char* code;
        const char* stack;
        const char* error;
    } cases[] = {
        {"systemdict /setdistillerparams known systemdict /currentoverprintmode get type", "true operatortype", ""},
        {"currentdistillerparams /CompatibilityLevel get 10 mul round cvi", "13", ""},
        {"<< /CompatibilityLevel 1.4 >> setdistillerparams currentdistillerparams /CompatibilityLevel get 10 mul "
         "round cvi",
         "14", ""},
        {"true setoverprintmode currentoverprintmode", "true", ""},
        {"5 setoverprintmode", "", "typecheck"},
        // The layer takes the mark: its operands are consumed.
        {"1 [ /Title (x) /DOCINFO pdfmark", "1", ""},
        {"[ /Title (x) pdfmark", "", "typecheck"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        j.job.job().clearStack();
        EXPECT_EQ(j.err(k.code), k.error);
        if (!*k.error) {
            EXPECT_EQ(j.job.job().stack(), k.stack);
        }
    }
    j.job.job().clearStack();
    // A second layer would install them again.
    EXPECT_EQ(distPushLayer(j.ctx(), &j.state), E_limitcheck);
}

}  // namespace

namespace {

// Pages of marks drawn from a fixed sequence: gsave nesting, colours of three families, line
// state, dashes, clips, combined paints and matrices, each page rendered beside its PostScript.
std::string generatedPage(uint32_t& seed, int marks) {
    auto next = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    auto num = [&](int lo, int hi) { return std::to_string(lo + int(next(uint32_t(hi - lo + 1)))); };
    std::string ps;
    int depth = 0;
    for (int m = 0; m < marks; ++m) {
        switch (next(12)) {
        case 0:
            if (depth < 6) {
                ps += "gsave ";
                ++depth;
            }
            break;
        case 1:
            if (depth > 0) {
                ps += "grestore ";
                --depth;
            }
            break;
        case 2: ps += "0." + num(0, 9) + " 0." + num(0, 9) + " 0." + num(0, 9) + " setrgbcolor "; break;
        case 3: ps += "0." + num(0, 9) + " setgray "; break;
        case 4: ps += "0." + num(0, 9) + " 0." + num(0, 9) + " 0 0." + num(0, 5) + " setcmykcolor "; break;
        case 5: ps += num(1, 9) + " setlinewidth " + num(0, 2) + " setlinejoin " + num(0, 2) + " setlinecap "; break;
        case 6: ps += next(2) ? "[" + num(2, 9) + " " + num(2, 6) + "] 0 setdash " : "[] 0 setdash "; break;
        case 7: {
            const uint32_t k = next(4);
            ps += k == 0 ? num(-10, 10) + " " + num(-10, 10) + " translate " : k == 1 ? "initclip " : "";
            break;
        }
        default: {
            const std::string x = num(10, 150), y = num(10, 150);
            std::string path;
            switch (next(3)) {
            case 0: path = "newpath " + x + " " + y + " " + num(10, 60) + " " + num(10, 60) + " rectpath "; break;
            case 1:
                path = "newpath " + x + " " + y + " moveto " + num(10, 190) + " " + num(10, 190) + " lineto " +
                       num(10, 190) + " " + num(10, 190) + " lineto closepath ";
                break;
            default:
                path = "newpath " + x + " " + y + " moveto " + num(10, 190) + " " + num(10, 190) + " " + num(10, 190) +
                       " " + num(10, 190) + " " + num(10, 190) + " " + num(10, 190) + " curveto ";
            }
            static const char* const kPaints[] = {"fill",
                                                  "eofill",
                                                  "stroke",
                                                  "gsave fill grestore stroke",
                                                  "gsave 0 0 1 setrgbcolor eofill grestore stroke",
                                                  "gsave stroke grestore fill",
                                                  "clip newpath",
                                                  "gsave clip 0.8 setgray 0 0 200 200 rectfill grestore"};
            ps += path + kPaints[next(8)] + " ";
        }
        }
    }
    while (depth-- > 0) ps += "grestore ";
    return ps;
}

TEST(DistLayerPaint, GeneratedPagesRenderLikeTheSource) {
    const std::string prologue = "/rectpath { 4 2 roll moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto closepath } bind def ";
    uint32_t seed = 88;
    std::vector<std::string> pages;
    for (int p = 0; p < 20; ++p) pages.push_back(generatedPage(seed, 70));
    Layer j;
    ASSERT_EQ(j.err(prologue), "");
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n" + prologue + "\n";
    for (const std::string& p : pages) {
        ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
        ps += "initgraphics " + p + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/distlayergen-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 30.0);
}

}  // namespace

namespace {

TEST(DistLayerControl, ADroppedPageLeavesNothing) {
    Layer j;
    EXPECT_TRUE(j.layer->panoseSupport);
    // Without an open page the code goes down.
    int r = devControl(j.ctx(), 7, nullptr, 0);
    EXPECT_EQ(r == VM_NOTHANDLED ? 0 : r, 0);
    ASSERT_EQ(j.err(std::string(kTriangle) + "fill"), "");
    ASSERT_NE(j.layer->stream, nullptr);
    EXPECT_EQ(j.state.pageCount, 1);
    // A font captured before the drop: what it holds for writing goes with the page; the record stays.
    DistFont* font = nullptr;
    ASSERT_EQ(distNewFontRecord(j.ctx(), j.layer, 2, &font), 0);
    font->programData = j.eval("(program bytes)");
    ASSERT_TRUE(vmIsType(font->programData, VT_STRING));
    font->cidToGidMap = j.eval("(map)");
    font->host = static_cast<DistHostFontInfo*>(memAlloc(j.ctx(), sizeof(DistHostFontInfo)));
    ASSERT_NE(font->host, nullptr);
    std::memset(font->host, 0, sizeof(DistHostFontInfo));
    font->host->psfontname = j.eval("(Host)");
    EXPECT_EQ(devControl(j.ctx(), 7, nullptr, 0), 0);
    EXPECT_EQ(j.layer->stream, nullptr);
    EXPECT_EQ(j.state.pageCount, 0);
    ASSERT_EQ(j.state.fontCount, 1);
    EXPECT_EQ(j.state.fonts[0], font);
    EXPECT_EQ(font->programData, VmValue(0));
    EXPECT_EQ(font->cidToGidMap, VmValue(0));
    EXPECT_EQ(font->host, nullptr);
    EXPECT_EQ(font->glyphs, nullptr);
    ASSERT_EQ(j.err(std::string(kOther) + "fill lshowpage lendjob"), "");
    const std::string pdf = j.file();
    EXPECT_FALSE(has(pdf, "10 10 m")) << pdf;
    EXPECT_TRUE(has(pdf, "60 60 m")) << pdf;
}

}  // namespace

namespace {

TEST(DistLayerPaint, EachLevelGivesItsHeaderAndItsFeatures) {
    const struct {
        int32_t level;
        const char* header;
        bool transparency;  // a transparency record makes its dictionary
    } cases[] = {
        {13, "%PDF-1.3", false}, {14, "%PDF-1.4", true}, {15, "%PDF-1.5", true},
        {16, "%PDF-1.6", true},  {17, "%PDF-1.7", true}, {20, "%PDF-2.0", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.header);
        Layer j(k.level);
        j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
        TransparencyRecord r{0, 0, 1, 0, 1, 0.5f, 1, 0};
        const int got = devControl(j.ctx(), 0x14001, &r, sizeof r);
        EXPECT_EQ(got == VM_NOTHANDLED ? 0 : got, 0);
        EXPECT_EQ(j.layer->extraGState != nullptr, k.transparency);
        ASSERT_EQ(j.err("0.2 0.5 0.8 setrgbcolor 4 setlinewidth [6 3] 0 setdash " + std::string(kTriangle) +
                        "gsave fill grestore 0 setgray stroke lshowpage lendjob"),
                  "");
        const std::string pdf = j.file();
        EXPECT_EQ(pdf.substr(0, 8), k.header);
        EXPECT_EQ(has(pdf, "/BM/Multiply") || has(pdf, "/BM /Multiply"), k.transparency) << pdf;
        const std::string path = "/tmp/distlayerlevel-" + std::to_string(::getpid()) + ".pdf";
        std::ofstream(path, std::ios::binary) << pdf;
        EXPECT_EQ(disttest::checkPdf(path), "");
        std::remove(path.c_str());
    }
}

}  // namespace

namespace {

// A page begins painted in what the transfers in force make of white: its first mark paints that
// colour over the whole page first, from the graphics state's list of what each colorant's transfer
// makes of 1.0 (one "All" entry for the transfer operators, the colorants of a type 5 halftone).
TEST(DistLayerControl, APageBeginsInWhatTheTransfersMakeOfWhite) {
    auto halftone = [](const std::vector<std::pair<const char*, const char*>>& parts) {
        std::string h = "<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction {pop} >> ";
        for (const auto& [colorant, transfer] : parts)
            h += std::string("/") + colorant +
                 " << /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction {pop} /TransferFunction " + transfer +
                 " >> ";
        return h + ">> sethalftone";
    };
    const struct {
        std::string transfers;
        const char* background;  // the colour written before the page's box, or null for none
    } cases[] = {
        {"{} settransfer", nullptr},
        {"{} {} {} {} setcolortransfer", nullptr},
        // The transfer operators give one value for every colorant ("All"): a gray.
        {"{pop 0.5} settransfer", "0.5 g\n"},
        {"{pop 0.9} {pop 0.5} {pop 0.25} {pop 0.75} setcolortransfer", "0.75 g\n"},
        // Red, green and blue that differ give an RGB colour, or CMYK of the four with a gray value.
        {halftone({{"Red", "{pop 0.9}"}, {"Green", "{pop 0.5}"}, {"Blue", "{pop 0.25}"}}), "0.9 0.5 0.25 rg\n"},
        {halftone({{"Red", "{pop 0.5}"}, {"Green", "{pop 0.25}"}, {"Blue", "{pop 0.75}"}, {"Gray", "{pop 0.5}"}}),
         "0.5 0.75 0.25 0.5 k\n"},
        // Three equal values, or one of them left white: the gray value alone.
        {halftone({{"Red", "{pop 0.5}"}, {"Green", "{pop 0.5}"}, {"Blue", "{pop 0.5}"}, {"Gray", "{pop 0.25}"}}),
         "0.25 g\n"},
        {halftone({{"Red", "{}"}, {"Green", "{pop 0.5}"}, {"Blue", "{pop 0.25}"}, {"Gray", "{pop 0.75}"}}),
         "0.75 g\n"},
        // Without a gray value that leaves none.
        {halftone({{"Red", "{}"}, {"Green", "{pop 0.5}"}, {"Blue", "{pop 0.25}"}}), nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.transfers);
        Layer j;
        ASSERT_EQ(j.err(k.transfers), "");
        const int begun = devForwardBeginPage(j.ctx(), devHead(j.ctx()));
        ASSERT_TRUE(begun == 0 || begun == VM_NOTHANDLED) << begun;
        ASSERT_EQ(j.err(std::string(kTriangle) + "fill " + kOther + "fill"), "");
        const std::string text = j.pageText();
        const size_t box = text.find("0 0 200 200 re f\n");
        if (!k.background) {
            EXPECT_EQ(box, std::string::npos) << text;
            continue;
        }
        ASSERT_NE(box, std::string::npos) << text;
        EXPECT_EQ(text.rfind(k.background, box), box - std::strlen(k.background)) << text;
        // Once a page, before its first mark.
        const size_t mark = text.find("10 10 m");
        ASSERT_NE(mark, std::string::npos) << text;
        EXPECT_LT(box, mark);
        EXPECT_EQ(painttest::Paint::count(text, " re f\n"), 1u) << text;
    }
}

}  // namespace

namespace {

// The line state may close levels (Q) before it is written (the text
// render mode's request writes it with no mark after): the graphics state
// the Q took back is written again with it.
TEST(DistLayerPaint, TheGraphicsStateAQTookBackIsWrittenAgainWithTheLineState) {
    Layer j;
    j.state.switches |= DIST_SW_PRESERVE_OVERPRINT;
    ASSERT_EQ(j.err("gsave true setoverprint 2 setlinewidth newpath 10 10 moveto 50 10 lineto stroke grestore "
                    "true setoverprint 3 setlinewidth 1"),
              "");
    ASSERT_EQ(distDeviceCall(j.ctx(), j.layer, nullptr, nameFromCString(j.ctx(), "dist_settextrendermode")), 10);
    const std::string text = j.pageText();
    const size_t q = text.find("Q\n"), width = text.find("3 w");
    ASSERT_NE(q, std::string::npos) << text;
    ASSERT_NE(width, std::string::npos) << text;
    EXPECT_NE(text.find(" gs", q), std::string::npos) << "overprint written again after the Q:\n" << text;
}

}  // namespace
