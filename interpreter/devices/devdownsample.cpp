// "@downsample": an image carrying many more samples than the device shows
// is reduced before the devices below handle it. Subsample keeps the source
// rows that start a new device row and, across, the sample the device would
// show in each column, by the image's position and direction, so that the
// reduced image looks as the whole one would; a mask of the image's size
// keeps the image's rows and columns, other masks go by their own position
// down the rows and a bit walk across. Average: every output sample is the
// mean of the source samples under it, each weighted by the part of it
// covered (16.16 fixed point); its masks keep the row under each output
// row's centre and move the ends of its runs by the ratio, image masks too.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "colour.h"
#include "devbits.h"
#include "devices.h"
#include "devprivate.h"

namespace {

enum { SLOT_COLOR, SLOT_GRAY, SLOT_MONO };

// Calls one step of an image with a separate mask may send: a row the full
// slots push out, and the two image and three mask rows held.
constexpr int kOutbox = 6;

struct Downsample {
    bool pass;
    bool stencil;
    bool haveColour;
    ColourRecord colour;
    ImageRecord out;       // the reduced image the devices below get
    int32_t* keptCols;     // Subsample: the source column of each output column
    int32_t* keptRows;     // and the source row of each output row, increasing
    int32_t keptCount;     // rows in keptRows
    int32_t W, H, W2, H2;  // source and output sizes (bits for a stencil)
    int32_t pixel;         // bytes a pixel (0 for a stencil)
    int64_t special;       // the stencil row sent when it shrinks below a row, or -1
    float A[6];            // the source in rows along x: its rows and columns on the device
    double maskPos;        // Subsample: where the next reduced mask row falls, in source mask rows
    double maskStep;       // source mask rows an output one
    double maskRho;        // output mask bits a source bit
    uint8_t* row;
    size_t rowSize;
    int32_t sent;
    // Average: the source row's horizontal means (16.16) and the output row's sum of them times their weights.
    bool average;
    int32_t bytes;         // 1 or 2 a sample
    int32_t n;             // samples a pixel
    int64_t* hrow;
    __int128* vacc;
    int64_t weight;        // of the source rows in vacc, 16.16
    int64_t taken;         // source rows seen
    // Subsample of an image with a mask of its own size: the reduced mask row.
    bool masked;
    uint8_t* mrow;
    size_t mrowSize;
    int32_t sentMask;
    // A mask reduced on its own: a separate one of another size (or under
    // Average), or an image mask under Average (its rows are the data rows).
    bool maskOwn;
    bool maskRuns;   // run ends scaled (Average), else the bit under each centre
    bool keepImage;  // the image's rows go down as they come
    int32_t MW, MH, MW2, MH2;
    // The image as it came to the begin: the converters above put their
    // colour and depth into the caller's record only for the call, and the
    // set-up runs later, in its own frame.
    ImageRecord src;
    ImageRecord* live;  // the caller's record, told when the devices below take nothing
    // Subsample: each worker slot sends its rows through its own record,
    // row buffers and colour copy, so that slots running at once share no
    // record they write.
    uint32_t slots;
    ImageRecord* slotRecords;
    ColourRecord* slotColours;
    uint8_t* slotRows;
    uint8_t* slotMaskRows;
    // Subsample: the reduced image's outline, its shape the source's outline
    // within the clip.
    PathObj* clip;
    // An image with a separate mask: the calls below carry the rows in the
    // interleave of the output heights, as the devices below count them; a
    // selected (Average: completed) row waits in a slot until the
    // interleave names its kind.
    bool interleave;
    int64_t ie;              // the interleave accumulator
    int kinds;               // of the next call: 1 image, 2 mask (0: not yet decided)
    int32_t maskOut;         // mask rows the devices below get: MH2, or MH as it is
    int32_t heldImages, heldMasks;
    int32_t heldImageRow[2], heldMaskRow[3];
    uint8_t* heldImage;      // two image rows of rowSize
    uint8_t* heldMask;       // three mask rows of heldMaskSize
    uint8_t* outbox;         // each slot's calls of one step, with their rows
    size_t heldMaskSize;
    int32_t outImages, outMasks;  // rows sent below
    int32_t imagesSeen, masksSeen;  // rows selected
    int32_t imagesTotal;     // image rows that will be selected
    int32_t sourceMasks;     // source mask rows seen
    int32_t lock;            // rows of several slots go through the slots one at a time
};

Downsample* stateOf(DeviceNode* n) { return static_cast<Downsample*>(n->priv); }

void freeAll(VmContext* ctx, Downsample* s) {
    memFree(ctx, s->keptCols);
    s->keptCols = nullptr;
    memFree(ctx, s->keptRows);
    s->keptRows = nullptr;
    memFree(ctx, s->row);
    s->row = nullptr;
    memFree(ctx, s->mrow);
    s->mrow = nullptr;
    memFree(ctx, s->hrow);
    s->hrow = nullptr;
    memFree(ctx, s->vacc);
    s->vacc = nullptr;
    memFree(ctx, s->slotRecords);
    s->slotRecords = nullptr;
    memFree(ctx, s->slotColours);
    s->slotColours = nullptr;
    memFree(ctx, s->slotRows);
    s->slotRows = nullptr;
    memFree(ctx, s->slotMaskRows);
    s->slotMaskRows = nullptr;
    memFree(ctx, s->heldImage);
    s->heldImage = nullptr;
    memFree(ctx, s->heldMask);
    s->heldMask = nullptr;
    memFree(ctx, s->outbox);
    s->outbox = nullptr;
    if (s->clip) pathRelease(ctx, s->clip);
    s->clip = nullptr;
    if (s->haveColour) colourRelease(ctx, &s->colour);
    s->haveColour = false;
}

int64_t roundHalfAway(double v) { return int64_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// Width and height of the rectangle's pixels under the matrix (1 x 1 when it has none).
void footprint(VmContext* ctx, const float* m, int32_t w, int32_t h, int64_t* f, int64_t* g) {
    *f = *g = 1;
    float copy[6];
    std::memcpy(copy, m, sizeof copy);
    PathObj* p = pathFromIntRectSnapMatrix(ctx, copy, 0, 0, w, h);
    if (!p) return;
    const VmValue v = shapeFromPath(ctx, p, 0, kScanNoClip);
    pathRelease(ctx, p);
    if (vmIsCode(v) || !v) return;
    ShapeObj* sh = shapeOf(v);
    if (sh->bandCount > 0) {
        shapeComputeBounds(sh);
        *f = int64_t(sh->xmax) - sh->xmin;
        *g = int64_t(sh->ymax) - sh->ymin;
        if (*f < 1) *f = 1;
        if (*g < 1) *g = 1;
    }
    shapeReleaseRef(ctx, sh);
}

// The row test of the count: row i starts a new device row under A.
bool startsDeviceRow(const float* A, int64_t i) {
    double p = std::floor(double(i) * A[3] + A[5] + 0.4995), q = std::floor(double(i + 1) * A[3] + A[5] + 0.4995);
    if (A[3] <= 0) std::swap(p, q);
    return p < q;
}

bool bitOf(const uint8_t* row, int64_t i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }

// The source samples kept along one axis: `length` samples, each `step`
// device pixels from `origin`, reduced to `count` that the reduced image
// spreads over the same extent. Each output sample takes the source sample
// that the device would have shown at the first device pixel the output
// sample is shown at, else the one under its middle; so the device shows of
// the reduced image what it would have shown of the whole one. A device
// pixel shows the sample under its centre moved on by `offset` (rows: the
// row count's 0.0005), and the first column of a row its first sample
// (`firstKept`). Without device axes (`centres` false) every output takes
// the sample under its middle. `increasing` makes the choice strictly
// increasing, as rows arriving one by one need.
void keptSamples(double step, double origin, bool centres, double offset, bool firstKept, int64_t length,
                 int64_t count, bool increasing, int32_t* out) {
    const double span = step * double(length) / double(count), top = double(length - 1);
    for (int64_t k = 0; k < count; ++k) {
        double at = (double(k) + 0.5) * double(length) / double(count);
        if (centres) {
            const double a = origin + double(k) * span, b = a + span, lo = std::min(a, b), hi = std::max(a, b);
            const double c = std::ceil(lo - offset) + offset;
            if (c < hi) at = (c - origin) / step;
            if (k == 0 && firstKept) at = 0;
        }
        double i = std::floor(at);
        if (!(i >= 0)) i = 0;
        if (i > top) i = top;
        out[k] = int32_t(i);
    }
    if (!increasing) return;
    for (int64_t k = 1; k < count; ++k) out[k] = std::max(out[k], out[k - 1] + 1);
    for (int64_t k = count - 1; k >= 0; --k) out[k] = int32_t(std::min<int64_t>(out[k], length - count + k));
}

// A mask row of mw bits reduced by rho (< 1): output bit j is source bit i;
// i moves on one bit, g drops by 1 - rho and, while it is negative and bits
// remain, i moves on and g gains rho. At most `limit` output bits.
void downsampleSubsampleMaskRow(const uint8_t* in, int64_t have, int64_t mw, double rho, int64_t limit, uint8_t* out) {
    const int64_t bits = std::min(mw, have * 8);
    if (!(rho < 1)) {
        for (int64_t j = 0; j < std::min(bits, limit); ++j)
            if (bitOf(in, j)) bitsSetRun(out, int32_t(j), int32_t(j + 1), 1);
        return;
    }
    const int64_t width = std::min<int64_t>(roundHalfAway(rho * double(mw)), limit);
    double g = rho;
    int64_t i = 0;
    for (int64_t j = 0; j < width && i < bits; ++j) {
        if (bitOf(in, i)) bitsSetRun(out, int32_t(j), int32_t(j + 1), 1);
        ++i;
        g -= 1 - rho;
        while (g < 0 && i < bits) {
            ++i;
            g += rho;
        }
    }
}

// One row reduced across: the kept columns' pixels.
void subsampleRow(const Downsample* s, const uint8_t* in, int64_t have, uint8_t* out) {
    const int64_t pixels = s->stencil ? have * 8 : have / std::max(1, s->pixel);
    for (int64_t j = 0; j < s->W2; ++j) {
        const int64_t i = s->keptCols[j];
        if (i < 0 || i >= pixels) continue;
        if (s->stencil)
            bitsSetRun(out, int32_t(j), int32_t(j + 1), bitOf(in, i));
        else
            std::memcpy(out + j * s->pixel, in + i * s->pixel, size_t(s->pixel));
    }
}

// The kinds of the next call below (1 image, 2 mask) when a rows and b mask
// rows go down in all: both when they are as many, else spread evenly, the
// accumulator e carrying the remainder from call to call.
int interleaveKinds(int64_t a, int64_t b, int64_t* e) {
    if (a == b) return 3;
    if (b < a) {
        if (b == 0) return 1;
        if (a == b + *e) {
            *e = 0;
            return 3;
        }
        if (a < b + *e) {
            *e -= a;
            return 2;
        }
        *e += b;
        return 1;
    }
    if (a == 0) return 2;
    if (a + *e == b) {
        *e = 0;
        return 3;
    }
    if (b < a + *e) {
        *e -= b;
        return 1;
    }
    *e += a;
    return 2;
}

struct HeldLock {
    int32_t* l;
    explicit HeldLock(int32_t* at) : l(at) {
        while (__atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
    }
    ~HeldLock() { __atomic_store_n(l, 0, __ATOMIC_RELEASE); }
};

// The calls one step decides, kept in the slot's own rows: they go down
// after the lock is let go, as the devices below may wait for the blocks of
// other slots, which wait for the lock.
struct OutCall {
    bool image, mask;
    int32_t row, maskRow;
};
struct Outbox {
    OutCall calls[kOutbox];
    int count;
    uint8_t* rows;  // kOutbox image rows of rowSize, then kOutbox mask rows of heldMaskSize
};

Outbox outboxOf(Downsample* s, uint32_t slot) {
    Outbox o{};
    o.rows = s->outbox + size_t(slot) * kOutbox * (s->rowSize + s->heldMaskSize);
    return o;
}

// Moves the first held image row and/or mask row into the outbox as one call.
void takeHeld(Downsample* s, Outbox& o, bool image, bool mask) {
    if (o.count >= kOutbox || (!image && !mask)) return;
    OutCall& c = o.calls[o.count];
    c = OutCall{image, mask, image ? s->heldImageRow[0] : 0, mask ? s->heldMaskRow[0] : 0};
    uint8_t* imageAt = o.rows + size_t(o.count) * s->rowSize;
    uint8_t* maskAt = o.rows + kOutbox * s->rowSize + size_t(o.count) * s->heldMaskSize;
    ++o.count;
    if (image) {
        std::memcpy(imageAt, s->heldImage, s->rowSize);
        ++s->outImages;
        if (--s->heldImages > 0) {
            std::memmove(s->heldImage, s->heldImage + s->rowSize, s->rowSize);
            s->heldImageRow[0] = s->heldImageRow[1];
        }
    }
    if (mask) {
        std::memcpy(maskAt, s->heldMask, s->heldMaskSize);
        ++s->outMasks;
        if (--s->heldMasks > 0) {
            std::memmove(s->heldMask, s->heldMask + s->heldMaskSize, size_t(s->heldMasks) * s->heldMaskSize);
            std::memmove(s->heldMaskRow, s->heldMaskRow + 1, size_t(s->heldMasks) * sizeof(int32_t));
        }
    }
}

// Takes the held rows the interleave names, in its order, while they are
// there; a kind with all its rows out (or none more to come) is not waited
// for, the other's rows go alone. At the end (`last`) every held row goes.
void emitHeld(Downsample* s, Outbox& o, bool last) {
    const int64_t a = s->H2, m = s->maskOut;
    const bool imagesDone = s->imagesSeen >= s->imagesTotal, masksDone = s->masksSeen >= m || s->sourceMasks >= s->MH;
    while (o.count < kOutbox && (s->heldImages || s->heldMasks)) {
        const bool moreImages = s->outImages < a && (s->heldImages || (!imagesDone && !last));
        const bool moreMasks = s->outMasks < m && (s->heldMasks || (!masksDone && !last));
        if (!moreImages || !moreMasks) {
            // One kind is over: the other's held rows go down as they are.
            takeHeld(s, o, s->heldImages > 0, s->heldMasks > 0);
            continue;
        }
        if (!s->kinds) s->kinds = interleaveKinds(a, m, &s->ie);
        const bool wantImage = s->kinds & 1, wantMask = s->kinds & 2;
        if ((wantImage && !s->heldImages) || (wantMask && !s->heldMasks)) return;
        takeHeld(s, o, wantImage, wantMask);
        s->kinds = 0;
    }
}

// Holds a selected mask row (reduced into its slot by `fill`, or the source
// row as it came) and lets the interleave send what it can.
template <class Fill>
void holdMaskRow(Downsample* s, Outbox& o, const uint8_t* source, int32_t sourceBytes, int32_t sourceRow, Fill fill) {
    // Slots full (rows arriving out of the interleave): the first goes down alone.
    if (s->heldMasks == 3) takeHeld(s, o, false, true);
    uint8_t* at = s->heldMask + size_t(s->heldMasks) * s->heldMaskSize;
    std::memset(at, 0, s->heldMaskSize);
    if (s->maskOwn)
        fill(at);
    else
        std::memcpy(at, source, std::min(size_t(sourceBytes), s->heldMaskSize));
    s->heldMaskRow[s->heldMasks++] = s->maskOwn ? s->masksSeen : sourceRow;
    ++s->masksSeen;
    emitHeld(s, o, false);
}

// Sends the outbox's calls on b.
int sendOutbox(VmContext* ctx, Downsample* s, DeviceNode* node, ImageRecord& b, Outbox& o) {
    int e = 0;
    for (int k = 0; k < o.count && !e; ++k) {
        const OutCall& c = o.calls[k];
        b.hasData = c.image;
        b.data = c.image ? o.rows + size_t(k) * s->rowSize : nullptr;
        b.rowBytes = c.image ? int32_t(s->rowSize) : 0;
        b.firstRow = c.image ? c.row : 0;
        b.rowCount = c.image ? 1 : 0;
        b.hasMask = c.mask;
        b.maskData = c.mask ? o.rows + kOutbox * s->rowSize + size_t(k) * s->heldMaskSize : nullptr;
        b.maskRowBytes = c.mask ? int32_t(s->heldMaskSize) : 0;
        b.maskRow = c.mask ? c.maskRow : 0;
        e = devForwardImageData(ctx, &b, node->next);
        if (e == VM_NOTHANDLED) e = 0;
    }
    o.count = 0;
    return e;
}

int64_t sampleAt(const Downsample* s, const uint8_t* row, int64_t i) {
    if (s->bytes == 2) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    return row[i];
}

// Edge k of W2 equal spans over W source units, in 16.16.
int64_t spanEdge(int64_t k, int64_t W, int64_t W2) { return int64_t((__int128(k) * W << 16) / W2); }

// The horizontal means of one source row (of `have` bytes) into hrow.
void averageRowAcross(Downsample* s, const uint8_t* in, int64_t have) {
    const int64_t W = s->W, W2 = s->W2, n = s->n;
    const int64_t pixels = std::min<int64_t>(W, have / s->pixel);
    for (int64_t j = 0; j < W2; ++j) {
        const int64_t a = spanEdge(j, W, W2), b = spanEdge(j + 1, W, W2);
        for (int64_t c = 0; c < n; ++c) {
            __int128 acc = 0;
            for (int64_t k = a >> 16; (k << 16) < b && k < W; ++k) {
                const int64_t w = std::min(b, (k + 1) << 16) - std::max(a, k << 16);
                // Missing pixels of a short row count as the last one given (or 0).
                const int64_t v = pixels > 0 ? sampleAt(s, in, std::min(k, pixels - 1) * n + c) : 0;
                acc += __int128(v) * w;
            }
            s->hrow[j * n + c] = b > a ? int64_t((acc << 16) / (b - a)) : 0;
        }
    }
}

// Writes the output row from vacc and sends it.
int averageEmit(VmContext* ctx, Downsample* s, DeviceNode* node) {
    const int64_t top = s->bytes == 2 ? 65535 : 255, count = int64_t(s->W2) * s->n;
    for (int64_t j = 0; j < count; ++j) {
        int64_t v = s->weight > 0 ? int64_t(s->vacc[j] / s->weight) : 0;
        v = std::clamp<int64_t>((v + 0x8000) >> 16, 0, top);
        if (s->bytes == 2) {
            const uint16_t u = uint16_t(v);
            std::memcpy(s->row + 2 * j, &u, 2);
        } else {
            s->row[j] = uint8_t(v);
        }
        s->vacc[j] = 0;
    }
    s->weight = 0;
    if (s->interleave) {
        Outbox o = outboxOf(s, 0);
        if (s->heldImages == 2) takeHeld(s, o, true, false);
        std::memcpy(s->heldImage + size_t(s->heldImages) * s->rowSize, s->row, s->rowSize);
        s->heldImageRow[s->heldImages++] = s->sent++;
        ++s->imagesSeen;
        emitHeld(s, o, false);
        return sendOutbox(ctx, s, node, s->out, o);
    }
    ImageRecord& b = s->out;
    b.data = s->row;
    b.rowBytes = int32_t(s->rowSize);
    b.firstRow = s->sent++;
    b.rowCount = 1;
    b.hasData = 1;
    b.hasMask = 0;
    b.maskData = nullptr;
    b.maskRowBytes = 0;
    const int e = devForwardImageData(ctx, &b, node->next);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Adds source row `i` to the output rows it covers, sending each one it completes.
int averageRow(VmContext* ctx, Downsample* s, DeviceNode* node, const uint8_t* in, int64_t have) {
    averageRowAcross(s, in, have);
    const int64_t i = s->taken++, top = (i + 1) << 16, count = int64_t(s->W2) * s->n;
    int64_t from = i << 16;
    while (s->sent < s->H2 && from < top) {
        const int64_t end = spanEdge(s->sent + 1, s->H, s->H2), w = std::min(end, top) - from;
        if (w > 0) {
            for (int64_t j = 0; j < count; ++j) s->vacc[j] += __int128(s->hrow[j]) * w;
            s->weight += w;
        }
        if (end > top) break;
        from = end;
        if (int e = averageEmit(ctx, s, node)) return e;
    }
    return 0;
}

int forwardReduced(VmContext* ctx, ImageRecord* r, DeviceNode* node, Downsample* s);

// A counted shape of its own: a result that is one of the operands (or a
// shape others hold) is copied.
ShapeObj* ownShape(VmContext* ctx, ShapeObj* result, const ShapeObj* a, const ShapeObj* b) {
    if (result != a && result != b) return result;
    ShapeObj* copy = shapeCopy(ctx, result);
    shapeReleaseRef(ctx, result);
    return copy;
}

// Subsample's outline for the reduced image: a copy of the source's, its
// shape the source outline's within the current clip (the page's shape
// when there is none) and, when anything is left, within the image's
// rectangle under the scaled matrix.
int subsampleClip(VmContext* ctx, Downsample* s, const ImageRecord* r, DeviceNode* node, const float* scaled) {
    if (!r->outline) return 0;
    const VmValue outline = shapeFromPath(ctx, r->outline, 0, kScanNoClip);
    if (vmIsCode(outline)) return int(outline);
    if (!outline) return 0;
    ShapeObj* result = shapeOf(outline);
    ShapeObj* limit = nullptr;
    bool limitCounted = false;
    const VmValue clip = clipCurrentShape(ctx);  // borrowed
    if (!vmIsCode(clip) && clip) {
        limit = shapeOf(clip);
    } else {
        const int e = devForwardControl(ctx, 0x10502, &limit, sizeof limit, node->next);
        if (e && e != VM_NOTHANDLED) {
            shapeReleaseRef(ctx, result);
            return e;
        }
        limitCounted = limit != nullptr;
    }
    int e = 0;
    if (limit) {
        const VmValue both = shapeIntersect(ctx, result, limit, 0);
        if (vmIsCode(both)) {
            e = int(both);
        } else {
            ShapeObj* was = result;
            result = ownShape(ctx, shapeOf(both), was, limit);
            shapeReleaseRef(ctx, was);
            if (!result) e = E_VMerror;
        }
    }
    if (limitCounted) shapeReleaseRef(ctx, limit);
    if (!e && result->bandCount > 0) {
        float m[6];
        std::memcpy(m, scaled, sizeof m);
        PathObj* rect = pathFromIntRectSnapMatrix(ctx, m, 0, 0, r->width[0], r->rows[0]);
        const VmValue box = rect ? shapeFromPath(ctx, rect, 0, kScanNoClip) : VmValue(E_VMerror);
        if (rect) pathRelease(ctx, rect);
        if (vmIsCode(box)) {
            e = int(box);
        } else if (box) {
            const VmValue both = shapeIntersect(ctx, result, shapeOf(box), 0);
            if (vmIsCode(both)) {
                e = int(both);
            } else {
                ShapeObj* was = result;
                result = ownShape(ctx, shapeOf(both), was, shapeOf(box));
                shapeReleaseRef(ctx, was);
                if (!result) e = E_VMerror;
            }
            shapeReleaseRef(ctx, shapeOf(box));
        }
    }
    PathObj* copy = e ? nullptr : pathCopy(ctx, r->outline, 0);
    if (!e && !copy) e = E_VMerror;
    if (e) {
        if (result) shapeReleaseRef(ctx, result);
        return e;
    }
    if (result == r->outline->shape) {
        ShapeObj* was = result;
        result = shapeCopy(ctx, was);
        shapeReleaseRef(ctx, was);
        if (!result) {
            pathRelease(ctx, copy);
            return E_VMerror;
        }
    }
    pathDropShape(ctx, copy);
    result->rule = 0;
    copy->shape = result;
    s->clip = copy;
    s->out.outline = copy;
    return 0;
}

// The image's rows go down as they come; only its mask is reduced.
int keepImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node, Downsample* s) {
    s->keepImage = true;
    s->W2 = r->width[0];
    s->H2 = r->rows[0];
    s->pixel = r->components * (r->bitsPerComponent > 8 ? 2 : 1);
    s->out = *r;
    return forwardReduced(ctx, r, node, s);
}

// Average's sizes: the image's footprint on the device at the target ratio.
int averageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node, Downsample* s, double rr, double N, double O) {
    const float* m = r->matrix;
    const int32_t W = r->width[0], H = r->rows[0];
    if (r->components <= 0 || r->components > 64) return E_rangecheck;
    s->average = true;
    s->bytes = r->bitsPerComponent > 8 ? 2 : 1;
    s->n = r->components;
    s->pixel = s->n * s->bytes;
    s->W = W;
    s->H = H;
    int64_t f, g, W2, H2;
    footprint(ctx, m, W, H, &f, &g);
    const int placement = r->orientation;
    if (placement == 1) {
        W2 = f;
        H2 = g;
    } else if (placement == 2) {
        W2 = g;
        H2 = f;
    } else {
        // Past the threshold both scales are below 1, so these stay within the source's sizes.
        W2 = roundHalfAway(W * N);
        H2 = H == 1 ? 1 : int64_t(H * O);
    }
    W2 = std::clamp<int64_t>(int64_t(double(W2) * rr + 0.5), 1, W);
    H2 = std::clamp<int64_t>(int64_t(double(H2) * rr + 0.5), 1, H);
    s->W2 = int32_t(W2);
    s->H2 = int32_t(H2);
    // A mask of the image's size is reduced to the image's sizes; another
    // to the image's footprint (a square one to its larger side both ways),
    // or in general placement to its samples by the image's scales, at the
    // ratio. A mask the footprint covers sample for sample goes as it is.
    if (r->kind == 2 && r->width[1] == W && r->rows[1] == H) {
        s->maskOwn = true;
        s->maskRuns = true;
        s->MW = W;
        s->MH = H;
        s->MW2 = s->W2;
        s->MH2 = s->H2;
    } else if (r->kind == 2) {
        const int64_t MW = r->width[1], MH = r->rows[1];
        s->maskOwn = false;
        if (MW > 0 && MH > 0 && (f < MW || g < MH)) {
            int64_t a, b;
            if (MW == MH) f = g = std::max(f, g);
            if (placement == 1) {
                a = f;
                b = g;
            } else if (placement == 2) {
                a = g;
                b = f;
            } else {
                a = roundHalfAway(double(MW) * N);
                b = int64_t(double(MH) * O);
            }
            s->MW = int32_t(MW);
            s->MH = int32_t(MH);
            s->MW2 = int32_t(std::clamp<int64_t>(int64_t(double(a) * rr), 1, MW));
            s->MH2 = int32_t(std::clamp<int64_t>(int64_t(double(b) * rr), 1, MH));
            s->maskOwn = s->MW2 < MW || s->MH2 < MH;
            s->maskRuns = true;
        }
    }
    s->out = *r;
    float* B = s->out.matrix;
    if (placement == 1) {
        const float n[6] = {float(double(W) * m[0] / W2), 0, 0, float(double(H) * m[3] / H2), m[4], m[5]};
        std::memcpy(B, n, sizeof n);
    } else if (placement == 2) {
        const float n[6] = {0, float(double(W) * m[1] / W2), float(double(H) * m[2] / H2), 0, m[4], m[5]};
        std::memcpy(B, n, sizeof n);
    } else {
        const float n[6] = {float(m[0] / (rr * N)), float(m[1] / (rr * N)), float(m[2] / (rr * O)),
                            float(m[3] / (rr * O)), m[4], m[5]};
        std::memcpy(B, n, sizeof n);
    }
    // Its mask rows go with the image rows the interleave pairs them with.
    if (r->kind == 2 && r->width[1] > 0 && r->rows[1] > 0) {
        s->interleave = true;
        s->imagesTotal = s->H2;
        if (!s->maskOwn) {
            s->MW = r->width[1];
            s->MH = r->rows[1];
        }
        s->maskOut = s->maskOwn ? s->MH2 : s->MH;
        s->heldMaskSize = (size_t(s->maskOwn ? s->MW2 : s->MW) + 7) / 8;
    }
    return forwardReduced(ctx, r, node, s);
}

// The source row under the centre of output row o of n over h source rows.
int64_t rowUnder(int64_t o, int64_t h, int64_t n) { return int64_t((__int128(2 * o + 1) * h) / (2 * n)); }

// A mask row of w bits reduced to w2: the bit under each output bit's centre,
// or (runs) every run of set bits with its ends moved by w2 / w.
void reduceMaskRow(const uint8_t* in, int64_t have, int64_t w, int64_t w2, bool runs, uint8_t* out) {
    const int64_t bits = std::min(w, have * 8);
    if (!runs) {
        for (int64_t j = 0; j < w2; ++j) {
            const int64_t i = rowUnder(j, w, w2);
            if (i < bits && bitOf(in, i)) bitsSetRun(out, int32_t(j), int32_t(j + 1), 1);
        }
        return;
    }
    for (int64_t i = 0; i < bits;) {
        if (!bitOf(in, i)) {
            ++i;
            continue;
        }
        int64_t e = i;
        while (e < bits && bitOf(in, e)) ++e;
        const int64_t a = roundHalfAway(double(i) * double(w2) / double(w));
        const int64_t b = e == w ? w2 : roundHalfAway(double(e) * double(w2) / double(w));
        if (a < b && b > 0) bitsSetRun(out, int32_t(std::max<int64_t>(a, 0)), int32_t(std::min(b, w2)), 1);
        i = e;
    }
}

// The reduced sizes of a mask of mw x mh covering the image's rectangle, and
// whether it is reduced at all (more than T source bits a device pixel).
bool maskReduction(const ImageRecord* r, int64_t mw, int64_t mh, double T, double rr, int32_t* mw2, int32_t* mh2) {
    const float* m = r->matrix;
    if (mw <= 0 || mh <= 0 || r->width[0] <= 0 || r->rows[0] <= 0) return false;
    // Device length of one mask sample along each of its axes.
    const double sx = std::hypot(double(m[0]), double(m[1])) * r->width[0] / double(mw);
    const double sy = std::hypot(double(m[2]), double(m[3])) * r->rows[0] / double(mh);
    if (!(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)) return false;
    if (!(1 / std::max(sx, sy) > T)) return false;
    *mw2 = int32_t(std::clamp<int64_t>(roundHalfAway(double(mw) * sx * rr), 1, mw));
    *mh2 = int32_t(std::clamp<int64_t>(roundHalfAway(double(mh) * sy * rr), 1, mh));
    return *mw2 < mw || *mh2 < mh;
}

int downsampleOpen(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<Downsample*>(memAllocZero(ctx, sizeof(Downsample)));
    if (!s) return E_VMerror;
    node->priv = s;
    return 0;
}

int downsampleClose(VmContext* ctx, DeviceNode* node) {
    if (Downsample* s = stateOf(node)) freeAll(ctx, s);
    return 0;
}

// The parameter set of the image: Mono for one bit a sample, Gray for one
// component of more, Color otherwise.
int parameterSet(const ImageRecord* r) {
    if (r->kind == 0) return SLOT_MONO;
    return (r->colour && colourComponentCount(r->colour) == 1) ? SLOT_GRAY : SLOT_COLOR;
}

// The method's set-up, run once by the begin's frame on the image as it came.
int downsampleSetUp(VmContext* ctx, DeviceNode* node) {
    Downsample* s = stateOf(node);
    ImageRecord* r = &s->src;
    s->stencil = r->kind == 0;
    const int which = parameterSet(r);
    static const int kTypes[3] = {UPI_ColorImageDownsampleType, UPI_GrayImageDownsampleType,
                                  UPI_MonoImageDownsampleType};
    const bool subsample = upInt(ctx, kTypes[which]) == 1;
    const double T = ctx->up.reals[1 + which], ratio = ctx->up.reals[4 + which];
    if (T < ratio || ratio < 1) return E_rangecheck;
    auto passThrough = [&]() {
        s->pass = true;
        const int e = devForwardImageBegin(ctx, r, node->next);
        if (r->paintsNothing) s->live->paintsNothing = 1;
        if (r->declined) s->live->declined = 1;
        return e;
    };
    const float* m = r->matrix;
    const int32_t W = r->width[0], H = r->rows[0];
    const double N = std::hypot(double(m[0]), double(m[2])), O = std::hypot(double(m[1]), double(m[3]));
    if (!(N > 0) || !(O > 0) || !std::isfinite(N) || !std::isfinite(O) || W <= 0 || H <= 0) return passThrough();
    const double k = 1 / std::max(N, O);
    // A separate mask of another size (any separate mask under Average) is reduced on its own.
    const bool ownMask = r->kind == 2 && (!subsample || r->width[1] != W || r->rows[1] != H);
    if (ownMask) {
        s->maskOwn = maskReduction(r, r->width[1], r->rows[1], T, ratio, &s->MW2, &s->MH2);
        s->maskRuns = !subsample;
        s->MW = r->width[1];
        s->MH = r->rows[1];
        if (s->maskOwn) {
            s->maskRho = double(s->MW2) / double(s->MW);
            s->maskPos = double(s->MH2) / double(s->MH);
            s->maskStep = double(s->MH) / double(s->MH2);
        }
    }
    if (!subsample) {
        if (r->kind == 0) {
            // An image mask: its footprint on the device at the ratio, as a
            // mask beside an image; k <= T, or a footprint that covers it
            // bit for bit, passes it as it is. Its rows are reduced as masks are.
            int64_t f, g;
            footprint(ctx, m, W, H, &f, &g);
            if (!(k > T) || (f >= W && g >= H)) return passThrough();
            if (W == H) f = g = std::max(f, g);
            const int placement = r->orientation;
            const int64_t a = placement == 1 ? f : placement == 2 ? g : roundHalfAway(double(W) * N);
            const int64_t b = placement == 1 ? g : placement == 2 ? f : int64_t(double(H) * O);
            s->MW2 = int32_t(std::clamp<int64_t>(int64_t(double(a) * ratio), 1, W));
            s->MH2 = int32_t(std::clamp<int64_t>(int64_t(double(b) * ratio), 1, H));
            if (s->MW2 >= W && s->MH2 >= H) return passThrough();
            s->maskOwn = true;
            s->maskRuns = true;
            s->MW = W;
            s->MH = H;
            s->W2 = s->MW2;
            s->H2 = s->MH2;
            s->out = *r;
            float* A = s->out.matrix;
            if (placement == 1) {
                const float n[6] = {float(double(W) * m[0] / s->W2), 0, 0, float(double(H) * m[3] / s->H2), m[4], m[5]};
                std::memcpy(A, n, sizeof n);
            } else if (placement == 2) {
                const float n[6] = {0, float(double(W) * m[1] / s->W2), float(double(H) * m[2] / s->H2), 0, m[4], m[5]};
                std::memcpy(A, n, sizeof n);
            } else {
                const float n[6] = {float(m[0] / (ratio * N)), float(m[1] / (ratio * N)), float(m[2] / (ratio * O)),
                                    float(m[3] / (ratio * O)), m[4], m[5]};
                std::memcpy(A, n, sizeof n);
            }
            return forwardReduced(ctx, r, node, s);
        }
        // Average reduces sampled images of whole-byte samples only, and only
        // past the threshold; short of it the mask goes as it is too.
        if (!(k > T)) return passThrough();
        if (r->bitsPerComponent == 8 || r->bitsPerComponent == 16) return averageBegin(ctx, r, node, s, ratio, N, O);
        if (!s->maskOwn) return passThrough();
        return keepImageBegin(ctx, r, node, s);
    }
    // Rows come on the context's image slots: one record each.
    s->slots = ctx->workers ? ctx->workers->count : 1;
    if (s->slots == 0) return E_unregistered;
    s->slotRecords = static_cast<ImageRecord*>(memAllocZero(ctx, size_t(s->slots) * sizeof(ImageRecord)));
    s->slotColours = static_cast<ColourRecord*>(memAllocZero(ctx, size_t(s->slots) * sizeof(ColourRecord)));
    if (!s->slotRecords || !s->slotColours) return E_VMerror;
    // Short of the threshold the image passes, and its mask with it.
    if (k < T) return passThrough();
    s->masked = r->kind == 2 && !ownMask;
    s->pixel = s->stencil ? 0 : r->components * (r->bitsPerComponent > 8 ? 2 : 1);
    if (!s->stencil && (r->components <= 0 || r->components > 64)) return E_rangecheck;
    s->W = W;
    s->H = H;
    const double rr = ratio;
    float Am[6] = {float(m[0] * rr), float(m[1] * rr), float(m[2] * rr), float(m[3] * rr), m[4], m[5]};
    int64_t u, v;
    footprint(ctx, Am, W, H, &u, &v);
    float scaled[6];
    std::memcpy(scaled, Am, sizeof scaled);
    const int placement = r->orientation;
    // The rows are tested in the direction they run on the device, from
    // where the image stands: turned or mirrored, a row test in the other
    // direction keeps the rows whose mirror images hold device centres.
    if (placement == 2) {
        const float n[6] = {float(m[1] * rr), float(m[0] * rr), float(-m[3] * rr), float(m[2] * rr), m[5], m[4]};
        std::memcpy(Am, n, sizeof n);
    } else if (placement != 1) {
        const float n[6] = {float(rr * N), 0, 0, float(rr * O), float(rr * N * m[4]), float(rr * O * m[5])};
        std::memcpy(Am, n, sizeof n);
    }
    if (Am[0] < 0) Am[0] = -Am[0];
    // Rows that start a new device row.
    int64_t rows = 0;
    if (H <= (int64_t(1) << 20) || std::fabs(Am[3]) > 1) {
        for (int64_t i = 0; i < H; ++i) rows += startsDeviceRow(Am, i) ? 1 : 0;
    } else {
        // No source row spans two device rows: every step of the floor is one row.
        rows = int64_t(std::fabs(std::floor(double(H) * Am[3] + Am[5] + 0.4995) - std::floor(Am[5] + 0.4995)));
    }
    if (rows == 0) {
        const double L = Am[5] + 0.4995, M = double(H) * Am[3] + Am[5] + 0.4995;
        double fl = std::floor(L), fm = std::floor(M);
        if (L > M)
            fl += 1;
        else
            fm += 1;
        if ((Am[3] > 0 && fm > fl) || (Am[3] <= 0 && fl > fm)) {
            rows = 1;
            const double R = (fl + fm) / 2;
            if (s->stencil) s->special = std::fabs(M - R) > std::fabs(L - R) ? 0 : H - 1;
        }
    }
    const bool square = std::fabs(m[0]) == std::fabs(m[3]) && std::fabs(m[1]) == std::fabs(m[2]) && W == H;
    int64_t width, height;
    if (placement == 1) {
        height = std::min(rows, v);
        width = square ? rows : u;
    } else {
        width = std::min(rows, u);
        height = square ? rows : v;
    }
    int64_t W2, H2;
    float* B = s->out.matrix;
    s->out = *r;
    if (placement == 1) {
        W2 = width;
        H2 = height;
    } else if (placement == 2) {
        W2 = height;
        H2 = width;
    } else {
        W2 = roundHalfAway(W * N * rr);
        H2 = H == 1 ? 1 : roundHalfAway(H * O * rr);
    }
    // Never more than the source, never less than one.
    W2 = std::clamp<int64_t>(W2, 1, W);
    H2 = std::clamp<int64_t>(H2, 1, H);
    s->W2 = int32_t(W2);
    s->H2 = int32_t(H2);
    if (placement == 1) {
        const float n[6] = {float(double(W) * m[0] / W2), 0, 0, float(double(H) * m[3] / H2), m[4], m[5]};
        std::memcpy(B, n, sizeof n);
    } else if (placement == 2) {
        const float n[6] = {0, float(double(W) * m[1] / W2), float(double(H) * m[2] / H2), 0, m[4], m[5]};
        std::memcpy(B, n, sizeof n);
    } else {
        const float n[6] = {float(m[0] / (rr * N)), float(m[1] / (rr * N)), float(m[2] / (rr * O)),
                            float(m[3] / (rr * O)), m[4], m[5]};
        std::memcpy(B, n, sizeof n);
    }
    // In rows along x or y the rows are picked where the image stands: A
    // keeps the image's own scales (set to the output's share of the source,
    // the picked rows drift off the device's by up to a row down a tall
    // image). Turned by other than quarter turns there are no device columns or rows
    // to follow: A takes the output's share of the source, and the columns
    // are walked from the first (measured on images turned 30 and 45 degrees,
    // nearer a peer's rendering of the whole image than the samples under
    // each output's middle, and image masks nearer our own).
    const bool walked = placement != 1 && placement != 2;
    if (walked) {
        if (W2 != int64_t(std::fabs(Am[0]) * W)) Am[0] = float(double(W2) / W);
        if (H2 != int64_t(std::fabs(Am[3]) * H)) Am[3] = float(double(H2) / H);
    }
    std::memcpy(s->A, Am, sizeof Am);
    s->keptCols = static_cast<int32_t*>(memAlloc(ctx, size_t(W2) * sizeof(int32_t)));
    s->keptRows = static_cast<int32_t*>(memAlloc(ctx, size_t(H2) * sizeof(int32_t)));
    if (!s->keptCols || !s->keptRows) return E_VMerror;
    // The columns are those the device would show where the image stands
    // (the walk from the first column drifts up to a device pixel off them
    // wherever the image is not on whole pixels). Across the device a pixel
    // shows the sample from the painters' 16384th past its centre on (a
    // mask bit: up to its edge, the one on the left at a tie), and the first
    // pixel of an image row its first sample.
    double colStep = m[0], colOrigin = m[4];
    if (placement == 2) {
        colStep = m[1];
        colOrigin = m[5];
    }
    if (W2 == W) {
        for (int64_t j = 0; j < W2; ++j) s->keptCols[j] = int32_t(j);
    } else if (walked && s->stencil) {
        // An image mask: output bit j is source bit i, which moves on one
        // bit and more while g, less 1 - rho each bit, is negative.
        const double rho = Am[0];
        double g = rho;
        int64_t i = 0;
        for (int64_t j = 0; j < W2; ++j) {
            s->keptCols[j] = i < W ? int32_t(i) : -1;
            ++i;
            g -= 1 - rho;
            while (g < 0 && i < W) {
                ++i;
                g += rho;
            }
        }
    } else if (walked) {
        // 14-bit steps from the first sample; the row's end leaves the rest clear.
        const int64_t Hs = std::llround(double(Am[0]) * 16384);
        int64_t acc = Hs - 8193, i = 0;
        for (int64_t j = 0; j < W2; ++j) {
            s->keptCols[j] = i < W ? int32_t(i) : -1;
            acc += Hs - 16384;
            ++i;
            while (acc < 0 && i < W) {
                ++i;
                acc += Hs;
            }
        }
    } else {
        const bool along = placement == 1 || placement == 2;
        const double offset = placement == 2 ? 0.5005 : s->stencil ? 0.5 - 1.0 / 16384 : 0.5 + 1.0 / 16384;
        keptSamples(colStep, colOrigin, along, offset, placement == 1 && !s->stencil, W, W2, false, s->keptCols);
    }
    // The kept rows: those that start a new device row under A, at most H2.
    // A stencil shrunk below one device row keeps its special row alone.
    int64_t kept = 0;
    if (s->special >= 0) {
        s->keptRows[kept++] = int32_t(s->special);
    } else if (H <= (int64_t(1) << 20) || std::fabs(Am[3]) > 1) {
        for (int64_t i = 0; i < H && kept < H2; ++i)
            if (startsDeviceRow(Am, i)) s->keptRows[kept++] = int32_t(i);
    } else {
        // Each step of the floor is one row: the k-th kept row is the first
        // whose end reaches the k-th step.
        const double c = double(Am[5]) + 0.4995, d = Am[3];
        const double sign = d > 0 ? 1 : -1;
        auto end = [&](int64_t i) { return sign * std::floor(double(i + 1) * d + c); };
        const double first = sign * std::floor(c);
        for (; kept < H2; ++kept) {
            int64_t lo = kept ? s->keptRows[kept - 1] + 1 : 0, hi = H;
            while (lo < hi) {
                const int64_t mid = lo + (hi - lo) / 2;
                if (end(mid) >= first + double(kept + 1))
                    hi = mid;
                else
                    lo = mid + 1;
            }
            if (lo >= H) break;
            s->keptRows[kept] = int32_t(lo);
        }
    }
    s->keptCount = int32_t(kept);
    if (ownMask) {
        // A separate mask of another size is reduced alike: to the image's
        // sizes in rows along x or y, else its samples by the image's scales
        // at the ratio. At the threshold itself, or when the footprint covers
        // it sample for sample, it goes as it is.
        const int64_t MW = r->width[1], MH = r->rows[1];
        s->maskOwn = false;
        if (k > T && MW > 0 && MH > 0 && (u < MW || v < MH)) {
            int64_t a = W2, b = H2;
            if (placement != 1 && placement != 2) {
                a = roundHalfAway(double(MW) * N * rr);
                b = MH == 1 ? 1 : roundHalfAway(double(MH) * O * rr);
            }
            s->MW = int32_t(MW);
            s->MH = int32_t(MH);
            s->MW2 = int32_t(std::clamp<int64_t>(a, 1, MW));
            s->MH2 = int32_t(std::clamp<int64_t>(b, 1, MH));
            s->maskOwn = s->MW2 < MW || s->MH2 < MH;
        }
        if (s->maskOwn) {
            s->maskRho = double(s->MW2) / double(s->MW);
            s->maskPos = double(s->MH2) / double(s->MH);
            s->maskStep = double(s->MH) / double(s->MH2);
        }
    }
    if (s->masked) {
        s->MW = W;
        s->MH = H;
        s->MW2 = int32_t(W2);
        s->MH2 = int32_t(H2);
    }
    if (ownMask && r->rows[1] > 0 && r->width[1] > 0) {
        s->interleave = true;
        s->imagesTotal = s->keptCount;
        s->maskOut = s->maskOwn ? s->MH2 : r->rows[1];
        s->heldMaskSize = s->maskOwn ? (size_t(s->MW2) + 7) / 8 : (size_t(r->width[1]) + 7) / 8;
    }
    if (int e = subsampleClip(ctx, s, r, node, scaled)) return e;
    return forwardReduced(ctx, r, node, s);
}

// Sends the reduced image's begin down, with its own colour and row buffers.
int forwardReduced(VmContext* ctx, ImageRecord* r, DeviceNode* node, Downsample* s) {
    const int64_t W2 = s->W2;
    s->out.width[0] = s->W2;
    s->out.rows[0] = s->H2;
    if (s->masked) {
        s->out.width[1] = s->W2;
        s->out.rows[1] = s->H2;
    }
    if (s->maskOwn && r->kind == 2) {
        s->out.width[1] = s->MW2;
        s->out.rows[1] = s->MH2;
    }
    if (r->colour) {
        if (int e = colourCopy(ctx, &s->colour, 0, r->colour)) return e;
        s->haveColour = true;
        s->out.colour = &s->colour;
    }
    const int64_t rowSize = s->stencil ? (W2 + 7) / 8 : s->keepImage ? 1 : W2 * s->pixel;
    if (rowSize > INT32_MAX) return E_VMerror;
    s->rowSize = size_t(rowSize);
    s->row = static_cast<uint8_t*>(memAllocZero(ctx, s->rowSize ? s->rowSize : 1));
    if (s->row && s->average) {
        const size_t samples = size_t(W2) * size_t(s->n);
        s->hrow = static_cast<int64_t*>(memAllocZero(ctx, samples * sizeof(int64_t)));
        // The allocator aligns to 8 bytes; 128-bit sums may be stored 16 at a time.
        s->vacc = static_cast<__int128*>(memAlignedAlloc(ctx, alignof(__int128), samples * sizeof(__int128)));
        if (s->vacc) std::memset(static_cast<void*>(s->vacc), 0, samples * sizeof(__int128));
    }
    if (s->row && s->interleave) {
        s->heldImage = static_cast<uint8_t*>(memAllocZero(ctx, 2 * s->rowSize));
        s->heldMask = static_cast<uint8_t*>(memAllocZero(ctx, 3 * s->heldMaskSize));
        s->outbox = static_cast<uint8_t*>(
            memAllocZero(ctx, size_t(std::max(1u, s->slots)) * kOutbox * (s->rowSize + s->heldMaskSize)));
        if (!s->heldImage || !s->heldMask || !s->outbox) {
            devRemoveNode(ctx, node);
            return E_VMerror;
        }
    }
    if (s->row && (s->masked || (s->maskOwn && r->kind == 2))) {
        s->mrowSize = (size_t(s->masked ? W2 : s->MW2) + 7) / 8;
        s->mrow = static_cast<uint8_t*>(memAllocZero(ctx, s->mrowSize));
    }
    // Subsample's kept rows: a row buffer (and mask row) for each slot.
    bool slotsFailed = false;
    if (s->row && s->keptRows && s->slotRecords) {
        s->slotRows = static_cast<uint8_t*>(memAllocZero(ctx, s->rowSize * s->slots));
        if (s->masked) s->slotMaskRows = static_cast<uint8_t*>(memAllocZero(ctx, s->mrowSize * s->slots));
        slotsFailed = !s->slotRows || (s->masked && !s->slotMaskRows);
    }
    if (!s->row || slotsFailed || (s->average && (!s->hrow || !s->vacc)) ||
        ((s->masked || (s->maskOwn && r->kind == 2)) && !s->mrow)) {
        devRemoveNode(ctx, node);
        return E_VMerror;
    }
    const int e = devForwardImageBegin(ctx, &s->out, node->next);
    if (e == VM_NOTHANDLED || s->out.paintsNothing) {
        r->paintsNothing = 1;
        if (s->live) s->live->paintsNothing = 1;
        devRemoveNode(ctx, node);
        return 0;
    }
    if (r->paintsNothing || (e && e != VM_PUSHED)) devRemoveNode(ctx, node);
    return e;
}

// The begin's frame: the set-up runs once, in the interpreter's loop.
struct BeginFrame {
    DeviceNode* node;
    DeviceDescriptor* own;  // the node holds another device once this one left
    ImageRecord* live;      // the caller's record, told when nothing is taken
    int32_t ran;
};

VmValue downsampleBeginStep(VmFrame* f) {
    auto* b = vmFrameDataAs<BeginFrame>(f);
    if (b->ran) {
        // Back after the devices below ran frames of their own.
        if (b->node->desc == b->own)
            if (Downsample* s = stateOf(b->node)) {
                if (s->src.paintsNothing || s->out.paintsNothing) b->live->paintsNothing = 1;
                if (s->pass && s->src.declined) b->live->declined = 1;
            }
        return 0;
    }
    b->ran = 1;
    VmContext* ctx = f->ctx;
    DeviceNode* node = b->node;
    if (node->desc != b->own || !stateOf(node)) return 0;
    // The set-up may take the device out of the chain (its state with it).
    int e = downsampleSetUp(ctx, node);
    if (e == VM_NOTHANDLED) {
        b->live->declined = 1;
        e = 0;
    }
    if (e == VM_PUSHED) return VM_PUSHED;
    // A set-up that fails leaves the chain: no image end will come for it.
    if (e && node->desc == b->own) devRemoveNode(ctx, node);
    return e ? VmValue(e) : 0;
}

int downsampleBeginControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* b = vmFrameDataAs<BeginFrame>(f);
    // Unwound before the set-up ran: the device leaves with the image.
    if (!b->ran && b->node && b->node->desc == b->own) devRemoveNode(f->ctx, b->node);
    b->ran = 1;
    return 1;
}

int downsampleImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Downsample* s = stateOf(node);
    int e = 0;
    if (!s) {
        e = E_VMerror;
    } else {
        freeAll(ctx, s);
        std::memset(static_cast<void*>(s), 0, sizeof *s);
        s->special = -1;
        s->src = *r;
        s->live = r;
        const int which = parameterSet(r);
        const double T = ctx->up.reals[1 + which], ratio = ctx->up.reals[4 + which];
        if (T < ratio || ratio < 1) e = E_rangecheck;
    }
    VmFrame* f = nullptr;
    if (!e) {
        f = vmPushFrameNamed(ctx, downsampleBeginStep, downsampleBeginControl, 0, SN_at_image, sizeof(BeginFrame));
        if (vmFrameFailed(f)) e = vmFrameCode(f);
    }
    if (e) {
        // A begin that fails leaves the chain: no image end will come for it.
        devRemoveNode(ctx, node);
        return e;
    }
    *vmFrameDataAs<BeginFrame>(f) = BeginFrame{node, node->desc, r, 0};
    return VM_PUSHED;
}


int downsampleImageData(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Downsample* s = stateOf(node);
    if (!s) return E_undefined;
    if (s->pass) return devForwardImageData(ctx, r, node->next);
    // Average: a selected mask row goes down with the first image row sent in the same call, or alone.
    // Subsample's kept rows go down through the record of the call's slot.
    const bool slotted = s->slotRows != nullptr;
    uint32_t slot = 0;
    if (slotted && s->slots > 1 && devOnImageSlot(ctx, r) && uint32_t(r->workerIndex) < s->slots)
        slot = uint32_t(r->workerIndex);
    auto slotRecord = [&]() -> ImageRecord& {
        if (!slotted) return s->out;
        ImageRecord& b = s->slotRecords[slot];
        b = s->out;
        b.workerIndex = r->workerIndex;
        b.handoff = r->handoff;
        b.owner = r->owner;
        b.receiver = r->receiver;
        b.sequence = r->sequence;
        b.sink = r->sink;
        if (s->haveColour) {
            s->slotColours[slot] = s->colour;
            b.colour = &s->slotColours[slot];
        }
        return b;
    };
    // The output row a source row is kept as (the kept rows ascend), or -1.
    auto keptIndex = [&](int64_t o) -> int64_t {
        if (!s->keptRows || o < 0) return -1;
        if (o > INT32_MAX) return -1;
        const int32_t* end = s->keptRows + s->keptCount;
        const int32_t* at = std::lower_bound(static_cast<const int32_t*>(s->keptRows), end, int32_t(o));
        return at != end && *at == o ? at - s->keptRows : -1;
    };
    if (s->interleave && s->average) {
        // One set of accumulators, rows in order: no lock.
        Outbox o = outboxOf(s, 0);
        const bool haveMask = r->hasMask && r->maskData && r->maskRowBytes > 0 && r->maskRow >= 0;
        if (haveMask && s->sourceMasks < s->MH) {
            ++s->sourceMasks;
            // A reduced mask keeps the row under each output row's centre.
            if (!s->maskOwn || (s->masksSeen < s->MH2 && rowUnder(s->masksSeen, s->MH, s->MH2) <= r->maskRow)) {
                holdMaskRow(s, o, r->maskData, r->maskRowBytes, r->maskRow, [&](uint8_t* at) {
                    reduceMaskRow(r->maskData, r->maskRowBytes, s->MW, s->MW2, s->maskRuns, at);
                });
                if (int e = sendOutbox(ctx, s, node, s->out, o)) return e;
            }
        }
        if (!r->hasData || !r->data || r->rowCount <= 0 || r->rowBytes <= 0) return 0;
        for (int32_t k = 0; k < r->rowCount && s->sent < s->H2; ++k)
            if (int e = averageRow(ctx, s, node, r->data + size_t(k) * size_t(r->rowBytes), r->rowBytes)) return e;
        return 0;
    }
    if (s->interleave) {
        ImageRecord& b = slotRecord();
        Outbox o = outboxOf(s, slot);
        const bool haveMask = r->hasMask && r->maskData && r->maskRowBytes > 0 && r->maskRow >= 0;
        if (haveMask) {
            {
                HeldLock held(&s->lock);
                if (s->sourceMasks < s->MH) {
                    ++s->sourceMasks;
                    bool selected = true;
                    if (s->maskOwn) {
                        // A mask row goes down each time the position, one
                        // source row less each row, falls to zero; then it is
                        // raised by the source rows an output row holds.
                        if (s->maskPos > 0) s->maskPos -= 1;
                        selected = s->maskPos <= 0 && s->masksSeen < s->maskOut;
                        if (selected) s->maskPos += s->maskStep;
                    }
                    if (selected) {
                        holdMaskRow(s, o, r->maskData, r->maskRowBytes, r->maskRow, [&](uint8_t* at) {
                            downsampleSubsampleMaskRow(r->maskData, r->maskRowBytes, s->MW, s->maskRho, s->MW2, at);
                        });
                    }
                }
            }
            if (int e = sendOutbox(ctx, s, node, b, o)) return e;
        }
        if (!r->hasData || !r->data || r->rowCount <= 0 || r->rowBytes <= 0) return 0;
        for (int32_t k = 0; k < r->rowCount; ++k) {
            const int64_t kept = keptIndex(int64_t(r->firstRow) + k);
            if (kept < 0) continue;
            {
                HeldLock held(&s->lock);
                if (s->heldImages == 2) takeHeld(s, o, true, false);
                uint8_t* at = s->heldImage + size_t(s->heldImages) * s->rowSize;
                std::memset(at, 0, s->rowSize);
                subsampleRow(s, r->data + size_t(k) * size_t(r->rowBytes), r->rowBytes, at);
                s->heldImageRow[s->heldImages++] = int32_t(kept);
                ++s->imagesSeen;
                ++s->sent;
                emitHeld(s, o, false);
            }
            if (int e = sendOutbox(ctx, s, node, b, o)) return e;
        }
        return 0;
    }
    bool maskPending = false;
    bool maskAsIs = false;  // a separate mask that is not reduced goes down with its own index
    uint8_t* maskRow = s->mrow;
    int32_t maskIndex = 0;
    const bool haveMaskRow = r->hasMask && r->maskData && r->maskRowBytes > 0 && r->maskRow >= 0;
    const int64_t keptMask = s->masked && haveMaskRow ? keptIndex(r->maskRow) : -1;
    if (keptMask >= 0) {
        // A mask of the image's size keeps the image's rows and columns.
        if (slotted) maskRow = s->slotMaskRows + size_t(slot) * s->mrowSize;
        std::memset(maskRow, 0, s->mrowSize);
        const int64_t bits = int64_t(r->maskRowBytes) * 8;
        for (int64_t j = 0; j < s->W2; ++j) {
            const int64_t i = s->keptCols[j];
            if (i >= 0 && i < bits && bitOf(r->maskData, i)) bitsSetRun(maskRow, int32_t(j), int32_t(j + 1), 1);
        }
        maskPending = true;
        maskIndex = int32_t(keptMask);
    } else if (s->maskOwn && !s->stencil && haveMaskRow && s->sentMask < s->MH2 &&
               rowUnder(s->sentMask, s->MH, s->MH2) <= r->maskRow) {
        std::memset(s->mrow, 0, s->mrowSize);
        reduceMaskRow(r->maskData, r->maskRowBytes, s->MW, s->MW2, s->maskRuns, s->mrow);
        maskPending = true;
        maskIndex = s->sentMask++;
    } else if (r->kind == 2 && !s->masked && !s->maskOwn && r->hasMask && r->maskData) {
        maskAsIs = true;
    }
    auto attachMask = [&](ImageRecord& b) {
        if (maskAsIs) {
            b.hasMask = 1;
            b.maskData = r->maskData;
            b.maskRowBytes = r->maskRowBytes;
            b.maskRow = r->maskRow;
            maskAsIs = false;
            return;
        }
        b.hasMask = maskPending;
        if (!maskPending) return;
        b.maskData = maskRow;
        b.maskRowBytes = int32_t(s->mrowSize);
        b.maskRow = maskIndex;
        maskPending = false;
    };
    auto flushMask = [&]() -> int {
        if (!maskPending && !maskAsIs) return 0;
        ImageRecord& b = slotRecord();
        b.hasData = 0;
        b.data = nullptr;
        b.rowCount = 0;
        attachMask(b);
        const int e = devForwardImageData(ctx, &b, node->next);
        return e == VM_NOTHANDLED ? 0 : e;
    };
    if (!r->hasData || !r->data || r->rowCount <= 0 || r->rowBytes <= 0) return flushMask();
    if (s->maskOwn && s->stencil) {
        // An image mask reduced as masks are: its rows are the data rows.
        for (int32_t k = 0; k < r->rowCount && s->sent < s->H2; ++k) {
            const int64_t o = int64_t(r->firstRow) + k;
            if (o < 0 || rowUnder(s->sent, s->MH, s->MH2) > o) continue;
            std::memset(s->row, 0, s->rowSize);
            reduceMaskRow(r->data + size_t(k) * size_t(r->rowBytes), r->rowBytes, s->MW, s->MW2, true, s->row);
            ImageRecord& b = s->out;
            b.data = s->row;
            b.rowBytes = int32_t(s->rowSize);
            b.firstRow = s->sent++;
            b.rowCount = 1;
            b.hasData = 1;
            b.hasMask = 0;
            const int e = devForwardImageData(ctx, &b, node->next);
            if (e && e != VM_NOTHANDLED) return e;
        }
        return 0;
    }
    if (s->keepImage) {
        ImageRecord& b = s->out;
        b.data = r->data;
        b.rowBytes = r->rowBytes;
        b.firstRow = r->firstRow;
        b.rowCount = r->rowCount;
        b.hasData = 1;
        attachMask(b);
        const int e = devForwardImageData(ctx, &b, node->next);
        return e == VM_NOTHANDLED ? 0 : e;
    }
    if (s->average) {
        if (int e = flushMask()) return e;
        for (int32_t k = 0; k < r->rowCount && s->sent < s->H2; ++k)
            if (int e = averageRow(ctx, s, node, r->data + size_t(k) * size_t(r->rowBytes), r->rowBytes)) return e;
        return 0;
    }
    for (int32_t k = 0; k < r->rowCount; ++k) {
        const int64_t kept = keptIndex(int64_t(r->firstRow) + k);
        if (kept < 0) continue;
        const uint8_t* in = r->data + size_t(k) * size_t(r->rowBytes);
        ImageRecord& b = slotRecord();
        uint8_t* row = slotted ? s->slotRows + size_t(slot) * s->rowSize : s->row;
        std::memset(row, 0, s->rowSize);
        subsampleRow(s, in, r->rowBytes, row);
        b.data = row;
        b.rowBytes = int32_t(s->rowSize);
        b.firstRow = int32_t(kept);
        ++s->sent;
        b.rowCount = 1;
        b.hasData = 1;
        attachMask(b);
        const int e = devForwardImageData(ctx, &b, node->next);
        if (e && e != VM_NOTHANDLED) return e;
    }
    return flushMask();
}

int downsampleImageEnd(VmContext* ctx, DeviceNode* node) {
    // Average: a row left part-filled by a short image goes down with what it holds.
    Downsample* s = stateOf(node);
    if (s && s->average && !s->pass && s->weight > 0 && s->sent < s->H2) {
        if (int e = averageEmit(ctx, s, node)) {
            devForwardImageEnd(ctx, node->next);
            devRemoveNode(ctx, node);
            return e;
        }
    }
    // The rows still held go down (every slot is done by now).
    while (s && s->interleave && !s->pass && s->outbox && (s->heldImages || s->heldMasks)) {
        Outbox o = outboxOf(s, 0);
        emitHeld(s, o, true);
        if (int e = sendOutbox(ctx, s, node, s->out, o)) {
            devForwardImageEnd(ctx, node->next);
            devRemoveNode(ctx, node);
            return e;
        }
    }
    const int r = devForwardImageEnd(ctx, node->next);
    devRemoveNode(ctx, node);
    return r;
}

DeviceDescriptor makeDownsample() {
    DeviceDescriptor d{};
    d.name = "@downsample";
    d.flags = DEV_DEPTH_AWARE;
    d.open = downsampleOpen;
    d.close = downsampleClose;
    d.imageBegin = downsampleImageBegin;
    d.imageData = downsampleImageData;
    d.imageEnd = downsampleImageEnd;
    return d;
}

}  // namespace

const DeviceDescriptor kDevDownsample = makeDownsample();
