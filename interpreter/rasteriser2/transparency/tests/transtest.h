// Test support of the transparency engine: a state over a test job, spans
// built from pixel tables, and the blend model in double precision.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gfxtest.h"
#include "transparency.h"

namespace transtest {

// A job and a transparency state, freed (and checked for blocks left) after each test.
class TransTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Built-in blending spaces and one tile of w x h in RGB, the page's model.
    void setUpRgbTile(int w, int h);
    // Every group's regions released, then the device reset for a new page.
    void releaseRegions();
    TransState* st = nullptr;
};

// One pixel: four header words and its colour words.
struct Px {
    uint16_t h[4];
    std::vector<uint16_t> c;
};

// Pixels laid out with per-pixel headers (4 + C words each).
std::vector<uint16_t> pack(const std::vector<Px>& pixels);

}  // namespace transtest
