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

// A test over the shared job that paints with plain paint flags: the
// graphics state's colour, paint flags and level table are the job's again
// after it.
class PaintStateTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gs = gsCurrent(ctx());
        savedColour = gs->colour;
        savedFlags = gs->sp.paintFlags;
        gs->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
    }
    void TearDown() override {
        gs->colour = savedColour;
        gs->sp.paintFlags = savedFlags;
        gs->colourantLevelTable = nullptr;
    }
    GsState* gs = nullptr;
    ColourRecord savedColour{};
    uint32_t savedFlags = 0;
};

// The page device record and the halftone of the job's graphics state as
// they were, whatever assertion ends a test that set its own resolution.
struct PdRestore {
    explicit PdRestore(gfxtest::TraceJob* j) : job(j), saved(gsCurrent(j->ctx())->pd) {}
    ~PdRestore() {
        job->run("initgraphics");
        gsCurrent(job->ctx())->pd = saved;
    }
    gfxtest::TraceJob* job;
    PageDeviceRecord* saved;
};

// How a halftoned format's general rows (kind 0) pick their samples: the
// threshold painters' rounded step with a tail, the accurate and stochastic
// painters' floored step, and the dithered palette's truncated step.
enum class Kind0Walk { Tail, Floor, Palette };

// The sample each pixel of [0, w) x [0, h) takes from a general image row
// painted by those walks (-1: not covered), worked out from the rules alone,
// pixel by pixel, over the row's footprint in the clip.
std::vector<int> kind0Samples(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, int32_t width,
                              Kind0Walk rule, int32_t w, int32_t h);

// The same as the samples' values (one byte a sample).
std::vector<int> kind0Values(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, const uint8_t* samples,
                             int32_t width, Kind0Walk rule, int32_t w, int32_t h);

// The sample each pixel of [0, w) x [0, h) takes from a row along device
// rows (kind 1, fixed point) whose samples are narrower than pixels, in the
// 1-bit format: a source step per pixel rounded to 1/16384 of a sample, from
// the first pixel's centre inside its sample, each clip span on its own.
// ends: a threshold row stops at the first pixel past the row's samples
// (else the pixel keeps to the end sample). -1: not painted.
std::vector<int> kind1StepSamples(const ShapeObj* clip, int32_t row, const float* m, int32_t width, bool ends,
                                  int32_t w, int32_t h);

// The sample each pixel of [0, w) x [0, h) takes from a row along device
// rows (kind 1) of the dithered palette: each sample covers the columns left
// of its far edge in 1/16384 of a pixel, the edges stepped from the row's left
// end (a flipped row's last sample), the start clipped by whole samples; past
// the row's samples the last one holds. -1: not painted.
std::vector<int> kind1BoundarySamples(const ShapeObj* clip, int32_t row, const float* m, int32_t width, int32_t w,
                                      int32_t h);

// The sample under each pixel's centre of a row along device rows (kind 1),
// in double precision, over the same pixels as painted (taken >= 0).
std::vector<int> kind1ExactSamples(const std::vector<int>& taken, const float* m, int32_t width, int32_t w,
                                   int32_t h);

// The sample under each pixel's centre of the same footprint (-1: not
// covered), from the matrix inverted in double precision; down (optional)
// marks the pixels of spans whose samples are narrower than pixels.
std::vector<int> exactSamples(VmContext* ctx, ShapeObj* clip, int32_t row, const float* m, int32_t width, int32_t w,
                              int32_t h, std::vector<char>* down = nullptr);

}  // namespace rastertest
