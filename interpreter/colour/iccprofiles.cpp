// The profile set: set-up from the three page-device strings, names resolved
// to cached profiles, device links, reset, copy and the module table.
#include "iccmodule.h"

#include <lcms2.h>

#include <cstring>

#include "devices.h"
#include "graphics.h"
#include "kpllcmscache.h"
#include "vmcore.h"
#include "vmnames.h"

using KPL::CLCMSCachedProfile;
using KPL::CLCMSCacheManager;

const iccModule* iccModulePointer = nullptr;

namespace {

// Answers a fresh heap copy with its terminator, which the caller must free or hand to an entry or
// set, or none when memory runs out. name itself must not be null.
char* copyName(VmContext* ctx, const char* name) {
    const size_t n = std::strlen(name);
    char* p = static_cast<char*>(memAlloc(ctx, n + 1));
    if (p) std::memcpy(p, name, n + 1);
    return p;
}

void setInfoText(VmContext* ctx, const char* key, const char* text) {
    vmSetErrorInfoText(ctx, nameFromCString(ctx, key), text);
}

// Drops the counted reference each transform holds and then the array. A transform pointer may be
// none, since an input and output that are one profile need no conversion. Pointer and count are
// cleared together, so a second call finds nothing to release.
void releaseTransforms(VmContext* ctx, iccProfileEntry& e) {
    for (int32_t t = 0; t < e.transformCount; ++t)
        if (e.transforms[t].transform) e.transforms[t].transform->release();
    memFree(ctx, e.transforms);
    e.transforms = nullptr;
    e.transformCount = 0;
}

// Gives up everything the entry owns but leaves its slot in the array, so the positions of other
// entries do not move. The caller lowers entryCount or frees the array afterwards.
void releaseEntry(VmContext* ctx, iccProfileEntry& e) {
    releaseTransforms(ctx, e);
    memFree(ctx, e.data);
    e.data = nullptr;
    e.dataSize = 0;
    if (e.profile) e.profile->release();
    e.profile = nullptr;
    memFree(ctx, e.name);
    e.name = nullptr;
}

// Room for one more entry (the array grows by one).
int growEntries(VmContext* ctx, iccProfileSet* set) {
    // The array may move here, so a reference or pointer to an entry taken before this call must
    // not be used after it.
    void* grown = memRealloc(ctx, set->entries, size_t(set->entryCount + 1) * sizeof(iccProfileEntry));
    if (!grown) return E_VMerror;
    // Stored only on success, so a failed growth leaves the set as it was. entryCount is not
    // raised here: the new entry is zeroed, and the caller counts it once it is filled.
    set->entries = static_cast<iccProfileEntry*>(grown);
    std::memset(&set->entries[set->entryCount], 0, sizeof(iccProfileEntry));
    return 0;
}

// Keeps the header signatures in the entry and marks it as an ordinary profile: both link fields
// stay -1 until iccAddDeviceLink fills them in.
void fillHeader(iccProfileEntry& e, CLCMSCachedProfile* p) {
    cmsHPROFILE h = static_cast<cmsHPROFILE>(p->getHandle());
    e.deviceClass = uint32_t(cmsGetDeviceClass(h));
    e.colourSpace = uint32_t(cmsGetColorSpace(h));
    e.pcs = uint32_t(cmsGetPCS(h));
    e.linkInput = e.linkOutput = -1;
}

// Entries added from memory have no name and so match no name at all. The comparison is exact and
// case-sensitive.
bool sameName(const iccProfileEntry& e, const char* name) { return e.name && std::strcmp(e.name, name) == 0; }

// Appends an entry for the profile, or finds one holding the same object.
// Takes over the caller's reference. Answers the 1-based position or an error.
int entryForProfile(VmContext* ctx, iccProfileSet* set, CLCMSCachedProfile* p, int* position) {
    // Compares objects, not names or contents, so two names that lead to one cached object share
    // one entry.
    for (int32_t i = 0; i < set->entryCount; ++i)
        if (set->entries[i].profile == p) {
            // The entry already holds a reference of its own, so the one passed in is surplus.
            p->release();
            *position = i + 1;
            return 0;
        }
    // The reference is consumed on failure too, so callers must not release the profile again
    // after an error.
    if (const int e = growEntries(ctx, set)) {
        p->release();
        return e;
    }
    iccProfileEntry& e = set->entries[set->entryCount];
    e.profile = p;
    // The count comes from the data colour space of the header. iccResolveProfileName and
    // iccCopyProfileSet may overwrite it afterwards.
    e.channels = iccProfileChannels(uint32_t(cmsGetColorSpace(static_cast<cmsHPROFILE>(p->getHandle()))));
    fillHeader(e, p);
    *position = ++set->entryCount;
    return 0;
}

int freeSet(VmContext* ctx, const iccModule* module, iccProfileSet** slot) {
    if (!*slot) return 0;
    // The full reset empties the entries but keeps finalName and the set itself, which are freed
    // next. Clearing the slot at the end makes a repeated call harmless.
    iccResetProfileSet(ctx, module, *slot, 1);
    memFree(ctx, (*slot)->finalName);
    memFree(ctx, *slot);
    *slot = nullptr;
    return 0;
}

// Skips a leading ';' and answers the item's end.
size_t itemEnd(const uint8_t* text, size_t length, size_t at) {
    // With no further ';' the answer is length, so the last item needs no terminator. A ';' at the
    // starting position gives an empty item, which is why both callers step over separators first.
    size_t end = at;
    while (end < length && text[end] != ';') ++end;
    return end;
}

struct SetupKey {
    const char* key;
    int field;
};
// Each key includes its '=', so "InputRGB=" cannot match the start of "InputRGBImage=" and the
// order of the table does not matter.
const SetupKey kSetupKeys[] = {
    {"XYZ=", ICC_XYZ},
    {"InputRGB=", ICC_INPUT_RGB},
    {"InputRGBImage=", ICC_INPUT_RGB_IMAGE},
    {"OutputRGB=", ICC_OUTPUT_RGB},
    {"InputGrey=", ICC_INPUT_GREY},
    {"InputGreyImage=", ICC_INPUT_GREY_IMAGE},
    {"OutputGrey=", ICC_OUTPUT_GREY},
    {"OutputFinal=", ICC_OUTPUT_FINAL},
    {"InputCMYK=", ICC_INPUT_CMYK},
    {"InputCMYKImage=", ICC_INPUT_CMYK_IMAGE},
    {"OutputCMYK=", ICC_OUTPUT_CMYK},
};
const SetupKey kBlendKeys[] = {{"RGB=", ICC_BLEND_RGB}, {"Grey=", ICC_BLEND_GREY}, {"CMYK=", ICC_BLEND_CMYK}};

int copyPart(const uint8_t* from, size_t n, char* to) {
    // The target holds ICC_VALUE_MAX + 1 bytes, so 1023 bytes still fit with the terminator and
    // 1024 are refused.
    if (n > ICC_VALUE_MAX) return E_configurationerror;
    std::memcpy(to, from, n);
    to[n] = 0;
    return 0;
}

}  // namespace

// --- The set-up strings ----------------------------------------------------------------------

int iccParseSetupString(const uint8_t* text, size_t length, int blend, char (*fields)[ICC_VALUE_MAX + 1]) {
    const SetupKey* keys = blend ? kBlendKeys : kSetupKeys;
    const size_t keyCount = blend ? std::size(kBlendKeys) : std::size(kSetupKeys);
    // An absent key must read as an empty name, which iccResolveProfileName turns into index -1.
    // "XYZ=" with nothing behind it therefore means the same as no XYZ item.
    for (size_t k = 0; k < keyCount; ++k) fields[keys[k].field][0] = 0;
    size_t at = 0;
    while (at < length) {
        if (text[at] == ';') {
            ++at;
            continue;
        }
        // For "InputRGB=a.icc;XYZ=b" the first item runs from 0 to 14: the key takes 9 bytes and
        // leaves the 5 of "a.icc". The ';' at 14 is skipped, and the second item runs from 15 to
        // 20.
        const size_t end = itemEnd(text, length, at);
        const SetupKey* hit = nullptr;
        for (size_t k = 0; k < keyCount && !hit; ++k) {
            const size_t n = std::strlen(keys[k].key);
            // The length test comes first so that memcmp cannot read past the item into the next
            // one or beyond the string, which carries its length and is not assumed to be
            // terminated.
            if (end - at >= n && std::memcmp(text + at, keys[k].key, n) == 0) hit = &keys[k];
        }
        if (!hit) return E_configurationerror;
        const size_t n = std::strlen(hit->key);
        if (const int e = copyPart(text + at + n, end - at - n, fields[hit->field])) return e;
        at = end;
    }
    return 0;
}

int iccNextDeviceLinkItem(const uint8_t* text, size_t length, size_t* at, char* input, char* output, char* link) {
    size_t p = *at;
    while (p < length && text[p] == ';') ++p;
    if (p >= length) {
        *at = p;
        return 0;
    }
    // The position moves past the item before its parts are checked, so a caller looping on a -1
    // answer still gets forward.
    const size_t end = itemEnd(text, length, p);
    *at = end;
    const uint8_t* comma = static_cast<const uint8_t*>(std::memchr(text + p, ',', end - p));
    if (!comma) return -1;
    const size_t afterComma = size_t(comma - text) + 1;
    // The search for '=' starts behind the comma, so an '=' in the input part does not split the
    // item. In "sRGB,Coated=link.icc" the comma is at 4 and the '=' at 11, and the link name takes
    // the 8 bytes from 12 to 20.
    const uint8_t* equals = static_cast<const uint8_t*>(std::memchr(text + afterComma, '=', end - afterComma));
    if (!equals) return -1;
    const size_t afterEquals = size_t(equals - text) + 1;
    // An overlong part can leave the earlier buffers already overwritten, so the three parts count
    // only when the answer is 1.
    if (copyPart(text + p, size_t(comma - text) - p, input) || copyPart(comma + 1, size_t(equals - comma) - 1, output) ||
        copyPart(equals + 1, end - afterEquals, link))
        return -1;
    return 1;
}

// --- Names to profiles -----------------------------------------------------------------------

int iccLoadNamedProfile(VmContext* ctx, const char* name, CLCMSCachedProfile** profile) {
    *profile = nullptr;
    // A profile already in the cache is taken without touching the file system. detach passes the
    // counted reference to the caller, who must release it or hand it to an entry.
    if (KPL::shared_ptr<CLCMSCachedProfile> p = CLCMSCacheManager::findProfile(name)) {
        *profile = p.detach();
        return 0;
    }
    const VmValue f = fsOpenFile(ctx, name, FM_READ, 0);
    // The file open answers either a file or an error code in the same value. The name goes into
    // errorinfo under "ColorSync" here, and under "lcms" when the file opened but its contents
    // were refused.
    if (vmIsCode(f)) {
        setInfoText(ctx, "ColorSync", name);
        return int(f);
    }
    VmFile* file = vmFileOf(f);
    const int64_t available = fileBytesAvailable(ctx, file);
    int result = 0;
    uint8_t* bytes = nullptr;
    // The size must be known, nonzero and within 32 bits, because the whole file is read in a
    // single call whose count is an int32_t.
    if (available <= 0 || available > INT32_MAX) {
        result = E_ioerror;
    } else if (!(bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(available))))) {
        result = E_VMerror;
    } else {
        if (fileReadBytes(ctx, f, bytes, int32_t(available)) != 0) result = E_ioerror;
    }
    // Reached on success and failure alike, so the file is closed and its reference dropped before
    // the bytes are judged.
    fileClose(ctx, file, 0);
    objRelease(ctx, f);
    // Running out of memory says nothing about the profile, so only read failures name it in
    // errorinfo.
    if (result == E_ioerror) setInfoText(ctx, "lcms", name);
    if (result == 0) {
        KPL::shared_ptr<CLCMSCachedProfile> p =
            CLCMSCacheManager::openProfileFromMem(name, bytes, uint32_t(available));
        if (p)
            *profile = p.detach();
        else {
            setInfoText(ctx, "lcms", name);
            result = E_rangecheck;
        }
    }
    memFree(ctx, bytes);
    return result;
}

// Turns a name into a 1-based index in *slot, trying the slot's present entry, then the set-up
// entries, then the cache or file. channels 0 accepts any component count. An empty name is no
// error and gives -1.
int iccResolveProfileName(VmContext* ctx, iccProfileSet* set, const char* name, int channels, int32_t* slot) {
    if (!name || !*name) {
        *slot = -1;
        return 0;
    }
    // A slot that still points at an entry of this name is kept as it is, without a new look at
    // the component count. The value in *slot is thus also input, and callers must set it to -1 or
    // a former index.
    if (*slot >= 1 && *slot <= set->entryCount && sameName(set->entries[*slot - 1], name)) return 0;
    // Only set-up entries are searched, since those behind them vanish at a partial reset. A name
    // that matches with the wrong component count is passed over, and the load below then judges
    // the profile's own count.
    for (int32_t i = 0; i < set->setupEntryCount && i < set->entryCount; ++i) {
        const iccProfileEntry& e = set->entries[i];
        if (sameName(e, name) && (channels == 0 || e.channels == channels)) {
            *slot = i + 1;
            return 0;
        }
    }
    *slot = -1;
    CLCMSCachedProfile* p = nullptr;
    const int loaded = iccLoadNamedProfile(ctx, name, &p);
    // Whatever kept the profile from loading, the set-up string is at fault, so every error but a
    // lack of memory is reported as a configuration error.
    if (loaded) return loaded == E_VMerror ? E_VMerror : E_configurationerror;
    const int own = iccProfileChannels(uint32_t(cmsGetColorSpace(static_cast<cmsHPROFILE>(p->getHandle()))));
    if (channels != 0 && own != channels) {
        p->release();
        return E_configurationerror;
    }
    // The name is copied before the set changes, so running out of memory here leaves the entries
    // as they were.
    char* copy = copyName(ctx, name);
    if (!copy) {
        p->release();
        return E_VMerror;
    }
    int position = 0;
    // The profile's reference has been taken over even on failure, so only the name copy is left
    // to free.
    if (const int e = entryForProfile(ctx, set, p, &position)) {
        memFree(ctx, copy);
        return e;
    }
    iccProfileEntry& e = set->entries[position - 1];
    // Set-up entries run up to the highest one named, so a reset never frees
    // one that a slot still holds.
    if (position > set->setupEntryCount) set->setupEntryCount = position;
    *slot = position;
    e.channels = channels ? channels : own;
    // The entry may be an existing one found by object, with a name from earlier. The old name is
    // freed and the newest one stands.
    memFree(ctx, e.name);
    e.name = copy;
    return 0;
}

// --- Operations of the set ---------------------------------------------------------------------

int iccSetupProfiles(VmContext* ctx, const iccModule* module, iccProfileSet** setSlot, const char* inputGrey,
                     const char* inputRGB, const char* inputCMYK, const char* outputGrey, const char* outputRGB,
                     const char* outputCMYK, const char* outputFinal, const char* xyz, const char* blendGrey,
                     const char* blendRGB, const char* blendCMYK) {
    // The set is made on the first call and reused later, keeping its entries, so a profile named
    // again is found without being opened again.
    if (!*setSlot) {
        *setSlot = static_cast<iccProfileSet*>(memAllocZero(ctx, sizeof(iccProfileSet)));
        if (!*setSlot) return E_VMerror;
        iccProfileSet* s = *setSlot;
        s->inputGrey = s->inputRGB = s->inputCMYK = s->blendCMYK = -1;
    }
    iccProfileSet* set = *setSlot;
    // These slots start from none on each call. The input slots and blendCMYK keep their former
    // index, which lets iccResolveProfileName confirm an unchanged name at once.
    set->outputGrey = set->outputRGB = set->outputCMYK = -1;
    set->imageGrey = set->imageRGB = set->imageCMYK = -1;
    set->blendGrey = set->blendRGB = set->finalOutput = set->xyz = -1;
    const struct {
        const char* name;
        int channels;
        int32_t* slot;
    } order[] = {
        {inputGrey, 1, &set->inputGrey},   {outputGrey, 1, &set->outputGrey}, {blendGrey, 1, &set->blendGrey},
        {inputRGB, 3, &set->inputRGB},     {outputRGB, 3, &set->outputRGB},   {blendRGB, 3, &set->blendRGB},
        {inputCMYK, 4, &set->inputCMYK},   {outputCMYK, 4, &set->outputCMYK}, {blendCMYK, 4, &set->blendCMYK},
        {xyz, 3, &set->xyz},               {outputFinal, 0, &set->finalOutput},
    };
    int result = 0;
    // The first failure ends the loop. The slots filled by then do not matter, because the whole
    // set is freed below.
    for (const auto& o : order)
        if ((result = iccResolveProfileName(ctx, set, o.name, o.channels, o.slot)) != 0) break;
    // The final output accepts any component count, so its width is taken from the profile's
    // colour space and kept in finalChannels for iccGetFinalProfile.
    if (result == 0 && set->finalOutput >= 1) {
        iccProfileEntry& e = set->entries[set->finalOutput - 1];
        e.channels = iccProfileChannels(e.colourSpace);
        set->finalChannels = e.channels;
    }
    if (result) {
        // Failure leaves no half-built set: *setSlot becomes none, and callers must test it before
        // they use the set again.
        freeSet(ctx, module, setSlot);
        return result;
    }
    set->ready = 1;
    return 0;
}

// Needs a set from iccSetupProfiles and does nothing without one. On failure the set is emptied
// and marked not ready but stays allocated, unlike a failed iccSetupProfiles, which frees it.
int iccSetImageProfiles(VmContext* ctx, const iccModule* module, iccProfileSet* set, const char* imageGrey,
                        const char* imageRGB, const char* imageCMYK) {
    if (!set) return 0;
    int r = iccResolveProfileName(ctx, set, imageGrey, 1, &set->imageGrey);
    if (!r) r = iccResolveProfileName(ctx, set, imageRGB, 3, &set->imageRGB);
    if (!r) r = iccResolveProfileName(ctx, set, imageCMYK, 4, &set->imageCMYK);
    if (r) {
        iccResetProfileSet(ctx, module, set, 1);
        set->ready = 0;
    }
    return r;
}

int iccFreeProfileSet(VmContext* ctx, const iccModule* module, iccProfileSet** setSlot) {
    return freeSet(ctx, module, setSlot);
}

// A partial reset (releaseAll 0) drops all transforms and the entries behind the set-up ones. A
// full reset drops all entries too. Neither frees the set or its finalName.
int iccResetProfileSet(VmContext* ctx, const iccModule*, iccProfileSet* set, int releaseAll) {
    if (!set) return 0;
    for (int32_t i = 0; i < set->entryCount; ++i) {
        releaseTransforms(ctx, set->entries[i]);
        // With 5 entries of which 3 are from the set-up, a partial reset releases positions 4 and
        // 5 and lowers the count to 3. Indices 1 to 3 stay valid, and their transforms have to be
        // made again.
        if (releaseAll || i >= set->setupEntryCount) releaseEntry(ctx, set->entries[i]);
    }
    if (releaseAll) {
        memFree(ctx, set->entries);
        set->entries = nullptr;
        set->entryCount = 0;
        set->setupEntryCount = 0;
        set->linkCount = 0;
        // Nothing is left for an index to name.
        set->outputGrey = set->outputRGB = set->outputCMYK = set->inputGrey = set->inputRGB = set->inputCMYK = -1;
        set->imageGrey = set->imageRGB = set->imageCMYK = set->blendGrey = set->blendRGB = set->blendCMYK = -1;
        set->finalOutput = set->xyz = -1;
    } else {
        if (set->entryCount > set->setupEntryCount) set->entryCount = set->setupEntryCount;
        // While an override is active the input and image slots may name entries just released, so
        // the saved indices come back. A full reset skips this, as the saved indices would name
        // nothing either.
        if (set->overrideActive) {
            set->inputCMYK = set->savedInputCMYK;
            set->inputRGB = set->savedInputRGB;
            set->inputGrey = set->savedInputGrey;
            set->imageCMYK = set->savedImageCMYK;
            set->imageRGB = set->savedImageRGB;
            set->imageGrey = set->savedImageGrey;
        }
    }
    set->overrideActive = 0;
    return 0;
}

int iccAddDeviceLink(VmContext* ctx, const iccModule*, iccProfileSet* set, const char* inputPart,
                     const char* outputPart, const char* linkName) {
    if (!set) return 0;
    int32_t in = -1, out = -1;
    // The parts are matched as substrings, and the first named entry containing each one wins. An
    // empty part matches the first named entry, and both parts may settle on the same one.
    for (int32_t i = 0; i < set->entryCount && (in < 0 || out < 0); ++i) {
        const char* n = set->entries[i].name;
        if (!n) continue;
        if (in < 0 && std::strstr(n, inputPart)) in = i + 1;
        if (out < 0 && std::strstr(n, outputPart)) out = i + 1;
    }
    // A link whose ends are not in the set is passed over without an error, so the links must be
    // added after the set-up profiles are resolved.
    if (in < 0 || out < 0 || set->entries[in - 1].channels == 0) return 0;
    int32_t link = -1;
    // The link must take as many components as its input profile has. Resolving it may move the
    // entries array, so the lines below index it afresh instead of keeping a reference.
    if (const int e = iccResolveProfileName(ctx, set, linkName, set->entries[in - 1].channels, &link)) return e;
    if (link < 1) return 0;
    set->entries[link - 1].linkInput = in;
    set->entries[link - 1].linkOutput = out;
    ++set->linkCount;
    return 0;
}

// Any value of which other than 0 (input) and 1 (output) asks for the blending profiles. The order
// is always grey, RGB, CMYK.
int iccGetDefaultProfiles(VmContext*, const iccModule*, iccProfileSet* set, int32_t* first, int32_t* second,
                          int32_t* third, int which) {
    if (!set) {
        *first = *second = *third = -1;
        return 0;
    }
    if (which == 0) {
        *first = set->inputGrey, *second = set->inputRGB, *third = set->inputCMYK;
    } else if (which == 1) {
        *first = set->outputGrey, *second = set->outputRGB, *third = set->outputCMYK;
    } else {
        *first = set->blendGrey, *second = set->blendRGB, *third = set->blendCMYK;
    }
    return 0;
}

int iccGetFinalProfile(VmContext*, const iccModule*, iccProfileSet* set, int32_t* index, int32_t* channels) {
    *index = set ? set->finalOutput : -1;
    *channels = set ? set->finalChannels : 0;
    return 0;
}

// Without a valid output index resultChannels keeps what the caller put there.
int iccGetResultChannels(VmContext*, const iccModule*, iccProfileSet* set, iccRequest* request) {
    if (set && request->outProfile >= 1 && request->outProfile <= set->entryCount)
        request->resultChannels = set->entries[request->outProfile - 1].channels;
    return 0;
}

int iccGetProfileData(VmContext*, const iccModule*, iccProfileSet* set, iccProfileData* query) {
    // An index outside the set is reported as -2 with answer 0, not as an error, and the other
    // fields are left alone. Callers must therefore look at the index before using them.
    if (!set || query->index < 1 || query->index > set->entryCount) {
        query->index = -2;
        return 0;
    }
    const iccProfileEntry& e = set->entries[query->index - 1];
    // The bytes still belong to the entry and last only until it is released. A profile loaded by
    // name keeps no copy, so it gives no bytes and size 0, but its component count is valid.
    query->bytes = e.data;
    query->size = e.data ? e.dataSize : 0;
    query->channels = e.channels;
    return 0;
}

// Brings a destination up to date with the source, making it when the slot is empty. An error
// while entries are being added leaves the destination in its slot with those added so far, and
// its owner still has to free it.
int iccCopyProfileSet(VmContext* ctx, const iccModule* module, const iccProfileSet* source,
                      iccProfileSet** destinationSlot) {
    if (!source) return 0;
    if (!*destinationSlot) {
        iccProfileSet* d = static_cast<iccProfileSet*>(memAlloc(ctx, sizeof(iccProfileSet)));
        if (!d) return E_VMerror;
        *d = *source;
        // The structure copy also took the source's pointers. They are cleared so that the two
        // sets never free the same entries or name.
        d->entries = nullptr;
        d->entryCount = d->setupEntryCount = 0;
        d->finalName = nullptr;
        if (source->finalName && !(d->finalName = copyName(ctx, source->finalName))) {
            memFree(ctx, d);
            return E_VMerror;
        }
        *destinationSlot = d;
    }
    iccProfileSet* d = *destinationSlot;
    // For an existing destination only the input, image and override fields are refreshed. They
    // are copied as plain numbers and rely on the entries having the same positions in both sets.
    d->inputGrey = source->inputGrey, d->inputRGB = source->inputRGB, d->inputCMYK = source->inputCMYK;
    d->imageGrey = source->imageGrey, d->imageRGB = source->imageRGB, d->imageCMYK = source->imageCMYK;
    d->overrideActive = source->overrideActive;
    d->savedInputCMYK = source->savedInputCMYK, d->savedInputRGB = source->savedInputRGB;
    d->savedInputGrey = source->savedInputGrey, d->savedImageCMYK = source->savedImageCMYK;
    d->savedImageRGB = source->savedImageRGB, d->savedImageGrey = source->savedImageGrey;
    // Only entries the destination lacks are added, in source order: with 2 there and 5 in the
    // source, those at offsets 2, 3 and 4 follow. Transforms are not copied.
    for (int32_t i = d->entryCount; i < source->entryCount; ++i) {
        const iccProfileEntry& s = source->entries[i];
        if (s.name) {
            int position = 0;
            CLCMSCachedProfile* p = nullptr;
            // Loading by name again gives the destination a counted reference of its own, so
            // either set can be freed first.
            if (const int e = iccLoadNamedProfile(ctx, s.name, &p)) return e;
            char* copy = copyName(ctx, s.name);
            if (!copy) {
                p->release();
                return E_VMerror;
            }
            if (const int e = entryForProfile(ctx, d, p, &position)) {
                memFree(ctx, copy);
                return e;
            }
            iccProfileEntry& e = d->entries[position - 1];
            e.channels = s.channels;
            e.linkInput = s.linkInput;
            e.linkOutput = s.linkOutput;
            memFree(ctx, e.name);
            e.name = copy;
            if (position > d->setupEntryCount) d->setupEntryCount = position;
        } else if (s.data) {
            int32_t index = -1;
            if (const int e = iccAddProfileFromMemory(ctx, module, d, s.data, s.dataSize, s.channels, &index))
                return e;
        }
    }
    return 0;
}

// --- Applying the page device's strings -----------------------------------------------------------

namespace {

DeviceNode* findColourConverter(VmContext* ctx) {
    // The bound ends the walk even if the chain should loop back on itself.
    int guard = 0;
    for (DeviceNode* n = devHead(ctx); n && guard < 4096; n = n->next, ++guard)
        if (n->desc && n->desc->name && std::strcmp(n->desc->name, "@colourc") == 0) return n;
    return nullptr;
}

// A missing key and a value of another type both count as absent, so neither raises an error.
bool stringEntry(VmContext* ctx, VmDict* dict, const char* key, VmValue* value) {
    *value = dictGet(ctx, dict, nameFromCString(ctx, key));
    return vmIsType(*value, VT_STRING);
}

}  // namespace

// The work runs in a fixed order: both strings are parsed before any profile changes, then come
// set-up profiles, image profiles and device links, and last the answers. An error, or a chain
// without the node, leaves all four outputs at -1.
int iccApplyProfileSetup(VmContext* ctx, VmDict* dict, int32_t* outGrey, int32_t* outRGB, int32_t* outCMYK,
                         int32_t* final, int forceHookReset) {
    *outGrey = *outRGB = *outCMYK = *final = -1;
    DeviceNode* node = findColourConverter(ctx);
    if (!node || !node->priv) return 0;
    // Cleared first and set again only when a ready set is found at the end, so the flag does not
    // outlive a set-up that failed.
    node->desc->state &= ~uint32_t(DEVS_DEEP);
    IccDeviceState* dev = static_cast<IccDeviceState*>(node->priv);
    // Eleven set-up fields and three blending fields (heap: 14 KiB).
    auto* fields = static_cast<char(*)[ICC_VALUE_MAX + 1]>(memAllocZero(ctx, 14 * (ICC_VALUE_MAX + 1)));
    if (!fields) return E_VMerror;
    char(*blend)[ICC_VALUE_MAX + 1] = fields + ICC_SETUP_KEYS;
    VmValue setup = 0, blending = 0, links = 0;
    const bool haveSetup = stringEntry(ctx, dict, "ProfileSetup", &setup);
    int result = 0;
    if (haveSetup) {
        const uint8_t* text;
        const int n = vmStringText(setup, &text);
        result = iccParseSetupString(text, size_t(n), 0, fields);
    }
    // The blending string is checked even when no "ProfileSetup" came with it, but its fields are
    // used only together with one.
    if (!result && stringEntry(ctx, dict, "BlendingProfileSetup", &blending)) {
        const uint8_t* text;
        const int n = vmStringText(blending, &text);
        result = iccParseSetupString(text, size_t(n), 1, blend);
    }
    if (result) {
        memFree(ctx, fields);
        return result;
    }
    const iccModule* m = dev->module;
    if (haveSetup && m) {
        // Generated profiles belong to the old set-up, so they are dropped before the set changes.
        if (dev->dropGenerated) dev->dropGenerated(ctx, dev);
        result = m->setupProfiles(ctx, m, &dev->set, fields[ICC_INPUT_GREY], fields[ICC_INPUT_RGB],
                                  fields[ICC_INPUT_CMYK], fields[ICC_OUTPUT_GREY], fields[ICC_OUTPUT_RGB],
                                  fields[ICC_OUTPUT_CMYK], fields[ICC_OUTPUT_FINAL], fields[ICC_XYZ],
                                  blend[ICC_BLEND_GREY], blend[ICC_BLEND_RGB], blend[ICC_BLEND_CMYK]);
        if (!result && (fields[ICC_INPUT_GREY_IMAGE][0] || fields[ICC_INPUT_RGB_IMAGE][0] ||
                        fields[ICC_INPUT_CMYK_IMAGE][0]))
            result = m->setImageProfiles(ctx, m, dev->set, fields[ICC_INPUT_GREY_IMAGE],
                                         fields[ICC_INPUT_RGB_IMAGE], fields[ICC_INPUT_CMYK_IMAGE]);
        // The set is tested again because a failed set-up has freed it. After failed image
        // profiles it is empty, and then no link finds its ends.
        if (dev->set && stringEntry(ctx, dict, "DeviceLinkProfileSetup", &links)) {
            const uint8_t* text;
            const size_t n = size_t(vmStringText(links, &text));
            char* parts = static_cast<char*>(memAlloc(ctx, 3 * (ICC_VALUE_MAX + 1)));
            if (parts) {
                size_t at = 0;
                int item;
                // An item of -1 is skipped and the loop goes on. The answer of addDeviceLink is
                // not looked at, so a link that cannot be loaded does not fail the set-up.
                while ((item = iccNextDeviceLinkItem(text, n, &at, parts, parts + ICC_VALUE_MAX + 1,
                                                     parts + 2 * (ICC_VALUE_MAX + 1))) != 0)
                    if (item > 0)
                        m->addDeviceLink(ctx, m, dev->set, parts, parts + ICC_VALUE_MAX + 1,
                                         parts + 2 * (ICC_VALUE_MAX + 1));
                memFree(ctx, parts);
            }
        }
    }
    // Both strings are used up here, even after a failed set-up, so the next page-device change
    // does not apply them again. A blending string that came alone stays in the dictionary.
    if (haveSetup) {
        dictUndef(ctx, dict, nameFromCString(ctx, "BlendingProfileSetup"));
        dictUndef(ctx, dict, nameFromCString(ctx, "ProfileSetup"));
    }
    if (result) {
        memFree(ctx, fields);
        return result;
    }
    // Also reached without a new "ProfileSetup": the indices of the set from an earlier call are
    // then reported again.
    iccProfileSet* set = dev->set;
    if (set && set->ready) {
        *final = set->finalOutput;
        *outGrey = set->outputGrey;
        *outRGB = set->outputRGB;
        *outCMYK = set->outputCMYK;
        GsState* gs = gsCurrent(ctx);
        if (haveSetup && fields[ICC_XYZ][0] && gs && gs->pd) gs->pd->flags2 |= 1u;
        if (haveSetup && fields[ICC_OUTPUT_FINAL][0]) {
            // The copy is made before the old name is freed, so running out of memory leaves the
            // former finalName intact.
            char* copy = copyName(ctx, fields[ICC_OUTPUT_FINAL]);
            if (!copy) {
                memFree(ctx, fields);
                return E_VMerror;
            }
            memFree(ctx, set->finalName);
            set->finalName = copy;
        }
        node->desc->state |= DEVS_DEEP;
    }
    memFree(ctx, fields);
    // With no final profile and no forced reset the other devices need not be told. Otherwise the
    // control call is passed on from this node.
    if (forceHookReset == 0 && *final < 1) return 0;
    devForwardControl(ctx, 0x10A0D, nullptr, 0, node);
    return 0;
}
