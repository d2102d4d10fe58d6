// A paint node's colour words as a colour of the graphics state: what the
// device paints itself (emitted images, repainted marks) is an ordinary
// DeviceGray, DeviceRGB, DeviceCMYK, single-separation or DeviceN colour.
#include <algorithm>
#include <cstring>

#include "band.h"
#include "colour.h"
#include "transparency.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int kMaxProcess = 16;
// Bounds the walk up the group parents, so that even a chain that loops comes to an end.
constexpr int kMaxDepth = 100000;

// A colour word as a full-range sample: 0xfffc already reaches 0xffff.
uint16_t toSample(uint32_t v) { return uint16_t(std::min<uint32_t>(v * 0xffffu / 0xfffcu, 0xffffu)); }
// Maps 0..65535 onto 0..65534, so a converted value can never equal 0xffff, the mark of an
// unpainted colourant.
uint16_t sampleValue(uint32_t s) { return uint16_t(s * 65534u / 65535u); }

// Undoes the alpha channel's premultiplication (A 0: the word as it is).
uint16_t unpremultiply(uint32_t v, uint32_t A) {
    // The mark 0xffff must not be divided, or it would turn into a painted value. For other words,
    // A = 0x7fff gives d = 0x4000, so a word of 0x2000 becomes 0x4000.
    if (A == 0 || v == 0xffff) return uint16_t(v);
    const uint32_t d = A * 0x8000u / 0xfffeu;
    // A word of an alpha too small to divide by is as full as it can be.
    if (d == 0) return v ? 0xfffe : 0;
    return uint16_t(std::min<uint32_t>(v * 0x8000u / d, 0xfffeu));
}

// Reads a node's colour words by channel. raw() gives the stored word, and the index operator
// gives it with the premultiplication undone. Callers test raw() for 0xffff and take the value
// through the operator. It borrows the node, which must outlive it.
struct Words {
    const PaintNode* node;
    int32_t channels;
    uint32_t alpha;  // the alpha channel's word, 0 none
    // A channel the node does not have reads as unpainted, so callers may ask beyond its highest
    // channel.
    uint16_t raw(int32_t i) const { return i >= 0 && i < channels ? pnColour(node)[i] : 0xffff; }
    uint16_t operator[](int32_t i) const { return unpremultiply(raw(i), alpha); }
};

// A null node gives no channels, so every word reads as 0xffff. The alpha word is taken only when
// the node really has that channel; otherwise alpha stays 0 and words pass undivided.
Words wordsOf(const TransState* st, const PaintNode* node) {
    Words w{node, node ? node->highestChannel + 1 : 0, 0};
    if (w.channels < 0) w.channels = 0;
    if (node && st->alphaChannelIndex >= 0 && st->alphaChannelIndex < w.channels)
        w.alpha = pnColour(node)[st->alphaChannelIndex];
    return w;
}

// Samples go low byte first, whatever the byte order of the machine; getSample is the inverse.
void putSample(uint8_t* p, uint16_t s) {
    p[0] = uint8_t(s);
    p[1] = uint8_t(s >> 8);
}
uint16_t getSample(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

ColourRecord plainFamily(uint32_t family) {
    ColourRecord r{};
    r.family = family;
    r.space = VM_NULL;
    r.colorantName = VM_NULL;
    r.pattern = VM_NULL;
    r.attributes = VM_NULL;
    return r;
}

// count 16-bit samples of a colour of family `from` through the RGB (3) or
// CMYK (4) converter; out takes the 3 or 4 results.
int throughConverter(VmContext* ctx, uint32_t from, const uint16_t* samples, int count, int to, uint16_t* out) {
    // Both buffers hold four samples of two bytes, and inputs beyond the fourth are ignored.
    // Inputs not given stay 0.
    uint8_t in[2 * 4] = {}, px[8] = {};
    for (int k = 0; k < count && k < 4; ++k) putSample(in + 2 * k, samples[k]);
    const ColourRecord rec = plainFamily(from);
    const int e = to == 3 ? renderSamplesToPacked8Bit(ctx, in, &rec, 1, px, nullptr, nullptr, 16)
                          : renderSamplesToPacked4Bit(ctx, in, &rec, 1, px, nullptr, nullptr, 16);
    if (e) return e;
    for (int k = 0; k < to; ++k) out[k] = getSample(px + 2 * k);
    return 0;
}

// The one-component value: the separation's when there is one, else gray.
// The word goes through the separation converter; when it gives nothing the
// word itself is used (0xffff stays unpainted).
int oneComponent(VmContext* ctx, const TransState* st, const Words& w, bool separation, uint16_t* value, float* f) {
    // The test is on the stored word, before any division by alpha or scaling can disturb the
    // mark.
    const uint16_t raw = w.raw(0);
    if (raw == 0xffff) {
        // An unpainted colourant stays unpainted whatever the converter would make of it.
        *value = 0xffff;
        *f = separation ? 0.0f : 1.0f;
        return 0;
    }
    const uint16_t s = toSample(w[0]);
    ColourRecord rec = plainFamily(separation ? (FAM_SEPARATION | 1) : 1);
    rec.colorantName = separation ? st->singleName : VM_NULL;
    uint8_t in[2], out[2] = {};
    putSample(in, s);
    int32_t status = 0;
    // Gray asks for no colourant: the converter then leaves the word alone unless a transfer applies.
    const VmValue wanted = separation ? st->singleName : VmValue(0);
    const int e = renderSamplesToSeparation(ctx, &status, in, &rec, 1, out, wanted, st->singleModel, 16);
    if (e) return e;
    uint32_t v;
    // A status of 0 means the converter filled in out; otherwise the scaled input serves as the
    // value.
    if (status == 0) {
        v = sampleValue(getSample(out));
    } else {
        v = sampleValue(s);
    }
    // Separation values are stored inverted: a sample of 0xffff becomes 0xfffe and then 0. The
    // minimum keeps the subtraction from wrapping.
    if (separation) v = 0xfffe - std::min<uint32_t>(v, 0xfffe);
    *value = uint16_t(v);
    float x = float(v) / 65534.0f;
    if (x > 1.0f) x = separation ? 0.0f : 1.0f;
    *f = x;
    return 0;
}

// Both are needed: the name labels the colour space and the index picks the device value to fill.
bool hasSeparation(const TransState* st) { return vmIsName(vmLiteral(st->singleName)) && st->singleSeparationIndex >= 0; }

// The process and extra counts of the nearest group that has a blending space.
void countsOf(const TransState* st, int32_t* h, int32_t* m) {
    *h = st->processColourants;
    *m = st->extraColourants;
    // The state's own counts, set above, remain the answer when no group on the way up has a
    // blending space. The search starts at the current group if the state is separated or in a
    // composite query, and at its parent otherwise.
    const TransGroup* g = st->currentGroup;
    if (g && !st->separated && !st->compositeQuery) g = g->parent;
    for (int d = 0; g && d < kMaxDepth; g = g->parent, ++d)
        if (g->blendSpace) {
            *h = std::min<int32_t>(blendSpaceWords(g->blendSpace), kMaxProcess);
            *m = g->spotCount;
            return;
        }
}

// Looks at the current group alone, unlike countsOf, and gives -1 when it has no blending space. A
// space without a positive index of its own is looked up by the low five bits of its model.
int32_t converterIndexOf(const TransState* st) {
    const TransGroup* g = st->currentGroup;
    const BlendSpace* s = g ? g->blendSpace : nullptr;
    if (!s) return -1;
    if (s->converterIndex > 0) return s->converterIndex;
    return transConverterIndex(const_cast<TransState*>(st), s->model & 0x1f, 1);
}

// Puts every device value at 0xfffe, so those the new colour does not fill carry nothing over from
// the previous one.
void deviceMapReset(ColourRecord* r) {
    for (uint16_t& v : r->deviceValues) v = 0xfffe;
}

// --- The DeviceN space: ["DeviceN" names "DeviceCMYK" tint transform] ----------------------------
VmValue op(VmContext* ctx, int sysName) { return nameSystem(ctx, sysName) | VM_EXECBIT; }

// Fills an array in order. A put past the end is counted but not stored, so a wrong length could
// not write outside the array.
struct ArrayFill {
    VmArray* a;
    int64_t at = 0;
    void put(VmValue v) {
        if (at < a->h.length) a->elems[at] = v;
        ++at;
    }
};

// The tint transform: the n tints (h process tints, then m extra tints) to
// C M Y K, each the process tint plus the extras' tints times their CMYK
// equivalents, held to 1.
int tintTransform(VmContext* ctx, const TransState* st, int32_t h, int32_t m, int global, VmArray** out) {
    *out = nullptr;
    // Per extra: 4 equivalents, 24 items to multiply them, 1 pop and 4 adds make 33. The fixed
    // part is 12 items for the rolls after the adds and 32 for the four clamps. Two extras give
    // 110. This must change along with any change to the loops below.
    const int64_t length = 33 * int64_t(m) + 44;
    VmArray* proc = vmNewArray(ctx, length, global);
    if (!proc) return E_VMerror;
    proc->h.attrs |= A_EXEC | A_XARRAY;
    ArrayFill f{proc};
    for (int32_t j = 0; j < m; ++j) {
        // Here 0xfffe is no ink and 0 is full ink, so a colourant without a usable name acts as
        // solid black: the procedure gets 0 0 0 1.
        uint16_t cmyk[4] = {0xfffe, 0xfffe, 0xfffe, 0};
        const int32_t at = st->processColourants + j;
        const VmValue name = at >= 0 && at < st->colourantNameCount && at < 64 ? st->colourantNames[at] : VM_NULL;
        if (vmIsName(vmLiteral(name)) &&
            distColourantEquivalent(ctx, st->equivalents, st->equivalentCount, nameText(vmLiteral(name)), cmyk) != 0) {
            // Set again because a failed lookup may have left values behind.
            cmyk[0] = cmyk[1] = cmyk[2] = 0xfffe;
            cmyk[3] = 0;
        }
        for (int l = 0; l < 4; ++l) {
            VmValue r = VM_NULL;
            if (vmMakeReal(ctx, float(65534 - int32_t(std::min<uint16_t>(cmyk[l], 0xfffe))) / 65534.0f, &r) != 0) {
                objRelease(ctx, vmVal(proc));
                return E_VMerror;
            }
            f.put(r);
        }
    }
    // Multiplies each extra tint by its four equivalents, last one first, and rolls each product
    // down beside its process tint. With one extra T and equivalents c m y k, the stack C M Y K T
    // c m y k becomes C Tc M Tm Y Ty K Tk T. The index and roll counts depend on the exact stack
    // depth at each step.
    for (int32_t j = 0; j < m; ++j)
        for (int32_t l = 0; l < 4; ++l) {
            f.put(vmInt(4 * m - 3 * j - l));
            f.put(op(ctx, SN_index));
            f.put(op(ctx, SN_mul));
            f.put(vmInt(5 * m + j * (l - 4) + l));
            f.put(vmInt(1));
            f.put(op(ctx, SN_roll));
        }
    // The extra tints themselves are used up and leave the stack, which puts the products for K on
    // top.
    for (int32_t j = 0; j < m; ++j) f.put(op(ctx, SN_pop));
    // Sums one ink at a time from K back to C and rolls each sum to the bottom. With one extra the
    // roll counts are 7, 6, 5 and 4, and the stack ends as C M Y K.
    for (int32_t i = 0; i < 4; ++i) {
        for (int32_t j = 0; j < m; ++j) f.put(op(ctx, SN_add));
        f.put(vmInt((3 - i) * m + 4));
        f.put(vmInt(1));
        f.put(op(ctx, SN_roll));
    }
    // Emits dup 1 gt {pop 1} if for the top value, then 4 1 roll to bring up the next. After four
    // passes all are held to 1 and back in their order.
    for (int i = 0; i < 4; ++i) {
        VmArray* clamp = vmNewArray(ctx, 2, global);
        if (!clamp) {
            objRelease(ctx, vmVal(proc));
            return E_VMerror;
        }
        clamp->h.attrs |= A_EXEC | A_XARRAY;
        clamp->elems[0] = op(ctx, SN_pop);
        clamp->elems[1] = vmInt(1);
        f.put(op(ctx, SN_dup));
        f.put(vmInt(1));
        f.put(op(ctx, SN_gt));
        f.put(vmVal(clamp));
        f.put(op(ctx, SN_if));
        f.put(vmInt(4));
        f.put(vmInt(1));
        f.put(op(ctx, SN_roll));
    }
    (void)h;
    *out = proc;
    return 0;
}

// Puts the four-element space together from the n names and the tint transform. All arrays are
// made in the same allocation mode, since a global array may not refer to local ones. On failure
// the arrays made so far are released and out is left alone.
int deviceNSpace(VmContext* ctx, const TransState* st, const VmValue* names, int32_t n, int32_t h, int32_t m,
                 VmValue* out) {
    const int global = vmAllocGlobal(ctx);
    VmArray* space = vmNewArray(ctx, 4, global);
    if (!space) return E_VMerror;
    VmArray* nameArray = vmNewArray(ctx, n, global);
    if (!nameArray) {
        objRelease(ctx, vmVal(space));
        return E_VMerror;
    }
    for (int32_t i = 0; i < n; ++i) nameArray->elems[i] = names[i];
    VmArray* proc = nullptr;
    const int e = tintTransform(ctx, st, h, m, global, &proc);
    if (e) {
        objRelease(ctx, vmVal(nameArray));
        objRelease(ctx, vmVal(space));
        return e;
    }
    space->elems[0] = nameSystem(ctx, SN_DeviceN);
    space->elems[1] = vmVal(nameArray);
    space->elems[2] = nameSystem(ctx, SN_DeviceCMYK);
    space->elems[3] = vmVal(proc);
    *out = vmVal(space);
    return 0;
}

// Frees an owned DeviceN block and releases the space.
void dropParts(VmContext* ctx, ColourRecord* r) {
    // names is the start of the one block that also holds the tints and 16-bit values, so a single
    // free covers them and the other pointers are just cleared. A borrowed table belongs to
    // someone else and stays.
    if ((r->family & FAM_DEVICEN) && r->names && !r->tableBorrowed) memFree(ctx, r->names);
    r->names = nullptr;
    r->tints = nullptr;
    r->tints16 = nullptr;
    r->transferredTints = nullptr;
    r->colorantCount = 0;
    objRelease(ctx, r->space);
    r->space = VM_NULL;
}

// Makes the record a plain gray, separation, RGB or CMYK colour. Without a node only the family,
// name and space are set, and the colour values keep what they held.
int processRecord(VmContext* ctx, TransState* st, ColourRecord* r, int32_t processCount, const PaintNode* node) {
    const Words w = wordsOf(st, node);
    if (processCount == 1) {
        // Read before the family is overwritten below. A record that was plain gray stays gray
        // when a node is given, even if the state has a separation.
        const bool wasGray = (r->family & (FAM_SEPARATION | FAM_DEVICEN | FAM_COUNT)) == 1;
        const bool separation = hasSeparation(st) && (!node || !wasGray);
        dropParts(ctx, r);
        r->family = separation ? (0x1000 | FAM_SEPARATION | 1) : 0x1001;
        r->colorantName = separation ? st->singleName : VM_NULL;
        r->space = nameSystem(ctx, separation ? SN_Separation : SN_DeviceGray);
        if (!node) return 0;
        uint16_t v = 0;
        float x = 0;
        const int e = oneComponent(ctx, st, w, separation, &v, &x);
        if (e) return e;
        deviceMapReset(r);
        r->familyValues[0] = v;
        r->components[0] = x;
        if (separation) {
            r->separationValue = v;
            // Separations take the device values from slot 4 on; an index above 3 has no slot and
            // is kept only in the record's own values.
            const int32_t slot = 4 + st->singleSeparationIndex;
            if (slot < 8) r->deviceValues[slot] = v;
        } else if (st->processColourants == 3) {
            // An RGB output shows gray as three equal values.
            r->deviceValues[DV_RED] = r->deviceValues[DV_GREEN] = r->deviceValues[DV_BLUE] = v;
        } else {
            r->deviceValues[DV_GRAY] = r->deviceValues[DV_BLACK] = v;
        }
        r->family |= 0x1000;
        return 0;
    }
    const int n = processCount;
    dropParts(ctx, r);
    r->family = 0x1000u | uint32_t(n);
    r->colorantName = VM_NULL;
    r->space = nameSystem(ctx, n == 3 ? SN_DeviceRGB : SN_DeviceCMYK);
    if (!node) return 0;
    uint16_t s[4], res[4];
    // An unpainted word goes in as 0xffff, without the alpha division or scaling.
    for (int k = 0; k < n; ++k) s[k] = w.raw(k) == 0xffff ? 0xffff : toSample(w[k]);
    const int e = throughConverter(ctx, uint32_t(n), s, n, n, res);
    if (e) return e;
    deviceMapReset(r);
    for (int k = 0; k < n; ++k) {
        if (n == 3) {
            r->familyValues[k] = sampleValue(res[k]);
            r->components[k] = float(res[k]) / 65535.0f;
            r->deviceValues[DV_RED + k] = r->familyValues[k];
        } else {
            // CMYK results are inverted for storage: a result of 0, no ink, is stored as 0xfffe
            // with a component of 0. RGB results are stored as they come.
            const uint16_t inv = uint16_t(0xffff - res[k]);
            r->familyValues[k] = sampleValue(inv);
            r->components[k] = float(0xffff - inv) / 65534.0f;
            r->deviceValues[DV_CYAN + k] = r->familyValues[k];
        }
    }
    return 0;
}

}  // namespace

// Turns a node's words into the record's colour. Without extra colourants, 1, 3 or 4 process
// components give a plain device space; everything else becomes DeviceN with h process names
// followed by m extra ones. The counts h and m come from the groups, while processCount says how
// the node's words are laid out. A null node sets up the space without a colour.
int transColourFromPaint(VmContext* ctx, TransState* st, ColourRecord* r, int32_t processCount, int32_t extraCount,
                         const PaintNode* node) {
    (void)extraCount;
    if (!st || !r) return E_rangecheck;
    int32_t h = 0, m = 0;
    countsOf(st, &h, &m);
    if (h < 0 || m < 0 || m > kMaxColourWords || h + m > kMaxColourWords) return E_rangecheck;
    r->profileIndex = converterIndexOf(st);
    if (m == 0 && (processCount == 1 || processCount == 3 || processCount == 4))
        return processRecord(ctx, st, r, processCount, node);

    const int32_t n = h + m;
    const Words w = wordsOf(st, node);
    // One block: names, float values, 16-bit values and the transferred values.
    const size_t bytes = size_t(n) * (sizeof(VmValue) + sizeof(float) + 2 * sizeof(uint16_t));
    // At least one byte is asked for, so a null pointer can only mean failure even when n is 0.
    auto* block = static_cast<uint8_t*>(memAllocZero(ctx, bytes ? bytes : 1));
    if (!block) return E_VMerror;
    auto* names = reinterpret_cast<VmValue*>(block);
    auto* tints = reinterpret_cast<float*>(block + size_t(n) * sizeof(VmValue));
    auto* tints16 = reinterpret_cast<uint16_t*>(block + size_t(n) * (sizeof(VmValue) + sizeof(float)));
    auto* transferred = tints16 + n;
    for (int32_t i = 0; i < n; ++i) {
        names[i] = VM_NULL;
        // Every entry starts as unpainted with a tint of 0, which is what remains when there is no
        // node.
        tints16[i] = transferred[i] = 0xffff;
        tints[i] = 0;
    }

    int e = 0;
    if (h == 1) {
        const bool separation = hasSeparation(st);
        names[0] = separation ? st->singleName : nameSystem(ctx, SN_Gray);
        if (node) e = oneComponent(ctx, st, w, separation, &tints16[0], &tints[0]);
    } else if (h == 3 || h == 4) {
        static const int kRgb[3] = {SN_Red, SN_Green, SN_Blue};
        static const int kCmyk[4] = {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black};
        for (int32_t k = 0; k < h; ++k) names[k] = nameSystem(ctx, h == 3 ? kRgb[k] : kCmyk[k]);
        // For another process count the entries keep their unpainted start values.
        if (node && (processCount == 1 || processCount == 3 || processCount == 4)) {
            uint16_t s[4], res[4];
            for (int32_t k = 0; k < processCount; ++k) {
                s[k] = w.raw(k) == 0xffff ? 0xffff : toSample(w[k]);
                // On the way to RGB, gray and CMYK words are inverted first, so an unpainted
                // 0xffff enters as 0.
                if (h == 3 && processCount != 3) s[k] = uint16_t(0xffff - s[k]);
            }
            e = throughConverter(ctx, uint32_t(processCount), s, processCount, h, res);
            for (int32_t k = 0; !e && k < h; ++k) {
                uint16_t v = res[k];
                // Only CMYK to CMYK inverts the result: 0 becomes 0xffff, stored as 0xfffe with a
                // tint of 0.
                if (h == 4 && processCount == 4) v = uint16_t(0xffff - v);
                tints16[k] = transferred[k] = sampleValue(v);
                tints[k] = h == 3 ? float(v) / 65535.0f : 1.0f - float(v) / 65535.0f;
            }
        }
    } else {
        // Other process models: the output's own process names, the node's words.
        for (int32_t k = 0; k < h; ++k) {
            names[k] = k < st->colourantNameCount && k < 64 ? st->colourantNames[k] : VM_NULL;
            if (node) {
                tints16[k] = transferred[k] = w.raw(k);
                tints[k] = w.raw(k) == 0xffff ? 0.0f : float(0xffff - w.raw(k)) / 65535.0f;
            }
        }
    }
    // The node's extra words follow its own processCount words, but their places in the record
    // follow h. With processCount 3 and h 4, word 3 of the node fills entry 4.
    for (int32_t i = 0; !e && i < m; ++i) {
        const int32_t at = st->processColourants + i;
        names[h + i] = at >= 0 && at < st->colourantNameCount && at < 64 ? st->colourantNames[at] : VM_NULL;
        if (!node) continue;
        // The alpha channel keeps its stored word, since dividing it by itself would lose it. Its
        // tint comes from the node's header, where 16384 gives 0.5.
        if (at == st->alphaChannelIndex) {
            tints16[h + i] = transferred[h + i] = w.raw(processCount + i);
            tints[h + i] = float(node->header[0]) / 32768.0f;
            continue;
        }
        const uint16_t raw = w.raw(processCount + i);
        uint32_t v = 0xffff;
        if (raw != 0xffff) {
            // Stretches the range so that 0xfffc becomes 0xfffe. The largest word, 0xfffe, would
            // come out as 65536, which the limit below catches.
            v = uint32_t(w[processCount + i]) * 0xfffeu / 0xfffcu;
            // A scaled word never reads as unpainted.
            if (v >= 0xffff) v = 0xfffe;
        }
        tints16[h + i] = transferred[h + i] = uint16_t(v);
        // Tints run against the words: 0xffff gives 0 and a word of 0 gives 1.
        tints[h + i] = float(0xffff - v) / 65535.0f;
    }
    VmValue space = VM_NULL;
    if (!e) e = deviceNSpace(ctx, st, names, n, h, m, &space);
    if (e) {
        memFree(ctx, block);
        return e;
    }
    // The old names and space go only now that the new ones are complete, so a failure above
    // leaves them in place.
    dropParts(ctx, r);
    r->family = uint32_t(h) | 0x1400u | (h > 0 ? 0x4000000u : 0u);
    r->colorantName = VM_NULL;
    r->colorantCount = uint16_t(n);
    r->names = names;
    r->tints = tints;
    r->tints16 = tints16;
    r->transferredTints = transferred;
    // From here the record owns the block, and the next dropParts on it frees it.
    r->tableBorrowed = 0;
    r->space = space;
    return 0;
}
