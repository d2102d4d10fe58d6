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
// The merged images go down synchronously, so only images that no device
// below has to run procedures for are collected: device Gray, RGB and CMYK
// images and image masks, not images the pre-rotation device would turn.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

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
    SubImage* next;
    ImageRecord rec;  // a copy; owns its colour, decode table and outline
    ColourRecord colour;
    bool haveColour;
    float* decode;
    int32_t w, h;  // samples, or bits for a mask
    int64_t rowBytes;
    int64_t offset;  // of its first row in the store
    int32_t rows;    // received
    int colDir, rowDir;
    int64_t c0, c1, r0, r1;  // on its group's grid
    int64_t shiftC, shiftR;  // moved onto a neighbour it touches within the tolerance
};

struct Group {
    Group* next;
    SubImage* first;
    int32_t id;
    double grid[6];  // the reference sub-image's matrix: its sample space is the grid
    int64_t c0, c1, r0, r1;  // the merged image's columns and rows on the grid
    int64_t area;            // samples its sub-images cover
};

// A set is merged only while its holes stay within the samples it covers, so
// that a merged image costs about what its sub-images do.
bool boundedHoles(const Group* g, const SubImage* p) {
    const int64_t w = std::max(g->c1, p->c1) - std::min(g->c0, p->c0) + 1;
    const int64_t h = std::max(g->r1, p->r1) - std::min(g->r0, p->r0) + 1;
    const double box = double(w) * double(h), covered = double(g->area) + double(p->w) * double(p->h);
    return box <= 2 * covered + 65536;
}

void growGroup(Group* g, const SubImage* s, bool first) {
    g->c0 = first ? s->c0 : std::min(g->c0, s->c0);
    g->c1 = first ? s->c1 : std::max(g->c1, s->c1);
    g->r0 = first ? s->r0 : std::min(g->r0, s->r0);
    g->r1 = first ? s->r1 : std::max(g->r1, s->r1);
    g->area = (first ? 0 : g->area) + int64_t(s->w) * s->h;
}

struct Merge {
    bool busy;
    float tolerance;
    Group* groups;
    int32_t nextId;
    int32_t count;
    SubImage* current;
    Group* currentGroup;  // none: the current sub-image starts a group of its own
    // Other sets the current sub-image also adjoins: they join its set when it ends.
    Group* bridges[4];
    int32_t bridgeCount;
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

int64_t rowBytesOf(const ImageRecord* r) {
    if (r->kind == 0) return (int64_t(r->width[0]) + 7) / 8;
    return int64_t(r->width[0]) * r->components * (r->bitsPerComponent > 8 ? 2 : 1);
}

bool plainFamily(uint32_t f) {
    if (f & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN | FAM_STDTINT)) return false;
    const uint32_t base = f & 0xFF;
    return base == FAM_GRAY || base == FAM_RGB || base == FAM_CMYK;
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

bool compatible(const ImageRecord* a, const ImageRecord* b) {
    return a->kind == b->kind && a->bitsPerComponent == b->bitsPerComponent && a->components == b->components &&
           a->interpolate[0] == b->interpolate[0] && a->interpolate[1] == b->interpolate[1] && a->intent == b->intent &&
           sameColour(a->colour, b->colour, false) && sameDecode(a, b);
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

// --- Pending sets --------------------------------------------------------------------------

void dropGroups(VmContext* ctx, Merge* m) {
    for (Group* g = m->groups; g;) {
        for (SubImage* s = g->first; s;) {
            SubImage* n = s->next;
            freeSub(ctx, s);
            s = n;
        }
        Group* n = g->next;
        memFree(ctx, g);
        g = n;
    }
    m->groups = nullptr;
    m->count = 0;
    m->pending = 0;
    m->bridgeCount = 0;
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
    m->currentGroup = nullptr;
    dropGroups(ctx, m);
    storeReset(ctx, &m->store);
    dropSnapshot(ctx, m);
}

// The sub-image on a grid: its directions and its column and row ranges.
// False when its samples do not lie on the grid's within the tolerance.
bool place(const Merge* m, SubImage* s, const double* grid) {
    double inv[6], sm[6];
    if (!invert(grid, inv)) return false;
    widen(s->rec.matrix, sm);
    // R: the sub-image's samples in grid samples.
    const double R[6] = {sm[0] * inv[0] + sm[1] * inv[2],           sm[0] * inv[1] + sm[1] * inv[3],
                         sm[2] * inv[0] + sm[3] * inv[2],           sm[2] * inv[1] + sm[3] * inv[3],
                         sm[4] * inv[0] + sm[5] * inv[2] + inv[4], sm[4] * inv[1] + sm[5] * inv[3] + inv[5]};
    if (std::fabs(std::fabs(R[0]) - 1) > 0.001 || std::fabs(std::fabs(R[3]) - 1) > 0.001 || std::fabs(R[1]) > 0.001 ||
        std::fabs(R[2]) > 0.001)
        return false;
    double x0, y0, x1, y1;
    apply(R, 0.5, 0.5, &x0, &y0);
    apply(R, s->w - 0.5, s->h - 0.5, &x1, &y1);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) ||
        std::fabs(x0) > 1e12 || std::fabs(y0) > 1e12 || std::fabs(x1) > 1e12 || std::fabs(y1) > 1e12)
        return false;
    // The corner's offset from whole grid samples, in device pixels.
    const double sx = std::hypot(grid[0], grid[1]), sy = std::hypot(grid[2], grid[3]);
    const double fx = (x0 - 0.5) - std::round(x0 - 0.5), fy = (y0 - 0.5) - std::round(y0 - 0.5);
    if ((fx * sx) * (fx * sx) > m->tolerance || (fy * sy) * (fy * sy) > m->tolerance) return false;
    s->colDir = R[0] > 0 ? 1 : -1;
    s->rowDir = R[3] > 0 ? 1 : -1;
    const int64_t cx = int64_t(std::floor(std::min(x0, x1))), cy = int64_t(std::floor(std::min(y0, y1)));
    s->c0 = cx;
    s->c1 = cx + s->w - 1;
    s->r0 = cy;
    s->r1 = cy + s->h - 1;
    return true;
}

// On its own grid an image's samples are the grid's first columns and rows,
// whatever its matrix (a singular one cannot be placed by inverting it, and a
// tolerance the job set cannot move it off).
void placeOnOwnGrid(SubImage* s) {
    s->colDir = s->rowDir = 1;
    s->c0 = s->r0 = 0;
    s->c1 = int64_t(s->w) - 1;
    s->r1 = int64_t(s->h) - 1;
}

bool rangesOverlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return a0 <= b1 && b0 <= a1; }

// The device box of an image's samples.
void deviceBox(const SubImage* s, double* box) {
    double m[6];
    widen(s->rec.matrix, m);
    const double xs[2] = {0, double(s->w)}, ys[2] = {0, double(s->h)};
    box[0] = box[1] = HUGE_VAL;
    box[2] = box[3] = -HUGE_VAL;
    for (double x : xs)
        for (double y : ys) {
            double dx, dy;
            apply(m, x, y, &dx, &dy);
            box[0] = std::min(box[0], dx);
            box[1] = std::min(box[1], dy);
            box[2] = std::max(box[2], dx);
            box[3] = std::max(box[3], dy);
        }
}

bool boxesOverlap(const double* a, const double* b) {
    const double e = 0.01;
    return a[0] + e < b[2] && b[0] + e < a[2] && a[1] + e < b[3] && b[1] + e < a[3];
}

enum { CLASS_FLUSH = -1, CLASS_NEW = 0, CLASS_JOIN = 1 };

// Where a new sub-image goes: into a group whose sub-images it adjoins on
// their grid, into a group of its own, or nowhere (it overlaps pending ones).
int classify(Merge* m, SubImage* p, Group** chosen) {
    *chosen = nullptr;
    m->bridgeCount = 0;
    double pbox[4];
    deviceBox(p, pbox);
    SubImage probe = *p;
    for (Group* g = m->groups; g; g = g->next) {
        const bool onGrid = place(m, &probe, g->grid);
        const bool fits = onGrid && compatible(&g->first->rec, &p->rec);
        bool adjoins = false, near = false;
        int64_t dc = 0, dr = 0;
        // Device size of a grid sample along each axis: gaps within the tolerance touch.
        const double sx = std::hypot(g->grid[0], g->grid[1]), sy = std::hypot(g->grid[2], g->grid[3]);
        auto within = [&](int64_t gap, double size) { return gap > 0 && (gap * size) * (gap * size) <= m->tolerance; };
        for (SubImage* s = g->first; s; s = s->next) {
            if (onGrid) {
                const bool rows = rangesOverlap(probe.r0, probe.r1, s->r0, s->r1);
                const bool cols = rangesOverlap(probe.c0, probe.c1, s->c0, s->c1);
                if (rows && cols) return CLASS_FLUSH;
                if ((rows && (probe.c0 == s->c1 + 1 || s->c0 == probe.c1 + 1)) ||
                    (cols && (probe.r0 == s->r1 + 1 || s->r0 == probe.r1 + 1)))
                    adjoins = true;
                if (!near && cols && within(probe.r0 - s->r1 - 1, sy)) near = true, dr = -(probe.r0 - s->r1 - 1);
                if (!near && cols && within(s->r0 - probe.r1 - 1, sy)) near = true, dr = s->r0 - probe.r1 - 1;
                if (!near && rows && within(probe.c0 - s->c1 - 1, sx)) near = true, dc = -(probe.c0 - s->c1 - 1);
                if (!near && rows && within(s->c0 - probe.c1 - 1, sx)) near = true, dc = s->c0 - probe.c1 - 1;
            } else {
                double sbox[4];
                deviceBox(s, sbox);
                if (boxesOverlap(pbox, sbox)) return CLASS_FLUSH;
            }
        }
        if (fits && !adjoins && near && !*chosen) {
            // Moved onto the neighbour it nearly touches, it must still overlap nothing.
            SubImage moved = probe;
            moved.c0 += dc;
            moved.c1 += dc;
            moved.r0 += dr;
            moved.r1 += dr;
            bool clear = true;
            for (SubImage* s = g->first; s && clear; s = s->next)
                clear = !(rangesOverlap(moved.r0, moved.r1, s->r0, s->r1) && rangesOverlap(moved.c0, moved.c1, s->c0, s->c1));
            if (clear) {
                probe = moved;
                probe.shiftC = dc;
                probe.shiftR = dr;
                adjoins = true;
            }
        }
        if (fits && adjoins && *chosen && probe.shiftC == 0 && probe.shiftR == 0 && m->bridgeCount < 4)
            m->bridges[m->bridgeCount++] = g;
        if (fits && adjoins && !*chosen && boundedHoles(g, &probe)) {
            *chosen = g;
            p->colDir = probe.colDir;
            p->rowDir = probe.rowDir;
            p->c0 = probe.c0;
            p->c1 = probe.c1;
            p->r0 = probe.r0;
            p->r1 = probe.r1;
            p->shiftC = probe.shiftC;
            p->shiftR = probe.shiftR;
        }
        probe.shiftC = probe.shiftR = 0;
    }
    return *chosen ? CLASS_JOIN : CLASS_NEW;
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

bool mergeable(VmContext* ctx, const ImageRecord* r) {
    const int64_t item = upInt(ctx, UPI_MaxImageMergeItem);
    if (item <= 0 || (r->kind != 0 && r->kind != 1) || r->colourKey || r->colourKeyRange || r->lookup ||
        r->maskNotice || r->paintsNothing)
        return false;
    if (r->width[0] <= 0 || r->rows[0] <= 0 || rowBytesOf(r) > item) return false;
    if (r->kind == 1) {
        if (!r->colour || !plainFamily(r->colour->family) || r->components <= 0 || r->components > 4) return false;
        if (r->bitsPerComponent != 8 && r->bitsPerComponent != 16) return false;
    } else {
        if (gsCurrent(ctx)->colour.family & FAM_PATTERN) return false;
    }
    // The pre-rotation device would turn it in frames of its own.
    if (r->orientation == 2 && upBool(ctx, upBoolIndex("UseImagePrerotation"))) return false;
    for (float v : r->matrix)
        if (!std::isfinite(v)) return false;
    const int64_t bytes = rowBytesOf(r) * r->rows[0];
    return bytes > 0 && bytes <= item && bytes <= cacheLimit(ctx);
}

bool accept(VmContext* ctx, Merge* m, const ImageRecord* r) {
    if (!mergeable(ctx, r) || m->count >= kMaxPending) return false;
    if (m->params && gsCurrent(ctx)->params != m->params) return false;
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

// --- Sending the merged images ---------------------------------------------------------------

struct Sender {
    ImageRecord out;
    PathObj* outline;
    uint8_t* row;
    uint8_t* mask;
    uint8_t* scratch;
};

void senderFree(VmContext* ctx, Sender* s) {
    if (s->outline) pathRelease(ctx, s->outline);
    memFree(ctx, s->row);
    memFree(ctx, s->mask);
    memFree(ctx, s->scratch);
    *s = Sender{};
}

bool bitAt(const uint8_t* row, int64_t i) { return (row[i >> 3] >> (7 - (i & 7))) & 1; }
void setBit(uint8_t* row, int64_t i) { row[i >> 3] |= uint8_t(0x80 >> (i & 7)); }

// Sends one group as one image.
int sendGroup(VmContext* ctx, Merge* m, Group* g, DeviceNode* below) {
    int64_t C0 = INT64_MAX, C1 = INT64_MIN, R0 = INT64_MAX, R1 = INT64_MIN, area = 0, scratch = 0;
    for (SubImage* s = g->first; s; s = s->next) {
        C0 = std::min(C0, s->c0);
        C1 = std::max(C1, s->c1);
        R0 = std::min(R0, s->r0);
        R1 = std::max(R1, s->r1);
        area += int64_t(s->w) * s->h;
        scratch = std::max(scratch, s->rowBytes);
    }
    const int64_t W = C1 - C0 + 1, H = R1 - R0 + 1;
    const ImageRecord& ref = g->first->rec;
    const bool stencil = ref.kind == 0;
    const int64_t pixel = stencil ? 0 : int64_t(ref.components) * (ref.bitsPerComponent > 8 ? 2 : 1);
    if (W <= 0 || H <= 0 || W > kMaxMergedSide || H > kMaxMergedSide) return E_VMerror;
    const int64_t rowSize = stencil ? (W + 7) / 8 : W * pixel;
    if (rowSize > kMaxMergedRow) return E_VMerror;
    const bool holes = area != W * H;
    Sender snd{};
    snd.out = ref;
    ImageRecord& o = snd.out;
    const double* G = g->grid;
    const float mat[6] = {float(G[0]), float(G[1]), float(G[2]), float(G[3]), float(G[0] * C0 + G[2] * R0 + G[4]),
                          float(G[1] * C0 + G[3] * R0 + G[5])};
    std::memcpy(o.matrix, mat, sizeof mat);
    o.width[0] = int32_t(W);
    o.rows[0] = int32_t(H);
    o.width[1] = o.rows[1] = 0;
    if (holes && !stencil) {
        o.kind = 2;
        o.width[1] = int32_t(W);
        o.rows[1] = int32_t(H);
    }
    o.firstRow = 0;
    o.paintsNothing = o.declined = 0;
    o.downsampleDecided = o.firstDownsampled = o.secondDownsampled = 0;
    o.prerotationHandled = 0;
    o.workerIndex = 0;
    o.handoff = 0;
    o.owner = nullptr;
    o.receiver = nullptr;
    float unit[6];
    std::memcpy(unit, mat, sizeof unit);
    snd.outline = pathFromIntRectSnapMatrix(ctx, unit, 0, 0, int32_t(W), int32_t(H));
    snd.row = static_cast<uint8_t*>(memAlloc(ctx, size_t(rowSize)));
    snd.scratch = static_cast<uint8_t*>(memAlloc(ctx, size_t(std::max<int64_t>(scratch, 1))));
    if (o.kind == 2) snd.mask = static_cast<uint8_t*>(memAlloc(ctx, size_t((W + 7) / 8)));
    if (!snd.outline || !snd.row || !snd.scratch || (o.kind == 2 && !snd.mask)) {
        senderFree(ctx, &snd);
        return E_VMerror;
    }
    o.outline = snd.outline;
    int e = devForwardImageBegin(ctx, &o, below);
    if (e == VM_NOTHANDLED || o.paintsNothing || o.declined) {
        senderFree(ctx, &snd);
        return 0;
    }
    if (e == VM_PUSHED) e = E_undefined;  // nothing here can wait for procedures below
    if (e) {
        senderFree(ctx, &snd);
        return e;
    }
    for (int64_t n = 0; n < H && !e; ++n) {
        const int64_t gy = R0 + n;
        std::memset(snd.row, 0, size_t(rowSize));
        if (snd.mask) std::memset(snd.mask, 0, size_t((W + 7) / 8));
        for (SubImage* s = g->first; s && !e; s = s->next) {
            if (gy < s->r0 || gy > s->r1) continue;
            const int64_t index = s->rowDir > 0 ? gy - s->r0 : s->r1 - gy;
            if (index < 0 || index >= s->rows) continue;
            if ((e = storeRead(ctx, &m->store, s->offset + index * s->rowBytes, snd.scratch, s->rowBytes))) break;
            const int64_t at = s->c0 - C0;
            if (stencil) {
                for (int64_t k = 0; k < s->w; ++k)
                    if (bitAt(snd.scratch, k)) setBit(snd.row, s->colDir > 0 ? at + k : at + s->w - 1 - k);
            } else {
                for (int64_t k = 0; k < s->w; ++k) {
                    const int64_t to = s->colDir > 0 ? at + k : at + s->w - 1 - k;
                    std::memcpy(snd.row + to * pixel, snd.scratch + k * pixel, size_t(pixel));
                }
            }
            if (snd.mask)
                for (int64_t k = 0; k < s->w; ++k) setBit(snd.mask, at + k);
        }
        if (e) break;
        o.data = snd.row;
        o.rowBytes = int32_t(rowSize);
        o.firstRow = int32_t(n);
        o.rowCount = 1;
        o.hasData = 1;
        o.hasMask = snd.mask ? 1 : 0;
        o.maskData = snd.mask;
        o.maskRowBytes = snd.mask ? int32_t((W + 7) / 8) : 0;
        o.maskRow = int32_t(n);
        e = devForwardImageData(ctx, &o, below);
        if (e == VM_NOTHANDLED) e = 0;
        if (e == VM_PUSHED) e = E_undefined;
    }
    const int end = devForwardImageEnd(ctx, below);
    senderFree(ctx, &snd);
    if (!e && end && end != VM_NOTHANDLED) e = end == VM_PUSHED ? E_undefined : end;
    return e;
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

void finishCurrent(VmContext* ctx, Merge* m);

// The device leaves the chain; the states that held it stop asking for save notices.
void leave(VmContext* ctx, DeviceNode* node) {
    setAllDevFlags(ctx, node, false);
    devRemoveNode(ctx, node);
}

// Sends every pending set down, with the colour they were painted with put
// back into the graphics state while they go. `remove` takes the
// device out afterwards; then `*node` is the device that was below it.
int flush(VmContext* ctx, DeviceNode* node, bool remove) {
    Merge* m = stateOf(node);
    int e = 0;
    if (m && !m->busy && m->current) {
        finishCurrent(ctx, m);
        m->swallow = true;
    }
    if (m && !m->busy && m->groups) {
        m->busy = true;
        GsState* gs = gsCurrent(ctx);
        ColourRecord saved{};
        bool swapped = false;
        if (m->haveSnapshot && !sameColour(&m->snapshot, &gs->colour, true)) {
            if ((e = colourCopy(ctx, &saved, 0, &gs->colour)) == 0) {
                swapped = true;
                e = colourCopy(ctx, &gs->colour, 1, &m->snapshot);
                if (!e) e = devForwardSetColour(ctx, 0, node->next);
                if (e == VM_NOTHANDLED) e = 0;
            }
        }
        ParamBlock* params = nullptr;
        if (!e && m->params && gs->params != m->params) {
            params = gs->params;
            gs->params = m->params;
        }
        while (!e && m->groups) {
            Group* g = m->groups;
            e = sendGroup(ctx, m, g, node->next);
            m->groups = g->next;
            g->next = nullptr;
            for (SubImage* s = g->first; s;) {
                SubImage* n = s->next;
                freeSub(ctx, s);
                s = n;
            }
            memFree(ctx, g);
        }
        if (params) gs->params = params;
        if (swapped) {
            colourCopy(ctx, &gs->colour, 1, &saved);
            colourRelease(ctx, &saved);
            const int c = devForwardSetColour(ctx, 0, node->next);
            if (!e && c && c != VM_NOTHANDLED) e = c;
        }
        dropGroups(ctx, m);
        storeReset(ctx, &m->store);
        dropSnapshot(ctx, m);
        m->busy = false;
    }
    if (remove && m && !m->current && !m->swallow) leave(ctx, node);
    return e;
}

// After a flush that may have removed the device: the node to forward from.
DeviceNode* below(DeviceNode* node, bool removed) { return removed ? node : node->next; }

bool removes(DeviceNode* node) {
    Merge* m = stateOf(node);
    return m && !m->current && !m->swallow;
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
    dropAll(ctx, m);
    if (m->path) pathRelease(ctx, m->path);
    m->path = nullptr;
    if (m->shape) shapeReleaseRef(ctx, m->shape);
    m->shape = nullptr;
    unregisterCompanions(ctx, m);
    return 0;
}

// A call that paints or changes what pending images would paint with.
template <typename F>
int flushThen(VmContext* ctx, DeviceNode* node, bool remove, F forward) {
    Merge* m = stateOf(node);
    if (!m || m->busy || (!m->groups && !m->current)) return forward(node->next);
    const bool removed = remove && removes(node);
    const int e = flush(ctx, node, remove);
    if (e) {
        if (!removed) {
            if (Merge* s = stateOf(node)) dropAll(ctx, s);
        }
        return e;
    }
    return forward(below(node, removed));
}

int mergeSetColour(VmContext* ctx, int change, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && m->groups && m->haveSnapshot && sameColour(&m->snapshot, &gsCurrent(ctx)->colour, true))
        return devForwardSetColour(ctx, change, node->next);
    return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardSetColour(ctx, change, n); });
}
int mergeSetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardSetOverprint(ctx, change, n); });
}
int mergeSetHalftone(VmContext* ctx, int change, DeviceNode* node) {
    return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardSetHalftone(ctx, change, n); });
}
int mergeSetTransfer(VmContext* ctx, int change, DeviceNode* node) {
    return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardSetTransfer(ctx, change, n); });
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
    PathObj* path = m ? m->path : nullptr;
    ShapeObj* shape = m && !path ? m->shape : nullptr;
    const int rule = m ? m->rule : 0;
    const bool flushes = m && !m->busy && (m->groups || m->current);
    if (path) pathRetain(path);
    if (shape) {
        const VmValue v = shapeRetain(ctx, shape);
        shape = !vmIsCode(v) && v ? shapeOf(v) : nullptr;
    }
    const int r = flushThen(ctx, node, true, [&](DeviceNode* n) {
        if (!flushes || !(path || shape)) return devForwardFill(ctx, n);
        return path ? devFillPath(ctx, path, rule, n) : devForwardFillShape(ctx, shape, n);
    });
    if (path) pathRelease(ctx, path);
    if (shape) shapeReleaseRef(ctx, shape);
    return r;
}

int mergeStroke(VmContext* ctx, DeviceNode* node) {
    Merge* m = stateOf(node);
    PathObj* path = m ? m->path : nullptr;
    const bool flushes = m && !m->busy && (m->groups || m->current);
    if (path) pathRetain(path);
    const int r = flushThen(ctx, node, true, [&](DeviceNode* n) {
        if (!flushes || !path) return devForwardStroke(ctx, n);
        return devForwardStrokePath(ctx, path, n);
    });
    if (path) pathRelease(ctx, path);
    return r;
}

int mergeClip(VmContext* ctx, int mode, DeviceNode* node) {
    Merge* m = stateOf(node);
    PathObj* path = m && mode == 0 ? m->path : nullptr;
    const int rule = m ? m->rule : 0;
    const bool flushes = m && !m->busy && (m->groups || m->current);
    if (path) pathRetain(path);
    const int r = flushThen(ctx, node, true, [&](DeviceNode* n) {
        if (!flushes || !path) return devForwardClip(ctx, mode, n);
        return devForwardClipPath(ctx, path, rule, n);
    });
    if (path) pathRelease(ctx, path);
    return r;
}

int mergeGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardGlyphMasks(ctx, glyphs, count, n); });
}

int mergeSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    if (!space || space == VM_NULL) return devForwardSetColourSpace(ctx, change, space, node->next);
    return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardSetColourSpace(ctx, change, space, n); });
}

int mergeLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    return flushThen(ctx, node, true, [&](DeviceNode* n) {
        return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, n);
    });
}

int mergeRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return flushThen(ctx, node, true, [&](DeviceNode* n) {
        return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, n);
    });
}

int mergeControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!m || m->busy || !m->groups) return devForwardControl(ctx, code, block, size, node->next);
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
    case 0x10608:
        return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardControl(ctx, code, block, size, n); });
    default: return devForwardControl(ctx, code, block, size, node->next);
    }
}

// A restore to a state whose clip, colour or parameters differ would change
// how the pending images paint: they go first.
bool sameAsRestored(VmContext* ctx, int code) {
    GsState* gs = gsCurrent(ctx);
    if (!(code & 1) || (code & 8)) return false;  // setgstate: the target is not at hand
    GsState* to = static_cast<GsState*>(gs->saved);
    while (to && to->serial < 0) to = static_cast<GsState*>(reinterpret_cast<GsClipEntry*>(to)->saved);
    if (!to || !(to->devFlags & DEV_IMAGEMERGE)) return false;
    if (to->clip != gs->clip || to->params != gs->params || to->halftone != gs->halftone) return false;
    for (int i = 0; i < 4; ++i)
        if (to->transfer[i] != gs->transfer[i]) return false;
    return sameColour(&to->colour, &gs->colour, true);
}

int mergeSaveRestore(VmContext* ctx, int code, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && m->groups && (code & 4) && ((code & 2) || ((code & 1) && (code & 8))) &&
        !sameAsRestored(ctx, code))
        return flushThen(ctx, node, true, [&](DeviceNode* n) { return devForwardSaveRestore(ctx, code, n); });
    return devForwardSaveRestore(ctx, code, node->next);
}

void joinGroups(VmContext* ctx, Merge* m, Group* a, Group* b);

// Ends the current sub-image: it joins its group with the rows it received.
void finishCurrent(VmContext* ctx, Merge* m) {
    SubImage* s = m->current;
    Group* g = m->currentGroup;
    Group* const chosen = g;
    m->current = nullptr;
    m->currentGroup = nullptr;
    if (!s) return;
    if (s->rows <= 0) {
        m->pending -= s->rowBytes * s->h;
        freeSub(ctx, s);
        return;
    }
    if (s->rows < s->h) {
        m->pending -= s->rowBytes * (s->h - s->rows);
        s->h = s->rows;
        s->rec.rows[0] = s->rows;
        // Placed again: rows running upwards start elsewhere now. Shorter, it
        // may no longer adjoin the group; it then starts one of its own.
        if (g && !place(m, s, g->grid)) g = nullptr;
        if (g) {
            s->c0 += s->shiftC;
            s->c1 += s->shiftC;
            s->r0 += s->shiftR;
            s->r1 += s->shiftR;
        }
    }
    if (!g) {
        g = static_cast<Group*>(memAllocZero(ctx, sizeof(Group)));
        if (!g) {
            m->pending -= s->rowBytes * s->h;
            freeSub(ctx, s);
            return;
        }
        g->id = m->nextId++;
        widen(s->rec.matrix, g->grid);
        placeOnOwnGrid(s);
        growGroup(g, s, true);
        Group** at = &m->groups;
        while (*at) at = &(*at)->next;
        *at = g;
    } else {
        growGroup(g, s, false);
    }
    s->next = g->first;
    g->first = s;
    // The reference stays first: it is the one whose record goes down.
    if (s->next) {
        SubImage* ref = s->next;
        s->next = ref->next;
        ref->next = s;
        g->first = ref;
    }
    ++m->count;
    const int32_t bridges = m->bridgeCount;
    m->bridgeCount = 0;
    if (g == chosen)
        for (int32_t i = 0; i < bridges; ++i) joinGroups(ctx, m, g, m->bridges[i]);
}

// Set b joins set a when every one of its sub-images lies on a's grid, none
// overlaps a's, and the holes stay bounded.
void joinGroups(VmContext* ctx, Merge* m, Group* a, Group* b) {
    if (a == b || !compatible(&a->first->rec, &b->first->rec)) return;
    Group probe = *a;
    for (SubImage* s = b->first; s; s = s->next) {
        SubImage t = *s;
        if (s->shiftC || s->shiftR || !place(m, &t, a->grid) || !boundedHoles(&probe, &t)) return;
        for (SubImage* u = a->first; u; u = u->next)
            if (rangesOverlap(t.r0, t.r1, u->r0, u->r1) && rangesOverlap(t.c0, t.c1, u->c0, u->c1)) return;
        growGroup(&probe, &t, false);
    }
    SubImage* last = b->first;
    for (SubImage* s = b->first; s; s = s->next) {
        place(m, s, a->grid);
        growGroup(a, s, false);
        last = s;
    }
    // After a's reference, which stays first.
    last->next = a->first->next;
    a->first->next = b->first;
    b->first = nullptr;
    for (Group** at = &m->groups; *at; at = &(*at)->next)
        if (*at == b) {
            *at = b->next;
            break;
        }
    memFree(ctx, b);
}

int mergeImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (!m) return E_VMerror;
    // An image that never ended (its source failed) ends here with what it gave.
    if (m->current) finishCurrent(ctx, m);
    m->swallow = false;
    if (m->busy) return devForwardImageBegin(ctx, r, node->next);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (accept(ctx, m, r)) {
            SubImage* s = copySub(ctx, r);
            if (!s) return E_VMerror;
            s->offset = m->store.written;
            Group* g = nullptr;
            const int c = classify(m, s, &g);
            if (c != CLASS_FLUSH) {
                const bool first = !m->groups;
                m->pending += s->rowBytes * s->h;
                m->current = s;
                m->currentGroup = g;
                if (first) {
                    dropSnapshot(ctx, m);
                    if (colourCopy(ctx, &m->snapshot, 0, &gsCurrent(ctx)->colour) == 0) m->haveSnapshot = true;
                    if ((m->params = gsCurrent(ctx)->params)) ++m->params->refs;
                }
                return 0;
            }
            freeSub(ctx, s);
        }
        if (attempt == 1 || !m->groups) break;
        // The image cannot join: what is pending goes first, and it may start a new set.
        if (int e = flush(ctx, node, false)) {
            dropAll(ctx, m);
            return e;
        }
    }
    // Not collected: it goes down as it came (and the device, with nothing
    // pending, is not needed).
    if (!m->groups) {
        leave(ctx, node);
        return devForwardImageBegin(ctx, r, node);
    }
    return devForwardImageBegin(ctx, r, node->next);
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
    }
    return 0;
}

int mergeImageEnd(VmContext* ctx, DeviceNode* node) {
    Merge* m = stateOf(node);
    if (m && !m->busy && m->swallow) {
        m->swallow = false;
        if (!m->groups) leave(ctx, node);
        return 0;
    }
    if (!m || m->busy || !m->current) return devForwardImageEnd(ctx, node->next);
    finishCurrent(ctx, m);
    if (!m->groups) leave(ctx, node);
    return 0;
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
    return m && !m->busy && (m->groups || m->current);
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
    if (c && mergePending(mn) && code == 0x10001) {
        // A form capture begins: what is pending goes down first.
        const bool removed = removes(mn);
        if (int e = flush(ctx, mn, true)) {
            if (!removed) {
                if (Merge* s = stateOf(mn)) dropAll(ctx, s);
            }
            return e;
        }
    }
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
