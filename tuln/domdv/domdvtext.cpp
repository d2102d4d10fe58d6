// Text: the show loop offers each glyph it is about to paint; a glyph whose
// font becomes a DOM font is taken and placed in a DOM glyph run, the others
// stay paths. A run's space is the glyphs' em space at one em size (y down),
// its transform carries it to content space. A glyph joins the run before it
// while that run is still the last mark of the same container, with the same
// font, brush, compositing and em matrix, on the same baseline; the advance
// of the glyph before it becomes the distance between the two origins.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "devices.h"
#include "domdvdevice.h"
#include "domdvfonts.h"
#include "domdvfonttype3.h"
#include "domdvinstance.h"
#include "fontprivate.h"
#include "glyphnames.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmnames.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// The run the next glyph may join.
class CTextRun : public virtual IRCObject {
public:
    shared_ptr<IDOMGlyphs> node;
    shared_ptr<IDOMNode> container;
    const void* font = nullptr;  // the domdv font
    shared_ptr<IDOMBrush> brush;  // the builder's brush before opacity and transform
    float fillOpacity = 1;
    int32_t blendMode = 1;
    DomDvMatrix transform;  // run space to content space
    DomDvMatrix inverse;
    double emSize = 1;
    bool invisible = false;
    double pen = 0;  // run-space pen of the last glyph (its origin less its offset)
    struct Glyph {
        uint16_t index;
        double advance;  // hundredths of an em, never negative
        double offset;   // hundredths of an em along the baseline, never positive
        size_t units;    // UTF-16 units of its text
    };
    std::vector<Glyph> glyphs;
    KPLString unicode;
    std::string written;  // the Indices text of every glyph but the last
};

std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    std::string s = b;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

std::string entryOf(const CTextRun::Glyph& g) {
    const std::string cluster = g.units == 1 ? std::string() : "(" + std::to_string(g.units) + ":1)";
    const std::string offset = g.offset < 0 ? "," + number(g.offset) : std::string();
    return cluster + std::to_string(g.index) + "," + number(std::max(0.0, g.advance)) + offset;
}

// The last glyph's advance is final once the next glyph arrives: only then is it written.
KPLSysString indicesOf(const CTextRun& run) {
    return KPLSysString(run.written + (run.written.empty() ? "" : ";") + entryOf(run.glyphs.back()));
}

bool near(double a, double b, double scale) { return std::fabs(a - b) <= 1e-6 * scale; }

bool sameLinear(const DomDvMatrix& a, const DomDvMatrix& b) {
    const double scale = std::fabs(a.xx) + std::fabs(a.xy) + std::fabs(a.yx) + std::fabs(a.yy);
    return near(a.xx, b.xx, scale) && near(a.xy, b.xy, scale) && near(a.yx, b.yx, scale) && near(a.yy, b.yy, scale);
}

// The text of the glyph: the document's ToUnicode map, else its name (the
// encoding's, or the selector's), else the font's own map.
// The map is asked with the code's own bytes, not the CID a CMap made of them.
std::u16string unicodeOf(VmContext* ctx, FontRec* f, const ShownGlyph& g, const std::vector<char16_t>* unicodes,
                         uint16_t glyph, const FontSetUp::CToUnicodeMap* toUnicode) {
    std::u16string text;
    const bool raw = g.rawLength >= 1 && g.rawLength <= 4;
    const int length = raw ? g.rawLength : f->data && f->data->twoByte ? 2 : 1;
    const int64_t code = raw ? int64_t(g.rawCode) : int64_t(g.code);
    if (toUnicode && code >= 0 && toUnicode->lookup(uint32_t(code), length, text) && !text.empty()) return text;
    VmValue name = VM_NULL;
    if (vmIsName(g.selector)) name = g.selector;
    else if (f->data && !f->data->twoByte && g.code >= 0 && g.code < 256 && vmIsType(f->encoding, VT_ARRAY))
        name = fontEncodingName(ctx, f, g.code);
    uint32_t u = 0;
    if (vmIsName(name) && glyphNameToUnicode(KPLSysString(nameText(name)), u, true, true, true, true) && u <= 0xFFFF &&
        (u < 0xD800 || u > 0xDFFF))
        return std::u16string(1, char16_t(u));
    if (unicodes && glyph < unicodes->size() && (*unicodes)[glyph]) return std::u16string(1, (*unicodes)[glyph]);
    return u"\uFFFD";
}

void appendText(KPLString& s, const std::u16string& text) {
    for (char16_t c : text) s.push_back(c);
}

// The text entry of one text object (BT to ET): it collects what the object
// paints; at its end the marks go into the parent as they are, or, with text
// knockout, glyph runs that composite (opacity, blend mode, soft mask) stay
// together in a knockout group so that overlapping glyphs do not add up.
class CDomDvTextState : public CDomDvTextEntry {
public:
    static shared_ptr<CDomDvTextState> create(CDomDvInstance* builder, bool continuation = false) {
        if (!builder || !builder->getDevice()) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        shared_ptr<CDomDvTextState> s = makeObject<CDomDvTextState>();
        s->m_continuation = continuation;
        s->m_factory = builder->getFactory();
        s->m_knockout = builder->getDevice()->getTextKnockout();
        s->m_container = IDOMTransparencyGroup::create(s->m_factory, DomDvMatrix(), nullptr, 1.0f, nullptr, 1, nullptr,
                                                       false, s->m_knockout);
        if (!s->m_container) domdvFail(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        return s;
    }
    int32_t getKind() const override { return eDomDvTextState; }
    // Moves what the entry collected to the end of another container.
    void moveContentTo(const shared_ptr<IDOMNode>& target) {
        while (shared_ptr<IDOMNode> c = getContainer()->getFirstChild()) {
            m_container->extractChild(c);
            target->appendChild(c);
        }
    }
    shared_ptr<IDOMNode> getContainer() override {
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return m_container;
    }
    void finishInto(const shared_ptr<IDOMNode>& parent) override {
        if (!parent) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IDOMTransparencyGroup> container = std::move(m_container);
        if (!container->hasChildren()) return;
        if (m_knockout && needsKnockout(container)) {
            parent->appendChild(container);
            return;
        }
        while (shared_ptr<IDOMNode> c = container->getFirstChild()) {
            container->extractChild(c);
            parent->appendChild(c);
        }
    }

private:
    // Two or more glyph runs, and only glyph runs, of which one composites.
    static bool needsKnockout(const shared_ptr<IDOMTransparencyGroup>& container) {
        int runs = 0;
        bool composites = false;
        for (shared_ptr<IDOMNode> c = container->getFirstChild(); c; c = c->getNextSibling()) {
            auto g = dynamicCast<IDOMGlyphs>(c);
            if (!g) return false;
            ++runs;
            if (g->isInvisible()) continue;
            shared_ptr<IDOMBrush> fill = g->getFill();
            composites = composites || (fill && fill->getOpacity() < 1.0f) || g->getBlendMode() != 1 ||
                         g->getOpacityMask() || g->getOpacity() < 1.0f;
        }
        return runs > 1 && composites;
    }

    static constexpr const char* kPlace = "tuln\\domdv\\domdvtext";
    IKPLClassFactory* m_factory = nullptr;
    bool m_knockout = true;
    shared_ptr<IDOMTransparencyGroup> m_container;
};

}  // namespace

void CDomDvInstance::beginText() { pushState(CDomDvTextState::create(this)); }

shared_ptr<CDomDvTextEntry> makeTextContinuation(CDomDvInstance* builder) {
    return CDomDvTextState::create(builder, true);
}

void moveTextContent(CDomDvTextEntry& text, const shared_ptr<IDOMNode>& target) {
    static_cast<CDomDvTextState&>(text).moveContentTo(target);
}

// ET closes the text entry. Graphics states saved inside the text object and
// still open are lifted over it: copies of them go back on the stack, in
// their order, once the entry is closed.
void CDomDvInstance::endText() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvtext", __LINE__);
    std::vector<shared_ptr<IDomDvGState>> lifted;
    size_t below = m_states.size();
    while (below > 0 && objectCast<IDomDvGState>(m_states[below - 1])) --below;
    // Only an open text entry directly under them is closed; anything else stays as it is.
    if (below == 0 || m_states[below - 1]->getKind() != eDomDvTextState) return;
    auto* text = dynamic_cast<CDomDvTextEntry*>(m_states[below - 1].get());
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
        const int deferredEnds = text ? text->takeDeferredEnds() : 0;
        std::vector<DomDvMarkedBegin> deferredBegins;
        if (text) deferredBegins = text->takeDeferredBegins();
        popState();
        for (int i = 0; i < deferredEnds; ++i) endMarkedContent();
        for (const DomDvMarkedBegin& begin : deferredBegins) beginMarkedContent(begin);
    }
    for (size_t i = lifted.size(); i-- > 0;) pushState(lifted[i]);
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
        out.domFont = t3->getDOMFont();
        out.codeIsText = t3->codesAreUnicode();
        gsMatrixMultiplyLinear(out.em, g.font->size, m);
    } else {
        CDomDvFont* outline = CDomDvFontCache::of(device).fontFor(ctx, factory, g.font);
        if (!outline || !outline->glyphFor(ctx, g.font, g.selector, g.code, out.glyph)) return false;
        // CID 0 without a glyph of a substitute is nothing to show.
        out.skip = g.font->data && g.font->data->twoByte && g.code == 0 && out.glyph == 0 && outline->font &&
                   !outline->font->isEmbedded();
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
    const FontSetUp::CToUnicodeMap* toUnicode = CDomDvFontCache::of(device).toUnicodeFor(ctx, g.font);
    out.text = unicodeOf(ctx, g.font, g, out.unicodes, out.glyph, toUnicode);
    // As the glyph the DOM font holds for the code says (not a dingbat its name also means).
    std::u16string mapped;
    if (out.codeIsText && g.code > 0 && g.code < 256 && !(toUnicode && toUnicode->lookup(uint32_t(g.code), 1, mapped)))
        out.text = std::u16string(1, char16_t(g.code));
    return true;
}

// The run space of a glyph at its origin: ems, y down.
DomDvMatrix runTransform(const PlacedGlyph& p) {
    const DomDvMatrix& l = p.linear;
    return DomDvMatrix(l.xx / p.size, l.xy / p.size, -l.yx / p.size, -l.yy / p.size, p.origin.x, p.origin.y);
}

}  // namespace

bool CDomDvInstance::showGlyphs(void* request) {
    const auto* offer = static_cast<const GlyphRun*>(request);
    if (!offer || offer->pass[1] != kShowGlyphOffer || !offer->pass[0]) return false;
    const auto& g = *reinterpret_cast<const ShownGlyph*>(intptr_t(offer->pass[0]));
    if (!g.font || !m_device || !m_ctx || !m_root || m_states.empty() || !m_fillBrush) return false;
    GsState* gs = gsCurrent(m_ctx);
    if (!gs) return false;
    PlacedGlyph placed;
    if (!findGlyph(*m_device, m_ctx, getFactory(), g, gs->sp.dm, placed)) return false;
    if (m_paintSuppressed) return true;
    if (placed.skip) {
        // The run before it ends here: the next glyph starts one at its own origin.
        m_textRun.reset();
        return true;
    }
    if (!placeGlyph(*this, *m_device, m_ctx, g, placed)) return false;
    const void* font = placed.font;
    const shared_ptr<IDOMFont>& domFont = placed.domFont;
    const uint16_t glyph = placed.glyph;
    const DomDvMatrix& linear = placed.linear;
    const double size = placed.size;
    const PointTmpl<double>& origin = placed.origin;
    const std::u16string& text = placed.text;
    DomDvMatrix base = m_inverseBaseMatrix;
    base.dx = base.dy = 0;
    const PointTmpl<double> advance = base.transformVector(PointTmpl<double>(g.advance[0], g.advance[1]));

    shared_ptr<IDOMNode> container = currentContainer();
    auto* run = dynamic_cast<CTextRun*>(m_textRun.get());
    const CDomDevice& d = *m_device;
    if (run && run->node && run->container == container && container->getLastChild() == run->node &&
        run->font == font && run->brush == m_fillBrush && run->fillOpacity == d.getFillOpacity() &&
        run->blendMode == d.getBlendMode() && !d.getSoftMask() && near(run->emSize, size, size) &&
        sameLinear(DomDvMatrix(linear.xx / size, linear.xy / size, -linear.yx / size, -linear.yy / size, 0, 0),
                   DomDvMatrix(run->transform.xx, run->transform.xy, run->transform.yx, run->transform.yy, 0, 0))) {
        const PointTmpl<double> at = run->inverse.transform(origin);
        if (run->invisible == (g.invisible != 0) && std::fabs(at.y) <= 1e-3 * size &&
            at.x - run->pen > -4 * size && at.x - run->pen < 100 * size) {
            // The pen never goes back: a glyph left of it is moved there by a negative offset.
            const double pen = std::max(run->pen, at.x);
            run->glyphs.back().advance = (pen - run->pen) / size * 100;
            run->written += (run->written.empty() ? "" : ";") + entryOf(run->glyphs.back());
            run->pen = pen;
            const PointTmpl<double> a = run->inverse.transformVector(advance);
            run->glyphs.push_back({glyph, a.x / size * 100, (at.x - pen) / size * 100, text.size()});
            appendText(run->unicode, text);
            run->node->setIndices(indicesOf(*run));
            run->node->setUnicodeString(run->unicode);
            return true;
        }
    }

    // A new run at this glyph's origin.
    shared_ptr<CTextRun> fresh = makeObject<CTextRun>();
    fresh->container = container;
    fresh->font = font;
    fresh->brush = m_fillBrush;
    fresh->fillOpacity = d.getFillOpacity();
    fresh->blendMode = d.getBlendMode();
    fresh->emSize = size;
    fresh->transform = runTransform(placed);
    fresh->inverse = fresh->transform;
    if (!fresh->inverse.invert()) return false;
    const PointTmpl<double> a = fresh->inverse.transformVector(advance);
    fresh->glyphs.push_back({glyph, a.x / size * 100, 0, text.size()});
    fresh->invisible = g.invisible != 0;
    appendText(fresh->unicode, text);
    shared_ptr<IDOMBrush> brush = m_fillBrush;
    if (brush->getBrushType() != eDOMSolidColorBrush) brush = transformBrush(brush, fresh->transform);
    setBrushOpacity(brush, d.getFillOpacity());
    shared_ptr<IDOMGlyphs> node = IDOMGlyphs::create(getFactory(), fresh->unicode, size, PointTmpl<double>(0, 0), brush,
                                                     domFont, 0, 0, fresh->transform, nullptr, 1.0f);
    if (!node) domdvFail(KPL_ERR_DOM_CREATE, "tuln\\domdv\\domdvtext", __LINE__);
    node->setIndices(indicesOf(*fresh));
    if (fresh->invisible) node->setInvisible(true);
    node->setBlendMode(d.getBlendMode());
    if (d.getAlphaIsShape()) node->setProperty("AlphaIsShape", PValue(int32_t(1)));
    node->setOpacityMask(adjustSoftMask(node->getTransform()));
    applyGraphicsStateProperties(node);
    container->appendChild(node);
    fresh->node = node;
    m_textRun = fresh;
    return true;
}

uint32_t CDomDvInstance::getGlyphIdForCid(int32_t cid) {
    constexpr const char* kPlace = "tuln\\domdv\\domdvtext";
    GsState* gs = m_ctx ? gsCurrent(m_ctx) : nullptr;
    FontRec* f = gs ? fontRecOf(gs->font) : nullptr;
    if (!f || !m_device) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    CDomDvFont* font = CDomDvFontCache::of(*m_device).fontFor(m_ctx, getFactory(), f);
    if (!font) domdvFail(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    return cid < 0 ? 0xFFFFFFFFu : font->getRemappedGlyphId(uint32_t(cid));
}

shared_ptr<IDOMGlyphs> CDomDvInstance::makeCharPathGlyphs(const PathGlyphSlot& slot) {
    if (!m_device || !m_ctx || !m_root) domdvFail(KPL_ERR_UNDEFINED, "tuln\\domdv\\domdvtext", __LINE__);
    CharpathGlyphDetails info;
    FontRec* f = fontRecOf(slot.font);
    if (!f || !charpathGlyphDetails(slot.second, &info)) return nullptr;
    const ShownGlyph g{f, info.selector, info.code, {slot.x, slot.y}, {0, 0}, 0, info.rawCode, info.rawLength};
    PlacedGlyph placed;
    if (!findGlyph(*m_device, m_ctx, getFactory(), g, info.dm, placed) || !placeGlyph(*this, *m_device, m_ctx, g, placed))
        return nullptr;
    shared_ptr<IDOMColor> black =
        IDOMColor::createWith1Component(getFactory(), m_device->getDeviceGray(), 1.0, 0.0);
    shared_ptr<IDOMBrush> brush = IDOMSolidColorBrush::create(getFactory(), black, 1.0f);
    KPLString text;
    appendText(text, placed.text);
    shared_ptr<IDOMGlyphs> node = IDOMGlyphs::create(getFactory(), text, placed.size, PointTmpl<double>(0, 0), brush,
                                                     placed.domFont, 0, 0, runTransform(placed), nullptr, 1.0f);
    if (!node) domdvFail(KPL_ERR_DOM_CREATE, "tuln\\domdv\\domdvtext", __LINE__);
    const std::string cluster = placed.text.size() == 1 ? std::string() : "(" + std::to_string(placed.text.size()) + ":1)";
    node->setIndices(KPLSysString(cluster + std::to_string(placed.glyph)));
    node->setTextPath(true);
    return node;
}

}  // namespace TulnOrvo
