// The CIE-to-device converters: images and blends in CIE-based spaces run
// from PostScript into the recording device through the colour rendering
// dictionary, and agree with the one-colour road of setcolor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "blendpaint.h"
#include "ciestages.h"
#include "colourops.h"
#include "devices.h"
#include "gfxtest.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

// The samples of every image row of a trace, rows joined by "|".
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

std::vector<int> bytesOf(const std::string& hex) {
    std::vector<int> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Bytes, or 16-bit values (four digits each).
std::string hexOf(const std::vector<int>& v, int digits = 2) {
    std::string s;
    char b[8];
    for (int x : v) {
        std::snprintf(b, sizeof b, "%0*x", digits, x);
        s += b;
    }
    return s;
}

bool chainHas(gfxtest::TraceJob& job, const char* name) {
    for (DeviceNode* n = job.gs()->chain; n && n->desc; n = n->next)
        if (n->desc->name && std::string(n->desc->name) == name) return true;
    return false;
}

std::string image(int width, int bpc, const std::string& data, const std::string& decode) {
    return "<</ImageType 1 /Width " + std::to_string(width) + " /Height 1 /BitsPerComponent " + std::to_string(bpc) +
           " /Decode [" + decode + "] /ImageMatrix [" + std::to_string(width) + " 0 0 1 0 0] /DataSource <" + data +
           ">>> image";
}

// Rendering dictionaries. The von Kries TransformPQR scales each cone
// response by the ratio of the white points' (elements 3 to 5 of Ws and Wd).
const std::string kVonKries =
    "/TransformPQR [{exch pop exch 3 get mul exch pop exch 3 get div} {exch pop exch 4 get mul exch pop exch 4 get div} "
    "{exch pop exch 5 get mul exch pop exch 5 get div}]";
const std::string kKeepPQR = "/TransformPQR [{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}]";
// Same white as the spaces: TransformPQR is skipped.
const std::string kCrdPlain = "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
                              " /EncodeABC [{dup dup mul 0.3 mul exch 0.7 mul add} {} {0.9 mul 0.05 add}] >>";
// A D65 output: the points differ, a Bradford-like MatrixPQR, XYZ to RGB, a gentle encoding.
const std::string kCrdPqr =
    "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /BlackPoint [0 0 0] " + kVonKries +
    " /MatrixPQR [0.8951 -0.7502 0.0389 0.2664 1.7135 -0.0685 -0.1614 0.0367 1.0296] /RangePQR [-0.5 2 -0.5 2 -0.5 2]"
    " /MatrixLMN [3.2406 -0.9689 0.0557 -1.5372 1.8758 -0.204 -0.4986 0.0415 1.057] /RangeLMN [0 1 0 1 0 1]"
    " /EncodeLMN [{dup 0.5 mul 0.5 add mul} {dup 0.5 mul 0.5 add mul} {dup 0.5 mul 0.5 add mul}]"
    " /EncodeABC [{0.8 mul 0.1 add} {} {}] >>";
// The same with a RangePQR narrower than the cone responses: they are
// clamped into it before TransformPQR, as for one colour.
const std::string kCrdNarrowPqr =
    "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /BlackPoint [0 0 0] " + kVonKries +
    " /MatrixPQR [0.8951 -0.7502 0.0389 0.2664 1.7135 -0.0685 -0.1614 0.0367 1.0296] /RangePQR [0 0.5 0 0.6 0 0.4]"
    " /MatrixLMN [3.2406 -0.9689 0.0557 -1.5372 1.8758 -0.204 -0.4986 0.0415 1.057] /RangeLMN [0 1 0 1 0 1] >>";
// A RenderTable of 2 x 2 x 2 entries to four outputs, with output procedures.
const std::string kCrdCmyk =
    "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
    " /RenderTable [2 2 2 [<ffffffff0080ff40ff00ff2000ffff00> <40a0008020206040a000c000000000ff>]"
    " 4 {} {dup mul} {0.5 mul 0.25 add} {}] >>";
// Three outputs through a table of 3 x 2 x 2.
const std::string kCrdRgbTable =
    "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
    " /RenderTable [3 2 2 [<ff0000 00ff00 0000ff ffffff> <808080 102030 f0e0d0 40ff40> <000000 ffff00 00ffff ff00ff>]"
    " 3 {} {1 exch sub} {dup mul}] >>";

const std::string kLabDecodeLMN =
    "/DecodeLMN [{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.9642 mul} "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse} "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.8249 mul}]";
const std::string kLab = "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /RangeABC [0 100 -128 127 -128 127] "
                         "/DecodeABC [{16 add 116 div} {500 div} {200 div}] /MatrixABC [1 1 1 1 0 0 0 0 -1] " +
                         kLabDecodeLMN + ">>]";
const std::string kCieA = "[/CIEBasedA <</WhitePoint [0.9642 1 0.8249] /RangeA [0 100] "
                          "/DecodeA {16 add 116 div dup dup mul mul} /MatrixA [0.9642 1 0.8249]>>]";
// RGB-like primaries with a gamma of 1.8 in DecodeABC.
const std::string kRgbAbc = "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /DecodeABC [{1.8 exp} {1.8 exp} {1.8 exp}] "
                            "/MatrixABC [0.4361 0.2225 0.0139 0.3851 0.7169 0.0971 0.1431 0.0606 0.7141]>>]";
// ABC results all above RangeLMN: every LMN value is RangeLMN's maximum.
const std::string kAboveLmn = "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /DecodeABC [{0.5 mul 0.5 add} {0.5 mul "
                              "0.5 add} {0.5 mul 0.5 add}] /RangeLMN [0 0.3 0 0.4 0 0.2] /DecodeLMN [{} {dup mul} {}]>>]";
const std::string kCieDef =
    "[/CIEBasedDEF <</WhitePoint [0.9642 1 0.8249] /RangeDEF [0 1 0 1 0 1] /DecodeDEF [{} {dup mul} {0.5 mul 0.25 add}] "
    "/RangeHIJ [0 1 0 1 0 1] /Table [2 3 2 [<000000ffffff80808040c0ff00ff00c0c0c0> "
    "<0000ff00ff00ffff00404040c08040ffffff>]] /DecodeABC [{0.9642 mul} {} {0.8249 mul}]>>]";
const std::string kCieDefg =
    "[/CIEBasedDEFG <</WhitePoint [0.9642 1 0.8249] /RangeDEFG [0 1 0 1 0 1 0 1] "
    "/DecodeDEFG [{} {dup mul} {} {1 exch sub 1 exch sub}] /RangeHIJK [0 1 0 1 0 1 0 1] "
    "/Table [2 2 2 2 [[<ffffff00000080808040c0ff> <c0c0c0101010ff0000000000>] "
    "[<00ff00ffff00404040c08040> <ffffff804020a0a0a0000000>]]] /DecodeABC [{0.9642 mul} {} {0.8249 mul}]>>]";

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

// The one-colour road: setcolor through the same rendering dictionary, the
// device values on the 8-bit scale (ink for four outputs).
std::vector<int> road(gfxtest::TraceJob& job, const std::vector<double>& values, int outputs) {
    std::string code;
    for (double v : values) code += num(v) + " ";
    job.run(code + "setcolor");
    EXPECT_EQ(job.lastError(), "") << code;
    const uint16_t* dv = job.gs()->colour.deviceValues;
    std::vector<int> out;
    for (int i = 0; i < outputs; ++i) {
        const double v = outputs == 4 ? (65534.0 - dv[DV_CYAN + i]) / 65534.0 : dv[DV_RED + i] / 65534.0;
        out.push_back(int(std::floor(v * 255 + 0.5)));
    }
    return out;
}

struct Agreement {
    const char* name;
    std::string space, crd;
    int components, outputs;
    std::vector<std::pair<float, float>> ranges;  // the image Decode: the space's input ranges
    std::vector<int> levels;                      // the 8-bit sample values of each component on the grid
};

TEST(CieBaseConverter, RowsAgreeWithTheOneColourRoad) {
    const std::vector<int> five = {0, 64, 128, 191, 255};
    const std::vector<int> three = {0, 128, 255};
    const std::vector<std::pair<float, float>> unit3 = {{0, 1}, {0, 1}, {0, 1}};
    const std::vector<std::pair<float, float>> lab = {{0, 100}, {-128, 127}, {-128, 127}};
    const Agreement cases[] = {
        {"A plain", kCieA, kCrdPlain, 1, 3, {{0, 100}}, {0, 16, 48, 96, 128, 160, 200, 240, 255}},
        {"A PQR", kCieA, kCrdPqr, 1, 3, {{0, 100}}, {0, 16, 48, 96, 128, 160, 200, 240, 255}},
        {"A CMYK table", kCieA, kCrdCmyk, 1, 4, {{0, 100}}, {0, 16, 48, 96, 128, 160, 200, 240, 255}},
        {"Lab plain", kLab, kCrdPlain, 3, 3, lab, five},
        {"Lab PQR", kLab, kCrdPqr, 3, 3, lab, five},
        {"Lab CMYK table", kLab, kCrdCmyk, 3, 4, lab, five},
        {"RGB PQR", kRgbAbc, kCrdPqr, 3, 3, unit3, five},
        {"RGB RGB table", kRgbAbc, kCrdRgbTable, 3, 3, unit3, five},
        {"ABC above RangeLMN", kAboveLmn, kCrdPlain, 3, 3, unit3, five},
        {"Lab narrow PQR", kLab, kCrdNarrowPqr, 3, 3, lab, five},
        {"RGB narrow PQR", kRgbAbc, kCrdNarrowPqr, 3, 3, unit3, five},
        {"DEF plain", kCieDef, kCrdPlain, 3, 3, unit3, five},
        {"DEF CMYK table", kCieDef, kCrdCmyk, 3, 4, unit3, five},
        {"DEFG PQR", kCieDefg, kCrdPqr, 4, 3, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, three},
        {"DEFG RGB table", kCieDefg, kCrdRgbTable, 4, 3, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, three},
    };
    for (const Agreement& c : cases) {
        gfxtest::TraceJob job;
        job.run(c.crd + " setcolorrendering " + c.space + " setcolorspace");
        ASSERT_EQ(job.lastError(), "") << c.name;
        // Every point of the grid, one sample each, in one row.
        std::vector<std::vector<int>> grid(1);
        for (int i = 0; i < c.components; ++i) {
            std::vector<std::vector<int>> next;
            for (const auto& g : grid)
                for (int l : c.levels) {
                    next.push_back(g);
                    next.back().push_back(l);
                }
            grid = next;
        }
        std::vector<int> samples;
        std::string decode;
        for (const auto& g : grid) samples.insert(samples.end(), g.begin(), g.end());
        for (const auto& r : c.ranges) decode += num(r.first) + " " + num(r.second) + " ";
        const std::string trace = job.run(image(int(grid.size()), 8, hexOf(samples), decode));
        ASSERT_EQ(job.lastError(), "") << c.name << job.job().messages;
        EXPECT_FALSE(chainHas(job, "@cie2base")) << c.name;
        EXPECT_FALSE(chainHas(job, "@frontcie2base")) << c.name;
        const std::string space = c.outputs == 4 ? "DeviceCMYK" : "DeviceRGB";
        EXPECT_NE(trace.find(space), std::string::npos) << c.name << "\n" << trace.substr(0, 400);
        const std::vector<int> got = bytesOf(dataOf(trace));
        ASSERT_EQ(got.size(), grid.size() * size_t(c.outputs)) << c.name << "\n" << trace.substr(0, 400);
        int worst = 0;
        std::string where;
        for (size_t p = 0; p < grid.size(); ++p) {
            std::vector<double> values;
            for (int i = 0; i < c.components; ++i) {
                const auto& r = c.ranges[size_t(i)];
                values.push_back(r.first + grid[p][size_t(i)] / 255.0 * (r.second - r.first));
            }
            const std::vector<int> want = road(job, values, c.outputs);
            for (int j = 0; j < c.outputs; ++j) {
                const int d = std::abs(got[p * size_t(c.outputs) + size_t(j)] - want[size_t(j)]);
                if (d <= worst) continue;
                worst = d;
                where = "sample " + std::to_string(p) + " output " + std::to_string(j) + ": " +
                        std::to_string(got[p * size_t(c.outputs) + size_t(j)]) + " against " + std::to_string(want[size_t(j)]);
            }
        }
        // The sampled stages stand in for the procedures: within one unit of 8
        // bits, two through a RenderTable (its 8-bit output takes the sampled
        // output procedure's entry below the table's value).
        const bool renderTable = c.crd == kCrdCmyk || c.crd == kCrdRgbTable;
        EXPECT_LE(worst, renderTable ? 2 : 1) << c.name << " " << where;
    }
}

std::string lines(const std::string& trace, const std::string& head) {
    std::string out;
    for (size_t at = 0; (at = trace.find(head, at)) != std::string::npos;) {
        const size_t end = trace.find('\n', at);
        out += (out.empty() ? "" : "|") + trace.substr(at, end - at);
        at = end;
    }
    return out;
}

const std::string kLabDecode = "0 100 -128 127 -128 127";

TEST(CieBaseConverter, BlendsPalettesAndDeepSamplesArriveInDeviceColour) {
    gfxtest::TraceJob job;
    job.run(kCrdCmyk + " setcolorrendering " + kLab + " setcolorspace");
    // The reference: the same colours as an 8-bit image.
    const std::string reference = dataOf(job.run(image(3, 8, "ff8080 00ff00 80206f", kLabDecode)));
    ASSERT_EQ(reference.size(), 24u) << job.job().messages;
    job.trace.clear();
    auto colour = [&] {
        static ColourRecord c;
        c = job.gs()->colour;
        return &c;
    };
    const uint8_t colours[9] = {0xff, 0x80, 0x80, 0x00, 0xff, 0x00, 0x80, 0x20, 0x6f};
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), colours, 3, 8, colour(), 0, nullptr, 8); }), 0);
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devRadialBlend(job.ctx(), colours, 2, 8, colour(), 0, nullptr, 0, 0, 0); }), 0);
    EXPECT_EQ(lines(job.trace, "linearblend") + "|" + lines(job.trace, "radialblend"),
              "linearblend count=3 format=8 bits=8 fam=0x4 data=" + reference +
                  "|radialblend count=2 format=8 fam=0x4 data=" + reference.substr(0, 16))
        << job.trace;
    // An HSB form (held for a pad of 1) arrives as the colours the blend
    // sample generator unpacks from it, sent as bytes.
    const float ramp[6] = {1, -0.25f, 0.5f, 0.1f, 0.2f, 0.05f};
    ColourRecord three{};
    three.family = 3;
    int made = 5;
    const uint8_t* unpacked = nullptr;
    bool owned = false;
    ASSERT_EQ(colourConvertSamples(job.ctx(), ramp, BLEND_HSB_UP_HELD, &three, &made, 1, &unpacked, &owned, nullptr, 8), 0);
    ASSERT_EQ(made, 5);
    job.trace.clear();
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), unpacked, 5, 8, colour(), 0, nullptr, 8); }), 0);
    if (owned) memFree(job.ctx(), const_cast<uint8_t*>(unpacked));
    const std::string packed = lines(job.trace, "linearblend");
    job.trace.clear();
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), ramp, 5, BLEND_HSB_UP_HELD, colour(), 1, nullptr, 8); }), 0);
    EXPECT_EQ(lines(job.trace, "linearblend"), packed);
    EXPECT_NE(packed.find("data="), std::string::npos) << packed;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");

    // An Indexed image over the space: the palette converted once, each index from it.
    const std::string indexed = "[/Indexed " + kLab + " 2 <ff8080 00ff00 80206f>]";
    job.run(indexed + " setcolorspace");
    const std::string palette =
        dataOf(job.run("<</ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8 /Decode [0 255] "
                       "/ImageMatrix [4 0 0 1 0 0] /DataSource <02000100>>> image"));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(palette, reference.substr(16, 8) + reference.substr(0, 16) + reference.substr(0, 8));
    EXPECT_FALSE(chainHas(job, "@cie2base"));
    EXPECT_FALSE(chainHas(job, "@ind2base"));

    // 16-bit samples with their Decode reach the colours of the 8-bit ones.
    job.run(kLab + " setcolorspace");
    const std::string deep = dataOf(job.run(
        "<</ImageType 1 /Width 3 /Height 1 /BitsPerComponent 16 /Decode [" + kLabDecode +
        "] /ImageMatrix [3 0 0 1 0 0] /DataSource <ffff80808080 0000ffff0000 80802020 6f6f>>> image"));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    ASSERT_EQ(deep.size(), 24u);
    for (size_t i = 0; i < 24; i += 2)
        EXPECT_NEAR(std::stoi(deep.substr(i, 2), nullptr, 16), std::stoi(reference.substr(i, 2), nullptr, 16), 1) << i;
}

int32_t curveKind(gfxtest::TraceJob& job, int slot, int component) {
    const ParamEntry* e = gsParamEntry(job.gs()->params, slot);
    return e && e->size >= int32_t(sizeof(CieStage)) ? cieCurveKind(reinterpret_cast<const CieStage*>(e->data), component)
                                                     : -1;
}

VmArray* warpCache(gfxtest::TraceJob& job) {
    const VmValue a = dictGet(job.ctx(), job.ctx()->g->systemdict, nameIntern(job.ctx(), "$CIEWarpCache", 13));
    return vmIsType(a, VT_ARRAY) ? vmArr(a) : nullptr;
}

TEST(CieBaseConverter, StagesServeLaterImagesAndTheWarpCacheKeepsTheFamiliesApart) {
    gfxtest::TraceJob job;
    // EncodeABC counts its calls.
    const std::string crd = "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] " + kVonKries +
                            " /EncodeABC [{/n n 1 add def 0.8 mul 0.1 add} {} {}] >>";
    job.run("/n 0 def /lab " + kLab + " def " + crd + " setcolorrendering");
    const std::string img = image(2, 8, "ff8080 40c020", kLabDecode);
    const auto convertInside = [&](const std::string& before, bool xyz = false) {
        job.run(before + " gsave lab setcolorspace /n 0 def");
        if (xyz) job.gs()->colour.profileIndex = 1;
        const std::string got = dataOf(job.run(img + " grestore"));
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        return got;
    };
    const std::string first = convertInside("");
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(job.eval("n"), "256");
    // Inside one state, a second image runs no procedure.
    job.run("lab setcolorspace /n 0 def");
    EXPECT_EQ(dataOf(job.run(img)), first);
    EXPECT_EQ(job.eval("n"), "0");
    // The Lab decodes compiled to their formulas.
    EXPECT_EQ(curveKind(job, 4, 0), CIE_CURVE_LAB_L);
    EXPECT_EQ(curveKind(job, 4, 1), CIE_CURVE_LAB_A);
    EXPECT_EQ(curveKind(job, 4, 2), CIE_CURVE_LAB_B);
    EXPECT_EQ(curveKind(job, 8, 0), CIE_CURVE_TABLE);
    job.run("0 setgray");

    // Element k holds slot k + 1, null for a stage that is none: no CIEBasedA
    // table (slot 2) or DEF stage (3), TransformPQR (6) between different
    // white points, no RenderTable (9) and nothing in slot 10.
    ASSERT_NE(warpCache(job), nullptr);
    for (const int element : {1, 2, 8, 9}) EXPECT_EQ(warpCache(job)->elems[element], VM_NULL) << element;
    for (const int element : {3, 5, 7}) EXPECT_TRUE(vmIsType(warpCache(job)->elems[element], VT_STRING)) << element;
    // The grestore dropped the stages: the warp cache serves them.
    EXPECT_EQ(convertInside("0 setgray"), first);
    EXPECT_EQ(job.eval("n"), "0");
    // An entry the XYZ converter made holds no rendering stages: it is not taken.
    const std::string xyz = convertInside("0 setgray", true);
    EXPECT_NE(xyz, first);
    EXPECT_EQ(convertInside("0 setgray"), first);
    EXPECT_EQ(job.eval("n"), "256");
    EXPECT_EQ(convertInside("0 setgray", true), xyz);

    // Disabled, the cache is neither read nor written.
    const VmValue key = warpCache(job)->elems[0];
    EXPECT_EQ(convertInside("<</DisableCIEWarpCache true>> setuserparams 0 setgray"), first);
    EXPECT_EQ(job.eval("n"), "256");
    EXPECT_EQ(warpCache(job)->elems[0], key);
    job.run("<</DisableCIEWarpCache false>> setuserparams");

    // Rendering stages read back are checked: a RenderTable entry where the
    // dictionary has none, and a TransformPQR missing where the points differ.
    EXPECT_EQ(convertInside("0 setgray"), first);
    VmArray* cache = warpCache(job);
    for (int element : {8, 5}) {
        VmString* bad = vmNewStringFrom(job.ctx(), reinterpret_cast<const uint8_t*>("\0\0\0\0\0\0\0\0\1"),
                                        element == 8 ? 9 : 8, 8);
        VmValue kept = cache->elems[element];
        cache->elems[element] = vmVal(bad);
        job.run("0 setgray gsave lab setcolorspace");
        EXPECT_EQ(dataOf(job.run(img + " grestore")), "") << element;
        EXPECT_EQ(job.lastError(), "typecheck") << element;
        objRelease(job.ctx(), cache->elems[element]);
        cache->elems[element] = kept;
    }
}

// TransformPQR is sampled over the XYZ box widened to hold 0, mapped by
// MatrixPQR: a space whose XYZ values lie within 0.5 to 1 still has cone
// responses of 0 inside the sampled ranges, and rows still agree with setcolor.
TEST(CieBaseConverter, TransformPqrIsSampledOverTheXyzBoxWidenedToZero) {
    const std::string bright = "[/CIEBasedABC <</WhitePoint [0.9642 1 0.8249] /DecodeABC [{0.5 mul 0.5 add} {0.5 mul "
                               "0.5 add} {0.5 mul 0.5 add}]>>]";
    gfxtest::TraceJob job;
    job.run(kCrdPqr + " setcolorrendering " + bright + " setcolorspace");
    ASSERT_EQ(job.lastError(), "");
    const std::string trace = job.run(image(3, 8, "000000 808080 ffffff", "0 1 0 1 0 1"));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    const ParamEntry* e = gsParamEntry(job.gs()->params, 6);
    ASSERT_TRUE(e && e->size >= int32_t(sizeof(CieStage)));
    const CieStage* pqr = reinterpret_cast<const CieStage*>(e->data);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(pqr->curves[i].min, 0.0f) << i;
        EXPECT_GT(pqr->curves[i].max, 0.4f) << i;
    }
    const std::vector<int> got = bytesOf(dataOf(trace));
    ASSERT_EQ(got.size(), 9u);
    for (int p = 0; p < 3; ++p) {
        const double v = p == 0 ? 0 : p == 1 ? 128 / 255.0 : 1;
        const std::vector<int> want = road(job, {v, v, v}, 3);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[3 * size_t(p) + size_t(j)], want[size_t(j)], 1) << p << " " << j;
    }
}

TEST(CieBaseConverter, RenderingErrorsEndTheImage) {
    // Procedures that fail only over the upper part of their grid: setting the
    // space renders its initial colour first.
    const std::string fine = "{dup 0.5 gt {pop (x)} if}";
    // The stages stored before the failing one stay valid (slot bits).
    const struct {
        std::string crd, error;
        uint32_t stored;
    } cases[] = {
        {"<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{dup 0.5 gt {pop pop pop pop pop (x)} "
         "{5 1 roll pop pop pop pop} ifelse} {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >>",
         "typecheck", 0x38},
        {"<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
             " /EncodeLMN [{} {dup 0.5 gt {pop} if} {}] >>",
         "stackunderflow", 0x78},
        {"<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
             " /RenderTable [2 2 2 [<000000000000000000000000> <ffffffffffffffffffffffff>] 3 {} " + fine + " {}] >>",
         "typecheck", 0x1F8},
    };
    for (const auto& c : cases) {
        gfxtest::TraceJob job;
        job.run(c.crd + " setcolorrendering " + kLab + " setcolorspace");
        ASSERT_EQ(job.lastError(), "") << c.crd;
        const std::string trace = job.run("7 " + image(1, 8, "ff8080", kLabDecode));
        EXPECT_EQ(job.lastError(), c.error) << c.crd;
        EXPECT_EQ(dataOf(trace), "") << c.crd;
        EXPECT_FALSE(chainHas(job, "@cie2base")) << c.crd;
        EXPECT_FALSE(chainHas(job, "@frontcie2base")) << c.crd;
        // The failed compilation leaves no rendering stages behind.
        ParamBlock* b = job.gs()->params;
        ASSERT_NE(b, nullptr) << c.crd;
        EXPECT_NE(b->mask & 0x3F8u, 0x3F8u) << c.crd;
        EXPECT_EQ(b->mask & 0x3F8u, c.stored) << c.crd;
    }
}

TEST(CieBaseConverter, RenderingDictionariesItCannotUse) {
    // A RenderTable of 2 outputs is rangecheck; without a rendering dictionary typecheck.
    const std::string twoOutputs = "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
                                   " /RenderTable [2 2 2 [<0000000000000000> <ffffffffffffffff>] 2 {} {}] >>";
    const struct {
        std::string crd, error;
    } cases[] = {
        {twoOutputs + " setcolorrendering", "rangecheck"},
        {"", "typecheck"},
    };
    for (const auto& c : cases) {
        gfxtest::TraceJob job;
        job.run(kCrdPlain + " setcolorrendering " + kLab + " setcolorspace " + c.crd);
        ASSERT_EQ(job.lastError(), "") << c.crd;
        if (c.crd.empty()) {
            // Only the graphics state itself can lose its dictionary.
            objRelease(job.ctx(), job.gs()->colourRendering);
            job.gs()->colourRendering = VM_NULL;
        }
        const std::string trace = job.run(image(1, 8, "ff8080", kLabDecode));
        EXPECT_EQ(job.lastError(), c.error) << c.crd << job.job().messages;
        EXPECT_EQ(dataOf(trace), "") << c.crd;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.crd;
    }
}

// With the tables already in the graphics state (an image made them), the
// front device still hands a blend to its step, which finds them and sends
// the blend down: nothing arrives before the step runs, and no procedure runs.
TEST(CieBaseConverter, TheFrontStepFindsTheTablesAnImageMade) {
    const std::string spaces[] = {kLab, kCieA};
    for (const std::string& space : spaces) {
        gfxtest::TraceJob job;
        VmContext* ctx = job.ctx();
        job.run("/n 0 def << /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] " + kKeepPQR +
                " /EncodeABC [{/n n 1 add def} {} {}] >> setcolorrendering " + space + " setcolorspace");
        const bool a = space == kCieA;
        job.run(image(1, 8, a ? "ff" : "ff8080", a ? "0 100" : kLabDecode));
        EXPECT_EQ(job.lastError(), "") << job.job().messages;
        job.run("/n 0 def");
        const uint8_t colours[6] = {0xff, 0x80, 0x80, 0x00, 0x80, 0x80};
        ColourRecord c = job.gs()->colour;
        job.trace.clear();
        VmFrame* base = ctx->topFrame;
        EXPECT_EQ(devLinearBlend(ctx, colours, 2, 8, &c, 0, nullptr, 8), VM_PUSHED);
        EXPECT_EQ(lines(job.trace, "linearblend"), "");
        EXPECT_EQ(gfxtest::runFramesAbove(ctx, base), 0);
        EXPECT_NE(lines(job.trace, "linearblend").find("count=2 format=8 bits=8 fam=0x3"), std::string::npos)
            << job.trace;
        EXPECT_EQ(job.eval("n"), "0");
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

// A device below the converter that begins the image from a frame of its
// own (it answers 2) reads the converted record when its frame runs: the
// converter puts the caller's record back only after the frames below have
// finished, and the caller then has its own record again.
struct DeferredBegin {
    ImageRecord* image;
    DeviceNode* node;
};
std::string gDeferredSaw;

VmValue deferredBeginStep(VmFrame* f) {
    auto* d = vmFrameDataAs<DeferredBegin>(f);
    const ImageRecord* r = d->image;
    char b[96];
    std::snprintf(b, sizeof b, "family=%#x bpc=%d components=%d decode=%d", r->colour ? r->colour->family & 0xFF : 0,
                  r->bitsPerComponent, r->components, r->decode ? 1 : 0);
    gDeferredSaw = b;
    const int e = devForwardImageBegin(f->ctx, d->image, d->node->next);
    return e == VM_PUSHED ? VM_PUSHED : VmValue(e);
}

int deferredBeginControl(VmFrame*, int) { return 1; }

int deferredBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    VmFrame* f = vmPushFrameNamed(ctx, deferredBeginStep, deferredBeginControl, 0, SN_at_image, sizeof(DeferredBegin));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    *vmFrameDataAs<DeferredBegin>(f) = DeferredBegin{image, node};
    return VM_PUSHED;
}

TEST(CieBaseConverter, ADeviceBelowThatBeginsFromAFrameReadsTheConvertedRecord) {
    gfxtest::TraceJob job;
    DeviceDescriptor deferring{};
    deferring.name = "deferring";
    deferring.imageBegin = deferredBegin;
    ASSERT_EQ(devPush(job.ctx(), &deferring), 0);
    gDeferredSaw.clear();
    job.run(kCrdPlain + " setcolorrendering " + kLab + " setcolorspace");
    const std::string trace = job.run(image(2, 8, "ff8080 40c020", kLabDecode));
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(gDeferredSaw, "family=0x3 bpc=8 components=3 decode=0");
    EXPECT_EQ(dataOf(trace).size(), 12u) << trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "deferring");
}

TEST(CieBaseConverter, OverprintSimulationIsToldOfABlendColour) {
    gfxtest::TraceJob job;
    // An image compiles the stages first: the blends then run no procedure.
    job.run(kCrdPlain + " setcolorrendering " + kLab + " setcolorspace " + image(1, 8, "ff8080", kLabDecode));
    const uint8_t colours[6] = {0xff, 0x80, 0x80, 0x00, 0x80, 0x80};
    ColourRecord c = job.gs()->colour;
    job.trace.clear();
    ASSERT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), colours, 2, 8, &c, 0, nullptr, 8); }), 0);
    EXPECT_EQ(job.trace.find("control 0x10a0f"), std::string::npos) << job.trace;
    job.run("<</SimulateOverprint true>> setuserparams true setoverprint");
    c = job.gs()->colour;
    job.trace.clear();
    ASSERT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), colours, 2, 8, &c, 0, nullptr, 8); }), 0);
    const size_t notice = job.trace.find("control 0x10a0f"), blend = job.trace.find("linearblend");
    ASSERT_NE(notice, std::string::npos) << job.trace;
    EXPECT_LT(notice, blend);
    // Once, and the converted colour arrives marked as announced.
    EXPECT_EQ(job.trace.find("control 0x10a0f", notice + 1), std::string::npos) << job.trace;
    EXPECT_NE(job.trace.find("fam=0x40003"), std::string::npos) << job.trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

TEST(CieBaseConverter, DeviceValuesAtBothDepths) {
    CieDeviceStages d{};
    d.outputs = 3;
    for (int i = 0; i < 3; ++i) d.rangeLMN[i] = d.rangeABC[i] = {0, 1};
    uint32_t out[4];
    // Without a RenderTable: the values themselves, clamped.
    const float xyz[3] = {0.5f, 0.25f, 1.5f};
    cieDeviceOf(&d, xyz, 16, out);
    EXPECT_EQ(out[0], 32768u);
    EXPECT_EQ(out[1], 16384u);
    EXPECT_EQ(out[2], 65535u);
    cieDeviceOf(&d, xyz, 8, out);
    EXPECT_EQ(out[0], 128u);
    EXPECT_EQ(out[1], 64u);
    EXPECT_EQ(out[2], 255u);
    // A RenderTable over RangeABC [0 2]: corner bytes, then output procedures
    // sampled as bytes (the identity, its inverse, a constant 0x40).
    const uint8_t plane0[12] = {0, 0, 0, 0, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff};
    const uint8_t plane1[12] = {0xff, 0, 0, 0xff, 0, 0xff, 0xff, 0xff, 0, 0xff, 0xff, 0xff};
    const uint8_t* planes[2] = {plane0, plane1};
    CieTable table{};
    table.inputs = 3;
    table.outputs = 3;
    table.dims[0] = table.dims[1] = table.dims[2] = 2;
    table.strings = planes;
    uint8_t procs[3 * 256];
    for (int k = 0; k < 256; ++k) {
        procs[k] = uint8_t(k);
        procs[256 + k] = uint8_t(255 - k);
        procs[512 + k] = 0x40;
    }
    d.table = &table;
    d.tableProcs = procs;
    for (int i = 0; i < 3; ++i) d.rangeLMN[i] = d.rangeABC[i] = {0, 2};
    const float corner[3] = {2, 0, 2};  // table corner (1, 0, 1): bytes ff 00 ff
    cieDeviceOf(&d, corner, 16, out);
    EXPECT_EQ(out[0], 65535u);
    EXPECT_EQ(out[1], 65535u);
    EXPECT_EQ(out[2], 0x4040u);
    cieDeviceOf(&d, corner, 8, out);
    EXPECT_EQ(out[0], 255u);
    EXPECT_EQ(out[1], 255u);
    EXPECT_EQ(out[2], 0x40u);
    // Halfway along the first axis: between the identity's entries 127 and 128 at 16 bits.
    const float half[3] = {1, 0, 2};
    cieDeviceOf(&d, half, 16, out);
    EXPECT_NEAR(double(out[0]), 0x7fff, 2);
    EXPECT_EQ(out[1], 65535u);
    cieDeviceOf(&d, half, 8, out);
    EXPECT_NEAR(double(out[0]), 128, 1);
}

TEST(CieBaseConverter, PassesTheConversionQuestionOn) {
    gfxtest::TraceJob job;
    ASSERT_EQ(devInsertAt(job.ctx(), &kDevCie2Base, job.gs()->chain), 0);
    job.trace.clear();
    devControl(job.ctx(), 0x10105, nullptr, 0);
    EXPECT_NE(job.trace.find("control 0x10105"), std::string::npos) << job.trace;
    devControl(job.ctx(), 0x10106, nullptr, 0);
    EXPECT_NE(job.trace.find("control 0x10106"), std::string::npos) << job.trace;
    devRemoveNode(job.ctx(), job.gs()->chain);
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

// A Separation, DeviceN or Indexed colour over a CIE-based space keeps the
// values its tint or lookup gives in that space: a PDF writer that puts the
// alternate in the separation's place writes them.
TEST(CieBaseConverter, SeparationDeviceNIndexedKeepCieBasedValues) {
    gfxtest::TraceJob job;
    job.run(kCrdCmyk + " setcolorrendering");
    const std::string tint = "{dup 0.5 mul exch 0.25 mul 0.1 0}";
    struct Case {
        std::string space, colour;
    };
    const Case cases[] = {
        {"[/Separation /Spot " + kCieDefg + " " + tint + "]", "0.8"},
        {"[/DeviceN [/Spot] " + kCieDefg + " " + tint + "]", "0.8"},
        {"[/Indexed " + kCieDefg + " 1 <0000000066331a00>]", "1"},
    };
    for (const Case& c : cases) {
        job.run(c.space + " setcolorspace " + c.colour + " setcolor");
        ASSERT_EQ(job.lastError(), "") << c.space << job.job().messages;
        const float* v = job.gs()->colour.components;
        EXPECT_NEAR(v[0], 0.4, 0.002) << c.space;
        EXPECT_NEAR(v[1], 0.2, 0.002) << c.space;
        EXPECT_NEAR(v[2], 0.1, 0.002) << c.space;
        EXPECT_NEAR(v[3], 0.0, 0.002) << c.space;
    }
}


// --- The CIEBasedA table ------------------------------------------------------------------

const CieATable* aTable(gfxtest::TraceJob& job, int32_t size) {
    ParamBlock* b = job.gs()->params;
    if (!b || !(b->mask & 4u) || !b->entries[2]) return nullptr;
    const ParamEntry* e = gsParamEntry(b, 2);
    return e->size == size ? reinterpret_cast<const CieATable*>(paramEntryBytes(e)) : nullptr;
}

// CIEBasedA spaces with their conversion written out: through kCrdPlain
// (the same white, identity matrices, no table) RGB is EncodeABC of the
// XYZ that DecodeA and MatrixA give, LMN clamped into [0 1].
struct ACase {
    const char* name;
    std::string dict;  // the space's entries
    double lo, hi;     // RangeA
    double (*decodeA)(double);
    double matrix[3];
    std::string imageDecode;
    double d0, d1;            // the samples' values: d0 + s / max (d1 - d0)
};

double encodeOf(int k, double v) {
    v = std::min(1.0, std::max(0.0, v));
    const double e = k == 0 ? v * v * 0.3 + v * 0.7 : k == 1 ? v : v * 0.9 + 0.05;
    return std::min(1.0, std::max(0.0, e));
}

double direct(const ACase& c, double a, int k) {
    a = std::min(c.hi, std::max(c.lo, a));
    return encodeOf(k, c.decodeA(a) * c.matrix[k]);
}

const ACase kACases[] = {
    {"L* over [0 100]", "/RangeA [0 100] /DecodeA {16 add 116 div dup dup mul mul} /MatrixA [0.9642 1 0.8249]", 0, 100,
     [](double x) { const double f = (x + 16) / 116; return f * f * f; }, {0.9642, 1, 0.8249}, "0 100", 0, 100},
    {"a square over [-1 2]", "/RangeA [-1 2] /DecodeA {dup mul 0.25 mul} /MatrixA [0.5 1 0.3]", -1, 2,
     [](double x) { return x * x * 0.25; }, {0.5, 1, 0.3}, "-1 2", -1, 2},
    {"a gamma, Decode inverted", "/DecodeA {1.8 exp} /MatrixA [1 0.8 0.6]", 0, 1,
     [](double x) { return std::pow(x, 1.8); }, {1, 0.8, 0.6}, "1 0", 1, 0},
    {"no DecodeA over [0.2 0.6], Decode past RangeA", "/RangeA [0.2 0.6] /MatrixA [1 1.5 2]", 0.2, 0.6,
     [](double x) { return x; }, {1, 1.5, 2}, "0 1", 0, 1},
};

std::string aImage(int width, int bpc, const std::string& data, const std::string& decode) {
    return "<</ImageType 1 /Width " + std::to_string(width) + " /Height 1 /BitsPerComponent " + std::to_string(bpc) +
           " /Decode [" + decode + "] /ImageMatrix [" + std::to_string(width) +
           " 0 0 1 0 0] /DataSource <" + data + ">>> image";
}

TEST(CieBaseConverter, TheATableAgreesWithTheSpaceAndWithSetcolor) {
    for (const ACase& c : kACases) {
        SCOPED_TRACE(c.name);
        gfxtest::TraceJob job;
        job.run("/n 0 def " + kCrdPlain + " setcolorrendering [/CIEBasedA << /WhitePoint [0.9642 1 0.8249] " + c.dict +
                " >>] setcolorspace");
        ASSERT_EQ(job.lastError(), "");
        std::vector<int> ramp(256);
        for (int v = 0; v < 256; ++v) ramp[size_t(v)] = v;
        const std::string trace = job.run(aImage(256, 8, hexOf(ramp), c.imageDecode));
        ASSERT_EQ(job.lastError(), "") << job.job().messages;
        EXPECT_FALSE(chainHas(job, "@cie2base"));
        const std::vector<int> got = bytesOf(dataOf(trace));
        ASSERT_EQ(got.size(), 3u * 256);

        // The table: 258 entries per output, entry i at RangeA minimum + (i - 1) width / 256.
        const CieATable* t = aTable(job, cieATableSize(3));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, 258);
        EXPECT_EQ(t->maker, CIE_A_DEVICE);
        EXPECT_NEAR(t->step, (c.hi - c.lo) / 256, 1e-6);
        EXPECT_NEAR(t->base, c.lo - t->step, 1e-6);
        EXPECT_EQ(t->columns[3], 0);
        for (int k = 0; k < 3; ++k) {
            const float* col = cieATableColumn(t, k);
            EXPECT_EQ(col[0], col[1]);
            for (int i : {0, 1, 2, 100, 200, 256, 257}) {
                const double at = std::min(c.hi, c.lo + (i - 1) * (c.hi - c.lo) / 256);
                EXPECT_NEAR(col[i], direct(c, at, k), 2e-5) << k << " " << i;
            }
        }

        // 8-bit samples: within one unit of the space's own value (the
        // results are truncated), and the little the entries' interpolation adds.
        double worst = 0;
        for (int v = 0; v < 256; ++v)
            for (int k = 0; k < 3; ++k) {
                const double want = direct(c, c.d0 + v / 255.0 * (c.d1 - c.d0), k) * 255;
                worst = std::max(worst, std::fabs(got[size_t(3 * v + k)] - want));
            }
        EXPECT_LE(worst, 1.02);

        // 16-bit samples, and 16-bit output from the same table.
        std::vector<int> deep;
        for (int v = 0; v < 65536; v += 257 * 3 + 11) deep.push_back(v);
        deep.push_back(65535);
        const std::vector<int> deep8 = bytesOf(dataOf(job.run(aImage(int(deep.size()), 16, hexOf(deep, 4), c.imageDecode))));
        ASSERT_EQ(deep8.size(), 3 * deep.size()) << job.job().messages;
        std::vector<uint16_t> in(deep.begin(), deep.end()), out(3 * deep.size());
        CieXyzStages st{};
        st.tableA = t;
        st.rangeA = {float(c.lo), float(c.hi)};
        // Without a Decode (the space's own) the samples spread over RangeA.
        const CieRange decode{float(c.d0), float(c.d1 - c.d0)};
        const bool spread = c.d0 == c.lo && c.d1 == c.hi;
        const CieRowRequest r{reinterpret_cast<const uint8_t*>(in.data()), reinterpret_cast<uint8_t*>(out.data()),
                              spread ? nullptr : &decode, 16, 16, 1, int32_t(in.size()), &st, nullptr};
        ASSERT_EQ(cieConvertSamplesA(&r), 0);
        double worst8 = 0, worst16 = 0;
        for (size_t p = 0; p < deep.size(); ++p)
            for (int k = 0; k < 3; ++k) {
                const double want = direct(c, c.d0 + deep[p] / 65535.0 * (c.d1 - c.d0), k);
                worst8 = std::max(worst8, std::fabs(deep8[3 * p + size_t(k)] - want * 255));
                worst16 = std::max(worst16, std::fabs(out[3 * p + size_t(k)] - want * 65535));
            }
        EXPECT_LE(worst8, 1.02);
        // At 16 bits: truncation, entries of 1/65534 and the interpolation between them.
        EXPECT_LE(worst16, 2.0);

        // Single colours and image rows agree.
        for (int v : {0, 1, 37, 128, 200, 254, 255}) {
            const std::vector<int> want = road(job, {c.d0 + v / 255.0 * (c.d1 - c.d0)}, 3);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[size_t(3 * v + k)], want[size_t(k)], 1) << v << " " << k;
        }
    }
}

TEST(CieBaseConverter, TheATableReadsOneBitSamplesAndHoldsRangeAsEnds) {
    const ACase& c = kACases[0];
    gfxtest::TraceJob job;
    job.run(kCrdPlain + " setcolorrendering [/CIEBasedA << /WhitePoint [0.9642 1 0.8249] " + c.dict +
            " >>] setcolorspace " + aImage(1, 8, "80", c.imageDecode));
    const CieATable* t = aTable(job, cieATableSize(3));
    ASSERT_NE(t, nullptr);
    CieXyzStages st{};
    st.tableA = t;
    st.rangeA = {0, 100};
    // 1-bit samples select the Decode's two ends; values past RangeA hold its ends.
    const uint8_t bits[1] = {0xA0};
    uint8_t out[12];
    const CieRange decode{-50, 200};
    CieRowRequest r{bits, out, &decode, 1, 8, 1, 4, &st, nullptr};
    ASSERT_EQ(cieConvertSamplesA(&r), 0);
    for (int k = 0; k < 3; ++k) {
        const int high = int(cieATableColumn(t, k)[257] * 255), low = int(cieATableColumn(t, k)[0] * 255);
        EXPECT_EQ(out[k], high) << k;
        EXPECT_EQ(out[3 + k], low) << k;
        EXPECT_EQ(out[6 + k], high) << k;
        EXPECT_EQ(out[9 + k], low) << k;
    }
    EXPECT_EQ(out[0], int(direct(c, 100, 0) * 255));
    r.inputBits = 4;
    EXPECT_EQ(cieConvertSamplesA(&r), E_rangecheck);
}

TEST(CieBaseConverter, DecodeAErrorsEndTheImageAndLeaveNoTable) {
    const struct {
        const char* decode;
        const char* error;
    } cases[] = {
        // Only the upper entries fail: setting the space renders A = 0 first.
        {"{dup 0.5 gt {pop} if}", "stackunderflow"},
        {"{dup 0.5 gt {pop (x)} if}", "typecheck"},
        {"{dup 0.5 gt {pop pop 1} if}", "stackunderflow"},  // a result taken from below its argument
    };
    for (const auto& c : cases) {
        gfxtest::TraceJob job;
        job.run(kCrdPlain + " setcolorrendering [/CIEBasedA << /WhitePoint [0.9642 1 0.8249] /DecodeA " + c.decode +
                " >>] setcolorspace");
        ASSERT_EQ(job.lastError(), "") << c.decode;
        const std::string trace = job.run("7 " + aImage(1, 8, "ff", "0 1"));
        EXPECT_EQ(job.lastError(), c.error) << c.decode;
        EXPECT_EQ(dataOf(trace), "") << c.decode;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.decode;
        EXPECT_EQ(aTable(job, cieATableSize(3)), nullptr) << c.decode;
        // setcolor meets the same error at the same value.
        job.run("clear 0.8 setcolor");
        EXPECT_EQ(job.lastError(), c.error) << c.decode;
    }
}

TEST(CieBaseConverter, TheATableServesLaterImagesAndIsNotTakenForXyz) {
    gfxtest::TraceJob job;
    job.run("/n 0 def " + kCrdCmyk + " setcolorrendering [/CIEBasedA << /WhitePoint [0.9642 1 0.8249] "
            "/DecodeA {/n n 1 add def} >>] setcolorspace /n 0 def");
    const std::string img = aImage(3, 8, "00807f", "0 1");
    const std::string first = dataOf(job.run(img));
    ASSERT_EQ(first.size(), 24u) << job.job().messages;
    EXPECT_EQ(job.eval("n"), "258");
    const CieATable* t = aTable(job, cieATableSize(4));
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->columns[3], 0);
    job.run("/n 0 def");
    EXPECT_EQ(dataOf(job.run(img)), first);
    EXPECT_EQ(job.eval("n"), "0");
    // Asked for XYZ, the same state samples its own table.
    job.gs()->colour.profileIndex = 1;
    const std::string xyz = dataOf(job.run(img));
    EXPECT_EQ(xyz.size(), 18u);
    EXPECT_EQ(job.eval("n"), "258");
    EXPECT_NE(aTable(job, cieATableSize(3)), nullptr);
}


// Output through a RenderTable's output procedure, kept as 256 bytes: 8-bit
// output is the entry below the table output (table[r >> 8]), within two
// levels of the procedure where it is steep; 16-bit output lies between the
// two entries around it (about r x 256 / 257 in 8.8 fixed point), within one
// level of the procedure at 8 bits.
TEST(CieBaseConverter, RenderTableOutputsTakeTheEntryBelowAtEightBitsAndInterpolateAtSixteen) {
    const auto square = [](double x) { return x * x; };
    uint8_t t[256];
    for (int k = 0; k < 256; ++k) t[k] = uint8_t(std::floor(square(k / 255.0) * 255 + 0.5));
    int worst = 0, worstWide = 0;
    for (uint32_t r = 0; r < 65536; ++r) {
        const int exact = int(std::floor(square(r / 65535.0) * 255 + 0.5));
        const int got = int(cieRenderTableOutput(t, r, 8));
        ASSERT_EQ(got, int(t[r >> 8])) << r;
        const uint32_t u = uint32_t((uint64_t(r) * 256 * 2139127681u) >> 39), f = u & 255;
        const uint32_t lo = u >> 8, hi = std::min<uint32_t>((u + 255) >> 8, 255);
        const uint32_t wide = cieRenderTableOutput(t, r, 16);
        ASSERT_EQ(wide, ((t[lo] * (256 - f) + t[hi] * f) * 257) >> 8) << r;
        worst = std::max(worst, std::abs(got - exact));
        worstWide = std::max(worstWide, std::abs(int(std::floor(wide / 257.0 + 0.5)) - exact));
    }
    EXPECT_LE(worst, 2);
    EXPECT_GE(worst, 2) << "the steep end is two levels off at 8 bits";
    EXPECT_LE(worstWide, 1);
    EXPECT_EQ(cieRenderTableOutput(t, 65535, 8), 255u);
    EXPECT_EQ(cieRenderTableOutput(t, 70000, 8), 255u) << "held to the table's end";
    EXPECT_EQ(cieRenderTableOutput(t, 0, 8), 0u);
}

}  // namespace
