// PCL5 font-store changes reported by the registry: a removed font's
// choices dropped in every working environment (and the HP-GL/2 label
// fonts), a new font leaving the choices valid but unconfirmed.
#include <gtest/gtest.h>

#include <string>

#include "hpgl2state.h"
#include "kplerror.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// The header of a soft bitmap font of the given ID at 300 dpi (format 0, fixed, Roman-8).
std::string softFontHeader(int id) {
    std::string h(64, '\0');
    h[1] = 64;
    h[3] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(30 * 4));
    h.replace(18, 2, be16(50 * 4));
    h[25] = char(4099 & 0xFF);
    h[26] = char(4099 >> 8);
    h[30] = char(-5);
    h[31] = 3;
    return E + "*c" + std::to_string(id) + "D" + E + ")s64W" + h;
}

// The same font with an 8 by 10 dot A.
std::string softBitmapFont(int id) {
    std::string c = {4, 0, 14, 1, 0, 0};
    c += be16(0) + be16(10) + be16(8) + be16(10) + be16(120) + std::string(10, char(0xFF));
    return softFontHeader(id) + E + "*c65E" + E + "(s" + std::to_string(c.size()) + "W" + c;
}

class Pcl5FontStoreTest : public RootTest {
protected:
    // The job run to the end of a page marked after the bytes: the end of the job would give up
    // every choice. The page size ends the page; a form feed, being text, would choose the fonts again.
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes + E + "*c10a10b0P" + E + "&l2A"));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
        EXPECT_EQ(interpreter->parsePages(), 2);
        return interpreter;
    }
    static const Pcl5SelectedFont& chosen(const CPcl5Interpreter& i, int which) {
        return i.textState().fonts[which == 2 ? 1 : 0].selectedFont;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Pcl5FontStoreTest, RemovingAFontDropsOnlyItsChoices) {
    // Font 5 the primary font by ID, the secondary one by characteristics; deleting font 5 drops the
    // primary choice alone, and the page HMI follows the font again.
    const std::string start = softBitmapFont(5) + E + "(5X" + E + ")s12H" + E + "&k10H" + "A" + "\x0e" +
                              "A" + "\x0f";
    auto i = run(start + E + "*c5d2F");
    EXPECT_EQ(chosen(*i, 1).valid, 0u);
    EXPECT_EQ(chosen(*i, 1).selectionKind, 0u);
    EXPECT_EQ(chosen(*i, 2).valid, 1u);
    EXPECT_TRUE(i->textState().hmiUnset);
    // Deleting another font leaves both choices.
    auto j = run(start + softFontHeader(6) + E + "*c6d2F");
    EXPECT_EQ(chosen(*j, 1).valid, 1u);
    EXPECT_EQ(chosen(*j, 2).valid, 1u);
}

TEST_F(Pcl5FontStoreTest, ANewFontLeavesTheChoicesUnconfirmed) {
    // The choices stay valid after a download, but the next characteristic command drops them even
    // with the value they have.
    // A choice by characteristics, confirmed: the same pitch again keeps it.
    const std::string chosenFont = E + "(s10H" + "A";
    auto k = run(chosenFont + E + "(s10H");
    EXPECT_EQ(chosen(*k, 1).valid, 1u);
    EXPECT_EQ(chosen(*k, 1).selectionKind, 1u);
    // After a download it stays, unconfirmed, and the same pitch drops it.
    auto i = run(chosenFont + softFontHeader(5));
    EXPECT_EQ(chosen(*i, 1).valid, 1u);
    EXPECT_EQ(chosen(*i, 1).selectionKind, 0u);
    EXPECT_EQ(chosen(*i, 2).selectionKind, 0u);
    EXPECT_FALSE(i->fontReselectionFailed());
    auto j = run(chosenFont + softFontHeader(5) + E + "(s10H");
    EXPECT_EQ(chosen(*j, 1).valid, 0u);
}

TEST_F(Pcl5FontStoreTest, RemovalReachesTheCallersEnvironment) {
    // The macro deletes the font the caller chose as its secondary font: the caller's saved
    // environment drops the choice and its HMI follows the font again.
    const std::string macro = E + "&f1Y" + E + "&f0X" + E + "*c5d2F" + E + "&f1X";
    for (const char* invoke : {"&f3X", "&f2X"}) {
        SCOPED_TRACE(invoke);
        auto i = run(softBitmapFont(5) + macro + E + ")5X" + E + "&k10H" + "A" + E + invoke);
        EXPECT_EQ(chosen(*i, 2).valid, 0u);
        EXPECT_EQ(chosen(*i, 2).selectionKind, 0u);
        EXPECT_EQ(chosen(*i, 1).valid, 1u);
        EXPECT_TRUE(i->textState().hmiUnset);
    }
}

TEST_F(Pcl5FontStoreTest, RemovalReachesTheLabelFonts) {
    // A label font chosen by ID, in the plot and in the caller's saved groups.
    const std::string macro = E + "&f1Y" + E + "&f0X" + E + "*c5d2F" + E + "&f1X";
    auto here = run(softBitmapFont(5) + E + "%0BIN;FI5;PA0,0;LBA\x03" + E + "%0A" + E + "*c5d2F");
    EXPECT_EQ(here->hpgl2()->label().font[0].chosen, 0);
    auto called = run(softBitmapFont(5) + macro + E + "%0BIN;FI5;PA0,0;LBA\x03" + E + "%0A" + E + "&f3X");
    EXPECT_EQ(called->hpgl2()->label().font[0].chosen, 0);
    // Another font's removal leaves the choice.
    auto other = run(softBitmapFont(5) + softBitmapFont(6) + E + "%0BIN;FI5;PA0,0;LBA\x03" + E + "%0A" + E +
                     "*c6d2F");
    EXPECT_EQ(other->hpgl2()->label().font[0].chosen, 2);
}

TEST_F(Pcl5FontStoreTest, ANewFontLeavesTheLabelFontsUnconfirmed) {
    // The same SD after a download chooses the label font again; without one it keeps the choice.
    const std::string plot = E + "%0BIN;SD7,4101;PA0,0;LBA\x03" + E + "%0A";
    const std::string again = E + "%0BSD7,4101;" + E + "%0A";
    auto changed = run(plot + softFontHeader(5) + again);
    EXPECT_EQ(changed->hpgl2()->label().font[0].chosen, 0);
    auto kept = run(plot + again);
    EXPECT_EQ(kept->hpgl2()->label().font[0].chosen, 2);
    // A command after the first chooses again only when its values change.
    auto twice = run(plot + softFontHeader(5) + again + E + "%0BPA0,0;LBA\x03SD7,4101;" + E + "%0A");
    EXPECT_EQ(twice->hpgl2()->label().font[0].chosen, 2);
}

TEST_F(Pcl5FontStoreTest, SymbolSetChangesDropEveryChoiceInEveryEnvironment) {
    // Deleting or defining symbol sets drops both choices, stability included, here and in the
    // caller's saved environment when a macro does it.
    const std::string chosenFont = E + "(s12H" + "A";
    for (const std::string command : {E + "*c0S", E + "*c1S", E + "*c2S", E + "(f18W" + std::string(18, '\0')}) {
        SCOPED_TRACE(command.substr(1, 4));
        auto here = run(chosenFont + command);
        EXPECT_EQ(chosen(*here, 1).valid, 0u);
        EXPECT_EQ(chosen(*here, 1).selectionKind, 0u);
        auto called = run(chosenFont + E + "&f1Y" + E + "&f0X" + command + E + "&f1X" + E + "&f3X");
        EXPECT_EQ(chosen(*called, 1).valid, 0u);
        EXPECT_EQ(chosen(*called, 1).selectionKind, 0u);
    }
}

TEST_F(Pcl5FontStoreTest, ACharacterDownloadKeepsTheChoices) {
    // Font 5 chosen by ID and printed with; a further character for it leaves that choice.
    std::string c = {4, 0, 14, 1, 0, 0};
    c += be16(0) + be16(10) + be16(8) + be16(10) + be16(120) + std::string(10, char(0xFF));
    auto i = run(softBitmapFont(5) + E + "(5X" + "A" + E + "*c66E" + E + "(s" + std::to_string(c.size()) + "W" + c);
    EXPECT_EQ(chosen(*i, 1).valid, 1u);
    EXPECT_EQ(chosen(*i, 1).selectionKind, 2u);
}

}  // namespace
}  // namespace TulnOrvo::test
