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
