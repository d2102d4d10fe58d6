// The translator's option string: the two passes over its items and the
// settings derived from them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vmpdfscan.h"
#include "vmsysnamesidx.h"
#include "xlatjob.h"
#include "xlattext.h"
#include "vmnames.h"

namespace {

// --- The embedding's record of its own job set-up --------------------------------------------
struct SetupRecord {
    // Null marks a free slot: xlatRecordJobSetup looks for one, and xlatForgetJobSetup makes one.
    VmContext* ctx;
    XlatInjectionHook callback;
    void* user;
};
// One slot serves one context, so once 64 contexts are recorded xlatRecordJobSetup answers
// E_limitcheck for a further one.
constexpr int kSetupSlots = 64;
// Guards g_setups; the three functions that touch the table hold it for their whole run.
std::mutex g_setupLock;
SetupRecord g_setups[kSetupSlots];

// Copies the record out while the lock is held, so the caller works on its own values and not on a
// slot another thread may rewrite. Without a record the outputs keep what they had, so the caller
// sets them first.
bool recordedSetup(VmContext* ctx, XlatInjectionHook* callback, void** user) {
    std::lock_guard<std::mutex> l(g_setupLock);
    for (const SetupRecord& r : g_setups)
        if (r.ctx == ctx) {
            *callback = r.callback;
            *user = r.user;
            return true;
        }
    return false;
}

// --- Reading values ---------------------------------------------------------------------------
// The value of an item: from after its key to the next ';' or the end.
size_t valueLength(const char* value) {
    const char* end = std::strchr(value, ';');
    return end ? size_t(end - value) : std::strlen(value);
}

// A prefix test that stops at the terminator, so a short rest of the string is a plain mismatch. A
// key also matches a longer key that begins with it, which is why the order of tests in readItem
// matters.
bool startsWith(const char* at, const char* key) { return std::strncmp(at, key, std::strlen(key)) == 0; }

// A pointer in the "%p" text form: "(nil)" or hexadecimal digits, with or without "0x".
bool parsePointer(const char* value, uintptr_t* out) {
    const size_t n = valueLength(value);
    if (n == 5 && std::strncmp(value, "(nil)", 5) == 0) {
        *out = 0;
        return true;
    }
    size_t i = 0;
    if (n >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) i = 2;
    // Nothing is left of an empty value or a bare "0x", and neither counts as zero.
    if (i == n) return false;
    uintptr_t v = 0;
    for (; i < n; ++i) {
        const char c = value[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Tested before the shift, which would push the top four bits out. A full-width pointer
        // still passes, because v holds one digit less when its last digit arrives.
        if (v > (UINTPTR_MAX >> 4)) return false;
        // "1f" takes v from 0 to 1 and then to 1 * 16 + 15 = 31.
        v = (v << 4) | uintptr_t(d);
    }
    *out = v;
    return true;
}

// Converting a double outside the range of int32_t is undefined in C++, so both ends are cut off
// before the cast and a NaN becomes 0.
int32_t clampToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

// 2.5 gives 3 and -2.5 gives -3. The negative side is mirrored, as floor(v + 0.5) alone would turn
// -2.5 into -2.
int32_t roundHalfAway(double v) { return clampToInt(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// The limits sit just under the largest finite float, so infinities and huge doubles come out
// finite.
float toFloat(double v) {
    if (std::isnan(v)) return 0.0f;
    if (v > 3.4e38) return 3.4e38f;
    if (v < -3.4e38) return -3.4e38f;
    return float(v);
}

// A page dimension: points from inches, or a pixel count (the parser answers pixels negated).
void setDimension(VmContext* ctx, const char* value, int32_t* field, uint8_t* inPixels) {
    double v;
    // An unreadable value leaves the size and its unit alone, so the default or an earlier item
    // stands.
    if (devParseDimension(ctx, value, &v) != 0) return;
    // 8.5 becomes 8.5 * 72 = 612 points, while -2550 becomes 2550 pixels; zero counts as points.
    if (v < 0) {
        *field = roundHalfAway(-v);
        *inPixels = 1;
    } else {
        *field = roundHalfAway(v * 72.0);
        *inPixels = 0;
    }
}

void setFloat(VmContext* ctx, const char* value, float* field) {
    double v;
    if (devParseNumber(ctx, value, &v) == 0) *field = toFloat(v);
}

void setQuality(VmContext* ctx, const char* value, int32_t* a, int32_t* b) {
    double v;
    if (devParseNumber(ctx, value, &v) != 0) return;
    // The option counts from 1 to 5 and the job from 0 to 4, so "3" stores 2, which is also the
    // default. A fraction such as 2.5 fails the floor test, and so does a NaN, which equals
    // nothing.
    if (v != std::floor(v) || v < 1 || v > 5) return;
    *a = int32_t(v) - 1;
    if (b) *b = int32_t(v) - 1;
}

// --- The first pass: the three path values -----------------------------------------------------
struct Paths {
    // The extra byte holds the terminator, so a value of exactly XLAT_PATH_MAX characters fits.
    char fileName[XLAT_PATH_MAX + 1];
    char tempPrefix[XLAT_PATH_MAX + 1];
    char epsDir[XLAT_PATH_MAX + 1];
    bool haveFileName, haveTempPrefix, haveEpsDir;
};

// Copies a value into its buffer; false when it is too long.
bool copyPath(const char* value, char* buffer, bool* have) {
    const size_t n = valueLength(value);
    // The path is refused, not cut short, since a shortened one would name another file; readPaths
    // turns this into E_limitcheck.
    if (n > XLAT_PATH_MAX) return false;
    std::memcpy(buffer, value, n);
    buffer[n] = 0;
    *have = n > 0;
    return true;
}

// Runs before the job exists, because the lengths found here decide the size of the job's block. A
// repeated key overwrites the earlier value, and an empty repeat brings the default back.
int readPaths(const char* options, Paths* paths) {
    for (const char* p = options; *p; ++p) {
        if (*p == '\\') {
            // A backslash hides the character after it. One at the very end must stop the loop
            // here, as the loop's own step would move past the terminator.
            if (!*++p) break;
            continue;
        }
        if (*p != ';') continue;
        bool ok = true;
        if (startsWith(p, ";filename=")) ok = copyPath(p + 10, paths->fileName, &paths->haveFileName);
        else if (startsWith(p, ";epsdir=")) ok = copyPath(p + 8, paths->epsDir, &paths->haveEpsDir);
        else if (startsWith(p, ";temp=")) ok = copyPath(p + 6, paths->tempPrefix, &paths->haveTempPrefix);
        if (!ok) return E_limitcheck;
    }
    return 0;
}

// --- The second pass: every other item -------------------------------------------------------
struct Injection {
    uintptr_t callback, user;
};

// The image classes of the compression and resampling items.
struct ClassFields {
    uint16_t* filter;
    int32_t* compress;
};

// The letters are those that end the classed keys. 's' has no case of its own and takes the
// default, the rendered fields.
ClassFields classOf(XlatJob* j, char c) {
    switch (c) {
        case 'c': return {&j->filterColour, &j->compressColour};
        case 'g': return {&j->filterGray, &j->compressGray};
        case 'm': return {&j->filterMono, &j->compressMono};
        default: return {&j->filterRendered, &j->compressRendered};
    }
}

void setFilter(XlatJob* j, char c, uint16_t filter) {
    const ClassFields f = classOf(j, c);
    *f.filter = filter;
    *f.compress = 1;
}

// The rendered class is left alone; its filter is set through the "_s" keys.
void setThreeFilters(XlatJob* j, uint16_t filter) {
    j->filterColour = j->filterGray = j->filterMono = filter;
    j->compressColour = j->compressGray = j->compressMono = 1;
}

// Sets the method and turns resampling on together. readItem has already checked the letter, so
// the last branch stands for 'm'.
void setMethod(XlatJob* j, char c, int32_t method) {
    if (c == 'c') j->methodColour = method, j->resampleColour = 1;
    else if (c == 'g') j->methodGray = method, j->resampleGray = 1;
    else j->methodMono = method, j->resampleMono = 1;
}

void setThreeMethods(XlatJob* j, int32_t method) {
    j->methodColour = j->methodGray = j->methodMono = method;
    j->resampleColour = j->resampleGray = j->resampleMono = 1;
}

float* resolutionOf(XlatJob* j, char c) { return c == 'c' ? &j->resColour : c == 'g' ? &j->resGray : &j->resMono; }
float* thresholdOf(XlatJob* j, char c) {
    return c == 'c' ? &j->threshColour : c == 'g' ? &j->threshGray : &j->threshMono;
}
int32_t* predictorOf(XlatJob* j, char c) {
    return c == 'c' ? &j->predictorColour : c == 'g' ? &j->predictorGray : &j->predictorMono;
}

// One item (p at its ';'); false when both bounding-box items have been met.
bool readItem(VmContext* ctx, XlatJob* j, const char* p, Injection* inj) {
    double v;
    // Keys with a class letter at a fixed place: ";lzw_c" has it at 5.
    struct Classed {
        const char* key;
        uint16_t filter;
    };
    // startsWith takes a longer key for a shorter one, so the order of this chain matters. The
    // path keys come before ";eps", or ";epsdir=" would switch on EPS output with one file per
    // page. Further down, classed keys come before their general forms for the same reason.
    if (startsWith(p, ";width=")) setDimension(ctx, p + 7, &j->width, &j->widthInPixels);
    else if (startsWith(p, ";height=")) setDimension(ctx, p + 8, &j->height, &j->heightInPixels);
    else if (startsWith(p, ";filename=") || startsWith(p, ";epsdir=") || startsWith(p, ";temp=")) {
        // read by the first pass
    } else if (startsWith(p, ";dpi=")) setFloat(ctx, p + 5, &j->dpi);
    else if (startsWith(p, ";pagenum=")) {
        if (devParseNumber(ctx, p + 9, &v) == 0) j->firstPage = clampToInt(v);
    } else if (startsWith(p, ";eps")) j->options |= XLAT_OPT_EPS, j->outputMode = XLAT_MODE_PER_PAGE;
    else if (startsWith(p, ";allfonts")) j->options |= XLAT_OPT_ALLFONTS;
    else if (startsWith(p, ";embedallfonts")) j->options |= XLAT_OPT_EMBEDALLFONTS;
    else if (startsWith(p, ";nocid")) j->options &= ~XLAT_OPT_CID;
    else if (startsWith(p, ";tounicode")) j->options |= XLAT_OPT_TOUNICODE;
    else if (startsWith(p, ";invisibletext")) j->options |= XLAT_OPT_INVISIBLETEXT;
    else if (startsWith(p, ";preservehalftones")) j->preserveHalftones = 1;
    else if (startsWith(p, ";preservetransfers")) j->preserveTransfers = 1;
    else if (startsWith(p, ";level1")) j->options &= ~XLAT_OPT_CID;
    else if (startsWith(p, ";level2")) j->options = (j->options & ~XLAT_OPT_CID) | XLAT_OPT_LEVEL2;
    else if (startsWith(p, ";level3")) j->options |= XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3;
    else if (startsWith(p, ";colorimage")) j->options |= XLAT_OPT_COLORIMAGE;
    else if (startsWith(p, ";binary")) j->options |= XLAT_OPT_BINARY;
    else if (startsWith(p, ";nocomments")) j->options &= ~XLAT_OPT_COMMENTS;
    else if (startsWith(p, ";profiles")) j->options |= XLAT_OPT_PROFILES;
    else if (startsWith(p, ";opi")) j->options |= XLAT_OPT_OPI;
    else if (startsWith(p, ";type42")) j->options |= XLAT_OPT_TYPE42;
    else if (startsWith(p, ";multiple")) j->outputMode = XLAT_MODE_PER_PAGE;
    else if (startsWith(p, ";streamable")) j->outputMode = XLAT_MODE_STREAMED;
    else if (startsWith(p, ";reusableimages")) j->reusableImages = 1;
    else if (startsWith(p, ";processdsc")) j->processDsc = 1;
    else if (startsWith(p, ";preservebbox")) {
        // The two bounding-box items exclude each other in either order: the second to arrive ends
        // the parse, and xlatParseOptions answers XLAT_NO_DEVICE.
        if (j->pageBBox) return false;
        j->preserveBBox = 1;
    } else if (startsWith(p, ";pagebbox")) {
        if (j->preserveBBox) return false;
        j->pageBBox = 1;
    } else if (startsWith(p, ";totalsize=")) {
        // The bounds keep the conversion to uint64_t in range and turn away a NaN, for which both
        // comparisons are false.
        if (devParseNumber(ctx, p + 11, &v) == 0 && v >= 0 && v < 9.2e18) j->totalSize = uint64_t(v);
    } else if (startsWith(p, ";prefspace=")) {
        const char* value = p + 11;
        const size_t n = valueLength(value);
        static const char* const kSpaces[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK"};
        // Colour components, in step with kSpaces: DeviceRGB stores 3. The job starts with 4, so
        // DeviceCMYK is the default.
        static const int32_t kCounts[] = {1, 3, 4};
        for (int i = 0; i < 3; ++i)
            if (std::strncmp(value, kSpaces[i], n) == 0) {
                j->prefSpace = kCounts[i];
                break;
            }
    } else {
        // A filter of 0 means that the key is recognised and changes nothing. The entry is still
        // needed: without it ";dct_m" would fall through to the general ";dct" test and set the
        // colour and gray filters.
        static const Classed kClassed[] = {
            {";lzw_m", SN_LZWEncode},     {";lzw_c", SN_LZWEncode},     {";lzw_g", SN_LZWEncode},
            {";lzw_s", SN_LZWEncode},     {";dct_m", 0},                {";dct_c", SN_DCTEncode},
            {";dct_g", SN_DCTEncode},     {";dct_s", SN_DCTEncode},     {";rle_fallback", 0},
            {";flate_m", SN_FlateEncode}, {";flate_c", SN_FlateEncode}, {";flate_g", SN_FlateEncode},
            {";flate_s", SN_FlateEncode}, {";ccitt_m", SN_CCITTFaxEncode}, {";ccitt_c", 0},
            {";ccitt_g", 0},
        };
        for (const Classed& c : kClassed)
            if (startsWith(p, c.key)) {
                // The 'r' singles out ";rle_fallback", whose last letter is no image class.
                if (c.key[1] == 'r') {
                    j->rleFallback = SN_RunLengthEncode;
                    j->compressRendered = 1;
                } else if (c.filter) {
                    setFilter(j, c.key[std::strlen(c.key) - 1], c.filter);
                }
                // Leaving here keeps ";lzw_c" from also matching ";lzw" below, which would set
                // three classes at once.
                return true;
            }
        if (startsWith(p, ";predictor_m") || startsWith(p, ";predictor_c") || startsWith(p, ";predictor_g"))
            *predictorOf(j, p[11]) = 1;
        else if (startsWith(p, ";dct")) {
            // DCT goes to colour and gray images; the mono filter keeps its value although mono
            // compression is turned on with the others.
            j->filterColour = j->filterGray = SN_DCTEncode;
            j->compressColour = j->compressGray = j->compressMono = 1;
        } else if (startsWith(p, ";lzw")) setThreeFilters(j, SN_LZWEncode);
        else if (startsWith(p, ";flate")) setThreeFilters(j, SN_FlateEncode);
        else if (startsWith(p, ";ccitt")) setThreeFilters(j, SN_CCITTFaxEncode);
        else if (startsWith(p, ";predictor")) j->predictorColour = j->predictorGray = j->predictorMono = 1;
        else if (startsWith(p, ";average_m") || startsWith(p, ";average_c") || startsWith(p, ";average_g"))
            setMethod(j, p[9], XLAT_RESAMPLE_AVERAGE);
        else if (startsWith(p, ";subsample_m") || startsWith(p, ";subsample_c") || startsWith(p, ";subsample_g"))
            setMethod(j, p[11], XLAT_RESAMPLE_SUBSAMPLE);
        else if (startsWith(p, ";bicubic_m") || startsWith(p, ";bicubic_c") || startsWith(p, ";bicubic_g"))
            setMethod(j, p[9], XLAT_RESAMPLE_BICUBIC);
        else if (startsWith(p, ";res_m=") || startsWith(p, ";res_c=") || startsWith(p, ";res_g="))
            setFloat(ctx, p + 7, resolutionOf(j, p[5]));
        else if (startsWith(p, ";downsamplethresh=")) {
            if (devParseNumber(ctx, p + 18, &v) == 0) j->threshGray = j->threshColour = j->threshMono = toFloat(v);
        } else if (startsWith(p, ";downsamplethresh_g=") || startsWith(p, ";downsamplethresh_c=") ||
                   startsWith(p, ";downsamplethresh_m="))
            setFloat(ctx, p + 20, thresholdOf(j, p[18]));
        else if (startsWith(p, ";average")) setThreeMethods(j, XLAT_RESAMPLE_AVERAGE);
        else if (startsWith(p, ";subsample")) setThreeMethods(j, XLAT_RESAMPLE_SUBSAMPLE);
        else if (startsWith(p, ";bicubic")) setThreeMethods(j, XLAT_RESAMPLE_BICUBIC);
        else if (startsWith(p, ";res=")) {
            if (devParseNumber(ctx, p + 5, &v) == 0) j->resColour = j->resGray = j->resMono = toFloat(v);
        } else if (startsWith(p, ";nodevicen")) j->noDeviceN = 1;
        else if (startsWith(p, ";nocie")) j->noCie = 1;
        else if (startsWith(p, ";noicc")) j->noIcc = 1;
        else if (startsWith(p, ";nomasks")) j->options |= XLAT_OPT_NOMASKS;
        else if (startsWith(p, ";usebmask")) j->useBitmapMask = 1;
        else if (startsWith(p, ";jpegquality=")) setQuality(ctx, p + 13, &j->jpegColour, &j->jpegGray);
        else if (startsWith(p, ";jpegquality_c=")) setQuality(ctx, p + 15, &j->jpegColour, nullptr);
        else if (startsWith(p, ";jpegquality_g=")) setQuality(ctx, p + 15, &j->jpegGray, nullptr);
        else if (startsWith(p, ";injectioncallback=")) parsePointer(p + 19, &inj->callback);
        else if (startsWith(p, ";injectioncallbackusr=")) parsePointer(p + 22, &inj->user);
    }
    // An unknown key also ends here and is ignored without an error.
    return true;
}

// Runs after the last item, so the result does not depend on where in the string an option stood.
// The order inside counts: the output mode must be final before the test on reusable images.
void deriveSettings(XlatJob* j) {
    if (!(j->options & XLAT_OPT_COMMENTS)) j->options &= ~XLAT_OPT_OPI;
    if (!(j->options & XLAT_OPT_LEVEL2)) j->noCie = j->noIcc = 1;
    // ";level3" sets the level 2 bit too, so a job without level 3 may still have level 2. With
    // ";level2;streamable" the mode falls back here to XLAT_MODE_END.
    if (!(j->options & XLAT_OPT_LEVEL3)) {
        j->noDeviceN = 1;
        j->useBitmapMask = 0;
        if (j->outputMode == XLAT_MODE_STREAMED) j->outputMode = XLAT_MODE_END;
    }
    // Even at level 3, streaming stands only together with ";type42".
    if (j->outputMode == XLAT_MODE_STREAMED && !(j->options & XLAT_OPT_TYPE42)) j->outputMode = XLAT_MODE_END;
    if (j->options & XLAT_OPT_SEPARATIONS) j->noIcc = 1;
    if (!(j->options & XLAT_OPT_LEVEL3) || (j->options & (XLAT_OPT_BINARY | XLAT_OPT_SEPARATIONS)) ||
        j->outputMode == XLAT_MODE_PER_PAGE)
        j->reusableImages = 0;
}

// tail is a reference and moves past the terminator, so successive calls lay the strings end to
// end. The block must have been sized for them beforehand.
char* putTail(char*& tail, const char* text) {
    char* at = tail;
    const size_t n = std::strlen(text);
    std::memcpy(tail, text, n + 1);
    tail += n + 1;
    return at;
}

}  // namespace

int xlatRecordJobSetup(VmContext* ctx, XlatInjectionHook callback, void* user) {
    std::lock_guard<std::mutex> l(g_setupLock);
    SetupRecord* free = nullptr;
    // The search goes on past a free slot, because the context's own record may sit further along.
    // Replacing that record keeps it to one per context.
    for (SetupRecord& r : g_setups) {
        if (r.ctx == ctx) {
            free = &r;
            break;
        }
        if (!free && !r.ctx) free = &r;
    }
    if (!free) return E_limitcheck;
    *free = {ctx, callback, user};
    return 0;
}

void xlatForgetJobSetup(VmContext* ctx) {
    std::lock_guard<std::mutex> l(g_setupLock);
    for (SetupRecord& r : g_setups)
        if (r.ctx == ctx) r = {};
}

// Walks the options twice: the first pass settles the paths and with them the block's size, the
// second changes the job's defaults. *result is cleared at the start and set at the very end, so
// after a failure the caller holds no job.
int xlatParseOptions(VmContext* ctx, const char* options, int separations, XlatJob** result) {
    *result = nullptr;
    Paths* paths = static_cast<Paths*>(memAllocZero(ctx, sizeof(Paths)));
    if (!paths) return E_VMerror;
    int err = readPaths(options, paths);
    if (err != 0) {
        memFree(ctx, paths);
        return err;
    }
    // These may point into paths, which must therefore live until putTail has copied them.
    const char* fileName = paths->haveFileName ? paths->fileName : "kpl.ps";
    const char* tempPrefix = paths->haveTempPrefix ? paths->tempPrefix : "%temp%kpltmp";
    // The 2 covers two terminators, and epsDir brings its own. With both defaults and no epsDir
    // this is 6 + 12 + 2 = 20 bytes.
    const size_t tail = std::strlen(fileName) + std::strlen(tempPrefix) + 2 +
                        (paths->haveEpsDir ? std::strlen(paths->epsDir) + 1 : 0);
    // The strings share the job's block, so they go with it and must not be freed one by one. The
    // zeroing makes the job's lists start out empty.
    XlatJob* j = static_cast<XlatJob*>(memAllocZero(ctx, sizeof(XlatJob) + tail));
    if (!j) {
        memFree(ctx, paths);
        return E_VMerror;
    }
    char* at = reinterpret_cast<char*>(j + 1);
    j->fileName = putTail(at, fileName);
    j->tempPrefix = putTail(at, tempPrefix);
    j->epsDir = paths->haveEpsDir ? putTail(at, paths->epsDir) : nullptr;
    memFree(ctx, paths);

    j->dpi = 300;
    j->width = j->height = 99 * 72;
    j->options = XLAT_OPT_COMMENTS | XLAT_OPT_COLORIMAGE | XLAT_OPT_CID | (separations ? uint32_t(XLAT_OPT_SEPARATIONS) : 0u);
    j->procsets = 1;
    j->firstPage = 1;
    j->prefSpace = 4;
    j->resColour = j->resGray = 300;
    j->resMono = 1200;
    j->jpegColour = j->jpegGray = 2;
    j->standardEncoding = nameSystem(ctx, SN_StandardEncoding);
    j->isoLatin1Encoding = nameSystem(ctx, SN_ISOLatin1Encoding);

    Injection inj{};
    // Text before the first ';' is not an item. Items apply from left to right, so of two that set
    // the same field the later one wins.
    for (const char* p = std::strchr(options, ';'); p; p = std::strchr(p + 1, ';'))
        if (!readItem(ctx, j, p, &inj)) {
            xlatFreeJob(ctx, j);
            return XLAT_NO_DEVICE;
        }
    // Taken after the loop, as ";pagenum=" may have moved firstPage from its default of 1.
    j->nextPage = j->currentPage = j->firstPage;

    XlatInjectionHook callback = nullptr;
    void* user = nullptr;
    // The hook is set only when both numbers in the string equal the recorded pair; an item left
    // out reads as 0 and so matches a null user pointer. What gets stored comes from the record,
    // not from the string. A mismatch is no error: the job runs without a hook.
    if ((inj.callback || inj.user) && recordedSetup(ctx, &callback, &user) && callback &&
        reinterpret_cast<uintptr_t>(callback) == inj.callback && reinterpret_cast<uintptr_t>(user) == inj.user) {
        j->injectionCallback = callback;
        j->injectionUser = user;
    }
    deriveSettings(j);
    *result = j;
    return 0;
}

void xlatFreeJob(VmContext* ctx, XlatJob* job) {
    if (!job) return;
    xlatFreeJobFonts(job);
    // What an entry owns goes before the array that holds the entry, here and in the lists below.
    // The counts of a job that failed in its options are still zero, which skips the loops.
    for (int32_t k = 0; k < job->spaceCount; ++k) {
        objRelease(ctx, job->spaces[k].object);
        memFree(ctx, job->spaces[k].text);
    }
    memFree(ctx, job->spaces);
    for (int32_t k = 0; k < job->spotCount; ++k) memFree(ctx, job->spots[k].name);
    memFree(ctx, job->spots);
    for (int32_t k = 0; k < job->hifiCount; ++k) {
        memFree(ctx, job->hifis[k].name);
        memFree(ctx, job->hifis[k].inkLengths);
        memFree(ctx, job->hifis[k].amounts);
    }
    memFree(ctx, job->hifis);
    for (int32_t k = 0; k < job->iccCount; ++k) {
        memFree(ctx, job->iccs[k].text);
        memFree(ctx, job->iccs[k].profile);
    }
    memFree(ctx, job->iccs);
    for (int32_t k = 0; k < job->functionCount; ++k) memFree(ctx, job->functions[k].text);
    memFree(ctx, job->functions);
    for (int32_t k = 0; k < job->patternCount; ++k) {
        memFree(ctx, job->patterns[k].text);
        memFree(ctx, job->patterns[k].plateLengths);
    }
    memFree(ctx, job->patterns);
    memFree(ctx, job->forms);
    for (int32_t k = 0; k < job->transferCount; ++k) memFree(ctx, job->transfers[k].text);
    memFree(ctx, job->transfers);
    for (int32_t k = 0; k < job->halftoneCount; ++k) memFree(ctx, job->halftones[k].text);
    memFree(ctx, job->halftones);
    for (int32_t k = 0; k < job->documentColourCount; ++k) memFree(ctx, job->documentColours[k].text);
    memFree(ctx, job->documentColours);
    memFree(ctx, job->pages);
    memFree(ctx, job->plates);
    memFree(ctx, job->keptIds);
    // This is an object reference, so it is released rather than freed.
    if (job->transformSpots) objRelease(ctx, job->transformSpots);
    // Last, because the steps above read their counts and lists from the job; the path strings go
    // with it.
    memFree(ctx, job);
}
