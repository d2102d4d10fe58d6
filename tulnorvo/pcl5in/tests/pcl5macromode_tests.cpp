// A running macro parses in a mode of its own, so the command table's mode
// flags decide what it may run (ESC E may not), and the caller's mode comes
// back after the run, also when the run fails; the printer reset brings back
// the default print mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dompage.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5MacroModeTest : public RootTest {
protected:
    // Runs the job to its end; the interpreter stays for a look after a failure.
    std::string run(const std::string& bytes, const Pcl5JobDefaults& defaults = Pcl5JobDefaults()) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        pages = 0;
        try {
            while (interpreter->parsePages() == 2)
                while (interpreter->device().takeCompletedPage(nullptr)) ++pages;
        } catch (const KPL::CKPLError& e) {
            return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        return "";
    }
    // A store holding permanent macro 7: a definition ends at ESC E, so a macro holding one comes from there.
    static Pcl5JobDefaults storing(const std::string& body, int32_t colourMode = 1) {
        KPL::shared_ptr<CPcl5MacroResourceCache> store = CPcl5MacroResourceCache::create();
        store->storeMacro(makePcl5ResourceId(std::string(), 7),
                          std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end()));
        Pcl5JobDefaults defaults;
        defaults.macroStore = store;
        defaults.colourMode = colourMode;
        return defaults;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::unique_ptr<CPcl5Interpreter> interpreter;
    size_t pages = 0;
};

TEST_F(Pcl5MacroModeTest, PrinterResetInsideAMacroIsIgnored) {
    // The macro moves the cursor, then resets: the reset would home the cursor, or fail the job in a
    // called macro or the overlay.
    const std::string body = E + "*p300x200Y" + E + "E" + E + "*p+10X";
    struct Case {
        const char* what;
        std::string job;
        double x;
    };
    const Case cases[] = {
        {"execute", E + "&f7Y" + E + "&f2X", 7440},
        {"call", E + "&f7Y" + E + "&f3X", 7440},
        {"overlay", E + "&f7Y" + E + "&f4X" + E + "*c30a30b0P" + "\f", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.job, storing(body)), "");
        // The overlay gives the page its cursor back.
        if (c.x >= 0) { EXPECT_EQ(interpreter->cursor().x, c.x); }
        EXPECT_EQ(interpreter->parseMode(), uint32_t(kPcl5ModeColour));
    }
    EXPECT_EQ(pages, 1u);
    // Outside a macro the same bytes reset.
    EXPECT_EQ(run(body), "");
    EXPECT_EQ(interpreter->cursor().x, 240);
}

TEST_F(Pcl5MacroModeTest, CallerModeComesBackAfterTheRun) {
    struct Case {
        const char* what;
        int32_t colourMode;
        std::string job;
        const char* failure;
    };
    // The overlay may not call a macro: that run fails inside the overlay's.
    const Case cases[] = {
        {"colour", 1, E + "&f7Y" + E + "&f2X", ""},
        {"monochrome", 0, E + "&f7Y" + E + "&f3X", ""},
        {"nested", 1, E + "&f7Y" + E + "&f3X" + E + "&f3X", ""},
        {"failed run", 1, E + "&f7Y" + E + "&f4X" + E + "*c30a30b0P" + "\f",
         "124 Unexpected PCL5PrintEnvironmentLink values "},
        {"failed run, monochrome", 0, E + "&f7Y" + E + "&f4X" + E + "*c30a30b0P" + "\f",
         "124 Unexpected PCL5PrintEnvironmentLink values "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.job, storing(E + "*c20a20b0P" + E + "&f7Y" + E + "&f3X", c.colourMode)), c.failure);
        EXPECT_EQ(interpreter->parseMode(), uint32_t(c.colourMode ? kPcl5ModeColour : kPcl5ModeMono));
    }
}

TEST_F(Pcl5MacroModeTest, ColourCommandsInAMacroFollowTheJobsColourMode) {
    // ESC * r # U runs in colour modes only: in a macro of a monochrome job it is ignored.
    for (const int32_t colourMode : {0, 1}) {
        SCOPED_TRACE(colourMode);
        EXPECT_EQ(run(E + "&f7Y" + E + "&f2X", storing(E + "*r3U", colourMode)), "");
        EXPECT_EQ(interpreter->colorState().active().space, colourMode ? 0 : 3);
    }
}

TEST_F(Pcl5MacroModeTest, PrinterResetBringsBackTheDefaultPrintMode) {
    struct Case {
        const char* what;
        std::string bytes;
        bool colour;
    };
    const Case cases[] = {
        {"reset after monochrome", E + "&b1M" + E + "E", true},
        {"reset on a marked page", E + "&b1M" + E + "*c30a30b0P" + E + "E", true},
        // The mode the reset left is the one the next ESC & b # M starts from.
        {"monochrome again after the reset", E + "&b1M" + E + "E" + E + "&b1M", false},
        {"back to the default after the reset", E + "&b1M" + E + "E" + E + "&b1M" + E + "&b0M", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(E + "E" + c.bytes), "");
        EXPECT_EQ(interpreter->device().isColorPage(), c.colour);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
