// The page frame's own devices: "MaskTrackDV" counts how deeply painting is
// nested in marked (mask-content) nodes; "ThreshDV" turns 8-bit images into
// two-colour images at the user parameter "Threshold", comparing each sample's
// gray (the rasteriser's sample converter makes it for other spaces).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "band.h"
#include "colour.h"
#include "devices.h"
#include "dompaint.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsubsystems.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// --- MaskTrackDV -------------------------------------------------------------------------------

struct MaskTrack {
    // Count of 0x20001 controls not yet closed by 0x20002. It stays at 0 or above and returns to 0
    // whenever registerHooks runs.
    int32_t depth;
    uint8_t additiveRGB;
    uint8_t gray;
};

bool nameIs(VmValue v, const char* text) { return vmIsName(v) && std::strcmp(nameText(v), text) == 0; }

// The separations list ends at a zero value. A graphics state without a page device or without
// that list answers false.
bool pageDeviceHas(VmContext* ctx, const char* colorant) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs->pd || !gs->pd->separations) return false;
    for (const VmValue* v = gs->pd->separations; *v; ++v)
        if (nameIs(*v, colorant)) return true;
    return false;
}

// Runs at open and again after control 5, so a nesting level left open before that control does
// not carry over.
int registerHooks(VmContext* ctx, DeviceNode* node) {
    auto* m = static_cast<MaskTrack*>(node->priv);
    m->depth = 0;
    m->additiveRGB = m->gray = 0;
    if (pageDeviceHas(ctx, "DeziRozeMask"))
        reportWarningMessage("maskTrackUser", "The DeziRozeMask separation is not written: marked nodes are only counted");
    // No conversion hooks: any left by an earlier page go.
    const int e = devForwardControl(ctx, 0x10A0D, nullptr, 0, node->next);
    // VM_NOTHANDLED means that no device below took the control, which counts as success here.
    return e == VM_NOTHANDLED ? 0 : e;
}

int maskOpen(VmContext* ctx, DeviceNode* node) {
    auto* m = static_cast<MaskTrack*>(memAllocZero(ctx, sizeof(MaskTrack)));
    if (!m) return E_VMerror;
    // The record must hang on the node before registerHooks runs, because that function reads it
    // from there.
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
    // Without a record, as after maskClose, the node passes controls straight through.
    if (!m) return devForwardControl(ctx, code, block, size, node->next);
    switch (code) {
    case 5: {
        // The devices below get control 5 first, and the state is reset only once they have
        // accepted or ignored it. Their own answer is handed back, so the caller can still tell
        // VM_NOTHANDLED from 0.
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r != 0 && r != VM_NOTHANDLED) return r;
        if (const int e = registerHooks(ctx, node)) return e;
        return r;
    }
    case 0x10607:
        // This one name is answered as not handled without asking the devices below; other names,
        // and blocks too small to hold a value, are forwarded.
        if (block && size >= sizeof(VmValue) && nameIs(*static_cast<const VmValue*>(block), "DeziRozeMask"))
            return VM_NOTHANDLED;
        break;
    case 0x20001:
        // Only the step from 0 to 1 sends the colour down again. Two nested marks give depths 1,
        // 2, 1, 0, so the colour goes down at the first begin and the last end. The control itself
        // is still forwarded after the switch.
        if (++m->depth == 1)
            if (const int e = devForwardSetColour(ctx, 1, node->next); e != 0 && e != VM_NOTHANDLED) return e;
        break;
    case 0x20002:
        // An end without a begin is reported and leaves the depth at 0, so the next begin again
        // counts as outermost.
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
    // Set from a threshBegin that took the image until its threshEnd. While it is 0, data and end
    // calls are forwarded, so the devices below see either the whole original image or none of it.
    uint8_t thresholding;
    ColourRecord background;  // the visible image area
    ColourRecord foreground;  // the pixels at or above the threshold
    // Shallow copy of the record given at the start, with its colour redirected to the held one
    // below. The Decode pairs remain the caller's memory and are read again as rows arrive.
    ImageRecord image;
    // The image's colour, held from its start to its end: the rows are read
    // as that space even when the data source changes the current colour.
    ColourRecord colour;
    uint8_t colourHeld;
    // One bit a pixel, leftmost pixel in the high bit, rowBytes to a row. The buffer is kept
    // between images and grows when a larger one comes.
    uint8_t* bitmap;
    size_t bitmapSize;
    uint8_t* grayRow;     // one row converted to 8-bit gray
    size_t grayRowSize;
    uint8_t* decodedRow;  // one row through the Decode pairs, when there are any
    size_t decodedRowSize;
    int32_t rowBytes;
    // Visible rows, both ends included; firstRow above lastRow means none.
    int32_t firstRow, lastRow;
};

int threshOpen(VmContext* ctx, DeviceNode* node) {
    // Zeroed memory matters: growBuffer relies on null buffers with size 0, and threshClose on a
    // clear colourHeld.
    auto* t = static_cast<Thresh*>(memAllocZero(ctx, sizeof(Thresh)));
    if (!t) return E_VMerror;
    node->priv = t;
    // Gray 0 under the image, gray 1 where the samples reach the threshold.
    colourSetDeviceGray(ctx, &t->background, 0, 0);
    colourSetDeviceGray(ctx, &t->foreground, 0, 0);
    // The record carries the colour both as a component and as a device value, so both are changed
    // from the gray 0 set above.
    t->foreground.components[0] = 1.0f;
    t->foreground.deviceValues[0] = 0xfffe;
    return 0;
}

int threshClose(VmContext* ctx, DeviceNode* node) {
    if (auto* t = static_cast<Thresh*>(node->priv)) {
        memFree(ctx, t->bitmap);
        memFree(ctx, t->grayRow);
        memFree(ctx, t->decodedRow);
        // The image colour is released here only when an image was begun and not ended; otherwise
        // threshEnd has already let go of it.
        if (t->colourHeld) colourRelease(ctx, &t->colour);
        colourRelease(ctx, &t->background);
        colourRelease(ctx, &t->foreground);
        memFree(ctx, t);
    }
    node->priv = nullptr;
    return 0;
}

// Spaces whose samples the sample converter turns into gray: the device
// families, Separation and DeviceN. Palettes and patterns are not samples of one.
bool convertible(const ImageRecord* image) {
    const ColourRecord* c = image->colour;
    if (!c || image->lookup || (c->family & (FAM_INDEXED | FAM_PATTERN))) return false;
    // The converter reads as many samples a pixel as the space has colourants.
    int32_t n = int32_t(c->family & FAM_COUNT);
    if (c->family & FAM_DEVICEN) n = c->colorantCount;
    else if (c->family & FAM_SEPARATION) n = 1;
    else if (n != 1 && n != 3 && n != 4) return false;
    // A DeviceN space of five colourants needs a five-component image, and a three-component space
    // refuses a four-component one. A mismatch would make the converter step wrongly through the
    // row.
    return n > 0 && image->components == n;
}

bool isPlainGray(const ImageRecord* image) {
    // Such samples can be compared with the threshold directly; Decode pairs rule that out, since
    // the raw byte is then not yet the gray. threshBegin and grayOf must get the same answer,
    // because the conversion buffers are made only when it is false.
    return image->colour && !(image->colour->family & (FAM_DEVICEN | FAM_SEPARATION | FAM_INDEXED)) &&
           (image->colour->family & FAM_COUNT) == 1 && !image->decode && image->components == 1;
}

bool growBuffer(VmContext* ctx, uint8_t** buffer, size_t* size, size_t want) {
    // Contents are not carried over when the buffer grows, so callers must refill it. The new
    // block is obtained before the old one is freed, which leaves buffer and size matching if
    // memory runs out.
    if (want <= *size) return true;
    auto* grown = static_cast<uint8_t*>(memAlloc(ctx, want));
    if (!grown) return false;
    memFree(ctx, *buffer);
    *buffer = grown;
    *size = want;
    return true;
}

// An accepted image is not announced to the devices below; they first hear of it when threshEnd
// replays it as stencils.
int threshBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(node->priv);
    if (!t) return devForwardImageBegin(ctx, image, node->next);
    // Cleared before any test, so that an image passed on below also has its rows and end passed
    // on, even if the image before it was never ended.
    t->thresholding = 0;
    if (image->kind != 1 || image->bitsPerComponent != 8 || image->colourKey)
        return devForwardImageBegin(ctx, image, node->next);
    if (!convertible(image)) {
        reportWarningMessage("ThreshDV", "An 8-bit image whose samples are not colours of one space is passed on unthresholded");
        return devForwardImageBegin(ctx, image, node->next);
    }
    const int32_t width = image->width[0], height = image->rows[0];
    if (width <= 0 || height <= 0) return devForwardImageBegin(ctx, image, node->next);
    // Rounded up to whole bytes: 17 pixels take (17 + 7) / 8 = 3 bytes. The 64-bit arithmetic
    // keeps the product with the height from overflowing before the limit is tested.
    const int64_t rowBytes = (int64_t(width) + 7) / 8;
    const int64_t bytes = rowBytes * height;
    if (bytes > (int64_t(1) << 31)) return E_limitcheck;
    if (!growBuffer(ctx, &t->bitmap, &t->bitmapSize, size_t(bytes))) return E_VMerror;
    if (!isPlainGray(image)) {
        const int64_t components = image->components;
        if (!growBuffer(ctx, &t->grayRow, &t->grayRowSize, size_t(width))) return E_VMerror;
        if (image->decode &&
            !growBuffer(ctx, &t->decodedRow, &t->decodedRowSize, size_t(width) * size_t(components) + 16))
            return E_VMerror;
    }
    // The buffer may hold the previous image, and threshData only sets bits. Rows that do not
    // arrive stay 0 and show the background.
    std::memset(t->bitmap, 0, size_t(bytes));
    if (const int e = colourCopy(ctx, &t->colour, t->colourHeld, image->colour)) {
        // After a failed copy there is nothing to release, and threshClose must not try.
        t->colourHeld = 0;
        return e;
    }
    t->colourHeld = 1;
    t->image = *image;
    t->image.colour = &t->colour;
    t->rowBytes = int32_t(rowBytes);
    t->firstRow = 0;
    t->lastRow = height - 1;
    const GsState* gs = gsCurrent(ctx);
    const PathObj* clip = gs->clip;
    // Narrows the rows to those that can show: the overlap of the clip's and the outline's
    // bounding boxes is taken back into image space. All four corners are mapped because under
    // rotation or skew any of them may give the lowest or highest row. With no outline or an
    // uninvertible matrix, all rows are kept.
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
                // An empty overlap gives an empty range: the rows are skipped and both replays
                // return at once, yet the image still counts as taken.
                t->firstRow = 1;
                t->lastRow = 0;
            } else if (std::isfinite(ymin) && std::isfinite(ymax)) {
                // One spare row is kept on either side against rounding. A mapped range of 10.4 to
                // 20.2 in a 100-row image gives rows 9 to 21.
                t->firstRow = std::max(t->firstRow, int32_t(std::max(-1.0f, std::floor(ymin) - 1)));
                t->lastRow = std::min(t->lastRow, int32_t(std::min(float(height), std::floor(ymax) + 1)));
            }
        }
    }
    // Set last, so an error return above leaves the flag clear.
    t->thresholding = 1;
    return 0;
}

// The row's samples as 8-bit gray: plain gray as it is, others through the
// Decode pairs and the rasteriser's conversion to the Gray separation.
int grayOf(VmContext* ctx, Thresh* t, const ImageRecord* image, const uint8_t** samples) {
    const int32_t width = t->image.width[0];
    const ImageRecord* im = &t->image;
    const int32_t components = im->components;
    // A row shorter than width times components is refused before any sample is read.
    if (int64_t(image->rowBytes) < int64_t(width) * components) return E_rangecheck;
    if (isPlainGray(im)) return 0;
    const uint8_t* in = *samples;
    if (im->decode) {
        const size_t count = size_t(width) * size_t(components);
        for (size_t i = 0; i < count; ++i) {
            // Samples are interleaved, so the remainder picks the component: with three
            // components, sample 7 uses pair 1.
            const size_t c = i % size_t(components);
            const float d0 = im->decode[2 * c], d1 = im->decode[2 * c + 1];
            float v = d0 + float(in[i]) / 255.0f * (d1 - d0);
            // std::clamp would let a NaN through, so values that are not finite become 0 first.
            v = std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f);
            t->decodedRow[i] = uint8_t(std::lround(v * 255.0f));
        }
        in = t->decodedRow;
    }
    int32_t status = 0;
    if (const int e = renderSamplesToSeparation(ctx, &status, in, im->colour, width, t->grayRow,
                                                nameSystem(ctx, SN_Gray), 2, 8))
        return e;
    // 1: the samples are the gray; -1: nothing painted, which is paper.
    if (status == 1) {
        *samples = in;
        return 0;
    }
    // 0xff reaches every threshold, 255 included, so these pixels get the foreground colour.
    if (status == -1) std::memset(t->grayRow, 0xff, size_t(width));
    *samples = t->grayRow;
    return 0;
}

int threshData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(node->priv);
    if (!t || !t->thresholding) return devForwardImageData(ctx, image, node->next);
    if (!image->hasData && !image->data) return 0;
    // Clamped before narrowing, or 300 would wrap to 44. A threshold of 0 sets every pixel.
    const uint8_t threshold = uint8_t(std::clamp(upInt(ctx, UPI_Threshold), 0, 255));
    const int32_t width = t->image.width[0];
    // A rowCount of 0 is taken as one row.
    for (int32_t k = 0; k < std::max(1, image->rowCount); ++k) {
        const int32_t row = image->firstRow + k;
        // Hidden rows are dropped before the costlier gray conversion.
        if (row < t->firstRow || row > t->lastRow) continue;
        if (row < 0 || row >= t->image.rows[0]) return E_rangecheck;
        const uint8_t* samples = image->data + size_t(k) * size_t(image->rowBytes);
        if (const int e = grayOf(ctx, t, image, &samples)) return e;
        uint8_t* out = t->bitmap + size_t(row) * size_t(t->rowBytes);
        for (int32_t x = 0; x < width; ++x)
            if (samples[x] >= threshold) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return 0;
}

// One stencil replay of the visible rows with the given colour.
int replay(VmContext* ctx, Thresh* t, DeviceNode* node, ColourRecord* colour, bool ones) {
    // threshEnd calls this twice: with ones set, every row is solid and paints the whole visible
    // area; otherwise the bitmap's set bits are painted.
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
    // Moves the image origin down by the skipped rows. With firstRow 9 and a matrix[3] of -1,
    // matrix[5] drops by 9, so row 9 lands where it would have in the full image.
    mask.matrix[4] += mask.matrix[2] * dy;
    mask.matrix[5] += mask.matrix[3] * dy;
    ColourRecord saved = gs->colour;
    // The current colour is swapped for the pass. No return lies between here and the line that
    // puts it back, so failures restore it too.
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
        // Rows are numbered from 0 to agree with the shortened height, while the bitmap is still
        // indexed by the original row.
        row.firstRow = k;
        row.rowCount = 1;
        row.hasData = 1;
        r = devForwardImageData(ctx, &row, node->next);
    }
    if (r == 0) r = devForwardImageEnd(ctx, node->next);
    memFree(ctx, allOnes);
    gs->colour = saved;
    // The replay runs in one go and cannot be resumed after pushed work, so such an answer becomes
    // an error. VM_NOTHANDLED from the start call skips the rows and counts as success.
    if (r == VM_PUSHED) return E_undefined;
    return r == VM_NOTHANDLED ? 0 : r;
}

int threshEnd(VmContext* ctx, DeviceNode* node) {
    auto* t = static_cast<Thresh*>(node->priv);
    if (!t || !t->thresholding) return devForwardImageEnd(ctx, node->next);
    t->thresholding = 0;
    // The order matters: the solid background goes down first and the foreground pixels over it. A
    // failed background pass skips the second, but the held colour is released either way.
    int e = replay(ctx, t, node, &t->background, true);
    if (e == 0) e = replay(ctx, t, node, &t->foreground, false);
    if (t->colourHeld) colourRelease(ctx, &t->colour);
    t->colourHeld = 0;
    return e;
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
    // The colorant hook is shared by the whole process and set once, while the two descriptors are
    // registered for each context passed in.
    std::call_once(once, [] { vmSubsystems().hostProcessColorant = domIsProcessColorant; });
    return devRegisterDescriptor(ctx, "MaskTrackDV", &kMaskTrack) == 0 &&
           devRegisterDescriptor(ctx, "ThreshDV", &kThresh) == 0;
}

int domMaskTrackDepth(DeviceNode* node) {
    // -1 means the node is not an open tracker, which keeps it apart from 0, a tracker outside any
    // marked node.
    if (!node || !node->desc || !node->desc->name || std::strcmp(node->desc->name, "MaskTrackDV") != 0) return -1;
    const auto* m = static_cast<const MaskTrack*>(node->priv);
    return m ? m->depth : -1;
}

}  // namespace KPL
