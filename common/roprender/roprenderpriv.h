// What the two halves of the raster-operation renderer share.
#pragma once

#include <cstdint>

#include "domshape.h"
#include "kplerror.h"
#include "roprender.h"

namespace TulnOrvo::roprender {

using Matrix = KPL::CTransformMatrix<double>;

inline constexpr const char* kPlace = "common\\roprender\\roprender";
inline constexpr const char* kExportPlace = "common\\export\\roprender";
inline constexpr double kSnap = 1e-6;
// Device coordinates are clamped here before they become integers.
inline constexpr double kPixelLimit = double(1 << 30);
inline constexpr uint32_t kMaxDepth = 256;

[[noreturn]] void fail(int code, int line);
[[noreturn]] void failExport(int code, int line);
[[noreturn]] void failWith(int line, const char* text);

// Truncated toward zero, NaN as 0, clamped to the pixel limit.
int64_t toPixel(double v);
// floor and ceiling of the snapped value.
int64_t floorPixel(double v);
int64_t ceilPixel(double v);
bool isEmptyShape(const CRopRenderer::ShapePtr& shape);
bool hasSpans(const KPL::IDOMShape& shape);
// m followed by the scale resolution / 96.
Matrix pixelScale(const Matrix& m, float resolution);

// The brush's colour in the buffer's space as bytes (a copy converted when
// the spaces differ); errors 99 for a component count the buffer does not have.
void colourBytes(const CRopRenderer& renderer, const KPL::shared_ptr<KPL::IDOMSolidColorBrush>& brush,
                 const CRopRenderer::SpacePtr& space, int32_t intent, const CRopRenderer::CFrameBuffer& frame,
                 uint8_t (&bytes)[3]);

// Calls f(first pixel, x0, x1, y) for every span interval of the shape, band
// by band, row by row, left to right. The start of each interval goes
// through getPixel; a row at or past the height is refused as well (error
// 16), and an interval is cut at the width, so f never leaves the buffer.
template <class F>
void forEachSpan(const KPL::IDOMShape& shape, const CRopRenderer::CFrameBuffer& frame, F&& f) {
    int32_t count = 0;
    const KPL::TulnShapeBand* bands = shape.getSpans(count);
    if (!bands) return;
    for (int32_t k = 0; k + 1 < count; ++k) {
        const KPL::TulnShapeBand& band = bands[k];
        if (!band.x) continue;
        for (int64_t y = band.y; y < int64_t(bands[k + 1].y); ++y) {
            for (int32_t j = 0; j + 1 < band.n; j += 2) {
                const int64_t x0 = band.x[j];
                int64_t x1 = band.x[j + 1];
                if (x0 < 0 || y < 0 || x0 > int64_t(frame.width) || y >= int64_t(frame.height))
                    failExport(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
                uint8_t* p = frame.getPixel(uint32_t(x0), uint32_t(y));
                if (x1 > int64_t(frame.width)) x1 = frame.width;
                if (x1 > x0) f(p, x0, x1, y);
            }
        }
    }
}

}  // namespace TulnOrvo::roprender
