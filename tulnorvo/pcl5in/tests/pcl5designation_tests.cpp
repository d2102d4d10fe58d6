// Symbol-set designations by every upper-case terminator, the two-character
// commands that end raster graphics before they run, and the two-byte text
// that a command block's "!" can start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5DesignationTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, bool skipCommandBlocks = false) {
        jobs.push_back(std::make_unique<std::string>(bytes.empty() ? std::string(" ") : bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        Pcl5JobDefaults defaults;
        defaults.skipCommandBlocks = skipCommandBlocks;
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        return interpreter;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

// Any terminator from "A" to "^" but "X" designates: value x 32 + terminator - 64.
TEST_F(Pcl5DesignationTest, EveryTerminatorButTheCommandsDesignates) {
    struct Case {
        std::string bytes;
        uint32_t primary;
    };
    const uint32_t p0 = run("")->textState().fonts[0].symbolSet;
    const Case cases[] = {
        {E + "(1[", 32 + 27},   {E + "(2\\", 64 + 28}, {E + "(3]", 96 + 29},
        {E + "(4^", 128 + 30},  {E + "(0A", 1},         {E + "(8U", 277},
        {E + "(0X", p0},        {E + "(0@", p0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.bytes)->textState().fonts[0].symbolSet, c.primary) << c.bytes.substr(1);
    // The secondary font takes its designation the same way.
    EXPECT_EQ(run(E + ")9^")->textState().fonts[1].symbolSet, 9u * 32 + 30);
}

// In raster graphics the two-character commands of the table end it (ESC Z and
// ESC z included, which then do nothing); the others leave it on. Y offset
// rows only run in raster graphics, so they show whether it is still on.
TEST_F(Pcl5DesignationTest, TwoCharacterCommandsEndRasterGraphics) {
    struct Case {
        std::string command;
        bool ends;
    };
    const Case cases[] = {
        {E + "Z", true}, {E + "z", true}, {E + "9", true}, {E + "=", true},
        {E + "a", false}, {E + "1", false}, {E + "?", false},
    };
    const std::string start = E + "*r1A";
    for (const Case& c : cases) {
        const double before = run(start + c.command)->cursor().y;
        const double after = run(start + c.command + E + "*b10Y")->cursor().y;
        EXPECT_EQ(after == before, c.ends) << c.command.substr(1) << ": " << before << " -> " << after;
    }
}

// Command blocks are skipped where "!" is a character of its own; under text
// parsing method 21 it starts a two-byte character, which is printed.
TEST_F(Pcl5DesignationTest, TwoByteTextComesBeforeCommandBlocks) {
    const std::string block = "!R! RES; EXIT;";
    struct Case {
        std::string bytes;
        bool printed;
    };
    const Case cases[] = {
        {block, false},
        {E + "&t0P" + block, false},
        {E + "&t31P" + block, false},
        {E + "&t38P" + block, false},
        {E + "&t21P" + block, true},
    };
    for (const Case& c : cases) {
        const double x = run(c.bytes, true)->cursor().x;
        EXPECT_EQ(x > 0, c.printed) << c.bytes << ": x " << x;
    }
    // Without the skipping the block prints either way.
    EXPECT_GT(run(block)->cursor().x, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
