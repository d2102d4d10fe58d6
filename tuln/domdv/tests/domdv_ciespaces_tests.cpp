// Calibrated spaces to DOM spaces: CalGray and CalRGB become ICC-based spaces
// over profiles made from their dictionaries, which convert their white to
// white and keep their gamma; one DOM space per distinct array.
#include <gtest/gtest.h>

#include <cmath>

#include "domdv.h"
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
    int error(const std::string& code) {
        try {
            space(code);
        } catch (const IKPLError& e) {
            job.job().clearStack();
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
        {"[/CalRGB << >>]", KPL_ERR_UNDEFINED},
        {"[/CalRGB << /WhitePoint [1 1] >>]", KPL_ERR_UNDEFINED},
        {"[/CalRGB << /WhitePoint [0.95 1 1.09] /Matrix [1 0 0] >>]", KPL_ERR_UNDEFINED},
        {"[/CalRGB << /WhitePoint [0.95 1 1.09] /Gamma [1 -1 1] >>]", KPL_ERR_UNDEFINED},
        {"[/CalRGB 3]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalRGB]", KPL_ERR_UNDEFINED},
        {"[/CalGray << /WhitePoint [0.95 1 1.09] /Gamma /x >>]", KPL_ERR_BAD_ARGUMENTS},
        {"[/CalGray << /WhitePoint [0 0 0] >>]", KPL_ERR_UNDEFINED},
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
          "[/CIEBasedABC << " + white + " /DecodeLMN [{2.2 exp} {2.2 exp}] >>]",
          "[/CIEBasedABC << " + white + " /RangeABC [0 1 0 1 0 1] >>]"})
        EXPECT_EQ(error(code), KPL_ERR_BAD_COLOR_SPACE) << code;
    EXPECT_EQ(error("[/CIEBasedA << /MatrixA [1 1 1] >>]"), KPL_ERR_UNDEFINED);
}

}  // namespace
