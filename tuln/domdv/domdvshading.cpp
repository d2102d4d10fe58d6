// Shading patterns into DOM shading brushes: function-based, axial, radial
// and the four mesh kinds, from the interpreter's shading record (colour
// space, functions, geometry, mesh data already checked).
#include <string_view>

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

shared_ptr<IDOMBrush> CDomDvInstance::createMeshShadingBrush(const PatternRecord* p) {
    const ShadingRecord* s = shadingOf(p);
    if (s->type < 4 || s->type > 7) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The DOM holds the packed stream; array and file sources have none here.
    if (!s->bytes || s->dataLength <= 0) {
        if (s->numbers || vmIsHeap(s->fileSource)) fail(KPL_ERR_UNSUPPORTED, __LINE__);
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    shared_ptr<IDOMShadingPatternType4567Brush> b = startShadingBrush<IDOMShadingPatternType4567Brush>(this, p, false);
    b->setShadingType(s->type);
    b->setDataSource(IPDFString::create(
        std::string_view(reinterpret_cast<const char*>(s->bytes), size_t(s->dataLength)), false, false));
    b->setBitsPerCoordinate(uint8_t(s->bitsPerCoordinate));
    b->setBitsPerComponent(uint8_t(s->bitsPerComponent));
    b->setBitsPerFlag(uint8_t(s->bitsPerFlag));
    if (s->type == 5) b->setVerticesPerRow(s->verticesPerRow);
    const uint32_t ranges = s->functionCount > 0 ? 3 : 2 + b->getColorSpace()->getNumComponents();
    if (!s->decode || s->decodeCount < int32_t(2 * ranges)) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLVector<float> decode;
    for (uint32_t i = 0; i < ranges; ++i) {
        decode.push_back(s->decode[2 * i]);
        decode.push_back(s->decode[2 * i] + s->decode[2 * i + 1]);
    }
    b->setDecode(decode);
    return b;
}

}  // namespace TulnOrvo
