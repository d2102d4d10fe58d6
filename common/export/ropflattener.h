// The ROP flattener: replaces the raster operations of PCL content by
// ordinary DOM content. The PCL inputs wrap each operation in a plain group
// marked "RopGroup" (its low byte the ROP3 code, with "SourceTransparent" and
// "PaintTransparent" for PCL's transparency modes) holding a child marked
// "RopSource" and one marked "RopPaint". Each such group is rendered at the
// flattener's resolution into an image (gray, or RGB when the page holds
// colour) painted through the outline of the source; what an operation reads
// of the page below comes from a backdrop raster that covers only the groups
// that read it. A later opaque result that hides an earlier one whole
// removes it.
//
// The fixed page is changed in place; any other node passes unchanged.
// Resources pass unchanged.
//
// Threads: one page at a time. Errors (place "transforms\\ropflattener"):
// 15 an abort; 16 no SDK object, a resolution of 0, no node or page; 2
// inconsistent ROP content (no marked child, an operand of no known kind);
// 100 a source that is not a path, glyph run or group; 99 with a message for
// clip and backdrop bookkeeping; 6 a raster that cannot be had (sizes are
// computed in 64 bits before anything is allocated). Errors of the
// raster-operation renderer pass through; the page is then left partly
// flattened.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IRopFlattenerTransform : public ITransform {
public:
    // Dots per inch (600 after creation); 0 is error 16 and keeps the old value.
    virtual void setResolution(uint32_t dpi) = 0;

    static KPL::shared_ptr<IRopFlattenerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                          const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
