// The distiller's colour records: made from interpreter colours, compared,
// and written as colour operators only when the colour painted with differs
// from the one last written for filling or stroking.
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "distpaint.h"
#include "distshading.h"
#include "forms.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// True while colour operators must not reach the content stream: either the no-transfer-group flag
// is set or bit 0 of contentFlags2 is clear. distWriteColour then succeeds without output,
// although setColour has already stored the colour in its slot.
bool operatorsSuppressed(const DistContent* c) {
    return (c->contentFlags & DIST_CF_NO_TRANSFER_GROUP) || !(c->contentFlags2 & 1u);
}

// A colour whose record was invalidated moves to the valid record with the same key.
void revalidate(DistState* state, DistColour* c) {
    // A colour with no space, or with a valid one, is left alone. When no valid twin exists the
    // invalid record stays, and since spaces are compared by pointer the colour then differs from
    // one made in a newer record.
    if (c->space && !c->space->valid)
        if (DistColourSpace* twin = distValidTwin(state, c->space)) c->space = twin;
}

// Replaces the pattern and keeps the reference count right. The new reference is taken before the
// old one is dropped, so setting the pattern a colour already holds cannot free it in between.
// Passing 0 clears the field.
void setPattern(VmContext* ctx, DistColour* c, VmValue pattern) {
    if (pattern) objAddRef(pattern);
    if (c->pattern) objRelease(ctx, c->pattern);
    c->pattern = pattern;
}

// Turns the "not painted" mark into kColourOne before any arithmetic, so an inverted component
// comes out as 0 instead of a wrapped or out-of-range number.
uint16_t stored(uint16_t v) { return v == kColourNotPainted ? kColourOne : v; }

// Builds a temporary interpreter record with count values placed from index first, and sends it
// through distColourFromInterp. A colour made here therefore shares its space record with the same
// colour set by a program, and it loses any pattern, as the family has no pattern bit.
int deviceColour(VmContext* ctx, DistContent* content, DistColour* colour, uint32_t family, int sn,
                 const uint16_t* values, int first, int count) {
    ColourRecord r{};
    r.family = family;
    r.space = nameSystem(ctx, sn);
    for (int i = 0; i < count; ++i) r.deviceValues[first + i] = values[i];
    return distColourFromInterp(ctx, content, colour, &r);
}

}  // namespace

// Overwrites the colour without releasing anything, so it is for raw storage or for a colour whose
// floats and pattern were released before, as distResetColours does.
void distInitColour(DistColour* colour) { std::memset(colour, 0, sizeof *colour); }

void distClearColourValues(VmContext* ctx, DistColour* colour) {
    memFree(ctx, colour->floats);
    colour->floats = nullptr;
    colour->floatCount = 0;
}

// Makes target an independent copy: the floats are duplicated, the pattern is shared with a
// reference of its own, and the space pointer is copied plainly because records belong to the
// store. Target must be initialised, since its old floats and pattern are released here.
void distCopyColour(VmContext* ctx, const DistColour* source, DistColour* target) {
    // Copying a colour onto itself has to stop here, as the next step would free the very floats
    // that are to be copied.
    if (source == target) return;
    distClearColourValues(ctx, target);
    const VmValue oldPattern = target->pattern;
    *target = *source;
    // The structure copy brought over the source's pointer. It is dropped before anything can
    // fail, so two colours never own the same block; if the duplication fails, target simply has
    // no floats.
    target->floats = nullptr;
    target->floatCount = 0;
    if (target->pattern) objAddRef(target->pattern);
    if (oldPattern) objRelease(ctx, oldPattern);
    if (source->floatCount && source->floats) {
        target->floats = static_cast<float*>(memDup(ctx, source->floats, source->floatCount * sizeof(float)));
        if (target->floats) target->floatCount = source->floatCount;
    }
}

// The variant for a target that holds garbage: it is zeroed first, so that distCopyColour finds no
// stale pointers to release.
void distInitCopyColour(VmContext* ctx, DistColour* target, const DistColour* source) {
    distInitColour(target);
    distCopyColour(ctx, source, target);
}

// Releases what the slots own and then the slot array itself. The null pointer left behind makes a
// second call harmless, and capturing, setting or resetting colours answers E_VMerror from then
// on.
void distFreeContentColours(VmContext* ctx, DistContent* content) {
    if (!content->colours) return;
    for (int i = 0; i < kDistColourSlots; ++i) {
        distClearColourValues(ctx, &content->colours[i]);
        setPattern(ctx, &content->colours[i], 0);
    }
    memFree(ctx, content->colours);
    content->colours = nullptr;
}

// Compares two colours after moving both to valid records, so the arguments may change. Patterns
// match by identity and spaces by record pointer, which works because a key has one valid record
// in normal use; the components are left to the space's own method. Pattern spaces without an
// underlying space answer "different", so such colours are written again each time.
int distColoursEqual(VmContext* ctx, DistState* state, DistColour* a, DistColour* b) {
    revalidate(state, a);
    revalidate(state, b);
    if (a->pattern || b->pattern) {
        if (!a->pattern || !b->pattern || a->pattern != b->pattern) return 0;
    }
    if (!a->space || a->space != b->space) return 0;
    if (!a->space->ops->coloursEqual) return 0;
    return a->space->ops->coloursEqual(ctx, a->space, a, b);
}

// Finds or makes the space record, then lets its setColour method fill in the components. Success
// does not promise a space: when no record results, the colour is left exactly as it was, so
// callers who need to know must clear colour->space beforehand.
int distColourFromInterp(VmContext* ctx, DistContent* content, DistColour* colour, const ColourRecord* interp) {
    DistColourSpace* cs = nullptr;
    if (int e = distColourSpaceForColour(ctx, content, interp, &cs, 0)) return e;
    if (!cs) return 0;
    colour->kind = DIST_COLOUR_WITH_SPACE;
    colour->space = cs;
    setPattern(ctx, colour, (interp->family & FAM_PATTERN) ? interp->pattern : 0);
    if (!cs->ops->setColour) return 0;
    return cs->ops->setColour(ctx, cs, content, interp, colour);
}

int distGrayColour(VmContext* ctx, DistContent* content, DistColour* colour, uint16_t gray) {
    return deviceColour(ctx, content, colour, FAM_GRAY, SN_DeviceGray, &gray, DV_GRAY, 1);
}

int distRGBColour(VmContext* ctx, DistContent* content, DistColour* colour, uint16_t r, uint16_t g, uint16_t b) {
    const uint16_t v[3] = {r, g, b};
    return deviceColour(ctx, content, colour, FAM_RGB, SN_DeviceRGB, v, DV_RED, 3);
}

// The four values are in the interpreter's complemented form: the writers invert them, so
// kColourOne here is written as 0, no ink.
int distCMYKColour(VmContext* ctx, DistContent* content, DistColour* colour, uint16_t c, uint16_t m, uint16_t y,
                   uint16_t k) {
    const uint16_t v[4] = {c, m, y, k};
    return deviceColour(ctx, content, colour, FAM_CMYK, SN_DeviceCMYK, v, DV_CYAN, 4);
}

int distCaptureColour(VmContext* ctx, DistContent* content, const ColourRecord* interp) {
    if (!content->colours) return E_VMerror;
    DistColour& current = content->colours[DIST_COLOUR_CURRENT];
    // Cleared first because distColourFromInterp leaves the colour untouched when no record
    // results; the space of the previous colour would otherwise pass for the new one's.
    current.space = nullptr;
    return distColourFromInterp(ctx, content, &current, interp);
}

// Answers the operands of a colour as an array, using a temporary that is released before
// returning. A colour without a space, or whose space has no colour operations, gives an empty
// array; failures come back as an error code in the value.
VmValue distColourArray(VmContext* ctx, DistContent* content, const ColourRecord* interp) {
    DistColour temp;
    distInitColour(&temp);
    const int e = distColourFromInterp(ctx, content, &temp, interp);
    VmValue result;
    if (e) {
        result = VmValue(e);
    } else if (!temp.space || !temp.space->ops->colourArray) {
        VmArray* a = vmNewArray(ctx, 0, 8);
        result = a ? vmVal(a) : VmValue(E_VMerror);
    } else {
        result = temp.space->ops->colourArray(ctx, temp.space, &temp);
    }
    distClearColourValues(ctx, &temp);
    setPattern(ctx, &temp, 0);
    return result;
}

// Writes a run of components as numbers from 0 to 1. The layout is 0 to 2 for RGB, 3 for gray, 4
// to 7 for CMYK and 8 for a separation tint; the loop stops at 12, the end of the array. For
// example a stored 32767 is written as 32767 / 65534 = 0.5.
int distWriteColourComponents(VmContext* ctx, DistContent* content, const DistColour* colour, int first, int count,
                              int invert) {
    for (int i = first; i < first + count && i < 12; ++i) {
        uint16_t v = stored(colour->components[i]);
        if (invert) v = uint16_t(kColourOne - v);
        if (int e = distWriteNumber(ctx, content, double(v) / 65534.0, 3)) return e;
    }
    return 0;
}

// The same conversion as distWriteColourComponents, but collected into an array. The bound of 12
// also keeps the local buffer from overflowing.
VmValue distColourComponentArray(VmContext* ctx, const DistColour* colour, int first, int count, int invert) {
    float v[12];
    int n = 0;
    for (int i = first; i < first + count && i < 12; ++i) {
        uint16_t c = stored(colour->components[i]);
        if (invert) c = uint16_t(kColourOne - c);
        v[n++] = float(c) / 65534.0f;
    }
    return distRealArray(ctx, v, n);
}

namespace {
// The resource name of a pattern colour: a shading pattern's from the pattern store (its pattern
// object made on first use), any other's kept by the pattern's identity.
VmValue patternName(VmContext* ctx, DistContent* content, VmValue pattern) {
    DistState* s = content->job;
    DistPatternUse* use = nullptr;
    if (int e = distPatternUseFor(ctx, content, patternOf(pattern), &use)) return VmValue(e);
    if (!use) return distPatternResourceName(ctx, s, pattern);
    return distPatternName(ctx, s, use);
}
}  // namespace

// Writes the operands and then the operator for one colour. The previous kind, space and pattern
// describe what the slot held before, and they decide whether the space has to be selected again.
// The sequence is space selection, components, then either the pattern name or the plain operator,
// as PDF operands come before their operator.
int distWriteColour(VmContext* ctx, DistContent* content, DistColour* colour, int stroke, int32_t previousKind,
                    DistColourSpace* previousSpace, VmValue previousPattern) {
    DistState* s = content->job;
    revalidate(s, colour);
    if (previousSpace && !previousSpace->valid) previousSpace = nullptr;  // written in a space no longer in force
    if (operatorsSuppressed(content)) return 0;
    if (int e = distBeginContent(ctx, content, 0)) return e;
    // Index into the operator tables at the end; -1 means that no operator is to be written.
    int pair = -1;
    DistColourSpace* cs = colour->space;
    if (colour->pattern && distPatternIsColoured(ctx, colour->pattern)) {
        if (!previousPattern)
            if (int e = distWriteContentString(ctx, content, stroke ? "/Pattern CS " : "/Pattern cs ")) return e;
    } else if (colour->kind == DIST_COLOUR_NO_SPACE) {
        s->paintFlags |= DIST_PAINT_COLOUR_WRITTEN;
        // A colour without a space record is written as CMYK, from components 4 to 7 inverted,
        // with the k or K operator.
        if (int e = distWriteColourComponents(ctx, content, colour, 4, 4, 1)) return e;
        pair = 2;
    } else if (colour->kind == DIST_COLOUR_WITH_SPACE && cs) {
        s->paintFlags |= DIST_PAINT_COLOUR_WRITTEN;
        // The space is selected again after a pattern, after a change of kind or space, and for an
        // uncoloured pattern. For device spaces both calls write nothing, because rg, g and k
        // select the space themselves.
        if (previousPattern || previousKind != colour->kind || previousSpace != cs || colour->pattern) {
            // Emitting comes before selecting: it writes the space's object and enters it in the
            // resources, so the name used by cs or CS is defined.
            if (int e = cs->ops->emit(ctx, cs, content)) return e;
            if (int e = cs->ops->writeSetSpace(ctx, cs, content, colour, stroke)) return e;
        }
        if (cs->ops->writeComponents)
            if (int e = cs->ops->writeComponents(ctx, cs, content, colour)) return e;
        pair = cs->ops->operatorKind(cs, content, colour);
    }
    if (colour->pattern) {
        // For an uncoloured pattern the components of the underlying space are already written, so
        // the name follows them as the last operand of scn or SCN.
        const VmValue name = patternName(ctx, content, colour->pattern);
        if (vmIsCode(name)) return int(name);
        char line[300];
        std::snprintf(line, sizeof line, "/%.*s %s", int(nameLength(name)), nameText(name), stroke ? "SCN\n" : "scn\n");
        if (int e = distWriteContentString(ctx, content, line)) return e;
        if (!content->resources[DIST_RES_PATTERN])
            if (int e = distResetResources(ctx, content)) return e;
        if (int e = dictPut(ctx, content->resources[DIST_RES_PATTERN], name, name | VM_EXECBIT)) return e;
        // The pattern's object, once its capture has made one under the name.
        DistObject* o = nullptr;
        if (distLookupObject(ctx, content, 0, name, -1, &o) == 0 && o)
            if (int e = distWriteObject(ctx, content, o)) return e;
        return 0;
    }
    // Entry 5 is empty on purpose: operatorKind answers it for a Pattern space that has neither a
    // pattern nor an underlying space.
    static const char* const kFill[6] = {"g\n", "rg\n", "k\n", "cs ", "scn\n", ""};
    static const char* const kStroke[6] = {"G\n", "RG\n", "K\n", "CS ", "SCN\n", ""};
    if (pair < 0 || pair > 5) return 0;
    return distWriteContentString(ctx, content, stroke ? kStroke[pair] : kFill[pair]);
}

namespace {
// Writes the colour if it differs from the slot's, and updates the slot. The old kind, space and
// pattern are saved first, because distCopyColour overwrites them and distWriteColour needs them
// to decide what to repeat.
int setColour(VmContext* ctx, DistContent* content, DistColour* colour, int slot, bool alwaysFlush) {
    if (!content->colours) return E_VMerror;
    DistColour& target = content->colours[slot];
    // The colour last written keeps the record it was written with: when that record was invalidated
    // (a new profile), the colour differs and its space is set again, even with equal components.
    const int32_t kind = target.kind;
    DistColourSpace* space = target.space;
    const VmValue pattern = target.pattern;
    if (!(space && !space->valid) && distColoursEqual(ctx, content->job, colour, &target)) return 0;
    // A stroke colour flushes the pending q unconditionally, a fill colour only outside text.
    if (alwaysFlush || !content->inText)
        if (int e = distFlushPendingQ(ctx, content)) return e;
    // Keeps the old pattern alive across the copy, which releases the slot's own reference; it is
    // passed to distWriteColour afterwards.
    if (pattern) objAddRef(pattern);
    distCopyColour(ctx, colour, &target);
    const int e = distWriteColour(ctx, content, &target, slot == DIST_COLOUR_STROKE, kind, space, pattern);
    if (pattern) objRelease(ctx, pattern);
    return e;
}
}  // namespace

int distSetFillColour(VmContext* ctx, DistContent* content, DistColour* colour) {
    return setColour(ctx, content, colour, DIST_COLOUR_FILL, false);
}

int distSetStrokeColour(VmContext* ctx, DistContent* content, DistColour* colour) {
    return setColour(ctx, content, colour, DIST_COLOUR_STROKE, true);
}

// Puts the slots back to DeviceGray black, a record whose values are all zero. The current colour
// is released, zeroed and set, then copied into slots 1 to 6, so each slot owns its own data.
int distResetColours(VmContext* ctx, DistContent* content) {
    if (!content->colours) return E_VMerror;
    DistColour& current = content->colours[DIST_COLOUR_CURRENT];
    distClearColourValues(ctx, &current);
    setPattern(ctx, &current, 0);
    distInitColour(&current);
    ColourRecord black{};
    black.family = FAM_GRAY;
    black.space = nameSystem(ctx, SN_DeviceGray);
    if (int e = distColourFromInterp(ctx, content, &current, &black)) return e;
    for (int i = 1; i <= 6; ++i) distCopyColour(ctx, &current, &content->colours[i]);
    return 0;
}
