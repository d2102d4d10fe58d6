// Band buffers: the format table, creation and release.
#include <cstring>
#include <new>

#include "devices.h"
#include "kplplatform.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

// Builds and tears down the raster buffers that bands are painted into. bandCreate matches the
// request's key bits against a format table, works out geometry and storage in a zeroed
// BandBuffer, then lets the matching opener set the colour model, pixel shift, procedure table and
// private state. One-colourant requests then override part of what the opener chose. Failures come
// back as small error codes cast to a pointer, so a result must be tested with bandIsError before
// use. bandFree undoes the work in an order that keeps the band readable until its last step.
int gRasterFailAfter = -1;

void* rasterAlloc(VmContext* ctx, size_t size, bool zero) {
    // Countdown that forces an allocation failure: -1 disables it, 0 fails the next call, and 2
    // lets two calls through and fails the third. The failing call leaves the counter at -1, so
    // later allocations proceed normally.
    if (gRasterFailAfter >= 0 && gRasterFailAfter-- == 0) return nullptr;
    void* p = memAllocAligned(ctx, 8, size);
    if (p && zero) std::memset(p, 0, size);
    return p;
}

namespace {

// Shared by the 8-bit and 16-bit separations, where shift is the base-2 log of bits (8 gives 3, 16
// gives 4). The model, name and index set here are defaults that bandCreate revises from the
// request once the opener returns.
int oneColourantOpen(VmContext* ctx, BandBuffer* b, uint32_t bits, uint32_t shift, const BandProcs* procs) {
    if (b->bitsPerPixel != bits || !(b->flags & BR_ONE)) return E_configurationerror;
    b->colourModel = 2;
    b->pixelShift = shift;
    b->colourantName = nameSystem(ctx, SN_Gray);
    b->procs = procs;
    b->colourantIndex[0] = 3;
    return 0;
}

int openSep8(VmContext* ctx, BandBuffer* b) { return oneColourantOpen(ctx, b, 8, 3, &kSep8Procs); }
int openSep16(VmContext* ctx, BandBuffer* b) { return oneColourantOpen(ctx, b, 16, 4, &kSep16Procs); }

int openPal16(VmContext* ctx, BandBuffer* b) {
    if (b->bitsPerPixel != 16 || (b->flags & 1) || !(b->flags & (BR_THREE | BR_FOUR))) return E_configurationerror;
    auto* p = static_cast<Pal16Private*>(rasterAlloc(ctx, sizeof(Pal16Private), true));
    if (!p) return E_VMerror;
    // Zeroing left 0 here, which could pass for a real width; -1 cannot.
    p->cachedWidth = -1;
    b->priv = p;
    b->colourantName = nameSystem(ctx, SN_All);
    if (b->flags & BR_FOUR) {
        b->colourModel = 4;
        // Four-colour bands get an all-ones mask and three-colour bands get zero, so an XOR with
        // it flips every bit or none.
        b->invertMask = ~uint64_t(0);
        const uint8_t idx[4] = {4, 5, 6, 7};
        std::memcpy(b->colourantIndex, idx, 4);
    } else {
        b->colourModel = 1;
        b->invertMask = 0;
        const uint8_t idx[4] = {0, 1, 2, 0};
        std::memcpy(b->colourantIndex, idx, 4);
    }
    const uint8_t comp[4] = {0, 1, 2, 3};
    std::memcpy(b->componentOf, comp, 4);
    b->pixelShift = 4;
    b->procs = &kPal16Procs;
    return renderPaletteCreate(ctx, b);
}

int openHt4(VmContext* ctx, BandBuffer* b) {
    if (b->bitsPerPixel != 4 || !(b->flags & BR_ONE)) return E_configurationerror;
    auto* p = static_cast<Ht4Private*>(rasterAlloc(ctx, sizeof(Ht4Private), true));
    if (!p) return E_VMerror;
    new (p) Ht4Private{};
    p->tileLevel = -1;
    b->priv = p;
    // Must come before the increment below, which needs b->shared to be in place. On error, p is
    // already in b->priv, so bandCreate releases it.
    if (int e = renderPaletteCreate(ctx, b)) return e;
    // The private state holds its own reference besides the band's, so releasing the band's alone
    // does not bring the count to zero.
    kplAtomicIncrement(b->shared);
    p->sharedRef = b->shared;
    b->colourModel = 2;
    b->pixelShift = 2;
    b->colourantName = nameSystem(ctx, SN_Gray);
    b->procs = &kHt4Procs;
    b->colourantIndex[0] = 3;
    b->halftoned = 1;
    return 0;
}

int openPal8(VmContext* ctx, BandBuffer* b) {
    if (b->bitsPerPixel != 8 || !(b->flags & BR_THREE)) return E_configurationerror;
    auto* p = static_cast<Pal8Private*>(rasterAlloc(ctx, sizeof(Pal8Private), true));
    if (!p) return E_VMerror;
    new (p) Pal8Private{};
    b->priv = p;
    b->procs = &kPal8Procs;
    b->pixelShift = 3;
    b->colourantName = nameSystem(ctx, SN_All);
    b->colourModel = uint8_t(b->flags & BR_MODEL_MASK);
    const uint8_t idx[4] = {0, 1, 2, 0}, comp[4] = {0, 1, 2, 3};
    std::memcpy(b->colourantIndex, idx, 4);
    std::memcpy(b->componentOf, comp, 4);
    return renderPaletteCreate(ctx, b);
}

int openHt1(VmContext* ctx, BandBuffer* b) {
    if (b->bitsPerPixel != 1 || !(b->flags & BR_ONE)) return E_configurationerror;
    auto* p = static_cast<Ht1Private*>(rasterAlloc(ctx, sizeof(Ht1Private), true));
    if (!p) return E_VMerror;
    new (p) Ht1Private{};
    p->tileLevel = -1;
    b->priv = p;
    b->colourModel = 2;
    b->pixelShift = 0;
    b->colourantName = nameSystem(ctx, SN_Gray);
    b->procs = &kHt1Procs;
    b->colourantIndex[0] = 3;
    b->halftoned = 1;
    return 0;
}

// The pixel formats take their component order from the page device's process
// colourant names (the model's own order when it names none); a name that is
// no process colourant of the model is refused.
int openPixels(VmContext* ctx, BandBuffer* b, uint32_t shift, const BandProcs* procs) {
    const uint32_t bits = b->bitsPerPixel;
    const bool four = (b->flags & BR_FOUR) != 0;
    // The shift is the base-2 log of the storage cell, not of the nominal depth: 24-bit pixels sit
    // in 32-bit cells (shift 5) and 48-bit pixels in 64-bit cells (shift 6).
    const bool ok = shift == 5 ? (bits == 24 && (b->flags & BR_THREE)) || (bits == 32 && (b->flags & (BR_THREE | BR_FOUR)))
                               : (bits == 48 && (b->flags & BR_THREE)) || (bits == 64 && (b->flags & (BR_THREE | BR_FOUR)));
    if (!ok) return E_configurationerror;
    b->colourModel = uint8_t(b->flags & BR_MODEL_MASK);
    const int n = four ? 4 : 3;
    const PageDeviceRecord* pd = ctx->gstate ? gsCurrent(ctx)->pd : nullptr;
    const VmValue* names = pd ? pd->separations : nullptr;
    bool taken[4] = {false, false, false, false};
    for (int i = 0; i < n; ++i) {
        int p;
        if (names && names[0]) {
            // Once the first name is present the list must cover all n components; a short list is
            // refused, not filled in from the default order.
            if (!names[i]) return E_configurationerror;
            p = devProcessColourantIndex(ctx, names[i]);
        } else {
            p = four ? 4 + i : i;
        }
        // Four-colour indices run from 4 to 7 and are brought down to slots 0 to 3. If the first
        // name resolves to 6, then colourantIndex[0] is 6 and componentOf[2] is 0.
        const int slot = four ? p - 4 : p;
        // Refusing repeats as well as out-of-range slots means that n passes fill every slot
        // exactly once, so the two arrays are inverse mappings.
        if (slot < 0 || slot >= n || taken[slot]) return E_configurationerror;
        taken[slot] = true;
        b->colourantIndex[i] = uint8_t(p);
        b->componentOf[slot] = uint8_t(i);
    }
    if (!four) {
        b->colourantIndex[3] = 0;
        b->componentOf[3] = 3;
    }
    b->pixelShift = shift;
    b->colourantName = nameSystem(ctx, SN_All);
    b->procs = procs;
    return 0;
}
int openPix32(VmContext* ctx, BandBuffer* b) { return openPixels(ctx, b, 5, &kPix32Procs); }
int openPix64(VmContext* ctx, BandBuffer* b) { return openPixels(ctx, b, 6, &kPix64Procs); }

struct FormatRow {
    uint32_t key;
    int (*open)(VmContext*, BandBuffer*);
};
// Searched from the top until a key matches; the zero key ends the search, so new rows must go
// above it.
const FormatRow kFormats[] = {
    {bandKey(1, BR_ONE), openHt1},      // 1-bit halftoned
    {bandKey(4, BR_ONE), openHt4},      // packed halftoned
    {bandKey(8, BR_ONE), openSep8},     // 8-bit separation
    {bandKey(16, BR_THREE), openPal16}, // 16-bit palette
    {bandKey(16, BR_FOUR), openPal16},
    {bandKey(16, BR_ONE), openSep16},   // 16-bit separation
    {bandKey(24, BR_THREE), openPix32}, // 32-bit
    {bandKey(32, BR_THREE), openPix32},
    {bandKey(32, BR_FOUR), openPix32},
    {bandKey(48, BR_THREE), openPix64}, // 64-bit
    {bandKey(64, BR_THREE), openPix64},
    {bandKey(64, BR_FOUR), openPix64},
    {bandKey(8, BR_THREE), openPal8},   // 8-bit dithered palette
    {0, nullptr},
};

// Drops the band's reference and frees the shared block only when that was the last one.
void releaseShared(VmContext* ctx, BandBuffer* b) {
    if (b->shared && kplAtomicDecrement(b->shared) == 0) memFree(ctx, b->shared);
    b->shared = nullptr;
}

}  // namespace

BandBuffer* bandCreate(VmContext* ctx, const BandRequest* request, const ShapeObj* boundsShape) {
    // Carries an error code in the returned pointer, so a null test alone does not detect failure.
    auto fail = [](int code) { return reinterpret_cast<BandBuffer*>(uintptr_t(code)); };
    const uint32_t key = request->flags & BR_KEY_MASK;
    const FormatRow* row = kFormats;
    while (row->key && row->key != key) ++row;
    if (!row->key) return fail(E_configurationerror);
    auto* b = static_cast<BandBuffer*>(rasterAlloc(ctx, sizeof(BandBuffer), true));
    if (!b) return fail(E_VMerror);
    b->x0 = boundsShape->xmin;
    b->x1 = boundsShape->xmax;
    b->y0 = boundsShape->ymin;
    b->y1 = boundsShape->ymax;
    // Widened to 64 bits before subtracting, so extreme bounds cannot overflow.
    const int64_t width = int64_t(b->x1) - b->x0, height = int64_t(b->y1) - b->y0;
    b->bitsPerPixel = uint8_t((request->flags >> 23) & 0x7f);
    const int64_t cellBits = b->bitsPerPixel == 24 ? 32 : b->bitsPerPixel == 48 ? 64 : b->bitsPerPixel;
    // A document's page size reaches here: refuse a row whose bits the 32-bit
    // stride arithmetic (and the painters' bit positions) cannot hold rather
    // than wrap the stride or size around.
    if (width < 0 || height < 0 || cellBits * width + 7 > INT32_MAX) {
        memFree(ctx, b);
        return fail(E_limitcheck);
    }
    // Rounds the row up to whole bytes, then to a multiple of 8. Five 24-bit pixels use 32-bit
    // cells: 160 bits make 20 bytes, giving a stride of 24. A stride in the request is taken as it
    // stands.
    b->stride = request->stride ? request->stride : uint64_t((((cellBits * width + 7) >> 3) + 7) & ~int64_t(7));
    if (request->size) {
        b->size = request->size;
    } else {
        // Dividing first detects a product that would wrap; the height test avoids dividing by
        // zero for an empty band.
        if (height && b->stride > UINT64_MAX / uint64_t(height)) {
            memFree(ctx, b);
            return fail(E_limitcheck);
        }
        b->size = b->stride * uint64_t(height);
    }
    b->originX = -b->x0;
    // Adding this to the last row, y1 - 1, gives 0.
    b->originY = 1 - b->y1;
    b->flags = request->flags;
    if (b->bitsPerPixel == 16 || b->bitsPerPixel == 48 || b->bitsPerPixel == 64) {
        for (DeviceNode* n = ctx->gstate ? gsCurrent(ctx)->chain : nullptr; n && n->desc; n = n->next)
            n->desc->state |= DEVS_DEEP;
    }
    if (request->flags & BR_ALLOCATE) {
        // The size is 64-bit, so it is checked before narrowing to size_t. The pixels are not
        // cleared.
        b->buffer = static_cast<uint8_t*>(b->size <= SIZE_MAX ? rasterAlloc(ctx, size_t(b->size), false) : nullptr);
        if (!b->buffer) {
            memFree(ctx, b);
            return fail(E_VMerror);
        }
        b->ownsBuffer = 1;
    } else {
        // The caller keeps ownership: ownsBuffer stays 0, so neither the error paths nor bandFree
        // release this memory.
        b->buffer = request->buffer;
    }
    // An opener may fail after storing private or shared state in the band; it leaves that state
    // there for this path to release.
    if (int e = row->open(ctx, b)) {
        if (b->ownsBuffer) memFree(ctx, b->buffer);
        memFree(ctx, b->priv);
        releaseShared(ctx, b);
        memFree(ctx, b);
        return fail(e);
    }
    if (request->flags & BR_REBASE) {
        // Registers the address of the field inside the band, not the buffer's address, so the
        // band must stay where it is until bandFree unregisters it.
        if (int e = arenaRegisterPointer(ctx, reinterpret_cast<void**>(&b->buffer))) {
            b->procs->destroy ? (void)b->procs->destroy(ctx, b) : (void)0;
            if (b->ownsBuffer) memFree(ctx, b->buffer);
            memFree(ctx, b->priv);
            releaseShared(ctx, b);
            memFree(ctx, b);
            return fail(e);
        }
    }
    // Has to follow the opener, which would otherwise overwrite these values with its grey
    // defaults.
    if (key & BR_ONE) {
        b->colourModel = uint8_t(request->flags & BR_MODEL_MASK);
        if (request->colourantName) b->colourantName = request->colourantName;
        const uint32_t index = (request->flags >> 19) & 0xf;
        // Index 8 is stored as 255; the other values, 0 to 15, are kept unchanged.
        b->colourantIndex[0] = uint8_t(index == 8 ? 255 : index);
    }
    return b;
}

void bandFree(VmContext* ctx, BandBuffer* band) {
    // Accepts a failed bandCreate result as well as null, so callers can pass either without
    // checking.
    if (!band || bandIsError(band)) return;
    // Comes before anything is freed, because the registered address lies within the band itself.
    arenaUnregisterPointer(ctx, reinterpret_cast<void**>(&band->buffer));
    if (band->ownsBuffer) memFree(ctx, band->buffer);
    band->buffer = nullptr;
    // Runs while the shared block and the band still exist, since the format's destroy procedure
    // is handed the whole band.
    if (band->procs && band->procs->destroy) band->procs->destroy(ctx, band);
    releaseShared(ctx, band);
    memFree(ctx, band);
}
