// The page builder: binding, the page's start and finish, the state stack's
// push and pop, matrices, the properties stamped on new nodes, brush opacity
// and soft-mask adjustment, and the default answers of the operations that
// later work fills in.
#include <cmath>

#include "domdvdevice.h"
#include "domdvinstance.h"
#include "fonts.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvcommon";
const char* const kStackPlace = "tuln\\domdv\\domdvstatestack";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

}  // namespace

VmValue (*CDomDvInstance::defaultRenderingIntent)(VmContext*) = nullptr;

CDomDvInstance::CDomDvInstance() = default;

CDomDvInstance::~CDomDvInstance() {
    // Entries finish nothing when the builder goes: release them from the top.
    while (!m_states.empty()) m_states.pop_back();
}

shared_ptr<CDomDvInstance> CDomDvInstance::createPageInstance(const shared_ptr<CDomDevice>& device) {
    shared_ptr<CDomDvInstance> b = makeObject<CDomDvInstance>();
    b->beginPage(device);
    return b;
}

void CDomDvInstance::bindToDevice(const shared_ptr<CDomDevice>& device) {
    if (!device) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_device = device;
    m_ctx = device->getContext();
    m_root = device->getRootObject();
}

void CDomDvInstance::beginPage(const shared_ptr<CDomDevice>& device) {
    if (!device) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    bindToDevice(device);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs || !gs->pd) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The CTM of initgraphics: the default matrix followed by the device's base matrix.
    DomDvMatrix base = convertMatrix(gs->pd->defaultMatrix);
    if (!(gs->pd->flags & PD_NO_BASE_MATRIX)) base.postMultiply(convertMatrix(gs->pd->baseMatrix));
    DomDvMatrix inverse = base;
    if (!inverse.invert()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The page device keeps its size in whole device pixels (whole points on
    // the 72 dpi device here); the page takes the size the page asked for,
    // so a 2707.09 pt page is not a 2707 pt one, when the two differ only by
    // that rounding and the page is not turned.
    float size[2] = {gs->pd->pageSize[0], gs->pd->pageSize[1]};
    if (gs->pd->orientation == 0)
        for (int i = 0; i < 2; ++i)
            if (gs->pd->requestedSize[i] > 0 && std::fabs(gs->pd->requestedSize[i] - size[i]) < 1.0f)
                size[i] = gs->pd->requestedSize[i];
    const double width = double(size[0]) / 72.0 * 96.0;
    const double height = double(size[1]) / 72.0 * 96.0;
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(getFactory(), width, height);
    shared_ptr<IDOMGroup> content =
        IDOMGroup::create(getFactory(), DomDvMatrix(4.0 / 3.0, 0, 0, -4.0 / 3.0, 0, page->getHeight()), nullptr);
    page->appendChild(content);
    m_baseMatrix = base;
    m_inverseBaseMatrix = inverse;
    m_contentGroup = content;
    m_rootNode = page;
    pushState(CDomDvGState::create(this, gs));
    m_colour = IDOMColor::createWith3Components(getFactory(), device->getDeviceRGB(), 1.0, 0, 0, 0);
    m_fillBrush = IDOMSolidColorBrush::create(getFactory(), m_colour, 1.0f);
    m_paintSuppressed = false;
}

void CDomDvInstance::finishPage() {
    if (m_pageStructParents >= 0 && m_rootNode) m_rootNode->setProperty("StructParents", PValue(m_pageStructParents));
    // A text object or marked content the content left open ends with the page.
    while (m_states.size() > 1 && (topState()->getKind() == eDomDvTextState ||
                                   topState()->getKind() == eDomDvMarkedContentState))
        popState();
    if (m_states.size() != 1) fail(KPL_ERR_UNDEFINED, __LINE__);
    popState();
}

const shared_ptr<CDomDevice>& CDomDvInstance::getDevice() const {
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_device;
}

const shared_ptr<IDOMNode>& CDomDvInstance::getRootNode() const {
    if (!m_rootNode) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_rootNode;
}

IKPLClassFactory* CDomDvInstance::getFactory() const {
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_root.get();
}

VmContext* CDomDvInstance::getContext() const {
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_ctx;
}

DomDvMatrix CDomDvInstance::convertMatrix(const float* m) {
    if (!m) fail(KPL_ERR_UNDEFINED, __LINE__);
    return DomDvMatrix(m[0], m[1], m[2], m[3], m[4], m[5]);
}

DomDvMatrix CDomDvInstance::getCurrentMatrix() const {
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    return DomDvMatrix::product(convertMatrix(gs->sp.dm), m_inverseBaseMatrix);
}

// --- State stack ---------------------------------------------------------------------------

void CDomDvInstance::pushState(const shared_ptr<IDomDvState>& state) {
    if (!state) domdvFail(KPL_ERR_BAD_ARGUMENTS, kStackPlace, __LINE__);
    if (m_states.size() >= CDomDevice::kMaxNesting) domdvFail(KPL_ERR_INVALID_PDF_OBJECT, kStackPlace, __LINE__);
    m_states.push_back(state);
}

void CDomDvInstance::popState() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kStackPlace, __LINE__);
    shared_ptr<IDomDvState> top = std::move(m_states.back());
    m_states.pop_back();
    if (m_states.empty()) {
        top->finishInto(m_contentGroup);
    } else {
        top->finishInto(m_states.back()->getContainer());
    }
}

const shared_ptr<IDomDvState>& CDomDvInstance::topState() const {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kStackPlace, __LINE__);
    return m_states.back();
}

shared_ptr<IDOMNode> CDomDvInstance::currentContainer() { return topState()->getContainer(); }

shared_ptr<IDomDvGState> CDomDvInstance::findTopGState() const {
    for (size_t i = m_states.size(); i-- > 0;)
        if (shared_ptr<IDomDvGState> g = objectCast<IDomDvGState>(m_states[i])) return g;
    domdvFail(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvsaverestore", __LINE__);
}

// --- Properties of new nodes ---------------------------------------------------------------

void CDomDvInstance::applyGraphicsStateProperties(const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx || !m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    setFunctionProperty(node, "UCR", gs->ucr);
    setFunctionProperty(node, "BG", gs->blackGen);
    static const char* const kTransfers[4] = {"TR0", "TR1", "TR2", "TR3"};
    for (int i = 0; i < 4 && gs->transfer[i] && vmLiteral(gs->transfer[i]) != VM_NULL; ++i)
        setFunctionProperty(node, kTransfers[i], gs->transfer[i]);
    applyRenderingIntent(node);
    if (m_device->getPdfVersion() >= 2.0f) applyBlackPointCompensation(node);
    if (gs->sp.flatness != 1.0f) node->setProperty("Flatness", PValue(double(gs->sp.flatness)));
    if (gs->sp.smoothness != 0.01f) node->setProperty("Smoothness", PValue(double(gs->sp.smoothness)));
}

void CDomDvInstance::setFunctionProperty(const shared_ptr<IDOMNode>& node, const char* name, VmValue function) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Absent functions, and functions nothing converts yet, set no property.
    if (!function || function == VM_EMPTY || !CDomDevice::functionFromObject) return;
    shared_ptr<IDOMFunction> f = CDomDevice::functionFromObject(m_device.get(), function);
    if (f) node->setProperty(name, PValue(shared_ptr<IKPLObject>(f)));
}

namespace {

void setIntentOf(const shared_ptr<IDOMNode>& node, int32_t intent, const char* what) {
    if (auto* tg = dynamic_cast<IDOMTransparencyGroup*>(node.get())) return tg->setRenderingIntent(intent);
    if (auto* g = dynamic_cast<IDOMGlyphs*>(node.get())) return g->setRenderingIntent(intent);
    if (auto* p = dynamic_cast<IDOMPathNode*>(node.get())) return p->setRenderingIntent(intent);
    domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, what);
}

}  // namespace

void CDomDvInstance::applyRenderingIntent(const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    GsState* gs = gsCurrent(m_ctx);
    VmValue intent = gs ? vmLiteral(gs->intent) : VM_NULL;
    if (!vmIsName(intent) && defaultRenderingIntent) intent = vmLiteral(defaultRenderingIntent(m_ctx));
    int32_t value = -1;
    if (intent == nameSystem(m_ctx, SN_AbsoluteColorimetric)) value = 3;
    else if (intent == nameSystem(m_ctx, SN_RelativeColorimetric)) value = 1;
    else if (intent == nameSystem(m_ctx, SN_Perceptual)) value = 0;
    else if (intent == nameSystem(m_ctx, SN_Saturation)) value = 2;
    const char* const kMessage = "Internal Error: Unexpected node type when applying rendering intent";
    if (value < 0) {
        // No intent at all says nothing; another name is worth a warning.
        if (vmIsName(intent))
            reportWarningMessage("TulnOrvo::CDomDvInstance::applyRenderingIntent",
                                 "Ignoring unsupported or bad rendering intent");
        return;
    }
    setIntentOf(node, value, kMessage);
}

void CDomDvInstance::applyBlackPointCompensation(const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Null device pointer");
    const int32_t mode = m_device->getBlackPointCompensation();
    if (auto* tg = dynamic_cast<IDOMTransparencyGroup*>(node.get())) return tg->setBlackPointCompensation(mode);
    if (auto* g = dynamic_cast<IDOMGlyphs*>(node.get())) return g->setBlackPointCompensation(mode);
    if (auto* p = dynamic_cast<IDOMPathNode*>(node.get())) return p->setBlackPointCompensation(mode);
    domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__,
                  "Internal Error: Unexpected node type when applying black point compensation");
}

void CDomDvInstance::applyPathOverprint(const shared_ptr<IDOMPathNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const uint32_t flags = gsCurrent(m_ctx)->sp.paintFlags;
    const bool overprint = (flags & PF_OVERPRINT) != 0;
    node->setFillOverprint(overprint);
    node->setStrokeOverprint(overprint);
    if (overprint) node->setOverprintMode((flags & PF_OPMODE) != 0);
}

void CDomDvInstance::applyGlyphsOverprint(const shared_ptr<IDOMGlyphs>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const uint32_t flags = gsCurrent(m_ctx)->sp.paintFlags;
    const bool overprint = (flags & PF_OVERPRINT) != 0;
    node->setOverprint(overprint);
    if (overprint) node->setOverprintMode((flags & PF_OPMODE) != 0);
}

// --- Brushes -------------------------------------------------------------------------------

void CDomDvInstance::setBrushOpacity(shared_ptr<IDOMBrush>& brush, float opacity) {
    if (!brush || !(opacity >= 0.0f && opacity <= 1.0f)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (brush->getOpacity() == opacity) return;
    // Brushes are shared through the caches: the change goes on a copy.
    shared_ptr<IDOMBrush> copy = cloneAs<IDOMBrush>(brush, getFactory());
    copy->setOpacity(opacity);
    brush = std::move(copy);
}

shared_ptr<IDOMBrush> CDomDvInstance::transformBrush(const shared_ptr<IDOMBrush>& brush, const DomDvMatrix& m) const {
    if (!brush) return {};
    return brush->getTransformedBrush(getFactory(), m);
}

shared_ptr<IDOMBrush> CDomDvInstance::adjustSoftMask(const DomDvMatrix& nodeTransform) {
    shared_ptr<IDOMBrush> mask = m_device ? m_device->getSoftMask() : shared_ptr<IDOMBrush>();
    if (!mask) return {};
    const char* const kMessage = "Internal Error: Adjusted soft mask is no longer a soft mask";
    if (mask == m_adjustedSoftMask) {
        mask = transformBrush(mask, m_softMaskMatrix);
        if (mask->getBrushType() != eDOMSoftMaskBrush) domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, kMessage);
    }
    mask = transformBrush(mask, nodeTransform);
    if (mask->getBrushType() != eDOMSoftMaskBrush) domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, kMessage);
    return mask;
}

// --- What later work fills in -----------------------------------------------------------------

void CDomDvInstance::setFont() {
    if (!m_device || !m_ctx) domdvFail(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvfont", __LINE__);
    GsState* gs = gsCurrent(m_ctx);
    const VmValue font = gs ? gs->font : VM_NULL;
    if (!fontRecOf(font)) {
        m_currentFont = nullptr;
        return;
    }
    try {
        m_currentFont = m_device->getDomDvFont(font, true);
        // The map registered for the record's own identity (a composite's, not its descendant's).
        m_currentFont->setToUnicode(m_device->hasToUnicode(font) ? m_device->getToUnicode(font) : nullptr);
    } catch (const KPL::IKPLError& e) {
        // A program that cannot become a DOM font, or a Type 3 font not
        // offered for capture, is still shown (as paths): the page goes on.
        if (KPL::isPanic(e)) throw;
        m_currentFont = nullptr;
    }
}
void CDomDvInstance::expectExpandedSamples() { m_expandedSamples = true; }

}  // namespace TulnOrvo
