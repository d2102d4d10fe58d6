// The adapter state and the queries other subsystems make of the job record.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "domadapter.h"
#include "dompassthrough.h"
#include "domimagedata.h"
#include "domtext.h"
#include "orvojob.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

// Creates and frees the one DomAdapterState a job has and answers questions about it. The state
// hangs on the job record, so a query goes from the context to the record and, for the adapter's
// own values, on to the state; either may be absent. Until domMakeAdapterState has run, the option
// getters answer fixed fallbacks, soft mask ids are 0 and image numbers are refused. Image numbers
// are kept by hash in a map that is made at the first store.
struct DomImageResourceMap {
    std::map<uint64_t, int64_t> ids;
};

namespace {

// Gives a reference to the record's own pointer, so assigning through it attaches or detaches the
// state. The record must not be null.
DomAdapterState*& stateSlot(OrvoPrivate* p) { return reinterpret_cast<DomAdapterState*&>(p->adapterState); }

DomAdapterState* stateOf(VmContext* ctx) {
    OrvoPrivate* p = orvoPrivateOf(ctx);
    return p ? stateSlot(p) : nullptr;
}

// The getters' shared shape: 18 without output or job record, the fallback
// without adapter state.
template <typename T, typename F>
int getField(VmContext* ctx, T* out, T fallback, F field) {
    // On either error the caller's output is left untouched.
    if (!out) return E_undefined;
    OrvoPrivate* p = orvoPrivateOf(ctx);
    if (!p) return E_undefined;
    DomAdapterState* s = stateSlot(p);
    *out = s ? field(s) : fallback;
    return 0;
}

}  // namespace

uint64_t domStaleFontDiscardThreshold(const char* text) {
    if (!text || !*text) return 100;
    uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 100;  // a sign or anything after the digits
        const uint64_t digit = uint64_t(*c - '0');
        // Tested before multiplying, so the value cannot wrap. 18446744073709551615 still passes:
        // before its last digit the value is 1844674407370955161, equal to the limit. A last digit
        // of 6 lowers the limit by one and gives 100.
        if (value > (UINT64_MAX - digit) / 10) return 100;
        value = value * 10 + digit;
    }
    return value;
}

int32_t domPatternDLLimit(const char* text) {
    if (!text || !*text) return 0;
    int64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        // Checking after each digit keeps the 64-bit value far from overflow however long the text
        // is: 2147483647 is kept, 2147483648 gives 0.
        if (value > INT32_MAX) return 0;
    }
    return int32_t(value);
}

int domMakeAdapterState(VmContext* ctx, uint32_t paintFlags) {
    OrvoPrivate* p = orvoPrivateOf(ctx);
    if (!p) return E_configurationerror;
    // The old state goes first, so a failure further down leaves the job with no state rather than
    // the earlier one.
    domFreeAdapterState(ctx);
    auto* s = static_cast<DomAdapterState*>(memAllocZero(ctx, sizeof(DomAdapterState)));
    if (!s) return E_VMerror;
    s->paintFlags = paintFlags;
    domInitTransparencyRecord(&s->wanted);
    domInitTransparencyRecord(&s->sent);
    s->renderingIntent = SN_RelativeColorimetric;
    s->blackPointCompensation = SN_Default;
    const bool pdfOut = (paintFlags & DOM_PAINT_PDFOUT) != 0;
    // The PDF output sets its own options after this; these are the other roads'.
    s->allowRestrictedFonts = 1;
    s->fontSetOption = pdfOut ? 1 : 0;
    // On the other roads the threshold stays 0 from the zero-filled allocation.
    if (pdfOut) s->discardThreshold = domStaleFontDiscardThreshold(std::getenv("Q_STALE_FONT_DISCARD_THRESH"));
    if (paintFlags & DOM_PAINT_RENDER) {
        const char* gross = std::getenv("ORVO_RENDER_GROSS_CLIP_IMAGES");
        // On unless the variable is exactly "disable"; unset or any other text leaves it on.
        s->grossClipImages = !(gross && std::strcmp(gross, "disable") == 0);
        s->patternDLLimit = domPatternDLLimit(std::getenv("ORVO_RENDER_PATTERN_DL_LIMIT_BYTES"));
    }
    // The state holds one counted reference to its map.
    try {
        s->unicodeCIDMap = TulnOrvo::CUnicodeCIDMap::create().detach();
    } catch (...) {
        s->unicodeCIDMap = nullptr;
    }
    // The state is not on the job record yet and owns nothing else, so freeing the block is enough
    // here.
    if (!s->unicodeCIDMap) {
        memFree(ctx, s);
        return E_VMerror;
    }
    stateSlot(p) = s;
    // The PostScript output's tables; its job sets the budget from its option.
    if (paintFlags & DOM_PAINT_PSOUT)
        if (const int e = domMakeImageTables(ctx, 0)) {
            // domFreeAdapterState finds the state through the job record, which is why the slot is
            // filled before this point. It also releases the CID map, which a plain memFree would
            // leak.
            domFreeAdapterState(ctx);
            return e;
        }
    return 0;
}

void domFreeAdapterState(VmContext* ctx) {
    OrvoPrivate* p = orvoPrivateOf(ctx);
    if (!p || !stateSlot(p)) return;
    // These two calls get only the context, so they must come while the slot still holds the
    // state.
    domDropSaveTokens(ctx);
    domRemoveFontFiles(ctx);
    DomAdapterState* s = stateSlot(p);
    // Gives back the reference detached in domMakeAdapterState.
    if (s->unicodeCIDMap) static_cast<TulnOrvo::CUnicodeCIDMap*>(s->unicodeCIDMap)->release();
    delete s->imageResources;
    domFreeImageTables(s);
    domFreeResourcedForms(s);
    domDropOpenGroupForms(ctx, s);
    domFreeFormRegistry(s);
    domForgetComplexCounts(s);
    domForgetType3Handles(s);
    delete s->tempFiles;
    memFree(ctx, s);
    // With the slot null, a second call returns at once and the queries see no state.
    stateSlot(p) = nullptr;
}

DomAdapterState* domAdapterStateOf(VmContext* ctx) { return stateOf(ctx); }

void domForgetImageResources(DomAdapterState* s) {
    if (!s) return;
    delete s->imageResources;
    // Nulling the pointer lets the next domJobSetImageResourceId start a fresh map.
    s->imageResources = nullptr;
}

bool domAdapterActive(VmContext* ctx) { return stateOf(ctx) != nullptr; }

int domPaintSwitchA(VmContext* ctx, uint32_t* out) {
    return getField<uint32_t>(ctx, out, 0, [](DomAdapterState* s) { return uint32_t(s->distSwitchA); });
}

int domPaintSwitchB(VmContext* ctx, uint32_t* out) {
    return getField<uint32_t>(ctx, out, 0, [](DomAdapterState* s) { return uint32_t(s->distSwitchB); });
}

int domJobGetPaintFlags(VmContext* ctx, uint32_t* out) {
    return getField<uint32_t>(ctx, out, 0, [](DomAdapterState* s) { return s->paintFlags; });
}

// Answers 0 to 3; relative colorimetric, an unlisted name and a missing state all give 1.
int domJobGetRenderingIntent(VmContext* ctx) {
    const DomAdapterState* s = stateOf(ctx);
    if (!s) return 1;
    switch (s->renderingIntent) {
    case SN_Perceptual: return 0;
    case SN_Saturation: return 2;
    case SN_AbsoluteColorimetric: return 3;
    default: return 1;
    }
}

int domJobGetAllowRestrictedFonts(VmContext* ctx, uint8_t* out) {
    return getField<uint8_t>(ctx, out, 1, [](DomAdapterState* s) { return s->allowRestrictedFonts; });
}

int domJobGetObjectOption(VmContext* ctx, uint8_t* out) {
    return getField<uint8_t>(ctx, out, 0, [](DomAdapterState* s) { return s->objectOption; });
}

// Without a state the answer is 1, though a state made for a road other than PDF output starts at
// 0.
int domJobGetFontSetOption(VmContext* ctx, uint8_t* out) {
    return getField<uint8_t>(ctx, out, 1, [](DomAdapterState* s) { return s->fontSetOption; });
}

int domJobGetClipOption(VmContext* ctx, uint8_t* out) {
    return getField<uint8_t>(ctx, out, 0, [](DomAdapterState* s) { return s->clipOption; });
}

int domJobSetMessage(VmContext* ctx, const char* text) {
    OrvoPrivate* p = orvoPrivateOf(ctx);
    if (!p) return E_undefined;
    p->conformanceMessage = text;
    return 0;
}

IKPLClassFactory* domJobGetClassFactory(VmContext* ctx) {
    OrvoPrivate* p = orvoPrivateOf(ctx);
    return p ? p->classFactory : nullptr;
}

int32_t domNewSoftMaskId(VmContext* ctx) {
    DomAdapterState* s = stateOf(ctx);
    if (!s) return 0;
    // The serial starts at zero, so the first id is 1 and 0 stays free to mean no soft mask.
    return ++s->softMaskSerial;
}

int64_t domJobFindImageResourceId(VmContext* ctx, uint64_t hash) {
    const DomAdapterState* s = stateOf(ctx);
    if (!s || !s->imageResources) return -1;
    const auto it = s->imageResources->ids.find(hash);
    return it == s->imageResources->ids.end() ? -1 : it->second;
}

// Hash 0 and negative numbers are refused, which keeps -1 unambiguous as the "not found" answer of
// the lookup. A repeated hash takes the new number, and running out of memory gives false.
bool domJobSetImageResourceId(VmContext* ctx, uint64_t hash, int64_t number) {
    DomAdapterState* s = stateOf(ctx);
    if (!s || hash == 0 || number < 0) return false;
    try {
        if (!s->imageResources) s->imageResources = new DomImageResourceMap;
        s->imageResources->ids[hash] = number;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace KPL
