// HP-GL/2 drawing details: labels and symbols drawn solid through the line
// type service and in the character fill mode, white under opaque screens
// and fills, the encoded polyline's pen-up flag, carriage returns of arcs
// and curves in polygon mode, and stick character outlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domdump.h"
#include "dompage.h"
#include "dompath.h"
#include "hpgl2bytes.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// The page's path lines, in order.
std::vector<std::string> paths(const std::string& dump) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = dump.find("Path ", at)) != std::string::npos) {
        const size_t end = dump.find('\n', at);
        out.push_back(dump.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return out;
}

// The gray of a page's first mark when it is a plain path, else -1.
double firstPlainGray(COrvoDevice& device) {
    const KPL::shared_ptr<KPL::IDOMNode> first = device.currentPage()->getFirstChild();
    auto* path = dynamic_cast<KPL::IDOMPathNode*>(first.get());
    if (!path) return -1;
    const KPL::shared_ptr<KPL::IDOMBrush> brush = path->getStroke() ? path->getStroke() : path->getFill();
    auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
    if (!solid || solid->getColor()->getColorSpace()->getNumComponents() != 1) return -1;
    return solid->getColor()->getComponent(0);
}

// The numbers of a dump line, in order.
std::vector<double> numbers(const std::string& line) {
    std::vector<double> out;
    for (size_t i = 0; i < line.size();) {
        char* end = nullptr;
        const double v = std::strtod(line.c_str() + i, &end);
        const size_t used = size_t(end - (line.c_str() + i));
        if (used > 0 && (std::isdigit(uint8_t(line[i])) || line[i] == '-')) {
            out.push_back(v);
            i += used;
        } else {
            ++i;
        }
    }
    return out;
}

class Hpgl2DrawingTest : public RootTest {
protected:
    // A plot over a frame of 10160 by 7620 plotter units (10 by 7.5 inches).
    std::unique_ptr<CHpgl2> plot(COrvoDevice& device, const std::string& bytes) {
        auto h = std::make_unique<CHpgl2>(device);
        h->setFrame(0, 0, 72000, 54000, 0, 0, KPL::CTransformMatrix<double>());
        h->pictureFrameChanged();
        h->applyState();
        Bytes in(bytes);
        h->processStream(in);
        return h;
    }
    std::string page(COrvoDevice& device) { return std::string(KPL::dumpDOMTree(device.currentPage().get())); }
};

TEST_F(Hpgl2DrawingTest, LabelsAndSymbolsDrawSolidThroughTheLineTypeService) {
    struct Case {
        const char* text;
        int32_t typeAfter;  // the line type the plot is left with
    };
    // A line type other than 0 comes back after each character; 0 stays solid.
    const Case cases[] = {
        {"LT2;PA0,0;LBAB\x03", 2},
        {"LT-3;PA0,0;LBAB\x03", -3},
        {"LT0;PA0,0;LBAB\x03", 999},
        {"PA0,0;LBAB\x03", 999},
        {"LT4;SM*;PA0,0,1016,0;", 4},
        {"LT0;SM*;PA0,0,1016,0;", 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->lineFill().lineType, c.typeAfter);
        const std::string dump = page(device);
        const std::vector<std::string> drawn = paths(dump);
        ASSERT_EQ(drawn.size(), 2u) << dump;
        for (const std::string& p : drawn) EXPECT_EQ(p.find("dashes="), std::string::npos) << p;
        // The stroke style is the line type's again.
        const Pcl5StrokeParams& s = device.painter().state().getStrokeParams();
        EXPECT_EQ(s.dashMode, c.typeAfter == 999 ? 0 : c.typeAfter < 0 ? 1 : 0);
        EXPECT_EQ(s.dashArray.empty(), c.typeAfter == 999);
    }
    // A line after a label keeps its dashes.
    COrvoDevice device(f());
    plot(device, "LT2;PA0,0;LBA\x03PD1016,0;");
    const std::vector<std::string> drawn = paths(page(device));
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_NE(drawn.back().find("dashes="), std::string::npos) << drawn.back();
}

TEST_F(Hpgl2DrawingTest, StickCharactersAndSymbolsTakeTheCharacterFillMode) {
    struct Case {
        const char* text;
        size_t marks;    // characters and lines drawn
        bool patterned;  // drawn in the fill type's pattern
    };
    const Case cases[] = {
        {"FT10,50;PA0,0;LBA\x03", 1, false},
        {"CF1;FT10,50;PA0,0;LBA\x03", 1, false},
        {"CF2;FT10,50;PA0,0;LBA\x03", 1, true},
        {"CF3;FT10,50;PA0,0;LBA\x03", 1, true},
        {"CF2;PA0,0;LBA\x03", 1, false},
        // Pen 0 as the edge pen draws no stick character, nor a symbol.
        {"CF1,0;PA0,0;LBA\x03", 0, false},
        {"CF1,0;SM*;PA0,0;PD1016,0;", 1, false},
        {"SM*;PA0,0;PD1016,0;", 3, false},
        {"CF2;FT10,50;SM*;PA0,0;", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const std::string dump = page(device);
        // A patterned mark is a raster-operation group of its source and its paint.
        const size_t patterned = count(dump, "TilingPattern");
        EXPECT_EQ(count(dump, "Path stroke") - patterned, c.marks) << dump;
        EXPECT_EQ(patterned, c.patterned ? c.marks : 0) << dump;
        // The pen's own paint afterwards.
        EXPECT_EQ(device.painter().state().getPaint().kind, 0);
    }
}

TEST_F(Hpgl2DrawingTest, OpaqueScreensAndFillsLieOnPlainWhite) {
    struct Case {
        const char* text;
        const char* kind;  // "stroke" or "fill"
        bool white;        // a plain white one under the pattern
    };
    const Case cases[] = {
        {"TR0;SV1,50;PA0,0;ER1016,1016;", "stroke", true},
        {"TR0;SV21,3;PA0,0;PM0;PD1016,0,1016,1016;PM2;EP;", "stroke", true},
        {"SV1,50;PA0,0;ER1016,1016;", "stroke", false},
        {"TR0;SV1,50;MC1,204;PA0,0;ER1016,1016;", "stroke", false},
        {"TR0;SV1,50;MC1,240;PA0,0;ER1016,1016;", "stroke", true},
        {"TR0;FT10,50;PA0,0;RA1016,1016;", "fill", true},
        {"TR0;FT21,3;PA0,0;WG500,0,90;", "fill", true},
        {"FT10,50;PA0,0;RA1016,1016;", "fill", false},
        {"TR0;FT10,50;MC1,204;PA0,0;RA1016,1016;", "fill", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const std::string dump = page(device);
        const std::vector<std::string> drawn = paths(dump);
        for (const std::string& p : drawn) EXPECT_NE(p.find(c.kind), std::string::npos) << p;
        ASSERT_FALSE(drawn.empty()) << dump;
        EXPECT_EQ(firstPlainGray(device) == 1.0, c.white) << dump;
        EXPECT_EQ(count(dump, "TilingPattern"), 1u) << dump;
        EXPECT_NE(drawn.back().find("TilingPattern"), std::string::npos) << dump;
        // The transparency modes are TR's again.
        EXPECT_EQ(device.painter().getSourceTransparent(), h->lineFill().transparency == 1);
        EXPECT_EQ(device.painter().getPatternTransparent(), h->lineFill().transparency == 1);
    }
    // Plain colours need no white: one mark each.
    for (const char* text : {"TR0;PA0,0;ER1016,1016;", "TR0;FT1;PA0,0;RA1016,1016;", "TR0;SV1,50;FT1;RA1016,1016;"}) {
        COrvoDevice device(f());
        plot(device, text);
        EXPECT_EQ(paths(page(device)).size(), 1u) << text << "\n" << page(device);
    }
    // Destination-only ROP: edges and polygon fills draw nothing at all,
    // RQ hands its fill to the device under that ROP.
    COrvoDevice device(f());
    plot(device, "TR0;SV1,50;FT10,50;MC1,170;PA0,0;ER1016,1016;RA1016,1016;");
    EXPECT_TRUE(paths(page(device)).empty()) << page(device);
    COrvoDevice area(f());
    plot(area, "MC1,170;PA0,0;RQ1016,1016;");
    EXPECT_GE(count(page(area), "Path fill"), 1u) << page(area);
    EXPECT_NE(page(area).find("RopGroup=170"), std::string::npos) << page(area);
}

TEST_F(Hpgl2DrawingTest, EncodedPolylinePenUpFlagLiftsThePen) {
    struct Case {
        std::string text;
        uint8_t pen;
    };
    // 191 is the 8-bit terminator of 0.
    const Case cases[] = {
        {"PD;PE<;", 0},
        {"PD;PE<\xbf\xbf;", 0},
        {"PU;PE\xbf\xbf;", 1},
        {"PU;PE<\xbf\xbf\xbf\xbf;", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->penState(), c.pen);
    }
}

TEST_F(Hpgl2DrawingTest, CurvesInPolygonModeKeepThePensCarriageReturn) {
    // A label's carriage return after the figure shows where the point was put.
    const char* const texts[] = {
        "PA0,0;PM0;AA100,0,90;", "PA0,0;PM0;AR100,0,90;", "PA0,0;PM0;AT100,100,200,0;",
        "PA0,0;PM0;RT100,100,200,0;", "PA0,0;PM0;BZ100,100,200,100,300,0;", "PA0,0;PM0;BR100,100,200,100,300,0;",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        COrvoDevice device(f());
        plot(device, std::string(text) + "PM2;LB\rA\x03");
        const std::string dump = page(device);
        ASSERT_EQ(count(dump, "Path stroke"), 1u) << dump;
        // The stick A starts on the carriage return: the pen's place, not the buffer's.
        EXPECT_NE(dump.find("data=\"F1 M 0,4500 L"), std::string::npos) << dump;
    }
    // Outside polygon mode the pen's place after the figure.
    COrvoDevice device(f());
    auto h = plot(device, "PA0,0;BZ100,100,200,100,300,0;");
    EXPECT_NEAR(h->carriageReturnPoint().x, 300, 1e-6);
    EXPECT_NEAR(h->carriageReturnPoint().y, 0, 1e-6);
}

TEST_F(Hpgl2DrawingTest, StickOutlinesAreStrokedAsTheCharacters) {
    struct Case {
        int32_t code;
        int32_t mode;
        size_t strokes;
    };
    const Case cases[] = {
        {'A', CHpgl2::kDoShow, 1},
        {'A', CHpgl2::kDoCharPath, 1},
        {'A', CHpgl2::kDoStringWidth, 0},
        {' ', CHpgl2::kDoCharPath, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        COrvoDevice device(f());
        auto h = plot(device, "PA1016,1016;");
        CHpgl2::Point advance;
        EXPECT_EQ(h->stickarcPlotChar(c.code, KPL::CTransformMatrix<double>(), true, c.mode, 48, advance), 1);
        EXPECT_NEAR(advance.x, 32, 1e-9);
        EXPECT_EQ(count(page(device), "Path stroke"), c.strokes) << page(device);
        // The pen is back on the character's origin.
        EXPECT_NEAR(h->penPosition().x, 1016, 1e-6);
        EXPECT_NEAR(h->penPosition().y, 1016, 1e-6);
    }
}

TEST_F(Hpgl2DrawingTest, RightToLeftLabelsStepEachCharacterLeft) {
    struct Case {
        const char* leftward;  // text path 2
        const char* same;      // the same marks from left to right
    };
    const Case cases[] = {
        {"DV2;PA0,0;LBAB\x03", "PA0,0;LBBA\x03"},
        {"DV2;PA0,0;LBABC\x03", "PA0,0;LBCBA\x03"},
        {"DV2;LO7;PA2032,0;LBAB\x03", "LO7;PA2032,0;LBBA\x03"},
        {"DV2;SD2,1;PA0,0;LBlA\x03", "SD2,1;PA0,0;LBAl\x03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leftward);
        COrvoDevice left(f()), right(f());
        auto h = plot(left, c.leftward);
        plot(right, c.same);
        std::vector<std::string> a = paths(page(left)), b = paths(page(right));
        ASSERT_GE(a.size(), 2u) << page(left);
        // The label draws the same characters, last first.
        std::reverse(b.begin(), b.end());
        ASSERT_EQ(a.size(), b.size()) << page(left) << "\n" << page(right);
        for (size_t i = 0; i < a.size(); ++i) {
            const std::vector<double> x = numbers(a[i]), y = numbers(b[i]);
            ASSERT_EQ(x.size(), y.size()) << a[i] << "\n" << b[i];
            for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], y[k], 1e-6) << a[i] << "\n" << b[i];
        }
    }
}

TEST_F(Hpgl2DrawingTest, TransparentDataTakesOneByte) {
    struct Case {
        std::string text;
        uint8_t transparent;
    };
    const Case cases[] = {
        {"TD1;", 1},
        {"TD1;TD;", 0},
        {"TD1;TD 1;", 0},      // a space ends the parameters
        {"TD1.5;", 1},         // only the first byte counts
        {"TD01;", 0},
        {"TD1;TD-0;", 1},      // a byte other than '0' or '1' leaves it
        {"TD1;TD+0;", 1},
        {"TD1;TD5;", 1},
        {"TD1;TD0;", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->label().transparent, c.transparent);
    }
}

TEST_F(Hpgl2DrawingTest, SevenBitEncodedPolylineMasksTheTerminatorAndPenFlag) {
    // 7-bit digits: 's' ends 10, '_' ends 0, 'c' ends 2; 127 is no digit.
    struct Case {
        std::string text;
        size_t strokes;
        int32_t pen;
        uint8_t penDown;
    };
    const Case cases[] = {
        {"PD;PE7s_;", 1, 1, 1},
        // ';' with bit 7 set ends PE, so the PU after it runs.
        {"PD;PE7s_\xbbPU;", 1, 1, 0},
        {"PD;PE7\x7f\xbbPU;", 0, 1, 0},  // also when a number is resynchronised
        {"PD;PE\x7f\xbbPU;", 0, 1, 1},   // in 8-bit mode it is no terminator
        {"PD;PE7:c;", 0, 2, 1},
        {"PD;PE7\xba" "c;", 0, 2, 1},  // ':' with bit 7 set selects the pen
        {"PD;PE7s_\xba" "c;", 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(count(page(device), "Path stroke"), c.strokes) << page(device);
        EXPECT_EQ(h->lineFill().pen, c.pen);
        EXPECT_EQ(h->penState(), c.penDown);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
