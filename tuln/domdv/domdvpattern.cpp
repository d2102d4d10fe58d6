// Patterns into DOM pattern brushes: the pattern colour of the builders,
// tiling cells captured into tiling brushes as their PaintProc paints (the
// "@patterndisplaylist" companion and its cell builder), the matrices the
// interpreter registers for its patterns, and the brushes the device keeps
// under the interpreter's pattern ids so that a pattern used again reuses
// its brush.
#include <cstring>
#include <new>

#include "domdvdevice.h"
#include "domdvform.h"
#include "domdvpattern.h"
#include "domdvprivate.h"
#include "domdvstate.h"
#include "forms.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvpattern";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

DomDvMatrix matrixOf(const float* m) { return DomDvMatrix(m[0], m[1], m[2], m[3], m[4], m[5]); }

bool isIdentity(const DomDvMatrix& m) {
    return m.xx == 1 && m.xy == 0 && m.yx == 0 && m.yy == 1 && m.dx == 0 && m.dy == 0;
}

// The inverse of m; the identity when m cannot be inverted.
DomDvMatrix inverseOf(const DomDvMatrix& m) {
    DomDvMatrix inverse = m;
    if (m.xx * m.yy - m.xy * m.yx == 0 || !inverse.invert()) return DomDvMatrix();
    return inverse;
}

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

// --- Pattern matrices --------------------------------------------------------------------------

void CDomDevice::registerPatternMatrix(const PatternRecord* p) {
    if (!p || p->head.h.type != VT_PATTERN) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (p->id < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_patternMatrices[p->id] = mapMatrixThroughCapture(patternDeviceMatrix(p));
}

DomDvMatrixD CDomDevice::mapMatrixThroughCapture(const DomDvMatrixD& matrix) const {
    DomDvMatrixD m = matrix;
    // The chain is as deep as the captures allow (each capture counts its depth).
    for (shared_ptr<CDomFormDvInstance> c = getCapture(); c; c = c->getEnclosingCapture())
        m = DomDvMatrixD::product(m, c->getCaptureMatrix());
    return m;
}

DomDvMatrixD CDomDevice::getRegisteredPatternMatrix(int32_t id) const {
    if (id < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto it = m_patternMatrices.find(id);
    if (it == m_patternMatrices.end()) fail(KPL_ERR_UNDEFINED, __LINE__);
    return it->second;
}

DomDvMatrix CDomDvInstance::getPatternMatrix(int32_t id) const {
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    const DomDvMatrix m = m_device->getRegisteredPatternMatrix(id);
    if (!m_device->getCapture()) return DomDvMatrix::product(m, m_inverseBaseMatrix);
    // Inside captures the content space is the base matrix carried through them.
    return DomDvMatrix::product(m, inverseOf(m_device->mapMatrixThroughCapture(m_baseMatrix)));
}

bool CDomDvInstance::getPatternGroupMatrix(DomDvMatrix& matrix) const {
    for (size_t i = m_states.size(); i-- > 0;) {
        if (m_states[i]->getKind() != eDomDvTransGroupState) continue;
        auto* group = dynamic_cast<const IDomDvTransGroupState*>(m_states[i].get());
        if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
        matrix = group->getGroupMatrix();
        return !isIdentity(matrix);
    }
    return false;
}

// --- The pattern colour -------------------------------------------------------------------------

void CDomDvInstance::setColourFromRecord(const ColourRecord* record) {
    if (!record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!(record->family & FAM_PATTERN)) {
        setSolidColourFromRecord(record);
        return;
    }
    // A pattern colour: the pattern gives the brush (an uncoloured one takes
    // the colour of the underlying space). Colours arrive here from captures
    // too (a form started under a pattern colour), not only through the
    // colour-space procedure, and [/Pattern] alone has no solid colour.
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
        shared_ptr<IDOMBrush> stored = m_device->getPatternBrush(p->id);
        if (stored->getBrushType() != eDOMTilingPatternBrush) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The cell was captured for the builder the pattern was made in; used
        // elsewhere (a colour a form inherits) it takes this builder's space.
        shared_ptr<IDOMBrush> brush = withTransform(f, stored, getPatternMatrix(p->id));
        if (p->head.paintType == 2) {
            // The cell takes the colour of the underlying space, brought up to date first.
            GsState* gs = gsCurrent(getContext());
            if (gs && (gs->colour.family & FAM_PATTERN)) setSolidColourFromRecord(&gs->colour);
            shared_ptr<IDOMTilingPatternBrush> coloured = cloneAs<IDOMTilingPatternBrush>(brush, f);
            coloured->setPatternColor(m_colour);
            brush = coloured;
        }
        // Patterns of a group's content are placed in the space the group is
        // painted from: the group's matrix takes the brush into the group's space.
        DomDvMatrix group;
        if (getPatternGroupMatrix(group)) {
            shared_ptr<IDOMBrush> copy = cloneAs<IDOMBrush>(brush, f);
            auto* t = dynamic_cast<IDOMTransformableBrush*>(copy.get());
            if (!t) domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__,
                                  "Expected to have a transformable pattern brush at setPattern() time");
            t->setBrushTransform(DomDvMatrix::product(t->getBrushTransform(), group));
            brush = copy;
        }
        m_fillBrush = brush;
        return;
    }
    if (p->head.patternType != 2) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_device->hasPatternBrush(p->id)) {
        m_fillBrush = withTransform(f, m_device->getPatternBrush(p->id), getPatternMatrix(p->id));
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

// --- The cell builder -------------------------------------------------------------------------

shared_ptr<CDomPatternDvInstance> CDomPatternDvInstance::create(const shared_ptr<CDomDevice>& device,
                                                               const shared_ptr<CDomDvInstance>& enclosing) {
    if (!device) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CDomPatternDvInstance> b = makeObject<CDomPatternDvInstance>();
    b->init(device, enclosing);
    return b;
}

void CDomPatternDvInstance::init(const shared_ptr<CDomDevice>& device, const shared_ptr<CDomDvInstance>& enclosing) {
    bindToDevice(device);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_enclosing = enclosing;
    m_baseMatrix = matrixOf(gs->sp.dm);
    m_inverseBaseMatrix = inverseOf(m_baseMatrix);
    m_contentGroup = IDOMGroup::create(getFactory(), DomDvMatrix(), nullptr);
    m_rootNode = m_contentGroup;
    pushState(CDomDvGState::create(this, gs));
    m_colour = IDOMColor::createWith3Components(getFactory(), device->getDeviceRGB(), 1.0, 0, 0, 0);
    m_fillBrush = IDOMSolidColorBrush::create(getFactory(), m_colour, 1.0f);
    m_paintSuppressed = false;
    m_outerCompositing = device->getCompositing();
    device->resetCompositing();
}

void CDomPatternDvInstance::setTilingPattern(const PatternRecord* p) {
    if (!p || p->head.patternType != 1) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const PatternTiling& t = p->tiling;
    const RectTmpl<double> cell(p->bbox[0], p->bbox[1], double(p->bbox[2]) - p->bbox[0],
                                double(p->bbox[3]) - p->bbox[1]);
    // The cell into the space of the builder the pattern is made for, as
    // that builder's setPattern places it.
    const DomDvMatrix cellMatrix = m_enclosing ? m_enclosing->getPatternMatrix(p->id)
                                               : getDevice()->getRegisteredPatternMatrix(p->id);
    m_brush = IDOMTilingPatternBrush::create(getFactory(), getRootNode(), cell, t.paintType, nullptr, t.xstep,
                                             t.ystep, t.tilingType, cellMatrix);
    if (!m_brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_patternId = p->id;
    if (t.paintType == 2) m_fillBrush = IDOMNullBrush::create(getFactory());
}

bool CDomPatternDvInstance::ignoresColour() const { return m_brush && m_brush->getPaintType() == 2; }

void CDomPatternDvInstance::setColourFromRecord(const ColourRecord* record) {
    if (!m_brush) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_brush->getPaintType() == 2) return;
    CDomDvInstance::setColourFromRecord(record);
}

void CDomPatternDvInstance::setPattern(VmValue object) {
    // An uncoloured cell paints in the colour its use gives: its own patterns count as little as its colours.
    if (!m_brush || m_brush->getPaintType() == 2) return;
    CDomDvInstance::setPattern(object);
}

void CDomPatternDvInstance::finishPage() {
    // What the cell's content left open ends with the cell.
    while (m_states.size() > 1) {
        const int32_t kind = topState()->getKind();
        if (kind != eDomDvGState && kind != eDomDvClipState && kind != eDomDvMarkedContentState &&
            kind != eDomDvTextState)
            fail(KPL_ERR_UNDEFINED, __LINE__);
        popState();
    }
    if (!m_states.empty()) popState();
    if (!m_brush || m_patternId < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    getDevice()->restoreCompositing(m_outerCompositing);
    getDevice()->storePatternBrush(m_patternId, m_brush);
}

// --- The cell companion ---------------------------------------------------------------------

namespace {

int domdvPatternOpen(VmContext* ctx, DeviceNode* node) {
    DomDvPrivate* p = domdvAttachPrivate(ctx, node);
    if (!p) return E_VMerror;
    // The node is not in the chain yet: the chain's head is what lies below it.
    void* device = nullptr;
    void* enclosing = nullptr;
    if (int r = devControl(ctx, 0x21001, &device, sizeof device)) return r;
    if (int r = devControl(ctx, 0x21002, &enclosing, sizeof enclosing)) return r;
    if (!device) return E_undefined;
    if (int r = devPush(ctx, devFindDescriptor(ctx, "@oldpatterndisplaylist"))) return r;
    const int r = domdvGuarded([&] {
        p->device = shared_ptr<CDomDevice>(static_cast<CDomDevice*>(device));
        p->builder = CDomPatternDvInstance::create(
            p->device, shared_ptr<CDomDvInstance>(static_cast<CDomDvInstance*>(enclosing)));
        return 0;
    });
    // Without a builder the recorder goes again; the block goes with the node.
    if (r) devPop(ctx);
    return r;
}

int domdvPatternClose(VmContext*, DeviceNode* node) {
    return domdvCloseCompanion<CDomPatternDvInstance>(node, [](CDomPatternDvInstance& cell) { cell.finishPage(); });
}

}  // namespace

const DeviceDescriptor& domdvPatternDescriptor() {
    static const DeviceDescriptor d = domdvCompanionDescriptor("dompatdvclass", domdvPatternOpen, domdvPatternClose);
    return d;
}

}  // namespace TulnOrvo
