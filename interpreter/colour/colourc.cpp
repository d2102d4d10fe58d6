// "@colourc": colours, painting, images and blends converted through the
// colour-management module, and its control calls.
#include "colourc.h"

#include <algorithm>
#include <cstring>

#include "blendpaint.h"
#include "convproto.h"
#include "graphics.h"
#include "pagedevice.h"
#include "iccfromcie.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int kMaxColorants = 4096;

// Rows wider than this are converted again rather than kept.
constexpr size_t kKeptRowLimit = size_t(1) << 20;
constexpr int kKeptEnd = 8;     // rows kept at each end of a playback
constexpr int kKeptImages = 4;  // images kept at once (several share a band)

// Family bits of the overprint channels (19 to 24) and the marker (18).
constexpr uint32_t kChannelBits = 0x1FC0000;

struct KeptImage {
    uint64_t key, signature;  // the image, and the conversion the rows were made by
    size_t rowBytes;
    uint8_t* rows;            // two halves of 2 x kKeptEnd rows: the last playback's and this one's
    int32_t row[4 * kKeptEnd];  // the image row in each, -1 none
    int32_t half;             // this playback's half
    int32_t headFilled, tailNext;
    uint32_t used;
};

// A heap block of the scratch pool, reused by exact size.
struct ScratchBlock {
    ScratchBlock* next;
    size_t size;
    uint8_t inUse;
};

// The output colorants of the page device: their names, the three records
// that describe them (the output model, and the DeviceN spaces of converted
// colours and of converted images), the identity map and the positions of
// the process colorants in the list.
constexpr int kOutputRecords = 3;

struct Colourc {
    IccDeviceState icc;  // first: the set-up works on it
    int32_t outFamily;   // 1, 3 or 4, or the final profile's count
    int32_t outColours;
    int32_t separated;
    int32_t wants16;     // -1 undecided
    int32_t reordered;
    // The page device's separations beyond the output colorants.
    int32_t extraCount;
    VmValue* extra;
    // The output colorants (outNameCount names) and their records; each
    // record's table is its own block (names, tints, tints16, transferred).
    int32_t outNameCount;
    VmValue* outNames;
    ColourRecord outModel[kOutputRecords];
    uint8_t* outModelTable[kOutputRecords];
    int32_t* identity;     // 0 ... kMaxColorants - 1
    int32_t processAt[4];  // each process colorant's position in the list, -1 none
    ScratchBlock* scratch;
    VmValue openIntent;
    IccHostHook* hook;
    // The colour cache.
    ColourRecord cachedInput;
    VmValue cachedIntent;
    ColourRecord converted;
    uint8_t cacheValid, converting, stale, inputHeld;
    uint8_t cachedKeep;  // "KeepFinalProfileColours" when the cache was filled
    uint8_t freshConversion;  // the cache was filled by this conversion
    // Images.
    ColourRecord imageSpace;
    uint8_t rowsNeedConversion, imageColourHeld, imageActive, imageSpot;
    int32_t imageBits, imageComponents, outBits, outComponents;
    uint32_t imageFamily;
    int32_t imageProfile;
    VmValue imageIntent;
    uint8_t* rows;
    size_t rowsSize;
    size_t rowsZeroed;  // bytes at the start of rows known to be zeros
    ColourRecord heldColour;
    ColourRecord* heldSlot;
    // The one-colorant DeviceN table of a kept spot on separated output
    // (names, tints, tints16, transferred tints), shared by colours and images.
    uint8_t* spotTable;
    // A Separation image of a process colorant that is colour-corrected: its
    // channel in the output family, else -1; the expanded process row.
    int32_t sepChannel;
    uint8_t* sepRow;
    size_t sepRowSize;
    // Profiles generated from CIE-based spaces (iccfromcie.h): the cache
    // dictionary (counted) and whether notices of such spaces ask for them.
    VmDict* generated;
    uint8_t useGenerated;
    // The table of a converted DeviceN colour that keeps spots beside the
    // output colorants (names, tints, tints16, transferred tints).
    uint8_t* dnTable;
    size_t dnTableSize;
    // A DeviceN image of corrected process colorants and surviving spots:
    // its colorants' process family, each colorant's process slot, the
    // spots' positions, the converted space's table and the process rows.
    int32_t dnImageFamily, dnImageKept;
    int32_t* dnImageSlots;     // per colorant, -1 none
    int32_t* dnImageSpots;     // per kept spot, its colorant
    uint8_t* dnImageTable;
    uint8_t* dnProcessIn;
    uint8_t* dnProcessOut;
    size_t dnProcessSize;
    // Images a display list plays band by band: the rows converted at both
    // ends of each one's last playback (a band's rows meet the band before
    // it at one end or the other), so that each row is converted once.
    KeptImage kept[kKeptImages];
    uint32_t keptClock;
    int32_t keptActive;  // the slot of the image being played, -1 none
    uint8_t keptStart;   // an image began: its first row finds its slot
};

Colourc* recordOf(DeviceNode* node) { return static_cast<Colourc*>(node->priv); }

void dropGenerated(VmContext* ctx, IccDeviceState* state) {
    auto* c = reinterpret_cast<Colourc*>(state);
    if (c->generated) objRelease(ctx, vmVal(c->generated));
    c->generated = nullptr;
}

bool ready(const Colourc* c) { return c && c->icc.set && c->icc.set->ready; }

VmValue currentIntent(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    if (gs && vmIsName(gs->intent)) return gs->intent;
    return nameSystem(ctx, ctx->up.ints[UPI_DefaultRenderingIntent]);
}

int familySpaceName(int32_t family) {
    return family == 1 ? SN_DeviceGray : family == 3 ? SN_DeviceRGB : SN_DeviceCMYK;
}

// A colour record of a process family with no counted parts.
void plainRecord(VmContext* ctx, ColourRecord* r, int32_t family) {
    std::memset(r, 0, sizeof *r);
    r->family = uint32_t(family);
    r->space = nameSystem(ctx, familySpaceName(family));
    r->colorantName = VM_NULL;
    r->pattern = VM_NULL;
    r->attributes = VM_NULL;
}

// Whether another device of the chain below declares 16-bit colour.
bool belowDeclaresDeep(DeviceNode* node) {
    int guard = 0;
    for (DeviceNode* n = node->next; n && ++guard < 4096; n = n->next)
        if (n->desc && (n->desc->state & DEVS_DEEP) && std::strcmp(n->desc->name, "@colourc") != 0) return true;
    return false;
}

// The family whose device values feed the conversion of a colour: its own for
// process colours, else that of the space its values were computed in.
int32_t processFamilyOf(VmContext* ctx, const ColourRecord* c) {
    const uint32_t f = c->family & ~(FAM_TRANSIENT | FAM_ONESHOT | FAM_FORCE | FAM_NONOTIFY);
    if (!(f & (FAM_SEPARATION | FAM_DEVICEN | FAM_INDEXED))) {
        const int32_t n = int32_t(f & FAM_COUNT);
        return n == 1 || n == 3 || n == 4 ? n : 0;
    }
    // [/Separation name alternate tint], [/DeviceN names alternate tint], [/Indexed base hival lookup]
    if (!vmIsType(c->space, VT_ARRAY)) return 4;
    VmArray* a = vmArr(c->space);
    const int at = (f & FAM_INDEXED) ? 1 : 2;
    if (a->h.length <= at) return 4;
    const int32_t alt = colourSpaceFamily(ctx, a->elems[at]);
    const int32_t n = alt > 0 && !(uint32_t(alt) & (FAM_SEPARATION | FAM_DEVICEN | FAM_INDEXED)) ? alt & FAM_COUNT : 4;
    return n == 1 || n == 3 ? n : 4;
}

void deviceValuesOf(const ColourRecord* c, int32_t family, uint16_t* v) {
    if (family == 1) {
        v[0] = c->deviceValues[DV_GRAY];
    } else if (family == 3) {
        v[0] = c->deviceValues[DV_RED], v[1] = c->deviceValues[DV_GREEN], v[2] = c->deviceValues[DV_BLUE];
    } else {
        for (int i = 0; i < 4; ++i) v[i] = c->deviceValues[DV_CYAN + i];
    }
}

bool sameColour(const ColourRecord* a, const ColourRecord* b) {
    // The channel bits merged under overprint simulation follow the overprint
    // state, whose changes make the converted colour stale themselves.
    if (((a->family ^ b->family) & ~kChannelBits) || a->space != b->space || a->colorantName != b->colorantName ||
        a->pattern != b->pattern || a->profileIndex != b->profileIndex ||
        std::memcmp(a->deviceValues, b->deviceValues, sizeof a->deviceValues) != 0 ||
        std::memcmp(a->familyValues, b->familyValues, sizeof a->familyValues) != 0 ||
        a->separationValue != b->separationValue || a->colorantCount != b->colorantCount)
        return false;
    if ((a->family & FAM_DEVICEN) && a->colorantCount && a->tints16 && b->tints16)
        return std::memcmp(a->tints16, b->tints16, size_t(a->colorantCount) * 2) == 0;
    return true;
}

// The pattern of an uncoloured tiling pattern (by its record or dictionary), else none.
const PatternInstanceHead* uncolouredTiling(VmValue v) {
    const PatternInstanceHead* p = vmIsType(v, VT_PATTERN) ? reinterpret_cast<const PatternInstanceHead*>(vmObj(v))
                                                           : colourPatternInstance(v);
    return p && p->patternType == 1 && p->paintType == 2 ? p : nullptr;
}

// An uncoloured tiling pattern's colour over a gray, RGB or CMYK space: its
// underlying colour converts, the pattern goes with it to the painting.
bool uncolouredProcess(const ColourRecord* col) {
    if (!(col->family & FAM_PATTERN) || !uncolouredTiling(col->pattern)) return false;
    if (col->family & (FAM_SEPARATION | FAM_DEVICEN | FAM_INDEXED | FAM_CIE)) return false;
    const uint32_t n = col->family & FAM_COUNT;
    return n == 1 || n == 3 || n == 4;
}

void invalidate(Colourc* c) {
    c->cacheValid = 0;
    c->converting = 0;
}

// One of the output colorants: the process colorants of the output model, or
// on separated output the colorants the page device names for it. Such a
// colorant is converted even where the device has a plate of it while
// "ColorCorrectProcessSeparations" is on.
bool iccIsOutputColorant(VmContext* ctx, const Colourc* c, VmValue name) {
    const VmValue n = vmLiteral(name);
    const int idx = nameSystemIndex(ctx, n);
    if (idx == SN_All || idx == SN_None) return false;
    if (c->separated && c->outNames)
        for (int32_t i = 0; i < c->outNameCount; ++i)
            if (vmLiteral(c->outNames[i]) == n) return true;
    const int pi = colourProcessIndex(ctx, name);  // Red 0 ... Black 7
    if (pi < 0) return false;
    if (c->outFamily == 3) return pi <= 2;
    if (c->outFamily == 1) return pi == 3;
    return pi >= 4;
}

// --- Scratch pool: colorant lists longer than the stack's 64 entries ---------------------

void* scratchTake(VmContext* ctx, Colourc* c, size_t size) {
    for (ScratchBlock* b = c->scratch; b; b = b->next)
        if (!b->inUse && b->size == size) {
            b->inUse = 1;
            return b + 1;
        }
    auto* b = static_cast<ScratchBlock*>(memAlloc(ctx, sizeof(ScratchBlock) + size));
    if (!b) return nullptr;
    b->size = size;
    b->inUse = 1;
    b->next = c->scratch;
    c->scratch = b;
    return b + 1;
}

void scratchGive(void* p) {
    if (p) reinterpret_cast<ScratchBlock*>(p)[-1].inUse = 0;
}

// Frees the blocks not in use (all of them when the device closes).
void scratchFree(VmContext* ctx, Colourc* c, bool all) {
    ScratchBlock** at = &c->scratch;
    while (*at) {
        ScratchBlock* b = *at;
        if (all || !b->inUse) {
            *at = b->next;
            memFree(ctx, b);
        } else {
            at = &b->next;
        }
    }
}

// A list of n colorant positions: on the stack up to 64, else from the pool.
struct ColorantList {
    int32_t small[64];
    int32_t* at = nullptr;
    Colourc* owner = nullptr;
    ColorantList(VmContext* ctx, Colourc* c, int32_t n) {
        if (n <= 64) {
            at = small;
        } else {
            owner = c;
            at = static_cast<int32_t*>(scratchTake(ctx, c, size_t(n) * 4));
        }
    }
    ~ColorantList() {
        if (owner) scratchGive(at);
    }
    ColorantList(const ColorantList&) = delete;
    ColorantList& operator=(const ColorantList&) = delete;
};

// --- Output model ------------------------------------------------------------------------

void freeOutputModel(VmContext* ctx, Colourc* c) {
    for (int i = 0; i < kOutputRecords; ++i) {
        memFree(ctx, c->outModelTable[i]);
        c->outModelTable[i] = nullptr;
        std::memset(&c->outModel[i], 0, sizeof c->outModel[i]);
    }
    memFree(ctx, c->outNames);
    c->outNames = nullptr;
    c->outNameCount = 0;
    memFree(ctx, c->extra);
    c->extra = nullptr;
    c->extraCount = 0;
    memFree(ctx, c->identity);
    c->identity = nullptr;
}

// The records of the output colorants c->outNames: the first is the output
// model (a DeviceN record of the names on separated output, else of the
// output colour count), the other two DeviceN records of the names.
int buildOutputRecords(VmContext* ctx, Colourc* c) {
    const int32_t n = c->outNameCount;
    const size_t entry = sizeof(VmValue) + sizeof(float) + 2 * sizeof(uint16_t);
    for (int i = 0; i < kOutputRecords; ++i) {
        ColourRecord* r = &c->outModel[i];
        const bool names = i > 0 || c->separated;
        const int32_t fam = c->outColours == 1 || c->outColours == 3 ? c->outColours : 4;
        plainRecord(ctx, r, fam);
        r->profileIndex = -1;
        if (!names) continue;
        c->outModelTable[i] = static_cast<uint8_t*>(memAllocZero(ctx, size_t(n) * entry));
        if (!c->outModelTable[i]) return E_VMerror;
        r->family = FAM_DEVICEN | uint32_t(fam);
        r->space = nameSystem(ctx, SN_DeviceN);
        r->colorantCount = uint16_t(n);
        r->tableBorrowed = 1;  // the device's, never the graphics state's to free
        r->names = reinterpret_cast<VmValue*>(c->outModelTable[i]);
        r->tints = reinterpret_cast<float*>(r->names + n);
        r->tints16 = reinterpret_cast<uint16_t*>(r->tints + n);
        r->transferredTints = r->tints16 + n;
        for (int32_t k = 0; k < n; ++k) {
            r->names[k] = c->outNames[k];
            r->tints16[k] = r->transferredTints[k] = kColourOne;
        }
    }
    return 0;
}

// The process colorant names of an output family in their natural order.
int processNamesOf(int32_t family, int* names) {
    static const int kNames[3][4] = {{SN_Gray}, {SN_Red, SN_Green, SN_Blue}, {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black}};
    const int k = family == 1 ? 0 : family == 3 ? 1 : 2;
    const int n = family == 1 ? 1 : family == 3 ? 3 : 4;
    std::memcpy(names, kNames[k], sizeof(int) * size_t(n));
    return n;
}

// The output colorants from the page device's "SeparationColorNames": on
// separated output its first output-colour-count names; an output of a
// process family takes its process colorants in their natural order when
// the list lacks one of them among those names (composite pages list their
// spots there, or nothing). Separated output of another colour count needs
// the names.
int buildOutputColorants(VmContext* ctx, Colourc* c, GsState* gs) {
    const int32_t count = c->outColours;
    if (count < 1 || count > kMaxColorants) return E_configurationerror;
    const VmValue list = gs && vmIsType(gs->pageDevice, VT_DICT)
                             ? dictGet(ctx, vmDictOf(gs->pageDevice), nameFromCString(ctx, "SeparationColorNames"))
                             : VM_EMPTY;
    const bool process = count == 1 || count == 3 || count == 4;
    const int32_t family = count == 1 ? 1 : count == 3 ? 3 : 4;
    int natural[4];
    const int nproc = processNamesOf(family, natural);
    bool usable = vmIsType(list, VT_ARRAY) && vmArr(list)->h.length >= count;
    if (usable)
        for (int32_t k = 0; k < count && usable; ++k) usable = vmIsName(objArrayGet(vmArr(list), k));
    if (usable && process)
        for (int p = 0; p < nproc && usable; ++p) {
            bool found = false;
            for (int32_t k = 0; k < count && !found; ++k)
                found = vmLiteral(objArrayGet(vmArr(list), k)) == nameSystem(ctx, natural[p]);
            usable = found;
        }
    if (!usable && !process) return E_configurationerror;
    c->outNames = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(count)));
    c->identity = static_cast<int32_t*>(memAlloc(ctx, sizeof(int32_t) * kMaxColorants));
    if (!c->outNames || !c->identity) return E_VMerror;
    c->outNameCount = count;
    for (int32_t k = 0; k < count; ++k)
        c->outNames[k] = usable ? vmLiteral(objArrayGet(vmArr(list), k)) : nameSystem(ctx, natural[k]);
    for (int32_t i = 0; i < kMaxColorants; ++i) c->identity[i] = i;
    c->reordered = 0;
    for (int p = 0; p < 4; ++p) c->processAt[p] = -1;
    if (process) {
        for (int p = 0; p < nproc; ++p) {
            for (int32_t k = 0; k < count && c->processAt[p] < 0; ++k)
                if (c->outNames[k] == nameSystem(ctx, natural[p])) c->processAt[p] = k;
            if (c->processAt[p] != p) c->reordered = 1;
        }
    }
    return buildOutputRecords(ctx, c);
}

// Where process slot s of the output family goes among its output colorants.
int32_t outputPosition(const Colourc* c, int32_t s) {
    const int32_t n = c->outFamily == 1 || c->outFamily == 3 ? c->outFamily : 4;
    const int32_t at = c->reordered && s < 4 && c->processAt[s] >= 0 ? c->processAt[s] : c->identity ? c->identity[s] : s;
    return at < n ? at : s;
}

// The name of output colorant k.
VmValue outputName(VmContext* ctx, const Colourc* c, int32_t k) {
    if (c->outNames && k < c->outNameCount) return c->outNames[k];
    int natural[4];
    processNamesOf(c->outFamily, natural);
    return nameSystem(ctx, natural[k < 4 ? k : 3]);
}

// Whether the device renders the colorant itself: a process colorant of the
// output is colour-corrected instead while "ColorCorrectProcessSeparations" is on.
bool colorantSurvives(VmContext* ctx, const Colourc* c, VmValue name, uint32_t family) {
    if (!colourDeviceHasColorant(ctx, name, family)) return false;
    static const int kCorrect = upBoolIndex("ColorCorrectProcessSeparations");
    return !(upBool(ctx, kCorrect) && iccIsOutputColorant(ctx, c, name));
}

// A colour already in the final profile's terms: "KeepFinalProfileColours"
// hands its values to the output as they are instead of its plates.
bool inFinalProfile(VmContext* ctx, const Colourc* c, const ColourRecord* col) {
    static const int kKeep = upBoolIndex("KeepFinalProfileColours");
    return upBool(ctx, kKeep) && ready(c) && c->icc.set->finalOutput >= 1 && col->profileIndex == c->icc.set->finalOutput;
}

// Whether the colour's colorants are rendered by the device itself.
bool spotsSurvive(VmContext* ctx, const Colourc* c, const ColourRecord* col) {
    if (col->family & FAM_SEPARATION) return colorantSurvives(ctx, c, col->colorantName, col->family);
    if ((col->family & FAM_DEVICEN) && inFinalProfile(ctx, c, col)) return false;
    if ((col->family & FAM_DEVICEN) && !col->someColorantMissing && col->names && col->colorantCount > 0) {
        if (col->family & FAM_LEADING_PROCESS) return false;  // its process colorants convert
        for (int i = 0; i < col->colorantCount; ++i)
            if (!colorantSurvives(ctx, c, col->names[i], col->family)) return false;
        return true;
    }
    return false;
}

// The colorant of a Separation that the separated output renders as a plate
// of its own, else VM_NULL.
VmValue keptSeparationSpot(VmContext* ctx, const Colourc* c, const ColourRecord* col) {
    if (!c->separated || !(col->family & FAM_SEPARATION) || !vmIsName(col->colorantName)) return VM_NULL;
    const int idx = nameSystemIndex(ctx, vmLiteral(col->colorantName));
    if (idx == SN_All || idx == SN_None) return VM_NULL;
    return colorantSurvives(ctx, c, col->colorantName, col->family) ? col->colorantName : VM_NULL;
}

// A DeviceN record of the one colorant, its table in c->spotTable.
int spotRecord(VmContext* ctx, Colourc* c, ColourRecord* r, VmValue name, uint16_t tint, uint16_t transferred) {
    if (!c->spotTable) {
        c->spotTable = static_cast<uint8_t*>(memAllocZero(ctx, 8 + 4 + 2 + 2));
        if (!c->spotTable) return E_VMerror;
    }
    plainRecord(ctx, r, 4);
    r->family = FAM_DEVICEN | 4;
    r->space = nameSystem(ctx, SN_DeviceN);
    r->colorantCount = 1;
    r->tableBorrowed = 1;  // the device's, never the graphics state's to free
    r->names = reinterpret_cast<VmValue*>(c->spotTable);
    r->tints = reinterpret_cast<float*>(c->spotTable + 8);
    r->tints16 = reinterpret_cast<uint16_t*>(c->spotTable + 12);
    r->transferredTints = reinterpret_cast<uint16_t*>(c->spotTable + 14);
    r->names[0] = name;
    r->tints[0] = 1.0f - float(tint) / 65534.0f;
    r->tints16[0] = tint;
    r->transferredTints[0] = transferred;
    r->familyValues[0] = tint;
    r->separationValue = transferred;
    if (c->hook && c->hook->outputColour) c->hook->outputColour(ctx, c->hook->user, r);
    return 0;
}

// The process family of a DeviceN colour's colorants: 3 when the first three
// are Red, Green and Blue (each once, in any order), else 4 when Cyan, Magenta, Yellow or Black occur at
// least as often as Red, Green, Blue and more often than Gray, else 1 when Gray
// occurs, else 0.
int32_t colorantsFamily(VmContext* ctx, const ColourRecord* col) {
    if (col->family & FAM_LEADING_PROCESS) {
        // Gray first, or Cyan, Magenta, Yellow, Black first, else RGB.
        const int n = col->names ? col->colorantCount : 0;
        if (n >= 1 && colourProcessIndex(ctx, col->names[0]) == 3) return 1;
        bool cmyk = n >= 4;
        for (int i = 0; i < 4 && cmyk; ++i) cmyk = colourProcessIndex(ctx, col->names[i]) == 4 + i;
        return cmyk ? 4 : 3;
    }
    int rgb = 0, cmyk = 0, gray = 0;
    bool firstRGB = col->colorantCount >= 3;
    unsigned firstSeen = 0;
    for (int i = 0; i < col->colorantCount; ++i) {
        const int pi = colourProcessIndex(ctx, col->names[i]);  // Red 0 ... Black 7
        if (pi >= 0 && pi <= 2) ++rgb;
        else if (pi == 3) ++gray;
        else if (pi >= 4) ++cmyk;
        if (i < 3) {
            if (!(pi >= 0 && pi <= 2) || (firstSeen & (1u << pi))) firstRGB = false;
            else firstSeen |= 1u << pi;
        }
    }
    if (firstRGB) return 3;
    if (cmyk > 0 && cmyk >= rgb && cmyk > gray) return 4;
    return gray > 0 ? 1 : 0;
}

// The slot of a colorant in a process colour of the family, or -1.
int processSlot(VmContext* ctx, VmValue name, int32_t family) {
    const int pi = colourProcessIndex(ctx, name);
    if (family == 4) return pi >= 4 ? pi - 4 : -1;
    if (family == 3) return pi >= 0 && pi <= 2 ? pi : -1;
    return pi == 3 ? 0 : -1;
}

// A DeviceN colour all of whose colorants the device has, some of them output
// colorants that are colour-corrected and some spots it renders itself: the
// spots' positions in survivors (up to the count answered), else 0.
int survivingSpots(VmContext* ctx, const Colourc* c, const ColourRecord* col, int32_t* survivors) {
    if (!(col->family & FAM_DEVICEN) || col->someColorantMissing || !col->names || !col->tints16 ||
        col->colorantCount <= 0 || col->colorantCount > kMaxColorants || inFinalProfile(ctx, c, col))
        return 0;
    int kept = 0;
    bool forced = false;
    // Leading process colorants of their producer are no candidates.
    const int32_t leading = (col->family & FAM_LEADING_PROCESS) ? colorantsFamily(ctx, col) : 0;
    for (int i = 0; i < col->colorantCount; ++i) {
        if (!colourDeviceHasColorant(ctx, col->names[i], col->family)) return 0;
        if (i >= leading && colorantSurvives(ctx, c, col->names[i], col->family)) {
            bool twice = false;
            for (int k = 0; k < kept && !twice; ++k) twice = col->names[survivors[k]] == col->names[i];
            if (!twice) survivors[kept++] = i;
        } else {
            forced = true;
        }
    }
    return forced ? kept : 0;
}

// c->converted as a DeviceN colour of `total` colorants over the device's
// table (grown as needed): names, tints, tints16, transferred tints.
int convertedDeviceN(VmContext* ctx, Colourc* c, int32_t total, int32_t family) {
    const size_t need = size_t(total) * (sizeof(VmValue) + sizeof(float) + 2 * sizeof(uint16_t));
    if (need > c->dnTableSize) {
        auto* grown = static_cast<uint8_t*>(memAllocZero(ctx, need));
        if (!grown) return E_VMerror;
        memFree(ctx, c->dnTable);
        c->dnTable = grown;
        c->dnTableSize = need;
    }
    ColourRecord* r = &c->converted;
    plainRecord(ctx, r, family);
    r->family = FAM_DEVICEN | uint32_t(family);
    r->space = nameSystem(ctx, SN_DeviceN);
    r->colorantCount = uint16_t(total);
    r->tableBorrowed = 1;  // the device's, never the graphics state's to free
    r->names = reinterpret_cast<VmValue*>(c->dnTable);
    r->tints = reinterpret_cast<float*>(r->names + total);
    r->tints16 = reinterpret_cast<uint16_t*>(r->tints + total);
    r->transferredTints = r->tints16 + total;
    return 0;
}

// The converted colour of such a DeviceN colour: a DeviceN colour of the
// output colorants, converted from the process colorants' tints, followed by
// the surviving spots with their own tints.
int convertForcedDeviceN(VmContext* ctx, Colourc* c, const ColourRecord* col, const int32_t* survivors, int kept,
                         VmValue intent) {
    const int32_t outFamily = c->outFamily;
    if (outFamily != 1 && outFamily != 3 && outFamily != 4) return E_configurationerror;
    const int32_t total = outFamily + kept;
    // The process colour of the colorants' family; slots no colorant feeds are no ink.
    const int32_t family = colorantsFamily(ctx, col);
    GsState* gs = gsCurrent(ctx);
    const uint16_t unset = gs && (gs->sp.paintFlags & PF_OVERPRINT) ? kColourNotPainted : kColourOne;
    uint16_t in[4] = {unset, unset, unset, unset}, out[16] = {};
    for (int i = 0; i < 4; ++i) out[i] = kColourOne;
    if (family > 0) {
        bool filled[4] = {};
        for (int i = 0; i < col->colorantCount; ++i) {
            const int slot = processSlot(ctx, col->names[i], family);
            if (slot >= 0 && !filled[slot]) {
                in[slot] = col->tints16[i];
                filled[slot] = true;
            }
        }
        iccRequest r{};
        r.inFamily = uint32_t(family);
        // The colour's profile is its alternate's: it describes these
        // process tints only when the alternate is of their family.
        r.inProfile = processFamilyOf(ctx, col) == family ? col->profileIndex : -1;
        r.intent = intent;
        r.inSamples = in;
        r.inBits = 16;
        r.outFamily = uint32_t(outFamily);
        r.outSamples = out;
        r.outBits = 16;
        r.count = 1;
        const iccModule* m = c->icc.module;
        if (const int e = m->convert(ctx, m, c->icc.set, &r)) return e;
    }
    if (const int e = convertedDeviceN(ctx, c, total, 4)) return e;
    ColourRecord* r = &c->converted;
    // The output colorants in the page device's order, the process result at
    // each one's position.
    uint16_t placed[4] = {out[0], out[1], out[2], out[3]};
    for (int32_t s = 0; s < outFamily; ++s) placed[outputPosition(c, s)] = out[s];
    for (int32_t k = 0; k < total; ++k) {
        const bool process = k < outFamily;
        r->names[k] = process ? outputName(ctx, c, k) : col->names[survivors[k - outFamily]];
        r->tints16[k] = process ? placed[k] : col->tints16[survivors[k - outFamily]];
        r->transferredTints[k] = process || !col->transferredTints ? r->tints16[k]
                                                                    : col->transferredTints[survivors[k - outFamily]];
        r->tints[k] = 1.0f - float(std::min<uint16_t>(r->tints16[k], kColourOne)) / float(kColourOne);
        if (k < 4) r->familyValues[k] = r->tints16[k];
    }
    if (c->hook && c->hook->outputColour) c->hook->outputColour(ctx, c->hook->user, r);
    if (c->hook && c->hook->afterConversion)
        if (const int e = c->hook->afterConversion(ctx, c->hook->user, col, r, nullptr, 0, 1, 16)) return e;
    c->cacheValid = 1;
    c->converting = 1;
    return 0;
}

// The colour of surviving colorants while a host hook is installed: a DeviceN
// colour of them with their own tints (a Separation "All": every output
// colorant), of which the hook is told.
int hookedSpots(VmContext* ctx, Colourc* c, const ColourRecord* col) {
    const bool all = (col->family & FAM_SEPARATION) && vmIsName(col->colorantName) &&
                     nameSystemIndex(ctx, vmLiteral(col->colorantName)) == SN_All;
    const int32_t total = (col->family & FAM_SEPARATION) ? (all ? c->outColours : 1) : col->colorantCount;
    if (total < 1 || total > kMaxColorants) return E_limitcheck;
    if (const int e = convertedDeviceN(ctx, c, total, 4)) return e;
    ColourRecord* r = &c->converted;
    for (int32_t k = 0; k < total; ++k) {
        if (col->family & FAM_SEPARATION) {
            r->names[k] = all ? outputName(ctx, c, k) : col->colorantName;
            r->tints16[k] = col->invertedTint;
            r->transferredTints[k] = col->separationValue;
        } else {
            r->names[k] = col->names[k];
            r->tints16[k] = col->tints16 ? col->tints16[k] : kColourOne;
            r->transferredTints[k] = col->transferredTints ? col->transferredTints[k] : r->tints16[k];
        }
        r->tints[k] = 1.0f - float(std::min<uint16_t>(r->tints16[k], kColourOne)) / float(kColourOne);
        if (k < 4) r->familyValues[k] = r->tints16[k];
    }
    r->separationValue = r->transferredTints[0];
    if (c->hook->outputColour) c->hook->outputColour(ctx, c->hook->user, r);
    if (c->hook->afterConversion)
        if (const int e = c->hook->afterConversion(ctx, c->hook->user, col, r, nullptr, 0, 1, 16)) return e;
    c->cacheValid = 1;
    c->converting = 1;
    return 0;
}

// A converted process colour while a host hook is installed: a DeviceN colour
// of the output colorants, each process value at its place, of which the
// hook is told.
int hookedProcess(VmContext* ctx, Colourc* c, const ColourRecord* col, const uint16_t* out, int32_t outFamily) {
    const int32_t total = outFamily;
    uint16_t placed[4] = {out[0], out[1], out[2], out[3]};
    for (int32_t s = 0; s < outFamily; ++s) placed[outputPosition(c, s)] = out[s];
    if (const int e = convertedDeviceN(ctx, c, total, outFamily)) return e;
    ColourRecord* r = &c->converted;
    for (int32_t k = 0; k < total; ++k) {
        r->names[k] = outputName(ctx, c, k);
        // Gray and RGB values are light; the colorants' tints are ink.
        r->tints16[k] = r->transferredTints[k] = outFamily == 4 ? placed[k] : uint16_t(kColourOne - std::min<uint16_t>(placed[k], kColourOne));
        r->tints[k] = 1.0f - float(std::min<uint16_t>(r->tints16[k], kColourOne)) / float(kColourOne);
        r->familyValues[k] = r->tints16[k];
    }
    r->separationValue = r->transferredTints[0];
    if (c->hook->outputColour) c->hook->outputColour(ctx, c->hook->user, r);
    if (c->hook->afterConversion)
        if (const int e = c->hook->afterConversion(ctx, c->hook->user, col, r, nullptr, 0, 1, 16)) return e;
    return 0;
}

// Converts the current colour into c->converted; sets c->converting.
int convertCurrent(VmContext* ctx, Colourc* c) {
    GsState* gs = gsCurrent(ctx);
    ColourRecord* col = &gs->colour;
    c->stale = 0;
    const VmValue intent = currentIntent(ctx);
    const uint8_t keep = (col->family & FAM_DEVICEN) && inFinalProfile(ctx, c, col) ? 1 : 0;
    if (c->cacheValid && c->cachedIntent == intent && c->cachedKeep == keep && sameColour(col, &c->cachedInput)) {
        c->freshConversion = 0;
        if (c->converting && (c->converted.family & FAM_DEVICEN) && c->hook && c->hook->afterConversion)
            return c->hook->afterConversion(ctx, c->hook->user, col, &c->converted, nullptr, 0, 1, 16);
        return 0;
    }
    if (c->inputHeld) colourRelease(ctx, &c->cachedInput);
    c->inputHeld = 0;
    c->cacheValid = 0;
    c->converting = 0;
    c->freshConversion = 1;
    if (col->family & FAM_DEVICEN && col->colorantCount > kMaxColorants) return E_limitcheck;
    if (int e = colourCopy(ctx, &c->cachedInput, 0, col)) return e;
    c->inputHeld = 1;
    c->cachedIntent = intent;
    c->cachedKeep = keep;
    if (!ready(c)) {
        // A host hook without a profile set: the colorants the device renders
        // go to the hook, a process colour's CMYK values unconverted.
        if (col->family & FAM_PATTERN) {
            c->cacheValid = 1;
            return 0;
        }
        if ((col->family & (FAM_SEPARATION | FAM_DEVICEN)) && spotsSurvive(ctx, c, col)) return hookedSpots(ctx, c, col);
        if (c->outFamily != 4) {
            c->cacheValid = 1;
            return 0;
        }
        uint16_t cmyk[4];
        deviceValuesOf(col, 4, cmyk);
        plainRecord(ctx, &c->converted, 4);
        for (int i = 0; i < 4; ++i) c->converted.familyValues[i] = c->converted.deviceValues[DV_CYAN + i] = cmyk[i];
        c->cacheValid = 1;
        c->converting = 1;
        return hookedProcess(ctx, c, col, cmyk, 4);
    }
    if (keep && (c->outFamily == 1 || c->outFamily == 3 || c->outFamily == 4) && col->names && col->tints16) {
        // Its process colorants go to their channels unconverted; others are no ink.
        plainRecord(ctx, &c->converted, c->outFamily);
        for (int i = 0; i < 4; ++i) c->converted.familyValues[i] = 0xfffe;
        for (int i = 0; i < col->colorantCount; ++i) {
            const int pi = colourProcessIndex(ctx, col->names[i]);  // Red 0 ... Black 7
            const int slot = c->outFamily == 4 ? (pi >= 4 ? pi - 4 : -1)
                             : c->outFamily == 3 ? (pi >= 0 && pi <= 2 ? pi : -1)
                                                 : (pi == 3 ? 0 : -1);
            if (slot >= 0) c->converted.familyValues[slot] = col->tints16[i];
        }
        c->converted.family |= FAM_NONOTIFY;
        colourUpdateDeviceValues(ctx, &c->converted, uint32_t(c->outFamily), 0, 0);
        c->converted.family &= ~FAM_NONOTIFY;
        if (c->outFamily == 4)
            for (int i = 0; i < 4; ++i) c->converted.deviceValues[DV_CYAN + i] = c->converted.familyValues[i];
        c->cacheValid = 1;
        c->converting = 1;
        return 0;
    }
    const int32_t family = processFamilyOf(ctx, col);
    if (!(col->family & FAM_PATTERN)) {
        if (const VmValue spot = keptSeparationSpot(ctx, c, col); spot != VM_NULL) {
            // Separated output takes the plate as a one-colorant DeviceN colour.
            if (const int e = spotRecord(ctx, c, &c->converted, spot, col->invertedTint, col->separationValue)) return e;
            if (c->hook && c->hook->afterConversion)
                if (const int e = c->hook->afterConversion(ctx, c->hook->user, col, &c->converted, nullptr, 0, 1, 16))
                    return e;
            c->cacheValid = 1;
            c->converting = 1;
            return 0;
        }
    }
    if (((col->family & FAM_PATTERN) && !uncolouredProcess(col)) || family == 0 || spotsSurvive(ctx, c, col)) {
        if (c->hook && !(col->family & FAM_PATTERN) && (col->family & (FAM_SEPARATION | FAM_DEVICEN)) &&
            spotsSurvive(ctx, c, col))
            return hookedSpots(ctx, c, col);
        c->cacheValid = 1;  // passed on as it is
        return 0;
    }
    if (col->family & FAM_DEVICEN) {
        ColorantList survivors(ctx, c, col->colorantCount);
        if (!survivors.at) return E_VMerror;
        const int kept = survivingSpots(ctx, c, col, survivors.at);
        const int e = kept > 0 ? convertForcedDeviceN(ctx, c, col, survivors.at, kept, intent) : 0;
        if (e || kept > 0) return e;
    }
    int32_t valuesFamily = family, inProfile = col->profileIndex;
    if ((col->family & FAM_CIE) && inProfile < 1 && !(col->family & (FAM_SEPARATION | FAM_DEVICEN | FAM_INDEXED))) {
        // A CIE-based colour without a profile of its own: its RGB values through
        // the XYZ profile once the set-up names one; on separated output its CMYK
        // values are the output's.
        GsState* gs = gsCurrent(ctx);
        if (gs && gs->pd && (gs->pd->flags2 & 1u) && c->icc.set->xyz >= 1) {
            valuesFamily = 3;
            inProfile = c->icc.set->xyz;
        } else if (c->separated && c->icc.set->outputCMYK >= 1) {
            valuesFamily = 4;
            inProfile = c->icc.set->outputCMYK;
        } else if (c->useGenerated) {
            // Its values are the output's already: converted through the
            // profile made of its space, or device colour of the rendering
            // dictionary.
            const iccProfileSet* s = c->icc.set;
            const int32_t out = c->outFamily == 1 ? s->outputGrey : c->outFamily == 3 ? s->outputRGB : s->outputCMYK;
            if (out >= 1 && s->finalOutput < 1) {
                valuesFamily = c->outFamily;
                inProfile = out;
            }
        }
    }
    uint16_t in[4], out[16] = {};
    deviceValuesOf(col, valuesFamily, in);
    iccRequest r{};
    r.inFamily = uint32_t(valuesFamily) | (col->family & FAM_CIE);
    r.inProfile = inProfile;
    r.intent = intent;
    r.inSamples = in;
    r.inBits = 16;
    r.outFamily = uint32_t(c->outFamily);
    r.outSamples = out;
    r.outBits = 16;
    r.count = 1;
    const iccModule* m = c->icc.module;
    if (const int e = m->convert(ctx, m, c->icc.set, &r)) return e;
    const int32_t outCount = std::clamp<int32_t>(r.resultChannels, 1, 4);
    const int32_t outFamily = outCount == 2 ? 4 : outCount;
    plainRecord(ctx, &c->converted, outFamily);
    for (int i = 0; i < outFamily && i < 4; ++i) c->converted.familyValues[i] = out[i];
    c->converted.family |= FAM_NONOTIFY;
    colourUpdateDeviceValues(ctx, &c->converted, uint32_t(outFamily), 0, 0);
    c->converted.family &= ~FAM_NONOTIFY;
    if (outFamily == 4)
        for (int i = 0; i < 4; ++i) c->converted.deviceValues[DV_CYAN + i] = out[i];
    c->cacheValid = 1;
    c->converting = 1;
    if (c->hook && outFamily == c->outFamily) return hookedProcess(ctx, c, col, out, outFamily);
    return 0;
}

// --- Slots ---------------------------------------------------------------------------------

// Under overprint simulation the converted colour carries the channels the
// caller's colour leaves, with the overprint marker, and the devices below
// are told of it (control 0x10A0F) unless the caller's colour was told already.
int simulateOverprint(VmContext* ctx, Colourc* c, DeviceNode* node) {
    ColourRecord* col = &gsCurrent(ctx)->colour;
    if (c->freshConversion) {
        c->freshConversion = 0;
        const uint32_t mask = devOverprintChannelMask(ctx, col, 1) & kChannelBits;
        c->cachedInput.family |= mask;
        c->converted.family |= mask | FAM_OVERPRINT_CHANNELS;
        if (col->family & FAM_OVERPRINT_CHANNELS) return 0;
    } else if (!(c->converted.family & FAM_OVERPRINT_CHANNELS)) {
        return 0;
    }
    struct {
        ColourRecord colour;
        uint64_t zero;
    } notice{c->converted, 0};
    notice.colour.tableBorrowed = 1;  // the devices below must not free the device's tables
    const int r = devForwardControl(ctx, 0x10A0F, &notice, sizeof notice, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

int ccSetColour(VmContext* ctx, int change, DeviceNode* node) {
    Colourc* c = recordOf(node);
    GsState* gs = gsCurrent(ctx);
    if (!c || (!ready(c) && !c->hook) || gs->colour.family == 0 || (gs->pd && (gs->pd->flags & 0x80000000u)) ||
        gs->colour.colorantName == VM_EMPTY) {
        if (c) invalidate(c);
        return devForwardSetColour(ctx, change, node->next);
    }
    if (const int e = convertCurrent(ctx, c)) {
        invalidate(c);
        return e;
    }
    if (!c->converting) return devForwardSetColour(ctx, change, node->next);
    if (upBool(ctx, UPB_SimulateOverprint))
        if (const int e = simulateOverprint(ctx, c, node)) return e;
    const ColourRecord saved = gs->colour;
    gs->colour = c->converted;
    const int r = devForwardSetColour(ctx, change, node->next);
    gs->colour = saved;
    return r;
}

int ccSetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    if (Colourc* c = recordOf(node)) c->stale = 1, c->cacheValid = 0;
    return devForwardSetOverprint(ctx, change, node->next);
}

// The converted colour of a pattern colour paints that pattern: the device
// below paints its cells in the converted underlying colour.
void keepPattern(const ColourRecord& caller, ColourRecord* converted) {
    if ((caller.family & FAM_PATTERN) && vmIsHeap(caller.pattern) && !vmIsHeap(converted->pattern)) {
        converted->family |= FAM_PATTERN;
        converted->pattern = caller.pattern;  // the caller's reference
    }
}

// The step that puts the caller's colour back once the painting of a pattern
// (continuation steps of the devices below) is over, or abandoned.
struct RestoreFrame {
    ColourRecord caller;  // its counted parts are the graphics state's again when put back
    uint8_t restored;
};

void restoreCaller(VmFrame* f) {
    auto* d = vmFrameDataAs<RestoreFrame>(f);
    if (d->restored) return;
    d->restored = 1;
    // The converted colour borrows the caller's parts; a copy the painting
    // made of a DeviceN table goes.
    colourRestoreRecord(f->ctx, &gsCurrent(f->ctx)->colour, &d->caller);
}

VmValue restoreStep(VmFrame* f) {
    restoreCaller(f);
    return 0;
}

int restoreControl(VmFrame* f, int code) {
    if (code == 2) return 1;  // holds nothing a restore could take away
    restoreCaller(f);
    return 1;
}

// Runs a painting call with the converted colour in the graphics state.
template <class F>
int paint(VmContext* ctx, DeviceNode* node, int frameName, F&& forward) {
    Colourc* c = recordOf(node);
    GsState* gs = gsCurrent(ctx);
    if (!c || (!ready(c) && !c->hook)) return forward();
    // The page's erase (a colour without a colorant name) is white in every
    // colorant below: converting it would lose the mark and paint the colour.
    if (gs->colour.colorantName == VM_EMPTY) return forward();
    // A stale colour, a new intent or a colour set without a notice converts
    // here; an unchanged one is a cache hit.
    if (const int e = convertCurrent(ctx, c)) {
        invalidate(c);
        return e;
    }
    if (!c->converting) return forward();
    const ColourRecord saved = gs->colour;
    ColourRecord converted = c->converted;
    keepPattern(saved, &converted);
    if (!vmIsHeap(converted.pattern)) {
        gs->colour = converted;
        const int r = forward();
        gs->colour = saved;
        return r;
    }
    // The devices below paint a pattern in steps of their own after this call
    // returns: the converted colour stays until they are done.
    VmFrame* f = vmPushFrameNamed(ctx, restoreStep, restoreControl, 0, frameName, sizeof(RestoreFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<RestoreFrame>(f);
    d->caller = saved;
    d->restored = 0;
    gs->colour = converted;
    const int r = forward();
    if (ctx->topFrame == f) {
        // Painted at once (or failed before any step): the colour comes back now.
        vmPopFrame(ctx);
        return r;
    }
    // A failure with steps pending: unwinding them ends this step too.
    return r == 0 ? VM_PUSHED : r;
}

int ccFill(VmContext* ctx, DeviceNode* node) {
    return paint(ctx, node, SN_fill, [&] { return devForwardFill(ctx, node->next); });
}
int ccStroke(VmContext* ctx, DeviceNode* node) {
    return paint(ctx, node, SN_stroke, [&] { return devForwardStroke(ctx, node->next); });
}
int ccGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    return paint(ctx, node, SN_show, [&] { return devForwardGlyphMasks(ctx, glyphs, count, node->next); });
}

// --- Pattern spaces ------------------------------------------------------------------------

// The first device below with a colour-space slot, as the chain would find it.
DeviceNode* spaceSlotBelow(DeviceNode* node) {
    DeviceNode* start = node->next;
    if (!start || !start->desc || (start->desc->state & (DEVS_BYPASSED | DEVS_NO_SPACE))) return nullptr;
    int guard = 0;
    for (DeviceNode* n = start; n && ++guard < 4096; n = n->next)
        if (n->desc && n->desc->setColourSpace) return n;
    return nullptr;
}

bool patternDeviceBelow(DeviceNode* node) {
    return node->next && node->next->desc && node->next->desc->name &&
           std::strcmp(node->next->desc->name, "@pattern") == 0;
}

int ccSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    Colourc* c = recordOf(node);
    GsState* gs = gsCurrent(ctx);
    if (c && ready(c) && uncolouredTiling(space) && uncolouredProcess(&gs->colour)) {
        // The underlying colour converts here and the pattern device goes
        // below, so that the cells are painted in the output's colours.
        if (const int e = convertCurrent(ctx, c)) {
            invalidate(c);
            return e;
        }
        if (c->converting) {
            const ColourRecord saved = gs->colour;
            gs->colour = c->converted;
            const int r = devForwardSetColour(ctx, change, node->next);
            gs->colour = saved;
            if (r && r != VM_NOTHANDLED) return r;
        }
        if (const int r = devSetPatternDevice(ctx, space, 0, node->next); r && r != VM_NOTHANDLED) return r;
        DeviceNode* n = spaceSlotBelow(node);
        return n ? n->desc->setColourSpace(ctx, change, space, n) : 0;
    }
    // Any other pattern is painted above this device, which then converts the
    // cells' own colours: one left below from an uncoloured pattern goes.
    if (vmIsHeap(space) && patternDeviceBelow(node)) devRemoveNode(ctx, node->next);
    if (DeviceNode* n = spaceSlotBelow(node)) return n->desc->setColourSpace(ctx, change, space, n);
    return devSetPatternDevice(ctx, space, 0, nullptr);
}

// --- Images --------------------------------------------------------------------------------

void freeDeviceNImage(VmContext* ctx, Colourc* c) {
    memFree(ctx, c->dnImageSlots);
    memFree(ctx, c->dnImageSpots);
    memFree(ctx, c->dnImageTable);
    memFree(ctx, c->dnProcessIn);
    memFree(ctx, c->dnProcessOut);
    c->dnImageSlots = c->dnImageSpots = nullptr;
    c->dnImageTable = c->dnProcessIn = c->dnProcessOut = nullptr;
    c->dnProcessSize = 0;
    c->dnImageKept = 0;
}

void dropKeptRows(VmContext* ctx, Colourc* c) {
    for (KeptImage& k : c->kept) {
        memFree(ctx, k.rows);
        k = KeptImage{};
    }
    c->keptActive = -1;
}

// The slot of the image for a new playback: its rows of the last playback
// stay to be looked up, this one's fill the other half. An image met anew
// (or with another conversion) takes the slot used longest ago. -1 when
// the rows cannot be kept.
int keptPlaybackFor(VmContext* ctx, Colourc* c, uint64_t key, uint64_t signature, size_t rowBytes) {
    if (!key || rowBytes == 0 || rowBytes > kKeptRowLimit) return -1;
    int at = -1;
    for (int i = 0; i < kKeptImages; ++i)
        if (c->kept[i].rows && c->kept[i].key == key) at = i;
    KeptImage* k = at >= 0 ? &c->kept[at] : nullptr;
    if (!k || k->signature != signature || k->rowBytes != rowBytes) {
        if (!k) {
            at = 0;
            for (int i = 1; i < kKeptImages; ++i)
                if (!c->kept[i].rows || (c->kept[at].rows && c->kept[i].used < c->kept[at].used)) at = i;
            k = &c->kept[at];
        }
        if (k->rowBytes != rowBytes || !k->rows) {
            memFree(ctx, k->rows);
            k->rows = static_cast<uint8_t*>(memAlloc(ctx, rowBytes * 4 * kKeptEnd));
            k->rowBytes = k->rows ? rowBytes : 0;
            if (!k->rows) return -1;
        }
        k->key = key;
        k->signature = signature;
        for (int32_t& r : k->row) r = -1;
    }
    k->half ^= 1;
    for (int i = 0; i < 2 * kKeptEnd; ++i) k->row[k->half * 2 * kKeptEnd + i] = -1;
    k->headFilled = k->tailNext = 0;
    k->used = ++c->keptClock;
    return at;
}

const uint8_t* keptRow(const KeptImage& k, int32_t row) {
    for (int i = 0; i < 4 * kKeptEnd; ++i)
        if (k.row[i] == row) return k.rows + size_t(i) * k.rowBytes;
    return nullptr;
}

// This playback's first rows, and a ring of its last ones: the entry the
// next row is converted into, holding no row until it is done.
int keepSlot(KeptImage& k) {
    int i = k.half * 2 * kKeptEnd;
    if (k.headFilled < kKeptEnd) {
        i += k.headFilled++;
    } else {
        i += kKeptEnd + k.tailNext;
        k.tailNext = (k.tailNext + 1) % kKeptEnd;
    }
    k.row[i] = -1;
    return i;
}

void freeRows(VmContext* ctx, Colourc* c) {
    freeDeviceNImage(ctx, c);
    memFree(ctx, c->rows);
    c->rows = nullptr;
    c->rowsSize = 0;
    c->rowsZeroed = 0;
    memFree(ctx, c->sepRow);
    c->sepRow = nullptr;
    c->sepRowSize = 0;
}

void restoreHeld(VmContext* ctx, Colourc* c) {
    if (!c->imageColourHeld) return;
    if (c->heldSlot) *c->heldSlot = c->heldColour;
    c->imageColourHeld = 0;
    c->heldSlot = nullptr;
    (void)ctx;
}

bool processFamily(uint32_t f) {
    const uint32_t n = f & FAM_COUNT;
    // CIE-based samples wait for the CIE-to-XYZ devices.
    return !(f & (FAM_SEPARATION | FAM_DEVICEN | FAM_INDEXED | FAM_PATTERN | FAM_CIE)) && (n == 1 || n == 3 || n == 4);
}

// The channel of the output family that a Separation image's colorant feeds
// when the separated device does not render it as a plate of its own: C, M,
// Y or K of CMYK output, or gray; -1 when the image passes as it is.
int32_t separationChannel(VmContext* ctx, const Colourc* c, const ColourRecord* col, const ImageRecord* image) {
    if (!(col->family & FAM_SEPARATION) || !vmIsName(col->colorantName) || spotsSurvive(ctx, c, col)) return -1;
    if (image->decode && (image->decode[0] != 0.0f || image->decode[1] != 1.0f)) return -1;
    const int pi = colourProcessIndex(ctx, col->colorantName);  // Red 0 ... Black 7
    if (c->outFamily == 4 && pi >= 4 && pi <= 7) return pi - 4;
    if (c->outFamily == 1 && pi == 3) return 0;
    return -1;
}

// Expands one row of tints into the process row: the tint in its channel and
// no ink elsewhere (gray takes the inverted tint).
void sepRowOf(const Colourc* c, const uint8_t* in, int64_t width, uint8_t* out) {
    const int32_t n = c->outFamily;
    if (c->imageBits == 8) {
        std::memset(out, 0, size_t(width * n));
        for (int64_t x = 0; x < width; ++x) out[x * n + c->sepChannel] = n == 1 ? uint8_t(255 - in[x]) : in[x];
        return;
    }
    auto* o = reinterpret_cast<uint16_t*>(out);
    const auto* t = reinterpret_cast<const uint16_t*>(in);
    std::memset(out, 0, size_t(width * n * 2));
    for (int64_t x = 0; x < width; ++x) {
        uint16_t v;
        std::memcpy(&v, t + x, 2);
        o[x * n + c->sepChannel] = n == 1 ? uint16_t(65535 - v) : v;
    }
}

bool nonIdentityDecode(const ImageRecord* image, const ColourRecord* col) {
    if (!image->decode) return false;
    for (int i = 0; i < col->colorantCount; ++i)
        if (image->decode[2 * i] != 0.0f || image->decode[2 * i + 1] != 1.0f) return true;
    return false;
}

// Sets up the conversion of DeviceN samples whose corrected process
// colorants go through the profiles while their surviving spots keep their
// samples, at `bits` in and the device's depth out: c->imageSpace becomes a
// DeviceN record of the output colorants and the spots. Rows are converted
// by deviceNImageRow.
int deviceNSetup(VmContext* ctx, Colourc* c, const ColourRecord* col, int32_t bits, VmValue intent,
                 const int32_t* survivors, int kept, DeviceNode* node) {
    const int32_t outFamily = c->outFamily;
    if (outFamily != 1 && outFamily != 3 && outFamily != 4) return E_configurationerror;
    freeRows(ctx, c);
    const int32_t total = outFamily + kept;
    const int32_t n = col->colorantCount;
    c->dnImageSlots = static_cast<int32_t*>(memAlloc(ctx, size_t(n) * 4));
    c->dnImageSpots = static_cast<int32_t*>(memAlloc(ctx, size_t(kept) * 4));
    c->dnImageTable = static_cast<uint8_t*>(
        memAllocZero(ctx, size_t(total) * (sizeof(VmValue) + sizeof(float) + 2 * sizeof(uint16_t))));
    if (!c->dnImageSlots || !c->dnImageSpots || !c->dnImageTable) {
        freeDeviceNImage(ctx, c);
        return E_VMerror;
    }
    c->dnImageFamily = colorantsFamily(ctx, col);
    for (int32_t i = 0; i < n; ++i)
        c->dnImageSlots[i] = c->dnImageFamily > 0 ? processSlot(ctx, col->names[i], c->dnImageFamily) : -1;
    // The first colorant of a process slot feeds it.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t k = 0; k < i; ++k)
            if (c->dnImageSlots[i] >= 0 && c->dnImageSlots[k] == c->dnImageSlots[i]) c->dnImageSlots[i] = -1;
    std::memcpy(c->dnImageSpots, survivors, size_t(kept) * 4);
    c->dnImageKept = kept;
    ColourRecord* r = &c->imageSpace;
    plainRecord(ctx, r, 4);
    r->family = FAM_DEVICEN | 4;
    r->space = nameSystem(ctx, SN_DeviceCMYK);
    r->profileIndex = -1;
    r->colorantCount = uint16_t(total);
    r->tableBorrowed = 1;
    r->names = reinterpret_cast<VmValue*>(c->dnImageTable);
    r->tints = reinterpret_cast<float*>(r->names + total);
    r->tints16 = reinterpret_cast<uint16_t*>(r->tints + total);
    r->transferredTints = r->tints16 + total;
    for (int32_t k = 0; k < total; ++k) {
        r->names[k] = k < outFamily ? outputName(ctx, c, k) : col->names[survivors[k - outFamily]];
        r->tints16[k] = r->transferredTints[k] = kColourOne;
    }
    if (c->hook && c->hook->outputColour) c->hook->outputColour(ctx, c->hook->user, r);
    if (c->wants16 < 0) c->wants16 = belowDeclaresDeep(node) ? 1 : 0;
    c->outBits = c->wants16 ? 16 : 8;
    c->imageBits = bits;
    c->imageComponents = n;
    c->imageFamily = col->family;
    c->imageProfile = col->profileIndex;
    c->imageIntent = intent;
    c->outComponents = total;
    return 0;
}

int simulateImageOverprint(VmContext* ctx, const ColourRecord* col, ColourRecord* space, DeviceNode* node);

// The image of such DeviceN samples goes down as a DeviceN image of the
// output colorants and the spots.
int deviceNImageBegin(VmContext* ctx, Colourc* c, ImageRecord* image, DeviceNode* node, const int32_t* survivors,
                      int kept) {
    const VmValue intent = vmIsName(image->intent) ? image->intent : currentIntent(ctx);
    if (const int e = deviceNSetup(ctx, c, image->colour, image->bitsPerComponent, intent, survivors, kept, node))
        return e;
    if (const int e = simulateImageOverprint(ctx, image->colour, &c->imageSpace, node)) {
        freeDeviceNImage(ctx, c);
        return e;
    }
    c->rowsNeedConversion = 1;
    ColourRecord* ownColour = image->colour;
    const int32_t ownBits = image->bitsPerComponent, ownComponents = image->components;
    image->colour = &c->imageSpace;
    image->bitsPerComponent = c->outBits;
    image->components = c->outComponents;
    const int res = devForwardImageBegin(ctx, image, node->next);
    image->colour = ownColour;
    image->bitsPerComponent = ownBits;
    image->components = ownComponents;
    if (res != 0 && res != VM_PUSHED) {
        c->rowsNeedConversion = 0;
        freeDeviceNImage(ctx, c);
    }
    return res;
}

// A row of count pixels from the family to another through the profiles.
int convertRow(VmContext* ctx, Colourc* c, const void* in, int inBits, uint32_t inFamily, int32_t inProfile,
               VmValue intent, int64_t count, int outFamily, void* out, int outBits) {
    iccRequest r{};
    r.inFamily = inFamily;
    r.inProfile = inProfile;
    r.intent = intent;
    r.inSamples = in;
    r.inBits = inBits;
    r.outFamily = uint32_t(outFamily);
    r.outSamples = out;
    r.outBits = outBits;
    r.flags = 1;
    r.count = count;
    const iccModule* m = c->icc.module;
    return m->convert(ctx, m, c->icc.set, &r);
}

// One row of such an image: the process colorants through the profiles into
// the output colorants' positions, the spots' samples into theirs.
int deviceNImageRow(VmContext* ctx, Colourc* c, const uint8_t* in, int64_t width, uint8_t* out) {
    const int32_t pf = c->dnImageFamily, n = c->imageComponents, outFamily = c->outFamily;
    const int32_t total = c->outComponents;
    const bool wideIn = c->imageBits == 16, wideOut = c->outBits == 16;
    auto sampleAt = [&](int64_t x, int32_t i) -> uint32_t {
        if (!wideIn) return in[x * n + i];
        uint16_t v;
        std::memcpy(&v, in + (x * n + i) * 2, 2);
        return v;
    };
    auto put = [&](uint8_t* row, int64_t at, uint32_t v16) {
        if (wideOut) {
            const uint16_t v = uint16_t(v16);
            std::memcpy(row + at * 2, &v, 2);
        } else {
            row[at] = uint8_t(v16 >> 8);
        }
    };
    uint16_t* proc = reinterpret_cast<uint16_t*>(c->dnProcessOut);
    if (pf > 0) {
        // The process row at 16 bits: CMYK takes the tints, RGB and gray their inverse.
        uint16_t* p = reinterpret_cast<uint16_t*>(c->dnProcessIn);
        for (int64_t x = 0; x < width; ++x) {
            for (int32_t k = 0; k < pf; ++k) p[x * pf + k] = pf == 4 ? 0 : 65535;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t slot = c->dnImageSlots[i];
                if (slot < 0) continue;
                uint32_t v = sampleAt(x, i);
                if (!wideIn) v *= 257;
                p[x * pf + slot] = uint16_t(pf == 4 ? v : 65535 - v);
            }
        }
        if (const int e = convertRow(ctx, c, p, 16, uint32_t(pf), c->imageProfile, c->imageIntent, width, outFamily,
                                     proc, 16))
            return e;
    }
    for (int64_t x = 0; x < width; ++x) {
        for (int32_t k = 0; k < outFamily; ++k) {
            // Plates take ink: gray and RGB results are inverted; without
            // process colorants the output colorants take none.
            const uint32_t v = pf > 0 ? proc[x * outFamily + k] : (outFamily == 4 ? 0 : 65535);
            put(out, x * total + outputPosition(c, k), outFamily == 4 ? v : 65535 - v);
        }
        for (int32_t s = 0; s < c->dnImageKept; ++s) {
            uint32_t v = sampleAt(x, c->dnImageSpots[s]);
            if (!wideIn) v *= 257;
            put(out, x * total + outFamily + s, v);
        }
    }
    return 0;
}

// Under overprint simulation the converted image space carries the channels
// the image's colour leaves, with the overprint marker, and the devices below
// are told of it unless the image's colour was told already.
int simulateImageOverprint(VmContext* ctx, const ColourRecord* col, ColourRecord* space, DeviceNode* node) {
    if (!upBool(ctx, UPB_SimulateOverprint)) return 0;
    space->family |= (devOverprintChannelMask(ctx, const_cast<ColourRecord*>(col), 1) & kChannelBits) |
                     FAM_OVERPRINT_CHANNELS;
    if (col->family & FAM_OVERPRINT_CHANNELS) return 0;
    struct {
        ColourRecord colour;
        uint64_t zero;
    } notice{*space, 0};
    notice.colour.tableBorrowed = 1;  // the devices below must not free the device's tables
    const int r = devForwardControl(ctx, 0x10A0F, &notice, sizeof notice, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

// An image mask under overprint simulation: the devices are told of the
// caller's colour before the mask paints (a pattern colour by a notice
// without a colour to the whole chain), unless it was told already.
int simulateMaskOverprint(VmContext* ctx, const ColourRecord& held, DeviceNode* node) {
    if (!upBool(ctx, UPB_SimulateOverprint) || (held.family & FAM_OVERPRINT_CHANNELS)) return 0;
    int r;
    if (held.family & FAM_PATTERN) {
        r = devControl(ctx, 0x10A0F, nullptr, 0);
    } else {
        struct {
            ColourRecord colour;
            uint64_t zero;
        } notice{held, 0};
        notice.colour.tableBorrowed = 1;  // the caller's tables stay the caller's
        r = devForwardControl(ctx, 0x10A0F, &notice, sizeof notice, node->next);
    }
    return r == VM_NOTHANDLED ? 0 : r;
}

int ccImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Colourc* c = recordOf(node);
    if (!c) return devForwardImageBegin(ctx, image, node->next);
    c->keptActive = -1;
    c->keptStart = 1;
    c->stale = 1;
    c->rowsNeedConversion = 0;
    if (!ready(c)) return devForwardImageBegin(ctx, image, node->next);
    // A colour key names samples of the image's own space: without a host
    // hook the image goes on as it is, unless the output is separated or a
    // 16-bit image meets a device that works with 8-bit samples.
    if (!c->hook && image->colourKey && !c->separated) {
        if (c->wants16 < 0) c->wants16 = belowDeclaresDeep(node) ? 1 : 0;
        if (!(image->bitsPerComponent == 16 && c->wants16 == 0)) return devForwardImageBegin(ctx, image, node->next);
    }
    GsState* gs = gsCurrent(ctx);
    if (image->kind == 0) {
        // An image mask paints with the converted colour.
        if (const int e = convertCurrent(ctx, c)) return e;
        if (!c->converting) return devForwardImageBegin(ctx, image, node->next);
        if (const int e = simulateMaskOverprint(ctx, gs->colour, node)) return e;
        c->heldColour = gs->colour;
        c->heldSlot = &gs->colour;
        c->imageColourHeld = 1;
        gs->colour = c->converted;
        keepPattern(c->heldColour, &gs->colour);  // the pattern device below paints the mask's rows
        const int r = devForwardImageBegin(ctx, image, node->next);
        if (r != 0 && r != VM_PUSHED) restoreHeld(ctx, c);
        return r;
    }
    const ColourRecord* col = image->colour;
    if (!col || (gs->pd && (gs->pd->flags & 0x80000000u))) return devForwardImageBegin(ctx, image, node->next);
    if (col->family & FAM_DEVICEN && col->colorantCount > kMaxColorants) return E_limitcheck;
    const int bits = image->bitsPerComponent;
    c->imageSpot = 0;
    if (const VmValue spot = keptSeparationSpot(ctx, c, col); spot != VM_NULL) {
        // The tints are the plate's samples: only the space changes.
        if (const int e = spotRecord(ctx, c, &c->imageSpace, spot, 0, 0)) return e;
        c->imageSpace.space = nameSystem(ctx, SN_DeviceCMYK);
        c->imageSpot = 1;
        ColourRecord* ownColour = image->colour;
        image->colour = &c->imageSpace;
        const int r = devForwardImageBegin(ctx, image, node->next);
        image->colour = ownColour;
        if (r != 0 && r != VM_PUSHED) c->imageSpot = 0;
        return r;
    }
    c->sepChannel = -1;
    if ((col->family & FAM_DEVICEN) && (bits == 8 || bits == 16) && !image->lookup && !nonIdentityDecode(image, col)) {
        ColorantList survivors(ctx, c, col->colorantCount);
        if (!survivors.at) return E_VMerror;
        const int kept = survivingSpots(ctx, c, col, survivors.at);
        if (kept > 0) return deviceNImageBegin(ctx, c, image, node, survivors.at, kept);
    }
    const bool sepConverts = separationChannel(ctx, c, col, image) >= 0 && (bits == 8 || bits == 16);
    // Colorants the device renders itself, other families and depths pass as they are.
    if ((!processFamily(col->family) && !sepConverts) || (bits != 8 && bits != 16) || image->lookup)
        return devForwardImageBegin(ctx, image, node->next);
    if (c->outFamily != 1 && c->outFamily != 3 && c->outFamily != 4 && !c->separated) return E_configurationerror;
    if (c->wants16 < 0) c->wants16 = belowDeclaresDeep(node) ? 1 : 0;
    c->outBits = c->wants16 ? 16 : 8;
    c->imageBits = bits;
    c->imageComponents = int32_t(col->family & FAM_COUNT);
    c->imageFamily = col->family;
    if (sepConverts) {
        // The tints become a process row of the output family (see sepRowOf).
        c->sepChannel = separationChannel(ctx, c, col, image);
        c->imageComponents = 1;
        c->imageFamily = uint32_t(c->outFamily);
    }
    c->imageProfile = col->profileIndex;
    c->imageIntent = vmIsName(image->intent) ? image->intent : currentIntent(ctx);
    c->outComponents = c->outColours > 0 ? c->outColours : c->outFamily;
    plainRecord(ctx, &c->imageSpace, c->outComponents == 1 || c->outComponents == 3 ? c->outComponents : 4);
    c->imageSpace.space = nameSystem(ctx, SN_DeviceCMYK);
    c->imageSpace.profileIndex = -1;
    if (const int e = simulateImageOverprint(ctx, col, &c->imageSpace, node)) return e;
    freeRows(ctx, c);
    c->rowsNeedConversion = 1;
    ColourRecord* ownColour = image->colour;
    const int32_t ownBits = image->bitsPerComponent, ownComponents = image->components;
    image->colour = &c->imageSpace;
    image->bitsPerComponent = c->outBits;
    image->components = c->outComponents;
    const int r = devForwardImageBegin(ctx, image, node->next);
    image->colour = ownColour;
    image->bitsPerComponent = ownBits;
    image->components = ownComponents;
    if (r != 0 && r != VM_PUSHED) c->rowsNeedConversion = 0;
    return r;
}

int ccImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    Colourc* c = recordOf(node);
    if (c && c->imageSpot) {
        ColourRecord* ownColour = image->colour;
        image->colour = &c->imageSpace;
        const int r = devForwardImageData(ctx, image, node->next);
        image->colour = ownColour;
        return r;
    }
    if (!c || !c->rowsNeedConversion || !image->data || image->rowCount <= 0)
        return devForwardImageData(ctx, image, node->next);
    const int64_t width = image->width[0];
    const int64_t inRow = width * c->imageComponents * c->imageBits / 8;
    if (width <= 0 || image->rowBytes < inRow) return E_rangecheck;
    const int64_t outRow = width * c->outComponents * c->outBits / 8;
    const int64_t need = outRow * image->rowCount;
    if (need > int64_t(1) << 31) return E_limitcheck;
    if (size_t(need) > c->rowsSize) {
        uint8_t* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(need)));
        if (!grown) return E_VMerror;
        memFree(ctx, c->rows);
        c->rows = grown;
        c->rowsSize = size_t(need);
        c->rowsZeroed = 0;
    }
    if (c->sepChannel >= 0) {
        const size_t expanded = size_t(width) * size_t(c->outFamily) * size_t(c->imageBits / 8);
        if (expanded > c->sepRowSize) {
            uint8_t* grown = static_cast<uint8_t*>(memAlloc(ctx, expanded));
            if (!grown) return E_VMerror;
            memFree(ctx, c->sepRow);
            c->sepRow = grown;
            c->sepRowSize = expanded;
        }
    }
    if (c->dnImageKept > 0) {
        const size_t process = size_t(width) * 4 * 2;
        if (process > c->dnProcessSize) {
            uint8_t* a = static_cast<uint8_t*>(memAlloc(ctx, process));
            uint8_t* b = static_cast<uint8_t*>(memAlloc(ctx, process));
            if (!a || !b) {
                memFree(ctx, a);
                memFree(ctx, b);
                return E_VMerror;
            }
            memFree(ctx, c->dnProcessIn);
            memFree(ctx, c->dnProcessOut);
            c->dnProcessIn = a;
            c->dnProcessOut = b;
            c->dnProcessSize = process;
        }
    }
    const iccModule* m = c->icc.module;
    // A row the display list gives zeroed (it cannot reach the clip) is not
    // converted: zeros of the output pass on in its place (a host hook still
    // sees every row converted).
    const bool hooked = c->hook && c->hook->afterConversion;
    const bool outside = image->rowOutside != 0 && !hooked;
    // (Zeroed once for a run of such rows: nothing below writes the rows.)
    if (!outside)
        c->rowsZeroed = 0;
    else if (c->rowsZeroed < size_t(need)) {
        std::memset(c->rows, 0, size_t(need));
        c->rowsZeroed = size_t(need);
    }
    // A display list's image comes a row a delivery, the same rows each band:
    // a row converted for the band before is taken as it was.
    const uint64_t key = image->replayKey && image->rowCount == 1 && !hooked && !outside ? image->replayKey : 0;
    const uint64_t signature = (uint64_t(uint32_t(c->imageFamily)) << 32 | uint32_t(c->imageProfile)) ^
                               (uint64_t(uint32_t(c->outComponents)) << 48) ^ (uint64_t(uint32_t(c->outBits)) << 40) ^
                               (uint64_t(uint32_t(c->sepChannel + 1)) << 56) ^ uint64_t(c->imageIntent) * 31 ^
                               (uint64_t(uint32_t(c->dnImageKept)) << 24) ^ uint64_t(uint32_t(c->imageBits)) << 16;
    if (key && c->keptStart) {
        c->keptStart = 0;
        c->keptActive = keptPlaybackFor(ctx, c, key, signature, size_t(outRow));
    }
    KeptImage* slot = key && c->keptActive >= 0 && c->kept[c->keptActive].key == key ? &c->kept[c->keptActive] : nullptr;
    const uint8_t* kept = slot ? keptRow(*slot, image->firstRow) : nullptr;
    // A row to keep is converted where it is kept, and passed on from there.
    const int keptAt = slot && !kept ? keepSlot(*slot) : -1;
    uint8_t* const rows = keptAt >= 0 ? slot->rows + size_t(keptAt) * slot->rowBytes : c->rows;
    for (int32_t k = 0; k < image->rowCount && !outside && !kept; ++k) {
        if (c->dnImageKept > 0) {
            uint8_t* out = rows + size_t(k) * size_t(outRow);
            if (const int e = deviceNImageRow(ctx, c, image->data + size_t(k) * size_t(image->rowBytes), width, out))
                return e;
            if (c->hook && c->hook->afterConversion)
                if (const int e = c->hook->afterConversion(ctx, c->hook->user, image->colour, &c->imageSpace, out, 1,
                                                           width, c->outBits))
                    return e;
            continue;
        }
        iccRequest r{};
        r.inFamily = c->imageFamily & (FAM_COUNT | FAM_CIE);
        r.inProfile = c->imageProfile;
        r.intent = c->imageIntent;
        r.inSamples = image->data + size_t(k) * size_t(image->rowBytes);
        if (c->sepChannel >= 0) {
            sepRowOf(c, image->data + size_t(k) * size_t(image->rowBytes), width, c->sepRow);
            r.inSamples = c->sepRow;
        }
        r.inBits = c->imageBits;
        r.outFamily = uint32_t(c->imageSpace.family & FAM_COUNT);
        r.outSamples = rows + size_t(k) * size_t(outRow);
        r.outBits = c->outBits;
        r.flags = 1;
        r.count = width;
        if (const int e = m->convert(ctx, m, c->icc.set, &r)) return e;
    }
    if (keptAt >= 0) slot->row[keptAt] = image->firstRow;
    const uint8_t* ownData = image->data;
    const int32_t ownRowBytes = image->rowBytes, ownBits = image->bitsPerComponent, ownComponents = image->components;
    ColourRecord* ownColour = image->colour;
    image->data = kept ? kept : rows;
    image->rowBytes = int32_t(outRow);
    image->bitsPerComponent = c->outBits;
    image->components = c->outComponents;
    image->colour = &c->imageSpace;
    const int r = devForwardImageData(ctx, image, node->next);
    image->data = ownData;
    image->rowBytes = ownRowBytes;
    image->bitsPerComponent = ownBits;
    image->components = ownComponents;
    image->colour = ownColour;
    return r;
}

}  // namespace

bool ccImageRowsAreHighBytes(VmContext* ctx, DeviceNode* node, const ColourRecord** space) {
    *space = nullptr;
    Colourc* c = node ? recordOf(node) : nullptr;
    if (!c || c->imageSpot || !c->rowsNeedConversion || c->hook || c->sepChannel >= 0 || c->dnImageKept > 0 ||
        c->imageBits != 16 || c->outBits != 8 || c->outComponents != c->imageComponents || c->imageComponents < 1 ||
        c->imageComponents > 8 || !c->icc.module)
        return false;
    // One pixel through the conversion the rows take: its choice of road
    // does not depend on the samples.
    uint16_t in[8] = {};
    uint8_t out[8] = {};
    iccRequest r{};
    r.inFamily = c->imageFamily & (FAM_COUNT | FAM_CIE);
    r.inProfile = c->imageProfile;
    r.intent = c->imageIntent;
    r.inSamples = in;
    r.inBits = c->imageBits;
    r.outFamily = uint32_t(c->imageSpace.family & FAM_COUNT);
    r.outSamples = out;
    r.outBits = c->outBits;
    r.flags = 1;
    r.count = 1;
    const iccModule* m = c->icc.module;
    if (m->convert(ctx, m, c->icc.set, &r) || !(r.flags & ICC_COPIED)) return false;
    *space = &c->imageSpace;
    return true;
}

namespace {

int ccImageEnd(VmContext* ctx, DeviceNode* node) {
    Colourc* c = recordOf(node);
    const int r = devForwardImageEnd(ctx, node->next);
    if (c) {
        restoreHeld(ctx, c);
        c->rowsNeedConversion = 0;
        c->imageSpot = 0;
        freeRows(ctx, c);
    }
    return r;
}

// --- Blends --------------------------------------------------------------------------------

struct BlendFrame {
    DeviceNode* node;
    uint8_t* samples;
    ColourRecord space;
    bool spaceOwned;  // a copy with its own colorant table
    int32_t sent;     // the blend has gone down (the frame may be run again after the painter's)
    int kind;  // 0 linear, 1 radial
    int count, format, pad, bits, a, b;
    int64_t c;
    // The blend's matrix, copied: the step runs after the caller's matrix is gone.
    float geometry[6];
    bool hasGeometry;
};

VmValue blendStep(VmFrame* f) {
    auto* d = vmFrameDataAs<BlendFrame>(f);
    if (d->sent) return 0;
    d->sent = 1;
    VmContext* ctx = f->ctx;
    const void* geometry = d->hasGeometry ? d->geometry : nullptr;
    const int r = d->kind == 0 ? devForwardLinearBlend(ctx, d->samples, d->count, d->format, &d->space, d->pad,
                                                       geometry, d->bits, d->node->next)
                               : devForwardRadialBlend(ctx, d->samples, d->count, d->format, &d->space, d->pad,
                                                       geometry, d->a, d->b, d->c, d->node->next);
    return r == 0 || r == VM_NOTHANDLED ? 0 : VmValue(uint32_t(r));
}

int blendCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<BlendFrame>(f);
    memFree(f->ctx, d->samples);
    d->samples = nullptr;
    if (d->spaceOwned) colourRelease(f->ctx, &d->space);
    d->spaceOwned = false;
    return 0;
}

// The samples of a Separation or DeviceN blend, set up as an image of them
// (count wide, 8 bits) and converted by their family's row converter: a kept
// spot keeps its tints under the plate's record; a process colorant's tints
// become a process row of the output; a DeviceN colour whose spots survive
// beside corrected process colorants becomes a DeviceN of the output
// colorants and the spots. 10 when the blend passes as it is.
int convertSpotBlend(VmContext* ctx, Colourc* c, DeviceNode* node, const uint8_t* bytes, int count,
                     const ColourRecord* colour, BlendFrame& out) {
    const int outFamily = c->outFamily == 1 || c->outFamily == 3 ? c->outFamily : 4;
    if (colour->family & FAM_DEVICEN) {
        if (colour->colorantCount > kMaxColorants) return E_limitcheck;
        int kept = 0, e = 0;
        {
            ColorantList survivors(ctx, c, colour->colorantCount);
            if (!survivors.at) return E_VMerror;
            kept = survivingSpots(ctx, c, colour, survivors.at);
            e = kept > 0 ? deviceNSetup(ctx, c, colour, 8, currentIntent(ctx), survivors.at, kept, node) : 0;
        }
        if (e || kept <= 0) return e ? e : VM_NOTHANDLED;
        c->outBits = 8;
        const size_t process = size_t(count) * 4 * 2;
        c->dnProcessIn = static_cast<uint8_t*>(memAlloc(ctx, process));
        c->dnProcessOut = static_cast<uint8_t*>(memAlloc(ctx, process));
        c->dnProcessSize = process;
        auto* samples = static_cast<uint8_t*>(memAlloc(ctx, size_t(count) * size_t(c->outComponents)));
        e = c->dnProcessIn && c->dnProcessOut && samples ? 0 : E_VMerror;
        if (!e) e = deviceNImageRow(ctx, c, bytes, count, samples);
        if (!e && c->hook && c->hook->afterConversion)
            e = c->hook->afterConversion(ctx, c->hook->user, colour, &c->imageSpace, samples, 1, count, 8);
        if (!e) e = colourCopy(ctx, &out.space, 0, &c->imageSpace);
        freeRows(ctx, c);
        if (e) {
            memFree(ctx, samples);
            return e;
        }
        out.spaceOwned = true;
        out.samples = samples;
        out.count = count;
        out.bits = 8;
        return 0;
    }
    if (const VmValue spot = keptSeparationSpot(ctx, c, colour); spot != VM_NULL) {
        // The tints are the plate's samples: only the space changes.
        if (const int e = spotRecord(ctx, c, &out.space, spot, 0, 0)) return e;
        ColourRecord plate = out.space;
        if (const int e = colourCopy(ctx, &out.space, 0, &plate)) return e;
        out.spaceOwned = true;
        auto* samples = static_cast<uint8_t*>(memDup(ctx, bytes, size_t(count)));
        if (!samples) return E_VMerror;
        out.samples = samples;
        out.count = count;
        out.bits = 8;
        return 0;
    }
    ImageRecord probe{};
    probe.colour = const_cast<ColourRecord*>(colour);
    const int32_t channel = separationChannel(ctx, c, colour, &probe);
    if (channel < 0) return VM_NOTHANDLED;
    // The tints in their process channel of the output family, no ink elsewhere.
    auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(count) * size_t(outFamily)));
    auto* samples = static_cast<uint8_t*>(memAlloc(ctx, size_t(count) * size_t(outFamily)));
    int e = row && samples ? 0 : E_VMerror;
    if (!e) {
        c->imageBits = 8;
        c->sepChannel = channel;
        const int32_t saved = c->outFamily;
        c->outFamily = outFamily;
        sepRowOf(c, bytes, count, row);
        c->outFamily = saved;
        c->sepChannel = -1;
        e = convertRow(ctx, c, row, 8, uint32_t(outFamily), colour->profileIndex, currentIntent(ctx), count, outFamily,
                       samples, 8);
    }
    memFree(ctx, row);
    if (e) {
        memFree(ctx, samples);
        return e;
    }
    plainRecord(ctx, &out.space, outFamily);
    out.samples = samples;
    out.count = count;
    out.bits = 8;
    return 0;
}

// Converts the blend's samples and pushes the step that passes it on; 10 when
// the blend passes as it is.
int convertBlend(VmContext* ctx, DeviceNode* node, const void* data, int count, int format, ColourRecord* colour,
                 int pad, int bits, BlendFrame& out) {
    Colourc* c = recordOf(node);
    if (!c || !ready(c) || !colour) return VM_NOTHANDLED;
    const bool process = processFamily(colour->family);
    const bool spots = !(colour->family & (FAM_PATTERN | FAM_INDEXED)) && (colour->family & (FAM_SEPARATION | FAM_DEVICEN));
    if (!process && !spots) return VM_NOTHANDLED;
    // Packed samples come as bytes or 16-bit words (converted by their high
    // bytes); the ramp forms are unpacked to bytes whatever their depth.
    if (format == BLEND_PACKED && bits != 8 && bits != 16) return E_unimplemented;
    if (count <= 0 || !data) return VM_NOTHANDLED;
    const int outFamily = c->outFamily == 1 || c->outFamily == 3 ? c->outFamily : 4;
    if (count > (1 << 24)) return E_limitcheck;
    const int components = process ? int(colour->family & FAM_COUNT) : colourBlendComponents(colour);
    const uint8_t* bytes = nullptr;
    uint8_t* owned = nullptr;
    // Every ramp form, the HSB ones among them, through the sample unpacker.
    if (const int e = colourBlendBytes(ctx, data, count, format, colour, pad, bits, components, &bytes, &owned)) return e;
    out.node = node;
    if (!process) {
        const int r = convertSpotBlend(ctx, c, node, bytes, count, colour, out);
        memFree(ctx, owned);
        return r;
    }
    uint8_t* samples = static_cast<uint8_t*>(memAlloc(ctx, size_t(count) * size_t(outFamily)));
    if (!samples) {
        memFree(ctx, owned);
        return E_VMerror;
    }
    const int e = convertRow(ctx, c, bytes, 8, colour->family & FAM_COUNT, colour->profileIndex, currentIntent(ctx),
                             count, outFamily, samples, 8);
    memFree(ctx, owned);
    if (e) {
        memFree(ctx, samples);
        return e;
    }
    out.samples = samples;
    plainRecord(ctx, &out.space, outFamily);
    out.count = count;
    out.bits = 8;
    return 0;
}

int pushBlend(VmContext* ctx, const BlendFrame& d) {
    VmFrame* f = vmPushFrameNamed(ctx, blendStep, blendCleanup, 0, SN_at_blend, sizeof(BlendFrame));
    if (vmFrameFailed(f)) {
        memFree(ctx, d.samples);
        BlendFrame copy = d;
        if (copy.spaceOwned) colourRelease(ctx, &copy.space);
        return vmFrameCode(f);
    }
    *vmFrameDataAs<BlendFrame>(f) = d;
    return VM_PUSHED;
}

int ccLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int bits, DeviceNode* node) {
    BlendFrame d{};
    const int r = convertBlend(ctx, node, data, count, format, colour, pad, bits, d);
    if (r == VM_NOTHANDLED)
        return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    if (r) return r;
    d.kind = 0;
    d.format = 8;  // converted colours are bytes
    d.pad = pad;
    if ((d.hasGeometry = geometry != nullptr)) std::memcpy(d.geometry, geometry, sizeof d.geometry);
    return pushBlend(ctx, d);
}

int ccRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int a, int b, int64_t cc, DeviceNode* node) {
    BlendFrame d{};
    const int r = convertBlend(ctx, node, data, count, format, colour, pad, b, d);  // b: bits per sample
    if (r == VM_NOTHANDLED)
        return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, cc, node->next);
    if (r) return r;
    d.kind = 1;
    d.format = 8;
    d.pad = pad;
    if ((d.hasGeometry = geometry != nullptr)) std::memcpy(d.geometry, geometry, sizeof d.geometry);
    d.a = a;
    d.b = 8;  // the converted samples are bytes
    d.c = cc;
    return pushBlend(ctx, d);
}

// --- Control calls -------------------------------------------------------------------------

int outputModel(VmContext* ctx, Colourc* c, void* block, size_t size, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    const bool grayAsCMYK = pd && (pd->flags & PD_GRAY_AS_CMYK);
    if (grayAsCMYK && c->outFamily == 1) c->outFamily = 4;
    c->outColours = c->outFamily;
    freeOutputModel(ctx, c);  // no extra separation colorants
    if (const int r = devForwardControl(ctx, CC_PAGE_DEVICE, block, size, node->next); r != 0 && r != VM_NOTHANDLED)
        return r;
    int32_t final = -1, channels = 0;
    if (ready(c)) c->icc.module->getFinalProfile(ctx, c->icc.module, c->icc.set, &final, &channels);
    c->separated = final >= 1 ? 1 : 0;
    if (final >= 1) {
        c->outColours = c->outFamily = channels;
    } else if (pd) {
        c->outFamily = pd->colourModel == 1 ? 3 : pd->colourModel == 2 ? 1 : 4;
        c->outColours = c->outFamily;
    }
    if (pd && pd->separations) {
        int32_t n = 0;
        for (const VmValue* s = pd->separations; *s; ++s)
            if (++n > kMaxColorants) return E_configurationerror;
        if (n > c->outColours) {
            c->extra = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(n - c->outColours)));
            if (!c->extra) return E_VMerror;
            c->extraCount = n - c->outColours;
            std::memcpy(c->extra, pd->separations + c->outColours, sizeof(VmValue) * size_t(c->extraCount));
        }
    }
    if (!grayAsCMYK && c->outColours == 1 && c->icc.set && c->icc.set->outputGrey < 1) {
        vmSetErrorInfoText(ctx, nameFromCString(ctx, "OutputGrey"), "Missing profile specification");
        return E_configurationerror;
    }
    int32_t active = 1;
    devControl(ctx, CC_ACTIVE, &active, sizeof active);
    invalidate(c);
    return buildOutputColorants(ctx, c, gs);
}

int rasterFormat(VmContext* ctx, Colourc* c, const void* block, size_t size, DeviceNode* node) {
    if (!block || size < 4) return 0;
    uint32_t word;
    std::memcpy(&word, block, 4);
    const int bpp = int((word >> 23) & 0x7F);
    const bool separated = (word >> 4) & 1;
    GsState* gs = gsCurrent(ctx);
    const bool grayAsCMYK = gs && gs->pd && (gs->pd->flags & PD_GRAY_AS_CMYK);
    if (separated) {
        c->separated = 1;
        if (bpp > 64) return 0;
    } else {
        switch (bpp) {
        case 1: case 4: case 8: case 16: c->outFamily = grayAsCMYK ? 4 : 1; break;
        case 3: case 24: case 48: c->outFamily = 3; break;
        case 32: case 64: c->outFamily = 4; break;
        default: return E_configurationerror;
        }
        c->outColours = c->outFamily;
    }
    switch (bpp) {
    case 16: case 48: case 64: c->wants16 = 1; break;
    case 1: case 4: case 8: case 24: case 32: c->wants16 = belowDeclaresDeep(node) ? 1 : 0; break;
    default: break;
    }
    invalidate(c);
    return 0;
}

int profileQuery(Colourc* c, int code, void* block, size_t size) {
    if (!block || size < sizeof(iccProfileData)) return E_rangecheck;
    const iccProfileSet* s = c->icc.set;
    auto pick = [](int32_t a, int32_t b) { return a >= 1 ? a : b; };
    int32_t channels = 0, index = -1;
    switch (code - CC_QUERY_FIRST) {
    case 0: channels = 1, index = pick(s->blendGrey, s->inputGrey); break;
    case 1: channels = 3, index = pick(s->blendRGB, s->inputRGB); break;
    case 2: channels = 4, index = pick(s->blendCMYK, s->inputCMYK); break;
    case 3: channels = 1, index = s->outputGrey; break;
    case 4: channels = 3, index = s->outputRGB; break;
    case 5: channels = 4, index = s->outputCMYK; break;
    case 6: channels = 1, index = s->inputGrey; break;
    case 7: channels = 3, index = s->inputRGB; break;
    case 8: channels = 4, index = s->inputCMYK; break;
    default: channels = 3, index = s->xyz; break;
    }
    auto* q = static_cast<iccProfileData*>(block);
    q->bytes = nullptr;
    q->size = 0;
    q->channels = channels;
    q->index = index;
    return 0;
}

int makeDefault(Colourc* c, const void* block, size_t size) {
    if (!block || size < sizeof(iccProfileData)) return E_rangecheck;
    const auto* q = static_cast<const iccProfileData*>(block);
    iccProfileSet* s = c->icc.set;
    if (q->index < 1 || q->index > s->entryCount) return E_rangecheck;
    if (!s->overrideActive) {
        s->savedInputCMYK = s->inputCMYK, s->savedInputRGB = s->inputRGB, s->savedInputGrey = s->inputGrey;
        s->savedImageCMYK = s->imageCMYK, s->savedImageRGB = s->imageRGB, s->savedImageGrey = s->imageGrey;
        s->overrideActive = 1;
    }
    switch (q->channels) {
    case 1: s->inputGrey = q->index, s->imageGrey = -1; break;
    case 3: s->inputRGB = q->index, s->imageRGB = -1; break;
    case 4: s->inputCMYK = q->index, s->imageCMYK = -1; break;
    default: return E_rangecheck;
    }
    c->cacheValid = 0;
    return 0;
}

// A colour-space notice of a CIE-based space waits for the profile generated
// from the space (control 0x10A01), then carries it as a device family.
struct NoticeFrame {
    ColourRecord* record;  // the notice's, in its sender's frame
    IccCieRequest request;
    int32_t state;
};

VmValue noticeStep(VmFrame* f) {
    auto* d = vmFrameDataAs<NoticeFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->state == 0) {
        d->state = 1;
        const int r = devControl(ctx, CC_GENERATE_PROFILE, &d->request, sizeof d->request);
        if (r == VM_PUSHED) return VmValue(VM_PUSHED);
        if (r && r != VM_NOTHANDLED) return VmValue(uint32_t(r));
    }
    if (d->state == 1) {
        d->state = 2;
        if (d->request.outputIndex >= 1) {
            d->record->family &= ~uint32_t(FAM_CIEKIND | FAM_CIE);
            d->record->profileIndex = d->request.outputIndex;
        }
    }
    return 0;
}

int cieNotice(VmContext* ctx, Colourc* c, void* block, size_t size, DeviceNode* node, int code) {
    auto pass = [&] { return devForwardControl(ctx, code, block, size, node->next); };
    if (!block || size < sizeof(ColourRecord)) return pass();
    auto* rec = static_cast<ColourRecord*>(block);
    if (!(rec->family & FAM_CIE) || (rec->family & (FAM_SEPARATION | FAM_INDEXED | FAM_DEVICEN | FAM_PATTERN)))
        return pass();
    GsState* gs = gsCurrent(ctx);
    if (gs && gs->pd && (gs->pd->flags2 & 1u)) {
        // CIE-based colour goes through the XYZ profile once it is XYZ.
        rec->profileIndex = c->icc.set->xyz;
        return pass();
    }
    if (!c->useGenerated || rec->profileIndex >= 1) return pass();
    VmFrame* f = vmPushFrameNamed(ctx, noticeStep, nullptr, 0, SN_at_blend, sizeof(NoticeFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<NoticeFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->record = rec;
    d->request.space = rec->space;
    d->request.family = int32_t(rec->family & 0xFF);
    d->request.outputChannels = c->outColours > 0 ? c->outColours : c->outFamily;
    d->request.outputIndex = -1;
    return VM_PUSHED;
}

bool isHookColorant(const Colourc* c, VmValue name) {
    if (!c->hook || !c->hook->colorants) return false;
    for (int32_t i = 0; i < c->hook->colorantCount && i < kMaxColorants; ++i)
        if (c->hook->colorants[i] == name) return true;
    return false;
}

int ccControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    Colourc* c = recordOf(node);
    auto pass = [&] { return devForwardControl(ctx, code, block, size, node->next); };
    if (!c) return pass();
    const iccModule* m = c->icc.module;
    auto answer = [&](int32_t v) {
        if (block && size >= 4) std::memcpy(block, &v, 4);
        return 0;
    };
    switch (code) {
    case CC_PAGE_DEVICE: return outputModel(ctx, c, block, size, node);
    case CC_RESTORE:
        if (ready(c)) m->resetProfileSet(ctx, m, c->icc.set, 0);
        // The generated profiles' entries went with the reset.
        dropGenerated(ctx, &c->icc);
        c->useGenerated = 0;
        invalidate(c);
        return pass();
    case 10:
    case 0x14013: restoreHeld(ctx, c); return pass();
    case CC_MEMORY:
        scratchFree(ctx, c, false);
        return pass();
    case CC_RASTER_FORMAT: {
        if (const int e = rasterFormat(ctx, c, block, size, node)) return e;
        return pass();
    }
    case CC_HOST_HOOK: {
        memFree(ctx, c->hook);
        c->hook = nullptr;
        if (block && size >= sizeof(IccHostHook)) {
            c->hook = static_cast<IccHostHook*>(memDup(ctx, block, sizeof(IccHostHook)));
            if (!c->hook) return E_VMerror;
        }
        invalidate(c);
        return pass();
    }
    case CC_HOOK_OR_READY: return answer(c->hook || ready(c) ? 1 : 0);
    case CC_READY_2:
    case CC_READY_3: return answer(ready(c) ? 1 : 0);
    default: break;
    }
    if (code == CC_READY) c->useGenerated = ready(c) ? 1 : 0;
    if (!ready(c)) return pass();
    iccProfileSet* set = c->icc.set;
    switch (code) {
    case CC_STALE:
        c->stale = 1;
        c->cacheValid = 0;
        return pass();
    case CC_HAS_MODULE: return answer(1);
    case CC_ADD_PROFILE: {
        if (!block || size < sizeof(iccProfileData)) return E_rangecheck;
        auto* q = static_cast<iccProfileData*>(block);
        int32_t index = -1;
        if (const int e = m->addProfileFromMemory(ctx, m, set, q->bytes, q->size, q->channels, &index)) return e;
        q->index = index;
        return 0;
    }
    case CC_DEFAULT_PROFILE: return makeDefault(c, block, size);
    case CC_BLACK_POINT: {
        const VmValue name = block && size >= sizeof(VmValue) ? *static_cast<const VmValue*>(block) : VM_NULL;
        c->stale = 1;
        c->cacheValid = 0;
        return m->setBlackPointMode(ctx, m, set, name);
    }
    case CC_COLORANT_QUERY: {
        const VmValue name = block && size >= sizeof(VmValue) ? *static_cast<const VmValue*>(block) : VM_NULL;
        // One of the output colorants, or one the host paints itself: the device takes it.
        if (isHookColorant(c, name) || (name != VM_NULL && iccIsOutputColorant(ctx, c, name))) return 10;
        return pass();
    }
    case CC_READY: return answer(1);
    case CC_REQUESTS: {
        // The PDF reader's question what the chain wants: page-start notices.
        const int r = pass();
        if (block && size >= 8) static_cast<uint32_t*>(block)[1] |= 1;
        return r == VM_NOTHANDLED ? 0 : r;
    }
    case CC_SPACE_NOTICE:
    case CC_SPACE_NOTICE_2: return cieNotice(ctx, c, block, size, node, code);
    case CC_GENERATE_PROFILE: {
        if (!block || size < sizeof(IccCieRequest)) return E_rangecheck;
        auto* r = static_cast<IccCieRequest*>(block);
        // A request that leaves the output open (a CIE-based colour being
        // set) is made only while generated profiles are in use, for the
        // output's colour count.
        if (r->outputChannels <= 0) {
            if (!c->useGenerated) return 0;
            r->outputChannels = c->outColours > 0 ? c->outColours : c->outFamily;
        }
        r->cache = &c->generated;
        return iccFromCieStart(ctx, r);
    }
    case CC_CONVERT: {
        if (!block || size < sizeof(iccRequest)) return E_rangecheck;
        auto* r = static_cast<iccRequest*>(block);
        if (int32_t(r->outFamily) < 1) r->outFamily = uint32_t(c->outFamily);
        return m->convert(ctx, m, set, r);
    }
    case CC_FINAL_PROFILE: {
        if (!block || size < 8) return E_rangecheck;
        int32_t v[2] = {set->finalOutput, set->finalChannels};
        std::memcpy(block, v, 8);
        return 0;
    }
    case CC_PROFILE_DATA:
        if (!block || size < sizeof(iccProfileData)) return E_rangecheck;
        return m->getProfileData(ctx, m, set, static_cast<iccProfileData*>(block));
    default:
        if (code >= CC_QUERY_FIRST && code <= CC_QUERY_LAST) return profileQuery(c, code, block, size);
        return pass();
    }
}

// --- Life ----------------------------------------------------------------------------------

int ccOpen(VmContext* ctx, DeviceNode* node) {
    auto* c = static_cast<Colourc*>(memAllocZero(ctx, sizeof(Colourc)));
    if (!c) return E_VMerror;
    c->icc.module = iccModulePointer;
    c->outFamily = 4;
    c->outColours = 4;
    c->wants16 = -1;
    c->sepChannel = -1;
    c->openIntent = currentIntent(ctx);
    c->icc.dropGenerated = dropGenerated;
    node->priv = c;
    return 0;
}

int ccClose(VmContext* ctx, DeviceNode* node) {
    Colourc* c = recordOf(node);
    if (!c) return 0;
    if (c->icc.module) c->icc.module->freeProfileSet(ctx, c->icc.module, &c->icc.set);
    if (c->inputHeld) colourRelease(ctx, &c->cachedInput);
    c->inputHeld = 0;
    freeRows(ctx, c);
    dropKeptRows(ctx, c);
    memFree(ctx, c->hook);
    c->hook = nullptr;
    memFree(ctx, c->spotTable);
    c->spotTable = nullptr;
    memFree(ctx, c->dnTable);
    c->dnTable = nullptr;
    c->dnTableSize = 0;
    dropGenerated(ctx, &c->icc);
    freeOutputModel(ctx, c);
    scratchFree(ctx, c, true);
    return 0;
}

int ccCopyState(VmContext* ctx, int, DeviceNode* source, DeviceNode* node) {
    Colourc* s = recordOf(source);
    Colourc* c = recordOf(node);
    if (!s || !c) return 0;
    c->icc.module = s->icc.module;
    c->outFamily = s->outFamily;
    c->outColours = s->outColours;
    c->separated = s->separated;
    c->reordered = s->reordered;
    c->openIntent = s->openIntent;
    c->useGenerated = s->useGenerated;
    c->wants16 = -1;
    auto dup = [&](const void* p, size_t n) { return p && n ? memDup(ctx, p, n) : nullptr; };
    if (s->extraCount > 0) {
        c->extra = static_cast<VmValue*>(dup(s->extra, sizeof(VmValue) * size_t(s->extraCount)));
        if (!c->extra) return E_VMerror;
        c->extraCount = s->extraCount;
    }
    if (s->outNames) {
        c->outNames = static_cast<VmValue*>(dup(s->outNames, sizeof(VmValue) * size_t(s->outNameCount)));
        c->identity = static_cast<int32_t*>(dup(s->identity, sizeof(int32_t) * kMaxColorants));
        if (!c->outNames || !c->identity) return E_VMerror;
        c->outNameCount = s->outNameCount;
        std::memcpy(c->processAt, s->processAt, sizeof c->processAt);
        if (const int e = buildOutputRecords(ctx, c)) return e;
    }
    if (s->icc.set && c->icc.module) return c->icc.module->copyProfileSet(ctx, c->icc.module, s->icc.set, &c->icc.set);
    return 0;
}

DeviceDescriptor makeDescriptor() {
    DeviceDescriptor d{};
    d.name = "@colourc";
    // Takes 16-bit samples when the devices below do; no clip or page bits of
    // its own (they would change how images reach it).
    d.flags = DEV_DEPTH_AWARE;
    d.setColour = ccSetColour;
    d.setOverprint = ccSetOverprint;
    d.fill = ccFill;
    d.stroke = ccStroke;
    d.glyphMasks = ccGlyphMasks;
    d.imageBegin = ccImageBegin;
    d.imageEnd = ccImageEnd;
    d.imageData = ccImageData;
    d.open = ccOpen;
    d.close = ccClose;
    d.linearBlend = ccLinearBlend;
    d.radialBlend = ccRadialBlend;
    d.setColourSpace = ccSetColourSpace;
    d.control = ccControl;
    d.copyState = ccCopyState;
    return d;
}

}  // namespace

const DeviceDescriptor kDevColourConverter = makeDescriptor();

void colourConverterRegister() {
    static bool done = false;
    if (done) return;
    done = true;
    devAddBuiltin(&kDevColourConverter);
    devRowsAreHighBytes = ccImageRowsAreHighBytes;
}
