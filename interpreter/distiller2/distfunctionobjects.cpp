// Function objects (FunctionType 0, 2, 3 and 4) written from the records the
// interpreter compiled. One writer describes a record into a digest and into
// the object; the job's cache finds a record written before by its identifier
// or by the digest of its content.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "distshading.h"
#include "function.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// --- The hashing sink ----------------------------------------------------------------------

DistMd5* md5Of(DistFunctionSink* s) { return &reinterpret_cast<DistHashSink*>(s)->md5; }

// The key's text is hashed ahead of its value, so the same numbers under Decode and under Range
// feed different bytes into the digest.
void hashKey(DistFunctionSink* s, int sysName) {
    const char* text = nameSystemString(sysName);
    distMd5AddBytes(md5Of(s), text, std::strlen(text));
}
int hashValue(VmContext* ctx, DistFunctionSink* s, int sysName, VmValue value) {
    hashKey(s, sysName);
    distMd5AddObject(ctx, md5Of(s), value);
    return 0;
}
int hashInts(VmContext*, DistFunctionSink* s, int sysName, const int32_t* values, int32_t count) {
    hashKey(s, sysName);
    distMd5AddBytes(md5Of(s), values, size_t(count) * 4);
    return 0;
}
int hashReals(VmContext*, DistFunctionSink* s, int sysName, const float* values, int32_t count) {
    hashKey(s, sysName);
    distMd5AddBytes(md5Of(s), values, size_t(count) * 4);
    return 0;
}
int hashData(VmContext*, DistFunctionSink* s, const uint8_t* bytes, size_t count) {
    distMd5AddBytes(md5Of(s), bytes, count);
    return 0;
}
const DistFunctionSinkOps kHashOps = {hashValue, hashInts, hashReals, hashData};

// --- The object sink -----------------------------------------------------------------------

DistObjectSink* objectSinkOf(DistFunctionSink* s) { return reinterpret_cast<DistObjectSink*>(s); }
VmDict* sinkDict(VmContext* ctx, DistFunctionSink* s) { return distObjectDict(ctx, objectSinkOf(s)->object, 8); }

// The sink adds its own count, which the dictionary takes over on success. A body can therefore
// release its value after putValue whichever sink it was given, as exponentialBody and
// stitchingBody do.
int objectValue(VmContext* ctx, DistFunctionSink* s, int sysName, VmValue value) {
    VmDict* d = sinkDict(ctx, s);
    if (!d) return E_VMerror;
    if (vmIsHeap(value)) objAddRef(value);
    const int e = dictPutSysName(ctx, d, sysName, value);
    if (e && vmIsHeap(value)) objRelease(ctx, value);
    return e;
}
int objectInts(VmContext* ctx, DistFunctionSink* s, int sysName, const int32_t* values, int32_t count) {
    VmDict* d = sinkDict(ctx, s);
    if (!d) return E_VMerror;
    return distPutIntArraySys(ctx, d, sysName, values, count);
}
int objectReals(VmContext* ctx, DistFunctionSink* s, int sysName, const float* values, int32_t count) {
    VmDict* d = sinkDict(ctx, s);
    if (!d) return E_VMerror;
    return distPutRealArray(ctx, d, sysName, values, count, nullptr);
}
int objectData(VmContext* ctx, DistFunctionSink* s, const uint8_t* bytes, size_t count) {
    DistObjectSink* o = objectSinkOf(s);
    // The stream is begun at the first data, so exponential and stitching functions, which send
    // none, remain plain dictionary objects.
    if (!o->object->dataFile)
        if (int e = distBeginStream(ctx, o->state, o->object)) return e;
    while (count > 0) {
        const int32_t n = count > 0x40000000u ? 0x40000000 : int32_t(count);
        if (int e = fileWriteBytes(ctx, o->object->dataFile, bytes, n)) return e;
        bytes += n;
        count -= size_t(n);
    }
    return 0;
}
const DistFunctionSinkOps kObjectOps = {objectValue, objectInts, objectReals, objectData};

// --- The body ------------------------------------------------------------------------------

float mapped(const DistRangeMap* map, int output, float v) {
    if (!map || output >= map->count) return v;
    return distMapRange(v, map->source[output], map->target[output]);
}

int checkLimits(const FuncRecord* f, const DistDomainLimits* limits) {
    if (!limits) return 0;
    if (2 * f->m < limits->count) return E_rangecheck;
    for (int32_t i = 0; i + 1 < limits->count; i += 2) {
        const float low = f->domain[i], high = f->domain[i + 1];
        if (low - limits->values[i] > 0.0001f) return E_rangecheck;
        if (limits->values[i + 1] - high > 0.0001f) return E_rangecheck;
    }
    return 0;
}

// A scratch block of floats: on the stack up to 32, else allocated.
struct Floats {
    float local[32];
    float* p = local;
    VmContext* ctx = nullptr;
    bool make(VmContext* c, size_t n) {
        // The built-in room serves small requests without an allocation: 16 inputs need 32 floats
        // and stay in local, 17 need 34 and are allocated.
        if (n <= 32) return true;
        ctx = c;
        p = static_cast<float*>(memAlloc(c, n * sizeof(float)));
        return p != nullptr;
    }
    ~Floats() {
        if (p != local && p) memFree(ctx, p);
    }
};

int putRange(VmContext* ctx, DistFunctionSink* sink, const FuncRecord* f, const DistRangeMap* map) {
    // A function without a range writes none here; sampledBody then supplies Range from its decode
    // values.
    if (!f->range) return 0;
    Floats r;
    if (!r.make(ctx, size_t(2 * f->n))) return E_VMerror;
    // A mapped function's outputs are clipped in the target ranges.
    for (int j = 0; j < f->n; ++j) {
        r.p[2 * j] = mapped(map, j, f->range[2 * j]);
        r.p[2 * j + 1] = mapped(map, j, f->range[2 * j + 1]);
    }
    return sink->ops->putReals(ctx, sink, SN_Range, r.p, 2 * f->n);
}

int sampledBody(VmContext* ctx, DistFunctionSink* sink, const FuncRecord* f, const DistRangeMap* map) {
    const auto* s = static_cast<const FuncSampled*>(f->data);
    // The flags word packs the layout: bits 1 to 3 hold the bytes per sample, and the bits from 8
    // up hold the length of the sample data in bytes. A word of 0x60004 means 2 bytes per sample
    // and 0x600, or 1536, bytes in all.
    const int bytes = int((f->flags >> 1) & 7u);
    if (bytes < 1 || bytes > 4) return E_rangecheck;
    if (int e = sink->ops->putInts(ctx, sink, SN_Size, s->sizes, f->m)) return e;
    if (int e = sink->ops->putValue(ctx, sink, SN_BitsPerSample, vmInt(8 * bytes))) return e;
    // Order is left out in the linear case, because PDF takes a missing Order as 1.
    if (!(f->flags & FUNC_ORDER1))
        if (int e = sink->ops->putValue(ctx, sink, SN_Order, vmInt(3))) return e;
    Floats enc;
    if (!enc.make(ctx, size_t(2 * f->m))) return E_VMerror;
    bool standard = true;
    for (int i = 0; i < f->m; ++i) {
        const float d0 = f->domain[2 * i], d1 = f->domain[2 * i + 1];
        const float offset = s->encode[2 * i], scale = s->encode[2 * i + 1];
        // The record holds an offset and a scale, while the object wants the encoded values at the
        // two domain ends. With domain -1 to 1, offset 127.5 and scale 127.5, e0 is -127.5 + 127.5
        // = 0 and e1 is 2 * 127.5 + 0 = 255.
        const float e0 = d0 * scale + offset;
        const float e1 = (d1 - d0) * scale + e0;
        enc.p[2 * i] = e0;
        enc.p[2 * i + 1] = e1;
        // Encode defaults to 0 and size - 1 for each input, so it is written only when some input
        // strays from that by more than 0.001. A size of 256 with ends 0 and 255 needs none.
        if (std::fabs(e0) > 0.001f || std::fabs(e1 - float(s->sizes[i] - 1)) > 0.001f) standard = false;
    }
    if (!standard)
        if (int e = sink->ops->putReals(ctx, sink, SN_Encode, enc.p, 2 * f->m)) return e;
    const double top = bytes == 1 ? 255.0 : bytes == 2 ? 65535.0 : bytes == 3 ? 16777215.0 : double(4294967296.0f);
    Floats dec;
    if (!dec.make(ctx, size_t(2 * f->n))) return E_VMerror;
    for (int j = 0; j < f->n; ++j) {
        // The scale is per sample step, so the upper end is the value reached at top. One byte per
        // sample with scale 1/255 and offset 0 gives the pair 0 and 1, before any mapping.
        const float offset = s->decode[2 * j], scale = s->decode[2 * j + 1];
        dec.p[2 * j] = mapped(map, j, offset);
        dec.p[2 * j + 1] = mapped(map, j, float(top * double(scale) + double(offset)));
    }
    // With a range present the pairs are the function's Decode. Without one they are written as
    // Range, which PDF requires of a sampled function, and Decode then defaults to the same
    // values.
    if (int e = sink->ops->putReals(ctx, sink, f->range ? SN_Decode : SN_Range, dec.p, 2 * f->n)) return e;
    const size_t count = size_t(f->flags >> 8);
    if (bytes != 2 && bytes != 4) return sink->ops->putData(ctx, sink, s->samples, count);
    // Stored least significant byte first; PDF wants the most significant first.
    uint8_t* copy = static_cast<uint8_t*>(memAlloc(ctx, count ? count : 1));
    if (!copy) return E_VMerror;
    // Complete samples are reversed and a trailing part is copied as it stands. With 2 bytes per
    // sample and a count of 7, the first 6 bytes are swapped in pairs, 34 12 becoming 12 34, and
    // the seventh is unchanged.
    const size_t whole = count - count % size_t(bytes);
    for (size_t i = 0; i < whole; i += size_t(bytes))
        for (int b = 0; b < bytes; ++b) copy[i + size_t(b)] = s->samples[i + size_t(bytes - 1 - b)];
    std::memcpy(copy + whole, s->samples + whole, count - whole);
    const int e = sink->ops->putData(ctx, sink, copy, count);
    memFree(ctx, copy);
    return e;
}

int exponentialBody(VmContext* ctx, DistFunctionSink* sink, const FuncRecord* f, const DistRangeMap* map) {
    const auto* x = static_cast<const FuncExponential*>(f->data);
    VmValue n = vmInt(1);
    if (!(f->flags & FUNC_EXP_N1)) {
        if (vmMakeReal(ctx, x->n, &n) != 0) return E_VMerror;
    }
    int e = sink->ops->putValue(ctx, sink, SN_N, n);
    if (vmIsHeap(n)) objRelease(ctx, n);
    if (e) return e;
    Floats c0, c1;
    if (!c0.make(ctx, size_t(f->n)) || !c1.make(ctx, size_t(f->n))) return E_VMerror;
    for (int j = 0; j < f->n; ++j) {
        c0.p[j] = mapped(map, j, x->c0[j]);
        // The record keeps C1 as a difference from C0, so the sum is formed before mapping. With
        // c0 0.2, diff 0.5 and a map from 0..1 to 0..100, C1 is 70.
        c1.p[j] = mapped(map, j, x->c0[j] + x->diff[j]);
    }
    // The PDF defaults are [0] and [1], which suit only a single output. One output running from 0
    // to 1 therefore omits both arrays, while three outputs get both whatever their values.
    if (f->n != 1 || c0.p[0] != 0.0f)
        if ((e = sink->ops->putReals(ctx, sink, SN_C0, c0.p, f->n))) return e;
    if (f->n != 1 || c1.p[0] != 1.0f)
        if ((e = sink->ops->putReals(ctx, sink, SN_C1, c1.p, f->n))) return e;
    return 0;
}

int stitchingBody(VmContext* ctx, DistFunctionSink* sink, DistContent* content, const FuncRecord* f,
                  const DistRangeMap* map) {
    const auto* s = static_cast<const FuncStitching*>(f->data);
    if (s->k < 1) return E_rangecheck;
    // Bounds is required, empty for a single sub-function (readers refuse the function without it).
    if (int e = sink->ops->putReals(ctx, sink, SN_Bounds, s->bounds + 1, s->k - 1)) return e;
    Floats enc;
    if (!enc.make(ctx, size_t(2 * s->k))) return E_VMerror;
    for (int i = 0; i < s->k; ++i) {
        const float b0 = s->bounds[i], b1 = s->bounds[i + 1];
        const float offset = s->encode[2 * i], scale = s->encode[2 * i + 1];
        enc.p[2 * i] = b0 * scale + offset;
        enc.p[2 * i + 1] = (b1 - b0) * scale + b0 * scale + offset;
    }
    if (int e = sink->ops->putReals(ctx, sink, SN_Encode, enc.p, 2 * s->k)) return e;
    // The references are needed in the hashing pass too, so the sub-functions' objects are written
    // then, before the parent has an object, and the second pass finds them in the cache. No
    // limits are passed on, since they concern the outer domain, already checked. Asking with
    // single 0 gives an array even for one sub-function.
    const VmValue subs = distFunctionArray(ctx, content, s->subs, s->k, 0, map, nullptr);
    if (vmIsCode(subs)) return int(subs);
    const int e = sink->ops->putValue(ctx, sink, SN_Functions, subs);
    objRelease(ctx, subs);
    return e;
}


// Calculator programs nest procedures only inside if and ifelse; deeper than this is not one.
constexpr int kMaxCalculatorNesting = 100;

// Puts one space before each element and none before the closing brace, so the program {dup 0 lt
// {pop 0} if} comes out as { dup 0 lt { pop 0} if}. On failure the text so far stays in out, and
// the caller must still free it.
int calculatorText(VmContext* ctx, DistContent* content, VmValue proc, DistTextBuffer* out, int depth) {
    if (depth > kMaxCalculatorNesting) return E_limitcheck;
    if (!vmIsType(proc, VT_ARRAY)) return E_typecheck;
    if (!distAppendText(ctx, out, "{", 1)) return E_VMerror;
    VmArray* a = vmArr(proc);
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue el = objArrayGet(a, i);
        if (!distAppendText(ctx, out, " ", 1)) return E_VMerror;
        char local[kDistNumberBuffer];
        const char* text = nullptr;
        size_t n = 0;
        if (vmIsInt(el)) {
            n = size_t(std::snprintf(local, sizeof local, "%d", vmIntOf(el)));
            text = local;
        } else if (vmLiteral(el) == VM_TRUE || vmLiteral(el) == VM_FALSE) {
            text = vmLiteral(el) == VM_TRUE ? "true" : "false";
            n = std::strlen(text);
        } else if (vmIsReal(el)) {
            char* first = nullptr;
            if (int e = distFormatNumber(ctx, content, double(vmRealOf(el)->f), 5, local, sizeof local, &first))
                return e;
            text = first;
            n = std::strlen(first);
            // A space left after the digits is dropped, since the spacing here comes before each
            // element.
            if (n && text[n - 1] == ' ') --n;
        } else if (vmIsName(el) && (el & VmValue(VM_EXECBIT))) {
            text = nameText(el);
            n = nameLength(el);
        } else if (vmIsType(el, VT_OPERATOR) && vmIsName(vmOpOf(el)->name)) {
            // A bound program holds the operators its names stood for.
            const VmValue name = vmOpOf(el)->name;
            text = nameText(name);
            n = nameLength(name);
        } else if (vmIsType(el, VT_ARRAY) && objIsProcedure(el)) {
            if (int e = calculatorText(ctx, content, el, out, depth + 1)) return e;
            continue;
        } else {
            return E_typecheck;
        }
        if (!distAppendText(ctx, out, text, n)) return E_VMerror;
    }
    return distAppendText(ctx, out, "}", 1) ? 0 : E_VMerror;
}

int calculatorBody(VmContext* ctx, DistFunctionSink* sink, DistContent* content, const FuncRecord* f,
                   const DistRangeMap* map) {
    // A program's results cannot be rescaled by changing a few stored numbers as in the other
    // bodies, so only a map that leaves the ranges as they are is accepted.
    if (map)
        for (int j = 0; j < map->count && j < f->n; ++j)
            if (map->source[j].low != map->target[j].low || map->source[j].high != map->target[j].high)
                return E_typecheck;
    const auto* k = static_cast<const FuncCalculator*>(f->data);
    DistTextBuffer text{};
    int e = calculatorText(ctx, content, k->program, &text, 0);
    if (!e) e = sink->ops->putData(ctx, sink, reinterpret_cast<const uint8_t*>(text.bytes), text.length);
    distFreeTextBuffer(ctx, &text);
    return e;
}

// Made at first use, the cache has two kinds of key, a record's serial as an integer and a content
// digest as a name, both leading to an object's reference name.
VmDict* functionCache(VmContext* ctx, DistState* state) {
    if (!state->functionObjects) state->functionObjects = vmNewDict(ctx, 5, 8);
    return state->functionObjects;
}

}  // namespace

void distInitHashSink(DistHashSink* sink) {
    sink->base.ops = &kHashOps;
    distMd5Init(&sink->md5);
}

void distInitObjectSink(DistObjectSink* sink, DistState* state, DistObject* object) {
    sink->base.ops = &kObjectOps;
    sink->object = object;
    sink->state = state;
}

float distMapRange(float v, const DistRange& source, const DistRange& target) {
    const float width = source.high - source.low;
    // A source of zero width would divide by zero, so each value then goes to the target's low
    // end. Otherwise the map is linear: 25 in 0 to 100 onto 0 to 1 gives 0.25.
    if (width == 0.0f) return target.low;
    return (v - source.low) * (target.high - target.low) / width + target.low;
}

bool distAppendText(VmContext* ctx, DistTextBuffer* b, const char* text, size_t n) {
    // The extra byte is for the terminating zero, which length leaves out. With length 60,
    // capacity 64 and 10 more to add, 71 are needed and the capacity doubles to 128. A failed
    // allocation leaves the buffer untouched.
    if (b->length + n + 1 > b->capacity) {
        size_t want = b->capacity ? b->capacity * 2 : 64;
        while (want < b->length + n + 1) want *= 2;
        char* grown = static_cast<char*>(memAlloc(ctx, want));
        if (!grown) return false;
        if (b->bytes) {
            std::memcpy(grown, b->bytes, b->length);
            memFree(ctx, b->bytes);
        }
        b->bytes = grown;
        b->capacity = want;
    }
    std::memcpy(b->bytes + b->length, text, n);
    b->length += n;
    b->bytes[b->length] = '\0';
    return true;
}

void distFreeTextBuffer(VmContext* ctx, DistTextBuffer* buffer) {
    if (buffer->bytes) memFree(ctx, buffer->bytes);
    *buffer = DistTextBuffer{};
}

int distCalculatorText(VmContext* ctx, DistContent* content, VmValue procedure, DistTextBuffer* out) {
    return calculatorText(ctx, content, procedure, out, 0);
}

// Both passes of distFunctionObject run through here, so the digest covers the same keys and
// values, in the same order, as the object receives. Stream data comes after the keys. The first
// check leaves only type 4 for the default case.
int distWriteFunctionBody(VmContext* ctx, DistFunctionSink* sink, DistContent* content, FuncRecord* f,
                          const DistRangeMap* map, const DistDomainLimits* limits) {
    if (f->type != 0 && f->type != 2 && f->type != 3 && f->type != 4) return E_rangecheck;
    if (int e = sink->ops->putValue(ctx, sink, SN_FunctionType, vmInt(f->type))) return e;
    if (int e = checkLimits(f, limits)) return e;
    if (int e = sink->ops->putReals(ctx, sink, SN_Domain, f->domain, 2 * f->m)) return e;
    if (int e = putRange(ctx, sink, f, map)) return e;
    switch (f->type) {
    case 0: return sampledBody(ctx, sink, f, map);
    case 2: return exponentialBody(ctx, sink, f, map);
    case 3: return stitchingBody(ctx, sink, content, f, map);
    default: return calculatorBody(ctx, sink, content, f, map);
    }
}

VmValue distFunctionObject(VmContext* ctx, DistContent* content, FuncRecord* record, const DistRangeMap* map,
                           const DistDomainLimits* limits) {
    DistState* state = content->job;
    VmDict* cache = functionCache(ctx, state);
    if (!cache) return VmValue(E_VMerror);
    const VmValue idKey = vmInt(record->serial);
    const VmValue byId = dictGet(ctx, cache, idKey);
    if (vmIsName(vmLiteral(byId))) return byId;
    DistHashSink hash;
    distInitHashSink(&hash);
    // The first pass only computes the digest, so a bad record or an unmet limit is reported
    // before this function has an object.
    if (int e = distWriteFunctionBody(ctx, &hash.base, content, record, map, limits)) return VmValue(e);
    uint8_t digest[16];
    distMd5FinishDigest(&hash.md5, digest);
    const VmValue digestKey = nameIntern(ctx, digest, sizeof digest);
    if (vmIsCode(digestKey)) return digestKey;
    const VmValue byDigest = dictGet(ctx, cache, digestKey);
    if (vmIsName(vmLiteral(byDigest))) return byDigest;
    DistObject* o = distNewObject(ctx, state);
    if (!o) return VmValue(E_VMerror);
    DistObjectSink sink;
    distInitObjectSink(&sink, state, o);
    int e = distWriteFunctionBody(ctx, &sink.base, content, record, map, limits);
    if (!e) e = distWriteObject(ctx, content, o);
    if (e) {
        if (!(o->flags & DIST_OBJ_WRITTEN)) distDeleteObject(ctx, state, o);
        return VmValue(e);
    }
    const VmValue ref = distObjectRefName(ctx, state, o);
    if (vmIsCode(ref)) return ref;
    // The reference is cached only after the object has been written, so one that failed cannot be
    // handed out later.
    if ((e = dictPut(ctx, cache, digestKey, ref))) return VmValue(e);
    if ((e = dictPut(ctx, cache, idKey, ref))) return VmValue(e);
    return ref;
}

VmValue distFunctionArray(VmContext* ctx, DistContent* content, FuncRecord* const* records, int32_t count, int single,
                          const DistRangeMap* map, const DistDomainLimits* limits) {
    if (count < 0) return VmValue(E_rangecheck);
    // With single set, one record gives its bare reference, two give an array of two, and none
    // gives rangecheck. Without it, even zero or one record gives an array.
    if (single && count < 2) {
        if (count == 0) return VmValue(E_rangecheck);
        return distFunctionObject(ctx, content, records[0], map, limits);
    }
    VmArray* a = vmNewArray(ctx, count, 8);
    if (!a) return VmValue(E_VMerror);
    for (int32_t i = 0; i < count; ++i) {
        const VmValue ref = distFunctionObject(ctx, content, records[i], map, limits);
        if (vmIsCode(ref)) {
            objRelease(ctx, vmVal(a));
            return ref;
        }
        a->elems[i] = ref;
    }
    return vmVal(a);
}

int distPutFunction(VmContext* ctx, DistContent* content, VmDict* dict, int sysName, FuncRecord* const* records,
                    int32_t count, int single, const DistRangeMap* map, const DistDomainLimits* limits) {
    const VmValue v = distFunctionArray(ctx, content, records, count, single, map, limits);
    if (vmIsCode(v)) return int(v);
    const int e = dictPutSysName(ctx, dict, sysName, v);
    // The value may be a bare name or a counted array. The dictionary takes the array over on
    // success; on failure it is released here.
    if (e && vmIsHeap(v)) objRelease(ctx, v);
    return e;
}
