// "@dlist" recording PostScript marks into its store and replaying them
// through the test page device: the replayed page is the page the same marks
// paint directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "bandpage.h"
#include "dlist.h"
#include "filters.h"
#include "fonts.h"
#include "formsprivate.h"
#include "graphics.h"
#include "screen.h"
#include "vmsysnamesidx.h"

namespace {

using rastertest::BandPage;

// The list of the last "1 _dlist" (one reference), released by the fixture.
DlList* g_list = nullptr;

constexpr int kTestControl = 0x12345;

// n _dlist: 0 pushes "@dlist" on the chain; 1 takes its object and pops it;
// 2 replays the object at the current matrix and pushes the replay's answer
// (2: it plays, 0: not at this placement, 10: nothing visible).
int opDlist(VmContext* ctx, VmOperator*) {
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsInt(v)) return E_typecheck;
    const int what = vmIntOf(v);
    vmPop(ctx, 1);
    switch (what) {
    case 0: return devPush(ctx, &kDevDList);
    case 1: {
        DlList* l = nullptr;
        if (int e = devControl(ctx, 0x10002, &l, sizeof l)) return e;
        if (!l) return E_undefined;
        if (g_list) objRelease(ctx, vmVal(g_list));
        g_list = l;
        return devPop(ctx);
    }
    case 2: {
        if (!g_list) return E_undefined;
        GsStrokeParams placement;
        dlRecPlacement(ctx, &placement, gsCurrent(ctx)->sp.dm);
        const int r = g_list->replay(ctx, g_list, &g_list->base, &placement, nullptr, devHead(ctx));
        if (r != 0 && r != VM_PUSHED && r != VM_NOTHANDLED) return r;
        if (int e = vmPush(ctx, vmInt(r))) return e;
        return r == VM_PUSHED ? VM_PUSHED : 0;
    }
    case 3: {
        // A pattern instance: its recorded list becomes the list to replay.
        PatternRecord* p = patternOf(vmArg(ctx, 0));
        if (!p || !p->tiling.list) return E_typecheck;
        vmPop(ctx, 1);
        if (g_list) objRelease(ctx, vmVal(g_list));
        g_list = p->tiling.list;
        objAddRef(vmVal(g_list));
        return 0;
    }
    case 4: {
        // A clip restore of every clip save of the level (kind 15, n = 0),
        // into the list being recorded.
        DeviceNode* n = devHead(ctx);
        while (n && !(n->desc && n->desc->name && std::strcmp(n->desc->name, kDevDList.name) == 0)) n = n->next;
        if (!n || !n->priv) return E_undefined;
        return dlRecWriteClipRestore(ctx, &static_cast<DlistObject*>(n->priv)->store, 0);
    }
    case 5:
        // A control of the test's own, recorded as a control record.
        return devControl(ctx, kTestControl, nullptr, 0);
    case 6: {
        // A stroke-parameter record whose one change is the overprint bit.
        DeviceNode* n = devHead(ctx);
        while (n && !(n->desc && n->desc->name && std::strcmp(n->desc->name, kDevDList.name) == 0)) n = n->next;
        if (!n || !n->priv) return E_undefined;
        GsState* gs = gsCurrent(ctx);
        GsStrokeParams sp = gs->sp;
        sp.paintFlags ^= PF_OVERPRINT;
        return dlRecWriteStrokeParams(ctx, &static_cast<DlistObject*>(n->priv)->store, 0x1, &sp, gs->dash);
    }
    default: return E_rangecheck;
    }
}

constexpr int32_t kW = 160, kH = 120;

class DlistTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gfxtest::registerOnce();
        filterInstall();
        fontsRegister();
        formsRegister();
        dlistRegister();
        vmRegisterNamedOperator("_dlist", opDlist);
    }
    void TearDown() override { dropList(); }
    void dropList() {
        if (g_list && page) objRelease(page->ctx(), vmVal(g_list));
        g_list = nullptr;
    }
    BandPage& newPage(uint32_t key = bandKey(8, BR_ONE) | 2) {
        dropList();
        page = std::make_unique<BandPage>(key, kW, kH, 72);
        // The page device paints forms through the chain instead of taking them whole.
        for (DeviceNode* m = devHead(page->ctx()); m; m = m->next)
            if (!m->next) m->desc->form = nullptr;
        return *page;
    }
    // The page the program paints directly.
    std::string direct(const std::string& program) {
        BandPage& p = newPage();
        EXPECT_EQ(p.run(program), "") << program;
        return p.image();
    }
    // The program recorded through "@dlist", then the page its replay paints
    // after `before` (the answer of the replay left on the stack is checked).
    std::string replayed(const std::string& program, const std::string& before = "", const char* answer = "2") {
        BandPage& p = newPage();
        EXPECT_EQ(p.run("gsave 0 _dlist " + program + " 1 _dlist grestore"), "") << program;
        EXPECT_EQ(p.run(before + " 2 _dlist"), "") << program;
        EXPECT_EQ(p.run("/answer exch def"), "");
        EXPECT_EQ(p.run("answer " + std::string(answer) + " ne { /answerwrong } if"), "") << program;
        return p.image();
    }
    // The kinds of the records of the last list, in order.
    std::string kinds() {
        DlistObject* o = dlistOf(g_list);
        if (!o) return "none";
        VmContext* ctx = page->ctx();
        DlRecReader r;
        if (dlRecReaderOpen(ctx, &o->store, &r, false)) return "error";
        std::string out;
        for (;;) {
            DlRec rec;
            const int e = dlRecNext(ctx, &r, &rec);
            if (e == 1) break;
            if (e) {
                out += "error";
                break;
            }
            if (!out.empty()) out += " ";
            out += std::to_string(rec.kind);
        }
        dlRecReaderClose(ctx, &r);
        return out;
    }
    std::unique_ptr<BandPage> page;
};

const struct {
    const char* name;
    const char* program;
} kPrograms[] = {
    {"fills", "0.3 setgray 10 10 60 40 rectfill 0.7 setgray newpath 80 60 30 0 360 arc fill "
              "0 setgray newpath 5 100 moveto 150 110 lineto 60 5 lineto closepath eofill"},
    {"strokes", "0 setgray 3 setlinewidth [9 4] 0 setdash newpath 10 10 moveto 140 100 lineto 140 20 lineto stroke "
                "[] 0 setdash 1 setlinecap 6 setlinewidth newpath 20 100 moveto 120 50 lineto stroke "
                "0.5 setgray newpath 30 30 moveto 30 30 lineto stroke"},
    {"clips", "gsave newpath 80 60 50 0 360 arc clip 0.1 setgray 0 0 160 120 rectfill grestore "
              "gsave 10 10 40 40 rectclip 0.6 setgray newpath 0 0 moveto 160 120 lineto 0 120 lineto fill grestore "
              "0.4 setgray 100 5 50 20 rectfill"},
    {"nested clips", "gsave 10 10 120 90 rectclip gsave 40 0 40 120 rectclip 0.2 setgray 0 0 160 120 rectfill grestore "
                     "0.8 setgray 0 50 160 10 rectfill grestore 0.5 setgray 150 0 10 120 rectfill"},
    {"colours", "1 0 0 setrgbcolor 10 10 50 50 rectfill 0 0 1 0 setcmykcolor 70 10 50 50 rectfill "
                "0.2 0.8 0.4 setrgbcolor 10 70 100 30 rectfill"},
    {"image masks", "/m <F0F00F0FAAAA5555FF00FF00C3C33C3C> def 0 setgray "
                    "gsave 10 10 translate 60 40 scale 16 8 true [16 0 0 8 0 0] {m} imagemask grestore "
                    "gsave 80 20 translate 30 rotate 50 40 scale 0.4 setgray 16 8 false [16 0 0 -8 0 8] {m} imagemask grestore"},
    {"sampled images", "gsave 10 10 translate 70 50 scale 4 3 8 [4 0 0 3 0 0] <004080C0FF80402000FFFF00> image grestore "
                       "gsave 90 20 translate 60 60 scale 2 2 8 [2 0 0 2 0 0] <FF000000FF000000FFFFFF00> false 3 colorimage grestore"},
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
    {"text", "/Times-Roman findfont 30 scalefont setfont 0 setgray 10 60 moveto (Lists) show "
             "/Helvetica findfont 14 scalefont setfont 10 20 moveto (abc) show"},
};

TEST_F(DlistTest, ReplayPaintsThePageTheMarksPaintDirectly) {
    for (const auto& c : kPrograms) {
        SCOPED_TRACE(c.name);
        const std::string a = direct(c.program);
        const std::string b = replayed(c.program);
        EXPECT_TRUE(a == b);
        // The page was painted at all.
        EXPECT_TRUE(a != direct(""));
    }
}

// The colour keys of a keyed image travel in its record (the replay above
// paints it): both images keyed, the second with ranges.
TEST_F(DlistTest, ColourKeysTravelWithTheirImage) {
    const char* program = nullptr;
    for (const auto& p : kPrograms)
        if (std::string(p.name) == "colour keys") program = p.program;
    ASSERT_NE(program, nullptr);
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist " + std::string(program) + " 1 _dlist grestore"), "");
    DlistObject* o = dlistOf(g_list);
    ASSERT_NE(o, nullptr);
    VmContext* ctx = p.ctx();
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(ctx, &o->store, &r, false), 0);
    std::string keys;
    for (DlRec rec; dlRecNext(ctx, &r, &rec) == 0;) {
        if (rec.kind != DLR_IMAGE) continue;
        EXPECT_EQ(rec.image.kind, 2);
        keys += rec.image.hasKey ? "key" : "none";
        if (rec.image.hasKeyRange)
            for (int c = 0; c < 3; ++c) keys += " " + std::to_string(rec.image.key[c]) + "+" + std::to_string(rec.image.keyRange[c]);
        keys += ";";
    }
    dlRecReaderClose(ctx, &r);
    EXPECT_EQ(keys, "key;key 250+5 0+9 0+9;");
}

TEST_F(DlistTest, ReplayAtATranslationMovesByWholePixels) {
    // Device space runs downwards here: a user translation of (10.5, 3.5) is
    // the device translation (10.5, -3.5), played at the offset (11, -4).
    const char* marks = "0.2 setgray 20 20 30 20 rectfill 0 setgray 2 setlinewidth newpath 10 60 moveto 90 90 lineto stroke";
    const std::string moved = replayed(marks, "10.5 3.5 translate");
    EXPECT_TRUE(moved == direct(std::string("11 4 translate ") + marks));
    EXPECT_TRUE(moved != direct(marks));
    // Under half a pixel the list plays where it was recorded.
    EXPECT_TRUE(replayed(marks, "0.4 -0.4 translate") == direct(marks));
}

TEST_F(DlistTest, ListIsNotReplayedUnderOtherStrokeParameters) {
    const char* marks = "0 setgray 2 setlinewidth newpath 10 60 moveto 90 90 lineto stroke";
    const std::string blank = direct("");
    EXPECT_TRUE(replayed(marks, "5 setlinewidth", "0") == blank);
    // A list without strokes does not depend on the line width.
    EXPECT_TRUE(replayed("10 10 40 40 rectfill", "5 setlinewidth") == direct("10 10 40 40 rectfill"));
}

TEST_F(DlistTest, RecorderWritesOnlyWhatChanged) {
    struct Case {
        const char* program;
        const char* kinds;
    } cases[] = {
        // One colour for two fills of one path; the second fill repeats the path.
        {"0.5 setgray newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath gsave fill grestore fill", "1 5 6"},
        // The colour is written in front of the fill, not of the clip.
        {"0.5 setgray 0 0 100 100 rectclip 10 10 20 20 rectfill", "5 1 5"},
        // A zero-length stroke with round caps is a dot, a single segment a line.
        {"0 setgray 1 setlinecap newpath 10 10 moveto 10 10 lineto stroke newpath 10 10 moveto 50 5 lineto stroke",
         "1 11 13 14"},
        // The same colour set again is not written again, unless it is a DeviceN colour.
        {"0.5 setgray newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath gsave fill grestore "
         "0.5 setgray fill", "1 5 6"},
        {"[/DeviceN [/Cyan /Magenta] /DeviceCMYK { 0 0 } ] setcolorspace 0.5 0.2 setcolor "
         "newpath 10 10 moveto 50 10 lineto 30 40 lineto closepath gsave fill grestore 0.5 0.2 setcolor fill",
         "1 5 1 6"},
        // Nothing is written under an empty clip.
        {"newpath 0 0 moveto clip newpath 10 10 20 20 rectfill", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        BandPage& p = newPage();
        ASSERT_EQ(p.run("gsave 0 _dlist " + std::string(c.program) + " 1 _dlist grestore"), "");
        EXPECT_EQ(kinds(), c.kinds);
    }
}

// What the list keeps of a colour outlives the page's restore, which
// reclaims local objects whatever references they have: the spaces and
// DeviceN attributes it holds are global copies.
TEST_F(DlistTest, KeptColoursAreGlobal) {
    const char* cases[] = {
        "[/DeviceN [/A /B] /DeviceRGB {pop pop 0 0 1} << /Subtype /NChannel /Colorants << >> >>] setcolorspace "
        "1 0 setcolor 10 10 20 20 rectfill",
        "[/Indexed [/DeviceN [/A] /DeviceRGB {pop 0 0 1} << /Colorants << >> >>] 1 <00ff>] setcolorspace "
        "1 setcolor 10 10 20 20 rectfill",
        "[/Indexed /DeviceRGB 1 <00ff00ff0000>] setcolorspace 1 setcolor 10 10 20 20 rectfill",
        "[/Separation /Spot /DeviceRGB {dup dup}] setcolorspace 1 setcolor 10 10 20 20 rectfill",
        // A process colorant of the page: the image keeps its DeviceN space (a spot would go through its alternate).
        "[/DeviceN [/Red] /DeviceGray {pop 0} << /Colorants << >> >>] setcolorspace 10 10 translate 2 2 scale "
        "<< /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 1 0 0] "
        "/DataSource <00ff> >> image",
    };
    for (const char* program : cases) {
        SCOPED_TRACE(program);
        BandPage& p = newPage();
        ASSERT_EQ(p.run(std::string("gsave 0 _dlist ") + program + " 1 _dlist grestore"), "");
        DlistObject* o = dlistOf(g_list);
        ASSERT_NE(o, nullptr);
        int heap = 0;
        for (int32_t i = 0; i < o->store.keptCount; ++i) {
            const VmValue v = o->store.kept[i];
            heap += vmIsHeap(v) ? 1 : 0;
            EXPECT_TRUE(vmObjIsGlobal(v)) << "kept object " << i << " of type " << int(vmObj(v)->type);
        }
        EXPECT_GE(heap, 1);
    }
}

TEST_F(DlistTest, ControlsAreRecordedOrPassedOn) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist"), "");
    uint32_t word = 7;
    EXPECT_EQ(devControl(p.ctx(), 0x10507, &word, sizeof word), 0);
    devControl(p.ctx(), 0x10506, &word, sizeof word);  // the page device's answer
    ASSERT_EQ(p.run("1 _dlist grestore"), "");
    EXPECT_EQ(kinds(), "25");
}

// A device below that answers the chain's queries with its own word.
int g_queriesSeen = 0;
int answersQueries(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code != 0x10601 && code != 0x10605 && code != 0x14022 && code != kTestControl)
        return devForwardControl(ctx, code, block, size, n->next);
    ++g_queriesSeen;
    if (block && size >= 4) *static_cast<uint32_t*>(block) = 0x5A;
    return 0;
}
const DeviceDescriptor kAnswersQueries = [] {
    DeviceDescriptor d{};
    d.name = "@answersqueries";
    d.control = answersQueries;
    return d;
}();

// Queries go to the devices below and come back with their answer (nothing
// recorded); a display-list break writes its marker ahead of its record.
TEST_F(DlistTest, ControlCodesByTheirTable) {
    struct Case {
        int code;
        int queried;
        const char* kinds;
    } cases[] = {
        {0x10601, 1, ""},
        {0x10605, 1, ""},
        {0x14022, 1, ""},
        {0x10A12, 0, "25"},  // recorded, not passed down with the rest of its group
        {0x10103, 0, "26 25"},
        {0x10507, 0, "25"},
        {0x10203, 0, ""},  // answered and ignored
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.code);
        BandPage& p = newPage();
        ASSERT_EQ(devPush(p.ctx(), &kAnswersQueries), 0);
        ASSERT_EQ(p.run("gsave 0 _dlist"), "");
        g_queriesSeen = 0;
        uint32_t word = 0;
        EXPECT_EQ(devControl(p.ctx(), k.code, &word, sizeof word), 0);
        EXPECT_EQ(g_queriesSeen, k.queried);
        EXPECT_EQ(word, k.queried ? 0x5Au : 0u);
        ASSERT_EQ(p.run("1 _dlist grestore"), "");
        EXPECT_EQ(kinds(), k.kinds);
    }
    // The marker plays as nothing: the page of a break is the page without it.
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist 0.5 setgray 10 10 20 20 rectfill displaylistbreak 30 30 20 20 rectfill "
                    "1 _dlist grestore"),
              "");
    EXPECT_EQ(kinds(), "1 5 26 25 5");
}

// Control 0x14007 asks for the image after it to play whole in every band:
// that image's record says so, the next image's does not.
TEST_F(DlistTest, TheImageAfterControl14007PlaysUnculled) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist"), "");
    EXPECT_EQ(devControl(p.ctx(), 0x14007, nullptr, 0), 0);
    const char* mask = "gsave 10 10 translate 60 40 scale 16 2 true [16 0 0 2 0 0] <F0F00F0FAAAA5555> imagemask grestore ";
    ASSERT_EQ(p.run(std::string("0 setgray ") + mask + mask + "1 _dlist grestore"), "");
    DlistObject* o = dlistOf(g_list);
    ASSERT_NE(o, nullptr);
    VmContext* ctx = p.ctx();
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(ctx, &o->store, &r, false), 0);
    std::string seen;
    for (DlRec rec; dlRecNext(ctx, &r, &rec) == 0;)
        if (rec.kind == DLR_IMAGE) seen += rec.image.unculled ? "whole " : "culled ";
    dlRecReaderClose(ctx, &r);
    EXPECT_EQ(seen, "whole culled ");
    EXPECT_EQ(o->store.flags & DLIST_UNCULLED, 0u);
    // Played, both paint as recorded.
    EXPECT_TRUE(replayed(std::string("0 setgray ") + mask) == direct(std::string("0 setgray ") + mask));
}

// A glyph run whose masks cover nothing writes its colour but no glyphs; a
// paint colour (control 0x10A0F) that is a pattern colour travels as no colour.
TEST_F(DlistTest, EmptyGlyphRunsAndPatternPaintColours) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist 0.5 setgray"), "");
    VmContext* c = p.ctx();
    auto* o = static_cast<DlistObject*>(devHead(c)->priv);
    ASSERT_NE(o, nullptr);
    CachedGlyph empty{};
    empty.width = 0;
    empty.height = 9;
    const GlyphPlacement run[2] = {{10, 20, nullptr}, {30, 20, &empty}};
    EXPECT_EQ(devForwardGlyphMasks(c, run, 2, devHead(c)), 0);
    EXPECT_EQ(o->store.recordCount, 1);
    ColourRecord pattern = gsCurrent(c)->colour;
    pattern.family |= FAM_PATTERN;
    EXPECT_EQ(devControl(c, 0x10A0F, &pattern, sizeof pattern), 0);
    ColourRecord gray = gsCurrent(c)->colour;
    EXPECT_EQ(devControl(c, 0x10A0F, &gray, sizeof gray), 0);
    // The call's word after the colour: its byte ends the record, sign-extended.
    struct {
        ColourRecord colour;
        uint64_t word;
    } withWord{gray, 0xFE};
    EXPECT_EQ(devControl(c, 0x10A0F, &withWord, sizeof withWord), 0);
    ASSERT_EQ(p.run("1 _dlist grestore"), "");
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(c, &o->store, &r, false), 0);
    std::string seen;
    for (DlRec rec; dlRecNext(c, &r, &rec) == 0;)
        seen += std::to_string(rec.kind) + (rec.kind == DLR_PAINTCOLOUR && rec.hasColour ? "+" : "") +
                (rec.kind == DLR_PAINTCOLOUR && rec.argument ? std::to_string(int32_t(rec.argument)) : "") + " ";
    dlRecReaderClose(c, &r);
    EXPECT_EQ(seen, "1 27 27+ 27+-2 ");
}

// While a band walk plays the list, its state calls are the devices' below:
// nothing of them is recorded.
TEST_F(DlistTest, StateCallsWhileTheListPlaysGoBelow) {
    BandPage& p = newPage();
    ASSERT_EQ(devPush(p.ctx(), &kAnswersQueries), 0);
    ASSERT_EQ(p.run("gsave 0 _dlist 0.5 setgray 10 10 20 20 rectfill"), "");
    VmContext* c = p.ctx();
    DeviceNode* n = devHead(c);
    auto* o = static_cast<DlistObject*>(n->priv);
    ASSERT_NE(o, nullptr);
    const int32_t records = o->store.recordCount;
    dlistWalking(&o->list, 1);
    GsState* gs = gsCurrent(c);
    gs->sp.paintFlags ^= PF_OVERPRINT;
    EXPECT_EQ(devSetOverprint(c), 0);
    EXPECT_EQ(devForwardSetTransfer(c, 1, n), 0);
    EXPECT_EQ(devForwardSaveRestore(c, 3, n), 0);
    g_queriesSeen = 0;
    uint32_t word = 0;
    EXPECT_EQ(devForwardControl(c, kTestControl, &word, sizeof word, n), 0);  // to the device below
    EXPECT_EQ(devForwardControl(c, 0x12016, &word, sizeof word, n), 0);       // ignored while it plays
    EXPECT_EQ(g_queriesSeen, 1);
    EXPECT_EQ(o->store.recordCount, records);
    dlistWalking(&o->list, -1);
    // Recording again: the overprint change is the page's.
    EXPECT_EQ(devSetOverprint(c), 0);
    EXPECT_EQ(o->store.recordCount, records + 1);
    gs->sp.paintFlags ^= PF_OVERPRINT;
    // The list's own calls still answer while it plays: its owner takes it at the page's end.
    dlistWalking(&o->list, 1);
    DlList* taken = nullptr;
    EXPECT_EQ(devForwardControl(c, 0x10002, &taken, sizeof taken, n), 0);
    EXPECT_EQ(taken, &o->list);
    dlistWalking(&o->list, -1);
    ASSERT_NE(taken, nullptr);
    g_list = taken;
    ASSERT_EQ(devPop(c), 0);
    ASSERT_EQ(p.run("grestore"), "");
}

// Transfers seen by the device below at a set-transfer call: whether all were none.
std::string g_transfersSeen;
int seeTransfers(VmContext* ctx, int change, DeviceNode* n) {
    const GsState* gs = gsCurrent(ctx);
    bool none = gs->blackGen == VM_NULL && gs->ucr == VM_NULL;
    for (VmValue v : gs->transfer) none = none && v == VM_NULL;
    g_transfersSeen += none ? "none " : "some ";
    return devForwardSetTransfer(ctx, change, n->next);
}
const DeviceDescriptor kSeeTransfers = [] {
    DeviceDescriptor d{};
    d.name = "@seetransfers";
    d.setTransfer = seeTransfers;
    return d;
}();

// A state without transfers is recorded as the bare transfer header, and
// played, leaves the state without transfers.
TEST_F(DlistTest, NoTransfersIsTheBareHeaderAndPlaysAsNone) {
    BandPage& p = newPage();
    VmContext* c = p.ctx();
    ASSERT_EQ(devPush(c, &kSeeTransfers), 0);
    ASSERT_EQ(p.run("gsave 0 _dlist"), "");
    GsState* gs = gsCurrent(c);
    VmValue* slots[6] = {&gs->transfer[0], &gs->transfer[1], &gs->transfer[2], &gs->transfer[3], &gs->blackGen, &gs->ucr};
    VmValue held[6];
    for (int i = 0; i < 6; ++i) {
        held[i] = *slots[i];
        *slots[i] = VM_NULL;
    }
    auto* o = static_cast<DlistObject*>(devHead(c)->priv);
    const int64_t before = o->store.accountedSize;
    EXPECT_EQ(devForwardSetTransfer(c, 1, devHead(c)), 0);
    EXPECT_EQ(o->store.accountedSize - before, 4);
    for (int i = 0; i < 6; ++i) *slots[i] = held[i];
    ASSERT_EQ(p.run("0.5 setgray 10 10 20 20 rectfill 1 _dlist grestore"), "");
    EXPECT_EQ(kinds(), "4 1 5");
    g_transfersSeen.clear();
    ASSERT_EQ(p.run("gsave 2 _dlist pop grestore"), "");
    EXPECT_EQ(g_transfersSeen.substr(0, 5), "none ");
}

// A halftone set without a halftone in the state marks nothing in the list.
TEST_F(DlistTest, HalftoneContentOnlyWithAHalftone) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist"), "");
    VmContext* c = p.ctx();
    auto* o = static_cast<DlistObject*>(devHead(c)->priv);
    ASSERT_NE(o, nullptr);
    GsState* gs = gsCurrent(c);
    const VmValue held = gs->halftone;
    gs->halftone = VmValue(0);
    EXPECT_EQ(devForwardSetHalftone(c, 1, devHead(c)), 0);
    EXPECT_EQ(o->list.content & DLC_HALFTONE, 0u);
    EXPECT_EQ(o->store.flags & DLIST_HALFTONEPENDING, 0u);
    gs->halftone = held;
    EXPECT_EQ(devForwardSetHalftone(c, 1, devHead(c)), 0);
    EXPECT_NE(o->list.content & DLC_HALFTONE, 0u);
    EXPECT_NE(o->store.flags & DLIST_HALFTONEPENDING, 0u);
    ASSERT_EQ(p.run("1 _dlist grestore"), "");
}

TEST_F(DlistTest, EraseFillLeavesTheBoxEmpty) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist 0.5 setgray 10 10 20 20 rectfill"), "");
    VmContext* c = p.ctx();
    GsState* gs = gsCurrent(c);
    DlList* l = static_cast<DlList*>(devHead(c)->priv);
    ASSERT_NE(l, nullptr);
    EXPECT_LT(l->bbox[0], l->bbox[2]);
    // The erase colour (marked by its colorant name) filling the page.
    const VmValue saved = gs->colour.colorantName;
    gs->colour.colorantName = VM_EMPTY;
    auto* o = static_cast<DlistObject*>(devHead(c)->priv);
    const int32_t before = o->store.recordCount;
    ASSERT_EQ(devSetColour(c, 0), 0);
    // Written when it is set, not held for the fill.
    EXPECT_EQ(o->store.recordCount, before + 1);
    const VmValue page = pathNewRect(c, 0, 0, float(kW), float(kH));
    ASSERT_FALSE(vmIsCode(page));
    EXPECT_EQ(devForwardSetPathOrShape(c, pathOf(page), 0, devHead(c)), 0);
    EXPECT_EQ(devFillCurrent(c), 0);
    pathRelease(c, pathOf(page));
    gs->colour.colorantName = saved;
    ASSERT_EQ(devSetColour(c, 0), 0);  // as the erase gives the colour back
    EXPECT_GT(l->bbox[0], l->bbox[2]);
    EXPECT_EQ(l->bbox[0], kEraseBoxMin);
    EXPECT_EQ(l->bbox[1], kEraseBoxMin);
    EXPECT_EQ(l->bbox[2], -kEraseBoxMin);
    EXPECT_EQ(l->bbox[3], -kEraseBoxMin);
    // The colour after the erase colour is written at once too.
    EXPECT_EQ(o->store.recordCount, before + 3);
    // A mark after it counts again, and the erase colour was written as a colour of its own.
    ASSERT_EQ(p.run("0.5 setgray 40 40 5 5 rectfill 1 _dlist grestore"), "");
    EXPECT_LT(g_list->bbox[0], g_list->bbox[2]);
    EXPECT_EQ(kinds(), "1 5 1 5 1 5");
}

TEST_F(DlistTest, SecondImageBeginBeforeTheEndIsUndefined) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist"), "");
    VmContext* c = p.ctx();
    ImageRecord im{};
    im.kind = 0;
    im.bitsPerComponent = 1;
    im.components = 1;
    im.width[0] = 8;
    im.rows[0] = 2;
    const float m[6] = {10, 0, 0, 10, 5, 5};
    std::memcpy(im.matrix, m, sizeof m);
    im.intent = VM_NULL;
    EXPECT_EQ(devForwardImageBegin(c, &im, devHead(c)), 0);
    EXPECT_EQ(devForwardImageBegin(c, &im, devHead(c)), E_undefined);
    const uint8_t row[1] = {0xF0};
    im.data = row;
    im.rowBytes = 1;
    im.rowCount = 1;
    im.hasData = 1;
    EXPECT_EQ(devForwardImageData(c, &im, devHead(c)), 0);
    EXPECT_EQ(devForwardImageEnd(c, devHead(c)), 0);
    ASSERT_EQ(p.run("1 _dlist grestore"), "");
    // One image record, after the colour of the mask.
    EXPECT_EQ(kinds(), "1 19");
}

TEST_F(DlistTest, RecordOutsideTheTableStopsPlaybackWithIoerror) {
    for (uint32_t kind : {9u, 12u, 16u, 22u, 23u, 28u, 255u}) {
        SCOPED_TRACE(kind);
        BandPage& p = newPage();
        ASSERT_EQ(p.run("gsave 0 _dlist 0.5 setgray 10 10 20 20 rectfill 1 _dlist grestore"), "");
        DlistObject* o = dlistOf(g_list);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(dlRecPut(p.ctx(), &o->store, &kind, 4), 0);
        dlRecCommit(&o->store);
        ASSERT_EQ(p.run("{ 2 _dlist } stopped"), "");
        EXPECT_EQ(p.run("$error /errorname get /ioerror ne { /wrongerror } if"), "");
        // The record before it was played; the state is the page's again.
        const std::string got = p.image();
        EXPECT_TRUE(got == direct("0.5 setgray 10 10 20 20 rectfill"));
    }
}

// Kind 15 with n = 0 after two clip saves undoes both: the marks after it
// paint under the clip the playback started with, and a clip restore after
// it finds no save of the level left to take.
TEST_F(DlistTest, ClipRestoreOfTheLevelUndoesEveryClipSave) {
    const char* saves = "clipsave 10 10 100 80 rectclip clipsave 30 30 20 20 rectclip 4 _dlist ";
    const char* fill = "0.4 setgray 0 0 160 120 rectfill";
    for (const char* between : {"", "cliprestore ", "cliprestore cliprestore "}) {
        SCOPED_TRACE(between);
        const std::string got = replayed(std::string(saves) + between + fill);
        EXPECT_TRUE(got == direct(fill));
    }
    // Under a clip the replay itself was given, the level's clip is that one.
    const std::string clipped = replayed(std::string(saves) + "cliprestore " + fill, "40 40 60 50 rectclip");
    EXPECT_TRUE(clipped == direct(std::string("40 40 60 50 rectclip ") + fill));
}

TEST_F(DlistTest, StoreIdsAreOddAndEveryListHasItsOwnFiles) {
    BandPage& p = newPage();
    ASSERT_EQ(p.run("gsave 0 _dlist 10 10 20 20 rectfill 1 _dlist grestore"), "");
    DlistObject* a = dlistOf(g_list);
    ASSERT_NE(a, nullptr);
    objAddRef(vmVal(g_list));
    ASSERT_EQ(p.run("gsave 0 _dlist 10 10 20 20 rectfill 1 _dlist grestore"), "");
    DlistObject* b = dlistOf(g_list);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->store.id % 2, 1);
    EXPECT_EQ(b->store.id, a->store.id + 2);
    char na[512], nb[512];
    ASSERT_TRUE(dlStoreFileName(p.ctx(), &a->store, DLS_RECORDS, 0, na, sizeof na));
    ASSERT_TRUE(dlStoreFileName(p.ctx(), &b->store, DLS_RECORDS, 0, nb, sizeof nb));
    EXPECT_STRNE(na, nb);
    EXPECT_EQ(dlRecFormId(&a->list), -1);
    objRelease(p.ctx(), vmVal(&a->list));
}

// A list's screen file is there from its start; the screens of its
// halftones go to it, and a replay after the halftone cache let them all go
// paints the halftoned page the marks paint directly.
TEST_F(DlistTest, HalftonesReplayFromTheListsScreenFile) {
    const uint32_t key = bandKey(1, BR_ONE) | 2;
    const std::string program =
        "18 0 { pop } setscreen 0.5 setgray 10 10 60 40 rectfill "
        "<< /HalftoneType 1 /Frequency 25 /Angle 30 /AccurateScreens true "
        "/SpotFunction { dup mul exch dup mul add 1 exch sub } >> sethalftone 0.3 setgray 70 20 60 60 rectfill "
        "<< /HalftoneType 3 /Width 4 /Height 4 /Thresholds <102030405060708090A0B0C0D0E0F0FF> >> sethalftone "
        "0.45 setgray 20 55 50 30 rectfill";
    BandPage& d = newPage(key);
    ASSERT_EQ(d.run(program), "");
    const std::string want = d.image();
    BandPage& p = newPage(key);
    ASSERT_EQ(p.run("gsave 0 _dlist 1 _dlist grestore"), "");
    ASSERT_NE(dlistOf(g_list), nullptr);
    EXPECT_NE(dlistOf(g_list)->store.screenFile, VmValue(0));
    EXPECT_EQ(dlistOf(g_list)->store.screenCount, 0);
    ASSERT_EQ(p.run("gsave 0 _dlist " + program + " 1 _dlist grestore"), "");
    ASSERT_NE(dlistOf(g_list), nullptr);
    EXPECT_EQ(dlistOf(g_list)->store.screenCount, 3);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(p.run("1 setgray 0 0 1000 1000 rectfill 15 90 { pop } setscreen"), "");
        htCacheFreeAll(p.ctx());
        ASSERT_EQ(p.run("2 _dlist /answer exch def answer 2 ne { /answerwrong } if"), "");
        EXPECT_TRUE(p.image() == want);
    }
}

// A form whose PaintProc fills, strokes, clips, shows text and paints an image.
const char* const kSpillForm =
    "/F << /FormType 1 /BBox [0 0 150 110] /Matrix [1 0 0 1 0 0] /PaintProc { pop "
    "0.3 setgray 10 10 50 30 rectfill 0 setgray 2 setlinewidth newpath 10 60 moveto 140 100 lineto stroke "
    "gsave newpath 90 40 25 0 360 arc clip 0.6 setgray 60 10 80 70 rectfill grestore "
    "1 0 0 setrgbcolor 120 5 20 20 rectfill "
    "/Helvetica findfont 18 scalefont setfont 0 0 1 setrgbcolor 20 80 moveto (Spill) show "
    "gsave 100 70 translate 40 30 scale 4 3 8 [4 0 0 3 0 0] <004080C0FF80402000FFFF00> image grestore "
    "} >> def ";

TEST_F(DlistTest, SpilledFormPaintsWhatTheRecordedFormPaints) {
    const std::string uses = "F execform 10 5 translate F execform";
    const std::string plain = direct(std::string(kSpillForm) + uses);
    EXPECT_TRUE(plain != direct(""));
    for (const char* limits : {"<< /DispListSpillBytes -1 >>", "<< /DispListSpillBytes 2000 >>",
                               "<< /DispListTotalSpillBytes 3000 >>"}) {
        SCOPED_TRACE(limits);
        BandPage& p = newPage();
        ASSERT_EQ(p.run(std::string(limits) + " setuserparams " + kSpillForm + uses), "");
        EXPECT_TRUE(p.image() == plain);
        // The form cache holds the list of "@dlist", and no "@dlist" is left in the chain.
        FormsGlobals* g = formsGlobals(p.ctx());
        ASSERT_NE(g->formCache, nullptr);
        EXPECT_NE(dlistOf(g->formCache->list), nullptr);
        EXPECT_EQ(dlRecFormId(g->formCache->list), -1);
        for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
            EXPECT_FALSE(devIsNamed(p.ctx(), m->desc, "@dlist"));
    }
}

TEST_F(DlistTest, SpilledTilingPatternCellIsTheListOfDlist) {
    const char* cell = "0.4 setgray 0 0 10 10 rectfill 0 setgray 1 setlinewidth 0 0 moveto 20 20 lineto stroke";
    BandPage& p = newPage();
    ASSERT_EQ(p.run(std::string("<< /DispListSpillBytes -1 >> setuserparams /P << /PatternType 1 /PaintType 1 "
                                "/TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 /PaintProc { pop ") +
                    cell + " } >> matrix makepattern def P 3 _dlist"),
              "");
    ASSERT_NE(dlistOf(g_list), nullptr);
    EXPECT_EQ(dlRecFormId(g_list), -1);
    EXPECT_TRUE(g_list->objFlags & DLO_PATTERN);
    for (DeviceNode* m = devHead(p.ctx()); m; m = m->next) EXPECT_FALSE(devIsNamed(p.ctx(), m->desc, "@dlist"));
    // Its replay paints the cell.
    ASSERT_EQ(p.run("2 _dlist pop"), "");
    const std::string cellPage = p.image();
    EXPECT_TRUE(cellPage == direct(cell));
}

// The cells' marks stay inside their box: where marks of neighbouring cells
// meet, the per-cell replay of a spilled list and the replicated cells of a
// recorded one paint them in another order.
TEST_F(DlistTest, SpilledTilingPatternPaintsWhatTheRecordedPatternPaints) {
    const struct {
        const char* name;
        const char* cell;
    } cells[] = {
        {"fills", "0.4 setgray 1 1 10 10 rectfill 1 0 0 setrgbcolor 12 12 6 6 rectfill"},
        {"stroke", "0 setgray 1 setlinewidth newpath 2 2 moveto 22 22 lineto 22 2 lineto stroke"},
        {"text", "0 setgray /Helvetica findfont 9 scalefont setfont 2 14 moveto (P) show"},
        {"image", "1 1 1 1 rectfill gsave 14 2 translate 8 8 scale 2 2 8 [2 0 0 2 0 0] <20C0C020> image grestore"},
        {"all", "0.4 setgray 1 1 10 10 rectfill 0 setgray 1 setlinewidth newpath 2 2 moveto 22 22 lineto 22 2 lineto "
                "stroke 1 0 0 setrgbcolor 12 12 6 6 rectfill /Helvetica findfont 9 scalefont setfont 2 14 moveto (P) show "
                "gsave 14 2 translate 8 8 scale 2 2 8 [2 0 0 2 0 0] <20C0C020> image grestore"},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(c.name);
        const std::string uses = std::string("/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] "
                                             "/XStep 24 /YStep 24 /PaintProc { pop ") +
                                 c.cell + " } >> matrix makepattern def P setpattern 5 5 150 110 rectfill";
        const std::string plain = direct(uses);
        EXPECT_TRUE(plain != direct(""));
        for (const char* limits : {"<< /DispListSpillBytes -1 >>", "<< /DispListSpillBytes 60 >>",
                                   "<< /DispListTotalSpillBytes 80 >>"}) {
            SCOPED_TRACE(limits);
            BandPage& p = newPage();
            ASSERT_EQ(p.run(std::string(limits) + " setuserparams " + uses), "");
            EXPECT_TRUE(p.image() == plain);
            // The cell spilled into "@dlist" (its store took an id), and none is left in the chain.
            EXPECT_GE(p.ctx()->g->dlStoreIdCounter, 5);
            for (DeviceNode* m = devHead(p.ctx()); m; m = m->next)
                EXPECT_FALSE(devIsNamed(p.ctx(), m->desc, "@dlist"));
        }
    }
}

// A job of the recording device whose devices give "%temp%".
struct TraceDevices : fonttest::FontJobDevices {
    gfxtest::TraceJob job{0, 7, 200, 200, options()};
};

// Through the recording device: what the replay sends down the chain.
class DlistTraceTest : public DlistTest {
protected:
    void SetUp() override {
        devices = std::make_unique<TraceDevices>();
        job = &devices->job;
    }
    void TearDown() override {
        if (g_list) objRelease(job->ctx(), vmVal(g_list));
        g_list = nullptr;
        devices.reset();
    }
    std::unique_ptr<TraceDevices> devices;
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(DlistTraceTest, MaskedImageRowsInterleaveEvenly) {
    // 3 data rows and 2 mask rows: both, data, mask, data.
    job->run("gsave 0 _dlist 20 20 translate 100 80 scale "
             "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 2 /Height 3 /BitsPerComponent 8 "
             "/Decode [0 1] /ImageMatrix [2 0 0 3 0 0] /DataSource <102030405060> >> "
             "/MaskDict << /ImageType 1 /Width 8 /Height 2 /BitsPerComponent 1 /Decode [1 0] "
             "/ImageMatrix [8 0 0 2 0 0] /DataSource <F00F> >> >> image 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    const std::string t = job->run("2 _dlist pop");
    ASSERT_EQ(job->lastError(), "");
    std::string rows;
    for (size_t at = t.find("imagedata"); at != std::string::npos; at = t.find("imagedata", at + 1))
        rows += t.substr(at, t.find('\n', at) - at) + "\n";
    EXPECT_EQ(rows,
              "imagedata rows=0+1 1020 mask=0:f0\n"
              "imagedata rows=1+1 3040\n"
              "imagedata rows=1+1 mask=1:0f\n"
              "imagedata rows=2+1 5060\n")
        << t;
}

// A replay plays under the recorded block: the matrix in force while the
// records play is the recorded one (the list's, then a scaled stroke's),
// whatever the offset of the placement.
std::vector<float> g_translations;
TEST_F(DlistTraceTest, RecordsPlayUnderTheRecordedMatrix) {
    job->extraControl = [](gfxtest::TraceJob* j, int code, void*, size_t) {
        if (code == kTestControl) {
            g_translations.push_back(j->gs()->sp.dm[4]);
            g_translations.push_back(j->gs()->sp.dm[5]);
        }
        return 0;
    };
    job->run("gsave 0 _dlist 10 20 translate 0 0 5 5 rectfill 5 _dlist 2 2 scale 0 0 moveto 5 5 lineto stroke "
             "5 _dlist 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    const float listTx = g_list->base.dm[4], listTy = g_list->base.dm[5];
    const float strokeTx = listTx + 10, strokeTy = listTy + 20;
    for (const char* at : {"", "30.4 -7.6 translate "}) {
        SCOPED_TRACE(at);
        g_translations.clear();
        const std::string t = job->run(std::string("gsave 10 20 translate ") + at + "2 _dlist pop grestore");
        ASSERT_EQ(job->lastError(), "");
        ASSERT_NE(t.find("stroke width="), std::string::npos) << t;
        EXPECT_EQ(g_translations, (std::vector<float>{listTx, listTy, strokeTx, strokeTy})) << t;
    }
    job->extraControl = nullptr;
}

// A stroke-parameter record that changes the overprint bit forwards
// set-overprint before the marks after it.
TEST_F(DlistTraceTest, AStrokeRecordChangingTheOverprintForwardsIt) {
    job->run("gsave 0 _dlist 6 _dlist 0 0 5 5 rectfill 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    const std::string t = job->run("2 _dlist pop");
    ASSERT_EQ(job->lastError(), "");
    const size_t set = t.find("setoverprint 1 fill=1"), fill = t.find("fill\n");
    ASSERT_NE(set, std::string::npos) << t;
    EXPECT_LT(set, fill) << t;
}

// Before its first replay a list whose images went to the image stream adds
// 32 bytes to that stream's end; later replays add nothing.
TEST_F(DlistTraceTest, TheFirstReplayAddsATailToTheImageStream) {
    job->run("gsave 0 _dlist 20 20 translate 100 80 scale 2 3 8 [2 0 0 3 0 0] <102030405060> image 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    DlistObject* o = dlistOf(g_list);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->store.images.open);
    auto end = [&] { return (int64_t(o->store.images.fileCount) << 32) + o->store.images.endOffset; };
    const int64_t recorded = end();
    for (int64_t want : {recorded + 32, recorded + 32}) {
        const std::string t = job->run("2 _dlist pop");
        ASSERT_EQ(job->lastError(), "");
        EXPECT_NE(t.find("imagedata rows=2+1 5060"), std::string::npos) << t;
        EXPECT_EQ(end(), want);
    }
}

// A device whose first fill pushes a frame (answers 2) after passing the fill
// on; with g_nested the frame plays the list again meanwhile.
int g_pushes = 0;
bool g_nested = false;
VmValue frameStep(VmFrame* f) {
    auto* done = vmFrameDataAs<int32_t>(f);
    if (!g_nested || *done) return 0;
    *done = 1;
    VmContext* ctx = f->ctx;
    GsStrokeParams placement;
    dlRecPlacement(ctx, &placement, gsCurrent(ctx)->sp.dm);
    const int r = g_list->replay(ctx, g_list, &g_list->base, &placement, nullptr, devHead(ctx));
    return VmValue(r == VM_PUSHED ? VM_PUSHED : r);
}
int pushingFill(VmContext* ctx, DeviceNode* n) {
    const int r = devForwardFill(ctx, n->next);
    if (r || g_pushes++) return r;
    VmFrame* f = vmPushFrameNamed(ctx, frameStep, nullptr, 0, SN_at_displaylist, sizeof(int32_t));
    return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
}
const DeviceDescriptor kPushOnce = [] {
    DeviceDescriptor d{};
    d.name = "@pushonce";
    d.fill = pushingFill;
    return d;
}();

TEST_F(DlistTraceTest, CallAnsweringTwoResumesAtTheNextRecord) {
    const char* a = "setpath rule=0 M 0 0 L 1 0 L 1 1 L 0 1 Z\n";
    const char* b = "setpath rule=0 M 5 5 L 6 5 L 6 6 L 5 6 Z\n";
    const char* c = "setpath rule=0 M 9 9 L 10 9 L 10 10 L 9 10 Z\n";
    struct Case {
        bool nested;
        std::string fills;
    } cases[] = {
        // Every fill once, in order.
        {false, std::string(a) + b + c},
        // The list played again while its first playback waits: both read their own records.
        {true, std::string(a) + a + b + c + b + c},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.nested);
        job->run("gsave 0 _dlist 0 0 1 1 rectfill 5 5 1 1 rectfill 9 9 1 1 rectfill 1 _dlist grestore");
        ASSERT_EQ(job->lastError(), "");
        g_pushes = 0;
        g_nested = k.nested;
        ASSERT_EQ(devPush(job->ctx(), &kPushOnce), 0);
        const std::string t = job->run("2 _dlist pop");
        ASSERT_EQ(job->lastError(), "");
        devPop(job->ctx());
        g_nested = false;
        std::string fills;
        for (size_t at = t.find("setpath"); at != std::string::npos; at = t.find("setpath", at + 1))
            fills += t.substr(at, t.find('\n', at) - at) + "\n";
        EXPECT_EQ(fills, k.fills) << t;
    }
}

// Counts the fills and strokes that reach it, and passes them on.
int g_marks = 0;
int countingFill(VmContext* ctx, DeviceNode* n) {
    ++g_marks;
    return devForwardFill(ctx, n->next);
}
int countingStroke(VmContext* ctx, DeviceNode* n) {
    ++g_marks;
    return devForwardStroke(ctx, n->next);
}
int g_glyphRuns = 0;
int countingGlyphs(VmContext* ctx, const void* glyphs, int count, DeviceNode* n) {
    ++g_glyphRuns;
    return devForwardGlyphMasks(ctx, glyphs, count, n->next);
}
const DeviceDescriptor kCounting = [] {
    DeviceDescriptor d{};
    d.name = "@countmarks";
    d.fill = countingFill;
    d.stroke = countingStroke;
    d.glyphMasks = countingGlyphs;
    return d;
}();

// A band replaying a clip set back to the page's (initclip, or the
// compositor's widened clip) keeps to its rows: the marks the clip's bounds
// cull are still those beyond the band, not every mark of the page in every band.
TEST_F(DlistTest, APageClipPlayedInABandKeepsToTheBandsRows) {
    // A fill on device rows 10 to 30 and a stroke on rows 98 to 102 (its
    // round joins reach 4 rows further).
    const char* marks = "10 10 80 80 rectclip initclip 0 setgray 10 90 20 20 rectfill "
                        "4 setlinewidth 1 setlinejoin newpath 10 20 moveto 60 20 lineto stroke";
    BandPage& p = newPage();
    ASSERT_EQ(p.run(std::string("gsave 0 _dlist ") + marks + " 1 _dlist grestore"), "");
    const struct {
        int32_t first, end;
        int marks;
    } bands[] = {{0, 0, 2}, {0, 40, 1}, {80, 120, 1}, {40, 80, 0}};
    for (const auto& b : bands) {
        SCOPED_TRACE(std::to_string(b.first) + " to " + std::to_string(b.end));
        const bool band = b.end > b.first;
        if (band) {
            // The band's clip, in default user space (y up).
            ASSERT_EQ(p.run("gsave 0 " + std::to_string(kH - b.end) + " " + std::to_string(kW) + " " +
                            std::to_string(b.end - b.first) + " rectclip"),
                      "");
            gsSetDeviceBand(p.ctx(), b.first, b.end);
        }
        ASSERT_EQ(devPush(p.ctx(), &kCounting), 0);
        g_marks = 0;
        const std::string error = p.run("2 _dlist pop");
        devPop(p.ctx());
        gsClearDeviceBand(p.ctx());
        if (band) ASSERT_EQ(p.run("grestore"), "");
        ASSERT_EQ(error, "");
        EXPECT_EQ(g_marks, b.marks);
    }
}

// Dots and lines played in a band are culled by the band's rows widened by
// the stroke padding (7 rows at width 1 under miter joins), dots only when
// the devices below cull by band (DEV_CLIP_TEST): a mark a row past the
// padded rows is not sent, one a row inside them is.
TEST_F(DlistTest, DotsAndLinesInABandAreCulledByItsPaddedRows) {
    const struct {
        const char* name;
        const char* mark;  // in default user space: device row = 120 - y
        bool clipTest;
        int marks;
    } cases[] = {
        {"line above the padded rows", "10 88 moveto 150 88 lineto", false, 0},
        {"line just inside the top", "10 86 moveto 150 86 lineto", false, 1},
        {"line below the padded rows", "10 32 moveto 150 32 lineto", false, 0},
        {"line just inside the bottom", "10 34 moveto 150 34 lineto", false, 1},
        {"line across the band", "20 110 moveto 30 10 lineto", false, 1},
        {"dot outside, devices culling by band", "1 setlinecap 50 88 moveto 50 88 lineto", true, 0},
        {"dot outside, devices not culling", "1 setlinecap 50 88 moveto 50 88 lineto", false, 1},
        {"dot inside, devices culling by band", "1 setlinecap 50 86 moveto 50 86 lineto", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& p = newPage();
        ASSERT_EQ(p.run(std::string("gsave 0 _dlist 0 setgray 1 setlinewidth newpath ") + c.mark +
                        " stroke 1 _dlist grestore"),
                  "");
        const std::string k = kinds();
        ASSERT_TRUE(k == std::to_string(DLR_LINE) || k.ends_with(" " + std::to_string(DLR_LINE)) ||
                    k.ends_with(" " + std::to_string(DLR_DOT)))
            << k;
        // Device rows 40 to 80.
        ASSERT_EQ(p.run("gsave 0 40 160 40 rectclip"), "");
        gsSetDeviceBand(p.ctx(), 40, 80);
        ASSERT_EQ(devPush(p.ctx(), &kCounting), 0);
        if (c.clipTest) devHead(p.ctx())->flags |= DEV_CLIP_TEST;
        g_marks = 0;
        const std::string error = p.run("2 _dlist pop");
        devPop(p.ctx());
        gsClearDeviceBand(p.ctx());
        ASSERT_EQ(p.run("grestore"), "");
        ASSERT_EQ(error, "");
        EXPECT_EQ(g_marks, c.marks);
    }
}

// Glyph runs played in a band are culled by the band's rows: a list read
// back from its record stream drops a run beside the band whether or not the
// devices below cull by band themselves, and sends one that meets it, even
// where the clip's box would have dropped it.
TEST_F(DlistTest, GlyphRunsInABandAreCulledByItsRows) {
    const struct {
        const char* name;
        int x, baseline;  // in default user space: device row = 120 - y
        bool clipTest;
        bool runs;
    } cases[] = {
        {"above the band, devices culling by band", 10, 100, true, false},
        {"above the band, devices not culling", 10, 100, false, false},
        {"below the band, devices culling by band", 10, 10, true, false},
        {"inside the band, devices culling by band", 10, 55, true, true},
        {"inside the band, devices not culling", 10, 55, false, true},
        {"in the band's rows, right of the clip", 300, 55, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandPage& p = newPage();
        ASSERT_EQ(p.run("gsave 0 _dlist 0 setgray /Helvetica findfont 12 scalefont setfont " + std::to_string(c.x) + " " +
                        std::to_string(c.baseline) + " moveto (ab) show 1 _dlist grestore"),
                  "");
        // Device rows 40 to 80.
        ASSERT_EQ(p.run("gsave 0 40 160 40 rectclip"), "");
        gsSetDeviceBand(p.ctx(), 40, 80);
        ASSERT_EQ(devPush(p.ctx(), &kCounting), 0);
        if (c.clipTest) devHead(p.ctx())->flags |= DEV_CLIP_TEST;
        g_glyphRuns = 0;
        const std::string error = p.run("2 _dlist pop");
        devPop(p.ctx());
        gsClearDeviceBand(p.ctx());
        ASSERT_EQ(p.run("grestore"), "");
        ASSERT_EQ(error, "");
        EXPECT_EQ(g_glyphRuns > 0, c.runs);
    }
}

// A palette passed with an image's rows while it is recorded (as a converter
// whose conversion is already prepared passes one: straight to the device
// below, with no new preparation), and what the devices below see of
// palettes and colour keys when it is replayed: the rows without the
// palette (they hold its colours; a palette sent again would have the chain
// prepare a conversion for it), the keys as recorded.
const uint8_t kPalette[4 + 6] = {2, 0, 0, 0, 255, 0, 0, 0, 0, 255};
int addPalette(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    image->lookup = kPalette;
    return n->next->desc->imageBegin(ctx, image, n->next);
}
int addPaletteRows(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    image->lookup = kPalette;
    return n->next->desc->imageData(ctx, image, n->next);
}
int addPaletteEnd(VmContext* ctx, DeviceNode* n) { return n->next->desc->imageEnd(ctx, n->next); }
const DeviceDescriptor kAddPalette = [] {
    DeviceDescriptor d{};
    d.name = "@addpalette";
    d.imageBegin = addPalette;
    d.imageData = addPaletteRows;
    d.imageEnd = addPaletteEnd;
    return d;
}();
std::string g_seen;
int seeImage(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    if (image->lookup) {
        int32_t count;
        std::memcpy(&count, image->lookup, 4);
        g_seen += "palette " + std::to_string(count);
        for (int32_t i = 0; i < 3 * count; ++i) g_seen += " " + std::to_string(image->lookup[4 + i]);
        g_seen += "\n";
    }
    if (image->colourKey) {
        g_seen += "key";
        for (int c = 0; c < image->components; ++c) {
            g_seen += " " + std::to_string(image->colourKey[c]);
            if (image->colourKeyRange) g_seen += "+" + std::to_string(image->colourKeyRange[c]);
        }
        g_seen += "\n";
    }
    return devForwardImageBegin(ctx, image, n->next);
}
const DeviceDescriptor kSeeImage = [] {
    DeviceDescriptor d{};
    d.name = "@seeimage";
    d.imageBegin = seeImage;
    return d;
}();

TEST_F(DlistTraceTest, PalettesAndColourKeysReachTheDevicesBelowAtReplay) {
    const char* image = "gsave 20 20 translate 100 80 scale /DeviceRGB setcolorspace "
                        "<< /ImageType %d /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                        "/ImageMatrix [2 0 0 1 0 0] %s /DataSource <FF00000000FF> >> image grestore";
    struct Case {
        const char* name;
        int type;
        const char* keys;
        bool palette;
        const char* seen;
    } cases[] = {
        {"palette", 1, "", true, ""},
        {"keys", 4, "/MaskColor [255 0 0]", false, "key 255 0 0\n"},
        {"key ranges", 4, "/MaskColor [250 255 0 9 0 9]", false, "key 250+5 0+9 0+9\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        char program[512];
        std::snprintf(program, sizeof program, image, k.type, k.keys);
        job->run("gsave 0 _dlist");
        ASSERT_EQ(job->lastError(), "");
        if (k.palette) { ASSERT_EQ(devPush(job->ctx(), &kAddPalette), 0); }
        job->run(program);
        ASSERT_EQ(job->lastError(), "");
        if (k.palette) devPop(job->ctx());
        job->run("1 _dlist grestore");
        ASSERT_EQ(job->lastError(), "");
        g_seen.clear();
        ASSERT_EQ(devPush(job->ctx(), &kSeeImage), 0);
        const std::string t = job->run("2 _dlist pop");
        ASSERT_EQ(job->lastError(), "");
        devPop(job->ctx());
        EXPECT_EQ(g_seen, k.seen) << t;
        // The image was played, its row as recorded.
        EXPECT_NE(t.find(k.palette ? "imagedata rows=0+1 ff00000000ff" : "imagedata rows=0+1"), std::string::npos)
            << t;
    }
}

// What slot 21 of the graphics state's parameter block holds at each image
// the replay begins.
std::string g_slotAtImage;
int slotAtImage(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    const ParamBlock* b = gsCurrent(ctx)->params;
    const auto* e = b ? reinterpret_cast<const ParamEntry*>(gsParamSlots(b)[21]) : nullptr;
    g_slotAtImage += e ? std::string(reinterpret_cast<const char*>(paramEntryBytes(e)), size_t(e->size)) : "-";
    g_slotAtImage += b && (b->mask & (1u << 21)) ? "+" : ".";
    return devForwardImageBegin(ctx, image, n->next);
}
const DeviceDescriptor kSlotAtImage = [] {
    DeviceDescriptor d{};
    d.name = "@slotatimage";
    d.imageBegin = slotAtImage;
    return d;
}();

// A block of its own (a new serial) whose slot 21 holds the bytes.
void setSlot21(VmContext* ctx, const char* bytes) {
    ASSERT_EQ(gsUniqueParamBlock(ctx, gsCurrent(ctx), 0), 0);
    gsParamBlockNewSerial(ctx, gsCurrent(ctx)->params);
    gsCurrent(ctx)->sp.paramSerial = gsCurrent(ctx)->params->serial;
    ASSERT_EQ(gsSetParamCache(ctx, 21, int(std::strlen(bytes)), 0), 1);
    auto* e = reinterpret_cast<ParamEntry*>(gsParamSlots(gsCurrent(ctx)->params)[21]);
    std::memcpy(paramEntryBytes(e), bytes, std::strlen(bytes));
}

// A sampled image writes the parameter block in front of it when the block
// is not the one last written; the replay installs the recorded block for it.
TEST_F(DlistTraceTest, SampledImagesCarryTheParameterBlockTheyWereRecordedUnder) {
    VmContext* ctx = job->ctx();
    const char* image = "2 1 8 [2 0 0 1 0 0] <40C0> image ";
    job->run("gsave 0 _dlist 10 10 translate 20 20 scale");
    ASSERT_EQ(job->lastError(), "");
    setSlot21(ctx, "first");
    job->run(std::string(image) + image);
    setSlot21(ctx, "second");
    job->run(std::string(image) + " 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    DlistObject* o = dlistOf(g_list);
    ASSERT_NE(o, nullptr);
    std::string kinds;
    DlRecReader r;
    ASSERT_EQ(dlRecReaderOpen(ctx, &o->store, &r, false), 0);
    for (DlRec rec; dlRecNext(ctx, &r, &rec) == 0;)
        if (rec.kind == DLR_PARAMBLOCK || rec.kind == DLR_IMAGE) kinds += std::to_string(rec.kind) + " ";
    dlRecReaderClose(ctx, &r);
    // The second image of the same block writes none.
    EXPECT_EQ(kinds, "18 19 19 18 19 ");
    setSlot21(ctx, "other");
    g_slotAtImage.clear();
    ASSERT_EQ(devPush(ctx, &kSlotAtImage), 0);
    job->run("2 _dlist pop");
    ASSERT_EQ(job->lastError(), "");
    devPop(ctx);
    EXPECT_EQ(g_slotAtImage, "first+first+second+");
    // The state's own block is back after the replay.
    const auto* e = reinterpret_cast<const ParamEntry*>(gsParamSlots(gsCurrent(ctx)->params)[21]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(paramEntryBytes(e)), size_t(e->size)), "other");
}

// A device that wants parameter blocks in front of colours (control 0x10606).
int wantsBlocks(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    if (code != 0x10606) return devForwardControl(ctx, code, block, size, n->next);
    if (block && size >= 1) *static_cast<uint8_t*>(block) = 1;
    return 0;
}
const DeviceDescriptor kWantsBlocks = [] {
    DeviceDescriptor d{};
    d.name = "@wantsblocks";
    d.control = wantsBlocks;
    return d;
}();

// A colour is preceded by the parameter block only when the devices below
// want blocks, and only once per block.
TEST_F(DlistTraceTest, ColoursCarryTheParameterBlockWhenTheDevicesBelowWantIt) {
    VmContext* ctx = job->ctx();
    for (bool wanted : {false, true}) {
        SCOPED_TRACE(wanted);
        if (wanted) { ASSERT_EQ(devPush(ctx, &kWantsBlocks), 0); }
        job->run("gsave 0 _dlist");
        ASSERT_EQ(job->lastError(), "");
        setSlot21(ctx, "block");
        job->run("0.5 setgray 10 10 5 5 rectfill 0.25 setgray 20 20 5 5 rectfill 1 _dlist grestore");
        ASSERT_EQ(job->lastError(), "");
        if (wanted) devPop(ctx);
        DlistObject* o = dlistOf(g_list);
        ASSERT_NE(o, nullptr);
        std::string kinds;
        DlRecReader r;
        ASSERT_EQ(dlRecReaderOpen(ctx, &o->store, &r, false), 0);
        for (DlRec rec; dlRecNext(ctx, &r, &rec) == 0;)
            if (rec.kind == DLR_PARAMBLOCK || rec.kind == DLR_COLOUR) kinds += std::to_string(rec.kind) + " ";
        dlRecReaderClose(ctx, &r);
        EXPECT_EQ(kinds, wanted ? "18 1 1 " : "1 1 ");
    }
}

// A device whose second image row pushes a frame (answers 2) after passing
// the row on: the playback is run again once the frame is done.
int g_rowsSeen = 0;
VmValue doneStep(VmFrame*) { return 0; }
int pushingImageData(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    const int r = devForwardImageData(ctx, image, n->next);
    if (r || ++g_rowsSeen != 2) return r;
    VmFrame* f = vmPushFrameNamed(ctx, doneStep, nullptr, 0, SN_at_displaylist, sizeof(int32_t));
    return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
}
const DeviceDescriptor kPushOnImage = [] {
    DeviceDescriptor d{};
    d.name = "@pushonimage";
    d.imageData = pushingImageData;
    return d;
}();

// An image cut short by a call answering 2: the next run of the playback
// finishes the image (each row once, then its end) before the records after it.
TEST_F(DlistTraceTest, NextRunFinishesTheInterruptedImageFirst) {
    job->run("gsave 0 _dlist gsave 10 10 translate 20 20 scale 1 4 8 [1 0 0 4 0 0] <10203040> image grestore "
             "0 0 1 1 rectfill 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    g_rowsSeen = 0;
    ASSERT_EQ(devPush(job->ctx(), &kPushOnImage), 0);
    const std::string t = job->run("2 _dlist pop");
    ASSERT_EQ(job->lastError(), "");
    devPop(job->ctx());
    EXPECT_EQ(g_rowsSeen, 4);
    std::string order;
    for (size_t at = 0; at < t.size();) {
        const size_t end = t.find('\n', at);
        const std::string line = t.substr(at, end - at);
        if (line.rfind("imagedata", 0) == 0 || line == "imageend" || line.rfind("setpath", 0) == 0) order += line + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    EXPECT_EQ(order,
              "imagedata rows=0+1 10\n"
              "imagedata rows=1+1 20\n"
              "imagedata rows=2+1 30\n"
              "imagedata rows=3+1 40\n"
              "imageend\n"
              "setpath rule=0 M 0 0 L 1 0 L 1 1 L 0 1 Z\n")
        << t;
}

// A rectangle whose rows lie wholly below (or above) the rows the replay can
// paint, its clip's, sends nothing down; one that meets them is filled.
TEST_F(DlistTraceTest, ARectangleOutsideTheRowsOfTheClipPaintsNothing) {
    job->run("gsave 0 _dlist 0 setgray 20 150 60 30 rectfill 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    for (const auto& [clip, painted] : {std::pair{"0 0 200 100 rectclip", false}, std::pair{"0 0 200 160 rectclip", true},
                                        std::pair{"0 185 200 15 rectclip", false}}) {
        SCOPED_TRACE(clip);
        const std::string t = job->run(std::string("gsave ") + clip + " 2 _dlist pop grestore");
        ASSERT_EQ(job->lastError(), "");
        EXPECT_EQ(t.find("fill") != std::string::npos, painted) << t;
    }
}

TEST_F(DlistTraceTest, EmptyListPlaysNothingButTheEndControls) {
    job->run("gsave 0 _dlist 1 _dlist grestore");
    ASSERT_EQ(job->lastError(), "");
    const std::string t = job->run("2 _dlist /answer exch def");
    EXPECT_EQ(job->eval("answer"), "2");
    EXPECT_EQ(t.find("fill"), std::string::npos) << t;
    const size_t a = t.find("control 0x10006"), b = t.find("control 0x10007");
    EXPECT_NE(a, std::string::npos) << t;
    EXPECT_NE(b, std::string::npos) << t;
    EXPECT_LT(a, b) << t;
}

// A spill that starts at any call of the recording (the call is made again
// below the inserted "@dlist") paints every fill, stroke, glyph run and image
// once: the devices below see the marks the unspilled form sends them.
TEST_F(DlistTraceTest, SpillAtAnyCallPaintsEachMarkOnce) {
    const char* form =
        "/F << /FormType 1 /BBox [0 0 150 110] /Matrix [1 0 0 1 0 0] /PaintProc { pop "
        "0.3 setgray 10 10 50 30 rectfill 0 setgray 2 setlinewidth newpath 10 60 moveto 140 100 lineto 90 20 lineto stroke "
        "/Helvetica findfont 18 scalefont setfont 20 80 moveto (Spill) show "
        "gsave 100 70 translate 40 30 scale 4 3 8 [4 0 0 3 0 0] <004080C0FF80402000FFFF00> image grestore "
        "0.6 setgray 60 10 30 30 rectfill } >> def ";
    // The marks the devices below see, in order (a glyph each, whether the show paints its glyphs
    // one call each, as while they are built, or all in one call, once they are cached).
    auto marks = [](const std::string& t) {
        std::string out;
        size_t at = 0;
        while (at < t.size()) {
            const size_t end = t.find('\n', at);
            const std::string line = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.rfind("glyphmasks ", 0) == 0) {
                for (int n = std::atoi(line.c_str() + 11); n > 0; --n) out += "glyph ";
                if (end == std::string::npos) break;
                at = end + 1;
                continue;
            }
            for (const char* k : {"fill", "stroke", "imagebegin", "imagedata", "imageend"})
                if (line.rfind(k, 0) == 0) out += line.substr(0, line.find(' ')) + " ";
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    };
    // The trace device paints forms through the chain instead of taking them whole.
    for (DeviceNode* m = devHead(job->ctx()); m; m = m->next)
        if (!m->next) m->desc->form = nullptr;
    const std::string plain = marks(job->run(std::string(form) + "F execform"));
    ASSERT_EQ(job->lastError(), "");
    ASSERT_NE(plain.find("stroke"), std::string::npos) << plain;
    ASSERT_NE(plain.find("imagebegin"), std::string::npos) << plain;
    ASSERT_NE(plain.find("glyph"), std::string::npos) << plain;
    int spilled = 0;
    for (int limit = 40; limit <= 4000; limit += 40) {
        SCOPED_TRACE(limit);
        formCacheInit(job->ctx());
        const int32_t before = job->ctx()->g->dlStoreIdCounter;
        const std::string t =
            job->run("<< /DispListSpillBytes " + std::to_string(limit) + " >> setuserparams " + form + "F execform");
        ASSERT_EQ(job->lastError(), "");
        EXPECT_EQ(marks(t), plain);
        spilled += job->ctx()->g->dlStoreIdCounter != before ? 1 : 0;
    }
    // The limits met the recording at its calls, and past its end.
    EXPECT_GT(spilled, 5);
    EXPECT_LT(spilled, 100);
}

TEST_F(DlistTraceTest, SpillFilesGoWithTheirListAlsoAfterAnError) {
    auto spillFiles = [&] {
        int n = 0;
        for (auto& [name, data] : devices->host.files)
            if (name.find("dlisttmp") != std::string::npos) ++n;
        return n;
    };
    job->run("<< /DispListSpillBytes -1 >> setuserparams "
             "/F << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 4 4 rectfill } >> def "
             "/E << /FormType 1 /BBox [0 0 10 10] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 4 4 rectfill nosuchname } >> def "
             "F execform");
    ASSERT_EQ(job->lastError(), "");
    // The cached list of the form holds its record stream.
    EXPECT_GT(spillFiles(), 0);
    formCacheInit(job->ctx());
    EXPECT_EQ(spillFiles(), 0);
    job->run("{ E execform } stopped");
    EXPECT_EQ(job->job().stack(), "true");
    job->job().clearStack();
    EXPECT_EQ(spillFiles(), 0);
    // The chain is the page's again.
    const std::string t = job->run("0 0 1 1 rectfill");
    EXPECT_NE(t.find("fill"), std::string::npos) << t;
}

}  // namespace

// A fill culled by its record's box (more than four segments) or by its
// segments (four or fewer) still leaves its path to the repeat record after
// it: the stroke of the same path, whose width reaches into the clip, paints.
TEST_F(DlistTraceTest, ARepeatAfterACulledPathRecordPaintsThatPath) {
    for (const char* path : {"20 20 moveto 80 20 lineto 80 60 lineto",
                             "20 20 moveto 40 20 lineto 60 20 lineto 80 20 lineto 80 60 lineto 20 60 lineto closepath"}) {
        SCOPED_TRACE(path);
        job->run(std::string("gsave 0 _dlist 0 setgray 10 setlinewidth 1 setlinejoin 1 setlinecap newpath ") + path +
                 " gsave fill grestore stroke 1 _dlist grestore");
        ASSERT_EQ(job->lastError(), "");
        for (const auto& [clip, filled] : {std::pair{"84 0 116 200 rectclip", false}, std::pair{"0 0 200 200 rectclip", true}}) {
            SCOPED_TRACE(clip);
            const std::string t = job->run(std::string("gsave ") + clip + " 2 _dlist pop grestore");
            ASSERT_EQ(job->lastError(), "");
            EXPECT_EQ(t.find("fill") != std::string::npos, filled) << t;
            EXPECT_NE(t.find("stroke"), std::string::npos) << t;
        }
    }
}
