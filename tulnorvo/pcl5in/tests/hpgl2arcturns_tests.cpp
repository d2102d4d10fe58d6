// HP-GL/2 arcs of more than one turn end where their full sweep ends.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "hpgl2bytes.h"
#include "hpgl2state.h"
#include "orvodevice.h"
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

}  // namespace
}  // namespace TulnOrvo::test
