// The distiller parameters: the default dictionary, the checks and switches
// of each key, and the order in which a dictionary is applied. Every value is
// checked before anything is stored, so a rejected key leaves the job as it
// was.
#include <cmath>
#include <cstring>

#include "devices.h"
#include "distpaint.h"
#include "distshading.h"
#include "domadapter.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// The kind picks the branch in distApplyParams and so decides which of the remaining members of a
// Key are read. Dict and Any keys change no field of DistState; their value lives only in the
// stored dictionary, so code that needs it has to look it up there.
enum class Kind : uint8_t {
    Bool,        // a switch bit of `switches`
    Bool2,       // a switch bit of `switches2`
    Int,         // an integer field
    Int16,       // a 16-bit integer field
    Special,     // handled by name below
    Dict,        // a dictionary kept only in the stored dictionary
    Any,         // accepted without checks, kept only in the stored dictionary
};

// One row of the key table. The meaning of bit depends on the kind: a mask for Bool and Bool2, and
// for Special keys either a mask (the two thumbnail keys), an index into a per-image or
// per-profile array, or a choice between two slots (the Panose keys). The member pointers are set
// for Int and Int16 rows and null elsewhere.
struct Key {
    const char* name;
    Kind kind;
    uint32_t bit;  // Bool, Bool2
    int32_t DistState::*field;
    int16_t DistState::*field16;
};

// Searched from the top by findKey, and a name that is not here is ignored without an error. A new
// Special row also needs its branch in applySpecial, since without one the value is neither
// applied nor stored. The array keys rely on their bit as an index, for example CalGrayProfile 0,
// CalRGBProfile 1 and CalCMYKProfile 2, so these numbers must agree with the arrays in DistState.
constexpr Key kKeys[] = {
    {"CoreDistVersion", Kind::Special, 0, nullptr, nullptr},
    {"CompatibilityLevel", Kind::Special, 0, nullptr, nullptr},
    {"CompressPages", Kind::Bool, DIST_SW_COMPRESS_PAGES, nullptr, nullptr},
    {"ASCII85EncodePages", Kind::Bool, DIST_SW_ASCII85_PAGES, nullptr, nullptr},
    {"Optimize", Kind::Bool, DIST_SW_OPTIMIZE, nullptr, nullptr},
    {"CompressObjects", Kind::Special, 0, nullptr, nullptr},
    {"DoThumbnails", Kind::Special, DIST_SW_DO_THUMBNAILS, nullptr, nullptr},
    {"MonoThumbnails", Kind::Special, DIST_SW_MONO_THUMBNAILS, nullptr, nullptr},
    {"EmbedAllFonts", Kind::Bool, DIST_SW_EMBED_ALL_FONTS, nullptr, nullptr},
    {"EmbedBase14Fonts", Kind::Bool, DIST_SW_EMBED_BASE14, nullptr, nullptr},
    {"EmbedDiskBasedCidFonts", Kind::Bool, DIST_SW_EMBED_DISK_CID, nullptr, nullptr},
    {"AlwaysEmbedAll", Kind::Bool, DIST_SW_ALWAYS_EMBED_ALL, nullptr, nullptr},
    {"SubsetFonts", Kind::Bool, DIST_SW_SUBSET_FONTS, nullptr, nullptr},
    {"AlwaysEmbed", Kind::Special, 0, nullptr, nullptr},
    {"NeverEmbed", Kind::Special, 0, nullptr, nullptr},
    {"GlyphTableSize", Kind::Special, 0, nullptr, nullptr},
    {"ReplaceUnderscoresInFontnames", Kind::Bool, DIST_SW_REPLACE_UNDERSCORES, nullptr, nullptr},
    {"PreserveOverprintSettings", Kind::Bool, DIST_SW_PRESERVE_OVERPRINT, nullptr, nullptr},
    {"OPM", Kind::Special, 0, nullptr, nullptr},
    {"PreserveHalftoneInfo", Kind::Bool, DIST_SW_PRESERVE_HALFTONE, nullptr, nullptr},
    {"TransferFunctionInfo", Kind::Special, 0, nullptr, nullptr},
    {"UCRandBGInfo", Kind::Special, 0, nullptr, nullptr},
    {"ColorConversionStrategy", Kind::Special, 0, nullptr, nullptr},
    {"CalGrayProfile", Kind::Special, 0, nullptr, nullptr},
    {"CalRGBProfile", Kind::Special, 1, nullptr, nullptr},
    {"CalCMYKProfile", Kind::Special, 2, nullptr, nullptr},
    {"AllowTransparency", Kind::Bool, DIST_SW_ALLOW_TRANSPARENCY, nullptr, nullptr},
    {"AllowPSXObjects", Kind::Bool, DIST_SW_ALLOW_PS_XOBJECTS, nullptr, nullptr},
    {"ImageDirectIndexed", Kind::Bool2, DIST_SW2_IMAGE_DIRECT_INDEXED, nullptr, nullptr},
    {"ForceEmitPageGroup", Kind::Bool2, DIST_SW2_FORCE_PAGE_GROUP, nullptr, nullptr},
    {"EmitViewerPreferences", Kind::Bool2, DIST_SW2_VIEWER_PREFERENCES, nullptr, nullptr},
    {"PDFXTrapped", Kind::Special, 0, nullptr, nullptr},
    {"AcrobatCryptFilterLength", Kind::Bool, DIST_SW_CRYPT_FILTER_LENGTH, nullptr, nullptr},
    {"Security", Kind::Special, 0, nullptr, nullptr},
    {"AutoFilterColorImages", Kind::Bool, DIST_SW_AUTOFILTER_COLOR, nullptr, nullptr},
    {"AutoFilterGrayImages", Kind::Bool, DIST_SW_AUTOFILTER_GRAY, nullptr, nullptr},
    {"DownsampleColorImages", Kind::Bool, DIST_SW_DOWNSAMPLE_COLOR, nullptr, nullptr},
    {"DownsampleGrayImages", Kind::Bool, DIST_SW_DOWNSAMPLE_GRAY, nullptr, nullptr},
    {"DownsampleMonoImages", Kind::Bool, DIST_SW_DOWNSAMPLE_MONO, nullptr, nullptr},
    {"EncodeColorImages", Kind::Bool, DIST_SW_ENCODE_COLOR, nullptr, nullptr},
    {"EncodeGrayImages", Kind::Bool, DIST_SW_ENCODE_GRAY, nullptr, nullptr},
    {"EncodeMonoImages", Kind::Bool, DIST_SW_ENCODE_MONO, nullptr, nullptr},
    {"ConvertCMYKImagesToRGB", Kind::Bool, DIST_SW_CMYK_TO_RGB, nullptr, nullptr},
    {"ColorImagePredictor", Kind::Bool, DIST_SW_PREDICTOR_COLOR, nullptr, nullptr},
    {"GrayImagePredictor", Kind::Bool, DIST_SW_PREDICTOR_GRAY, nullptr, nullptr},
    {"MonoImagePredictor", Kind::Bool, DIST_SW_PREDICTOR_MONO, nullptr, nullptr},
    {"ColorImageFilter", Kind::Special, 0, nullptr, nullptr},
    {"GrayImageFilter", Kind::Special, 1, nullptr, nullptr},
    {"MonoImageFilter", Kind::Special, 2, nullptr, nullptr},
    {"RenderedImageFilter", Kind::Special, 3, nullptr, nullptr},
    {"ColorImageDownsampleType", Kind::Special, 0, nullptr, nullptr},
    {"GrayImageDownsampleType", Kind::Special, 1, nullptr, nullptr},
    {"MonoImageDownsampleType", Kind::Special, 2, nullptr, nullptr},
    {"ColorImageResolution", Kind::Special, 0, nullptr, nullptr},
    {"GrayImageResolution", Kind::Special, 1, nullptr, nullptr},
    {"MonoImageResolution", Kind::Special, 2, nullptr, nullptr},
    {"ColorImageDict", Kind::Dict, 0, nullptr, nullptr},
    {"ColorACSImageDict", Kind::Dict, 0, nullptr, nullptr},
    {"GrayImageDict", Kind::Dict, 0, nullptr, nullptr},
    {"GrayACSImageDict", Kind::Dict, 0, nullptr, nullptr},
    {"RenderedImageDict", Kind::Dict, 0, nullptr, nullptr},
    {"ImageMemory", Kind::Int, 0, &DistState::imageMemory, nullptr},
    {"InlineImageThreshold", Kind::Int, 0, &DistState::inlineImageThreshold, nullptr},
    {"MaxThumbnailMemory", Kind::Int, 0, &DistState::maxThumbnailMemory, nullptr},
    {"CreateJobTicket", Kind::Special, 0, nullptr, nullptr},
    {"ParseDSCComments", Kind::Bool2, DIST_SW2_PARSE_DSC, nullptr, nullptr},
    {"ParseDSCCommentsForOrientation", Kind::Special, 0, nullptr, nullptr},
    {"RotateLandscapeToPortrait", Kind::Int16, 0, nullptr, &DistState::rotateLandscapeToPortrait},
    {"RotatePortraitToLandscape", Kind::Int16, 0, nullptr, &DistState::rotatePortraitToLandscape},
    {"AutoRotatePages", Kind::Special, 0, nullptr, nullptr},
    {"OffOptimizations", Kind::Int, 0, &DistState::offOptimizations, nullptr},
    {"OffTulnOptimizations", Kind::Int, 0, &DistState::offTulnOptimizations, nullptr},
    {"EnablePanoseSupport", Kind::Bool2, DIST_SW2_PANOSE, nullptr, nullptr},
    {"DefaultPanoseStyle", Kind::Special, 0, nullptr, nullptr},
    {"PanoseDB", Kind::Special, 1, nullptr, nullptr},
    {"EmulatePatterns", Kind::Any, 0, nullptr, nullptr},
    {"MonoImageDict", Kind::Any, 0, nullptr, nullptr},
    {"PreserveOPIComments", Kind::Any, 0, nullptr, nullptr},
    {"UseFlateCompression", Kind::Any, 0, nullptr, nullptr},
};

bool keyIs(const Key* k, const char* name) { return std::strcmp(k->name, name) == 0; }

// The lengths are compared before the bytes, so a name that merely begins with a table key does
// not match, and the text of the name need not end in a zero byte. Case matters. Anything other
// than a name gives null, which the caller treats like an unknown key.
const Key* findKey(VmValue key) {
    const VmValue n = vmLiteral(key);
    if (!vmIsName(n)) return nullptr;
    const char* text = nameText(n);
    const size_t length = nameLength(n);
    for (const Key& k : kKeys)
        if (std::strlen(k.name) == length && std::memcmp(k.name, text, length) == 0) return &k;
    return nullptr;
}

// False for a value that is not a name, so callers may try it on any value without a type check
// first; AutoRotatePages uses this to accept both booleans and names.
bool nameEquals(VmValue v, const char* text) {
    const VmValue n = vmLiteral(v);
    if (!vmIsName(n)) return false;
    const size_t length = nameLength(n);
    return std::strlen(text) == length && std::memcmp(nameText(n), text, length) == 0;
}

// A boolean: true sets, false clears, anything else clears and is typecheck.
int applyBool(uint32_t* word, uint32_t bit, VmValue v) {
    const VmValue b = vmLiteral(v);
    if (b == VM_TRUE) {
        *word |= bit;
        return 0;
    }
    *word &= ~bit;
    return b == VM_FALSE ? 0 : E_typecheck;
}

// Writes the result only on success, so a caller can pass the address of a live field and keep the
// old value after an error. An integer outside 32 bits, such as 2147483648, is a rangecheck, and a
// real is a typecheck even when it is whole.
int getInt(VmValue v, int32_t* out) {
    if (!vmIsInteger(v)) return E_typecheck;
    const int64_t i = vmIntValue(v);
    if (i < INT32_MIN || i > INT32_MAX) return E_rangecheck;
    *out = int32_t(i);
    return 0;
}

// Rounds half away from zero, refusing values that do not fit.
int roundNumber(VmValue v, double scale, int32_t* out) {
    if (!vmIsNumber(v)) return E_typecheck;
    // The scale is applied in double before rounding. The level 1.3 held as a float is slightly
    // below 1.3, so times 10 it is about 12.9999995, and the rounding below brings it to 13 where
    // a plain cast would give 12.
    const double d = (vmIsInteger(v) ? double(vmIntValue(v)) : double(objToFloat(v))) * scale;
    // NaN and infinities are refused here, and the limit of 2.0e9 lies inside the int32_t range,
    // so the cast below is defined even after rounding. On the negative side -2.5 becomes
    // -floor(3.0), which is -3.
    if (!std::isfinite(d) || std::fabs(d) > 2.0e9) return E_rangecheck;
    *out = int32_t(d < 0 ? -std::floor(-d + 0.5) : std::floor(d + 0.5));
    return 0;
}

// The text of a profile string as UTF-16: a byte-order mark selects UTF-16 in that order, else PDFDocEncoding.
uint16_t* profileText(VmContext* ctx, const VmString* s, int32_t* length) {
    return distTextToUtf16(ctx, s->chars, int32_t(s->h.length), length);
}

// Indexed by the same number as the profiles array and the bit of the Cal...Profile rows, so a
// gray profile invalidates the gray family alone.
constexpr uint32_t kProfileFamilies[3] = {FAM_GRAY, FAM_RGB, FAM_CMYK};

// Replaces one calibration profile name. The text from profileText is owned by this function until
// it is either freed as a duplicate or handed to the state, where distFreeParams releases it.
int applyProfile(VmContext* ctx, DistState* s, int which, VmValue v) {
    if (!vmIsType(v, VT_STRING)) return E_typecheck;
    int32_t length = 0;
    uint16_t* text = profileText(ctx, vmStr(v), &length);
    if (!text) return E_VMerror;
    // Setting the same text again must not invalidate anything, because the stored parameters are
    // reapplied as a whole and would otherwise discard the device colour spaces each time. The
    // length counts 16-bit units, hence the factor of 2 for the bytes compared.
    const bool same = s->profiles[which] && s->profileLengths[which] == length &&
                      std::memcmp(s->profiles[which], text, size_t(length) * 2) == 0;
    if (same) {
        memFree(ctx, text);
        return 0;
    }
    // The old text is freed only after the new one exists, so running out of memory above leaves
    // the previous profile in place.
    memFree(ctx, s->profiles[which]);
    s->profiles[which] = text;
    s->profileLengths[which] = length;
    // Colours set from now on use the new profile; objects already written keep theirs.
    distInvalidateDeviceColourSpaces(s, kProfileFamilies[which]);
    return 0;
}

// The font lists are arrays of name words ended by a zero word, and a null pointer is an empty
// list. applyFontList keeps to both forms.
size_t listLength(const VmValue* list) {
    size_t n = 0;
    while (list && list[n]) ++n;
    return n;
}

// [names] adds the names, [false names] removes them; a leading true is ignored.
int applyFontList(VmContext* ctx, VmValue** list, VmValue v) {
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    const VmArray* a = vmArr(v);
    const int64_t n = a->h.length;
    // An empty array changes nothing; it does not empty the list. To take names out they must be
    // given after a leading false.
    if (n == 0) return 0;
    int64_t first = 0;
    bool remove = false;
    if (vmIsBool(a->elems[0])) {
        remove = vmLiteral(a->elems[0]) == VM_FALSE;
        first = 1;
    }
    // The whole array is checked before the list is touched, so one element that is not a name
    // rejects the request and leaves the old list intact.
    for (int64_t i = first; i < n; ++i)
        if (!vmIsName(vmLiteral(a->elems[i]))) return E_typecheck;
    const size_t have = listLength(*list);
    // Enough for the worst case, in which no old name is dropped and each element adds a new one,
    // plus the ending zero. The result is built in a new block and swapped in at the end, so a
    // failed allocation loses nothing.
    auto* out = static_cast<VmValue*>(memAlloc(ctx, (have + size_t(n) + 1) * sizeof(VmValue)));
    if (!out) return E_VMerror;
    size_t count = 0;
    // Old names that are listed are dropped in both modes. When removing, that is the whole job;
    // when adding, they come back at the end in the loop below. A list of A B C given [/B /D]
    // therefore becomes A C B D.
    for (size_t i = 0; i < have; ++i) {
        bool listed = false;
        for (int64_t j = first; j < n && !listed; ++j) listed = vmLiteral(a->elems[j]) == (*list)[i];
        if (!listed) out[count++] = (*list)[i];
    }
    if (!remove)
        for (int64_t j = first; j < n; ++j) {
            const VmValue name = vmLiteral(a->elems[j]);
            bool dup = false;
            // Checks against what has been written so far, so a name repeated within the given
            // array, as in [/D /D], is added once.
            for (size_t i = 0; i < count && !dup; ++i) dup = out[i] == name;
            if (!dup) out[count++] = name;
        }
    out[count] = 0;
    memFree(ctx, *list);
    // An emptied list goes back to the null form, for example when [false /A] is applied to a list
    // holding just A.
    if (count == 0) {
        memFree(ctx, out);
        out = nullptr;
    }
    *list = out;
    return 0;
}

void setValue(VmContext* ctx, VmValue* slot, VmValue v) {
    // The new value is referenced before the old one is released. If both are the same object, the
    // other order could free it before it is stored.
    objAddRef(v);
    if (*slot) objRelease(ctx, *slot);
    *slot = v;
}

// Applies the keys that need more than a plain field write. The return value also steers
// distSetParams: 0 means applied and to be stored, E_none means passed over and not stored, and
// anything else is an error that ends the walk over a job's dictionary.
int applySpecial(VmContext* ctx, DistState* s, const Key* k, VmValue v) {
    const VmValue lit = vmLiteral(v);
    // Accepted but without effect. Because E_none keeps it out of the stored dictionary, a job
    // that sets this key does not replace the value put there by the defaults.
    if (keyIs(k, "CoreDistVersion")) return E_none;
    if (keyIs(k, "CompatibilityLevel")) {
        int32_t level = 0;
        // A value of the wrong type stays a typecheck, while a number too large to convert is
        // reported as invalidaccess, the same error as for a level that is not supported.
        if (int e = roundNumber(v, 10.0, &level)) return e == E_typecheck ? e : E_invalidaccess;
        // Levels are kept as ten times the version number. 1.1 to 1.3 all become 13, 1.4 to 1.7
        // are kept as 14 to 17, and 2.0 as 20. A value such as 1.8 gives 18 and is refused before
        // compatLevel changes.
        if (level >= 11 && level <= 13) level = 13;
        else if (!((level >= 14 && level <= 17) || level == 20)) return E_invalidaccess;
        s->compatLevel = level;
        return 0;
    }
    if (keyIs(k, "CompressObjects")) {
        if (!vmIsName(lit)) return E_typecheck;
        if (nameEquals(lit, "Off")) s->compressObjects = 0;
        else if (nameEquals(lit, "Tags")) s->compressObjects = 1;
        else if (nameEquals(lit, "All")) s->compressObjects = 2;
        else return E_rangecheck;
        return 0;
    }
    if (keyIs(k, "DoThumbnails") || keyIs(k, "MonoThumbnails")) {
        // Pages painted for the SDK never get thumbnails.
        if (KPL::domAdapterActive(ctx)) {
            // The switch is cleared whatever the value is, and since 0 is returned the value is
            // still recorded in the stored dictionary.
            s->switches &= ~k->bit;
            return 0;
        }
        return applyBool(&s->switches, k->bit, v);
    }
    if (keyIs(k, "AlwaysEmbed")) return applyFontList(ctx, &s->alwaysEmbed, v);
    if (keyIs(k, "NeverEmbed")) return applyFontList(ctx, &s->neverEmbed, v);
    if (keyIs(k, "GlyphTableSize")) {
        // Auto is stored as -1, which no other name can produce; any other name is a typecheck,
        // and integers are taken as they are.
        if (vmIsName(lit)) {
            if (!nameEquals(lit, "Auto")) return E_typecheck;
            s->glyphTableSize = -1;
            return 0;
        }
        return getInt(v, &s->glyphTableSize);
    }
    if (keyIs(k, "OPM")) {
        int32_t i = 0;
        // An integer beyond 32 bits is certainly not zero, so it switches the mode on like any
        // other nonzero value: 5000000000 acts as 1 does. The comma expression sets the bit and
        // then yields 0 for success.
        if (int e = getInt(v, &i)) return e == E_rangecheck ? (s->switches |= DIST_SW_OPM, 0) : e;
        if (i) s->switches |= DIST_SW_OPM;
        else s->switches &= ~DIST_SW_OPM;
        return 0;
    }
    if (keyIs(k, "TransferFunctionInfo")) {
        if (!vmIsName(lit)) return E_typecheck;
        // A name other than Remove and Preserve counts as 0, which noteInSetup reports as Apply.
        // The numbers index its table of names, so the two must stay in step.
        s->transferInfo = nameEquals(lit, "Remove") ? 1 : nameEquals(lit, "Preserve") ? 2 : 0;
        return 0;
    }
    if (keyIs(k, "UCRandBGInfo")) {
        if (!vmIsName(lit)) return E_typecheck;
        // Remove is the one name that clears the switch; any other name sets it.
        if (nameEquals(lit, "Remove")) s->switches &= ~DIST_SW_UCR_BG_PRESERVE;
        else s->switches |= DIST_SW_UCR_BG_PRESERVE;
        return 0;
    }
    if (keyIs(k, "ColorConversionStrategy")) {
        if (!vmIsName(lit)) return E_typecheck;
        // A name that is none of the three leaves the current setting alone and is still a
        // success, so it goes into the stored dictionary without changing the conversion.
        if (nameEquals(lit, "LeaveColorUnchanged")) s->colourConversion = 0;
        else if (nameEquals(lit, "UseDeviceIndependentColor")) s->colourConversion = 1;
        else if (nameEquals(lit, "UseDeviceDependentColor")) s->colourConversion = 2;
        return 0;
    }
    if (keyIs(k, "CalGrayProfile") || keyIs(k, "CalRGBProfile") || keyIs(k, "CalCMYKProfile"))
        return applyProfile(ctx, s, int(k->bit), v);
    if (keyIs(k, "PDFXTrapped")) {
        // The three values are names. A boolean fails the comparisons, as nameEquals is false for
        // it, and ends as a typecheck.
        if (!nameEquals(lit, "True") && !nameEquals(lit, "False") && !nameEquals(lit, "Unknown")) return E_typecheck;
        s->pdfxTrapped = lit;
        return 0;
    }
    if (keyIs(k, "Security")) return distSetSecurityParam(ctx, s, v);
    // Catches the four filter keys by the common part of their names, with bit as the slot from 0
    // to 3. Bool keys such as AutoFilterColorImages never arrive here. A new Special key whose
    // name contains this text would be taken by this branch.
    if (std::strstr(k->name, "ImageFilter")) {
        if (!vmIsName(lit)) return E_typecheck;
        // The filter is kept as a system name index, which lets distSetParams compare it with
        // SN_FlateEncode without looking at text.
        s->imageFilters[k->bit] = nameSystemIndex(ctx, lit);
        return 0;
    }
    if (std::strstr(k->name, "DownsampleType")) {
        int32_t& slot = s->downsampleTypes[k->bit];
        if (!vmIsName(lit)) {
            slot = 0;
            return E_typecheck;
        }
        // The slot holds 1, 2 or 3 for the known methods and 0 when no method was recognised.
        if (nameEquals(lit, "Subsample")) slot = 1;
        else if (nameEquals(lit, "Average")) slot = 2;
        else if (nameEquals(lit, "Bicubic")) slot = 3;
        else {
            slot = 0;
            return E_undefined;
        }
        return 0;
    }
    if (std::strstr(k->name, "ImageResolution")) {
        int32_t r = 0;
        // Resolutions may be given as reals and are rounded to whole numbers, 287.5 becoming 288.
        // The slot is written only after the conversion succeeded.
        if (int e = roundNumber(v, 1.0, &r)) return e;
        s->imageResolutions[k->bit] = r;
        return 0;
    }
    if (keyIs(k, "CreateJobTicket")) {
        if (!vmIsBool(lit)) return E_typecheck;
        // The ticket is created and freed together with its switch. A second true keeps the
        // existing ticket and what it has gathered, and a failed allocation returns before the
        // switch is set.
        if (lit == VM_TRUE && !s->jobTicket) {
            s->jobTicket = distJobTicketNew(ctx);
            if (!s->jobTicket) return E_VMerror;
        } else if (lit == VM_FALSE && s->jobTicket) {
            // The pointer is cleared after the free so that distFreeParams does not free the
            // ticket again.
            distJobTicketFree(ctx, s->jobTicket);
            s->jobTicket = nullptr;
        }
        return applyBool(&s->switches, DIST_SW_CREATE_JOB_TICKET, v);
    }
    if (keyIs(k, "ParseDSCCommentsForOrientation")) {
        int32_t mask = 0;
        if (int e = getInt(v, &mask)) return e;
        // The mask is stored inverted, so a set bit in the field is a clear bit in the parameter.
        // The default of -7 becomes 6, which is bits 1 and 2.
        s->dscOrientationSkip = ~uint32_t(mask);
        return 0;
    }
    if (keyIs(k, "AutoRotatePages")) {
        if (lit == VM_TRUE || nameEquals(lit, "PageByPage")) s->autoRotatePages = 1;
        else if (lit == VM_FALSE || nameEquals(lit, "None")) s->autoRotatePages = 0;
        else return E_typecheck;
        return 0;
    }
    if (keyIs(k, "DefaultPanoseStyle") || keyIs(k, "PanoseDB")) {
        if (!vmIsType(v, VT_STRING)) return E_typecheck;
        // The string object itself is kept with an added reference, so the slot stays valid after
        // the job's dictionary is gone. Bit 1 selects panoseDB and bit 0 the default style.
        setValue(ctx, k->bit ? &s->panoseDB : &s->defaultPanoseStyle, v);
        return 0;
    }
    return E_none;
}

// The monochrome switch matters only while thumbnails are on: changing it with thumbnails off
// reports no change, while turning thumbnails on or off always does.
bool thumbnailsChanged(const DistState* s, uint32_t before) {
    const uint32_t now = s->switches;
    if ((before ^ now) & DIST_SW_DO_THUMBNAILS) return true;
    return (now & DIST_SW_DO_THUMBNAILS) && ((before ^ now) & DIST_SW_MONO_THUMBNAILS);
}

// The stored dictionary takes its own reference.
int store(VmContext* ctx, DistState* s, VmValue key, VmValue value) {
    if (!s->storedParams) return 0;
    // The reference for the dictionary is taken before the put and given back if the put fails, so
    // the count is balanced either way. Before the stored dictionary exists there is nothing to
    // record and the call succeeds.
    objAddRef(value);
    const int e = dictPut(ctx, s->storedParams, vmLiteral(key), value);
    if (e) objRelease(ctx, value);
    return e;
}

}  // namespace

// Applies a single key to the state and does not store it; distSetParams does that after a result
// of 0. E_none means that the key is unknown or has no effect, which callers should not report as
// an error.
int distApplyParams(VmContext* ctx, DistState* state, VmValue key, VmValue value) {
    const Key* k = findKey(key);
    if (!k) return E_none;
    switch (k->kind) {
    case Kind::Bool: return applyBool(&state->switches, k->bit, value);
    case Kind::Bool2: return applyBool(&state->switches2, k->bit, value);
    case Kind::Int: return getInt(value, &(state->*(k->field)));
    case Kind::Int16: {
        int32_t i = 0;
        if (int e = getInt(value, &i)) return e;
        // The value goes through a 32-bit local so that one such as 40000 is refused here instead
        // of wrapping when it is narrowed to 16 bits.
        if (i < INT16_MIN || i > INT16_MAX) return E_rangecheck;
        state->*(k->field16) = int16_t(i);
        return 0;
    }
    case Kind::Dict: return vmIsType(value, VT_DICT) ? 0 : E_typecheck;
    case Kind::Any: return 0;
    case Kind::Special: return applySpecial(ctx, state, k, value);
    }
    return E_none;
}

// Applies a whole dictionary: five keys in fixed order, then everything in storage order, then the
// consequences that depend on the final state. An error stops the walk, but keys handled before it
// remain applied and stored.
int distSetParams(VmContext* ctx, DistState* state, VmDict* dict, int pageBoundary) {
    const uint32_t before = state->switches;
    // When the stored dictionary itself is reapplied, nothing is put back into it, and a value
    // that fails is passed over so that the remaining keys still take effect.
    const bool stored = dict == state->storedParams;
    int result = 0;
    // The file-structure keys go first, whatever their place in the dictionary.
    static const char* const kFirst[] = {"CompatibilityLevel", "CompressPages", "ASCII85EncodePages", "Optimize",
                                         "CompressObjects"};
    // These keys are met again in the walk below, which is also where they are stored. Applying
    // them twice is harmless because each sets its field to the same value both times.
    for (const char* name : kFirst) {
        const VmValue key = nameFromCString(ctx, name);
        if (vmIsCode(key)) return int(key);
        const VmValue v = dictGet(ctx, dict, key);
        if (v == VM_EMPTY) continue;
        const int e = distApplyParams(ctx, state, key, v);
        if (e && e != E_none && !stored) {
            result = e;
            break;
        }
    }
    if (!result) {
        // Walk the storage; keys are copied first, since storing may grow the stored dictionary.
        VmDictStorage* st = dict->storage;
        const uint32_t capacity = st->capacity;
        for (uint32_t i = 0; i < capacity; ++i) {
            // The storage pointer is fetched again on each round and the index checked against its
            // capacity, so no pointer from before an earlier put is used.
            st = dict->storage;
            if (i >= st->capacity) break;
            const VmValue key = st->keys[i];
            // These key words mark slots without an entry, and their values must not be read.
            if (key == 0 || key == VM_EMPTY || key == VM_NULL) continue;
            const VmValue value = st->values[i];
            // The extra reference keeps the value alive while it is applied and stored, and is
            // dropped on both the success and the error path.
            objAddRef(value);
            int e = distApplyParams(ctx, state, key, value);
            if (e == E_none) e = 0;
            else if (!e && !stored) e = store(ctx, state, key, value);
            objRelease(ctx, value);
            if (e && !stored) {
                result = e;
                break;
            }
        }
    }
    // Runs after an error as well, since switches may have changed before the failing key was
    // reached. Comparing with the snapshot from the start means that a thumbnail switch set back
    // to its old value causes no device call.
    if (thumbnailsChanged(state, before)) {
        int e = devControl(ctx, 5, nullptr, 0);
        if ((e == 0 || e == E_none) && pageBoundary) {
            uint8_t boundary = 1;
            devControl(ctx, 4, &boundary, 1);
        }
    }
    // Once a level has been latched, it decides here, and a compatLevel set later does not affect
    // the filter choice.
    const int32_t level = state->latched.latched ? state->latched.compatLevel : state->compatLevel;
    if (level < 12) {
        // Flate compression came with PDF 1.2, so levels below 12 fall back to LZW. Only the
        // colour, gray and mono slots are visited; the rendered image filter in slot 3 is left as
        // it is.
        for (int i = 0; i < 3; ++i)
            if (state->imageFilters[i] == SN_FlateEncode) state->imageFilters[i] = SN_LZWEncode;
    }
    return result;
}

int distInitDefaultParams(VmContext* ctx, VmDict* dict) {
    // Booleans and integers share the number member, 0 and 1 standing for false and true; the name
    // member is read for type n alone.
    struct Default {
        const char* key;
        char type;  // b bool, i int, r real, n name
        double number;
        const char* name;
    };
    // The order of the rows has no effect on how they are applied, because distSetParams picks the
    // file-structure keys out first. Each key here should also be in kKeys, or its default would
    // sit in the dictionary without reaching the state.
    static const Default kDefaults[] = {
        {"CoreDistVersion", 'i', 8000, nullptr},
        {"CompatibilityLevel", 'r', 1.3, nullptr},
        {"DoThumbnails", 'b', 0, nullptr},
        {"MonoThumbnails", 'b', 0, nullptr},
        {"CompressPages", 'b', 1, nullptr},
        {"ASCII85EncodePages", 'b', 1, nullptr},
        {"EmbedAllFonts", 'b', 1, nullptr},
        {"EmbedBase14Fonts", 'b', 0, nullptr},
        {"EmbedDiskBasedCidFonts", 'b', 0, nullptr},
        {"AlwaysEmbedAll", 'b', 0, nullptr},
        {"SubsetFonts", 'b', 1, nullptr},
        {"PreserveOverprintSettings", 'b', 0, nullptr},
        {"PreserveHalftoneInfo", 'b', 0, nullptr},
        {"AutoFilterColorImages", 'b', 0, nullptr},
        {"DownsampleColorImages", 'b', 0, nullptr},
        {"EncodeColorImages", 'b', 1, nullptr},
        {"AutoFilterGrayImages", 'b', 0, nullptr},
        {"DownsampleGrayImages", 'b', 0, nullptr},
        {"EncodeGrayImages", 'b', 0, nullptr},
        {"DownsampleMonoImages", 'b', 0, nullptr},
        {"EncodeMonoImages", 'b', 1, nullptr},
        {"ConvertCMYKImagesToRGB", 'b', 0, nullptr},
        {"ColorImagePredictor", 'b', 0, nullptr},
        {"GrayImagePredictor", 'b', 0, nullptr},
        {"MonoImagePredictor", 'b', 0, nullptr},
        {"ImageMemory", 'i', 524288, nullptr},
        {"AllowPSXObjects", 'b', 1, nullptr},
        {"AllowTransparency", 'b', 0, nullptr},
        {"CreateJobTicket", 'b', 0, nullptr},
        {"ParseDSCComments", 'b', 1, nullptr},
        {"Optimize", 'b', 0, nullptr},
        {"ParseDSCCommentsForOrientation", 'i', -7, nullptr},
        {"RotateLandscapeToPortrait", 'i', 90, nullptr},
        {"RotatePortraitToLandscape", 'i', 90, nullptr},
        {"InlineImageThreshold", 'i', 0, nullptr},
        {"MaxThumbnailMemory", 'i', 14680064, nullptr},
        {"GlyphTableSize", 'i', 256, nullptr},
        {"OffOptimizations", 'i', 0, nullptr},
        {"OffTulnOptimizations", 'i', 0, nullptr},
        {"CompressObjects", 'n', 0, "Off"},
        {"ReplaceUnderscoresInFontnames", 'b', 0, nullptr},
        {"AcrobatCryptFilterLength", 'b', 1, nullptr},
        {"AutoRotatePages", 'b', 1, nullptr},
        {"ColorConversionStrategy", 'n', 0, "LeaveColorUnchanged"},
        {"UCRandBGInfo", 'n', 0, "Remove"},
        {"TransferFunctionInfo", 'n', 0, "Remove"},
        {"ColorImageFilter", 'n', 0, "FlateEncode"},
        {"ColorImageDownsampleType", 'n', 0, "Subsample"},
        {"GrayImageFilter", 'n', 0, "FlateEncode"},
        {"GrayImageDownsampleType", 'n', 0, "Subsample"},
        {"MonoImageFilter", 'n', 0, "FlateEncode"},
        {"ColorImageResolution", 'i', 288, nullptr},
        {"GrayImageResolution", 'i', 288, nullptr},
        {"MonoImageResolution", 'i', 288, nullptr},
        {"OPM", 'i', 1, nullptr},
        {"EnablePanoseSupport", 'b', 1, nullptr},
        {"ImageDirectIndexed", 'b', 0, nullptr},
    };
    for (const Default& d : kDefaults) {
        const VmValue key = nameFromCString(ctx, d.key);
        if (vmIsCode(key)) return int(key);
        VmValue v = 0;
        switch (d.type) {
        case 'b': v = vmBool(d.number != 0); break;
        case 'i': v = vmInt(int32_t(d.number)); break;
        case 'r':
            if (int e = vmMakeReal(ctx, float(d.number), &v)) return e;
            break;
        default:
            v = nameFromCString(ctx, d.name);
            if (vmIsCode(v)) return int(v);
        }
        // The new value is still owned here when the put fails, so it is released before
        // returning. Entries made earlier stay in the dictionary, which the caller discards.
        if (const int e = dictPut(ctx, dict, key, v)) {
            objRelease(ctx, v);
            return e;
        }
    }
    return 0;
}

// Brings the state in line with the stored parameters, building the dictionary with the defaults
// on first use. It is attached to the state only once it is complete, so a failure half way leaves
// storedParams null and the next call starts again.
int distReapplyParams(VmContext* ctx, DistState* state) {
    if (!state->storedParams) {
        VmDict* d = vmNewDict(ctx, 48, 8);
        if (!d) return E_VMerror;
        if (int e = distInitDefaultParams(ctx, d)) {
            objRelease(ctx, vmVal(d));
            return e;
        }
        state->storedParams = d;
    }
    // Passing the stored dictionary itself selects the forgiving mode of distSetParams, and the 0
    // says that this is not a page boundary, so the second thumbnail control is not sent.
    return distSetParams(ctx, state, state->storedParams, 0);
}

// Releases what the parameters own. Each pointer is cleared after its release, so a second call
// finds nothing to free and a later distReapplyParams starts from the defaults again.
void distFreeParams(VmContext* ctx, DistState* state) {
    for (int i = 0; i < 3; ++i) {
        memFree(ctx, state->profiles[i]);
        state->profiles[i] = nullptr;
        state->profileLengths[i] = 0;
    }
    memFree(ctx, state->alwaysEmbed);
    memFree(ctx, state->neverEmbed);
    state->alwaysEmbed = state->neverEmbed = nullptr;
    for (VmValue* v : {&state->panoseDB, &state->defaultPanoseStyle}) {
        if (*v) objRelease(ctx, *v);
        *v = 0;
    }
    // outputName may point at the same block as ownedOutputName, as it does after distsetfilename.
    // It is cleared before the block is freed so that it is not left dangling; a name from
    // elsewhere is kept.
    if (state->outputName == state->ownedOutputName) state->outputName = nullptr;
    memFree(ctx, state->ownedOutputName);
    state->ownedOutputName = nullptr;
    distJobTicketFree(ctx, state->jobTicket);
    state->jobTicket = nullptr;
    if (state->storedParams) objRelease(ctx, vmVal(state->storedParams));
    state->storedParams = nullptr;
}
