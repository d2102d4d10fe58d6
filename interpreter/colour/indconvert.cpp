// The Indexed converters. "@frontind2base" builds the indexed table (the
// palette as one byte per base component, from the lookup string or by
// running the lookup procedure) into slot 1 of the graphics state's
// parameter block, then hands the operation to "@ind2base", which expands
// index samples and blend colours through the table into the base space.
#include <cmath>
#include <cstring>

#include "colourops.h"
#include "convproto.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

constexpr int kSlot = 1;
constexpr int kMaxComponents = 32;
constexpr int32_t kMaxHival = 4095;

// The table block in slot 1. Positions are offsets from the block, so the
// block may be shared and moved.
struct IndexedTable {
    uint32_t family;
    int32_t hival;
    int32_t components;
    int32_t tableOffset;
    int32_t rangeOffset;  // 0: no range
    int32_t rangeSize;
    int32_t tableSize;
    int32_t spare[3];  // the header is 40 bytes
};
uint8_t* tableEntries(IndexedTable* t) { return reinterpret_cast<uint8_t*>(t) + t->tableOffset; }
const float* tableRange(IndexedTable* t) {
    return t->rangeOffset ? reinterpret_cast<const float*>(reinterpret_cast<uint8_t*>(t) + t->rangeOffset) : nullptr;
}
// 40 + m * (hival + 9) bytes, and up to 3 more so that the range copy,
// handed down as a float decode array, is aligned.
int64_t tableBlockBytes(int m, int32_t hival) {
    const int64_t entries = int64_t(m) * (int64_t(hival) + 1);
    return int64_t(sizeof(IndexedTable)) + ((entries + 3) & ~int64_t(3)) + 8 * int64_t(m);
}
static_assert(sizeof(IndexedTable) == 40);

}  // namespace

bool indexedRelocate(void* block, int32_t size) {
    if (!block || size < int32_t(sizeof(IndexedTable))) return false;
    auto* t = static_cast<IndexedTable*>(block);
    if (t->components < 1 || t->components > kMaxComponents || t->hival < 0 || t->hival > kMaxHival ||
        tableBlockBytes(t->components, t->hival) > size)
        return false;
    t->tableOffset = int32_t(sizeof(IndexedTable));
    t->tableSize = t->components * (t->hival + 1);
    t->rangeSize = 8 * t->components;
    if (t->rangeOffset) t->rangeOffset = int32_t(sizeof(IndexedTable)) + ((t->tableSize + 3) & ~3);
    return true;
}

namespace {

IndexedTable* slotTable(GsState* gs, ParamEntry** entry) {
    *entry = nullptr;
    ParamBlock* b = gs->params;
    if (!b || !(b->mask & (1u << kSlot)) || !b->entries[kSlot]) return nullptr;
    ParamEntry* e = gsParamEntry(b, kSlot);
    if (e->size < int32_t(sizeof(IndexedTable))) return nullptr;
    auto* t = reinterpret_cast<IndexedTable*>(e->data);
    if (tableBlockBytes(t->components, t->hival) > e->size) return nullptr;
    *entry = e;
    return t;
}

VmValue element(VmValue space, int i) {
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length <= i) return VM_NULL;
    return objArrayGet(vmArr(space), i);
}

// The base colour of an Indexed colour: what the devices below see.
int makeBase(VmContext* ctx, const ColourRecord* c, ColourRecord* base) {
    if (int e = colourCopy(ctx, base, 0, c)) return e;
    const VmValue b = element(c->space, 1);
    objAddRef(b);
    objRelease(ctx, base->space);
    base->space = b;
    base->family &= ~uint32_t(FAM_INDEXED);
    base->conversionMarks |= FAM_INDEXED;
    return 0;
}

int baseComponents(VmContext* ctx, const ColourRecord* c) {
    ColourRecord t = *c;
    t.family &= ~uint32_t(FAM_INDEXED);
    return colourCountComponents(ctx, &t);
}

// The base space's range as (minimum, span) pairs, or none when it is all [0 1].
int baseRange(VmContext* ctx, const ColourRecord* c, CieRange** range) {
    ColourRecord t{};
    t.family = c->family & ~uint32_t(FAM_INDEXED);
    t.space = element(c->space, 1);
    return colourRangeTable(ctx, &t, range);
}

uint8_t unitByte(double v) {
    const double r = std::floor(v * 255.0 + 0.5);
    return uint8_t(!(r > 0) ? 0 : r > 255 ? 255 : r);
}

// --- The front device ---------------------------------------------------------------------

struct Front {
    ConvPending p;
    ParamEntry* entry;  // the table, counted
    CieRange* range;
    int32_t m, hival, state;
    bool own;  // the colour's space is the graphics state's: the table stays with it
    bool live;  // holds its references until the frame goes
    bool tableOnly;  // makes the table for another converter: no operation to perform
};

void frontFree(VmContext* ctx, Front* f) {
    if (f->entry) objRelease(ctx, vmVal(f->entry));
    f->entry = nullptr;
    memFree(ctx, f->range);
    f->range = nullptr;
    convPendingRelease(ctx, &f->p);
}

// A table made for a colour that is not the graphics state's own may not stay as if it were.
void dropForeignTable(VmContext* ctx, Front* f) {
    if (f->own) return;
    GsState* gs = gsCurrent(ctx);
    ParamBlock* b = gs->params;
    if (!b || !f->entry || b->entries[kSlot] != &f->entry->h) return;
    b->entries[kSlot] = nullptr;
    b->mask &= ~(1u << kSlot);
    objRelease(ctx, vmVal(f->entry));
}

// The lookup procedure run once per index, its results stored as entry
// `index` of the table.
struct LookupProc {
    ParamEntry* entry;  // counted
    const CieRange* range;  // the front step's, or none
    int32_t hival, m, index, state;
    int64_t depth;  // operands below the procedure's argument
    VmValue proc;   // counted
};

VmValue indexedLookupProcStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    auto* l = vmFrameDataAs<LookupProc>(frame);
    for (;;) {
        switch (l->state) {
        case 0:
            l->index = 0;
            l->state = 1;
            continue;
        case 1:
            if (!vmGrowOperandStack(ctx, 1)) return VmValue(ctx->growError ? ctx->growError : E_stackoverflow);
            l->depth = vmStackCount(ctx);
            if (int e = vmPush(ctx, vmInt(l->index))) return VmValue(e);
            l->state = 2;
            return l->proc;
        case 2: {  // its results, the last component on top
            // Results it took from below its argument are not its results.
            if (vmStackCount(ctx) - l->depth < l->m) return VmValue(E_stackunderflow);
            for (int i = 0; i < l->m; ++i)
                if (!vmIsNumber(vmArg(ctx, l->m - 1 - i))) return VmValue(E_typecheck);
            auto* t = reinterpret_cast<IndexedTable*>(l->entry->data);
            uint8_t* out = tableEntries(t) + size_t(l->index) * size_t(l->m);
            for (int i = 0; i < l->m; ++i)
                out[i] = colourLookupByte(objToFloat(vmArg(ctx, l->m - 1 - i)), l->range ? &l->range[i] : nullptr);
            vmPop(ctx, l->m);
            l->state = ++l->index > l->hival ? 3 : 1;
            continue;
        }
        default: return 0;
        }
    }
}

int indexedLookupProcCleanup(VmFrame* frame, int code) {
    if (code == 2) return 1;
    auto* l = vmFrameDataAs<LookupProc>(frame);
    if (l->entry) objRelease(frame->ctx, vmVal(l->entry));
    l->entry = nullptr;
    objRelease(frame->ctx, l->proc);
    l->proc = VM_NULL;
    return 1;
}

// The indexed table of the colour in slot 1: 0 when it is there (or the
// colour is not Indexed) or was made from the lookup string, 2 when the
// lookup procedure's step was pushed to fill it, or an error. hival is
// written first.
int indexedBuildTable(VmContext* ctx, const ColourRecord* c, Front* f, int32_t* hival, const CieRange* range) {
    const VmValue hv = element(c->space, 2), lookup = element(c->space, 3);
    if (!vmIsInt(hv)) return E_typecheck;
    *hival = vmIntOf(hv);
    if (!(c->family & FAM_INDEXED)) return 0;
    ParamEntry* present = nullptr;
    // The slot serves when it holds this space's table (a colour of
    // another space, a shading's, gets a table of its own).
    if (f->own && slotTable(gsCurrent(ctx), &present) &&
        reinterpret_cast<IndexedTable*>(present->data)->components == f->m) {
        objAddRef(vmVal(present));
        f->entry = present;
        return 0;
    }
    if (*hival < 0 || *hival > kMaxHival) return E_rangecheck;
    const bool isString = vmIsType(lookup, VT_STRING);
    if (!isString && !(vmIsType(lookup, VT_ARRAY) && objIsProcedure(lookup))) return E_typecheck;
    GsState* gs = gsCurrent(ctx);
    if (!gs->params) {
        gs->params = gsNewParamBlock(ctx, 0);
        if (!gs->params) return E_VMerror;
        gs->sp.paramSerial = gs->params->serial;
    }
    const int64_t bytes = tableBlockBytes(f->m, *hival);
    if (!gsSetParamCache(ctx, kSlot, int(bytes), f->own)) return E_VMerror;
    ParamEntry* e = gsParamEntry(gs->params, kSlot);
    auto* t = reinterpret_cast<IndexedTable*>(e->data);
    t->family = c->family & ~0x1FC0000u;
    t->hival = *hival;
    t->components = f->m;
    t->tableOffset = int32_t(sizeof(IndexedTable));
    t->tableSize = f->m * (*hival + 1);
    t->rangeSize = 8 * f->m;
    t->rangeOffset = 0;
    objAddRef(vmVal(e));
    f->entry = e;
    if (isString) {
        // A short string leaves the rest of the palette black (zero bytes).
        const VmString* str = vmStr(lookup);
        const int32_t n = str->h.length < t->tableSize ? str->h.length : t->tableSize;
        if (n > 0) std::memcpy(tableEntries(t), str->chars, size_t(n));
        return 0;
    }
    VmFrame* frame = vmPushFrameNamed(ctx, indexedLookupProcStep, indexedLookupProcCleanup, 0, SN_at_image,
                                      sizeof(LookupProc));
    if (vmFrameFailed(frame)) return vmFrameCode(frame);
    auto* l = vmFrameDataAs<LookupProc>(frame);
    *l = LookupProc{};
    objAddRef(vmVal(e));
    l->entry = e;
    l->range = range;
    l->hival = *hival;
    l->m = f->m;
    objAddRef(lookup);
    l->proc = lookup;
    return VM_PUSHED;
}

// The range goes with the table (found or built), and the block says its
// colour tables are prepared.
void finishTable(VmContext* ctx, Front* f) {
    if (!f->entry) return;  // not an Indexed colour: no table
    if (ParamBlock* b = gsCurrent(ctx)->params) b->keep = 1;
    auto* t = reinterpret_cast<IndexedTable*>(f->entry->data);
    if (f->range) {
        t->rangeOffset = int32_t(sizeof(IndexedTable)) + ((t->tableSize + 3) & ~3);
        std::memcpy(reinterpret_cast<uint8_t*>(t) + t->rangeOffset, f->range, size_t(t->rangeSize));
    } else {
        t->rangeOffset = 0;
    }
}

// The table is there: the plain converter takes the operation.
int frontForward(VmContext* ctx, Front* f) {
    if (f->p.op == CONV_SPACE) return devForwardSetColourSpace(ctx, f->p.change, f->p.space, f->p.node);
    return convHandToPlain(ctx, &f->p, "@ind2base");
}

VmValue frontInd2baseStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    Front* f = vmFrameDataAs<Front>(frame);
    for (;;) {
        switch (f->state) {
        case 1: {  // the table: found, made from the string, or filled by the lookup procedure's step
            f->state = 2;
            const int e = indexedBuildTable(ctx, f->p.colour, f, &f->hival, f->range);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) return VmValue(e);
            continue;
        }
        case 2:
            finishTable(ctx, f);
            f->state = 3;
            continue;
        case 3: {  // the pending operation, on the node that now holds the device below
            f->state = 4;
            if (f->tableOnly) return 0;
            const int r = frontForward(ctx, f);
            if (r == VM_PUSHED) return VM_PUSHED;
            return r == VM_NOTHANDLED ? 0 : VmValue(r);
        }
        default: return 0;
        }
    }
}

int frontInd2baseCleanup(VmFrame* frame, int code) {
    if (code == 2) return 1;
    Front* f = vmFrameDataAs<Front>(frame);
    if (f->live) {
        dropForeignTable(frame->ctx, f);
        frontFree(frame->ctx, f);
        f->live = false;
    }
    return 1;
}

// The front protocol: the base count and range here, then the step builds
// the table (or finds it) and performs the operation; the front device
// leaves the chain at once.
int frontStart(VmContext* ctx, ConvPending* p) {
    DeviceNode* node = p->node;
    Front f{};
    f.p = *p;
    f.m = baseComponents(ctx, p->colour);
    int e = 0;
    if (f.m < 1 || f.m > kMaxComponents) e = E_limitcheck;
    f.own = convOwnSpace(ctx, p->colour);
    if (!e) e = baseRange(ctx, p->colour, &f.range);
    VmFrame* frame = e ? nullptr : vmPushFrameNamed(ctx, frontInd2baseStep, frontInd2baseCleanup, 0, SN_at_image, sizeof(Front));
    if (e || vmFrameFailed(frame)) {
        if (!e) e = vmFrameCode(frame);
        frontFree(ctx, &f);
        devRemoveNode(ctx, node);
        return e;
    }
    f.state = 1;
    f.live = true;
    *vmFrameDataAs<Front>(frame) = f;
    devRemoveNode(ctx, node);
    return VM_PUSHED;
}

}  // namespace

int colourPreparePalette(VmContext* ctx, ColourRecord* colour) {
    if (!colour || !(colour->family & FAM_INDEXED)) return E_undefined;
    Front f{};
    f.p.colour = colour;
    f.p.space = VM_NULL;
    f.tableOnly = true;
    f.m = baseComponents(ctx, colour);
    if (f.m < 1 || f.m > kMaxComponents) return E_limitcheck;
    f.own = convOwnSpace(ctx, colour);
    if (int e = baseRange(ctx, colour, &f.range)) return e;
    VmFrame* frame = vmPushFrameNamed(ctx, frontInd2baseStep, frontInd2baseCleanup, 0, SN_at_image, sizeof(Front));
    if (vmFrameFailed(frame)) {
        memFree(ctx, f.range);
        return vmFrameCode(frame);
    }
    f.state = 1;
    f.live = true;
    *vmFrameDataAs<Front>(frame) = f;
    return VM_PUSHED;
}

int devConvertLookup(VmContext* ctx, DevLookupConversion* c) {
    c->result = nullptr;
    int32_t n = 0;
    const uint8_t* entries = nullptr;
    if (c->source) {
        std::memcpy(&n, c->source, 4);
        entries = c->source + 4;
    } else {
        ParamEntry* entry;
        IndexedTable* t = slotTable(gsCurrent(ctx), &entry);
        if (!t) return E_rangecheck;
        n = t->hival + 1;
        entries = tableEntries(t);
    }
    if (n < 0 || n > 65536 || (c->bits != 8 && c->bits != 16) || c->components < 1) return E_rangecheck;
    const int64_t bytes = convSize(n, int64_t(c->components) * (c->bits / 8), INT32_MAX - 4);
    if (bytes < 0) return E_rangecheck;
    auto* out = static_cast<uint8_t*>(memAlloc(ctx, size_t(4 + bytes)));
    if (!out) return E_VMerror;
    std::memcpy(out, &n, 4);
    c->result = out;
    if (c->convert) return c->convert(ctx, entries, out + 4, n, c->data);
    if (bytes) std::memcpy(out + 4, entries, size_t(bytes));
    return 0;
}

const uint8_t* colourPreparedPalette(VmContext* ctx, const ColourRecord* colour, int32_t* count, int32_t* components) {
    ParamEntry* entry;
    IndexedTable* t = slotTable(gsCurrent(ctx), &entry);
    if (!t || !colour || !(colour->family & FAM_INDEXED) || t->components != baseComponents(ctx, colour))
        return nullptr;
    // The table must be this space's: its size is the space's hival.
    const VmValue hv = element(colour->space, 2);
    if (!vmIsInt(hv) || vmIntOf(hv) != t->hival) return nullptr;
    *count = t->hival + 1;
    *components = t->components;
    return tableEntries(t);
}

namespace {

constexpr auto indexedFrontImageBegin = convFrontImageBegin<frontStart>;
constexpr auto indexedFrontLinearBlend = convFrontLinearBlend<frontStart>;
constexpr auto frontInd2baseRadialBlend = convFrontRadialBlend<frontStart>;
// Only a shading pattern brings a colour of its own to prepare.
constexpr auto frontInd2baseSetColourSpace = convFrontSetColourSpace<frontStart, FAM_INDEXED>;

int frontEmptyProc(VmContext*, DeviceNode*) { return 0; }

DeviceDescriptor makeFront() {
    DeviceDescriptor d{};
    d.name = "@frontind2base";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = indexedFrontImageBegin;
    d.setColourSpace = frontInd2baseSetColourSpace;
    d.linearBlend = indexedFrontLinearBlend;
    d.radialBlend = frontInd2baseRadialBlend;
    d.open = frontEmptyProc;
    d.close = frontEmptyProc;
    return d;
}

// --- The plain device -----------------------------------------------------------------------

struct Plain {
    ColourRecord base;   // the colour the devices below see (counted)
    ParamEntry* entry;   // the table block (counted)
    int32_t m, hival, width, inBits;
    DevRowSlices rows;          // base samples, per image slot
    ColourRecord* slotColours;  // per image slot: the base colour, as the devices below see it
    uint32_t slotCount;
    uint8_t* palette;    // count, then the entries: for CIE bases that prepare it once
    uint8_t* blend;
    bool busy;  // an operation is passing through
};

Plain* plainOf(DeviceNode* n) { return static_cast<Plain*>(n->priv); }

// The private record, made when the device is inserted.
int indexedDevOpen(VmContext* ctx, DeviceNode* node) {
    node->priv = memAllocZero(ctx, sizeof(Plain));
    return node->priv ? 0 : E_VMerror;
}

void plainFree(VmContext* ctx, DeviceNode* node) {
    if (Plain* s = plainOf(node)) {
        if (s->busy) colourRelease(ctx, &s->base);  // made for the operation
        if (s->entry) objRelease(ctx, vmVal(s->entry));
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s->slotColours);
        memFree(ctx, s->palette);
        memFree(ctx, s->blend);
        memFree(ctx, s);
    }
    node->priv = nullptr;
}

// The conversion state for one operation: fails with undefined when slot 1
// holds no table for this colour.
int plainSetup(VmContext* ctx, DeviceNode* node, const ColourRecord* colour, Plain** out) {
    *out = nullptr;
    if (plainOf(node) && plainOf(node)->busy) return E_undefined;  // an operation is already passing through
    ParamEntry* entry;
    IndexedTable* t = slotTable(gsCurrent(ctx), &entry);
    if (!t || !(colour->family & FAM_INDEXED) || t->components != baseComponents(ctx, colour)) return E_undefined;
    auto* s = plainOf(node);
    if (!s) s = static_cast<Plain*>(memAllocZero(ctx, sizeof(Plain)));
    if (!s) return E_VMerror;
    node->priv = s;
    if (int e = makeBase(ctx, colour, &s->base)) {
        s->base = ColourRecord{};
        return e;
    }
    s->busy = true;
    objAddRef(vmVal(entry));
    s->entry = entry;
    s->m = t->components;
    s->hival = t->hival;
    node->priv = s;
    *out = s;
    return 0;
}

IndexedTable* plainTable(Plain* s) { return reinterpret_cast<IndexedTable*>(s->entry->data); }

}  // namespace

int ind2baseExpandIndices(VmContext*, ImageRecord* image, ParamEntry* slot, const uint8_t* table, uint8_t* out,
                          int entryBits, int components) {
    // The table: the explicit one (a count, then the entries), else the
    // indexed table block of the parameter block's slot 1.
    int32_t hival;
    const uint8_t* entries;
    if (table) {
        int32_t count;
        std::memcpy(&count, table, 4);
        hival = count - 1;
        entries = table + 4;
    } else {
        ParamEntry* e = slot;
        if (!e || e->size < int32_t(sizeof(IndexedTable))) return 0;
        auto* t = reinterpret_cast<IndexedTable*>(e->data);
        if (tableBlockBytes(t->components, t->hival) > e->size) return 0;
        hival = t->hival;
        entries = tableEntries(t);
    }
    if (hival < 0 || components < 1) return 0;
    if (image->colour) image->colour->conversionMarks |= FAM_INDEXED;
    if (!image->data || image->rowBytes <= 0 || image->rowCount <= 0) return 0;
    // The decode: none, or the identity, leaves the sample as the index.
    const int b = image->bitsPerComponent;
    const double e = b == 16 ? 65535.0 : b == 8 ? 255.0 : 1.0;
    const bool identity =
        !image->decode || (image->decode[0] == 0 && std::floor(double(image->decode[1]) + 0.5) == e);
    const double lo = image->decode ? image->decode[0] : 0, span = image->decode ? image->decode[1] : e;
    auto indexOf = [&](uint32_t sample) {
        double k = sample;
        if (!identity) {
            const double v = double(sample) * span / e + lo;
            k = v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5);
        }
        return k < 0 ? 0 : k > hival ? hival : int32_t(k);
    };
    const int32_t width = image->width[0] ? image->width[0] : image->width[1];
    if (width <= 0) return 0;
    // The samples of a row: never more than it holds.
    const int64_t have = b == 1 ? int64_t(image->rowBytes) * 8 : b == 8 || b == 16 ? image->rowBytes / (b / 8) : width;
    const int64_t samples = have < width ? have : width;
    const size_t entryBytes = size_t(components) * (entryBits == 16 ? 2 : 1);
    const size_t outRow = size_t(width) * entryBytes;
    for (int32_t row = 0; row < image->rowCount; ++row) {
        const uint8_t* in = image->data + size_t(row) * size_t(image->rowBytes);
        uint8_t* to = out + size_t(row) * outRow;
        for (int64_t i = 0; i < samples; ++i) {
            uint32_t v = 0;
            if (b == 16) {
                uint16_t w;
                std::memcpy(&w, in + 2 * i, 2);  // native order
                v = w;
            } else if (b == 8) {
                v = in[i];
            } else if (b == 1) {
                v = (in[i >> 3] >> (7 - (i & 7))) & 1u;
            }
            std::memcpy(to + size_t(i) * entryBytes, entries + size_t(indexOf(v)) * entryBytes, entryBytes);
        }
    }
    return 0;
}

namespace {

// Saves the record and rewrites it to the converted description: the base
// colour in 8-bit samples, the base range as its decode, the palette copy.
void ind2baseEnterImage(ImageRecord* image, ImageRecord* saved, const Plain* s) {
    if (saved) *saved = *image;
    IndexedTable* t = plainTable(const_cast<Plain*>(s));
    image->colour = const_cast<ColourRecord*>(&s->base);
    image->bitsPerComponent = 8;
    image->components = s->m;
    image->decode = tableRange(t);
    image->lookup = s->palette;
}

// The begin step: forwards from the node below; a record marked declined there takes the device out.
VmValue ind2baseImageStep(VmFrame* f) { return convImageStep(f); }

int indexedBaseImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    if (!image->colour) return E_undefined;
    const int32_t b = image->bitsPerComponent;
    if (b != 1 && b != 8 && b != 16) return E_rangecheck;
    Plain* s;
    if (int e = plainSetup(ctx, node, image->colour, &s)) return e;
    s->inBits = b;
    s->width = image->width[0] ? image->width[0] : image->width[1];
    // A CIE base (other than CIEBasedA) prepares the palette's colours once.
    const uint32_t bf = s->base.family;
    if ((bf & FAM_CIE) && (bf & 0xFF) != FAM_CIEA && !(bf & (FAM_SEPARATION | FAM_DEVICEN))) {
        DevLookupConversion copy{nullptr, nullptr, s->m, 8, nullptr, nullptr};
        if (int e = devConvertLookup(ctx, &copy)) {
            memFree(ctx, copy.result);
            plainFree(ctx, node);
            return e;
        }
        s->palette = copy.result;
    }
    // Rows on the image slots each get their own copy of the base colour
    // record (borrowing its parts), so devices below may mark it.
    const int64_t outRow = convSize(s->width, s->m, INT32_MAX);
    if (outRow < 0 || devSlicesReserve(ctx, &s->rows, outRow)) {
        plainFree(ctx, node);
        return E_VMerror;
    }
    if (ctx->workers && ctx->workers->count > 1) {
        s->slotCount = ctx->workers->count;
        s->slotColours = static_cast<ColourRecord*>(memAlloc(ctx, sizeof(ColourRecord) * s->slotCount));
        if (!s->slotColours) {
            plainFree(ctx, node);
            return E_VMerror;
        }
    }
    const ImageRecord saved = *image;
    if (int r = convPushImageStep(ctx, image, &saved, node, ind2baseImageStep, convImageCleanup); r != VM_PUSHED) {
        plainFree(ctx, node);
        return r;
    }
    ind2baseEnterImage(image, nullptr, s);
    return VM_PUSHED;
}

int indexedBaseImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Plain* s = plainOf(node);
    if (!s) return E_undefined;
    ImageRecord converted = *image;
    ind2baseEnterImage(&converted, nullptr, s);
    if (!image->data || image->rowBytes <= 0 || image->rowCount <= 0 || s->width <= 0) {
        converted.data = nullptr;
        return devForwardImageData(ctx, &converted, node->next);
    }
    const int64_t outRow = convSize(s->width, s->m, INT32_MAX);
    const int64_t total = outRow < 0 ? -1 : convSize(outRow, image->rowCount, INT32_MAX);
    if (total < 0) return E_VMerror;
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, total);
    if (!rows) return E_VMerror;
    std::memset(rows, 0, size_t(total));
    if (devOnImageSlot(ctx, image) && uint32_t(image->workerIndex) < s->slotCount) {
        ColourRecord* own = &s->slotColours[image->workerIndex];
        *own = s->base;
        converted.colour = own;
    }
    ind2baseExpandIndices(ctx, image, s->entry, nullptr, rows, 8, s->m);
    converted.data = rows;
    converted.rowBytes = int32_t(outRow);
    return devForwardImageData(ctx, &converted, node->next);
}

int indexedBaseImageEnd(VmContext* ctx, DeviceNode* node) {
    const int r = plainOf(node) ? devForwardImageEnd(ctx, node->next) : 0;
    devRemoveNode(ctx, node);
    return r;
}

int indexedBaseClose(VmContext* ctx, DeviceNode* node) {
    plainFree(ctx, node);
    return 0;
}

// Blend colours (indices) to base colours, forwarded; the converter goes.
int ind2baseConvertBlend(VmContext* ctx, bool radial, const void* data, int count, int format, ColourRecord* colour, int pad,
               const void* geometry, int bits, int a, int b, int64_t c, DeviceNode* node) {
    Plain* s;
    int e = plainSetup(ctx, node, colour, &s);
    if (!e) {
        const uint8_t* indices;
        uint8_t* owned;
        e = convBlendBytes(ctx, data, count, format, 1, 1.0f, pad, &indices, &owned);
        const int64_t bytes = e ? 0 : convSize(count, s->m, INT32_MAX);
        if (!e && bytes < 0) e = E_VMerror;
        if (!e) s->blend = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes ? bytes : 1)));
        if (!e && !s->blend) e = E_VMerror;
        if (!e) {
            const uint8_t* entries = tableEntries(plainTable(s));
            for (int k = 0; k < count; ++k) {
                const int32_t i = indices[k] > s->hival ? s->hival : indices[k];
                std::memcpy(s->blend + size_t(k) * size_t(s->m), entries + size_t(i) * size_t(s->m), size_t(s->m));
            }
            e = radial ? devForwardRadialBlend(ctx, s->blend, count, 8, &s->base, pad, geometry, a, b, c, node->next)
                       : devForwardLinearBlend(ctx, s->blend, count, 8, &s->base, pad, geometry, bits, node->next);
        }
        memFree(ctx, owned);
    }
    devRemoveNode(ctx, node);
    return e;
}

int plainLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    return ind2baseConvertBlend(ctx, false, data, count, format, colour, pad, geometry, bits, 0, 0, 0, node);
}

int plainRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return ind2baseConvertBlend(ctx, true, data, count, format, colour, pad, geometry, 0, a, b, c, node);
}

// Control 0x10105 is answered here and not passed on.
constexpr auto indexedBaseControl = convPlainControl;

DeviceDescriptor makePlain() {
    DeviceDescriptor d{};
    d.name = "@ind2base";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = indexedBaseImageBegin;
    d.imageData = indexedBaseImageData;
    d.imageEnd = indexedBaseImageEnd;
    d.open = indexedDevOpen;
    d.close = indexedBaseClose;
    d.linearBlend = plainLinearBlend;
    d.radialBlend = plainRadialBlend;
    d.control = indexedBaseControl;
    return d;
}

}  // namespace

const DeviceDescriptor kDevFrontInd2Base = makeFront();
const DeviceDescriptor kDevInd2Base = makePlain();

uint8_t colourLookupByte(double value, const CieRange* range) {
    if (!range) return unitByte(value);
    const double lo = range->min, span = range->max;
    const double x = value < lo ? lo : value > lo + span ? lo + span : value;
    return span > 0 ? unitByte((x - lo) / span) : 0;
}
