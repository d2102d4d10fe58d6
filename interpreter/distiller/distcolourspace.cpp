// Colour-space resources: one record per distinct interpreter colour space,
// found again by the MD5 key of the space, with a method table per family
// and the builders that decide how each family is written (device names,
// profile-backed ICCBased spaces, Indexed, Separation, spot colours given by
// CMYK values, Pattern, DeviceN with its attributes and duotones).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "colourops.h"
#include "distiller2.h"
#include "distpaint.h"
#include "distshading.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// The interpreter's flag of composites keyed by identity.
constexpr uint32_t kIdentityFlag = 0x10000;

// The level is the PDF version times ten: 13 stands for 1.3.
int32_t level(DistState* s) { return distParams(s)->compatLevel; }

// Answers VM_NULL for a value that is no array and for an index out of range, so the builders can
// pick elements from malformed spaces and test the result instead of checking lengths first.
VmValue elem(VmValue array, int64_t i) {
    if (!vmIsType(array, VT_ARRAY) || i < 0 || i >= vmArr(array)->h.length) return VM_NULL;
    return vmArr(array)->elems[i];
}
// Answers -1 for anything but an array, which fails comparisons with a count as well as
// minimum-length tests.
int64_t arrayLength(VmValue v) { return vmIsType(v, VT_ARRAY) ? vmArr(v)->h.length : -1; }

// Looks at the low byte only, so bits such as the Indexed or Separation flag do not matter.
// Anything that is neither RGB nor CMYK counts as one component.
uint32_t deviceCount(uint32_t family) {
    switch (family & 0xFF) {
    case FAM_RGB: return 3;
    case FAM_CMYK: return 4;
    default: return 1;
    }
}

// The family read from the space itself wins; the fallback, usually the outer family with its own
// flag removed, serves when the space gives none.
int familyOf(VmContext* ctx, VmValue space, uint32_t fallback) {
    const int32_t f = colourSpaceFamily(ctx, space);
    return f > 0 ? f : int(fallback);
}

// Adds a value to the digest. A composite marked with the identity flag contributes its handle
// rather than its contents, so two such objects with equal contents get different keys while the
// same object is found again.
void feedKey(VmContext* ctx, DistMd5* md5, VmValue v) {
    if (vmIsHeap(v) && (vmObj(v)->attrs & kIdentityFlag)) {
        distMd5Update(md5, &v, sizeof v);
        return;
    }
    // A two-element Pattern array over an identity-keyed space is digested by its flags and its
    // two elements, so that it follows the identity of the underlying space and not the contents.
    if (vmIsType(v, VT_ARRAY) && vmArr(v)->h.length == 2) {
        const VmValue a = vmArr(v)->elems[0], b = vmArr(v)->elems[1];
        if (vmLiteral(a) == nameSystem(ctx, SN_Pattern) && vmIsHeap(b) && (vmObj(b)->attrs & kIdentityFlag)) {
            const uint32_t flags = vmObj(v)->attrs;
            distMd5Update(md5, &flags, sizeof flags);
            distMd5Update(md5, &a, sizeof a);
            distMd5Update(md5, &b, sizeof b);
            return;
        }
    }
    distMd5AddObject(ctx, md5, v);
}

int writeName(VmContext* ctx, DistContent* content, VmValue name, const char* op) {
    char line[300];
    std::snprintf(line, sizeof line, "/%.*s %s", int(nameLength(name)), nameText(name), op);
    return distWriteContentString(ctx, content, line);
}

// --- Shared operations ---------------------------------------------------------------------------

void destroyRecord(VmContext* ctx, DistColourSpace* cs, DistState* state) {
    if (cs->object) distDeleteObject(ctx, state, cs->object);
    if (cs->kind == DIST_CSKIND_INDEXED && cs->stream) distDeleteObject(ctx, state, cs->stream);
    if (cs->attributes) distDeleteObject(ctx, state, cs->attributes);
    if (cs->lookup) objRelease(ctx, cs->lookup);
    if (cs->altLookup) objRelease(ctx, cs->altLookup);
    if (cs->inkIndex) objRelease(ctx, vmVal(cs->inkIndex));
    memFree(ctx, cs);
}

// Fillers for the conversion entries of the tables: none and noneCtx say that the space is not of
// the asked kind, self says that it is. noneCtx exists because the asBlack entry also takes the
// context.
DistColourSpace* none(DistColourSpace*) { return nullptr; }
DistColourSpace* noneCtx(VmContext*, DistColourSpace*) { return nullptr; }
DistColourSpace* self(DistColourSpace* cs) { return cs; }

int components(DistColourSpace* cs);

// Number of components in the space a colour finally ends in, found by walking down the bases. A
// Separation over DeviceCMYK gives 4, and so does a spot colour, which has no base record to ask.
// A record without a base gives 0.
int baseComponents(VmContext* ctx, DistColourSpace* cs) {
    switch (cs->kind) {
    case DIST_CSKIND_DEVICE:
    case DIST_CSKIND_PROFILE: return int(deviceCount(cs->family));
    case DIST_CSKIND_CIE: return int(cs->count);
    case DIST_CSKIND_INDEXED: return cs->base ? components(cs->base) : 0;
    case DIST_CSKIND_SPOT_CMYK: return 4;
    case DIST_CSKIND_PATTERN: return cs->base ? cs->base->ops->baseComponents(ctx, cs->base) : 0;
    default: return cs->base ? cs->base->ops->baseComponents(ctx, cs->base) : 0;
    }
}

// Number of operands a colour takes in the space itself; Indexed, Separation and spot colours take
// one. A duotone answers by its expand switch: with 2 inks over CMYK it is 2 normally and 6 when
// expanded.
int components(DistColourSpace* cs) {
    switch (cs->kind) {
    case DIST_CSKIND_DEVICE:
    case DIST_CSKIND_PROFILE: return int(deviceCount(cs->family));
    case DIST_CSKIND_CIE:
    case DIST_CSKIND_DEVICEN: return int(cs->count);
    case DIST_CSKIND_DUOTONE: return int(cs->expand ? cs->count : cs->inkCount);
    case DIST_CSKIND_PATTERN: return cs->base ? cs->base->ops->components(cs->base) : 0;
    default: return 1;
    }
}

// Fills one range per component, so out must have room for components(cs) entries. The default is
// 0 to 1, an Indexed space runs from 0 to hival, and a CIE-based one gives the ranges of the
// interpreter's values, before cieSet maps them.
int inputRanges(VmContext* ctx, DistColourSpace* cs, DistRange* out) {
    if (cs->kind == DIST_CSKIND_PATTERN && cs->base) return cs->base->ops->inputRanges(ctx, cs->base, out);
    const int n = components(cs);
    for (int i = 0; i < n; ++i) {
        out[i] = {0, 1};
        if (cs->kind == DIST_CSKIND_INDEXED) out[i] = {0, float(cs->hival)};
        if (cs->kind == DIST_CSKIND_CIE && i < 4) out[i] = cs->ranges[i][0];
    }
    return 0;
}

// As inputRanges, except that a CIE-based space gives the ranges its components have once written.
int outputRanges(VmContext* ctx, DistColourSpace* cs, DistRange* out) {
    if (cs->kind == DIST_CSKIND_PATTERN && cs->base) return cs->base->ops->outputRanges(ctx, cs->base, out);
    const int n = components(cs);
    for (int i = 0; i < n; ++i) {
        out[i] = {0, 1};
        if (cs->kind == DIST_CSKIND_INDEXED) out[i] = {0, float(cs->hival)};
        if (cs->kind == DIST_CSKIND_CIE && i < 4) out[i] = cs->ranges[i][1];
    }
    return 0;
}

// How the space is named inside another space or a resource dictionary: a device name, or a
// reference to its object. A record without an object answers for its base, so an Indexed space
// must be emitted before its value is asked for; a Pattern without a base is the plain name
// Pattern.
VmValue value(VmContext* ctx, DistColourSpace* cs, DistState* state) {
    if (cs->kind == DIST_CSKIND_DEVICE) {
        const int sn = (cs->family & 0xFF) == FAM_RGB ? SN_DeviceRGB : (cs->family & 0xFF) == FAM_CMYK ? SN_DeviceCMYK : SN_DeviceGray;
        return nameSystem(ctx, sn);
    }
    if (!cs->object) return cs->base ? cs->base->ops->value(ctx, cs->base, state) : nameSystem(ctx, SN_Pattern);
    return distObjectRefName(ctx, state, cs->object);
}

// Writes the resource name with cs or CS. Device spaces are skipped because their colour operators
// select them, and a Pattern space is skipped while the colour has no pattern, since the
// underlying space's operator is used then.
int writeSetSpace(VmContext* ctx, DistColourSpace* cs, DistContent* content, const DistColour* colour, int stroke) {
    if (cs->kind == DIST_CSKIND_DEVICE) return 0;
    if (cs->kind == DIST_CSKIND_PATTERN && (!colour || !colour->pattern)) return 0;
    if (!cs->object) return 0;
    const VmValue name = distColourSpaceResourceName(ctx, cs, content);
    if (vmIsCode(name)) return int(name);
    return writeName(ctx, content, name, stroke ? "CS " : "cs ");
}

// Answers the index that distWriteColour looks up in its operator tables: 0 to 2 for the gray, RGB
// and CMYK operators, 4 for scn, 5 for none. Profile-backed spaces get 4 although their components
// look like device ones.
int operatorKind(DistColourSpace* cs, DistContent* content, const DistColour* colour) {
    switch (cs->kind) {
    case DIST_CSKIND_DEVICE: return (cs->family & 0xFF) == FAM_RGB ? 1 : (cs->family & 0xFF) == FAM_CMYK ? 2 : 0;
    case DIST_CSKIND_PATTERN:
        if (colour && colour->pattern) return 4;
        return cs->base ? cs->base->ops->operatorKind(cs->base, content, colour) : 5;
    default: return 4;
    }
}

// Compares the whole component array and not just the family's part, which is sound because
// copyComponents fills all of it from the interpreter's record.
int sameComponents(VmContext*, DistColourSpace*, const DistColour* a, const DistColour* b) {
    return std::memcmp(a->components, b->components, sizeof a->components) == 0;
}

// Picks the family's part of the component array: 0 to 2 for RGB, 3 for gray, 4 to 7 for CMYK.
// CMYK is held complemented and is inverted on the way out. RGB and CMYK also mark that colour was
// painted; gray does not.
int writeDevice(VmContext* ctx, DistContent* content, uint32_t family, const DistColour* c) {
    switch (family & 0xFF) {
    case FAM_RGB:
        content->job->paintFlags |= DIST_PAINT_COLOUR_WRITTEN;
        return distWriteColourComponents(ctx, content, c, 0, 3, 0);
    case FAM_CMYK:
        content->job->paintFlags |= DIST_PAINT_COLOUR_WRITTEN;
        return distWriteColourComponents(ctx, content, c, 4, 4, 1);
    default: return distWriteColourComponents(ctx, content, c, 3, 1, 0);
    }
}

// Must use the same positions and inversion as writeDevice, or a colour's array and its operators
// would disagree.
VmValue deviceArray(VmContext* ctx, uint32_t family, const DistColour* c) {
    switch (family & 0xFF) {
    case FAM_RGB: return distColourComponentArray(ctx, c, 0, 3, 0);
    case FAM_CMYK: return distColourComponentArray(ctx, c, 4, 4, 1);
    default: return distColourComponentArray(ctx, c, 3, 1, 0);
    }
}

// Copies the interpreter's values into the fixed layout: the device values first, the separation
// tint at 8, the spare values from 9. The assertion stops the build if the sizes ever stop adding
// up, since sameComponents compares the array as raw bytes.
int copyComponents(VmContext*, DistColourSpace*, DistContent*, const ColourRecord* interp, DistColour* colour) {
    static_assert(sizeof interp->deviceValues + sizeof interp->separationValue + sizeof interp->separationSpare ==
                  sizeof colour->components);
    std::memcpy(colour->components, interp->deviceValues, sizeof interp->deviceValues);
    colour->components[8] = interp->separationValue;
    std::memcpy(colour->components + 9, interp->separationSpare, sizeof interp->separationSpare);
    return 0;
}

VmValue emptyArray(VmContext* ctx) {
    VmArray* a = vmNewArray(ctx, 0, 8);
    return a ? vmVal(a) : VmValue(E_VMerror);
}

// --- Device and profile-backed families ----------------------------------------------------------

int emitNothing(VmContext*, DistColourSpace*, DistContent*) { return 0; }
int writeDeviceOp(VmContext* ctx, DistColourSpace* cs, DistContent* content, const DistColour* c) {
    return writeDevice(ctx, content, cs->family, c);
}
VmValue deviceArrayOp(VmContext* ctx, DistColourSpace* cs, const DistColour* c) { return deviceArray(ctx, cs->family, c); }

// Only a true DeviceGray record counts as black; a profile-backed gray has another method table
// and answers no.
DistColourSpace* grayAsBlack(VmContext*, DistColourSpace* cs) {
    return cs->kind == DIST_CSKIND_DEVICE && (cs->family & 0xFF) == FAM_GRAY ? cs : nullptr;
}
DistColourSpace* asRGB(DistColourSpace* cs) { return (cs->family & 0xFF) == FAM_RGB ? cs : nullptr; }
DistColourSpace* asCMYK(DistColourSpace* cs) { return (cs->family & 0xFF) == FAM_CMYK ? cs : nullptr; }

// The entries are positional: destroy, then asBlack, asRGB, asCMYK, the spot colour test,
// asSeparation, asIndexed and asDuotone, then emit, compare, write, set and array, and finally the
// queries. Neighbouring entries often have the same type, so two swapped ones would still compile.
constexpr DistColourSpaceOps kGrayOps = {destroyRecord, grayAsBlack, none, none, none, none, none, none,
                                         emitNothing, sameComponents, writeDeviceOp, copyComponents, deviceArrayOp,
                                         baseComponents, components, outputRanges, inputRanges, value, writeSetSpace,
                                         operatorKind};
constexpr DistColourSpaceOps kRGBOps = {destroyRecord, noneCtx, asRGB, none, none, none, none, none,
                                        emitNothing, sameComponents, writeDeviceOp, copyComponents, deviceArrayOp,
                                        baseComponents, components, outputRanges, inputRanges, value, writeSetSpace,
                                        operatorKind};
constexpr DistColourSpaceOps kCMYKOps = {destroyRecord, noneCtx, none, asCMYK, none, none, none, none,
                                         emitNothing, sameComponents, writeDeviceOp, copyComponents, deviceArrayOp,
                                         baseComponents, components, outputRanges, inputRanges, value, writeSetSpace,
                                         operatorKind};

// Writes the profile stream, then registers the space, which writes the ICCBased array that refers
// to the stream.
int emitProfile(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    if (cs->stream)
        if (int e = distWriteObject(ctx, content, cs->stream)) return e;
    return distRegisterColourSpace(ctx, cs, content);
}

// Components are stored and written as for the device family, but the asRGB and asCMYK entries
// answer no, so a calibrated space is not mistaken for a device one.
constexpr DistColourSpaceOps kProfileOps = {destroyRecord, noneCtx, none, none, none, none, none, none,
                                            emitProfile, sameComponents, writeDeviceOp, copyComponents,
                                            deviceArrayOp, baseComponents, components, outputRanges, inputRanges,
                                            value, writeSetSpace, operatorKind};

// --- Indexed -------------------------------------------------------------------------------------

int makeIndexedObject(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    DistState* s = content->job;
    const VmValue baseValue = distColourSpaceValue(ctx, content, cs->base);
    if (vmIsCode(baseValue)) return int(baseValue);
    // A lookup a restore took away (distSettleColourSpacesNewerThanSave) makes no object.
    if (!vmIsType(cs->lookup, VT_STRING)) return E_undefined;
    VmValue lookup = cs->lookup;
    // From level 1.3 the table goes into a stream of its own and the array holds a reference to
    // it; below that, the string itself is the fourth element.
    if (level(s) >= 13) {
        DistObject* stream = nullptr;
        VmValue file = 0;
        int e = distNewStreamObject(ctx, s, &stream, 4, nullptr, &file);
        if (!e) e = fileWriteBytes(ctx, file, vmStr(cs->lookup)->chars, vmStr(cs->lookup)->h.length);
        if (e) return e;
        cs->stream = stream;
        lookup = distObjectRefName(ctx, s, stream);
        if (vmIsCode(lookup)) return int(lookup);
    }
    DistObject* o = distNewObject(ctx, s);
    VmArray* a = o ? distObjectArray(ctx, o, 4) : nullptr;
    if (!a) return E_VMerror;
    cs->object = o;
    a->elems[0] = nameSystem(ctx, SN_Indexed);
    a->elems[1] = baseValue;
    a->elems[2] = vmInt(int32_t(cs->hival));
    a->elems[3] = lookup;
    // The array needs its own reference besides the one the record holds, as the two are released
    // separately.
    objAddRef(lookup);
    return 0;
}

// The object is made at the first emit and not when the record is built; later calls reuse it. The
// table's stream and the base are written before registration writes the array naming them.
int emitIndexed(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    if (!cs->object)
        if (int e = makeIndexedObject(ctx, cs, content)) return e;
    if (cs->stream)
        if (int e = distWriteObject(ctx, content, cs->stream)) return e;
    if (int e = cs->base->ops->emit(ctx, cs->base, content)) return e;
    return distRegisterColourSpace(ctx, cs, content);
}

// Compares the first six entries: the values of the base family and, in entry 5, the index.
int indexedEqual(VmContext*, DistColourSpace*, const DistColour* a, const DistColour* b) {
    return std::memcmp(a->indexPart, b->indexPart, 6 * sizeof(uint16_t)) == 0;
}
// The index goes out as a plain number without scaling, unlike the other families' components.
int indexedWrite(VmContext* ctx, DistColourSpace*, DistContent* content, const DistColour* c) {
    return distWriteNumber(ctx, content, c->indexPart[5], 0);
}
// The part is zeroed first, so that entries the interpreter's values do not cover cannot carry
// over from an earlier colour and upset indexedEqual. The index is stored last, into entry 5.
int indexedSet(VmContext*, DistColourSpace*, DistContent*, const ColourRecord* interp, DistColour* colour) {
    std::memset(colour->indexPart, 0, sizeof colour->indexPart);
    std::memcpy(colour->indexPart, interp->familyValues, sizeof interp->familyValues);
    colour->indexPart[5] = interp->index;
    return 0;
}
VmValue indexedArray(VmContext* ctx, DistColourSpace*, const DistColour* c) {
    const float v = c->indexPart[5];
    return distRealArray(ctx, &v, 1);
}

constexpr DistColourSpaceOps kIndexedOps = {destroyRecord, noneCtx, none, none, none, none, self, none,
                                            emitIndexed, indexedEqual, indexedWrite, indexedSet, indexedArray,
                                            baseComponents, components, outputRanges, inputRanges, value,
                                            writeSetSpace, operatorKind};

// --- Separation and spot colours ----------------------------------------------------------------

int emitSeparation(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    if (cs->base)
        if (int e = cs->base->ops->emit(ctx, cs->base, content)) return e;
    return distRegisterColourSpace(ctx, cs, content);
}
// The tint sits at component 8 in complemented form and is inverted here: a stored kColourOne is
// written as 0, no ink.
int tintWrite(VmContext* ctx, DistColourSpace*, DistContent* content, const DistColour* c) {
    return distWriteColourComponents(ctx, content, c, 8, 1, 1);
}
VmValue tintArray(VmContext* ctx, DistColourSpace*, const DistColour* c) { return distColourComponentArray(ctx, c, 8, 1, 1); }
// Recognises black by the colorant's name in the array that was written for the space. Once the
// object's value has been given up, as happens before a restore, the test answers no.
DistColourSpace* separationAsBlack(VmContext* ctx, DistColourSpace* cs) {
    if (!cs->object || !vmIsType(cs->object->value, VT_ARRAY)) return nullptr;
    return vmLiteral(elem(cs->object->value, 1)) == nameSystem(ctx, SN_Black) ? cs : nullptr;
}

constexpr DistColourSpaceOps kSeparationOps = {destroyRecord, separationAsBlack, none, none, none, self, none, none,
                                               emitSeparation, sameComponents, tintWrite, copyComponents, tintArray,
                                               baseComponents, components, outputRanges, inputRanges, value,
                                               writeSetSpace, operatorKind};
constexpr DistColourSpaceOps kSpotOps = {destroyRecord, noneCtx, none, none, self, none, none, none,
                                         emitSeparation, sameComponents, tintWrite, copyComponents, tintArray,
                                         baseComponents, components, outputRanges, inputRanges, value,
                                         writeSetSpace, operatorKind};

// --- Pattern ---------------------------------------------------------------------------------------

int emitPattern(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    if (cs->base)
        if (int e = cs->base->ops->emit(ctx, cs->base, content)) return e;
    return distRegisterColourSpace(ctx, cs, content);
}
// A plain Pattern space has no components to compare and answers "different", so the pattern is
// written anew; otherwise the underlying space compares the colour.
int patternEqual(VmContext* ctx, DistColourSpace* cs, const DistColour* a, const DistColour* b) {
    return cs->base ? cs->base->ops->coloursEqual(ctx, cs->base, a, b) : 0;
}
int patternWrite(VmContext* ctx, DistColourSpace* cs, DistContent* content, const DistColour* c) {
    return cs->base ? cs->base->ops->writeComponents(ctx, cs->base, content, c) : 0;
}
// An uncoloured pattern's components belong to the underlying space, which stores them in its own
// format. With no underlying space the colour's components are left as they are.
int patternSet(VmContext* ctx, DistColourSpace* cs, DistContent* content, const ColourRecord* interp,
               DistColour* colour) {
    return cs->base ? cs->base->ops->setColour(ctx, cs->base, content, interp, colour) : 0;
}
VmValue patternArray(VmContext* ctx, DistColourSpace* cs, const DistColour* c) {
    return cs->base ? cs->base->ops->colourArray(ctx, cs->base, c) : emptyArray(ctx);
}
// An uncoloured pattern counts as black when the space under it does.
DistColourSpace* patternAsBlack(VmContext* ctx, DistColourSpace* cs) {
    return cs->base ? cs->base->ops->asBlack(ctx, cs->base) : nullptr;
}

constexpr DistColourSpaceOps kPatternOps = {destroyRecord, patternAsBlack, none, none, none, none, none, none,
                                            emitPattern, patternEqual, patternWrite, patternSet, patternArray,
                                            baseComponents, components, outputRanges, inputRanges, value,
                                            writeSetSpace, operatorKind};

// --- DeviceN ---------------------------------------------------------------------------------------

int emitDeviceN(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    if (cs->base)
        if (int e = cs->base->ops->emit(ctx, cs->base, content)) return e;
    if (cs->attributes)
        if (int e = distWriteObject(ctx, content, cs->attributes)) return e;
    return distRegisterColourSpace(ctx, cs, content);
}
// Tints are equal within 0.001. The test is written as "not within" rather than "greater than", so
// that a NaN, which fails all comparisons, makes the colours differ.
int floatsEqual(VmContext*, DistColourSpace*, const DistColour* a, const DistColour* b) {
    if (a->floatCount != b->floatCount) return 0;
    for (uint32_t i = 0; i < a->floatCount; ++i)
        if (!(std::fabs(a->floats[i] - b->floats[i]) <= 0.001f)) return 0;
    return 1;
}
int floatsWrite(VmContext* ctx, DistColourSpace*, DistContent* content, const DistColour* c) {
    for (uint32_t i = 0; i < c->floatCount; ++i)
        if (int e = distWriteNumber(ctx, content, c->floats[i], 3)) return e;
    return 0;
}
// Copies the interpreter's tints, whose number is not fixed, into a block of the colour's own. The
// count is set last, so it never promises floats that are absent; a record without tints leaves
// the colour with none.
int floatsSet(VmContext* ctx, DistColourSpace*, DistContent*, const ColourRecord* interp, DistColour* colour) {
    distClearColourValues(ctx, colour);
    const uint32_t n = interp->colorantCount;
    if (n == 0 || !interp->tints) return 0;
    colour->floats = static_cast<float*>(memAlloc(ctx, n * sizeof(float)));
    if (!colour->floats) return E_VMerror;
    std::memcpy(colour->floats, interp->tints, n * sizeof(float));
    colour->floatCount = n;
    return 0;
}
// A colour without tints gives an empty array, not an error.
VmValue floatsArray(VmContext* ctx, DistColourSpace*, const DistColour* c) {
    return c->floatCount ? distRealArray(ctx, c->floats, int32_t(c->floatCount)) : emptyArray(ctx);
}

constexpr DistColourSpaceOps kDeviceNOps = {destroyRecord, noneCtx, none, none, none, none, none, none,
                                            emitDeviceN, floatsEqual, floatsWrite, floatsSet, floatsArray,
                                            baseComponents, components, outputRanges, inputRanges, value,
                                            writeSetSpace, operatorKind};
// Duotone records serve as bases of Indexed spaces only: they have no colour operations.
constexpr DistColourSpaceOps kDuotoneOps = {destroyRecord, noneCtx, none, none, none, none, none, self,
                                            emitDeviceN, nullptr, nullptr, nullptr, nullptr,
                                            baseComponents, components, outputRanges, inputRanges, value,
                                            writeSetSpace, operatorKind};

// --- Building --------------------------------------------------------------------------------------

struct Build {
    DistContent* content;
    const uint8_t* key;
    uint32_t family;
    // May be null when a space is built without a colour, as for the Colorants of a DeviceN, so a
    // builder must test it before reading from it.
    const ColourRecord* interp;
    VmValue space;
    // Set when the base of an Indexed space is first looked up: it holds the Indexed array, takes
    // part in the key, and permits the duotone conversion.
    VmValue override;
    DistColourSpace** out;
};

// Makes a record under the build's key. It is linked into the store at once, so the store owns it
// from here on and a builder must not free it after a later failure.
DistColourSpace* made(VmContext* ctx, const Build& b, const DistColourSpaceOps* ops, int32_t kind) {
    DistColourSpace* cs = distNewColourSpace(ctx, b.content->job, b.key, ops, kind);
    if (cs) cs->family = b.family;
    return cs;
}

// Answers the record of another space in place of this one, typically the base or the alternate.
// It is stored under that other space's key, so nothing is recorded for the replaced space and the
// decision is taken again at the next lookup.
int replaceBy(VmContext* ctx, const Build& b, VmValue space, uint32_t fallback) {
    return distFindOrMakeColourSpace(ctx, b.content, uint32_t(familyOf(ctx, space, fallback)), b.interp, space, b.out,
                                     0);
}

// Makes a device record with no object. The table is indexed by the low bits of the family, where
// 3 is RGB and 4 is CMYK, so it must be one of the three device families. The record takes that
// family instead of the build's, which may be a CIE-based one.
int buildPlain(VmContext* ctx, const Build& b, uint32_t family) {
    static const DistColourSpaceOps* const kOps[5] = {&kGrayOps, &kGrayOps, &kGrayOps, &kRGBOps, &kCMYKOps};
    DistColourSpace* cs = made(ctx, b, kOps[family & 7], DIST_CSKIND_DEVICE);
    if (!cs) return E_VMerror;
    cs->family = family;
    *b.out = cs;
    return 0;
}

// The profile named by the family's parameter, as bytes, when every character fits one.
bool profileName(const DistState* s, int which, char* buffer, size_t size) {
    // Answers false for a missing or empty name, for one that does not fit with its terminator,
    // and for one holding a zero or a character above 255, which would otherwise be cut to the
    // name of a different file.
    const uint16_t* t = s->profiles[which];
    const int32_t n = s->profileLengths[which];
    if (!t || n <= 0 || size_t(n) >= size) return false;
    for (int32_t i = 0; i < n; ++i) {
        if (t[i] == 0 || t[i] > 255) return false;
        buffer[i] = char(t[i]);
    }
    buffer[n] = 0;
    return true;
}

// Copies an open profile into a stream object with its component count N and a device Alternate,
// then makes the ICCBased array for it. The caller keeps the file and closes it whatever the
// result.
int buildProfile(VmContext* ctx, const Build& b, uint32_t family, VmValue profileFile) {
    DistState* s = b.content->job;
    DistObject* stream = distNewObject(ctx, s);
    if (!stream) return E_VMerror;
    stream->flags |= DIST_OBJ_COMPRESS;
    int e = distBeginStream(ctx, s, stream);
    if (!e) e = fileCopyToFile(ctx, vmFileOf(profileFile), stream->dataFile);
    VmDict* d = e ? nullptr : distObjectDict(ctx, stream, 8);
    if (!e && !d) e = E_VMerror;
    const int sn = family == FAM_RGB ? SN_DeviceRGB : family == FAM_CMYK ? SN_DeviceCMYK : SN_DeviceGray;
    if (!e) e = dictPutSysName(ctx, d, SN_N, vmInt(int32_t(family & 0x1F)));
    if (!e) e = dictPutSysName(ctx, d, SN_Alternate, nameSystem(ctx, sn));
    const VmValue ref = e ? 0 : distObjectRefName(ctx, s, stream);
    if (!e && vmIsCode(ref)) e = int(ref);
    DistObject* o = e ? nullptr : distNewObject(ctx, s);
    VmArray* a = o ? distObjectArray(ctx, o, 2) : nullptr;
    if (!e && !a) e = E_VMerror;
    // The steps above run only while e is 0, so all their failures arrive here, and the objects
    // made so far are deleted together.
    if (e) {
        distDeleteObject(ctx, s, stream);
        if (o) distDeleteObject(ctx, s, o);
        return e;
    }
    a->elems[0] = nameSystem(ctx, SN_ICCBased);
    a->elems[1] = ref;
    DistColourSpace* cs = made(ctx, b, &kProfileOps, DIST_CSKIND_PROFILE);
    if (!cs) return E_VMerror;
    cs->family = family;
    cs->object = o;
    cs->stream = stream;
    *b.out = cs;
    return 0;
}

// Chooses between a profile-backed and a plain device space. A profile is tried when conversion is
// 1 and the level is at least 1.3. A profile that cannot be found or opened falls through to the
// next attempt and in the end to the plain device space, but an error while embedding an opened
// one is returned.
int buildDevice(VmContext* ctx, const Build& b, uint32_t family) {
    DistState* s = b.content->job;
    const int which = family == FAM_GRAY ? 0 : family == FAM_RGB ? 1 : 2;
    char name[520];
    if (s->colourConversion == 1 && level(s) >= 13 && s->profiles[which]) {
        // The parameter names a profile by its description; a failed search leaves the space without one.
        static const uint32_t kSignatures[3] = {0x47524159u, 0x52474220u, 0x434D594Bu};
        int found = 0;
        if (distFindIccProfile(ctx, s->profiles[which], s->profileLengths[which], kSignatures[which], name, sizeof name,
                               &found) == 0 &&
            found) {
            const VmValue f = fsOpenFile(ctx, name, 1, 438);
            if (!vmIsCode(f)) {
                const int e = buildProfile(ctx, b, family, f);
                fileClose(ctx, vmFileOf(f), 0);
                objRelease(ctx, f);
                return e;
            }
        }
    }
    // Else a profile file named by the parameter.
    if (s->colourConversion == 1 && level(s) >= 13 && profileName(s, which, name, sizeof name)) {
        const VmValue f = fsOpenFile(ctx, name, 1, 438);
        if (!vmIsCode(f)) {
            const int e = buildProfile(ctx, b, family, f);
            fileClose(ctx, vmFileOf(f), 0);
            objRelease(ctx, f);
            return e;
        }
    }
    return buildPlain(ctx, b, family);
}

int buildDeviceGray(VmContext* ctx, const Build& b) { return buildDevice(ctx, b, FAM_GRAY); }
int buildDeviceRGB(VmContext* ctx, const Build& b) { return buildDevice(ctx, b, FAM_RGB); }
int buildDeviceCMYK(VmContext* ctx, const Build& b) { return buildDevice(ctx, b, FAM_CMYK); }

// --- CIE-based families ------------------------------------------------------------------------

int emitCIE(VmContext* ctx, DistColourSpace* cs, DistContent* content) {
    if (cs->base)
        if (int e = cs->base->ops->emit(ctx, cs->base, content)) return e;
    if (cs->stream)
        if (int e = distWriteObject(ctx, content, cs->stream)) return e;
    return distRegisterColourSpace(ctx, cs, content);
}
// The interpreter's components, each mapped from the source range into the written one.
int cieSet(VmContext* ctx, DistColourSpace* cs, DistContent*, const ColourRecord* interp, DistColour* colour) {
    // The previous floats are freed first, as the colour may have been set before. At least one
    // float is allocated even for a count of 0, so a null pointer can only mean lack of memory.
    distClearColourValues(ctx, colour);
    const uint32_t n = cs->count < 4 ? cs->count : 4;
    colour->floats = static_cast<float*>(memAlloc(ctx, (n ? n : 1) * sizeof(float)));
    if (!colour->floats) return E_VMerror;
    for (uint32_t i = 0; i < n; ++i) {
        const DistRange from = cs->ranges[i][0], to = cs->ranges[i][1];
        const float w = from.high - from.low;
        // A linear map without clamping: with a source range of 0 to 100 and a written one of 0 to
        // 1, the value 25 becomes 0.25. A source range of zero width would divide by zero and
        // gives the low end instead.
        colour->floats[i] = w != 0 ? to.low + (interp->components[i] - from.low) / w * (to.high - to.low) : to.low;
    }
    colour->floatCount = n;
    return 0;
}

constexpr DistColourSpaceOps kCIEOps = {destroyRecord, noneCtx, none, none, none, none, none, none,
                                        emitCIE, floatsEqual, floatsWrite, cieSet, floatsArray,
                                        baseComponents, components, outputRanges, inputRanges, value,
                                        writeSetSpace, operatorKind};

// From level 1.2, unless device-dependent colour is asked for, a CIE-based space is written as the PDF
// space its captured samples make of it; a space never captured (or below 1.2) becomes the device family
// the interpreter converts it to.
int buildCIE(VmContext* ctx, const Build& b, uint32_t device, uint32_t count) {
    DistState* s = b.content->job;
    if (level(s) < 12 || s->colourConversion == 2) return buildPlain(ctx, b, device);
    DistObject* o = distNewObject(ctx, s);
    if (!o) return E_VMerror;
    DistObject* stream = nullptr;
    DistCieRange ranges[3] = {};
    int e = 0;
    switch (b.family & 0xFF) {
    case FAM_CIEA: e = distCieToPdfA(ctx, b.content, b.space, o, &stream, ranges); break;
    case FAM_CIEABC: e = distCieToPdfABC(ctx, b.content, b.space, o, &stream, ranges); break;
    case FAM_CIEDEF: e = distCieToPdfDEF(ctx, b.content, b.space, o, &stream); break;
    default: e = distCieToPdfDEFG(ctx, b.content, b.space, o, &stream); break;
    }
    // Nothing is in the store yet, so the objects can simply be deleted. E_limitcheck means that
    // the space cannot be expressed and the device family takes over; other errors are passed on.
    if (e) {
        if (stream) distDeleteObject(ctx, s, stream);
        distDeleteObject(ctx, s, o);
        return e == E_limitcheck ? buildPlain(ctx, b, device) : e;
    }
    DistColourSpace* cs = made(ctx, b, &kCIEOps, DIST_CSKIND_CIE);
    if (!cs) {
        if (stream) distDeleteObject(ctx, s, stream);
        distDeleteObject(ctx, s, o);
        return E_VMerror;
    }
    cs->count = count;
    cs->object = o;
    cs->stream = stream;
    const VmValue dict = colourGetCIEDict(ctx, b.space, int32_t(b.family & 0xFF));
    VmDict* d = vmIsType(dict, VT_DICT) ? vmDictOf(dict) : nullptr;
    const uint32_t f = b.family & 0xFF;
    // For these two families the conversion itself reported the source and written ranges, which
    // are kept for cieSet and the range queries.
    if (f == FAM_CIEA || f == FAM_CIEABC) {
        for (uint32_t i = 0; i < count; ++i) {
            cs->ranges[i][0] = {ranges[i].sourceMin, ranges[i].sourceMax};
            cs->ranges[i][1] = {ranges[i].writtenMin, ranges[i].writtenMax};
        }
    } else {
        // DEF and DEFG values are mapped from RangeDEF(G), which must be numbers, into the [0 1] the
        // profile's grid spans (written unchanged, values beyond [0 1] would be clipped by readers).
        const uint32_t k = f == FAM_CIEDEF ? 3 : 4;
        const VmValue r = d ? dictGetSysName(ctx, d, k == 3 ? SN_RangeDEF : SN_RangeDEFG) : VM_EMPTY;
        // Both ranges start as 0 to 1, so values pass unchanged when the dictionary gives no range
        // of its own.
        for (uint32_t i = 0; i < k; ++i) cs->ranges[i][0] = cs->ranges[i][1] = {0, 1};
        if (r != VM_EMPTY) {
            // Two numbers per component are required, 6 for RangeDEF and 8 for RangeDEFG; another
            // length or a non-number is a typecheck. Only the source side is replaced, the written
            // side stays 0 to 1.
            if (!vmIsType(r, VT_ARRAY) || vmArr(r)->h.length != int64_t(2 * k)) e = E_typecheck;
            for (uint32_t i = 0; !e && i < k; ++i) {
                float lo = 0, hi = 1;
                if (!objGetFloat(objArrayGet(vmArr(r), 2 * i), &lo) || !objGetFloat(objArrayGet(vmArr(r), 2 * i + 1), &hi))
                    e = E_typecheck;
                cs->ranges[i][0] = {lo, hi};
            }
        }
    }
    // The space's own Alternate replaces the stream's; one that is CIE-based again is not followed (it
    // could lead back to this space).
    const VmValue alt = d && stream ? dictGetSysName(ctx, d, SN_Alternate) : VM_EMPTY;
    // Bit 0x80 of the family marks the CIE-based ones, which are refused here. An Alternate whose
    // family cannot be read is treated as gray.
    if (!e && alt != VM_EMPTY && alt != VM_NULL && (familyOf(ctx, alt, FAM_GRAY) & 0x80) == 0) {
        DistColourSpace* a = nullptr;
        e = distFindOrMakeColourSpace(ctx, b.content, uint32_t(familyOf(ctx, alt, FAM_GRAY)), b.interp, alt, &a, 0);
        // Emitted before its value is taken, because some spaces have no object until then. Once
        // the reference is in the stream's dictionary the record becomes the base, so that emitCIE
        // writes it again where needed.
        if (!e && a) e = a->ops->emit(ctx, a, b.content);
        if (!e && a) {
            const VmValue v = a->ops->value(ctx, a, s);
            VmDict* sd = vmIsCode(v) ? nullptr : distObjectDict(ctx, stream, 4);
            if (vmIsCode(v)) e = int(v);
            else if (!sd) e = E_VMerror;
            else e = dictPutSysName(ctx, sd, SN_Alternate, v);
            if (!e) cs->base = a;
        }
    }
    if (e) {
        // The record stays in the store, unused, until the document's reset frees it.
        cs->valid = 0;
        return e;
    }
    *b.out = cs;
    return 0;
}
int buildCIEBasedA(VmContext* ctx, const Build& b) { return buildCIE(ctx, b, FAM_GRAY, 1); }
int buildCIEBasedABC(VmContext* ctx, const Build& b) { return buildCIE(ctx, b, FAM_RGB, 3); }
int buildCIEBasedDEF(VmContext* ctx, const Build& b) { return buildCIE(ctx, b, FAM_RGB, 3); }
int buildCIEBasedDEFG(VmContext* ctx, const Build& b) { return buildCIE(ctx, b, FAM_CMYK, 4); }

// Makes an Indexed record when hival is an integer from 0 to 255 and the lookup is a string long
// enough for it. In the other cases, a lookup procedure among them, the colour is written directly
// in the base space.
int buildIndexed(VmContext* ctx, const Build& b) {
    const VmValue base = elem(b.space, 1), hival = elem(b.space, 2), lookup = elem(b.space, 3);
    const bool own = vmIsInt(hival) && vmIntOf(hival) >= 0 && vmIntOf(hival) < 256 && vmIsType(lookup, VT_STRING);
    if (!own) return replaceBy(ctx, b, base, b.family & ~FAM_INDEXED);
    DistColourSpace* baseRecord = nullptr;
    const uint32_t baseFamily = uint32_t(familyOf(ctx, base, b.family & ~FAM_INDEXED));
    // The base is looked up twice. The first time the Indexed array goes along as the override,
    // which lets a DeviceN base become a duotone; if it does not, the second lookup without it
    // finds the record that ordinary uses of the base share.
    if (int e = distFindOrMakeColourSpace(ctx, b.content, baseFamily, b.interp, base, &baseRecord, b.space)) return e;
    if (!baseRecord) return 0;
    if (baseRecord->ops->asDuotone(baseRecord)) {
        // Done even for a duotone record found in the store, which was not rebuilt and may hold
        // the tables of an earlier pair.
        if (int e = distAttachDuotoneLookups(ctx, baseRecord, base)) return e;
    } else {
        baseRecord = nullptr;
        if (int e = distFindOrMakeColourSpace(ctx, b.content, baseFamily, b.interp, base, &baseRecord, 0)) return e;
        if (!baseRecord) return 0;
    }
    // A base written as another space (a DeviceN in its alternate) has entries of another size than the
    // lookup's: the colour is written in that space, with the values the interpreter computed.
    const int entry = baseRecord->ops->components(baseRecord);
    // The table needs (hival + 1) entries of one byte per base component: a hival of 255 over RGB
    // needs 256 * 3 = 768 bytes. The product is taken in 64 bits, and a shorter table counts as
    // not belonging to this base.
    if (entry < 1 || int64_t(vmStr(lookup)->h.length) < (int64_t(vmIntOf(hival)) + 1) * entry)
        return replaceBy(ctx, b, base, b.family & ~FAM_INDEXED);
    DistColourSpace* cs = made(ctx, b, &kIndexedOps, DIST_CSKIND_INDEXED);
    if (!cs) return E_VMerror;
    cs->base = baseRecord;
    cs->hival = uint32_t(vmIntOf(hival));
    // The record keeps its own copy, so a program that changes its string later does not alter the
    // table, which may not be written until the first emit.
    VmString* copy = vmNewStringFrom(ctx, vmStr(lookup)->chars, size_t(vmStr(lookup)->h.length), 8);
    if (!copy) return E_VMerror;
    cs->lookup = vmVal(copy);
    *b.out = cs;
    return 0;
}

// Accepts a colorant given as a string or as a name, literal or executable, and answers a literal
// name, so that the same ink compares equal however it was spelled. Other types give E_typecheck.
VmValue nameOf(VmContext* ctx, VmValue v) {
    if (vmIsType(v, VT_STRING)) return nameIntern(ctx, vmStr(v)->chars, size_t(vmStr(v)->h.length));
    return vmIsName(vmLiteral(v)) ? vmLiteral(v) : VmValue(E_typecheck);
}

// Builds the array of Separation, name, alternate and tint function. Below level 1.2 no record is
// made here, and the family's low byte decides instead.
int buildSeparation(VmContext* ctx, const Build& b) {
    DistState* s = b.content->job;
    if (level(s) < 12) return 0;
    const VmValue alt = elem(b.space, 2);
    const VmValue fn = distFindCapturedFunction(ctx, s, b.space);
    // The tint transform can only be written if it was captured as a function before. Without one
    // the colour is written in the alternate space.
    if (fn == VM_NULL) return replaceBy(ctx, b, alt, b.family & ~FAM_SEPARATION);
    const VmValue name = nameOf(ctx, elem(b.space, 1));
    if (vmIsCode(name)) return int(name);
    DistColourSpace* altRecord = nullptr;
    if (int e = distFindOrMakeColourSpace(ctx, b.content, uint32_t(familyOf(ctx, alt, b.family & ~FAM_SEPARATION)),
                                          b.interp, alt, &altRecord, 0))
        return e;
    if (!altRecord) return 0;
    // Taken now because the array needs it; the alternate itself is written later, when
    // emitSeparation emits the base.
    const VmValue altValue = altRecord->ops->value(ctx, altRecord, s);
    if (vmIsCode(altValue)) return int(altValue);
    DistObject* o = distNewObject(ctx, s);
    VmArray* a = o ? distObjectArray(ctx, o, 4) : nullptr;
    if (!a) return E_VMerror;
    a->elems[0] = nameSystem(ctx, SN_Separation);
    a->elems[1] = name;
    a->elems[2] = altValue;
    a->elems[3] = fn;
    DistColourSpace* cs = made(ctx, b, &kSeparationOps, DIST_CSKIND_SEPARATION);
    if (!cs) return E_VMerror;
    cs->object = o;
    cs->base = altRecord;
    *b.out = cs;
    return 0;
}

// Makes a Separation from a name and four CMYK values, with a tint function built here. An array
// with fewer than four values, or with a non-number among the four, makes no record.
int buildSpotCMYK(VmContext* ctx, const Build& b) {
    DistState* s = b.content->job;
    if (level(s) < 12) return 0;
    float cmyk[4];
    const VmValue values = elem(b.space, 3);
    if (arrayLength(values) < 4) return 0;
    for (int i = 0; i < 4; ++i) {
        const VmValue v = vmArr(values)->elems[i];
        if (!vmIsNumber(v)) return 0;
        cmyk[i] = objToFloat(v);
    }
    const VmValue name = nameOf(ctx, elem(b.space, 1));
    if (vmIsCode(name)) return int(name);
    static const float kDomain[2] = {0, 1};
    // The ranges carry the colour: the function's two samples are all 0 and all 255, and each
    // output is scaled into 0 to its CMYK value. With a cyan of 0.2, a tint of 1 gives 0.2 and a
    // tint of 0.5 gives 0.1.
    const float range[8] = {0, cmyk[0], 0, cmyk[1], 0, cmyk[2], 0, cmyk[3]};
    static const int32_t kSize[1] = {2};
    static const uint8_t kSamples[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const DistFunctionSpec fdesc = {0, kDomain, 2, range, 8, kSize, 1};
    VmValue fn = VM_NULL;
    if (int e = distMakeFunction(ctx, b.content, &fdesc, kSamples, sizeof kSamples, 0, &fn)) return e;
    DistObject* o = distNewObject(ctx, s);
    VmArray* a = o ? distObjectArray(ctx, o, 4) : nullptr;
    if (!a) return E_VMerror;
    a->elems[0] = nameSystem(ctx, SN_Separation);
    a->elems[1] = name;
    a->elems[2] = nameSystem(ctx, SN_DeviceCMYK);
    a->elems[3] = fn;
    DistColourSpace* cs = made(ctx, b, &kSpotOps, DIST_CSKIND_SPOT_CMYK);
    if (!cs) return E_VMerror;
    // No base is set, as the alternate is plain DeviceCMYK and needs no record; baseComponents
    // therefore answers 4 for this kind by itself.
    cs->object = o;
    *b.out = cs;
    return 0;
}

// A family with bits left after the Pattern flag is removed has an underlying space, for
// uncoloured patterns, and gets a two-element array as its object. A plain Pattern space has
// neither base nor object and is written as the name alone.
int buildPattern(VmContext* ctx, const Build& b) {
    DistState* s = b.content->job;
    DistColourSpace* under = nullptr;
    if ((b.family & ~FAM_PATTERN) & 0x7FF) {
        const VmValue u = elem(b.space, 1);
        // The family promises an underlying space; when the array has none, no record is made.
        if (u == VM_NULL) return 0;
        if (int e = distFindOrMakeColourSpace(ctx, b.content, uint32_t(familyOf(ctx, u, b.family & ~FAM_PATTERN)),
                                              b.interp, u, &under, 0))
            return e;
        if (!under) return 0;
    }
    DistColourSpace* cs = made(ctx, b, &kPatternOps, DIST_CSKIND_PATTERN);
    if (!cs) return E_VMerror;
    cs->base = under;
    *b.out = cs;
    if (!under) return 0;
    // Emitting has to come first: an Indexed space gets its object there, and its value would
    // otherwise be that of its base.
    if (int e = under->ops->emit(ctx, under, b.content)) return e;
    const VmValue uv = under->ops->value(ctx, under, s);
    if (vmIsCode(uv)) return int(uv);
    DistObject* o = distNewObject(ctx, s);
    VmArray* a = o ? distObjectArray(ctx, o, 2) : nullptr;
    if (!a) return E_VMerror;
    a->elems[0] = nameSystem(ctx, SN_Pattern);
    a->elems[1] = uv;
    cs->object = o;
    return 0;
}

// --- DeviceN -----------------------------------------------------------------------------------------

VmValue copyOrNull(VmContext* ctx, VmValue v) {
    const VmValue c = objDeepCopy(ctx, v);
    return c;
}

// A colorant's or the process space's entry. A space no colour was set in yet (the adapter's
// /Colorants of a DOM DeviceN space) gets its record here; a colorant whose record is no
// Separation (its tint could not be written) is left out rather than named by its alternate.
int spaceEntry(VmContext* ctx, DistContent* content, VmDict* out, VmValue key, VmValue space, bool colorant) {
    DistColourSpace* cs = nullptr;
    // The usual case is a space already in the store, which needs neither its family nor a build.
    if (!distFindColourSpace(ctx, content->job, space, &cs)) {
        const int family = familyOf(ctx, space, 0);
        if (family <= 0) return E_undefined;
        if (int e = distFindOrMakeColourSpace(ctx, content, uint32_t(family), nullptr, space, &cs, 0)) return e;
        if (!cs) return E_undefined;
        if (colorant && cs->kind != DIST_CSKIND_SEPARATION) return 0;
    }
    // Emits the space as well, so the entry put into the dictionary refers to an object that has
    // been written.
    const VmValue v = distColourSpaceValue(ctx, content, cs);
    if (vmIsCode(v)) return int(v);
    return dictPut(ctx, out, key, v);
}

// Copies one optional entry. A missing key is a success and leaves the target without it. The copy
// is deep, so the written dictionary shares nothing with the program's, and it is released here if
// it cannot be stored.
int deepEntry(VmContext* ctx, VmDict* from, VmDict* to, int key) {
    const VmValue v = dictGetSysName(ctx, from, key);
    if (v == VM_EMPTY) return 0;
    const VmValue c = copyOrNull(ctx, v);
    if (vmIsCode(c)) return int(c);
    const int e = dictPutSysName(ctx, to, key, c);
    if (e) objRelease(ctx, c);
    return e;
}

// Takes over the caller's reference to the value: on failure the value is released here, so a
// caller just returns the error and must not release it again.
int putDict(VmContext* ctx, VmDict* d, int key, VmDict* value) {
    const int e = dictPutSysName(ctx, d, key, vmVal(value));
    if (e) objRelease(ctx, vmVal(value));
    return e;
}

// Rebuilds a DeviceN attributes dictionary from the entries handled here: Subtype, Colorants,
// Process and MixingHints. Other keys are not carried over. Spaces and functions are replaced by
// references to their written forms, and a sub-dictionary that fails halfway is released before
// the error is returned.
int attributesInto(VmContext* ctx, DistContent* content, VmDict* in, VmDict* out) {
    DistState* s = content->job;
    const VmValue subtype = dictGetSysName(ctx, in, SN_Subtype);
    if (subtype != VM_EMPTY) {
        objAddRef(subtype);
        if (int e = dictPutSysName(ctx, out, SN_Subtype, subtype)) {
            objRelease(ctx, subtype);
            return e;
        }
    }
    const VmValue colorants = dictGetSysName(ctx, in, SN_Colorants);
    if (colorants != VM_EMPTY) {
        if (!vmIsType(colorants, VT_DICT)) return E_typecheck;
        VmDictStorage* st = vmDictOf(colorants)->storage;
        VmDict* d = vmNewDict(ctx, st->capacity, 8);
        if (!d) return E_VMerror;
        int e = 0;
        for (uint32_t i = 0; !e && i < vmDictOf(colorants)->storage->capacity; ++i) {
            // The storage is fetched again on each turn, because spaceEntry can build spaces and
            // allocate, and a pointer taken before the loop might no longer be the dictionary's.
            st = vmDictOf(colorants)->storage;
            const VmValue k = st->keys[i];
            // Free slots of the table hold one of these marks instead of a key.
            if (k == VM_EMPTY || k == VM_NULL || k == 0) continue;
            e = spaceEntry(ctx, content, d, k, st->values[i], true);
        }
        if (e) {
            objRelease(ctx, vmVal(d));
            return e;
        }
        if (int x = putDict(ctx, out, SN_Colorants, d)) return x;
    }
    const VmValue process = dictGetSysName(ctx, in, SN_Process);
    if (process != VM_EMPTY) {
        if (!vmIsType(process, VT_DICT)) return E_typecheck;
        VmDict* d = vmNewDict(ctx, 2, 8);
        if (!d) return E_VMerror;
        const VmValue space = dictGetSysName(ctx, vmDictOf(process), SN_ColorSpace);
        // A Process dictionary without a ColorSpace is accepted. The space is not a colorant, so
        // it may be of a kind other than Separation.
        int e = space == VM_EMPTY ? 0 : spaceEntry(ctx, content, d, nameSystem(ctx, SN_ColorSpace), space, false);
        if (!e) e = deepEntry(ctx, vmDictOf(process), d, SN_Components);
        if (e) {
            objRelease(ctx, vmVal(d));
            return e;
        }
        if (int x = putDict(ctx, out, SN_Process, d)) return x;
    }
    const VmValue hints = dictGetSysName(ctx, in, SN_MixingHints);
    if (hints != VM_EMPTY) {
        if (!vmIsType(hints, VT_DICT)) return E_typecheck;
        VmDict* d = vmNewDict(ctx, 3, 8);
        if (!d) return E_VMerror;
        int e = deepEntry(ctx, vmDictOf(hints), d, SN_Solidities);
        if (!e) e = deepEntry(ctx, vmDictOf(hints), d, SN_PrintingOrder);
        const VmValue gain = e ? VM_EMPTY : dictGetSysName(ctx, vmDictOf(hints), SN_DotGain);
        if (!e && gain != VM_EMPTY) {
            if (!vmIsType(gain, VT_DICT)) e = E_typecheck;
            VmDict* g = e ? nullptr : vmNewDict(ctx, vmDictOf(gain)->storage->capacity, 8);
            if (!e && !g) e = E_VMerror;
            for (uint32_t i = 0; !e && i < vmDictOf(gain)->storage->capacity; ++i) {
                VmDictStorage* st = vmDictOf(gain)->storage;
                const VmValue k = st->keys[i];
                if (k == VM_EMPTY || k == VM_NULL || k == 0) continue;
                const VmValue fn = distFindCapturedFunction(ctx, s, st->values[i]);
                // A dot gain curve can be written only if it was captured as a function; one that
                // was not makes the whole dictionary fail with E_undefined.
                e = fn == VM_NULL ? E_undefined : dictPut(ctx, g, k, fn);
            }
            // Released before putDict is tried, which disposes of g itself when it fails; the
            // other order would release it twice.
            if (g && e) objRelease(ctx, vmVal(g));
            if (!e) e = putDict(ctx, d, SN_DotGain, g);
        }
        if (e) {
            objRelease(ctx, vmVal(d));
            return e;
        }
        if (int x = putDict(ctx, out, SN_MixingHints, d)) return x;
    }
    return 0;
}

// Builds the DeviceN array and its record for both ordinary spaces and duotones, which differ in
// the method table and kind passed in. Attributes are made from level 1.6 on and when the array
// has a fifth element.
int newDeviceNSpace(VmContext* ctx, const Build& b, const ColourRecord* interp, VmValue space,
                    const DistColourSpaceOps* ops, int32_t kind) {
    DistState* s = b.content->job;
    DistObject* attributes = nullptr;
    if (level(s) >= 16 && arrayLength(space) == 5)
        if (int e = distMakeDeviceNAttributes(ctx, b.content, elem(space, 4), &attributes)) return e;
    const VmValue alt = elem(space, 2);
    DistColourSpace* altRecord = nullptr;
    int e = distFindOrMakeColourSpace(ctx, b.content, uint32_t(familyOf(ctx, alt, interp->family & ~FAM_DEVICEN)),
                                      interp, alt, &altRecord, 0);
    const VmValue fn = e ? VM_NULL : distFindCapturedFunction(ctx, s, space);
    // Without a captured tint function the alternate's record is answered in place of a DeviceN
    // one, so a caller has to check the kind of what it gets. The attributes are then of no use
    // and are deleted.
    if (e || !altRecord || fn == VM_NULL) {
        if (attributes) distDeleteObject(ctx, s, attributes);
        if (!e) *b.out = altRecord;
        return e;
    }
    const VmValue names = elem(space, 1);
    const int64_t n = arrayLength(names);
    if (n < 1) {
        if (attributes) distDeleteObject(ctx, s, attributes);
        return E_typecheck;
    }
    const VmValue altValue = altRecord->ops->value(ctx, altRecord, s);
    if (vmIsCode(altValue)) return int(altValue);
    DistObject* o = distNewObject(ctx, s);
    VmArray* a = o ? distObjectArray(ctx, o, attributes ? 5 : 4) : nullptr;
    // The names go into a new array, each made a literal name, so strings and executable names in
    // the program's array are written correctly and the program's array is not shared.
    VmArray* inks = a ? vmNewArray(ctx, n, 8) : nullptr;
    if (!inks) return E_VMerror;
    for (int64_t i = 0; i < n; ++i) {
        const VmValue ink = nameOf(ctx, vmArr(names)->elems[i]);
        if (vmIsCode(ink)) {
            objRelease(ctx, vmVal(inks));
            return int(ink);
        }
        inks->elems[i] = ink;
    }
    a->elems[0] = nameSystem(ctx, SN_DeviceN);
    a->elems[1] = vmVal(inks);
    a->elems[2] = altValue;
    a->elems[3] = fn;
    if (attributes) {
        const VmValue ref = distObjectRefName(ctx, s, attributes);
        if (vmIsCode(ref)) return int(ref);
        a->elems[4] = ref;
    }
    DistColourSpace* cs = made(ctx, b, ops, kind);
    if (!cs) return E_VMerror;
    cs->object = o;
    cs->base = altRecord;
    cs->tint = fn;
    cs->attributes = attributes;
    // The interpreter's colorant count comes first, and the length of the names array serves when
    // there is none. floatsSet uses the same colorant count for the tints.
    cs->count = interp->colorantCount ? interp->colorantCount : uint32_t(n);
    *b.out = cs;
    return 0;
}

VmValue load(VmContext* ctx, const char* name) { return dictStackLookup(ctx, nameFromCString(ctx, name)); }

// Fetches the two duotone spaces from the dictionary stack and accepts them only if both are
// four-element Indexed arrays, so the callers may use elements 1 and 3 of each without further
// checks.
bool indexedPair(VmContext* ctx, VmValue* duo, VmValue* alt) {
    *duo = load(ctx, "PhotoshopDuotoneColorSpace");
    *alt = load(ctx, "PhotoshopDuotoneAltColorSpace");
    for (VmValue v : {*duo, *alt})
        if (arrayLength(v) != 4 || vmLiteral(elem(v, 0)) != nameSystem(ctx, SN_Indexed)) return false;
    return true;
}

// Steps 1 to 3 of the duotone test: the DeviceN array being set is the base of the duotone pair.
bool duotonePair(VmContext* ctx, VmValue space, uint32_t count, VmValue* duo, VmValue* alt) {
    const VmValue names = elem(space, 1);
    if (arrayLength(names) != int64_t(count)) return false;
    for (int64_t i = 0; i < int64_t(count); ++i)
        if (!vmIsName(vmLiteral(vmArr(names)->elems[i]))) return false;
    VmValue list = load(ctx, "PSDuotoneList");
    // The second name is tried only when the first is undefined.
    if (list == VM_EMPTY || list == 0) list = load(ctx, "PhotoshopDuotoneList");
    if (!vmIsType(list, VT_ARRAY)) return false;
    // The list is compared name by name only if it is as long as the colorant list. A list of
    // another length does not rule the pair out.
    if (arrayLength(list) == int64_t(count))
        for (int64_t i = 0; i < int64_t(count); ++i)
            if (vmLiteral(vmArr(list)->elems[i]) != vmLiteral(vmArr(names)->elems[i])) return false;
    if (!indexedPair(ctx, duo, alt)) return false;
    // Compared by identity: the space must be the very array that one of the pair has as its base,
    // not merely one that looks the same.
    return elem(*duo, 1) == space || elem(*alt, 1) == space;
}

// Makes a DeviceN whose colorants are the k inks followed by one None per component of the process
// space, so that both sets of values fit in one colour. Its tint function drops the inks and
// passes the process values on. With 2 inks over CMYK there are 2 + 4 = 6 colorants.
int buildDuotone(VmContext* ctx, const Build& b, VmValue duo, VmValue alt) {
    DistState* s = b.content->job;
    const VmValue d = elem(duo, 1), p = elem(alt, 1);
    DistColourSpace* processRecord = nullptr;
    if (int e = distFindOrMakeColourSpace(ctx, b.content, uint32_t(familyOf(ctx, p, FAM_CMYK)), b.interp, p,
                                          &processRecord, 0))
        return e;
    if (!processRecord) return 0;
    const VmValue dn = elem(d, 1);
    const int64_t k = arrayLength(dn);
    const int base = processRecord->ops->components(processRecord);
    // The limit of 32 keeps the two domain and range numbers per colorant within the 64-entry
    // arrays below. Beyond it no duotone record is made.
    if (k < 1 || base < 1 || k + base > 32) return 0;
    const int n = int(k) + base;
    char text[512];
    const int length = distDuotoneTintProcedure(n, base, text, sizeof text);
    if (length < 0) return E_limitcheck;
    const bool five = level(s) >= 13 && k >= 2 && [&] {
        const VmValue cc = distCustomColours(ctx);
        if (!vmIsType(cc, VT_DICT)) return false;
        for (int i = 0; i < 2; ++i) {
            const VmValue ink = nameOf(ctx, vmArr(dn)->elems[i]);
            if (!vmIsCode(ink) && dictGet(ctx, vmDictOf(cc), ink) != VM_EMPTY) return true;
        }
        return false;
    }();
    VmArray* colorants = vmNewArray(ctx, n, 8);
    VmArray* expanded = colorants ? vmNewArray(ctx, five ? 5 : 4, 8) : nullptr;
    VmString* tint = expanded ? vmNewStringFrom(ctx, text, size_t(length), 8) : nullptr;
    auto* names = tint ? static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(n))) : nullptr;
    auto* floats = names ? static_cast<float*>(memAllocZero(ctx, sizeof(float) * size_t(n))) : nullptr;
    int e = floats ? 0 : E_VMerror;
    for (int i = 0; !e && i < n; ++i) {
        const VmValue ink = i < k ? nameOf(ctx, vmArr(dn)->elems[i]) : nameSystem(ctx, SN_None);
        if (vmIsCode(ink)) e = int(ink);
        else colorants->elems[i] = names[i] = ink;
    }
    if (!e) {
        expanded->elems[0] = nameSystem(ctx, SN_DeviceN);
        expanded->elems[1] = vmVal(colorants);
        // Each value put into the array gets a reference for the array, because the local
        // references are released at the end on success and failure alike.
        objAddRef(vmVal(colorants));
        expanded->elems[2] = p;
        objAddRef(p);
        expanded->elems[3] = vmVal(tint);
        objAddRef(vmVal(tint));
        float domain[64], range[64];
        for (int i = 0; i < n; ++i) domain[2 * i] = 0, domain[2 * i + 1] = 1;
        for (int i = 0; i < base; ++i) range[2 * i] = 0, range[2 * i + 1] = 1;
        const DistFunctionSpec fdesc = {4, domain, 2 * n, range, 2 * base, nullptr, 0};
        VmValue fn = VM_NULL;
        // The function is made with the expanded array as its source, the same array by which
        // newDeviceNSpace looks the captured function up.
        e = distMakeFunction(ctx, b.content, &fdesc, reinterpret_cast<const uint8_t*>(text), size_t(length),
                             vmVal(expanded), &fn);
    }
    if (!e) {
        ColourRecord colour{};
        colour.family = processRecord->family | FAM_DEVICEN;
        colour.space = vmVal(expanded);
        colour.colorantCount = uint16_t(n);
        colour.names = names;
        colour.tints = floats;
        DistColourSpace* record = nullptr;
        // The copy keeps the key, so the record is found under the original space, but sends the
        // result to a local variable: its kind must be checked before it is handed out.
        Build sub = b;
        sub.out = &record;
        e = newDeviceNSpace(ctx, sub, &colour, vmVal(expanded), &kDuotoneOps, DIST_CSKIND_DUOTONE);
        if (!e && record && record->kind == DIST_CSKIND_DUOTONE) {
            // With expansion off the record counts k components, which is the number of ink bytes
            // in each entry of the Indexed table over it, the size buildIndexed checks against.
            record->expand = 0;
            record->inkCount = b.interp && b.interp->colorantCount ? b.interp->colorantCount : uint32_t(k);
            // The content keeps a reference to the latest expanded array and gives up the one
            // before.
            if (b.content->duotoneSpace) objRelease(ctx, b.content->duotoneSpace);
            b.content->duotoneSpace = vmVal(expanded);
            objAddRef(vmVal(expanded));
            *b.out = record;
                e = distAttachDuotoneLookups(ctx, record, b.space);
        } else if (!e) {
            *b.out = record;
        }
    }
    // Reached on success and failure alike. The record's array and the content hold references of
    // their own, so dropping the local ones does not free what is still in use.
    memFree(ctx, names);
    memFree(ctx, floats);
    if (tint) objRelease(ctx, vmVal(tint));
    if (expanded) objRelease(ctx, vmVal(expanded));
    if (colorants) objRelease(ctx, vmVal(colorants));
    return e;
}

// DeviceN needs level 1.3. Below it, a colour with a missing colorant gets no record here and the
// search continues with the family's low byte; the others fail with E_limitcheck.
int buildDeviceN(VmContext* ctx, const Build& b) {
    DistState* s = b.content->job;
    const uint32_t count = b.interp && b.interp->colorantCount ? b.interp->colorantCount
                                                               : uint32_t(std::max<int64_t>(0, arrayLength(elem(b.space, 1))));
    if (level(s) < 13) {
        if (b.interp && b.interp->someColorantMissing) return 0;
        return E_limitcheck;
    }
    // The duotone conversion applies to the base of an Indexed space only: duotone records have no colours.
    if (!(s->offTulnOptimizations & 0x10) && b.override && b.override != VM_NULL) {
        VmValue duo = 0, alt = 0;
        if (duotonePair(ctx, b.space, count, &duo, &alt)) return buildDuotone(ctx, b, duo, alt);
    }
    ColourRecord local{};
    const ColourRecord* interp = b.interp;
    // Without a colour a small record with just the family and the count stands in, because
    // newDeviceNSpace reads both from it.
    if (!interp) {
        local.family = b.family;
        local.colorantCount = uint16_t(count);
        interp = &local;
    }
    return newDeviceNSpace(ctx, b, interp, b.space, &kDeviceNOps, DIST_CSKIND_DEVICEN);
}

struct Builder {
    uint32_t test;
    int (*build)(VmContext*, const Build&);
};
// Tested in this order, from the outermost construction inwards: a family with both the Pattern
// and the Separation bit is a pattern over a separation. A builder that makes no record lets the
// next matching one try.
constexpr Builder kMasked[] = {{FAM_PATTERN, buildPattern},
                               {FAM_INDEXED, buildIndexed},
                               {FAM_DEVICEN, buildDeviceN},
                               {DIST_FAMILY_SPOT_CMYK, buildSpotCMYK},
                               {FAM_SEPARATION, buildSeparation}};
// These compare the family's whole low byte, so at most one of them matches. They also serve as
// the last resort for a space that no builder above could write.
constexpr Builder kCoded[] = {{FAM_CIEA, buildCIEBasedA},     {FAM_CIEABC, buildCIEBasedABC},
                              {FAM_CIEDEF, buildCIEBasedDEF}, {FAM_CIEDEFG, buildCIEBasedDEFG},
                              {FAM_CMYK, buildDeviceCMYK},    {FAM_RGB, buildDeviceRGB},
                              {FAM_GRAY, buildDeviceGray}};

// Replacements nest (Indexed over Separation over ...); a hostile chain ends here.
constexpr int kMaxBuildDepth = 32;
// Counted per thread, as jobs on different threads build independently.
thread_local int gBuildDepth = 0;

}  // namespace

// Gives a duotone record its own copy of the alternate table and an index from ink bytes to entry
// number, replacing earlier ones. If the pair on the dictionary stack is missing or does not have
// this space as a base, the record stays as it is.
int distAttachDuotoneLookups(VmContext* ctx, DistColourSpace* cs, VmValue space) {
    VmValue duo = 0, alt = 0;
    if (!indexedPair(ctx, &duo, &alt)) return 0;
    if (elem(duo, 1) != space && elem(alt, 1) != space) return 0;
    const VmValue altLookup = elem(alt, 3), inks = elem(duo, 3);
    if (cs->altLookup) objRelease(ctx, cs->altLookup);
    cs->altLookup = 0;
    if (vmIsType(altLookup, VT_STRING)) {
        VmString* copy = vmNewStringFrom(ctx, vmStr(altLookup)->chars, size_t(vmStr(altLookup)->h.length), 8);
        if (!copy) return E_VMerror;
        cs->altLookup = vmVal(copy);
    }
    if (cs->inkIndex) objRelease(ctx, vmVal(cs->inkIndex));
    cs->inkIndex = nullptr;
    if (!vmIsType(inks, VT_STRING) || cs->inkCount == 0) return 0;
    const VmString* table = vmStr(inks);
    // An incomplete entry at the end of the table is ignored by the integer division.
    const int64_t entries = table->h.length / int64_t(cs->inkCount);
    cs->inkIndex = vmNewDict(ctx, entries > 0 ? entries : 1, 8);
    if (!cs->inkIndex) return E_VMerror;
    for (int64_t i = 0; i < entries; ++i) {
        // The ink bytes of an entry are interned as a name to serve as the key. With 2 inks, entry
        // 3 is bytes 6 and 7 of the table. distDuotoneAlternateValues forms its key in the same
        // way.
        const VmValue key = nameIntern(ctx, table->chars + i * cs->inkCount, cs->inkCount);
        if (vmIsCode(key)) return int(key);
        // Equal ink bytes: the first entry answers.
        if (dictGet(ctx, cs->inkIndex, key) != VM_EMPTY) continue;
        if (int e = dictPut(ctx, cs->inkIndex, key, vmInt(int32_t(i)))) return e;
    }
    return 0;
}

// An override of 0 or null adds nothing, so the key is then the same as the one
// distFindColourSpace computes. With a real override, one space can have a second record for its
// special use.
void distColourSpaceKey(VmContext* ctx, VmValue space, VmValue override, uint8_t key[16]) {
    DistMd5 md5;
    distMd5Init(&md5);
    feedKey(ctx, &md5, space);
    if (override && override != VM_NULL) feedKey(ctx, &md5, override);
    distMd5FinishDigest(&md5, key);
}

// Creates a valid record and links it at the head of two chains: older runs through the whole
// store, bucketLink through the records whose key has the same first byte. The store owns it until
// distFreeColourSpaces. Answers null when memory runs out.
DistColourSpace* distNewColourSpace(VmContext* ctx, DistState* state, const uint8_t key[16],
                                    const DistColourSpaceOps* ops, int32_t kind) {
    auto* cs = static_cast<DistColourSpace*>(memAllocZero(ctx, sizeof(DistColourSpace)));
    if (!cs) return nullptr;
    cs->ops = ops;
    cs->kind = kind;
    std::memcpy(cs->key, key, 16);
    cs->valid = 1;
    cs->tint = VM_NULL;
    cs->older = state->colourSpaces;
    state->colourSpaces = cs;
    cs->bucketLink = state->colourBuckets[key[0]];
    state->colourBuckets[key[0]] = cs;
    return cs;
}

namespace {
// Skips invalidated records, which stay chained. The newest record comes first, so after an
// invalidation the replacement is found and not its predecessor.
DistColourSpace* findByKey(DistState* state, const uint8_t key[16], const DistColourSpace* except) {
    for (DistColourSpace* cs = state->colourBuckets[key[0]]; cs; cs = cs->bucketLink)
        if (cs != except && cs->valid && std::memcmp(cs->key, key, 16) == 0) return cs;
    return nullptr;
}
}  // namespace

// Leaves out the record itself, so the answer is a different valid record for the same space, or
// null.
DistColourSpace* distValidTwin(DistState* state, DistColourSpace* space) { return findByKey(state, space->key, space); }

// Answers the stored record for the space or dispatches to the builders. Success with *out null is
// possible and callers must check for it. For example, a Separation below level 1.2 gets nothing
// from buildSeparation; if the low byte of its family is FAM_CMYK, a DeviceCMYK record is then
// made under the Separation's key and found directly next time.
int distFindOrMakeColourSpace(VmContext* ctx, DistContent* content, uint32_t family, const ColourRecord* interp,
                              VmValue space, DistColourSpace** out, VmValue override) {
    *out = nullptr;
    uint8_t key[16];
    distColourSpaceKey(ctx, space, override, key);
    if (DistColourSpace* cs = findByKey(content->job, key, nullptr)) {
        *out = cs;
        return 0;
    }
    // Checked after the store, so a space that already has a record is still answered at full
    // depth.
    if (gBuildDepth >= kMaxBuildDepth) return E_limitcheck;
    ++gBuildDepth;
    const Build b = {content, key, family, interp, space, override, out};
    int e = 0;
    bool done = false;
    for (const Builder& t : kMasked)
        if (!done && (family & t.test) == t.test) {
            e = t.build(ctx, b);
            done = e || *out;
        }
    for (const Builder& t : kCoded)
        if (!done && (family & 0xFF) == t.test) {
            e = t.build(ctx, b);
            done = e || *out;
        }
    // No return stands between the increment and this line, so the count is balanced on failures
    // too.
    --gBuildDepth;
    return e;
}

// Looks up without building. The key has no override, so a record made for use under an Indexed
// space is not found.
int distFindColourSpace(VmContext* ctx, DistState* state, VmValue space, DistColourSpace** out) {
    uint8_t key[16];
    distColourSpaceKey(ctx, space, 0, key);
    *out = findByKey(state, key, nullptr);
    return *out ? 1 : 0;
}

// Finds the space of a colour. A record without a space value gets the device space of its
// family's low byte, 0 counting as gray, and its other bits are dropped; a family that is no
// device one cannot be named this way and gives E_limitcheck.
int distColourSpaceForColour(VmContext* ctx, DistContent* content, const ColourRecord* interp, DistColourSpace** out,
                             VmValue override) {
    *out = nullptr;
    VmValue space = interp->space;
    uint32_t family = interp->family;
    if (!space || space == VM_NULL) {
        int sn = 0;
        switch (family & 0xFF) {
        case 0:
        case FAM_GRAY: sn = SN_DeviceGray; break;
        case FAM_RGB: sn = SN_DeviceRGB; break;
        case FAM_CMYK: sn = SN_DeviceCMYK; break;
        default: return E_limitcheck;
        }
        space = nameSystem(ctx, sn);
        family &= 0xFF;
        if (family == 0) family = FAM_GRAY;
    }
    return distFindOrMakeColourSpace(ctx, content, family, interp, space, out, override);
}

// Goes from the newest record to the oldest and stops at the first one accepted. Invalidated
// records are visited too, so a predicate that cares has to test for them.
DistColourSpace* distFindColourSpaceIf(VmContext* ctx, DistState* state,
                                       int (*predicate)(VmContext*, DistColourSpace*, void*), void* argument) {
    for (DistColourSpace* cs = state->colourSpaces; cs; cs = cs->older)
        if (predicate(ctx, cs, argument)) return cs;
    return nullptr;
}

// Frees the whole store and starts the resource names at CS0 again. Colours still pointing at a
// record must not be used afterwards, since they hold no reference to it. The link is read first
// because destroy frees the record.
void distFreeColourSpaces(VmContext* ctx, DistState* state) {
    for (DistColourSpace* cs = state->colourSpaces; cs;) {
        DistColourSpace* older = cs->older;
        cs->ops->destroy(ctx, cs, state);
        cs = older;
    }
    state->colourSpaces = nullptr;
    std::memset(state->colourBuckets, 0, sizeof state->colourBuckets);
    state->colourSpaceCounter = 0;
}

// Has to run before a restore, which frees values newer than the save. Records that own such
// values are taken out of use, their unwritten objects are written while the values still exist,
// and the values are let go.
int distSettleColourSpacesNewerThanSave(VmContext* ctx, DistContent* content) {
    DistState* s = content->job;
    const auto newer = [ctx](VmValue v) { return vmIsHeap(v) && !vmPredatesGlobalSave(ctx, v); };
    const auto objectNewer = [&](const DistObject* o) {
        return o && (newer(o->value) || newer(o->dataFile) || newer(o->spillFile));
    };
    int first = 0;
    for (DistColourSpace* cs = s->colourSpaces; cs; cs = cs->older) {
        // A stream is included for Indexed records only, the same rule as in destroyRecord.
        DistObject* const objects[3] = {cs->object, cs->kind == DIST_CSKIND_INDEXED ? cs->stream : nullptr,
                                        cs->attributes};
        bool made = newer(cs->lookup) || newer(cs->altLookup) || (cs->inkIndex && newer(vmVal(cs->inkIndex)));
        for (const DistObject* o : objects) made = made || objectNewer(o);
        if (!made) continue;
        // Not found for new colours; the colours that name it keep writing its object's name.
        cs->valid = 0;
        for (DistObject* o : objects) {
            if (!o) continue;
            if (!(o->flags & DIST_OBJ_WRITTEN))
                if (int e = distWriteObject(ctx, content, o); e && !first) first = e;
            // Written (or staged, or failed): the value is not needed again, and the restore frees it.
            if (newer(o->value)) {
                objRelease(ctx, o->value);
                o->value = VM_NULL;
            }
        }
        // Cleared after the objects are written, since emitting an Indexed space reads the lookup.
        // Without it, makeIndexedObject answers E_undefined.
        for (VmValue* v : {&cs->lookup, &cs->altLookup})
            if (*v && newer(*v)) {
                objRelease(ctx, *v);
                *v = 0;
            }
        if (cs->inkIndex && newer(vmVal(cs->inkIndex))) {
            objRelease(ctx, vmVal(cs->inkIndex));
            cs->inkIndex = nullptr;
        }
    }
    return first;
}

// Used when the way a device family is written changes. The records stay in the store, because
// colours already written still point at them; new lookups pass them over and build a record with
// the current settings, to which revalidate then moves the old colours.
void distInvalidateDeviceColourSpaces(DistState* state, uint32_t family) {
    for (DistColourSpace* cs = state->colourSpaces; cs; cs = cs->older)
        if ((cs->kind == DIST_CSKIND_DEVICE || cs->kind == DIST_CSKIND_PROFILE) && (cs->family & 0xFF) == family)
            cs->valid = 0;
}

// Gives the space a name such as CS0 at its first use and keeps it for good, so content streams of
// the same document use one name. The counter moves on only after the name could be made. The
// space's object, if any, is registered under the name as well.
VmValue distColourSpaceResourceName(VmContext* ctx, DistColourSpace* space, DistContent* content) {
    if (space->resourceName) return space->resourceName;
    std::snprintf(content->line, sizeof content->line, "CS%d", content->job->colourSpaceCounter);
    const VmValue name = nameFromCString(ctx, content->line);
    if (vmIsCode(name)) return name;
    ++content->job->colourSpaceCounter;
    space->resourceName = name;
    if (space->object)
        if (int e = distRegisterObjectName(ctx, content->job, space->object, 0, name)) return VmValue(e);
    return name;
}

// Enters the space in the resources of this content and writes its object. It runs again for each
// content that uses the space, since each has its own resource dictionary. Spaces without an
// object need no entry.
int distRegisterColourSpace(VmContext* ctx, DistColourSpace* space, DistContent* content) {
    if (!space->object) return 0;
    const VmValue name = distColourSpaceResourceName(ctx, space, content);
    if (vmIsCode(name)) return int(name);
    // Beginning the content comes first where there is no colour-space dictionary yet to put the
    // entry into.
    if (!content->resources[DIST_RES_COLORSPACE])
        if (int e = distBeginContent(ctx, content, 0)) return e;
    const VmValue v = space->ops->value(ctx, space, content->job);
    if (vmIsCode(v)) return int(v);
    if (int e = dictPut(ctx, content->resources[DIST_RES_COLORSPACE], name, v)) return e;
    // The value is kept after writing because it is still read later: separationAsBlack takes the
    // colorant's name from it.
    return distWriteObjectKeepValue(ctx, content, space->object);
}

// The way to name a space from inside another object: emitting first makes sure that the object
// exists and is written before the reference to it is answered.
VmValue distColourSpaceValue(VmContext* ctx, DistContent* content, DistColourSpace* space) {
    if (int e = space->ops->emit(ctx, space, content)) return VmValue(e);
    return space->ops->value(ctx, space, content->job);
}

int distColourSpaceOutputRanges(VmContext* ctx, DistColourSpace* s, DistRange* out) { return s->ops->outputRanges(ctx, s, out); }
int distColourSpaceInputRanges(VmContext* ctx, DistColourSpace* s, DistRange* out) { return s->ops->inputRanges(ctx, s, out); }
int distColourSpaceBaseComponents(VmContext* ctx, DistColourSpace* s) { return s->ops->baseComponents(ctx, s); }
int distColourSpaceComponents(DistColourSpace* s) { return s->ops->components(s); }
DistColourSpace* distColourSpaceAsBlack(VmContext* ctx, DistColourSpace* s) { return s->ops->asBlack(ctx, s); }
DistColourSpace* distColourSpaceAsRGB(DistColourSpace* s) { return s->ops->asRGB(s); }
DistColourSpace* distColourSpaceAsCMYK(DistColourSpace* s) { return s->ops->asCMYK(s); }
DistColourSpace* distColourSpaceAsSeparation(DistColourSpace* s) { return s->ops->asSeparation(s); }
DistColourSpace* distColourSpaceAsIndexed(DistColourSpace* s) { return s->ops->asIndexed(s); }

// Writes a PostScript procedure that keeps the last b of n operands. With n = 6 and b = 4 it is "{
// 6 -2 roll pop pop }": the roll brings the two inks to the top and the pops remove them. Answers
// the length without the terminator, or -1 for impossible counts or a buffer that is too small.
int distDuotoneTintProcedure(int n, int b, char* buffer, size_t size) {
    if (n < 1 || b < 0 || b > n) return -1;
    int at = std::snprintf(buffer, size, "{ %d %d roll ", n, -(n - b));
    for (int i = 0; at >= 0 && size_t(at) < size && i < n - b; ++i)
        at += std::snprintf(buffer + at, size - size_t(at), "pop ");
    // snprintf reports the length it wanted, so a position at or past the size means that the text
    // was cut; it is caught here before the rest of the buffer is computed.
    if (at < 0 || size_t(at) >= size) return -1;
    at += std::snprintf(buffer + at, size - size_t(at), "}\n");
    return size_t(at) < size ? at : -1;
}

// Makes the record count all its colorants, process components included, until
// distDuotoneExpandOff returns it to the inks alone. The state belongs to the shared record, so a
// caller should restore it when done.
void distDuotoneExpandOn(DistColourSpace* space) { space->expand = 1; }
void distDuotoneExpandOff(DistColourSpace* space) { space->expand = 0; }
// The None colorants added by buildDuotone: 6 colorants less 2 inks leaves 4 for CMYK.
int distDuotoneAlternateCount(DistColourSpace* space) { return int(space->count) - int(space->inkCount); }

// Translates one set of ink bytes into the process values of the same table entry. Index 3 with 4
// process components copies bytes 12 to 15 of the alternate table. The caller provides room for
// distDuotoneAlternateCount bytes; 0 means that the inks or the tables are unknown and out is
// unchanged.
int distDuotoneAlternateValues(VmContext* ctx, DistColourSpace* space, const uint8_t* inks, uint8_t* out) {
    if (!space->inkIndex || !space->altLookup || space->inkCount == 0) return 0;
    const VmValue key = nameIntern(ctx, inks, space->inkCount);
    if (vmIsCode(key)) return 0;
    const VmValue index = dictGet(ctx, space->inkIndex, key);
    if (!vmIsInt(index)) return 0;
    const int64_t count = distDuotoneAlternateCount(space);
    const int64_t at = int64_t(vmIntOf(index)) * count;
    const VmString* alt = vmStr(space->altLookup);
    // The two tables come from separate spaces and may differ in length, so an entry beyond the
    // end of the alternate table counts as not found.
    if (count <= 0 || at + count > alt->h.length) return 0;
    std::memcpy(out, alt->chars + at, size_t(count));
    return 1;
}

// Makes an object for the rebuilt attributes. *out is set only on complete success; when an entry
// fails the object is deleted, so the caller has nothing to clean up.
int distMakeDeviceNAttributes(VmContext* ctx, DistContent* content, VmValue attributes, DistObject** out) {
    *out = nullptr;
    if (!vmIsType(attributes, VT_DICT)) return E_typecheck;
    DistObject* o = distNewObject(ctx, content->job);
    VmDict* d = o ? distObjectDict(ctx, o, 4) : nullptr;
    if (!d) return E_VMerror;
    if (int e = attributesInto(ctx, content, vmDictOf(attributes), d)) {
        distDeleteObject(ctx, content->job, o);
        return e;
    }
    *out = o;
    return 0;
}
