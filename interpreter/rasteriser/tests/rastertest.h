// Test support of the rasteriser: bands over plain memory, span shapes from
// row lists, and the pixel readers the brute-force references compare with.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "band.h"
#include "gfxtest.h"

namespace rastertest {

// A span shape owned by the test: groups {first row, spans...} closed by an end row.
struct Group {
    int32_t y;
    std::vector<int32_t> x;  // pairs [x0, x1)
};
class Shape {
public:
    Shape(std::vector<Group> groups, int32_t end);
    ShapeObj* get() { return &m_shape; }
    // True when (x, y) lies in a span.
    bool contains(int32_t x, int32_t y) const;

private:
    std::vector<Group> m_groups;
    std::vector<ShapeBand> m_bands;
    ShapeObj m_shape{};
};

// A band buffer record over memory of the test (no procedures), for the bodies.
struct RawBand {
    RawBand(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t pixelShift, uint64_t stride = 0);
    BandBuffer band{};
    std::vector<uint8_t> memory;
    // The cell at (x, y), of 1 << pixelShift bits.
    uint64_t pixel(int32_t x, int32_t y) const;
    void setPixel(int32_t x, int32_t y, uint64_t v);
};

}  // namespace rastertest
