// Item geometries turned back into DOM nodes (clips, paints and chains of
// them) and the clip tree that puts an item's rendered fragments back, one
// clip node around each run of results that share it.
#include <vector>

#include "domglyphs.h"
#include "domgroup.h"
#include "domstructure.h"
#include "kplerror.h"
#include "pvalue.h"
#include "rendererpriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// The line number comes in as an argument because __LINE__ in here would name this helper for each
// failure. [[noreturn]] lets callers end a path with a call to it and return nothing.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kRendererPrivPlace, line); }
[[noreturn]] void failText(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kRendererPrivPlace, line, text);
}

constexpr const char* kBadState = "Internal Error: Item Geometry state invalid";
constexpr const char* kNoRoot = "Internal Error: Missing orvo instance";
constexpr const char* kNoGlyphs = "Internal Error: Missing glyphs for glyphs-based item";
constexpr const char* kNoStroke = "Internal Error: Missing stroke for stroke-based item";

// A null object takes the same exit as a clone that fails, so callers can use the result without a
// check. Work on the copy leaves the geometry's stored nodes as they were, ready for the next clip
// or paint node made from them.
template <class T, class U>
shared_ptr<T> copyAs(const shared_ptr<U>& object, IKPLClassFactory* factory) {
    shared_ptr<T> copy = object ? cloneAs<T>(object, factory) : nullptr;
    if (!copy) fail(KPL_ERR_UNDEFINED, __LINE__);
    return copy;
}

// Has an identity transform, so whatever is appended keeps its coordinates. Without a clip the
// group is a mere holder.
shared_ptr<IDOMGroup> plainGroup(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& clip = nullptr) {
    shared_ptr<IDOMGroup> g = IDOMGroup::create(factory, CTransformMatrix<double>(), clip);
    if (!g) fail(KPL_ERR_UNDEFINED, __LINE__);
    return g;
}

// Callers pass either an outline clip with type 1 and a content group, or stroke paths with type 0
// and neither clip nor content. The group comes back without glyphs; addSplitGlyphs appends them
// afterwards.
shared_ptr<IDOMCharPathGroup> charPathGroup(IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& clip,
                                            const shared_ptr<IDOMNode>& strokePaths, int32_t type,
                                            const shared_ptr<IDOMNode>& content) {
    IDOMCharPathGroup::Data d;
    d.clip = clip;
    d.strokePaths = strokePaths;
    d.charPathType = type;
    d.clippedContent = content;
    shared_ptr<IDOMCharPathGroup> g = createInstance<IDOMCharPathGroup>(factory, &d);
    if (!g) fail(KPL_ERR_DOM_CREATE, __LINE__);
    return g;
}

PointTmpl<double> mapPoint(const CTransformMatrix<double>& m, const PointTmpl<double>& p) { return m.transform(p); }

}  // namespace

// Gives two nodes: outer is attached to the tree, container is where the clipped content goes.
// They may be the same node, or container may sit inside a brush of outer, so content must be
// appended to container. A rectangle leaves both null, which makeNodeChain takes as "no level
// here".
void CItemGeometry::makeClipNode(shared_ptr<IDOMNode>& outer, shared_ptr<IDOMNode>& container) const {
    container.reset();
    outer.reset();
    switch (m_kind) {
        case eRectangle:
            return;
        case ePathGeometry:
            return makePathClipNode(outer, container);
        case eStroke:
            return makeStrokeClipNode(outer, container);
        case eGlyphRuns:
            return makeGlyphsClipNode(outer, container);
        case eStrokedCharPath:
            return makeCharPathStrokeClipNode(outer, container);
        default:
            failText(__LINE__, kBadState);
    }
}

// With wholeChain the result also carries the clips of the base links; without it only this link
// is painted and the caller must have put the other clips around it. A rectangle has no node of
// its own, so out can be null without an error.
void CItemGeometry::makePaintNode(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMBrush>& brush,
                                  bool wholeChain) const {
    out.reset();
    // Compares against the first and last valid kinds, so it depends on their order in the
    // enumeration. It has to come first, since the switch below lets a kind it doesn't list pass
    // in silence.
    if (m_kind < eRectangle || m_kind > eStrokedCharPath) failText(__LINE__, kBadState);
    if (wholeChain) {
        shared_ptr<IDOMNode> container;
        makeNodeChain(out, container, brush);
        return;
    }
    switch (m_kind) {
        case ePathGeometry:
            out = makePathPaintNode(brush);
            break;
        case eStroke:
            out = makeStrokePaintNode(brush);
            break;
        case eGlyphRuns:
            out = makeGlyphsPaintNode(brush);
            break;
        case eStrokedCharPath:
            out = makeCharPathStrokePaintNode(brush);
            break;
        // Only eRectangle gets here, after the range check above.
        default:
            break;
    }
}

// The brush decides the role: with one the link is painted and is a leaf, so container stays null;
// without one it becomes a clip that can hold more.
void CItemGeometry::makeLinkNode(shared_ptr<IDOMNode>& node, shared_ptr<IDOMNode>& container,
                                 const shared_ptr<IDOMBrush>& brush) const {
    container.reset();
    if (brush)
        makePaintNode(node, brush, false);
    else
        makeClipNode(node, container);
}

// Nests one node per link, the deepest base outermost. Both outputs are read before they are
// written, so callers must pass them empty. For a path on a glyph clip on a rectangle, the
// rectangle gives nothing, the glyph clip becomes outer, and the path is appended to its content
// group.
void CItemGeometry::makeNodeChain(shared_ptr<IDOMNode>& outer, shared_ptr<IDOMNode>& container,
                                  const shared_ptr<IDOMBrush>& brush) const {
    // Bottom first, without recursion: chains are as deep as the clips nest.
    std::vector<const CItemGeometry*> links;
    // This link lands at index 0 and the deepest base at the end, so the loop below runs
    // backwards. Its test reads i before lowering it, which lets the unsigned index reach 0
    // without wrapping.
    for (const CItemGeometry* link = this; link; link = link->m_base.get()) links.push_back(link);
    for (size_t i = links.size(); i-- > 0;) {
        shared_ptr<IDOMNode> node, level;
        // Only index 0, the link the call was made on, gets the brush; the links below it clip.
        links[i]->makeLinkNode(node, level, i == 0 ? brush : nullptr);
        if (!node) continue;
        if (container) {
            container->appendChild(node);
            container = level;
        } else if (outer) {
            // Reached when a lower link gave a node but no container, which leaves nowhere to nest
            // the next one.
            failText(__LINE__, "Internal Error: Innermost and base logic error");
        } else {
            outer = node;
            container = level;
        }
    }
}

// The clip sits on the group itself, so the same group serves as outer node and as container.
void CItemGeometry::makePathClipNode(shared_ptr<IDOMNode>& outer, shared_ptr<IDOMNode>& container) const {
    if (!m_root) failText(__LINE__, kNoRoot);
    if (!m_pathGeometry) failText(__LINE__, "Internal Error: Missing missing geometry for path-based item");
    outer = plainGroup(factory(), copyAs<IDOMPathGeometry>(m_pathGeometry, factory()));
    container = outer;
}

// Makes the stroke act as a clip: it is drawn with a visual brush, and what is later appended to
// content shows only where the stroke falls. The visual handed back is the brush before it is
// fitted to the path's transform, so that a caller can put it on another copy of the stroke.
shared_ptr<IDOMPathNode> CItemGeometry::strokeThroughVisual(shared_ptr<IDOMBrush>& visual,
                                                            shared_ptr<IDOMNode>& content) const {
    if (!m_root) failText(__LINE__, kNoRoot);
    if (!m_strokePath) failText(__LINE__, kNoStroke);
    if (!m_shape) failText(__LINE__, "Internal Error: Missing shape for stroke-based item");
    IKPLClassFactory* f = factory();
    shared_ptr<IDOMPathNode> clone = copyAs<IDOMPathNode>(m_strokePath, f);
    // With a stroke the bounds take in the stroke's width.
    clone->setStroke(IDOMNullBrush::create(f));
    const RectTmpl<double> bounds = clone->getBounds(true, true);
    shared_ptr<IDOMNode> visualRoot = createInstance<IDOMVisualRoot>(f);
    if (!visualRoot) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // The same bounds go in twice, as the area taken from the visual and the area it fills, so the
    // content is neither scaled nor moved.
    visual = IDOMVisualBrush::create(f, visualRoot, bounds, bounds, CDOMBrushMatrix(), 1.0f, 0);
    content = plainGroup(f);
    visualRoot->appendChild(content);
    // The path's own transform acts on its brush as well, so the brush is fetched for that
    // transform and not set as it stands.
    clone->setStroke(visual->getTransformedBrush(f, clone->getTransform()));
    return clone;
}

// The container is the group within the visual brush and no child of outer. Content appended to
// outer would not be clipped by the stroke.
void CItemGeometry::makeStrokeClipNode(shared_ptr<IDOMNode>& outer, shared_ptr<IDOMNode>& container) const {
    shared_ptr<IDOMBrush> visual;
    outer = strokeThroughVisual(visual, container);
}

// The outlines of the runs, merged into one geometry, do the clipping, and the glyph copies are
// added next to it. The content group is handed over when the char path group is created, and is
// kept apart from the glyphs, which become children of the group itself.
void CItemGeometry::makeGlyphsClipNode(shared_ptr<IDOMNode>& outer, shared_ptr<IDOMNode>& container) const {
    if (!m_root) failText(__LINE__, kNoRoot);
    if (m_glyphRuns.empty()) failText(__LINE__, kNoGlyphs);
    shared_ptr<IDOMGroup> content = plainGroup(factory());
    shared_ptr<IDOMCharPathGroup> group = charPathGroup(factory(), getSimplifiedGeometry(), nullptr, 1, content);
    addSplitGlyphs(group);
    outer = group;
    container = content;
}

void CItemGeometry::makeCharPathStrokeClipNode(shared_ptr<IDOMNode>& outer, shared_ptr<IDOMNode>& container) const {
    shared_ptr<IDOMBrush> visual;
    shared_ptr<IDOMNode> content;
    // Called for its two outputs; the path it returns is dropped. The next line needs the visual
    // filled in, and makeStrokePaintNode fits that brush to the transform of its own copy.
    strokeThroughVisual(visual, content);
    shared_ptr<IDOMPathNode> stroke = makeStrokePaintNode(visual);
    shared_ptr<IDOMCharPathGroup> group = charPathGroup(factory(), nullptr, stroke, 0, nullptr);
    addSplitGlyphs(group);
    outer = group;
    container = content;
}

// The node has an identity transform, so the brush goes in unchanged, unlike for strokes and
// glyphs, whose copies keep transforms of their own.
shared_ptr<IDOMNode> CItemGeometry::makePathPaintNode(const shared_ptr<IDOMBrush>& brush) const {
    if (!m_root) failText(__LINE__, kNoRoot);
    if (!m_pathGeometry) failText(__LINE__, "Internal Error: Missing missing geometry for path-based item");
    shared_ptr<IDOMPathNode> node =
        IDOMPathNode::createFilled(factory(), copyAs<IDOMPathGeometry>(m_pathGeometry, factory()), brush,
                                   CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
    if (!node) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Marks the nodes that hold rendered results.
    node->setProperty("Rendered", PValue(true));
    return node;
}

// Only the brush is replaced, so the copy keeps the width and other pen settings of the stored
// stroke. The brush can be an ordinary one or the visual from strokeThroughVisual.
shared_ptr<IDOMPathNode> CItemGeometry::makeStrokePaintNode(const shared_ptr<IDOMBrush>& brush) const {
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) failText(__LINE__, kNoRoot);
    if (!m_strokePath) failText(__LINE__, kNoStroke);
    shared_ptr<IDOMPathNode> clone = copyAs<IDOMPathNode>(m_strokePath, factory());
    clone->setStroke(brush->getTransformedBrush(factory(), clone->getTransform()));
    return clone;
}

shared_ptr<IDOMNode> CItemGeometry::makeGlyphsPaintNode(const shared_ptr<IDOMBrush>& brush) const {
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_root) failText(__LINE__, kNoRoot);
    if (m_glyphRuns.empty()) failText(__LINE__, kNoGlyphs);
    // The brush is fitted anew for each run, since runs may have different transforms and one
    // fitted brush would shift between them.
    auto paintedRun = [&](const shared_ptr<IDOMGlyphs>& run) {
        shared_ptr<IDOMGlyphs> copy = copyAs<IDOMGlyphs>(run, factory());
        copy->setFill(brush->getTransformedBrush(factory(), copy->getTransform()));
        return copy;
    };
    // One run needs no wrapper. Several go into a plain group, in their stored order, because the
    // caller expects a single node.
    if (m_glyphRuns.size() == 1) return paintedRun(m_glyphRuns[0]);
    shared_ptr<IDOMGroup> group = plainGroup(factory());
    for (uint32_t i = 0; i < m_glyphRuns.size(); ++i) group->appendChild(paintedRun(m_glyphRuns[i]));
    return group;
}

// The same group as in makeCharPathStrokeClipNode, with the caller's brush on the stroke in place
// of a visual. A null brush is caught in makeStrokePaintNode.
shared_ptr<IDOMNode> CItemGeometry::makeCharPathStrokePaintNode(const shared_ptr<IDOMBrush>& brush) const {
    if (!m_root) failText(__LINE__, kNoRoot);
    if (!m_strokePath) failText(__LINE__, kNoStroke);
    if (m_glyphRuns.empty()) failText(__LINE__, kNoGlyphs);
    shared_ptr<IDOMPathNode> stroke = makeStrokePaintNode(brush);
    shared_ptr<IDOMCharPathGroup> group = charPathGroup(factory(), nullptr, stroke, 0, nullptr);
    addSplitGlyphs(group);
    return group;
}

// Merges the outlines of all runs into one geometry made of lines and cubic curves. Each point is
// mapped through its transforms on the way in, so runs placed differently share one space and the
// result needs only an identity transform.
shared_ptr<IDOMPathGeometry> CItemGeometry::getSimplifiedGeometry() const {
    if (m_glyphRuns.empty()) failText(__LINE__, kBadState);
    IKPLClassFactory* f = factory();
    shared_ptr<IDOMPathGeometryBuilder> builder = IDOMPathGeometryBuilder::create(f);
    if (!builder) fail(KPL_ERR_DOM_CREATE, __LINE__);
    for (uint32_t r = 0; r < m_glyphRuns.size(); ++r) {
        shared_ptr<IDOMPathNode> outline = m_glyphRuns[r]->toPathNode();
        if (!outline) fail(KPL_ERR_UNDEFINED, __LINE__);
        shared_ptr<IDOMPathGeometry> g = outline->getGeometry();
        // A run without outline geometry adds nothing and is no error.
        if (!g) continue;
        shared_ptr<IDOMPathGeometry> converted;
        // Turns quadratics and arcs into the two segment types handled below; the failure at the
        // end of the segment loop depends on this step.
        g->convertQuadraticsAndArcs(converted, f, true, true);
        if (!converted) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The geometry's own transform comes first, then that of the path node around it.
        const CTransformMatrix<double> m =
            CTransformMatrix<double>::product(converted->getTransform(), outline->getTransform());
        const DOMFigureVector figures = converted->getFigures();
        for (uint32_t i = 0; i < figures.size(); ++i) {
            const shared_ptr<IDOMPathFigure>& figure = figures[i];
            builder->moveTo(mapPoint(m, figure->getStartPoint()), true);
            const DOMSegmentVector& segments = figure->getSegments();
            for (uint32_t s = 0; s < segments.size(); ++s) {
                if (auto line = objectCast<IDOMPolyLineSegment>(segments[s])) {
                    const DOMPointVector& p = line->getPoints();
                    for (uint32_t k = 0; k < p.size(); ++k) builder->lineTo(mapPoint(m, p[k]), true, true);
                } else if (auto bezier = objectCast<IDOMPolyBezierSegment>(segments[s])) {
                    const DOMPointVector& p = bezier->getPoints();
                    // Each cubic takes three points, two controls and an end, and starts where the
                    // last one stopped. Six points give curves at k = 0 and k = 3; seven are
                    // refused before any curve of the segment is added.
                    if (p.size() % 3 != 0) throwKPLError(KPL_ERR_VECTOR_ACCESS, "controller\\ckplvector", __LINE__);
                    for (uint32_t k = 0; k + 2 < p.size(); k += 3)
                        builder->cubicBezierTo(mapPoint(m, p[k]), mapPoint(m, p[k + 1]), mapPoint(m, p[k + 2]), true,
                                               true);
                } else {
                    failText(__LINE__, "Internal Error: Unexpected segment type for a simplified geometry");
                }
            }
            // An open figure stays open; closing it here would add an edge that the outline
            // doesn't have.
            if (figure->isClosed()) builder->closeFigure(true);
        }
    }
    shared_ptr<IDOMPathGeometry> out;
    // With the non-zero rule, outlines that overlap and wind the same way stay filled where they
    // meet; even-odd would punch a hole there.
    builder->createGeometry(out, f, eDOMFillNonZero, false, CTransformMatrix<double>());
    if (!out) fail(KPL_ERR_UNDEFINED, __LINE__);
    return out;
}

// Appends the runs as glyph nodes directly under the target, whichever of the two shapes split()
// returns: a single glyphs node, or a group of them. Splitting and marking are done on copies, so
// the stored runs can be used again.
void CItemGeometry::addSplitGlyphs(const shared_ptr<IDOMCharPathGroup>& target) const {
    if (!target) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (uint32_t r = 0; r < m_glyphRuns.size(); ++r) {
        shared_ptr<IDOMGlyphs> copy = copyAs<IDOMGlyphs>(m_glyphRuns[r], factory());
        shared_ptr<IDOMNode> split = copy->split();
        if (!split) fail(KPL_ERR_UNDEFINED, __LINE__);
        const int32_t type = split->getNodeType();
        if (type == eDOMGlyphsNode) {
            shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(split);
            if (!run) fail(KPL_ERR_UNDEFINED, __LINE__);
            run->setInCharPathGroup(true);
            target->appendChild(split);
        } else if (type == eDOMGroupNode) {
            shared_ptr<IDOMGroup> group = objectCast<IDOMGroup>(split);
            if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
            // The group itself is thrown away below, so a clip on it would be lost without notice.
            if (group->getClip())
                failText(__LINE__, "Internal Error: IDOMGlyphs::split() unexpectedly provided a clip");
            const CTransformMatrix<double> groupTransform = group->getTransform();
            for (shared_ptr<IDOMNode> child = group->getFirstChild(); child;) {
                // Must be read before the child is extracted, as the child then no longer has its
                // place among the siblings.
                shared_ptr<IDOMNode> next = child->getNextSibling();
                shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(child);
                if (child->getNodeType() != eDOMGlyphsNode || !run)
                    failText(__LINE__, "Internal Error: IDOMGlyphs::split() generated unexpected child node type");
                run->setInCharPathGroup(true);
                // The child leaves its group, so the group's transform is folded into its own,
                // applied after it. Without this the glyphs would move.
                run->setTransform(CTransformMatrix<double>::product(run->getTransform(), groupTransform));
                // A node has one parent at a time, so it is detached here before the target takes
                // it.
                group->extractChild(child);
                target->appendChild(child);
                child = next;
            }
        } else {
            failText(__LINE__, "Internal Error: IDOMGlyphs::split() generated unexpected node type");
        }
    }
}

// --- The clip tree ----------------------------------------------------------------

namespace {

// True when the entry has no second clip to share. A path over a rectangle qualifies; a path over
// a glyph clip over a rectangle doesn't. A rectangle is judged by its base, and one without a base
// fails.
bool isSingleEntry(const CItemGeometry& g) {
    if (g.getKind() == CItemGeometry::eRectangle) {
        if (!g.getBase()) failText(__LINE__, "Internal Error: Checking for single geometry on a page");
        return g.getBase()->isSingleGeometry();
    }
    for (const CItemGeometry* link = g.getBase().get(); link; link = link->getBase().get())
        if (link->getKind() != CItemGeometry::eRectangle) return false;
    return true;
}

// The reference is good only as long as the fragment entry keeps its geometry.
const CItemGeometry& entryGeometry(CFragmentResults::const_iterator it) {
    if (!it->second.geometry) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return *it->second.geometry;
}

}  // namespace

// Places the results from first up to end under container, in order. The set applied holds the
// hashes of the clips already around container. Take two entries, A over C and B over C, all
// paths: A covers one entry and C covers two, so C becomes the clip. The recursive call then finds
// only A left for the first entry and only B for the second, and paints them.
void buildClipTree(const CRenderListItem& item, const shared_ptr<IDOMNode>& container, std::set<uint64_t>& applied,
                   CFragmentResults::const_iterator first, CFragmentResults::const_iterator end) {
    if (!container) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (auto e = first; e != end;) {
        const CItemGeometry& g = entryGeometry(e);
        const shared_ptr<IDOMBrush>& brush = e->second.brush;
        if (isSingleEntry(g)) {
            shared_ptr<IDOMNode> outer, inner;
            // Nothing here can be shared with the entries that follow, so the chain is built
            // whole. A null outer means it held only rectangles.
            g.makeNodeChain(outer, inner, brush);
            if (outer) container->appendChild(outer);
            ++e;
            continue;
        }
        KPL::CKPLVector<shared_ptr<CItemGeometry>, 1> candidates;
        uint32_t strokes = 0, charPathStrokes = 0;
        // Steps through pointers to the stored shared pointers, so no reference counts change;
        // this needs getBase() to return a reference. The walk ends at the null base.
        for (const shared_ptr<CItemGeometry>* link = &e->second.geometry; *link; link = &(*link)->getBase()) {
            const shared_ptr<CItemGeometry>& l = *link;
            // Rectangles clip nothing in the tree, and applied clips already surround the
            // container. Leaving them out is what shortens the list with each level of recursion.
            if (l->getKind() == CItemGeometry::eRectangle || applied.count(l->getGeometryHash())) continue;
            if (l->getKind() == CItemGeometry::eStroke) ++strokes;
            if (l->getKind() == CItemGeometry::eStrokedCharPath) ++charPathStrokes;
            candidates.push_back(l);
        }
        // All other clips of this entry are in place, so the last one is filled with the brush. It
        // need not be the top of the chain: clips intersect, so the visible area is the same
        // whichever link is painted.
        if (candidates.size() == 1) {
            shared_ptr<IDOMNode> node;
            candidates[0]->makePaintNode(node, brush, false);
            if (node) container->appendChild(node);
            ++e;
            continue;
        }
        // A stroke clips only through a visual brush: share it only when nothing else is left.
        const int32_t drop = charPathStrokes == 1 ? CItemGeometry::eStrokedCharPath
                             : (charPathStrokes == 0 && strokes == 1) ? CItemGeometry::eStroke
                                                                      : CItemGeometry::eInvalid;
        // A lone stroked char path is held back before a lone stroke; with two or more stroked
        // char paths nothing is. Given a stroke and a path, the path becomes the clip, and one
        // level down the stroke is the only candidate and is painted directly with the brush.
        if (drop != CItemGeometry::eInvalid)
            for (uint32_t i = 0; i < candidates.size(); ++i)
                if (candidates[i]->getKind() == drop) {
                    candidates.erase(i);
                    // Needed because erase shifts the later elements down; there is just one of
                    // this kind to find anyway.
                    break;
                }
        // Holding one back from two or more leaves at least one, so this catches an entry whose
        // links are all rectangles or already applied.
        if (candidates.empty()) throwKPLError(KPL_ERR_VECTOR_ACCESS, "controller\\ckplvector", __LINE__);
        uint32_t best = 0, bestScore = 0;
        // A score is the number of consecutive entries, from e on, whose chains hold the
        // candidate. Counting stops at the first miss, because reaching past it would change the
        // order in which results are painted. Single entries end a run as well, since they are
        // built whole.
        for (uint32_t i = 0; i < candidates.size(); ++i) {
            if (!candidates[i]) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
            uint32_t score = 0;
            for (auto s = e; s != end; ++s) {
                if (isSingleEntry(entryGeometry(s)) || !CItemGeometry::chainContains(s->second.geometry, candidates[i]))
                    break;
                ++score;
            }
            // Strictly greater, so on a tie the candidate nearest the top of the chain wins.
            if (score > bestScore) {
                best = i;
                bestScore = score;
            }
        }
        const shared_ptr<CItemGeometry>& shared = candidates[best];
        shared_ptr<IDOMNode> outer, inner;
        shared->makeClipNode(outer, inner);
        // Rectangles were filtered out above, so each remaining kind must give both nodes.
        if (!outer || !inner) failText(__LINE__, "Internal Error: Null clip generated");
        container->appendChild(outer);
        auto last = e;
        // Progress depends on a score of at least one: the run starts at e, and with a score of
        // zero the outer loop would stay where it is.
        for (uint32_t i = 0; i < bestScore; ++i) ++last;
        const uint64_t hash = shared->getGeometryHash();
        // The hash is in the set only during the recursive call. If it stayed, later entries
        // outside this clip would skip it and come out unclipped.
        applied.insert(hash);
        buildClipTree(item, inner, applied, e, last);
        applied.erase(hash);
        e = last;
    }
}

}  // namespace TulnOrvo
