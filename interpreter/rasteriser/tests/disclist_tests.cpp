// Pages recorded through "@disclist" and played back band by band through
// the test page device, against the same pages painted directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bandpage.h"
#include "disclist.h"
#include "filters.h"
#include "fonts.h"
#include "formsprivate.h"
#include "graphics.h"
#include "pageraster.h"
#include "pdfread.h"
#include "screen.h"
#include "suitefiles.h"
#include "vmpar.h"

namespace {

using rastertest::BandPage;

// The hex samples of a test image: every byte different from its neighbours.
std::string imageHex(int64_t bytes) {
    std::string hex;
    for (int64_t i = 0; i < bytes; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", unsigned((i * 151 + 29) & 0xFF));
        hex += b;
    }
    return hex;
}

DlList* g_page = nullptr;
int32_t g_played = 0;
const DisclistShow* g_show = nullptr;

// _walkbands: plays the list as g_show says.
int opWalkBands(VmContext* ctx, VmOperator*) {
    if (!g_page || !g_show) return E_undefined;
    return disclistShowPage(ctx, g_page, g_show, devHead(ctx));
}

// n _disclist: 0 pushes "@disclist"; 1 takes its list and pops it;
// h passes 2 _disclist plays the list in bands of h rows (0: the whole page).
int opDisclist(VmContext* ctx, VmOperator*) {
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    const int what = vmIntOf(v);
    switch (what) {
    case 0: vmPop(ctx, 1); return devPush(ctx, disclistDescriptor());
    case 1: {
        vmPop(ctx, 1);
        DlList* l = nullptr;
        if (int e = devControl(ctx, 0x10002, &l, sizeof l)) return e;
        if (!l) return E_undefined;
        if (g_page) objRelease(ctx, vmVal(g_page));
        g_page = l;
        return devPop(ctx);
    }
    case 2: {
        const VmValue h = vmArg(ctx, 2), passes = vmArg(ctx, 1);
        if (!vmIsInt(h) || !vmIsInt(passes)) return E_typecheck;
        if (!g_page) return E_undefined;
        vmPop(ctx, 3);
        const DisclistShow show{vmIntOf(h), vmIntOf(passes), &g_played, nullptr, nullptr, 0, nullptr};
        return disclistShowPage(ctx, g_page, &show, devHead(ctx));
    }
    default: return E_rangecheck;
    }
}

// x0 y0 x1 y1 _shapefill: fills the device rectangle as a shape (no path).
int opShapeFill(VmContext* ctx, VmOperator*) {
    int32_t v[4];
    for (int i = 0; i < 4; ++i) {
        const VmValue a = vmArg(ctx, 3 - i);
        if (!vmIsInt(a)) return E_typecheck;
        v[i] = vmIntOf(a);
    }
    vmPop(ctx, 4);
    const VmValue r = shapeRect(ctx, v[0], v[1], v[2], v[3]);
    if (vmIsCode(r)) return int(r);
    const int e = devForwardFillShape(ctx, shapeOf(r), devHead(ctx));
    shapeReleaseRef(ctx, shapeOf(r));
    return e == VM_NOTHANDLED ? 0 : e;
}

// An output device driving the band steps as the output devices do: its
// step writes the band just played, advances by the band height and plays
// the next band until the band has moved past the page's top, then ends the
// pass (dlBandNext) and starts over while passes are left.
struct StepDevice {
    BandBuffer* band = nullptr;   // the band the page device paints
    int32_t width = 0;
    std::vector<std::string> rows;  // the page's rows as written
    std::vector<int32_t> tops;      // bands written, in order
    std::vector<int32_t> separations;  // the band state's separation at each pass's end
    int32_t calls = 0;
    int32_t pageLeft = 0, pageTop = 0, pageRight = 0, pageBottom = 0, bandHeight = 0;
    int32_t stopAfterBands = -1;  // the step answers ioerror after this many bands
    int32_t advance = 0;          // rows of each advance (0: the band height)
    bool endByControl = false;    // the first call ends the page through control 0x10104
    DlList* listAtEnd = nullptr;  // the band state's list after that control
    bool hookAborted = false;     // the band state's abort hook is set
    int32_t aborted = 0;          // calls of that hook
    int32_t* othersTake = nullptr;  // a band counter others take a band of before each advance
};
void stepAborted(VmContext*, void* device) { ++static_cast<StepDevice*>(device)->aborted; }
StepDevice* g_step = nullptr;

VmValue stepDeviceStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* b = vmFrameDataAs<BandState>(f);
    auto* dev = static_cast<StepDevice*>(b->device);
    if (!b->list) return VmValue(0);
    if (dev->endByControl) {
        const int e = devControl(ctx, 0x10104, b, sizeof *b);
        dev->listAtEnd = b->list;
        return VmValue(e ? e : 0);
    }
    if (dev->calls++ == 0) {
        dev->pageLeft = b->pageLeft;
        dev->pageTop = b->pageTop;
        dev->pageRight = b->pageRight;
        dev->pageBottom = b->pageBottom;
        dev->bandHeight = b->bandHeight;
        return VmValue(dlFlushPartialPage(ctx));
    }
    // The band just played: its rows on the page.
    const BandBuffer* band = dev->band;
    if (b->bandTop < band->y0 || b->bandBottom > band->y1) return VmValue(E_rangecheck);
    const size_t bytes = size_t(dev->width) * band->bitsPerPixel / 8;
    for (int32_t y = std::max(0, b->bandTop); y < b->bandBottom && y < int32_t(dev->rows.size()); ++y)
        dev->rows[size_t(y)] = std::string(reinterpret_cast<const char*>(bandRow(band, y)), bytes);
    dev->tops.push_back(b->bandTop);
    if (dev->stopAfterBands >= 0 && int32_t(dev->tops.size()) >= dev->stopAfterBands) return VmValue(E_ioerror);
    if (dev->othersTake) __atomic_add_fetch(dev->othersTake, 1, __ATOMIC_ACQ_REL);
    if (int e = dlBandAdvance(ctx, dev->advance ? dev->advance : b->bandHeight)) return VmValue(e);
    if (b->bandBottom > b->pageTop) return VmValue(dlFlushPartialPage(ctx));
    dev->separations.push_back(b->separation);
    if (int e = dlBandNext(ctx)) return VmValue(e);
    if (!b->list) return VmValue(0);
    return VmValue(dlFlushPartialPage(ctx));
}

// passes keepAtEnd _bandshow: the chain's page list shown through g_step.
int opBandShow(VmContext* ctx, VmOperator*) {
    const VmValue passes = vmArg(ctx, 1), keep = vmArg(ctx, 0);
    if (!vmIsInt(passes) || !vmIsInt(keep)) return E_typecheck;
    if (!g_step) return E_undefined;
    vmPop(ctx, 2);
    const int r = dlBandShowPage(ctx, g_step, vmIntOf(passes), vmIntOf(keep), 0, stepDeviceStep);
    if (r == VM_PUSHED && g_step->hookAborted) dlBandStateOf(ctx)->aborted = stepAborted;
    return r;
}

constexpr int32_t kW = 150, kH = 100;

class DisclistTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
        disclistRegister();
        vmRegisterNamedOperator("_disclist", opDisclist);
        vmRegisterNamedOperator("_walkbands", opWalkBands);
        vmRegisterNamedOperator("_shapefill", opShapeFill);
        vmRegisterNamedOperator("_bandshow", opBandShow);
    }
    void TearDown() override {
        dropList();
        dlStoreSetFileShiftForTests(30);
        disclistSetArenaBytes(uint64_t(4) << 20);
        dlistSetBlendRecords(true);
        dlistSetRowSources(true);
    }
    void dropList() {
        if (g_page && page) objRelease(page->ctx(), vmVal(g_page));
        g_page = nullptr;
    }
    BandPage& newPage(uint32_t key = bandKey(8, BR_ONE) | 2) {
        dropList();
        page = std::make_unique<BandPage>(key, kW, kH, 72);
        for (DeviceNode* m = devHead(page->ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;  // forms are painted through the chain
        return *page;
    }
    std::string direct(const std::string& program) {
        BandPage& p = newPage();
        EXPECT_EQ(p.run(program), "") << program;
        return p.image();
    }
    // Recorded through "@disclist", then played in bands of h rows.
    std::string banded(const std::string& program, int h, int passes = 1, const std::string& before = "") {
        BandPage& p = newPage();
        EXPECT_EQ(p.run(before + " gsave 0 _disclist " + program + " 1 _disclist grestore"), "") << program;
        g_played = 0;
        EXPECT_EQ(p.run(std::to_string(h) + " " + std::to_string(passes) + " 2 _disclist"), "") << program;
        return p.image();
    }
    std::unique_ptr<BandPage> page;
};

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
    {"rotated image masks", "/m <F0F00F0FAAAA5555FF00FF00C3C33C3C> def 0.3 setgray "
                            "gsave 60 10 translate 80 rotate 70 40 scale 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
                            "gsave 140 60 translate 100 rotate 50 60 scale 16 8 false [16 0 0 -8 0 8] {m} imagemask grestore"},
    {"indexed and 16-bit images", "gsave 10 10 translate 50 50 scale [/Indexed /DeviceRGB 1 <FF0000 0000FF>] setcolorspace "
                                  "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1] "
                                  "/ImageMatrix [2 0 0 2 0 0] /DataSource <00010100> >> image grestore "
                                  "gsave 80 10 translate 50 60 scale /DeviceGray setcolorspace "
                                  "<< /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 16 /Decode [0 1] "
                                  "/ImageMatrix [2 0 0 2 0 0] /DataSource <0000400080 00FFFF2000> >> image grestore"},
    {"palette images", "gsave 10 10 translate 60 40 scale "
                       "[/Indexed [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>] 2 <FF0000 0000FF 20C040>] setcolorspace "
                       "<< /ImageType 1 /Width 3 /Height 2 /BitsPerComponent 8 /Decode [0 255] "
                       "/ImageMatrix [3 0 0 2 0 0] /DataSource <000102020100> >> image grestore"},
    {"colour keys", "gsave 10 10 translate 60 60 scale 0.5 setgray 0 0 1 1 rectfill /DeviceRGB setcolorspace "
                    "<< /ImageType 4 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                    "/ImageMatrix [2 0 0 2 0 0] /MaskColor [255 0 0] /DataSource <FF000000FF000000FFFF0000> >> image "
                    "grestore gsave 90 10 translate 50 50 scale /DeviceRGB setcolorspace "
                    "<< /ImageType 4 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                    "/ImageMatrix [2 0 0 2 0 0] /MaskColor [250 255 0 9 0 9] /DataSource <F80505 0000FF FF0000 FFFFFF> >> image "
                    "grestore"},
    {"text", "/Times-Roman findfont 30 scalefont setfont 0 setgray 10 55 moveto (Bands) show "
             "/Helvetica findfont 14 scalefont setfont 10 15 moveto (abc xyz) show"},
    {"forms", "/F << /FormType 1 /BBox [0 0 40 40] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0.2 setgray "
              "0 0 30 20 rectfill 0 setgray 1 setlinewidth 0 0 moveto 40 40 lineto stroke } >> def "
              "F execform 50 30 translate F execform 40 10 translate F execform"},
};

TEST_F(DisclistTest, BandedPagesAreThePagesPaintedDirectly) {
    struct Store {
        const char* name;
        uint64_t arena;
        int shift;
    } stores[] = {{"in memory", uint64_t(4) << 20, 30}, {"spilled", 4096, 12}, {"no arena", 0, 12}};
    for (const Store& st : stores) {
        SCOPED_TRACE(st.name);
        disclistSetArenaBytes(st.arena);
        dlStoreSetFileShiftForTests(st.shift);
        for (const auto& pg : kPages) {
            SCOPED_TRACE(pg.name);
            const std::string want = direct(pg.program);
            EXPECT_TRUE(want != direct(""));
            for (int h : {1, 7, 64, 0}) {
                SCOPED_TRACE(h);
                EXPECT_TRUE(banded(pg.program, h) == want);
                EXPECT_EQ(g_played, h ? (kH + h - 1) / h : 1);
            }
        }
    }
}

// Pattern fills reach a page list as the marks of their cells (the pattern
// device ahead of the list paints them): no record of the list holds a
// pattern, so the contexts sharing a list have none to copy, and the banded
// page is the page painted directly.
TEST_F(DisclistTest, PatternFillsLeaveNoPatternInThePageList) {
    const char* program =
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 8 8] /XStep 8 /YStep 8 "
        "/PaintProc { pop 0.3 setgray 0 0 4 4 rectfill } >> matrix makepattern setpattern 10 10 60 40 rectfill "
        "[/Pattern /DeviceGray] setcolorspace 0.6 << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 6 6] "
        "/XStep 6 /YStep 6 /PaintProc { pop 0 0 3 6 rectfill } >> matrix makepattern setcolor "
        "newpath 100 50 30 0 360 arc fill 0 setgray 20 70 50 10 rectfill";
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        const std::string want = direct(program);
        EXPECT_TRUE(banded(program, 7) == want);
        const DlistObject* o = dlistOf(g_page);
        ASSERT_NE(o, nullptr);
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(page->ctx(), const_cast<DlStore*>(&o->store), &r, false), 0);
        int colours = 0, patterns = 0;
        for (DlRec rec; dlRecNext(page->ctx(), &r, &rec) == 0;) {
            const bool coloured = ((rec.kind == DLR_COLOUR || rec.kind == DLR_PAINTCOLOUR) && rec.hasColour);
            if (!coloured) continue;
            ++colours;
            if ((rec.colour.family & FAM_PATTERN) || vmIsHeap(rec.colour.pattern)) ++patterns;
        }
        dlRecReaderClose(page->ctx(), &r);
        EXPECT_GT(colours, 0);
        EXPECT_EQ(patterns, 0);
    }
    disclistSetArenaBytes(uint64_t(4) << 20);
}

// The forms offered to a device below the page list at playback, with the
// placement each came with.
std::vector<float> g_offered;
int offeredForm(VmContext*, void* form, void*, void* placement, DeviceNode*) {
    const auto* l = static_cast<const DlList*>(form);
    if (!l || l->h.type != VT_DLIST || !placement) return E_typecheck;
    g_offered.push_back(static_cast<const GsStrokeParams*>(placement)->dm[4]);
    return VM_NOTHANDLED;
}
const DeviceDescriptor kOfferedForm = [] {
    DeviceDescriptor d{};
    d.name = "@offeredform";
    d.form = offeredForm;
    return d;
}();

// Each form painted on the page is a form record in front of its marks:
// played, the form is offered below at its placement once per band it is
// played in, and its marks paint the page as they do directly.
TEST_F(DisclistTest, FormsAreOfferedBelowAtPlaybackAndTheirMarksPlayed) {
    const std::string program = "/F << /FormType 1 /BBox [0 0 40 40] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0.2 setgray "
                                "0 0 30 20 rectfill } >> def F execform 50 30 translate F execform";
    const std::string want = direct(program);
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kOfferedForm), 0);
        ASSERT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
        DlistObject* o = dlistOf(g_page);
        ASSERT_NE(o, nullptr);
        int forms = 0;
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(p.ctx(), &o->store, &r, false), 0);
        for (DlRec rec; dlRecNext(p.ctx(), &r, &rec) == 0;)
            if (rec.kind == DLR_FORM) ++forms;
        dlRecReaderClose(p.ctx(), &r);
        EXPECT_EQ(forms, 2);
        g_offered.clear();
        ASSERT_EQ(p.run("0 1 2 _disclist"), "");
        ASSERT_EQ(g_offered.size(), 2u);
        EXPECT_EQ(g_offered[1] - g_offered[0], 50.0f);
        EXPECT_TRUE(p.image() == want);
    }
}

// Control 0x10105 makes a page list write the parameter block in force, an
// empty one once until a block with entries is written.
TEST_F(DisclistTest, ParameterBlockControlWritesTheBlockInForce) {
    BandPage& p = newPage();
    VmContext* ctx = p.ctx();
    ASSERT_EQ(p.run("gsave 0 _disclist"), "");
    GsState* gs = gsCurrent(ctx);
    ASSERT_EQ(gsUniqueParamBlock(ctx, gs, 0xFFFFFFFFu), 0);
    gs->params->mask = 0;
    std::vector<int> sizes;
    auto send = [&] { ASSERT_EQ(devControl(ctx, 0x10105, nullptr, 0), 0); };
    send();
    send();  // still empty: not written again
    ASSERT_EQ(gsSetParamCache(ctx, 21, 3, 0), 1);
    send();
    send();
    ASSERT_EQ(p.run("1 _disclist grestore"), "");
    DlistObject* o = dlistOf(g_page);
    ASSERT_NE(o, nullptr);
    std::string kinds;
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(ctx, &o->store, &r, false), 0);
    for (DlRec rec; dlRecNext(ctx, &r, &rec) == 0;) {
        kinds += std::to_string(rec.kind) + " ";
        if (rec.kind == DLR_PARAMBLOCK) sizes.push_back(rec.params.count);
    }
    dlRecReaderClose(ctx, &r);
    EXPECT_EQ(kinds, "18 18 18 ");
    EXPECT_EQ(sizes, (std::vector<int>{0, 1, 1}));
}

// What slot 21 of the parameter block holds at each image played below.
std::string g_slotAtImage;
int slotAtImage(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    const ParamBlock* b = gsCurrent(ctx)->params;
    const auto* e = b ? reinterpret_cast<const ParamEntry*>(gsParamSlots(b)[21]) : nullptr;
    g_slotAtImage += (e ? std::string(reinterpret_cast<const char*>(paramEntryBytes(e)), size_t(e->size)) : "-") + " ";
    return devForwardImageBegin(ctx, image, n->next);
}
const DeviceDescriptor kSlotAtImage = [] {
    DeviceDescriptor d{};
    d.name = "@slotatimage";
    d.imageBegin = slotAtImage;
    return d;
}();

// A block of its own (a new serial) whose slot 21 holds the bytes.
void setSlot21(VmContext* ctx, const std::string& bytes) {
    GsState* gs = gsCurrent(ctx);
    ASSERT_EQ(gsUniqueParamBlock(ctx, gs, 0), 0);
    gsParamBlockNewSerial(ctx, gs->params);
    gs->sp.paramSerial = gs->params->serial;
    ASSERT_EQ(gsSetParamCache(ctx, 21, int(bytes.size()), 0), 1);
    std::memcpy(paramEntryBytes(reinterpret_cast<ParamEntry*>(gsParamSlots(gs->params)[21])), bytes.data(), bytes.size());
}

// Played from the arena and from spill files, every sampled image of the page
// gets the parameter block it was recorded under.
TEST_F(DisclistTest, SampledImagesPlayUnderTheirRecordedParameterBlocks) {
    const char* image = "gsave 10 10 translate 20 20 scale 2 1 8 [2 0 0 1 0 0] <40C0> image grestore ";
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        BandPage& p = newPage();
        VmContext* ctx = p.ctx();
        ASSERT_EQ(devPush(ctx, &kSlotAtImage), 0);
        ASSERT_EQ(p.run("gsave 0 _disclist"), "");
        setSlot21(ctx, "first");
        ASSERT_EQ(p.run(image), "");
        setSlot21(ctx, "second");
        ASSERT_EQ(p.run(std::string(image) + "1 _disclist grestore"), "");
        setSlot21(ctx, "other");
        g_slotAtImage.clear();
        ASSERT_EQ(p.run("0 1 2 _disclist"), "");
        EXPECT_EQ(g_slotAtImage, "first second ");
    }
}

// The rows a band walk wrote out, band by band, from the device's band buffer.
struct Written {
    BandPage* page;
    std::vector<std::string> rows;
};
int writeBand(VmContext*, int32_t top, int32_t bottom, void* user) {
    auto* w = static_cast<Written*>(user);
    const BandBuffer* b = w->page->band();
    if (top < b->y0 || bottom > b->y1) return E_rangecheck;  // the band was not where the walk played it
    const size_t bytes = size_t(w->page->width) * b->bitsPerPixel / 8;
    for (int32_t y = top; y < bottom; ++y)
        w->rows[size_t(y)] = std::string(reinterpret_cast<const char*>(bandRow(b, y)), bytes);
    return 0;
}

TEST_F(DisclistTest, BandBuffersMovedDownThePageGiveThePagePaintedDirectly) {
    const uint32_t key = bandKey(24, BR_THREE) | 1;
    for (const auto& pg : kPages) {
        SCOPED_TRACE(pg.name);
        BandPage d(key, kW, kH, 72);
        for (DeviceNode* m = devHead(d.ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        ASSERT_EQ(d.run(pg.program), "");
        std::vector<std::string> want;
        for (int32_t y = 0; y < kH; ++y)
            want.emplace_back(reinterpret_cast<const char*>(bandRow(d.band(), y)), size_t(kW) * 3);
        for (int rows : {1, 7, 64}) {
            SCOPED_TRACE(rows);
            // In memory for one band height, spilled for the others.
            disclistSetArenaBytes(rows == 7 ? uint64_t(4) << 20 : 4096);
            dlStoreSetFileShiftForTests(12);
            dropList();
            page.reset();
            BandPage p(key, kW, kH, 72, rows);
            for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
                if (!m->next) m->desc->form = nullptr;
            ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + pg.program + " 1 _disclist grestore"), "");
            Written w{&p, std::vector<std::string>(size_t(kH))};
            const DisclistShow show{0, 1, &g_played, writeBand, &w, 0, nullptr};
            g_played = 0;
            // The band walk is pushed from C++: a procedure runs it.
            ASSERT_EQ(p.run("/walk { _walkbands } def"), "");
            g_show = &show;
            ASSERT_EQ(p.run("walk"), "");
            g_show = nullptr;
            EXPECT_EQ(g_played, (kH + rows - 1) / rows);
            EXPECT_TRUE(w.rows == want);
            if (g_page) objRelease(p.ctx(), vmVal(g_page));
            g_page = nullptr;
        }
    }
}

// Bands from the page's highest rows down (the order the raster writers take):
// the same rows, the bands in falling order, the last one the short one at the bottom.
std::vector<int32_t> g_tops;
int noteBand(VmContext* ctx, int32_t top, int32_t bottom, void* user) {
    g_tops.push_back(top);
    return writeBand(ctx, top, bottom, user);
}

TEST_F(DisclistTest, BandsPlayedFromTheTopGiveThePagePaintedDirectly) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const auto& pg = kPages[0];
    BandPage d(key, kW, kH, 72);
    ASSERT_EQ(d.run(pg.program), "");
    std::vector<std::string> want;
    for (int32_t y = 0; y < kH; ++y) want.emplace_back(reinterpret_cast<const char*>(bandRow(d.band(), y)), size_t(kW));
    dropList();
    page.reset();
    BandPage p(key, kW, kH, 72, 7);
    ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + pg.program + " 1 _disclist grestore"), "");
    Written w{&p, std::vector<std::string>(size_t(kH))};
    const DisclistShow show{0, 1, &g_played, noteBand, &w, 1, nullptr};
    g_played = 0;
    g_tops.clear();
    ASSERT_EQ(p.run("/walk { _walkbands } def"), "");
    g_show = &show;
    ASSERT_EQ(p.run("walk"), "");
    g_show = nullptr;
    EXPECT_EQ(g_played, (kH + 6) / 7);
    EXPECT_TRUE(w.rows == want);
    ASSERT_FALSE(g_tops.empty());
    EXPECT_EQ(g_tops.front(), kH - 7);
    EXPECT_EQ(g_tops.back(), 0);
    for (size_t i = 1; i < g_tops.size(); ++i) EXPECT_LT(g_tops[i], g_tops[i - 1]);
    if (g_page) objRelease(p.ctx(), vmVal(g_page));
    g_page = nullptr;
}

// A device over the page device that, at its first fill of a band's play,
// asks the page device below for the page again (control 14 with 1), as the
// transparency engine does while a tile area of the band is left to paint;
// asking always, it asks at every play.
struct AskAgain {
    bool always;
    bool asked;  // in the band being played
    int asks;
};
AskAgain g_ask{};
int askAgainFill(VmContext* ctx, DeviceNode* n) {
    if (g_ask.always || !g_ask.asked) {
        g_ask.asked = true;
        ++g_ask.asks;
        const int32_t one = 1;
        if (const int e = devForwardControl(ctx, 14, const_cast<int32_t*>(&one), sizeof one, n->next)) return e;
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
int writeAskedBand(VmContext* ctx, int32_t top, int32_t bottom, void* user) {
    g_ask.asked = false;
    g_tops.push_back(top);
    return writeBand(ctx, top, bottom, user);
}

// Control 14 on the banded road: the band walk plays a band once more when
// the page device below is asked for the page again during the band's play,
// and writes the band out once, after its last play (the passes paint over
// what the earlier ones left). Every band of the fills page plays twice and
// the page is the page painted directly; a device that asks at every play
// ends the walk with limitcheck after 16 plays of the band, and the page
// device alone takes control 14 outside a walk as no request.
TEST_F(DisclistTest, ABandAskedForAgainPlaysOnceMoreBeforeItIsWritten) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const auto& pg = kPages[0];
    BandPage d(key, kW, kH, 72);
    ASSERT_EQ(d.run(pg.program), "");
    std::vector<std::string> want;
    for (int32_t y = 0; y < kH; ++y) want.emplace_back(reinterpret_cast<const char*>(bandRow(d.band(), y)), size_t(kW));
    const int32_t one = 1;
    EXPECT_EQ(devControl(d.ctx(), 14, const_cast<int32_t*>(&one), sizeof one), 0);
    for (const bool always : {false, true}) {
        SCOPED_TRACE(always ? "asking at every play" : "asking once a band");
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 10);
        ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + pg.program + " 1 _disclist grestore"), "");
        Written w{&p, std::vector<std::string>(size_t(kH))};
        const DisclistShow show{0, 1, &g_played, writeAskedBand, &w, 1, nullptr};
        g_played = 0;
        g_tops.clear();
        g_ask = AskAgain{always, false, 0};
        ASSERT_EQ(devPush(p.ctx(), &kAskAgain), 0);
        ASSERT_EQ(p.run("/walk { _walkbands } def"), "");
        g_show = &show;
        const std::string error = p.run("walk");
        g_show = nullptr;
        if (always) {
            EXPECT_EQ(error, "limitcheck");
            EXPECT_EQ(g_played, 16) << "plays of the first band";
            EXPECT_TRUE(g_tops.empty()) << "a band written out";
        } else {
            EXPECT_EQ(error, "");
            const int32_t bands = (kH + 9) / 10;
            EXPECT_EQ(g_ask.asks, bands);
            EXPECT_EQ(g_played, 2 * bands);
            EXPECT_EQ(int32_t(g_tops.size()), bands) << "bands written out";
            EXPECT_TRUE(w.rows == want);
        }
        if (g_page) objRelease(p.ctx(), vmVal(g_page));
        g_page = nullptr;
    }
}

// The page list makes the chain a page's whatever device lies below it:
// erasepage reaches a recorder that is no page device through it, and does
// nothing once the list is gone.
TEST_F(DisclistTest, ThePageListMakesAPageOfTheChainBelowIt) {
    gfxtest::TraceJob job;
    ASSERT_FALSE(job.gs()->devFlags & DEV_PAGE);
    ASSERT_EQ(devPush(job.ctx(), disclistDescriptor()), 0);
    EXPECT_TRUE(job.gs()->devFlags & DEV_PAGE);
    job.trace.clear();
    job.run("erasepage");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_NE(job.trace.find("control 0x4 "), std::string::npos) << job.trace;
    ASSERT_EQ(devPop(job.ctx()), 0);
    job.trace.clear();
    job.run("erasepage");
    EXPECT_EQ(job.trace.find("control 0x4 "), std::string::npos) << job.trace;
}

TEST_F(DisclistTest, HalftonesChangedOnThePagePlayWhereTheyWereSet) {
    const char* program =
        "18 0 { pop } setscreen 0.5 setgray 10 10 60 40 rectfill "
        "12 45 { dup mul exch dup mul add 1 exch sub } setscreen 0.3 setgray 70 20 60 60 rectfill "
        "9 0 { pop } setscreen 0.6 setgray 20 60 50 30 rectfill";
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    BandPage& d = newPage(key);
    ASSERT_EQ(d.run(program), "");
    const std::string want = d.image();
    for (int h : {7, 0}) {
        SCOPED_TRACE(h);
        BandPage& p = newPage(key);
        ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + program + " 1 _disclist grestore"), "");
        // The page's halftone is another when the list plays.
        ASSERT_EQ(p.run("15 90 { pop } setscreen " + std::to_string(h) + " 1 2 _disclist"), "");
        EXPECT_TRUE(p.image() == want);
    }
}

// Halftoned images and shadings of every screen kind, painted directly and
// played from the list in bands of 1, 7 and 64 rows and whole, into the
// 1-bit, packed 4-bit, dithered palette and 8-bit contone formats, the list
// in the arena and spilled: not a byte differs. Stochastic screens are
// painted but not compared: two direct paints of them differ already.
TEST_F(DisclistTest, HalftonedImagesAndShadingsBandedAreThePagesPaintedDirectly) {
    const std::string spot = "{ dup mul exch dup mul add 1 exch sub }";
    const std::string image = "16 6 8 [16 0 0 6 0 0] <" + imageHex(96) + "> image grestore";
    const struct {
        const char* name;
        std::string program;
        bool stochastic;
    } pages[] = {
        {"spot screen, upright image", "18 45 " + spot + " setscreen gsave 10 10 translate 120 70 scale " + image,
         false},
        {"spot screen, quarter-turned image",
         "18 45 " + spot + " setscreen gsave 120 10 translate 90 rotate 80 100 scale " + image, false},
        {"spot screen, image at 30 degrees",
         "18 45 " + spot + " setscreen gsave 40 -10 translate 30 rotate 110 60 scale " + image, false},
        {"accurate screen, image at 20 degrees",
         "<< /HalftoneType 1 /Frequency 20 /Angle 30 /AccurateScreens true /SpotFunction " + spot +
             " >> sethalftone gsave 30 0 translate 20 rotate 100 70 scale " + image,
         false},
        {"radial shading", "15 45 " + spot +
                               " setscreen << /ShadingType 3 /ColorSpace /DeviceGray /Coords [70 50 5 80 45 48] "
                               "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.1] /C1 [0.9] /N 1 >> "
                               "/Extend [true false] >> shfill",
         false},
        {"axial shading", "15 45 " + spot +
                              " setscreen << /ShadingType 2 /ColorSpace /DeviceGray /Coords [10 20 140 80] "
                              "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill",
         false},
        {"stochastic fill", "<< /HalftoneType 99 /DotSize 1 >> sethalftone 0.4 setgray 10 10 120 70 rectfill", true},
        {"stochastic image",
         "<< /HalftoneType 99 /DotSize 2 >> sethalftone gsave 20 5 translate 15 rotate 100 70 scale " + image, true},
    };
    const struct {
        const char* name;
        uint32_t key;
    } formats[] = {
        {"1-bit", bandKey(1, BR_ONE) | 2},
        {"packed 4-bit", bandKey(4, BR_ONE) | 2},
        {"dithered palette", bandKey(8, BR_THREE) | 1},
        {"8-bit contone", bandKey(8, BR_ONE) | 2},
    };
    const struct {
        const char* name;
        uint64_t arena;
        int shift;
    } stores[] = {{"in memory", uint64_t(4) << 20, 30}, {"spilled", 4096, 12}};
    for (const auto& f : formats)
        for (const auto& pg : pages) {
            SCOPED_TRACE(std::string(f.name) + ", " + pg.name);
            BandPage& d = newPage(f.key);
            // The dithered palette takes no image under a stochastic screen.
            if (pg.stochastic && f.key == bandKey(8, BR_THREE) + 1 && std::string(pg.name) == "stochastic image") {
                EXPECT_EQ(d.run(pg.program), "limitcheck");
                continue;
            }
            ASSERT_EQ(d.run(pg.program), "");
            const std::string want = d.image();
            ASSERT_TRUE(want != BandPage(f.key, kW, kH, 72).image()) << "the page paints";
            for (const auto& st : stores) {
                SCOPED_TRACE(st.name);
                disclistSetArenaBytes(st.arena);
                dlStoreSetFileShiftForTests(st.shift);
                for (int h : {1, 7, 64, 0}) {
                    SCOPED_TRACE(h);
                    BandPage& p = newPage(f.key);
                    ASSERT_EQ(p.run("gsave 0 _disclist " + pg.program + " 1 _disclist grestore"), "");
                    g_played = 0;
                    ASSERT_EQ(p.run(std::to_string(h) + " 1 2 _disclist"), "");
                    EXPECT_EQ(g_played, h ? (kH + h - 1) / h : 1);
                    const std::string got = p.image();
                    ASSERT_EQ(got.size(), want.size());
                    if (pg.stochastic) continue;
                    size_t differ = 0;
                    for (size_t i = 0; i < got.size(); ++i) differ += got[i] != want[i];
                    EXPECT_EQ(differ, 0u) << "bytes differ";
                }
            }
            disclistSetArenaBytes(uint64_t(4) << 20);
            dlStoreSetFileShiftForTests(30);
        }
}

// The list carries the screens of its halftones: a page played after the
// halftone cache let every one of them go (each halftone replaced on the
// page, then the cache emptied) loads them from the list's screen cells and
// paints, band by band, the page painted directly; played again, it does so
// again. Spot, accurate, threshold, two-square and per-colorant screens
// (stochastic screens do not paint a list's page as they paint it directly,
// cells or not; their cells are checked in the store's tests).
TEST_F(DisclistTest, HalftonesPlayFromTheListsScreenCellsOnceTheCacheHasNone) {
    const char* program =
        "18 0 { pop } setscreen 0.5 setgray 10 10 60 40 rectfill "
        "<< /HalftoneType 1 /Frequency 25 /Angle 30 /AccurateScreens true "
        "/SpotFunction { dup mul exch dup mul add 1 exch sub } >> sethalftone 0.3 setgray 70 20 60 60 rectfill "
        "<< /HalftoneType 3 /Width 4 /Height 4 /Thresholds <102030405060708090A0B0C0D0E0F0FF> >> sethalftone "
        "0.45 setgray 20 55 50 30 rectfill "
        "<< /HalftoneType 10 /Xsquare 3 /Ysquare 2 /Thresholds <0A141E28323C46505A646E7882> >> sethalftone "
        "0.6 setgray newpath 100 50 30 0 360 arc fill "
        "<< /HalftoneType 5 /Default << /HalftoneType 3 /Width 2 /Height 2 /Thresholds <40808000> >> "
        "/Gray << /HalftoneType 1 /Frequency 20 /Angle 15 /SpotFunction { pop } >> >> sethalftone "
        "0.55 setgray 40 5 80 20 rectfill";
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    BandPage& d = newPage(key);
    ASSERT_EQ(d.run(program), "");
    const std::string want = d.image();
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        for (int h : {7, 0}) {
            SCOPED_TRACE(h);
            BandPage& p = newPage(key);
            ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + program + " 1 _disclist grestore"), "");
            ASSERT_EQ(p.run("15 90 { pop } setscreen"), "");
            for (int pass = 0; pass < 2; ++pass) {
                htCacheFreeAll(p.ctx());
                ASSERT_EQ(p.run(std::to_string(h) + " 1 2 _disclist"), "");
                EXPECT_TRUE(p.image() == want) << pass;
            }
        }
    }
}

// A restore before the page is played takes the local objects made inside its
// save whatever references the list holds; the objects made after it may take
// their memory. Marks painted under a halftone, transfer, colour space or
// pattern of such a save play as they were painted.
TEST_F(DisclistTest, StateOfARestoredSavePlaysAsItWasPainted) {
    const char* const kChurn = " 0 1 300 { pop 12 dict pop [1 2 3 4 5 6] pop (halftones and transfers) pop } for";
    const struct {
        const char* name;
        const char* program;
    } cases[] = {
        {"halftone", "save 12 45 { dup mul exch dup mul add 1 exch sub } setscreen 0.3 setgray 70 20 60 60 rectfill restore"},
        {"halftone dictionary", "save << /HalftoneType 1 /Frequency 14 /Angle 30 /TransferFunction { 0.5 mul } "
                                "/SpotFunction { dup mul exch dup mul add 1 exch sub } >> sethalftone "
                                "0.6 setgray 10 10 60 40 rectfill restore"},
        {"threshold halftone", "save << /HalftoneType 3 /Width 4 /Height 4 /Thresholds <102030405060708090A0B0C0D0E0F0FF> >> "
                               "sethalftone 0.5 setgray 20 20 80 50 rectfill restore"},
        {"threshold file halftone", "save << /HalftoneType 6 /Width 4 /Height 4 "
                                    "/Thresholds (102030405060708090A0B0C0D0E0F0FF>) /ASCIIHexDecode filter >> "
                                    "sethalftone 0.5 setgray 20 20 80 50 rectfill restore"},
        {"transfer", "save { 0.5 mul } settransfer 0.6 setgray 10 10 60 40 rectfill restore 0.8 setgray 80 50 50 40 rectfill"},
        {"transfer of an image", "save { 0.5 mul } settransfer gsave 10 10 translate 100 60 scale "
                                 "4 2 8 [4 0 0 2 0 0] <20608CC0FFD0A040> image grestore restore"},
        {"colour space", "save [/Indexed /DeviceRGB 1 <FF0000 2060C0>] setcolorspace 1 setcolor 10 10 60 40 rectfill restore"},
        {"font", "save /Times-Roman findfont dup length dict copy dup /FID undef /RestoredFont exch definefont "
                 "30 scalefont setfont 10 40 moveto (Ab) show 60 40 moveto (Ab) true charpath fill restore"},
        {"form", "save /F << /FormType 1 /BBox [0 0 40 40] /Matrix [1 0 0 1 0 0] /PaintProc { pop "
                 "12 45 { dup mul exch dup mul add 1 exch sub } setscreen { 0.5 mul } settransfer "
                 "0.4 setgray 0 0 30 20 rectfill } >> def F execform 60 30 translate F execform restore"},
        {"pattern", "save << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 8 8] /XStep 8 /YStep 8 "
                    "/PaintProc { pop 0 0 4 4 rectfill } >> matrix makepattern setpattern 20 20 100 60 rectfill restore"},
    };
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            BandPage& d = newPage(key);
            ASSERT_EQ(d.run(std::string(c.program) + kChurn), "");
            const std::string want = d.image();
            for (int h : {7, 0}) {
                SCOPED_TRACE(h);
                BandPage& p = newPage(key);
                ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + c.program + " 1 _disclist grestore" + kChurn), "");
                ASSERT_EQ(p.run(std::to_string(h) + " 1 2 _disclist"), "");
                EXPECT_TRUE(p.image() == want);
            }
        }
    }
}

TEST_F(DisclistTest, MarksInASmallBoxPlayOnlyTheirBands) {
    const char* marks = "0 setgray 20 40 10 10 rectfill";  // device rows 50 to 60
    const std::string want = direct(marks);
    // Page-device flag 0x400: only the bands that meet the marks.
    BandPage& p = newPage();
    gsCurrent(p.ctx())->pd->pageFlags |= 0x400;
    ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + marks + " 1 _disclist grestore"), "");
    g_played = 0;
    ASSERT_EQ(p.run("10 1 2 _disclist"), "");
    EXPECT_TRUE(p.image() == want);
    EXPECT_EQ(g_played, 2);
    // Without it every band plays; two passes play the page twice.
    banded(marks, 10, 2);
    EXPECT_EQ(g_played, 20);
}

// A page for the record index: state before every band's first mark (a tall
// triangle clip, colours, a line width), marks that span many bands (a tall
// rectangle, a diagonal line, tall images upright, rotated, interpolated and
// of a mask), a path filled near the top and stroked and clipped to again by
// repeat records much further down the record stream, and empty rows between
// marks at the top and the bottom of the page.
std::string indexPage() {
    std::string tall, mask;
    for (int i = 0; i < 4 * 40; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", (i * 37) & 0xFF);
        tall += b;
    }
    for (int i = 0; i < 2 * 40; ++i) mask += (i % 3) ? "A5" : "3C";
    return "gsave newpath 3 2 moveto 147 40 lineto 70 98 lineto closepath clip "
           "0.5 setgray 10 2 20 96 rectfill 2 setlinewidth newpath 5 5 moveto 145 95 lineto stroke "
           "newpath 40 80 moveto 60 84 lineto 50 92 lineto closepath gsave 0.1 setgray fill grestore "
           "0.3 setgray 0 1 6 { 13 mul 2 add 70 exch 12 2 rectfill } for "
           "0.9 setgray 3 setlinewidth stroke grestore "
           "gsave 100 4 translate 20 90 scale 4 40 8 [4 0 0 40 0 0] <" + tall + "> image grestore "
           "gsave 128 6 translate 15 rotate 14 80 scale 4 40 8 [4 0 0 40 0 0] <" + tall + "> image grestore "
           "gsave 115 4 translate 8 90 scale << /ImageType 1 /Width 4 /Height 40 /BitsPerComponent 8 /Decode [0 1] "
           "/Interpolate true /ImageMatrix [4 0 0 40 0 0] /DataSource <" + tall + "> >> "
           "/DeviceGray setcolorspace image grestore "
           "gsave 0 setgray 75 3 translate 12 94 scale 16 40 true [16 0 0 40 0 0] <" + mask + "> imagemask grestore "
           "0.2 setgray 1 1 8 2 rectfill 1 96 8 2 rectfill 0 setlinewidth newpath 1 97 moveto 9 97 lineto stroke "
           "0.1 setgray newpath 40 80 moveto 60 84 lineto 50 92 lineto closepath fill "
           "newpath 40 80 moveto 60 84 lineto 50 92 lineto closepath clip 0.6 setgray 0 0 150 100 rectfill";
}

// The record index: a band jumps over the runs of marks its rows miss. The
// page of the index in bands of every height from 1 to 99 rows, and the
// pages of kPages in bands of a few heights, are the pages painted directly
// and the pages of walks that play every record, with the list in memory
// and spilled; the index holds runs apart down the page.
TEST_F(DisclistTest, RecordIndexBandsAreThePagesOfEveryRecordPlayed) {
    const std::string program = indexPage();
    const std::string want = direct(program);
    ASSERT_TRUE(want != direct(""));
    struct Store {
        const char* name;
        uint64_t arena;
        int shift;
    } stores[] = {{"in memory", uint64_t(4) << 20, 30}, {"spilled", 0, 12}};
    for (const Store& st : stores) {
        SCOPED_TRACE(st.name);
        disclistSetArenaBytes(st.arena);
        dlStoreSetFileShiftForTests(st.shift);
        for (int h = 1; h <= 99; ++h) {
            SCOPED_TRACE(h);
            EXPECT_TRUE(banded(program, h) == want);
            const DlistObject* o = dlistOf(g_page);
            ASSERT_NE(o, nullptr);
            EXPECT_GE(o->spanCount, 4) << "runs down the page";
        }
        dlistSetIndexUsed(false);
        for (int h : {1, 5, 13}) EXPECT_TRUE(banded(program, h) == want) << h;
        dlistSetIndexUsed(true);
        for (const auto& pg : kPages) {
            SCOPED_TRACE(pg.name);
            const std::string page = direct(pg.program);
            for (int h : {1, 2, 3, 11, 29, 99}) EXPECT_TRUE(banded(pg.program, h) == page) << h;
        }
    }
    dlistSetIndexUsed(true);
}

// A function-based shading's triangles kept by the page list instead of its
// rows: its bands, turned and under a clip, are the bands of its stored rows
// and hold its colours; the list keeps the triangles when the image goes to
// the image stream (spilled), and stores the rows in its arena (in memory)
// and when told to store every row.
TEST_F(DisclistTest, KeptShadingRowsAreTheStoredRows) {
    const std::string sh = "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [120 0 0 80 10 10] "
                           "/Function << /FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [2 2] "
                           "/BitsPerSample 8 /DataSource <ff000000ff000000ffffff00> >> >>";
    const std::string program = "gsave 75 50 translate 20 rotate -75 -50 translate " + sh +
                                " shfill grestore gsave 30 20 50 40 rectclip 0 0 1 setrgbcolor 0 0 150 100 rectfill " +
                                sh + " shfill grestore";
    const std::string blank = direct("");
    struct Store {
        const char* name;
        uint64_t arena;
        int shift;
        bool kept;
    } stores[] = {{"in memory", uint64_t(4) << 20, 30, false}, {"spilled", 0, 12, true}};
    for (const Store& st : stores) {
        SCOPED_TRACE(st.name);
        disclistSetArenaBytes(st.arena);
        dlStoreSetFileShiftForTests(st.shift);
        for (int h : {1, 7, 33, 0}) {
            SCOPED_TRACE(h);
            dlistSetRowSources(false);
            const std::string stored = banded(program, h);
            ASSERT_NE(dlistOf(g_page), nullptr);
            EXPECT_EQ(dlistOf(g_page)->rowSourceCount, 0);
            dlistSetRowSources(true);
            const std::string kept = banded(program, h);
            ASSERT_NE(dlistOf(g_page), nullptr);
            EXPECT_EQ(dlistOf(g_page)->rowSourceCount, st.kept ? 2 : 0);
            EXPECT_TRUE(kept == stored);
            EXPECT_TRUE(kept != blank);
        }
    }
    dlistSetRowSources(true);
}

// The runs of the index: marks close together share a run with the colour
// records among them, marks far apart down the page do not, a state record
// other than a colour ends a run, and every run's rows hold its marks' rows;
// the last path, shape and colour of a run are the records a band jumping
// over it reads.
TEST_F(DisclistTest, RecordIndexRunsHoldTheirMarksRows) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _disclist 0 setgray 10 10 5 5 rectfill 20 12 5 5 rectfill 10 80 5 5 rectfill "
                    "0.5 setgray 30 80 5 5 rectfill 2 setlinewidth 10 50 moveto 20 50 lineto stroke "
                    "1 _disclist grestore"),
              "");
    const DlistObject* o = dlistOf(g_page);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->spanCount, 3);
    const DlistSpan* s = o->spans;
    EXPECT_EQ(s[0].last - s[0].first, 3) << "the colour and the two rectangles near the bottom";
    EXPECT_EQ(s[0].lastColourOrdinal, s[0].first);
    EXPECT_EQ(s[0].lastPathOrdinal, s[0].last - 1);
    EXPECT_EQ(s[1].last - s[1].first, 3) << "a rectangle, the colour and a rectangle near the top";
    EXPECT_EQ(s[1].lastColourOrdinal, s[1].first + 1);
    EXPECT_EQ(s[1].lastPathOrdinal, s[1].last - 1);
    EXPECT_EQ(s[2].last - s[2].first, 1) << "the line after the stroke parameters";
    EXPECT_GT(s[2].first, s[1].last) << "the stroke parameters are in no run";
    EXPECT_EQ(s[2].lastPath, -1);
    // Device rows run down from the page's top.
    EXPECT_LE(s[0].y0, 83.0f);
    EXPECT_GE(s[0].y1, 90.0f);
    EXPECT_LE(s[1].y0, 15.0f);
    EXPECT_GE(s[1].y1, 20.0f);
    EXPECT_LT(s[1].y1, s[0].y0) << "apart";
    EXPECT_LE(s[2].y0, 49.0f);
    EXPECT_GE(s[2].y1, 51.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(s[i].start, s[i].end);
        if (i) { EXPECT_LE(s[i - 1].end, s[i].start); }
    }
}

// A tiled pattern's cells in a row of the page (cells wider than their step
// are played one by one): each cell is a form record,
// its marks and the notices around them (its start, the replay's end and
// the unwind), and none of those ends a run of the index, so a band far
// from a row of cells jumps over the row at once. The notices and forms mark
// the run; the band page painted through it is the page painted directly.
TEST_F(DisclistTest, ATileRowOfCellsIsOneRunOfTheIndex) {
    const std::string program =
        "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 7 6] /XStep 6 /YStep 6 "
        "/PaintProc { pop 0.3 setgray 1 1 3 3 rectfill 0 setlinewidth 0 0 moveto 7 5 lineto stroke } >> matrix "
        "makepattern setpattern 0 10 150 6 rectfill "
        "0 setgray 10 80 5 5 rectfill";
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
    const DlistObject* o = dlistOf(g_page);
    ASSERT_NE(o, nullptr);
    int32_t longest = 0, noticed = 0;
    for (int32_t i = 0; i < o->spanCount; ++i) {
        const DlistSpan& s = o->spans[i];
        longest = std::max(longest, s.last - s.first);
        if (s.notices) ++noticed;
    }
    EXPECT_GE(longest, 40) << "the cells along the row (25 of them, 4 records or more each) in one run";
    EXPECT_GE(noticed, 1);
    const std::string want = direct(program);
    for (int h : {1, 3, 7, 20, 0}) EXPECT_TRUE(banded(program, h) == want) << h;
}

// Only chains whose every device lets forms and cell notices by untouched
// may have such runs jumped over: the page painter, the colour converter
// and the mask tracker; a device of another name or with a form procedure
// stops it.
TEST_F(DisclistTest, RunsWithCellNoticesAreJumpedOnlyIntoDevicesThatLetThemBy) {
    auto form = [](VmContext*, void*, void*, void*, DeviceNode*) { return 0; };
    struct Case {
        std::vector<const char*> names;
        int withForm;  // the index of the node given a form procedure, or -1
        bool passes;
    } cases[] = {
        {{"@page"}, -1, true},
        {{"@colourc", "MaskTrackDV", "@page"}, -1, true},
        {{}, -1, true},
        {{"@colourc", "@imgmrg", "@page"}, -1, false},
        {{"@colourc", "@page"}, 1, false},
        {{"@colourc", nullptr, "@page"}, -1, false},
    };
    for (const Case& c : cases) {
        std::vector<DeviceDescriptor> descs(c.names.size());
        std::vector<DeviceNode> nodes(c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            descs[i] = DeviceDescriptor{};
            descs[i].name = c.names[i];
            if (int(i) == c.withForm) descs[i].form = form;
            nodes[i] = DeviceNode{};
            nodes[i].desc = &descs[i];
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        EXPECT_EQ(dlistNoticesPassBy(nodes.empty() ? nullptr : &nodes[0]), c.passes)
            << c.names.size() << " devices, form at " << c.withForm;
    }
}

// A band walk records nothing into the list it plays: the clip of each band
// and the restore after it once wrote a clip record that every later band
// played again (a page of many bands took time of the square of its bands).
TEST_F(DisclistTest, ABandWalkRecordsNothingIntoItsList) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _disclist newpath 3 2 moveto 147 40 lineto 70 98 lineto closepath clip "
                    "0.4 setgray 0 0 150 100 rectfill 1 _disclist grestore"),
              "");
    const DlistObject* o = dlistOf(g_page);
    ASSERT_NE(o, nullptr);
    const int32_t records = o->store.recordCount;
    const int64_t bytes = o->store.accountedSize;
    for (int h : {1, 7}) {
        ASSERT_EQ(p.run(std::to_string(h) + " 2 2 _disclist"), "");
        EXPECT_EQ(o->store.recordCount, records) << h;
        EXPECT_EQ(o->store.accountedSize, bytes) << h;
    }
}

// State a page changes and leaves changed at its end (transfer, overprint,
// a save) is set again by the restore after each band: while the list plays
// those calls go to the devices below, and the list keeps what it recorded.
TEST_F(DisclistTest, StateCallsDuringABandWalkAreNotRecorded) {
    const char* cases[] = {
        "{1 exch sub} settransfer 0.4 setgray 10 10 100 60 rectfill",
        "true setoverprint 0.4 setgray 10 10 100 60 rectfill",
        "save 0.4 setgray 10 10 100 60 rectfill restore 0.3 setgray 20 20 30 30 rectfill",
    };
    for (const char* program : cases) {
        SCOPED_TRACE(program);
        BandPage& p = newPage();
        ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + program + " 1 _disclist grestore"), "");
        const DlistObject* o = dlistOf(g_page);
        ASSERT_NE(o, nullptr);
        const int32_t records = o->store.recordCount;
        for (int h : {1, 7, 0}) {
            ASSERT_EQ(p.run(std::to_string(h) + " 1 2 _disclist"), "");
            EXPECT_EQ(o->store.recordCount, records) << h;
        }
    }
}

// Control 14 over the record index: every band of the index page, moved
// down the page in bands of 3 and 10 rows and asked for once more at its
// first fill, plays twice (each play jumping over what it misses) and is
// written once, and the page is the page painted directly.
TEST_F(DisclistTest, ABandPlayedAgainJumpsAsItsFirstPlayDid) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const std::string program = indexPage();
    BandPage d(key, kW, kH, 72);
    ASSERT_EQ(d.run(program), "");
    std::vector<std::string> want;
    for (int32_t y = 0; y < kH; ++y) want.emplace_back(reinterpret_cast<const char*>(bandRow(d.band(), y)), size_t(kW));
    for (int32_t rows : {3, 10}) {
        SCOPED_TRACE(rows);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, rows);
        ASSERT_EQ(p.run("gsave 0 _disclist " + program + " 1 _disclist grestore"), "");
        Written w{&p, std::vector<std::string>(size_t(kH))};
        const DisclistShow show{0, 1, &g_played, writeAskedBand, &w, 1, nullptr};
        g_played = 0;
        g_tops.clear();
        g_ask = AskAgain{false, false, 0};
        ASSERT_EQ(devPush(p.ctx(), &kAskAgain), 0);
        ASSERT_EQ(p.run("/walk { _walkbands } def"), "");
        g_show = &show;
        EXPECT_EQ(p.run("walk"), "");
        g_show = nullptr;
        const int32_t bands = (kH + rows - 1) / rows;
        EXPECT_EQ(int32_t(g_tops.size()), bands);
        EXPECT_EQ(g_played, bands + g_ask.asks);
        EXPECT_GT(g_ask.asks, bands / 2) << "bands with a fill of their own";
        EXPECT_TRUE(w.rows == want);
        if (g_page) objRelease(p.ctx(), vmVal(g_page));
        g_page = nullptr;
    }
}

TEST_F(DisclistTest, ThirtyThirdPageListIsRefused) {
    BandPage& p = newPage();
    std::string open;
    for (int i = 0; i < 32; ++i) open += "gsave 0 _disclist ";
    ASSERT_EQ(p.run(open), "");
    EXPECT_EQ(p.run("gsave 0 _disclist"), "limitcheck");
    std::string close;
    for (int i = 0; i < 33; ++i) close += "grestore ";
    ASSERT_EQ(p.run(close), "");
    // The ids are free again.
    EXPECT_EQ(p.run("gsave 0 _disclist 1 _disclist grestore"), "");
}

// A one-page PDF whose page paints a form XObject twice, as a hexadecimal string.
std::string formPdf() {
    const std::string form = "0.3 g 0 0 40 20 re f 0 G 2 w 0 0 m 40 40 l S 0.7 g 5 25 10 10 re f";
    const std::string page = "q 1 0 0 1 10 10 cm /Fm0 Do Q q 1 0 0 1 70 30 cm /Fm0 Do Q";
    const std::string objs[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 150 100] /Contents 4 0 R "
        "/Resources << /XObject << /Fm0 5 0 R >> >> >>",
        "<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page + "\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 50 50] /Length " + std::to_string(form.size()) +
            " >>\nstream\n" + form + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < 5; ++i) {
        at.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 6\n0000000000 65535 f \n";
    for (size_t o : at) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::string hex = "<";
    static const char digits[] = "0123456789abcdef";
    for (unsigned char ch : pdf) hex += digits[ch >> 4], hex += digits[ch & 15];
    return hex + ">";
}

TEST_F(DisclistTest, SpillInsidePdfContentGivesTheSamePage) {
    pdfReadInstall();
    const std::string run = "<< /DisablePDFFormCache false >> setuserparams " + formPdf() + " _strfile PDFfile 1 PDFpage";
    BandPage& a = newPage();
    gfxtest::defineStringFile(a.ctx());
    ASSERT_EQ(a.run(run), "");
    const std::string want = a.image();
    // No "@dlist" store was made without a spill.
    EXPECT_EQ(a.ctx()->g->dlStoreIdCounter, 0);
    EXPECT_TRUE(want != direct(""));
    for (const char* limits : {"<< /DispListSpillBytes -1 >>", "<< /DispListSpillBytes 700 >>"}) {
        SCOPED_TRACE(limits);
        BandPage& b = newPage();
        gfxtest::defineStringFile(b.ctx());
        ASSERT_EQ(b.run(std::string(limits) + " setuserparams " + run), "");
        EXPECT_TRUE(b.image() == want);
        // The form spilled into "@dlist" (its store took an id).
        EXPECT_GE(b.ctx()->g->dlStoreIdCounter, 5);
    }
}

// The first pages of the PDF suite's files that need neither transparency
// nor patterns, recorded through "@disclist" and played whole, in 7-row bands
// and spilled in 64-row bands, are the pages painted directly.
TEST_F(DisclistTest, SuitePagesThroughTheListAreThePagesPaintedDirectly) {
    pdfReadInstall();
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
        // The page of the program, with the file on the stack as /pdf.
        auto render = [&](const std::string& program) {
            dropList();
            page = std::make_unique<BandPage>(bandKey(8, BR_ONE) | 2, w, h, 72);
            for (DeviceNode* m = devHead(page->ctx()); m; m = m->next)
                if (!m->next) m->desc->form = nullptr;
            VmContext* ctx = page->ctx();
            VmString* str = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0);
            EXPECT_NE(str, nullptr);
            if (!str) return std::string();
            const VmValue f = fileOpenString(ctx, str, 0);
            objRelease(ctx, vmVal(str));
            EXPECT_FALSE(vmIsCode(f));
            if (vmIsCode(f) || vmPush(ctx, f) != 0) return std::string();
            EXPECT_EQ(page->run("/pdf exch def " + program), "") << program;
            return page->image();
        };
        const std::string want = render("pdf PDFfile 1 PDFpage");
        const std::string blank = render("");
        EXPECT_TRUE(want != blank);
        const struct {
            int rows;
            uint64_t arena;
        } plays[] = {{0, uint64_t(4) << 20}, {7, uint64_t(4) << 20}, {64, 0}};
        for (const auto& play : plays) {
            SCOPED_TRACE(play.rows);
            disclistSetArenaBytes(play.arena);
            const std::string got = render("gsave 0 _disclist pdf PDFfile 1 PDFpage 1 _disclist grestore " +
                                           std::to_string(play.rows) + " 1 2 _disclist");
            EXPECT_TRUE(got == want);
        }
        disclistSetArenaBytes(uint64_t(4) << 20);
    }
}

// The glyphs a page list records stay in the font cache while the list
// lives (a purge keeps them for it); once the list is gone they are the
// cache's again. They stayed for good before: page after page the held
// glyphs filled the cache, and later pages got their glyphs as outlines.
TEST_F(DisclistTest, GlyphsAPageListHoldsGoBackToTheCacheWithTheList) {
    const std::string text = "/Times-Roman findfont 30 scalefont setfont 0 setgray 10 55 moveto (Bands) show";
    const std::string want = direct(text);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        BandPage& q = newPage();
        ASSERT_EQ(q.run("gsave 0 _disclist " + text + " 1 _disclist grestore"), "");
        ASSERT_NE(g_page, nullptr);
        ASSERT_TRUE(g_page->content & DLC_GLYPHS);
        // Held for the list, through a purge of the whole cache.
        fontCachePurge(q.ctx(), 4);
        EXPECT_GT(glyphCacheStatus(q.ctx()).held, 0);
        ASSERT_EQ(q.run("0 1 2 _disclist"), "");
        EXPECT_TRUE(q.image() == want);
        dropList();
        EXPECT_EQ(glyphCacheStatus(q.ctx()).held, 0);
    }
}

// A page recorded with no arena has its records and images in spill files:
// they go when the list goes, and when a recording stopped by an error is
// dropped with its device.
TEST_F(DisclistTest, PageSpillFilesGoWithTheirListAlsoAfterAnError) {
    disclistSetArenaBytes(0);
    const std::string marks = "0.5 setgray 10 10 40 40 rectfill "
                              "gsave 60 20 translate 50 50 scale 4 3 8 [4 0 0 3 0 0] <004080C0FF80402000FFFF00> image grestore ";
    // "" while the file exists, "undefined" once it is gone.
    auto exists = [&](const std::string& name) {
        return page->run("(" + name + ") status { 4 { pop } repeat } { nosuchfile } ifelse") == "";
    };
    auto names = [&](const DlStore* st) {
        std::vector<std::string> out;
        for (int stream : {DLS_RECORDS, DLS_IMAGES}) {
            char n[256];
            if (dlStoreFileName(page->ctx(), st, stream, 0, n, sizeof n)) out.push_back(n);
        }
        return out;
    };
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _disclist " + marks + " 1 _disclist grestore"), "");
    DlistObject* o = dlistOf(g_page);
    ASSERT_NE(o, nullptr);
    const std::vector<std::string> kept = names(&o->store);
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& n : kept) EXPECT_TRUE(exists(n)) << n;
    dropList();
    for (const auto& n : kept) EXPECT_FALSE(exists(n)) << n;
    // A recording that an error stops: its device goes with the graphics state.
    ASSERT_EQ(p.run("gsave 0 _disclist " + marks), "");
    DlistObject* live = nullptr;
    for (DeviceNode* m = devHead(p.ctx()); m && !live; m = m->next)
        if (m->desc == disclistDescriptor() || devIsNamed(p.ctx(), m->desc, "@disclist"))
            live = static_cast<DlistObject*>(m->priv);
    ASSERT_NE(live, nullptr);
    const std::vector<std::string> stopped = names(&live->store);
    for (const auto& n : stopped) EXPECT_TRUE(exists(n)) << n;
    EXPECT_EQ(p.run("{ nosuchname } stopped pop grestore"), "");
    for (const auto& n : stopped) EXPECT_FALSE(exists(n)) << n;
}

int g_polls = 0;
int g_interruptAt = 0;
void pollHook(VmContext* ctx, VmConfig*) {
    if (++g_polls == g_interruptAt) ctx->interrupt = uint32_t(E_interrupt);
}

TEST_F(DisclistTest, InterruptDuringABandStopsCleanly) {
    // Many records, and an image of many rows.
    std::string marks = "0.5 setgray ";
    for (int i = 0; i < 60; ++i) marks += std::to_string(i * 2) + " 10 2 2 rectfill ";
    marks += "gsave 10 30 translate 100 60 scale 1 200 8 [1 0 0 200 0 0] { <80> } image grestore";
    struct Case {
        const char* name;
        int at;  // the poll that interrupts
    } cases[] = {{"among the records", 2}, {"inside the image", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& p = newPage();
        ASSERT_EQ(p.run("gsave 0 _disclist " + marks + " 1 _disclist grestore"), "");
        VmConfig* config = p.ctx()->g->config;
        ASSERT_NE(config, nullptr);
        auto* saved = config->renderPollHook;
        config->renderPollHook = pollHook;
        g_polls = 0;
        g_interruptAt = c.at;
        g_played = 0;
        EXPECT_EQ(p.run("0 1 2 _disclist"), "interrupt");
        config->renderPollHook = saved;
        EXPECT_GE(g_polls, c.at);
        // The state is the page's again: a mark paints, the list plays again whole.
        EXPECT_EQ(p.run("0 setgray 140 90 5 5 rectfill"), "");
        const std::string once = p.image();
        EXPECT_EQ(p.run("0 1 2 _disclist"), "");
        EXPECT_TRUE(p.image() != once);
    }
}

// A rotated image is stored transposed in the page list (its rows become the
// source columns) and played with its matrix's columns exchanged; an image
// mask, whose bytes hold eight samples each, is kept in order. A band's
// pixels are then those of the image painted directly: each pixel shows the
// sample under its centre. The exceptions: the sliver by which the last row
// a painter is given overlaps the image's far edge (a twentieth of a
// sample), which painted directly is along the last source row and
// transposed along the last source column, so a pixel whose centre lies in
// it may be painted by one page alone; and a few pixels whose centres lie
// within the painters' 1/4096 stepping of a boundary between two samples.
// Angles, mirrors, depths (1 bit is painted as a mask), interpolation and a
// magnification that steps in double precision, in bands of 1, 7 and 64
// rows and as one band, with the record index used and not; 8-bit rows also
// from a store that spills and from one without an arena.
TEST_F(DisclistTest, RotatedImagesBandedAreTheImagesPaintedDirectly) {
    struct Case {
        const char* name;
        float angle, sx, sy;
        int32_t w, h;
    } cases[] = {
        {"0", 0, 40, 60, 5, 13},         {"15", 15, 40, 60, 5, 13},     {"45", 45, 40, 60, 5, 13},
        {"80", 80, 40, 60, 5, 13},       {"90", 90, 40, 60, 5, 13},     {"100", 100, 40, 60, 5, 13},
        {"180", 180, 40, 60, 5, 13},     {"270", 270, 40, 60, 5, 13},   {"80 mirrored in x", 80, -40, 60, 5, 13},
        {"100 mirrored in y", 100, 40, -60, 5, 13}, {"30 mirrored twice", 30, -40, -60, 5, 13},
        {"80 wide rows", 80, 70, 30, 13, 5},        {"70 magnified", 70, 120, 90, 2, 3},
    };
    struct Store {
        const char* name;
        uint64_t arena;
        int shift;
    } stores[] = {{"in memory", uint64_t(4) << 20, 30}, {"spilled", 4096, 12}, {"no arena", 0, 12}};
    for (const Store& st : stores) {
        for (const Case& c : cases) {
            SCOPED_TRACE(st.name);
            SCOPED_TRACE(c.name);
            disclistSetArenaBytes(st.arena);
            dlStoreSetFileShiftForTests(st.shift);
            const bool memory = st.arena == stores[0].arena;
            // Source (u, v) to device: the unit square centred on (75, 50),
            // scaled, rotated, on a page whose rows run down from its top.
            const double t = c.angle * M_PI / 180, co = std::cos(t), si = std::sin(t);
            auto toSource = [&](double X, double Y, double* u, double* v) {
                const double x = X - 75, y = (kH - Y) - 50;
                const double rx = co * x + si * y, ry = -si * x + co * y;
                *u = (rx / c.sx + 0.5) * c.w;
                *v = (ry / c.sy + 0.5) * c.h;
            };
            for (int bits : {1, 4, 8, 16}) {
                if (!memory && bits != 8) continue;
                SCOPED_TRACE(bits);
                const int64_t rowBytes = (int64_t(c.w) * bits + 7) / 8;
                const std::string hex = imageHex(rowBytes * c.h);
                for (bool interpolate : {false, true}) {
                    if (!memory && interpolate) continue;
                    SCOPED_TRACE(interpolate);
                    // Decode keeps every sample darker than the unpainted page.
                    char head[512];
                    std::snprintf(head, sizeof head,
                                  "gsave 75 50 translate %g rotate %g %g scale -0.5 -0.5 translate /DeviceGray setcolorspace "
                                  "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent %d /Decode [0 0.9] /Interpolate %s "
                                  "/ImageMatrix [%d 0 0 %d 0 0] /DataSource <",
                                  double(c.angle), double(c.sx), double(c.sy), c.w, c.h, bits, interpolate ? "true" : "false",
                                  c.w, c.h);
                    const std::string program = head + hex + "> >> image grestore";
                    const std::string want = direct(program);
                    const size_t at = want.size() - size_t(kW) * kH;
                    int32_t painted = 0;
                    for (size_t i = at; i < want.size(); ++i) painted += uint8_t(want[i]) != 255;
                    ASSERT_GT(painted, 100);
                    // Stored transposed when the source rows run more across the
                    // device rows than down them; a mask (1 bit) never.
                    if (memory) {
                        banded(program, 0);
                        const DlistObject* o = dlistOf(g_page);
                        ASSERT_NE(o, nullptr);
                        VmContext* ctx = page->ctx();
                        DlRecReader rd;
                        ASSERT_EQ(dlRecReaderOpen(ctx, const_cast<DlStore*>(&o->store), &rd, false), 0);
                        int32_t mode = -1;
                        for (DlRec rec; dlRecNext(ctx, &rd, &rec) == 0;)
                            if (rec.kind == DLR_IMAGE) mode = (rec.image.arenaPlace ? *rec.image.arenaPlace : rec.image.place).mode;
                        dlRecReaderClose(ctx, &rd);
                        const double b = std::fabs(c.sx / c.w * si), d = std::fabs(c.sy / c.h * co);
                        if (bits == 1 || b < d - 1e-3)
                            EXPECT_EQ(mode, 0);
                        else if (b > d + 1e-3) {
                            EXPECT_NE(mode, 0);
                        }
                    }
                    for (bool index : {true, false}) {
                        dlistSetIndexUsed(index);
                        for (int h : {1, 7, 64, 0}) {
                            const std::string got = banded(program, h);
                            ASSERT_EQ(got.size(), want.size());
                            int32_t wrong = 0, edge = 0, tie = 0;
                            for (size_t i = at; i < want.size(); ++i) {
                                if (got[i] == want[i]) continue;
                                const int32_t X = int32_t((i - at) % kW), Y = int32_t((i - at) / kW);
                                double u, v;
                                toSource(X + 0.5, Y + 0.5, &u, &v);
                                const bool inside = u >= 0 && u < c.w && v >= 0 && v < c.h;
                                const bool sliver = u > -0.06 && u < c.w + 0.06 && v > -0.06 && v < c.h + 0.06;
                                const bool onePainted = uint8_t(got[i]) == 255 || uint8_t(want[i]) == 255;
                                // Within the painters' 1/4096 stepping of a boundary between samples.
                                auto near = [](double p) { return std::fabs(p - std::round(p)) < 1.0 / 256; };
                                if (!inside && sliver && onePainted)
                                    ++edge;
                                else if (inside && (near(u) || near(v)))
                                    ++tie;
                                else if (++wrong <= 3)
                                    ADD_FAILURE() << "pixel " << X << "," << Y << " (source " << u << "," << v << ") banded "
                                                  << int(uint8_t(got[i])) << " direct " << int(uint8_t(want[i]))
                                                  << " bands " << h << " index " << index;
                            }
                            EXPECT_EQ(wrong, 0) << "bands " << h << " index " << index;
                            EXPECT_LT(edge, std::fabs(c.sx) + std::fabs(c.sy));
                            EXPECT_LE(tie, painted / 200);
                        }
                    }
                    dlistSetIndexUsed(true);
                }
            }
        }
    }
}

// Each record of the page list, in order.
template <class F>
void eachRecord(VmContext* ctx, F&& f) {
    const DlistObject* o = dlistOf(g_page);
    if (!o) return;
    DlRecReader rd;
    if (dlRecReaderOpen(ctx, const_cast<DlStore*>(&o->store), &rd, false) != 0) return;
    for (DlRec rec; dlRecNext(ctx, &rd, &rec) == 0;) f(rec);
    dlRecReaderClose(ctx, &rd);
}

// The recorded images' sizes, in the order recorded.
std::vector<std::pair<int32_t, int32_t>> recordedImageSizes(VmContext* ctx) {
    std::vector<std::pair<int32_t, int32_t>> sizes;
    eachRecord(ctx, [&](const DlRec& rec) {
        if (rec.kind == DLR_IMAGE) sizes.emplace_back(rec.image.width[0], rec.image.rows[0]);
    });
    return sizes;
}

// Images with more samples than the page shows are reduced as the list
// records them, the samples kept being those the page device takes from the
// whole image at its pixels' centres: the banded page is the page painted
// directly, wherever the image stands. Images at up to 1.33 samples a pixel
// are recorded whole.
TEST_F(DisclistTest, ImagesReducedUnderTheListAreTheImagesPaintedDirectly) {
    struct Case {
        const char* name;
        double x, y;
        int32_t w, h;          // samples, shown on 32 x 24 pixels
        int32_t keptW, keptH;  // as recorded: a column for each it touches, a row for each centre it holds
    } cases[] = {
        {"1.5", 10.3, 20.6, 48, 36, 33, 24},
        {"2", 10.3, 20.6, 64, 48, 33, 24},
        {"2 moved", 41.8, 50.15, 64, 48, 33, 24},
        {"3", 20.2, 30.7, 96, 72, 33, 24},
        {"2 on whole pixels", 20, 30, 64, 48, 32, 24},
        {"1.25 whole", 10.3, 20.6, 40, 30, 40, 30},
        {"1 whole", 10.3, 20.6, 32, 24, 32, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int bits : {1, 2, 4, 8, 16}) {
            SCOPED_TRACE(bits);
            const int64_t rowBytes = (int64_t(c.w) * bits + 7) / 8;
            const std::string hex = imageHex(rowBytes * c.h);
            char head[512];
            std::snprintf(head, sizeof head,
                          "gsave %g %g translate 32 24 scale /DeviceGray setcolorspace "
                          "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent %d /Decode [0 0.9] "
                          "/ImageMatrix [%d 0 0 %d 0 0] /DataSource <",
                          c.x, c.y, c.w, c.h, bits, c.w, c.h);
            const std::string program = head + hex + "> >> image grestore";
            const std::string want = direct(program);
            for (int h : {7, 0}) {
                SCOPED_TRACE(h);
                EXPECT_TRUE(banded(program, h) == want);
            }
            const auto sizes = recordedImageSizes(page->ctx());
            ASSERT_EQ(sizes.size(), 1u);
            EXPECT_EQ(sizes[0], std::make_pair(c.keptW, c.keptH));
        }
    }
}

// Reduced images turned half a turn or mirrored either way are the images
// painted directly too: their kept rows follow the direction the rows run
// down the device, wherever the image stands.
TEST_F(DisclistTest, ReducedImagesTurnedOrMirroredAreTheImagesPaintedDirectly) {
    const struct {
        const char* name;
        const char* place;
    } cases[] = {
        {"half a turn", "42.3 44.6 translate -32 -24 scale"},
        {"mirrored across", "42.3 20.6 translate -32 24 scale"},
        {"mirrored down", "10.3 44.6 translate 32 -24 scale"},
        {"half a turn, moved", "73.8 74.15 translate -32 -24 scale"},
        {"a quarter turn", "44.6 10.3 translate 90 rotate 32 24 scale"},
        {"three quarters", "20.6 42.3 translate -90 rotate 32 24 scale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int w : {48, 64, 96}) {
            SCOPED_TRACE(w);
            const int h = w * 3 / 4;
            const std::string hex = imageHex(int64_t(w) * h);
            char head[512];
            std::snprintf(head, sizeof head,
                          "gsave %s /DeviceGray setcolorspace << /ImageType 1 /Width %d /Height %d "
                          "/BitsPerComponent 8 /Decode [0 0.9] /ImageMatrix [%d 0 0 %d 0 0] /DataSource <",
                          c.place, w, h, w, h);
            const std::string program = head + hex + "> >> image grestore";
            const std::string want = direct(program);
            for (int band : {7, 0}) EXPECT_TRUE(banded(program, band) == want) << band;
            const auto sizes = recordedImageSizes(page->ctx());
            ASSERT_EQ(sizes.size(), 1u);
            EXPECT_LT(sizes[0].first, w);
        }
    }
}

// A band in which a path fill and then a shape fill are culled, and a repeat
// of the path (its stroke, wide enough to reach the band) plays: the repeat
// draws the path kept for it, not the shape culled after it. Also with a
// repeat of the shape after the path's repeat, in bands of several heights,
// the record index used and not.
TEST_F(DisclistTest, ARepeatAfterACulledPathAndShapeDrawsThePath) {
    // Device rows: the path's fill 40 to 55, its stroke 28 to 67, the shape
    // 80 to 90 (a second copy of the shape repeats it).
    const char* programs[] = {
        "0.2 setgray 24 setlinewidth newpath 20 60 moveto 130 50 lineto 70 45 lineto closepath gsave fill grestore "
        "0.6 setgray 10 80 140 90 _shapefill 0.4 setgray stroke",
        "0.2 setgray 24 setlinewidth newpath 20 60 moveto 130 50 lineto 70 45 lineto closepath gsave fill grestore "
        "0.6 setgray 10 80 140 90 _shapefill 0.4 setgray stroke 0.8 setgray 10 80 140 90 _shapefill",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        const std::string want = direct(program);
        EXPECT_TRUE(want != direct("0.2 setgray 24 setlinewidth newpath 20 60 moveto 130 50 lineto 70 45 lineto "
                                   "closepath gsave fill grestore 0.6 setgray 10 80 140 90 _shapefill"));
        for (bool index : {true, false}) {
            dlistSetIndexUsed(index);
            for (int h : {1, 4, 7, 13, 30, 0}) EXPECT_TRUE(banded(program, h) == want) << h << " index " << index;
        }
        dlistSetIndexUsed(true);
    }
    // The list holds what the sequence needs: a path, a shape, a repeat of the path.
    BandPage& p = newPage();
    ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + programs[1] + " 1 _disclist grestore"), "");
    const DlistObject* o = dlistOf(g_page);
    ASSERT_NE(o, nullptr);
    VmContext* ctx = p.ctx();
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(ctx, const_cast<DlStore*>(&o->store), &r, false), 0);
    std::string kinds;
    for (DlRec rec; dlRecNext(ctx, &r, &rec) == 0;)
        if (rec.kind == DLR_PATH || rec.kind == DLR_REPEATPATH || rec.kind == DLR_SHAPE || rec.kind == DLR_REPEATSHAPE)
            kinds += std::to_string(rec.kind) + " ";
    dlRecReaderClose(ctx, &r);
    EXPECT_EQ(kinds, "5 7 6 8 ");
}

}  // namespace


namespace {

// The kinds of the page list's records, in order (blends as 22 and 23).
std::vector<int> recordedKinds(VmContext* ctx) {
    std::vector<int> kinds;
    eachRecord(ctx, [&](const DlRec& rec) { kinds.push_back(rec.blend.form ? rec.blend.form : rec.kind); });
    return kinds;
}

// Linear and radial blends (ramps of start and increment pairs, packed
// samples, every radial shape, a rotated matrix, under a clip) are recorded
// as their calls, one blend record each and no image, and played band by
// band into the page they paint directly; a blend wholly outside the page's
// bands paints nothing and is not sent. A radial blend wider than the bands,
// at a fractional place and size, cuts its raster window to the clip it was
// recorded under, not to each band's (cut to the band's, its cells' edges
// fell otherwise along the bands). With blend records off, the list holds
// the images the painter made of them.
TEST_F(DisclistTest, BlendsRecordedAsTheirCallsPlayThePagePaintedDirectly) {
    const struct {
        const char* name;
        const char* program;
        int blends;
    } pages[] = {
        {"linear ramps", "/DeviceGray setcolorspace [0 0.1] 11 /linear 1 0 [100 0 0 40 10 10] /linear ##_tulnblend_## "
                         "/DeviceRGB setcolorspace [1 -0.1 0 0 0 0.1] 11 /linear 3 0 [30 50 -50 30 90 20] /linear "
                         "##_tulnblend_##",
         2},
        {"radial shapes", "/DeviceGray setcolorspace [1 -0.05] 20 /linear 1 0 [60 0 0 60 5 5] /radial ##_tulnblend_## "
                          "[0.2 0.04] 20 /linear 1 0 [50 0 0 50 70 40] /square ##_tulnblend_## "
                          "[0 0.05] 20 /linear 1 0 [40 10 -10 40 100 0] /diamond ##_tulnblend_##",
         3},
        {"packed and clipped", "gsave newpath 75 50 35 0 360 arc clip /DeviceRGB setcolorspace "
                               "(\\377\\000\\000\\000\\377\\000\\000\\000\\377\\377\\377\\000) 4 /custom 3 0 "
                               "[140 0 0 90 5 5] /linear ##_tulnblend_## grestore "
                               "gsave 0 0 40 30 rectclip /DeviceGray setcolorspace [0 0.1] 9 /linear 1 0 "
                               "[150 0 0 100 0 0] /radial ##_tulnblend_## grestore",
         2},
        {"wide radials", "/DeviceGray setcolorspace [1 -0.0051] 190 /linear 1 0 [173.37 0 0 173.37 -31.71 -47.13] "
                         "/radial ##_tulnblend_## gsave 3.3 7.7 101.9 83.1 rectclip [0 0.0071] 137 /linear 1 0 "
                         "[97.13 21.77 -21.77 97.13 41.31 -13.57] /radial ##_tulnblend_## grestore",
         2},
        {"off the page", "/DeviceGray setcolorspace [0 0.1] 9 /linear 1 0 [40 0 0 40 400 400] /linear ##_tulnblend_## "
                         "0.5 setgray 10 10 20 20 rectfill",
         1},
    };
    // Off, the list holds the images the painter makes of them.
    dlistSetBlendRecords(false);
    EXPECT_TRUE(banded(pages[0].program, 0) == direct(pages[0].program));
    int images = 0;
    eachRecord(page->ctx(), [&](const DlRec& rec) {
        images += rec.kind == DLR_IMAGE;
        EXPECT_EQ(rec.blend.form, 0);
    });
    EXPECT_EQ(images, 2);
    dlistSetBlendRecords(true);
    struct Store {
        const char* name;
        uint64_t arena;
        int shift;
    } stores[] = {{"in memory", uint64_t(4) << 20, 30}, {"no arena", 0, 12}};
    for (const Store& st : stores) {
        SCOPED_TRACE(st.name);
        disclistSetArenaBytes(st.arena);
        dlStoreSetFileShiftForTests(st.shift);
        for (const auto& pg : pages) {
            SCOPED_TRACE(pg.name);
            const std::string want = direct(pg.program);
            EXPECT_TRUE(want != direct(""));
            for (int h : {1, 7, 0}) {
                SCOPED_TRACE(h);
                EXPECT_TRUE(banded(pg.program, h) == want);
                const std::vector<int> kinds = recordedKinds(page->ctx());
                int blends = 0, images = 0;
                for (int k : kinds) {
                    blends += k == DLB_LINEAR || k == DLB_RADIAL;
                    images += k == DLR_IMAGE;
                }
                EXPECT_EQ(blends, pg.blends);
                EXPECT_EQ(images, 0);
                EXPECT_TRUE(dlistOf(g_page)->list.content & DLC_BLEND);
            }
        }
    }
}

}  // namespace

namespace {

// A DeviceN fill and image whose tint conversion (slot 11 of the parameter
// block, a table of offsets from its entry) travels in the list's
// parameter-block records play the page painted directly: the copied entry
// is whole, with nothing inside it to rebuild.
TEST_F(DisclistTest, DeviceNPlaysUnderItsRecordedTintConversion) {
    const std::string program =
        "[/DeviceN [/Cyan /Spot] /DeviceCMYK { exch pop dup dup dup } ] setcolorspace 0.5 0.7 setcolor 10 10 50 40 rectfill "
        "gsave 70 10 translate 60 60 scale << /ImageType 1 /Width 2 /Height 2 /BitsPerComponent 8 /Decode [0 1 0 1] "
        "/ImageMatrix [2 0 0 2 0 0] /DataSource <00FF 8040 FF00 2020> >> image grestore";
    const std::string want = direct(program);
    EXPECT_TRUE(want != direct(""));
    for (int h : {1, 7, 0}) {
        SCOPED_TRACE(h);
        EXPECT_TRUE(banded(program, h) == want);
        int pb = 0;
        eachRecord(page->ctx(), [&](const DlRec& rec) {
            if (rec.kind == DLR_PARAMBLOCK)
                for (int32_t i = 0; i < rec.params.count; ++i) pb += rec.params.slots[i].index == 11;
        });
        EXPECT_GE(pb, 1);
    }
}

// --- Band steps driven by an output device ---------------------------------------------------

// The page's rows painted directly into a whole-page band.
std::vector<std::string> directRows(uint32_t key, const std::string& program) {
    BandPage d(key, kW, kH, 72);
    for (DeviceNode* m = devHead(d.ctx()); m; m = m->next)
        if (!m->next) m->desc->form = nullptr;
    EXPECT_EQ(d.run(program), "") << program;
    std::vector<std::string> rows;
    const size_t bytes = size_t(kW) * d.band()->bitsPerPixel / 8;
    for (int32_t y = 0; y < kH; ++y) rows.emplace_back(reinterpret_cast<const char*>(bandRow(d.band(), y)), bytes);
    return rows;
}

// Records the program into a page list left in the chain and shows the page
// through the step device: "" or the error.
std::string stepShow(BandPage& p, const std::string& program, StepDevice& dev, int passes, int keep,
                     const std::string& before = "") {
    for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
        if (!m->next) m->desc->form = nullptr;
    if (std::string e = p.run(before + " 0 _disclist " + program); !e.empty()) return "recording: " + e;
    dev.band = p.band();
    dev.width = p.width;
    dev.rows.assign(size_t(p.height), std::string());
    g_step = &dev;
    const std::string e = p.run("/show { " + std::to_string(passes) + " " + std::to_string(keep) + " _bandshow } def show");
    g_step = nullptr;
    return e;
}

DlistObject* chainList(VmContext* ctx) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->desc && std::strcmp(n->desc->name, "@disclist") == 0) return static_cast<DlistObject*>(n->priv);
    return nullptr;
}

// The first band ends at the page's bottom row and each advance moves the band
// up by the band height until it has passed the page's top; the rows written
// band by band are the page painted directly, for bands of 7 and 64 rows and
// the page as one band.
TEST_F(DisclistTest, BandStepsPlayThePageFromItsBottomBandUp) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    for (const auto& pg : kPages) {
        SCOPED_TRACE(pg.name);
        const std::vector<std::string> want = directRows(key, pg.program);
        for (int rows : {7, 64, 0}) {
            SCOPED_TRACE(rows);
            dropList();
            page.reset();
            auto p = rows ? std::make_unique<BandPage>(key, kW, kH, 72, rows) : std::make_unique<BandPage>(key, kW, kH, 72);
            StepDevice dev;
            ASSERT_EQ(stepShow(*p, pg.program, dev, 1, 0), "");
            const int32_t h = rows ? rows : kH;
            EXPECT_EQ(dev.bandHeight, h);
            EXPECT_EQ(dev.pageTop, 0);
            EXPECT_EQ(dev.pageBottom, kH);
            ASSERT_EQ(int32_t(dev.tops.size()), (kH + h - 1) / h);
            for (size_t i = 0; i < dev.tops.size(); ++i) EXPECT_EQ(dev.tops[i], kH - h * int32_t(i + 1));
            EXPECT_TRUE(dev.rows == want);
        }
    }
}

// An advance by a negative count of rows is refused; by fewer rows than the
// band height the bands overlap and still paint the page.
TEST_F(DisclistTest, BandStepAdvancesAreChecked) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const std::vector<std::string> want = directRows(key, kPages[0].program);
    const struct {
        int32_t advance;
        const char* error;
        size_t bands;
    } cases[] = {{-1, "rangecheck", 1}, {5, "", 20}, {0, "", 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advance);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 10);
        StepDevice dev;
        dev.advance = c.advance;
        EXPECT_EQ(stepShow(p, kPages[0].program, dev, 1, 0), c.error);
        EXPECT_EQ(dev.tops.size(), c.bands);
        if (!*c.error) EXPECT_TRUE(dev.rows == want);
    }
}

// passes copies of the page, and with the page device separating (flag
// 0x4000, not 0x8000) one pass a separation: a pass is counted only after the
// last separation, and every pass starts again at the first band.
TEST_F(DisclistTest, BandStepPassesCountAfterTheLastSeparation) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const char* marks = kPages[0].program;
    const std::vector<std::string> want = directRows(key, marks);
    const struct {
        int32_t passes, separations;
        uint32_t flags;
        std::vector<int32_t> seen;  // the separation at each pass's end
    } cases[] = {
        {1, 0, 0, {0}},
        {2, 0, 0, {0, 0}},
        {1, 2, 0x4000, {0, 1}},
        {2, 3, 0x4000, {0, 1, 2, 0, 1, 2}},
        {1, 2, 0x4000 | 0x8000, {0}},
        {1, 2, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.passes) + " passes, " + std::to_string(c.separations) + " separations, flags " +
                     std::to_string(c.flags));
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 16);
        PageDeviceRecord* pd = gsCurrent(p.ctx())->pd;
        ASSERT_NE(pd, nullptr);
        const uint32_t flags = pd->pageFlags;
        const VmValue* separations = pd->separations;
        std::vector<VmValue> names;
        const char* plates[] = {"Cyan", "Magenta", "Yellow"};
        for (int32_t i = 0; i < c.separations; ++i) names.push_back(nameFromCString(p.ctx(), plates[i]));
        names.push_back(0);
        pd->pageFlags = (flags & ~uint32_t(0xC000)) | c.flags;
        pd->separations = c.separations ? names.data() : nullptr;
        StepDevice dev;
        VmJobRecord* job = jobRecord(p.ctx());
        ASSERT_NE(job, nullptr);
        const int32_t finished = job->passesFinished;
        const std::string error = stepShow(p, marks, dev, c.passes, 0);
        // The job counts the passes made, not the separations.
        EXPECT_EQ(job->passesFinished - finished, c.passes);
        pd->pageFlags = flags;
        pd->separations = separations;
        ASSERT_EQ(error, "");
        EXPECT_EQ(dev.separations, c.seen);
        const size_t bands = (kH + 15) / 16;
        ASSERT_EQ(dev.tops.size(), bands * c.seen.size());
        for (size_t i = 0; i < dev.tops.size(); ++i) EXPECT_EQ(dev.tops[i], kH - 16 * int32_t(i % bands + 1)) << i;
        EXPECT_TRUE(dev.rows == want);
    }
}

// A context playing the page's bands with others: under a shared
// configuration it starts at its own band k and each advance takes the band
// counter's next band (skipping those the others took), and the job counts
// no pass of it; without sharing its counter starts again at 0, it plays from
// the page's bottom band, and with its own band set a pass ends back there.
TEST_F(DisclistTest, BandStepsOfSeveralContextsPlayTheBandsTheyAreGiven) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const char* marks = kPages[0].program;
    const std::vector<std::string> want = directRows(key, marks);
    const struct {
        const char* name;
        uint32_t flags;
        int32_t k, counter, passes;
        bool othersTake;
        std::vector<int32_t> tops;
        int32_t counterAfter, jobPasses;
    } cases[] = {
        {"shared, assigned", VMCFG_SHARED_MEMORY | VMCFG_BAND_ASSIGN, 1, 1, 1, false, {68, 52, 36, 20, 4, -12}, 7, 0},
        {"shared, others taking", VMCFG_SHARED_MEMORY | VMCFG_BAND_ASSIGN, 1, 1, 1, true, {68, 36, 4}, 7, 0},
        {"shared, band 3", VMCFG_SHARED_MEMORY, 3, 9, 1, false, {36, 20, 4, -12}, 9, 0},
        {"own, counter reset", 0, 2, 5, 1, false, {84, 68, 52, 36, 20, 4, -12}, 0, 1},
        {"own band after a pass", VMCFG_OWN_BAND, 1, 5, 2, false,
         {84, 68, 52, 36, 20, 4, -12, 68, 52, 36, 20, 4, -12}, 0, 2},
        {"assigned alone", VMCFG_BAND_ASSIGN, 0, 4, 1, false, {84, 68, 52, 36, 20, 4, -12}, 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 16);
        VmConfig* config = p.ctx()->g->config;
        ASSERT_NE(config, nullptr);
        const VmConfig saved = *config;
        config->flags |= VMCFG_BAND_CONTEXT | c.flags;
        // The band number places a shared context's first band, the context
        // number the band a pass ends at.
        const bool shared = c.flags & VMCFG_SHARED_MEMORY;
        config->bandNumber = shared ? c.k : c.k + 5;
        config->contextNumber = c.k;
        config->bandCounter = c.counter;
        VmJobRecord* job = jobRecord(p.ctx());
        ASSERT_NE(job, nullptr);
        const int32_t finished = job->passesFinished;
        StepDevice dev;
        if (c.othersTake) dev.othersTake = &config->bandCounter;
        const std::string error = stepShow(p, marks, dev, c.passes, 0);
        const int32_t counter = config->bandCounter;
        *config = saved;
        ASSERT_EQ(error, "");
        EXPECT_EQ(dev.tops, c.tops);
        EXPECT_EQ(counter, c.counterAfter);
        EXPECT_EQ(job->passesFinished - finished, c.jobPasses);
        // The bands played are the page's; the others are left to the other players.
        for (int32_t y = 0; y < kH; ++y) {
            const bool played = std::any_of(dev.tops.begin(), dev.tops.end(), [&](int32_t t) { return y >= t && y < t + 16; });
            EXPECT_EQ(dev.rows[size_t(y)], played ? want[size_t(y)] : std::string()) << y;
        }
    }
}

// Contexts sharing a configuration take their bands from one counter: the
// one of the context they were made from; a context of its own keeps its own.
TEST_F(DisclistTest, SharedBandContextsTakeTheirFirstContextsCounter) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 16);
        auto first = std::make_unique<VmContext>();
        auto globals = std::make_unique<VmGlobals>();
        VmConfig firstConfig{};
        first->g = globals.get();
        globals->config = &firstConfig;
        firstConfig.bandCounter = 1;
        VmContext* const parent = p.ctx()->parent;
        p.ctx()->parent = first.get();
        VmConfig* config = p.ctx()->g->config;
        const VmConfig saved = *config;
        config->flags |= VMCFG_BAND_CONTEXT | VMCFG_BAND_ASSIGN | (shared ? uint32_t(VMCFG_SHARED_MEMORY) : 0u);
        config->bandNumber = config->contextNumber = 1;
        config->bandCounter = 1;
        StepDevice dev;
        dev.othersTake = &firstConfig.bandCounter;
        const std::string error = stepShow(p, kPages[0].program, dev, 1, 0);
        const int32_t own = config->bandCounter;
        *config = saved;
        p.ctx()->parent = parent;
        ASSERT_EQ(error, "");
        if (shared) {
            // Others take every other band of the first context's counter.
            EXPECT_EQ(dev.tops, (std::vector<int32_t>{68, 36, 4}));
            EXPECT_EQ(firstConfig.bandCounter, 7);
            EXPECT_EQ(own, 1);
        } else {
            // Its own counter, from 0: every band from the page's bottom.
            EXPECT_EQ(dev.tops, (std::vector<int32_t>{84, 68, 52, 36, 20, 4, -12}));
            EXPECT_EQ(own, 7);
        }
    }
}

// The host's band callback (offered through control 0x10503) places the
// bands of contexts sharing a configuration: bands of 10 rows in 16-row
// buffers here, each played where the callback puts it; a band of no rows or
// of more than the buffers hold is refused.
int32_t g_layoutRows = 10;
int testBandLayout(VmContext*, PageBandRecord* band, int32_t index, int32_t* rows, int32_t region[2]) {
    *rows = g_layoutRows;
    region[1] = band->bottom - g_layoutRows * index;
    region[0] = region[1] - g_layoutRows;
    return 0;
}
int (*g_belowControl)(VmContext*, int, void*, size_t, DeviceNode*) = nullptr;
int hostControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    static PageOutput out{};
    if (code == 0x10503 && block && size >= sizeof(PageOutput*)) {
        out.bandLayout = testBandLayout;
        *static_cast<PageOutput**>(block) = &out;
        return 0;
    }
    return g_belowControl ? g_belowControl(ctx, code, block, size, n) : VM_NOTHANDLED;
}

TEST_F(DisclistTest, BandStepsOfSeveralContextsTakeTheHostsBands) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const char* marks = kPages[0].program;
    const std::vector<std::string> want = directRows(key, marks);
    const struct {
        int32_t k, counter, layoutRows;
        bool othersTake;
        const char* error;
        std::vector<int32_t> tops;
    } cases[] = {
        {0, 0, 10, false, "", {90, 80, 70, 60, 50, 40, 30, 20, 10, 0}},
        {2, 2, 10, true, "", {70, 50, 30, 10}},
        {0, 0, 17, false, "rangecheck", {}},
        {0, 0, 0, false, "rangecheck", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.layoutRows));
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 16);
        VmConfig* config = p.ctx()->g->config;
        ASSERT_NE(config, nullptr);
        const VmConfig saved = *config;
        config->flags |= VMCFG_BAND_CONTEXT | VMCFG_SHARED_MEMORY | VMCFG_BAND_ASSIGN;
        config->bandNumber = config->contextNumber = c.k;
        config->bandCounter = c.counter;
        g_layoutRows = c.layoutRows;
        // The page list goes on top of the chain's head: the host answers there.
        DeviceNode* below = devHead(p.ctx());
        ASSERT_NE(below, nullptr);
        g_belowControl = below->desc->control;
        below->desc->control = hostControl;
        StepDevice dev;
        if (c.othersTake) dev.othersTake = &config->bandCounter;
        const std::string error = stepShow(p, marks, dev, 1, 0);
        below->desc->control = g_belowControl;
        *config = saved;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(dev.tops, c.tops);
        for (int32_t y = 0; y < kH; ++y) {
            const bool played = std::any_of(dev.tops.begin(), dev.tops.end(), [&](int32_t t) { return y >= t && y < t + 10; });
            EXPECT_EQ(dev.rows[size_t(y)], played ? want[size_t(y)] : std::string()) << y;
        }
    }
}

// The chain's display list answers control 0x10101 with itself and records
// nothing of it; control 0x10104 from the output device's step ends the page
// (the band state lets go of the list, which starts again empty), and the
// band steps find the list by the first control.
TEST_F(DisclistTest, TheChainsListAnswersItselfAndEndsThePageByControl) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 16);
        for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        ASSERT_EQ(p.run(std::string("0 _disclist ") + kPages[0].program), "");
        DlistObject* o = chainList(p.ctx());
        ASSERT_NE(o, nullptr);
        const int32_t records = o->store.recordCount;
        const int64_t bytes = o->store.accountedSize;
        ASSERT_GT(records, 0);
        DlList* answered = nullptr;
        ASSERT_EQ(devControl(p.ctx(), 0x10101, &answered, sizeof answered), 0);
        EXPECT_EQ(answered, &o->list);
        EXPECT_EQ(o->store.recordCount, records);
        EXPECT_EQ(o->store.accountedSize, bytes);
        StepDevice dev;
        dev.endByControl = true;
        dev.band = p.band();
        dev.width = p.width;
        g_step = &dev;
        const std::string e = p.run("/show { 1 " + std::to_string(keep) + " _bandshow } def show");
        g_step = nullptr;
        ASSERT_EQ(e, "");
        EXPECT_EQ(dev.listAtEnd, nullptr);
        DlistObject* after = chainList(p.ctx());
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->store.recordCount, keep ? records : 0);
    }
}

// A page of 16-row bands whose one image the list recorded into its image
// stream, beside the rows a direct render of it gives.
struct ImageStreamPage {
    std::vector<std::string> want;
    std::unique_ptr<BandPage> page;
    DlistObject* list = nullptr;
    uint64_t length() const {
        const DlSpillStream& s = list->store.images;
        return (uint64_t(s.fileCount - 1) << dlStoreFileShift()) + uint64_t(s.endOffset);
    }
};

void recordImageStreamPage(ImageStreamPage& s) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const std::string program =
        "gsave 80 20 translate 30 rotate 50 40 scale 4 3 8 [4 0 0 3 0 0] <004080C0FF80402000FFFF00> image grestore";
    s.want = directRows(key, program);
    disclistSetArenaBytes(0);
    dlistSetRowSources(false);
    s.page = std::make_unique<BandPage>(key, kW, kH, 72, 16);
    for (DeviceNode* m = devHead(s.page->ctx()); m; m = m->next)
        if (!m->next) m->desc->form = nullptr;
    ASSERT_EQ(s.page->run("0 _disclist " + program), "");
    s.list = chainList(s.page->ctx());
    ASSERT_NE(s.list, nullptr);
    ASSERT_TRUE(s.list->store.images.open);
}

// Plays the recorded page once through the stepping device into rows.
void showImageStreamPage(BandPage& p, std::vector<std::string>& rows) {
    StepDevice dev;
    dev.band = p.band();
    dev.width = p.width;
    dev.rows.assign(size_t(kH), std::string());
    g_step = &dev;
    const std::string e = p.run("/show { 1 1 _bandshow } def show");
    g_step = nullptr;
    ASSERT_EQ(e, "");
    rows = std::move(dev.rows);
}

// Every show of a page whose images lie in the image stream gives the stream
// a tail of 32 zero bytes, a page kept and shown again too, and plays the
// images from it.
TEST_F(DisclistTest, EveryShowGivesTheImageStreamItsTail) {
    dropList();
    page.reset();
    ImageStreamPage s;
    ASSERT_NO_FATAL_FAILURE(recordImageStreamPage(s));
    BandPage& p = *s.page;
    DlistObject* o = s.list;
    auto length = [&] { return s.length(); };
    const std::vector<std::string>& want = s.want;
    const uint64_t before = length();
    for (int show = 1; show <= 2; ++show) {
        SCOPED_TRACE(show);
        std::vector<std::string> rows;
        ASSERT_NO_FATAL_FAILURE(showImageStreamPage(p, rows));
        ASSERT_EQ(chainList(p.ctx()), o);
        EXPECT_EQ(length(), before + 32 * uint64_t(show));
        EXPECT_TRUE(rows == want);
        // A show expects the devices' bands at the page's first rows.
        DisclistBandMove back{-p.band()->x0, -p.band()->y0};
        ASSERT_EQ(devForwardControl(p.ctx(), 10, &back, sizeof back, devHead(p.ctx())->next), 0);
    }
}

// A show under a shared configuration leaves the image stream as the
// recorder's show left it (no tail, no rewind of its own) and still plays
// the page's images.
TEST_F(DisclistTest, ASharedShowLeavesTheImageStreamAsItIs) {
    dropList();
    page.reset();
    ImageStreamPage s;
    ASSERT_NO_FATAL_FAILURE(recordImageStreamPage(s));
    BandPage& p = *s.page;
    auto length = [&] { return s.length(); };
    const std::vector<std::string>& want = s.want;
    VmConfig* config = p.ctx()->g->config;
    ASSERT_NE(config, nullptr);
    const VmConfig saved = *config;
    uint64_t before = length();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        if (shared) {
            config->flags |= VMCFG_BAND_CONTEXT | VMCFG_SHARED_MEMORY;
            config->bandNumber = 0;
        }
        std::vector<std::string> rows;
        ASSERT_NO_FATAL_FAILURE(showImageStreamPage(p, rows));
        EXPECT_EQ(length(), before + (shared ? 0 : 32));
        before = length();
        EXPECT_TRUE(rows == want);
        DisclistBandMove back{-p.band()->x0, -p.band()->y0};
        ASSERT_EQ(devForwardControl(p.ctx(), 10, &back, sizeof back, devHead(p.ctx())->next), 0);
    }
    *config = saved;
}

// A player of a shared page ends only its own share of it: the page's list
// stays the chain's with its records, its store and walk as the first
// context left them, and the player's reference goes; a context of its own
// ends the page (a new list, the page not kept).
TEST_F(DisclistTest, ASharedPlayerEndsItsShareWithoutEndingThePage) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const char* marks = kPages[0].program;
    const std::vector<std::string> want = directRows(key, marks);
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 16);
        VmConfig* config = p.ctx()->g->config;
        ASSERT_NE(config, nullptr);
        const VmConfig saved = *config;
        if (shared) {
            config->flags |= VMCFG_BAND_CONTEXT | VMCFG_SHARED_MEMORY | VMCFG_BAND_ASSIGN;
            config->bandNumber = config->contextNumber = 0;
            config->bandCounter = 0;
        }
        for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        ASSERT_EQ(p.run(std::string("0 _disclist ") + marks), "");
        DlistObject* o = chainList(p.ctx());
        ASSERT_NE(o, nullptr);
        const int32_t walks = o->walks;
        const uint32_t tileFlag = o->store.flags & DLF_ARENATILEBUFFER;
        const auto refs = vmObj(vmVal(&o->list))->refs;
        objAddRef(vmVal(&o->list));  // held here: a reset page's list stays readable
        StepDevice dev;
        dev.band = p.band();
        dev.width = p.width;
        dev.rows.assign(size_t(kH), std::string());
        g_step = &dev;
        const std::string e = p.run("/show { 1 0 _bandshow } def show");
        g_step = nullptr;
        *config = saved;
        DlistObject* after = chainList(p.ctx());
        const auto refsAfter = vmObj(vmVal(&o->list))->refs;
        const int32_t walksAfter = o->walks, recordsAfter = o->store.recordCount;
        const uint32_t tileAfter = o->store.flags & DLF_ARENATILEBUFFER;
        objRelease(p.ctx(), vmVal(&o->list));
        ASSERT_EQ(e, "");
        EXPECT_TRUE(dev.rows == want);
        EXPECT_EQ(walksAfter, walks);
        if (shared) {
            EXPECT_EQ(after, o);
            EXPECT_GT(recordsAfter, 0);
            EXPECT_EQ(tileAfter, tileFlag);
            EXPECT_EQ(refsAfter, refs + 1);
        } else {
            EXPECT_NE(after, o);
            EXPECT_EQ(refsAfter, 1);
        }
    }
}

// With page-device flag 0x400 the page is the box of its marks (floor of the
// minimums, ceiling of the maximums, a pixel wider each side for the pixels a
// mark's edges touch, within the page; no marks: 0 to 0 on both axes), its
// width and height rounded up to the page device's band alignments; only the
// bands over it play, and they paint the marks as the page painted directly
// (the column and row the fill adjustment paints beside the box included).
TEST_F(DisclistTest, BandStepsLimitThePageToItsMarksRoundedToTheAlignments) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const struct {
        const char* name;
        const char* marks;
        int32_t alignX, alignY;
        int32_t left, top, right, bottom;
        std::vector<int32_t> tops;
    } cases[] = {
        {"unaligned", "0 setgray 20 40 10 10 rectfill", 0, 0, 19, 49, 31, 61, {51, 41}},
        {"aligned", "0 setgray 20 40 10 10 rectfill", 16, 8, 19, 49, 35, 65, {55, 45}},
        {"at the page's edge", "0 setgray 140 90 30 30 rectfill", 0, 16, 139, 0, 150, 16, {6, -4}},
        {"no marks", "", 16, 8, 0, 0, 0, 0, {-10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> want = directRows(key, c.marks);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 10);
        PageDeviceRecord* pd = gsCurrent(p.ctx())->pd;
        ASSERT_NE(pd, nullptr);
        const uint32_t flags = pd->pageFlags;
        const int32_t granularity[2] = {pd->granularity[0], pd->granularity[1]};
        pd->pageFlags |= 0x400;
        pd->granularity[0] = c.alignX;
        pd->granularity[1] = c.alignY;
        StepDevice dev;
        const std::string error = stepShow(p, c.marks, dev, 1, 0);
        pd->pageFlags = flags;
        pd->granularity[0] = granularity[0];
        pd->granularity[1] = granularity[1];
        ASSERT_EQ(error, "");
        EXPECT_EQ(dev.pageLeft, c.left);
        EXPECT_EQ(dev.pageTop, c.top);
        EXPECT_EQ(dev.pageRight, c.right);
        EXPECT_EQ(dev.pageBottom, c.bottom);
        EXPECT_EQ(dev.tops, c.tops);
        for (int32_t y = std::max(0, c.top); y < std::min(kH, c.bottom); ++y) {
            std::string got, w;
            for (unsigned char ch : dev.rows[size_t(y)]) got += ch == 0xff ? '.' : '#';
            for (unsigned char ch : want[size_t(y)]) w += ch == 0xff ? '.' : '#';
            EXPECT_EQ(got, w) << y;
        }
    }
}

// What the devices below hear of the band steps: control 9 at the start,
// beginPage at each band's start and control 1 once its records are played
// (a band that none of the marks meets hears only these two and the moves),
// control 10 at each move (the last past the page's top included), control 11
// when a pass starts over, control 3 when the page's frame ends; a band ended
// short by an error of the devices below or an interrupt sends controls 3 and
// 4 and no control 1, and the page list is then kept or made again as the
// caller asked.
struct Heard {
    std::vector<int> codes;  // control codes, -1 for beginPage
    int failAtFill = -1;     // the fill that answers ioerror
    int fills = 0;
};
Heard g_heard;
int heardControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    // The band walk's codes (the replay's own notices aside).
    if (code == 1 || code == 3 || code == 4 || (code >= 9 && code <= 11) || code == 0x14002) g_heard.codes.push_back(code);
    return devForwardControl(ctx, code, block, size, n->next);
}
int heardBeginPage(VmContext* ctx, DeviceNode* n) {
    g_heard.codes.push_back(-1);
    return devForwardBeginPage(ctx, n->next);
}
int heardFill(VmContext* ctx, DeviceNode* n) {
    if (g_heard.fills++ == g_heard.failAtFill) return E_ioerror;
    // A run of fills is one entry, 100.
    if (g_heard.codes.empty() || g_heard.codes.back() != 100) g_heard.codes.push_back(100);
    return devForwardFill(ctx, n->next);
}
DeviceDescriptor makeHeard() {
    DeviceDescriptor d{};
    d.name = "@heard";
    d.control = heardControl;
    d.beginPage = heardBeginPage;
    d.fill = heardFill;
    return d;
}
const DeviceDescriptor kHeard = makeHeard();
// The same, standing as the compositor the list plays into.
const DeviceDescriptor kHeardCompositor = [] {
    DeviceDescriptor d = makeHeard();
    d.name = "@transparency";
    return d;
}();

TEST_F(DisclistTest, BandStepsTellTheDevicesBelowOfEachBand) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    std::string many = "0.5 setgray ";
    for (int i = 0; i < 40; ++i) many += std::to_string(i * 3) + " 10 2 2 rectfill ";
    const struct {
        const char* name;
        int passes;
        int keep;
        int failAtFill;
        int interruptAt;
        const char* error;
        std::vector<int> codes;
    } cases[] = {
        {"one pass", 1, 0, -1, 0, "", {9, 10, -1, 100, 1, 10, -1, 1, 10, 3}},
        {"two passes", 2, 1, -1, 0, "", {9, 10, -1, 100, 1, 10, -1, 1, 10, 10, 11, -1, 100, 1, 10, -1, 1, 10, 3}},
        {"a failing fill", 1, 1, 0, 0, "ioerror", {9, 10, -1, 3, 4, 3}},
        {"interrupted", 1, 0, -1, 1, "interrupt", {9, 10, -1, 100, 3, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 50);
        ASSERT_EQ(devPush(p.ctx(), &kHeard), 0);
        for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        ASSERT_EQ(p.run("0 _disclist " + many), "");
        DlistObject* recorded = chainList(p.ctx());
        ASSERT_NE(recorded, nullptr);
        ASSERT_GT(recorded->store.recordCount, 16);
        g_heard = Heard{};
        g_heard.failAtFill = c.failAtFill;
        VmConfig* config = p.ctx()->g->config;
        auto* saved = config->renderPollHook;
        if (c.interruptAt) config->renderPollHook = pollHook;
        g_polls = 0;
        g_interruptAt = c.interruptAt;
        StepDevice dev;
        dev.band = p.band();
        dev.width = p.width;
        dev.rows.assign(size_t(kH), std::string());
        g_step = &dev;
        const std::string error =
            p.run("/show { " + std::to_string(c.passes) + " " + std::to_string(c.keep) + " _bandshow } def show");
        g_step = nullptr;
        config->renderPollHook = saved;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(g_heard.codes, c.codes);
        // Kept when asked (a band ended short is no longer pending), else a new empty list.
        DlistObject* after = chainList(p.ctx());
        ASSERT_NE(after, nullptr);
        if (c.keep) {
            EXPECT_EQ(after, recorded);
            EXPECT_GT(after->store.recordCount, 16);
        } else {
            EXPECT_EQ(after->store.recordCount, 0);
        }
    }
}

// Played into the compositor, each band is painted by it (control 0x14002)
// once its records are played, before the band is written.
TEST_F(DisclistTest, BandStepsHaveTheCompositorPaintEachBand) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    const struct {
        const char* name;
        const DeviceDescriptor* below;
        std::vector<int> codes;
    } cases[] = {
        {"a compositor", &kHeardCompositor, {9, 10, -1, 100, 1, 0x14002, 10, -1, 1, 0x14002, 10, 3}},
        {"another device", &kHeard, {9, 10, -1, 100, 1, 10, -1, 1, 10, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 50);
        ASSERT_EQ(devPush(p.ctx(), c.below), 0);
        g_heard = Heard{};
        StepDevice dev;
        ASSERT_EQ(stepShow(p, "0.5 setgray 10 10 20 20 rectfill", dev, 1, 0), "");
        EXPECT_EQ(g_heard.codes, c.codes);
        EXPECT_EQ(dev.tops.size(), 2u);
    }
}

// The output's abort hook runs once when the page goes short (an error in a
// band's play, one of the step's own, an interrupt), never for a page that
// got through or that the step ended itself.
TEST_F(DisclistTest, BandStepsCallTheAbortHookOnlyForAPageEndedShort) {
    const uint32_t key = bandKey(8, BR_ONE) | 2;
    // Enough marks that the replay polls for an interrupt.
    std::string many = "0.5 setgray ";
    for (int i = 0; i < 40; ++i) many += std::to_string(i * 3) + " 10 2 2 rectfill ";
    const struct {
        const char* name;
        int passes;
        int failAtFill;
        int interruptAt;
        int32_t stopAfterBands;
        bool endByControl;
        const char* error;
        int32_t aborted;
    } cases[] = {
        {"through", 1, -1, 0, -1, false, "", 0},
        {"two passes through", 2, -1, 0, -1, false, "", 0},
        {"ended by the step", 1, -1, 0, -1, true, "", 0},
        {"a failing fill", 1, 0, 0, -1, false, "ioerror", 1},
        {"the step fails", 1, -1, 0, 1, false, "ioerror", 1},
        {"interrupted", 1, -1, 1, -1, false, "interrupt", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropList();
        page.reset();
        BandPage p(key, kW, kH, 72, 50);
        ASSERT_EQ(devPush(p.ctx(), &kHeard), 0);
        g_heard = Heard{};
        g_heard.failAtFill = c.failAtFill;
        VmConfig* config = p.ctx()->g->config;
        auto* saved = config->renderPollHook;
        if (c.interruptAt) config->renderPollHook = pollHook;
        g_polls = 0;
        g_interruptAt = c.interruptAt;
        StepDevice dev;
        dev.hookAborted = true;
        dev.stopAfterBands = c.stopAfterBands;
        dev.endByControl = c.endByControl;
        const std::string error = stepShow(p, many, dev, c.passes, 0);
        config->renderPollHook = saved;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(dev.aborted, c.aborted);
    }
}

// The walk of disclistShowPage tells the devices below of each band as the
// band steps do: beginPage at its start, control 1 once its records are played.
TEST_F(DisclistTest, TheBandWalkTellsTheDevicesBelowOfEachBand) {
    for (int h : {10, 0}) {
        SCOPED_TRACE(h);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kHeard), 0);
        ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + kPages[0].program + " 1 _disclist grestore"), "");
        g_heard = Heard{};
        g_played = 0;
        ASSERT_EQ(p.run(std::to_string(h) + " 1 2 _disclist"), "");
        const int bands = h ? (kH + h - 1) / h : 1;
        EXPECT_EQ(g_played, bands);
        std::vector<int> calls;
        for (int c : g_heard.codes)
            if (c == -1 || c == 1) calls.push_back(c);
        std::vector<int> want;
        for (int i = 0; i < bands; ++i) want.insert(want.end(), {-1, 1});
        EXPECT_EQ(calls, want);
    }
}

// Bands of a given height play inside the devices' own band: neither a band
// nor the return to the first band at a pass's end moves it (control 10).
TEST_F(DisclistTest, AWalkInsideTheDevicesBandNeverMovesIt) {
    for (int passes : {1, 2, 3}) {
        SCOPED_TRACE(passes);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kHeard), 0);
        ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + kPages[0].program + " 1 _disclist grestore"), "");
        g_heard = Heard{};
        g_played = 0;
        ASSERT_EQ(p.run("10 " + std::to_string(passes) + " 2 _disclist"), "");
        EXPECT_EQ(g_played, passes * ((kH + 9) / 10));
        EXPECT_EQ(std::count(g_heard.codes.begin(), g_heard.codes.end(), 10), 0);
    }
}

// Blend records take 16 off the playback's poll count: the host is polled at
// the record after each, where a page of a few records is otherwise never
// polled; 40 plain records are polled every 15 after the first 16.
TEST_F(DisclistTest, PlaybackPollsTheHostAfterEachBlend) {
    std::string plain = "0.5 setgray ";
    for (int i = 0; i < 40; ++i) plain += std::to_string(i * 3) + " 10 2 2 rectfill ";
    const struct {
        const char* name;
        std::string program;
        int polls;
    } cases[] = {
        {"three blends", "/DeviceGray setcolorspace [0 0.1] 11 /linear 1 0 [100 0 0 40 10 10] /linear ##_tulnblend_## "
                         "[0 0.1] 11 /linear 1 0 [100 0 0 40 10 50] /linear ##_tulnblend_## "
                         "[0 0.1] 11 /linear 1 0 [30 0 0 40 110 10] /linear ##_tulnblend_## 0 setgray 1 1 2 2 rectfill",
         3},
        {"no blends", "0.2 setgray 10 10 20 20 rectfill", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& p = newPage();
        ASSERT_EQ(p.run("gsave 0 _disclist " + c.program + " 1 _disclist grestore"), "");
        int records = 0;
        eachRecord(p.ctx(), [&](const DlRec&) { ++records; });
        ASSERT_LT(records, 16);
        VmConfig* config = p.ctx()->g->config;
        auto* saved = config->renderPollHook;
        config->renderPollHook = pollHook;
        g_polls = 0;
        g_interruptAt = -1;
        EXPECT_EQ(p.run("0 1 2 _disclist"), "");
        config->renderPollHook = saved;
        EXPECT_EQ(g_polls, c.polls);
    }
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _disclist " + plain + " 1 _disclist grestore"), "");
    int records = 0;
    eachRecord(p.ctx(), [&](const DlRec&) { ++records; });
    VmConfig* config = p.ctx()->g->config;
    auto* saved = config->renderPollHook;
    config->renderPollHook = pollHook;
    g_polls = 0;
    g_interruptAt = -1;
    EXPECT_EQ(p.run("0 1 2 _disclist"), "");
    config->renderPollHook = saved;
    EXPECT_EQ(g_polls, records >= 16 ? 1 + (records - 16) / 15 : 0) << records << " records";
}

// Control 0x10A0F at playback carries the paint colour with the record's final
// word (a colour record and a word); a form record played from the arena is
// preceded by an all-zero block (no paint colour for the form's marks), one
// played from the spill files by none.
struct PaintHeard {
    std::vector<std::pair<size_t, bool>> blocks;  // size, all zero
    std::vector<int> order;                       // 1 a paint colour, 2 a form offered
};
PaintHeard g_paint;
int paintHeardControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code == 0x10A0F) {
        bool zero = block != nullptr;
        for (size_t i = 0; block && i < size; ++i) zero = zero && static_cast<const uint8_t*>(block)[i] == 0;
        g_paint.blocks.emplace_back(size, zero);
        g_paint.order.push_back(1);
    }
    return devForwardControl(ctx, code, block, size, n->next);
}
int paintHeardForm(VmContext*, void*, void*, void*, DeviceNode*) {
    g_paint.order.push_back(2);
    return VM_NOTHANDLED;
}
const DeviceDescriptor kPaintHeard = [] {
    DeviceDescriptor d{};
    d.name = "@paintheard";
    d.control = paintHeardControl;
    d.form = paintHeardForm;
    return d;
}();

TEST_F(DisclistTest, PaintColourControlsCarryTheRecordsFinalWord) {
    const std::string form = "/F << /FormType 1 /BBox [0 0 40 40] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0.2 setgray "
                             "0 0 30 20 rectfill } >> def F execform 50 30 translate F execform";
    const struct {
        const char* name;
        uint64_t arena;
        bool paintColour;
        std::vector<int> order;
        bool zero;
    } cases[] = {
        {"a paint colour from the arena", uint64_t(4) << 20, true, {1}, false},
        {"a paint colour spilled", 0, true, {1}, false},
        {"forms from the arena", uint64_t(4) << 20, false, {1, 2, 1, 2}, true},
        {"forms spilled", 0, false, {2, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disclistSetArenaBytes(c.arena);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kPaintHeard), 0);
        ASSERT_EQ(p.run("gsave 0 _disclist"), "");
        if (c.paintColour) {
            ASSERT_EQ(p.run("0.4 setgray"), "");
            ColourRecord colour = gsCurrent(p.ctx())->colour;
            ASSERT_EQ(devControl(p.ctx(), 0x10A0F, &colour, sizeof colour), 0);
            ASSERT_EQ(p.run("10 10 20 20 rectfill"), "");
        } else {
            ASSERT_EQ(p.run(form), "");
        }
        ASSERT_EQ(p.run("1 _disclist grestore"), "");
        g_paint = PaintHeard{};
        ASSERT_EQ(p.run("0 1 2 _disclist"), "");
        EXPECT_EQ(g_paint.order, c.order);
        for (const auto& [size, zero] : g_paint.blocks) {
            EXPECT_EQ(size, sizeof(DlPaintColourBlock));
            EXPECT_EQ(zero, c.zero);
        }
    }
}

// The band steps' playback starts each band under an empty parameter block
// and drops the screens' level patterns when the band's playback ends, after
// the devices below let go of what they made of them (control 1): a
// halftoned page plays as painted directly with no level pattern left in the
// cache, and a parameter block in force when the page is shown does not reach
// the band's marks.
int g_paramEntries = -1;
int paramsFill(VmContext* ctx, DeviceNode* n) {
    if (g_paramEntries < 0) {
        const ParamBlock* b = gsCurrent(ctx)->params;
        g_paramEntries = 0;
        for (int i = 0; b && i < 23; ++i) g_paramEntries += b->mask & (1u << i) ? 1 : 0;
    }
    return devForwardFill(ctx, n->next);
}
const DeviceDescriptor kParamsFill = [] {
    DeviceDescriptor d{};
    d.name = "@paramsfill";
    d.fill = paramsFill;
    return d;
}();

TEST_F(DisclistTest, BandStepsPlayEachBandUnderAnEmptyBlockAndDropTheLevelPatterns) {
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    const char* marks = "0.3 setgray 10 10 60 40 rectfill 0.7 setgray newpath 80 60 30 0 360 arc fill";
    const std::vector<std::string> want = directRows(key, marks);
    dropList();
    page.reset();
    BandPage p(key, kW, kH, 72, 16);
    ASSERT_EQ(devPush(p.ctx(), &kParamsFill), 0);
    for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
        if (!m->next) m->desc->form = nullptr;
    ASSERT_EQ(p.run(std::string("0 _disclist ") + marks), "");
    // A block with an entry in force when the page is shown.
    ASSERT_TRUE(gsSetParamCache(p.ctx(), 5, 16, 0));
    ASSERT_NE(gsCurrent(p.ctx())->params->mask & (1u << 5), 0u);
    StepDevice dev;
    dev.band = p.band();
    dev.width = p.width;
    dev.rows.assign(size_t(kH), std::string());
    g_step = &dev;
    g_paramEntries = -1;
    ASSERT_EQ(p.run("/show { 1 0 _bandshow } def show"), "");
    g_step = nullptr;
    EXPECT_TRUE(dev.rows == want);
    EXPECT_EQ(g_paramEntries, 0);
    GsState* gs = gsCurrent(p.ctx());
    const HalftoneScreen* s = htScreenForColourant(p.ctx(), gs->halftone, nameSystem(p.ctx(), SN_Gray));
    ASSERT_NE(s, nullptr);
    int levels = 0;
    for (const uint64_t* l : s->levels) levels += l != nullptr;
    EXPECT_EQ(levels, 0);
}

}  // namespace

// A restore that takes global memory back (control 7) and a new page's
// beginPage: a page list drops the page it holds and starts a new one in an
// arena of the size it had, and the devices below hear the call; a list
// that is playing is not dropped. Before, the list kept the old page's
// records (naming, after the restore, what it freed) and the devices below
// never heard control 7.
std::vector<int> g_below;  // control codes, -1 for beginPage
int belowControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code == 7) g_below.push_back(7);
    return devForwardControl(ctx, code, block, size, n->next);
}
int belowBeginPage(VmContext* ctx, DeviceNode* n) {
    g_below.push_back(-1);
    return devForwardBeginPage(ctx, n->next);
}
DeviceDescriptor makeBelow() {
    DeviceDescriptor d{};
    d.name = "@below";
    d.control = belowControl;
    d.beginPage = belowBeginPage;
    return d;
}
const DeviceDescriptor kBelow = makeBelow();

TEST_F(DisclistTest, ARestoreOfGlobalMemoryOrANewPageStartsThePageListAgain) {
    const struct {
        const char* name;
        int call;  // 7: control 7; -1: beginPage
        bool walking;
        uint64_t arena;
    } cases[] = {
        {"control 7", 7, false, uint64_t(4) << 20},
        {"control 7 without an arena", 7, false, 0},
        {"control 7 while the list plays", 7, true, uint64_t(4) << 20},
        {"beginPage", -1, false, 65536},
        {"beginPage while the list plays", -1, true, uint64_t(4) << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disclistSetArenaBytes(c.arena);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kBelow), 0);
        ASSERT_EQ(p.run(std::string("0 _disclist ") + kPages[0].program), "");
        DlistObject* before = chainList(p.ctx());
        ASSERT_NE(before, nullptr);
        ASSERT_GT(before->store.recordCount, 0);
        objAddRef(vmVal(&before->list));  // looked at after the call
        if (c.walking) dlistWalking(&before->list, 1);
        // Opened later, the lists take another size: a list started again keeps its own.
        disclistSetArenaBytes(12345 * 8);
        g_below.clear();
        if (c.call == 7) {
            EXPECT_EQ(devControl(p.ctx(), 7, nullptr, 0), 0);
        } else {
            EXPECT_EQ(devForwardBeginPage(p.ctx(), devHead(p.ctx())), 0);
        }
        EXPECT_EQ(g_below, std::vector<int>{c.call});
        DlistObject* after = chainList(p.ctx());
        ASSERT_NE(after, nullptr);
        if (c.walking) {
            EXPECT_EQ(after, before);
            EXPECT_GT(after->store.recordCount, 0);
            dlistWalking(&before->list, -1);
        } else {
            EXPECT_NE(after, before);
            EXPECT_EQ(after->store.recordCount, 0);
            EXPECT_EQ(after->store.arenaSize, c.arena);
            EXPECT_EQ(before->list.h.refs, 1) << "the node let go of the old list";
            // The new list records what follows, and an empty one is not made again.
            ASSERT_EQ(p.run("0 setgray 1 1 5 5 rectfill"), "");
            EXPECT_GT(after->store.recordCount, 0);
        }
        objRelease(p.ctx(), vmVal(&before->list));
        DlistObject* empty = nullptr;
        if (!c.walking) {
            ASSERT_EQ(p.run("1 _disclist 0 _disclist"), "");
            empty = chainList(p.ctx());
            EXPECT_EQ(devControl(p.ctx(), 7, nullptr, 0), 0);
            EXPECT_EQ(chainList(p.ctx()), empty);
        }
        ASSERT_EQ(p.run("1 _disclist"), "");
    }
}

// A PDF halftone with a UniqueID keeps its screen under that number (a
// negative screen id): recorded on a page list, its screens are written and
// played as every other halftone's, from the cache and from the list's cells
// once the cache has none. Before, the record named no screen for them and
// the marks under them played with none.
TEST_F(DisclistTest, PdfHalftonesOfAUniqueIdPlayUnderTheirScreens) {
    const char* program =
        "<< /HalftoneType 1 /Frequency 25 /Angle 30 /UniqueID 7 "
        "/SpotFunction { dup mul exch dup mul add 1 exch sub } >> sethalftone 0.3 setgray 70 20 60 60 rectfill "
        "<< /HalftoneType 3 /Width 4 /Height 4 /UniqueID 9 /Thresholds <102030405060708090A0B0C0D0E0F0FF> >> "
        "sethalftone 0.45 setgray 10 10 50 30 rectfill";
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    BandPage& d = newPage(key);
    gsCurrent(d.ctx())->stateFlags |= SF_PDF;
    ASSERT_EQ(d.run(program), "");
    const std::string want = d.image();
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        BandPage& p = newPage(key);
        gsCurrent(p.ctx())->stateFlags |= SF_PDF;
        ASSERT_EQ(p.run(std::string("gsave 0 _disclist ") + program + " 1 _disclist grestore"), "");
        int halftones = 0;
        eachRecord(p.ctx(), [&](const DlRec& rec) {
            if (rec.kind != DLR_HALFTONE) return;
            ++halftones;
            ASSERT_EQ(rec.halftone.head.count, 1);
            EXPECT_LT(rec.halftone.entries[0].screenId, 0);
            EXPECT_NE(rec.halftone.entries[0].screenId, INT32_MIN) << "the record names its screen";
        });
        EXPECT_EQ(halftones, 2);
        ASSERT_EQ(p.run("15 90 { pop } setscreen"), "");
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            if (pass) htCacheFreeAll(p.ctx());
            ASSERT_EQ(p.run("0 1 2 _disclist"), "");
            EXPECT_TRUE(p.image() == want);
        }
    }
}

// The chain's notices below 0x100 (memory low, clip saves, a form's query
// and the rest) reach the devices below a page list, recorded into nothing;
// before, the list answered them itself and the devices below, which free
// their caches when memory is low, never heard them.
std::vector<int> g_heardCodes;
int everyControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    g_heardCodes.push_back(code);
    return devForwardControl(ctx, code, block, size, n->next);
}
const DeviceDescriptor kEveryControl = [] {
    DeviceDescriptor d{};
    d.name = "@everycontrol";
    d.control = everyControl;
    return d;
}();

TEST_F(DisclistTest, NoticesOfTheLowRangeGoBelowAPageList) {
    for (int code : {0, 33, 34, 35, 37, 0x80, 0xFF}) {
        SCOPED_TRACE(code);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kEveryControl), 0);
        ASSERT_EQ(p.run("0 _disclist 0.5 setgray 10 10 20 20 rectfill"), "");
        const int32_t records = chainList(p.ctx())->store.recordCount;
        g_heardCodes.clear();
        uint64_t word = 64;
        EXPECT_EQ(devControl(p.ctx(), code, &word, sizeof word), 0);
        EXPECT_EQ(g_heardCodes, std::vector<int>{code});
        EXPECT_EQ(chainList(p.ctx())->store.recordCount, records);
        ASSERT_EQ(p.run("1 _disclist"), "");
    }
}

// A page list made from its params: an arena of its own sized by the
// context's budget (less the reserve and the first size, halved, in whole
// words) and shrunk by tenths while it cannot be had, the caller's memory,
// an arena of the size a caller gives, or none. A list that cannot be made
// leaves the node its list.
TEST_F(DisclistTest, APageListTakesTheArenaItsParamsGive) {
    alignas(16) static uint8_t lent[8200];
    const struct {
        const char* name;
        uint8_t options;
        int64_t budget;
        void* memory;
        uint64_t a, b;
        uint64_t ceiling;
        int error;
        uint64_t arena;
        bool isLent;
        uint64_t firstSize, secondSize, reserve;  // what the band steps split the memory by
    } cases[] = {
        {"own, the default reserve", DLCREATE_OWN_ARENA, 1000000, nullptr, 1001, 0, 0, 0, 491304, false, 0, 1000, 16384},
        {"own, a reserve of its own", DLCREATE_OWN_ARENA, 1000000, nullptr, 1001, 40003, 0, 0, 479496, false, 0, 1000, 40000},
        {"own, shrunk by tenths", DLCREATE_OWN_ARENA, 1000000, nullptr, 1001, 0, 300000, 0, 290088, false, 0, 1000, 16384},
        {"own, nothing above 16 KB", DLCREATE_OWN_ARENA, 1000000, nullptr, 1001, 0, 16000, E_VMerror, 0, false, 0, 0, 0},
        {"own, no budget", DLCREATE_OWN_ARENA, 0, nullptr, 1001, 0, 0, E_VMerror, 0, false, 0, 0, 0},
        {"own, a budget the reserve takes", DLCREATE_OWN_ARENA, 17000, nullptr, 1001, 0, 0, E_VMerror, 0, false, 0, 0, 0},
        {"the caller's memory", 0, 0, lent, 8197, 0, 0, 0, 8192, true, 8192, 2000000, 16384},
        {"a size the caller gives", 0, 0, nullptr, 65536, 0, 0, 0, 65536, false, 65536, 2000000, 16384},
        {"a second size the caller gives", 0, 0, nullptr, 65536, 300007, 0, 0, 65536, false, 65536, 300000, 16384},
        {"no arena", 0, 0, nullptr, 0, 0, 0, 0, 0, false, 0, 2000000, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& p = newPage();
        ASSERT_EQ(p.run("0 _disclist"), "");
        DeviceNode* node = devHead(p.ctx());
        ASSERT_STREQ(node->desc->name, "@disclist");
        DlistObject* before = chainList(p.ctx());
        ASSERT_NE(before, nullptr);
        objAddRef(vmVal(&before->list));
        const int64_t budget = p.ctx()->pools.renderBudget;
        p.ctx()->pools.renderBudget = c.budget;
        dlStoreSetArenaCeilingForTests(c.ceiling);
        const DlCreateParams params{"@disclist", c.memory, 0, c.options, c.a, c.b};
        const int e = dlCreate(p.ctx(), node, &params);
        dlStoreSetArenaCeilingForTests(0);
        p.ctx()->pools.renderBudget = budget;
        EXPECT_EQ(e, c.error);
        DlistObject* after = chainList(p.ctx());
        ASSERT_NE(after, nullptr);
        if (c.error) {
            EXPECT_EQ(after, before);
            EXPECT_EQ(before->list.h.refs, 2);
        } else {
            EXPECT_NE(after, before);
            EXPECT_EQ(before->list.h.refs, 1) << "the node let go of the old list";
            EXPECT_EQ(after->store.arenaSize, c.arena);
            EXPECT_EQ(after->store.firstSize, c.firstSize);
            EXPECT_EQ(after->store.secondSize, c.secondSize);
            EXPECT_EQ(after->store.reserve, c.reserve);
            EXPECT_EQ(after->store.block != nullptr, c.arena != 0);
            EXPECT_EQ(after->store.block == lent, c.isLent);
            EXPECT_EQ(after->store.lentSize, c.isLent ? c.arena : 0);
            EXPECT_EQ(after->store.records.open != 0, c.arena == 0) << "no arena: records spill from the start";
            ASSERT_NE(after->name, nullptr);
            EXPECT_STREQ(after->name, "@disclist");
            EXPECT_GE(after->pageId, 0);
            // The list records the page.
            ASSERT_EQ(p.run("0 setgray 1 1 5 5 rectfill"), "");
            EXPECT_GT(after->store.recordCount, 0);
        }
        objRelease(p.ctx(), vmVal(&before->list));
        ASSERT_EQ(p.run("1 _disclist"), "");
    }
}

// A halftone set while its screen is gone from the cache paints with no
// screen: painted directly, its mark fails as the painter finds none. Its
// record names none for that component, so the band plays the mark the same
// way; a record left out would play it under the halftone before it.
TEST_F(DisclistTest, AHalftoneWithoutItsScreenPlaysAsItPainted) {
    const std::string first =
        "20 30 { dup mul exch dup mul add 1 exch sub } setscreen 0.4 setgray 10 10 40 40 rectfill";
    const std::string second = "<< /HalftoneType 3 /Width 4 /Height 4 "
                               "/Thresholds <102030405060708090A0B0C0D0E0F0FF> >> sethalftone";
    const std::string mark = "0.4 setgray 60 20 50 50 rectfill";
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    BandPage& d = newPage(key);
    ASSERT_EQ(d.run(first + " " + second), "");
    htCacheFreeAll(d.ctx());
    const std::string directError = d.run(mark);
    const std::string want = d.image();
    BandPage& under = newPage(key);
    ASSERT_EQ(under.run(first + " " + mark), "");
    const std::string underFirst = under.image();
    ASSERT_FALSE(underFirst == want) << "the fixture tells the two halftones apart";
    for (uint64_t arena : {uint64_t(4) << 20, uint64_t(0)}) {
        SCOPED_TRACE(arena);
        disclistSetArenaBytes(arena);
        BandPage& p = newPage(key);
        ASSERT_EQ(p.run("gsave 0 _disclist " + first + " " + second), "");
        htCacheFreeAll(p.ctx());
        ASSERT_EQ(p.run(mark + " 1 _disclist grestore"), "");
        EXPECT_EQ(p.run("15 90 { pop } setscreen 0 1 2 _disclist"), directError);
        EXPECT_TRUE(p.image() == want);
        EXPECT_FALSE(p.image() == underFirst) << "the mark did not play under the halftone before";
    }
}

// A page list's copy continues it: the marks recorded into the copy after the
// source's play after them, as the page painted directly, whether the
// source's records lie in its arena or its spill files and wherever the
// copy keeps them. The copy compares with the state the source's records
// leave in force (a stroke in the default line width after thin lines, the
// copy opened under the default, is recorded with its width). A source holding image rows in its arena is not
// copied, and the destination keeps its list.
TEST_F(DisclistTest, ACopyOfAPageListContinuesIt) {
    const std::string thin = "gsave 0 setgray 3 setlinewidth [9 4] 0 setdash newpath 10 10 moveto 140 90 lineto stroke "
                             "[] 0 setdash 0 setlinewidth newpath 5 50 moveto 145 52 lineto stroke grestore";
    const std::string plain = "0 setgray 1 setlinewidth 0 setlinecap newpath 10 30 moveto 140 35 lineto stroke " +
                              std::string(kPages[0].program);
    const std::string images = kPages[3].program;
    const uint64_t big = uint64_t(4) << 20;
    const struct {
        const char* name;
        uint64_t sourceArena, copyArena;
        std::string first, rest;
        int error;
    } cases[] = {
        {"records in the arena", big, big, thin, plain, 0},
        {"records in the arena, a copy of a small arena", big, 256, thin, plain, 0},
        {"spilled records and images", 0, 0, images + " " + thin, plain, 0},
        {"spilled records into an arena", 0, big, images + " " + thin, plain, 0},
        {"image rows in the arena", big, big, images, plain, E_limitcheck},
    };
    dlistSetRowSources(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& d = newPage();
        ASSERT_EQ(d.run(c.first + " " + c.rest), "");
        const std::string want = d.image();
        BandPage& p = newPage();
        disclistSetArenaBytes(c.sourceArena);
        ASSERT_EQ(p.run("0 _disclist " + c.first), "");
        disclistSetArenaBytes(c.copyArena);
        ASSERT_EQ(p.run("0 _disclist"), "");
        DeviceNode* top = devHead(p.ctx());
        DeviceNode* source = top->next;
        ASSERT_STREQ(source->desc->name, "@disclist");
        void* before = top->priv;
        ASSERT_NE(top->desc->copyState, nullptr);
        EXPECT_EQ(top->desc->copyState(p.ctx(), 0, source, top), c.error);
        if (c.error) {
            EXPECT_EQ(top->priv, before);
            EXPECT_EQ(static_cast<DlistObject*>(top->priv)->store.recordCount, 0);
        } else {
            const auto* copy = static_cast<const DlistObject*>(top->priv);
            const auto* from = static_cast<const DlistObject*>(source->priv);
            EXPECT_NE(top->priv, before);
            EXPECT_EQ(copy->store.recordCount, from->store.recordCount);
            EXPECT_EQ(copy->store.accountedSize, from->store.accountedSize);
            EXPECT_EQ(copy->store.keptCount, from->store.keptCount);
        }
        ASSERT_EQ(p.run(c.rest), "");
        // The copy alone is played: the source leaves the chain first.
        ASSERT_EQ(p.run("1 _disclist"), "");
        DlList* l = nullptr;
        ASSERT_EQ(devControl(p.ctx(), 0x10002, &l, sizeof l), 0);
        ASSERT_NE(l, nullptr);
        objRelease(p.ctx(), vmVal(l));
        ASSERT_EQ(devPop(p.ctx()), 0);
        if (c.error) continue;
        ASSERT_EQ(p.run("0 1 2 _disclist"), "");
        EXPECT_TRUE(p.image() == want);
    }
    dlistSetRowSources(true);
    disclistSetArenaBytes(big);
}
