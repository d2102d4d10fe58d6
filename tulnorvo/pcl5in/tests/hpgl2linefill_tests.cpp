// HP-GL/2 line types with their dots and pattern lengths, the line-type
// services, hatch lines on the anchor corner's grid, raster fills in
// monochrome mode and symbol mode with two-byte codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "domdump.h"
#include "hpgl2bytes.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

struct Options {
    bool twoByte = false;
    bool colourMode = true;
};

class Hpgl2LineFillTest : public RootTest {
protected:
    // A plot over a frame of 10160 by 7620 plotter units (10 by 7.5 inches).
    std::unique_ptr<CHpgl2> plot(COrvoDevice& device, const std::string& bytes, Options o = {}) {
        auto h = std::make_unique<CHpgl2>(device);
        h->setFrame(0, 0, 72000, 54000, 0, 0, KPL::CTransformMatrix<double>());
        h->setFonts(KPL::shared_ptr<CPcl5FontRegistry>(), 24, o.twoByte);
        h->setColourMode(o.colourMode);
        h->pictureFrameChanged();
        h->applyState();
        Bytes in(bytes);
        h->processStream(in);
        return h;
    }
    std::string page(COrvoDevice& device) { return std::string(KPL::dumpDOMTree(device.currentPage().get())); }
    // The message a plot stops with, or "" when it runs through.
    std::string failure(const std::string& bytes) {
        COrvoDevice device(f());
        try {
            plot(device, bytes);
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5) << bytes;
            return std::string(KPL::toUTF8SysString(e.getParameter(0)));
        }
        return "";
    }
    // The first "M x,y L x,y" line of the page's stroke, as its four numbers.
    std::vector<double> firstStrokeLine(COrvoDevice& device) { return firstStrokeLine(page(device)); }
    std::vector<double> firstStrokeLine(const std::string& dump) {
        const size_t at = dump.find("Path stroke");
        if (at == std::string::npos) return {};
        const size_t m = dump.find("M ", at);
        if (m == std::string::npos) return {};
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (std::sscanf(dump.c_str() + m, "M %lf,%lf L %lf,%lf", &x0, &y0, &x1, &y1) != 4) return {};
        return {x0, y0, x1, y1};
    }
};

TEST_F(Hpgl2LineFillTest, LineTypeZeroDrawsDotsAtTheVectorsEndsOnly) {
    COrvoDevice device(f());
    auto h = plot(device, "LT0;PA0,0;PD1016,0,1016,1016;");
    EXPECT_EQ(h->lineFill().lineType, 0);
    const Pcl5StrokeParams& s = device.painter().state().getStrokeParams();
    EXPECT_EQ(s.dashMode, 2);
    EXPECT_EQ(s.dashArray, (std::vector<double>{0, 1}));
    const std::string dump = page(device);
    ASSERT_EQ(count(dump, "Path stroke"), 1u) << dump;
    // One dot a vertex (a plotter unit long, round), no line between them.
    EXPECT_EQ(count(dump, "M "), 3u) << dump;
    for (const char* dot : {"M 0,4500 L 0.590551,4500", "M 600,4500 L 600.591,4500", "M 600,3900 L 600.591,3900"})
        EXPECT_NE(dump.find(dot), std::string::npos) << dot << "\n" << dump;
    // Polygon edges too: a rectangle's four corners.
    COrvoDevice edged(f());
    plot(edged, "LT0;PA0,0;ER1016,1016;");
    const std::string edges = page(edged);
    ASSERT_EQ(count(edges, "Path stroke"), 1u) << edges;
    EXPECT_EQ(count(edges, "M "), 4u) << edges;
    EXPECT_NE(edges.find("M 600,3900 L 600.591,3900"), std::string::npos) << edges;
    // Fixed and adaptive types keep their modes; solid has none.
    struct Mode {
        const char* text;
        int16_t mode;
    };
    for (const Mode& m : {Mode{"LT0;LT2;", 0}, Mode{"LT-2;", 1}, Mode{"LT0;LT;", 0}, Mode{"LT0;LT;LT99;", 2}}) {
        COrvoDevice d(f());
        plot(d, m.text);
        EXPECT_EQ(d.painter().state().getStrokeParams().dashMode, m.mode) << m.text;
    }
}

TEST_F(Hpgl2LineFillTest, PatternLengthOfZeroStopsTheJob) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"LT1,0;", "Patterned line has pattern length of 0"},
        {"LT-3,0,1;", "Patterned line has pattern length of 0"},
        {"LT2,0,0;PA0,0;PD100,0;", "Patterned line has pattern length of 0"},
        // Type 0 has no pattern length to check; negative lengths and
        // relative ones above 100 are ignored.
        {"LT0,0;", ""},
        {"LT1,-1;", ""},
        {"LT1,150,0;", ""},
        {"LT1,150,1;", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST_F(Hpgl2LineFillTest, LineTypeServices) {
    COrvoDevice device(f());
    auto h = plot(device, "LT-3,5,1;");
    h->saveAndSetSolid();
    EXPECT_EQ(h->lineFill().lineType, 999);
    EXPECT_TRUE(device.painter().state().getStrokeParams().dashArray.empty());
    h->restoreLineType(false);
    EXPECT_EQ(h->lineFill().lineType, -3);
    EXPECT_EQ(h->lineFill().patternLength, 5);
    EXPECT_EQ(h->lineFill().patternMode, 1);
    // Only solid goes back to the kept type, and as its absolute value when asked.
    h->restoreLineType(true);
    EXPECT_EQ(h->lineFill().lineType, -3);
    h->saveAndSetSolid();
    h->restoreLineType(true);
    EXPECT_EQ(h->lineFill().lineType, 3);
    EXPECT_EQ(device.painter().state().getStrokeParams().dashArray.size(), 2u);
    h->setLineType(4, 2, 1, 7);
    EXPECT_EQ(h->lineFill().dashOffset, 7);
    struct Bad {
        int32_t type;
        const char* message;
    };
    for (const Bad& b : {Bad{99, "Incorrect line type"}, Bad{9, "Invalid line type"}, Bad{-9, "Invalid line type"}}) {
        try {
            h->setLineType(b.type, 4, 0, 0);
            ADD_FAILURE() << b.type;
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0))), b.message) << b.type;
        }
    }
}

TEST_F(Hpgl2LineFillTest, HatchDashesStartOnTheAnchorCorner) {
    // Spacing 100 at 0 degrees over a box from x 30; LT2,1,1 has a 40-unit
    // pattern. Solid lines run over the box; patterned ones start on the
    // anchor's pattern grid below the box (x 0 here, x 25 after AC25,0) and
    // end one and a half patterns past its pattern-aligned far end.
    const double unit = 600.0 / 1016;
    struct Case {
        const char* text;
        double x0, x1;
    };
    const Case cases[] = {
        {"FT3,100;PA30,0;RA1016,1016;", 30, 1016},
        {"FT3,100;LT2,1,1;PA30,0;RA1016,1016;", 0, 1000 + 60},
        {"AC25,0;FT3,100;LT2,1,1;PA30,0;RA1016,1016;", 25, 985 + 60},
        // The anchor past the box's start: the start moves down to its grid.
        {"AC1000,0;FT3,100;LT2,1,1;PA30,0;RA1016,1016;", 0, 1000 + 60},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::vector<double> line = firstStrokeLine(device);
        ASSERT_EQ(line.size(), 4u) << c.text << "\n" << page(device);
        EXPECT_NEAR(line[0], c.x0 * unit, 1e-2) << c.text;
        EXPECT_NEAR(line[2], c.x1 * unit, 1e-2) << c.text;
    }
    // Type 0 has no pattern to align.
    COrvoDevice dots(f());
    plot(dots, "FT3,100;LT0;PA30,0;RA1016,1016;");
    EXPECT_NE(page(dots).find("Path stroke"), std::string::npos);
}

TEST_F(Hpgl2LineFillTest, SingleHatchBelowThePenWidthFillsInThePensSolidColour) {
    COrvoDevice device(f());
    // A screened pen: the solid fill still takes the pen's plain colour.
    auto h = plot(device, "SV1,50;FT3,1;PA0,0;RA1016,1016;");
    const std::string dump = page(device);
    EXPECT_EQ(count(dump, "Path stroke"), 0u) << dump;
    EXPECT_GE(count(dump, "Path fill"), 2u) << dump;
    EXPECT_EQ(dump.find("TilingPattern"), std::string::npos) << dump;
}

TEST_F(Hpgl2LineFillTest, HatchedAreasAreClearedToPlainWhite) {
    // The lines take the screened pen; the white under them is plain.
    COrvoDevice device(f());
    plot(device, "SV1,50;FT3,100;PA0,0;RA1016,1016;");
    const std::string dump = page(device);
    const size_t fill = dump.find("Path fill"), stroke = dump.find("Path stroke");
    ASSERT_NE(fill, std::string::npos) << dump;
    ASSERT_NE(stroke, std::string::npos) << dump;
    EXPECT_EQ(dump.substr(fill, stroke - fill).find("TilingPattern"), std::string::npos) << dump;
    EXPECT_NE(dump.find("TilingPattern", stroke), std::string::npos) << dump;
}

TEST_F(Hpgl2LineFillTest, RasterFillsInMonochromeModeAreBits) {
    struct Case {
        const char* text;
        bool defined;
        int32_t bytesPerRow;
        std::vector<uint8_t> pixels;
    };
    const Case cases[] = {
        {"RF1,2,2,1,0,0,1;", true, 1, {0x80, 0x40}},
        // Cut short: a byte whose values did not all come is not stored.
        {"RF1,2,2,1;", true, 1, {0x00, 0x00}},
        {"RF1,2,2,1,0,0;", true, 1, {0x80, 0x00}},
        {"RF1,2,2,1,0#", false, 0, {}},
        // Rows of more than a byte, the last one left-aligned.
        {"RF1,10,1,1,0,0,0,0,0,0,1,1,1;", true, 2, {0x81, 0xC0}},
        {"RF1,9,2,1,1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,5;", true, 2, {0xFF, 0x00, 0x00, 0x80}},
        // Every pixel set: the bitmap is dropped and the pattern paints solid.
        {"RF1,2,1,1,7;", true, 1, {}},
        {"RF1,9,1,1,1,1,1,1,1,1,1,1;", true, 2, {}},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text, {false, false});
        const Pcl5PatternEntry* e = h->rasterFills().find(1);
        ASSERT_EQ(e != nullptr, c.defined) << c.text;
        if (!e) continue;
        EXPECT_FALSE(e->coloured) << c.text;
        EXPECT_EQ(e->bitsPerPixel, 1) << c.text;
        EXPECT_EQ(e->bytesPerRow, c.bytesPerRow) << c.text;
        EXPECT_EQ(e->pixels, c.pixels) << c.text;
    }
    // A solid pattern paints as the pen's colour; in colour mode its pens stay.
    COrvoDevice solid(f());
    auto h = plot(solid, "RF1,2,1,1,7;FT11,1,1;", {false, false});
    h->applyFillPaint();
    EXPECT_EQ(solid.painter().state().getPaint().kind, 0);
    COrvoDevice colour(f());
    auto c = plot(colour, "RF1,2,1,1,7;");
    ASSERT_NE(c->rasterFills().find(1), nullptr);
    EXPECT_EQ(c->rasterFills().find(1)->pixels, (std::vector<uint8_t>{1, 7}));
    EXPECT_EQ(c->rasterFills().find(1)->bitsPerPixel, 8);
}

TEST_F(Hpgl2LineFillTest, RasterFillsFollowTheEmulationsColourMode) {
    const std::string job = "\x1b%0BRF1,2,1,1,0;\x1b%0A";
    for (int32_t mode : {0, 1}) {
        Pcl5JobDefaults defaults;
        defaults.colourMode = mode;
        const std::string bytes = job;
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        ASSERT_NE(interpreter->hpgl2(), nullptr);
        const Pcl5PatternEntry* e = interpreter->hpgl2()->rasterFills().find(1);
        ASSERT_NE(e, nullptr) << mode;
        EXPECT_EQ(e->bitsPerPixel, mode ? 8 : 1) << mode;
        EXPECT_EQ(e->coloured, mode != 0) << mode;
    }
}

TEST_F(Hpgl2LineFillTest, EntryConvertsTheAnchorCornerAgain) {
    // A frame of 5 by 4 inches standing for a plot of 10 by 8: a user unit
    // is half a plotter unit once the plot size is known.
    const std::string frame = "\x1b*c3600X\x1b*c2880Y";
    struct Case {
        std::string job;
        double x, y;
    };
    const Case cases[] = {
        {frame + "\x1b%0BAC100,50;\x1b%0A", 100, 50},
        {frame + "\x1b%0BAC100,50;\x1b%0A\x1b*c10K\x1b*c8L\x1b%0B\x1b%0A", 50, 25},
        {frame + "\x1b%0BAC;\x1b%0A\x1b*c10K\x1b*c8L\x1b%0B\x1b%0A", 0, 0},
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), c.job.data(), int32_t(c.job.size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        ASSERT_NE(interpreter->hpgl2(), nullptr);
        EXPECT_NEAR(interpreter->hpgl2()->anchorCorner().x, c.x, 1e-6) << c.job;
        EXPECT_NEAR(interpreter->hpgl2()->anchorCorner().y, c.y, 1e-6) << c.job;
    }
}

TEST_F(Hpgl2LineFillTest, EachParserRegistersTheBuiltinPatterns) {
    const std::string job = "\x1b%0BFT10,50;PA0,0;RR100,100;\x1b%0A";
    std::vector<std::unique_ptr<CPcl5Interpreter>> parsers;
    std::vector<KPL::shared_ptr<KPL::IInputPushbackStream>> streams;
    for (int i = 0; i < 2; ++i) {
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
        streams.push_back(KPL::IInputPushbackStream::create(f(), s, true));
        streams.back()->open();
        parsers.push_back(std::make_unique<CPcl5Interpreter>(f(), streams.back(), Pcl5JobDefaults()));
        while (parsers.back()->parsePages() == 2)
            while (parsers.back()->device().takeCompletedPage()) {
            }
        const Pcl5BuiltinPatterns& b = parsers.back()->builtinPatterns();
        EXPECT_EQ(b.shading.size(), 7u);
        EXPECT_EQ(b.crossHatch.size(), 6u);
        EXPECT_NE(&b, &pcl5DefaultBuiltinPatterns());
        EXPECT_EQ(b.shadingOf(5)->pixels, pcl5BuiltinShading(5)->pixels);
    }
    EXPECT_NE(parsers[0]->builtinPatterns().shadingOf(1), parsers[1]->builtinPatterns().shadingOf(1));
}

TEST_F(Hpgl2LineFillTest, HatchAnglesFollowThePlotsAxesOnTurnedPages) {
    // On every orientation a hatch at 0 degrees runs along the plot's x axis,
    // as a vector drawn along it does; at 90 degrees across it.
    for (int orientation = 0; orientation < 4; ++orientation) {
        const std::string turn = "\x1b&l" + std::to_string(orientation) + "O";
        struct Line {
            std::string plot;
            double dx = 0, dy = 0;
        };
        Line lines[] = {{"PA0,0;PD1016,0;"}, {"FT3,100,0;PA0,0;RA1016,1016;"}, {"FT3,100,90;PA0,0;RA1016,1016;"}};
        for (Line& l : lines) {
            const std::string job = turn + "\x1b%0B" + l.plot + "\x1b%0A";
            KPL::shared_ptr<KPL::IInputStream> s =
                KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
            KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
            p->open();
            auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
            std::string dump;
            // The job's last page comes with its end (result 1).
            for (bool more = true; more;) {
                more = interpreter->parsePages() == 2;
                while (KPL::shared_ptr<KPL::IDOMFixedPage> done = interpreter->device().takeCompletedPage())
                    dump += KPL::dumpDOMTree(done.get());
            }
            dump += page(interpreter->device());
            const std::vector<double> line = firstStrokeLine(dump);
            ASSERT_EQ(line.size(), 4u) << job << "\n" << dump;
            const double n = std::hypot(line[2] - line[0], line[3] - line[1]);
            ASSERT_GT(n, 0) << job;
            l.dx = (line[2] - line[0]) / n, l.dy = (line[3] - line[1]) / n;
        }
        EXPECT_NEAR(std::fabs(lines[0].dx * lines[1].dx + lines[0].dy * lines[1].dy), 1, 1e-6) << orientation;
        EXPECT_NEAR(lines[0].dx * lines[2].dx + lines[0].dy * lines[2].dy, 0, 1e-6) << orientation;
    }
}

TEST_F(Hpgl2LineFillTest, SymbolModeWithTwoByteCodes) {
    struct Case {
        const char* text;
        bool twoByte;
        int32_t symbol;
    };
    const Case cases[] = {
        // One byte a code while text parsing is two-byte: every code but the
        // four that end symbol mode.
        {"SM*;", true, '*'},
        {"SM\x80;", true, 0x80},
        {"SM ;", true, ' '},
        {"SM;", true, 0},
        {"SM\x1b", true, 0},
        {"SM\x05;", true, 0},
        // Two bytes a code in label modes 1 and 3.
        {"LM1;SM\x81\x40;", true, 0x8140},
        {"LM3;SM\x21\x3b;", true, 0x213B},
        {"LM2;SM\x81;", true, 0x81},
        {"LM1;SM;", true, 0},
        {"LM1;SM;PA", true, 0x3B50},
        // Without the switch the one-byte range holds.
        {"SM\x80;", false, 0},
        {"SM*;", false, '*'},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text, {c.twoByte, true});
        EXPECT_EQ(h->lineFill().symbol, c.symbol) << c.text;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
