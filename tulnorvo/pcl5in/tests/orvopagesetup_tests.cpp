// The device's page set-up read back: printable margins and logical page
// offsets of each size, and media types given as numbers.
#include <gtest/gtest.h>

#include <string>

#include "orvodevice.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

class OrvoPageSetupTest : public RootTest {};

TEST_F(OrvoPageSetupTest, MarginsAndOffsetsOfEachSize) {
    // Every row's margins are 166667 micro-inches; offsets along the first two sides only.
    constexpr double kMargin = 166667 * 7.2e-5;
    struct Case {
        const char* text;
        double offset;
    };
    const Case cases[] = {
        {"<</PCL5PageSize 2>>setpagedevice", 18},
        {"<</PCL5PageSize 26>>setpagedevice", 17.040024},
        {"<</PCL5PageSize 45>>setpagedevice", 14.160024},
        {"<</PCL5CustomPageWidth 6120/PCL5CustomPageHeight 7920/PCL5PageSize 101>>setpagedevice", 18},
        // A code the table lacks leaves them as they were: the first page's, A4.
        {"<</PCL5PageSize 77>>setpagedevice", 17.040024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        device.setPageDevice(c.text);
        for (int32_t side = 0; side < 4; ++side) {
            EXPECT_NEAR(device.printableMargin(side), kMargin, 1e-9) << side;
            EXPECT_NEAR(device.logicalOffset(side), side < 2 ? c.offset : 0, 1e-9) << side;
        }
    }
    COrvoDevice device(f());
    device.setPageDevice("<</PCL5PageSize 45>>setpagedevice");
    device.setPageDevice("<</PCL5PageSize 77>>setpagedevice");
    EXPECT_NEAR(device.logicalOffset(0), 14.160024, 1e-9);
    EXPECT_EQ(device.printableMargin(4), 0);
    EXPECT_EQ(device.logicalOffset(-1), 0);
}

TEST_F(OrvoPageSetupTest, MediaTypeNumbersBeyondTheIntegerRangeAreClamped) {
    // Read as the set-up's integers are: clamped, so a number still, never a name.
    COrvoDevice device(f());
    device.setPageDevice("<</PCL5MediaType 99999999999>>setpagedevice");
    EXPECT_EQ(device.mediaType(), 2147483647);
    EXPECT_EQ(device.mediaName(), "2147483647");
    device.setPageDevice("<</PCL5MediaType 13>>setpagedevice");
    EXPECT_EQ(device.mediaType(), 13);
    EXPECT_EQ(device.mediaName(), "");
    device.setPageDevice("<</PCL5MediaType(+3)>>setpagedevice");
    EXPECT_EQ(device.mediaType(), 3);
    EXPECT_EQ(device.mediaName(), "glossy");
}

}  // namespace
}  // namespace TulnOrvo::test
