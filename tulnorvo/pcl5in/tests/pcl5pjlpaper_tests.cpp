// The PJL PAPER and ORIENTATION settings as the PCL5 input reads them: its
// own table of paper names, values compared without case.
#include <gtest/gtest.h>

#include <string>

#include "dompage.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5PjlPaperTest : public RootTest {
protected:
    // Wraps the PJL lines in a whole job: the exit sequence, the switch to PCL, then a filled
    // rectangle and a form feed, so that there is a marked page to fetch. The text is kept in a
    // member because the stream is made from its memory and the source is read after this returns;
    // the next call overwrites it, so use one source at a time.
    KPL::shared_ptr<CPcl5Source> open(const std::string& pjl) {
        m_job = E + "%-12345X" + pjl + "@PJL ENTER LANGUAGE = PCL\r\n" + E + "*c100a100b0P\f";
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), m_job.data(), int32_t(m_job.size()), false, false);
        return CPcl5Source::create(root, nullptr, s, false);
    }
    std::string m_job;
};

TEST_F(Pcl5PjlPaperTest, PaperNames) {
    struct Case {
        const char* paper;
        double width, height;  // points
    };
    // A4 is 210 by 297 mm, at 72 points to 25.4 mm. It is also the size that names missing from
    // the table fall back to, such as "JIS B4" with a space.
    constexpr double kA4W = 595.2755905511812, kA4H = 841.8897637795276;
    const Case cases[] = {
        {"LETTER", 612, 792},     {"a4", kA4W, kA4H},        {"Legal", 612, 1008},     {"EXECUTIVE", 522, 756},
        {"exec", 522, 756},       {"A3", 841.68, 1190.4},    {"TABLOID", 792, 1224},   {"JISB4", 727.2, 1029.6},
        {"A5", 420.96, 595.2},    {"A6", 298, 420},          {"C5", 459.21, 649.13},   {"DL", 311.81, 623.62},
        {"LEDGER", 792, 1224},    {"OFUKU", 419.53, 566.93}, {"JISB5", 518.4, 727.2},
        // Names the table lacks change nothing; a custom sheet is the device's custom size
        // (3500 by 7000 decipoints until the job sets one).
        {"B5", kA4W, kA4H},       {"JIS B4", kA4W, kA4H},    {"CUSTOM", 350, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paper);
        KPL::shared_ptr<CPcl5Source> source = open(std::string("@PJL SET PAPER = ") + c.paper + "\r\n");
        KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(0, 0);
        ASSERT_TRUE(page);
        // The page measures in 1/96 inch, so a Letter width of 816 becomes 816 * 72 / 96 = 612
        // points.
        EXPECT_NEAR(page->getWidth() * 72 / 96, c.width, 1e-6);
        EXPECT_NEAR(page->getHeight() * 72 / 96, c.height, 1e-6);
    }
}

TEST_F(Pcl5PjlPaperTest, OrientationWithoutCaseTheLastWins) {
    struct Case {
        const char* pjl;
        int32_t rotate;
    };
    // The two-line cases run in both orders, so neither orientation can win by precedence. An
    // unknown word leaves the rotation at 0.
    const Case cases[] = {
        {"@PJL SET ORIENTATION = LANDSCAPE\r\n", 90},
        {"@PJL SET ORIENTATION = Landscape\r\n", 90},
        {"@PJL SET ORIENTATION = PORTRAIT\r\n@PJL SET ORIENTATION = landscape\r\n", 90},
        {"@PJL SET ORIENTATION = landscape\r\n@PJL SET ORIENTATION = Portrait\r\n", 0},
        {"@PJL SET ORIENTATION = SIDEWAYS\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pjl);
        KPL::shared_ptr<CPcl5Source> source = open(c.pjl);
        // Checks that the job gives a page before the metadata pointer for it is dereferenced.
        ASSERT_TRUE(source->getFixedPage(0, 0));
        EXPECT_EQ(source->getPageLevelMetadata(0, 0)->boxes.rotate, c.rotate);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
