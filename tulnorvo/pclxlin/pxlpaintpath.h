// Painting a PCL XL path: the DOM path node of PaintPath (fill and stroke,
// the stroke thickness and dashes of the pen width), and the nested clip
// groups every paint goes into, kept while the clip, the CTM and the target
// stay as they were so that consecutive paints share one chain of groups.
#pragma once

#include <cstdint>
#include <vector>

#include "domnode.h"
#include "dompath.h"
#include "pxllinestate.h"
#include "pxlpath.h"
#include "pxlscanlines.h"
#include "pxlstream.h"

namespace TulnOrvo {

// The clip groups built for the last paint.
struct CPxlClipCache {
    bool valid = false;
    uint32_t version = 0;
    KPL::shared_ptr<KPL::IDOMNode> target;
    KPL::shared_ptr<KPL::IDOMNode> lastChild;
    KPL::shared_ptr<KPL::IDOMNode> group;
    KPL::CTransformMatrix<double> ctm;
    KPL::CTransformMatrix<double> matrix;
};

// The clip of a graphics state: its clip paths (each with its fill rule and
// exterior flag), the clip mode, and a version raised on every change.
struct CPxlClipState {
    std::vector<CPxlPath> clips;
    int32_t clipMode = 1;
    uint32_t version = 0;
    CPxlClipCache cache;
};

// The node new content goes into under the clips (the target itself without
// any) and the matrix the content is to carry. pageRectangle is the page
// rectangle put in front of exterior clips.
void prepareTarget(KPL::IKPLClassFactory* factory, CPxlStream& stream, const KPL::shared_ptr<KPL::IDOMNode>& target,
                   const KPL::CTransformMatrix<double>& ctm, CPxlClipState& clip, const CPxlPath& pageRectangle,
                   KPL::shared_ptr<KPL::IDOMNode>& node, KPL::CTransformMatrix<double>& matrix);
// Records the target's last child after a paint went in.
void updateLastExecClipInfo(CPxlStream& stream, CPxlClipState& clip);

// The node of a PaintPath of the path with the paints (either may be null),
// placed by prepareTarget; null when there is nothing to paint (no paint, no
// drawing element, no current point or a CTM without inverse).
KPL::shared_ptr<KPL::IDOMPathNode> makePxlPathNode(KPL::IKPLClassFactory* factory, CPxlStream& stream,
                                                   const CPxlPath& path, const KPL::CTransformMatrix<double>& ctm,
                                                   const KPL::shared_ptr<KPL::IDOMBrush>& fill,
                                                   const KPL::shared_ptr<KPL::IDOMBrush>& stroke,
                                                   const CPxlLineState& line, const KPL::shared_ptr<KPL::IDOMNode>& target,
                                                   CPxlClipState& clip, const CPxlPath& pageRectangle,
                                                   KPL::shared_ptr<KPL::IDOMNode>& node);

// The node of BeginScan's runs: each run a line through the middle of its
// row, stroked 1 wide with the brush as it is; placed by prepareTarget. Null
// without runs, without a brush or with an empty extent.
KPL::shared_ptr<KPL::IDOMPathNode> makePxlScanLineNode(KPL::IKPLClassFactory* factory, CPxlStream& stream,
                                                       const std::vector<CScanlineRun>& runs,
                                                       const KPL::RectTmpl<double>& extent,
                                                       const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                       const KPL::CTransformMatrix<double>& ctm,
                                                       const KPL::shared_ptr<KPL::IDOMNode>& target, CPxlClipState& clip,
                                                       const CPxlPath& pageRectangle, KPL::shared_ptr<KPL::IDOMNode>& node);

}  // namespace TulnOrvo
