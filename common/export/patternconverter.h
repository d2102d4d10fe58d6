// The pattern converter: tiling patterns become tiled visual brushes, axial
// and radial shadings gradient brushes (each switchable, with a cap on the
// gradient's stops; a shading with a bounding box becomes a visual brush
// holding the gradient), and a path filled with a tiled visual brush of
// which one tile covers it gets an untiled copy of the brush. A pattern whose
// cell is wider or taller than its step, a mesh, and a radial shading whose
// start circle has a radius stay as they are.
//
// Threads: the options are plain members; set them before or between walks.
// Errors (place "transforms\\patternconverter"): 1 an option before
// initialisation; 2 no class factory, a null shading brush, an axial or
// radial shading of another class, a visual brush that cannot be copied;
// 15 an abort; 16 an empty root object.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IPatternConverterTransform : public ITransform {
public:
    static KPL::shared_ptr<IPatternConverterTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                              const KPL::shared_ptr<IAbort>& abort);

    // On at creation, 255 stops each.
    virtual void setConvertAxialShadings(bool on) = 0;
    virtual void setAxialShadingStops(uint32_t stops) = 0;
    virtual void setConvertRadialShadings(bool on) = 0;
    virtual void setRadialShadingStops(uint32_t stops) = 0;
};

}  // namespace TulnOrvo
