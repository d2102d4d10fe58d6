// The capture of a CIE-based space's decode procedures: the request
// "dist_capture_cie" samples each procedure at evenly spaced points of its
// range (9 for the first stage, 18 for DecodeABC after a table and for
// DecodeLMN) in a pushed frame, and keeps inputs and outputs as 32-bit floats
// in a sample dictionary of the job, under the digest of the space array.
#include <cmath>
#include <cstring>

#include "colour.h"
#include "colourops.h"
#include "distcieprivate.h"
#include "distiller2.h"
#include "distshading.h"
#include "function.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Point counts of a sampled procedure. The sample string of a task is sized from them at 8 bytes a
// point, so 9 points take 72 bytes and 18 take 144.
constexpr int kFirstStage = 9;
constexpr int kSecondStage = 18;

// One decode procedure to sample: the letter its samples are filed under, its input range and its
// number of points. Tasks live on the stack while the request is checked and are then copied into
// the frame.
struct Task {
    char key;
    VmValue procedure;  // not counted: the space array keeps it; VM_NULL for none
    float min, max;
    int32_t count;
};

// State of one capture between calls of cieStep. distCaptureCie zeroes it before filling it in, so
// a null member means nothing is held. The frame owns one reference each to space, digest and the
// sample dictionary, and cieCleanup gives them back.
struct CieFrame {
    DistContent* content;
    VmValue space;   // counted: keeps the procedures alive
    VmValue digest;  // counted 16-byte string
    // The sample dictionary (counted) and the sampling of the current procedure. States: 0 set up
    // the next task, 1 a procedure set up, 2 push the next input, 3 take the result.
    ColourCaptureFrame capture;
    Task tasks[13];
    int32_t taskCount;
    // Index of the next task to set up. cieStep advances it as it takes a task, so during sampling
    // it is already one past the current one.
    int32_t task;
    // Set once cieCleanup has run its course, so that a second cleanup does not store the samples
    // again.
    int32_t stored;
};

// The i-th of n procedures under key, without a reference of its own. With n of 1, as for DecodeA,
// the entry is itself the procedure; otherwise it must be an array of exactly n. A missing entry,
// a wrong length or an element that is no heap object gives VM_NULL, which cieStep samples as the
// identity.
VmValue procAt(VmContext* ctx, VmDict* d, int key, int i, int n) {
    const VmValue v = dictGetSysName(ctx, d, key);
    if (n == 1) return vmIsHeap(v) ? v : VM_NULL;
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != n) return VM_NULL;
    const VmValue p = objArrayGet(vmArr(v), i);
    return vmIsHeap(p) ? p : VM_NULL;
}

// The i-th min and max pair of a range array, for example elements 2 and 3 for i = 1. The defaults
// 0 and 1 stay unless the array has exactly 2n elements and both numbers of the pair can be read,
// so a half-readable pair never mixes with a default.
void rangeAt(VmContext* ctx, VmDict* d, int key, int i, int n, float* min, float* max) {
    *min = 0;
    *max = 1;
    const VmValue v = dictGetSysName(ctx, d, key);
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != 2 * n) return;
    float a = 0, b = 1;
    if (objGetFloat(objArrayGet(vmArr(v), 2 * i), &a) && objGetFloat(objArrayGet(vmArr(v), 2 * i + 1), &b)) {
        *min = a;
        *max = b;
    }
}

// The sampling tasks of a family in the order of the capture: D to G, A to C, L to N.
int tasksOf(VmContext* ctx, VmDict* d, int32_t family, Task* out) {
    // Counts the tasks written to out, which must have room for the largest family: CIEBasedA
    // gives 4 tasks, ABC 6, DEF 9 and DEFG 10, against the 13 that callers reserve.
    int n = 0;
    auto add = [&](char key, int procKey, int rangeKey, int i, int of, int count) {
        Task& t = out[n++];
        t.key = key;
        t.procedure = procAt(ctx, d, procKey, i, of);
        rangeAt(ctx, d, rangeKey, i, of, &t.min, &t.max);
        t.count = count;
    };
    // For these two families DecodeABC works on what comes out of the table, so it counts as a
    // second stage and gets 18 points instead of 9.
    const bool table = family == FAM_CIEDEF || family == FAM_CIEDEFG;
    if (table) {
        const int k = family == FAM_CIEDEF ? 3 : 4;
        for (int i = 0; i < k; ++i)
            add(char('D' + i), k == 3 ? SN_DecodeDEF : SN_DecodeDEFG, k == 3 ? SN_RangeDEF : SN_RangeDEFG, i, k,
                kFirstStage);
    }
    // CIEBasedA has a single first-stage procedure, filed under A. The other families have three,
    // filed under A, B and C.
    if (family == FAM_CIEA) {
        add('A', SN_DecodeA, SN_RangeA, 0, 1, kFirstStage);
    } else {
        for (int i = 0; i < 3; ++i)
            add(char('A' + i), SN_DecodeABC, SN_RangeABC, i, 3, table ? kSecondStage : kFirstStage);
    }
    for (int i = 0; i < 3; ++i) add(char('L' + i), SN_DecodeLMN, SN_RangeLMN, i, 3, kSecondStage);
    return n;
}

// Copies the four bytes of the float in the machine's own order, so the offset needs no alignment.
// Readers must take the values back the same way.
void putFloat(VmString* s, int32_t at, float v) { std::memcpy(s->chars + at, &v, 4); }

// Files the samples in the job's dictionary under a name made from the digest bytes, the same key
// distFindCieCapture builds. cieCleanup ignores the result: when storing fails, a later lookup
// just finds no capture.
int storeCapture(VmContext* ctx, CieFrame* d) {
    DistState* state = d->content->job;
    if (!state->cieCaptures) return E_VMerror;
    const VmValue key = nameIntern(ctx, vmStr(d->digest)->chars, size_t(vmStr(d->digest)->h.length));
    if (vmIsCode(key)) return int(key);
    // dictPut takes over one reference when it succeeds. The extra one taken here leaves the
    // frame's own for cieCleanup to release, and it is given back when the put fails.
    objAddRef(vmVal(d->capture.samples));
    const int e = dictPut(ctx, state->cieCaptures, key, vmVal(d->capture.samples));
    if (e) objRelease(ctx, vmVal(d->capture.samples));
    return e;
}

// Ends the capture, after success as well as after an error in a decode procedure. With code 2 the
// frame's data is left untouched. Pointers are cleared after their release, so running it again
// releases nothing twice.
int cieCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<CieFrame>(f);
    VmContext* ctx = f->ctx;
    // The samples taken so far are kept, also after an error.
    if (!d->stored && d->capture.samples && d->digest) storeCapture(ctx, d);
    d->stored = 1;
    if (d->capture.samples) objRelease(ctx, vmVal(d->capture.samples));
    if (d->digest) objRelease(ctx, d->digest);
    if (d->space) objRelease(ctx, d->space);
    d->capture.samples = nullptr;
    d->digest = d->space = 0;
    return 1;
}

// Runs the capture as a state machine. Returning a procedure lets the interpreter execute it and
// come back here, 0 ends the frame, and an error code stops it. All progress is kept in the frame
// data, because local variables do not survive the return.
VmValue cieStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CieFrame>(f);
    ColourCaptureSampling& s = d->capture.sampling;
    for (;;) {
        switch (d->capture.state) {
        case 0: {
            // The last task is done: the frame ends and cieCleanup stores the dictionary.
            if (d->task >= d->taskCount) return 0;
            const Task& t = d->tasks[d->task++];
            const float range[2] = {t.min, t.max};
            if (int e = colourCaptureSetup(ctx, &d->capture, t.key, t.procedure, range, 0)) return VmValue(e);
            continue;
        }
        case 1:
            // A missing procedure is handled in one go, without the operand stack or a return to
            // the interpreter.
            if (s.procedure == VM_NULL) {
                // No such procedure: the outputs are the inputs.
                for (int32_t i = 0; i < s.count; ++i) {
                    const float in = s.min + float(i) * s.step;
                    putFloat(s.samples, s.inputAt + 4 * i, in);
                    putFloat(s.samples, s.outputAt + 4 * i, in);
                }
                // next must be read before the sampling record is reset, since the reset wipes it.
                d->capture.state = s.next;
                s = ColourCaptureSampling{};
                continue;
            }
            // With no points to take, the state moves straight on, so the procedure is not run
            // even once.
            d->capture.state = s.count > 0 ? 2 : s.next;
            continue;
        case 2: {
            // Room for one operand is made before anything is written or advanced for this point.
            if (ctx->limit - ctx->top < 1 && !vmGrowOperandStack(ctx, 1))
                return VmValue(ctx->growError ? ctx->growError : E_stackoverflow);
            // Each input is computed from min and the index rather than by adding step repeatedly,
            // so rounding errors do not pile up along the range.
            const float in = s.min + float(s.index) * s.step;
            putFloat(s.samples, s.inputAt, in);
            s.inputAt += 4;
            VmValue r = 0;
            if (int e = vmMakeReal(ctx, in, &r)) return VmValue(e);
            // A failed push leaves the real with this function, which must release it.
            if (int e = vmPush(ctx, r)) {
                objRelease(ctx, r);
                return VmValue(e);
            }
            // The state changes before the procedure is handed back, so the next call of cieStep
            // takes its result instead of pushing the same input again.
            d->capture.state = 3;
            return s.procedure;
        }
        default: {
            // The procedure must have left a number on top of the stack. An empty stack or another
            // type ends the capture with an error, and the points taken up to then are still
            // stored by cieCleanup.
            if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
            float out = 0;
            const VmValue v = vmArg(ctx, 0);
            if (!vmIsNumber(v) || !objGetFloat(v, &out)) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            putFloat(s.samples, s.outputAt, out);
            s.outputAt += 4;
            // More points go back to state 2. After the last one the machine goes on to the state
            // that the setup named in next.
            if (++s.index < s.count) {
                d->capture.state = 2;
                continue;
            }
            d->capture.state = s.next;
            s = ColourCaptureSampling{};
            continue;
        }
        }
    }
}

// A dictionary with one zeroed string for each task, keyed by the task's letter. Each point has 8
// bytes, a float input and a float output. Zeroing matters because a capture cut short by an error
// is stored too, and its remaining points then read as 0. The caller owns the result; null means
// memory ran out.
VmDict* newSampleDict(VmContext* ctx, const Task* tasks, int count) {
    VmDict* d = vmNewDict(ctx, 10, 8);
    if (!d) return nullptr;
    for (int i = 0; i < count; ++i) {
        VmString* s = vmNewString(ctx, 8 * tasks[i].count, 8);
        if (!s) {
            objRelease(ctx, vmVal(d));
            return nullptr;
        }
        std::memset(s->chars, 0, size_t(8 * tasks[i].count));
        const char text[2] = {tasks[i].key, 0};
        // On success the dictionary holds the string's reference. On failure the string is still
        // this function's, so it is released along with the dictionary.
        if (dictPut(ctx, d, nameFromCString(ctx, text), vmVal(s))) {
            objRelease(ctx, vmVal(s));
            objRelease(ctx, vmVal(d));
            return nullptr;
        }
    }
    return d;
}

}  // namespace

// Starts the capture. The family name is on top of the operand stack and the space array below it.
// Both stay there until the frame is set up, so an error return leaves the operands in place.
// Success is VM_PUSHED: the sampling itself happens later, in cieStep.
int distCaptureCie(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue name = vmLiteral(vmArg(ctx, 0));
    if (!vmIsName(name)) return E_typecheck;
    const int sn = nameSystemIndex(ctx, name);
    int32_t family = 0;
    if (sn == SN_CIEBasedA) family = FAM_CIEA;
    else if (sn == SN_CIEBasedABC) family = FAM_CIEABC;
    else if (sn == SN_CIEBasedDEF) family = FAM_CIEDEF;
    else if (sn == SN_CIEBasedDEFG) family = FAM_CIEDEFG;
    // The families above are matched by name alone; any other name leaves family at 0 and is a
    // type error.
    if (!family) return E_typecheck;
    const VmValue space = vmArg(ctx, 1);
    if (!vmIsType(space, VT_ARRAY)) return E_typecheck;
    const VmValue dict = colourGetCIEDict(ctx, space, family);
    if (vmIsCode(dict)) return int(dict);
    // The space's own family must agree with the name given, since the tasks are chosen by that
    // name. A zero result instead of a dictionary is reported as a lack of memory.
    if (!vmIsType(dict, VT_DICT) || colourSpaceFamily(ctx, space) != family) return dict ? E_typecheck : E_VMerror;
    // Keyed by contents alone: a shading's space is a global copy of the job's.
    const VmValue digest = distContentDigest(ctx, space);
    if (!vmIsType(digest, VT_STRING)) return vmIsCode(digest) ? int(digest) : E_VMerror;
    Task tasks[13];
    const int count = tasksOf(ctx, vmDictOf(dict), family, tasks);
    VmDict* samples = newSampleDict(ctx, tasks, count);
    DistState* state = content->job;
    // The job's table of captures is made on first use and shared by the captures that follow. It
    // stays with the job even if this request fails later.
    if (samples && !state->cieCaptures) state->cieCaptures = vmNewDict(ctx, 10, 8);
    if (!samples || !state->cieCaptures) {
        if (samples) objRelease(ctx, vmVal(samples));
        objRelease(ctx, digest);
        return E_VMerror;
    }
    // Until this push succeeds, samples and digest belong to this function and each error path
    // releases them. Afterwards the frame owns them and cieCleanup does the releasing.
    VmFrame* f = vmPushFrameValue(ctx, cieStep, cieCleanup, 0, nameFromCString(ctx, "dist_capture_cie"),
                                  sizeof(CieFrame));
    if (vmFrameFailed(f)) {
        objRelease(ctx, vmVal(samples));
        objRelease(ctx, digest);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<CieFrame>(f);
    std::memset(d, 0, sizeof *d);
    d->content = content;
    // The reference is taken before the operands are popped: the tasks hold uncounted procedures
    // that live inside the space, and the stack may have held its last reference.
    objAddRef(space);
    d->space = space;
    d->digest = digest;
    d->capture.samples = samples;
    std::memcpy(d->tasks, tasks, sizeof tasks);
    d->taskCount = count;
    vmPop(ctx, 2);
    return VM_PUSHED;
}

// Finds the samples of a space by its contents, so an equal copy of the captured array finds them
// too. Null means no capture, or a key that could not be made. The dictionary stays the job's:
// callers here read it and do not release it.
VmDict* distFindCieCapture(VmContext* ctx, DistState* state, VmValue space) {
    if (!state->cieCaptures) return nullptr;
    const VmValue digest = distContentDigest(ctx, space);
    if (!vmIsType(digest, VT_STRING)) return nullptr;
    const VmValue key = nameIntern(ctx, vmStr(digest)->chars, size_t(vmStr(digest)->h.length));
    objRelease(ctx, digest);
    if (vmIsCode(key)) return nullptr;
    const VmValue v = dictGet(ctx, state->cieCaptures, key);
    return vmIsType(v, VT_DICT) ? vmDictOf(v) : nullptr;
}

// --- CIE spaces as PDF spaces --------------------------------------------------------------------

namespace {

using SampleTable = DistSampleTable;
bool near(float a, float b) { return distCieNear(a, b); }
constexpr float kTolerance = kCieTolerance;
constexpr float kIdentity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr float kZero3[3] = {0, 0, 0};

// Compares with the tolerance of near, so a matrix that differs from the identity by rounding
// still passes.
bool isIdentityMatrix(const float* m) {
    for (int i = 0; i < 9; ++i)
        if (!near(m[i], kIdentity3[i])) return false;
    return true;
}

int putArray(VmContext* ctx, VmDict* d, int key, const float* v, int n, const float* defaults) {
    return distPutRealArray(ctx, d, key, v, n, defaults);
}

// [/name dict] as the colour space's value.
int setFamilyArray(VmContext* ctx, DistObject* object, int family, VmDict* dict) {
    // dict's reference is handed to this function: it is released when the array cannot be made,
    // and otherwise moves into the array.
    VmArray* a = vmNewArray(ctx, 2, 8);
    if (!a) {
        objRelease(ctx, vmVal(dict));
        return E_VMerror;
    }
    a->elems[0] = nameSystem(ctx, family);
    a->elems[1] = vmVal(dict);
    // The old value is released only once the new array is complete, so a failure leaves the
    // object with the value it had.
    if (vmIsHeap(object->value)) objRelease(ctx, object->value);
    object->value = vmVal(a);
    return 0;
}

// A new ICCBased stream with its Alternate and N, its data from the bytes, and [/ICCBased s] as the
// colour space's value.
int writeIccBased(VmContext* ctx, DistContent* content, DistObject* object, int alternate, int n,
                  const uint8_t* bytes, int64_t length, DistObject** stream) {
    DistState* state = content->job;
    DistObject* s = nullptr;
    VmDict* sd = nullptr;
    VmValue file = 0;
    int e = distNewStreamObject(ctx, state, &s, 4, &sd, &file);
    if (!e) e = dictPutSysName(ctx, sd, SN_Alternate, nameSystem(ctx, alternate));
    if (!e) e = dictPutSysName(ctx, sd, SN_N, vmInt(n));
    // fileWriteBytes takes a 32-bit count, so long data goes in pieces of at most 0x40000000
    // bytes. A length of 0x50000000 is written as 0x40000000 and then 0x10000000. An error ends
    // the loop.
    for (int64_t at = 0; !e && at < length;) {
        const int32_t k = int32_t(length - at > 0x40000000 ? 0x40000000 : length - at);
        e = fileWriteBytes(ctx, s->dataFile, bytes + at, k);
        at += k;
    }
    if (e) return e;
    // The array holds a reference name for the stream, not the stream itself, as PDF requires
    // streams to be indirect objects.
    const VmValue ref = distObjectRefName(ctx, state, s);
    if (vmIsCode(ref)) return int(ref);
    VmArray* a = vmNewArray(ctx, 2, 8);
    if (!a) return E_VMerror;
    a->elems[0] = nameSystem(ctx, SN_ICCBased);
    a->elems[1] = ref;
    if (vmIsHeap(object->value)) objRelease(ctx, object->value);
    object->value = vmVal(a);
    *stream = s;
    return 0;
}

// Writes the profile the space itself carries, byte for byte. A return of 0 with done still false
// means it has none, and the caller must go on to the captured samples.
int iccProfileEntry(VmContext* ctx, DistContent* content, const DistCieAnalysis& an, DistObject* object,
                    int alternate, int n, DistObject** stream, bool* done) {
    *done = false;
    if (!an.profile) return 0;
    const VmString* str = vmStr(an.profile);
    if (int e = writeIccBased(ctx, content, object, alternate, n, str->chars, str->h.length, stream)) return e;
    *done = true;
    return 0;
}

// Builds a profile from the tables in pd and writes it as the space's stream. The bytes need to
// live only until writeIccBased returns, because it writes them at once.
int generatedProfile(VmContext* ctx, DistContent* content, const DistCieAnalysis& an, DistObject* object,
                     int alternate, int n, DistIccTagSet set, const DistIccProfileDict& pd, DistObject** stream) {
    std::vector<uint8_t> bytes;
    if (int e = distMakeIccProfile(an, set, pd, &bytes)) return e;
    return writeIccBased(ctx, content, object, alternate, n, bytes.data(), int64_t(bytes.size()), stream);
}

// Fetches the dictionary of a space without taking a reference, so space must outlive its use. An
// error code from the lookup is passed on before the type is tested.
int spaceDict(VmContext* ctx, VmValue space, int32_t family, VmDict** out) {
    if (!vmIsType(space, VT_ARRAY)) return E_typecheck;
    const VmValue d = colourGetCIEDict(ctx, space, family);
    if (vmIsCode(d)) return int(d);
    if (!vmIsType(d, VT_DICT)) return E_typecheck;
    *out = vmDictOf(d);
    return 0;
}

// Tests the three values against RangeLMN, widened at both ends by the tolerance so that rounding
// in the matrix product does not fail a value on the boundary.
bool withinLMN(const DistCieAnalysis& v, const float* lmn) {
    for (int i = 0; i < 3; ++i)
        if (lmn[i] < v.rangeLMN[2 * i] - kTolerance || lmn[i] > v.rangeLMN[2 * i + 1] + kTolerance) return false;
    return true;
}

// The space's X, Y, Z for decoded A, B, C values.
void abcToXyz(const DistCieAnalysis& v, const SampleTable* lmnTables, const float* abc, float* xyz) {
    // Follows the later stages of the space: MatrixABC, then the sampled DecodeLMN curves, then
    // MatrixLMN. DecodeABC must already have been applied to the input.
    float lmn[3];
    distCieApply(lmn, v.matrixABC, abc);
    for (int i = 0; i < 3; ++i) lmn[i] = distSampleTableEval(lmnTables[i], lmn[i]);
    distCieApply(xyz, v.matrixLMN, lmn);
}

// The inverse of the CIE Lab curve, a cube above 6/29 and a straight line below. The two meet
// there: the cube gives 216/24389, and the line gives 2/29 times 108/841, the same number.
float labG(float f) { return f >= 6.0f / 29.0f ? f * f * f : (f - 4.0f / 29.0f) * 108.0f / 841.0f; }

// Whether every point of the A, B, C grid passes: the LMN range test, or the Lab test (normalised or not).
enum class GridTest { LmnRange, Lab, LabNormalised };
// Combines the stored samples of the three channels, so nine points each make 729 combinations
// without running a procedure again. It stops at the first point that fails. Tables without points
// give no combinations and pass, so callers that need real evidence must check the tables first.
bool walkGrid(const DistCieAnalysis& v, const SampleTable* abc, const SampleTable* lmn, GridTest test) {
    for (int32_t i = 0; i < abc[0].n; ++i)
        for (int32_t j = 0; j < abc[1].n; ++j)
            for (int32_t k = 0; k < abc[2].n; ++k) {
                const float in[3] = {abc[0].in[i], abc[1].in[j], abc[2].in[k]};
                const float out[3] = {abc[0].out[i], abc[1].out[j], abc[2].out[k]};
                // This test looks at the decoded values after MatrixABC: when each point lies
                // within RangeLMN, clipping to that range changes nothing and the range can be
                // left out of the result.
                if (test == GridTest::LmnRange) {
                    float l[3];
                    distCieApply(l, v.matrixABC, out);
                    if (!withinLMN(v, l)) return false;
                    continue;
                }
                float L = in[0], a = in[1], b = in[2];
                if (test == GridTest::LabNormalised) {
                    auto norm = [&](float x, int c) {
                        // A range of zero width would divide by zero, so its channel is taken as
                        // 0. For a range of 0 to 1, an L input of 0.5 becomes 50.
                        const float w = v.rangeABC[2 * c + 1] - v.rangeABC[2 * c];
                        return w == 0 ? 0.0f : (x - v.rangeABC[2 * c]) / w;
                    };
                    L = norm(L, 0) * 100.0f;
                    a = norm(a, 1) * 255.0f - 128.0f;
                    b = norm(b, 2) * 255.0f - 128.0f;
                }
                // The X, Y, Z that a true Lab space would give, to compare with what this space
                // computes. For L = 100 and a = b = 0, fy, fx and fz are all 1 and the wanted
                // value is the white point itself.
                const float fy = (L + 16.0f) / 116.0f, fx = fy + a / 500.0f, fz = fy - b / 200.0f;
                const float want[3] = {v.white[0] * labG(fx), v.white[1] * labG(fy), v.white[2] * labG(fz)};
                float got[3];
                abcToXyz(v, lmn, out, got);
                for (int c = 0; c < 3; ++c)
                    if (!near(got[c], want[c])) return false;
            }
    return true;
}

int writeLab(VmContext* ctx, DistObject* object, const DistCieAnalysis& v, const float* range) {
    VmDict* d = vmNewDict(ctx, 4, 8);
    if (!d) return E_VMerror;
    // The Range that PDF assumes for a Lab space without one.
    static const float kLabRange[4] = {-100, 100, -100, 100};
    int e = putArray(ctx, d, SN_WhitePoint, v.white, 3, nullptr);
    if (!e) e = putArray(ctx, d, SN_BlackPoint, v.black, 3, kZero3);
    if (!e) e = putArray(ctx, d, SN_Range, range, 4, kLabRange);
    // On an error the dictionary is still owned here. After this point setFamilyArray takes it
    // over, whether it succeeds or not.
    if (e) {
        objRelease(ctx, vmVal(d));
        return e;
    }
    return setFamilyArray(ctx, object, SN_Lab, d);
}

// Whether a curve's outputs stay within 0 to 1, give or take kCieEpsilon, so that it can be
// written as a profile curve. A table without samples passes.
bool outputsInUnit(const SampleTable& t) {
    if (!t.in) return true;
    for (int32_t i = 0; i < t.n; ++i)
        if (t.out[i] < -kCieEpsilon || t.out[i] > 1 + kCieEpsilon) return false;
    return true;
}

// The profile of an ABC stage (or of a reduced DEF space): a matrix and three curves when the LMN stage
// does nothing and the curves and the adapted matrix fit their encodings, else a matrix and a table.
DistIccTagSet chooseABCProfile(const DistCieAnalysis& an, const SampleTable* abc, const SampleTable* lmn,
                               bool lmnClipsNothing, DistIccProfileDict& pd) {
    // The tables are now described as those of an ABC space, also when distCieToPdfDEF calls with
    // its reduced curves. origTag is left as the caller set it.
    pd.tag = FAM_CIEABC;
    if (lmnClipsNothing && lmn[0].identity && lmn[1].identity && lmn[2].identity) {
        bool all = true;
        for (int i = 0; i < 3; ++i) {
            // Curves are entered as they pass. If a later channel fails, the entries already made
            // are withdrawn by the loop at the end.
            if (outputsInUnit(abc[i])) {
                pd.trc[i] = abc[i];
                pd.hasTrc[i] = true;
            } else {
                all = false;
            }
        }
        if (all) {
            float m[9];
            // Folds the stages into one matrix in the order they apply: MatrixABC, MatrixLMN, then
            // the adaptation. The second call has m both as operand and as result, so
            // distCieCompose has to allow that.
            distCieCompose(m, an.matrixABC, an.matrixLMN);
            distCieCompose(m, m, an.adapt);
            bool fits = true;
            // Each of the nine entries must lie between 0 and 2, within kCieEpsilon. A single
            // entry of -0.1 sends the space to the table form.
            for (int i = 0; i < 9; ++i) fits = fits && m[i] >= -kCieEpsilon && m[i] <= 2 + kCieEpsilon;
            if (fits) {
                std::memcpy(pd.colorantMatrix, m, sizeof m);
                pd.hasColorantMatrix = true;
                return DistIccTagSet::Matrix;
            }
        }
    }
    // The table form carries the six curves as separate tables, so curves set by the attempt above
    // must be switched off again.
    for (int i = 0; i < 3; ++i) {
        pd.hasTrc[i] = false;
        distIccSetTable(pd, char('A' + i), abc[i]);
        distIccSetTable(pd, char('L' + i), lmn[i]);
    }
    std::memcpy(pd.colorantMatrix, kIdentity3, sizeof kIdentity3);
    pd.hasColorantMatrix = true;
    return DistIccTagSet::MatrixLut;
}

// The analysis record of a space of the family, the ICCProfile entry written when it has one.
int begin(VmContext* ctx, DistContent* content, VmValue space, int32_t family, DistObject* object, int alternate,
          int n, DistCieAnalysis* an, DistObject** stream, bool* done) {
    *stream = nullptr;
    // Start shared by the DEF and DEFG conversions. When done comes back true the object is
    // already complete; otherwise an holds the analysis that the caller works on.
    VmDict* d = nullptr;
    if (int e = spaceDict(ctx, space, family, &d)) return e;
    if (int e = distCieAnalysisInit(ctx, d, family, an)) return e;
    return iccProfileEntry(ctx, content, *an, object, alternate, n, stream, done);
}

}  // namespace

// Turns a CIEBasedA space into the simplest form that fits, tried in this order: its own profile,
// CalGray, a gray profile with one curve, a gray profile with tables. Except for the first, each
// needs an earlier capture, and without one the result is E_limitcheck.
int distCieToPdfA(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream,
                  DistCieRange* range) {
    *stream = nullptr;
    VmDict* d = nullptr;
    if (int e = spaceDict(ctx, space, FAM_CIEA, &d)) return e;
    DistCieAnalysis v;
    if (int e = distCieAnalysisInit(ctx, d, FAM_CIEA, &v)) return e;
    *range = {v.rangeABC[0], v.rangeABC[1], 0, 1};
    bool done = false;
    if (int e = iccProfileEntry(ctx, content, v, object, SN_DeviceGray, 1, stream, &done)) return e;
    if (done) return 0;
    VmDict* samples = distFindCieCapture(ctx, content->job, space);
    if (!samples) return E_limitcheck;
    const SampleTable a = distLoadSampleTable(ctx, samples, 'A');
    const SampleTable lmn[3] = {distLoadSampleTable(ctx, samples, 'L'), distLoadSampleTable(ctx, samples, 'M'),
                                distLoadSampleTable(ctx, samples, 'N')};
    const bool lmnIdentities = lmn[0].identity && lmn[1].identity && lmn[2].identity;
    bool matrixIsWhite = true;
    // MatrixA equal to the white point means that a decoded value of 1 gives exactly white, and
    // other values give a scaled white. That is the form CalGray has.
    for (int i = 0; i < 3; ++i) matrixIsWhite = matrixIsWhite && near(v.matrixABC[i], v.white[i]);
    // CalGray computes the white point times A to the power gamma, with A from 0 to 1. So the
    // curve must be a power, the LMN stage must do nothing and RangeA must be 0 to 1.
    bool calGray = a.power && lmnIdentities && near(v.rangeABC[0], 0) && near(v.rangeABC[1], 1) &&
                   isIdentityMatrix(v.matrixLMN) && matrixIsWhite;
    for (int i = 0; i < 3 && calGray; ++i) calGray = near(v.rangeLMN[2 * i], 0);
    if (calGray && a.in) {
        // The curve is a power here, so its values lie between those at its two ends, and testing
        // the first and last sample against RangeLMN covers the rest.
        for (int end = 0; end < 2 && calGray; ++end) {
            const float decoded = a.out[end ? a.n - 1 : 0];
            for (int i = 0; i < 3 && calGray; ++i) {
                const float x = decoded * v.matrixABC[i];
                calGray = x >= v.rangeLMN[2 * i] - kTolerance && x <= v.rangeLMN[2 * i + 1] + kTolerance;
            }
        }
    }
    if (!calGray) {
        DistIccProfileDict pd;
        pd.tag = pd.origTag = FAM_CIEA;
        // The stages after the curve do nothing but scale the white point, so one curve describes
        // the space, even one that is no power.
        if (lmnIdentities && matrixIsWhite && isIdentityMatrix(v.matrixLMN)) {
            pd.grayTRC = a;
            pd.hasGrayTRC = a.in != nullptr;
            return generatedProfile(ctx, content, v, object, SN_DeviceGray, 1, DistIccTagSet::GrayCurve, pd, stream);
        }
        distIccSetTable(pd, 'A', a);
        for (int i = 0; i < 3; ++i) distIccSetTable(pd, char('L' + i), lmn[i]);
        return generatedProfile(ctx, content, v, object, SN_DeviceGray, 1, DistIccTagSet::GrayLut, pd, stream);
    }
    VmDict* cal = vmNewDict(ctx, 4, 8);
    if (!cal) return E_VMerror;
    int e = 0;
    if (std::fabs(a.exponent - 1.0f) > kTolerance - kCieEpsilon) {
        VmValue g = 0;
        e = vmMakeReal(ctx, a.exponent, &g);
        // dictPutSysName leaves the real with this function when it fails, so it is released here.
        // The shared error path below then releases the dictionary.
        if (!e && (e = dictPutSysName(ctx, cal, SN_Gamma, g))) objRelease(ctx, g);
    }
    if (!e) e = putArray(ctx, cal, SN_WhitePoint, v.white, 3, nullptr);
    if (!e) e = putArray(ctx, cal, SN_BlackPoint, v.black, 3, kZero3);
    if (e) {
        objRelease(ctx, vmVal(cal));
        return e;
    }
    return setFamilyArray(ctx, object, SN_CalGray, cal);
}

// Turns a CIEBasedABC space into its own profile, CalRGB, Lab or a generated profile, the first
// that fits. ranges tells the caller, for each component, the range in the space and the range it
// has in the PDF space. Each branch must leave ranges matching the space it writes.
int distCieToPdfABC(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream,
                    DistCieRange* ranges) {
    *stream = nullptr;
    VmDict* d = nullptr;
    if (int e = spaceDict(ctx, space, FAM_CIEABC, &d)) return e;
    DistCieAnalysis v;
    if (int e = distCieAnalysisInit(ctx, d, FAM_CIEABC, &v)) return e;
    // The hook may be unset, so it is tested before the call. When it returns true the components
    // keep their own ranges; otherwise they are written as 0 to 1. RangeA of 0 to 100 gives 0,
    // 100, 0, 100 in the first case and 0, 100, 0, 1 in the second.
    const bool adapter = funcDomPainting && funcDomPainting(ctx);
    for (int i = 0; i < 3; ++i) {
        const float lo = v.rangeABC[2 * i], hi = v.rangeABC[2 * i + 1];
        ranges[i] = adapter ? DistCieRange{lo, hi, lo, hi} : DistCieRange{lo, hi, 0, 1};
    }
    bool done = false;
    if (int e = iccProfileEntry(ctx, content, v, object, SN_DeviceRGB, 3, stream, &done)) return e;
    if (done) {
        // With the space's own profile the components keep their own ranges, whatever was chosen
        // above.
        for (int i = 0; i < 3; ++i) ranges[i] = {v.rangeABC[2 * i], v.rangeABC[2 * i + 1], v.rangeABC[2 * i], v.rangeABC[2 * i + 1]};
        return 0;
    }
    VmDict* samples = distFindCieCapture(ctx, content->job, space);
    if (!samples) return E_limitcheck;
    const SampleTable abc[3] = {distLoadSampleTable(ctx, samples, 'A'), distLoadSampleTable(ctx, samples, 'B'),
                                distLoadSampleTable(ctx, samples, 'C')};
    const SampleTable lmn[3] = {distLoadSampleTable(ctx, samples, 'L'), distLoadSampleTable(ctx, samples, 'M'),
                                distLoadSampleTable(ctx, samples, 'N')};
    // A capture always holds the three first-stage tables.
    if (!abc[0].in || !abc[1].in || !abc[2].in) return E_limitcheck;
    // Used twice: CalRGB has no place for RangeLMN, and neither has a matrix profile, so both need
    // a range that clips nothing.
    const bool lmnClipsNothing = walkGrid(v, abc, lmn, GridTest::LmnRange);
    bool calRGB = abc[0].power && abc[1].power && abc[2].power && lmnClipsNothing && lmn[0].identity &&
                  lmn[1].identity && lmn[2].identity;
    for (int i = 0; i < 3 && calRGB; ++i) calRGB = near(v.rangeABC[2 * i], 0) && near(v.rangeLMN[2 * i], 0);
    if (calRGB) {
        float m[9], gamma[3] = {abc[0].exponent, abc[1].exponent, abc[2].exponent};
        distCieCompose(m, v.matrixABC, v.matrixLMN);
        const bool linear = near(gamma[0], 1) && near(gamma[1], 1) && near(gamma[2], 1);
        if (linear) {
            gamma[0] = gamma[1] = gamma[2] = 1.0f;
            m[0] *= v.rangeABC[1];
            m[4] *= v.rangeABC[3];
            m[8] *= v.rangeABC[5];
        } else {
            // With a real gamma each upper end of RangeABC must be near 1. A space that fails here
            // is not an error and goes on to the Lab tests.
            for (int i = 0; i < 3 && calRGB; ++i) calRGB = near(v.rangeABC[2 * i + 1], 1);
        }
        if (calRGB) {
            VmDict* cal = vmNewDict(ctx, 4, 8);
            if (!cal) return E_VMerror;
            static const float kOnes[3] = {1, 1, 1};
            int e = putArray(ctx, cal, SN_Gamma, gamma, 3, kOnes);
            if (!e) e = putArray(ctx, cal, SN_Matrix, m, 9, kIdentity3);
            if (!e) e = putArray(ctx, cal, SN_WhitePoint, v.white, 3, nullptr);
            if (!e) e = putArray(ctx, cal, SN_BlackPoint, v.black, 3, kZero3);
            if (e) {
                objRelease(ctx, vmVal(cal));
                return e;
            }
            return setFamilyArray(ctx, object, SN_CalRGB, cal);
        }
    }
    // Lab: on the inputs as they are, normalised, or by the adapter's mark.
    const bool asIs = near(v.rangeABC[0], 0) && near(v.rangeABC[1], 100) && walkGrid(v, abc, lmn, GridTest::Lab);
    if (asIs || (!asIs && walkGrid(v, abc, lmn, GridTest::LabNormalised))) {
        if (asIs) {
            for (int i = 0; i < 3; ++i) ranges[i] = {v.rangeABC[2 * i], v.rangeABC[2 * i + 1], v.rangeABC[2 * i], v.rangeABC[2 * i + 1]};
        } else {
            ranges[0] = {v.rangeABC[0], v.rangeABC[1], 0, 100};
            ranges[1] = {v.rangeABC[2], v.rangeABC[3], -127, 128};
            ranges[2] = {v.rangeABC[4], v.rangeABC[5], -127, 128};
        }
        // Range holds just the second and third components, as PDF fixes L* at 0 to 100.
        const float range[4] = {ranges[1].writtenMin, ranges[1].writtenMax, ranges[2].writtenMin, ranges[2].writtenMax};
        return writeLab(ctx, object, v, range);
    }
    // A space marked in its dictionary is written as Lab without passing a grid test. The array
    // must still be a plain pair that begins with the name CIEBasedABC, and the components keep
    // their own ranges.
    if (vmArr(space)->h.length == 2 && vmLiteral(dictGetSysName(ctx, d, SN_IsOrvoLAB)) == VM_TRUE &&
        nameSystemIndex(ctx, vmLiteral(objArrayGet(vmArr(space), 0))) == SN_CIEBasedABC) {
        for (int i = 0; i < 3; ++i) ranges[i] = {v.rangeABC[2 * i], v.rangeABC[2 * i + 1], v.rangeABC[2 * i], v.rangeABC[2 * i + 1]};
        const float range[4] = {v.rangeABC[2], v.rangeABC[3], v.rangeABC[4], v.rangeABC[5]};
        return writeLab(ctx, object, v, range);
    }
    DistIccProfileDict pd;
    // tag is not set here, because chooseABCProfile sets it.
    pd.origTag = FAM_CIEABC;
    const DistIccTagSet set = chooseABCProfile(v, abc, lmn, lmnClipsNothing, pd);
    return generatedProfile(ctx, content, v, object, SN_DeviceRGB, 3, set, pd, stream);
}

// Turns a CIEBasedDEF space into a profile. When the table turns out to treat the channels
// independently, the DEF, table and ABC stages shrink to three curves and the space is handled
// like an ABC space; otherwise the stages are kept as tables.
int distCieToPdfDEF(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream) {
    DistCieAnalysis v;
    bool done = false;
    if (int e = begin(ctx, content, space, FAM_CIEDEF, object, SN_DeviceRGB, 3, &v, stream, &done)) return e;
    if (done) return 0;
    VmDict* samples = distFindCieCapture(ctx, content->job, space);
    if (!samples) return E_limitcheck;
    SampleTable def[3], abc[3], lmn[3];
    for (int i = 0; i < 3; ++i) {
        def[i] = distLoadSampleTable(ctx, samples, char('D' + i));
        abc[i] = distLoadSampleTable(ctx, samples, char('A' + i));
        lmn[i] = distLoadSampleTable(ctx, samples, char('L' + i));
    }
    if (!def[0].in || !def[1].in || !def[2].in) return E_limitcheck;
    DistIccProfileDict pd;
    // On the reduced path chooseABCProfile changes tag to the ABC family, while origTag still says
    // that the space was DEF.
    pd.tag = FAM_CIEDEF;
    pd.origTag = FAM_CIEDEF;
    if (lmn[0].identity && lmn[1].identity && lmn[2].identity) {
        // Separable when each channel alone leaves the other two decoded values exactly 0.
        auto first = [&](const float* defv, float* decoded) {
            // Carries one D, E, F point through DecodeDEF, the table and DecodeABC.
            float hij[3], r[3];
            for (int c = 0; c < 3; ++c) {
                float x = defv[c];
                // Written as a negated comparison so that a NaN also becomes the lower end of the
                // range.
                if (!(x >= v.rangeDEFG[2 * c])) x = v.rangeDEFG[2 * c];
                if (x > v.rangeDEFG[2 * c + 1]) x = v.rangeDEFG[2 * c + 1];
                hij[c] = distSampleTableEval(def[c], x);
            }
            distCieTableLookup(v, hij, r);
            for (int c = 0; c < 3; ++c) {
                const float min = v.rangeABC[2 * c], max = v.rangeABC[2 * c + 1];
                // The table's results run from 0 to 255 and are spread over RangeABC before the
                // curve is applied. With a range of 0 to 1, a result of 51 becomes 0.2.
                decoded[c] = distSampleTableEval(abc[c], r[c] / 255.0f * (max - min) + min);
            }
        };
        const int32_t n = def[0].n;
        bool separable = def[1].n == n && def[2].n == n;
        // Room for three channels of n inputs followed by n outputs. With n = 9 that is 54 floats,
        // and the second channel has its inputs from 18 and its outputs from 27. The samples are
        // kept in pd so that they last until the profile is made.
        pd.own.assign(size_t(6 * n), 0.0f);
        for (int j = 0; j < 3 && separable; ++j)
            for (int32_t i = 0; i < n && separable; ++i) {
                // One channel moves while the other two stand at 0, which the clamp in first
                // raises or lowers to the nearest value in their range.
                float point[3] = {0, 0, 0}, decoded[3];
                point[j] = def[j].in[i];
                first(point, decoded);
                for (int c = 0; c < 3; ++c)
                    if (c != j && decoded[c] != 0) separable = false;
                pd.own[size_t(j * 2 * n + i)] = def[j].in[i];
                pd.own[size_t(j * 2 * n + n + i)] = decoded[j];
            }
        // Each channel's samples become one curve from its input to its decoded value. The range
        // test is then run on these curves, since they take the place of the ABC tables.
        if (separable) {
            SampleTable composite[3];
            for (int j = 0; j < 3; ++j) {
                const float* base = pd.own.data() + size_t(j * 2 * n);
                composite[j] = distSampleTableFromSamples(base, base + n, n);
            }
            const bool clipsNothing = walkGrid(v, composite, lmn, GridTest::LmnRange);
            const DistIccTagSet set = chooseABCProfile(v, composite, lmn, clipsNothing, pd);
            return generatedProfile(ctx, content, v, object, SN_DeviceRGB, 3, set, pd, stream);
        }
        // The samples collected before the test failed are dropped; the profile below uses the
        // captured tables instead.
        pd.own.clear();
    }
    for (int i = 0; i < 3; ++i) {
        distIccSetTable(pd, char('D' + i), def[i]);
        distIccSetTable(pd, char('A' + i), abc[i]);
        distIccSetTable(pd, char('L' + i), lmn[i]);
    }
    // The colour conversion sits in the tables here, so the matrix is set to the identity.
    std::memcpy(pd.colorantMatrix, kIdentity3, sizeof kIdentity3);
    pd.hasColorantMatrix = true;
    return generatedProfile(ctx, content, v, object, SN_DeviceRGB, 3, DistIccTagSet::MatrixLut, pd, stream);
}

// Turns a CIEBasedDEFG space into its own profile or, failing that, a table profile with four
// components and DeviceCMYK as alternate. No simpler form is tried, so the ten captured tables go
// into the profile description as they are, and no matrix is set.
int distCieToPdfDEFG(VmContext* ctx, DistContent* content, VmValue space, DistObject* object, DistObject** stream) {
    DistCieAnalysis v;
    bool done = false;
    if (int e = begin(ctx, content, space, FAM_CIEDEFG, object, SN_DeviceCMYK, 4, &v, stream, &done)) return e;
    if (done) return 0;
    VmDict* samples = distFindCieCapture(ctx, content->job, space);
    if (!samples) return E_limitcheck;
    DistIccProfileDict pd;
    pd.tag = pd.origTag = FAM_CIEDEFG;
    for (const char key : {'D', 'E', 'F', 'G', 'A', 'B', 'C', 'L', 'M', 'N'})
        distIccSetTable(pd, key, distLoadSampleTable(ctx, samples, key));
    return generatedProfile(ctx, content, v, object, SN_DeviceCMYK, 4, DistIccTagSet::Lut, pd, stream);
}
