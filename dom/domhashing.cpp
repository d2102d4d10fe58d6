// Structural hashing of DOM content. One iterative walk serves every recipe:
// a recipe hashes what comes before its children, files what comes after
// them as a pending item, and the children are pushed in front of it.
#include "domhashing.h"

#include <string_view>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "dombrush.h"
#include "domfont.h"
#include "domcolorspace.h"
#include "domutil.h"
#include "kplhash.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "dom\\domhashing";

// Content-holding brushes hash their content through hashDOMNode again; this
// bounds that nesting (and ends brushes whose content paints themselves).
constexpr int kMaxBrushNesting = 32;
// One count per thread, so brushes being hashed at the same time on different threads do not use
// up each other's limit.
thread_local int t_brushNesting = 0;

// Counts one level of nesting for as long as it lives. The constructor counts even when the limit
// is passed and the destructor takes the level back in every case, exceptions included, so the
// count stays balanced. The 32nd nested object is still ok; the 33rd is not.
class CBrushNesting {
public:
    CBrushNesting() : m_ok(++t_brushNesting <= kMaxBrushNesting) {}
    ~CBrushNesting() { --t_brushNesting; }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// Adds the characters alone, without a length or an end mark. Tags show where an optional part
// belongs: a path with only a fill gives Fill, brush, Stroke, while one with only a stroke gives
// Fill, Stroke, brush. Without tags the two would add the same data.
void tag(std::string_view text, uint64_t* state) { hashData64(text.data(), uint32_t(text.size()), state); }

template <class T>
void item(const T& value, uint64_t* state) {
    hashValue64(value, state);
}

// Turns the flag into one byte of 0 or 1, so the hash does not depend on how the compiler stores a
// bool.
void flag(bool value, uint64_t* state) {
    const uint8_t b = value ? 1 : 0;
    hashData64(&b, 1, state);
}

// A null brush counts as hashed and adds nothing; the tag the caller wrote before it marks the
// gap. False means that the brush has no hash, and the recipes pass that up as the failure of the
// whole node.
bool hashBrush(const shared_ptr<IDOMBrush>& brush, uint64_t* state) {
    if (!brush) return true;
    if (auto* h = dynamic_cast<IDOMHashable*>(brush.get())) return hashHashable(h, state);
    if (auto* h = dynamic_cast<TulnOrvo::IInternalHashable*>(brush.get())) {
        // Must stay alive until addToHash returns, since the content of the brush may come back
        // here through hashDOMNode on the same thread. Too deep a nesting makes the hash fail
        // instead of overflowing the call stack.
        CBrushNesting nesting;
        return nesting.ok() && h->addToHash(state);
    }
    return false;
}

// Null is fine and adds nothing, but a geometry that is not hashable fails.
bool hashGeometry(const shared_ptr<IDOMPathGeometry>& geometry, uint64_t* state) {
    if (!geometry) return true;
    auto* h = dynamic_cast<IDOMHashable*>(geometry.get());
    return h && hashHashable(h, state);
}

// Hashes the fields in a fixed order. Moving, adding or dropping one changes the hash of all glyph
// runs, so hashes kept from before would no longer match.
bool glyphsRecipe(const IDOMGlyphs* g, uint64_t* state) {
    tag("GlyphsIn", state);
    hashMatrix(g->getTransform(), state);
    tag("Clip", state);
    if (!hashGeometry(g->getClip(), state)) return false;
    item(g->getOpacity(), state);
    item(g->getBlendMode(), state);
    item(g->getBidiLevel(), state);
    item(g->getFontRenderingEmSize(), state);
    shared_ptr<IDOMFont> font;
    try {
        font = g->getFont();
    } catch (const IKPLError& e) {
        // Glyphs that cannot give their font have no hash, which is an ordinary false here. Any
        // other error is passed on to the caller.
        if (e.getErrorCode() != KPL_ERR_INVALID_GLYPHS) throw;
        return false;
    }
    // Unlike a missing clip or brush, a missing font is a failure.
    if (!font || !hashHashable(font.get(), state)) return false;
    item(g->getFontIndex(), state);
    item(g->getOriginX(), state);
    item(g->getOriginY(), state);
    item(g->getIsSideways(), state);
    const KPLSysString indices = g->getIndices();
    hashData64(indices.data(), uint32_t(indices.size()), state);
    const KPLString text = g->getUnicodeString();
    // The hash counts bytes and the string counts 16-bit units, so a text of 5 units adds 10
    // bytes.
    hashData64(text.data(), uint32_t(2 * text.size()), state);
    item(g->getStyleSimulations(), state);
    flag(g->getOverprint(), state);
    flag(g->getOverprintMode(), state);
    item(g->getRenderingIntent(), state);
    item(g->getBlackPointCompensation(), state);
    flag(g->isTextPath(), state);
    flag(g->isInvisible(), state);
    tag("Fill", state);
    if (!hashBrush(g->getFill(), state)) return false;
    tag("OpacityMask", state);
    if (!hashBrush(g->getOpacityMask(), state)) return false;
    tag("GlyphsOut", state);
    return true;
}

// Covers geometry, stroke style, brushes and print flags in a fixed order, with the same rule as
// for glyphs: null clip, brushes or geometry add nothing, and one that cannot be hashed fails the
// path.
bool pathRecipe(const IDOMPathNode* p, uint64_t* state) {
    tag("PathIn", state);
    hashMatrix(p->getTransform(), state);
    tag("Clip", state);
    if (!hashGeometry(p->getClip(), state)) return false;
    item(p->getOpacity(), state);
    item(p->getBlendMode(), state);
    item(p->getEdgeMode(), state);
    item(p->getStrokeThickness(), state);
    flag(p->getZeroWidthHairline(), state);
    item(p->getStrokeMiterLimit(), state);
    item(p->getMiterStyle(), state);
    item(p->getStrokeDashOffset(), state);
    item(p->getStrokeLineJoin(), state);
    item(p->getStrokeStartLineCap(), state);
    item(p->getStrokeEndLineCap(), state);
    item(p->getStrokeDashCap(), state);
    flag(p->getSnapsToDevicePixels(), state);
    flag(p->getFillOverprint(), state);
    flag(p->getStrokeOverprint(), state);
    flag(p->getOverprintMode(), state);
    // The one further flag: the stroke adjustment the interpreter gave the path.
    flag(p->getStrokeAdjust(), state);
    item(getNodeRenderingIntent(p), state);
    item(getNodeBlackPointCompensation(p), state);
    const DOMDashArray& dashes = p->getStrokeDashArray();
    // Adds the raw bytes of the doubles, 24 for three dashes on the usual 8-byte double. An empty
    // array adds nothing.
    if (!dashes.empty()) hashData64(dashes.data(), uint32_t(dashes.size() * sizeof(double)), state);
    tag("Fill", state);
    if (!hashBrush(p->getFill(), state)) return false;
    tag("Stroke", state);
    if (!hashBrush(p->getStroke(), state)) return false;
    tag("OpacityMask", state);
    if (!hashBrush(p->getOpacityMask(), state)) return false;
    tag("PathData", state);
    if (!hashGeometry(p->getGeometry(), state)) return false;
    tag("PathOut", state);
    return true;
}

// Hashes all that comes before the children. It leaves out the closing tag, which the walk files
// as a pending item.
bool transparencyGroupHead(const IDOMTransparencyGroup* g, uint64_t* state) {
    tag("TransGroupIn", state);
    hashMatrix(g->getTransform(), state);
    tag("Clip", state);
    if (!hashGeometry(g->getClip(), state)) return false;
    item(g->getOpacity(), state);
    item(g->getBlendMode(), state);
    if (shared_ptr<IDOMColorSpace> space = g->getColorSpace()) {
        auto* h = dynamic_cast<IDOMHashable*>(space.get());
        if (!h || !hashHashable(h, state)) return false;
    }
    flag(g->isIsolated(), state);
    flag(g->isKnockout(), state);
    tag("OpacityMask", state);
    // Here the mask comes before the children, whereas a form instance adds its mask after its
    // form and needs a pending item for that.
    if (!hashBrush(g->getSoftMask(), state)) return false;
    item(getNodeRenderingIntent(g), state);
    item(getNodeBlackPointCompensation(g), state);
    return true;
}

// The walk. Items are nodes to hash (with or without their flag items) or
// what remains of a recipe once its children are done.
class CHashWalk {
public:
    CHashWalk(bool hashFormContent, bool deep, uint64_t* state)
        : m_formContent(hashFormContent), m_deep(deep), m_state(state) {}

    // kind: the recipe to apply to the root (-1: by its node type).
    bool run(const shared_ptr<IDOMNode>& root, bool withFlags, int32_t kind) {
        // The pending work is kept in a vector instead of in nested calls, so a deep tree does not
        // use up the call stack.
        m_stack.push_back({eNode, root, withFlags, kind});
        while (!m_stack.empty()) {
            // Moved out before the pop because step pushes onto the same vector, which may
            // reallocate it. A reference into the stack would dangle.
            Item it = std::move(m_stack.back());
            m_stack.pop_back();
            // The first failure ends the walk. By then part of the content is already in the
            // state, so its value is of no use as a hash.
            if (!step(it)) return false;
        }
        return true;
    }

private:
    // eNode is a node still to be hashed, eTag a closing tag, eFormOut the end of a form's content
    // and eInstanceTail the mask and closing tag of a form instance.
    enum ItemKind { eNode, eTag, eFormOut, eInstanceTail };
    struct Item {
        ItemKind kind;
        shared_ptr<IDOMNode> node;
        bool withFlags = false;
        int32_t recipe = -1;
        // Not owned. The recipes pass string literals, which outlive the stack.
        const char* text = nullptr;
    };

    void pushTag(const char* text) { m_stack.push_back({eTag, nullptr, false, -1, text}); }
    // The children, so that the first comes off the stack first.
    void pushChildren(const IDOMNode* node) {
        // A shallow walk leaves the children out but still takes the closing tag that the recipe
        // pushed.
        if (!m_deep) return;
        // Only the part above the mark is reversed, so items already waiting keep their order. For
        // the children 1, 2, 3 pushed above GroupOut the stack becomes GroupOut, 3, 2, 1: child 1
        // comes off first, its own children go on top of 2, and GroupOut comes last.
        const size_t mark = m_stack.size();
        for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling())
            m_stack.push_back({eNode, c, true, -1});
        std::reverse(m_stack.begin() + std::ptrdiff_t(mark), m_stack.end());
    }

    bool step(const Item& it) {
        switch (it.kind) {
            case eTag: tag(it.text, m_state); return true;
            case eFormOut:
                // The form is closed once its content is done. The same form drawn twice side by
                // side is therefore hashed twice, and only one inside itself is refused.
                m_openForms.erase(it.node.get());
                tag("FormOut", m_state);
                return true;
            case eInstanceTail: {
                // Not checked for null, because formInstance files this item only after the same
                // cast has succeeded.
                auto* fi = dynamic_cast<const IDOMFormInstance*>(it.node.get());
                tag("OpacityMask", m_state);
                if (!hashBrush(fi->getSoftMask(), m_state)) return false;
                tag("FormInstanceOut", m_state);
                return true;
            }
            default: return node(it.node, it.withFlags, it.recipe);
        }
    }

    bool node(const shared_ptr<IDOMNode>& n, bool withFlags, int32_t recipe) {
        if (!n) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (withFlags) {
            const IDOMNodeFlags* flags = n->getFlags();
            // Flags 1 to 15 add one byte each, ahead of the recipe's opening tag.
            for (uint32_t bit = 1; bit <= 15; ++bit) flag(flags->getFlag(bit), m_state);
        }
        // A given recipe wins over the node's own type. The casts in the recipes then check that
        // the node really fits, and throw if it does not.
        const int32_t type = recipe >= 0 ? recipe : n->getNodeType();
        switch (type) {
            case eDOMFixedPageNode: return fixedPage(n.get());
            case eDOMGroupNode: return group(n.get());
            case eDOMTransparencyGroupNode:
            // Both types share one recipe and the type itself is not hashed, so a canvas and a
            // transparency group with equal flags, properties and children get the same hash.
            case eDOMCanvasNode: return transparencyGroup(n.get());
            case eDOMPathNode: {
                auto* p = dynamic_cast<const IDOMPathNode*>(n.get());
                if (!p) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
                return pathRecipe(p, m_state);
            }
            case eDOMVisualRootNode:
                tag("VisualRootIn", m_state);
                pushTag("VisualRootOut");
                pushChildren(n.get());
                return true;
            case eDOMFormNode: return form(n);
            case eDOMFormInstanceNode: return formInstance(n);
            case eDOMGlyphsNode: {
                auto* g = dynamic_cast<const IDOMGlyphs*>(n.get());
                if (!g) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
                return glyphsRecipe(g, m_state);
            }
            // Every other kind (document structure, char-path groups, job
            // tickets, references, fragments, tiles) has none.
            default: return false;
        }
    }

    bool fixedPage(const IDOMNode* n) {
        auto* page = dynamic_cast<const IDOMFixedPage*>(n);
        if (!page) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        tag("FixedPageIn", m_state);
        item(page->getWidth(), m_state);
        item(page->getHeight(), m_state);
        hashRect(page->getContentBox(), m_state);
        hashRect(page->getBleedBox(), m_state);
        hashRect(page->getCropBox(), m_state);
        hashRect(page->getTrimBox(), m_state);
        // The page group is hashed by a walk of its own, without its children. Its result is
        // dropped on purpose, so a page group that has no hash does not fail the page.
        if (shared_ptr<IDOMTransparencyGroup> pageGroup = page->getPageGroup())
            (void)hashDOMTransparencyGroup(pageGroup, m_formContent, false, m_state);
        pushTag("FixedPageOut");
        pushChildren(n);
        return true;
    }

    bool group(const IDOMNode* n) {
        auto* g = dynamic_cast<const IDOMGroup*>(n);
        if (!g) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        tag("GroupIn", m_state);
        if (shared_ptr<IRCObject> details = g->getOptionalContentDetails())
            if (auto* h = dynamic_cast<const TulnOrvo::IHashable*>(details.get())) h->hash(*m_state);
        hashMatrix(g->getTransform(), m_state);
        tag("Clip", m_state);
        if (!hashGeometry(g->getClip(), m_state)) return false;
        // Pushed before the children so that it lies under them and comes off only when they and
        // everything below them are done. The other recipes with children rely on the same order.
        pushTag("GroupOut");
        pushChildren(n);
        return true;
    }

    bool transparencyGroup(const IDOMNode* n) {
        auto* g = dynamic_cast<const IDOMTransparencyGroup*>(n);
        if (!g) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!transparencyGroupHead(g, m_state)) return false;
        pushTag("TransGroupOut");
        pushChildren(n);
        return true;
    }

    bool form(const shared_ptr<IDOMNode>& n) {
        auto* f = dynamic_cast<const IDOMForm*>(n.get());
        if (!f) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        tag("FormIn", m_state);
        // Without form content the unique ID stands for the form: no matrix, bounds, children or
        // closing tag follow, and the form is not marked as open.
        if (!m_formContent) {
            item(f->getUniqueID(), m_state);
            return true;
        }
        // A form met again inside itself draws itself: its content has no end.
        if (!m_openForms.insert(n.get()).second) return false;
        hashMatrix(f->getTransform(), m_state);
        hashRect(f->getBounds(true, true), m_state);
        // Besides closing the form, this item holds a shared pointer to it. The form stays alive
        // while its raw address is in m_openForms, so no other node can turn up at that address.
        m_stack.push_back({eFormOut, n});
        pushChildren(f);
        return true;
    }

    bool formInstance(const shared_ptr<IDOMNode>& n) {
        auto* fi = dynamic_cast<const IDOMFormInstance*>(n.get());
        if (!fi) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        tag("FormInstanceIn", m_state);
        hashMatrix(fi->getTransform(), m_state);
        item(fi->getOpacity(), m_state);
        item(fi->getBlendMode(), m_state);
        // Filed before the form so that the mask and the closing tag follow the form's content.
        m_stack.push_back({eInstanceTail, n});
        if (m_deep) {
            shared_ptr<IDOMForm> f = fi->getForm();
            // An instance without a form has no hash in a deep walk. A shallow walk does not ask
            // for the form at all.
            if (!f) return false;
            // The form is hashed without its node flags, unlike a child reached through
            // pushChildren.
            m_stack.push_back({eNode, f, false, eDOMFormNode});
        }
        return true;
    }

    bool m_formContent;
    bool m_deep;
    // Borrowed from the caller and updated as the walk goes on, not just at the end.
    uint64_t* m_state;
    std::vector<Item> m_stack;
    // The forms whose content is being hashed at this moment, not all those seen so far. Each
    // insert is matched by an erase in eFormOut unless the walk fails, and then the whole object
    // is discarded.
    std::unordered_set<const IDOMNode*> m_openForms;
};

// Starts a walk with a fixed recipe and without the root's flags; children below the root still
// add theirs.
template <class T>
bool runRecipe(const shared_ptr<T>& node, int32_t recipe, bool hashFormContent, bool deep, uint64_t* state) {
    if (!node || !state) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return CHashWalk(hashFormContent, deep, state).run(shared_ptr<IDOMNode>(node), false, recipe);
}

}  // namespace

// Picks the recipe by node type and adds the root's flags first. Its hash is therefore built from
// more data than that of hashDOMGroup or the other typed functions, and the two must not be
// compared. The new data is mixed into the value already in state, so the caller has to set a
// start value. After false, the state has been partly changed and should be thrown away.
bool hashDOMNode(const shared_ptr<IDOMNode>& node, bool hashFormContent, bool deep, uint64_t* state) {
    if (!node || !state) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return CHashWalk(hashFormContent, deep, state).run(node, true, -1);
}

bool hashDOMFixedPage(const shared_ptr<IDOMFixedPage>& page, bool hashFormContent, bool deep, uint64_t* state) {
    return runRecipe(page, eDOMFixedPageNode, hashFormContent, deep, state);
}

bool hashDOMGroup(const shared_ptr<IDOMGroup>& group, bool hashFormContent, bool deep, uint64_t* state) {
    return runRecipe(group, eDOMGroupNode, hashFormContent, deep, state);
}

// Also used for the group of a fixed page, with deep off.
bool hashDOMTransparencyGroup(const shared_ptr<IDOMTransparencyGroup>& group, bool hashFormContent, bool deep,
                              uint64_t* state) {
    return runRecipe(group, eDOMTransparencyGroupNode, hashFormContent, deep, state);
}

bool hashDOMForm(const shared_ptr<IDOMForm>& form, bool hashFormContent, bool deep, uint64_t* state) {
    return runRecipe(form, eDOMFormNode, hashFormContent, deep, state);
}

bool hashDOMFormInstance(const shared_ptr<IDOMFormInstance>& instance, bool hashFormContent, bool deep,
                         uint64_t* state) {
    return runRecipe(instance, eDOMFormInstanceNode, hashFormContent, deep, state);
}

// Runs the recipe directly, since a path adds no children and needs no walk. The node's flags are
// not included.
bool hashDOMPathNode(const shared_ptr<IDOMPathNode>& path, uint64_t* state) {
    if (!path || !state) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return pathRecipe(path.get(), state);
}

// Returns false for glyphs without a usable font, while other errors raised in fetching the font
// reach the caller as exceptions.
bool hashDOMGlyphs(const shared_ptr<IDOMGlyphs>& glyphs, uint64_t* state) {
    if (!glyphs || !state) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return glyphsRecipe(glyphs.get(), state);
}

}  // namespace KPL
