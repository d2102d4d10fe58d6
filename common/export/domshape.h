// A DOM shape: an area of device pixels at a resolution, held as a span shape.
// Guarded by its own lock.
//
// Errors: place "dom\\domshape"; 16 for a null factory, 6 when the span shape
// cannot be made, 504 when the shape cannot be made.
#pragma once

#include "dombase.h"
#include "domspanshape.h"
#include "kplgeometry.h"
#include "kplobject.h"

namespace KPL {

class IDOMShape : public virtual IKPLObject {
public:
    // The creation record holds one reference to its span shape.
    struct Data : CClassParams {
        float resolution = 96.0f;  // pixels per inch
        CSpanShape* spanShape = nullptr;

        Data() = default;
        Data(const Data& o) : CClassParams(o), resolution(o.resolution), spanShape(o.spanShape) {
            addShapeRef(spanShape);
        }
        Data& operator=(const Data& o) {
            addShapeRef(o.spanShape);
            releaseShapeRef(spanShape);
            resolution = o.resolution;
            spanShape = o.spanShape;
            return *this;
        }
        ~Data() override { releaseShapeRef(spanShape); }
    };

    // A shape covering the device rectangle (empty for a width or height not above 0).
    static shared_ptr<IDOMShape> create(IKPLClassFactory* factory, float resolution, const RectTmpl<int>& rect);
    // A shape covering the pixels a rectangle in DOM units (1/96 inch) touches
    // at the resolution, at least one pixel in each direction; an empty
    // rectangle gives the empty shape.
    static shared_ptr<IDOMShape> createFromRect(IKPLClassFactory* factory, float resolution,
                                                const RectTmpl<double>& rect);

    // Bounding box in pixels; {0, 0, -1, -1} when empty; error 2 "Object has no
    // shape!" without a span shape.
    virtual RectTmpl<double> getBounds() const = 0;
    virtual RectTmpl<int> getPixelBounds() const = 0;
    virtual float getResolution() const = 0;
    virtual bool isEmpty() const = 0;
    virtual bool isRectangular() const = 0;
};

}  // namespace KPL
