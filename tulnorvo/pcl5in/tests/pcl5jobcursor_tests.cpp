// Job control, the unit of measure, display functions, end-of-line wrap and
// the cursor moves over small jobs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";
const std::string box = E + "*c100a100b0P";

class Pcl5JobCursorTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputPushbackStream> streamOf(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes.empty() ? std::string(" ") : bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        return p;
    }
    // The emulation run over the bytes to their end; the path nodes of its pages counted.
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, int* paths = nullptr) {
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), streamOf(bytes), defaults);
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> marks =
            [&](const KPL::shared_ptr<KPL::IDOMNode>& first) {
                for (auto n = first; n; n = n->getNextSibling()) {
                    if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) marks(g->getFirstChild());
                    if (paths && KPL::dynamicCast<KPL::IDOMPathNode>(n)) ++*paths;
                }
            };
        auto take = [&] {
            while (auto page = interpreter->device().takeCompletedPage()) marks(page->getFirstChild());
        };
        while (interpreter->parsePages() == 2) take();
        take();
        return interpreter;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    Pcl5JobDefaults defaults;
};

TEST_F(Pcl5JobCursorTest, PageInfoDefaults) {
    std::unique_ptr<CPcl5Interpreter> i = run("");
    const PageCtrlInfo& p = i->pageInfo();
    EXPECT_EQ(p.printable_left, 1200);
    EXPECT_EQ(p.printable_top, 1200);
    EXPECT_EQ(p.printable_right, 1200);
    EXPECT_EQ(p.printable_bottom, 1200);
    EXPECT_EQ(p.pcl_unit, 24);
    EXPECT_EQ(p.perforation_skip, 1);
    const JobCtrlInfo fresh;
    EXPECT_EQ(fresh.copies, 1);
    EXPECT_EQ(fresh.duplex, 0);
    EXPECT_EQ(fresh.binding, 1);
    EXPECT_EQ(fresh.duplex_requested, 0);
    EXPECT_EQ(fresh.binding_requested, 1);
    // At the start both pairs are the device's: simplex, no binding.
    EXPECT_EQ(i->jobInfo().binding, 0);
    EXPECT_EQ(i->jobInfo().binding_requested, 0);
}

TEST_F(Pcl5JobCursorTest, UnitOfMeasureTakesTheNearestResolution) {
    struct Case {
        const char* value;
        int32_t unit;
    };
    const Case cases[] = {
        {"300", 24}, {"310", 24}, {"330", 20}, {"50", 75}, {"10000", 1},
        {"96", 75}, {"7200", 1}, {"-600", 75}, {"1201", 6}, {"1309", 6}, {"1310", 5},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(E + "&u" + c.value + "D");
        EXPECT_EQ(i->pageInfo().pcl_unit, c.unit) << c.value;
    }
    // The HMI follows the font again: 12 characters an inch after an explicit HMI.
    std::unique_ptr<CPcl5Interpreter> hmi = run(E + "(s12H" + "A" + E + "&k20H" + E + "&u600D");
    EXPECT_EQ(hmi->pageInfo().hmi, 600);
}

TEST_F(Pcl5JobCursorTest, CopiesTakeTheAbsoluteValueUpTo32767) {
    struct Case {
        std::string bytes;
        int32_t copies;
    };
    const Case cases[] = {
        {E + "&l-3X", 3},
        {E + "&l3X" + E + "&l0X", 3},
        {E + "&l40000X", 32767},
        {E + "&l1000X", 1000},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.bytes)->copies(), c.copies) << c.bytes.substr(1);
    // The job's configured copies follow the same rule, at the start and after ESC E.
    defaults.copies = 40000;
    EXPECT_EQ(run("")->copies(), 32767);
    EXPECT_EQ(run(E + "&l3X" + E + "E")->copies(), 32767);
    defaults.copies = -2;
    EXPECT_EQ(run("")->copies(), 2);
}

TEST_F(Pcl5JobCursorTest, UniversalExitResetsAndIsIgnoredInsideAMacro) {
    struct Case {
        std::string bytes;
        int pages;
    };
    const std::string uelMacro = E + "&f1Y" + E + "&f0X" + E + "%-12345X" + E + "&f1X";
    const Case cases[] = {
        {E + "%-12345X" + box, 0},
        {E + "%0X" + box, 1},
        {E + "%-12345.5X" + box, 1},
        {uelMacro + E + "&f2X" + box, 1},
        {uelMacro + E + "&f3X" + box, 1},
        {box + E + "%-12345X" + box, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.bytes)->pageCount(), c.pages) << c.bytes.substr(1);
    // The exit is a printer reset: the copies return to the job's.
    EXPECT_EQ(run(E + "&l3X" + E + "%-12345X")->copies(), 1);
}

TEST_F(Pcl5JobCursorTest, SimplexDuplexFinishesTheSheet) {
    struct Case {
        std::string bytes;
        int pages;
    };
    const std::string duplex = E + "&l1S";
    const Case cases[] = {
        // A front side drawn: it is printed with a blank back.
        {duplex + box + duplex + box, 3},
        {duplex + box + E + "&l3S" + box, 3},
        {duplex + box + E + "&l2S" + box, 3},
        // A back side is printed, blank or not.
        {duplex + box + "\f" + duplex + box, 3},
        {duplex + box + "\f" + box + duplex + box, 3},
        // Simplex: the page is ended as ever.
        {box + E + "&l0S" + box, 2},
        {duplex + duplex + box, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.bytes)->pageCount(), c.pages) << c.bytes.substr(1);
    struct Binding {
        std::string bytes;
        int32_t duplex, binding;
    };
    const Binding bindings[] = {
        {duplex, 1, 1},
        {E + "&l2S", 1, 2},
        {E + "&l2S" + E + "&l0S", 0, 0},
        {E + "&l2S" + E + "&l3S", 1, 2},
    };
    for (const Binding& b : bindings) {
        std::unique_ptr<CPcl5Interpreter> i = run(b.bytes);
        // The set-up goes to the device, which reports it back.
        EXPECT_EQ(i->jobInfo().duplex, b.duplex) << b.bytes.substr(1);
        EXPECT_EQ(i->jobInfo().binding, b.binding) << b.bytes.substr(1);
        EXPECT_EQ(i->device().duplex(), b.duplex == 1) << b.bytes.substr(1);
        EXPECT_EQ(i->device().tumble(), b.binding == 2) << b.bytes.substr(1);
    }
}

TEST_F(Pcl5JobCursorTest, ConfigurationDataSkipsAtMost32767Bytes) {
    EXPECT_EQ(run(E + "&b5W" + "ABCDE" + "A")->cursor().x, 720);
    EXPECT_EQ(run(E + "&b32768W" + std::string(32767, 'x') + "A")->cursor().x, 720);
}

// Data cut short by the end of the job stops it with the parser's error.
TEST_F(Pcl5JobCursorTest, CommandDataCutShortStopsTheJob) {
    struct Case {
        std::string bytes;
        int error;
    };
    const Case cases[] = {
        {E + "&b5W" + "ABCDE", 0},
        {E + "&b5W" + "ABC", 124},
        {E + "&n5W" + "\x04" + "ABCD", 0},
        {E + "&n5W" + "\x04" + "AB", 124},
        {E + "&n5W", 124},
        {E + "&n300W" + std::string(300, 'x'), 0},
        {E + "&n300W" + std::string(100, 'x'), 124},
        {E + "&n0W", 0},
    };
    for (const Case& c : cases) {
        int error = 0;
        try {
            run(c.bytes);
        } catch (const KPL::IKPLError& e) {
            error = int(e.getErrorCode());
        }
        EXPECT_EQ(error, c.error) << c.bytes.substr(1, 6);
    }
}

TEST_F(Pcl5JobCursorTest, EndOfLineWrap) {
    struct Case {
        std::string bytes;
        bool wrap;
    };
    const Case cases[] = {
        {E + "&s0C", true},
        {E + "&s0C" + E + "&s1C", false},
        {E + "&s0C" + E + "&s-1C", false},
        {E + "&s0C" + E + "&s2C", true},
        {E + "&s0C" + E + "E", false},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.bytes)->textState().wrap, c.wrap) << c.bytes.substr(1);
    // A macro's wrap setting ends with its call.
    const std::string macro = E + "&f1Y" + E + "&f0X" + E + "&s0C" + E + "&f1X";
    EXPECT_FALSE(run(macro + E + "&f3X")->textState().wrap);
    struct Place {
        std::string bytes;
        double x, y;
    };
    const Place places[] = {
        // Past the right margin a character that fits on the page prints there.
        {E + "&s0C" + E + "&a10M" + E + "&a12C" + "A", 9360, 900},
        // One wider than the line still starts a new one.
        {E + "&s0C" + E + "&a0M" + E + "&k100H" + "A", 6000, 2100},
        {E + "&s0C" + E + "&a1M" + "ABC", 720, 2100},
    };
    for (const Place& p : places) {
        std::unique_ptr<CPcl5Interpreter> i = run(p.bytes);
        EXPECT_NEAR(i->cursor().x, p.x, 1e-6) << p.bytes.substr(1);
        EXPECT_NEAR(i->cursor().y, p.y, 1e-6) << p.bytes.substr(1);
    }
}

TEST_F(Pcl5JobCursorTest, DisplayFunctionsPrintEveryByte) {
    struct Case {
        std::string bytes;
        double x, y;
        int32_t copies;
    };
    const Case cases[] = {
        // ESC and Z are printed too; the text after them is ordinary again.
        {E + "YAB" + E + "Z" + "C", 3600, 900, 1},
        // ESC E prints and does not reset.
        {E + "&l3X" + E + "YA" + E + "EB" + E + "Z", 4320, 900, 3},
        // CR prints, then makes CR and LF.
        {E + "YA\r" + E + "Z", 1440, 2100, 1},
        // LF and FF print as characters.
        {E + "Y\n\f" + E + "Z", 2880, 900, 1},
        // The line termination is given back: LF keeps x again.
        {E + "Y" + E + "ZA\n", 2160, 2100, 1},
        // The end of the data in the mode resets the printer.
        {E + "&l3X" + E + "YAB", 0, 900, 1},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_NEAR(i->cursor().x, c.x, 1e-6) << c.bytes.substr(1);
        EXPECT_NEAR(i->cursor().y, c.y, 1e-6) << c.bytes.substr(1);
        EXPECT_EQ(i->copies(), c.copies) << c.bytes.substr(1);
        EXPECT_EQ(i->parseMode(), uint32_t(kPcl5ModeColour)) << c.bytes.substr(1);
        EXPECT_EQ(i->pageInfo().line_termination, 0) << c.bytes.substr(1);
    }
    // Inside a macro definition the mode is recorded, not run.
    EXPECT_EQ(run(E + "&f1Y" + E + "&f0X" + E + "YAB" + E + "&f1X")->cursor().x, 0);
}

TEST_F(Pcl5JobCursorTest, CursorMovesUseTheFontsHmi) {
    struct Case {
        std::string bytes;
        double x;
    };
    const Case cases[] = {
        // 12 characters an inch: 600 page units a column, tab stops every 4800.
        {E + "(s12H" + E + "&a2C", 1200},
        {E + "(s12H" + "\t", 4800},
        {E + "(s12H" + E + "&a2C" + "\t", 4800},
        {E + "(s12H" + E + "&a2C" + "\b", 600},
        {"\t\t", 11520},
    };
    for (const Case& c : cases) EXPECT_NEAR(run(c.bytes)->cursor().x, c.x, 1e-6) << c.bytes.substr(1);
}

TEST_F(Pcl5JobCursorTest, MovesBackStartTheUnderlineAgain) {
    struct Case {
        std::string bytes;
        int paths;
    };
    const std::string on = E + "&d0D", off = E + "&d@";
    const Case cases[] = {
        {on + "AB" + off, 1},
        {on + "AB" + E + "&a-1C" + "B" + off, 2},
        {on + "AB" + E + "&a-72H" + "B" + off, 2},
        {on + "AB" + E + "*p-30X" + "B" + off, 2},
        {on + "AB" + E + "&a+1C" + "B" + off, 1},
        {on + "AB\bC" + off, 2},
        {E + "&a2L" + on + "A" + E + "&a0H" + "\t" + "B" + off, 2},
        {on + "AB\r" + "C" + off, 2},
    };
    for (const Case& c : cases) {
        int paths = 0;
        run(c.bytes, &paths);
        EXPECT_EQ(paths, c.paths) << c.bytes.substr(1);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
