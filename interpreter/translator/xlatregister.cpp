// How a paint's colour reaches the output: as a spot colour of Transspots
// ("cc"), as a colour space of Transspaces, or converted to process colours
// by the interpreter. The front layer decides while the job runs and tells
// the page's replay below with the index controls.
#include "xlatregister.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "colour.h"
#include "function.h"
#include "graphics.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatlayers.h"
#include "xlatpaint.h"

namespace {

// Turns a paint's colour into an index in one of the job's tables, keeps it in dev->fillIndex and
// sends the same choice to the nodes after the given one. Slot 0 is a spot, slot 1 a HIFI colour
// and slot 2 a colour space; setting one puts -1 in the others, and three times -1 leaves the
// colour to process conversion. xlatRegisterColour is the way in: it may swap in the page's
// default spaces on a copy, then decide picks a route, most of which fall back to clearing the
// indices on E_limitcheck. The tables only grow here, so an index stays valid once given out. The
// writers then print the records marked used.
constexpr int32_t kMaxSpots = 1 << 16;
// Longest spot, HIFI or ink name taken; a longer one answers E_limitcheck before anything is
// allocated for it.
constexpr size_t kMaxName = 65535;
// A space text or profile the output copies as one block.
constexpr size_t kMaxText = size_t(1) << 30;

// The lengths are compared first, so b needs no terminator and memcmp stays inside both strings.
bool bytesAre(const uint8_t* b, size_t n, const char* s) { return std::strlen(s) == n && !std::memcmp(b, s, n); }

bool valueIs(VmValue v, const char* s) {
    const uint8_t* b;
    size_t n;
    return xlatBytesOf(v, &b, &n) && bytesAre(b, n, s);
}

// Answers VM_NULL for a value that is not an array and for an index past its end, so lookups can
// be nested without a check at each step.
VmValue element(VmValue a, uint32_t i) {
    if (!vmIsType(a, VT_ARRAY) || uint32_t(vmArr(a)->h.length) <= i) return VM_NULL;
    return objArrayGet(vmArr(a), i);
}

// The Separation or DeviceN array of a colour (element 1 of an enclosing
// Indexed or Pattern space).
VmValue colorantSpace(const ColourRecord* c) {
    const VmValue s = c->space;
    const VmValue head = element(s, 0);
    // Only one level is unwrapped: [/Indexed [/Separation ...] ...] gives the Separation array,
    // but a Pattern over an Indexed space gives the Indexed array.
    if ((valueIs(head, "Indexed") || valueIs(head, "Pattern")) && vmArr(s)->h.length > 1) return element(s, 1);
    return s;
}

// The eight names a TransformSpots list never takes away.
bool keptName(const uint8_t* b, size_t n) {
    for (const char* p : {"Cyan", "Magenta", "Yellow", "Black", "Red", "Green", "Blue", "Gray"})
        if (bytesAre(b, n, p)) return true;
    return false;
}

// The list must already be known to be an array, since it is dereferenced unchecked. Entries
// without bytes are passed over.
bool inList(VmValue list, const uint8_t* b, size_t n) {
    for (uint32_t k = 0; k < uint32_t(vmArr(list)->h.length); ++k) {
        const uint8_t* e;
        size_t m;
        if (xlatBytesOf(objArrayGet(vmArr(list), k), &e, &m) && m == n && !std::memcmp(e, b, n)) return true;
    }
    return false;
}

// Sends one index to the nodes after this one, not to node itself. Without a node there is no one
// to tell, and a control that no layer handles counts as success.
int notify(XlatDevice* dev, DeviceNode* node, int code, int32_t value) {
    if (!node) return 0;
    const int r = devForwardControl(dev->ctx, code, &value, sizeof value, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

// One default space is enough; which of the three slots applies to a colour is settled in
// mapSpace.
bool defaultsInUse(const PageDeviceRecord* pd) {
    return pd && (vmIsHeap(pd->defaultSpace[0]) || vmIsHeap(pd->defaultSpace[1]) || vmIsHeap(pd->defaultSpace[2]));
}

}  // namespace

// Answers 10 when the colour may keep its own colorants and 0 when it has to be converted. Callers
// compare with 10, so the result must not be read as a plain true or false. A colour that is
// neither Separation nor DeviceN gets 10.
int xlatIsCustomColour(XlatDevice* dev, const ColourRecord* c) {
    XlatJob* job = dev->job;
    const uint32_t fam = c->family;
    if (fam & FAM_SEPARATION) {
        if (!(job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_SEPARATIONS))) return 0;
        // From a PDF with DeviceN output off, only Separations named after a process colorant get
        // past this point.
        if (job->inputIsPdf && job->noDeviceN && !colourIsProcessColorant(dev->ctx, c->colorantName, fam)) return 0;
    }
    const VmValue list = job->transformSpots;
    if (!vmIsType(list, VT_ARRAY)) return 10;
    const uint8_t* b;
    size_t n;
    if (fam & FAM_SEPARATION) {
        if (!xlatBytesOf(element(colorantSpace(c), 1), &b, &n)) return 10;
        // The kept names are tested before the list, so a TransformSpots list that names Black
        // changes nothing for it.
        if (keptName(b, n)) return 10;
        if (inList(list, b, n)) return 0;
    }
    if (!(fam & FAM_DEVICEN)) return 10;
    // One listed colorant converts the whole colour: for Cyan and Gold with Gold in the list the
    // answer is 0. Kept names and unreadable ones do not count, and a colour without names falls
    // through to 10.
    for (uint16_t k = 0; c->names && k < c->colorantCount; ++k) {
        if (!xlatBytesOf(c->names[k], &b, &n) || keptName(b, n)) continue;
        if (inList(list, b, n)) return 0;
    }
    return 10;
}

// noCie overrules the output level. A four-component CIE-based colour needs level 3, while one of
// three components also passes at level 2.
int xlatCieAllowed(const XlatDevice* dev, const ColourRecord* c) {
    const XlatJob* job = dev->job;
    if (job->noCie) return 0;
    if (job->options & XLAT_OPT_LEVEL3) return 1;
    return (job->options & XLAT_OPT_LEVEL2) && (c->family & FAM_COUNT) != 4 ? 1 : 0;
}

// Clears this device and the layers below together; clearing one side only would leave the other
// painting with the previous colour's index.
int xlatClearColourIndices(XlatDevice* dev, DeviceNode* node) {
    for (int k = 0; k < 3; ++k) dev->fillIndex[k] = -1;
    return notify(dev, node, 0x12018, 0);
}

// Finds or adds the record for a name and its CMYK equivalent, then makes it the current colour.
// An exact match of both wins, next comes the first record of that name still under its plain key,
// and only then is a record added. *index and fillIndex are set before the control goes down, so
// they hold even when that fails.
int xlatRegisterSpot(XlatDevice* dev, const uint8_t* name, size_t length, const float given[4], DeviceNode* node,
                     int32_t* index) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    if (length > kMaxName) return E_limitcheck;
    job->procsets |= 0x80;
    float cmyk[4] = {given[0], given[1], given[2], given[3]};
    // The given amounts are ignored for All, so every registration of it compares equal and shares
    // one record.
    if (bytesAre(name, length, "All")) cmyk[0] = cmyk[1] = cmyk[2] = cmyk[3] = 1;
    int32_t found = -1, plain = -1;
    for (int32_t k = 0; k < job->spotCount && found < 0; ++k) {
        XlatSpotRecord& r = job->spots[k];
        if (r.nameLength != length || std::memcmp(r.name, name, length)) continue;
        if (!std::memcmp(r.cmyk, cmyk, sizeof cmyk)) {
            found = k;
            break;
        }
        // The provisional equivalent 0.5 0.5 0.5 0 steps aside under "__0" for the real one.
        if (r.cmyk[0] == 0.5f && r.cmyk[1] == 0.5f && r.cmyk[2] == 0.5f && r.cmyk[3] == 0 && r.keyLength == length) {
            // "Gold" becomes "Gold__0" in the spare bytes behind the key. The name keeps its four
            // bytes, so later lookups still reach the record, and the longer keyLength stops a
            // second renaming and bars it from the plain match.
            std::memcpy(r.key + length, "__0", 3);
            r.keyLength = length + 3;
            continue;
        }
        // Another equivalent for a name keeps the first one's.
        if (plain < 0 && r.keyLength == length) plain = k;
    }
    // With Gold held as 0 0.2 0.8 0, a request for Gold as 0 0.3 0.8 0 ends here with the first
    // record's index, and the new amounts are dropped.
    if (found < 0) found = plain;
    if (found < 0) {
        if (job->spotCount >= kMaxSpots) return E_limitcheck;
        if (job->spotCount == job->spotCapacity) {
            const int32_t cap = job->spotCapacity ? job->spotCapacity * 2 : 8;
            // The array moves when it grows (8, 16, 32 records), so a pointer or reference into
            // job->spots does not survive a registration, while an index does. The name blocks are
            // not copied, only their pointers.
            auto* grown = static_cast<XlatSpotRecord*>(memAllocZero(ctx, sizeof(XlatSpotRecord) * size_t(cap)));
            if (!grown) return E_VMerror;
            if (job->spots) std::memcpy(grown, job->spots, sizeof(XlatSpotRecord) * size_t(job->spotCount));
            memFree(ctx, job->spots);
            job->spots = grown;
            job->spotCapacity = cap;
        }
        // The name, then the key with room for "__0".
        auto* block = static_cast<uint8_t*>(memAlloc(ctx, 2 * length + 4));
        // Failing here leaves spotCount as it was, so the table holds no half-made record.
        if (!block) return E_VMerror;
        // For "Gold" the block has 12 bytes: the name in 0 to 3, the key in 4 to 7, and 4 spare
        // ones of which "__0" takes 3.
        std::memcpy(block, name, length);
        std::memcpy(block + length, name, length);
        XlatSpotRecord& r = job->spots[job->spotCount];
        r = XlatSpotRecord{};
        // name holds the start of the block and key points into it, so only name can be passed to
        // memFree.
        r.name = block;
        r.nameLength = length;
        r.key = block + length;
        r.keyLength = length;
        std::memcpy(r.cmyk, cmyk, sizeof cmyk);
        found = job->spotCount++;
    }
    *index = found;
    dev->fillIndex[0] = found, dev->fillIndex[1] = -1, dev->fillIndex[2] = -1;
    return notify(dev, node, 0x12016, found);
}

// Serves a space whose element 3 is the equivalent itself, four finite numbers, instead of a tint
// procedure. VM_NOTHANDLED says that no spot can be made of it and nothing was registered; decide
// then clears the indices.
int xlatRegisterSpotFromSpace(XlatDevice* dev, const ColourRecord* c, DeviceNode* node) {
    if (xlatIsCustomColour(dev, c) != 10) return VM_NOTHANDLED;
    const VmValue sep = colorantSpace(c);
    const uint8_t* name;
    size_t length;
    if (!xlatBytesOf(element(sep, 1), &name, &length)) return VM_NOTHANDLED;
    dev->job->procsets |= 0x80;
    float cmyk[4] = {1, 1, 1, 1};
    // For All neither the alternate nor the amounts are looked at.
    if (!bytesAre(name, length, "All")) {
        const VmValue alternate = element(sep, 2);
        // The alternate may be the bare name or an array that begins with it.
        if (!valueIs(alternate, "DeviceCMYK") && !valueIs(element(alternate, 0), "DeviceCMYK")) return VM_NOTHANDLED;
        const VmValue tint = element(sep, 3);
        for (uint32_t k = 0; k < 4; ++k)
            if (!objGetFloat(element(tint, k), &cmyk[k]) || !std::isfinite(cmyk[k])) return VM_NOTHANDLED;
    }
    int32_t index;
    return xlatRegisterSpot(dev, name, length, cmyk, node, &index);
}

// Tries to reduce a Separation with a function as its tint transform to a plain spot. It answers
// 10 when the spot is registered, 0 when the space does not qualify and must be kept whole, and
// anything else is an error.
int xlatRegisterSpotFromFunction(XlatDevice* dev, const ColourRecord* c, DeviceNode* node) {
    VmContext* ctx = dev->ctx;
    const VmValue sep = colorantSpace(c);
    const VmValue alternate = element(sep, 2), tint = element(sep, 3);
    if (!valueIs(alternate, "DeviceCMYK") && !valueIs(element(alternate, 0), "DeviceCMYK")) return 0;
    // Only the exact form {dictionary execfunction} is taken, because the function can then be
    // evaluated here without running a procedure.
    if (!vmIsType(tint, VT_ARRAY) || !objIsProcedure(tint) || vmArr(tint)->h.length != 2) return 0;
    const VmValue fn = objArrayGet(vmArr(tint), 0), op = objArrayGet(vmArr(tint), 1);
    const VmValue execfunction = nameSystem(ctx, SN_execfunction);
    // The operator may still be an executable name or already be bound to the operator object.
    if (op != (execfunction | VM_EXECBIT) && !(vmIsType(op, VT_OPERATOR) && vmOpOf(op)->name == execfunction)) return 0;
    if (!vmIsType(fn, VT_DICT)) return 0;
    if (!funcOf(ctx, fn))
        if (int e = funcCreate(ctx, fn)) return e;
    FuncRecord* f = funcOf(ctx, fn);
    // This has to come before any evaluation: the buffers below hold exactly one input and four
    // outputs.
    if (!f || f->m != 1 || f->n != 4) return 0;
    float in[1] = {1}, full[4] = {0, 0, 0, 0};
    FuncArgs a{in, full};
    if (int e = funcEvaluate(ctx, f, &a)) return e;
    // A simple spot: every tint a fraction of the full-strength equivalent.
    for (int i = 0; i < 255; ++i) {
        // The samples run from 0 to 254/255; tint 1 needs none, being the full strength itself.
        float x[1] = {float(i) / 255}, out[4];
        FuncArgs s{x, out};
        if (int e = funcEvaluate(ctx, f, &s)) return e;
        // The tolerance is about 0.0059, or 1.5/255. With a full amount of 0.8, sample 51 should
        // give 0.16: 0.165 passes and 0.17 makes the space no simple spot. The negated comparison
        // turns away a NaN as well.
        for (int k = 0; k < 4; ++k)
            if (!(std::fabs(out[k] - full[k] * float(i) / 255) <= 0.0058823529411764705f)) return 0;
    }
    const uint8_t* name;
    size_t length;
    if (!xlatBytesOf(element(sep, 1), &name, &length)) return 0;
    int32_t index;
    if (int e = xlatRegisterSpot(dev, name, length, full, node, &index)) return e;
    return 10;
}

namespace {

// *out may be overwritten even when the answer is false, as with an infinite number.
bool finiteNumber(VmValue v, float* out) { return vmIsNumber(v) && objGetFloat(v, out) && std::isfinite(*out); }

}  // namespace

// Looks only at the form of the array and its last element. The amounts and ink pairs are not
// checked, so a 1 here does not promise that xlatRegisterHifi takes the colour.
int xlatHifiName(const ColourRecord* c, const uint8_t** name, size_t* length) {
    const VmValue tint = element(colorantSpace(c), 3);
    const VmValue head = element(tint, 0), d = element(tint, 1);
    if (!vmIsName(head) || !valueIs(head, "HIFI") || !vmIsType(d, VT_ARRAY) || vmArr(d)->h.length < 5) return 0;
    return xlatBytesOf(objArrayGet(vmArr(d), uint32_t(vmArr(d)->h.length) - 1), name, length) ? 1 : 0;
}

// E_limitcheck means that the space has no usable HIFI description or a limit is reached, and
// decide then registers the space itself. index may be null, since fillIndex[1] receives the
// number too.
int xlatRegisterHifi(XlatDevice* dev, const ColourRecord* c, DeviceNode* node, int32_t* index) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // [... tint [/HIFI [c m y k [(ink) amount] ... (name)] ...]]
    const VmValue tint = element(colorantSpace(c), 3);
    const VmValue head = element(tint, 0), d = element(tint, 1);
    if (!vmIsName(head) || !valueIs(head, "HIFI") || !vmIsType(d, VT_ARRAY)) return E_limitcheck;
    const uint32_t length = uint32_t(vmArr(d)->h.length);
    if (length < 5) return E_limitcheck;
    float cmyk[4];
    for (uint32_t k = 0; k < 4; ++k)
        if (!finiteNumber(objArrayGet(vmArr(d), k), &cmyk[k])) return E_limitcheck;
    const uint8_t* name;
    size_t nameLength;
    if (!xlatBytesOf(objArrayGet(vmArr(d), length - 1), &name, &nameLength) || nameLength > kMaxName) return E_limitcheck;
    // Four amounts and the name are fixed, the rest are ink pairs: [0 0.2 0.8 0 [(Gold) 0.5]
    // (Mix)] has length 6, so one ink at element 4 and the name at element 5.
    const uint32_t inks = length - 5;
    size_t inkBytes = 0;
    // This pass checks every pair and adds up the name lengths, so that the copying pass below can
    // size one block and skip the checks.
    for (uint32_t k = 0; k < inks; ++k) {
        const VmValue pair = objArrayGet(vmArr(d), 4 + k);
        const uint8_t* b;
        size_t n;
        float amount;
        if (!vmIsType(pair, VT_ARRAY) || vmArr(pair)->h.length != 2 || !xlatBytesOf(element(pair, 0), &b, &n) ||
            n > kMaxName || !finiteNumber(element(pair, 1), &amount))
            return E_limitcheck;
        inkBytes += n;
    }
    // The name alone identifies a HIFI colour; a later one of the same name with other amounts or
    // inks gets the first record.
    int32_t found = -1;
    for (int32_t k = 0; k < job->hifiCount && found < 0; ++k)
        if (job->hifis[k].nameLength == nameLength && !std::memcmp(job->hifis[k].name, name, nameLength)) found = k;
    if (found < 0) {
        if (job->hifiCount >= kMaxSpots) return E_limitcheck;
        if (job->hifiCount == job->hifiCapacity) {
            const int32_t cap = job->hifiCapacity ? job->hifiCapacity * 2 : 4;
            auto* grown = static_cast<XlatHifiRecord*>(memAllocZero(ctx, sizeof(XlatHifiRecord) * size_t(cap)));
            if (!grown) return E_VMerror;
            if (job->hifis) std::memcpy(grown, job->hifis, sizeof(XlatHifiRecord) * size_t(job->hifiCount));
            memFree(ctx, job->hifis);
            job->hifis = grown;
            job->hifiCapacity = cap;
        }
        XlatHifiRecord r{};
        // The block holds the colour's name and then the ink names end to end, told apart only by
        // inkLengths. The extra byte and the extra array entries keep the sizes above zero when
        // there are no inks or the name is empty.
        r.name = static_cast<uint8_t*>(memAlloc(ctx, nameLength + inkBytes + 1));
        r.inkLengths = static_cast<uint32_t*>(memAlloc(ctx, sizeof(uint32_t) * (inks + 1)));
        r.amounts = static_cast<float*>(memAlloc(ctx, sizeof(float) * (inks + 1)));
        // The record is not in the table yet, so whichever of the three allocations succeeded must
        // be freed here.
        if (!r.name || !r.inkLengths || !r.amounts) {
            memFree(ctx, r.name);
            memFree(ctx, r.inkLengths);
            memFree(ctx, r.amounts);
            return E_VMerror;
        }
        std::memcpy(r.name, name, nameLength);
        r.nameLength = nameLength;
        std::memcpy(r.cmyk, cmyk, sizeof cmyk);
        uint8_t* at = r.name + nameLength;
        for (uint32_t k = 0; k < inks; ++k) {
            const VmValue pair = objArrayGet(vmArr(d), 4 + k);
            const uint8_t* b;
            size_t n;
            xlatBytesOf(element(pair, 0), &b, &n);
            std::memcpy(at, b, n);
            at += n;
            r.inkLengths[k] = uint32_t(n);
            finiteNumber(element(pair, 1), &r.amounts[k]);
        }
        r.count = int32_t(inks);
        // Stored and counted only when complete, so an earlier return leaves the table unchanged.
        job->hifis[job->hifiCount] = r;
        found = job->hifiCount++;
    }
    // The tint the job gave for it, else the colour's own.
    int32_t t = 65534;
    // A tint is kept as 0 to 65534: 0.5 becomes 32767, and values outside 0 to 1 are clamped. With
    // neither a given tint nor tints in the colour it stays at full strength.
    if (dev->hifiTintGiven) t = dev->hifiTint;
    else if (c->tints && c->colorantCount > 0) t = int32_t(std::lround(std::clamp(c->tints[0], 0.0f, 1.0f) * 65534));
    // A given tint serves one registration; left set, it would override the tint of the next
    // colour.
    dev->hifiTintGiven = 0;
    if (index) *index = found;
    dev->fillIndex[0] = -1, dev->fillIndex[1] = found, dev->fillIndex[2] = -1;
    dev->fillHifiTint = t;
    if (!node) return 0;
    // The index and its tint travel in one control, which is why notify with its single value is
    // not used; an unhandled control is again no error.
    int32_t block[2] = {found, t};
    const int r = devForwardControl(ctx, 0x12015, block, sizeof block, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

int xlatWriteTranshifis(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    if (!file || job->hifiCount == 0) return 0;
    // The size counts every record, used or not, plus 4, so it can exceed the number of lines that
    // follow.
    if (int e = xlatWritef(dev, file, "/Transhifis %d ^\n", job->hifiCount + 4)) return e;
    for (int32_t k = 0; k < job->hifiCount; ++k) {
        const XlatHifiRecord& r = job->hifis[k];
        if (!r.used) continue;
        if (int e = xlatWritef(dev, file, "%.4g %.4g %.4g %.4g", double(r.cmyk[0]), double(r.cmyk[1]), double(r.cmyk[2]),
                               double(r.cmyk[3])))
            return e;
        // The ink names start right after the colour's name, and at moves on by each ink's length.
        // The operands end up as the four amounts, each ink with its amount, the ink count, the
        // name and then fhc.
        const uint8_t* at = r.name + r.nameLength;
        for (int32_t j = 0; j < r.count; ++j) {
            if (int e = xlatWriteString(dev, file, at, r.inkLengths[j], 0)) return e;
            at += r.inkLengths[j];
            if (int e = xlatWritef(dev, file, "%.4g", double(r.amounts[j]))) return e;
        }
        if (int e = xlatWritef(dev, file, " %d", r.count)) return e;
        if (int e = xlatWriteString(dev, file, r.name, r.nameLength, 0)) return e;
        if (int e = xlatWriteText(dev->ctx, file, "fhc\n", &job->column)) return e;
    }
    return xlatWriteText(dev->ctx, file, "end\n", &job->column);
}

// Registers the colour either as a spot (slot 0) or with its whole space (slot 2). E_limitcheck is
// passed up for the caller to turn into a process colour.
int xlatRegisterSpaceFromColour(XlatDevice* dev, const ColourRecord* c, DeviceNode* node) {
    if (!vmIsHeap(c->space)) return 0;
    if ((c->family & FAM_SEPARATION) && c->profileIndex <= 0) {
        const int r = xlatRegisterSpotFromFunction(dev, c, node);
        // The spot's index is already set and sent; going on to register the space would put -1
        // over it.
        if (r == 10) return 0;
        if (r) return r;
    }
    int32_t index = -1;
    if (int e = xlatRegisterColourSpace(dev, c, &index)) return e;
    dev->fillIndex[0] = -1, dev->fillIndex[1] = -1, dev->fillIndex[2] = index;
    return notify(dev, node, 0x12017, index);
}

namespace {

// A copy of a space the mapping changes a part of: global while a PDF file is
// interpreted, else each part in the memory of its source.
VmValue copySpace(VmContext* ctx, VmValue space) {
    // Either copy can hand back an error code in place of a value, so callers test the result with
    // vmIsCode.
    return xlatNotInPdf(ctx) ? objDeepCopySameVM(ctx, space) : objDeepCopy(ctx, space);
}

// Element k of a fresh copy replaced (the value's reference taken).
void replaceElement(VmContext* ctx, VmValue copy, uint32_t k, VmValue value) {
    VmArray* a = vmArr(copy);
    // The old element goes before the new value gains its reference, so something else must hold
    // value meanwhile. Both callers meet this, one through its own base, the other through the
    // page device.
    objRelease(ctx, a->elems[k]);
    objAddRef(value);
    a->elems[k] = value;
}

// The space and family word with the page device's default spaces put in;
// *out holds a reference (the same space when nothing changes; none after an
// error). depth bounds
// the nesting the family word allows (Pattern over Indexed over a base).
int mapSpace(VmContext* ctx, const PageDeviceRecord* pd, VmValue space, uint32_t fam, VmValue* out, uint32_t* outFam,
             int depth) {
    *out = space;
    *outFam = fam;
    // Taken first, so that each early return below with the space unchanged already gives the
    // caller the reference it is owed.
    objAddRef(space);
    if (depth > 3) return 0;
    const bool array = vmIsType(space, VT_ARRAY);
    const uint32_t length = array ? uint32_t(vmArr(space)->h.length) : 0;
    // Pattern is tested before Indexed because it is the outer one. A Pattern over an Indexed
    // space carries both bits; removing only the Pattern bit lets the next call see the Indexed
    // space.
    const uint32_t enclosing = (fam & FAM_PATTERN)   ? uint32_t(FAM_PATTERN)
                               : (fam & FAM_INDEXED) ? uint32_t(FAM_INDEXED)
                                                     : 0u;
    if (enclosing) {
        // A pattern space or an Indexed space: its base (element 1) mapped.
        if (length < 2) return 0;
        const uint32_t baseFam = fam & ~enclosing;
        VmValue base;
        uint32_t mapped;
        if (int e = mapSpace(ctx, pd, objArrayGet(vmArr(space), 1), baseFam, &base, &mapped, depth + 1)) {
            // The failed call left base without a reference, so only this level's own has to be
            // dropped.
            objRelease(ctx, space);
            *out = 0;
            return e;
        }
        // An unchanged family word is taken as an unchanged base, which spares the copy; only the
        // extra reference to the base is given back.
        if (mapped == baseFam) {
            objRelease(ctx, base);
            return 0;
        }
        // The change goes into a copy because the original array belongs to the job and may be in
        // use elsewhere.
        const VmValue copy = copySpace(ctx, space);
        if (vmIsCode(copy)) {
            objRelease(ctx, base);
            objRelease(ctx, space);
            *out = 0;
            return int(copy);
        }
        replaceElement(ctx, copy, 1, base);
        objRelease(ctx, base);
        objRelease(ctx, space);
        *out = copy;
        *outFam = (fam & ~0xffu) | (mapped & 0xffu);
        return 0;
    }
    // One, three and four components select default 0, 1 and 2; any other count gives -1 and
    // leaves the space as it is.
    const uint32_t n = fam & FAM_COUNT;
    const int slot = n == 1 ? 0 : n == 3 ? 1 : n == 4 ? 2 : -1;
    // The count is that of the alternate here: a Separation over DeviceCMYK has n = 4 and receives
    // defaultSpace[2] as its element 2. A CIE-based alternate is left alone.
    if (fam & (FAM_SEPARATION | FAM_DEVICEN)) {
        // The alternate (element 2) of a Separation or DeviceN over a device space.
        if ((fam & FAM_CIE) || slot < 0 || !vmIsHeap(pd->defaultSpace[slot])) return 0;
        const VmValue copy = copySpace(ctx, space);
        if (vmIsCode(copy)) {
            objRelease(ctx, space);
            *out = 0;
            return int(copy);
        }
        if (vmIsType(copy, VT_ARRAY) && vmArr(copy)->h.length > 2) replaceElement(ctx, copy, 2, pd->defaultSpace[slot]);
        objRelease(ctx, space);
        *out = copy;
        *outFam = (fam & ~0xffu) | pd->defaultSpaceFamily[slot];
        return 0;
    }
    // DeviceGray, DeviceRGB and DeviceCMYK themselves.
    if ((fam & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN)) || slot < 0 ||
        !vmIsHeap(pd->defaultSpace[slot]))
        return 0;
    // A plain device space is not copied but exchanged for the page device's own object, shared by
    // reference. Of the old family word only FAM_ONESHOT is carried over.
    objRelease(ctx, space);
    objAddRef(pd->defaultSpace[slot]);
    *out = pd->defaultSpace[slot];
    *outFam = pd->defaultSpaceFamily[slot] | (fam & FAM_ONESHOT);
    return 0;
}

}  // namespace

// Changes the record in place, so it is meant for a working copy. The current graphics state must
// exist, which xlatRegisterColour checks before calling.
int xlatMapToDefaultSpaces(VmContext* ctx, XlatDevice* dev, ColourRecord* c) {
    const PageDeviceRecord* pd = gsCurrent(ctx)->pd;
    (void)dev;
    if (!defaultsInUse(pd)) return 0;
    VmValue space;
    uint32_t fam;
    // (A copy is made for each colour: one kept across colours could outlive
    // a restore that discards the job's space.)
    const int e = mapSpace(ctx, pd, c->space, c->family, &space, &fam, 0);
    // A space whose parts cannot be copied keeps its own.
    if (e) return e == E_limitcheck ? 0 : e;
    // The record owns its space: the old reference is dropped and the one mapSpace returned is
    // taken over without another objAddRef.
    objRelease(ctx, c->space);
    c->space = space;
    c->family = fam;
    return 0;
}

namespace {

// The colour's decision; c may be the caller's or a working copy.
int decide(VmContext* ctx, XlatDevice* dev, int forceProcess, ColourRecord* c, ColourRecord* caller,
           DeviceNode* node) {
    // With default spaces in use c is a temporary copy, while caller is the record that lives on.
    // A mark that has to last is therefore set on both.
    XlatJob* job = dev->job;
    const uint32_t fam = c->family;
    // On separations no table is used at all, whatever the colour.
    if (job->options & XLAT_OPT_SEPARATIONS) return xlatClearColourIndices(dev, node);
    (void)forceProcess;
    if (job->flattening && job->noDeviceN) {
        if (int e = xlatClearColourIndices(dev, node)) return e;
        // Only DeviceN colours need the mark in this mode; the others are done once the indices
        // are cleared.
        if ((fam & FAM_DEVICEN) && !colourDeviceNAsProcess(c)) colourDeviceNAsProcess(caller) = colourDeviceNAsProcess(c) = 1;
        return 0;
    }
    if (fam & FAM_SEPARATION) {
        // caller is passed rather than c because a mapped copy may have a default space as its
        // alternate, and the spot routine accepts only DeviceCMYK there.
        if ((fam & FAM_STDTINT) || valueIs(c->colorantName, "All")) {
            // A spot is its name and amounts: the job's own space holds them over DeviceCMYK.
            const int r = xlatRegisterSpotFromSpace(dev, caller, node);
            if (r != VM_NOTHANDLED) return r;
            return xlatClearColourIndices(dev, node);
        }
        // A CIE-based alternate the output cannot take is made a device one by the writer.
        if ((job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3)) && xlatIsCustomColour(dev, c) == 10) {
            const int e = xlatRegisterSpaceFromColour(dev, c, node);
            // E_limitcheck means that the output cannot take the space, which is no failure of the
            // job: the colour goes out converted. Other errors stop the paint.
            return e == E_limitcheck ? xlatClearColourIndices(dev, node) : e;
        }
        return xlatClearColourIndices(dev, node);
    }
    if ((fam & FAM_CIE) && !(fam & (FAM_DEVICEN | FAM_SEPARATION))) {
        if (!xlatCieAllowed(dev, c)) return xlatClearColourIndices(dev, node);
        if (int e = xlatRegisterSpaceFromColour(dev, c, node))
            return e == E_limitcheck ? xlatClearColourIndices(dev, node) : e;
        uint8_t values[16];
        // The component values follow the control that names their space, so a layer below knows
        // the space before it gets them.
        std::memcpy(values, c->components, sizeof values);
        const int r = node ? devForwardControl(ctx, 0x12007, values, sizeof values, node->next) : 0;
        return r == VM_NOTHANDLED ? 0 : r;
    }
    if (fam & FAM_DEVICEN) {
        const bool kept = xlatIsCustomColour(dev, c) == 10;
        // A DeviceN space of a single colorant can be written as a Separation space at level 2, so
        // it is kept even when DeviceN output is off.
        const bool one = (job->options & XLAT_OPT_LEVEL2) && c->colorantCount == 1;
        if (kept && (one || !job->noDeviceN) && !colourDeviceNAsProcess(c)) {
            int e = xlatRegisterHifi(dev, c, node, nullptr);
            // Success and real errors both end here; only E_limitcheck goes on to the next route.
            if (e != E_limitcheck) return e;
            // No HIFI description: the space itself (one the output cannot take is not registered).
            e = xlatRegisterSpaceFromColour(dev, c, node);
            return e == E_limitcheck ? xlatClearColourIndices(dev, node) : e;
        }
        if (int e = xlatClearColourIndices(dev, node)) return e;
        // The conversion happens where the colour is set (its tint transform
        // runs once then); a marked colour is not converted again.
        if (!colourDeviceNAsProcess(c)) colourDeviceNAsProcess(caller) = colourDeviceNAsProcess(c) = 1;
        return 0;
    }
    // What is left are plain device colours, which need no table entry.
    return xlatClearColourIndices(dev, node);
}

}  // namespace

// The default spaces are applied to a copy, so the job's own colour keeps the space it was set
// with. They are tried only for level 3 output with CIE allowed and no flattening, and not for
// kind 1 or outside a save. Otherwise the colour goes to decide as it is.
int xlatRegisterColour(VmContext* ctx, XlatDevice* dev, int forceProcess, int kind, ColourRecord* colour,
                       DeviceNode* node) {
    XlatJob* job = dev->job;
    const GsState* gs = gsCurrent(ctx);
    // Default spaces: a copy of the colour in the page device's space of its kind.
    if (kind != 1 && colour->colorantName != VM_EMPTY && ctx->saveLevel > 0 && !job->noCie && !job->flattening &&
        (job->options & XLAT_OPT_LEVEL3) && gs && defaultsInUse(gs->pd)) {
        ColourRecord copy{};
        if (int e = colourCopy(ctx, &copy, 0, colour)) return e == E_VMerror ? E_VMerror : e;
        int err = xlatMapToDefaultSpaces(ctx, dev, &copy);
        if (!err) err = decide(ctx, dev, forceProcess, &copy, colour, node);
        // The copy goes whatever the outcome; the result lives on in the job's tables, in
        // fillIndex and in the marks on colour.
        colourRelease(ctx, &copy);
        return err;
    }
    return decide(ctx, dev, forceProcess, colour, colour, node);
}

int xlatWriteTransspots(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    int32_t used = 0;
    // Counted beforehand because the dictionary's size is written first, and so that a job without
    // used spots gets no dictionary.
    for (int32_t k = 0; k < job->spotCount; ++k) used += job->spots[k].used ? 1 : 0;
    if (used == 0) return 0;
    if (int e = xlatWritef(dev, file, "/Transspots %d ^\n", used + 4)) return e;
    for (int32_t k = 0; k < job->spotCount; ++k) {
        const XlatSpotRecord& r = job->spots[k];
        if (!r.used) continue;
        // The key is written, not the name, so a provisional Gold under "Gold__0" and the real one
        // under "Gold" do not collide.
        if (int e = xlatWriteString(dev, file, r.key, r.keyLength, 0)) return e;
        if (int e = xlatWritef(dev, file, " %g %g %g %g fcc\n", double(r.cmyk[0]), double(r.cmyk[1]), double(r.cmyk[2]),
                               double(r.cmyk[3])))
            return e;
    }
    return xlatWriteText(dev->ctx, file, "end\n", &job->column);
}

// Tells from the space alone whether its colours will be converted to process, and answers 1 if
// so. It repeats the DeviceN choices of decide and xlatIsCustomColour, so a change to those rules
// has to be made here too. Anything but a bare DeviceN space answers 0.
int xlatDeviceNAsProcess(VmContext* ctx, const XlatDevice* dev, VmValue space) {
    XlatJob* job = dev->job;
    if (job->options & XLAT_OPT_SEPARATIONS) return 0;
    const int32_t fam = colourSpaceFamily(ctx, space);
    if (fam < 0 || !(fam & FAM_DEVICEN) || (fam & (FAM_INDEXED | FAM_PATTERN))) return 0;
    if (job->flattening && job->noDeviceN) return 1;
    const VmValue names = element(space, 1);
    if (!vmIsType(names, VT_ARRAY)) return 0;
    const uint32_t n = uint32_t(vmArr(names)->h.length);
    const VmValue list = job->transformSpots;
    bool kept = true;
    // Without a list the loop does not run and the colorants count as kept.
    for (uint32_t k = 0; vmIsType(list, VT_ARRAY) && k < n && kept; ++k) {
        const uint8_t* b;
        size_t m;
        if (xlatBytesOf(objArrayGet(vmArr(names), k), &b, &m) && !keptName(b, m) && inList(list, b, m)) kept = false;
    }
    const bool one = (job->options & XLAT_OPT_LEVEL2) && n == 1;
    // With DeviceN output off, two colorants answer 1, while a single one at level 2 goes on to
    // the check of its alternate.
    if (!kept || (!one && job->noDeviceN)) return 1;
    // A CIE-based alternate the output may not carry: only the tint
    // transform and the interpreter's conversion give the colour (the space
    // written over a device alternate would need colorant amounts no one
    // gave, and unconverted values paint white).
    const int32_t alternate = colourSpaceFamily(ctx, element(space, 2));
    // A four-component CIE-based alternate is converted unless the output is level 3; one of three
    // components is converted here only under noCie.
    if (alternate >= 0 && (alternate & FAM_CIE) &&
        (job->noCie || ((alternate & FAM_COUNT) == 4 && !(job->options & XLAT_OPT_LEVEL3))))
        return 1;
    return 0;
}

// Copies the text and the profile, so the caller keeps its own buffers. Nothing is compared with
// earlier entries: the same space added twice gets two numbers.
int xlatAddIccSpace(XlatDevice* dev, const uint8_t* text, size_t textLength, const uint8_t* profile,
                    size_t profileLength, int32_t* number) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // An empty text is refused because the writers below skip a record whose text length is 0.
    if (!text || textLength == 0) return E_rangecheck;
    // The limit of 2^30 also keeps the text length within the int32_t that fileWriteBytes is
    // given.
    if (textLength > kMaxText || profileLength > kMaxText) return E_limitcheck;
    if (job->iccCount >= kMaxSpots) return E_limitcheck;
    // Entry 0 is never used: the numbers start at 1.
    const int32_t need = job->iccCount ? job->iccCount + 1 : 2;
    // The first space needs 2 entries, the unused one and its own; the second needs 3, and
    // doubling makes that 4.
    if (need > job->iccCapacity) {
        const int32_t cap = std::max(need, job->iccCapacity * 2);
        auto* grown = static_cast<XlatIccRecord*>(memAllocZero(ctx, sizeof(XlatIccRecord) * size_t(cap)));
        if (!grown) return E_VMerror;
        if (job->iccs) std::memcpy(grown, job->iccs, sizeof(XlatIccRecord) * size_t(job->iccCount));
        memFree(ctx, job->iccs);
        job->iccs = grown;
        job->iccCapacity = cap;
    }
    XlatIccRecord r{};
    r.text = static_cast<uint8_t*>(memAlloc(ctx, textLength));
    r.profile = profileLength ? static_cast<uint8_t*>(memAlloc(ctx, profileLength)) : nullptr;
    // A space without a profile is valid and keeps a null pointer, so a null profile is a failure
    // only when a length was given.
    if (!r.text || (profileLength && !r.profile)) {
        memFree(ctx, r.text);
        memFree(ctx, r.profile);
        return E_VMerror;
    }
    std::memcpy(r.text, text, textLength);
    r.textLength = textLength;
    if (profileLength) std::memcpy(r.profile, profile, profileLength);
    r.profileLength = profileLength;
    // Entry 0 is reserved only now that nothing can fail any more. The first space is then stored
    // at 1 and the count becomes 2, so the number of spaces is the count less one.
    if (job->iccCount == 0) job->iccCount = 1;
    job->iccs[job->iccCount] = r;
    *number = job->iccCount++;
    return 0;
}

int xlatWriteTransiccspaces(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    const int32_t spaces = job->iccCount > 1 ? job->iccCount - 1 : 0;
    bool any = false;
    // Looks for one record worth writing, so that no empty dictionary is produced.
    for (int32_t k = 1; k < job->iccCount && !any; ++k) any = job->iccs[k].used && job->iccs[k].textLength;
    if (!file || !any) return 0;
    if (int e = xlatWritef(dev, file, "/Transiccspaces %d ^\n", spaces + 4)) return e;
    for (int32_t k = 1; k < job->iccCount; ++k) {
        const XlatIccRecord& r = job->iccs[k];
        if (!r.used || !r.textLength) continue;
        // The name uses the record's own number, so skipped records leave gaps: with 2 unused the
        // entries are S1 and S3, matching the numbers handed out.
        if (int e = xlatWritef(dev, file, "/S%d ", int(k))) return e;
        if (int e = fileWriteBytes(dev->ctx, file, r.text, int32_t(r.textLength))) return e;
        if (int e = xlatWriteText(dev->ctx, file, "\n;\n", &job->column)) return e;
    }
    return xlatWriteText(dev->ctx, file, "end\n", &job->column);
}

// Writes the used profiles as hex in comment lines, under the same S numbers as the Transiccspaces
// entries. A record without a profile still gets its begin and end comments, with nothing between
// them.
int xlatWriteIccProfiles(XlatDevice* dev, VmValue file) {
    XlatJob* job = dev->job;
    if (!file || !(job->options & XLAT_OPT_PROFILES)) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (int32_t k = 1; k < job->iccCount; ++k) {
        const XlatIccRecord& r = job->iccs[k];
        if (!r.used || !r.textLength) continue;
        if (int e = xlatWritef(dev, file, "%%%%BeginICCProfile: S%d -1 Hex\n", int(k))) return e;
        // Room for "% ", 98 hex digits, the line feed and the terminator, 102 characters; a longer
        // run than 49 bytes needs a larger buffer.
        char line[2 + 2 * 49 + 2];
        for (size_t at = 0; at < r.profileLength; at += 49) {
            // A profile of 120 bytes gives lines of 49, 49 and 22 bytes.
            const size_t n = std::min<size_t>(49, r.profileLength - at);
            size_t w = 0;
            line[w++] = '%';
            line[w++] = ' ';
            for (size_t i = 0; i < n; ++i) {
                // The high half comes first, so the byte 0x3F is written as "3F".
                line[w++] = kHex[r.profile[at + i] >> 4];
                line[w++] = kHex[r.profile[at + i] & 15];
            }
            line[w++] = '\n';
            line[w] = 0;
            if (int e = xlatWriteText(dev->ctx, file, line, &job->column)) return e;
        }
        if (int e = xlatWriteText(dev->ctx, file, "%%EndICCProfile\n", &job->column)) return e;
    }
    return 0;
}
