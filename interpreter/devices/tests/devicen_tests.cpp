// The DeviceN converters: images whose colorants the device cannot all
// render arrive in the alternate space through a selection, a process pick
// or the transform's values at the corners of the unit cube.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "blendpaint.h"
#include "colourops.h"
#include "devices.h"
#include "gfxtest.h"
#include "sepconvert.h"

namespace {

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

std::string image(const std::string& space, int n, int width, const std::string& data, std::string decode = "") {
    if (decode.empty())
        for (int i = 0; i < n; ++i) decode += "0 1 ";
    return space + " setcolorspace <</ImageType 1 /Width " + std::to_string(width) +
           " /Height 1 /BitsPerComponent 8 /Decode [" + decode + "] /ImageMatrix [" + std::to_string(width) +
           " 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

// Nobody objects to the process pick.
int noObjection(gfxtest::TraceJob*, int code, void*, size_t) { return code == 51 ? VM_NOTHANDLED : 0; }

// A device that renders gray, RGB and separations it does not list: process
// CMYK and every spot colorant are missing.
struct Missing : gfxtest::TraceJob {
    Missing() : gfxtest::TraceJob(0, 0x13) { extraControl = noObjection; }
};

TEST(DeviceNConverter, SamplesArriveInTheAlternateSpace) {
    struct C {
        std::string code;
        const char* data;
    };
    const C cases[] = {
        // {exch} leaves names: a selection of inputs 0, 2, 1.
        {image("[/DeviceN [/A /B /C] /DeviceRGB {exch}]", 3, 2, "102030ff0080"), "103020ff8000"},
        // A constant transform: the corners, every sample 128.
        {image("[/DeviceN [/A /B] /DeviceGray {pop pop 0.5}]", 2, 2, "00ffff00"), "8080"},
        // Interpolation between the corners: (a + b) / 2, and (a + b + c) / 3 with inputs at 0, 1 and between.
        {image("[/DeviceN [/A /B] /DeviceGray {add 2 div}]", 2, 3, "0000ff00ffff"), "0080ff"},
        {image("[/DeviceN [/A /B /C] /DeviceGray {add add 3 div}]", 3, 3, "80ff00ff80ff333333"), "80d533"},
        // The process colorants picked by name: C = input 1, M = 0, Y = 3, K = 2.
        {image("[/DeviceN [/Magenta /Cyan /Black /Yellow] /DeviceCMYK {pop pop pop pop 0 0 0 0}]", 4, 1, "11223344"),
         "22114433"},
        // No Black among them: K is 0.
        {image("[/DeviceN [/Cyan /Magenta /Yellow /Red] /DeviceCMYK {pop pop pop pop 0 0 0 0}]", 4, 1, "11223344"),
         "11223300"},
        // A Decode on a selection applies to the selected input.
        {image("[/DeviceN [/A /B /C] /DeviceRGB {exch}]", 3, 1, "ff00ff", "1 0 0 1 0 0.5"), "008000"},
        // An Indexed space over DeviceN, hival 3: its 4 palette entries converted.
        {image("[/Indexed [/DeviceN [/A /B] /DeviceGray {add 2 div}] 3 <0000ff0000ffffff>]", 1, 4, "00010203",
               "0 255"),
         "008080ff"},
    };
    Missing job;
    for (const C& c : cases) {
        job.job().messages.clear();
        const std::string trace = job.run("1 2 3 " + c.code + " /depth count def clear");
        EXPECT_EQ(job.lastError(), "") << c.code << job.job().messages;
        EXPECT_EQ(dataOf(trace), c.data) << c.code << "\n" << trace;
        const size_t begin = trace.find("imagebegin");
        ASSERT_NE(begin, std::string::npos) << trace;
        const std::string line = trace.substr(begin, trace.find('\n', begin) - begin);
        EXPECT_EQ(line.find("DeviceN"), std::string::npos) << line;
        EXPECT_EQ(line.find("Indexed"), std::string::npos) << line;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.code;
        // The symbolic run's stacks were restored.
        EXPECT_EQ(job.eval("depth"), "4") << c.code;  // 1 2 3 and /depth
    }
}

std::string lines(const std::string& trace, const char* kind) { return gfxtest::traceLines(trace, kind); }

// Cyan to blue: magenta ink rises from 0 to 1 in five steps.
const float kCyanToBlue[8] = {1, 0, 0, 0.25f, 0, 0, 0, 0};
int gHsbFormat = 3;
// "_hsb": the ramp in the current colour, from inside the execution loop.
int hostHsb(VmContext* ctx, VmOperator*) {
    return devLinearBlend(ctx, kCyanToBlue, 5, gHsbFormat, &gsCurrent(ctx)->colour, 1, nullptr, 8);
}

// Every HSB form of four tints, held for its pad or not, arrives in the
// alternate as the CMYK ramp the blend sample generator makes of it (the
// selection hands the tints on as they are); as the first operation in the
// space too, when the front converter keeps the blend while it prepares.
TEST(DeviceNConverter, HsbBlendsArriveAsTheirUnpackedRamp) {
    Missing job;
    // An image prepares the conversion; the blends then run no procedure.
    job.run(image("[/DeviceN [/A /B /C /D] /DeviceCMYK {}]", 4, 1, "00000000"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    const float* cyanToBlue = kCyanToBlue;
    ColourRecord cmyk{};
    cmyk.family = FAM_CMYK;
    for (const int format : {BLEND_HSB_DOWN, BLEND_HSB_DOWN_HELD, BLEND_HSB_UP, BLEND_HSB_UP_HELD}) {
        SCOPED_TRACE("format " + std::to_string(format));
        int made = 5;
        const uint8_t* unpacked = nullptr;
        bool owned = false;
        ASSERT_EQ(colourConvertSamples(job.ctx(), cyanToBlue, format, &cmyk, &made, 1, &unpacked, &owned, nullptr, 8), 0);
        ASSERT_EQ(made, 5);
        std::string want = "linearblend count=5 format=8 bits=8 fam=0x4 data=";
        for (int i = 0; i < 20; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", unpacked[i]);
            want += hex;
        }
        if (owned) memFree(job.ctx(), const_cast<uint8_t*>(unpacked));
        ColourRecord colour = job.gs()->colour;
        job.trace.clear();
        EXPECT_EQ(devLinearBlend(job.ctx(), cyanToBlue, 5, format, &colour, 1, nullptr, 8), 0);
        EXPECT_EQ(lines(job.trace, "linearblend"), want) << job.trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
        Missing fresh;
        ASSERT_EQ(vmDefineHostOperator(fresh.ctx(), "_hsb", hostHsb, 0), 0);
        gHsbFormat = format;
        fresh.run("[/DeviceN [/A /B /C /D] /DeviceCMYK {}] setcolorspace");
        fresh.trace.clear();
        fresh.run("_hsb");
        EXPECT_EQ(fresh.lastError(), "") << fresh.job().messages;
        EXPECT_EQ(lines(fresh.trace, "linearblend"), want) << fresh.trace;
    }
}

TEST(DeviceNConverter, TheSymbolicRunLeavesTheStacksAsTheyWere) {
    // A transform that opens a dictionary and fails, or leaves extra results.
    Missing job;
    for (const char* proc : {"{dup type /nametype eq {1 dict begin add} {pop pop pop 0 0 0} ifelse}",
                             "{dup type /nametype eq {1 dict begin exch} {pop pop pop 0 0 0} ifelse}",
                             "{dup type /nametype eq {exch 0} {pop pop pop 0 0 0} ifelse}"}) {
        job.run("/before countdictstack def 7 " +
                image(std::string("[/DeviceN [/A /B /C] /DeviceRGB ") + proc + "]", 3, 1, "000000") +
                " /dd countdictstack before sub def /cc count def clear");
        EXPECT_EQ(job.lastError(), "") << proc << job.job().messages;
        // The dictionary stack as before; on the operand stack 7 and /cc.
        EXPECT_EQ(job.eval("dd cc"), "0 2") << proc;
    }
}

TEST(DeviceNConverter, ConversionIsPreparedOncePerSpace) {
    Missing job;
    const std::string img = " <</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1]"
                            " /ImageMatrix [1 0 0 1 0 0] /DataSource <0000>>> image ";
    // setcolorspace's call, one symbolic run, four corners; a second image runs none.
    EXPECT_EQ(job.eval("/n 0 def [/DeviceN [/A /B] /DeviceGray {/n n 1 add def pop pop 0.5}] setcolorspace" + img +
                       img + "n"),
              "6");
    EXPECT_EQ(job.lastError(), "");
}

TEST(DeviceNConverter, TooManyColorantsForCorners) {
    std::string names, decode;
    for (int i = 0; i < 32; ++i) {
        names += "/S" + std::to_string(i) + " ";
        decode += "0 1 ";
    }
    Missing job;
    job.run("[/DeviceN [" + names + "] /DeviceGray {32 {pop} repeat 0.5}] setcolorspace"
            " <</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /Decode [" + decode +
            "] /ImageMatrix [1 0 0 1 0 0] /DataSource <" + std::string(64, '0') + ">>> image");
    EXPECT_EQ(job.lastError(), "limitcheck");
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

int byteOf(double v) { return int(std::floor(std::min(1.0, std::max(0.0, v)) * 255 + 0.5)); }

std::string hex(std::initializer_list<int> bytes) {
    std::string s;
    char b[4];
    for (int x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

TEST(DeviceNConverter, NativeFunctionsAreEvaluatedAsTheyAre) {
    // Transforms the corners would flatten: a calculator squaring its inputs and
    // a sampled function peaking in the middle.
    // As a reader makes them: the function dictionary itself in the procedure.
    const std::string calculator =
        "[<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] "
        "/DataSource {dup mul exch dup mul exch 2 copy add 2 div} >> /execfunction cvx] cvx";
    const std::string sampled = "[<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [3] /BitsPerSample 8 "
                                "/DataSource <00ff00> >> /execfunction cvx] cvx";
    const double a = 128 / 255.0, half = 2 - 2 * a;
    struct C {
        std::string code, data;
    };
    const C cases[] = {
        {image("[/DeviceN [/A /B] /DeviceRGB " + calculator + "]", 2, 2, "80ff0000"),
         hex({byteOf(a * a), 255, byteOf((a * a + 1) / 2), 0, 0, 0})},
        {image("[/DeviceN [/A] /DeviceGray " + sampled + "]", 1, 3, "0080ff"), hex({0, byteOf(half), 0})},
        // Under an Indexed space: the palette through the function.
        {image("[/Indexed [/DeviceN [/A] /DeviceGray " + sampled + "] 2 <0080ff>]", 1, 4, "02010000", "0 255"),
         hex({0, byteOf(half), 0, 0})},
        // 16-bit samples are converted at 16 bits (and reduced for this device): 0x8000 squared is 0x4001.
        {"[/DeviceN [/A /B] /DeviceRGB " + calculator + "] setcolorspace <</ImageType 1 /Width 1 /Height 1 "
         "/BitsPerComponent 16 /Decode [0 1 0 1] /ImageMatrix [1 0 0 1 0 0] /DataSource <8000ffff>>> image",
         "40ffa0"},
    };
    Missing job;
    for (const C& c : cases) {
        const std::string trace = job.run(c.code);
        EXPECT_EQ(job.lastError(), "") << c.code << job.job().messages;
        EXPECT_EQ(dataOf(trace), c.data) << c.code << "\n" << trace;
    }
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

TEST(DeviceNConverter, OutputsGoOverARangedAlternate) {
    // A Lab alternate: L = 100 t with a = b = 0 arrives as bytes over the range,
    // from the native function and from the corners alike.
    const std::string lab = "[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] /WhitePoint [0.9505 1 1.089] >>]";
    for (const std::string& proc :
         {std::string("[<< /FunctionType 4 /Domain [0 1] /Range [0 100 -128 127 -128 127] /DataSource {100 mul 0 0} >> "
                      "/execfunction cvx] cvx"),
          std::string("{100 mul 0 0}")}) {
        Missing job;
        // The CIE conversion below passes the samples through as they come.
        for (const char* n : {"@frontcie2base", "@cie2base"})
            ASSERT_EQ(devRegisterDescriptor(job.ctx(), n, &kDevDomPassThrough2Base), 0);
        job.run("<</ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop}"
                " {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}]>> setcolorrendering");
        const std::string trace = job.run(image("[/DeviceN [/A] " + lab + " " + proc + "]", 1, 2, "00ff"));
        EXPECT_EQ(job.lastError(), "") << proc << job.job().messages;
        EXPECT_EQ(dataOf(trace), "008080ff8080") << proc << "\n" << trace;
    }
}

TEST(DeviceNConverter, OverprintSimulationIsToldOfTheColour) {
    Missing job;
    const std::string img = "[/DeviceN [/A /B] /DeviceGray {add 2 div}] setcolorspace <</ImageType 1 /Width 1 "
                            "/Height 2 /BitsPerComponent 8 /Decode [0 1 0 1] /ImageMatrix [1 0 0 2 0 0] "
                            "/DataSource <ff000000>>> image";
    std::string trace = job.run(img);
    EXPECT_EQ(trace.find("control 0x10a0f"), std::string::npos) << trace;
    job.run("<</SimulateOverprint true>> setuserparams true setoverprint");
    trace = job.run(img);
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    // Once, before the image, which arrives marked as announced with the channels it leaves alone.
    const size_t notice = trace.find("control 0x10a0f"), begin = trace.find("imagebegin");
    ASSERT_NE(notice, std::string::npos) << trace;
    EXPECT_LT(notice, begin) << trace;
    EXPECT_EQ(trace.find("control 0x10a0f", notice + 1), std::string::npos) << trace;
    const size_t fam = trace.find("fam=0x", begin);
    ASSERT_NE(fam, std::string::npos);
    const uint32_t family = uint32_t(std::stoul(trace.substr(fam + 6, 8), nullptr, 16));
    EXPECT_NE(family & FAM_OVERPRINT_CHANNELS, 0u) << trace;
    EXPECT_NE(family & 0x1080000u, 0u) << trace;  // spot colorants: the process channels are left alone
    EXPECT_EQ(dataOf(trace), "80|00") << trace;
}

}  // namespace

// Both converters open with a private state of their own; the front's goes
// with its node, and "@dn2base" passes no image end for an image it never began.
TEST(DeviceNConverter, BothConvertersOpenWithAPrivateState) {
    EXPECT_EQ(kDevFrontDn2Base.open, kDevDn2Base.open);
    for (const DeviceDescriptor* d : {&kDevDn2Base, &kDevFrontDn2Base}) {
        SCOPED_TRACE(d->name);
        gfxtest::TraceJob job;
        ASSERT_EQ(devInsertAt(job.ctx(), d, job.gs()->chain), 0);
        DeviceNode* node = job.gs()->chain;
        ASSERT_STREQ(node->desc->name, d->name);
        EXPECT_NE(node->priv, nullptr);
        ASSERT_NE(d->close, nullptr);
        job.trace.clear();
        if (d == &kDevDn2Base) {
            EXPECT_EQ(d->imageEnd(job.ctx(), node), 0);
            EXPECT_EQ(job.trace.find("imageend"), std::string::npos) << job.trace;
        } else {
            // The empty close leaves the state to the chain, which frees it with the node.
            EXPECT_EQ(d->close(job.ctx(), node), 0);
            EXPECT_NE(node->priv, nullptr);
            EXPECT_EQ(devSetColourSpaceObject(job.ctx(), 0, VM_NULL), 0);
        }
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

// A selection over a ranged alternate: the selected tints are the alternate's
// components themselves, so they go down with unit decode pairs, not over the range
// (which would make a tint of 1 an L of 100).
std::string gDecodeBelow;
int decodeProbe(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    gDecodeBelow.clear();
    for (int i = 0; image->decode && i < 2 * image->components; ++i)
        gDecodeBelow += (i ? " " : "") + std::to_string(int(image->decode[i]));
    return devForwardImageBegin(ctx, image, node->next);
}

TEST(DeviceNConverter, ASelectionOverARangedAlternateKeepsItsTints) {
    const std::string lab = "[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] /WhitePoint [0.9505 1 1.089] >>]";
    DeviceDescriptor probe = kDevDomPassThrough2Base;
    probe.imageBegin = decodeProbe;
    struct C {
        const char* proc;
        const char* data;
        const char* decode;
    };
    const C cases[] = {
        {"{}", "ff8000", "0 1 0 1 0 1"},
        // The corners go over the range: L = 100 t, a = b = 0.
        {"{pop pop 100 mul 0 0}", "ff8080", "0 100 -128 255 -128 255"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.proc);
        Missing job;
        for (const char* n : {"@frontcie2base", "@cie2base"})
            ASSERT_EQ(devRegisterDescriptor(job.ctx(), n, &probe), 0);
        job.run("<</ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop}"
                " {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}]>> setcolorrendering");
        gDecodeBelow = "none";
        const std::string trace =
            job.run(image("[/DeviceN [/A /B /C] " + lab + " " + c.proc + "]", 3, 1, "ff8000"));
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        EXPECT_EQ(dataOf(trace), c.data) << trace;
        EXPECT_EQ(gDecodeBelow, c.decode);
    }
}

// An Indexed image over DeviceN goes to "@dn2base" with its palette, which is
// converted once; the Indexed converter, which would expand the indices into
// DeviceN samples first, is never asked (a stand-in under its name refuses).
std::string gIndexedAsked;
int refuseIndexed(VmContext*, ImageRecord*, DeviceNode*) {
    gIndexedAsked += "asked ";
    return E_unregistered;
}

TEST(DeviceNConverter, AnIndexedImageConvertsItsPaletteOnce) {
    struct C {
        std::string code;
        const char* data;
    };
    const std::string gray = "[/DeviceN [/A /B] /DeviceGray {add 2 div}]";
    const C cases[] = {
        // hival 3: the 4 entries through the corners.
        {image("[/Indexed " + gray + " 3 <0000ff0000ffffff>]", 1, 4, "00010203", "0 255"), "008080ff"},
        // The index's Decode picks the entry: [3 -252] reverses them.
        {image("[/Indexed " + gray + " 3 <0000ff0000ffffff>]", 1, 4, "00010203", "3 -252"), "ff808000"},
        // Indices beyond hival take the last entry.
        {image("[/Indexed " + gray + " 1 <0000ffff>]", 1, 3, "000107", "0 255"), "00ffff"},
        // A palette from a lookup procedure, run in frames before the conversion.
        {image("[/Indexed " + gray + " 1 {dup}]", 1, 2, "0100", "0 255"), "ff00"},
        // A selection over a palette: {exch} takes inputs 0, 2, 1.
        {image("[/Indexed [/DeviceN [/A /B /C] /DeviceRGB {exch}] 1 <102030ff0080>]", 1, 2, "0100", "0 255"),
         "ff8000103020"},
        // 16-bit indices through a selection: 16-bit outputs, reduced for this device.
        {"[/Indexed [/DeviceN [/A /B /C] /DeviceRGB {exch}] 1 <102030ff0080>] setcolorspace <</ImageType 1 "
         "/Width 2 /Height 1 /BitsPerComponent 16 /Decode [0 65535] /ImageMatrix [2 0 0 1 0 0] "
         "/DataSource <00000100>>> image",
         "103020ff8000"},
    };
    Missing job;
    DeviceDescriptor standIn{};
    standIn.name = "@frontind2base";
    standIn.imageBegin = refuseIndexed;
    ASSERT_EQ(devRegisterDescriptor(job.ctx(), "@frontind2base", &standIn), 0);
    ASSERT_EQ(devRegisterDescriptor(job.ctx(), "@ind2base", &standIn), 0);
    for (const C& c : cases) {
        SCOPED_TRACE(c.code);
        gIndexedAsked.clear();
        // Each case in a space of its own.
        const std::string trace = job.run("gsave " + c.code + " grestore");
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        EXPECT_EQ(gIndexedAsked, "");
        EXPECT_EQ(dataOf(trace), c.data) << trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

// A device below that answers "not handled" (10) at image begin has not
// taken the image: the converter leaves and no rows or image end follow,
// as when that device is asked directly.
int notHandledBegin(VmContext*, ImageRecord*, DeviceNode*) { return VM_NOTHANDLED; }

TEST(DeviceNConverter, AnImageNotTakenBelowGetsNoRows) {
    Missing job;
    DeviceDescriptor below{};
    below.name = "nothandled";
    below.imageBegin = notHandledBegin;
    ASSERT_EQ(devPush(job.ctx(), &below), 0);
    for (const char* space : {"[/DeviceN [/A /B] /DeviceGray {add 2 div}]",
                              "[/Indexed [/DeviceN [/A /B] /DeviceGray {add 2 div}] 1 <0000ffff>]"}) {
        SCOPED_TRACE(space);
        const int n = std::string(space).find("Indexed") != std::string::npos ? 1 : 2;
        const std::string trace = job.run(image(space, n, 2, n == 1 ? "0001" : "0000ffff"));
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        EXPECT_EQ(lines(trace, "image"), "") << trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "nothandled");
        EXPECT_STREQ(job.gs()->chain->next->desc->name, "@record");
    }
}

// Over a CIE-based alternate, the devices below convert the converted rows by
// the alternate's own dictionary: the same bytes as an image in that space
// with the samples the selection picks.
TEST(DeviceNConverter, ACieAlternateIsConvertedByItsOwnDictionary) {
    const std::string abc = "[/CIEBasedABC << /WhitePoint [0.9642 1 0.8249] /DecodeABC [{dup mul} {} {0.5 mul}] >>]";
    const std::string crd =
        "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] /TransformPQR [{5 1 roll pop pop pop pop} "
        "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] /EncodeABC [{0.9 mul} {} {0.5 mul 0.25 add}] >> "
        "setcolorrendering ";
    Missing job;
    const std::string viaDeviceN = job.run(crd + image("[/DeviceN [/A /B /C] " + abc + " {exch}]", 3, 2, "2040c0ff8010"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    const std::string direct = job.run(crd + image(abc, 3, 2, "20c040ff1080"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_FALSE(dataOf(direct).empty());
    EXPECT_EQ(dataOf(viaDeviceN), dataOf(direct)) << viaDeviceN << "\n" << direct;
}

// The same over an Indexed space, at 8 and 16 bits: the palette's entries in
// the alternate are the samples the CIE conversion below takes.
TEST(DeviceNConverter, AnIndexedImageOverACieAlternateIsConvertedByItsDictionary) {
    const std::string abc = "[/CIEBasedABC << /WhitePoint [0.9642 1 0.8249] /DecodeABC [{dup mul} {} {0.5 mul}] >>]";
    const std::string crd =
        "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] /TransformPQR [{5 1 roll pop pop pop pop} "
        "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] /EncodeABC [{0.9 mul} {} {0.5 mul 0.25 add}] >> "
        "setcolorrendering ";
    auto picture = [](const std::string& space, int bits, int components, const std::string& data,
                      const std::string& decode) {
        return space + " setcolorspace <</ImageType 1 /Width 3 /Height 1 /BitsPerComponent " + std::to_string(bits) +
               " /Decode [" + decode + "] /ImageMatrix [3 0 0 1 0 0] /DataSource <" + data + ">>> image";
    };
    const std::string indexed = "[/Indexed [/DeviceN [/A /B /C] " + abc + " {exch}] 2 <2040c0ff80100080ff>]";
    Missing job;
    const std::string direct = job.run(crd + picture(abc, 8, 3, "20c040ff108000ff80", "0 1 0 1 0 1"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const std::string data = bits == 8 ? "000102" : "000000010002";
        const std::string viaIndexed =
            job.run(crd + picture(indexed, bits, 1, data, bits == 8 ? "0 255" : "0 65535"));
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        EXPECT_FALSE(dataOf(direct).empty());
        EXPECT_EQ(dataOf(viaIndexed), dataOf(direct)) << viaIndexed << "\n" << direct;
    }
}
