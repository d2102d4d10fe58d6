// The CFF sanitiser: a CFF-flavoured OpenType font whose CFF the font model
// repairs (an odd font matrix) is replaced by the repaired copy, which has a
// 1000-unit em; each run in it takes the old matrix, relative to that em,
// into its render transform together with its origin (which becomes 0, 0),
// and its brushes, clip, explicit advances and offsets are corrected so the
// page looks the same. A matrix that turns the x axis away from +x splits
// the run per glyph first. Runs with a face index other than 0 are left.
// Each font is looked at once.
//
// Threads: the repaired fonts are kept under a lock of their own, so one
// transform may serve several walks. Errors (place
// "transforms\\cffsanitiser"): 15 an abort; 16 an empty root object or
// node; 2 a font that cannot be hashed, a brush or clip that cannot be
// cloned; 2402 a repaired matrix that maps the x axis to nothing.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class ICFFSanitizerTransform : public ITransform {
public:
    static KPL::shared_ptr<ICFFSanitizerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                          const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
