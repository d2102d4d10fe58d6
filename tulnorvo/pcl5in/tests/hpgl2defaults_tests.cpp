// HP-GL/2 resets and pens: what IN and DF put back (the pen at the origin,
// no raster fills, the palette only in colour mode), NP and PC outside
// colour mode, PW's pen number, the pen width's own checks and the
// smallest stroke width, the scanner's integer range, the table's
// messages, and a plot's UEL inside a macro.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "domdump.h"
#include "hpgl2bytes.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Kept as a string of its own so that sequences are joined with +. Written inside one literal, a
// hex escape would swallow a following letter that is also a hex digit.
const std::string E = "\x1b";

// The error carries its text as parameter 0, so the tests can compare messages exactly and not
// just error codes.
std::string messageOf(const KPL::CKPLError& e) { return std::string(KPL::toUTF8SysString(e.getParameter(0))); }

// Two ways in: plot() and failure() feed bare HP-GL/2 to a CHpgl2 on a device of the test's own,
// while run() sends a whole PCL job through the interpreter, which is needed where escape
// sequences, macros or job defaults matter.
class Hpgl2DefaultsTest : public RootTest {
protected:
    // A plot over a frame of 10160 by 7620 plotter units.
    std::unique_ptr<CHpgl2> plot(COrvoDevice& device, const std::string& bytes, bool colourMode = true) {
        // The caller owns the device and declares it before the returned plot, so the plot is
        // destroyed first.
        auto h = std::make_unique<CHpgl2>(device);
        // The frame is given in 7200ths of an inch: 72000 / 7200 = 10 inches, and 10 * 1016 =
        // 10160 plotter units.
        h->setFrame(0, 0, 72000, 54000, 0, 0, KPL::CTransformMatrix<double>());
        // The mode has to be set before the bytes run, since IN, NP and PC act on it as they are
        // read.
        h->setColourMode(colourMode);
        h->pictureFrameChanged();
        h->applyState();
        Bytes in(bytes);
        h->processStream(in);
        return h;
    }
    // The message a plot stops with, or "" when it runs through.
    std::string failure(const std::string& bytes) {
        // The device and the plot live only for this call. Only a CKPLError becomes a message; any
        // other exception reaches the test itself.
        COrvoDevice device(f());
        try {
            plot(device, bytes);
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5) << bytes;
            return messageOf(e);
        }
        return "";
    }
    // The memory stream is given a pointer into the job's bytes, so they are kept in the fixture,
    // where they last until the test body and its interpreters are done.
    KPL::shared_ptr<KPL::IInputPushbackStream> streamOf(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        return p;
    }
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, std::string* dump = nullptr,
                                          Pcl5JobDefaults defaults = Pcl5JobDefaults()) {
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), streamOf(bytes), defaults);
        // A result of 2 from parsePages means there is more to parse. Completed pages are taken
        // after each round, even when no dump is wanted.
        for (bool more = true; more;) {
            more = interpreter->parsePages() == 2;
            while (KPL::shared_ptr<KPL::IDOMFixedPage> p = interpreter->device().takeCompletedPage())
                if (dump) *dump += KPL::dumpDOMTree(p.get());
        }
        // The page still being built is dumped too, so marks on a page the job never ejected are
        // counted as well.
        if (dump) *dump += KPL::dumpDOMTree(interpreter->device().currentPage().get());
        return interpreter;
    }
    // Held by pointer because a short string keeps its characters inside the object: if the vector
    // grew and moved the strings themselves, the streams' pointers would dangle.
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Hpgl2DefaultsTest, InitializeSendsThePenToTheOrigin) {
    COrvoDevice device(f());
    auto h = plot(device, "PA500,700;IN;");
    EXPECT_NEAR(h->penPosition().x, 0, 1e-9);
    EXPECT_NEAR(h->penPosition().y, 0, 1e-9);
    // DF leaves the pen where it is.
    COrvoDevice other(f());
    auto d = plot(other, "PA500,700;DF;");
    EXPECT_NEAR(d->penPosition().x, 500, 1e-9);
    EXPECT_NEAR(d->penPosition().y, 700, 1e-9);
}

// The last check is the control: without a reset, fill 1 is still there after SP2, so the nulls
// above it come from IN and DF.
TEST_F(Hpgl2DefaultsTest, ResetsDeleteTheRasterFills) {
    for (const char* reset : {"IN;", "DF;"}) {
        COrvoDevice device(f());
        auto h = plot(device, std::string("RF1,2,2,1,0,0,1;RF2,2,2,1,1,1,1;") + reset);
        EXPECT_EQ(h->rasterFills().find(1), nullptr) << reset;
        EXPECT_EQ(h->rasterFills().find(2), nullptr) << reset;
    }
    COrvoDevice device(f());
    EXPECT_NE(plot(device, "RF1,2,2,1,0,0,1;SP2;")->rasterFills().find(1), nullptr);
}

// Entries run three to a pen, so entries[3] is the first component of pen 1. It is 0 by default,
// becomes 255 through PC1,255,0,0, and goes back to 0 through PC1 alone or a bare PC.
TEST_F(Hpgl2DefaultsTest, PalettesChangeOnlyInColourMode) {
    struct Case {
        const char* commands;
        bool colourMode;
        int32_t pens;
        uint8_t red;  // pen 1's red
    };
    const Case cases[] = {
        {"NP4;", true, 4, 0},
        {"NP4;", false, 8, 0},
        {"PC1,255,0,0;", true, 8, 255},
        {"PC1,255,0,0;", false, 8, 0},
        {"PC1,255,0,0;PC1;", true, 8, 0},
        {"PC1,255,0,0;PC;", true, 8, 0},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        // The colour mode for the commands only: the plot's own palette is made in colour mode.
        auto h = plot(device, "IN;");
        // Set after IN has run, so that the false cases also start from the palette of eight pens.
        h->setColourMode(c.colourMode);
        Bytes in(c.commands);
        h->processStream(in);
        EXPECT_EQ(h->penCount(), c.pens) << c.commands << " " << c.colourMode;
        EXPECT_EQ(h->colorState().active().entries[3], c.red) << c.commands << " " << c.colourMode;
    }
    // PC with a lone pen outside colour mode leaves that pen's colour.
    COrvoDevice device(f());
    auto h = plot(device, "IN;PC1,255,0,0;");
    h->setColourMode(false);
    Bytes in("PC1;");
    h->processStream(in);
    EXPECT_EQ(h->colorState().active().entries[3], 255);
}

// The creator value tells the two palettes apart: 1 marks the one IN makes. In mono mode the
// active palette has another creator and its pens keep the width 0.35.
TEST_F(Hpgl2DefaultsTest, InitializeMakesThePlotPaletteOnlyInColourMode) {
    Pcl5JobDefaults mono;
    mono.colourMode = 0;
    auto m = run(E + "%0BIN;" + E + "%0A", nullptr, mono);
    EXPECT_NE(m->hpgl2()->colorState().active().creator, 1);
    for (double w : m->hpgl2()->colorState().active().penWidths) EXPECT_DOUBLE_EQ(w, 0.35);
    auto c = run(E + "%0BIN;" + E + "%0A");
    EXPECT_EQ(c->hpgl2()->colorState().active().creator, 1);
    EXPECT_EQ(c->hpgl2()->penCount(), 8);
}

TEST_F(Hpgl2DefaultsTest, SelectingAPenMakesItsColourTheMaskColour) {
    COrvoDevice device(f());
    // Starts from 0, so the 1 found below must come from the plot. Pen 2's green of 255 then reads
    // as component 1 at 1.0.
    device.setFillMode(0);
    auto h = plot(device, "IN;PC2,0,255,0;SP2;");
    EXPECT_EQ(device.getFillMode(), 1);
    ASSERT_NE(device.painter().state().getColor(), nullptr);
    EXPECT_DOUBLE_EQ(device.painter().state().getColor()->getComponent(1), 1.0);
}

// Without a pen number PW sets both pens checked here; with 3 it sets pen 3 alone. Negative
// numbers, 9 (beyond the eight pens) and an empty parameter after the comma leave pens 1 and 3 at
// 0.35.
TEST_F(Hpgl2DefaultsTest, PenWidthNamesOnePenOrAll) {
    struct Case {
        const char* commands;
        double pen1, pen3;
    };
    const Case cases[] = {
        {"PW0.5;", 0.5, 0.5},
        {"PW0.5,3;", 0.35, 0.5},
        {"PW0.5,-1;", 0.35, 0.35},
        {"PW0.5,-3;", 0.35, 0.35},
        {"PW0.5,9;", 0.35, 0.35},
        {"PW0.5,;", 0.35, 0.35},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, std::string("IN;") + c.commands);
        EXPECT_DOUBLE_EQ(h->penWidth(1), c.pen1) << c.commands;
        EXPECT_DOUBLE_EQ(h->penWidth(3), c.pen3) << c.commands;
    }
}

TEST_F(Hpgl2DefaultsTest, FailuresFromInput) {
    struct Case {
        const char* commands;
        const char* message;
    };
    // The integer limit is 1073741823, or 2^30 - 1. That value passes and so does the far larger
    // 99999999999, but half a unit past the limit fails, with either sign. A width of 0 is valid,
    // and -1 has a message different from that of -0.5.
    const Case cases[] = {
        {"IN;PW-1;PA0,0;PD100,100;", "Invalid pen width"},
        {"IN;PW-0.5;PA0,0;PD100,100;", "Negative pen width"},
        {"IN;PW0;PA0,0;PD100,100;", ""},
        {"IN;SP1073741823.5;", "HPGL2 integer has not been clamped to required range"},
        {"IN;SP-1073741823.5;", "HPGL2 integer has not been clamped to required range"},
        {"IN;SP1073741823;", ""},
        {"IN;SP99999999999;", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.commands), c.message) << c.commands;
}

// PW only stores the width; it is checked when the pen is put to use. Besides drawing, that
// includes selecting the pen: SP2 fails with no stroke at all.
TEST_F(Hpgl2DefaultsTest, ABadPenWidthFailsOnlyWhenThePenDraws) {
    struct Case {
        const char* commands;
        const char* message;
    };
    const Case cases[] = {
        // Stored without drawing: no failure.
        {"IN;PW-0.5;", ""},
        {"IN;PW-1;", ""},
        // Replaced before the pen draws.
        {"IN;PW-0.5;PW0.3;PA0,0;PD100,100;", ""},
        {"IN;PW-1;WU0;PA0,0;PD100,100;", ""},
        // Drawn with: the job stops.
        {"IN;PW-0.5;PA0,0;PD100,100;", "Negative pen width"},
        {"IN;PW-1;PA0,0;PD;PU;", "Invalid pen width"},
        {"IN;PW-0.5;PA0,0;EA100,100;", "Negative pen width"},
        // Another pen's bad width fails once that pen is chosen.
        {"IN;PW-0.5,2;PA0,0;PD100,100;", ""},
        {"IN;PW-0.5,2;SP2;", "Negative pen width"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.commands), c.message) << c.commands;
}

TEST_F(Hpgl2DefaultsTest, ZeroWidthStrokesWithTheSmallestWidth) {
    COrvoDevice device(f());
    auto h = plot(device, "IN;PW0;");
    // Compared exactly: a zero width reaches the stroke parameters as FLT_MIN, not as 0.
    EXPECT_EQ(device.painter().state().getStrokeParams().lineWidth, double(FLT_MIN));
    COrvoDevice wide(f());
    plot(wide, "IN;PW0.5;");
    // 0.5 mm is 20 plotter units at 40 to the millimetre, and 20 * 7200 / 1016 is about 141.73 in
    // the device's units.
    EXPECT_NEAR(wide.painter().state().getStrokeParams().lineWidth, 20 * 7200.0 / 1016, 1e-3);
}

TEST_F(Hpgl2DefaultsTest, TableMessages) {
    struct Case {
        uint8_t first, second;
        const char* message;
    };
    const Case cases[] = {
        {'a', 'A', "HPGL2 first op char invalid?"},
        {'?', 'A', "HPGL2 first op char invalid?"},
        {'A', '`', "HPGL2 second op char invalid?"},
        {'A', '?', "HPGL2 second op char invalid?"},
    };
    for (const Case& c : cases) {
        try {
            // The lookup must throw. It does not fold case, so a lower-case first letter is
            // rejected like a punctuation mark, and the first character has a message separate
            // from the second's.
            CHpgl2::lookupMnemonic(c.first, c.second);
            ADD_FAILURE() << c.message;
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
            EXPECT_EQ(messageOf(e), c.message);
        }
    }
}

TEST_F(Hpgl2DefaultsTest, UniversalExitOfAPlotInAMacroLeavesTheJobRunning) {
    // The plot's UEL is the job's: a running macro ignores it, as it ignores its own.
    const std::string plot = E + "%0BIN;PA0,0;PD500,500;" + E + "%-12345X";
    // Macro 1 is defined with the plot, UEL included, as its body: &f0X opens the definition and
    // &f1X closes it. The loop below runs it both by execute (&f2X) and by call (&f3X).
    const std::string macro = E + "&f1Y" + E + "&f0X" + plot + E + "&f1X";
    const std::string after = E + "%0BIN;PA0,0;PD800,100;" + E + "%0A";
    for (const char* invoke : {"&f2X", "&f3X"}) {
        std::string d;
        run(macro + E + invoke + after, &d);
        // One stroke is the macro's and the other comes from the plot after it, so a count of 1
        // would mean that the UEL had ended the job.
        EXPECT_EQ(count(d, "Path stroke"), 2u) << invoke << "\n" << d;
    }
    // Outside a macro it ends the part.
    std::string d;
    run(plot + after, &d);
    EXPECT_EQ(count(d, "Path stroke"), 1u) << d;
}

// An all-zero matrix has no inverse. The frame then adds no clip path, where the identity matrix
// adds exactly one.
TEST_F(Hpgl2DefaultsTest, NoFrameClipThroughASingularTransformation) {
    for (bool singular : {true, false}) {
        COrvoDevice device(f());
        CHpgl2 h(device);
        h.setFrame(0, 0, 72000, 54000, 0, 0,
                   singular ? KPL::CTransformMatrix<double>(0, 0, 0, 0, 0, 0) : KPL::CTransformMatrix<double>());
        h.clipToFrame();
        EXPECT_EQ(device.painter().state().clipPaths().size(), singular ? 0u : 1u) << singular;
    }
}

// Copied are the configuration, line and fill settings, saved line type, anchor and
// user-to-plotter mapping. The label, relative mode, pen state, colour range and pixel placement
// stay the target's.
TEST_F(Hpgl2DefaultsTest, APartialCopyKeepsTheTargetsOwnGroups) {
    Hpgl2Environment source, target;
    source.config.scaled = true, source.config.rotation = 90, source.config.p2 = {100, 200};
    source.lineFill.pen = 3, source.lineFill.lineType = 2, source.savedLineType.saved = true;
    source.anchor = {5, 6};
    source.userToPlotter.a = 7;
    source.label.origin = 5, source.relative = 1, source.penDown = 1;
    source.colorRange.white[0] = 100, source.pixelPlacement = 1;
    // Differs from the source's 5, so that the check for 2 below shows the label was left alone.
    target.label.origin = 2;
    // The target comes first and the source second.
    CHpgl2::copyPartially(target, source);
    EXPECT_TRUE(target.config.scaled);
    EXPECT_EQ(target.config.rotation, 90);
    EXPECT_EQ(target.config.p2.y, 200);
    EXPECT_EQ(target.lineFill.pen, 3);
    EXPECT_EQ(target.lineFill.lineType, 2);
    EXPECT_TRUE(target.savedLineType.saved);
    EXPECT_EQ(target.anchor.x, 5);
    EXPECT_EQ(target.userToPlotter.a, 7);
    EXPECT_EQ(target.label.origin, 2);
    EXPECT_EQ(target.relative, 0);
    EXPECT_EQ(target.penDown, 0);
    EXPECT_EQ(target.colorRange.white[0], 255);
    EXPECT_EQ(target.pixelPlacement, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
