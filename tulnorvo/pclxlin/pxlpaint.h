// The paint of a PCL XL graphics state: its colour space and palette
// (SetColorSpace) and the brush and pen sources (SetBrushSource and
// SetPenSource) as DOM solid-colour brushes. The open-page check is the
// caller's, which owns the graphics-state stack.
#pragma once

#include <cstdint>
#include <functional>

#include "dombrush.h"
#include "domcolorspace.h"
#include "kplgeometry.h"
#include "kplvector.h"
#include "pxlattributes.h"
#include "pxlstream.h"

namespace TulnOrvo {

// A brush or pen: the DOM brush (null: no paint), whether it was made from a
// raster pattern, and the CTM of the moment it was set.
struct CPxlPaintSource {
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    bool isPattern = false;
    KPL::CTransformMatrix<double> matrix;

    // The brush to paint with under the current CTM: a pattern's image brush
    // is cloned with the transform that keeps it fixed to the user space it
    // was selected in (the source's matrix, then the inverse CTM); "PaintPath:
    // Error cloning image brush" when the clone is no image brush.
    KPL::shared_ptr<KPL::IDOMBrush> makeBrush(KPL::IKPLClassFactory* factory, const KPL::CTransformMatrix<double>& ctm,
                                              CPxlStream& stream) const;
};

// A downloaded raster pattern: its image and its destination size in user units.
class CPxlRastPattern : public virtual KPL::IRCObject {
public:
    KPL::shared_ptr<KPL::IDOMImage> image;
    double width = 0;
    double height = 0;
};
// The pattern of an id, null when none has it.
using CPxlPatternLookup = std::function<KPL::shared_ptr<CPxlRastPattern>(int64_t)>;

struct CPxlColorState {
    KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
    KPL::CKPLVector<unsigned char, 1> palette;
};

void setPxlColorSpace(CPxlAttributeList& attributes, CPxlStream& stream, KPL::IKPLClassFactory* factory,
                      CPxlColorState& state);
// tag: SetBrushSource (0x63) or SetPenSource (0x79). Raster patterns are
// looked up through findPattern (none: every id names none); an id that
// names none paints white.
void setPxlBrushOrPenSource(CPxlAttributeList& attributes, CPxlStream& stream, KPL::IKPLClassFactory* factory,
                            uint32_t tag, const CPxlColorState& colors, const KPL::CTransformMatrix<double>& ctm,
                            CPxlPaintSource& source, const CPxlPatternLookup& findPattern = nullptr);

}  // namespace TulnOrvo
