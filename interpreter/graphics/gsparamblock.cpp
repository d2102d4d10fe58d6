// The parameter block of device caches: tables derived from graphics-state
// parameters, shared down the save chain while their keys are unchanged.
#include <cstring>

#include "gfxprivate.h"
#include "halftone.h"
#include "kplplatform.h"

namespace {

// Entries 0 to 11 depend on the colour space, 12 to 19 on the process transfers, 20 on black
// generation, 21 on undercolour removal and 22 on the transfer of the state's colorant. Extra
// slots follow from 23 on.
constexpr int kFixedEntries = 23;
constexpr int kMaxExtra = 4096;

size_t blockBytes(int extra) { return sizeof(ParamBlock) + size_t(extra) * sizeof(VmObject*); }

// The parameter that keys entry i in a state.
VmValue entryKey(VmContext* ctx, GsState* s, int i) {
    if (i <= 11) return s->colour.space;
    // Entry 14, for example, asks for the transfer of process index 2.
    if (i <= 19) return gsTransferOf(ctx, s, VM_NULL, i - 12);  // as the halftone chooses it
    if (i == 20) return s->blackGen;
    if (i == 21) return s->ucr;
    return gsTransferOf(ctx, s, s->colour.colorantName, colourProcessIndex(ctx, s->colour.colorantName));
}

}  // namespace

ParamBlock* gsNewParamBlock(VmContext* ctx, int extra) {
    // Checked before a size is computed from it. A count out of range gives nullptr just like a
    // failed allocation, so callers cannot tell the two apart.
    if (extra < 0 || extra > kMaxExtra) return nullptr;
    auto* b = static_cast<ParamBlock*>(memAllocZero(ctx, blockBytes(extra)));
    if (!b) return nullptr;
    // The memory is zeroed, so slots and mask start empty. The caller owns this first reference.
    b->refs = 1;
    b->serial = gsNextParamSerial();
    b->extra = extra;
    return b;
}

ParamBlock* gsCopyParamBlock(VmContext* ctx, ParamBlock* src, int extra) {
    // The copy shares the tables by reference but has its own serial. Extra slots are not carried
    // over; they start empty.
    ParamBlock* b = gsNewParamBlock(ctx, extra);
    if (!b) return nullptr;
    b->mask = src->mask;
    b->keep = src->keep;
    for (int i = 0; i < kFixedEntries; ++i) {
        gsParamSlots(b)[i] = gsParamSlots(src)[i];
        if (gsParamSlots(b)[i]) objAddRef(vmVal(gsParamSlots(b)[i]));
    }
    return b;
}

void gsFreeParamBlock(VmContext* ctx, ParamBlock* b) {
    if (!b) return;
    // Extra slots hold references too, so the loop runs past the fixed entries.
    for (int i = 0; i < kFixedEntries + b->extra; ++i)
        if (gsParamSlots(b)[i]) objRelease(ctx, vmVal(gsParamSlots(b)[i]));
    memFree(ctx, b);
}

void gsReleaseParamBlock(VmContext* ctx, ParamBlock* b) {
    if (b && kplAtomicDecrement(&b->refs) == 0) gsFreeParamBlock(ctx, b);
}

void gsParamBlockNewSerial(VmContext*, ParamBlock* b) { b->serial = gsNextParamSerial(); }

// Makes the state's block its own and drops the tables whose bits are set in mask. Setters call it
// after storing a new function, so tables derived from the old one are not used again.
int gsUniqueParamBlock(VmContext* ctx, GsState* s, uint32_t mask) {
    ParamBlock* b = s->params;
    if (!b) {
        b = gsNewParamBlock(ctx, 0);
        if (!b) return E_VMerror;
        s->params = b;
    } else if (b->refs != 1) {
        // Other states down the save chain may hold this block and still need its tables, so they
        // are dropped from a private copy.
        ParamBlock* c = gsCopyParamBlock(ctx, b, 0);
        if (!c) return E_VMerror;
        gsReleaseParamBlock(ctx, b);
        s->params = b = c;
    }
    s->sp.paramSerial = b->serial;
    for (int i = 0; i < kFixedEntries; ++i) {
        if (!(mask & (1u << i))) continue;
        b->mask &= ~(1u << i);
        if (gsParamSlots(b)[i]) {
            VmObject* e = gsParamSlots(b)[i];
            // The slot is emptied before the release, so it does not point at a freed entry while
            // the release runs.
            gsParamSlots(b)[i] = nullptr;
            objRelease(ctx, vmVal(e));
        }
    }
    gsUpdateTransferFlag(ctx, s);
    return 0;
}

int gsSetParamCache(VmContext* ctx, int index, int size, int propagate) {
    GsState* gs = gsCurrent(ctx);
    ParamBlock* b = gs->params;
    // Answers 0 when nothing could be stored. The size limit of 1 << 24 is 16 MB.
    if (!b || index < 0 || index >= kFixedEntries + b->extra || size < 0 || size > (1 << 24)) return 0;
    if (gsParamSlots(b)[index]) {
        VmObject* old = gsParamSlots(b)[index];
        gsParamSlots(b)[index] = nullptr;
        objRelease(ctx, vmVal(old));
    }
    // Set even for size 0, so an entry can be marked while having no table. The mask has 32 bits,
    // so later extra entries have no mark.
    if (index < 32) b->mask |= 1u << index;
    if (size == 0) return 1;
    auto* e = static_cast<ParamEntry*>(memAllocZero(ctx, offsetof(ParamEntry, data) + size_t(size)));
    if (!e) return 0;
    e->h.refs = 1;
    e->h.type = 31;
    e->size = size;
    gsParamSlots(b)[index] = &e->h;
    // entryKey covers the fixed entries alone, so extra ones stay in this block.
    if (!propagate || index > 22) return 1;
    const VmValue key = entryKey(ctx, gs, index);
    ParamBlock* last = b;
    // Offers the same table to the states saved below, passing over clip entries. It stops at the
    // first state with a different key, so a matching state further down is not served.
    for (void* p = gs->saved; p;) {
        if (gsIsClipEntry(p)) {
            p = static_cast<GsClipEntry*>(p)->saved;
            continue;
        }
        auto* s = static_cast<GsState*>(p);
        if (s->saveKind == GSK_PLAYBACK) break;
        if (entryKey(ctx, s, index) != key) break;
        // Two colorants can have the same transfer, so for this entry the names must agree as
        // well.
        if (index == 22 && s->colour.colorantName != gs->colour.colorantName) break;
        // Neighbouring states may share a block. Remembering the last one avoids storing the table
        // twice, and starting from b skips states that share the current block.
        if (s->params && s->params != last) {
            ParamBlock* sb = s->params;
            if (gsParamSlots(sb)[index]) objRelease(ctx, vmVal(gsParamSlots(sb)[index]));
            gsParamSlots(sb)[index] = &e->h;
            objAddRef(vmVal(&e->h));
            sb->mask |= 1u << index;
            last = sb;
        }
        p = s->saved;
    }
    return 1;
}

int gsParamCacheIsIdentity(VmContext* ctx, GsState* s, int index, int keep) {
    ParamBlock* b = s->params;
    if (!b || index < 0 || index >= kFixedEntries + b->extra || !gsParamSlots(b)[index]) return 0;
    auto* e = reinterpret_cast<ParamEntry*>(gsParamSlots(b)[index]);
    // Fewer than 256 bytes cannot hold the full ramp, so such a table does not count as identity.
    if (e->size < 256) return 0;
    for (int j = 0; j < 256; ++j) {
        // Entry 21 has its neutral ramp in the upper half: j = 0 wants 128, 100 wants 178 and 255
        // wants 255. The other entries want j itself.
        const int want = index == 21 ? 128 + j / 2 : j;
        if (paramEntryBytes(e)[j] != want) return 0;
    }
    // Unless the caller wants to keep it, an identity table is dropped and its mark cleared, as if
    // it had not been stored.
    if (!keep) {
        gsParamSlots(b)[index] = nullptr;
        if (index < 32) b->mask &= ~(1u << index);
        objRelease(ctx, vmVal(&e->h));
    }
    return 1;
}

void gsUpdateTransferFlag(VmContext* ctx, GsState* s) {
    // The flag is set when none of the functions that could alter the current colour exists. The
    // checks below run from the general to the particular and stop at the first function found.
    bool none = s->blackGen == VM_NULL && s->ucr == VM_NULL;
    auto has = [&](VmValue name) { return gsTransferOf(ctx, s, name, colourProcessIndex(ctx, name)) != VM_NULL; };
    if (none) {
        const VmValue* list = nullptr;
        // The explicit separation order wins over the plain list of separations. Both end with a
        // zero value.
        if ((s->processModel & 16) && s->pd) list = s->pd->separationOrder ? s->pd->separationOrder : s->pd->separations;
        if (list) {
            for (const VmValue* n = list; *n && none; ++n)
                if (has(*n)) none = false;
        } else {
            // All eight process indices are asked although the state stores four transfers, since
            // a halftone component can bring one for a single colorant.
            for (int i = 0; i < 8 && none; ++i)
                if (gsTransferOf(ctx, s, VM_NULL, i) != VM_NULL) none = false;
        }
    }
    // The colorants of the current colour may be missing from the lists above, so they are asked
    // by name.
    if (none && (s->colour.family & FAM_DEVICEN) && s->colour.names) {
        for (int i = 0; i < s->colour.colorantCount && none; ++i)
            if (has(s->colour.names[i])) none = false;
    }
    if (none && (s->colour.family & FAM_SEPARATION) && s->colour.colorantName != VM_NULL && has(s->colour.colorantName))
        none = false;
    if (none)
        s->stateFlags |= SF_NOTRANSFER;
    else
        s->stateFlags &= ~SF_NOTRANSFER;
}

VmValue gsTransferOf(VmContext* ctx, const GsState* s, VmValue name, int processIndex) {
    // The halftone's component for the colorant brings its own transfer first.
    if (vmIsType(s->halftone, VT_HALFTONE)) {
        // A given name wins over the process index. With neither, the key is null and the halftone
        // is not searched.
        const VmValue key =
            vmIsName(name) ? name
            : processIndex >= 0 && processIndex < 8 ? nameSystem(ctx, kColourProcessNames[processIndex])
                                                     : VM_NULL;
        if (key != VM_NULL)
            if (const HtComponent* c = htFindComponent(ctx, reinterpret_cast<const HtRecord*>(vmObj(s->halftone)), key))
                if (c->transfer != VM_NULL) return c->transfer;
    }
    // Four functions serve eight indices: 1 and 5 both use transfer[1], and 7 uses transfer[3].
    if (processIndex >= 0 && processIndex < 8) return s->transfer[processIndex % 4];
    // Other colorants take the first function, but just after a transfer operator has set
    // SF_OPTRANSFER.
    return (s->stateFlags & SF_OPTRANSFER) ? s->transfer[0] : VM_NULL;
}
