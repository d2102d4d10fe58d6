// PCL XL path painting and clip groups (see pxlpaintpath.h).
#include "pxlpaintpath.h"

#include "domclassids.h"
#include "domgroup.h"
#include "kplerror.h"

namespace TulnOrvo {

// Places paints under nested clip groups and builds the DOM path nodes for them. The two node
// makers turn a path or scan-line runs into a geometry and then ask prepareTarget for the parent
// node and the matrix, which reuses the last chain of groups while nothing it depends on has
// changed. The caller appends the finished node to that parent and then calls
// updateLastExecClipInfo, since the cache is valid for the next paint only if it knows the
// target's last child. The shared state is the CPxlClipCache inside the clip state.
void prepareTarget(KPL::IKPLClassFactory* factory, CPxlStream& stream, const KPL::shared_ptr<KPL::IDOMNode>& target,
                   const KPL::CTransformMatrix<double>& ctm, CPxlClipState& clip, const CPxlPath& pageRectangle,
                   KPL::shared_ptr<KPL::IDOMNode>& node, KPL::CTransformMatrix<double>& matrix) {
    CPxlClipCache& cache = clip.cache;
    // Comparing the target's last child keeps the paint order: if something else was appended to
    // the target since the last paint, going back into the older group would draw the new content
    // beneath it, so a new chain is built.
    if (cache.valid && cache.version == clip.version && cache.target == target && cache.ctm == ctm && cache.group &&
        target && target->getLastChild() == cache.lastChild) {
        node = cache.group;
        matrix = cache.matrix;
        return;
    }
    node = target;
    matrix = ctm;
    // Goes from the newest clip to the oldest, so the last entry becomes the outermost group and
    // entry 0 the innermost. Nesting makes the clips intersect.
    for (size_t i = clip.clips.size(); i-- > 0;) {
        CPxlPath record = clip.clips[i];
        if (record.exterior) record.prependElements(pageRectangle);
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = record.makeGeometry(ctm);
        if (!geometry) continue;
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(factory, KPL::CTransformMatrix<double>(), nullptr);
        if (!group) stream.raise("PaintPath: Unable to create group object", __LINE__);
        geometry->setFillRule(record.fillRule);
        // The first group made carries the CTM and the ones inside it the identity, because matrix
        // is reset below. With clips A and B, B's group has the CTM, A's group none, and the
        // content gets the identity; without clips the content itself gets the CTM.
        group->setTransform(matrix);
        group->setClip(geometry);
        if (node) node->appendChild(group);
        node = group;
        matrix = KPL::CTransformMatrix<double>();
    }
    cache.valid = true;
    cache.version = clip.version;
    cache.target = target;
    cache.ctm = ctm;
    cache.matrix = matrix;
    // Without clips this is the target itself. lastChild is not set here, as the content is not in
    // yet.
    cache.group = node;
}

void updateLastExecClipInfo(CPxlStream& stream, CPxlClipState& clip) {
    // Needs a prepareTarget call before it, which fills the cache.
    if (!clip.cache.valid || !clip.cache.group) stream.raise("updateLastExecClipInfo: InternalError", __LINE__);
    clip.cache.lastChild = clip.cache.target ? clip.cache.target->getLastChild() : nullptr;
}

KPL::shared_ptr<KPL::IDOMPathNode> makePxlPathNode(KPL::IKPLClassFactory* factory, CPxlStream& stream,
                                                   const CPxlPath& path, const KPL::CTransformMatrix<double>& ctm,
                                                   const KPL::shared_ptr<KPL::IDOMBrush>& fill,
                                                   const KPL::shared_ptr<KPL::IDOMBrush>& stroke,
                                                   const CPxlLineState& line, const KPL::shared_ptr<KPL::IDOMNode>& target,
                                                   CPxlClipState& clip, const CPxlPath& pageRectangle,
                                                   KPL::shared_ptr<KPL::IDOMNode>& node) {
    node.reset();
    // These checks come before prepareTarget, so a paint that draws nothing leaves no empty clip
    // groups in the target.
    if (!fill && !stroke) return nullptr;
    if (path.elements().empty() || path.onlyMoves()) return nullptr;
    if (!target) stream.raise("InternalError: No target node", __LINE__);
    CPxlPath copy = path;
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = copy.makeGeometry(ctm);
    if (!geometry) return nullptr;
    KPL::CTransformMatrix<double> matrix;
    prepareTarget(factory, stream, target, ctm, clip, pageRectangle, node, matrix);
    geometry->setFillRule(path.fillRule);
    KPL::shared_ptr<KPL::IDOMPathNode> result;
    if (stroke) {
        const CPxlStroke s = pxlStrokeOf(line);
        result = KPL::IDOMPathNode::createStroked(factory, geometry, stroke, matrix, nullptr, s.thickness, line.miterLimit,
                                                  line.lineJoin, line.lineCap, line.lineCap, line.lineCap, 1, s.dashOffset,
                                                  s.dashArray, false, 1.0f, KPL::kDOMBlendModeNormal, 0);
        // One node carries both paints: it is created for the stroke and the fill is added to it.
        if (fill) result->setFill(fill);
    } else {
        result = KPL::IDOMPathNode::createFilled(factory, geometry, fill, matrix, nullptr, 1.0f,
                                                 KPL::kDOMBlendModeNormal, 0);
    }
    return result;
}

KPL::shared_ptr<KPL::IDOMPathNode> makePxlScanLineNode(KPL::IKPLClassFactory* factory, CPxlStream& stream,
                                                       const std::vector<CScanlineRun>& runs,
                                                       const KPL::RectTmpl<double>& extent,
                                                       const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                       const KPL::CTransformMatrix<double>& ctm,
                                                       const KPL::shared_ptr<KPL::IDOMNode>& target, CPxlClipState& clip,
                                                       const CPxlPath& pageRectangle, KPL::shared_ptr<KPL::IDOMNode>& node) {
    node.reset();
    if (runs.empty() || !(extent.width > 0 && extent.height > 0) || !brush) return nullptr;
    if (!target) stream.raise("InternalError: No target node", __LINE__);
    KPL::CDOMPointsListPathGeometryData data;
    data.factory = factory;
    data.fillRule = KPL::eDOMFillNonZero;
    auto add = [&](int32_t type, double x, double y) {
        KPL::CDOMPointsListElement e;
        e.type = type;
        e.x = x;
        e.y = y;
        data.elements.push_back(e);
    };
    for (const CScanlineRun& r : runs) {
        // A run at x 10, y 5 of length 4 becomes a line from (10, 5.5) to (14, 5.5); stroked 1
        // wide, it covers the row from y 5 to y 6 exactly.
        add(KPL::eMoveTo, double(r.x), double(r.y) + 0.5);
        add(KPL::eLineTo, double(r.x + r.length), double(r.y) + 0.5);
    }
    add(KPL::eEndPath, 0, 0);
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        KPL::createInstance<KPL::IDOMPathGeometry>(factory, KPL::DOMClassID::CDOMPointsListPathGeometry, &data);
    if (!geometry) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, "tulnorvo\\pclxlin\\pxlpaintpath");
    KPL::CTransformMatrix<double> matrix;
    prepareTarget(factory, stream, target, ctm, clip, pageRectangle, node, matrix);
    return KPL::IDOMPathNode::createStroked(factory, geometry, brush, matrix, nullptr, 1, 10, 0, 0, 0, 0, 1, 0, {}, false,
                                            1.0f, KPL::kDOMBlendModeNormal, 0);
}

}  // namespace TulnOrvo
