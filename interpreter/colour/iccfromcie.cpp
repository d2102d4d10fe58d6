// ICC profiles from CIE-based spaces: sampling, curve analysis, tag choice
// and the profile writer.
#include "iccfromcie.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "colourops.h"
#include "devices.h"
#include "iccmodule.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Subtracted from the tolerance wherever two values are compared, and used alone as the bound
// below which a number counts as zero.
constexpr float kTiny = 1.0f / 8388608.0f;  // 2^-23
constexpr float kD50[3] = {0.9642f, 1.0f, 0.8249f};
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr char kOutputIndexKey[] = "ICC_Output_Index";
constexpr char kCopyright[] = "Copyright (c) the Orvo authors. Made from a PostScript colour space.";
// Must hold one sample string per procedure, at most six, and the output index that joins them
// once the profile is registered.
constexpr int kCaptureCapacity = 10;
constexpr int kCacheCapacity = 10;

// --- Capture dictionary ---------------------------------------------------------------------

struct SampledProc {
    const char* key;
    VmValue proc;
    CieRange range;
    int32_t count;
};

// The procedures a space is sampled through, in order: A (B, C), then L, M, N.
int procList(const CieSpace* s, const IccCieOptions* o, SampledProc* out) {
    static const char* const abc[3] = {"A", "B", "C"};
    static const char* const lmn[3] = {"L", "M", "N"};
    const int first = s->family == FAM_CIEA ? 1 : 3;
    int n = 0;
    for (int i = 0; i < first; ++i) out[n++] = {abc[i], s->decodeABC[i], s->rangeABC[i], o->firstSamples};
    for (int i = 0; i < 3; ++i) out[n++] = {lmn[i], s->decodeLMN[i], s->rangeLMN[i], o->firstSamples * o->laterFactor};
    return n;
}

VmValue keyName(VmContext* ctx, const char* key) { return nameFromCString(ctx, key); }

// Answers null for a missing key as well as for a value of another type, so callers have one case
// to test.
VmString* captureString(VmContext* ctx, VmDict* d, const char* key) {
    const VmValue v = dictGet(ctx, d, keyName(ctx, key));
    return vmIsType(v, VT_STRING) ? vmStr(v) : nullptr;
}

// A curve over the samples of one key (none: the identity).
IccCurve iccCurveFetch(VmContext* ctx, VmDict* capture, const char* key, const IccCieOptions* o) {
    IccCurve c{};
    VmString* s = capture ? captureString(ctx, capture, key) : nullptr;
    if (s && s->h.length >= 16 && s->h.length % 8 == 0) {
        c.count = int32_t(s->h.length / 8);
        c.x = reinterpret_cast<const float*>(s->chars);
        c.y = c.x + c.count;
    }
    iccCurveAnalyse(o, &c);
    return c;
}

// --- The capture step -----------------------------------------------------------------------

struct CaptureFrame {
    VmDict* cache;    // counted
    VmDict* capture;  // counted
    VmValue digest;   // the cache key (a name)
    CieSpace* space;  // counted
    SampledProc procs[6];
    int32_t procCount, proc, k, state;
    // The operand count before the argument is pushed; a result must leave the stack higher than
    // this.
    int64_t depth;
    // Set only after the last sample of the last procedure, so the cleanup can tell a full capture
    // from an abandoned one.
    bool complete;
};

// Copies the bytes of the float, with at counted in floats and not in bytes.
void putFloat(VmString* s, int32_t at, float v) { std::memcpy(s->chars + size_t(at) * 4, &v, 4); }

// The sampling of one procedure into its capture string: count = length / 8,
// step = (maximum - minimum) / (count - 1).
struct Sampler {
    VmString* target;
    int32_t count;
    float min, step;
};
bool iccSamplerSetup(VmString* target, const CieRange& range, Sampler* out) {
    // At least 16 bytes means at least two samples, which keeps the divisor count - 1 below from
    // being zero.
    if (!target || target->h.length < 16 || target->h.length % 8 != 0 || target->h.length / 8 > INT32_MAX) return false;
    out->target = target;
    out->count = int32_t(target->h.length / 8);
    out->min = range.min;
    // For the range 0 to 1 and 19 samples the step is 1/18, so sample 0 falls on the minimum and
    // sample 18 on the maximum.
    out->step = (range.max - range.min) / float(out->count - 1);
    return true;
}

// Runs once per procedure call: it stores the awaited result, writes the next position, pushes
// that position as a real and returns the procedure for the interpreter to run. Afterwards the
// interpreter enters the step again with state 1. Samples of a null procedure need no call and are
// filled within the loop.
VmValue iccCaptureStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    auto* f = vmFrameDataAs<CaptureFrame>(frame);
    for (;;) {
        if (f->proc >= f->procCount) {
            f->complete = true;
            return 0;
        }
        const SampledProc& p = f->procs[f->proc];
        Sampler sm;
        // The string is looked up again by key on every round, so no pointer into it is kept while
        // a procedure runs. A string that is gone or has another length ends the capture.
        if (!iccSamplerSetup(captureString(ctx, f->capture, p.key), p.range, &sm) || sm.count != p.count)
            return VmValue(E_VMerror);
        VmString* target = sm.target;
        if (f->state == 1) {
            // The result of the procedure for sample k.
            if (vmStackCount(ctx) <= f->depth) return VmValue(E_stackunderflow);
            float v;
            if (!vmIsNumber(vmArg(ctx, 0)) || !objGetFloat(vmArg(ctx, 0), &v)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            putFloat(target, p.count + f->k, v);
            ++f->k;
            f->state = 0;
        }
        // Tested after a result is stored, so the last sample of one procedure leads straight on
        // to sample 0 of the next.
        if (f->k >= p.count) {
            ++f->proc;
            f->k = 0;
            continue;
        }
        const float x = sm.min + float(f->k) * sm.step;
        putFloat(target, f->k, x);
        // Without a procedure the decoding is the identity, so the position is stored as its own
        // result.
        if (p.proc == VM_NULL || !p.proc) {
            putFloat(target, p.count + f->k, x);
            ++f->k;
            continue;
        }
        VmReal* real = vmNewReal(ctx, x);
        if (!real) return VmValue(E_VMerror);
        // Taken before the push, so that the argument itself does not count as part of the earlier
        // stack.
        f->depth = vmStackCount(ctx);
        if (int e = vmPush(ctx, vmVal(real))) {
            // A failed push has not taken over the reference, so it is given back here.
            objRelease(ctx, vmVal(real));
            return VmValue(e);
        }
        f->state = 1;
        return p.proc;
    }
}

// Cleanup: a complete capture goes into the cache under the digest.
int iccCaptureStore(VmFrame* frame, int code) {
    auto* f = vmFrameDataAs<CaptureFrame>(frame);
    VmContext* ctx = frame->ctx;
    // A restore may not take the dictionaries the capture fills.
    if (code == 2)
        return (!f->capture || vmPredatesSave(ctx, vmVal(f->capture))) && (!f->cache || vmPredatesSave(ctx, vmVal(f->cache)))
                   ? 1
                   : 0;
    if (f->capture) {
        if (f->complete && f->cache && code == 0) {
            // On success the cache takes over the frame's reference to the capture, so it is
            // released only when the put fails.
            if (dictPutRaw(ctx, f->cache, f->digest, vmVal(f->capture)) != 0) objRelease(ctx, vmVal(f->capture));
        } else {
            objRelease(ctx, vmVal(f->capture));
        }
        f->capture = nullptr;
    }
    if (f->cache) objRelease(ctx, vmVal(f->cache));
    f->cache = nullptr;
    if (f->space) objRelease(ctx, vmVal(f->space));
    f->space = nullptr;
    return 1;
}

// One zero-filled sample string under key: the first stage's count, or that
// times the later-stage factor. 0 or VMerror.
int iccCaptureString(VmContext* ctx, VmDict* d, const char* key, bool later, const IccCieOptions* o) {
    const int64_t count = later ? int64_t(o->firstSamples) * o->laterFactor : o->firstSamples;
    VmString* s = vmNewString(ctx, count * 8, 0);
    if (!s) return E_VMerror;
    std::memset(s->chars, 0, size_t(count) * 8);
    // The dictionary takes over the new string's reference when the put succeeds; on failure it is
    // still held here and must be released.
    if (dictPutRaw(ctx, d, keyName(ctx, key), vmVal(s)) != 0) {
        objRelease(ctx, vmVal(s));
        return E_VMerror;
    }
    return 0;
}

// The capture dictionary with zero-filled strings for every procedure.
VmDict* iccCaptureDict(VmContext* ctx, const IccCieOptions* o, const SampledProc* procs, int n) {
    VmDict* d = vmNewDict(ctx, kCaptureCapacity, 0);
    if (!d) return nullptr;
    for (int i = 0; i < n; ++i)
        if (iccCaptureString(ctx, d, procs[i].key, procs[i].count != o->firstSamples, o) != 0) {
            objRelease(ctx, vmVal(d));
            return nullptr;
        }
    return d;
}

// --- The generator step ----------------------------------------------------------------------

struct GenFrame {
    IccCieRequest* request;
    VmDict* cache;  // counted
    VmValue digest;
    CieSpace* space;  // counted
    int32_t state;
};

// Follows the same protocol as iccCaptureStore: code 2 only asks whether the cache predates the
// save, and other codes release the two counted references.
int genRelease(VmFrame* frame, int code) {
    auto* g = vmFrameDataAs<GenFrame>(frame);
    if (code == 2) return !g->cache || vmPredatesSave(frame->ctx, vmVal(g->cache)) ? 1 : 0;
    if (g->cache) objRelease(frame->ctx, vmVal(g->cache));
    g->cache = nullptr;
    if (g->space) objRelease(frame->ctx, vmVal(g->space));
    g->space = nullptr;
    return 1;
}

// Hashes the space object and makes a name of the 16 raw digest bytes, which are not text. Spaces
// that hash alike therefore share one cache entry.
VmValue digestOf(VmContext* ctx, VmValue space) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5AddObject(ctx, &md5, space);
    uint8_t digest[16];
    distMd5FinishDigest(&md5, digest);
    return nameIntern(ctx, digest, sizeof digest);
}

// Atomic, so that two contexts on different threads cannot draw the same number.
std::atomic<uint32_t> gGeneration{0};

// A name no other generation running now uses: the process and context,
// then a count of generations.
void tempName(VmContext* ctx, char* out, size_t size) {
    const char* device = fsHasRamDevice(ctx) ? "%ram%" : "%temp%";
    std::snprintf(out, size, "%sICC_PROFILE_FROM_CIE_%lx%llx_%x", device, static_cast<unsigned long>(getpid()),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ctx)), unsigned(gGeneration.fetch_add(1)));
}

// Writes the bytes to the temporary file and reads them back.
int throughFile(VmContext* ctx, const uint8_t* bytes, int32_t size, uint8_t** back) {
    *back = nullptr;
    char name[128];
    tempName(ctx, name, sizeof name);
    const VmValue f = fsOpenFile(ctx, name, FM_READ | FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
    if (!f) return E_VMerror;
    if (vmIsCode(f)) return int(f);
    VmFile* file = vmFileOf(f);
    int e = fileWriteBytes(ctx, f, bytes, size);
    // The buffered bytes must reach the file before the position goes back to the start, or the
    // read below could miss them.
    if (!e) e = fileFlushBuffer(ctx, file);
    if (!e) e = fileRewind(ctx, file);
    if (!e) {
        *back = static_cast<uint8_t*>(memAlloc(ctx, size_t(size)));
        if (!*back) e = E_VMerror;
    }
    if (!e && fileReadBytes(ctx, f, *back, size) != 0) e = E_ioerror;
    fileClose(ctx, file, 0);
    objRelease(ctx, f);
    fsDeleteFile(ctx, name);
    if (e) {
        memFree(ctx, *back);
        *back = nullptr;
    }
    return e;
}

// Answers 1 only if the digest has a capture dictionary that also holds an integer index;
// otherwise *index is left untouched.
int outputIndexOf(VmContext* ctx, VmDict* cache, VmValue digest, int32_t* index) {
    const VmValue capture = dictGet(ctx, cache, digest);
    if (!vmIsType(capture, VT_DICT)) return 0;
    const VmValue v = dictGet(ctx, vmDictOf(capture), keyName(ctx, kOutputIndexKey));
    if (!vmIsInt(v)) return 0;
    *index = vmIntOf(v);
    return 1;
}

// The digest of the request's space into g->digest; 10 when the cache holds
// it with an output index, 2 with the capture frame pushed, or an error.
int iccDigestLookup(VmContext* ctx, GenFrame* g, const IccCieOptions* o) {
    g->digest = digestOf(ctx, g->request->space);
    // The digest is set back to null so that the frame does not keep an error code as if it were a
    // name.
    if (vmIsCode(g->digest)) {
        g->digest = VM_NULL;
        return E_VMerror;
    }
    int32_t index;
    // An entry without an output index counts as not cached.
    if (outputIndexOf(ctx, g->cache, g->digest, &index)) return 10;
    VmFrame* cf = vmPushFrameValue(ctx, iccCaptureStep, iccCaptureStore, 0, nameFromCString(ctx, "@cie2icc_capture_cie"),
                                   sizeof(CaptureFrame));
    if (vmFrameFailed(cf)) return vmFrameCode(cf);
    auto* c = vmFrameDataAs<CaptureFrame>(cf);
    // Cleared before anything else can fail, because the cleanup reads these pointers and must
    // find null for whatever has not been set.
    std::memset(c, 0, sizeof *c);
    c->procCount = procList(g->space, o, c->procs);
    c->capture = iccCaptureDict(ctx, o, c->procs, c->procCount);
    if (!c->capture) return E_VMerror;
    c->cache = g->cache;
    // The capture frame takes references of its own, since it releases them separately from the
    // generator frame.
    objAddRef(vmVal(c->cache));
    c->space = g->space;
    objAddRef(vmVal(c->space));
    c->digest = g->digest;
    return 2;
}

// Runs twice for a space that is not cached: the first run pushes the capture frame above this
// one, and the second, after that frame has ended, finds the samples in the cache and builds,
// registers and records the profile. A cached index or an unsupported family ends the work in the
// first run.
VmValue iccFromCieStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    auto* g = vmFrameDataAs<GenFrame>(frame);
    IccCieRequest* r = g->request;
    const IccCieOptions* o = &kIccCieOptions;
    if (g->state == 0) {
        // Moved on before the capture is pushed, so that the next entry goes to the building part.
        g->state = 1;
        // DEF and DEFG spaces take no generated profile (their tables would be left out).
        if (g->space->family != FAM_CIEA && g->space->family != FAM_CIEABC) return 0;
        const int e = iccDigestLookup(ctx, g, o);
        if (e == 10) {
            int32_t index;
            if (outputIndexOf(ctx, g->cache, g->digest, &index)) r->outputIndex = index;
            return 0;
        }
        return e == 2 ? VmValue(VM_PUSHED) : VmValue(e);
    }
    if (g->state != 1) return 0;
    g->state = 2;
    // The capture frame hands its samples over through the cache and not through a pointer. If no
    // dictionary is found there, the step ends and outputIndex stays negative.
    const VmValue cv = dictGet(ctx, g->cache, g->digest);
    if (!vmIsType(cv, VT_DICT)) return 0;
    VmDict* capture = vmDictOf(cv);
    IccCurve abc[3], lmn[3];
    const char* const abcKeys[3] = {"A", "B", "C"};
    const char* const lmnKeys[3] = {"L", "M", "N"};
    for (int i = 0; i < 3; ++i) {
        // All six keys are fetched for both families; a key without a string gives an identity
        // curve.
        abc[i] = iccCurveFetch(ctx, capture, abcKeys[i], o);
        lmn[i] = iccCurveFetch(ctx, capture, lmnKeys[i], o);
    }
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (int e = iccBuildCieProfile(ctx, o, g->space, g->space->family, abc, lmn, &bytes, &size)) return VmValue(e);
    uint8_t* back = nullptr;
    int e = throughFile(ctx, bytes, size, &back);
    // The built copy is no longer needed whether the file step worked or not, as only the bytes
    // read back go to the device.
    memFree(ctx, bytes);
    if (e) return VmValue(e);
    // The device gets the negative start value in the index field and puts its answer in the same
    // field; the last field is the number of input components.
    iccProfileData data{back, size, r->outputIndex, g->space->family == FAM_CIEA ? 1 : 3};
    e = devControl(ctx, 0x10602, &data, sizeof data);
    memFree(ctx, back);
    // A device that does not handle the control is no error: the index stays negative and the
    // operator carries on.
    if (e && e != VM_NOTHANDLED) return VmValue(e);
    if (e == 0 && data.index >= 1) {
        r->outputIndex = data.index;
        // Recording the index in the capture dictionary is what makes later lookups of this digest
        // answer 10; without it the space would be sampled again.
        if (dictPutRaw(ctx, capture, keyName(ctx, kOutputIndexKey), vmInt(data.index))) return VmValue(E_VMerror);
    }
    return 0;
}

// --- Numbers and the writer -----------------------------------------------------------------

struct Writer {
    VmContext* ctx;
    uint8_t* data;
    size_t size, capacity;
    bool failed;
};

void put(Writer* w, const void* bytes, size_t n) {
    if (w->failed) return;
    // Capacity starts at 1024 and doubles until the bytes fit: with 1000 bytes held and 128 to
    // add, it goes to 2048. If growing fails, the old block stays in data for the caller to free.
    if (w->size + n > w->capacity) {
        size_t cap = w->capacity ? w->capacity : 1024;
        while (cap < w->size + n) cap *= 2;
        void* grown = memRealloc(w->ctx, w->data, cap);
        if (!grown) {
            w->failed = true;
            return;
        }
        w->data = static_cast<uint8_t*>(grown);
        w->capacity = cap;
    }
    std::memcpy(w->data + w->size, bytes, n);
    w->size += n;
}

void iccWriteU32(Writer* w, uint32_t v) {
    // ICC numbers are big-endian, so the bytes are taken out by shifts, independent of the
    // machine's own order.
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put(w, b, 4);
}
void iccWriteU16(Writer* w, uint32_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    put(w, b, 2);
}
void putU8(Writer* w, uint32_t v) {
    const uint8_t b = uint8_t(v);
    put(w, &b, 1);
}
void putZeros(Writer* w, size_t n) {
    static const uint8_t zeros[128] = {};
    while (n) {
        const size_t k = n < sizeof zeros ? n : sizeof zeros;
        put(w, zeros, k);
        n -= k;
    }
}
// Packs four characters so that iccWriteU32 puts them out in reading order: "XYZ " becomes
// 0x58595A20.
uint32_t sig(const char* s) { return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]); }

// s15Fixed16Number of v + 2^-17 (numbers from documents are held in range).
uint32_t s15Fixed16(float v) {
    double x = double(v) + 1.0 / 131072.0;
    if (!(x == x)) x = 0;
    if (x > 32767.99) x = 32767.99;
    if (x < -32768) x = -32768;
    return uint32_t(int32_t(std::floor(x * 65536.0)));
}

// Rounds down, unlike s15Fixed16: a gamma of 2.2 gives 563.2 and so 563, or 0x0233. The negated
// comparison also sends not-a-number to 0.
uint32_t u8Fixed8(float v) {
    double x = v;
    if (!(x > 0)) x = 0;
    if (x > 255.99) x = 255.99;
    return uint32_t(std::floor(x * 256.0));
}

// round(v x scale), half away from zero, v held within [0, 1].
uint32_t sample(float v, uint32_t scale) {
    double x = v;
    if (!(x > 0)) x = 0;
    if (x > 1) x = 1;
    return uint32_t(std::floor(x * scale + 0.5));
}

// Writes 4 + 4 + 3 x 4 = 20 bytes, the size tagSet states for each XYZ tag.
void iccWriteXYZ(Writer* w, const float* v) {
    iccWriteU32(w, sig("XYZ "));
    iccWriteU32(w, 0);
    for (int i = 0; i < 3; ++i) iccWriteU32(w, s15Fixed16(v[i]));
}

// size is the length without padding; a size of 0 keeps the tag out of the profile altogether.
struct Tag {
    uint32_t signature;
    uint32_t size;
};

// Gathers what the size functions and the writing functions share. Both sides must decide from the
// same fields, since tag offsets are fixed before any tag data is written. The pointers are
// borrowed for the time of one build.
struct Profile {
    const IccCieOptions* o;
    const CieSpace* s;
    int32_t family;  // OrigTag
    // The low five bits are the number of inputs: 163 & 0x1F = 3 and 129 & 0x1F = 1.
    int32_t tag;     // 163, or 129 for the one-input table
    bool lut;
    float colorant[9];
    float adapt[9];
    const IccCurve* abc;
    const IccCurve* lmn;
};

const char* familyText(int32_t f) {
    switch (f) {
    case FAM_CIEA: return "CIEBasedA";
    case FAM_CIEABC: return "CIEBasedABC";
    case FAM_CIEDEF: return "CIEBasedDEF";
    case FAM_CIEDEFG: return "CIEBasedDEFG";
    default: return "";
    }
}

void description(const Profile& p, char* out, size_t size) {
    std::snprintf(out, size, "PostScript %s CSA Profile", familyText(p.family));
}

// All three components must stand clear of zero by about the tolerance; a black point with even
// one component near zero gets no tag.
bool hasBlackPoint(const Profile& p) {
    const float t = p.o->tolerance - kTiny;
    return std::fabs(p.s->black[0]) > t && std::fabs(p.s->black[1]) > t && std::fabs(p.s->black[2]) > t;
}

int32_t ipow(int32_t g, int n) {
    int32_t r = 1;
    for (int i = 0; i < n; ++i) r *= g;
    return r;
}

// The conditions must match those of writeCurve. A one-entry curve takes 4 + 4 + 4 + 2 = 14 bytes;
// a sampled one of 19 entries takes 12 + 38 = 50.
uint32_t trcSize(const Profile& p, int i) {
    if (p.lut) return 14;
    const IccCurve& c = p.abc[i];
    if (c.identity || c.gammaFits || !c.x) return 14;
    return 12 + 2 * uint32_t(c.count);
}

// Must agree with iccWriteA2B0. The 16-bit form has 52 bytes before its tables, 4 per input table,
// 6 per grid point and 12 for the output tables: three inputs with a grid of 19 give 12 + 6 x 6859
// + 64 = 41230. The 8-bit form has 48 bytes, 256 per table and 3 per grid point.
uint32_t a2b0Size(const Profile& p) {
    const int in = p.tag & 0x1F;
    const int32_t g = p.o->firstSamples;
    if (p.o->table16) return uint32_t(4 * in + 6 * ipow(g, in) + 64);
    return uint32_t(3 * ipow(g, in) + 256 * in + 816);
}

// Fills in at most eleven tags, in the order in which their data will be written. iccChooseTags
// must have run before, because p.lut decides on the A2B0 tag and on the curve sizes.
int tagSet(const Profile& p, Tag* tags) {
    char text[64];
    description(p, text, sizeof text);
    int n = 0;
    // The 91 bytes are the fixed fields of writeTag's "desc" branch and the closing zero of the
    // text. "PostScript CIEBasedABC CSA Profile" has 34 characters, which gives 125.
    tags[n++] = {sig("desc"), uint32_t(std::strlen(text) + 91)};
    tags[n++] = {sig("cprt"), uint32_t(8 + sizeof kCopyright)};
    tags[n++] = {sig("rXYZ"), 20};
    tags[n++] = {sig("gXYZ"), 20};
    tags[n++] = {sig("bXYZ"), 20};
    tags[n++] = {sig("rTRC"), trcSize(p, 0)};
    tags[n++] = {sig("gTRC"), trcSize(p, 1)};
    tags[n++] = {sig("bTRC"), trcSize(p, 2)};
    if (p.lut) tags[n++] = {sig("A2B0"), a2b0Size(p)};
    tags[n++] = {sig("wtpt"), 20};
    tags[n++] = {sig("bkpt"), hasBlackPoint(p) ? 20u : 0u};
    return n;
}

// The local date and time, 16 bits each field.
void iccWriteDate(Writer* w) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // struct tm counts years from 1900 and months from 0, while the profile wants the full year
    // and months from 1.
    iccWriteU16(w, uint32_t(t.tm_year + 1900));
    iccWriteU16(w, uint32_t(t.tm_mon + 1));
    iccWriteU16(w, uint32_t(t.tm_mday));
    iccWriteU16(w, uint32_t(t.tm_hour));
    iccWriteU16(w, uint32_t(t.tm_min));
    iccWriteU16(w, uint32_t(t.tm_sec));
}

// Must write exactly 128 bytes, as iccWriteProfile counts on that length and readers find the
// header fields by fixed position.
void iccWriteHeader(Writer* w, const Profile& p, uint32_t total) {
    iccWriteU32(w, total);
    iccWriteU32(w, 0);
    iccWriteU32(w, 0x02100000);
    iccWriteU32(w, sig("scnr"));
    const int n = p.tag & 0x1F;
    iccWriteU32(w, sig(n == 1 ? "GRAY" : n == 3 ? "RGB " : "CMYK"));
    iccWriteU32(w, sig("XYZ "));
    iccWriteDate(w);
    iccWriteU32(w, sig("acsp"));
    iccWriteU32(w, 0);
    iccWriteU32(w, 0);
    iccWriteU32(w, sig("none"));
    iccWriteU32(w, 0);
    putZeros(w, 8);
    iccWriteU32(w, 0);
    for (float v : kD50) iccWriteU32(w, s15Fixed16(v));
    iccWriteU32(w, sig("TULN"));
    putZeros(w, 44);
}

void writeCurve(Writer* w, const Profile& p, int i) {
    iccWriteU32(w, sig("curv"));
    iccWriteU32(w, 0);
    const IccCurve& c = p.abc[i];
    if (p.lut || c.identity || !c.x) {
        iccWriteU32(w, 1);
        // One entry of 0x0100 is a gamma of 1.0 in 8.8 fixed point. With a lookup table the curves
        // are still written, but only as this straight line.
        iccWriteU16(w, 0x0100);
    } else if (c.gammaFits) {
        iccWriteU32(w, 1);
        iccWriteU16(w, u8Fixed8(c.gamma));
    } else {
        iccWriteU32(w, uint32_t(c.count));
        for (int32_t k = 0; k < c.count; ++k) iccWriteU16(w, sample(c.y[k], 65535));
    }
}

// The XYZ of a grid point: adapted to D50, held in [0, 2] and halved.
void iccWritePcsXYZ(const Profile& p, const float* xyz, float* out) {
    float a[3];
    cieMatrixApply(a, p.adapt, xyz);
    for (int i = 0; i < 3; ++i) {
        float v = a[i];
        if (!(v > 0)) v = 0;
        // Halving maps the range 0 to 2 onto the 0 to 1 that sample takes. An XYZ value of 1.0
        // becomes 0.5 and is written as 32768, the ICC 16-bit code for 1.0.
        if (v > 2) v = 2;
        out[i] = v / 2;
    }
}

// Straight-line tables for the inputs and outputs, so that the grid alone does the conversion. Two
// end points are enough in the 16-bit form, while the 8-bit form has a fixed 256 entries.
void iccWriteLutTables(Writer* w, int channels, bool wide) {
    for (int c = 0; c < channels; ++c) {
        if (wide) {
            iccWriteU16(w, 0x0000);
            iccWriteU16(w, 0xFFFF);
        } else {
            for (uint32_t v = 0; v < 256; ++v) putU8(w, v);
        }
    }
}

float clampTo(float v, const CieRange& r) {
    // Written as a negated comparison so that not-a-number also yields the minimum.
    if (!(v >= r.min)) return r.min;
    return v > r.max ? r.max : v;
}

// Takes values that have already been through the first decode stage and carries them through
// MatrixABC, the L, M, N curves and MatrixLMN to the connection space. The clamp to RangeLMN keeps
// each lookup within the positions that were sampled.
void iccWriteClutPoint(Writer* w, const Profile& p, const float* abc) {
    float lmnIn[3], lmnOut[3], xyz[3], out[3];
    cieMatrixApply(lmnIn, p.s->matrixABC, abc);
    for (int i = 0; i < 3; ++i) lmnOut[i] = iccCurveEval(&p.lmn[i], clampTo(lmnIn[i], p.s->rangeLMN[i]));
    cieMatrixApply(xyz, p.s->matrixLMN, lmnOut);
    iccWritePcsXYZ(p, xyz, out);
    for (float v : out) {
        if (p.o->table16)
            iccWriteU16(w, sample(v, 65535));
        else
            putU8(w, sample(v, 255));
    }
}

// The table's grid: the results of the first-stage curves (the last input
// fastest), one-dimensional for one input.
void iccWriteClut3(Writer* w, const Profile& p) {
    const int in = p.tag & 0x1F;
    const int32_t g = p.o->firstSamples;
    // The grid has firstSamples points per axis, the same number as the first-stage samples, so
    // grid point k is simply sample k and needs no interpolation. A component without samples uses
    // its evenly spaced position in RangeABC as the result.
    auto at = [&](int component, int k) {
        const IccCurve& c = p.abc[component];
        if (c.x && k < c.count) return c.y[k];
        const CieRange& r = p.s->rangeABC[component];
        return r.min + (r.max - r.min) * float(k) / float(g - 1);
    };
    if (in == 1) {
        for (int32_t a = 0; a < g; ++a) {
            const float v[3] = {at(0, a), 0, 0};
            iccWriteClutPoint(w, p, v);
        }
    } else {
        for (int32_t a = 0; a < g; ++a)
            for (int32_t b = 0; b < g; ++b)
                for (int32_t c = 0; c < g; ++c) {
                    const float v[3] = {at(0, a), at(1, b), at(2, c)};
                    iccWriteClutPoint(w, p, v);
                }
    }
}

void iccWriteA2B0(Writer* w, const Profile& p) {
    const int in = p.tag & 0x1F;
    const int32_t g = p.o->firstSamples;
    const bool wide = p.o->table16 != 0;
    iccWriteU32(w, sig(wide ? "mft2" : "mft1"));
    iccWriteU32(w, 0);
    putU8(w, uint32_t(in));
    putU8(w, 3);
    // The grid size is a single byte, one reason why iccBuildCieProfile limits firstSamples to
    // 255.
    putU8(w, uint32_t(g));
    putU8(w, 0);
    for (float v : kIdentity) iccWriteU32(w, s15Fixed16(v));
    if (wide) {
        // The entry counts of the input and output tables, a field that only the 16-bit form has;
        // they must match the two entries iccWriteLutTables writes.
        iccWriteU16(w, 2);
        iccWriteU16(w, 2);
    }
    iccWriteLutTables(w, in, wide);
    iccWriteClut3(w, p);
    iccWriteLutTables(w, 3, wide);
}

// Each branch must write exactly the number of bytes tagSet gave for the signature;
// iccWriteProfile checks this and fails the profile on a difference.
void writeTag(Writer* w, const Profile& p, uint32_t signature) {
    if (signature == sig("desc")) {
        char text[64];
        description(p, text, sizeof text);
        const size_t n = std::strlen(text);
        iccWriteU32(w, sig("desc"));
        iccWriteU32(w, 0);
        iccWriteU32(w, uint32_t(n + 1));
        // The length written before the text and the text itself both include the closing zero.
        put(w, text, n + 1);
        iccWriteU32(w, 0);
        iccWriteU32(w, 0);
        iccWriteU16(w, 0);
        putU8(w, 0);
        putZeros(w, 67);
    } else if (signature == sig("cprt")) {
        iccWriteU32(w, sig("text"));
        iccWriteU32(w, 0);
        put(w, kCopyright, sizeof kCopyright);
    } else if (signature == sig("rXYZ") || signature == sig("gXYZ") || signature == sig("bXYZ")) {
        const int i = signature == sig("rXYZ") ? 0 : signature == sig("gXYZ") ? 1 : 2;
        // Row i of the combined matrix is what input i alone contributes to X, Y and Z, so it
        // serves directly as the colorant.
        iccWriteXYZ(w, p.colorant + 3 * i);
    } else if (signature == sig("rTRC") || signature == sig("gTRC") || signature == sig("bTRC")) {
        writeCurve(w, p, signature == sig("rTRC") ? 0 : signature == sig("gTRC") ? 1 : 2);
    } else if (signature == sig("A2B0")) {
        iccWriteA2B0(w, p);
    } else if (signature == sig("wtpt")) {
        iccWriteXYZ(w, p.s->white);
    } else if (signature == sig("bkpt")) {
        iccWriteXYZ(w, p.s->black);
    }
}

// Whether (a, b, c) of the A, B, C results mapped by MatrixABC lie within RangeLMN.
bool lmnInRange(const Profile& p) {
    const float t = p.o->tolerance - kTiny;
    for (int i = 0; i < 3; ++i)
        if (!p.abc[i].x) return false;
    const IccCurve *a = &p.abc[0], *b = &p.abc[1], *c = &p.abc[2];
    for (int32_t i = 0; i < a->count; ++i)
        for (int32_t j = 0; j < b->count; ++j)
            for (int32_t k = 0; k < c->count; ++k) {
                const float v[3] = {a->y[i], b->y[j], c->y[k]};
                float o[3];
                cieMatrixApply(o, p.s->matrixABC, v);
                for (int m = 0; m < 3; ++m)
                    if (!(o[m] >= p.s->rangeLMN[m].min - t && o[m] <= p.s->rangeLMN[m].max + t)) return false;
            }
    return true;
}

// The matrix/TRC set when it is exact enough, else the lookup table.
void iccChooseTags(Profile& p) {
    // The table is set as the choice first, with identity colorants, so that every early return
    // below leaves a complete and usable decision.
    p.lut = true;
    std::memcpy(p.colorant, kIdentity, sizeof kIdentity);
    if (p.tag != FAM_CIEABC) return;
    // A matrix/curve profile has one curve per input and then one matrix, so nothing but an
    // identity may stand between MatrixABC and MatrixLMN.
    if (!lmnInRange(p) || !p.lmn[0].identity || !p.lmn[1].identity || !p.lmn[2].identity) return;
    for (int i = 0; i < 3; ++i) {
        const IccCurve& c = p.abc[i];
        if (!c.x) continue;
        // Curve entries can hold only 0 to 1, so results outside that would be cut off by sample.
        for (int32_t k = 0; k < c.count; ++k)
            if (!(c.y[k] > -kTiny && c.y[k] < 1 + kTiny)) return;
    }
    float m[9], full[9];
    // Joins the stages in the order they apply: MatrixABC, then MatrixLMN, then the adaptation to
    // D50.
    iccMatrixProduct(p.s->matrixLMN, p.s->matrixABC, m);
    iccMatrixProduct(p.adapt, m, full);
    for (float v : full)
        if (!(v > -kTiny && v < 2 + kTiny)) return;
    std::memcpy(p.colorant, full, sizeof full);
    p.lut = false;
}

}  // namespace

// --- Interfaces -------------------------------------------------------------------------------

void iccCurveAnalyse(const IccCieOptions* o, IccCurve* c) {
    c->identity = false;
    c->gammaFits = false;
    c->gamma = 1;
    if (!c->x || c->count < 1) {
        c->identity = true;
        c->gammaFits = true;
        return;
    }
    const float t = o->tolerance - kTiny;
    bool identity = true;
    for (int32_t i = 0; i < c->count && identity; ++i) identity = std::fabs(c->x[i] - c->y[i]) <= t;
    if (identity) {
        c->identity = true;
        c->gammaFits = true;
        return;
    }
    int used = 0;
    float gamma = 0;
    // Each usable sample gives an exponent log(y) / log(x), and all must agree with the first one
    // found, counted from the top, within the tolerance. For y = x squared, the sample x = 17/18,
    // y = 289/324 gives 2, and so do the others.
    for (int32_t i = c->count - 1; i >= 0; --i) {
        const float x = c->x[i], y = c->y[i];
        // The logarithm has no finite value at 0, and log(1) = 0 would be a zero divisor, so these
        // points say nothing about the exponent.
        if (std::fabs(x) < kTiny || std::fabs(y) < kTiny || std::fabs(x - 1) < kTiny) continue;
        // A gamma curve has no negative positions or results.
        if (!(x > 0 && y > 0)) return;
        const float g = float(std::log(double(y)) / std::log(double(x)));
        if (!std::isfinite(g)) return;
        if (used == 0) gamma = g;
        else if (std::fabs(g - gamma) > t) return;
        ++used;
    }
    if (used > 0 && gamma > 0) {
        c->gamma = gamma;
        c->gammaFits = true;
    }
}

// Relies on the flags set by iccCurveAnalyse and on ascending positions. Outside the sampled range
// the first or last segment is extended in a straight line, so a caller that wants a limit must
// clamp x beforehand.
float iccCurveEval(const IccCurve* c, float x) {
    if (c->identity || !c->x) return x;
    // Zero and negative inputs give 0 directly, because pow of a negative base with a fractional
    // exponent is not a number.
    if (c->gammaFits) return std::fabs(x) < kTiny || x < 0 ? 0 : float(std::pow(double(x), double(c->gamma)));
    if (c->count == 1) return c->y[0];
    int32_t lo = 0, hi = c->count - 1;
    // Narrows down to the two neighbours of x. With positions 0, 0.5, 1 and results 0, 0.2, 1, x =
    // 0.75 ends between 0.5 and 1 and gives 0.2 + 0.8 x 0.25 / 0.5 = 0.6.
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (x < c->x[mid]) hi = mid;
        else lo = mid;
    }
    const float x0 = c->x[lo], x1 = c->x[hi];
    // Equal positions occur when the range has no width; the lower result is taken to avoid
    // dividing by zero.
    if (!(x1 != x0)) return c->y[lo];
    return c->y[lo] + (c->y[hi] - c->y[lo]) * (x - x0) / (x1 - x0);
}

void iccMatrixProduct(const float* a, const float* b, float* out) {
    // PostScript order: element [i * 3 + j] takes input i to output j.
    float r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = b[i * 3 + 0] * a[0 * 3 + j] + b[i * 3 + 1] * a[1 * 3 + j] + b[i * 3 + 2] * a[2 * 3 + j];
    // Computed in a local array first, so out may be the same array as a or b.
    std::memcpy(out, r, sizeof r);
}

void iccBradfordToD50(const float* white, float tolerance, float* out) {
    bool d50 = true;
    // Each component must match on its own. The shortcut gives an exact identity, free of the
    // rounding the full computation would bring.
    for (int i = 0; i < 3; ++i) d50 = d50 && std::fabs(white[i] - kD50[i]) <= tolerance - kTiny;
    if (d50) {
        std::memcpy(out, kIdentity, sizeof kIdentity);
        return;
    }
    // Rows of the Bradford matrix (XYZ to cone responses) and of its inverse.
    static const double B[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
    double inv[3][3];
    const double det = B[0][0] * (B[1][1] * B[2][2] - B[1][2] * B[2][1]) - B[0][1] * (B[1][0] * B[2][2] - B[1][2] * B[2][0]) +
                       B[0][2] * (B[1][0] * B[2][1] - B[1][1] * B[2][0]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Cofactors with cyclic indices already carry the right sign, so no alternating factor
            // is needed; i and j trade places because the inverse uses the transposed cofactors.
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            inv[i][j] = (B[r0][c0] * B[r1][c1] - B[r0][c1] * B[r1][c0]) / det;
        }
    double scale[3];
    for (int i = 0; i < 3; ++i) {
        double d = 0, w = 0;
        for (int k = 0; k < 3; ++k) {
            d += B[i][k] * kD50[k];
            w += B[i][k] * white[k];
        }
        // Scales each cone response of the source white to that of D50, so the white itself lands
        // on D50. A zero or non-finite response cannot be divided by and is left unscaled.
        scale[i] = w != 0 && std::isfinite(w) ? d / w : 1;
    }
    // M = inv x diag(scale) x B, in column-vector terms; out holds its transpose.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double v = 0;
            for (int k = 0; k < 3; ++k) v += inv[r][k] * scale[k] * B[k][c];
            out[c * 3 + r] = float(v);
        }
}

// Fills in out only after the space has proved to have a CIE record, so an error leaves it as it
// was.
int iccAdaptToD50(VmContext* ctx, const IccCieOptions* options, VmValue space, int32_t family, IccAdaptation* out) {
    const VmValue dict = colourGetCIEDict(ctx, space, family);
    if (vmIsCode(dict) && dict != 0) return int(dict);
    const CieSpace* s = cieSpaceOf(dict);
    if (!s) return E_typecheck;
    std::memcpy(out->d50, kD50, sizeof kD50);
    iccBradfordToD50(s->white, options->tolerance, out->matrix);
    out->space = s;
    out->options = *options;
    return 0;
}

// Sums the sizes of the set's tags, then writes the header, the count of
// non-empty tags, the tag table and each tag's data padded to 4 bytes.
bool iccWriteProfile(Writer* w, const Profile& p, const Tag* tags, int n) {
    int count = 0;
    // 128 bytes of header and 4 for the tag count; each tag present adds a 12-byte table entry.
    // Nine tags thus put the first data at 132 + 108 = 240.
    uint32_t total = 132;
    for (int i = 0; i < n; ++i)
        if (tags[i].size) {
            ++count;
            total += 12;
        }
    uint32_t offsets[12];
    for (int i = 0; i < n; ++i) {
        if (!tags[i].size) continue;
        offsets[i] = total;
        // Rounds up to the next multiple of 4: a tag of 125 bytes takes 128, so one that starts at
        // 240 is followed by the next at 368.
        total += (tags[i].size + 3) & ~3u;
    }
    iccWriteHeader(w, p, total);
    iccWriteU32(w, uint32_t(count));
    for (int i = 0; i < n; ++i)
        if (tags[i].size) {
            iccWriteU32(w, tags[i].signature);
            iccWriteU32(w, offsets[i]);
            iccWriteU32(w, tags[i].size);
        }
    for (int i = 0; i < n; ++i) {
        if (!tags[i].size) continue;
        const size_t start = w->size;
        writeTag(w, p, tags[i].signature);
        // The offsets are already in the tag table, so a tag of another length would shift all
        // that follow; it counts as a failure instead.
        if (!w->failed && w->size - start != tags[i].size) w->failed = true;
        putZeros(w, ((tags[i].size + 3) & ~3u) - tags[i].size);
    }
    return !w->failed && w->size == total;
}

int iccBuildCieProfile(VmContext* ctx, const IccCieOptions* o, const CieSpace* space, int32_t family,
                       const IccCurve* abc, const IccCurve* lmn, uint8_t** bytes, int32_t* size) {
    *bytes = nullptr;
    *size = 0;
    if (family != FAM_CIEA && family != FAM_CIEABC) return E_limitcheck;
    // Two samples are the least that give a step, since the code divides by firstSamples - 1.
    if (o->firstSamples < 2 || o->firstSamples > 255) return E_limitcheck;
    Profile p{};
    p.o = o;
    p.s = space;
    p.family = family;
    p.tag = family == FAM_CIEA ? FAM_CIEA : FAM_CIEABC;
    p.abc = abc;
    p.lmn = lmn;
    iccBradfordToD50(space->white, o->tolerance, p.adapt);
    // Needs p.adapt from the call above, and must itself come before tagSet, whose sizes depend on
    // the choice.
    iccChooseTags(p);
    Tag tags[12];
    const int n = tagSet(p, tags);
    Writer w{ctx, nullptr, 0, 0, false};
    if (!iccWriteProfile(&w, p, tags, n)) {
        // A failed writer may still hold a buffer; on success that same buffer passes to the
        // caller.
        memFree(ctx, w.data);
        return E_VMerror;
    }
    const uint32_t total = uint32_t(w.size);
    *bytes = w.data;
    *size = int32_t(total);
    return 0;
}

int iccFromCieStart(VmContext* ctx, IccCieRequest* r) {
    // Without output channels or a place for the cache nothing is pushed, and outputIndex keeps
    // the value the caller gave it.
    if (r->outputChannels <= 0 || !r->cache) return 0;
    const VmValue dict = colourGetCIEDict(ctx, r->space, r->family);
    if (vmIsCode(dict) && dict != 0) return int(dict);
    CieSpace* space = cieSpaceOf(dict);  // none for a space that is not CIE-based: typecheck
    if (!space) return E_typecheck;
    // The dictionary is made once and stays in the caller's slot for later spaces, even if pushing
    // the frame fails afterwards.
    if (!*r->cache) {
        *r->cache = vmNewDict(ctx, kCacheCapacity, 0);
        if (!*r->cache) return E_VMerror;
    }
    VmFrame* f = vmPushFrameNamed(ctx, iccFromCieStep, genRelease, 0, SN_setcolor, sizeof(GenFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* g = vmFrameDataAs<GenFrame>(f);
    // Cleared first, so that state starts at 0 and genRelease finds null in whatever is not yet
    // set.
    std::memset(g, 0, sizeof *g);
    g->request = r;
    g->cache = *r->cache;
    // The frame holds the cache and the space by references of its own, as procedures run before
    // it ends and might otherwise let either go.
    objAddRef(vmVal(g->cache));
    g->space = space;
    objAddRef(vmVal(space));
    g->digest = VM_NULL;  // made by the first step
    r->outputIndex = -2;
    return VM_PUSHED;
}
