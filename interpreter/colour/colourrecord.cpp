// The colour record: family codes of colour spaces, their validation, copying
// and releasing records, colorant tables and the colorant tests.
#include <cmath>
#include <cstring>

#include "colourops.h"
#include "graphics.h"
#include "vmcore.h"

// Entry i of both tables describes process colorant i. The DeviceN transfer step uses the same
// index on a record's deviceValues, so the order of the entries cannot change here alone. The
// masks are tested against process model bits: 1 for red, green and blue, 2 for gray, 4 for the
// four inks.
const int kColourProcessNames[8] = {SN_Red, SN_Green, SN_Blue, SN_Gray, SN_Cyan, SN_Magenta, SN_Yellow, SN_Black};
const uint8_t kColourProcessMasks[8] = {1, 1, 1, 2, 4, 4, 4, 4};

namespace {

VmValue firstName(VmValue space) {
    if (vmIsName(vmLiteral(space))) return vmLiteral(space);
    if (vmIsType(space, VT_ARRAY) && vmObj(space)->length > 0) {
        const VmValue e = objArrayGet(vmArr(space), 0);
        if (vmIsName(vmLiteral(e))) return vmLiteral(e);
    }
    return 0;
}

// A value that is not an array, or an array that is too short, gives VM_EMPTY, so an element can
// be asked for without a length test. The index must not be negative.
VmValue element(VmValue space, int i) {
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length <= i) return VM_EMPTY;
    return objArrayGet(vmArr(space), i);
}

// Builds the family code by recursion: the innermost space supplies the low bits, a wrapper ORs in
// its own flag, and -1 from an inner level makes the result -1. The depth argument enforces the
// nesting order Pattern, Indexed, Separation or DeviceN, then a device or CIE space. Indexed over
// Separation over DeviceCMYK gives FAM_CMYK | FAM_SEPARATION | FAM_INDEXED.
int32_t familyAt(VmContext* ctx, VmValue space, int depth) {
    const VmValue n = firstName(space);
    if (!n) return -1;
    const bool isArray = vmIsType(space, VT_ARRAY);
    const int len = isArray ? vmObj(space)->length : 0;
    switch (nameSystemIndex(ctx, n)) {
    case SN_CIEBasedA:
    case SN_CalGray: return FAM_CIEA;
    case SN_CIEBasedABC:
    case SN_CalRGB:
    case SN_Lab: return FAM_CIEABC;
    case SN_CIEBasedDEF: return FAM_CIEDEF;
    case SN_CIEBasedDEFG: return FAM_CIEDEFG;
    case SN_DeviceGray: return FAM_GRAY;
    case SN_DeviceRGB: return FAM_RGB;
    case SN_DeviceCMYK: return FAM_CMYK;
    case SN_Indexed: {
        if (depth > 1 || !isArray || len < 2) return -1;
        const int32_t b = familyAt(ctx, element(space, 1), 2);
        return b < 0 ? -1 : (b | int32_t(FAM_INDEXED));
    }
    case SN_Pattern: {
        if (depth != 0) return -1;
        if (!isArray || len == 1) return FAM_PATTERN;
        const int32_t b = familyAt(ctx, element(space, 1), 1);
        return b < 0 ? -1 : (b | int32_t(FAM_PATTERN));
    }
    case SN_Separation:
    case SN_DeviceN: {
        if (depth > 2 || !isArray || len < 3) return -1;
        const int32_t b = familyAt(ctx, element(space, 2), 3);
        const uint32_t bit = nameSystemIndex(ctx, n) == SN_Separation ? FAM_SEPARATION : FAM_DEVICEN;
        return b < 0 ? -1 : (b | int32_t(bit));
    }
    default: return -1;
    }
}

bool isProcOrOperator(VmValue v) { return objIsProcedure(v) || (vmIsHeap(v) && (vmObj(v)->attrs & A_EXEC)); }

bool isNameOrString(VmValue v) {
    if (vmIsType(v, VT_STRING)) return true;
    const VmValue l = vmLiteral(v);
    return vmIsName(l);
}

// The space that holds the Separation or DeviceN fields (through Indexed and Pattern).
VmValue colorantSpace(VmValue space, uint32_t family) {
    if (family & (FAM_INDEXED | FAM_PATTERN)) return element(space, 1);
    return space;
}

int colorantCountOfBase(VmContext* ctx, VmValue base) {
    const int32_t f = colourSpaceFamily(ctx, base);
    if (f < 0) return 0;
    // The flags are tested before the low bits, which for DeviceN and Separation describe the
    // alternate space: a Separation over DeviceCMYK needs one value per lookup entry, not four.
    if (f & FAM_DEVICEN) {
        const VmValue names = element(base, 1);
        return vmIsType(names, VT_ARRAY) ? vmObj(names)->length : 0;
    }
    if (f & FAM_SEPARATION) return 1;
    return f & FAM_COUNT;
}

// Strings become names so that colorants can be compared by plain equality, as the separations
// list and the transfer whites are. The result can be an error code, so callers test it with
// vmIsCode before storing it.
VmValue internName(VmContext* ctx, VmValue v) {
    if (vmIsType(v, VT_STRING)) return nameIntern(ctx, vmStr(v)->chars, size_t(vmObj(v)->length));
    return vmLiteral(v);
}

}  // namespace

int32_t colourSpaceFamily(VmContext* ctx, VmValue space) { return familyAt(ctx, space, 0); }

// Checks from the outside in: a wrapper has its own elements checked, then s moves to its base or
// alternate space. Pattern over Indexed over Separation over DeviceCMYK uses turns 0 to 3, the
// four that the loop permits; deeper nesting is a typecheck. A CIE space at the end is also
// compiled, so the result may come from cieCompileSpace.
int colourValidateSpace(VmContext* ctx, VmValue space, int32_t family) {
    if (family < 0) return E_typecheck;
    VmValue s = space;
    uint32_t f = uint32_t(family);
    for (int depth = 0; depth < 4; ++depth) {
        const VmValue n = firstName(s);
        if (!n) return E_typecheck;
        const int idx = nameSystemIndex(ctx, n);
        const int len = vmIsType(s, VT_ARRAY) ? vmObj(s)->length : 0;
        switch (idx) {
        case SN_Pattern:
            if (!vmIsType(s, VT_ARRAY) || len == 1) return 0;
            if (len != 2) return E_typecheck;
            s = element(s, 1);
            continue;
        case SN_Indexed: {
            if (len != 4) return E_typecheck;
            int32_t hival;
            const VmValue hv = element(s, 2);
            if (!vmIsNumber(hv) || !objGetIntRounded(hv, &hival) || hival < 0 || hival > 4095) return E_typecheck;
            const VmValue lookup = element(s, 3);
            if (!vmIsHeap(lookup)) return E_typecheck;
            if (vmIsType(lookup, VT_STRING)) {
                // A string lookup must cover the indexes 0 to hival: with three colorants and a
                // hival of 255 it needs 3 * 256 = 768 bytes. A longer string is accepted, and a
                // procedure has no length to check.
                const int64_t need = int64_t(colorantCountOfBase(ctx, element(s, 1))) * (int64_t(hival) + 1);
                if (vmObj(lookup)->length < need) return E_typecheck;
            } else if (!isProcOrOperator(lookup)) {
                return E_typecheck;
            }
            s = element(s, 1);
            continue;
        }
        case SN_DeviceN: {
            if (len == 5) {
                if (!vmIsType(element(s, 4), VT_DICT)) return E_typecheck;
            } else if (len != 4) {
                return E_typecheck;
            }
            if (!isProcOrOperator(element(s, 3))) return E_typecheck;
            const VmValue names = element(s, 1);
            if (!vmIsType(names, VT_ARRAY)) return E_typecheck;
            for (int i = 0; i < vmObj(names)->length; ++i) {
                const VmValue e = objArrayGet(vmArr(names), i);
                if (vmIsSpecial(vmLiteral(e)) || !isNameOrString(e)) return E_typecheck;
            }
            s = element(s, 2);
            continue;
        }
        case SN_Separation: {
            if (len != 4) return E_typecheck;
            const VmValue e = element(s, 1);
            if (vmIsSpecial(vmLiteral(e)) || !isNameOrString(e)) return E_typecheck;
            if (!isProcOrOperator(element(s, 3))) return E_typecheck;
            s = element(s, 2);
            continue;
        }
        default: break;
        }
        const int32_t base = colourSpaceFamily(ctx, s);
        if (base < 0) return E_typecheck;
        if (base & FAM_CIE) {
            GsState* gs = gsCurrent(ctx);
            if (!gs || gs->colourRendering == VM_NULL) return E_undefined;
            if (!vmIsType(s, VT_ARRAY) || vmObj(s)->length != 2) return E_typecheck;
            if (!vmIsType(element(s, 1), VT_DICT)) return E_typecheck;
            return cieCompileSpace(ctx, element(s, 1), base);
        }
        (void)f;
        return 0;
    }
    return E_typecheck;
}

// Separation and Indexed are tested first because flags can occur together: an Indexed space over
// DeviceN still takes a single index as its colour.
int colourComponentCount(const ColourRecord* r) {
    if (r->family & (FAM_SEPARATION | FAM_INDEXED)) return 1;
    if (r->family & FAM_DEVICEN) return r->colorantCount;
    return int(r->family & FAM_COUNT);
}

// Copies the record's bytes and gives dst a colorant table of its own, but counts no references to
// space and pattern; the two callers below settle those. dst and src must be different records,
// and src must hold its own references, because dst is released before anything is copied.
int colourCopyRecord(VmContext* ctx, ColourRecord* dst, int releaseFirst, const ColourRecord* src) {
    if (!ctx || !dst || !src) return E_unregistered;
    if (releaseFirst) colourRelease(ctx, dst);
    std::memcpy(dst, src, sizeof *dst);
    if ((src->family & FAM_DEVICEN) && src->colorantCount > 0 && src->names) {
        const size_t n = src->colorantCount;
        // One block holds the arrays in order of falling element size, which keeps them aligned,
        // and freeing names frees them together. Arrays that src lacks take no room: two colorants
        // with tints alone need 2 * 8 + 2 * 4 = 24 bytes.
        const size_t bytes = n * 8 + (src->tints ? n * 4 : 0) + (src->tints16 ? n * 2 : 0) +
                             (src->transferredTints ? n * 2 : 0);
        auto* block = static_cast<uint8_t*>(memAlloc(ctx, bytes));
        if (!block) return E_VMerror;
        uint8_t* p = block;
        dst->names = reinterpret_cast<VmValue*>(p);
        std::memcpy(p, src->names, n * 8);
        p += n * 8;
        if (src->tints) {
            dst->tints = reinterpret_cast<float*>(p);
            std::memcpy(p, src->tints, n * 4);
            p += n * 4;
        }
        if (src->tints16) {
            dst->tints16 = reinterpret_cast<uint16_t*>(p);
            std::memcpy(p, src->tints16, n * 2);
            p += n * 2;
        }
        if (src->transferredTints) {
            dst->transferredTints = reinterpret_cast<uint16_t*>(p);
            std::memcpy(p, src->transferredTints, n * 2);
        }
        dst->tableBorrowed = 0;
    } else {
        // Nothing copied (a DeviceN colour of no colorants still owns a table):
        // the copy must not share the source's.
        dst->names = nullptr;
        dst->tints = nullptr;
        dst->tints16 = nullptr;
        dst->transferredTints = nullptr;
        dst->colorantCount = 0;
    }
    return 0;
}

int colourCopy(VmContext* ctx, ColourRecord* dst, int releaseFirst, const ColourRecord* src) {
    if (int e = colourCopyRecord(ctx, dst, releaseFirst, src)) return e;
    objAddRef(dst->space);
    objAddRef(dst->pattern);
    return 0;
}

int colourCopyGlobal(VmContext* ctx, ColourRecord* dst, int releaseFirst, const ColourRecord* src) {
    if (int e = colourCopyRecord(ctx, dst, releaseFirst, src)) return e;
    const VmValue space = vmIsHeap(src->space) ? objDeepCopy(ctx, src->space) : src->space;
    if (vmIsCode(space)) {
        // After the byte copy dst still carries the source's handles without references of its
        // own. They are cleared so that a later release of dst does not drop references that
        // belong to src.
        dst->space = dst->pattern = VM_NULL;
        return int(space);
    }
    const VmValue pattern = vmIsHeap(src->pattern) ? objDeepCopy(ctx, src->pattern) : src->pattern;
    if (vmIsCode(pattern)) {
        objRelease(ctx, space);
        dst->space = dst->pattern = VM_NULL;
        return int(pattern);
    }
    dst->space = space;
    dst->pattern = pattern;
    return 0;
}

// Leaves the record empty, so that a second call finds no table to free. The three tint pointers
// are merely cleared because they point into the block that starts at names. A borrowed table is
// left to its owner.
void colourRelease(VmContext* ctx, ColourRecord* r) {
    objRelease(ctx, r->space);
    r->space = VM_NULL;
    if ((r->family & FAM_DEVICEN) && r->names && !r->tableBorrowed) memFree(ctx, r->names);
    r->names = nullptr;
    r->tints = nullptr;
    r->tints16 = nullptr;
    r->transferredTints = nullptr;
    r->colorantCount = 0;
    objRelease(ctx, r->pattern);
    r->pattern = VM_NULL;
}

// Puts back a byte image of the record. The table dst holds now is freed unless the image uses the
// same block, which would otherwise be left dangling. References to space and pattern are not
// counted here, so the caller has to balance them.
void colourRestoreRecord(VmContext* ctx, ColourRecord* dst, const ColourRecord* saved) {
    if ((dst->family & FAM_DEVICEN) && dst->names && !dst->tableBorrowed && dst->names != saved->names)
        memFree(ctx, dst->names);
    std::memcpy(dst, saved, sizeof *dst);
}

// Returns 0 to 7 for a process colorant (4 for Cyan), -2 for All and -1 otherwise. Callers that
// want an index test for any negative result.
int colourProcessIndex(VmContext* ctx, VmValue name) {
    if (!vmIsName(vmLiteral(name))) return -1;
    const int idx = nameSystemIndex(ctx, vmLiteral(name));
    for (int i = 0; i < 8; ++i)
        if (kColourProcessNames[i] == idx) return i;
    if (idx == SN_All) return -2;
    return -1;
}

// Builds the colorant table from the names array in r->space, so space and family must be set
// beforehand. Tints start at 1.0, and the flags set at the end are what colourAskInkConversion
// reads.
int colourSetupColorants(VmContext* ctx, ColourRecord* r) {
    const VmValue space = colorantSpace(r->space, r->family);
    const VmValue names = element(space, 1);
    if (!vmIsType(names, VT_ARRAY)) return E_typecheck;
    r->attributes = vmIsType(space, VT_ARRAY) && vmObj(space)->length == 5 ? element(space, 4) : VM_NULL;
    const int n = vmObj(names)->length;
    // colorantCount has 16 bits, so 65536 names would wrap to 0.
    if (n > 65535) return E_limitcheck;
    const size_t bytes = size_t(n) * (8 + 4 + 2 + 2);
    // A space of no colorants still gets 8 bytes, so names is not null and the record owns a
    // table. Three colorants take 48 bytes: names at 0, tints at 24, tints16 at 36 and
    // transferredTints at 42.
    auto* block = static_cast<uint8_t*>(memAllocZero(ctx, bytes ? bytes : 8));
    if (!block) return E_VMerror;
    // The old table is freed after the allocation has succeeded, so a memory error leaves it in
    // place.
    if (r->names && !r->tableBorrowed) memFree(ctx, r->names);
    r->colorantCount = uint16_t(n);
    r->names = reinterpret_cast<VmValue*>(block);
    r->tints = reinterpret_cast<float*>(block + size_t(n) * 8);
    r->tints16 = reinterpret_cast<uint16_t*>(block + size_t(n) * 12);
    r->transferredTints = reinterpret_cast<uint16_t*>(block + size_t(n) * 14);
    bool missing = false, allProcess = true;
    for (int i = 0; i < n; ++i) {
        const VmValue nm = internName(ctx, objArrayGet(vmArr(names), i));
        if (vmIsCode(nm)) return int(nm);
        r->names[i] = nm;
        if (!colourDeviceHasColorant(ctx, nm, FAM_DEVICEN)) missing = true;
        if (colourProcessIndex(ctx, nm) < 0) allProcess = false;
        r->tints[i] = 1.0f;
    }
    r->someColorantMissing = missing || colourDeviceNAsProcess(r);
    r->allProcess = allProcess;
    r->tableBorrowed = 0;
    return 0;
}

int colourSetSeparationName(VmContext* ctx, ColourRecord* r) {
    if (!(r->family & FAM_SEPARATION)) {
        r->colorantName = VM_NULL;
        return 0;
    }
    const VmValue space = colorantSpace(r->space, r->family);
    const VmValue nm = internName(ctx, element(space, 1));
    if (vmIsCode(nm)) return int(nm);
    r->colorantName = nm;
    if ((r->family & 0xFF) == FAM_CMYK) {
        const VmValue tint = element(space, 3);
        // The standard tint transform is recognised by identity: a five-element procedure whose
        // last element equals the systemdict entry. The test against VM_EMPTY keeps a missing
        // entry from counting as a match.
        if (vmIsType(tint, VT_ARRAY) && vmObj(tint)->length == 5) {
            const VmValue last = objArrayGet(vmArr(tint), 4);
            const VmValue std = dictGetSysName(ctx, ctx->g->systemdict, SN_stdtinttransform);
            if (std != VM_EMPTY && last == std) r->family |= FAM_STDTINT;
        }
    }
    return 0;
}

namespace {

struct ColorantQuery {
    VmValue name;
    int32_t kind;
    int32_t process;
};

}  // namespace

// Whether the chain ends in pixels: a raster device under the layers, and no device that writes colour
// spaces as they are (the distiller).
static bool chainPaintsPixels(const GsState* gs) {
    bool raster = false;
    int depth = 0;
    for (const DeviceNode* d = gs->chain; d && depth < 256; d = d->next, ++depth) {
        // One high-level device settles the answer, even below a raster device already seen. The
        // limit of 256 ends the walk on a chain that loops.
        if (d->flags & DEV_HIGHLEVEL) return false;
        if (d->flags & DEV_RASTER) raster = true;
    }
    return raster;
}

// Whether a device that writes colour spaces as they are sits in the chain.
static bool chainWritesSpaces(const GsState* gs) {
    int depth = 0;
    for (const DeviceNode* d = gs->chain; d && depth < 256; d = d->next, ++depth)
        if (d->flags & DEV_HIGHLEVEL) return true;
    return false;
}

// Answers 1 when the colorant can be painted as itself and 0 when it counts as missing. The host
// is asked first. Without model bit 16 the kind of device chain then matters; with it the chain,
// the process inks and the separations list are consulted in that order.
int colourDeviceHasColorant(VmContext* ctx, VmValue name, uint32_t family) {
    if (name == VM_NULL || name == 0) return 1;
    const VmValue n = vmLiteral(name);
    if (const auto host = vmSubsystems().hostProcessColorant; host && vmIsName(n) && host(ctx, nameText(n), family))
        return 0;
    if (vmIsName(n) && nameLength(n) == 3 && std::memcmp(nameText(n), "CCI", 3) == 0) return 0;
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 1;
    if (!(gs->processModel & 16)) {
        // A composite page of pixels paints its process inks only: any other colorant is missing, so
        // its tint transform runs and the alternate values reach the page. Other devices take every
        // colorant in its own space.
        if (!(gs->processModel & 15) || !chainPaintsPixels(gs)) return 1;
        const int idx = nameSystemIndex(ctx, n);
        if (idx == SN_All || idx == SN_None) return 1;
        const int pi = colourProcessIndex(ctx, n);
        // Model bit 8 stands for the four inks here as well: a model of 8 becomes 12, which
        // matches Cyan's mask of 4 but not Red's 1.
        const uint8_t model = uint8_t(gs->processModel | ((gs->processModel & 8) ? 4 : 0));
        return pi >= 0 && (kColourProcessMasks[pi] & model) ? 1 : 0;
    }
    ColorantQuery q{n, 256, 0};
    // A non-zero answer means that the colorant is missing. A chain that does not handle the
    // control leaves the decision to the tests below.
    int r = devControl(ctx, 0x14017, &q, sizeof q);
    if (r == VM_NOTHANDLED) r = 0;
    if (r) return 0;
    const int idx = nameSystemIndex(ctx, n);
    if (idx == SN_All || idx == SN_None) return 1;
    (void)family;
    const int pi = colourProcessIndex(ctx, n);
    if (pi >= 0 && (kColourProcessMasks[pi] & gs->processModel)) return 1;
    if (!gs->pd || !gs->pd->separations) return 0;
    for (const VmValue* s = gs->pd->separations; *s; ++s)
        if (*s == n) return 1;
    return 0;
}

// Lets a chain that writes colour spaces have a DeviceN colour treated as if an ink were missing.
// Colours already flagged, made up of process colorants or without colorants are not asked about,
// so colourSetupColorants must have run first.
int colourAskInkConversion(VmContext* ctx, ColourRecord* r) {
    if (!(r->family & FAM_DEVICEN) || r->someColorantMissing || r->allProcess || !r->colorantCount) return 0;
    GsState* gs = gsCurrent(ctx);
    if (!gs || !chainWritesSpaces(gs)) return 0;
    int32_t ask = 0;
    const int q = devControl(ctx, 0x14024, &ask, sizeof ask);
    if (q && q != VM_NOTHANDLED) return q;
    if (ask) r->someColorantMissing = 1;
    return 0;
}

// Narrower than colourDeviceHasColorant: the name must be a process colorant of the current model,
// and the chain must not answer the control with a non-zero value. An entry in the separations
// list does not count.
int colourIsProcessColorant(VmContext* ctx, VmValue name, uint32_t) {
    if (name == VM_NULL || name == 0) return 1;
    const VmValue n = vmLiteral(name);
    const int idx = nameSystemIndex(ctx, n);
    if (idx == SN_All || idx == SN_None) return 1;
    const int pi = colourProcessIndex(ctx, n);
    GsState* gs = gsCurrent(ctx);
    if (pi >= 0 && gs && (kColourProcessMasks[pi] & gs->processModel)) {
        ColorantQuery q{n, 256, -1};
        int r = devControl(ctx, 0x14017, &q, sizeof q);
        if (r == VM_NOTHANDLED) r = 0;
        return r == 0;
    }
    return 0;
}

int colourAlphaSpotIndex(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->pd || !gs->pd->separations) return -1;
    const VmValue alpha = nameFromCString(ctx, "ORVOAlphaAsSpot");
    int i = 0;
    for (const VmValue* s = gs->pd->separations; *s; ++s, ++i)
        if (*s == alpha) return i;
    return -1;
}

// The current colour changes its space through devSetColourSpace, so the devices take part; any
// other record is edited in place. The result comes from colourSetInitial and may be VM_PUSHED,
// with transfers still to run.
int colourSetDeviceGray(VmContext* ctx, ColourRecord* r, int overprint, int overprintMode) {
    GsState* gs = gsCurrent(ctx);
    const VmValue gray = nameSystem(ctx, SN_DeviceGray);
    if (gs && r == &gs->colour) {
        if (int e = devSetColourSpace(ctx, gray, FAM_GRAY)) return e;
    } else {
        objRelease(ctx, r->space);
        r->space = gray;
        if ((r->family & FAM_DEVICEN) && r->names && !r->tableBorrowed) memFree(ctx, r->names);
        r->names = nullptr;
        r->colorantCount = 0;
        r->family = FAM_GRAY;
        r->colorantName = VM_NULL;
    }
    r->conversionMarks = 0;
    r->profileIndex = -1;
    if (!gs) return colourSetInitial(ctx, r, FAM_GRAY, overprint, overprintMode);
    const uint32_t saved = gs->sp.paintFlags;
    if (overprintMode)
        gs->sp.paintFlags |= PF_OPMODE;
    else
        gs->sp.paintFlags &= ~PF_OPMODE;
    const int e = colourSetInitial(ctx, r, FAM_GRAY, overprint, overprintMode);
    // Just the PF_OPMODE bit is put back, so changes made to other paint flags while the initial
    // colour was set survive.
    gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_OPMODE) | (saved & PF_OPMODE);
    return e;
}

// Wrapper flags are tested before the device families because they are ORed onto a base family's
// bits: a Separation over DeviceCMYK has to start at tint 1.0, not at CMYK black. A Pattern
// returns early with no colour set.
int colourSetInitial(VmContext* ctx, ColourRecord* r, uint32_t family, int overprint, int overprintMode) {
    if (GsState* gs = gsCurrent(ctx)) gs->colourFlags |= 1;
    if (family & FAM_PATTERN) return 0;
    if (family & FAM_INDEXED) {
        r->index = 0;
        return colourSetIndex(ctx, r, 0, overprint, overprintMode);
    }
    if (family & FAM_DEVICEN) {
        for (int i = 0; i < r->colorantCount && r->tints; ++i) r->tints[i] = 1.0f;
        return r->tints ? colourSetDeviceNTints(ctx, r, DN_KEEP, overprint) : 0;
    }
    if (family & FAM_SEPARATION) {
        for (uint16_t& v : r->familyValues) v = kColourNotPainted;
        return colourSetTint(ctx, r, 1.0f, overprint, overprintMode);
    }
    if (family & FAM_CIE) {
        for (float& c : r->components) c = 0;
        if (GsState* gs = gsCurrent(ctx))
            if (gs->params) gs->params->mask &= ~0x400FFFu;
        return cieSetColour(ctx, nullptr, r, nullptr, family, colourCIEBaseSpace(ctx, r->space), overprint,
                            overprintMode);
    }
    r->components[0] = r->components[1] = r->components[2] = 0;
    r->components[3] = 1.0f;
    if ((family & FAM_COUNT) == FAM_CMYK) {
        // For inks familyValues run opposite to components: kColourOne is no ink and 0 is full
        // ink, so this is the same black as 0, 0, 0, 1 above.
        r->familyValues[0] = r->familyValues[1] = r->familyValues[2] = kColourOne;
        r->familyValues[3] = 0;
    } else {
        for (uint16_t& v : r->familyValues) v = 0;
    }
    return colourUpdateDeviceValues(ctx, r, family, overprint, overprintMode);
}
