// "@imgmrg": documents often paint one picture as many small images laid
// edge to edge. While nothing else is painted, the device collects such
// images, finds the ones whose sample grids continue each other exactly and
// sends each set down as one image (with a mask of its own when the set
// leaves holes). Any call that cannot wait sends the collected images first.
//
// Rows are kept in memory up to "ImageMergeDiskThreshold" bytes, then in one
// spill file named by "ImageMergeFilename" (a number after it) on the
// interpreter's own devices, "%temp%" by default: always made afresh, never
// over a file that is there, and deleted whenever the store is reset.
//
// The merged images go down from a continuation, "@image": a device below
// that runs procedures for them (a colour conversion) or sends them in bands
// (the pre-rotation) pushes frames, and the flush goes on once they have run.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "blendpaint.h"
#include "colour.h"
#include "devices.h"
#include "devprivate.h"
#include "vmdevicekinds.h"

namespace {

constexpr uint32_t kMergeBits = DEV_SAVE_NOTICES | DEV_IMAGEMERGE;
// Sub-images pending at once; beyond it the set is sent (classification is
// linear in them).
constexpr int32_t kMaxPending = 4096;
// A merged image's rows, pixels and bytes a row stay within these.
constexpr int64_t kMaxMergedSide = int64_t(1) << 24;
constexpr int64_t kMaxMergedRow = int64_t(1) << 28;
// Components of a sample (a DeviceN space's colorants at most).
constexpr int32_t kMaxComponents = 32;

struct Store {
    uint8_t* mem;
    int64_t capacity;
    VmValue file;    // the spill file, none while the rows are in memory
    char* name;      // the name its device was given
    char device[32]; // the device it is on
    int64_t limit;
    int64_t written;
    int64_t at;  // the file's position, -1 unknown
};

struct SubImage {
    // Rows of a group: row heads link above and below, a row's sub-images
    // link along it in column order.
    SubImage *above, *below, *nextInRow, *prevInRow;
    bool complete;
    ImageRecord rec;  // a copy; owns its colour, decode table and outline
    ColourRecord colour;
    bool haveColour;
    float* decode;
    int32_t w, h;  // samples, or bits for a mask
    int64_t bytes;   // received
    int64_t offset;  // of its first row in the store
    int64_t rowBytes;
    int32_t rows;    // received
    int rowDir, colDir;      // its axes on the reference grid
    int64_t c0, c1, r0, r1;  // its columns and rows there, first <= last
};

// Merge modes (low four bits); the high bits are marks.
enum : uint8_t {
    MODE_STACKED = 1,   // one above the other, equal widths
    MODE_BESIDE = 2,    // side by side, equal heights
    MODE_GRID = 3,      // a complete rectangular grid
    MODE_PARTIAL = 4,   // touching along partly covered edges
    MODE_GENERAL = 8,   // rows of any arrangement
    MARK_JOIN = 0x10,   // to be merged into the current sub-image's group
    MARK_CHECK = 0x20,  // its regularity is to be checked
};

uint8_t combineModes(uint8_t a, uint8_t b) {
    a &= 0xF;
    b &= 0xF;
    if (a == MODE_GENERAL || b == MODE_GENERAL) return MODE_GENERAL;
    if (a == MODE_PARTIAL || b == MODE_PARTIAL) return MODE_PARTIAL;
    return uint8_t(a | b);
}

struct Group {
    SubImage* first;  // the reference: its sample space is the group's grid
    SubImage* rows;   // the head of the first row
    Group* nextInBucket;
    PathObj* outline;  // the reference's
    double grid[6];    // the reference's matrix when the group was made
    double matrix[6];  // the merged image's, and its size
    int32_t w, h;
    int32_t id;
    uint8_t mode;
    int64_t c0, c1, r0, r1;  // the merged image's columns and rows on the grid
    int64_t area;            // samples its sub-images cover
    int32_t count;
};

constexpr int32_t kBuckets = 256;

struct GroupTable {
    int32_t size;
    int32_t count;
    int32_t nextId;
    Group* buckets[kBuckets];
};

struct FlushFrame;

struct Merge {
    bool busy;
    FlushFrame* frame;  // the flush under way
    float tolerance;
    GroupTable* table;
    int32_t currentId;    // the current sub-image's group, -1 a new one
    int32_t recheck;      // 1 + the groups marked to join it
    uint8_t currentMode;  // the merge mode it joins with
    int32_t count;        // sub-images pending
    SubImage* current;
    SubImage* last;
    Store store;
    int64_t pending;
    ColourRecord snapshot;
    bool haveSnapshot;
    ParamBlock* params;
    PathObj* path;
    int rule;
    ShapeObj* shape;
    // A flush came while an image was being collected: what it had given was
    // sent, and its remaining rows are dropped until its end.
    bool swallow;
    uint8_t* rowBuf;  // one merged row (and its mask row)
    int64_t rowCap;
    // The descriptors the companions take the place of while the device is in.
    const DeviceDescriptor* savedForm;
    const DeviceDescriptor* savedPattern;
    bool formRegistered, patternRegistered;
};

// A companion's own record: what it stands in for and what it kept. It holds
// no pointer into the merge state, which may go first.
struct Companion {
    const DeviceDescriptor* real;
    int32_t keptArg;
    VmValue kept;    // a pattern that came while none was used
    PathObj* form;   // the capture's clip (control 0x10005)
};

Merge* stateOf(DeviceNode* n) { return static_cast<Merge*>(n->priv); }

// --- Matrices ------------------------------------------------------------------------------

bool invert(const double* m, double* out) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return false;
    out[0] = m[3] / det;
    out[1] = -m[1] / det;
    out[2] = -m[2] / det;
    out[3] = m[0] / det;
    out[4] = (m[2] * m[5] - m[3] * m[4]) / det;
    out[5] = (m[1] * m[4] - m[0] * m[5]) / det;
    return true;
}

void apply(const double* m, double x, double y, double* ox, double* oy) {
    *ox = m[0] * x + m[2] * y + m[4];
    *oy = m[1] * x + m[3] * y + m[5];
}

void widen(const float* m, double* d) {
    for (int i = 0; i < 6; ++i) d[i] = m[i];
}

// --- Records -------------------------------------------------------------------------------

// Rows come a byte a sample (two above 8 bits), masks a bit a pixel.
int64_t pixelBytes(const ImageRecord& r) { return int64_t(r.components) * (r.bitsPerComponent > 8 ? 2 : 1); }

int64_t rowBytesOf(const ImageRecord* r) {
    if (r->kind == 0) return (int64_t(r->width[0]) + 7) / 8;
    return int64_t(r->width[0]) * pixelBytes(*r);
}


// Colours that paint alike (with their values when `values`).
bool sameColour(const ColourRecord* a, const ColourRecord* b, bool values) {
    if (!a || !b) return a == b;
    if (a->family != b->family || a->space != b->space || a->colorantName != b->colorantName ||
        a->pattern != b->pattern || a->colorantCount != b->colorantCount)
        return false;
    if (values && std::memcmp(a->deviceValues, b->deviceValues, sizeof a->deviceValues) != 0) return false;
    if (values && std::memcmp(a->components, b->components, sizeof a->components) != 0) return false;
    for (int i = 0; i < a->colorantCount; ++i)
        if (a->names && b->names && a->names[i] != b->names[i]) return false;
    return true;
}

bool identityDecode(const float* d, int n) {
    if (!d) return true;
    for (int i = 0; i < n; ++i)
        if (d[2 * i] != 0 || d[2 * i + 1] != 1) return false;
    return true;
}

bool sameDecode(const ImageRecord* a, const ImageRecord* b) {
    const int n = a->kind == 0 ? 1 : a->components;
    if (a->decode && b->decode) {
        for (int i = 0; i < 2 * n; ++i)
            if (a->decode[i] != b->decode[i]) return false;
        return true;
    }
    return identityDecode(a->decode ? a->decode : b->decode, n);
}

void freeSub(VmContext* ctx, SubImage* s) {
    if (!s) return;
    if (s->haveColour) colourRelease(ctx, &s->colour);
    if (s->rec.outline) pathRelease(ctx, s->rec.outline);
    memFree(ctx, s->decode);
    memFree(ctx, s);
}

// --- Store ---------------------------------------------------------------------------------

// Spill files of every store in the process: numbered so that no two live
// stores (of any context) share a name.
std::atomic<uint32_t> g_spillCount{0};

void storeReset(VmContext* ctx, Store* s) {
    memFree(ctx, s->mem);
    if (s->file) objRelease(ctx, s->file);
    if (s->name) {
        // Through the device the file was made on: the job's own file, gone
        // even while host writes are refused.
        IODevice* d = s->device[0] ? fsFindDevice(ctx, s->device) : nullptr;
        if (d && d->procs && d->procs->deleteFile) d->procs->deleteFile(ctx, d, s->name);
        memFree(ctx, s->name);
    }
    *s = Store{};
    s->limit = upInt(ctx, UPI_ImageMergeDiskThreshold);
}

// Opens a fresh file of the name on the interpreter's devices, resolved as the
// file operators resolve it (a name with no device goes to the search order).
// Host-backed devices see no name that climbs out of their root, and while
// host writes are refused only the job's "%temp%" takes the file.
// `local` (1024 bytes) receives the name the device was given.
VmValue openSpill(VmContext* ctx, const char* name, char* local, IODevice** on, bool* exists) {
    if (fsHasParentRef(ctx, name)) return VmValue(E_invalidfileaccess);
    if (std::snprintf(local, 1024, "%s", fsMapPath(ctx, name)) >= 1024) return VmValue(E_undefinedfilename);
    int idx;
    for (IODevice* d = fsDeviceForPath(ctx, local, &idx); d; d = fsDeviceForPath(ctx, nullptr, &idx)) {
        if (!d->procs || !d->procs->open) return VmValue(E_undefinedfilename);
        if (fsDeviceIsHostBacked(d)) {
            if (fsNameClimbsOut(local)) return VmValue(E_invalidfileaccess);
            if (vmRestrictedRefusesHostWrite(ctx) && !(d->name && !std::strcmp(d->name, "%temp%")))
                return VmValue(E_invalidfileaccess);
        }
        // Never over a file that is there already.
        if (d->procs->status && d->procs->status(ctx, d, local, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
            *exists = true;
            return VmValue(E_ioerror);
        }
        const VmValue r = d->procs->open(ctx, d, local, local, 0x1B, 0666, 16384);
        if (!vmIsCode(r)) *on = d;
        if (r != VmValue(E_undefinedfilename) || idx < 0) return r;
    }
    return VmValue(E_undefinedfilename);
}

// Writes at the store's end.
int spillWrite(VmContext* ctx, Store* s, const uint8_t* p, int64_t n) {
    if (s->at != s->written) {
        if (fileSeek(ctx, vmFileOf(s->file), s->written)) return E_ioerror;
        s->at = s->written;
    }
    while (n > 0) {
        const int32_t k = int32_t(std::min<int64_t>(n, 1 << 20));
        if (fileWriteBytes(ctx, s->file, p, k)) {
            s->at = -1;
            return E_ioerror;
        }
        p += k;
        n -= k;
        s->at += k;
    }
    return 0;
}

// The spill file: "ImageMergeFilename" with a number after it, on the
// interpreter's devices ("%temp%" by default).
int storeSpill(VmContext* ctx, Store* s) {
    const VmValue value = ctx->up.objs[UPO_ImageMergeFilename];
    if (!value || !vmIsType(value, VT_STRING)) return E_typecheck;
    const uint8_t* text;
    const int n = vmStringText(value, &text);
    if (n <= 0) return E_rangecheck;
    if (n > 900 || std::memchr(text, 0, size_t(n))) return E_undefinedfilename;
    const size_t size = size_t(n) + 32;
    char* name = static_cast<char*>(memAlloc(ctx, size));
    char* local = static_cast<char*>(memAlloc(ctx, 1024));
    if (!name || !local) {
        memFree(ctx, name);
        memFree(ctx, local);
        return E_VMerror;
    }
    IODevice* d = nullptr;
    VmValue f = VmValue(E_ioerror);
    // A file left by another run under the same number is passed over.
    for (int tries = 0; tries < 8; ++tries) {
        std::snprintf(name, size, "%.*s%ld-%u", n, reinterpret_cast<const char*>(text), long(getpid()),
                      unsigned(g_spillCount.fetch_add(1) + 1));
        bool exists = false;
        f = openSpill(ctx, name, local, &d, &exists);
        if (!exists) break;
    }
    memFree(ctx, name);
    if (vmIsCode(f)) {
        memFree(ctx, local);
        return int(f);
    }
    s->file = f;
    s->name = local;
    s->at = 0;
    std::snprintf(s->device, sizeof s->device, "%s", d && d->name ? d->name : "");
    if (s->written > 0) {
        const int64_t held = s->written;
        s->written = 0;
        const int e = spillWrite(ctx, s, s->mem, held);
        s->written = held;
        if (e) return e;  // the caller resets the store, and the file goes with it
    }
    memFree(ctx, s->mem);
    s->mem = nullptr;
    s->capacity = 0;
    return 0;
}

// Appends n bytes (zeros past `have`).
int storeAppend(VmContext* ctx, Store* s, const uint8_t* data, int64_t have, int64_t n) {
    have = std::clamp<int64_t>(have, 0, n);
    if (!s->file && s->written + n > s->limit)
        if (int e = storeSpill(ctx, s)) return e;
    if (s->file) {
        int e = have > 0 ? spillWrite(ctx, s, data, have) : 0;
        if (!e) s->written += have;
        static const uint8_t zeros[4096] = {};
        for (int64_t at = have; !e && at < n; at += 4096) {
            const int64_t k = std::min<int64_t>(4096, n - at);
            e = spillWrite(ctx, s, zeros, k);
            if (!e) s->written += k;
        }
        return e;
    }
    if (!s->mem) {
        s->capacity = std::max<int64_t>(s->limit, n);
        s->mem = static_cast<uint8_t*>(memAlloc(ctx, size_t(s->capacity)));
        if (!s->mem) {
            s->capacity = 0;
            return E_VMerror;
        }
    }
    if (s->written + n > s->capacity) return E_VMerror;
    if (have > 0) std::memcpy(s->mem + s->written, data, size_t(have));
    std::memset(s->mem + s->written + have, 0, size_t(n - have));
    s->written += n;
    return 0;
}

int storeRead(VmContext* ctx, Store* s, int64_t at, uint8_t* out, int64_t n) {
    if (at < 0 || n < 0 || at + n > s->written) return E_VMerror;
    if (!s->file) {
        if (!s->mem) return E_VMerror;
        std::memcpy(out, s->mem + at, size_t(n));
        return 0;
    }
    if (s->at != at) {
        if (fileSeek(ctx, vmFileOf(s->file), at)) {
            s->at = -1;
            return E_ioerror;
        }
        s->at = at;
    }
    while (n > 0) {
        const int32_t k = int32_t(std::min<int64_t>(n, 1 << 20));
        if (fileReadBytes(ctx, s->file, out, k)) {
            s->at = -1;
            return E_ioerror;
        }
        out += k;
        n -= k;
        s->at += k;
    }
    return 0;
}

// The group's grid: its reference's sample space. Kept apart from the
// reference, which may be moved onto a neighbour or sent before the rest.
void gridOf(const Group* g, double* grid) { std::memcpy(grid, g->grid, sizeof g->grid); }

// --- Pending groups ------------------------------------------------------------------------

bool pendingGroups(const Merge* m) { return m->table && m->table->count > 0; }

template <typename F>
void eachGroup(Merge* m, F f) {
    if (!m->table) return;
    for (int32_t b = 0; b < m->table->size; ++b)
        for (Group* g = m->table->buckets[b]; g;) {
            Group* n = g->nextInBucket;
            f(g);
            g = n;
        }
}

template <typename F>
void eachSub(Group* g, F f) {
    for (SubImage* row = g->rows; row;) {
        SubImage* below = row->below;
        for (SubImage* s = row; s;) {
            SubImage* n = s->nextInRow;
            f(s);
            s = n;
        }
        row = below;
    }
}

void freeGroup(VmContext* ctx, Group* g) {
    eachSub(g, [&](SubImage* s) { freeSub(ctx, s); });
    if (g->outline) pathRelease(ctx, g->outline);
    memFree(ctx, g);
}

// Takes the group out of the table (its sub-images stay with it).
void unlinkGroup(Merge* m, Group* g) {
    for (Group** at = &m->table->buckets[uint32_t(g->id) % uint32_t(m->table->size)]; *at; at = &(*at)->nextInBucket)
        if (*at == g) {
            *at = g->nextInBucket;
            --m->table->count;
            return;
        }
}

void dropGroups(VmContext* ctx, Merge* m) {
    eachGroup(m, [&](Group* g) { freeGroup(ctx, g); });
    if (m->table) {
        std::memset(m->table->buckets, 0, sizeof m->table->buckets);
        m->table->count = 0;
    }
    m->count = 0;
    m->pending = 0;
    m->recheck = 0;
    m->last = nullptr;
}

void dropSnapshot(VmContext* ctx, Merge* m) {
    if (m->haveSnapshot) colourRelease(ctx, &m->snapshot);
    m->haveSnapshot = false;
    if (m->params) gsReleaseParamBlock(ctx, m->params);
    m->params = nullptr;
}

// Everything pending is dropped (a discard, an error, the device's close).
void dropAll(VmContext* ctx, Merge* m) {
    freeSub(ctx, m->current);
    m->current = nullptr;
    m->last = nullptr;
    dropGroups(ctx, m);
    storeReset(ctx, &m->store);
    dropSnapshot(ctx, m);
}

// --- Geometry ------------------------------------------------------------------------------

// R: B's sample space in A's (B's matrix, then the inverse of A's).
bool between(const double* A, const double* B, double* R) {
    double inv[6];
    if (!invert(A, inv)) return false;
    R[0] = B[0] * inv[0] + B[1] * inv[2];
    R[1] = B[0] * inv[1] + B[1] * inv[3];
    R[2] = B[2] * inv[0] + B[3] * inv[2];
    R[3] = B[2] * inv[1] + B[3] * inv[3];
    R[4] = B[4] * inv[0] + B[5] * inv[2] + inv[4];
    R[5] = B[4] * inv[1] + B[5] * inv[3] + inv[5];
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(R[i])) return false;
    return true;
}

bool axisAligned(const double* R) {
    return std::fabs(std::fabs(R[0]) - 1) <= 0.001 && std::fabs(std::fabs(R[3]) - 1) <= 0.001 &&
           std::fabs(R[1]) <= 0.001 && std::fabs(R[2]) <= 0.001;
}

}  // namespace

int imgmrgRelation(double T, const double* A0, double wA, double hA, const double* B, double wB, double hB);

namespace {

int relateSubs(const Merge* m, const SubImage* a, const SubImage* b) {
    double A[6], B[6];
    widen(a->rec.matrix, A);
    widen(b->rec.matrix, B);
    return imgmrgRelation(m->tolerance, A, a->w, a->h, B, b->w, b->h);
}

int relateToGroup(const Merge* m, const Group* g, const SubImage* p) {
    double B[6];
    widen(p->rec.matrix, B);
    return imgmrgRelation(m->tolerance, g->matrix, g->w, g->h, B, p->w, p->h);
}

int relateGroups(const Merge* m, const Group* a, const Group* b) {
    return imgmrgRelation(m->tolerance, a->matrix, a->w, a->h, b->matrix, b->w, b->h);
}

// The device box of an image's unit square mapped by its matrix.
void deviceBox(const double* M, double w, double h, double* box) {
    box[0] = box[1] = HUGE_VAL;
    box[2] = box[3] = -HUGE_VAL;
    for (double x : {0.0, w})
        for (double y : {0.0, h}) {
            double dx, dy;
            apply(M, x, y, &dx, &dy);
            box[0] = std::min(box[0], dx);
            box[1] = std::min(box[1], dy);
            box[2] = std::max(box[2], dx);
            box[3] = std::max(box[3], dy);
        }
}

bool outlinesMeet(const SubImage* a, const SubImage* b) {
    double A[6], B[6], ba[4], bb[4];
    widen(a->rec.matrix, A);
    widen(b->rec.matrix, B);
    deviceBox(A, a->w, a->h, ba);
    deviceBox(B, b->w, b->h, bb);
    const double e = 0.01;
    return ba[0] + e < bb[2] && bb[0] + e < ba[2] && ba[1] + e < bb[3] && bb[1] + e < ba[3];
}

// The sub-image on a grid: its directions and its column and row ranges, the
// sample centres mapped there taken to the samples they fall in, and the
// ranges forced to its size from the end its samples start at.
bool place(SubImage* s, const double* grid) {
    double sm[6], inv[6];
    widen(s->rec.matrix, sm);
    if (!invert(grid, inv)) return false;
    double vx, vy, x0, y0, x1, y1;
    apply(sm, s->w, s->h, &vx, &vy);
    double ox, oy;
    apply(sm, 0, 0, &ox, &oy);
    vx -= ox;
    vy -= oy;
    const double gvx = inv[0] * vx + inv[2] * vy, gvy = inv[1] * vx + inv[3] * vy;
    double dx, dy;
    apply(sm, 0.5, 0.5, &dx, &dy);
    apply(inv, dx, dy, &x0, &y0);
    apply(sm, s->w - 0.5, s->h - 0.5, &dx, &dy);
    apply(inv, dx, dy, &x1, &y1);
    for (double v : {gvx, gvy, x0, y0, x1, y1})
        if (!std::isfinite(v) || std::fabs(v) > 1e12) return false;
    s->colDir = gvx < 0 ? -1 : 1;
    s->rowDir = gvy < 0 ? -1 : 1;
    const int64_t fc = int64_t(std::floor(x0)), fr = int64_t(std::floor(y0));
    if (s->colDir > 0) {
        s->c0 = fc;
        s->c1 = fc + s->w - 1;
    } else {
        s->c1 = fc;
        s->c0 = fc - s->w + 1;
    }
    if (s->rowDir > 0) {
        s->r0 = fr;
        s->r1 = fr + s->h - 1;
    } else {
        s->r1 = fr;
        s->r0 = fr - s->h + 1;
    }
    return true;
}

// A sub-image on its own grid: the grid's first columns and rows, whatever
// its matrix (a singular one cannot be inverted).
void placeOnOwnGrid(SubImage* s) {
    s->colDir = s->rowDir = 1;
    s->c0 = s->r0 = 0;
    s->c1 = int64_t(s->w) - 1;
    s->r1 = int64_t(s->h) - 1;
}

bool rangesOverlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return a0 <= b1 && b0 <= a1; }

// Whether B may share a merged image with A under the mode.
bool imgmrgCompatible(const ImageRecord* a, const ImageRecord* b, uint8_t mode) {
    mode &= 0xF;
    // An image mask's width is its record's first width too.
    if (a->width[0] != b->width[0] && !(mode & 2) && mode != MODE_GENERAL) return false;
    if (a->rows[0] != b->rows[0] && !(mode & 1)) return false;
    double A[6], B[6], inv[6];
    widen(a->matrix, A);
    widen(b->matrix, B);
    if (!invert(B, inv)) return false;
    const double dx = A[0] + A[2], dy = A[1] + A[3];
    const double ux = inv[0] * dx + inv[2] * dy, uy = inv[1] * dx + inv[3] * dy;
    if (std::fabs(std::fabs(ux) - 1) > 0.001 || std::fabs(std::fabs(uy) - 1) > 0.001) return false;
    return a->bitsPerComponent == b->bitsPerComponent && a->components == b->components && a->kind == b->kind &&
           a->interpolate[0] == b->interpolate[0] && a->interpolate[1] == b->interpolate[1] &&
           a->intent == b->intent && sameColour(a->colour, b->colour, false) && sameDecode(a, b);
}

// A merged image is built only while its holes stay within the samples it
// covers: rows of a few tiles far apart would otherwise cost the whole box.
bool boundedHoles(int64_t c0, int64_t c1, int64_t r0, int64_t r1, int64_t area) {
    const double box = double(c1 - c0 + 1) * double(r1 - r0 + 1);
    return c1 - c0 < kMaxMergedSide && r1 - r0 < kMaxMergedSide && box <= 2 * double(area) + 65536;
}

bool holesBoundedWith(const Group* g, const SubImage* p) {
    return boundedHoles(std::min(g->c0, p->c0), std::max(g->c1, p->c1), std::min(g->r0, p->r0),
                        std::max(g->r1, p->r1), g->area + int64_t(p->w) * p->h);
}

constexpr int kOverlaps = 10;

// An incompatible relation: apart when the outlines do not meet; where they
// do, only a group with holes may take an image over one of them.
int incompatible(const Group* g, const SubImage* p) {
    if (!outlinesMeet(g->first, p)) return 0;
    const uint8_t mode = g->mode & 0xF;
    if (mode != MODE_PARTIAL && mode != MODE_GENERAL) return -1;
    int r = 0;
    eachSub(const_cast<Group*>(g), [&](SubImage* s) {
        if (outlinesMeet(s, p)) r = -1;
    });
    return r;
}

// Which pending group the new sub-image joins; kOverlaps when it overlaps
// pending images it cannot join. Later groups it also joins are marked.
int classify(Merge* m, SubImage* p, Group** chosen) {
    *chosen = nullptr;
    m->recheck = 1;
    uint8_t pmode = 0;
    int verdict = 0;
    eachGroup(m, [&](Group* g) {
        if (verdict == kOverlaps) return;
        const uint8_t gmode = g->mode & 0xF;
        const int r = relateToGroup(m, g, p);
        int b = r;
        if (r == -1) {
            if (gmode == MODE_PARTIAL || gmode == MODE_GENERAL) {
                b = gmode;
                eachSub(g, [&](SubImage* s) {
                    if (relateSubs(m, s, p) == -1) b = -1;
                });
                if (b == MODE_PARTIAL) g->mode |= MARK_CHECK;
            }
        } else if ((r == 1 && gmode == MODE_BESIDE) || (r == 2 && gmode == MODE_STACKED)) {
            b = -2;
        } else if (r == 9 || r == 10) {
            bool related = false, nine = false, ten = false;
            eachSub(g, [&](SubImage* s) {
                const int a = relateSubs(m, s, p);
                related |= a > 0;
                nine |= a == 9;
                ten |= a == 10;
            });
            if (ten)
                b = -2;
            else if (!related)
                b = 0;
            else if (!(r & 8) || gmode == MODE_GENERAL)
                b = MODE_GENERAL;
            else
                b = nine ? MODE_GENERAL : MODE_PARTIAL;
        }
        if (b == -2) b = incompatible(g, p);
        if (b == -1) {
            verdict = kOverlaps;
            return;
        }
        if (b <= 0) return;
        const uint8_t f = combineModes(gmode, uint8_t(b));
        if (!imgmrgCompatible(&g->first->rec, &p->rec, f)) return;
        SubImage probe = *p;
        if (!*chosen) {
            double grid[6];
            gridOf(g, grid);
            if (!place(&probe, grid) || !holesBoundedWith(g, &probe)) return;
            *chosen = g;
            pmode = uint8_t(f | (g->mode & 0xF0));
        } else if (m->recheck < kMaxPending) {
            g->mode |= MARK_JOIN;
            ++m->recheck;
        }
    });
    if (verdict == kOverlaps) {
        eachGroup(m, [&](Group* g) { g->mode &= uint8_t(~MARK_JOIN); });
        m->recheck = 0;
        return kOverlaps;
    }
    m->currentMode = pmode;
    m->currentId = *chosen ? (*chosen)->id : -1;
    if (*chosen) {
        double grid[6];
        gridOf(*chosen, grid);
        place(p, grid);
    } else {
        placeOnOwnGrid(p);
    }
    return 0;
}

// Whether the rows could spill: a name, on a device the job has (a job
// without one keeps its rows in memory).
bool canSpill(VmContext* ctx) {
    const VmValue value = ctx->up.objs[UPO_ImageMergeFilename];
    if (!value || !vmIsType(value, VT_STRING)) return false;
    const uint8_t* text;
    const int n = vmStringText(value, &text);
    if (n <= 0 || n > 900) return n > 900;  // a name too long is refused when the rows spill
    char name[1024];
    std::snprintf(name, sizeof name, "%.*s", n, reinterpret_cast<const char*>(text));
    char local[1024];
    std::snprintf(local, sizeof local, "%s", fsMapPath(ctx, name));
    int idx;
    const IODevice* d = fsDeviceForPath(ctx, local, &idx);
    return d && d->procs && d->procs->open;
}

// The limit on pending bytes: the cache, or the disk threshold when nothing can spill.
int64_t cacheLimit(VmContext* ctx) {
    const int64_t cache = upInt(ctx, UPI_MaxImageMergeCache), disk = upInt(ctx, UPI_ImageMergeDiskThreshold);
    return (disk < cache && !canSpill(ctx)) ? disk : cache;
}

// The show operators' notice that text is about to be painted.
constexpr int kTextComing = 0x10608;

bool mergeable(VmContext* ctx, const ImageRecord* r) {
    const int64_t item = upInt(ctx, UPI_MaxImageMergeItem);
    if (item <= 0 || (r->kind != 0 && r->kind != 1) || r->colourKey || r->colourKeyRange || r->lookup ||
        r->maskNotice || r->paintsNothing)
        return false;
    if (r->width[0] <= 0 || r->rows[0] <= 0 || rowBytesOf(r) > item) return false;
    // Any colour space: the devices below convert the merged image, running
    // their procedures from frames the flush waits for.
    if (r->kind == 1) {
        if (!r->colour || (r->colour->family & FAM_PATTERN) || r->components <= 0 || r->components > kMaxComponents)
            return false;
    } else {
        if (gsCurrent(ctx)->colour.family & FAM_PATTERN) return false;
    }
    for (float v : r->matrix)
        if (!std::isfinite(v)) return false;
    const int64_t bytes = rowBytesOf(r) * r->rows[0];
    return bytes > 0 && bytes <= item && bytes <= cacheLimit(ctx);
}

// Parameter blocks that paint alike: the same entries present (none beyond
// the fixed ones), each the same object where both have it. A state without
// a block (a gstate object's copy) has every entry at its default: its
// entries are rebuilt from the state, which is compared by itself.
bool imgmrgSameParamBlock(const ParamBlock* a, const ParamBlock* b) {
    if (a == b || !a || !b) return true;
    if (a->mask != b->mask || a->extra != 0 || b->extra != 0) return false;
    for (int i = 0; i < 23; ++i)
        if (a->entries[i] && b->entries[i] && a->entries[i] != b->entries[i]) return false;
    return true;
}

// The device's node, found by its state (devices above may have left,
// moving it up the chain).
DeviceNode* nodeOf(VmContext* ctx, const Merge* m) {
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if (n->priv == m && n->desc && n->desc->name && !std::strcmp(n->desc->name, "@imgmrg")) return n;
    return nullptr;
}

bool accept(VmContext* ctx, Merge* m, const ImageRecord* r) {
    if (r->kind == 2) return false;
    if (!mergeable(ctx, r) || m->count >= kMaxPending) return false;
    if (m->params && !imgmrgSameParamBlock(gsCurrent(ctx)->params, m->params)) return false;
    return m->pending + rowBytesOf(r) * r->rows[0] <= cacheLimit(ctx);
}

SubImage* copySub(VmContext* ctx, const ImageRecord* r) {
    auto* s = static_cast<SubImage*>(memAllocZero(ctx, sizeof(SubImage)));
    if (!s) return nullptr;
    s->rec = *r;
    s->rec.outline = nullptr;
    s->rec.decode = nullptr;
    s->rec.colour = nullptr;
    s->rec.data = s->rec.maskData = nullptr;
    if (r->colour) {
        if (colourCopy(ctx, &s->colour, 0, r->colour) != 0) {
            freeSub(ctx, s);
            return nullptr;
        }
        s->haveColour = true;
        s->rec.colour = &s->colour;
    }
    if (r->decode) {
        const int n = r->kind == 0 ? 1 : r->components;
        s->decode = static_cast<float*>(memAlloc(ctx, sizeof(float) * 2 * size_t(n)));
        if (!s->decode) {
            freeSub(ctx, s);
            return nullptr;
        }
        std::memcpy(s->decode, r->decode, sizeof(float) * 2 * size_t(n));
        s->rec.decode = s->decode;
    }
    if (r->outline) {
        pathRetain(r->outline);
        s->rec.outline = r->outline;
    }
    s->w = r->width[0];
    s->h = r->rows[0];
    s->rowBytes = rowBytesOf(r);
    return s;
}

// --- Groups --------------------------------------------------------------------------------


// A grid point in device space through a sub-image's own matrix.
void gridToDevice(const SubImage* s, double gc, double gr, double* x, double* y) {
    double M[6];
    widen(s->rec.matrix, M);
    const double sx = s->colDir > 0 ? gc - double(s->c0) : double(s->c1) + 1 - gc;
    const double sy = s->rowDir > 0 ? gr - double(s->r0) : double(s->r1) + 1 - gr;
    apply(M, sx, sy, x, y);
}

// The extent of sub-images on the grid and the matrix that maps the merged
// image's unit square onto the outer corners of the extreme ones.
void mergedGeometry(const Group* g, SubImage* rows, int64_t* C0, int64_t* C1, int64_t* R0, int64_t* R1,
                    double* M) {
    SubImage *firstRow = rows, *lastCol = rows, *lastRow = rows;
    *C0 = INT64_MAX;
    *C1 = INT64_MIN;
    *R0 = INT64_MAX;
    *R1 = INT64_MIN;
    for (SubImage* row = rows; row; row = row->below)
        for (SubImage* s = row; s; s = s->nextInRow) {
            *C0 = std::min(*C0, s->c0);
            *R0 = std::min(*R0, s->r0);
            if (s->c1 > *C1) *C1 = s->c1, lastCol = s;
            if (s->r1 > *R1) *R1 = s->r1, lastRow = s;
        }
    const double W = double(*C1 - *C0 + 1), H = double(*R1 - *R0 + 1);
    double grid[6];
    gridOf(g, grid);
    double ox, oy, xx, xy, yx, yy;
    if (std::fabs(grid[1]) > 0.001 || std::fabs(grid[2]) > 0.001) {
        // Skewed or turned: every corner through the reference, so all share one grid.
        apply(grid, double(*C0), double(*R0), &ox, &oy);
        apply(grid, double(*C1 + 1), double(*R0), &xx, &xy);
        apply(grid, double(*C0), double(*R1 + 1), &yx, &yy);
    } else {
        gridToDevice(firstRow, double(*C0), double(*R0), &ox, &oy);
        gridToDevice(lastCol, double(*C1 + 1), double(*R0), &xx, &xy);
        gridToDevice(lastRow, double(*C0), double(*R1 + 1), &yx, &yy);
    }
    M[0] = (xx - ox) / W;
    M[1] = (xy - oy) / W;
    M[2] = (yx - ox) / H;
    M[3] = (yy - oy) / H;
    M[4] = ox;
    M[5] = oy;
}

void groupExtent(Group* g) {
    int64_t C0, C1, R0, R1;
    mergedGeometry(g, g->rows, &C0, &C1, &R0, &R1, g->matrix);
    g->c0 = C0;
    g->c1 = C1;
    g->r0 = R0;
    g->r1 = R1;
    g->w = int32_t(C1 - C0 + 1);
    g->h = int32_t(R1 - R0 + 1);
}

// Into the group's rows by its row range, and within a row by its columns.
void insertSub(Group* g, SubImage* s) {
    s->above = s->below = s->nextInRow = s->prevInRow = nullptr;
    SubImage** at = &g->rows;
    SubImage* up = nullptr;
    while (*at && (*at)->r0 < s->r0) {
        up = *at;
        at = &(*at)->below;
    }
    if (*at && (*at)->r0 == s->r0) {
        SubImage* head = *at;
        if (s->c0 < head->c0) {
            // The new head of the row.
            s->above = head->above;
            s->below = head->below;
            if (s->below) s->below->above = s;
            head->above = head->below = nullptr;
            s->nextInRow = head;
            head->prevInRow = s;
            *at = s;
            return;
        }
        SubImage* l = head;
        while (l->nextInRow && l->nextInRow->c0 < s->c0) l = l->nextInRow;
        s->nextInRow = l->nextInRow;
        if (s->nextInRow) s->nextInRow->prevInRow = s;
        l->nextInRow = s;
        s->prevInRow = l;
    } else {
        s->below = *at;
        if (s->below) s->below->above = s;
        s->above = up;
        *at = s;
    }
    g->area += int64_t(s->w) * s->h;
    ++g->count;
}

bool overlapsGroup(Group* g, const SubImage* t) {
    bool hit = false;
    eachSub(g, [&](SubImage* u) {
        hit |= u != t && rangesOverlap(t->r0, t->r1, u->r0, u->r1) && rangesOverlap(t->c0, t->c1, u->c0, u->c1);
    });
    return hit;
}

// Group b's sub-images move into group a, each placed on a's grid; false
// (and nothing moved) when one does not fit there.
bool moveGroup(VmContext* ctx, Merge* m, Group* a, Group* b, uint8_t mode) {
    if (a == b) return false;
    double grid[6];
    gridOf(a, grid);
    int64_t c0 = a->c0, c1 = a->c1, r0 = a->r0, r1 = a->r1, area = a->area;
    bool fits = true;
    eachSub(b, [&](SubImage* s) {
        SubImage t = *s;
        if (!fits || !place(&t, grid) || overlapsGroup(a, &t)) {
            fits = false;
            return;
        }
        c0 = std::min(c0, t.c0);
        c1 = std::max(c1, t.c1);
        r0 = std::min(r0, t.r0);
        r1 = std::max(r1, t.r1);
        area += int64_t(t.w) * t.h;
    });
    if (!fits || !boundedHoles(c0, c1, r0, r1, area)) return false;
    SubImage* rows = b->rows;
    b->rows = nullptr;
    for (SubImage* row = rows; row;) {
        SubImage* below = row->below;
        for (SubImage* s = row; s;) {
            SubImage* n = s->nextInRow;
            place(s, grid);
            insertSub(a, s);
            s = n;
        }
        row = below;
    }
    a->mode = uint8_t(combineModes(a->mode, mode) | (a->mode & MARK_CHECK));
    unlinkGroup(m, b);
    b->first = nullptr;
    freeGroup(ctx, b);
    groupExtent(a);
    return true;
}

// A group of tiles of one size in complete rows, each row the merged width
// and each starting where the one above ends, is a regular grid.
void checkRegular(Merge* m, Group* g) {
    int64_t expectRow = g->r0;
    for (SubImage* row = g->rows; row; row = row->below) {
        if (row->r0 != expectRow) {
            // Not on the next row: it must at least touch the previous one.
            if (!row->above || relateSubs(m, row->above, row) <= 0) return;
        }
        int64_t end = row->c0 - 1, bottom = row->r1;
        if (row->c0 != g->c0) return;
        for (SubImage* s = row; s; s = s->nextInRow) {
            if (s->c0 != end + 1 && (!s->prevInRow || relateSubs(m, s->prevInRow, s) == 0)) return;
            if (s->r0 != row->r0 || s->r1 != row->r1) return;
            end = s->c1;
            bottom = s->r1;
        }
        if (end != g->c1) return;
        expectRow = bottom + 1;
    }
    if (expectRow == g->r1 + 1) g->mode = uint8_t((g->mode & 0xF0) | MODE_GRID);
}

Group* findGroup(Merge* m, int32_t id) {
    if (!m->table || id < 0) return nullptr;
    for (Group* g = m->table->buckets[uint32_t(id) % uint32_t(m->table->size)]; g; g = g->nextInBucket)
        if (g->id == id) return g;
    return nullptr;
}

int makeTable(VmContext* ctx, Merge* m) {
    if (m->table) return 0;
    m->table = static_cast<GroupTable*>(memAllocZero(ctx, sizeof(GroupTable)));
    if (!m->table) return E_VMerror;
    m->table->size = kBuckets;
    return 0;
}

void endCurrent(Merge* m) {
    m->current = nullptr;
    m->recheck = 0;
    m->currentMode = 0;
    m->currentId = -1;
}

// Ends the current sub-image: it joins its group with the rows it received,
// and the groups it also touches join that group.
int finishCurrent(VmContext* ctx, Merge* m) {
    SubImage* s = m->current;
    if (!s) return 0;
    s->complete = true;
    Group* g = findGroup(m, m->currentId);
    const uint8_t mode = m->currentMode;
    if (s->rows <= 0) {
        m->pending -= s->rowBytes * s->h;
        freeSub(ctx, s);
        eachGroup(m, [&](Group* o) { o->mode &= uint8_t(~MARK_JOIN); });
        endCurrent(m);
        return 0;
    }
    if (s->rows < s->h) {
        m->pending -= s->rowBytes * (s->h - s->rows);
        s->h = s->rows;
        s->rec.rows[0] = s->rows;
        // Placed again: rows running upwards start elsewhere now.
        double grid[6];
        if (g) gridOf(g, grid);
        if (g && (!place(s, grid) || overlapsGroup(g, s))) g = nullptr;
    }
    int e = 0;
    if (!g) {
        if ((e = makeTable(ctx, m)) == 0) {
            g = static_cast<Group*>(memAllocZero(ctx, sizeof(Group)));
            if (!g) e = E_VMerror;
        }
        if (e) {
            m->pending -= s->rowBytes * s->h;
            freeSub(ctx, s);
            endCurrent(m);
            return e;
        }
        g->id = m->table->nextId++;
        g->first = s;
        widen(s->rec.matrix, g->grid);
        if (s->rec.outline) {
            pathRetain(s->rec.outline);
            g->outline = s->rec.outline;
        }
        placeOnOwnGrid(s);
        g->mode = 0;
        Group** at = &m->table->buckets[uint32_t(g->id) % uint32_t(m->table->size)];
        while (*at) at = &(*at)->nextInBucket;
        *at = g;
        ++m->table->count;
    } else {
        g->mode = mode;
    }
    insertSub(g, s);
    groupExtent(g);
    ++m->count;
    m->last = s;
    // The groups marked while it was classified.
    eachGroup(m, [&](Group* o) {
        if (!(o->mode & MARK_JOIN)) return;
        o->mode &= uint8_t(~MARK_JOIN);
        if (o == g) return;
        const int r = relateGroups(m, g, o);
        if (r == -2 || r == 0) return;
        uint8_t b = uint8_t(r < 0 ? g->mode & 0xF : r);
        if (r & 8) {
            bool nine = false;
            eachSub(o, [&](SubImage* t) {
                eachSub(g, [&](SubImage* u) { nine |= relateSubs(m, u, t) == 9; });
            });
            b = (g->mode & 0xF) == MODE_GENERAL || nine ? MODE_GENERAL : MODE_PARTIAL;
        }
        moveGroup(ctx, m, g, o, b);
    });
    // A group with holes takes the compatible groups it overlaps.
    if ((g->mode & 0xF) == MODE_PARTIAL || (g->mode & 0xF) == MODE_GENERAL) {
        eachGroup(m, [&](Group* o) {
            if (o == g || relateGroups(m, g, o) != -1) return;
            uint8_t f = combineModes(g->mode, o->mode);
            if (f == MODE_PARTIAL) {
                bool nine = false;
                eachSub(o, [&](SubImage* t) { nine |= relateToGroup(m, g, t) == 9; });
                if (nine) f = MODE_GENERAL;
            }
            if (imgmrgCompatible(&g->first->rec, &o->first->rec, f)) moveGroup(ctx, m, g, o, f);
        });
    }
    if ((g->mode & 0xF) == MODE_PARTIAL) g->mode |= MARK_CHECK;
    if (g->mode & MARK_CHECK) {
        g->mode &= uint8_t(~MARK_CHECK);
        checkRegular(m, g);
    }
    endCurrent(m);
    return 0;
}

// --- Sending the merged images ---------------------------------------------------------------

struct Sender {
    ImageRecord out;
    PathObj* outline;
    SubImage* rows;  // the output arrangement: rows taken from the group
    uint8_t mode;
    int64_t C0, C1, R0, R1;
    int64_t rowSize, maskSize;
    int32_t next;      // the row counter
    SubImage* cursor;  // the first output row not yet ended
    uint8_t* scratch;
};

void senderFree(VmContext* ctx, Sender* s) {
    if (s->outline) pathRelease(ctx, s->outline);
    for (SubImage* row = s->rows; row;) {
        SubImage* below = row->below;
        for (SubImage* t = row; t;) {
            SubImage* n = t->nextInRow;
            freeSub(ctx, t);
            t = n;
        }
        row = below;
    }
    memFree(ctx, s->scratch);
    *s = Sender{};
}

bool bitAt(const uint8_t* row, int64_t i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }
void setBit(uint8_t* row, int64_t i) { row[i >> 3] |= uint8_t(0x80 >> (i & 7)); }

// n bits from `from` (starting at its first bit) into `to` at bit `at`.
void copyBits(uint8_t* to, int64_t at, const uint8_t* from, int64_t n) {
    if ((at & 7) == 0) {
        std::memcpy(to + (at >> 3), from, size_t(n >> 3));
        for (int64_t i = n & ~int64_t(7); i < n; ++i) {
            const int64_t d = at + i;
            to[d >> 3] = uint8_t((to[d >> 3] & ~(0x80 >> (d & 7))) | (bitAt(from, i) ? 0x80 >> (d & 7) : 0));
        }
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t d = at + i;
        to[d >> 3] = uint8_t((to[d >> 3] & ~(0x80 >> (d & 7))) | (bitAt(from, i) ? 0x80 >> (d & 7) : 0));
    }
}

// Moves a sub-image (its ranges and its matrix) by whole grid samples.
void shiftSub(SubImage* s, const double* grid, int64_t dc, int64_t dr) {
    s->c0 += dc;
    s->c1 += dc;
    s->r0 += dr;
    s->r1 += dr;
    s->rec.matrix[4] = float(s->rec.matrix[4] + dc * grid[0] + dr * grid[2]);
    s->rec.matrix[5] = float(s->rec.matrix[5] + dc * grid[1] + dr * grid[3]);
}

bool touches(const SubImage* a, const SubImage* b) {
    const bool rows = rangesOverlap(a->r0, a->r1, b->r0, b->r1), cols = rangesOverlap(a->c0, a->c1, b->c0, b->c1);
    return (cols && (a->r0 == b->r1 + 1 || b->r0 == a->r1 + 1)) || (rows && (a->c0 == b->c1 + 1 || b->c0 == a->c1 + 1));
}

// A row of sub-images moved onto the row above when their facing edges lie
// within the tolerance; each one along the row onto the one before it.
bool snapRow(const Merge* m, const double* grid, SubImage* row, const SubImage* up) {
    const double sx = std::hypot(grid[0], grid[1]), sy = std::hypot(grid[2], grid[3]);
    auto within = [&](int64_t d, double size) { return (double(d) * size) * (double(d) * size) <= m->tolerance; };
    for (SubImage* s = row->nextInRow; s; s = s->nextInRow) {
        const SubImage* l = s->prevInRow;
        const int64_t gap = s->c0 - l->c1 - 1, dr = l->r0 - s->r0;
        if (gap != 0 && within(gap, sx)) shiftSub(s, grid, -gap, within(dr, sy) ? dr : 0);
    }
    if (!up) return true;
    bool touching = false;
    for (SubImage* s = row; s && !touching; s = s->nextInRow)
        for (const SubImage* n = up; n && !touching; n = n->nextInRow) touching = touches(s, n);
    if (touching) return true;
    for (const SubImage* n = up; n; n = n->nextInRow) {
        const SubImage* s = row;
        if (!rangesOverlap(s->c0, s->c1, n->c0, n->c1) && !within(s->c0 - n->c0, sx)) continue;
        const int64_t gap = s->r0 - n->r1 - 1;
        // Columns that differ by less than the tolerance are aligned too.
        const int64_t dc = s->w == n->w && within(s->c0 - n->c0, sx) ? n->c0 - s->c0 : 0;
        if (gap > 0 && within(gap, sy)) {
            for (SubImage* t = row; t; t = t->nextInRow) shiftSub(t, grid, dc, -gap);
            return true;
        }
    }
    return false;
}

constexpr int kNoneLeft = 10;

// The next merged image: the rows of the pending group with the smallest id
// not below the iterator, as far as each touches the one above.
int buildMerged(VmContext* ctx, Merge* m, int32_t* iterator, Sender* snd) {
    *snd = Sender{};
    if (!pendingGroups(m)) return kNoneLeft;
    Group* g = nullptr;
    eachGroup(m, [&](Group* o) {
        if (o->id >= *iterator && (!g || o->id < g->id)) g = o;
    });
    if (!g) return kNoneLeft;
    *iterator = g->id;
    snd->mode = g->mode & 0xF;
    double grid[6];
    gridOf(g, grid);
    // The rows walked in order; the first that touches nothing above ends the image.
    SubImage* rows = g->rows;
    SubImage* lastTaken = nullptr;
    for (SubImage* row = rows; row; row = row->below) {
        if (!snapRow(m, grid, row, lastTaken)) break;
        lastTaken = row;
    }
    if (!lastTaken) return kNoneLeft;
    SubImage* rest = lastTaken->below;
    lastTaken->below = nullptr;
    if (rest) rest->above = nullptr;
    snd->rows = rows;
    g->rows = rest;
    int64_t area = 0, scratch = 1;
    int32_t taken = 0;
    for (SubImage* row = rows; row; row = row->below)
        for (SubImage* s = row; s; s = s->nextInRow) {
            area += int64_t(s->w) * s->h;
            scratch = std::max(scratch, s->rowBytes);
            m->pending -= s->rowBytes * s->h;
            ++taken;
        }
    m->count -= taken;
    double M[6];
    mergedGeometry(g, rows, &snd->C0, &snd->C1, &snd->R0, &snd->R1, M);
    ImageRecord ref = rows->rec;
    if (rest) {
        // The rest stays pending under the same id, and forms a later image;
        // a reference sent with the rows leaves its place to the rest's first.
        for (SubImage* row = rows; row; row = row->below)
            for (SubImage* t = row; t; t = t->nextInRow)
                if (t == g->first) g->first = rest;
        g->area -= area;
        g->count -= taken;
        groupExtent(g);
    } else {
        // The reference's record went with the rows; the group leaves.
        unlinkGroup(m, g);
        g->first = nullptr;
        freeGroup(ctx, g);
    }
    const int64_t W = snd->C1 - snd->C0 + 1, H = snd->R1 - snd->R0 + 1;
    if (W <= 0 || H <= 0 || W > kMaxMergedSide || H > kMaxMergedSide) return E_VMerror;
    ImageRecord& o = snd->out;
    o = ref;
    const bool stencil = ref.kind == 0;
    snd->rowSize = stencil ? (W + 7) / 8 : W * pixelBytes(ref);
    if (snd->rowSize > kMaxMergedRow) return E_VMerror;
    o.width[0] = int32_t(W);
    o.rows[0] = int32_t(H);
    o.width[1] = o.rows[1] = 0;
    // Holes stay unpainted: a mask of the image's size. Rows without holes
    // need none (a regular grid, strips, or tiles moved onto each other).
    if (!stencil && (snd->mode == MODE_PARTIAL || snd->mode == MODE_GENERAL || area != W * H)) {
        o.kind = 2;
        o.width[1] = int32_t(W);
        o.rows[1] = int32_t(H);
        snd->maskSize = (W + 7) / 8;
    }
    for (int i = 0; i < 6; ++i) o.matrix[i] = float(M[i]);
    o.firstRow = 0;
    o.paintsNothing = o.declined = 0;
    o.downsampleDecided = o.firstDownsampled = o.secondDownsampled = 0;
    o.prerotationHandled = 0;
    o.workerIndex = 0;
    o.handoff = 0;
    o.owner = nullptr;
    o.receiver = nullptr;
    o.outline = nullptr;
    snd->outline = pathFromIntRectSnapMatrix(ctx, o.matrix, 0, 0, int32_t(W), int32_t(H));
    snd->scratch = static_cast<uint8_t*>(memAlloc(ctx, size_t(scratch)));
    if (!snd->outline || !snd->scratch) return E_VMerror;
    o.outline = snd->outline;
    return 0;
}

// Reverses a row pixel by pixel (8- and 16-bit samples).
void reversePixels(uint8_t* row, int64_t w, int64_t pixel) {
    for (int64_t a = 0, b = w - 1; a < b; ++a, --b)
        for (int64_t k = 0; k < pixel; ++k) std::swap(row[a * pixel + k], row[b * pixel + k]);
}

// Merged row n into `row` (and `mask`); kNoneLeft past the last row.
int produceRow(VmContext* ctx, Merge* m, Sender* snd, uint8_t* row, uint8_t* mask) {
    const int64_t n = snd->next;
    if (n > snd->R1 - snd->R0) return kNoneLeft;
    const int64_t gy = snd->R0 + n;
    const ImageRecord& o = snd->out;
    const bool stencil = o.kind == 0;
    const int64_t pixel = stencil ? 0 : pixelBytes(o);
    std::memset(row, 0, size_t(snd->rowSize));
    if (mask) std::memset(mask, 0, size_t(snd->maskSize));
    uint8_t chunk[128];
    // Rows are in order of their first row: the ones ended are passed once.
    auto ended = [&](const SubImage* r) {
        for (const SubImage* s = r; s; s = s->nextInRow)
            if (s->r1 >= gy) return false;
        return true;
    };
    if (!snd->cursor && n == 0) snd->cursor = snd->rows;
    while (snd->cursor && ended(snd->cursor)) snd->cursor = snd->cursor->below;
    for (SubImage* r = snd->cursor; r; r = r->below) {
        if (r->r0 > gy) break;
        for (SubImage* s = r; s; s = s->nextInRow) {
            if (gy < s->r0 || gy > s->r1) continue;
            const int64_t index = s->rowDir > 0 ? gy - s->r0 : s->r1 - gy;
            if (index < 0 || index >= s->rows) continue;
            const int64_t at = s->offset + index * s->rowBytes, col = s->c0 - snd->C0;
            if (stencil && s->colDir > 0) {
                // Mask bits read back in chunks.
                for (int64_t done = 0; done < s->rowBytes; done += 128) {
                    const int64_t k = std::min<int64_t>(128, s->rowBytes - done);
                    if (int e = storeRead(ctx, &m->store, at + done, chunk, k)) return e;
                    copyBits(row, col + done * 8, chunk, std::min<int64_t>(k * 8, s->w - done * 8));
                }
                continue;
            }
            if (int e = storeRead(ctx, &m->store, at, snd->scratch, s->rowBytes)) return e;
            if (stencil) {
                // Mirrored: bit by bit from the far end.
                for (int64_t k = 0; k < s->w; ++k)
                    if (bitAt(snd->scratch, k)) setBit(row, col + s->w - 1 - k);
                continue;
            }
            // Samples are whole bytes here at every depth: a mirrored row is
            // reversed pixel by pixel.
            if (s->colDir < 0) reversePixels(snd->scratch, s->w, pixel);
            std::memcpy(row + col * pixel, snd->scratch, size_t(s->w * pixel));
            if (mask)
                for (int64_t k = 0; k < s->w; ++k) setBit(mask, col + k);
        }
    }
    ++snd->next;
    return 0;
}

void setAllDevFlags(VmContext* ctx, DeviceNode* node, bool on) {
    uint32_t others = 0;
    for (DeviceNode* n = node->next; n; n = n->next) others |= n->flags;
    for (GsState* s = gsCurrent(ctx); s;) {
        bool holds = false;
        for (DeviceNode* n = s->chain; n && !holds; n = n->next) holds = n == node;
        if (holds) {
            if (on)
                s->devFlags |= kMergeBits;
            else
                s->devFlags &= ~(kMergeBits & ~others);
        }
        GsState* up = static_cast<GsState*>(s->saved);
        // Clip saves sit in the same chain; they hold no device chain.
        while (up && up->serial < 0) up = static_cast<GsState*>(reinterpret_cast<GsClipEntry*>(up)->saved);
        s = up;
    }
}

// The device leaves the chain; the states that held it stop asking for save notices.
void leave(VmContext* ctx, DeviceNode* node) {
    setAllDevFlags(ctx, node, false);
    devRemoveNode(ctx, node);
}

// --- The flush continuation ------------------------------------------------------------------

int startSub(VmContext* ctx, Merge* m, const ImageRecord* r);

// What a flush sends after the merged images: the call that started it.
enum : int32_t {
    REPLAY_NONE = 11,
    REPLAY_COLOUR = 12,
    REPLAY_OVERPRINT = 13,
    REPLAY_HALFTONE = 14,
    REPLAY_TRANSFER = 15,
    REPLAY_FILL = 18,
    REPLAY_STROKE = 19,
    REPLAY_CLIP = 20,
    REPLAY_GLYPHS = 21,
    REPLAY_IMAGE = 22,
    REPLAY_SPACE = 27,
    REPLAY_LINEAR = 28,
    REPLAY_RADIAL = 29,
    REPLAY_CONTROL = 30,
    REPLAY_SAVE = 31,
};

// The call and copies of what it needs: the caller may have gone on by the
// time the devices below let the flush finish.
struct Replay {
    int32_t kind;
    int32_t reason;  // the reason, clip mode, space change, control code or save flags
    PathObj* path;   // fill, stroke, clip: the pending path (a reference) or shape
    int32_t rule;
    ShapeObj* shape;
    GlyphPlacement* glyphs;  // one block: the placements, then each glyph
    int32_t count;
    ImageRecord* image;  // the caller's, which it keeps until the begin answers
    VmValue space;       // a reference
    uint8_t* samples;    // a blend's table
    int32_t format, pad;
    ColourRecord colour;
    bool haveColour;
    bool haveGeometry;
    float geometry[6];
    int32_t bits, a, b;
    int64_t c;
    void* block;  // the caller's control block, and a copy for a later replay
    void* blockCopy;
    size_t size;
};

void replayFree(VmContext* ctx, Replay* p) {
    if (p->path) pathRelease(ctx, p->path);
    if (p->shape) shapeReleaseRef(ctx, p->shape);
    memFree(ctx, p->glyphs);
    if (vmIsHeap(p->space)) objRelease(ctx, p->space);
    memFree(ctx, p->samples);
    if (p->haveColour) colourRelease(ctx, &p->colour);
    memFree(ctx, p->blockCopy);
    *p = Replay{};
}

// The pending path (or shape) goes with a fill, stroke or clip.
void replayTakePath(VmContext* ctx, const Merge* m, Replay* p, bool shapeToo) {
    if (m->path) {
        pathRetain(m->path);
        p->path = m->path;
        p->rule = m->rule;
    } else if (shapeToo && m->shape) {
        const VmValue v = shapeRetain(ctx, m->shape);
        if (!vmIsCode(v) && v) p->shape = shapeOf(v);
    }
}

// The glyph run copied whole: the caller frees its placements (and may free
// the glyphs) once the call answers.
int replayTakeGlyphs(VmContext* ctx, Replay* p, const void* glyphs, int count) {
    if (count <= 0 || !glyphs) return 0;
    const auto* in = static_cast<const GlyphPlacement*>(glyphs);
    const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
    size_t total = sizeof(GlyphPlacement) * size_t(count);
    for (int i = 0; i < count; ++i) {
        const size_t bits = in[i].glyph ? size_t(in[i].glyph->dataSize) : 0;
        if (bits > (size_t(1) << 30) || total > (size_t(1) << 31)) return E_VMerror;
        if (in[i].glyph) total += head + ((bits + 7) & ~size_t(7));
    }
    auto* out = static_cast<uint8_t*>(memAlloc(ctx, total));
    if (!out) return E_VMerror;
    auto* places = reinterpret_cast<GlyphPlacement*>(out);
    uint8_t* at = out + sizeof(GlyphPlacement) * size_t(count);
    for (int i = 0; i < count; ++i) {
        places[i] = in[i];
        const CachedGlyph* g = in[i].glyph;
        if (!g) continue;
        auto* copy = reinterpret_cast<CachedGlyph*>(at);
        *copy = *g;
        copy->dataOffset = int32_t(head);
        if (g->dataSize) std::memcpy(at + head, glyphBits(g), g->dataSize);
        places[i].glyph = copy;
        at += head + ((size_t(g->dataSize) + 7) & ~size_t(7));
    }
    p->glyphs = places;
    p->count = count;
    return 0;
}

// A blend's table (count x components bytes packed, else 8 bytes a
// component), its colour and its matrix.
int replayTakeBlend(VmContext* ctx, Replay* p, const void* data, int count, int format, ColourRecord* colour, int pad,
                    const void* geometry, int bits) {
    p->count = count;
    p->format = format;
    p->pad = pad;
    p->bits = bits;
    if (colour) {
        if (colourCopy(ctx, &p->colour, 0, colour) != 0) return E_VMerror;
        p->haveColour = true;
    }
    if (geometry) {
        std::memcpy(p->geometry, geometry, sizeof p->geometry);
        p->haveGeometry = true;
    }
    if (!data) return 0;
    const int64_t components = colour ? std::max(1, colourBlendComponents(colour)) : 1;
    int64_t n;
    if (format == 8) {
        const int64_t depth = bits > 8 ? (bits + 7) / 8 : 1;
        if (count < 0 || components > 64) return E_VMerror;
        n = int64_t(count) * components * depth;
    } else {
        n = 8 * components;
    }
    if (n <= 0 || n > (int64_t(1) << 30)) return n == 0 ? 0 : E_VMerror;
    p->samples = static_cast<uint8_t*>(memAlloc(ctx, size_t(n)));
    if (!p->samples) return E_VMerror;
    std::memcpy(p->samples, data, size_t(n));
    return 0;
}

struct FlushFrame {
    int32_t step;
    Merge* m;  // cleared when the flush is over or the device closes
    bool remove;
    bool resumed;  // the devices below pushed frames: the flush went on later
    int32_t iterator;
    Sender snd;
    ColourRecord saved;  // the graphics state's colour at the start
    bool haveSaved, colourSwapped;
    ParamBlock* params;  // the graphics state's own while the set's is in
    int32_t paramSerial;
    bool paramsSwapped;
    int32_t error;  // of the replay, answered once the colour is back
    Replay replay;
};

enum : int32_t { STEP_DONE = 0, STEP_BEGUN = 41 };


// The set's colour and parameters go back; what the flush holds is released.
void flushUnwind(VmContext* ctx, FlushFrame* F) {
    GsState* gs = gsCurrent(ctx);
    if (F->paramsSwapped) {
        gs->params = F->params;
        gs->sp.paramSerial = F->paramSerial;
        F->paramsSwapped = false;
    }
    if (F->haveSaved) {
        if (F->colourSwapped) colourCopy(ctx, &gs->colour, 1, &F->saved);
        colourRelease(ctx, &F->saved);
    }
    F->haveSaved = F->colourSwapped = false;
    senderFree(ctx, &F->snd);
    replayFree(ctx, &F->replay);
}

int replayCall(VmContext* ctx, Merge* m, DeviceNode* node, FlushFrame* F) {
    Replay& p = F->replay;
    DeviceNode* n = node->next;
    switch (p.kind) {
    case REPLAY_NONE: return 0;
    case REPLAY_COLOUR: return devForwardSetColour(ctx, p.reason, n);
    case REPLAY_OVERPRINT: return devForwardSetOverprint(ctx, p.reason, n);
    case REPLAY_HALFTONE: return devForwardSetHalftone(ctx, p.reason, n);
    case REPLAY_TRANSFER: return devForwardSetTransfer(ctx, p.reason, n);
    case REPLAY_FILL:
        if (p.path) return devFillPath(ctx, p.path, p.rule, n);
        return p.shape ? devForwardFillShape(ctx, p.shape, n) : devForwardFill(ctx, n);
    case REPLAY_STROKE: return p.path ? devForwardStrokePath(ctx, p.path, n) : 0;
    case REPLAY_CLIP:
        if (p.reason != 0 || !p.path) return devForwardClip(ctx, p.reason, n);
        return devForwardClipPath(ctx, p.path, p.rule, n);
    case REPLAY_GLYPHS: return devForwardGlyphMasks(ctx, p.glyphs, p.count, n);
    case REPLAY_IMAGE: {
        dropGroups(ctx, m);
        m->pending = 0;
        const int c = startSub(ctx, m, p.image);
        if (c != kOverlaps) return c;
        // Not collected: it goes down as it came; the device stays.
        return devForwardImageBegin(ctx, p.image, n);
    }
    case REPLAY_SPACE: return devForwardSetColourSpace(ctx, p.reason, p.space, n);
    case REPLAY_LINEAR:
        return devForwardLinearBlend(ctx, p.samples, p.count, p.format, p.haveColour ? &p.colour : nullptr, p.pad,
                                     p.haveGeometry ? p.geometry : nullptr, p.bits, n);
    case REPLAY_RADIAL:
        return devForwardRadialBlend(ctx, p.samples, p.count, p.format, p.haveColour ? &p.colour : nullptr, p.pad,
                                     p.haveGeometry ? p.geometry : nullptr, p.a, p.b, p.c, n);
    case REPLAY_CONTROL:
        // The caller's block while it waits for the answer, the copy once it has gone on.
        return devForwardControl(ctx, p.reason, F->resumed && p.blockCopy ? p.blockCopy : p.block, p.size, n);
    case REPLAY_SAVE: return devForwardSaveRestore(ctx, p.reason, n);
    default: return E_VMerror;
    }
}

// A call's answer inside the flush: 2 waits for the frames the devices
// below pushed (the step comes back here), 10 counts as taken.
#define FLUSH_CALL(expr, next)                    \
    do {                                          \
        F->step = (next);                         \
        int r_ = (expr);                          \
        if (r_ == VM_NOTHANDLED) r_ = 0;          \
        if (r_ == VM_PUSHED) return VM_PUSHED;    \
        if (r_) return VmValue(r_);               \
    } while (0)

// The begin of a merged image has answered: its rows go, unless it was declined.
bool mergedTaken(VmContext* ctx, Merge* m, FlushFrame* F) {
    Sender& snd = F->snd;
    if (snd.out.paintsNothing || snd.out.declined) return false;
    const int64_t need = std::max<int64_t>(snd.rowSize, 1) + snd.maskSize;
    if (need > m->rowCap) {
        memFree(ctx, m->rowBuf);
        m->rowBuf = static_cast<uint8_t*>(memAlloc(ctx, size_t(need)));
        m->rowCap = m->rowBuf ? need : 0;
    }
    return true;
}

// The flush, steps 1 to 9. Each call down may push frames: the step then
// answers 2 and is run again once they have run.
VmValue flushStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* F = vmFrameDataAs<FlushFrame>(f);
    if (F->step == STEP_DONE) return 0;
    Merge* m = F->m;
    DeviceNode* node = m ? nodeOf(ctx, m) : nullptr;
    if (!node) {
        // The device went while its images were on their way.
        F->step = STEP_DONE;
        return VmValue(E_undefined);
    }
    GsState* gs = gsCurrent(ctx);
    for (;;) {
        switch (F->step) {
        case 1:
            F->iterator = 0;
            m->currentMode = 0;
            F->step = 2;
            continue;
        case 2: {
            // The colour and parameters the set was painted with.
            if (colourCopy(ctx, &F->saved, 0, &gs->colour) != 0) return VmValue(E_VMerror);
            F->haveSaved = true;
            if (m->params && gs->params != m->params) {
                F->params = gs->params;
                F->paramSerial = gs->sp.paramSerial;
                gs->params = m->params;
                gs->sp.paramSerial = m->params->serial;
                F->paramsSwapped = true;
            }
            if (pendingGroups(m) && m->haveSnapshot && !sameColour(&m->snapshot, &gs->colour, true)) {
                if (colourCopy(ctx, &gs->colour, 1, &m->snapshot) != 0) return VmValue(E_VMerror);
                F->colourSwapped = true;
                FLUSH_CALL(devForwardSetColour(ctx, 0, node->next), 3);
            }
            F->step = 3;
            continue;
        }
        case 3: {
            senderFree(ctx, &F->snd);
            const int r = buildMerged(ctx, m, &F->iterator, &F->snd);
            if (r == kNoneLeft) {
                F->step = 7;
                continue;
            }
            if (r) return VmValue(r);
            F->step = 4;
            continue;
        }
        case 4: {
            F->step = STEP_BEGUN;
            const int r = devForwardImageBegin(ctx, &F->snd.out, node->next);
            if (r == VM_PUSHED) return VM_PUSHED;
            if (r == VM_NOTHANDLED) {
                // Declined: its rows go unsent.
                F->step = 3;
                continue;
            }
            if (r) return VmValue(r);
        }
            [[fallthrough]];
        case STEP_BEGUN:
            if (!mergedTaken(ctx, m, F)) {
                F->step = 3;
                continue;
            }
            if (!m->rowBuf) return VmValue(E_VMerror);
            F->step = 5;
            continue;
        case 5: {
            Sender& snd = F->snd;
            uint8_t* row = m->rowBuf;
            uint8_t* mask = snd.maskSize ? row + std::max<int64_t>(snd.rowSize, 1) : nullptr;
            const int32_t n = snd.next;
            const int r = produceRow(ctx, m, &snd, row, mask);
            if (r == kNoneLeft) {
                F->step = 6;
                continue;
            }
            if (r) return VmValue(r);
            ImageRecord& o = snd.out;
            o.data = row;
            o.rowBytes = int32_t(snd.rowSize);
            o.firstRow = n;
            o.rowCount = 1;
            o.hasData = 1;
            o.hasMask = mask ? 1 : 0;
            o.maskData = mask;
            o.maskRowBytes = int32_t(snd.maskSize);
            o.maskRow = n;
            FLUSH_CALL(devForwardImageData(ctx, &o, node->next), 5);
            continue;
        }
        case 6:
            FLUSH_CALL(devForwardImageEnd(ctx, node->next), 3);
            continue;
        case 7: {
            storeReset(ctx, &m->store);
            m->last = nullptr;
            if (m->haveSnapshot) colourRelease(ctx, &m->snapshot);
            m->haveSnapshot = false;
            if (F->paramsSwapped) {
                gs->params = F->params;
                gs->sp.paramSerial = F->paramSerial;
                F->paramsSwapped = false;
            }
            if (m->params) gsReleaseParamBlock(ctx, m->params);
            m->params = nullptr;
            dropGroups(ctx, m);
            F->step = 8;
            const int r = replayCall(ctx, m, node, F);
            if (r == VM_PUSHED) return VM_PUSHED;
            F->error = r == VM_NOTHANDLED ? 0 : r;
            continue;
        }
        case 8: {
            F->step = 9;
            const bool swapped = F->colourSwapped;
            if (F->haveSaved) {
                if (swapped) colourCopy(ctx, &gs->colour, 1, &F->saved);
                colourRelease(ctx, &F->saved);
            }
            F->haveSaved = F->colourSwapped = false;
            if (swapped) {
                const int r = devForwardSetColour(ctx, 0, node->next);
                if (r == VM_PUSHED) return VM_PUSHED;
                if (!F->error && r != VM_NOTHANDLED) F->error = r;
            }
            continue;
        }
        case 9: {
            m->busy = false;
            m->frame = nullptr;
            F->m = nullptr;
            F->step = STEP_DONE;
            if (F->remove && !m->current && !m->swallow) leave(ctx, node);
            const int e = F->error;
            flushUnwind(ctx, F);
            return VmValue(e);
        }
        default: return VmValue(E_VMerror);
        }
    }
}

#undef FLUSH_CALL

// Unwound before the last step (an error, or the job went): nothing pending
// is painted, and the state the flush changed goes back.
int flushCleanup(VmFrame* f, int reason) {
    if (reason != 0) return 1;
    VmContext* ctx = f->ctx;
    auto* F = vmFrameDataAs<FlushFrame>(f);
    if (Merge* m = F->m) {
        F->m = nullptr;
        m->frame = nullptr;
        dropGroups(ctx, m);
        storeReset(ctx, &m->store);
        dropSnapshot(ctx, m);
        m->busy = false;
        // A flush that was to take the device out still does.
        if (F->remove && !m->current && !m->swallow)
            if (DeviceNode* node = nodeOf(ctx, m)) leave(ctx, node);
    }
    flushUnwind(ctx, F);
    F->step = STEP_DONE;
    return 1;
}

// Sends every pending set down, then the call that started it (`replay`,
// whose copies the flush takes over). The steps run at once; when a device
// below pushes frames (a colour conversion running procedures, a rotation in
// bands) the flush answers 2 and goes on from its frame "@image" once they
// have run. `remove` takes the device out afterwards.
int flush(VmContext* ctx, DeviceNode* node, bool remove, Replay* replay) {
    Merge* m = stateOf(node);
    if (m && !m->busy && m->current) {
        finishCurrent(ctx, m);
        m->swallow = true;
    }
    VmFrame* f = vmPushFrameNamed(ctx, flushStep, flushCleanup, 0, SN_at_image, sizeof(FlushFrame));
    if (vmFrameFailed(f)) {
        replayFree(ctx, replay);
        return vmFrameCode(f);
    }
    auto* F = vmFrameDataAs<FlushFrame>(f);
    *F = FlushFrame{};
    F->replay = *replay;
    *replay = Replay{};
    F->remove = remove;
    F->m = m;
    F->step = 1;
    m->busy = true;
    m->frame = F;
    const VmValue r = flushStep(f);
    if (r == VM_PUSHED) {
        F->resumed = true;
        return VM_PUSHED;
    }
    // Done here: its frame goes (below frames pushed without saying so it
    // stays, and ends at once when it is reached).
    if (ctx->topFrame == f) vmPopFrame(ctx);
    return int(r);
}


// --- Procedures ------------------------------------------------------------------------------

extern const DeviceDescriptor kDevMergeForm;
extern const DeviceDescriptor kDevMergePattern;

void unregisterCompanions(VmContext* ctx, Merge* m) {
    if (m->formRegistered) devUnregister(ctx, "@formdisplaylist");
    if (m->patternRegistered) devUnregister(ctx, "@pattern");
    m->formRegistered = m->patternRegistered = false;
    m->savedForm = m->savedPattern = nullptr;
}

// The companions stand for the form and pattern capture devices, so that a
// form or a pattern space that paints nothing yet keeps the merge pending.
// The form one only for a host's own device under "@formdisplaylist".
int registerCompanions(VmContext* ctx, Merge* m) {
    const DeviceDescriptor* form = devFindDescriptor(ctx, "@formdisplaylist");
    if (form && form->name && !devIsNamed(ctx, form, "@formdisplaylist") &&
        !devIsNamed(ctx, form, "@imgmrgdv_form") && !devIsNamed(ctx, form, "@bad")) {
        if (int e = devRegisterDescriptor(ctx, "@formdisplaylist", &kDevMergeForm)) return e;
        m->savedForm = form;
        m->formRegistered = true;
    }
    const DeviceDescriptor* pattern = devFindDescriptor(ctx, "@pattern");
    if (!devIsNamed(ctx, pattern, "@imgmrgdv_pattern")) {
        if (int e = devRegisterDescriptor(ctx, "@pattern", &kDevMergePattern)) {
            unregisterCompanions(ctx, m);
            return e;
        }
        m->savedPattern = pattern;
        m->patternRegistered = true;
    }
    return 0;
}

int mergeOpen(VmContext* ctx, DeviceNode* node) {
    auto* m = static_cast<Merge*>(memAllocZero(ctx, sizeof(Merge)));
    if (!m) return E_VMerror;
    m->store.limit = upInt(ctx, UPI_ImageMergeDiskThreshold);
    m->tolerance = ctx->up.reals[0];
    m->currentId = -1;
    if (int e = registerCompanions(ctx, m)) {
        memFree(ctx, m);
        return e;
    }
    node->priv = m;
    setAllDevFlags(ctx, node, true);
    return 0;
}

int mergeClose(VmContext* ctx, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!m) return 0;
    // A flush under way finds the device gone.
    if (m->frame) m->frame->m = nullptr;
    m->frame = nullptr;
    dropAll(ctx, m);
    memFree(ctx, m->table);
    m->table = nullptr;
    memFree(ctx, m->rowBuf);
    m->rowBuf = nullptr;
    m->rowCap = 0;
    if (m->path) pathRelease(ctx, m->path);
    m->path = nullptr;
    if (m->shape) shapeReleaseRef(ctx, m->shape);
    m->shape = nullptr;
    unregisterCompanions(ctx, m);
    return 0;
}

// Whether a call that paints or changes what pending images would paint
// with sends them first.
bool flushes(const Merge* m) { return m && !m->busy && (pendingGroups(m) || m->current); }

int flushFor(VmContext* ctx, DeviceNode* node, int32_t kind, int32_t reason) {
    Replay p{};
    p.kind = kind;
    p.reason = reason;
    return flush(ctx, node, true, &p);
}

int mergeSetColour(VmContext* ctx, int change, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && pendingGroups(m) && m->haveSnapshot && sameColour(&m->snapshot, &gsCurrent(ctx)->colour, true))
        return devForwardSetColour(ctx, change, node->next);
    if (!flushes(m)) return devForwardSetColour(ctx, change, node->next);
    return flushFor(ctx, node, REPLAY_COLOUR, change);
}
int mergeSetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    if (!flushes(stateOf(node))) return devForwardSetOverprint(ctx, change, node->next);
    return flushFor(ctx, node, REPLAY_OVERPRINT, change);
}
int mergeSetHalftone(VmContext* ctx, int change, DeviceNode* node) {
    if (!flushes(stateOf(node))) return devForwardSetHalftone(ctx, change, node->next);
    return flushFor(ctx, node, REPLAY_HALFTONE, change);
}
int mergeSetTransfer(VmContext* ctx, int change, DeviceNode* node) {
    if (!flushes(stateOf(node))) return devForwardSetTransfer(ctx, change, node->next);
    return flushFor(ctx, node, REPLAY_TRANSFER, change);
}

int mergeSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    if (Merge* m = stateOf(node)) {
        if (m->path) pathRelease(ctx, m->path);
        if (m->shape) shapeReleaseRef(ctx, m->shape);
        m->shape = nullptr;
        m->path = path;
        m->rule = rule;
        if (path) pathRetain(path);
    }
    return devForwardSetPath(ctx, path, rule, node->next);
}

int mergeSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    if (Merge* m = stateOf(node)) {
        if (m->path) pathRelease(ctx, m->path);
        m->path = nullptr;
        if (m->shape) shapeReleaseRef(ctx, m->shape);
        m->shape = nullptr;
        if (shape) {
            const VmValue v = shapeRetain(ctx, shape);
            if (!vmIsCode(v) && v) m->shape = shapeOf(v);
        }
    }
    return devForwardSetShape(ctx, shape, node->next);
}

// The path or shape of the call goes down again after the images, which may
// have set their own.
int mergeFill(VmContext* ctx, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!flushes(m)) return devForwardFill(ctx, node->next);
    Replay p{};
    p.kind = REPLAY_FILL;
    replayTakePath(ctx, m, &p, true);
    return flush(ctx, node, true, &p);
}

int mergeStroke(VmContext* ctx, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!flushes(m)) return devForwardStroke(ctx, node->next);
    Replay p{};
    p.kind = REPLAY_STROKE;
    replayTakePath(ctx, m, &p, false);
    return flush(ctx, node, true, &p);
}

int mergeClip(VmContext* ctx, int mode, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!flushes(m)) return devForwardClip(ctx, mode, node->next);
    Replay p{};
    p.kind = REPLAY_CLIP;
    p.reason = mode;
    replayTakePath(ctx, m, &p, false);
    return flush(ctx, node, true, &p);
}

int mergeGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    if (!flushes(stateOf(node))) return devForwardGlyphMasks(ctx, glyphs, count, node->next);
    Replay p{};
    p.kind = REPLAY_GLYPHS;
    if (int e = replayTakeGlyphs(ctx, &p, glyphs, count)) return e;
    return flush(ctx, node, true, &p);
}

int mergeSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    if (!space || space == VM_NULL || !flushes(stateOf(node)))
        return devForwardSetColourSpace(ctx, change, space, node->next);
    Replay p{};
    p.kind = REPLAY_SPACE;
    p.reason = change;
    if (vmIsHeap(space)) objAddRef(space);
    p.space = space;
    return flush(ctx, node, true, &p);
}

int mergeLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    if (!flushes(stateOf(node)))
        return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    Replay p{};
    p.kind = REPLAY_LINEAR;
    if (int e = replayTakeBlend(ctx, &p, data, count, format, colour, pad, geometry, bits)) {
        replayFree(ctx, &p);
        return e;
    }
    return flush(ctx, node, true, &p);
}

int mergeRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    if (!flushes(stateOf(node)))
        return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next);
    Replay p{};
    p.kind = REPLAY_RADIAL;
    if (int e = replayTakeBlend(ctx, &p, data, count, format, colour, pad, geometry, b)) {
        replayFree(ctx, &p);
        return e;
    }
    p.a = a;
    p.b = b;
    p.c = c;
    return flush(ctx, node, true, &p);
}

int mergeControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && !pendingGroups(m) && code == 33 && m->table) {
        // Release memory: the empty group table goes.
        memFree(ctx, m->table);
        m->table = nullptr;
    }
    if (!m || m->busy || !pendingGroups(m)) return devForwardControl(ctx, code, block, size, node->next);
    if (code == 4) {
        // Erase: what is pending is never painted.
        m->busy = true;
        dropGroups(ctx, m);
        storeReset(ctx, &m->store);
        dropSnapshot(ctx, m);
        const int r = devForwardControl(ctx, code, block, size, node->next);
        m->busy = false;
        if (!m->current && !m->swallow) leave(ctx, node);
        return r;
    }
    switch (code) {
    case 2:
    case 6:
    case 0x10001:
    case 0x10006:
    case 0x10403:
    case kTextComing:
    {
        // The block goes with the call; a copy in case the caller has gone on
        // when the devices below let the flush finish.
        Replay p{};
        p.kind = REPLAY_CONTROL;
        p.reason = code;
        p.block = block;
        p.size = size;
        if (block && size > 0 && size <= (size_t(1) << 20)) {
            if (!(p.blockCopy = memAlloc(ctx, size))) return E_VMerror;
            std::memcpy(p.blockCopy, block, size);
        }
        return flush(ctx, node, true, &p);
    }
    default: return devForwardControl(ctx, code, block, size, node->next);
    }
}

// Whether the state a restore or setgstate goes to paints the pending images
// as the current one does. The matrices are not compared: the images are in
// device space already, and tiles placed each under its own gsave and
// translation would otherwise never merge.
bool imgmrgSameGState(const GsState* to, const GsState* gs) {
    if (!to || !(to->devFlags & DEV_IMAGEMERGE)) return false;
    if (to->clip != gs->clip || to->halftone != gs->halftone || to->htDict != gs->htDict ||
        to->blackGen != gs->blackGen || to->ucr != gs->ucr || to->colourRendering != gs->colourRendering ||
        to->intent != gs->intent)
        return false;
    for (int i = 0; i < 4; ++i)
        if (to->transfer[i] != gs->transfer[i]) return false;
    if ((to->sp.paintFlags & gs->sp.paintFlags) != gs->sp.paintFlags) return false;
    if (to->sp.flatness != gs->sp.flatness || to->sp.smoothness != gs->sp.smoothness) return false;
    if (to->processModel != gs->processModel || to->overprintLaneMask != gs->overprintLaneMask) return false;
    return sameColour(&to->colour, &gs->colour, true) && imgmrgSameParamBlock(to->params, gs->params);
}

// The state the call goes to: the nearest saved one for a grestore, the
// operand's for a setgstate; none for anything else (it always flushes).
bool sameAsRestored(VmContext* ctx, int code) {
    GsState* gs = gsCurrent(ctx);
    if (!(code & 1)) return false;
    if (code & 8) {
        if (!vmHas(ctx, 1) || !vmIsType(vmArg(ctx, 0), VT_GSTATE)) return false;
        return imgmrgSameGState(reinterpret_cast<GstateObj*>(vmObj(vmArg(ctx, 0)))->rec, gs);
    }
    GsState* to = static_cast<GsState*>(gs->saved);
    while (to && to->serial < 0) to = static_cast<GsState*>(reinterpret_cast<GsClipEntry*>(to)->saved);
    return imgmrgSameGState(to, gs);
}

int mergeSaveRestore(VmContext* ctx, int code, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && pendingGroups(m) && (code & 4) && ((code & 2) || ((code & 1) && (code & 8))) &&
        !sameAsRestored(ctx, code))
        return flushFor(ctx, node, REPLAY_SAVE, code);
    return devForwardSaveRestore(ctx, code, node->next);
}

// Starts a sub-image of the image when it is accepted and does not overlap
// pending images it cannot join: 0 collected, kOverlaps not, or an error.
int startSub(VmContext* ctx, Merge* m, const ImageRecord* r) {
    if (!accept(ctx, m, r)) return kOverlaps;
    SubImage* s = copySub(ctx, r);
    if (!s) return E_VMerror;
    s->offset = m->store.written;
    Group* g = nullptr;
    if (classify(m, s, &g) == kOverlaps) {
        freeSub(ctx, s);
        return kOverlaps;
    }
    const bool first = !pendingGroups(m);
    m->pending += s->rowBytes * s->h;
    m->current = s;
    if (first) {
        // A new set: the colour and parameters it paints with.
        if (m->haveSnapshot) colourRelease(ctx, &m->snapshot);
        m->haveSnapshot = colourCopy(ctx, &m->snapshot, 0, &gsCurrent(ctx)->colour) == 0;
        if (!m->params && (m->params = gsCurrent(ctx)->params)) ++m->params->refs;
    }
    return 0;
}

int mergeImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!m) return E_VMerror;
    // An image that never ended (its source failed) ends here with what it gave.
    if (m->current) {
        if (int e = finishCurrent(ctx, m)) return e;
    }
    m->swallow = false;
    if (m->busy) return devForwardImageBegin(ctx, r, node->next);
    const int c = startSub(ctx, m, r);
    if (c == 0 || (c != kOverlaps)) return c;
    if (pendingGroups(m)) {
        // It cannot join: what is pending goes first, the device stays, and
        // the image may start a new set. The caller keeps its record until
        // the begin answers.
        Replay p{};
        p.kind = REPLAY_IMAGE;
        p.image = r;
        return flush(ctx, node, false, &p);
    }
    // Not collected: it goes down as it came (and the device, with nothing
    // pending, is not needed).
    leave(ctx, node);
    return devForwardImageBegin(ctx, r, node);
}

int mergeImageData(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && m->swallow) return 0;
    if (!m || m->busy || !m->current) return devForwardImageData(ctx, r, node->next);
    SubImage* s = m->current;
    const uint8_t* row = r->hasData ? r->data : nullptr;
    if (!row) return 0;
    const int32_t count = std::max(1, r->rowCount);
    for (int32_t k = 0; k < count && s->rows < s->h; ++k) {
        const int64_t have = r->rowBytes;
        const int e = storeAppend(ctx, &m->store, row + size_t(k) * size_t(std::max(0, r->rowBytes)), have, s->rowBytes);
        if (e) {
            // The store failed: nothing pending can be painted, and no end
            // will come for this image.
            dropAll(ctx, m);
            leave(ctx, node);
            return e;
        }
        ++s->rows;
        s->bytes += s->rowBytes;
    }
    return 0;
}

int mergeImageEnd(VmContext* ctx, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && m->swallow) {
        m->swallow = false;
        if (!pendingGroups(m)) leave(ctx, node);
        return 0;
    }
    if (!m || m->busy || !m->current) return devForwardImageEnd(ctx, node->next);
    const int e = finishCurrent(ctx, m);
    if (!pendingGroups(m)) leave(ctx, node);
    return e;
}

DeviceDescriptor makeMerge() {
    DeviceDescriptor d{};
    d.name = "@imgmrg";
    d.flags = DEV_SAVE_NOTICES | DEV_DEPTH_AWARE | DEV_PATTERN_REMOVED | DEV_IMAGEMERGE;
    d.setColour = mergeSetColour;
    d.setOverprint = mergeSetOverprint;
    d.setHalftone = mergeSetHalftone;
    d.setTransfer = mergeSetTransfer;
    d.setPath = mergeSetPath;
    d.setShape = mergeSetShape;
    d.fill = mergeFill;
    d.stroke = mergeStroke;
    d.clip = mergeClip;
    d.glyphMasks = mergeGlyphMasks;
    d.imageBegin = mergeImageBegin;
    d.imageEnd = mergeImageEnd;
    d.imageData = mergeImageData;
    d.open = mergeOpen;
    d.close = mergeClose;
    d.setColourSpace = mergeSetColourSpace;
    d.linearBlend = mergeLinearBlend;
    d.radialBlend = mergeRadialBlend;
    d.control = mergeControl;
    d.saveRestore = mergeSaveRestore;
    return d;
}

bool named(const DeviceNode* n, const char* name) { return n->desc && n->desc->name && !std::strcmp(n->desc->name, name); }

// --- Companions ------------------------------------------------------------------------------

DeviceNode* findMerge(VmContext* ctx) {
    for (DeviceNode* n = gsCurrent(ctx)->chain; n; n = n->next)
        if (named(n, "@imgmrg") && n->priv) return n;
    return nullptr;
}

bool mergePending(DeviceNode* mn) {
    const Merge* m = mn ? stateOf(mn) : nullptr;
    return m && !m->busy && (pendingGroups(m) || m->current);
}

Companion* companionOf(DeviceNode* n) { return static_cast<Companion*>(n->priv); }

int openCompanion(VmContext* ctx, DeviceNode* node, bool form) {
    DeviceNode* mn = findMerge(ctx);
    if (!mn) return E_undefined;
    auto* c = static_cast<Companion*>(memAllocZero(ctx, sizeof(Companion)));
    if (!c) return E_VMerror;
    c->real = form ? stateOf(mn)->savedForm : stateOf(mn)->savedPattern;
    c->kept = VM_NULL;
    node->priv = c;
    return 0;
}

// Drops what the record holds; the node frees the record.
int closeCompanion(VmContext* ctx, DeviceNode* node) {
    if (Companion* c = companionOf(node)) {
        if (vmIsHeap(c->kept)) objRelease(ctx, c->kept);
        c->kept = VM_NULL;
        if (c->form) pathRelease(ctx, c->form);
        c->form = nullptr;
    }
    return 0;
}

int answer(int r) { return r == VM_NOTHANDLED ? 0 : r; }

int formOpen(VmContext* ctx, DeviceNode* node) {
    if (int e = openCompanion(ctx, node, true)) return e;
    // The host's form device runs above the chain, below this node.
    return devPush(ctx, companionOf(node)->real);
}

// The node leaves; a kept capture clip goes to the host's device first.
int formLeave(VmContext* ctx, DeviceNode* node) {
    PathObj* form = companionOf(node) ? companionOf(node)->form : nullptr;
    if (form) companionOf(node)->form = nullptr;
    devRemoveNode(ctx, node);
    int r = 0;
    if (form) {
        PathObj* p = form;
        r = answer(devForwardControl(ctx, 0x10005, &p, sizeof p, node));
        pathRelease(ctx, form);
    }
    return r;
}

// A form capture begins while images are pending: they go down first, then
// this node leaves and the capture goes to the host's device in its place.
// The devices below may push frames while the images go: "@image" waits.
struct FormFrame {
    int32_t state;
    Companion* c;  // the node is found by it: nodes above may have left
    void* block;   // the caller's, and a copy for when it has gone on
    void* copy;
    size_t size;
    bool resumed;
};

DeviceNode* companionNode(VmContext* ctx, const Companion* c) {
    for (DeviceNode* n = gsCurrent(ctx)->chain; n && c; n = n->next)
        if (n->priv == c) return n;
    return nullptr;
}

VmValue formStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<FormFrame>(f);
    if (d->state == 0) {
        d->state = 1;
        DeviceNode* mn = findMerge(ctx);
        if (!mn) return VmValue(E_undefined);
        if (mergePending(mn)) {
            Replay p{};
            p.kind = REPLAY_NONE;
            const int r = flush(ctx, mn, true, &p);
            if (r == VM_PUSHED) {
                d->resumed = true;
                return VM_PUSHED;
            }
            if (r) return VmValue(r);
        }
    }
    if (d->state == 1) {
        d->state = 2;
        DeviceNode* node = companionNode(ctx, d->c);
        d->c = nullptr;
        if (!node) return VmValue(E_undefined);
        if (int e = formLeave(ctx, node)) return VmValue(e);
        const int r = devForwardControl(ctx, 0x10001, d->resumed && d->copy ? d->copy : d->block, d->size, node);
        if (r && r != VM_PUSHED) return VmValue(r);
        if (r == VM_PUSHED) return VM_PUSHED;
    }
    return 0;
}

// Unwound before it sent the capture on: the node leaves with what it kept.
int formFrameCleanup(VmFrame* f, int reason) {
    if (reason != 0) return 1;
    auto* d = vmFrameDataAs<FormFrame>(f);
    if (DeviceNode* node = d->c ? companionNode(f->ctx, d->c) : nullptr) devRemoveNode(f->ctx, node);
    d->c = nullptr;
    memFree(f->ctx, d->copy);
    d->copy = nullptr;
    return 1;
}

int formCapture(VmContext* ctx, Companion* c, void* block, size_t size) {
    VmFrame* f = vmPushFrameNamed(ctx, formStep, formFrameCleanup, 0, SN_at_image, sizeof(FormFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<FormFrame>(f);
    *d = FormFrame{0, c, block, nullptr, size, false};
    if (block && size > 0 && size <= (size_t(1) << 20)) {
        if (!(d->copy = memAlloc(ctx, size))) {
            d->c = nullptr;
            vmPopFrame(ctx);
            return E_VMerror;
        }
        std::memcpy(d->copy, block, size);
    }
    const VmValue r = formStep(f);
    if (r == VM_PUSHED) return VM_PUSHED;
    if (ctx->topFrame == f) vmPopFrame(ctx);
    return int(r);
}

// Every gsave sends this notice: it changes nothing a companion waits for.
constexpr int kSaveNotice = 35;

int formControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == kSaveNotice) return devForwardControl(ctx, code, block, size, node->next);
    Companion* c = companionOf(node);
    DeviceNode* mn = findMerge(ctx);
    if (c && mergePending(mn) && code == 0x10005 && block && size >= sizeof(PathObj*)) {
        PathObj* p = *static_cast<PathObj**>(block);
        if (p) pathRetain(p);
        if (c->form) pathRelease(ctx, c->form);
        c->form = p;
        return 0;
    }
    if (c && mergePending(mn) && code == 0x10001) return formCapture(ctx, c, block, size);
    if (int e = formLeave(ctx, node)) return e;
    return devForwardControl(ctx, code, block, size, node);
}

// The real pattern device comes in below this node, takes what was kept and
// what came with the call; then this node leaves it its place.
int installPattern(VmContext* ctx, DeviceNode* node, const VmValue* pattern) {
    Companion* c = companionOf(node);
    const DeviceDescriptor* real = c ? c->real : nullptr;
    const int32_t arg = c ? c->keptArg : 0;
    const VmValue kept = c ? c->kept : VM_NULL;
    if (c) {
        c->kept = VM_NULL;
        c->keptArg = 0;
    }
    int r = 0;
    if (!devIsNamed(ctx, real, "@pattern") || !node->next) {
        // No pattern device here: the chain takes the pattern as its colour.
        devRemoveNode(ctx, node);
        if (pattern) {
            VmValue p = *pattern;
            r = answer(devForwardControl(ctx, 0x10301, &p, sizeof p, node));
        }
        if (vmIsHeap(kept)) objRelease(ctx, kept);
        return r;
    }
    r = devInsertAt(ctx, real, node->next);
    DeviceNode* target = node->next;
    auto send = [&](VmValue p) {
        int32_t a = arg;
        int e = answer(devForwardControl(ctx, 0x10302, &a, sizeof a, target));
        if (!e) e = answer(devForwardControl(ctx, 0x10301, &p, sizeof p, target));
        return e;
    };
    if (!r && kept != VM_NULL && kept != 0) r = send(kept);
    if (!r && pattern) r = send(*pattern);
    if (vmIsHeap(kept)) objRelease(ctx, kept);
    devRemoveNode(ctx, node);
    return r;
}

int patternControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == kSaveNotice) return devForwardControl(ctx, code, block, size, node->next);
    Companion* c = companionOf(node);
    if (c && code == 0x10302 && block && size >= sizeof(int32_t)) {
        c->keptArg = *static_cast<int32_t*>(block);
        return 0;
    }
    if (c && code == 0x10301) {
        const VmValue p = block && size >= sizeof(VmValue) ? *static_cast<VmValue*>(block) : VM_NULL;
        if (p == VM_NULL || p == 0) {
            if (vmIsHeap(c->kept)) objRelease(ctx, c->kept);
            c->kept = VM_NULL;
            return 0;
        }
        return installPattern(ctx, node, &p);
    }
    if (int e = installPattern(ctx, node, nullptr)) return e;
    return devForwardControl(ctx, code, block, size, node);
}

int formOpenProc(VmContext* ctx, DeviceNode* node) { return formOpen(ctx, node); }
int patternOpenProc(VmContext* ctx, DeviceNode* node) { return openCompanion(ctx, node, false); }

DeviceDescriptor makeCompanion(bool form) {
    DeviceDescriptor d{};
    d.name = form ? "@imgmrgdv_form" : "@imgmrgdv_pattern";
    d.flags = DEV_DEPTH_AWARE | DEV_SAVE_NOTICES | DEV_IMAGEMERGE | (form ? 0u : uint32_t(DEV_PATTERN_REMOVED | DEV_PATTERNS));
    d.open = form ? formOpenProc : patternOpenProc;
    d.close = closeCompanion;
    d.control = form ? formControl : patternControl;
    return d;
}

const DeviceDescriptor kDevMergeForm = makeCompanion(true);
const DeviceDescriptor kDevMergePattern = makeCompanion(false);

}  // namespace

const DeviceDescriptor kDevImageMerge = makeMerge();

// How image B (wB x hB samples) lies against image A: -2 their grids do not
// continue each other, -1 they overlap, 0 apart (or touching at a corner),
// 1 B above or below A with equal widths, 2 beside it with equal heights,
// 9 touching above or below along part of an edge, columns aligned,
// 10 touching beside along part of an edge, rows aligned. T: the squared
// device distance within which edges touch.
int imgmrgRelation(double T, const double* A0, double wA, double hA, const double* B, double wB, double hB) {
    double A[6], R[6];
    std::memcpy(A, A0, sizeof A);
    if (!between(A, B, R) || !axisAligned(R)) return -2;
    if (R[0] < 0 || R[3] < 0) {
        // A flipped along the axis B runs against, so that both run alike.
        if (R[0] < 0) {
            A[4] += wA * A[0];
            A[5] += wA * A[1];
            A[0] = -A[0];
            A[1] = -A[1];
        }
        if (R[3] < 0) {
            A[4] += hA * A[2];
            A[5] += hA * A[3];
            A[2] = -A[2];
            A[3] = -A[3];
        }
        if (!between(A, B, R)) return -2;
    }
    const double t = R[4], u = R[5];
    // The device length of one of B's samples along each axis (its diagonal
    // entries alone would make a turned image's samples zero long).
    const double sx = std::hypot(B[0], B[1]), sy = std::hypot(B[2], B[3]);
    const double gx = t >= 0 ? t - wA : t + wB, gy = u >= 0 ? u - hA : u + hB;
    const double Dx = gx * sx, Dy = gy * sy;
    const bool overX = (t >= 0 ? gx < 0 : gx > 0), overY = (u >= 0 ? gy < 0 : gy > 0);
    const double tx = (t * sx) * (t * sx), uy = (u * sy) * (u * sy);
    if (wA == wB && tx <= T && tx < Dx * Dx) return Dy * Dy <= T ? 1 : overY ? -1 : 0;
    if (hA == hB && uy <= T && uy < Dy * Dy) return Dx * Dx <= T ? 2 : overX ? -1 : 0;
    const bool touchX = Dx * Dx <= T, touchY = Dy * Dy <= T;
    const bool apartX = !touchX && !overX, apartY = !touchY && !overY;
    if ((touchX && touchY) || apartX || apartY) return 0;
    if (overX && overY) return -1;
    auto aligned = [&](double gap, double size) {
        const double f = std::fabs(gap) - std::floor(std::fabs(gap));
        return (f * size) * (f * size) <= T || ((1 - f) * size) * ((1 - f) * size) <= T;
    };
    if (touchX) return aligned(gy, sy) ? 10 : -2;
    return aligned(gx, sx) ? 9 : -2;
}


// The preparation's first step: "@imgmrg" takes the image at the node that
// would receive it when merging is on and nothing in the chain stands against it.
int imgmrgMaybeInsert(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    if (!node || !mergeable(ctx, r)) return 0;
    GsState* gs = gsCurrent(ctx);
    for (DeviceNode* n = gs->chain; n; n = n->next) {
        if (n->flags & (0x2000000u | DEV_TRANSPARENCY_FRONT | 0x8000000u | DEV_DISPLAY_LIST | DEV_NULL)) return 0;
        if (named(n, "@imgmrg")) return 0;
    }
    for (DeviceNode* n = gs->chain; n && n != node; n = n->next)
        if (named(n, "@mask") || named(n, "@pattern") || (n->flags & (DEV_DISPLAY_LIST | DEV_IMAGE_SINK))) return 0;
    return devInsertAt(ctx, &kDevImageMerge, node);
}
