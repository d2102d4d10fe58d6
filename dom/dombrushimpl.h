// What the lockable brush classes share, and their registration.
#pragma once

#include "dombrush.h"
#include "kpllock.h"

namespace KPL {

// Transformable brushes guard their record with a re-entrant lock held for
// one operation (a conversion holds it throughout and calls back in).
template <class I>
class CDOMTransformableBrushBase : public I {
protected:
    mutable CKPLCriticalSection m_lock;
};

void registerBrushClasses(IKPLClassFactory* factory);

}  // namespace KPL
