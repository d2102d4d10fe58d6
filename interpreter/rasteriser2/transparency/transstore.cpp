// Storing a composited layer into a group raster: the device pixels of a
// shape take the composite pixel their centre falls in.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics.h"
#include "transparency.h"

// Inverts the image matrix, walks the pixels of the shape's bands that lie inside the raster and
// maps each pixel centre back to one composite sample, without interpolation. A stored pixel is a
// four-word header followed by colour words; they come from the layer's node when the layer is
// uniform, and otherwise from its sample buffer. Pixels whose centre maps outside the image keep
// what the raster held.
int transRasterStoreLayer(VmContext* ctx, ShapeObj* shape, const CompositeImage* image, CompositeLayer* layer,
                          int32_t componentCount, GroupRaster* raster) {
    (void)ctx;
    if (!shape || !image || !layer || !raster || !raster->raster || shapeIsEmpty(shape)) return 0;
    const RasterObject* o = raster->raster;
    const int32_t w = image->width, h = image->height;
    if (w <= 0 || h <= 0 || componentCount < 0 || componentCount > kMaxColourWords) return E_rangecheck;
    const float* m = image->matrix;
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    // A singular matrix has no inverse to map pixels back through; the finite test also stops NaN
    // and infinity ahead of the divisions.
    if (det == 0 || !std::isfinite(det)) return E_undefinedresult;
    const double i0 = m[3] / det, i1 = -m[1] / det, i2 = -m[2] / det, i3 = m[0] / det;
    const double i4 = -(m[4] * i0 + m[5] * i2), i5 = -(m[4] * i1 + m[5] * i3);
    const int32_t wpp = raster->wordsPerPixel;
    // The header takes four words of a raster pixel, so with 8 words per pixel at most 4 colour
    // words are stored and further components are dropped.
    const int32_t words = std::min(componentCount, wpp - 4);
    if (words < 0) return E_rangecheck;
    auto* samples = static_cast<uint16_t*>(const_cast<void*>(o->samples));
    const uint16_t* px = layerPixels(layer);
    const int32_t stride = layer->perPixelHeaders ? componentCount + 4 : componentCount;
    const int32_t rx0 = raster->x0, ry0 = raster->y0, rx1 = raster->x0 + o->width, ry1 = raster->y0 + o->height;
    for (int32_t b = 0; b + 1 < shape->bandCount; ++b) {
        const ShapeBand& band = shape->bands[b];
        // A band ends where the next one begins, so the last band only closes the one before it.
        const int32_t yEnd = std::min(shape->bands[b + 1].y, ry1);
        for (int32_t y = std::max(band.y, ry0); y < yEnd; ++y) {
            uint16_t* row = samples + size_t(y - ry0) * size_t(o->width) * size_t(wpp);
            for (int32_t k = 0; k + 1 < band.count; k += 2) {
                const int32_t x0 = std::max(band.x[k], rx0), x1 = std::min(band.x[k + 1], rx1);
                for (int32_t x = x0; x < x1; ++x) {
                    const double cx = x + 0.5, cy = y + 0.5;
                    const double u = i0 * cx + i2 * cy + i4, v = i1 * cx + i3 * cy + i5;
                    // The negated form skips NaN as well. Past it u and v are not negative, so the
                    // integer casts round down.
                    if (!(u >= 0 && u < w && v >= 0 && v < h)) continue;
                    const size_t at = size_t(int32_t(v)) * size_t(w) + size_t(int32_t(u));
                    uint16_t* to = row + size_t(x - rx0) * size_t(wpp);
                    const uint16_t* head = layer->node.header;
                    const uint16_t* colour = pnColour(&layer->node);
                    if (!layer->uniform) {
                        const uint16_t* p = px + at * size_t(stride);
                        if (layer->perPixelHeaders) {
                            head = p;
                            colour = p + 4;
                        } else {
                            colour = p;
                        }
                    }
                    std::memcpy(to, head, 8);
                    std::memcpy(to + 4, colour, size_t(words) * 2);
                }
            }
        }
    }
    return 0;
}
