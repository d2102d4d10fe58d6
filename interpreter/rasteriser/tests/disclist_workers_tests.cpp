// Several contexts playing one page list (thread mode 1): the bands of a page
// recorded through "@disclist" are played by 1, 2 and 4 worker contexts at
// once, each into a band buffer of its own, and the rows they write are the
// rows the page has when painted directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bandpage.h"
#include "bandpagedevice.h"
#include "disclist.h"
#include "filters.h"
#include "fonts.h"
#include "formsprivate.h"
#include "graphics.h"
#include "harness.h"
#include "pdfread.h"
#include "screen.h"
#include "suitefiles.h"
#include "vmpar.h"

int gsInitClip(VmContext* ctx);

namespace {

using rastertest::BandPage;

const struct ThreadModeSetUp {
    ThreadModeSetUp() {
        VmInitParams p{};
        p.threadMode = 1;
        p.workerContexts = 4;
        p.threadModeWorkers = 4;
        vmtest::setInitParams(p);
    }
} kSetUp;

DlList* g_page = nullptr;

// The devices of each worker: a band buffer of bandRows rows under the test
// page device; the rows each band leaves, by page row.
struct Players {
    uint32_t key = bandKey(8, BR_ONE) | 2;
    int32_t width = 0, height = 0, bandRows = 0;
    BandBuffer* bands[16] = {};
    std::vector<std::string> rows;
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::set<VmContext*> contexts;
    int failBand = -1;  // a band whose writing fails with ioerror
    std::vector<int32_t> tops;  // the bands written, in order
    std::vector<std::pair<int, int>> failures;  // worker index and error, from the failed hook
    std::set<int> finished;  // the workers whose finish ran
};

int prepare(VmContext* w, int index, void* user, DeviceNode** node) {
    auto* s = static_cast<Players*>(user);
    const VmValue r = shapeRect(w, 0, 0, s->width, s->bandRows);
    if (vmIsCode(r)) return int(r);
    BandRequest req{s->key | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = bandCreate(w, &req, shapeOf(r));
    shapeReleaseRef(w, shapeOf(r));
    if (bandIsError(b)) return bandError(b);
    std::memset(b->buffer, 0xff, size_t(b->size));
    s->bands[index] = b;
    BandBuffer* list[1] = {b};
    if (int e = bandPageInstall(w, list, 1, s->width, s->height, 72)) return e;
    // Forms are painted through the chain, as on the master's page.
    for (DeviceNode* m = devHead(w); m; m = m->next)
        if (!m->next) m->desc->form = nullptr;
    if (int e = gsInitClip(w)) return e;
    *node = devHead(w);
    std::lock_guard<std::mutex> g(s->lock);
    s->threads.insert(std::this_thread::get_id());
    s->contexts.insert(w);
    return 0;
}

int bandDone(VmContext*, int index, int32_t top, int32_t bottom, void* user) {
    auto* s = static_cast<Players*>(user);
    const BandBuffer* b = s->bands[index];
    if (top < b->y0 || bottom > b->y1) return E_rangecheck;  // the band is not where it was played
    if (s->failBand >= 0 && top == s->failBand * s->bandRows) return E_ioerror;
    const size_t bytes = (size_t(s->width) * b->bitsPerPixel + 7) / 8;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->tops.push_back(top);
    }
    for (int32_t y = top; y < bottom; ++y) {
        std::string row(reinterpret_cast<const char*>(bandRow(b, y)), bytes);
        s->rows[size_t(y)] = row;
        // Painted over white: the next band on these rows starts white again.
        std::memset(bandRow(b, y), 0xff, bytes);
    }
    return 0;
}

void failed(VmContext*, int index, int error, void* user) {
    auto* s = static_cast<Players*>(user);
    std::lock_guard<std::mutex> hold(s->lock);
    // Before the worker's finish.
    if (s->finished.count(index)) error = -error;
    s->failures.emplace_back(index, error);
}

void finish(VmContext* w, int index, void* user) {
    auto* s = static_cast<Players*>(user);
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->finished.insert(index);
    }
    renderFreeScratch(w);
    if (s->bands[index]) bandFree(w, s->bands[index]);
    s->bands[index] = nullptr;
}

const DisclistShow* g_show = nullptr;

// The rows of a band buffer moved down the page, written band by band.
struct Written {
    const BandPage* page;
    std::vector<std::string> rows;
};
int writeBand(VmContext*, int32_t top, int32_t bottom, void* user) {
    auto* w = static_cast<Written*>(user);
    const BandBuffer* b = w->page->band();
    if (top < b->y0 || bottom > b->y1) return E_rangecheck;
    const size_t bytes = (size_t(w->page->width) * b->bitsPerPixel + 7) / 8;
    for (int32_t y = top; y < bottom; ++y) w->rows[size_t(y)] = std::string(reinterpret_cast<const char*>(bandRow(b, y)), bytes);
    return 0;
}

// n _disclist: 0 pushes "@disclist"; 1 takes its list and pops it; h 2
// _disclist plays it on this context in bands of h rows.
int opDisclist(VmContext* ctx, VmOperator*) {
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    if (vmIntOf(v) == 2) {
        const VmValue h = vmArg(ctx, 1);
        if (!vmIsInt(h)) return E_typecheck;
        if (!g_page) return E_undefined;
        vmPop(ctx, 2);
        const DisclistShow show{vmIntOf(h), 1, nullptr, nullptr, nullptr, 0, nullptr};
        return disclistShowPage(ctx, g_page, g_show ? g_show : &show, devHead(ctx));
    }
    vmPop(ctx, 1);
    if (vmIntOf(v) == 0) return devPush(ctx, disclistDescriptor());
    DlList* l = nullptr;
    if (int e = devControl(ctx, 0x10002, &l, sizeof l)) return e;
    if (!l) return E_undefined;
    if (g_page) objRelease(ctx, vmVal(g_page));
    g_page = l;
    return devPop(ctx);
}

// _playworkers: plays the list as g_play says.
const DisclistWorkers* g_play = nullptr;
int g_result = 0;
int opPlayWorkers(VmContext* ctx, VmOperator*) {
    if (!g_page || !g_play) return E_undefined;
    g_result = disclistPlayOnWorkers(ctx, g_page, g_play);
    return g_result == 18 ? E_ioerror : g_result;
}

// Where two pages differ ("" when they do not): the rows and bytes.
std::string differences(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return "row counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    std::string out;
    int shown = 0;
    for (size_t y = 0; y < a.size(); ++y) {
        if (a[y] == b[y]) continue;
        if (a[y].size() != b[y].size()) {
            out += " row " + std::to_string(y) + " has " + std::to_string(a[y].size()) + " and " + std::to_string(b[y].size()) + " bytes;";
        } else {
            size_t n = 0, first = 0;
            for (size_t i = 0; i < a[y].size(); ++i)
                if (a[y][i] != b[y][i] && n++ == 0) first = i;
            out += " row " + std::to_string(y) + ": " + std::to_string(n) + " bytes from " + std::to_string(first) + ";";
        }
        if (++shown == 8) break;
    }
    return out;
}

std::vector<std::string> rowsOf(const BandPage& p) {
    std::vector<std::string> out;
    const BandBuffer* b = p.band();
    for (int32_t y = 0; y < p.height; ++y)
        out.emplace_back(reinterpret_cast<const char*>(bandRow(b, y)), (size_t(p.width) * b->bitsPerPixel + 7) / 8);
    return out;
}

const struct {
    const char* name;
    const char* program;
} kPages[] = {
    {"fills", "0.3 setgray 10 10 60 40 rectfill 0.7 setgray newpath 80 60 30 0 360 arc fill "
              "0 setgray newpath 5 90 moveto 140 95 lineto 60 5 lineto closepath eofill"},
    {"strokes", "0 setgray 3 setlinewidth [9 4] 0 setdash newpath 10 10 moveto 140 90 lineto 140 20 lineto stroke "
                "[] 0 setdash 1 setlinecap 6 setlinewidth newpath 20 90 moveto 120 50 lineto stroke "
                "0 setlinewidth newpath 5 50 moveto 145 52 lineto stroke"},
    {"clips and restores", "gsave newpath 75 50 40 0 360 arc clip 0.1 setgray 0 0 150 100 rectfill grestore "
                           "gsave 10 10 40 40 rectclip gsave 20 0 10 100 rectclip 0.6 setgray 0 0 150 100 rectfill "
                           "grestore 0.8 setgray 0 30 150 5 rectfill grestore 0.4 setgray 100 5 40 20 rectfill"},
    {"images", "/m <F0F00F0FAAAA5555FF00FF00C3C33C3C> def 0 setgray "
               "gsave 10 10 translate 60 40 scale 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
               "gsave 80 20 translate 30 rotate 50 40 scale 4 3 8 [4 0 0 3 0 0] <004080C0FF80402000FFFF00> image grestore "
               "gsave 20 60 translate 90 rotate 30 60 scale 2 2 8 [2 0 0 2 0 0] <FF000000FF000000FFFFFF00> false 3 colorimage "
               "grestore"},
    {"indexed and 16-bit images", "gsave 10 10 translate 50 50 scale [/Indexed /DeviceRGB 1 <FF0000 0000FF>] setcolorspace "
                                  "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] "
                                  "/ImageMatrix [2 0 0 2 0 0] /DataSource <00010100> >> image grestore "
                                  "gsave 80 10 translate 50 60 scale /DeviceGray setcolorspace "
                                  "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 16 /Decode [0 1] "
                                  "/ImageMatrix [2 0 0 2 0 0] /DataSource <0000400080 00FFFF2000> >> image grestore"},
    {"colour keys", "gsave 10 10 translate 60 60 scale 0.5 setgray 0 0 1 1 rectfill /DeviceRGB setcolorspace "
                    "<< /ImageType 4 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                    "/ImageMatrix [2 0 0 2 0 0] /MaskColor [255 0 0] /DataSource <FF000000FF000000FFFF0000> >> image "
                    "grestore"},
    {"text", "/Times-Roman findfont 30 scalefont setfont 0 setgray 10 55 moveto (Bands) show "
             "/Helvetica findfont 14 scalefont setfont 10 15 moveto (abc xyz) show"},
    {"forms", "/F << /FormType 1 /BBox [0 0 40 40] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0.2 setgray "
              "0 0 30 20 rectfill 0 setgray 1 setlinewidth 0 0 moveto 40 40 lineto stroke } >> def "
              "F execform 50 30 translate F execform 40 10 translate F execform"},
    {"blends", "/DeviceRGB setcolorspace [1 -0.1 0 0 0 0.1] 11 /linear 3 0 [30 50 -50 30 90 20] /linear "
               "##_tulnblend_## /DeviceGray setcolorspace [1 -0.05] 20 /linear 1 0 [60 0 0 60 5 5] /radial "
               "##_tulnblend_##"},
};

// A generated page: rectangles, strokes and a rotated image from a seed.
std::string generatedPage(uint32_t seed) {
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % uint32_t(n));
    };
    std::string s;
    for (int i = 0; i < 40; ++i) {
        s += std::to_string(next(100) / 100.0) + " setgray ";
        switch (next(3)) {
        case 0:
            s += std::to_string(next(150)) + " " + std::to_string(next(100)) + " " + std::to_string(1 + next(40)) + " " +
                 std::to_string(1 + next(30)) + " rectfill ";
            break;
        case 1:
            s += std::to_string(next(6)) + " setlinewidth newpath " + std::to_string(next(150)) + " " +
                 std::to_string(next(100)) + " moveto " + std::to_string(next(150)) + " " + std::to_string(next(100)) +
                 " lineto stroke ";
            break;
        default:
            s += "gsave " + std::to_string(next(120)) + " " + std::to_string(next(80)) + " translate " +
                 std::to_string(next(90)) + " rotate 30 20 scale 3 2 8 [3 0 0 2 0 0] <" + "10A0F03080C0" + "> image grestore ";
        }
    }
    return s;
}

class DisclistWorkersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
        disclistRegister();
        pdfReadInstall();
        vmRegisterNamedOperator("_disclist", opDisclist);
        vmRegisterNamedOperator("_playworkers", opPlayWorkers);
    }
    void TearDown() override {
        dropList();
        dlStoreSetFileShiftForTests(30);
        disclistSetArenaBytes(uint64_t(4) << 20);
        page.reset();
    }
    void dropList() {
        if (g_page && page) objRelease(page->ctx(), vmVal(g_page));
        g_page = nullptr;
    }
    BandPage& newPage(int32_t w, int32_t h) {
        dropList();
        page.reset();
        page = std::make_unique<BandPage>(key, w, h, 72);
        for (DeviceNode* m = devHead(page->ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        return *page;
    }
    // The program's page run by `prefix` (with /pdf defined when given): its rows.
    std::vector<std::string> direct(int32_t w, int32_t h, const std::string& program, const std::string* pdf = nullptr) {
        BandPage& p = newPage(w, h);
        if (pdf) definePdf(*pdf);
        EXPECT_EQ(p.run(program), "");
        return rowsOf(p);
    }
    void definePdf(const std::string& bytes) {
        VmContext* ctx = page->ctx();
        VmString* str = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0);
        ASSERT_NE(str, nullptr);
        const VmValue f = fileOpenString(ctx, str, 0);
        objRelease(ctx, vmVal(str));
        ASSERT_FALSE(vmIsCode(f));
        ASSERT_EQ(vmPush(ctx, f), 0);
        ASSERT_EQ(page->run("/pdf exch def"), "");
    }
    // Recorded, then played on the one context into a band buffer of h rows
    // moved down the page, as the workers play it.
    std::vector<std::string> single(int32_t w, int32_t h, const std::string& program, int32_t rows) {
        dropList();
        page.reset();
        page = std::make_unique<BandPage>(key, w, h, 72, rows);
        for (DeviceNode* m = devHead(page->ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        EXPECT_EQ(page->run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
        Written out{page.get(), std::vector<std::string>(size_t(h))};
        const DisclistShow show{0, 1, nullptr, writeBand, &out, 0, nullptr};
        g_show = &show;
        EXPECT_EQ(page->run("0 2 _disclist"), "");
        g_show = nullptr;
        return out.rows;
    }
    // Recorded on the master, then played by n workers in bands of h rows.
    std::vector<std::string> played(int32_t w, int32_t ht, const std::string& program, int workers, int32_t rows,
                                    int32_t* bands = nullptr, const std::string* pdf = nullptr) {
        BandPage& p = newPage(w, ht);
        if (pdf) definePdf(*pdf);
        EXPECT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
        if (emptyCache) htCacheFreeAll(p.ctx());
        Players s;
        s.key = key;
        s.width = w;
        s.height = ht;
        s.bandRows = rows > 0 ? std::min(rows, ht) : ht;
        s.rows.assign(size_t(ht), std::string());
        int32_t count = 0;
        const DisclistWorkers play{rows, workers, &count, prepare, bandDone, finish, &s, nullptr};
        parFreeAllSlots(p.ctx());
        parSetNextSequence(0);
        EXPECT_EQ(parStartWorkers(p.ctx()), 0);
        g_play = &play;
        EXPECT_EQ(p.run("_playworkers"), "");
        g_play = nullptr;
        EXPECT_EQ(g_result, 0);
        EXPECT_EQ(parStopWorkers(p.ctx()), 0);
        EXPECT_EQ(count, (ht + s.bandRows - 1) / s.bandRows);
        // Bands are taken from the page's highest rows down: one worker writes them in that order.
        if (workers == 1) {
            EXPECT_TRUE(std::is_sorted(s.tops.rbegin(), s.tops.rend()));
            EXPECT_EQ(s.tops.size(), size_t(count));
        }
        // As many players as asked for, each on a pool thread, none the master's.
        EXPECT_LE(s.contexts.size(), size_t(workers));
        EXPECT_EQ(s.threads.count(std::this_thread::get_id()), 0u);
        for (VmContext* c : s.contexts) EXPECT_NE(c, p.ctx());
        if (bands) *bands = count;
        return s.rows;
    }
    std::unique_ptr<BandPage> page;
    uint32_t key = bandKey(8, BR_ONE) | 2;
    // The master's halftone cache emptied before the play: the workers take no screen from it.
    bool emptyCache = false;
};

constexpr int32_t kW = 150, kH = 100;

TEST_F(DisclistWorkersTest, BandsPlayedByOneTwoAndFourWorkersAreThePagePaintedDirectly) {
    for (const auto& pg : kPages) {
        SCOPED_TRACE(pg.name);
        const auto want = direct(kW, kH, pg.program);
        for (int workers : {1, 2, 4})
            for (int32_t rows : {7, 16}) {
                SCOPED_TRACE(std::to_string(workers) + " workers, bands of " + std::to_string(rows));
                EXPECT_EQ(differences(played(kW, kH, pg.program, workers, rows), want), "");
            }
    }
}

// Generated pages recorded in the arena and spilled, each against the same
// list played on one context (images these pages rotate past 45 degrees are
// stored transposed in the arena, and their edges come out a pixel apart
// from direct painting, on one context as on several).
TEST_F(DisclistWorkersTest, GeneratedPagesFromTheArenaAndSpilledAreThePagePlayedOnOneContext) {
    for (uint32_t seed : {1u, 7u, 19u, 40u}) {
        SCOPED_TRACE(seed);
        const std::string program = generatedPage(seed);
        for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
            SCOPED_TRACE(arena);
            disclistSetArenaBytes(arena);
            dlStoreSetFileShiftForTests(arena ? 30 : 12);
            const auto want = single(kW, kH, program, 5);
            EXPECT_EQ(differences(single(kW, kH, program, kH), want), "");
            for (int workers : {1, 2, 4}) {
                SCOPED_TRACE(workers);
                EXPECT_EQ(differences(played(kW, kH, program, workers, 5), want), "");
            }
        }
        disclistSetArenaBytes(uint64_t(4) << 20);
        dlStoreSetFileShiftForTests(30);
    }
}

// The suite pages DisclistTest plays, in 8-row bands on 1, 2 and 4 workers.
TEST_F(DisclistWorkersTest, SuitePagesPlayedByWorkersAreThePagesPaintedDirectly) {
    const char* const files[] = {
        "cff-text-dvips.pdf",       "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
        "cmyk-image-richmedia.pdf", "icc-indexed-image.pdf",        "incremental-linearized.pdf",
        "incremental-quartz.pdf",   "std14-helvetica-symbol.pdf",   "std14-times-unembedded.pdf",
        "type1-text-objstm.pdf",
    };
    for (const char* name : files) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(ORVO_TESTFILES) + "/pdf-suite/" + name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        int32_t w = 0, h = 0;
        for (const auto& f : KPL::test::kSuiteFiles) {
            double x, y, width, height;
            if (std::string(f.name) == name && std::sscanf(f.firstMediaBox, "%lf %lf %lf %lf", &x, &y, &width, &height) == 4) {
                w = int32_t(width / 100.0 + 0.999);
                h = int32_t(height / 100.0 + 0.999);
            }
        }
        ASSERT_GT(w, 0);
        const auto want = direct(w, h, "pdf PDFfile 1 PDFpage", &bytes);
        const auto blank = direct(w, h, "");
        EXPECT_TRUE(want != blank);
        for (int workers : {1, 2, 4}) {
            SCOPED_TRACE(workers);
            EXPECT_EQ(differences(played(w, h, "pdf PDFfile 1 PDFpage", workers, 8, nullptr, &bytes), want), "");
        }
    }
}

// Tiling and shading patterns and a shading fill: the workers read the
// patterns' recorded lists and shadings that the master made, each through
// caches of its own.
TEST_F(DisclistWorkersTest, PatternsAndShadingsPlayedByWorkersAreThePagePlayedOnOneContext) {
    const std::string program =
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
        "/PaintProc { pop 0.3 setgray 0 0 5 5 rectfill } >> matrix makepattern setpattern 5 5 100 40 rectfill "
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 150 0] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> matrix makepattern setpattern "
        "20 50 120 20 rectfill << /ShadingType 3 /ColorSpace /DeviceGray /Coords [75 80 0 75 80 15] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 2 >> >> shfill";
    const auto want = single(kW, kH, program, 5);
    EXPECT_TRUE(want != direct(kW, kH, ""));
    EXPECT_EQ(differences(direct(kW, kH, program), want), "");
    for (int workers : {1, 2, 4})
        for (int32_t rows : {5, 32}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, bands of " + std::to_string(rows));
            EXPECT_EQ(differences(played(kW, kH, program, workers, rows), single(kW, kH, program, rows)), "");
        }
}

// Patterns reach the page list as the marks of their cells and shadings as
// what they paint: no worker paints from a pattern object, so none needs a
// copy of its own, nor of a pattern's stream (a mesh read from a reusable
// stream here).
TEST_F(DisclistWorkersTest, PatternsReachTheListAsMarksThatEveryWorkerPlays) {
    const std::string program =
        "/DS <000A0A00 008C0A80 004B5AFF 01 8C5A40> /ReusableStreamDecode filter def "
        "<< /PatternType 2 /Shading << /ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 8 "
        "/BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 255 0 255 0 1] /DataSource DS >> >> matrix makepattern "
        "setpattern 0 0 150 50 rectfill "
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 "
        "/PaintProc { pop 0.3 setgray 0 0 5 5 rectfill } >> matrix makepattern setpattern 5 55 100 40 rectfill";
    const auto want = single(kW, kH, program, 5);
    EXPECT_TRUE(want != direct(kW, kH, ""));
    EXPECT_EQ(differences(direct(kW, kH, program), want), "");
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(differences(played(kW, kH, program, workers, 5), want), "");
        DlistObject* o = dlistOf(g_page);
        ASSERT_NE(o, nullptr);
        EXPECT_GT(o->store.recordCount, 2);
        for (int32_t i = 0; i < o->store.keptCount; ++i) EXPECT_EQ(patternOf(o->store.kept[i]), nullptr) << i;
    }
}

// Halftoned 1-bit bands: the screens the page set play where they were set,
// each worker building its screens' caches of its own.
TEST_F(DisclistWorkersTest, HalftonedBandsPlayedByWorkersAreThePagePaintedDirectly) {
    key = bandKey(1, BR_ONE) | 2;
    const std::string program =
        "18 0 { pop } setscreen 0.5 setgray 10 10 60 40 rectfill "
        "12 45 { dup mul exch dup mul add 1 exch sub } setscreen 0.3 setgray 70 20 60 60 rectfill "
        "9 0 { pop } setscreen 0.6 setgray 20 60 50 30 rectfill";
    const auto want = direct(kW, kH, program);
    EXPECT_TRUE(want != direct(kW, kH, ""));
    // Emptied, every worker loads the screens from the list's cells.
    for (bool empty : {false, true}) {
        emptyCache = empty;
        for (int workers : {1, 2, 4})
            for (int32_t rows : {7, 16}) {
                SCOPED_TRACE(std::to_string(workers) + " workers, bands of " + std::to_string(rows) +
                             (empty ? ", no screen in the cache" : ""));
                EXPECT_EQ(differences(played(kW, kH, program, workers, rows), want), "");
            }
    }
}

// A worker whose band cannot be written ends its step with the error; the
// others finish theirs, the master answers 18 and the error stays in the
// worker's context. The next play is whole.
TEST_F(DisclistWorkersTest, AFailingWorkerEndsThePlayWith18AndKeepsItsError) {
    const std::string program = generatedPage(3);
    const auto want = single(kW, kH, program, 10);
    BandPage& p = newPage(kW, kH);
    ASSERT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
    parFreeAllSlots(p.ctx());
    parSetNextSequence(0);
    ASSERT_EQ(parStartWorkers(p.ctx()), 0);
    Players s;
    s.width = kW;
    s.height = kH;
    s.bandRows = 10;
    s.rows.assign(size_t(kH), std::string());
    s.failBand = 4;
    int32_t count = 0;
    const DisclistWorkers play{10, 4, &count, prepare, bandDone, finish, &s, failed};
    EXPECT_EQ(disclistPlayOnWorkers(p.ctx(), g_page, &play), 18);
    int failedContexts = 0;
    for (int i = 0; i < parPoolSize(); ++i)
        if (parContextError(parWorkerContext(p.ctx(), i)) == E_ioerror) ++failedContexts;
    EXPECT_EQ(failedContexts, 1);
    // The failed hook had the worker's error once, before its finish.
    ASSERT_EQ(s.failures.size(), 1u);
    EXPECT_EQ(s.failures[0].second, E_ioerror);
    s.failures.clear();
    s.finished.clear();
    for (BandBuffer* b : s.bands) EXPECT_EQ(b, nullptr);  // every worker freed its band
    s.failBand = -1;
    s.rows.assign(size_t(kH), std::string());
    EXPECT_EQ(disclistPlayOnWorkers(p.ctx(), g_page, &play), 0);
    EXPECT_EQ(differences(s.rows, want), "");
    EXPECT_TRUE(s.failures.empty());
    EXPECT_EQ(parStopWorkers(p.ctx()), 0);  // the error went with the step that failed
}

std::atomic<int> g_polls{0};
int g_interruptAt = 0;
void pollHook(VmContext* ctx, VmConfig*) {
    if (++g_polls == g_interruptAt) ctx->interrupt = uint32_t(E_interrupt);
}

// An interrupt from the render poll of one worker stops every worker at its
// next poll: the play ends with the interrupt, no band is left half-written
// and the page plays whole afterwards.
TEST_F(DisclistWorkersTest, AnInterruptEndsEveryWorkerCleanly) {
    std::string marks = "0.5 setgray ";
    for (int i = 0; i < 60; ++i) marks += std::to_string(i * 2) + " 10 2 80 rectfill ";
    marks += "gsave 10 30 translate 100 60 scale 1 200 8 [1 0 0 200 0 0] { <80> } image grestore";
    const auto want = direct(kW, kH, marks);
    const struct {
        const char* name;
        int at;
    } cases[] = {{"among the records", 3}, {"inside the image", 12}, {"late", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& p = newPage(kW, kH);
        ASSERT_EQ(p.run("gsave 0 _disclist " + marks + " 1 _disclist grestore"), "");
        parFreeAllSlots(p.ctx());
        parSetNextSequence(0);
        ASSERT_EQ(parStartWorkers(p.ctx()), 0);
        Players s;
        s.width = kW;
        s.height = kH;
        s.bandRows = 4;
        s.rows.assign(size_t(kH), std::string());
        int32_t count = 0;
        const DisclistWorkers play{4, 4, &count, prepare, bandDone, finish, &s, nullptr};
        VmConfig* config = p.ctx()->g->config;
        auto* saved = config->renderPollHook;
        config->renderPollHook = pollHook;
        g_polls = 0;
        g_interruptAt = c.at;
        g_play = &play;
        EXPECT_EQ(p.run("_playworkers"), "interrupt");
        EXPECT_EQ(g_result, E_interrupt);
        config->renderPollHook = saved;
        EXPECT_GE(g_polls.load(), c.at);
        EXPECT_LT(count, kH / 4);
        for (BandBuffer* b : s.bands) EXPECT_EQ(b, nullptr);
        // Each band written was played whole.
        for (int32_t y = 0; y < kH; ++y)
            if (!s.rows[size_t(y)].empty()) { EXPECT_EQ(s.rows[size_t(y)], want[size_t(y)]) << y; }
        // Nothing is left pending: the master runs on, and the page plays whole.
        EXPECT_EQ(p.ctx()->interrupt, 0u);
        EXPECT_EQ(p.run("1 1 add pop"), "");
        s.rows.assign(size_t(kH), std::string());
        EXPECT_EQ(p.run("_playworkers"), "");
        g_play = nullptr;
        EXPECT_EQ(differences(s.rows, want), "");
        EXPECT_EQ(parStopWorkers(p.ctx()), 0);
    }
}

// A band taller than the page is the page; a player whose devices cannot be
// made ends the play with 18 and frees what it made.
// Band memory asked for per worker is asked for once for every worker context.
TEST_F(DisclistWorkersTest, BandMemoryPerWorkerIsAskedForEveryWorkerContext) {
    BandPage& p = newPage(8, 8);
    VmContext* c = p.ctx();
    ASSERT_EQ(vmThreadMode(), 1);
    const uint64_t workers = uint64_t(vmWorkerCount());
    ASSERT_GT(workers, 1u);
    const uint64_t band = c->g->bandMemorySize + 65536;
    uint64_t given = 0;
    void* block = arenaObtain(c, 1, band, band, &given);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(given, band * workers);
    EXPECT_EQ(c->g->bandMemorySize, band * workers);
    // Not per worker: the band alone, from the block there is.
    EXPECT_EQ(arenaObtain(c, 0, band, band, &given), block);
    EXPECT_EQ(given, band);
}

// A worker context whose configuration shares memory is handed its master's
// block and given size as they are, whatever it asks for, and keeps no block
// of its own; without the option, or for the master itself, the block is the
// context's own.
TEST_F(DisclistWorkersTest, SharedMemoryContextsTakeTheFirstContextsBlock) {
    BandPage& p = newPage(8, 8);
    VmContext* master = p.ctx();
    ASSERT_EQ(vmThreadMode(), 1);
    uint64_t given = 0;
    const uint64_t band = master->g->bandMemorySize + 65536;
    void* block = arenaObtain(master, 0, band, band, &given);
    ASSERT_NE(block, nullptr);
    parFreeAllSlots(master);
    parSetNextSequence(0);
    ASSERT_EQ(parStartWorkers(master), 0);
    VmContext* worker = parWorkerContext(master, 0);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(worker, master);
    const uint32_t flags = worker->g->config->flags;
    worker->g->config->flags = flags | VMCFG_SHARED_MEMORY;
    for (const uint64_t asked : {uint64_t(4096), band, band * 4}) {
        SCOPED_TRACE(asked);
        uint64_t workerGiven = 7;
        EXPECT_EQ(arenaObtain(worker, 0, asked, asked, &workerGiven), block);
        EXPECT_EQ(workerGiven, band);
        EXPECT_EQ(worker->g->bandMemoryBase, nullptr);
        EXPECT_EQ(master->g->bandMemoryBase, block);
        EXPECT_EQ(master->g->bandMemorySize, band);
    }
    // Asked per worker, the same.
    EXPECT_EQ(arenaObtain(worker, 1, 4096, 4096, &given), block);
    // The master's own option changes nothing for it.
    master->g->config->flags |= VMCFG_SHARED_MEMORY;
    EXPECT_EQ(arenaObtain(master, 0, band, band, &given), block);
    master->g->config->flags &= ~uint32_t(VMCFG_SHARED_MEMORY);
    // Without the option the worker's block is its own.
    worker->g->config->flags = flags & ~uint32_t(VMCFG_SHARED_MEMORY);
    void* own = arenaObtain(worker, 0, 4096, 4096, &given);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, block);
    EXPECT_EQ(worker->g->bandMemoryBase, own);
    worker->g->config->flags = flags;
    EXPECT_EQ(parStopWorkers(master), 0);
}

TEST_F(DisclistWorkersTest, ABandOfAnyHeightAndDevicesThatCannotBeMade) {
    const std::string program = generatedPage(11);
    const auto want = single(kW, kH, program, kH);
    int32_t bands = 0;
    EXPECT_EQ(differences(played(kW, kH, program, 4, INT32_MAX, &bands), want), "");
    EXPECT_EQ(bands, 1);
    BandPage& p = newPage(kW, kH);
    ASSERT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
    parFreeAllSlots(p.ctx());
    parSetNextSequence(0);
    ASSERT_EQ(parStartWorkers(p.ctx()), 0);
    Players s;
    s.width = kW;
    s.height = kH;
    s.bandRows = -1;  // no band buffer can be made
    s.rows.assign(size_t(kH), std::string());
    const DisclistWorkers play{8, 2, nullptr, prepare, bandDone, finish, &s, nullptr};
    EXPECT_EQ(disclistPlayOnWorkers(p.ctx(), g_page, &play), 18);
    for (BandBuffer* b : s.bands) EXPECT_EQ(b, nullptr);
    // Both players kept the error; it is their threads' exit code.
    const int error = parContextError(parWorkerContext(p.ctx(), 0));
    EXPECT_NE(error, 0);
    EXPECT_EQ(parContextError(parWorkerContext(p.ctx(), 1)), error);
    EXPECT_EQ(parContextError(parWorkerContext(p.ctx(), 2)), 0);
    EXPECT_EQ(parStopWorkers(p.ctx()), error);
}

// A device over each worker's page device that asks for the page again
// (control 14 with 1) at its first fill of a band's play; the worker's
// bandDone, on the same thread, starts the next band afresh.
thread_local bool t_asked = false;
std::atomic<int> g_asks{0};
int askAgainFill(VmContext* ctx, DeviceNode* n) {
    if (!t_asked) {
        t_asked = true;
        ++g_asks;
        int32_t one = 1;
        if (const int e = devForwardControl(ctx, 14, &one, sizeof one, n->next)) return e;
    }
    return devForwardFill(ctx, n->next);
}
DeviceDescriptor makeAskAgain() {
    DeviceDescriptor d{};
    d.name = "@askagain";
    d.fill = askAgainFill;
    return d;
}
const DeviceDescriptor kAskAgain = makeAskAgain();
int prepareAsking(VmContext* w, int index, void* user, DeviceNode** node) {
    if (const int e = prepare(w, index, user, node)) return e;
    if (const int e = devPush(w, &kAskAgain)) return e;
    *node = devHead(w);
    t_asked = false;
    return 0;
}
int bandDoneAsked(VmContext* w, int index, int32_t top, int32_t bottom, void* user) {
    t_asked = false;
    return bandDone(w, index, top, bottom, user);
}

// Control 14 on a worker's thread: its band plays once more before it is
// written, every band twice, and the page is the page played on one context.
TEST_F(DisclistWorkersTest, ABandAskedForAgainOnAWorkerPlaysOnceMore) {
    const auto& pg = kPages[0];
    const auto want = single(kW, kH, pg.program, 10);
    BandPage& p = newPage(kW, kH);
    ASSERT_EQ(p.run("gsave 0 _disclist " + std::string(pg.program) + " 1 _disclist grestore"), "");
    Players s;
    s.width = kW;
    s.height = kH;
    s.bandRows = 10;
    s.rows.assign(size_t(kH), std::string());
    int32_t count = 0;
    g_asks = 0;
    const DisclistWorkers play{10, 2, &count, prepareAsking, bandDoneAsked, finish, &s, nullptr};
    parFreeAllSlots(p.ctx());
    parSetNextSequence(0);
    ASSERT_EQ(parStartWorkers(p.ctx()), 0);
    EXPECT_EQ(disclistPlayOnWorkers(p.ctx(), g_page, &play), 0);
    EXPECT_EQ(parStopWorkers(p.ctx()), 0);
    const int bands = (kH + 9) / 10;
    EXPECT_EQ(g_asks.load(), bands);
    EXPECT_EQ(count, 2 * bands) << "plays";
    EXPECT_EQ(int(s.tops.size()), bands) << "bands written";
    EXPECT_EQ(differences(s.rows, want), "");
}

// What a worker's band steps stand at when its band is written.
struct StepSeen {
    int index;
    int32_t top, bottom, number;
    uint32_t flags;
    int32_t configNumber;
};
std::mutex g_seenLock;
std::vector<StepSeen> g_seen;
int bandDoneSeen(VmContext* w, int index, int32_t top, int32_t bottom, void* user) {
    const BandState* b = dlBandStateOf(w);
    const VmConfig* c = w->g->config;
    {
        std::lock_guard<std::mutex> hold(g_seenLock);
        g_seen.push_back({index, top, bottom, b ? b->bandNumber : -1, c->flags, c->bandNumber});
    }
    return bandDone(w, index, top, bottom, user);
}

// The workers play their bands through the band steps over the shared list:
// worker i starts at band i (counted from the page's bottom), each advance
// takes the next band of the counter in the master's configuration, which
// is seeded again for every play; the last band is cut at the page's top.
// Two plays in a row are each whole, and the workers' configurations are
// theirs again afterwards.
TEST_F(DisclistWorkersTest, WorkersTakeTheirBandsFromTheMastersCounterThroughTheBandSteps) {
    const std::string program = generatedPage(5);
    const struct {
        int workers;
        int32_t rows;
    } cases[] = {{1, 16}, {2, 7}, {4, 16}, {4, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, bands of " + std::to_string(c.rows));
        const auto want = single(kW, kH, program, c.rows);
        BandPage& p = newPage(kW, kH);
        ASSERT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
        VmConfig* master = p.ctx()->g->config;
        for (VmContext* up = p.ctx()->parent; up && up != p.ctx(); up = up->parent) master = up->g->config;
        parFreeAllSlots(p.ctx());
        parSetNextSequence(0);
        ASSERT_EQ(parStartWorkers(p.ctx()), 0);
        const int32_t bands = (kH + c.rows - 1) / c.rows;
        std::vector<uint32_t> before;
        for (int i = 0; i < parPoolSize(); ++i) before.push_back(parWorkerContext(p.ctx(), i)->g->config->flags);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE("play " + std::to_string(pass + 1));
            Players s;
            s.width = kW;
            s.height = kH;
            s.bandRows = c.rows;
            s.rows.assign(size_t(kH), std::string());
            int32_t count = 0;
            g_seen.clear();
            const DisclistWorkers play{c.rows, c.workers, &count, prepare, bandDoneSeen, finish, &s, nullptr};
            ASSERT_EQ(disclistPlayOnWorkers(p.ctx(), g_page, &play), 0);
            EXPECT_EQ(differences(s.rows, want), "");
            EXPECT_EQ(count, bands);
            // Each player's advance after its last band took one more from the counter.
            EXPECT_EQ(master->bandCounter, std::min(c.workers, parPoolSize()) - 1 + bands);
            ASSERT_EQ(int32_t(g_seen.size()), bands);
            std::vector<int> numbers;
            for (const StepSeen& seen : g_seen) {
                const int32_t k = seen.number;
                EXPECT_EQ(seen.bottom, kH - c.rows * k) << "band " << k;
                EXPECT_EQ(seen.top, std::max(0, kH - c.rows * (k + 1))) << "band " << k;
                EXPECT_EQ(seen.configNumber, seen.index);
                const uint32_t wanted = VMCFG_BAND_CONTEXT | VMCFG_SHARED_MEMORY | VMCFG_BAND_ASSIGN;
                EXPECT_EQ(seen.flags & (wanted | VMCFG_OWN_BAND), wanted);
                numbers.push_back(k);
            }
            std::sort(numbers.begin(), numbers.end());
            for (int32_t k = 0; k < bands; ++k) EXPECT_EQ(numbers[size_t(k)], k);
            // Worker i's first band is band i.
            for (int i = 0; i < std::min(c.workers, int(bands)); ++i) {
                auto first = std::find_if(g_seen.begin(), g_seen.end(), [i](const StepSeen& seen) { return seen.index == i; });
                ASSERT_NE(first, g_seen.end());
                EXPECT_EQ(first->number, i);
            }
        }
        for (int i = 0; i < parPoolSize(); ++i) EXPECT_EQ(parWorkerContext(p.ctx(), i)->g->config->flags, before[size_t(i)]);
        EXPECT_EQ(parStopWorkers(p.ctx()), 0);
    }
}

TEST_F(DisclistWorkersTest, WithoutTheWorkersThePlayIsRefused) {
    BandPage& p = newPage(kW, kH);
    ASSERT_EQ(p.run("gsave 0 _disclist 0 setgray 1 1 5 5 rectfill 1 _disclist grestore"), "");
    Players s;
    const DisclistWorkers play{8, 0, nullptr, prepare, bandDone, finish, &s, nullptr};
    EXPECT_EQ(disclistPlayOnWorkers(p.ctx(), g_page, &play), E_configurationerror);
    EXPECT_EQ(disclistPlayOnWorkers(p.ctx(), nullptr, &play), E_typecheck);
}

}  // namespace
