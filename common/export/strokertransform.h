// The stroker transform: stroked paths an output cannot draw as they are
// become filled outlines of their strokes (the stroke brush as fill, no
// stroke). What counts as "cannot draw" is the options': by default every
// stroke; the presets pick miter joins the miter limit cuts, triangle and
// unequal caps, segments that are not stroked and untiled image strokes.
// A path with both fill and stroke becomes a container of the fill-only path
// and the converted stroke.
//
// Threads: the options are plain members; set them before or between walks.
// Errors (place "transforms\\strokertransform"): 1 an option before
// initialisation; 2 no class factory, a split without its two paths, a
// stroke the stroker cannot outline; 15 an abort; 16 an empty root object, a
// negative (or NaN) resolution or threshold, a mode, cap or join out of range.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IStrokerTransform : public ITransform {
public:
    static KPL::shared_ptr<IStrokerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                     const KPL::shared_ptr<IAbort>& abort);

    // Dots per inch of the device the tests and the outline are made for (300 at creation).
    virtual void setResolution(float dpi) = 0;
    // Every option back to its creation value, then: miter joins of mode 1
    // whose limit cuts them, nothing else.
    virtual void setMiterLimitPreset() = 0;
    // Every option back to its creation value, then: miter joins of mode 0
    // whose limit cuts them, triangle line and dash caps, unequal line and
    // dash caps, unstroked segments, strokes with untiled image or visual brushes.
    virtual void setSimpleStrokerPreset() = 0;
    virtual void setStrokeAll(bool on) = 0;
    virtual void setStrokeDashed(bool on) = 0;
    virtual void setStrokeUntiledImageBrushes(bool on) = 0;
    // Mode 0 or 1.
    virtual void setStrokeMiterLimitMode(int32_t mode, bool on) = 0;
    // Device pixels; a miter no larger than this is never converted (0: no size test).
    virtual void setMiterThreshold(float pixels) = 0;
    // Caps 0 Flat, 1 Square, 2 Round, 3 Triangle.
    virtual void setStrokeLineCap(int32_t cap, bool on) = 0;
    virtual void setStrokeDashCap(int32_t cap, bool on) = 0;
    virtual void setStrokeUnequalLineCaps(bool on) = 0;
    virtual void setStrokeUnequalDashCaps(bool on) = 0;
    // Joins 0 Miter, 1 Bevel, 2 Round.
    virtual void setStrokeLineJoin(int32_t join, bool on) = 0;
    virtual void setStrokeUnstrokedSegments(bool on) = 0;
};

}  // namespace TulnOrvo
