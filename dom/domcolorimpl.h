#pragma once

#include "domcolor.h"

namespace KPL {

class CDOMColor : public IDOMColor {
public:
    static const CClassID& classID() { return DOMClassID::CDOMColor; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    // A colour takes no creation record.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    float getAlpha() const override { return m_alpha; }
    void setAlpha(float alpha) override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    void setColorSpace(const shared_ptr<IDOMColorSpace>& space, bool reset) override;
    float getComponent(uint8_t index) const override;
    void setComponent(uint8_t index, float value) override;
    void convertToColorSpace(const shared_ptr<IDOMColorSpace>& target, uint32_t options, uint32_t intent,
                             IKPLClassFactory* factory) override;
    bool isInGamut(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target, int32_t intent,
                   int32_t blackPointMode) override;
    bool computeHash(uint64_t& hash) override;

private:
    void resetComponents();
    void releaseComponents();
    // Room for count component values (kept inside the object up to four).
    void allocateComponents(uint8_t count);

    // One value per component of the current space; up to four live inside the object.
    CKPLVector<float, 4> m_components;
    bool m_hasComponents = false;
    float m_alpha = 1.0f;
    shared_ptr<IDOMColorSpace> m_space;
};

}  // namespace KPL
