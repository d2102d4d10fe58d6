// A DOM shape: an area of device pixels at a resolution, held as a span shape.
// Guarded by its own lock. Shapes of different resolutions do not combine.
//
// Errors: place "dom\\domshape"; 16 for a null factory or an incompatible
// operand, 2 for a shape without a span shape or an operation that cannot be
// carried out, 6 when the span shape cannot be made, 504 when the shape
// cannot be made.
#pragma once

#include "dombase.h"
#include "domspanshape.h"
#include "kplgeometry.h"
#include "kplhash.h"
#include "kplobject.h"
#include "kplsession.h"

namespace KPL {

class IDOMShape : public virtual IKPLObject, public IDOMHashable {
public:
    // The creation record holds one reference to its span shape.
    struct Data : CClassParams {
        float resolution = 96.0f;  // pixels per inch
        TulnShape* spanShape = nullptr;

        Data() = default;
        Data(const Data& o) : CClassParams(o), resolution(o.resolution), spanShape(o.spanShape) {
            retainShapeRef(spanShape);
        }
        Data& operator=(const Data& o) {
            retainShapeRef(o.spanShape);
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
    // True without a span shape or for an empty one.
    virtual bool isEmpty() const = 0;
    virtual bool isRectangular() const = 0;
    // The same resolution and the same spans.
    virtual bool equals(const shared_ptr<IDOMShape>& other) const = 0;
    // In place, with a shape of the same resolution ("Incompatible
    // resolution!" otherwise); a failed operation leaves this shape as it was.
    virtual void unite(const shared_ptr<IDOMShape>& other) = 0;
    virtual void intersect(const shared_ptr<IDOMShape>& other) = 0;
    virtual void subtract(const shared_ptr<IDOMShape>& other) = 0;
    // Moves by whole pixels.
    virtual void offset(int32_t dx, int32_t dy) = 0;
    // False for a null other or another resolution.
    virtual bool intersects(const shared_ptr<IDOMShape>& other) const = 0;
    virtual bool contains(const shared_ptr<IDOMShape>& other) const = 0;
    // The band records (the closing one included); error 99 without a span shape.
    virtual const TulnShapeBand* getSpans(int32_t& count) const = 0;
    // A compact geometry of one rectangle per span, in DOM units (scale 96 /
    // resolution); an empty figure-based geometry for an empty shape.
    virtual shared_ptr<IDOMPathGeometry> toPathGeometry(IKPLClassFactory* factory) const = 0;
    // The area as a 1-bit DeviceGray raw image of its bounding box at its
    // resolution: inside pixels 0, outside 1. Its samples are kept in an object
    // of the session's temporary store when asked, else in memory. Error 2
    // "Object has no shape!" without a span shape, 16 for no session; 6 and 2
    // when the image or its streams cannot be made.
    virtual shared_ptr<IDOMImage> createImage(const shared_ptr<ISession>& session, bool useTempStore) const = 0;
};

}  // namespace KPL
