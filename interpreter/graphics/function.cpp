// Function objects: compilation of function dictionaries into records kept in
// the dictionary's cached-object slot, and their evaluators (sampled at
// orders 1 and 3, exponential, stitching, and the 16.16 calculator machine).
#include "function.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "graphics.h"
#include "kplplatform.h"
#include "vmcore.h"
#include "vmpdfscan.h"

// Compiles a function dictionary into one FuncRecord and passes float inputs to the evaluator
// stored in that record. funcCreate enters createAt, which picks a builder by FunctionType and
// parks the result in the dictionary's attached slot; funcOf borrows it from there, so creation
// must come first. funcEvaluate clips inputs to the domain, runs the evaluator and clips outputs
// when a range is kept; stitching functions re-enter it for their parts. Evaluators may overwrite
// the input array, so funcEvaluateCached copies the inputs before the call. opExecfunction drives
// the whole path from the operand stack.
VmValue (*funcOpenPdfStream)(VmContext* ctx, VmValue stream) = nullptr;
// Both hooks start out null and are tested before each call. Without this one, only the PDF state
// flag lets reuseCompiled keep an existing record.
int (*funcDomPainting)(VmContext* ctx) = nullptr;

namespace {

// Shared by all contexts, hence atomic. newRecord increments before storing, so the first record
// gets serial 1.
std::atomic<int32_t> gFuncSerial{0};

constexpr int kMaxStitched = 2000;
// Also the length of the fixed arrays j, sizes, enc and dom (the last two doubled), so m must be
// checked against it before they are filled.
constexpr int kMaxInputs = 16;         // sampled functions
constexpr int kMaxOutputs = 2000;
// 256 MiB, compared with the table size as if each sample took four bytes, whatever the real
// width.
constexpr int64_t kMaxSampleBytes = int64_t(1) << 28;
constexpr int kMaxNesting = 32;        // stitching within stitching
// Length of the array inside Calc. An operator that pushes has to compare the count with it first.
constexpr int kCalcStack = 100;
constexpr int kCalcDepth = 100;        // if / ifelse nesting

// Accepts a plain dictionary or a PDF stream, whose own dictionary then serves as the function
// dictionary. Null means the object cannot be a function, and callers turn that into a typecheck.
VmDict* dictOfFunction(VmValue object) {
    if (vmIsType(object, VT_DICT)) return vmDictOf(object);
    if (vmIsType(object, VT_PDFSTREAM)) {
        const VmValue d = reinterpret_cast<VmPdfStream*>(vmObj(object))->dict;
        if (vmIsType(d, VT_DICT)) return vmDictOf(d);
    }
    return nullptr;
}

bool intEntry(VmValue v, int32_t* out) { return objGetIntRounded(v, out) != 0; }

// A numeric array of exactly n entries (n < 0: any even length up to -n, the count in *count).
int floatArray(VmContext* ctx, VmValue v, float* out, int n) {
    (void)ctx;
    // The length must equal n exactly. A bad element stops the loop with the earlier entries of
    // out already written, so the array is meaningless after an error.
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != n) return E_typecheck;
    for (int i = 0; i < n; ++i)
        if (!objGetFloat(objArrayGet(vmArr(v), i), &out[i])) return E_typecheck;
    return 0;
}

// Checks the shape of a list of pairs and returns the number of pairs: [0 1 -1 1] gives 2. Empty
// and odd arrays are refused, so an accepted Domain or Range has at least one pair. The elements
// themselves are not looked at here; floatArray does that later.
int evenArrayLength(VmValue v, int32_t* half) {
    if (!vmIsType(v, VT_ARRAY)) return E_typecheck;
    const int32_t len = vmArr(v)->h.length;
    if (len <= 0 || (len & 1)) return E_typecheck;
    *half = len / 2;
    return 0;
}

// One allocation holds the record and its arrays; the pieces are carved in order.
struct Carver {
    // take does no bounds check. The extra size passed to newRecord must cover each piece carved
    // afterwards, so a new take needs a matching term in that sum.
    uint8_t* base;
    size_t used;
    template <typename T>
    T* take(size_t count) {
        // Rounds the offset up to a multiple of 8 so that pointers and floats are aligned: after
        // 12 bytes the next piece starts at 16. Each take can lose up to 7 bytes this way, which
        // the slack in newRecord pays for.
        used = (used + 7) & ~size_t(7);
        T* p = reinterpret_cast<T*>(base + used);
        used += sizeof(T) * count;
        return p;
    }
};

// Allocates the record with room for its arrays and points the carver just behind the header. The
// block is zeroed, and evaluation relies on that: a range left null means that outputs are not
// clipped.
FuncRecord* newRecord(VmContext* ctx, size_t extra, int type, int m, int n, Carver* c) {
    const size_t bytes = sizeof(FuncRecord) + 64 + extra;
    auto* block = static_cast<uint8_t*>(memAllocZero(ctx, bytes));
    if (!block) return nullptr;
    auto* f = reinterpret_cast<FuncRecord*>(block);
    // This single reference belongs to the builder, and createAt later hands it over to the
    // dictionary's slot.
    f->h.refs = 1;
    f->h.attrs = A_READ;
    f->h.type = VT_FUNCTION;
    // Tells apart two records that happen to occupy the same address one after the other;
    // funcEvaluateCached compares it.
    f->serial = ++gFuncSerial;
    f->type = type;
    f->m = m;
    f->n = n;
    f->size = int32_t(bytes);
    c->base = block;
    c->used = sizeof(FuncRecord);
    return f;
}

// Reads count bytes of a data source: a string (repeated from its start), a
// file (from position 0) or a PDF stream's decoded data.
int readSource(VmContext* ctx, VmValue src, uint8_t* out, int64_t count) {
    if (vmIsType(src, VT_STRING)) {
        VmString* s = vmStr(src);
        if (!(s->h.attrs & A_READ)) return E_invalidaccess;
        const int64_t len = s->h.length;
        // An empty string cannot be repeated, and the loop below would never advance on it.
        if (len <= 0) return count ? E_ioerror : 0;
        // Copies whole repetitions and then the remainder: a 3-byte string asked for 8 bytes is
        // copied as 3, 3 and 2.
        for (int64_t i = 0; i < count;) {
            const int64_t n = count - i < len ? count - i : len;
            std::memcpy(out + i, s->chars, size_t(n));
            i += n;
        }
        return 0;
    }
    VmValue file = src;
    bool owned = false;
    if (vmIsType(src, VT_PDFSTREAM)) {
        if (!funcOpenPdfStream) return E_ioerror;
        // The hook returns either a file or an error code packed in a VmValue, so the code test
        // has to come before any use as a file. A file opened here is released below, even when
        // reading fails.
        file = funcOpenPdfStream(ctx, src);
        if (vmIsCode(file)) return int(file);
        owned = true;
    } else if (!vmIsType(src, VT_FILE)) {
        return E_typecheck;
    } else if (fileRewind(ctx, vmFileOf(file))) {
        return E_typecheck;
    }
    int e = 0;
    for (int64_t i = 0; i < count && !e;) {
        // Reads go in pieces of at most 1 MiB, which keeps the 64-bit count within the int32_t
        // length of one call.
        const int32_t n = int32_t(count - i > (1 << 20) ? (1 << 20) : count - i);
        e = fileReadBytes(ctx, file, out + i, n);
        i += n;
    }
    if (owned) objRelease(ctx, file);
    return e ? E_ioerror : 0;
}

// --- Sampled functions -------------------------------------------------------------------------

inline uint32_t sampleAt(const FuncSampled* s, int64_t index) {
    const uint8_t* p = s->samples + index * s->bytes;
    switch (s->bytes) {
    case 1: return p[0];
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case 3: return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

// Encodes every input: the cell index into j[], the fraction over the input.
void encodeInputs(FuncRecord* f, float* in, int32_t* j) {
    auto* s = static_cast<FuncSampled*>(f->data);
    for (int i = 0; i < f->m; ++i) {
        const float top = float(s->sizes[i] - 1);
        float e = s->encode[2 * i] + s->encode[2 * i + 1] * in[i];
        if (!(e > 0)) e = 0;  // NaN too
        // At the upper end e equals the last index and the fraction is 0. The evaluators take a
        // zero fraction as the sign not to use the neighbour beyond it.
        if (e > top) e = top;
        const float fl = std::floor(e);
        j[i] = int32_t(fl);
        in[i] = e - fl;
    }
}

void decodeOutputs(FuncRecord* f, const float* values, float* out) {
    auto* s = static_cast<FuncSampled*>(f->data);
    // The scale to the sample's full value is already folded into the second coefficient, so raw
    // sample numbers can be passed in directly.
    for (int o = 0; o < f->n; ++o) out[o] = s->decode[2 * o] + values[o] * s->decode[2 * o + 1];
}

// One-input case: blends two neighbouring groups of n samples. With samples 10 and 30 and fraction
// 0.25 the raw value is 10 + 20 * 0.25 = 15.
int sampledLinear1(VmContext* ctx, FuncRecord* f, FuncArgs* a) {
    auto* s = static_cast<FuncSampled*>(f->data);
    int32_t j;
    encodeInputs(f, a->in, &j);
    const float t = a->in[0];
    const int n = f->n;
    // Up to eight outputs need no allocation; a larger buffer is freed before returning.
    float stack[8];
    float* v = n <= 8 ? stack : static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(n)));
    if (!v) return E_VMerror;
    const int64_t base = int64_t(j) * n;
    for (int o = 0; o < n; ++o) {
        const float s0 = float(sampleAt(s, base + o));
        // At a fraction of 0 the right neighbour is not read. That matters at the last sample,
        // which has none.
        v[o] = t == 0 ? s0 : s0 + (float(sampleAt(s, base + n + o)) - s0) * t;
    }
    decodeOutputs(f, v, a->out);
    if (v != stack) memFree(ctx, v);
    return 0;
}

// Gathers the 2^m corners of the cell, then folds the table one input at a time until corner 0
// holds the result. Bit i of a corner number says whether the upper neighbour along input i is
// used: with m = 2, corner 2 is (j0, j1 + 1).
int sampledMultilinear(VmContext* ctx, FuncRecord* f, FuncArgs* a) {
    auto* s = static_cast<FuncSampled*>(f->data);
    const int m = f->m, n = f->n;
    int32_t j[kMaxInputs];
    encodeInputs(f, a->in, j);
    const int64_t corners = int64_t(1) << m;
    float stack[1024];
    const int64_t need = corners * n;
    float* table = need <= 1024 ? stack : static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(need)));
    if (!table) return E_VMerror;
    for (int64_t c = 0; c < corners; ++c) {
        // The first input varies fastest in the table. With sizes 4 and 3, cell (1, 2) has index 1
        // + 2 * 4 = 9, and its n outputs lie side by side from sample 9 * n.
        int64_t index = 0, stride = 1;
        bool needed = true;
        for (int i = 0; i < m; ++i) {
            int32_t ji = j[i];
            if (c & (int64_t(1) << i)) {
                if (a->in[i] == 0) {
                    needed = false;  // never read past the table along a whole-number input
                    break;
                }
                ++ji;
            }
            index += ji * stride;
            stride *= s->sizes[i];
        }
        // Skipped corners stay uninitialised. This is harmless because the fold passes over the
        // same inputs with fraction 0, so these entries never reach corner 0.
        if (!needed) continue;
        for (int o = 0; o < n; ++o) table[c * n + o] = float(sampleAt(s, index * n + o));
    }
    for (int i = 0; i < m; ++i) {
        const float t = a->in[i];
        if (t == 0) continue;
        const int64_t bit = int64_t(1) << i;
        for (int64_t c = 0; c < corners; ++c) {
            if (c & bit) continue;
            // Values merged along the earlier inputs live in the corners with those bits clear.
            if (c & (bit - 1)) continue;
            float* lo = &table[c * n];
            const float* hi = &table[(c | bit) * n];
            for (int o = 0; o < n; ++o) lo[o] += (hi[o] - lo[o]) * t;
        }
    }
    decodeOutputs(f, table, a->out);
    if (table != stack) memFree(ctx, table);
    return 0;
}

// Cubic through p1 at t = 0 and p2 at t = 1, with slopes taken from the outer points. It is
// rewritten as a Bezier curve with inner points b1 and b2 and evaluated by repeated interpolation.
// For 0, 1, 2, 3 and t = 0.5 the inner points are 4/3 and 5/3, and the result is 1.5.
float catmullRom(float p0, float p1, float p2, float p3, float t) {
    const float b0 = p1, b1 = p1 + (p2 - p0) / 6, b2 = p2 - (p3 - p1) / 6, b3 = p2;
    const float u = 1 - t;
    const float c0 = b0 * u + b1 * t, c1 = b1 * u + b2 * t, c2 = b2 * u + b3 * t;
    const float d0 = c0 * u + c1 * t, d1 = c1 * u + c2 * t;
    return d0 * u + d1 * t;
}

// Works like the multilinear evaluator with four neighbours per input instead of two, so the table
// has 4^m groups of n values. Point p is read as base-4 digits, the lowest digit belonging to
// input 0.
int sampledCubic(VmContext* ctx, FuncRecord* f, FuncArgs* a) {
    auto* s = static_cast<FuncSampled*>(f->data);
    const int m = f->m, n = f->n;
    int32_t j[kMaxInputs];
    encodeInputs(f, a->in, j);
    int64_t points = 1;
    for (int i = 0; i < m; ++i) points *= 4;
    const int64_t need = points * n;
    float stack[1024];
    float* table = need <= 1024 ? stack : static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(need)));
    if (!table) return E_VMerror;
    for (int64_t p = 0; p < points; ++p) {
        int64_t index = 0, stride = 1, q = p;
        for (int i = 0; i < m; ++i) {
            const int d = int(q & 3);
            q >>= 2;
            int32_t ji = j[i];
            if (a->in[i] != 0) ji += d - 1;  // neighbours j-1 .. j+2
            // Neighbours outside the table repeat the edge sample: at j = 0 the four indices are
            // 0, 0, 1, 2.
            if (ji < 0) ji = 0;
            if (ji > s->sizes[i] - 1) ji = s->sizes[i] - 1;
            index += ji * stride;
            stride *= s->sizes[i];
        }
        for (int o = 0; o < n; ++o) table[p * n + o] = float(sampleAt(s, index * n + o));
    }
    // Reduce along each input: runs of four with stride 4^i x n; the result goes to the first.
    int64_t stride = n;
    for (int i = 0; i < m; ++i, stride *= 4) {
        const float t = a->in[i];
        if (t == 0) continue;  // all four neighbours are the sample j
        // Each pass combines the four runs that differ only in digit i and writes over the first.
        // Runs whose lower digits are not zero hold leftovers of earlier passes; they are computed
        // too, but do not reach the first n entries.
        for (int64_t p = 0; p < need; p += stride * 4)
            for (int64_t r = 0; r < stride; ++r)
                table[p + r] = catmullRom(table[p + r], table[p + stride + r], table[p + 2 * stride + r],
                                          table[p + 3 * stride + r], t);
    }
    decodeOutputs(f, table, a->out);
    if (table != stack) memFree(ctx, table);
    return 0;
}

// Checks the dictionary entries, allocates a single record, then converts the sample data into
// whole bytes. Nothing is allocated until the sizes, the Encode array and the domain have passed,
// so the early returns have nothing to clean up.
int createSampled(VmContext* ctx, VmDict* d, FuncRecord** out) {
    int32_t m, n = 0, nd = 0;
    const VmValue domain = dictGetSysName(ctx, d, SN_Domain);
    if (int e = evenArrayLength(domain, &m)) return e;
    const VmValue range = dictGetSysName(ctx, d, SN_Range);
    VmValue decode = dictGetSysName(ctx, d, SN_Decode);
    // One of Range and Decode is enough, and whichever is present stands in for the other. With
    // both given, they must describe the same number of outputs.
    if (range == VM_EMPTY && decode == VM_EMPTY) return E_typecheck;
    if (range != VM_EMPTY && evenArrayLength(range, &n)) return E_typecheck;
    if (decode != VM_EMPTY && evenArrayLength(decode, &nd)) return E_typecheck;
    if (range == VM_EMPTY) n = nd;
    if (decode == VM_EMPTY) {
        decode = range;
        nd = n;
    }
    if (nd != n) return E_typecheck;
    int32_t bps;
    const VmValue bv = dictGetSysName(ctx, d, SN_BitsPerSample);
    if (!vmIsNumber(bv) || !intEntry(bv, &bps)) return E_typecheck;
    if (bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 12 && bps != 16 && bps != 24 && bps != 32)
        return E_rangecheck;
    int32_t order = 1;
    const VmValue ov = dictGetSysName(ctx, d, SN_Order);
    if (ov != VM_EMPTY && (!vmIsNumber(ov) || !intEntry(ov, &order) || (order != 1 && order != 3))) return E_typecheck;
    const VmValue source = dictGetSysName(ctx, d, SN_DataSource);
    if (!vmIsType(source, VT_STRING) && !vmIsType(source, VT_FILE) && !vmIsType(source, VT_PDFSTREAM))
        return E_typecheck;
    // Has to stand before the loops that fill sizes, enc and dom, whose length is fixed by
    // kMaxInputs.
    if (m > kMaxInputs || n > kMaxOutputs) return E_limitcheck;
    const VmValue sv = dictGetSysName(ctx, d, SN_Size);
    if (!vmIsType(sv, VT_ARRAY) || vmArr(sv)->h.length != m) return E_typecheck;
    int32_t sizes[kMaxInputs];
    int64_t points = 1;
    for (int i = 0; i < m; ++i) {
        const VmValue e = objArrayGet(vmArr(sv), i);
        if (!vmIsNumber(e) || !intEntry(e, &sizes[i]) || sizes[i] <= 0) return E_typecheck;
        // Cubic interpolation wants four samples along each input; one shorter dimension turns the
        // whole function linear.
        if (sizes[i] < 4) order = 1;
        points *= sizes[i];
        // Testing after each factor keeps the product within 64 bits: it was at most 2^28 before,
        // and one more int32_t factor brings it below 2^59.
        if (points * n * 4 > kMaxSampleBytes) return E_limitcheck;
    }
    if (order == 3) {
        // Bounds the cubic evaluator's working table at 2^22 floats. Eight inputs and four outputs
        // need 4 * 4^8 = 262144 and pass; twelve inputs fail with a single output.
        int64_t scratch = n;
        for (int i = 0; i < m; ++i) scratch *= 4;
        if (scratch > (int64_t(1) << 22)) return E_limitcheck;
    } else if ((int64_t(1) << m) * n > (int64_t(1) << 22)) {
        return E_limitcheck;
    }
    float enc[2 * kMaxInputs];
    const VmValue ev = dictGetSysName(ctx, d, SN_Encode);
    if (ev != VM_EMPTY) {
        if (int e = floatArray(ctx, ev, enc, 2 * m)) return e;
    } else {
        // The default Encode maps the domain onto the sample indices, 0 to size - 1.
        for (int i = 0; i < m; ++i) {
            enc[2 * i] = 0;
            enc[2 * i + 1] = float(sizes[i] - 1);
        }
    }
    float dom[2 * kMaxInputs];
    if (int e = floatArray(ctx, domain, dom, 2 * m)) return e;
    for (int i = 0; i < m; ++i)
        if (!(dom[2 * i] <= dom[2 * i + 1])) return E_rangecheck;
    const int bytes = bps <= 8 ? 1 : bps <= 16 ? 2 : bps == 24 ? 3 : 4;
    const int64_t count = points * n;
    const int64_t sampleBytes = count * bytes;
    // Samples follow each other without padding between rows, so only the total is rounded up:
    // five 12-bit samples are 60 bits, read as 8 bytes.
    const int64_t packed = (count * bps + 7) / 8;
    Carver c;
    // The factor 4 covers domain and encode for the inputs, range and decode for the outputs. This
    // sum must match the take calls below.
    const size_t extra = sizeof(float) * size_t(4 * m + 4 * n) + sizeof(int32_t) * size_t(m) + sizeof(FuncSampled) +
                         size_t(sampleBytes) + 64;
    FuncRecord* f = newRecord(ctx, extra, 0, m, n, &c);
    if (!f) return E_VMerror;
    f->domain = c.take<float>(size_t(2 * m));
    f->range = c.take<float>(size_t(2 * n));
    auto* s = c.take<FuncSampled>(1);
    s->sizes = c.take<int32_t>(size_t(m));
    s->encode = c.take<float>(size_t(2 * m));
    s->decode = c.take<float>(size_t(2 * n));
    s->samples = c.take<uint8_t>(size_t(sampleBytes));
    s->bytes = bytes;
    f->data = s;
    std::memcpy(f->domain, dom, sizeof(float) * size_t(2 * m));
    int e = floatArray(ctx, range != VM_EMPTY ? range : decode, f->range, 2 * n);
    float dec[2];
    for (int o = 0; o < n && !e; ++o) {
        if (!objGetFloat(objArrayGet(vmArr(decode), 2 * o), &dec[0]) ||
            !objGetFloat(objArrayGet(vmArr(decode), 2 * o + 1), &dec[1]))
            e = E_typecheck;
        // The divisor is the largest widened value, not the largest packed one: samples of up to
        // eight bits are stretched to 0..255 and 12-bit ones to 0..65535. With Decode [0 1] and 4
        // bits, sample 15 is stored as 255 and decodes to 1.
        const double scale = bps <= 8 ? 1.0 / 255 : bps <= 16 ? 1.0 / 65535 : bps == 24 ? 1.0 / 16777215 : std::ldexp(1.0, -32);
        s->decode[2 * o] = dec[0];
        s->decode[2 * o + 1] = float(double(dec[1] - dec[0]) * scale);
    }
    for (int i = 0; i < m; ++i) {
        s->sizes[i] = sizes[i];
        const float d0 = dom[2 * i], d1 = dom[2 * i + 1];
        // A domain of zero width would divide by zero; slope 0 maps its single point to the first
        // Encode value. Otherwise domain [-1 1] with Encode [0 4] gives slope 2 and offset 0 - 2 *
        // -1 = 2.
        const float slope = d1 == d0 ? 0 : (enc[2 * i + 1] - enc[2 * i]) / (d1 - d0);
        s->encode[2 * i] = enc[2 * i] - slope * d0;
        s->encode[2 * i + 1] = slope;
    }
    uint8_t* raw = nullptr;
    if (!e) {
        raw = static_cast<uint8_t*>(memAlloc(ctx, size_t(packed ? packed : 1)));
        if (!raw) e = E_VMerror;
    }
    // The packed data goes into a temporary buffer, since the widened samples in the record can
    // take more room: 1-bit samples grow eightfold.
    if (!e) e = readSource(ctx, source, raw, packed);
    if (!e) {
        // Widen the big-endian bit stream.
        int64_t bit = 0;
        for (int64_t i = 0; i < count; ++i, bit += bps) {
            uint32_t v = 0;
            if (bps >= 8) {
                const uint8_t* p = raw + bit / 8;
                if (bps == 12) {
                    // Two 12-bit samples share three bytes: AB CD EF yields ABC at bit 0 and DEF
                    // at bit 12, where the low half of the middle byte comes first.
                    v = (bit & 7) ? ((uint32_t(p[0] & 0x0f) << 8) | p[1]) : ((uint32_t(p[0]) << 4) | (p[1] >> 4));
                } else {
                    for (int b = 0; b < bps / 8; ++b) v = (v << 8) | p[b];
                }
            } else {
                // Samples narrower than a byte are taken from the high end down. In the byte
                // 10110100 with 2 bits each, the sample at bit 4 is shifted right by 2 and masked
                // to 01.
                v = (raw[bit / 8] >> (8 - bps - (bit & 7))) & ((1u << bps) - 1);
            }
            uint8_t* dst = s->samples + i * bytes;
            switch (bps) {
            case 1: dst[0] = v ? 255 : 0; break;
            // Multiplying by 85, or by 17 for four bits, repeats the bit pattern across the byte,
            // so 3 and 15 both become 255.
            case 2: dst[0] = uint8_t(v * 85); break;
            case 4: dst[0] = uint8_t(v * 17); break;
            case 8: dst[0] = uint8_t(v); break;
            case 12: {
                // Repeats the top four bits at the bottom, which turns FFF into FFFF and ABC into
                // ABCA. The full range is reached without a division.
                const uint16_t w = uint16_t((v << 4) | (v >> 8));
                std::memcpy(dst, &w, 2);
                break;
            }
            case 16: {
                const uint16_t w = uint16_t(v);
                std::memcpy(dst, &w, 2);
                break;
            }
            case 24:
                dst[0] = uint8_t(v >> 16);
                dst[1] = uint8_t(v >> 8);
                dst[2] = uint8_t(v);
                break;
            default: std::memcpy(dst, &v, 4); break;
            }
        }
    }
    memFree(ctx, raw);
    if (e) {
        // A plain free is enough, as a sampled record holds no references to other objects.
        memFree(ctx, f);
        return e;
    }
    f->order = order;
    // Packs the sample width in bytes from bit 1 and the low 24 bits of the table size from bit 8.
    // The evaluators here use the fields of FuncSampled instead.
    f->flags = (order == 1 ? uint32_t(FUNC_ORDER1) : 0u) | (uint32_t(bytes) << 1) |
               (uint32_t(sampleBytes & 0xFFFFFF) << 8);
    f->evaluate = order == 3 ? sampledCubic : m == 1 ? sampledLinear1 : sampledMultilinear;
    *out = f;
    return 0;
}

// --- Exponential functions ---------------------------------------------------------------------

int exponentialGeneral(VmContext*, FuncRecord* f, FuncArgs* a) {
    auto* x = static_cast<FuncExponential*>(f->data);
    const float v = a->in[0];
    float p;
    if (f->flags & FUNC_EXP_NINT) {
        // Power by repeated squaring. Unlike the logarithm below it also handles a negative x. For
        // N = 5, binary 101, the factors x and x^4 are multiplied together.
        int64_t k = int64_t(x->n);
        float base = v;
        if (k < 0) {
            k = -k;
            // Division by zero does not arise from a clipped input: for N < 0 createExponential
            // demands domain ends of the same sign, neither of them 0.
            base = 1.0f / v;
        }
        p = 1;
        while (k) {
            if (k & 1) p *= base;
            base *= base;
            k >>= 1;
        }
    } else {
        // Zero is answered directly because its logarithm is minus infinity.
        p = v == 0 ? 0 : std::exp(x->n * std::log(v));
    }
    for (int j = 0; j < f->n; ++j) a->out[j] = x->c0[j] + p * x->diff[j];
    return 0;
}

// With N = 1 the power is x itself, so the exponent is never read, and createExponential does not
// store it.
int exponentialLinear(VmContext*, FuncRecord* f, FuncArgs* a) {
    auto* x = static_cast<FuncExponential*>(f->data);
    for (int j = 0; j < f->n; ++j) a->out[j] = x->c0[j] + a->in[0] * x->diff[j];
    return 0;
}

int createExponential(VmContext* ctx, VmDict* d, FuncRecord** out) {
    float dom[2];
    if (int e = floatArray(ctx, dictGetSysName(ctx, d, SN_Domain), dom, 2)) return e;
    const VmValue c0v = dictGetSysName(ctx, d, SN_C0);
    const VmValue c1v = dictGetSysName(ctx, d, SN_C1);
    // The number of outputs follows C0 alone: a missing or plain numeric C0 means one output. C1
    // must then agree.
    int32_t n = 1;
    if (c0v != VM_EMPTY && !vmIsNumber(c0v)) {
        if (!vmIsType(c0v, VT_ARRAY)) return E_typecheck;
        n = vmArr(c0v)->h.length;
    }
    if (n <= 0 || n > kMaxOutputs) return n <= 0 ? E_typecheck : E_limitcheck;
    if (c1v != VM_EMPTY && !(vmIsNumber(c1v) && n == 1) && !(vmIsType(c1v, VT_ARRAY) && vmArr(c1v)->h.length == n))
        return E_typecheck;
    const VmValue rv = dictGetSysName(ctx, d, SN_Range);
    if (rv != VM_EMPTY && !(vmIsType(rv, VT_ARRAY) && vmArr(rv)->h.length == 2 * n)) return E_typecheck;
    const VmValue nv = dictGetSysName(ctx, d, SN_N);
    float N;
    if (!objGetFloat(nv, &N)) return E_typecheck;
    const bool integer = vmIsInteger(nv);
    // A real exponent goes through the logarithm, so the domain may not reach below zero. An N
    // written as 2.0 counts as real here.
    if (!integer && (dom[0] < 0 || dom[1] < 0)) return E_typecheck;
    // Refuses a domain that touches or spans zero when N is negative: [-1 1] gives the product -1
    // and fails, [0.5 2] gives 1 and passes. The negated form also catches NaN.
    if (N < 0 && !(double(dom[0]) * dom[1] > 0)) return E_typecheck;
    Carver c;
    FuncRecord* f = newRecord(ctx, sizeof(float) * size_t(2 + 4 * n) + sizeof(FuncExponential) + 32, 2, 1, n, &c);
    if (!f) return E_VMerror;
    f->domain = c.take<float>(2);
    auto* x = c.take<FuncExponential>(1);
    x->c0 = c.take<float>(size_t(n));
    x->diff = c.take<float>(size_t(n));
    f->data = x;
    f->domain[0] = dom[0];
    f->domain[1] = dom[1];
    int e = 0;
    for (int j = 0; j < n && !e; ++j) {
        // Defaults for missing entries: C0 is 0 and C1 is 1.
        float a = 0, b = 1;
        if (c0v != VM_EMPTY && !objGetFloat(vmIsNumber(c0v) ? c0v : objArrayGet(vmArr(c0v), j), &a)) e = E_typecheck;
        if (c1v != VM_EMPTY && !objGetFloat(vmIsNumber(c1v) ? c1v : objArrayGet(vmArr(c1v), j), &b)) e = E_typecheck;
        x->c0[j] = a;
        // diff holds plain C1 for now. The Range comparison below needs it in that form, so the
        // subtraction of C0 waits until after it.
        x->diff[j] = b;
    }
    if (!e && rv != VM_EMPTY) {
        float* r = c.take<float>(size_t(2 * n));
        e = floatArray(ctx, rv, r, 2 * n);
        bool same = true;
        // A Range that merely repeats C0 and C1 pair by pair is not recorded; f->range stays null
        // and funcEvaluate skips the output clip.
        for (int j = 0; j < n && !e; ++j) same = same && r[2 * j] == x->c0[j] && r[2 * j + 1] == x->diff[j];
        if (!same) f->range = r;
    }
    if (e) {
        memFree(ctx, f);
        return e;
    }
    for (int j = 0; j < n; ++j) x->diff[j] -= x->c0[j];
    if (integer) f->flags |= FUNC_EXP_NINT;
    if (integer && N == 1) {
        f->flags |= FUNC_EXP_N1;
        f->evaluate = exponentialLinear;
    } else {
        x->n = N;
        f->evaluate = exponentialGeneral;
    }
    *out = f;
    return 0;
}

// --- Stitching functions -----------------------------------------------------------------------

int createAt(VmContext* ctx, VmValue object, int depth);

// Finds the interval that x falls in, maps x through that interval's encoding and evaluates the
// matching function. Going through funcEvaluate applies the part's own domain and range as well.
int stitchingEvaluate(VmContext* ctx, FuncRecord* f, FuncArgs* a) {
    auto* s = static_cast<FuncStitching*>(f->data);
    const float x = a->in[0];
    // Intervals include their lower bound and not the upper one, except the last, which takes
    // everything left over. With bounds 0, 0.5, 1 the input 0.5 selects function 1, and so does 1.
    int i = 0;
    while (i < s->k - 1 && !(x < s->bounds[i + 1])) ++i;
    FuncRecord* sub = s->subs[i];
    float in = s->encode[2 * i] + s->encode[2 * i + 1] * x;
    // Results are gathered apart, and a->out is written only on success.
    float stack[256];
    float* out = f->n <= 256 ? stack : static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(f->n)));
    if (!out) return E_VMerror;
    FuncArgs sa{&in, out};
    const int e = funcEvaluate(ctx, sub, &sa);
    if (!e) std::memcpy(a->out, out, sizeof(float) * size_t(f->n));
    if (out != stack) memFree(ctx, out);
    return e;
}

// Compiles the parts first, since the output count n that sizes the record is known only from
// them. References taken on the parts sit in the temporary subs array until everything has passed,
// then move into the record.
int createStitching(VmContext* ctx, VmDict* d, FuncRecord** out, int depth) {
    float dom[2];
    if (int e = floatArray(ctx, dictGetSysName(ctx, d, SN_Domain), dom, 2)) return e;
    const VmValue fv = dictGetSysName(ctx, d, SN_Functions);
    if (!vmIsType(fv, VT_ARRAY)) return E_typecheck;
    const int32_t k = vmArr(fv)->h.length;
    if (k > kMaxStitched) return E_limitcheck;
    if (k < 1) return E_rangecheck;
    // Zeroed, so the cleanup loop can tell slots that were filled from those never reached.
    auto* subs = static_cast<FuncRecord**>(memAllocZero(ctx, sizeof(FuncRecord*) * size_t(k)));
    if (!subs) return E_VMerror;
    int e = 0;
    int32_t n = 0;
    for (int i = 0; i < k && !e; ++i) {
        const VmValue el = objArrayGet(vmArr(fv), i);
        if (!dictOfFunction(el)) {
            e = E_typecheck;
            break;
        }
        e = createAt(ctx, el, depth + 1);
        if (e) break;
        FuncRecord* sub = funcOf(ctx, el);
        if (!sub) {
            e = E_typecheck;
            break;
        }
        // Each part takes one input, and all have the same number of outputs. A part that fails
        // here is still stored below, so the cleanup releases its reference.
        if (sub->m != 1 || (i > 0 && sub->n != n)) e = E_typecheck;
        n = sub->n;
        // funcOf only borrows. When the same dictionary appears twice in Functions, compiling it
        // again can replace and release the first record, which this reference keeps alive.
        kplAtomicIncrement(&sub->h.refs);
        subs[i] = sub;
    }
    float* bounds = nullptr;
    float* encode = nullptr;
    float* range = nullptr;
    Carver c;
    FuncRecord* f = nullptr;
    if (!e) {
        // The float count is the domain pair, n range pairs, k + 1 bounds and k encoding pairs, in
        // step with the take calls below.
        f = newRecord(ctx, sizeof(float) * size_t(2 + 2 * n + (k + 1) + 2 * k) + sizeof(FuncStitching) +
                               sizeof(FuncRecord*) * size_t(k) + 64,
                      3, 1, n, &c);
        if (!f) e = E_VMerror;
    }
    if (!e) {
        f->domain = c.take<float>(2);
        f->domain[0] = dom[0];
        f->domain[1] = dom[1];
        range = c.take<float>(size_t(2 * n));
        auto* s = c.take<FuncStitching>(1);
        bounds = c.take<float>(size_t(k + 1));
        encode = c.take<float>(size_t(2 * k));
        s->subs = c.take<FuncRecord*>(size_t(k));
        s->k = k;
        s->bounds = bounds;
        s->encode = encode;
        f->data = s;
        const VmValue rv = dictGetSysName(ctx, d, SN_Range);
        if (rv != VM_EMPTY) {
            e = floatArray(ctx, rv, range, 2 * n);
            f->range = range;
        } else {
            // With no Range of its own, the function takes the union of its parts' ranges: [0 0.5]
            // and [0.2 1] combine to [0 1]. The flag makes the first pair count unconditionally,
            // otherwise the zeroed array would take part in the minimum and maximum.
            bool any = false;
            for (int i = 0; i < k; ++i) {
                if (!subs[i]->range) continue;
                for (int o = 0; o < n; ++o) {
                    const float lo = subs[i]->range[2 * o], hi = subs[i]->range[2 * o + 1];
                    if (!any || lo < range[2 * o]) range[2 * o] = lo;
                    if (!any || hi > range[2 * o + 1]) range[2 * o + 1] = hi;
                }
                any = true;
            }
            if (any) f->range = range;
        }
        // Framing Bounds with the domain ends gives each of the k parts a lower and an upper bound
        // by plain indexing. The check below refuses a decreasing sequence or a NaN.
        bounds[0] = dom[0];
        bounds[k] = dom[1];
        const VmValue bv = dictGetSysName(ctx, d, SN_Bounds);
        if (!e && !(vmIsType(bv, VT_ARRAY) && vmArr(bv)->h.length == k - 1)) e = E_typecheck;
        for (int i = 0; i < k - 1 && !e; ++i)
            if (!objGetFloat(objArrayGet(vmArr(bv), i), &bounds[i + 1])) e = E_typecheck;
        for (int i = 0; i < k && !e; ++i)
            if (!(bounds[i] <= bounds[i + 1])) e = E_typecheck;
        float enc[2];
        const VmValue ev = dictGetSysName(ctx, d, SN_Encode);
        if (!e && !(vmIsType(ev, VT_ARRAY) && vmArr(ev)->h.length == 2 * k)) e = E_typecheck;
        for (int i = 0; i < k && !e; ++i) {
            if (!objGetFloat(objArrayGet(vmArr(ev), 2 * i), &enc[0]) ||
                !objGetFloat(objArrayGet(vmArr(ev), 2 * i + 1), &enc[1])) {
                e = E_typecheck;
                break;
            }
            // An empty interval gets slope 0 and maps to its first Encode value. For bounds 0.5 to
            // 1 and Encode [0 1] the slope is 2 and the offset -1, so x = 0.75 becomes 0.5.
            const float w = bounds[i + 1] - bounds[i];
            const float slope = w == 0 ? 0 : (enc[1] - enc[0]) / w;
            encode[2 * i] = enc[0] - slope * bounds[i];
            encode[2 * i + 1] = slope;
        }
        if (!e) {
            // Copied last, after which the record owns the references. Until then the error path
            // may release the parts through the local array and free the record as a bare block.
            std::memcpy(s->subs, subs, sizeof(FuncRecord*) * size_t(k));
            f->evaluate = stitchingEvaluate;
        }
    }
    if (e) {
        for (int i = 0; i < k; ++i)
            if (subs[i]) objRelease(ctx, vmVal(subs[i]));
        if (f) memFree(ctx, f);
        memFree(ctx, subs);
        return e;
    }
    // Frees just the temporary array; the references live on in the record.
    memFree(ctx, subs);
    *out = f;
    return 0;
}

// --- Calculator functions ----------------------------------------------------------------------

struct Calc {
    // Numbers are 16.16 fixed point, so 1.5 is 0x18000. Booleans share the array as -1 (all bits
    // set) for true and 0 for false. No whole number has the raw value -1, because its low 16 bits
    // are zero.
    int32_t v[kCalcStack];
    int count;
};

// Converts to 16.16, rounding to the nearest unit. Out-of-range values stick at the limits, so
// 40000 becomes just under 32768, and NaN becomes 0. The tests come before the rounding, whose
// result could not be narrowed meaningfully otherwise.
int32_t toFixed(double x) {
    const double r = x * 65536.0;
    if (!(r == r)) return 0;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return int32_t(std::llround(r));
}
inline double fromFixed(int32_t v) { return double(v) / 65536.0; }
inline bool isWhole(int32_t v) { return (v & 0xFFFF) == 0; }

int calcRun(VmContext* ctx, VmValue program, Calc* s, int depth);

// Runs one operator on the stack; c is a reference, so changing it changes the stack itself.
// pending holds the procedures that calcRun has met and not yet used, and depth is passed on only
// by if and ifelse.
int calcOperator(VmContext* ctx, int sn, Calc* s, VmValue* pending, int depth) {
    int32_t* v = s->v;
    int& c = s->count;
    auto need = [&](int k) { return c >= k; };
#define NEED(k) \
    if (!need(k)) return E_stackunderflow
    switch (sn) {
    case SN_abs: NEED(1); if (v[c - 1] < 0) v[c - 1] = int32_t(-int64_t(v[c - 1])); return 0;
    case SN_neg: NEED(1); v[c - 1] = int32_t(uint32_t(0) - uint32_t(v[c - 1])); return 0;
    // add, sub and neg work on unsigned values and wrap around, which avoids signed overflow. mul
    // and div go through toFixed and stop at the limits instead.
    case SN_add: NEED(2); v[c - 2] = int32_t(uint32_t(v[c - 2]) + uint32_t(v[c - 1])); --c; return 0;
    case SN_sub: NEED(2); v[c - 2] = int32_t(uint32_t(v[c - 2]) - uint32_t(v[c - 1])); --c; return 0;
    case SN_mul: NEED(2); v[c - 2] = toFixed(fromFixed(v[c - 2]) * fromFixed(v[c - 1])); --c; return 0;
    case SN_div:
    case SN_idiv: {
        NEED(2);
        if (v[c - 1] == 0) return E_undefinedresult;
        int32_t r = toFixed(fromFixed(v[c - 2]) / fromFixed(v[c - 1]));
        // Drops the fraction of the magnitude, so the result goes towards zero: -7 by 2 is -3.5
        // and becomes -3.
        if (sn == SN_idiv) r = r >= 0 ? (r & ~0xFFFF) : -((-r) & ~0xFFFF);
        v[c - 2] = r;
        --c;
        return 0;
    }
    case SN_mod:
        NEED(2);
        // Both operands must be whole; the remainder of two multiples of 65536 is again one. It
        // takes the sign of the dividend: -5 mod 3 is -2.
        if (!isWhole(v[c - 1]) || !isWhole(v[c - 2])) return E_typecheck;
        if (v[c - 1] == 0) return E_undefinedresult;
        v[c - 2] = int32_t(int64_t(v[c - 2]) % int64_t(v[c - 1]));
        --c;
        return 0;
    // Adding one unit less than 1 before masking rounds up: 1.25 is 0x14000, the sum 0x23FFF, the
    // result 0x20000. The sum is formed in 64 bits so that it cannot overflow.
    case SN_ceiling: NEED(1); v[c - 1] = int32_t((int64_t(v[c - 1]) + 0xFFFF) & ~int64_t(0xFFFF)); return 0;
    // Clearing the fraction bits of a two's complement number rounds down for negatives too: -1.25
    // becomes -2.
    case SN_floor: NEED(1); v[c - 1] = int32_t(uint32_t(v[c - 1]) & ~0xFFFFu); return 0;
    // Halves go upwards: 2.5 becomes 3 and -2.5 becomes -2.
    case SN_round: NEED(1); v[c - 1] = int32_t((int64_t(v[c - 1]) + 0x8000) & ~int64_t(0xFFFF)); return 0;
    case SN_truncate:
    case SN_cvi: {
        NEED(1);
        const int64_t x = v[c - 1];
        // Masks the magnitude rather than the number, because masking a negative directly would
        // round down as floor does.
        v[c - 1] = int32_t(x >= 0 ? (x & ~int64_t(0xFFFF)) : -((-x) & ~int64_t(0xFFFF)));
        return 0;
    }
    // There is a single number format, so conversion to real has nothing to do but check for an
    // operand.
    case SN_cvr: NEED(1); return 0;
    // One bitwise operation serves both kinds of operand, since true has all bits set: true and
    // false gives 0.
    case SN_and: NEED(2); v[c - 2] &= v[c - 1]; --c; return 0;
    case SN_or: NEED(2); v[c - 2] |= v[c - 1]; --c; return 0;
    case SN_xor: NEED(2); v[c - 2] ^= v[c - 1]; --c; return 0;
    case SN_not: NEED(1); v[c - 1] = ~v[c - 1]; return 0;
    case SN_bitshift: {
        NEED(2);
        const int32_t shift = v[c - 1] >> 16;
        // Shifts the integer part as an unsigned 16-bit value. Bits pushed out on the left are
        // lost, zeros enter on the right shift, and a distance of 16 or more gives 0. For example,
        // 1 4 bitshift gives 16.
        const uint32_t x = (uint32_t(v[c - 2]) >> 16) & 0xFFFF;
        uint32_t r = 0;
        if (shift >= 0 && shift < 16) r = (x << shift) & 0xFFFF;
        else if (shift < 0 && shift > -16) r = x >> -shift;
        v[c - 2] = int32_t(r << 16);
        --c;
        return 0;
    }
    case SN_eq: NEED(2); v[c - 2] = v[c - 2] == v[c - 1] ? -1 : 0; --c; return 0;
    case SN_ne: NEED(2); v[c - 2] = v[c - 2] != v[c - 1] ? -1 : 0; --c; return 0;
    case SN_gt: NEED(2); v[c - 2] = v[c - 2] > v[c - 1] ? -1 : 0; --c; return 0;
    case SN_ge: NEED(2); v[c - 2] = v[c - 2] >= v[c - 1] ? -1 : 0; --c; return 0;
    case SN_lt: NEED(2); v[c - 2] = v[c - 2] < v[c - 1] ? -1 : 0; --c; return 0;
    case SN_le: NEED(2); v[c - 2] = v[c - 2] <= v[c - 1] ? -1 : 0; --c; return 0;
    case SN_true:
    case SN_false:
        if (c >= kCalcStack) return E_stackoverflow;
        v[c++] = sn == SN_true ? -1 : 0;
        return 0;
    case SN_dup:
        NEED(1);
        if (c >= kCalcStack) return E_stackoverflow;
        v[c] = v[c - 1];
        ++c;
        return 0;
    case SN_exch: {
        NEED(2);
        const int32_t t = v[c - 1];
        v[c - 1] = v[c - 2];
        v[c - 2] = t;
        return 0;
    }
    case SN_pop: NEED(1); --c; return 0;
    case SN_copy: {
        NEED(1);
        if (!isWhole(v[c - 1])) return E_typecheck;
        const int32_t k = v[c - 1] >> 16;
        if (k < 0) return E_rangecheck;
        // The count itself is on the stack, so only c - 1 entries can be copied. For a b 2 copy
        // the result is a b a b.
        if (k > c - 1) return E_stackunderflow;
        --c;
        if (c + k > kCalcStack) {
            // Puts the count operand back before reporting the overflow.
            ++c;
            return E_stackoverflow;
        }
        for (int i = 0; i < k; ++i) v[c + i] = v[c - k + i];
        c += k;
        return 0;
    }
    case SN_index: {
        NEED(1);
        if (!isWhole(v[c - 1])) return E_typecheck;
        const int32_t k = v[c - 1] >> 16;
        if (k < 0) return E_rangecheck;
        // Leaves out the index operand, so position 0 is the entry right below it: a b c 1 index
        // fetches b.
        if (k > c - 2) return E_stackunderflow;
        v[c - 1] = v[c - 2 - k];
        return 0;
    }
    case SN_roll: {
        NEED(2);
        if (!isWhole(v[c - 1]) || !isWhole(v[c - 2])) return E_typecheck;
        const int32_t k = v[c - 2] >> 16;
        int32_t j = v[c - 1] >> 16;
        if (k < 0) return E_rangecheck;
        // At most c - 2 entries can be rolled, so k stays below kCalcStack and tmp is large
        // enough.
        if (k > c - 2) return E_stackunderflow;
        c -= 2;
        if (k == 0) return 0;
        // Reduces j to 0..k - 1, turning a negative roll into the equal positive one. The zero
        // case has left already, as it would divide by zero. With k = 3, j = 1 turns a b c into c
        // a b, and j = -1 acts as 2 and gives b c a.
        j %= k;
        if (j < 0) j += k;
        int32_t tmp[kCalcStack];
        int32_t* base = v + c - k;
        for (int i = 0; i < k; ++i) tmp[(i + j) % k] = base[i];
        std::memcpy(base, tmp, sizeof(int32_t) * size_t(k));
        return 0;
    }
    case SN_if:
    case SN_ifelse: {
        NEED(1);
        if (pending[0] == 0 || (sn == SN_ifelse && pending[1] == 0)) return E_typecheck;
        const int32_t b = v[c - 1];
        // Accepts the raw boolean values; a number such as 1 is refused, while 0 passes as false.
        if (b != -1 && b != 0) return E_typecheck;
        --c;
        const VmValue proc = sn == SN_if ? (b ? pending[0] : 0) : (b ? pending[0] : pending[1]);
        // Cleared before the chosen branch runs, so a later if cannot pick up these procedures
        // again.
        pending[0] = pending[1] = 0;
        return proc ? calcRun(ctx, proc, s, depth + 1) : 0;
    }
    case SN_sqrt: {
        NEED(1);
        const double x = fromFixed(v[c - 1]);
        // A negative operand yields 0 instead of an error.
        v[c - 1] = x < 0 ? 0 : toFixed(std::sqrt(x));
        return 0;
    }
    case SN_ln:
    case SN_log: {
        NEED(1);
        const double x = fromFixed(v[c - 1]);
        if (x <= 0) return E_rangecheck;
        v[c - 1] = toFixed(sn == SN_ln ? std::log(x) : std::log10(x));
        return 0;
    }
    case SN_exp: {
        NEED(2);
        const double b = fromFixed(v[c - 2]);
        const int32_t ev = v[c - 1];
        double r;
        // Whole exponents use repeated squaring, which permits a negative base: -2 3 exp gives -8.
        // Fractional ones go through pow and refuse it.
        if (isWhole(ev)) {
            int64_t k = ev >> 16;
            const bool neg = k < 0;
            if (neg) k = -k;
            double base = b;
            r = 1;
            while (k) {
                if (k & 1) r *= base;
                base *= base;
                k >>= 1;
            }
            if (neg) {
                // Zero to a negative power would divide by zero.
                if (r == 0) return E_undefinedresult;
                r = 1 / r;
            }
        } else {
            if (b < 0) return E_undefinedresult;
            r = std::pow(b, fromFixed(ev));
        }
        v[c - 2] = toFixed(r);
        --c;
        return 0;
    }
    case SN_sin: NEED(1); v[c - 1] = toFixed(mathSinDeg(float(fromFixed(v[c - 1])))); return 0;
    case SN_cos: NEED(1); v[c - 1] = toFixed(mathCosDeg(float(fromFixed(v[c - 1])))); return 0;
    case SN_atan: {
        NEED(2);
        const double num = fromFixed(v[c - 2]), den = fromFixed(v[c - 1]);
        double a = 0;
        // Returns degrees from 0 up to 360; atan2 gives -180 to 180, so negatives are moved up by
        // a full turn. For -1 0 atan, -90 becomes 270. Two zero operands give 0.
        if (num != 0 || den != 0) {
            a = std::atan2(num, den) * 180.0 / 3.14159265358979323846;
            if (a < 0) a += 360;
            if (a >= 360) a -= 360;
        }
        v[c - 2] = toFixed(a);
        --c;
        return 0;
    }
    default: return E_undefined;
    }
#undef NEED
}

// Walks one procedure from start to end: numbers are pushed, nested procedures are set aside, and
// names or operators are executed. The value stack is shared across levels, while pending belongs
// to this call alone.
int calcRun(VmContext* ctx, VmValue program, Calc* s, int depth) {
    if (depth > kCalcDepth) return E_limitcheck;
    VmArray* a = vmArr(program);
    VmValue pending[2] = {0, 0};
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue el = objArrayGet(a, i);
        if (vmIsInt(el) || vmIsType(el, VT_REAL)) {
            if (s->count >= kCalcStack - 1) return E_stackoverflow;
            if (vmIsInt(el)) s->v[s->count++] = int32_t(uint32_t(vmIntOf(el)) << 16);
            else s->v[s->count++] = toFixed(objToFloat(el));
            continue;
        }
        // A procedure is only remembered until if or ifelse consumes it. Order matters, as ifelse
        // takes the first for true and the second for false; a third unused one is an error.
        if (vmIsType(el, VT_ARRAY) && objIsProcedure(el)) {
            if (!pending[0]) pending[0] = el;
            else if (!pending[1]) pending[1] = el;
            else return E_typecheck;
            continue;
        }
        int sn = -1;
        // A name and an operator object lead to the same system name index, so a program works
        // alike whether or not its names were bound beforehand.
        if (vmIsName(el)) sn = nameSystemIndex(ctx, vmLiteral(el));
        else if (vmIsType(el, VT_OPERATOR)) sn = nameSystemIndex(ctx, vmOpOf(el)->name);
        else return E_typecheck;
        if (sn < 0) return E_undefined;
        if (int e = calcOperator(ctx, sn, s, pending, depth)) return e;
    }
    return 0;
}

int calculatorEvaluate(VmContext* ctx, FuncRecord* f, FuncArgs* a) {
    auto* k = static_cast<FuncCalculator*>(f->data);
    Calc s;
    s.count = 0;
    // createCalculator admits more inputs than the stack can hold, so the limit has to be enforced
    // before the loop fills it.
    if (f->m > kCalcStack) return E_stackoverflow;
    // Inputs are pushed in order, which leaves the last one on top.
    for (int i = 0; i < f->m; ++i) s.v[s.count++] = toFixed(a->in[i]);
    if (int e = calcRun(ctx, k->program, &s, 0)) return e;
    if (s.count < f->n) return E_stackunderflow;
    // Outputs are read from the bottom of the stack upwards, so the deepest entry is output 0.
    for (int o = 0; o < f->n; ++o) a->out[o] = float(fromFixed(s.v[o]));
    return 0;
}

// Scans the one procedure of a program text (a counted reference or an error code).
VmValue scanProgram(VmContext* ctx, VmValue src) {
    VmString* str = nullptr;
    bool owned = false;
    if (vmIsType(src, VT_STRING)) {
        str = vmStr(src);
    } else {
        VmValue file = src;
        if (vmIsType(src, VT_PDFSTREAM)) {
            if (!funcOpenPdfStream) return VmValue(E_VMerror);
            file = funcOpenPdfStream(ctx, src);
            if (vmIsCode(file)) return VmValue(E_VMerror);
        } else if (fileRewind(ctx, vmFileOf(file))) {
            return VmValue(E_typecheck);
        }
        // Read the text whole, bounded.
        size_t cap = 4096, len = 0;
        auto* buf = static_cast<uint8_t*>(memAlloc(ctx, cap));
        int e = buf ? 0 : E_VMerror;
        while (!e) {
            const int ch = fileGetc(ctx, vmFileOf(file));
            if (ch < 0) break;
            if (len == cap) {
                // The buffer doubles from 4 KiB up to 16 MiB. Text that goes beyond that ends with
                // a limitcheck.
                if (cap >= (size_t(1) << 24)) {
                    e = E_limitcheck;
                    break;
                }
                if (!memReallocPtr(ctx, reinterpret_cast<void**>(&buf), cap * 2)) {
                    e = E_VMerror;
                    break;
                }
                cap *= 2;
            }
            buf[len++] = uint8_t(ch);
        }
        // Only a file opened here is released; one passed in by the caller stays with the caller.
        if (file != src) objRelease(ctx, file);
        if (!e) {
            str = vmNewStringFrom(ctx, buf, len, 1);
            if (!str) e = E_VMerror;
        }
        memFree(ctx, buf);
        if (e) return VmValue(e);
        owned = true;
    }
    const int mode = vmAllocGlobal(ctx);
    // The procedure is built in global memory. The previous mode is restored before any result is
    // examined, so each exit leaves the caller's setting as it was.
    vmSetGlobalMode(ctx, 1);
    VmValue token = 0;
    int32_t used = 0;
    const int r = scanStringToken(ctx, str, &token, &used);
    vmSetGlobalMode(ctx, mode);
    if (owned) objRelease(ctx, vmVal(str));
    // The scanner reports 1 for a token, 0 for none and larger values for errors, which are passed
    // on; negative values become a syntax error.
    if (r < 0 || (r != 1 && r != 0)) return VmValue(r > 1 ? r : E_syntaxerror);
    if (r == 0 || !(vmIsType(token, VT_ARRAY) && objIsProcedure(token))) {
        if (r == 1) objRelease(ctx, token);
        return VmValue(E_typecheck);
    }
    return token;
}

int createCalculator(VmContext* ctx, VmValue object, VmDict* d, FuncRecord** out) {
    GsState* gs = gsCurrent(ctx);
    const bool pdf = gs && (gs->stateFlags & SF_PDF);
    // Under PDF a program comes in a stream, or as the string the reader read the stream into.
    const bool read = vmIsType(object, VT_DICT) && vmIsType(dictGetSysName(ctx, d, SN_DataSource), VT_STRING);
    // In PDF mode a stream or a dictionary with a string DataSource is accepted, otherwise a
    // dictionary alone.
    if (pdf ? !vmIsType(object, VT_PDFSTREAM) && !read : !vmIsType(object, VT_DICT)) return E_typecheck;
    int32_t m, n;
    const VmValue domain = dictGetSysName(ctx, d, SN_Domain);
    const VmValue range = dictGetSysName(ctx, d, SN_Range);
    if (evenArrayLength(domain, &m) || evenArrayLength(range, &n)) return E_typecheck;
    if (n > kMaxOutputs || m > kMaxOutputs) return E_limitcheck;
    VmValue program;
    if (vmIsType(object, VT_PDFSTREAM)) {
        program = scanProgram(ctx, object);
    } else {
        const VmValue src = dictGetSysName(ctx, d, SN_DataSource);
        if (vmIsType(src, VT_ARRAY)) {
            // The extra reference puts this case on the same footing as scanProgram: in both,
            // program is a counted reference that the record takes over.
            objAddRef(src);
            program = src;
        } else if (vmIsType(src, VT_STRING) || vmIsType(src, VT_FILE)) {
            program = scanProgram(ctx, src);
        } else {
            return E_typecheck;
        }
    }
    if (vmIsCode(program)) return int(program);
    Carver c;
    FuncRecord* f = newRecord(ctx, sizeof(float) * size_t(2 * m + 2 * n) + sizeof(FuncCalculator) + 32, 4, m, n, &c);
    if (!f) {
        objRelease(ctx, program);
        return E_VMerror;
    }
    f->domain = c.take<float>(size_t(2 * m));
    f->range = c.take<float>(size_t(2 * n));
    auto* k = c.take<FuncCalculator>(1);
    k->program = program;
    f->data = k;
    f->evaluate = calculatorEvaluate;
    int e = floatArray(ctx, domain, f->domain, 2 * m);
    if (!e) e = floatArray(ctx, range, f->range, 2 * n);
    if (e) {
        // By now the record owns the program, so funcDestroy releases both. Before the record
        // existed, the program had to be released by hand.
        funcDestroy(ctx, &f->h);
        return e;
    }
    *out = f;
    return 0;
}

// Tells whether a compiled record may stand in for a new one. Where this is false, each call
// compiles again and changes made to the dictionary take effect.
bool reuseCompiled(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    return (gs && (gs->stateFlags & SF_PDF)) || (funcDomPainting && funcDomPainting(ctx));
}

// Compiles the object unless a usable record is already attached, and swaps the new one in only on
// success; after an error the slot still holds what it held before.
int createAt(VmContext* ctx, VmValue object, int depth) {
    VmDict* d = dictOfFunction(object);
    if (!d) return E_typecheck;
    // Also ends the recursion for a stitching function that contains itself.
    if (depth > kMaxNesting) return E_limitcheck;
    VmDictStorage* st = d->storage;
    if (st->attached && st->attached->type == VT_FUNCTION && reuseCompiled(ctx)) return 0;
    const VmValue tv = dictGetSysName(ctx, d, SN_FunctionType);
    if (!vmIsInteger(tv)) return E_typecheck;
    FuncRecord* f = nullptr;
    int e;
    switch (vmIntOf(tv)) {
    case 0: e = createSampled(ctx, d, &f); break;
    case 2: e = createExponential(ctx, d, &f); break;
    case 3: e = createStitching(ctx, d, &f, depth); break;
    case 4: e = createCalculator(ctx, object, d, &f); break;
    default: return E_typecheck;
    }
    if (e) return e;
    // Read again, because the pointer was fetched before the builders ran.
    st = d->storage;
    VmObject* old = st->attached;
    // The slot gets the new record before the old one is released, so it never points to an object
    // being destroyed.
    st->attached = &f->h;
    if (old) objRelease(ctx, vmVal(old));
    return 0;
}

}  // namespace

int funcCreate(VmContext* ctx, VmValue object) { return createAt(ctx, object, 0); }

// Returns a borrowed pointer, valid while the record stays in the dictionary's slot. Null means
// not a function, not compiled yet, or a slot used by another kind of object.
FuncRecord* funcOf(VmContext*, VmValue object) {
    VmDict* d = dictOfFunction(object);
    if (!d || !d->storage->attached || d->storage->attached->type != VT_FUNCTION) return nullptr;
    return reinterpret_cast<FuncRecord*>(d->storage->attached);
}

// Stitching records own references to their parts and calculator records one to their program. The
// arrays need no separate free, since they lie in the same block as the record.
void funcDestroy(VmContext* ctx, VmObject* o) {
    auto* f = reinterpret_cast<FuncRecord*>(o);
    if (f->type == 3 && f->data) {
        auto* s = static_cast<FuncStitching*>(f->data);
        for (int i = 0; i < s->k; ++i)
            if (s->subs[i]) objRelease(ctx, vmVal(s->subs[i]));
    } else if (f->type == 4 && f->data) {
        objRelease(ctx, static_cast<FuncCalculator*>(f->data)->program);
    }
    memFree(ctx, f);
}

namespace {

// Clipping keeps a NaN as it is.
void clipAll(float* v, const float* pairs, int n) {
    for (int i = 0; i < n; ++i) {
        if (v[i] < pairs[2 * i]) v[i] = pairs[2 * i];
        else if (v[i] > pairs[2 * i + 1]) v[i] = pairs[2 * i + 1];
    }
}

}  // namespace

// Changes a->in in place by clipping, and sampled evaluators then replace it with fractions.
// Callers must refill the inputs before each call. Outputs are clipped only after the evaluator
// has succeeded.
int funcEvaluate(VmContext* ctx, FuncRecord* f, FuncArgs* a) {
    clipAll(a->in, f->domain, f->m);
    if (int e = f->evaluate(ctx, f, a)) return e;
    if (f->range) clipAll(a->out, f->range, f->n);
    return 0;
}

// Remembers one result per cell. The comparison uses the clipped inputs, so two arguments beyond
// the same domain end share an entry.
int funcEvaluateCached(VmContext* ctx, FuncRecord* f, FuncArgs* a, FuncCache** cell) {
    clipAll(a->in, f->domain, f->m);
    FuncCache* c = *cell;
    // The record pointer is compared, never followed, so it may be stale. The serial rules out a
    // newer record at the same address. Inputs are compared bit by bit, which makes 0 and -0
    // differ.
    if (c && c->record == f && c->serial == f->serial && c->m == f->m &&
        std::memcmp(c->in, a->in, sizeof(float) * size_t(f->m)) == 0) {
        std::memcpy(a->out, c->out, sizeof(float) * size_t(f->n));
        return 0;
    }
    // Saved before evaluation because sampled evaluators overwrite a->in; storing a->in afterwards
    // would file the result under the fractions. Functions with more than ten inputs or outputs
    // are evaluated but not remembered.
    float in[10];
    const bool keep = f->m <= 10 && f->n <= 10;
    if (keep) std::memcpy(in, a->in, sizeof(float) * size_t(f->m));
    if (int e = f->evaluate(ctx, f, a)) return e;
    if (f->range) clipAll(a->out, f->range, f->n);
    if (!keep) return 0;
    if (!c) {
        c = static_cast<FuncCache*>(memAllocZero(ctx, sizeof(FuncCache)));
        if (!c) return E_VMerror;
        *cell = c;
    }
    c->record = f;
    c->serial = f->serial;
    c->m = f->m;
    std::memcpy(c->in, in, sizeof(float) * size_t(f->m));
    // Stored after clipping, so a hit can be returned without touching the range.
    std::memcpy(c->out, a->out, sizeof(float) * size_t(f->n));
    return 0;
}

void funcCacheFree(VmContext* ctx, FuncCache** cell) {
    memFree(ctx, *cell);
    *cell = nullptr;
}

// Answers 1 only when the coefficients themselves show a tiny output; sampled and calculator
// functions get 0 without being evaluated.
int funcOutputNearZero(VmContext* ctx, FuncRecord* f, int index) {
    if (index < 0 || index >= f->n) return 0;
    if (f->type == 2) {
        auto* x = static_cast<FuncExponential*>(f->data);
        // With both limits met, the output stays below 0.03 in magnitude as long as the power of x
        // lies between 0 and 1.
        return std::fabs(x->c0[index]) < 0.015f && std::fabs(x->diff[index]) < 0.015f;
    }
    if (f->type == 3) {
        auto* s = static_cast<FuncStitching*>(f->data);
        if (s->k < 1) return 0;
        for (int i = 0; i < s->k; ++i) {
            FuncRecord* sub = s->subs[i];
            // One part that is not provably near zero decides the answer for the whole function.
            if ((sub->type != 2 && sub->type != 3) || !funcOutputNearZero(ctx, sub, index)) return 0;
        }
        return 1;
    }
    return 0;
}

// Expects the inputs on the operand stack with the dictionary on top, and replaces them all with
// the outputs as reals. The operands are removed only once each result exists, so an error leaves
// them in place.
int opExecfunction(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue dict = vmArg(ctx, 0);
    if (!vmIsType(dict, VT_DICT)) return E_typecheck;
    if (int e = funcCreate(ctx, dict)) return e;
    // Borrowed from the dictionary, which stays on the operand stack throughout the evaluation.
    FuncRecord* f = funcOf(ctx, dict);
    if (!f) return E_typecheck;
    const int m = f->m, n = f->n;
    // The net growth is n outputs minus m inputs and the dictionary: one input and five outputs
    // need 3 more slots. Making room here lets the pushes at the end go without checks.
    if (n > m + 1) {
        const int64_t room = ctx->limit - ctx->top;
        if (room < n - m - 1 && !vmGrowOperandStack(ctx, uint32_t(n - m - 1))) return E_stackoverflow;
    }
    if (!vmHas(ctx, m + 1)) return E_stackunderflow;
    // Inputs and outputs share one buffer, outputs following the inputs; up to 256 floats in total
    // fit on the C stack.
    float stack[256];
    const size_t bytes = sizeof(float) * size_t(m + n);
    float* buf = bytes <= 1024 ? stack : static_cast<float*>(memAlloc(ctx, bytes));
    if (!buf) return E_VMerror;
    int e = 0;
    for (int i = 0; i < m && !e; ++i)
        if (!objGetFloat(vmArg(ctx, m - i), &buf[i])) e = E_typecheck;
    FuncArgs a{buf, buf + m};
    if (!e) e = funcEvaluate(ctx, f, &a);
    VmValue* reals = nullptr;
    if (!e) {
        reals = static_cast<VmValue*>(memAlloc(ctx, sizeof(VmValue) * size_t(n ? n : 1)));
        if (!reals) e = E_VMerror;
        for (int o = 0; o < n && !e; ++o) {
            VmReal* r = vmNewReal(ctx, a.out[o]);
            if (!r) {
                // Releases the reals made so far, as none of them has reached the operand stack
                // yet.
                for (int k = 0; k < o; ++k) objRelease(ctx, reals[k]);
                e = E_VMerror;
                break;
            }
            reals[o] = vmVal(r);
        }
    }
    if (!e) {
        vmPop(ctx, m + 1);
        for (int o = 0; o < n; ++o) vmPush(ctx, reals[o]);  // room was made above
    }
    memFree(ctx, reals);
    if (buf != stack) memFree(ctx, buf);
    return e;
}
