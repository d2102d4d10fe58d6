// The colour state around macro calls: a call gives back the caller's
// active palette only, so palettes stored, the palette stack and the
// colour components the macro changed stay; the monochrome print mode;
// the sequence that starts a definition, and what a call gives back; the
// area-fill sizes in decipoints, coloured patterns in monochrome mode, the
// pattern rotation, skipped data, the underline under a rectangle and the
// indexed space of coloured cells; pen colours of a CMY palette.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domdump.h"
#include "dompage.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplstring.h"
#include "orvopaint.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5MacroColourTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, const Pcl5JobDefaults& defaults = Pcl5JobDefaults()) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        pages.clear();
        while (interpreter->parsePages() == 2)
            while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter->device().takeCompletedPage(nullptr))
                pages.push_back(page);
        return interpreter;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

// Macro 1 defined with the body.
std::string define(const std::string& body) { return E + "&f1Y" + E + "&f0X" + body + E + "&f1X"; }

std::vector<int32_t> storeIds(const CPcl5Interpreter& i) {
    std::vector<int32_t> ids;
    for (const Pcl5Palette& p : i.colorState().store()) ids.push_back(p.id);
    return ids;
}

TEST_F(Pcl5MacroColourTest, PaletteStoredInACalledMacroOutlivesIt) {
    // The macro stores a copy of an RGB palette under id 7; the caller selects it and sets red.
    auto i = run(E + "E" + define(E + "*r3U" + E + "&p7I" + E + "&p6C") + E + "&f3X" + E + "&p7S" + E + "*v1S");
    EXPECT_EQ(i->colorState().active().id, 7);
    EXPECT_EQ(i->colorInfo().space, 0);
    EXPECT_EQ(i->colorInfo().components[0], 1.0f);
    EXPECT_EQ(i->colorInfo().components[1], 0.0f);
    EXPECT_EQ(i->colorInfo().components[2], 0.0f);
}

TEST_F(Pcl5MacroColourTest, CalledMacroGivesBackTheActivePaletteOnly) {
    auto i = run(E + "E" + define(E + "*r3U" + E + "&p7I" + E + "&p6C" + E + "*p0P" + E + "*v0.5A") + E + "&f3X");
    // The caller's simple K palette is active again under its id.
    const Pcl5Palette& a = i->colorState().active();
    EXPECT_EQ(a.id, 0);
    EXPECT_EQ(a.space, 3);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(storeIds(*i), (std::vector<int32_t>{0, 7}));
    // The stack and the components are the job's, not the environment's.
    EXPECT_EQ(i->colorState().stackDepth(), 1u);
    EXPECT_EQ(i->colorState().component(0), 0.5);
    // The caller's foreground comes back with its environment.
    auto j = run(E + "E" + E + "*r3U" + E + "*v2S" + define(E + "*v7S") + E + "&f3X");
    EXPECT_EQ(j->colorInfo().components[0], 0.0f);
    EXPECT_EQ(j->colorInfo().components[1], 1.0f);
    EXPECT_EQ(j->colorInfo().components[2], 0.0f);
}

TEST_F(Pcl5MacroColourTest, PaletteMadeActiveInACalledMacroGivesWayToTheSavedOne) {
    // Palette 5 selected in the macro is dropped at the return; the caller's
    // palette 0, stored while 5 was active, comes back once.
    auto i = run(E + "E" + define(E + "&p5I" + E + "&p6C" + E + "&p5S" + E + "*r3U") + E + "&f3X");
    EXPECT_EQ(storeIds(*i), (std::vector<int32_t>{0}));
    EXPECT_EQ(i->colorState().active().space, 3);
    // An execute keeps everything the macro did.
    auto x = run(E + "E" + define(E + "&p5I" + E + "&p6C" + E + "&p5S" + E + "*r3U") + E + "&f2X");
    EXPECT_EQ(storeIds(*x), (std::vector<int32_t>{5, 0}));
    EXPECT_EQ(x->colorState().active().space, 0);
}

TEST_F(Pcl5MacroColourTest, MonochromePrintMode) {
    struct Case {
        const char* what;
        std::string bytes;
        bool colour;
    };
    const Case cases[] = {
        {"default", "", true},
        {"monochrome", E + "&b1M", false},
        {"back to the default", E + "&b1M" + E + "&b0M", true},
        {"repeated", E + "&b1M" + E + "&b1M", false},
        {"other values ignored", E + "&b1M" + E + "&b2M" + E + "&b-1M", false},
        {"a marked page keeps the mode", E + "*c30a30b0P" + E + "&b1M", true},
        {"after the page ends", E + "*c30a30b0P" + "\f" + E + "&b1M", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(E + "E" + c.bytes);
        EXPECT_EQ(i->device().isColorPage(), c.colour);
    }
}

std::string bytesOf(const CPcl5Interpreter& i, uint16_t id) {
    const Pcl5CacheEntry* e = i.macroCaches().ids().find(id);
    if (!e || !e->data) return "<none>";
    return std::string(e->data->begin(), e->data->end());
}

TEST_F(Pcl5MacroColourTest, GroupsAfterTheStartOfADefinitionRunUnrecorded) {
    // The id group after the start runs (the stop names the new id) and is not part of the macro.
    auto i = run(E + "&f1Y" + E + "&f0x5Y" + "AB" + E + "&f1X");
    EXPECT_FALSE(i->macroDefining());
    EXPECT_EQ(i->currentMacroId().id, 5);
    EXPECT_EQ(bytesOf(*i, 1), "AB");
    EXPECT_EQ(bytesOf(*i, 5), "<none>");
    // Start and stop in one sequence: an empty macro.
    auto e = run(E + "&f3Y" + E + "&f0x1X" + "D");
    EXPECT_FALSE(e->macroDefining());
    const Pcl5CacheEntry* entry = e->macroCaches().ids().find(3);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(!entry->data || entry->data->empty());
    // Groups inside the body are recorded, not run.
    auto b = run(E + "&f4Y" + E + "&f0X" + E + "&f6y" + "E" + E + "&f1X");
    EXPECT_EQ(b->currentMacroId().id, 4);
    EXPECT_EQ(bytesOf(*b, 4), E + "&f6yE");
}

TEST_F(Pcl5MacroColourTest, CallGivesTheUnderlineBack) {
    // The macro turns underlining off: the caller's goes on after a call, not after an execute.
    auto called = run(E + "&d0D" + define(E + "&d@") + E + "&f3X");
    EXPECT_EQ(called->textState().underlineMode, 0);
    auto executed = run(E + "&d0D" + define(E + "&d@") + E + "&f2X");
    EXPECT_EQ(executed->textState().underlineMode, -1);
    // The caller's run before the call is drawn; the run goes on from where the macro left the cursor.
    run(E + "&d0D" + "AB" + define(E + "*p600X") + E + "&f3X" + "CD" + E + "&d@" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string dump(KPL::dumpDOMTree(pages[0].get()));
    // Each a stroke along its own run (in 600 dpi dots).
    EXPECT_NE(dump.find("M 142.5,389.5 L 262.5,389.5"), std::string::npos) << dump;
    EXPECT_NE(dump.find("M 1342.5,389.5 L 1462.5,389.5"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("M 142.5,389.5 L 1462.5"), std::string::npos) << dump;
}

TEST_F(Pcl5MacroColourTest, DecipointRectangleSizesKeepFourPlaces) {
    auto i = run(E + "*c1.00005h2.99999V");
    EXPECT_DOUBLE_EQ(i->environments().current().rectWidth, 10.0);
    EXPECT_NEAR(i->environments().current().rectHeight, 29.999, 1e-9);
    auto n = run(E + "*c-40000H");
    EXPECT_DOUBLE_EQ(n->environments().current().rectWidth, 327670.0);
}

TEST_F(Pcl5MacroColourTest, ColouredPatternsNeedTheColourMode) {
    // A coloured 8-bit cell of one pixel under id 5.
    const std::string pattern = E + "*c5G" + E + "*c9W" + std::string("\x01\x00\x08\x00\x00\x01\x00\x01\x03", 9);
    auto colour = run(pattern);
    ASSERT_TRUE(colour->userPatterns().find(5));
    EXPECT_TRUE(colour->userPatterns().find(5)->coloured);
    Pcl5JobDefaults mono;
    mono.colourMode = 0;
    auto skipped = run(pattern + "A", mono);
    EXPECT_EQ(skipped->userPatterns().size(), 0u);
    // The cell's bytes were read past, not printed.
    EXPECT_EQ(skipped->userPatterns().find(5), nullptr);
    // An uncoloured cell is kept in either mode.
    const std::string plain = E + "*c6G" + E + "*c9W" + std::string("\x00\x00\x01\x00\x00\x01\x00\x08\x80", 9);
    EXPECT_TRUE(run(plain, mono)->userPatterns().find(6));
}

TEST_F(Pcl5MacroColourTest, PatternsTurnWithThePrintDirectionUnlessAskedNot) {
    // A cross-hatch box in print direction 90; ESC * p 1 R keeps the cells on the orientation.
    const std::string box = E + "*c6G" + E + "*c300a300b3P";
    struct Case {
        const char* what;
        std::string bytes;
        int32_t rotation;
    };
    const int32_t turned = [&] {
        auto i = run(E + "&a90P" + E + "*p0R" + box);
        return i->device().painter().lastFillPaint().rotation;
    }();
    EXPECT_NE(turned, 0);
    const Case cases[] = {
        {"direction 0", box, 0},
        {"direction 90", E + "&a90P" + box, turned},
        {"direction 90, not turned", E + "&a90P" + E + "*p1R" + box, 0},
        {"turned again", E + "&a90P" + E + "*p1R" + E + "*p0R" + box, turned},
        {"2 moves only the point", E + "&a90P" + E + "*p1R" + E + "*p2R" + box, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(c.bytes);
        EXPECT_EQ(i->device().painter().lastFillPaint().rotation, c.rotation);
        EXPECT_EQ(i->device().painter().lastFillPaint().kind, 4);
    }
}

TEST_F(Pcl5MacroColourTest, SkippedColourDataMustArriveWhole) {
    for (const char* group : {"*i", "*l", "*m", "*o"}) {
        SCOPED_TRACE(group);
        // At most 32767 bytes are skipped: the command after them runs.
        auto i = run(E + group + "40000W" + std::string(32767, 'A') + E + "&f7Y");
        EXPECT_EQ(i->currentMacroId().id, 7);
        auto zero = run(E + group + "0W" + E + "&f8Y");
        EXPECT_EQ(zero->currentMacroId().id, 8);
        // Data cut short fails the job.
        try {
            run(E + group + "10W" + "AAAAA");
            ADD_FAILURE() << "no failure";
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 124);
        }
    }
}

TEST_F(Pcl5MacroColourTest, UnderlineLeftOnAnotherLineIsDrawnBeneathARectangle) {
    run(E + "&d0D" + "AB" + E + "*p0x600Y" + E + "*c300a300b0P" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string dump(KPL::dumpDOMTree(pages[0].get()));
    const size_t underline = dump.find("M 142.5,389.5 L 262.5,389.5"), box = dump.find("M 0,14400");
    ASSERT_NE(underline, std::string::npos) << dump;
    ASSERT_NE(box, std::string::npos) << dump;
    EXPECT_LT(underline, box) << dump;
    // On the underline's own line the run goes on past the rectangle.
    run(E + "&d0D" + "AB" + E + "*c30a30b0P" + "CD" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string line(KPL::dumpDOMTree(pages[0].get()));
    EXPECT_EQ(line.find("M 142.5,389.5 L 262.5,389.5"), std::string::npos) << line;
}

TEST_F(Pcl5MacroColourTest, ColouredCellsPaintThroughTheActivePalette) {
    const auto cell8 = [](uint8_t a, uint8_t b) {
        return E + "*c5G" + E + "*c10W" + std::string("\x01\x00\x08\x00\x00\x01\x00\x02", 8) + char(a) + char(b);
    };
    const std::string cell1 = E + "*c5G" + E + "*c9W" + std::string("\x01\x00\x01\x00\x00\x01\x00\x08\x80", 9);
    const std::string fill = E + "*v4T" + E + "*c30a30b5P";
    struct Case {
        const char* what;
        std::string bytes;
        int32_t base;
        uint32_t bits;
    };
    const Case cases[] = {
        {"RGB palette", E + "*r3U" + cell8(1, 2), KPL::eDOMColorSpaceDeviceRGB, 8},
        {"RGB palette, only black used", E + "*r3U" + cell8(0, 0), KPL::eDOMColorSpaceDeviceGray, 8},
        {"black and white RGB palette", E + "*v6W" + std::string("\x00\x01\x01\x08\x08\x08", 6) + cell8(0, 1),
         KPL::eDOMColorSpaceDeviceGray, 8},
        {"RGB palette, up to white used", E + "*r3U" + cell8(0, 7), KPL::eDOMColorSpaceDeviceRGB, 8},
        {"CMY palette", E + "*r-3U" + cell8(1, 2), KPL::eDOMColorSpaceDeviceCMYK, 8},
        {"K palette", E + "*r1U" + cell8(0, 1), KPL::eDOMColorSpaceDeviceGray, 8},
        {"1-bit cell over RGB", E + "*r3U" + cell1, KPL::eDOMColorSpaceDeviceRGB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(c.bytes + fill);
        const Pcl5PaintRecord& paint = i->device().painter().lastFillPaint();
        ASSERT_EQ(paint.kind, 4);
        ASSERT_TRUE(paint.image);
        EXPECT_EQ(paint.bitsPerComponent, 8);
        KPL::shared_ptr<KPL::IImageFrame> frame = paint.image->getImageFrame(f());
        ASSERT_TRUE(frame);
        KPL::shared_ptr<KPL::IDOMColorSpace> space = frame->getColorSpace();
        ASSERT_TRUE(space);
        ASSERT_EQ(space->getColorSpaceType(), KPL::eDOMColorSpaceIndexed);
        auto* indexed = dynamic_cast<KPL::IDOMColorSpaceIndexed*>(space.get());
        ASSERT_TRUE(indexed);
        EXPECT_EQ(indexed->getBaseSpace()->getColorSpaceType(), c.base);
        EXPECT_EQ(uint32_t(frame->getBPC()), c.bits);
    }
}

TEST_F(Pcl5MacroColourTest, PensOfACmyPaletteAreCmykColours) {
    run(E + "*r-3U" + E + "%0BSP1;PA0,0;PD1000,1000;" + E + "%0A" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string dump(KPL::dumpDOMTree(pages[0].get()));
    EXPECT_NE(dump.find("SolidColor(DeviceCMYK)"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("SolidColor(DeviceRGB)"), std::string::npos) << dump;
}

TEST_F(Pcl5MacroColourTest, PatternDownloadCutShortFailsAsAnyCommand) {
    // A header cut short, and fewer than eight bytes that do not all arrive.
    for (const std::string& job : {E + "*c20W" + std::string("\x00\x00", 2), E + "*c5W" + std::string("\x00", 1)}) {
        try {
            run(job);
            ADD_FAILURE() << "no failure";
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 124);
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), "Generic PCL5 Parser error");
        }
    }
    // Pixel data cut short keeps what came.
    auto i = run(E + "*c7G" + E + "*c12W" + std::string("\x00\x00\x01\x00\x00\x02\x00\x08\x80", 9));
    ASSERT_TRUE(i->userPatterns().find(7));
    EXPECT_EQ(i->userPatterns().find(7)->pixels, (std::vector<uint8_t>{0x80, 0x00}));
}

TEST_F(Pcl5MacroColourTest, PlotInsideADefinitionRecordsTheEscapeThatEndsIt) {
    // A plot in a definition is only read: the reset or UEL that ends it is recorded with it, and the
    // definition goes on to its stop; nothing is drawn.
    const std::string box = E + "*p300x300Y" + E + "*c30a30b0P";
    const struct {
        const char* what;
        std::string end;
    } cases[] = {{"reset", E + "E"}, {"UEL", E + "%-12345X"}, {"return to PCL", E + "%0A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string plot = E + "%0BIN;PU100,100;" + c.end;
        auto i = run(E + "E" + E + "&f3Y" + E + "&f0X" + plot + box + E + "&f1X");
        EXPECT_FALSE(i->macroDefining());
        EXPECT_EQ(bytesOf(*i, 3), plot + box);
        EXPECT_TRUE(pages.empty());
    }
}

}  // namespace
}  // namespace TulnOrvo::test
