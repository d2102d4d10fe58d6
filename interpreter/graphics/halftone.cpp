// The halftone operators: halftone dictionaries read into the halftone record
// of the graphics state, the screen operators, the colorant look-up of screens
// and transfers, and the re-announcement of the halftone to the device chain.
#include "halftone.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gfxprivate.h"
#include "screen.h"
#include "vmcore.h"

namespace {

// Pre-incremented in componentTail, so the first counted screen id is 1. Ids taken from a positive
// UniqueID are stored negated, which keeps the two ranges apart. It is atomic because the counter
// is shared by the whole process rather than held per context.
std::atomic<int32_t> gScreenId{0};

VmValue named(VmContext* ctx, const char* s) { return nameFromCString(ctx, s); }
// An absent key comes back as VM_EMPTY, which the readers below test for. The result is borrowed
// from the dictionary, so code that stores it in a record adds a reference first.
VmValue get(VmContext* ctx, VmDict* d, const char* key) { return dictGet(ctx, d, named(ctx, key)); }

// Besides operators and procedures this takes heap objects with the executable attribute and
// executable names, so a spot or transfer function may be given as a bound name.
bool isProcLike(VmValue v) {
    return vmIsType(v, VT_OPERATOR) || objIsProcedure(v) || (vmIsHeap(v) && (vmObj(v)->attrs & A_EXEC)) ||
           (vmIsName(v) && (v & VM_EXECBIT));
}

// Drops the references a record's components hold, but not the record's memory; callers follow it
// with memFree. It also serves records abandoned halfway through reading, which works because
// newRecordOf gives each of these slots a defined value before anything can fail.
void releaseRecord(VmContext* ctx, HtRecord* r) {
    for (int i = 0; i < r->count; ++i) {
        HtComponent& c = r->comps[i];
        objRelease(ctx, c.transfer);
        objRelease(ctx, c.spot);
        objRelease(ctx, c.thresholds);
        objRelease(ctx, c.sourceDict);
    }
}

// HtRecord already contains room for one component, so only count - 1 more are added: four
// components need the record plus three. A count of 0 adds nothing. The caller receives the single
// reference.
HtRecord* newRecordOf(VmContext* ctx, int count) {
    const size_t bytes = sizeof(HtRecord) + sizeof(HtComponent) * size_t(count > 0 ? count - 1 : 0);
    auto* r = static_cast<HtRecord*>(memAllocZero(ctx, bytes));
    if (!r) return nullptr;
    r->h.refs = 1;
    r->h.attrs = A_READ;
    r->h.type = VT_HALFTONE;
    // The count is kept in eight bits, so callers must keep it at 255 or below; htNewRecord and
    // the type 5 branch of htInstallWith check this.
    r->count = uint8_t(count);
    // VM_NULL is the mark for an unused slot that ownTransfers and htTransferFor compare against,
    // so it has to be set explicitly on top of the zeroed memory.
    for (int i = 0; i < count; ++i)
        r->comps[i].transfer = r->comps[i].spot = r->comps[i].thresholds = r->comps[i].sourceDict =
            r->comps[i].sourceKey = VM_NULL;
    return r;
}

// Reals are accepted and rounded. A missing key yields VM_EMPTY, which is no number and so ends as
// a typecheck. With positive false, zero passes as well; only the second rectangle of type 16 uses
// that.
int readSize(VmContext* ctx, VmDict* d, const char* key, int32_t* out, bool positive = true) {
    const VmValue v = get(ctx, d, key);
    if (!vmIsNumber(v) || !objGetIntRounded(v, out)) return E_typecheck;
    if (positive ? *out <= 0 : *out < 0) return E_rangecheck;
    return 0;
}

// When the key is absent and not required, out keeps its old value and the call succeeds.
int readFrequency(VmContext* ctx, VmDict* d, const char* key, float* out, bool required) {
    const VmValue v = get(ctx, d, key);
    if (v == VM_EMPTY) return required ? E_typecheck : 0;
    if (!objGetFloat(v, out)) return E_typecheck;
    // Written as a negated comparison so that a NaN is rejected along with zero and negative
    // values.
    if (!(*out > 0)) return E_rangecheck;
    return 0;
}

// Carries the frequency and angle operands of setscreen into a dictionary given in place of the
// spot procedure. The fields set, angle, frequency and angleValue are input; used is output,
// raised by readSpot once a spot component has taken the values, and htInstallWith reads it
// afterwards.
struct Overrides {
    bool set;
    bool angle;
    float frequency;
    float angleValue;
    bool used;
};

// Reads one spot screen whose keys start with prefix: "Red" reads RedFrequency, RedAngle and
// RedSpotFunction, an empty prefix the plain names. The values pass through three stages: the
// dictionary, then the setscreen overrides, then the LockScreens choice. The result is what the
// cell computation receives. AccurateScreens, ActualFrequency and ActualAngle are read without the
// prefix.
int readSpot(VmContext* ctx, VmDict* d, const char* prefix, HtComponent* c, Overrides* ov) {
    char fk[48], ak[48], sk[48];
    std::snprintf(fk, sizeof fk, "%sFrequency", prefix);
    std::snprintf(ak, sizeof ak, "%sAngle", prefix);
    std::snprintf(sk, sizeof sk, "%sSpotFunction", prefix);
    float f, a;
    if (int e = readFrequency(ctx, d, fk, &f, true)) return e;
    if (!objGetFloat(get(ctx, d, ak), &a)) return E_typecheck;
    VmValue spot = get(ctx, d, sk);
    if (!isProcLike(spot)) return E_typecheck;
    if (ov && ov->set) {
        f = ov->frequency;
        if (ov->angle) a = ov->angleValue;
        ov->used = true;
        // The overriding values are also written into the dictionary itself, so later reads of it,
        // such as those in pushScreen, show the frequency and angle actually asked for.
        VmReal* fr = vmNewReal(ctx, f);
        if (!fr) return E_VMerror;
        dictPut(ctx, d, named(ctx, fk), vmVal(fr));
        if (ov->angle) {
            VmReal* ar = vmNewReal(ctx, a);
            if (!ar) return E_VMerror;
            dictPut(ctx, d, named(ctx, ak), vmVal(ar));
        }
    }
    // LockScreens with a details dictionary does not block the screen but moves it to the
    // permitted values. The case without such a dictionary is stopped earlier, in the operators,
    // by locked().
    if (upBool(ctx, upBoolIndex("LockScreens"))) {
        const VmValue det = upObj(ctx, UPO_LockScreensDetails);
        if (vmIsType(det, VT_DICT)) {
            // Picks the array element closest to v. With 60, 75 and 100 and v = 70 the distances
            // are 10, 5 and 30, so 75 is returned. The comparison is strict, so on a tie the
            // earlier element stays. A dist of -1 means nothing was found yet; a missing array, an
            // empty one or one without numbers leaves v unchanged.
            auto nearest = [&](const char* key, float v) {
                const VmValue arr = get(ctx, vmDictOf(det), key);
                if (!vmIsType(arr, VT_ARRAY)) return v;
                float best = v, dist = -1;
                for (int i = 0; i < vmArr(arr)->h.length; ++i) {
                    float x;
                    if (!objGetFloat(objArrayGet(vmArr(arr), i), &x)) continue;
                    if (dist < 0 || std::fabs(x - v) < dist) {
                        dist = std::fabs(x - v);
                        best = x;
                    }
                }
                return best;
            };
            f = nearest("Frequencies", f);
            a = nearest("Angles", a);
            const VmValue ls = get(ctx, vmDictOf(det), "SpotFunction");
            if (isProcLike(ls)) spot = ls;
        }
    }
    c->kind = 1;
    // The actual values start out equal to the requested ones and stay so if neither cell
    // computation below succeeds.
    c->requestedFrequency = c->actualFrequency = f;
    c->requestedAngle = c->actualAngle = a;
    c->accurate = get(ctx, d, "AccurateScreens") == VM_TRUE ? 1 : 0;
    // A halftone installed again after Offset45 changed is a new one.
    c->offset45 = c->accurate && std::isfinite(upReal(ctx, UPR_Offset45)) ? upReal(ctx, UPR_Offset45) : 0.0f;
    {
        // The cell the screen is built on gives the actual frequency and angle.
        const GsState* gs = gsCurrent(ctx);
        // Without a page device, or with a resolution that is not positive, 72 is used so that the
        // cell computation gets a usable resolution.
        const double xres = gs->pd && gs->pd->xres > 0 ? gs->pd->xres : 72;
        const double yres = gs->pd && gs->pd->yres > 0 ? gs->pd->yres : 72;
        const int32_t m = upInt(ctx, UPI_MaxScreenItem), ms = upInt(ctx, UPI_MaxSuperScreen);
        const float levels = gs->pd && std::isfinite(gs->pd->htThreshold) ? gs->pd->htThreshold : 0;
        HtCell cell;
        // Runs for accurate screens too. If htAccurateCell then fails, the frequency, angle and
        // tile found here remain in force.
        if (htStandardCell(f, a, xres, yres, m > 0 ? m : 0, &cell, levels, ms > 0 ? ms : 0) == 0) {
            c->actualFrequency = cell.frequency;
            c->actualAngle = cell.angle;
            c->quadrant = uint8_t(cell.quadrant);
            c->fits = uint8_t(cell.fits);
            c->supercell = uint8_t(cell.supercell);
            // The cell's tile in device pixels.
            c->width = cell.brickWidth;
            c->height = cell.brickHeight;
        }
        HtAccurateCell acc;
        // Two limits apply: the value is held to 1 to 32 for the record, but the cell computation
        // receives at most 16. With OversampleScreens at 24, os is 16 while supercell records 24,
        // so sameRecord still tells it from a halftone made at 16.
        const int32_t oversample = std::clamp(upInt(ctx, UPI_OversampleScreens), 1, 32);
        const int32_t os = std::min(oversample, 16);
        // Must follow the standard cell, because on success it replaces the frequency, angle, tile
        // size and supercell that one stored.
        if (c->accurate &&
            htAccurateCell(f, a, xres, yres, m > 0 ? m : 0, os, upReal(ctx, UPR_Multiply90), &acc) == 0) {
            c->actualFrequency = acc.frequency;
            c->actualAngle = acc.angle;
            // 1 at 0 degrees, 2 at 45, 3 at any other angle.
            c->accurate = uint8_t(acc.accurateClass);
            c->width = acc.width;
            c->height = acc.height;
            // The factor of an accurate component is its OversampleScreens, so
            // that a halftone installed again under another one is a new one.
            c->supercell = uint8_t(oversample);
        }
    }
    // The procedure is borrowed from the halftone dictionary or from the LockScreens details, so
    // the record takes its own reference, which releaseRecord gives back.
    objAddRef(spot);
    c->spot = spot;
    // The actual values are reported only into entries the dictionary already has; none are added.
    if (get(ctx, d, "ActualFrequency") != VM_EMPTY) {
        // A supercell reports the frequency of its sub-cells, the dots one sees.
        VmReal* r = vmNewReal(ctx, c->supercell && !c->accurate ? 2 * c->actualFrequency : c->actualFrequency);
        // Running out of memory here only leaves the report out; the screen itself is complete by
        // now.
        if (r) dictPut(ctx, d, named(ctx, "ActualFrequency"), vmVal(r));
    }
    if (get(ctx, d, "ActualAngle") != VM_EMPTY) {
        VmReal* r = vmNewReal(ctx, c->actualAngle);
        if (r) dictPut(ctx, d, named(ctx, "ActualAngle"), vmVal(r));
    }
    return 0;
}

enum ThresholdSource { kStringOnly, kFileOnly, kStringOrFile };

// Leaves the thresholds in the component as a file in both cases: a file is referenced as it
// stands, a string is opened as one. A string must have exactly the given number of bytes, while
// the length of a file is not tested here.
int thresholdFile(VmContext* ctx, VmDict* d, const char* key, int64_t bytes, ThresholdSource source, HtComponent* c) {
    const VmValue t = get(ctx, d, key);
    // Type 3 thresholds are a string, type 6 a file.
    if (source == kStringOnly && !vmIsType(t, VT_STRING)) return E_typecheck;
    if (vmIsType(t, VT_FILE)) {
        if (!(vmObj(t)->attrs & A_READ)) return E_invalidaccess;
        objAddRef(t);
        c->thresholds = t;
        const VmValue k = named(ctx, key);
        // The dictionary and key the file came from are remembered so that the file can be traced
        // back to its entry. If the key name cannot be made, both are left unset and the component
        // is still accepted.
        if (!vmIsCode(k)) {
            objAddRef(vmVal(d));
            c->sourceDict = vmVal(d);
            c->sourceKey = k;
        }
        return 0;
    }
    if (source == kFileOnly || !vmIsType(t, VT_STRING)) return E_typecheck;
    if (vmStr(t)->h.length != bytes) return E_rangecheck;
    // The new file's reference goes to the component, so no further one is added, unlike the file
    // case above.
    const VmValue f = fileOpenString(ctx, vmStr(t), 0);
    if (vmIsCode(f)) return int(f);
    c->thresholds = f;
    return 0;
}

// Fills in the fields specific to one halftone type. It takes a single component's dictionary or,
// through prefix, one colour's share of a type 2 or 4 dictionary. On an error the component may be
// partly filled, so the caller must release the whole record.
int readComponent(VmContext* ctx, VmDict* d, int type, const char* prefix, HtComponent* c, Overrides* ov) {
    char k[48];
    // The results share the one buffer k, so each key has to be used up before the next is formed,
    // as the calls below do.
    auto key = [&](const char* name) {
        std::snprintf(k, sizeof k, "%s%s", prefix, name);
        return k;
    };
    switch (type) {
    case 1: return readSpot(ctx, d, prefix, c, ov);
    case 3:
    case 6: {
        if (int e = readSize(ctx, d, key("Width"), &c->width)) return e;
        if (int e = readSize(ctx, d, key("Height"), &c->height)) return e;
        // The product is formed in 64 bits, because two valid 32-bit sizes can exceed 32 bits when
        // multiplied.
        if (int e = thresholdFile(ctx, d, key("Thresholds"), int64_t(c->width) * c->height,
                                  type == 6 ? kFileOnly : kStringOnly, c))
            return e;
        c->kind = uint8_t(type == 3 ? 3 : 6);
        return readFrequency(ctx, d, key("Frequency"), &c->requestedFrequency, false);
    }
    // Type 10 describes its cell as two squares, stored as the first and second rectangle. With
    // Xsquare 4 and Ysquare 3 the thresholds take 16 + 9 = 25 bytes.
    case 10: {
        int32_t x, y;
        if (int e = readSize(ctx, d, "Xsquare", &x)) return e;
        if (int e = readSize(ctx, d, "Ysquare", &y)) return e;
        c->width = c->height = x;
        c->width2 = c->height2 = y;
        if (int e = thresholdFile(ctx, d, "Thresholds", int64_t(x) * x + int64_t(y) * y, kStringOrFile, c)) return e;
        c->kind = 10;
        return readFrequency(ctx, d, "Frequency", &c->requestedFrequency, false);
    }
    case 16: {
        if (int e = readSize(ctx, d, "Width", &c->width)) return e;
        if (int e = readSize(ctx, d, "Height", &c->height)) return e;
        // Once Width2 is present, Height2 is required too, though either may be zero. Without
        // Width2, any Height2 is ignored and both fields keep the zeros of the fresh record, so
        // the second rectangle adds no bytes.
        if (get(ctx, d, "Width2") != VM_EMPTY) {
            if (int e = readSize(ctx, d, "Width2", &c->width2, false)) return e;
            if (int e = readSize(ctx, d, "Height2", &c->height2, false)) return e;
        }
        // Each threshold takes two bytes. A 4 by 2 rectangle with a second one of 3 by 1 needs 2 *
        // (8 + 3) = 22 bytes.
        const int64_t bytes = 2 * (int64_t(c->width) * c->height + int64_t(c->width2) * c->height2);
        if (int e = thresholdFile(ctx, d, "Thresholds", bytes, kStringOrFile, c)) return e;
        c->kind = 16;
        return readFrequency(ctx, d, "Frequency", &c->requestedFrequency, false);
    }
    case 99: {
        const VmValue ds = get(ctx, d, "DotSize");
        if (!vmIsInt(ds)) return E_typecheck;
        // This check must come before the shift below, which gives a height of 16 for DotSize 1
        // and 32 for DotSize 2.
        if (vmIntOf(ds) != 1 && vmIntOf(ds) != 2) return E_rangecheck;
        const VmValue ft = get(ctx, d, "FlushTile");
        if (ft != VM_EMPTY && !vmIsBool(ft)) return E_typecheck;
        c->width = vmIntOf(ds);
        c->height = 8 << vmIntOf(ds);
        c->flush = ft == VM_TRUE;
        c->kind = 99;
        return readFrequency(ctx, d, "Frequency", &c->requestedFrequency, false);
    }
    default: return E_typecheck;
    }
}

// Finishes a component that readComponent has accepted by giving it a screen id and its transfer
// function. The type passed is the component's own, so for a type 5 halftone it is that of the
// nested dictionary.
int componentTail(VmContext* ctx, VmDict* d, int type, HtComponent* c, bool pdf) {
    const VmValue uid = get(ctx, d, "UniqueID");
    // With SF_PDF set, an integer UniqueID of 7 becomes screen id -7. The entry is then removed,
    // so reading the same dictionary again falls through to the counter.
    if (pdf && vmIsInt(uid)) {
        c->screenId = -vmIntOf(uid);
        if (int e = dictUndef(ctx, d, named(ctx, "UniqueID"))) return e;
    } else {
        c->screenId = ++gScreenId;
    }
    // Types 2 and 4 hold four colours in one dictionary, and a plain TransferFunction in it is not
    // looked at; their components keep VM_NULL.
    if (type != 2 && type != 4) {
        const VmValue tf = get(ctx, d, "TransferFunction");
        if (tf != VM_EMPTY) {
            if (!isProcLike(tf)) return E_typecheck;
            objAddRef(tf);
            c->transfer = tf;
        }
    }
    return 0;
}

// Decides whether an install can be skipped. Only spot components can match; a threshold component
// makes the records differ. Frequencies and angles are compared as achieved, not as requested, so
// two requests that end on the same cell count as equal. Procedures are compared by value word
// rather than by content, and components by position.
bool sameRecord(const HtRecord* a, const HtRecord* b) {
    if (!a || !b || a->type != b->type || a->count != b->count) return false;
    for (int i = 0; i < a->count; ++i) {
        const HtComponent &x = a->comps[i], &y = b->comps[i];
        if (x.kind != 1 || y.kind != 1 || x.colorant != y.colorant || x.actualFrequency != y.actualFrequency ||
            x.actualAngle != y.actualAngle || x.spot != y.spot || x.transfer != y.transfer ||
            (x.accurate != 0) != (y.accurate != 0) || x.supercell != y.supercell || x.offset45 != y.offset45)
            return false;
    }
    return true;
}

// Tells htInstallWith whether installing or removing this record can alter the transfers in
// effect.
bool ownTransfers(const HtRecord* r) {
    if (!r) return false;
    for (int i = 0; i < r->count; ++i)
        if (r->comps[i].transfer != VM_NULL) return true;
    return false;
}

// Reads the dictionary into a new record completely before touching the graphics state, so a
// dictionary that fails to read leaves the installed halftone in place. Besides errors and 0 it
// may return VM_PUSHED, meaning that work was pushed to run later; callers treat that as success.
int htInstallWith(VmContext* ctx, VmValue dictValue, Overrides* ov) {
    VmDict* d = vmDictOf(dictValue);
    const VmValue tv = get(ctx, d, "HalftoneType");
    if (!vmIsInt(tv)) return E_typecheck;
    const int type = vmIntOf(tv);
    if (type < 1 || type > 99) return E_rangecheck;
    if (type != 1 && type != 2 && type != 3 && type != 4 && type != 5 && type != 6 && type != 10 && type != 16 &&
        type != 99)
        return E_rangecheck;
    GsState* gs = gsCurrent(ctx);
    const bool pdf = (gs->stateFlags & SF_PDF) != 0;
    HtRecord* r = nullptr;
    int e = 0;
    static const char* const colours[4] = {"Red", "Green", "Blue", "Gray"};
    // Both types become four components in the order of colours. Type 2 is read as prefixed spot
    // screens and type 4 as prefixed threshold strings; only the spot screens are offered the
    // overrides.
    if (type == 2 || type == 4) {
        r = newRecordOf(ctx, 4);
        if (!r) return E_VMerror;
        for (int i = 0; i < 4 && !e; ++i) {
            r->comps[i].colorant = named(ctx, colours[i]);
            e = readComponent(ctx, d, type == 2 ? 1 : 3, colours[i], &r->comps[i], type == 2 ? ov : nullptr);
            if (!e) e = componentTail(ctx, d, type, &r->comps[i], pdf);
        }
    } else if (type == 5) {
        if (!vmIsType(get(ctx, d, "Default"), VT_DICT)) return E_typecheck;
        VmDictStorage* st = d->storage;
        int n = 0;
        // Counts the entries that will become components. HalftoneType and other entries whose
        // values are not dictionaries are passed over. The filling loop below applies the same
        // test, so k stays within the n components allocated here.
        for (uint32_t i = 0; i < st->capacity; ++i)
            if (st->keys[i] != VM_EMPTY && st->keys[i] != VM_NULL && vmIsType(st->values[i], VT_DICT)) ++n;
        // HtRecord::count has only eight bits.
        if (n > 255) return E_limitcheck;
        r = newRecordOf(ctx, n);
        if (!r) return E_VMerror;
        int k = 0;
        for (uint32_t i = 0; i < st->capacity && !e; ++i) {
            if (st->keys[i] == VM_EMPTY || st->keys[i] == VM_NULL || !vmIsType(st->values[i], VT_DICT)) continue;
            VmDict* cd = vmDictOf(st->values[i]);
            const VmValue ct = get(ctx, cd, "HalftoneType");
            const int t = vmIsInt(ct) ? vmIntOf(ct) : -1;
            // Types 2, 4 and 5 cannot be nested, as each would need several components of its own.
            // A missing or non-integer HalftoneType became -1 above and is refused here too.
            if (t != 1 && t != 3 && t != 6 && t != 10 && t != 16 && t != 99) {
                e = E_typecheck;
                break;
            }
            r->comps[k].colorant = st->keys[i];
            e = readComponent(ctx, cd, t, "", &r->comps[k], t == 1 ? ov : nullptr);
            if (!e) e = componentTail(ctx, cd, t, &r->comps[k], pdf);
            ++k;
        }
    } else {
        r = newRecordOf(ctx, 1);
        if (!r) return E_VMerror;
        // The one component is named Default, the name htFindComponent falls back on, so it serves
        // whichever colorant is asked for.
        r->comps[0].colorant = named(ctx, "Default");
        e = readComponent(ctx, d, type, "", &r->comps[0], type == 1 ? ov : nullptr);
        if (!e) e = componentTail(ctx, d, type, &r->comps[0], pdf);
    }
    // The record never reached the graphics state or the screen cache, so it is taken apart
    // directly rather than through htDestroy.
    if (e) {
        releaseRecord(ctx, r);
        memFree(ctx, r);
        return e;
    }
    r->type = uint8_t(type);
    HtRecord* old = vmIsType(gs->halftone, VT_HALFTONE) ? reinterpret_cast<HtRecord*>(vmObj(gs->halftone)) : nullptr;
    // The new record is dropped when it equals the installed one, or when overrides were given and
    // no spot component took them. The installed record then stays, with its dictionary.
    if (sameRecord(old, r) || (ov && ov->set && !ov->used)) {
        releaseRecord(ctx, r);
        memFree(ctx, r);
        // The same halftone again: its screens are made only where a failed
        // spot procedure or another resolution left none ready.
        return old && htScreensMissing(ctx, old) ? htBuildScreens(ctx, nullptr) : 0;
    }
    static std::atomic<int32_t> identities{0};
    // Numbered only once the record is certain to be installed, so dropped candidates use up no
    // identity. Copies made by htKeepPastRestore carry the same number.
    r->identity = ++identities;
    // The components' transfers, and a type 5 halftone's colorants, take part
    // in the colour's values and in the list of whites.
    const bool whitesMove = ownTransfers(old) || ownTransfers(r) ||
                            ((r->type == 5 || (old && old->type == 5)) && !(gs->stateFlags & SF_NOTRANSFER));
    // This may free the old record, so whitesMove, which looks into old, has to be worked out
    // before it. The reference from newRecordOf passes to the graphics state below.
    objRelease(ctx, gs->halftone);
    gs->halftone = vmVal(r);
    // The new reference is taken before the old one is dropped, because both may be the same
    // dictionary and releasing first could free it.
    objAddRef(dictValue);
    objRelease(ctx, gs->htDict);
    gs->htDict = dictValue;
    // A plain install counts as sethalftone. setscreen and setcolorscreen raise the flag again
    // after this function returns, so they must not set it earlier.
    gs->stateFlags &= ~SF_SCREENOP;
    // Screens to build push the continuation, which ends with the transfer
    // whites; else the chain was told here.
    const int screens = htBuildScreens(ctx, nullptr);
    if (screens && screens != VM_PUSHED) return screens;
    gsUpdateTransferFlag(ctx, gs);
    if (!whitesMove || htScreensMissing(ctx, r)) return screens;
    const int w = colourUpdateTransferWhites(ctx);
    if (w && w != VM_PUSHED) return w;
    return VM_PUSHED;
}

// A procedure that stands for a halftone dictionary (one-element procedure or bound name).
VmValue dictOfProc(VmContext* ctx, VmValue p) {
    // Accepts a dictionary itself, a procedure whose sole element is a dictionary object, or an
    // executable name bound to one. A procedure holding just a name is not resolved. The result is
    // borrowed, and 0 means the value is an ordinary procedure.
    if (vmIsType(p, VT_DICT)) return p;
    if (objIsProcedure(p) && vmArr(p)->h.length == 1) {
        const VmValue e = objArrayGet(vmArr(p), 0);
        if (vmIsType(e, VT_DICT)) return e;
    }
    if (vmIsName(p) && (p & VM_EXECBIT)) {
        const VmValue v = dictStackLookup(ctx, vmLiteral(p));
        if (vmIsType(v, VT_DICT)) return v;
    }
    return 0;
}

// Writes one screen's three operands under prefixed keys. With into null it makes a new type 1
// dictionary; otherwise it adds to into, which lets setcolorscreen gather four colours in one
// dictionary. The operands are stored as given, each with an added reference, since the stack
// still holds its own.
VmDict* spotDict(VmContext* ctx, const char* prefix, VmValue f, VmValue a, VmValue proc, VmDict* into) {
    char k[48];
    VmDict* d = into ? into : vmNewDict(ctx, 6, vmAllocGlobal(ctx));
    if (!d) return nullptr;
    if (!into) dictPut(ctx, d, named(ctx, "HalftoneType"), vmInt(1));
    std::snprintf(k, sizeof k, "%sFrequency", prefix);
    objAddRef(f);
    dictPut(ctx, d, named(ctx, k), f);
    std::snprintf(k, sizeof k, "%sAngle", prefix);
    objAddRef(a);
    dictPut(ctx, d, named(ctx, k), a);
    std::snprintf(k, sizeof k, "%sSpotFunction", prefix);
    objAddRef(proc);
    dictPut(ctx, d, named(ctx, k), proc);
    // readSpot looks for AccurateScreens only in the dictionary, so the user parameter has to be
    // copied there to affect a screen set by operator.
    if (upBool(ctx, upBoolIndex("AccurateScreens"))) dictPut(ctx, d, named(ctx, "AccurateScreens"), VM_TRUE);
    return d;
}

// True when LockScreens is on without a details dictionary. The setting operators then consume
// their operands and change nothing.
bool locked(VmContext* ctx) {
    return upBool(ctx, upBoolIndex("LockScreens")) && !vmIsType(upObj(ctx, UPO_LockScreensDetails), VT_DICT);
}

int pushReal(VmContext* ctx, float f) {
    VmReal* r = vmNewReal(ctx, f);
    if (!r) return E_VMerror;
    return vmPush(ctx, vmVal(r));
}

int pushEntry(VmContext* ctx, VmDict* d, const char* key) {
    // A missing entry is pushed as null so that the caller still gets its full number of operands.
    const VmValue v = get(ctx, d, key);
    return vmPushRef(ctx, v == VM_EMPTY ? VM_NULL : v);
}

// The triple currentscreen gives.
int pushScreen(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    // Both casts rely on the calling operators having checked that the state holds a dictionary
    // and a halftone record.
    VmDict* d = vmDictOf(gs->htDict);
    const HtRecord* r = reinterpret_cast<HtRecord*>(vmObj(gs->halftone));
    // The screen came from setscreen or setcolorscreen, so the stored operands are given back. A
    // type 1 dictionary has the plain keys; otherwise the gray screen stands for all four.
    if (gs->stateFlags & SF_SCREENOP) {
        const bool one = r->type == 1;
        if (int e = pushEntry(ctx, d, one ? "Frequency" : "GrayFrequency")) return e;
        if (int e = pushEntry(ctx, d, one ? "Angle" : "GrayAngle")) return e;
        return pushEntry(ctx, d, one ? "SpotFunction" : "GraySpotFunction");
    }
    if (r->type == 1) {
        if (int e = pushEntry(ctx, d, "Frequency")) return e;
        if (int e = pushEntry(ctx, d, "Angle")) return e;
    } else if (r->type == 99) {
        // For type 99 the frequency is derived from the smaller resolution: 600 gives 24.
        const float res = gs->pd ? std::min(gs->pd->xres, gs->pd->yres) : 72;
        if (int e = pushReal(ctx, res / 25)) return e;
        if (int e = vmPush(ctx, vmInt(0))) return e;
    } else {
        // The remaining types have no single frequency and angle to report, so fixed values fill
        // the two places.
        if (int e = vmPush(ctx, vmInt(60))) return e;
        if (int e = vmPush(ctx, vmInt(0))) return e;
    }
    // The dictionary takes the procedure's place in the triple; opSetscreen recognises it there
    // through dictOfProc.
    return vmPushRef(ctx, gs->htDict);
}

// The entries of a dictionary that can be kept past restore, nested
// dictionaries likewise (the whole dictionary's copy when it can be made).
VmValue keptDictionary(VmContext* ctx, VmValue dict, int depth) {
    const VmValue whole = objKeepPastRestore(ctx, dict);
    // The entry-by-entry copy is tried only when the dictionary as a whole was refused for a
    // reason other than lack of memory. The depth limit ends the recursion for dictionaries that
    // contain themselves.
    if (!vmIsCode(whole) || whole == VmValue(E_VMerror) || !vmIsType(dict, VT_DICT) || depth > 8) return whole;
    VmDictStorage* st = vmDictOf(dict)->storage;
    VmDict* d = vmNewDict(ctx, st->capacity, 1);
    if (!d) return VmValue(E_VMerror);
    // The copy keeps the access attributes but not the mark of being on the dictionary stack,
    // since it is not there.
    d->h.attrs = (vmObj(dict)->attrs | A_GLOBAL) & ~A_ONDSTACK;
    // The allocation mode is changed for the whole loop. Failures are therefore collected in
    // failed instead of returning at once, so that the old mode is put back on the way out.
    const uint32_t mode = ctx->allocMode;
    ctx->allocMode = 8;
    VmValue failed = 0;
    for (uint32_t i = 0; i < st->capacity && !failed; ++i) {
        if (st->keys[i] == VM_EMPTY || st->keys[i] == VM_NULL) continue;
        const VmValue k = objKeepPastRestore(ctx, st->keys[i]);
        // A key that cannot be kept costs only its own entry; running out of memory ends the whole
        // copy. Values are treated the same way below.
        if (vmIsCode(k)) {
            if (k == VmValue(E_VMerror)) failed = k;
            continue;
        }
        const VmValue v = keptDictionary(ctx, st->values[i], depth + 1);
        if (vmIsCode(v)) {
            objRelease(ctx, k);
            if (v == VmValue(E_VMerror)) failed = v;
            continue;
        }
        const int e = dictPut(ctx, d, k, v);
        // The reference to the key is given up whether or not the entry was stored. The one to the
        // value is released only on failure, since a stored value belongs to the dictionary.
        objRelease(ctx, k);
        if (e) {
            objRelease(ctx, v);
            failed = VmValue(e);
        }
    }
    ctx->allocMode = mode;
    if (failed) {
        objRelease(ctx, vmVal(d));
        return failed;
    }
    return vmVal(d);
}

// A pattern spot's bit: the cell of x, y (each -1 to 1) in a square of side
// pixels, kept inside the square; the byte must lie in the string.
int patternBit(const VmString* str, int64_t rowBytes, int64_t side, float x, float y, bool msbRows, int* bit) {
    // Maps -1 to 1 onto 0 to side - 1. With side 8, -1 gives 0, 0 gives 4, and 1 gives 8, which is
    // clamped to 7. A value that is not finite becomes cell 0, because converting it to an integer
    // would be undefined.
    auto cell = [&](float v) {
        const double c = std::floor((double(v) + 1) * double(side) * 0.5);
        return int64_t(std::clamp(std::isfinite(c) ? c : 0.0, 0.0, double(side - 1)));
    };
    const int64_t col = cell(x), row = cell(y);
    // "##_md70pattern_##" takes a byte by x and its bit by y from the top.
    const int64_t at = msbRows ? col : row * rowBytes + col / 8;
    // Bits count from the high end of the byte. With msbRows, column 2 and row 5 take byte 2
    // shifted by 2. Without it, column 10 and row 3 at two bytes per row take byte 3 * 2 + 1 = 7
    // shifted by 5.
    const int shift = msbRows ? int(7 - row) : int(7 - col % 8);
    if (at < 0 || at >= str->h.length) return E_rangecheck;
    *bit = (str->chars[at] >> shift) & 1;
    return 0;
}

// Reads x from below y without popping, so the operators that use it leave their operands in place
// when they fail.
int patternOperands(VmContext* ctx, float* x, float* y) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    if (!objGetFloat(vmArg(ctx, 1), x) || !objGetFloat(vmArg(ctx, 0), y)) return E_typecheck;
    return 0;
}

// The pattern string, its bytes per row and its side are looked up on the dictionary stack at each
// call, so the procedure follows whatever definitions are current.
int opFmPattern(VmContext* ctx, VmOperator*) {
    float x, y;
    if (int e = patternOperands(ctx, &x, &y)) return e;
    const VmValue str = dictStackLookupSysName(ctx, SN_bstring);
    const VmValue bw = dictStackLookupSysName(ctx, SN_bwidth), bp = dictStackLookupSysName(ctx, SN_bpside);
    int32_t rowBytes, side;
    if (!vmIsType(str, VT_STRING) || !vmIsNumber(bw) || !vmIsNumber(bp) || !objGetIntRounded(bw, &rowBytes) ||
        !objGetIntRounded(bp, &side))
        return E_typecheck;
    if (rowBytes < 0 || side <= 0) return E_rangecheck;
    int bit = 0;
    if (int e = patternBit(vmStr(str), rowBytes, side, x, y, false, &bit)) return e;
    // The prolog counts the bits it was asked for in onbits and offbits.
    const VmValue key = nameSystem(ctx, bit ? SN_onbits : SN_offbits);
    // Searches from the top of the dictionary stack and updates the counter where it is first
    // defined, adding 12 per call. The search ends at that dictionary even if the value there is
    // not an integer.
    for (uint32_t i = ctx->ddepth; i-- > 0;) {
        VmDictStorage* st = ctx->dstack[i]->storage;
        const int slot = dictFindSlot(ctx, st, key);
        if (slot < 0) continue;
        if (vmIsInt(st->values[slot]))
            if (int e = dictPut(ctx, ctx->dstack[i], key, vmInt(vmIntOf(st->values[slot]) + 12))) return e;
        break;
    }
    vmPop(ctx, 2);
    return vmPush(ctx, vmInt(bit));
}

// The operator carries the name of its string, not the string, so new contents or a new definition
// take effect at the next call. The string must have 8 bytes, one for each column of an 8 by 8
// pattern.
int opMd70Pattern(VmContext* ctx, VmOperator* op) {
    float x, y;
    if (int e = patternOperands(ctx, &x, &y)) return e;
    const VmValue str = dictStackLookup(ctx, op->arg);
    if (!vmIsType(str, VT_STRING)) return E_typecheck;
    if (vmStr(str)->h.length != 8) return E_rangecheck;
    int bit = 0;
    if (int e = patternBit(vmStr(str), 1, 8, x, y, true, &bit)) return e;
    vmPop(ctx, 2);
    return vmPush(ctx, vmInt(bit));
}

}  // namespace

// Wraps a fresh operator record in a one-element executable array, which passes as a spot
// procedure and which md70Name can recognise later. A null name selects the pattern found through
// the dictionary stack, any other name the 8-byte pattern string it is bound to.
VmValue htPatternSpotProc(VmContext* ctx, VmValue name) {
    VmOperator* op = vmNewOperatorRecord(ctx);
    if (!op) return VmValue(E_VMerror);
    const bool fm = name == VM_NULL;
    op->proc = fm ? opFmPattern : opMd70Pattern;
    op->name = nameFromCString(ctx, fm ? "##_fmpattern_##" : "##_md70pattern_##");
    op->arg = fm ? VM_NULL : vmLiteral(name);
    VmArray* a = vmNewArray(ctx, 1, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    a->h.attrs |= A_EXEC | A_XARRAY;
    a->elems[0] = vmVal(op);
    return vmVal(a);
}

HtRecord* htNewRecord(VmContext* ctx, int count) { return count >= 0 && count <= 255 ? newRecordOf(ctx, count) : nullptr; }

void htDestroy(VmContext* ctx, VmObject* o) {
    auto* r = reinterpret_cast<HtRecord*>(o);
    // The cache is told first, while the components are still whole, and the memory goes last.
    htCacheRelease(ctx, r);
    releaseRecord(ctx, r);
    memFree(ctx, r);
}

VmValue htKeepDictPastRestore(VmContext* ctx, VmValue dict) { return keptDictionary(ctx, dict, 0); }

// Gives both values or neither: the outputs are written only after both copies exist, and the
// halftone is released if its dictionary fails. The caller owns a reference to each.
int htKeepCurrentPastRestore(VmContext* ctx, VmValue* halftone, VmValue* dict) {
    const GsState* gs = gsCurrent(ctx);
    const VmValue h = htKeepPastRestore(ctx, gs->halftone);
    if (vmIsCode(h)) return int(h);
    const VmValue d = htKeepDictPastRestore(ctx, gs->htDict);
    if (vmIsCode(d)) {
        objRelease(ctx, h);
        return int(d);
    }
    *halftone = h;
    *dict = d;
    return 0;
}

VmValue htKeepPastRestore(VmContext* ctx, VmValue halftone) {
    if (!vmIsType(halftone, VT_HALFTONE)) {
        objAddRef(halftone);
        return halftone;
    }
    const auto* r = reinterpret_cast<const HtRecord*>(vmObj(halftone));
    // If everything the components refer to outlives a restore, the record itself is shared with
    // one more reference instead of being copied.
    bool stays = true;
    for (int i = 0; i < r->count && stays; ++i) {
        const HtComponent& c = r->comps[i];
        for (VmValue v : {c.transfer, c.spot, c.thresholds, c.sourceDict}) stays = stays && objOutlivesRestores(ctx, v);
    }
    if (stays) {
        objAddRef(halftone);
        return halftone;
    }
    HtRecord* k = newRecordOf(ctx, r->count);
    if (!k) return VmValue(E_VMerror);
    k->type = r->type;
    k->identity = r->identity;
    for (int i = 0; i < r->count; ++i) {
        HtComponent& to = k->comps[i];
        const HtComponent& from = r->comps[i];
        to = from;
        // The structure copy above brought over object values without references of their own.
        // They are cleared at once so that an early releaseRecord does not give up references
        // belonging to the original.
        to.transfer = to.spot = to.thresholds = to.sourceDict = to.sourceKey = VM_NULL;
        VmValue* slots[3] = {&to.transfer, &to.spot, &to.thresholds};
        const VmValue values[3] = {from.transfer, from.spot, from.thresholds};
        for (int j = 0; j < 3; ++j) {
            const VmValue v = objKeepPastRestore(ctx, values[j]);
            if (v == VmValue(E_VMerror)) {
                releaseRecord(ctx, k);
                memFree(ctx, k);
                return v;
            }
            // An object that cannot be kept simply leaves its slot null; only lack of memory,
            // handled above, abandons the copy.
            if (!vmIsCode(v)) *slots[j] = v;
        }
        // Read-back goes to a source dictionary the copy can keep, or nowhere.
        if (vmObjIsGlobal(from.sourceDict)) {
            objAddRef(from.sourceDict);
            to.sourceDict = from.sourceDict;
            to.sourceKey = from.sourceKey;
        }
    }
    // The copy holds the screens it was made with; a component whose screen
    // is missing never takes one made later, whose use it would end on release.
    for (int i = 0; i < k->count; ++i) {
        HtComponent& c = k->comps[i];
        // Negative ids came from a UniqueID in componentTail and are left as they are, without a
        // use count here.
        if (c.screenId < 0) continue;
        if (HalftoneScreen* s = htCacheFindId(ctx, c.screenId))
            ++s->useCount;
        else
            c.screenId = INT32_MIN;
    }
    return vmVal(k);
}

int htInstall(VmContext* ctx, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    return htInstallWith(ctx, dict, nullptr);
}

// Screens that are still missing are built instead of merely forwarding the halftone.
int htResend(VmContext* ctx, int transferChange, DeviceNode* node) {
    const GsState* gs = gsCurrent(ctx);
    if (vmIsType(gs->halftone, VT_HALFTONE) &&
        htScreensMissing(ctx, reinterpret_cast<const HtRecord*>(vmObj(gs->halftone))))
        return htBuildScreens(ctx, node);
    return htForwardHalftone(ctx, transferChange, node);
}

// Sends the transfer first and the halftone second, starting at node or, when that is null, at the
// head of the chain. VM_NOTHANDLED counts as success, an error from the first call stops the
// second, and VM_PUSHED from either one is passed on.
int htForwardHalftone(VmContext* ctx, int transferChange, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    DeviceNode* from = node ? node : gs->chain;
    int r1 = devForwardSetTransfer(ctx, transferChange, from);
    if (r1 == VM_NOTHANDLED) r1 = 0;
    if (r1 && r1 != VM_PUSHED) return r1;
    int r2 = devSetHalftoneFrom(ctx, 0, from);
    if (r2 == VM_NOTHANDLED) r2 = 0;
    if (r2 && r2 != VM_PUSHED) return r2;
    return (r1 == VM_PUSHED || r2 == VM_PUSHED) ? VM_PUSHED : 0;
}

// Tries the exact name, then the complementary process colour, then Default, then Gray. The
// pointer leads into the record and is valid only as long as that lives.
const HtComponent* htFindComponent(VmContext* ctx, const HtRecord* r, VmValue name) {
    if (!r) return nullptr;
    const VmValue n = vmLiteral(name);
    for (int i = 0; i < r->count; ++i)
        if (r->comps[i].colorant == n) return &r->comps[i];
    // A type 5 halftone names its colorants itself, so an unlisted one goes straight to its
    // Default component rather than to a complement.
    if (r->type != 5) {
        // Cyan-Red, Magenta-Green, Yellow-Blue, Black-Gray.
        const int pi = devProcessColourantIndex(ctx, n);
        // Flipping the bit of value 4 moves between the two groups of four indices: 1 becomes 5
        // and 5 becomes 1.
        const int other = pi >= 0 ? pi ^ 4 : -1;
        if (other >= 0) {
            const VmValue on = nameSystem(ctx, kColourProcessNames[other]);
            for (int i = 0; i < r->count; ++i)
                if (r->comps[i].colorant == on) return &r->comps[i];
        }
    }
    // Types 2 and 4 have no Default component, so there Gray catches names outside the process
    // colours.
    for (const char* fallback : {"Default", "Gray"}) {
        const VmValue fn = nameFromCString(ctx, fallback);
        for (int i = 0; i < r->count; ++i)
            if (r->comps[i].colorant == fn) return &r->comps[i];
    }
    return nullptr;
}

// Valid indices run from 0 to 7; others give VM_EMPTY, the same answer as no transfer.
VmValue htTransferForIndex(VmContext* ctx, const GsState* gs, int processIndex) {
    if (processIndex < 0 || processIndex > 7) return VM_EMPTY;
    return htTransferFor(ctx, gs, nameSystem(ctx, kColourProcessNames[processIndex]));
}

// A transfer in the halftone component wins over the graphics state's. The result is borrowed, and
// VM_EMPTY says that no transfer applies.
VmValue htTransferFor(VmContext* ctx, const GsState* gs, VmValue name) {
    const HtRecord* r = vmIsType(gs->halftone, VT_HALFTONE) ? reinterpret_cast<HtRecord*>(vmObj(gs->halftone)) : nullptr;
    if (const HtComponent* c = htFindComponent(ctx, r, name))
        if (c->transfer != VM_NULL) return c->transfer;
    const int pi = devProcessColourantIndex(ctx, name);
    // Complementary colours share a slot, so indices 1 and 5 both use transfer[1].
    if (pi >= 0) return gs->transfer[pi % 4] == VM_NULL ? VM_EMPTY : gs->transfer[pi % 4];
    // Colorants outside the process colours use the first transfer, and only while SF_OPTRANSFER
    // is set.
    if (gs->stateFlags & SF_OPTRANSFER) return gs->transfer[0] == VM_NULL ? VM_EMPTY : gs->transfer[0];
    return VM_EMPTY;
}

int opSethalftone(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue d = vmArg(ctx, 0);
    if (!vmIsType(d, VT_DICT)) return E_typecheck;
    if (locked(ctx)) {
        vmPop(ctx, 1);
        return 0;
    }
    const int e = htInstall(ctx, d);
    // The operand is popped only on success, so after an error it is still there, and the stack
    // keeps the dictionary alive during the install.
    if (e == 0 || e == VM_PUSHED) vmPop(ctx, 1);
    return e;
}

int opSetscreen(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    const VmValue f = vmArg(ctx, 2), a = vmArg(ctx, 1), proc = vmArg(ctx, 0);
    if (locked(ctx)) {
        if (!vmIsNumber(f) || !vmIsNumber(a) || !vmIsHeap(proc)) return E_typecheck;
        vmPop(ctx, 3);
        return 0;
    }
    // A dictionary in the procedure's place is installed itself, with the other two operands as
    // overrides. SF_SCREENOP is not raised on this path, so currentscreen will answer with the
    // dictionary.
    if (const VmValue dict = dictOfProc(ctx, proc)) {
        Overrides ov{};
        if (!objGetFloat(f, &ov.frequency) || !objGetFloat(a, &ov.angleValue)) return E_typecheck;
        ov.set = true;
        const VmValue t = dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, "HalftoneType"));
        // Types 2 and 5 hold several screens with their own angles, so those angles are kept and
        // only the frequency is overridden.
        ov.angle = !(vmIsInt(t) && (vmIntOf(t) == 2 || vmIntOf(t) == 5));
        const int e = htInstallWith(ctx, dict, &ov);
        if (e == 0 || e == VM_PUSHED) vmPop(ctx, 3);
        return e;
    }
    if (!vmIsNumber(f) || !vmIsNumber(a) || !isProcLike(proc)) return E_typecheck;
    VmValue p = proc;
    bool copied = false;
    // Under global allocation the new dictionary is global and must not refer to a local
    // procedure, so a global copy takes its place.
    if (vmAllocGlobal(ctx) && vmIsHeap(p) && !(vmObj(p)->attrs & A_GLOBAL)) {
        p = objDeepCopy(ctx, p);
        if (vmIsCode(p)) return int(p);
        copied = true;
    }
    VmDict* d = spotDict(ctx, "", f, a, p, nullptr);
    // The dictionary holds its own reference to the copy by now; if it could not be made, this
    // frees the copy.
    if (copied) objRelease(ctx, p);
    if (!d) return E_VMerror;
    const int e = htInstall(ctx, vmVal(d));
    objRelease(ctx, vmVal(d));
    if (e == 0 || e == VM_PUSHED) {
        vmPop(ctx, 3);
        gsCurrent(ctx)->stateFlags |= SF_SCREENOP;
    }
    return e;
}

// The pattern string a "##_md70pattern_##" procedure names, or 0.
VmValue md70Name(VmValue p) {
    // Recognises the one-element arrays made by htPatternSpotProc by their operator's C function,
    // not by its name.
    if (!objIsProcedure(p) || vmArr(p)->h.length != 1) return 0;
    const VmValue e = objArrayGet(vmArr(p), 0);
    if (!vmIsType(e, VT_OPERATOR) || reinterpret_cast<VmOperator*>(vmObj(e))->proc != opMd70Pattern) return 0;
    return reinterpret_cast<VmOperator*>(vmObj(e))->arg;
}

int opSetcolorscreen(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 12)) return E_stackunderflow;
    if (locked(ctx)) {
        vmPop(ctx, 12);
        return 0;
    }
    static const char* const colours[4] = {"Red", "Green", "Blue", "Gray"};
    VmValue dicts[4];
    int ndicts = 0;
    for (int i = 0; i < 4; ++i) {
        // The operands lie as four triples with red deepest: red uses arguments 11, 10 and 9, gray
        // 2, 1 and 0.
        const VmValue f = vmArg(ctx, 11 - 3 * i), a = vmArg(ctx, 10 - 3 * i), p = vmArg(ctx, 9 - 3 * i);
        if (!vmIsHeap(p)) return E_typecheck;
        dicts[i] = vmIsType(p, VT_DICT) ? p : 0;
        if (dicts[i]) {
            ++ndicts;
            continue;
        }
        if (!vmIsNumber(f) || !vmIsNumber(a) || !isProcLike(p)) return E_typecheck;
    }
    // Under global allocation local procedures are copied into global memory,
    // one copy for the slots that held the same procedure.
    VmValue procs[4];
    bool copied[4] = {};
    for (int i = 0; i < 4; ++i) {
        procs[i] = vmArg(ctx, 9 - 3 * i);
        if (dicts[i] || !vmAllocGlobal(ctx) || !vmIsHeap(procs[i]) || (vmObj(procs[i])->attrs & A_GLOBAL)) continue;
        int same = -1;
        // Compares the original operands, not the copies. If red and blue share a procedure, blue
        // takes red's copy and its own copied flag stays false, so releaseCopies gives up that
        // reference just once.
        for (int j = 0; j < i && same < 0; ++j)
            if (copied[j] && vmArg(ctx, 9 - 3 * j) == procs[i]) same = j;
        if (same >= 0) {
            procs[i] = procs[same];
            continue;
        }
        const VmValue c = objDeepCopy(ctx, procs[i]);
        if (vmIsCode(c)) {
            for (int j = 0; j < i; ++j)
                if (copied[j]) objRelease(ctx, procs[j]);
            return int(c);
        }
        procs[i] = c;
        copied[i] = true;
    }
    // Exits after this point must call this once, because the dictionaries take references of
    // their own.
    auto releaseCopies = [&] {
        for (int i = 0; i < 4; ++i)
            if (copied[i]) objRelease(ctx, procs[i]);
    };
    VmDict* made = nullptr;
    VmValue install = 0;
    bool screenOp = ndicts == 0;
    GsState* gs = gsCurrent(ctx);
    const VmValue pattern = md70Name(procs[0]);
    if (ndicts == 0 && gs->processModel == 2 && pattern && md70Name(procs[1]) && md70Name(procs[2]) &&
        md70Name(procs[3]) && vmHas(ctx, 17)) {
        // A gray device screens with the red pattern, whose bits the
        // seventeenth operand gives.
        const VmValue bits = vmArg(ctx, 16), target = dictStackLookup(ctx, pattern);
        int e = 0;
        if (!vmIsType(bits, VT_STRING) || !vmIsType(target, VT_STRING))
            e = E_typecheck;
        else if (vmStr(bits)->h.length < 8 || vmStr(target)->h.length < 8)
            e = E_rangecheck;
        else if (!(vmObj(target)->attrs & A_WRITE) || !(vmObj(bits)->attrs & A_READ))
            e = E_invalidaccess;
        if (e) {
            releaseCopies();
            return e;
        }
        // The checks above come first, so a failure leaves the pattern string untouched. memmove
        // allows for both strings sharing storage. The new bits take effect because opMd70Pattern
        // looks the string up at each call.
        std::memmove(vmStr(target)->chars, vmStr(bits)->chars, 8);
        made = spotDict(ctx, "", vmArg(ctx, 11), vmArg(ctx, 10), procs[0], nullptr);
        if (!made) {
            releaseCopies();
            return E_VMerror;
        }
        install = vmVal(made);
    } else if (ndicts == 4 && dicts[0] == dicts[1] && dicts[1] == dicts[2] && dicts[2] == dicts[3]) {
        // The same dictionary in all four places is installed as it is. It is the caller's, so
        // made stays null and nothing is released afterwards.
        install = dicts[0];
    } else if (ndicts == 0) {
        // Room for up to 14 entries: HalftoneType, three for each of four colours, and
        // AccurateScreens.
        made = vmNewDict(ctx, 16, vmAllocGlobal(ctx));
        if (!made) {
            releaseCopies();
            return E_VMerror;
        }
        dictPut(ctx, made, nameFromCString(ctx, "HalftoneType"), vmInt(2));
        for (int i = 0; i < 4; ++i) spotDict(ctx, colours[i], vmArg(ctx, 11 - 3 * i), vmArg(ctx, 10 - 3 * i), procs[i], made);
        install = vmVal(made);
    } else {
        // With some dictionaries among the operands, or four that differ, a type 5 halftone is
        // made, and each plain triple becomes a type 1 dictionary within it.
        made = vmNewDict(ctx, 8, vmAllocGlobal(ctx));
        if (!made) {
            releaseCopies();
            return E_VMerror;
        }
        dictPut(ctx, made, nameFromCString(ctx, "HalftoneType"), vmInt(5));
        for (int i = 0; i < 4; ++i) {
            VmValue c = dicts[i];
            if (c) {
                objAddRef(c);
            } else {
                VmDict* sd = spotDict(ctx, "", vmArg(ctx, 11 - 3 * i), vmArg(ctx, 10 - 3 * i), procs[i], nullptr);
                if (!sd) {
                    objRelease(ctx, vmVal(made));
                    releaseCopies();
                    return E_VMerror;
                }
                c = vmVal(sd);
            }
            // The gray screen doubles as Default, which a type 5 halftone must have. It ends up in
            // two entries and therefore needs a second reference.
            if (i == 3) {
                objAddRef(c);
                dictPut(ctx, made, nameFromCString(ctx, "Default"), c);
            }
            dictPut(ctx, made, nameFromCString(ctx, colours[i]), c);
        }
        install = vmVal(made);
    }
    releaseCopies();
    const int e = htInstall(ctx, install);
    if (made) objRelease(ctx, vmVal(made));
    if (e == 0 || e == VM_PUSHED) {
        vmPop(ctx, 12);
        // Raised only when no operand was a dictionary, and only after the install, which clears
        // the flag.
        if (screenOp) gsCurrent(ctx)->stateFlags |= SF_SCREENOP;
    }
    return e;
}

int opCurrentscreen(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (!vmIsType(gs->htDict, VT_DICT) || !vmIsType(gs->halftone, VT_HALFTONE)) return E_undefinedresult;
    const int64_t before = vmStackCount(ctx);
    const int e = pushScreen(ctx);
    // If a push fails partway, the values already pushed are removed, so the operator leaves
    // either the full triple or nothing.
    if (e) vmPop(ctx, int(vmStackCount(ctx) - before));
    return e;
}

int opCurrentcolorscreen(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (!vmIsType(gs->htDict, VT_DICT) || !vmIsType(gs->halftone, VT_HALFTONE)) return E_undefinedresult;
    const int64_t before = vmStackCount(ctx);
    const HtRecord* r = reinterpret_cast<HtRecord*>(vmObj(gs->halftone));
    int e = 0;
    // The four stored triples are pushed in the order setcolorscreen takes them. In other cases
    // the single triple of pushScreen is repeated four times.
    if ((gs->stateFlags & SF_SCREENOP) && r->type == 2) {
        static const char* const colours[4] = {"Red", "Green", "Blue", "Gray"};
        char k[48];
        for (int i = 0; i < 4 && !e; ++i)
            for (const char* part : {"Frequency", "Angle", "SpotFunction"}) {
                std::snprintf(k, sizeof k, "%s%s", colours[i], part);
                if ((e = pushEntry(ctx, vmDictOf(gs->htDict), k))) break;
            }
    } else {
        for (int i = 0; i < 4 && !e; ++i) e = pushScreen(ctx);
    }
    if (e) vmPop(ctx, int(vmStackCount(ctx) - before));
    return e;
}

int opCurrenthalftone(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    if (!vmIsType(gs->htDict, VT_DICT)) return vmPush(ctx, VM_NULL);
    VmDict* src = vmDictOf(gs->htDict);
    // The program gets a new dictionary, so entries it changes there do not alter the installed
    // one. It is made global or local to match the source.
    VmDict* d = vmNewDict(ctx, src->storage->capacity, (src->h.attrs & A_GLOBAL) ? 1 : 0);
    if (!d) return E_VMerror;
    int e = dictCopyInto(ctx, src, d);
    if (!e) e = vmPush(ctx, vmVal(d));
    if (e) objRelease(ctx, vmVal(d));
    return e;
}

int opDefaultspot(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    float x, y;
    if (!objGetFloat(vmArg(ctx, 1), &x) || !objGetFloat(vmArg(ctx, 0), &y)) return E_typecheck;
    // The function is symmetric about both axes, so only the quadrant of positive values needs
    // computing.
    x = std::fabs(x);
    y = std::fabs(y);
    GsState* gs = gsCurrent(ctx);
    const float xres = gs->pd ? gs->pd->xres : 72;
    float v;
    if (xres > 200 || upBool(ctx, upBoolIndex("IgnoreCriticalDpiForDefaultSpot"))) {
        // The middle piece weighs x less than y, which stretches the dot between round dark and
        // round light shapes. At x = y = 0.5 the sum is 1 and the result is 1 - 0.375 - 0.5 =
        // 0.125.
        if (x + y <= 0.75f) v = 1 - x * x - y * y;
        else if (x + y <= 1.25f) v = 1 - 0.75f * x - y;
        else v = (x - 1) * (x - 1) + (y - 1) * (y - 1) - 1;
    } else {
        // Two pieces only: at x = y = 0.5 the sum does not exceed 1, so the result is 1 - 0.25 -
        // 0.25 = 0.5.
        v = x + y > 1 ? (x - 1) * (x - 1) + (y - 1) * (y - 1) - 1 : 1 - x * x - y * y;
    }
    // The x operand's real takes the result when the stack holds its only reference.
    const VmValue xv = vmArg(ctx, 1);
    if (vmIsReal(xv) && vmObj(xv)->refs == 1 && !(vmObj(xv)->attrs & A_EXEC)) {
        reinterpret_cast<VmReal*>(vmObj(xv))->f = v;
        // Only y is popped; the slot of x now holds the result. This saves an allocation for each
        // sample of a screen.
        vmPop(ctx, 1);
        return 0;
    }
    // Allocated before the operands are popped, so that a VMerror leaves them on the stack.
    VmReal* r = vmNewReal(ctx, v);
    if (!r) return E_VMerror;
    vmPop(ctx, 2);
    return vmPush(ctx, vmVal(r));
}
