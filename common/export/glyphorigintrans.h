// The glyph-origin zeroer: every glyph run leaves with a vertical origin of
// 0, the origin's y moved into the run's render transform; its clip and
// brushes are moved back by the same amount so the page looks the same. The
// horizontal origin is not touched.
//
// Threads: no state of its own; one walk at a time. Errors (place
// "transforms\\glyphorigintrans"): 15 an abort; 2 a clip or brush that
// cannot be cloned; 16 an empty root object.
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IGlyphOriginZeroerTransform : public ITransform {
public:
    static KPL::shared_ptr<IGlyphOriginZeroerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                               const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
