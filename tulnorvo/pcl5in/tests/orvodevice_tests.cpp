// The PCL5 DOM device: set-up string tokens and errors, page sizes from
// codes, lengths and custom sizes, media names, marks and completed pages,
// fills as DOM dumps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domdump.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Gives a caught SDK error as its code, a space and its first parameter, so one string comparison
// checks both. An empty result means that fn threw nothing; an exception of another type is not
// caught here and fails the test.
std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return "";
}

class OrvoDeviceTest : public RootTest {};

TEST_F(OrvoDeviceTest, Tokens) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // A slash or a delimiter ends the token before it without a space: 2/PCLOrientation gives 2
    // and /PCLOrientation. A string loses its parentheses and the backslash of an escape, and an
    // empty string still gives a token, the empty one.
    const Case cases[] = {
        {"<</PCL5PageSize 2/PCLOrientation 0>>setpagedevice",
         {"<<", "/PCL5PageSize", "2", "/PCLOrientation", "0", ">>", "setpagedevice"}},
        {" << /PCL5PageSize  2 >> setpagedevice ", {"<<", "/PCL5PageSize", "2", ">>", "setpagedevice"}},
        {"(abc\\)def)", {"abc)def"}},
        {"<</PCL5MediaType()>>", {"<<", "/PCL5MediaType", "", ">>"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens;
        COrvoDevice::tokenizePageDevice(c.text, tokens);
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}

TEST_F(OrvoDeviceTest, SetupErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // An open parenthesis or a trailing backslash is reported as dangling although setpagedevice
    // is missing as well. Booleans are matched by case, so True is refused, and 2x fails on what
    // follows the integer, while x has no integer to begin with.
    const Case cases[] = {
        {"<x", "124 setpagedevice: dictionary tokenising error - expected '<<'"},
        {">>", "124 setpagedevice insufficient tokens"},
        {"(a(b))", "124 setpagedevice: unexpected nested string"},
        {"<</PCL5PageSize 2>>(", "124 setpagedevice dangling escape or string"},
        {"<</PCL5PageSize 2>>\\", "124 setpagedevice dangling escape or string"},
        {"<</PCL5PageSize 2>>", "124 setpagedevice does not end with setpagedevice"},
        {"<</PCL5PageSize 2 setpagedevice", "124 setpagedevice does not close its dictionary"},
        {"/a /PCL5PageSize 2 >> setpagedevice", "124 setpagedevice does not open with a dictionary"},
        {"<< /PCL5PageSize 2 >> x", "124 setpagedevice does not end with setpagedevice"},
        {"<< /PCL5PageSize >> setpagedevice", "124 setpagedevice incorrect number of tokens"},
        {"<< /PCL5PageSize 2x >> setpagedevice", "124 Extra data after integer in setpagedevice token"},
        {"<< /PCL5PageSize () >> setpagedevice", "124 Invalid integer in setpagedevice"},
        {"<< /PCL5PageSize x >> setpagedevice", "124 Invalid integer in setpagedevice"},
        {"<< /Duplex True >> setpagedevice", "124 Invalid boolean value in setpagedevice"},
        {"<< /Duplex () >> setpagedevice", "124 Invalid bool in setpagedevice"},
        {"<< /PCLOrientation 4 >> setpagedevice", "124 Out of range PCL orientation"},
        {"<< /PCL5PaperSource -1 >> setpagedevice", "124 Out of range PCL paper source"},
        {"<< /PCL5VMI 8x >> setpagedevice", "124 Invalid float in setpagedevice"},
    };
    for (const Case& c : cases) {
        // Each text gets its own device, so no case starts from settings that a refused text
        // before it may have left.
        COrvoDevice device(f());
        EXPECT_EQ(messageOf([&] { device.setPageDevice(c.text); }), c.message) << c.text;
    }
}

TEST_F(OrvoDeviceTest, PageSizes) {
    struct Case {
        const char* text;
        double width, height;
        double offset;
    };
    // Custom sizes count tenths of a point: 6120 by 7920 is 612 by 792. A length in lines is
    // multiplied by the VMI in 48ths of an inch: 66 * 8 / 48 is 11 inches, 792 points. 60 lines
    // make 720 points and get the sheet 727.2 high; 200 lines make 2400 points, more than the 1224
    // of the sheet they get. An unknown key leaves the default size.
    const Case cases[] = {
        {"<</PCL5PageSize 26/PCLOrientation 1>>setpagedevice", 595.2755905511812, 841.8897637795276, 17.040024},
        {"<</PCL5PageSize 2>>setpagedevice", 612, 792, 18},
        {"<</PCL5PageSize 46>>setpagedevice", 727.2, 1029.6, 14.160024},
        {"<</PCL5PageSize 77>>setpagedevice", 595.2755905511812, 841.8897637795276, 17.040024},
        {"<</PCL5CustomPageWidth 6120/PCL5CustomPageHeight 7920/PCL5PageSize 101>>setpagedevice", 612, 792, 18},
        {"<</PCL5PageLength 66/PCL5VMI 8/PCL5PageSize -1>>setpagedevice", 612, 792, 18},
        {"<</PCL5PageLength 60/PCL5VMI 8/PCL5PageSize -1>>setpagedevice", 518.4, 727.2, 14.160024},
        {"<</PCL5PageLength 200/PCL5VMI 8/PCL5PageSize -1>>setpagedevice", 792, 1224, 18},
        {"<</Unknown 1>>setpagedevice", 595.2755905511812, 841.8897637795276, 17.040024},
        {"<</PCL5CustomPageWidth 0/PCL5PageSize 101>>setpagedevice", 595.2755905511812, 841.8897637795276, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        device.setPageDevice(c.text);
        EXPECT_DOUBLE_EQ(device.widthPoints(), c.width);
        EXPECT_DOUBLE_EQ(device.heightPoints(), c.height);
        EXPECT_NEAR(device.offsetA(), c.offset, 1e-9);
    }
    COrvoDevice device(f());
    device.setPageDevice("<</PCL5PageLength 200/PCL5VMI 8/PCLOrientation 1/PCL5PageSize -1>>setpagedevice");
    // In landscape the length is the sheet's width: the widest row, A3.
    EXPECT_DOUBLE_EQ(device.widthPoints(), 841.68);
}

TEST_F(OrvoDeviceTest, MediaAndSettings) {
    COrvoDevice device(f());
    device.setPageDevice("<</PCL5MediaType(Glossy)/Duplex true/Tumble false/PCL5PaperSource 4>>setpagedevice");
    EXPECT_EQ(device.mediaName(), "Glossy");
    EXPECT_EQ(device.mediaType(), 3);
    EXPECT_TRUE(device.duplex());
    EXPECT_FALSE(device.tumble());
    EXPECT_EQ(device.paperSource(), 4);
    // A number serves as name and code at once. Paper source 0 is accepted but changes nothing, so
    // the 4 of the set-up before is still there; this needs the same device.
    device.setPageDevice("<</PCL5MediaType 42/PCL5PaperSource 0>>setpagedevice");
    EXPECT_EQ(device.mediaName(), "42");
    EXPECT_EQ(device.mediaType(), 42);
    EXPECT_EQ(device.paperSource(), 4);
    // A negative number is kept as the name, but its code becomes 13.
    device.setPageDevice("<</PCL5MediaType -1>>setpagedevice");
    EXPECT_EQ(device.mediaName(), "-1");
    EXPECT_EQ(device.mediaType(), 13);
}

TEST_F(OrvoDeviceTest, MarksAndCompletedPages) {
    COrvoDevice device(f());
    EXPECT_FALSE(device.pageMarked());
    device.fillRectangle(7200, 7200, 14400, 10800, 0);
    EXPECT_TRUE(device.pageMarked());
    // A set-up change drops the page with what it held.
    device.setPageDevice("<</PCL5PageSize 2>>setpagedevice");
    EXPECT_FALSE(device.pageMarked());
    // The page is new after the set-up change, so the dump below can show only this fill.
    device.fillRectangle(0, 0, 7200, 7200, 1);
    device.finishPage();
    EXPECT_FALSE(device.pageMarked());
    ASSERT_TRUE(device.hasCompletedPages());
    KPL::shared_ptr<KPL::IDOMFixedPage> page = device.takeCompletedPage();
    const std::string dump(KPL::dumpDOMTree(page.get()));
    // The DOM page counts 96 units to the inch: Letter is 612 by 792 points, and 612 * 96 / 72 is
    // 816, 792 * 96 / 72 is 1056.
    EXPECT_NE(dump.find("FixedPage size=[816 1056]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Path fill=SolidColor(DeviceGray)"), std::string::npos) << dump;
    EXPECT_FALSE(device.hasCompletedPages());
    // Taking a page removes it from the device, and with none left the call returns null instead
    // of failing.
    EXPECT_FALSE(device.takeCompletedPage());
}

TEST_F(OrvoDeviceTest, LandscapePagesCarryTheirQuarterTurn) {
    // The page's "Rotate" and the rotation handed out with it agree: 90 for
    // orientations 1 and 3, none for 0 and 2.
    for (int32_t orientation = 0; orientation < 4; ++orientation) {
        SCOPED_TRACE(orientation);
        COrvoDevice device(f());
        device.setPageDevice("<</PCLOrientation " + std::to_string(orientation) + ">>setpagedevice");
        device.finishPage();
        // Starts at a value no orientation gives, so the 0 of a portrait page is seen to be
        // written and not left over.
        int32_t rotate = -1;
        KPL::shared_ptr<KPL::IDOMFixedPage> page = device.takeCompletedPage(&rotate);
        ASSERT_TRUE(page);
        const bool landscape = orientation % 2 == 1;
        EXPECT_EQ(rotate, landscape ? 90 : 0);
        KPL::PValue value;
        // getProperty returns whether the property exists: a portrait page has no Rotate at all,
        // not a Rotate of 0. That is why the value is read only for landscape.
        ASSERT_EQ(page->getProperty("Rotate", value), landscape);
        if (landscape) {
            ASSERT_EQ(value.getTag(), KPL::PValue::kInt);
            EXPECT_EQ(value.getInt(), 90);
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
