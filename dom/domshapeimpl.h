/*
 * Puts a reference-counted span shape behind the DOM shape interface, with a resolution and a hash
 * stored beside it. The object owns one reference to the span shape, drops it in its destructor
 * and hands out further ones through retainedSpan. A default-constructed shape has no span shape
 * at all, so code that reads the pointer has to allow for null.
 */
#pragma once

#include "domshape.h"
#include "kpllock.h"

namespace KPL {

class CDOMShape : public IDOMShape {
public:
    static const CClassID& classID() { return DOMClassID::CDOMShape; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CDOMShape() = default;
    // Drops only the object's own reference; a caller still holding one from retainedSpan keeps
    // the span shape alive.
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
    bool equals(const shared_ptr<IDOMShape>& other) const override;
    void unite(const shared_ptr<IDOMShape>& other) override;
    void intersect(const shared_ptr<IDOMShape>& other) override;
    void subtract(const shared_ptr<IDOMShape>& other) override;
    void offset(int32_t dx, int32_t dy) override;
    bool intersects(const shared_ptr<IDOMShape>& other) const override;
    bool contains(const shared_ptr<IDOMShape>& other) const override;
    const TulnShapeBand* getSpans(int32_t& count) const override;
    shared_ptr<IDOMPathGeometry> toPathGeometry(IKPLClassFactory* factory) const override;
    shared_ptr<IDOMImage> createImage(const shared_ptr<ISession>& session, bool useTempStore) const override;
    bool computeHash(uint64_t& hash) override;

    // The span shape with one reference for the caller (null when none).
    TulnShape* retainedSpan() const {
        // The read and the retain share one lock, so a thread that swaps the span shape under the
        // same lock cannot release it between the two steps. The caller gives the reference back
        // with releaseShapeRef.
        CKPLLock lock(m_lock);
        retainShapeRef(m_span);
        return m_span;
    }

private:
    enum TestKind { eEquals, eIntersects, eContains };
    bool test(const shared_ptr<IDOMShape>& other, TestKind kind) const;
    using SetOperation = TulnShape* (*)(TulnShape*, TulnShape*);
    void combine(const shared_ptr<IDOMShape>& other, SetOperation op, const char* failure);

    // Mutable so that const methods such as retainedSpan can take it.
    mutable CKPLCriticalSection m_lock;
    float m_resolution = 96.0f;
    TulnShape* m_span = nullptr;  // one reference
    uint64_t m_hash = 0;           // 0: not computed
};

}  // namespace KPL
