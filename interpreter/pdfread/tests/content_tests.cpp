// Content streams run through PDFpage into the recording device, with the
// interpreter's colour, image and pattern operators (and a tracing
// shfill until shadings paint).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "forms.h"
#include "graphics.h"
#include "pdfcontent.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"
#include "pdftest.h"

using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

using pdftest::onePage;

// The trace without the control lines.
std::string painting(const std::string& trace) {
    std::string out;
    size_t i = 0;
    while (i < trace.size()) {
        const size_t e = trace.find('\n', i);
        const std::string line = trace.substr(i, e - i);
        if (line.rfind("control", 0) != 0) out += line + "\n";
        if (e == std::string::npos) break;
        i = e + 1;
    }
    return out;
}

struct Ran {
    std::string trace, error, messages, stack;
};

Ran run(const std::string& pdf, const std::string& options = "") {
    PdfJob job;
    job.installShfillTracer();
    Ran r;
    r.trace = painting(job.runPage(pdf, 1, options));
    r.error = job.lastError();
    r.messages = job.messages();
    r.stack = job.job().stack();
    return r;
}

const char kPageClip[] = "setpath rule=0 M 0 0 L 200 0 L 200 100 L 0 100 Z\nclip 0 nz 0-100:0..200\n";

}  // namespace

TEST(PdfContent, PaintingUsesTheFillAndStrokeColoursAndClipsAfterwards) {
    const Ran r = run(onePage("1 0 0 rg 0 0 1 RG 2 w 10 10 50 20 re W B 0 0 m 5 5 l S"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.trace, std::string(kPageClip) +
                           // Each colour reaches the devices once, whole: no initial colour of its space first.
                           "setcolour 0 DeviceRGB fam=0x3 values=fffe,0000,0000,0000 dev=fffe,0000,0000,4cff,fffe,0000,0000,fffe\n"
                           "setpath rule=0 M 10 10 L 60 10 L 60 30 L 10 30 Z\nfill\n"
                           "setcolour 0 DeviceRGB fam=0x3 values=0000,0000,fffe,0000 dev=0000,0000,fffe,1d00,0000,0000,fffe,fffe\n"
                           "setpath rule=2 M 10 10 L 60 10 L 60 30 L 10 30 Z\n"
                           "stroke width=2 cap=0 join=0 miter=10 dash=none adjust=1 ctm=[1 0 0 1 0 0]\n"
                           "setpath rule=0 M 10 10 L 60 10 L 60 30 L 10 30 Z\nclip 0 nz 10-30:10..60\n"
                           // The stroke colour is in place already.
                           "setpath rule=2 M 0 0 L 5 5\n"
                           "stroke width=2 cap=0 join=0 miter=10 dash=none adjust=1 ctm=[1 0 0 1 0 0]\n"
                           // The end of the page group brings back the page clip, the
                           // page's VM restore the clip and colour the page started with.
                           "clip 1 nz 0-100:0..200\n"
                           "setcolour 1 DeviceGray fam=0x1 values=0000,0000,0000,0000 dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\n"
                           "clip 1 nz 0-792:0..612\n");
}

TEST(PdfContent, QRestoresColoursAndStateButKeepsThePath) {
    const Ran r = run(onePage("q 0.5 g 3 w 0 0 m 10 0 l Q S"));
    EXPECT_EQ(r.error, "");
    // After Q the line width and the stroke colour are the page's again; the path survived.
    EXPECT_NE(r.trace.find("setpath rule=2 M 0 0 L 10 0\nstroke width=1 "), std::string::npos) << r.trace;
    EXPECT_EQ(r.trace.find("setcolor 0.5"), std::string::npos) << r.trace;
    // Unbalanced Q is ignored.
    EXPECT_EQ(run(onePage("Q Q 0 0 m 1 1 l S")).error, "");
}

// A q inside a text object saves the matrix in force at BT, not the text space: a Q after ET
// brings the page's matrix back (both squares at the origin). A Q inside the text object
// restores its text space from the restored text matrix.
TEST(PdfContent, QInsideATextObjectSavesTheMatrixOfBT) {
    const char square[] = "setpath rule=0 M 0 0 L 10 0 L 10 10 L 0 10 Z\nfill";
    PdfJob job;
    const std::string t =
        painting(job.runPage(onePage("BT 1 0 0 1 100 50 Tm q ET 0 0 10 10 re f Q 0 0 10 10 re f")));
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(pdftest::count(t, square), 2) << t;
    EXPECT_NE(job.messages().find("%%[ Warning: Job contains a gsave inside a text object. Continuing. ]%%"),
              std::string::npos);
    // q and Q inside one text object, then paths after ET: the page's matrix throughout.
    PdfJob inside;
    const std::string u = painting(
        inside.runPage(onePage("BT 1 0 0 1 100 50 Tm q 1 0 0 1 30 30 Tm Q ET 0 0 10 10 re f q BT q ET Q 0 0 10 10 re f")));
    EXPECT_EQ(inside.lastError(), "");
    EXPECT_EQ(pdftest::count(u, square), 2) << u;
    EXPECT_NE(inside.messages().find("%%[ Warning: Job contains a grestore inside a text object. Continuing. ]%%"),
              std::string::npos);
}

TEST(PdfContent, TextObjectGuardAndTextState) {
    const Ran r = run(onePage("BT 0 0 10 10 re f ET"));
    EXPECT_EQ(r.error, "/invalidcontext");
    EXPECT_NE(r.messages.find("%%[ Error: fill or stroke encountered within a text object  ]%%"), std::string::npos);
    // Text without fonts to substitute (no start-up library) paints nothing and leaves no operands.
    const Ran t = run(onePage("BT /F1 12 Tf 14 TL 1 2 Td (a) Tj T* [(b) -20 (c)] TJ (d) ' 1 2 (e) \" 2.6 Tr ET",
                              "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>"));
    EXPECT_EQ(t.error, "");
    // The first show installs the fill colour once, as painting would; each
    // glyph is offered to the device.
    EXPECT_EQ(t.trace, std::string(kPageClip) +
                           "setfont 1\nsetcolour 0 DeviceGray fam=0x1 values=0000,0000,0000,0000 "
                           "dev=0000,0000,0000,0000,fffe,fffe,fffe,0000\nshowglyphs code=97\nshowglyphs code=98\n"
                           "showglyphs code=99\nshowglyphs code=100\nshowglyphs code=101\nsetfont 1\nclip 1 nz 0-792:0..612\n");
    EXPECT_EQ(t.stack, "");
    EXPECT_EQ(run(onePage("BT 8 Tr ET")).error, "/rangecheck");
    EXPECT_EQ(run(onePage("BT /F9 1 Tf ET")).error, "/undefined");
    // A font entry naming a missing object is no entry; one of another kind is typecheck.
    EXPECT_EQ(run(onePage("BT /F9 1 Tf ET", "/Font << /F9 99 0 R >>")).error, "/undefined");
    EXPECT_EQ(run(onePage("BT /F9 1 Tf ET", "/Font << /F9 5 >>")).error, "/typecheck");
}


// A page starts with the devices told of the default black-point
// compensation, and asks both colour-management questions.
TEST(PdfContent, APageStartsInTheDefaultBlackPoint) {
    {
        PdfJob job;
        job.runPage(onePage("0 0 1 1 re f"));
        EXPECT_EQ(job.lastError(), "");
        const std::string& c = job.controls;
        const size_t bpc = c.find("10604"), contents = c.find(" 43");
        ASSERT_NE(bpc, std::string::npos) << c;
        EXPECT_LT(bpc, contents) << c;
        // Asked although the first answer was no.
        EXPECT_NE(c.find("10601 10a00"), std::string::npos) << c;
    }
}

namespace {

std::vector<std::string> gProfileCalls;

int profileAnswers(PdfJob*, int code, void* block, size_t size) {
    struct Block {
        const void* bytes;
        int32_t length, index, components;
    };
    if (code == 0x10601 && size >= 4) *static_cast<uint32_t*>(block) = 1;
    if ((code == 0x10602 || code == 0x10603) && size == sizeof(Block)) {
        auto* b = static_cast<Block*>(block);
        gProfileCalls.push_back((code == 0x10602 ? "register " : "install ") +
                                std::string(static_cast<const char*>(b->bytes), size_t(b->length)) + " n=" +
                                std::to_string(b->components));
        if (code == 0x10602) b->index = 7;
    }
    return 0;
}

}  // namespace

// With InstallPDFXDestOutputProfile, a PDF/X file's first GTS_PDFX output
// intent with a profile stream of an integer /N gives the output profile.
TEST(PdfContent, APdfxOutputIntentGivesTheOutputProfile) {
    struct Case {
        const char* name;
        const char* info;
        const char* intents;
        bool on;
        std::vector<std::string> calls;
    } cases[] = {
        {"the second intent is the PDF/X one", "<< /GTS_PDFXVersion (PDF/X-3:2002) >>",
         "[<< /S /GTS_PDFA1 /DestOutputProfile 20 0 R >> << /S /GTS_PDFX /DestOutputProfile 21 0 R >>]", true,
         {"register second n=4", "install second n=4"}},
        {"a profile without an integer /N is passed over", "<< /GTS_PDFXVersion (PDF/X-3:2002) >>",
         "[<< /S /GTS_PDFX /DestOutputProfile 22 0 R >> << /S /GTS_PDFX /DestOutputProfile 21 0 R >>]", true,
         {"register second n=4", "install second n=4"}},
        {"not a PDF/X file", "<< /Title (x) >>", "[<< /S /GTS_PDFX /DestOutputProfile 21 0 R >>]", true, {}},
        {"the parameter off", "<< /GTS_PDFXVersion (PDF/X-3:2002) >>", "[<< /S /GTS_PDFX /DestOutputProfile 21 0 R >>]",
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.object(1, std::string("<< /Type /Catalog /Pages 2 0 R /OutputIntents ") + c.intents + " >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R >>");
        b.stream(5, "", "0 0 1 1 re f");
        b.object(6, c.info);
        b.stream(20, "/N 3", "first");
        b.stream(21, "/N 4", "second");
        b.stream(22, "/N 4.5", "third");
        b.trailer = "/Root 1 0 R /Info 6 0 R";
        PdfJob job;
        ASSERT_EQ(job.run(std::string("<< /InstallPDFXDestOutputProfile ") + (c.on ? "true" : "false") +
                          " >> setuserparams"),
                  "");
        job.answer = profileAnswers;
        gProfileCalls.clear();
        job.runPage(b.build());
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(gProfileCalls, c.calls);
    }
}

TEST(PdfContent, CompatibilitySectionsDropUnknownOperators) {
    EXPECT_EQ(run(onePage("BX 1 2 foo BX 3 bar EX 4 EX")).error, "");
    EXPECT_EQ(run(onePage("1 2 foo")).error, "/undefined");
}

// The error handler names what failed in the stream, not the frame that ran it.
TEST(PdfContent, AFailingOperatorIsTheErrorsCommand) {
    const std::string form = "stream:/Type /XObject /Subtype /Form /BBox [0 0 10 10]|1 0 0 RG (wide) w";
    const std::string image =
        "stream:/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /Nope|abcdefghijkl";
    struct Case {
        const char* name;
        std::string pdf;
        const char* error;
        const char* command;
    } cases[] = {
        {"unknown operator", onePage("0 0 1 rg 10 10 80 80 re f 1 2 frobnicate"), "/undefined", "frobnicate"},
        {"operand of the wrong type", onePage("0 0 1 rg (ten) 10 80 80 re f"), "/typecheck", "re"},
        {"missing font resource", onePage("q BT /F9 1 Tf ET Q"), "/undefined", "Tf"},
        {"inside a form", onePage("q /Fm1 Do Q", "/XObject << /Fm1 10 0 R >>", {{10, form}}), "/typecheck", "w"},
        // Raised by the frame Do pushed for the image.
        {"an image in an unknown space", onePage("/Im1 Do", "/XObject << /Im1 10 0 R >>", {{10, image}}), "/undefined",
         "Do"},
        // Raised by the frame gs pushed for its entries.
        {"an ExtGState entry out of range", onePage("/G1 gs", "/ExtGState << /G1 << /LW 2 /LC 7 >> >>"), "/rangecheck",
         "gs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run(c.pdf);
        EXPECT_EQ(r.error, c.error);
        EXPECT_NE(r.messages.find(std::string("OffendingCommand: ") + c.command + " ]"), std::string::npos) << r.messages;
        EXPECT_EQ(r.messages.find("@PDF"), std::string::npos) << r.messages;
    }
}

TEST(PdfContent, ExtGStateSetsLineParametersAndOverprint) {
    const Ran r = run(onePage("/G1 gs 0 0 m 1 1 l S", "/ExtGState << /G1 << /LW 3 /LC 1 /LJ 2 /ML 4 /D [[2 1] 0] /OP true >> >>"));
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.trace.find("stroke width=3 cap=1 join=2 miter=4 dash=[2 1]@0"), std::string::npos) << r.trace;
    EXPECT_EQ(run(onePage("/G1 gs", "/ExtGState << /G1 << /OPM 2 >> >>")).error, "/rangecheck");
    EXPECT_EQ(run(onePage("/G9 gs")).error, "/undefined");
}

TEST(PdfContent, DashArraysTheInterpreterRefusesStrokeSolid) {
    // A dash of nothing but zeros (as a chart package writes for a pattern
    // of empty dashes) or with a negative length is a rangecheck in
    // PostScript; in a page it strokes the line solid, as other readers do.
    struct Case {
        const char* content;
        const char* resources;
    };
    const Case cases[] = {
        {"[0 0] 0 d 0 0 m 10 0 l S", ""},
        {"[0] 3 d 0 0 m 10 0 l S", ""},
        {"[-1 2] 0 d 0 0 m 10 0 l S", ""},
        {"[2 1] 0 d [0 0 0] 1 d 0 0 m 10 0 l S", ""},
        {"/G1 gs 0 0 m 10 0 l S", "/ExtGState << /G1 << /D [[0 0] 0] >> >>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const Ran r = run(onePage(c.content, c.resources));
        EXPECT_EQ(r.error, "");
        EXPECT_NE(r.trace.find("stroke width=1 cap=0 join=0 miter=10 dash=none"), std::string::npos) << r.trace;
    }
    // A dash of numbers still needs numbers.
    EXPECT_EQ(run(onePage("[1 (x)] 0 d 0 0 m 10 0 l S")).error, "/typecheck");
}

TEST(PdfContent, FormsRunWithTheirMatrixBBoxAndResources) {
    const Ran r = run(onePage("/Fm1 Do 0 0 m 1 1 l S", "/XObject << /Fm1 10 0 R >>",
                              {{10, "stream:/Type /XObject /Subtype /Form /BBox [0 0 20 20] /Matrix [2 0 0 2 10 10] "
                                    "/Resources << /XObject << /Fm2 11 0 R >> >>|0 0 5 5 re f /Fm2 Do"},
                               {11, "stream:/Subtype /Form /BBox [0 0 1 1]|0 0 1 1 re f"}}));
    EXPECT_EQ(r.error, "");
    // The form's clip is its BBox under its Matrix; its content is scaled.
    EXPECT_NE(r.trace.find("clip 0 nz 10-50:10..50"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("setpath rule=0 M 10 10 L 20 10 L 20 20 L 10 20 Z\nfill"), std::string::npos) << r.trace;
    // The nested form found its own resource; after the forms the page's state is back.
    EXPECT_NE(r.trace.find("setpath rule=0 M 10 10 L 12 10 L 12 12 L 10 12 Z\nfill"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("setpath rule=2 M 0 0 L 1 1\n"), std::string::npos) << r.trace;
    // A form that runs itself ends with an error, not without end.
    EXPECT_NE(run(onePage("/Fm1 Do", "/XObject << /Fm1 10 0 R >>",
                          {{10, "stream:/Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Fm1 10 0 R >> >>|/Fm1 Do"}}))
                  .error,
              "");
}

TEST(PdfContent, ImagesInlineAndXObject) {
    const Ran r = run(onePage("q 4 0 0 4 0 0 cm BI /W 4 /H 4 /CS /G /BPC 8 /F /AHx ID\n"
                              "000102030405060708090a0b0c0d0e0f>\nEI Q /Im1 Do BI /IM true /W 8 /H 1 ID \xff EI 0 0 m 1 1 l S",
                              "/XObject << /Im1 10 0 R >>",
                              {{10, "stream:/Subtype /Image /Width 2 /Height 1 /ColorSpace [/Indexed /DeviceRGB 1 <ff000000ff00>] "
                                    "/BitsPerComponent 1|\x40"}}));
    EXPECT_EQ(r.error, "") << r.trace << r.messages;
    EXPECT_NE(r.trace.find("imagebegin kind=1 bpc=8 size=4x4 DeviceGray fam=0x1 matrix=[1 0 0 -1 0 4]\n"
                           "imagedata rows=0+1 00010203\n"),
              std::string::npos)
        << r.trace;
    // A 1-bit image of two colours paints as a mask of its first colour over the second.
    EXPECT_NE(r.trace.find("setcolour 0 [Indexed ...] fam=0x203 values=0000,fffe,0000,0000"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("setcolour 0 [Indexed ...] fam=0x203 values=fffe,0000,0000,0000 "
                           "dev=fffe,0000,0000,4cff,fffe,0000,0000,fffe\n"
                           "imagebegin kind=0 bpc=1 size=2x1 matrix=[0.5 0 0 -1 0 1]\nimagedata rows=0+1 80\n"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("imagebegin kind=0 bpc=1 size=8x1 matrix=[0.125 0 0 -1 0 1]\nimagedata rows=0+1 00\n"),
              std::string::npos)
        << r.trace;
    // The content after the inline images is read as content.
    EXPECT_NE(r.trace.find("setpath rule=2 M 0 0 L 1 1"), std::string::npos) << r.trace;
    EXPECT_EQ(run(onePage("BI /W ID")).error, "/rangecheck");
    // Unknown keys are dropped; a key given twice keeps the value written first;
    // "EI" inside the data followed by a byte above 32 does not end it, and what
    // the image leaves is skipped up to the EI that ends it.
    const Ran twice = run(onePage("BI /W 2 /Foo 5 /H 1 /W 3 /CS /G /BPC 8 ID ab EIx EI 0 0 m 2 2 l S"));
    EXPECT_EQ(twice.error, "") << twice.messages;
    EXPECT_NE(twice.trace.find("size=2x1 DeviceGray"), std::string::npos) << twice.trace;
    EXPECT_NE(twice.trace.find("imagedata rows=0+1 6162\n"), std::string::npos) << twice.trace;
    EXPECT_NE(twice.trace.find("setpath rule=2 M 0 0 L 2 2"), std::string::npos) << twice.trace;
    EXPECT_EQ(run(onePage("/W 1 /H 1 ID")).error, "/unmatchedmark");
}

// An image XObject's /Mask stream is a stencil mask: its samples are read
// whole and the image paints through them.
TEST(PdfContent, AnImagesMaskStreamIsItsStencilMask) {
    const std::string image = "stream:/Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                              "/Mask 11 0 R|\x10\x20";
    // 9 x 2 one-bit samples: two rows of two bytes.
    const Ran r = run(onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                              {{10, image}, {11, std::string("stream:/Width 9 /Height 2 /BitsPerComponent 1|\x00\x00\xff\x80", 50)}}));
    EXPECT_EQ(r.error, "") << r.messages;
    EXPECT_NE(r.trace.find("mask=9x2"), std::string::npos) << r.trace;
    // Samples of 0 paint, of 1 mask: the first row paints all nine, the second none.
    EXPECT_NE(r.trace.find("imagedata rows=0+1 1020 mask=0:ff80\nimagedata rows=1+0 mask=1:0000\n"), std::string::npos)
        << r.trace;
    // A mask that is no stream is no stencil.
    const Ran plain = run(onePage("/Im Do", "/XObject << /Im 10 0 R >>", {{10, image}, {11, "<< /Width 9 /Height 2 >>"}}));
    EXPECT_EQ(plain.error, "") << plain.messages;
    EXPECT_EQ(plain.trace.find("mask="), std::string::npos) << plain.trace;
    EXPECT_NE(plain.trace.find("imagedata rows=0+1 1020\n"), std::string::npos) << plain.trace;
}

// An image in a space that paints nothing (Separation /None, DeviceN of
// /None colorants only) is skipped; one colorant that is not /None paints.
TEST(PdfContent, ImagesInSpacesOfNoneColorantsPaintNothing) {
    const struct {
        const char* space;
        bool painted;
    } cases[] = {
        {"[/Separation /None /DeviceGray << /FunctionType 2 /Domain [0 1] /N 1 >>]", false},
        {"[/DeviceN [/None /None] /DeviceGray << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] >>]", false},
        {"[/DeviceN [/None /Cyan] /DeviceCMYK << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1] >>]", true},
        {"[/Separation /Cyan /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C1 [1 0 0 0] /N 1 >>]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        const Ran r = run(onePage("q 4 0 0 4 0 0 cm /Im1 Do Q", "/XObject << /Im1 10 0 R >>",
                                  {{10, std::string("stream:/Subtype /Image /Width 1 /Height 1 /ColorSpace ") + c.space +
                                            " /BitsPerComponent 8|\x80\x80"}}));
        EXPECT_EQ(r.error, "") << r.trace << r.messages;
        EXPECT_EQ(r.trace.find("imagebegin") != std::string::npos, c.painted) << r.trace;
    }
}

TEST(PdfContent, ShadingsAndPatterns) {
    const Ran r = run(onePage("/Sh1 sh /Pattern cs /P1 scn 0 0 10 10 re f", "/Shading << /Sh1 10 0 R >> /Pattern << /P1 11 0 R >>",
                              {{10, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Background [1 1 1] "
                                    "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >>"},
                               {11, "stream:/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
                                    "/Resources << >>|0 0 2 2 re f"}}));
    EXPECT_EQ(r.error, "");
    EXPECT_NE(r.trace.find("ps shading pattern type=2\n"), std::string::npos) << r.trace;
    // The tiling pattern is made and the rectangle filled with it.
    EXPECT_NE(r.trace.find("setcolourspace 0 ?\nsetpath rule=0 M 0 0 L 10 0 L 10 10 L 0 10 Z\nfill\n"), std::string::npos)
        << r.trace;
    EXPECT_EQ(run(onePage("BT /Sh1 sh ET", "/Shading << /Sh1 10 0 R >>", {{10, "<< /ShadingType 2 >>"}})).error,
              "/invalidcontext");
}

// sh makes a shading pattern of the shading (without its /Background) and
// fills the clip with it in a gsave of its own; the fill overprint is the content's.
TEST(PdfContent, ShPaintsAShadingPatternOverTheClip) {
    const std::string axial = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Background [1 1 1] "
                              "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >>";
    const std::string resources = "/Shading << /S 10 0 R >> /Pattern << /P << /PatternType 2 /Shading 10 0 R >> >> "
                                  "/ExtGState << /OP << /op true /OPM 1 >> >>";
    struct Case {
        const char* name;
        const char* content;
        const char* painted;  // the fill in the pattern colour
    } cases[] = {
        {"the page clip", "/S sh", "setcolourspace 0 ?\nsetpath rule=0 M 0 0 L 200 0 L 200 100 L 0 100 Z\nfill\n"},
        {"a rectangle clip", "10 20 30 40 re W n /S sh",
         "setcolourspace 0 ?\nsetpath rule=0 M 10 20 L 40 20 L 40 60 L 10 60 Z\nfill\n"},
        {"a triangle clip", "0 0 m 50 0 l 0 50 l h W n /S sh", "setcolourspace 0 ?\nsetpath rule=0 M 0 0 L 50 0 L 0 50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run(onePage(std::string(c.content) + " 0 0 5 5 re f", resources, {{10, axial}}));
        EXPECT_EQ(r.error, "") << r.messages;
        EXPECT_EQ(r.stack, "");
        const size_t at = r.trace.find(c.painted);
        ASSERT_NE(at, std::string::npos) << r.trace;
        // The shading without its background; the square after it in the content's gray.
        EXPECT_EQ(pdftest::count(r.trace, "ps shading pattern type=2\n"), 1) << r.trace;
        EXPECT_NE(r.trace.find("setcolour 1 DeviceGray", at), std::string::npos) << r.trace;
        EXPECT_NE(r.trace.find("setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n", at), std::string::npos) << r.trace;
    }
    // A shading pattern keeps its background; sh drops it.
    const Ran p = run(onePage("/Pattern cs /P scn 0 0 5 5 re f /S sh", resources, {{10, axial}}));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(pdftest::count(p.trace, "ps shading pattern type=2 background\n"), 1) << p.trace;
    EXPECT_EQ(pdftest::count(p.trace, "ps shading pattern type=2\n"), 1) << p.trace;
    // The content's fill overprint reaches the devices before the clip is filled.
    const Ran o = run(onePage("/OP gs /S sh", resources, {{10, axial}}));
    EXPECT_EQ(o.error, "");
    const size_t fill = o.trace.find("M 0 0 L 200 0 L 200 100 L 0 100 Z\nfill", o.trace.find("ps shading pattern"));
    ASSERT_NE(fill, std::string::npos) << o.trace;
    const size_t op = o.trace.rfind("setoverprint", fill);
    ASSERT_NE(op, std::string::npos) << o.trace;
    EXPECT_NE(o.trace.substr(op, o.trace.find('\n', op) - op).find("fill=1 mode=1"), std::string::npos) << o.trace;
}

// Where damage is repaired, a shading, or its function, that names a missing
// object paints nothing with a warning (other readers skip it too) and the
// page goes on; without repair the page fails as before.
TEST(PdfContent, AShadingOfAMissingObjectIsNotPainted) {
    const char* const kAxial = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function 98 0 R >>";
    for (const char* shading : {"99 0 R", "10 0 R"}) {
        SCOPED_TRACE(shading);
        const std::string pdf =
            onePage("/Sh1 sh 0 0 5 5 re f", std::string("/Shading << /Sh1 ") + shading + " >>", {{10, kAxial}});
        EXPECT_EQ(run(pdf).error, "/typecheck");
        PdfJob job;
        job.installShfillTracer();
        job.run("<< /RepairBrokenPDF true >> setuserparams");
        const std::string trace = painting(job.runPage(pdf, 1));
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(trace.find("ps sh"), std::string::npos) << trace;
        EXPECT_NE(trace.find("setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill\n"), std::string::npos) << trace;
        EXPECT_NE(job.messages().find("A shading whose object is missing is not painted"), std::string::npos)
            << job.messages();
    }
}

// Bytes that may hold zeros (a C string would end at the first).
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += char(b);
    return s;
}

struct MeshPatternCase {
    const char* name;
    std::string entries;  // of the /Shading stream, before its data
    std::string data;
};

class PdfMeshPatterns : public ::testing::TestWithParam<MeshPatternCase> {};

// A shading pattern whose /Shading is a mesh stream is made and fills and
// strokes (the reader once gave makepattern the stream as a bare dictionary);
// sh gives shfill the same stream with its data and its function's samples.
TEST_P(PdfMeshPatterns, AMeshShadingPatternFillsWithItsData) {
    const MeshPatternCase& c = GetParam();
    const std::string mesh = "stream:" + c.entries + " /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8 "
                             "/Decode [0 100 0 100 0 1]|" + c.data;
    const Ran r = run(onePage("/Pattern cs /P scn 0 0 100 100 re f q /Pattern CS /P SCN 5 w 0 0 m 9 9 l S Q /M sh",
                              "/Pattern << /P 11 0 R >> /Shading << /M 12 0 R >>",
                              {{11, "<< /PatternType 2 /Shading 12 0 R >>"},
                               {12, mesh},
                               {13, "stream:/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [3] /BitsPerSample 8|" +
                                        bytes({0, 200, 255})}}));
    EXPECT_EQ(r.error, "") << r.messages;
    const std::string shfill = "ps shading pattern type=" + c.entries.substr(c.entries.find("Type ") + 5, 1) +
                               " data=" + std::to_string(c.data.size()) +
                               (c.entries.find("/Function") != std::string::npos ? " samples=3\n" : "\n");
    // The pattern fills and strokes (the device takes the pattern); sh paints the same stream
    // as a shading pattern of its own.
    EXPECT_NE(r.trace.find("setcolourspace 0 ?\nsetpath rule=0 M 0 0 L 100 0 L 100 100 L 0 100 Z\nfill\n"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("setpath rule=2 M 0 0 L 9 9\nstroke"), std::string::npos) << r.trace;
    EXPECT_EQ(pdftest::count(r.trace, shfill), 3) << r.trace;  // the fill's, the stroke's and sh's
}

INSTANTIATE_TEST_SUITE_P(
    Types, PdfMeshPatterns,
    ::testing::Values(
        MeshPatternCase{"FreeForm", "/ShadingType 4 /BitsPerFlag 8", bytes({0, 10, 10, 0, 0, 200, 10, 128, 0, 100, 200, 255})},
        MeshPatternCase{"Lattice", "/ShadingType 5 /VerticesPerRow 2",
                        bytes({10, 10, 0, 200, 10, 80, 10, 200, 160, 200, 200, 255})},
        MeshPatternCase{"Coons", "/ShadingType 6 /BitsPerFlag 8",
                        bytes({0, 25, 25, 25, 93, 25, 161, 25, 230, 93, 230, 161, 230, 230, 230, 230, 161, 230, 93,
                               230, 25, 161, 25, 93, 25, 0, 85, 170, 255})},
        MeshPatternCase{"TensorProduct", "/ShadingType 7 /BitsPerFlag 8",
                        bytes({0, 25, 25, 25, 93, 25, 161, 25, 230, 93, 230, 161, 230, 230, 230, 230, 161, 230, 93,
                               230, 25, 161, 25, 93, 25, 93, 93, 93, 161, 161, 161, 161, 93, 0, 85, 170, 255})},
        MeshPatternCase{"SampledFunction", "/ShadingType 4 /BitsPerFlag 8 /Function 13 0 R",
                        bytes({0, 10, 10, 0, 0, 200, 10, 128, 0, 100, 200, 255})}),
    [](const ::testing::TestParamInfo<MeshPatternCase>& i) { return std::string(i.param.name); });

// A mesh's space names streams of its own: an Indexed lookup, a tint
// transform. The space is made from the shading's entry, not from its
// dictionary resolved deeply (where a stream is its dictionary alone).
TEST(PdfContent, AShadingsSpaceKeepsTheStreamsItNames) {
    const std::string mesh = "stream:/ShadingType 4 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 "
                             "/Decode [0 100 0 100 0 1] /ColorSpace 20 0 R|" + bytes({0, 10, 10, 0, 0, 200, 10, 1, 0, 100, 200, 1});
    const std::string tint = "stream:/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]|{dup 0 0 0}";
    struct Case {
        const char* name;
        std::string space;
        std::string trace;
    };
    const Case cases[] = {
        {"Indexed, a lookup stream", "[/Indexed /DeviceRGB 1 21 0 R]", "lookup=6"},
        {"Indexed, a lookup string", "[/Indexed /DeviceRGB 1 <ff00000000ff>]", "lookup=6"},
        {"Indexed over a Separation with a function stream", "[/Indexed [/Separation /Spot /DeviceCMYK 22 0 R] 1 21 0 R]",
         "lookup=6"},
        {"Separation, a function stream", "[/Separation /Spot /DeviceCMYK 22 0 R]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run(onePage("/M sh", "/Shading << /M 12 0 R >>",
                                  {{12, mesh}, {20, c.space}, {21, "stream:|" + bytes({255, 0, 0, 0, 0, 255})}, {22, tint}}));
        EXPECT_EQ(r.error, "") << r.messages;
        EXPECT_EQ(pdftest::count(r.trace, "ps shading pattern type=4 data=12" + std::string(*c.trace.c_str() ? " " : "") + c.trace +
                                              "\n"),
                  1)
            << r.trace;
    }
}

TEST(PdfContent, OptionalContentHidesWhatItShould) {
    const std::string oc =
        "/OCProperties << /OCGs [20 0 R 21 0 R] /D << /OFF [20 0 R] >> >>";
    const std::vector<std::pair<int, std::string>> groups = {{20, "<< /Type /OCG /Name (hidden) >>"},
                                                             {21, "<< /Type /OCG /Name (shown) >>"}};
    const Ran r = run(onePage("/OC /Off BDC 0 0 1 1 re f /X BMC EMC 0 0 2 2 re f EMC "
                              "/OC /On BDC 0 0 3 3 re f EMC EMC EMC 0 0 4 4 re f",
                              "/Properties << /Off 20 0 R /On 21 0 R >>", groups, oc));
    EXPECT_EQ(r.error, "");
    // Paths still reach the devices; the fills of hidden content do not.
    EXPECT_EQ(r.trace.find("L 1 1 L 0 1 Z\nfill"), std::string::npos) << r.trace;
    // The inner bracket does not show what the outer one hid.
    EXPECT_EQ(r.trace.find("L 2 2 L 0 2 Z\nfill"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("L 3 3 L 0 3 Z\nfill"), std::string::npos) << r.trace;
    // Unbalanced EMC operators are ignored (one test file closes more than it opens).
    EXPECT_NE(r.trace.find("L 4 4 L 0 4 Z\nfill"), std::string::npos) << r.trace;
    EXPECT_EQ(run(onePage("(x) BMC")).error, "/typecheck");
}

// PDFSetOCCD chooses the configuration the brackets are judged by: by its
// index in /Configs, or by its /Name, which files write as a text string. A
// name no configuration carries, or an operand the operator refuses (an
// element that is no dictionary, a string), leaves the one in force.
TEST(PdfContent, PDFSetOCCDChoosesTheConfiguration) {
    const std::string oc = "/OCProperties << /OCGs [20 0 R 21 0 R] /D << /OFF [20 0 R] >> "
                           "/Configs [<< /Name (Print) /OFF [21 0 R] >> << /Name /Screen >> 7] >>";
    const std::vector<std::pair<int, std::string>> groups = {{20, "<< /Type /OCG /Name (a) >>"},
                                                             {21, "<< /Type /OCG /Name (b) >>"}};
    const std::string marks = " /OC /A BDC 0 0 1 1 re f EMC /OC /B BDC 0 0 2 2 re f EMC";
    struct Case {
        const char* choose;
        bool a, b;  // painted
    };
    const Case cases[] = {
        {"", false, true},
        {"(0 PDFSetOCCD) PS", true, false},
        {"(/Print PDFSetOCCD) PS", true, false},
        {"(/Screen PDFSetOCCD) PS", true, true},
        {"(/Nothing PDFSetOCCD) PS", false, true},
        {"(2 PDFSetOCCD) PS", false, true},
        {"((x) PDFSetOCCD) PS", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choose);
        const Ran r = run(onePage(std::string(c.choose) + marks, "/Properties << /A 20 0 R /B 21 0 R >>", groups, oc));
        EXPECT_EQ(r.error, "") << r.messages;
        EXPECT_EQ(r.trace.find("L 1 1 L 0 1 Z\nfill") != std::string::npos, c.a) << r.trace;
        EXPECT_EQ(r.trace.find("L 2 2 L 0 2 Z\nfill") != std::string::npos, c.b) << r.trace;
        EXPECT_EQ(r.stack, "");
    }
}

TEST(PdfContent, TheReaderChoosesAnImagesAlternate) {
    // Where no device takes the image: group 20 is off, 21 on. The images
    // are told apart by their widths: the base 1, the alternates 2 and 3.
    const std::string oc = "/OCProperties << /OCGs [20 0 R 21 0 R] /D << /OFF [20 0 R] >> >>";
    auto image = [](int width, const std::string& entries) {
        return "stream:/Subtype /Image /Width " + std::to_string(width) + " /Height 1 /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 " + entries + "|" + std::string(size_t(width), '\x80');
    };
    struct Case {
        const char* name;
        std::string base;  // the entries of the base image
        int painted;        // the width painted, 0 none
        std::string error;
    };
    const std::vector<Case> cases = {
        {"visible base", "/OC 21 0 R /Alternates [<< /Image 11 0 R /OC 21 0 R >>]", 1, ""},
        {"default for printing", "/Alternates [<< /Image 11 0 R >> << /Image 12 0 R /DefaultForPrinting true >>]", 3, ""},
        {"hidden base, visible alternate",
         "/OC 20 0 R /Alternates [<< /Image 12 0 R /OC 20 0 R >> << /Image 11 0 R /OC 21 0 R >>]", 2, ""},
        // An alternate without /OC does not qualify for a base that has one.
        {"hidden base, no visible alternate", "/OC 20 0 R /Alternates [<< /Image 11 0 R >> << /Image 12 0 R /OC 20 0 R >>]",
         0, ""},
        {"hidden base, no alternates", "/OC 20 0 R", 0, ""},
        {"alternates not an array", "/Alternates 5", 0, "/typecheck"},
        {"an element not a dictionary", "/Alternates [3]", 0, "/typecheck"},
        {"an alternate without an image", "/Alternates [<< /DefaultForPrinting true >>]", 0, "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run(onePage("q 10 0 0 10 0 0 cm /Im Do Q", "/XObject << /Im 10 0 R >>",
                                  {{10, image(1, c.base)}, {11, image(2, "")}, {12, image(3, "")},
                                   {20, "<< /Type /OCG /Name (off) >>"}, {21, "<< /Type /OCG /Name (on) >>"}},
                                  oc));
        EXPECT_EQ(r.error, c.error);
        for (int width = 1; width <= 3; ++width)
            EXPECT_EQ(r.trace.find("size=" + std::to_string(width) + "x1") != std::string::npos, width == c.painted)
                << width << "\n" << r.trace;
    }
}

TEST(PdfContent, PageOptionsAndContentsArrays) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 50 50] /UserUnit 2 /Resources << >> /Contents [5 0 R 6 0 R] >>");
    b.object(4, "<< /Type /Page /Parent 2 0 R /Resources << >> /Contents [] >>");
    b.stream(5, "", "q 0 0 m");
    b.stream(6, "", " 1 1 l S Q");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = b.build();
    PdfJob job;
    job.installShfillTracer();
    const std::string t = painting(job.runPage(pdf));
    EXPECT_EQ(job.lastError(), "") << t << job.messages();
    // The streams pair up their q and Q; the user unit scales the page.
    EXPECT_NE(t.find("setpath rule=0 M 0 0 L 100 0 L 100 100 L 0 100 Z"), std::string::npos) << t;
    EXPECT_NE(t.find("setpath rule=2 M 0 0 L 2 2"), std::string::npos) << t;
    PdfJob empty;
    EXPECT_EQ(painting(empty.runPage(pdf, 2)), "");
    EXPECT_EQ(empty.lastError(), "");
    PdfJob skip;
    EXPECT_EQ(painting(skip.runPage(pdf, 1, "/SkipPageContent true")).find("stroke"), std::string::npos);
}

TEST(PdfContent, SpotSpacesPaintThroughTheirTintTransforms) {
    // The interpreter's own colour operators: each tint transform becomes a
    // procedure that setcolorspace takes.
    const std::vector<std::pair<int, std::string>> objects = {
        // Samples hold zero bytes: spelled with their lengths.
        {10, "stream:/FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1 0 1] /Size [2] /BitsPerSample 8|" +
                 std::string("\x00\x00\x00\x00\x00\xff\xff\x00", 8)},
        {11, "stream:/FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [2 2] /BitsPerSample 8|" +
                 std::string("\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff", 12)},
        {12, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 1 1 0] /N 1 >>"}};
    const char* spaces[] = {"[/Separation /Spot /DeviceCMYK 12 0 R]", "[/Separation /Spot /DeviceCMYK 10 0 R]",
                            "[/DeviceN [/A /B] /DeviceRGB 11 0 R]"};
    for (const char* space : spaces) {
        SCOPED_TRACE(space);
        PdfJob job;
        const std::string t = painting(job.runPage(
            onePage("/S cs 0.5 0.5 scn 0 0 5 5 re f", std::string("/ColorSpace << /S ") + space + " >>", objects)));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_NE(t.find(std::string(space).find("DeviceN") != std::string::npos ? "setcolour 0 [DeviceN ...] fam=0x403"
                                                                                  : "setcolour 0 [Separation ...] fam=0x104"),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("Z\nfill\n"), std::string::npos) << t;
    }
}

TEST(PdfContent, APageWithoutResourcesIsAnErrorUnlessRepaired) {
    // No /Resources on the page or any ancestor: damaged. Repaired, the page
    // runs with empty resources; otherwise ioerror before anything is painted.
    struct Case {
        const char* content;
        bool repair;
        const char* error;
    } cases[] = {{"0 0 5 5 re f", true, ""},
                 {"/G1 gs", true, "/undefined"},  // a resource it names is missing, as from empty resources
                 {"0 0 5 5 re f", false, "/ioerror"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.content) + (c.repair ? " repaired" : ""));
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 50 50] /Contents 5 0 R >>");
        b.stream(5, "", c.content);
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        job.installShfillTracer();
        if (c.repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        const std::string t = painting(job.runPage(b.build()));
        EXPECT_EQ(job.lastError(), c.error) << job.messages();
        const bool painted = t.find("setpath rule=0 M 0 0 L 5 0 L 5 5 L 0 5 Z\nfill") != std::string::npos;
        EXPECT_EQ(painted, c.repair && c.content[0] == '0') << t;
    }
}

// An appearance that sets no colour paints in DeviceGray black without
// overprint, whatever the page's content left.
TEST(PdfContent, AppearancesStartFromBlackWithoutOverprint) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /ExtGState << /OP << /OP true /op true >> >> >> "
                "/Contents 5 0 R /Annots [10 0 R] >>");
    b.stream(5, "", "/OP gs 1 0 0 rg 0 0 1 RG 0 0 1 1 re f");
    b.object(10, "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 20 0 R >> >>");
    b.stream(20, "/BBox [0 0 9 9]", "0 0 7 7 re f 0 0 m 7 7 l S");
    b.trailer = "/Root 1 0 R";
    PdfJob job;
    const std::string t = painting(job.runPage(b.build(), 1, "/WantAllAnnotations false"));
    EXPECT_EQ(job.lastError(), "") << job.messages();
    const size_t fill = t.find("L 7 0 L 7 7 L 0 7 Z\nfill");
    ASSERT_NE(fill, std::string::npos) << t;
    const size_t colour = t.rfind("setcolour", fill);
    ASSERT_NE(colour, std::string::npos) << t;
    EXPECT_NE(t.substr(colour, t.find('\n', colour) - colour).find("DeviceGray"), std::string::npos) << t;
    const size_t op = t.rfind("setoverprint", fill);
    ASSERT_NE(op, std::string::npos) << t;
    EXPECT_NE(t.substr(op, t.find('\n', op) - op).find("fill=0"), std::string::npos) << t;
    const size_t stroke = t.find("M 0 0 L 7 7\nstroke", fill);
    ASSERT_NE(stroke, std::string::npos) << t;
    const size_t strokeColour = t.rfind("setcolour", stroke);
    EXPECT_NE(t.substr(strokeColour, t.find('\n', strokeColour) - strokeColour).find("DeviceGray"), std::string::npos) << t;
}

// The annotation pass asks the devices the three page queries and the two
// colour-management questions again.
TEST(PdfContent, TheAnnotationPassAsksTheColourAnswersAndPageQueriesAgain) {
    const std::string queries = "10987 10988 10989";
    for (const bool dict : {false, true}) {
        PdfJob job;
        job.runPage(onePage("0 0 1 1 re f"), 1, dict ? "/WantAllAnnotations false" : "");
        EXPECT_EQ(pdftest::count(job.controls, "10601 10a00"), dict ? 2 : 1) << job.controls;
    }
    for (const bool dict : {false, true}) {
        SCOPED_TRACE(dict ? "a dictionary" : "a page number");
        PdfJob job;
        job.runPage(onePage("0 0 1 1 re f"), 1, dict ? "/WantAllAnnotations false" : "");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(pdftest::count(job.controls, queries), dict ? 2 : 1) << job.controls;
        // The second time after the page's content.
        if (dict) EXPECT_GT(job.controls.rfind(queries), job.controls.find(" 43")) << job.controls;
    }
}

TEST(PdfContent, AnnotationsDrawTheirAppearancesInTheirRectangles) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R 11 0 R 12 0 R] >>");
    b.stream(5, "", "0 0 1 1 re f");
    // Printable, with a state dictionary: the /On appearance, scaled by one half into the rectangle.
    b.object(10, "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 50 25] /AS /On /AP << /N << /On 20 0 R /Off 21 0 R >> >> >>");
    // Hidden and not printable.
    b.object(11, "<< /Type /Annot /Subtype /Square /F 6 /Rect [0 0 9 9] /AP << /N 21 0 R >> >>");
    b.object(12, "<< /Type /Annot /Subtype /Square /Rect [0 0 9 9] /AP << /N 21 0 R >> >>");
    b.stream(20, "/BBox [10 10 110 60]", "10 10 100 50 re f");
    b.stream(21, "/BBox [0 0 9 9]", "0 0 7 7 re f");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = b.build();
    {
        PdfJob job;
        job.installShfillTracer();
        const std::string raw = job.runPage(pdf, 1, "/WantAllAnnotations false");
        const std::string t = painting(raw);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_NE(t.find("setpath rule=0 M 0 0 L 50 0 L 50 25 L 0 25 Z\nfill"), std::string::npos) << t;
        EXPECT_EQ(t.find("L 7 7"), std::string::npos) << t;
    }
    {
        // An integer page number runs no annotations.
        PdfJob job;
        job.installShfillTracer();
        EXPECT_EQ(painting(job.runPage(pdf)).find("L 50 25"), std::string::npos);
    }
    {
        // Every appearance stream, whatever its state, with SkipPageContent only those.
        PdfJob job;
        job.installShfillTracer();
        const std::string t = painting(job.runPage(pdf, 1, "/WantAllAnnotations true /SkipPageContent true"));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_NE(t.find("L 7 7"), std::string::npos) << t;
        EXPECT_NE(t.find("L 110 10 L 110 60"), std::string::npos) << t;
        EXPECT_EQ(t.find("L 1 0 L 1 1"), std::string::npos) << t;
    }
}

// A page of one widget /T (f1) whose normal appearances (by state) paint
// squares of sides 1 to 4, and a square annotation that paints side 5.
std::string formDataPage(const char* widget, const char* square = "/F 4") {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R 11 0 R] >>");
    b.stream(5, "", "");
    b.object(10, std::string("<< /Type /Annot /Subtype /Widget /T (f1) /Rect [0 0 10 10] ") + widget + " >>");
    b.object(11, std::string("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /AP << /N 25 0 R >> ") + square + " >>");
    for (int n = 1; n <= 5; ++n)
        b.stream(20 + n, "/BBox [0 0 10 10]", "0 0 " + std::to_string(n) + " " + std::to_string(n) + " re f");
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The sides of the squares an annotation pass painted, in order.
std::string squaresPainted(const std::string& t) {
    std::string out;
    for (size_t at = 0; (at = t.find("setpath rule=0 M 0 0 L ", at)) != std::string::npos; ++at) {
        const char side = t[at + 23];
        const std::string fill = std::string("M 0 0 L ") + side + " 0 L " + side + " " + side + " L 0 " + side + " Z\nfill";
        if (t.compare(at + 15, fill.size(), fill) == 0) out += side;
    }
    return out;
}

TEST(PdfContent, FormDataChoosesTheAnnotationsDrawn) {
    struct Case {
        const char* name;
        const char* widget;
        const char* fdf;
        const char* painted;
        const char* error;
    } cases[] = {
        {"no form data", "/F 4 /AP << /N 21 0 R >>", "", "15", ""},
        {"the field clears Print", "/F 4 /AP << /N 21 0 R >>", "[[/Square] << /T (f1) /ClrF 4 >>]", "5", ""},
        {"the field sets Print", "/AP << /N 21 0 R >>", "[[] << /T (f1) /SetF 4 >>]", "1", ""},
        {"the field's /F wins", "/F 4 /AP << /N 21 0 R >>", "[[/Square] << /T (f1) /F 6 /SetF 4 >>]", "5", ""},
        {"set, then cleared", "/F 2 /AP << /N 21 0 R >>", "[[] << /T (f1) /SetF 4 /ClrF 2 >>]", "1", ""},
        {"the field's appearance", "/F 4 /AP << /N 21 0 R >>", "[[] << /T (f1) /AP << >> >>]", "", ""},
        {"the field's state", "/F 4 /AS /On /AP << /N << /On 23 0 R /Off 24 0 R >> >>",
         "[[] << /T (f1) /AS /Off >>]", "4", ""},
        {"no field: the subtype list", "/F 4 /AP << /N 21 0 R >>", "[[/Widget] << /T (other) >>]", "1", ""},
        {"no field, an empty list", "/F 4 /AP << /N 21 0 R >>", "[[] << /T (other) >>]", "", ""},
        {"the field's /AP no dictionary", "/F 4 /AP << /N 21 0 R >>", "[[] << /T (f1) /AP 5 >>]", "", "/typecheck"},
        {"no subtype array", "/F 4 /AP << /N 21 0 R >>", "[/Widget << /T (other) >>]", "", "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        job.installShfillTracer();
        const std::string opts = std::string("/WantAllAnnotations false") + (*c.fdf ? " /FDF " : "") + c.fdf;
        const std::string t = job.runPage(formDataPage(c.widget), 1, opts);
        EXPECT_EQ(job.lastError(), c.error) << job.messages();
        EXPECT_EQ(squaresPainted(painting(t)), c.painted) << t;
    }
}

// The value of a text field's widget is kept for the text it shows, with
// the quadding and the rectangle's device width.
TEST(PdfContent, FormDataKeepsATextFieldsValue) {
    struct Case {
        const char* widget;
        const char* field;
        const char* seen;
    } cases[] = {
        {"/FT /Tx /Q 2", "/V (hello)", "(hello) 2 10"},
        {"/FT /Ch", "/V (pick)", "(pick) 0 0"},
        {"/FT /Btn /Q 1", "/V (no)", "- 0 0"},
        {"/FT /Tx /Q 1", "/V /Name", "- 1 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widget);
        PdfJob job;
        job.installShfillTracer();
        job.answer = [](PdfJob* j, int code, void*, size_t) -> int {
            if (code != 0x43) return 0;
            // The pass's own state, linked to the page's.
            PdfContentState* cs = pdfCurrentState(j->ctx());
            for (; cs && cs->kind != PCK_ANNOTS; cs = cs->link) {}
            if (!cs) return 0;
            j->trace += std::string("<field ") + (cs->link && cs->link->kind == PCK_PAGE ? "" : "unlinked ");
            if (vmIsType(cs->fieldValue, VT_STRING))
                j->trace += "(" + std::string(reinterpret_cast<const char*>(vmStr(cs->fieldValue)->chars),
                                              size_t(vmObj(cs->fieldValue)->length)) + ")";
            else
                j->trace += "-";
            j->trace += " " + std::to_string(cs->quadding) + " " + std::to_string(int(cs->fieldWidth)) + ">\n";
            return 0;
        };
        const std::string pdf = formDataPage((std::string("/F 4 /AP << /N 21 0 R >> ") + c.widget).c_str(), "");
        const std::string t = job.runPage(pdf, 1, std::string("/FDF [[] << /T (f1) ") + c.field + " >>]");
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_NE(t.find(std::string("<field ") + c.seen + ">"), std::string::npos) << t;
    }
}

TEST(PdfContent, MalformedAnnotationsAreTypechecks) {
    struct Case {
        const char* name;
        const char* annot;
        const char* resources;
        bool repair;
        const char* error;
        bool painted;
    } cases[] = {
        {"well formed", "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 20 0 R >> >>", "", false, "", true},
        {"null", "null", "", false, "/typecheck", false},
        {"null, repaired", "null", "", true, "", true},
        {"an integer", "7", "", true, "/typecheck", false},
        {"/AP no dictionary", "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP 5 >>", "", false, "/typecheck", false},
        {"/AP null", "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP null >>", "", false, "", true},
        {"/Rect short", "<< /Subtype /Square /F 4 /Rect [0 0 9] /AP << /N 20 0 R >> >>", "", false, "/typecheck", false},
        {"/Resources no dictionary", "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 20 0 R >> >>",
         "/Resources 5", false, "/typecheck", false},
        {"/Resources null", "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 20 0 R >> >>", "/Resources null", false,
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                    "/Annots [10 0 R 11 0 R] >>");
        b.stream(5, "", "");
        b.object(10, c.annot);
        b.object(11, "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 21 0 R >> >>");
        b.stream(20, std::string("/BBox [0 0 9 9] ") + c.resources, "0 0 1 1 re f");
        b.stream(21, "/BBox [0 0 9 9]", "0 0 3 3 re f");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        job.installShfillTracer();
        if (c.repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        const std::string t = painting(job.runPage(b.build(), 1, "/WantAllAnnotations false"));
        EXPECT_EQ(job.lastError(), c.error) << job.messages();
        // A typecheck ends the pass: the next annotation is not drawn.
        EXPECT_EQ(t.find("L 3 0 L 3 3") != std::string::npos, c.painted) << t;
    }
}

// The devices are asked the page queries again when the annotation pass
// starts, and the pass's state carries the answer.
TEST(PdfContent, TheAnnotationPassAsksThePageQueriesAgain) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R] >>");
    b.stream(5, "", "0 0 1 1 re f");
    b.object(10, "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 20 0 R >> >>");
    b.stream(20, "/BBox [0 0 9 9]", "0 0 3 3 re f");
    b.trailer = "/Root 1 0 R";
    PdfJob job;
    job.installShfillTracer();
    job.answer = [](PdfJob* j, int code, void* block, size_t size) -> int {
        if (code == 0x10987 || code == 0x10988 || code == 0x10989) {
            j->trace += "<query " + std::to_string(code - 0x10980) + " " + std::to_string(size) + ">\n";
            if (code == 0x10987 && size == 4) *static_cast<int32_t*>(block) = 7;
            return 0;
        }
        if (code != 0x43) return 0;
        PdfContentState* cs = pdfCurrentState(j->ctx());
        j->trace += "<stream answer=" + std::to_string(cs ? cs->pageAnswer : -1) + ">\n";
        return 0;
    };
    const std::string t = job.runPage(b.build(), 1, "/WantAllAnnotations false");
    EXPECT_EQ(job.lastError(), "") << job.messages();
    const size_t contents = t.find("L 1 0 L 1 1"), appearance = t.find("L 3 0 L 3 3");
    ASSERT_NE(contents, std::string::npos) << t;
    ASSERT_NE(appearance, std::string::npos) << t;
    // Before the page, and again between its contents and the annotation.
    EXPECT_EQ(pdftest::count(t, "<query 7 4>"), 2) << t;
    EXPECT_EQ(pdftest::count(t, "<query 8 1>"), 2) << t;
    EXPECT_EQ(pdftest::count(t, "<query 9 "), 2) << t;
    const size_t second = t.find("<query 7 4>", t.find("<query 7 4>") + 1);
    EXPECT_GT(second, contents) << t;
    EXPECT_LT(second, appearance) << t;
    EXPECT_NE(t.find("<stream answer=7>", contents), std::string::npos) << t;
}

// An appearance is mapped onto its rectangle through its matrix under the
// page's user unit; a box of no height places nothing but that matrix, and
// without a box the appearance runs in the page's space.
TEST(PdfContent, AppearancesArePlacedUnderTheUserUnit) {
    struct Case {
        const char* unit;
        const char* box;
        const char* fill;
    } cases[] = {
        {"1", "/BBox [10 10 110 60]", "M 0 0 L 50 0 L 50 25 L 0 25 Z"},
        {"2", "/BBox [10 10 110 60]", "M 0 0 L 50 0 L 50 25 L 0 25 Z"},
        {"2", "/BBox [10 10 110 10]", "M 20 20 L 220 20 L 220 120 L 20 120 Z"},
        {"2", "", "M 10 10 L 110 10 L 110 60 L 10 60 Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + c.box);
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /UserUnit ") + c.unit +
                        " /Resources << >> /Contents 5 0 R /Annots [10 0 R] >>");
        b.stream(5, "", "");
        b.object(10, "<< /Subtype /Square /F 4 /Rect [0 0 50 25] /AP << /N 20 0 R >> >>");
        b.stream(20, std::string(c.box) + " /Matrix [1 0 0 1 0 0]", "10 10 100 50 re f");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        job.installShfillTracer();
        const std::string t = painting(job.runPage(b.build(), 1, "/WantAllAnnotations false"));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_NE(t.find(std::string("setpath rule=0 ") + c.fill + "\nfill"), std::string::npos) << t;
    }
}

TEST(PdfContent, AllAppearancesAreBracketedForTheDevice) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R 11 0 R] >>");
    b.stream(5, "", "");
    b.object(10, "<< /Type /Annot /Subtype /Widget /F 4 /Rect [0 0 9 9] /AS /On /AP << /N << /On 20 0 R /Off 21 0 R >> >> >>");
    b.object(11, "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 22 0 R >> >>");
    b.stream(20, "/BBox [0 0 9 9]", "0 0 1 1 re f");
    b.stream(21, "/BBox [0 0 9 9]", "0 0 2 2 re f");
    b.stream(22, "/BBox [0 0 9 9]", "0 0 3 3 re f");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = b.build();
    const auto trace = [](PdfJob* j, int code, void* block, size_t size) -> int {
        if (code == 39) {
            const VmValue v = size == sizeof(VmValue) ? *static_cast<VmValue*>(block) : VM_NULL;
            j->trace += "<39 " + (pdfIsRef(v) ? std::to_string(pdfRefOf(v)->objNum) : std::string("?")) + ">\n";
        }
        if (code == 40) j->trace += "<40>\n";
        return 0;
    };
    {
        PdfJob job;
        job.installShfillTracer();
        job.answer = trace;
        const std::string t = job.runPage(pdf, 1, "/WantAllAnnotations true /SkipPageContent true");
        EXPECT_EQ(job.lastError(), "") << job.messages();
        // Each stream's reference before its marks, the end after them, in list order.
        size_t at = 0;
        for (const char* fill : {"L 1 0 L 1 1", "L 2 0 L 2 2", "L 3 0 L 3 3"}) {
            const size_t mark = t.find(fill, at);
            ASSERT_NE(mark, std::string::npos) << t;
            const size_t begin = t.rfind("<39 ", mark), end = t.find("<40>", mark);
            ASSERT_NE(begin, std::string::npos) << t;
            EXPECT_GE(begin, at) << t;
            ASSERT_NE(end, std::string::npos) << t;
            EXPECT_LT(end, t.find("<39 ", mark)) << t;
            at = end + 1;
        }
        EXPECT_EQ(pdftest::count(t, "<39 "), 3) << t;
        EXPECT_EQ(pdftest::count(t, "<40>"), 3) << t;
        EXPECT_NE(t.find("<39 20>"), std::string::npos) << t;
        EXPECT_NE(t.find("<39 22>"), std::string::npos) << t;
    }
    {
        // A device refusing the appearance makes it malformed: typecheck.
        PdfJob job;
        job.installShfillTracer();
        job.answer = [](PdfJob*, int code, void*, size_t) -> int { return code == 39 ? 2 : 0; };
        job.runPage(pdf, 1, "/WantAllAnnotations true /SkipPageContent true");
        EXPECT_EQ(job.lastError(), "/typecheck") << job.messages();
    }
    {
        // The pass of the visible annotations brackets nothing.
        PdfJob job;
        job.installShfillTracer();
        job.runPage(pdf, 1, "/WantAllAnnotations false");
        const std::string codes = " " + job.controls + " ";
        EXPECT_EQ(codes.find(" 27 "), std::string::npos) << codes;
        EXPECT_EQ(codes.find(" 28 "), std::string::npos) << codes;
    }
}

// The appearances of an annotation come /N, /R, /D first and their states by
// object number, whatever slots the names take in the dictionaries.
TEST(PdfContent, AllAppearancesComeInAFixedOrder) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R] >>");
    b.stream(5, "", "");
    b.object(10, "<< /Type /Annot /Subtype /Widget /F 4 /Rect [0 0 9 9] /AS /On "
                 "/AP << /D << /Zed 31 0 R /Alpha 30 0 R >> /N << /Off 21 0 R /On 20 0 R >> /R 22 0 R >> >>");
    for (int n : {20, 21, 22, 30, 31}) b.stream(n, "/BBox [0 0 9 9]", "0 0 1 1 re f");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = b.build();
    static std::string order;
    order.clear();
    PdfJob job;
    job.installShfillTracer();
    job.answer = [](PdfJob*, int code, void* block, size_t size) -> int {
        if (code == 39 && size == sizeof(VmValue)) {
            const VmValue v = *static_cast<VmValue*>(block);
            order += pdfIsRef(v) ? std::to_string(pdfRefOf(v)->objNum) + " " : std::string("? ");
        }
        return 0;
    };
    job.runPage(pdf, 1, "/WantAllAnnotations true /SkipPageContent true");
    EXPECT_EQ(job.lastError(), "") << job.messages();
    EXPECT_EQ(order, "20 21 22 30 31 ");
}

TEST(PdfContent, AnnotationsOnLayersAreBracketedForTheDeviceBelow) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [30 0 R 31 0 R] /D << /OFF [30 0 R] >> >> >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R 11 0 R] >>");
    b.stream(5, "", "");
    b.object(10, "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 50 50] /OC 30 0 R /AP << /N 20 0 R >> >>");
    b.object(11, "<< /Type /Annot /Subtype /Square /F 4 /Rect [100 0 150 50] /OC 31 0 R /AP << /N 20 0 R >> >>");
    b.stream(20, "/BBox [0 0 10 10]", "0 0 10 10 re f");
    b.object(30, "<< /Type /OCG /Name (off) >>");
    b.object(31, "<< /Type /OCG /Name (on) >>");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = b.build();
    const char* hiddenFill = "M 0 0 L 50 0 L 50 50 L 0 50 Z\nfill";
    const char* shownFill = "M 100 0 L 150 0 L 150 50 L 100 50 Z\nfill";
    {
        // Judged here under the default configuration.
        PdfJob job;
        job.installShfillTracer();
        const std::string t = painting(job.runPage(pdf, 1, "/WantAllAnnotations false"));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(t.find(hiddenFill), std::string::npos) << t;
        EXPECT_NE(t.find(shownFill), std::string::npos) << t;
    }
    {
        // A device below that judges /OC brackets for each event gets every annotation bracketed.
        struct Event {
            int64_t kind;
            VmValue tag, properties;
        };
        PdfJob job;
        job.installShfillTracer();
        job.answer = [](PdfJob* j, int code, void* block, size_t size) -> int {
            if (code == 0x10981 && size == 12) static_cast<uint32_t*>(block)[0] |= 1;
            if (code == 0x10902 && size == sizeof(Event)) {
                const int64_t kind = static_cast<Event*>(block)->kind;
                j->trace += kind == SN_BDC ? "<BDC>\n" : kind == SN_EMC ? "<EMC>\n" : "<MC>\n";
            }
            return 0;
        };
        job.run("<< /OrvoOCMode true >> setuserparams");
        const std::string t = job.runPage(pdf, 1, "/WantAllAnnotations false");
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(pdftest::count(t, "<BDC>"), 2) << t;
        EXPECT_EQ(pdftest::count(t, "<EMC>"), 2) << t;
        for (const char* fill : {hiddenFill, shownFill}) {
            const size_t at = t.find(fill);
            ASSERT_NE(at, std::string::npos) << t;
            EXPECT_LT(t.rfind("<BDC>", at), at) << t;
            EXPECT_NE(t.find("<EMC>", at), std::string::npos) << t;
            // The bracket closes before the next one opens.
            EXPECT_LT(t.find("<EMC>", at), t.find("<BDC>", at)) << t;
        }
    }
}

namespace {

// The black-point settings control 0x10604 carried, in order ("-" for none).
std::vector<std::string> gBlackPoints;

int recordBlackPoint(PdfJob* job, int code, void* block, size_t size) {
    if (code != 0x10604 || size != sizeof(VmValue)) return 0;
    const VmValue v = *static_cast<const VmValue*>(block);
    gBlackPoints.push_back(vmIsName(v) ? std::string(nameText(v), nameLength(v)) : "-");
    (void)job;
    return gBlackPoints.back() == "Refused" ? E_rangecheck : 0;
}

}  // namespace

// UseBlackPtComp goes to the devices with control 0x10604; Q tells them the saved setting again
// when it differs, and a setting they refuse is the error of gs.
TEST(PdfContent, ExtGStateBlackPointCompensationReachesTheDevices) {
    const std::string res = "/ExtGState << /On << /UseBlackPtComp /ON >> /Off << /UseBlackPtComp /OFF >> "
                            "/Bad << /UseBlackPtComp 1 >> /No << /UseBlackPtComp /Refused >> >>";
    struct Case {
        const char* content;
        std::vector<std::string> told;
        const char* error;
    } cases[] = {
        // The page starts by telling /Default; Q goes back to it.
        {"/On gs", {"Default", "ON"}, ""},
        {"q /On gs Q", {"Default", "ON", "Default"}, ""},
        {"/On gs q /Off gs Q", {"Default", "ON", "OFF", "ON"}, ""},
        {"/On gs q Q", {"Default", "ON"}, ""},  // the same setting: nothing to tell
        {"/Bad gs", {"Default"}, "/typecheck"},
        {"/No gs", {"Default", "Refused"}, "/rangecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        gBlackPoints.clear();
        PdfJob job;
        job.answer = recordBlackPoint;
        job.runPage(onePage(c.content, res));
        EXPECT_EQ(job.lastError(), c.error);
        EXPECT_EQ(gBlackPoints, c.told);
    }
}

// A /Font entry loads and selects its font at its size, as Tf would: text shows without a Tf.
TEST(PdfContent, ExtGStateFontSelectsTheFont) {
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const Ran r = run(onePage("/F gs BT (ab) Tj ET", "/ExtGState << /F << /Font [10 0 R 12] >> >>", {{10, font}}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(pdftest::count(r.trace, "showglyphs code="), 2) << r.trace;
    EXPECT_NE(r.trace.find("setfont"), std::string::npos) << r.trace;
    EXPECT_EQ(r.stack, "");
    struct Bad {
        const char* entry;
        const char* error;
    } bad[] = {
        {"/Font [<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> 12]", "/typecheck"},  // not a reference
        {"/Font [10 0 R /Twelve]", "/typecheck"},                                              // no size
        {"/Font [11 0 R 12]", "/typecheck"},                                                   // no dictionary
        {"/Font 10 0 R", "/typecheck"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.entry);
        const Ran e = run(onePage("/F gs", std::string("/ExtGState << /F << ") + b.entry + " >> >>",
                                  {{10, font}, {11, "12"}}));
        EXPECT_EQ(e.error, b.error);
    }
}

TEST(PdfContent, ExtGStateTransferBlackGenerationUndercolourAndHalftone) {
    const std::string res =
        "/ExtGState << /Inv << /TR << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> >> "
        "/Back << /TR2 /Default /BG2 /Default /UCR2 /Default /HT /Default >> "
        "/Calc << /BG 10 0 R /UCR /Identity /TR [/Identity /Identity /Identity 11 0 R] >> "
        "/Bad << /TR [/Identity] >> >>";
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1]|{ 0.5 mul }"},
        {11, "stream:/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8|" + std::string("\xff\x00", 2)}};
    PdfJob job;
    job.installShfillTracer();
    const std::string t = painting(job.runPage(onePage("/Inv gs 0 0 1 1 re f /Back gs /Calc gs 0 0 2 2 re f /Back gs", res, objects)));
    EXPECT_EQ(job.lastError(), "") << job.messages();
    // The inverting transfer turns white into full ink; /Default brings the page's back.
    EXPECT_NE(t.find("settransfer"), std::string::npos) << t;
    EXPECT_NE(t.find("whites="), std::string::npos) << t;
    EXPECT_NE(t.find("sethalftone"), std::string::npos) << t;
    EXPECT_EQ(run(onePage("/Bad gs", res, objects)).error, "/rangecheck");
}

namespace {

// What the device saw of an image's /OPI: the dictionary's "1.3" and "2.0"
// entries as they arrived (a reference left unresolved shows as "ref").
std::string gOpi;

std::string opiEntry(VmContext* ctx, VmValue dict, const char* key) {
    const VmValue v = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
    if (v == VM_EMPTY) return "-";
    if (pdfIsRef(v)) return "ref";
    if (!vmIsType(v, VT_DICT)) return "?";
    const VmValue f = dictGet(ctx, vmDictOf(v), nameFromCString(ctx, "F"));
    if (pdfIsRef(f)) return "F=ref";
    if (vmIsType(f, VT_STRING)) return std::string(reinterpret_cast<const char*>(vmStr(f)->chars), size_t(vmObj(f)->length));
    return "dict";
}

TEST(PdfContent, ImageOpiGoesDownResolvedAroundTheImage) {
    struct Case {
        const char* opi;
        const char* seen;  // "1.3 2.0" entries, or "" when nothing is sent
    };
    const Case cases[] = {
        {"/OPI 11 0 R", "a.tif b.tif"},
        {"/OPI << /2.0 << /F 13 0 R >> >>", "- c.tif"},
        {"/OPI 5", ""},
        {"", ""},
    };
    for (const Case& k : cases) {
        PdfJob job;
        gOpi.clear();
        job.answer = [](PdfJob* j, int code, void* block, size_t size) -> int {
            if (code == 0x10701 && size == sizeof(VmValue)) {
                const VmValue v = *static_cast<VmValue*>(block);
                gOpi += vmIsType(v, VT_DICT) ? opiEntry(j->ctx(), v, "1.3") + " " + opiEntry(j->ctx(), v, "2.0")
                                             : std::string("not a dictionary");
            }
            return 0;
        };
        const std::string image = std::string("stream:/Type /XObject /Subtype /Image /Width 1 /Height 1 ") +
                                  "/BitsPerComponent 8 /ColorSpace /DeviceGray " + k.opi + "|a";
        const std::string trace = job.runPage(onePage("q 10 0 0 10 0 0 cm /Im1 Do Q", "/XObject << /Im1 10 0 R >>",
                                                      {{10, image},
                                                       {11, "<< /1.3 12 0 R /2.0 << /F (b.tif) >> >>"},
                                                       {12, "<< /F (a.tif) /Size [1 1] >>"},
                                                       {13, "(c.tif)"}}));
        EXPECT_EQ(job.lastError(), "") << k.opi << job.messages();
        EXPECT_EQ(gOpi, k.seen) << k.opi;
        // The begin before the image, the end after it; none without a section.
        const size_t begin = job.controls.find("10701"), end = job.controls.find("10702");
        if (*k.seen) {
            ASSERT_NE(begin, std::string::npos) << job.controls;
            ASSERT_NE(end, std::string::npos) << job.controls;
            EXPECT_LT(begin, end) << job.controls;
            EXPECT_LT(trace.find("control 0x10701"), trace.find("imagebegin")) << trace;
            EXPECT_GT(trace.find("control 0x10702"), trace.find("imagebegin")) << trace;
        } else {
            EXPECT_EQ(begin, std::string::npos) << k.opi << " " << job.controls;
            EXPECT_EQ(end, std::string::npos) << k.opi << " " << job.controls;
        }
    }
}

}  // namespace

namespace {

// Halftone objects of a file prepared through a state of page 1: the error, and the prepared
// dictionary's entries the case asks about.
struct Prepared {
    PdfJob job{true};
    PdfContentState* cs = nullptr;
    PdfContentState* before = nullptr;
    explicit Prepared(const std::vector<std::pair<int, std::string>>& objects) {
        VmContext* c = job.ctx();
        job.pushBytes(onePage("", "", objects));
        job.run("PDFfile");
        if (pdfIsFile(vmArg(c, 0)) && pdfFontStateOpen(c, vmArg(c, 0), 1, &cs) == 0) before = pdfSwapCurrentState(c, cs);
    }
    ~Prepared() {
        if (cs) {
            pdfSwapCurrentState(job.ctx(), before);
            pdfFontStateFree(job.ctx(), cs);
        }
        job.job().clearStack();
    }
    // Object n prepared as given by reference: 0, 10 or the error; the entries in *out.
    int prepare(int n, VmValue* out) {
        VmContext* c = job.ctx();
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
        const VmValue v = pdfResolve(c, pdfStateFile(cs), vmVal(&ref));
        if (vmIsCode(v)) return int(v);
        const int e = pdfPrepareHalftone(c, cs, v, n, out);
        if (vmIsHeap(v)) objRelease(c, v);
        return e;
    }
    std::string kind(VmValue d, const char* key) {
        const VmValue v = dictGet(job.ctx(), vmDictOf(d), nameFromCString(job.ctx(), key));
        if (v == VM_EMPTY) return "-";
        if (vmIsInt(v)) return std::to_string(vmIntOf(v));
        if (vmIsType(v, VT_ARRAY)) return (vmObj(v)->attrs & A_EXEC) ? "proc" + std::to_string(vmObj(v)->length) : "array";
        if (vmIsType(v, VT_FILE)) return "file";
        if (vmIsType(v, VT_DICT)) return "dict";
        if (vmIsName(v)) return "/" + std::string(nameText(v), nameLength(v));
        return "?";
    }
};

}  // namespace

// Each kind of halftone of a file made ready for sethalftone, and what is refused.
TEST(PdfHalftone, PrepareMakesTheFilesHalftonesUsable) {
    const std::string spot = "stream:/FunctionType 4 /Domain [-1 1 -1 1] /Range [-1 1]|{ dup mul exch dup mul add 1 exch sub }";
    Prepared p({
        {10, "<< /Type /Halftone /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction 30 0 R /TransferFunction /Identity >>"},
        {11, "<< /HalftoneType 1 /Frequency 0 /Angle 45 /SpotFunction 30 0 R >>"},
        {12, "<< /HalftoneType 1 /Frequency /High /SpotFunction 30 0 R >>"},
        {13, "<< /HalftoneType 3 >>"},
        {14, "<< /HalftoneType (one) >>"},
        {15, "<< /HalftoneType 6 /Width 2 /Height 2 >>"},
        {16, "stream:/HalftoneType 6 /Width 2 /Height 2|" + std::string("\x10\x40\x80\xC0", 4)},
        {17, "<< /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction /Round >>"},
        {18, "<< /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction 5 >>"},
        {19, "<< /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction 30 0 R /TransferFunction 7 >>"},
        {20, "<< /Type /Halftone /HalftoneType 5 /Default 10 0 R "
             "/Cyan << /HalftoneType 1 /Frequency 50 /Angle 15 /SpotFunction 30 0 R >> >>"},
        {30, spot},
    });
    ASSERT_NE(p.cs, nullptr);
    VmValue d;
    ASSERT_EQ(p.prepare(10, &d), 0);
    EXPECT_EQ(p.kind(d, "UniqueID"), "10");
    EXPECT_EQ(p.kind(d, "SpotFunction").rfind("proc", 0), 0u) << p.kind(d, "SpotFunction");
    EXPECT_EQ(p.kind(d, "TransferFunction"), "proc0");
    EXPECT_EQ(p.kind(d, "Frequency"), "60");
    objRelease(p.job.ctx(), d);
    ASSERT_EQ(p.prepare(16, &d), 0);
    EXPECT_EQ(p.kind(d, "Thresholds"), "file");
    EXPECT_EQ(p.kind(d, "UniqueID"), "16");
    objRelease(p.job.ctx(), d);
    ASSERT_EQ(p.prepare(20, &d), 0);
    EXPECT_EQ(p.kind(d, "Type"), "-");
    const VmValue def = dictGet(p.job.ctx(), vmDictOf(d), nameFromCString(p.job.ctx(), "Default"));
    const VmValue cyan = dictGet(p.job.ctx(), vmDictOf(d), nameFromCString(p.job.ctx(), "Cyan"));
    ASSERT_TRUE(vmIsType(def, VT_DICT));
    ASSERT_TRUE(vmIsType(cyan, VT_DICT));
    EXPECT_EQ(p.kind(def, "UniqueID"), "10");  // its own object number
    EXPECT_EQ(p.kind(cyan, "UniqueID"), "-");  // a direct one has none
    EXPECT_EQ(p.kind(cyan, "SpotFunction").rfind("proc", 0), 0u);
    objRelease(p.job.ctx(), d);
    const std::pair<int, int> refused[] = {
        {11, 10},           {12, E_typecheck}, {13, E_rangecheck}, {14, E_typecheck},
        {15, E_typecheck},  {17, 10},          {18, E_typecheck},  {19, E_typecheck},
    };
    for (const auto& [n, want] : refused) {
        SCOPED_TRACE(n);
        VmValue none;
        EXPECT_EQ(p.prepare(n, &none), want);
        EXPECT_EQ(none, VM_NULL);
    }
}

// An ExtGState halftone reaches sethalftone; one with a frequency of 0 is ignored.
TEST(PdfHalftone, ExtGStateHalftonesAreInstalled) {
    const std::string spot = "stream:/FunctionType 4 /Domain [-1 1 -1 1] /Range [-1 1]|{ dup mul exch dup mul add 1 exch sub }";
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "<< /Type /Halftone /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction 30 0 R >>"},
        {11, "<< /HalftoneType 1 /Frequency 0 /Angle 45 /SpotFunction 30 0 R >>"},
        {30, spot},
    };
    const std::string res = "/ExtGState << /H << /HT 10 0 R >> /Z << /HT 11 0 R >> /B << /HT << /HalftoneType 4 >> >> >>";
    PdfJob job;
    std::string t = job.runPage(onePage("/H gs 0 0 1 1 re f", res, objects));
    EXPECT_EQ(job.lastError(), "") << job.messages();
    EXPECT_GE(pdftest::count(t, "sethalftone"), 1) << t;
    // The halftone in force came from the same object: installed again, not built again.
    PdfJob twice;
    t = twice.runPage(onePage("/H gs /H gs 0 0 1 1 re f", res, objects));
    EXPECT_EQ(twice.lastError(), "");
    EXPECT_EQ(pdftest::count(t, "sethalftone 0"), pdftest::count(job.trace, "sethalftone 0")) << t;
    EXPECT_EQ(pdftest::count(t, "sethalftone 1"), pdftest::count(job.trace, "sethalftone 1") + 1) << t;
    PdfJob zero;
    t = zero.runPage(onePage("/Z gs 0 0 1 1 re f", res, objects));
    EXPECT_EQ(zero.lastError(), "");
    EXPECT_EQ(pdftest::count(t, "sethalftone"), 0) << t;
    PdfJob bad;
    bad.runPage(onePage("/B gs", res, objects));
    EXPECT_EQ(bad.lastError(), "/rangecheck");
}

// A named spot function comes from the PDFSpotFunctions procset, looked
// for once per file when resources are prepared; without it the halftone is
// left alone.
TEST(PdfHalftone, NamedSpotFunctionsComeFromTheProcset) {
    const std::string res = "/ExtGState << /H << /HT << /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction /Round >> >> >>";
    for (const bool procset : {false, true}) {
        SCOPED_TRACE(procset ? "with the procset" : "without it");
        PdfJob job(true);
        if (procset) {
            job.run("true setglobal /PDFSpotFunctions << /Round {dup mul exch dup mul add 1 exch sub} >> /ProcSet "
                    "defineresource pop false setglobal");
            ASSERT_EQ(job.lastError(), "") << job.messages();
        }
        const std::string t = job.runPage(onePage("/H gs 0 0 1 1 re f", res));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(pdftest::count(t, "sethalftone") >= 1, procset) << t;
    }
}

// An entry's error ends gs with the entries before it (in the dictionary's slot order) applied:
// a transfer met first has reached the devices when a later entry is out of range.
TEST(PdfContent, AnExtGStateErrorLeavesTheEntriesBeforeItApplied) {
    const char* const bad[] = {"/LC 7", "/LJ 7", "/OPM 2", "/ML /x", "/LW /x", "/SA 1", "/CA /x", "/FL /x"};
    bool tried = false;
    for (int first = 0; first < 2; ++first)
    for (const char* entry : bad) {
        const std::string body = first ? std::string("/TR /Identity ") + entry : std::string(entry) + " /TR /Identity";
        SCOPED_TRACE(body);
        const std::string res = "/ExtGState << /G << " + body + " >> >>";
        // The slot order of the file's dictionary, as the reader holds it.
        Prepared p({{10, "<< " + body + " >>"}});
        ASSERT_NE(p.cs, nullptr);
        VmContext* c = p.job.ctx();
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 10, 0};
        const VmValue d = pdfResolve(c, pdfStateFile(p.cs), vmVal(&ref));
        ASSERT_TRUE(vmIsType(d, VT_DICT));
        const VmDictStorage* st = vmDictOf(d)->storage;
        int trAt = -1, badAt = -1;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            if (!vmIsName(k)) continue;
            if (std::string(nameText(k), nameLength(k)) == "TR") trAt = int(i);
            else badAt = int(i);
        }
        objRelease(c, d);
        ASSERT_GE(trAt, 0);
        ASSERT_GE(badAt, 0);
        if (trAt > badAt) continue;  // the transfer would come after the error: no case
        tried = true;
        PdfJob job;
        const std::string t = job.runPage(onePage("/G gs", res));
        EXPECT_NE(job.lastError(), "");
        EXPECT_NE(t.find("settransfer"), std::string::npos) << t;
    }
    EXPECT_TRUE(tried) << "no entry came after /TR in its dictionary";
}

TEST(PdfContent, ExtGStateTransfersOfEveryFunctionTypeApply) {
    // Each transfer inverts: a gray painted under it reaches the devices as the
    // inverted gray does, whatever type of function the file wrote.
    const std::string invert = "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>";
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "stream:/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 16|" +
                 std::string("\xff\xff\x00\x00", 4)},
        {11, "<< /FunctionType 3 /Domain [0 1] /Functions [" + invert + "] /Bounds [] /Encode [0 1] >>"},
        {12, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1]|{ 1 exch sub }"},
        // Between its two samples the function interpolates.
        {13, "stream:/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8|" + std::string("\xff\x00", 2)}};
    auto colours = [&](const std::string& tr, const std::string& content = "/G gs 0.75 g 0 0 1 1 re f") {
        PdfJob job;
        const std::string res = "/ExtGState << /G << /TR " + tr + " >> >>";
        const std::string t = painting(job.runPage(onePage(content, res, objects)));
        EXPECT_EQ(job.lastError(), "") << tr << "\n" << job.messages();
        std::string out;
        for (size_t i = t.find("setcolour"); i != std::string::npos; i = t.find("setcolour", i + 1))
            out += t.substr(i, t.find('\n', i) - i) + "\n";
        return out;
    };
    const std::string plain = colours("/Identity");
    const std::string expected = colours(invert);
    ASSERT_NE(expected, plain);
    for (const char* tr : {"10 0 R", "11 0 R", "12 0 R", "13 0 R", "[11 0 R 11 0 R 11 0 R 11 0 R]"}) {
        SCOPED_TRACE(tr);
        EXPECT_EQ(colours(tr), expected);
    }
    // A colour set before the transfer changed is painted through the new one.
    EXPECT_EQ(colours(invert, "0.75 g /G gs 0 0 1 1 re f"), expected);
    EXPECT_EQ(colours(invert, "0.75 g /G gs 0.75 g 0 0 1 1 re f"), expected);
}

// A nested stream's first mark sends its colour to the devices again, even the
// colour the enclosing content installed; its later marks do not.
TEST(PdfContent, ANestedStreamSendsItsFirstColourAgain) {
    const std::string red = "setcolour 0 DeviceRGB fam=0x3 values=fffe,0000,0000,0000";
    const std::string form = "stream:/Type /XObject /Subtype /Form /BBox [0 0 10 10]|0 0 1 1 re f 0 0 2 2 re f";
    struct Case {
        const char* content;
        int sent;
    } cases[] = {
        {"1 0 0 rg 0 0 1 1 re f 0 0 2 2 re f", 1},
        {"1 0 0 rg 0 0 1 1 re f /Fm Do", 2},
        {"1 0 0 rg 0 0 1 1 re f /Fm Do /Fm Do 0 0 3 3 re f", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        PdfJob job;
        const std::string t = painting(job.runPage(onePage(c.content, "/XObject << /Fm 10 0 R >>", {{10, form}})));
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(pdftest::count(t, red), c.sent) << t;
    }
}

// A form's /Matrix or /BBox that cannot be read fails the form, as the other entries do.
TEST(PdfContent, AFormsMatrixOrBBoxThatCannotBeReadIsAnError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Matrix 11 0 R /BBox [0 0 10 10]", ""},
        {"/BBox [0 0 11 0 R 10]", ""},
        {"/Matrix 13 0 R /BBox [0 0 12 0 R 10]", "-"},
    };
    for (const auto& [entries, good] : cases) {
        SCOPED_TRACE(entries);
        const std::string form = "stream:/Type /XObject /Subtype /Form " + entries + "|0 0 1 1 re f";
        PdfJob job;
        job.runPage(onePage("/Fm Do", "/XObject << /Fm 10 0 R >>", {{10, form}, {11, "<< /Broken (x"}, {12, "10"}, {13, "[1 0 0 1 0 0]"}}));
        if (good.empty()) EXPECT_NE(job.lastError(), "") << job.messages();
        else EXPECT_EQ(job.lastError(), "") << job.messages();
    }
}

namespace {
int opPushProcString(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    objAddRef(s);
    vmPop(ctx, 1);
    const int r = pdfPushProcString(ctx, s);
    objRelease(ctx, s);
    return r == VM_PUSHED ? 0 : r;
}
}  // namespace

// A string of the file runs as PostScript: restricted, and under repair with R at hand.
TEST(PdfContent, ProcStringsRunAsPostScript) {
    struct Case {
        bool repair;
        const char* code;
        const char* stack;
        const char* error;
    } cases[] = {
        {false, "(1 2 add) pdfprocstring", "3", ""},
        {false, "(/R where { /R get type } { /none } ifelse) pdfprocstring", "/none", ""},
        {true, "(/R where { /R get type } { /none } ifelse) pdfprocstring", "operatortype", ""},
        {true, "(3 4 mul) pdfprocstring", "12", ""},
        {false, "5 pdfprocstring", "", "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        PdfJob job;
        vmDefineHostOperator(job.ctx(), "pdfprocstring", opPushProcString, 0);
        if (c.repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        job.run(c.code);
        if (*c.error) EXPECT_EQ(job.lastError(), c.error);
        EXPECT_EQ(job.job().stack(), c.stack);
        job.job().clearStack();
    }
}

TEST(PdfContent, TheCurrentFileIsTheRunningContentsFile) {
    PdfJob job;
    EXPECT_EQ(pdfCurrentFile(job.ctx()), VmValue(0));
    Prepared p({});
    ASSERT_NE(p.cs, nullptr);
    EXPECT_EQ(pdfCurrentFile(p.job.ctx()), p.cs->file);
    EXPECT_TRUE(pdfIsFile(pdfCurrentFile(p.job.ctx())));
}

// Compatibility sections, R, and the guard of graphics inside text objects.
TEST(PdfContent, ContentOperatorsOfTheStreamItself) {
    const std::string width = "stroke width=";
    struct Case {
        const char* content;
        const char* error;
        const char* trace;    // expected in the trace ("" none)
        const char* message;  // expected in the messages ("" none)
    } cases[] = {
        // The outermost EX drops what the section left, down to where it began.
        {"5 BX 7 foo EX w 0 0 m 1 1 l S", "", "stroke width=5 ", ""},
        {"5 BX 7 BX 8 bar EX 9 foo EX w 0 0 m 1 1 l S", "", "stroke width=5 ", ""},
        // An inner EX drops nothing.
        {"5 BX 7 BX bar EX w 0 0 m 1 1 l S EX", "", "stroke width=7 ", ""},
        {"EX 1 w 0 0 m 1 1 l S", "", "stroke width=1 ", ""},
        {"1 2 foo", "/undefined", "", ""},
        {"12 0 R w 0 0 m 1 1 l S", "", "stroke width=3 ", "%%[ Indirect reference 12 found in stream, attempting repair... ]%%"},
        {"(a) 0 R", "/syntaxerror", "", ""},
        // An object the file does not hold.
        {"99 0 R pop", "/undefined", "", ""},
        {"BT /Fm Do ET", "/invalidcontext", "", "%%[ Error: Do encountered within a text object  ]%%"},
        {"BT /Sh sh ET", "/invalidcontext", "", "%%[ Error: shading fill encountered within a text object  ]%%"},
        {"BT 0 0 1 1 re S ET", "/invalidcontext", "", "%%[ Error: fill or stroke encountered within a text object  ]%%"},
        // A form run twice reads its data twice.
        {"/Fm Do /Fm Do", "", "", ""},
    };
    const std::string form = "stream:/Type /XObject /Subtype /Form /BBox [0 0 10 10]|2 w 0 0 m 1 1 l S";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const Ran r = run(onePage(c.content, "/XObject << /Fm 10 0 R >>", {{10, form}, {12, "3"}}));
        EXPECT_EQ(r.error, c.error);
        if (*c.trace) EXPECT_NE(r.trace.find(c.trace), std::string::npos) << r.trace;
        if (*c.message) EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
    EXPECT_EQ(pdftest::count(run(onePage("/Fm Do /Fm Do", "/XObject << /Fm 10 0 R >>", {{10, form}})).trace,
                             "stroke width=2 "), 2);
    // With Q_ALLOWGRAPHICSINTEXTOBJECTS set, graphics inside text objects paint.
    setenv("Q_ALLOWGRAPHICSINTEXTOBJECTS", "1", 1);
    const Ran allowed = run(onePage("BT 0 0 m 1 1 l S ET"));
    unsetenv("Q_ALLOWGRAPHICSINTEXTOBJECTS");
    EXPECT_EQ(allowed.error, "");
    EXPECT_NE(allowed.trace.find(width), std::string::npos) << allowed.trace;
}

// The annotation pass starts from the initial colours and text state, not
// from what the page's contents left set.
TEST(PdfContent, TheAnnotationPassStartsFromTheInitialState) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R "
                "/Annots [10 0 R] >>");
    b.stream(5, "", "1 0 0 rg 0 1 0 RG 0 0 1 1 re f");
    b.object(10, "<< /Subtype /Square /F 4 /Rect [0 0 9 9] /AP << /N 20 0 R >> >>");
    b.stream(20, "/BBox [0 0 9 9]", "0 0 3 3 re f 0 0 4 4 re S");
    b.trailer = "/Root 1 0 R";
    PdfJob job;
    job.installShfillTracer();
    const std::string t = painting(job.runPage(b.build(), 1, "/WantAllAnnotations false"));
    EXPECT_EQ(job.lastError(), "") << job.messages();
    const size_t fill = t.find("M 0 0 L 3 0 L 3 3 L 0 3 Z\nfill");
    ASSERT_NE(fill, std::string::npos) << t;
    const size_t colour = t.rfind("setcolour", fill);
    ASSERT_NE(colour, std::string::npos) << t;
    EXPECT_EQ(t.compare(colour, 22, "setcolour 0 DeviceGray"), 0) << t.substr(colour, 80);
    const size_t stroke = t.find("stroke", fill);
    ASSERT_NE(stroke, std::string::npos) << t;
    const size_t scolour = t.rfind("setcolour", stroke);
    EXPECT_EQ(t.compare(scolour, 22, "setcolour 0 DeviceGray"), 0) << t.substr(scolour, 80);
}
namespace {

// /name xsh: the named shading resource painted by the shading fill step.
int shadingFillOperator(VmContext* ctx, VmOperator*) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs || !vmHas(ctx, 1) || !vmIsName(vmArg(ctx, 0))) return E_typecheck;
    const VmValue r = pdfFindResource(ctx, cs->resources, PDFR_SHADING, vmLiteral(vmArg(ctx, 0)));
    if (r == VM_EMPTY) return E_undefined;
    const VmValue sh = pdfPrepareShading(ctx, cs, r, false);
    if (vmIsCode(sh)) return int(sh);
    vmPop(ctx, 1);
    const int e = pdfPushShadingFill(ctx, sh);
    objRelease(ctx, sh);
    return e;
}

void installShadingFill(PdfJob& job) {
    VmContext* ctx = job.ctx();
    ASSERT_EQ(vmDefineHostOperator(ctx, "xsh", shadingFillOperator, 0), 0);
    const VmValue op = dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "xsh"));
    ASSERT_NE(op, VM_EMPTY);
    if (vmIsHeap(op)) objAddRef(op);
    ASSERT_EQ(dictPut(ctx, ctx->g->pdfDict, nameFromCString(ctx, "xsh"), op), 0);
}

}  // namespace

// The shading fill step: the pattern colour set, the content's fill
// overprint brought to the devices, the clip region filled (a rectangular
// clip as itself: a unit larger made banded shading pixels depend on the
// band height), the state restored.
TEST(PdfContent, TheShadingFillStepPaintsTheClipRegion) {
    struct Case {
        const char* name;
        const char* content;
        const char* fill;
        const char* overprint;
    } cases[] = {
        {"a rectangle clip", "10 10 30 20 re W n /Sh xsh", "M 10 10 L 40 10 L 40 30 L 10 30 Z", ""},
        {"the page clip", "/Sh xsh", "M 0 0 L 200 0 L 200 100 L 0 100 Z", ""},
        {"a triangle clip", "0 0 m 50 0 l 0 50 l h W n /Sh xsh", "M 0 0 L 50 0 L 0 50 Z", ""},
        {"the fill's overprint", "/O gs 0 0 1 1 re S /Sh xsh", "M 0 0 L 200 0 L 200 100 L 0 100 Z",
         "setoverprint 0 fill=1 mode=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        installShadingFill(job);
        const std::string t = job.runPage(onePage(std::string(c.content) + " 0 0 2 2 re f",
                                                  "/Shading << /Sh 10 0 R >> /ExtGState << /O << /OP false /op true /OPM 1 >> >>",
                                                  {{10, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] "
                                                        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >>"}}));
        EXPECT_EQ(job.lastError(), "") << job.messages();
        const size_t fill = t.find(std::string("setpath rule=0 ") + c.fill + "\nfill\n");
        ASSERT_NE(fill, std::string::npos) << t;
        // Filled in the pattern colour, under the step's own save.
        const size_t space = t.rfind("setcolourspace 0 ?", fill);
        ASSERT_NE(space, std::string::npos) << t;
        // The devices hear 0x10306 after the instance is made, before the fill.
        EXPECT_LT(t.rfind("control 0x10306", space), space) << t;
        EXPECT_GT(t.rfind("control 0x10306", fill), t.rfind("control 0x42", fill)) << t;
        if (*c.overprint) {
            const size_t op = t.rfind("setoverprint", fill);
            ASSERT_NE(op, std::string::npos) << t;
            EXPECT_GT(op, t.rfind("\nstroke ", fill)) << t;
            EXPECT_EQ(t.compare(op, std::strlen(c.overprint), c.overprint), 0) << t.substr(op, 40);
        }
        // The page goes on after it, its pattern colour gone with the step's save.
        const size_t square = t.find("M 0 0 L 2 0 L 2 2 L 0 2 Z\nfill", fill);
        ASSERT_NE(square, std::string::npos) << t;
        EXPECT_EQ(job.job().stack(), "") << t;
    }
}

// A pattern on a page with a user unit lies in the page's scaled space: its
// cell starts under the pattern matrix times the unit.
TEST(PdfContent, PatternsFollowThePagesUserUnit) {
    for (const char* unit : {"1", "2"}) {
        SCOPED_TRACE(unit);
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /UserUnit ") + unit +
                        " /Resources << /Pattern << /P 10 0 R >> >> /Contents 5 0 R >>");
        b.stream(5, "", "/Pattern cs /P scn 0 0 10 10 re f");
        b.stream(10, "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
                     "/Matrix [1 0 0 1 3 0] /Resources << >>", "0 0 2 2 re f");
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        // The devices learn the pattern's matrix as it is made.
        job.answer = [](PdfJob* j, int code, void* block, size_t size) -> int {
            if (code != 0x42 || size != sizeof(PatternRecord)) return 0;
            const auto* p = static_cast<const PatternRecord*>(block);
            char text[96];
            std::snprintf(text, sizeof text, "<pattern %g %g %g>\n", p->matrix[0], p->matrix[3], p->matrix[4]);
            j->trace += text;
            return 0;
        };
        const std::string t = job.runPage(b.build());
        EXPECT_EQ(job.lastError(), "") << job.messages();
        const std::string cell = unit[0] == '1' ? "<pattern 1 1 3>" : "<pattern 2 2 6>";
        EXPECT_NE(t.find(cell), std::string::npos) << t;
    }
}

// A function of the file as a procedure is {function execfunction}, the
// function compiled once to check it: every type, stitching functions with
// their parts converted, malformed and self-referring ones refused.
TEST(PdfFunctions, FunctionProceduresRunThroughExecfunction) {
    const std::string sampled16 = "stream:/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 16|" +
                                  std::string("\xff\xff\x00\x00", 4);
    Prepared p({
        {10, "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>"},
        {11, sampled16},
        {12, "<< /FunctionType 3 /Domain [0 1] /Functions [10 0 R 11 0 R] /Bounds [0.5] /Encode [0 1 0 1] >>"},
        {13, "<< /FunctionType 3 /Domain [0 1] /Functions 10 0 R /Bounds [] /Encode [0 1] >>"},
        {14, "<< /FunctionType 3 /Domain [0 1] /Functions [10 0 R] /Bounds 5 /Encode [0 1] >>"},
        {15, "<< /FunctionType 3 /Domain [0 1] /Functions [16 0 R 16 0 R] /Bounds [0.5] /Encode [0 1 0 1] >>"},
        {16, "<< /FunctionType 3 /Domain [0 1] /Functions [15 0 R 15 0 R] /Bounds [0.5] /Encode [0 1 0 1] >>"},
        {17, "<< /FunctionType 2 /C0 [1] /C1 [0] /N 1 >>"},
        {18, "[1 2]"},
        {19, "stream:/FunctionType 4 /Domain [0 1] /Range [0 1]|{ 0.5 mul }"},
    });
    ASSERT_NE(p.cs, nullptr);
    VmContext* c = p.job.ctx();
    struct Case {
        int object;
        int error;
    } cases[] = {{10, 0}, {11, 0}, {12, 0}, {19, 0}, {13, E_typecheck}, {14, E_typecheck},
                 {15, E_limitcheck}, {17, E_typecheck}, {18, E_typecheck}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.object);
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, k.object, 0};
        const VmValue proc = pdfMakeFunctionProc(c, pdfStateFile(p.cs), vmVal(&ref));
        if (k.error) {
            EXPECT_EQ(proc, VmValue(k.error));
            continue;
        }
        ASSERT_FALSE(vmIsCode(proc)) << int(proc);
        ASSERT_TRUE(vmIsType(proc, VT_ARRAY) && (vmObj(proc)->attrs & A_EXEC));
        ASSERT_EQ(vmObj(proc)->length, 2);
        const VmValue f = objArrayGet(vmArr(proc), 0), name = objArrayGet(vmArr(proc), 1);
        EXPECT_TRUE(vmIsType(f, VT_DICT));
        EXPECT_TRUE(vmIsName(name) && (name & VM_EXECBIT) && vmLiteral(name) == nameFromCString(c, "execfunction"));
        if (k.object == 12) {
            // The stitched parts are functions the interpreter takes: the sampled one carries its data.
            const VmValue parts = dictGet(c, vmDictOf(f), nameFromCString(c, "Functions"));
            ASSERT_TRUE(vmIsType(parts, VT_ARRAY));
            const VmValue second = objArrayGet(vmArr(parts), 1);
            ASSERT_TRUE(vmIsType(second, VT_DICT));
            EXPECT_NE(dictGet(c, vmDictOf(second), nameFromCString(c, "DataSource")), VM_EMPTY);
        }
        // Running it evaluates the function: the first two invert, 0.25 through the stitching gives 0.5.
        p.job.job().clearStack();
        objAddRef(proc);
        ASSERT_EQ(vmPush(c, proc), 0);
        const std::string out = p.job.eval("0.25 exch exec");
        const float want = k.object == 12 ? 0.5f : k.object == 19 ? 0.125f : 0.75f;
        EXPECT_NEAR(std::strtof(out.c_str(), nullptr), want, 0.01f) << out;
        objRelease(c, proc);
    }
}

// A shading that sh paints again in the same resources is prepared once: the
// devices hear the same prepared dictionary; another resource set prepares its own.
TEST(PdfContent, AShadingIsPreparedOncePerResourceSet) {
    static std::vector<VmValue> seen;
    seen.clear();
    PdfJob job;
    job.installShfillTracer();
    job.answer = [](PdfJob*, int code, void* block, size_t size) -> int {
        if (code == 0x10981 && size == 12) static_cast<uint32_t*>(block)[2] |= 0x10;
        struct Event {
            int32_t name, objNum, seq, spare;
            VmValue value;
        };
        if (code == 0x10903 && size == sizeof(Event)) seen.push_back(static_cast<Event*>(block)->value);
        return 0;
    };
    job.runPage(onePage("/Sh sh /Sh sh /F Do /Sh sh", "/Shading << /Sh 10 0 R >> /XObject << /F 11 0 R >>",
                        {{10, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] "
                              "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >>"},
                         {11, "stream:/Subtype /Form /BBox [0 0 10 10] /Resources << /Shading << /Sh 10 0 R >> >>|/Sh sh"}}));
    EXPECT_EQ(job.lastError(), "") << job.messages();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[3]);
    EXPECT_NE(seen[0], seen[2]);
}

// The search for the EI that ends an inline image's data tells a content
// stream that fails to read apart from one that ends: the first is ioerror
// (with repair too: the image step meets it, not the content loop, which
// would end the page quietly), the second ends the search quietly.
TEST(PdfContent, InlineImageDataEndsAtEIOrAtAReadFault) {
    auto hex = [](const std::string& s) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : s) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    const std::string image = "BI /W 1 /H 1 /CS /G /BPC 8 ID a" + std::string(600, '.');
    const struct {
        const char* what;
        std::string data;
        const char* error;
    } cases[] = {
        {"a hex digit pair broken by a byte of no hex value", hex(image) + "zz" + hex(" EI 0 0 m 1 1 l S") + ">",
         "/ioerror"},
        {"the data end before any EI", hex(image) + ">", ""},
        {"EI ends the data", hex(image + " EI 0 0 m 1 1 l S") + ">", ""},
    };
    for (const auto& c : cases) for (const bool repair : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (repair ? ", repaired" : ""));
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R >>");
        b.stream(5, "/Filter /ASCIIHexDecode", c.data);
        b.trailer = "/Root 1 0 R";
        PdfJob job;
        if (repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        Ran r;
        r.trace = painting(job.runPage(b.build()));
        r.error = job.lastError();
        r.messages = job.messages();
        EXPECT_EQ(r.error, c.error) << r.trace << r.messages;
        EXPECT_NE(r.trace.find("imagedata rows=0+1 61\n"), std::string::npos) << r.trace;
    }
}

namespace {

// A page-device switch that finishes in a step of its own, as one that runs
// EndPage and BeginPage does.
int (*g_finish)(VmContext*, DeviceNode*, VmValue) = nullptr;

VmValue finishSwitch(VmFrame* f) {
    auto* phase = vmFrameDataAs<int32_t>(f);
    if (*phase) return 0;
    *phase = 1;
    return VmValue(g_finish(f->ctx, nullptr, 0));
}

int deferredSwitch(VmContext* ctx, GsState*, int (*cont)(VmContext*, DeviceNode*, VmValue), VmValue) {
    g_finish = cont;
    if (!vmPushFrameNamed(ctx, finishSwitch, nullptr, 0, SN_at_PDFopexec, sizeof(int32_t))) return E_VMerror;
    return VM_PUSHED;
}

// In the PostScript of the content: the current state now stands on a page
// device of its own, so the next Q switches back.
int opOwnPageDevice(VmContext* ctx, VmOperator*) {
    gsCurrent(ctx)->devFlags |= DEV_PAGE;
    return 0;
}

}  // namespace

// Q whose restore switches the page device finishes when the switch does: the
// path built since q survives it, and inside a text object the text space is
// rebuilt after it.
TEST(PdfContent, AQThatSwitchesThePageDeviceKeepsThePathAndTheTextSpace) {
    struct Case {
        const char* content;
        const char* want;
    } cases[] = {
        {"q (ownpagedevice) PS 0 0 m 10 0 l Q S", "setpath rule=2 M 0 0 L 10 0\nstroke width=1 "},
        {"BT 1 0 0 1 100 50 Tm q (ownpagedevice) PS Q 0 0 m 10 0 l ET S", "setpath rule=2 M 100 50 L 110 50\nstroke"},
    };
    auto* const kept = gsDeviceSwitch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        PdfJob job;
        vmDefineHostOperator(job.ctx(), "ownpagedevice", opOwnPageDevice, 0);
        gsDeviceSwitch = deferredSwitch;
        const std::string t = painting(job.runPage(onePage(c.content)));
        gsDeviceSwitch = kept;
        EXPECT_EQ(job.lastError(), "");
        EXPECT_NE(t.find(c.want), std::string::npos) << t;
    }
}
