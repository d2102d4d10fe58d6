// The image merger: runs of consecutive children that each paint one image
// tile of a common pixel grid (a filled rectangle path whose fill is an
// untiled image brush covering exactly its image, opaque, Normal blending,
// uncut by path or clip) become one path painting one merged raw image in
// the temporary store. With masked merging (the default) tiles with a mask
// channel and stencil masks painted in an opaque solid colour may join, and
// tiles may leave gaps (the merged image gets a mask channel that leaves
// them unpainted); inside a knockout group, and with masked merging off,
// only tiles that share a full edge with the run join. 8-bit tiles in a run
// with 16-bit ones are widened (v x 257).
//
// Threads: none of its own; the node is changed in place.
// Errors (place "transforms\\imagemerger"): 1 before initialisation; 2 no
// class factory, a tile placed outside the merged image, a tile whose
// channels disagree with the run; 6 a merged image whose buffer cannot be
// had; 15 an abort; 16 an empty root object or node.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IImageMergerTransform : public ITransform {
public:
    static KPL::shared_ptr<IImageMergerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                         const KPL::shared_ptr<IAbort>& abort);
    // On at creation.
    virtual void setMergeMaskedImages(bool on) = 0;
};

}  // namespace TulnOrvo
