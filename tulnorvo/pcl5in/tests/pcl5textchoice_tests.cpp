// Which codes a font prints, and the HMI a font choice leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kplerror.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Checks which character codes count as printable for a symbol set type, and which spacing, the
// font's own or an explicit HMI, moves the cursor. The first test calls the check directly over a
// table. The second passes short jobs to the fixture's run, which parses the bytes to the end,
// drops the finished pages and returns the interpreter so that its cursor can be read.
const std::string E = "\x1b";

class Pcl5TextChoiceTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        // Each job is held through its own pointer, so its bytes keep their address while the
        // vector grows and outlive the stream that reads them.
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        // A result of 2 means parsing goes on once the completed pages are taken off the device;
        // another result ends the job.
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        return interpreter;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    Pcl5JobDefaults defaults;
};

TEST_F(Pcl5TextChoiceTest, PrintableCodesFollowTheSymbolSetType) {
    // The second index is the type. Type 0 refuses the tested codes below 32 and from 128 to 255,
    // type 1 those below 32 and from 128 to 159, type 2 only 0, 7, 15 and 27, and type 3 none.
    struct Case {
        uint32_t code;
        bool printable[4];
    };
    const Case cases[] = {
        {0, {false, false, false, true}},     {7, {false, false, false, true}},
        {15, {false, false, false, true}},    {16, {false, false, true, true}},
        {27, {false, false, false, true}},    {31, {false, false, true, true}},
        {32, {true, true, true, true}},       {127, {true, true, true, true}},
        {128, {false, false, true, true}},    {159, {false, false, true, true}},
        {160, {false, true, true, true}},     {200, {false, true, true, true}},
        {255, {false, true, true, true}},     {256, {true, true, true, true}},
        {300, {true, true, true, true}},      {0x8140, {true, true, true, true}},
    };
    for (const Case& c : cases)
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_EQ(pcl5CharIsPrintable(type, c.code), c.printable[type]) << "code " << c.code << " type " << type;
    // A type past 3 is refused, whatever the code; codes past 255 print before the type is looked at.
    try {
        pcl5CharIsPrintable(4, 65);
        ADD_FAILURE() << "type 4 taken";
    } catch (const KPL::CKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
        EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0))), "Invalid symbolset_type");
    }
    EXPECT_TRUE(pcl5CharIsPrintable(4, 256));
}

TEST_F(Pcl5TextChoiceTest, AnHmiGivenAfterTheFontCommandHoldsForItsText) {
    struct Case {
        const char* what;
        std::string job;
        double x;
    };
    // 12 characters an inch is 600 units a character; ESC & k 20 H is 1200.
    const Case cases[] = {
        {"font alone", E + "(s12H" + "AB", 1200},
        {"HMI after the font command", E + "(s12H" + E + "&k20H" + "AB", 2400},
        {"font command after the HMI", E + "&k20H" + E + "(s12H" + "AB", 1200},
        // A repeated pitch keeps the font, yet the HMI comes from it again.
        {"HMI, then a repeated pitch", E + "(s12H" + "A" + E + "&k20H" + E + "(s12H" + "B", 1200},
        {"HMI between runs", E + "(s12H" + "A" + E + "&k20H" + "B", 1800},
    };
    // The cursor adds up the advances, so x tells which spacing each letter took: in the last case
    // A moves 600 and B 1200, 1800 in all.
    for (const Case& c : cases) EXPECT_NEAR(run(c.job)->cursor().x, c.x, 1e-6) << c.what;
}

}  // namespace
}  // namespace TulnOrvo::test
