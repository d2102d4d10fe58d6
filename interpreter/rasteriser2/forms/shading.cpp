// Shading records: a Shading dictionary of ShadingType 1 to 7 read and
// checked completely (mesh data included) so that painting never meets
// malformed data. Every refusal names the key it failed on in errorinfo.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formsprivate.h"
#include "function.h"

namespace {

// Carries one read through all the helpers: the context, the dictionary being read and the record
// being filled. It owns nothing; shadingRead creates the record and frees it on any failure, so
// helpers just return an error code.
struct Reader {
    VmContext* ctx;
    VmValue dict;
    ShadingRecord* s;
};

// Looks the key up again so errorinfo gets both its name and the value found, with null standing
// in for an absent key. It returns the code it was given, so a caller can refuse in one statement.
int fail(Reader& r, int key, int code = E_typecheck) {
    const VmValue v = formsGet(r.ctx, r.dict, key);
    vmSetErrorInfo(r.ctx, nameSystem(r.ctx, key), v == VM_EMPTY ? VM_NULL : v);
    return code;
}

VmValue get(Reader& r, int key) { return formsGet(r.ctx, r.dict, key); }

bool isFunctionObject(VmValue v) { return vmIsType(v, VT_DICT) || vmIsType(v, VT_PDFSTREAM); }

// Function: one taking `inputs` and giving c outputs, or c giving one each (meshes may have none).
int readFunctions(Reader& r, int inputs) {
    ShadingRecord* s = r.s;
    const VmValue fv = get(r, SN_Function);
    // Meshes pass 0 inputs, which marks Function as optional; when one is present it still takes a
    // single parametric value.
    const int m = inputs == 0 ? 1 : inputs;
    const int c = s->components;
    // A function is accepted only once it has been created and its input and output counts match
    // exactly, since later code indexes its domain and range by those counts.
    auto check = [&](VmValue f, int outputs) {
        if (!isFunctionObject(f)) return false;
        if (funcCreate(r.ctx, f)) return false;
        FuncRecord* rec = funcOf(r.ctx, f);
        return rec && rec->m == m && rec->n == outputs;
    };
    if (fv == VM_EMPTY) {
        if (inputs != 0) return fail(r, SN_Function);
        s->functionCount = 0;
        return 0;
    }
    if (isFunctionObject(fv)) {
        if (!check(fv, c)) return fail(r, SN_Function);
        // The record holds its own reference; shadingFree releases as many functions as
        // functionCount says.
        objAddRef(fv);
        s->functions[0] = fv;
        s->functionCount = 1;
        return 0;
    }
    // The array form needs exactly one function for each component: three for an RGB space, each
    // with one output.
    if (!vmIsType(fv, VT_ARRAY) || vmArr(fv)->h.length != c || c > 32) return fail(r, SN_Function);
    // Every element is checked before any reference is taken. A refusal here leaves functionCount
    // at 0, so shadingFree has nothing to release.
    for (int i = 0; i < c; ++i) {
        const VmValue f = objArrayGet(vmArr(fv), i);
        if (!check(f, 1)) return fail(r, SN_Function);
    }
    for (int i = 0; i < c; ++i) {
        const VmValue f = objArrayGet(vmArr(fv), i);
        objAddRef(f);
        s->functions[i] = f;
    }
    s->functionCount = c;
    return 0;
}

// Fills outputRange with a pair per component: the minimum, then the extent (maximum less
// minimum), not the maximum. It allocates a new block without freeing an old one, so the caller
// must have freed that first. It needs components and functionCount already set.
int outputRanges(Reader& r) {
    ShadingRecord* s = r.s;
    const int c = s->components;
    s->outputRange = static_cast<float*>(memAlloc(r.ctx, sizeof(float) * size_t(2 * c)));
    if (!s->outputRange) return E_VMerror;
    for (int i = 0; i < c; ++i) {
        s->outputRange[2 * i] = 0;
        s->outputRange[2 * i + 1] = 1;
    }
    for (int i = 0; i < c; ++i) {
        FuncRecord* f = nullptr;
        int out = 0;
        // A single function supplies component i from its output i; with one function per
        // component, each supplies its only output, number 0.
        if (s->functionCount == 1) {
            f = funcOf(r.ctx, s->functions[0]);
            out = i;
        } else if (s->functionCount == c) {
            f = funcOf(r.ctx, s->functions[i]);
        }
        // A Range of [-1 1] is stored as -1 and 2. A function without a Range leaves the default 0
        // and 1 in place.
        if (f && f->range) {
            s->outputRange[2 * i] = f->range[2 * out];
            s->outputRange[2 * i + 1] = f->range[2 * out + 1] - f->range[2 * out];
        }
    }
    return 0;
}

// Type 1 maps two inputs to a colour. Domain ends up as minimum and extent for each axis, so [0 2
// 1 4] is stored as 0, 2, 1, 3.
int readType1(Reader& r) {
    ShadingRecord* s = r.s;
    if (int e = readFunctions(r, 2)) return e;
    float domain[4] = {0, 1, 0, 1};
    const VmValue dv = get(r, SN_Domain);
    if (dv != VM_EMPTY && !formsNumbers(dv, domain, 4)) return fail(r, SN_Domain);
    // Slack for rounding in the upper bounds only. The domain of each function must cover the
    // shading's: with a shading maximum of 1, a function ending at 0.99 is refused, while one
    // short by no more than 2^-23 passes. Lower bounds are compared exactly.
    const float tolerance = 1.0f / 8388608.0f;  // 2^-23
    for (int i = 0; i < s->functionCount; ++i) {
        FuncRecord* f = funcOf(r.ctx, s->functions[i]);
        if (!f || !f->domain) continue;
        if (f->domain[0] > domain[0] || f->domain[2] > domain[2] || domain[1] - f->domain[1] > tolerance ||
            domain[3] - f->domain[3] > tolerance)
            return fail(r, SN_Domain);
    }
    s->domain[0] = domain[0];
    s->domain[1] = domain[1] - domain[0];
    s->domain[2] = domain[2];
    s->domain[3] = domain[3] - domain[2];
    // The identity goes in first, so it stays in force when the dictionary has no Matrix.
    gsMatrixIdentity(s->matrix);
    const VmValue mv = get(r, SN_Matrix);
    if (mv != VM_EMPTY && !formsNumbers(mv, s->matrix, 6)) return fail(r, SN_Matrix);
    return 0;
}

// Types 2 and 3 share everything but the number of coordinates. The type must already be set in
// the record, because it selects that number.
int readAxialRadial(Reader& r) {
    ShadingRecord* s = r.s;
    if (int e = readFunctions(r, 1)) return e;
    float domain[2] = {0, 1};
    const VmValue dv = get(r, SN_Domain);
    if (dv != VM_EMPTY && !formsNumbers(dv, domain, 2)) return fail(r, SN_Domain);
    // Stored as start and extent, so a reversed Domain works too: [1 0] becomes 1 and -1.
    s->domain[0] = domain[0];
    s->domain[1] = domain[1] - domain[0];
    const VmValue ev = get(r, SN_Extend);
    // Without Extend both flags keep the false they got from the zeroed record.
    if (ev != VM_EMPTY) {
        if (!vmIsType(ev, VT_ARRAY) || vmArr(ev)->h.length != 2) return fail(r, SN_Extend);
        for (int i = 0; i < 2; ++i) {
            const VmValue b = vmLiteral(objArrayGet(vmArr(ev), i));
            if (b != VM_TRUE && b != VM_FALSE) return fail(r, SN_Extend);
            s->extend[i] = b == VM_TRUE;
        }
    }
    const int n = s->type == 2 ? 4 : 6;
    if (!formsNumbers(get(r, SN_Coords), s->coords, n)) return fail(r, SN_Coords);
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(s->coords[i])) return fail(r, SN_Coords);
    // Radial coordinates are x0 y0 r0 x1 y1 r1, so indexes 2 and 5 are the radii. A zero radius is
    // allowed, a negative one is not.
    if (s->type == 3 && (s->coords[2] < 0 || s->coords[5] < 0)) return fail(r, SN_Coords);
    return 0;
}

// --- Mesh data -----------------------------------------------------------------------------------

struct MeshSizes {
    int type, k, bcoord, bcomp, bflag;
    int64_t vertexBytes;       // types 4 and 5
    int64_t patchBytes[2];     // types 6 and 7: [0] flag 0, [1] flags 1 to 3
};

// Works out how many whole bytes each packed item takes, rounding up because each item is padded
// to a byte boundary. For type 4 with 16-bit coordinates, 8-bit components, a 2-bit flag and k of
// 3, a vertex has 32 + 2 + 24 = 58 bits and takes 8 bytes.
MeshSizes meshSizes(const ShadingRecord* s, int k) {
    MeshSizes z{};
    z.type = s->type;
    z.k = k;
    z.bcoord = s->bitsPerCoordinate;
    z.bcomp = s->bitsPerComponent;
    // Type 5 vertices carry no flag; with 0 bits flagOf gives 0, so the shared checks need no
    // special case.
    z.bflag = s->type == 5 ? 0 : s->bitsPerFlag;
    z.vertexBytes = (2 * int64_t(z.bcoord) + z.bflag + int64_t(k) * z.bcomp + 7) / 8;
    // The coordinates of a patch that continues an earlier one: 8 points for type 6, 12 for type
    // 7. A patch with flag 0 has four more points, hence m + 8 coordinates, and four colours
    // instead of two.
    const int64_t m = s->type == 6 ? 16 : 24;
    z.patchBytes[0] = (z.bflag + (m + 8) * z.bcoord + 4 * int64_t(k) * z.bcomp + 7) / 8;
    z.patchBytes[1] = (z.bflag + m * z.bcoord + 2 * int64_t(k) * z.bcomp + 7) / 8;
    return z;
}

// The flag sits in the high bits of an item's first byte: 0x80 with 2 flag bits gives 2.
int flagOf(uint8_t first, int bits) { return bits ? first >> (8 - bits) : 0; }

// Checks bytes held in memory.
int checkBytes(const MeshSizes& z, const uint8_t* p, int64_t n) {
    if (z.type <= 5) {
        // The data must be a whole number of vertices; empty data passes.
        if (z.vertexBytes <= 0 || n % z.vertexBytes != 0) return E_rangecheck;
        if (z.type == 4 && n > 0 && flagOf(p[0], z.bflag) != 0) return E_rangecheck;
        return 0;
    }
    int64_t at = 0;
    bool first = true;
    // Patches differ in size, so each flag has to be read to find the next patch. A last patch
    // that is cut short carries at past n, which the final comparison turns into a rangecheck. The
    // first patch must have flag 0, having no earlier patch to share an edge with.
    while (at < n) {
        const int flag = flagOf(p[at], z.bflag);
        if (flag > 3 || (first && flag != 0)) return E_rangecheck;
        at += z.patchBytes[flag == 0 ? 0 : 1];
        first = false;
    }
    return at == n ? 0 : E_rangecheck;
}

// Reads a file source through once with the same checks.
int checkFile(VmContext* ctx, const MeshSizes& z, VmFile* f) {
    bool first = true;
    for (;;) {
        const int c = fileGetc(ctx, f);
        if (c < 0) {
            // A negative byte means either the end or a read error, and only the stream's flags
            // tell them apart.
            if (f->stream && (f->stream->flags & FS_ERROR)) return E_ioerror;
            return 0;  // the end at an item boundary
        }
        const int flag = flagOf(uint8_t(c), z.bflag);
        int64_t size;
        if (z.type <= 5) {
            if (z.type == 4 && (flag > 2 || (first && flag != 0))) return E_rangecheck;
            size = z.vertexBytes;
        } else {
            if (flag > 3 || (first && flag != 0)) return E_rangecheck;
            size = z.patchBytes[flag == 0 ? 0 : 1];
        }
        first = false;
        // Starts at 1 because the byte holding the flag has already been read.
        for (int64_t i = 1; i < size; ++i) {
            const int b = fileGetc(ctx, f);
            if (b < 0) {
                if (f->stream && (f->stream->flags & FS_ERROR)) return E_ioerror;
                return E_rangecheck;  // a partial last item
            }
        }
    }
}

// The rest of a file, into an owned block (the file's end or an error ends it).
int readAll(VmContext* ctx, VmFile* f, uint8_t** out, int64_t* length) {
    // The buffer doubles from 4096 bytes, and data that would need more than 2^31 is refused with
    // a limitcheck. The caller owns the block on success; on failure the outputs are left
    // untouched and the block is freed here.
    int64_t cap = 4096, n = 0;
    auto* buf = static_cast<uint8_t*>(memAlloc(ctx, size_t(cap)));
    if (!buf) return E_VMerror;
    for (;;) {
        const int c = fileGetc(ctx, f);
        if (c < 0) break;
        if (n == cap) {
            if (cap >= (int64_t(1) << 31)) {
                memFree(ctx, buf);
                return E_limitcheck;
            }
            cap *= 2;
            // The result goes into a separate variable so that the old block can still be freed
            // when growing fails.
            auto* grown = static_cast<uint8_t*>(memRealloc(ctx, buf, size_t(cap)));
            if (!grown) {
                memFree(ctx, buf);
                return E_VMerror;
            }
            buf = grown;
        }
        buf[n++] = uint8_t(c);
    }
    if (f->stream && (f->stream->flags & FS_ERROR)) {
        memFree(ctx, buf);
        return E_ioerror;
    }
    *out = buf;
    *length = n;
    return 0;
}

// The array form of checkBytes: every flag, coordinate and colour value is one number, with no
// padding. Vertices take k + 3 numbers in type 4 and k + 2 in type 5, which has no flag.
int checkNumbers(const ShadingRecord* s, int k, float* v, int64_t n) {
    if (s->type <= 5) {
        const int64_t per = s->type == 4 ? k + 3 : k + 2;
        if (n % per != 0) return E_rangecheck;
        if (s->type == 4 && n > 0 && v[0] != 0) return E_rangecheck;
        if (s->type == 4)
            for (int64_t i = 0; i < n; i += per)
                if (v[i] != 0 && v[i] != 1 && v[i] != 2) return E_rangecheck;
        return 0;
    }
    const int64_t m = s->type == 6 ? 16 : 24;
    int64_t at = 0;
    bool first = true;
    while (at < n) {
        const float flag = v[at];
        if (!(flag == 0 || flag == 1 || flag == 2 || flag == 3) || (first && flag != 0)) return E_rangecheck;
        // For type 6 with k of 3, a flag 0 patch takes 1 + 24 + 12 = 37 numbers and a continuing
        // one 1 + 16 + 6 = 23.
        at += flag == 0 ? 1 + (m + 8) + 4 * int64_t(k) : 1 + m + 2 * int64_t(k);
        first = false;
    }
    return at == n ? 0 : E_rangecheck;
}

bool allowedCoordinateBits(int b) { return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16 || b == 24 || b == 32; }
bool allowedComponentBits(int b) { return b == 1 || b == 2 || b == 4 || b == 8 || b == 12 || b == 16; }

// Reads types 4 to 7. The caller must have set type, components and outputRange. Functions are
// read before Decode because they settle how many colour values each vertex carries, and the data
// comes last because its item sizes depend on all of these.
int readMesh(Reader& r) {
    ShadingRecord* s = r.s;
    VmContext* ctx = r.ctx;
    const VmValue src = get(r, SN_DataSource);
    const bool isArray = vmIsType(src, VT_ARRAY);
    const bool isString = vmIsType(src, VT_STRING);
    const bool isFile = vmIsType(src, VT_FILE) && vmFileOf(src)->stream;
    if (!isArray && !isString && !isFile) return fail(r, SN_DataSource);
    if (s->type == 5) {
        const VmValue v = get(r, SN_VerticesPerRow);
        if (!vmIsInt(v) || vmIntOf(v) < 2) return fail(r, SN_VerticesPerRow);
        s->verticesPerRow = vmIntOf(v);
    }
    if (int e = readFunctions(r, 0)) return e;
    // With functions a vertex carries one parametric value; without them it carries one value per
    // colour component.
    const int k = s->functionCount ? 1 : s->components;
    // Two pairs for x and y plus one for each colour value, so 10 numbers for RGB without
    // functions.
    const int d = 2 * k + 4;
    // An array holds its numbers directly, so the bit widths matter only for strings and files.
    if (!isArray) {
        const VmValue bc = get(r, SN_BitsPerComponent);
        if (!vmIsInt(bc) || !allowedComponentBits(vmIntOf(bc))) return fail(r, SN_BitsPerComponent);
        s->bitsPerComponent = vmIntOf(bc);
        const VmValue bp = get(r, SN_BitsPerCoordinate);
        if (!vmIsInt(bp) || !allowedCoordinateBits(vmIntOf(bp))) return fail(r, SN_BitsPerCoordinate);
        s->bitsPerCoordinate = vmIntOf(bp);
        if (s->type != 5) {
            const VmValue bf = get(r, SN_BitsPerFlag);
            if (!vmIsInt(bf) || (vmIntOf(bf) != 2 && vmIntOf(bf) != 4 && vmIntOf(bf) != 8)) return fail(r, SN_BitsPerFlag);
            s->bitsPerFlag = vmIntOf(bf);
        }
    }
    const VmValue dec = get(r, SN_Decode);
    // Packed data cannot be scaled without Decode, so it is required there. An array may omit it,
    // but one that is given is still checked.
    if (dec != VM_EMPTY || !isArray) {
        // Room for the largest case, 2 * 32 + 4, as readColourSpace admits at most 32 components.
        float values[68];
        if (d > 68 || !formsNumbers(dec, values, d)) return fail(r, SN_Decode);
        s->decode = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(d)));
        if (!s->decode) return E_VMerror;
        for (int i = 0; i < d; i += 2) {
            s->decode[i] = values[i];
            s->decode[i + 1] = values[i + 1] - values[i];
        }
        s->decodeCount = d;
        // Colour pairs start at index 4, after x and y, and are already minimum and extent, the
        // form outputRange uses. A third RGB component decoded over [0 0.5] gets 0 and 0.5.
        if (s->functionCount == 0 && s->outputRange)
            for (int i = 0; i < s->components && 4 + 2 * i + 1 < d; ++i) {
                s->outputRange[2 * i] = s->decode[4 + 2 * i];
                s->outputRange[2 * i + 1] = s->decode[4 + 2 * i + 1];
            }
    }
    if (isString) {
        VmString* str = vmStr(src);
        const int64_t n = str->h.length;
        // The bytes are copied, so changing the string afterwards cannot undo the checks made
        // here. The extra byte keeps the request above zero for an empty string.
        s->bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(n) + 1));
        if (!s->bytes) return E_VMerror;
        std::memcpy(s->bytes, str->chars, size_t(n));
        s->dataLength = n;
        if (int e = checkBytes(meshSizes(s, k), s->bytes, n)) return fail(r, SN_DataSource, e);
        return 0;
    }
    if (isFile) {
        VmFile* file = vmFileOf(src);
        const MeshSizes z = meshSizes(s, k);
        if (fileRewind(ctx, file) == 0) {
            if (int e = checkFile(ctx, z, file)) return fail(r, SN_DataSource, e);
            // The file is kept by reference, not copied, and only after its data has passed. The
            // check leaves it read to its end.
            objAddRef(src);
            s->fileSource = src;
            return 0;
        }
        // A source that cannot be rewound could be read only once: its bytes are kept as a string source's.
        if (int e = readAll(ctx, file, &s->bytes, &s->dataLength)) return fail(r, SN_DataSource, e);
        if (int e = checkBytes(z, s->bytes, s->dataLength)) return fail(r, SN_DataSource, e);
        if (s->type == 4 && z.bflag)
            for (int64_t at = 0; at < s->dataLength; at += z.vertexBytes)
                if (flagOf(s->bytes[at], z.bflag) > 2) return fail(r, SN_DataSource, E_rangecheck);
        return 0;
    }
    VmArray* a = vmArr(src);
    const int64_t n = a->h.length;
    s->numbers = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(n + 1)));
    if (!s->numbers) return E_VMerror;
    for (int64_t i = 0; i < n; ++i)
        if (!objGetFloat(objArrayGet(a, i), &s->numbers[i]) || !std::isfinite(s->numbers[i])) return fail(r, SN_DataSource);
    // Here dataLength counts numbers; beside bytes it counts bytes.
    s->dataLength = n;
    if (int e = checkNumbers(s, k, s->numbers, n)) return fail(r, SN_DataSource, e);
    if (s->functionCount) {
        // Clamp every parametric value to [0, 1].
        const int64_t m = s->type == 6 ? 16 : 24;
        int64_t at = 0;
        auto clamp = [&](int64_t i) { s->numbers[i] = std::fmin(1.0f, std::fmax(0.0f, s->numbers[i])); };
        if (s->type <= 5) {
            // The parametric value is the last number of a vertex: index 3 of flag, x, y, t in
            // type 4, and index 2 in type 5.
            const int64_t per = s->type == 4 ? 4 : 3;
            for (at = 0; at < n; at += per) clamp(at + per - 1);
        } else {
            // The same walk as in checkNumbers, which has already proved that every patch is
            // complete. In type 6 a first patch has its flag at 0, coordinates at 1 to 24 and
            // parametric values at 25 to 28; the next starts at 29.
            while (at < n) {
                const bool full = s->numbers[at] == 0;
                const int64_t coords = full ? m + 8 : m, colours = full ? 4 : 2;
                for (int64_t i = 0; i < colours; ++i) clamp(at + 1 + coords + i);
                at += 1 + coords + colours;
            }
        }
    }
    return 0;
}

// Runs before everything else in shadingRead, because functions, Decode, Background and the ranges
// are all sized by the component count it finds.
int readColourSpace(Reader& r) {
    VmContext* ctx = r.ctx;
    ShadingRecord* s = r.s;
    VmValue space = get(r, SN_ColorSpace);
    if (space == VM_EMPTY) return fail(r, SN_ColorSpace);
    int32_t family = colourSpaceFamily(ctx, space);
    if (family < 0 || (family & FAM_PATTERN)) return fail(r, SN_ColorSpace);
    GsState* gs = gsCurrent(ctx);
    // Only a plain device space can be replaced by the default space set for it; the exact
    // comparison gives -1 when the family has any other bit set.
    const int device = family == FAM_GRAY ? 0 : family == FAM_RGB ? 1 : family == FAM_CMYK ? 2 : -1;
    if (device >= 0 && gs->pd && gs->pd->defaultSpace[device]) {
        space = gs->pd->defaultSpace[device];
        family = int32_t(gs->pd->defaultSpaceFamily[device]);
    }
    if (int e = colourValidateSpace(ctx, space, family)) {
        // Reports the space that was validated, which may be the substituted default; fail would
        // report the dictionary's own value.
        vmSetErrorInfo(ctx, nameSystem(ctx, SN_ColorSpace), space);
        return e;
    }
    ColourRecord& c = s->colour;
    std::memset(&c, 0, sizeof c);
    c.family = uint32_t(family);
    c.profileIndex = -1;
    c.colorantName = VM_NULL;
    c.pattern = VM_NULL;
    c.attributes = VM_NULL;
    const VmValue icc = get(r, SN_ICCBased);
    if (vmIsInt(icc)) c.profileIndex = vmIntOf(icc);
    if (vmIsHeap(space)) {
        const uint32_t mode = ctx->allocMode;
        ctx->allocMode = 8;
        const VmValue copy = objDeepCopy(ctx, space);
        // Restored before the copy is tested, so the error return cannot leave the allocation mode
        // changed.
        ctx->allocMode = mode;
        if (vmIsCode(copy)) return int(copy);
        c.space = copy;
    } else {
        c.space = space;
    }
    if (family & FAM_SEPARATION)
        if (int e = colourSetSeparationName(ctx, &c)) return e;
    if (family & FAM_DEVICEN)
        if (int e = colourSetupColorants(ctx, &c)) return e;
    s->components = colourComponentCount(&c);
    // Fixed arrays elsewhere rely on this limit, among them the Background values and the Decode
    // buffer.
    if (s->components <= 0 || s->components > 32) return fail(r, SN_ColorSpace, E_limitcheck);
    for (int i = 0; i < s->components; ++i) {
        s->componentRange[2 * i] = 0;
        s->componentRange[2 * i + 1] = 1;
    }
    // CIE-based spaces replace the default 0 to 1 with their own ranges. These pairs are minimum
    // and maximum, unlike the minimum and extent in outputRange. If no table can be had, the
    // defaults stay.
    if (family & FAM_CIE) {
        CieRange* table = nullptr;
        if (colourRangeTable(ctx, &c, &table) == 0 && table) {
            for (int i = 0; i < s->components; ++i) {
                s->componentRange[2 * i] = table[i].min;
                s->componentRange[2 * i + 1] = table[i].max;
            }
            memFree(ctx, table);
        }
    }
    return 0;
}

}  // namespace

// Tells whether type 4 data ends with its last triangle complete. It looks at data held as numbers
// or bytes; a null record, another type or data left in a file gives true.
bool shadingTrianglesClose(const ShadingRecord* s) {
    if (!s || s->type != 4) return true;
    const int k = s->functionCount ? 1 : s->components;
    // A flag of 0 starts a triangle the next two vertices complete, whatever their flags.
    int64_t pending = 0;
    // Flags 0 1 2 0 set pending to 2, 1, 0 and then 2, so the last triangle lacks two vertices and
    // the answer is false. A 1 or 2 met with nothing pending completes a triangle by itself, using
    // an earlier edge.
    auto take = [&](int flag) {
        if (pending > 0) --pending;
        else if (flag == 0) pending = 2;
    };
    if (s->numbers) {
        const int64_t per = int64_t(k) + 3;
        for (int64_t i = 0; i + per <= s->dataLength; i += per) take(int(s->numbers[i]));
    } else if (s->bytes) {
        const MeshSizes z = meshSizes(s, k);
        if (z.vertexBytes <= 0) return true;
        for (int64_t at = 0; at + z.vertexBytes <= s->dataLength; at += z.vertexBytes) take(flagOf(s->bytes[at], z.bflag));
    }
    return pending == 0;
}

namespace {

bool deviceOrCieFamily(int32_t family) {
    return family == int32_t(FAM_GRAY) || family == int32_t(FAM_RGB) || family == int32_t(FAM_CMYK) ||
           family == int32_t(FAM_CIEA) || family == int32_t(FAM_CIEABC) || family == int32_t(FAM_CIEDEF) ||
           family == int32_t(FAM_CIEDEFG);
}

VmValue lookupNext(VmContext* ctx, VmValue proc, ShadingLookupRun* run) {
    // Taken before the index is pushed, so the depth excludes the procedure's argument and
    // everything above it afterwards counts as its results.
    run->depth = vmStackCount(ctx);
    if (int e = vmPush(ctx, vmInt(run->index))) return VmValue(e);
    return proc;
}

}  // namespace

// Gives the number of components in one lookup entry for a base space, or 0 when the base cannot
// serve, as with Pattern, Indexed or a negative family code.
int32_t shadingLookupEntry(VmContext* ctx, VmValue base, int32_t family) {
    (void)ctx;
    if (family < 0) return 0;
    if (deviceOrCieFamily(family)) return family & FAM_COUNT;
    if (family & (FAM_PATTERN | FAM_INDEXED)) return 0;
    if (family & FAM_SEPARATION) return 1;
    if (family & FAM_DEVICEN) {
        // In a DeviceN array the colorant names are element 1, and there is one component for each
        // name.
        const VmValue names = vmIsType(base, VT_ARRAY) && vmObj(base)->length > 1 ? objArrayGet(vmArr(base), 1) : VM_NULL;
        const int32_t n = vmIsType(names, VT_ARRAY) ? vmObj(names)->length : 0;
        return n >= 1 && n <= 32 ? n : 0;
    }
    return 0;
}

void shadingLookupRunFree(VmContext* ctx, ShadingLookupRun* run) {
    memFree(ctx, run->range);
    // Cleared so that a second call cannot free the same table twice.
    run->range = nullptr;
}

// Builds the colour table of an Indexed mesh space whose lookup is a procedure, one index per
// call. It returns 0 when there is nothing to do or the table is finished, an error code, or the
// procedure, which the caller must run before calling again with the same run. After an error the
// run may still hold its range table, which shadingLookupRunFree releases.
VmValue shadingLookupStep(VmContext* ctx, ShadingRecord* s, ShadingLookupRun* run) {
    if (!s || s->type < 4 || !(s->colour.family & FAM_INDEXED) || s->functionCount || s->lookupBytes) return 0;
    const VmValue sp = s->colour.space;
    if (!vmIsType(sp, VT_ARRAY) || vmArr(sp)->h.length < 4) return 0;
    const VmValue base = objArrayGet(vmArr(sp), 1), hv = objArrayGet(vmArr(sp), 2), proc = objArrayGet(vmArr(sp), 3);
    // Lookup strings are read as they are; other bases are refused where the mesh is painted.
    if (!vmIsInt(hv) || !vmIsType(proc, VT_ARRAY) || !objIsProcedure(proc)) return 0;
    const int32_t family = colourSpaceFamily(ctx, base);
    const int32_t entry = shadingLookupEntry(ctx, base, family);
    if (entry <= 0) return 0;
    const int32_t hival = vmIntOf(hv);
    if (!run->started) {
        if (hival < 0 || hival > 4095) return VmValue(E_rangecheck);
        run->started = 1;
        run->m = entry;
        // A CIE-based base's entries are spread over its Range; tints run over [0 1].
        if (deviceOrCieFamily(family) && family != int32_t(FAM_GRAY) && family != int32_t(FAM_RGB) &&
            family != int32_t(FAM_CMYK)) {
            ColourRecord t{};
            t.family = uint32_t(family);
            t.space = base;
            if (int e = colourRangeTable(ctx, &t, &run->range)) return VmValue(e);
        }
        // An earlier run that stopped halfway can have left a table behind, as lookupBytes is set
        // only on completion.
        memFree(ctx, s->lookupTable);
        // One byte per component for indexes 0 to hival: a three-component base with hival 255
        // needs 768 bytes.
        s->lookupTable = static_cast<uint8_t*>(memAllocZero(ctx, size_t(run->m) * size_t(hival + 1)));
        if (!s->lookupTable) return VmValue(E_VMerror);
        run->index = 0;
        return lookupNext(ctx, proc, run);
    }
    // Its results, the last component on top; results it took from below its
    // argument are not its results.
    const int m = run->m;
    // With a depth of 5 and three components, the stack must now hold at least 8 values.
    if (vmStackCount(ctx) - run->depth < m) return VmValue(E_stackunderflow);
    // All results are checked before any is converted. Argument 0 is the top of the stack, so
    // component i lies at m - 1 - i.
    for (int i = 0; i < m; ++i)
        if (!vmIsNumber(vmArg(ctx, m - 1 - i))) return VmValue(E_typecheck);
    uint8_t* out = s->lookupTable + size_t(run->index) * size_t(m);
    // A CIE-based base's entries are spread over its Range, as a string's bytes are read.
    for (int i = 0; i < m; ++i)
        out[i] = colourLookupByte(objToFloat(vmArg(ctx, m - 1 - i)), run->range ? &run->range[i] : nullptr);
    vmPop(ctx, m);
    if (++run->index <= hival) return lookupNext(ctx, proc, run);
    // Set last: a nonzero lookupBytes marks the table as complete and makes later calls return at
    // once.
    s->lookupBytes = m * (hival + 1);
    shadingLookupRunFree(ctx, run);
    return 0;
}

// Also takes a partly filled record: shadingRead starts from zeroed memory and null values, so
// fields not yet reached hold nothing to release.
void shadingFree(VmContext* ctx, ShadingRecord* s) {
    if (!s) return;
    memFree(ctx, s->lookupTable);
    for (int i = 0; i < s->functionCount; ++i) objRelease(ctx, s->functions[i]);
    colourRelease(ctx, &s->colour);
    colourRelease(ctx, &s->backgroundColour);
    memFree(ctx, s->outputRange);
    objRelease(ctx, s->fileSource);
    memFree(ctx, s->bytes);
    memFree(ctx, s->numbers);
    memFree(ctx, s->decode);
    memFree(ctx, s);
}

// On success the caller owns the record and gives it back through shadingFree; on failure the
// output stays null. instanceMatrix must point to as many floats as deviceMatrix holds.
int shadingRead(VmContext* ctx, VmValue shading, const float* instanceMatrix, ShadingRecord** out) {
    *out = nullptr;
    if (!vmIsType(shading, VT_DICT)) {
        vmSetErrorInfo(ctx, nameSystem(ctx, SN_Shading), shading == VM_EMPTY ? VM_NULL : shading);
        return E_typecheck;
    }
    auto* s = static_cast<ShadingRecord*>(memAllocZero(ctx, sizeof(ShadingRecord)));
    if (!s) return E_VMerror;
    s->colour.space = s->colour.pattern = s->colour.colorantName = VM_NULL;
    s->backgroundColour = s->colour;
    s->fileSource = VM_NULL;
    Reader r{ctx, shading, s};
    // Every return after the allocation goes through here, so that a failure frees the record with
    // all it has gathered.
    auto done = [&](int e) {
        if (e) {
            shadingFree(ctx, s);
            return e;
        }
        *out = s;
        return 0;
    };
    if (int e = readColourSpace(r)) return done(e);
    int32_t type = 0;
    const VmValue tv = get(r, SN_ShadingType);
    if (!vmIsNumber(tv) || !objGetIntRounded(tv, &type) || type < 1 || type > 7) return done(fail(r, SN_ShadingType));
    s->type = uint8_t(type);
    const bool indexed = (s->colour.family & FAM_INDEXED) != 0;
    // Types 1 to 3 compute colours along a continuous range, and in an Indexed space values
    // between two indexes have no meaning.
    if (type <= 3 && indexed) return done(fail(r, SN_ColorSpace));
    int e = 0;
    if (type == 1)
        e = readType1(r);
    else if (type <= 3)
        e = readAxialRadial(r);
    else {
        // Output ranges first: a mesh without functions takes them from Decode.
        s->outputRange = static_cast<float*>(memAlloc(ctx, sizeof(float) * size_t(2 * s->components)));
        if (!s->outputRange) return done(E_VMerror);
        for (int i = 0; i < s->components; ++i) {
            s->outputRange[2 * i] = 0;
            s->outputRange[2 * i + 1] = 1;
        }
        e = readMesh(r);
        // The bounds narrow the image a mesh is painted into before any of it is painted.
        if (e) return done(e);
        // Runs only on data that readMesh has accepted.
        if (int x = shadeMeshDataBounds(ctx, s, s->dataBounds)) return done(fail(r, SN_DataSource, x));
        s->hasDataBounds = 1;
    }
    if (e) return done(e);
    // Where functions give the colours, their Range decides the output ranges, so the block made
    // for a mesh is replaced. A mesh without functions keeps what it took from Decode.
    if (type <= 3 || s->functionCount) {
        memFree(ctx, s->outputRange);
        s->outputRange = nullptr;
        if (int x = outputRanges(r)) return done(x);
    }
    if (type >= 5 && s->functionCount && indexed) return done(fail(r, SN_Function));
    if (int x = colourCopyRecord(ctx, &s->backgroundColour, 0, &s->colour)) return done(x);
    // Both colour records now name the same space and shadingFree releases both, so the space
    // needs a reference for each.
    objAddRef(s->backgroundColour.space);
    const VmValue aa = get(r, SN_AntiAlias);
    if (aa != VM_EMPTY) {
        const VmValue b = vmLiteral(aa);
        if (b != VM_TRUE && b != VM_FALSE) return done(fail(r, SN_AntiAlias));
        s->antiAlias = b == VM_TRUE;
    }
    std::memcpy(s->deviceMatrix, instanceMatrix, sizeof s->deviceMatrix);
    const VmValue bb = get(r, SN_BBox);
    float box[4];
    if (bb != VM_EMPTY && !formsNumbers(bb, box, 4)) return done(fail(r, SN_BBox));
    const VmValue bg = get(r, SN_Background);
    if (bg != VM_EMPTY) {
        float values[32];
        // Background needs one number per component, and the limit of 32 set in readColourSpace
        // keeps them within the array.
        if (!formsNumbers(bg, values, s->components)) return done(fail(r, SN_Background));
        for (int i = 0; i < s->components && i < 4; ++i) s->backgroundColour.components[i] = values[i];
        s->background = 1;
    }
    return done(0);
}
