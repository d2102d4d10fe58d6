// "@interp": an image (or its mask) shown much larger than its resolution is
// enlarged on its way down: samples by bilinear interpolation in fixed point
// (16 fractional bits, pixel centres aligned, edges repeated), the 1-bit mask
// by moving its run ends towards the neighbouring row's. The devices below
// get an image of more rows and columns over the same place. It holds only
// the source rows still needed and leaves the chain at the image's end.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "colour.h"
#include "devbits.h"
#include "devices.h"
#include "devprivate.h"

namespace {

// No block of this device is larger (sizes come from documents).
constexpr int64_t kMaxBlock = int64_t(1) << 28;
// This ceiling applies to the enlarged samples and to the enlarged mask separately. The begin step
// multiplies two sizes that each fit 32 bits, so the 64-bit product cannot overflow before it is
// compared.
constexpr int64_t kMaxOutputPixels = int64_t(1) << 26;
constexpr int kSmoothnessSlot = 8;  // InterpolationSmoothness among the real user parameters

// The state of one image, kept in node->priv. The begin step frees its buffers and wipes it for
// the next image, so nothing here outlives an image except the struct itself.
struct Interp {
    // Set when the image is not worth enlarging: its rows are then forwarded untouched and none of
    // the tables or buffers below exist.
    bool pass;
    bool interpImage, interpMask;
    bool stencil;  // an image mask: its 1-bit rows come and go as data rows
    bool haveColour;
    ColourRecord colour;
    // The record sent down. Its sizes and matrix are fixed at the begin, while its data and mask
    // fields are rewritten for each output call.
    ImageRecord out;
    // Source sizes of samples and mask, then the enlarged ones with the suffix 2. A stencil has W
    // and H of zero and keeps its size in MW and MH.
    int32_t W, H, MW, MH, W2, H2, MW2, MH2;
    int32_t n;      // components
    int32_t bytes;  // per sample
    // Source pixels or rows per output one, so at most 1 here: 100 rows made into 300 give a vstep
    // of one third.
    double hstep, vstep, mvstep;
    // Where the centre of the next output row lies, in source rows. For an interpolated image
    // starting at row 0, pos is that centre minus ci; mpos is measured from the edge between mask
    // rows mci and mci + 1.
    double pos, mpos;
    uint8_t** rows;   // H + 3 entries, index -1 first
    uint8_t** mrows;  // MH + 3
    int64_t ci, mci;  // current source rows
    int64_t lastRow, lastMask;  // the highest row stored, or -2
    size_t rowSize, maskSize, outRowSize, outMaskSize;
    // Per output sample, in 16.16 fixed point: acc is the running value, step its change per
    // output row, and prev the horizontally enlarged previous source row.
    int64_t* acc;
    int64_t* step;
    int64_t* prev;
    uint8_t* outRow;
    uint8_t* outMask;
    bool firstSource, firstCall;
    bool imagePresent, maskPresent;
    // Carries the remainder between calls of interleave, so the two planes keep their ratio
    // without drifting.
    int64_t e;  // interleave accumulator
    int64_t imageOut, maskOut;  // output rows sent
};

Interp* stateOf(DeviceNode* n) { return static_cast<Interp*>(n->priv); }

// The table itself goes last, since its entries are read to free the rows. The count must be the
// one it was allocated with, which is the row count plus 3.
void freeRows(VmContext* ctx, uint8_t** table, int64_t count) {
    if (!table) return;
    for (int64_t i = 0; i < count; ++i) memFree(ctx, table[i]);
    memFree(ctx, table);
}

// Can run repeatedly, because each pointer is cleared after it is freed and the colour is released
// only while haveColour is set. It reads H and MH for the table lengths, so it must come before
// those fields change.
void freeAll(VmContext* ctx, Interp* s) {
    freeRows(ctx, s->rows, int64_t(s->H) + 3);
    freeRows(ctx, s->mrows, int64_t(s->MH) + 3);
    s->rows = s->mrows = nullptr;
    memFree(ctx, s->acc);
    memFree(ctx, s->step);
    memFree(ctx, s->prev);
    memFree(ctx, s->outRow);
    memFree(ctx, s->outMask);
    s->acc = s->step = s->prev = nullptr;
    s->outRow = s->outMask = nullptr;
    if (s->haveColour) colourRelease(ctx, &s->colour);
    s->haveColour = false;
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Rising and falling differences
// between samples are therefore rounded alike.
int64_t roundHalfAway(double v) { return int64_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// Returns null for a size of zero or less as well as for one past the limit, so callers ask only
// for buffers they really need.
void* allocChecked(VmContext* ctx, int64_t bytes, bool zero) {
    if (bytes <= 0 || bytes > kMaxBlock) return nullptr;
    return zero ? memAllocZero(ctx, size_t(bytes)) : memAlloc(ctx, size_t(bytes));
}

// Shifts the index by one so that row -1, the repeated edge above the image, has a place in the
// table.
uint8_t*& slot(uint8_t** table, int64_t index) { return table[index + 1]; }

// Stores a copy of a delivered row at its index (-1 .. count + 1).
int storeRow(VmContext* ctx, uint8_t** table, int64_t count, int64_t index, const uint8_t* data, int32_t have,
             size_t size, int64_t* last) {
    // An index outside the table is ignored without an error. The table reaches two rows past the
    // last source row.
    if (index < -1 || index > count + 1) return 0;
    uint8_t*& at = slot(table, index);
    // A slot in use is overwritten in place. A new one starts zeroed, so a delivered row shorter
    // than the row size leaves zeros at its right end.
    if (!at) {
        at = static_cast<uint8_t*>(memAllocZero(ctx, size));
        if (!at) return E_VMerror;
    }
    const size_t n = have > 0 ? std::min(size, size_t(have)) : 0;
    if (data && n) std::memcpy(at, data, n);
    if (index > *last) *last = index;
    return 0;
}

// The index counts samples, not bytes. Two-byte samples are copied out with memcpy because a row
// pointer need not be aligned for 16-bit reads.
int sample(const Interp* s, const uint8_t* row, int64_t i) {
    if (s->bytes == 2) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    return row[i];
}

// A new source row, walked along at the output pixels' centres.
void interpHorizontalPass(Interp* s, const uint8_t* row) {
    const int n = s->n;
    const double e = s->hstep;
    for (int k = 0; k < n; ++k) {
        // Until the first pixel centre is passed, the value is the first sample with no slope,
        // which repeats the left edge.
        int64_t value = int64_t(sample(s, row, k)) << 16, dv = 0;
        int64_t pixel = 0;
        // h is the distance from the source pixel centre on the left. Starting half a pixel
        // further on aligns the centres: 2 pixels made into 4 give a step of 0.5 and h = 0.75,
        // still left of the first centre. Samples 0 and 100 then come out as 0, 25, 75, 100.
        double h = e * 0.5 + 0.5;
        for (int64_t x = 0; x < s->W2; ++x) {
            const int64_t g = s->bytes == 2 ? value + int64_t(double(dv) * h) : value + roundHalfAway(double(dv) * h);
            const int64_t i = x * n + k;
            // The first source row has nothing above it to blend with, so it fills both the
            // running value and prev with a step of zero, and output rows repeat it until the next
            // source row arrives.
            if (s->firstSource) {
                s->acc[i] = s->prev[i] = g;
                s->step[i] = 0;
            } else {
                const int64_t m = s->prev[i];
                // The running value starts one step early, because interpVerticalStep adds the
                // step before it writes. With rows 0 and 100, a vstep of 0.5 and pos at -0.25, the
                // step is 50 and acc starts at -25, so the next two output rows hold 25 and 75.
                const double v = s->vstep, d = s->pos;
                if (s->bytes == 2) {
                    s->step[i] = int64_t(double(g - m) * v);
                    s->acc[i] = m + int64_t(double(g - m) * (d + 0.5 - v));
                } else {
                    s->step[i] = roundHalfAway(double(g - m) * v);
                    s->acc[i] = m + roundHalfAway(double(g - m) * (d + 0.5 - v));
                }
                s->prev[i] = g;
            }
            h += e;
            // Crossing a source pixel centre moves on to the next pair of samples. pixel names the
            // right-hand one afterwards.
            while (h >= 1) {
                h -= 1;
                if (pixel + 1 < s->W) {
                    const int64_t a = sample(s, row, pixel * n + k), b = sample(s, row, (pixel + 1) * n + k);
                    value = a << 16;
                    dv = (b - a) << 16;
                    ++pixel;
                } else {
                    // Past the last centre the last sample is held with no slope, which repeats
                    // the right edge.
                    value = int64_t(sample(s, row, (s->W - 1) * int64_t(n) + k)) << 16;
                    dv = 0;
                }
            }
        }
    }
    s->firstSource = false;
}

void interpVerticalStep(Interp* s) {
    const int64_t count = int64_t(s->W2) * s->n;
    const int64_t top = s->bytes == 2 ? 65535 : 255;
    for (int64_t i = 0; i < count; ++i) {
        // Must run exactly once per output row, since acc moves on each time. The clamp catches
        // values that rounding has carried just outside the sample range.
        s->acc[i] += s->step[i];
        const int64_t v = std::clamp<int64_t>(s->acc[i] >> 16, 0, top);
        if (s->bytes == 2) {
            const auto w = uint16_t(v);
            std::memcpy(s->outRow + 2 * i, &w, 2);
        } else {
            s->outRow[i] = uint8_t(v);
        }
    }
}

// A missing row and positions outside the width read as clear, so callers may ask about the
// neighbour without checking first. The highest bit of a byte is its leftmost pixel.
bool bitOf(const uint8_t* row, int64_t i, int32_t width) {
    if (!row || i < 0 || i >= width) return false;
    return (row[i >> 3] >> (7 - (i & 7))) & 1;
}

// The output mask row: the nearer source row's runs, their ends moved by the other row.
void interpMaskRow(Interp* s) {
    std::memset(s->outMask, 0, s->outMaskSize);
    // c is how far run ends move, in source pixels: half a pixel on the edge between the two rows,
    // where b is 0, and nothing at a row's centre, where b is plus or minus 0.5. The slant
    // therefore meets halfway between the rows.
    const double b = s->mpos, c = 0.5 - std::fabs(b);
    const uint8_t* cur = slot(s->mrows, s->mci);
    const uint8_t* next = s->mci + 1 <= int64_t(s->MH) + 1 ? slot(s->mrows, s->mci + 1) : nullptr;
    // A negative position lies in the lower half of row mci, any other in the upper half of the
    // row after it. The nearer row supplies the runs and the other one only shifts their ends.
    const uint8_t* nearer = b < 0 ? cur : next;
    const uint8_t* other = b < 0 ? next : cur;
    if (!nearer) return;
    const double scale = double(s->MW2) / s->MW;
    int32_t d = 0, f = 0;
    while (maskFindNextRun(nearer, &d, &f, 1, s->MW)) {
        double start = d;
        // A run that touches the left margin stays there. Otherwise the start moves right when the
        // other row is clear on both sides of it, left when that row is set just before it, and
        // stays when both rows begin at the same place. At scale 4 with c = 0.25, a start of 2
        // maps to 9, 7 or 8.
        if (d != 0) {
            const bool before = bitOf(other, d - 1, s->MW), at = bitOf(other, d, s->MW);
            if (!before && !at)
                start = d + c;
            else if (before)
                start = d - c;
        }
        int64_t x0 = roundHalfAway(start * scale);
        // A run reaching the source's right margin reaches the output's too. Other ends mirror the
        // rule for starts: inward where the neighbour is clear, outward where it is set at the
        // end.
        int64_t x1 = s->MW2;
        if (f != s->MW) {
            const bool before = bitOf(other, f - 1, s->MW), at = bitOf(other, f, s->MW);
            double end = f;
            if (!before && !at)
                end = f - c;
            else if (at)
                end = f + c;
            x1 = std::min<int64_t>(roundHalfAway(end * scale), s->MW2);
        }
        bitsSetRun(s->outMask, int32_t(std::max<int64_t>(x0, 0)), int32_t(x1), 1);
    }
}

// Which rows the next output call carries (bit 1 image, bit 2 mask).
int interleave(Interp* s) {
    // Spreads the plane with fewer rows evenly over the other. With 4 image rows to 2 mask rows
    // the answers alternate 1, 3; with 3 to 2 they run 1, 2, 1, 3 and repeat, which is three image
    // rows for two mask rows.
    const int64_t A = s->stencil ? 0 : s->H2, B = s->MH2;
    if (A == B) return 3;
    if (B < A) {
        // Without a mask each call carries an image row. The matching case for no image rows,
        // which includes stencils, answers 2.
        if (B == 0) return 1;
        if (A == B + s->e) {
            s->e = 0;
            return 3;
        }
        if (A < B + s->e) {
            s->e -= A;
            return 2;
        }
        s->e += B;
        return 1;
    }
    if (A == 0) return 2;
    if (A + s->e == B) {
        s->e = 0;
        return 3;
    }
    if (B < A + s->e) {
        s->e -= B;
        return 1;
    }
    s->e += A;
    return 2;
}

int interpEmitRows(VmContext* ctx, Interp* s, DeviceNode* node) {
    // Sends as many output rows as the stored source rows allow. Running out of source rows is a
    // normal return of 0, and the next call resumes from the positions kept in the state.
    const int64_t A = s->stencil ? 0 : s->H2, B = s->MH2;
    for (;;) {
        if (s->imagePresent && s->pos > 0.5) {
            uint8_t* row = s->ci + 1 <= int64_t(s->H) + 1 ? slot(s->rows, s->ci + 1) : nullptr;
            if (!row) return 0;  // wait for more data
            // pos changes only once the row is known to be there, so a call that had to wait
            // repeats the same test later without having moved.
            s->pos -= 1;
            if (s->interpImage) interpHorizontalPass(s, row);
            // The source row left behind is no longer needed: an interpolated one lives on in
            // prev, and a plain one has been sent. Freeing it here keeps few rows in memory.
            if (s->ci >= -1) {
                memFree(ctx, slot(s->rows, s->ci));
                slot(s->rows, s->ci) = nullptr;
            }
            s->ci += 1;
        }
        if (s->maskPresent && s->mpos > 0.5) {
            const int64_t limit = int64_t(s->MH) + 1;
            // The mask needs two rows in hand, the one it moves to and the one after, because run
            // ends depend on both. If it has to wait, the image's step above is not taken twice,
            // as pos is already back at 0.5 or less.
            if (s->mci + 2 > limit || !slot(s->mrows, s->mci + 1) || !slot(s->mrows, s->mci + 2)) return 0;
            if (s->mci >= -1) {
                memFree(ctx, slot(s->mrows, s->mci));
                slot(s->mrows, s->mci) = nullptr;
            }
            s->mci += 1;
            s->mpos -= 1;
        }
        ImageRecord& o = s->out;
        const uint8_t* imageRow = nullptr;
        const uint8_t* maskRow = nullptr;
        if (s->imagePresent) {
            if (s->interpImage) {
                interpVerticalStep(s);
                imageRow = s->outRow;
            } else {
                imageRow = s->ci >= -1 && s->ci <= int64_t(s->H) + 1 ? slot(s->rows, s->ci) : nullptr;
            }
        }
        if (s->maskPresent) {
            if (s->interpMask) {
                interpMaskRow(s);
                maskRow = s->outMask;
            } else {
                maskRow = s->mci >= -1 && s->mci <= int64_t(s->MH) + 1 ? slot(s->mrows, s->mci) : nullptr;
            }
        }
        // A stencil's enlarged mask rows leave as data rows, the same way they came in, with no
        // separate mask.
        if (s->stencil) {
            o.hasData = maskRow != nullptr;
            o.data = maskRow;
            o.rowBytes = int32_t(s->interpMask ? s->outMaskSize : s->maskSize);
            o.firstRow = int32_t(s->maskOut);
            o.rowCount = maskRow ? 1 : 0;
            o.hasMask = 0;
        } else {
            o.hasData = imageRow != nullptr;
            o.data = imageRow;
            o.rowBytes = int32_t(s->interpImage ? s->outRowSize : s->rowSize);
            o.firstRow = int32_t(s->imageOut);
            o.rowCount = imageRow ? 1 : 0;
            o.hasMask = maskRow != nullptr;
            o.maskData = maskRow;
            o.maskRowBytes = int32_t(s->interpMask ? s->outMaskSize : s->maskSize);
            o.maskRow = int32_t(s->maskOut);
        }
        // Nothing is sent when neither plane has a row for this turn. A device below that does not
        // handle the call does not stop the image.
        if (o.hasData || o.hasMask) {
            const int r = devForwardImageData(ctx, &o, node->next);
            if (r && r != VM_NOTHANDLED) return r;
        }
        // The row numbers count the rows sent.
        if (s->imagePresent) s->imageOut += 1;
        if (s->maskPresent) s->maskOut += 1;
        const int k = interleave(s);
        if ((k & 1) || A == B) {
            s->imagePresent = !s->stencil && s->H2 > 0;
            // The position moves only while output rows remain, so it does not ask for source rows
            // beyond the image once the last one is out.
            if (s->imageOut < A) s->pos += s->vstep;
        } else {
            s->imagePresent = false;
        }
        if (k & 2) {
            s->maskPresent = s->MH2 > 0;
            if (s->maskOut < B) s->mpos += s->mvstep;
        } else {
            s->maskPresent = false;
        }
        // Stops when the plane due next has sent its last row. Both flags are cleared, so further
        // source rows cause no more output.
        if (((k & 1) && s->imageOut >= A) || ((k & 2) && s->maskOut >= B)) {
            s->imagePresent = s->maskPresent = false;
            return 0;
        }
    }
}

int interpOpen(VmContext* ctx, DeviceNode* node) {
    auto* s = static_cast<Interp*>(memAllocZero(ctx, sizeof(Interp)));
    if (!s) return E_VMerror;
    node->priv = s;
    return 0;
}

int interpClose(VmContext* ctx, DeviceNode* node) {
    if (Interp* s = stateOf(node)) freeAll(ctx, s);
    return 0;
}

int interpImageBeginStep(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Interp* s = stateOf(node);
    if (!s) return E_VMerror;
    freeAll(ctx, s);  // left by an image that never ended
    // The wipe follows freeAll because it erases the row counts and pointers that freeAll works
    // from.
    std::memset(s, 0, sizeof *s);
    // A stencil brings its size in the first width and row entries, where an image keeps its
    // samples. Here it is filed under the mask sizes so that one path enlarges both kinds of mask.
    s->stencil = r->kind == 0;
    s->W = s->stencil ? 0 : r->width[0];
    s->H = s->stencil ? 0 : r->rows[0];
    s->MW = s->stencil ? r->width[0] : r->width[1];
    s->MH = s->stencil ? r->rows[0] : r->rows[1];
    if (s->W < 0 || s->H < 0 || s->MW < 0 || s->MH < 0) return E_rangecheck;
    s->n = s->stencil ? 1 : r->components;
    if (!s->stencil && (s->n <= 0 || s->n > 64)) return E_rangecheck;
    s->bytes = r->bitsPerComponent > 8 ? 2 : 1;
    // The record sent down points at the state's own colour record, which stays until freeAll
    // releases it.
    if (r->colour) {
        if (int e = colourCopy(ctx, &s->colour, 0, r->colour)) return e;
        s->haveColour = true;
    }
    s->out = *r;
    s->out.colour = r->colour ? &s->colour : nullptr;
    // The enlarging is done here, so the record sent down no longer asks for it.
    s->out.interpolate[0] = s->out.interpolate[1] = 0;
    // The stencil's interpolate byte is the image's own.
    s->interpImage = !s->stencil && r->interpolate[0] && s->H > 0;
    s->interpMask = (s->stencil ? r->interpolate[0] : r->interpolate[1]) && s->MH > 0;
    const float* m = r->matrix;
    // The larger of the two scales in the matrix counts: with 4 on its diagonal and zeros
    // elsewhere, sc is 4.
    double sc = std::max(std::hypot(double(m[0]), double(m[2])), std::hypot(double(m[1]), double(m[3])));
    // A scale within a thousandth of a whole number is taken as that number, so 3.9995 becomes 4
    // and float noise does not disturb the output sizes.
    if (std::fabs(sc * 1000 - double(roundHalfAway(sc)) * 1000) < 1) sc = double(roundHalfAway(sc));
    // A page rendered at a multiple of its output resolution is enlarged by
    // that much already: the threshold is at least that factor.
    double t = 2.0;
    if (s->W > 0) {
        const GsState* gs = gsCurrent(ctx);
        const int32_t aa = gs && gs->pd ? gs->pd->antiAliasFactor : 0;
        // With a smoothness of 1 and no anti-aliasing the threshold is 2; an anti-alias factor of
        // 4 raises it to 4. A stencil keeps the fixed 2.
        t = std::max(aa > 1 ? double(aa) : 1.0, 2.0 * double(ctx->up.reals[kSmoothnessSlot]));
    }
    // Clears both interpolation requests in the caller's own record, so the devices below do not
    // take them up. The node stays in the chain and forwards rows until the image ends.
    auto passThrough = [&]() {
        r->interpolate[0] = r->interpolate[1] = 0;
        s->pass = true;
        return devForwardImageBegin(ctx, r, node->next);
    };
    // Written as a negated comparison so that a scale that is not a number passes through too.
    if (!(sc > t) || !std::isfinite(sc) || (!s->interpImage && !s->interpMask)) return passThrough();
    // Output sizes, in 64 bits before they are kept.
    auto grow = [](int32_t v, double f, bool on) -> int64_t {
        // A size of one pixel has no neighbour to blend with and stays. A result past 32 bits
        // becomes -1, which the check below turns into a pass-through.
        if (!on || v == 1) return v;
        const double g = std::floor(double(v) * f + 0.5);
        return g > double(INT32_MAX) ? -1 : int64_t(g);
    };
    // Samples are enlarged only to sc / t, the mask to the full scale: at sc = 6 and t = 2, a
    // width of 100 becomes 300 for samples and 600 for the mask. The planes can therefore differ
    // in row count, which interleave settles.
    const int64_t W2 = grow(s->W, sc / t, s->interpImage), H2 = grow(s->H, sc / t, s->interpImage);
    const int64_t MW2 = grow(s->MW, sc, s->interpMask), MH2 = grow(s->MH, sc, s->interpMask);
    // An enlargement past any page's worth of pixels is sent as it is rather
    // than made (a tiny image at a huge scale would otherwise never end).
    if (W2 < 0 || H2 < 0 || MW2 < 0 || MH2 < 0 || W2 * H2 > kMaxOutputPixels || MW2 * MH2 > kMaxOutputPixels)
        return passThrough();
    s->W2 = int32_t(W2);
    s->H2 = int32_t(H2);
    s->MW2 = int32_t(MW2);
    s->MH2 = int32_t(MH2);
    const bool samples = s->W > 0;
    const double w = samples ? s->W : s->MW, h = samples ? s->H : s->MH;
    const double w2 = samples ? W2 : MW2, h2 = samples ? H2 : MH2;
    if (w2 <= 0 || h2 <= 0) return passThrough();
    float* om = s->out.matrix;
    // Shrinks the matrix by as much as the pixel count grows, so the image covers the same place.
    // 100 columns sent as 300 each take a third of the old step, and the offsets stay as copied.
    om[0] = float(m[0] * w / w2);
    om[1] = float(m[1] * w / w2);
    om[2] = float(m[2] * h / h2);
    om[3] = float(m[3] * h / h2);
    if (s->stencil) {
        s->out.width[0] = s->MW2;
        s->out.rows[0] = s->MH2;
    } else {
        s->out.width[0] = s->W2;
        s->out.rows[0] = s->H2;
        s->out.width[1] = s->MW2;
        s->out.rows[1] = s->MH2;
    }
    s->hstep = W2 ? double(s->W) / W2 : 0;
    s->vstep = H2 ? double(s->H) / H2 : 0;
    s->mvstep = MH2 ? double(s->MH) / MH2 : 0;
    // Rounds row sizes up to a multiple of four, so 5 bytes become 8.
    auto round4 = [](int64_t v) { return (v + 3) & ~int64_t(3); };
    const int64_t rowSize = round4(int64_t(s->W) * s->n * s->bytes);
    const int64_t maskSize = round4((int64_t(s->MW) + 7) / 8);
    const int64_t outRowSize = round4(W2 * s->n * s->bytes);
    const int64_t outMaskSize = round4((MW2 + 7) / 8);
    const int64_t accBytes = W2 * s->n * int64_t(sizeof(int64_t));
    bool ok = true;
    // An unused plane gets no table and that counts as success. Only a failed allocation clears
    // ok.
    auto table = [&](int32_t rows, bool used) -> uint8_t** {
        if (!used) return nullptr;
        auto* t = static_cast<uint8_t**>(allocChecked(ctx, (int64_t(rows) + 3) * int64_t(sizeof(uint8_t*)), true));
        if (!t) ok = false;
        return t;
    };
    s->rows = table(s->H, s->W > 0 && s->H > 0);
    s->mrows = table(s->MH, s->MW > 0 && s->MH > 0);
    s->rowSize = size_t(rowSize);
    s->maskSize = size_t(maskSize);
    s->outRowSize = size_t(outRowSize);
    s->outMaskSize = size_t(outMaskSize);
    if (ok && s->interpImage && s->rows) {
        s->acc = static_cast<int64_t*>(allocChecked(ctx, accBytes, true));
        s->step = static_cast<int64_t*>(allocChecked(ctx, accBytes, true));
        s->prev = static_cast<int64_t*>(allocChecked(ctx, accBytes, true));
        s->outRow = static_cast<uint8_t*>(allocChecked(ctx, outRowSize, true));
        ok = s->acc && s->step && s->prev && s->outRow;
    }
    if (ok && s->interpMask && s->mrows) {
        s->outMask = static_cast<uint8_t*>(allocChecked(ctx, outMaskSize, true));
        ok = s->outMask != nullptr;
    }
    // Source rows are allocated one at a time as they arrive, so their size is checked here,
    // before any of them exists.
    if (ok && ((s->rows && rowSize > kMaxBlock) || (s->mrows && maskSize > kMaxBlock))) ok = false;
    if (!ok) {
        devRemoveNode(ctx, node);
        return E_VMerror;
    }
    s->firstCall = true;
    // -2 means nothing stored, since -1 is a valid row index.
    s->lastRow = s->lastMask = -2;
    const int e = devForwardImageBegin(ctx, &s->out, node->next);
    // If nothing below will paint, the caller is told so through its own record and the node
    // leaves at once, with a return of 0.
    if (e == VM_NOTHANDLED || s->out.paintsNothing) {
        s->out.paintsNothing = 1;
        r->paintsNothing = 1;
        devRemoveNode(ctx, node);
        return 0;
    }
    if (r->paintsNothing || (e && e != VM_PUSHED)) devRemoveNode(ctx, node);
    return e;
}

// A begin that fails leaves the chain: no image end will come for it.
int interpImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    // The descriptor is noted first because the begin step may remove the node itself. Removal is
    // skipped below when the descriptor has changed.
    DeviceDescriptor* own = node->desc;
    const int e = interpImageBeginStep(ctx, r, node);
    if (e && e != VM_PUSHED && node->desc == own) devRemoveNode(ctx, node);
    return e;
}

int interpImageData(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Interp* s = stateOf(node);
    if (!s) return E_undefined;
    if (s->pass) return devForwardImageData(ctx, r, node->next);
    // The stencil's rows are mask rows here.
    const int64_t imageIndex = r->firstRow;
    const int64_t maskIndex = s->stencil ? r->firstRow : r->maskRow;
    // Rows outside the image are not taken.
    const bool image = !s->stencil && r->hasData && r->data && s->rows && imageIndex >= 0 && imageIndex < s->H;
    const bool mask = s->mrows && (s->stencil ? (r->hasData && r->data) : (r->hasMask && r->maskData)) &&
                      maskIndex >= 0 && maskIndex < s->MH;
    const uint8_t* maskData = s->stencil ? r->data : r->maskData;
    const int32_t maskHave = s->stencil ? r->rowBytes : r->maskRowBytes;
    if (s->firstCall) {
        s->firstCall = false;
        s->imagePresent = image;
        s->maskPresent = mask;
        if (image) {
            if (s->interpImage) {
                // Works out which output row the first delivered source row belongs to, and its
                // centre. Row 0 of 2 made into 4 gives centre 0.25, pos 1.25 and ci -1, so the
                // first emit takes row 0 and leaves pos at 0.25.
                const double o = std::floor(double(imageIndex) * s->H2 / s->H);
                const double c = (o + 0.5) * s->H / s->H2;
                s->pos = c - std::floor(c) + 1;
                s->imageOut = int64_t(o);
                if (int e = storeRow(ctx, s->rows, s->H, imageIndex - 1, r->data, r->rowBytes, s->rowSize, &s->lastRow))
                    return e;
                s->ci = imageIndex - 1;
                s->firstSource = true;
            } else {
                // A plane that is not enlarged uses the same stepping with a step of 1: each
                // source row is sent once.
                s->pos = 0;
                s->imageOut = imageIndex;
                s->ci = imageIndex;
            }
        }
        if (mask) {
            if (s->interpMask) {
                const double o = std::floor(double(maskIndex) * s->MH2 / s->MH);
                const double c = (o + 0.5) * s->MH / s->MH2;
                // Unlike pos this has no added 1: the mask starts between the repeated row above
                // and the first row, so it needs no step before its first output row.
                s->mpos = c - std::floor(c);
                s->maskOut = int64_t(o);
                if (int e = storeRow(ctx, s->mrows, s->MH, maskIndex - 1, maskData, maskHave, s->maskSize, &s->lastMask))
                    return e;
                s->mci = maskIndex - 1;
            } else {
                s->mpos = 0;
                s->maskOut = maskIndex;
                s->mci = maskIndex;
            }
        }
    }
    if (image)
        if (int e = storeRow(ctx, s->rows, s->H, imageIndex, r->data, r->rowBytes, s->rowSize, &s->lastRow)) return e;
    if (mask)
        if (int e = storeRow(ctx, s->mrows, s->MH, maskIndex, maskData, maskHave, s->maskSize, &s->lastMask)) return e;
    return interpEmitRows(ctx, s, node);
}

// Repeats the last source row below the image so the bottom edge is complete.
bool repeatLast(VmContext* ctx, uint8_t** table, int32_t count, int64_t* last, size_t size) {
    // Does nothing when no row was stored, when the place below is taken or outside the table, or
    // when the last row has already been freed.
    if (!table || *last < -1 || *last + 1 > int64_t(count) + 1 || slot(table, *last + 1)) return false;
    const uint8_t* held = slot(table, *last);
    if (!held) return false;
    return storeRow(ctx, table, count, *last + 1, held, int32_t(size), size, last) == 0;
}

int interpImageEnd(VmContext* ctx, DeviceNode* node) {
    Interp* s = stateOf(node);
    int r = 0;
    // If firstCall is still set no rows came, so there is nothing to finish.
    if (s && !s->pass && !s->firstCall) {
        bool added = false;
        if (!s->stencil && s->imageOut < s->H2) added |= repeatLast(ctx, s->rows, s->H, &s->lastRow, s->rowSize);
        if (s->maskOut < s->MH2) added |= repeatLast(ctx, s->mrows, s->MH, &s->lastMask, s->maskSize);
        if (added) r = interpEmitRows(ctx, s, node);
    }
    // The end goes down even after an error while finishing rows. That earlier error is the one
    // returned.
    const int e = devForwardImageEnd(ctx, node->next);
    if (!r && e != VM_NOTHANDLED) r = e;
    devRemoveNode(ctx, node);
    return r;
}

DeviceDescriptor makeInterp() {
    DeviceDescriptor d{};
    d.name = "@interp";
    d.flags = DEV_DEPTH_AWARE;
    d.open = interpOpen;
    d.close = interpClose;
    d.imageBegin = interpImageBegin;
    d.imageData = interpImageData;
    d.imageEnd = interpImageEnd;
    return d;
}

}  // namespace

const DeviceDescriptor kDevInterp = makeInterp();
