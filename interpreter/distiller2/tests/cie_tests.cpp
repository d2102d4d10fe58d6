// The capture of CIE-based spaces' decode procedures through "dist_capture_cie".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "distiller2.h"
#include "distshading.h"
#include "paintfixture.h"

namespace {

DistContent* gCie = nullptr;
int opCaptureCie(VmContext* ctx, VmOperator*) { return distCaptureCie(ctx, gCie); }

class Cie : public painttest::Paint {
public:
    Cie() {
        content = page();
        gCie = content;
        EXPECT_EQ(vmDefineHostOperator(ctx(), "tcie", opCaptureCie, 0), 0);
    }
    ~Cie() {
        VmContext* c = ctx();
        dictUndef(c, c->g->systemdict, nameFromCString(c, "tcie"));
        distFreeShadingStores(c, &state);
        gCie = nullptr;
    }
    std::string err(const std::string& code) {
        job.job().messages.clear();
        run(code);
        return job.lastError();
    }
    // The keys of the capture of the space the code defines as /s, sorted, and their samples.
    VmDict* capture(const std::string& space) {
        const VmValue s = eval(space);
        VmDict* d = distFindCieCapture(ctx(), &state, s);
        objRelease(ctx(), s);
        return d;
    }
    std::string keys(VmDict* d) {
        std::string k;
        for (uint32_t i = 0; d && i < d->storage->capacity; ++i)
            if (vmIsName(d->storage->keys[i])) k += std::string(nameText(d->storage->keys[i]), 1);
        std::sort(k.begin(), k.end());
        return k;
    }
    static std::vector<float> samples(VmDict* d, VmContext* ctx, char key) {
        const char text[2] = {key, 0};
        const VmValue v = d ? dictGet(ctx, d, nameFromCString(ctx, text)) : VM_EMPTY;
        std::vector<float> out;
        if (!vmIsType(v, VT_STRING)) return out;
        out.resize(size_t(vmStr(v)->h.length / 4));
        std::memcpy(out.data(), vmStr(v)->chars, out.size() * 4);
        return out;
    }
    DistContent* content = nullptr;
};

const char* kWhite = "/WhitePoint [0.9505 1 1.089]";

TEST(CieCapture, KeysOfEachFamily) {
    struct Case {
        std::string space;
        const char* family;
        const char* keys;
    };
    const std::string w = kWhite;
    const std::string table = "/Table [2 2 2 [<000000 000000 000000 000000> <ffffff ffffff ffffff ffffff>]]";
    const Case cases[] = {
        {"[/CIEBasedA << /DecodeA { 2.2 exp } " + w + " >>]", "CIEBasedA", "ALMN"},
        {"[/CIEBasedABC << /DecodeABC [{ } { } { }] " + w + " >>]", "CIEBasedABC", "ABCLMN"},
        {"[/CIEBasedDEF << /RangeHIJ [0 1 0 1 0 1] " + table + " " + w + " >>]", "CIEBasedDEF", "ABCDEFLMN"},
    };
    for (const Case& c : cases) {
        Cie j;
        ASSERT_EQ(j.err("/s " + c.space + " def s /" + c.family + " tcie"), "") << c.space;
        VmDict* d = j.capture("s");
        ASSERT_NE(d, nullptr) << c.space;
        EXPECT_EQ(j.keys(d), c.keys) << c.space;
        // 9 samples of the first stage, 18 of the second.
        const bool table2 = std::string(c.family) == "CIEBasedDEF";
        EXPECT_EQ(Cie::samples(d, j.ctx(), 'A').size(), table2 ? 36u : 18u);
        EXPECT_EQ(Cie::samples(d, j.ctx(), 'L').size(), 36u);
    }
}

TEST(CieCapture, SamplesOfTheProcedures) {
    Cie j;
    ASSERT_EQ(j.err("/s [/CIEBasedA << /DecodeA { 2.2 exp } /RangeA [0 2] /RangeLMN [0 1 -1 1 0.5 0.5] " +
                    std::string(kWhite) + " >>] def s /CIEBasedA tcie"),
              "");
    VmDict* d = j.capture("s");
    const std::vector<float> a = Cie::samples(d, j.ctx(), 'A');
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(a[0], 0.0f) << "the first input is the range's minimum";
    EXPECT_FLOAT_EQ(a[8], 2.0f) << "the last is min + 8 steps";
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(a[size_t(i)], 0.25f * float(i));
        EXPECT_NEAR(a[size_t(9 + i)], std::pow(0.25 * i, 2.2), 1e-4) << i;
    }
    // No DecodeLMN: the outputs are the inputs; a range of no width gives its minimum throughout.
    const std::vector<float> m = Cie::samples(d, j.ctx(), 'M'), n = Cie::samples(d, j.ctx(), 'N');
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(m[0], -1.0f);
    EXPECT_FLOAT_EQ(m[17], 1.0f);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(m[size_t(18 + i)], m[size_t(i)]);
        EXPECT_EQ(n[size_t(i)], 0.5f);
        EXPECT_EQ(n[size_t(18 + i)], 0.5f);
    }
}

TEST(CieCapture, IntegerResultsAndASecondCapture) {
    Cie j;
    ASSERT_EQ(j.err("/s [/CIEBasedA << /DecodeA { pop 1 } " + std::string(kWhite) + " >>] def s /CIEBasedA tcie"), "");
    VmDict* first = j.capture("s");
    ASSERT_NE(first, nullptr);
    const std::vector<float> a = Cie::samples(first, j.ctx(), 'A');
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[size_t(9 + i)], 1.0f);
    objAddRef(vmVal(first));
    ASSERT_EQ(j.err("s /CIEBasedA tcie"), "");
    VmDict* second = j.capture("s");
    EXPECT_NE(second, first) << "the second capture replaces the first";
    EXPECT_EQ(j.state.cieCaptures->storage->count, 1u);
    objRelease(j.ctx(), vmVal(first));
}

TEST(CieCapture, Errors) {
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"/CIEBasedA tcie", "stackunderflow"},
        {"[/CIEBasedA << /WhitePoint [1 1 1] >>] /DeviceRGB tcie", "typecheck"},
        {"5 /CIEBasedA tcie", "typecheck"},
        {"[/CIEBasedA << /WhitePoint [1 1 1] >>] 3 tcie", "typecheck"},
        {"[/CIEBasedA << /DecodeA { pop } /WhitePoint [1 1 1] >>] /CIEBasedA tcie", "stackunderflow"},
        {"[/CIEBasedA << /DecodeA { pop (x) } /WhitePoint [1 1 1] >>] /CIEBasedA tcie", "typecheck"},
    };
    for (const Case& c : cases) {
        Cie j;
        EXPECT_EQ(j.err(c.code), c.error) << c.code;
    }
}

}  // namespace

namespace {

// What a captured space becomes: the colour-space object's value as written, or the result code.
struct Written {
    int result = 0;
    std::string text;
    DistCieRange ranges[3] = {};
};

Written asPdf(Cie& j, const std::string& space, const char* family, bool capture = true) {
    Written w;
    const std::string code = capture ? "/s " + space + " def s /" + family + " tcie" : "/s " + space + " def";
    EXPECT_EQ(j.err(code), "") << space;
    const VmValue s = j.eval("s");
    DistObject* o = distNewObject(j.ctx(), &j.state);
    DistObject* stream = nullptr;
    w.result = std::string(family) == "CIEBasedA" ? distCieToPdfA(j.ctx(), j.content, s, o, &stream, w.ranges)
                                                 : distCieToPdfABC(j.ctx(), j.content, s, o, &stream, w.ranges);
    objRelease(j.ctx(), s);
    if (w.result == 0) {
        EXPECT_EQ(distWriteObject(j.ctx(), j.content, o), 0);
        w.text = j.object(o->number);
        if (stream) {
            EXPECT_EQ(distWriteObject(j.ctx(), j.content, stream), 0);
            w.text += "\n" + j.object(stream->number);
        }
    }
    return w;
}

bool has(const std::string& text, std::string piece) {
    for (const char* blank : {" [", " /"})
        for (size_t at; (at = piece.find(blank)) != std::string::npos;) piece.erase(at, 1);
    return text.find(piece) != std::string::npos;
}

// The Lab formula in DecodeLMN. Its 18 samples of each cube follow the formula within the tolerance
// only where the cube stays small: the white point's X and Z are small here.
const std::string kLabDecode =
    "/DecodeLMN [{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.1 mul} bind "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse} bind "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.1 mul} bind] "
    "/RangeLMN [-0.2 1.3 0 1 -0.5 1.7] /MatrixABC [1 1 1 1 0 0 0 0 -1] /WhitePoint [0.1 1 0.1]";

TEST(CieSpaces, CalibratedAndLabSpaces) {
    struct Case {
        std::string space;
        const char* family;
        int result;
        std::vector<const char*> pieces;
        std::vector<const char*> absent;
        std::vector<DistCieRange> ranges;
    };
    const std::string w = kWhite;
    const Case cases[] = {
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] /RangeLMN [0 1 0 1 0 1.1] " + w + " >>]",
         "CIEBasedA", 0,
         {"[/CalGray", "/Gamma 2.2", "/WhitePoint [0.9505 1 1.089]"}, {"/BlackPoint"}, {{0, 1, 0, 1}}},
        {"[/CIEBasedA << /DecodeA { } /MatrixA [0.9505 1 1.089] /RangeLMN [0 1 0 1 0 1.1] " + w + " >>]", "CIEBasedA",
         0, {"[/CalGray"},
         {"/Gamma"}, {{0, 1, 0, 1}}},
        // The white point's Z beyond RangeLMN would be clipped, MatrixA other than the white point: a profile.
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] " + w + " >>]", "CIEBasedA", 10, {}, {}, {}},
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.5 1 1] /RangeLMN [0 1 0 1 0 1.1] " + w + " >>]", "CIEBasedA",
         10, {}, {}, {}},
        {"[/CIEBasedABC << /DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] "
         "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] /RangeLMN [0 1 0 1 0 1.1] " + w +
             " >>]",
         "CIEBasedABC", 0, {"[/CalRGB", "/Gamma [2.2 2.2 2.2]", "/Matrix [0.4124 0.2126 0.0193"}, {}, {}},
        // Built as Lab: Lab with unchanged ranges.
        {"[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] "
         "/DecodeABC [{16 add 116 div} bind {500 div} bind {200 div} bind] " + kLabDecode + " >>]",
         "CIEBasedABC", 0, {"[/Lab", "/Range [-128 127 -128 127]"}, {"/Gamma"},
         {{0, 100, 0, 100}, {-128, 127, -128, 127}, {-128, 127, -128, 127}}},
        // Normalised Lab: the decode procedures scale [0 1] into L*, a*, b* first.
        {"[/CIEBasedABC << /DecodeABC [{100 mul 16 add 116 div} bind {255 mul 128 sub 500 div} bind "
         "{255 mul 128 sub 200 div} bind] " + kLabDecode + " >>]",
         "CIEBasedABC", 0, {"[/Lab", "/Range [-127 128 -127 128]"}, {},
         {{0, 1, 0, 100}, {0, 1, -127, 128}, {0, 1, -127, 128}}},
        // An ICCProfile entry is written as it is, without a capture.
        {"[/CIEBasedA << /ICCProfile (abcd) " + w + " >>]", "CIEBasedA", 0,
         {"[/ICCBased", "/Alternate /DeviceGray", "/N 1", "stream\nabcd"}, {}, {{0, 1, 0, 1}}},
    };
    for (const Case& c : cases) {
        Cie j;
        const bool capture = c.space.find("ICCProfile") == std::string::npos;
        const Written out = asPdf(j, c.space, c.family, capture);
        ASSERT_EQ(out.result, c.result) << c.space;
        for (const char* p : c.pieces) EXPECT_TRUE(has(out.text, p)) << p << " in " << out.text;
        for (const char* p : c.absent) EXPECT_FALSE(has(out.text, p)) << p << " in " << out.text;
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_FLOAT_EQ(out.ranges[i].sourceMin, c.ranges[i].sourceMin) << c.space << " " << i;
            EXPECT_FLOAT_EQ(out.ranges[i].sourceMax, c.ranges[i].sourceMax) << c.space << " " << i;
            EXPECT_FLOAT_EQ(out.ranges[i].writtenMin, c.ranges[i].writtenMin) << c.space << " " << i;
            EXPECT_FLOAT_EQ(out.ranges[i].writtenMax, c.ranges[i].writtenMax) << c.space << " " << i;
        }
    }
}

TEST(CieSpaces, RangesOutsideTheAdapterAndSpacesNeverCaptured) {
    Cie j;
    // Not a calibrated space: ranges written as [0 1] outside the adapter.
    const Written out = asPdf(j, "[/CIEBasedABC << /RangeABC [0 2 0 2 0 2] /DecodeABC [{ sin } { } { }] " +
                                     std::string(kWhite) + " >>]",
                              "CIEBasedABC");
    EXPECT_EQ(out.result, 10);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.ranges[i].sourceMax, 2.0f);
        EXPECT_EQ(out.ranges[i].writtenMin, 0.0f);
        EXPECT_EQ(out.ranges[i].writtenMax, 1.0f);
    }
    EXPECT_EQ(asPdf(j, "[/CIEBasedA << /DecodeA { 2 exp } " + std::string(kWhite) + " >>]", "CIEBasedA", false).result,
              E_limitcheck);
}

}  // namespace
