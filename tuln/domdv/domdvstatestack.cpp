// The graphics-state family of state-stack entries: a graphics-state entry
// dissolves into its parent when it ends; a clip entry leaves a group that
// carries the clip, or moves the clip onto the one node it holds.
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvsaved.h"
#include "graphics.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
// Collects painted nodes in a DOM group per entry, marked with the serial and nesting level of its
// graphics state. create binds an entry through initCommon, painting fills what getContainer
// returns, and finishInto hands the result to the parent and lets go of the container, after which
// getContainer raises an error. A clip entry also holds a counted reference to its shape and, when
// the clip is made of glyphs, a char-path group around the container. makeCopy gives a second
// entry of the same serial and level with a container of its own.
const char* const kPlace = "tuln\\domdv\\domdvstatestack";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// Moves every child of the container, in order, to the end of the parent.
void moveChildren(const shared_ptr<IDOMNode>& container, const shared_ptr<IDOMNode>& parent) {
    while (shared_ptr<IDOMNode> child = container->extractChild(nullptr)) parent->appendChild(child);
}

}  // namespace

// Asks through the virtual getContainer, so an entry whose container is gone raises an error
// instead of counting as empty.
bool IDomDvState::isEmpty() { return !getContainer()->hasChildren(); }

// --- The common part -----------------------------------------------------------------------

template <class Base>
void CDomDvGStateCommon<Base>::initCommon(CDomDvInstance* builder, const GsState* gs) {
    if (!builder || !gs) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const shared_ptr<CDomDevice>& device = builder->getDevice();
    m_ctx = device->getContext();
    m_root = device->getRootObject();
    const int32_t serial = gs->serial, level = int32_t(gs->nesting);
    // Negative values are refused because the getters treat them as an entry that was never bound.
    if (serial < 0 || level < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The group must keep an identity transform: pushClipIntoNode raises an error on any other.
    m_container = IDOMGroup::create(m_root.get(), DomDvMatrix(), nullptr);
    m_serial = serial;
    m_level = level;
}

template <class Base>
shared_ptr<IDOMNode> CDomDvGStateCommon<Base>::getContainer() {
    if (!m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_container;
}

template <class Base>
int32_t CDomDvGStateCommon<Base>::getGStateId() const {
    if (m_serial < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_serial;
}

template <class Base>
int32_t CDomDvGStateCommon<Base>::getGStateLevel() const {
    if (m_level < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_level;
}

// Changes the serial only; the nesting level stays as initCommon or makeCopy set it.
template <class Base>
void CDomDvGStateCommon<Base>::setGStateId(int32_t id) {
    if (id < 0) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_serial = id;
}

// The template's bodies are in this source file, so other sources can link only to the instances
// named here. A further base interface needs its own line.
template class CDomDvGStateCommon<IDomDvGState>;
template class CDomDvGStateCommon<IDomDvClipState>;

// --- Graphics-state entry ------------------------------------------------------------------

shared_ptr<CDomDvGState> CDomDvGState::create(CDomDvInstance* builder, const GsState* gs) {
    shared_ptr<CDomDvGState> e = makeObject<CDomDvGState>();
    e->initCommon(builder, gs);
    return e;
}

void CDomDvGState::finishInto(const shared_ptr<IDOMNode>& parent) {
    if (!parent) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    moveChildren(m_container, parent);
    // Marks the entry as finished: a second finishInto raises an error instead of handing over
    // nothing.
    m_container.reset();
}

// The copy starts with an empty group, and the nodes painted so far stay with the original.
// endText relies on this: it copies an entry, pops the original, which still delivers its nodes,
// and pushes the copy later.
shared_ptr<IDomDvGState> CDomDvGState::makeCopy() const {
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<CDomDvGState> e = makeObject<CDomDvGState>();
    e->m_ctx = m_ctx;
    e->m_root = m_root;
    e->m_container = IDOMGroup::create(m_root.get(), DomDvMatrix(), nullptr);
    e->m_serial = m_serial;
    e->m_level = m_level;
    return e;
}

// --- Clip entry ------------------------------------------------------------------------------

CDomDvClipState::~CDomDvClipState() {
    // Gives back the one reference taken by create or makeCopy. The shape is still null when
    // either failed before retaining it.
    if (m_shape && m_ctx) shapeReleaseRef(m_ctx, m_shape);
}

shared_ptr<CDomDvClipState> CDomDvClipState::create(CDomDvInstance* builder, const GsState* gs,
                                                    const shared_ptr<CPath>& path, ShapeObj* shape) {
    if (!builder || !gs || !path || !shape) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const GsState* real = domdvRealGState(gs);
    if (!real) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<CDomDvClipState> e = makeObject<CDomDvClipState>();
    e->initCommon(builder, real);
    const VmValue kept = shapeRetain(e->m_ctx, shape);
    if (!vmIsHeap(kept)) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    // Stored only after the check, so the destructor never releases a reference that was not
    // obtained.
    e->m_shape = shapeOf(kept);
    // Without glyphs the container carries the clip itself, which is where pushClipIntoNode later
    // looks for it.
    if (!path->hasGlyphNodes()) {
        e->m_container->setClip(path->getGeometry());
        return e;
    }
    // A clip made of glyph outlines: a char-path group that clips the
    // container by them and holds their glyph runs.
    IKPLClassFactory* f = e->m_root.get();
    IDOMCharPathGroup::Data data;
    data.clip = path->getGeometry();
    data.charPathType = 1;
    // The container gets no clip of its own here. It stays the place to paint into, and the
    // char-path group around it does the clipping.
    data.clippedContent = e->m_container;
    e->m_charPathGroup = createInstance<IDOMCharPathGroup>(f, DOMClassID::CDOMCharPathGroup);
    if (!e->m_charPathGroup || !e->m_charPathGroup->init(data)) fail(KPL_ERR_UNDEFINED, __LINE__);
    for (const shared_ptr<IDOMGlyphs>& g : path->getGlyphNodes()) {
        // Clones are appended, so the path keeps its own glyph nodes.
        shared_ptr<IDOMGlyphs> c = objectCast<IDOMGlyphs>(g->cloneNode(f));
        if (!c) fail(KPL_ERR_UNDEFINED, __LINE__);
        e->m_charPathGroup->appendChild(c);
    }
    return e;
}

// The pointer is lent without a new count: a caller that keeps it beyond the entry's life must
// retain it.
ShapeObj* CDomDvClipState::getClipShape() const {
    if (!m_shape) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_shape;
}

shared_ptr<IDomDvGState> CDomDvClipState::makeCopy() const {
    if (!m_root || !m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<CDomDvClipState> e = makeObject<CDomDvClipState>();
    e->m_ctx = m_ctx;
    e->m_root = m_root;
    e->m_serial = m_serial;
    e->m_level = m_level;
    e->m_container = objectCast<IDOMGroup>(m_container->cloneNode(m_root.get()));
    if (!e->m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The copy takes its own reference, since both destructors release one.
    const VmValue kept = shapeRetain(m_ctx, m_shape);
    if (!vmIsHeap(kept)) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    e->m_shape = shapeOf(kept);
    if (m_charPathGroup) {
        e->m_charPathGroup = objectCast<IDOMCharPathGroup>(m_charPathGroup->cloneDeep(m_root.get()));
        if (!e->m_charPathGroup) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The cloned char-path group must point at the copy's container; otherwise what is painted
        // into the copy would not be the content this group clips.
        e->m_charPathGroup->setClippedContent(e->m_container);
    }
    return e;
}

void CDomDvClipState::finishInto(const shared_ptr<IDOMNode>& parent) {
    if (!parent) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_container || !m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Nothing painted means nothing to clip, so no node is added. The container is kept and the
    // entry can still be copied.
    if (!m_container->hasChildren()) return;
    // The char-path group already holds the container as its clipped content, so appending it
    // brings the painted nodes along.
    if (m_charPathGroup) {
        parent->appendChild(m_charPathGroup);
    } else {
        shared_ptr<IDOMNode> only = m_container->getFirstChild();
        bool placed = false;
        // Only a lone child can take over the clip; two or more need the group to share it.
        if (!only->getNextSibling()) {
            // The attempt is made on a clone, so that when it is refused the container still holds
            // its child untouched and is appended whole.
            shared_ptr<IDOMNode> clone = only->cloneNode(m_root.get());
            if (clone && pushClipIntoNode(clone)) {
                parent->appendChild(clone);
                placed = true;
            }
        }
        if (!placed) parent->appendChild(m_container);
    }
    m_container.reset();
    m_charPathGroup.reset();
}

// False means that the clip must stay on the group. Missing clips or a moved container are errors
// instead, as create never leaves a container so on this route.
bool CDomDvClipState::pushClipIntoNode(const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) fail(KPL_ERR_UNDEFINED, __LINE__);
    auto* glyphs = dynamic_cast<IDOMGlyphs*>(node.get());
    auto* path = dynamic_cast<IDOMPathNode*>(node.get());
    if (!glyphs && !path) return false;
    // A node with a clip of its own is refused, because setting this one would replace it.
    if (glyphs ? bool(glyphs->getClip()) : bool(path->getClip())) return false;
    if (!m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMPathGeometry> clip = m_container->getClip();
    if (!clip) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_container->getTransform().isIdentity()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Holds the node's own transform until invert below. For a node scaled by 2 and moved by (10,
    // 0), a clip point at (30, 0) in the container becomes (10, 0) in the node, and the node's
    // transform takes it back to 2 * 10 + 10 = 30.
    DomDvMatrix inverse = glyphs ? glyphs->getTransform() : path->getTransform();
    // The geometry is cloned because its transform changes below, while the container's clip must
    // stay as it is.
    shared_ptr<IDOMPathGeometry> g = cloneAs<IDOMPathGeometry>(clip, m_root.get());
    // A transform that cannot be inverted has no node-space form of the clip, so the group keeps
    // it.
    if (!inverse.invert()) return false;
    // The clip is defined in the container's space; the node's clip in its own.
    g->setTransform(DomDvMatrix::product(g->getTransform(), inverse));
    if (glyphs)
        glyphs->setClip(g);
    else
        path->setClip(g);
    return true;
}

}  // namespace TulnOrvo
