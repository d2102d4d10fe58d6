// The "domdv" device driven by PostScript: node kinds and geometry after
// matrix changes, line parameters, clips as clipped groups or clipped nodes,
// gsave/grestore nesting, solid brushes shared through the brush cache, and
// what the device's procedures answer the interpreter.
#include <gtest/gtest.h>

#include "domdv.h"
#include "domdvdevice.h"
#include "domdvpattern.h"
#include "domdvform.h"
#include "domdvfonttype3.h"
#include "devices.h"
#include "colourops.h"
#include "domdvtest.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"
#include "fonts.h"
#include "pdfforms.h"

namespace {

using namespace KPL;
using domdvtest::content;
using domdvtest::DomDvJob;

struct Case {
    const char* code;
    const char* dom;
};

void check(DomDvJob& job, const Case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        job.beginPage();
        job.run(cases[i].code);
        EXPECT_EQ(content(job.endPage()), cases[i].dom) << cases[i].code << "\n" << job.messages();
    }
}
#define CHECK_CASES(job, arr) check(job, arr, sizeof(arr) / sizeof(arr[0]))

TEST(DomDvPage, AnEmptyPageHoldsTheContentGroupInDOMUnits) {
    DomDvJob job(300, 150);
    EXPECT_EQ(job.page(""), "FixedPage size=[400 200]\n  Group matrix=[1.33333 0 0 -1.33333 0 200]\n");
    // A second end of page finds no page in progress.
    EXPECT_EQ(job.control(2, nullptr, 0), 0);
    EXPECT_FALSE(job.exchange.page);
}

TEST(DomDvPage, TheHostDevicesShadowTheInterpretersForTheContext) {
    DomDvJob job(300, 150);
    VmContext* c = job.ctx();
    const DeviceDescriptor* patterns = devBuiltin("@patterndisplaylist");
    const DeviceDescriptor* forms = devBuiltin("@formdisplaylist");
    ASSERT_NE(patterns, &kDevBad);
    ASSERT_NE(forms, &kDevBad);
    const struct {
        const char* name;
        const DeviceDescriptor* descriptor;
    } table[] = {
        {"@transparencyfront", &kDevDomPassThrough},   {"@transparencyfront2", &kDevDomPassThrough},
        {"@transparency", &kDevDomPassThrough},        {"@patterndisplaylist", &TulnOrvo::domdvPatternDescriptor()},
        {"@oldpatterndisplaylist", patterns},          {"@formdisplaylist", &TulnOrvo::domdvFormDescriptor()},
        {"@oldformdisplaylist", forms},                {"@frontcie2base", &kDevDomPassThrough2Base},
        {"@cie2base", &kDevDomPassThrough2Base},       {"@csd2base", &kDevDomPassThrough2Base},
        {"@ind2base", &kDevDomPassThrough2Base},       {"@frontind2base", &kDevDomPassThrough2Base},
        {"@pdf_optional_content", &kDevDomPassThrough}, {"@type3capture", &TulnOrvo::domdvType3GlyphDescriptor()},
    };
    // Registration installs a copy of the descriptor: the same name and procedures.
    for (const auto& row : table) {
        const DeviceDescriptor* d = devFindDescriptor(c, row.name);
        ASSERT_TRUE(d) << row.name;
        EXPECT_STREQ(d->name, row.descriptor->name) << row.name;
        EXPECT_EQ(d->open, row.descriptor->open) << row.name;
        EXPECT_EQ(d->close, row.descriptor->close) << row.name;
        EXPECT_EQ(d->imageEnd, row.descriptor->imageEnd) << row.name;
        EXPECT_EQ(d->control, row.descriptor->control) << row.name;
    }
}

// A glyph capture puts the capture device on top of the chain for the
// glyph's procedure: what it paints goes into the font, not onto the page;
// its end takes the device away again, keeping the glyph unless abandoned.
TEST(DomDvPage, AGlyphIsCapturedByTheDeviceOnTopOfTheChain) {
    fontsRegister();
    DomDvJob job(300, 150);
    VmContext* c = job.ctx();
    job.beginPage();
    job.run("/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
            "/Encoding [/a /b /a] /BuildGlyph { pop pop } >> definefont");
    ASSERT_TRUE(vmHas(c, 1)) << job.messages();
    const VmValue font = vmArg(c, 0);
    struct {
        VmValue font, name;
    } begin{font, nameFromCString(c, "a")};
    struct {
        int32_t kind;
        float wx, llx, lly, urx, ury;
    } metrics{1, 500, 0, 0, 400, 600};
    DeviceNode* base = devHead(c);
    // Metrics and an end outside a capture: the page builder takes no metrics, the base device stays.
    EXPECT_EQ(job.control(0x31, &metrics, sizeof metrics), 0);
    EXPECT_EQ(job.control(0x32, nullptr, 0), E_undefined);
    EXPECT_EQ(devHead(c), base);

    VmValue offered = font;
    ASSERT_EQ(job.control(0x29, &offered, sizeof offered), VM_NOTHANDLED);
    ASSERT_EQ(job.control(0x30, &begin, sizeof begin), VM_NOTHANDLED);
    DeviceNode* top = devHead(c);
    ASSERT_NE(top, base);
    EXPECT_STREQ(top->desc->name, "domtype3glyphdvclass");
    EXPECT_EQ(top->next, base);
    EXPECT_EQ(job.control(0x31, &metrics, sizeof metrics), VM_NOTHANDLED);
    job.run("0 0 400 600 rectfill");
    EXPECT_EQ(job.control(0x32, nullptr, 0), VM_NOTHANDLED);
    EXPECT_EQ(devHead(c), base);
    TulnOrvo::CDomDvType3Font* t3 = TulnOrvo::findType3Font(*job.device(), fontRecOf(font));
    ASSERT_TRUE(t3);
    uint16_t glyph = 99;
    EXPECT_TRUE(t3->glyphFor("a", glyph));
    EXPECT_EQ(glyph, 0);

    // An abandoned glyph is not kept.
    begin.name = nameFromCString(c, "b");
    ASSERT_EQ(job.control(0x30, &begin, sizeof begin), VM_NOTHANDLED);
    job.run("0 0 100 100 rectfill");
    int32_t abandoned = 1;
    EXPECT_EQ(job.control(0x32, &abandoned, sizeof abandoned), VM_NOTHANDLED);
    EXPECT_EQ(devHead(c), base);
    EXPECT_FALSE(t3->glyphFor("b", glyph));
    job.run("pop");
    // Nothing reached the page.
    EXPECT_EQ(content(job.endPage()), "");
}

TEST(DomDvPage, PathsKeepDeviceSpaceUnderTheInverseBaseMatrix) {
    DomDvJob job(200, 100);
    static const Case cases[] = {
        {"10 20 30 40 rectfill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 10,80 L 40,80 40,40 10,40 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // First edge vertical: the rectangle keeps that orientation.
        {"10 20 moveto 10 50 lineto 30 50 lineto 30 20 lineto closepath fill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 10,80 L 10,50 30,50 30,80 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Back to the start with a fourth line: a rectangle that is not closed.
        {"10 20 moveto 30 20 lineto 30 50 lineto 10 50 lineto 10 20 lineto fill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 10,80 L 30,80 30,50 10,50 10,80\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"10 20 moveto 30 20 lineto 30 50 lineto 10 50 lineto 12 22 lineto fill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 10,80 L 30,80 30,50 10,50 12,78\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Even-odd fills clear the non-zero rule; a lone last moveto adds nothing.
        {"10 20 moveto 30 20 lineto 30 50 lineto closepath 70 70 moveto eofill",
         "Path fill=SolidColor(DeviceGray) data=\"M 10,80 L 30,80 30,50 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"0 0 moveto 10 10 20 10 30 0 curveto 40 0 lineto fill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 C 10,90 20,90 30,100 L 40,100\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Matrix changes reach the geometry through the device-space coordinates.
        {"10 20 translate 2 3 scale 0 0 moveto 10 0 lineto 5 5 lineto closepath fill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 10,80 L 30,80 20,65 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"50 50 translate 90 rotate 0 0 10 20 rectfill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 50,50 L 50,40 30,40 30,50 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Two subpaths.
        {"0 0 10 10 rectfill [0 0 5 5 20 20 5 5] rectfill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 10,100 10,90 0,90 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 5,100 5,95 0,95 Z M 20,80 L 25,80 25,75 20,75 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
    };
    CHECK_CASES(job, cases);
}

TEST(DomDvPage, StrokesAreBuiltInUserSpaceWithTheirLineParameters) {
    DomDvJob job(200, 100);
    static const Case cases[] = {
        {"3 setlinewidth 1 setlinejoin 2 setlinecap 10 10 moveto 50 10 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) thickness=3 join=2 caps=1,1,1 miterstyle=1 data=\"F1 M 10,90 L 50,90\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"4 setmiterlimit 10 10 moveto 50 10 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) miterlimit=4 miterstyle=1 data=\"F1 M 10,90 L 50,90\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"1 setlinecap 2 setlinejoin 10 10 moveto 50 10 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) join=1 caps=2,2,2 miterstyle=1 data=\"F1 M 10,90 L 50,90\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Dashes are measured in line widths; a zero width keeps them as they are.
        {"2 setlinewidth [6 3] 3 setdash 10 10 moveto 50 10 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) thickness=2 miterstyle=1 dashes=[3 1.5] dashoffset=1.5 data=\"F1 M 10,90 L 50,90\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"0 setlinewidth [6 3] 3 setdash 10 10 moveto 50 10 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) thickness=0 miterstyle=1 dashes=[6 3] dashoffset=3 data=\"F1 M 10,90 L 50,90\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Under a non-uniform matrix the node carries the matrix and the geometry stays in user space.
        {"2 1 scale 10 10 moveto 20 10 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) matrix=[2 0 0 1 0 0] miterstyle=1 data=\"F1 M 20,90 L 40,90\" matrix=[0.5 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // A singular matrix strokes nothing.
        {"1 0 scale 10 10 moveto 20 20 lineto stroke", ""},
        // A closed subpath whose points coincide is a dot under round caps
        // and nothing under the others; an open one keeps its caps.
        {"20 setlinewidth 1 setlinecap 60 50 moveto closepath stroke",
         "Path stroke=SolidColor(DeviceGray) thickness=20 caps=2,2,2 miterstyle=1 data=\"F1 M 60,50 L 60,50 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"260 setlinewidth 100 50 moveto 100 50 lineto closepath 10 10 moveto 20 10 lineto 30 30 moveto closepath "
         "40 40 moveto 40 40 lineto stroke",
         "Path stroke=SolidColor(DeviceGray) thickness=260 miterstyle=1 data=\"F1 M 10,90 L 20,90 M 40,60 L 40,60\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
    };
    CHECK_CASES(job, cases);
}

TEST(DomDvPage, ClipsBecomeClippedGroupsOrClipTheirOnlyNode) {
    DomDvJob job(200, 100);
    static const Case cases[] = {
        // One node under the clip takes the clip itself, in its own space.
        {"gsave 10 10 50 50 rectclip 0 0 200 100 rectfill grestore",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 200,100 200,0 0,0 Z\" matrix=[1 0 0 -1 0 100] clipdata=\"F1 M 10,90 L 60,90 60,40 10,40 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        {"gsave 10 10 50 50 rectclip 0 0 200 100 rectfill 1 1 1 1 rectfill grestore 2 2 2 2 rectfill",
         "Group clip=[10 10 50 50]\n"
         "  Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 200,100 200,0 0,0 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "  Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 2,98 L 4,98 4,96 2,96 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // An even-odd clip keeps its rule; a stroke's clip is mapped into the stroke's space.
        {"gsave 0 0 moveto 50 0 lineto 0 50 lineto closepath eoclip newpath 2 2 scale 1 1 moveto 5 1 lineto stroke grestore",
         "Path stroke=SolidColor(DeviceGray) matrix=[2 0 0 2 0 0] miterstyle=1 data=\"F1 M 2,98 L 10,98\" matrix=[0.5 0 0 -0.5 0 50] clipdata=\"M 0,100 L 50,100 0,50 Z\" matrix=[0.5 0 0 -0.5 0 50] {RenderingIntent=1}\n"},
        // Nested clips nest groups; content after the inner restore stays in the outer one.
        {"gsave 10 10 50 50 rectclip gsave 20 20 10 10 rectclip 0 0 5 5 rectfill 1 1 1 1 rectfill grestore "
         "7 7 7 7 rectfill grestore",
         "Group clip=[10 10 50 50]\n"
         "  Group clip=[20 20 10 10]\n"
         "    Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 5,100 5,95 0,95 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "    Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "  Path fill=SolidColor(DeviceGray) data=\"F1 M 7,93 L 14,93 14,86 7,86 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // Two clips at one level: the inner container is where the marks go.
        {"gsave 10 10 50 50 rectclip 20 20 50 50 rectclip 1 1 1 1 rectfill 2 2 1 1 rectfill grestore",
         "Group clip=[10 10 50 50]\n"
         "  Group clip=[20 20 50 50]\n"
         "    Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "    Path fill=SolidColor(DeviceGray) data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
        // A clip nothing was painted under leaves nothing.
        {"gsave 10 10 50 50 rectclip grestore", ""},
        {"gsave 10 10 50 50 rectclip initclip 1 1 1 1 rectfill grestore",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] clipdata=\"F1 M 10,90 L 60,90 60,40 10,40 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
    };
    CHECK_CASES(job, cases);
}

TEST(DomDvPage, SaveAndRestoreKeepTheStateStackInStep) {
    DomDvJob job(200, 100);
    job.beginPage();
    TulnOrvo::CDomDvInstance* b = job.builder();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getStateCount(), 1u);
    job.run("gsave gsave");
    EXPECT_EQ(b->getStateCount(), 3u);
    job.run("10 10 20 20 rectclip");
    EXPECT_EQ(b->getStateCount(), 4u);
    EXPECT_EQ(b->topState()->getKind(), TulnOrvo::eDomDvClipState);
    job.run("grestore");
    EXPECT_EQ(b->getStateCount(), 2u);
    // A clip restore within the level returns to the level's entry.
    job.run("clipsave 1 1 5 5 rectclip cliprestore");
    EXPECT_EQ(b->getStateCount(), 2u);
    job.run("grestore");
    EXPECT_EQ(b->getStateCount(), 1u);
    // grestore at the bottom keeps the page's entry.
    job.run("grestore");
    EXPECT_EQ(b->getStateCount(), 1u);
    EXPECT_TRUE(job.endPage());
}

// The clip procedure's modes 2 to 4 are taken with nothing done; any mode
// the device does not know is refused as undefined.
TEST(DomDvPage, ClipRequestsByMode) {
    DomDvJob job(200, 100);
    job.beginPage();
    TulnOrvo::CDomDvInstance* b = job.builder();
    ASSERT_TRUE(b);
    job.run("gsave 10 10 50 50 rectclip");
    ASSERT_EQ(b->getStateCount(), 3u);
    for (int mode : {2, 3, 4}) {
        EXPECT_EQ(devApplyClip(job.ctx(), mode), 0) << mode;
        EXPECT_EQ(b->getStateCount(), 3u) << mode;
    }
    for (int mode : {5, -1, 99}) EXPECT_EQ(devApplyClip(job.ctx(), mode), E_undefined) << mode;
    EXPECT_EQ(b->getStateCount(), 3u);
    job.run("grestore 1 1 1 1 rectfill");
    EXPECT_EQ(content(job.endPage()), "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n");
}

TEST(DomDvPage, PaintingOrderSurvivesLevels) {
    DomDvJob job(200, 100);
    static const Case cases[] = {
        {"1 1 1 1 rectfill gsave 2 2 1 1 rectfill gsave 3 3 1 1 rectfill grestore 4 4 1 1 rectfill grestore "
         "5 5 1 1 rectfill",
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 1,99 L 2,99 2,98 1,98 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 2,98 L 3,98 3,97 2,97 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 3,97 L 4,97 4,96 3,96 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 4,96 L 5,96 5,95 4,95 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"
         "Path fill=SolidColor(DeviceGray) data=\"F1 M 5,95 L 6,95 6,94 5,94 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n"},
    };
    CHECK_CASES(job, cases);
}

// The fill brush of the nth path node of a page.
shared_ptr<IDOMBrush> fillOf(const shared_ptr<IDOMFixedPage>& page, int n) {
    shared_ptr<IDOMPathNode> p = domdvtest::pathNode(page, n);
    if (!p) return {};
    return p->getFill() ? p->getFill() : p->getStroke();
}

std::vector<float> componentsOf(const shared_ptr<IDOMBrush>& brush) {
    std::vector<float> v;
    auto* s = dynamic_cast<IDOMSolidColorBrush*>(brush.get());
    if (!s) return v;
    shared_ptr<IDOMColor> c = s->getColor();
    for (uint8_t i = 0; i < c->getColorSpace()->getNumComponents(); ++i) v.push_back(c->getComponent(i));
    return v;
}

TEST(DomDvColour, SolidBrushesAreSharedThroughTheCache) {
    DomDvJob job(200, 100);
    job.beginPage();
    job.run("1 0 0 setrgbcolor 1 1 1 1 rectfill 0 1 0 setrgbcolor 2 2 1 1 rectfill 1 0 0 setrgbcolor 3 3 1 1 rectfill "
            "0.5 setgray 4 4 1 1 rectfill 0 0 0 0.5 setcmykcolor 5 5 1 1 rectfill");
    shared_ptr<IDOMFixedPage> first = job.endPage();
    ASSERT_TRUE(first);
    EXPECT_EQ(fillOf(first, 0).get(), fillOf(first, 2).get());
    EXPECT_NE(fillOf(first, 0).get(), fillOf(first, 1).get());
    EXPECT_EQ(componentsOf(fillOf(first, 0)), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(componentsOf(fillOf(first, 1)), (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(componentsOf(fillOf(first, 3)), (std::vector<float>{0.5f}));
    EXPECT_EQ(componentsOf(fillOf(first, 4)), (std::vector<float>{0, 0, 0, 0.5f}));
    // The next page of the job gets the same objects back, strokes too.
    job.beginPage();
    job.run("0 1 0 setrgbcolor 1 1 moveto 5 5 lineto stroke");
    shared_ptr<IDOMFixedPage> second = job.endPage();
    EXPECT_EQ(fillOf(second, 0).get(), fillOf(first, 1).get());
}

TEST(DomDvColour, TheCacheKeepsTheThousandColoursUsedLast) {
    DomDvJob job(200, 100);
    job.beginPage();
    job.run("0 0 0 setrgbcolor 1 1 1 1 rectfill");
    job.run("1 1 1000 { 10000 div 0 0 setrgbcolor 1 1 1 1 rectfill } for");
    job.run("0 0 0 setrgbcolor 1 1 1 1 rectfill 1000 10000 div 0 0 setrgbcolor 1 1 1 1 rectfill");
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    // Black was evicted by the 1001st colour and is made anew; the last red stays.
    EXPECT_NE(fillOf(page, 0).get(), fillOf(page, 1001).get());
    EXPECT_EQ(componentsOf(fillOf(page, 1001)), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(fillOf(page, 1000).get(), fillOf(page, 1002).get());
}

TEST(DomDvDevice, ProceduresAnswerTheInterpreter) {
    DomDvJob job(200, 100);
    job.beginPage();
    // Clip modes 2 to 4 are taken without action; others are undefined.
    for (int mode : {2, 3, 4}) EXPECT_EQ(devForwardClip(job.ctx(), mode, devHead(job.ctx())), 0);
    EXPECT_EQ(devForwardClip(job.ctx(), 5, devHead(job.ctx())), E_undefined);
    // A device query wants an eight-byte block.
    void* d = nullptr;
    EXPECT_EQ(job.control(0x21001, &d, 4), E_rangecheck);
    EXPECT_EQ(job.control(0x21001, &d, 8), 0);
    EXPECT_EQ(d, job.device());
    // A restore notice of the wrong size is undefined.
    int64_t wide = 0;
    EXPECT_EQ(job.control(34, &wide, 8), E_undefined);
    // A page whose stack holds more than its first entry cannot finish: the page stays.
    job.run("gsave");
    job.builder()->pushState(TulnOrvo::CDomDvGState::create(job.builder(), gsCurrent(job.ctx())));
    EXPECT_EQ(job.control(2, nullptr, 0), E_undefined);
    EXPECT_TRUE(job.builder());
    EXPECT_FALSE(job.exchange.page);
}

TEST(DomDvDevice, AppearanceBracketsRefuseWhatIsNoOpenAppearance) {
    DomDvJob job(200, 100);
    job.beginPage();
    VmValue value = VM_NULL;
    struct Case {
        const char* what;
        int code;
        void* block;
        size_t size;
    } cases[] = {
        {"begin without block", 39, nullptr, 0},
        {"begin with a null value", 39, &value, sizeof value},
        {"end without an appearance on the stack", 40, nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_NE(job.control(c.code, c.block, c.size), 0) << c.what;
    // A graphics state still open above the appearance: the end is refused, the entry stays.
    job.builder()->pushState(TulnOrvo::CDomDvGState::create(job.builder(), gsCurrent(job.ctx())));
    const size_t depth = job.builder()->getStateCount();
    EXPECT_EQ(job.control(40, nullptr, 0), E_undefined);
    EXPECT_EQ(job.builder()->getStateCount(), depth);
    job.builder()->popState();
}

// The builder keeps the value of the appearance being painted, with a
// reference of its own, until the next begin replaces it.
TEST(DomDvDevice, AnAppearanceValueIsKeptWithAReferenceUntilTheNextBegin) {
    DomDvJob job(200, 100);
    job.beginPage();
    job.run("[1 2 3] [4 5]");
    VmValue first = vmArg(job.ctx(), 1), second = vmArg(job.ctx(), 0);
    ASSERT_TRUE(vmIsType(first, VT_ARRAY) && vmIsType(second, VT_ARRAY));
    const int32_t firstRefs = vmArr(first)->h.refs, secondRefs = vmArr(second)->h.refs;
    // Neither is an appearance stream: the begin fails after keeping the value.
    EXPECT_NE(job.control(39, &first, sizeof first), 0);
    EXPECT_EQ(vmArr(first)->h.refs, firstRefs + 1);
    EXPECT_NE(job.control(39, &second, sizeof second), 0);
    EXPECT_EQ(vmArr(first)->h.refs, firstRefs);
    EXPECT_EQ(vmArr(second)->h.refs, secondRefs + 1);
    vmPop(job.ctx(), 2);
}

TEST(DomDvDevice, TheGraphicsResetPaintsNothing) {
    DomDvJob job(200, 100);
    // The page device erases the page with the page path at the reset.
    job.pageDevice().pagePath[0] = pathOf(pathNewRect(job.ctx(), 0, 0, 200, 100));
    const std::string dom = job.page("");
    pathRelease(job.ctx(), job.pageDevice().pagePath[0]);
    job.pageDevice().pagePath[0] = nullptr;
    EXPECT_EQ(dom, "FixedPage size=[266.667 133.333]\n  Group matrix=[1.33333 0 0 -1.33333 0 133.333]\n");
}

TEST(DomDvDevice, NestingIsBoundedAtAThousandLevels) {
    DomDvJob job(200, 100);
    job.beginPage();
    job.run("998 { gsave } repeat");
    EXPECT_EQ(job.builder()->getStateCount(), 999u);
    EXPECT_EQ(job.messages().find("Error"), std::string::npos) << job.messages();
    job.run("gsave");
    EXPECT_EQ(job.builder()->getStateCount(), 1000u);
    // The next level is refused: the interpreter sees undefined.
    job.run("gsave");
    EXPECT_NE(job.messages().find("undefined"), std::string::npos) << job.messages();
    EXPECT_EQ(job.builder()->getStateCount(), 1000u);
    try {
        job.builder()->pushState(TulnOrvo::CDomDvGState::create(job.builder(), gsCurrent(job.ctx())));
        ADD_FAILURE() << "no error";
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL_ERR_INVALID_PDF_OBJECT);
    }
    job.run("1000 { grestore } repeat");
    EXPECT_TRUE(job.endPage());
    // Clips count as levels too (each one that changes the clip); the level
    // that holds them closes them all.
    DomDvJob large(2000, 2000);
    large.beginPage();
    large.run("gsave 0 1 1499 { 0 0 2000 4 -1 roll sub dup rectclip } for");
    EXPECT_NE(large.messages().find("undefined"), std::string::npos);
    EXPECT_EQ(large.builder()->getStateCount(), 1000u);
    large.run("clear grestore 1 1 1 1 rectfill");
    EXPECT_EQ(large.builder()->getStateCount(), 1u);
    EXPECT_TRUE(large.endPage());
}

}  // namespace

namespace {

struct MarkedEvent {
    int64_t kind;
    VmValue tag;
    VmValue properties;
};

}  // namespace

TEST(DomDvDevice, MarkedContentEventsOpenAndCloseTheirEntries) {
    DomDvJob job(200, 100);
    VmContext* c = job.ctx();
    MarkedEvent bmc{SN_BMC, nameFromCString(c, "Span"), VM_EMPTY}, emc{SN_EMC, VM_NULL, VM_EMPTY};
    // Between pages no builder takes them.
    EXPECT_EQ(job.control(0x10902, &bmc, sizeof bmc), E_undefined);
    job.beginPage();
    const size_t base = job.builder()->getStateCount();
    ASSERT_EQ(job.control(0x10902, &bmc, sizeof bmc), 0);
    EXPECT_EQ(job.builder()->getStateCount(), base + 1);
    // A point opens and closes at once: the marked content around it stays open.
    job.run("<< /MCID 3 >>");
    ASSERT_TRUE(vmHas(c, 1)) << job.messages();
    MarkedEvent points[] = {{SN_MP, nameFromCString(c, "P"), VM_EMPTY}, {SN_DP, nameFromCString(c, "P"), vmArg(c, 0)}};
    for (MarkedEvent& e : points) {
        EXPECT_EQ(job.control(0x10902, &e, sizeof e), 0);
        EXPECT_EQ(job.builder()->getStateCount(), base + 1) << (e.kind == SN_MP ? "MP" : "DP");
    }
    job.run("pop 0 0 10 10 rectfill");
    EXPECT_EQ(job.control(0x10902, &emc, sizeof emc), 0);
    EXPECT_EQ(job.builder()->getStateCount(), base);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    ASSERT_TRUE(page);
    // Each point leaves an empty group of its own marking where it was, inside the Span's.
    EXPECT_EQ(content(page), "Group marked-content\n"
        "  Group marked-content\n"
        "  Group marked-content\n"
        "  Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 10,100 10,90 0,90 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n")
        << job.messages();
    shared_ptr<IDOMNode> span = page->getFirstChild()->getFirstChild();
    ASSERT_TRUE(span);
    auto spanGroup = objectCast<IDOMGroup>(span);
    ASSERT_TRUE(spanGroup && spanGroup->getMarkedContentDetails());
    EXPECT_FALSE(spanGroup->getMarkedContentDetails()->isPoint());
    int marks = 0;
    for (shared_ptr<IDOMNode> n = span->getFirstChild(); n; n = n->getNextSibling()) {
        auto g = objectCast<IDOMGroup>(n);
        if (!g || !g->getMarkedContentDetails()) continue;
        EXPECT_TRUE(g->getMarkedContentDetails()->isPoint());
        EXPECT_EQ(std::string(g->getMarkedContentDetails()->getTag()), "P");
        ++marks;
    }
    EXPECT_EQ(marks, 2);
}

TEST(DomDvDevice, AnEmptyTaggedSequenceStaysUnlessARestoreSplitIt) {
    struct Case {
        const char* what;
        const char* before;  // run before the BMC
        const char* inside;  // run between BMC and EMC
        const char* after;   // run after the EMC
        const char* page;
    };
    const char* const kFill = "Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 10,100 10,90 0,90 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n";
    const Case cases[] = {
        {"painting nothing", "", "", "", "Group marked-content\n"},
        // The part before the restore painted nothing: it leaves no group, the part after holds the fill.
        {"split by a restore", "gsave", "grestore 0 0 10 10 rectfill", "", "Group marked-content\n  @"},
        // The part after the restore painted nothing.
        {"split after its fill", "gsave", "0 0 10 10 rectfill grestore", "", "Group marked-content\n  @"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomDvJob job(200, 100);
        VmContext* ctx = job.ctx();
        job.beginPage();
        MarkedEvent bmc{SN_BMC, nameFromCString(ctx, "Span"), VM_EMPTY}, emc{SN_EMC, VM_NULL, VM_EMPTY};
        job.run(c.before);
        ASSERT_EQ(job.control(0x10902, &bmc, sizeof bmc), 0);
        job.run(c.inside);
        ASSERT_EQ(job.control(0x10902, &emc, sizeof emc), 0);
        job.run(c.after);
        std::string expected = c.page;
        if (expected.find('@') != std::string::npos) expected.replace(expected.find('@'), 1, kFill);
        EXPECT_EQ(content(job.endPage()), expected) << job.messages();
    }
}

TEST(DomDvDevice, ASequenceWhoseTagIsNoNameIsClosedByItsOwnEnd) {
    DomDvJob job(200, 100);
    VmContext* ctx = job.ctx();
    job.beginPage();
    MarkedEvent span{SN_BMC, nameFromCString(ctx, "Span"), VM_EMPTY}, odd{SN_BMC, vmInt(3), VM_EMPTY},
        emc{SN_EMC, VM_NULL, VM_EMPTY};
    ASSERT_EQ(job.control(0x10902, &span, sizeof span), 0);
    ASSERT_EQ(job.control(0x10902, &odd, sizeof odd), 0);
    job.run("0 0 10 10 rectfill");
    ASSERT_EQ(job.control(0x10902, &emc, sizeof emc), 0);
    // Still inside the Span: the odd sequence's end closed only it, and it left its content plain.
    job.run("0 0 10 10 rectfill");
    ASSERT_EQ(job.control(0x10902, &emc, sizeof emc), 0);
    const std::string fill = "Path fill=SolidColor(DeviceGray) data=\"F1 M 0,100 L 10,100 10,90 0,90 Z\" matrix=[1 0 0 -1 0 100] {RenderingIntent=1}\n";
    EXPECT_EQ(content(job.endPage()), "Group marked-content\n  " + fill + "  " + fill) << job.messages();
}

TEST(DomDvDevice, RowsThatNeedTheDeviceAnswerWithoutOne) {
    DomDvJob job(200, 100);
    DeviceNode bare{};
    bare.desc = const_cast<DeviceDescriptor*>(&TulnOrvo::domdvclass);
    void* pointer = nullptr;
    VmValue value = VM_NULL;
    int32_t index = 1;
    TulnOrvo::DomDvTransparencyRecord record{};
    TulnOrvo::DomDvProfileBlock profile{"x", 1, 0, 1};
    struct Row {
        int code;
        void* block;
        size_t size;
        int answer;
    } rows[] = {
        {2, nullptr, 0, 0},
        {0x21001, &pointer, 8, 0},
        {0x21002, &pointer, 8, 0},
        {0x21005, &value, sizeof value, 0},
        {54, &index, sizeof index, 0},
        {37, &pointer, sizeof pointer, 0},
        {0x14001, &record, sizeof record, 0},
        {66, nullptr, 0, 0},
        // This one says what it answers.
        {0x10602, &profile, sizeof profile, E_configurationerror},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TulnOrvo::domdvclass.control(job.ctx(), r.code, r.block, r.size, &bare), r.answer)
            << std::hex << r.code;
    EXPECT_EQ(pointer, nullptr);
}

namespace {

struct GlyphCapture {
    // The fonts are registered before the job starts.
    explicit GlyphCapture(DomDvJob& j) : job(j) {
        job.beginPage();
        job.run("/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                "/Encoding [/a] /BuildGlyph { pop pop } >> definefont");
        font = vmHas(job.ctx(), 1) && job.messages().empty() ? vmArg(job.ctx(), 0) : VM_NULL;
    }
    int begin() {
        struct {
            VmValue font, name;
        } b{font, nameFromCString(job.ctx(), "a")};
        // The reader offers the font before its glyphs.
        VmValue offered = font;
        const int registered = job.control(0x29, &offered, sizeof offered);
        if (registered != 0 && registered != VM_NOTHANDLED) return registered;
        return job.control(0x30, &b, sizeof b);
    }
    int metrics(int32_t kind) {
        struct {
            int32_t kind;
            float wx, llx, lly, urx, ury;
        } m{kind, 500, 0, 0, 400, 600};
        return job.control(0x31, &m, sizeof m);
    }
    int abandon() {
        int32_t abandoned = 1;
        return job.control(0x32, &abandoned, sizeof abandoned);
    }
    DomDvJob& job;
    VmValue font = VM_NULL;
};

}  // namespace

TEST(DomDvDevice, OnlyAColouredGlyphTakesTheTransparencyRecords) {
    fontsRegister();
    DomDvJob job(300, 150);
    GlyphCapture glyph(job);
    ASSERT_NE(glyph.font, VM_NULL) << job.messages();
    const struct {
        const char* what;
        int32_t kind;  // of d0/d1, -1 for none yet
        float opacity;
    } cases[] = {{"before d0 or d1", -1, 1.0f}, {"d1: uncoloured", 1, 1.0f}, {"d0: coloured", 0, 0.5f}};
    for (const auto& c : cases) {
        job.device()->resetCompositing();
        ASSERT_EQ(glyph.begin(), VM_NOTHANDLED) << c.what << job.messages();
        if (c.kind >= 0) EXPECT_EQ(glyph.metrics(c.kind), VM_NOTHANDLED) << c.what;
        TulnOrvo::DomDvTransparencyRecord r{};
        r.textKnockout = 1;
        r.fillOpacity = 0.5f;
        r.strokeOpacity = 1.0f;
        EXPECT_EQ(job.control(0x14001, &r, sizeof r), 0) << c.what;
        EXPECT_EQ(job.device()->getFillOpacity(), c.opacity) << c.what;
        EXPECT_EQ(glyph.abandon(), VM_NOTHANDLED) << c.what;
    }
    job.device()->resetCompositing();
    job.run("pop");
    EXPECT_TRUE(job.endPage());
}

TEST(DomDvDevice, AGlyphCaptureDropsTheColoursAFormHandsDown) {
    fontsRegister();
    DomDvJob job(300, 150);
    GlyphCapture glyph(job);
    ASSERT_NE(glyph.font, VM_NULL) << job.messages();
    // The content being run is a form's, whose colours mark themselves inherited.
    PdfContentState cs{};
    cs.gs.fill.record.family = FAM_RGB | PDFC_INHERITED;
    cs.gs.stroke.record.family = FAM_PATTERN | PDFC_INHERITED;
    pdfCurrentState(job.ctx()) = &cs;
    const int begun = glyph.begin();
    pdfCurrentState(job.ctx()) = nullptr;
    ASSERT_EQ(begun, VM_NOTHANDLED) << job.messages();
    EXPECT_EQ(cs.gs.fill.record.family, uint32_t(FAM_RGB));
    EXPECT_EQ(cs.gs.stroke.record.family, uint32_t(FAM_PATTERN));
    EXPECT_EQ(glyph.abandon(), VM_NOTHANDLED);
    job.run("pop");
    EXPECT_TRUE(job.endPage());
}

TEST(DomDvDevice, AType3FontIsTakenForCaptureBetweenPagesToo) {
    fontsRegister();
    DomDvJob job(300, 150);
    GlyphCapture glyph(job);
    ASSERT_NE(glyph.font, VM_NULL) << job.messages();
    ASSERT_TRUE(job.endPage());
    // No page is being built: the device still takes the font's glyphs.
    EXPECT_EQ(job.control(0x29, &glyph.font, sizeof glyph.font), VM_NOTHANDLED);
    EXPECT_EQ(job.control(0x29, nullptr, 0), E_undefined);
    job.run("pop");
}
