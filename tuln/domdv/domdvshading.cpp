// Shading patterns into DOM shading brushes: function-based, axial, radial
// and the four mesh kinds, from the interpreter's shading record (colour
// space, functions, geometry, mesh data already checked).
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "domdvdevice.h"
#include "domdvinstance.h"
#include "forms.h"
#include "function.h"
#include "kplerror.h"
#include "vmcore.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvpattern";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

const ShadingRecord* shadingOf(const PatternRecord* p) {
    if (!p || p->head.patternType != 2 || !p->shading) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return p->shading;
}

// The compiled records of the shading's functions; none for a function the interpreter did not compile.
int32_t functionRecords(VmContext* ctx, const ShadingRecord* s, const FuncRecord* (&out)[32]) {
    const int32_t n = s->functionCount < 0 ? 0 : s->functionCount > 32 ? 32 : s->functionCount;
    for (int32_t i = 0; i < n; ++i) {
        out[i] = funcOf(ctx, s->functions[i]);
        if (!out[i]) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    return n;
}

}  // namespace

// Common steps of the four builders: bounding box, anti-aliasing, transform,
// colour space, background and (types 1 to 3) the function.
template <class T>
shared_ptr<T> startShadingBrush(CDomDvInstance* b, const PatternRecord* p, bool needsFunction) {
    const ShadingRecord* s = shadingOf(p);
    shared_ptr<T> brush = createInstance<T>(b->getFactory());
    if (!brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    CDomDevice* device = b->getDevice().get();
    if (p->bbox[2] >= p->bbox[0] && p->bbox[3] >= p->bbox[1])
        brush->setBBox(CDOMBrushBox{p->bbox[0], p->bbox[1], p->bbox[3], p->bbox[2]});
    brush->setAntiAlias(s->antiAlias != 0);
    brush->setBrushTransform(b->getPatternMatrix(p->id));
    shared_ptr<IDOMColorSpace> space;
    try {
        space = device->getColourSpaceOfColour(&s->colour);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        space = nullptr;
    }
    if (!space) fail(KPL_ERR_UNSUPPORTED, __LINE__);
    brush->setColorSpace(space);
    if (s->background == 1) {
        CKPLVector<float> components;
        device->getColourComponents(space, &s->backgroundColour, components);
        brush->setBackground(IDOMColor::createFromVector(b->getFactory(), space, 1.0f, components));
    }
    const FuncRecord* records[32];
    const int32_t n = functionRecords(b->getContext(), s, records);
    if (needsFunction) {
        if (n <= 0) fail(KPL_ERR_UNDEFINED, __LINE__);
        brush->setFunction(device->createFunctionFromList(n, records));
    } else if (n > 0) {
        brush->setFunction(device->createFunctionFromList(n, records));
    }
    return brush;
}

shared_ptr<IDOMBrush> CDomDvInstance::createShadingBrush(const PatternRecord* p) {
    const ShadingRecord* s = shadingOf(p);
    try {
        switch (s->type) {
        case 1: return createFunctionShadingBrush(p);
        case 2: return createAxialShadingBrush(p);
        case 3: return createRadialShadingBrush(p);
        case 4:
        case 5:
        case 6:
        case 7: return createMeshShadingBrush(p);
        default: fail(KPL_ERR_UNDEFINED, __LINE__);
        }
    } catch (const IKPLError& e) {
        if (e.getErrorCode() != KPL_ERR_UNSUPPORTED) throw;
        return {};
    }
}

shared_ptr<IDOMBrush> CDomDvInstance::createFunctionShadingBrush(const PatternRecord* p) {
    const ShadingRecord* s = shadingOf(p);
    shared_ptr<IDOMShadingPatternType1Brush> b = startShadingBrush<IDOMShadingPatternType1Brush>(this, p, true);
    if (b->getFunction()->getNumInputs() != 2)
        domdvFailWith(KPL_ERR_BAD_BRUSH, kPlace, __LINE__, "Invalid number of function inputs for a Type 1 Shading");
    b->setDomain(s->domain[0], s->domain[0] + s->domain[1], s->domain[2], s->domain[2] + s->domain[3]);
    b->setMatrix(convertMatrix(s->matrix));
    return b;
}

shared_ptr<IDOMBrush> CDomDvInstance::createAxialShadingBrush(const PatternRecord* p) {
    const ShadingRecord* s = shadingOf(p);
    shared_ptr<IDOMShadingPatternType2Brush> b = startShadingBrush<IDOMShadingPatternType2Brush>(this, p, true);
    b->setStartPoint(PointTmpl<double>(s->coords[0], s->coords[1]));
    b->setEndPoint(PointTmpl<double>(s->coords[2], s->coords[3]));
    b->setExtend(s->extend[0] != 0, s->extend[1] != 0);
    b->setDomain(s->domain[0], s->domain[0] + s->domain[1]);
    return b;
}

shared_ptr<IDOMBrush> CDomDvInstance::createRadialShadingBrush(const PatternRecord* p) {
    const ShadingRecord* s = shadingOf(p);
    shared_ptr<IDOMShadingPatternType3Brush> b = startShadingBrush<IDOMShadingPatternType3Brush>(this, p, true);
    b->setStartCenter(PointTmpl<double>(s->coords[0], s->coords[1]));
    b->setStartRadius(s->coords[2]);
    b->setEndCenter(PointTmpl<double>(s->coords[3], s->coords[4]));
    b->setEndRadius(s->coords[5]);
    b->setExtend(s->extend[0] != 0, s->extend[1] != 0);
    b->setDomain(s->domain[0], s->domain[0] + s->domain[1]);
    return b;
}

namespace {

// Mesh data the DOM holds packed: its bytes and the Decode they are read with.
struct PackedMesh {
    std::string bytes;
    CKPLVector<float> decode;  // (minimum, maximum) pairs: x, y, then one pair a colour value
};

// The numbers of an array source packed as a stream would hold them: 8-bit
// flags (none for type 5), 32-bit coordinates and 16-bit colour values (the
// widest the DOM's mesh reader takes), over ranges from the least to the
// greatest value of each coordinate and colour value. The record's check
// has walked the numbers; the walk here still stops at their end.
PackedMesh packNumbers(const ShadingRecord* s, int32_t k) {
    const float* v = s->numbers;
    const int64_t n = s->dataLength;
    const int32_t type = s->type;
    if (k < 1 || k > 32) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Classes of the numbers: -1 a flag, 0 an x, 1 a y, 2 + j colour value j.
    auto walk = [&](auto&& visit) {
        int64_t at = 0;
        while (at < n) {
            int32_t points = 1, colours = 1;
            if (type != 5) {
                const float flag = v[at];
                if (type >= 6) {
                    points = type == 6 ? (flag == 0 ? 12 : 8) : (flag == 0 ? 16 : 12);
                    colours = flag == 0 ? 4 : 2;
                }
                visit(at++, -1);
            }
            const int64_t items = 2 * int64_t(points) + int64_t(colours) * k;
            if (items > n - at) fail(KPL_ERR_UNDEFINED, __LINE__);
            for (int32_t i = 0; i < 2 * points; ++i) visit(at++, i & 1);
            for (int32_t c = 0; c < colours; ++c)
                for (int32_t j = 0; j < k; ++j) visit(at++, 2 + j);
        }
    };
    std::vector<float> lo(size_t(k) + 2, 0), hi(size_t(k) + 2, 0);
    std::vector<bool> seen(size_t(k) + 2, false);
    walk([&](int64_t i, int32_t c) {
        if (c < 0) return;
        if (!seen[size_t(c)]) lo[size_t(c)] = hi[size_t(c)] = v[i];
        seen[size_t(c)] = true;
        lo[size_t(c)] = std::min(lo[size_t(c)], v[i]);
        hi[size_t(c)] = std::max(hi[size_t(c)], v[i]);
    });
    PackedMesh out;
    for (size_t c = 0; c < lo.size(); ++c) {
        if (!(hi[c] > lo[c])) hi[c] = lo[c] + 1;
        out.decode.push_back(lo[c]);
        out.decode.push_back(hi[c]);
    }
    auto put = [&](uint32_t value, int bits) {
        for (int shift = bits - 8; shift >= 0; shift -= 8) out.bytes.push_back(char((value >> shift) & 0xFF));
    };
    walk([&](int64_t i, int32_t c) {
        if (c < 0) return put(uint32_t(v[i]), 8);
        const int bits = c < 2 ? 32 : 16;
        const double top = bits == 32 ? 4294967295.0 : 65535.0;
        const double q = std::round((double(v[i]) - lo[size_t(c)]) / (double(hi[size_t(c)]) - lo[size_t(c)]) * top);
        put(uint32_t(std::clamp(q, 0.0, top)), bits);
    });
    return out;
}

// The bytes of a file source from its start: the record's check read it
// through once and left it at its end.
std::string readFileSource(VmContext* ctx, VmValue source) {
    // The DOM keeps the data in memory: a larger mesh paints as the placeholder.
    constexpr size_t kMostBytes = size_t(1) << 28;
    if (!vmIsType(source, VT_FILE) || !vmFileOf(source)->stream) fail(KPL_ERR_UNDEFINED, __LINE__);
    VmFile* f = vmFileOf(source);
    if (fileRewind(ctx, f) != 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    std::string bytes;
    for (int c; (c = fileGetc(ctx, f)) >= 0;) {
        if (bytes.size() >= kMostBytes) fail(KPL_ERR_UNSUPPORTED, __LINE__);
        bytes.push_back(char(c));
    }
    if (f->stream && (f->stream->flags & FS_ERROR)) fail(KPL_ERR_UNDEFINED, __LINE__);
    return bytes;
}

}  // namespace

shared_ptr<IDOMBrush> CDomDvInstance::createMeshShadingBrush(const PatternRecord* p) {
    const ShadingRecord* s = shadingOf(p);
    if (s->type < 4 || s->type > 7) fail(KPL_ERR_UNDEFINED, __LINE__);
    const bool isArray = s->numbers && s->dataLength > 0;
    const bool isFile = !isArray && vmIsType(s->fileSource, VT_FILE);
    if (!isArray && !isFile && (!s->bytes || s->dataLength <= 0)) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMShadingPatternType4567Brush> b = startShadingBrush<IDOMShadingPatternType4567Brush>(this, p, false);
    b->setShadingType(s->type);
    const int32_t k = s->functionCount > 0 ? 1 : s->components;
    const uint32_t ranges = s->functionCount > 0 ? 3 : 2 + b->getColorSpace()->getNumComponents();
    CKPLVector<float> decode;
    std::string bytes;
    if (isArray) {
        // The values are read a colour space's worth at a time.
        if (ranges != 2 + uint32_t(k)) fail(KPL_ERR_UNDEFINED, __LINE__);
        PackedMesh packed = packNumbers(s, k);
        bytes = std::move(packed.bytes);
        decode = std::move(packed.decode);
        b->setBitsPerCoordinate(32);
        b->setBitsPerComponent(16);
        b->setBitsPerFlag(s->type == 5 ? 0 : 8);
    } else {
        bytes = isFile ? readFileSource(getContext(), s->fileSource)
                       : std::string(reinterpret_cast<const char*>(s->bytes), size_t(s->dataLength));
        if (!s->decode || s->decodeCount < int32_t(2 * ranges)) fail(KPL_ERR_UNDEFINED, __LINE__);
        for (uint32_t i = 0; i < ranges; ++i) {
            decode.push_back(s->decode[2 * i]);
            decode.push_back(s->decode[2 * i] + s->decode[2 * i + 1]);
        }
        b->setBitsPerCoordinate(uint8_t(s->bitsPerCoordinate));
        b->setBitsPerComponent(uint8_t(s->bitsPerComponent));
        b->setBitsPerFlag(uint8_t(s->bitsPerFlag));
    }
    if (decode.size() < 2 * size_t(ranges)) fail(KPL_ERR_UNDEFINED, __LINE__);
    decode.resize(2 * size_t(ranges));
    b->setDataSource(IPDFString::create(std::string_view(bytes), false, false));
    if (s->type == 5) b->setVerticesPerRow(s->verticesPerRow);
    b->setDecode(decode);
    return b;
}

}  // namespace TulnOrvo
