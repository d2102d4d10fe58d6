// Raster objects for images: the part of an image that can show through the
// clip is kept, at 8 or 16 bits a sample, in the channels of the current
// group, and the image rows that follow fill it.
#include <cmath>
#include <cstring>

#include "graphics.h"
#include "transparency.h"

namespace {

// Images wider or taller than 1048576 samples are treated as showing nothing, which also keeps the
// 64-bit size sums below from overflowing.
constexpr int32_t kMaxSide = 1 << 20;

// Inverts the map x = m0*u + m2*v + m4, y = m1*u + m3*v + m5. With m = {2, 0, 0, 4, 10, 20} the
// determinant is 8 and inv is {0.5, 0, 0, 0.25, -5, -5}, so page point (10, 20) goes back to
// sample (0, 0).
bool invert(const float* m, double* inv) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0 || !std::isfinite(det)) return false;
    inv[0] = m[3] / det;
    inv[1] = -m[1] / det;
    inv[2] = -m[2] / det;
    inv[3] = m[0] / det;
    inv[4] = -(m[4] * inv[0] + m[5] * inv[2]);
    inv[5] = -(m[4] * inv[1] + m[5] * inv[3]);
    return true;
}

// The comparison is negated so that a NaN alpha counts as zero too. The cut is at 1/65536, half a
// step on the 32768 scale.
bool opacityIsZero(float alpha) { return !(alpha * 32768.0f >= 0.5f); }

// NaN and negative values give 0. The limit is tested before the cast, because converting a double
// outside the int32_t range is undefined.
int32_t clampSide(double v, int32_t limit) {
    if (!(v > 0)) return 0;
    return v >= double(limit) ? limit : int32_t(v);
}

}  // namespace

// Returns 0 in two cases: a raster was built and is st->currentRaster, or nothing shows and
// st->invisible is 1 with no raster. Callers must test invisible before they use the raster.
int transBuildRasterObject(VmContext* ctx, TransState* st, const ImageRecord* image, ShapeObj* clip, int clipToGState) {
    st->invisible = 0;
    st->currentRaster = nullptr;
    if (!image || !image->colour) return E_typecheck;
    if (opacityIsZero(st->alpha.fillAlpha)) {
        st->invisible = 1;
        return 0;
    }
    // What of the image can show: its clip within the tile area (and the clip).
    const VmValue tile = st->tiles.areaClip ? shapeRetain(ctx, st->tiles.areaClip)
                                            : shapeRect(ctx, st->tileX0, st->tileY0, st->tileX1, st->tileY1);
    if (vmIsCode(tile)) return int(tile);
    VmValue shown = clip ? shapeIntersect(ctx, clip, shapeOf(tile), 0) : shapeRetain(ctx, shapeOf(tile));
    shapeReleaseRef(ctx, shapeOf(tile));
    if (vmIsCode(shown)) return int(shown);
    if (clipToGState) {
        const VmValue gsClip = clipCurrentShape(ctx);
        if (!vmIsCode(gsClip)) {
            const VmValue both = shapeIntersect(ctx, shapeOf(shown), shapeOf(gsClip), 0);
            shapeReleaseRef(ctx, shapeOf(shown));
            if (vmIsCode(both)) return int(both);
            shown = both;
        }
    }
    ShapeObj* s = shapeOf(shown);
    double inv[6];
    const int32_t iw = image->width[0], ih = image->rows[0];
    // An image whose matrix has no inverse covers no area, so it ends as invisible rather than as
    // an error.
    if (shapeIsEmpty(s) || iw <= 0 || ih <= 0 || iw > kMaxSide || ih > kMaxSide || !invert(image->matrix, inv)) {
        shapeReleaseRef(ctx, s);
        st->invisible = 1;
        return 0;
    }
    // The shape's box in image space gives the samples kept.
    double u0 = 1e300, v0 = 1e300, u1 = -1e300, v1 = -1e300;
    const double xs[2] = {double(s->xmin), double(s->xmax)}, ys[2] = {double(s->ymin), double(s->ymax)};
    for (double x : xs)
        for (double y : ys) {
            // All four corners are mapped, since under rotation or a flip any of them can give the
            // smallest or largest u or v.
            const double u = inv[0] * x + inv[2] * y + inv[4], v = inv[1] * x + inv[3] * y + inv[5];
            u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
        }
    int32_t x0, x1, y0, y1;
    if (clipToGState) {
        // With the graphics state's clip one extra sample is kept on each side: a span of 3.4 to
        // 7.2 keeps columns 2 up to, not including, 9.
        x0 = clampSide(std::floor(u0) - 1, iw);
        y0 = clampSide(std::floor(v0) - 1, ih);
        x1 = clampSide(std::ceil(u1) + 1, iw);
        y1 = clampSide(std::ceil(v1) + 1, ih);
    } else {
        x0 = clampSide(std::trunc(u0), iw);
        y0 = clampSide(std::trunc(v0), ih);
        x1 = clampSide(std::trunc(u1), iw);
        y1 = clampSide(std::trunc(v1), ih);
        // Truncating the far edge would lose a partly covered sample, so it is rounded up here:
        // 7.2 becomes 7 and then 8, while 7.0 stays 7.
        if (x1 < iw && double(x1) < u1) ++x1;
        if (y1 < ih && double(y1) < v1) ++y1;
    }
    if (x0 >= x1 || y0 >= y1) {
        shapeReleaseRef(ctx, s);
        st->invisible = 1;
        return 0;
    }
    const ColourRecord* colour = image->colour;
    int32_t channels = int32_t(colour->family & 0x1f);
    int32_t single = -1;
    int32_t* map = nullptr;
    int32_t mapLength = 0;
    if ((colour->family & 0x1f00) == 0x100) {
        single = transColorantChannel(ctx, st, colour->colorantName);
        channels = 1;
    } else if ((colour->family & 0x1f00) == 0x400 && colour->names && colour->colorantCount > 0) {
        mapLength = colour->colorantCount;
        map = static_cast<int32_t*>(memAlloc(ctx, size_t(mapLength) * sizeof(int32_t)));
        if (!map) {
            shapeReleaseRef(ctx, s);
            return E_VMerror;
        }
        // An image colourant the output lacks has no channel.
        for (int32_t i = 0; i < mapLength; ++i) map[i] = transColorantChannel(ctx, st, colour->names[i]);
        channels = mapLength;
    }
    if (channels <= 0 || channels > 64) {
        memFree(ctx, map);
        shapeReleaseRef(ctx, s);
        return E_rangecheck;
    }
    // Sources above 8 bits are kept at 16 whatever the settings; the parameter can raise other
    // images to 16, except those whose low family bits are 1.
    const bool deep = image->bitsPerComponent > 8 ||
                      (upBool(ctx, upBoolIndex("Enable16BitTransparency")) && st->node &&
                       devAcceptsDeepSamples(ctx, st->node->next) && (colour->family & 0x1f) != 1);
    const int32_t bytes = deep ? 2 : 1;
    const int32_t width = x1 - x0, height = y1 - y0;
    const int64_t rowBytes = int64_t(width) * channels * bytes;
    const int64_t total = rowBytes * height;
    if (rowBytes > 0x7fffffff || total > (int64_t(1) << 34)) {
        memFree(ctx, map);
        shapeReleaseRef(ctx, s);
        return E_VMerror;
    }
    // Record and samples are one zeroed allocation, the samples starting right behind the record,
    // so a single memFree ends both.
    auto* r = static_cast<RasterObject*>(memAllocZero(ctx, sizeof(RasterObject) + size_t(total)));
    if (!r) {
        memFree(ctx, map);
        shapeReleaseRef(ctx, s);
        return E_VMerror;
    }
    // From here the raster owns the shape reference; transDeviceReset releases it.
    r->shape = s;
    r->bits = uint8_t(bytes * 8);
    r->family = colour->family & 0x1f;
    if (single < 0 && !map) r->family = uint32_t(channels);
    r->width = width;
    r->height = height;
    r->interpolation = (height == 1 && ih == 1 && image->interpolate[0]) ? width : 0;
    // The matrix starts at the first kept sample.
    std::memcpy(r->matrix, image->matrix, sizeof r->matrix);
    // Moves the origin so that raster sample (0, 0) lands where image sample (x0, y0) did: with
    // matrix[0] = 2, matrix[4] = 10 and x0 = 3, matrix[4] becomes 16. The uncropped matrix stays
    // in whole.
    r->matrix[4] += image->matrix[0] * float(x0) + image->matrix[2] * float(y0);
    r->matrix[5] += image->matrix[1] * float(x0) + image->matrix[3] * float(y0);
    r->hasWhole = 1;
    std::memcpy(r->whole, image->matrix, sizeof r->whole);
    r->firstColumn = x0;
    r->firstRow = y0;
    r->channelIndex = single;
    r->componentMap = map;
    r->mapLength = mapLength;
    r->link = map;  // freed with the record
    r->samples = r + 1;
    r->rowBytes = int32_t(rowBytes);
    r->next = st->rasters;
    st->rasters = r;
    st->currentRaster = r;
    st->firstImageColumn = x0;
    st->rasterFirstRow = y0;
    st->rasterRowCount = height;
    return 0;
}
