#include "bandpagedevice.h"
#include "disclist.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "pagedevice.h"
#include "raslist.h"
#include "rasterprivate.h"
#include "vmnames.h"

namespace {

constexpr int kMaxBands = 9;

// The node's private block (freed with the node).
struct PageState {
    BandBuffer* bands[kMaxBands];
    int count;
    int32_t width, height;
    // What the next paint paints: held (counted) from set-path or set-shape
    // until that paint, so that a paint with nothing set paints nothing.
    PathObj* path;
    ShapeObj* shape;
    int rule;
    VmValue names[8];
    uint16_t levels[8];
    ColourantLevelTable table;
    PageDeviceRecord pd;
};
thread_local const PageState* tPending = nullptr;

PageState* state(DeviceNode* n) { return static_cast<PageState*>(n->priv); }

int onOpen(VmContext* ctx, DeviceNode* n) {
    auto* s = static_cast<PageState*>(memAllocZero(ctx, sizeof(PageState)));
    if (!s) return E_VMerror;
    if (tPending) std::memcpy(s, tPending, sizeof *s);
    n->priv = s;
    return 0;
}

void dropPending(VmContext* ctx, PageState* s) {
    if (s->path) pathRelease(ctx, s->path);
    if (s->shape) shapeReleaseRef(ctx, s->shape);
    s->path = nullptr;
    s->shape = nullptr;
}

int onSetPath(VmContext* ctx, PathObj* p, int rule, DeviceNode* n) {
    PageState* s = state(n);
    if (!s) return 0;
    dropPending(ctx, s);
    if (!p) return 0;
    pathRetain(p);
    s->path = p;
    s->rule = rule;
    return 0;
}

int onSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* n) {
    PageState* s = state(n);
    if (!s) return 0;
    dropPending(ctx, s);
    if (!shape) return 0;
    const VmValue held = shapeRetain(ctx, shape);  // a temporary shape is copied
    if (vmIsCode(held)) return int(held);
    s->shape = shapeOf(held);
    return 0;
}

// The clip is the graphics state's; the path set for it is not painted.
int onClip(VmContext* ctx, int, DeviceNode* n) {
    if (PageState* s = state(n)) dropPending(ctx, s);
    return 0;
}

int onClose(VmContext* ctx, DeviceNode* n) {
    if (PageState* s = state(n)) dropPending(ctx, s);
    return 0;
}

// Before each paint: the level table a colour converter would install for the
// current colour, and the paint flags of the page device.
void preparePaint(VmContext* ctx, PageState* s, const BandBuffer* first) {
    GsState* gs = gsCurrent(ctx);
    for (int i = 0; i < 8; ++i) {
        s->names[i] = nameSystem(ctx, kColourProcessNames[i]);
        s->levels[i] = gs->colour.deviceValues[i];
    }
    s->table = ColourantLevelTable{8, s->names, s->levels};
    gs->colourantLevelTable = &s->table;
    uint32_t pf = gs->sp.paintFlags & ~uint32_t(PF_COMBINE | PF_PAINTMODE_MASK);
    if (devOverprintChannelMask(ctx, &gs->colour, 1)) pf |= PF_COMBINE;
    const uint32_t mode = first->bitsPerPixel == 1 ? 2 : (first->flags & (BR_ONE | BR_THREE)) ? 1 : 0;
    gs->sp.paintFlags = pf | mode << PF_PAINTMODE_SHIFT;
}

void endPaint(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    gs->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    gs->colourantLevelTable = nullptr;
}

// Paints a path (p) or a ready shape (given) inside the clip.
int fillPathOrShape(VmContext* ctx, PageState* s, PathObj* p, int rule, ShapeObj* given) {
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return int(clip);
    ShapeObj* c = clip ? shapeOf(clip) : nullptr;
    const VmValue shape = given ? (c ? shapeIntersect(ctx, given, c, 0) : shapeRetain(ctx, given))
                                : shapeFromPath(ctx, p, rule, c);
    if (vmIsCode(shape)) return int(shape);
    int e = 0;
    for (int i = 0; i < s->count && !e; ++i) {
        BandBuffer* b = s->bands[i];
        const VmValue bandRect = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
        if (vmIsCode(bandRect)) {
            e = int(bandRect);
            break;
        }
        const VmValue both = c ? shapeIntersect(ctx, c, shapeOf(bandRect), 0) : shapeRetain(ctx, shapeOf(bandRect));
        if (vmIsCode(both)) {
            e = int(both);
        } else {
            preparePaint(ctx, s, s->bands[0]);
            e = b->procs->fillShape(ctx, b, shapeOf(both), shapeOf(shape));
            endPaint(ctx);
            shapeReleaseRef(ctx, shapeOf(both));
        }
        shapeReleaseRef(ctx, shapeOf(bandRect));
    }
    shapeReleaseRef(ctx, shapeOf(shape));
    return e;
}

int fillPath(VmContext* ctx, PageState* s, PathObj* p, int rule) { return fillPathOrShape(ctx, s, p, rule, nullptr); }

int onFill(VmContext* ctx, DeviceNode* n) {
    PageState* s = state(n);
    if (!s) return 0;
    int e = 0;
    if (s->shape)
        e = fillPathOrShape(ctx, s, nullptr, 0, s->shape);
    else if (s->path)
        e = fillPath(ctx, s, s->path, s->rule);
    dropPending(ctx, s);
    return e;
}

// A zero-width stroke of straight lines and curves (no dashes, no glyph
// outlines) as thin-line segments; false when it is not one.
bool thinSegments(VmContext* ctx, PathObj* p, std::vector<int64_t>& segs, int32_t box[4]) {
    GsState* gs = gsCurrent(ctx);
    if (gs->sp.halfWidth != 0 || (gs->dash && gs->dash->count > 0)) return false;
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    auto add = [&](float x0, float y0, float x1, float y1) {
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
        for (float v : {x0, x1}) lo[0] = std::min(lo[0], v), hi[0] = std::max(hi[0], v);
        for (float v : {y0, y1}) lo[1] = std::min(lo[1], v), hi[1] = std::max(hi[1], v);
        for (float v : {x0, y0, x1, y1}) segs.push_back(mathFloatToInt64(v));
    };
    for (int i = 0; i < p->count; ++i) {
        const float* a = p->slots[i].p;
        switch (p->kinds[i]) {
        case SEG_LINE:
        case SEG_CLOSE: add(a[0], a[1], a[2], a[3]); break;
        case SEG_CURVE: {
            if (i + 1 >= p->count) return false;
            const float* b = p->slots[i + 1].p;
            const float c[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
            const int n = std::max(1, curveStepCount(c, gs->sp.flatness));
            float px = c[0], py = c[1];
            for (int k = 1; k <= n; ++k) {
                const float t = float(k) / float(n), u = 1 - t;
                const float x = u * u * u * c[0] + 3 * u * u * t * c[2] + 3 * u * t * t * c[4] + t * t * t * c[6];
                const float y = u * u * u * c[1] + 3 * u * u * t * c[3] + 3 * u * t * t * c[5] + t * t * t * c[7];
                add(px, py, x, y);
                px = x;
                py = y;
            }
            ++i;
            break;
        }
        case SEG_END: break;
        default: return false;  // glyph outlines
        }
    }
    if (segs.empty()) return true;
    // The segments' pixels, clamped far outside any band.
    auto cell = [](float v, bool up) {
        const float f = up ? std::floor(v) + 1 : std::floor(v);
        return int32_t(std::clamp(f, -1073741824.0f, 1073741824.0f));
    };
    box[0] = cell(lo[0], false);
    box[1] = cell(lo[1], false);
    box[2] = cell(hi[0], true);
    box[3] = cell(hi[1], true);
    return true;
}

int strokeThin(VmContext* ctx, PageState* s, const std::vector<int64_t>& segs, const int32_t box[4]) {
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return int(clip);
    const VmValue bounds = shapeRect(ctx, box[0], box[1], box[2], box[3]);
    if (vmIsCode(bounds)) return int(bounds);
    int e = 0;
    for (int i = 0; i < s->count && !e; ++i) {
        BandBuffer* b = s->bands[i];
        const VmValue bandRect = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
        if (vmIsCode(bandRect)) {
            e = int(bandRect);
            break;
        }
        const VmValue both = clip ? shapeIntersect(ctx, shapeOf(clip), shapeOf(bandRect), 0)
                                  : shapeRetain(ctx, shapeOf(bandRect));
        if (vmIsCode(both)) {
            e = int(both);
        } else {
            preparePaint(ctx, s, s->bands[0]);
            e = b->procs->drawLines(ctx, b, shapeOf(both), segs.data(), int32_t(segs.size() / 4), shapeOf(bounds));
            endPaint(ctx);
            shapeReleaseRef(ctx, shapeOf(both));
        }
        shapeReleaseRef(ctx, shapeOf(bandRect));
    }
    shapeReleaseRef(ctx, shapeOf(bounds));
    return e;
}

int strokePath(VmContext* ctx, PageState* s) {
    std::vector<int64_t> segs;
    int32_t box[4];
    if (thinSegments(ctx, s->path, segs, box)) return segs.empty() ? 0 : strokeThin(ctx, s, segs, box);
    PathObj* outline = strokePathOutline(ctx, s->path);
    if (!outline) return 0;  // nothing to paint (or a path that is not finite)
    const int e = fillPath(ctx, s, outline, 0);
    pathRelease(ctx, outline);
    return e;
}

// A stroke of a shape (an empty path carrying one) has no outline to widen.
int onStroke(VmContext* ctx, DeviceNode* n) {
    PageState* s = state(n);
    if (!s) return 0;
    const int e = s->path ? strokePath(ctx, s) : 0;
    dropPending(ctx, s);
    return e;
}

int onControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    PageState* s = state(n);
    // Marks that must reach the bands at once switch the layer lists to bypass and back.
    if (s && (code == 0x14012 || code == 0x14013)) return ras_list_set_bypass(ctx, s->bands, s->count, code == 0x14012);
    // A band's records are played (control 1): its bands let go of their
    // caches, as the page device's do.
    if (s && code == 1) return bandPageFlush(ctx, s->bands, s->count);
    // The band walk of a page display list: control 9 asks the band's rows and
    // columns, control 10 moves the bands by (dx, dy) and clears them to white.
    if (s && code == 9 && block && size >= 2 * sizeof(int32_t) && s->count) {
        const BandBuffer* b = s->bands[0];
        const int32_t hw[2] = {b->y1 - b->y0, b->x1 - b->x0};
        std::memcpy(block, hw, sizeof hw);
        return 0;
    }
    if (s && code == 10 && block && size >= 2 * sizeof(int32_t)) {
        int32_t d[2];
        std::memcpy(d, block, sizeof d);
        for (int i = 0; i < s->count; ++i) {
            BandBuffer* b = s->bands[i];
            b->x0 += d[0];
            b->x1 += d[0];
            b->y0 += d[1];
            b->y1 += d[1];
            b->originX = -b->x0;
            b->originY = 1 - b->y1;
            std::memset(b->buffer, b->shared && b->bitsPerPixel == 16 ? 0 : 0xff, size_t(b->size));
        }
        return 0;
    }
    // Control 14: the band walk plays its band once more (a tile area left to paint).
    if (code == 14) {
        int32_t word = 0;
        if (block && size >= sizeof word) std::memcpy(&word, block, sizeof word);
        disclistPlayBandAgain(ctx, word != 0);
        return 0;
    }
    if (s && code == 13 && size == sizeof(PathObj*)) {
        const VmValue p = pathNewRect(ctx, 0, 0, float(s->width), float(s->height));
        if (vmIsCode(p)) return int(p);
        *static_cast<PathObj**>(block) = pathOf(p);
    }
    return 0;
}

// Image masks reach the bands row by row; sampled images of the device
// families (and Separation, DeviceN) as the bands' pixels: levels for the
// one-colourant bands, pixels from the sample converter of the band's process
// model for the pixel bands; the dithered palette takes RGB pixels of four
// bytes (16-bit palette bands take no sampled images yet).
bool takesLevels(const BandBuffer* b) { return (b->flags & BR_ONE) != 0; }
bool takesDithered(const BandBuffer* b) { return b->pixelShift == 3 && (b->flags & BR_THREE) && b->shared; }
bool takesPixels(const BandBuffer* b) { return b->pixelShift == 5 || b->pixelShift == 6 || takesDithered(b); }

// Components per pixel of the image's colour, or 0 when no converter takes it.
int imageComponents(const ImageRecord* image) {
    const ColourRecord* c = image->colour;
    if (!c || image->lookup) return 0;
    if (c->family & FAM_DEVICEN) return c->colorantCount > 0 && c->names ? c->colorantCount : 0;
    if (c->family & (FAM_SEPARATION)) return 1;
    if (c->family & (FAM_INDEXED | FAM_PATTERN)) return 0;
    const int n = int(c->family & FAM_COUNT);
    return n == 1 || n == 3 || n == 4 ? n : 0;
}

bool takesSampledImage(const PageState* s, const ImageRecord* image) {
    if (image->kind != 1 || imageComponents(image) != image->components) return false;
    for (int i = 0; i < s->count; ++i)
        if (takesLevels(s->bands[i]) || takesPixels(s->bands[i])) return true;
    return false;
}

// A band's image begin with the clip inside the band (a raster layer list
// makes the image's fragment of it).
int bandImageBegin(VmContext* ctx, PageState* s, BandBuffer* b, ImageRecord* image) {
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return int(clip);
    const VmValue bandRect = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
    if (vmIsCode(bandRect)) return int(bandRect);
    const VmValue both = clip ? shapeIntersect(ctx, shapeOf(clip), shapeOf(bandRect), 0)
                              : shapeRetain(ctx, shapeOf(bandRect));
    shapeReleaseRef(ctx, shapeOf(bandRect));
    if (vmIsCode(both)) return int(both);
    preparePaint(ctx, s, s->bands[0]);
    const int e = b->procs->imageBegin(ctx, b, image, shapeOf(both));
    endPaint(ctx);
    shapeReleaseRef(ctx, shapeOf(both));
    return e;
}

int onImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    PageState* s = state(n);
    if (!s) return VM_NOTHANDLED;
    if (image->kind == 0) {
        // Only a layer list wants to know of an image mask before its rows.
        for (int i = 0; i < s->count; ++i)
            if (BandBuffer* b = s->bands[i]; b->layer && b->procs->imageBegin)
                if (int e = bandImageBegin(ctx, s, b, image)) return e;
        return 0;
    }
    if (!takesSampledImage(s, image)) return VM_NOTHANDLED;
    for (int i = 0; i < s->count; ++i)
        if (BandBuffer* b = s->bands[i]; (takesLevels(b) || takesPixels(b)) && b->procs->imageBegin)
            if (int e = bandImageBegin(ctx, s, b, image)) return e;
    return 0;
}

float precisionThreshold() {
    if (const char* v = std::getenv("Q_RENDER_IMAGE_TRANSFORMATION_PRECISION_THRESHOLD")) {
        const float f = std::strtof(v, nullptr);
        if (f != 0 && std::isfinite(f)) return f;
    }
    return 50;
}

int rowKind(const PageState* s, const float* m) {
    const int kind = m[1] == 0 && m[2] == 0 ? 1 : m[0] == 0 && m[3] == 0 ? 2 : 0;
    const BandBuffer* first = s->bands[0];
    const bool identity = m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
    const float largest = std::max({std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2]), std::fabs(m[3])});
    if (kind == 0 && (first->flags & BR_ONE) && (first->bitsPerPixel == 8 || first->bitsPerPixel == 16) && !identity &&
        largest > precisionThreshold())
        return 3;
    return kind;
}

// One delivered gray row as levels: 8-bit samples, or 16-bit ones (native order)
// for the deeper depths, through the Decode pair.
void grayLevels(const ImageRecord* image, const uint8_t* data, int32_t width, std::vector<uint8_t>& l8,
                std::vector<uint16_t>& l16) {
    const bool deep = image->bitsPerComponent > 8;
    const float d0 = image->decode ? image->decode[0] : 0, d1 = image->decode ? image->decode[1] : 1;
    l8.resize(size_t(width));
    l16.resize(size_t(width));
    for (int32_t i = 0; i < width; ++i) {
        uint16_t v16;
        if (deep)
            std::memcpy(&v16, data + 2 * size_t(i), 2);
        else
            v16 = uint16_t(data[i] * 257);
        float v = d0 + float(v16) / 65535.0f * (d1 - d0);
        v = std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f);
        l16[size_t(i)] = uint16_t(std::lround(v * 65535.0f));
        l8[size_t(i)] = uint8_t(l16[size_t(i)] >> 8);
    }
}

// A delivered row of n components through the Decode pairs, as samples of
// the colour (16 bits low byte first, and their high bytes).
void decodeRow(const ImageRecord* image, const uint8_t* data, int32_t width, int n, std::vector<uint16_t>& s16,
               std::vector<uint8_t>& s8) {
    const bool deep = image->bitsPerComponent > 8;
    const size_t count = size_t(width) * size_t(n);
    s16.resize(count);
    s8.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint16_t v16;
        if (deep)
            std::memcpy(&v16, data + 2 * i, 2);
        else
            v16 = uint16_t(data[i] * 257);
        const size_t k = i % size_t(n);
        const float d0 = image->decode ? image->decode[2 * k] : 0, d1 = image->decode ? image->decode[2 * k + 1] : 1;
        float v = d0 + float(v16) / 65535.0f * (d1 - d0);
        v = std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f);
        s16[i] = uint16_t(std::lround(v * 65535.0f));
        s8[i] = uint8_t(s16[i] >> 8);
    }
}

// The converted row of one band: its pixels (or levels) and write mask, in
// the form its image-row slot takes; false when the colour leaves it unpainted.
struct BandRow {
    std::vector<uint8_t> pixels;
    uint64_t mask = ~uint64_t(0);
    bool deep = false;
};
int convertRow(VmContext* ctx, const BandBuffer* b, const ImageRecord* image, const std::vector<uint16_t>& s16,
               const std::vector<uint8_t>& s8, int32_t width, BandRow* out, bool* paints) {
    *paints = true;
    const bool deepBand = b->bitsPerPixel == 16 || b->pixelShift == 6;
    out->deep = image->bitsPerComponent > 8 && deepBand && (b->procs->imageRow16 != nullptr);
    const int bits = out->deep ? 16 : 8;
    const uint8_t* samples = out->deep ? reinterpret_cast<const uint8_t*>(s16.data()) : s8.data();
    if (takesLevels(b)) {
        out->pixels.assign(size_t(width) * (out->deep ? 2 : 1), 0);
        int32_t status = 0;
        renderSamplesToSeparation(ctx, &status, samples, image->colour, width, out->pixels.data(), b->colourantName,
                                  b->colourModel, bits);
        if (status == -1) *paints = false;
        if (status == 1) out->pixels.assign(samples, samples + out->pixels.size());
        return 0;
    }
    int8_t order[4];
    for (int k = 0; k < 4; ++k) order[k] = takesDithered(b) ? int8_t(k) : int8_t(b->componentOf[k] & 3);
    out->pixels.assign(size_t(width) * (out->deep ? 8 : 4), 0);
    const int model = takesDithered(b) ? 1 : b->colourModel;
    auto convert = model == 1 ? renderSamplesToRGB : model == 8 ? renderSamplesToCMY : renderSamplesToCMYK;
    return convert(ctx, samples, image->colour, width, out->pixels.data(), order, &out->mask, bits);
}

int paintRows(VmContext* ctx, PageState* s, ImageRecord* image) {
    if (!image->hasData || !image->data || image->rowCount < 1) return 0;
    const int32_t width = image->width[0];
    const int n = image->components;
    const bool gray = n == 1 && (image->colour->family & 0xffff) == FAM_GRAY;
    const int64_t need = int64_t(width) * n * (image->bitsPerComponent > 8 ? 2 : 1);
    if (width <= 0 || image->rowBytes < need) return 0;
    const int kind = rowKind(s, image->matrix);
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return int(clip);
    std::vector<uint8_t> l8, s8;
    std::vector<uint16_t> l16, s16;
    BandRow converted;
    const uint8_t* data = image->data;
    int e = 0;
    for (int r = 0; r < image->rowCount && !e; ++r, data += image->rowBytes) {
        int32_t row = image->firstRow + r;
        if (gray) grayLevels(image, data, width, l8, l16);
        decodeRow(image, data, width, n, s16, s8);
        for (int i = 0; i < s->count && !e; ++i) {
            BandBuffer* b = s->bands[i];
            if (!takesLevels(b) && !takesPixels(b)) continue;
            preparePaint(ctx, s, s->bands[0]);
            bool paints = true;
            // Gray images into one-colourant bands are their levels already.
            if (!(gray && takesLevels(b))) e = convertRow(ctx, b, image, s16, s8, width, &converted, &paints);
            if (e || !paints) {
                endPaint(ctx);
                continue;
            }
            const VmValue bandRect = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
            if (vmIsCode(bandRect)) {
                endPaint(ctx);
                return int(bandRect);
            }
            const VmValue both = clip ? shapeIntersect(ctx, shapeOf(clip), shapeOf(bandRect), 0)
                                      : shapeRetain(ctx, shapeOf(bandRect));
            if (vmIsCode(both)) {
                e = int(both);
            } else if (gray && takesLevels(b)) {
                if (b->procs->imageRow16 && image->bitsPerComponent > 8)
                    e = b->procs->imageRow16(ctx, b, shapeOf(both), &row, image->matrix, kind, l16.data(), width, 1,
                                             nullptr);
                else
                    e = b->procs->imageRow8(ctx, b, shapeOf(both), &row, image->matrix, kind, l8.data(), width, 1,
                                            nullptr);
                shapeReleaseRef(ctx, shapeOf(both));
            } else {
                // 64-bit bands read their mask as one byte per component.
                uint64_t mask64 = converted.mask;
                uint32_t mask32 = uint32_t(converted.mask);
                void* mask = b->pixelShift == 6 ? static_cast<void*>(&mask32) : static_cast<void*>(&mask64);
                const int spp = takesLevels(b) ? 1 : 4;
                if (converted.deep)
                    e = b->procs->imageRow16(ctx, b, shapeOf(both), &row, image->matrix, kind,
                                             reinterpret_cast<const uint16_t*>(converted.pixels.data()), width, spp,
                                             takesLevels(b) ? nullptr : mask);
                else
                    e = b->procs->imageRow8(ctx, b, shapeOf(both), &row, image->matrix, kind, converted.pixels.data(),
                                            width, spp, takesLevels(b) ? nullptr : mask);
                shapeReleaseRef(ctx, shapeOf(both));
            }
            endPaint(ctx);
            shapeReleaseRef(ctx, shapeOf(bandRect));
        }
    }
    return e;
}

int onImageData(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    PageState* s = state(n);
    if (!s) return 0;
    if (image->kind == 1) return takesSampledImage(s, image) ? paintRows(ctx, s, image) : 0;
    if (image->kind != 0 || !image->hasData || !image->data || image->rowCount < 1) return 0;
    ImageRowRecord row{};
    std::memcpy(row.matrix, image->matrix, sizeof row.matrix);
    const float* m = row.matrix;
    row.kind = m[1] == 0 && m[2] == 0 ? 1 : m[0] == 0 && m[3] == 0 ? 2 : 0;
    row.width = image->width[0];
    if (row.width <= 0 || int64_t(image->rowBytes) * 8 < row.width) return 0;
    row.samples = image->data;
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return int(clip);
    int e = 0;
    for (int r = 0; r < image->rowCount && !e; ++r, row.samples += image->rowBytes) {
        row.row = image->firstRow + r;
        for (int i = 0; i < s->count && !e; ++i) {
            BandBuffer* b = s->bands[i];
            const VmValue bandRect = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
            if (vmIsCode(bandRect)) return int(bandRect);
            const VmValue both = clip ? shapeIntersect(ctx, shapeOf(clip), shapeOf(bandRect), 0)
                                      : shapeRetain(ctx, shapeOf(bandRect));
            if (vmIsCode(both)) {
                e = int(both);
            } else {
                preparePaint(ctx, s, s->bands[0]);
                e = b->procs->imageMaskRow(ctx, b, shapeOf(both), &row);
                endPaint(ctx);
                shapeReleaseRef(ctx, shapeOf(both));
            }
            shapeReleaseRef(ctx, shapeOf(bandRect));
        }
    }
    return e;
}

int onImageEnd(VmContext* ctx, DeviceNode* n) {
    int e = 0;
    if (PageState* s = state(n))
        for (int i = 0; i < s->count; ++i)
            if (BandBuffer* b = s->bands[i]; b->procs->imageEnd)
                if (int r = b->procs->imageEnd(ctx, b); r && !e) e = r;
    renderFreeScratch(ctx);
    return e;
}

int onGlyphs(VmContext*, GlyphRun*, DeviceNode*) { return 0; }  // glyph outlines arrive as fills

// Cached glyph masks through the band's glyph painters, inside the clip.
int onGlyphMasks(VmContext* ctx, const void* list, int count, DeviceNode* n) {
    PageState* s = state(n);
    const auto* glyphs = static_cast<const GlyphPlacement*>(list);
    if (!s || !glyphs || count <= 0) return 0;
    ShapeObj* box = glyphRunBBoxShape(ctx, glyphs, count);
    if (!box) return 0;
    // The temporary box is reused by the next call: held as a copy of its own.
    const VmValue bounds = shapeRetain(ctx, box);
    if (vmIsCode(bounds)) return int(bounds);
    const VmValue clip = clipCurrentShape(ctx);
    int e = vmIsCode(clip) ? int(clip) : 0;
    ShapeObj* c = !e && clip ? shapeOf(clip) : nullptr;
    for (int i = 0; i < s->count && !e; ++i) {
        BandBuffer* b = s->bands[i];
        const VmValue bandRect = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
        if (vmIsCode(bandRect)) {
            e = int(bandRect);
            break;
        }
        const VmValue both = c ? shapeIntersect(ctx, c, shapeOf(bandRect), 0) : shapeRetain(ctx, shapeOf(bandRect));
        if (vmIsCode(both)) {
            e = int(both);
        } else {
            preparePaint(ctx, s, s->bands[0]);
            e = b->procs->fillGlyphs(ctx, b, shapeOf(both), glyphs, count, shapeOf(bounds));
            endPaint(ctx);
            shapeReleaseRef(ctx, shapeOf(both));
        }
        shapeReleaseRef(ctx, shapeOf(bandRect));
    }
    shapeReleaseRef(ctx, shapeOf(bounds));
    return e;
}

const DeviceDescriptor kBandPage = [] {
    DeviceDescriptor d{};
    d.name = "@bandpage";
    d.flags = DEV_BASE | DEV_RASTER | DEV_NO_MASKED_IMAGES;
    d.setPath = onSetPath;
    d.setShape = onSetShape;
    d.clip = onClip;
    d.close = onClose;
    d.fill = onFill;
    d.stroke = onStroke;
    d.open = onOpen;
    d.showGlyphs = onGlyphs;
    d.glyphMasks = onGlyphMasks;
    d.control = onControl;
    d.imageBegin = onImageBegin;
    d.imageData = onImageData;
    d.imageEnd = onImageEnd;
    return d;
}();

}  // namespace

int bandPageInstall(VmContext* ctx, BandBuffer* const* bands, int count, int32_t width, int32_t height, float dpi,
                    bool overprintPreview) {
    if (count < 1 || count > kMaxBands) return E_rangecheck;
    if (overprintPreview) {
        if (int e = ras_list_install(ctx, bands, count)) return e;
        ctx->g->renderSwitches |= kRenderOverprintPreview;
    }
    PageState pending{};
    for (int i = 0; i < count; ++i) pending.bands[i] = bands[i];
    pending.count = count;
    pending.width = width;
    pending.height = height;
    // A page device's fill adjustment: pixels a mark nearly covers are painted.
    pending.pd.fillAdjust = 0.3f;
    // Screens are built for the page's resolution.
    pending.pd.xres = pending.pd.yres = dpi;
    // The model the band renders, as setpagedevice records it from
    // ProcessColorModel: the transparency devices composite into it.
    const uint32_t model = bands[0]->flags;
    pending.pd.colourModel = (model & BR_FOUR) ? 4 : (model & BR_THREE) ? 1 : 2;
    // The level threshold setpagedevice gives every page device: cells of fewer
    // pixels become supercells when MaxSuperScreen allows them.
    pending.pd.htThreshold = 256;
    // The device matrix is the whole transformation: translate and scale must
    // not multiply into an unset (zero) base matrix.
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(pending.pd.baseMatrix, identity, sizeof identity);
    tPending = &pending;
    const int e = devSetBase(ctx, &kBandPage);
    tPending = nullptr;
    if (e) return e;
    PageState* s = state(gsCurrent(ctx)->chain);
    gsCurrent(ctx)->pd = &s->pd;
    devShareChainWithSaved(ctx, 7, &s->pd);
    const uint8_t bits = bands[0]->bitsPerPixel;
    ctx->g->componentDepth = bits == 8 || bits == 24 || bits == 32 ? 8 : bits == 16 || bits == 48 || bits == 64 ? 16 : bits;
    const float k = dpi / 72.0f;
    const float m[6] = {k, 0, 0, -k, 0, float(height)};
    gsSetDeviceMatrix(ctx, m);
    return 0;
}

int bandPageFlush(VmContext* ctx, BandBuffer* const* bands, int count) {
    int e = 0;
    for (int i = 0; i < count; ++i)
        if (BandBuffer* b = bands[i]; b && b->procs->releaseCaches)
            if (int r = b->procs->releaseCaches(ctx, b); r && !e) e = r;
    renderFreeScratch(ctx);
    return e;
}
