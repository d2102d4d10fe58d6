// Item geometries: the device-space clip chains of render items, their shapes
// and hashes, and brushes hashed relative to a fragment's origin.
#include <cmath>
#include <vector>

#include "domfont.h"
#include "domhashing.h"
#include "kplerror.h"
#include "kplhash.h"
#include "rendererpriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Builds the clip geometries of render items as chains: each link keeps its own mark in device
// space, a shape already cut by the links below it, and a hash of the mark alone. The creators
// share one course: copy the mark, transform it, take its shape, cut that by the base, strip the
// paint and hash last. Because the hash leaves the base out, chains can be merged by comparing
// hashes, and a link found twice enters once. Brushes are hashed apart, with their offsets taken
// from a given origin, so that equal content at different places can hash alike.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kRendererPrivPlace, line); }
[[noreturn]] void failText(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kRendererPrivPlace, line, text);
}

constexpr const char* kNoShape = "Internal Error: Item geometry has no shape";

// Clones an object and casts the clone to the wanted interface. A null object, a failed clone or a
// wrong type throws, so callers use the result without a check.
template <class T, class U>
shared_ptr<T> copyOf(const shared_ptr<U>& object, IKPLClassFactory* factory) {
    shared_ptr<IKPLObject> copy;
    if (!object || !object->clone(copy, factory) || !copy) throwKPLError(KPL_ERR_UNDEFINED, kRendererPrivPlace, __LINE__);
    shared_ptr<T> result = objectCast<T>(std::move(copy));
    if (!result) throwKPLError(KPL_ERR_UNDEFINED, kRendererPrivPlace, __LINE__);
    return result;
}

// Clip, mask, opacity and blend mode that the copies of marks never keep.
template <class N>
void dropTransparency(N& node) {
    // With these reset, two marks that differ only in transparency give the same copy, and the
    // clip is left to the chain of bases.
    node.setClip(nullptr);
    node.setOpacityMask(nullptr);
    node.setOpacity(1.0f);
    node.setBlendMode(1);
}

// A stroked path node as the item keeps it: in device space, without fill.
shared_ptr<IDOMPathNode> strokeCopy(const shared_ptr<IDOMPathNode>& path, IKPLClassFactory* factory,
                                    const CTransformMatrix<double>& matrix) {
    // The stroke stays on the copy, because the shape is still to be taken from it; the creators
    // clear it afterwards.
    shared_ptr<IDOMPathNode> copy = copyOf<IDOMPathNode>(path, factory);
    dropTransparency(*copy);
    copy->setRenderingIntent(-1);
    clearPathOverprint(copy);
    copy->setFill(nullptr);
    // The matrix is combined into the copy's own transform, so later steps can treat the node as
    // being in device space.
    copy->setTransform(CTransformMatrix<double>::product(copy->getTransform(), matrix));
    return copy;
}

// A glyph run as the item keeps it; its fill stays for its outline.
shared_ptr<IDOMGlyphs> runCopy(const shared_ptr<IDOMGlyphs>& run, IKPLClassFactory* factory,
                               const CTransformMatrix<double>& matrix, bool keepIntent) {
    shared_ptr<IDOMGlyphs> copy = copyOf<IDOMGlyphs>(run, factory);
    dropTransparency(*copy);
    // A copy of a run need not carry the run's properties: the intent is set
    // from the run itself.
    copy->setRenderingIntent(keepIntent ? run->getRenderingIntent() : -1);
    clearGlyphsOverprint(copy);
    copy->setTransform(CTransformMatrix<double>::product(copy->getTransform(), matrix));
    return copy;
}

// Measures with an identity matrix, as the run's transform already leads to device space; passing
// the matrix again would apply it twice. The run needs a fill at this point.
shared_ptr<IDOMShape> outlineShape(const shared_ptr<IDOMGlyphs>& run, IKPLClassFactory* factory, float resolution) {
    shared_ptr<IDOMPathNode> outline = run->toPathNode();
    if (!outline) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMShape> shape;
    outline->getShape(shape, CTransformMatrix<double>(), resolution, factory);
    if (!shape) fail(KPL_ERR_UNDEFINED, __LINE__);
    return shape;
}

shared_ptr<IDOMShape> pathShape(const shared_ptr<IDOMPathNode>& path, IKPLClassFactory* factory, float resolution) {
    shared_ptr<IDOMShape> shape;
    path->getShape(shape, CTransformMatrix<double>(), resolution, factory);
    if (!shape) fail(KPL_ERR_UNDEFINED, __LINE__);
    return shape;
}

// The glyph children of a char-path group, each refused (16) unless a run.
template <class F>
void forEachRun(const shared_ptr<IDOMCharPathGroup>& group, F each) {
    // The next sibling is read after the callback returns, so the callback must not unlink the
    // child. Runs come in sibling order, which is also the order in which they are hashed.
    for (shared_ptr<IDOMNode> child = group->getFirstChild(); child; child = child->getNextSibling()) {
        shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(child);
        if (!run) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        each(run);
    }
}

void checkCharPathGroup(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IDOMCharPathGroup>& group, int32_t type,
                        const shared_ptr<CItemGeometry>& base) {
    // An empty group is refused here, and the clip creator relies on that: its shape comes from
    // the first run, and without one there would be nothing to cut by the base.
    if (!root || !group || group->getCharPathType() != type || !group->getFirstChild() || !base)
        fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
}

}  // namespace

void clearGlyphsOverprint(const shared_ptr<IDOMGlyphs>& glyphs) {
    if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    glyphs->setOverprint(false);
}

void clearPathOverprint(const shared_ptr<IDOMPathNode>& path) {
    if (!path) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    path->setFillOverprint(false);
    path->setStrokeOverprint(false);
}

// The root is let go last, as it is the class factory that the other members were made with.
CItemGeometry::~CItemGeometry() {
    m_glyphRuns.clear();
    m_strokePath.reset();
    m_pathGeometry.reset();
    m_shape.reset();
    m_base.reset();
    m_root.reset();
}

// The root object doubles as the class factory. The pointer is not counted and holds as long as
// this geometry keeps its root.
IKPLClassFactory* CItemGeometry::factory() const { return m_root.get(); }

namespace {
class CItemGeometryObject : public CItemGeometry {};
}  // namespace

// Gives a bare link without shape or hash. Each creator has to supply the shape and call finish
// before handing it out; clone copies both from its source instead.
shared_ptr<CItemGeometry> CItemGeometry::make(const shared_ptr<ITulnOrvo>& root, int32_t kind,
                                              const shared_ptr<CItemGeometry>& base) {
    shared_ptr<CItemGeometry> g = makeObject<CItemGeometryObject>();
    g->m_root = root;
    g->m_base = base;
    g->m_kind = kind;
    return g;
}

// Changes the shape in place, so it must belong to this geometry alone, and there must be a base.
// The base's shape is already cut by its own bases, so one step covers the whole chain: with a
// base from 0 to 100 and a mark from 50 to 150, 50 to 100 is left.
void CItemGeometry::cutByBase() { m_shape->intersect(m_base->getShape()); }

// Fonts first: preparing them may give a run another font, and the hash has to be taken of the
// runs as they will be kept.
void CItemGeometry::finish(bool fonts) {
    if (fonts) prepareFonts();
    computeHash();
}

// Makes the bottom of a chain, the one kind of geometry created without a base. A width or height
// of zero is accepted, a negative one is not.
void CItemGeometry::createForRect(shared_ptr<CItemGeometry>& out, const shared_ptr<ITulnOrvo>& root, int32_t x,
                                  int32_t y, int32_t width, int32_t height, float shapeResolution) {
    if (!root || width < 0 || height < 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CItemGeometry> g = make(root, eRectangle, nullptr);
    g->m_rectangle = RectTmpl<double>(x, y, width, height);
    g->m_shape = IDOMShape::createFromRect(g->factory(), shapeResolution, g->m_rectangle);
    g->finish(false);
    // Written last, here and in the other creators, so a failure on the way leaves the caller's
    // variable as it was.
    out = std::move(g);
}

void CItemGeometry::createForPathGeometry(shared_ptr<CItemGeometry>& out, const shared_ptr<ITulnOrvo>& root,
                                          const shared_ptr<IDOMPathGeometry>& geometry,
                                          const shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                          float shapeResolution) {
    if (!root || !geometry || !base) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CItemGeometry> g = make(root, ePathGeometry, base);
    // The copy is transformed, not the caller's geometry, which may be in use elsewhere.
    g->m_pathGeometry = copyOf<IDOMPathGeometry>(geometry, g->factory());
    g->m_pathGeometry->setTransform(CMatrix::product(g->m_pathGeometry->getTransform(), matrix));
    g->m_pathGeometry->getShape(g->m_shape, g->factory(), CMatrix(), shapeResolution);
    if (!g->m_shape) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Only now, with the shape known to exist, as the cut does not check for it.
    g->cutByBase();
    g->finish(false);
    out = std::move(g);
}

void CItemGeometry::createForStroke(shared_ptr<CItemGeometry>& out, const shared_ptr<ITulnOrvo>& root,
                                    const shared_ptr<IDOMPathNode>& path, const shared_ptr<CItemGeometry>& base,
                                    const CMatrix& matrix, float shapeResolution) {
    if (!root || !path || !base) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CItemGeometry> g = make(root, eStroke, base);
    g->m_strokePath = strokeCopy(path, g->factory(), matrix);
    // The stroke has to be present while the shape is taken.
    g->m_shape = pathShape(g->m_strokePath, g->factory(), shapeResolution);
    g->cutByBase();
    // Gone before the hash is computed, so two paths that differ only in the stroke brush count as
    // the same geometry.
    g->m_strokePath->setStroke(nullptr);
    g->finish(false);
    out = std::move(g);
}

void CItemGeometry::createForGlyphs(shared_ptr<CItemGeometry>& out, const shared_ptr<ITulnOrvo>& root,
                                    const shared_ptr<IDOMGlyphs>& glyphs, const shared_ptr<CItemGeometry>& base,
                                    const CMatrix& matrix, float shapeResolution, bool fonts) {
    if (!root || !glyphs || !base) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CItemGeometry> g = make(root, eGlyphRuns, base);
    shared_ptr<IDOMGlyphs> run = runCopy(glyphs, g->factory(), matrix, false);
    g->m_glyphRuns.push_back(run);
    // Taken while the run still has its fill. The run is already in the list, but both pointers
    // name one object, so clearing the fill below also clears it there.
    g->m_shape = outlineShape(run, g->factory(), shapeResolution);
    g->cutByBase();
    run->setFill(nullptr);
    g->finish(fonts);
    out = std::move(g);
}

void CItemGeometry::createForCharPathClip(shared_ptr<CItemGeometry>& out, const shared_ptr<ITulnOrvo>& root,
                                          const shared_ptr<IDOMCharPathGroup>& group,
                                          const shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                          float shapeResolution, bool fonts) {
    checkCharPathGroup(root, group, 1, base);
    shared_ptr<CItemGeometry> g = make(root, eGlyphRuns, base);
    // The children are placed relative to the group, so the group's transform is combined with the
    // matrix before it reaches the runs.
    const CMatrix runToDevice = CMatrix::product(group->getTransform(), matrix);
    // One brush serves all the runs: it is there only while an outline is measured.
    shared_ptr<IDOMBrush> outlineFill = IDOMNullBrush::create(g->factory());
    forEachRun(group, [&](const shared_ptr<IDOMGlyphs>& child) {
        shared_ptr<IDOMGlyphs> run = runCopy(child, g->factory(), runToDevice, false);
        run->setInCharPathGroup(false);
        g->m_glyphRuns.push_back(run);
        // The outline needs a fill to cover anything; the run keeps none.
        run->setFill(outlineFill);
        shared_ptr<IDOMShape> shape = outlineShape(run, g->factory(), shapeResolution);
        run->setFill(nullptr);
        // The first run's shape becomes the geometry's own and the later ones are united into it,
        // so the clip is the area covered by any of the runs.
        if (!g->m_shape)
            g->m_shape = shape;
        else
            g->m_shape->unite(shape);
    });
    // Once, after the union: the base limits the text as a whole.
    g->cutByBase();
    g->finish(fonts);
    out = std::move(g);
}

void CItemGeometry::createForCharPathStroke(shared_ptr<CItemGeometry>& out, const shared_ptr<ITulnOrvo>& root,
                                            const shared_ptr<IDOMCharPathGroup>& group,
                                            const shared_ptr<CItemGeometry>& base, const CMatrix& matrix,
                                            float shapeResolution, bool fonts) {
    checkCharPathGroup(root, group, 0, base);
    shared_ptr<CItemGeometry> g = make(root, eStrokedCharPath, base);
    // The group's stroke must be a single path node, since the shape is taken from it alone.
    shared_ptr<IDOMPathNode> stroke = objectCast<IDOMPathNode>(group->getStrokePaths());
    if (!stroke) fail(KPL_ERR_UNDEFINED, __LINE__);
    g->m_strokePath = strokeCopy(stroke, g->factory(), matrix);
    // The runs add nothing to the shape. They are kept beside the stroke with their own rendering
    // intents and take part in the hash.
    forEachRun(group, [&](const shared_ptr<IDOMGlyphs>& child) {
        shared_ptr<IDOMGlyphs> run = runCopy(child, g->factory(), matrix, true);
        run->setFill(nullptr);
        run->setInCharPathGroup(false);
        g->m_glyphRuns.push_back(run);
    });
    g->m_shape = pathShape(g->m_strokePath, g->factory(), shapeResolution);
    g->cutByBase();
    // As with a plain stroke, the brush goes after the shape has been taken and before the hash.
    g->m_strokePath->setStroke(nullptr);
    g->finish(fonts);
    out = std::move(g);
}

// A shallow copy without a base: shape, path and runs are still shared with the original. Whoever
// changes the shape has to replace it by a copy first. The hash stays right because it never
// covers the base.
shared_ptr<CItemGeometry> CItemGeometry::clone() const {
    shared_ptr<CItemGeometry> c = make(m_root, m_kind, nullptr);
    c->m_shape = m_shape;
    c->m_rectangle = m_rectangle;
    c->m_pathGeometry = m_pathGeometry;
    c->m_strokePath = m_strokePath;
    c->m_glyphRuns = m_glyphRuns;
    c->m_hash = m_hash;
    return c;
}

bool CItemGeometry::chainContains(const shared_ptr<CItemGeometry>& chain, const shared_ptr<CItemGeometry>& geometry) {
    if (!geometry) fail(KPL_ERR_BAD_ARGUMENTS, 594);
    // Links are compared by hash, not by address, so an equal geometry built separately is found
    // too.
    for (const CItemGeometry* link = chain.get(); link; link = link->m_base.get())
        if (link->m_hash == geometry->m_hash) return true;
    return false;
}

// Merges a geometry and all its bases into a chain, leaving out the links that the chain already
// has. The chain variable ends up at the new top.
void CItemGeometry::accumulate(const shared_ptr<CItemGeometry>& geometry, shared_ptr<CItemGeometry>& chain) {
    if (!geometry) fail(KPL_ERR_BAD_ARGUMENTS, 777);
    if (!chain) {
        // An empty chain takes over the geometry with its bases as they are, without copying.
        chain = geometry;
        return;
    }
    // Bottom first, without recursion: clips enter before what they clip.
    std::vector<const shared_ptr<CItemGeometry>*> links;
    // Collects pointers to the links from the top down; the loop below runs through them
    // backwards. For C on B on A, the list is C, B, A and the links enter as A, B, C.
    for (const shared_ptr<CItemGeometry>* link = &geometry; *link; link = &(*link)->m_base) links.push_back(link);
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        const shared_ptr<CItemGeometry>& g = **it;
        // If the chain already holds A and B, only C is added, on top of what is there.
        if (chainContains(chain, g)) continue;
        shared_ptr<CItemGeometry> c = g->clone();
        // The clone still shares its shape with the original, and cutting it directly would change
        // a geometry that other items may use.
        c->m_shape = copyOf<IDOMShape>(g->getShape(), g->factory());
        // The chain may hold clips that this link was never cut by. Clips from its own bases do no
        // harm when applied twice.
        c->m_shape->intersect(chain->getShape());
        c->m_base = chain;
        // The next link is then cut by this one and sits on top of it.
        chain = c;
    }
}

const shared_ptr<IDOMShape>& CItemGeometry::getShape() const {
    // A missing shape is an internal error and throws, so callers may use the result directly. An
    // empty shape is a valid result.
    if (!m_shape) failText(438, kNoShape);
    return m_shape;
}

bool CItemGeometry::isEmpty() const { return getShape()->isEmpty(); }

RectTmpl<double> CItemGeometry::getBounds() const {
    const shared_ptr<IDOMShape>& shape = getShape();
    const double r = double(shape->getResolution());
    if (!(r > 0.0)) failText(__LINE__, "Internal Error: Item geometry shape has zero resolution");
    const RectTmpl<double> b = shape->getBounds();
    // Turns shape units into 96 per inch. At a resolution of 192 the factor is 0.5, so an edge at
    // 300 comes out at 150. The check above keeps the division from meeting zero.
    const double s = 96.0 / r;
    return RectTmpl<double>(b.x * s, b.y * s, b.width * s, b.height * s);
}

// Tells whether exactly one link of the chain is something other than a rectangle. A stroke on a
// page rectangle gives true, a stroke on a path on a rectangle gives false.
bool CItemGeometry::isSingleGeometry() const {
    const CItemGeometry* link = this;
    while (link->m_kind == eRectangle) {
        // A chain of rectangles alone has no geometry to ask about and is an error, not a false.
        if (!link->m_base) failText(__LINE__, "Internal Error: Checking for single geometry on a page");
        link = link->m_base.get();
    }
    // From the first other link downwards, further rectangles are passed over and a second link of
    // another kind ends the search.
    for (link = link->m_base.get(); link; link = link->m_base.get())
        if (link->m_kind != eRectangle) return false;
    return true;
}

void CItemGeometry::prepareFonts() {
    for (uint32_t i = 0; i < m_glyphRuns.size(); ++i) {
        const shared_ptr<IDOMGlyphs>& run = m_glyphRuns[i];
        shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(run->getFont());
        // A run whose font is of another kind or already marked keeps it, so preparing a run twice
        // makes no second copy.
        if (!font || font->getPermissionMark()) continue;
        if (font->isEmbeddingRestricted(uint32_t(run->getFontIndex()))) continue;
        // The mark goes on a copy, as the original font may be shared with runs outside this
        // geometry.
        shared_ptr<IDOMFontOpenType> copy = copyOf<IDOMFontOpenType>(font, factory());
        copy->setPermissionMark(true);
        run->setFont(copy);
    }
}

// Covers the kind and the mark itself, never the base or the shape, so the same clip has the same
// hash wherever it stands in a chain.
void CItemGeometry::computeHash() {
    uint64_t h = 0;
    // The kind goes in first, which sets a stroke apart from a stroked char path that starts with
    // the same path.
    hashValue64(m_kind, &h);
    auto addNode = [&h](const shared_ptr<IDOMNode>& node, const char* text) {
        if (!hashDOMNode(node, false, true, &h)) failText(__LINE__, text);
    };
    constexpr const char* kGlyphsText = "Internal Error: Unable to hash glyphs geometry";
    constexpr const char* kStrokeText = "Internal Error: Unable to hash stroke";
    switch (m_kind) {
        case eRectangle:
            hashValue64(m_rectangle.x, &h);
            hashValue64(m_rectangle.y, &h);
            hashValue64(m_rectangle.width, &h);
            hashValue64(m_rectangle.height, &h);
            break;
        case ePathGeometry: {
            if (!m_pathGeometry) failText(__LINE__, "Internal Error: Missing geometry in a geometry item.");
            auto* hashable = dynamic_cast<IDOMHashable*>(m_pathGeometry.get());
            uint64_t g = 0;
            // The geometry gives a hash of its own, which is then mixed in. One that cannot be
            // hashed is an error, because chains are compared by hash alone.
            if (!hashable || !hashable->computeHash(g)) failText(__LINE__, "Internal Error: Unable to hash geometry");
            hashValue64(g, &h);
            break;
        }
        case eStroke:
            addNode(m_strokePath, kStrokeText);
            break;
        case eGlyphRuns:
            // The order of the runs counts: the same runs in another order are hashed as a
            // different sequence.
            for (uint32_t i = 0; i < m_glyphRuns.size(); ++i) addNode(m_glyphRuns[i], kGlyphsText);
            break;
        case eStrokedCharPath:
            addNode(m_strokePath, kStrokeText);
            for (uint32_t i = 0; i < m_glyphRuns.size(); ++i) addNode(m_glyphRuns[i], kGlyphsText);
            break;
        default:
            failText(__LINE__, "Internal Error: Item Geometry state invalid");
    }
    // Stored only after every part has been hashed; a failure above throws before this.
    m_hash = h;
}

namespace {

// The offset relative to the origin, to 0.001, halves away from zero.
CDOMBrushMatrix atOrigin(CDOMBrushMatrix m, double originX, double originY) {
    // The rounding absorbs small differences left by subtracting large offsets. With dx 250.1234
    // and origin 250, the difference 0.1234 becomes 123.4, then 123, then 0.123; dx 350.1234 with
    // origin 350 gives the same.
    m.dx = std::round((m.dx - originX) * 1000.0) / 1000.0;
    m.dy = std::round((m.dy - originY) * 1000.0) / 1000.0;
    return m;
}

}  // namespace

// Adds a brush to a running hash. False means that the brush cannot be hashed, and the caller must
// not take the hash as standing for it.
bool hashBrushAtOrigin(const shared_ptr<ITulnOrvo>& root, const shared_ptr<IDOMBrush>& brush, double originX,
                       double originY, uint64_t& hash) {
    // No brush counts as success and leaves the hash as it was.
    if (!brush) return true;
    shared_ptr<IDOMBrush> hashed = brush;
    if (dynamic_cast<IDOMTransformableBrush*>(brush.get())) {
        IKPLClassFactory* factory = root.get();
        // The offset is changed on a copy, so the brush in use keeps its place.
        shared_ptr<IDOMTransformableBrush> copy = copyOf<IDOMTransformableBrush>(brush, factory);
        copy->setBrushTransform(atOrigin(copy->getBrushTransform(), originX, originY));
        // A masked brush holds a second brush with a transform of its own. Left alone, that offset
        // would still depend on the place on the page, and equal fragments would hash differently.
        if (copy->getBrushType() == eDOMMaskedBrush) {
            shared_ptr<IDOMMaskedBrush> masked = objectCast<IDOMMaskedBrush>(copy);
            shared_ptr<IDOMBrush> sub = masked ? masked->getSubBrush() : nullptr;
            if (dynamic_cast<IDOMTransformableBrush*>(sub.get())) {
                // Copied separately, since the clone of the outer brush may still share its inner
                // one.
                shared_ptr<IDOMTransformableBrush> subCopy = copyOf<IDOMTransformableBrush>(sub, factory);
                subCopy->setBrushTransform(atOrigin(subCopy->getBrushTransform(), originX, originY));
                // The cast gave the same object as the copy, so the brush hashed below now has the
                // moved inner brush.
                masked->setSubBrush(subCopy);
            }
        }
        hashed = copy;
    }
    // The public hash interface is tried first and its result mixed in as one value; the internal
    // one adds to the running hash directly. A brush with neither is reported as not hashable.
    if (auto* hashable = dynamic_cast<IDOMHashable*>(hashed.get())) {
        uint64_t h = 0;
        if (!hashable->computeHash(h)) return false;
        hashValue64(h, &hash);
        return true;
    }
    if (auto* internal = dynamic_cast<IInternalHashable*>(hashed.get())) return internal->addToHash(&hash);
    return false;
}

}  // namespace TulnOrvo
