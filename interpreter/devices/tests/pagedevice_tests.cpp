// The page device: option strings, output-device selection by name with the
// recording device as a test device, setpagedevice with media matching and
// policies, showpage, copypage and erasepage with BeginPage and EndPage, and
// the overprint classification tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "gfxprivate.h"
#include "gfxtest.h"
#include "pagedevice.h"
#include "screen.h"
#include "vmcore.h"
#include "vmpar.h"
#include "vmsubsystems.h"

namespace {

gfxtest::TraceJob* gJob = nullptr;

// The recording device as a named output device: the filepage items give its page.
VmValue makeRecordDevice(VmContext* ctx, const char* options, uint8_t separations) {
    DevOptions o;
    const int r = devParseOptions(ctx, "filepage", options, &o);
    if (r != 1) return VmValue(r);
    DevRecordOptions ro = gJob->options;
    ro.flags |= DEV_PAGE;
    devRecordSetOptions(ctx, &ro);
    if (int e = devSetBase(ctx, devFindDescriptor(ctx, "@record"))) return VmValue(e);
    const VmValue d = pageNewDevice(ctx, float(o.points[0]), float(o.points[1]), float(o.dpi), float(o.dpi), 7, separations);
    // The test device takes every InputAttributes entry, new positions too.
    if (!vmIsCode(d)) pageRecordOf(d)->pageFlags |= PDF_INPUT_ALL;
    if (separations && !vmIsCode(d))
        pageRecordOf(d)->pageFlags |= PDF_SEP_ORDER_HONOURED | PDF_SEP_ORDER_ACCEPTED | PDF_SEP_NAMES_HONOURED;
    return d;
}
VmValue recordCtor(VmContext* ctx, const char* options) { return makeRecordDevice(ctx, options, 0); }
VmValue recordSepCtor(VmContext* ctx, const char* options) { return makeRecordDevice(ctx, options, 4); }
// The recording device with the page flags of another kind of output.
template <uint32_t Flags>
VmValue recordFlagsCtor(VmContext* ctx, const char* options) {
    const VmValue d = makeRecordDevice(ctx, options, 0);
    if (!vmIsCode(d)) pageRecordOf(d)->pageFlags |= Flags;
    return d;
}

// The recording device with a described medium: colour, type, class, weight,
// leading edge, MatchAll and a size under half a point wide.
template <uint32_t Flags>
VmValue recordMediumCtor(VmContext* ctx, const char* options) {
    const VmValue d = makeRecordDevice(ctx, options, 0);
    if (vmIsCode(d)) return d;
    PageDeviceRecord* r = pageRecordOf(d);
    r->pageFlags |= Flags;
    r->orientation = 1;
    PageMedium& m = r->media[0];
    m.width = 0.3f;
    m.height = 792.4f;
    m.colour = nameFromCString(ctx, "white");
    m.type = nameFromCString(ctx, "plain");
    m.mediaClass = nameFromCString(ctx, "bond");
    m.weight = 75;
    m.leadingEdge = 2;
    m.matchAll = 1;
    return d;
}
// The recording device that takes only the InputAttributes entries of positions it has.
VmValue recordKnownCtor(VmContext* ctx, const char* options) {
    const VmValue d = makeRecordDevice(ctx, options, 0);
    if (!vmIsCode(d)) pageRecordOf(d)->pageFlags &= ~uint32_t(PDF_INPUT_ALL);
    return d;
}
// The recording device over its page extents rounded to 8 pixels.
VmValue recordGrainCtor(VmContext* ctx, const char* options) {
    const VmValue d = makeRecordDevice(ctx, options, 0);
    if (vmIsCode(d)) return d;
    PageDeviceRecord* r = pageRecordOf(d);
    r->pageFlags |= PDF_LARGER_MEDIUM;
    r->granularity[0] = r->granularity[1] = 8;
    return d;
}
// The recording device with two trays of its page size, the second one at 144
// dots per inch of its own.
VmValue recordTraysCtor(VmContext* ctx, const char* options) {
    const VmValue d = makeRecordDevice(ctx, options, 0);
    if (vmIsCode(d)) return d;
    PageDeviceRecord* r = pageRecordOf(d);
    auto* media = static_cast<PageMedium*>(memAllocZero(ctx, 2 * sizeof(PageMedium)));
    if (!media) return VmValue(E_VMerror);
    for (int i = 0; i < 2; ++i) {
        media[i] = r->media[0];
        media[i].position = i;
    }
    media[1].resolution[0] = media[1].resolution[1] = 144;
    memFree(ctx, r->media);
    r->media = media;
    r->mediaCount = 2;
    return d;
}

// The recording device separating gray and CMYK.
VmValue recordSepGrayCtor(VmContext* ctx, const char* options) { return makeRecordDevice(ctx, options, 6); }
// The recording device with a blend model of its own.
VmValue recordBlendCtor(VmContext* ctx, const char* options) {
    const VmValue d = makeRecordDevice(ctx, options, 0);
    if (vmIsCode(d)) return d;
    pageRecordOf(d)->blendModel = 39;
    pageRecordOf(d)->blendFixed = 1;
    return d;
}

class PageDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pageRegisterOutputDevice("recordsepgray", recordSepGrayCtor);
        pageRegisterOutputDevice("recordblend", recordBlendCtor);
        pageRegisterOutputDevice("recordgrain", recordGrainCtor);
        pageRegisterOutputDevice("recordtrays", recordTraysCtor);
        pageRegisterOutputDevice("record", recordCtor);
        pageRegisterOutputDevice("recordsep", recordSepCtor);
        pageRegisterOutputDevice("recordlarger", recordFlagsCtor<PDF_LARGER_MEDIUM>);
        pageRegisterOutputDevice("recordroll", recordFlagsCtor<PDF_ROLL_FED | PDF_LARGER_MEDIUM>);
        pageRegisterOutputDevice("recordduplex", recordFlagsCtor<PDF_KNOWS_DUPLEX>);
        pageRegisterOutputDevice("recordmedium", recordMediumCtor<0>);
        pageRegisterOutputDevice("recordmediumroll", recordMediumCtor<PDF_ROLL_FED>);
        pageRegisterOutputDevice("recordknown", recordKnownCtor);
    }
    void SetUp() override {
        job = new gfxtest::TraceJob();
        gJob = job;
    }
    void TearDown() override {
        delete job;
        job = gJob = nullptr;
    }
    VmContext* ctx() { return job->ctx(); }
    std::string error() { return job->lastError(); }
    // The errorinfo of the last error of code run under stopped.
    std::string errorinfo(const std::string& code) {
        return job->eval("{" + code + "} stopped pop $error /errorinfo get");
    }
    // A fresh job with the record device selected with the keys given.
    void restart(const std::string& more) {
        delete job;
        job = gJob = new gfxtest::TraceJob();
        select(more);
    }
    void select(const std::string& more = "", const char* device = "(record;width=612u;height=792u;dpi=72)") {
        job->run(std::string("<< /OutputDevice ") + device + " " + more + " >> setpagedevice");
    }
    gfxtest::TraceJob* job = nullptr;
};

TEST_F(PageDeviceTest, OptionStrings) {
    DevOptions o;
    VmContext* c = ctx();
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage", &o), 1);
    EXPECT_EQ(o.pixels[0], 2550);
    EXPECT_EQ(o.pixels[1], 3300);
    EXPECT_EQ(o.bits, 1);
    EXPECT_EQ(o.writer, 0);
    EXPECT_STREQ(o.filename, "%%os%%tuln%03d.out");
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;width=2480p;height=3508p;dpi=300", &o), 1);
    EXPECT_EQ(o.pixels[0], 2480);
    EXPECT_EQ(o.pixels[1], 3508);
    EXPECT_NEAR(o.points[0], 595.2, 1e-9);
    EXPECT_NEAR(o.points[1], 841.92, 1e-9);
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;width=210m;dpi=300", &o), 1);
    EXPECT_EQ(o.pixels[0], 2480);
    ASSERT_EQ(devParseOptions(c, "fileband", "fileband;roll", &o), 1);
    EXPECT_EQ(o.pixels[0], 5400);
    EXPECT_EQ(o.pixels[1], 29700);
    ASSERT_EQ(devParseOptions(c, "fileband", "fileband;roll;width=10", &o), 1);
    EXPECT_EQ(o.pixels[0], 3000);
    // An item ";roll" with more letters is read as ";roll".
    ASSERT_EQ(devParseOptions(c, "fileband", "fileband;rollxyz", &o), 1);
    EXPECT_TRUE(o.roll);
    // dpi 0 is refused; a dpi that is not a number keeps 300.
    EXPECT_EQ(devParseOptions(c, "filepage", "filepage;dpi=0", &o), 0);
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;dpi=abc", &o), 1);
    EXPECT_EQ(o.dpi, 300);
    // An unknown item: filepage refuses, filebandseparation skips it.
    EXPECT_EQ(devParseOptions(c, "filepage", "filepage;bogus;dpi=72", &o), 0);
    ASSERT_EQ(devParseOptions(c, "filebandseparation", "filebandseparation;bogus;dpi=72;bits=8", &o), 1);
    EXPECT_EQ(o.dpi, 72);
    EXPECT_EQ(o.bits, 8);
    // Raster writers by prefix.
    EXPECT_EQ(devParseOptions(c, "filepage", "filepage;format=png", &o), E_rangecheck);
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;format=tifflzw", &o), 1);
    EXPECT_EQ(o.writer, 0);
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;format=libtiff=8cz", &o), 1);
    EXPECT_EQ(o.writer, 5);
    EXPECT_EQ(devParseOptions(c, "filepage", "filepage;format=pdfrasterfoo", &o), E_configurationerror);
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;format=pdfrasterlzw", &o), 1);
    EXPECT_EQ(o.writer, 4);
    // Band memory.
    ASSERT_EQ(devParseOptions(c, "fileband", "fileband;totalsize=1000000;bandsize=2000000", &o), 1);
    EXPECT_FALSE(o.hasTotalSize);
    EXPECT_EQ(o.bandSize, 2000000u);
    ASSERT_EQ(devParseOptions(c, "fileband", "fileband;totalsize=50000000", &o), 1);
    EXPECT_EQ(o.bandSize, 10000000u);
    // Texts keep at most 255 characters; an empty one restores the default.
    const std::string longName = "filepage;filename=" + std::string(300, 'x');
    ASSERT_EQ(devParseOptions(c, "filepage", longName.c_str(), &o), 1);
    EXPECT_EQ(std::strlen(o.filename), 255u);
    ASSERT_EQ(devParseOptions(c, "filepage", "filepage;filename=a%d;filename=", &o), 1);
    EXPECT_STREQ(o.filename, "%%os%%tuln%03d.out");
    // The colour thresholds are read as dimensions.
    ASSERT_EQ(devParseOptions(c, "newfiledn", "newfiledn;color_thresh_lo=254m", &o), 1);
    EXPECT_EQ(o.colourLow, 10);
}

TEST_F(PageDeviceTest, DirectBufferOptionStrings) {
    DevOptions o;
    VmContext* c = ctx();
    ASSERT_EQ(devParseOptions(c, "filebanddirect", "filebanddirect", &o), 1);
    EXPECT_EQ(o.buffer, 0u);
    EXPECT_EQ(o.stride, 0u);
    EXPECT_EQ(o.bandSize, 2000000u);
    const struct {
        const char* text;
        int result;
        uintptr_t buffer;
        uint32_t stride, pixelStride, reverse;
    } cases[] = {
        {"filebanddirect;buffer=0x1000;stride=4096;pixelstride=4;reversecomponents=1", 1, 0x1000, 4096, 4, 1},
        {"filebanddirect;buffer=7fff0010;stride=12", 1, 0x7fff0010, 12, 0, 0},
        {"filebanddirect;buffer=0x20;buffer=nothex", 1, 0x20, 0, 0, 0},  // not an address: the earlier one stays
        {"filebanddirect;stride=abc", 1, 0, 0, 0, 0},                    // not a number: 0
        {"filebanddirect;stride=4294967295", 1, 0, 4294967295u, 0, 0},
        {"filebanddirect;stride=4294967296", 0, 0, 0, 0, 0},  // beyond 32 bits: refused
        {"filebanddirect;pixelstride=99999999999999999999", 0, 0, 0, 0, 0},
        {"filebanddirect;buffer=0x1234567890abcdef01", 0, 0, 0, 0, 0},
        {"filebanddirect;bandsize=1000", 0, 0, 0, 0, 0},  // not one of its keys
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_EQ(devParseOptions(c, "filebanddirect", k.text, &o), k.result);
        if (k.result != 1) continue;
        EXPECT_EQ(o.buffer, k.buffer);
        EXPECT_EQ(o.stride, k.stride);
        EXPECT_EQ(o.pixelStride, k.pixelStride);
        EXPECT_EQ(o.reverse, k.reverse);
    }
}

TEST_F(PageDeviceTest, SelectionByName) {
    job->run("<< /PageSize [612 792] >> setpagedevice");
    EXPECT_EQ(error(), "configurationerror");  // no page device yet and no OutputDevice
    job->run("clear");
    select("", "(recordx;dpi=72)");
    EXPECT_EQ(error(), "configurationerror");
    EXPECT_EQ(errorinfo("<< /OutputDevice (recordx;dpi=72) >> setpagedevice"), "[/OutputDevice (recordx;dpi=72)]");
    job->run("clear");
    select("", "(record;bogus)");
    EXPECT_EQ(error(), "configurationerror");
    job->run("clear");
    select("", "(filepage;dpi=72)");  // named, but built with the rasteriser
    EXPECT_EQ(error(), "configurationerror");
    job->run("clear");
    select("", "(record;width=2480p;height=3508p;dpi=300)");
    EXPECT_EQ(error(), "");
    PageDeviceRecord* r = job->gs()->pd;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pageRect[1], 2480);
    EXPECT_EQ(r->pageRect[3], 3508);
    EXPECT_EQ(job->eval("currentpagedevice /HWResolution get"), "[300.0 300.0]");
    EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[595 842]");
    EXPECT_EQ(job->eval("matrix defaultmatrix 0 get 72 mul 300 div"), "1.0");
    EXPECT_EQ(job->eval("currentpagedevice /ProcessColorModel get"), "/DeviceCMYK");
    EXPECT_EQ(job->eval("currentpagedevice /SeparationOrder get"), "[/Cyan /Magenta /Yellow /Black]");
    // The device gets control 1, 4 (erase) at set-up.
    job->run("<< /PageSize [0 792] >> setpagedevice");
    EXPECT_EQ(error(), "rangecheck");
    job->run("clear");
    // A page device change keeps BeginPage.
    job->run("<< /BeginPage {pop /began true def} >> setpagedevice");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(job->eval("began"), "true");
    select("", "(record;dpi=72)");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /BeginPage known"), "true");
}

// The record's colour model is what the colour converter and the transparency
// devices render into: left unset, an RGB page was converted to CMYK.
TEST_F(PageDeviceTest, TheChosenProcessModelIsTheRecordsColourModel) {
    const struct {
        const char* model;
        int colourModel;
    } cases[] = {{"/DeviceRGB", 1}, {"/DeviceGray", 2}, {"/DeviceCMYK", 4}, {"/DeviceRGB", 1}};
    for (const auto& c : cases) {
        select(std::string("/ProcessColorModel ") + c.model);
        ASSERT_EQ(error(), "") << c.model;
        ASSERT_NE(job->gs()->pd, nullptr);
        EXPECT_EQ(job->gs()->pd->colourModel, c.colourModel) << c.model;
    }
}

TEST_F(PageDeviceTest, ShowpageCopypageErasepage) {
    select("/EndPage {2 array astore /ep exch def ep 1 get 0 eq} /BeginPage {/bp exch def}");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("bp"), "0");
    std::string t = job->run("showpage");
    EXPECT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("ep bp"), "[0 0] 1");
    EXPECT_NE(t.find("control 0x2 size=0"), std::string::npos) << t;  // output
    EXPECT_NE(t.find("control 0x3 size=0"), std::string::npos) << t;
    // copypage: reason 1, EndPage answers false: neither output nor erased.
    job->run("<< /copypageL3 false >> setuserparams");
    t = job->run("copypage");
    EXPECT_EQ(job->eval("ep bp"), "[1 1] 2");
    EXPECT_EQ(t.find("control 0x2 size=0"), std::string::npos) << t;
    EXPECT_EQ(t.find("control 0x4 "), std::string::npos) << t;
    // With copypageL3 copypage passes reason 0 and is output like showpage.
    job->run("<< /copypageL3 true >> setuserparams");
    t = job->run("copypage");
    EXPECT_EQ(job->eval("ep"), "[2 0]");
    EXPECT_NE(t.find("control 0x2 size=0"), std::string::npos) << t;
    t = job->run("erasepage");
    EXPECT_NE(t.find("control 0x4 size=1"), std::string::npos) << t;
    // EndPage results that are not booleans.
    job->run("<< /EndPage {pop pop 5} >> setpagedevice showpage");
    EXPECT_EQ(error(), "typecheck");
    job->run("clear currentpagedevice /EndPage {pop pop} put");
    job->run("showpage");
    EXPECT_EQ(error(), "stackunderflow");
    // Without EndPage the page is counted but neither output nor erased; BeginPage still runs.
    job->run("clear currentpagedevice /EndPage undef");
    const int32_t before = job->gs()->pd->pageCount;
    t = job->run("showpage");
    EXPECT_EQ(job->gs()->pd->pageCount, before + 1);
    EXPECT_NE(t.find("control 0x1 size=0"), std::string::npos);
    EXPECT_EQ(t.find("control 0x2 size=0"), std::string::npos);
    // On the null device showpage does nothing and EndPage is not called.
    job->run("/ep null def gsave nulldevice << >> pop showpage grestore");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(job->eval("ep"), "null");
}

// Images pending in the image merger when a page goes out go down before its
// output; when a device below them takes the merged image from a frame of its
// own, the page still ends whole once it has run: output, control 3, the count.
VmValue takeLaterStep(VmFrame*) { return 0; }
int takeLaterBegin(VmContext* ctx, ImageRecord*, DeviceNode*) {
    VmFrame* f = vmPushFrameNamed(ctx, takeLaterStep, nullptr, 0, SN_at_image, 0);
    return vmFrameFailed(f) ? vmFrameCode(f) : VM_PUSHED;
}
int takeLaterRow(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int takeLaterEnd(VmContext*, DeviceNode*) { return 0; }

TEST_F(PageDeviceTest, APageWhoseMergedImagesWaitForFramesStillEndsWhole) {
    select("/EndPage {exch pop 2 ne}");
    ASSERT_EQ(error(), "");
    DeviceDescriptor later{};
    later.name = "takelater";
    later.imageBegin = takeLaterBegin;
    later.imageData = takeLaterRow;
    later.imageEnd = takeLaterEnd;
    job->run("<< /MaxImageMergeItem 100000 /MaxImageMergeCache 1000000 >> setuserparams /row 100 string def "
             "/strips { 100 50 8 [1 0 0 1 0 0] { row } image 100 50 8 [1 0 0 1 0 -50] { row } image } def");
    ASSERT_EQ(error(), "");
    for (const char* code : {"strips showpage", "strips copypage",
                             "strips currentpagedevice /EndPage {pop pop true} put << >> setpagedevice"}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(devPush(ctx(), &later), 0);
        const int32_t before = job->gs()->pd->pageCount;
        job->trace.clear();
        job->run(code);
        const std::string t = job->trace;
        EXPECT_EQ(error(), "") << job->job().messages;
        const size_t output = t.find("control 0x2 size=0");
        const size_t ended = t.find("control 0x3 size=0");
        EXPECT_NE(output, std::string::npos) << t;
        EXPECT_NE(ended, std::string::npos) << t;
        EXPECT_LT(output, ended) << t;
        // The page is counted (a new page device starts its own count).
        if (std::string(code).find("setpagedevice") == std::string::npos) {
            EXPECT_EQ(job->gs()->pd->pageCount, before + 1);
        }
        gsUnwindTo(ctx(), nullptr, GSK_DEVICE);
    }
    // A page device replaced without output: the old page is told it ends
    // (controls 1 and 6) once, the images first.
    ASSERT_EQ(devPush(ctx(), &later), 0);
    job->trace.clear();
    job->run("strips currentpagedevice /EndPage {pop pop false} put << >> setpagedevice");
    EXPECT_EQ(error(), "") << job->job().messages;
    const std::string t = job->trace;
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("control 0x1 size=0"), 1u) << t;
    EXPECT_EQ(count("control 0x6 size=0"), 1u) << t;
    EXPECT_EQ(count("control 0x2 size=0"), 0u) << t;
    gsUnwindTo(ctx(), nullptr, GSK_DEVICE);
}

// The host is told the job is outputting while a page goes out (control 2)
// and idle again once it has (after control 3), by showpage, by copypage and
// by the page setpagedevice transmits; a page not output changes nothing.
std::string gStatesAtOutput;
int noteStateAtOutput(gfxtest::TraceJob* job, int code, void*, size_t) {
    if (code == 2 || code == 3)
        gStatesAtOutput += std::to_string(code) + ":" +
                           (job->job().states.empty() ? "-" : std::to_string(job->job().states.back())) + " ";
    return 0;
}

TEST_F(PageDeviceTest, TheHostHearsTheJobOutputAPage) {
    select("/EndPage {exch pop 2 ne}");
    ASSERT_EQ(error(), "");
    job->extraControl = noteStateAtOutput;
    const struct {
        const char* code;
        const char* atOutput;  // the host's state at controls 2 and 3
    } cases[] = {
        {"showpage", "2:4 3:4 "},
        {"copypage", "2:4 3:4 "},
        // The page of the device being replaced goes out.
        {"currentpagedevice /EndPage {pop pop true} put << >> setpagedevice", "2:4 3:4 "},
        {"currentpagedevice /EndPage {pop pop false} put showpage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        gStatesAtOutput.clear();
        job->job().states.clear();
        job->run(c.code);
        EXPECT_EQ(error(), "") << job->job().messages;
        EXPECT_EQ(gStatesAtOutput, c.atOutput);
        // Idle again after the page (the job then waits for input: 2).
        std::string told;
        for (int s : job->job().states) told += std::to_string(s) + " ";
        if (*c.atOutput) EXPECT_NE(told.find("4 3 "), std::string::npos) << told;
        else EXPECT_EQ(told.find('4'), std::string::npos) << told;
    }
    job->extraControl = nullptr;
}

// Before a page goes out showpage asks the page device for its output
// interface: the query's error ends showpage with nothing output, and a
// context without the job's record to count its pages gets rangecheck.
int refuseOutputQuery(gfxtest::TraceJob*, int code, void*, size_t) { return code == 0x10503 ? E_ioerror : 0; }

TEST_F(PageDeviceTest, ShowpageAsksForTheOutputInterfaceFirst) {
    select("/EndPage {exch pop 2 ne}");
    ASSERT_EQ(error(), "");
    std::string t = job->run("showpage");
    EXPECT_EQ(error(), "") << job->job().messages;
    const size_t query = t.find("control 0x10503 ");
    ASSERT_NE(query, std::string::npos) << t;
    EXPECT_LT(query, t.find("control 0x2 size=0")) << t;
    job->extraControl = refuseOutputQuery;
    t = job->run("showpage");
    EXPECT_EQ(error(), "ioerror");
    EXPECT_EQ(t.find("control 0x2 size=0"), std::string::npos) << t;
    job->extraControl = nullptr;
    job->run("clear");
    VmThreadRecord* const thread = ctx()->thread;
    ctx()->thread = nullptr;
    t = job->run("showpage");
    ctx()->thread = thread;
    EXPECT_EQ(error(), "rangecheck");
    EXPECT_EQ(t.find("control 0x2 size=0"), std::string::npos) << t;
    // A page not output asks nothing.
    job->run("clear currentpagedevice /EndPage {pop pop false} put");
    t = job->run("showpage");
    EXPECT_EQ(t.find("control 0x10503 "), std::string::npos) << t;
}

// A new page device starts the graphics state afresh: a parameter block of
// its own and the line parameters of a new state, flatness, smoothness and
// stroke adjustment included (which initgraphics leaves).
TEST_F(PageDeviceTest, ANewPageDeviceResetsTheLineParametersAndTheBlock) {
    select();
    ASSERT_EQ(error(), "");
    job->run("/DeviceGray setcolorspace 0.5 setgray 3 setflat 0.5 setsmoothness false setstrokeadjust 5 setmiterlimit "
             "2 setlinecap 1 setlinejoin [3] 0 setdash 7 setlinewidth");
    ASSERT_EQ(error(), "");
    const ParamBlock* before = job->gs()->params;
    const int32_t serial = before ? before->serial : -1;
    job->run("<< /NumCopies 1 >> setpagedevice");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("currentflat currentsmoothness currentstrokeadjust currentmiterlimit currentlinecap "
                        "currentlinejoin currentdash currentlinewidth"),
              "0.400000006 0.00999999978 true 10.0 0 0 [] 0 1.0");
    ASSERT_NE(job->gs()->params, nullptr);
    EXPECT_NE(job->gs()->params->serial, serial);
    EXPECT_EQ(job->gs()->params->mask, 0u);
}

// OutputType picks the OutputAttributes entry of that type, Priority first;
// none matching: the OutputType policy ignores the type or refuses it.
TEST_F(PageDeviceTest, OutputTypeSelectsItsOutputAttributesEntry) {
    const std::string attributes =
        "/OutputAttributes << 0 << /OutputType (A) >> 1 << /OutputType (B) >> 2 << /OutputType (B) >> 3 5 >> ";
    const struct {
        const char* request;
        const char* error;
        int32_t entry;  // -1: none
    } cases[] = {
        {"", "", 0},                                          // no type: any entry, the lowest key
        {"/OutputType (A)", "", 0},
        {"/OutputType (B)", "", 1},
        {"/OutputType (B) /OutputAttributes << /Priority [3 2 1] >>", "", 2},  // 3 is no dictionary
        {"/OutputType (C)", "configurationerror", -1},
        {"/OutputType (C) /Policies << /OutputType 1 >>", "", 0},  // ignored: any entry
        {"/OutputType (C) /Policies << /PolicyNotFound 1 >>", "", 0},
        {"/OutputType (C) /Policies << /OutputType 1 >> /OutputAttributes << /Priority [2 1] >>", "", 2},
        {"/OutputType /B", "typecheck", -1},
        {"/OutputType null /OutputAttributes 5", "typecheck", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        restart(attributes);
        ASSERT_EQ(error(), "") << job->job().messages;
        job->run(std::string("<< ") + c.request + " >> setpagedevice");
        EXPECT_EQ(error(), c.error);
        const PageDeviceRecord* r = job->gs()->pd;
        ASSERT_NE(r, nullptr);
        if (*c.error) continue;
        EXPECT_EQ(r->outputAttribute, c.entry);
        EXPECT_EQ((r->pageFlags & PDF_OUTPUT_TYPE) != 0, c.entry >= 0);
    }
    EXPECT_EQ(errorinfo("<< /OutputType (C) /Policies << /OutputType 0 >> >> setpagedevice"), "[/OutputType (C)]");
}

// An interrupt that arrives while a page goes out is raised before the next
// page starts: initgraphics and BeginPage do not run.
int opInterruptNow(VmContext* ctx, VmOperator*) {
    ctx->interrupt = uint32_t(E_interrupt);
    return 0;
}

TEST_F(PageDeviceTest, AnInterruptDuringThePageIsRaisedBeforeTheNextPage) {
    vmDefineHostOperator(ctx(), "_interruptnow", opInterruptNow, 0);
    select("/EndPage {pop pop _interruptnow true} /BeginPage {pop /bp true def}");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("/bp false def 7 setlinewidth {showpage} stopped $error /errorname get bp currentlinewidth"),
              "true /interrupt false 7.0");
}

// serverdict's defaultgraphicsstate runs after the state is reset and
// before Install; without one setpagedevice goes on as before.
TEST_F(PageDeviceTest, ServerDefaultsRunBeforeInstall) {
    // Each procedure appends its digit to `order`: Install 1, the defaults 2.
    job->run("/order 0 def");
    select("/Install {/order order 10 mul 1 add def}");
    ASSERT_EQ(error(), "") << job->job().messages;
    job->run("/order 0 def << >> setpagedevice");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("order"), "1");
    job->run("/order 0 def systemdict /serverdict known not {userdict /serverdict 2 dict put} if "
             "serverdict /defaultgraphicsstate {/order order 10 mul 2 add def} put");
    ASSERT_EQ(error(), "");
    job->run("<< >> setpagedevice");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("order"), "21");
    job->run("serverdict /defaultgraphicsstate undef");
}

// Defaults that stop on what they cannot set and go on (as the library's
// do) may catch an interrupt: it still ends setpagedevice, so the host's
// abort is not lost, and the previous page device stays in force.
TEST_F(PageDeviceTest, AnInterruptTheServerDefaultsCatchStillEndsSetpagedevice) {
    vmDefineHostOperator(ctx(), "_interruptnow", opInterruptNow, 0);
    select("/Install {/installed true def}");
    ASSERT_EQ(error(), "") << job->job().messages;
    job->run("systemdict /serverdict known not {userdict /serverdict 2 dict put} if "
             "serverdict /defaultgraphicsstate "
             "{mark {_interruptnow {1 pop} exec} stopped {$error /newerror false put} if cleartomark} put");
    ASSERT_EQ(error(), "");
    const VmValue before = job->gs()->pageDevice;
    EXPECT_EQ(job->eval("/installed false def {<< /NumCopies 3 >> setpagedevice} stopped "
                        "$error /errorname get installed currentpagedevice /NumCopies get"),
              "true /interrupt false null");
    EXPECT_EQ(job->gs()->pageDevice, before);
    // Defaults that catch an error of their own leave setpagedevice to go on.
    job->run("serverdict /defaultgraphicsstate {mark {nosuchname} stopped {$error /newerror false put} if cleartomark} put");
    EXPECT_EQ(job->eval("/installed false def {<< /NumCopies 3 >> setpagedevice} stopped installed "
                        "currentpagedevice /NumCopies get"),
              "false true 3");
    job->run("serverdict /defaultgraphicsstate undef");
}

// A new resolution makes the current halftone's screens again for it, in
// their place and with their use counts; threshold screens (locked) and a
// page device change at the same resolution keep theirs.
TEST_F(PageDeviceTest, ANewResolutionMakesTheScreensAgain) {
    select("", "(record;width=612u;height=792u;dpi=300)");
    ASSERT_EQ(error(), "");
    job->run("<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction "
             "{dup mul exch dup mul add 1 exch sub} >> /Cyan << /HalftoneType 3 /Width 2 /Height 2 /Thresholds "
             "<01020304> >> >> sethalftone gsave");
    ASSERT_EQ(error(), "");
    const VmValue deflt = nameFromCString(ctx(), "Default"), cyan = nameFromCString(ctx(), "Cyan");
    HalftoneScreen* spot = htScreenForColourant(ctx(), job->gs()->halftone, deflt);
    HalftoneScreen* table = htScreenForColourant(ctx(), job->gs()->halftone, cyan);
    ASSERT_NE(spot, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(spot->width, 8);  // 2 round(cos 45 x 300 / 60)
    const int32_t uses = spot->useCount, count = htCacheCount(ctx());
    EXPECT_GE(uses, 1);
    // The same resolution: nothing is made again.
    job->run("<< /BeginPage {pop} >> setpagedevice");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(htScreenForColourant(ctx(), job->gs()->halftone, deflt), spot);
    select("", "(record;width=612u;height=792u;dpi=600)");
    ASSERT_EQ(error(), "");
    HalftoneScreen* again = htScreenForColourant(ctx(), job->gs()->halftone, deflt);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->width, 14);  // 2 round(cos 45 x 600 / 60)
    EXPECT_EQ(again->flags & HS_STALE, 0u);
    EXPECT_EQ(again->useCount, uses);
    EXPECT_EQ(htCacheCount(ctx()), count);
    EXPECT_EQ(htScreenForColourant(ctx(), job->gs()->halftone, cyan), table);
    // The saved state's halftone is the same record: back on its own device it
    // takes a screen made again for that device's resolution.
    job->run("grestore");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->gs()->pd->xres, 300);
    HalftoneScreen* back = htScreenForColourant(ctx(), job->gs()->halftone, deflt);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, 8);
    EXPECT_EQ(back->useCount, uses);
    EXPECT_EQ(htCacheCount(ctx()), count);
}

// The page device's screen frequency and cell come from the halftone that
// goes down: a contone page's is half its resolution, two pixels a cell. A
// setpagedevice at the same resolution keeps both; at another the halftone
// made again gives them anew, and a restore to the same resolution takes the
// current record's.
TEST_F(PageDeviceTest, TheScreenFrequencyAndCellStayAtTheSameResolution) {
    select("", "(record;width=612u;height=792u;dpi=300)");
    ASSERT_EQ(error(), "");
    job->run("60 45 {dup mul exch dup mul add 1 exch sub} setscreen");
    ASSERT_EQ(error(), "");
    PageDeviceRecord* pd = job->gs()->pd;
    ASSERT_NE(pd, nullptr);
    EXPECT_FLOAT_EQ(pd->screenFrequency, 150);
    EXPECT_FLOAT_EQ(pd->cellSize, 2);
    // As a halftoned page would have them.
    pd->screenFrequency = 60;
    pd->cellSize = 5;
    job->run("gsave << /BeginPage {pop} >> setpagedevice");
    ASSERT_EQ(error(), "");
    ASSERT_NE(job->gs()->pd, pd) << "a record of its own";
    EXPECT_FLOAT_EQ(job->gs()->pd->screenFrequency, 60);
    EXPECT_FLOAT_EQ(job->gs()->pd->cellSize, 5);
    job->gs()->pd->screenFrequency = 75;
    job->gs()->pd->cellSize = 4;
    job->run("grestore");
    ASSERT_EQ(error(), "");
    ASSERT_EQ(job->gs()->pd, pd);
    EXPECT_FLOAT_EQ(job->gs()->pd->screenFrequency, 75) << "the restore takes the record it replaces";
    EXPECT_FLOAT_EQ(job->gs()->pd->cellSize, 4);
    select("", "(record;width=612u;height=792u;dpi=600)");
    ASSERT_EQ(error(), "");
    EXPECT_FLOAT_EQ(job->gs()->pd->screenFrequency, 300);
    EXPECT_FLOAT_EQ(job->gs()->pd->cellSize, 2);
}

// A restore (save and restore, gsave and grestore, setgstate) that brings back
// another page device of another resolution gives the restored halftone
// screens made for that resolution: their cells and thresholds are byte for
// byte those of a fresh job at it, for standard and accurate screens, for a
// halftone the saved state shares with the state it replaces and for one it
// holds alone.
TEST_F(PageDeviceTest, ARestoreToAnotherResolutionMakesTheScreensAgain) {
    const char* const dev300 = "(record;width=612u;height=792u;dpi=300)";
    const char* const dev600 = "(record;width=612u;height=792u;dpi=600)";
    struct Screen {
        int32_t lattice[4], width, height, rowStride;
        uint32_t flags;
        std::vector<uint8_t> data;
    };
    auto take = [&]() {
        Screen out{};
        const HalftoneScreen* s = htScreenForColourant(ctx(), job->gs()->halftone, nameFromCString(ctx(), "Default"));
        EXPECT_NE(s, nullptr);
        if (!s) return out;
        std::memcpy(out.lattice, s->lattice, sizeof out.lattice);
        out.width = s->width;
        out.height = s->height;
        out.rowStride = s->rowStride;
        out.flags = s->flags & ~uint32_t(HS_STALE);
        out.data.assign(s->data, s->data + s->dataSize);
        return out;
    };
    auto same = [](const Screen& a, const Screen& b) {
        return std::memcmp(a.lattice, b.lattice, sizeof a.lattice) == 0 && a.width == b.width &&
               a.height == b.height && a.rowStride == b.rowStride && a.flags == b.flags && a.data == b.data;
    };
    auto fresh = [&]() {
        TearDown();
        SetUp();
    };
    const std::string halftones[] = {
        "<< /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction {dup mul exch dup mul add 1 exch sub} >>",
        "<< /HalftoneType 1 /Frequency 50 /Angle 30 /AccurateScreens true /SpotFunction "
        "{dup mul exch dup mul add 1 exch sub} >>",
    };
    struct Road {
        const char *save, *restore;
    };
    const Road roads[] = {{"/sv save def", "sv restore"}, {"gsave", "grestore"}, {"/g gstate def", "g setgstate"}};
    for (const std::string& ht : halftones) {
        // The screens of a fresh job at each resolution.
        Screen at300, at600;
        fresh();
        select("", dev300);
        job->run(ht + " sethalftone");
        ASSERT_EQ(error(), "");
        at300 = take();
        fresh();
        select("", dev600);
        job->run(ht + " sethalftone");
        ASSERT_EQ(error(), "");
        at600 = take();
        ASSERT_FALSE(same(at300, at600));
        for (const Road& road : roads)
            for (int mode : {0, 1, 2}) {
                // 0: the state over the new device keeps the saved state's halftone;
                // 1: it installs another after the change; 2: before it.
                static const char* const names[] = {" shared", " replaced after", " replaced before"};
                SCOPED_TRACE(ht + " " + road.save + names[mode]);
                const std::string other = "<< /HalftoneType 1 /Frequency 40 /Angle 0 /SpotFunction {pop} >> sethalftone";
                fresh();
                select("", dev300);
                job->run(ht + " sethalftone 0.5 setgray");
                ASSERT_EQ(error(), "");
                job->run(road.save);
                if (mode == 2) job->run(other);
                select("", dev600);
                ASSERT_EQ(error(), "");
                if (mode == 0) {
                    EXPECT_TRUE(same(take(), at600));
                }
                if (mode == 1) job->run(other);
                job->run("0 0 100 100 rectfill");
                ASSERT_EQ(error(), "");
                const int32_t count = htCacheCount(ctx());
                job->run(road.restore);
                ASSERT_EQ(error(), "");
                ASSERT_EQ(job->gs()->pd->xres, 300);
                job->run("0 0 100 100 rectfill");
                ASSERT_EQ(error(), "");
                EXPECT_TRUE(same(take(), at300));
                EXPECT_LE(htCacheCount(ctx()), count);
                // And forward again: the new device's screens once more.
                select("", dev600);
                ASSERT_EQ(error(), "");
                EXPECT_TRUE(same(take(), at600));
            }
    }
}

// A spot procedure that fails while its screen is made again for another
// resolution (setpagedevice or a restore) gives its error and leaves the
// screen it was to replace serving the states that use it; installed again,
// the same halftone makes the screen it lacks.
TEST_F(PageDeviceTest, AFailedRebuildKeepsTheScreenItWasToReplace) {
    const char* const dev300 = "(record;width=612u;height=792u;dpi=300)";
    const char* const dev600 = "(record;width=612u;height=792u;dpi=600)";
    const VmValue deflt = nameFromCString(ctx(), "Default");
    auto screen = [&]() { return htScreenForColourant(ctx(), job->gs()->halftone, deflt); };
    select("", dev300);
    job->run("/fail false def /ht << /HalftoneType 1 /Frequency 60 /Angle 45 /SpotFunction "
             "{fail {nosuchname} if dup mul exch dup mul add 1 exch sub} >> def ht sethalftone");
    ASSERT_EQ(error(), "");
    HalftoneScreen* at300 = screen();
    ASSERT_NE(at300, nullptr);
    ASSERT_EQ(at300->width, 8);
    const int32_t count = htCacheCount(ctx()), uses = at300->useCount, bytes = ctx()->g->curScreenStorage;
    // setpagedevice: the new resolution's screen cannot be made.
    job->run("gsave /fail true def");
    select("", dev600);
    EXPECT_EQ(error(), "undefined");
    ASSERT_EQ(job->gs()->pd->xres, 600);
    EXPECT_EQ(screen(), at300);
    EXPECT_EQ(at300->flags & HS_FILLING, 0u);
    EXPECT_EQ(at300->useCount, uses);
    EXPECT_EQ(htCacheCount(ctx()), count);
    EXPECT_EQ(ctx()->g->curScreenStorage, bytes);
    job->run("clear 0 0 10 10 rectfill");
    EXPECT_EQ(error(), "");
    // Back on the first device its screen is the first device's.
    job->run("/fail false def grestore");
    ASSERT_EQ(error(), "");
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(screen()->width, 8);
    EXPECT_EQ(screen()->useCount, uses);
    // A restore to the first device after the screen was made for the second:
    // the failure leaves the second's screen serving.
    job->run("gsave");
    select("", dev600);
    ASSERT_EQ(error(), "");
    HalftoneScreen* at600 = screen();
    ASSERT_NE(at600, nullptr);
    EXPECT_EQ(at600->width, 14);
    job->run("/fail true def grestore");
    EXPECT_EQ(error(), "undefined");
    ASSERT_EQ(job->gs()->pd->xres, 300);
    EXPECT_EQ(screen(), at600);
    EXPECT_EQ(at600->useCount, uses);
    EXPECT_EQ(htCacheCount(ctx()), count);
    job->run("clear 0 0 10 10 rectfill");
    EXPECT_EQ(error(), "");
    // The same halftone installed again makes the screen it lacks.
    job->run("/fail false def ht sethalftone");
    ASSERT_EQ(error(), "");
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(screen()->width, 8);
    EXPECT_EQ(screen()->useCount, uses);
    EXPECT_EQ(htCacheCount(ctx()), count);
    EXPECT_EQ(ctx()->g->curScreenStorage, bytes);
}

// grestore, and a VM restore past a setpagedevice, leave the second device:
// its EndPage with reason 2, then the first device's BeginPage. The log is a
// global dictionary and the save an inner one, so that the VM restore does
// not take the entries back.
TEST_F(PageDeviceTest, RestoreToAnotherPageDevice) {
    const struct {
        const char *save, *restore;
    } roads[] = {{"gsave", "grestore"}, {"/sv save def", "sv restore"}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.restore);
        restart("");
        job->run("true setglobal /log 4 dict def false setglobal /outer save def");
        select("/EndPage {true setglobal 2 array false setglobal astore log exch /ep exch put true} "
               "/BeginPage {log exch /bp exch put}");
        ASSERT_EQ(error(), "");
        const VmValue first = job->gs()->pageDevice;
        job->run(road.save);
        select("", "(record;width=100u;height=100u;dpi=72)");
        ASSERT_EQ(error(), "");
        EXPECT_NE(job->gs()->pageDevice, first);
        job->run("showpage log /ep null put log /bp null put");
        const std::string t = job->run(road.restore);
        EXPECT_EQ(error(), "");
        EXPECT_EQ(job->gs()->pageDevice, first);
        EXPECT_EQ(job->eval("log /ep get log /bp get"), "[1 2] 0");
        EXPECT_NE(t.find("control 0x2 size=0"), std::string::npos) << t;
        EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[612 792]");
    }
}

TEST_F(PageDeviceTest, FailedInstallLeavesThePreviousDevice) {
    select();
    ASSERT_EQ(error(), "");
    const VmValue before = job->gs()->pageDevice;
    job->run("<< /Install {1 0 div} /NumCopies 3 >> setpagedevice");
    EXPECT_EQ(error(), "undefinedresult");
    EXPECT_EQ(job->gs()->pageDevice, before);
    EXPECT_EQ(job->eval("currentpagedevice /NumCopies get"), "null");
    // Without a failure Install runs and its matrix becomes the default.
    job->run("clear << /Install {2 2 scale} >> setpagedevice");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(job->eval("matrix defaultmatrix 0 get"), "2.0");
}

TEST_F(PageDeviceTest, MediaMatchingAndPolicies) {
    select("/InputAttributes << 0 << /PageSize [612 792] >> 1 << /PageSize [612 792] >> /Priority [1 0] >>");
    ASSERT_EQ(error(), "");
    job->run("<< /PageSize [612 792] >> setpagedevice");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->gs()->pd->mediaPosition, 1);  // ranked first
    // 3 points off matches; 6 points off does not.
    job->run("<< /PageSize [615 792] >> setpagedevice");
    EXPECT_EQ(error(), "");
    EXPECT_NEAR(job->gs()->pd->pageSize[0], 612, 1e-3);
    job->run("<< /PageSize [618 792] >> setpagedevice");
    EXPECT_EQ(error(), "configurationerror");
    EXPECT_EQ(errorinfo("<< /PageSize [618 792] >> setpagedevice"), "[/PageSize [618 792]]");
    job->run("clear");
    // An unmatched MediaColor: policy 1 reports it and ignores it, policy 0 refuses.
    job->run("<< /InputAttributes << 0 << /PageSize [612 792] /MediaColor (white) /MatchAll true >> >> >> "
             "setpagedevice");
    ASSERT_EQ(error(), "");
    job->run("<< /MediaColor (blue) /Policies << /MediaColor 1 /PolicyReport {/MediaColor get /rep exch def} >> >> "
             "setpagedevice");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(job->eval("rep"), "1");
    EXPECT_EQ(job->eval("currentpagedevice /MediaColor get"), "null");
    job->run("<< /MediaColor (red) /Policies << /MediaColor 0 >> >> setpagedevice");
    EXPECT_EQ(error(), "configurationerror");
    EXPECT_EQ(errorinfo("<< /MediaColor (red) /Policies << /MediaColor 0 >> >> setpagedevice"), "[/MediaColor (red)]");
}

// Media mismatches are resolved round by round: the other attributes' policies
// first, then the PageSize policy, then MediaPosition's; what never matches
// names what failed. PageSize policy 7 keeps the previous MediaPosition.
TEST_F(PageDeviceTest, MediaMismatchesAreResolvedRoundByRound) {
    const std::string trays =
        "/InputAttributes << 0 << /PageSize [612 792] >> 1 << /PageSize [612 792] /MediaColor (white) >> "
        "/Priority [1 0] >>";
    const struct {
        const char* before;  // a request made first
        const char* request;
        const char* error;
        const char* errorinfo;
        int32_t position;  // the MediaPosition in use afterwards; -1 either tray
    } cases[] = {
        {"", "/PageSize [612 792]", "", "", 1},  // ranked first
        {"", "/PageSize [612 792] /MediaPosition 0", "", "", 0},
        // Matched without a position (tray 1 by rank), the previous one (0) kept.
        {"/PageSize [612 792] /MediaPosition 0", "/PageSize [612 792] /Policies << /PageSize 7 >>", "", "", 0},
        {"", "/PageSize [612 792] /MediaColor (blue)", "configurationerror", "[/MediaColor (blue)]", 0},
        {"", "/PageSize [612 792] /MediaColor (blue) /Policies << /MediaColor 1 >>", "", "", 1},
        {"", "/PageSize [500 500]", "configurationerror", "[/PageSize [500 500]]", 0},
        {"", "/PageSize [500 500] /Policies << /PageSize 2 >>", "configurationerror", "[/PageSize [500 500]]", 0},
        {"", "/PageSize [500 500] /Policies << /PageSize 3 >>", "", "", -1},  // the nearest medium
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        restart(trays);
        ASSERT_EQ(error(), "") << job->job().messages;
        if (*c.before) {
            job->run(std::string("<< ") + c.before + " >> setpagedevice");
            ASSERT_EQ(error(), "");
        }
        const std::string code = std::string("<< ") + c.request + " >> setpagedevice";
        job->run(code);
        EXPECT_EQ(error(), c.error);
        if (*c.error) {
            EXPECT_EQ(errorinfo(code), c.errorinfo);
            continue;
        }
        if (c.position >= 0) {
            EXPECT_EQ(job->gs()->pd->mediaPosition, c.position);
        } else {
            EXPECT_TRUE(job->gs()->pd->mediaPosition == 0 || job->gs()->pd->mediaPosition == 1);
        }
        EXPECT_NEAR(job->gs()->pd->pageSize[0], 612, 1e-3);
    }
}

// A page device set at the job's outermost level becomes the job's base: a
// grestore there stays on it.
TEST_F(PageDeviceTest, APageDeviceSetAtTheOutermostLevelIsTheJobsBase) {
    const GsState* gs = job->gs();
    ASSERT_NE(gs->saved, nullptr);
    ASSERT_EQ(static_cast<const GsState*>(gs->saved)->saveKind, GSK_BOTTOM);
    select("/PageSize [612 792]");
    ASSERT_EQ(error(), "") << job->job().messages;
    const VmValue device = job->gs()->pageDevice;
    job->run("grestore");
    EXPECT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->gs()->pageDevice, device);
    EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[612 792]");
    // Below a gsave the saved state is no base: it keeps what it had.
    job->run("gsave << /PageSize [612 792] /NumCopies 2 >> setpagedevice grestore");
    EXPECT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->gs()->pageDevice, device);
}

// PageSize policies 3 to 6 take the medium nearest by area (4 and 6 only
// one at least as large, then 3 and 5 any), turned to the request's
// orientation; policy 1 without a page device before takes the nearest too.
TEST_F(PageDeviceTest, TheNearestMediumByPolicy) {
    const std::string trays =
        "/InputAttributes << 0 << /PageSize [612 792] >> 1 << /PageSize [842 595] >> 2 << /PageSize [1000 1400] >> >>";
    const struct {
        const char* request;
        const char* error;
        int32_t position;
        float width, height;
    } cases[] = {
        {"/PageSize [600 800] /Policies << /PageSize 3 >>", "", 0, 612, 792},
        // The medium as it lies: the upright page is turned onto it.
        {"/PageSize [590 840] /Policies << /PageSize 3 >>", "", 1, 842, 595},
        {"/PageSize [840 590] /Policies << /PageSize 5 >>", "", 1, 842, 595},
        {"/PageSize [620 800] /Policies << /PageSize 4 >>", "", 2, 1000, 1400},  // the only one as large
        {"/PageSize [620 800] /Policies << /PageSize 6 >>", "", 2, 1000, 1400},
        {"/PageSize [2000 3000] /Policies << /PageSize 4 >>", "", 2, 1000, 1400},  // none as large: then 3
        {"/PageSize [2000 3000] /Policies << /PageSize 6 >>", "", 2, 1000, 1400},  // then 5
        {"/PageSize [2000 3000] /Policies << /PageSize 0 >>", "configurationerror", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        restart(trays);
        ASSERT_EQ(error(), "") << job->job().messages;
        job->run(std::string("<< ") + c.request + " >> setpagedevice");
        EXPECT_EQ(error(), c.error);
        if (*c.error) continue;
        const PageDeviceRecord* r = job->gs()->pd;
        EXPECT_EQ(r->mediaPosition, c.position);
        EXPECT_NEAR(r->pageSize[0], c.width, 1e-3);
        EXPECT_NEAR(r->pageSize[1], c.height, 1e-3);
    }
}

// No output device here has a manual feeder: ManualFeed true finds a manual
// medium of no width and the ManualFeed policy decides. Ignored, ManualFeed is
// off (and reported); refused or asking a host that has no procedure,
// configurationerror; any other value keeps it on, with no media matching.
TEST_F(PageDeviceTest, TheManualFeedPolicy) {
    const struct {
        const char* request;
        const char* error;
        bool manual;
    } cases[] = {
        {"/ManualFeed true", "configurationerror", false},
        {"/ManualFeed true /Policies << /ManualFeed 0 >>", "configurationerror", false},
        {"/ManualFeed true /Policies << /ManualFeed 2 >>", "configurationerror", false},
        {"/ManualFeed true /Policies << /ManualFeed 1 >>", "", false},
        {"/ManualFeed true /Policies << /PolicyNotFound 1 >>", "", false},
        {"/ManualFeed true /Policies << /ManualFeed 3 >> /PageSize [300 400]", "", true},
        {"/ManualFeed false /PageSize [300 400]", "configurationerror", false},
        {"/ManualFeed false", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        restart("");
        ASSERT_EQ(error(), "") << job->job().messages;
        job->run(std::string("<< ") + c.request + " >> setpagedevice");
        EXPECT_EQ(error(), c.error);
        if (*c.error) continue;
        EXPECT_EQ((job->gs()->pd->pageFlags & PDF_MANUAL_FEED) != 0, c.manual);
    }
    restart("");
    EXPECT_EQ(errorinfo("<< /ManualFeed true >> setpagedevice"), "[/ManualFeed true]");
    job->run("clear << /ManualFeed true /Policies << /ManualFeed 1 /PolicyReport {/ManualFeed get /rep exch def} >> >> "
             "setpagedevice");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(job->eval("rep"), "1");
}

// The report goes to the PolicyReport of the page device that was set, even
// when BeginPage sets another one before it runs.
TEST_F(PageDeviceTest, ThePolicyReportIsTheNewDevicesOwn) {
    select("/InputAttributes << 0 << /PageSize [612 792] >> >>");
    ASSERT_EQ(error(), "") << job->job().messages;
    job->run("/rep () def << /PageSize [600 800] /Policies << /PageSize 3 /PolicyReport {pop /rep (first) def} >> "
             "/BeginPage {pop currentpagedevice /Policies get /PolicyReport known {"
             "<< /BeginPage {pop} /Policies << /PolicyReport {pop /rep (second) def} >> >> setpagedevice} if} >> "
             "setpagedevice");
    EXPECT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("rep"), "(first)");
}

// A device's medium becomes its InputAttributes entry, and the first one the
// page device's own media keys; a roll-fed device names no leading edge and
// gives its orientation.
TEST_F(PageDeviceTest, TheDefaultsDescribeTheDevicesMedia) {
    const struct {
        const char* device;
        const char* code;
        const char* value;
    } cases[] = {
        {"recordmedium", "/InputAttributes get 0 get /PageSize get", "[1 792]"},
        {"recordmedium", "/InputAttributes get 0 get /MediaColor get", "(white)"},
        {"recordmedium", "/InputAttributes get 0 get /MediaType get", "(plain)"},
        {"recordmedium", "/InputAttributes get 0 get /MediaClass get", "(bond)"},
        {"recordmedium", "/InputAttributes get 0 get /MediaWeight get", "75.0"},
        {"recordmedium", "/InputAttributes get 0 get /LeadingEdge get", "2"},
        {"recordmedium", "/InputAttributes get 0 get /MatchAll get", "true"},
        {"recordmedium", "/MediaColor get", "(white)"},
        {"recordmedium", "/MediaType get", "(plain)"},
        {"recordmedium", "/MediaClass get", "(bond)"},
        {"recordmedium", "/MediaWeight get", "75.0"},
        {"recordmedium", "/RollFedMedia known", "false"},
        {"recordmediumroll", "/InputAttributes get 0 get /LeadingEdge known", "false"},
        {"recordmediumroll", "/RollFedMedia get", "true"},
        {"recordmediumroll", "/Orientation get", "1"},
        {"record", "/InputAttributes get 0 get /MediaColor known", "false"},
        {"record", "/MediaWeight known", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.code);
        delete job;
        job = gJob = new gfxtest::TraceJob();
        // The defaults as the device fills them, before any request is merged.
        VmContext* x = ctx();
        const VmValue d = (std::strcmp(c.device, "record") == 0 ? recordCtor
                           : std::strcmp(c.device, "recordmedium") == 0 ? recordMediumCtor<0>
                                                                        : recordMediumCtor<PDF_ROLL_FED>)(x, "dpi=72");
        ASSERT_FALSE(vmIsCode(d));
        ASSERT_EQ(pageFillDeviceDefaults(x, vmDictOf(d), pageRecordOf(d)), 0);
        vmPush(x, d);
        job->run("/_pd exch def");
        EXPECT_EQ(job->eval(std::string("_pd ") + c.code), c.value);
    }
}

// Gray among the separation models needs a device that honours
// SeparationColorNames; the composite models fall to gray where the two overlap.
TEST_F(PageDeviceTest, TheDefaultsSettleTheColourModels) {
    const struct {
        uint8_t composite, separation;
        bool names;
        uint8_t wantComposite, wantSeparation;
    } cases[] = {
        {7, 0, false, 7, 0},   // no separations: nothing to settle
        {7, 4, true, 2, 4},    // overlap: composite to gray
        {7, 6, false, 2, 4},   // overlap, gray composite, names not honoured: gray separations go
        {7, 6, true, 2, 6},    // names honoured: gray separations stay
        {1, 2, false, 1, 2},   // no overlap and no gray composite
        {2, 2, false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.composite) * 100 + c.separation * 10 + c.names);
        const VmValue d = recordCtor(ctx(), "dpi=72");
        ASSERT_FALSE(vmIsCode(d));
        PageDeviceRecord* r = pageRecordOf(d);
        r->compositeModels = c.composite;
        r->separationModels = c.separation;
        r->pageFlags = (r->pageFlags & ~uint32_t(PDF_SEP_NAMES_HONOURED)) | (c.names ? PDF_SEP_NAMES_HONOURED : 0u);
        ASSERT_EQ(pageFillDeviceDefaults(ctx(), vmDictOf(d), r), 0);
        EXPECT_EQ(r->compositeModels, c.wantComposite);
        EXPECT_EQ(r->separationModels, c.wantSeparation);
        objRelease(ctx(), d);
    }
}

// A request's InputAttributes: a device that takes only its own positions
// drops a new one; the test device takes every entry.
TEST_F(PageDeviceTest, InputAttributesMergeByTheDevicesMode) {
    const char* request = "/InputAttributes << 0 << /PageSize [612 792] /MediaColor (blue) >> 7 << /PageSize [300 300] >> >>";
    select(request, "(recordknown;width=612u;height=792u;dpi=72)");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /InputAttributes get 7 known"), "false");
    EXPECT_EQ(job->eval("currentpagedevice /InputAttributes get 0 get /MediaColor get"), "(blue)");
    EXPECT_EQ(job->gs()->pd->mediaCount, 1);
    restart(request);
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /InputAttributes get 7 known"), "true");
    EXPECT_EQ(job->gs()->pd->mediaCount, 2);
}

// The page device keeps its own copy of a request's string or array that
// someone else still holds: a later put into it leaves the page device as it was.
TEST_F(PageDeviceTest, TheRequestsStringsAndArraysAreCopiedWhenShared) {
    select();
    ASSERT_EQ(error(), "");
    job->run("/_box [0 0 100 100] def /_name (abc) def "
             "<< /ImagingBBox _box /PageDeviceName _name >> setpagedevice "
             "_box 2 50 put _name 0 (x) 0 get put");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /PageDeviceName get"), "(abc)");
    EXPECT_EQ(job->eval("currentpagedevice /ImagingBBox get"), "[0 0 100 100]");
    EXPECT_EQ(job->eval("_box"), "[0 0 50 100]");
}

// A new output device takes over the procedures of the one before and the
// Policies entries its own Policies lack.
TEST_F(PageDeviceTest, ProceduresAndPoliciesCarryOverToANewOutputDevice) {
    select();
    ASSERT_EQ(error(), "");
    job->run("<< /BeginPage {pop /_bp true def} /EndPage {exch pop 2 ne} /Install {/_in true def} "
             "/Policies << /PageSize 3 /_Mine 7 >> >> setpagedevice");
    ASSERT_EQ(error(), "");
    select("", "(recordduplex;width=300u;height=400u;dpi=72)");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /BeginPage get"), "{pop /_bp true def}");
    EXPECT_EQ(job->eval("currentpagedevice /EndPage get"), "{exch pop 2 ne}");
    EXPECT_EQ(job->eval("currentpagedevice /Install get"), "{/_in true def}");
    EXPECT_EQ(job->eval("currentpagedevice /Policies get /_Mine get"), "7");
    EXPECT_EQ(job->eval("currentpagedevice /Policies get /PageSize get"), "3");
    EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[300 400]");
}

TEST_F(PageDeviceTest, SnappingAndSeparations) {
    select("/PageSize [612.3 792]", "(record;width=612.3u;height=792u;dpi=300)");
    ASSERT_EQ(error(), "");
    EXPECT_NEAR(job->gs()->pd->pageSize[0], 612.24f, 1e-3);
    EXPECT_EQ(job->gs()->pd->pageRect[1], 2551);
    job->run("clear");
    select("/Separations true /ProcessColorModel /DeviceCMYK /SeparationOrder [/Cyan /Cyan /Yellow /Black]",
           "(recordsep;dpi=72)");
    EXPECT_EQ(error(), "configurationerror");
    EXPECT_EQ(errorinfo("<< /OutputDevice (recordsep;dpi=72) /Separations true /ProcessColorModel /DeviceCMYK "
                        "/SeparationOrder [/Cyan /Cyan /Yellow /Black] >> setpagedevice"),
              "[/SeparationOrder [/Cyan /Cyan /Yellow /Black]]");
    job->run("clear");
    select("/Separations true /ProcessColorModel /DeviceCMYK", "(recordsep;dpi=72)");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /SeparationOrder get"), "[/Black /Cyan /Magenta /Yellow]");
    // A change of ProcessColorModel alone drops the old SeparationOrder.
    job->run("<< /SeparationOrder [/Yellow /Black] >> setpagedevice");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(job->eval("currentpagedevice /SeparationOrder get"), "[/Yellow /Black]");
    job->run("<< /ProcessColorModel /DeviceCMYK >> setpagedevice");
    EXPECT_EQ(job->eval("currentpagedevice /SeparationOrder get"), "[/Black /Cyan /Magenta /Yellow]");
}

TEST_F(PageDeviceTest, RasterWriterDispatch) {
    void* w = nullptr;
    ASSERT_EQ(rasterWriterSelect(ctx(), "discard", "filepage;format=discard", &w), 0);
    EXPECT_EQ(*static_cast<int32_t*>(w), 3);
    void* page = nullptr;
    ASSERT_EQ(rasterWriterBeginPage(ctx(), w, &page, "x%d", 1, nullptr, nullptr, 10, 10, 1, 72, 72), 0);
    EXPECT_NE(page, nullptr);
    EXPECT_EQ(rasterWriterEndPage(ctx(), w, &page), 0);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(rasterWriterRelease(ctx(), &w), 0);
    uint8_t rows[2] = {0x01, 0x12};
    rasterPackRows(rows, nullptr, 1, 2, 1);
    EXPECT_EQ(rows[0], 0x80);
    rasterPackRows(rows, nullptr, 4, 1, 1);
    EXPECT_EQ(rows[0], 0x08);
    EXPECT_TRUE(pageNameMatches("file*", "filepage"));
    EXPECT_TRUE(pageNameMatches("fi?e\\*", "file*"));
    EXPECT_FALSE(pageNameMatches("filepage", "filepagex"));
}

// Cells of 24 and 48 bits lose their padding: each cell's bytes in order, and
// nothing written past the last cell (the packer moves whole words).
TEST_F(PageDeviceTest, PackedCellsDropTheirPaddingAndStopAtTheLastCell) {
    for (const int bits : {24, 48}) {
        SCOPED_TRACE(bits);
        const int word = bits == 24 ? 4 : 8, bytes = bits / 8;
        for (const int32_t cells : {1, 2, 4, 5, 7, 8, 9, 13, 1275}) {
            std::vector<uint8_t> rows(size_t(cells * word));
            for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 37 + 11);
            std::vector<uint8_t> out(size_t(cells * bytes) + 8, 0xEE);
            EXPECT_EQ(rasterPackRows(rows.data(), out.data(), bits, cells, 1), out.data());
            for (int32_t c = 0; c < cells; ++c)
                for (int k = 0; k < bytes; ++k)
                    ASSERT_EQ(out[size_t(c * bytes + k)], rows[size_t(c * word + k)]) << cells << " " << c << " " << k;
            for (size_t i = size_t(cells * bytes); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << cells << " " << i;
        }
    }
}

TEST_F(PageDeviceTest, OverprintTables) {
    VmContext* c = ctx();
    EXPECT_EQ(devProcessColourantIndex(c, nameFromCString(c, "Yellow")), 6);
    EXPECT_EQ(devProcessColourantIndex(c, nameFromCString(c, "All")), -2);
    EXPECT_EQ(devProcessColourantIndex(c, nameFromCString(c, "PANTONE 100 C")), -1);
    gsSetOptions(c, GO_INSTANCE_4000, GO_INSTANCE_4000);
    // CMYK 0 0 0 1 under overprint mode 1: its zero inks are not painted.
    ColourRecord k{};
    k.family = FAM_CMYK;
    k.space = k.colorantName = k.pattern = k.attributes = VM_NULL;
    uint16_t dv[8] = {0, 0, 0, 0, 0xffff, 0xffff, 0xffff, 0};
    std::memcpy(k.deviceValues, dv, sizeof dv);
    EXPECT_EQ(overprintChannelMask(c, &k, 1, 1, 1), 0x780000u);
    // Separation Black without a colorant list: with the strict rules and without.
    ColourRecord s = k;
    s.family = FAM_SEPARATION | FAM_CMYK;
    s.colorantName = nameFromCString(c, "Black");
    EXPECT_EQ(overprintChannelMask(c, &s, 1, 1, 1), 0x780000u);
    gsSetOptions(c, GO_INSTANCE_4000, 0);
    EXPECT_EQ(overprintChannelMask(c, &s, 1, 1, 1), 0u);
    // DeviceN Cyan and LightCyan: LightCyan's ink shows on the Cyan word.
    ColourRecord n = k;
    n.family = FAM_DEVICEN | FAM_CMYK;
    VmValue names[2] = {nameFromCString(c, "Cyan"), nameFromCString(c, "LightCyan")};
    uint16_t tints[2] = {0xfffe, uint16_t(0xfffe - 13107)};
    n.names = names;
    n.transferredTints = tints;
    n.colorantCount = 2;
    uint16_t w[4];
    overprintCoverage(c, &n, 1, 0, 0, w);
    EXPECT_EQ(w[0], 0xFCFF);
    // Without SimulateOverprint nothing is ever skipped; a white gray fill is not skipped either.
    EXPECT_EQ(overprintPaintsNothing(c, &k), 0);
    job->run("<< /SimulateOverprint true >> setuserparams true setoverprint");
    ColourRecord g = k;
    g.family = FAM_GRAY;
    uint16_t white[8] = {0xfffe, 0xfffe, 0xfffe, 0xfffe, 0xfffe, 0xfffe, 0xfffe, 0xfffe};
    std::memcpy(g.deviceValues, white, sizeof white);
    EXPECT_EQ(overprintPaintsNothing(c, &g), 0);
    const OverprintVerdict v = overprintClassify(c, &g, 1, 1, 0);
    EXPECT_TRUE(v.white);
    EXPECT_FALSE(v.black);
    // A black fill is black.
    EXPECT_TRUE(overprintClassify(c, &k, 1, 0, 0).black);
    job->run("<< /SimulateOverprint false >> setuserparams");
}

}  // namespace

namespace {

// A device whose medium is the sheet.
const char* const kSheetDevice = "(record;width=200u;height=100u;dpi=72)";

class SignatureTest : public PageDeviceTest {
protected:
    // Two positions on a 200 x 100 sheet, pages of 100 x 100.
    void selectSignature(const std::string& more = "") {
        // The page clip comes from the page device, not from the test device.
        job->page[0] = job->page[1] = 0;
        select("/EndPage {exch pop 2 ne} /PageSize [100 100] /Signature true /SignatureDetails << /Type 99 "
               "/MediaSize [200 100] /Matrices [[1 0 0 1 0 0] [1 0 0 1 100 0]] >> " + more,
               kSheetDevice);
    }
    static size_t count(const std::string& t, const std::string& what) {
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(SignatureTest, DetailsAreChecked) {
    static const char* const cases[][2] = {
        {"/Type 98 /MediaSize [200 100] /Matrices [[1 0 0 1 0 0]]", "rangecheck"},
        {"/Type (99) /MediaSize [200 100] /Matrices [[1 0 0 1 0 0]]", "typecheck"},
        {"/Type 99.0 /MediaSize [200 100] /Matrices [[1 0 0 1 0 0]]", "typecheck"},
        {"/Type 99 /MediaSize [200] /Matrices [[1 0 0 1 0 0]]", "typecheck"},
        {"/Type 99 /MediaSize [200 100] /Matrices [[1 0 0 1 0]]", "typecheck"},
        {"/Type 99 /MediaSize [200 100] /Matrices [[1 0 0 1 0 0] 5]", "typecheck"},
        {"/Type 99 /MediaSize [200 100] /Matrices [[1 0 0 1 0 (0)]]", "typecheck"},
        {"/Type 99 /MediaSize [200 100] /Matrices []", "rangecheck"},
        {"/Type 99 /MediaSize [200 100] /Matrices [[1 0 0 1 0 0]]", ""},
    };
    // A fresh job for every request (the fixture's own one for the first).
    for (const auto& c : cases) {
        select(std::string("/Signature true /SignatureDetails << ") + c[0] + " >>", kSheetDevice);
        EXPECT_EQ(error(), c[1]) << c[0];
        TearDown();
        SetUp();
    }
    select("/Signature true /SignatureDetails 5", kSheetDevice);
    EXPECT_EQ(error(), "typecheck");
}

TEST_F(SignatureTest, SheetGoesOutOnceEveryPositionIsPainted) {
    selectSignature();
    ASSERT_EQ(error(), "") << job->job().messages;
    PageDeviceRecord* r = job->gs()->pd;
    ASSERT_TRUE(r && (r->pageFlags & PDF_SIGNATURE));
    EXPECT_EQ(r->signatureCount, 2);
    // Both page sizes are the sheet's; the first page sits at the sheet's origin.
    EXPECT_EQ(r->pageSize[0], 200);
    EXPECT_EQ(r->pageRect[1], 200);
    EXPECT_EQ(job->eval("0 0 transform"), "0.0 0.0");
    // At the first position erasepage erases the sheet.
    std::string t = job->run("erasepage");
    EXPECT_EQ(count(t, "control 0x4 size=1"), 1u) << t;
    t = job->run("0 0 moveto 10 10 lineto stroke showpage");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(count(t, "control 0x2 size=0"), 0u) << t;
    EXPECT_EQ(r->signaturePosition, 1);
    // The second position: its matrix places the page, its clip is the page's area on the sheet.
    EXPECT_EQ(job->eval("0 0 transform"), "100.0 0.0");
    EXPECT_EQ(job->eval("clippath pathbbox"), "0 0 100 100");
    EXPECT_EQ(pageDeviceSheetPending(job->gs(), job->gs()), 0);
    // erasepage at the second position paints only its area, in the erase colour.
    t = job->run("erasepage");
    EXPECT_EQ(count(t, "control 0x4 "), 0u) << t;
    EXPECT_NE(t.find("setpath rule=0 M 100 0 L 200 0 L 200 100 L 100 100 Z\nfill"), std::string::npos) << t;
    t = job->run("showpage");
    EXPECT_EQ(count(t, "control 0x2 size=0"), 1u) << t;
    EXPECT_EQ(r->signaturePosition, 0);
    EXPECT_EQ(job->eval("0 0 transform"), "0.0 0.0");
    EXPECT_EQ(job->eval("clippath pathbbox"), "0 0 100 100");
}

TEST_F(SignatureTest, CopypageL3AdvancesAndPendingSheet) {
    selectSignature();
    ASSERT_EQ(error(), "");
    job->run("<< /copypageL3 true >> setuserparams");
    std::string t = job->run("copypage");
    EXPECT_EQ(count(t, "control 0x2 size=0"), 0u) << t;
    PageDeviceRecord* r = job->gs()->pd;
    EXPECT_EQ(r->signaturePosition, 1);
    // A state without the signature page device while the second position is pending.
    GsState other = *job->gs();
    other.pd = nullptr;
    EXPECT_EQ(pageDeviceSheetPending(job->gs(), &other), 1);
    EXPECT_EQ(pageDeviceSheetPending(job->gs(), job->gs()), 0);
    t = job->run("copypage");
    EXPECT_EQ(count(t, "control 0x2 size=0"), 1u) << t;
    EXPECT_EQ(pageDeviceSheetPending(job->gs(), &other), 0);
    job->run("<< /copypageL3 false >> setuserparams");
}

TEST_F(SignatureTest, LaterRequestKeepsSignatureModeAndStartsAgain) {
    selectSignature();
    job->run("showpage");
    ASSERT_EQ(job->gs()->pd->signaturePosition, 1);
    job->run("<< /NumCopies 1 >> setpagedevice");
    EXPECT_EQ(error(), "");
    PageDeviceRecord* r = job->gs()->pd;
    ASSERT_TRUE(r->pageFlags & PDF_SIGNATURE);
    EXPECT_EQ(r->signatureCount, 2);
    EXPECT_EQ(r->signaturePosition, 0);
    EXPECT_EQ(job->eval("0 0 transform"), "0.0 0.0");
    // Signature false leaves the mode.
    job->run("<< /Signature false /PageSize [200 100] >> setpagedevice");
    EXPECT_EQ(error(), "") << job->job().messages;
    EXPECT_FALSE(job->gs()->pd->pageFlags & PDF_SIGNATURE);
    EXPECT_EQ(job->gs()->pd->signatureMatrices, nullptr);
}

TEST_F(SignatureTest, JogComesWithSignatureMode) {
    struct Case {
        const char* request;  // after the signature request with Jog true
        bool jog;
    };
    static const Case cases[] = {
        {"", true},
        // A later request keeps signature mode from the dictionary, Jog with it.
        {"<< /NumCopies 1 >> setpagedevice", true},
        {"<< /Jog false >> setpagedevice", false},
        // Jog without signature mode is not set.
        {"<< /Signature false /PageSize [200 100] >> setpagedevice", false},
    };
    for (const Case& c : cases) {
        // The test device does not know Jog: its policy ignores it there.
        selectSignature("/Jog true /Policies << /Jog 1 >>");
        ASSERT_EQ(error(), "") << job->job().messages;
        job->run(c.request);
        EXPECT_EQ(error(), "") << c.request;
        EXPECT_EQ((job->gs()->pd->pageFlags & PDF_JOG) != 0, c.jog) << c.request;
        TearDown();
        SetUp();
    }
    // Signature mode without Jog.
    selectSignature();
    EXPECT_FALSE(job->gs()->pd->pageFlags & PDF_JOG);
}

}  // namespace

// What Install puts before the matrix it is given goes into the record: the
// new default matrix composed with the inverse of the one before Install.
TEST_F(PageDeviceTest, TheRecordKeepsWhatInstallDidToTheMatrix) {
    const struct {
        const char* install;
        float m[6];
    } cases[] = {
        {"", {1, 0, 0, 1, 0, 0}},
        {"/Install {2 3 scale 10 20 translate}", {2, 0, 0, 3, 20, 60}},
        {"/Install {90 rotate}", {0, 1, -1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        restart(c.install);
        ASSERT_EQ(error(), "") << job->job().messages;
        const PageDeviceRecord* r = job->gs()->pd;
        ASSERT_NE(r, nullptr);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(r->installMatrix[i], c.m[i], 1e-4) << i;
    }
}

// Each page that goes out counts its copies in the job's output: NumCopies,
// else #copies, else 1; a count beyond 32 bits is held at its end, not
// converted into anything; none below 1 is counted or output.
TEST_F(PageDeviceTest, EveryPageOutCountsItsCopiesInTheJob) {
    const struct {
        const char* setup;
        int32_t copies;
        int pages;  // counted in the job
    } cases[] = {
        {"", 1, 1},
        {"<< /NumCopies 3 >> setpagedevice", 3, 1},
        {"<< /NumCopies null >> setpagedevice /#copies 4 def", 4, 1},
        {"<< /NumCopies 0 >> setpagedevice", 0, 0},
        {"<< /NumCopies 1e20 >> setpagedevice", INT32_MAX, 1},
        {"<< /NumCopies -1e20 >> setpagedevice", INT32_MIN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        restart("/EndPage {exch pop 2 ne}");
        ASSERT_EQ(error(), "");
        job->run(c.setup);
        ASSERT_EQ(error(), "");
        VmJobRecord* j = jobRecord(ctx());
        ASSERT_NE(j, nullptr);
        const int32_t pages = j->pagesOutput;
        const int64_t copies = j->copiesOutput;
        const std::string t = job->run("showpage");
        ASSERT_EQ(error(), "") << job->job().messages;
        EXPECT_EQ(job->gs()->pd->copies, c.copies);
        EXPECT_EQ(j->pagesOutput - pages, c.pages);
        EXPECT_EQ(j->copiesOutput - copies, c.pages ? int64_t(c.copies) : 0);
        EXPECT_EQ(t.find("control 0x2 size=0") != std::string::npos, c.pages == 1) << t;
    }
    // The page a device change sends out counts as well.
    restart("/EndPage {pop pop true} /NumCopies 2");
    ASSERT_EQ(error(), "");
    VmJobRecord* j = jobRecord(ctx());
    const int64_t copies = j->copiesOutput;
    job->run("<< >> setpagedevice");
    ASSERT_EQ(error(), "");
    EXPECT_EQ(j->copiesOutput - copies, 2);
}

// Each setpagedevice makes its dictionary from the one before: its room is
// what the entries need, not the one before's grown again, so a job that sets
// the page device a thousand times keeps a dictionary of the same size (it
// grew by 8 entries a call, and every call copied all of them).
TEST_F(PageDeviceTest, RepeatedSetpagedeviceKeepsTheDictionarySize) {
    select("/EndPage {exch pop 2 ne}");
    ASSERT_EQ(error(), "");
    job->run("<< >> setpagedevice");
    ASSERT_EQ(error(), "");
    const std::string first = job->eval("currentpagedevice maxlength currentpagedevice length");
    job->run("1000 { << >> setpagedevice } repeat");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("currentpagedevice maxlength currentpagedevice length"), first);
    // The dictionaries inside it too.
    EXPECT_EQ(job->eval("currentpagedevice /Policies get maxlength"), job->eval("currentpagedevice /Policies get length 4 add"));
    // A request of more keys than the room still gets them all.
    job->run("<< /NumCopies 2 /ImagingBBox null /Margins [0 0] /PageOffset [0 0] /MirrorPrint false /NegativePrint false "
             "/ImageShift [0 0] /InsertSheet false /MediaWeight null /Policies << /A 1 /B 2 /C 3 /D 4 /E 5 /F 6 >> "
             ">> setpagedevice");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("currentpagedevice /NumCopies get currentpagedevice /Policies get /F get"), "2 6");
}

// A new page device lets the page's glyph data go, as showpage does; the
// first one, with no page before it, has none to let go.
int gGlyphReleases = 0;
void countGlyphRelease(VmContext*) { ++gGlyphReleases; }

TEST_F(PageDeviceTest, SetpagedeviceLetsThePagesGlyphDataGo) {
    void (*const saved)(VmContext*) = vmSubsystems().fontPageRelease;
    vmSubsystems().fontPageRelease = countGlyphRelease;
    gGlyphReleases = 0;
    select("/EndPage {exch pop 2 ne}");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(gGlyphReleases, 0);
    job->run("<< /NumCopies 2 >> setpagedevice");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(gGlyphReleases, 1);
    job->run("showpage");
    EXPECT_EQ(gGlyphReleases, 2);
    vmSubsystems().fontPageRelease = saved;
}

// erasepage ends the page's interpreter data as showpage does, after the
// erase; on a device that makes no pages it does nothing.
TEST_F(PageDeviceTest, ErasepageLetsThePagesGlyphDataGo) {
    void (*const saved)(VmContext*) = vmSubsystems().fontPageRelease;
    vmSubsystems().fontPageRelease = countGlyphRelease;
    select();
    ASSERT_EQ(error(), "");
    const struct {
        const char* code;
        int releases;
    } cases[] = {
        {"erasepage", 1},
        {"erasepage erasepage", 2},
        {"gsave nulldevice erasepage grestore", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        gGlyphReleases = 0;
        const std::string t = job->run(c.code);
        EXPECT_EQ(error(), "");
        EXPECT_EQ(gGlyphReleases, c.releases);
        EXPECT_EQ(t.find("control 0x4 size=1") != std::string::npos, c.releases > 0) << t;
    }
    vmSubsystems().fontPageRelease = saved;
}

// A new page device drops the transfer, black-generation and undercolour-
// removal functions set for the old one; a page device set again keeps none.
TEST_F(PageDeviceTest, ANewPageDeviceDropsTheColourFunctions) {
    select();
    ASSERT_EQ(error(), "");
    const std::string current =
        "currenttransfer length currentblackgeneration length currentundercolorremoval length "
        "currentcolortransfer 4 {length 4 1 roll} repeat";
    for (const char* set : {"{1 exch sub} settransfer {pop 0.5} setblackgeneration {pop 0.25} setundercolorremoval",
                            "{1 exch sub} {pop 1} {pop 0} {} setcolortransfer"}) {
        SCOPED_TRACE(set);
        job->run(set);
        ASSERT_EQ(error(), "");
        EXPECT_NE(job->eval(current), "0 0 0 0 0 0 0");
        job->run("<< /NumCopies 1 >> setpagedevice");
        ASSERT_EQ(error(), "") << job->job().messages;
        EXPECT_EQ(job->eval(current), "0 0 0 0 0 0 0");
        EXPECT_NE(job->gs()->stateFlags & SF_NOTRANSFER, 0u);
    }
}

namespace {

void expectMatrix(const float* m, const std::array<float, 6>& want) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], want[i], 2e-3) << "matrix element " << i;
}
void expectRect(const int32_t* r, const std::array<int32_t, 4>& want, const char* what) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], want[i]) << what << " edge " << i;
}

// A page larger than the only medium: PageSize policies 3 and 4 scale it down
// to the medium, centred and keeping its proportions; 5 and 6 leave it at its
// size. Where the medium is cut to the page (flag 0x100) the page is the box
// asked for, moved by Margins and PageOffset, and on a roll it is as long as
// the page asked for; a roll turned by Orientation has the page turned too.
TEST_F(PageDeviceTest, TheMediumTakesAPageLargerThanItselfByPolicy) {
    const float s = 612.0f / 700;
    const std::array<float, 6> scaled = {s, 0, 0, s, 0, 396 - s * 450};
    const std::array<float, 6> unit = {1, 0, 0, 1, 0, 0};
    const char* const sheet = "(record;width=612u;height=792u;dpi=72)";
    const char* const larger = "(recordlarger;width=612u;height=792u;dpi=72)";
    const char* const roll = "(recordroll;width=612u;height=792u;dpi=72)";
    const struct {
        const char* device;
        const char* request;
        std::array<float, 6> matrix;
        std::array<int32_t, 4> page, imageable;
    } cases[] = {
        {sheet, "/PageSize [700 900] /Policies << /PageSize 3 >>", scaled, {0, 612, 0, 792}, {0, 612, 3, 789}},
        {sheet, "/PageSize [700 900] /Policies << /PageSize 4 >>", scaled, {0, 612, 0, 792}, {0, 612, 3, 789}},
        {sheet, "/PageSize [700 900] /Policies << /PageSize 5 >>", unit, {0, 612, 0, 792}, {0, 612, 0, 792}},
        {sheet, "/PageSize [700 900] /Policies << /PageSize 6 >>", unit, {0, 612, 0, 792}, {0, 612, 0, 792}},
        {larger, "/PageSize [700 900] /Policies << /PageSize 3 >>", scaled, {0, 700, 0, 900}, {0, 612, 3, 789}},
        {larger, "/PageSize [700 900] /Policies << /PageSize 4 >>", scaled, {0, 700, 0, 900}, {0, 612, 3, 789}},
        {larger, "/PageSize [700 900] /Policies << /PageSize 5 >>", unit, {0, 700, 0, 900}, {0, 700, 0, 900}},
        {larger, "/PageSize [700 900] /Policies << /PageSize 6 >>", unit, {0, 700, 0, 900}, {0, 700, 0, 900}},
        {roll, "/PageSize [700 900] /Policies << /PageSize 3 >>", scaled, {0, 700, 0, 900}, {0, 612, 3, 789}},
        {roll, "/PageSize [700 900] /Policies << /PageSize 5 >>", unit, {0, 700, 0, 900}, {0, 700, 0, 900}},
        // A landscape page fed short edge first onto the upright sheet: turned once.
        {sheet, "/PageSize [792 612] /LeadingEdge 1 /Policies << /LeadingEdge 1 >>", {0, 1, -1, 0, 612, 0}, {0, 612, 0, 792}, {0, 612, 0, 792}},
        // A page that fits: policy 3 leaves it as it is.
        {sheet, "/PageSize [612 792] /Policies << /PageSize 3 >>", unit, {0, 612, 0, 792}, {0, 612, 0, 792}},
        // The medium cut to the page: the page is the ImagingBBox, moved by the offsets.
        {larger, "/PageSize [612 792] /ImagingBBox [100 50 300 400]", unit, {100, 300, 50, 400}, {100, 300, 50, 400}},
        {larger, "/PageSize [612 792] /PageOffset [10 0]", {1, 0, 0, 1, 10, 0}, {-10, 612, 0, 792}, {0, 612, 0, 792}},
        {larger, "/PageSize [612 792] /PageOffset [-3 0]", {1, 0, 0, 1, -3, 0}, {0, 609, 0, 792}, {0, 609, 0, 792}},
        {larger, "/PageSize [612 792] /Margins [0 5] /PageOffset [0 2]", {1, 0, 0, 1, 0, 7}, {0, 612, -7, 792},
         {0, 612, 0, 792}},
        // A roll turned a quarter: the page across the roll as its content is.
        {"(recordroll;width=1000u;height=1000u;dpi=72)", "/PageSize [600 400] /Orientation 1", {0, 1, -1, 0, 400, 0},
         {0, 400, 0, 600}, {0, 400, 0, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.request);
        delete job;
        job = gJob = new gfxtest::TraceJob();
        select(c.request, c.device);
        ASSERT_EQ(error(), "") << job->job().messages;
        const PageDeviceRecord* r = job->gs()->pd;
        expectMatrix(r->defaultMatrix, c.matrix);
        expectRect(r->pageRect, c.page, "page");
        expectRect(r->imageableRect, c.imageable, "imageable");
        EXPECT_EQ((r->pageFlags & PDF_IDENTITY) != 0, c.matrix == unit);
        // What the job sees: the default matrix, and a clip of the imageable area.
        float m[6];
        gsDefaultMatrix(ctx(), m);
        expectMatrix(m, c.matrix);
        const std::string clip = job->eval("initclip clippath pathbbox initmatrix");
        EXPECT_FALSE(clip.empty());
    }
}

// A page matched across its medium is put on the medium as it lies, turned a
// quarter by the default matrix; the imageable area lies where the page's
// marks go, mirrored and moved with them; granularity rounds the page's
// extents, wherever the page starts.
TEST_F(PageDeviceTest, TheImageableAreaFollowsThePageOntoItsMedium) {
    const std::array<float, 6> unit = {1, 0, 0, 1, 0, 0};
    const char* const sheet = "(record;width=612u;height=792u;dpi=72)";
    const char* const grain = "(recordgrain;width=612u;height=792u;dpi=72)";
    const struct {
        const char* device;
        const char* request;
        std::array<float, 6> matrix;
        std::array<int32_t, 4> page, imageable;
        float width, height;  // the size in use
        int orientation;
    } cases[] = {
        {sheet, "/PageSize [612 792]", unit, {0, 612, 0, 792}, {0, 612, 0, 792}, 612, 792, 0},
        {sheet, "/PageSize [792 612]", {0, 1, -1, 0, 612, 0}, {0, 612, 0, 792}, {0, 612, 0, 792}, 612, 792, 1},
        {sheet, "/PageSize [792 612] /ImagingBBox [100 50 300 400]", {0, 1, -1, 0, 612, 0}, {0, 612, 0, 792},
         {212, 562, 100, 300}, 612, 792, 1},
        {sheet, "/PageSize [612 792] /ImagingBBox [100 50 300 400] /MirrorPrint true", {-1, 0, 0, 1, 612, 0},
         {0, 612, 0, 792}, {312, 512, 50, 400}, 612, 792, 0},
        {sheet, "/PageSize [612 792] /PageOffset [10 20]", {1, 0, 0, 1, 10, 20}, {0, 612, 0, 792}, {10, 612, 20, 792},
         612, 792, 0},
        {sheet, "/PageSize [612 792] /ImagingBBox [100 50 300 400] /Margins [5 0] /PageOffset [5 0]",
         {1, 0, 0, 1, 10, 0}, {0, 612, 0, 792}, {110, 310, 50, 400}, 612, 792, 0},
        {grain, "/PageSize [612 792] /ImagingBBox [100 50 301 400]", unit, {100, 308, 50, 402}, {100, 301, 50, 400},
         612, 792, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.request);
        delete job;
        job = gJob = new gfxtest::TraceJob();
        select(c.request, c.device);
        ASSERT_EQ(error(), "") << job->job().messages;
        const PageDeviceRecord* r = job->gs()->pd;
        expectMatrix(r->defaultMatrix, c.matrix);
        expectRect(r->pageRect, c.page, "page");
        expectRect(r->imageableRect, c.imageable, "imageable");
        EXPECT_NEAR(r->pageSize[0], c.width, 1e-3);
        EXPECT_NEAR(r->pageSize[1], c.height, 1e-3);
        EXPECT_EQ(r->orientation, c.orientation);
    }
}

// A medium of its own resolution brings it to the page when the page moves
// onto it from another position; a request for that resolution is the
// medium's, not a key of the device's own.
TEST_F(PageDeviceTest, AMediumOfItsOwnResolutionGivesThePageIt) {
    select("", "(recordtrays;width=612u;height=792u;dpi=72)");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->gs()->pd->mediaPosition, 0);
    EXPECT_EQ(job->gs()->pd->xres, 72);
    const struct {
        const char* request;
        int32_t position;
        float resolution;
        int32_t width;  // page pixels
    } steps[] = {
        {"/MediaPosition 1", 1, 144, 1224},
        {"/MediaPosition 1 /HWResolution [144 144]", 1, 144, 1224},
        // The tray without one keeps the resolution the page has.
        {"/MediaPosition 0", 0, 144, 1224},
        {"/MediaPosition 1", 1, 144, 1224},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(c.request);
        job->run(std::string("<< ") + c.request + " >> setpagedevice");
        ASSERT_EQ(error(), "") << job->job().messages;
        const PageDeviceRecord* r = job->gs()->pd;
        EXPECT_EQ(r->mediaPosition, c.position);
        EXPECT_EQ(r->xres, c.resolution);
        EXPECT_EQ(r->yres, c.resolution);
        EXPECT_EQ(r->pageRect[1] - r->pageRect[0], c.width);
    }
}

// A key the device does not take goes through its policy: ignored, it leaves
// the device's keys and is reported; refused, or kept by another policy and
// still not taken when the device is asked again, it is configurationerror
// naming the key and its value. HWResolution is such a key when the device
// keeps its own.
TEST_F(PageDeviceTest, KeysTheDeviceDoesNotTakeGoThroughTheirPolicies) {
    const struct {
        const char* key;
        const char* value;
        const char* policies;
        const char* error;
        const char* errorinfo;
        const char* report;  // what PolicyReport was given for the key
    } cases[] = {
        {"Foo", "1", "", "configurationerror", "[/Foo 1]", ""},
        {"Foo", "1", "/Foo 0", "configurationerror", "[/Foo 1]", ""},
        {"Foo", "1", "/Foo 1", "", "", "1"},
        {"Foo", "1", "/PolicyNotFound 1", "", "", "1"},
        {"Foo", "1", "/Foo 3", "configurationerror", "[/Foo 1]", ""},
        {"HWResolution", "[144 144]", "", "configurationerror", "[/HWResolution [144 144]]", ""},
        {"HWResolution", "[144 144]", "/HWResolution 1", "", "", "1"},
        {"HWResolution", "[72 72]", "", "", "", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value + " " + c.policies);
        restart("");
        ASSERT_EQ(error(), "") << job->job().messages;
        const std::string key = c.key;
        const std::string code = "/rep 0 def << /" + key + " " + c.value + " /Policies << " + c.policies +
                                 " /PolicyReport { dup /" + key + " known { /" + key +
                                 " get /rep exch def } { pop } ifelse } >> >> setpagedevice";
        job->run(code);
        EXPECT_EQ(error(), c.error);
        if (*c.error) {
            job->run("clear");
            EXPECT_EQ(errorinfo(code), c.errorinfo);
            continue;
        }
        EXPECT_EQ(job->eval("rep"), c.report);
        EXPECT_EQ(job->gs()->pd->xres, 72);
    }
}

// Without Separations the chosen model is separated whenever the device
// separates it; the blend model follows the chosen model unless the device
// set its own.
TEST_F(PageDeviceTest, TheModelChosenSetsSeparationsAndTheBlendModel) {
    const struct {
        const char* device;
        const char* model;
        const char* separations;  // what the dictionary says afterwards
        uint8_t blend;
    } cases[] = {
        {"(recordsepgray;width=612u;height=792u;dpi=72)", "/DeviceGray", "true", 2},
        {"(recordsepgray;width=612u;height=792u;dpi=72)", "/DeviceCMYK", "true", 4},
        {"(record;width=612u;height=792u;dpi=72)", "/DeviceGray", "false", 2},
        {"(record;width=612u;height=792u;dpi=72)", "/DeviceRGB", "false", 1},
        {"(recordblend;width=612u;height=792u;dpi=72)", "/DeviceGray", "false", 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.model);
        delete job;
        job = gJob = new gfxtest::TraceJob();
        select(std::string("/ProcessColorModel ") + c.model, c.device);
        ASSERT_EQ(error(), "") << job->job().messages;
        EXPECT_EQ(job->eval("currentpagedevice /Separations get"), c.separations);
        EXPECT_EQ((job->gs()->pd->pageFlags & PDF_SEPARATIONS) != 0, std::string(c.separations) == "true");
        EXPECT_EQ(job->gs()->pd->blendModel, c.blend);
    }
}

// Reading the colour model resets the default spaces of the record it fills:
// under UseCIEColor, DefaultGray is the job's.
TEST_F(PageDeviceTest, ReadingTheOutputParametersResetsTheDefaultSpaces) {
    select();
    ASSERT_EQ(error(), "");
    // CIE-based spaces are taken with a colour rendering dictionary.
    job->run("<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop} "
             "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> setcolorrendering");
    ASSERT_EQ(error(), "");
    job->run("currentglobal true setglobal systemdict /categorydict known not {systemdict /categorydict 4 dict put} if "
             "categorydict /ColorSpace known not {categorydict /ColorSpace 4 dict put} if "
             "categorydict /ColorSpace get dup /Instances known not {dup /Instances 4 dict put} if /Instances get "
             "/DefaultGray [/CIEBasedA << /WhitePoint [0.9505 1 1.089] /DecodeA {dup mul} >>] put setglobal");
    ASSERT_EQ(error(), "");
    PageDeviceRecord* r = job->gs()->pd;
    ASSERT_EQ(r->defaultSpaceFamily[0], uint32_t(FAM_GRAY));
    VmDict* d = vmNewDict(ctx(), 8, true);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dictPut(ctx(), d, nameFromCString(ctx(), "UseCIEColor"), VM_TRUE), 0);
    ASSERT_EQ(pageReadOutputParams(ctx(), d, r), 0);
    EXPECT_NE(r->pageFlags & PDF_USE_CIE, 0u);
    EXPECT_EQ(r->defaultSpaceFamily[0] & (FAM_CIE | FAM_COUNT), uint32_t(FAM_CIE | 1));
    objRelease(ctx(), vmVal(d));
}

// The device's keys are gathered in a dictionary of the VM in use: in global
// VM a local value cannot go into it.
TEST_F(PageDeviceTest, DeviceKeysInGlobalVmTakeGlobalValuesOnly) {
    select();
    ASSERT_EQ(error(), "");
    VmDict* request = vmNewDict(ctx(), 4, false);
    VmArray* local = vmNewArray(ctx(), 2, false);
    ASSERT_TRUE(request && local);
    ASSERT_EQ(dictPut(ctx(), request, nameFromCString(ctx(), "Foo"), vmVal(local)), 0);
    ASSERT_EQ(dictPut(ctx(), request, nameFromCString(ctx(), "Bar"), vmInt(1)), 0);
    const VmValue inLocal = pageDeviceSpecificKeys(ctx(), request, job->gs()->pd);
    ASSERT_FALSE(vmIsCode(inLocal));
    EXPECT_EQ(vmDictOf(inLocal)->storage->count, 2u);
    objRelease(ctx(), inLocal);
    job->run("true setglobal");
    EXPECT_EQ(pageDeviceSpecificKeys(ctx(), request, job->gs()->pd), VmValue(E_invalidaccess));
    job->run("false setglobal");
    objRelease(ctx(), vmVal(request));
}

// The default matrix follows MirrorPrint, Margins and PageOffset, and on a
// duplex device the side of the sheet: ImageShift added on the front; on the
// back turned about the page with it, or taken off, by Tumble; each showpage
// gives the next page the matrix of its side.
TEST_F(PageDeviceTest, TheDefaultMatrixFollowsTheSideOfTheSheet) {
    const char* const plain = "(record;width=612u;height=792u;dpi=144)";
    const char* const duplex = "(recordduplex;width=612u;height=792u;dpi=144)";
    const struct {
        const char* device;
        const char* request;
        std::array<float, 6> first, second, third;  // the pages in turn
    } cases[] = {
        {plain, "", {2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 0}},
        {plain, "/MirrorPrint true", {-2, 0, 0, 2, 1224, 0}, {-2, 0, 0, 2, 1224, 0}, {-2, 0, 0, 2, 1224, 0}},
        {plain, "/PageOffset [10 20]", {2, 0, 0, 2, 20, 40}, {2, 0, 0, 2, 20, 40}, {2, 0, 0, 2, 20, 40}},
        {plain, "/Margins [1 2] /PageOffset [10 20]", {2, 0, 0, 2, 22, 44}, {2, 0, 0, 2, 22, 44}, {2, 0, 0, 2, 22, 44}},
        // A device that knows no Duplex has one side only (its policy ignores the key).
        {plain, "/Duplex true /ImageShift [5 7] /Policies << /Duplex 1 >>", {2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 0}},
        {duplex, "/Duplex true /ImageShift [5 7]", {2, 0, 0, 2, 10, 14}, {-2, 0, 0, -2, 1234, 1598},
         {2, 0, 0, 2, 10, 14}},
        {duplex, "/Duplex true /Tumble true /ImageShift [5 7]", {2, 0, 0, 2, 10, 14}, {2, 0, 0, 2, -10, -14},
         {2, 0, 0, 2, 10, 14}},
        {duplex, "/Duplex false /ImageShift [5 7]", {2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 0}},
    };
    auto seen = [&](const std::array<float, 6>& want) {
        float m[6];
        gsDefaultMatrix(ctx(), m);
        expectMatrix(m, want);
        // showpage's initgraphics gives the page the new matrix.
        expectMatrix(job->gs()->sp.dm, want);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.request);
        delete job;
        job = gJob = new gfxtest::TraceJob();
        select(std::string("/EndPage {exch pop 2 ne} ") + c.request, c.device);
        ASSERT_EQ(error(), "") << job->job().messages;
        seen(c.first);
        job->run("showpage");
        ASSERT_EQ(error(), "") << job->job().messages;
        seen(c.second);
        job->run("showpage");
        ASSERT_EQ(error(), "") << job->job().messages;
        seen(c.third);
    }
    // currentpagedevice tells the side: FirstSide true before the first page,
    // false with the back pending.
    delete job;
    job = gJob = new gfxtest::TraceJob();
    select("/EndPage {exch pop 2 ne} /Duplex true", duplex);
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("currentpagedevice /FirstSide get"), "true");
    job->run("showpage");
    EXPECT_EQ(job->eval("currentpagedevice /FirstSide get"), "false");
    job->run("showpage");
    EXPECT_EQ(job->eval("currentpagedevice /FirstSide get"), "true");
}

}  // namespace

namespace {

// Drops the state's clip as a procedure run by the page device might leave it.
int opDropClip(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (gs->clip) pathRelease(ctx, gs->clip);
    gs->clip = nullptr;
    return 0;
}

// setpagedevice's frame can end unwound by stop or exit from a procedure it
// runs: a page left while Install ran is erased, and a state left with no
// clip gets the page device's clip again. When Install did not finish the
// device before stays in force, with its clip; Install itself sees the new
// page's clip.
TEST_F(PageDeviceTest, ASetpagedeviceUnwoundFromItsProceduresLeavesACleanPage) {
    const struct {
        const char* code;
        bool erased;    // control 4 after the unwinding
        bool previous;  // the device before stays in force
    } cases[] = {
        {"{<< /Install {stop} /PageSize [300 300] >> setpagedevice} stopped pop", true, true},
        {"{<< /Install {1 0 div} /PageSize [300 300] >> setpagedevice} stopped pop", true, true},
        {"{<< /Install {_dropclip stop} /PageSize [300 300] >> setpagedevice} stopped pop", true, true},
        {"{{<< /Install {exit} /PageSize [300 300] >> setpagedevice} loop} exec", true, true},
        {"{<< /BeginPage {pop _dropclip stop} /PageSize [300 300] >> setpagedevice} stopped pop", false, false},
        {"<< /BeginPage {pop _dropclip} /PageSize [300 300] >> setpagedevice", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        delete job;
        job = gJob = new gfxtest::TraceJob();
        vmDefineHostOperator(ctx(), "_dropclip", opDropClip, 0);
        job->page[0] = job->page[1] = 0;  // the clip comes from the page device
        select("/InputAttributes << 0 << /PageSize [612 792] >> 1 << /PageSize [300 300] >> >>");
        ASSERT_EQ(error(), "") << job->job().messages;
        const VmValue before = job->gs()->pageDevice;
        const std::string clipBefore = job->eval("clippath pathbbox newpath");
        ASSERT_EQ(clipBefore, "0 0 612 792");
        const std::string t = job->run(c.code);
        EXPECT_EQ(error(), "") << job->job().messages;
        // The new page's own erase goes with control 1 (stage 13, after
        // Install); an erase after the device change without it is the
        // cleanup's, and none follows the page's own.
        const size_t change = t.find("control 0x6 ");
        ASSERT_NE(change, std::string::npos) << t;
        const size_t own = t.find("control 0x1 size=1", change);
        const size_t erase = t.find("control 0x4 size=1", own == std::string::npos ? change : own);
        EXPECT_EQ(own == std::string::npos, c.erased) << t;
        EXPECT_EQ(erase != std::string::npos, c.erased) << t;
        EXPECT_EQ(job->gs()->pageDevice == before, c.previous);
        ASSERT_NE(job->gs()->clip, nullptr);
        EXPECT_EQ(job->eval("clippath pathbbox newpath"), c.previous ? clipBefore : "0 0 300 300");
    }
    // Install sees the new page's clip.
    job->run("<< /Install {clippath pathbbox newpath 4 array astore /seen exch def} /PageSize [612 792] >> "
             "setpagedevice");
    ASSERT_EQ(error(), "") << job->job().messages;
    EXPECT_EQ(job->eval("seen"), "[0 0 612 792]");
}

}  // namespace

namespace {

// The context's page information is the current page device's, published by
// setpagedevice and by a restore to another page device; a device that makes
// no pages leaves it as it is.
TEST_F(PageDeviceTest, ThePageInformationFollowsThePageDevice) {
    EXPECT_EQ(pageGlobalInfo(ctx()), nullptr);
    select("/InputAttributes << 0 << /PageSize [612 792] >> 1 << /PageSize [300 400] >> >>");
    ASSERT_EQ(error(), "") << job->job().messages;
    const struct {
        const char* code;
        float width, height;
    } cases[] = {
        {"", 612, 792},
        {"<< /PageSize [300 400] >> setpagedevice", 300, 400},
        {"gsave << /PageSize [612 792] >> setpagedevice", 612, 792},
        {"grestore", 300, 400},  // back to the device the state had
        {"gsave nulldevice", 300, 400},
        {"grestore", 300, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        job->run(c.code);
        ASSERT_EQ(error(), "") << job->job().messages;
        const PageDeviceRecord* info = pageGlobalInfo(ctx());
        ASSERT_NE(info, nullptr);
        EXPECT_NE(info, job->gs()->pd);
        EXPECT_EQ(info->pageSize[0], c.width);
        EXPECT_EQ(info->pageSize[1], c.height);
        EXPECT_EQ(info->pageRect[1], int32_t(c.width));
        EXPECT_EQ(info->xres, 72);
        // Values only: none of the record's objects.
        EXPECT_EQ(info->media, nullptr);
        EXPECT_EQ(info->imageablePath, nullptr);
    }
}

}  // namespace

namespace {

// The host's policy procedure of the test: its answer, and what it was asked.
int gHostAnswer = 0;
std::string gHostAsked;
int answerPolicy(VmContext* ctx, VmValue pageDevice, VmValue key, VmValue value, VmConfig*) {
    gHostAsked += std::string(vmIsType(pageDevice, VT_DICT) ? "dict " : "none ") +
                  std::string(nameText(key), nameLength(key)) + (value == VM_EMPTY ? " absent;" : ";");
    (void)ctx;
    return gHostAnswer;
}

// Policy 2 asks the host's policy procedure with the page device dictionary,
// the key and the value: 1 ignores the request, 0 refuses it, a PageSize
// policy chooses the medium by it, an error code is the error; an answer that
// is none of these refuses. Without a procedure policy 2 refuses.
TEST_F(PageDeviceTest, PolicyTwoAsksTheHostsProcedure) {
    const std::string trays =
        "/InputAttributes << 0 << /PageSize [612 792] /MediaColor (white) >> 1 << /PageSize [1000 1400] /MediaColor "
        "(white) >> >>";
    const struct {
        bool hook;
        int answer;
        const char* request;
        const char* error;
        const char* errorinfo;
        float width;  // the page's width after; 0 when refused
        const char* asked;
    } cases[] = {
        {false, 1, "/PageSize [620 800] /Policies << /PageSize 2 >>", "configurationerror", "[/PageSize [620 800]]", 0, ""},
        {true, 0, "/PageSize [620 800] /Policies << /PageSize 2 >>", "configurationerror", "[/PageSize [620 800]]", 0,
         "dict PageSize;"},
        {true, 1, "/PageSize [620 800] /Policies << /PageSize 2 >>", "", "", 612, "dict PageSize;"},  // the one before
        {true, 3, "/PageSize [620 800] /Policies << /PageSize 2 >>", "", "", 612, "dict PageSize;"},  // nearest
        {true, 4, "/PageSize [620 800] /Policies << /PageSize 2 >>", "", "", 1000, "dict PageSize;"},  // as large
        {true, 7, "/PageSize [620 800] /Policies << /PageSize 2 >>", "configurationerror", "[/PageSize [620 800]]", 0,
         "dict PageSize;"},
        {true, E_ioerror, "/PageSize [620 800] /Policies << /PageSize 2 >>", "ioerror", "", 0, "dict PageSize;"},
        {true, 99, "/PageSize [620 800] /Policies << /PageSize 2 >>", "configurationerror", "[/PageSize [620 800]]", 0,
         "dict PageSize;"},
        {true, 1, "/MediaColor (blue) /Policies << /MediaColor 2 >>", "", "", 612, "dict MediaColor;"},
        {true, 0, "/MediaColor (blue) /Policies << /MediaColor 2 >>", "configurationerror", "[/MediaColor (blue)]", 0,
         "dict MediaColor;dict MediaColor;dict MediaColor;dict MediaColor;"},
        {false, 1, "/MediaColor (blue) /Policies << /MediaColor 2 >>", "configurationerror", "[/MediaColor (blue)]", 0,
         ""},
        {true, 1, "/Unknown 5 /Policies << /Unknown 2 >>", "", "", 612, "dict Unknown;"},
        {true, 0, "/Unknown 5 /Policies << /Unknown 2 >>", "configurationerror", "[/Unknown 5]", 0, "dict Unknown;"},
        {true, E_limitcheck, "/Unknown 5 /Policies << /Unknown 2 >>", "limitcheck", "", 0, "dict Unknown;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hook ? "host " : "no host ") + std::to_string(c.answer) + " " + c.request);
        restart(trays);
        ASSERT_EQ(error(), "") << job->job().messages;
        ctx()->g->config->policyHook = c.hook ? answerPolicy : nullptr;
        gHostAnswer = c.answer;
        gHostAsked.clear();
        const std::string code = std::string("<< ") + c.request + " >> setpagedevice";
        job->run(code);
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(gHostAsked, c.asked);
        if (*c.errorinfo) EXPECT_EQ(errorinfo(code), c.errorinfo);
        if (!*c.error) EXPECT_NEAR(job->gs()->pd->pageSize[0], c.width, 1e-3);
        job->run("clear");
        ctx()->g->config->policyHook = nullptr;
    }
}

}  // namespace
namespace {

// A restore from a procedure the page device runs, to a save made before
// what the operation holds (its request, the procedure), is refused: it
// would free them under the operation. A restore of a save made inside the
// procedure is not. (The job's end checks that no block is freed twice.)
TEST_F(PageDeviceTest, ARestoreCannotTakeWhatThePageOperatorsHold) {
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"save /s exch def << /BeginPage {pop s restore} /PageSize [612 792] >> setpagedevice", "invalidrestore"},
        {"save /s exch def << /Install {s restore} /PageSize [612 792] >> setpagedevice", "invalidrestore"},
        {"save /s exch def << /EndPage {pop pop s restore true} >> setpagedevice showpage", "invalidrestore"},
        {"<< /BeginPage {pop save restore} /PageSize [612 792] >> setpagedevice", ""},
        {"<< /EndPage {pop pop save restore true} >> setpagedevice showpage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        restart("");
        ASSERT_EQ(error(), "");
        job->run(c.code);
        EXPECT_EQ(error(), c.error) << job->job().messages;
        job->run("clear");
    }
}

}  // namespace

namespace {

// The restore of the test: the state takes back the page device kept aside,
// left in the erase colour, with the chain flags given.
VmValue gKeptDict = 0;
PageDeviceRecord* gKeptRecord = nullptr;
uint32_t gRestoredFlags = 0;
int restoreKept(VmContext* ctx, DeviceNode*, VmValue) {
    GsState* gs = gsCurrent(ctx);
    gs->pageDevice = gKeptDict;
    gKeptDict = 0;
    gs->pd = gKeptRecord;
    gs->colour.colorantName = VM_EMPTY;
    gs->devFlags |= gRestoredFlags;
    return 0;
}

// A restore from a state with no page device to one left in the erase
// colour: on a chain whose flags have the top bit the colour becomes
// DeviceGray, otherwise it stays as the state had it.
TEST_F(PageDeviceTest, ARestoreFromNoPageDeviceLeavesNoEraseColour) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked chain" : "plain chain");
        restart("");
        ASSERT_EQ(error(), "");
        job->run("1 0 0 setrgbcolor");
        GsState* gs = job->gs();
        ASSERT_EQ(gs->colour.family, uint32_t(FAM_RGB));
        gKeptDict = gs->pageDevice;
        gKeptRecord = gs->pd;
        gs->pageDevice = VM_NULL;
        gs->pd = nullptr;
        gRestoredFlags = marked ? 0x80000000u : 0;
        const int r = gfxtest::settled(ctx(), [&] { return pageDeviceSwitch(ctx(), gs, restoreKept, 0); });
        EXPECT_EQ(r, 0) << job->job().messages;
        gs = job->gs();
        EXPECT_EQ(gs->pd, gKeptRecord);
        EXPECT_EQ(gs->colour.family == FAM_GRAY, marked);
        EXPECT_EQ(gs->colour.colorantName == VM_EMPTY, !marked);
        gs->devFlags &= ~0x80000000u;
        gs->colour.colorantName = VM_NULL;
    }
}

}  // namespace

namespace {

// A PageSize that policy 1 kept from the device before is the dictionary's
// PageSize too; a media key that was ignored is null in the dictionary and
// gone from the record.
TEST_F(PageDeviceTest, WhatThePoliciesDecidedIsWhatTheDictionarySays) {
    select("/InputAttributes << 0 << /PageSize [612 792] /MediaColor (white) /MediaType (plain) /MatchAll true >> >> "
           "/MediaColor (white) /MediaType (plain)");
    ASSERT_EQ(error(), "") << job->job().messages;
    const struct {
        const char* request;
        const char* pageSize;
        bool colour, type;  // still in the record
    } cases[] = {
        {"/PageSize [500 500] /Policies << /PageSize 1 >>", "[612 792]", true, true},
        {"/PageSize [612 792] /MediaColor (blue) /Policies << /MediaColor 1 >>", "[612 792]", false, true},
        {"/PageSize [612 792] /MediaColor (white) /MediaType (glossy) /Policies << /MediaType 1 >>", "[612 792]", true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        job->run(std::string("<< ") + c.request + " >> setpagedevice");
        ASSERT_EQ(error(), "") << job->job().messages;
        EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), c.pageSize);
        const PageDeviceRecord* r = job->gs()->pd;
        EXPECT_EQ(r->mediaColor != nullptr, c.colour);
        EXPECT_EQ(r->mediaType != nullptr, c.type);
        EXPECT_EQ(job->eval("currentpagedevice /MediaColor get type"), c.colour ? "stringtype" : "nulltype");
        EXPECT_EQ(job->eval("currentpagedevice /MediaType get type"), c.type ? "stringtype" : "nulltype");
    }
}

}  // namespace
