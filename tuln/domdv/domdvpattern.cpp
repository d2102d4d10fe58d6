// Patterns into DOM pattern brushes: the pattern colour of the builders,
// tiling cells captured from the interpreter's recorded list into tiling
// brushes, and the brushes the device keeps under the interpreter's pattern
// ids so that a pattern used again reuses its brush.
#include <cstring>
#include <vector>

#include "domdvdevice.h"
#include "domdvpattern.h"
#include "forms.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvpattern";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Cells being captured on this thread (each interpreter drives its device from one thread).
thread_local int t_cellDepth = 0;

DomDvMatrix matrixOf(const float* m) { return DomDvMatrix(m[0], m[1], m[2], m[3], m[4], m[5]); }

shared_ptr<IDOMBrush> greyBrush(CDomDvInstance* b, float level) {
    return IDOMSolidColorBrush::create(b->getFactory(), b->getDevice()->getDeviceGray(), 1.0f, &level);
}

// A copy of the brush whose transform is m; the brush itself when it already has it.
shared_ptr<IDOMBrush> withTransform(IKPLClassFactory* f, const shared_ptr<IDOMBrush>& brush, const DomDvMatrix& m) {
    auto* t = dynamic_cast<IDOMTransformableBrush*>(brush.get());
    if (!t) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (t->getBrushTransform() == m) return brush;
    shared_ptr<IDOMTransformableBrush> copy = cloneAs<IDOMTransformableBrush>(brush, f);
    copy->setBrushTransform(m);
    return copy;
}

// The graphics state's stroke parameters and dash replaced for one recorded stroke.
class CStrokeStateSwap {
public:
    CStrokeStateSwap(GsState* gs, const DlStrokeState* s) : m_gs(gs), m_params(gs->sp), m_dash(gs->dash) {
        if (!s) return;
        const int32_t n = s->dashCount < 0 ? 0 : s->dashCount;
        m_storage.resize(sizeof(DashBlock) + sizeof(float) * size_t(n));
        auto* d = reinterpret_cast<DashBlock*>(m_storage.data());
        d->refs = 1;
        d->count = n;
        d->offset = s->dashOffset;
        for (int32_t i = 0; i < n; ++i) d->lengths[i] = s->dash[i];
        const VmValue font = gs->sp.fontInstance;
        gs->sp = s->params;
        gs->sp.fontInstance = font;
        gs->dash = n ? d : nullptr;
    }
    ~CStrokeStateSwap() {
        m_gs->sp = m_params;
        m_gs->dash = m_dash;
    }
    CStrokeStateSwap(const CStrokeStateSwap&) = delete;
    CStrokeStateSwap& operator=(const CStrokeStateSwap&) = delete;

private:
    GsState* m_gs;
    GsStrokeParams m_params;
    DashBlock* m_dash;
    std::vector<uint64_t> m_storage;
};

}  // namespace

bool domdvPatternFacts(VmValue pattern, int32_t* id, int32_t* patternType, int32_t* paintType) {
    const PatternRecord* p = patternOf(pattern);
    if (!p) return false;
    if (id) *id = p->id;
    if (patternType) *patternType = p->head.patternType;
    if (paintType) *paintType = p->head.paintType;
    return true;
}

// --- The device's brushes -----------------------------------------------------------------------

shared_ptr<IDOMBrush> CDomDevice::getPatternBrush(int32_t id) const {
    if (id < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto it = m_patternBrushes.find(id);
    if (it == m_patternBrushes.end() || !it->second) fail(KPL_ERR_UNDEFINED, __LINE__);
    return it->second;
}

void CDomDevice::storePatternBrush(int32_t id, const shared_ptr<IDOMBrush>& brush) {
    if (id < 0 || !brush) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_patternBrushes[id] = brush;
}

DomDvMatrixD CDomDevice::patternDeviceMatrix(const PatternRecord* p) {
    if (!p) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (p->head.patternType == 2) {
        if (!p->shading) fail(KPL_ERR_UNDEFINED, __LINE__);
        return matrixOf(p->shading->deviceMatrix);
    }
    return matrixOf(p->tiling.deviceMatrix);
}

DomDvMatrix CDomDvInstance::getPatternMatrix(const PatternRecord* p) const {
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!p || p->id < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return DomDvMatrix::product(CDomDevice::patternDeviceMatrix(p), m_inverseBaseMatrix);
}

// --- The pattern colour -------------------------------------------------------------------------

void CDomDvInstance::setColourFromRecord(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!(record->family & FAM_PATTERN)) {
        setSolidColourFromRecord(record);
        return;
    }
    // A pattern colour: the pattern gives the brush (an uncoloured one takes
    // the colour of the underlying space).
    const PatternRecord* p = patternOf(record->pattern);
    if (!p) {
        // No pattern chosen yet paints nothing.
        m_fillBrush = greyBrush(this, 1.0f);
        m_paintSuppressed = true;
        return;
    }
    setPattern(record->pattern);
}

void CDomDvInstance::setPattern(VmValue object) {
    if (!m_colour || !m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The chain passes null when the colour stops being a pattern.
    if (object == 0 || vmLiteral(object) == VM_NULL) {
        m_paintSuppressed = false;
        m_fillBrush = IDOMSolidColorBrush::create(getFactory(), m_colour, 1.0f);
        return;
    }
    const PatternRecord* p = patternOf(object);
    if (!p) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (p->id < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_paintSuppressed = false;
    IKPLClassFactory* f = getFactory();
    if (p->head.patternType == 1) {
        shared_ptr<IDOMBrush> brush = withTransform(f, tilingBrush(p), getPatternMatrix(p));
        if (p->head.paintType == 2) {
            // The cell takes the colour of the underlying space, brought up to date first.
            GsState* gs = gsCurrent(getContext());
            if (gs && (gs->colour.family & FAM_PATTERN)) setSolidColourFromRecord(&gs->colour);
            shared_ptr<IDOMTilingPatternBrush> coloured = cloneAs<IDOMTilingPatternBrush>(brush, f);
            coloured->setPatternColor(m_colour);
            brush = coloured;
        }
        m_fillBrush = brush;
        return;
    }
    if (p->head.patternType != 2) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_device->hasPatternBrush(p->id)) {
        m_fillBrush = withTransform(f, m_device->getPatternBrush(p->id), getPatternMatrix(p));
        return;
    }
    shared_ptr<IDOMBrush> brush = createShadingBrush(p);
    if (!brush) {
        m_fillBrush = greyBrush(this, 0.5f);
        return;
    }
    auto* t = dynamic_cast<IDOMTransformableBrush*>(brush.get());
    if (!t || t->getBrushTransform().determinant() == 0) {
        reportWarning("TulnOrvo::CDomDvInstance::setPattern", "Shading pattern has degenerate render transform");
        m_paintSuppressed = true;
        m_fillBrush = greyBrush(this, 1.0f);
        return;
    }
    m_device->storePatternBrush(p->id, brush);
    m_fillBrush = brush;
}

shared_ptr<IDOMBrush> CDomDvInstance::tilingBrush(const PatternRecord* p) {
    if (m_device->hasPatternBrush(p->id)) {
        shared_ptr<IDOMBrush> b = m_device->getPatternBrush(p->id);
        if (b->getBrushType() != eDOMTilingPatternBrush) fail(KPL_ERR_UNDEFINED, __LINE__);
        return b;
    }
    // The cell is captured once, the first time the pattern paints. Cells
    // may paint with patterns of their own: the nesting is bounded.
    const PatternTiling& t = p->tiling;
    if (!t.list) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (t_cellDepth >= int(CDomDevice::kMaxNesting)) fail(KPL_ERR_INVALID_PDF_OBJECT, __LINE__);
    struct Depth {
        Depth() { ++t_cellDepth; }
        ~Depth() { --t_cellDepth; }
    } depth;
    shared_ptr<CDomPatternDvInstance> cell = CDomPatternDvInstance::create(m_device, t.params.dm);
    cell->setTilingPattern(p, getPatternMatrix(p));
    cell->playList(t.list);
    cell->finishPage();
    return cell->getBrush();
}

// --- The cell builder -------------------------------------------------------------------------

shared_ptr<CDomPatternDvInstance> CDomPatternDvInstance::create(const shared_ptr<CDomDevice>& device,
                                                               const float* deviceMatrix) {
    if (!device || !deviceMatrix) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CDomPatternDvInstance> b = makeObject<CDomPatternDvInstance>();
    b->init(device, deviceMatrix);
    return b;
}

void CDomPatternDvInstance::init(const shared_ptr<CDomDevice>& device, const float* deviceMatrix) {
    bindToDevice(device);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_baseMatrix = matrixOf(deviceMatrix);
    m_inverseBaseMatrix = m_baseMatrix;
    if (!m_inverseBaseMatrix.invert()) m_inverseBaseMatrix = DomDvMatrix();
    m_contentGroup = IDOMGroup::create(getFactory(), DomDvMatrix(), nullptr);
    m_rootNode = m_contentGroup;
    pushState(CDomDvGState::create(this, gs));
    m_colour = IDOMColor::createWith3Components(getFactory(), device->getDeviceRGB(), 1.0, 0, 0, 0);
    m_fillBrush = IDOMSolidColorBrush::create(getFactory(), m_colour, 1.0f);
    m_paintSuppressed = false;
}

void CDomPatternDvInstance::setTilingPattern(const PatternRecord* p, const DomDvMatrix& cellMatrix) {
    if (!p || p->head.patternType != 1) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const PatternTiling& t = p->tiling;
    const RectTmpl<double> cell(p->bbox[0], p->bbox[1], double(p->bbox[2]) - p->bbox[0],
                                double(p->bbox[3]) - p->bbox[1]);
    m_brush = IDOMTilingPatternBrush::create(getFactory(), getRootNode(), cell, t.paintType, nullptr, t.xstep,
                                             t.ystep, t.tilingType, cellMatrix);
    if (!m_brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_patternId = p->id;
    if (t.paintType == 2) m_fillBrush = IDOMNullBrush::create(getFactory());
}

void CDomPatternDvInstance::setColourFromRecord(const ColourRecord* record) {
    if (!m_brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_brush->getPaintType() == 2) return;
    CDomDvInstance::setColourFromRecord(record);
}

void CDomPatternDvInstance::finishPage() {
    while (!m_states.empty()) popState();
    if (!m_brush || m_patternId < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    getDevice()->storePatternBrush(m_patternId, m_brush);
}

void CDomPatternDvInstance::playList(const DlList* list) {
    if (!list || !list->table) fail(KPL_ERR_UNDEFINED, __LINE__);
    GsState* gs = gsCurrent(getContext());
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    const DlTable* t = list->table;
    const DlStrokeState* strokeState = nullptr;
    for (int32_t i = 0; i < t->count; ++i) {
        const DlElement& e = t->elements[i];
        switch (e.kind) {
        case DLK_COLOUR: setColourFromRecord(&static_cast<const DlColour*>(e.payload)->colour); break;
        case DLK_PATH: {
            const auto* p = static_cast<const DlPath*>(e.payload);
            setPath(p->path, p->rule);
            break;
        }
        case DLK_FILL:
            if (m_path) fill();
            break;
        case DLK_STROKESTATE: strokeState = static_cast<const DlStrokeState*>(e.payload); break;
        case DLK_STROKE:
            if (m_path) {
                CStrokeStateSwap swap(gs, strokeState);
                stroke();
            }
            break;
        case DLK_IMAGE: {
            const auto* im = static_cast<const DlImage*>(e.payload);
            ImageRecord work = im->image;
            ColourRecord colour;
            if (im->image.colour) {
                colour = im->colour;
                work.colour = &colour;
            }
            beginImage(&work);
            for (int32_t k = 0; k < im->blockCount; ++k) {
                const DlImageBlock& b = im->blocks[k];
                work.hasData = b.hasData;
                work.hasMask = b.hasMask;
                work.data = b.hasData ? b.data : nullptr;
                work.rowBytes = b.rowBytes;
                work.firstRow = b.firstRow;
                work.rowCount = b.rowCount;
                work.maskData = b.hasMask ? b.data + int64_t(b.rowBytes) * b.rowCount : nullptr;
                work.maskRowBytes = b.maskRowBytes;
                work.maskRow = b.maskRow;
                addImageData(&work);
            }
            endImage();
            break;
        }
        // Clips inside a cell, glyph masks and device controls are not taken
        // into the cell; the cell box bounds what it paints.
        default: break;
        }
    }
}

}  // namespace TulnOrvo
