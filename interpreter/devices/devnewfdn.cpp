// "@newfdn": colours and images in the six-colour DeviceN space of the output,
// with black generation and the light-ink split, and the spot colourants the
// page device separates itself placed after the six.
#include "devnewfdn.h"

#include <algorithm>
#include <cstring>

#include "blendpaint.h"
#include "colour.h"
#include "convproto.h"
#include "devprivate.h"
#include "vmnames.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace {

// Bounds the per-colourant tables and the names of a target. Longer colours end in E_limitcheck
// before a table is written.
constexpr int32_t kMaxColourants = 4096;
constexpr int32_t kSix = 6;
// The value of an unpainted channel in 16-bit colour values, where 0 is full ink. Image samples
// run the other way, with 0 for no ink.
constexpr uint16_t kNoInk = 0xFFFE;

// A DeviceN colour record of the device with room for its names and values.
struct Target {
    ColourRecord rec;
    // One allocation holds the names and the three value arrays that rec points into, so freeing
    // it invalidates a copy of rec as well.
    uint8_t* block;
    int32_t capacity;
};

// How a colour or image maps onto a target.
struct Analysis {
    Target* target;        // none: passes as it is
    int32_t natives;       // native colourants
    // allProcess sends process colourants through the six-colour conversion instead of copying
    // them by name; processPart puts the six at the front of the target; merge means that channels
    // beyond the conversion may have to be filled from the source.
    uint8_t allProcess, processPart, merge;
    uint32_t family;       // 1 gray, 3 RGB, 4 CMYK, else the colour's own
    int32_t sepTarget;     // a Separation's target channel, -1 none
    uint8_t sepAll;
    uint8_t allDevice;     // All under a mask: the target is every device colourant
};

// Created zeroed by nfOpen. The targets exist only while built is set, which takes a readable
// SeparationColorNames list or a copy from another node.
struct NewFdn {
    uint8_t open, colourConversion, passThrough, built;
    // Ink split thresholds in 16-bit units: lower serves image and blend samples, upper serves
    // single colour values, because the two count ink in opposite directions.
    int32_t lower, upper;
    int32_t deviceCount;
    VmValue* deviceNames;  // SeparationColorNames
    // process holds just the six, while colour and image can also take native colourants. analyse
    // picks the one a colour is written into.
    Target process, colour, image;
    Analysis colourAnalysis;
    uint8_t active;        // the colour target stands for the graphics state's colour
    uint8_t analysed;      // the graphics state's colour was analysed since the targets were built
    uint8_t fullProcessSet;
    uint8_t maskFlag;      // ";mask"
    uint8_t maskPresent;
    void* mask;
    // The current image.
    Analysis imageAnalysis;
    // deepKnown makes the walk down the chain for a 16-bit device happen once; its answer in deep
    // is reused by images and blends.
    uint8_t imageActive, imageColourSaved, deepKnown, deep;
    ColourRecord imageSaved;  // the graphics state's colour while an image mask paints
    int32_t inBits, outBits, inComponents;
    // Converted rows of the current image. The buffer grows when a delivery needs more and is
    // dropped at the image's end.
    uint8_t* rows;
    size_t rowsSize;
    // Per-colourant tables of the current colour or image.
    int32_t processMark[kMaxColourants];
    // These tables describe the colour analysed last, as analyse rewrites them. Values or rows
    // must be worked out from them before another colour is analysed.
    int32_t targetIndex[kMaxColourants];
    int32_t cmykIndex[kMaxColourants];
    int32_t rgbIndex[kMaxColourants];
    int32_t grayIndex[kMaxColourants];
    int32_t nativeOf[kMaxColourants];  // the colour's colourant of each native, in order
};

NewFdn* stateOf(DeviceNode* node) { return static_cast<NewFdn*>(node ? node->priv : nullptr); }

// Both sides are names, so one comparison is enough once the value is in literal form.
bool isName(VmContext* ctx, VmValue v, int sn) { return vmLiteral(v) == nameSystem(ctx, sn); }

// A DeviceN colour marked to paint as process (through its alternate): its
// colourants count as none of the device's.
bool asProcess(const ColourRecord* c) {
    return (c->family & FAM_DEVICEN) && colourDeviceNAsProcess(const_cast<ColourRecord*>(c));
}

int processIndexOf(VmContext* ctx, VmValue v, const int* names, int count) {
    for (int i = 0; i < count; ++i)
        if (isName(ctx, v, names[i])) return i;
    return -1;
}
// The order matters: a name's index here is used directly as its channel in the conversion's
// input, cyan first and black last.
const int kCmykNames[4] = {SN_Cyan, SN_Magenta, SN_Yellow, SN_Black};
const int kRgbNames[3] = {SN_Red, SN_Green, SN_Blue};

bool isProcessName(VmContext* ctx, VmValue v) {
    return processIndexOf(ctx, v, kCmykNames, 4) >= 0 || processIndexOf(ctx, v, kRgbNames, 3) >= 0;
}

// The wanted names may stand anywhere and in any order among the given ones, with others between
// them.
bool holdsAll(VmContext* ctx, const VmValue* names, int32_t count, const int* wanted, int n) {
    for (int i = 0; i < n; ++i) {
        bool found = false;
        for (int32_t k = 0; k < count && !found; ++k) found = isName(ctx, names[k], wanted[i]);
        if (!found) return false;
    }
    return true;
}

// The same test for names already held as values, such as the device's first six.
bool holdsValues(const VmValue* names, int32_t count, const VmValue* wanted, int n) {
    for (int i = 0; i < n; ++i)
        if (std::find(names, names + count, wanted[i]) == names + count) return false;
    return true;
}

void freeTarget(VmContext* ctx, Target& t) {
    memFree(ctx, t.block);
    // Resetting the whole target also drops the pointers into the freed block and sets the
    // capacity to zero.
    t = Target{};
}

int makeTarget(VmContext* ctx, Target& t, uint32_t family, int32_t capacity) {
    freeTarget(ctx, t);
    const size_t n = size_t(capacity);
    // Per colourant: a name, a float and two 16-bit values, which are the 4 extra bytes. They are
    // laid out from the widest type to the narrowest, so each array starts aligned.
    t.block = static_cast<uint8_t*>(memAllocZero(ctx, n * (sizeof(VmValue) + sizeof(float) + 4)));
    if (!t.block) return E_VMerror;
    t.capacity = capacity;
    ColourRecord& r = t.rec;
    r.family = family;
    r.space = nameSystem(ctx, SN_DeviceN);
    r.colorantName = VM_NULL;
    r.pattern = VM_NULL;
    r.attributes = VM_NULL;
    r.profileIndex = -1;
    r.tableBorrowed = 1;  // the names belong to the device
    r.names = reinterpret_cast<VmValue*>(t.block);
    r.tints = reinterpret_cast<float*>(t.block + n * sizeof(VmValue));
    r.tints16 = reinterpret_cast<uint16_t*>(t.block + n * (sizeof(VmValue) + sizeof(float)));
    r.transferredTints = r.tints16 + n;
    return 0;
}

// The float and transferred forms of the values, once they are set.
void finishValues(Target& t, const ColourRecord* from) {
    ColourRecord& r = t.rec;
    for (int32_t k = 0; k < r.colorantCount; ++k) {
        const uint16_t v = r.tints16[k];
        r.transferredTints[k] = v;
        // Turns the 16-bit value into a tint where 1 is full ink: 0 gives 1.0, 0x7FFF gives 0.5,
        // and both 0xFFFE and 0xFFFF give 0.
        r.tints[k] = 1.0f - float(std::min(v, kNoInk)) / float(kNoInk);
    }
    // The first four values are mirrored here, with no ink for channels the target does not have.
    for (int k = 0; k < 4; ++k) r.familyValues[k] = k < r.colorantCount ? r.tints16[k] : kNoInk;
    // The source's converted device values and marks travel along, so the record below still
    // carries them.
    if (from) {
        std::memcpy(r.deviceValues, from->deviceValues, sizeof r.deviceValues);
        r.conversionMarks = from->conversionMarks;
    }
}

void freeTargets(VmContext* ctx, NewFdn* s) {
    freeTarget(ctx, s->process);
    freeTarget(ctx, s->colour);
    freeTarget(ctx, s->image);
    memFree(ctx, s->deviceNames);
    s->deviceNames = nullptr;
    s->deviceCount = 0;
    // With built cleared, colours, images and blends go down unconverted until targets are made
    // again.
    s->built = 0;
    s->active = 0;
}

int makeTargets(VmContext* ctx, NewFdn* s);

// Reads SeparationColorNames of the page device and makes the targets.
int buildTargets(VmContext* ctx, NewFdn* s) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !vmIsType(gs->pageDevice, VT_DICT)) return E_configurationerror;
    const VmValue list = dictGet(ctx, vmDictOf(gs->pageDevice), nameFromCString(ctx, "SeparationColorNames"));
    if (!vmIsType(list, VT_ARRAY)) return E_configurationerror;
    VmArray* a = vmArr(list);
    const int32_t n = a->h.length;
    // At least six names are required because the first six stand for the output's process inks.
    // The checks so far return before anything is freed, so a bad list leaves the old targets in
    // place.
    if (n < kSix || n > kMaxColourants) return E_configurationerror;
    freeTargets(ctx, s);
    s->deviceNames = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(n)));
    if (!s->deviceNames) return E_VMerror;
    for (int32_t i = 0; i < n; ++i) {
        VmValue v = vmLiteral(objArrayGet(a, i));
        // Entries may be strings as well as names. Strings are interned so that later comparisons
        // are between names alone.
        if (vmIsType(v, VT_STRING)) {
            const uint8_t* text = nullptr;
            const int len = vmStringText(v, &text);
            v = nameIntern(ctx, reinterpret_cast<const char*>(text), size_t(len));
        }
        if (!vmIsName(v)) {
            freeTargets(ctx, s);
            return E_configurationerror;
        }
        s->deviceNames[i] = v;
    }
    // The count is set once every entry has proved to be a name, and makeTargets relies on it.
    s->deviceCount = n;
    return makeTargets(ctx, s);
}

// The targets over the device names already read.
int makeTargets(VmContext* ctx, NewFdn* s) {
    // Kept apart from reading the list, so that nfCopyState can build targets from copied names
    // without touching the page device.
    const int32_t n = s->deviceCount;
    // Room for the six and every colourant a colour may bring.
    int e = makeTarget(ctx, s->colour, 1028, kSix + kMaxColourants);
    if (!e) e = makeTarget(ctx, s->image, 1024, kSix + kMaxColourants);
    if (!e) e = makeTarget(ctx, s->process, 1028, kSix);
    if (e) {
        freeTargets(ctx, s);
        return e;
    }
    for (int32_t i = 0; i < kSix; ++i) s->process.rec.names[i] = s->deviceNames[i];
    s->process.rec.colorantCount = kSix;
    // Both wide targets start out naming the device's colourants. analyse overwrites the names and
    // the count for each colour it places in one.
    for (Target* t : {&s->colour, &s->image}) {
        const int32_t m = std::min(n, t->capacity);
        std::memcpy(t->rec.names, s->deviceNames, sizeof(VmValue) * size_t(m));
        t->rec.colorantCount = uint16_t(std::min<int32_t>(m, 0xFFFF));
    }
    // True when the device names include all of CMYK or all of RGB. Without that, the user
    // parameter that sends process separations through the conversion has no effect.
    s->fullProcessSet = holdsAll(ctx, s->deviceNames, n, kCmykNames, 4) || holdsAll(ctx, s->deviceNames, n, kRgbNames, 3);
    s->built = 1;
    // The graphics state's colour must be looked at again, since an earlier analysis refers to
    // targets that are gone.
    s->analysed = 0;
    return 0;
}

int32_t clamp16(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, 0xFFFF)); }

}  // namespace

void newfdnConvertValues(int components, const uint16_t* in, int overprintMode1, int32_t upper, uint16_t* out) {
    // w is the value of no ink. It is 0xFFFF in overprint mode 1 and 0xFFFE otherwise, so an
    // unpainted channel can be told from an ordinary one.
    const int32_t w = overprintMode1 ? 0xFFFF : 0xFFFE;
    int32_t K = w, C = w, M = w, Y = w, LC = w, LM = w;
    auto light = [&](int32_t& v, int32_t& l, int32_t inkOf) {
        // Little ink means a high value here. Past the threshold the dark ink is left out and the
        // light one carries four times the amount: 60000 with w = 65534 and a threshold of 50000
        // is 5534 of ink, so the light channel gets 65534 - 22136 = 43398.
        if (v > upper) {
            l = clamp16(int64_t(w) - 4 * int64_t(inkOf));
            v = w;
        } else {
            l = w;
        }
    };
    if (components == 1) {
        K = in[0];
    } else if (components == 3) {
        const int32_t R = in[0], G = in[1], B = in[2];
        // The brightest component becomes black, which takes out the ink that cyan, magenta and
        // yellow share. R = 20000 with G = B = 40000 gives K = 40000, C = 20000 + 25534 = 45534,
        // and no magenta or yellow.
        const int32_t H = std::min(std::max({R, G, B}), w);
        K = H;
        C = clamp16(int64_t(R) + (w - H));
        M = clamp16(int64_t(G) + (w - H));
        Y = clamp16(int64_t(B) + (w - H));
        light(C, LC, H - R);
        light(M, LM, H - G);
    } else if (components == 4) {
        // CMYK values keep their own black; only cyan and magenta are divided between dark and
        // light ink.
        C = in[0];
        M = in[1];
        Y = in[2];
        K = in[3];
        light(C, LC, w - C);
        light(M, LM, w - M);
    }
    // This channel order is fixed and goes straight into the target's first six channels. A
    // component count other than 1, 3 or 4 leaves them without ink.
    const int32_t six[kSix] = {K, C, M, Y, LC, LM};
    for (int i = 0; i < kSix; ++i) out[i] = uint16_t(six[i]);
}

void newfdnConvertSamples(int components, const uint32_t* in, int bits, int32_t lower, uint32_t* out) {
    const uint32_t max = bits == 16 ? 0xFFFF : 0xFF;
    // The threshold is kept in 16-bit units, so byte samples compare against its high byte: 0x4000
    // becomes 64.
    const uint32_t t = bits == 16 ? uint32_t(std::max(lower, 0)) : uint32_t(std::max(lower, 0)) >> 8;
    uint32_t K = 0, C = 0, M = 0, Y = 0, LC = 0, LM = 0;
    // Samples count ink upwards, so little ink is a low value and the test is the reverse of the
    // one for colour values. At a threshold of 64, a cyan of 40 becomes 0 with a light cyan of
    // 160.
    auto light = [&](uint32_t& v, uint32_t& l) {
        if (v < t) {
            l = std::min<uint32_t>(4 * v, max);
            v = 0;
        } else {
            l = 0;
        }
    };
    if (components == 1) {
        // Gray and RGB samples count light, so they are inverted first. Inputs above the sample
        // maximum are cut to it, which keeps the unsigned subtraction from wrapping.
        K = max - std::min(in[0], max);
    } else if (components == 3) {
        const uint32_t C0 = max - std::min(in[0], max), M0 = max - std::min(in[1], max), Y0 = max - std::min(in[2], max);
        // The ink common to the three goes to black. RGB 100, 150, 200 in bytes gives inks 155,
        // 105, 55, so K = 55, C = 100, M = 50 and Y = 0; with a threshold of 64 the magenta then
        // moves to light magenta as 200.
        K = std::min({C0, M0, Y0});
        C = C0 - K;
        M = M0 - K;
        Y = Y0 - K;
        light(C, LC);
        light(M, LM);
    } else if (components == 4) {
        // CMYK samples already count ink and are taken as they are.
        C = in[0];
        M = in[1];
        Y = in[2];
        K = in[3];
        light(C, LC);
        light(M, LM);
    }
    const uint32_t six[kSix] = {K, C, M, Y, LC, LM};
    for (int i = 0; i < kSix; ++i) out[i] = six[i];
}

namespace {

// The family a DeviceN colour's colourants make: 1025 gray, 1027 RGB, 1028
// CMYK, else its own.
uint32_t classifyDeviceN(VmContext* ctx, const ColourRecord* c) {
    // The counts decide which conversion fits. Cyan with a spot colour gives 1028; Gray with Cyan
    // ties and falls through to 1025; names with no process colourant among them keep the colour's
    // own family.
    int R = 0, C = 0, G = 0;
    for (int k = 0; k < c->colorantCount; ++k) {
        const VmValue v = c->names[k];
        // RGB names count only in the first three positions, while CMYK names and Gray count
        // anywhere.
        if (k < 3 && processIndexOf(ctx, v, kRgbNames, 3) >= 0) ++R;
        if (processIndexOf(ctx, v, kCmykNames, 4) >= 0) ++C;
        if (isName(ctx, v, SN_Gray)) ++G;
    }
    if (R == 3) return 1027;
    if (C > 0 && C >= R && G < C) return 1028;
    if (R > 0 && G < R) return 1027;
    if (G > 0) return 1025;
    return c->family;
}

// The per-colourant tables of a DeviceN colour against the chosen target.
void buildTables(VmContext* ctx, NewFdn* s, const ColourRecord* c, const Analysis& a) {
    const ColourRecord& t = a.target->rec;
    for (int k = 0; k < c->colorantCount; ++k) {
        const VmValue v = c->names[k];
        s->processMark[k] = 0;
        // -1 means the colourant does not feed the conversion. Only names of the chosen family get
        // an index, so a process name of another family is treated like a spot.
        s->grayIndex[k] = s->rgbIndex[k] = s->cmykIndex[k] = -1;
        if (a.family == 1025 && (isName(ctx, v, SN_Gray) || isName(ctx, v, SN_Black))) {
            s->processMark[k] = 1;
            s->grayIndex[k] = 0;
        } else if (a.family == 1027) {
            s->rgbIndex[k] = processIndexOf(ctx, v, kRgbNames, 3);
            s->processMark[k] = s->rgbIndex[k] >= 0;
        } else if (a.family == 1028) {
            s->cmykIndex[k] = processIndexOf(ctx, v, kCmykNames, 4);
            s->processMark[k] = s->cmykIndex[k] >= 0;
        }
        // The target channel with the same name, or -1 when the target has none. The first match
        // is taken.
        s->targetIndex[k] = -1;
        for (int32_t i = 0; i < t.colorantCount; ++i)
            if (t.names[i] == vmLiteral(v)) {
                s->targetIndex[k] = i;
                break;
            }
    }
}

// Classifies a colour or an image's colour and chooses the target: 0 with
// a.target set, 10 when it passes as it is, or an error.
int analyse(VmContext* ctx, NewFdn* s, const ColourRecord* c, Target& wide, Analysis& a) {
    a = Analysis{};
    a.sepTarget = -1;
    const uint32_t f = c->family;
    if (f & FAM_PATTERN) return VM_NOTHANDLED;
    // Needs both the user parameter and a device with a complete process set. It then sends
    // colourants with process names through the conversion, even where the device would take them
    // by name.
    const bool correct = upBool(ctx, upBoolIndex("ColorCorrectProcessSeparations")) && s->fullProcessSet;
    int32_t natives = 0;
    const bool special = asProcess(c);
    if ((f & FAM_DEVICEN) && c->names && !special) {
        // Checked before the loops below, because nativeOf and the other tables have room for
        // exactly that many colourants.
        if (c->colorantCount > kMaxColourants) return E_limitcheck;
        const bool all = holdsAll(ctx, c->names, c->colorantCount, kCmykNames, 4) ||
                         holdsAll(ctx, c->names, c->colorantCount, kRgbNames, 3) ||
                         holdsValues(c->names, c->colorantCount, s->deviceNames, kSix);
        // A colour naming a whole process set, or the device's own first six, is converted as
        // process.
        a.allProcess = a.processPart = all;
        for (int k = 0; k < c->colorantCount; ++k) {
            const VmValue v = vmLiteral(c->names[k]);
            const bool special = isName(ctx, v, SN_None) || isName(ctx, v, SN_All);
            const bool process = isProcessName(ctx, v);
            const int has = colourDeviceHasColorant(ctx, v, f);
            if (correct && process) a.allProcess = a.processPart = 1;
            // Records the colourants the device can take under their own names. With the
            // correction on, process names and None or All are left out here, as the conversion
            // covers the process part.
            if (has && !(correct && (process || special) && a.processPart)) s->nativeOf[natives++] = k;
        }
        a.family = classifyDeviceN(ctx, c);
    } else if ((f & FAM_SEPARATION) && isName(ctx, c->colorantName, SN_All) && s->maskPresent) {
        // All under a mask: every device colourant is native.
        natives = s->deviceCount;
        // allDevice makes the target take over the device's list of names, so nativeOf stays
        // unused in this case.
        a.sepAll = a.allDevice = 1;
        a.family = f;
    } else if (f & FAM_SEPARATION) {
        const VmValue v = vmLiteral(c->colorantName);
        a.processPart = 0;
        const int has = colourDeviceHasColorant(ctx, v, f);
        if (correct && isProcessName(ctx, v)) a.allProcess = a.processPart = 1;
        // A separation the device cannot take by name is converted from its CMYK values. One it
        // can take becomes a single native, with -1 in nativeOf standing for the separation's own
        // name.
        if (!has || a.processPart)
            a.processPart = 1;
        else
            s->nativeOf[natives++] = -1;
        a.sepAll = isName(ctx, v, SN_All);
        a.family = f;
    } else {
        // Plain colours go through the conversion as a whole. CIE-based ones and DeviceN painted
        // as process count as four components.
        a.allProcess = a.processPart = 1;
        const uint32_t n = f & FAM_COUNT;
        a.family = (f & FAM_CIE) || special ? 4 : n;
    }
    a.natives = natives;
    // A wide target is needed for several natives, for natives beside a process part, or under a
    // mask. A process part alone uses the fixed six. A single native without either falls through
    // and passes unconverted, since the device takes it by name.
    if (natives > 1 || (a.processPart && natives >= 1) || s->maskPresent) {
        ColourRecord& t = wide.rec;
        int32_t count = 0;
        // The process part comes first, so the natives start at channel 6. CMYK plus one device
        // spot, with the correction on, gives 6 + 1 = 7 channels.
        if (a.processPart)
            for (; count < kSix; ++count) t.names[count] = s->deviceNames[count];
        for (int32_t i = 0; i < natives && !a.allDevice; ++i) {
            const int k = s->nativeOf[i];
            t.names[count++] = k < 0 ? vmLiteral(c->colorantName) : vmLiteral(c->names[k]);
        }
        if (a.allDevice) {
            if (s->deviceCount > kMaxColourants) return E_limitcheck;
            for (int32_t i = 0; i < s->deviceCount; ++i) t.names[count++] = s->deviceNames[i];
        }
        // The names may be written before this check because a wide target has room for the six on
        // top of the colourant limit.
        if (count > kMaxColourants) return E_limitcheck;
        t.colorantCount = uint16_t(count);
        a.target = &wide;
    } else if (a.processPart && natives == 0) {
        a.target = &s->process;
    } else {
        return VM_NOTHANDLED;
    }
    // The overprint notice marks a target for one colour only.
    a.target->rec.family = a.target == &s->image ? 1024u : 1028u;
    // Set when the target has channels that the conversion to six does not fill, or natives to be
    // copied by name.
    a.merge = natives > 0 || a.target->rec.colorantCount > kSix;
    if ((f & FAM_DEVICEN) && c->names && !special) buildTables(ctx, s, c, a);
    // Finds the separation's own channel by name. It stays -1 when the target has none.
    if (f & FAM_SEPARATION) {
        const ColourRecord& t = a.target->rec;
        for (int32_t i = 0; i < t.colorantCount && a.sepTarget < 0; ++i)
            if (t.names[i] == vmLiteral(c->colorantName)) a.sepTarget = i;
    }
    return 0;
}

int overprintMode1(VmContext* ctx) {
    // Both flags must be set; the mode alone means nothing while overprint is off.
    const uint32_t flags = gsCurrent(ctx)->sp.paintFlags;
    return (flags & PF_OVERPRINT) && (flags & PF_OPMODE);
}

// The target values of the graphics state's colour.
int colourValues(VmContext* ctx, NewFdn* s, const ColourRecord* c, Analysis& a) {
    ColourRecord& t = a.target->rec;
    uint16_t* v = t.tints16;
    const uint32_t f = c->family;
    uint16_t six[kSix];
    const bool special = asProcess(c);
    if ((f & FAM_DEVICEN) && c->names && !special) {
        // Channels that the colour does not name stay without ink.
        for (int32_t i = 0; i < t.colorantCount; ++i) v[i] = kNoInk;
        if (a.allProcess && a.processPart) {
            // A process colourant missing from the colour enters the conversion as no ink.
            uint16_t in[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
            int comps = 4;
            if (a.family == 1025) comps = 1;
            else if (a.family == 1027) comps = 3;
            else if (a.family != 1028) return E_configurationerror;
            for (int k = 0; k < c->colorantCount; ++k) {
                const uint16_t x = c->tints16 ? c->tints16[k] : kNoInk;
                if (s->grayIndex[k] == 0) in[0] = uint16_t(kNoInk - std::min(x, kNoInk));
                else if (s->rgbIndex[k] >= 0) in[s->rgbIndex[k]] = x;
                else if (s->cmykIndex[k] >= 0) in[s->cmykIndex[k]] = x;
            }
            newfdnConvertValues(comps, in, overprintMode1(ctx), s->upper, six);
            for (int i = 0; i < kSix && i < t.colorantCount; ++i) v[i] = six[i];
        }
        // Spots are copied to the channel of the same name. Marked process colourants are skipped
        // when they went through the conversion, otherwise their raw values would overwrite the
        // converted ones.
        if (a.merge)
            for (int k = 0; k < c->colorantCount; ++k)
                if (s->targetIndex[k] >= 0 && (!s->processMark[k] || !a.allProcess))
                    v[s->targetIndex[k]] = c->tints16 ? c->tints16[k] : kNoInk;
        return 0;
    }
    if ((f & FAM_SEPARATION) && !a.processPart) {
        // Only the separation's colourant is painted; the others take no ink.
        // All paints every colourant, as its images do.
        for (int32_t i = 0; i < t.colorantCount; ++i) v[i] = a.sepAll ? c->separationValue : kNoInk;
        if (a.sepTarget >= 0) v[a.sepTarget] = c->separationValue;
        return 0;
    }
    uint16_t in[4];
    int comps;
    const uint32_t n = f & FAM_COUNT;
    // CIE-based, Separation, Indexed and as-process DeviceN colours go
    // through their CMYK values, which keep their alternate's colour.
    if ((f & (FAM_CIE | FAM_SEPARATION | FAM_INDEXED)) || n == 4 || special) {
        // Whatever the family, the four values already computed for the colour are used here, so
        // no tint transform or colour lookup is run again.
        comps = 4;
        for (int i = 0; i < 4; ++i) in[i] = c->deviceValues[DV_CYAN + i];
    } else if (n == 3) {
        comps = 3;
        for (int i = 0; i < 3; ++i) in[i] = c->deviceValues[DV_RED + i];
    } else if (n == 1) {
        comps = 1;
        in[0] = c->deviceValues[DV_GRAY];
    } else {
        return E_configurationerror;
    }
    newfdnConvertValues(comps, in, overprintMode1(ctx), s->upper, six);
    // The whole target is cleared first, because it may have more than six channels and still hold
    // an earlier colour's values.
    for (int32_t i = 0; i < t.colorantCount; ++i) v[i] = kNoInk;
    for (int i = 0; i < kSix && i < t.colorantCount; ++i) v[i] = six[i];
    if (a.merge && (f & FAM_SEPARATION) && a.sepTarget >= kSix) v[a.sepTarget] = c->separationValue;
    return 0;
}

// The page's erase (a colour without a colorant name) goes down as it is:
// the page device paints it white in every plane, where converted it would
// lose the mark and paint the current colour.
bool noConversion(VmContext* ctx, NewFdn* s, const ColourRecord& c) {
    GsState* gs = gsCurrent(ctx);
    // These colours reach the devices below as they are: no state or targets, pass-through, no
    // colour set, or the page device's flag, which images and blends test as well.
    return !s || s->passThrough || !s->built || c.space == VM_EMPTY || c.colorantName == VM_EMPTY || c.family == 0 ||
           (gs->pd && (gs->pd->flags & 0x80000000u));
}

int nfSetColour(VmContext* ctx, int change, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    GsState* gs = gsCurrent(ctx);
    // active is dropped first, so an early return below leaves paint forwarding the graphics
    // state's own colour. analysed is set even if the colour is not converted, which keeps catchUp
    // from repeating the work for each mark.
    if (s) s->active = 0, s->analysed = 1;
    if (noConversion(ctx, s, gs->colour)) return devForwardSetColour(ctx, change, node->next);
    Analysis& a = s->colourAnalysis;
    int e = analyse(ctx, s, &gs->colour, s->colour, a);
    if (e == VM_NOTHANDLED) return devForwardSetColour(ctx, change, node->next);
    if (e) return e;
    if ((e = colourValues(ctx, s, &gs->colour, a))) return e;
    finishValues(*a.target, &gs->colour);
    // Simulated overprint: the devices below hear once which channels the colour leaves.
    if ((e = convAnnounceOverprint(ctx, &gs->colour, &a.target->rec, node->next))) return e;
    // Reached only when the values are complete and the overprint notice has gone out, so paint
    // does not see a half-made target.
    s->active = 1;
    const ColourRecord saved = gs->colour;
    // The devices below read the colour from the graphics state, so the target takes its place for
    // the call and the saved record is put back whatever the result.
    gs->colour = a.target->rec;
    const int r = devForwardSetColour(ctx, change, node->next);
    gs->colour = saved;
    return r;
}

int nfSetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    // The no-ink value depends on the overprint mode, so the colour is converted afresh before the
    // change is passed on. A graphics state without a colour has nothing to convert.
    if (s && !s->passThrough && gsCurrent(ctx)->colour.family)
        if (const int e = nfSetColour(ctx, 0, node); e && e != VM_NOTHANDLED) return e;
    return devForwardSetOverprint(ctx, change, node->next);
}

// A colour set before the targets were built has not been seen yet: it is
// analysed (and announced below) before its first mark.
int catchUp(VmContext* ctx, NewFdn* s, DeviceNode* node) {
    // Does nothing when the colour has been analysed, in pass-through, or before the targets
    // exist. Otherwise nfSetColour does the work and also sends the colour down.
    if (!s || s->analysed || s->passThrough || !s->built) return 0;
    const int e = nfSetColour(ctx, 0, node);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Shared by fills, strokes and glyphs: the colour is brought up to date, the converted one stands
// in the graphics state while the forward call runs, and the original returns afterwards, also on
// failure.
template <class F>
int paint(VmContext* ctx, DeviceNode* node, F&& forward) {
    NewFdn* s = stateOf(node);
    if (const int e = catchUp(ctx, s, node)) return e;
    GsState* gs = gsCurrent(ctx);
    if (!s || !s->active || s->passThrough || !s->colourAnalysis.target || gs->colour.colorantName == VM_EMPTY)
        return forward();
    const ColourRecord saved = gs->colour;
    gs->colour = s->colourAnalysis.target->rec;
    const int r = forward();
    gs->colour = saved;
    return r;
}

int nfFill(VmContext* ctx, DeviceNode* node) {
    return paint(ctx, node, [&] { return devForwardFill(ctx, node->next); });
}
int nfStroke(VmContext* ctx, DeviceNode* node) {
    return paint(ctx, node, [&] { return devForwardStroke(ctx, node->next); });
}
int nfGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    return paint(ctx, node, [&] { return devForwardGlyphMasks(ctx, glyphs, count, node->next); });
}

// --- Images --------------------------------------------------------------------------------

bool belowTakesDeep(DeviceNode* node) {
    // Looks for a device below that both declares itself deep and takes image rows. The counter
    // ends the walk in a chain that is unexpectedly long or closed on itself.
    int guard = 0;
    for (DeviceNode* n = node->next; n && ++guard < 4096; n = n->next)
        if (n->desc && (n->desc->state & DEVS_DEEP) && n->desc->imageData) return true;
    return false;
}

// An image without samples of its own gives the mask's width instead.
int32_t widthOf(const ImageRecord* image) { return image->width[0] ? image->width[0] : image->width[1]; }

// Image analysis: 0 with the image target chosen, 10 to pass the image as it is.
int analyseImage(VmContext* ctx, NewFdn* s, ImageRecord* image, DeviceNode* node) {
    if (!s->deepKnown) {
        s->deep = belowTakesDeep(node);
        s->deepKnown = 1;
    }
    // Output is 16 bits as soon as one device below wants it, even when the source has 8.
    s->outBits = s->deep ? 16 : 8;
    GsState* gs = gsCurrent(ctx);
    if (gs->pd && (gs->pd->flags & 0x80000000u)) return VM_NOTHANDLED;
    // Only whole-byte samples of 8 or 16 bits can be read by convertRow. Other depths go down
    // unconverted.
    const ColourRecord* c = image->colour;
    if (!c || (image->bitsPerComponent != 8 && image->bitsPerComponent != 16) || image->components <= 0)
        return VM_NOTHANDLED;
    // Colour keys and palettes speak of the source's components: such images pass as they are.
    if (image->colourKey || image->lookup) return VM_NOTHANDLED;
    const uint32_t f = c->family;
    const bool deviceN = (f & FAM_DEVICEN) && c->names;
    const uint32_t n = f & FAM_COUNT;
    // Only what the conversion can read: other families come converted from above.
    if (!deviceN && !(f & FAM_SEPARATION) && ((f & (FAM_CIE | FAM_INDEXED | FAM_PATTERN)) || (n != 1 && n != 3 && n != 4)))
        return VM_NOTHANDLED;
    if (deviceN && c->colorantCount > kMaxColourants) return E_limitcheck;
    // Samples of an as-process DeviceN space need its tint transform: they pass as they are.
    if (asProcess(c)) return VM_NOTHANDLED;
    // The components a pixel must have for its colour space: one per colourant for DeviceN, one
    // for a separation, else the family's count. An image that disagrees passes as it is.
    const int32_t expected = deviceN ? c->colorantCount : (f & FAM_SEPARATION) ? 1 : int32_t(n);
    if (image->components != expected) return VM_NOTHANDLED;
    Analysis& a = s->imageAnalysis;
    const int e = analyse(ctx, s, c, s->image, a);
    if (e) return e;
    // analyse fills the tables for DeviceN colours only. Plain colours get the identity, with each
    // component marked as process.
    if (!deviceN && !(f & FAM_SEPARATION)) {
        for (int32_t k = 0; k < expected; ++k) s->targetIndex[k] = k, s->processMark[k] = 1;
    }
    return 0;
}

int nfImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    if (!s) return devForwardImageBegin(ctx, image, node->next);
    // Cleared before any decision, so nothing set by an earlier image affects this one.
    s->imageActive = 0;
    s->imageColourSaved = 0;
    if (s->passThrough || !s->built) return devForwardImageBegin(ctx, image, node->next);
    // An image mask has no colour of its own and paints with the graphics state's. The converted
    // colour is put there at the begin and stays until nfImageEnd.
    if (image->kind == 0) {
        if (const int e = catchUp(ctx, s, node)) return e;
        if (!s->active || !s->colourAnalysis.target) return devForwardImageBegin(ctx, image, node->next);
        GsState* gs = gsCurrent(ctx);
        s->imageSaved = gs->colour;
        gs->colour = s->colourAnalysis.target->rec;
        const int r = devForwardImageBegin(ctx, image, node->next);
        // After a real failure the colour goes back at once. Results that let the image go on
        // leave the saved colour for nfImageEnd to restore.
        if (r != 0 && r != VM_PUSHED && r != VM_NOTHANDLED)
            gs->colour = s->imageSaved;
        else
            s->imageColourSaved = 1;
        return r;
    }
    const int e = analyseImage(ctx, s, image, node);
    if (e == VM_NOTHANDLED) return devForwardImageBegin(ctx, image, node->next);
    if (e) return e;
    const Analysis& a = s->imageAnalysis;
    // The samples carry the colour; the record's values say nothing.
    for (int32_t i = 0; i < a.target->rec.colorantCount; ++i) a.target->rec.tints16[i] = kNoInk;
    finishValues(*a.target, image->colour);
    s->inBits = image->bitsPerComponent;
    s->inComponents = image->components;
    const int32_t comps = a.target->rec.colorantCount;
    const uint64_t row = uint64_t(widthOf(image)) * uint64_t(comps) * uint64_t(s->outBits / 8);
    // A width of 10000 with 10 channels at 16 bits needs 200000 bytes a row; the limit is 2 GB.
    if (row > (uint64_t(1) << 31)) return E_limitcheck;
    memFree(ctx, s->rows);
    s->rows = nullptr;
    s->rowsSize = 0;
    s->imageActive = 1;
    // The caller's record is changed only for the begin call. These fields are put back
    // afterwards, because nfImageData reads the source's depth, components and Decode from the
    // records it is given.
    ColourRecord* colour = image->colour;
    const int32_t bits = image->bitsPerComponent, components = image->components, rowBytes = image->rowBytes;
    const float* decode = image->decode;
    image->decode = nullptr;  // the rows come decoded, in the target's components
    image->colour = &a.target->rec;
    image->bitsPerComponent = s->outBits;
    image->components = comps;
    image->rowBytes = int32_t(row);
    const int r = devForwardImageBegin(ctx, image, node->next);
    image->colour = colour;
    image->bitsPerComponent = bits;
    image->components = components;
    image->rowBytes = rowBytes;
    image->decode = decode;
    // Rows are converted only if something below accepted the image; otherwise they are forwarded
    // as they come.
    if (r != 0 && r != VM_PUSHED) s->imageActive = 0;
    return r;
}

uint32_t readSample(const uint8_t* p, int bits) {
    if (bits == 8) return *p;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A sample of the input depth at the output depth.
uint32_t toOutput(uint32_t v, int inBits, int outBits) {
    // Multiplying by 257 maps the full range exactly, 255 to 65535. Going down keeps the high
    // byte, so 0xABCD becomes 0xAB.
    if (inBits == outBits) return v;
    return inBits == 8 ? v * 257 : v >> 8;
}

// A sample through the image's Decode (minimum and span per component).
uint32_t decoded(uint32_t v, const float* decode, int32_t k, uint32_t max) {
    if (!decode) return v;
    // A minimum of 1 with a span of -1 inverts: 51 of 255 is 0.2, which becomes 0.8 and comes out
    // as 204. Results outside the range are cut to it, and a value that is not a number gives 0.
    const float x = decode[2 * k] + float(v) / float(max) * decode[2 * k + 1];
    const float scaled = x * float(max) + 0.5f;
    return !(scaled > 0) ? 0 : scaled >= float(max) ? max : uint32_t(scaled);
}

void convertRow(VmContext* ctx, NewFdn* s, const ColourRecord* c, const uint8_t* in, uint8_t* out, int32_t width,
                const float* decode = nullptr) {
    const Analysis& a = s->imageAnalysis;
    const int32_t comps = a.target->rec.colorantCount;
    const int inBits = s->inBits, outBits = s->outBits, inBytes = inBits / 8, outBytes = outBits / 8;
    const uint32_t max = inBits == 16 ? 0xFFFF : 0xFF;
    const uint32_t f = c->family;
    const bool deviceN = (f & FAM_DEVICEN) && c->names;
    const int32_t n = s->inComponents;
    // One pixel of the target at the input depth. It is as large as the widest target, so any
    // channel index from the tables fits.
    uint32_t px[kSix + kMaxColourants];
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = in + int64_t(x) * n * inBytes;
        // Zero is no ink in samples, so channels nothing writes to stay unpainted.
        for (int32_t i = 0; i < comps; ++i) px[i] = 0;
        if (deviceN) {
            if (a.allProcess && a.processPart) {
                uint32_t proc[4];
                int pc = 4;
                // Components the image does not name start at the value that adds no ink: full
                // light for gray and RGB, zero for CMYK.
                if (a.family == 1025) pc = 1, proc[0] = max;
                else if (a.family == 1027) pc = 3, proc[0] = proc[1] = proc[2] = max;
                else proc[0] = proc[1] = proc[2] = proc[3] = 0;
                for (int32_t k = 0; k < n; ++k) {
                    const uint32_t v = decoded(readSample(p + k * inBytes, inBits), decode, k, max);
                    if (s->grayIndex[k] == 0) proc[0] = max - v;
                    else if (s->rgbIndex[k] >= 0) proc[s->rgbIndex[k]] = v;
                    else if (s->cmykIndex[k] >= 0) proc[s->cmykIndex[k]] = v;
                }
                if (a.family == 1025 || a.family == 1027 || a.family == 1028)
                    newfdnConvertSamples(pc, proc, inBits, s->lower, px);
            }
            // As for single colours, spots go by name to their channel, and process samples
            // already converted are not copied over the result.
            if (a.merge)
                for (int32_t k = 0; k < n; ++k)
                    if (s->targetIndex[k] >= 0 && (!s->processMark[k] || !a.allProcess))
                        px[s->targetIndex[k]] = decoded(readSample(p + k * inBytes, inBits), decode, k, max);
        } else if (f & FAM_SEPARATION) {
            const uint32_t v = decoded(readSample(p, inBits), decode, 0, max);
            // All puts the same sample into every channel of the target.
            if (a.sepAll)
                for (int32_t i = 0; i < comps; ++i) px[i] = v;
            else if (a.sepTarget >= 0)
                px[a.sepTarget] = v;
        } else {
            uint32_t proc[4];
            for (int32_t k = 0; k < n && k < 4; ++k) proc[k] = decoded(readSample(p + k * inBytes, inBits), decode, k, max);
            newfdnConvertSamples(n, proc, inBits, s->lower, px);
        }
        // Depth changes last, after the conversion, so the thresholds apply at the input depth.
        // The pixel's channels are written interleaved, without padding.
        for (int32_t i = 0; i < comps; ++i) {
            const uint32_t v = toOutput(px[i], inBits, outBits);
            if (outBytes == 1) {
                *out++ = uint8_t(v);
            } else {
                const uint16_t w = uint16_t(v);
                std::memcpy(out, &w, 2);
                out += 2;
            }
        }
    }
    (void)ctx;
}

int nfImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    // Image masks keep their rows, since their converted colour is already in the graphics state.
    // Images that were not taken at the begin go down unchanged too.
    if (!s || !s->imageActive || image->kind == 0 || !image->data || image->rowCount <= 0)
        return devForwardImageData(ctx, image, node->next);
    const ColourRecord* c = image->colour;
    if (!c) return devForwardImageData(ctx, image, node->next);
    const int32_t width = widthOf(image);
    const Analysis& a = s->imageAnalysis;
    const int32_t comps = a.target->rec.colorantCount;
    // The record must match what the begin was told, and a row must hold a full width of pixels,
    // because convertRow reads that many without checking further.
    if (width <= 0 || image->components != s->inComponents ||
        int64_t(image->rowBytes) < int64_t(width) * s->inComponents * (s->inBits / 8))
        return E_rangecheck;
    const uint64_t row = uint64_t(width) * uint64_t(comps) * uint64_t(s->outBits / 8);
    const uint64_t bytes = row * uint64_t(image->rowCount);
    if (bytes > (uint64_t(1) << 31)) return E_limitcheck;
    // The new buffer is allocated before the old one is freed, so a failure leaves the state as it
    // was. Later deliveries of the same size reuse it.
    if (bytes > s->rowsSize) {
        auto* grown = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes)));
        if (!grown) return E_VMerror;
        memFree(ctx, s->rows);
        s->rows = grown;
        s->rowsSize = size_t(bytes);
    }
    for (int32_t y = 0; y < image->rowCount; ++y)
        convertRow(ctx, s, c, image->data + int64_t(y) * image->rowBytes, s->rows + size_t(y) * row, width,
                   image->decode);
    // A copy is sent down, which leaves the caller's record describing the source rows. The
    // converted rows are valid only during this call, as the next delivery overwrites them.
    ImageRecord converted = *image;
    converted.colour = &a.target->rec;
    converted.bitsPerComponent = s->outBits;
    converted.components = comps;
    converted.rowBytes = int32_t(row);
    converted.data = s->rows;
    converted.decode = nullptr;  // applied: the target's samples are plain
    return devForwardImageData(ctx, &converted, node->next);
}

int nfImageEnd(VmContext* ctx, DeviceNode* node) {
    // The end goes down first, while an image mask's converted colour still stands in the graphics
    // state. The original colour returns after it.
    const int r = devForwardImageEnd(ctx, node->next);
    if (NewFdn* s = stateOf(node)) {
        if (s->imageColourSaved) gsCurrent(ctx)->colour = s->imageSaved;
        s->imageColourSaved = 0;
        s->imageActive = 0;
        memFree(ctx, s->rows);
        s->rows = nullptr;
        s->rowsSize = 0;
    }
    return r;
}

// --- Blends --------------------------------------------------------------------------------

// A converted blend waiting for the execution loop: the step owns the
// samples and a copy of the target's names and values.
struct BlendStep {
    int radial;
    // The blend's matrix, copied: the step runs after the caller's is gone.
    float geometry[6];
    int hasGeometry;
    // The arguments of the forward call. For a radial blend the sample depth travels in b; for a
    // linear one it is in bits.
    int count, format, pad, bits, a, b;
    int64_t c;
    // Retained while the step waits, so the device is still there when the step runs, and released
    // by blendCleanup.
    DeviceNode* next;
    uint8_t* block;
    ColourRecord colour;
    int state;
};

VmValue blendStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    BlendStep* b = vmFrameDataAs<BlendStep>(frame);
    // The step can be entered again after the devices below have pushed work of their own. The
    // state then ends it, so the blend goes down once.
    if (b->state) return 0;
    b->state = 1;
    const void* geometry = b->hasGeometry ? b->geometry : nullptr;
    const int r = b->radial ? devForwardRadialBlend(ctx, b->block, b->count, b->format, &b->colour, b->pad, geometry,
                                                    b->a, b->b, b->c, b->next)
                            : devForwardLinearBlend(ctx, b->block, b->count, b->format, &b->colour, b->pad,
                                                    geometry, b->bits, b->next);
    if (r == VM_PUSHED) return VM_PUSHED;
    return r == VM_NOTHANDLED ? 0 : VmValue(r);
}

int blendCleanup(VmFrame* frame, int code) {
    // With this code the block and the device reference are left alone. Otherwise both are given
    // back and their pointers cleared, so a second call frees nothing twice.
    if (code == 2) return 1;
    BlendStep* b = vmFrameDataAs<BlendStep>(frame);
    memFree(frame->ctx, b->block);
    b->block = nullptr;
    if (b->next) devRelease(frame->ctx, b->next);
    b->next = nullptr;
    return 1;
}

// Blends convert like image rows of bytes and go on as an "@blend" step:
// packed samples as they are (16-bit ones by their high bytes), every ramp
// form unpacked to bytes by the sample generator first. 10: the blend passes
// as it is.
int convertBlend(VmContext* ctx, NewFdn* s, const void* data, int count, int format, ColourRecord* colour, int pad,
                 int bits, BlendStep* step, DeviceNode* node) {
    // Blends pass under the same conditions as images: no targets, pass-through, the page device's
    // flag, or a family the row conversion cannot read.
    if (!s || s->passThrough || !s->built || !colour) return VM_NOTHANDLED;
    GsState* gs = gsCurrent(ctx);
    if (gs->pd && (gs->pd->flags & 0x80000000u)) return VM_NOTHANDLED;
    const uint32_t f = colour->family;
    const bool deviceN = (f & FAM_DEVICEN) && colour->names;
    const uint32_t n = f & FAM_COUNT;
    if (!deviceN && !(f & FAM_SEPARATION) && ((f & (FAM_CIE | FAM_INDEXED | FAM_PATTERN)) || (n != 1 && n != 3 && n != 4)))
        return VM_NOTHANDLED;
    if (deviceN && colour->colorantCount > kMaxColourants) return E_limitcheck;
    if (asProcess(colour)) return VM_NOTHANDLED;
    // Borrows the image analysis and target, as convertRow works from those. The result is copied
    // out before this function returns.
    Analysis& a = s->imageAnalysis;
    const int e = analyse(ctx, s, colour, s->image, a);
    if (e) return e;
    if (format == BLEND_PACKED && bits != 8 && bits != 16) return E_unimplemented;
    if (!data || count <= 0) return VM_NOTHANDLED;
    const int32_t components = deviceN ? colour->colorantCount : (f & FAM_SEPARATION) ? 1 : int32_t(n);
    // The samples as bytes, components to a sample.
    const uint8_t* bytes = nullptr;
    uint8_t* unpacked = nullptr;
    // The bytes may be the caller's data or a new buffer. unpacked is set apart for that reason:
    // it is what has to be freed, on the failure path and after the conversion.
    if (int er = colourBlendBytes(ctx, data, count, format, colour, pad, bits, components, &bytes, &unpacked)) return er;
    data = bytes;
    if (!deviceN && !(f & FAM_SEPARATION))
        for (int32_t k = 0; k < components; ++k) s->targetIndex[k] = k, s->processMark[k] = 1;
    const int32_t comps = a.target->rec.colorantCount;
    // 16-bit samples for a device below that takes them, as images get.
    if (!s->deepKnown) {
        s->deep = belowTakesDeep(node);
        s->deepKnown = 1;
    }
    const int outBits = s->deep ? 16 : 8;
    const uint64_t samples = uint64_t(count) * uint64_t(comps) * uint64_t(outBits / 8);
    const uint64_t tables = uint64_t(comps) * (sizeof(VmValue) + sizeof(float) + 4);
    // The samples are padded to a multiple of 8 so that the names behind them are aligned: 3
    // samples of 6 byte channels take 18 bytes and the tables start at 24.
    const size_t at = (size_t(samples) + 7) & ~size_t(7);
    // A block past the limit is not even asked for. The null pointer leads to the shared exit
    // below, which tells that case from a failed allocation.
    auto* block = samples > (uint64_t(1) << 31) ? nullptr : static_cast<uint8_t*>(memAllocZero(ctx, at + size_t(tables)));
    if (!block) {
        memFree(ctx, unpacked);
        return samples > (uint64_t(1) << 31) ? E_limitcheck : E_VMerror;
    }
    // The generator has left bytes whatever the original depth, and the whole blend is then
    // converted as one row of count pixels.
    s->inBits = 8;
    s->outBits = outBits;
    s->inComponents = components;
    convertRow(ctx, s, colour, static_cast<const uint8_t*>(data), block, count);
    memFree(ctx, unpacked);
    // The record copy is pointed at arrays inside the block, so it stays right when the shared
    // image target is reused before the step runs.
    ColourRecord r = a.target->rec;
    const size_t m = size_t(comps);
    r.names = reinterpret_cast<VmValue*>(block + at);
    r.tints = reinterpret_cast<float*>(block + at + m * sizeof(VmValue));
    r.tints16 = reinterpret_cast<uint16_t*>(block + at + m * (sizeof(VmValue) + sizeof(float)));
    r.transferredTints = r.tints16 + m;
    std::memcpy(r.names, a.target->rec.names, m * sizeof(VmValue));
    // The samples carry the colour, so the values say no ink, as for images.
    for (size_t i = 0; i < m; ++i) r.tints16[i] = r.transferredTints[i] = kNoInk;
    step->block = block;
    step->colour = r;
    // The converted samples: packed, at the output depth (the radial form
    // takes its depth in b).
    step->format = 8;
    step->bits = outBits;
    if (step->radial) step->b = outBits;
    return 0;
}

int pushBlend(VmContext* ctx, BlendStep& b, DeviceNode* node) {
    VmFrame* frame = vmPushFrameNamed(ctx, blendStep, blendCleanup, 0, SN_at_blend, sizeof(BlendStep));
    // If no frame could be made, cleanup will not run for this blend, so the block is freed here.
    if (vmFrameFailed(frame)) {
        memFree(ctx, b.block);
        return vmFrameCode(frame);
    }
    b.next = node->next;
    // The reference is taken before the record is copied into the frame, which owns block and
    // reference from then on.
    devRetain(b.next);
    *vmFrameDataAs<BlendStep>(frame) = b;
    return VM_PUSHED;
}

int nfLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int bits, DeviceNode* node) {
    BlendStep b{0, {}, geometry != nullptr, count, 8, pad, 8, 0, 0, 0, nullptr, nullptr, {}, 0};
    // Copied because the caller's matrix may be gone by the time the step runs. Without a matrix
    // the step passes null.
    if (geometry) std::memcpy(b.geometry, geometry, sizeof b.geometry);
    const int e = convertBlend(ctx, stateOf(node), data, count, format, colour, pad, bits, &b, node);
    if (e == VM_NOTHANDLED) return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    if (e) return e;
    return pushBlend(ctx, b, node);
}

int nfRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    BlendStep st{1, {}, geometry != nullptr, count, 8, pad, 8, a, b, c, nullptr, nullptr, {}, 0};
    if (geometry) std::memcpy(st.geometry, geometry, sizeof st.geometry);
    // A radial blend has its sample depth in b, so b is handed over as the bits.
    const int e = convertBlend(ctx, stateOf(node), data, count, format, colour, pad, b, &st, node);
    if (e == VM_NOTHANDLED) return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next);
    if (e) return e;
    return pushBlend(ctx, st, node);
}

int nfSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    return devForwardSetColourSpace(ctx, change, space, node->next);
}

// --- Control calls, open and close -------------------------------------------------------------

bool amongSix(const NewFdn* s, VmValue name) {
    // Before the targets are built there are no device names to compare with, so nothing counts as
    // one of the six.
    if (!s->built) return false;
    const VmValue v = vmLiteral(name);
    for (int i = 0; i < kSix; ++i)
        if (s->deviceNames[i] == v) return true;
    return false;
}

int nfControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    if (!s) return devForwardControl(ctx, code, block, size, node->next);
    switch (code) {
    case 5: {
        if (s->passThrough) return devForwardControl(ctx, code, block, size, node->next);
        // The call goes down first, then the names are read from the page device. An error from
        // below ends it with the targets untouched.
        int r = devForwardControl(ctx, code, block, size, node->next);
        if (r != 0 && r != VM_NOTHANDLED) return r;
        // The page set-up below may have put the device into pass-through:
        // the call has gone down once, which is all it needs.
        if (s->passThrough) return r;
        return buildTargets(ctx, s);
    }
    // A colour record naming one of the six is answered here with VM_NOTHANDLED and does not reach
    // the devices below. Other names and short blocks go on.
    case 0x10605: {
        const auto* c = static_cast<const ColourRecord*>(block);
        if (c && size >= sizeof(ColourRecord) && amongSix(s, c->colorantName)) return VM_NOTHANDLED;
        return devForwardControl(ctx, code, block, size, node->next);
    }
    case 0x10607:
        // Once the targets are built the answer comes from here alone: VM_NOTHANDLED for one of
        // the six, 0 for another name and for a missing or short block.
        if (s->built) {
            const auto* name = static_cast<const VmValue*>(block);
            return name && size >= sizeof(VmValue) && amongSix(s, *name) ? VM_NOTHANDLED : 0;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x10A0D:
        // Keeps the mask's pointer and notes whether there is one; a null block takes it away.
        // analyse then chooses wide targets for as long as it is present.
        if (!s->passThrough) {
            s->mask = block;
            s->maskPresent = block != nullptr;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x10A0E:
        // Zeroes the first four bytes of the block before the devices below see it.
        if (!s->passThrough && block && size >= 4) std::memset(block, 0, 4);
        return devForwardControl(ctx, code, block, size, node->next);
    default:
        return devForwardControl(ctx, code, block, size, node->next);
    }
}

int nfOpen(VmContext* ctx, DeviceNode* node) {
    // The six tables alone take 6 * 4096 * 4 = 98304 bytes, so the state is allocated rather than
    // held in the node. Zeroed, it starts without targets, and colours pass through until control
    // 5 builds them.
    auto* s = static_cast<NewFdn*>(memAllocZero(ctx, sizeof(NewFdn)));
    if (!s) return E_VMerror;
    s->open = 1;
    s->lower = kNewFdnThresholdLow;
    s->upper = kNewFdnThresholdHigh;
    node->priv = s;
    return 0;
}

// A context playing bands of the page takes the settings, the device names
// and the overprint mask of the page's own node (read while it plays; names
// are not made on such a context), with targets of its own.
int nfCopyState(VmContext* ctx, int, DeviceNode* source, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    const NewFdn* from = stateOf(source);
    if (!s || !from || !s->open) return E_configurationerror;
    // The node may have targets from an earlier copy, and these must go before the names are
    // replaced.
    freeTargets(ctx, s);
    s->colourConversion = from->colourConversion;
    s->passThrough = from->passThrough;
    s->lower = from->lower;
    s->upper = from->upper;
    s->mask = from->mask;
    s->maskFlag = from->maskFlag;
    s->maskPresent = from->maskPresent;
    if (!from->built) return 0;
    // The names are copied into an array of this node's own, so closing either node does not
    // affect the other.
    s->deviceNames = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(from->deviceCount)));
    if (!s->deviceNames) return E_VMerror;
    std::memcpy(s->deviceNames, from->deviceNames, sizeof(VmValue) * size_t(from->deviceCount));
    s->deviceCount = from->deviceCount;
    return makeTargets(ctx, s);
}

int nfClose(VmContext* ctx, DeviceNode* node) {
    NewFdn* s = stateOf(node);
    if (!s) return 0;
    memFree(ctx, s->rows);
    freeTargets(ctx, s);
    memFree(ctx, s);
    // With priv cleared, stateOf gives null and the entry points above simply forward.
    node->priv = nullptr;
    return 0;
}

// Only a node of this device has this state: another device of the same
// name keeps its own.
NewFdn* ownState(const DeviceNode* node) {
    // The control function identifies the device, since the name alone does not. The functions
    // below go through this check before they read or change a node.
    NewFdn* s = node && node->desc && node->desc->control == nfControl ? static_cast<NewFdn*>(node->priv) : nullptr;
    return s && s->open ? s : nullptr;
}

}  // namespace

int newfdnConfigure(DeviceNode* node, const NewFdnSettings& settings) {
    NewFdn* s = ownState(node);
    if (!s) return E_undefined;
    s->passThrough = settings.passThrough != 0;
    s->colourConversion = settings.colourConversion != 0;
    s->maskFlag = settings.mask != 0;
    // Whether a mask is present is learned from the control call, so a new configuration starts
    // without one.
    s->maskPresent = 0;
    // Settings outside 16 bits are cut to the range the conversions work in.
    s->lower = std::clamp<int32_t>(settings.thresholdLow, 0, 0xFFFF);
    s->upper = std::clamp<int32_t>(settings.thresholdHigh, 0, 0xFFFF);
    // The current colour is looked at again at the next mark, under the new settings.
    s->active = 0;
    s->analysed = 0;
    return 0;
}

int newfdnPassThrough(const DeviceNode* node) {
    // Returns -1 for a node that is not this device, which callers must tell apart from 0 for off.
    const NewFdn* s = ownState(node);
    return s ? s->passThrough : -1;
}

int newfdnSetPassThrough(DeviceNode* node, int on) {
    NewFdn* s = ownState(node);
    if (!s) return E_undefined;
    // A mask seen earlier must not stay in force, because its control call is no longer noted
    // during pass-through.
    if (on) {
        s->mask = nullptr;
        s->maskPresent = 0;
    }
    // Only a real change makes the colour be analysed again; repeating the current setting costs
    // nothing.
    if (s->passThrough != (on != 0)) s->active = s->analysed = 0;
    s->passThrough = on != 0;
    return 0;
}

int newfdnMaskPresent(const DeviceNode* node) {
    const NewFdn* s = ownState(node);
    return s && s->maskPresent;
}

// The entries are positional and must keep the descriptor's order. The device declares itself
// deep, so images reach it at 16 bits when a device above makes the same check as belowTakesDeep.
const DeviceDescriptor kDevNewFdn = {
    "@newfdn", 0x50000000u, DEVS_DEEP,
    nfSetColour, nfSetOverprint, nullptr, nullptr, nullptr, nullptr,
    nfFill, nfStroke, nullptr, nfGlyphMasks,
    nfImageBegin, nfImageEnd, nfImageData,
    nfOpen, nfClose,
    nullptr, nullptr, nullptr, nullptr,
    nfSetColourSpace, nfLinearBlend, nfRadialBlend, nfControl,
    nullptr, nullptr, nfCopyState,
};
