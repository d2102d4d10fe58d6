// Colour-conversion and image preparation: which converter, pre-rotation,
// downsampling, interpolation, mask and depth-reduction devices must stand
// in front of the device that will take an image, a blend or a pattern colour.
#include <cmath>
#include <cstring>

#include "devprivate.h"

// Hooks of later devices: the image-merge preparation, and the Separation
// tests of the separation converter (defaults: nothing to merge; a Separation
// needs conversion when the device lacks its colorant).
int (*devImageMergePrepare)(VmContext* ctx, ImageRecord* image, DeviceNode* node) = nullptr;
// Null unless a later device sets it. Once set, its answer replaces the default colorant test
// completely.
int (*devSepNeedsConversion)(VmContext* ctx, ColourRecord* colour) = nullptr;
int (*devSepImageNeedsDevice)(VmContext* ctx, ImageRecord* image) = nullptr;

namespace {

bool userBool(VmContext* ctx, const char* key) { return upBool(ctx, upBoolIndex(key)); }

int insertNamed(VmContext* ctx, const char* name, DeviceNode* node) {
    return devInsertAt(ctx, devFindDescriptor(ctx, name), node);
}

int insertBuiltin(VmContext* ctx, const char* name, DeviceNode* node) {
    return devInsertAt(ctx, devBuiltin(name), node);
}

// The walk starts at `from` itself and goes down the chain. One matching bit of `flags` on one
// node is enough, and a null `from` gives false.
bool anyNodeHas(DeviceNode* from, uint32_t flags) {
    for (DeviceNode* n = from; n; n = n->next)
        if (n->flags & flags) return true;
    return false;
}

// Nonzero means the colour must be converted. That is the opposite sense of
// colourDeviceHasColorant, hence the negation.
int sepNeedsConversion(VmContext* ctx, ColourRecord* c) {
    if (devSepNeedsConversion) return devSepNeedsConversion(ctx, c);
    return !colourDeviceHasColorant(ctx, c->colorantName, c->family);
}

// Without an image hook of its own this falls back to the colour test, so a devSepNeedsConversion
// hook then decides for images too.
int sepImageNeedsDevice(VmContext* ctx, ImageRecord* r) {
    if (devSepImageNeedsDevice) return devSepImageNeedsDevice(ctx, r);
    return sepNeedsConversion(ctx, r->colour);
}

}  // namespace

// Only the own-spots branch can return nonzero. The other paths answer 0, yet may replace the
// conversion marks or change *P, which the caller reads afterwards to choose between the
// "@front..." and plain converters.
int devCheckSpaceNeedsConversion(VmContext* ctx, DeviceNode* node, ImageRecord* r, int* P) {
    ColourRecord* C = r->colour;
    GsState* gs = gsCurrent(ctx);
    // A family bit inside this mask that is not marked yet ends the check with P and the marks
    // untouched. The caller therefore sets marks first and calls again when the device renders the
    // colorants itself.
    if (C->family & 0xFE01FFF8u & ~C->conversionMarks) return 0;
    const bool ownSpots = gs->pd && (gs->pd->flags & PD_OWN_SPOTS);
    if (C->profileIndex <= 0 && (C->family & 0xFF) <= 0x80 && (C->conversionMarks & 0xFF) <= 0x80 && ownSpots &&
        (*P == 1 || *P == 5)) {
        // The default is to convert. A marked DeviceN replaces that by whether a colorant is
        // missing, and a Separation or standard tint by its own test. An answer of 0 goes on to
        // the position rules below.
        int answer = 1;
        if (C->conversionMarks & FAM_DEVICEN) answer = C->someColorantMissing;
        if (C->family & (FAM_SEPARATION | FAM_STDTINT)) answer = sepNeedsConversion(ctx, C);
        if (answer) return answer;
    }
    if (*P == 0) {
        if (!(C->conversionMarks & 0x80000000u)) C->conversionMarks = 0x80000000u;
        return 0;
    }
    // P is 5 when the node is found and an image sink sits at it or below it. For a CIE colour
    // whose samples need not be preserved, P drops to 4: its odd bit is gone, so the plain
    // converters are chosen instead of the front ones.
    if (*P == 5) {
        devForwardControl(ctx, 0x10105, nullptr, 0, node);
        if ((C->family & FAM_CIE) && !userBool(ctx, "PreserveImageSamples")) {
            C->conversionMarks = 0x80000000u;
            *P = 4;
        }
        return 0;
    }
    if (*P & 4) return 0;
    if (!(C->conversionMarks & 0x80000000u)) C->conversionMarks = 0x80000000u;
    return 0;
}

// Puts the page device's default space in place of a device gray, RGB or CMYK space. For a wrapped
// space it is the array element that changes: element 1 (the base) for Indexed, element 2 (the
// alternative) for Separation and DeviceN. Without a page device, a usable default or a long
// enough array, the colour stays as it is.
void devApplyDefaultSpace(VmContext* ctx, ColourRecord* c) {
    GsState* gs = gsCurrent(ctx);
    if (!gs->pd) return;
    VmValue* slot = &c->space;
    VmValue holder = c->space;
    int index = -1;
    if (c->family & FAM_INDEXED)
        index = 1;
    else if (c->family & (FAM_SEPARATION | FAM_DEVICEN))
        index = 2;
    VmValue device = c->space;
    if (index >= 0) {
        if (!vmIsType(holder, VT_ARRAY) || vmObj(holder)->length <= index) return;
        slot = &vmArr(holder)->elems[index];
        device = *slot;
    }
    // The wrapper bits are taken off so that the low byte names the underlying family alone.
    // Families other than the three device ones return unchanged.
    const uint32_t fam = c->family & ~uint32_t(FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_STDTINT | 0x80000);
    int which = -1;
    switch (fam & 0xFF) {
    case FAM_GRAY: which = 0; break;
    case FAM_RGB: which = 1; break;
    case FAM_CMYK: which = 2; break;
    default: return;
    }
    (void)device;
    const VmValue def = gs->pd->defaultSpace[which];
    if (!def || def == VM_NULL) return;
    // The array's storage is saved before its element is overwritten. If that fails, nothing has
    // been changed yet.
    if (index >= 0 && vmSaveArrayStorage(ctx, vmArr(holder)) != 0) return;
    // The element's address is taken again, so that the write does not rely on the pointer read
    // before the save.
    if (index >= 0) slot = &vmArr(holder)->elems[index];
    // The new value gains its reference before the old one loses its own. In the other order, a
    // slot already holding `def` could free it just before storing it.
    objAddRef(def);
    objRelease(ctx, *slot);
    *slot = def;
    // The bits are added to the family, not swapped in. A default that brings FAM_CIE makes the
    // caller take its CIE branch right afterwards.
    c->family |= gs->pd->defaultSpaceFamily[which];
}

// Finds where the node stands relative to the image sinks, works out which families still need
// converting, then inserts a matching converter. A nonzero result ends devPrepareImage as well.
int devPrepareColourConversion(VmContext* ctx, ImageRecord* r, int allowBack, DeviceNode* N) {
    GsState* gs = gsCurrent(ctx);
    ColourRecord* C = r->colour;
    if (!C) return 0;
    int P = 0;
    int answer = 0;
    DeviceNode* stop = nullptr;
    bool walk = true;
    if (userBool(ctx, "PreserveImageSamples")) {
        DeviceNode* reply = nullptr;
        // Asks the chain for the node at which the walk should stop. An unhandled query counts as
        // 0, and `reply` then stays null unless it was filled in. Other codes are kept and can
        // become this function's result.
        answer = devControl(ctx, 0x10802, &reply, sizeof reply);
        if (answer == VM_NOTHANDLED) answer = 0;
        stop = reply;
    } else if (!allowBack || (gs->pd && (gs->pd->flags & PD_OWN_SPOTS))) {
        // walk without a stop node
    } else {
        // The chain is not searched here: P is set as if the node had been found with no image
        // sink.
        P = 1;
        walk = false;
    }
    if (walk) {
        bool passed = false;
        // P records the order in which things are met. The node alone gives 1; the node and then a
        // sink give 1 + 4 = 5; one sink before the node gives 4 + 2 = 6. A node that is a sink
        // itself also gives 5, because its flags are tested after the match.
        for (DeviceNode* n = gs->chain; n; n = n->next) {
            if (n == N) {
                if (P) {
                    P += 2;
                    break;
                }
                P = 1;
                passed = true;
            }
            if (n->flags & DEV_IMAGE_SINK) {
                P += 4;
                if (passed) break;
            }
            if (n == stop) break;
        }
    }
    int D = devCheckSpaceNeedsConversion(ctx, N, r, &P);
    int M = 0, S = 0;
    bool rendersItself = false, I = false, J = false;
    const uint32_t F0 = C->family;
    // DeviceN and Separation share one if/else, so M and S are never both set.
    if ((F0 & FAM_DEVICEN) && !(C->conversionMarks & FAM_DEVICEN)) {
        M = C->someColorantMissing;
        if (M == 0) {
            rendersItself = true;
            C->conversionMarks |= 0x4FF;
            D = devCheckSpaceNeedsConversion(ctx, N, r, &P);
            // The check may assign 0x80000000 over the marks, which loses the ones set before it.
            // Setting them again turns 0x80000000 into 0x800004FF.
            C->conversionMarks |= 0x4FF;
        }
    } else if ((F0 & (FAM_SEPARATION | FAM_STDTINT)) && !(C->conversionMarks & (FAM_SEPARATION | FAM_STDTINT))) {
        // The two tests can disagree when an image hook is set: the colour may need no conversion
        // while the image still needs the converter.
        rendersItself = !sepNeedsConversion(ctx, C);
        S = sepImageNeedsDevice(ctx, r);
        if (S == 0) {
            C->conversionMarks |= (F0 & FAM_SEPARATION) ? 0x1FFu : 0x20FFu;
            D = devCheckSpaceNeedsConversion(ctx, N, r, &P);
            C->conversionMarks |= (F0 & FAM_SEPARATION) ? 0x1FFu : 0x20FFu;
        }
    }
    if ((F0 & FAM_INDEXED) && !(C->conversionMarks & FAM_INDEXED)) {
        if (M == 0 || !userBool(ctx, "FastIndexedImages") || r->bitsPerComponent == 1)
            I = true;
        else
            J = true;
    }
    const uint32_t baseMask = 0xFE03FFFFu;
    const bool back = (C->conversionMarks & 0x80000000u) != 0;
    const bool sink = (P & 4) != 0;
    // With a sink the odd bit of P decides, so 5 takes the front converter and 4 or 6 the plain
    // one. Without a sink, bit 31 of the marks selects the plain one. If allowBack is 0, a plain
    // choice inserts nothing.
    auto chooseFront = [&]() { return sink ? (P & 1) != 0 : !back; };
    auto pick = [&](const char* front, const char* plain) -> const char* {
        if (chooseFront()) return front;
        return allowBack ? plain : nullptr;
    };
    int last = answer;
    // Each family is marked before its converter is inserted, even when no converter is picked, so
    // a later call with these marks does not ask for it again. The Indexed case returns first and
    // leaves S and M unmarked for such a call.
    auto familyConverters = [&]() -> int {
        if (I) {
            C->conversionMarks |= FAM_INDEXED;
            if (const char* n = pick("@frontind2base", "@ind2base")) return insertNamed(ctx, n, N);
            return 0;
        }
        if (S) {
            C->conversionMarks |= C->family & (FAM_STDTINT | FAM_SEPARATION);
            if (const char* n = pick("@frontsep2base", "@sep2base")) last = insertNamed(ctx, n, N);
            if (last) return last;
        }
        if (M) {
            C->conversionMarks |= uint32_t(FAM_DEVICEN) | (J ? uint32_t(FAM_INDEXED) : 0u);
            if (const char* n = pick("@frontdn2base", "@dn2base")) last = insertNamed(ctx, n, N);
        }
        return last;
    };
    auto step54 = [&]() -> int {
        if (P == 5 || S || M) return familyConverters();
        if (I) {
            C->conversionMarks |= FAM_INDEXED;
            if (const char* n = pick("@frontind2base", "@ind2base")) return insertNamed(ctx, n, N);
            return 0;
        }
        // Only a Decode array asks for "@csd2base": it takes the Decode away, so
        // the preparation below it ends. A palette is a hint for converters
        // below and needs no device of its own (it would be asked for again
        // at every image begin, for ever).
        if (r->decode) return insertNamed(ctx, "@csd2base", N);
        return last;
    };
    const uint32_t F = C->family, V = C->conversionMarks;
    // Without D, this needs a nonzero low byte and no unmarked family bit above it within
    // baseMask. Family 0x02 with marks 0 passes; family 0x102 with marks 0 does not; family 0x02
    // with marks 0xFF fails too, since nothing is left unmarked. Kind 0 never passes.
    const bool to53 = r->kind != 0 && (D != 0 || ((F & baseMask & ~V) == (F & 0xFF) && (F & 0xFF)));
    if (to53) {
        if (rendersItself || (V & 0x8000000u)) return step54();
        // This must come before the CIE test, because the default space may add FAM_CIE to the
        // family.
        if (!(C->family & FAM_CIE) && D) devApplyDefaultSpace(ctx, C);
        if (C->family & FAM_CIE) {
            C->conversionMarks |= 0xFF;
            const bool xyz = C->profileIndex > 0;
            const char* n = xyz ? pick("@frontcie2xyz", "@cie2xyz") : pick("@frontcie2base", "@cie2base");
            if (n) {
                if (int e = insertNamed(ctx, n, N)) return e;
                last = 0;  // an insertion followed the position's answer
            }
            return familyConverters();
        }
        return step54();
    }
    // Differences in the three lowest bits are ignored. Family 0x02 with marks 0 goes to step54,
    // but with marks 0x80000000 bit 31 differs and the family converters run.
    if (((V & baseMask) ^ F) & ~uint32_t(0x7)) return familyConverters();
    return step54();
}

// The order is merging, prerotation, downsampling, colour conversion, interpolation or masking,
// then depth. The first step to give a nonzero code ends the preparation with that code.
int devPrepareImage(VmContext* ctx, ImageRecord* r, DeviceNode* N) {
    GsState* gs = gsCurrent(ctx);
    if (devImageMergePrepare)
        if (int e = devImageMergePrepare(ctx, r, N)) return e;
    // The merge device takes images as they come; what it sends down is prepared below it.
    if (N->desc && N->desc->name && !std::strcmp(N->desc->name, "@imgmrg")) return 0;
    // Only images without a second source qualify. "@imgprerotate" sets prerotationHandled when
    // the image begins, which keeps the preparation below it from inserting another.
    if (r->orientation == 2 && r->rows[1] == 0 && r->prerotationHandled == 0 && userBool(ctx, "UseImagePrerotation")) {
        if (anyNodeHas(gs->chain, 0xF008000u))
            r->prerotationHandled = 1;
        else if (int e = insertNamed(ctx, "@imgprerotate", N))
            return e;
    }
    if (userBool(ctx, "EnableDownsampling") &&
        (r->orientation == 1 || r->orientation == 2 || userBool(ctx, "EnableRotatedDownsampling"))) {
        float dx, dy;
        if (gsMatrixDTransform(r->matrix, 1, 1, &dx, &dy) && dx != 0 && dy != 0 && anyNodeHas(N, 0x1018020u) && gs->pd &&
            gs->pd->xres > 0 && gs->pd->yres > 0) {
            const float xres = gs->pd->xres, yres = gs->pd->yres;
            // Gives the number of image samples per device pixel. With dx = dy = 0.25 and 300 dpi
            // both ways, the result is 300 / 0.25 / 300 = 4.
            const float ratio = std::hypot(1.0f, 1.0f) / std::hypot(dx / xres, dy / yres) / xres;
            const int slot = (r->colour && (r->colour->family & 0x1)) ? 2 : (r->colour && (r->colour->family & 0x100)) ? 3 : 1;
            const float threshold = ctx->up.reals[slot];
            const bool someSource = (r->width[0] && r->rows[0]) || (r->width[1] && r->rows[1]);
            if (ratio >= threshold && someSource && !r->downsampleDecided && !r->firstDownsampled &&
                !r->secondDownsampled) {
                // The marks are set before the insertion, and any one of the three blocks this
                // branch, so an image is downsampled once.
                r->downsampleDecided = 1;
                if (r->width[0]) r->firstDownsampled = 1;
                if (r->width[1]) r->secondDownsampled = 1;
                if (int e = devInsertAt(ctx, &kDevDownsample, N)) return e;
            }
        }
    }
    if (!(r->kind == 0 && userBool(ctx, "FastImagemasks")))
        if (int e = devPrepareColourConversion(ctx, r, 1, N)) return e;
    // One interpolated source is enough. A node that refuses masked images then gets "@interp" for
    // kind 2, and "@mask" only when neither source is interpolated.
    const bool interp = r->interpolate[0] || r->interpolate[1];
    int e = 0;
    if (interp && (N->flags & DEV_WANTS_INTERP))
        e = insertBuiltin(ctx, "@interp", N);
    else if (interp && r->kind == 2 && (N->flags & DEV_NO_MASKED_IMAGES))
        e = insertBuiltin(ctx, "@interp", N);
    else if (!interp && r->kind == 2 && (N->flags & DEV_NO_MASKED_IMAGES))
        e = insertBuiltin(ctx, "@mask", N);
    if (e) return e;
    if (r->bitsPerComponent > 8 && !devAcceptsDeepSamples(ctx, N)) return insertBuiltin(ctx, "@reducecolourto8", N);
    return 0;
}
