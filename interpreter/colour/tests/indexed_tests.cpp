// The Indexed converters: images and blends in an Indexed space arrive at
// the recording device in the base space, with the table built once per space.
#include <gtest/gtest.h>

#include <string>

#include <cstring>
#include <vector>

#include "colourops.h"
#include "convproto.h"
#include "gfxtest.h"

namespace {

std::string lines(const std::string& trace, const char* kind) { return gfxtest::traceLines(trace, kind); }

// The row bytes of the imagedata lines.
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

// An image in an Indexed space; without a Decode the default [0 2^bpc-1].
std::string image(const std::string& space, int width, int bpc, const std::string& data, std::string extra = "") {
    if (extra.find("/Decode") == std::string::npos) extra += " /Decode [0 " + std::to_string((1 << bpc) - 1) + "]";
    return space + " setcolorspace <</ImageType 1 /Width " + std::to_string(width) + " /Height 1 /BitsPerComponent " +
           std::to_string(bpc) + " " + extra + " /ImageMatrix [" + std::to_string(width) +
           " 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

TEST(IndexedConverter, SamplesArriveInTheBaseSpace) {
    struct C {
        std::string code;
        const char* data;
    };
    const std::string rgbProc = "[/Indexed /DeviceRGB 1 {0 eq {0 0.5 1} {1 1.2 -0.5} ifelse}]";
    const C cases[] = {
        // Indices beyond hival take entry hival.
        {image("[/Indexed /DeviceRGB 1 <102030 405060>]", 3, 8, "000105"), "102030405060405060"},
        // hival 0: every sample is entry 0.
        {image("[/Indexed /DeviceGray 0 <7f>]", 3, 8, "0001ff"), "7f7f7f"},
        // 1-bit indices without a Decode use entries 0 and 1; Decode [1 0] inverts them
        // (without the user parameter such images are painted as two masks).
        {"<</disable1BitImagetoImageMaskOptimization true>> setuserparams " + image("[/Indexed /DeviceGray 1 <00ff>]", 8, 1, "a5"), "ff00ff0000ff00ff"},
        {"<</disable1BitImagetoImageMaskOptimization true>> setuserparams " +
             image("[/Indexed /DeviceGray 1 <00ff>]", 4, 1, "a0", "/Decode [1 0]"),
         "00ff00ff"},
        // 16-bit indices: Decode [0 65535] is the identity, as no Decode is.
        {image("[/Indexed /DeviceGray 3 <0055aaff>]", 4, 16, "0000000100030002", "/Decode [0 65535]"), "0055ffaa"},
        {image("[/Indexed /DeviceGray 3 <0055aaff>]", 4, 16, "000000010003ffff"), "0055ffff"},
        // A Decode that scales: 255 through [0 3] is index 3, 85 is 1.
        {image("[/Indexed /DeviceGray 3 <0055aaff>]", 3, 8, "0055ff", "/Decode [0 3]"), "0055ff"},
        // A lookup procedure: 0.5 is 128, results outside the unit range are clamped.
        {image(rgbProc, 2, 8, "0001"), "0080ffffff00"},
    };
    gfxtest::TraceJob job;
    for (const C& c : cases) {
        job.job().messages.clear();
        const std::string trace = job.run(c.code);
        EXPECT_EQ(job.lastError(), "") << c.code;
        EXPECT_EQ(dataOf(trace), c.data) << c.code << "\n" << trace;
        EXPECT_NE(lines(trace, "imagebegin").find("bpc=8"), std::string::npos) << trace;
        EXPECT_EQ(lines(trace, "imagebegin").find("Indexed"), std::string::npos) << trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.code;
    }
}

TEST(IndexedConverter, ProcedureResultsOverARangedBase) {
    // A Lab-like base [0 100 -128 127 -128 127]: L 120 stores 255, a negative
    // L stores 0, and a = b = 0 sit at 128 of the range. The range goes down as
    // the converted image's Decode.
    gfxtest::TraceJob job;
    // The CIE conversion below passes the samples through as they come.
    for (const char* n : {"@frontcie2base", "@cie2base"})
        ASSERT_EQ(devRegisterDescriptor(job.ctx(), n, &kDevDomPassThrough2Base), 0);
    job.run("<</ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop}"
            " {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}]>> setcolorrendering");
    const std::string lab =
        "[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] /WhitePoint [0.9505 1 1.089] >>]";
    struct C {
        const char* proc;
        const char* data;
    } cases[] = {{"{pop 120 0 0}", "ff8080"}, {"{pop -5 0 0}", "008080"}, {"{pop 50 -128 127}", "8000ff"}};
    for (const C& c : cases) {
        job.job().messages.clear();
        const std::string trace = job.run(image("[/Indexed " + lab + " 0 " + c.proc + "]", 1, 8, "00"));
        EXPECT_EQ(job.lastError(), "") << c.proc << job.job().messages;
        EXPECT_EQ(dataOf(trace), c.data) << c.proc << "\n" << trace;
    }
}

TEST(IndexedConverter, TableIsBuiltOncePerSpace) {
    gfxtest::TraceJob job;
    const std::string space = "/sp [/Indexed /DeviceRGB 1 {/n n 1 add def pop 0 0.5 1}] def /n 0 def ";
    const std::string img =
        " <</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [2 0 0 1 0 0]"
        " /DataSource <0001>>> image ";
    // setcolorspace looks up the initial colour (one call); the table takes
    // one call per entry; a second image in the same space runs none.
    EXPECT_EQ(job.eval(space + "sp setcolorspace" + img + img + "n"), "3");
    // A table built inside gsave serves the image after grestore.
    EXPECT_EQ(job.eval(space + "sp setcolorspace gsave" + img + "grestore" + img + "n"), "3");
    // Setting a space again builds its table again.
    EXPECT_EQ(job.eval(space + "sp setcolorspace" + img + "[/Indexed /DeviceRGB 1 {pop 1 1 1}] setcolorspace" + img +
                       "sp setcolorspace" + img + "n"),
              "6");
    EXPECT_EQ(job.lastError(), "");
}

TEST(IndexedConverter, LookupFailuresAreErrors) {
    // Each procedure answers setcolorspace's look-up of index 0 and fails at index 1.
    struct C {
        int hival;
        const char* proc;
        const char* error;
    } cases[] = {
        {1, "{pop 0.5}", "stackunderflow"},
        // Operands below the procedure's argument are not its results.
        {1, "{pop pop pop pop 0}", "stackunderflow"},
        {1, "{pop (x) 0 0}", "typecheck"},
        // hival 4095 with a short result.
        {4095, "{pop}", "stackunderflow"},
    };
    for (const C& c : cases) {
        gfxtest::TraceJob job;
        job.run("1 2 3 4 5 " + image("[/Indexed /DeviceRGB " + std::to_string(c.hival) +
                                     " {dup 0 eq {pop 0 0 0} " + c.proc + " ifelse}]",
                                     2, 8, "0001"));
        EXPECT_EQ(job.lastError(), c.error) << c.proc;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.proc;
    }
}

TEST(IndexedConverter, HostileImagesEndCleanly) {
    static const char* const cases[] = {
        // Very wide with short data, zero rows, 16-bit samples with a Decode far outside.
        "[/Indexed /DeviceRGB 4095 {pop 0 0 0}] setcolorspace <</ImageType 1 /Width 100000 /Height 2"
        " /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [1 0 0 1 0 0] /DataSource <00ff>>> image",
        "[/Indexed /DeviceGray 1 <00ff>] setcolorspace <</ImageType 1 /Width 3 /Height 0 /BitsPerComponent 8"
        " /Decode [0 255] /ImageMatrix [1 0 0 1 0 0] /DataSource <>>> image",
        "[/Indexed /DeviceGray 1 <00ff>] setcolorspace <</ImageType 1 /Width 3 /Height 5 /BitsPerComponent 16"
        " /Decode [-1e30 1e30] /ImageMatrix [1 0 0 1 0 0] /DataSource <ffff0000>>> image",
    };
    gfxtest::TraceJob job;
    for (const char* code : cases) {
        job.run(code);
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << code;
        job.run("clear");
    }
}

int declineImage(VmContext*, ImageRecord*, DeviceNode*) { return VM_NOTHANDLED; }

TEST(IndexedConverter, DeclinedImagesTakeTheConvertersOut) {
    gfxtest::TraceJob job;
    DeviceDescriptor decliner{};
    decliner.name = "decliner";
    decliner.imageBegin = declineImage;
    ASSERT_EQ(devPush(job.ctx(), &decliner), 0);
    const std::string trace = job.run(image("[/Indexed /DeviceRGB 1 <102030 405060>]", 2, 8, "0001"));
    EXPECT_EQ(job.lastError(), "");
    EXPECT_EQ(lines(trace, "image"), "") << trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "decliner");
    EXPECT_STREQ(job.gs()->chain->next->desc->name, "@record");
}

TEST(IndexedConverter, BlendsArriveInTheBaseSpace) {
    gfxtest::TraceJob job;
    job.run("[/Indexed /DeviceRGB 2 <ff0000 00ff00 0000ff>] setcolorspace");
    job.trace.clear();
    const uint8_t indices[4] = {0, 2, 1, 9};
    // Each blend brings a colour of its own (the chain marks what it arranged on it).
    auto colour = [&] {
        static ColourRecord c;
        c = job.gs()->colour;
        return &c;
    };
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), indices, 4, 8, colour(), 0, nullptr, 8); }), 0);
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devRadialBlend(job.ctx(), indices, 2, 8, colour(), 0, nullptr, 0, 0, 0); }), 0);
    // The float form: start 0, one index a step.
    const float ramp[2] = {0, 1};
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), ramp, 3, 0, colour(), 0, nullptr, 8); }), 0);
    // An HSB form of one component is a plain ramp, held for its pad at both
    // ends: indices 0, 0, 1, 2 (and 0, 1, 2, 2 without the pad).
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), ramp, 4, 4, colour(), 1, nullptr, 8); }), 0);
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), ramp, 4, 5, colour(), 0, nullptr, 8); }), 0);
    const std::string blends = lines(job.trace, "linearblend") + "|" + lines(job.trace, "radialblend");
    EXPECT_EQ(blends,
              "linearblend count=4 format=8 bits=8 fam=0x3 data=ff00000000ff00ff000000ff"
              "|linearblend count=3 format=8 bits=8 fam=0x3 data=ff000000ff000000ff"
              "|linearblend count=4 format=8 bits=8 fam=0x3 data=ff0000ff000000ff000000ff"
              "|linearblend count=4 format=8 bits=8 fam=0x3 data=ff000000ff000000ff0000ff"
              "|radialblend count=2 format=8 fam=0x3 data=ff00000000ff")
        << job.trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

// The front device always hands the operation to its step: the blend goes
// down only when the step runs, whether it builds the table from the lookup
// string or finds the table already there.
TEST(IndexedConverter, TheFrontStepSendsTheOperationWithTheTableBuiltOrFound) {
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    job.run("[/Indexed /DeviceRGB 2 <ff0000 00ff00 0000ff>] setcolorspace");
    const uint8_t indices[3] = {2, 0, 1};
    for (const char* round : {"built", "found"}) {
        SCOPED_TRACE(round);
        ColourRecord c = job.gs()->colour;
        job.trace.clear();
        VmFrame* base = ctx->topFrame;
        EXPECT_EQ(devLinearBlend(ctx, indices, 3, 8, &c, 0, nullptr, 8), VM_PUSHED);
        EXPECT_EQ(lines(job.trace, "linearblend"), "");
        EXPECT_EQ(gfxtest::runFramesAbove(ctx, base), 0);
        EXPECT_EQ(lines(job.trace, "linearblend"), "linearblend count=3 format=8 bits=8 fam=0x3 data=0000ffff000000ff00")
            << job.trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

TEST(IndexedConverter, AnswersTheConversionQuestion) {
    gfxtest::TraceJob job;
    job.run("[/Indexed /DeviceRGB 1 <102030 405060>] setcolorspace");
    ASSERT_EQ(devInsertAt(job.ctx(), &kDevInd2Base, job.gs()->chain), 0);
    job.trace.clear();
    EXPECT_EQ(devControl(job.ctx(), 0x10105, nullptr, 0), 0);
    EXPECT_EQ(job.trace, "");  // answered, not passed on
    devControl(job.ctx(), 0x10106, nullptr, 0);
    EXPECT_NE(job.trace.find("control 0x10106"), std::string::npos) << job.trace;
    // Without a prepared table the plain converter refuses the image.
    job.run("gsave [/Indexed /DeviceRGB 1 {pop 0 0 0}] setcolorspace");
    ImageRecord r{};
    r.kind = 1;
    r.bitsPerComponent = 8;
    r.colour = &job.gs()->colour;
    r.width[0] = 1;
    r.rows[0] = 1;
    EXPECT_EQ(job.gs()->chain->desc->imageBegin(job.ctx(), &r, job.gs()->chain), E_undefined);
    devRemoveNode(job.ctx(), job.gs()->chain);
    job.run("grestore");
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

TEST(IndexedConverter, TheTableBlockSaysItsColourTablesArePrepared) {
    // hival 3 over RGB: 40 + m (hival + 9) bytes, the range copy aligned after the table.
    gfxtest::TraceJob job;
    job.run(image("[/Indexed /DeviceRGB 3 <102030 405060 708090 a0b0c0>]", 2, 8, "0003"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    ParamBlock* b = job.gs()->params;
    ASSERT_TRUE(b && (b->mask & 2u));
    EXPECT_EQ(gsParamEntry(b, 1)->size, 40 + 3 * (3 + 9));
    EXPECT_EQ(b->keep, 1u);
    // A table found is prepared as well.
    b->keep = 0;
    job.run("<</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [1 0 0 1 0 0]"
            " /DataSource <02>>> image");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(job.gs()->params->keep, 1u);
}

// Each entry's byte complemented, into 16-bit results; counts its calls.
int gConversions = 0;
int complement16(VmContext*, const uint8_t* entries, uint8_t* out, int32_t count, void*) {
    ++gConversions;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t w = uint16_t((255 - entries[i]) * 257);
        std::memcpy(out + 2 * i, &w, 2);
    }
    return 0;
}

TEST(IndexedConverter, PalettesAreConvertedOnce) {
    gfxtest::TraceJob job;
    job.run(image("[/Indexed /DeviceRGB 1 <102030 405060>]", 1, 8, "00"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    auto hexOf = [](const uint8_t* r, size_t bytes) {
        return gfxtest::hexBytes(std::vector<uint8_t>(r, r + bytes));
    };
    // No source: the indexed table of slot 1, copied.
    DevLookupConversion copy{nullptr, nullptr, 3, 8, nullptr, nullptr};
    ASSERT_EQ(devConvertLookup(job.ctx(), &copy), 0);
    EXPECT_EQ(hexOf(copy.result, 10), "02000000102030405060");
    memFree(job.ctx(), copy.result);
    // A counted source through the callback, once for every entry.
    const uint8_t source[7] = {3, 0, 0, 0, 0x00, 0x80, 0xff};
    gConversions = 0;
    DevLookupConversion deep{source, nullptr, 1, 16, complement16, nullptr};
    ASSERT_EQ(devConvertLookup(job.ctx(), &deep), 0);
    EXPECT_EQ(gConversions, 1);
    uint16_t w[3];
    std::memcpy(w, deep.result + 4, 6);
    EXPECT_EQ(w[0], 65535);
    EXPECT_EQ(w[1], 127 * 257);
    EXPECT_EQ(w[2], 0);
    memFree(job.ctx(), deep.result);
    // Counts and depths from a document are checked before anything is made.
    const uint8_t huge[4] = {0x71, 0x11, 0x01, 0x00};  // 70001 entries
    const uint8_t negative[4] = {0xff, 0xff, 0xff, 0xff};
    for (DevLookupConversion bad : {DevLookupConversion{huge, nullptr, 1, 8, nullptr, nullptr},
                                    DevLookupConversion{negative, nullptr, 1, 8, nullptr, nullptr},
                                    DevLookupConversion{source, nullptr, 1, 12, nullptr, nullptr}}) {
        EXPECT_EQ(devConvertLookup(job.ctx(), &bad), E_rangecheck);
        EXPECT_EQ(bad.result, nullptr);
    }
}

}  // namespace
