// The transparency state of PDF content as the device chain receives it:
// the transparency blocks, group descriptions, soft-mask transfer tables and
// numbers, with the transparency devices registered (and without them).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "colourops.h"
#include "graphics.h"
#include "pdfcontent.h"
#include "pdftest.h"

using pdftest::onePage;
using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

struct Seen {
    std::vector<PdfTransparencyBlock> blocks;
    std::vector<std::array<int32_t, 3>> groups;
    std::vector<int32_t> ends;
    std::vector<std::vector<uint16_t>> tables;  // read as the devices read them
    std::string order;  // the transparency codes in order: B(lock) G(roup) T(able) F(unction) S(et-up) E(nd)
    int askedSoftMask = 0;            // control 0x1400B
    std::vector<int32_t> notices;     // control 0x14006
    std::vector<int32_t> imageProfiles;  // the profile number of each image colour record shown (0x10801)
};
// The devices' answer to 0x1400B (does the reader paint the image's soft mask?).
int gSoftMaskAnswer = 0;
// The number the devices give an ICC profile (0: they take none).
int32_t gProfileNumber = 0;
Seen* gSeen = nullptr;

int record(PdfJob*, int code, void* block, size_t size) {
    Seen& s = *gSeen;
    switch (code) {
    case 0x14001:
        if (size == sizeof(PdfTransparencyBlock)) s.blocks.push_back(*static_cast<PdfTransparencyBlock*>(block));
        s.order += 'B';
        break;
    case 0x14003: {
        std::array<int32_t, 3> d{};
        if (size == sizeof d) std::memcpy(d.data(), block, sizeof d);
        s.groups.push_back(d);
        s.order += 'G';
        break;
    }
    case 0x14004:
        s.ends.push_back(size == 4 ? *static_cast<int32_t*>(block) : -99);
        s.order += 'E';
        break;
    case 0x14008:
        s.tables.emplace_back(static_cast<uint16_t*>(block), static_cast<uint16_t*>(block) + size / 2);
        s.order += 'T';
        break;
    case 0x140A1: s.order += 'F'; break;
    case 0x41: s.order += 'S'; break;
    case 0x40:
        // The description is the colour record itself.
        s.order += size == sizeof(ColourRecord) ? 'C' : 'c';
        break;
    case 0x1400B: ++s.askedSoftMask; return gSoftMaskAnswer;
    case 0x14006: s.notices.push_back(size == 4 ? *static_cast<int32_t*>(block) : -99); break;
    case 0x1400A: s.order += 'L'; break;
    case 0x10801:
        if (size == sizeof(ColourRecord)) s.imageProfiles.push_back(static_cast<ColourRecord*>(block)->profileIndex);
        break;
    case 0x10601:
        if (gProfileNumber && size >= sizeof(uint32_t)) *static_cast<uint32_t*>(block) = 1;
        break;
    case 0x10602:
        // {bytes, length, index, components}: the index is the devices' number.
        if (gProfileNumber && size >= sizeof(void*) + 3 * sizeof(int32_t))
            std::memcpy(static_cast<char*>(block) + sizeof(void*) + sizeof(int32_t), &gProfileNumber, sizeof gProfileNumber);
        break;
    default: break;
    }
    return 0;
}

struct Ran {
    Seen seen;
    std::string error, trace;
    int32_t lastSoftMask = 0;
};

// colourModel: a page device of that colour byte (1 RGB, 2 gray, 4 CMYK); 0 none.
// sdk: the context is marked as the bridge's. captureMode: the state's capture mode word.
// setup: PostScript run before the page.
Ran run(const std::string& pdf, bool devices = true, bool deep = false, uint8_t colourModel = 0, bool sdk = false,
        int32_t captureMode = 0, const std::string& setup = "") {
    Ran r;
    gSeen = &r.seen;
    PdfJob job;
    if (!setup.empty()) EXPECT_EQ(job.run(setup), "");
    if (sdk) job.ctx()->g->bridgeInstance = &r;
    if (captureMode) gsCurrent(job.ctx())->capture[1] = captureMode;
    PageDeviceRecord pd{};
    if (colourModel) {
        pd.flags = PD_NO_BASE_MATRIX;
        pd.colourModel = colourModel;
        gsMatrixIdentity(pd.defaultMatrix);
        gsCurrent(job.ctx())->pd = &pd;
        devShareChainWithSaved(job.ctx(), 0, &pd);
    }
    job.installShfillTracer();
    if (deep) job.recordDeepSamples();
    if (devices) {
        for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
            EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, devFindDescriptor(job.ctx(), "@nullfilter")), 0);
    }
    job.answer = record;
    r.trace = job.runPage(pdf);
    r.error = job.lastError();
    r.lastSoftMask = job.ctx()->g->lastSoftMask;
    gSeen = nullptr;
    return r;
}

std::string gsPage(const std::string& extGState, const std::string& content = "/X gs 0 0 10 10 re f",
                   const std::vector<std::pair<int, std::string>>& objects = {}) {
    return onePage(content, "/ExtGState << /X << " + extGState + " >> >>", objects);
}

}  // namespace

TEST(PdfTransparency, BlendModesAlphaAndTheirFlags) {
    struct Case {
        const char* entries;
        int32_t blend;
        int flags;
        float fill, stroke;
    } cases[] = {
        {"/BM /Multiply", 1, 0x3, 1, 1},         {"/BM [/Foo /Multiply]", 1, 0x3, 1, 1},
        {"/BM [/Foo] /ca 0.5", 0, 0x1, 0.5f, 1},  {"/BM /Compatible /CA 0.25", 0, 0x2, 1, 0.25f},
        {"/BM /Hue", 13, 0x7, 1, 1},             {"/BM (Screen)", 2, 0x3, 1, 1},
        {"/BM [] /ca 2 /CA -1", 0, 0x2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        const Ran r = run(gsPage(c.entries));
        EXPECT_EQ(r.error, "");
        // The page group's start and its content's, the gs and the page group's end.
        ASSERT_EQ(r.seen.blocks.size(), 4u);
        const PdfTransparencyBlock& b = r.seen.blocks[2];
        EXPECT_EQ(b.blendMode, c.blend);
        // Inside the page group.
        EXPECT_EQ(b.flags, c.flags | 0x8);
        EXPECT_EQ(b.fillAlpha, c.fill);
        EXPECT_EQ(b.strokeAlpha, c.stroke);
        EXPECT_EQ(b.textKnockout, 1);
    }
    EXPECT_EQ(run(gsPage("/BM [5 /Multiply]")).error, "/typecheck");
    EXPECT_EQ(run(gsPage("/BM 5")).error, "/typecheck");
}

TEST(PdfTransparency, AnUnchangedStateIsSentOnce) {
    // A second gs of the same values sends nothing; Q sends what it restores.
    const Ran r = run(gsPage("/ca 0.5 /AIS true", "/X gs /X gs q /X gs Q q 0.5 w Q"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.seen.order, "BGBBEB") << r.seen.order;
    ASSERT_EQ(r.seen.blocks.size(), 4u);
    EXPECT_EQ(r.seen.blocks[2].alphaIsShape, 1);
    EXPECT_EQ(r.seen.blocks[2].fillAlpha, 0.5f);
    EXPECT_EQ(r.seen.ends, std::vector<int32_t>{0});
}

TEST(PdfTransparency, WithoutTheTransparencyDevicesNothingIsSent) {
    const Ran r = run(gsPage("/ca 0.5 /BM /Multiply /SMask << /S /Foo >>"), false);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.seen.order, "");
}

TEST(PdfTransparency, GroupDescriptions) {
    struct Case {
        const char* group;
        std::array<int32_t, 3> description;
        const char* error;
    } cases[] = {
        {"/S /Transparency /I true /K true /CS /DeviceRGB", {3, -1, 0x3}, ""},
        {"/S /Transparency /CS /DeviceCMYK", {-1, -1, 0}, ""},  // not isolated: the space does not count
        {"/S /Transparency /I true /CS [/ICCBased 20 0 R]", {1, -1, 0x2}, ""},
        {"/S /Transparency /K 1", {}, "/rangecheck"},
        {"/S /Group", {}, "/rangecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        const Ran r = run(onePage("/Fm Do", "/XObject << /Fm 10 0 R >>",
                                  {{10, std::string("stream:/Subtype /Form /BBox [0 0 10 10] /Group << ") + c.group +
                                            " >>|0 0 5 5 re f"},
                                   {20, "stream:/N 1|profile"}}));
        EXPECT_EQ(r.error, c.error);
        if (*c.error) continue;
        ASSERT_EQ(r.seen.groups.size(), 2u);
        // The page without a /Group dictionary has a plain, isolated page group.
        EXPECT_EQ(r.seen.groups[0], (std::array<int32_t, 3>{-1, -1, 0x86}));
        EXPECT_EQ(r.seen.groups[1], c.description);
        EXPECT_EQ(r.seen.ends, (std::vector<int32_t>{0, 0}));
    }
}

// A page group that names no space blends in DefaultBlendSpace; a form's
// group and a page group's own /CS are left as they are.
TEST(PdfTransparency, APageGroupWithoutASpaceBlendsInTheDefaultBlendSpace) {
    struct Case {
        const char* space;
        const char* pageGroup;
        int32_t family;
    } cases[] = {
        {"/DeviceRGB", "", 3},
        {"/DeviceCMYK", "", 4},
        {"/DeviceGray", "/Group << /S /Transparency >>", 1},
        {"/DeviceCMYK", "/Group << /S /Transparency /CS /DeviceRGB >>", 3},
        {"/None", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.space) + " " + c.pageGroup);
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /XObject << /Fm 10 0 R >> >> "
                                "/Contents 5 0 R ") + c.pageGroup + " >>");
        b.stream(5, "", "/Fm Do");
        b.stream(10, "/Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency /I true >>", "0 0 5 5 re f");
        b.trailer = "/Root 1 0 R";
        const Ran r = run(b.build(), true, false, 0, false, 0, std::string("<< /DefaultBlendSpace ") + c.space + " >> setuserparams");
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.seen.groups.size(), 2u);
        EXPECT_EQ(r.seen.groups[0][0], c.family);
        EXPECT_EQ(r.seen.groups[1][0], -1);  // the form's isolated group names no space
    }
}

// On a transparency page a path filled and stroked by one operator is marked
// as such for the devices (path flag 0x1000); a path only filled is not.
TEST(PdfTransparency, AFilledAndStrokedPathIsMarked) {
    static std::vector<int> marks;
    for (const char* content : {"0 0 5 5 re B", "0 0 5 5 re f", "0 0 5 5 re b*"}) {
        SCOPED_TRACE(content);
        marks.clear();
        PdfJob job;
        for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
            EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, devFindDescriptor(job.ctx(), "@nullfilter")), 0);
        // The paint colour's notice under overprint simulation comes just before each paint.
        ASSERT_EQ(job.run("<< /SimulateOverprint true >> setuserparams"), "");
        job.answer = [](PdfJob* j, int code, void*, size_t) -> int {
            if (code == 0x10A0F) {
                const PathObj* p = gsCurrent(j->ctx())->path;
                marks.push_back(p && (p->h.attrs & 0x1000) ? 1 : 0);
            }
            return 0;
        };
        job.runPage(onePage(std::string("1 0 0 0 k 0 1 0 0 K ") + content));
        EXPECT_EQ(job.lastError(), "");
        const bool both = std::string(content).find('f') == std::string::npos;
        const std::vector<int> want = both ? std::vector<int>{1, 1} : std::vector<int>{0};
        EXPECT_EQ(marks, want);
    }
}

TEST(PdfTransparency, AGroupBlendingInAnotherSpaceThanTheDeviceMakesMarksTransparent) {
    struct Case {
        const char* space;
        uint8_t model;
        int flags;  // of the block sent for the group's content
        bool sdk = false;
    } cases[] = {
        {"/DeviceRGB", 1, 0x8},  {"/DeviceGray", 2, 0x8}, {"/DeviceCMYK", 4, 0x8},
        {"/DeviceRGB", 4, 0xB},  {"/DeviceCMYK", 1, 0xB}, {"/DeviceGray", 1, 0xB},
        {"/DeviceCMYK", 8, 0x8},  // any byte other than RGB and gray is CMYK
        // A calibrated space is never the device's; outside the SDK it names no family.
        {"[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]", 1, 0xB, true},
        {"[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]", 1, 0x8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.space) + " on " + std::to_string(c.model) + (c.sdk ? " sdk" : ""));
        const Ran r = run(onePage("/Fm Do", "/XObject << /Fm 10 0 R >>",
                                  {{10, std::string("stream:/Subtype /Form /BBox [0 0 10 10] /Group << "
                                                    "/S /Transparency /I true /CS ") +
                                            c.space + " >>|0 0 5 5 re f"},
                                   {20, "stream:/N 1|profile"}}),
                          true, false, c.model, c.sdk);
        EXPECT_EQ(r.error, "");
        // The block in force at the end of the form's group: the last one sent before its end.
        const size_t g = r.seen.order.find('G', r.seen.order.find('G') + 1);
        ASSERT_NE(g, std::string::npos) << r.seen.order;
        const size_t end = r.seen.order.find('E', g);
        ASSERT_NE(end, std::string::npos) << r.seen.order;
        const size_t sent = size_t(std::count(r.seen.order.begin(), r.seen.order.begin() + long(end), 'B'));
        ASSERT_GE(r.seen.blocks.size(), sent) << r.seen.order;
        ASSERT_GT(sent, 0u);
        EXPECT_EQ(r.seen.blocks[sent - 1].flags, c.flags) << r.seen.order;
    }
    // Without a family of its own the group blends in the device's space.
    const Ran plain = run(gsPage("/ca 0.5"), true, false, 4);
    ASSERT_EQ(plain.seen.blocks.size(), 4u);
    EXPECT_EQ(plain.seen.blocks[2].flags, 0x9);
}

TEST(PdfTransparency, SoftMasksRunTheirGroupAndAreNamedByNumber) {
    const std::string mask =
        "stream:/Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency /CS /DeviceGray >>|1 g 0 0 5 5 re f";
    const Ran r = run(gsPage("/SMask << /S /Luminosity /G 10 0 R /BC [0.5] "
                             "/TR << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>",
                             "/X gs 0 0 10 10 re f", {{10, mask}}));
    EXPECT_EQ(r.error, "");
    // The mask: its group begun, its transfer, its backdrop set up, its end;
    // then the state that names it.
    EXPECT_EQ(r.seen.order, "BGBGBTFSEBEB") << r.seen.order;
    ASSERT_EQ(r.seen.groups.size(), 2u);
    EXPECT_EQ(r.seen.groups[1], (std::array<int32_t, 3>{1, -1, 0xA}));
    ASSERT_EQ(r.seen.tables.size(), 1u);
    ASSERT_EQ(r.seen.tables[0].size(), 257u);
    // The identity runs from 0 to 1.0 (0x8000) in steps of 128.
    for (int i = 0; i <= 256; ++i) EXPECT_EQ(r.seen.tables[0][size_t(i)], i * 128) << i;
    ASSERT_EQ(r.seen.ends.size(), 2u);
    EXPECT_EQ(r.seen.ends[0], r.lastSoftMask);
    EXPECT_GT(r.lastSoftMask, 0);
    ASSERT_EQ(r.seen.blocks.size(), 5u);
    // Inside the mask: in a group and a soft mask.
    EXPECT_EQ(r.seen.blocks[2].flags, 0x1B);
    EXPECT_EQ(r.seen.blocks[3].softMask, r.lastSoftMask);
    // The mask named in the state does not by itself flag the marks as
    // transparent: the devices see the number.
    EXPECT_EQ(r.seen.blocks[3].flags, 0x8);

    // An alpha mask has no space and no backdrop.
    const Ran a = run(gsPage("/SMask << /S /Alpha /G 10 0 R /BC [0.5] >>", "/X gs 0 0 10 10 re f",
                             {{10, mask}}));
    EXPECT_EQ(a.error, "");
    ASSERT_EQ(a.seen.groups.size(), 2u);
    EXPECT_EQ(a.seen.groups[1], (std::array<int32_t, 3>{0, -1, 0xA}));
    EXPECT_EQ(a.seen.order.find('S'), std::string::npos);
}

// Transfer outputs are taken between 0 and 1 before they become entries, so
// that the top of a white mask stays full and nothing wraps.
TEST(PdfTransparency, SoftMaskTransferTablesStayWithinZeroAndOne) {
    const std::string mask =
        "stream:/Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency /CS /DeviceGray >>|1 g 0 0 5 5 re f";
    struct Case {
        const char* c0;
        const char* c1;
        uint16_t first, middle, last;  // entries 0, 128 and 256
    };
    const Case cases[] = {
        {"[1]", "[0]", 0x8000, 0x4000, 0},          // inverted
        {"[0]", "[2]", 0, 0x8000, 0x8000},          // above 1 saturates
        {"[-1]", "[1]", 0, 0, 0x8000},              // below 0 is 0
        {"[0.25]", "[0.25]", 0x2000, 0x2000, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.c0) + " " + c.c1);
        const Ran r = run(gsPage(std::string("/SMask << /S /Luminosity /G 10 0 R /TR << /FunctionType 2 /Domain [0 1] /C0 ") +
                                     c.c0 + " /C1 " + c.c1 + " /N 1 >> >>",
                                 "/X gs 0 0 10 10 re f", {{10, mask}}));
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.seen.tables.size(), 1u);
        ASSERT_EQ(r.seen.tables[0].size(), 257u);
        EXPECT_EQ(r.seen.tables[0][0], c.first);
        EXPECT_EQ(r.seen.tables[0][128], c.middle);
        EXPECT_EQ(r.seen.tables[0][256], c.last);
    }
}

TEST(PdfTransparency, BadSoftMasks) {
    const std::string form = "stream:/Subtype /Form /BBox [0 0 10 10]|0 0 5 5 re f";
    struct Case {
        const char* smask;
        const char* error;
    } cases[] = {
        {"<< /S /Foo /G 10 0 R >>", "/rangecheck"},
        {"<< /S /Luminosity /G 11 0 R >>", "/typecheck"},
        {"<< /S /Luminosity >>", "/typecheck"},
        {"5", "/typecheck"},
        {"/None", ""},
        {"<< /S /Luminosity /G 12 0 R >>", ""},  // a reference to nothing: no soft mask
        {"<< /S /Luminosity /G 13 0 R >>", "/limitcheck"},  // a group that sets its own mask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smask);
        const Ran r = run(gsPage(std::string("/SMask ") + c.smask, "/X gs 0 0 10 10 re f",
                                 {{10, form}, {11, "<< /Subtype /Form >>"},
                                  {13, "stream:/Subtype /Form /BBox [0 0 10 10]|/X gs 0 0 5 5 re f"}}));
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(PdfTransparency, TheDevicesDecideWhoPaintsAnImageSoftMask) {
    const std::vector<std::pair<int, std::string>> objects = {
        {10, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB /SMask 11 0 R|"
             "\xff\x01\x01\xff\x01\x01"},
        {11, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray|\x20\xe0"},
        {12, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB /SMask 13 0 R|"
             "\xff\x01\x01\xff\x01\x01"},
        {13, "stream:/Subtype /Image /Width 2 /Height 1 /ImageMask true|\x20"}};
    struct Case {
        const char* name;
        std::string content;
        int answer;
        bool devices;
        const char* error;
        int asked;
        std::vector<int32_t> notices;
        bool group;  // the reader painted the soft mask as a group
    };
    const std::vector<Case> cases = {
        {"the devices take it", "/Im Do", 0, true, "", 1, {}, false},
        // The soft mask is complete after the image.
        {"the reader paints it", "/Im Do", VM_NOTHANDLED, true, "", 1, {1, 0}, true},
        {"an answer that is an error", "/Im Do", 138, true, "/rangecheck", 1, {}, false},
        {"a stencil soft mask", "/Bad Do", VM_NOTHANDLED, true, "/rangecheck", 1, {1}, false},
        {"no transparency devices", "/Im Do", VM_NOTHANDLED, false, "", 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSoftMaskAnswer = c.answer;
        const Ran r = run(onePage(c.content, "/XObject << /Im 10 0 R /Bad 12 0 R >>", objects), c.devices);
        gSoftMaskAnswer = 0;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.seen.askedSoftMask, c.asked);
        EXPECT_EQ(r.seen.notices, c.notices);
        // The page group's G, and the mask's group when the reader paints it.
        EXPECT_EQ(std::count(r.seen.order.begin(), r.seen.order.end(), 'G'), c.devices ? (c.group ? 2 : 1) : 0)
            << r.seen.order;
    }
}

TEST(PdfTransparency, AMatteColourIsPaintedBetweenTheSoftMaskAndTheImage) {
    // The reader paints the soft mask: its pass, control 0x14007 and one
    // pixel of the matte colour in the image's space, the image, and 0x14006 with 0.
    auto page = [](const std::string& matte, const std::string& space) {
        return onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                       {{10, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace " + space +
                                 " /SMask 11 0 R|\xff\x01\x01\xff\x01\x01"},
                        {11, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
                             "/Matte " + matte + "|\x20\xe0"}});
    };
    gSoftMaskAnswer = VM_NOTHANDLED;
    const Ran r = run(page("[1 1 1]", "/DeviceRGB"), true, true);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.seen.notices, (std::vector<int32_t>{1, 0}));
    // The lines that matter, in order.
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < r.trace.size(); at = end + 1) {
        end = r.trace.find('\n', at);
        if (end == std::string::npos) end = r.trace.size();
        const std::string line = r.trace.substr(at, end - at);
        for (const char* keep : {"control 0x14006", "control 0x14003", "control 0x14004", "control 0x14007", "imagebegin",
                                 "imagedata"})
            if (line.rfind(keep, 0) == 0) lines.push_back(line.substr(0, line.find(" matrix=")));
    }
    // Inside the page group.
    const std::vector<std::string> expected = {
        "control 0x14003 size=12",
        "control 0x14006 size=4",
        "control 0x14003 size=12",
        "imagebegin kind=1 bpc=8 size=2x1 DeviceGray fam=0x1",
        "imagedata rows=0+1 20e0",
        "control 0x14004 size=4",
        "control 0x14007 size=0",
        "imagebegin kind=1 bpc=16 size=1x1 DeviceRGB fam=0x3",
        "imagedata rows=0+1 ffffffffffff",
        "imagebegin kind=1 bpc=8 size=2x1 DeviceRGB fam=0x3",
        "imagedata rows=0+1 ff0101ff0101",
        "control 0x14006 size=4",
        "control 0x14004 size=4",
    };
    EXPECT_EQ(lines, expected) << r.trace;
    // A matte of the wrong size, or not numbers, for the image's space.
    for (const char* matte : {"[0 0]", "[0 0 0 0]", "[0 /x 0]", "5"})
        EXPECT_EQ(run(page(matte, "/DeviceRGB")).error, "/typecheck") << matte;
    // A device of 8-bit samples gets the matte's high bytes; a gray image's matte is one sample.
    const Ran gray = run(page("[0.5]", "/DeviceGray"));
    EXPECT_EQ(gray.error, "");
    EXPECT_NE(gray.trace.find("imagebegin kind=1 bpc=8 size=1x1 DeviceGray fam=0x1"), std::string::npos) << gray.trace;
    EXPECT_NE(gray.trace.find("imagedata rows=0+1 80\n"), std::string::npos) << gray.trace;
    gSoftMaskAnswer = 0;
}

TEST(PdfTransparency, AMatteColourOfAnIccImageIsInTheSpaceInsideItsProfilesTag) {
    // The devices take the image's profile (number 7): the matte pixel paints in the converted
    // space inside the tag, the image under its profile.
    gSoftMaskAnswer = VM_NOTHANDLED;
    gProfileNumber = 7;
    const Ran r = run(onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                              {{10, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace "
                                    "[/ICCBased 20 0 R] /SMask 11 0 R|\xff\x01\x01\xff\x01\x01"},
                               {11, "stream:/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace "
                                    "/DeviceGray /Matte [1 1 1]|\x20\xe0"},
                               {20, "stream:/N 3 /Alternate /DeviceRGB|profile"}}));
    gSoftMaskAnswer = 0;
    gProfileNumber = 0;
    EXPECT_EQ(r.error, "");
    // Each record reaches the devices twice: the mask's, the matte's, the image's.
    ASSERT_EQ(r.seen.imageProfiles.size(), 6u) << r.trace;
    EXPECT_EQ(r.seen.imageProfiles, (std::vector<int32_t>{-1, -1, -1, -1, 7, 7}));
    EXPECT_NE(r.trace.find("imagebegin kind=1 bpc=8 size=1x1 DeviceRGB fam=0x3"), std::string::npos) << r.trace;
}

TEST(PdfTransparency, EveryPictureTakesTheContentsCompositingToTheDevices) {
    // The fill alpha gs set reaches the devices before the picture, inline or not.
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"an image XObject", "/G gs /Im Do"},
        {"an inline image", "/G gs BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI"},
        {"an inline image mask", "/G gs BI /W 1 /H 1 /IM true ID \x80 EI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run(onePage(c.content, "/ExtGState << /G << /ca 0.5 >> >> /XObject << /Im 10 0 R >>",
                                  {{10, "stream:/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                                        "/ColorSpace /DeviceGray|\x80"}}));
        EXPECT_EQ(r.error, "");
        ASSERT_FALSE(r.seen.blocks.empty()) << r.trace;
        // The last state sent inside the page group, where the picture paints.
        const std::string inside = r.seen.order.substr(0, r.seen.order.rfind('E'));
        const size_t sent = size_t(std::count(inside.begin(), inside.end(), 'B'));
        ASSERT_GT(sent, 0u) << r.seen.order;
        ASSERT_LE(sent, r.seen.blocks.size());
        EXPECT_FLOAT_EQ(r.seen.blocks[sent - 1].fillAlpha, 0.5f) << r.seen.order << "\n" << r.trace;
        size_t at = 0;
        for (size_t i = 0; i < sent && at != std::string::npos; ++i) at = r.trace.find("control 0x14001", at + 1);
        EXPECT_LT(at, r.trace.find("imagebegin")) << r.trace;
    }
}

TEST(PdfTransparency, ASoftMaskThatIsNoImageIsTypecheckOrMendedAway) {
    // Strictly a /SMask that is no stream is typecheck; under RepairBrokenPDF
    // the image paints without a mask, with a warning naming it. A null
    // /SMask is none.
    struct Case {
        const char* name;
        const char* mask;
        bool repair;
        const char* error;
        bool warned;
    } cases[] = {
        {"a number, strictly", "5", false, "/typecheck", false},
        {"a dictionary, strictly", "<< /Width 1 >>", false, "/typecheck", false},
        {"a number, mended", "5", true, "", true},
        {"null", "null", false, "", false},
    };
    gSoftMaskAnswer = VM_NOTHANDLED;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSeen = nullptr;
        Seen seen;
        gSeen = &seen;
        PdfJob job;
        for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
            EXPECT_EQ(devRegisterDescriptor(job.ctx(), n, devFindDescriptor(job.ctx(), "@nullfilter")), 0);
        job.answer = record;
        if (c.repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        const std::string trace = job.runPage(onePage(
            "/Im Do", "/XObject << /Im 10 0 R >>",
            {{10, std::string("stream:/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
                              "/SMask ") + c.mask + "|\x40"}}));
        EXPECT_EQ(job.lastError(), c.error) << trace;
        EXPECT_EQ(job.messages().find("Image 10 0 R: its /SMask is not an image; it is painted without a soft mask") !=
                      std::string::npos,
                  c.warned)
            << job.messages();
        if (!*c.error) EXPECT_NE(trace.find("imagedata rows=0+1 40"), std::string::npos) << trace;
        gSeen = nullptr;
    }
    gSoftMaskAnswer = 0;
}

TEST(PdfTransparency, AOneBitImageUnderTheReadersSoftMaskPaintsAsAnImage) {
    // The image core knows the reader paints the mask around the image: a
    // 1-bit image then stays an image (its white samples are under the mask
    // too) instead of a white fill and a stencil of its black samples.
    const std::string pdf = onePage("/Im Do", "/XObject << /Im 10 0 R >>",
                                    {{10, "stream:/Subtype /Image /Width 8 /Height 1 /BitsPerComponent 1 /ColorSpace "
                                          "/DeviceGray /SMask 11 0 R|\x0f"},
                                     {11, "stream:/Subtype /Image /Width 8 /Height 1 /BitsPerComponent 8 /ColorSpace "
                                          "/DeviceGray|\x00\x20\x40\x60\x80\xa0\xc0\xff"}});
    struct Case {
        const char* name;
        int answer;
        const char* image;  // the last image begun
    } cases[] = {
        {"the reader paints the mask", VM_NOTHANDLED, "imagebegin kind=1 bpc=8 size=8x1 DeviceGray"},
        {"the devices take it", 0, "imagebegin kind=0 bpc=1 size=8x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSoftMaskAnswer = c.answer;
        const Ran r = run(pdf);
        gSoftMaskAnswer = 0;
        EXPECT_EQ(r.error, "");
        const size_t last = r.trace.rfind("imagebegin");
        ASSERT_NE(last, std::string::npos) << r.trace;
        EXPECT_EQ(r.trace.compare(last, std::strlen(c.image), c.image), 0) << r.trace.substr(last, 80);
    }
}

namespace {

// The page's passes as the transparency devices see them: the chain (names
// from the head) at the start of each content pass, the asks for another
// pass, and the notice of the second.
struct Passes {
    std::vector<std::string> chains;  // at each content stream's start (control 0x43)
    std::string after;                // the chain once the page has run
    int asked = 0;                    // control 0x14002
    int relinked = 0;                 // control 0x1401E
    int32_t* wanted = nullptr;        // the pass-wanted word (control 0x1401F)
    bool wantSecond = false;          // the devices set the pass-wanted word
    bool alwaysAgain = false;         // the devices answer 0x14002 with yes every time
    std::vector<std::vector<int>> sent;  // per pass, the flags byte of each control 0x14001
};
Passes* gPasses = nullptr;

std::string chainOf(VmContext* ctx) {
    std::string s;
    for (DeviceNode* n = devHead(ctx); n; n = n->next) s += std::string(s.empty() ? "" : " ") + n->desc->name;
    return s;
}

int answerPasses(PdfJob* job, int code, void* block, size_t size) {
    Passes& p = *gPasses;
    switch (code) {
    case 0x1401F:
        if (size == sizeof(int32_t)) {
            p.wanted = static_cast<int32_t*>(block);
            if (p.wantSecond) *p.wanted = 1;
        }
        break;
    case 0x43: p.chains.push_back(chainOf(job->ctx())); break;
    case 0x14002:
        ++p.asked;
        if (size == sizeof(int32_t)) *static_cast<int32_t*>(block) = p.alwaysAgain ? 1 : 0;
        break;
    case 0x1401E: ++p.relinked; break;
    case 0x14001:
        if (p.sent.empty() || p.sent.size() < p.chains.size() + 1) p.sent.resize(p.chains.size() + 1);
        if (size >= 3) p.sent.back().push_back(static_cast<const uint8_t*>(block)[2]);
        break;
    default: break;
    }
    return 0;
}

// Forwarding devices with the flags the page phases look for.
DeviceDescriptor named(const char* name, uint32_t flags) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = flags;
    return d;
}
const DeviceDescriptor kTransparency = named("@transparency", 0x2000000);
const DeviceDescriptor kFront = named("@transparencyfront", 0x4000000);
const DeviceDescriptor kFront2 = named("@transparencyfront2", 0x8000000);
const DeviceDescriptor kSink = named("@sink", 0x8000);  // takes the page's images

struct PassRun {
    Passes passes;
    std::string trace, error;
};

PassRun runPasses(Passes passes, bool sink, const std::string& content = "0 0 5 5 re f 0.5 g 2 w 0 0 6 6 re f",
                  const std::string& resources = "", const std::vector<std::pair<int, std::string>>& objects = {},
                  const std::string& catalogExtra = "") {
    PassRun r;
    r.passes = passes;
    gPasses = &r.passes;
    PdfJob job;
    job.installShfillTracer();
    for (const DeviceDescriptor* d : {&kTransparency, &kFront, &kFront2})
        EXPECT_EQ(devRegisterDescriptor(job.ctx(), d->name, d), 0);
    if (sink) { EXPECT_EQ(devPush(job.ctx(), &kSink), 0); }
    job.answer = answerPasses;
    r.trace = job.runPage(onePage(content, resources, objects, catalogExtra));
    r.error = job.lastError();
    r.passes.after = chainOf(job.ctx());
    gPasses = nullptr;
    return r;
}

}  // namespace

TEST(PdfTransparency, OnePassPlacesTheTransparencyDevice) {
    struct Case {
        const char* name;
        bool sink;
        std::string chain;  // during the content
        std::string after;
        int asked;
    };
    const std::vector<Case> cases = {
        // Below the device of the page's images, the second front above it; one pass, no asking.
        {"image device", true, "@transparencyfront @transparencyfront2 @sink @transparency @record",
         "@sink @transparency @record", 0},
        // Without one, on top, and the devices are asked whether they want another pass.
        {"no image device", false, "@transparencyfront @transparency @record", "@transparency @record", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PassRun r = runPasses({}, c.sink);
        EXPECT_EQ(r.error, "");
        EXPECT_NE(r.passes.wanted, nullptr);
        EXPECT_EQ(r.passes.chains, std::vector<std::string>{c.chain});
        EXPECT_EQ(r.passes.after, c.after);
        EXPECT_EQ(r.passes.asked, c.asked);
        EXPECT_EQ(r.passes.relinked, 0);
        EXPECT_EQ(pdftest::count(r.trace, "\nfill\n"), 2) << r.trace;
    }
}

TEST(PdfTransparency, ASecondPassRelinksTheTransparencyDevice) {
    Passes p;
    p.wantSecond = true;
    const PassRun r = runPasses(p, false);
    EXPECT_EQ(r.error, "");
    // The first pass runs with the transparency device unlinked and the base
    // device behind "@null"; the second with it linked back.
    // (The end of the first pass took the front device off with the pass's other devices.)
    EXPECT_EQ(r.passes.chains,
              (std::vector<std::string>{"@transparencyfront @null @record", "@transparency @record"}));
    EXPECT_EQ(r.passes.relinked, 1);
    EXPECT_EQ(r.passes.asked, 2);
    EXPECT_EQ(r.passes.after, "@transparency @record");
    // The second pass starts from the page's own graphics state: its first
    // fill is black again, not the 0.5 gray the first pass ended with.
    const size_t second = r.trace.rfind("control 0x43");
    ASSERT_NE(second, std::string::npos);
    const std::string pass2 = r.trace.substr(second);
    const size_t fill = pass2.find("\nfill\n"), gray = pass2.find("values=7fff");
    ASSERT_NE(fill, std::string::npos) << pass2;
    EXPECT_TRUE(gray == std::string::npos || gray > fill) << pass2;
}

// Every pass starts the devices from plain compositing, outside the page's
// group: the second sends the compositing state and the group's flags again
// as the first did (it sent nothing the first had sent, and began the page's
// group with the first pass's in-group flag).
TEST(PdfTransparency, TheSecondPassSendsTheCompositingStateAgain) {
    Passes p;
    p.wantSecond = true;
    const PassRun r = runPasses(p, false, "/GS0 gs 0 0 5 5 re f BT ET 0 0 6 6 re f",
                                "/ExtGState << /GS0 << /ca 0.5 /CA 0.5 >> >>");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.passes.chains.size(), 2u);
    // What each pass sent, from its page group on (a pass's list starts at its content's first stream).
    const std::vector<std::vector<int>>& sent = r.passes.sent;
    ASSERT_GE(sent.size(), 2u);
    std::vector<int> all;
    for (const auto& v : sent) all.insert(all.end(), v.begin(), v.end());
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.size() % 2, 0u) << "the second pass sent as many as the first";
    const std::vector<int> first(all.begin(), all.begin() + all.size() / 2), second(all.begin() + all.size() / 2, all.end());
    EXPECT_EQ(second, first);
}

TEST(PdfTransparency, ADeviceThatAlwaysWantsAnotherPassEndsThePage) {
    Passes p;
    p.alwaysAgain = true;
    const PassRun r = runPasses(p, false, "0 0 5 5 re f");
    EXPECT_EQ(r.error, "/limitcheck");
    EXPECT_EQ(r.passes.chains.size(), 16u);
    EXPECT_EQ(r.passes.asked, 16);
}

TEST(PdfTransparency, TheSecondPassHidesWhatTheFirstHid) {
    // The optional content of the page holds for both passes.
    Passes p;
    p.wantSecond = true;
    const PassRun r = runPasses(p, false, "/OC /Off BDC 0 0 1 1 re f EMC 0 0 2 2 re f", "/Properties << /Off 20 0 R >>",
                                {{20, "<< /Type /OCG /Name (hidden) >>"}},
                                "/OCProperties << /OCGs [20 0 R] /D << /OFF [20 0 R] >> >>");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.passes.chains.size(), 2u);
    const std::string pass2 = r.trace.substr(r.trace.rfind("control 0x43"));
    EXPECT_EQ(pass2.find("L 1 1 L 0 1 Z\nfill"), std::string::npos) << pass2;
    EXPECT_NE(pass2.find("L 2 2 L 0 2 Z\nfill"), std::string::npos) << pass2;
}

// A host switches transparency off by registering "@null" under a device's
// name; the registration is a copy, and the runner must still see "@null".
TEST(PdfTransparency, ANameRegisteredAsNullInstallsNoTransparencyDevice) {
    for (const char* off : {"@transparencyfront", "@transparency", "@transparencyfront2"}) {
        SCOPED_TRACE(off);
        Ran r;
        gSeen = &r.seen;
        PdfJob job;
        for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
            EXPECT_EQ(devRegisterDescriptor(job.ctx(), n,
                                            devFindDescriptor(job.ctx(), std::strcmp(n, off) ? "@nullfilter" : "@null")),
                      0);
        job.answer = record;
        r.trace = job.runPage(gsPage("/ca 0.5"));
        gSeen = nullptr;
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(r.seen.order, "");  // no transparency device was installed
        EXPECT_NE(r.trace.find("fill"), std::string::npos) << r.trace;  // the page still painted
    }
}

// Inside a text object of a file with the transparency devices, each new
// colour tells them first (control 0x1400A: the text layer so far is
// complete); outside text, or without the devices, nothing is said.
TEST(PdfTransparency, ANewColourInsideTextClosesTheTextLayer) {
    const std::string fonts = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    const std::string text = "BT /F1 12 Tf 1 0 0 rg (a) Tj (b) Tj 0 0 1 rg (c) Tj ET";
    const auto layers = [](const Ran& r) { return std::count(r.seen.order.begin(), r.seen.order.end(), 'L'); };
    const Ran in = run(onePage(text, fonts));
    EXPECT_EQ(in.error, "");
    EXPECT_EQ(layers(in), 2) << in.seen.order;
    EXPECT_EQ(layers(run(onePage(text, fonts), false)), 0);
    EXPECT_EQ(layers(run(onePage("1 0 0 rg 0 0 5 5 re f 0 0 1 rg 0 0 5 5 re f"))), 0);
}

// A group's description carries the family and the profile number of the
// colour record its /CS sets: an ICC-based space names its profile (and its
// alternate's family), a device space none.
TEST(PdfTransparency, AGroupDescriptionNamesTheProfileOfItsSpace) {
    struct Case {
        const char* space;
        std::array<int32_t, 3> group;
    } cases[] = {
        {"/DeviceRGB", {3, -1, 0x2}},
        {"/DeviceCMYK", {4, -1, 0x2}},
        {"[/ICCBased 20 0 R]", {3, 7, 0x2}},
    };
    gProfileNumber = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.space);
        const Ran r = run(onePage("/Fm Do", "/XObject << /Fm 10 0 R >>",
                                  {{10, std::string("stream:/Subtype /Form /BBox [0 0 10 10] /Group << "
                                                    "/S /Transparency /I true /CS ") +
                                            c.space + " >>|0 0 5 5 re f"},
                                   {20, "stream:/N 3 /Alternate /DeviceRGB|profile"}}));
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.seen.groups.size(), 2u) << r.seen.order;
        EXPECT_EQ(r.seen.groups[1], c.group);
    }
    gProfileNumber = 0;
}

// A calibrated group space without a profile: the SDK's devices get its family
// and then its description (control 0x40); other embeddings get neither.
TEST(PdfTransparency, ACalibratedGroupSpaceIsNamedOnlyUnderTheSdk) {
    struct Case {
        const char* space;
        bool sdk;
        std::array<int32_t, 3> group;
        bool described;
    } cases[] = {
        {"[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]", true, {163, -1, 0x2}, true},
        {"[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]", false, {-1, -1, 0x2}, false},
        {"[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", true, {129, -1, 0x2}, true},
        {"[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", false, {-1, -1, 0x2}, false},
        {"/DeviceRGB", false, {3, -1, 0x2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.space) + (c.sdk ? " sdk" : ""));
        const Ran r = run(onePage("/Fm Do", "/XObject << /Fm 10 0 R >>",
                                  {{10, std::string("stream:/Subtype /Form /BBox [0 0 10 10] /Group << "
                                                    "/S /Transparency /I true /CS ") +
                                            c.space + " >>|0 0 5 5 re f"}}),
                          true, false, 0, c.sdk);
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(r.seen.groups.size(), 2u) << r.seen.order;
        EXPECT_EQ(r.seen.groups[1], c.group);
        EXPECT_EQ(r.seen.order.find('C') != std::string::npos, c.described) << r.seen.order;
        EXPECT_EQ(r.seen.order.find('c'), std::string::npos) << r.seen.order;
    }
}

// Under a capture in mode 2 a group sends its block and stops: no description,
// no set-up, no content block of its own.
TEST(PdfTransparency, CaptureModeTwoStopsTheGroupAfterItsBlock) {
    const Ran plain = run(gsPage("/ca 0.5"));
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.seen.order.substr(0, 2), "BG") << plain.seen.order;
    const Ran r = run(gsPage("/ca 0.5"), true, false, 0, false, 2);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.seen.order.find('G'), std::string::npos) << r.seen.order;
    EXPECT_EQ(r.seen.order.find('S'), std::string::npos) << r.seen.order;
    EXPECT_EQ(r.seen.order.substr(0, 1), "B") << r.seen.order;
}

// The flags' starting point and the pattern clause, on a state of its own:
// the reader's inherited flags replace the parent's, and a tiling pattern
// colour marked as painting with transparency counts as a transparent mark.
TEST(PdfTransparency, FlagsStartFromTheInheritedRecordAndCountMarkedTilings) {
    PdfJob job;
    struct Case {
        int patternType;
        uint32_t attrs;
        bool onFill, onStroke;
        int inherited;  // -1 none
        int parent;     // -1 none
        int flags;
    } cases[] = {
        {1, 0x200, true, false, -1, -1, 0x1},
        {1, 0x200, false, true, -1, -1, 0x2},
        {1, 0x200, true, true, -1, -1, 0x3},
        {1, 0, true, true, -1, -1, 0x0},       // not marked
        {2, 0x200, true, true, -1, -1, 0x0},   // a shading is never counted
        {1, 0x200, true, false, 0x10, 0x4, 0x11},  // the inherited byte wins over the parent
        {0, 0, false, false, 0x8, 0x4, 0x8},
        {0, 0, false, false, -1, 0x4, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.patternType) + " " + std::to_string(c.attrs) + " " + std::to_string(c.inherited) +
                     " " + std::to_string(c.parent));
        PatternInstanceHead head{};
        head.h.refs = 1;
        head.h.type = VT_PATTERN;
        head.h.attrs = c.attrs;
        head.patternType = c.patternType;
        head.paintType = 1;
        auto cs = std::make_unique<PdfContentState>();
        auto parent = std::make_unique<PdfContentState>();
        cs->gs.fillAlpha = cs->gs.strokeAlpha = 1;
        for (PdfColour* colour : {&cs->gs.fill, &cs->gs.stroke}) colour->record.pattern = VM_NULL;
        if (c.onFill) {
            cs->gs.fill.record.family = FAM_PATTERN;
            cs->gs.fill.record.pattern = vmVal(&head);
        }
        if (c.onStroke) {
            cs->gs.stroke.record.family = FAM_PATTERN;
            cs->gs.stroke.record.pattern = vmVal(&head);
        }
        const uint8_t inherited = uint8_t(c.inherited);
        if (c.inherited >= 0) cs->inheritedFlags = &inherited;
        if (c.parent >= 0) {
            parent->transparencyFlags = c.parent;
            cs->link = parent.get();
        }
        pdfTransparencyFlags(job.ctx(), cs.get());
        EXPECT_EQ(cs->transparencyFlags, c.flags);
    }
}

// A show tells the devices the state its text paints with: an ExtGState set
// inside the text object reaches them with the string, not only with BT.
TEST(PdfTransparency, AShowSendsTheStateOfItsText) {
    const std::string resources = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
                                  "/ExtGState << /X << /ca 0.5 >> >>";
    const Ran r = run(onePage("BT /F1 12 Tf /X gs (a) Tj ET", resources));
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(std::any_of(r.seen.blocks.begin(), r.seen.blocks.end(),
                            [](const PdfTransparencyBlock& b) { return b.fillAlpha == 0.5f; }))
        << r.seen.order;
    // Without the transparency devices nothing is sent.
    EXPECT_EQ(run(onePage("BT /F1 12 Tf /X gs (a) Tj ET", resources), false).seen.order, "");
}
