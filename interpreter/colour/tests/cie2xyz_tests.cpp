// The CIE-to-XYZ converters: images and blends in CIE-based spaces run from
// PostScript into the recording device and arrive as halved XYZ.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "ciestages.h"
#include "colourops.h"
#include "devices.h"
#include "gfxtest.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmnames.h"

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

// Sets the space and asks for XYZ, as colour management does.
void setXyzSpace(gfxtest::TraceJob& job, const std::string& space) {
    job.run("<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] /TransformPQR [{5 1 roll pop pop pop pop} "
            "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> setcolorrendering " + space + " setcolorspace");
    EXPECT_EQ(job.lastError(), "") << space;
    job.gs()->colour.profileIndex = 1;
}

std::string image(int width, int bpc, int components, const std::string& data, const std::string& extra = "") {
    std::string decode = " /Decode [";
    for (int i = 0; i < components; ++i) decode += "0 1 ";
    decode += "]";
    return "<</ImageType 1 /Width " + std::to_string(width) + " /Height 1 /BitsPerComponent " + std::to_string(bpc) +
           (extra.find("/Decode") == std::string::npos ? decode : "") + " " + extra + " /ImageMatrix [" +
           std::to_string(width) + " 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

const char* kXyzD50 = "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /RangeABC [0 0.9642 0 1 0 0.8249]>>]";

TEST(CieXyzConverter, ImagesArriveAsHalvedXyz) {
    gfxtest::TraceJob job;
    setXyzSpace(job, kXyzD50);
    const std::string trace = job.run("/n 0 def " + image(2, 8, 3, "ffffff000000", "/Decode [0 0.9642 0 1 0 0.8249]"));
    EXPECT_EQ(job.lastError(), "") << trace << job.job().messages;
    // The D50 white unchanged, halved: Y = 1 is 128.
    char want[32];
    std::snprintf(want, sizeof want, "%02x80%02x000000", int(0.9642 / 2 * 255 + 0.5), int(0.8249 / 2 * 255 + 0.5));
    EXPECT_EQ(dataOf(trace), want) << trace;
    EXPECT_NE(trace.find("imagebegin"), std::string::npos);
    EXPECT_NE(trace.find("bpc=8"), std::string::npos) << trace;
}

bool chainHas(gfxtest::TraceJob& job, const char* name) {
    for (DeviceNode* n = job.gs()->chain; n && n->desc; n = n->next)
        if (n->desc->name && std::string(n->desc->name) == name) return true;
    return false;
}

// A Lab space written out: the ABC decodes are the Lab formulas, the LMN decodes the cube.
const std::string kLabCounted =
    "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /RangeABC [0 100 -128 127 -128 127] "
    "/DecodeABC [{/n n 1 add def 16 add 116 div} {500 div} {200 div}] /MatrixABC [1 1 1 1 0 0 0 0 -1] "
    "/DecodeLMN [{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.9642 mul} "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse} "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.8249 mul}]>>]";

void labReference(double l, double a, double b, int* out) {
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    const auto inv = [](double f) { return f >= 6.0 / 29 ? f * f * f : 108.0 / 841 * (f - 4.0 / 29); };
    const double xyz[3] = {0.9642 * inv(fx), inv(fy), 0.8249 * inv(fz)};
    for (int i = 0; i < 3; ++i) out[i] = int(std::min(1.0, std::max(0.0, xyz[i] / 2)) * 255 + 0.5);
}

TEST(CieXyzConverter, LabRowsAgreeAndTheStagesServeLaterImages) {
    gfxtest::TraceJob job;
    // The parameter block alone: the warp cache would serve the later spaces too.
    job.run("/n 0 def <</DisableCIEWarpCache true>> setuserparams");
    setXyzSpace(job, kLabCounted);
    const int first = std::stoi(job.eval("n"));
    const std::string samples = "ff8080008080806040c0a0ff20e010";
    const std::string labDecode = "/Decode [0 100 -128 127 -128 127]";
    const std::string trace = job.run("/n 0 def " + image(5, 8, 3, samples, labDecode));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    // The L* decode ran over the grid once; the Lab formulas left no table data.
    EXPECT_EQ(job.eval("n"), "256");
    ParamBlock* b = job.gs()->params;
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->entries[4], nullptr);
    EXPECT_LT(reinterpret_cast<ParamEntry*>(b->entries[4])->size, 400);
    ASSERT_NE(b->entries[3], nullptr);
    EXPECT_LT(reinterpret_cast<ParamEntry*>(b->entries[3])->size, 16);  // no DEF stage
    const std::string got = dataOf(trace);
    ASSERT_EQ(got.size(), 30u) << trace;
    for (int x = 0; x < 5; ++x) {
        const int l = std::stoi(samples.substr(6 * x, 2), nullptr, 16), a = std::stoi(samples.substr(6 * x + 2, 2), nullptr, 16),
                  bb = std::stoi(samples.substr(6 * x + 4, 2), nullptr, 16);
        int want[3];
        labReference(l * 100.0 / 255, -128 + a * 255.0 / 255, -128 + bb * 255.0 / 255, want);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(std::stoi(got.substr(6 * x + 2 * i, 2), nullptr, 16), want[i], 1) << x << " " << i;
    }
    EXPECT_FALSE(chainHas(job, "@cie2xyz"));
    EXPECT_FALSE(chainHas(job, "@frontcie2xyz"));
    // A second image, and one after a grestore of stages made inside a gsave, run no procedure.
    job.run("/n 0 def " + image(1, 8, 3, "102030", labDecode));
    EXPECT_EQ(job.eval("n"), "0");
    job.run("/n 0 def 0 setgray");
    setXyzSpace(job, kLabCounted);
    job.run("/n 0 def gsave " + image(1, 8, 3, "102030", labDecode) + " grestore");
    EXPECT_EQ(job.eval("n"), "256");
    job.gs()->colour.profileIndex = 1;
    const std::string again = job.run("/n 0 def " + image(1, 8, 3, "102030", labDecode));
    EXPECT_EQ(job.eval("n"), "0") << first;
    EXPECT_NE(dataOf(again), "");
}

TEST(CieXyzConverter, ProcedureResultErrorsEndTheImage) {
    const struct {
        const char* decode;
        const char* error;
    } cases[] = {
        // Only the grid's upper samples fail: setting the space runs the procedure at 0.
        {"{dup 0.5 gt {pop} if}", "stackunderflow"},
        {"{dup 0.5 gt {pop (x)} if}", "typecheck"},
        {"{dup 0.5 gt {pop pop 1} if}", "stackunderflow"},  // a result taken from below its argument
    };
    for (const auto& c : cases) {
        gfxtest::TraceJob job;
        setXyzSpace(job, std::string("[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /DecodeABC [{} ") + c.decode +
                             " {}]>>]");
        const std::string trace = job.run("7 " + image(1, 8, 3, "102030"));
        EXPECT_EQ(job.lastError(), c.error) << c.decode;
        EXPECT_EQ(dataOf(trace), "") << c.decode;
        EXPECT_FALSE(chainHas(job, "@cie2xyz")) << c.decode;
        // The failed compilation leaves no stages: the next try runs the procedures again.
        ParamBlock* b = job.gs()->params;
        if (b) { EXPECT_NE(b->mask & 0x38u, 0x38u) << c.decode; }
    }
}

TEST(CieXyzConverter, DepthsPalettesAndHostileImages) {
    const std::string d50 = kXyzD50;
    const std::string unitDecode = "/Decode [0 0.9642 0 1 0 0.8249]";
    char white[16];
    std::snprintf(white, sizeof white, "%02x80%02x", int(0.9642 / 2 * 255 + 0.5), int(0.8249 / 2 * 255 + 0.5));
    const struct {
        std::string space, code, data, error;
    } cases[] = {
        // 4-bit and 1-bit samples reach the same white as 8-bit 255.
        {d50, image(1, 4, 3, "fff0", unitDecode), white, ""},
        {d50, image(1, 1, 3, "e0", unitDecode), white, ""},
        // 16-bit samples with a Decode: 65535 is the white, 16-bit output stays 8 bits here.
        {d50, image(1, 16, 3, "ffffffffffff", unitDecode), white, ""},
        // An Indexed image over the space: the palette arrives converted, every sample from the cache.
        {"[/Indexed " + d50 + " 1 <ffffff000000>]", "<</ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 "
                                                    "/Decode [0 255] /ImageMatrix [3 0 0 1 0 0] /DataSource <000100>>> image",
         std::string(white) + "000000" + white, ""},
        // No rows, and a row far shorter than the width: nothing read beyond it.
        {d50, image(1, 8, 3, "", unitDecode), "", ""},
        {d50, "<</ImageType 1 /Width 100000 /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
              "/ImageMatrix [1 0 0 1 0 0] /DataSource <ffffff>>> image", "", "*"},
    };
    for (const auto& c : cases) {
        gfxtest::TraceJob job;
        setXyzSpace(job, c.space);
        const std::string trace = job.run(c.code);
        if (c.error != "*") {
            EXPECT_EQ(job.lastError(), c.error) << c.code << job.job().messages;
            EXPECT_EQ(dataOf(trace).substr(0, c.data.size()), c.data) << c.code << "\n" << trace;
        }
        EXPECT_FALSE(chainHas(job, "@cie2xyz")) << c.code;
        EXPECT_FALSE(chainHas(job, "@frontind2base")) << c.code;
    }
}

VmArray* warpCache(gfxtest::TraceJob& job) {
    const VmValue name = nameIntern(job.ctx(), "$CIEWarpCache", 13);
    const VmValue a = dictGet(job.ctx(), job.ctx()->g->systemdict, name);
    return vmIsType(a, VT_ARRAY) ? vmArr(a) : nullptr;
}

TEST(CieXyzConverter, TheWarpCacheServesASpaceWhoseStagesWereDropped) {
    gfxtest::TraceJob job;
    job.run("/n 0 def /lab " + kLabCounted + " def");
    setXyzSpace(job, "lab");
    const std::string img = image(1, 8, 3, "ff8080", "/Decode [0 100 -128 127 -128 127]");
    const auto convertInside = [&](const std::string& before) {
        job.run(before + " gsave lab setcolorspace");
        job.gs()->colour.profileIndex = 1;
        const std::string trace = job.run("/n 0 def " + img + " grestore");
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        return dataOf(trace);
    };
    const std::string first = convertInside("");
    EXPECT_EQ(job.eval("n"), "256");
    VmArray* cache = warpCache(job);
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(cache->h.length, 10);
    EXPECT_TRUE(vmIsType(cache->elems[0], VT_STRING));
    // The grestore dropped the stages; the cache serves them without a procedure call.
    EXPECT_EQ(convertInside("0 setgray"), first);
    EXPECT_EQ(job.eval("n"), "0");

    // Disabled, the cache is neither read nor written.
    const VmValue key = cache->elems[0];
    EXPECT_EQ(convertInside("<</DisableCIEWarpCache true>> setuserparams 0 setgray"), first);
    EXPECT_EQ(job.eval("n"), "256");
    EXPECT_EQ(warpCache(job)->elems[0], key);
    job.run("<</DisableCIEWarpCache false>> setuserparams");

    // Stage bytes that would read past their end are refused, not used.
    VmString* abc = vmStr(cache->elems[3]);
    ASSERT_GT(abc->h.length, 16);
    int32_t* curveOffset = reinterpret_cast<int32_t*>(abc->chars + offsetof(CieStage, curves) + offsetof(CieCurve, dataOffset));
    const int32_t kept = curveOffset[0];
    int32_t* kind = reinterpret_cast<int32_t*>(abc->chars + offsetof(CieStage, curves));
    const int32_t keptKind = kind[0];
    kind[0] = CIE_CURVE_TABLE;
    curveOffset[0] = 1 << 20;
    job.run("0 setgray gsave lab setcolorspace");
    job.gs()->colour.profileIndex = 1;
    job.run(img + " grestore");
    EXPECT_EQ(job.lastError(), "typecheck");
    curveOffset[0] = kept;
    kind[0] = keptKind;

    // A cache array of the wrong length is typecheck when the result is stored.
    VmArray* shortArray = vmNewArray(job.ctx(), 3, 8);
    for (int i = 0; i < 3; ++i) shortArray->elems[i] = VM_NULL;
    dictPutRaw(job.ctx(), job.ctx()->g->systemdict, nameIntern(job.ctx(), "$CIEWarpCache", 13), vmVal(shortArray));
    job.run("0 setgray gsave lab setcolorspace");
    job.gs()->colour.profileIndex = 1;
    job.run(img + " grestore");
    EXPECT_EQ(job.lastError(), "typecheck");
}


// CIEBasedA through its table of 258 entries: entry j holds the halved XYZ of
// A = minimum + clamp((j - 1) / 255) x width, so an 8-bit sample s over the
// whole RangeA falls on entry s + 1.
TEST(CieXyzConverter, CieBasedAGoesThroughItsTable) {
    const struct {
        const char* name;
        std::string space;
        double lo, hi;
        double (*decodeA)(double);
        float white[3];
    } cases[] = {
        {"L* over [0 100]",
         "[/CIEBasedA <</WhitePoint [0.9642 1 0.8249] /RangeA [0 100] /DecodeA {16 add 116 div dup dup mul mul} "
         "/MatrixA [0.9642 1 0.8249]>>]",
         0, 100, [](double x) { const double f = (x + 16) / 116; return f * f * f; }, {0.9642f, 1, 0.8249f}},
        {"a gamma, D65", "[/CIEBasedA <</WhitePoint [0.9505 1 1.089] /DecodeA {2.2 exp} /MatrixA [0.9505 1 1.089]>>]", 0,
         1, [](double x) { return std::pow(x, 2.2); }, {0.9505f, 1, 1.089f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gfxtest::TraceJob job;
        setXyzSpace(job, c.space);
        std::string ramp;
        char b[4];
        for (int v = 0; v < 256; ++v) {
            std::snprintf(b, sizeof b, "%02x", v);
            ramp += b;
        }
        const std::string decode = "/Decode [" + std::to_string(c.lo) + " " + std::to_string(c.hi) + "]";
        const std::string got = dataOf(job.run(image(256, 8, 1, ramp, decode)));
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        ASSERT_EQ(got.size(), 256u * 6);
        EXPECT_FALSE(chainHas(job, "@cie2xyz"));
        const ParamEntry* e = gsParamEntry(job.gs()->params, 2);
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(cieATableValid(paramEntryBytes(e), e->size, CIE_A_XYZ, 3));
        const auto* t = reinterpret_cast<const CieATable*>(paramEntryBytes(e));
        EXPECT_NEAR(t->step, (c.hi - c.lo) / 255, 1e-6);
        const float mA[3] = {c.white[0], 1, c.white[2]};
        const auto halvedXyz = [&](double a, int k) {
            float xyz[3];
            for (int i = 0; i < 3; ++i) xyz[i] = float(c.decodeA(a) * mA[i]);
            cieAdaptToD50(c.white, xyz);
            return std::min(1.0, std::max(0.0, xyz[k] / 2.0));
        };
        double worst = 0;
        for (int k = 0; k < 3; ++k) {
            const float* col = cieATableColumn(t, k);
            EXPECT_EQ(col[0], col[1]);
            EXPECT_EQ(col[256], col[257]);
            for (int j = 0; j < 258; ++j) {
                const double a = c.lo + std::min(1.0, std::max(0.0, (j - 1) / 255.0)) * (c.hi - c.lo);
                EXPECT_NEAR(col[j], halvedXyz(a, k), 2e-5) << j;
            }
            for (int s = 0; s < 256; ++s) {
                const int v = std::stoi(got.substr(size_t(6 * s + 2 * k), 2), nullptr, 16);
                // On the entry itself, truncated.
                EXPECT_EQ(v, int(col[s + 1] * 255)) << s << " " << k;
                worst = std::max(worst, std::fabs(v - halvedXyz(c.lo + s / 255.0 * (c.hi - c.lo), k) * 255));
            }
        }
        EXPECT_LE(worst, 1.02);
        // An Indexed image over the space: its colours from the same table.
        job.run("[/Indexed " + c.space + " 1 <00ff>] setcolorspace");
        job.gs()->colour.profileIndex = 1;
        const std::string indexed = dataOf(job.run("<</ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 "
                                                   "/Decode [0 255] /ImageMatrix [3 0 0 1 0 0] /DataSource <010001>>> image"));
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        EXPECT_EQ(indexed, got.substr(6 * 255, 6) + got.substr(0, 6) + got.substr(6 * 255, 6));
    }
}

TEST(CieXyzConverter, TheCieATableBlockAndThePreparedWord) {
    gfxtest::TraceJob job;
    setXyzSpace(job, "[/CIEBasedA <</WhitePoint [0.9642 1 0.8249] /RangeA [0 100]>>]");
    job.run(image(2, 8, 1, "00ff", "/Decode [0 100]"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    ParamBlock* b = job.gs()->params;
    ASSERT_TRUE(b && (b->mask & 4u));
    // 48 + 12 (N + 2) bytes, N = 256.
    EXPECT_EQ(gsParamEntry(b, 2)->size, 48 + 12 * 258);
    const auto* t = reinterpret_cast<const CieATable*>(paramEntryBytes(gsParamEntry(b, 2)));
    EXPECT_NEAR(t->step, 100.0 / 255, 1e-6);
    EXPECT_NEAR(t->base, -100.0 / 255, 1e-6);
    EXPECT_EQ(t->count, 258);
    EXPECT_EQ(b->keep, 3u);
    // The table found serves the next image, and the word says prepared again.
    b->keep = 0;
    job.run(image(1, 8, 1, "80", "/Decode [0 100]"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(job.gs()->params->keep, 3u);
}

TEST(CieXyzConverter, OverprintSimulationIsToldOfAnImageColour) {
    // An image whose colour was not announced yet (the image operator
    // announces its own; a display list's replay or a caller of the chain
    // need not): the converter tells the devices below before the begin.
    for (const bool simulate : {false, true}) {
        for (const bool cieA : {false, true}) {
            SCOPED_TRACE(std::string(simulate ? "simulating " : "not simulating ") + (cieA ? "CIEBasedA" : "ABC"));
            gfxtest::TraceJob job;
            job.run(std::string("<</SimulateOverprint ") + (simulate ? "true" : "false") + ">> setuserparams");
            setXyzSpace(job, cieA ? "[/CIEBasedA <</WhitePoint [0.9642 1 0.8249]>>]" : kXyzD50);
            ColourRecord colour = job.gs()->colour;
            ImageRecord r{};
            r.kind = 1;
            r.bitsPerComponent = 8;
            r.width[0] = 1;
            r.rows[0] = 1;
            r.components = cieA ? 1 : 3;
            r.colour = &colour;
            const float unit[6] = {0, 1, 0, 1, 0, 1};
            r.decode = unit;
            job.trace.clear();
            ASSERT_EQ(gfxtest::settled(job.ctx(), [&] { return devImageBegin(job.ctx(), &r); }), 0);
            EXPECT_EQ(devImageEnd(job.ctx()), 0);
            const size_t notice = job.trace.find("control 0x10a0f"), begin = job.trace.find("imagebegin");
            ASSERT_NE(begin, std::string::npos) << job.trace;
            EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
            if (!simulate) {
                EXPECT_EQ(notice, std::string::npos) << job.trace;
                continue;
            }
            ASSERT_NE(notice, std::string::npos) << job.trace;
            EXPECT_LT(notice, begin);
            EXPECT_EQ(job.trace.find("control 0x10a0f", notice + 1), std::string::npos) << job.trace;
            // The caller's colour is not marked as announced.
            EXPECT_EQ(colour.family & 0x40000u, 0u);
        }
    }
}

TEST(CieXyzConverter, BlendsArriveAsThreeBytesOfXyz) {
    gfxtest::TraceJob job;
    setXyzSpace(job, kXyzD50);
    // An image compiles the stages; the blends then run no procedure.
    job.run(image(1, 8, 3, "000000"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    ColourRecord c = job.gs()->colour;
    const uint8_t colours[6] = {0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
    // The D50 white over RangeABC, halved (Y = 1 is 128), then black.
    char want[64];
    std::snprintf(want, sizeof want, "data=%02x80%02x000000", int(0.9642 / 2 * 255 + 0.5), int(0.8249 / 2 * 255 + 0.5));
    for (const bool radial : {false, true}) {
        job.trace.clear();
        ASSERT_EQ(gfxtest::settled(job.ctx(), [&] {
                      return radial ? devRadialBlend(job.ctx(), colours, 2, 8, &c, 0, nullptr, 0, 0, 0)
                                    : devLinearBlend(job.ctx(), colours, 2, 8, &c, 0, nullptr, 8);
                  }),
                  0);
        const std::string line = gfxtest::traceLines(job.trace, radial ? "radialblend" : "linearblend");
        EXPECT_NE(line.find("count=2 format=8"), std::string::npos) << job.trace;
        EXPECT_NE(line.find("fam=0x3 "), std::string::npos) << job.trace;
        EXPECT_NE(line.find(want), std::string::npos) << line;
        // The converter is gone after the call.
        EXPECT_FALSE(chainHas(job, "@cie2xyz"));
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

}  // namespace

namespace {

// A D65 white through the XYZ converter: adapted to D50 unless the intent is
// AbsoluteColorimetric, which keeps the space's own white.
TEST(CieXyzConverter, AbsoluteColorimetricKeepsTheSpacesWhite) {
    const char* d65 = "[/CIEBasedABC <</WhitePoint [0.9505 1 1.089] /RangeABC [0 0.9505 0 1 0 1.089] /RangeLMN [0 0.9505 0 1 0 1.089]>>]";
    const auto half = [](double v) { return int(std::min(1.0, v / 2) * 255 + 0.5); };
    const struct {
        const char* intent;
        double x, y, z;
    } cases[] = {
        {"RelativeColorimetric", 0.9642, 1, 0.8249},
        {"Perceptual", 0.9642, 1, 0.8249},
        {"AbsoluteColorimetric", 0.9505, 1, 1.089},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.intent);
        gfxtest::TraceJob job;
        job.run("<</DisableCIEWarpCache true>> setuserparams");
        setXyzSpace(job, d65);
        job.gs()->intent = nameFromCString(job.ctx(), c.intent);
        const std::string trace = job.run(image(1, 8, 3, "ffffff", "/Decode [0 0.9505 0 1 0 1.089]"));
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        const std::string got = dataOf(trace);
        ASSERT_EQ(got.size(), 6u) << trace;
        const int want[3] = {half(c.x), half(c.y), half(c.z)};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::stoi(got.substr(2 * i, 2), nullptr, 16), want[i], 1) << i;
    }
}

// The cache of compiled stages is the converters' own: a job cannot read or rewrite it.
TEST(CieXyzConverter, TheWarpCacheIsOutOfTheJobsReach) {
    gfxtest::TraceJob job;
    job.run("/n 0 def");
    setXyzSpace(job, kLabCounted);
    job.run(image(1, 8, 3, "ff8080", "/Decode [0 100 -128 127 -128 127]"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    ASSERT_NE(warpCache(job), nullptr);
    for (const char* code : {"systemdict /$CIEWarpCache get 0 get", "systemdict /$CIEWarpCache get 1 null put",
                             "systemdict /$CIEWarpCache get length"}) {
        SCOPED_TRACE(code);
        job.run(code);
        EXPECT_EQ(job.lastError(), "invalidaccess");
    }
}

}  // namespace
