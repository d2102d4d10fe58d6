// The page builder: binding, the page's start and finish, the state stack's
// push and pop, matrices, the properties stamped on new nodes, brush opacity
// and soft-mask adjustment, and the default answers of the operations that
// later work fills in.
#include <cmath>
#include <cstdint>

#include "domdvdevice.h"
#include "domdvinstance.h"
#include "fontprivate.h"
#include "fonts.h"
#include "graphics.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfcontent.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmpdfscan.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvcommon";
const char* const kStackPlace = "tuln\\domdv\\domdvstatestack";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

}  // namespace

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
    m_structureDetails = false;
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
    // A text object or marked content the content left open ends with the
    // page: failing there lost the whole page.
    while (m_states.size() > 1 && (topState()->getKind() == eDomDvTextState ||
                                   topState()->getKind() == eDomDvMarkedContentState))
        popState();
    if (m_states.size() != 1) fail(KPL_ERR_UNDEFINED, __LINE__);
    popState();
    // The page's key once read (an annotation appearance may have put its own in the builder's since).
    if (m_pageStructParents >= 0 && m_rootNode) m_rootNode->setProperty("StructParents", PValue(m_pageStructParents));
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

DomDvMatrix CDomDvInstance::getFontMatrix(const FontRec* font) const {
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!font) {
        font = fontRecOf(gs->font);
        if (!font) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    const float* fm = font->matrix;
    // The glyph origin comes from the show, not from the matrix.
    DomDvMatrix m(fm[0], fm[1], fm[2], fm[3], 0, 0);
    // A composite draws through its descendants: without one it has no glyph space.
    if (font->fontType == 0 && (!font->data || (!font->data->hasInner && font->data->parts.empty() &&
                                                font->data->baseFonts.empty())))
        fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    if (font->data && font->data->hasInner) {
        const float* in = font->data->inner;
        m = DomDvMatrix::product(DomDvMatrix(in[0], in[1], in[2], in[3], 0, 0), m);
    }
    m = DomDvMatrix::product(m, convertMatrix(gs->sp.dm));
    return DomDvMatrix::product(m, m_inverseBaseMatrix);
}

VmValue CDomDvInstance::findPaintProcStream(VmContext* ctx, VmValue dict) {
    if (!ctx || !vmIsType(dict, VT_DICT)) return 0;
    const VmValue proc = dictGetSysName(ctx, vmDictOf(dict), SN_PaintProc);
    if (!vmIsType(proc, VT_ARRAY) || vmObj(proc)->length < 3) return 0;
    const VmValue s = objArrayGet(vmArr(proc), 2);
    return pdfIsStream(s) && vmIsType(pdfStreamOf(s)->dict, VT_DICT) ? s : 0;
}

VmValue CDomDvInstance::getPaintProcStream(VmValue dict) const {
    if (!dict || !vmIsType(dict, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue s = findPaintProcStream(m_ctx, dict);
    if (!s) fail(KPL_ERR_UNDEFINED, __LINE__);
    return s;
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
    if (m_states.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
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

// --- Structure details -----------------------------------------------------------------------

namespace {

// An integer entry of a dictionary as a structure key; -1 when it is none.
int32_t structureKey(VmContext* ctx, VmValue dict, int sysName) {
    const VmValue v = dictGetSysName(ctx, vmDictOf(dict), sysName);
    if (!vmIsInt(v) || vmIntOf(v) < INT32_MIN || vmIntOf(v) > INT32_MAX) return -1;
    return int32_t(vmIntOf(v));
}

CTulnPtr<object> makeReference(VmContext* ctx, int64_t objectNumber, int64_t generation) {
    VmValue n = 0, g = 0;
    if (vmMakeInteger(ctx, objectNumber, &n) || vmMakeInteger(ctx, generation, &g)) {
        tulnptr::release(ctx, n);
        fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
    const VmValue ref = pdfMakeReference(ctx, n, g);
    tulnptr::release(ctx, n);
    tulnptr::release(ctx, g);
    if (!ref || vmIsCode(ref) || !pdfIsRef(ref)) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    CTulnPtr<object> held(ctx, ref);
    objRelease(ctx, ref);
    return held;
}

}  // namespace

const StructureElementVector& CDomDvInstance::getStructureDetails() {
    if (m_structureDetails) return m_structureElements;
    if (!m_ctx) fail(KPL_ERR_UNDEFINED, __LINE__);
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    // Only a page reads its own keys; a page whose object the job does not
    // know (0) has none, and its content stays untagged.
    if (getInstanceType() != ePage || !page || page->pageObjectNumber == 0 || !m_device) {
        m_structParent = m_structParents = -1;
        m_structureElements.clear();
        m_contentReference = CTulnPtr<object>();
        m_structureDetails = true;
        return m_structureElements;
    }
    CTulnPtr<object> dict = m_device->getObjectAccessor().getObject(page->pageObjectNumber, page->pageGeneration);
    if (dict.empty() || !vmIsType(dict.get(), VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_contentReference = makeReference(m_ctx, page->pageObjectNumber, page->pageGeneration);
    m_structParent = -1;
    m_structParents = structureKey(m_ctx, dict.get(), SN_StructParents);
    m_pageStructParents = m_structParents;
    updateStructureParents();
    m_structureDetails = true;
    return m_structureElements;
}

void CDomDvInstance::setFormStructureDetails(VmValue form) {
    if (!form || form == VM_EMPTY || vmLiteral(form) == VM_NULL) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const VmValue stream = getPaintProcStream(form);
    const VmPdfStream* s = pdfStreamOf(stream);
    m_contentReference = makeReference(m_ctx, s->objNum, s->gen);
    m_structParent = structureKey(m_ctx, s->dict, SN_StructParent);
    m_structParents = structureKey(m_ctx, s->dict, SN_StructParents);
    // Without the job's page record there is no structure tree to look in.
    if (orvoDomPageOf(m_ctx)) updateStructureParents();
    m_structureDetails = true;
}

// --- Properties of new nodes ---------------------------------------------------------------

void CDomDvInstance::applyGraphicsStateProperties(const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_ctx || !m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto present = [](VmValue v) { return v && v != VM_EMPTY && vmLiteral(v) != VM_NULL; };
    if (present(gs->ucr)) setFunctionProperty(node, "UCR", gs->ucr);
    if (present(gs->blackGen)) setFunctionProperty(node, "BG", gs->blackGen);
    static const char* const kTransfers[4] = {"TR0", "TR1", "TR2", "TR3"};
    for (int i = 0; i < 4 && gs->transfer[i] && vmLiteral(gs->transfer[i]) != VM_NULL; ++i)
        if (gs->transfer[i] != VM_EMPTY) setFunctionProperty(node, kTransfers[i], gs->transfer[i]);
    applyRenderingIntent(node);
    if (m_device->getPdfVersion() >= 2.0f) applyBlackPointCompensation(node);
    if (gs->sp.flatness != 1.0f) node->setProperty("Flatness", PValue(double(gs->sp.flatness)));
    if (gs->sp.smoothness != 0.01f) node->setProperty("Smoothness", PValue(double(gs->sp.smoothness)));
}

void CDomDvInstance::setFunctionProperty(const shared_ptr<IDOMNode>& node, const char* name, VmValue function) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!function || function == VM_EMPTY || vmLiteral(function) == VM_NULL) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMFunction> f;
    try {
        // A PDF function the reader wrapped in a procedure converts; a plain
        // PostScript procedure does not, and the node goes on without it.
        f = m_device->createFunctionFromObject(function);
    } catch (const IKPLError& e) {
        if (e.getErrorCode() != KPL_ERR_BAD_ARGUMENTS) throw;
        return;
    }
    node->setProperty(name, PValue(shared_ptr<IKPLObject>(f)));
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
    // Without one of the graphics state's, the context's default (the job's setting).
    if (!vmIsName(intent)) intent = nameSystem(m_ctx, m_ctx->up.ints[UPI_DefaultRenderingIntent]);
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
        if (!mask || mask->getBrushType() != eDOMSoftMaskBrush) domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, kMessage);
    }
    mask = transformBrush(mask, nodeTransform);
    if (!mask || mask->getBrushType() != eDOMSoftMaskBrush) domdvFailWith(KPL_ERR_GENERAL, kPlace, __LINE__, kMessage);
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
