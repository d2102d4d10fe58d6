// Interpreter colour spaces to DOM colour spaces: the device families and
// their arrays, Pattern over an underlying space, Indexed spaces with their
// lookup functions and Lab; one DOM space per distinct array.
#include <gtest/gtest.h>

#include "colour.h"
#include "domdvtest.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;

class DomDvColourSpaces : public ::testing::Test {
protected:
    void SetUp() override { job.beginPage(); }
    void TearDown() override { job.endPage(); }

    // The DOM space of the space the code leaves on the operand stack.
    shared_ptr<IDOMColorSpace> space(const std::string& code) {
        job.job().clearStack();
        job.run(code);
        EXPECT_TRUE(vmHas(job.ctx(), 1)) << code << job.messages();
        if (!vmHas(job.ctx(), 1)) return {};
        shared_ptr<IDOMColorSpace> s = job.device()->getColourSpace(vmArg(job.ctx(), 0));
        job.job().clearStack();
        return s;
    }
    // The SDK error the conversion raises, 0 when none, and its first parameter.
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

    DomDvJob job{200, 100};
};

TEST_F(DomDvColourSpaces, DeviceFamiliesAreTheDevicesOwnSpaces) {
    TulnOrvo::CDomDevice* d = job.device();
    EXPECT_EQ(space("/DeviceRGB").get(), d->getDeviceRGB().get());
    EXPECT_EQ(space("/DeviceGray").get(), d->getDeviceGray().get());
    EXPECT_EQ(space("/DeviceCMYK").get(), d->getDeviceCMYK().get());
    EXPECT_EQ(space("[/DeviceRGB]").get(), d->getDeviceRGB().get());
    EXPECT_EQ(space("[/Pattern /DeviceCMYK]").get(), d->getDeviceCMYK().get());
    std::string message;
    EXPECT_EQ(error("[/Pattern]", &message), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(message, "Unable to create color space from PDF color space");
    EXPECT_EQ(error("[/DeviceFoo]"), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(error("/Foo"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("null"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[3]"), KPL_ERR_UNDEFINED);
}

TEST_F(DomDvColourSpaces, IndexedSpacesLookUpTheirTable) {
    shared_ptr<IDOMColorSpace> s = space("[/Indexed /DeviceRGB 1 <FF000000FF00>]");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getColorSpaceType(), eDOMColorSpaceIndexed);
    auto* indexed = dynamic_cast<IDOMColorSpaceIndexed*>(s.get());
    ASSERT_TRUE(indexed);
    shared_ptr<IDOMFunction> f = indexed->getLookupFunction();
    ASSERT_TRUE(f);
    float out[3];
    const float zero = 0, one = 1;
    f->evaluate(&zero, out);
    EXPECT_EQ((std::vector<float>{out[0], out[1], out[2]}), (std::vector<float>{1, 0, 0}));
    f->evaluate(&one, out);
    EXPECT_EQ((std::vector<float>{out[0], out[1], out[2]}), (std::vector<float>{0, 1, 0}));
    // Equal arrays share one space; a longer table is cut, a shorter one refused.
    EXPECT_EQ(space("[/Indexed /DeviceRGB 1 <FF000000FF00>]").get(), s.get());
    EXPECT_TRUE(space("[/Indexed /DeviceRGB 1 <FF000000FF0077>]"));
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1 <FF000000FF>]"), KPL_ERR_UNDEFINED);
    std::string message;
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1 /Table]", &message), KPL_ERR_BAD_COLOR_SPACE);
    EXPECT_EQ(message, "Invalid Indexed Table type");
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1.5 <FF000000FF00>]"), KPL_ERR_UNDEFINED);
    EXPECT_EQ(error("[/Indexed /DeviceRGB 1]"), KPL_ERR_UNDEFINED);
    // Over a Lab base the lookup decodes into the base's ranges.
    shared_ptr<IDOMColorSpace> lab = space("[/Indexed [/Lab << /WhitePoint [0.95 1 1.09] >>] 0 <FF00FF>]");
    ASSERT_TRUE(lab);
    float minimum, maximum;
    auto* labLookup = dynamic_cast<IDOMColorSpaceIndexed*>(lab.get());
    ASSERT_TRUE(labLookup && labLookup->getLookupFunction()->getRange(1, minimum, maximum));
    EXPECT_EQ(minimum, -100);
    EXPECT_EQ(maximum, 100);
}

TEST_F(DomDvColourSpaces, LabSpacesTakeTheirPointsAndRange) {
    shared_ptr<IDOMColorSpace> s =
        space("[/Lab << /WhitePoint [0.9505 1 1.089] /BlackPoint [0 0 0.1] /Range [-128 127 -100 50] >>]");
    auto* lab = dynamic_cast<IDOMColorSpaceLAB*>(s.get());
    ASSERT_TRUE(lab);
    float a0, a1, b0, b1, x, y, z;
    lab->getRange(a0, a1, b0, b1);
    EXPECT_EQ((std::vector<float>{a0, a1, b0, b1}), (std::vector<float>{-128, 127, -100, 50}));
    lab->getWhitePoint(x, y, z);
    EXPECT_EQ((std::vector<float>{x, y, z}), (std::vector<float>{0.9505f, 1, 1.089f}));
    lab->getBlackPoint(x, y, z);
    EXPECT_EQ(z, 0.1f);
    struct Bad {
        const char* code;
        const char* message;
    };
    static const Bad bad[] = {
        {"[/Lab 3]", "Unable to retrieve Lab color space dictionary"},
        {"[/Lab << >>]", "Invalid size of Lab WhitePoint array"},
        {"[/Lab << /WhitePoint [1 1] >>]", "Invalid size of Lab WhitePoint array"},
        {"[/Lab << /WhitePoint [1 1 1] /BlackPoint [0] >>]", "Invalid size of Lab BlackPoint array"},
        {"[/Lab << /WhitePoint [1 1 1] /Range [0 1 2] >>]", "Invalid size of Lab range array"},
    };
    for (const Bad& b : bad) {
        std::string message;
        EXPECT_EQ(error(b.code, &message), KPL_ERR_BAD_COLOR_SPACE) << b.code;
        EXPECT_EQ(message, b.message) << b.code;
    }
    EXPECT_EQ(error("[/Lab]"), KPL_ERR_UNDEFINED);
}

TEST_F(DomDvColourSpaces, ColoursOfSpecialSpacesKeepTheirValues) {
    job.job().clearStack();
    job.run("[/Indexed /DeviceGray 3 <00408090>]");
    ColourRecord c{};
    c.family = FAM_INDEXED | 1;
    c.space = vmArg(job.ctx(), 0);
    c.index = 3;
    TulnOrvo::CDomDvInstance* b = job.builder();
    b->setColourFromRecord(&c);
    EXPECT_EQ(b->getCurrentColour()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceIndexed);
    EXPECT_EQ(b->getCurrentColour()->getComponent(0), 3.0f);
    shared_ptr<IDOMBrush> brush = b->getFillBrush();
    // The same colour again is the same brush; another index another one.
    b->setColourFromRecord(&c);
    EXPECT_EQ(b->getFillBrush().get(), brush.get());
    const uint64_t key = job.device()->hashColour(&c);
    c.index = 2;
    b->setColourFromRecord(&c);
    EXPECT_NE(b->getFillBrush().get(), brush.get());
    EXPECT_NE(job.device()->hashColour(&c), key);
    // The same values in DeviceGray are another colour.
    job.run("0.5 setgray");
    const uint64_t gray = job.device()->hashColour(&gsCurrent(job.ctx())->colour);
    c.index = 0;
    c.family = FAM_GRAY;
    c.space = gsCurrent(job.ctx())->colour.space;
    c.components[0] = 0.5f;
    EXPECT_EQ(job.device()->hashColour(&c), gray);
    job.job().clearStack();
}

}  // namespace
