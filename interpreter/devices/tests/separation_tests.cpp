// The Separation converters: images and blends in a Separation space arrive
// at the recording device in the alternate space through the tint table, or
// decoded as one tint channel when the device renders the colorant; and the
// 42 sample converters against direct formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "colourops.h"
#include "gfxtest.h"
#include "sepconvert.h"
#include "sepsamples.h"

namespace {

std::string lines(const std::string& trace, const char* kind) { return gfxtest::traceLines(trace, kind); }

std::string dataOf(const std::string& trace) {
    std::string out;
    for (size_t at = 0; (at = trace.find("imagedata rows=", at)) != std::string::npos;) {
        const size_t sp = trace.find(' ', at + 15);
        const size_t end = trace.find('\n', at);
        if (sp < end) out += (out.empty() ? "" : "|") + trace.substr(sp + 1, end - sp - 1);
        at = end;
    }
    return out;
}

std::string image(const std::string& space, int width, int bpc, const std::string& data, std::string extra = "") {
    if (extra.find("/Decode") == std::string::npos) extra += " /Decode [0 1]";
    return space + " setcolorspace <</ImageType 1 /Width " + std::to_string(width) + " /Height 1 /BitsPerComponent " +
           std::to_string(bpc) + " " + extra + " /ImageMatrix [" + std::to_string(width) +
           " 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

// The device asks for every Separation to be converted.
int askConversion(gfxtest::TraceJob*, int code, void* block, size_t size) {
    if (code == 0x14024 && block && size >= 4) *static_cast<int32_t*>(block) = 1;
    return 0;
}

// Native-order 16-bit words as the trace shows them.
std::string words(std::initializer_list<uint16_t> values) {
    std::string s;
    for (uint16_t v : values) {
        char b[8];
        std::snprintf(b, sizeof b, "%02x%02x", reinterpret_cast<const uint8_t*>(&v)[0],
                      reinterpret_cast<const uint8_t*>(&v)[1]);
        s += b;
    }
    return s;
}

struct Converting : gfxtest::TraceJob {
    explicit Converting(uint32_t flags = 0) : gfxtest::TraceJob(flags) {
        extraControl = askConversion;
        // CIE alternates pass below as they come.
        for (const char* n : {"@frontcie2base", "@cie2base"}) devRegisterDescriptor(ctx(), n, &kDevDomPassThrough2Base);
        run("<</ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop}"
            " {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}]>> setcolorrendering");
    }
};

TEST(SeparationConverter, TintsArriveInTheAlternateSpace) {
    struct C {
        std::string code;
        std::string data;
        const char* space;
    };
    const std::string rgb = "[/Separation /Spot /DeviceRGB {dup dup}]";
    const std::string lab = "[/Separation /Spot [/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127]"
                            " /WhitePoint [0.9505 1 1.089] >>] {100 mul 0 0}]";
    const C cases[] = {
        // {dup dup} into DeviceRGB: tint 0.5 is 128 in each component.
        {image(rgb, 3, 8, "0080ff"), "000000808080ffffff", "DeviceRGB"},
        // Decode [1 0] inverts the tints before the table.
        {image(rgb, 2, 8, "00ff", "/Decode [1 0]"), "ffffff000000", "DeviceRGB"},
        // A result of 1.2 is stored as 1.0.
        {image("[/Separation /Spot /DeviceGray {pop 1.2}]", 1, 8, "40"), "ff", "DeviceGray"},
        // 16-bit tints through the table, and 1-bit ones (without the mask shortcut).
        {image(rgb, 2, 16, "ffff0000"), "ffffff000000", "DeviceRGB"},
        {"<</disable1BitImagetoImageMaskOptimization true>> setuserparams " + image(rgb, 2, 1, "80"),
         "ffffff000000", "DeviceRGB"},
        // A Lab alternate is written as L 255/100, the range going down as the Decode.
        {image(lab, 2, 8, "ff80"), "ff8080808080", "CIEBasedABC"},
    };
    Converting job;
    for (const C& c : cases) {
        job.job().messages.clear();
        const std::string trace = job.run(c.code);
        EXPECT_EQ(job.lastError(), "") << c.code << job.job().messages;
        EXPECT_EQ(dataOf(trace), c.data) << c.code << "\n" << trace;
        const std::string begin = lines(trace, "imagebegin");
        EXPECT_NE(begin.find(c.space), std::string::npos) << trace;
        EXPECT_NE(begin.find("bpc=8"), std::string::npos) << trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.code;
    }
    // A device that takes deep samples gets 16 bits.
    Converting deep(DEV_DEPTH_AWARE);
    const std::string trace = deep.run(image(rgb, 2, 8, "ff00"));
    EXPECT_EQ(dataOf(trace), words({65535, 65535, 65535, 0, 0, 0})) << trace;
}

TEST(SeparationConverter, ARenderedColorantIsOnlyDecoded) {
    // The device has the colorant (a high-level device keeps every one): one tint channel, decoded, no table.
    gfxtest::TraceJob job(DEV_HIGHLEVEL);
    const std::string trace =
        job.run("/n 0 def " + image("[/Separation /Spot /DeviceRGB {/n n 1 add def dup dup}]", 3, 8, "00ff80",
                                    "/Decode [0 0.5]") +
                " n");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(dataOf(trace), "008040") << trace;
    EXPECT_NE(lines(trace, "imagebegin").find("Separation"), std::string::npos) << trace;
    EXPECT_EQ(job.eval("n"), "1");  // only setcolorspace's own call
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

TEST(SeparationConverter, ACompositeDeviceRunsTheTintTransformOfASpot) {
    // A composite page has no plate for the spot: the image arrives in the alternate's space, its
    // samples through the tint transform (sampled into a table). The device claimed every colorant.
    gfxtest::TraceJob job(DEV_RASTER);
    const std::string trace =
        job.run("/n 0 def " + image("[/Separation /Spot /DeviceRGB {/n n 1 add def dup dup}]", 3, 8, "00ff80",
                                    "/Decode [0 0.5]") +
                " n");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(lines(trace, "imagebegin").find("Separation"), std::string::npos) << trace;
    EXPECT_NE(lines(trace, "imagebegin").find("DeviceRGB"), std::string::npos) << trace;
    EXPECT_EQ(dataOf(trace), "0000007f7f7f404040") << trace;
    EXPECT_NE(job.eval("n"), "1");
}

TEST(SeparationConverter, TableIsSampledOncePerSpace) {
    Converting job;
    const std::string space = "/sp [/Separation /Spot /DeviceRGB {/n n 1 add def dup dup}] def /n 0 def ";
    const std::string img =
        " <</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [2 0 0 1 0 0]"
        " /DataSource <00ff>>> image ";
    // setcolorspace's call, then 258 samples; a second image runs none.
    EXPECT_EQ(job.eval(space + "sp setcolorspace" + img + img + "n"), "259");
    // Set before gsave: the table built inside serves the image after grestore.
    EXPECT_EQ(job.eval(space + "sp setcolorspace gsave" + img + "grestore" + img + "n"), "259");
    EXPECT_EQ(job.lastError(), "");
}

TEST(SeparationConverter, TintTransformFailuresAreErrors) {
    // Each transform answers setcolorspace's call at tint 1 and fails when sampled.
    struct C {
        const char* proc;
        const char* error;
    } cases[] = {
        {"{pop}", "stackunderflow"},
        // Values taken from below its argument are not its results.
        {"{pop pop pop pop 0 0}", "stackunderflow"},
        {"{pop (x) 0 0}", "typecheck"},
    };
    for (const C& c : cases) {
        Converting job;
        job.run("1 2 3 4 5 " + image(std::string("[/Separation /Spot /DeviceRGB {dup 1 eq {dup dup} ") + c.proc +
                                     " ifelse}]", 2, 8, "0001"));
        EXPECT_EQ(job.lastError(), c.error) << c.proc;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.proc;
    }
}

TEST(SeparationConverter, ASamplingThatFailedLeavesNoTableBehind) {
    // The transform fails at its first sample (after setcolorspace's own
    // call); the next image in the space samples again and gets its colours,
    // not those of a table the failure left half made.
    Converting job;
    const std::string img = "<</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 1]"
                            " /ImageMatrix [2 0 0 1 0 0] /DataSource <00ff>>> image";
    job.run("/n 0 def [/Separation /Spot /DeviceRGB {/n n 1 add def n 2 eq {pop (x) 0 0} {dup dup} ifelse}]"
            " setcolorspace");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    job.run(img);
    EXPECT_EQ(job.lastError(), "typecheck");
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    job.trace.clear();
    const std::string trace = job.run(img);
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(dataOf(trace), "000000ffffff") << trace;
}

// "_sepblend": blend k of three in the current colour, from inside the
// execution loop (the converter hands a blend down from a frame of its own).
int opSepBlend(VmContext* ctx, VmOperator*) {
    static ColourRecord c;
    c = gsCurrent(ctx)->colour;
    if (!vmIsInt(vmArg(ctx, 0))) return E_typecheck;
    const int32_t k = vmIntOf(vmArg(ctx, 0));
    vmPop(ctx, 1);
    // From tint 0 in 101 steps of 0.01: a ramp between the colours at 0 and 1.
    static const float ramp[2] = {0, 0.01f};
    static const uint8_t tints[3] = {0, 0x80, 0xff};
    // An HSB form of one tint is a plain ramp (held for its pad), through the table as bytes:
    // tints 0, 0, 0x7f, 0xff.
    static const float half[2] = {0, 0.5f};
    if (k == 0) return devLinearBlend(ctx, ramp, 101, 0, &c, 0, nullptr, 8);
    if (k == 1) return devRadialBlend(ctx, tints, 3, 8, &c, 0, nullptr, 0, 0, 0);
    return devLinearBlend(ctx, half, 4, 4, &c, 1, nullptr, 8);
}

TEST(SeparationConverter, BlendsArriveInTheAlternateSpace) {
    Converting job;
    ASSERT_EQ(vmDefineHostOperator(job.ctx(), "_sepblend", opSepBlend, 0), 0);
    // An image builds the table first; the blends then need no procedure.
    job.run(image("[/Separation /Spot /DeviceRGB {dup dup 0.5 mul exch 1 exch sub}]", 1, 8, "00"));
    ASSERT_EQ(job.lastError(), "");
    job.trace.clear();
    job.run("0 _sepblend 1 _sepblend 2 _sepblend");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(lines(job.trace, "linearblend") + "|" + lines(job.trace, "radialblend"),
              "linearblend count=101 format=0 bits=8 fam=0x3 ramp=0,0.01;0,0.005;1,-0.01"
              "|linearblend count=4 format=8 bits=8 fam=0x3 data=0000ff0000ff7f4080ff8000"
              "|radialblend count=3 format=8 fam=0x3 data=0000ff80407fff8000")
        << job.trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

// A device below the converter that reads the blend's colours only in a
// frame of its own, after the converter's call has returned: what it reads
// must still be the converted colours. Memory freed in between is handed
// out again and scribbled over before the frame reads.
std::string gLateColours;
struct LateRead {
    const void* data;
    int32_t count, format;
    DeviceNode* node;
};
// Stack that calls have left behind, overwritten.
[[gnu::noinline]] void scribbleStack() {
    volatile uint8_t area[1 << 16];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = 0xee;
}
VmValue lateReadStep(VmFrame* f) {
    auto* r = vmFrameDataAs<LateRead>(f);
    const size_t bytes = r->format == 8 ? size_t(r->count) * 3 : 6 * sizeof(float);
    void* scribble[64];
    for (void*& p : scribble)
        if ((p = memAlloc(f->ctx, bytes))) std::memset(p, 0xee, bytes);
    scribbleStack();
    char b[16];
    gLateColours.clear();
    if (r->format == 8) {
        for (size_t i = 0; i < bytes; ++i) {
            std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(r->data)[i]);
            gLateColours += b;
        }
    } else {
        for (size_t i = 0; i < 6; ++i) {
            std::snprintf(b, sizeof b, "%s%g", i ? "," : "", double(static_cast<const float*>(r->data)[i]));
            gLateColours += b;
        }
    }
    for (void* p : scribble) memFree(f->ctx, p);
    return 0;
}
int lateBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord*, int, const void*, int,
              DeviceNode* node) {
    VmFrame* f = vmPushFrameNamed(ctx, lateReadStep, nullptr, 0, SN_at_blend, sizeof(LateRead));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    *vmFrameDataAs<LateRead>(f) = LateRead{data, count, format, node};
    devRemoveNode(ctx, node);
    return VM_PUSHED;
}

TEST(SeparationConverter, BlendColoursLastUntilTheDevicesBelowAreDone) {
    // The alternate is CIE-based, so the CIE front device takes the converted blend: here one that reads late.
    DeviceDescriptor late = kDevDomPassThrough2Base;
    late.linearBlend = lateBlend;
    Converting job;
    for (const char* n : {"@frontcie2base", "@cie2base"}) devRegisterDescriptor(job.ctx(), n, &late);
    ASSERT_EQ(vmDefineHostOperator(job.ctx(), "_sepblend", opSepBlend, 0), 0);
    job.run(image("[/Separation /Spot [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>] {dup 0.5 mul 0}]", 1, 8,
                  "00"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    job.run("0 _sepblend");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(gLateColours, "0,0.01,0,0.005,0,0");
    job.run("2 _sepblend");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(gLateColours, "0000000000007f4000ff8000");
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

TEST(SeparationConverter, AnIndexedImageOverSeparationOverCiePassesEachConverter) {
    // The CIE converter is a pass-through here; the Indexed and Separation ones are the real ones.
    Converting job;
    const std::string trace = job.run(
        "[/Indexed [/Separation /Spot [/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>] {dup 0.5 mul 0}]"
        " 1 <00ff>] setcolorspace <</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 255]"
        " /ImageMatrix [2 0 0 1 0 0] /DataSource <0100>>> image");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    // Index 1 is tint 1: (1, 0.5, 0); index 0 is tint 0.
    EXPECT_EQ(dataOf(trace), "ff8000000000") << trace;
    EXPECT_NE(lines(trace, "imagebegin").find("CIEBasedABC"), std::string::npos) << trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    EXPECT_EQ(job.gs()->chain->next, nullptr);
}

// A device at the head of the chain that keeps the caller's image record as
// it was given and compares it at every later call (the row fields aside).
ImageRecord gGiven;
int gChanged = 0, gCalls = 0;
bool sameDescription(const ImageRecord& a, const ImageRecord& b) {
    return a.kind == b.kind && a.lookup == b.lookup && a.decode == b.decode && a.bitsPerComponent == b.bitsPerComponent &&
           std::memcmp(a.matrix, b.matrix, sizeof a.matrix) == 0 && a.width[0] == b.width[0] &&
           a.width[1] == b.width[1] && a.rows[0] == b.rows[0] && a.rows[1] == b.rows[1] && a.colour == b.colour &&
           a.components == b.components && a.declined == b.declined && a.colourKey == b.colourKey;
}
int witnessBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    gGiven = *image;
    return devForwardImageBegin(ctx, image, node->next);
}
int witnessData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    ++gCalls;
    if (!sameDescription(*image, gGiven)) ++gChanged;
    return devForwardImageData(ctx, image, node->next);
}
int witnessEnd(VmContext* ctx, DeviceNode* node) { return devForwardImageEnd(ctx, node->next); }
int declineBegin(VmContext*, ImageRecord*, DeviceNode*) { return VM_NOTHANDLED; }

TEST(SeparationConverter, TheCallersRecordComesBackUnchanged) {
    const std::string space = "[/Indexed [/Separation /Spot /DeviceRGB {dup dup}] 1 <00ff>]";
    Converting job;
    DeviceDescriptor witness{};
    witness.name = "witness";
    witness.imageBegin = witnessBegin;
    witness.imageData = witnessData;
    witness.imageEnd = witnessEnd;
    ASSERT_EQ(devPush(job.ctx(), &witness), 0);
    gChanged = gCalls = 0;
    const std::string trace = job.run(image(space, 2, 8, "0100", "/Decode [0 255]") + " " +
                                      image("[/Separation /Spot /DeviceRGB {dup dup}]", 2, 16, "ffff0000", "/Decode [1 0]"));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(dataOf(trace), "ffffff000000|000000ffffff") << trace;
    EXPECT_EQ(gCalls, 2);
    EXPECT_EQ(gChanged, 0);
    EXPECT_STREQ(job.gs()->chain->next->desc->name, "@record");
}

TEST(SeparationConverter, DeclinedImagesTakeEveryConverterOut) {
    // The device below the converters declines: no rows, nothing left in the chain
    // (the Indexed converter above the Separation one goes too).
    Converting job;
    DeviceDescriptor decliner{};
    decliner.name = "decliner";
    decliner.imageBegin = declineBegin;
    DeviceDescriptor witness{};
    witness.name = "witness";
    witness.imageBegin = witnessBegin;
    witness.imageData = witnessData;
    ASSERT_EQ(devPush(job.ctx(), &decliner), 0);
    ASSERT_EQ(devPush(job.ctx(), &witness), 0);
    gCalls = 0;
    for (const char* space : {"[/Separation /Spot /DeviceRGB {dup dup}]",
                              "[/Indexed [/Separation /Spot /DeviceRGB {dup dup}] 1 <00ff>]"}) {
        const std::string trace = job.run(image(space, 2, 8, "0100", "/Decode [0 255]"));
        EXPECT_EQ(job.lastError(), "") << space << job.job().messages;
        EXPECT_EQ(lines(trace, "image"), "") << trace;
        EXPECT_EQ(gCalls, 0);
        EXPECT_STREQ(job.gs()->chain->desc->name, "witness");
        EXPECT_STREQ(job.gs()->chain->next->desc->name, "decliner");
        EXPECT_STREQ(job.gs()->chain->next->next->desc->name, "@record");
    }
}

TEST(SeparationConverter, SixteenBitSamplesReducedKeepTheHighByte) {
    gfxtest::TraceJob job;
    const std::string trace = job.run(
        "/DeviceGray setcolorspace <</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 16 /Decode [0 1]"
        " /ImageMatrix [2 0 0 1 0 0] /DataSource <12ff00ff>>> image");
    EXPECT_EQ(dataOf(trace), "1200") << trace;
}

// The depth reducer's begin runs in an "@image" frame: a device below that
// declines the image from a frame of its own gets no rows and no image end.
int gLateBegins = 0, gLateRows = 0, gLateEnds = 0;
struct LateDecline {
    ImageRecord* record;
};
VmValue lateDeclineStep(VmFrame* f) {
    vmFrameDataAs<LateDecline>(f)->record->declined = 1;
    return 0;
}
int lateBegin(VmContext* ctx, ImageRecord* image, DeviceNode*) {
    ++gLateBegins;
    VmFrame* f = vmPushFrameNamed(ctx, lateDeclineStep, nullptr, 0, SN_at_image, sizeof(LateDecline));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    vmFrameDataAs<LateDecline>(f)->record = image;
    return VM_PUSHED;
}
int lateData(VmContext*, ImageRecord*, DeviceNode*) { return ++gLateRows, 0; }
int lateEnd(VmContext*, DeviceNode*) { return ++gLateEnds, 0; }

TEST(DepthReducer, AnImageDeclinedBelowFromAFrameGetsNoRows) {
    gfxtest::TraceJob job;
    DeviceDescriptor late{};
    late.name = "late";
    late.imageBegin = lateBegin;
    late.imageData = lateData;
    late.imageEnd = lateEnd;
    ASSERT_EQ(devPush(job.ctx(), &late), 0);
    gLateBegins = gLateRows = gLateEnds = 0;
    job.run(image("/DeviceGray", 2, 16, "12ff00ff"));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(gLateBegins, 1);
    EXPECT_EQ(gLateRows, 0);
    EXPECT_EQ(gLateEnds, 0);
    EXPECT_STREQ(job.gs()->chain->desc->name, "late");
}

TEST(DepthReducer, EightBitImagesPassUnchangedAndTheEndGoesDown) {
    gfxtest::TraceJob job;
    ASSERT_EQ(devInsertAt(job.ctx(), &kDevReduceTo8, job.gs()->chain), 0);
    job.trace.clear();
    const std::string trace = job.run(image("/DeviceGray", 2, 8, "12ff"));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(dataOf(trace), "12ff") << trace;
    EXPECT_NE(trace.find("imagebegin kind=1 bpc=8"), std::string::npos) << trace;
    EXPECT_NE(trace.find("imageend"), std::string::npos) << trace;
    // It leaves with the image.
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

// With nothing below pushing frames the begin is done at once; a begin
// unwound before its step came back takes the device out; one already in
// progress through the node is undefined.
TEST(DepthReducer, ABeginUnwoundLeavesAndASecondBeginIsUndefined) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    ImageRecord r{};
    r.kind = 1;
    r.bitsPerComponent = 16;
    r.components = 1;
    r.width[0] = r.rows[0] = 2;
    r.colour = &job.gs()->colour;
    VmFrame* below = ctx->topFrame;
    ASSERT_EQ(devInsertAt(ctx, &kDevReduceTo8, job.gs()->chain), 0);
    DeviceNode* head = job.gs()->chain;
    ASSERT_STREQ(head->desc->name, "@reducecolourto8");
    EXPECT_EQ(head->desc->imageBegin(ctx, &r, head), 0);
    EXPECT_EQ(ctx->topFrame, below);
    EXPECT_NE(job.trace.find("imagebegin kind=1 bpc=8"), std::string::npos) << job.trace;
    // In progress: a second begin through the node.
    EXPECT_EQ(head->desc->imageBegin(ctx, &r, head), E_undefined);
    EXPECT_EQ(ctx->topFrame, below);
    EXPECT_EQ(head->desc->imageEnd(ctx, head), 0);
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");

    DeviceDescriptor late{};
    late.name = "late";
    late.imageBegin = lateBegin;
    ASSERT_EQ(devPush(ctx, &late), 0);
    ASSERT_EQ(devInsertAt(ctx, &kDevReduceTo8, job.gs()->chain), 0);
    head = job.gs()->chain;
    EXPECT_EQ(head->desc->imageBegin(ctx, &r, head), VM_PUSHED);
    // The device below's frame over the reducer's "@image" frame.
    ASSERT_NE(ctx->topFrame, below);
    ASSERT_NE(ctx->topFrame->parent, below);
    EXPECT_EQ(ctx->topFrame->parent->name, nameSystem(ctx, SN_at_image));
    EXPECT_EQ(ctx->topFrame->parent->parent, below);
    vmPopFrame(ctx);
    vmPopFrame(ctx);
    EXPECT_EQ(ctx->topFrame, below);
    EXPECT_STREQ(job.gs()->chain->desc->name, "late");
}

TEST(SeparationConverter, PlainSpaceChangesPassTheFrontDevicesBy) {
    // Without a shading pattern there is nothing to prepare: the change goes
    // down unchanged and the front device leaves.
    for (const DeviceDescriptor* d : {&kDevFrontSep2Base, &kDevFrontDn2Base, &kDevFrontInd2Base}) {
        gfxtest::TraceJob job;
        ASSERT_EQ(devInsertAt(job.ctx(), d, job.gs()->chain), 0);
        job.trace.clear();
        EXPECT_EQ(devSetColourSpaceObject(job.ctx(), 0, VM_NULL), 0);
        EXPECT_NE(job.trace.find("setcolourspace 0 none"), std::string::npos) << job.trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << d->name;
    }
}

// The shading pattern the operator "_shading" sends down the chain.
PatternInstanceHead* gShading = nullptr;
int opShading(VmContext* ctx, VmOperator*) { return devSetPattern(ctx, 0, vmVal(gShading)); }

TEST(SeparationConverter, AShadingPatternIsPreparedBeforeItGoesDown) {
    // A shading pattern in a Separation space the device does not render:
    // its own colour is prepared at the device, so the converter samples the
    // tint transform before the device gets the pattern.
    Converting job;
    vmDefineHostOperator(job.ctx(), "_shading", opShading, 0);
    job.run("[/Separation /Spot /DeviceRGB {dup dup}] setcolorspace");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    PatternInstanceHead shading{};
    shading.h.refs = 1000;  // held here: the chain never frees it
    shading.h.type = VT_PATTERN;
    shading.patternType = 2;
    shading.colour = &job.gs()->colour;
    gShading = &shading;
    job.trace.clear();
    const std::string trace = job.run("_shading");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_NE(trace.find("setcolourspace 0"), std::string::npos) << trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    // The tint table the converter sampled for the pattern's colour.
    const ParamBlock* b = job.gs()->params;
    ASSERT_TRUE(b && (b->mask & 1u) && b->entries[0]) << trace;
    const ParamEntry* entry = gsParamEntry(const_cast<ParamBlock*>(b), 0);
    ASSERT_GE(entry->size, int32_t(sizeof(SepTintTable)));
    EXPECT_EQ(reinterpret_cast<const SepTintTable*>(entry->data)->components, 3);
    gShading = nullptr;
}

// --- The sample converters ----------------------------------------------------------------

// A table whose components are linear in the tint: 1, 1 - t, t/2 + lo and a constant,
// scaled over the ranges when there are ranges.
std::vector<uint8_t> linearTable(int c, const float* range) {
    std::vector<uint8_t> block(size_t(sepTableBytes(c)));
    auto* t = reinterpret_cast<SepTintTable*>(block.data());
    t->start = -1.0f / 255;
    t->step = 1.0f / 255;
    t->count = kSepTableEntries;
    t->components = c;
    int32_t at = sizeof(SepTintTable);
    if (range) {
        t->rangeOffset = at;
        t->rangeSize = 8 * c;
        std::memcpy(block.data() + at, range, size_t(8 * c));
    }
    at += 8 * c;
    for (int i = 0; i < c; ++i, at += 4 * kSepTableEntries) {
        t->arrays[i] = at;
        auto* e = reinterpret_cast<float*>(block.data() + at);
        for (int j = 0; j < kSepTableEntries; ++j) {
            const double v = std::fmin(1.0, std::fmax(0.0, (j - 1) / 255.0));
            const double u = i == 0 ? v : i == 1 ? 1 - v : i == 2 ? v / 2 : 0.25;
            e[j] = float(range ? range[2 * i] + range[2 * i + 1] * u : u);
        }
    }
    return block;
}

double expectedUnit(int i, double v) {
    v = std::fmin(1.0, std::fmax(0.0, v));
    return i == 0 ? v : i == 1 ? 1 - v : i == 2 ? v / 2 : 0.25;
}

TEST(SeparationSamples, EveryMemberAgainstItsFormula) {
    const float range[8] = {0, 1, 0, 100, -128, 255, 10, 5};
    int members = 0;
    for (int in : {1, 8, 16})
        for (int out : {8, 16})
            for (int c : {0, 1, 3, 4})
                for (bool ranged : {true, false}) {
                    if (c == 0 && !ranged) continue;
                    SepConverter f = sepChooseConverter(in, out, c, ranged && c > 0);
                    ASSERT_NE(f, nullptr);
                    ++members;
                    const int n = in == 1 ? 256 : in == 8 ? 256 : 65536;
                    std::vector<uint8_t> src(size_t(n) * 2), dst(size_t(n) * 4 * 2 + 16);
                    for (int s = 0; s < n; ++s) {
                        if (in == 8) src[size_t(s)] = uint8_t(s);
                        if (in == 16) {
                            const uint16_t w = uint16_t(s);
                            std::memcpy(&src[2 * size_t(s)], &w, 2);
                        }
                    }
                    if (in == 1)
                        for (int s = 0; s < n; ++s) src[size_t(s) >> 3] |= uint8_t((s * 7 % 3 == 0) << (7 - (s & 7)));
                    const std::vector<uint8_t> table = linearTable(c ? c : 1, ranged && c ? range : nullptr);
                    SepRun r{};
                    r.source = src.data();
                    r.destination = dst.data();
                    r.table = reinterpret_cast<const SepTintTable*>(table.data());
                    r.first = 0;
                    r.end = n;
                    // A Decode that stays inside [0 1] for the tint members, a wide one for decode only.
                    r.d0 = c ? 0.125f : -0.25f;
                    r.span = c ? 0.75f : 1.5f;
                    r.d1 = r.d0 + r.span;
                    r.range = ranged && c ? sepTableRange(r.table) : nullptr;
                    r.converter = f;
                    sepRunConverter(nullptr, &r);
                    const double M = out == 16 ? 65535 : 255;
                    const size_t per = size_t(c ? c : 1);
                    ASSERT_EQ(r.destination, dst.data() + size_t(n) * per * size_t(out / 8));
                    int bad = 0;
                    for (int s = 0; s < n && bad < 3; ++s) {
                        double v = in == 1 ? ((s * 7 % 3 == 0) ? r.d1 : r.d0) : s * double(r.span) / (in == 8 ? 255 : 65535) + r.d0;
                        for (size_t i = 0; i < per; ++i) {
                            double want;
                            if (c == 0)
                                want = v * M < 0 ? 0 : std::floor(std::fmin(v * M, M) + 0.5);
                            else
                                want = std::floor(expectedUnit(int(i), v) * M + 0.5);
                            uint32_t got;
                            const size_t at = size_t(s) * per + i;
                            if (out == 8) {
                                got = dst[at];
                            } else {
                                uint16_t w;
                                std::memcpy(&w, &dst[2 * at], 2);
                                got = w;
                            }
                            // Float tints: within one unit of the exact value.
                            if (std::fabs(double(got) - want) > 1) {
                                ADD_FAILURE() << "in=" << in << " out=" << out << " c=" << c << " ranged=" << ranged
                                              << " sample " << s << " component " << i << ": " << got << " want " << want;
                                ++bad;
                            }
                        }
                    }
                }
    EXPECT_EQ(members, 42);
    EXPECT_EQ(sepChooseConverter(8, 8, 2, false), nullptr);
    EXPECT_EQ(sepChooseConverter(4, 8, 1, false), nullptr);
}

TEST(SeparationSamples, ExactValuesOfTheParts) {
    // A range of span 100 and a table value of 50: 128 in 8 bits, 32768 in 16.
    const float range[2] = {0, 100};
    std::vector<uint8_t> table = linearTable(1, range);
    auto* t = reinterpret_cast<SepTintTable*>(table.data());
    auto* e = const_cast<float*>(sepTableArray(t, 0));
    for (int j = 0; j < kSepTableEntries; ++j) e[j] = 50;
    const uint8_t src[1] = {7};
    uint8_t out8[1];
    uint16_t out16[1];
    SepRun r{nullptr, src, out8, t, 0, 1, 0, 1, 1, sepTableRange(t)};
    r.converter = sepChooseConverter(8, 8, 1, true);
    sepRunConverter(nullptr, &r);
    EXPECT_EQ(out8[0], 128);
    r = SepRun{nullptr, src, reinterpret_cast<uint8_t*>(out16), t, 0, 1, 0, 1, 1, sepTableRange(t)};
    r.converter = sepChooseConverter(8, 16, 1, true);
    sepRunConverter(nullptr, &r);
    EXPECT_EQ(out16[0], 32768);
    // Decode only, 8 to 16 bits: 255 is 65535.
    const uint8_t ff[2] = {255, 0};
    uint16_t wide[2];
    r = SepRun{nullptr, ff, reinterpret_cast<uint8_t*>(wide), nullptr, 0, 2, 0, 1, 1, nullptr};
    r.converter = sepChooseConverter(8, 16, 0, false);
    sepRunConverter(nullptr, &r);
    EXPECT_EQ(wide[0], 65535);
    EXPECT_EQ(wide[1], 0);
    // 1-bit input from an index that is not a multiple of 8.
    const uint8_t bits[1] = {0x10};
    uint8_t got[2];
    r = SepRun{nullptr, bits, got, nullptr, 3, 5, 0, 1, 1, nullptr};
    r.converter = sepChooseConverter(1, 8, 0, false);
    sepRunConverter(nullptr, &r);
    EXPECT_EQ(got[0], 255);  // bit 3
    EXPECT_EQ(got[1], 0);    // bit 4
    // A tint halfway between two entries interpolates halfway; 1 gives the value at 1.
    for (int j = 1; j < kSepTableEntries - 1; ++j) e[j] = float(j % 2);
    e[0] = e[1];
    e[257] = e[256];
    EXPECT_FLOAT_EQ(sepTableValue(t, 0, 0.5f / 255), 0.5f);
    EXPECT_FLOAT_EQ(sepTableValue(t, 0, 1), e[256]);
    // Tints far outside, or not numbers, take the end values.
    for (float v : {7.0f, 1e30f, INFINITY})
        EXPECT_FLOAT_EQ(sepTableValue(t, 0, v), e[256]) << v;
    EXPECT_FLOAT_EQ(sepTableValue(t, 0, -INFINITY), e[1]);
    EXPECT_FLOAT_EQ(sepTableValue(t, 0, NAN), e[0]);
}

}  // namespace

namespace {

// The state saved by the last gsave (past any clip entries).
GsState* savedState(GsState* gs) {
    void* p = gs->saved;
    while (p && gsIsClipEntry(p)) p = static_cast<GsClipEntry*>(p)->saved;
    return static_cast<GsState*>(p);
}

TEST(SeparationConverter, TheTintTableGoesIntoABlockOfTheStatesOwn) {
    const std::string space = "[/Separation /Spot /DeviceRGB {dup dup}] setcolorspace ";
    const std::string img = "<</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1]"
                            " /ImageMatrix [1 0 0 1 0 0] /DataSource <80>>> image";
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared with the saved state" : "the state's alone");
        Converting job;
        job.run(space + (shared ? "gsave " : ""));
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        const ParamBlock* before = job.gs()->params;
        ASSERT_NE(before, nullptr);
        const int32_t serial = before->serial;
        ASSERT_EQ(before->refs, shared ? 2 : 1);
        job.run(img);
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        ParamBlock* b = job.gs()->params;
        // A copy when shared, else the same block with a new serial.
        EXPECT_EQ(b == before, !shared);
        EXPECT_NE(b->serial, serial);
        EXPECT_EQ(job.gs()->sp.paramSerial, b->serial);
        EXPECT_EQ(b->keep, 1u);
        ASSERT_TRUE(b->mask & 1u);
        // 56 + 4 c (N + 4) bytes for c = 3 alternate components.
        EXPECT_EQ(gsParamEntry(b, 0)->size, 56 + 4 * 3 * 260);
        if (shared) {
            // The saved state of the same space keeps the table too.
            GsState* outer = savedState(job.gs());
            ASSERT_NE(outer, nullptr);
            EXPECT_EQ(outer->params, before);
            EXPECT_EQ(gsParamEntry(outer->params, 0), gsParamEntry(b, 0));
        }
    }
}

// A device that keeps the palette of the image it is handed.
std::string gPalette;
int paletteBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    gPalette = "none";
    if (image->lookup) {
        int32_t n;
        std::memcpy(&n, image->lookup, 4);
        gPalette = std::to_string(n) + ":" +
                   gfxtest::hexBytes(std::vector<uint8_t>(image->lookup + 4, image->lookup + 4 + 3 * n));
    }
    return devForwardImageBegin(ctx, image, node->next);
}

TEST(SeparationConverter, APaletteOfTintsIsConvertedOnce) {
    // The palette's entries are tints: its colours in the alternate go down
    // with the image, whatever Decode the image's samples have.
    const float identity[2] = {0, 1}, inverse[2] = {1, -1};
    for (const float* decode : {identity, inverse}) {
        Converting job;
        job.run(image("[/Separation /Spot /DeviceRGB {dup dup}]", 1, 8, "00"));
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        DeviceDescriptor keeper = kDevNullFilter;
        keeper.name = "keeper";
        keeper.imageBegin = paletteBegin;
        ASSERT_EQ(devInsertAt(job.ctx(), &keeper, job.gs()->chain), 0);
        ASSERT_EQ(devInsertAt(job.ctx(), &kDevSep2Base, job.gs()->chain), 0);
        ColourRecord colour = job.gs()->colour;
        static const uint8_t palette[6] = {2, 0, 0, 0, 0x00, 0xff};
        ImageRecord r{};
        r.kind = 1;
        r.bitsPerComponent = 8;
        r.width[0] = 2;
        r.rows[0] = 1;
        r.components = 1;
        r.colour = &colour;
        r.decode = decode;
        r.lookup = palette;
        gPalette.clear();
        EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return kDevSep2Base.imageBegin(job.ctx(), &r, job.gs()->chain); }), 0);
        EXPECT_EQ(gPalette, "2:000000ffffff") << decode[0];
        // The caller's record is its own again.
        EXPECT_EQ(r.lookup, palette);
        EXPECT_EQ(devImageEnd(job.ctx()), 0);
        EXPECT_STREQ(job.gs()->chain->desc->name, "keeper");
    }
}

int failBegin(VmContext*, ImageRecord*, DeviceNode*) { return E_ioerror; }

TEST(SeparationConverter, ABeginThatFailsBelowTakesTheConverterOut) {
    const struct {
        const char* name;
        std::string code;
        int components;
        bool xyz;
    } cases[] = {
        {"indexed", "[/Indexed /DeviceRGB 1 <102030 405060>] setcolorspace", 1, false},
        {"separation", "[/Separation /Spot /DeviceRGB {dup dup}] setcolorspace", 1, false},
        {"xyz", "<</ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] /TransformPQR [{5 1 roll pop pop pop pop}"
                " {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}]>> setcolorrendering"
                " [/CIEBasedABC <</WhitePoint [0.9642 1 0.8249]>>] setcolorspace",
         3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Converting job;
        DeviceDescriptor failer{};
        failer.name = "failer";
        failer.imageBegin = failBegin;
        ASSERT_EQ(devPush(job.ctx(), &failer), 0);
        job.run(c.code);
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        if (c.xyz) job.gs()->colour.profileIndex = 1;
        // The tables are made (or found) twice: each begin fails at the device below.
        for (int round = 0; round < 2; ++round) {
            job.run(std::string("<</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [") +
                    (c.components == 1 ? (c.name[0] == 'i' ? "0 255" : "0 1") : "0 1 0 1 0 1") +
                    "] /ImageMatrix [1 0 0 1 0 0] /DataSource <" + (c.components == 1 ? "01" : "808080") +
                    ">>> image");
            EXPECT_EQ(job.lastError(), "ioerror") << job.job().messages;
            EXPECT_STREQ(job.gs()->chain->desc->name, "failer");
            job.run("clear");
        }
    }
}

}  // namespace
