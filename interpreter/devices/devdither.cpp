// "@dither": routes the rows of sampled images into the gray plane and
// diffuses them into the one-bit plane when the image ends.
#include "devdither.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "devprivate.h"

int (*ditherPlaneSource)(VmContext* ctx, DitherPlanes* planes) = nullptr;

void ditherFreeErrors(VmContext* ctx, DitherErrors* e) {
    if (!e) return;
    for (int32_t i = 0; i < e->capacity && e->rows; ++i) memFree(ctx, e->rows[i]);
    memFree(ctx, e->rows);
    e->rows = nullptr;
    e->capacity = 0;
    e->imageCounter = 0;
}

namespace {

int32_t* errorRow(VmContext* ctx, DitherErrors* e, int32_t length) {
    if (e->rows && e->rowLength != length) ditherFreeErrors(ctx, e);
    e->rowLength = length;
    if (e->imageCounter < 0) return nullptr;
    if (e->imageCounter >= e->capacity) {
        const int32_t grown = std::max(e->capacity + 5, e->imageCounter + 1);
        auto* rows = static_cast<int32_t**>(memAllocZero(ctx, sizeof(int32_t*) * size_t(grown)));
        if (!rows) return nullptr;
        if (e->rows) std::memcpy(rows, e->rows, sizeof(int32_t*) * size_t(e->capacity));
        memFree(ctx, e->rows);
        e->rows = rows;
        e->capacity = grown;
    }
    int32_t*& row = e->rows[e->imageCounter];
    if (!row) row = static_cast<int32_t*>(memAllocZero(ctx, sizeof(int32_t) * size_t(length)));
    return row;
}

}  // namespace

int ditherDiffuse(VmContext* ctx, const ShapeObj* area, DitherPlanes* p) {
    if (!p || !p->errors || !p->gray || !p->bits || p->width <= 0 || p->rows <= 0) return E_rangecheck;
    // Strides may be negative: band memory holds the rows from the top down.
    if (std::abs(p->grayStride) < p->width || std::abs(p->bitWords) < (int64_t(p->width) + 63) / 64)
        return E_rangecheck;
    int32_t* E = errorRow(ctx, p->errors, p->width + 1);
    if (!E) return E_VMerror;
    if (!area || area->bandCount < 2) return 0;
    const int32_t top = p->firstRow, end = p->firstRow + p->rows;
    for (int32_t i = area->bandCount - 2; i >= 0; --i) {
        const ShapeBand& run = area->bands[i];
        const int32_t y0 = std::max(run.y, top), y1 = std::min(area->bands[i + 1].y, end);
        if (y0 >= y1) continue;
        for (int32_t k = 0; k + 1 < run.count; k += 2) {
            const int32_t x0 = std::max(run.x[k], 0), x1 = std::min(run.x[k + 1], p->width);
            if (x0 >= x1) continue;
            // The run's rows top row first, as the runs go: the error row
            // carries each row's error to the row below it.
            for (int32_t y = y1 - 1; y >= y0; --y) {
                const uint8_t* G = p->gray + int64_t(y - top) * p->grayStride;
                uint64_t* B = p->bits + int64_t(y - top) * p->bitWords;
                int32_t c = 0;
                for (int32_t x = x0; x < x1; ++x) {
                    const int32_t A = G[x] + E[x];
                    const bool set = A >= 128;
                    const int32_t D = set ? A - 255 : A;
                    const int32_t t = 3 * D / 8;
                    E[x + 1] += t;
                    E[x] = t + c;
                    c = D / 4;
                    // The stored word is the pixels XOR the background.
                    const uint64_t m = uint64_t(1) << (x % 64);
                    uint64_t& w = B[x / 64];
                    w = (w & ~m) | (((set ? m : 0) ^ (p->background & m)));
                }
            }
        }
    }
    return 0;
}

namespace {

struct Dither {
    ShapeObj* visible;  // the image's visible area, held
    uint8_t* scratch;
    uint8_t dither;     // the image in progress is diffused at its end
    uint8_t routed;     // its rows go to the gray plane
};

Dither* stateOf(DeviceNode* node) { return static_cast<Dither*>(node->priv); }

void dropImage(VmContext* ctx, Dither* s) {
    if (s->visible) shapeReleaseRef(ctx, s->visible);
    s->visible = nullptr;
    memFree(ctx, s->scratch);
    s->scratch = nullptr;
    s->dither = s->routed = 0;
}

int ditherOpen(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<Dither*>(memAllocZero(ctx, sizeof(Dither)));
    if (!s) return E_VMerror;
    node->priv = s;
    // Every mark must reach the page device, also where the clip test would drop it.
    node->flags &= ~DEV_CLIP_TEST;
    if (GsState* gs = gsCurrent(ctx)) gs->devFlags &= ~DEV_CLIP_TEST;
    return 0;
}

int ditherClose(VmContext* ctx, DeviceNode* node) {
    if (Dither* s = stateOf(node)) {
        dropImage(ctx, s);
        memFree(ctx, s);
        node->priv = nullptr;
    }
    return 0;
}

int selectPlanes(VmContext* ctx, DeviceNode* node, int32_t mask) {
    const int r = devForwardControl(ctx, 0x10506, &mask, sizeof mask, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

int ditherImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Dither* s = stateOf(node);
    // Masked images paint the one-bit plane like line art: diffusing only
    // plain images would otherwise lose them from the page.
    if (!s || image->kind != 1) return devForwardImageBegin(ctx, image, node->next);
    dropImage(ctx, s);
    ShapeObj* page = nullptr;
    int r = devForwardControl(ctx, 0x10502, &page, sizeof page, node->next);
    if (r != 0 && r != VM_NOTHANDLED) return r;
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) {
        if (page) shapeReleaseRef(ctx, page);
        return int(clip);
    }
    if (page && clip) {
        const VmValue both = shapeIntersect(ctx, page, shapeOf(clip), 0);
        shapeReleaseRef(ctx, page);
        if (vmIsCode(both)) return int(both);
        s->visible = shapeOf(both);
    } else if (page) {
        s->visible = page;
    } else if (clip) {
        const VmValue held = shapeRetain(ctx, shapeOf(clip));
        if (vmIsCode(held)) return int(held);
        s->visible = shapeOf(held);
    }
    // Only the image's own area is diffused: the gray plane holds nothing
    // elsewhere, and diffusing it there would wipe the marks of the clip's
    // other pixels from the one-bit plane.
    if (image->outline && s->visible) {
        const VmValue own = shapeFromPath(ctx, image->outline, 0, nullptr);
        const VmValue both = vmIsCode(own) || !own ? own : shapeIntersect(ctx, shapeOf(own), s->visible, 0);
        if (!vmIsCode(own) && own) shapeReleaseRef(ctx, shapeOf(own));
        if (vmIsCode(both)) {
            dropImage(ctx, s);
            return int(both);
        }
        shapeReleaseRef(ctx, s->visible);
        s->visible = both ? shapeOf(both) : nullptr;
    }
    s->dither = 1;
    s->routed = 1;
    r = devForwardImageBegin(ctx, image, node->next);
    if (r != 0 && r != VM_PUSHED) dropImage(ctx, s);
    return r;
}

int ditherImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Dither* s = stateOf(node);
    if (!s || !s->routed || image->kind != 1) return devForwardImageData(ctx, image, node->next);
    if (const int e = selectPlanes(ctx, node, 2)) return e;
    const int r = devForwardImageData(ctx, image, node->next);
    const int back = selectPlanes(ctx, node, 1);
    return r ? r : back;
}

int ditherImageEnd(VmContext* ctx, DeviceNode* node) {
    Dither* s = stateOf(node);
    if (s && s->dither) {
        DitherPlanes planes{};
        int e = ditherPlaneSource ? ditherPlaneSource(ctx, &planes) : E_configurationerror;
        if (!e && (!planes.gray || !planes.bits || !planes.errors)) e = E_configurationerror;
        if (!e) e = ditherDiffuse(ctx, s->visible, &planes);
        if (!e) ++planes.errors->imageCounter;
        dropImage(ctx, s);
        if (e) {
            devForwardImageEnd(ctx, node->next);
            return e;
        }
    }
    return devForwardImageEnd(ctx, node->next);
}

}  // namespace

const DeviceDescriptor kDevDither = {
    "@dither", 0, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    ditherImageBegin, ditherImageEnd, ditherImageData,
    ditherOpen, ditherClose,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
