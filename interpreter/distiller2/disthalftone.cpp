// Halftone dictionaries of PDF types 1, 5, 6, 10 and 16 written from the
// graphics state's halftone, naming the spot and transfer functions captured
// for its procedures: spot procedures sampled on a 17 x 17 grid and known by
// the samples of the 21 named spot functions, transfer procedures sampled at
// 256 points, both kept as sampled functions otherwise.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distforms.h"
#include "distiller2.h"
#include "distshading.h"
#include "graphics.h"
#include "halftone.h"
#include "vmcore.h"
#include "vmdigest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr int kGrid = 17;
// 289 samples, which is also the length of the names that serve as signature keys.
constexpr int kSpotSamples = kGrid * kGrid;
constexpr int kTransferSamples = 256;

// The position in this table is the case number in spotValue, so both must change together; the
// last one, Diamond, is the default case there.
const char* const kSpotNames[21] = {
    "SimpleDot", "InvertedSimpleDot", "DoubleDot", "InvertedDoubleDot", "CosineDot", "Double", "InvertedDouble",
    "Line",      "LineX",             "LineY",     "Round",             "Ellipse",   "EllipseA", "InvertedEllipseA",
    "EllipseB",  "EllipseC",          "InvertedEllipseC", "Square",     "Cross",     "Rhomboid", "Diamond",
};

// Computes one of the named spot functions at a point of the grid. The values are compared as
// rounded bytes, so even a small change to a formula can stop a procedure from being recognised.
float spotValue(int which, float x, float y) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    switch (which) {
    case 0: return 1.0f - (x * x + y * y);
    case 1: return x * x + y * y - 1.0f;
    case 2: return (mathSinDeg(360.0f * x) + mathSinDeg(360.0f * y)) / 2.0f;
    case 3: return -(mathSinDeg(360.0f * x) + mathSinDeg(360.0f * y)) / 2.0f;
    case 4: return (mathCosDeg(180.0f * x) + mathCosDeg(180.0f * y)) / 2.0f;
    case 5: return (mathSinDeg(360.0f * x / 2.0f) + mathSinDeg(360.0f * y)) / 2.0f;
    case 6: return -(mathSinDeg(360.0f * x / 2.0f) + mathSinDeg(360.0f * y)) / 2.0f;
    case 7: return -ay;
    case 8: return x;
    case 9: return y;
    case 10:
        // Inside the diamond the dot grows from the centre, outside it from the corners: at (0, 0)
        // the value is 1 and at (1, 1) it is -1.
        if (ax + ay <= 1.0f) return 1.0f - (x * x + y * y);
        return (ax - 1.0f) * (ax - 1.0f) + (ay - 1.0f) * (ay - 1.0f) - 1.0f;
    case 11: {
        // w selects the region. At (0.5, 0) it is -1.5, giving 1 - 0.25 / 4 = 0.9375; at (0, 0.9)
        // it is 0.6, giving -0.1; at (1, 1) it is 4, giving -1.
        const float w = 3.0f * ax + 4.0f * ay - 3.0f;
        if (w < 0) {
            const float t = ay / 0.75f;
            return 1.0f - (x * x + t * t) / 4.0f;
        }
        if (w > 1) {
            const float u = 1.0f - ax, v = (1.0f - ay) / 0.75f;
            return (u * u + v * v) / 4.0f - 1.0f;
        }
        return 0.5f - w;
    }
    case 12: return 1.0f - (x * x + 0.9f * y * y);
    case 13: return x * x + 0.9f * y * y - 1.0f;
    case 14: return 1.0f - std::sqrt(x * x + 0.625f * y * y);
    case 15: return 1.0f - (0.9f * x * x + y * y);
    case 16: return 0.9f * x * x + y * y - 1.0f;
    case 17: return -std::fmax(ax, ay);
    case 18: return -std::fmin(ax, ay);
    case 19: return (0.9f * ax + ay) / 2.0f;
    default: {
        // Three regions by the sum of the distances. At (0.5, 0.5) the sum is 1, so the middle
        // formula gives 1 - (0.425 + 0.5) = 0.075.
        const float s = ax + ay;
        if (s <= 0.75f) return 1.0f - (x * x + y * y);
        if (s <= 1.23f) return 1.0f - (0.85f * ax + ay);
        return (ax - 1.0f) * (ax - 1.0f) + (ay - 1.0f) * (ay - 1.0f) - 1.0f;
    }
    }
}

// Maps 0 to 16 onto points just inside -1 and 1: 0 gives about -0.999994, 8 gives 0 and 16 about
// 0.999994. The capture and the signatures must share this function, or their samples would not
// agree byte for byte.
float gridCoordinate(int k) { return float(-160000 + 20000 * k) / 160001.0f; }
// Maps -1 to 0, 0 to 128 (127.5 rounded away from zero) and 1 to 255. The clamp keeps a value
// outside the range from wrapping in the cast.
uint8_t spotByte(float v) {
    const long b = std::lround((v + 1.0f) * 127.5f);
    return uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
}
// Clamps to 0 to 1 before scaling, so 0.5 gives 128 and 1.7 gives 255.
uint8_t transferByte(float v) { return uint8_t(std::lround(255.0f * std::fmin(1.0f, std::fmax(0.0f, v)))); }

// A FunctionType 0 function of 8-bit samples over [lo hi] on each input and one output, made or found
// again among the document's function records; the procedure's digest name is its user.
int sampledFunction(VmContext* ctx, DistContent* content, int inputs, int32_t lo, int32_t hi, int32_t perInput,
                    const uint8_t* samples, size_t count, VmValue user, VmValue* out) {
    // Two bounds for each input: a spot function gets [-1 1 -1 1], a transfer function [0 1]. The
    // count must be perInput to the power of inputs, as 17 * 17 = 289 or 256.
    VmArray* domain = vmNewArray(ctx, int64_t(inputs) * 2, 8);
    VmArray* range = vmNewArray(ctx, 2, 8);
    VmString* source = vmNewStringFrom(ctx, samples, count, 8);
    // The three allocations are judged together, so that the releases at the end handle a partial
    // failure as well.
    int e = domain && range && source ? 0 : E_VMerror;
    if (!e) {
        for (int i = 0; i < inputs; ++i) {
            domain->elems[2 * i] = vmInt(lo);
            domain->elems[2 * i + 1] = vmInt(hi);
        }
        range->elems[0] = vmInt(lo);
        range->elems[1] = vmInt(hi);
        DistSampledFunction fdesc{};
        fdesc.kind = 0;
        fdesc.domain = vmVal(domain);
        fdesc.range = vmVal(range);
        fdesc.samples = perInput;
        // A procedure without a digest has the key VM_EMPTY, which is passed on as VM_NULL.
        e = distMakeSampledFunction(ctx, content, &fdesc, vmVal(source), user == VM_EMPTY ? VM_NULL : user, out);
    }
    // These are the references made above, dropped on success and on failure alike.
    if (domain) objRelease(ctx, vmVal(domain));
    if (range) objRelease(ctx, vmVal(range));
    if (source) objRelease(ctx, vmVal(source));
    return e;
}

// Creates the dictionary on first use. After a failed allocation the slot stays null and null is
// returned, so a later call tries again.
VmDict* storeOf(VmContext* ctx, VmDict** slot, int capacity) {
    if (!*slot) *slot = vmNewDict(ctx, capacity, 8);
    return *slot;
}

// Compares the operator's C++ function, not its name, so a renamed binding is still recognised.
bool isDefaultSpot(VmValue v) { return vmIsType(v, VT_OPERATOR) && vmOpOf(v)->proc == opDefaultspot; }

// --- The capture frames ---------------------------------------------------------------------

struct CaptureFrame {
    DistContent* content;
    int32_t state;
    VmValue procedure;  // counted
    VmString* samples;  // counted, or null
    int32_t index;
    int32_t xi, yi;
    float input;
};

int captureCleanup(VmFrame* f, int code) {
    // With code 2 the references are kept and the frame data stays as it is.
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    if (d->procedure) objRelease(f->ctx, d->procedure);
    if (d->samples) objRelease(f->ctx, vmVal(d->samples));
    // Cleared so that a second call finds nothing to release.
    d->procedure = 0;
    d->samples = nullptr;
    return 1;
}

// Room for n more operands.
int ensureOperands(VmContext* ctx, uint32_t n) {
    if (ctx->limit - ctx->top >= int64_t(n)) return 0;
    if (vmGrowOperandStack(ctx, n)) return 0;
    // An error recorded by the growth itself takes precedence over the general stack overflow.
    return ctx->growError ? ctx->growError : E_stackoverflow;
}

int pushReal(VmContext* ctx, float v) {
    VmValue r = 0;
    if (int e = vmMakeReal(ctx, v, &r)) return e;
    const int e = vmPush(ctx, r);
    // After a successful push the reference stays with the operand stack, so it is released here
    // only on failure.
    if (e) objRelease(ctx, r);
    return e;
}

// The number the procedure left; stackunderflow or typecheck otherwise.
int popResult(VmContext* ctx, float* out) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    // A result of the wrong type is left on the stack.
    if (!vmIsNumber(v) || !objGetFloat(v, out)) return E_typecheck;
    vmPop(ctx, 1);
    return 0;
}

// Samples a spot procedure. Returning the procedure hands it to the interpreter, and the step is
// entered again with the result on the operand stack; returning 0 ends the capture, and an error
// code is returned as a value. The loop moves between states that need no interpreter run.
VmValue spotStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    DistState* state = d->content->job;
    for (;;) {
        switch (d->state) {
        case 0:
            d->samples = vmNewString(ctx, kSpotSamples, 8);
            if (!d->samples) return VmValue(E_VMerror);
            d->xi = d->yi = 0;
            d->state = 1;
            continue;
        case 1: {
            // Room for both coordinates is made before the first is pushed.
            if (int e = ensureOperands(ctx, 2)) return VmValue(e);
            if (int e = pushReal(ctx, gridCoordinate(d->xi))) return VmValue(e);
            if (int e = pushReal(ctx, gridCoordinate(d->yi))) {
                // Takes x off again, so a failed pair leaves no half of it on the stack.
                vmPop(ctx, 1);
                return VmValue(e);
            }
            d->state = 2;
            return d->procedure;
        }
        case 2: {
            float v = 0;
            if (int e = popResult(ctx, &v)) return VmValue(e);
            // Rows of 17 with x running fastest: xi 3 and yi 2 go to 2 * 17 + 3 = 37.
            // distBuildSpotSignatures uses the same layout, which the comparison depends on.
            d->samples->chars[d->yi * kGrid + d->xi] = spotByte(std::fmin(1.0f, std::fmax(-1.0f, v)));
            if (++d->xi == kGrid) {
                d->xi = 0;
                ++d->yi;
            }
            // After the 289th result yi is 17 and the grid is full.
            d->state = d->yi == kGrid ? 3 : 1;
            continue;
        }
        case 3: {
            // Set before the work, so that a further entry does nothing.
            d->state = 4;
            if (!state->spotSignatures)
                if (int e = distBuildSpotSignatures(ctx, state)) return VmValue(e);
            VmDict* store = storeOf(ctx, &state->spotFunctions, 1);
            if (!store) return VmValue(E_VMerror);
            const VmValue key = distProcedureDigestName(ctx, d->procedure);
            if (vmIsCode(key)) return key;
            // Gives either the name of a known spot function or a reference to a sampled one; both
            // are stored under the digest, where putSpotFunction finds them.
            const VmValue value = distSpotFunctionFromSamples(ctx, d->content, key, d->samples->chars);
            if (vmIsCode(value)) return value;
            // Without a digest there is no key to store the result under, so the capture ends
            // without an entry.
            if (key == VM_EMPTY) return 0;
            if (int e = dictPut(ctx, store, key, value)) return VmValue(e);
            return 0;
        }
        default: return 0;
        }
    }
}

// The counterpart of spotStep for transfer procedures, with one input and 256 results. There are
// no named functions to compare with, so the samples become a sampled function directly.
VmValue transferStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    DistState* state = d->content->job;
    constexpr float kStep = 1.0f / 255.0f;
    for (;;) {
        switch (d->state) {
        case 0:
            d->samples = vmNewString(ctx, kTransferSamples, 8);
            if (!d->samples) return VmValue(E_VMerror);
            d->index = 0;
            d->input = 0.0f;
            d->state = 1;
            continue;
        case 1:
            if (int e = ensureOperands(ctx, 1)) return VmValue(e);
            if (int e = pushReal(ctx, d->input)) return VmValue(e);
            d->state = 2;
            return d->procedure;
        case 2: {
            float v = 0;
            if (int e = popResult(ctx, &v)) return VmValue(e);
            d->samples->chars[d->index] = transferByte(v);
            ++d->index;
            // Computed from the index, not added up, so rounding errors do not accumulate. Index 0
            // gives 0, 128 about 0.502 and 255 practically 1.
            d->input = float(d->index) * kStep;
            d->state = d->index < kTransferSamples ? 1 : 3;
            continue;
        }
        case 3: {
            d->state = 4;
            VmDict* store = storeOf(ctx, &state->transferFunctions, 1);
            if (!store) return VmValue(E_VMerror);
            const VmValue key = distProcedureDigestName(ctx, d->procedure);
            if (vmIsCode(key)) return key;
            VmValue ref = VM_NULL;
            // One input over [0 1]; the samples are bytes in input order.
            if (int e = sampledFunction(ctx, d->content, 1, 0, 1, kTransferSamples, d->samples->chars,
                                        kTransferSamples, key, &ref))
                return VmValue(e);
            if (key == VM_EMPTY) return 0;
            if (int e = dictPut(ctx, store, key, ref)) return VmValue(e);
            return 0;
        }
        default: return 0;
        }
    }
}

// Moves the procedure from the operand stack into a new capture frame. VM_PUSHED means the work is
// still ahead: the function is in its store only after the interpreter has run the frame, so a
// halftone that needs it must be written later.
int pushCapture(VmContext* ctx, DistContent* content, VmStepProc step, const char* name) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue proc = vmArg(ctx, 0);
    const VmValue frameName = nameFromCString(ctx, name);
    if (vmIsCode(frameName)) return int(frameName);
    VmFrame* f = vmPushFrameValue(ctx, step, captureCleanup, 0, frameName, sizeof(CaptureFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    // Cleanup tests procedure and samples for null, so both must be zero before anything else can
    // fail.
    std::memset(d, 0, sizeof *d);
    d->content = content;
    // The frame takes its own reference before the pop removes the operand.
    objAddRef(proc);
    d->procedure = proc;
    vmPop(ctx, 1);
    return VM_PUSHED;
}

}  // namespace

// The key that ties capture and writing together: both sides derive it from the procedure, so
// equal digests share one stored function. VM_EMPTY means the procedure has no digest, and callers
// then go without an entry; an error code is passed through.
VmValue distProcedureDigestName(VmContext* ctx, VmValue procedure) {
    const VmValue digest = distObjectDigest(ctx, procedure);
    if (digest == VM_NULL) return VM_EMPTY;
    if (vmIsCode(digest)) return digest;
    const VmValue name = nameIntern(ctx, vmStr(digest)->chars, size_t(vmStr(digest)->h.length));
    // The name is made from the digest's bytes, so the string is released after interning, also
    // when that failed.
    objRelease(ctx, digest);
    return name;
}

// Fills the dictionary from the 289 sample bytes of a function, used as a name, to the function's
// own name. It is consulted by distSpotFunctionFromSamples.
int distBuildSpotSignatures(VmContext* ctx, DistState* state) {
    VmDict* d = storeOf(ctx, &state->spotSignatures, 21);
    if (!d) return E_VMerror;
    uint8_t samples[kSpotSamples];
    for (int which = 0; which < 21; ++which) {
        for (int yi = 0; yi < kGrid; ++yi)
            for (int xi = 0; xi < kGrid; ++xi)
                samples[yi * kGrid + xi] = spotByte(spotValue(which, gridCoordinate(xi), gridCoordinate(yi)));
        // The bytes may include zeros, so the name is made with an explicit length.
        const VmValue key = nameIntern(ctx, samples, sizeof samples);
        if (vmIsCode(key)) return int(key);
        // Two functions with the same samples keep the first.
        if (dictGet(ctx, d, key) != VM_EMPTY) continue;
        const VmValue value = nameFromCString(ctx, kSpotNames[which]);
        if (vmIsCode(value)) return int(value);
        if (int e = dictPut(ctx, d, key, value)) return e;
    }
    return 0;
}

// Turns 289 samples, in rows with x fastest, into the value for a SpotFunction entry: a name when
// all bytes equal a signature, otherwise a reference to a new or existing sampled function. A
// difference of one step in a single byte is enough for the second. The result may also be an
// error code.
VmValue distSpotFunctionFromSamples(VmContext* ctx, DistContent* content, VmValue procedureName,
                                    const uint8_t* samples) {
    DistState* state = content->job;
    // Callers other than spotStep need not have built the signatures.
    if (!state->spotSignatures)
        if (int e = distBuildSpotSignatures(ctx, state)) return VmValue(e);
    const VmValue key = nameIntern(ctx, samples, kSpotSamples);
    if (vmIsCode(key)) return key;
    const VmValue named = dictGet(ctx, state->spotSignatures, key);
    if (vmIsName(named)) return named;
    VmValue ref = VM_NULL;
    if (int e = sampledFunction(ctx, content, 2, -1, 1, kGrid, samples, kSpotSamples, procedureName, &ref))
        return VmValue(e);
    return ref;
}

// Expects the procedure on top of the operand stack. On E_typecheck it stays there; otherwise it
// is consumed.
int distCaptureSpotFunction(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue proc = vmArg(ctx, 0);
    // The default spot procedure needs no sampling, because putSpotFunction writes it as Diamond
    // without looking in the store.
    if (isDefaultSpot(proc)) {
        vmPop(ctx, 1);
        return 0;
    }
    if (!vmIsHeap(proc) || !(vmObj(proc)->attrs & A_EXEC)) return E_typecheck;
    return pushCapture(ctx, content, spotStep, "dist_capture_spot_function");
}

int distCaptureHalftoneTransfer(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue proc = vmArg(ctx, 0);
    // Only an executable heap object can be run for samples.
    if (!vmIsHeap(proc) || !(vmObj(proc)->attrs & A_EXEC)) return E_typecheck;
    return pushCapture(ctx, content, transferStep, "dist_capture_halftone_transfer_function");
}

// --- Halftone dictionaries ----------------------------------------------------------------

namespace {

struct Writer {
    VmContext* ctx;
    DistContent* content;
    DistState* state;
};

// A missing key gives VM_EMPTY, which the functions that receive the value deal with.
VmValue get(VmContext* ctx, VmDict* d, const char* key) { return dictGet(ctx, d, nameFromCString(ctx, key)); }

int putReal(VmContext* ctx, VmDict* d, int key, VmValue number) {
    float f = 0;
    // Integers are accepted and written as reals, so a frequency of 60 becomes 60.0.
    if (!objGetFloat(number, &f)) return E_typecheck;
    VmValue r = 0;
    if (int e = vmMakeReal(ctx, f, &r)) return e;
    const int e = dictPutSysName(ctx, d, key, r);
    // On success the reference is left with the dictionary.
    if (e) objRelease(ctx, r);
    return e;
}

int putInteger(VmContext* ctx, VmDict* d, int key, VmValue number) {
    // No conversion here: a real such as 16.0 is a type error.
    if (!vmIsInt(number)) return E_typecheck;
    return dictPutSysName(ctx, d, key, number);
}

// Starts a halftone object with Type and HalftoneType. A null source is for the components of
// types 2 and 4, which get no name.
int beginDict(Writer& w, VmDict* source, int type, DistObject** out, VmDict** dict) {
    if (int e = distNewObjectWithDict(w.ctx, w.state, out, 8, dict)) return e;
    int e = dictPutSysName(w.ctx, *dict, SN_Type, nameSystem(w.ctx, SN_Halftone));
    if (!e) e = dictPutSysName(w.ctx, *dict, SN_HalftoneType, vmInt(type));
    // In PDF/X mode the halftone name is left out.
    if (e || !source || distPdfXMode(w.state)) return e;
    const VmValue name = vmLiteral(dictGetSysName(w.ctx, source, SN_HalftoneName));
    if (!vmIsName(name)) return 0;
    // The entry is written as a string, although the source holds a name.
    VmString* s = vmNewStringFrom(w.ctx, nameText(name), nameLength(name), 8);
    if (!s) return E_VMerror;
    e = dictPutSysName(w.ctx, *dict, SN_HalftoneName, vmVal(s));
    if (e) objRelease(w.ctx, vmVal(s));
    return e;
}

// Writes the SpotFunction entry if the procedure can be named. A procedure that was not captured,
// or has no digest, leaves the entry out and still returns 0.
int putSpotFunction(Writer& w, VmDict* d, VmValue spot) {
    if (spot == VM_EMPTY || spot == VM_NULL) return 0;
    if (isDefaultSpot(spot)) return dictPutSysName(w.ctx, d, SN_SpotFunction, nameFromCString(w.ctx, "Diamond"));
    if (!w.state->spotFunctions) return 0;
    const VmValue key = distProcedureDigestName(w.ctx, spot);
    if (vmIsCode(key)) return int(key);
    if (key == VM_EMPTY) return 0;
    const VmValue v = dictGet(w.ctx, w.state->spotFunctions, key);
    // The stored value is a function name or an object reference, and both are names. The literal
    // form serves for the test; the value is written as stored.
    if (!vmIsName(vmLiteral(v))) return 0;
    return dictPutSysName(w.ctx, d, SN_SpotFunction, v);
}

// Works like putSpotFunction, on the store filled by transferStep: a halftone without a transfer
// function, or with one not captured, gets no entry and no error.
int putTransfer(Writer& w, VmDict* d, VmDict* source) {
    const VmValue tf = dictGetSysName(w.ctx, source, SN_TransferFunction);
    if (tf == VM_EMPTY || tf == VM_NULL || !w.state->transferFunctions) return 0;
    const VmValue key = distProcedureDigestName(w.ctx, tf);
    if (vmIsCode(key)) return int(key);
    if (key == VM_EMPTY) return 0;
    const VmValue v = dictGet(w.ctx, w.state->transferFunctions, key);
    if (!vmIsName(vmLiteral(v))) return 0;
    return dictPutSysName(w.ctx, d, SN_TransferFunction, v);
}

// The thresholds copied into the object's stream as they are.
int writeThresholds(Writer& w, DistObject* o, VmValue thresholds) {
    if (int e = distBeginStream(w.ctx, w.state, o)) return e;
    DistBitWriter bits{};
    if (int e = distBitsBegin(w.ctx, &bits, o->dataFile)) return e;
    int e = 0;
    if (vmIsType(thresholds, VT_STRING)) {
        const VmString* s = vmStr(thresholds);
        // Eight bits for each byte, so the stream holds the source bytes in their order. An empty
        // string gives an empty stream.
        for (int64_t i = 0; i < s->h.length && !e; ++i) e = distBitsPut(w.ctx, &bits, s->chars[i], 8);
    } else if (vmIsType(thresholds, VT_FILE)) {
        VmFile* f = vmFileOf(thresholds);
        // The file may have been read before, so reading starts again at its beginning.
        fileRewind(w.ctx, f);
        for (int ch; !e && (ch = fileGetc(w.ctx, f)) >= 0;) e = distBitsPut(w.ctx, &bits, uint32_t(ch), 8);
    } else {
        e = E_typecheck;
    }
    // The bit writer is closed after an error too, and the first error is the one returned.
    const int end = distBitsEnd(w.ctx, &bits);
    return e ? e : end;
}

int writeType1(Writer& w, VmDict* src, DistObject** out) {
    VmDict* d = nullptr;
    if (int e = beginDict(w, src, 1, out, &d)) return e;
    if (int e = putReal(w.ctx, d, SN_Frequency, dictGetSysName(w.ctx, src, SN_Frequency))) return e;
    if (int e = putReal(w.ctx, d, SN_Angle, dictGetSysName(w.ctx, src, SN_Angle))) return e;
    // Written only when true; false, or a missing entry, leaves it out.
    if (vmLiteral(dictGetSysName(w.ctx, src, SN_AccurateScreens)) == VM_TRUE)
        if (int e = dictPutSysName(w.ctx, d, SN_AccurateScreens, VM_TRUE)) return e;
    if (int e = putSpotFunction(w, d, dictGetSysName(w.ctx, src, SN_SpotFunction))) return e;
    return putTransfer(w, d, src);
}

// Types 6 (from 3 and 6), 10 and 16: the sizes, the transfer and the thresholds.
int writeThresholdType(Writer& w, VmDict* src, int type, DistObject** out) {
    VmDict* d = nullptr;
    if (int e = beginDict(w, src, type, out, &d)) return e;
    static const int kSix[] = {SN_Width, SN_Height};
    static const int kTen[] = {SN_Xsquare, SN_Ysquare};
    // Type 10 is described by two squares, the others by width and height. Both values are
    // required integers.
    const int* keys = type == 10 ? kTen : kSix;
    for (int i = 0; i < 2; ++i)
        if (int e = putInteger(w.ctx, d, keys[i], dictGetSysName(w.ctx, src, keys[i]))) return e;
    // The second rectangle of type 16 is optional, and each of its sizes is copied only when
    // present.
    if (type == 16)
        for (int key : {SN_Width2, SN_Height2}) {
            const VmValue v = dictGetSysName(w.ctx, src, key);
            if (v != VM_EMPTY)
                if (int e = putInteger(w.ctx, d, key, v)) return e;
        }
    if (int e = putTransfer(w, d, src)) return e;
    // Last, because it opens the object's stream and the dictionary entries are all in place by
    // then.
    return writeThresholds(w, *out, dictGetSysName(w.ctx, src, SN_Thresholds));
}

// Writes a single-screen halftone. Types 2, 4 and 5 end in E_typecheck, so a type 5 halftone
// cannot contain another collection.
int writeComponent(Writer& w, VmDict* src, int type, DistObject** out) {
    switch (type) {
    case 1: return writeType1(w, src, out);
    case 3:
    case 6: return writeThresholdType(w, src, 6, out);
    case 10: return writeThresholdType(w, src, 10, out);
    case 16: return writeThresholdType(w, src, 16, out);
    default: return E_typecheck;
    }
}

// The object is entered by reference, so several keys can share it, as the two colorant names of
// one component do.
int putReference(Writer& w, VmDict* d, VmValue key, DistObject* o) {
    const VmValue ref = distObjectRefName(w.ctx, w.state, o);
    if (vmIsCode(ref)) return int(ref);
    return dictPut(w.ctx, d, key, ref);
}

// PostScript types 2 and 4: four components, each under its two colorant names (Gray also as Default).
int writeColourHalftone(Writer& w, VmDict* src, int type, DistObject** out) {
    static const char* const kColours[4] = {"Red", "Green", "Blue", "Gray"};
    // The inner null entries fill the shorter rows and are skipped when the references are
    // written. The row order must match kColours.
    static const char* const kKeys[4][3] = {{"Red", "Cyan", nullptr}, {"Green", "Magenta", nullptr},
                                            {"Blue", "Yellow", nullptr}, {"Gray", "Black", "Default"}};
    DistObject* parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        // The source keys are composed from the colour, for example "RedFrequency". The longest,
        // "GreenSpotFunction", has 17 characters.
        char k[48];
        DistObject* o = nullptr;
        VmDict* d = nullptr;
        if (type == 2) {
            if (int e = beginDict(w, nullptr, 1, &o, &d)) return e;
            std::snprintf(k, sizeof k, "%sFrequency", kColours[i]);
            if (int e = putReal(w.ctx, d, SN_Frequency, get(w.ctx, src, k))) return e;
            std::snprintf(k, sizeof k, "%sAngle", kColours[i]);
            if (int e = putReal(w.ctx, d, SN_Angle, get(w.ctx, src, k))) return e;
            std::snprintf(k, sizeof k, "%sSpotFunction", kColours[i]);
            if (int e = putSpotFunction(w, d, get(w.ctx, src, k))) return e;
        } else {
            // A type 4 component becomes a type 6 halftone with its own width, height and
            // threshold stream.
            if (int e = beginDict(w, nullptr, 6, &o, &d)) return e;
            std::snprintf(k, sizeof k, "%sWidth", kColours[i]);
            if (int e = putInteger(w.ctx, d, SN_Width, get(w.ctx, src, k))) return e;
            std::snprintf(k, sizeof k, "%sHeight", kColours[i]);
            if (int e = putInteger(w.ctx, d, SN_Height, get(w.ctx, src, k))) return e;
            std::snprintf(k, sizeof k, "%sThresholds", kColours[i]);
            if (int e = writeThresholds(w, o, get(w.ctx, src, k))) return e;
        }
        // The components are written first; the type 5 dictionary made afterwards refers to all
        // four.
        if (int e = distWriteObject(w.ctx, w.content, o)) return e;
        parts[i] = o;
    }
    VmDict* d = nullptr;
    if (int e = beginDict(w, src, 5, out, &d)) return e;
    for (int i = 0; i < 4; ++i)
        for (const char* key : kKeys[i])
            if (key)
                if (int e = putReference(w, d, nameFromCString(w.ctx, key), parts[i])) return e;
    return 0;
}

// Writes a type 5 halftone by walking the slots of the source dictionary. Slots that are unused,
// or hold something other than a name with a dictionary, such as HalftoneType itself, fail the
// tests and are passed over.
int writeType5(Writer& w, VmDict* src, DistObject** out) {
    VmDict* d = nullptr;
    if (int e = beginDict(w, src, 5, out, &d)) return e;
    VmDictStorage* st = src->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue key = st->keys[i], value = st->values[i];
        if (!vmIsName(key) || !vmIsType(value, VT_DICT)) continue;
        const VmValue t = dictGetSysName(w.ctx, vmDictOf(value), SN_HalftoneType);
        if (!vmIsInt(t)) continue;
        const int type = vmIntOf(t);
        // A type 16 component is dropped below level 13, and the other components are still
        // written.
        if (type == 16 && distLevel(w.state) < 13) continue;
        DistObject* part = nullptr;
        // A dictionary found under two names is written as two objects, since no sharing is looked
        // for at this level.
        if (int e = writeComponent(w, vmDictOf(value), type, &part)) return e;
        if (int e = distWriteObject(w.ctx, w.content, part)) return e;
        if (int e = putReference(w, d, key, part)) return e;
    }
    return 0;
}

}  // namespace

// Sets the HT entry of a graphics state dictionary to Default or to a reference to the current
// halftone's object, which is built on first use. Captures do not happen here: spot and transfer
// functions must already be in their stores.
int distWriteHalftone(VmContext* ctx, DistContent* content, VmDict* gstate) {
    DistState* state = content->job;
    const GsState* gs = gsCurrent(ctx);
    const HtRecord* record =
        gs && vmIsType(gs->halftone, VT_HALFTONE) ? reinterpret_cast<const HtRecord*>(vmObj(gs->halftone)) : nullptr;
    VmDict* src = record && gs && vmIsType(gs->htDict, VT_DICT) ? vmDictOf(gs->htDict) : nullptr;
    const VmValue defaultName = nameSystem(ctx, SN_Default);
    // No halftone record, no dictionary or the name Default all lead to the name Default.
    if (!src || vmLiteral(dictGetSysName(ctx, src, SN_HalftoneName)) == defaultName)
        return dictPutSysName(ctx, gstate, SN_HT, defaultName);
    const VmValue tv = dictGetSysName(ctx, src, SN_HalftoneType);
    if (!vmIsInt(tv)) return E_typecheck;
    const int type = vmIntOf(tv);
    // PDF/X mode accepts types 1 and 5 and refuses the rest.
    if (distPdfXMode(state) && type != 1 && type != 5) return E_typecheck;
    // Below level 13 a type 16 halftone is left out: no HT entry is written and no error raised.
    if (type == 16 && distLevel(state) < 13) return 0;
    Writer w{ctx, content, state};
    DistObject* o = nullptr;
    // One object for one halftone set, of every type: the graphics states that name it again (each
    // sync of the state asks) refer to it, and no copy is left unreferenced.
    for (DistHalftoneEntry* e = state->halftones; e && !o; e = e->next)
        if (e->identity == record->identity) o = e->object;
    // Types 3 and 6 both come out as type 6, and types 2 and 4 as type 5, so the number in the
    // output can differ from the source's.
    if (!o) {
        int e = 0;
        switch (type) {
        case 1: e = writeType1(w, src, &o); break;
        case 2:
        case 4: e = writeColourHalftone(w, src, type, &o); break;
        case 5: e = writeType5(w, src, &o); break;
        case 3:
        case 6:
        case 10:
        case 16: e = writeComponent(w, src, type, &o); break;
        default: e = E_typecheck; break;
        }
        if (e) return e;
        // Remembered only after a successful build, so a failed halftone is not found by a later
        // state.
        auto* entry = static_cast<DistHalftoneEntry*>(memAllocZero(ctx, sizeof(DistHalftoneEntry)));
        if (!entry) return E_VMerror;
        entry->identity = record->identity;
        entry->object = o;
        entry->next = state->halftones;
        state->halftones = entry;
    }
    // Covers a new object and one found in the list: whichever has not been written yet is written
    // now, and later states just refer to it.
    if (!(o->flags & DIST_OBJ_WRITTEN))
        if (int e = distWriteObject(ctx, content, o)) return e;
    const VmValue ref = distObjectRefName(ctx, state, o);
    if (vmIsCode(ref)) return int(ref);
    return dictPutSysName(ctx, gstate, SN_HT, ref);
}

// Frees the list entries but not the objects they point to. The head is cleared, so a second call
// does nothing.
void distFreeHalftoneList(VmContext* ctx, DistState* state) {
    for (DistHalftoneEntry* e = state->halftones; e;) {
        DistHalftoneEntry* next = e->next;
        memFree(ctx, e);
        e = next;
    }
    state->halftones = nullptr;
}
