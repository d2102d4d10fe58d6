// The page device dictionary and record, page-device parameters, media
// matching and policies, the default matrix and regions, output-device
// selection by name, and the raster-writer dispatch.
#include "pagedevice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "colourops.h"
#include "devprivate.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmpar.h"

namespace {

// Keeps a page device in two linked forms: a dictionary of keys that a job can read, and a record,
// attached to the dictionary's storage, with the parsed values the code works from. Requests are
// read key by key into the record, the page is matched against its list of media, and the sizes
// and resolution become a default matrix and device rectangles. Selecting an output device looks
// up a constructor by name, puts its dictionary and record into the graphics state and fills in
// absent keys. The raster writer calls go through a table of eight rows, picked by the integer at
// the start of the writer's handle.
VmValue sysName(VmContext* ctx, int sn) { return nameSystem(ctx, sn); }
VmValue named(VmContext* ctx, const char* s) { return nameFromCString(ctx, s); }

VmValue getKey(VmContext* ctx, VmDict* d, const char* key) { return dictGet(ctx, d, named(ctx, key)); }
// A key set to null counts as missing, so a request can fall back to the default by giving null.
bool absent(VmValue v) { return v == VM_EMPTY || v == VM_NULL || v == 0; }

int putKey(VmContext* ctx, VmDict* d, const char* key, VmValue v) { return dictPut(ctx, d, named(ctx, key), v); }

// Failure comes back as an error code inside the value, so callers test the result with vmIsCode
// before storing it.
VmValue newReal(VmContext* ctx, float f) {
    VmReal* r = vmNewReal(ctx, f);
    return r ? vmVal(r) : VmValue(E_VMerror);
}

// [a b] as reals (or integers when whole and asInt).
VmValue pairArray(VmContext* ctx, float a, float b, bool asInt) {
    // With asInt each number is rounded to the nearest integer, halves away from zero: 612.5 is
    // stored as 613.
    VmArray* arr = vmNewArray(ctx, 2, vmAllocGlobal(ctx));
    if (!arr) return VmValue(E_VMerror);
    const float v[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        if (asInt) {
            arr->elems[i] = vmInt(int32_t(std::lround(v[i])));
        } else {
            // Each real is an object of its own and can fail to allocate. The array is then given
            // back, so no caller sees a half-filled pair.
            const VmValue r = newReal(ctx, v[i]);
            if (vmIsCode(r)) {
                objRelease(ctx, vmVal(arr));
                return r;
            }
            arr->elems[i] = r;
        }
    }
    return vmVal(arr);
}

bool readPair(VmValue v, float* out) { return objArrayToFloats(v, out, 2) != 0; }

// Gives null both for a value that is not a string and for lack of memory, so a caller that must
// tell them apart checks the type first. The copy belongs to the caller, who frees it with
// memFree.
char* dupString(VmContext* ctx, VmValue s) {
    if (!vmIsType(s, VT_STRING)) return nullptr;
    VmString* str = vmStr(s);
    auto* c = static_cast<char*>(memAlloc(ctx, size_t(str->h.length) + 1));
    if (!c) return nullptr;
    std::memcpy(c, str->chars, size_t(str->h.length));
    c[str->h.length] = 0;
    return c;
}

// A string and a name with the same text, literal or executable, end as the same name value and
// can then be compared with ==. Anything else gives 0, which callers take as "no name".
VmValue internOf(VmContext* ctx, VmValue v) {
    if (vmIsType(v, VT_STRING)) return nameIntern(ctx, vmStr(v)->chars, size_t(vmStr(v)->h.length));
    if (vmIsName(vmLiteral(v))) return vmLiteral(v);
    return 0;
}

// Atomic, so that two contexts selecting devices at once get different serials. The increment
// comes first, so the first serial handed out is 1.
std::atomic<int32_t> gDeviceSerial{0};

constexpr int kMaxOutputDevices = 48;
// The name doubles as a pattern when a device is looked up, and its 32 bytes include the
// terminating zero.
struct OutputDeviceEntry {
    char name[32];
    OutputDeviceCtor ctor;
};
// These names are known from the start but have no constructor. Until pageRegisterOutputDevice
// supplies one, selecting such a name is refused with a configuration error. Lookup takes the
// first entry that matches, so order counts once a name holds wildcards.
OutputDeviceEntry gOutputDevices[kMaxOutputDevices] = {
    {"newfiledn", nullptr}, {"filepage", nullptr}, {"fileband", nullptr}, {"filebanddirect", nullptr},
    {"filepageseparation", nullptr}, {"filebandseparation", nullptr}, {"filebandseparationaa", nullptr},
    {"antialiased", nullptr}, {"dither", nullptr}, {"dist", nullptr}, {"xlat", nullptr}, {"xlatsep", nullptr},
    {"domdv", nullptr},
};
// Must equal the number of names listed in the table above; the next registration goes into this
// slot.
int gOutputDeviceCount = 13;
// Guards the table and its count together; both are read and written under it.
std::mutex gOutputDeviceLock;

// A null procedure is a valid entry: the raster writer functions then use their own plain
// handling.
RasterWriterProcs gWriters[8] = {};

}  // namespace

// --- Records --------------------------------------------------------------------------------

PageDeviceRecord* pageRecordOf(VmValue dict) {
    // The cast back to the record relies on its object header being the first member, as
    // pageNewDevice attaches the address of that header. Null means that the value is no
    // dictionary or has no page device record.
    if (!vmIsType(dict, VT_DICT)) return nullptr;
    VmObject* a = vmDictOf(dict)->storage->attached;
    return a && a->type == VT_OUTDEVICE ? reinterpret_cast<PageDeviceRecord*>(a) : nullptr;
}

// The separations, separationOrder, defaultClip and pagePath pointers are not released here,
// because they point into blocks and paths that other fields own.
void pageRecordDestroy(VmContext* ctx, VmObject* o) {
    auto* r = reinterpret_cast<PageDeviceRecord*>(o);
    // Without the flag the media list belongs to someone else and must outlive the record.
    if (r->pageFlags & PDF_MEDIA_OWNED) memFree(ctx, r->media);
    memFree(ctx, r->mediaColor);
    memFree(ctx, r->mediaType);
    memFree(ctx, r->mediaClass);
    // One block holds both colorant lists, so this single release ends separations and
    // separationOrder alike.
    memFree(ctx, r->ownedNames);
    memFree(ctx, r->signatureMatrices);
    if (r->imageablePath) pathRelease(ctx, r->imageablePath);
    if (r->pageClipPath) pathRelease(ctx, r->pageClipPath);
    for (VmValue v : r->defaultSpace)
        if (vmIsHeap(v)) objRelease(ctx, v);
    memFree(ctx, r);
}

namespace {

// The record starts zero-filled with one reference, which belongs to the caller. Only fields whose
// neutral value is not zero are set here, so a new field of that kind needs a line too.
PageDeviceRecord* newRecord(VmContext* ctx) {
    auto* r = static_cast<PageDeviceRecord*>(memAllocZero(ctx, sizeof(PageDeviceRecord)));
    if (!r) return nullptr;
    r->h.refs = 1;
    r->h.attrs = A_READ;
    r->h.type = VT_OUTDEVICE;
    // Zero can be a real position key, so "no position" needs a value of its own. In the same way
    // -1 stands for no leading edge, as 0 to 3 are edges.
    r->mediaPosition = kNoMediaPosition;
    r->leadingEdge = -1;
    r->maxSeparations = 250;
    r->copies = 1;
    // A zero-filled matrix would collapse each point onto the origin, so the five matrices are
    // made identities.
    gsMatrixIdentity(r->baseMatrix);
    gsMatrixIdentity(r->defaultMatrix);
    gsMatrixIdentity(r->installMatrix);
    gsMatrixIdentity(r->deviceScale);
    gsMatrixIdentity(r->baseTransform);
    // defaultSpace and defaultSpaceFamily run in parallel: the same index is gray, RGB and CMYK in
    // both.
    r->defaultSpace[0] = sysName(ctx, SN_DeviceGray);
    r->defaultSpace[1] = sysName(ctx, SN_DeviceRGB);
    r->defaultSpace[2] = sysName(ctx, SN_DeviceCMYK);
    r->defaultSpaceFamily[0] = FAM_GRAY;
    r->defaultSpaceFamily[1] = FAM_RGB;
    r->defaultSpaceFamily[2] = FAM_CMYK;
    return r;
}

// Models are bits: 1 RGB, 2 gray, 4 CMYK, 16 DeviceN. CMYK is preferred, then RGB, gray and
// DeviceN, so a device offering 1 and 2 (value 3) starts as RGB. An empty set falls back to gray.
uint8_t firstModel(uint8_t models) {
    if (models & 4) return 4;
    if (models & 1) return 1;
    if (models & 2) return 2;
    if (models & 16) return 16;
    return 2;
}

// Process colorant names of a model (separating: Black first for CMYK).
int processNames(int model, bool separating, int* out) {
    // Fills out with system name numbers and returns how many; the caller provides room for four.
    // DeviceN has no process colorants and gives 0, so its order is made of the separation names
    // alone.
    switch (model) {
    case 1: out[0] = SN_Red; out[1] = SN_Green; out[2] = SN_Blue; return 3;
    case 2: out[0] = SN_Gray; return 1;
    case 4:
    case 8:
        if (separating) {
            out[0] = SN_Black; out[1] = SN_Cyan; out[2] = SN_Magenta; out[3] = SN_Yellow;
        } else {
            out[0] = SN_Cyan; out[1] = SN_Magenta; out[2] = SN_Yellow; out[3] = SN_Black;
        }
        return 4;
    default: return 0;
    }
}

}  // namespace

// Builds a dictionary with a record attached and a single medium of the page's own size. The
// dictionary holds no keys yet; pageFillDeviceDefaults adds them once the device is selected. The
// result is the dictionary or an error code.
VmValue pageNewDevice(VmContext* ctx, float width, float height, float xres, float yres, uint8_t composite,
                      uint8_t separations) {
    VmDict* d = vmNewDict(ctx, 40, vmAllocGlobal(ctx));
    if (!d) return VmValue(E_VMerror);
    PageDeviceRecord* r = newRecord(ctx);
    auto* m = static_cast<PageMedium*>(memAllocZero(ctx, sizeof(PageMedium)));
    // Both allocations are tested together so that one exit gives back whatever was obtained, the
    // dictionary included.
    if (!r || !m) {
        memFree(ctx, r);
        memFree(ctx, m);
        objRelease(ctx, vmVal(d));
        return VmValue(E_VMerror);
    }
    m->width = width;
    m->height = height;
    // Position, rank and weight stay 0 from the zero fill; the leading edge needs -1 because 0
    // would name an edge.
    m->leadingEdge = -1;
    r->media = m;
    r->mediaCount = 1;
    r->pageFlags = PDF_OUTPUT_PAGE | PDF_MEDIA_OWNED | PDF_INPUT_KNOWN;
    r->xres = xres;
    r->yres = yres;
    r->pageSize[0] = r->requestedSize[0] = width;
    r->pageSize[1] = r->requestedSize[1] = height;
    r->compositeModels = composite;
    r->separationModels = separations;
    // Composite models decide when there are any: composite 0 with separations 4 starts as CMYK,
    // composite 2 with separations 4 as gray.
    r->chosenModel = firstModel(composite ? composite : separations);
    r->processModel = r->chosenModel;
    r->blendModel = r->chosenModel;
    // No reference is added: the one from newRecord passes to the dictionary's storage.
    d->storage->attached = &r->h;
    return vmVal(d);
}

// --- Reading the request --------------------------------------------------------------------------

int pageReadMediaRequest(VmContext* ctx, VmDict* d, PageDeviceRecord* r) {
    // Reads the media keys of a request into the record, with an absent key resetting its field
    // instead of keeping the old value. An error returns at once, with the fields read before it
    // already changed.
    VmValue v = getKey(ctx, d, "ManualFeed");
    if (!absent(v) && !vmIsBool(v)) return E_typecheck;
    // The bit is cleared before it is set, so an absent or null key switches off what an earlier
    // request switched on.
    r->pageFlags = (r->pageFlags & ~PDF_MANUAL_FEED) | (v == VM_TRUE ? uint32_t(PDF_MANUAL_FEED) : 0u);
    v = getKey(ctx, d, "DeferredMediaSelection");
    if (!absent(v) && !vmIsBool(v)) return E_typecheck;
    r->pageFlags = (r->pageFlags & ~PDF_DEFERRED) | (v == VM_TRUE ? uint32_t(PDF_DEFERRED) : 0u);
    v = getKey(ctx, d, "MediaPosition");
    if (!absent(v) && !vmIsInt(v)) return E_typecheck;
    r->mediaPosition = absent(v) ? kNoMediaPosition : vmIntOf(v);
    v = getKey(ctx, d, "Orientation");
    if (!absent(v) && !vmIsInt(v)) return E_typecheck;
    // Counts quarter turns, so only 0 to 3 are accepted; an absent key means no turn.
    const int32_t o = absent(v) ? 0 : vmIntOf(v);
    if (o < 0 || o > 3) return E_rangecheck;
    r->orientation = uint8_t(o);
    v = getKey(ctx, d, "PageSize");
    float ps[2];
    if (!vmIsType(v, VT_ARRAY) || !readPair(v, ps)) return E_typecheck;
    // Written as "not greater than zero" so that a NaN is refused along with zero and negative
    // sizes.
    if (!(ps[0] > 0) || !(ps[1] > 0)) return E_rangecheck;
    r->requestedSize[0] = ps[0];
    r->requestedSize[1] = ps[1];
    // On a roll the page is laid out as it will be turned. With an offset of 1 and orientation 0,
    // a request for 612 by 792 gives a pageSize of 792 by 612, while requestedSize keeps 612 by
    // 792. Later code compares the two.
    const bool swap = (r->pageFlags & PDF_ROLL_FED) && ((r->orientationOffset + o) & 1);
    r->pageSize[0] = swap ? ps[1] : ps[0];
    r->pageSize[1] = swap ? ps[0] : ps[1];
    v = getKey(ctx, d, "ImagingBBox");
    // Cleared before the numbers are read straight into the record, so that a box that fails to
    // convert is not taken for a valid one.
    r->hasImagingBBox = 0;
    if (!absent(v)) {
        if (!objArrayToFloats(v, r->imagingBBox, 4)) return E_typecheck;
        r->hasImagingBBox = 1;
    }
    char** fields[3] = {&r->mediaColor, &r->mediaType, &r->mediaClass};
    static const char* const keys[3] = {"MediaColor", "MediaType", "MediaClass"};
    for (int i = 0; i < 3; ++i) {
        v = getKey(ctx, d, keys[i]);
        if (!absent(v) && !vmIsType(v, VT_STRING)) return E_typecheck;
        // The old copy goes and the field becomes null before the new copy is made; if memory runs
        // out, the record holds null and not a freed pointer.
        memFree(ctx, *fields[i]);
        *fields[i] = nullptr;
        if (!absent(v) && !(*fields[i] = dupString(ctx, v))) return E_VMerror;
    }
    v = getKey(ctx, d, "MediaWeight");
    if (!absent(v) && !vmIsNumber(v)) return E_typecheck;
    r->mediaWeight = absent(v) ? 0 : objToFloat(v);
    v = getKey(ctx, d, "LeadingEdge");
    // Any integer is folded into 0 to 3, so 5 becomes 1. A value of another type counts as no edge
    // asked for.
    r->leadingEdge = vmIsInt(v) ? int8_t(vmIntOf(v) & 3) : -1;
    // Has to come last: in signature mode it replaces the page sizes set above with those of the
    // sheet, and keeps the page's own size aside.
    return pageReadSignature(ctx, d, r);
}

// Sets the record up for placing several pages on one sheet. All earlier signature state is
// dropped first, so a request without Signature, or one that fails, leaves the mode off.
int pageReadSignature(VmContext* ctx, VmDict* d, PageDeviceRecord* r) {
    r->pageFlags &= ~(PDF_SIGNATURE | PDF_JOG);
    memFree(ctx, r->signatureMatrices);
    r->signatureMatrices = nullptr;
    r->signatureCount = r->signaturePosition = 0;
    if (getKey(ctx, d, "Signature") != VM_TRUE) return 0;
    const VmValue details = getKey(ctx, d, "SignatureDetails");
    if (!vmIsType(details, VT_DICT)) return E_typecheck;
    VmDict* sd = vmDictOf(details);
    const VmValue type = getKey(ctx, sd, "Type");
    if (!vmIsInt(type)) return E_typecheck;
    // Only type 99, the one that brings its own sheet size and matrices, is accepted.
    if (vmIntOf(type) != 99) return E_rangecheck;
    float size[2];
    const VmValue ms = getKey(ctx, sd, "MediaSize");
    if (!vmIsType(ms, VT_ARRAY) || !readPair(ms, size)) return E_typecheck;
    if (!(size[0] > 0) || !(size[1] > 0)) return E_rangecheck;
    const VmValue list = getKey(ctx, sd, "Matrices");
    if (!vmIsType(list, VT_ARRAY)) return E_typecheck;
    const int64_t n = vmObj(list)->length;
    if (n <= 0) return E_rangecheck;
    // One matrix per page of the sheet: a document cannot ask for more than this.
    if (n > 4096) return E_limitcheck;
    // The matrices are gathered in a block of their own and handed to the record only when all
    // have converted. A bad one therefore costs just this block and leaves the page sizes
    // untouched.
    auto* m = static_cast<float(*)[6]>(memAlloc(ctx, sizeof(float[6]) * size_t(n)));
    if (!m) return E_VMerror;
    for (int64_t i = 0; i < n; ++i) {
        if (!objArrayToFloats(objArrayGet(vmArr(list), i), m[i], 6)) {
            memFree(ctx, m);
            return E_typecheck;
        }
    }
    // The page's size must be saved before the next lines overwrite it with the sheet's. For a 612
    // by 792 page on a 1224 by 792 sheet, signaturePage holds 612 by 792, and both pageSize and
    // requestedSize become 1224 by 792.
    r->signaturePage[0] = r->requestedSize[0];
    r->signaturePage[1] = r->requestedSize[1];
    r->pageSize[0] = r->requestedSize[0] = size[0];
    r->pageSize[1] = r->requestedSize[1] = size[1];
    r->signatureMatrices = m;
    r->signatureCount = int32_t(n);
    r->signaturePosition = 0;
    r->pageFlags |= PDF_SIGNATURE;
    if (getKey(ctx, d, "Jog") == VM_TRUE) r->pageFlags |= PDF_JOG;
    return 0;
}

// Turns InputAttributes into an array of media. Integer keys are positions and other keys, such as
// Priority, are passed over. The new list is finished before the old one is freed, so an error
// leaves the record's list as it was.
int pageBuildMediaList(VmContext* ctx, VmDict* ia, PageDeviceRecord* r) {
    VmDictStorage* st = ia->storage;
    int count = 0;
    for (uint32_t i = 0; i < st->capacity; ++i)
        if (vmIsInt(st->keys[i])) ++count;
    // A device with no input position at all cannot be matched against, so an empty dictionary is
    // an error and not an empty list.
    if (count == 0) return E_configurationerror;
    auto* media = static_cast<PageMedium*>(memAllocZero(ctx, sizeof(PageMedium) * size_t(count)));
    if (!media) return E_VMerror;
    int n = 0;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        if (!vmIsInt(st->keys[i])) continue;
        const VmValue e = st->values[i];
        PageMedium& m = media[n];
        // A single entry that is not a dictionary, null included, rejects the whole list.
        if (!vmIsType(e, VT_DICT)) {
            memFree(ctx, media);
            return E_configurationerror;
        }
        VmDict* ed = vmDictOf(e);
        float ps[2];
        if (!readPair(getKey(ctx, ed, "PageSize"), ps)) {
            memFree(ctx, media);
            return E_typecheck;
        }
        m.position = vmIntOf(st->keys[i]);
        m.width = ps[0];
        m.height = ps[1];
        m.leadingEdge = -1;
        const VmValue w = getKey(ctx, ed, "MediaWeight");
        // A missing weight stays 0, which pageMatchMedia reads as "no weight given".
        if (vmIsNumber(w)) m.weight = objToFloat(w);
        // Interned so that the medium holds a name, whose text pageMatchMedia compares with the
        // request. An attribute that is missing stays 0.
        m.colour = internOf(ctx, getKey(ctx, ed, "MediaColor"));
        m.type = internOf(ctx, getKey(ctx, ed, "MediaType"));
        m.mediaClass = internOf(ctx, getKey(ctx, ed, "MediaClass"));
        const VmValue ins = getKey(ctx, ed, "InsertSheet");
        m.insertSheet = ins == VM_TRUE;
        const VmValue le = getKey(ctx, ed, "LeadingEdge");
        if (vmIsInt(le)) m.leadingEdge = int8_t(vmIntOf(le) & 3);
        m.matchAll = getKey(ctx, ed, "MatchAll") == VM_TRUE;
        ++n;
    }
    // Sort by position so that list order is stable whatever the hashing.
    for (int a = 1; a < n; ++a)
        for (int b = a; b > 0 && media[b - 1].position > media[b].position; --b) std::swap(media[b - 1], media[b]);
    // Ranks count from 1 and 0 means unranked. Priority [2 0] gives position 2 rank 1 and position
    // 0 rank 2. A position listed twice keeps its first rank, and entries that are not integers or
    // name no medium are skipped.
    const VmValue pri = dictGet(ctx, ia, named(ctx, "Priority"));
    if (vmIsType(pri, VT_ARRAY))
        for (int i = 0; i < vmArr(pri)->h.length; ++i) {
            const VmValue p = objArrayGet(vmArr(pri), i);
            for (int k = 0; k < n; ++k)
                if (vmIsInt(p) && media[k].position == vmIntOf(p) && !media[k].rank) media[k].rank = i + 1;
        }
    // The previous list is freed only if the record owned it; the flag set below makes the new one
    // owned in any case.
    if (r->pageFlags & PDF_MEDIA_OWNED) memFree(ctx, r->media);
    r->media = media;
    r->mediaCount = n;
    r->pageFlags |= PDF_MEDIA_OWNED;
    return 0;
}

// Looks for a medium for the page and returns 0 when one is found, 1 when none has the right size,
// or else the mismatch bits of the nearest candidate. The bits are 0x02 colour, 0x04 type, 0x08
// class, 0x10 weight, 0x20 insert sheet and 0x40 leading edge. Those set in ignore are overlooked.
int pageMatchMedia(PageDeviceRecord* r, uint32_t ignore) {
    // 0x7E covers all six attribute bits, so with deferred selection just the size and an explicit
    // position still count.
    if (r->pageFlags & PDF_DEFERRED) ignore = 0x7E;
    const bool roll = (r->pageFlags & PDF_ROLL_FED) != 0;
    float w = r->pageSize[0], h = r->pageSize[1];
    // In points. Sheets get 5, so a request for 595 by 842 takes a medium of 595.3 by 841.9, while
    // 612 by 792 does not, being 17 off in width. A roll is held to 0.1.
    const float tol = roll ? 0.1f : 5.0f;
    // A given leading edge fixes how the page lies: an odd one swaps the sides here, and no second
    // try at a right angle follows. Without one, both ways are tried.
    if (!roll && r->leadingEdge >= 0 && (r->leadingEdge & 1)) std::swap(w, h);
    const bool rotation = !roll && r->leadingEdge < 0;
    const bool larger = (r->pageFlags & PDF_LARGER_MEDIUM) != 0;
    auto fits = [&](float a, float b, const PageMedium& m) {
        // Works one way only: the medium may be larger by any amount, but the page may exceed it
        // by no more than the tolerance.
        if (larger) return a - m.width <= tol && b - m.height <= tol;
        return std::fabs(a - m.width) <= tol && std::fabs(b - m.height) <= tol;
    };
    int chosen = -1, chosenRotated = 0;
    uint32_t bestScore = 0xFFFFFFFFu;
    bool anySize = false;
    for (int i = 0; i < r->mediaCount; ++i) {
        const PageMedium& m = r->media[i];
        // With a position asked for, other media are passed over before anySize is set, so an
        // unknown position is reported as a size failure.
        if (r->mediaPosition != kNoMediaPosition && m.position != r->mediaPosition) continue;
        int rotated = 0;
        if (!fits(w, h, m)) {
            if (rotation && fits(h, w, m)) rotated = 1;
            else continue;
        }
        anySize = true;
        uint32_t bits = 0;
        int count = 0;
        auto mismatch = [&](uint32_t bit) {
            if (ignore & bit) return;
            bits |= bit;
            ++count;
        };
        const char* req[3] = {r->mediaColor, r->mediaType, r->mediaClass};
        const VmValue have[3] = {m.colour, m.type, m.mediaClass};
        for (int k = 0; k < 3; ++k) {
            // Gives 0x02, 0x04 and 0x08 in turn, in step with the order of the req and have
            // arrays.
            const uint32_t bit = 0x2u << k;
            if (req[k]) {
                // A medium that lacks the attribute does not satisfy a request for it. Lengths are
                // compared first, so "Plain" does not match "PlainPaper".
                const bool same = have[k] && nameLength(have[k]) == std::strlen(req[k]) &&
                                  std::memcmp(nameText(have[k]), req[k], std::strlen(req[k])) == 0;
                if (!same) mismatch(bit);
            } else if (m.matchAll && have[k]) {
                // A matchAll medium has to be asked for by everything it is: an attribute the
                // request leaves open counts against it.
                mismatch(bit);
            }
        }
        if (r->mediaWeight != 0 ? std::fabs(r->mediaWeight - m.weight) > 0.1f : (m.matchAll && m.weight != 0))
            mismatch(0x10);
        if (r->insertSheet != m.insertSheet && (r->insertSheet || m.matchAll)) mismatch(0x20);
        if (!roll && (r->leadingEdge >= 0 ? r->leadingEdge != m.leadingEdge : (m.matchAll && m.leadingEdge >= 0)))
            mismatch(0x40);
        // Packed so that a plain comparison ranks candidates by number of mismatches, then by
        // which bits they are, then by turn. Type alone gives (4 | 1 << 10) << 2 = 4112; colour
        // and type give (6 | 2 << 10) << 2 = 8216, which is worse.
        const uint32_t score = (((bits | (uint32_t(count) << 10)) << 2) | uint32_t((r->orientation + rotated) & 3));
        if (bits) {
            if (score < bestScore) bestScore = score;
            continue;
        }
        const PageMedium* c = chosen >= 0 ? &r->media[chosen] : nullptr;
        // Among full matches the first is kept until a better one comes. A ranked medium beats an
        // unranked one and a lower rank a higher. One that needs no turn also displaces a turned
        // one, even of lower rank number, unless that one is ranked and the newcomer is not.
        if (!c || (m.rank && (!c->rank || m.rank < c->rank)) || (!rotated && chosenRotated && !(c->rank && !m.rank))) {
            chosen = i;
            chosenRotated = rotated;
        }
    }
    if (chosen >= 0) {
        const PageMedium& m = r->media[chosen];
        // Written back so that mediumInUse can later find the chosen medium by its position.
        r->mediaPosition = m.position;
        // The medium as it lies: a page matched across it is turned onto it
        // by the default matrix.
        if (!roll) {
            r->pageSize[0] = m.width;
            r->pageSize[1] = m.height;
        }
        return 0;
    }
    if (!anySize) return 1;
    // Undoes the packing: 4112 >> 2 is 1028, and its low seven bits are 4, the type bit. The count
    // sits from bit 10 upwards and is masked off.
    return int((bestScore >> 2) & 0x7F);
}

// Used to settle for the medium closest in area when an exact match is not needed. It returns
// false and leaves the record unchanged if no medium qualifies.
bool pageChooseNearestMedium(PageDeviceRecord* r, int32_t policy) {
    const float w = r->pageSize[0], h = r->pageSize[1];
    const double area = double(w) * h;
    const bool rotation = !(r->pageFlags & PDF_ROLL_FED) && r->leadingEdge < 0;
    // 6 tries 6 then 5, 4 tries 4 then 3; the larger-only rounds first.
    for (int32_t p = policy;; --p) {
        int best = -1;
        bool bestRotated = false;
        double bestDiff = 0;
        for (int i = 0; i < r->mediaCount; ++i) {
            const PageMedium& m = r->media[i];
            // A medium of its own resolution is for its own jobs only.
            if (m.resolution[0] != 0 || m.resolution[1] != 0) continue;
            // When one is wider than tall and the other is not, the medium is compared as if
            // turned, provided a turn is allowed.
            const bool rotated = rotation && (m.width > m.height) != (w > h);
            const float mw = rotated ? m.height : m.width, mh = rotated ? m.width : m.height;
            // Policies 4 and 6 first insist that the medium covers the page. For 612 by 792 that
            // rules out 595 by 842 but not 612 by 1008.
            if ((p == 4 || p == 6) && !(mw >= w && mh >= h)) continue;
            // For a page of 612 by 792, area 484704, a medium of 595 by 842 differs by 16286 and
            // one of 612 by 1008 by 132192, so the first wins when both are admitted. On a tie the
            // one that needs no turn is preferred.
            const double diff = std::fabs(double(m.width) * m.height - area);
            if (best < 0 || diff < bestDiff || (diff == bestDiff && bestRotated && !rotated)) {
                best = i;
                bestRotated = rotated;
                bestDiff = diff;
            }
        }
        if (best >= 0) {
            const PageMedium& m = r->media[best];
            // Stored the way the page lies, so a turned medium has its sides swapped here;
            // pageMatchMedia stores them as the medium lies.
            r->pageSize[0] = bestRotated ? m.height : m.width;
            r->pageSize[1] = bestRotated ? m.width : m.height;
            r->mediaPosition = m.position;
            return true;
        }
        // Lets 6 go on to 5 and 4 to 3. From any other policy the search stops after one round,
        // which also ends the loop.
        if (p - 1 != 5 && p - 1 != 3) return false;
    }
}

namespace {

// Keys listed here are left out by pageDeviceSpecificKeys. The length is compared as well as the
// bytes, so a longer key that starts with a listed one does not count.
bool isStandardKey(const char* k, size_t n) {
    static const char* const keys[] = {
        "Policies", "Install", "BeginPage", "EndPage", "OutputType", "OutputAttributes", "OutputDevice",
        "PageDeviceName", "NumCopies", "ImagingBBox", "Margins", "PageOffset", "InputAttributes", "MediaType",
        "MediaWeight", "MediaColor", "PageSize", "Orientation", "OutputPage", "MirrorPrint", "NegativePrint",
        "ManualFeed", "Separations", "ProcessColorModel", "SeparationColorNames", "SeparationOrder", "FirstSide",
        "ImageShift", "Signature", "SignatureDetails", "MediaPosition", "LeadingEdge", "InsertSheet", "MediaClass",
        "RollFedMedia", "MaxSeparations", "UseCIEColor", "DeferredMediaSelection"};
    for (const char* s : keys)
        if (std::strlen(s) == n && std::memcmp(s, k, n) == 0) return true;
    return false;
}

// Translates a colour space name into the model bit used by compositeModels and separationModels.
// -1 covers values that are no name or string as well as unknown names.
int modelOfName(VmContext* ctx, VmValue v) {
    const VmValue n = internOf(ctx, v);
    if (!n) return -1;
    switch (nameSystemIndex(ctx, n)) {
    case SN_DeviceRGB: return 1;
    case SN_DeviceGray: return 2;
    case SN_DeviceCMYK: return 4;
    case SN_DeviceN: return 16;
    default: return -1;
    }
}

// Records the offending key and value and returns the error code, so that a check can report and
// leave in one statement.
int setErrorInfo(VmContext* ctx, const char* key, VmValue value) {
    vmSetErrorInfo(ctx, named(ctx, key), value);
    return E_configurationerror;
}

// The null-terminated colorant lists of the record.
int setColorantLists(VmContext* ctx, PageDeviceRecord* r, const VmValue* seps, int nsep, const VmValue* order, int nord) {
    // Both lists share one zero-filled block, and the two spare slots end each list. With 2
    // separations and 6 names in the order the block has 10 slots: slot 2 ends the first list, the
    // second starts at slot 3 and slot 9 ends it.
    auto* block = static_cast<VmValue*>(memAllocZero(ctx, sizeof(VmValue) * size_t(nsep + nord + 2)));
    if (!block) return E_VMerror;
    std::memcpy(block, seps, sizeof(VmValue) * size_t(nsep));
    std::memcpy(block + nsep + 1, order, sizeof(VmValue) * size_t(nord));
    // The old block is freed once the new one is filled, so a failed allocation leaves the
    // record's lists intact.
    memFree(ctx, r->ownedNames);
    r->ownedNames = block;
    r->separations = block;
    r->separationOrder = block + nsep + 1;
    return 0;
}

}  // namespace

// Reads output, margin and colour keys into the record and writes several defaults back into the
// dictionary, so that it shows the values in use. The colour model must be settled before the
// separation names, and those before the order that refers to them.
int pageReadOutputParams(VmContext* ctx, VmDict* d, PageDeviceRecord* r) {
    // Handles one boolean key: a wrong type is an error, an absent key takes def, and writeBack
    // decides whether that default is also stored in the dictionary.
    auto flagKey = [&](const char* key, uint32_t bit, bool def, bool writeBack) -> int {
        VmValue v = getKey(ctx, d, key);
        if (!absent(v) && !vmIsBool(v)) return E_typecheck;
        const bool on = absent(v) ? def : v == VM_TRUE;
        r->pageFlags = (r->pageFlags & ~bit) | (on ? bit : 0);
        if (absent(v) && writeBack) return putKey(ctx, d, key, vmBool(def));
        return 0;
    };
    if (int e = flagKey("OutputPage", PDF_OUTPUT_PAGE, true, false)) return e;
    if (int e = flagKey("MirrorPrint", PDF_MIRROR, false, true)) return e;
    if (int e = flagKey("NegativePrint", PDF_NEGATIVE, false, true)) return e;
    VmValue v = getKey(ctx, d, "Duplex");
    if (!absent(v) && !vmIsBool(v)) return E_typecheck;
    const bool knows = (r->pageFlags & PDF_KNOWS_DUPLEX) != 0;
    r->pageFlags &= ~(PDF_DUPLEX | PDF_TUMBLE);
    // On a device that does not know duplex, a true value is ignored without an error. When duplex
    // is on, the sheet starts with its first side.
    if (v == VM_TRUE && knows) r->pageFlags |= PDF_DUPLEX | PDF_FIRST_SIDE;
    v = getKey(ctx, d, "Tumble");
    if (!absent(v) && !vmIsBool(v)) return E_typecheck;
    if (v == VM_TRUE && knows) r->pageFlags |= PDF_TUMBLE;
    if (absent(v) && knows)
        if (int e = putKey(ctx, d, "Tumble", VM_FALSE)) return e;
    float* pairs[3] = {r->margins, r->imageShift, r->pageOffset};
    static const char* const pairKeys[3] = {"Margins", "ImageShift", "PageOffset"};
    for (int i = 0; i < 3; ++i) {
        v = getKey(ctx, d, pairKeys[i]);
        // Zeroed before the key is looked at, so that an absent key removes an earlier shift.
        pairs[i][0] = pairs[i][1] = 0;
        if (absent(v)) {
            // Of the three pairs only PageOffset is written back when absent.
            if (i == 2) {
                const VmValue a = pairArray(ctx, 0, 0, true);
                if (vmIsCode(a)) return int(a);
                if (int e = putKey(ctx, d, "PageOffset", a)) return e;
            }
            continue;
        }
        if (!readPair(v, pairs[i])) return E_typecheck;
    }
    // Colour model and separations.
    v = getKey(ctx, d, "ProcessColorModel");
    // An absent key keeps the model the device already uses; a record without one falls back to
    // the preferred composite model.
    int model = r->chosenModel ? r->chosenModel : firstModel(r->compositeModels);
    if (!absent(v)) {
        model = modelOfName(ctx, v);
        if (model < 0) return E_typecheck;
    }
    v = getKey(ctx, d, "Separations");
    if (!absent(v) && !vmIsBool(v)) return E_typecheck;
    // Model 8 also serves a request for CMYK, so it counts as an offer of 4.
    const auto offers = [&](uint8_t models, int m) { return (models & m) || (m == 4 && (models & 8)); };
    bool separating;
    if (absent(v)) {
        // Left open by the request, separation is turned on exactly when the device can separate
        // the model, and the decision is stored in the dictionary.
        separating = offers(r->separationModels, model);
        if (int e = putKey(ctx, d, "Separations", vmBool(separating))) return e;
    } else {
        separating = v == VM_TRUE;
        // Asking for separations from a device with no separation model, or for composite from one
        // with no composite model, is refused whatever the colour model is.
        if (separating ? !r->separationModels : !r->compositeModels) return setErrorInfo(ctx, "Separations", v);
    }
    const uint8_t available = separating ? r->separationModels : r->compositeModels;
    // Two substitutions come before refusal: CMYK becomes model 8 when the device has that
    // instead, and a composite device offering gray alone renders any requested model as gray.
    if (!(available & model)) {
        if (model == 4 && (available & 8)) model = 8;
        else if (!separating && available == 2) model = 2;
        else return setErrorInfo(ctx, "ProcessColorModel", getKey(ctx, d, "ProcessColorModel"));
    }
    // chosenModel is the plain model, while processModel adds 16 for separated output: CMYK gives
    // 4 and 20.
    r->chosenModel = uint8_t(model);
    r->processModel = uint8_t(model | (separating ? 16 : 0));
    r->colourModel = uint8_t(model);  // what the colour converter and the transparency devices render into
    // Overprint mode 1 concerns CMYK components: it counts on a device of process inks only.
    r->overprintFlags = uint8_t((r->overprintFlags & ~4u) | (model != 1 && model != 2 ? 4u : 0u));
    r->pageFlags = (r->pageFlags & ~PDF_SEPARATIONS) | (separating ? uint32_t(PDF_SEPARATIONS) : 0u);
    VmValue seps[64];
    int nsep = 0;
    v = getKey(ctx, d, "SeparationColorNames");
    if (!absent(v)) {
        if (!vmIsType(v, VT_ARRAY)) return setErrorInfo(ctx, "SeparationColorNames", v);
        for (int i = 0; i < vmArr(v)->h.length && nsep < 63; ++i) {
            const VmValue n = internOf(ctx, objArrayGet(vmArr(v), i));
            if (!n) return setErrorInfo(ctx, "SeparationColorNames", v);
            // Names are checked even if they will not be used. They are kept for DeviceN or for a
            // device that honours them; otherwise the list stays empty without an error.
            if (model == 16 || (r->pageFlags & PDF_SEP_NAMES_HONOURED)) seps[nsep++] = n;
        }
    } else {
        VmArray* empty = vmNewArray(ctx, 0, vmAllocGlobal(ctx));
        if (!empty) return E_VMerror;
        if (int e = putKey(ctx, d, "SeparationColorNames", vmVal(empty))) return e;
    }
    int proc[4];
    const int nproc = processNames(model, separating, proc);
    VmValue order[80];
    int nord = 0;
    v = getKey(ctx, d, "SeparationOrder");
    // An order from the request counts only on a device that honours it. In all other cases the
    // default order, process colorants followed by separation names, is built and stored over
    // whatever the key held.
    if (!absent(v) && (r->pageFlags & PDF_SEP_ORDER_HONOURED)) {
        if (!vmIsType(v, VT_ARRAY)) return setErrorInfo(ctx, "SeparationOrder", v);
        for (int i = 0; i < vmArr(v)->h.length && nord < 79; ++i) {
            const VmValue n = internOf(ctx, objArrayGet(vmArr(v), i));
            if (!n) return setErrorInfo(ctx, "SeparationOrder", v);
            bool known = false;
            for (int k = 0; k < nproc; ++k) known = known || n == sysName(ctx, proc[k]);
            for (int k = 0; k < nsep; ++k) known = known || n == seps[k];
            // The same colorant twice would mean two planes of one name, so a repeat is an error
            // for composite output too.
            for (int k = 0; k < nord; ++k)
                if (order[k] == n) return setErrorInfo(ctx, "SeparationOrder", v);
            // When separating, each name in the order must be a process colorant or a listed
            // separation name; composite output accepts others.
            if (separating && !known) return setErrorInfo(ctx, "SeparationOrder", v);
            order[nord++] = n;
        }
    } else {
        for (int k = 0; k < nproc; ++k) order[nord++] = sysName(ctx, proc[k]);
        for (int k = 0; k < nsep && nord < 79; ++k) order[nord++] = seps[k];
        VmArray* a = vmNewArray(ctx, nord, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        for (int k = 0; k < nord; ++k) a->elems[k] = order[k];
        if (int e = putKey(ctx, d, "SeparationOrder", vmVal(a))) return e;
    }
    if (int e = setColorantLists(ctx, r, seps, nsep, order, nord)) return e;
    // A device that has fixed its blending model keeps it when the output model changes.
    if (!r->blendFixed) r->blendModel = r->chosenModel;
    v = getKey(ctx, d, "UseCIEColor");
    r->pageFlags = (r->pageFlags & ~PDF_USE_CIE) | (v == VM_TRUE ? uint32_t(PDF_USE_CIE) : 0u);
    // The default spaces of the model just read (the record is the state's while it is set up).
    GsState* gs = gsCurrent(ctx);
    if (gs && gs->pd == r) opResetdefaultspaces(ctx, nullptr);
    return 0;
}

namespace {

// The medium the page is on: the one at MediaPosition (none without one).
const PageMedium* mediumInUse(const PageDeviceRecord* r) {
    if (r->mediaPosition == kNoMediaPosition) return nullptr;
    for (int i = 0; i < r->mediaCount; ++i)
        if (r->media[i].position == r->mediaPosition) return &r->media[i];
    return nullptr;
}

// Both directions must be positive; one value alone does not count as a resolution.
bool hasResolution(const PageMedium* m) { return m && m->resolution[0] > 0 && m->resolution[1] > 0; }

// Under these two policies the page is scaled to the medium: the default matrix shrinks it, and on
// a roll the page rectangle keeps the requested length.
bool fitsToMedium(const PageDeviceRecord* r) { return r->pageSizePolicy == 3 || r->pageSizePolicy == 4; }

// The orientation's turn of the page, unscaled (centre (cx, cy)).
void orientationMatrix(float* b, int e, float cx, float cy) {
    // Each quarter turn carries a translation that brings the page back into positive coordinates.
    // For e = 1 and cx = 396, (x, y) goes to (792 - y, x), so the far corner (612, 792) of a
    // portrait page lands on (0, 612).
    switch (e & 3) {
    case 0: gsMatrixIdentity(b); break;
    case 1: gsMatrixSet(b, 0, 1, -1, 0, 2 * cx, 0); break;
    case 2: gsMatrixSet(b, -1, 0, 0, -1, 2 * cx, 2 * cy); break;
    default: gsMatrixSet(b, 0, -1, 1, 0, 0, 2 * cy); break;
    }
}

// Removes rounding noise from the translation: 791.9996 becomes 792, while 791.99 stays, as it is
// more than 0.001 away.
void snapTranslation(float* m) {
    for (int i = 4; i < 6; ++i) {
        const float n = std::round(m[i]);
        if (std::fabs(m[i] - n) < 0.001f) m[i] = n;
    }
}

// Edges are held within 2^30 pixels so that a width or height between two of
// them still fits 32 bits, whatever box a job gives.
int32_t roundEdge(double v) {
    // The first test is written so that a NaN fails it and ends at the lower bound instead of
    // reaching lround.
    constexpr double kEdge = 1 << 30;
    if (!(v > -kEdge)) return -(1 << 30);
    return v < kEdge ? int32_t(std::lround(v)) : (1 << 30);
}

}  // namespace

// The medium's own resolution is adopted in two cases: the record has none yet, or the position
// differs from that of the previous record. Otherwise a resolution already set stays.
void pageTakeMediumResolution(PageDeviceRecord* r, const PageDeviceRecord* previous) {
    const PageMedium* m = mediumInUse(r);
    if (!hasResolution(m)) return;
    const bool none = !(r->xres > 0 && r->yres > 0);
    if (!none && !(previous && previous->mediaPosition != r->mediaPosition)) return;
    r->xres = m->resolution[0];
    r->yres = m->resolution[1];
}

// Maps the page as requested (requestedSize) onto the medium as it lies (pageSize). It leaves the
// turn and fit in points in baseTransform, points to pixels in deviceScale and, outside signature
// mode, their product in defaultMatrix. pageComputeRegions and pageAdjustMatrix work from these,
// so this has to run before them.
void pageBuildDefaultMatrix(VmContext*, PageDeviceRecord* r) {
    const float w = r->requestedSize[0], h = r->requestedSize[1];
    const float W = r->pageSize[0], H = r->pageSize[1];
    int e;
    // A roll adds the device's offset to the requested turn and a sheet follows its leading edge.
    // With neither, the shapes decide: a 612 by 792 page on a 792 by 612 medium gets one quarter
    // turn, and an offset of 2 makes it three.
    if (r->pageFlags & PDF_ROLL_FED) e = (r->orientationOffset + r->orientation) & 3;
    else if (r->leadingEdge >= 0) e = r->leadingEdge & 3;
    else e = ((w > h) != (W > H) ? 1 : 0) + (r->orientationOffset & 2);
    e &= 3;
    // The resulting turn replaces the requested one, and the functions for regions and adjustment
    // read it from here. On a roll the sum above expects the requested value in this field on
    // entry.
    r->orientation = uint8_t(e);
    float cx = W / 2, cy = H / 2;
    // A manually fed sheet lies against the feeder's edges, not centred.
    if (r->pageFlags & PDF_MANUAL_FEED) {
        // Half the page's extent as it lies after the turn, so an odd turn swaps width and height.
        // The two flag bits then choose the far edge of the medium instead of the near one.
        const float hx = (e & 1) ? h / 2 : w / 2, hy = (e & 1) ? w / 2 : h / 2;
        cx = (r->pageFlags & 0x10) ? W - hx : hx;
        cy = (r->pageFlags & 0x8) ? H - hy : hy;
    }
    // Points are 1/72 inch, so at 600 dots per inch the factor is 8.33 and a width of 612 becomes
    // 5100 pixels.
    gsMatrixSet(r->deviceScale, r->xres / 72, 0, 0, r->yres / 72, 0, 0);
    float b[6];
    if (fitsToMedium(r) && w > 0 && h > 0) {
        // Scaled down to the medium, keeping the page's proportions, centred.
        float s = (e & 1) ? std::min(H / w, W / h) : std::min(W / w, H / h);
        // Pages are shrunk but not enlarged. A page of 842 by 1191 on a medium of 595 by 842 gets
        // about 0.707, while a smaller page keeps 1.
        if (!(s < 1)) s = 1;
        const float a = s * w / 2, bb = s * h / 2;
        switch (e) {
        case 0: gsMatrixSet(b, s, 0, 0, s, cx - a, cy - bb); break;
        case 1: gsMatrixSet(b, 0, s, -s, 0, cx + bb, cy - a); break;
        case 2: gsMatrixSet(b, -s, 0, 0, -s, cx + a, cy + bb); break;
        default: gsMatrixSet(b, 0, -s, s, 0, cx - bb, cy + a); break;
        }
    } else {
        orientationMatrix(b, e, cx, cy);
    }
    // Kept apart from the states' base matrix: the default matrix carries
    // the turn and the fit, which would otherwise be made twice.
    std::memcpy(r->baseTransform, b, sizeof b);
    if (!(r->pageFlags & PDF_SIGNATURE)) {
        // Margins, mirroring and shifts are not in this product. pageComputeRegions expects it so,
        // because it applies the mirror and the margins to the box itself.
        gsMatrixMultiply(r->defaultMatrix, b, r->deviceScale);
        snapTranslation(r->defaultMatrix);
    } else {
        pageAdjustMatrix(nullptr, r);
    }
}

// Starts again from baseTransform and deviceScale, so it can be called for each side or sheet
// position without the shifts adding up. Mirroring and the turned back side use the size of
// pageRect, which pageComputeRegions sets.
void pageAdjustMatrix(VmContext*, PageDeviceRecord* r) {
    float m[6];
    gsMatrixMultiply(m, r->baseTransform, r->deviceScale);
    snapTranslation(m);
    const float sx = r->xres / 72, sy = r->yres / 72;
    const float pw = float(r->pageRect[1] - r->pageRect[0]), ph = float(r->pageRect[3] - r->pageRect[2]);
    // Applies a flip and a move after the matrix so far, which means in device pixels.
    auto post = [&](float a, float d, float tx, float ty) {
        float t[6], out[6];
        gsMatrixSet(t, a, 0, 0, d, tx, ty);
        gsMatrixMultiply(out, m, t);
        std::memcpy(m, out, sizeof m);
    };
    // Each x becomes pw - x, so the mirrored page stays inside the same rectangle.
    if (r->pageFlags & PDF_MIRROR) post(-1, 1, pw, 0);
    // Offsets in points, taken to device pixels at the end.
    float dx = 0, dy = 0;
    // Margins and offset are left out only if both flags are set; either one alone keeps them.
    if ((r->pageFlags & (PDF_NO_MARGINS | PDF_LARGER_MEDIUM)) != (PDF_NO_MARGINS | PDF_LARGER_MEDIUM)) {
        dx += r->margins[0] + r->pageOffset[0];
        dy += r->margins[1] + r->pageOffset[1];
    }
    if (r->pageFlags & PDF_DUPLEX) {
        if (r->pageFlags & PDF_FIRST_SIDE) {
            dx += r->imageShift[0];
            dy += r->imageShift[1];
        } else {
            // The back of the sheet: turned about the page when the sheet
            // comes back head to foot.
            const bool opposite = ((r->orientation ^ r->orientationOffset) & 1) != 0;
            const bool tumble = (r->pageFlags & PDF_TUMBLE) != 0;
            // Tumble and an odd difference between orientation and offset cancel out. If both or
            // neither hold, the back is turned by half, (0, 0) going to (pw, ph), and the shift
            // keeps its sign. If just one holds, there is no turn and the shift is reversed.
            if (tumble == opposite) {
                post(-1, -1, pw, ph);
                dx += r->imageShift[0];
                dy += r->imageShift[1];
            } else {
                dx -= r->imageShift[0];
                dy -= r->imageShift[1];
            }
        }
    }
    // Added after the flips, so mirroring and the half turn do not reverse the direction of a
    // margin. A margin of 7.2 points at 600 dots per inch moves the page by 60 pixels.
    m[4] += dx * sx;
    m[5] += dy * sy;
    if ((r->pageFlags & PDF_SIGNATURE) && r->signatureMatrices && r->signatureCount > 0) {
        // The page placed on the sheet by the matrix of the current position.
        const int32_t at = r->signaturePosition >= 0 && r->signaturePosition < r->signatureCount ? r->signaturePosition : 0;
        // The position's matrix acts on page coordinates first and the sheet's matrix follows. A
        // position outside the list falls back to the first matrix.
        gsMatrixMultiply(r->defaultMatrix, r->signatureMatrices[at], m);
    } else {
        std::memcpy(r->defaultMatrix, m, sizeof m);
    }
    if (gsMatrixIsIdentity(r->defaultMatrix)) r->pageFlags |= PDF_IDENTITY;
    else r->pageFlags &= ~PDF_IDENTITY;
}

// Works out pageRect, the raster to be made, and imageableRect, the part that may be marked. Both
// are in pixels and ordered x0, x1, y0, y1, unlike the boxes in points, which run x0, y0, x1, y1.
// Outside signature mode, defaultMatrix has to be as pageBuildDefaultMatrix left it.
void pageComputeRegions(VmContext*, PageDeviceRecord* r) {
    const float sx = r->xres / 72, sy = r->yres / 72;
    const float w = r->requestedSize[0], h = r->requestedSize[1];
    float box[4] = {0, 0, w, h};
    if (r->hasImagingBBox && !(r->pageFlags & PDF_IGNORE_BBOX)) std::memcpy(box, r->imagingBBox, sizeof box);
    // In signature mode the page of the current position.
    if (r->pageFlags & PDF_SIGNATURE) box[0] = box[1] = 0, box[2] = r->signaturePage[0], box[3] = r->signaturePage[1];
    int32_t* p = r->pageRect;
    const PageMedium* medium = mediumInUse(r);
    // A medium may carry its own page rectangle in pixels, in its first four margins. It is used
    // when its x range is not empty; otherwise the rectangle follows from size and resolution.
    if (medium && medium->margins[0] < medium->margins[1]) {
        for (int i = 0; i < 4; ++i) p[i] = medium->margins[i];
    } else {
        // A roll cut to a page scaled onto it is as long as the page asked for.
        const bool requested = (r->pageFlags & PDF_ROLL_FED) && fitsToMedium(r);
        p[0] = p[2] = 0;
        // The size is rounded to whole pixels: 612 by 792 points at 600 dots per inch gives 5100
        // by 6600.
        p[1] = int32_t(std::fabs(std::round((requested ? w : r->pageSize[0]) * sx)));
        p[3] = int32_t(std::fabs(std::round((requested ? h : r->pageSize[1]) * sy)));
    }
    if (r->pageFlags & PDF_LARGER_MEDIUM) {
        // The medium is cut to the page: the page is the box, turned as the
        // page is turned on the device.
        if (!(r->pageFlags & PDF_IGNORE_BBOX)) {
            float t[6], bm[6];
            orientationMatrix(t, r->orientation, r->pageSize[0] / 2, r->pageSize[1] / 2);
            gsMatrixMultiply(bm, t, r->deviceScale);
            float x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
            gsMatrixTransformBBox(bm, &x0, &y0, &x1, &y1);
            // A turn can exchange the corners, so the smaller and larger of each pair are picked
            // out again.
            p[0] = roundEdge(std::min(x0, x1));
            p[1] = roundEdge(std::max(x0, x1));
            p[2] = roundEdge(std::min(y0, y1));
            p[3] = roundEdge(std::max(y0, y1));
        }
        if (!(r->pageFlags & PDF_NO_MARGINS)) {
            const int32_t shift[2] = {roundEdge(double(r->margins[0] + r->pageOffset[0]) * sx),
                                      roundEdge(double(r->margins[1] + r->pageOffset[1]) * sy)};
            for (int k = 0; k < 2; ++k) {
                // A shift of 60 pixels turns 0 to 5100 into -60 to 5100, and a shift of -60 turns
                // it into 0 to 5040.
                if (shift[k] >= 1) p[2 * k] -= shift[k];
                else p[2 * k + 1] += shift[k];
            }
        }
    }
    // The extents, not the far edges, become multiples of the granularity.
    for (int k = 0; k < 2; ++k) {
        // Computed in 64 bits so that the sum cannot overflow. With a granularity of 32, an extent
        // of 5100 becomes (5100 + 31) / 32 * 32 = 5120, measured from the near edge wherever that
        // lies. A granularity of 0 leaves the extent alone.
        const int64_t g = r->granularity[k], extent = int64_t(p[2 * k + 1]) - p[2 * k];
        if (g > 0 && extent > 0) p[2 * k + 1] = roundEdge(double(p[2 * k] + (extent + g - 1) / g * g));
    }
    float x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
    gsMatrixTransformBBox(r->defaultMatrix, &x0, &y0, &x1, &y1);
    // The box lies where the page's marks go: mirrored and moved as the
    // matrix adjustment mirrors and moves them.
    if (r->pageFlags & PDF_MIRROR) {
        // The corners trade places under the mirror, so the new left edge comes from the old right
        // one.
        const float pw = float(p[1] - p[0]);
        const float a = pw - x1, b = pw - x0;
        x0 = a;
        x1 = b;
    }
    // With a larger medium and margins in force, the shift has already gone into the page
    // rectangle above and is not applied to the box as well.
    if (!((r->pageFlags & PDF_LARGER_MEDIUM) && !(r->pageFlags & PDF_NO_MARGINS))) {
        const float dx = (r->margins[0] + r->pageOffset[0]) * sx, dy = (r->margins[1] + r->pageOffset[1]) * sy;
        x0 += dx;
        x1 += dx;
        y0 += dy;
        y1 += dy;
    }
    int32_t* q = r->imageableRect;
    // The last four margins of a medium are its own markable area; without them the whole page
    // rectangle is the starting point.
    if (medium && medium->margins[4] < medium->margins[5]) {
        for (int i = 0; i < 4; ++i) q[i] = medium->margins[4 + i];
    } else {
        for (int i = 0; i < 4; ++i) q[i] = p[i];
    }
    // Intersects that area with the box. If they do not meet, the two lines that follow make the
    // result empty at its near edge, so a width or height is not negative.
    q[0] = std::max(q[0], roundEdge(x0));
    q[1] = std::min(q[1], roundEdge(x1));
    q[2] = std::max(q[2], roundEdge(y0));
    q[3] = std::min(q[3], roundEdge(y1));
    if (q[1] < q[0]) q[1] = q[0];
    if (q[3] < q[2]) q[3] = q[2];
}

// Keeps a copy of the record's plain values in the device globals, where pageGlobalInfo reads
// them. The block is allocated once and overwritten on later calls.
int pagePublishInfo(VmContext* ctx, const PageDeviceRecord* r) {
    DevGlobals* g = devGlobals(ctx, true);
    if (!g) return E_VMerror;
    if (!g->pageInfo && !(g->pageInfo = static_cast<PageDeviceRecord*>(memAlloc(ctx, sizeof(PageDeviceRecord)))))
        return E_VMerror;
    PageDeviceRecord* c = g->pageInfo;
    // The byte copy also takes the record's pointers, and each is cleared below so that the copy
    // neither owns nor refers to objects the record may free. A pointer added to the record needs
    // clearing here too.
    std::memcpy(c, r, sizeof *c);
    // Values only: the record's objects stay the record's.
    std::memset(&c->h, 0, sizeof c->h);
    c->separations = c->separationOrder = nullptr;
    c->defaultClip = nullptr;
    c->pagePath[0] = c->pagePath[1] = nullptr;
    for (VmValue& v : c->defaultSpace) v = 0;
    c->mediaColor = c->mediaType = c->mediaClass = nullptr;
    c->mediaCount = 0;
    c->media = nullptr;
    c->imageablePath = c->pageClipPath = nullptr;
    c->ownedNames = nullptr;
    c->signatureMatrices = nullptr;
    return 0;
}

const PageDeviceRecord* pageGlobalInfo(VmContext* ctx) {
    // Gives null as long as nothing has been published, so callers have to test the result.
    const DevGlobals* g = ctx && ctx->g ? devGlobals(ctx, false) : nullptr;
    return g ? g->pageInfo : nullptr;
}

// Rebuilds the two rectangle paths from the regions, so it must follow pageComputeRegions. The
// rectangles' x0, x1, y0, y1 order is rearranged into corner order for the path.
int pageSetClipToPage(VmContext* ctx, PageDeviceRecord* r) {
    for (int k = 0; k < 2; ++k) {
        const int32_t* q = k ? r->pageRect : r->imageableRect;
        const VmValue p = pathNewRect(ctx, float(q[0]), float(q[2]), float(q[1]), float(q[3]));
        if (vmIsCode(p)) return E_VMerror;
        PathObj*& slot = k ? r->pageClipPath : r->imageablePath;
        // The old path is released only after its replacement exists.
        if (slot) pathRelease(ctx, slot);
        slot = pathOf(p);
    }
    // defaultClip and pagePath take no references of their own. They borrow the two paths and must
    // be set again whenever those are replaced.
    r->defaultClip = r->imageablePath;
    r->pagePath[0] = r->pageClipPath;
    // In signature mode the erase of a position covers its area only.
    r->pagePath[1] = (r->pageFlags & PDF_SIGNATURE) ? r->imageablePath : nullptr;
    return 0;
}

namespace {

// A medium's size as a page size: whole points, none of them 0.
VmValue mediumSize(VmContext* ctx, const PageMedium& m) {
    // Infinite and NaN sizes count as 0, and 0 becomes 1, so 0.3 points is stored as 1. The clamp
    // keeps the rounded value within a 32-bit long.
    const auto whole = [](float v) {
        const long n = std::isfinite(v) ? std::lround(std::clamp(v, -2e9f, 2e9f)) : 0;
        return float(n == 0 ? 1 : n);
    };
    return pairArray(ctx, whole(m.width), whole(m.height), true);
}

// A medium's colour, type or class (an interned name) as the string a request gives.
int putNameString(VmContext* ctx, VmDict* d, const char* key, VmValue name) {
    // A medium without this attribute is no error: the key is just left out.
    if (!vmIsName(name)) return 0;
    VmString* str = vmNewStringFrom(ctx, nameText(name), nameLength(name), vmAllocGlobal(ctx));
    if (!str) return E_VMerror;
    return putKey(ctx, d, key, vmVal(str));
}

}  // namespace

// Completes a newly selected device's dictionary from its record. Most keys are written only if
// absent, so what the device or job has set wins. The keys for roll feed and the largest number of
// separations are written every time.
int pageFillDeviceDefaults(VmContext* ctx, VmDict* d, PageDeviceRecord* r) {
    if (r->pageFlags & PDF_INPUT_ALL) r->pageFlags |= PDF_INPUT_KNOWN;
    if (r->pageFlags & PDF_SEP_ORDER_ACCEPTED) r->pageFlags |= PDF_SEP_ORDER_HONOURED;
    // The first medium supplies the defaults below, so a device without media cannot be completed.
    if (r->mediaCount <= 0 || !r->media) return E_configurationerror;
    const bool roll = (r->pageFlags & PDF_ROLL_FED) != 0;
    VmValue ia = getKey(ctx, d, "InputAttributes");
    if (absent(ia)) {
        // Sized with room to spare for the Priority key that is added further down.
        VmDict* nd = vmNewDict(ctx, r->mediaCount + 2, vmAllocGlobal(ctx));
        if (!nd) return E_VMerror;
        // Stored in the parent before it is filled. After that the parent holds it, and the later
        // error exits need not release it.
        if (int e = putKey(ctx, d, "InputAttributes", vmVal(nd))) {
            objRelease(ctx, vmVal(nd));
            return e;
        }
        for (int i = 0; i < r->mediaCount; ++i) {
            const PageMedium& m = r->media[i];
            VmDict* md = vmNewDict(ctx, 10, vmAllocGlobal(ctx));
            if (!md) return E_VMerror;
            if (int e = dictPut(ctx, nd, vmInt(m.position), vmVal(md))) {
                objRelease(ctx, vmVal(md));
                return e;
            }
            const VmValue ps = mediumSize(ctx, m);
            if (vmIsCode(ps)) return int(ps);
            if (int e = putKey(ctx, md, "PageSize", ps)) return e;
            if (int e = putNameString(ctx, md, "MediaColor", m.colour)) return e;
            if (int e = putNameString(ctx, md, "MediaType", m.type)) return e;
            if (int e = putNameString(ctx, md, "MediaClass", m.mediaClass)) return e;
            if (m.weight != 0) {
                const VmValue w = newReal(ctx, m.weight);
                if (vmIsCode(w)) return int(w);
                if (int e = putKey(ctx, md, "MediaWeight", w)) return e;
            }
            if (!roll && m.leadingEdge >= 0)
                if (int e = putKey(ctx, md, "LeadingEdge", vmInt(m.leadingEdge))) return e;
            if (m.matchAll)
                if (int e = putKey(ctx, md, "MatchAll", VM_TRUE)) return e;
        }
    }
    // The first medium is the one a device starts with.
    const PageMedium& first = r->media[0];
    if (absent(getKey(ctx, d, "PageSize"))) {
        const VmValue ps = mediumSize(ctx, first);
        if (vmIsCode(ps)) return int(ps);
        if (int e = putKey(ctx, d, "PageSize", ps)) return e;
    }
    static const char* const kMediaKeys[3] = {"MediaColor", "MediaType", "MediaClass"};
    const VmValue strings[3] = {first.colour, first.type, first.mediaClass};
    for (int k = 0; k < 3; ++k)
        if (absent(getKey(ctx, d, kMediaKeys[k])))
            if (int e = putNameString(ctx, d, kMediaKeys[k], strings[k])) return e;
    if (first.weight != 0 && absent(getKey(ctx, d, "MediaWeight"))) {
        const VmValue w = newReal(ctx, first.weight);
        if (vmIsCode(w)) return int(w);
        if (int e = putKey(ctx, d, "MediaWeight", w)) return e;
    }
    // Looked up again because it may be the dictionary just built or one that was there before.
    VmValue iav = getKey(ctx, d, "InputAttributes");
    if (vmIsType(iav, VT_DICT) && absent(getKey(ctx, vmDictOf(iav), "Priority"))) {
        int ranked = 0;
        for (int i = 0; i < r->mediaCount; ++i) ranked += r->media[i].rank > 0;
        VmArray* a = vmNewArray(ctx, ranked, vmAllocGlobal(ctx));
        if (!a) return E_VMerror;
        // Each ranked medium goes to slot rank - 1: positions 0 and 3 with ranks 2 and 1 give [3
        // 0]. A rank beyond the number of ranked media would fall outside the array and is
        // skipped.
        for (int i = 0; i < r->mediaCount; ++i)
            if (r->media[i].rank > 0 && r->media[i].rank <= ranked) a->elems[r->media[i].rank - 1] = vmInt(r->media[i].position);
        if (int e = putKey(ctx, vmDictOf(iav), "Priority", vmVal(a))) return e;
    }
    if (absent(getKey(ctx, d, "Policies"))) {
        VmDict* p = vmNewDict(ctx, 8, vmAllocGlobal(ctx));
        if (!p) return E_VMerror;
        if (int e = putKey(ctx, d, "Policies", vmVal(p))) return e;
    }
    if (absent(getKey(ctx, d, "OutputAttributes"))) {
        VmDict* o = vmNewDict(ctx, 2, vmAllocGlobal(ctx));
        // The one output, number 0, is described by an empty dictionary.
        VmDict* zero = vmNewDict(ctx, 1, vmAllocGlobal(ctx));
        if (!o || !zero) {
            if (o) objRelease(ctx, vmVal(o));
            if (zero) objRelease(ctx, vmVal(zero));
            return E_VMerror;
        }
        dictPut(ctx, o, vmInt(0), vmVal(zero));
        if (int e = putKey(ctx, d, "OutputAttributes", vmVal(o))) return e;
    }
    if (roll) {
        putKey(ctx, d, "RollFedMedia", VM_TRUE);
        putKey(ctx, d, "Orientation", vmInt(r->orientation));
    }
    if (r->xres > 0 && absent(getKey(ctx, d, "HWResolution"))) {
        const VmValue a = pairArray(ctx, r->xres, r->yres, false);
        if (vmIsCode(a)) return int(a);
        putKey(ctx, d, "HWResolution", a);
    }
    if (r->pageFlags & PDF_KNOWS_DUPLEX) {
        if (absent(getKey(ctx, d, "Duplex"))) putKey(ctx, d, "Duplex", vmBool(r->pageFlags & PDF_DUPLEX));
        if (absent(getKey(ctx, d, "Tumble"))) putKey(ctx, d, "Tumble", vmBool(r->pageFlags & PDF_TUMBLE));
    }
    putKey(ctx, d, "MaxSeparations", vmInt(r->maxSeparations));
    if (absent(getKey(ctx, d, "ProcessColorModel"))) {
        const int m = r->chosenModel;
        const int sn = m == 1 ? SN_DeviceRGB : m == 2 ? SN_DeviceGray : (m == 4 || m == 8) ? SN_DeviceCMYK : SN_DeviceN;
        putKey(ctx, d, "ProcessColorModel", sysName(ctx, sn));
    }
    // Tests for a missing key alone, not for null, since null is the value to be stored.
    for (const char* k : {"NumCopies", "ImagingBBox"})
        if (getKey(ctx, d, k) == VM_EMPTY) putKey(ctx, d, k, VM_NULL);
    // If any model is offered both ways, the composite side keeps gray at most: composite 7 with
    // separations 4 leaves composite 2.
    if (r->compositeModels & r->separationModels) r->compositeModels &= 2;
    // Gray separated needs the names it separates into.
    if ((r->compositeModels & 2) && !(r->pageFlags & PDF_SEP_NAMES_HONOURED)) r->separationModels &= uint8_t(~2u);
    return 0;
}

// --- Output devices -----------------------------------------------------------------------

bool pageRegisterOutputDevice(const char* name, OutputDeviceCtor ctor) {
    // A name already in the table, compared exactly and not as a pattern, just gets the new
    // constructor; this is how the preset names come to life. New names are added at the end.
    std::lock_guard<std::mutex> lock(gOutputDeviceLock);
    for (int i = 0; i < gOutputDeviceCount; ++i)
        if (std::strcmp(gOutputDevices[i].name, name) == 0) {
            gOutputDevices[i].ctor = ctor;
            return true;
        }
    // A name of 32 characters or more is refused, not cut, because the last byte is needed for the
    // terminating zero.
    if (gOutputDeviceCount == kMaxOutputDevices || std::strlen(name) >= sizeof gOutputDevices[0].name) return false;
    std::snprintf(gOutputDevices[gOutputDeviceCount].name, sizeof gOutputDevices[0].name, "%s", name);
    gOutputDevices[gOutputDeviceCount++].ctor = ctor;
    return true;
}

bool pageNameMatches(const char* p, const char* s) {
    // Iterative with one back-track point for the last "*".
    const char* star = nullptr;
    // Where the text continues after the last star. On a mismatch the star takes one more
    // character and matching starts again from there. For "a*c" against "abcc", the star ends up
    // covering "bc".
    const char* resume = nullptr;
    while (*s) {
        // A backslash makes the next character literal, so "\*" matches a star and nothing else.
        // One at the very end of the pattern is compared as itself.
        if (*p == '\\' && p[1]) {
            if (p[1] == *s) {
                p += 2;
                ++s;
                continue;
            }
        } else if (*p == '?') {
            ++p;
            ++s;
            continue;
        } else if (*p == '*') {
            star = p++;
            resume = s;
            continue;
        } else if (*p == *s) {
            ++p;
            ++s;
            continue;
        }
        // Without an earlier star there is nothing to retry, so the first mismatch decides.
        if (!star) return false;
        p = star + 1;
        s = ++resume;
    }
    while (*p == '*') ++p;
    return *p == 0;
}

namespace {
std::atomic<PageParallelBandsQuery> gParallelBands{nullptr};
}  // namespace

void pageSetParallelBandsQuery(PageParallelBandsQuery query) { gParallelBands.store(query); }

int pageParallelBandState(VmContext* ctx) {
    // Loaded once, so the pointer tested is also the one called even if another thread replaces
    // it. Without a query the answer is 0, meaning that bands cannot run in parallel.
    const PageParallelBandsQuery q = gParallelBands.load();
    return q ? q(ctx) : 0;
}

int devSelectOutputDevice(VmContext* ctx, VmDict* request) {
    // Runs in a fixed order: find the constructor, call it, check that the device can work in
    // bands, offer the result to the device, put it into the graphics state, then fill in
    // defaults. From the length check on, refusals record the OutputDevice value as error
    // information.
    const VmValue od = getKey(ctx, request, "OutputDevice");
    if (!vmIsType(od, VT_STRING)) return E_typecheck;
    char text[4096];
    if (size_t(vmStr(od)->h.length) >= sizeof text) {
        vmSetErrorInfo(ctx, named(ctx, "OutputDevice"), od);
        return E_configurationerror;  // longer than any device's items can be
    }
    const size_t n = size_t(vmStr(od)->h.length);
    std::memcpy(text, vmStr(od)->chars, n);
    text[n] = 0;
    char name[256];
    const char* semi = std::strchr(text, ';');
    // The device's name is the text before the first semicolon, cut to 255 characters. The
    // constructor gets the whole text and reads any further items itself.
    const size_t nl = std::min<size_t>(semi ? size_t(semi - text) : n, sizeof name - 1);
    std::memcpy(name, text, nl);
    name[nl] = 0;
    OutputDeviceCtor ctor = nullptr;
    bool found = false;
    {
        // Held for the search only; the constructor runs after it is released, so it may register
        // devices itself.
        std::lock_guard<std::mutex> lock(gOutputDeviceLock);
        for (int i = 0; i < gOutputDeviceCount && !found; ++i)
            if (pageNameMatches(gOutputDevices[i].name, name)) {
                found = true;
                ctor = gOutputDevices[i].ctor;
            }
    }
    auto refuse = [&](int e) {
        vmSetErrorInfo(ctx, named(ctx, "OutputDevice"), od);
        return e;
    };
    if (!found || !ctor) return refuse(E_configurationerror);
    const VmValue res = ctor(ctx, text);
    if (vmIsCode(res) && res != 0) return refuse(int(res));
    // On several contexts every page is played in bands by the pool: a device
    // that cannot be is refused here, not at its first page.
    if (vmThreadMode() == 1) {
        // State 1 means bands are possible and lets the selection go on. 0 is refused with a
        // message, and any other state with E_unregistered and no message.
        const int state = pageParallelBandState(ctx);
        if (state != 1) {
            static const char kNoParallel[] = "Parallel bands can't be enabled in this device.\n";
            if (state == 0) osWriteMessage(ctx, kNoParallel, int32_t(sizeof kNoParallel - 1));
            if (vmIsHeap(res)) objRelease(ctx, res);
            return refuse(state == 0 ? E_configurationerror : E_unregistered);
        }
    }
    // A plain true means that there is no dictionary to install, so serial and defaults are
    // skipped.
    if (res == VM_TRUE) return 0;
    // Whatever else comes back must be a dictionary with a record attached, or it is released and
    // refused.
    PageDeviceRecord* r = pageRecordOf(res);
    if (!r) {
        if (vmIsHeap(res)) objRelease(ctx, res);
        return refuse(E_configurationerror);
    }
    GsState* gs = gsCurrent(ctx);
    // The page device installs the dictionary and record its output makes;
    // without one, the constructor's go into the state.
    const VmValue before = gs->pageDevice;
    VmValue block[2] = {res, vmVal(r)};
    // Offers the new dictionary and record to the device. An answer of "not handled" is fine; any
    // other non-zero code refuses the selection.
    const int c = devControl(ctx, 8, block, sizeof block);
    if (c && c != VM_NOTHANDLED) {
        objRelease(ctx, res);
        return refuse(c);
    }
    // Three outcomes. If the device installed another dictionary with its own record, the
    // constructor's is dropped and work goes on with the installed one. If nothing took the
    // constructor's dictionary, it replaces the old one, which is released. If it is already in
    // the state, only the extra reference is given up.
    if (gs->pageDevice != before && gs->pageDevice != res && gs->pd && pageRecordOf(gs->pageDevice) == gs->pd) {
        objRelease(ctx, res);
        r = gs->pd;
    } else if (gs->pageDevice != res) {
        objRelease(ctx, gs->pageDevice);
        gs->pageDevice = res;
        gs->pd = r;
    } else {
        objRelease(ctx, res);
        gs->pd = r;
    }
    // Changes with each selection, so a later reader can tell a newly selected device from the one
    // before it.
    r->deviceSerial = ++gDeviceSerial;
    if (r->maxSeparations == 0) r->maxSeparations = 250;
    if (int e = pageFillDeviceDefaults(ctx, vmDictOf(gs->pageDevice), r)) return refuse(e);
    return 0;
}

// --- Raster writers ---------------------------------------------------------------------------

void rasterWriterSetProcs(int index, const RasterWriterProcs& procs) {
    // An index outside the eight rows is ignored without notice.
    if (index >= 0 && index < 8) gWriters[index] = procs;
}

namespace {

// The head of every page handle. A writer that allocates its own page must begin it with these
// three integers, because rasterWriterBeginPage stores them there after the writer's procedure has
// run.
struct PlainPage {
    int32_t width, height, bits;
};

const RasterWriterProcs& rowOf(void* writer) {
    // The writer's first integer is its row number. No writer, or a number outside the table,
    // selects row 3, the one named "discard".
    const int32_t i = writer ? *static_cast<int32_t*>(writer) : 3;
    return gWriters[i >= 0 && i < 8 ? i : 3];
}

}  // namespace

// Compares the start of the format with each prefix in turn, with case counting: "tiffpack" gives
// 0 and "libtiff" gives 5. An empty or unknown format also gives 0, the tiff row.
int rasterWriterNumber(const char* f) {
    static const struct {
        const char* prefix;
        int index;
    } order[] = {{"tiff", 0}, {"jfif", 1}, {"dummy", 2}, {"discard", 3}, {"libtiff", 5},
                 {"mem", 6},  {"orvoraw", 7}, {"pdfraster", 4}};
    for (const auto& o : order)
        if (std::strncmp(f, o.prefix, std::strlen(o.prefix)) == 0) return o.index;
    return 0;
}

int rasterWriterSelect(VmContext* ctx, const char* format, const char* options, void** handle) {
    const int index = rasterWriterNumber(format ? format : "");
    const RasterWriterProcs& w = gWriters[index];
    *handle = nullptr;
    // The writer may allocate a handle of its own; if it leaves the pointer null, a bare integer
    // serves. The row number is stored into the first four bytes afterwards in either case, so a
    // writer's handle must keep that place for it.
    if (w.open) {
        if (int e = w.open(ctx, handle, format ? format : "", options ? options : "")) return e;
    }
    if (!*handle) {
        *handle = memAllocZero(ctx, sizeof(int32_t));
        if (!*handle) return E_VMerror;
    }
    *static_cast<int32_t*>(*handle) = index;
    return 0;
}

int rasterWriterBeginPage(VmContext* ctx, void* writer, void** page, const char* tmpl, int32_t pageNumber,
                          const char* colourant, void* raster, int32_t width, int32_t height, int32_t bits,
                          double xres, double yres) {
    // Works like rasterWriterSelect: the procedure may supply a page, and otherwise a plain one is
    // made that holds just the dimensions.
    const RasterWriterProcs& w = rowOf(writer);
    *page = nullptr;
    if (w.beginPage) {
        if (int e = w.beginPage(ctx, page, tmpl, pageNumber, colourant, writer, raster, width, height, bits, xres,
                                yres))
            return e;
    }
    if (!*page) {
        *page = memAllocZero(ctx, sizeof(PlainPage));
        if (!*page) return E_VMerror;
    }
    *static_cast<PlainPage*>(*page) = PlainPage{width, height, bits};
    return 0;
}

int rasterWriterWriteRows(VmContext* ctx, void* writer, void* page, uint8_t* base, int32_t firstRow,
                          int32_t count, int32_t stride) {
    // No page or no rows counts as success, with nothing written.
    if (!page || count <= 0) return 0;
    if (!jobRecord(ctx)) return E_VMerror;  // the job's raster state is out of reach
    const RasterWriterProcs& w = rowOf(writer);
    if (!w.writeRows) return 0;
    // The raster is stored bottom-up: the top line of the band comes first in memory.
    uint8_t* top = base - int64_t(stride) * (int64_t(firstRow) + count - 1);
    // base is the address of row 0, and higher rows lie at lower addresses. With firstRow 10,
    // count 5 and stride 100, top is base - 1400, which is row 14. The end row passed on is 15,
    // one past the last.
    return w.writeRows(ctx, page, writer, top, firstRow, firstRow + count, stride);
}

int rasterWriterEndPage(VmContext* ctx, void* writer, void** page) {
    // A missing page is already finished. A writer without an end procedure has its abort
    // procedure called, and one with neither has its page freed here. When a procedure runs, it
    // gets the address of the page pointer, and nothing here frees or clears the page after it.
    if (!*page) return 0;
    const RasterWriterProcs& w = rowOf(writer);
    if (w.endPage) return w.endPage(ctx, page, writer);
    if (w.abortPage) return w.abortPage(ctx, page, writer);
    memFree(ctx, *page);
    *page = nullptr;
    return 0;
}

int rasterWriterAbort(VmContext* ctx, void* writer, void** page) {
    // Same choice as at the end of a page, but without the end procedure, so that unfinished
    // output is not completed.
    if (!*page) return 0;
    const RasterWriterProcs& w = rowOf(writer);
    if (w.abortPage) return w.abortPage(ctx, page, writer);
    memFree(ctx, *page);
    *page = nullptr;
    return 0;
}

int rasterWriterRelease(VmContext* ctx, void** writer) {
    // Pages must be ended or aborted before this, because the row for a page call is read from the
    // writer's own memory.
    if (!*writer) return 0;
    const RasterWriterProcs& w = rowOf(*writer);
    if (w.release) return w.release(ctx, writer);
    memFree(ctx, *writer);
    *writer = nullptr;
    return 0;
}

// --- Every plane of a page -------------------------------------------------------------------

int rasterHandlesAllocate(VmContext* ctx, int32_t planes) {
    // Sets up one empty handle for each plane of a page in the job record. Asking for 0 planes
    // simply drops the table; more than 4096 is refused.
    VmJobRecord* j = jobRecord(ctx);
    if (!j || planes < 0 || planes > 4096) return E_unregistered;
    std::free(j->planeHandles);
    // Pointer and count are cleared before the new allocation, so a failure leaves an empty table
    // and not a freed one.
    j->planeHandles = nullptr;
    j->planeHandleCount = 0;
    if (planes == 0) return 0;
    // Taken from the C heap, so it has to go back through std::free and not memFree. The zero fill
    // makes each handle start as null.
    j->planeHandles = static_cast<void**>(std::calloc(size_t(planes), sizeof(void*)));
    if (!j->planeHandles) return E_unregistered;
    j->planeHandleCount = planes;
    return 0;
}

void rasterHandlesRelease(VmContext* ctx) {
    VmJobRecord* j = jobRecord(ctx);
    if (!j) return;
    std::free(j->planeHandles);
    j->planeHandles = nullptr;
    j->planeHandleCount = 0;
}

int rasterHandlesSave(VmContext* ctx, void* const* slots, int32_t count) {
    VmJobRecord* j = jobRecord(ctx);
    // The count may be smaller than the table, in which case the remaining handles keep their
    // values. Only pointers are copied; what they refer to stays with its owner.
    if (!j || !slots || count < 0 || count > j->planeHandleCount) return E_unregistered;
    for (int32_t i = 0; i < count; ++i) j->planeHandles[i] = slots[i];
    return 0;
}

int rasterHandlesRestore(VmContext* ctx, void** slots, int32_t count) {
    VmJobRecord* j = jobRecord(ctx);
    // Checks as in rasterHandlesSave, so no more handles can be read back than the table holds.
    if (!j || !slots || count < 0 || count > j->planeHandleCount) return E_unregistered;
    for (int32_t i = 0; i < count; ++i) slots[i] = j->planeHandles[i];
    return 0;
}

// Has two uses. With out, cells are packed tightly: 4 bytes to 3 for 24 bits, 8 to 6 for any other
// depth. Without out, the bytes are changed in place for 1 and 4 bits, other depths are left
// alone, and count is then in bytes.
uint8_t* rasterPackRows(uint8_t* rows, uint8_t* out, int32_t bits, int32_t count, int32_t rowCount) {
    // Multiplied in 64 bits, as a large band can exceed 32.
    const int64_t n = int64_t(count) * rowCount;
    if (out) {
        // Each cell's whole word is moved; its padding lands where the next
        // cell goes and is stored over; only the last cell copies its bytes alone.
        if (n <= 0) return out;
        if (bits == 24) {
            int64_t i = 0;
            if constexpr (std::endian::native == std::endian::little) {
                // Four cells (16 bytes) make three words of 12 bytes' worth:
                // every TIFF row of an RGB band passes through here.
                for (; i + 5 <= n; i += 4) {
                    uint64_t a, b;
                    std::memcpy(&a, rows + i * 4, 8);
                    std::memcpy(&b, rows + i * 4 + 8, 8);
                    // lo takes the three bytes of cells 0 and 1 and the first two of cell 2; hi
                    // takes the last byte of cell 2 and all three of cell 3. The shifts assume
                    // that the lowest byte comes first in memory, which is why this path is
                    // limited to little-endian machines.
                    const uint64_t lo = (a & 0xFFFFFF) | ((a >> 8) & 0xFFFFFF000000) | (b << 48);
                    const uint32_t hi = uint32_t((b >> 16) & 0xFF) | (uint32_t(b >> 24) & 0xFFFFFF00u);
                    std::memcpy(out + i * 3, &lo, 8);
                    std::memcpy(out + i * 3 + 8, &hi, 4);
                }
            }
            // Takes up the cells the fast loop left, or all of them on other machines. The last
            // cell is kept out because a 4-byte store there would run one byte past the 3 * n
            // bytes of the output.
            for (; i + 1 < n; ++i) std::memcpy(out + i * 3, rows + i * 4, 4);
            std::memcpy(out + (n - 1) * 3, rows + (n - 1) * 4, 3);
        } else {
            // The same scheme with 8-byte cells: two padding bytes of each are overwritten by the
            // next, and the last copies 6 bytes alone.
            for (int64_t i = 0; i + 1 < n; ++i) std::memcpy(out + i * 6, rows + i * 8, 8);
            std::memcpy(out + (n - 1) * 6, rows + (n - 1) * 8, 6);
        }
        return out;
    }
    if (bits == 1) {
        // A table of the 256 reversals: whole pages of 1-bit rows pass through here.
        static const auto kReversed = [] {
            std::array<uint8_t, 256> t{};
            // Bit k moves to bit 7 - k, so 0x01 becomes 0x80 and 0x16 becomes 0x68. The table is
            // built once, on the first call that needs it.
            for (int b = 0; b < 256; ++b)
                for (int k = 0; k < 8; ++k) t[size_t(b)] |= uint8_t(((b >> k) & 1) << (7 - k));
            return t;
        }();
        for (int64_t i = 0; i < n; ++i) rows[i] = kReversed[rows[i]];
    } else if (bits == 4) {
        // Swaps the two pixels in each byte: 0xA3 becomes 0x3A.
        for (int64_t i = 0; i < n; ++i) rows[i] = uint8_t((rows[i] << 4) | (rows[i] >> 4));
    }
    return rows;
}

// Device-specific keys of a request: those that are not standard.
VmValue pageDeviceSpecificKeys(VmContext* ctx, VmDict* request, PageDeviceRecord* r) {
    // Returns a new dictionary, owned by the caller, or an error code. Keys that are not names are
    // kept, since only names are compared with the standard list.
    VmDictStorage* st = request->storage;
    VmDict* d = vmNewDict(ctx, st->count + 1, vmAllocGlobal(ctx));
    if (!d) return VmValue(E_VMerror);
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        // The table is walked slot by slot, so unused slots have to be skipped.
        if (k == VM_EMPTY || k == VM_NULL || k == 0) continue;
        if (vmIsName(k) && isStandardKey(nameText(k), nameLength(k))) continue;
        if (vmIsName(k)) {
            const int sn = nameSystemIndex(ctx, k);
            const char* t = nameText(k);
            const size_t n = nameLength(k);
            // On a device that knows duplex, pageReadOutputParams has handled these two; on others
            // they stay in as device-specific.
            if ((r->pageFlags & PDF_KNOWS_DUPLEX) && ((n == 6 && !std::memcmp(t, "Duplex", 6)) || (n == 6 && !std::memcmp(t, "Tumble", 6))))
                continue;
            if (n == 12 && !std::memcmp(t, "HWResolution", 12)) {
                float res[2];
                const PageMedium* m = mediumInUse(r);
                // A resolution equal to the one in use, or to that of the current medium, asks for
                // nothing new and is left out. Any other stays in, and so does a value that is not
                // a pair of numbers.
                if (readPair(st->values[i], res) &&
                    ((res[0] == r->xres && res[1] == r->yres) ||
                     (hasResolution(m) && res[0] == m->resolution[0] && res[1] == m->resolution[1])))
                    continue;
            }
            (void)sn;
        }
        const VmValue v = st->values[i];
        // A dictionary in global memory must not refer to local objects, so a single such key or
        // value fails the whole call.
        if ((d->h.attrs & A_GLOBAL) && (!vmStorableInGlobal(k) || !vmStorableInGlobal(v))) {
            objRelease(ctx, vmVal(d));
            return VmValue(E_invalidaccess);
        }
        // The new dictionary needs a reference of its own to the value, as the request keeps its
        // own. If the store fails, that reference is given back.
        objAddRef(v);
        if (int e = dictPut(ctx, d, k, v)) {
            objRelease(ctx, v);
            objRelease(ctx, vmVal(d));
            return VmValue(e);
        }
    }
    return vmVal(d);
}
