// The colour manager's own classes.
#pragma once

#include <memory>

#include "kplbuffer.h"
#include "kplcache.h"
#include "kplcolormanager.h"

namespace KPL {

// The converter of one Lab space: its white point and a and b ranges; the
// 16-bit XYZ-to-Lab tables are made on first use, under the converter's lock.
class CLabXyzConverter : public IXyzConverter {
public:
    // Error 16 without a space, 2500 for an a or b range of no width.
    static shared_ptr<IXyzConverter> create(const shared_ptr<IDOMColorSpaceLAB>& space);

    CLabXyzConverter(const float white[3], float aMin, float aMax, float bMin, float bMax);
    ~CLabXyzConverter() override;

    void labToXYZ(const uint16_t* in, uint16_t* out, int32_t count, int32_t intent, bool extra) override;
    void labToXYZ(const float* in, float* out, int32_t count, int32_t intent, bool extra) override;
    void xyzToLab(const uint16_t* in, uint16_t* out, int32_t count, int32_t intent, bool extra) override;
    void xyzToLab(const float* in, float* out, int32_t count, int32_t intent, bool extra) override;

private:
    bool skipAdaptation(int32_t intent) const;
    void toXYZ(double L, double a, double b, int32_t intent, double xyz[3]) const;
    void adapt(double xyz[3], bool toD50) const;
    void makeTables();

    CKPLCriticalSection m_lock;
    float m_white[3];
    bool m_d50 = false;
    float m_aMin, m_aMax, m_bMin, m_bMax;
    double m_whiteCone[3];
    std::unique_ptr<float[]> m_tables[3];
};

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
