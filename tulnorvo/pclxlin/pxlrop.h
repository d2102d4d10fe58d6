// Raster operations and transfer modes of PCL XL marks, recorded on DOM
// nodes: a mark whose ROP3 or transparency a plain DOM mark cannot show is
// wrapped in a group tagged "RopGroup" (the code) holding a "RopSource"
// child (the mark's coverage in black) and a "RopPaint" child (the mark with
// its paint), for the raster-operation flattener and renderer to draw. The
// open-page check is the caller's, which owns the graphics-state stack.
#pragma once

#include <cstdint>
#include <functional>

#include "dombrush.h"
#include "domnode.h"
#include "pxlattributes.h"
#include "pxlstream.h"

namespace TulnOrvo {

struct CPxlRopState {
    uint8_t rop3 = 252;
    bool paintTransparent = false;
    bool sourceTransparent = false;
};

void setPxlRop(CPxlAttributeList& attributes, CPxlStream& stream, CPxlRopState& state);
void setPxlPaintTxMode(CPxlAttributeList& attributes, CPxlStream& stream, CPxlRopState& state);
void setPxlSourceTxMode(CPxlAttributeList& attributes, CPxlStream& stream, CPxlRopState& state);

// A solid brush of gray 0 or RGB 0, 0, 0 (device or standard spaces); error 2
// for a colour without a space.
bool isSolidBlackBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush);

// Each answers the node to append in place of the painted one; error 16 for
// a null node. brush is the graphics state's (null: NullBrush).
KPL::shared_ptr<KPL::IDOMNode> applyPathRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& node,
                                            const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush);
KPL::shared_ptr<KPL::IDOMNode> applyTextRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& glyphs,
                                            const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush);
// paint is the brush as painted at the current CTM (null without a brush).
KPL::shared_ptr<KPL::IDOMNode> applyImageRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& image,
                                             const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                             const KPL::shared_ptr<KPL::IDOMBrush>& paint);
// The same with the painted brush made on demand: only a wrapped image with
// a brush needs it.
KPL::shared_ptr<KPL::IDOMNode> applyImageRop(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMNode>& image,
                                             const CPxlRopState& state, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                             const std::function<KPL::shared_ptr<KPL::IDOMBrush>()>& makePaint);

}  // namespace TulnOrvo
