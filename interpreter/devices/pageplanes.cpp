// Every plane of a page through one raster writer, with the job's array of
// page handles, and the row order of packed rows put back.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "band.h"
#include "pagedevice.h"
#include "vmcore.h"
#include "vmpar.h"

namespace {

// The job's handle array when it has a slot for every plane: 250 without a job record.
int planeSlots(VmContext* ctx, int32_t count, void*** slots) {
    VmJobRecord* j = jobRecord(ctx);
    if (!j) return E_unregistered;
    if (count < 0 || count > j->planeHandleCount) return E_rangecheck;
    *slots = j->planeHandles;
    return 0;
}

}  // namespace

int rasterPlanesBeginPage(VmContext* ctx, void* writer, BandBuffer* const* planes, int32_t count,
                          const char* fileTemplate, double xres, double yres) {
    void** slots = nullptr;
    if (int e = planeSlots(ctx, count, &slots)) return e;
    const int32_t number = jobPageNumber(ctx);
    if (number < 0) return E_undefined;
    for (int32_t i = 0; i < count; ++i) {
        BandBuffer* b = planes[i];
        char name[256] = {0};
        if (b->colourantName && vmIsName(b->colourantName))
            std::snprintf(name, sizeof name, "%.*s", int(std::min<size_t>(nameLength(b->colourantName), 255)),
                          nameText(b->colourantName));
        if (int e = rasterWriterBeginPage(ctx, writer, &slots[i], fileTemplate, number, name, b, b->x1 - b->x0,
                                          b->y1 - b->y0, b->bitsPerPixel, xres, yres)) {
            rasterWriterAbort(ctx, writer, &slots[i]);
            return e;
        }
    }
    return 0;
}

int rasterPlanesWriteRows(VmContext* ctx, void* writer, BandBuffer* const* planes, int32_t count, int32_t pageBottom,
                          int32_t firstRow, int32_t rowCount) {
    void** slots = nullptr;
    if (int e = planeSlots(ctx, count, &slots)) return e;
    if (jobPageNumber(ctx) < 0) return E_undefined;
    for (int32_t i = 0; i < count; ++i) {
        const BandBuffer* b = planes[i];
        if (b->stride == 0 || b->stride > uint64_t(INT32_MAX)) return E_limitcheck;
        // Line 0 is the page's bottom row: the band's rows lie above it, lower in memory.
        auto* base = reinterpret_cast<uint8_t*>(uintptr_t(b->buffer) -
                                                uintptr_t((int64_t(pageBottom) + b->originY) * int64_t(b->stride)));
        if (int e = rasterWriterWriteRows(ctx, writer, slots[i], base, firstRow, rowCount, int32_t(b->stride))) {
            rasterWriterAbort(ctx, writer, &slots[i]);
            return e;
        }
    }
    return 0;
}

int rasterPlanesEndPage(VmContext* ctx, void* writer, int32_t count) {
    void** slots = nullptr;
    if (int e = planeSlots(ctx, count, &slots)) return e;
    if (jobPageNumber(ctx) < 0) return E_undefined;
    for (int32_t i = 0; i < count; ++i) {
        if (int e = rasterWriterEndPage(ctx, writer, &slots[i])) {
            rasterWriterAbort(ctx, writer, &slots[i]);
            return e;
        }
    }
    return 0;
}

void rasterRestoreRowOrder(BandBuffer* b, int32_t firstRow, int32_t endRow) {
    const int32_t bits = b->bitsPerPixel;
    if (bits != 1 && bits != 4) return;
    firstRow = std::max(firstRow, b->y0);
    endRow = std::min(endRow, b->y1);
    if (endRow <= firstRow) return;
    const int64_t packed = (int64_t(b->x1 - b->x0) * bits + 7) / 8;
    // Rows lie from the top down: the highest row comes first in memory.
    uint8_t* top = bandRow(b, endRow - 1);
    const int32_t rows = endRow - firstRow;
    if (uint64_t(packed) == b->stride) {
        rasterPackRows(top, nullptr, bits, int32_t(packed), rows);
        return;
    }
    for (int32_t i = 0; i < rows; ++i) rasterPackRows(top + int64_t(i) * int64_t(b->stride), nullptr, bits, int32_t(packed), 1);
}

