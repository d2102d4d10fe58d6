// HP-GL/2: the scanner's number forms, separators, terminators and
// comments, the main loop's exits, configuration and scaling, pens and
// line attributes, vectors, arcs and curves on the DOM page, and the entry
// into and exit from HP-GL/2 through the PCL5 emulation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domdump.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "dompath.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Where a dumped glyphs node puts its origin: the origin through the node's matrix (page x); -1 when absent.
double dumpedGlyphsX(const std::string& d, size_t from) {
    const size_t at = d.find("origin=[", from);
    double o[2] = {}, m[6] = {};
    if (at == std::string::npos ||
        std::sscanf(d.c_str() + at, "origin=[%lf %lf] matrix=[%lf %lf %lf %lf %lf %lf", &o[0], &o[1], &m[0], &m[1],
                    &m[2], &m[3], &m[4], &m[5]) != 8)
        return -1.0;
    return o[0] * m[0] + o[1] * m[2] + m[4];
}

const std::string E = "\x1b";

struct Bytes : IPcl5ByteSource {
    explicit Bytes(std::string s) : data(std::move(s)) {}
    bool readByte(uint8_t& b) override {
        if (pos >= data.size()) return false;
        b = uint8_t(data[pos++]);
        return true;
    }
    void unreadByte(uint8_t) override { --pos; }
    std::string rest() const { return data.substr(pos); }
    std::string data;
    size_t pos = 0;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class Hpgl2Test : public RootTest {
protected:
    // A plot over a frame of 10160 by 7620 plotter units (10 by 7.5 inches).
    std::unique_ptr<CHpgl2> plot(COrvoDevice& device, const std::string& bytes, int32_t* result = nullptr) {
        auto h = std::make_unique<CHpgl2>(device);
        h->setFrame(0, 0, 72000, 54000, 0, 0, KPL::CTransformMatrix<double>());
        h->pictureFrameChanged();
        h->applyState();
        Bytes in(bytes);
        const int32_t r = h->processStream(in);
        if (result) *result = r;
        return h;
    }
    std::string page(COrvoDevice& device) { return std::string(KPL::dumpDOMTree(device.currentPage().get())); }
    KPL::shared_ptr<KPL::IInputPushbackStream> streamOf(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        return p;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Hpgl2Test, NumberForms) {
    COrvoDevice device(f());
    CHpgl2 h(device);
    struct Case {
        const char* text;
        int32_t result;
        double value;
        int32_t next;  // the look-ahead left
    };
    const Case cases[] = {
        {"12345678901;", 1, 1073741823, ';'},
        {"99999999999999999999999999999999999999999999999999,", 1, 1073741823, ','},
        {"-.5;", 1, -0.5, ';'},
        {".;", 1, 0, ';'},
        {"5.", 1, 5, -1},
        {"-,", 0, 0, ','},
        {"+", 0, 0, -1},
        {"A", 0, 0, 'A'},
        {"", 0, 0, -1},
        {"1.0000000000000000000000000025x", 1, 1, 'x'},
    };
    for (const Case& c : cases) {
        Bytes in(c.text);
        h.attach(&in);
        double v = 0;
        EXPECT_EQ(h.scanNumber(v), c.result) << c.text;
        if (c.result) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
        EXPECT_EQ(h.lookAhead(), c.next) << c.text;
    }
    // Clamped integer forms; a fraction past the integer part's clamp is no integer.
    Bytes beyond("1073741823.5");
    h.attach(&beyond);
    int32_t i = 0;
    EXPECT_THROW(h.scanInt(i), KPL::CKPLError);
    Bytes in("1073741823,-99999,40000");
    h.attach(&in);
    EXPECT_EQ(h.scanInt(i), 1);
    EXPECT_EQ(i, 1073741823);
    h.scanSeparator();
    EXPECT_EQ(h.scanInt16(i), 1);
    EXPECT_EQ(i, -32768);
    h.scanSeparator();
    double r = 0;
    EXPECT_EQ(h.scanReal16(r), 1);
    EXPECT_EQ(r, 32767.0);
}

TEST_F(Hpgl2Test, SeparatorsTerminatorsAndComments) {
    COrvoDevice device(f());
    CHpgl2 h(device);
    {
        // PA10-20 holds two parameters.
        Bytes in("10-20;");
        h.attach(&in);
        double x = 0, y = 0;
        EXPECT_EQ(h.scanPair(x, y), 1);
        EXPECT_EQ(x, 10);
        EXPECT_EQ(y, -20);
    }
    struct Case {
        const char* text;
        int32_t result;
        uint8_t out;
        int32_t next;
    };
    const Case terminators[] = {
        {";X", 1, ';', 'X'}, {" 1", 1, ' ', '1'}, {"\t1", 1, '\t', '1'}, {"P", 1, 'P', 'P'},
        {"\x1b", 1, 0x1b, 0x1b}, {"", 1, 0xFF, -1}, {"5", 0, 0, '5'}, {",", 0, 0, ','}, {"\n", 0, 0, '\n'},
    };
    for (const Case& c : terminators) {
        Bytes in(c.text);
        h.attach(&in);
        uint8_t out = 0;
        EXPECT_EQ(h.scanTerminator(out), c.result) << int(c.text[0]);
        if (c.result) {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(h.lookAhead(), c.next);
    }
    {
        Bytes in("  , ,5");
        h.attach(&in);
        EXPECT_EQ(h.skipComma(), ',');
    }
    {
        Bytes in("\"a; PD\"X");
        h.attach(&in);
        EXPECT_EQ(h.scanComment(), 1);
        EXPECT_EQ(h.lookAhead(), '"');
        EXPECT_EQ(in.rest(), "X");
    }
    {
        Bytes in("\"never closed");
        h.attach(&in);
        EXPECT_EQ(h.scanComment(), 0);
        EXPECT_EQ(h.lookAhead(), -1);
    }
}

TEST_F(Hpgl2Test, MnemonicTable) {
    COrvoDevice device(f());
    CHpgl2 h(device);
    EXPECT_EQ(CHpgl2::lookupMnemonic('A', 'A'), 33u);
    EXPECT_EQ(CHpgl2::lookupMnemonic('_', '_'), 1023u);
    EXPECT_THROW(CHpgl2::lookupMnemonic('a', 'A'), KPL::CKPLError);
    EXPECT_NE(h.findOp('p', 'd'), nullptr);
    EXPECT_EQ(h.findOp('P', 'S'), nullptr);
    EXPECT_EQ(h.findOp('1', 'A'), nullptr);
}

TEST_F(Hpgl2Test, LoopExits) {
    struct Case {
        std::string text;
        int32_t result;
        Hpgl2Exit exit;
        double argument;
        std::string rest;
    };
    const Case cases[] = {
        {"IN;" + E + "E rest", 1, Hpgl2Exit::Reset, -1, " rest"},
        {"IN;" + E + "%1Arest", 1, Hpgl2Exit::EnterPcl, 1, "rest"},
        {"IN;" + E + "%Arest", 1, Hpgl2Exit::EnterPcl, 0, "rest"},
        {"IN;" + E + "%-12345X@PJL", 1, Hpgl2Exit::UniversalExit, -12345, "@PJL"},
        {"IN;" + E + "%1BPU;" + E + "%0A", 1, Hpgl2Exit::EnterPcl, 0, ""},
        {"IN;P", 1, Hpgl2Exit::None, -1, ""},
        {"CO\"unterminated", 0, Hpgl2Exit::None, -1, ""},
        {"CO\"" + E + "E\";" + E + "%0A.", 1, Hpgl2Exit::EnterPcl, 0, "."},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        CHpgl2 h(device);
        Bytes in(c.text);
        EXPECT_EQ(h.processStream(in), c.result) << c.text;
        EXPECT_EQ(h.pendingExit(), c.exit) << c.text;
        EXPECT_EQ(h.pendingArgument(), c.argument) << c.text;
        EXPECT_EQ(in.rest(), c.rest) << c.text;
    }
}

TEST_F(Hpgl2Test, MnemonicsAndStrayCharacters) {
    struct Case {
        const char* text;
        size_t strokes;
        const char* data;  // of the first stroke, device units
    };
    const Case cases[] = {
        {"pa0,0;pd1016,0;", 1, "M 0,4500 L 600,4500"},
        // "P D" is no mnemonic; D and the next letter slide on.
        {"PA0,0;P D1016,0;", 0, ""},
        {"XYPA0,0;PD1016,0;", 1, "M 0,4500 L 600,4500"},
        // Blanks before the pairs are skipped.
        {"PA 1016,1016;PD1016,0;", 1, "M 600,3900 L 600,4500"},
        {"PA0,0PD1016,0,1016,1016PU", 1, "M 0,4500 L 600,4500 600,3900"},
        {"PA0,0;PR;PD1016,0,0,1016;", 1, "M 0,4500 L 600,4500 600,3900"},
        {"PA0,0;PD1016 0 ,1016 1016;", 1, "M 0,4500 L 600,4500 600,3900"},
        {"PA0,0;PD1016,0,1016", 1, "M 0,4500 L 600,4500\""},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.strokes) {
            EXPECT_NE(dump.find(c.data), std::string::npos) << c.text << "\n" << dump;
        }
    }
}

TEST_F(Hpgl2Test, PenDownDots) {
    // A dot one plotter unit long before PU; dropped before PA, PD and PE.
    COrvoDevice a(f());
    plot(a, "PU1016,1016;PD;PU;");
    EXPECT_EQ(count(page(a), "Path stroke"), 1u);
    EXPECT_NE(page(a).find("M 600,3900 L 600.591,3900"), std::string::npos) << page(a);
    COrvoDevice b(f());
    plot(b, "PU1016,1016;PD;PA;");
    EXPECT_EQ(count(page(b), "Path stroke"), 0u);
    COrvoDevice c(f());
    plot(c, "PU1016,1016;PD;PD;");
    EXPECT_EQ(count(page(c), "Path stroke"), 0u);
}

TEST_F(Hpgl2Test, Configuration) {
    struct Case {
        const char* text;
        double p1x, p1y, p2x, p2y;
    };
    const Case cases[] = {
        {"IN;", 0, 0, 10160, 7620},
        {"IP100,100,200,300;IP;", 0, 0, 10160, 7620},
        {"IP100,100;", 100, 100, 10260, 7720},
        {"IP0,0,0,0;", 0, 0, 1, 1},
        {"IR25,25,25,25;", 2540, 1905, 2541, 1906},
        {"IR50,50;", 5080, 3810, 15240, 11430},
        {"IR-5,200,;", 0, 0, 10160, 7620},
        {"RO90;IP;", 0, 0, 7620, 10160},
        {"RO45;IP;", 0, 0, 10160, 7620},
        {"RO90;IN;", 0, 0, 10160, 7620},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const Hpgl2Config& k = h->config();
        EXPECT_NEAR(k.p1.x, c.p1x, 1e-6) << c.text;
        EXPECT_NEAR(k.p1.y, c.p1y, 1e-6) << c.text;
        EXPECT_NEAR(k.p2.x, c.p2x, 1e-6) << c.text;
        EXPECT_NEAR(k.p2.y, c.p2y, 1e-6) << c.text;
    }
    COrvoDevice device(f());
    EXPECT_EQ(plot(device, "RO45;")->config().rotation, 0);
    EXPECT_EQ(plot(device, "RO270;")->config().rotation, 270);
    EXPECT_EQ(plot(device, "RO270;RO;")->config().rotation, 0);
}

TEST_F(Hpgl2Test, Scaling) {
    struct Case {
        const char* text;
        bool scaled;
        int32_t type;
        double sx, sy, tx, ty;
    };
    const Case cases[] = {
        {"SC0,100,0,100;", true, 0, 101.6, 76.2, 0, 0},
        {"SC0,100,0,100,1;", true, 1, 76.2, 76.2, 1270, 0},
        {"SC0,100,0,100,1,0,0;", true, 1, 76.2, 76.2, 0, 0},
        {"SC0,100,0,100,1,100,100;", true, 1, 76.2, 76.2, 2540, 0},
        {"SC0,0,0,1;", false, 0, 1, 1, 0, 0},
        {"SC0,0,0,0,2;", false, 2, 1, 1, 0, 0},
        {"SC0,1,0,1,7;", true, 2, 1, 1, 0, 0},
        {"SC10,2,20,3,2;", true, 2, 2, 3, -20, -60},
        {"SC0,100,0,100;SC;", false, 0, 101.6, 76.2, 0, 0},
        {"SC0,100,0;", false, 0, 1, 1, 0, 0},
        {"SC0,100,0,100,;", false, 0, 1, 1, 0, 0},
        {"SC0,100,0,100;DF;", false, 0, 101.6, 76.2, 0, 0},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->config().scaled, c.scaled) << c.text;
        EXPECT_EQ(h->config().scaleType, c.type) << c.text;
        const Hpgl2Matrix& m = h->userToPlotterMatrix();
        EXPECT_NEAR(m.a, c.sx, 1e-9) << c.text;
        EXPECT_NEAR(m.d, c.sy, 1e-9) << c.text;
        EXPECT_NEAR(m.tx, c.tx, 1e-9) << c.text;
        EXPECT_NEAR(m.ty, c.ty, 1e-9) << c.text;
    }
    // User units on the page: (50, 50) of SC0,100,0,100 is the frame's centre.
    COrvoDevice device(f());
    plot(device, "SC0,100,0,100;PA0,0;PD50,50;");
    EXPECT_NE(page(device).find("M 0,4500 L 3000,2250"), std::string::npos) << page(device);
}

TEST_F(Hpgl2Test, RotationOnThePage) {
    // RO90 puts the origin at the frame's lower right with x running up.
    COrvoDevice device(f());
    plot(device, "RO90;PA0,0;PD1016,0;");
    EXPECT_NE(page(device).find("M 6000,4500 L 6000,3900"), std::string::npos) << page(device);
    COrvoDevice d180(f());
    plot(d180, "RO180;PA0,0;PD1016,0;");
    EXPECT_NE(page(d180).find("M 6000,0 L 5400,0"), std::string::npos) << page(d180);
}

TEST_F(Hpgl2Test, PensAndWidths) {
    struct Case {
        const char* text;
        int32_t pen;
        double width;  // page units
    };
    const double unit = 7200.0 / 1016;
    const Case cases[] = {
        {"IN;", 1, 14 * unit},
        {"SP9;", 2, 14 * unit},
        {"SP8;", 1, 14 * unit},
        {"SP3;SP-1;", 3, 14 * unit},
        {"SP3;SP;", 0, 14 * unit},
        {"PW0.5;", 1, 20 * unit},
        {"PW0.5,3;", 1, 14 * unit},
        {"PW0.5,3;SP3;", 3, 20 * unit},
        {"PW32700;", 1, 14 * unit},
        {"PW0;", 1, 0},
        {"WU1;", 1, 0.1 / 100 * std::hypot(10160, 7620) * unit},
        {"WU1;PW2;", 1, 2.0 / 100 * std::hypot(10160, 7620) * unit},
        {"WU2;", 1, 14 * unit},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(h->lineFill().pen, c.pen) << c.text;
        EXPECT_NEAR(device.painter().state().getStrokeParams().lineWidth, c.width, 1e-9) << c.text;
    }
    // Pen 0 draws white; a zero width strokes at the painter's smallest width.
    COrvoDevice device(f());
    plot(device, "SP0;PW0;PA0,0;PD1016,0;");
    EXPECT_EQ(page(device).find("thickness="), std::string::npos) << page(device);
    // Negative widths are kept and fail when drawn.
    COrvoDevice bad(f());
    EXPECT_THROW(plot(bad, "PW-1;PA0,0;PD10,10;"), KPL::CKPLError);
}

TEST_F(Hpgl2Test, LineAttributes) {
    struct Case {
        const char* text;
        uint8_t cap, join;
        double miter;
    };
    const Case cases[] = {
        {"IN;", 0, 10, 5},
        {"LA1,4,2,4;", 1, 1, 5},
        {"LA1,2,2,5,3,7;", 2, 2, 7},
        {"LA1,3,2,3;", 10, 11, 5},
        {"LA2,6;", 0, 12, 5},
        {"LA3,0.5;", 0, 10, 1},
        {"LA1,9,2,4;", 0, 10, 5},
        {"LA1,4;LA;", 0, 10, 5},
        {"LA1,4;DF;", 0, 10, 5},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const Pcl5StrokeParams& s = device.painter().state().getStrokeParams();
        EXPECT_EQ(s.startCap, c.cap) << c.text;
        EXPECT_EQ(s.endCap, c.cap) << c.text;
        EXPECT_EQ(s.join, c.join) << c.text;
        EXPECT_EQ(s.miterLimit, c.miter) << c.text;
    }
}

TEST_F(Hpgl2Test, LineTypes) {
    const double unit = 7200.0 / 1016;
    // Relative lengths: 4 % of the P1-P2 distance (12700 plotter units).
    const double length = 0.04 * 12700 * unit;
    struct Case {
        const char* text;
        std::vector<double> dashes;
        double offset;
        int32_t type;
    };
    const Case cases[] = {
        {"LT;", {}, 0, 999},
        {"LT2;", {0.5 * length, 0.5 * length}, 0, 2},
        {"LT2,5,1;", {100 * unit, 100 * unit}, 0, 2},
        {"LT-2;", {0.5 * length, 0.5 * length}, 0.25 * length, -2},
        {"LT2;LT;", {}, 0, 999},
        {"LT-3;LT;LT99;", {0.7 * length, 0.3 * length}, 0, 3},
        {"LT9;", {}, 0, 999},
        {"LT2,200,0;", {}, 0, 999},
        {"LT2,-1;", {}, 0, 999},
        {"LT2;IN;", {}, 0, 999},
        // User line types replace types n and -n: fractions of their sum.
        {"UL2,1,3;LT2;", {0.25 * length, 0.75 * length}, 0, 2},
        {"UL-2,1,3;LT-2;", {0.25 * length, 0.75 * length}, 0, -2},
        {"UL2,1,3;LT2;UL;LT2;", {0.5 * length, 0.5 * length}, 0, 2},
        {"UL2,1,3;UL2;LT2;", {0.5 * length, 0.5 * length}, 0, 2},
        {"UL2,1,-3;LT2;", {0.5 * length, 0.5 * length}, 0, 2},
        {"UL2,0,0;LT2;", {0.5 * length, 0.5 * length}, 0, 2},
        {"UL9,1,3;LT2;", {0.5 * length, 0.5 * length}, 0, 2},
        {"UL2,1,3;IN;LT2;", {0.5 * length, 0.5 * length}, 0, 2},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const Pcl5StrokeParams& s = device.painter().state().getStrokeParams();
        EXPECT_EQ(h->lineFill().lineType, c.type) << c.text;
        ASSERT_EQ(s.dashArray.size(), c.dashes.size()) << c.text;
        for (size_t i = 0; i < c.dashes.size(); ++i) EXPECT_NEAR(s.dashArray[i], c.dashes[i], 1e-3) << c.text;
        EXPECT_NEAR(s.dashOffset, c.offset, 1e-3) << c.text;
    }
}

TEST_F(Hpgl2Test, MergeControlAndPixelPlacement) {
    struct Case {
        const char* text;
        int rop;
    };
    const Case cases[] = {{"MC;", 252}, {"MC1;", 168}, {"MC1,240;", 240}, {"MC0,240;", 252}, {"MC7;", 252},
                          {"MC1,240;IN;", 252}};
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        EXPECT_EQ(device.painter().getRop(), c.rop) << c.text;
    }
    COrvoDevice device(f());
    EXPECT_EQ(plot(device, "PP1;")->pixelPlacement(), 1);
    EXPECT_EQ(plot(device, "PP1;PP2;")->pixelPlacement(), 1);
    EXPECT_EQ(plot(device, "PP1;PP;")->pixelPlacement(), 0);
    COrvoDevice bad(f());
    EXPECT_THROW(plot(bad, "MC1,300;"), KPL::CKPLError);
}

TEST_F(Hpgl2Test, StrokesUnderRop204UseRop252) {
    COrvoDevice device(f());
    plot(device, "MC1,204;PA0,0;PD1016,0;");
    EXPECT_EQ(device.painter().getRop(), 204);
    EXPECT_EQ(count(page(device), "Path stroke"), 1u);
    EXPECT_EQ(page(device).find("RopGroup"), std::string::npos) << page(device);
    // ROP 170 is kept (and leaves the destination).
    COrvoDevice keep(f());
    plot(keep, "MC1,170;PA0,0;PD1016,0;");
    EXPECT_NE(page(keep).find("RopGroup"), std::string::npos) << page(keep);
}

TEST_F(Hpgl2Test, ClosingSubpaths) {
    // Back at the subpath's start the path is closed before the stroke.
    COrvoDevice device(f());
    plot(device, "PA0,0;PD1016,0,1016,1016,0,0;");
    EXPECT_NE(page(device).find("600,3900 0,4500 Z"), std::string::npos) << page(device);
}

// Chord vertices of one stroke: the "L" elements after its move.
size_t vertices(const std::string& dump) {
    const size_t l = dump.find(" L ");
    if (l == std::string::npos) return 0;
    const size_t end = dump.find('"', l);
    std::string data = dump.substr(l + 3, end - l - 3);
    size_t n = 1;
    for (char ch : data)
        if (ch == ' ') ++n;
    if (data.size() >= 2 && data.substr(data.size() - 2) == " Z") --n;
    return n;
}

TEST_F(Hpgl2Test, ArcsAndCircles) {
    struct Case {
        const char* text;
        size_t strokes, chords;
    };
    const Case cases[] = {
        {"PA1016,0;PD;AA0,0,90;", 1, 18},
        {"PA1016,0;PU;AA0,0,90;", 0, 0},
        {"PA1016,0;PD;AA0,0,90,30;", 1, 3},
        // 100 / 30 leaves a remainder: four chords of 25 degrees.
        {"PA1016,0;PD;AA0,0,100,30;", 1, 4},
        {"PA1016,0;PD;AA0,0,90,0.1;", 1, 180},
        // Past 65536 chords the whole turns but one are dropped: 1e9 degrees
        // is one turn and 280 degrees, 128 chords of 5 or 1280 of 0.5.
        {"PA1016,0;PD;AA0,0,1000000000;", 1, 128},
        {"PA1016,0;PD;AA0,0,-1000000000,0.5;", 1, 1280},
        {"PA1016,0;PD;AR-1016,0,90;", 1, 18},
        {"PA1016,0;PD;AA0,0,0.000001;", 0, 0},
        {"PA1016,0;PD;AA0,0;", 0, 0},
        {"PA1016,0;PD;AA0,0,90,;", 0, 0},
        {"PA2032,2032;CI1016;", 1, 72},
        {"PA2032,2032;CI1016,7;", 1, 51},
        {"PA2032,2032;CI1016,200;", 1, 2},
        {"PA2032,2032;CI1016,;", 1, 720},
        // Policy 0 takes one chord more where policies 1 and 2 keep the count.
        {"PA2032,2032;PD;AA1016,2032,360,7.05;", 1, 52},
        {"PA2032,2032;CI1016,7.05;", 1, 51},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.strokes) {
            EXPECT_EQ(vertices(dump), c.chords) << c.text << "\n" << dump;
        }
    }
    // After CI the pen is back at the centre.
    COrvoDevice device(f());
    auto h = plot(device, "PA2032,2032;CI1016;");
    EXPECT_NEAR(h->penPosition().x, 2032, 1e-6);
    EXPECT_NEAR(h->penPosition().y, 2032, 1e-6);
}

TEST_F(Hpgl2Test, ThreePointArcs) {
    struct Case {
        const char* text;
        size_t strokes;
        const char* data;
    };
    const Case cases[] = {
        {"PA2032,1016;PD;AT1016,2032,0,1016,90;", 1, "M 1200,3900 L 600,3300 1.34276e-13,3900\""},
        // The intermediate point below: the other half.
        {"PA2032,1016;PD;AT1016,0,0,1016,90;", 1, "M 1200,3900 L 600,4500 -1.34276e-13,3900\""},
        // Past the end point: the long way round.
        {"PA2032,1016;PD;AT0,1016,1016,2032,90;", 1, "M 1200,3900 L 600,4500 0,3900 600,3300\""},
        {"PA2032,1016;PD;RT-1016,1016,-2032,0,90;", 1, "M 1200,3900 L 600,3300 1.13687e-13,3900\""},
        // Collinear points and a repeated point draw a line.
        {"PA2032,1016;PD;AT1016,1016,0,1016;", 1, "M 1200,3900 L 0,3900\""},
        {"PA2032,1016;PD;AT2032,1016,0,1016;", 1, "M 1200,3900 L 0,3900\""},
        // Back at the start: the circle through the intermediate point.
        {"PA2032,1016;PD;AT0,1016,2032,1016,90;", 1, "M 1200,3900 L 600,3300 0,3900 600,4500 1200,3900 Z"},
        {"PA2032,1016;PD;AT0,1016;", 0, ""},
        {"PA2032,1016;PD;AT0,1016,5,5,;", 0, ""},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.strokes) {
            EXPECT_NE(dump.find(c.data), std::string::npos) << c.text << "\n" << dump;
        }
    }
}

TEST_F(Hpgl2Test, BezierCurves) {
    struct Case {
        const char* text;
        size_t strokes;
        const char* data;
    };
    const Case cases[] = {
        {"PA0,0;PD;BZ0,1016,1016,1016,1016,0;", 1, "M 0,4500 C 0,3900 600,3900 600,4500"},
        {"PA0,0;PD;BR0,1016,1016,1016,1016,0,0,1016,1016,1016,1016,0;", 1,
         "M 0,4500 C 0,3900 600,3900 600,4500 600,3900 1200,3900 1200,4500"},
        // An incomplete triple is not drawn.
        {"PA0,0;PD;BZ0,1016,1016,1016,1016;", 0, ""},
        {"PA0,0;PU;BZ0,1016,1016,1016,1016,0;", 0, ""},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.strokes) {
            EXPECT_NE(dump.find(c.data), std::string::npos) << c.text << "\n" << dump;
        }
    }
}

TEST_F(Hpgl2Test, PolygonsRectanglesAndWedges) {
    struct Case {
        const char* text;
        size_t fills, strokes;
        const char* data;  // of the first mark
    };
    const Case cases[] = {
        {"PA0,0;PM0;PD1016,0,1016,1016;PM2;FP;", 1, 0, "data=\"M 0,4500 L 600,4500 600,3900 Z"},
        {"PA0,0;PM0;PD1016,0,1016,1016;PM2;FP1;", 1, 0, "F1 M 0,4500"},
        {"PA0,0;PM0;PD1016,0,1016,1016;PM2;FP-3;", 1, 0, "data=\"M 0,4500"},
        {"PA0,0;PM0;PD1016,0,1016,1016;PM2;EP;", 0, 1, "M 0,4500 L 600,4500 600,3900 Z"},
        // Two subpaths through PM1; the pen state of PM0 comes back at PM2.
        {"PA0,0;PM0;PD1016,0,0,1016;PM1;PU2032,0;PD3048,0,2032,1016;PM2;FP;PA0,2032;", 1, 0,
         "M 0,4500 L 600,4500 0,3900 Z M 1200,4500 L 1800,4500 1200,3900 Z"},
        {"PM1;PM2;FP;EP;", 0, 0, ""},
        // A polygon that never closes is not drawn.
        {"PA0,0;PM0;PD1016,0,1016,1016,0,1016", 0, 0, ""},
        // SC is refused in polygon mode.
        {"PA0,0;PM0;SC0,1,0,1;PD1,0,1,1;PM2;EP;", 0, 1, "M 0,4500 L 0.590551,4500 0.590551,4499.41 Z"},
        {"PA1016,1016;RA2032,2032;", 1, 0, "M 7200,46800 L 14400,46800 14400,39600 7200,39600 Z"},
        {"PA1016,1016;RR1016,1016;", 1, 0, "M 7200,46800 L 14400,46800 14400,39600 7200,39600 Z"},
        {"PA1016,1016;ER1016,1016;", 0, 1, "M 7200,46800 L 14400,46800 14400,39600 7200,39600 Z"},
        {"PA1016,1016;EA2032,2032;", 0, 1, "M 7200,46800 L 14400,46800"},
        {"PA1016,1016;RA2032,2032,5;", 0, 0, ""},
        {"PA1016,1016;EA;", 0, 0, ""},
        {"MC1,170;PA1016,1016;RA2032,2032;ER1,1;", 0, 0, ""},
        // A quarter pie: centre, radius line, arc, closed.
        {"PA1016,1016;WG1016,0,90,45;", 1, 0, "data=\"M 600,3900 L 1200,3900 1024.26,3475.74 600,3300 Z"},
        // A full turn draws no radius line.
        {"PA1016,1016;WG1016,0,360,90;", 1, 0, "data=\"M 1200,3900 L 600,3300 0,3900 600,4500 1200,3900 Z"},
        // A negative radius starts half a turn on.
        {"PA1016,1016;EW-1016,0,90,90;", 0, 1, "data=\"F1 M 600,3900 L 1.34276e-13,3900 600,4500 Z"},
        {"PA1016,1016;WG1016,0;", 0, 0, ""},
        // A sweep of 10^9 degrees is one turn.
        {"PA1016,1016;WG1016,0,1000000000,90;", 1, 0, "data=\"M 1200,3900 L 600,3300 0,3900 600,4500 1200,3900 Z"},
        // A circle inside polygon mode.
        // The circle's first point opens its subpath; its closing chord ends there.
        {"PA1016,1016;PM0;CI1016,90;PM2;FP;", 1, 0, "Z M 600,3300 L 0,3900 600,4500 1200,3900 Z"},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const std::string dump = page(device);
        // The white under the lines is transparent in TR1: its copy for the ROP group is no fill of its own.
        EXPECT_EQ(count(dump, "Path fill") - count(dump, "RopSource=true"), c.fills) << c.text << "\n" << dump;
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.fills + c.strokes) {
            EXPECT_NE(dump.find(c.data), std::string::npos) << c.text << "\n" << dump;
        }
    }
    // After a rectangle the pen is at its first corner and polygon mode is off.
    COrvoDevice device(f());
    auto h = plot(device, "PA1016,1016;RR1016,1016;");
    EXPECT_NEAR(h->penPosition().x, 1016, 1e-9);
    EXPECT_FALSE(h->polygonMode());
}

// Bytes of an encoded polyline.
std::string pe(std::initializer_list<int> bytes) {
    std::string out = "PA1016,1016;PE";
    for (int b : bytes) out += char(b);
    return out;
}

TEST_F(Hpgl2Test, PolylineEncoded) {
    struct Case {
        std::string text;
        size_t strokes;
        const char* data;
    };
    const Case cases[] = {
        // (100, 0) then (-100, 0), relative, 8-bit.
        {pe({71, 194, 191, 72, 194, 191, ';'}), 1, "M 600,3900 L 659.055,3900 600,3900"},
        // 5 and 0.
        {pe({201, 191, ';'}), 1, "M 600,3900 L 602.953,3900"},
        // Seven-bit mode: 100 is 71, 101; 0 is 95.
        {pe({'7', 71, 101, 95, ';'}), 1, "M 600,3900 L 659.055,3900"},
        // One fraction bit: 3 plots 1.5 user units.
        {pe({'>', 193, 197, 191, ';'}), 1, "M 600,3900 L 600.886,3900"},
        // '=' makes one pair absolute; the next is relative again.
        {pe({'=', 71, 194, 71, 194, 71, 194, 191, ';'}), 1, "M 600,3900 L 59.0551,4440.94 118.11,4440.94"},
        // '<' moves.
        {pe({'<', 71, 194, 191, 71, 194, 191, ';'}), 1, "M 659.055,3900 L 718.11,3900"},
        // Blanks between pairs are skipped; one inside a number ends PE unstroked.
        {pe({71, 194, 191, ' ', '\n', 71, 194, 191, ';'}), 1, "M 600,3900 L 659.055,3900 718.11,3900"},
        {pe({71, ' ', 194, 191, ';'}), 0, ""},
        // A pen change strokes what came before.
        {pe({71, 194, 191, ':', 195, 71, 194, 191, ';'}), 2, "M 600,3900 L 659.055,3900"},
        // Six digits: a last digit of 3 fits.
        {pe({63, 63, 63, 63, 63, 194, 191, ';'}), 1, "M 600,3900 L 9.5115e+08,3900"},
        // The end of data ends PE; the run's end strokes what it left.
        {pe({71, 194, 191}), 1, "M 600,3900 L 659.055,3900"},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.strokes) {
            EXPECT_NE(dump.find(c.data), std::string::npos) << c.text << "\n" << dump;
        }
    }
    COrvoDevice device(f());
    EXPECT_EQ(plot(device, pe({':', 195, ';'}))->lineFill().pen, 2);
    EXPECT_EQ(plot(device, "PM0;" + pe({':', 195, ';'}))->lineFill().pen, 1);
    EXPECT_NO_THROW(plot(device, pe({'>', 243, ';'})));
    EXPECT_THROW(plot(device, pe({'>', 245, ';'})), KPL::CKPLError);
    EXPECT_THROW(plot(device, pe({63, 63, 63, 63, 63, 195, 191, ';'})), KPL::CKPLError);
    EXPECT_THROW(plot(device, pe({'7', 63, 63, 63, 63, 63, 63, 99, 95, ';'})), KPL::CKPLError);
    EXPECT_NO_THROW(plot(device, pe({'7', 63, 63, 63, 63, 63, 63, 98, 95, ';'})));
}

TEST_F(Hpgl2Test, SoftClipWindow) {
    struct Case {
        const char* text;
        size_t clips;
        const char* clip;
    };
    const Case cases[] = {
        {"IW0,0,1016,1016;PA0,0;PD2032,2032;", 1, "clip=[0 46800 7200 7200]"},
        // Corners in user units while scaling is on.
        {"SC0,10,0,10;IW0,0,1,1;PA0,0;PD2,2;", 1, "clip=[0 48600 7200 5400]"},
        {"IW0,0,1016,1016;IW;PA0,0;PD2032,2032;", 0, ""},
        {"IW0,0,1016,1016;IN;PA0,0;PD2032,2032;", 0, ""},
        // No terminator after the fourth value: ignored.
        {"IW0,0,1016,1016,5;PA0,0;PD2032,2032;", 0, ""},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(count(dump, "clip="), c.clips) << c.text << "\n" << dump;
        if (c.clips) {
            EXPECT_NE(dump.find(c.clip), std::string::npos) << c.text << "\n" << dump;
        }
    }
}

TEST_F(Hpgl2Test, HatchedFills) {
    struct Case {
        const char* text;
        size_t fills, strokes, lines;
        int32_t type;
    };
    const Case cases[] = {
        {"FT1;PA0,0;RA1016,1016;", 1, 0, 0, 1},
        // Spacing 100 over 1016 units: 12 lines from the origin's grid.
        {"FT3,100;PA0,0;RA1016,1016;", 1, 1, 12, 3},
        // Turned: the across range starts below the grid's line at -1200.
        {"FT3,100,90;PA0,0;RA1016,1016;", 1, 1, 14, 3},
        {"FT3,100,45;PA0,0;RA1016,1016;", 1, 1, 17, 3},
        {"FT4,100;PA0,0;RA1016,1016;", 1, 1, 26, 4},
        // The default spacing: 1 % of the P1-P2 distance (127 units).
        {"FT3;PA0,0;RA1016,1016;", 1, 1, 10, 3},
        {"FT3,0;PA0,0;RA1016,1016;", 1, 1, 10, 3},
        // Below the pen width: solid.
        {"FT3,1;PA0,0;RA1016,1016;", 2, 0, 0, 3},
        // Negative values leave the fill type.
        {"FT3,-1;PA0,0;RA1016,1016;", 1, 0, 0, 1},
        {"FT3,100,-5;PA0,0;RA1016,1016;", 1, 0, 0, 1},
        {"FT10,50;", 0, 0, 0, 10},
        {"FT7;", 0, 0, 0, 1},
        {"FT3,100;FT;", 0, 0, 0, 1},
        {"FT3,100;IN;", 0, 0, 0, 1},
        // A spacing of 10^-6 with a zero pen width would stroke billions of lines: solid.
        {"PW0;FT3,0.000001;PA0,0;RA10000,10000;", 2, 0, 0, 3},
        {"FT3,100;PA0,0;PM0;PD1016,0,0,1016;PM2;FP;", 1, 1, 12, 3},
        // RQ fills the current path's rectangle, relative to the pen.
        {"PA0,0;RQ1016,1016;", 1, 0, 0, 1},
        {"FT3,100;PA0,0;RQ1016,1016;", 1, 1, 12, 3},
        {"PA0,0;RQ1016,1016,5;", 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const std::string dump = page(device);
        EXPECT_EQ(h->lineFill().fillType, c.type) << c.text;
        // The white under the lines is transparent in TR1: its copy for the ROP group is no fill of its own.
        EXPECT_EQ(count(dump, "Path fill") - count(dump, "RopSource=true"), c.fills) << c.text << "\n" << dump;
        EXPECT_EQ(count(dump, "Path stroke"), c.strokes) << c.text << "\n" << dump;
        if (c.strokes) {
            EXPECT_EQ(count(dump.substr(dump.find("Path stroke")), "M "), c.lines) << c.text << "\n" << dump;
            EXPECT_NE(dump.find("clip="), std::string::npos) << c.text;
        }
    }
    COrvoDevice device(f());
    EXPECT_THROW(plot(device, "PW0;FT4,0.000001;PA0,0;RA10000,10000;"), KPL::CKPLError);
    // The anchor corner moves the grid: lines at -150, -50, 50, ... after AC50,50.
    COrvoDevice anchored(f());
    plot(anchored, "AC50,50;FT3,100;PA0,0;RA1016,1016;");
    EXPECT_NE(page(anchored).find("M 0,4529.53 L 600,4529.53"), std::string::npos) << page(anchored);
    struct Anchor {
        const char* text;
        double x, y;
    };
    const Anchor anchors[] = {
        {"AC50,60;", 50, 60},
        {"AC50,60;AC;", 0, 0},
        {"SC0,100,0,100;AC;", 0, 0},
        {"SC10,110,10,110;AC;", -1016, -762},
        {"AC50;", 0, 0},
        {"IP100,100,200,200;AC50,50;DF;", 100, 100},
        {"AC50,50;IN;", 0, 0},
        // RO keeps it on the page: (50, 60) becomes (60, 10160 - 50).
        {"AC50,60;RO90;", 60, 10110},
    };
    for (const Anchor& c : anchors) {
        COrvoDevice d(f());
        auto h = plot(d, c.text);
        EXPECT_NEAR(h->anchorCorner().x, c.x, 1e-6) << c.text;
        EXPECT_NEAR(h->anchorCorner().y, c.y, 1e-6) << c.text;
    }
}

TEST_F(Hpgl2Test, LabelTextIsNoCommand) {
    struct Case {
        std::string text;
        size_t strokes;
        uint8_t terminator, mode;
        std::string rest;
    };
    const Case cases[] = {
        // The text's letters (SP, PD) are never mnemonics: one stroke per
        // drawn character (the space draws none), one per vector.
        {"PA0,0;LBSPEED PD1016,0\x03;", 13, 3, 1, ""},
        {"PA0,0;LBSPEED\x03PD1016,0;", 6, 3, 1, ""},
        {"DT#;PA0,0;LBPD1016,0#PD0,1016;", 9, 35, 1, ""},
        {"DT#,0;LBPD#", 3, 35, 0, ""},
        {"DT\n\x1b@;LBx@", 1, 64, 1, ""},
        {"DT#;DT;LBPD#\x03", 3, 3, 1, ""},
        {"DT#;IN;", 0, 3, 1, ""},
        // A label that never ends takes the rest of the data (the escape is
        // no printing character).
        {"PA0,0;LBPD1016,0;" + E + "%0A", 12, 3, 1, ""},
        // Suppressed labels read their text and draw nothing.
        {"SI0,0;PA0,0;LBSPEED PD1016,0\x03PD1016,0;", 1, 3, 1, ""},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_EQ(count(page(device), "Path stroke"), c.strokes) << c.text;
        EXPECT_EQ(h->labelTerminator(), c.terminator) << c.text;
        EXPECT_EQ(h->terminatorMode(), c.mode) << c.text;
        EXPECT_EQ(h->lineFill().pen, 1) << c.text;
    }
}

// Label metrics of the default stick font (108 / 9.06 points) and the arc font (11.5 points).
const double kStick = 108 / 9.06 * 1016 / 72, kArc = 11.5 * 1016 / 72;

TEST_F(Hpgl2Test, LabelPlacement) {
    const double adv = kStick * 2 / 3, line = kStick * 0.9605 * 4 / 3;
    struct Case {
        std::string text;
        double x, y;
        long strokes;  // -1: not counted
    };
    const Case cases[] = {
        {"PA0,0;LBAB\x03", 2 * adv, 0, 2},
        // LO 5 centres the label on the pen and leaves the pen there.
        {"LO5;PA100,100;LBAB\x03", 100, 100, 2},
        {"LO10;PA0,0;LBA\x03", adv, 0, 1},
        // CR back to the carriage-return point, LF one line down.
        {"PA0,0;LBA\r\nB\x03", adv, -line, 2},
        {"PA0,0;LBA\nB\x03", 2 * adv, -line, 2},
        {"DV0,1;PA0,0;LBA\r\n\x03", 0, line, 1},
        // Tabs count eight spaces from the label start; a backspace one back.
        {"PA0,0;LB\t\x03", 8 * adv, 0, 0},
        {"PA0,0;LB\t\t\x03", 16 * adv, 0, 0},
        {"PA0,0;LBAB\b\x03", adv, 0, 2},
        // Upwards the label ends its count of character steps above the start.
        {"DV3;PA0,0;LB\t\t\t\x03", 0, 3 * kStick * 0.9605, 0},
        {"DV3;LO3;PA0,0;LB\t\t\t\x03", 0, 0, 0},
        // Down the page each character steps by the character step.
        {"DV1;LO3;PA0,0;LBAB\x03", 0, -2 * kStick * 0.9605, 2},
        // Right to left.
        {"DV2;LO7;PA0,0;LBAB\x03", -2 * adv, 0, 2},
        // CP: spaces and lines, positive lines against the line feed.
        {"PA0,0;CP0,1;", 0, line, 0},
        {"PA0,0;CP2,0;", 2 * adv, 0, 0},
        {"PA0,0;CP;", 0, -line, 0},
        // Extra space, a direction, a size in centimetres, a pitch.
        {"ES1;PA0,0;LBAB\x03", 4 * adv, 0, 2},
        {"DI0,1;PA0,0;LBAB\x03", 0, 2 * adv, 2},
        {"DR0,1;PA0,0;LBA\x03", 0, adv, 1},
        // DR in percent of P2 - P1 (10160 by 7620): 1,1 runs 3 to 4 up.
        {"DR1,1;PA0,0;LBA\x03", adv * 0.8, adv * 0.6, 1},
        // SR: a cell of 0.75 % of P2 - P1 across by default, 1 % for SR1,2; the stick advance 1.5 cells.
        {"SR;PA0,0;LBA\x03", 0.0075 * 10160 * 1.5, 0, 1},
        {"SR1,2;PA0,0;LBA\x03", 0.01 * 10160 * 1.5, 0, 1},
        {"SR1,2;IP0,0,5080,3810;PA0,0;LBA\x03", 0.01 * 5080 * 1.5, 0, 1},
        {"SI0.5,1;PA0,0;LBA\x03", 200 / (4.0 / 9) * (2.0 / 3), 0, 1},
        {"SD3,9;PA0,0;LBA\x03", 12 * 1016.0 / 72 * 2 / 3, 0, 1},
        {"SL1;PA0,0;LBA\x03", adv, 0, 1},
        // The arc font: proportional widths from the table.
        {"SD2,1;PA0,0;LBl\x03", 11 * kArc / 48 * 0.885 * 0.7, 0, 1},
        {"SD2,1;PA0,0;LB \x03", 38 * kArc / 48 * 0.885 * 0.7, 0, 0},
        {"AD2,1;SA;PA0,0;LB \x03", 38 * kArc / 48 * 0.885 * 0.7, 0, 0},
        {"AD2,1;PA0,0;LB\x0e \x0f \x03", 38 * kArc / 48 * 0.885 * 0.7 + adv, 0, 0},
        // Symbol set 21: 200 prints a space, 150 nothing.
        {"SD1,21;PA0,0;LB\xc8\x96\x03", adv, 0, 0},
        // Suppressed labels move nothing; SI brings them back.
        {"SI0,0;PA0,0;LBAB\x03", 0, 0, 0},
        {"SI0,0;SI;PA0,0;LBAB\x03", 2 * adv, 0, 2},
        {"SI0,0;PA0,0;CP2,0;", 0, 0, 0},
        // A printing terminator; transparent data prints the CR's advance.
        {"DT#,0;PA0,0;LBA#", 2 * adv, 0, 2},
        {"TD1;PA0,0;LBA\rB\x03", 3 * adv, 0, 2},
        // CF 1 draws with the edge pen; with pen 0 it draws nothing but moves.
        {"CF1,0;PA0,0;LBAB\x03", 2 * adv, 0, 0},
        {"CF1,2;PA0,0;LBAB\x03", 2 * adv, 0, 2},
        {"CF1;SP0;PA0,0;LBAB\x03", 2 * adv, 0, 0},
        {"CF1,0;CF;PA0,0;LBAB\x03", 2 * adv, 0, 2},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        EXPECT_NEAR(h->penPosition().x, c.x, 1e-6) << c.text;
        EXPECT_NEAR(h->penPosition().y, c.y, 1e-6) << c.text;
        if (c.strokes >= 0) { EXPECT_EQ(count(page(device), "Path stroke"), size_t(c.strokes)) << c.text; }
    }
}

TEST_F(Hpgl2Test, LabelState) {
    COrvoDevice device(f());
    auto h = plot(device, "LO21;DV3,1;ES0.5,0.25;SD2,1,4,20;AD6,3;DI1,1;SL0.5;TD1;");
    const Hpgl2Label& l = h->label();
    EXPECT_EQ(l.origin, 21);
    EXPECT_EQ(l.textPath, 3);
    EXPECT_EQ(l.lineFeed, 1);
    EXPECT_EQ(l.extraChar, 0.5);
    EXPECT_EQ(l.extraLine, 0.25);
    EXPECT_EQ(l.font[0].spacing, 1);
    EXPECT_EQ(l.font[0].height, 20);
    EXPECT_EQ(l.font[1].strokeWeight, 3);
    EXPECT_EQ(l.directionMode, 1);
    EXPECT_EQ(l.slant, 0.5);
    EXPECT_EQ(l.transparent, 1);
    // Out of range values are refused; a bad pair ends SD, keeping the pairs before.
    h = plot(device, "LO20;DV4,2;SD2,1,5,9,4,30;TD5;");
    EXPECT_EQ(h->label().origin, 1);
    EXPECT_EQ(h->label().textPath, 0);
    EXPECT_EQ(h->label().font[0].spacing, 1);
    EXPECT_EQ(h->label().font[0].height, 11.5);
    // DF and IN bring the defaults back; SD alone resets its font.
    h = plot(device, "LO4;DV1;SD2,1;SI1,1;DF;");
    EXPECT_EQ(h->label().origin, 1);
    EXPECT_EQ(h->label().textPath, 0);
    EXPECT_EQ(h->label().font[0].spacing, 0);
    EXPECT_EQ(h->label().sizeMode, 0);
    h = plot(device, "SD2,1;SD;SR;");
    EXPECT_EQ(h->label().font[0].spacing, 0);
    EXPECT_EQ(h->label().sizeMode, 2);
    EXPECT_EQ(h->label().width, 0.75);
    EXPECT_EQ(h->label().height, 1.5);
    // DI 1,1 turns the glyphs by 45 degrees; SL shears them.
    h = plot(device, "DI1,1;SL1;PA0,0;LBA\x03");
    const KPL::CTransformMatrix<double>& g = h->label().glyph;
    const double r = std::sqrt(0.5);
    EXPECT_NEAR(g.xx, r, 1e-9);
    EXPECT_NEAR(g.xy, r, 1e-9);
    EXPECT_NEAR(g.yx, r - r, 1e-9);
    EXPECT_NEAR(g.yy, 2 * r, 1e-9);
    EXPECT_NEAR(h->label().direction.yx, -r, 1e-9);
    // Fixed glyphs (SB 1) stay upright and unslanted; the line still turns.
    h = plot(device, "SB1;DI1,1;SL1;PA0,0;LBA\x03");
    EXPECT_NEAR(h->label().glyph.xx, 1, 1e-9);
    EXPECT_NEAR(h->label().glyph.yx, 0, 1e-9);
    EXPECT_NEAR(h->label().glyph.xy, 0, 1e-9);
    EXPECT_NEAR(h->label().direction.xy, r, 1e-9);
    // ... and keep their proportions under SI: the stick font takes the width's scale.
    h = plot(device, "SB1;SI0.5,1;PA0,0;LBA\x03");
    EXPECT_NEAR(h->label().glyph.xx, h->label().glyph.yy, 1e-9);
    h = plot(device, "SB1;SB2;CF2,5;CF7;");
    EXPECT_EQ(h->label().bitmapMode, 1);
    EXPECT_EQ(h->label().fillMode, 2);
    EXPECT_EQ(h->label().edgePenGiven, 0);
    h = plot(device, "SB1;SB;");
    EXPECT_EQ(h->label().bitmapMode, 0);
}

TEST_F(Hpgl2Test, LabelStrokes) {
    // The stick A of the default font, drawn with round ends and the stroke
    // weight's width, then the pen's own width again.
    COrvoDevice device(f());
    auto h = plot(device, "PA0,0;LBA\x03PD1016,0;");
    const std::string dump = page(device);
    EXPECT_EQ(count(dump, "Path stroke"), 2u) << dump;
    EXPECT_NE(dump.find("caps=2,2,2"), std::string::npos) << dump;
    // Hostile sizes, spaces and lengths end with marks, never a hang.
    const std::string hostile[] = {
        "SD3,0;PA0,0;LBAB\x03CP32767,32767;",
        "SI32767,-32767;SL32767;DI-32768,32767;PA0,0;LBA\tB\x03",
        "ES32767,32767;PA0,0;LB" + std::string(5000, 'W') + "\x03",
        "DV3,1;LO21;PA0,0;LB" + std::string(3000, '\t') + std::string(3000, '\b') + "\x03",
        "SR0,1e30;PA0,0;LBA\x03",
        "PA1e9,1e9;SI1,1;PR1e9,1e9;LBA\x03CP1,1;",
    };
    for (const std::string& text : hostile) {
        COrvoDevice device(f());
        int32_t r = 0;
        EXPECT_NO_THROW(plot(device, text, &r)) << text.substr(0, 40);
    }
    // Upwards, three tabs put the next character 24 line steps above the start.
    {
        COrvoDevice up(f());
        plot(up, "DV3;PA0,0;LB\t\t\tA\x03");
        const std::string d = page(up);
        const size_t m = d.find(" M ");
        ASSERT_NE(m, std::string::npos) << d;
        double x = 0, y = 0;
        ASSERT_EQ(std::sscanf(d.c_str() + m, " M %lf,%lf", &x, &y), 2) << d;
        const double toPage = 7200.0 / 1016 / 12;
        EXPECT_NEAR(x, 0, 1e-3);
        EXPECT_NEAR(y, 4500 - 24 * kStick * 2 / 3 * 4 / 3 * toPage, 1e-2) << d;
    }
    // A code above 254 is out of range.
    int32_t result = 1;
    COrvoDevice other(f());
    EXPECT_THROW(plot(other, "LB\xff\x03", &result), KPL::CKPLError);
}

// A character's program as text: "m" moves, "l" lines, "c" curves with their pairs.
std::string programOf(bool fixed, int32_t code) {
    const uint8_t* d = nullptr;
    size_t n = 0;
    if (!stickarcCharacter(fixed, code, d, n)) return "invalid";
    std::string out;
    size_t at = 0;
    if (!fixed && n) {
        out += "w" + std::to_string(d[0]) + " ";
        at = 1;
    }
    if (at >= n) return out + "empty";
    int kind = 0, count = 1;
    const char* names = "mlc?";
    for (;;) {
        out += names[kind];
        for (int i = 0; i < count; ++i) {
            const int pairs = kind == 2 ? 3 : 1;
            for (int k = 0; k < pairs; ++k) {
                if (at + 2 > n) return out + " short";
                out += " " + std::to_string(int8_t(d[at])) + "," + std::to_string(int8_t(d[at + 1]));
                at += 2;
            }
        }
        if (at >= n) return out;
        kind = d[at] & 3;
        count = d[at] >> 2;
        ++at;
        out += " ";
        if (kind == 3) return out + "kind 3";
    }
}

TEST_F(Hpgl2Test, StickAndArcTables) {
    struct Case {
        bool fixed;
        int32_t code;
        const char* program;
    };
    const Case cases[] = {
        {true, 'A', "m 0,0 l 16,32 16,-32 m -28,8 l 24,0"},
        {true, 'H', "m 0,0 l 0,32 m 32,0 l 0,-32 m -32,17 l 32,0"},
        {true, ' ', "empty"},
        {false, 'A', "w40 m 0,0 l 15,36 15,-36 m -25,12 l 20,0"},
        {false, 'l', "w11 m 0,0 l 0,36"},
        {false, ' ', "w38 empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(programOf(c.fixed, c.code), c.program) << c.code;
    }
    // The arc 0: a move to (2, 7) and eight curves.
    const std::string zero = programOf(false, '0');
    EXPECT_EQ(zero.substr(0, 12), "w36 m 2,7 c ") << zero;
    EXPECT_EQ(count(zero, ","), 1u + 24u) << zero;
    // Every code's program reads to its end; which codes have data.
    size_t stickCodes = 0, arcCodes = 0, curves = 0;
    for (int32_t code = 0; code < 256; ++code) {
        const std::string st = programOf(true, code), ar = programOf(false, code);
        EXPECT_EQ(st.find("short"), std::string::npos) << code;
        EXPECT_EQ(st.find("kind"), std::string::npos) << code;
        EXPECT_EQ(st.find('c'), std::string::npos) << code;
        EXPECT_EQ(ar.find("short"), std::string::npos) << code;
        const bool stickData = st != "empty";
        const bool arcData = ar != "empty";
        stickCodes += stickData;
        arcCodes += arcData;
        curves += count(ar, "c");
        EXPECT_EQ(stickData, (code >= 33 && code <= 126) || (code >= 161 && code <= 254)) << code;
        EXPECT_EQ(arcData, (code >= 32 && code <= 127) || (code >= 160 && code <= 254)) << code;
    }
    EXPECT_EQ(stickCodes, 188u);
    EXPECT_EQ(arcCodes, 191u);
    EXPECT_GE(curves, 1u);
    const uint8_t* d = nullptr;
    size_t n = 0;
    EXPECT_FALSE(stickarcCharacter(true, 256, d, n));
}

TEST_F(Hpgl2Test, StickAndArcCharacters) {
    COrvoDevice device(f());
    auto h = plot(device, "PW2;LA1,1,2,5;PA0,0;");
    const KPL::CTransformMatrix<double> id;
    KPL::PointTmpl<double> advance;
    // Size 48: the stick A spans 32 x 2/3 across and 32 x 0.9605 up, and advances 32,
    // drawn with round ends and joins.
    EXPECT_EQ(h->stickarcPlotChar('A', id, true, CHpgl2::kDoShow, 48, advance), 1);
    EXPECT_NEAR(advance.x, 32, 1e-9);
    EXPECT_NEAR(advance.y, 0, 1e-9);
    const std::string dump = page(device);
    EXPECT_EQ(count(dump, "Path stroke"), 1u) << dump;
    EXPECT_NE(dump.find("M 0,4500 L 6.29921,4481.85 12.5984,4500 M 1.5748,4495.46 L 11.0236,4495.46"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("join=2 caps=2,2,2"), std::string::npos) << dump;
    // The pen's own ends and joins come back; the pen is where it was.
    EXPECT_EQ(device.painter().state().getStrokeParams().startCap, 0);
    EXPECT_EQ(device.painter().state().getStrokeParams().join, 2);
    EXPECT_NEAR(h->penPosition().x, 0, 1e-9);
    // Spaces draw nothing: 48 units in the stick font, 38 in the arc font.
    EXPECT_EQ(h->stickarcPlotChar(' ', id, true, CHpgl2::kDoShow, 48, advance), 1);
    EXPECT_NEAR(advance.x, 32, 1e-9);
    EXPECT_EQ(h->stickarcPlotChar(' ', id, false, CHpgl2::kDoShow, 48, advance), 1);
    EXPECT_NEAR(advance.x, 38 * 0.885 * 0.7, 1e-9);
    EXPECT_EQ(count(page(device), "Path stroke"), 1u);
    // Measuring draws nothing; the advance follows the glyph matrix.
    EXPECT_EQ(h->stickarcPlotChar('l', KPL::CTransformMatrix<double>(0, 2, -2, 0, 0, 0), false,
                                  CHpgl2::kDoStringWidth, 48, advance), 1);
    EXPECT_NEAR(advance.x, 0, 1e-9);
    EXPECT_NEAR(advance.y, 2 * 11 * 0.885 * 0.7, 1e-9);
    EXPECT_EQ(h->stickarcPlotChar(256, id, true, CHpgl2::kDoShow, 48, advance), 1);
    EXPECT_EQ(advance.x, 0);
    EXPECT_THROW(h->stickarcPlotChar('A', id, true, 3, 48, advance), KPL::CKPLError);
    // An outline is stroked as the character is.
    EXPECT_EQ(h->stickarcPlotChar('0', id, false, CHpgl2::kDoCharPath, 48, advance), 1);
    EXPECT_EQ(count(page(device), "Path stroke"), 2u);
}

TEST_F(Hpgl2Test, HostileInputEnds) {
    const std::string cases[] = {
        "PD" + std::string(1000, '9') + "," + std::string(1000, '9') + ";",
        "SC0,1e,0,1;PD",
        "PA0,0;PD1,1,2",
        "CI",
        "PR10,10;PD" + std::string(100000, '-'),
        "IN;SC0,0.000001,0,0.000001,2;PD1000000000,1000000000;PR1000000000,1000000000;PD;PU;",
        std::string("PD\0\0\0;", 6),
        "AA0,0,1e99;AR0,0,-99999999999999999999999999;",
    };
    for (const std::string& c : cases) {
        COrvoDevice device(f());
        int32_t result = -1;
        EXPECT_NO_THROW(plot(device, c, &result)) << c.substr(0, 40);
        EXPECT_GE(result, 0);
    }
}

// --- Through the PCL5 emulation -----------------------------------------------------

class Hpgl2EntryTest : public Hpgl2Test {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, std::string* dump = nullptr) {
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), streamOf(bytes), Pcl5JobDefaults());
        // The last pages may come with the end of the job.
        for (bool more = true; more;) {
            more = interpreter->parsePages() == 2;
            while (KPL::shared_ptr<KPL::IDOMFixedPage> p = interpreter->device().takeCompletedPage())
                if (dump) *dump += KPL::dumpDOMTree(p.get());
        }
        if (dump) *dump += page(interpreter->device());
        return interpreter;
    }
};

TEST_F(Hpgl2EntryTest, PictureFrameCommands) {
    auto a = run(" ");
    const Pcl5PictureFrame& d = a->pictureFrame();
    EXPECT_EQ(d.width, a->pageInfo().logical_width);
    EXPECT_EQ(d.height, a->pageInfo().text_length);
    EXPECT_EQ(d.anchorX, 0);
    struct Case {
        std::string text;
        double x, y, w, h, pw, ph;
    };
    const double W = a->pageInfo().logical_width, H = a->pageInfo().text_length;
    const Case cases[] = {
        {E + "*c7200x3600Y", 0, 0, 72000, 36000, 0, 0},
        {E + "*c7200X" + E + "*c0X", 0, 0, W, H, 0, 0},
        {E + "*c-5X", 0, 0, W, H, 0, 0},
        {E + "*c2k3L", 0, 0, W, H, 14400, 21600},
        {E + "*p150x300Y" + E + "*c1T", 0, 0, W, H, 0, 0},
        {E + "*p150x300Y" + E + "*c0T", 3600, 7200, W, H, 0, 0},
        {E + "*c2K" + E + "E", 0, 0, W, H, 0, 0},
    };
    for (const Case& c : cases) {
        auto i = run(c.text);
        const Pcl5PictureFrame& p = i->pictureFrame();
        EXPECT_EQ(p.anchorX, c.x) << c.text.substr(1);
        EXPECT_EQ(p.anchorY, c.y) << c.text.substr(1);
        EXPECT_EQ(p.width, c.w) << c.text.substr(1);
        EXPECT_EQ(p.height, c.h) << c.text.substr(1);
        EXPECT_EQ(p.plotWidth, c.pw) << c.text.substr(1);
        EXPECT_EQ(p.plotHeight, c.ph) << c.text.substr(1);
    }
}

TEST_F(Hpgl2EntryTest, PenAndCursorAcrossTheSwitches) {
    // The cursor at (3600, 7200) PCL units: plotter (508, frame height - 1016).
    const std::string at = E + "*p150x300Y";
    {
        auto i = run(at + E + "%1BPD;" + E + "%0A");
        const double h = i->pictureFrame().height * 1016 / 7200;
        EXPECT_NEAR(i->hpgl2Pen().x, 508, 1e-6);
        EXPECT_NEAR(i->hpgl2Pen().y, h - 1016, 1e-6);
    }
    {
        auto i = run(at + E + "%0B" + E + "%0A");
        EXPECT_NEAR(i->hpgl2Pen().x, 0, 1e-6);
    }
    {
        auto i = run(at + E + "%-1B" + E + "%0A");
        EXPECT_NEAR(i->hpgl2Pen().x, 0, 1e-6);
    }
    {
        // ESC % 1 A puts the cursor at the pen; ESC % 0 A leaves it.
        auto i = run(at + E + "%0BPA1016,0;" + E + "%1A");
        EXPECT_NEAR(i->cursor().x, 7200, 1e-6);
        EXPECT_NEAR(i->cursor().y, i->pictureFrame().height, 1e-6);
        auto j = run(at + E + "%0BPA1016,0;" + E + "%0A");
        EXPECT_NEAR(j->cursor().x, 3600, 1e-6);
        EXPECT_NEAR(j->cursor().y, 7200, 1e-6);
    }
    {
        // Met in PCL mode ESC % 1 A does nothing.
        auto i = run(at + E + "%1A");
        EXPECT_NEAR(i->cursor().x, 3600, 1e-6);
        EXPECT_EQ(i->hpgl2(), nullptr);
    }
    {
        // An unchanged frame keeps the transformation and the pen between plots.
        auto i = run(E + "%0BPA1016,1016;" + E + "%0A" + E + "%0BPR1016,0;" + E + "%0A");
        EXPECT_NEAR(i->hpgl2Pen().x, 2032, 1e-6);
        EXPECT_NEAR(i->hpgl2Pen().y, 1016, 1e-6);
        // A frame command brings the frame's defaults: the pen at (0, 0).
        auto j = run(E + "%0BPA1016,1016;" + E + "%0A" + E + "*c0X" + E + "%0B" + E + "%0A");
        EXPECT_NEAR(j->hpgl2Pen().x, 0, 1e-6);
    }
    {
        // ESC E ends HP-GL/2 and resets the printer: the cursor goes home.
        auto i = run(at + E + "%0BIN;SC0,1,0,1;" + E + "E");
        EXPECT_NEAR(i->cursor().x, 0, 1e-6);
        EXPECT_FALSE(i->hpgl2()->config().scaled);
    }
}

TEST_F(Hpgl2EntryTest, PlotOnThePage) {
    // A frame anchored at the cursor, 1 by 1 inch; a line across its diagonal.
    std::string dump;
    run(E + "*p150x150Y" + E + "*c0T" + E + "*c720x720Y" + E + "%0BIN;SP1;PA0,0;PD1016,1016;" + E + "%0A", &dump);
    // PCL (3600, 3600) is page (1704 + 3600, 3600 + 3600); the frame's lower
    // left 1 inch below it.
    EXPECT_EQ(count(dump, "Path stroke"), 1u) << dump;
    EXPECT_NE(dump.find("M 442,1200 L 1042,600"), std::string::npos) << dump;
    // Clipped to the frame.
    EXPECT_NE(dump.find("clip=[5304 7200 7200 7200]"), std::string::npos) << dump;
    // Text after the plot goes on from the PCL cursor.
    std::string text;
    run(E + "%0BIN;PA0,0;PD100,100;" + E + "%0AABC", &text);
    EXPECT_EQ(count(text, "Path stroke"), 1u) << text;
    EXPECT_NE(text.find("Glyphs"), std::string::npos) << text;
}

TEST_F(Hpgl2EntryTest, PclMarksBeforeThePlotLeaveItInPlace) {
    // A plot entered after a PCL mark draws where it draws before one: the mark's transformation (with
    // the logical page's offset) stays with PCL.
    std::string after, before;
    run(E + "%0BIN;PA100,100;PD600,300;" + E + "%0A" + E + "*p0x900Y" + E + "*c30a30b0P", &before);
    run(E + "*p0x900Y" + E + "*c30a30b0P" + E + "%0BIN;PA100,100;PD600,300;" + E + "%0A", &after);
    auto stroke = [](const std::string& d) {
        const size_t at = d.find("Group");
        return at == std::string::npos ? std::string() : d.substr(at, d.find('\n', d.find("Path stroke", at)) - at);
    };
    ASSERT_FALSE(stroke(before).empty()) << before;
    EXPECT_EQ(stroke(after), stroke(before)) << after;
}

TEST_F(Hpgl2EntryTest, PlotThroughTheSource) {
    // A job that is only a plot: one page with its stroke.
    const std::string job = E + "E" + E + "%1BIN;PA0,0;PD1016,1016;";
    jobs.push_back(std::make_unique<std::string>(job));
    KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
        f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, s, false);
    ASSERT_TRUE(source->documentExists(0));
    ASSERT_TRUE(source->pageExists(0, 0));
    EXPECT_FALSE(source->pageExists(0, 1));
    const std::string dump(KPL::dumpDOMTree(source->getFixedPage(0, 0).get()));
    EXPECT_EQ(count(dump, "Path stroke"), 1u) << dump;
}

TEST_F(Hpgl2EntryTest, UniversalExitEndsThePart) {
    auto i = run(E + "%0BIN;PA0,0;PD100,100;" + E + "%-12345X@PJL ENTER LANGUAGE=PCL\r\n");
    EXPECT_NE(i->hpgl2(), nullptr);
}

// --- Labels in PCL fonts ---------------------------------------------------------------

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// A soft bitmap font of ID 5 at 300 dpi (format 0, fixed, Roman-8) with an 8 by 10 dot A.
std::string softBitmapFont() {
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
    std::string c = {4, 0, 14, 1, 0, 0};
    c += be16(0) + be16(10) + be16(8) + be16(10) + be16(120) + std::string(10, char(0xFF));
    return E + "*c5D" + E + ")s64W" + h + E + "*c65E" + E + "(s" + std::to_string(c.size()) + "W" + c;
}

TEST_F(Hpgl2EntryTest, LabelFontChoice) {
    // The stick or arc font, or a PCL font through the emulation's registry.
    struct Case {
        const char* commands;
        bool pcl;
    };
    const Case cases[] = {
        {"", false},
        {"SD1,21,2,1;", false},             // the arc font
        {"SD7,4101;", true},                // a PCL typeface
        {"SD7,4101,6,4;", false},           // bold enough for the stick font
        {"SD7,4362,6,4;", true},            // except that typeface
        {"SD2,1,5,1;", true},               // proportional italic
        {"SD2,0,5,1;", true},               // fixed italic
        {"SD2,0,5,2;", false},
        {"SD1,14;", true},                  // a symbol set the stick font lacks
        {"SD1,522;", false},
        {"SD7,4101;SD;", false},            // the defaults again
        {"SD7,4101;SD7,4101,8,1;", true},   // an unknown kind ends the command, the pair before stays
        {"AD7,4101;SA;", true},
        {"AD7,4101;SA;SS;", false},
        {"AD7,4101;IN;SA;", false},         // IN brings the defaults
    };
    for (const Case& c : cases) {
        std::string d;
        run(E + "%0BIN;" + c.commands + "PA1000,1000;LBAb\x03" + E + "%0A", &d);
        EXPECT_EQ(count(d, "Glyphs"), c.pcl ? 1u : 0u) << c.commands << "\n" << d;
        EXPECT_EQ(count(d, "Path stroke") > 0, !c.pcl) << c.commands << "\n" << d;
    }
    // Shift out and in switch fonts within a label.
    std::string d;
    run(E + "%0BIN;AD7,4101;PA1000,1000;LBA\x0e" "B\x0f" "C\x03" + E + "%0A", &d);
    EXPECT_EQ(count(d, "Glyphs"), 1u) << d;
    EXPECT_EQ(count(d, "Path stroke"), 2u) << d;
}

TEST_F(Hpgl2EntryTest, PclFontLabelMetrics) {
    // The pen moves as PCL text's cursor does in the same font (advances rounded to the PCL unit, a
    // space by the HMI).
    auto text = run(E + "(s1p12v4101T" + E + "*p0X" + "A b");
    const double pclAdvance = text->cursor().x;
    ASSERT_GT(pclAdvance, 0);
    auto label = run(E + "%0BIN;SD2,1,4,12,7,4101;PA1000,1000;LBA b\x03" + E + "%0A");
    EXPECT_NEAR(label->hpgl2Pen().x - 1000, pclAdvance * 1016 / 7200, 1e-6);
    EXPECT_NEAR(label->hpgl2Pen().y, 1000, 1e-9);
    // Centred labels leave the pen where it was; CP moves by the font's line step (1.2 em).
    auto centred = run(E + "%0BIN;SD2,1,4,12,7,4101;LO5;PA1000,1000;LBAb\x03" + E + "%0A");
    EXPECT_NEAR(centred->hpgl2Pen().x, 1000, 1e-6);
    auto cp = run(E + "%0BIN;SD2,1,4,12,7,4101;PA1000,1000;CP0,1;" + E + "%0A");
    EXPECT_NEAR(cp->hpgl2Pen().y - 1000, 12 * 1016.0 / 72 * 1.2, 1e-6);
    // Down the page (DV 1) the characters step by 0.9 em; LO 3 leaves the pen below the last.
    auto down = run(E + "%0BIN;SD2,1,4,12,7,4101;DV1;LO3;PA1000,1000;LBAB\x03" + E + "%0A");
    EXPECT_NEAR(down->hpgl2Pen().y, 1000 - 2 * 12 * 1016.0 / 72 * 0.9, 1e-6);
    EXPECT_NEAR(down->hpgl2Pen().x, 1000, 1e-6);
    // LO 1 puts the first character's ink at the pen (its left bearing taken off); LO 21 its origin.
    auto originX = [&](const char* lo) {
        std::string g;
        run(E + "%0BIN;SD2,1,4,24,7,4101;" + lo + "PA1000,1000;LBO\x03" + E + "%0A", &g);
        const size_t at = g.find("Glyphs");
        return at == std::string::npos ? -1.0 : dumpedGlyphsX(g, at);
    };
    const double at21 = originX("LO21;"), at1 = originX("LO1;");
    ASSERT_GT(at21, 0);
    EXPECT_LT(at1, at21 - 0.1);
    EXPECT_GT(at1, at21 - 24 * 96.0 / 72 * 0.1);
    // A turned label turns its glyphs: the run's x axis points up the page.
    std::string d;
    run(E + "%0BIN;SD7,4101;DI0,1;PA1000,1000;LBA\x03" + E + "%0A", &d);
    // Em 1, the em's size in the axes: x up the page, y (down the glyph) along the page.
    const size_t turned = d.find("Glyphs");
    ASSERT_NE(turned, std::string::npos) << d;
    double em = 0, t[4] = {};
    ASSERT_EQ(std::sscanf(d.c_str() + d.find(" em=", turned), " em=%lf", &em), 1) << d;
    ASSERT_EQ(std::sscanf(d.c_str() + d.find("matrix=[", turned), "matrix=[%lf %lf %lf %lf", &t[0], &t[1], &t[2], &t[3]), 4)
        << d;
    EXPECT_EQ(em, 1) << d;
    EXPECT_EQ(t[0], 0) << d;
    EXPECT_EQ(t[3], 0) << d;
    EXPECT_GT(t[2], 0) << d;
    EXPECT_EQ(t[1], -t[2]) << d;
    // The glyph run's matrix under SI, SL, DI and SB: a PCL font's cell is 0.74 of its M's height wide,
    // and fixed glyphs (bitmap mode 1) keep their proportions, stay upright and take no slant.
    struct Case {
        const char* commands;
        double xx, xy, yx, yy;  // up to one common scale (the dump keeps six digits)
    };
    const double r = 1 / 0.74, h = std::sqrt(0.5);
    const Case cases[] = {
        {"SI0.5,0.5;", r, 0, 0, 1},
        {"SI0.5,0.5;SB1;", 1, 0, 0, 1},
        {"SL0.5;", 1, 0, -0.5, 1},
        {"SL0.5;SB1;", 1, 0, 0, 1},
        {"DI1,1;", h, -h, h, h},
        {"DI1,1;SB1;", 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        std::string g;
        run(E + "%0BIN;SD7,4101;" + c.commands + "PA1000,1000;LBA\x03" + E + "%0A", &g);
        const size_t at = g.find("Glyphs");
        ASSERT_NE(at, std::string::npos) << c.commands << "\n" << g;
        double m[4] = {};
        ASSERT_EQ(std::sscanf(g.c_str() + g.find("matrix=[", at), "matrix=[%lf %lf %lf %lf", &m[0], &m[1], &m[2], &m[3]), 4);
        const double k = std::fabs(m[3]) > 1e-9 ? m[3] / c.yy : m[2] / c.yx;
        EXPECT_NEAR(m[0] / k, c.xx, 1e-4) << c.commands << "\n" << g;
        EXPECT_NEAR(m[1] / k, c.xy, 1e-4) << c.commands << "\n" << g;
        EXPECT_NEAR(m[2] / k, c.yx, 1e-4) << c.commands << "\n" << g;
        EXPECT_NEAR(m[3] / k, c.yy, 1e-4) << c.commands << "\n" << g;
    }
    // A size of 0 suppresses the label.
    std::string none;
    run(E + "%0BIN;SD7,4101;SI0,0;PA1000,1000;LBA\x03" + E + "%0A", &none);
    EXPECT_EQ(count(none, "Glyphs"), 0u) << none;
}

TEST_F(Hpgl2EntryTest, FontById) {
    // FI takes a bitmap soft font and turns bitmap mode on; its characters are glyphs of its Type 3 font.
    std::string d;
    auto i = run(softBitmapFont() + E + "%0BIN;FI5;PA1000,1000;LBAA\x03" + E + "%0A", &d);
    EXPECT_EQ(i->hpgl2()->label().bitmapMode, 1);
    EXPECT_EQ(i->hpgl2()->label().font[0].chosen, 2);
    EXPECT_EQ(count(d, "Glyphs"), 1u) << d;
    EXPECT_EQ(count(d, "Path fill"), 0u) << d;
    EXPECT_EQ(count(d, "Path stroke"), 0u) << d;
    // The fixed font's advance is its pitch: 30 dots at 300 dpi.
    EXPECT_NEAR(i->hpgl2Pen().x - 1000, 2 * 0.1 * 1016, 1e-6);
    // FN the alternate font; an unknown or out-of-range ID leaves the choice.
    struct Case {
        const char* commands;
        int32_t standard, alternate;
    };
    const Case cases[] = {
        {"FN5;", 0, 2}, {"FI6;", 0, 0}, {"FI-1;", 0, 0}, {"FI32768;", 0, 0}, {"FI5;FI6;", 2, 0}, {"FI5;SD;", 0, 0},
    };
    for (const Case& c : cases) {
        auto j = run(softBitmapFont() + E + "%0BIN;" + c.commands + "PA0,0;LBA\x03SA;LBA\x03" + E + "%0A");
        EXPECT_EQ(j->hpgl2()->label().font[0].chosen == 2, c.standard == 2) << c.commands;
        EXPECT_EQ(j->hpgl2()->label().font[1].chosen == 2, c.alternate == 2) << c.commands;
    }
    // A font deleted in PCL is chosen again by its characteristics (here the stick font), without an error.
    std::string later;
    EXPECT_NO_THROW(run(softBitmapFont() + E + "%0BIN;FI5;" + E + "%0A" + E + "*c5d2F" + E +
                            "%0BPA1000,1000;LBA\x03" + E + "%0A",
                        &later));
    EXPECT_EQ(count(later, "Path fill"), 0u) << later;
    EXPECT_EQ(count(later, "Path stroke"), 1u) << later;
}

TEST_F(Hpgl2EntryTest, CharacterFillModes) {
    // A PCL font: glyphs filled, hatched outlines, and edges in the edge pen.
    struct Case {
        const char* commands;
        size_t glyphs, strokes, fills;
    };
    const Case cases[] = {
        {"CF;", 1, 0, 0},
        {"CF0,2;", 1, 1, 0},       // an edge pen given edges in mode 0
        {"CF1;", 0, 1, 0},         // outlines only
        {"CF1,0;", 0, 0, 0},       // pen 0 neither fills nor edges
        {"CF2;", 1, 0, 0},         // the solid fill type: the glyph
        {"CF2;FT3,50;", 0, 1, 1},  // hatched: the outline cleared and its lines stroked
        {"CF3;FT4,50;", 0, 2, 1},  // cross-hatched and edged
        {"CF3;", 1, 1, 0},
        {"CF3,0;", 1, 0, 0},
        {"CF4;", 1, 0, 0},         // refused: mode 0 and no edge
    };
    for (const Case& c : cases) {
        std::string d;
        run(E + "%0BIN;SD7,4101;" + c.commands + "PA1000,1000;LBO\x03" + E + "%0A", &d);
        EXPECT_EQ(count(d, "Glyphs"), c.glyphs) << c.commands << "\n" << d;
        EXPECT_EQ(count(d, "Path stroke"), c.strokes) << c.commands << "\n" << d;
        EXPECT_EQ(count(d, "Path fill") - count(d, "RopSource=true"), c.fills) << c.commands << "\n" << d;
    }
    // The stick font is drawn with its strokes in every mode, never hatched.
    std::string stick;
    run(E + "%0BIN;CF2;FT3,50;PA1000,1000;LBO\x03" + E + "%0A", &stick);
    EXPECT_EQ(count(stick, "Path stroke"), 1u) << stick;
    EXPECT_EQ(count(stick, "Path fill"), 0u) << stick;
}

TEST_F(Hpgl2EntryTest, PageEndsKeepTheLabelFontsChoice) {
    // Courier, 12 points, 10 pitch, bitmaps allowed: a resident font, and still after the soft Courier
    // of the same size is downloaded, on the same page and after the page's end (the end only marks
    // the font to be installed again); the soft font is taken once a font command drops the choice.
    const std::string plot = E + "%0BIN;SB1;SD1,277,2,0,3,10,4,12,5,0,6,0,7,4099;PA1000,1000;LBA\x03" + E + "%0A";
    const std::string label = E + "%0BPA1000,2000;LBA\x03" + E + "%0A";
    const std::string again = E + "%0BSD;SD1,277,2,0,3,10,4,12,5,0,6,0,7,4099;PA1000,3000;LBA\x03" + E + "%0A";
    std::vector<std::vector<bool>> runs;
    auto interpreter = std::make_unique<CPcl5Interpreter>(
        f(), streamOf(plot + softBitmapFont() + label + "\f" + label + again), Pcl5JobDefaults());
    auto collect = [&](const KPL::shared_ptr<KPL::IDOMFixedPage>& page) {
        runs.emplace_back();
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> walk = [&](const KPL::shared_ptr<KPL::IDOMNode>& n) {
            for (auto c = n->getFirstChild(); c; c = c->getNextSibling()) {
                if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(c))
                    runs.back().push_back(bool(KPL::dynamicCast<KPL::IDOMType3Font>(g->getFont())));
                walk(c);
            }
        };
        walk(page);
    };
    while (interpreter->parsePages() == 2)
        while (KPL::shared_ptr<KPL::IDOMFixedPage> p = interpreter->device().takeCompletedPage()) collect(p);
    while (KPL::shared_ptr<KPL::IDOMFixedPage> p = interpreter->device().takeCompletedPage()) collect(p);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<bool>{false, false}));
    EXPECT_EQ(runs[1], (std::vector<bool>{false, true}));
}

// A page's end marks both label fonts, the stick font too, as not installed
// and keeps their choices; the next label (an empty one here) installs the
// active font again.
TEST_F(Hpgl2EntryTest, LabelFontsAreInstalledAgainAtTheirNextUse) {
    const std::string pcl = "SD1,277,2,0,3,10,4,12,5,0,6,0,7,4099;";
    struct Case {
        const char* what;
        std::string font, after;
        int32_t chosen;
        uint32_t state;
    };
    const Case cases[] = {
        {"PCL font, no label after", pcl, "", 2, 0},
        {"PCL font, an empty label after", pcl, "LB\x03", 2, 2},
        {"stick font, no label after", "", "", 1, 0},
        {"stick font, an empty label after", "", "LB\x03", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(E + "%0BIN;" + c.font + "PA1000,1000;LBA\x03" + E + "%0A\f" + E + "%0B" + c.after + E + "%0A");
        const Hpgl2Label::Font& font = i->hpgl2()->label().font[0];
        EXPECT_EQ(font.chosen, c.chosen);
        EXPECT_EQ(font.selected.state, c.state);
        EXPECT_EQ(i->hpgl2()->label().font[1].selected.state, 0u);
    }
    // A label in a PCL font takes the graphics state's font from the PCL text font; the stick font
    // leaves it. (Z is missing from soft font 5: installed, not drawn, so the page stays unmarked.)
    const std::string text = softBitmapFont() + E + "(5X" + "Z";
    EXPECT_EQ(run(text + E + "%0BIN;" + pcl + "LB\x03" + E + "%0A")->textState().psFont.xScale, 1016.0 / 72);
    EXPECT_EQ(run(text + E + "%0BIN;LB\x03" + E + "%0A")->textState().psFont.xScale, 100);
}

TEST_F(Hpgl2EntryTest, LabelMode) {
    // Two bytes a code in modes 1 and 3 (the emulation's two-byte switch is on).
    auto two = run(E + "%0BIN;LM1;PA0,0;LB" + std::string("\0A\0B\0\x03", 6) + E + "%0A");
    auto one = run(E + "%0BIN;PA0,0;LBAB\x03" + E + "%0A");
    EXPECT_NEAR(two->hpgl2Pen().x, one->hpgl2Pen().x, 1e-9);
    EXPECT_GT(one->hpgl2Pen().x, 0);
    struct Case {
        const char* commands;
        uint16_t mode, row;
    };
    const Case cases[] = {
        {"LM1;", 1, 0},     {"LM3,2;", 3, 0x200}, {"LM2,300;", 2, 0}, {"LM4;", 0, 0},
        {"LM1;LM;", 0, 0},  {"LM3,2;LM1,;", 3, 0x200}, {"LM-1;", 0, 0},
    };
    for (const Case& c : cases) {
        auto i = run(E + "%0BIN;" + c.commands + E + "%0A");
        EXPECT_EQ(i->hpgl2()->label().labelMode, c.mode) << c.commands;
        EXPECT_EQ(i->hpgl2()->label().labelRow, c.row) << c.commands;
    }
    // With the switch on a byte above 254 is a code like any other; a code cut off ends the label.
    EXPECT_NO_THROW(run(E + "%0BIN;LB\xff\x03" + E + "%0A"));
    EXPECT_NO_THROW(run(E + "%0BIN;LM1;LB" + std::string("\0A\0", 3)));
}

TEST_F(Hpgl2EntryTest, HostilePclFontLabelsEnd) {
    // Huge and tiny sizes, hatch spacings and directions with PCL fonts end with marks or an error.
    const char* const cases[] = {
        "SD2,1,4,32767,7,4101;CF2;FT3,0.000001;LBO\x03",
        "SD2,1,4,32767,7,4101;CF3;FT4,0.000001;LBO\x03",
        "SD2,0,3,0.00001,7,4101;LBwide\x03",
        "SD2,0,3,32767,7,4101;CF1;LBnarrow\x03",
        "SD7,4101;SI32767,32767;LBbig\x03CP32767,32767;",
        "SD7,4101;SI0.0001,0;LBflat\x03",
        "SD7,4101;DI0.000001,0.000001;SL1e9;LBslanted\x03",
        "SD7,4101;LM3;LB\xff\xff\xff\xff\xff",
        "SD7,4101;DV1;LO19;LB\t\t\x08\x08\x0e\x0f\r\n\x03",
        "FI32767;FN0;SA;SB1;DI1,1;LBbitmap\x03",
    };
    for (const char* c : cases) {
        try {
            run(E + "%0BIN;PA1000,1000;" + c + E + "%0A");
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5) << c;
        }
    }
}

// The colour of a solid brush as bytes, or -1s for another kind of brush.
std::array<int, 3> solidColour(const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
    auto solid = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(brush);
    if (!solid) return {-1, -1, -1};
    const KPL::shared_ptr<KPL::IDOMColor> c = solid->getColor();
    std::array<int, 3> v{};
    for (int i = 0; i < 3; ++i)
        v[size_t(i)] = int(std::lround(c->getComponent(c->getColorSpace()->getNumComponents() == 1 ? 0 : i) * 255));
    return v;
}

TEST_F(Hpgl2EntryTest, PclFontLabelsTakeTheirPensColour) {
    // Glyph runs, and the masks of bitmap cells, paint in the palette colour of the pen that fills
    // them (CF 1's edge pen for fixed glyphs), or in the fill type under CF 2.
    struct Case {
        bool bitmap;
        const char* commands;
        std::array<int, 3> colour;  // -1s: a pattern
    };
    const Case cases[] = {
        {false, "", {0, 0, 0}},
        {false, "SP2;", {255, 0, 0}},
        {false, "SP0;", {255, 255, 255}},
        {false, "PC1,0,0,255;", {0, 0, 255}},
        {false, "SP9;", {255, 0, 0}},  // wrapped to pen 2
        {false, "SP2;CF2;FT10,30;", {-1, -1, -1}},
        {false, "SP2;CF2;FT1;", {255, 0, 0}},
        {false, "SP3;CF;", {0, 255, 0}},
        {true, "SP2;", {255, 0, 0}},
        {true, "SP2;CF1,3;", {0, 255, 0}},
        {true, "SP0;", {255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bitmap ? "bitmap " : "outline ") + c.commands);
        CPcl5Interpreter i(f(), streamOf((c.bitmap ? softBitmapFont() : std::string()) + E + "%0BIN;" +
                                         (c.bitmap ? "FI5;" : "SD7,4101;") + c.commands + "PA1000,1000;LBA\x03" + E +
                                         "%0A"),
                           Pcl5JobDefaults());
        std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
        while (i.parsePages() == 2)
            while (KPL::shared_ptr<KPL::IDOMFixedPage> p = i.device().takeCompletedPage()) pages.push_back(p);
        while (KPL::shared_ptr<KPL::IDOMFixedPage> p = i.device().takeCompletedPage()) pages.push_back(p);
        ASSERT_EQ(pages.size(), 1u);
        KPL::shared_ptr<KPL::IDOMBrush> fill;
        // Labels lie in the picture frame's clip group.
        KPL::shared_ptr<KPL::IDOMNode> first = pages[0]->getFirstChild();
        while (auto g = KPL::dynamicCast<KPL::IDOMGroup>(first)) first = g->getFirstChild();
        for (auto n = first; n && !fill; n = n->getNextSibling()) {
            if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(n)) fill = g->getFill();
            if (auto p = KPL::dynamicCast<KPL::IDOMPathNode>(n)) {
                auto masked = KPL::dynamicCast<KPL::IDOMMaskedBrush>(p->getFill());
                ASSERT_TRUE(masked);
                fill = masked->getSubBrush();
            }
        }
        ASSERT_TRUE(fill) << KPL::dumpDOMTree(pages[0].get());
        EXPECT_EQ(solidColour(fill), c.colour);
    }
}

TEST_F(Hpgl2EntryTest, PclFontLabelsLieInTheWindowsClip) {
    // A label in a PCL font is clipped as the plot's other marks are: inside the groups of the picture frame
    // and of IW's window.
    std::string d;
    run(E + "%0BIN;IW0,0,2000,2000;SD2,1,4,24,7,4101;PA1000,1000;LBA long label past the window\x03" + E + "%0A",
        &d);
    const size_t glyphs = d.find("Glyphs");
    ASSERT_NE(glyphs, std::string::npos) << d;
    // The clip groups above the run, each one level deeper.
    size_t clips = 0, depth = 0;
    for (size_t at = d.find("clip="); at != std::string::npos && at < glyphs; at = d.find("clip=", at + 1)) {
        const size_t line = d.rfind('\n', at) + 1;
        const size_t indent = d.find_first_not_of(' ', line) - line;
        EXPECT_GT(indent, depth) << d;
        depth = indent;
        ++clips;
    }
    EXPECT_EQ(clips, 2u) << d;
    const size_t line = d.rfind('\n', glyphs) + 1;
    EXPECT_GT(d.find_first_not_of(' ', line) - line, depth) << d;
}

TEST_F(Hpgl2EntryTest, SymbolModeInPclFonts) {
    // SM draws its character in the label font: a glyph of the PCL font centred on every point.
    std::string d;
    auto i = run(E + "%0BIN;SD2,1,4,24,7,4101;SM*;PA1000,1000,3000,1000;" + E + "%0A", &d);
    EXPECT_EQ(count(d, "Glyphs"), 2u) << d;
    EXPECT_EQ(count(d, "Path stroke"), 0u) << d;
    EXPECT_NEAR(i->hpgl2Pen().x, 3000, 1e-9);
    // The two glyphs lie 2000 plotter units apart, centred the same way on each point.
    // The glyph runs' origins on the page (the runs lie in the picture frame's clip groups).
    std::vector<double> x;
    for (size_t at = d.find("Glyphs"); at != std::string::npos; at = d.find("Glyphs", at + 1)) {
        const double placed = dumpedGlyphsX(d, at);
        if (placed != -1.0) x.push_back(placed);
    }
    ASSERT_EQ(x.size(), 2u) << d;
    EXPECT_NEAR(std::fabs(x[1] - x[0]) * 7200 / 96 * 1016 / 7200, 2000, 0.5) << d;
    // The star's middle lies on the point: its origin left of the pen (where LO 21 puts a label's
    // origin) by less than half an em.
    std::string label;
    run(E + "%0BIN;SD2,1,4,24,7,4101;LO21;PA1000,1000;LB*\x03" + E + "%0A", &label);
    ASSERT_NE(label.find("Glyphs"), std::string::npos) << label;
    const double pen = dumpedGlyphsX(label, label.find("Glyphs"));
    ASSERT_NE(pen, -1.0) << label;
    const double first = std::min(x[0], x[1]);
    EXPECT_LT(first, pen - 1);
    EXPECT_GT(first, pen - 12 * 96.0 / 72);
    // The stick font draws it with strokes. In bitmap mode the cell stands 1.2 cells high on the point:
    // the symbol sits lower by a tenth of the cell.
    std::string stick, bitmapMode;
    run(E + "%0BIN;SM*;PA1000,1000;" + E + "%0A", &stick);
    run(E + "%0BIN;SB1;SM*;PA1000,1000;" + E + "%0A", &bitmapMode);
    EXPECT_EQ(count(stick, "Glyphs"), 0u) << stick;
    EXPECT_EQ(count(stick, "Path stroke"), 1u) << stick;
    auto firstPoint = [](const std::string& d) {
        double px = 0, py = 0;
        const size_t at = d.find("data=\"F1 M ");
        if (at == std::string::npos || std::sscanf(d.c_str() + at, "data=\"F1 M %lf,%lf", &px, &py) != 2)
            return KPL::PointTmpl<double>{};
        return KPL::PointTmpl<double>{px, py};
    };
    const double cellHeight = kStick * 0.9605 * 2 / 3;
    EXPECT_NEAR(firstPoint(bitmapMode).x, firstPoint(stick).x, 1e-3);
    // Device units of 1/600 inch; the dump keeps six digits.
    EXPECT_NEAR(firstPoint(bitmapMode).y - firstPoint(stick).y, 0.1 * cellHeight * 7200 / 1016 / 12, 0.02)
        << stick << bitmapMode;
}

TEST_F(Hpgl2EntryTest, MacroCallsSaveThePlotsGroups) {
    // A called macro's HP-GL/2 configuration, line, fill and label settings end with it; an executed
    // macro's stay. The pen position belongs to the plot and moves in either.
    auto define = [](const std::string& body) { return E + "&f1Y" + E + "&f0X" + body + E + "&f1X"; };
    const std::string caller = E + "%0BIN;IP0,0,2000,2000;SC0,10,0,10;SP2;LT2,6;FT3,50,45;LA1,4;PW1;PR;SD7,4101;DI0,1;"
                               "CF2;LO5;SI0.5,0.5;RO90;PA1,1;PR;" + E + "%0A";
    const std::string macro = define(E + "%0BIN;SP3;PA500,500;LT;FT;SD;DI;" + E + "%0A");
    struct Case {
        const char* invoke;
        bool restored;
    };
    for (const Case& c : {Case{"&f3X", true}, Case{"&f2X", false}}) {
        SCOPED_TRACE(c.invoke);
        auto i = run(caller + macro + E + c.invoke + E + "%0B" + E + "%0A");
        const CHpgl2& h = *i->hpgl2();
        EXPECT_EQ(h.config().scaled, c.restored);
        EXPECT_EQ(h.config().rotation, c.restored ? 90 : 0);
        EXPECT_NEAR(h.config().p2.x, c.restored ? 2000 : h.config().p2.x, 1e-9);
        EXPECT_EQ(h.lineFill().pen, c.restored ? 2 : 3);
        EXPECT_EQ(h.lineFill().lineType, c.restored ? 2 : 999);
        EXPECT_EQ(h.lineFill().fillType, c.restored ? 3 : 1);
        EXPECT_EQ(h.lineFill().lineEnd, c.restored ? 4 : 1);
        EXPECT_EQ(h.plotMode(), c.restored ? 1 : 0);
        EXPECT_EQ(h.label().rise, c.restored ? 1 : 0);
        EXPECT_EQ(h.label().origin, c.restored ? 5 : 1);
        EXPECT_EQ(h.label().sizeMode, c.restored ? 1 : 0);
        EXPECT_EQ(h.label().fillMode, c.restored ? 2 : 0);
        EXPECT_EQ(h.label().font[0].typeface, c.restored ? 4101 : 48);
        // The pen stays on the sheet where the macro left it (read here through the caller's rotation).
        if (!c.restored) { EXPECT_NEAR(i->hpgl2Pen().x, 500, 1e-9); }
        if (!c.restored) { EXPECT_NEAR(i->hpgl2Pen().y, 500, 1e-9); }
    }
    // A plot inside a definition is recorded, not run: no marks, no state.
    std::string recorded;
    auto defined = run(define(E + "%0BIN;SP3;SC0,1,0,1;PA0,0;PD500,500;CI100;LBtext\x03" + E + "%0A" + E + "*c30a30b0P"),
                       &recorded);
    EXPECT_EQ(defined->hpgl2(), nullptr);
    EXPECT_EQ(count(recorded, "Path"), 0u) << recorded;
    auto after = run(caller + macro);
    EXPECT_EQ(after->hpgl2()->lineFill().pen, 2);
    EXPECT_NEAR(after->hpgl2Pen().x, 200, 1e-9);  // PA1,1 in user units of 200 plotter units
    // A call that plots nothing keeps P1, P2 and the pen where the caller left them.
    auto quiet = run(E + "%0BIN;IP100,100,900,900;PA700,300;" + E + "%0A" + define(E + "*p0x0Y") + E + "&f3X" + E +
                     "%0B" + E + "%0A");
    EXPECT_NEAR(quiet->hpgl2()->config().p1.x, 100, 1e-9);
    EXPECT_NEAR(quiet->hpgl2()->config().p2.y, 900, 1e-9);
    EXPECT_NEAR(quiet->hpgl2Pen().x, 700, 1e-9);
    EXPECT_NEAR(quiet->hpgl2Pen().y, 300, 1e-9);
    // A plot first made inside a call leaves the caller the initial groups: the frame's P1 and P2, no scaling.
    auto late = run(define(E + "%0BIN;SC0,1,0,1;SP4;RO180;" + E + "%0A") + E + "&f3X" + E + "%0B" + E + "%0A");
    EXPECT_FALSE(late->hpgl2()->config().scaled);
    EXPECT_EQ(late->hpgl2()->config().rotation, 0);
    EXPECT_EQ(late->hpgl2()->lineFill().pen, 1);
    EXPECT_GT(late->hpgl2()->config().p2.x, 1000);
}

TEST_F(Hpgl2Test, LabelModeNeedsTheTwoByteSwitch) {
    COrvoDevice device(f());
    auto h = plot(device, "LM1;");
    EXPECT_EQ(h->label().labelMode, 0);
}

// A code the proportional font lacks is not drawn and advances by the font's
// HMI, as in PCL text: "AZA" draws the two A's an HMI further apart than "AA"
// (the device's advance of 0 would run them together).
TEST_F(Hpgl2EntryTest, ACodeTheFontLacksAdvancesByItsHmiInALabel) {
    std::string proportional = softBitmapFont();
    // Byte 13 of the header is the spacing: 1 proportional.
    const size_t header = proportional.find(E + ")s64W") + 6;
    proportional[header + 13] = 1;
    auto penAfter = [&](const std::string& label, std::string& glyphs) {
        std::string dump;
        auto i = run(proportional + E + "%0BIN;FI5;PA1000,1000;LB" + label + "\x03" + E + "%0A", &dump);
        const size_t at = dump.find("indices=");
        glyphs = at == std::string::npos ? "" : dump.substr(at, dump.find(' ', at) - at);
        return i->hpgl2Pen().x;
    };
    std::string two, lacking;
    const double aa = penAfter("AA", two), aza = penAfter("AZA", lacking);
    auto i = run(proportional + E + "%0BIN;FI5;" + E + "%0A");
    const double hmi = i->hpgl2()->label().font[0].selected.hmi * 1016 / 72;
    ASSERT_GT(hmi, 1);
    EXPECT_GT(aa, 1000 + 1);
    EXPECT_NEAR(aza - aa, hmi, 1e-6);
    // Two glyphs each time, the second further along by the HMI.
    ASSERT_EQ(two.rfind("indices=\"65,", 0), 0u) << two;
    ASSERT_EQ(lacking.rfind("indices=\"65,", 0), 0u) << lacking;
    EXPECT_EQ(std::count(two.begin(), two.end(), ';'), 1) << two;
    EXPECT_EQ(std::count(lacking.begin(), lacking.end(), ';'), 1) << lacking;
    EXPECT_NE(lacking, two);
}

}  // namespace
}  // namespace TulnOrvo::test
