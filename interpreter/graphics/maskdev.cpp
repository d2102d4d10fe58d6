// "@mask": the image preparation puts it in front of a device that cannot
// paint an image with a separate stencil mask. It hands the device plain
// images only: the runs of a data row that the mask lets through (mode 1),
// or whole data rows under a clip built from the mask's runs (modes 2 to 4).
// It restores the clip and the current path it changed and leaves the chain
// at the image's end.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "devbits.h"
#include "gfxprivate.h"

namespace {

enum Mode { M_RUNS = 1, M_BANDS = 2, M_ROWS = 3, M_EQUAL = 4 };

// Rows the devices below get are at most this many bytes (sizes come from documents).
constexpr int64_t kMaxRowBytes = 0x7FFFFFFF;
// A clip built from mask rows holds at most this many segments.
constexpr int32_t kMaxClipSegments = 1 << 22;

struct MaskDev {
    int mode;
    int32_t factor;  // mode 1: data columns per mask column
    int32_t cols, rows, maskCols, maskRows, pixelBytes;
    PathObj* savedPath;  // modes 2 to 4
    float savedCp[2], savedStart[2];
    uint32_t savedCurPoint;
    uint8_t* row;  // modes 3 and 4: one data row, and what the devices below get
    size_t rowSize;
    uint8_t* lastMask;  // mode 1: the mask row the next data rows lie under
    size_t lastMaskSize;
    bool haveMask;
    bool lastMaskClear;  // lastMask is all zeros
    float imageMatrix[6];
    float maskMatrix[6];  // mask space to device space
    double rowScale;      // data rows per mask row
    ImageRecord copy;     // what the devices below get
    uint32_t marks;       // the colour's conversion marks at image begin
    int32_t counter;      // row of the current band
    bool active;
    bool nothing;    // the current band paints nothing
    bool bandOpen;   // the devices below took the current band
    bool clipOpen;   // a clip save of this device is open
    bool rowPending; // mode 3: a data row is buffered
};

MaskDev* stateOf(DeviceNode* n) { return static_cast<MaskDev*>(n->priv); }

int okOr(int r) { return r == VM_NOTHANDLED ? 0 : r; }

// The converters inserted for a band leave at its end; the next band's
// preparation must see the colour as it came.
void resetMarks(MaskDev* s) {
    if (s->copy.colour) s->copy.colour->conversionMarks = s->marks;
}

void freeBuffers(VmContext* ctx, MaskDev* s) {
    memFree(ctx, s->row);
    s->row = nullptr;
    s->rowSize = 0;
    memFree(ctx, s->lastMask);
    s->lastMask = nullptr;
    s->lastMaskSize = 0;
    if (s->copy.outline) pathRelease(ctx, s->copy.outline);
    s->copy.outline = nullptr;
    if (s->savedPath) pathRelease(ctx, s->savedPath);
    s->savedPath = nullptr;
}

void transform(const float* m, double x, double y, float* out) {
    out[0] = float(m[0] * x + m[2] * y + m[4]);
    out[1] = float(m[1] * x + m[3] * y + m[5]);
}

// Visible mask columns a row of maskBytes bytes really holds.
int32_t maskWidth(const MaskDev* s, int32_t maskBytes) {
    const int64_t bits = int64_t(maskBytes) * 8;
    return bits < s->maskCols ? int32_t(bits) : s->maskCols;
}

// Appends the runs of mask row r as device-space rectangles to the current path.
int maskRowToPath(VmContext* ctx, MaskDev* s, const uint8_t* mask, int32_t maskBytes, int32_t r) {
    const int32_t width = maskWidth(s, maskBytes);
    int32_t start = 0, at = 0;
    while (maskFindNextRun(mask, &start, &at, 1, width)) {
        if (gsCurrent(ctx)->path->count > kMaxClipSegments) return E_limitcheck;
        float p[4][2];
        transform(s->maskMatrix, start, r, p[0]);
        transform(s->maskMatrix, at, r, p[1]);
        transform(s->maskMatrix, at, double(r) + 1, p[2]);
        transform(s->maskMatrix, start, double(r) + 1, p[3]);
        if (int e = pathMoveToDevice(ctx, p[0][0], p[0][1])) return e;
        for (int k = 1; k < 4; ++k)
            if (int e = pathLineToDevice(ctx, p[k][0], p[k][1])) return e;
        if (int e = pathClosePath(ctx)) return e;
    }
    return 0;
}

// Fills the masked-out pixels of the row from their visible neighbours, so
// that resampling at the clip's edges does not pull masked-out colours in.
void maskFillGaps(const MaskDev* s, uint8_t* row, int32_t pixels, const uint8_t* mask, int32_t maskBytes) {
    const int32_t width = std::min(maskWidth(s, maskBytes), pixels);
    const size_t P = size_t(s->pixelBytes);
    auto copyPixel = [&](int32_t to, int32_t from) { std::memcpy(row + size_t(to) * P, row + size_t(from) * P, P); };
    int32_t start = 0, at = 0;
    if (!maskFindNextRun(mask, &start, &at, 1, width)) return;
    for (int32_t x = 0; x < start; ++x) copyPixel(x, start);
    int32_t lastEnd = at;
    while (maskFindNextRun(mask, &start, &at, 1, width)) {
        const int32_t L = lastEnd - 1, R = start;
        const int32_t m = int32_t((int64_t(L) + R) / 2);
        for (int32_t x = L + 1; x < m; ++x) copyPixel(x, L);
        for (int32_t x = m; x < R; ++x) copyPixel(x, R);
        lastEnd = at;
    }
    for (int32_t x = lastEnd; x < width; ++x) copyPixel(x, lastEnd - 1);
}

// Starts a clip save and a new path for the mask rows that follow.
int openRowClip(VmContext* ctx, MaskDev* s) {
    if (int e = clipSave(ctx)) return e;
    s->clipOpen = true;
    return gsNewPath(ctx);
}

// Intersects the clip with the current path (the mask's rectangles) and sends it down.
int clipToCurrentPath(VmContext* ctx, DeviceNode* node) {
    PathObj* p = gsCurrent(ctx)->path;
    if (int e = pathComputeShape(ctx, p)) return e;
    const int e = clipIntersectPath(ctx, p, 0);
    if (e && e != VM_NOTHANDLED) return e;
    return okOr(devForwardClipPath(ctx, p, 0, node->next));
}

int closeRowClip(VmContext* ctx, MaskDev* s, DeviceNode* node) {
    if (!s->clipOpen) return 0;
    s->clipOpen = false;
    return clipRestoreFrom(ctx, node->next);
}

// Mode 3: paints the buffered data row under the union of its mask rows.
int maskFlushRow(VmContext* ctx, MaskDev* s, DeviceNode* node) {
    s->rowPending = false;
    int r = 0;
    // Mask rows that let nothing through paint nothing (and send no clip).
    if (gsCurrent(ctx)->stateFlags & SF_CURPOINT) {
        r = clipToCurrentPath(ctx, node);
        if (!r) {
            ImageRecord& c = s->copy;
            c.rows[0] = 1;
            c.outline = pathFromIntRect(ctx, c.matrix, 0, 0, s->cols, 1);
            if (!c.outline) r = E_VMerror;
            if (!r) {
                resetMarks(s);
                int b = devForwardImageBegin(ctx, &c, node->next);
                if (b == 0) {
                    c.data = s->row;
                    c.rowBytes = int32_t(s->rowSize);
                    c.firstRow = 0;
                    c.rowCount = 1;
                    c.hasData = 1;
                    b = okOr(devForwardImageData(ctx, &c, node->next));
                    const int e = okOr(devForwardImageEnd(ctx, node->next));
                    if (!b) b = e;
                } else if (b == VM_NOTHANDLED) {
                    b = 0;
                }
                r = b;
            }
            if (c.outline) pathRelease(ctx, c.outline);
            c.outline = nullptr;
        }
    }
    const int e = closeRowClip(ctx, s, node);
    return r ? r : e;
}

int maskOpen(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<MaskDev*>(memAllocZero(ctx, sizeof(MaskDev)));
    if (!s) return E_VMerror;
    node->priv = s;
    // Takes 16-bit samples exactly when the device below does.
    const uint32_t below = node->next && node->next->desc ? node->next->desc->flags : 0;
    node->desc->flags = (node->desc->flags & ~uint32_t(DEV_DEPTH_AWARE)) | (below & DEV_DEPTH_AWARE);
    return 0;
}

int maskClose(VmContext* ctx, DeviceNode* node) {
    if (MaskDev* s = stateOf(node)) freeBuffers(ctx, s);
    return 0;
}

int maskImageBeginStep(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    MaskDev* s = stateOf(node);
    if (!s) return E_VMerror;
    if (s->active) return E_undefined;  // an image is already passing through
    const int32_t c = image->width[0], d = image->rows[0], a = image->width[1], b = image->rows[1];
    if (c < 0 || d < 0 || a < 0 || b < 0 || image->components <= 0 || image->components > 64) return E_rangecheck;
    s->cols = c;
    s->rows = d;
    s->maskCols = a;
    s->maskRows = b;
    s->pixelBytes = image->components * (image->bitsPerComponent > 8 ? 2 : 1);
    s->copy = *image;
    ImageRecord& k = s->copy;
    k.kind = 1;
    k.replayKey = 0;  // the rows it hands on are its own (runs, rows under clips)
    k.width[1] = k.rows[1] = 0;
    k.maskData = nullptr;
    k.maskRowBytes = 0;
    k.maskRow = 0;
    k.hasMask = 0;
    k.hasData = 1;
    k.colourKey = nullptr;
    k.colourKeyRange = nullptr;
    if (k.outline) pathRetain(k.outline);
    s->marks = image->colour ? image->colour->conversionMarks : 0;
    s->nothing = s->bandOpen = s->clipOpen = s->rowPending = s->haveMask = s->lastMaskClear = false;
    s->counter = 0;
    std::memcpy(s->imageMatrix, image->matrix, sizeof s->imageMatrix);
    const bool raster = node->next && (node->next->flags & DEV_RASTER);
    if (a && b && raster && d >= b && d % b == 0 && c >= a && c % a == 0) {
        s->mode = M_RUNS;
        s->factor = c / a;
        s->lastMaskSize = (size_t(a) + 7) / 8;
        s->lastMask = static_cast<uint8_t*>(memAllocZero(ctx, s->lastMaskSize));
        if (!s->lastMask) {
            freeBuffers(ctx, s);
            return E_VMerror;
        }
        s->active = true;
        const int r = devForwardImageBegin(ctx, &k, node->next);
        if (r == VM_NOTHANDLED || image->paintsNothing || k.paintsNothing) {
            k.paintsNothing = 1;
            image->paintsNothing = 1;
            devRemoveNode(ctx, node);
            return r == VM_NOTHANDLED ? 0 : r;
        }
        if (r && r != VM_PUSHED) devRemoveNode(ctx, node);  // no image end will come
        return r;
    }
    // Mask space to device space; a mask without columns or rows has none.
    std::memcpy(s->maskMatrix, image->matrix, sizeof s->maskMatrix);
    s->rowScale = b ? double(d) / b : 0;
    if (a) {
        s->maskMatrix[0] = float(s->maskMatrix[0] * (double(c) / a));
        s->maskMatrix[1] = float(s->maskMatrix[1] * (double(c) / a));
    }
    if (b) {
        s->maskMatrix[2] = float(s->maskMatrix[2] * s->rowScale);
        s->maskMatrix[3] = float(s->maskMatrix[3] * s->rowScale);
    }
    s->mode = (a == c && b == d) ? M_EQUAL : d < b ? M_ROWS : M_BANDS;
    if (s->mode != M_BANDS) {
        const int64_t bytes = int64_t(c) * s->pixelBytes;
        if (bytes > kMaxRowBytes) {
            freeBuffers(ctx, s);
            return E_limitcheck;
        }
        s->rowSize = size_t(bytes);
        s->row = static_cast<uint8_t*>(memAllocZero(ctx, s->rowSize ? s->rowSize : 1));
        if (!s->row) {
            freeBuffers(ctx, s);
            return E_VMerror;
        }
        k.data = s->row;
    }
    GsState* gs = gsCurrent(ctx);
    s->savedPath = gs->path;
    pathRetain(s->savedPath);
    std::memcpy(s->savedCp, gs->cp, sizeof s->savedCp);
    std::memcpy(s->savedStart, gs->start, sizeof s->savedStart);
    s->savedCurPoint = gs->stateFlags & SF_CURPOINT;
    s->active = true;
    return 0;
}

// A begin that fails leaves the chain: no image end will come for it.
int maskImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    DeviceDescriptor* own = node->desc;
    const int e = maskImageBeginStep(ctx, r, node);
    if (e && e != VM_PUSHED && node->desc == own) devRemoveNode(ctx, node);
    return e;
}

// The columns of mask run [start, at) in the data row and where its row starts (m[4], m[5]).
bool runOf(const MaskDev* s, int32_t start, int32_t at, int64_t available, int64_t* col, int64_t* n, float* m) {
    *col = int64_t(start) * s->factor;
    *n = std::min(int64_t(at - start) * s->factor, available - *col);
    if (*n <= 0) return false;
    m[4] = float(s->imageMatrix[4] + *col * s->imageMatrix[0]);
    m[5] = float(s->imageMatrix[5] + *col * s->imageMatrix[1]);
    return true;
}

// Mode 1: the runs of the mask row, each as a narrower row of its own.
int runsData(VmContext* ctx, MaskDev* s, ImageRecord* image, DeviceNode* node) {
    if (image->hasMask && image->maskData && image->maskRowBytes > 0) {
        // A row the display list zeroed (it cannot reach the clip) is not copied again, nor searched.
        if (!image->maskOutside || !s->lastMaskClear) {
            std::memset(s->lastMask, 0, s->lastMaskSize);
            if (!image->maskOutside)
                std::memcpy(s->lastMask, image->maskData, std::min(s->lastMaskSize, size_t(image->maskRowBytes)));
        }
        s->lastMaskClear = image->maskOutside != 0;
        s->haveMask = true;
    }
    if (!image->hasData || !image->data || !s->haveMask || s->lastMaskClear) return 0;
    ImageRecord& k = s->copy;
    const int64_t available = image->rowBytes > 0 ? image->rowBytes / s->pixelBytes : 0;
    int32_t start = 0, at = 0;
    int r = 0;
    while (!r && maskFindNextRun(s->lastMask, &start, &at, 1, s->maskCols)) {
        int64_t col, n;
        if (!runOf(s, start, at, available, &col, &n, k.matrix)) break;
        k.data = image->data + col * s->pixelBytes;
        k.rowBytes = int32_t(n * s->pixelBytes);
        k.width[0] = int32_t(n);
        k.firstRow = image->firstRow;
        k.rowCount = image->rowCount;
        k.hasData = 1;
        r = okOr(devForwardImageData(ctx, &k, node->next));
    }
    k.width[0] = s->cols;
    k.matrix[4] = s->imageMatrix[4];
    k.matrix[5] = s->imageMatrix[5];
    return r;
}

// Copies the delivered data row into the row buffer (zeros where it is short).
void bufferRow(MaskDev* s, const ImageRecord* image) {
    const size_t n = image->rowBytes > 0 ? std::min(s->rowSize, size_t(image->rowBytes)) : 0;
    if (n) std::memcpy(s->row, image->data, n);
    if (n < s->rowSize) std::memset(s->row + n, 0, s->rowSize - n);
}

// Modes 2 and 4: a band of data rows under each mask row.
int bandsData(VmContext* ctx, MaskDev* s, ImageRecord* image, DeviceNode* node) {
    ImageRecord& k = s->copy;
    if (image->hasMask && image->maskData) {
        if (s->bandOpen) {
            s->bandOpen = false;
            if (int e = okOr(devForwardImageEnd(ctx, node->next))) return e;
        }
        if (int e = closeRowClip(ctx, s, node)) return e;
        s->nothing = true;
        const int32_t r = image->maskRow;
        if (r < 0 || r >= s->maskRows) return 0;
        if (int e = openRowClip(ctx, s)) return e;
        if (int e = maskRowToPath(ctx, s, image->maskData, image->maskRowBytes, r)) return e;
        if (!(gsCurrent(ctx)->stateFlags & SF_CURPOINT)) return 0;  // the row lets nothing through
        if (int e = clipToCurrentPath(ctx, node)) return e;
        const int64_t d0 = int64_t(std::floor(r * s->rowScale));
        const int64_t d1 = std::min<int64_t>(int64_t(std::ceil((double(r) + 1) * s->rowScale)), s->rows);
        k.rows[0] = int32_t(std::max<int64_t>(d1 - d0, 0));
        s->counter = 0;
        k.matrix[4] = float(d0 * s->imageMatrix[2] + s->imageMatrix[4]);
        k.matrix[5] = float(d0 * s->imageMatrix[3] + s->imageMatrix[5]);
        resetMarks(s);
        const int b = devForwardImageBegin(ctx, &k, node->next);
        if (b == VM_NOTHANDLED) return 0;
        if (b && b != VM_PUSHED) return b;
        s->nothing = false;
        s->bandOpen = true;
    }
    if (!image->hasData || !image->data) return 0;
    if (s->mode == M_EQUAL && image->hasMask && image->maskData) {
        bufferRow(s, image);
        maskFillGaps(s, s->row, s->cols, image->maskData, image->maskRowBytes);
        k.data = s->row;
        k.rowBytes = int32_t(s->rowSize);
    } else {
        k.data = image->data;
        k.rowBytes = image->rowBytes;
    }
    k.firstRow = s->counter++;
    k.rowCount = image->rowCount;
    k.hasData = 1;
    if (s->nothing) return 0;
    return okOr(devForwardImageData(ctx, &k, node->next));
}

// Mode 3: each data row collects the mask rows that fall into it.
int rowsData(VmContext* ctx, MaskDev* s, ImageRecord* image, DeviceNode* node) {
    ImageRecord& k = s->copy;
    if (image->hasData && image->data) {
        if (s->rowPending) {
            if (int e = maskFlushRow(ctx, s, node)) return e;
        } else if (k.outline) {
            pathRelease(ctx, k.outline);
            k.outline = nullptr;
        }
        bufferRow(s, image);
        const double row = image->firstRow;
        k.matrix[4] = float(row * s->imageMatrix[2] + s->imageMatrix[4]);
        k.matrix[5] = float(row * s->imageMatrix[3] + s->imageMatrix[5]);
        if (int e = openRowClip(ctx, s)) return e;
        s->rowPending = true;
    }
    if (s->rowPending && image->hasMask && image->maskData && image->maskRow >= 0 && image->maskRow < s->maskRows)
        return maskRowToPath(ctx, s, image->maskData, image->maskRowBytes, image->maskRow);
    return 0;
}

int maskImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    MaskDev* s = stateOf(node);
    if (!s || !s->active) return E_undefined;
    switch (s->mode) {
    case M_RUNS: return runsData(ctx, s, image, node);
    case M_BANDS:
    case M_EQUAL: return bandsData(ctx, s, image, node);
    case M_ROWS: return rowsData(ctx, s, image, node);
    default: return E_rangecheck;
    }
}

int maskImageEnd(VmContext* ctx, DeviceNode* node) {
    MaskDev* s = stateOf(node);
    if (!s || !s->active) {
        devRemoveNode(ctx, node);
        return 0;
    }
    int r = 0;
    if (s->mode == M_ROWS) {
        if (s->rowPending) r = maskFlushRow(ctx, s, node);
        resetMarks(s);
    } else if (s->mode == M_RUNS || s->bandOpen) {
        s->bandOpen = false;
        r = okOr(devForwardImageEnd(ctx, node->next));
    }
    const int e = closeRowClip(ctx, s, node);
    if (!r) r = e;
    if (s->savedPath) {
        GsState* gs = gsCurrent(ctx);
        PathObj* built = gs->path;
        gs->path = s->savedPath;
        s->savedPath = nullptr;
        pathRelease(ctx, built);
        std::memcpy(gs->cp, s->savedCp, sizeof s->savedCp);
        std::memcpy(gs->start, s->savedStart, sizeof s->savedStart);
        gs->stateFlags = (gs->stateFlags & ~uint32_t(SF_CURPOINT)) | s->savedCurPoint;
    }
    s->active = false;
    devRemoveNode(ctx, node);
    return r;
}

}  // namespace

bool maskPassesRuns(DeviceNode* node) {
    const MaskDev* s = node ? stateOf(node) : nullptr;
    return s && s->active && s->mode == M_RUNS && s->factor == 1 && s->cols == s->maskCols && s->rows == s->maskRows;
}

int maskEachRun(DeviceNode* node, const uint8_t* mask, int32_t maskBytes,
                int (*run)(void* user, int32_t col, int32_t count, const float* matrix), void* user) {
    if (!maskPassesRuns(node) || !mask || maskBytes < 0 || size_t(maskBytes) < stateOf(node)->lastMaskSize)
        return E_rangecheck;
    const MaskDev* s = stateOf(node);
    int32_t start = 0, at = 0;
    float m[6];
    std::memcpy(m, s->imageMatrix, sizeof m);
    int r = 0;
    while (!r && maskFindNextRun(mask, &start, &at, 1, s->maskCols)) {
        int64_t col, n;
        if (!runOf(s, start, at, s->cols, &col, &n, m)) break;
        r = run(user, int32_t(col), int32_t(n), m);
    }
    return r;
}

namespace {

DeviceDescriptor makeMask() {
    DeviceDescriptor d{};
    d.name = "@mask";
    d.flags = DEV_DEPTH_AWARE;
    d.open = maskOpen;
    d.close = maskClose;
    d.imageBegin = maskImageBegin;
    d.imageData = maskImageData;
    d.imageEnd = maskImageEnd;
    return d;
}

}  // namespace

const DeviceDescriptor kDevMask = makeMask();
