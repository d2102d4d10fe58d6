// The raster targets of "@page": built from the format records over the page
// or over one band, moved from band to band and given the band's separation.
#include <algorithm>
#include <cstring>
#include <vector>

#include "graphics.h"
#include "kplplatform.h"
#include "pageraster.h"
#include "raslist.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmpar.h"
#include "vmsysnamesidx.h"

namespace {

// Provided memory larger than this is refused before anything is allocated:
// page sizes and depths come from documents.
constexpr uint64_t kMaxTargetMemory = uint64_t(8) << 30;
constexpr int32_t kMaxPlanes = 4096;

// The plane list: the separation order, else the colourant names.
const VmValue* planeList(const PageDeviceRecord* pd) {
    if (!pd) return nullptr;
    if (pd->separationOrder && pd->separationOrder[0]) return pd->separationOrder;
    return pd->separations;
}

int32_t planeCount(const PageDeviceRecord* pd) {
    int32_t t = 0;
    if (const VmValue* list = planeList(pd))
        while (list[t] && t < kMaxPlanes) ++t;
    return t;
}

// Which colour models admit a process index: Red to Blue need RGB, Gray gray, Cyan to Black CMYK.
bool modelAdmits(int model, int index, bool build) {
    if (index >= 4 && index <= 7) return (model & 4) != 0;
    if (index >= 0 && index <= 2) return (model & (build ? 9 : 1)) != 0;
    if (index == 3) return (model & 2) != 0;
    return false;
}

// The format word of an expanded target with its colourant code.
uint32_t withCode(uint32_t format, uint32_t code) { return (format & ~uint32_t(PRF_CODE_MASK)) | code << PRF_CODE_SHIFT; }

}  // namespace

void pageEraseTargets(VmContext* ctx, PageState* s) {
    GsState* gs = gsCurrent(ctx);
    const VmValue saved = gs->colour.colorantName;
    const ColourantLevelTable* savedTable = gs->colourantLevelTable;
    const uint32_t savedFlags = gs->sp.paintFlags;
    uint16_t savedValues[8];
    std::memcpy(savedValues, gs->colour.deviceValues, sizeof savedValues);
    VmValue names[8];
    uint16_t white[8];
    for (int i = 0; i < 8; ++i) {
        names[i] = nameSystem(ctx, kColourProcessNames[i]);
        white[i] = 0xfffe;
    }
    const ColourantLevelTable table{8, names, white};
    gs->colourantLevelTable = &table;
    std::memcpy(gs->colour.deviceValues, white, sizeof white);
    gs->sp.paintFlags &= ~uint32_t(PF_COMBINE | PF_OVERPRINT | PF_BLACKOP);
    gs->colour.colorantName = VM_EMPTY;
    for (int32_t i = 0; i < s->out.targetCount; ++i) {
        BandBuffer* b = s->out.targets[i];
        const VmValue r = shapeRect(ctx, b->x0, b->y0, b->x1, b->y1);
        if (vmIsCode(r)) break;
        b->procs->fillShape(ctx, b, shapeOf(r), shapeOf(r));
        shapeReleaseRef(ctx, shapeOf(r));
    }
    gs->colour.colorantName = saved;
    gs->colourantLevelTable = savedTable;
    gs->sp.paintFlags = savedFlags;
    std::memcpy(gs->colour.deviceValues, savedValues, sizeof savedValues);
}

uint64_t pageRowBytes(const PageRasterFormat* record, int64_t width) {
    if (record->rowBytes) return record->rowBytes;
    if (width < 0 || width > (int64_t(1) << 40)) return 0;
    uint64_t bits = prfBits(record->format);
    if (bits == 24) bits = 32;
    if (bits == 48) bits = 64;
    const uint64_t bytes = (bits * uint64_t(width) + 7) / 8;
    return (bytes + 7) & ~uint64_t(7);
}

int32_t pageBandRows(uint64_t bandMemory, uint64_t rowTotal, int32_t bandMultiple, int32_t pageRows) {
    if (rowTotal == 0) return pageRows;
    const uint64_t rows64 = (bandMemory & ~uint64_t(7)) / rowTotal;
    if (rows64 == 0) return 0;
    int32_t rows = int32_t(std::min<uint64_t>(rows64, uint64_t(INT32_MAX)));
    if (bandMultiple > 0 && rows >= bandMultiple) rows = rows / bandMultiple * bandMultiple;
    if (pageRows > 0) rows = std::min(rows, pageRows);
    return rows;
}

void pageReleaseMemory(VmContext* ctx, PageState* s) {
    if (s->memoryInArena) arenaUnregisterPointer(ctx, reinterpret_cast<void**>(&s->memory));
    else memFree(ctx, s->memory);
    s->memory = nullptr;
    s->memorySize = 0;
    s->memoryInArena = 0;
}

namespace {

// The targets in the band memory, when the block is gone: they are freed and
// the page builds them again at its next start.
void pageDropArenaTargets(VmContext* ctx, PageState* s) {
    for (int32_t i = 0; i < s->out.targetCount; ++i) bandFree(ctx, s->out.targets[i]);
    memFree(ctx, s->out.targets);
    s->out.targets = nullptr;
    s->out.targetCount = 0;
    memFree(ctx, s->passStrides);
    s->passStrides = nullptr;
    pageReleaseMemory(ctx, s);
    s->dirty = 1;
}

}  // namespace

int pageBuildTargets(VmContext* ctx, PageState* s) {
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* pd = gs->pd;
    if (!pd) return E_configurationerror;
    PageBandRecord* band = s->band;
    // A band record without a page box (an output device that bands from its
    // first page on) takes the page's.
    if (band && (band->right <= band->left || band->top <= band->bottom)) {
        band->left = pd->pageRect[0];
        band->right = pd->pageRect[1];
        band->bottom = pd->pageRect[2];
        band->top = pd->pageRect[3];
    }
    const int32_t t = planeCount(pd);
    if (t == 0) return E_configurationerror;  // every target is one of the page's planes or made from them
    const bool perPlane = (pd->pageFlags & PAGE_PLANE_PER_BAND) == PAGE_PLANE_PER_BAND;
    const int model = pd->chosenModel ? pd->chosenModel : 2;
    int32_t columns = 1;
    for (int attempt = 0;; ++attempt) {
        // 1. The page size.
        int64_t width, rows;
        if (band) {
            width = (int64_t(band->right) - band->left + columns - 1) / columns;
            rows = int64_t(band->top) - band->bottom;
        } else {
            width = int64_t(pd->pageRect[1]) - pd->pageRect[0];
            rows = int64_t(pd->pageRect[3]) - pd->pageRect[2];
        }
        if (width < 0 || rows < 0 || rows > INT32_MAX) return E_limitcheck;
        // 2, 3. Expand the records and add up their rows.
        int32_t expanded = 0;
        uint64_t rowTotal = 0, interleavedTotal = 0;
        uint8_t* shared = nullptr;
        int sharedInterleaved = -1;
        for (int32_t r = 0; r < s->out.formatCount; ++r) {
            const PageRasterFormat* f = &s->out.formats[r];
            const bool group = (f->format & PRF_GROUP) != 0;
            if (group && prfCode(f->format) == 15) return E_configurationerror;
            if ((group || (prfCode(f->format) == 15 && !f->colourant)) && t == 0) return E_configurationerror;
            const int32_t n = group ? std::max(t, 1) : (perPlane && (f->format & PRF_PER_PLANE)) ? std::max(t, 1) : 1;
            expanded += n;
            if (expanded > kMaxPlanes) return E_limitcheck;
            if ((f->format & PRF_PROVIDED) && !(f->format & (PRF_SHARED | PRF_OWN))) {
                const uint64_t rb = pageRowBytes(f, width);
                if (rb == 0 || rb > (uint64_t(1) << 40)) return E_limitcheck;
                rowTotal += rb * uint64_t(n);
                if (f->format & PRF_INTERLEAVED) interleavedTotal += rb * uint64_t(n);
            }
            if (f->format & PRF_SHARED) {
                const int il = (f->format & PRF_INTERLEAVED) ? 1 : 0;
                if (sharedInterleaved < 0) {
                    if (!f->buffer) return E_configurationerror;
                    shared = f->buffer;
                    sharedInterleaved = il;
                } else if ((f->buffer && il) || il != sharedInterleaved) {
                    return E_configurationerror;
                }
            }
        }
        (void)shared;
        // 4. The passes.
        const uint64_t passes = uint64_t(std::max(1, s->out.passes));
        if (rowTotal > (uint64_t(1) << 46)) return E_limitcheck;
        const uint64_t passRow = rowTotal;
        rowTotal *= passes;
        int32_t bandRows = int32_t(rows);
        int32_t bandCount = 1;
        if (band) {
            // 6. Band rows from the band memory.
            bandRows = pageBandRows(band->bandMemory, rowTotal, pd->bandMultiple, int32_t(rows));
            if (rowTotal && bandRows == 0) return E_configurationerror;
            // The threaded mode: a context rendering for the master (a band
            // player), or the master itself in thread mode 1 with band threads.
            const bool renderer = s->threaded && s->threadCount > 0;
            const bool master = !s->threaded && vmThreadMode() == 1 && vmBandThreads() > 0;
            bool published = false;
            if (renderer || master) {
                const int32_t threads = renderer ? s->threadCount : vmBandThreads();
                int32_t perThread = bandRows / threads;
                if (perThread <= 15) perThread = bandRows <= 16 ? bandRows : 16;
                bandRows = std::max(1, perThread);
                // Each thread's share of the band memory.
                band->bandMemory = (rowTotal * uint64_t(bandRows)) & ~uint64_t(7);
                if (renderer && vmBandHeight() > 0) {
                    // The layout the master published.
                    bandRows = std::min<int32_t>(vmBandHeight(), int32_t(std::max<int64_t>(rows, 1)));
                    bandCount = std::max(1, vmBandCount());
                    published = true;
                } else if (master && s->out.bandLayout) {
                    // The output's band layout may fix the rows of a band.
                    int32_t layoutRows = bandRows, region[2] = {0, 0};
                    if (int e = s->out.bandLayout(ctx, band, 0, &layoutRows, region)) return e;
                    if (layoutRows > 0) bandRows = std::min<int32_t>(layoutRows, int32_t(std::max<int64_t>(rows, 1)));
                }
            }
            if (!published) {
                bandCount = bandRows > 0 ? int32_t((rows + bandRows - 1) / bandRows) : 1;
                bandCount = std::max(1, bandCount);
            }
            if (band->minBandHeight > 0 && bandRows < band->minBandHeight && bandRows < rows &&
                columns < std::max<int64_t>(1, int64_t(band->right) - band->left) && attempt < 64) {
                ++columns;
                continue;
            }
            if (master) {
                // Published for the contexts that render the bands.
                if (int e = vmSetBandCount(bandCount)) return e;
                vmSetBandHeight(bandRows);
            }
            band->bandCount = bandCount;
            band->bandHeight = bandRows;
            band->columns = columns;
            band->pageWidth = int32_t(width);
        }
        const uint64_t need = rowTotal * uint64_t(std::max<int32_t>(bandRows, 0));
        if (bandRows && rowTotal && need / uint64_t(bandRows) != rowTotal) return E_limitcheck;
        if (need > kMaxTargetMemory) return E_VMerror;
        // The region: the page, or the first band (from the page's first row, where the band walk starts).
        int32_t x0, x1, y0, y1;
        if (band) {
            x0 = band->left;
            x1 = int32_t(std::min<int64_t>(int64_t(band->left) + width, INT32_MAX));
            const int32_t index = s->threaded ? std::max(0, s->threadIndex) : 0;
            y0 = int32_t(std::min<int64_t>(int64_t(band->bottom) + int64_t(index) * bandRows, band->top));
            y1 = int32_t(std::min<int64_t>(int64_t(y0) + bandRows, band->top));
            band->firstRow = y0;
            band->lastRow = y1;
            band->bandIndex = index;
        } else {
            x0 = pd->pageRect[0];
            x1 = pd->pageRect[1];
            y0 = pd->pageRect[2];
            y1 = pd->pageRect[3];
        }
        // 5. The memory the page device provides: an unbanded page reserves
        // the whole amount from the band memory, whose moves carry the
        // targets along (they and `memory` are on its rebase list).
        uint8_t* memory = s->memory;
        uint64_t memorySize = s->memorySize;
        bool inArena = s->memoryInArena != 0;
        if (!band && need) {
            uint8_t* const before = static_cast<uint8_t*>(ctx->g->bandMemoryBase);
            uint64_t given = 0;
            memory = static_cast<uint8_t*>(arenaObtain(ctx, 0, need, need, &given));
            if (!memory) {
                // The block was given up on the way: targets left in it would
                // point into freed memory, so they go too.
                if (s->memoryInArena && ctx->g->bandMemoryBase != before) pageDropArenaTargets(ctx, s);
                return E_VMerror;
            }
            memorySize = given;
            inArena = true;
        } else if (need > s->memorySize || (s->memoryInArena && band)) {
            memory = need ? static_cast<uint8_t*>(memAllocAligned(ctx, 8, size_t(need))) : nullptr;
            if (need && !memory) return E_VMerror;
            memorySize = need;
            inArena = false;
        }
        // Memory of this build that a failure gives back (never the band memory).
        auto dropNew = [&] {
            if (memory != s->memory && !inArena) memFree(ctx, memory);
        };
        const VmValue regionValue = shapeRect(ctx, x0, y0, x1, y1);
        if (vmIsCode(regionValue)) {
            dropNew();
            return int(regionValue);
        }
        ShapeObj* region = shapeOf(regionValue);
        // 7. One target per expanded record.
        auto** targets = static_cast<BandBuffer**>(memAllocZero(ctx, sizeof(BandBuffer*) * size_t(std::max(1, expanded))));
        auto* strides = static_cast<uint64_t*>(memAllocZero(ctx, sizeof(uint64_t) * size_t(std::max(1, expanded))));
        int e = targets && strides ? 0 : E_VMerror;
        std::vector<uint8_t> sharedTarget(size_t(std::max(1, expanded)));
        int32_t made = 0;
        uint64_t interleavedOffset = 0;
        uint64_t blockOffset = interleavedTotal * passes * uint64_t(bandRows);
        uint8_t* sharedNext = nullptr;
        uint32_t halftoned = 0;
        const bool negative = (pd->pageFlags & PDF_NEGATIVE) != 0;
        for (int32_t r = 0; r < s->out.formatCount && !e; ++r) {
            const PageRasterFormat* f = &s->out.formats[r];
            const bool group = (f->format & PRF_GROUP) != 0;
            const int32_t n = group ? std::max(t, 1) : (perPlane && (f->format & PRF_PER_PLANE)) ? std::max(t, 1) : 1;
            for (int32_t k = 0; k < n && !e; ++k) {
                uint32_t format = f->format;
                uint32_t code = prfCode(format);
                VmValue name = f->colourant;
                const int32_t sep = band ? std::clamp(band->separation, 0, std::max(0, t - 1)) : 0;
                if (group) {
                    name = t ? planeList(pd)[sep] : 0;
                    code = 15;
                } else if (n > 1) {
                    name = planeList(pd)[k];
                    code = 15;
                } else if (code == 15 && !name) {
                    name = t ? planeList(pd)[sep] : 0;
                }
                uint32_t m = format & PRF_MODEL_MASK;
                if (m == 15) m = uint32_t(model) & 0xf;
                if (m == 2 && code == 0) {
                    code = 3;
                    if (!name) name = nameSystem(ctx, SN_Gray);
                }
                if (code == 15 && name) {
                    const int index = devProcessColourantIndex(ctx, name);
                    if (index == -2) code = 8;  // /All: a spot target that keeps every other field
                    else code = index >= 0 && modelAdmits(int(m), index, true) ? uint32_t(index) : 8;
                }
                // A process colourant by code alone is a target of that name.
                if (!name && code <= 7 && (format & PRF_ONE)) name = nameSystem(ctx, kColourProcessNames[code]);
                format = withCode((format & ~uint32_t(PRF_MODEL_MASK)) | m, code);
                BandRequest req{};
                req.flags = format & ~uint32_t(PRF_GROUP | PRF_SHARED | PRF_INTERLEAVED | PRF_PER_PLANE | PRF_NO_NEGATIVE);
                if (inArena && (format & PRF_PROVIDED) && !(format & (PRF_SHARED | PRF_OWN))) req.flags |= BR_REBASE;
                req.colourantName = name;
                const uint64_t rb = pageRowBytes(f, width);
                const bool sharedFirst = (format & PRF_SHARED) && (!sharedNext || (k == 0 && f->buffer));
                if (format & PRF_SHARED) {
                    if (sharedFirst) sharedNext = f->buffer;
                    req.buffer = sharedNext;
                    req.stride = rb;
                    strides[made] = sharedFirst ? 1 : 0;
                } else if ((format & PRF_PROVIDED) && !(format & PRF_OWN)) {
                    if (format & PRF_INTERLEAVED) {
                        req.buffer = memory + interleavedOffset;
                        req.stride = interleavedTotal;
                        req.size = interleavedTotal * uint64_t(bandRows);
                        interleavedOffset += rb;
                    } else {
                        req.buffer = memory + blockOffset;
                        req.stride = rb;
                        req.size = rb * uint64_t(bandRows);
                        blockOffset += rb * uint64_t(bandRows) * passes;
                    }
                    strides[made] = passRow * uint64_t(bandRows);
                }
                BandBuffer* b = bandCreate(ctx, &req, region);
                if (bandIsError(b)) {
                    e = bandError(b);
                    break;
                }
                b->flags &= ~uint32_t(BR_REBASE);  // a request flag, not part of the target's format word
                const bool inverted = (negative && !(f->format & PRF_NO_NEGATIVE)) != ((f->format & PRF_INVERT) != 0);
                if (b->bitsPerPixel != 1 && (b->flags & PRF_ONE)) b->invertMask = inverted ? ~uint64_t(0) : 0;
                halftoned |= b->halftoned;
                b->flags = (b->flags & ~uint32_t(PRF_CODE_MASK)) | (code << PRF_CODE_SHIFT);
                sharedTarget[size_t(made)] = (format & PRF_SHARED) ? 1 : 0;
                targets[made++] = b;
                // The next target of a shared buffer follows this one's band (its row when interleaved).
                if (format & PRF_SHARED)
                    sharedNext += (format & PRF_INTERLEAVED) ? rb : b->stride * uint64_t(std::max(0, b->y1 - b->y0));
            }
        }
        // 8. With several passes a shared group steps by the whole group's band bytes.
        if (!e && passes > 1) {
            for (int32_t i = 0; i < made;) {
                if (strides[i] != 1) {
                    ++i;
                    continue;
                }
                int32_t j = i;
                uint64_t sum = 0;
                do {
                    sum += targets[j]->stride * uint64_t(std::max(0, targets[j]->y1 - targets[j]->y0));
                    ++j;
                } while (j < made && strides[j] == 0 && sharedTarget[size_t(j)]);
                for (int32_t m = i; m < j; ++m) strides[m] = sum;
                i = j;
            }
        }
        // Simulated overprint: a layer list in front of every target keeps what marks leave.
        if (!e && made && upBool(ctx, UPB_SimulateOverprint)) {
            e = ras_list_install(ctx, targets, made);
            if (!e) ctx->g->renderSwitches |= kRenderOverprintPreview;
        }
        // The memory variable follows the band memory's moves from now on.
        bool registered = false;
        if (!e && inArena && !s->memoryInArena) {
            e = arenaRegisterPointer(ctx, reinterpret_cast<void**>(&s->memory));
            registered = e == 0;
        }
        if (e) {
            for (int32_t i = 0; i < made; ++i) bandFree(ctx, targets[i]);
            memFree(ctx, targets);
            memFree(ctx, strides);
            if (registered) arenaUnregisterPointer(ctx, reinterpret_cast<void**>(&s->memory));
            dropNew();
            shapeReleaseRef(ctx, region);
            return e;
        }
        // 9, 10. The new targets replace the old; with as many targets, each
        // keeps the counted block (its palette) the old one at its place had.
        if (s->out.targetCount == made)
            for (int32_t i = 0; i < made; ++i) {
                BandBuffer* old = s->out.targets[i];
                if (!old->shared) continue;
                if (targets[i]->shared && kplAtomicDecrement(targets[i]->shared) == 0) memFree(ctx, targets[i]->shared);
                targets[i]->shared = old->shared;
                old->shared = nullptr;
            }
        for (int32_t i = 0; i < s->out.targetCount; ++i) bandFree(ctx, s->out.targets[i]);
        memFree(ctx, s->out.targets);
        memFree(ctx, s->passStrides);
        if (memory != s->memory || inArena != (s->memoryInArena != 0)) {
            if (!s->memoryInArena) memFree(ctx, s->memory);
            else if (!inArena) arenaUnregisterPointer(ctx, reinterpret_cast<void**>(&s->memory));
            s->memory = memory;
            s->memoryInArena = inArena ? 1 : 0;
        }
        s->memorySize = memorySize;
        // A page found halftoned takes the halftone's own screen frequency.
        if (halftoned && !(pd->pageFlags & PAGE_HALFTONED)) {
            pd->pageFlags |= PAGE_HALFTONED;
            devUpdateScreenFrequency(ctx);
        }
        s->out.targets = targets;
        s->out.targetCount = made;
        s->passStrides = strides;
        s->out.passCounter = 0;
        s->out.banded = band != nullptr;
        s->rowTotal = rowTotal;
        s->bandRows = bandRows;
        s->pageRows = int32_t(rows);
        if (s->pageRegion) shapeReleaseRef(ctx, s->pageRegion);
        s->pageRegion = band ? region : nullptr;
        if (!band) shapeReleaseRef(ctx, region);
        if (band) pageEraseTargets(ctx, s);
        return 0;
    }
}

int pageShiftBands(VmContext* ctx, PageState* s, int32_t dx, int32_t dy) {
    for (int32_t i = 0; i < s->out.targetCount; ++i)
        if (BandBuffer* b = s->out.targets[i]; b->procs->releaseCaches) b->procs->releaseCaches(ctx, b);
    renderFreeScratch(ctx);
    if (s->out.passes > 1 && s->passStrides) {
        ++s->out.passCounter;
        const bool wrap = s->out.passCounter >= s->out.passes;
        for (int32_t i = 0; i < s->out.targetCount; ++i) {
            BandBuffer* b = s->out.targets[i];
            const uint64_t stride = s->passStrides[i];
            if (wrap) b->buffer -= stride * uint64_t(s->out.passCounter - 1);
            else b->buffer += stride;
        }
        if (wrap) s->out.passCounter = 0;
    }
    for (int32_t i = 0; i < s->out.targetCount; ++i) {
        BandBuffer* b = s->out.targets[i];
        const int64_t nx0 = int64_t(b->x0) + dx, nx1 = int64_t(b->x1) + dx;
        const int64_t ny0 = int64_t(b->y0) + dy, ny1 = int64_t(b->y1) + dy;
        if (nx0 < INT32_MIN || nx1 > INT32_MAX || ny0 < INT32_MIN || ny1 > INT32_MAX) return E_rangecheck;
        b->x0 = int32_t(nx0);
        b->x1 = int32_t(nx1);
        b->y0 = int32_t(ny0);
        b->y1 = int32_t(ny1);
        b->originX = -b->x0;
        b->originY = 1 - b->y1;
    }
    if (s->pageRegion) {
        // The translation takes the region's reference: a shape held once
        // is moved in place, a shared one (the clip of a mark recorded in
        // the band) is left to its holders and a moved copy comes back.
        const VmValue moved = shapeTranslate(ctx, s->pageRegion, dx, dy);
        if (vmIsCode(moved)) return int(moved);
        s->pageRegion = shapeOf(moved);
    }
    if (s->out.banded && (dx || dy)) pageEraseTargets(ctx, s);
    return 0;
}

int pageBandFromRecord(VmContext* ctx, PageState* s) {
    PageBandRecord* band = s->band;
    if (!band) return 0;
    int32_t left = 0, bottom = 0;
    if (s->pageRegion) {
        left = s->pageRegion->xmin;
        bottom = s->pageRegion->ymin;
    } else if (s->out.targetCount) {
        left = s->out.targets[0]->x0;
        bottom = s->out.targets[0]->y0;
    }
    if (int e = pageShiftBands(ctx, s, band->x - left, band->y - bottom)) return e;
    return pageBandSeparation(ctx, s);
}

int pageBandSeparation(VmContext* ctx, PageState* s) {
    PageBandRecord* band = s->band;
    if (!band) return 0;
    PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    if (!pd || (pd->pageFlags & PAGE_NO_SEP_SWITCH)) return 0;
    const int32_t t = planeCount(pd);
    if (t == 0 || band->separation < 0 || band->separation >= t) return 0;
    const VmValue name = planeList(pd)[band->separation];
    const int index = devProcessColourantIndex(ctx, name);
    int32_t k = 0;
    for (int32_t r = 0; r < s->out.formatCount && k < s->out.targetCount; ++r) {
        const PageRasterFormat* f = &s->out.formats[r];
        const bool group = (f->format & PRF_GROUP) != 0;
        const bool perPlane = (pd->pageFlags & PAGE_PLANE_PER_BAND) == PAGE_PLANE_PER_BAND && (f->format & PRF_PER_PLANE);
        const int32_t n = group || perPlane ? std::max(t, 1) : 1;
        for (int32_t j = 0; j < n && k < s->out.targetCount; ++j, ++k) {
            BandBuffer* b = s->out.targets[k];
            if (!group && !(prfCode(f->format) == 15 && !f->colourant)) continue;
            b->colourantName = name;
            const uint32_t code = index >= 0 && modelAdmits(b->colourModel, index, false) ? uint32_t(index) : 8;
            b->flags = (b->flags & ~uint32_t(PRF_CODE_MASK)) | code << PRF_CODE_SHIFT;
            if (code <= 7) b->colourantIndex[0] = uint8_t(code);
        }
    }
    return 0;
}
