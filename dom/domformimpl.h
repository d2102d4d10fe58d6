/*
 * Declares the concrete form node and the instance node that places it. The form keeps its fields
 * behind a lock, which init, clone and getBounds take, and carries an ID made at construction. The
 * instance has no lock and its accessors work directly on the record, so threads sharing one must
 * do their own locking. Its extent is worked out from the form on each call, so a change to the
 * form can show in the next getBounds of the instance.
 */
#pragma once

#include "domform.h"
#include "kpllock.h"

namespace KPL {

class CDOMForm : public IDOMForm {
public:
    static const CClassID& classID() { return DOMClassID::CDOMForm; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CDOMForm() : m_uniqueID(generateUniqueID()) {}

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMFormNode; }
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;

    uint64_t getUniqueID() const override { return m_uniqueID; }
    CTransformMatrix<double> getTransform() const override;
    void setTransform(const CTransformMatrix<double>& transform) override;
    void setBoundingBox(const RectTmpl<double>& box) override;
    shared_ptr<IRCObject> getStructureReference() const override;
    void setStructureReference(const shared_ptr<IRCObject>& reference) override;
    shared_ptr<TulnOrvo::IPDFObject> getPDFObject() const override;
    void setPDFObject(const shared_ptr<TulnOrvo::IPDFObject>& object) override;

private:
    // Mutable so that const methods such as clone and getBounds can take it.
    mutable CKPLCriticalSection m_lock;
    Data m_data;
    // Kept outside Data, so a record cannot supply it: it starts null and clone passes it on
    // through the setter.
    shared_ptr<IRCObject> m_structureReference;
    // Set once by the constructor and absent from Data, so init leaves it alone and clone does not
    // copy it.
    const uint64_t m_uniqueID;
};

class CDOMFormInstance : public IDOMFormInstance {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFormInstance; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMFormInstanceNode; }
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;

    float getOpacity() const override { return m_data.opacity; }
    // A refused value throws and leaves the old opacity in place.
    void setOpacity(float opacity) override;
    CTransformMatrix<double> getTransform() const override { return m_data.transform; }
    void setTransform(const CTransformMatrix<double>& transform) override { m_data.transform = transform; }
    shared_ptr<IDOMForm> getForm() const override { return m_data.form; }
    void setForm(const shared_ptr<IDOMForm>& form) override;
    int32_t getBlendMode() const override { return m_data.blendMode; }
    void setBlendMode(int32_t blendMode) override { m_data.blendMode = blendMode; }
    shared_ptr<IDOMBrush> getSoftMask() const override { return m_data.opacityMask; }
    void setSoftMask(const shared_ptr<IDOMBrush>& softMask) override { m_data.opacityMask = softMask; }

private:
    Data m_data;
};

}  // namespace KPL
