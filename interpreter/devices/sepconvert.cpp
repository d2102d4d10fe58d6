// The Separation converters. "@frontsep2base" samples the tint transform
// into the tint table (slot 0 of the parameter block, once per space) and
// hands the operation to "@sep2base", which maps tints through the table
// into the alternate space or, when the device renders the colorant itself,
// only applies the Decode. Also the preparation's two Separation tests.
#include <cmath>
#include <cstring>

#include "colourops.h"
#include "convproto.h"
#include "devprivate.h"
#include "sepconvert.h"
#include "sepsamples.h"

namespace {

constexpr int kSlot = 0;

VmValue element(VmValue a, int i) {
    if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length <= i) return VM_NULL;
    return objArrayGet(vmArr(a), i);
}

// The Separation array of a colour (under an Indexed space not yet converted, its base).
VmValue sepArray(const ColourRecord* c) {
    if ((c->family & FAM_INDEXED) && !(c->conversionMarks & FAM_INDEXED)) return element(c->space, 1);
    return c->space;
}

VmValue colorantOf(const ColourRecord* c) {
    if (c->colorantName != VM_NULL && c->colorantName) return c->colorantName;
    return element(sepArray(c), 1);
}

int alternateComponents(const ColourRecord* c) { return int(c->family & FAM_COUNT); }

SepTintTable* slotTable(GsState* gs, ParamEntry** entry) {
    *entry = nullptr;
    ParamBlock* b = gs->params;
    if (!b || !(b->mask & (1u << kSlot)) || !b->entries[kSlot]) return nullptr;
    ParamEntry* e = gsParamEntry(b, kSlot);
    if (e->size < int32_t(sizeof(SepTintTable))) return nullptr;
    auto* t = reinterpret_cast<SepTintTable*>(e->data);
    if (t->components < 1 || t->components > 4 || sepTableBytes(t->components) > e->size) return nullptr;
    *entry = e;
    return t;
}

}  // namespace

int sepNeedsConversion(VmContext* ctx, ColourRecord* c) {
    const VmValue name = colorantOf(c);
    if (!colourIsProcessColorant(ctx, name, c->family) && !colourDeviceHasColorant(ctx, name, c->family)) return 1;
    // A device may still ask for a colorant it could render to be converted.
    int32_t ask = 0;
    devForwardControl(ctx, 0x14024, &ask, sizeof ask, devHead(ctx));
    return ask != 0 ? 1 : 0;
}

int sepImageNeedsDevice(VmContext* ctx, ImageRecord* r) {
    const ColourRecord* c = r->colour;
    if (!c || !(c->family & (FAM_SEPARATION | FAM_STDTINT)) || (c->conversionMarks & (FAM_SEPARATION | FAM_STDTINT)))
        return 0;
    if (r->decode) return 1;
    if (r->bitsPerComponent == 1 && r->width[1] > 0 && r->rows[1] > 0) return 1;
    return sepNeedsConversion(ctx, r->colour);
}

namespace {

// --- The front device ---------------------------------------------------------------------

struct Front {
    ConvPending p;
    ParamEntry* entry;  // the table once stored, counted
    CieRange* range;
    int32_t c, index, state;
    int64_t depth;
    VmValue proc;
    bool own;
    // The samples, stored into the slot whole once the last is taken: a
    // transform that fails leaves no half-made table for later images.
    float values[4][kSepTableEntries];
};

void frontFree(VmContext* ctx, Front* f) {
    if (f->entry) objRelease(ctx, vmVal(f->entry));
    f->entry = nullptr;
    objRelease(ctx, f->proc);
    f->proc = VM_NULL;
    memFree(ctx, f->range);
    f->range = nullptr;
    convPendingRelease(ctx, &f->p);
}

void dropForeignTable(VmContext* ctx, Front* f) {
    if (f->own) return;
    ParamBlock* b = gsCurrent(ctx)->params;
    if (!b || !f->entry || b->entries[kSlot] != &f->entry->h) return;
    b->entries[kSlot] = nullptr;
    b->mask &= ~(1u << kSlot);
    objRelease(ctx, vmVal(f->entry));
}

int frontForward(VmContext* ctx, Front* f) {
    if (f->p.op == CONV_SPACE) return devForwardSetColourSpace(ctx, f->p.change, f->p.space, f->p.node);
    return convHandToPlain(ctx, &f->p, "@sep2base");
}

// The graphics state's parameter block made its own before the table goes
// in: a copy when it is shared or the colour is DeviceN (with a slot per
// colorant), else a new serial, so that what keeps the block by its serial
// sees the change.
int makePrivateParams(VmContext* ctx, const ColourRecord* colour) {
    GsState* gs = gsCurrent(ctx);
    ParamBlock* b = gs->params;
    const bool deviceN = (colour->family & FAM_DEVICEN) != 0;
    if (!b) {
        b = gsNewParamBlock(ctx, 0);
        if (!b) return E_VMerror;
        gs->params = b;
    } else if (b->refs > 1 || deviceN) {
        ParamBlock* c = gsCopyParamBlock(ctx, b, deviceN ? colour->colorantCount : 0);
        if (!c) return E_VMerror;
        gsReleaseParamBlock(ctx, b);
        gs->params = b = c;
    } else {
        gsParamBlockNewSerial(ctx, b);
    }
    gs->sp.paramSerial = b->serial;
    return 0;
}

// The table block with its header; the entries come from the transform.
int makeTable(VmContext* ctx, Front* f) {
    GsState* gs = gsCurrent(ctx);
    if (int e = makePrivateParams(ctx, f->p.colour)) return e;
    if (!gsSetParamCache(ctx, kSlot, int(sepTableBytes(f->c)), f->own)) return E_VMerror;
    gs->params->keep = 1;
    ParamEntry* e = gsParamEntry(gs->params, kSlot);
    auto* t = reinterpret_cast<SepTintTable*>(e->data);
    t->start = -1.0f / float(kSepSamples - 1);
    t->step = 1.0f / float(kSepSamples - 1);
    t->count = kSepTableEntries;
    t->components = f->c;
    int32_t at = int32_t(sizeof(SepTintTable));
    t->rangeSize = f->range ? 8 * f->c : 0;
    t->rangeOffset = f->range ? at : 0;
    if (f->range) std::memcpy(e->data + at, f->range, size_t(t->rangeSize));
    at += 8 * f->c;
    for (int i = 0; i < 4; ++i) t->arrays[i] = 0;
    for (int i = 0; i < f->c; ++i, at += 4 * kSepTableEntries) t->arrays[i] = at;
    objAddRef(vmVal(e));
    f->entry = e;
    return 0;
}

VmValue frontSep2baseStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    Front* f = vmFrameDataAs<Front>(frame);
    for (;;) {
        switch (f->state) {
        case 1: {
            double t = double(f->index - 1) / double(kSepSamples - 1);
            t = t < 0 ? 0 : t > 1 ? 1 : t;
            VmReal* v = vmNewReal(ctx, float(t));
            if (!v) return VmValue(E_VMerror);
            f->depth = vmStackCount(ctx);
            if (int e = vmPush(ctx, vmVal(v))) {
                objRelease(ctx, vmVal(v));
                return VmValue(e);
            }
            f->state = 2;
            return f->proc;
        }
        case 2: {
            if (vmStackCount(ctx) - f->depth < f->c) return VmValue(E_stackunderflow);
            float out[4];
            if (int e = objStackToFloats(ctx, ctx->top - (f->c - 1), out, f->c)) return VmValue(e);
            vmPop(ctx, f->c);
            for (int i = 0; i < f->c; ++i) {
                const float lo = f->range ? f->range[i].min : 0.0f;
                const float hi = f->range ? f->range[i].min + f->range[i].max : 1.0f;
                float v = out[i];
                v = !(v >= lo) ? lo : v > hi ? hi : v;
                f->values[i][f->index] = v;
            }
            if (++f->index < kSepTableEntries) {
                f->state = 1;
                continue;
            }
            // Every tint sampled: the table goes into the state's own block.
            if (int e = makeTable(ctx, f)) return VmValue(e);
            auto* t = reinterpret_cast<SepTintTable*>(f->entry->data);
            for (int i = 0; i < f->c; ++i)
                std::memcpy(const_cast<float*>(sepTableArray(t, i)), f->values[i], sizeof f->values[i]);
            f->state = 3;
            continue;
        }
        case 3: {
            f->state = 4;
            const int r = frontForward(ctx, f);
            if (r == VM_PUSHED) return VM_PUSHED;
            return r == VM_NOTHANDLED ? 0 : VmValue(r);
        }
        default: return 0;
        }
    }
}

int frontSep2baseCleanup(VmFrame* frame, int code) {
    if (code == 2) return 1;
    Front* f = vmFrameDataAs<Front>(frame);
    if (f->state != 0) {
        dropForeignTable(frame->ctx, f);
        frontFree(frame->ctx, f);
        f->state = 0;
    }
    return 1;
}

// The table there already (or none needed): its range field says whether
// this colour has a range table.
void markTableRange(VmContext* ctx, const Front* f) {
    ParamEntry* present = nullptr;
    SepTintTable* t = slotTable(gsCurrent(ctx), &present);
    if (!t) return;
    if (f->range && 8 * t->components <= present->size - int32_t(sizeof(SepTintTable))) {
        t->rangeOffset = int32_t(sizeof(SepTintTable));
        t->rangeSize = 8 * t->components;
        std::memcpy(present->data + t->rangeOffset, f->range, size_t(t->rangeSize));
    } else {
        t->rangeOffset = 0;
        t->rangeSize = 0;
    }
}

int frontStart(VmContext* ctx, ConvPending* p) {
    DeviceNode* node = p->node;
    // The record the device's open made (zeroed), else one of its own.
    auto* f = static_cast<Front*>(node->priv);
    node->priv = nullptr;
    if (!f) f = static_cast<Front*>(memAllocZero(ctx, sizeof(Front)));
    if (!f) {
        convPendingRelease(ctx, p);
        devRemoveNode(ctx, node);
        return E_VMerror;
    }
    f->p = *p;
    f->proc = VM_NULL;
    GsState* gs = gsCurrent(ctx);
    f->own = convOwnSpace(ctx, p->colour);
    ParamEntry* present = nullptr;
    const bool convert = sepNeedsConversion(ctx, p->colour) != 0;
    int e = 0;
    if (convert) {
        f->c = alternateComponents(p->colour);
        if (f->c != 1 && f->c != 3 && f->c != 4) e = E_rangecheck;
    }
    if (!e) {
        // The alternate's range: a record of the alternate space alone.
        ColourRecord alt{};
        alt.family = p->colour->family & ~uint32_t(FAM_SEPARATION | FAM_STDTINT | FAM_INDEXED);
        alt.space = element(sepArray(p->colour), 2);
        e = colourRangeTable(ctx, &alt, &f->range);
    }
    const bool sample = convert && !(f->own && slotTable(gs, &present) &&
                                     reinterpret_cast<SepTintTable*>(present->data)->components == f->c);
    const VmValue proc = sample ? element(sepArray(p->colour), 3) : VM_NULL;
    if (!e && sample && !(vmIsType(proc, VT_ARRAY) && objIsProcedure(proc))) e = E_typecheck;
    VmFrame* frame = nullptr;
    if (!e) {
        const int name = p->op == CONV_SPACE ? SN_at_pattern : p->op == CONV_IMAGE ? SN_at_image : SN_at_blend;
        frame = vmPushFrameNamed(ctx, frontSep2baseStep, frontSep2baseCleanup, 0, name, sizeof(Front));
        if (vmFrameFailed(frame)) e = vmFrameCode(frame);
    }
    if (e) {
        dropForeignTable(ctx, f);
        frontFree(ctx, f);
        memFree(ctx, f);
        devRemoveNode(ctx, node);
        return e;
    }
    if (sample) {
        objAddRef(proc);
        f->proc = proc;
        f->state = 1;
    } else {
        if (f->own) markTableRange(ctx, f);
        f->state = 3;
    }
    std::memcpy(vmFrameDataAs<Front>(frame), f, sizeof(Front));
    memFree(ctx, f);
    devRemoveNode(ctx, node);
    return VM_PUSHED;
}

constexpr auto frontSep2baseImageBegin = convFrontImageBegin<frontStart>;
constexpr auto frontSep2baseLinearBlend = convFrontLinearBlend<frontStart>;
constexpr auto frontSep2baseRadialBlend = convFrontRadialBlend<frontStart>;
// Only a shading pattern brings a colour of its own to prepare.
constexpr auto frontSep2baseSetColourSpace = convFrontSetColourSpace<frontStart, (FAM_SEPARATION | FAM_STDTINT)>;

int sep2baseOpen(VmContext* ctx, DeviceNode* node);
int frontSep2baseClose(VmContext*, DeviceNode*) { return 0; }

DeviceDescriptor makeFront() {
    DeviceDescriptor d{};
    d.name = "@frontsep2base";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = frontSep2baseImageBegin;
    d.setColourSpace = frontSep2baseSetColourSpace;
    d.linearBlend = frontSep2baseLinearBlend;
    d.radialBlend = frontSep2baseRadialBlend;
    d.open = sep2baseOpen;
    d.close = frontSep2baseClose;
    return d;
}

// --- The plain device -----------------------------------------------------------------------

struct Plain {
    ColourRecord converted;  // counted
    ParamEntry* entry;       // the tint table, counted (converting only)
    SepConverter converter;
    SepRun run;              // the fields that stay for the image
    int32_t inBits, outBits, outComps, width;
    uint8_t* cache;          // 8-bit input: the output of every byte
    DevRowSlices rows;       // converted rows, per image slot
    uint8_t* lookup;         // the converted palette, or none
    ConvSlotColours slotColours;
    bool busy;               // an operation is passing through
};

// The state both devices' open makes, zeroed: the front device takes it as
// its step state, the plain one converts with it.
constexpr size_t kStateBytes = sizeof(Plain) > sizeof(Front) ? sizeof(Plain) : sizeof(Front);

Plain* plainOf(DeviceNode* n) { return static_cast<Plain*>(n->priv); }

int sep2baseOpen(VmContext* ctx, DeviceNode* node) {
    node->priv = memAllocZero(ctx, kStateBytes);
    return node->priv ? 0 : E_VMerror;
}

void plainFree(VmContext* ctx, DeviceNode* node) {
    if (Plain* s = plainOf(node)) {
        if (s->busy) colourRelease(ctx, &s->converted);
        if (s->entry) objRelease(ctx, vmVal(s->entry));
        memFree(ctx, s->cache);
        devSlicesFree(ctx, &s->rows);
        memFree(ctx, s->lookup);
        convSlotColoursFree(ctx, &s->slotColours);
        memFree(ctx, s);
    }
    node->priv = nullptr;
}

// The state for one operation. Converting needs the table of slot 0 (undefined without it).
int plainSetup(VmContext* ctx, DeviceNode* node, ColourRecord* colour, bool convert, Plain** out) {
    *out = nullptr;
    // One operation at a time passes through.
    if (plainOf(node) && plainOf(node)->busy) return E_undefined;
    SepTintTable* t = nullptr;
    ParamEntry* entry = nullptr;
    if (convert) {
        t = slotTable(gsCurrent(ctx), &entry);
        if (!t || t->components != alternateComponents(colour)) return E_undefined;
    }
    auto* s = plainOf(node);
    if (!s) s = static_cast<Plain*>(memAllocZero(ctx, kStateBytes));
    if (!s) return E_VMerror;
    node->priv = s;
    if (int e = colourCopy(ctx, &s->converted, 0, colour)) {
        s->converted = ColourRecord{};
        return e;
    }
    s->busy = true;
    if (convert) {
        const VmValue alt = element(sepArray(colour), 2);
        objAddRef(alt);
        objRelease(ctx, s->converted.space);
        s->converted.space = alt;
        s->converted.family &= ~uint32_t(FAM_SEPARATION | FAM_STDTINT | FAM_INDEXED);
        s->converted.conversionMarks |= FAM_SEPARATION | FAM_STDTINT;
        objAddRef(vmVal(entry));
        s->entry = entry;
        s->outComps = t->components;
        s->run.table = t;
        s->run.range = sepTableRange(t);
    } else {
        s->outComps = 1;
    }
    s->run.d0 = 0;
    s->run.d1 = 1;
    s->run.span = 1;
    node->priv = s;
    *out = s;
    return 0;
}

void describe(Plain* s, ImageRecord* r) {
    r->colour = &s->converted;
    r->bitsPerComponent = s->outBits;
    r->components = s->outComps;
    r->decode = s->run.range;
    r->lookup = s->lookup;
}

// A palette's entries are tint bytes, converted as one row. The 8-bit cache
// serves them when the image's Decode is the identity: a Decode maps the
// image's samples, not the tints its palette holds.
// The begin step: forwards from the node below; not taken there, the image is marked declined.
VmValue sep2baseImageStep(VmFrame* f) { return convImageStep(f); }
// Dropped before the step ended: the caller's record back, the device out.
int sep2baseImageCleanup(VmFrame* f, int code) { return convImageCleanup(f, code); }

int sep2baseConvertLookup(VmContext* ctx, const uint8_t* entries, uint8_t* out, int32_t count, void* data) {
    auto* s = static_cast<Plain*>(data);
    const size_t sampleBytes = size_t(s->outComps) * size_t(s->outBits / 8);
    if (s->cache && s->run.d0 == 0 && s->run.span == 1) {
        for (int32_t i = 0; i < count; ++i) std::memcpy(out + size_t(i) * sampleBytes, s->cache + entries[i] * sampleBytes, sampleBytes);
        return 0;
    }
    SepRun r = s->run;
    r.d0 = 0;
    r.d1 = 1;
    r.span = 1;
    r.source = entries;
    r.destination = out;
    r.first = 0;
    r.end = count;
    r.converter = sepChooseConverter(8, s->outBits, s->entry ? s->outComps : 0, r.range != nullptr);
    sepRunConverter(ctx, &r);
    return 0;
}

int sep2baseImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    ColourRecord* colour = image->colour;
    if (!colour) return E_undefined;
    const int32_t b = image->bitsPerComponent;
    if (b != 1 && b != 8 && b != 16) return E_rangecheck;
    const bool convert = sepNeedsConversion(ctx, colour) != 0;
    if (!convert) colour->conversionMarks |= FAM_SEPARATION | FAM_STDTINT | 0x8000000u;
    Plain* s;
    if (int e = plainSetup(ctx, node, colour, convert, &s)) return e;
    s->inBits = b;
    s->outBits = devAcceptsDeepSamples(ctx, node->next) ? 16 : 8;
    s->width = image->width[0] ? image->width[0] : image->width[1];
    if (image->decode) {
        s->run.d0 = image->decode[0];
        s->run.span = image->decode[1];
        s->run.d1 = s->run.d0 + s->run.span;
    }
    s->converter = sepChooseConverter(b, s->outBits, convert ? s->outComps : 0, s->run.range != nullptr);
    s->run.converter = s->converter;
    if (!s->converter) {
        plainFree(ctx, node);
        return E_rangecheck;
    }
    const size_t sampleBytes = size_t(s->outComps) * size_t(s->outBits / 8);
    if (b == 8) {
        // Every byte converted once; without memory for it the rows are converted as they come.
        s->cache = static_cast<uint8_t*>(memAlloc(ctx, 256 * sampleBytes));
        if (s->cache) {
            uint8_t bytes[256];
            for (int i = 0; i < 256; ++i) bytes[i] = uint8_t(i);
            SepRun r = s->run;
            r.source = bytes;
            r.destination = s->cache;
            r.first = 0;
            r.end = 256;
            sepRunConverter(ctx, &r);
        }
    }
    if (image->lookup) {
        DevLookupConversion palette{image->lookup, nullptr, s->outComps, s->outBits, sep2baseConvertLookup, s};
        if (int e = devConvertLookup(ctx, &palette)) {
            memFree(ctx, palette.result);
            plainFree(ctx, node);
            return e;
        }
        s->lookup = palette.result;
    }
    const int64_t outRow = convSize(s->width, int64_t(sampleBytes), INT32_MAX);
    if (outRow < 0 || devSlicesReserve(ctx, &s->rows, outRow) || convSlotColoursReserve(ctx, &s->slotColours)) {
        plainFree(ctx, node);
        return E_VMerror;
    }
    const ImageRecord saved = *image;
    if (int r = convPushImageStep(ctx, image, &saved, node, sep2baseImageStep, sep2baseImageCleanup); r != VM_PUSHED) {
        plainFree(ctx, node);
        return r;
    }
    describe(s, image);
    return VM_PUSHED;
}

int sep2baseImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Plain* s = plainOf(node);
    if (!s) return E_undefined;
    ImageRecord converted = *image;
    describe(s, &converted);
    if (!image->data || image->rowBytes <= 0 || image->rowCount <= 0 || s->width <= 0) {
        converted.data = nullptr;
        return devForwardImageData(ctx, &converted, node->next);
    }
    const int64_t have = s->inBits == 1 ? int64_t(image->rowBytes) * 8 : int64_t(image->rowBytes) / (s->inBits / 8);
    const int32_t samples = int32_t(have < s->width ? have : s->width);
    const size_t sampleBytes = size_t(s->outComps) * size_t(s->outBits / 8);
    const int64_t outRow = convSize(s->width, int64_t(sampleBytes), INT32_MAX);
    const int64_t total = outRow < 0 ? -1 : convSize(outRow, image->rowCount, INT32_MAX);
    if (total < 0) return E_VMerror;
    uint8_t* rows = devSliceFor(ctx, &s->rows, image, total);
    if (!rows) return E_VMerror;
    std::memset(rows, 0, size_t(total));
    for (int32_t row = 0; row < image->rowCount; ++row) {
        const uint8_t* in = image->data + size_t(row) * size_t(image->rowBytes);
        uint8_t* out = rows + size_t(row) * size_t(outRow);
        if (s->cache) {
            for (int32_t i = 0; i < samples; ++i) std::memcpy(out + size_t(i) * sampleBytes, s->cache + in[i] * sampleBytes, sampleBytes);
        } else {
            SepRun r = s->run;
            r.source = in;
            r.destination = out;
            r.first = 0;
            r.end = samples;
            sepRunConverter(ctx, &r);
        }
    }
    image->colour->conversionMarks |= FAM_SEPARATION | FAM_STDTINT;
    converted.colour = convSlotColour(ctx, &s->slotColours, image, &s->converted);
    converted.data = rows;
    converted.rowBytes = int32_t(outRow);
    return devForwardImageData(ctx, &converted, node->next);
}

int sep2baseImageEnd(VmContext* ctx, DeviceNode* node) {
    const int r = plainOf(node) ? devForwardImageEnd(ctx, node->next) : 0;
    devRemoveNode(ctx, node);
    return r;
}

int sep2baseClose(VmContext* ctx, DeviceNode* node) {
    plainFree(ctx, node);
    return 0;
}

// The converted blend waits in this frame until the devices below are done
// with it: they may push frames of their own that read the colours later.
struct BlendStep {
    void* data;  // the converted colours, freed by the cleanup
    DeviceNode* node;
    const void* geometry;
    int32_t count, format, pad, bits, a, b;
    int64_t c;
    bool radial;
    int32_t state;
};

VmValue sep2baseBlendStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    auto* f = vmFrameDataAs<BlendStep>(frame);
    if (f->state != 0) return 0;
    f->state = 1;
    DeviceNode* node = f->node;
    ColourRecord* colour = &plainOf(node)->converted;
    const int r = f->radial ? devForwardRadialBlend(ctx, f->data, f->count, f->format, colour, f->pad, f->geometry,
                                                    f->a, f->b, f->c, node->next)
                            : devForwardLinearBlend(ctx, f->data, f->count, f->format, colour, f->pad, f->geometry,
                                                    f->bits, node->next);
    // Not taken below is no error of the frame.
    return r == VM_NOTHANDLED ? 0 : VmValue(r);
}

int sep2baseBlendCleanup(VmFrame* frame, int code) {
    if (code == 2) return 1;
    auto* f = vmFrameDataAs<BlendStep>(frame);
    VmContext* ctx = frame->ctx;
    memFree(ctx, f->data);
    f->data = nullptr;
    // Popped (its end, or an error's unwinding): the converter leaves; the
    // exec stack given up whole leaves the chain to its own release.
    if (f->node && code == 0) devRemoveNode(ctx, f->node);
    f->node = nullptr;
    return 1;
}

int sep2baseConvertBlend(VmContext* ctx, bool radial, const void* data, int count, int format, ColourRecord* colour,
                         int pad, const void* geometry, int bits, int a, int b, int64_t c, DeviceNode* node) {
    if (!sepNeedsConversion(ctx, colour)) {
        const int r = radial ? devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next)
                             : devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
        devRemoveNode(ctx, node);
        return r;
    }
    Plain* s;
    int e = plainSetup(ctx, node, colour, true, &s);
    if (e) {
        devRemoveNode(ctx, node);
        return e;
    }
    const int n = s->outComps;
    // The HSB forms are unpacked to byte tints first and go on as bytes.
    uint8_t* unpacked = nullptr;
    if (format >= 3 && format <= 6) {
        const uint8_t* tints = nullptr;
        e = convBlendBytes(ctx, data, count, format, 1, 255.0f, pad, &tints, &unpacked);
        data = tints;
        format = 8;
    }
    void* converted = nullptr;
    if (e) {
    } else if (format == 8) {
        // Byte tints through the table, without normalisation over the range.
        const int64_t bytes = convSize(count, n, INT32_MAX);
        auto* out = bytes < 0 ? nullptr : static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes ? bytes : 1)));
        if (!out || !data) {
            e = out ? E_rangecheck : E_VMerror;
            memFree(ctx, out);
        } else {
            SepRun r = s->run;
            r.range = nullptr;
            r.source = static_cast<const uint8_t*>(data);
            r.destination = out;
            r.first = 0;
            r.end = count;
            r.converter = sepChooseConverter(8, 8, n, false);
            sepRunConverter(ctx, &r);
            converted = out;
        }
    } else if (!data || count < 1) {
        e = E_rangecheck;
    } else {
        // The float form: a ramp between the alternate colours at its two ends.
        const auto* pair = static_cast<const float*>(data);
        const float t0 = pair[0];
        float t1 = pair[0] + float(count - 1) * pair[1];
        t1 = !(t1 >= 0) ? 0 : t1 > 1 ? 1 : t1;
        auto* ramp = static_cast<float*>(memAlloc(ctx, sizeof(float) * 2 * size_t(n)));
        if (!ramp) e = E_VMerror;
        for (int i = 0; ramp && i < n; ++i) {
            float p = sepTableValue(s->run.table, i, t0), q = sepTableValue(s->run.table, i, t1);
            if (s->run.range && s->run.range[2 * i + 1] != 0) {
                p = (p - s->run.range[2 * i]) / s->run.range[2 * i + 1];
                q = (q - s->run.range[2 * i]) / s->run.range[2 * i + 1];
            }
            ramp[2 * i] = p;
            ramp[2 * i + 1] = count > 1 ? (q - p) / float(count - 1) : 0.0f;
        }
        converted = ramp;
    }
    memFree(ctx, unpacked);
    VmFrame* frame = nullptr;
    if (!e) {
        frame = vmPushFrameNamed(ctx, sep2baseBlendStep, sep2baseBlendCleanup, 0, SN_at_image, sizeof(BlendStep));
        if (vmFrameFailed(frame)) e = vmFrameCode(frame);
    }
    if (e) {
        memFree(ctx, converted);
        devRemoveNode(ctx, node);
        return e;
    }
    auto* f = vmFrameDataAs<BlendStep>(frame);
    *f = BlendStep{};
    f->data = converted;
    f->node = node;
    f->geometry = geometry;
    f->count = count;
    f->format = format;
    f->pad = pad;
    f->bits = bits;
    f->a = a;
    f->b = b;
    f->c = c;
    f->radial = radial;
    return VM_PUSHED;
}

int sep2baseLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                        const void* geometry, int bits, DeviceNode* node) {
    return sep2baseConvertBlend(ctx, false, data, count, format, colour, pad, geometry, bits, 0, 0, 0, node);
}

int sep2baseRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                        const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return sep2baseConvertBlend(ctx, true, data, count, format, colour, pad, geometry, 0, a, b, c, node);
}

DeviceDescriptor makePlain() {
    DeviceDescriptor d{};
    d.name = "@sep2base";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = sep2baseImageBegin;
    d.imageData = sep2baseImageData;
    d.imageEnd = sep2baseImageEnd;
    d.open = sep2baseOpen;
    d.close = sep2baseClose;
    d.linearBlend = sep2baseLinearBlend;
    d.radialBlend = sep2baseRadialBlend;
    d.control = convPlainControl;
    return d;
}

}  // namespace

const DeviceDescriptor kDevFrontSep2Base = makeFront();
const DeviceDescriptor kDevSep2Base = makePlain();
