// Halftone screens: cell geometry, the "@spotfunction" continuation that samples
// spot functions and reads threshold files into screen records, level patterns
// and stochastic patterns, and the screen cache with its byte accounting.
#include "screen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include <tuple>
#include <utility>

#include "gfxprivate.h"
#include "vmcore.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Beyond MaxScreenItem, no tile is made larger than this many pixels: a
// document may ask for MaxScreenItem 0 and a frequency of almost nothing.
constexpr int64_t kHardItem = int64_t(1) << 24;
constexpr int32_t kRecordBytes = 240;

double roundAway(double v) { return v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5); }
int64_t clampCell(double v) {
    v = roundAway(v);
    if (!(v > -1e9)) return -1000000000;
    if (!(v < 1e9)) return 1000000000;
    return int64_t(v);
}
double cosDeg(double a) { return std::cos(a * kPi / 180.0); }
double sinDeg(double a) { return std::sin(a * kPi / 180.0); }

// Sum of the brick sequence: L0 = first, L(k+1) = Lk < limit ? Lk + first : Lk - limit, until 0.
int64_t brickSum(int64_t first, int64_t limit, int64_t below, int64_t above) {
    int64_t sum = 0, l = first;
    for (int64_t guard = 0; l != 0; ++guard) {
        if (guard > kHardItem) return below + above;  // no cycle through 0: a plain brick
        if (l < limit) {
            sum += below;
            l += first;
        } else {
            sum += above;
            l -= limit;
        }
    }
    return sum;
}

HalftoneScreen*& cacheHead(VmContext* ctx) {
    static HalftoneScreen* none = nullptr;
    GfxGlobals* g = gfxGlobals(ctx);
    return g ? g->screens : none;
}

int64_t accounted(const HalftoneScreen* s) { return int64_t(s->dataSize) + kRecordBytes; }

void freeLevels(VmContext* ctx, HalftoneScreen* s) {
    for (auto*& p : s->levels) {
        if (p) memFree(ctx, p);
        p = nullptr;
    }
    s->levelsComplete = 0;
    s->currentLevel = nullptr;
    if (s->randomTable) memFree(ctx, s->randomTable);
    s->randomTable = nullptr;
}

void unlink(VmContext* ctx, HalftoneScreen* s) {
    for (HalftoneScreen** p = &cacheHead(ctx); *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            ctx->g->curScreenStorage -= int32_t(accounted(s));
            if (ctx->g->curScreenStorage < 0) ctx->g->curScreenStorage = 0;
            return;
        }
}

void toFront(VmContext* ctx, HalftoneScreen* s) {
    HalftoneScreen*& head = cacheHead(ctx);
    if (head == s) return;
    for (HalftoneScreen** p = &head; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            s->next = head;
            head = s;
            return;
        }
}

void resolution(VmContext* ctx, double* x, double* y) {
    GsState* gs = gsCurrent(ctx);
    *x = gs && gs->pd && gs->pd->xres > 0 ? gs->pd->xres : 72;
    *y = gs && gs->pd && gs->pd->yres > 0 ? gs->pd->yres : 72;
}

int32_t maxItem(VmContext* ctx) {
    const int32_t m = upInt(ctx, UPI_MaxScreenItem);
    return m > 0 ? m : 0;
}

// The supercell inputs: the page device's level threshold and MaxSuperScreen.
float superThreshold(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return gs && gs->pd && std::isfinite(gs->pd->htThreshold) ? gs->pd->htThreshold : 0;
}

int32_t maxSuper(VmContext* ctx) {
    const int32_t m = upInt(ctx, UPI_MaxSuperScreen);
    return m > 0 ? m : 0;
}

int32_t roundUp64(int64_t v) { return int32_t((v + 63) & ~int64_t(63)); }

int64_t gcd64(int64_t a, int64_t b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The horizontal period and brick shift of a lattice (t, u), (-o, rr): the
// smallest lattice vector along a row, and the shift of the vector (t - o, u + rr).
void rowPeriod(int64_t t, int64_t u, int64_t o, int64_t rr, int64_t* period, int64_t* brick) {
    const int64_t area = t * rr + o * u, g = gcd64(u, rr);
    *period = g > 0 && area > 0 ? area / g : std::max<int64_t>(1, t + o);
    *brick = (((t - o) % *period) + *period) % *period;
}

// Rows 1..height repeat every period across the stride (holes filled from
// neighbours may have broken it), so that any 64 bits from a phase column on
// are the screen's next 64 pixels.
void makePeriodic(HalftoneScreen* s) {
    const int64_t p = s->cellWidth;
    if (p <= 0 || p >= s->rowStride) return;
    for (int32_t r = 1; r <= s->height; ++r) {
        uint8_t* row = s->data + int64_t(r) * s->rowStride;
        for (int64_t x = p; x < s->rowStride; ++x) row[x] = row[x - p];
    }
}

// The "defaultspot" formulas with |x|, |y|: kind 1 at low resolution, kind 2 above 200 dpi.
double builtinSpot(int kind, double x, double y) {
    x = std::fabs(x);
    y = std::fabs(y);
    if (kind == 2) {
        if (x + y <= 0.75) return 1 - x * x - y * y;
        if (x + y <= 1.25) return 1 - 0.75 * x - y;
        return (x - 1) * (x - 1) + (y - 1) * (y - 1) - 1;
    }
    return x + y > 1 ? (x - 1) * (x - 1) + (y - 1) * (y - 1) - 1 : 1 - x * x - y * y;
}

int32_t spotKey(double v) {
    // A spot procedure may answer NaN (a binary token): it sorts as the middle value.
    if (std::isnan(v)) v = 0;
    const double k = roundAway((v + 1) * 4096);
    return int32_t(std::clamp(k, 0.0, 8191.0));
}

// Radix exchange sort of idx[lo..hi) by key bits from b down.
void radixExchange(int32_t* idx, const int32_t* key, int32_t lo, int32_t hi, int32_t b) {
    while (b != 0) {
        int32_t i = lo, j = hi - 1;
        for (;;) {
            while (i < hi && !(key[idx[i]] & b)) ++i;
            if (i >= hi) break;
            while (j >= lo && (key[idx[j]] & b)) --j;
            if (j < lo) break;
            if (j < i) break;
            std::swap(idx[i], idx[j]);
        }
        if (i >= hi || j < lo) {
            b >>= 1;
            continue;
        }
        b >>= 1;
        if (i - lo > 1) radixExchange(idx, key, lo, i, b);
        if (hi - i < 2) return;
        lo = i;
    }
}

// Ranks of n keys: rank[i] is the place of entry i in key order.
void htSortSpots(int32_t n, const int32_t* keys, int32_t* order, int32_t* rank) {
    for (int32_t i = 0; i < n; ++i) order[i] = i;
    radixExchange(order, keys, 0, n, 8192);
    for (int32_t i = 0; i < n; ++i) rank[order[i]] = i;
}

struct SpotFrame {
    HtRecord* ht;      // counted
    DeviceNode* node;
    int32_t index;
    int32_t state;
    HalftoneScreen* screen;  // being filled
    int32_t kind;            // spot kind 0 to 4
    double inv[4];
    int32_t bx0, by0, bx1, by1, cx, cy;
    int32_t n, cap;
    int32_t per;             // entries a sample: 4 for a supercell (one a sub-cell)
    int32_t* keys;
    int32_t* posX;
    int32_t* posY;
    VmValue proc;    // counted
    VmValue file;    // counted
    int32_t row, col, bytesPer;
    int64_t depth;   // operand stack height before a spot call
    int32_t accurate;  // the spot is sampled on the 128 x 128 grid of an accurate screen
    float* table;      // its samples
    int32_t replacing; // the screen is made off the list, to take its id's place once complete
    int32_t lowByte;   // a 16-bit sample's low byte is still to be skipped
};

void freeArrays(VmContext* ctx, SpotFrame* d) {
    for (int32_t** p : {&d->keys, &d->posX, &d->posY}) {
        if (*p) memFree(ctx, *p);
        *p = nullptr;
    }
    if (d->table) memFree(ctx, d->table);
    d->table = nullptr;
    d->n = d->cap = 0;
}

constexpr int32_t kAccurateGrid = 128;

// The spot samples of an accurate screen: none for the built-in kinds.
int setupAccurateSampling(VmContext* ctx, SpotFrame* d) {
    d->n = 0;
    d->cap = 0;
    if (d->kind == 1 || d->kind == 2) return 0;
    d->table = static_cast<float*>(memAlloc(ctx, size_t(kAccurateGrid) * kAccurateGrid * sizeof(float)));
    if (!d->table) return E_limitcheck;
    d->cap = kAccurateGrid * kAccurateGrid;
    return 0;
}

bool nextAccurateSample(SpotFrame* d, double* sx, double* sy) {
    if (d->n >= d->cap) return false;
    const int32_t i = d->n % kAccurateGrid, j = d->n / kAccurateGrid;
    *sx = 2.0 * i / kAccurateGrid - 1;
    *sy = 2.0 * j / kAccurateGrid - 1;
    return true;
}

void dropFilling(VmContext* ctx, SpotFrame* d) {
    if (d->screen && (d->screen->flags & HS_FILLING)) {
        // A replacement never joined the list: the screen it was to replace serves on.
        if (!d->replacing) unlink(ctx, d->screen);
        htCacheFreeNode(ctx, d->screen);
    }
    d->screen = nullptr;
    d->replacing = 0;
}

// The screen being made is complete: it serves, a replacement in its old screen's place.
// The lattice, inverse and row products a reader steps a made tile by. A
// cell of mirrored vectors (t, u) and (-t, u) repeats as the rectangle
// 2t x 2u. With t = o but u != rr, (2t, 0) is no lattice vector (600 x 1000
// dpi, 60 lpi, 43 degrees: (7, 11) and (-7, 12)): that cell keeps its own.
void screenSteps(HalftoneScreen* s) {
    int64_t t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
    if (t == o && u == rr) {
        t *= 2;
        rr *= 2;
        u = o = 0;
    }
    const double det = double(t) * double(rr) + double(o) * double(u);
    const double v = det != 0 ? 1 / det : 0;
    const float inv[6] = {float(rr * v), float(-u * v), float(o * v), float(t * v), 0.00001f, 0.00001f};
    std::memcpy(s->inverse, inv, sizeof inv);
    s->lattice[0] = int32_t(t);
    s->lattice[1] = int32_t(u);
    s->lattice[2] = int32_t(o);
    s->lattice[3] = int32_t(rr);
    s->rowProducts[0] = int32_t(std::clamp<int64_t>(int64_t(s->width) * u, INT32_MIN, INT32_MAX));
    s->rowProducts[1] = int32_t(std::clamp<int64_t>(int64_t(s->width) * rr, INT32_MIN, INT32_MAX));
}

void finishFilling(VmContext* ctx, SpotFrame* d) {
    HalftoneScreen* s = d->screen;
    d->screen = nullptr;
    if (!s) return;
    s->flags &= ~HS_FILLING;
    if (d->replacing) htCacheInsert(ctx, s);
    d->replacing = 0;
}

int spotControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SpotFrame>(f);
    freeArrays(ctx, d);
    dropFilling(ctx, d);
    objRelease(ctx, d->proc);
    objRelease(ctx, d->file);
    d->proc = d->file = VM_NULL;
    if (d->ht) objRelease(ctx, vmVal(d->ht));
    d->ht = nullptr;
    return 1;
}

bool isFmPattern(VmContext* ctx, VmValue spot, const char* name) {
    if (!vmIsType(spot, VT_ARRAY) || vmArr(spot)->h.length != 1) return false;
    const VmValue e = objArrayGet(vmArr(spot), 0);
    // The operator itself (the compiled procedure), or its name.
    if (vmIsType(e, VT_OPERATOR)) return reinterpret_cast<VmOperator*>(vmObj(e))->name == nameFromCString(ctx, name);
    return vmLiteral(e) == nameFromCString(ctx, name);
}

// Thresholds of a standard cell from the ranks, replicated through the lattice, then the holes filled.
// Pattern spots (direct) take no ordering: threshold 1 where the spot value is 0, else 255.
void htCellThresholds(SpotFrame* d, bool direct) {
    HalftoneScreen* s = d->screen;
    const int32_t n = d->n;
    const int64_t t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
    const int32_t stride = s->rowStride, rows = s->height + 1;
    const double det = double(t) * rr + double(o) * u;
    if (det == 0) return;
    int32_t* order = d->posX + d->cap;  // scratch beyond the positions (allocated twice the count)
    int32_t* rank = d->posY + d->cap;
    if (direct) {
        for (int32_t i = 0; i < n; ++i) rank[i] = i;
    } else if (d->per == 4) {
        // Groups (one sample's four sub-cells) are ranked by their position key; entry j of
        // group rank g then has rank 4g + j, so the sub-cells fill in step.
        const int32_t groups = n / 4;
        int32_t* gkeys = rank + 2 * groups;
        for (int32_t g = 0; g < groups; ++g) gkeys[g] = d->keys[4 * g] >> 2;
        htSortSpots(groups, gkeys, order, rank);
        for (int32_t i = 4 * groups - 1; i >= 0; --i) rank[i] = 4 * rank[i / 4] + (i & 3);
    } else {
        htSortSpots(n, d->keys, order, rank);
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = rank[i];
        const int32_t th = direct ? ((d->per == 4 ? d->keys[i] >> 2 == 1024 : d->keys[i] == 4096) ? 1 : 255)
                           : n < 2 ? 1 + p * 254
                                   : 1 + int32_t(std::floor(double(p) * 254.999 / double(n - 1)));
        const uint8_t b = uint8_t(std::clamp(th, 1, 255));
        const int64_t x = d->posX[i], y = d->posY[i];
        // Lattice ranges from the tile's corners taken into cell coordinates relative to the sample.
        double mlo = 1e18, mhi = -1e18, llo = 1e18, lhi = -1e18;
        for (int cx : {0, 1})
            for (int cy : {0, 1}) {
                const double dx = (cx ? stride : 0) - double(x), dy = (cy ? rows : -1) - double(y);
                const double m = (rr * dx + o * dy) / det, l = (-u * dx + t * dy) / det;
                mlo = std::min(mlo, m);
                mhi = std::max(mhi, m);
                llo = std::min(llo, l);
                lhi = std::max(lhi, l);
            }
        for (int64_t m = int64_t(std::floor(mlo)); m <= int64_t(std::ceil(mhi)); ++m)
            for (int64_t l = int64_t(std::floor(llo)); l <= int64_t(std::ceil(lhi)); ++l) {
                const int64_t px = x + m * t - l * o, py = y + m * u + l * rr;
                if (px >= 0 && px < stride && py >= 0 && py < rows) s->data[py * stride + px] = b;
            }
    }
    // Holes take their neighbours, the column counter wrapping at the tile width.
    const int64_t total = int64_t(stride) * rows;
    const int32_t w = std::max(1, s->width);
    int32_t c = 0;
    for (int64_t i = 0; i < total; ++i, c = (c + 1 == w) ? 0 : c + 1) {
        uint8_t& v = s->data[i];
        if (v) continue;
        const int prev = i > 0 ? s->data[i - 1] : 0, next = i + 1 < total ? s->data[i + 1] : 0;
        if (c == 0)
            v = uint8_t(next);
        else if (c == w - 1)
            v = uint8_t(prev);
        else
            v = uint8_t((prev + next) / 2);
        if (!v) v = uint8_t(prev ? prev : next ? next : 1);
    }
}

// Extends every threshold row to the stride and makes row 0 (tile completion of the threshold kinds).
void completeTile(HalftoneScreen* s, int32_t W, int32_t H, int32_t W2, int32_t H2) {
    const int32_t stride = s->rowStride;
    const int64_t total = int64_t(stride) * (H + H2 + 1);
    uint8_t* data = s->data;
    for (int32_t i = 0; i < H + H2; ++i) {
        uint8_t* row = data + int64_t(i + 1) * stride;
        int32_t col = i < H ? W : W2, a = i;
        for (int32_t guard = 0; col < stride && guard <= stride; ++guard) {
            a = a < H ? H2 + a : a - H;
            const int32_t len = std::min(a < H ? W : W2, stride - col);
            if (len <= 0) break;
            std::memmove(row + col, data + int64_t(a + 1) * stride, size_t(len));
            col += len;
        }
    }
    const int64_t first = int64_t(W2) + (W < W2 ? int64_t(stride) * (H + H2) - W : int64_t(H) * stride);
    const int64_t firstLen = stride - W2;
    if (first >= 0 && first + firstLen <= total) std::memmove(data, data + first, size_t(firstLen));
    const int64_t last = int64_t(stride) * (H2 + 1) - (int64_t(W) + W2);
    if (W2 > 0 && last >= 0 && last + W2 <= total) std::memmove(data + stride - W2, data + last, size_t(W2));
}

// Sampling set-up of a standard cell: the inverse basis and the pixel box.
int setupSampling(VmContext* ctx, SpotFrame* d) {
    HalftoneScreen* s = d->screen;
    const double t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
    const double det = t * rr + o * u;
    if (det == 0) return E_limitcheck;
    // Cell (a, b) to pixel: a (t, u) + b (-o, rr).
    d->inv[0] = rr / det;
    d->inv[1] = o / det;
    d->inv[2] = -u / det;
    d->inv[3] = t / det;
    const double xs[4] = {0, t, -o, t - o}, ys[4] = {0, u, rr, u + rr};
    d->bx0 = int32_t(std::floor(*std::min_element(xs, xs + 4)));
    d->bx1 = int32_t(std::ceil(*std::max_element(xs, xs + 4)));
    d->by0 = int32_t(std::floor(*std::min_element(ys, ys + 4)));
    d->by1 = int32_t(std::ceil(*std::max_element(ys, ys + 4)));
    const int64_t cap = int64_t(d->bx1 - d->bx0) * (d->by1 - d->by0);
    if (cap <= 0 || cap > kHardItem) return E_limitcheck;
    d->cap = int32_t(cap);
    d->keys = static_cast<int32_t*>(memAlloc(ctx, size_t(cap) * 4));
    d->posX = static_cast<int32_t*>(memAlloc(ctx, size_t(cap) * 8));
    d->posY = static_cast<int32_t*>(memAlloc(ctx, size_t(cap) * 8));
    if (!d->keys || !d->posX || !d->posY) {
        freeArrays(ctx, d);
        return E_limitcheck;
    }
    d->n = 0;
    d->per = (s->flags & HS_SUPERCELL) ? 4 : 1;
    d->cx = d->bx0;
    d->cy = d->by0;
    return 0;
}

// A sample's key; a supercell's sample gives one entry a sub-cell, the sub-cell in the low two bits.
void storeKey(SpotFrame* d, int32_t k) {
    if (d->per == 4)
        for (int32_t j = 0; j < 4; ++j) d->keys[d->n++] = (k & ~3) | j;
    else
        d->keys[d->n++] = k;
}

// The next sample position inside the cell: true with spot coordinates, false after the last.
bool nextSample(SpotFrame* d, int quadrant, double* sx, double* sy) {
    while (d->cy < d->by1) {
        const int32_t x = d->cx, y = d->cy;
        if (++d->cx >= d->bx1) {
            d->cx = d->bx0;
            ++d->cy;
        }
        // Cell coordinates of (x + 0.05, y + 0.05) in units of 1 / (20 det), exact, so that
        // the pixels on a cell's edge are sampled once: each coset of the lattice one time.
        const HalftoneScreen* sc = d->screen;
        const int64_t t = sc->lattice[0], u = sc->lattice[1], o = sc->lattice[2], rr = sc->lattice[3];
        const int64_t D = 20 * (t * rr + o * u), X20 = 20 * int64_t(x) + 1, Y20 = 20 * int64_t(y) + 1;
        const int64_t A = rr * X20 + o * Y20, B = -u * X20 + t * Y20;
        int64_t qa = A, qb = B;
        switch (quadrant & 3) {
        case 1: qa = D - B, qb = A; break;
        case 2: qa = D - A, qb = D - B; break;
        case 3: qa = B, qb = D - A; break;
        default: break;
        }
        // A supercell samples its sub-cell 0; the other three take those samples half a lattice vector away.
        const int64_t lim = d->per == 4 ? D / 2 : D;
        if (!(D > 0 && qa >= 0 && qa < lim && qb >= 0 && qb < lim)) continue;
        if (d->n + d->per > d->cap) return false;
        d->posX[d->n] = x;
        d->posY[d->n] = y + 1;
        if (d->per == 4) {
            const HalftoneScreen* s = d->screen;
            const int32_t t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
            const int32_t dx[3] = {t / 2, (t - o) / 2, -o / 2}, dy[3] = {u / 2, (rr + u) / 2, rr / 2};
            for (int j = 0; j < 3; ++j) {
                d->posX[d->n + 1 + j] = x + dx[j];
                d->posY[d->n + 1 + j] = y + 1 + dy[j];
            }
        }
        *sx = 2 * (double(qa) / double(lim)) - 1;
        *sy = 2 * (double(qb) / double(lim)) - 1;
        return true;
    }
    return false;
}

// The read-back file of a file-sourced component: it reads the record's
// threshold rows (rows of the component's widths; a 16-bit sample as its high
// byte and a 0, so that the dictionary stays one of its type for those who
// read or write it) from its screen, and holds the halftone record until it
// is closed.
struct ReadBack {
    VmValue record;  // counted
    int32_t index, row;
};

int readBackFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    if (buffer) {
        int32_t n = 0;
        while (n < count) {
            if (s->avail <= 0 && readBackFill(ctx, f, nullptr, 0) < 1) return -2;
            const int32_t k = std::min(count - n, s->avail);
            std::memcpy(buffer + n, s->cur, size_t(k));
            s->cur += k, s->avail -= k, n += k;
        }
        return n;
    }
    auto* rb = static_cast<ReadBack*>(s->priv);
    if ((s->flags & FS_CLOSED) || !rb) return -1;
    const auto* r = reinterpret_cast<const HtRecord*>(vmObj(rb->record));
    const HtComponent& c = r->comps[rb->index];
    const bool two = c.kind == 10 || c.kind == 16;
    const int32_t H = c.height, H2 = two ? c.height2 : 0;
    const HalftoneScreen* sc = htCacheFindId(ctx, c.screenId);
    for (;;) {
        if (rb->row >= H + H2 || !sc || !sc->data || (sc->flags & HS_FILLING)) {
            s->flags |= FS_EOD;
            return -1;
        }
        const int per = c.kind == 16 ? 2 : 1;
        const int32_t len = std::min(rb->row < H ? c.width : c.width2, std::min(sc->rowStride, s->size / per));
        const uint8_t* from = sc->data + int64_t(rb->row + 1) * sc->rowStride;
        ++rb->row;
        if (len <= 0) continue;
        s->basePos += s->valid;
        if (per == 2) {
            // A 16-bit sample: its high byte as kept, the low byte 0.
            for (int32_t i = 0; i < len; ++i) s->base[2 * i] = from[i], s->base[2 * i + 1] = 0;
        } else {
            std::memcpy(s->base, from, size_t(len));
        }
        s->cur = s->base;
        s->avail = s->valid = len * per;
        return 1;
    }
}

int readBackClose(VmContext* ctx, VmFile* f, int) {
    FileStream* s = f->stream;
    if (auto* rb = static_cast<ReadBack*>(s->priv)) {
        reinterpret_cast<HtRecord*>(vmObj(rb->record))->flags &= uint16_t(~HT_READBACK);
        objRelease(ctx, rb->record);
        memFree(ctx, rb);
        s->priv = nullptr;
    }
    return 1;
}

// Back to the first row (positioned at 0, as a threshold source is).
int readBackSeek(VmContext*, VmFile* f, int64_t position) {
    FileStream* s = f->stream;
    auto* rb = static_cast<ReadBack*>(s->priv);
    if (position != 0 || !rb) return -1;
    rb->row = 0;
    s->basePos = 0;
    s->cur = s->base;
    s->avail = s->valid = 0;
    s->flags &= ~uint32_t(FS_EOD | FS_CRSEEN);
    return 0;
}

// The read-back file of component index, stored in its dictionary as the
// source key, so that the dictionary can be installed again; VMerror when it
// cannot be made.
int storeReadBack(VmContext* ctx, HtRecord* r, int index) {
    const HtComponent& c = r->comps[index];
    if (!vmIsType(c.sourceDict, VT_DICT) || c.sourceKey == VM_NULL) return 0;
    const bool two = c.kind == 10 || c.kind == 16;
    const int32_t widest = std::max<int32_t>(1, std::max(c.width, two ? c.width2 : 0)) * (c.kind == 16 ? 2 : 1);
    const VmValue fv = fileNew(ctx, "", -1, FM_READ, widest);
    if (vmIsCode(fv)) return E_VMerror;
    VmFile* f = vmFileOf(fv);
    auto* rb = static_cast<ReadBack*>(memAlloc(ctx, sizeof(ReadBack)));
    if (!rb) {
        objRelease(ctx, fv);
        return E_VMerror;
    }
    objAddRef(vmVal(r));
    *rb = ReadBack{vmVal(r), index, 0};
    FileStream* s = f->stream;
    s->kind = SK_FILTER;
    s->fill = readBackFill;
    s->close = readBackClose;
    s->seek = readBackSeek;
    s->priv = rb;
    s->avail = s->valid = 0;
    f->h.attrs = A_READ | (vmObjIsGlobal(c.thresholds) ? uint32_t(A_GLOBAL) : 0u);
    r->flags |= HT_READBACK;
    // The dictionary takes the reference; one that cannot take it keeps its source.
    if (dictPut(ctx, vmDictOf(c.sourceDict), c.sourceKey, fv)) objRelease(ctx, fv);
    return 0;
}

int readThresholds(VmContext* ctx, SpotFrame* d, const HtComponent* c) {
    HalftoneScreen* s = d->screen;
    const int32_t H = c->height, H2 = c->kind == 3 || c->kind == 6 ? 0 : c->height2;
    const int32_t W = c->width, W2 = c->kind == 3 || c->kind == 6 ? 0 : c->width2;
    if (!vmIsType(d->file, VT_FILE)) return E_typecheck;
    VmFile* f = vmFileOf(d->file);
    FileStream* st = f->stream;
    for (;;) {
        const bool rowsLeft = d->row < H + H2;
        if (!rowsLeft && !d->lowByte) break;
        if (rowsLeft && !d->lowByte && d->col >= (d->row < H ? W : W2)) {
            d->col = 0;
            ++d->row;
            continue;
        }
        if (st->avail < 1) {
            // No data yet: the step runs again when input arrives, or once
            // the source procedure the fill pushed has run.
            VmFrame* before = ctx->topFrame;
            const int r = fileFillBuffer(ctx, f);
            if (r == 0) return ctx->topFrame != before ? VM_PUSHED : C_input_wait;
            if (r < 1) return r == -2 ? E_ioerror : E_rangecheck;
            continue;
        }
        // A 16-bit sample keeps its high byte; its low byte may come with the next buffer.
        if (d->lowByte) {
            st->cur++;
            st->avail--;
            d->lowByte = 0;
            continue;
        }
        const uint8_t b = *st->cur++;
        st->avail--;
        s->data[int64_t(d->row + 1) * s->rowStride + d->col++] = b ? b : 1;
        d->lowByte = d->bytesPer == 2;
    }
    completeTile(s, W, H, W2, H2);
    makePeriodic(s);
    return 0;
}

int componentCount(const HtRecord* r) { return r ? r->count : 0; }

VmValue htSpotStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SpotFrame>(f);
    for (;;) {
        switch (d->state) {
        case 0: {
            if (++d->index >= componentCount(d->ht)) {
                d->state = 7;
                int r = devSetHalftoneFrom(ctx, 0, d->node ? d->node : gsCurrent(ctx)->chain);
                if (r == VM_NOTHANDLED) r = 0;
                if (r == VM_PUSHED) return VmValue(VM_PUSHED);
                if (r) return VmValue(r);
                continue;
            }
            const HtComponent* c = &d->ht->comps[d->index];
            const HalftoneScreen* cached = htCacheFindId(ctx, c->screenId);
            if (cached && ((cached->flags & HS_FILLING) ||
                           (!(cached->flags & HS_STALE) && !htCacheOtherResolution(ctx, cached))))
                continue;
            // A screen made again is made off the list: the states using the
            // old one keep it until the new one is complete, and keep it when
            // the spot procedure fails.
            const bool replacing = cached != nullptr;
            HalftoneScreen* s = replacing ? htCacheNewUnlinked(ctx, c) : htCacheNew(ctx, c);
            if (!s) return VmValue(E_limitcheck);
            d->screen = s;
            d->replacing = replacing ? 1 : 0;
            if (s->flags & HS_STOCHASTIC) {
                finishFilling(ctx, d);
                continue;
            }
            if (c->kind != 1) {
                // The dictionary gets a file reading these thresholds back.
                if (int e = storeReadBack(ctx, d->ht, d->index)) return VmValue(e);
                objAddRef(c->thresholds);
                objRelease(ctx, d->file);
                d->file = c->thresholds;
                if (vmIsType(d->file, VT_FILE)) fileSeek(ctx, vmFileOf(d->file), 0);
                d->row = d->col = d->lowByte = 0;
                d->bytesPer = c->kind == 16 ? 2 : 1;
                d->state = 5;
                continue;
            }
            GsState* gs = gsCurrent(ctx);
            const VmValue spot = c->spot;
            if (vmIsType(spot, VT_OPERATOR) && reinterpret_cast<VmOperator*>(vmObj(spot))->proc == opDefaultspot)
                d->kind = gs->pd && gs->pd->xres > 200 ? 2 : 1;
            else if (isFmPattern(ctx, spot, "##_fmpattern_##"))
                d->kind = 3;
            else if (isFmPattern(ctx, spot, "##_md70pattern_##"))
                d->kind = 4;
            else
                d->kind = 0;
            objAddRef(spot);
            objRelease(ctx, d->proc);
            d->proc = spot;
            d->accurate = (s->flags & HS_ACCURATE_CLASS) ? 1 : 0;
            if (int e = d->accurate ? setupAccurateSampling(ctx, d) : setupSampling(ctx, d)) return VmValue(e);
            d->state = d->accurate && !d->table ? 3 : 1;
            continue;
        }
        case 1: {
            double sx, sy;
            const int quadrant = d->ht->comps[d->index].quadrant;
            if (d->accurate ? !nextAccurateSample(d, &sx, &sy) : !nextSample(d, quadrant, &sx, &sy)) {
                d->state = 3;
                continue;
            }
            if (d->kind == 1 || d->kind == 2) {
                storeKey(d, spotKey(builtinSpot(d->kind, sx, sy)));
                continue;
            }
            d->depth = vmStackCount(ctx);
            VmReal* rx = vmNewReal(ctx, float(sx));
            if (!rx) return VmValue(E_VMerror);
            if (int e = vmPush(ctx, vmVal(rx))) {
                objRelease(ctx, vmVal(rx));
                return VmValue(e);
            }
            VmReal* ry = vmNewReal(ctx, float(sy));
            if (!ry) return VmValue(E_VMerror);
            if (int e = vmPush(ctx, vmVal(ry))) {
                objRelease(ctx, vmVal(ry));
                return VmValue(e);
            }
            d->state = 2;
            return d->proc;
        }
        case 2: {
            if (vmStackCount(ctx) <= d->depth || !vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            float v;
            if (!objGetFloat(vmArg(ctx, 0), &v)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            if (d->accurate) {
                d->table[d->n++] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
                d->state = 1;
                continue;
            }
            storeKey(d, spotKey(std::clamp(double(v), -1e6, 1e6)));
            d->state = 1;
            continue;
        }
        case 3: {
            HalftoneScreen* s = d->screen;
            if (d->accurate) {
                if (htAccurateThresholds(ctx, s, d->table, d->kind == 1 || d->kind == 2 ? d->kind : 0))
                    return VmValue(E_VMerror);
            } else {
                htCellThresholds(d, d->kind == 3 || d->kind == 4);
                makePeriodic(s);
                if (d->kind != 3 && d->kind != 4) {
                    screenSteps(s);
                    if (!htRowTables(ctx, s)) return VmValue(E_VMerror);
                }
            }
            freeArrays(ctx, d);
            objRelease(ctx, d->proc);
            d->proc = VM_NULL;
            finishFilling(ctx, d);
            d->state = 0;
            continue;
        }
        case 5: {
            if (int e = readThresholds(ctx, d, &d->ht->comps[d->index])) return VmValue(e);
            objRelease(ctx, d->file);
            d->file = VM_NULL;
            finishFilling(ctx, d);
            d->state = 0;
            continue;
        }
        case 7: {
            // The tables of transfers chosen through the halftone (and of
            // undercolour removal) are made again; then the transfer whites.
            d->state = 8;
            if (int e = gsUniqueParamBlock(ctx, gsCurrent(ctx), 0x27F000)) return VmValue(e);
            return VmValue(colourUpdateTransferWhites(ctx));
        }
        default: return 0;
        }
    }
}

}  // namespace

namespace {

int64_t roundFixed(double v, double scale) { return int64_t(roundAway(v * scale)); }

// The record of an accurate component: the lattice of its cell and a tile of
// quarter-pixel thresholds over the cell's box and a word to its right.
bool accurateRecord(VmContext* ctx, const HtComponent* c, double X, double Y, HalftoneScreen* s, int64_t* bytes) {
    const int32_t os = std::clamp(upInt(ctx, UPI_OversampleScreens), 1, 16);
    HtAccurateCell cell;
    if (htAccurateCell(c->requestedFrequency, c->requestedAngle, X, Y, maxItem(ctx), os, upReal(ctx, UPR_Multiply90),
                       &cell))
        return false;
    const double ax = cell.e, ay = cell.k, bx = -cell.d, by = cell.c;
    const double det = ax * by - bx * ay;
    if (!(det > 1e-6) || !std::isfinite(det)) return false;
    const double xs[4] = {0, ax, bx, ax + bx}, ys[4] = {0, ay, by, ay + by};
    const double x0 = std::floor(*std::min_element(xs, xs + 4)), x1 = std::ceil(*std::max_element(xs, xs + 4));
    const double q0 = std::floor(4 * *std::min_element(ys, ys + 4)), q1 = std::ceil(4 * *std::max_element(ys, ys + 4));
    const double width = x1 - x0 + 1, quarters = q1 - q0 + 1;
    if (!(width <= kHardItem) || !(quarters <= 4 * double(kHardItem))) return false;
    const int64_t stride = roundUp64(int64_t(width) + 64) + 64;
    const int64_t rows = 4 * int64_t(quarters);
    // Construction ranks a word of work per threshold byte: tiles stay within the tile limit.
    if (double(stride) * double(rows) > double(kHardItem)) return false;
    s->flags |= uint32_t(cell.accurateClass) | HS_FITS;
    s->width = int32_t(width);
    s->height = int32_t(quarters);
    s->rowStride = int32_t(stride);
    s->brickWidth = int32_t(width);
    s->brickHeight = int32_t(std::ceil(quarters / 4));
    s->cellWidth = int32_t(stride);
    s->lattice[0] = int32_t(roundAway(ax));
    s->lattice[1] = int32_t(roundAway(ay));
    s->lattice[2] = int32_t(roundAway(-bx));
    s->lattice[3] = int32_t(roundAway(by));
    const float inv[6] = {float(by / det), float(-ay / det), float(-bx / det), float(ax / det), 0, 0};
    std::memcpy(s->inverse, inv, sizeof inv);
    HtAccurateLattice& L = s->accurate;
    constexpr double kPhase = 1048576.0;
    L.stepX[0] = roundFixed(by / det, kPhase);
    L.stepX[1] = roundFixed(-ay / det, kPhase);
    L.stepY[0] = roundFixed(-bx / det, kPhase);
    L.stepY[1] = roundFixed(ax / det, kPhase);
    L.origin[0] = roundFixed(0.5 * (by - bx) / det, kPhase);
    L.origin[1] = roundFixed(0.5 * (ax - ay) / det, kPhase);
    L.vec[0] = roundFixed(ax, 4096);
    L.vec[1] = roundFixed(ay, 4096);
    L.vec[2] = roundFixed(bx, 4096);
    L.vec[3] = roundFixed(by, 4096);
    L.corner[0] = int64_t(x0) * (int64_t(1) << 32);
    L.corner[1] = int64_t(q0) * (int64_t(1) << 30);
    L.oversample = os;
    L.quadrant = cell.quadrant;
    // A 45 degree cell whose first vector fits a word and whose box does not.
    if (cell.accurateClass == 2 && std::fabs(ax) <= 64 && cell.width > 64) s->flags |= HS_ALIGNED45;
    const int64_t shift = htOffset45Shift(s->flags, ax, upReal(ctx, UPR_Offset45));
    // The screen moves right by the shift: pixel x takes the phase pixel x - shift had.
    L.origin[0] = (L.origin[0] - shift * L.stepX[0]) & 0xfffff;
    L.origin[1] = (L.origin[1] - shift * L.stepX[1]) & 0xfffff;
    *bytes = stride * rows;
    return true;
}

}  // namespace

int32_t htThresholdRows(const HalftoneScreen* s) {
    return (s->flags & HS_ACCURATE_CLASS) ? 4 * s->height : s->height + 1;
}

void htAccuratePhase(const HalftoneScreen* s, int64_t x, int64_t y, int32_t* u, int32_t* v) {
    const HtAccurateLattice& L = s->accurate;
    *u = int32_t((L.origin[0] + x * L.stepX[0] + y * L.stepY[0]) & 0xfffff);
    *v = int32_t((L.origin[1] + x * L.stepX[1] + y * L.stepY[1]) & 0xfffff);
}

void htAccuratePlace(const HalftoneScreen* s, int32_t u, int32_t v, int64_t* row, int64_t* column) {
    const HtAccurateLattice& L = s->accurate;
    const int64_t px = int64_t(u) * L.vec[0] + int64_t(v) * L.vec[2] - L.corner[0];
    const int64_t py = int64_t(u) * L.vec[1] + int64_t(v) * L.vec[3] - L.corner[1];
    const int64_t col = std::clamp<int64_t>(px >> 32, 0, s->width - 1);
    const int64_t q = std::clamp<int64_t>(py >> 30, 0, s->height - 1);
    *row = 4 * q + ((px >> 30) & 3);
    *column = col;
}

uint8_t htThresholdAt(const HalftoneScreen* s, int64_t x, int64_t y) {
    if (s->flags & HS_ACCURATE_CLASS) {
        int32_t u, v;
        htAccuratePhase(s, x & ~int64_t(63), y, &u, &v);
        int64_t row, col;
        htAccuratePlace(s, u, v, &row, &col);
        return s->data[row * s->rowStride + col + (x & 63)];
    }
    int64_t px = x, py = y;
    htTilePhase(&px, &py, s);
    return s->data[(py + 1) * s->rowStride + px];
}

namespace {

// The dot profiles: one quadrant of a dot's first (or last) levels, mirrored
// into the four quadrants around the extremum. Entries >= 0 are values, -1
// takes the mean of the cell's neighbours, -2 leaves the cell alone.
constexpr int8_t kProfileFine[4][4] = {{1, 2, 4, -1}, {3, 5, 8, -1}, {6, 7, -1, -2}, {-1, -2, -2, -2}};
constexpr int8_t kProfileCoarse[4][4] = {{1, 2, 4, -1}, {3, -1, -1, -2}, {-1, -1, -2, -2}, {-2, -2, -2, -2}};
// Cells the grid keeps around the tile, so that a dot whose extremum lies
// just outside the tile stamps the cells inside it as well.
constexpr int64_t kProfileMargin = 9;
// How far a profile's pixels may be from the dot's share of its levels.
constexpr double kProfileTolerance = 0.015;

struct ProfileGrid {
    int32_t* v;
    int64_t w, h;
    int32_t& at(int64_t x, int64_t y) const { return v[y * w + x]; }
};

struct Extremum {
    int64_t x, y;
    int dx, dy;  // towards the nearer neighbours, where the dot's centre lies
    bool max;
};

// The grid's extrema: values at least 32513 that no neighbour passes (above
// the left and upper ones, not below the right and lower ones), or at most
// 255 with the comparisons mirrored. inside[0] and inside[1] count the minima
// and maxima within margin cells of the grid's edges.
std::vector<Extremum> findExtrema(const ProfileGrid& g, int64_t margin, int64_t inside[2]) {
    std::vector<Extremum> list;
    // Two grid points of one dot (a tie along a diagonal) give it one profile:
    // a point within a profile's reach of an extremum of its kind already found is passed over.
    std::vector<uint8_t> claimed(size_t(g.w * g.h), 0);
    auto claim = [&](const Extremum& e) {
        const uint8_t bit = e.max ? 2 : 1;
        for (int64_t y = std::max<int64_t>(e.y - 8, 0); y <= std::min<int64_t>(e.y + 8, g.h - 1); ++y)
            for (int64_t x = std::max<int64_t>(e.x - 8, 0); x <= std::min<int64_t>(e.x + 8, g.w - 1); ++x)
                claimed[size_t(y * g.w + x)] |= bit;
    };
    for (int64_t y = 1; y + 1 < g.h; ++y)
        for (int64_t x = 1; x + 1 < g.w; ++x) {
            const int32_t c = g.at(x, y), l = g.at(x - 1, y), r = g.at(x + 1, y), u = g.at(x, y - 1),
                          d = g.at(x, y + 1);
            Extremum e{x, y, 0, 0, false};
            if (c >= 32513 && c >= r && c >= d && c > l && c > u)
                e = {x, y, r >= l ? 1 : -1, d >= u ? 1 : -1, true};
            else if (c <= 255 && c <= r && c <= d && c < l && c < u)
                e = {x, y, r <= l ? 1 : -1, d <= u ? 1 : -1, false};
            else
                continue;
            if (claimed[size_t(y * g.w + x)] & (e.max ? 2 : 1)) continue;
            claim(e);
            list.push_back(e);
            if (x >= margin && y >= margin && x < g.w - margin && y < g.h - margin) ++inside[e.max ? 1 : 0];
        }
    return list;
}

// Stamps the profiles around the extrema of the kinds asked for (use[0]
// minima, use[1] maxima).
void stampProfiles(const ProfileGrid& g, int32_t oversample, const std::vector<Extremum>& list, const bool use[2]) {
    const auto& profile = oversample > 2 ? kProfileCoarse : kProfileFine;
    for (const Extremum& e : list) {
        if (!use[e.max ? 1 : 0]) continue;
        // Quadrant cell (i, j) lies i cells from the centre line in x, j in y,
        // on either side: towards the nearer neighbour (i + 1 cells away) or
        // away from it (i cells).
        auto cellOf = [&](int i, int side, int64_t c, int d) { return side ? c + d * (i + 1) : c - d * i; };
        for (int pass = 0; pass < 2; ++pass)
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const int entry = profile[j][i];
                    if (entry == -2 || (pass == 0) != (entry >= 0)) continue;
                    for (int sy = 0; sy < 2; ++sy)
                        for (int sx = 0; sx < 2; ++sx) {
                            const int64_t x = cellOf(i, sx, e.x, e.dx), y = cellOf(j, sy, e.y, e.dy);
                            if (x < 0 || y < 0 || x >= g.w || y >= g.h) continue;
                            if (entry >= 0) {
                                g.at(x, y) = e.max ? 32768 - entry : entry;
                                continue;
                            }
                            int64_t sum = 0, n = 0;
                            for (const auto& [ox, oy] : {std::pair(-1, 0), std::pair(1, 0), std::pair(0, -1),
                                                         std::pair(0, 1)}) {
                                const int64_t nx = x + ox, ny = y + oy;
                                if (nx < 0 || ny < 0 || nx >= g.w || ny >= g.h) continue;
                                sum += g.at(nx, ny);
                                ++n;
                            }
                            if (n) g.at(x, y) = int32_t((sum + n / 2) / n);
                        }
                }
    }
}

}  // namespace

int htAccurateThresholds(VmContext* ctx, HalftoneScreen* s, const float* table, int builtin) {
    const HtAccurateLattice& L = s->accurate;
    const int64_t stride = s->rowStride, quarters = s->height, n = stride * 4 * quarters;
    const int64_t M = kProfileMargin, gw = 4 * stride + 2 * M, gh = quarters + 2 * M;
    auto* grid = static_cast<int32_t*>(memAlloc(ctx, size_t(gw * gh) * 4));
    auto* values = static_cast<int32_t*>(memAlloc(ctx, size_t(n) * 4));
    auto* order = static_cast<int32_t*>(memAlloc(ctx, size_t(n / 16 + stride + 16) * 4));
    if (!grid || !values || !order) {
        for (void* p : {static_cast<void*>(grid), static_cast<void*>(values), static_cast<void*>(order)})
            if (p) memFree(ctx, p);
        return E_VMerror;
    }
    const double ax = L.vec[0] / 4096.0, ay = L.vec[1] / 4096.0, bx = L.vec[2] / 4096.0, by = L.vec[3] / 4096.0;
    const double det = ax * by - bx * ay;
    const double x0 = double(L.corner[0] >> 32), q0 = double(L.corner[1] >> 30);
    const int32_t os = L.oversample > 0 ? L.oversample : 1;
    const int32_t S = os < 3 ? 8 : 4;  // the spot's margin below full scale
    auto frac = [](double v) { return v - std::floor(v); };
    // The grid: quarter columns (4 col + column phase) across, quarter rows down, with margins.
    for (int64_t gy = 0; gy < gh; ++gy)
        for (int64_t gx = 0; gx < gw; ++gx) {
            // The quarter pixel's centre in cell coordinates, oversampled, turned by the quadrant.
            const double x = x0 + (double(gx - M) + 0.5) / 4, y = (q0 + double(gy - M) + 0.5) / 4;
            double a = frac(os * (by * x - bx * y) / det), b = frac(os * (-ay * x + ax * y) / det);
            switch (L.quadrant & 3) {
            case 1: std::tie(a, b) = std::pair(1 - b, a); break;
            case 2: std::tie(a, b) = std::pair(1 - a, 1 - b); break;
            case 3: std::tie(a, b) = std::pair(b, 1 - a); break;
            default: break;
            }
            double v;
            if (!table) {
                v = builtinSpot(builtin == 2 ? 2 : 1, 2 * a - 1, 2 * b - 1);
            } else {
                const double tx = a * kAccurateGrid, ty = b * kAccurateGrid;
                const int64_t i0 = int64_t(std::floor(tx)), j0 = int64_t(std::floor(ty));
                const double fx = tx - double(i0), fy = ty - double(j0);
                auto at = [&](int64_t i, int64_t j) {
                    i = ((i % kAccurateGrid) + kAccurateGrid) % kAccurateGrid;
                    j = ((j % kAccurateGrid) + kAccurateGrid) % kAccurateGrid;
                    return double(table[j * kAccurateGrid + i]);
                };
                v = (at(i0, j0) * (1 - fx) + at(i0 + 1, j0) * fx) * (1 - fy) +
                    (at(i0, j0 + 1) * (1 - fx) + at(i0 + 1, j0 + 1) * fx) * fy;
            }
            v = std::clamp(std::isfinite(v) ? v : 0.0, -1.0, 1.0);
            grid[gy * gw + gx] = int32_t(roundAway((16384 - S) * v)) + 16384;
        }
    // A profile holds the same pixels in every dot (two, one when oversampled
    // more than twice) for its S levels. Where they are not the dot's share of
    // those levels within 1.5 % of the dot, the first and last levels would
    // paint too dark or too light (small dots) or leave a step at each end
    // (large dots): such dots keep the spot order at every level.
    // An end's profiles are stamped, and its levels kept for them, only when
    // the grid finds one extremum a dot: a spot whose extrema it misses (a
    // cusp between cells) would leave those levels empty in its dots, and a
    // ridge (a line screen) would stamp a row of profiles along each line.
    bool found[2] = {false, false};
    const double dotArea = std::fabs(det) / (double(os) * os);
    const double profilePixels = os > 2 ? 1.0 : 2.0;
    if (std::fabs(profilePixels / dotArea - S / 255.0) <= kProfileTolerance) {
        int64_t inside[2] = {0, 0};
        const ProfileGrid g{grid, gw, gh};
        const std::vector<Extremum> list = findExtrema(g, M, inside);
        const double dots = double(stride) * double(quarters) / (4 * dotArea);
        for (int k = 0; k < 2; ++k) found[k] = inside[k] >= 0.9 * dots && inside[k] <= 1.1 * dots + 1;
        stampProfiles(g, os, list, found);
    }
    for (int64_t q = 0; q < quarters; ++q)
        for (int c = 0; c < 4; ++c)
            for (int64_t col = 0; col < stride; ++col)
                values[(4 * q + c) * stride + col] = grid[(q + M) * gw + 4 * col + c + M];
    memFree(ctx, grid);
    // The levels at each end belong to the profiles: values within S of the
    // bottom keep their value, those within S of the top take the levels
    // above the spot's, and the spot's order spreads over the levels between.
    const int32_t below = found[0] ? S : 0, above = found[1] ? S : 0;
    // Each of the sixteen phases (column phase, quarter row mod 4) is ranked on its own.
    for (int rowPhase = 0; rowPhase < 4; ++rowPhase)
        for (int c = 0; c < 4; ++c) {
            int32_t m = 0;
            const int32_t base = int32_t((4 * rowPhase + c) * stride);
            for (int64_t q = rowPhase; q < quarters; q += 4)
                for (int64_t col = 0; col < stride; ++col) order[m++] = int32_t((4 * q + c) * stride + col) - base;
            // Keys are read through the phase's own offset: order holds indices relative to base.
            radixExchange(order, values + base, 0, m, 0x10000);
            if (!below && !above) {
                // Every level gets its share of the phase's samples: rank i of m takes
                // 1 + floor(i * 254.999 / (m - 1)), as the samples of a standard cell do.
                for (int32_t i = 0; i < m; ++i) {
                    const int32_t t = m < 2 ? 1 : 1 + int32_t(std::floor(double(i) * 254.999 / double(m - 1)));
                    s->data[base + order[i]] = uint8_t(std::clamp(t, 1, 255));
                }
                continue;
            }
            int32_t lo = 0, hi = m;  // [lo, hi): the spot's samples
            while (lo < m && below && values[base + order[lo]] <= below) ++lo;
            while (hi > lo && above && values[base + order[hi - 1]] >= 32768 - above) --hi;
            const int32_t V = hi - lo;
            for (int32_t i = 0; i < m; ++i) {
                const int32_t k = values[base + order[i]];
                int32_t t;
                if (i < lo)
                    t = k;
                else if (i >= hi)
                    t = k - 32512;
                else if (below && above)
                    t = below + 1 + int32_t(roundAway(double(i - lo) * double(256 - below - above) / double(V)));
                else  // one end kept: every level of the other end takes a whole share
                    t = below + 1 + int32_t(double(i - lo) * double(255 - below - above) / double(V));
                s->data[base + order[i]] = uint8_t(std::clamp(t, 1, 255));
            }
        }
    memFree(ctx, values);
    memFree(ctx, order);
    return 0;
}

int htStandardCell(double f, double a, double X, double Y, int32_t M, HtCell* out, float levelThreshold,
                   int32_t maxSuper) {
    if (!(f > 0) || !std::isfinite(f) || !std::isfinite(a) || !(X > 0) || !(Y > 0)) return E_rangecheck;
    a -= std::floor(a / 360) * 360;
    if (a >= 360 || a < 0) a = 0;
    int q = int(std::floor(a / 90));
    if (q > 3) q = 3;
    const double r = a - 90.0 * q;
    int64_t xs = 1, ys = 1;
    if (X != Y) {
        const double n = std::max(X, Y) / std::min(X, Y);
        if (n == std::floor(n) && n < 1e6) {
            if (X > Y) {
                X /= n;
                xs = int64_t(n);
            } else {
                Y /= n;
                ys = int64_t(n);
            }
        }
    }
    const int64_t limit = M > 0 ? std::min<int64_t>(M, kHardItem) : kHardItem;
    int64_t t = 1, u = 0, o = 0, rr = 1;
    for (int iter = 0; iter < 200; ++iter) {
        const int64_t C = clampCell(cosDeg(r) * X / f), E = clampCell(sinDeg(r) * Y / f);
        const int64_t G = clampCell(sinDeg(r) * X / f), H = clampCell(cosDeg(r) * Y / f);
        if ((C == 0) == (H == 0)) {
            t = C;
            rr = H;
        } else {
            t = rr = 0;
        }
        if ((E == 0) == (G == 0)) {
            u = E;
            o = G;
        } else {
            u = o = 0;
        }
        if (t == 0 && o == 0) t = 1;
        if (u == 0 && rr == 0) rr = 1;
        const int64_t cw = t + o, ch = u + rr;
        if (cw <= limit && ch <= limit && cw * ch <= limit) break;
        f = f / std::sqrt(double(limit) / (double(cw) * double(ch)));
    }
    int64_t w = (t != 0 && u != 0) ? t + brickSum(u, rr, t, o) : t + o;
    int64_t h = (rr != 0 && o != 0) ? u + brickSum(t, o, u, rr) : u + rr;
    out->fits = M == 0 || (w <= M && h <= M && w * h <= M);
    double ang = double(mathAtan2Deg(float(u / Y), float(t / X), 1)) + 90.0 * q;
    ang -= std::floor(ang / 360) * 360;
    const double dlen = std::hypot(t / X, u / Y), d2 = std::hypot(o / X, rr / Y);
    double area = std::floor(dlen * dlen * X * Y);
    if (!(area >= 1)) area = 1;
    const int64_t sc = double(levelThreshold) > area && area < double(maxSuper) ? 2 : 1;
    // Axis scales of a document's resolutions can carry a bounded cell past any tile.
    for (int64_t v : {t * xs, u * ys, o * xs, rr * ys})
        if (v * sc > kHardItem) return E_limitcheck;
    out->supercell = sc == 2 ? 2 : 0;
    // A first vector straight up is the next quadrant's.
    out->quadrant = t == 0 ? (q + 1) & 3 : q;
    // The lattice of a supercell spans its four sub-cells.
    out->t = int32_t(t * xs * sc);
    out->u = int32_t(u * ys * sc);
    out->o = int32_t(o * xs * sc);
    out->rr = int32_t(rr * ys * sc);
    out->brickWidth = int32_t(std::min<int64_t>(sc * w * xs, INT32_MAX));
    out->brickHeight = int32_t(std::min<int64_t>(sc * h * ys, INT32_MAX));
    out->frequency = float(std::min(dlen > 0 ? 1 / (sc * dlen) : 1e30, d2 > 0 ? 1 / (sc * d2) : 1e30));
    out->angle = float(ang);
    return 0;
}

int64_t htOffset45Shift(uint32_t flags, double firstX, float offset45) {
    if (!std::isfinite(offset45) || !std::isfinite(firstX) || offset45 == 0) return 0;
    // Whole periods change nothing; a bound keeps the phase arithmetic exact.
    constexpr double kBound = 1 << 24;
    double shift = 0;
    if (flags & HS_ALIGNED45) shift += roundAway(std::clamp(double(offset45) * firstX * 1.4142, -kBound, kBound));
    if ((flags & HS_ACCURATE_CLASS) == 2)
        shift += roundAway(std::clamp(double(offset45) * firstX / 1.4142, -kBound, kBound));
    return int64_t(shift);
}

int htAccurateCell(double f, double a, double X, double Y, int32_t M, int32_t oversample, float multiply90,
                   HtAccurateCell* out) {
    if (!(f > 0) || !std::isfinite(f) || !std::isfinite(a) || !(X > 0) || !(Y > 0)) return E_rangecheck;
    const int32_t s = oversample > 0 ? oversample : 1;
    double g = std::min({f, X / 2, Y / 2}) / s;
    const double h = X * 1.414213562373 / g;
    if (roundAway(100 * h) == 100 * roundAway(h) && roundAway(h) > 0) g = X * 1.414213562373 / roundAway(h);
    a -= std::floor(a / 360) * 360;
    if (a >= 360 || a < 0) a = 0;
    int q = int(std::floor(a / 90));
    if (q > 3) q = 3;
    const double r = a - 90.0 * q;
    // A factor that is not a positive number changes nothing; none makes cells below two pixels.
    if (r == 0 && multiply90 > 0 && std::isfinite(multiply90))
        g = std::min(g * double(multiply90), std::min(X / 2, Y / 2) / s);
    const int64_t limit = M > 0 ? std::min<int64_t>(M, kHardItem) : kHardItem;
    double E = 0, D = 0, K = 0, C = 0;
    int64_t B = 1, F = 1;
    for (int iter = 0; iter < 200; ++iter) {
        E = cosDeg(r) * X / g;
        D = sinDeg(r) * X / g;
        K = sinDeg(r) * Y / g;
        C = cosDeg(r) * Y / g;
        if ((E == 0 && D == 0) || (K == 0 && C == 0)) {
            g /= 2;
            continue;
        }
        B = int64_t(std::min(std::ceil(D + E), 1e12));
        F = int64_t(std::min(std::ceil(C + K), 1e12));
        if (B <= limit && F <= limit && B * F <= limit) break;
        g = g / std::sqrt(double(limit) / (double(B) * double(F)));
    }
    const double G = mathAtan2Deg(float(D), float(E), 0);
    out->width = int32_t(std::clamp<int64_t>(B, 1, limit));
    out->height = int32_t(std::clamp<int64_t>(F, 1, limit));
    out->quadrant = q;
    out->oversample = s;
    out->g = float(G);
    out->accurateClass = G == 0 ? 1 : G == 45 ? 2 : 3;
    out->e = E;
    out->d = D;
    out->k = K;
    out->c = C;
    out->frequency = float(E != 0 ? s * cosDeg(G) * X / E : f);
    double ang = 90.0 * q + G;
    ang -= std::floor(ang / 360) * 360;
    out->angle = float(ang);
    return 0;
}

void htTilePhase(int64_t* x, int64_t* y, const HalftoneScreen* s) {
    const int64_t h = s->height > 0 ? s->height : 1, p = s->cellWidth > 0 ? s->cellWidth : 1;
    int64_t k = *y / h, py = *y % h;
    if (py < 0) py += h, --k;
    int64_t px = (*x - (k % p) * s->brickShift) % p;
    if (px < 0) px += p;
    *x = px;
    *y = py;
}

int32_t htPatternRows(const HalftoneScreen* s) {
    if (s->flags & HS_STOCHASTIC) return s->patternBytes / 64;
    return htThresholdRows(s);
}

int htLevel(VmContext* ctx, uint64_t polarity, HalftoneScreen* s, int level) {
    if (level < 0 || level > 255) return 0;
    if (s->flags & HS_STOCHASTIC) {
        if (!htStochasticLevels(ctx, polarity, s)) return 0;
        s->currentLevel = s->levels[level];
        return 1;
    }
    if (!s->data) return 0;
    if (s->polarity != polarity) {
        freeLevels(ctx, s);
        s->polarity = polarity;
    }
    if (!s->levels[level]) {
        const int32_t words = s->rowStride / 64, rows = htThresholdRows(s);
        auto* p = static_cast<uint64_t*>(memAlloc(ctx, size_t(words) * size_t(rows) * 8));
        if (!p) return 0;
        const uint8_t* t = s->data;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t w = 0; w < words; ++w) {
                uint64_t bits = 0;
                const uint8_t* tw = t + int64_t(r) * s->rowStride + w * 64;
                for (int k = 0; k < 64; ++k)
                    if (tw[k] <= level) bits |= uint64_t(1) << k;
                p[int64_t(r) * words + w] = bits ^ polarity;
            }
        s->levels[level] = p;
        s->patternBytes = words * rows * 8;
    }
    s->currentLevel = s->levels[level];
    return 1;
}

namespace {

void freeRowTables(VmContext* ctx, HalftoneScreen* s) {
    if (s->rowTables) memFree(ctx, s->rowTables);
    s->rowTables = nullptr;
    s->rowRuns = nullptr;
    s->columnRuns = nullptr;  // the same block
}

}  // namespace

// With the lattice (t, u) and (-o, rr), a threshold t columns right and u rows
// up of another is the same, and so is one o columns right and rr rows down.
// A row walk goes on from its end at the point such steps reach: phase rows
// below u step by (o, rr) (u, the record's second value: stepping by t there
// would leave the tile), the others by (t, -u), so that a walk from a phase
// row stays in phase rows. A step of no width takes the other one.
int htRowTables(VmContext* ctx, HalftoneScreen* s) {
    freeRowTables(ctx, s);
    if ((s->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)) || !s->data) return 0;
    const int64_t h = s->height, stride = s->rowStride;
    const int64_t t = s->lattice[0], u = s->lattice[1], o = s->lattice[2], rr = s->lattice[3];
    if (h <= 0 || stride <= 0 || stride % 64 || t < 0 || u < 0 || o < 0 || rr < 0 || u + rr != h ||
        (t == 0 && o == 0))
        return 0;
    const size_t bytes = size_t(h + 1) * sizeof(ScreenRowRun) + size_t(stride) * sizeof(ScreenColumnRun);
    auto* block = static_cast<uint8_t*>(memAlloc(ctx, bytes));
    if (!block) return 0;
    auto* rows = reinterpret_cast<ScreenRowRun*>(block);
    auto* columns = reinterpret_cast<ScreenColumnRun*>(block + size_t(h + 1) * sizeof(ScreenRowRun));
    for (int64_t i = 0; i <= h; ++i) {
        int64_t row = i, c = 0;
        for (int64_t guard = 0; guard <= stride; ++guard) {
            bool down = row - 1 < u;
            int64_t step = down ? o : t;
            if (step == 0) down = !down, step = down ? o : t;
            const int64_t to = down ? row + rr : row - u;
            if (step <= 0 || c + step > stride || to < 0 || to > h) break;
            c += step;
            row = to;
        }
        if (c <= 0) {
            memFree(ctx, block);
            return 0;
        }
        const int64_t d = row - i, pattern = d * stride / 8;
        rows[i] = ScreenRowRun{&rows[row],
                               int32_t(c),
                               int32_t(pattern),
                               int32_t(d * stride - c),
                               int32_t((c - 1) % 64 + 1),
                               int32_t(pattern - 8 * ((c - 1) / 64) - 8)};
    }
    // Below phase row 0 (the stored row 0) a column goes on t columns right
    // in phase row u - 1, or o columns left in phase row rr - 1.
    for (int64_t j = 0; j < stride; ++j) {
        int64_t col, row;
        if (j < o || rr == 0) {
            col = j + t, row = u - 1;
            if (col >= stride) col -= o, row += rr;
        } else {
            col = j - o, row = std::max<int64_t>(rr - 1, 0);
        }
        if (col < 0 || col >= stride || row < 0 || row >= h) {
            memFree(ctx, block);
            return 0;
        }
        columns[j] = ScreenColumnRun{&columns[col], int32_t(col), int32_t(row), &rows[row + 1]};
    }
    s->rowTables = rows;
    s->rowRuns = rows + 1;
    s->columnRuns = columns;
    return 1;
}

int htRowTablesIfNeeded(VmContext* ctx, HalftoneScreen* s) {
    if (s->rowRuns) return 1;
    if (s->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS)) return 1;
    return htRowTables(ctx, s);
}

int htLevelsAll(VmContext* ctx, uint64_t polarity, HalftoneScreen* s) {
    if (s->flags & HS_STOCHASTIC) return htStochasticLevels(ctx, polarity, s);
    if (s->levelsComplete && s->polarity == polarity) return 1;
    uint64_t* keep = s->currentLevel;
    for (int l = 0; l < 256; ++l)
        if (!htLevel(ctx, polarity, s, l)) return 0;
    s->levelsComplete = 1;
    s->currentLevel = keep && s->polarity == polarity ? keep : nullptr;
    return 1;
}

namespace {

// A small multiplicative generator for the random tables and dot orders.
struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xFFFFFF;
    }
};

// Dot ranks (0 to 255) of one 16 x 16 map.
void dotOrder(Random& rnd, int dotSize, uint8_t* rankOut) {
    static int32_t kernel[17][17];
    static bool made = false;
    if (!made) {
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx)
                kernel[dy + 8][dx + 8] = (dx == 0 && dy == 0) ? 20000 : 10000 / (dx * dx + dy * dy);
        made = true;
    }
    constexpr int64_t kTaken = -(int64_t(1) << 40);
    int64_t weight[16][16] = {};
    std::memset(rankOut, 0, 256);
    static const int offsets[4][2] = {{0, 0}, {8, 8}, {8, 0}, {0, 8}};
    for (int rank = 255; rank >= 1; --rank) {
        const int oy = offsets[rank & 3][0], ox = offsets[rank & 3][1];
        int bestR = -1, bestC = -1;
        int64_t best = 0;
        for (int cand = 0; cand < 20; ++cand) {
            uint32_t r = rnd.next();
            int row = 0, col = 0;
            for (int guard = 0; guard < 2048; ++guard) {
                if (dotSize == 1) {
                    row = oy + int(r % 8);
                    col = ox + int((r >> 7) % 8);
                } else {
                    const uint32_t m = (r >> 11) % 256;
                    row = oy + int((m + 1) % 8);
                    col = ox + int(((m + 1) >> 4) % 8);
                }
                if (weight[row][col] != kTaken) break;
                if (dotSize == 1)
                    r = (r & ~0xFFFFu) | ((r + 1) & 0xFFFFu);
                else
                    r = (r & ~(0xFFu << 11)) | ((((r >> 11) + 1) & 0xFFu) << 11);
            }
            if (weight[row][col] == kTaken) continue;
            if (bestR < 0 || weight[row][col] < best) {
                bestR = row;
                bestC = col;
                best = weight[row][col];
            }
            if (best == 0) break;
        }
        if (bestR < 0) {
            for (int i = 0; i < 256 && bestR < 0; ++i)
                if (weight[i / 16][i % 16] != kTaken) bestR = i / 16, bestC = i % 16;
            if (bestR < 0) break;
        }
        for (int dy = -8; dy <= 8; ++dy)
            for (int dx = -8; dx <= 8; ++dx) {
                int64_t& wv = weight[(bestR + dy + 16) % 16][(bestC + dx + 16) % 16];
                if (wv != kTaken) wv += kernel[dy + 8][dx + 8];
            }
        weight[bestR][bestC] = kTaken;
        rankOut[bestR * 16 + bestC] = uint8_t(rank);
    }
}

}  // namespace

int htStochasticLevels(VmContext* ctx, uint64_t polarity, HalftoneScreen* s) {
    if (!(s->flags & HS_STOCHASTIC)) return 0;
    if (s->levelsComplete && s->polarity == polarity) return 1;
    freeLevels(ctx, s);
    s->polarity = polarity;
    Random rnd{uint32_t(s->screenId) * 2654435761u ^ 0x5bd1e995u};
    if (!s->randomTable) {
        s->randomTable = static_cast<uint8_t*>(memAlloc(ctx, 4096));
        if (!s->randomTable) return 0;
        for (int i = 0; i < 4096; ++i) s->randomTable[i] = uint8_t((rnd.next() % 8) * 8);
    }
    const int dotSize = s->dotSize == 2 ? 2 : 1;
    const int32_t bytes = dotSize == 1 ? 1024 : 2048;
    const int32_t rows = bytes / 64;
    // Ranks: 16 blocks, one map each (DotSize 2) or two maps side by side (DotSize 1).
    const int maps = dotSize == 1 ? 32 : 16;
    auto* ranks = static_cast<uint8_t*>(memAlloc(ctx, size_t(maps) * 256));
    if (!ranks) return 0;
    for (int m = 0; m < maps; ++m) dotOrder(rnd, dotSize, ranks + m * 256);
    for (int j = 0; j < 256; ++j) {
        auto* p = static_cast<uint32_t*>(memAllocZero(ctx, size_t(bytes)));
        if (!p) {
            memFree(ctx, ranks);
            freeLevels(ctx, s);
            return 0;
        }
        s->levels[j] = reinterpret_cast<uint64_t*>(p);
        if (j > 0) {
            for (int block = 0; block < 16; ++block) {
                for (int mr = 0; mr < 16; ++mr) {
                    if (dotSize == 2) {
                        const uint8_t* rk = ranks + block * 256 + mr * 16;
                        uint32_t word = 0;
                        for (int i = 0; i < 16; ++i) {
                            const int diff = (rk[i] - j) & 255;
                            if (j <= 128 ? diff < j : diff <= j) word |= 3u << (2 * i);
                        }
                        p[(2 * mr) * 16 + block] = word;
                        p[(2 * mr + 1) * 16 + block] = word;
                    } else {
                        uint8_t rowRanks[32];
                        std::memcpy(rowRanks, ranks + (2 * block) * 256 + mr * 16, 16);
                        std::memcpy(rowRanks + 16, ranks + (2 * block + 1) * 256 + mr * 16, 16);
                        const uint32_t J = uint32_t(j < 64 ? j - 1 : j);
                        const uint32_t T = (J << 24) | 0xFFFFFFu;
                        uint32_t word = 0;
                        for (int c = 0; c < 32; ++c) {
                            const uint8_t* g = rowRanks + (c / 4) * 4;
                            const uint32_t W = uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 |
                                               uint32_t(g[3]) << 24;
                            const uint32_t top = W << (8 * (3 - c % 4));
                            if (T >= uint32_t(top - T)) word |= 1u << (4 * (7 - c / 4) + c % 4);
                        }
                        p[mr * 16 + block] = word;
                    }
                }
            }
        }
        const uint32_t pol = uint32_t(polarity);
        for (int32_t i = 0; i < rows * 16; ++i) p[i] ^= pol;
    }
    memFree(ctx, ranks);
    s->patternBytes = bytes;
    s->levelsComplete = 1;
    return 1;
}

HalftoneScreen* htCacheFindId(VmContext* ctx, int32_t screenId) {
    for (HalftoneScreen* s = cacheHead(ctx); s; s = s->next)
        if (s->screenId == screenId) {
            toFront(ctx, s);
            return s;
        }
    return nullptr;
}

HalftoneScreen* htCacheFind(VmContext* ctx, const HtRecord* r, VmValue colorant) {
    const HtComponent* c = htFindComponent(ctx, r, colorant);
    return c ? htCacheFindId(ctx, c->screenId) : nullptr;
}

void htCacheMakeRoom(VmContext* ctx, int64_t bytes) {
    while (int64_t(ctx->g->curScreenStorage) + bytes > int64_t(ctx->g->maxScreenStorage)) {
        HalftoneScreen* victim = nullptr;
        for (HalftoneScreen* s = cacheHead(ctx); s; s = s->next)
            if (s->useCount <= 0 && !(s->flags & (HS_LOCKED | HS_FILLING))) victim = s;
        if (!victim) return;
        unlink(ctx, victim);
        htCacheFreeNode(ctx, victim);
    }
}

HalftoneScreen* htCacheNewUnlinked(VmContext* ctx, const HtComponent* c) {
    if (!gfxGlobals(ctx)) return nullptr;
    auto* s = static_cast<HalftoneScreen*>(memAllocZero(ctx, sizeof(HalftoneScreen)));
    if (!s) return nullptr;
    s->screenId = c->screenId;
    s->colorant = c->colorant;
    s->flags = HS_OWNED | HS_FILLING;
    int64_t bytes = 0;
    if (c->kind == 3 || c->kind == 6 || c->kind == 10 || c->kind == 16) {
        const bool two = (c->kind == 10 || c->kind == 16) && c->width2 > 0 && c->height2 > 0;
        const int64_t W = c->width, H = c->height, W2 = two ? c->width2 : 0, H2 = two ? c->height2 : 0;
        const int64_t wide = std::max(W, W2), rows = H + H2;
        if (wide <= 0 || rows <= 0 || wide > kHardItem || rows > kHardItem) {
            memFree(ctx, s);
            return nullptr;
        }
        s->width = int32_t(wide);
        s->height = int32_t(rows);
        int64_t period, brick;
        if (two)
            rowPeriod(W2, H, W, H2, &period, &brick);
        else
            period = W, brick = 0;
        if (period > kHardItem) {
            memFree(ctx, s);
            return nullptr;
        }
        s->cellWidth = int32_t(period);
        s->brickShift = int32_t(brick);
        s->rowStride = roundUp64(std::max(wide, period)) + 64;
        bytes = (rows + 1) * s->rowStride;
        s->flags |= HS_LOCKED | HS_FITS;
        if (two) {
            s->lattice[0] = int32_t(W2);
            s->lattice[1] = int32_t(H);
            s->lattice[2] = int32_t(W);
            s->lattice[3] = int32_t(H2);
            s->brickWidth = int32_t(std::min<int64_t>(W2 + brickSum(H, H2, W2, W), INT32_MAX));
            s->brickHeight = int32_t(std::min<int64_t>(H + brickSum(W2, W, H, H2), INT32_MAX));
            if (s->brickWidth > 2000 || s->brickHeight > 2000) s->flags &= ~HS_FITS;
            const double v = 1.0 / (double(W2) * H2 + double(H) * W);
            const float inv[6] = {float(H2 * v), float(-H * v), float(W * v), float(W2 * v), 0.00001f, 0.00001f};
            std::memcpy(s->inverse, inv, sizeof inv);
        } else {
            s->lattice[0] = int32_t(W);
            s->lattice[3] = int32_t(H);
            s->brickWidth = int32_t(W);
            s->brickHeight = int32_t(H);
            const float inv[6] = {float(1.0 / W), 0, 0, float(1.0 / H), 0.00001f, 0.00001f};
            std::memcpy(s->inverse, inv, sizeof inv);
        }
    } else if (c->kind == 99) {
        s->dotSize = c->width == 2 ? 2 : 1;
        s->width = s->dotSize;
        s->height = 8 << s->dotSize;
        s->flags = HS_OWNED | HS_STOCHASTIC | HS_FILLING | (c->flush ? uint32_t(HS_FLUSHTILE) : 0u);
    } else if (c->accurate && !isFmPattern(ctx, c->spot, "##_fmpattern_##") &&
               !isFmPattern(ctx, c->spot, "##_md70pattern_##")) {
        double X, Y;
        resolution(ctx, &X, &Y);
        if (!accurateRecord(ctx, c, X, Y, s, &bytes)) {
            memFree(ctx, s);
            return nullptr;
        }
        s->resolution[0] = float(X);
        s->resolution[1] = float(Y);
    } else {
        // Pattern spots of accurate components take the standard cell.
        double X, Y;
        resolution(ctx, &X, &Y);
        HtCell cell;
        if (htStandardCell(c->requestedFrequency, c->requestedAngle, X, Y, maxItem(ctx), &cell, superThreshold(ctx),
                           maxSuper(ctx))) {
            memFree(ctx, s);
            return nullptr;
        }
        const int64_t t = cell.t, u = cell.u, o = cell.o, rr = cell.rr;
        s->resolution[0] = float(X);
        s->resolution[1] = float(Y);
        s->lattice[0] = cell.t;
        s->lattice[1] = cell.u;
        s->lattice[2] = cell.o;
        s->lattice[3] = cell.rr;
        s->width = int32_t(t + o);
        s->height = int32_t(u + rr);
        s->brickWidth = cell.brickWidth;
        s->brickHeight = cell.brickHeight;
        int64_t period, brick;
        rowPeriod(t, u, o, rr, &period, &brick);
        if (period > kHardItem) {
            memFree(ctx, s);
            return nullptr;
        }
        s->cellWidth = int32_t(period);
        s->brickShift = int32_t(brick);
        s->rowStride = roundUp64(std::max<int64_t>((t == o && u == rr) ? t + o : std::max(t, o), period)) + 64;
        bytes = (u + rr + 1) * int64_t(s->rowStride);
        if (cell.fits) s->flags |= HS_FITS;
        if (cell.supercell) s->flags |= HS_SUPERCELL;
        const double det = double(t) * rr + double(o) * u;
        const double v = det != 0 ? 1 / det : 0;
        const float inv[6] = {float(rr * v), float(-u * v), float(o * v), float(t * v), 0.00001f, 0.00001f};
        std::memcpy(s->inverse, inv, sizeof inv);
        s->rowProducts[0] = int32_t(std::min<int64_t>(int64_t(s->width) * u, INT32_MAX));
        s->rowProducts[1] = int32_t(std::min<int64_t>(int64_t(s->width) * rr, INT32_MAX));
    }
    if (bytes > kHardItem * 4 || bytes > INT32_MAX - kRecordBytes) {
        memFree(ctx, s);
        return nullptr;
    }
    s->dataSize = int32_t(bytes);
    htCacheMakeRoom(ctx, accounted(s));
    if (bytes) {
        s->data = static_cast<uint8_t*>(memAllocZero(ctx, size_t(bytes)));
        if (!s->data) {
            memFree(ctx, s);
            return nullptr;
        }
    }
    // A threshold tile's walks depend on its lattice only: made with the record.
    if (s->data && (c->kind == 3 || c->kind == 6 || c->kind == 10 || c->kind == 16) && !htRowTables(ctx, s)) {
        memFree(ctx, s->data);
        memFree(ctx, s);
        return nullptr;
    }
    s->useCount = 1;
    return s;
}

void htCacheInsert(VmContext* ctx, HalftoneScreen* s) {
    HalftoneScreen*& head = cacheHead(ctx);
    for (HalftoneScreen** p = &head; *p; p = &(*p)->next)
        if ((*p)->screenId == s->screenId) {
            HalftoneScreen* old = *p;
            if (old == s) return;
            s->useCount = old->useCount;
            s->next = old->next;
            *p = s;
            ctx->g->curScreenStorage += int32_t(accounted(s) - accounted(old));
            htCacheFreeNode(ctx, old);
            return;
        }
    s->next = head;
    head = s;
    ctx->g->curScreenStorage += int32_t(accounted(s));
}

HalftoneScreen* htCacheNew(VmContext* ctx, const HtComponent* c) {
    HalftoneScreen* s = htCacheNewUnlinked(ctx, c);
    if (s) htCacheInsert(ctx, s);
    return s;
}

void htCacheRetain(VmContext* ctx, const HtRecord* r) {
    if (!r) return;
    for (int i = 0; i < r->count; ++i)
        if (HalftoneScreen* s = htCacheFindId(ctx, r->comps[i].screenId)) ++s->useCount;
}

void htCacheRelease(VmContext* ctx, const HtRecord* r) {
    if (!r || !ctx->g || !ctx->g->graphics) return;
    for (int i = 0; i < r->count; ++i) {
        // Found first, so that it comes to the front; negative ids keep their count.
        HalftoneScreen* s = htCacheFindId(ctx, r->comps[i].screenId);
        if (!s || r->comps[i].screenId < 0) continue;
        if ((s->flags & HS_FILLING) && s->useCount <= 0) continue;
        if (--s->useCount <= 0 && !(s->flags & HS_FILLING)) {
            unlink(ctx, s);
            htCacheFreeNode(ctx, s);
        }
    }
}

void htCacheDropLevels(VmContext* ctx) {
    for (HalftoneScreen* s = cacheHead(ctx); s; s = s->next) {
        if (s->flags & HS_LOCKED) continue;
        if ((s->flags & HS_STOCHASTIC) && !(s->flags & HS_FLUSHTILE)) continue;
        freeLevels(ctx, s);
    }
}

void htCacheDropPageDevice(VmContext* ctx) {
    GsState* cur = gsCurrent(ctx);
    if (!cur) return;
    const PageDeviceRecord* pd = cur->pd;
    // Clipsave entries begin as states do (a negative serial, then the saved link).
    int64_t guard = 0;
    for (void* p = cur; p && guard < (int64_t(1) << 24); ++guard) {
        const auto* e = static_cast<const GsClipEntry*>(p);
        if (e->serial < 0 && p != cur) {
            p = e->saved;
            continue;
        }
        const auto* st = static_cast<const GsState*>(p);
        if (st->pd != pd) break;
        if (vmIsType(st->halftone, VT_HALFTONE)) {
            const auto* r = reinterpret_cast<const HtRecord*>(vmObj(st->halftone));
            for (int i = 0; i < r->count; ++i)
                if (HalftoneScreen* s = htCacheFindId(ctx, r->comps[i].screenId); s && !(s->flags & HS_LOCKED))
                    s->flags |= HS_STALE;
        }
        p = st->saved;
    }
}

bool htScreensMissing(VmContext* ctx, const HtRecord* r) {
    if (!r) return false;
    for (int i = 0; i < r->count; ++i) {
        const HalftoneScreen* s = htCacheFindId(ctx, r->comps[i].screenId);
        if (!s || (s->flags & HS_STALE) || htCacheOtherResolution(ctx, s)) return true;
    }
    return false;
}

bool htCacheOtherResolution(VmContext* ctx, const HalftoneScreen* s) {
    if (!s || (s->flags & (HS_LOCKED | HS_STOCHASTIC)) || !(s->resolution[0] > 0)) return false;
    double x, y;
    resolution(ctx, &x, &y);
    return float(x) != s->resolution[0] || float(y) != s->resolution[1];
}

void htCacheFreeNode(VmContext* ctx, HalftoneScreen* s) {
    freeLevels(ctx, s);
    freeRowTables(ctx, s);
    if (s->flags & HS_OWNED) {
        if (s->data) memFree(ctx, s->data);
        memFree(ctx, s);
    }
}

int htCacheShareFrom(VmContext* ctx, VmContext* from) {
    if (!from || from == ctx || !from->g || !from->g->graphics) return 0;
    HalftoneScreen** tail = &cacheHead(ctx);
    if (!gfxGlobals(ctx)) return E_VMerror;
    while (*tail) tail = &(*tail)->next;
    for (const HalftoneScreen* s = static_cast<GfxGlobals*>(from->g->graphics)->screens; s; s = s->next) {
        if (s->flags & HS_FILLING) continue;
        auto* c = static_cast<HalftoneScreen*>(memAlloc(ctx, sizeof(HalftoneScreen)));
        if (!c) return E_VMerror;
        *c = *s;
        // The copy's thresholds are its own: the primary may evict or replace
        // its record (a screen loaded while it plays its own bands) while
        // this context still paints with the copy.
        c->data = nullptr;
        if (s->data && s->dataSize > 0) {
            c->data = static_cast<uint8_t*>(memAlloc(ctx, size_t(s->dataSize)));
            if (!c->data) {
                memFree(ctx, c);
                return E_VMerror;
            }
            std::memcpy(c->data, s->data, size_t(s->dataSize));
        }
        c->next = nullptr;
        c->useCount = 0;
        c->flags = (s->flags & ~uint32_t(HS_LOCKED)) | HS_OWNED;
        c->randomTable = nullptr;
        c->levelsComplete = 0;
        c->currentLevel = nullptr;
        for (auto& l : c->levels) l = nullptr;
        c->rowTables = nullptr;
        c->rowRuns = nullptr;
        c->columnRuns = nullptr;
        *tail = c;
        tail = &c->next;
        ctx->g->curScreenStorage += int32_t(accounted(c));
    }
    return 0;
}

void htCacheFreeAll(VmContext* ctx) {
    GfxGlobals* g = ctx->g ? static_cast<GfxGlobals*>(ctx->g->graphics) : nullptr;
    if (!g) return;
    while (HalftoneScreen* s = g->screens) {
        g->screens = s->next;
        htCacheFreeNode(ctx, s);
    }
    ctx->g->curScreenStorage = 0;
}

int32_t htCacheCount(VmContext* ctx) {
    int32_t n = 0;
    for (HalftoneScreen* s = cacheHead(ctx); s; s = s->next) ++n;
    return n;
}

HalftoneScreen* htScreenForColourant(VmContext* ctx, VmValue halftone, VmValue colorant) {
    if (!vmIsType(halftone, VT_HALFTONE)) return nullptr;
    HalftoneScreen* s = htCacheFind(ctx, reinterpret_cast<const HtRecord*>(vmObj(halftone)), colorant);
    return s && !(s->flags & HS_FILLING) ? s : nullptr;
}

int htBuildScreens(VmContext* ctx, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    // Screens all in the cache: the chain is told at once.
    if (!vmIsType(gs->halftone, VT_HALFTONE) ||
        !htScreensMissing(ctx, reinterpret_cast<const HtRecord*>(vmObj(gs->halftone))))
        return htForwardHalftone(ctx, 0, node);
    VmFrame* f = vmPushFrameNamed(ctx, htSpotStep, spotControl, 0, SN_at_spotfunction, sizeof(SpotFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<SpotFrame>(f);
    d->ht = reinterpret_cast<HtRecord*>(vmObj(gs->halftone));
    objAddRef(gs->halftone);
    d->node = node;
    d->index = -1;
    d->proc = d->file = VM_NULL;
    d->accurate = 0;
    d->table = nullptr;
    d->replacing = 0;
    return VM_PUSHED;
}
