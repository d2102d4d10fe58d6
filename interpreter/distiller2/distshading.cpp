// Shading dictionaries of types 1 to 7 from the interpreter's shading
// records (mesh data copied, or re-encoded from vertex values at 2-bit
// flags, 24-bit coordinates and 16-bit components), shared by the digest of
// their dictionary and data; and the shading patterns that use them, kept by
// the pattern's identifier and by identifier, type and matrix.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "distmap.h"
#include "distshading.h"
#include "forms.h"
#include "function.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Sizes the range arrays on the stack. spaceRanges refuses a colour space with more components
// than this, so the loops over its count stay inside them.
constexpr int kMaxComponents = 32;

// The 16 raw digest bytes serve as the text of a name, which is the form the maps take their keys
// in. The result can be an error code, so callers test it with vmIsCode before using it as a key.
VmValue digestName(VmContext* ctx, const uint8_t digest[16]) { return nameIntern(ctx, digest, 16); }

void md5Of(const void* bytes, size_t n, uint8_t out[16]) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5Update(&md5, bytes, n);
    distMd5FinishDigest(&md5, out);
}

// The comparison is exact. The pattern code sets entries under 1e-6 to 0 beforehand, so that a
// nearly zero entry does not force a Matrix to be written.
bool isIdentity(const float* m) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
}

DistPatternStore* storeOf(VmContext* ctx, DistState* state) {
    // The store is made on first use. It is attached to the state only when all three maps exist,
    // so a later call never finds one half built.
    if (state->patternStore) return state->patternStore;
    auto* s = static_cast<DistPatternStore*>(memAllocZero(ctx, sizeof(DistPatternStore)));
    if (!s) return nullptr;
    s->uses = distMapNew(ctx);
    s->contents = distMapNew(ctx);
    s->shadings = distMapNew(ctx);
    if (!s->uses || !s->contents || !s->shadings) {
        distMapFree(ctx, s->uses);
        distMapFree(ctx, s->contents);
        distMapFree(ctx, s->shadings);
        memFree(ctx, s);
        return nullptr;
    }
    state->patternStore = s;
    return s;
}

// The compiled records of a shading's functions (count of them in out).
int shadingFunctions(VmContext* ctx, const ShadingRecord* s, FuncRecord** out) {
    // Stops at the first value without a compiled record; out is then filled only up to that
    // index.
    for (int i = 0; i < s->functionCount; ++i) {
        out[i] = funcOf(ctx, s->functions[i]);
        if (!out[i]) return E_typecheck;
    }
    return 0;
}

// The interpreter's and the PDF colour space's range of each component.
int spaceRanges(VmContext* ctx, DistColourSpace* space, DistRange* from, DistRange* to, int* count) {
    // count is set only after both range calls succeed, so a caller must test the result before it
    // uses count, from or to.
    const int n = distColourSpaceComponents(space);
    if (n <= 0 || n > kMaxComponents) return E_limitcheck;
    if (int e = distColourSpaceInputRanges(ctx, space, from)) return e;
    if (int e = distColourSpaceOutputRanges(ctx, space, to)) return e;
    *count = n;
    return 0;
}

int putReals(VmContext* ctx, VmDict* d, int key, const float* v, int32_t n) {
    return distPutRealArray(ctx, d, key, v, n, nullptr);
}

// Numbers of one vertex (types 4 and 5) or patch (6 and 7) of vertex values starting at a flag.
struct MeshShape {
    // One vertex or patch takes hasFlag + 2 * pairs + colours * k numbers, where k is 1 with a
    // function and the component count without. A type 6 patch with flag 0 and three components
    // takes 1 + 24 + 12 = 37, and one with another flag 1 + 16 + 6 = 23.
    int hasFlag;
    int32_t pairs;    // coordinate pairs
    int32_t colours;  // colour sets
};
MeshShape meshShape(int type, float flag) {
    // A patch with flag 0 brings all its control points and four colours. Any other flag takes one
    // edge from the patch before, hence four points and two colours fewer. For type 5 the number
    // passed in is really a coordinate, and that case ignores it.
    const bool full = std::lround(flag) == 0;
    switch (type) {
    case 4: return {1, 1, 1};
    case 5: return {0, 1, 1};
    case 6: return {1, full ? 12 : 8, full ? 4 : 2};
    default: return {1, full ? 16 : 12, full ? 4 : 2};
    }
}

// floor(top / (high - low) * (clamp(v) - low)), at most top; 0 for every value of a zero-width range.
uint32_t scaled(float v, float low, float high, uint32_t top) {
    const double width = double(high) - double(low);
    // The negated test also catches a width that is NaN, which would otherwise reach the division.
    if (!(width > 0)) return 0;
    // fmax passes over a NaN operand, so a NaN value counts as low and comes out as 0.
    const double c = std::fmin(double(high), std::fmax(double(low), double(v)));
    // For example, 5 in the range 0 to 10 with top 65535 gives floor(6553.5 * 5) = 32767.
    const double r = std::floor(double(top) / width * (c - double(low)));
    // The upper limit is tested on the double before the conversion, so rounding cannot give a
    // number too wide for its bit field.
    return r >= double(top) ? top : r <= 0 ? 0 : uint32_t(r);
}

int copyFile(VmContext* ctx, VmValue source, VmValue target) {
    VmFile* f = vmFileOf(source);
    // The copy has to start at the first byte, wherever earlier reading left the position.
    if (int e = fileRewind(ctx, f)) return e;
    uint8_t buffer[1024];
    for (;;) {
        int32_t n = 0;
        int ch = 0;
        while (n < int32_t(sizeof buffer) && (ch = fileGetc(ctx, f)) >= 0) buffer[n++] = uint8_t(ch);
        if (n > 0)
            if (int e = fileWriteBytes(ctx, target, buffer, n)) return e;
        // After a full buffer ch still holds the last byte read, so the loop goes round again. A
        // source of exactly 2048 bytes takes a third round that reads nothing and ends here.
        if (ch < 0) return 0;
    }
}

}  // namespace

// Digests the object's value first and its spilled data second, so two shadings share a digest
// only when dictionary and data both agree. It closes the stream data, so it has to run after the
// last byte is written.
int distDigestObjectAndData(VmContext* ctx, DistObject* object, uint8_t out[16]) {
    DistMd5 md5;
    distMd5Init(&md5);
    if (object->value && object->value != VM_NULL) distMd5AddObject(ctx, &md5, object->value);
    if (object->spillFile) {
        // The data must be closed before fileTell, because the position is taken as the length of
        // the finished data.
        if (int e = distCloseStreamData(ctx, object)) return e;
        VmFile* spill = vmFileOf(object->spillFile);
        const int64_t length = fileTell(spill);
        if (length < 0) return E_ioerror;
        uint8_t buffer[1024];
        for (int64_t at = 0; at < length;) {
            // The last block may be short: 2500 bytes are read as 1024, 1024 and 452.
            const int32_t n = int32_t(length - at < int64_t(sizeof buffer) ? length - at : int64_t(sizeof buffer));
            if (int e = fileSeekRead(ctx, spill, at, buffer, n)) return e;
            distMd5Update(&md5, buffer, size_t(n));
            at += n;
        }
        // The writer takes the data's length from the position.
        if (int e = fileSeek(ctx, spill, length)) return e;
    }
    distMd5FinishDigest(&md5, out);
    return 0;
}

// Returns xmin, xmax, ymin, ymax and then a low and high for each colour value, which is the order
// of a Decode array. The caller frees the array. A null result stands for every failure, whether
// of memory or of the colour space, and leaves count at 0.
float* distMeshBounds(VmContext* ctx, const ShadingRecord* s, DistColourSpace* space, int32_t* count) {
    *count = 0;
    DistRange from[kMaxComponents], to[kMaxComponents];
    int n = 0;
    // The walk below steps by the component count, so the space must agree with the record or
    // every vertex after the first would be read from the wrong place.
    if (!space || spaceRanges(ctx, space, from, to, &n) || n != s->components) return nullptr;
    // With a function each colour is one parameter value instead of a full set of components.
    const int k = s->functionCount ? 1 : n;
    auto* d = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(4 + 2 * k)));
    if (!d) return nullptr;
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    bool any = false;
    const float* v = s->numbers;
    // dataLength counts floats here, not bytes, since the data is vertex values.
    for (int64_t at = 0; v && at < s->dataLength;) {
        const MeshShape z = meshShape(s->type, v[at]);
        const int64_t need = z.hasFlag + 2 * int64_t(z.pairs) + int64_t(z.colours) * k;
        // An incomplete vertex or patch at the end is dropped. distWriteMeshData makes the same
        // test, so the bounds cover exactly the points it writes.
        if (s->dataLength - at < need) break;
        const float* p = v + at + z.hasFlag;
        for (int32_t i = 0; i < z.pairs; ++i) {
            const float x = p[2 * i], y = p[2 * i + 1];
            // The first point sets all four limits. Starting from the zeros above would pull the
            // origin into the box of a mesh that lies away from it.
            if (!any) {
                xmin = xmax = x;
                ymin = ymax = y;
                any = true;
            }
            xmin = std::fmin(xmin, x);
            xmax = std::fmax(xmax, x);
            ymin = std::fmin(ymin, y);
            ymax = std::fmax(ymax, y);
        }
        at += need;
    }
    // A mesh without one complete vertex or patch gets a box of zeros.
    d[0] = xmin;
    d[1] = xmax;
    d[2] = ymin;
    d[3] = ymax;
    // An index is written as itself, over [0 65535]: spread over [0 hival] it
    // comes back a fraction under the entry it names (1 of 0..2 is 32767 of
    // 65535), and readers that take the entry below read the wrong colour.
    const bool indexed = !s->functionCount && space->kind == DIST_CSKIND_INDEXED;
    for (int i = 0; i < k; ++i) {
        // A function's parameter is spread over 0 to 1 and plain components over the PDF range of
        // the space. For an index the width equals the 16-bit maximum, so the scale is exactly 1
        // and entry 3 is written as 3.
        d[4 + 2 * i] = s->functionCount || indexed ? 0.0f : to[i].low;
        d[5 + 2 * i] = s->functionCount ? 1.0f : indexed ? 65535.0f : to[i].high;
    }
    *count = 4 + 2 * k;
    return d;
}

// Puts the Function entry into the shading's dictionary, or leaves the dictionary alone when the
// shading has no functions. limits carries the input domain for types 1 to 3; the mesh writers
// pass null.
int distWriteShadingFunction(VmContext* ctx, DistContent* content, const ShadingRecord* s, VmDict* dict,
                             DistColourSpace* space, const DistDomainLimits* limits) {
    if (s->functionCount <= 0) return 0;
    FuncRecord* records[32];
    if (int e = shadingFunctions(ctx, s, records)) return e;
    DistRange from[kMaxComponents], to[kMaxComponents];
    int n = 0;
    if (int e = spaceRanges(ctx, space, from, to, &n)) return e;
    // The functions yield colours in the interpreter's ranges, so the map goes with them to bring
    // their results into the ranges of the PDF space.
    const DistRangeMap map{n, from, to};
    return distPutFunction(ctx, content, dict, SN_Function, records, s->functionCount, 1, &map, limits);
}

// Re-encodes vertex values into packed bits. The bounds used to scale each number are the ones
// written as Decode, so a reader gets back each value to within one step of its field. The
// object's stream must already be open.
int distWriteMeshData(VmContext* ctx, DistContent* content, const ShadingRecord* s, DistObject* o,
                      DistColourSpace* space) {
    VmDict* d = distObjectDict(ctx, o, 12);
    if (!d) return E_VMerror;
    // Type 5 is a lattice whose vertices carry no flags, so it gets no flag width.
    if (s->type != 5)
        if (int e = dictPutSysName(ctx, d, SN_BitsPerFlag, vmInt(2))) return e;
    if (int e = dictPutSysName(ctx, d, SN_BitsPerCoordinate, vmInt(24))) return e;
    if (int e = dictPutSysName(ctx, d, SN_BitsPerComponent, vmInt(16))) return e;
    int32_t count = 0;
    // The bounds need a full pass over the vertices before the first one can be scaled, so the
    // numbers are walked twice.
    float* bounds = distMeshBounds(ctx, s, space, &count);
    if (!bounds) return E_VMerror;
    DistRange from[kMaxComponents], to[kMaxComponents];
    int n = 0;
    // From here errors are kept in e instead of returned, so that the bounds are freed at one
    // place on every path.
    int e = spaceRanges(ctx, space, from, to, &n);
    const int k = s->functionCount ? 1 : n;
    DistBitWriter w{};
    const float* v = s->numbers;
    for (int64_t at = 0; !e && v && at < s->dataLength;) {
        const MeshShape z = meshShape(s->type, v[at]);
        const int64_t need = z.hasFlag + 2 * int64_t(z.pairs) + int64_t(z.colours) * k;
        if (s->dataLength - at < need) break;
        const float* p = v + at;
        // Each vertex or patch has its own run of bits, closed after its last colour. A type 4
        // vertex with one parameter is 2 + 48 + 16 = 66 bits, which does not fill whole bytes.
        if ((e = distBitsBegin(ctx, &w, o->dataFile))) break;
        if (z.hasFlag) {
            const long flag = std::lround(*p++);
            // The flag is limited to 0 to 3 so that it fits its two bits.
            e = distBitsPut(ctx, &w, uint32_t(flag < 0 ? 0 : flag > 3 ? 3 : flag), 2);
        }
        for (int32_t i = 0; !e && i < z.pairs; ++i) {
            e = distBitsPut(ctx, &w, scaled(*p++, bounds[0], bounds[1], 0xFFFFFFu), 24);
            if (!e) e = distBitsPut(ctx, &w, scaled(*p++, bounds[2], bounds[3], 0xFFFFFFu), 24);
        }
        for (int32_t c = 0; !e && c < z.colours; ++c)
            for (int i = 0; !e && i < k; ++i) {
                float value = *p++;
                // The bounds are in the PDF space's range, so a component has to be converted
                // before it is scaled against them. A function parameter is not a colour and is
                // left as it is.
                if (!s->functionCount) value = distMapRange(value, from[i], to[i]);
                e = distBitsPut(ctx, &w, scaled(value, bounds[4 + 2 * i], bounds[5 + 2 * i], 0xFFFFu), 16);
            }
        // The run is closed even after a failed put, and the earlier error wins over the one from
        // closing.
        const int end = distBitsEnd(ctx, &w);
        if (!e) e = end;
        at += need;
    }
    if (!e) e = distWriteShadingFunction(ctx, content, s, d, space, nullptr);
    if (!e) e = putReals(ctx, d, SN_Decode, bounds, count);
    memFree(ctx, bounds);
    return e;
}

// Writes types 4 to 7. Vertex values go through distWriteMeshData with its own bit widths; data
// that is already packed is copied unchanged, so its own widths and Decode are written with it.
int distWriteMeshShading(VmContext* ctx, DistContent* content, const ShadingRecord* s, DistObject* o,
                         DistColourSpace* space) {
    DistState* state = content->job;
    VmDict* d = distObjectDict(ctx, o, 6);
    if (!d) return E_VMerror;
    // Both ways of writing put bytes into o->dataFile, so the stream is begun before either of
    // them.
    if (int e = distBeginStream(ctx, state, o)) return e;
    if (s->type == 5)
        if (int e = dictPutSysName(ctx, d, SN_VerticesPerRow, vmInt(s->verticesPerRow))) return e;
    if (s->numbers) return distWriteMeshData(ctx, content, s, o, space);
    if (int e = dictPutSysName(ctx, d, SN_BitsPerCoordinate, vmInt(s->bitsPerCoordinate))) return e;
    if (int e = dictPutSysName(ctx, d, SN_BitsPerComponent, vmInt(s->bitsPerComponent))) return e;
    if (s->type != 5)
        if (int e = dictPutSysName(ctx, d, SN_BitsPerFlag, vmInt(s->bitsPerFlag))) return e;
    // The Decode array needs two pairs for the coordinates and one pair for each colour value.
    // Three components without a function make 4 + 6 = 10 numbers.
    const int k = s->functionCount ? 1 : s->components;
    const int32_t values = 4 + 2 * k;
    if (!s->decode || s->decodeCount < values) return E_rangecheck;
    float decode[4 + 2 * kMaxComponents];
    // The record keeps each range as a low end and a width, while the dictionary wants low and
    // high: 10 and 90 become 10 and 100.
    for (int32_t i = 0; i < values; i += 2) {
        decode[i] = s->decode[i];
        decode[i + 1] = s->decode[i] + s->decode[i + 1];
    }
    if (int e = putReals(ctx, d, SN_Decode, decode, values)) return e;
    if (int e = distWriteShadingFunction(ctx, content, s, d, space, nullptr)) return e;
    if (s->bytes) {
        for (int64_t at = 0; at < s->dataLength;) {
            // The byte count is passed as a 32-bit number, so long data goes out in pieces of at
            // most 1 GiB.
            const int32_t n = int32_t(s->dataLength - at > 0x40000000 ? 0x40000000 : s->dataLength - at);
            if (int e = fileWriteBytes(ctx, o->dataFile, s->bytes + at, n)) return e;
            at += n;
        }
        return 0;
    }
    // Data that is not in memory is copied from its source file. With neither, the stream gets no
    // data from here.
    if (vmIsType(s->fileSource, VT_FILE)) return copyFile(ctx, s->fileSource, o->dataFile);
    return 0;
}

namespace {

// A shading's colours are tints (or indices into tints): its Separation or
// DeviceN space is written with its tint transform, which is captured here
// when it is a calculator program and nothing captured it before. Written in
// the alternate instead, the mesh's values would be of the wrong space.
int captureShadingTint(VmContext* ctx, DistContent* content, const ShadingRecord* s) {
    if (distLevel(content->job) < 13 || !(s->colour.family & (FAM_SEPARATION | FAM_DEVICEN))) return 0;
    // In an Indexed space the tint transform belongs to the base space, which is element 1 of the
    // array.
    VmValue space = s->colour.space;
    if ((s->colour.family & FAM_INDEXED) && vmIsType(space, VT_ARRAY) && vmObj(space)->length > 1)
        space = objArrayGet(vmArr(space), 1);
    // The transform is the fourth element of a Separation or DeviceN array, so a shorter array has
    // none to capture.
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length < 4) return 0;
    if (distFindCapturedFunction(ctx, content->job, space) != VM_NULL) return 0;
    const int r = distCaptureTintTransform(ctx, content, space);
    // Another procedure leaves the space to its alternate.
    return r == E_VMerror ? r : 0;
}

// An Indexed mesh whose lookup is a procedure: its entries were taken when
// the shading's instance was made, and its space is written with them as
// the lookup string (without, only its base could be written, and the
// mesh's indices would be read as colours of the base). 0 when the space is
// written as it is.
VmValue lookupAsString(VmContext* ctx, const ShadingRecord* s) {
    // Returns a new array that the caller must release, an error code, or 0 when no replacement is
    // needed. With a function the mesh holds parameters, not indices, so its lookup does not
    // matter here.
    if (!(s->colour.family & FAM_INDEXED) || s->functionCount || !s->lookupTable || s->lookupBytes <= 0) return 0;
    const VmValue sp = s->colour.space;
    if (!vmIsType(sp, VT_ARRAY) || vmObj(sp)->length != 4 || vmIsType(objArrayGet(vmArr(sp), 3), VT_STRING)) return 0;
    VmString* lookup = vmNewStringFrom(ctx, reinterpret_cast<const char*>(s->lookupTable), size_t(s->lookupBytes), 8);
    VmArray* a = lookup ? vmNewArray(ctx, 4, 8) : nullptr;
    if (!a) {
        // The array was not made, so nothing else will release the string.
        if (lookup) objRelease(ctx, vmVal(lookup));
        return VmValue(E_VMerror);
    }
    for (int i = 0; i < 3; ++i) {
        a->elems[i] = objArrayGet(vmArr(sp), i);
        // The first three elements are shared with the original space. The new array takes its own
        // references, so releasing it leaves the original whole.
        if (vmIsHeap(a->elems[i])) objAddRef(a->elems[i]);
    }
    // The string's one reference passes to the array, which then releases it.
    a->elems[3] = vmVal(lookup);
    return vmVal(a);
}

}  // namespace

// Builds the complete shading object first and only then looks for an equal one by digest, so
// patterns with the same shading share one object. On success patternDict refers to the entry's
// object, and node, when given, points to the entry.
int distMakeShading(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternNode* node,
                    VmDict* patternDict) {
    DistState* state = content->job;
    const ShadingRecord* s = pattern->shading;
    if (!s || s->type < 1 || s->type > 7) return E_typecheck;
    DistPatternStore* store = storeOf(ctx, state);
    if (!store) return E_VMerror;
    // The capture has to come before the colour space is looked up, which is where the captured
    // transform is needed.
    if (int e = captureShadingTint(ctx, content, s)) return e;
    DistColourSpace* space = nullptr;
    {
        ColourRecord colour;
        // The space is replaced in a copy, so the shading's own record keeps its original lookup
        // procedure.
        std::memcpy(&colour, &s->colour, sizeof colour);
        const VmValue table = lookupAsString(ctx, s);
        if (vmIsCode(table)) return int(table);
        if (table) colour.space = table;
        const int e = distColourSpaceForColour(ctx, content, &colour, &space, 0);
        // The substitute space is released whether or not the lookup succeeded.
        if (table) objRelease(ctx, table);
        if (e) return e;
    }
    if (!space) return E_typecheck;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    if (int e = distNewObjectWithDict(ctx, state, &o, 12, &d)) return e;
    // For failures while the object is still being built and belongs only to this function.
    auto fail = [&](int e) {
        distDeleteObject(ctx, state, o);
        return e;
    };
    if (int e = dictPutSysName(ctx, d, SN_ShadingType, vmInt(s->type))) return fail(e);
    const VmValue csValue = distColourSpaceValue(ctx, content, space);
    if (vmIsCode(csValue)) return fail(int(csValue));
    // The dictionary needs a reference of its own. If the put fails, that reference is given back.
    if (vmIsHeap(csValue)) objAddRef(csValue);
    if (int e = dictPutSysName(ctx, d, SN_ColorSpace, csValue)) {
        if (vmIsHeap(csValue)) objRelease(ctx, csValue);
        return fail(e);
    }
    if (s->type == 1) {
        // The record holds start and width for each axis, but the dictionary wants start and end:
        // 0, 2, 1, 3 becomes [0 2 1 4].
        const float domain[4] = {s->domain[0], s->domain[0] + s->domain[1], s->domain[2], s->domain[2] + s->domain[3]};
        // Written as negated tests so that a NaN width is refused along with zero and negative
        // ones.
        if (!(s->domain[1] > 0) || !(s->domain[3] > 0)) return fail(E_rangecheck);
        // The unit square is the default Domain, so it is left out, as is an identity Matrix
        // below.
        if (!(domain[0] == 0 && domain[1] == 1 && domain[2] == 0 && domain[3] == 1))
            if (int e = putReals(ctx, d, SN_Domain, domain, 4)) return fail(e);
        if (!isIdentity(s->matrix))
            if (int e = putReals(ctx, d, SN_Matrix, s->matrix, 6)) return fail(e);
        const DistDomainLimits limits{4, domain};
        if (int e = distWriteShadingFunction(ctx, content, s, d, space, &limits)) return fail(e);
    } else if (s->type <= 3) {
        // An axial shading has two points, four numbers; a radial one has two circles, six
        // numbers.
        if (int e = putReals(ctx, d, SN_Coords, s->coords, s->type == 2 ? 4 : 6)) return fail(e);
        const float domain[2] = {s->domain[0], s->domain[0] + s->domain[1]};
        if (!(domain[0] == 0 && domain[1] == 1))
            if (int e = putReals(ctx, d, SN_Domain, domain, 2)) return fail(e);
        // Extend defaults to false at both ends, so it is written only when one of them is set.
        if (s->extend[0] || s->extend[1]) {
            VmArray* a = vmNewArray(ctx, 2, 8);
            if (!a) return fail(E_VMerror);
            a->elems[0] = vmBool(s->extend[0]);
            a->elems[1] = vmBool(s->extend[1]);
            if (int e = dictPutSysName(ctx, d, SN_Extend, vmVal(a))) {
                objRelease(ctx, vmVal(a));
                return fail(e);
            }
        }
        const DistDomainLimits limits{2, domain};
        if (int e = distWriteShadingFunction(ctx, content, s, d, space, &limits)) return fail(e);
    } else {
        if (int e = distWriteMeshShading(ctx, content, s, o, space)) return fail(e);
    }
    if (s->background == 1) {
        const VmValue bg = distColourArray(ctx, content, &s->backgroundColour);
        if (vmIsCode(bg)) return fail(int(bg));
        if (int e = dictPutSysName(ctx, d, SN_Background, bg)) {
            objRelease(ctx, bg);
            return fail(e);
        }
        // The flag is set on the pattern's node, not on the shared entry, so it is also set when
        // an equal shading is found below.
        if (node) node->background = 1;
    }
    // A box without positive width stands for no box, and no BBox is written.
    if (pattern->bbox[2] > pattern->bbox[0])
        if (int e = putReals(ctx, d, SN_BBox, pattern->bbox, 4)) return fail(e);
    if (s->antiAlias)
        if (int e = dictPutSysName(ctx, d, SN_AntiAlias, VM_TRUE)) return fail(e);
    uint8_t digest[16];
    // Everything that makes up the shading must be in place by now. An entry added after this
    // would not be in the digest, and different shadings would share one object.
    if (int e = distDigestObjectAndData(ctx, o, digest)) return fail(e);
    const VmValue key = digestName(ctx, digest);
    if (vmIsCode(key)) return fail(int(key));
    auto* entry = reinterpret_cast<DistShadingEntry*>(uintptr_t(distMapGet(store->shadings, key)));
    if (entry) {
        // An equal shading already has an object, so the one just built is dropped and the earlier
        // one is referred to.
        distDeleteObject(ctx, state, o);
    } else {
        entry = static_cast<DistShadingEntry*>(memAllocZero(ctx, sizeof(DistShadingEntry)));
        if (!entry) return fail(E_VMerror);
        std::memcpy(entry->digest, digest, 16);
        entry->object = o;
        int e = distWriteObject(ctx, content, o);
        if (!e) {
            entry->refName = distObjectRefName(ctx, state, o);
            if (vmIsCode(entry->refName)) e = int(entry->refName);
        }
        if (!e) e = distMapPut(ctx, store->shadings, key, uint64_t(uintptr_t(entry)));
        // The entry joins the list only after this test, so freeing it here leaves no dead link
        // there.
        if (e) {
            memFree(ctx, entry);
            return e;
        }
        entry->next = store->entries;
        store->entries = entry;
    }
    if (node) node->shading = entry;
    return dictPutSysName(ctx, patternDict, SN_Shading, entry->refName);
}

// --- Shading patterns ---------------------------------------------------------------------------

int distFindPattern(VmContext* ctx, DistState* state, const PatternRecord* pattern, DistPatternUse** out) {
    *out = nullptr;
    DistPatternStore* store = state->patternStore;
    if (!store || !pattern) return 0;
    uint8_t d1[16];
    // Only the identifier's bytes are hashed. makeTilingPattern and distMakePattern build their
    // keys the same way, and all three must stay alike or patterns already made are not found.
    md5Of(&pattern->id, sizeof pattern->id, d1);
    const VmValue key = digestName(ctx, d1);
    if (vmIsCode(key)) return 0;
    *out = reinterpret_cast<DistPatternUse*>(uintptr_t(distMapGet(store->uses, key)));
    return 0;
}

namespace {

// Hands out uses from blocks that are never moved or resized, because the uses map and callers
// hold pointers into them. A single use is never given back; the blocks go with the store.
DistPatternUse* newUse(VmContext* ctx, DistPatternStore* store) {
    DistPatternUseBlock* b = store->blocks;
    if (!b || b->used == b->capacity) {
        // Capacities run 64, 128, 256, 512 and then stay at 512. The allocation adds capacity - 1
        // uses because the block type already contains the first.
        int32_t capacity = b ? b->capacity * 2 : 64;
        if (capacity > 512) capacity = 512;
        auto* nb = static_cast<DistPatternUseBlock*>(
            memAllocZero(ctx, sizeof(DistPatternUseBlock) + sizeof(DistPatternUse) * size_t(capacity - 1)));
        if (!nb) return nullptr;
        nb->capacity = capacity;
        nb->next = b;
        store->blocks = nb;
        b = nb;
    }
    return &b->uses[b->used++];
}

// Both prefixes draw on one counter, so with the counter at 4 a pattern gets PT4 and the next
// shading Sh5. The counter moves on only when the name was made.
VmValue counterName(VmContext* ctx, DistState* state, const char* prefix) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%d", prefix, state->patternCounter);
    const VmValue name = nameFromCString(ctx, text);
    if (!vmIsCode(name)) ++state->patternCounter;
    return name;
}

}  // namespace

namespace {

// One number under a key: an integer when it is one.
int putNumber(VmContext* ctx, VmDict* d, int key, float v) {
    // The limit rounds to 2147483648 as a float, and the strict comparison keeps the conversion
    // within 32 bits. 8.0 is written as 8 and 8.5 as a real; NaN and infinity fail the test and
    // are handed on as reals.
    if (v == std::floor(v) && std::fabs(v) < 2147483647.0f) return dictPutSysName(ctx, d, key, vmInt(int32_t(v)));
    VmValue real = 0;
    if (int e = vmMakeReal(ctx, v, &real)) return e;
    const int e = dictPutSysName(ctx, d, key, real);
    if (e && vmIsHeap(real)) objRelease(ctx, real);
    return e;
}

// A tiling pattern's object, made as its cell begins: the content (the pattern layer's) writes the
// cell into the object's stream from here, in pattern space.
int makeTilingPattern(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternUse** out) {
    DistState* state = content->job;
    DistPatternStore* store = storeOf(ctx, state);
    if (!store) return E_VMerror;
    const PatternTiling& t = pattern->tiling;
    // The pattern's values are checked before the content is touched, so a refusal here leaves it
    // as it was.
    if (t.paintType < 1 || t.paintType > 2 || t.tilingType < 1 || t.tilingType > 3) return E_rangecheck;
    if (!(t.xstep > 0) || !(t.ystep > 0)) return E_rangecheck;
    uint8_t d1[16];
    md5Of(&pattern->id, sizeof pattern->id, d1);
    const VmValue useKey = digestName(ctx, d1);
    if (vmIsCode(useKey)) return int(useKey);
    // An uncoloured cell writes no colours; every colour painted in a coloured one is written.
    if (t.paintType == 2) content->contentFlags2 &= ~1u;
    // Both colours start afresh, so that none set before the cell is taken as already in force
    // inside it.
    for (int k : {DIST_COLOUR_FILL, DIST_COLOUR_STROKE}) {
        distClearColourValues(ctx, &content->colours[k]);
        distInitColour(&content->colours[k]);
    }
    // Pattern space to the user space of the content the pattern is made for.
    const DistContent* base = content->parent ? content->parent : content;
    float m[6], toDefault[6];
    distDefaultSpace(base, toDefault);
    gsMatrixMultiply(m, t.deviceMatrix, toDefault);
    // Non-finite entries are refused, and rounding noise around 0 is removed so that it does not
    // defeat the identity test.
    for (float& v : m) {
        if (!std::isfinite(v)) return E_undefinedresult;
        if (std::fabs(v) < 1e-6f) v = 0;
    }
    if (int e = distBeginContent(ctx, content, 0)) return e;
    DistObject* o = content->stream;
    VmDict* d = distObjectDict(ctx, o, 12);
    if (!d) return E_VMerror;
    int e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_Pattern));
    if (!e) e = dictPutSysName(ctx, d, SN_PatternType, vmInt(1));
    if (!e && !isIdentity(m)) e = putReals(ctx, d, SN_Matrix, m, 6);
    if (!e) e = dictPutSysName(ctx, d, SN_PaintType, vmInt(t.paintType));
    if (!e) e = dictPutSysName(ctx, d, SN_TilingType, vmInt(t.tilingType));
    if (!e) e = putReals(ctx, d, SN_BBox, pattern->bbox, 4);
    if (!e) e = putNumber(ctx, d, SN_XStep, t.xstep);
    if (!e) e = putNumber(ctx, d, SN_YStep, t.ystep);
    if (e) return e;
    // A tiling pattern gets a node of its own for each identifier and is not looked up in the
    // contents map, since its cell is not drawn yet.
    auto* node = static_cast<DistPatternNode*>(memAllocZero(ctx, sizeof(DistPatternNode)));
    if (!node) return E_VMerror;
    node->coloured = t.paintType == 2 ? 0 : 1;
    node->object = o;
    // The node is linked before the steps that may still fail, so the store frees it in every
    // case. That is why the failure path below clears its object and does not free the node.
    node->next = store->nodes;
    store->nodes = node;
    // The cell starts from a state the reader does not know, in pattern space.
    GsState* gs = gsCurrent(ctx);
    // The content's matrix becomes the inverse of the current device matrix, or the identity when
    // that cannot be inverted.
    if (!gs || gsMatrixInvert(content->matrix, gs->sp.dm) != 1) gsMatrixIdentity(content->matrix);
    distResetWrittenMatrix(content);
    // These markers stand for values not yet written, so the cell's first use of each parameter
    // does not rely on what was written outside it.
    content->writtenCap = content->writtenJoin = content->writtenDash = -1;
    content->writtenFlatness = content->writtenMiterLimit = content->writtenLineWidth = kDistUnset;
    content->fontInForce = content->renderModeInForce = -1;
    DistPatternUse* use = newUse(ctx, store);
    const int x = use ? distMapPut(ctx, store->uses, useKey, uint64_t(uintptr_t(use))) : E_VMerror;
    if (x) {
        // The layer deletes the stream: nothing may name it.
        node->object = nullptr;
        return x;
    }
    use->node = node;
    use->id = pattern->id;
    use->patternType = 1;
    std::memcpy(use->matrix, m, sizeof m);
    *out = use;
    return 0;
}

}  // namespace

// Makes the use for a pattern identifier. A tiling pattern is only begun here, and its cell is
// drawn afterwards. A shading pattern is finished in this call, and its node is shared by every
// use with the same type, identifier and matrix.
int distMakePattern(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternUse** out) {
    *out = nullptr;
    DistState* state = content->job;
    if (pattern->head.patternType == 1) return makeTilingPattern(ctx, content, pattern, out);
    if (pattern->head.patternType != 2 || !pattern->shading) return E_typecheck;
    DistPatternStore* store = storeOf(ctx, state);
    if (!store) return E_VMerror;
    uint8_t d1[16];
    md5Of(&pattern->id, sizeof pattern->id, d1);
    const VmValue useKey = digestName(ctx, d1);
    if (vmIsCode(useKey)) return int(useKey);
    // Pattern space to the content's default space.
    float m[6], toDefault[6];
    distDefaultSpace(content, toDefault);
    gsMatrixMultiply(m, pattern->shading->deviceMatrix, toDefault);
    // Besides removing rounding noise this turns -0 into 0. The matrix is hashed by its bits
    // below, where the two would give different keys.
    for (float& v : m)
        if (std::fabs(v) < 1e-6f) v = 0;
    // The type, the identifier and six floats fill the eight words exactly, so no unset byte gets
    // into the digest.
    uint32_t words[8];
    words[0] = uint32_t(pattern->head.patternType);
    words[1] = uint32_t(pattern->id);
    std::memcpy(words + 2, m, sizeof m);
    uint8_t d2[16];
    md5Of(words, sizeof words, d2);
    const VmValue contentKey = digestName(ctx, d2);
    if (vmIsCode(contentKey)) return int(contentKey);
    auto* node = reinterpret_cast<DistPatternNode*>(uintptr_t(distMapGet(store->contents, contentKey)));
    if (!node) {
        node = static_cast<DistPatternNode*>(memAllocZero(ctx, sizeof(DistPatternNode)));
        if (!node) return E_VMerror;
        // A shading brings its own colours, so its pattern always counts as coloured.
        node->coloured = 1;
        node->hasDigest = 1;
        std::memcpy(node->digest, d2, 16);
        DistObject* o = nullptr;
        VmDict* d = nullptr;
        int e = distNewObjectWithDict(ctx, state, &o, 12, &d);
        if (!e) e = dictPutSysName(ctx, d, SN_Type, nameSystem(ctx, SN_Pattern));
        if (!e) e = dictPutSysName(ctx, d, SN_PatternType, vmInt(2));
        if (!e && !isIdentity(m)) e = putReals(ctx, d, SN_Matrix, m, 6);
        if (!e) e = distMakeShading(ctx, content, pattern, node, d);
        if (!e) {
            node->object = o;
            // The node enters the map and the list only once its object is complete, so the
            // failure path can free it without unlinking anything.
            e = distMapPut(ctx, store->contents, contentKey, uint64_t(uintptr_t(node)));
        }
        if (e) {
            if (o) distDeleteObject(ctx, state, o);
            memFree(ctx, node);
            return e;
        }
        node->next = store->nodes;
        store->nodes = node;
    }
    DistPatternUse* use = newUse(ctx, store);
    if (!use) return E_VMerror;
    use->node = node;
    use->id = pattern->id;
    use->patternType = pattern->head.patternType;
    std::memcpy(use->matrix, m, sizeof m);
    if (int e = distMapPut(ctx, store->uses, useKey, uint64_t(uintptr_t(use)))) return e;
    *out = use;
    return 0;
}

// Names are given on first request and kept in the node, so uses that share a node share its name.
VmValue distPatternName(VmContext* ctx, DistState* state, DistPatternUse* use) {
    DistPatternNode* node = use->node;
    if (node->resourceName) return node->resourceName;
    const VmValue name = counterName(ctx, state, "PT");
    if (vmIsCode(name)) return name;
    if (node->object)
        if (int e = distRegisterObjectName(ctx, state, node->object, 0, name)) return VmValue(e);
    // The name is kept only after it is registered; after a failure the next call tries again with
    // a new one.
    node->resourceName = name;
    return name;
}

// The name belongs to the shading entry, so different patterns with an equal shading get the same
// one. A use without a shading, such as a tiling pattern's, gives E_undefined.
VmValue distShadingName(VmContext* ctx, DistContent* content, DistPatternUse* use) {
    DistShadingEntry* entry = use->node->shading;
    if (!entry) return VmValue(E_undefined);
    if (entry->resourceName) return entry->resourceName;
    const VmValue name = counterName(ctx, content->job, "Sh");
    if (vmIsCode(name)) return name;
    if (int e = distRegisterObjectName(ctx, content->job, entry->object, 0, name)) return VmValue(e);
    entry->resourceName = name;
    return name;
}

// Success with a null result means that the pattern cannot be used as a pattern here, so callers
// must look at out as well as at the returned code.
int distPatternUseFor(VmContext* ctx, DistContent* content, const PatternRecord* pattern, DistPatternUse** out) {
    *out = nullptr;
    DistState* state = content->job;
    if (!pattern) return 0;
    DistPatternUse* use = nullptr;
    if (pattern->head.patternType == 2) {
        // Shadings came with 1.3.
        if (!pattern->shading || distLevel(state) <= 12) return 0;
        if (int e = distFindPattern(ctx, state, pattern, &use)) return e;
        if (!use)
            if (int e = distMakePattern(ctx, content, pattern, &use)) return e;
    } else if (pattern->head.patternType == 1) {
        // A tiling pattern is only looked up, because its object can be made only as its cell
        // begins to be drawn.
        if (distLevel(state) < 12) return 0;
        if (int e = distFindPattern(ctx, state, pattern, &use)) return e;
    }
    if (distPatternUseWritten(use)) *out = use;
    return 0;
}

void distPatternUseMatrix(const DistPatternUse* use, float out[6]) { std::memcpy(out, use->matrix, sizeof use->matrix); }

// Returns 1 when the shading was painted with the sh operator, 0 when nothing was written because
// the level or the pattern does not allow it, and otherwise an error code.
int distShadingFill(VmContext* ctx, DistContent* content, const PatternRecord* pattern) {
    DistState* state = content->job;
    if (distLevel(state) <= 12 || !pattern || pattern->head.patternType != 2 || !pattern->shading) return 0;
    DistPatternUse* use = nullptr;
    if (int e = distFindPattern(ctx, state, pattern, &use)) return e;
    if (!use)
        if (int e = distMakePattern(ctx, content, pattern, &use)) return e;
    const VmValue name = distShadingName(ctx, content, use);
    if (vmIsCode(name)) return int(name);
    // The resource dictionaries may not exist yet in a content that has used none.
    if (!content->resources[DIST_RES_SHADING])
        if (int e = distResetResources(ctx, content)) return e;
    // The resource maps the name to its executable form, the name under which the shading's object
    // was registered.
    if (int e = dictPut(ctx, content->resources[DIST_RES_SHADING], name, name | VM_EXECBIT)) return e;
    // The shading's space as the content's user space: the pattern matrix after the written one's inverse.
    float written[6], step[6];
    if (!gsMatrixInvert(written, content->ctm)) return E_undefinedresult;
    // The step is chosen so that, applied before the matrix already written, it gives the
    // pattern's matrix. With [2 0 0 2 0 0] written and [2 0 0 2 10 0] wanted, the step is [1 0 0 1
    // 5 0].
    gsMatrixMultiply(step, use->matrix, written);
    bool identity = true;
    for (int i = 0; i < 6; ++i) {
        const float want = (i == 0 || i == 3) ? 1.0f : 0.0f;
        // The inversion leaves small errors, hence the tolerance. A step this close to the
        // identity needs no q, cm and Q around the operator.
        if (std::fabs(step[i] - want) > 1e-5f) identity = false;
    }
    // The q counts against the nesting limit; its Q takes back only the cm (the graphics state
    // written last stays the reader's).
    if (!identity) {
        if (int e = distEmitQ(ctx, content)) return e;
        if (int e = distWriteConcat(ctx, content, step)) return e;
    }
    char line[300];
    // BX and EX let a reader that does not know the sh operator pass over it without an error.
    std::snprintf(line, sizeof line, "BX/%.*s sh EX\n", int(nameLength(name)), nameText(name));
    if (int e = distWriteContentString(ctx, content, line)) return e;
    if (!identity) {
        const VmValue last = content->lastGState;
        if (int e = distEmitBigQ(ctx, content)) return e;
        content->lastGState = last;
    }
    return 1;
}

// Frees the records from their own lists. The maps hold only plain pointers to them and are freed
// without following any, and the objects that nodes and entries point to are not deleted here.
void distFreeShadingStores(VmContext* ctx, DistState* state) {
    if (DistPatternStore* s = state->patternStore) {
        for (DistPatternUseBlock* b = s->blocks; b;) {
            DistPatternUseBlock* next = b->next;
            memFree(ctx, b);
            b = next;
        }
        for (DistPatternNode* n = s->nodes; n;) {
            DistPatternNode* next = n->next;
            memFree(ctx, n);
            n = next;
        }
        for (DistShadingEntry* e = s->entries; e;) {
            DistShadingEntry* next = e->next;
            memFree(ctx, e);
            e = next;
        }
        distMapFree(ctx, s->uses);
        distMapFree(ctx, s->contents);
        distMapFree(ctx, s->shadings);
        memFree(ctx, s);
        // Cleared so that a later pattern would start a new store and a second call finds nothing
        // to free.
        state->patternStore = nullptr;
    }
    // Each dictionary is released once and its field cleared, so no stale pointer stays in the
    // state.
    for (VmDict** d : {&state->functionObjects, &state->spotFunctions, &state->spotSignatures,
                       &state->transferFunctions, &state->cieCaptures}) {
        if (*d) objRelease(ctx, vmVal(*d));
        *d = nullptr;
    }
    distFreeHalftoneList(ctx, state);
}
