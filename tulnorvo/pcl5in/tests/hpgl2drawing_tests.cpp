// HP-GL/2 drawing details: labels and symbols drawn solid through the line
// type service and in the character fill mode, white under opaque screens
// and fills, the encoded polyline's pen-up flag, carriage returns of arcs
// and curves in polygon mode, and stick character outlines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domdump.h"
#include "dompage.h"
#include "dompath.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "orvodevice.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

struct Bytes : IPcl5ByteSource {
    explicit Bytes(std::string s) : data(std::move(s)) {}
    bool readByte(uint8_t& b) override {
        if (pos >= data.size()) return false;
        b = uint8_t(data[pos++]);
        return true;
    }
    void unreadByte(uint8_t) override { --pos; }
    std::string data;
    size_t pos = 0;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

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

}  // namespace
}  // namespace TulnOrvo::test
