// HP-GL/2 arcs of more than one turn end where their full sweep ends, and
// the characters of PCL-font labels lay their pattern cells as area fills do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domdump.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include <functional>
#include "dompage.h"
#include "hpgl2bytes.h"
#include "hpgl2state.h"
#include "orvodevice.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

class Hpgl2ArcTurnsTest : public RootTest {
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
};

TEST_F(Hpgl2ArcTurnsTest, ArcsOfManyTurnsEndWhereTheirSweepEnds) {
    // From (1016, 0) about the origin; the end angle in degrees.
    struct Case {
        const char* text;
        double degrees;
    };
    const Case cases[] = {
        {"PA1016,0;PD;AA0,0,450;", 90},
        {"PA1016,0;PD;AA0,0,-450;", -90},
        {"PA1016,0;PD;AA0,0,720;", 0},
        {"PA1016,0;PD;AA0,0,1000000000;", 280},
        {"PA1016,0;PD;AA0,0,-1000000000,0.5;", -280},
        {"PA1016,0;PD;AR-1016,0,3690;", 90},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        auto h = plot(device, c.text);
        const double a = c.degrees * 0.017453292519943295;
        EXPECT_NEAR(h->penPosition().x, 1016 * std::cos(a), 1e-3) << c.text;
        EXPECT_NEAR(h->penPosition().y, 1016 * std::sin(a), 1e-3) << c.text;
        // The carriage return follows the arc's end.
        Bytes back("LB\r\x03");
        h->processStream(back);
        EXPECT_NEAR(h->penPosition().x, 1016 * std::cos(a), 1e-3) << c.text;
        EXPECT_NEAR(h->penPosition().y, 1016 * std::sin(a), 1e-3) << c.text;
    }
}

class Hpgl2PclLabelTest : public RootTest {
protected:
    using Matrix = KPL::CTransformMatrix<double>;
    // The first glyph run's or path's paint, from its pattern's space to the
    // page: the brush transform, then the node's and its groups' matrices.
    bool patternOnPage(const std::string& bytes, Matrix& out) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
        for (bool more = true; more;) {
            more = interpreter.parsePages() == 2;
            while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter.device().takeCompletedPage())
                pages.push_back(page);
        }
        bool found = false;
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&, const Matrix&)> walk =
            [&](const KPL::shared_ptr<KPL::IDOMNode>& n, const Matrix& toPage) {
                for (auto c = n->getFirstChild(); c && !found; c = c->getNextSibling()) {
                    KPL::shared_ptr<KPL::IDOMBrush> brush;
                    Matrix node;
                    if (auto g = KPL::dynamicCast<KPL::IDOMGlyphs>(c)) brush = g->getFill(), node = g->getTransform();
                    if (auto q = KPL::dynamicCast<KPL::IDOMPathNode>(c))
                        brush = q->getFill() ? q->getFill() : q->getStroke(), node = q->getTransform();
                    if (auto t = KPL::dynamicCast<KPL::IDOMTransformableBrush>(brush)) {
                        out = Matrix::product(Matrix::product(t->getBrushTransform(), node), toPage);
                        found = true;
                        return;
                    }
                    auto group = KPL::dynamicCast<KPL::IDOMGroup>(c);
                    walk(c, group ? Matrix::product(group->getTransform(), toPage) : toPage);
                }
            };
        for (const auto& page : pages)
            if (!found) walk(page, Matrix());
        return found;
    }
    // The page dumps of a job.
    std::string dump(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        std::string out;
        for (bool more = true; more;) {
            more = interpreter.parsePages() == 2;
            while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter.device().takeCompletedPage())
                out += KPL::dumpDOMTree(page.get());
        }
        return out;
    }
    const std::string E = "\x1b";
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Hpgl2PclLabelTest, EdgedAndHatchedCharactersFollowTheGlyphsOwnCurves) {
    // A scalable PCL font's O, edged (CF 1) and hatched (CF 2 with FT 3): the
    // outline stroked and the area the lines are clipped to are the glyph's,
    // curves and all, not a polygon through points on them.
    for (const char* modes : {"CF1;", "CF2;FT3,50;"}) {
        const std::string d = dump(E + "%0BIN;SD7,4101;" + modes + "PA1000,1000;LBO\x03" + E + "%0A");
        size_t curved = 0;
        for (size_t at = d.find("Path "); at != std::string::npos; at = d.find("Path ", at + 1)) {
            const std::string line = d.substr(at, d.find('\n', at) - at);
            if (line.find(" C ") != std::string::npos) ++curved;
        }
        EXPECT_GE(curved, 1u) << modes << "\n" << d;
    }
}

TEST_F(Hpgl2PclLabelTest, PatternedCharactersLayTheirPatternAsTheAreaFillsDo) {
    // A PCL font's characters in the fill type (CF 2) and in the pen's
    // screen: their cells on the page are those of a rectangle and a line
    // drawn in the same paint, at 300 dots an inch.
    struct Case {
        const char* label;
        const char* area;
    };
    const Case cases[] = {
        {"CF2;FT10,30;", "FT10,30;RA2000,2000;"},
        {"SV1,30;", "SV1,30;PD2000,2000;"},
        {"CF2;FT21,3;", "FT21,3;RA2000,2000;"},
    };
    for (const Case& c : cases) {
        Matrix glyph, area;
        ASSERT_TRUE(patternOnPage(E + "%0BIN;SD7,4101;" + c.label + "PA1000,1000;LBO\x03" + E + "%0A", glyph))
            << c.label;
        ASSERT_TRUE(patternOnPage(E + "%0BIN;PA1000,1000;" + std::string(c.area) + E + "%0A", area)) << c.area;
        EXPECT_NEAR(glyph.xx, area.xx, 1e-6) << c.label;
        EXPECT_NEAR(glyph.yy, area.yy, 1e-6) << c.label;
        EXPECT_NEAR(glyph.xy, area.xy, 1e-6) << c.label;
        EXPECT_NEAR(glyph.yx, area.yx, 1e-6) << c.label;
        // The same anchor: the cells line up.
        EXPECT_NEAR(std::remainder(glyph.dx - area.dx, area.xx), 0, 1e-4) << c.label;
        EXPECT_NEAR(std::remainder(glyph.dy - area.dy, area.yy), 0, 1e-4) << c.label;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
