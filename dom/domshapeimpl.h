#pragma once

#include "domshape.h"
#include "kpllock.h"

namespace KPL {

class CDOMShape : public IDOMShape {
public:
    static const CClassID& classID() { return DOMClassID::CDOMShape; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CDOMShape() = default;
    ~CDOMShape() override { releaseShapeRef(m_span); }

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    // A new shape sharing the span shape.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;

    RectTmpl<double> getBounds() const override;
    RectTmpl<int> getPixelBounds() const override;
    float getResolution() const override;
    bool isEmpty() const override;
    bool isRectangular() const override;

private:
    mutable CKPLCriticalSection m_lock;
    float m_resolution = 96.0f;
    CSpanShape* m_span = nullptr;  // one reference
    uint64_t m_hash = 0;           // 0: not computed
};

}  // namespace KPL
