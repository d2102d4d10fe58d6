// The page frame's own devices: "MaskTrackDV" counts how deeply painting is
// nested in marked (mask-content) nodes; "ThreshDV" turns 8-bit gray images
// into two-colour images at the user parameter "Threshold".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "colour.h"
#include "devices.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsubsystems.h"

namespace KPL {

namespace {

// --- MaskTrackDV -------------------------------------------------------------------------------

struct MaskTrack {
    int32_t depth;
    uint8_t additiveRGB;
    uint8_t gray;
};

bool nameIs(VmValue v, const char* text) { return vmIsName(v) && std::strcmp(nameText(v), text) == 0; }

bool pageDeviceHas(VmContext* ctx, const char* colorant) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs->pd || !gs->pd->separations) return false;
    for (const VmValue* v = gs->pd->separations; *v; ++v)
        if (nameIs(*v, colorant)) return true;
    return false;
}

int registerHooks(VmContext* ctx, DeviceNode* node) {
    auto* m = static_cast<MaskTrack*>(node->priv);
    m->depth = 0;
    m->additiveRGB = m->gray = 0;
    if (pageDeviceHas(ctx, "DeziRozeMask"))
        reportWarningMessage("maskTrackUser", "The DeziRozeMask separation is not written: marked nodes are only counted");
    // No conversion hooks: any left by an earlier page go.
    const int e = devForwardControl(ctx, 0x10A0D, nullptr, 0, node->next);
    return e == VM_NOTHANDLED ? 0 : e;
}

int maskOpen(VmContext* ctx, DeviceNode* node) {
    auto* m = static_cast<MaskTrack*>(memAllocZero(ctx, sizeof(MaskTrack)));
    if (!m) return E_VMerror;
    node->priv = m;
    return registerHooks(ctx, node);
}

int maskClose(VmContext* ctx, DeviceNode* node) {
    memFree(ctx, node->priv);
    node->priv = nullptr;
    return 0;
}

int maskControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    auto* m = static_cast<MaskTrack*>(node->priv);
    if (!m) return devForwardControl(ctx, code, block, size, node->next);
    switch (code) {
    case 5: {
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r != 0 && r != VM_NOTHANDLED) return r;
        if (const int e = registerHooks(ctx, node)) return e;
        return r;
    }
    case 0x10607:
        if (block && size >= sizeof(VmValue) && nameIs(*static_cast<const VmValue*>(block), "DeziRozeMask"))
            return VM_NOTHANDLED;
        break;
    case 0x20001:
        if (++m->depth == 1)
            if (const int e = devForwardSetColour(ctx, 1, node->next); e != 0 && e != VM_NOTHANDLED) return e;
        break;
    case 0x20002:
        if (m->depth == 0) {
            reportWarningMessage("maskTrackUser", "DVU_ORVO_MASK_OUT: Mask depth underflow!");
        } else if (--m->depth == 0) {
            if (const int e = devForwardSetColour(ctx, 1, node->next); e != 0 && e != VM_NOTHANDLED) return e;
        }
        break;
    default:
        break;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

DeviceDescriptor makeMaskTrack() {
    DeviceDescriptor d{};
    d.name = "MaskTrackDV";
    d.open = maskOpen;
    d.close = maskClose;
    d.control = maskControl;
    return d;
}

const DeviceDescriptor kMaskTrack = makeMaskTrack();

// --- ThreshDV ----------------------------------------------------------------------------------

struct Thresh {
    uint8_t thresholding;
    ColourRecord background;  // the visible image area
    ColourRecord foreground;  // the pixels at or above the threshold
    ImageRecord image;
    uint8_t* bitmap;
    size_t bitmapSize;
    int32_t rowBytes;
    int32_t firstRow, lastRow;
};

int threshOpen(VmContext* ctx, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(memAllocZero(ctx, sizeof(Thresh)));
    if (!t) return E_VMerror;
    node->priv = t;
    // Gray 0 under the image, gray 1 where the samples reach the threshold.
    colourSetDeviceGray(ctx, &t->background, 0, 0);
    colourSetDeviceGray(ctx, &t->foreground, 0, 0);
    t->foreground.components[0] = 1.0f;
    t->foreground.deviceValues[0] = 0xfffe;
    return 0;
}

int threshClose(VmContext* ctx, DeviceNode* node) {
    if (auto* t = static_cast<Thresh*>(node->priv)) {
        memFree(ctx, t->bitmap);
        colourRelease(ctx, &t->background);
        colourRelease(ctx, &t->foreground);
        memFree(ctx, t);
    }
    node->priv = nullptr;
    return 0;
}

bool isEightBitGray(const ImageRecord* image) {
    return image->colour && (image->colour->family & 0x1f) == 1 && !image->lookup && !image->decode;
}

int threshBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(node->priv);
    if (!t) return devForwardImageBegin(ctx, image, node->next);
    t->thresholding = 0;
    if (image->kind != 1 || image->bitsPerComponent != 8 || image->colourKey)
        return devForwardImageBegin(ctx, image, node->next);
    if (!isEightBitGray(image)) {
        // Rows of other spaces need the rasteriser's sample converter.
        reportWarningMessage("ThreshDV", "An 8-bit image that is not gray is passed on unthresholded");
        return devForwardImageBegin(ctx, image, node->next);
    }
    const int32_t width = image->width[0], height = image->rows[0];
    if (width <= 0 || height <= 0) return devForwardImageBegin(ctx, image, node->next);
    const int64_t rowBytes = (int64_t(width) + 7) / 8;
    const int64_t bytes = rowBytes * height;
    if (bytes > (int64_t(1) << 31)) return E_limitcheck;
    if (size_t(bytes) > t->bitmapSize) {
        auto* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes)));
        if (!grown) return E_VMerror;
        memFree(ctx, t->bitmap);
        t->bitmap = grown;
        t->bitmapSize = size_t(bytes);
    }
    std::memset(t->bitmap, 0, size_t(bytes));
    t->image = *image;
    t->rowBytes = int32_t(rowBytes);
    t->firstRow = 0;
    t->lastRow = height - 1;
    const GsState* gs = gsCurrent(ctx);
    const PathObj* clip = gs->clip;
    if (clip && clip->shape && image->outline && image->outline->shape) {
        const ShapeObj* a = clip->shape;
        const ShapeObj* b = image->outline->shape;
        const float x0 = float(std::max(a->xmin, b->xmin)), x1 = float(std::min(a->xmax, b->xmax));
        const float y0 = float(std::max(a->ymin, b->ymin)), y1 = float(std::min(a->ymax, b->ymax));
        float inverse[6];
        if (gsMatrixInvert(inverse, image->matrix)) {
            float ymin = 1e30f, ymax = -1e30f;
            const float corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
            for (const auto& c : corners) {
                float u = 0, v = 0;
                gsMatrixTransform(inverse, c[0], c[1], &u, &v);
                ymin = std::min(ymin, v);
                ymax = std::max(ymax, v);
            }
            if (x0 > x1 || y0 > y1) {
                t->firstRow = 1;
                t->lastRow = 0;
            } else if (std::isfinite(ymin) && std::isfinite(ymax)) {
                t->firstRow = std::max(t->firstRow, int32_t(std::max(-1.0f, std::floor(ymin) - 1)));
                t->lastRow = std::min(t->lastRow, int32_t(std::min(float(height), std::floor(ymax) + 1)));
            }
        }
    }
    t->thresholding = 1;
    return 0;
}

int threshData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(node->priv);
    if (!t || !t->thresholding) return devForwardImageData(ctx, image, node->next);
    if (!image->hasData && !image->data) return 0;
    const uint8_t threshold = uint8_t(std::clamp(upInt(ctx, UPI_Threshold), 0, 255));
    const int32_t width = t->image.width[0];
    for (int32_t k = 0; k < std::max(1, image->rowCount); ++k) {
        const int32_t row = image->firstRow + k;
        if (row < t->firstRow || row > t->lastRow) continue;
        if (row < 0 || row >= t->image.rows[0]) return E_rangecheck;
        if (image->rowBytes < width) return E_rangecheck;
        const uint8_t* samples = image->data + size_t(k) * size_t(image->rowBytes);
        uint8_t* out = t->bitmap + size_t(row) * size_t(t->rowBytes);
        for (int32_t x = 0; x < width; ++x)
            if (samples[x] >= threshold) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return 0;
}

// One stencil replay of the visible rows with the given colour.
int replay(VmContext* ctx, Thresh* t, DeviceNode* node, ColourRecord* colour, bool ones) {
    GsState* gs = gsCurrent(ctx);
    const int32_t rows = t->lastRow - t->firstRow + 1;
    if (rows <= 0) return 0;
    ImageRecord mask = t->image;
    mask.kind = 0;
    mask.bitsPerComponent = 1;
    mask.lookup = nullptr;
    mask.decode = nullptr;
    mask.components = 1;
    mask.rows[0] = rows;
    // The first replayed row is the first visible row.
    const float dy = float(t->firstRow);
    mask.matrix[4] += mask.matrix[2] * dy;
    mask.matrix[5] += mask.matrix[3] * dy;
    ColourRecord saved = gs->colour;
    gs->colour = *colour;
    mask.colour = &gs->colour;
    uint8_t* allOnes = nullptr;
    int r = devForwardImageBegin(ctx, &mask, node->next);
    if (r == 0 && ones) {
        allOnes = static_cast<uint8_t*>(memAlloc(ctx, size_t(t->rowBytes)));
        if (!allOnes) r = E_VMerror;
        else std::memset(allOnes, 0xff, size_t(t->rowBytes));
    }
    for (int32_t k = 0; r == 0 && k < rows; ++k) {
        ImageRecord row = mask;
        row.data = ones ? allOnes : t->bitmap + size_t(t->firstRow + k) * size_t(t->rowBytes);
        row.rowBytes = t->rowBytes;
        row.firstRow = k;
        row.rowCount = 1;
        row.hasData = 1;
        r = devForwardImageData(ctx, &row, node->next);
    }
    if (r == 0) r = devForwardImageEnd(ctx, node->next);
    memFree(ctx, allOnes);
    gs->colour = saved;
    if (r == VM_PUSHED) return E_undefined;
    return r == VM_NOTHANDLED ? 0 : r;
}

int threshEnd(VmContext* ctx, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(node->priv);
    if (!t || !t->thresholding) return devForwardImageEnd(ctx, node->next);
    t->thresholding = 0;
    if (const int e = replay(ctx, t, node, &t->background, true)) return e;
    return replay(ctx, t, node, &t->foreground, false);
}

DeviceDescriptor makeThresh() {
    DeviceDescriptor d{};
    d.name = "ThreshDV";
    d.open = threshOpen;
    d.close = threshClose;
    d.imageBegin = threshBegin;
    d.imageData = threshData;
    d.imageEnd = threshEnd;
    return d;
}

const DeviceDescriptor kThresh = makeThresh();

}  // namespace

bool domRegisterDevices(VmContext* ctx) {
    static std::once_flag once;
    std::call_once(once, [] { vmSubsystems().hostProcessColorant = domIsProcessColorant; });
    return devRegisterDescriptor(ctx, "MaskTrackDV", &kMaskTrack) == 0 &&
           devRegisterDescriptor(ctx, "ThreshDV", &kThresh) == 0;
}

int domMaskTrackDepth(DeviceNode* node) {
    if (!node || !node->desc || !node->desc->name || std::strcmp(node->desc->name, "MaskTrackDV") != 0) return -1;
    const auto* m = static_cast<const MaskTrack*>(node->priv);
    return m ? m->depth : -1;
}

}  // namespace KPL
