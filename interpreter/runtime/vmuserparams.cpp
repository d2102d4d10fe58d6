// User parameters: the per-context block of values set by setuserparams and
// reported by currentuserparams, and the job name.
#include <cmath>
#include <cstring>

#include "vmprivate.h"

namespace {

// The kind decides both the check in setOne and the array that holds the value: K_BOOL uses bools,
// K_REAL uses reals, K_DICT and K_STRING use objs, and K_INT, K_NNINT and K_NAME use ints. K_NNINT
// turns negative numbers into 0. K_SPECIAL rows are handled one by one, by key.
enum Kind { K_BOOL, K_INT, K_NNINT, K_REAL, K_DICT, K_STRING, K_NAME, K_SPECIAL };

// Names a K_NAME parameter accepts, with the number stored for each at the same index. Lookups run
// until the null name, so one of the six places must stay free for it.
struct NameSet {
    const char* names[6];
    int codes[6];
};

const NameSet kBoxNames{{"MediaBox", "CropBox", "ArtBox", "TrimBox", "BleedBox", nullptr}, {0, 1, 2, 3, 4, 0}};
const NameSet kDownsample{{"Average", "Subsample", nullptr}, {0, 1, 0}};
// The codes need not be consecutive: DeviceGray is 1 and DeviceRGB is 3. Code that reads the slot
// has to compare codes, not positions in this list.
const NameSet kBlendSpace{{"None", "DeviceGray", "DeviceRGB", "DeviceCMYK", nullptr}, {0, 1, 3, 4, 0}};
// Here the stored number is a system name index. The table default of 0 matches none of these, so
// upInitDefaults sets the slot separately.
const NameSet kIntents{{"RelativeColorimetric", "AbsoluteColorimetric", "Perceptual", "Saturation", nullptr},
                       {SN_RelativeColorimetric, SN_AbsoluteColorimetric, SN_Perceptual, SN_Saturation, 0}};

struct Param {
    const char* key;
    Kind kind;
    int slot;        // index into the block's array of that kind
    // Not applied to K_SPECIAL rows, whose starting values come from upInitDefaults or stay 0.
    float def;       // default for numbers and booleans
    // Accepted by setuserparams but left out of what currentuserparams reports.
    bool setOnly;
    const NameSet* names;
};

// Boolean slots are assigned in table order.
#define B(key, def) {key, K_BOOL, -1, def, false, nullptr}
#define BS(key) {key, K_BOOL, -1, 0, true, nullptr}
#define I(key, slot, def) {key, K_INT, slot, def, false, nullptr}
#define N(key, slot, def) {key, K_NNINT, slot, def, false, nullptr}
#define R(key, slot, def) {key, K_REAL, slot, def, false, nullptr}

// The order of the rows matters for booleans: inserting one shifts the slot of every boolean after
// it. Their slots should therefore be looked up with upBoolIndex and not written down as numbers.
// The other kinds carry their slot in the row.
const Param kParams[] = {
    {"AccurateScreensDetails", K_SPECIAL, 0, 0, false, nullptr},
    N("MaxFontItem", UPI_MaxFontItem, 262144), N("MinFontCompress", UPI_MinFontCompress, 1250),
    N("MaxUPathItem", UPI_MaxUPathItem, 65536), N("MaxFormItem", UPI_MaxFormItem, 262144),
    N("MaxPatternItem", UPI_MaxPatternItem, 262144), N("MaxScreenItem", UPI_MaxScreenItem, 262144),
    {"MaxOpStack", K_SPECIAL, UPI_MaxOpStack, 0, false, nullptr},
    {"MaxDictStack", K_SPECIAL, UPI_MaxDictStack, 0, false, nullptr},
    {"MaxExecStack", K_SPECIAL, UPI_MaxExecStack, 1024, false, nullptr},
    N("MaxLocalVM", UPI_MaxLocalVM, 0), {"VMReclaim", K_SPECIAL, UPI_VMReclaim, 0, false, nullptr},
    N("VMThreshold", UPI_VMThreshold, 0), N("MaxSuperScreen", UPI_MaxSuperScreen, 0),
    {"MinBlendSteps", K_SPECIAL, UPI_MinBlendSteps, 1, false, nullptr}, I("MaxBlendSteps", UPI_MaxBlendSteps, 1024),
    I("HalftoneMode", UPI_HalftoneMode, 0), I("JobTimeout", UPI_JobTimeout, 0), I("WaitTimeout", UPI_WaitTimeout, 0),
    B("AccurateScreens", 0), B("LockScreens", 0), {"LockScreensDetails", K_DICT, UPO_LockScreensDetails, 0, false, nullptr},
    {"CommentDict", K_DICT, UPO_CommentDict, 0, false, nullptr},
    {"SpotRemapping", K_DICT, UPO_SpotRemapping, 0, false, nullptr},
    {"JobName", K_SPECIAL, UPO_JobName, 0, false, nullptr}, B("IgnoreDOSChars", 0),
    {"BlackOverprint", K_SPECIAL, UPI_BlackOverprint, 0, false, nullptr}, B("WhiteKnockout", 0),
    B("SimulateOverprint", 0), B("CMYKPlaneMask", 0), B("InhibitBlends", 0), B("DitherBlends", 0),
    B("CompositeFontBug", 1), B("ASCII85Bug", 1), B("TrueTypeMetrics", 1), B("ColorCorrectProcessSeparations", 1),
    B("copypageL3", 1), B("DisableType32Fonts", 0), B("FixPatternMatrix", 0), B("Texteofill", 1),
    B("IdiomRecognition", 0), B("UseFauxFonts", 1), B("TrueTypeNotDef", 0), B("Transparency", 1),
    B("CJKBadHints", 0), B("JBIG2RefAgg1", 1), I("DispListSpillBytes", UPI_DispListSpillBytes, 0),
    I("DispListTotalSpillBytes", UPI_DispListTotalSpillBytes, 0),
    {"MaxTransparencyImageResolution", K_SPECIAL, UPI_MaxTransparencyImageResolution, 0, false, nullptr},
    B("ForceFinalCMYKPageDeviceBlendSpace", 0), {"DispListSpillFile", K_STRING, UPO_DispListSpillFile, 0, false, nullptr},
    I("CCITTDamagedRowsBeforeError", UPI_CCITTDamagedRowsBeforeError, 0),
    I("MaxImageMergeCache", UPI_MaxImageMergeCache, 0), I("MaxImageMergeItem", UPI_MaxImageMergeItem, 0),
    I("ImageMergeDiskThreshold", UPI_ImageMergeDiskThreshold, 32768),
    {"ImageMergeAdjacencyTolerance", K_SPECIAL, 0, 1.0f, false, nullptr},
    {"ImageMergeFilename", K_STRING, UPO_ImageMergeFilename, 0, false, nullptr}, B("TransparencyInOldPDF", 1),
    B("OptionalContent", 1), B("OptionalContentInOldPDF", 1), B("UseImagePrerotation", 0), B("PDFDecryptID", 1),
    B("CacheDCTDecode", 0), B("UsePDFWidths", 1), B("DisableCounterHintGeneration", 0), B("RepairBrokenPDF", 0),
    B("PDFValidateCachedData", 0), B("DisableType42Hints", 0), B("SkipBrokenType42Hints", 1),
    B("UsePositiveT1GhostHints", 0), B("PreserveImageSamples", 0), B("FastImagemasks", 1),
    B("DisablePDFFormCache", 1), B("TransAutoTileSize", 1), I("TransLimitComplexityOfTile", UPI_TransLimitComplexityOfTile, 200),
    B("DisablePSFormCache", 0), B("DisableCIEWarpCache", 0), B("DisablePSXObjects", 0),
    {"PDFPageSizeBoxName", K_NAME, UPI_PDFPageSizeBoxName, 1, false, &kBoxNames},
    {"PDFClipBoxName", K_NAME, UPI_PDFClipBoxName, 1, false, &kBoxNames}, B("IgnorePDFRotate", 0),
    B("FloatingPointPDFBBoxes", 0), B("AggressiveFontRecovery", 0), B("disable1BitImagetoImageMaskOptimization", 0),
    B("PSLL3IntegerCompatibility", 1), B("IgnoreEmptyFills", 0), B("Enable16BitTransparency", 0),
    B("StrictCommentParsing", 0), I("TransparencyTileWidth", UPI_TransparencyTileWidth, 0),
    I("TransparencyTileHeight", UPI_TransparencyTileHeight, 0), B("FastIndexedImages", 1),
    B("InstallPDFXDestOutputProfile", 0), B("DisableThinlineLimit", 0), B("EnableDownsampling", 1),
    B("EnableRotatedDownsampling", 0), {"ColorImageDownsampleType", K_NAME, UPI_ColorImageDownsampleType, 1, false, &kDownsample},
    {"GrayImageDownsampleType", K_NAME, UPI_GrayImageDownsampleType, 1, false, &kDownsample},
    {"MonoImageDownsampleType", K_NAME, UPI_MonoImageDownsampleType, 1, false, &kDownsample},
    R("ColorImageDownsampleThreshold", 1, 1.33f), R("GrayImageDownsampleThreshold", 2, 1.33f),
    R("MonoImageDownsampleThreshold", 3, 1.33f), R("ColorImageResolution", 4, 1.0f), R("GrayImageResolution", 5, 1.0f),
    R("MonoImageResolution", 6, 1.0f), {"DefaultBlendSpace", K_NAME, UPI_DefaultBlendSpace, 0, false, &kBlendSpace},
    B("OverrideJobBlendSpace", 0), B("SequentialBlending", 1), R("TransLimitDensityOfTile", 7, 35.0f),
    R("InterpolationSmoothness", 8, 1.0f), {"DefaultRenderingIntent", K_NAME, UPI_DefaultRenderingIntent, 0, false, &kIntents},
    I("TransLimitObjectsInTile", UPI_TransLimitObjectsInTile, 3900), I("TransLimitImagesInTile", UPI_TransLimitImagesInTile, 120),
    I("MaxRecursiveForms", UPI_MaxRecursiveForms, 0), {"EDSParams", K_DICT, UPO_EDSParams, 0, false, nullptr},
    B("BlockFontFallback", 0), BS("UseOldTRDVMultipleImageScalingMethod"), BS("AllowUnembeddedIdentityCidFonts"),
    BS("UseNewThinLineRendering"), BS("UseFullResolutionForImageFlattening"), BS("UseFullResolutionForRadialBlend"),
    BS("DOZIgnorePageGroupSpace"), BS("VDXIgnorePageGroupSpace"), BS("OrvoOCMode"), BS("IgnoreColourCorrectionForDeviceGrayToDeviceCMYK"),
    {"Threshold", K_INT, UPI_Threshold, 0, true, nullptr}, BS("IgnoreCriticalDpiForDefaultSpot"),
    BS("KeepFinalProfileColours"),
};
constexpr int kParamCount = int(sizeof kParams / sizeof kParams[0]);
// Slots of the reals that K_SPECIAL rows use. The tolerance takes slot 0, which is why the R rows
// in the table start at 1.
constexpr int kRealTolerance = 0, kRealOffset45 = UPR_Offset45, kRealMultiply90 = UPR_Multiply90;

#undef B
#undef BS
#undef I
#undef N
#undef R

// Numbers the K_BOOL rows by counting them from the top of kParams; other rows get -1.
// AccurateScreens is the first boolean and gets 0, LockScreens gets 1, and IgnoreDOSChars gets 2,
// because the dictionary and job name rows between them are not counted.
struct BoolSlots {
    int slot[kParamCount];
    BoolSlots() {
        int n = 0;
        for (int i = 0; i < kParamCount; ++i) slot[i] = kParams[i].kind == K_BOOL ? n++ : -1;
    }
};
const BoolSlots& boolSlots() {
    // Built on the first call and shared from then on. It depends only on the constant table, so
    // it is the same for all contexts.
    static const BoolSlots s;
    return s;
}

// Exact, case-sensitive match. The lengths are compared first because key comes with a length and
// need not end in a zero byte. Gives -1 for an unknown key.
int findParam(const char* key, size_t len) {
    for (int i = 0; i < kParamCount; ++i)
        if (std::strlen(kParams[i].key) == len && std::memcmp(kParams[i].key, key, len) == 0) return i;
    return -1;
}

// Never fails: a value that is not a number reads as 0, so the integer parameters raise no type
// error. Reals are cut toward zero, 3.9 to 3 and -2.7 to -2. A boxed 64-bit integer keeps only its
// low 32 bits, so 4294967301 reads as 5.
int readInt(VmValue v) {
    if (vmIsInt(v)) return vmIntOf(v);
    if (vmIsBoxedInt(v)) return int32_t(uint32_t(uint64_t(vmRealOf(v)->i)));
    if (vmIsReal(v)) {
        const float f = vmRealOf(v)->f;
        // Written as a negated "less than" so that NaN, for which every comparison is false, is
        // caught along with values too large for the cast.
        if (!(std::fabs(f) < 2147483647.0f)) return 0;
        return int32_t(f);
    }
    return 0;
}

float readReal(VmValue v) {
    float f = 0;
    objGetFloat(v, &f);
    return f;
}

// The new reference is taken before the old one is dropped. If v is already in the slot, releasing
// first could destroy it before it is stored again.
void setObj(VmContext* ctx, int slot, VmValue v) {
    objAddRef(v);
    objRelease(ctx, ctx->up.objs[slot]);
    ctx->up.objs[slot] = v;
}

// Does not strip the executable bit itself; the callers pass a literal form. A string with the
// same text does not match.
bool nameIs(VmValue v, const char* text) {
    return vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
}

// Checks and stores one parameter, where idx is a valid row from findParam. Besides the parameter
// block, some keys change state elsewhere: scanner classes, context and global flags, the size of
// the stacks, and statusdict.
int setOne(VmContext* ctx, int idx, VmValue v) {
    const Param& p = kParams[idx];
    VmUserParams& up = ctx->up;
    switch (p.kind) {
    case K_BOOL: {
        // The executable attribute is stripped first, so both forms of true and false are
        // accepted.
        const VmValue l = vmLiteral(v);
        if (l != VM_TRUE && l != VM_FALSE) return E_typecheck;
        up.bools[boolSlots().slot[idx]] = l == VM_TRUE;
        // Only ever set here: a later false clears the parameter but not the flag, and
        // currentuserparams takes the flag into account.
        if (std::strcmp(p.key, "SimulateOverprint") == 0 && l == VM_TRUE) ctx->g->flags |= GF_KEEP1;
        if (std::strcmp(p.key, "IgnoreDOSChars") == 0)
            scanSetCharClasses(ctx, l == VM_TRUE, int(ctx->g->flags & GF_OBJFORMAT));
        // CF_INT32 mirrors this parameter and has to change with it. upInitDefaults sets the flag
        // to match the default of true.
        if (std::strcmp(p.key, "PSLL3IntegerCompatibility") == 0) {
            if (l == VM_TRUE)
                ctx->flags |= CF_INT32;
            else
                ctx->flags &= ~CF_INT32;
        }
        return 0;
    }
    case K_INT: up.ints[p.slot] = readInt(v); return 0;
    case K_NNINT: {
        // Negative requests become 0. For MaxFontItem the font cache size is a further cap: with
        // maxFontCache at 131072, a request of 262144 is stored as 131072.
        int n = readInt(v);
        if (n < 0) n = 0;
        // A font item never exceeds the font cache it goes into.
        if (p.slot == UPI_MaxFontItem && ctx->g->maxFontCache > 0 && n > ctx->g->maxFontCache) n = ctx->g->maxFontCache;
        up.ints[p.slot] = n;
        return 0;
    }
    case K_REAL: up.reals[p.slot] = readReal(v); return 0;
    case K_DICT:
        if (vmLiteral(v) != VM_NULL && !vmIsType(v, VT_DICT)) return E_typecheck;
        // An executable null is stored as the plain one, so that is what gets reported.
        setObj(ctx, p.slot, vmLiteral(v) == VM_NULL ? VM_NULL : v);
        return 0;
    case K_STRING:
        if (!vmIsType(v, VT_STRING)) return E_typecheck;
        // The slot refers to the caller's string and not to a copy, so later changes to its bytes
        // show here too.
        setObj(ctx, p.slot, v);
        return 0;
    case K_NAME:
        // Stores the code, not the name. Anything outside the set is a type error and leaves the
        // old code in place.
        for (int i = 0; p.names->names[i]; ++i)
            if (nameIs(vmLiteral(v), p.names->names[i])) {
                up.ints[p.slot] = p.names->codes[i];
                return 0;
            }
        return E_typecheck;
    case K_SPECIAL: break;
    }
    // Special rows are told apart by key text. A new K_SPECIAL row needs a branch here, or its
    // value is accepted and dropped. It also needs one in opCurrentuserparams unless its slot in
    // ints can be reported as a plain integer.
    const char* k = p.key;
    if (!std::strcmp(k, "MaxOpStack")) {
        int n = readInt(v);
        // 0 is kept because it selects kStackLimitOfZero. Any other value below 10, negative ones
        // included, becomes 10.
        if (n != 0 && n < 10) n = 10;
        up.ints[UPI_MaxOpStack] = n;
        // The stack is only ever shrunk here, and only when more than 10 places would stay free
        // above the present operands. Otherwise the new limit is just recorded.
        if (n && uint32_t(n) < ctx->capacity && vmStackCount(ctx) < n - 10) {
            // The allocation starts one word below base, which is why the block is resized from
            // base - 1 and holds n + 1 words.
            void* block = ctx->base - 1;
            const int64_t count = vmStackCount(ctx);
            if (!memReallocPtr(ctx, &block, (size_t(n) + 1) * sizeof(VmValue))) return E_VMerror;
            ctx->base = static_cast<VmValue*>(block) + 1;
            // The block may have moved, so all pointers are rebuilt from the count taken
            // beforehand. With n = 500 and 3 operands, top becomes base + 2 and limit becomes base
            // + 499, the last usable place.
            ctx->top = ctx->base + count - 1;
            ctx->capacity = uint32_t(n);
            ctx->limit = ctx->base + n - 1;
        }
    } else if (!std::strcmp(k, "MaxDictStack")) {
        int n = readInt(v);
        if (n != 0 && n < 4) n = 4;
        up.ints[UPI_MaxDictStack] = n;
        // Shrinks the block only if the dictionaries now on the stack leave at least one place
        // free. A larger value is recorded without growing anything.
        if (n && uint32_t(n) < ctx->dcapacity && uint32_t(n) > ctx->ddepth) {
            void* p2 = ctx->dstack;
            if (!memReallocPtr(ctx, &p2, size_t(n) * sizeof(VmDict*))) return E_VMerror;
            ctx->dstack = static_cast<VmDict**>(p2);
            ctx->dcapacity = uint32_t(n);
        }
    } else if (!std::strcmp(k, "MaxExecStack")) {
        int n = readInt(v);
        // Only recorded; no block is resized for this stack.
        if (n != 0 && n < 16) n = 16;
        up.ints[UPI_MaxExecStack] = n;
    } else if (!std::strcmp(k, "VMReclaim")) {
        int n = readInt(v);
        // Keeps the value between -2 and 0: -7 becomes -2, and 5 becomes 0.
        up.ints[UPI_VMReclaim] = n < 0 ? (n < -2 ? -2 : n) : 0;
    } else if (!std::strcmp(k, "MinBlendSteps")) {
        const int n = readInt(v);
        up.ints[UPI_MinBlendSteps] = n < 1 ? 1 : n;
    } else if (!std::strcmp(k, "MaxTransparencyImageResolution")) {
        const int n = readInt(v);
        // Rejected, not raised to 0 as other parameters do with negative numbers.
        if (n < 0) return E_rangecheck;
        up.ints[UPI_MaxTransparencyImageResolution] = n;
    } else if (!std::strcmp(k, "ImageMergeAdjacencyTolerance")) {
        const float f = readReal(v);
        up.reals[kRealTolerance] = f < 0 ? 0 : f;
    } else if (!std::strcmp(k, "BlackOverprint")) {
        const VmValue l = vmLiteral(v);
        // Stored as 0 for false, 1 for TextOnly and 2 for true; opCurrentuserparams turns the
        // numbers back.
        if (l == VM_TRUE)
            up.ints[UPI_BlackOverprint] = 2;
        else if (l == VM_FALSE)
            up.ints[UPI_BlackOverprint] = 0;
        else if (nameIs(l, "TextOnly"))
            up.ints[UPI_BlackOverprint] = 1;
        else
            return E_typecheck;
    } else if (!std::strcmp(k, "JobName")) {
        // Does the type check, so nothing below runs for a value that is not a string.
        const int e = setJobName(ctx, v);
        if (e) return e;
        objAddRef(v);
        if (ctx->statusdict && dictPutSysName(ctx, ctx->statusdict, SN_jobname, v) != 0) objRelease(ctx, v);
    } else if (!std::strcmp(k, "AccurateScreensDetails")) {
        // The three entries are optional, and a missing one (VM_EMPTY) leaves its setting as it
        // was. They are stored one after another, so a bad Offset45 is reported after
        // OversampleScreens has already changed.
        if (!vmIsType(v, VT_DICT)) return E_typecheck;
        VmDict* d = vmDictOf(v);
        const VmValue os = dictGet(ctx, d, nameFromCString(ctx, "OversampleScreens"));
        if (os != VM_EMPTY) {
            // true is stored as 2 and false as 1, in the same slot as an explicit number from 1 to
            // 32. currentuserparams reports the number, so true reads back as 2.
            if (vmLiteral(os) == VM_TRUE)
                up.ints[UPI_OversampleScreens] = 2;
            else if (vmLiteral(os) == VM_FALSE)
                up.ints[UPI_OversampleScreens] = 1;
            else if (vmIsInt(os)) {
                const int n = vmIntOf(os);
                if (n < 1 || n > 32) return E_rangecheck;
                up.ints[UPI_OversampleScreens] = n;
            } else {
                return E_typecheck;
            }
        }
        const VmValue o45 = dictGet(ctx, d, nameFromCString(ctx, "Offset45"));
        if (o45 != VM_EMPTY) {
            if (!vmIsNumber(o45)) return E_typecheck;
            up.reals[kRealOffset45] = readReal(o45);
        }
        const VmValue m90 = dictGet(ctx, d, nameFromCString(ctx, "Multiply90"));
        if (m90 != VM_EMPTY) {
            if (!vmIsNumber(m90)) return E_typecheck;
            up.reals[kRealMultiply90] = readReal(m90);
        }
    }
    return 0;
}

// Applies the entries in storage order. Unknown keys are ignored. The first error ends the walk,
// with earlier entries already in effect and the dictionary still on the stack, since it is popped
// only at the end.
int opSetuserparams(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue dv = vmArg(ctx, 0);
    if (!vmIsType(dv, VT_DICT)) return E_typecheck;
    VmDictStorage* st = vmDictOf(dv)->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        // Empty slots are skipped here too, because VM_EMPTY is not a name.
        if (!vmIsName(k)) continue;
        const int idx = findParam(nameText(k), nameLength(k));
        if (idx < 0) continue;
        const int e = setOne(ctx, idx, st->values[i]);
        if (e) return e;
    }
    vmPop(ctx, 1);
    return 0;
}

int put(VmContext* ctx, VmDict* d, const char* key, VmValue v) {
    const VmValue k = nameFromCString(ctx, key);
    // A failed name lookup comes back as an error code in the same word. The codes end at 322,
    // below all names, so the two cannot be confused.
    if (vmIsCode(k)) return int(k);
    // On success the reference to v passes to the dictionary; if dictPut fails, it is dropped
    // here.
    const int e = dictPut(ctx, d, k, v);
    if (e) objRelease(ctx, v);
    return e;
}

int putReal(VmContext* ctx, VmDict* d, const char* key, float f) {
    VmValue r;
    const int e = vmMakeReal(ctx, f, &r);
    return e ? e : put(ctx, d, key, r);
}

// Builds a new dictionary on each call, in the allocation mode now in force, by walking kParams.
// The loop stops at the first error, and the dictionary is then released with all it holds.
int opCurrentuserparams(VmContext* ctx, VmOperator*) {
    const int global = vmAllocGlobal(ctx);
    VmDict* d = vmNewDict(ctx, 70, global);
    if (!d) return E_VMerror;
    const VmUserParams& up = ctx->up;
    int e = 0;
    for (int i = 0; i < kParamCount && !e; ++i) {
        const Param& p = kParams[i];
        if (p.setOnly) continue;
        switch (p.kind) {
        case K_BOOL: {
            bool b = up.bools[boolSlots().slot[i]];
            // With a graphics state present, the global flag also counts, so true can be reported
            // although the parameter itself is false.
            if (!std::strcmp(p.key, "SimulateOverprint") && ctx->gstate) b = b || (ctx->g->flags & GF_KEEP1);
            e = put(ctx, d, p.key, vmBool(b));
            break;
        }
        case K_INT:
        case K_NNINT: e = put(ctx, d, p.key, vmInt(up.ints[p.slot])); break;
        case K_REAL: e = putReal(ctx, d, p.key, up.reals[p.slot]); break;
        case K_DICT:
            // The result dictionary needs a reference of its own beside the one the slot keeps. A
            // slot that was never set holds 0 and is reported as null.
            objAddRef(up.objs[p.slot]);
            e = put(ctx, d, p.key, up.objs[p.slot] ? up.objs[p.slot] : VM_NULL);
            break;
        case K_STRING: {
            VmValue s = up.objs[p.slot];
            if (!s) {
                VmString* str = vmNewStringFrom(ctx, "", 0, global);
                if (!str) {
                    e = E_VMerror;
                    break;
                }
                s = vmVal(str);
            } else if (global && !(vmObj(s)->attrs & A_GLOBAL)) {
                s = objDeepCopy(ctx, s);
                if (vmIsCode(s)) {
                    e = int(s);
                    break;
                }
            } else {
                objAddRef(s);
            }
            e = put(ctx, d, p.key, s);
            break;
        }
        case K_NAME: {
            const char* n = nullptr;
            // The reverse of the lookup in setOne. A number that matches no code is reported as
            // null.
            for (int k = 0; p.names->names[k]; ++k)
                if (p.names->codes[k] == up.ints[p.slot]) n = p.names->names[k];
            e = put(ctx, d, p.key, n ? nameFromCString(ctx, n) : VM_NULL);
            break;
        }
        case K_SPECIAL: {
            const char* k = p.key;
            if (!std::strcmp(k, "MaxOpStack") || !std::strcmp(k, "MaxDictStack") || !std::strcmp(k, "MaxExecStack")) {
                const int n = up.ints[p.slot];
                // 0 is reported as the limit it stands for, the same one upStackLimit applies.
                e = put(ctx, d, k, vmInt(n ? n : kStackLimitOfZero));
            } else if (!std::strcmp(k, "BlackOverprint")) {
                const int n = up.ints[UPI_BlackOverprint];
                e = put(ctx, d, k, n == 0 ? VM_FALSE : n == 1 ? nameFromCString(ctx, "TextOnly") : VM_TRUE);
            } else if (!std::strcmp(k, "ImageMergeAdjacencyTolerance")) {
                e = putReal(ctx, d, k, up.reals[kRealTolerance]);
            } else if (!std::strcmp(k, "JobName")) {
                // Same three cases as for K_STRING: an empty string if unset, a copy for a local
                // string in a global result, otherwise the shared string.
                VmValue s = up.objs[UPO_JobName];
                if (!s) {
                    VmString* str = vmNewStringFrom(ctx, "", 0, global);
                    if (!str) {
                        e = E_VMerror;
                        break;
                    }
                    s = vmVal(str);
                } else if (global && !(vmObj(s)->attrs & A_GLOBAL)) {
                    s = objDeepCopy(ctx, s);
                    if (vmIsCode(s)) {
                        e = int(s);
                        break;
                    }
                } else {
                    objAddRef(s);
                }
                e = put(ctx, d, k, s);
            } else if (!std::strcmp(k, "AccurateScreensDetails")) {
                VmDict* a = vmNewDict(ctx, 8, global);
                if (!a) {
                    e = E_VMerror;
                    break;
                }
                e = put(ctx, a, "OversampleScreens", vmInt(up.ints[UPI_OversampleScreens]));
                if (!e) e = putReal(ctx, a, "Offset45", up.reals[kRealOffset45]);
                if (!e) e = putReal(ctx, a, "Multiply90", up.reals[kRealMultiply90]);
                // Until it is handed to put, the inner dictionary belongs to this branch, which
                // must release it if an entry failed.
                if (e)
                    objRelease(ctx, vmVal(a));
                else
                    e = put(ctx, d, k, vmVal(a));
            } else {
                e = put(ctx, d, k, vmInt(up.ints[p.slot]));
            }
            break;
        }
        }
    }
    if (!e) e = vmPush(ctx, vmVal(d));
    // Also covers a failed push, where the finished dictionary has no other owner.
    if (e) objRelease(ctx, vmVal(d));
    return e;
}

}  // namespace

// Shared by all contexts and filled by upInitDefaults. Before that they are 0, which is the slot
// of a different boolean, so they must not be used earlier.
int UPB_IgnoreDOSChars, UPB_PSLL3IntegerCompatibility, UPB_StrictCommentParsing, UPB_SimulateOverprint;

// Gives -1 both for an unknown key and for a parameter that is not a boolean; upBool reads -1 as
// false.
int upBoolIndex(const char* key) {
    const int i = findParam(key, std::strlen(key));
    return i >= 0 ? boolSlots().slot[i] : -1;
}

// Fills the block in three passes: zeros, then the table defaults with the special starting
// values, then the configuration, each overriding the one before.
void upInitDefaults(VmContext* ctx) {
    UPB_IgnoreDOSChars = upBoolIndex("IgnoreDOSChars");
    UPB_PSLL3IntegerCompatibility = upBoolIndex("PSLL3IntegerCompatibility");
    UPB_StrictCommentParsing = upBoolIndex("StrictCommentParsing");
    UPB_SimulateOverprint = upBoolIndex("SimulateOverprint");
    VmUserParams& up = ctx->up;
    // Clears the object slots without releasing them, so the block must not hold any references at
    // this point.
    std::memset(&up, 0, sizeof up);
    for (int i = 0; i < kParamCount; ++i) {
        const Param& p = kParams[i];
        if (p.kind == K_BOOL) up.bools[boolSlots().slot[i]] = p.def != 0;
        if (p.kind == K_INT || p.kind == K_NNINT || p.kind == K_SPECIAL || p.kind == K_NAME)
            if (p.slot >= 0 && p.kind != K_SPECIAL) up.ints[p.slot] = int32_t(p.def);
        if (p.kind == K_REAL) up.reals[p.slot] = p.def;
    }
    up.ints[UPI_MinBlendSteps] = 1;
    up.ints[UPI_OversampleScreens] = 1;
    up.reals[kRealTolerance] = 1.0f;
    up.reals[kRealMultiply90] = 1.0f;
    up.ints[UPI_DefaultRenderingIntent] = SN_RelativeColorimetric;
    // These numbers go in as configured, without the checks and limits that setOne applies.
    if (VmConfig* c = ctx->g->config) {
        up.ints[UPI_MaxFontItem] = int32_t(c->maxFontItem);
        up.ints[UPI_MinFontCompress] = int32_t(c->minFontCompress);
        up.ints[UPI_MaxUPathItem] = int32_t(c->maxUPathItem);
        up.ints[UPI_MaxFormItem] = int32_t(c->maxFormItem);
        up.ints[UPI_MaxPatternItem] = int32_t(c->maxPatternItem);
        up.ints[UPI_MaxScreenItem] = int32_t(c->maxScreenItem);
        up.ints[UPI_MaxExecStack] = int32_t(c->maxExecStack);
        up.ints[UPI_MaxSuperScreen] = int32_t(c->maxSuperScreen);
        up.ints[UPI_DispListSpillBytes] = int32_t(c->dispListSpillBytes);
        up.ints[UPI_MaxImageMergeItem] = int32_t(c->maxImageMergeItem);
        up.ints[UPI_MaxImageMergeCache] = int32_t(c->maxImageMergeCache);
        up.ints[UPI_ImageMergeDiskThreshold] = int32_t(c->imageMergeDiskThreshold);
        up.reals[kRealTolerance] = c->imageMergeAdjacencyTolerance;
        up.ints[UPI_JobTimeout] = int32_t(c->jobTimeout);
        up.ints[UPI_WaitTimeout] = int32_t(c->waitTimeout);
        // A configured 0 means "not given" and keeps RelativeColorimetric.
        if (c->defaultRenderingIntent) up.ints[UPI_DefaultRenderingIntent] = int32_t(c->defaultRenderingIntent);
    }
    // Matches the table default of PSLL3IntegerCompatibility; if one changes, so must the other.
    ctx->flags |= CF_INT32;
}

void upRelease(VmContext* ctx, VmUserParams* p) {
    for (VmValue& v : p->objs) {
        const VmValue o = v;
        // The slot is emptied before the release, so nothing that runs during the release can find
        // the dying object through it. It also makes a second call harmless.
        v = 0;
        objRelease(ctx, o);
    }
}

// The byte copy overwrites the target's slots without releasing them, so the target must own no
// references. Each copied object then gains one, and both blocks need their own upRelease.
void upCopy(VmUserParams* to, const VmUserParams* from) {
    std::memcpy(to, from, sizeof *to);
    for (VmValue v : to->objs) objAddRef(v);
}

bool upBool(VmContext* ctx, int which) { return which >= 0 && ctx->up.bools[which]; }
int32_t upInt(VmContext* ctx, int which) { return ctx->up.ints[which]; }
// No reference is added: a caller that keeps the value beyond the next change of the slot must add
// its own.
VmValue upObj(VmContext* ctx, int which) { return ctx->up.objs[which]; }
float upReal(VmContext* ctx, int which) { return which >= 0 && which < UP_MAXREALS ? ctx->up.reals[which] : 0.0f; }
// Zero and negative settings both give kStackLimitOfZero, so the result does not depend on how the
// number got into the slot.
int32_t upStackLimit(VmContext* ctx, int which) {
    const int32_t n = ctx->up.ints[which];
    return n > 0 ? n : kStackLimitOfZero;
}

// The hook runs after the slot holds the new name. The entry in statusdict is not changed here;
// setOne does that when the name comes through setuserparams.
int setJobName(VmContext* ctx, VmValue name) {
    if (!vmIsType(name, VT_STRING)) return E_typecheck;
    setObj(ctx, UPO_JobName, name);
    if (ctx->g->config && ctx->g->config->jobNameHook) ctx->g->config->jobNameHook(ctx, name);
    return 0;
}

extern const VmOperatorDef kVmUserParamOperators[] = {
    {opSetuserparams, SN_setuserparams, 0},
    {opCurrentuserparams, SN_currentuserparams, 0},
    {nullptr, 0, 0},
};
