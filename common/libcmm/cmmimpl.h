// The colour manager's own classes.
#pragma once

#include "kplbuffer.h"
#include "kplcache.h"
#include "kplcolormanager.h"

namespace KPL {

// A Lab space's converter; error 2500 for an a or b range of no width.
shared_ptr<IXyzConverter> createLabXyzConverter(const shared_ptr<IDOMColorSpaceLAB>& space);

// A kept PostScript colour-space text.
class CCachedCSA : public virtual IRCObject {
public:
    CKPLBuffer text;
};

// Transforms by profiles and parameters; makes one transform at a time.
class CTransformCache : public virtual IRCObject {
public:
    explicit CTransformCache(uint64_t limit) : m_cache(limit) {}
    shared_ptr<ICmmTransform> getTransform(const shared_ptr<ICmmProfile>& source,
                                           const shared_ptr<ICmmProfile>& destination, int32_t type, int32_t intent,
                                           int32_t blackPointMode, bool gamutCheck);
    CKPLCache<shared_ptr<ICmmTransform>>& cache() { return m_cache; }

private:
    CKPLCache<shared_ptr<ICmmTransform>> m_cache;
    CKPLCriticalSection m_createLock;
};

}  // namespace KPL
