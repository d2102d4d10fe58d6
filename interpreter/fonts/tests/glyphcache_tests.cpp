// The glyph cache over the recording device and a device of the test's own
// that keeps the masks it is given: builds bracketed by controls, hits as
// glyph-mask calls, masks that are the glyph rule's pixels, the limits, the
// purges, restore, PDF widths, display-list holds and the cache operators.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "devices.h"
#include "fontprivate.h"
#include "fonttest.h"
#include "glyphruns.h"
#include "graphics.h"

namespace {

using fonttest::FontJob;
using Pixels = std::set<std::pair<int32_t, int32_t>>;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The glyph-mask lines of a trace.
std::string maskLines(const std::string& t) {
    std::string out;
    for (size_t at = t.find("glyphmasks"); at != std::string::npos; at = t.find("glyphmasks", at + 1))
        out += t.substr(at, t.find('\n', at) - at) + "\n";
    return out;
}

class GlyphCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { job = new FontJob(); }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    void SetUp() override {
        job->eval("initgraphics clear 262144 setcachelimit");
        fontCachePurge(job->ctx(), 4);
    }
    static FontJob* job;
};
FontJob* GlyphCacheTest::job = nullptr;

// Glyph positions round half away from zero: a glyph at device x -2.5 lies
// at -3 as one at 2.5 lies at 3, six pixels apart.
TEST_F(GlyphCacheTest, GlyphPositionsRoundHalfAwayFromZero) {
    job->eval("/Helvetica findfont 12 scalefont setfont matrix setmatrix");
    int x[2], y[2], w, h;
    const char* at[2] = {"2.5 20.5 moveto (I) show", "-2.5 -20.5 moveto (I) show"};
    for (int i = 0; i < 2; ++i) {
        const std::string t = job->run(at[i]);
        ASSERT_EQ(std::sscanf(maskLines(t).c_str(), "glyphmasks 1 %d,%d %dx%d", &x[i], &y[i], &w, &h), 4) << t;
    }
    EXPECT_EQ(x[0] - x[1], 6);
    EXPECT_EQ(y[0] - y[1], 42);
}

TEST_F(GlyphCacheTest, TheSecondShowIsAGlyphMaskWithoutABuild) {
    job->eval("/Helvetica findfont 12 scalefont setfont");
    const std::string first = job->run("10 20 moveto (I) show");
    // One build, bracketed, painted from the cache; no outline fill.
    EXPECT_EQ(count(first, "control 0x10401"), 1) << first;
    EXPECT_EQ(count(first, "control 0x10402"), 1) << first;
    EXPECT_LT(first.find("control 0x10401"), first.find("control 0x10402")) << first;
    EXPECT_LT(first.find("control 0x10402"), first.find("glyphmasks 1 ")) << first;
    EXPECT_EQ(first.find("fill"), std::string::npos) << first;
    const std::string second = job->run("10 20 moveto (I) show");
    EXPECT_EQ(second.find("control 0x1040"), std::string::npos) << second;
    EXPECT_EQ(second.find("fill"), std::string::npos) << second;
    EXPECT_EQ(maskLines(second), maskLines(first));
    // Three units further: the same mask three pixels on.
    int x, y, w, h, x2, y2, w2, h2;
    ASSERT_EQ(std::sscanf(maskLines(first).c_str(), "glyphmasks 1 %d,%d %dx%d", &x, &y, &w, &h), 4);
    const std::string moved = job->run("13 20 moveto (I) show");
    EXPECT_EQ(moved.find("control 0x10401"), std::string::npos) << moved;
    ASSERT_EQ(std::sscanf(maskLines(moved).c_str(), "glyphmasks 1 %d,%d %dx%d", &x2, &y2, &w2, &h2), 4) << moved;
    EXPECT_EQ(x2 - x, 3);
    EXPECT_EQ(y2, y);
    EXPECT_EQ(w2, w);
    EXPECT_EQ(h2, h);
    // Another size and another rotation are new builds.
    for (const char* other : {"/Helvetica findfont 13 scalefont setfont", "/Helvetica findfont 12 scalefont setfont 30 rotate"}) {
        job->eval(other);
        const std::string t = job->run("10 20 moveto (I) show");
        EXPECT_EQ(count(t, "control 0x10401"), 1) << other << "\n" << t;
        job->eval("initgraphics");
    }
    const GlyphCacheStatus s = glyphCacheStatus(job->ctx());
    EXPECT_EQ(s.builds >= 3, true);
    EXPECT_GE(s.hits, 2);
}

TEST_F(GlyphCacheTest, ModesThatDoNotPaintAndTheLimitsKeepTheOutlines) {
    job->eval("/Helvetica findfont 12 scalefont setfont");
    static const struct {
        const char* code;
        bool fills;  // the outline painted as a fill
    } cases[] = {
        {"(A) stringwidth pop pop", false},
        {"10 20 moveto (A) false charpath newpath", false},
        {"0 setcachelimit 10 20 moveto (A) show", true},
        // A mask of more bytes than MaxFontItem.
        {"100 setcachelimit /Helvetica findfont 100 scalefont setfont 10 20 moveto (W) show", true},
        {"<< /MaxFontItem 0 >> setuserparams 10 20 moveto (A) show", true},
    };
    for (const auto& c : cases) {
        job->eval("initgraphics 262144 setcachelimit /Helvetica findfont 12 scalefont setfont");
        const std::string t = job->run(c.code);
        // No build is announced (charpath's own glyph notices carry another record).
        const std::string build = "control 0x10401 size=" + std::to_string(sizeof(GlyphRecord));
        EXPECT_EQ(t.find(build), std::string::npos) << c.code << "\n" << t;
        EXPECT_EQ(t.find("glyphmasks"), std::string::npos) << c.code << "\n" << t;
        EXPECT_EQ(t.find("\nfill\n") != std::string::npos, c.fills) << c.code << "\n" << t;
    }
    job->eval("<< /MaxFontItem 262144 >> setuserparams");
}

// A device that keeps the pixels of the glyph masks it is given.
Pixels gPixels;
const CachedGlyph* gLast = nullptr;
int keepMasks(VmContext*, const void* glyphs, int n, DeviceNode*) {
    const auto* p = static_cast<const GlyphPlacement*>(glyphs);
    for (int i = 0; i < n; ++i) {
        const CachedGlyph* g = p[i].glyph;
        gLast = g;
        if (g->kind == GLYPH_RUNS) {
            // Decoded whole, row by row from the top.
            GlyphRunReader r;
            glyphRunsStart(&r, g, g->height, 0);
            while (r.top > r.bottom) {
                EXPECT_EQ(glyphRunsDecodeStep(&r), 0);
                const int32_t rows = std::min(r.rows, r.top - r.bottom);
                for (int32_t k = 0; k + 1 < r.count; k += 2)
                    for (int32_t row = g->height - r.top; row < g->height - r.top + rows; ++row)
                        for (int32_t c = r.x[k]; c < r.x[k + 1]; ++c) gPixels.insert({p[i].x + c, p[i].y - 1 - row});
                r.top -= rows;
            }
            continue;
        }
        for (int32_t k = 0; k < g->height; ++k) {
            const uint8_t* row = glyphBits(g) + size_t(k) * glyphRowBytes(g);
            for (int32_t c = 0; c < g->width; ++c)
                if (row[c >> 3] & (1u << (c & 7))) gPixels.insert({p[i].x + c, p[i].y - 1 - k});
        }
        // Bits beyond the width are clear.
        for (int32_t k = 0; k < g->height; ++k) {
            const uint8_t* row = glyphBits(g) + size_t(k) * glyphRowBytes(g);
            for (uint32_t c = g->width; c < glyphRowBytes(g) * 8; ++c) EXPECT_FALSE(row[c >> 3] & (1u << (c & 7)));
        }
    }
    return 0;
}
DeviceDescriptor keeper() {
    DeviceDescriptor d{};
    d.name = "@keepmasks";
    d.glyphMasks = keepMasks;
    return d;
}
const DeviceDescriptor kKeeper = keeper();

Pixels shapePixels(const ShapeObj* s) {
    Pixels out;
    for (int32_t i = 0; i + 1 < s->bandCount; ++i)
        for (int32_t y = s->bands[i].y; y < s->bands[i + 1].y; ++y)
            for (int32_t k = 0; k + 1 < s->bands[i].count; k += 2)
                for (int32_t x = s->bands[i].x[k]; x < s->bands[i].x[k + 1]; ++x) out.insert({x, y});
    return out;
}

TEST_F(GlyphCacheTest, AMaskHoldsThePixelsOfItsOutline) {
    VmContext* ctx = job->ctx();
    struct Case {
        const char* setup;
        uint8_t kind;  // masks of at least MinFontCompress bytes are kept as their runs
    };
    static const Case cases[] = {
        {"/Helvetica findfont 12 scalefont setfont 10.3 20.6 moveto", GLYPH_PLAIN},
        {"/Times-Roman findfont 31 scalefont setfont 15 rotate 40.5 60.2 moveto", GLYPH_PLAIN},
        {"/Courier findfont 7 scalefont setfont 0.7 1 scale 3 5 moveto", GLYPH_PLAIN},
        {"/Times-Roman findfont 300 scalefont setfont 20 rotate 10.5 30.2 moveto", GLYPH_RUNS},
        {"/Helvetica findfont 250 scalefont setfont 0.8 1 scale 5 5 moveto", GLYPH_RUNS},
        {"<< /MinFontCompress 100000 >> setuserparams /Helvetica findfont 250 scalefont setfont 5 5 moveto",
         GLYPH_PLAIN},
    };
    for (const Case& c : cases) {
        const char* setup = c.setup;
        fontCachePurge(ctx, 4);
        job->eval(std::string("initgraphics ") + setup + " gsave");
        ASSERT_EQ(devPush(ctx, &kKeeper), 0);
        gPixels.clear();
        gLast = nullptr;
        job->eval("(g) show");
        ASSERT_FALSE(gPixels.empty()) << setup;
        ASSERT_NE(gLast, nullptr);
        EXPECT_EQ(gLast->kind, c.kind) << setup;
        job->eval("<< /MinFontCompress 1250 >> setuserparams");
        job->eval("grestore");
        // The outline at the origin rounded to the pixel, by the glyph rule.
        GsState* gs = gsCurrent(ctx);
        FontRec* f = fontRecOf(gs->font);
        ASSERT_NE(f, nullptr);
        const GlyphShape* g = fontDataGlyph(ctx, f->data, fontEncodingName(ctx, f, 'g'));
        float m[6];
        gsMatrixMultiplyLinear(m, f->matrix, gs->sp.dm);
        m[4] = std::floor(gs->cp[0] + 0.5f);
        m[5] = std::floor(gs->cp[1] + 0.5f);
        PathObj* path = nullptr;
        ASSERT_EQ(fontGlyphPath(ctx, g, m, &path), 0);
        path->h.attrs |= PATH_GLYPH;
        const VmValue r = shapeFromPath(ctx, path, 0, kScanNoClip);
        ASSERT_FALSE(vmIsCode(r));
        EXPECT_EQ(shapePixels(shapeOf(r)), gPixels) << setup;
        shapeReleaseRef(ctx, shapeOf(r));
        pathRelease(ctx, path);
    }
}

// A device that keeps the pixels of the paths it is given to fill.
Pixels gFilled;
bool gFilledAsGlyph = false;
int keepFilledPath(VmContext* ctx, PathObj* path, int rule, DeviceNode*) {
    gFilledAsGlyph = path->h.attrs & PATH_GLYPH;
    const VmValue r = shapeFromPath(ctx, path, rule, kScanNoClip);
    if (vmIsCode(r)) return int(r);
    for (const auto& px : shapePixels(shapeOf(r))) gFilled.insert(px);
    shapeReleaseRef(ctx, shapeOf(r));
    return 0;
}
int fillNothing(VmContext*, DeviceNode*) { return 0; }
DeviceDescriptor pathKeeper() {
    DeviceDescriptor d{};
    d.name = "@keepfills";
    d.setPath = keepFilledPath;
    d.fill = fillNothing;
    return d;
}
const DeviceDescriptor kPathKeeper = pathKeeper();

// A glyph the cache does not take (no cache, a limit it is over, MaxFontItem
// 0) is filled as its outline by the glyph rule, so that it gets the pixels
// its mask would have had: shown at a whole-pixel origin, the same pixels.
// Filled by the rule of ordinary fills, small text came out a pixel bolder
// in every stem (a 36 dpi text page had two thirds more ink uncached).
TEST_F(GlyphCacheTest, AnUncachedGlyphIsFilledWithTheMasksPixels) {
    VmContext* ctx = job->ctx();
    static const struct {
        const char* font;
        const char* uncached;
    } cases[] = {
        {"/Times-Roman findfont 5 scalefont setfont", "0 setcachelimit"},
        {"/Helvetica findfont 9 scalefont setfont", "<< /MaxFontItem 0 >> setuserparams"},
        {"/Times-Roman findfont [10.3 3.8 -3.8 10.3 0 0] makefont setfont", "0 setcachelimit"},
        {"/Helvetica findfont 140 scalefont setfont", "100 setcachelimit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.font) + " " + c.uncached);
        fontCachePurge(ctx, 4);
        job->eval(std::string("initgraphics 262144 setcachelimit ") + c.font + " 10 20 moveto gsave");
        ASSERT_EQ(devPush(ctx, &kKeeper), 0);
        gPixels.clear();
        job->eval("(m) show");
        job->eval("grestore");
        ASSERT_FALSE(gPixels.empty());
        fontCachePurge(ctx, 4);
        job->eval(std::string(c.uncached) + " 10 20 moveto gsave");
        ASSERT_EQ(devPush(ctx, &kPathKeeper), 0);
        gFilled.clear();
        gFilledAsGlyph = false;
        job->eval("(m) show");
        job->eval("grestore");
        EXPECT_TRUE(gFilledAsGlyph);
        EXPECT_EQ(gFilled, gPixels);
        job->eval("<< /MaxFontItem 262144 >> setuserparams");
    }
}

TEST_F(GlyphCacheTest, FillingPastTheLimitPurgesAndStaysUnderIt) {
    VmContext* ctx = job->ctx();
    const int64_t before = glyphCacheStatus(ctx).limit;
    job->eval("mark 65536 1250 262144 setcacheparams");
    EXPECT_EQ(job->eval("currentcacheparams"), "-mark- 65536 1250 262144");
    job->eval("/Helvetica findfont setfont 10 1 60 { dup 0 0 moveto gsave dup scale "
              "(ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz) show grestore pop } for");
    const GlyphCacheStatus s = glyphCacheStatus(ctx);
    EXPECT_GT(s.purges, 0);
    EXPECT_LT(s.entries, s.builds);
    EXPECT_LE(s.bytes, 65536);
    EXPECT_LE(s.pageBytes, 65536);
    EXPECT_EQ(job->eval("cachestatus pop pop pop pop pop exch 65536 le exch 65536 eq"), "true true");
    job->eval("mark " + std::to_string(before) + " 1250 262144 setcacheparams");
}

TEST_F(GlyphCacheTest, GlyphsOfAFontDefinedAfterASaveGoAtTheRestore) {
    VmContext* ctx = job->ctx();
    job->eval("/Helvetica findfont 12 scalefont setfont 0 0 moveto (AB) show");
    const int64_t kept = glyphCacheStatus(ctx).entries;
    ASSERT_EQ(kept, 2);
    job->eval("/SavedState save def "
              "/Fresh /Helvetica findfont dup length dict copy dup /FID undef dup /UniqueID undef "
              "dup /FontName /Fresh put definefont pop "
              "/Courier findfont 12 scalefont setfont 0 0 moveto (CD) show "
              "/Fresh findfont 12 scalefont setfont 0 0 moveto (XYZ) show");
    EXPECT_EQ(glyphCacheStatus(ctx).entries, kept + 5);
    job->eval("SavedState restore");
    // Courier was there before the save: its glyphs stay; Fresh's go.
    EXPECT_EQ(glyphCacheStatus(ctx).entries, kept + 2);
    const std::string t = job->run("/Helvetica findfont 12 scalefont setfont 0 0 moveto (AB) show");
    EXPECT_EQ(t.find("control 0x10401"), std::string::npos) << t;
}

TEST_F(GlyphCacheTest, PdfWidthsDecideWhetherACachedGlyphServes) {
    VmContext* ctx = job->ctx();
    // Codes 65 and 66 are both /A.
    job->eval("/TwoA /Helvetica findfont dup length dict copy dup /FID undef dup /UniqueID undef "
              "dup /Encoding 256 array 0 1 255 { 1 index exch /.notdef put } for dup 65 /A put dup 66 /A put put "
              "definefont 10 scalefont setfont");
    FontRec* f = fontRecOf(gsCurrent(ctx)->font);
    ASSERT_NE(f, nullptr);
    // The font's PDF widths record: codes 65 and 66 in glyph space (the matrix is 0.001).
    auto widths = [&](float a, float b) {
        PdfFontRecord* r = pdfFontRecordNew(ctx, -1, PFR_SIMPLE, VM_NULL, 2 * sizeof(float));
        ASSERT_NE(r, nullptr);
        r->first = 65;
        r->last = 66;
        r->widths = reinterpret_cast<float*>(r + 1);
        r->widths[0] = a;
        r->widths[1] = b;
        if (vmIsHeap(f->data->pdfRecord)) objRelease(ctx, f->data->pdfRecord);
        f->data->pdfRecord = vmVal(&r->h);
    };
    widths(600, 700);
    // A cached under one width is not reused for the code of another.
    EXPECT_EQ(count(job->run("0 0 moveto (AB) show"), "control 0x10401"), 2);
    EXPECT_NE(glyphCacheMatchPDFWidth(ctx, f, fontEncodingName(ctx, f, 65), 0, 66), nullptr);
    // Equal widths: the second code takes the first's glyph.
    widths(600, 600);
    EXPECT_EQ(count(job->run("0 0 moveto (BA) show"), "control 0x10401"), 0);
    widths(600, 650);
    EXPECT_EQ(glyphCacheMatchPDFWidth(ctx, f, fontEncodingName(ctx, f, 66), 0, 66), nullptr);
    // Without UsePDFWidths the ordinary look-up serves any code.
    job->eval("<< /UsePDFWidths false >> setuserparams");
    EXPECT_EQ(glyphCacheMatchPDFWidth(ctx, f, fontEncodingName(ctx, f, 66), 0, 66), nullptr);
    EXPECT_EQ(count(job->run("0 0 moveto (B) show"), "control 0x10401"), 0);
    job->eval("<< /UsePDFWidths true >> setuserparams");
    objRelease(ctx, f->data->pdfRecord);
    f->data->pdfRecord = vmInt(0);
}

// In vertical writing a CID record's glyph serves another CID only when the vertical advance and
// the position vector are that CID's too (the horizontal width plays no part there).
TEST_F(GlyphCacheTest, VerticalPdfMetricsDecideWhetherACachedGlyphServes) {
    VmContext* ctx = job->ctx();
    job->eval("/TwoA /Helvetica findfont dup length dict copy dup /FID undef dup /UniqueID undef "
              "dup /Encoding 256 array 0 1 255 { 1 index exch /.notdef put } for dup 65 /A put dup 66 /A put put "
              "definefont 10 scalefont setfont");
    FontRec* f = fontRecOf(gsCurrent(ctx)->font);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->data, nullptr);
    const int32_t wasVertical = f->data->vertical;
    f->data->vertical = 1;
    // CIDs 65 and 66 (the codes here), glyph space: widths, then w1y, v1x, v1y of each.
    auto metrics = [&](float w66, float w1y66, float vx66, float vy66) {
        PdfFontRecord* r = pdfFontRecordNew(ctx, -1, PFR_CID, VM_NULL, 8 * sizeof(float));
        ASSERT_NE(r, nullptr);
        r->cidFirst = 65;
        r->cidLastW = r->cidLastW2 = 66;
        r->dw = 1000;
        r->dw2[0] = 880;
        r->dw2[1] = -1000;
        r->cidWidths = reinterpret_cast<float*>(r + 1);
        r->cidVertical = r->cidWidths + 2;
        const float values[8] = {600, w66, -1000, 300, 880, w1y66, vx66, vy66};
        std::memcpy(r->cidWidths, values, sizeof values);
        if (vmIsHeap(f->data->pdfRecord)) objRelease(ctx, f->data->pdfRecord);
        f->data->pdfRecord = vmVal(&r->h);
    };
    const VmValue a = fontEncodingName(ctx, f, 65);
    struct Case {
        const char* what;
        float w66, w1y66, vx66, vy66;
        bool serves;
    } cases[] = {
        {"the same metrics", 600, -1000, 300, 880, true},
        {"another horizontal width only", 700, -1000, 300, 880, true},
        {"another vertical advance", 600, -900, 300, 880, false},
        {"another v1x", 600, -1000, 250, 880, false},
        {"another v1y", 600, -1000, 300, 800, false},
    };
    metrics(600, -1000, 300, 880);
    EXPECT_EQ(count(job->run("0 0 moveto (A) show"), "control 0x10401"), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        metrics(c.w66, c.w1y66, c.vx66, c.vy66);
        EXPECT_EQ(glyphCacheMatchPDFWidth(ctx, f, a, 1, 66) != nullptr, c.serves);
        EXPECT_NE(glyphCacheMatchPDFWidth(ctx, f, a, 1, 65), nullptr);
    }
    // The show builds the glyph again for a CID whose vertical metrics differ.
    metrics(600, -1000, 250, 880);
    EXPECT_EQ(count(job->run("0 0 moveto (B) show"), "control 0x10401"), 1);
    EXPECT_NE(glyphCacheMatchPDFWidth(ctx, f, a, 1, 66), nullptr);
    objRelease(ctx, f->data->pdfRecord);
    f->data->pdfRecord = vmInt(0);
    f->data->vertical = wasVertical;
}

TEST_F(GlyphCacheTest, AGlyphHeldByADisplayListOutlivesAPurgeUntilItsStoreResets) {
    VmContext* ctx = job->ctx();
    job->eval("/Helvetica findfont 40 scalefont setfont 20 20 moveto gsave");
    ASSERT_EQ(devPush(ctx, &kKeeper), 0);
    gLast = nullptr;
    job->eval("(Q) show grestore");
    ASSERT_NE(gLast, nullptr);
    VmGlyphBlock* b = vmGlyphBlockOfData(ctx, gLast);
    ASSERT_NE(b, nullptr);
    // What a recorded list's mark does to the glyphs it uses.
    b->flags = (b->flags & ~VMGB_UNMARKED) | VMGB_LISTMARK | VMGB_LISTHELD;
    const std::vector<uint8_t> bits(glyphBits(gLast), glyphBits(gLast) + gLast->dataSize);
    fontCachePurge(ctx, 4);
    GlyphCacheStatus s = glyphCacheStatus(ctx);
    EXPECT_EQ(s.entries, 0);
    EXPECT_EQ(s.held, 1);
    EXPECT_EQ(std::vector<uint8_t>(glyphBits(gLast), glyphBits(gLast) + gLast->dataSize), bits);
    // Out of the cache: the next show builds again.
    EXPECT_EQ(count(job->run("20 20 moveto (Q) show"), "control 0x10401"), 1);
    glyphCacheClearListMarks(ctx);
    s = glyphCacheStatus(ctx);
    EXPECT_EQ(s.held, 0);
    EXPECT_EQ(s.entries, 1);
    // A record made elsewhere is no block of the cache.
    CachedGlyph own{};
    EXPECT_EQ(vmGlyphBlockOfData(ctx, &own), nullptr);
}

TEST_F(GlyphCacheTest, DiscardMarksAndStringLookUps) {
    VmContext* ctx = job->ctx();
    job->eval("/Helvetica findfont 12 scalefont setfont 0 0 moveto (AB) show");
    FontRec* f = fontRecOf(gsCurrent(ctx)->font);
    ASSERT_NE(f, nullptr);
    VmValue ab = vmVal(vmNewStringFromC(ctx, "AB")), abc = vmVal(vmNewStringFromC(ctx, "ABC"));
    EXPECT_EQ(fontStringToGlyphs(ctx, f, ab), 10);
    EXPECT_EQ(fontStringToGlyphs(ctx, f, abc), 0);
    glyphCacheMarkDiscard(ctx, fontRecIdentity(f));
    EXPECT_EQ(fontStringToGlyphs(ctx, f, ab), 0);
    EXPECT_EQ(count(job->run("0 0 moveto (A) show"), "control 0x10401"), 1);
    // The page's end lets the marked entries go.
    EXPECT_EQ(glyphCacheStatus(ctx).entries, 3);
    glyphCachePageRelease(ctx);
    EXPECT_EQ(glyphCacheStatus(ctx).entries, 1);
    objRelease(ctx, ab);
    objRelease(ctx, abc);
}

// Type 3 fonts: /c sets its width with setcachedevice, /w with setcharwidth;
// /t tries settransfer after setcachedevice, /u before setcharwidth.
const char* const kProcFont =
    "/Procs << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding 256 array dup 99 /c put dup 119 /w put dup 116 /t put dup 117 /u put "
    "/BuildGlyph { exch pop "
    "dup /c eq { 600 0 0 0 500 700 setcachedevice 0 0 moveto 500 0 rlineto 0 700 rlineto closepath fill } if "
    "dup /w eq { 600 0 setcharwidth 0 0 moveto 500 0 rlineto 0 700 rlineto closepath fill } if "
    "dup /t eq { 600 0 0 0 500 700 setcachedevice {} settransfer } if "
    "dup /u eq { {} settransfer 600 0 setcharwidth } if pop } "
    "/BuildChar { 1 index /Encoding get exch get 1 index /BuildGlyph get exec } >> definefont pop";

TEST_F(GlyphCacheTest, Type3GlyphsOfSetcachedeviceAreCachedAndThoseOfSetcharwidthAreNot) {
    job->eval(kProcFont);
    job->eval("/Procs findfont 20 scalefont setfont");
    const std::string first = job->run("10 10 moveto (c) show");
    // The procedure paints once, inside the build's controls.
    EXPECT_EQ(count(first, "control 0x10401"), 1) << first;
    EXPECT_EQ(count(first, "\nfill\n"), 1) << first;
    EXPECT_LT(first.find("control 0x10401"), first.find("\nfill\n")) << first;
    EXPECT_LT(first.find("\nfill\n"), first.find("control 0x10402")) << first;
    const std::string second = job->run("10 10 moveto (c) show");
    EXPECT_EQ(second.find("fill"), std::string::npos) << second;
    EXPECT_EQ(second.find("control 0x38"), std::string::npos) << second;
    EXPECT_EQ(count(second, "glyphmasks 1 "), 1) << second;
    EXPECT_EQ(job->eval("10 10 moveto (cc) show currentpoint"), "34 10");
    // setcharwidth: the procedure runs at every show, its metrics told to the device around its drawing.
    for (int i = 0; i < 2; ++i) {
        const std::string t = job->run("10 10 moveto (w) show");
        EXPECT_EQ(count(t, "\nfill\n"), 1) << t;
        EXPECT_EQ(count(t, "control 0x10401"), 1) << t;
        EXPECT_EQ(count(t, "control 0x10402"), 1) << t;
        EXPECT_LT(t.find("control 0x10401"), t.find("\nfill\n")) << t;
        EXPECT_LT(t.find("\nfill\n"), t.find("control 0x10402")) << t;
        EXPECT_EQ(t.find("glyphmasks"), std::string::npos) << t;
    }
    // The transfer setters are undefined under the glyph-cache device only.
    EXPECT_EQ(job->eval("10 10 moveto { (t) show } stopped clear $error /errorname get"), "/undefined");
    EXPECT_EQ(job->eval("10 10 moveto { (u) show } stopped"), "false");
    // The mask covers what the procedure filled: 14 rows from the origin's column.
    job->eval("initgraphics /Procs findfont 20 scalefont setfont");
    const std::string t = job->run("20 30 moveto (c) show");
    int x, y, w, h;
    ASSERT_EQ(std::sscanf(maskLines(t).c_str(), "glyphmasks 1 %d,%d %dx%d", &x, &y, &w, &h), 4) << t;
    EXPECT_EQ(x, 20);
    EXPECT_EQ(h, 14);
    EXPECT_GE(w, 10);
}

// A cached Type 3 glyph whose block is freed from outside the cache: the
// cache is told first and lets go of it, so the next show builds the glyph
// again instead of painting the freed block.
TEST_F(GlyphCacheTest, AGlyphBlockFreedUnderTheCacheIsForgotten) {
    VmContext* ctx = job->ctx();
    job->eval(kProcFont);
    job->eval("/Procs findfont 20 scalefont setfont");
    const std::string built = job->run("10 10 moveto (c) show");
    EXPECT_EQ(count(built, "\nfill\n"), 1) << built;
    // The hit paints the cached mask: its block.
    job->eval("gsave");
    ASSERT_EQ(devPush(ctx, &kKeeper), 0);
    gLast = nullptr;
    job->eval("10 10 moveto (c) show");
    job->eval("grestore");
    ASSERT_NE(gLast, nullptr);
    VmGlyphBlock* b = vmGlyphBlockOfData(ctx, gLast);
    ASSERT_NE(b, nullptr);
    const int64_t entries = glyphCacheStatus(ctx).entries;
    // The painters' unpacked copy named it: it is let go of too.
    ctx->g->glyphScratchSource = gLast;
    vmFreeGlyphBlock(ctx, b);
    EXPECT_EQ(glyphCacheStatus(ctx).entries, entries - 1);
    EXPECT_EQ(ctx->g->glyphScratchSource, nullptr);
    const std::string again = job->run("10 10 moveto (c) show");
    EXPECT_EQ(count(again, "\nfill\n"), 1) << again;
    EXPECT_EQ(glyphCacheStatus(ctx).entries, entries);
    // Purging everything walks no freed block.
    fontCachePurge(ctx, 4);
    EXPECT_EQ(glyphCacheStatus(ctx).entries, 0);
}

// The glyph information of the last 0x10401 the device was sent.
InterpGlyphInfo lastInfo{};
int announced = 0;
int keepInfo(gfxtest::TraceJob*, int code, void* block, size_t size) {
    if (code == 0x10401 && block && size == sizeof(GlyphRecord)) {
        lastInfo = static_cast<const GlyphRecord*>(block)->info;
        ++announced;
    }
    return 0;
}

TEST_F(GlyphCacheTest, ABuildAnnouncesWhatTheGlyphDeclared) {
    job->eval("/Info << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
              "/Encoding 256 array dup 65 /a put dup 66 /b put "
              "/BuildGlyph { exch pop "
              "dup /a eq { 500 0 0 0 400 700 setcachedevice 0 0 moveto 400 0 rlineto 0 700 rlineto fill } if "
              "dup /b eq { 500 0 -10 -20 400 700 300 -800 250 880 setcachedevice2 0 0 400 700 rectfill } if pop } "
              "/BuildChar { 1 index /Encoding get exch get 1 index /BuildGlyph get exec } >> definefont pop");
    static const struct {
        const char* font;
        const char* show;
        int32_t code;
        const char* name;
        float m[10];  // w0x w0y llx lly urx ury w1x w1y vx vy
    } cases[] = {
        {"/Info", "(A) show", 65, "a", {500, 0, 0, 0, 400, 700, 0, 0, 0, 0}},
        {"/Info", "(B) show", 66, "b", {500, 0, -10, -20, 400, 700, 300, -800, 250, 880}},
        {"/Info", "/a glyphshow", 65, "a", {500, 0, 0, 0, 400, 700, 0, 0, 0, 0}},
    };
    job->extraControl = keepInfo;
    // Told by the cache's build, and with the cache refusing glyphs (MaxFontItem 0) by the show itself.
    const std::string item = job->eval("currentuserparams /MaxFontItem get");
    for (const char* params : {"", "<< /MaxFontItem 0 >> setuserparams "})
    for (const auto& c : cases) {
        SCOPED_TRACE(params);
        const bool byName = std::string(c.show).find("glyphshow") != std::string::npos;
        if (*params && byName) continue;
        fontCachePurge(job->ctx(), 4);
        job->eval(std::string(params) + c.font + " findfont 20 scalefont setfont");
        announced = 0;
        lastInfo = InterpGlyphInfo{};
        job->run(std::string("10 10 moveto ") + c.show);
        job->eval("<< /MaxFontItem " + item + " >> setuserparams");
        ASSERT_EQ(announced, 1) << c.show;
        const InterpGlyphInfo& g = lastInfo;
        EXPECT_EQ(g.font, gsCurrent(job->ctx())->font) << c.show;
        // glyphshow of a Type 3 name: the code BuildChar gets, its first place in the Encoding.
        EXPECT_EQ(g.key, vmInt(c.code)) << c.show;
        ASSERT_TRUE(vmIsName(g.secondKey)) << c.show;
        EXPECT_EQ(std::string(nameText(g.secondKey), nameLength(g.secondKey)), c.name) << c.show;
        EXPECT_EQ(g.wmode, 0) << c.show;
        EXPECT_EQ(g.flags & kGlyphInfoBox, kGlyphInfoBox) << c.show;
        const float got[10] = {g.w0x, g.w0y, g.llx, g.lly, g.urx, g.ury, g.w1x, g.w1y, g.vx, g.vy};
        for (int k = 0; k < 10; ++k) EXPECT_FLOAT_EQ(got[k], c.m[k]) << c.show << " value " << k;
    }
    // An outline glyph: its width and the outline's bounds in glyph space.
    fontCachePurge(job->ctx(), 4);
    job->eval("/Helvetica findfont 20 scalefont setfont");
    announced = 0;
    job->run("10 10 moveto (I) show");
    ASSERT_EQ(announced, 1);
    EXPECT_EQ(lastInfo.key, vmInt(73));
    ASSERT_TRUE(vmIsName(lastInfo.secondKey));
    EXPECT_EQ(std::string(nameText(lastInfo.secondKey), nameLength(lastInfo.secondKey)), "I");
    EXPECT_EQ(lastInfo.flags, kGlyphInfoBox);
    EXPECT_NEAR(lastInfo.w0x, 278, 1);
    EXPECT_EQ(lastInfo.w0y, 0);
    EXPECT_GT(lastInfo.urx, lastInfo.llx);
    EXPECT_NEAR(lastInfo.lly, 0, 1);
    EXPECT_GT(lastInfo.ury, 700);
    EXPECT_LT(lastInfo.ury, 740);
    job->extraControl = nullptr;
}

// The only device of the chain, taking masks and no text: each glyph-mask call and its placements.
std::vector<std::vector<GlyphPlacement>> gMaskCalls;
int recordMaskCall(VmContext*, const void* glyphs, int count, DeviceNode*) {
    const auto* p = static_cast<const GlyphPlacement*>(glyphs);
    gMaskCalls.emplace_back(p, p + count);
    return 0;
}
DeviceDescriptor maskOnlyBase() {
    DeviceDescriptor d{};
    d.name = "@maskcalls";
    d.flags = DEV_BASE;
    d.glyphMasks = recordMaskCall;
    return d;
}
const DeviceDescriptor kMaskCalls = maskOnlyBase();

// A string whose glyphs are all cached is one glyph-mask call of all its
// positions, placed as the glyph-by-glyph loop places them; a string with a
// glyph to build takes the loop, one call a glyph.
TEST_F(GlyphCacheTest, AStringOfCachedGlyphsIsOneGlyphMaskCall) {
    VmContext* ctx = job->ctx();
    const std::string longLine(200, 'I');
    const char* cases[] = {
        "10.5 20.25 moveto (IlI) show",
        "-2.5 30 moveto 1.25 0.5 (IlI) ashow",
        "10 20 moveto 3 0 108 (IlIl) widthshow",
        "10 20 moveto 3 1 73 0.5 0 (IlI) awidthshow",
        "10 20 moveto (IlI) [1 2 3.5 4 5 6] xyshow",
        "10 20 moveto (IlI) [1 2 3.5] xshow",
        "10 20 moveto (IlI) [1 2 3.5] yshow",
        "2 2 scale 5.3 5 moveto (IlI) show",
    };
    auto shown = [&](const std::string& code, std::string* point) {
        gMaskCalls.clear();
        job->eval("initgraphics /Helvetica findfont 12 scalefont setfont gsave");
        EXPECT_EQ(devSetBase(ctx, &kMaskCalls), 0);
        *point = job->eval(code + " currentpoint exch 1000 mul round cvi exch 1000 mul round cvi");
        job->eval("grestore");
        return gMaskCalls;
    };
    auto flat = [](const std::vector<std::vector<GlyphPlacement>>& calls) {
        std::string out;
        for (const auto& c : calls)
            for (const GlyphPlacement& g : c)
                out += std::to_string(g.x) + "," + std::to_string(g.y) + ":" + std::to_string(g.glyph->width) + "x" +
                       std::to_string(g.glyph->height) + " ";
        return out;
    };
    for (const std::string code : {std::string(cases[0]), std::string(cases[1]), std::string(cases[2]),
                                   std::string(cases[3]), std::string(cases[4]), std::string(cases[5]),
                                   std::string(cases[6]), std::string(cases[7]), "10 20 moveto (" + longLine + ") show"}) {
        fontCachePurge(ctx, 4);
        std::string built, cached;
        const auto first = shown(code, &built);
        const size_t glyphs = code.find(longLine) != std::string::npos ? 200 : code.find("IlIl") != std::string::npos ? 4 : 3;
        EXPECT_EQ(first.size(), glyphs) << code;
        const GlyphCacheStatus before = glyphCacheStatus(ctx);
        const auto second = shown(code, &cached);
        ASSERT_EQ(second.size(), 1u) << code;
        EXPECT_EQ(second[0].size(), glyphs) << code;
        EXPECT_EQ(flat(second), flat(first)) << code;
        EXPECT_EQ(cached, built) << code;
        EXPECT_EQ(glyphCacheStatus(ctx).hits - before.hits, int64_t(glyphs)) << code;
    }
    // On a chain with a showGlyphs procedure too: the string is offered whole, then one call.
    fontCachePurge(ctx, 4);
    job->eval("initgraphics /Helvetica findfont 12 scalefont setfont");
    job->run("10 20 moveto (IlI) show");
    const std::string traced = job->run("10 20 moveto (IlI) show");
    EXPECT_EQ(traced.rfind("showglyphs code=-1\nglyphmasks 3 ", 0), 0u) << traced;
    EXPECT_EQ(count(traced, "glyphmasks"), 1) << traced;
    // A glyph not yet cached: the loop, one call a glyph.
    std::string point;
    EXPECT_EQ(shown("10 20 moveto (IlIi) show", &point).size(), 4u);
    // The show moved the current point as a moveto: a lineto after it starts a new subpath, either way.
    const char* path = "newpath 0 0 moveto 10 0 lineto (I) show 20 20 lineto "
                       "[ { cvi exch cvi exch /m } { cvi exch cvi exch /l } {} { /c } pathforall ]";
    fontCachePurge(ctx, 4);
    job->eval("initgraphics /Helvetica findfont 12 scalefont setfont gsave");
    ASSERT_EQ(devSetBase(ctx, &kMaskCalls), 0);
    const std::string loop = job->eval(path), fast = job->eval(path);
    job->eval("grestore");
    EXPECT_EQ(loop, "[0 0 /m 10 0 /l 13 0 /m 20 20 /l]");
    EXPECT_EQ(fast, loop);
}

TEST_F(GlyphCacheTest, CacheOperators) {
    static const struct {
        const char* code;
        const char* stack;
    } cases[] = {
        {"cachestatus count", "0 1048576 0 10922 0 10922 262144 7"},
        {"1000 setcachelimit cachestatus 7 1 roll 6 { pop } repeat", "1000"},
        {"{ -1 setcachelimit } stopped", "-1 true"},
        {"{ /x setcachelimit } stopped", "/x true"},
        {"{ setcachelimit } stopped", "true"},
        {"currentcacheparams", "-mark- 1048576 1250 262144"},
        {"mark 5000 setcacheparams currentcacheparams", "-mark- 1048576 1250 5000"},
        {"mark 1 2 3 4000 3000 setcacheparams currentcacheparams", "-mark- 3 4000 3000"},
        {"{ 1 2 setcacheparams } stopped", "1 2 true"},
        {"{ mark (x) 3 setcacheparams } stopped", "-mark- (x) 3 true"},
        {"{ mark -3 setcacheparams } stopped", "-mark- -3 true"},
    };
    for (const auto& c : cases) {
        job->eval("clear 262144 setcachelimit mark 1048576 1250 262144 setcacheparams");
        EXPECT_EQ(job->eval(c.code), c.stack) << c.code;
    }
    EXPECT_EQ(job->eval("{ -1 setcachelimit } stopped pop pop $error /errorname get"), "/rangecheck");
    EXPECT_EQ(job->eval("{ /x setcachelimit } stopped pop pop $error /errorname get"), "/typecheck");
    EXPECT_EQ(job->eval("{ 1 2 setcacheparams } stopped pop pop pop $error /errorname get"), "/unmatchedmark");
    job->eval("262144 setcachelimit");
}

}  // namespace
