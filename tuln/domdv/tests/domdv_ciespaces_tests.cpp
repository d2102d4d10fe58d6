// Calibrated spaces to DOM spaces: CalGray and CalRGB become ICC-based spaces
// over profiles made from their dictionaries, which convert their white to
// white and keep their gamma; one DOM space per distinct array. CIE-based
// dictionaries in the shapes the PDF reader writes for CalRGB and Lab give
// the same spaces.
#include <gtest/gtest.h>

#include <cmath>

#include "domdv.h"
#include "domdvdevice.h"
#include "domdvtest.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;

class DomDvCIESpaces : public ::testing::Test {
protected:
    void SetUp() override { job.beginPage(); }
    void TearDown() override { job.endPage(); }

    shared_ptr<IDOMColorSpace> space(const std::string& code) {
        job.job().clearStack();
        job.run(code);
        EXPECT_TRUE(vmHas(job.ctx(), 1)) << code << job.messages();
        if (!vmHas(job.ctx(), 1)) return {};
        shared_ptr<IDOMColorSpace> s = job.device()->getColourSpace(vmArg(job.ctx(), 0));
        job.job().clearStack();
        return s;
    }
    int error(const std::string& code, std::string* message = nullptr) {
        try {
            space(code);
        } catch (const IKPLError& e) {
            job.job().clearStack();
            if (message) *message = std::string(toUTF8SysString(e.getParameter(0)));
            return e.getErrorCode();
        }
        return 0;
    }
    // The colour in sRGB-like DeviceRGB through the colour manager.
    std::vector<float> toRGB(const shared_ptr<IDOMColorSpace>& s, std::vector<float> in) {
        std::vector<float> out(3, -1.0f);
        IColorManager::create(job.root().get())
            ->transformColors(1, false, s, job.device()->getDeviceRGB(), 1, 0, in.data(), out.data());
        return out;
    }

    DomDvJob job{200, 100};
};

TEST_F(DomDvCIESpaces, CalibratedSpacesBecomeICCBasedSpaces) {
    struct Case {
        const char* code;
        uint32_t components;
    };
    const Case cases[] = {
        {"[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
         "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]",
         3},
        // The default matrix maps white onto its XYZ (1, 1, 1): white only for that white point.
        {"[/CalRGB << /WhitePoint [1 1 1] >>]", 3},
        {"[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]", 1},
        {"[/CalGray << /WhitePoint [0.9642 1 0.8249] /BlackPoint [0 0 0] >>]", 1},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMColorSpace> s = space(c.code);
        ASSERT_TRUE(s) << c.code;
        EXPECT_EQ(s->getColorSpaceType(), eDOMColorSpaceICCBased) << c.code;
        EXPECT_EQ(s->getNumComponents(), c.components) << c.code;
        // The white point is the white of the space: it maps to white.
        std::vector<float> white = toRGB(s, std::vector<float>(c.components, 1.0f));
        for (float v : white) EXPECT_NEAR(v, 1.0f, 0.02f) << c.code;
        std::vector<float> black = toRGB(s, std::vector<float>(c.components, 0.0f));
        for (float v : black) EXPECT_NEAR(v, 0.0f, 0.02f) << c.code;
        // One DOM space per distinct array.
        EXPECT_EQ(space(c.code).get(), s.get()) << c.code;
    }
}

TEST_F(DomDvCIESpaces, GammaAndMatrixShowInTheColours) {
    // The sRGB primaries under D65 with gamma 1: a mid gray stays near the
    // linear mid gray in sRGB terms (about 0.735), with gamma 2.2 near 0.5.
    const std::string matrix = "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505]";
    shared_ptr<IDOMColorSpace> linear = space("[/CalRGB << /WhitePoint [0.9505 1 1.089] " + matrix + " >>]");
    shared_ptr<IDOMColorSpace> curved =
        space("[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] " + matrix + " >>]");
    ASSERT_TRUE(linear && curved);
    EXPECT_NE(linear.get(), curved.get());
    std::vector<float> a = toRGB(linear, {0.5f, 0.5f, 0.5f}), b = toRGB(curved, {0.5f, 0.5f, 0.5f});
    EXPECT_NEAR(a[1], 0.735f, 0.03f);
    EXPECT_NEAR(b[1], 0.5f, 0.04f);
    // Pure red of the matrix is (nearly) sRGB red.
    std::vector<float> red = toRGB(curved, {1.0f, 0.0f, 0.0f});
    EXPECT_NEAR(red[0], 1.0f, 0.03f);
    EXPECT_NEAR(red[1], 0.0f, 0.06f);
    EXPECT_NEAR(red[2], 0.0f, 0.06f);
}

TEST_F(DomDvCIESpaces, MalformedDictionariesAreRefused) {
    struct Case {
        const char* code;
        int error;
    };
    const Case cases[] = {
        // A required array that is absent, or a value that is not an array: 16.
        {"[/CalRGB << >>]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalRGB << /WhitePoint 1 >>]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalGray << /BlackPoint [0 0 0] >>]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalRGB << /WhitePoint [0.95 1 1.09] /Matrix /m >>]", KPL_ERR_BAD_ARGUMENTS},
        // Counts other than the entry's: 2.
        {"[/CalRGB << /WhitePoint [1 1] >>]", KPL_ERR_UNDEFINED},
        {"[/CalRGB << /WhitePoint [0.95 1 1.09] /Matrix [1 0 0] >>]", KPL_ERR_UNDEFINED},
        {"[/CalRGB << /WhitePoint [0.95 1 1.09] /Gamma [1 1] >>]", KPL_ERR_UNDEFINED},
        {"[/CalGray << /WhitePoint [0.95 1 1.09] /BlackPoint [0 0] >>]", KPL_ERR_UNDEFINED},
        // Values the colour manager cannot make a profile of: 16.
        {"[/CalRGB << /WhitePoint [0.95 1 1.09] /Gamma [1 -1 1] >>]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalRGB 3]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalRGB]", KPL_ERR_UNDEFINED},
        {"[/CalGray << /WhitePoint [0.95 1 1.09] /Gamma /x >>]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalGray << /WhitePoint [0 0 0] >>]", KPL_ERR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.code), c.error) << c.code;
}

}  // namespace

namespace {

TEST_F(DomDvCIESpaces, CIEBasedDictionariesOfTheCalibratedShapesBecomeProfiles) {
    const std::string white = "/WhitePoint [0.9505 1 1.089]";
    const std::string matrix = "/MatrixLMN [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505]";
    shared_ptr<IDOMColorSpace> a =
        space("[/CIEBasedA << " + white + " /MatrixA [0.9505 1 1.089] /DecodeA {2.2 exp} bind >>]");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getColorSpaceType(), eDOMColorSpaceICCBased);
    EXPECT_EQ(a->getNumComponents(), 1u);
    EXPECT_NEAR(toRGB(a, {1.0f})[1], 1.0f, 0.02f);
    shared_ptr<IDOMColorSpace> abc =
        space("[/CIEBasedABC << " + white + " " + matrix + " /DecodeLMN [{2.2 exp} {2.2 exp} {2.2 exp}] >>]");
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->getNumComponents(), 3u);
    EXPECT_NEAR(toRGB(abc, {0.5f, 0.5f, 0.5f})[1], 0.5f, 0.04f);
    // Other shapes have no DOM space.
    for (const std::string& code :
         {"[/CIEBasedA << " + white + " /MatrixA [1 1 1] >>]",
          "[/CIEBasedA << " + white + " /MatrixA [0.9505 1 1.089] /DecodeA {2.2 mul} >>]",
          "[/CIEBasedA << " + white + " /MatrixA [0.9505 1 1.089] /RangeA [0 2] >>]",
          // exp must be the operator itself: an unbound procedure holds the name.
          "[/CIEBasedA << " + white + " /MatrixA [0.9505 1 1.089] /DecodeA {2.2 exp} >>]",
          "[/CIEBasedA << " + white + " /MatrixA [0.9505 1 1.089] /DecodeA {2.2 exp 1} bind >>]",
          "[/CIEBasedABC << " + white + " /DecodeLMN [{2.2 exp} {2.2 exp}] >>]",
          "[/CIEBasedABC << " + white + " /RangeABC [0 1 0 1 0 1] >>]"})
        EXPECT_EQ(error(code), KPL_ERR_BAD_COLOR_SPACE) << code;
    // Required arrays absent: 16.
    EXPECT_EQ(error("[/CIEBasedA << /MatrixA [1 1 1] >>]"), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(error("[/CIEBasedA << " + white + " >>]"), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(error("[/CIEBasedABC << /MatrixLMN [1 0 0 0 1 0 0 0 1] >>]"), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace

namespace {

// The CIEBasedABC dictionary the PDF reader makes of a Lab space with this
// white point and range: its template completed (RangeABC, RangeLMN and
// DecodeLMN), with `extra` PostScript run on the dictionary before it closes.
std::string labShape(const std::string& white, const std::string& range, const std::string& extra = "") {
    return "[/CIEBasedABC << /DecodeABC [{16 add 116 div} bind {500 div} bind {200 div} bind] "
           "/MatrixABC [1 1 1 1 0 0 0 0 -1] "
           "/g {dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse} "
           "/WhitePoint [" + white + "] /Range [" + range + "] >> "
           "dup /Range get aload pop /bmax exch def /bmin exch def /amax exch def /amin exch def dup /labd exch def "
           "dup /RangeABC [0 100 amin amax bmin bmax] put "
           "dup /RangeLMN [16 116 div amin 500 div add 1 amax 500 div add 16 116 div 1 "
           "16 116 div bmax 200 div sub 1 bmin 200 div sub] put "
           "dup /DecodeLMN [0 1 2 { labd /WhitePoint get exch get dup 1 eq "
           "{ pop labd /g get } { [ labd /g get /exec cvx 4 -1 roll /mul cvx ] cvx } ifelse } for ] put "
           "dup /Range undef " + extra + " ]";
}

TEST_F(DomDvCIESpaces, TheReadersCalRGBShapeIsTheCalRGBProfile) {
    // Gammas in DecodeABC and the matrix in MatrixABC transform as CalRGB does.
    const std::string white = "/WhitePoint [0.9505 1 1.089]";
    const std::string m = "[0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505]";
    shared_ptr<IDOMColorSpace> cal = space("[/CalRGB << " + white + " /Gamma [1.8 2.2 2.4] /Matrix " + m + " >>]");
    shared_ptr<IDOMColorSpace> abc = space("[/CIEBasedABC << " + white +
                                           " /DecodeABC [{1.8 exp} bind {2.2 exp} bind {2.4 exp} bind] /MatrixABC " +
                                           m + " >>]");
    ASSERT_TRUE(cal && abc);
    EXPECT_EQ(abc->getColorSpaceType(), eDOMColorSpaceICCBased);
    for (const std::vector<float>& c : {std::vector<float>{0.5f, 0.5f, 0.5f}, {0.2f, 0.7f, 0.9f}, {1, 0, 0}}) {
        const std::vector<float> a = toRGB(cal, c), b = toRGB(abc, c);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 0.002f) << i;
    }
    // Both stages at once, or a range on either, is no CalRGB.
    for (const std::string& code :
         {"[/CIEBasedABC << " + white + " /MatrixABC " + m + " /MatrixLMN " + m + " >>]",
          "[/CIEBasedABC << " + white + " /DecodeABC [{2.2 exp} {2.2 exp} {2.2 exp}] /DecodeLMN [{1 exp} {1 exp} {1 exp}] >>]",
          "[/CIEBasedABC << " + white + " /MatrixABC " + m + " /RangeLMN [0 1 0 1 0 1] >>]",
          // A literal /exp is not the operator.
          "[/CIEBasedABC << " + white + " /DecodeLMN [{2.2 /exp} {2.2 /exp} {2.2 /exp}] >>]",
          "[/CIEBasedABC << " + white + " /DecodeABC [{2.2 /exp} {2.2 /exp} {2.2 /exp}] >>]"})
        EXPECT_EQ(error(code), KPL_ERR_BAD_COLOR_SPACE) << code;
}

TEST_F(DomDvCIESpaces, TheLabShapeIsALabSpace) {
    struct Case {
        const char* name;
        std::string code;
        float range[4];
    };
    const std::vector<Case> cases = {
        {"default range", labShape("0.9642 1 0.8249", "-100 100 -100 100"), {-100, 100, -100, 100}},
        {"wide range", labShape("0.9642 1 0.8249", "-128 127 -128 127"), {-128, 127, -128, 127}},
        // A white of 1 takes g itself, without the multiplication.
        {"unit white", labShape("1 1 1", "-50 60 -70 80"), {-50, 60, -70, 80}},
        {"black point", labShape("0.9505 1 1.089", "-100 100 -100 100", "dup /BlackPoint [0 0 0] put"),
         {-100, 100, -100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMColorSpace> s = space(c.code);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->getColorSpaceType(), eDOMColorSpaceLab);
        auto lab = dynamicCast<IDOMColorSpaceLAB>(s);
        ASSERT_TRUE(lab);
        float lo = 0, hi = 0;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(s->getComponentRange(uint8_t(i + 1), lo, hi));
            EXPECT_EQ(lo, c.range[2 * i]);
            EXPECT_EQ(hi, c.range[2 * i + 1]);
        }
    }
}

TEST_F(DomDvCIESpaces, LabShapesOffTheirFormAreRefused) {
    // Through the conversion of the Lab shape itself: a white or black point
    // of the wrong size is refused by the CalRGB shape first when it goes
    // through the dispatch (error 2).
    const std::string white = "0.9642 1 0.8249", range = "-128 127 -128 127";
    struct Case {
        const char* name;
        std::string extra;  // run on the dictionary
        int error;
        const char* message;
    };
    const char* none = "Unable to create color space from PDF color space";
    const std::vector<Case> cases = {
        {"RangeLMN off by 0.001", "dup /RangeLMN get dup 0 get 0.001 add 0 exch put", KPL_ERR_BAD_COLOR_SPACE, none},
        {"RangeABC not from 0 to 100", "dup /RangeABC [0 99 -128 127 -128 127] put", KPL_ERR_BAD_COLOR_SPACE, none},
        {"RangeABC of five", "dup /RangeABC [0 100 -128 127 -128] put", KPL_ERR_UNDEFINED, nullptr},
        {"WhitePoint of two", "dup /WhitePoint [1 1] put", KPL_ERR_BAD_COLOR_SPACE, "Invalid WhitePoint in Lab dictionary"},
        {"no WhitePoint", "dup /WhitePoint undef", KPL_ERR_BAD_COLOR_SPACE, "Invalid WhitePoint in Lab dictionary"},
        {"BlackPoint of two", "dup /BlackPoint [0 0] put", KPL_ERR_BAD_COLOR_SPACE, "Invalid BlackPoint in Lab dictionary"},
        {"DecodeABC of two", "dup /DecodeABC [{} {}] put", KPL_ERR_BAD_COLOR_SPACE, "Invalid CIE Encode"},
        {"DecodeABC of another scale", "dup /DecodeABC get 1 {400 div} bind put", KPL_ERR_BAD_COLOR_SPACE, none},
        {"no DecodeABC", "dup /DecodeABC undef", KPL_ERR_BAD_COLOR_SPACE, none},
        {"MatrixABC of eight", "dup /MatrixABC [1 1 1 1 0 0 0 0] put", KPL_ERR_BAD_COLOR_SPACE, "Invalid CIE Matrix"},
        {"another MatrixABC", "dup /MatrixABC [1 1 1 1 0 0 0 0 1] put", KPL_ERR_BAD_COLOR_SPACE, none},
        {"RangeLMN of five", "dup /RangeLMN [0 1 0 1 0] put", KPL_ERR_BAD_COLOR_SPACE, "Invalid RangeLMN array"},
        {"DecodeLMN of two", "dup /DecodeLMN [{} {}] put", KPL_ERR_UNDEFINED, nullptr},
        {"DecodeLMN with another white", "dup /DecodeLMN get 0 get 2 0.5 put", KPL_ERR_BAD_COLOR_SPACE, none},
        {"g with a literal name", "dup /DecodeLMN get 1 get 0 /dup put", KPL_ERR_BAD_COLOR_SPACE, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        job.job().clearStack();
        job.run(labShape(white, range, c.extra) + " 1 get");
        ASSERT_TRUE(vmHas(job.ctx(), 1)) << job.messages();
        int code = 0;
        std::string message;
        try {
            // No space: the dispatch then raises its own error 2500.
            if (!job.device()->createCIEBasedABCAsLab(vmArg(job.ctx(), 0))) {
                code = KPL_ERR_BAD_COLOR_SPACE;
                message = none;
            }
        } catch (const IKPLError& e) {
            code = e.getErrorCode();
            message = std::string(toUTF8SysString(e.getParameter(0)));
        }
        job.job().clearStack();
        EXPECT_EQ(code, c.error);
        if (c.message) { EXPECT_EQ(message, c.message); }
    }
    // Through the dispatch the same RangeLMN is error 2500, a short white point error 2.
    EXPECT_EQ(error(labShape(white, range, cases[0].extra)), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(error(labShape(white, range, "dup /WhitePoint [1 1] put")), KPL_ERR_UNDEFINED);
}

}  // namespace

namespace {

// One DOM space per distinct array content, however deep the difference lies.
TEST_F(DomDvCIESpaces, ArraysShareASpaceExactlyWhenTheirContentsAreEqual) {
    auto nested = [](const std::string& gamma) {
        std::string code = "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [" + gamma + "] >>]";
        for (int i = 0; i < 8; ++i) code = "[/Pattern " + code + "]";
        return code;
    };
    shared_ptr<IDOMColorSpace> a = space(nested("2.2 2.2 2.2")), again = space(nested("2.2 2.2 2.2")),
                               b = space(nested("1.8 1.8 1.8"));
    ASSERT_TRUE(a && again && b);
    EXPECT_EQ(a.get(), again.get());
    EXPECT_NE(a.get(), b.get());
    EXPECT_GT(std::fabs(toRGB(a, {0.5f, 0.5f, 0.5f})[1] - toRGB(b, {0.5f, 0.5f, 0.5f})[1]), 0.02f);
}

}  // namespace
