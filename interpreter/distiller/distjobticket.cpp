// The job ticket: media, finishing and layout from the page device at each
// page, pages of equal media gathered into ranges, written at the end of the
// job as one object whose dictionaries are indirect objects.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "distpaint.h"
#include "domadapter.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// The bits follow the order of kSwitchKeys: bit i stands for kSwitchKeys[i]. The loops that build
// the mask rely on this, so a new switch needs the same position in both, and the loop bound of 5
// must grow with them.
enum : uint8_t { SW_MANUAL = 1, SW_MIRROR = 2, SW_NEGATIVE = 4, SW_TUMBLE = 8, SW_DUPLEX = 16 };
const char* const kSwitchKeys[5] = {"ManualFeed", "MirrorPrint", "NegativePrint", "Tumble", "Duplex"};
const char* const kMediaKeys[3] = {"MediaColor", "MediaType", "MediaClass"};

// Gives VM_EMPTY when dict is not a dictionary, so lookups can be chained and a null page device
// reads as one without entries. The result is borrowed; a caller that stores it goes through
// putKept.
VmValue get(VmContext* ctx, VmValue dict, const char* key) {
    if (!vmIsType(dict, VT_DICT)) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(dict), nameFromCString(ctx, key));
}

// True only for an array of exactly two elements that both convert. Callers that keep the numbers
// set them to 0 on false, so a missing or malformed pair counts as 0 by 0.
bool pair(VmContext* ctx, VmValue dict, const char* key, float out[2]) {
    const VmValue v = get(ctx, dict, key);
    return vmIsType(v, VT_ARRAY) && vmArr(v)->h.length == 2 && objArrayToFloats(v, out, 2);
}

// 0 stands for "no string". Two absent strings are equal, while an absent one never equals a
// present one, even an empty one.
bool sameString(VmValue a, VmValue b) {
    if (!a || !b) return a == b;
    return distStringEqual(vmStr(a), vmStr(b));
}

// A page device set on the ticket wins over the one in the current graphics state. Without a
// graphics state the result is VM_NULL, which get() treats as having no entries.
VmValue pageDevice(VmContext* ctx, DistJobTicket* t) {
    if (t->pageDevice) return t->pageDevice;
    GsState* gs = gsCurrent(ctx);
    return gs ? gs->pageDevice : VM_NULL;
}

// Compares the page device with what jtCopyPageSettings stored, so both must read the keys and
// apply the defaults in the same way. HWResolution and the finishing keys take no part: a page
// that differs only in those stays in the current range.
bool sameMedia(VmContext* ctx, const DistJobTicket* t, VmValue pd) {
    float size[2] = {0, 0};
    if (!pair(ctx, pd, "PageSize", size)) size[0] = size[1] = 0;
    const VmValue w = get(ctx, pd, "MediaWeight");
    uint8_t switches = 0;
    for (int i = 0; i < 5; ++i)
        if (vmLiteral(get(ctx, pd, kSwitchKeys[i])) == VM_TRUE) switches |= uint8_t(1u << i);
    if (size[0] != t->size[0] || size[1] != t->size[1] || (vmIsNumber(w) ? objToFloat(w) : 0) != t->weight ||
        switches != t->switches)
        return false;
    for (int i = 0; i < 3; ++i) {
        const VmValue s = get(ctx, pd, kMediaKeys[i]);
        // A value that is not a string becomes 0 here, just as it is stored in t->media, so a null
        // and a missing key compare as equal.
        if (!sameString(vmIsType(s, VT_STRING) ? s : 0, t->media[i])) return false;
    }
    return true;
}

// Stores a new value (the dictionary takes the reference); the value is released when it cannot be.
int put(VmContext* ctx, VmDict* d, const char* key, VmValue v) {
    // An error code given as the value is returned unstored. This lets callers nest a producer
    // such as side() or reals() in the call and check for failure once.
    if (vmIsCode(v)) return int(v);
    const VmValue k = nameFromCString(ctx, key);
    const int e = vmIsCode(k) ? int(k) : dictPut(ctx, d, k, v);
    // With this release the caller's reference is gone whether or not the store worked, so callers
    // must not release v after a failed put.
    if (e) objRelease(ctx, v);
    return e;
}
int putKept(VmContext* ctx, VmDict* d, const char* key, VmValue v) {
    // For borrowed values, such as strings of the page device. The extra reference is the one the
    // dictionary takes, or the one put drops on failure; the owner's own reference stays
    // untouched.
    objAddRef(v);
    return put(ctx, d, key, v);
}
VmValue newDict(VmContext* ctx, int64_t n) {
    VmDict* d = vmNewDict(ctx, n, 8);
    return d ? vmVal(d) : VmValue(E_VMerror);
}
VmValue reals(VmContext* ctx, std::initializer_list<float> v) { return distRealArray(ctx, v.begin(), int32_t(v.size())); }

// Stores a dictionary only when it holds something.
int putIfAny(VmContext* ctx, VmDict* d, const char* key, VmValue v) {
    // Takes a dictionary or an error code, nothing else, since the storage is read without a type
    // check. The reference is used up in each case, including when the empty dictionary is
    // dropped.
    if (vmIsCode(v)) return int(v);
    if (vmDictOf(v)->storage->count == 0) {
        objRelease(ctx, v);
        return 0;
    }
    return put(ctx, d, key, v);
}

// Stores what a producer gives: nothing for VM_EMPTY, an error as it is.
int putValue(VmContext* ctx, VmDict* d, const char* key, VmValue v) {
    // VM_EMPTY means the source had no usable value, so the key is left out and that counts as
    // success.
    if (v == VM_EMPTY) return 0;
    return put(ctx, d, key, v);
}

int finishing(VmContext* ctx, VmDict* ticket, VmValue pd) { return putValue(ctx, ticket, "F", jtFinishingValue(ctx, pd)); }

// Builds MS with the media description Me nested in it. Both are stored only if they hold
// something, so a page device without media keys adds no MS at all.
int mediaSource(VmContext* ctx, VmDict* ticket, VmValue pd) {
    const VmValue ms = newDict(ctx, 4);
    if (vmIsCode(ms)) return int(ms);
    VmDict* d = vmDictOf(ms);
    int e = 0;
    const VmValue manual = get(ctx, pd, "ManualFeed");
    // A key that is present but not true, including one that is not a boolean, is written as
    // false; only a missing key leaves MF out.
    if (manual != VM_EMPTY) e = put(ctx, d, "MF", vmBool(vmLiteral(manual) == VM_TRUE));
    const VmValue cls = get(ctx, pd, "MediaClass");
    if (!e && vmIsType(cls, VT_STRING)) e = putKept(ctx, d, "Cl", cls);
    if (!e) e = putValue(ctx, d, "Po", jtIntValue(ctx, pd, nameFromCString(ctx, "MediaPosition")));
    // After an earlier error me is a code and not a dictionary, so the clean-up below never has to
    // release it.
    const VmValue me = e ? VmValue(E_VMerror) : newDict(ctx, 4);
    if (!e && vmIsCode(me)) e = int(me);
    if (!e) {
        const VmValue colour = get(ctx, pd, "MediaColor"), type = get(ctx, pd, "MediaType"),
                      weight = get(ctx, pd, "MediaWeight");
        if (vmIsType(colour, VT_STRING)) e = putKept(ctx, vmDictOf(me), "MC", colour);
        if (!e && vmIsType(type, VT_STRING)) e = putKept(ctx, vmDictOf(me), "Ct", type);
        if (!e && vmIsNumber(weight)) {
            VmValue r = 0;
            e = vmMakeReal(ctx, objToFloat(weight), &r);
            if (!e) e = put(ctx, vmDictOf(me), "We", r);
        }
        // putIfAny uses up me whatever happens, so the release belongs only to the branch where an
        // earlier step failed.
        if (!e) e = putIfAny(ctx, d, "Me", me);
        else objRelease(ctx, me);
    }
    if (e) {
        objRelease(ctx, ms);
        return e;
    }
    return putIfAny(ctx, ticket, "MS", ms);
}

// Follows the same rule as MF: a missing key is left out, and a present one becomes true or false.
// MU is dropped when both keys are missing.
int mediaUsage(VmContext* ctx, VmDict* ticket, VmValue pd) {
    const VmValue mu = newDict(ctx, 2);
    if (vmIsCode(mu)) return int(mu);
    int e = 0;
    const VmValue mirror = get(ctx, pd, "MirrorPrint"), negative = get(ctx, pd, "NegativePrint");
    if (mirror != VM_EMPTY) e = put(ctx, vmDictOf(mu), "MP", vmBool(vmLiteral(mirror) == VM_TRUE));
    if (!e && negative != VM_EMPTY) e = put(ctx, vmDictOf(mu), "NP", vmBool(vmLiteral(negative) == VM_TRUE));
    if (e) {
        objRelease(ctx, mu);
        return e;
    }
    return putIfAny(ctx, ticket, "MU", mu);
}

// Builds the dictionary for one side of the sheet: back is 0 for the front and 1 for the back, and
// is also written as O. The result is a new reference or an error code, which put accepts as it
// is.
VmValue side(VmContext* ctx, int back, const DistJobTicket* t) {
    const VmValue s = newDict(ctx, 1), po = newDict(ctx, 2);
    if (vmIsCode(s) || vmIsCode(po)) {
        if (!vmIsCode(s)) objRelease(ctx, s);
        if (!vmIsCode(po)) objRelease(ctx, po);
        return VmValue(E_VMerror);
    }
    // Only the back can be turned. The matrix [-1 0 0 -1 w h] rotates by 180 degrees and shifts
    // the page back into place: on a 612 by 792 page the point (100, 200) goes to (512, 592). So
    // t->width and t->height must be set before this runs.
    const bool tumble = back && (t->switches & SW_TUMBLE);
    int e = put(ctx, vmDictOf(po), "CTM",
                tumble ? reals(ctx, {-1, 0, 0, -1, t->width, t->height}) : reals(ctx, {1, 0, 0, 1, 0, 0}));
    if (!e) e = put(ctx, vmDictOf(po), "O", vmInt(back));
    if (!e) e = put(ctx, vmDictOf(s), "PO", po);
    else objRelease(ctx, po);
    if (e) {
        objRelease(ctx, s);
        return VmValue(e);
    }
    return s;
}

int printLayout(VmContext* ctx, VmDict* ticket, VmValue pd, const DistJobTicket* t) {
    // Only a missing Duplex skips the layout. Duplex set to false still gives a layout with the
    // front side alone; the back is added when the switch bit is set.
    if (get(ctx, pd, "Duplex") == VM_EMPTY) return 0;
    const VmValue sig = newDict(ctx, 2);
    if (vmIsCode(sig)) return int(sig);
    int e = put(ctx, vmDictOf(sig), "Fr", side(ctx, 0, t));
    if (!e && (t->switches & SW_DUPLEX)) e = put(ctx, vmDictOf(sig), "B", side(ctx, 1, t));
    VmArray* s = e ? nullptr : vmNewArray(ctx, 1, 8);
    if (!e && !s) e = E_VMerror;
    if (e) {
        objRelease(ctx, sig);
        return e;
    }
    // The array owns sig from here on, so the error paths below release the array and not sig.
    s->elems[0] = sig;
    const VmValue si = newDict(ctx, 1), pl = newDict(ctx, 1);
    if (vmIsCode(si) || vmIsCode(pl)) {
        objRelease(ctx, vmVal(s));
        if (!vmIsCode(si)) objRelease(ctx, si);
        if (!vmIsCode(pl)) objRelease(ctx, pl);
        return E_VMerror;
    }
    // Ownership moves outwards step by step: s into si, si into pl, pl into the ticket. Each put
    // uses up its value even when it fails, so only the containers not yet handed over are
    // released.
    e = put(ctx, vmDictOf(si), "S", vmVal(s));
    if (!e) e = put(ctx, vmDictOf(pl), "Si", si);
    else objRelease(ctx, si);
    if (e) {
        objRelease(ctx, pl);
        return e;
    }
    return put(ctx, ticket, "PL", pl);
}

// Returns a dictionary that may be empty, or an error code. The caller passes it to putIfAny,
// which drops the empty one.
VmValue rendering(VmContext* ctx, VmValue pd) {
    const VmValue r = newDict(ctx, 4);
    if (vmIsCode(r)) return r;
    float res[2];
    const bool hasRes = pair(ctx, pd, "HWResolution", res);
    // A missing or malformed HWResolution is passed as a null pointer, which jtRealArrayValue
    // turns into VM_EMPTY, so R is left out.
    int e = putValue(ctx, vmDictOf(r), "R", jtRealArrayValue(ctx, hasRes ? res : nullptr, 2));
    if (!e) e = putValue(ctx, vmDictOf(r), "Po", jtBoolValue(ctx, pd, nameFromCString(ctx, "PostRenderingEnhance")));
    if (!e) e = putValue(ctx, vmDictOf(r), "Pr", jtBoolValue(ctx, pd, nameFromCString(ctx, "PreRenderingEnhance")));
    const VmValue info = get(ctx, pd, "DeviceRenderingInfo");
    if (!e) e = putValue(ctx, vmDictOf(r), "V", jtIntValue(ctx, info, nameFromCString(ctx, "ValuesPerColorComponent")));
    if (e) {
        objRelease(ctx, r);
        return VmValue(e);
    }
    return r;
}

}  // namespace

// Takes the snapshot that sameMedia checks later pages against. Missing or mistyped entries become
// 0, which clears what the previous range had stored. On a failed string copy the earlier fields
// are already replaced.
int jtCopyPageSettings(VmContext* ctx, DistJobTicket* t, VmValue pd) {
    if (!pair(ctx, pd, "HWResolution", t->resolution)) t->resolution[0] = t->resolution[1] = 0;
    if (!pair(ctx, pd, "PageSize", t->size)) t->size[0] = t->size[1] = 0;
    const VmValue w = get(ctx, pd, "MediaWeight");
    t->weight = vmIsNumber(w) ? objToFloat(w) : 0;
    t->switches = 0;
    for (int i = 0; i < 5; ++i)
        if (vmLiteral(get(ctx, pd, kSwitchKeys[i])) == VM_TRUE) t->switches |= uint8_t(1u << i);
    for (int i = 0; i < 3; ++i) {
        // A copy: the page device may change the string after this page.
        const VmValue s = get(ctx, pd, kMediaKeys[i]);
        VmString* copy = nullptr;
        if (vmIsType(s, VT_STRING)) {
            // The new copy is made before the old string is released, so a failed allocation
            // leaves t->media[i] valid.
            copy = vmNewStringFrom(ctx, vmStr(s)->chars, size_t(vmStr(s)->h.length), 8);
            if (!copy) return E_VMerror;
        }
        if (t->media[i]) objRelease(ctx, t->media[i]);
        t->media[i] = copy ? vmVal(copy) : 0;
    }
    return 0;
}

// Anything but a boolean gives VM_EMPTY, which putValue skips, so a mistyped entry is left out and
// raises no error.
VmValue jtBoolValue(VmContext* ctx, VmValue dict, VmValue key) {
    if (!vmIsType(dict, VT_DICT)) return VM_EMPTY;
    const VmValue v = dictGet(ctx, vmDictOf(dict), key);
    return vmIsBool(v) ? vmLiteral(v) : VM_EMPTY;
}

VmValue jtIntValue(VmContext* ctx, VmValue dict, VmValue key) {
    if (!vmIsType(dict, VT_DICT)) return VM_EMPTY;
    const VmValue v = dictGet(ctx, vmDictOf(dict), key);
    return vmIsInt(v) ? v : VM_EMPTY;
}

VmValue jtRealArrayValue(VmContext* ctx, const float* values, int32_t count) {
    if (!values) return VM_EMPTY;
    return distRealArray(ctx, values, count);
}

// Wraps the host's value in an array of one element. No host, VM_EMPTY, null and error codes pass
// through unwrapped. The array takes over the reference the host returned, so the host must hand
// over one the caller may release.
VmValue jtHostArrayValue(VmContext* ctx, DistJtHostValue host, void* user, VmValue key) {
    if (!host) return VM_EMPTY;
    const VmValue v = host(ctx, key, user);
    if (v == VM_EMPTY || vmLiteral(v) == VM_NULL || vmIsCode(v)) return v;
    VmArray* a = vmNewArray(ctx, 1, 8);
    if (!a) {
        objRelease(ctx, v);
        return VmValue(E_VMerror);
    }
    a->elems[0] = v;
    return vmVal(a);
}

// Counts the keys present, then fills an array of exactly that size in the order of kKeys. With
// Trim and Staple set, n is 2 and the result holds the dictionary for Staple, then the one for
// Trim. With none set the result is VM_EMPTY and no F is written.
VmValue jtFinishingValue(VmContext* ctx, VmValue pd) {
    static const char* const kKeys[6] = {"Bind", "Fold", "Laminate", "Jog", "Staple", "Trim"};
    int n = 0;
    for (const char* k : kKeys) n += get(ctx, pd, k) != VM_EMPTY;
    if (!n) return VM_EMPTY;
    VmArray* a = vmNewArray(ctx, n, 8);
    if (!a) return VmValue(E_VMerror);
    int at = 0, e = 0;
    for (const char* k : kKeys) {
        const VmValue v = get(ctx, pd, k);
        if (v == VM_EMPTY || e) continue;
        const VmValue d = newDict(ctx, 2);
        if (vmIsCode(d)) {
            e = int(d);
            break;
        }
        // The dictionary goes into the array before it is filled, so releasing the array is the
        // only clean-up needed if a later put fails.
        a->elems[at++] = d;
        VmString* s = vmNewStringFromC(ctx, k);
        e = s ? put(ctx, vmDictOf(d), "O", vmVal(s)) : E_VMerror;
        // A value that is not a dictionary still counts as a request: the entry then has O alone,
        // without D.
        if (!e && vmIsType(v, VT_DICT)) e = putKept(ctx, vmDictOf(d), "D", v);
    }
    if (e) {
        objRelease(ctx, vmVal(a));
        return VmValue(e);
    }
    return vmVal(a);
}

DistJobTicket* distJobTicketNew(VmContext* ctx) {
    auto* t = static_cast<DistJobTicket*>(memAllocZero(ctx, sizeof(DistJobTicket)));
    if (!t) return nullptr;
    // The limits start inverted so that the first page replaces all four. The other fields start
    // at zero, and first == 0 is what marks a ticket without pages.
    t->maxWidth = t->maxHeight = -2147483648.0f;
    t->minWidth = t->minHeight = 2147483648.0f;
    return t;
}

// Drops the references the ticket still holds. distWriteJobTicket clears t->ticket when it takes
// that dictionary over, so it is not released twice.
void distJobTicketFree(VmContext* ctx, DistJobTicket* t) {
    if (!t) return;
    for (VmValue* v : {&t->pageDevice, &t->media[0], &t->media[1], &t->media[2]})
        if (*v) objRelease(ctx, *v);
    if (t->ticket) objRelease(ctx, vmVal(t->ticket));
    if (t->ranges) objRelease(ctx, vmVal(t->ranges));
    memFree(ctx, t);
}

// Closes the current range: appends one entry for pages t->first to t->last to t->ranges. It
// changes neither of the two, so the caller must start the next range itself. It is refused while
// the DOM adapter is active.
int distJobTicketPage(VmContext* ctx, DistJobTicket* t, VmValue pd) {
    if (KPL::domAdapterActive(ctx)) return E_configurationerror;
    const VmValue entry = newDict(ctx, 4);
    if (vmIsCode(entry)) return int(entry);
    VmDict* d = vmDictOf(entry);
    int e = put(ctx, d, "JTF", vmInt(0));
    if (!e && get(ctx, pd, "PageSize") != VM_EMPTY) e = put(ctx, d, "MB", reals(ctx, {0, 0, t->width, t->height}));
    if (!e) e = putIfAny(ctx, d, "R", rendering(ctx, pd));
    if (!e) {
        VmArray* w = vmNewArray(ctx, 2, 8);
        if (!w) e = E_VMerror;
        else {
            // Pages count from 1 in the ticket and from 0 in W: a range of pages 3 to 5 is written
            // as [2 4].
            w->elems[0] = vmInt(t->first - 1);
            w->elems[1] = vmInt(t->last - 1);
            e = put(ctx, d, "W", vmVal(w));
        }
    }
    // The array's length is its capacity and rangeCount the number of entries in use, so readers
    // must stop at rangeCount. It grows by ten: 10 slots at the first range, 20 when the eleventh
    // arrives.
    if (!e && (!t->ranges || t->rangeCount == t->ranges->h.length)) {
        VmArray* grown = vmNewArray(ctx, (t->ranges ? t->ranges->h.length : 0) + 10, 8);
        if (!grown) e = E_VMerror;
        for (int32_t i = 0; !e && i < t->rangeCount; ++i) {
            grown->elems[i] = t->ranges->elems[i];
            // Releasing the old array drops its references to the entries, so the new array needs
            // its own first.
            objAddRef(grown->elems[i]);
        }
        if (!e) {
            if (t->ranges) objRelease(ctx, vmVal(t->ranges));
            t->ranges = grown;
        }
    }
    // The entry is not in the array yet, so it has to be released here. Storing it comes last,
    // when nothing more can fail.
    if (e) {
        objRelease(ctx, entry);
        return e;
    }
    t->ranges->elems[t->rangeCount++] = entry;
    return 0;
}

// Called for each page in turn. The first page fixes the job-wide entries, a page with equal media
// only moves t->last, and a page with other media closes the range and opens a new one. Page 0 is
// refused because first == 0 means that no page has been seen.
int distJobTicketPageDeviceOf(VmContext* ctx, DistJobTicket* t, VmValue pd, int32_t page) {
    if (page < 1) return E_rangecheck;
    if (t->first == 0) {
        if (int e = jtCopyPageSettings(ctx, t, pd)) return e;
        t->first = page;
        VmDict* ticket = vmNewDict(ctx, 4, 8);
        if (!ticket) return E_VMerror;
        if (t->ticket) objRelease(ctx, vmVal(t->ticket));
        t->ticket = ticket;
        float size[2] = {0, 0};
        // Set ahead of printLayout, because the matrix for a tumbled back side uses the width and
        // height.
        if (pair(ctx, pd, "PageSize", size)) t->width = size[0], t->height = size[1];
        int e = finishing(ctx, ticket, pd);
        if (!e) e = mediaSource(ctx, ticket, pd);
        if (!e) e = mediaUsage(ctx, ticket, pd);
        if (!e) e = printLayout(ctx, ticket, pd, t);
        if (e) return e;
    } else if (!sameMedia(ctx, t, pd)) {
        // The range must be closed before first and the stored settings change, since its entry is
        // built from first, last, width and height of the pages before this one. If pages 1 to 3
        // share media and page 4 differs, W becomes [0 2] and first becomes 4.
        if (int e = distJobTicketPage(ctx, t, pd)) return e;
        t->first = page;
        if (int e = jtCopyPageSettings(ctx, t, pd)) return e;
    }
    t->last = page;
    float size[2] = {0, 0};
    if (!pair(ctx, pd, "PageSize", size)) size[0] = size[1] = 0;
    t->width = size[0];
    t->height = size[1];
    // Width and height are tracked apart, so the limits need not match a real page: 612 by 792
    // followed by 595 by 842 gives a minimum of 595 by 792 and a maximum of 612 by 842. A page
    // without a valid PageSize counts as 0 by 0.
    if (size[0] > t->maxWidth) t->maxWidth = size[0];
    if (size[1] > t->maxHeight) t->maxHeight = size[1];
    if (size[0] < t->minWidth) t->minWidth = size[0];
    if (size[1] < t->minHeight) t->minHeight = size[1];
    return 0;
}

int distJobTicketPageDevice(VmContext* ctx, DistJobTicket* ticket, int32_t page) {
    return distJobTicketPageDeviceOf(ctx, ticket, pageDevice(ctx, ticket), page);
}

namespace {

// Every dictionary inside the value becomes an indirect object, innermost first; arrays stay direct. The
// value's reference is consumed; the result is the replacement (a reference name for a dictionary).
VmValue indirect(VmContext* ctx, DistContent* content, VmValue v, int depth) {
    // Bounds the recursion on deeply nested values. What lies deeper is left as it is, so a
    // dictionary down there stays direct.
    if (depth > 64) return v;
    if (vmIsType(v, VT_ARRAY)) {
        VmArray* a = vmArr(v);
        for (int64_t i = 0; i < a->h.length; ++i) {
            const VmValue r = indirect(ctx, content, a->elems[i], depth + 1);
            if (vmIsCode(r)) return r;
            // A plain overwrite is right here: the call used up the element's old reference and r
            // is its replacement. The container itself is changed in place.
            a->elems[i] = r;
        }
        return v;
    }
    if (!vmIsType(v, VT_DICT)) return v;
    VmDictStorage* st = vmDictOf(v)->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        // The loop runs over the raw slots of the table, so unused ones have to be skipped.
        if (k == VM_EMPTY || k == VM_NULL || k == 0) continue;
        const VmValue r = indirect(ctx, content, st->values[i], depth + 1);
        if (vmIsCode(r)) return r;
        st->values[i] = r;
    }
    DistObject* o = distNewObject(ctx, content->job);
    if (!o) return VmValue(E_VMerror);
    // By now the loop has written the nested dictionaries and put their reference names in this
    // one, so writing it gives a flat object. The new object takes over the reference to v.
    o->value = v;
    const VmValue ref = distObjectRefName(ctx, content->job, o);
    if (vmIsCode(ref)) return ref;
    if (int e = distWriteObject(ctx, content, o)) return VmValue(e);
    return ref;
}

}  // namespace

// Fills in the document's entry with Fi and P. The entry stays the caller's on failure, possibly
// with Fi already stored.
int jtMakeFileEntry(VmContext* ctx, VmDict* entry, DistContent* content, const DistJobTicket* source) {
    // Fi: one file dictionary naming this file, with the interpreter as its creator.
    const VmValue fi = newDict(ctx, 2);
    if (vmIsCode(fi)) return int(fi);
    VmArray* fa = vmNewArray(ctx, 1, 8);
    if (!fa) {
        objRelease(ctx, fi);
        return E_VMerror;
    }
    fa->elems[0] = fi;
    const VmValue product = ctx->g->systemdict ? dictGetSysName(ctx, ctx->g->systemdict, SN_product) : VM_EMPTY;
    int e = 0;
    if (vmIsType(product, VT_STRING)) e = putKept(ctx, vmDictOf(fi), "CP", product);
    if (!e) e = put(ctx, vmDictOf(fi), "Fi", nameFromCString(ctx, "This"));
    if (e) {
        objRelease(ctx, vmVal(fa));
        return e;
    }
    if (int x = put(ctx, entry, "Fi", vmVal(fa))) return x;
    // P: each page-range entry an object of its own, written at once (its dictionaries first), and
    // named by its reference.
    const int32_t count = source->ranges ? source->rangeCount : 0;
    VmArray* pages = vmNewArray(ctx, count, 8);
    if (!pages) return E_VMerror;
    for (int32_t i = 0; i < count; ++i) {
        const VmValue v = source->ranges->elems[i];
        // indirect uses up a reference, while source->ranges keeps its own, so one is added for
        // the call.
        objAddRef(v);
        const VmValue r = indirect(ctx, content, v, 1);
        if (vmIsCode(r)) {
            objRelease(ctx, vmVal(pages));
            return int(r);
        }
        pages->elems[i] = r;
    }
    return put(ctx, entry, "P", vmVal(pages));
}

// Run at the end of the job, after the last page. The parts are written before the objects that
// name them: the audit, then the contents with their dictionaries, then the ticket object. *out
// stays null unless all of it succeeds.
int distWriteJobTicket(VmContext* ctx, DistContent* content, DistJobTicket* t, DistObject** out) {
    *out = nullptr;
    DistState* s = content->job;
    // Ranges are otherwise closed only when the media change, so the last one is still open here.
    // first is not reset, so another call would append the same range again.
    if (t->first)
        if (int e = distJobTicketPage(ctx, t, pageDevice(ctx, t))) return e;
    // The audit: the time and the interpreter's product.
    DistObject* audit = distNewObject(ctx, s);
    VmDict* ad = audit ? distObjectDict(ctx, audit, 2) : nullptr;
    if (!ad) return E_VMerror;
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Local time without a zone. With a four-digit year this takes 16 characters and the
    // terminator, well within the 32 bytes.
    std::strftime(date, sizeof date, "D:%Y%m%d%H%M%S", &local);
    VmString* dt = vmNewStringFromC(ctx, date);
    int e = dt ? put(ctx, ad, "Dt", vmVal(dt)) : E_VMerror;
    const VmValue product = ctx->g->systemdict ? dictGetSysName(ctx, ctx->g->systemdict, SN_product) : VM_EMPTY;
    if (!e && vmIsType(product, VT_STRING)) e = putKept(ctx, ad, "JTM", product);
    else if (!e) e = put(ctx, ad, "JTM", vmVal(vmNewStringFromC(ctx, "(unknown)")));
    if (!e) e = distWriteObject(ctx, content, audit);
    if (e) return e;
    // The contents: the first range's entries, the document and its page ranges.
    VmDict* contents = t->ticket ? t->ticket : vmNewDict(ctx, 4, 8);
    // The reference moves to contents, which is released or used up below. Left in place, the
    // pointer would be released again by distJobTicketFree.
    t->ticket = nullptr;
    if (!contents) return E_VMerror;
    e = put(ctx, contents, "Type", nameFromCString(ctx, "JobTicketContents"));
    const VmValue ms = dictGet(ctx, contents, nameFromCString(ctx, "MS"));
    const VmValue me = get(ctx, ms, "Me");
    // The size limits are known only after the last page, so Dm is added now. It goes only into an
    // Me that the first page created.
    if (!e && vmIsType(me, VT_DICT))
        e = put(ctx, vmDictOf(me), "Dm", reals(ctx, {t->minWidth, t->minHeight, t->maxWidth, t->maxHeight}));
    const VmValue doc = e ? VmValue(E_VMerror) : newDict(ctx, 2);
    if (!e && vmIsCode(doc)) e = int(doc);
    if (!e) {
        e = jtMakeFileEntry(ctx, vmDictOf(doc), content, t);
        VmArray* da = e ? nullptr : vmNewArray(ctx, 1, 8);
        if (!e && !da) e = E_VMerror;
        if (!e) {
            // da owns doc from here, and a failed put releases both. The else branch covers only
            // failures before this point, when doc is still loose.
            da->elems[0] = doc;
            e = put(ctx, contents, "D", vmVal(da));
        } else {
            objRelease(ctx, doc);
        }
    }
    if (e) {
        objRelease(ctx, vmVal(contents));
        return e;
    }
    // Uses up contents. P already holds reference names, which pass through unchanged, so the page
    // ranges are not written twice.
    const VmValue contentsRef = indirect(ctx, content, vmVal(contents), 0);
    if (vmIsCode(contentsRef)) return int(contentsRef);
    DistObject* o = distNewObject(ctx, s);
    VmDict* od = o ? distObjectDict(ctx, o, 3) : nullptr;
    if (!od) return E_VMerror;
    VmValue v = 0;
    if (int x = vmMakeReal(ctx, 1.1f, &v)) return x;
    e = put(ctx, od, "V", v);
    VmArray* a = e ? nullptr : vmNewArray(ctx, 1, 8);
    if (!e && !a) e = E_VMerror;
    if (!e) {
        // The audit and the contents are named by reference; both were written above, so only this
        // object is left to write.
        a->elems[0] = distObjectRefName(ctx, s, audit);
        e = put(ctx, od, "A", vmVal(a));
    }
    VmArray* cn = e ? nullptr : vmNewArray(ctx, 1, 8);
    if (!e && !cn) e = E_VMerror;
    if (!e) {
        cn->elems[0] = contentsRef;
        e = put(ctx, od, "Cn", vmVal(cn));
    }
    if (!e) e = distWriteObject(ctx, content, o);
    if (e) return e;
    *out = o;
    return 0;
}
