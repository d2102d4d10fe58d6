// Forms (node type 23: reusable content held as children, normally outside
// the page tree) and form instances (node type 24: a placement of a form).
//
// Threads: a form's attributes are guarded by its lock (one form is read by
// many instances and renderers); form instances have none.
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domnode.h"
#include "kplgeometry.h"
#include "pdfobjects.h"

namespace KPL {

class IDOMForm : public IDOMNode {
public:
    struct Data : CClassParams {
        // Form space to the space of the content that draws it.
        CTransformMatrix<double> transform;
        // The form's bounds in form space; an empty box makes the form report
        // its children's bounds.
        RectTmpl<double> boundingBox{0, 0, 0, 0};
        // The form's PDF object (a dictionary or a stream) when it has one; a
        // copy of the form keeps a shallow copy of it when it is one of those.
        shared_ptr<TulnOrvo::IPDFObject> pdfObject;
    };

    // Error 2 (place "dom\\domform") for a null factory, 504 when the form
    // cannot be made.
    static shared_ptr<IDOMForm> create(IKPLClassFactory* factory, const CTransformMatrix<double>& transform,
                                       const RectTmpl<double>& boundingBox,
                                       const shared_ptr<TulnOrvo::IPDFObject>& pdfObject);

    // A process-wide unique value given at construction (every copy gets its own).
    virtual uint64_t getUniqueID() const = 0;
    virtual CTransformMatrix<double> getTransform() const = 0;
    virtual void setTransform(const CTransformMatrix<double>& transform) = 0;
    virtual void setBoundingBox(const RectTmpl<double>& box) = 0;
    virtual shared_ptr<IRCObject> getStructureReference() const = 0;
    virtual void setStructureReference(const shared_ptr<IRCObject>& reference) = 0;
    virtual shared_ptr<TulnOrvo::IPDFObject> getPDFObject() const = 0;
    virtual void setPDFObject(const shared_ptr<TulnOrvo::IPDFObject>& object) = 0;
};

class IDOMFormInstance : public IDOMNode {
public:
    struct Data : CClassParams {
        // Maps form space (after the form's own transform) into the parent's space.
        CTransformMatrix<double> transform;
        shared_ptr<IDOMForm> form;
        shared_ptr<IDOMBrush> opacityMask;
        int32_t blendMode = kDOMBlendModeNormal;
        float opacity = 1.0f;
    };

    // Error 16 (place "dom\\domform") for a null form or factory, 504 when the
    // instance cannot be made.
    static shared_ptr<IDOMFormInstance> create(IKPLClassFactory* factory, const shared_ptr<IDOMForm>& form,
                                               const CTransformMatrix<double>& transform);

    virtual float getOpacity() const = 0;
    // Error 16 outside 0 to 1.
    virtual void setOpacity(float opacity) = 0;
    virtual CTransformMatrix<double> getTransform() const = 0;
    virtual void setTransform(const CTransformMatrix<double>& transform) = 0;
    virtual shared_ptr<IDOMForm> getForm() const = 0;
    // Error 16 with "Must have a form instance" for null.
    virtual void setForm(const shared_ptr<IDOMForm>& form) = 0;
    virtual int32_t getBlendMode() const = 0;
    virtual void setBlendMode(int32_t blendMode) = 0;
    // The soft mask applied to the drawn form.
    virtual shared_ptr<IDOMBrush> getSoftMask() const = 0;
    virtual void setSoftMask(const shared_ptr<IDOMBrush>& softMask) = 0;
};

}  // namespace KPL
