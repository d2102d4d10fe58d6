// Text: a painted string comes whole and becomes runs of its glyphs; a
// string refused so (a coloured Type 3 glyph, a code the font cannot name,
// invisible text) comes from the show loop glyph by glyph, each glyph whose
// font becomes a DOM font a run of one, the others paths. Inside a text
// object the text entry merges the runs that continue each other; outside
// one each run is a glyphs node of its own.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "checktransparency.h"
#include "devices.h"
#include "domdvdevice.h"
#include "domdvfonts.h"
#include "domdvfonttype3.h"
#include "domdvinstance.h"
#include "domdvtextstate.h"
#include "fontprivate.h"
#include "glyphnames.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmnames.h"

namespace TulnOrvo {

using namespace KPL;

// The text of the glyph: the document's ToUnicode map, else its name (the
// selector's, or the encoding's: the one the PDF font loader registered,
// else the font's own), else the font's own map.
// The map is asked with the code's own bytes, not the CID a CMap made of
// them, unless the map is keyed by CID.
bool mappedText(IDomDvToUnicode* toUnicode, const ShownGlyph& g, std::u16string& text) {
    const bool raw = g.rawLength >= 1 && g.rawLength <= 4 && !(toUnicode && toUnicode->isKeyedByCid());
    const int64_t code = raw ? int64_t(g.rawCode) : int64_t(g.code);
    if (!toUnicode || code < 0) return false;
    const U32String& mapped = toUnicode->lookup(uint32_t(code));
    KPLString units;
    if (mapped.empty() || !convertU32StringToKPLString(std::u32string_view(mapped.data(), mapped.size()), units))
        return false;
    text.assign(units.data(), units.size());
    return true;
}

std::u16string unicodeOf(VmContext* ctx, FontRec* f, const ShownGlyph& g, const std::vector<char16_t>* unicodes,
                         uint16_t glyph, IDomDvToUnicode* toUnicode, const IDomDvEncoding* encoding) {
    std::u16string text;
    if (mappedText(toUnicode, g, text)) return text;
    VmValue name = VM_NULL;
    if (vmIsName(g.selector)) {
        name = g.selector;
    } else if (f->data && !f->data->twoByte && g.code >= 0 && g.code < 256) {
        if (encoding) name = encoding->getGlyphName(uint32_t(g.code));
        if (!vmIsName(name) && vmIsType(f->encoding, VT_ARRAY)) name = fontEncodingName(ctx, f, g.code);
    }
    uint32_t u = 0;
    if (vmIsName(name) && glyphNameToUnicode(KPLSysString(nameText(name)), u, true, true, true, true) && u <= 0xFFFF &&
        (u < 0xD800 || u > 0xDFFF))
        return std::u16string(1, char16_t(u));
    if (unicodes && glyph < unicodes->size() && (*unicodes)[glyph]) return std::u16string(1, (*unicodes)[glyph]);
    return u"\uFFFD";
}

// --- Glyphs nodes ----------------------------------------------------------------------------

namespace {

constexpr const char* kTextPlace = "tuln\\domdv\\domdvtext";

[[noreturn]] void textFail(int code, int line) { domdvFail(code, kTextPlace, line); }

// The structural hash of a brush; false when it cannot be made.
bool brushHash(const shared_ptr<IDOMBrush>& brush, uint64_t& hash) {
    hash = 0;
    if (auto* h = dynamic_cast<IDOMHashable*>(brush.get())) return h->computeHash(hash);
    if (auto* h = dynamic_cast<IInternalHashable*>(brush.get())) return h->addToHash(&hash);
    return false;
}

bool isInvisibleGlyphs(const shared_ptr<IDOMNode>& node) {
    auto* g = dynamic_cast<IDOMGlyphs*>(node.get());
    return g && g->isInvisible();
}

}  // namespace

shared_ptr<IDOMGlyphs> createGlyphsNode(CDomDvInstance* builder, const shared_ptr<IDOMFont>& font,
                                        const shared_ptr<IGlyphsClusters>& clusters, bool sideways,
                                        const shared_ptr<IDOMBrush>& brush, const DomDvMatrix& m,
                                        const PointTmpl<double>& origin, bool charPath, bool invisible) {
    if (!builder || !font || !brush || !clusters) textFail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = builder->getFactory();
    const DomDvMatrix t = DomDvMatrix::product(
        DomDvMatrix::product(DomDvMatrix(1, 0, 0, -1, 0, 0), DomDvMatrix(1, 0, 0, 1, origin.x, origin.y)), m);
    shared_ptr<IDOMBrush> fill;
    if (invisible) {
        shared_ptr<IDOMColor> black = IDOMColor::createWith1Component(f, builder->getDevice()->getDeviceGray(), 1.0, 0.0);
        fill = IDOMSolidColorBrush::create(f, black, 1.0f);
    } else {
        fill = builder->transformBrush(brush, t);
    }
    shared_ptr<IDOMGlyphs> node =
        IDOMGlyphs::create(f, KPLString(), 1.0, PointTmpl<double>(0, 0), fill, font, 0, 0, t, nullptr, 1.0f);
    if (!node) textFail(KPL_ERR_DOM_CREATE, __LINE__);
    node->setFromClusters(clusters);
    node->setIsSideways(sideways ? 1 : 0);
    if (charPath) {
        node->setTextPath(true);
    } else if (invisible) {
        node->setInvisible(true);
    } else {
        builder->applyGlyphsCompositing(node);
        builder->applyGlyphsOverprint(node);
        builder->applyGraphicsStateProperties(node);
    }
    return node;
}

void CDomDvInstance::applyGlyphsCompositing(const shared_ptr<IDOMGlyphs>& node) {
    if (!node) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (shared_ptr<IDOMBrush> fill = node->getFill()) {
        setBrushOpacity(fill, m_device->getFillOpacity());
        node->setFill(fill);
    }
    node->setBlendMode(m_device->getBlendMode());
    if (m_device->getAlphaIsShape()) node->setProperty("AlphaIsShape", PValue(int32_t(1)));
    node->setOpacityMask(adjustSoftMask(node->getTransform()));
}

// --- The text entry --------------------------------------------------------------------------

shared_ptr<CDomDvTextState> CDomDvTextState::create(CDomDvInstance* builder, bool continuation) {
    if (!builder) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!builder->getDevice()) textFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<CDomDvTextState> s = makeObject<CDomDvTextState>();
    s->m_builder = builder;
    s->m_device = builder->getDevice();
    s->m_continuation = continuation;
    IGlyphsClusters::create(s->m_pendingClusters);
    s->m_knockout = s->m_device->getTextKnockout();
    s->m_container = IDOMTransparencyGroup::create(builder->getFactory(), DomDvMatrix(), nullptr, 1.0f, nullptr, 1,
                                                   nullptr, false, s->m_knockout);
    if (!s->m_container) textFail(KPL_ERR_DOM_CREATE, __LINE__);
    return s;
}

CDomDvTextState::~CDomDvTextState() = default;

shared_ptr<IDOMNode> CDomDvTextState::getContainer() {
    if (!m_container) textFail(KPL_ERR_UNDEFINED, __LINE__);
    flushPendingRun();
    return m_container;
}

void CDomDvTextState::beginInvisible() {
    m_invisible = true;
    flushPendingRun();
}

void CDomDvTextState::endInvisible() {
    m_invisible = false;
    flushPendingRun();
}

bool CDomDvTextState::isMarkedContentEndDeferred() const {
    if (m_deferredPush.pending && !m_endDeferred) textFail(KPL_ERR_UNDEFINED, __LINE__);
    return m_endDeferred;
}

void CDomDvTextState::deferMarkedContentEnd() {
    if (m_endDeferred || m_deferredPush.pending) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_container) textFail(KPL_ERR_UNDEFINED, __LINE__);
    m_endDeferred = true;
    m_recordedLastChild = m_container->getLastChild();
}

void CDomDvTextState::deferMarkedContentBegin(const DomDvMarkedContentRecord* record) {
    if (!record) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_endDeferred) textFail(KPL_ERR_UNDEFINED, __LINE__);
    // Text shown since the deferred end stays in the ended marked content;
    // refusing the begin would lose the page.
    if (!m_container || !m_device) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_deferredPush.pending) textFail(KPL_ERR_UNDEFINED, __LINE__);
    VmContext* ctx = m_device->getContext();
    m_deferredPush.op = record->op;
    m_deferredPush.tag = CTulnPtr<object>(ctx, record->tag);
    m_deferredPush.properties = CTulnPtr<object>(ctx, record->properties);
    m_deferredPush.pending = true;
}

bool CDomDvTextState::takeDeferredMarkedContent(DomDvMarkedContentRecord& record) {
    if (!m_deferredPush.pending) return false;
    record.op = m_deferredPush.op;
    record.tag = m_deferredPush.tag.get();
    record.properties = m_deferredPush.properties.get();
    m_deferredPush.pending = false;
    if (!m_endDeferred) textFail(KPL_ERR_UNDEFINED, __LINE__);
    return true;
}

shared_ptr<IDomDvTextState> CDomDvTextState::makeContinuation() {
    if (!m_device || !m_container) textFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<CDomDvTextState> s = makeObject<CDomDvTextState>();
    s->m_builder = m_builder;
    s->m_device = m_device;
    s->m_continuation = m_continuation;
    s->m_knockout = m_knockout;
    s->m_invisible = m_invisible;
    IGlyphsClusters::create(s->m_pendingClusters);
    s->m_container = objectCast<IDOMTransparencyGroup>(m_container->cloneNode(m_device->getFactory()));
    if (!s->m_container) textFail(KPL_ERR_UNDEFINED, __LINE__);
    return s;
}

void CDomDvTextState::moveContentTo(const shared_ptr<IDomDvState>& state) {
    if (!state) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (m_endDeferred || m_deferredPush.pending) textFail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMNode> target = state->getContainer();
    shared_ptr<IDOMNode> own = getContainer();
    while (shared_ptr<IDOMNode> c = own->extractChild(nullptr)) target->appendChild(c);
}

void CDomDvTextState::flushPendingRun() {
    if (!m_pendingNode) return;
    if (!m_clustersUnchanged) m_pendingNode->setFromClusters(m_pendingClusters);
    m_pendingNode.reset();
    m_pendingClusters->clear();
    m_clustersUnchanged = false;
    m_run = CRun();
}

void CDomDvTextState::addGlyphRun(const shared_ptr<IDOMFont>& font, const shared_ptr<IGlyphsClusters>& clusters,
                                  bool sideways, const shared_ptr<IDOMBrush>& brush, const DomDvMatrix& m,
                                  const PointTmpl<double>& origin, const PointTmpl<double>& endPoint) {
    if (!font || !brush || !clusters) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_builder || !m_device || !m_container) textFail(KPL_ERR_UNDEFINED, __LINE__);
    // Text shown after an end of marked content deferred to ET is kept: it
    // ends inside that marked content, as the text object does.
    const CDomDevice& d = *m_device;
    bool extend = m_pendingNode && m_container->getLastChild() == m_pendingNode;
    bool keep = true;
    uint64_t hash = 0;
    if (extend && d.getSoftMask()) {
        extend = keep = false;
    } else if (!brushHash(brush, hash)) {
        extend = keep = false;
    } else if (extend) {
        if (dynamic_cast<IDOMTransformableBrush*>(brush.get())) extend = keep = false;
        extend = extend && hash == m_run.brushHash && d.getBlendMode() == m_run.blendMode &&
                 d.getFillOpacity() == m_run.fillOpacity && d.getAlphaIsShape() == m_run.alphaIsShape &&
                 d.getSoftMask() == m_run.softMask && m.xx == m_run.matrix.xx && m.xy == m_run.matrix.xy &&
                 m.yx == m_run.matrix.yx && m.yy == m_run.matrix.yy && sideways == m_run.sideways &&
                 font == m_run.font && m_invisible == m_run.invisible;
    }
    const uint32_t count = clusters->getCount();
    if (!sideways && count > 0) {
        const CGlyphsCluster& last = clusters->getCluster(count - 1);
        if (!last.glyphs.empty() && last.glyphs[last.glyphs.size() - 1].uOffset != 0) extend = keep = false;
    }
    PointTmpl<double> q(0, 0);
    if (extend) {
        q = m_run.inverse.transform(m.transform(origin));
        const PointTmpl<double>& e0 = m_run.endPoint;
        extend = std::fabs(q.x - e0.x) <= 1.5 && std::fabs(q.y - e0.y) <= 0.5 && q.x >= e0.x &&
                 (count < 2 || std::fabs(q.y - e0.y) <= 0.001);
    }
    if (extend) {
        const PointTmpl<double> e0 = m_run.endPoint;
        const uint32_t pending = m_pendingClusters->getCount();
        if (pending > 0) {
            CGlyphsCluster& last = m_pendingClusters->getCluster(pending - 1);
            if (last.glyphs.empty()) last.glyphs.push_back(CIndicesGlyph());
            CIndicesGlyph& g = last.glyphs[last.glyphs.size() - 1];
            g.advance = float((q.x - e0.x) * 100);
            g.hasAdvance = true;
        }
        if (count == 1) {
            CGlyphsCluster one = clusters->getCluster(0);
            if (one.glyphs.size() > 1) textFail(KPL_ERR_UNDEFINED, __LINE__);
            if (one.glyphs.empty()) one.glyphs.push_back(CIndicesGlyph());
            CIndicesGlyph& g = one.glyphs[0];
            g.vOffset = float((q.y - e0.y) * 100) + (g.hasVOffset ? g.vOffset : 0.0f);
            g.hasVOffset = g.vOffset != 0;
            m_pendingClusters->appendCluster(one);
        } else {
            for (uint32_t i = 0; i < count; ++i) m_pendingClusters->appendCluster(clusters->getCluster(i));
        }
        m_run.endPoint.x = m_run.inverse.transform(m.transform(endPoint)).x;
        m_clustersUnchanged = false;
        return;
    }
    flushPendingRun();
    shared_ptr<IDOMGlyphs> node = createGlyphsNode(m_builder, font, clusters, sideways, brush, m, origin, false,
                                                   m_invisible);
    m_container->appendChild(node);
    if (!keep) return;
    m_pendingNode = node;
    m_clustersUnchanged = true;
    clusters->clone(m_pendingClusters);
    m_run.font = font;
    m_run.matrix = m;
    m_run.inverse = m;
    if (!m_run.inverse.invert()) m_run.inverse = DomDvMatrix();
    m_run.origin = origin;
    m_run.endPoint = endPoint;
    m_run.sideways = sideways;
    m_run.blendMode = d.getBlendMode();
    m_run.alphaIsShape = d.getAlphaIsShape();
    m_run.fillOpacity = d.getFillOpacity();
    m_run.softMask = d.getSoftMask();
    m_run.brushHash = hash;
    m_run.invisible = m_invisible;
}

bool CDomDvTextState::needsRendering(const shared_ptr<IDOMNode>& node) const {
    if (!node) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return m_device->rendererNeedsContent(node);
}

void CDomDvTextState::moveChildrenTo(const shared_ptr<IDOMNode>& parent) {
    if (!parent || !m_container) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    while (shared_ptr<IDOMNode> c = m_container->extractChild(nullptr)) parent->appendChild(c);
}

void CDomDvTextState::finishInto(const shared_ptr<IDOMNode>& parent) {
    if (!parent) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_container) textFail(KPL_ERR_UNDEFINED, __LINE__);
    flushPendingRun();
    // An empty entry keeps its container: a continuation may still be made of it.
    if (!m_container->hasChildren()) return;
    if (!m_endDeferred && m_deferredPush.pending) {
        domdvFailWith(KPL_ERR_GENERAL, kTextPlace, __LINE__, "Internal Error: Unexpected deferred marked content push");
    }
    bool needs = false, allGlyphs = true;
    for (shared_ptr<IDOMNode> c = m_container->getFirstChild(); c; c = c->getNextSibling()) {
        if (c->getNodeType() != eDOMGlyphsNode) allGlyphs = false;
        if (!needs && !isInvisibleGlyphs(c) && needsRendering(c)) needs = true;
    }
    if (!needs) {
        moveChildrenTo(parent);
    } else if (!allGlyphs) {
        if (m_knockout)
            parent->appendChild(m_container);
        else
            finishSplitGlyphs(parent);
    } else if (m_knockout) {
        finishKnockoutGroup(parent);
    } else {
        finishSplitGlyphs(parent);
    }
    m_container.reset();
}

bool CDomDvTextState::readGlyphsCompositing(const IDOMGlyphs& g, bool& alphaIsShape, int32_t& blendMode,
                                            float& opacity) {
    PValue v;
    alphaIsShape = g.getProperty("AlphaIsShape", v) && v.getTag() == PValue::kInt && v.getInt() == 1;
    blendMode = g.getBlendMode();
    shared_ptr<IDOMBrush> fill = g.getFill();
    opacity = fill ? fill->getOpacity() : 1.0f;
    return !g.getOpacityMask();
}

bool CDomDvTextState::findCommonCompositing(bool& alphaIsShape, int32_t& blendMode, float& opacity) {
    shared_ptr<IDOMNode> c = m_container->getFirstChild();
    while (c && isInvisibleGlyphs(c)) c = c->getNextSibling();
    auto* first = c ? dynamic_cast<IDOMGlyphs*>(c.get()) : nullptr;
    if (!first)
        domdvFailWith(KPL_ERR_GENERAL, kTextPlace, __LINE__, "Internal Error: No visible glyphs found where expected");
    if (!readGlyphsCompositing(*first, alphaIsShape, blendMode, opacity)) return false;
    for (c = c->getNextSibling(); c; c = c->getNextSibling()) {
        auto* g = dynamic_cast<IDOMGlyphs*>(c.get());
        if (!g) textFail(KPL_ERR_UNDEFINED, __LINE__);
        if (g->isInvisible()) continue;
        bool a = false;
        int32_t b = 1;
        float o = 1.0f;
        if (!readGlyphsCompositing(*g, a, b, o)) return false;
        if (a != alphaIsShape || o != opacity || b != blendMode) return false;
    }
    return true;
}

void CDomDvTextState::finishKnockoutGroup(const shared_ptr<IDOMNode>& parent) {
    shared_ptr<IDOMNode> first = m_container->getFirstChild();
    if (first && !first->getNextSibling()) {
        moveChildrenTo(parent);
        return;
    }
    bool alphaIsShape = false;
    int32_t blendMode = 1;
    float opacity = 1.0f;
    if (findCommonCompositing(alphaIsShape, blendMode, opacity)) {
        // The group composites once for all of them: the glyphs inside paint plainly.
        m_container->setBlendMode(blendMode);
        m_container->setOpacity(opacity);
        if (alphaIsShape) m_container->setProperty("AlphaIsShape", PValue(int32_t(1)));
        bool needs = false;
        for (shared_ptr<IDOMNode> c = m_container->getFirstChild(); c; c = c->getNextSibling()) {
            auto g = dynamicCast<IDOMGlyphs>(c);
            if (!g) textFail(KPL_ERR_UNDEFINED, __LINE__);
            if (g->isInvisible()) continue;
            if (opacity != 1.0f) {
                if (shared_ptr<IDOMBrush> fill = g->getFill()) {
                    m_builder->setBrushOpacity(fill, 1.0f);
                    g->setFill(fill);
                }
            }
            g->setBlendMode(1);
            g->removeProperty("AlphaIsShape");
            if (!needs) needs = needsRendering(c);
        }
        if (!needs) m_container->setKnockout(false);
    }
    parent->appendChild(m_container);
}

void CDomDvTextState::finishSplitGlyphs(const shared_ptr<IDOMNode>& parent) {
    if (!parent) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMBrush> containerMask = m_container->getSoftMask();
    shared_ptr<IDOMNode> next;
    for (shared_ptr<IDOMNode> c = m_container->getFirstChild(); c; c = next) {
        next = c->getNextSibling();
        auto glyphs = dynamicCast<IDOMGlyphs>(c);
        if (!glyphs) {
            m_container->extractChild(c);
            parent->appendChild(c);
            continue;
        }
        shared_ptr<IDOMNode> split = splitGlyphsNode(glyphs, true);
        const int32_t type = split ? split->getNodeType() : -1;
        if (type == eDOMGlyphsNode) {
            m_container->extractChild(c);
            parent->appendChild(split);
            continue;
        }
        if (type != eDOMGroupNode && type != eDOMTransparencyGroupNode && type != eDOMCanvasNode)
            textFail(KPL_ERR_UNDEFINED, __LINE__);
        auto group = dynamicCast<IDOMGroup>(split);
        if (!group) textFail(KPL_ERR_UNDEFINED, __LINE__);
        auto* transparency = dynamic_cast<IDOMTransparencyGroup*>(group.get());
        if (transparency && !m_builder) textFail(KPL_ERR_UNDEFINED, __LINE__);
        const DomDvMatrix groupTransform = group->getTransform();
        for (shared_ptr<IDOMNode> g = group->getFirstChild(); g; g = g->getNextSibling()) {
            auto one = dynamicCast<IDOMGlyphs>(g);
            if (!one) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            one->setTransform(DomDvMatrix::product(one->getTransform(), groupTransform));
            if (!transparency) continue;
            if (transparency->getOpacity() != 1.0f) {
                if (shared_ptr<IDOMBrush> fill = one->getFill()) {
                    m_builder->setBrushOpacity(fill, transparency->getOpacity());
                    one->setFill(fill);
                }
            }
            one->setBlendMode(transparency->getBlendMode());
            PValue v;
            if (transparency->getProperty("AlphaIsShape", v) && !v.isEmpty()) one->setProperty("AlphaIsShape", v);
            if (containerMask) one->setOpacityMask(containerMask);
        }
        m_container->extractChild(c);
        while (shared_ptr<IDOMNode> g = group->extractChild(nullptr)) parent->appendChild(g);
    }
}

// --- Text objects ----------------------------------------------------------------------------

void CDomDvInstance::beginText() { pushState(CDomDvTextState::create(this, false)); }

// ET closes the text entry. Graphics states saved inside the text object and
// still open are lifted over it: copies of them go back on the stack, in
// their order, once the entry is closed.
void CDomDvInstance::endText() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kTextPlace, __LINE__);
    std::vector<shared_ptr<IDomDvGState>> lifted;
    size_t below = m_states.size();
    while (below > 0 && objectCast<IDomDvGState>(m_states[below - 1])) --below;
    // Only an open text entry directly under them is closed; anything else stays as it is.
    if (below == 0 || m_states[below - 1]->getKind() != eDomDvTextState) return;
    auto* text = dynamic_cast<IDomDvTextState*>(m_states[below - 1].get());
    if (text && text->isContinuation()) {
        // Marked content begun inside the text object: it stays open after ET
        // as a continuation, the text entry under it ends.
        if (below < 3 || m_states[below - 2]->getKind() != eDomDvMarkedContentState ||
            m_states[below - 3]->getKind() != eDomDvTextState)
            return;
    }
    while (m_states.size() > below) {
        lifted.push_back(objectCast<IDomDvGState>(topState())->makeCopy());
        popState();
    }
    if (text && text->isContinuation()) {
        popState();
        auto* marked = dynamic_cast<IDomDvMarkedContentState*>(topState().get());
        shared_ptr<IDomDvMarkedContentState> carried = marked ? marked->makeContinuation() : nullptr;
        popState();
        popState();
        if (carried) pushState(carried);
    } else {
        shared_ptr<IDomDvState> keep = m_states[below - 1];
        const bool endDeferred = text && text->isMarkedContentEndDeferred();
        DomDvMarkedContentRecord deferred;
        const bool beginDeferred = text && text->takeDeferredMarkedContent(deferred);
        // The handles of the deferred begin stay alive until it is replayed.
        CTulnPtr<object> tag(m_ctx, deferred.tag), properties(m_ctx, deferred.properties);
        popState();
        if (endDeferred) endMarkedContent();
        if (beginDeferred) beginMarkedContent(deferred);
    }
    for (size_t i = lifted.size(); i-- > 0;) pushState(lifted[i]);
}

// Invisible text is a mode of the open text object; outside one the
// interpreter keeps painting the glyphs itself.
bool CDomDvInstance::beginInvisibleText() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kTextPlace, __LINE__);
    auto* text = dynamic_cast<IDomDvTextState*>(topState().get());
    if (!text) return false;
    text->beginInvisible();
    return true;
}

void CDomDvInstance::endInvisibleText() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kTextPlace, __LINE__);
    auto* text = dynamic_cast<IDomDvTextState*>(topState().get());
    if (!text)
        domdvFailWith(KPL_ERR_GENERAL, kTextPlace, __LINE__, "Internal Error: Bad state when ending invisible text");
    text->endInvisible();
}

namespace {

// A glyph as the DOM places it: its font, index and text, and its em square
// in content space.
struct PlacedGlyph {
    const void* font = nullptr;  // the domdv font
    shared_ptr<IDOMFont> domFont;
    const std::vector<char16_t>* unicodes = nullptr;
    bool codeIsText = false;  // a Type 3 font whose codes stand for themselves
    uint16_t glyph = 0;
    float em[6] = {1, 0, 0, 1, 0, 0};  // the em square in device space
    double units = 1;
    DomDvMatrix linear;  // em square to content space, at one em
    double size = 1;
    PointTmpl<double> origin;
    std::u16string text;
    bool skip = false;  // taken, placed in no run
    bool embedded = true;  // the DOM font carries the document's program
};

// The DOM font and index of a glyph shown with the device matrix dm; false
// when the glyph stays a path. The em square is text space for a Type 3
// font, whose glyphs are in ems, else the glyph space of the program's units.
bool findGlyph(CDomDevice& device, VmContext* ctx, IKPLClassFactory* factory, const ShownGlyph& g, const float* dm,
               PlacedGlyph& out) {
    float m[6] = {dm[0], dm[1], dm[2], dm[3], 0, 0};
    if (g.font->fontType == 3) {
        CDomDvType3Font* t3 = findType3Font(device, g.font);
        if (!t3 || !vmIsName(g.selector) || !t3->glyphFor(nameText(g.selector), out.glyph)) return false;
        // Its own colours survive only when its procedure paints in place.
        if (g.code < 0 || t3->isColouredGlyph(uint32_t(g.code))) return false;
        out.font = t3;
        out.domFont = t3->getDOMType3Font();
        out.codeIsText = t3->codesAreUnicode();
        gsMatrixMultiplyLinear(out.em, g.font->size, m);
    } else {
        CDomDvFont* outline = CDomDvFontCache::of(device).fontFor(ctx, factory, g.font);
        if (!outline || !outline->glyphFor(ctx, g.font, g.selector, g.code, out.glyph)) return false;
        // CID 0 without a glyph of a substitute is nothing to show.
        out.skip = g.font->data && g.font->data->twoByte && g.code == 0 && out.glyph == 0 && outline->font &&
                   !outline->font->isEmbedded();
        out.embedded = !outline->font || outline->font->isEmbedded();
        out.font = outline;
        out.domFont = outline->font;
        out.unicodes = &outline->unicodes;
        out.units = outline->unitsPerEm;
        gsMatrixMultiplyLinear(out.em, g.font->matrix, m);
    }
    return true;
}

// Where the glyph lands in content space, and its text.
bool placeGlyph(CDomDvInstance& b, CDomDevice& device, VmContext* ctx, const ShownGlyph& g, PlacedGlyph& out) {
    const float* em = out.em;
    const double units = out.units;
    DomDvMatrix linear(em[0] * units, em[1] * units, em[2] * units, em[3] * units, 0, 0);
    DomDvMatrix base = b.getInverseBaseMatrix();
    base.dx = base.dy = 0;
    linear = DomDvMatrix::product(linear, base);
    const double det = linear.determinant();
    if (!std::isfinite(det) || det == 0) return false;
    out.size = std::sqrt(std::fabs(det));
    out.linear = linear;
    out.origin = b.getInverseBaseMatrix().transform(PointTmpl<double>(g.origin[0], g.origin[1]));
    if (!std::isfinite(out.origin.x) || !std::isfinite(out.origin.y) || !std::isfinite(out.size)) return false;
    IDomDvToUnicode* toUnicode = CDomDvFontCache::of(device).toUnicodeFor(g.font);
    shared_ptr<CDomDvEncoding> encoding;
    if (g.font && g.font->dict && isValidFontIdentity(fontIdentityOf(g.font)) && device.hasEncoding(vmVal(g.font->dict)))
        encoding = device.getEncoding(vmVal(g.font->dict));
    out.text = unicodeOf(ctx, g.font, g, out.unicodes, out.glyph, toUnicode, encoding.get());
    // As the glyph the DOM font holds for the code says (not a dingbat its name also means).
    std::u16string mapped;
    if (out.codeIsText && g.code > 0 && g.code < 256 && !(toUnicode && !toUnicode->lookup(uint32_t(g.code)).empty()))
        out.text = std::u16string(1, char16_t(g.code));
    return true;
}


}  // namespace

namespace {

// One cluster of the glyph and its text; its advance in hundredths of the em.
shared_ptr<IGlyphsClusters> oneGlyph(uint16_t glyph, const std::u16string& text, bool hasAdvance, double advance) {
    shared_ptr<IGlyphsClusters> clusters;
    IGlyphsClusters::create(clusters);
    CGlyphsCluster& c = clusters->appendNewCluster();
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t u = text[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            u = 0x10000 + ((u - 0xD800) << 10) + (text[++i] - 0xDC00);
        c.codePoints.push_back(u);
    }
    CIndicesGlyph g;
    g.hasIndex = true;
    g.index = glyph;
    if (hasAdvance) {
        g.hasAdvance = true;
        g.advance = float(std::max(0.0, advance));
    }
    c.glyphs.push_back(g);
    return clusters;
}

}  // namespace

bool CDomDvInstance::showOfferedGlyph(const GlyphRun* offer) {
    if (!offer->pass[0]) return false;
    const auto& g = *reinterpret_cast<const ShownGlyph*>(intptr_t(offer->pass[0]));
    if (!g.font || !m_device || !m_ctx || !m_root || m_states.empty() || !m_fillBrush) return false;
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) return false;
    PlacedGlyph placed;
    if (!findGlyph(*m_device, m_ctx, getFactory(), g, gs->sp.dm, placed)) return false;
    if (m_paintSuppressed || placed.skip) return true;
    if (!placeGlyph(*this, *m_device, m_ctx, g, placed)) return false;
    // A blank or unknown code that a substitute face can only show as its
    // .notdef is left out; the interpreter still advances past it.
    const bool simple = g.font->fontType != 3 && !(g.font->data && g.font->data->twoByte);
    if (simple && placed.glyph == 0 && !placed.embedded && (placed.text == u" " || placed.text == u"\uFFFD"))
        return true;
    // The run's glyph space is the em square (y up) at one em; m carries it to content space.
    const DomDvMatrix& m = placed.linear;
    DomDvMatrix inverse = m;
    if (!inverse.invert()) return false;
    const PointTmpl<double> origin = inverse.transform(placed.origin);
    DomDvMatrix base = m_inverseBaseMatrix;
    base.dx = base.dy = 0;
    const PointTmpl<double> advance =
        inverse.transformVector(base.transformVector(PointTmpl<double>(g.advance[0], g.advance[1])));
    shared_ptr<IGlyphsClusters> clusters = oneGlyph(placed.glyph, placed.text, true, advance.x * 100);
    // A run of one glyph ends where it starts.
    if (auto* text = dynamic_cast<CDomDvTextState*>(topState().get())) {
        const bool invisible = g.invisible != 0;
        if (invisible != text->isInvisible()) {
            if (invisible)
                text->beginInvisible();
            else
                text->endInvisible();
        }
        text->addGlyphRun(placed.domFont, clusters, false, m_fillBrush, m, origin, origin);
        return true;
    }
    shared_ptr<IDOMGlyphs> node =
        createGlyphsNode(this, placed.domFont, clusters, false, m_fillBrush, m, origin, false, g.invisible != 0);
    currentContainer()->appendChild(node);
    return true;
}

// --- Show requests -----------------------------------------------------------------------------

namespace {

// A font whose codes go through a CMap or two bytes at a time: the composite
// kind, whatever program its descendant has.
bool isComposite(const FontRec* f) { return f->fontType == 0 || (f->data && (f->data->twoByte || f->data->cmap)); }

// One decoded code of a composite font's string.
struct ShowGlyphList {
    VmValue selector;  // the CID
    int32_t charCode;  // what the widthshow code is compared with; -1 when none can equal it
};

// The string decoded as the show loop does; 0 when every code decoded.
int decodeString(const FontData* fd, const uint8_t* s, int32_t length, CKPLVector<ShowGlyphList, 10>& out,
                 uint32_t& count) {
    count = 0;
    for (int32_t pos = 0; pos < length;) {
        if (count >= out.size()) return 1;
        const int32_t at = pos;
        if (fd->cmap) {
            uint32_t raw = 0;
            int len = 0;
            int32_t part = 0;
            const int32_t cid = cmapDecode(*fd->cmap, s, length, &pos, &raw, &len, &part);
            // A code of another descendant is no glyph of this font.
            if (pos <= at || part != 0) return 1;
            out[count].selector = vmInt(cid);
            // Through a CMap the adjusted code is a one-byte code.
            out[count].charCode = len == 1 ? int32_t(raw) : -1;
        } else {
            int32_t cid = s[pos++];
            if (pos < length) cid = cid << 8 | s[pos++];
            out[count].selector = vmInt(cid);
            out[count].charCode = cid;
        }
        ++count;
    }
    return 0;
}

// The length of the code at pos within the bytes that remain; 0 when none.
int codeLengthAt(const FontData* fd, const uint8_t* s, int32_t length, int32_t pos) {
    if (pos < 0 || pos >= length) return 0;
    if (!fd->cmap) return std::min<int32_t>(2, length - pos);
    int32_t p = pos;
    uint32_t raw = 0;
    int len = 0;
    cmapDecode(*fd->cmap, s, length, &p, &raw, &len);
    return p > pos && len >= 1 && len <= 4 ? len : 0;
}

// The glyph selector of a character as the show loop makes it: the glyph
// of a CID, of a document font's code, or the Encoding's name.
VmValue selectorOf(VmContext* ctx, FontRec* f, const CCharacterDetails& c) {
    const FontData* fd = f->data;
    if (isComposite(f)) {
        int32_t gid = c.selector;
        if (fd && !fd->cidToGlyph.empty()) gid = size_t(gid) < fd->cidToGlyph.size() ? fd->cidToGlyph[size_t(gid)] : 0;
        return vmInt(gid);
    }
    if (fd && !fd->codeToGlyph.empty()) {
        const int32_t g = size_t(c.selector) < fd->codeToGlyph.size() ? fd->codeToGlyph[c.selector] : 0;
        return vmInt(g > 0 ? g : 0);
    }
    return fontEncodingName(ctx, f, c.selector);
}

// F: the domdv font's glyph space to ems, a composite record's descendant
// matrix first (the domdv font is shared by records of one program).
bool domFontMatrix(const FontRec* f, const IDomDvFont& font, DomDvMatrix& F) {
    F = font.getFontMatrix();
    if (!std::isfinite(F.xx) || !std::isfinite(F.xy) || !std::isfinite(F.yx) || !std::isfinite(F.yy)) return false;
    if (f->data && f->data->hasInner) {
        const float* in = f->data->inner;
        F = DomDvMatrix::product(DomDvMatrix(in[0], in[1], in[2], in[3], 0, 0), F);
    }
    return true;
}

// The width of a character in ems of the DOM font, and whether it is the
// font's own. The document's widths (W, or Widths) are in glyph space, F
// takes them to ems; without them the domdv font says.
double characterWidth(FontRec* f, const DomDvMatrix& F, double horizontalScale, const CCharacterDetails& c,
                      IDomDvFont& font, bool& own) {
    own = false;
    if (const PdfFontRecord* r = fontPdfRecord(f->data)) {
        float W = 0;
        if (r->kind & PFR_CID) {
            if (!pdfFontRecordCIDMetrics(r, c.selector, 0, &W, nullptr)) textFail(KPL_ERR_UNDEFINED, __LINE__);
            return F.xx * double(float(horizontalScale * W));
        }
        if (!(r->kind & PFR_SIMPLE)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
        if (r->widths && pdfFontRecordWidth(r, c.selector, &W)) return F.xx * double(float(horizontalScale * W));
    }
    const float w = font.getCharWidth(c.selector, own);
    if (!std::isfinite(w)) textFail(KPL_ERR_UNDEFINED, __LINE__);
    return w;
}

// The text and glyph of every character; false when the font cannot name one
// of them (the string is then left to the glyph loop, which paints outlines).
bool mapCharacters(VmContext* ctx, FontRec* f, IDomDvFont& font, const CharacterDetailsVector& details,
                   std::vector<CKPLVector<uint32_t, 5>>& texts, std::vector<int32_t>& glyphs) {
    texts.resize(details.size());
    glyphs.assign(details.size(), -1);
    for (uint32_t i = 0; i < details.size(); ++i) {
        font.mapCharacter(ctx, f, details[i], texts[i], glyphs[i]);
        if (glyphs[i] < 0) return false;
    }
    return true;
}

}  // namespace

CharacterDetailsVector CDomDvInstance::buildCharacterDetails(FontRec* font, const GlyphRun* request) const {
    if (!font || !request || !vmIsType(request->glyphs, VT_STRING)) textFail(KPL_ERR_UNDEFINED, __LINE__);
    const VmString* str = vmStr(request->glyphs);
    const uint8_t* s = str->chars;
    const float ax = request->charAdjust[0], ay = request->charAdjust[1];
    const float cx = request->glyphAdjust[0], cy = request->glyphAdjust[1];
    const int32_t widthCode = request->charCode;
    CharacterDetailsVector details;
    if (!isComposite(font)) {
        if (str->h.length < 0 || str->h.length > INT32_MAX) textFail(KPL_ERR_UNDEFINED, __LINE__);
        details.resize(uint32_t(str->h.length));
        for (uint32_t i = 0; i < details.size(); ++i) {
            CCharacterDetails& c = details[i];
            c.selector = s[i];
            c.codeValid = true;
            c.code = s[i];
            c.dx = ax;
            c.dy = ay;
            if (int32_t(s[i]) == widthCode) {
                c.dx += cx;
                c.dy += cy;
            }
        }
        return details;
    }
    if (str->h.length < 0 || str->h.length > INT32_MAX) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (!font->data) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const FontData* fd = font->data;
    const int32_t length = int32_t(str->h.length);
    // At most one glyph a byte.
    CKPLVector<ShowGlyphList, 10> glyphs;
    glyphs.resize(uint32_t(length));
    uint32_t count = 0;
    if (decodeString(fd, s, length, glyphs, count) != 0 || count < 1) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    details.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!vmIsInt(glyphs[i].selector)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
        CCharacterDetails& c = details[i];
        c.selector = uint16_t(vmIntOf(glyphs[i].selector));
        c.dx = ax;
        c.dy = ay;
        if ((cx != 0 || cy != 0) && glyphs[i].charCode == widthCode) {
            c.dx += cx;
            c.dy += cy;
        }
    }
    // The codes as the string held them, when each glyph has one.
    uint32_t coded = 0;
    for (int32_t pos = 0; coded < count;) {
        const int len = codeLengthAt(fd, s, length, pos);
        if (len < 1) break;
        uint32_t code = 0;
        for (int k = 0; k < len; ++k) code = code << 8 | s[pos + k];
        details[coded++].code = code;
        pos += len;
    }
    if (coded == count)
        for (uint32_t i = 0; i < count; ++i) details[i].codeValid = true;
    return details;
}

void CDomDvInstance::emitGlyphRun(const shared_ptr<IDOMFont>& font, const shared_ptr<IGlyphsClusters>& clusters,
                                  bool sideways, const DomDvMatrix& t, const PointTmpl<double>& origin,
                                  const PointTmpl<double>& endPoint) {
    if (m_paintSuppressed) return;
    if (auto* text = dynamic_cast<IDomDvTextState*>(topState().get())) {
        text->addGlyphRun(font, clusters, sideways, m_fillBrush, t, origin, endPoint);
        return;
    }
    shared_ptr<IDOMGlyphs> node = createGlyphsNode(this, font, clusters, sideways, m_fillBrush, t, origin, false, false);
    currentContainer()->appendChild(node);
}

shared_ptr<IDomDvFont> CDomDvInstance::currentFontForShow() {
    if (!m_currentFont) setFont();
    return m_currentFont;
}

bool CDomDvInstance::showGlyphs(void* request) {
    if (!request) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const auto* run = static_cast<const GlyphRun*>(request);
    // The glyph loop's own offers: one glyph, or runs that are another device's.
    if (run->pass[1] == kShowGlyphOffer) return showOfferedGlyph(run);
    if (run->pass[1] == kShowTextRun || run->pass[1] == kShowGlyphEntries || run->pass[1] == kDevGlyphPathReplay)
        return false;
    if (m_states.empty()) textFail(KPL_ERR_UNDEFINED, __LINE__);
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    FontRec* f = gs ? fontRecOf(gs->font) : nullptr;
    if (!f || !m_device) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (f->data && f->data->vertical) return showVerticalGlyphs(run);
    if (run->pass[0] || run->pass[1]) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_fillBrush) return false;
    // A program that cannot become a DOM font is painted as outlines.
    const shared_ptr<IDomDvFont> font = currentFontForShow();
    if (!font) return false;
    const bool composite = isComposite(f);
    if (composite && f->data && (!f->data->parts.empty() || !f->data->baseFonts.empty()))
        textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    CharacterDetailsVector details = buildCharacterDetails(f, run);
    // A coloured Type 3 glyph keeps its own colours only when its procedure
    // paints in place: the interpreter then shows the string itself.
    if (f->fontType == 3) {
        auto* type3 = dynamic_cast<IDomDvType3Font*>(font.get());
        if (!type3) textFail(KPL_ERR_UNDEFINED, __LINE__);
        for (uint32_t i = 0; i < details.size(); ++i)
            if (type3->isColouredGlyph(details[i].selector)) return false;
    }
    std::vector<CKPLVector<uint32_t, 5>> texts;
    std::vector<int32_t> glyphs;
    if (!mapCharacters(m_ctx, f, *font, details, texts, glyphs)) return false;
    const shared_ptr<IDOMFont> domFont = font->getDOMFont();
    if (!domFont) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    auto* openType = dynamic_cast<IDOMFontOpenType*>(domFont.get());
    if (composite && !openType) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    // A blank whose glyph 0 the DOM font can only draw as nothing, or as its .notdef.
    auto* type3Font = dynamic_cast<IDOMType3Font*>(domFont.get());
    const bool blankGlyph0 = (openType && !openType->isEmbedded()) || (type3Font && !type3Font->findGlyphByID(0));

    // T: text space (one unit an em of the DOM font) to content space; M the
    // same to device space. F: the program's glyph space to ems.
    DomDvMatrix F;
    if (!domFontMatrix(f, *font, F)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    DomDvMatrix inverseF = F;
    if (!inverseF.invert()) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const DomDvMatrix S = getFontMatrix(f);
    const DomDvMatrix T = DomDvMatrix::product(inverseF, S);
    const DomDvMatrix M = DomDvMatrix::product(T, m_baseMatrix);
    const double det = M.xx * M.yy - M.xy * M.yx;
    // A point of device space in text space: through M backwards.
    const auto back = [&](double x, double y) {
        if (det == 0) return PointTmpl<double>(0, 0);
        return PointTmpl<double>((M.yy * (x - M.dx) - M.yx * (y - M.dy)) / det,
                                 (M.xx * (y - M.dy) - M.xy * (x - M.dx)) / det);
    };
    PointTmpl<double> origin = back(gs->cp[0], gs->cp[1]);
    PointTmpl<double> endPoint = origin;
    double carry = 0;
    const double horizontalScale = font->getHorizontalScale();
    shared_ptr<IGlyphsClusters> clusters;
    IGlyphsClusters::create(clusters);
    float lastDx = 0, lastDy = 0;
    const uint32_t n = details.size();
    for (uint32_t i = 0; i < n; ++i) {
        const CCharacterDetails& c = details[i];
        CGlyphsCluster cluster;
        cluster.glyphs.resize(1);
        cluster.codePoints = texts[i];
        const int32_t glyph = glyphs[i];
        // What a substitute can only show as its .notdef is left out.
        bool skip;
        if (!composite) {
            skip = glyph == 0 && cluster.codePoints.size() == 1 &&
                   (cluster.codePoints[0] == 0xFFFD || cluster.codePoints[0] == 0x20) && blankGlyph0;
        } else {
            skip = c.selector == 0 && glyph <= 0 && !openType->isEmbedded();
        }
        CIndicesGlyph& g = cluster.glyphs[0];
        if (glyph >= 0) {
            g.hasIndex = true;
            g.index = uint16_t(glyph);
        }
        bool own = false;
        const double w = characterWidth(f, F, horizontalScale, c, *font, own);
        // The added displacement along the baseline; across it nothing can hold it.
        double u = 0;
        if (det != 0) {
            u = float((M.yy * c.dx - M.yx * c.dy) / det);
            const double v = (M.xx * c.dy - M.xy * c.dx) / det;
            if (std::fabs(v) > 0.001) textFail(KPL_ERR_UNDEFINED, __LINE__);
        }
        double advance = (u + w) * 100;
        g.hasAdvance = !(own && u == 0);
        g.uOffset = 0;
        // A negative advance moves the next glyph back instead.
        if (carry != 0) {
            g.uOffset = float(-carry);
            g.hasUOffset = true;
            advance -= carry;
            g.hasAdvance = true;
            carry = 0;
        }
        if (advance < 0) {
            carry = -advance;
            advance = 0;
            g.hasAdvance = true;
        }
        g.advance = float(advance);
        // The run ends at the origin of the last glyph that entered it.
        if (i + 1 == n || (skip && clusters->getCount() > 0))
            endPoint = skip ? back(gs->cp[0] - lastDx, gs->cp[1] - lastDy) : back(gs->cp[0], gs->cp[1]);
        const float moveX = float(M.xx * w + c.dx), moveY = float(M.xy * w + c.dy);
        gs->cp[0] += moveX;
        gs->cp[1] += moveY;
        lastDx = moveX;
        lastDy = moveY;
        if (!skip) {
            clusters->appendCluster(cluster);
            continue;
        }
        if (clusters->getCount() > 0) {
            emitGlyphRun(domFont, clusters, false, T, origin, endPoint);
            clusters->clear();
        }
        origin = endPoint = back(gs->cp[0], gs->cp[1]);
        carry = 0;
    }
    if (clusters->getCount() > 0) emitGlyphRun(domFont, clusters, false, T, origin, endPoint);
    return true;
}

namespace {

// Where the DOM puts a sideways glyph of the font: a node that never joins
// the page is asked for its glyph list.
PointTmpl<double> sidewaysOrigin(IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                                 const shared_ptr<IDOMFont>& font, const std::u16string& text, int32_t glyph,
                                 const PointTmpl<double>& position) {
    shared_ptr<IDOMGlyphs> node = IDOMGlyphs::create(factory, glyph >= 0 ? KPLString() : kplStr(text), 1.0,
                                                     PointTmpl<double>(0, 0), brush, font, 0, 0, DomDvMatrix(),
                                                     nullptr, 1.0f);
    if (!node) textFail(KPL_ERR_DOM_CREATE, __LINE__);
    KPLSysString indices;
    if (glyph >= 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", glyph);
        indices = digits;
    }
    node->setIsSideways(1);
    node->setIndices(indices);
    DOMGlyphDataVector records;
    node->getGlyphs(records);
    const double p1 = position.x, p2 = position.y;
    if (records.size() == 0) return PointTmpl<double>(p2, -p1);
    if (records.size() > 1) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    return PointTmpl<double>(p2 - records[0].uOffset, -records[0].vOffset - p1);
}

// The vertical metrics of a CID in glyph space: w1y and the position vector.
// Without the document's, the program's defaults (text space) through the font matrix.
void verticalMetrics(VmContext* ctx, FontRec* f, const PdfFontRecord* record, uint16_t cid, VmValue selector,
                     double& w1y, double& vx, double& vy) {
    if (record) {
        float width = 0, v[3] = {0, 0, 0};
        if (!pdfFontRecordCIDMetrics(record, cid, 1, &width, v)) textFail(KPL_ERR_UNDEFINED, __LINE__);
        w1y = v[0];
        vx = v[1];
        vy = v[2];
        return;
    }
    FontData* fd = f->data;
    // Glyph space to text space is (inner,) the font matrix, then the size undone.
    DomDvMatrix size(f->size[0], f->size[1], f->size[2], f->size[3], 0, 0);
    if (!size.invert()) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    DomDvMatrix textToGlyph = DomDvMatrix::product(
        DomDvMatrix::product(
            fd->hasInner ? DomDvMatrix(fd->inner[0], fd->inner[1], fd->inner[2], fd->inner[3], 0, 0) : DomDvMatrix(),
            DomDvMatrix(f->matrix[0], f->matrix[1], f->matrix[2], f->matrix[3], 0, 0)),
        size);
    if (!textToGlyph.invert()) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const GlyphShape* shape = fontDataGlyph(ctx, fd, selector);
    if (!shape || shape->error) textFail(KPL_ERR_UNDEFINED, __LINE__);
    w1y = textToGlyph.transformVector(PointTmpl<double>(0, fd->dw2[1])).y;
    vx = shape->w[0] / 2;
    vy = textToGlyph.transformVector(PointTmpl<double>(0, fd->dw2[0])).y;
}

std::u16string utf16Of(const CKPLVector<uint32_t, 5>& codePoints) {
    std::u16string text;
    for (uint32_t k = 0; k < codePoints.size(); ++k) {
        const uint32_t u = codePoints[k];
        if (u >= 0x10000) {
            text.push_back(char16_t(0xD800 + ((u - 0x10000) >> 10)));
            text.push_back(char16_t(0xDC00 + ((u - 0x10000) & 0x3FF)));
        } else {
            text.push_back(char16_t(u));
        }
    }
    return text;
}

}  // namespace

PointTmpl<double> CDomDvInstance::measureSidewaysOrigin(const std::u16string& text, int32_t glyph,
                                                        const PointTmpl<double>& position) {
    shared_ptr<IDOMFont> domFont = m_currentFont ? m_currentFont->getDOMFont() : nullptr;
    if (!domFont || !m_fillBrush) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    return sidewaysOrigin(getFactory(), m_fillBrush, domFont, text, glyph, position);
}

bool CDomDvInstance::showVerticalGlyphs(const GlyphRun* run) {
    if (!run) textFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_states.empty()) textFail(KPL_ERR_UNDEFINED, __LINE__);
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    FontRec* f = gs ? fontRecOf(gs->font) : nullptr;
    if (!f || !m_device) textFail(KPL_ERR_UNDEFINED, __LINE__);
    const shared_ptr<IDomDvFont> font = currentFontForShow();
    if (!font) return false;
    if (run->pass[0] || run->pass[1]) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (!f || !isComposite(f)) textFail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_fillBrush) return false;
    CharacterDetailsVector details = buildCharacterDetails(f, run);
    FontData* fd = f->data;
    if (!fd || !fd->parts.empty() || !fd->baseFonts.empty()) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    std::vector<CKPLVector<uint32_t, 5>> texts;
    std::vector<int32_t> glyphs;
    if (!mapCharacters(m_ctx, f, *font, details, texts, glyphs)) return false;
    const PdfFontRecord* record = fontPdfRecord(fd);
    if (record && !(record->kind & PFR_CID)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const shared_ptr<IDOMFont> domFont = font->getDOMFont();
    auto* openType = dynamic_cast<IDOMFontOpenType*>(domFont.get());
    if (!openType) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);

    // The glyphs stand sideways: T turns text space by -pi/2 first.
    DomDvMatrix F;
    if (!domFontMatrix(f, *font, F)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    DomDvMatrix inverseF = F;
    if (!inverseF.invert()) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
    const DomDvMatrix S = getFontMatrix(f);
    const DomDvMatrix M0 = DomDvMatrix::product(S, m_baseMatrix);
    const DomDvMatrix R(0, -1, 1, 0, 0, 0);
    const DomDvMatrix T = DomDvMatrix::product(DomDvMatrix::product(R, inverseF), S);
    const DomDvMatrix M = DomDvMatrix::product(T, m_baseMatrix);
    const double det = M.xx * M.yy - M.xy * M.yx;
    const auto back = [&](double x, double y) {
        if (det == 0) return PointTmpl<double>(0, 0);
        return PointTmpl<double>((M.yy * (x - M.dx) - M.yx * (y - M.dy)) / det,
                                 (M.xx * (y - M.dy) - M.xy * (x - M.dx)) / det);
    };
    const PointTmpl<double> origin = back(gs->cp[0], gs->cp[1]);
    PointTmpl<double> endPoint = origin;
    const double horizontalScale = font->getHorizontalScale();
    shared_ptr<IGlyphsClusters> clusters;
    IGlyphsClusters::create(clusters);
    const uint32_t n = details.size();
    for (uint32_t i = 0; i < n; ++i) {
        const CCharacterDetails& c = details[i];
        CGlyphsCluster cluster;
        cluster.glyphs.resize(1);
        cluster.codePoints = texts[i];
        const int32_t glyph = glyphs[i];
        CIndicesGlyph& g = cluster.glyphs[0];
        if (glyph >= 0) {
            g.hasIndex = true;
            g.index = uint16_t(glyph);
        }
        const bool skip = c.selector == 0 && glyph <= 0 && !openType->isEmbedded() && n == 1;
        // w1y and the position vector, glyph space.
        double w1y = 0, vx = 0, vy = 0;
        verticalMetrics(m_ctx, f, record, c.selector, selectorOf(m_ctx, f, c), w1y, vx, vy);
        const double V = float(w1y * horizontalScale);
        const double E = M0.yx * V + c.dx, G = M0.yy * V + c.dy;
        g.advance = det != 0 ? float(100 * (M.yy * E - M.yx * G) / det) : 0.0f;
        g.hasAdvance = true;
        const PointTmpl<double> p(F.xx * vx + F.yx * vy, F.xy * vx + F.yy * vy);
        const std::u16string text = utf16Of(cluster.codePoints);
        const PointTmpl<double> d = measureSidewaysOrigin(text, glyph, p);
        g.hasUOffset = d.x != 0;
        g.uOffset = float(100 * d.x);
        g.hasVOffset = d.y != 0;
        g.vOffset = float(100 * d.y);
        if (i + 1 == n) endPoint = back(gs->cp[0], gs->cp[1]);
        gs->cp[0] += float(E);
        gs->cp[1] += float(G);
        // A skipped character does not split the run.
        if (!skip) clusters->appendCluster(cluster);
    }
    if (clusters->getCount() > 0) emitGlyphRun(domFont, clusters, true, T, origin, endPoint);
    return true;
}

uint32_t CDomDvInstance::getGlyphIdForCid(int32_t cid) {
    constexpr const char* kPlace = "tuln\\domdv\\domdvtext";
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    FontRec* f = gs ? fontRecOf(gs->font) : nullptr;
    if (!f || !m_device) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const shared_ptr<IDomDvFont> font = currentFontForShow();
    if (!font) domdvFail(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    return cid < 0 ? 0xFFFFFFFFu : font->getRemappedGlyphId(uint32_t(cid));
}

shared_ptr<IDOMGlyphs> CDomDvInstance::makeCharPathGlyphs(const PathGlyphSlot& slot) {
    if (!m_device || !m_ctx || !m_root) domdvFail(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvtext", __LINE__);
    CharpathGlyphDetails info;
    FontRec* f = fontRecOf(slot.font);
    if (!f || !charpathGlyphDetails(slot.second, &info)) return nullptr;
    // The glyph's font becomes the current one, with the map the document
    // registered for it (or none); a font that cannot become one gives no node.
    try {
        m_currentFont = m_device->getDomDvFont(slot.font, true);
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        m_currentFont = nullptr;
    }
    if (!m_currentFont) return nullptr;
    m_currentFont->setToUnicode(m_device->hasToUnicode(slot.font) ? m_device->getToUnicode(slot.font) : nullptr);
    const ShownGlyph g{f, info.selector, info.code, {slot.x, slot.y}, {0, 0}, 0, info.rawCode, info.rawLength};
    PlacedGlyph placed;
    if (!findGlyph(*m_device, m_ctx, getFactory(), g, info.dm, placed) || !placeGlyph(*this, *m_device, m_ctx, g, placed))
        return nullptr;
    shared_ptr<IDOMColor> black =
        IDOMColor::createWith1Component(getFactory(), m_device->getDeviceGray(), 1.0, 0.0);
    shared_ptr<IDOMBrush> brush = IDOMSolidColorBrush::create(getFactory(), black, 1.0f);
    // Vertical writing: the glyph stands sideways, text space turned by -pi/2.
    const bool vertical = f->data && f->data->vertical && isComposite(f) && f->fontType != 3;
    const DomDvMatrix t = vertical ? DomDvMatrix::product(DomDvMatrix(0, -1, 1, 0, 0, 0), placed.linear) : placed.linear;
    DomDvMatrix inverse = t;
    if (!inverse.invert()) return nullptr;
    shared_ptr<IGlyphsClusters> clusters = oneGlyph(placed.glyph, placed.text, false, 0);
    if (vertical) {
        const PdfFontRecord* record = fontPdfRecord(f->data);
        if (record && !(record->kind & PFR_CID)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
        DomDvMatrix F;
        if (!domFontMatrix(f, *m_currentFont, F)) textFail(KPL_ERR_FONT_PROCESSING, __LINE__);
        double w1y = 0, vx = 0, vy = 0;
        verticalMetrics(m_ctx, f, record, uint16_t(info.code), g.selector, w1y, vx, vy);
        const PointTmpl<double> p(F.xx * vx + F.yx * vy, F.xy * vx + F.yy * vy);
        CGlyphsCluster& cluster = clusters->getCluster(0);
        const PointTmpl<double> d =
            sidewaysOrigin(getFactory(), brush, placed.domFont, utf16Of(cluster.codePoints), placed.glyph, p);
        CIndicesGlyph& one = cluster.glyphs[0];
        one.hasUOffset = d.x != 0;
        one.uOffset = float(100 * d.x);
        one.hasVOffset = d.y != 0;
        one.vOffset = float(100 * d.y);
    }
    return createGlyphsNode(this, placed.domFont, clusters, vertical, brush, t, inverse.transform(placed.origin), true,
                            false);
}

}  // namespace TulnOrvo
