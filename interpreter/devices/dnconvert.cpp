// The DeviceN converters. "@frontdn2base" prepares the tint conversion of a
// DeviceN space whose colorants the device cannot all render (slot 11 of the
// parameter block, once per space): a pick of the process colorants, the
// tint transform's own sampled or calculator function, a selection found by
// running the tint transform over names, or else the transform sampled at
// the corners of the unit cube. "@dn2base" converts the samples (and blend
// colours) into the alternate space with it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "colourops.h"
#include "convproto.h"
#include "devprivate.h"
#include "function.h"
#include "pagedevice.h"
#include "sepconvert.h"

namespace {

constexpr int kSlot = 11;
constexpr int kMaxCorners = 31;
// DN_NATIVE: the transform is a function of kind 0 or 4 run through
// execfunction, evaluated natively; the slot holds no copy of it (the
// converter takes the function from the colour space, which keeps it).
enum : int32_t { DN_CORNERS = 0, DN_NATIVE = 4, DN_SELECT = 99, DN_PICK = 101 };

// The tint conversion in slot 11. Positions are offsets from the block.
struct TintConversion {
    int32_t kind;
    int32_t n, m;         // colorants in, alternate components out
    int32_t rangeOffset;  // m (minimum, span) pairs of the alternate, or 0
    int32_t dataOffset;   // select and pick: m input indices (-1 none); corners: m bytes per corner
    int32_t spare;
};
const int32_t* dnIndices(const TintConversion* t) {
    return reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(t) + t->dataOffset);
}
const uint8_t* dnCorners(const TintConversion* t) { return reinterpret_cast<const uint8_t*>(t) + t->dataOffset; }
const float* dnRange(const TintConversion* t) {
    return t->rangeOffset ? reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(t) + t->rangeOffset)
                          : nullptr;
}
int64_t dnBytes(int32_t kind, int n, int m) {
    const int64_t data = kind == DN_CORNERS  ? convSize(int64_t(1) << n, m, int64_t(1) << 40)
                         : kind == DN_NATIVE ? 0
                                             : 4 * int64_t(m);
    return data < 0 ? -1 : int64_t(sizeof(TintConversion)) + 8 * int64_t(m) + data;
}

VmValue element(VmValue a, int i) {
    if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length <= i) return VM_NULL;
    return objArrayGet(vmArr(a), i);
}

// The DeviceN array of a colour: its space, or the base of its Indexed space.
VmValue deviceNSpace(const ColourRecord* c) {
    return (c->family & FAM_INDEXED) ? element(c->space, 1) : c->space;
}

// The function of a tint transform {function execfunction}, when it is
// sampled or a calculator of n inputs and m outputs (compiled first when
// `compile`); none otherwise.
FuncRecord* tintNativeFunction(VmContext* ctx, VmValue proc, int n, int m, bool compile) {
    if (!vmIsType(proc, VT_ARRAY) || !objIsProcedure(proc) || vmArr(proc)->h.length != 2) return nullptr;
    const VmValue fn = objArrayGet(vmArr(proc), 0), op = objArrayGet(vmArr(proc), 1);
    if (op == vmLiteral(op) || vmLiteral(op) != nameSystem(ctx, SN_execfunction)) return nullptr;
    if (!vmIsType(fn, VT_DICT) && !vmIsHeap(fn)) return nullptr;
    if (compile && funcCreate(ctx, fn) != 0) return nullptr;
    FuncRecord* r = funcOf(ctx, fn);
    if (!r || (r->type != 0 && r->type != 4) || r->m != n || r->n != m) return nullptr;
    return r;
}

TintConversion* slotTable(GsState* gs, ParamEntry** entry) {
    *entry = nullptr;
    ParamBlock* b = gs->params;
    if (!b || !(b->mask & (1u << kSlot)) || !b->entries[kSlot]) return nullptr;
    ParamEntry* e = gsParamEntry(b, kSlot);
    if (e->size < int32_t(sizeof(TintConversion))) return nullptr;
    auto* t = reinterpret_cast<TintConversion*>(e->data);
    if ((t->kind != DN_CORNERS && t->kind != DN_NATIVE && t->kind != DN_SELECT && t->kind != DN_PICK) || t->n < 1 || t->n > 32 || t->m < 1 || t->m > 32 || (t->kind == DN_CORNERS && t->n > kMaxCorners)) return nullptr;
    const int64_t need = dnBytes(t->kind, t->n, t->m);
    if (need < 0 || need > e->size) return nullptr;
    *entry = e;
    return t;
}

// The alternate's record: what the devices below see.
int makeConverted(VmContext* ctx, const ColourRecord* c, ColourRecord* out) {
    if (int e = colourCopy(ctx, out, 0, c)) return e;
    // The colorant tables belong to the DeviceN colour only.
    if (out->names && !out->tableBorrowed) memFree(ctx, out->names);
    out->names = nullptr;
    out->tints = nullptr;
    out->tints16 = nullptr;
    out->transferredTints = nullptr;
    out->colorantCount = 0;
    const VmValue alt = element(deviceNSpace(c), 2);
    objAddRef(alt);
    objRelease(ctx, out->space);
    out->space = alt;
    out->family &= ~uint32_t(FAM_DEVICEN | FAM_INDEXED);
    out->conversionMarks |= FAM_DEVICEN | (c->family & FAM_INDEXED);
    return 0;
}

struct Dn2BaseState;
// Both converters open with a zeroed private state. The front's goes with
// its node, which it removes at once (its own state travels in the frame).
int dn2baseOpen(VmContext* ctx, DeviceNode* node);
int closeNothing(VmContext*, DeviceNode*) { return 0; }

// --- The front device ---------------------------------------------------------------------

struct FrontDn2BaseState {
    ConvPending p;
    ParamEntry* entry;  // counted while the transform runs
    CieRange* range;
    int32_t n, m, state;
    int64_t depth;       // operands below the transform's arguments
    uint32_t dictDepth;
    uint32_t corner;
    VmValue proc;
    bool own;
    bool palettePrepared;
    int32_t paletteCount, paletteComponents;
};

void frontFree(VmContext* ctx, FrontDn2BaseState* f) {
    if (f->entry) objRelease(ctx, vmVal(f->entry));
    f->entry = nullptr;
    objRelease(ctx, f->proc);
    f->proc = VM_NULL;
    memFree(ctx, f->range);
    f->range = nullptr;
    convPendingRelease(ctx, &f->p);
}

void dropForeignTable(VmContext* ctx, FrontDn2BaseState* f) {
    if (f->own) return;
    ParamBlock* b = gsCurrent(ctx)->params;
    if (!b || !f->entry || b->entries[kSlot] != &f->entry->h) return;
    b->entries[kSlot] = nullptr;
    b->mask &= ~(1u << kSlot);
    objRelease(ctx, vmVal(f->entry));
}

int frontForward(VmContext* ctx, FrontDn2BaseState* f) {
    if (f->p.op == CONV_SPACE) return devForwardSetColourSpace(ctx, f->p.change, f->p.space, f->p.node);
    return convHandToPlain(ctx, &f->p, "@dn2base");
}

int makeTable(VmContext* ctx, FrontDn2BaseState* f, int32_t kind) {
    GsState* gs = gsCurrent(ctx);
    if (!gs->params) {
        gs->params = gsNewParamBlock(ctx, 0);
        if (!gs->params) return E_VMerror;
        gs->sp.paramSerial = gs->params->serial;
    }
    const int64_t bytes = dnBytes(kind, f->n, f->m);
    if (bytes < 0 || bytes > (1 << 24)) return E_VMerror;
    if (!gsSetParamCache(ctx, kSlot, int(bytes), f->own)) return E_VMerror;
    ParamEntry* e = gsParamEntry(gs->params, kSlot);
    auto* t = reinterpret_cast<TintConversion*>(e->data);
    t->kind = kind;
    t->n = f->n;
    t->m = f->m;
    int32_t at = int32_t(sizeof(TintConversion));
    t->rangeOffset = f->range ? at : 0;
    if (f->range) std::memcpy(e->data + at, f->range, 8 * size_t(f->m));
    at += 8 * f->m;
    t->dataOffset = at;
    if (f->entry) objRelease(ctx, vmVal(f->entry));
    objAddRef(vmVal(e));
    f->entry = e;
    return 0;
}

// The process pick: the alternate is CMYK and every colorant a process one.
int processPick(VmContext* ctx, FrontDn2BaseState* f) {
    if (int e = makeTable(ctx, f, DN_PICK)) return e;
    auto* t = reinterpret_cast<TintConversion*>(f->entry->data);
    auto* index = const_cast<int32_t*>(dnIndices(t));
    static const char* const kNames[4] = {"Cyan", "Magenta", "Yellow", "Black"};
    for (int k = 0; k < 4; ++k) {
        index[k] = -1;
        for (int i = 0; i < f->n && index[k] < 0; ++i) {
            const VmValue nm = vmLiteral(f->p.colour->names[i]);
            if (vmIsName(nm) && nameLength(nm) == std::strlen(kNames[k]) &&
                std::memcmp(nameText(nm), kNames[k], nameLength(nm)) == 0)
                index[k] = i;
        }
    }
    return 0;
}

// After the transform ran over the names N0 ... under stopped: a selection
// when it left exactly m of those names and no error.
int symbolicResult(VmContext* ctx, FrontDn2BaseState* f, bool* selected) {
    *selected = false;
    const int64_t above = vmStackCount(ctx) - f->depth;
    bool ok = above == f->m + 1 && vmLiteral(vmArg(ctx, 0)) == VM_FALSE;
    int32_t index[32];
    for (int k = 0; ok && k < f->m; ++k) {
        const VmValue v = vmArg(ctx, f->m - k);  // the deepest first
        const VmValue nm = vmLiteral(v);
        if (!vmIsName(nm) || nameLength(nm) < 2 || nameText(nm)[0] != 'N') {
            ok = false;
            break;
        }
        int32_t i = 0;
        for (size_t c = 1; c < nameLength(nm) && ok; ++c) {
            const char d = nameText(nm)[c];
            if (d < '0' || d > '9' || i > 100) ok = false;
            i = i * 10 + (d - '0');
        }
        if (ok && i >= f->n) ok = false;
        index[k] = i;
    }
    // Whatever the run left, the stacks go back to where they were.
    if (vmStackCount(ctx) > f->depth) vmPop(ctx, int(vmStackCount(ctx) - f->depth));
    dictStackPopTo(ctx, f->dictDepth);
    if (!ok) return 0;
    if (int e = makeTable(ctx, f, DN_SELECT)) return e;
    auto* t = reinterpret_cast<TintConversion*>(f->entry->data);
    std::memcpy(const_cast<int32_t*>(dnIndices(t)), index, 4 * size_t(f->m));
    *selected = true;
    return 0;
}

VmValue frontDn2baseStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    FrontDn2BaseState* f = vmFrameDataAs<FrontDn2BaseState>(frame);
    for (;;) {
        switch (f->state) {
        case 0: {  // an Indexed space's palette first, in slot 1
            f->state = 7;
            f->palettePrepared = true;
            const int r = colourPreparePalette(ctx, f->p.colour);
            if (r) return VmValue(r);
            continue;
        }
        case 7: {  // the palette is there: the conversion, unless it is too
            ParamEntry* present = nullptr;
            if (!colourPreparedPalette(ctx, f->p.colour, &f->paletteCount, &f->paletteComponents))
                return VmValue(E_undefined);
            if (f->own && slotTable(gsCurrent(ctx), &present)) {
                f->state = 5;
                continue;
            }
            if (tintNativeFunction(ctx, f->proc, f->n, f->m, true)) {
                if (int e = makeTable(ctx, f, DN_NATIVE)) return VmValue(e);
                f->state = 5;
                continue;
            }
            f->state = 1;
            continue;
        }
        case 1: {  // the transform over names, under stopped
            f->depth = vmStackCount(ctx);
            f->dictDepth = ctx->ddepth;
            for (int i = 0; i < f->n; ++i) {
                char text[16];
                std::snprintf(text, sizeof text, "N%d", i);
                if (int e = vmPush(ctx, nameFromCString(ctx, text))) return VmValue(e);
            }
            objAddRef(f->proc);
            if (int e = vmPush(ctx, f->proc)) {
                objRelease(ctx, f->proc);
                return VmValue(e);
            }
            f->state = 2;
            const VmValue stopped = dictGetSysName(ctx, ctx->g->systemdict, SN_stopped);
            if (stopped == VM_EMPTY) return VmValue(E_undefined);
            return stopped;
        }
        case 2: {
            bool selected;
            if (int e = symbolicResult(ctx, f, &selected)) return VmValue(e);
            if (selected) {
                f->state = 5;
                continue;
            }
            // The corners of the unit cube, interpolated between.
            if (f->n > kMaxCorners) return VmValue(E_limitcheck);
            if (int e = makeTable(ctx, f, DN_CORNERS)) return VmValue(e);
            f->corner = 0;
            f->state = 3;
            continue;
        }
        case 3: {
            f->depth = vmStackCount(ctx);
            for (int i = 0; i < f->n; ++i) {
                VmReal* r = vmNewReal(ctx, (f->corner >> i) & 1 ? 1.0f : 0.0f);
                if (!r) return VmValue(E_VMerror);
                if (int e = vmPush(ctx, vmVal(r))) {
                    objRelease(ctx, vmVal(r));
                    return VmValue(e);
                }
            }
            f->state = 4;
            return f->proc;
        }
        case 4: {
            if (vmStackCount(ctx) - f->depth < f->m) return VmValue(E_stackunderflow);
            float out[32];
            if (int e = objStackToFloats(ctx, ctx->top - (f->m - 1), out, f->m)) return VmValue(e);
            vmPop(ctx, f->m);
            auto* t = reinterpret_cast<TintConversion*>(f->entry->data);
            auto* corner = const_cast<uint8_t*>(dnCorners(t)) + size_t(f->corner) * size_t(f->m);
            for (int k = 0; k < f->m; ++k) {
                // Over the alternate's range, which goes down as the converted Decode.
                double v = out[k];
                if (f->range && f->range[k].max > 0) v = (v - f->range[k].min) / f->range[k].max;
                v = v < 0 ? 0 : v > 1 ? 1 : v;
                corner[k] = uint8_t(std::floor(v * 255 + 0.5));
            }
            f->state = ++f->corner < (uint32_t(1) << f->n) ? 3 : 5;
            continue;
        }
        case 5: {
            f->state = 6;
            const int r = frontForward(ctx, f);
            if (r == VM_PUSHED) return VM_PUSHED;
            return r == VM_NOTHANDLED ? 0 : VmValue(r);
        }
        default: return 0;
        }
    }
}

int frontControl(VmFrame* frame, int code) {
    if (code == 2) return 1;
    FrontDn2BaseState* f = vmFrameDataAs<FrontDn2BaseState>(frame);
    if (f->state != -1) {
        dropForeignTable(frame->ctx, f);
        frontFree(frame->ctx, f);
        f->state = -1;
    }
    return 1;
}

int frontStart(VmContext* ctx, ConvPending* p) {
    DeviceNode* node = p->node;
    ColourRecord* c = p->colour;
    // An Indexed image over DeviceN of the graphics state's own space goes
    // to "@dn2base" with its palette, which it converts once. Blends, and
    // images of a space that is not the graphics state's (whose palette
    // would not stay in slot 1), go through the Indexed converter first and
    // come back for the base (the preparation marked both as arranged here).
    const bool indexedHere = (c->family & FAM_INDEXED) && p->op == CONV_IMAGE && convOwnSpace(ctx, c);
    if ((c->family & FAM_INDEXED) && p->op != CONV_SPACE && !indexedHere) {
        c->conversionMarks &= ~uint32_t(FAM_DEVICEN | FAM_INDEXED);
        devRemoveNode(ctx, node);
        const int r = convHandToPlain(ctx, p, "@frontind2base");
        convPendingRelease(ctx, p);
        return r;
    }
    FrontDn2BaseState f{};
    f.p = *p;
    f.proc = VM_NULL;
    f.n = c->colorantCount;
    f.m = int(c->family & FAM_COUNT);
    f.own = convOwnSpace(ctx, c);
    int e = 0;
    if (f.n < 1 || f.n > 32 || !c->names || f.m < 1) e = E_rangecheck;
    ParamEntry* present = nullptr;
    GsState* gs = gsCurrent(ctx);
    int32_t count = 0, components = 0;
    const bool paletteThere = !indexedHere || colourPreparedPalette(ctx, c, &count, &components);
    if (!e && paletteThere && (!c->someColorantMissing || (f.own && slotTable(gs, &present)))) {
        devRemoveNode(ctx, node);
        const int r = frontForward(ctx, &f);
        convPendingRelease(ctx, &f.p);
        return r;
    }
    const VmValue proc = element(deviceNSpace(c), 3);
    if (!e && !(vmIsType(proc, VT_ARRAY) && objIsProcedure(proc))) e = E_typecheck;
    if (!e) {
        ColourRecord alt{};
        alt.family = c->family & ~uint32_t(FAM_DEVICEN | FAM_INDEXED);
        alt.space = element(deviceNSpace(c), 2);
        e = colourRangeTable(ctx, &alt, &f.range);
    }
    // The palette is made in the frame; the conversion after it.
    const bool palette = indexedHere && !paletteThere;
    if (!e && !palette && !indexedHere && f.m == 4 && c->allProcess) {
        // Nobody below objects (answers 10): the process colorants are picked by name.
        ColourRecord* colour = c;
        if (devForwardControl(ctx, 51, &colour, sizeof colour, node->next) == VM_NOTHANDLED) {
            e = processPick(ctx, &f);
            if (!e) {
                devRemoveNode(ctx, node);
                const int r = frontForward(ctx, &f);
                dropForeignTable(ctx, &f);
                frontFree(ctx, &f);
                return r;
            }
        }
    }
    // The transform's own function, evaluated as it is.
    if (!e && !palette && tintNativeFunction(ctx, proc, f.n, f.m, true)) {
        e = makeTable(ctx, &f, DN_NATIVE);
        if (!e) {
            devRemoveNode(ctx, node);
            const int r = frontForward(ctx, &f);
            dropForeignTable(ctx, &f);
            frontFree(ctx, &f);
            return r;
        }
    }
    VmFrame* frame = nullptr;
    if (!e) {
        frame = vmPushFrameNamed(ctx, frontDn2baseStep, frontControl, 0, SN_at_image, sizeof(FrontDn2BaseState));
        if (vmFrameFailed(frame)) e = vmFrameCode(frame);
    }
    if (e) {
        dropForeignTable(ctx, &f);
        frontFree(ctx, &f);
        devRemoveNode(ctx, node);
        return e;
    }
    objAddRef(proc);
    f.proc = proc;
    f.state = palette ? 0 : 1;
    *vmFrameDataAs<FrontDn2BaseState>(frame) = f;
    devRemoveNode(ctx, node);
    return VM_PUSHED;
}

constexpr auto frontDn2baseImageBegin = convFrontImageBegin<frontStart>;
constexpr auto frontDn2baseLinearBlend = convFrontLinearBlend<frontStart>;
constexpr auto frontDn2baseRadialBlend = convFrontRadialBlend<frontStart>;
// Only a shading pattern brings a colour of its own to prepare.
constexpr auto frontDn2baseSetColourSpace = convFrontSetColourSpace<frontStart, FAM_DEVICEN>;

DeviceDescriptor makeFront() {
    DeviceDescriptor d{};
    d.name = "@frontdn2base";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = frontDn2baseImageBegin;
    d.open = dn2baseOpen;
    d.close = closeNothing;
    d.setColourSpace = frontDn2baseSetColourSpace;
    d.linearBlend = frontDn2baseLinearBlend;
    d.radialBlend = frontDn2baseRadialBlend;
    return d;
}

// --- The plain device -----------------------------------------------------------------------

// The previous colour converted: its inputs and outputs.
struct DnLast {
    float in[32];
    uint16_t out[32];
    bool have;
};

struct Dn2BaseState {
    ColourRecord converted;  // counted
    ParamEntry* entry;       // counted
    const TintConversion* tint;
    int32_t n, m, bits, width;
    bool decoded;
    float decode[64];        // (minimum, span) per colorant
    DevRowSlices rows;       // converted rows, per image slot
    DnLast last;             // the previous colour (rows on the interpreter's thread)
    FuncRecord* function;    // DN_NATIVE: the transform's function (counted)
    VmContext* ctx;
    // An Indexed image: its palette converted once, count then entries of m
    // components at the image's depth; and the index decode and its top.
    uint8_t* palette;
    int32_t hival;
    bool indexDecoded;
    float indexDecode[2];
};

Dn2BaseState* plainOf(DeviceNode* n) { return static_cast<Dn2BaseState*>(n->priv); }

void plainFree(VmContext* ctx, DeviceNode* node) {
    if (Dn2BaseState* s = plainOf(node)) {
        colourRelease(ctx, &s->converted);
        if (s->entry) objRelease(ctx, vmVal(s->entry));
        if (s->function) objRelease(ctx, vmVal(s->function));
        memFree(ctx, s->palette);
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s);
    }
    node->priv = nullptr;
}

int plainSetup(VmContext* ctx, DeviceNode* node, const ColourRecord* colour, Dn2BaseState** out) {
    *out = nullptr;
    // One image (or blend) a node: a state already set up is not taken again.
    if (node->priv && plainOf(node)->entry) return E_undefined;
    ParamEntry* entry;
    const TintConversion* t = slotTable(gsCurrent(ctx), &entry);
    if (!t || !(colour->family & FAM_DEVICEN) || t->n != colour->colorantCount ||
        t->m != int(colour->family & FAM_COUNT))
        return E_undefined;
    // A native conversion evaluates the space's own function, as compiled now.
    FuncRecord* function = nullptr;
    if (t->kind == DN_NATIVE &&
        !(function = tintNativeFunction(ctx, element(deviceNSpace(colour), 3), t->n, t->m, false)))
        return E_undefined;
    if (!node->priv)
        if (int e = dn2baseOpen(ctx, node)) return e;
    Dn2BaseState* s = plainOf(node);
    s->ctx = ctx;
    if (function) {
        objAddRef(vmVal(function));
        s->function = function;
    }
    if (int e = makeConverted(ctx, colour, &s->converted)) {
        s->converted = ColourRecord{};
        return e;
    }
    objAddRef(vmVal(entry));
    s->entry = entry;
    s->tint = t;
    s->n = t->n;
    s->m = t->m;
    *out = s;
    return 0;
}

// Multilinear interpolation between the corner samples. Inputs at 0 or 1
// fix their bit, so only the corners around the inputs in between are visited.
void cornersAt(const TintConversion* t, const float* in, float* out) {
    const int n = t->n, m = t->m;
    const uint8_t* corners = dnCorners(t);
    for (int k = 0; k < m; ++k) out[k] = 0;
    uint32_t base = 0;
    int active[32], a = 0;
    for (int i = 0; i < n; ++i) {
        if (in[i] >= 1)
            base |= uint32_t(1) << i;
        else if (in[i] > 0)
            active[a++] = i;
    }
    const uint32_t count = uint32_t(1) << a;
    for (uint32_t sub = 0; sub < count; ++sub) {
        uint32_t j = base;
        float w = 1;
        for (int q = 0; q < a; ++q) {
            const int i = active[q];
            if ((sub >> q) & 1) {
                j |= uint32_t(1) << i;
                w *= in[i];
            } else {
                w *= 1 - in[i];
            }
        }
        for (int k = 0; k < m; ++k) out[k] += w * float(corners[size_t(j) * size_t(m) + size_t(k)]) / 255.0f;
    }
}

// One colour of n inputs in 0..max (samples) to m outputs in 0..max: 0, or
// the error of a native function.
int convertOne(Dn2BaseState* s, DnLast* last, const uint32_t* in, uint32_t max, uint16_t* out) {
    const TintConversion* t = s->tint;
    auto unit = [&](int i) {
        double v = double(in[i]) / max;
        if (s->decoded) v = v * s->decode[2 * i + 1] + s->decode[2 * i];
        return v < 0 ? 0.0 : v > 1 ? 1.0 : v;
    };
    if (t->kind == DN_SELECT || t->kind == DN_PICK) {
        const int32_t* index = dnIndices(t);
        for (int k = 0; k < s->m; ++k) {
            const int32_t i = index[k];
            if (i < 0 || i >= s->n)
                out[k] = 0;
            else
                out[k] = s->decoded ? uint16_t(std::floor(unit(i) * max + 0.5)) : uint16_t(in[i]);
        }
        return 0;
    }
    float x[32], y[32];
    for (int i = 0; i < s->n; ++i) x[i] = float(unit(i));
    if (last->have && std::memcmp(x, last->in, sizeof(float) * size_t(s->n)) == 0) {
        std::memcpy(out, last->out, 2 * size_t(s->m));
        return 0;
    }
    if (t->kind == DN_NATIVE) {
        // The function clips to its Domain and Range; its outputs are the
        // alternate's components, over the range that goes down as the Decode.
        float work[32];
        std::memcpy(work, x, sizeof(float) * size_t(s->n));
        FuncArgs a{work, y};
        if (int e = funcEvaluate(s->ctx, s->function, &a)) return e;
        if (const float* range = dnRange(t))
            for (int k = 0; k < s->m; ++k)
                y[k] = range[2 * k + 1] > 0 ? (y[k] - range[2 * k]) / range[2 * k + 1] : 0.0f;
    } else {
        cornersAt(t, x, y);
    }
    for (int k = 0; k < s->m; ++k) {
        const double v = !(y[k] > 0) ? 0 : y[k] > 1 ? 1 : y[k];
        out[k] = uint16_t(std::floor(v * max + 0.5));
    }
    std::memcpy(last->in, x, sizeof(float) * size_t(s->n));
    std::memcpy(last->out, out, 2 * size_t(s->m));
    last->have = true;
    return 0;
}

// The palette's entries (n 8-bit tints each) to m components at the
// image's depth, count in front: selections and picks copy by index (16-bit
// components are the bytes widened), the others evaluate the tints as
// s / 255 and quantise over the range. 0, 226 or a native function's error.
int dn2baseConvertEntries(VmContext* ctx, Dn2BaseState* s, const uint8_t* entries, int32_t count) {
    const int64_t bytes = s->bits / 8;
    const int64_t size = convSize(convSize(count, s->m, INT32_MAX), bytes, INT32_MAX);
    if (size < 0) return E_VMerror;
    s->palette = static_cast<uint8_t*>(memAlloc(ctx, size_t(4 + size)));
    if (!s->palette) return E_VMerror;
    std::memcpy(s->palette, &count, 4);
    uint8_t* out = s->palette + 4;
    // The tints of an entry are not the image's samples: no Decode applies.
    const bool decoded = s->decoded;
    s->decoded = false;
    DnLast last{};
    const uint32_t max = s->bits == 16 ? 65535 : 255;
    int e = 0;
    for (int32_t k = 0; !e && k < count; ++k) {
        uint32_t in[32];
        uint16_t o[32];
        for (int i = 0; i < s->n; ++i) in[i] = uint32_t(entries[size_t(k) * size_t(s->n) + size_t(i)]) * (max / 255);
        if ((e = convertOne(s, &last, in, max, o))) break;
        for (int j = 0; j < s->m; ++j) {
            if (s->bits == 16)
                std::memcpy(out + 2 * (size_t(k) * size_t(s->m) + size_t(j)), &o[j], 2);
            else
                out[size_t(k) * size_t(s->m) + size_t(j)] = uint8_t(o[j]);
        }
    }
    s->decoded = decoded;
    return e;
}

// The palette entry an index sample names: through the image's Decode,
// rounded, within 0..hival.
int32_t paletteIndex(const Dn2BaseState* s, uint32_t sample) {
    double k = sample;
    if (s->indexDecoded) {
        const double max = s->bits == 16 ? 65535.0 : 255.0;
        const double v = double(sample) * double(s->indexDecode[1]) / max + double(s->indexDecode[0]);
        k = v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5);
    }
    return k < 0 ? 0 : k > s->hival ? s->hival : int32_t(k);
}

void describe(Dn2BaseState* s, ImageRecord* r) {
    r->colour = &s->converted;
    r->bitsPerComponent = s->bits;
    r->components = s->m;
    // A selection or a pick hands the tints down as they are: they are the
    // alternate's components themselves, not fractions of its range.
    static const float kUnit[64] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                    0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                    0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    const TintConversion* t = s->tint;
    const float* range = dnRange(t);
    r->decode = range && (t->kind == DN_SELECT || t->kind == DN_PICK) ? kUnit : range;
    r->lookup = nullptr;
}

int dn2baseImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    if (!image->colour) return E_undefined;
    if (image->bitsPerComponent != 8 && image->bitsPerComponent != 16) return E_rangecheck;
    // An Indexed image needs its palette prepared in slot 1.
    const bool indexed = (image->colour->family & FAM_INDEXED) != 0;
    int32_t count = 0, components = 0;
    const uint8_t* entries = indexed ? colourPreparedPalette(ctx, image->colour, &count, &components) : nullptr;
    if (indexed && (!entries || components != image->colour->colorantCount)) return E_undefined;
    // Overprint simulation: the channels the colour leaves alone go with it.
    if (upBool(ctx, UPB_SimulateOverprint)) image->colour->family |= devOverprintChannelMask(ctx, image->colour, 1);
    Dn2BaseState* s;
    if (int e = plainSetup(ctx, node, image->colour, &s)) return e;
    if (int e = convAnnounceOverprint(ctx, image->colour, &s->converted, node->next)) {
        plainFree(ctx, node);
        return e;
    }
    s->bits = image->bitsPerComponent;
    s->width = image->width[0] ? image->width[0] : image->width[1];
    if (indexed) {
        // One index a sample; its Decode picks the entry.
        if (image->decode) {
            s->indexDecoded = true;
            std::memcpy(s->indexDecode, image->decode, sizeof s->indexDecode);
        }
        s->hival = count - 1;
        if (int e = dn2baseConvertEntries(ctx, s, entries, count)) {
            plainFree(ctx, node);
            return e;
        }
    } else if (image->decode) {
        s->decoded = true;
        std::memcpy(s->decode, image->decode, sizeof(float) * 2 * size_t(s->n));
    }
    const int64_t outRow = convSize(int64_t(s->width) * (s->bits / 8), s->m, INT32_MAX);
    if (outRow < 0 || devSlicesReserve(ctx, &s->rows, outRow)) {
        plainFree(ctx, node);
        return E_VMerror;
    }
    const ImageRecord saved = *image;
    if (int r = convPushImageStep(ctx, image, &saved, node, convImageStep, convImageCleanup); r != VM_PUSHED) {
        plainFree(ctx, node);
        return r;
    }
    describe(s, image);
    return VM_PUSHED;
}

int dn2baseImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Dn2BaseState* s = plainOf(node);
    if (!s || !s->entry) return E_undefined;
    ImageRecord converted = *image;
    describe(s, &converted);
    if (!image->data || image->rowBytes <= 0 || image->rowCount <= 0 || s->width <= 0) {
        converted.data = nullptr;
        return devForwardImageData(ctx, &converted, node->next);
    }
    const int64_t bytes = s->bits / 8;
    const int64_t have = int64_t(image->rowBytes) / (bytes * (s->palette ? 1 : s->n));
    const int64_t samples = have < s->width ? have : s->width;
    const int64_t outRow = convSize(int64_t(s->width) * bytes, s->m, INT32_MAX);
    const int64_t total = outRow < 0 ? -1 : convSize(outRow, image->rowCount, INT32_MAX);
    if (total < 0) return E_VMerror;
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, total);
    if (!rows) return E_VMerror;
    std::memset(rows, 0, size_t(total));
    const uint32_t max = s->bits == 16 ? 65535 : 255;
    // Rows on the image slots convert beside each other: each its own previous colour.
    DnLast own{};
    DnLast* last = devOnImageSlot(ctx, image) ? &own : &s->last;
    // Indices expand through the converted palette.
    const size_t entry = size_t(bytes) * size_t(s->m);
    for (int32_t row = 0; s->palette && row < image->rowCount; ++row) {
        const uint8_t* in = image->data + size_t(row) * size_t(image->rowBytes);
        uint8_t* out = rows + size_t(row) * size_t(outRow);
        for (int64_t x = 0; x < samples; ++x) {
            uint32_t v = in[x];
            if (s->bits == 16) {
                uint16_t w;
                std::memcpy(&w, in + 2 * x, 2);
                v = w;
            }
            std::memcpy(out + size_t(x) * entry, s->palette + 4 + size_t(paletteIndex(s, v)) * entry, entry);
        }
    }
    for (int32_t row = 0; !s->palette && row < image->rowCount; ++row) {
        const uint8_t* in = image->data + size_t(row) * size_t(image->rowBytes);
        uint8_t* out = rows + size_t(row) * size_t(outRow);
        for (int64_t x = 0; x < samples; ++x) {
            uint32_t v[32];
            uint16_t o[32];
            for (int i = 0; i < s->n; ++i) {
                if (s->bits == 16) {
                    uint16_t w;
                    std::memcpy(&w, in + 2 * (size_t(x) * size_t(s->n) + size_t(i)), 2);
                    v[i] = w;
                } else {
                    v[i] = in[size_t(x) * size_t(s->n) + size_t(i)];
                }
            }
            if (int e = convertOne(s, last, v, max, o)) return e;
            for (int k = 0; k < s->m; ++k) {
                if (s->bits == 16)
                    std::memcpy(out + 2 * (size_t(x) * size_t(s->m) + size_t(k)), &o[k], 2);
                else
                    out[size_t(x) * size_t(s->m) + size_t(k)] = uint8_t(o[k]);
            }
        }
    }
    converted.data = rows;
    converted.rowBytes = int32_t(outRow);
    return devForwardImageData(ctx, &converted, node->next);
}

int dn2baseImageEnd(VmContext* ctx, DeviceNode* node) {
    const int r = plainOf(node) && plainOf(node)->entry ? devForwardImageEnd(ctx, node->next) : 0;
    devRemoveNode(ctx, node);
    return r;
}

int dn2baseOpen(VmContext* ctx, DeviceNode* node) {
    if (node->priv) return 0;
    node->priv = memAllocZero(ctx, sizeof(Dn2BaseState));
    return node->priv ? 0 : E_VMerror;
}

int dn2baseClose(VmContext* ctx, DeviceNode* node) {
    plainFree(ctx, node);
    return 0;
}

// Blend colours of n tints to m alternate components (bytes), forwarded; the converter goes.
int plainBlend(VmContext* ctx, bool radial, const void* data, int count, int format, ColourRecord* colour, int pad,
               const void* geometry, int bits, int a, int b, int64_t c, DeviceNode* node) {
    Dn2BaseState* s;
    int e = plainSetup(ctx, node, colour, &s);
    uint8_t* out = nullptr;
    if (!e) {
        const uint8_t* tints = nullptr;
        uint8_t* owned = nullptr;
        e = convBlendBytes(ctx, data, count, format, s->n, 255.0f, pad, &tints, &owned);
        const int64_t bytes = e ? 0 : convSize(count, s->m, INT32_MAX);
        if (!e && bytes < 0) e = E_VMerror;
        if (!e) out = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes ? bytes : 1)));
        if (!e && !out) e = E_VMerror;
        for (int k = 0; !e && k < count; ++k) {
            uint32_t v[32];
            uint16_t o[32];
            for (int i = 0; i < s->n; ++i) v[i] = tints[size_t(k) * size_t(s->n) + size_t(i)];
            if ((e = convertOne(s, &s->last, v, 255, o))) break;
            for (int j = 0; j < s->m; ++j) out[size_t(k) * size_t(s->m) + size_t(j)] = uint8_t(o[j]);
        }
        if (!e)
            e = radial ? devForwardRadialBlend(ctx, out, count, 8, &s->converted, pad, geometry, a, b, c, node->next)
                       : devForwardLinearBlend(ctx, out, count, 8, &s->converted, pad, geometry, bits, node->next);
        memFree(ctx, owned);
    }
    memFree(ctx, out);
    devRemoveNode(ctx, node);
    return e;
}

int plainLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    return plainBlend(ctx, false, data, count, format, colour, pad, geometry, bits, 0, 0, 0, node);
}

int plainRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return plainBlend(ctx, true, data, count, format, colour, pad, geometry, 0, a, b, c, node);
}

DeviceDescriptor makePlain() {
    DeviceDescriptor d{};
    d.name = "@dn2base";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = dn2baseImageBegin;
    d.imageData = dn2baseImageData;
    d.imageEnd = dn2baseImageEnd;
    d.open = dn2baseOpen;
    d.close = dn2baseClose;
    d.linearBlend = plainLinearBlend;
    d.radialBlend = plainRadialBlend;
    return d;
}

}  // namespace

const DeviceDescriptor kDevFrontDn2Base = makeFront();
const DeviceDescriptor kDevDn2Base = makePlain();
