// The paints of the DOM: every fill, stroke and opacity mask is a brush.
//
// A brush object holds its creation record as its state; init copies a valid
// record, setters write its fields, clone makes an instance of the same class
// through a given factory from that record (sharing the colours, stops,
// functions and nodes it refers to; gradients copy their stops). Brushes other
// than the solid colour and null brushes lock themselves per operation with a
// re-entrant lock; getters of points, matrices and boxes return references
// into the brush, valid while the caller keeps it and nobody sets the field.
//
// Errors: place "dom\\dombrush"; 16 for bad arguments, 2 when a copy cannot be
// made, 503 "A bad brush was encountered: %1", 504 when creation fails.
#pragma once

#include <cstdint>

#include "domcolor.h"
#include "domfunction.h"
#include "domimage.h"
#include "domnode.h"
#include "kplgeometry.h"
#include "kplvector.h"
#include "pdfcontentdetails.h"

namespace KPL {

// The value of IDOMBrush::getBrushType.
enum eDOMBrushType : int32_t {
    eDOMSolidColorBrush = 0,
    eDOMLinearGradientBrush = 1,
    eDOMRadialGradientBrush = 2,
    eDOMImageBrush = 3,
    eDOMMaskedBrush = 4,
    eDOMVisualBrush = 5,
    eDOMSoftMaskBrush = 6,
    eDOMTilingPatternBrush = 7,
    eDOMShadingPatternType1Brush = 8,
    eDOMShadingPatternType2Brush = 9,
    eDOMShadingPatternType3Brush = 10,
    eDOMShadingPatternType4567Brush = 11,
    eDOMNullBrush = 12,
};

// The box of tiling and shading brushes.
struct CDOMBrushBox {
    double left = 0, top = 0, bottom = 0, right = 0;
    constexpr bool operator==(const CDOMBrushBox& o) const {
        return left == o.left && top == o.top && bottom == o.bottom && right == o.right;
    }
};

using CDOMBrushMatrix = CTransformMatrix<double>;

class IDOMShadingPatternType2Brush;
class IDOMShadingPatternType3Brush;

class IDOMBrush : public virtual IKPLObject {
public:
    virtual int32_t getBrushType() const = 0;
    virtual float getOpacity() const = 0;
    // Error 16 outside 0 to 1 (nothing stored).
    virtual void setOpacity(float opacity) = 0;
    // A brush that paints as this one would after the coordinate change is
    // undone: this brush itself for the identity, a singular matrix or a
    // brush without transform; otherwise a copy whose transform is followed
    // by the inverse (a masked brush's sub-brush is treated the same way).
    virtual shared_ptr<IDOMBrush> getTransformedBrush(IKPLClassFactory* factory, const CDOMBrushMatrix& m) const;
};

class IDOMTransformableBrush : public IDOMBrush {
public:
    // From brush space to the space of the node that uses the brush.
    virtual const CDOMBrushMatrix& getBrushTransform() const = 0;
    virtual void setBrushTransform(const CDOMBrushMatrix& m) = 0;
};

class IDOMSolidColorBrush : public IDOMBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        shared_ptr<IDOMColor> color;
    };
    // Error 16 without factory or colour, 504 for an opacity outside 0 to 1.
    static shared_ptr<IDOMSolidColorBrush> create(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& color,
                                                  float opacity);
    // A new colour of alpha 1 from one float per component; error 16 for a
    // null factory, space or array or an opacity outside 0 to 1.
    static shared_ptr<IDOMSolidColorBrush> create(IKPLClassFactory* factory,
                                                  const shared_ptr<IDOMColorSpace>& space, float opacity,
                                                  const float* values);
    // The same from doubles, one per component (at most 32).
    static shared_ptr<IDOMSolidColorBrush> create(IKPLClassFactory* factory,
                                                  const shared_ptr<IDOMColorSpace>& space, double opacity,
                                                  const CKPLVector<double>& values);

    // Error 503 "Solid color brush has no color".
    virtual shared_ptr<IDOMColor> getColor() const = 0;
    virtual void setColor(const shared_ptr<IDOMColor>& color) = 0;
};

class IDOMNullBrush : public IDOMBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
    };
    static shared_ptr<IDOMNullBrush> create(IKPLClassFactory* factory);
};

class IDOMGradientStop : public virtual IKPLObject {
public:
    class Data : public CClassParams {
    public:
        double offset = 0.0;
        shared_ptr<IDOMColor> color;
    };
    // Error 16 without factory or colour, 504 when refused.
    static shared_ptr<IDOMGradientStop> create(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& color,
                                               double offset);

    // Error 503 "Gradient stop has no color".
    virtual shared_ptr<IDOMColor> getColor() const = 0;
    virtual void setColor(const shared_ptr<IDOMColor>& color) = 0;
    virtual double getOffset() const = 0;
    virtual void setOffset(double offset) = 0;
};

using CDOMGradientStops = CKPLVector<shared_ptr<IDOMGradientStop>, 1>;

// Spread methods and colour interpolation modes of gradients.
enum eDOMSpreadMethod : int32_t { eDOMSpreadPad = 0, eDOMSpreadReflect = 1, eDOMSpreadRepeat = 2, eDOMSpreadNone = 3 };
enum eDOMColorInterpolation : int32_t { eDOMInterpolateSRGB = 0, eDOMInterpolateScRGB = 1 };

class IDOMGradientBrush : public IDOMTransformableBrush {
public:
    virtual int32_t getColorInterpolationMode() const = 0;
    virtual void setColorInterpolationMode(int32_t mode) = 0;
    virtual int32_t getSpreadMethod() const = 0;
    virtual void setSpreadMethod(int32_t method) = 0;
    // Error 16 for an empty vector or a null stop.
    virtual void setStops(const CDOMGradientStops& stops) = 0;
    // Error 503 when there are none.
    virtual const CDOMGradientStops& getStops() const = 0;
    virtual void addStop(const shared_ptr<IDOMGradientStop>& stop) = 0;
    void appendGradientStop(const shared_ptr<IDOMGradientStop>& stop) { addStop(stop); }
    // Converts the stop colours to the target (null: the first stop's space)
    // and puts the list in normal form: sorted, within 0 to 1, with stops at
    // exactly 0 and 1. Converted colours are changed in place, so brushes that
    // share them see the change.
    virtual void convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target,
                                   uint32_t intent, uint32_t flags) = 0;
};

class IDOMLinearGradientBrush : public IDOMGradientBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        PointTmpl<double> startPoint;
        PointTmpl<double> endPoint;
        CDOMGradientStops stops;
        int32_t colorInterpolationMode = eDOMInterpolateSRGB;
        int32_t spreadMethod = eDOMSpreadPad;
        CDOMBrushMatrix transform;
    };
    virtual const PointTmpl<double>& getStartPoint() const = 0;
    virtual void setStartPoint(const PointTmpl<double>& p) = 0;
    virtual const PointTmpl<double>& getEndPoint() const = 0;
    virtual void setEndPoint(const PointTmpl<double>& p) = 0;
    // An axial shading painting as this gradient does (stops normalised
    // first, colours in the first stop's space or in sRGB / scRGB after the
    // interpolation mode); null for the reflect and repeat spreads unless
    // ignoreSpread. Error 16 without factory, 504 when a part is refused.
    virtual shared_ptr<IDOMShadingPatternType2Brush> getEquivalentShadingBrush(IKPLClassFactory* factory,
                                                                               bool ignoreSpread,
                                                                               bool useStopColorSpace) = 0;
    // The shading for pad and none; for the other spreads a tiling pattern
    // whose cell holds one period (two, mirrored, for reflect) along the axis.
    virtual shared_ptr<IDOMTransformableBrush> getEquivalentPatternBrush(IKPLClassFactory* factory,
                                                                        bool useStopColorSpace) = 0;
};

class IDOMRadialGradientBrush : public IDOMGradientBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        int32_t colorInterpolationMode = eDOMInterpolateSRGB;
        int32_t spreadMethod = eDOMSpreadPad;
        PointTmpl<double> center;
        PointTmpl<double> gradientOrigin;
        double radiusX = 0.0;
        double radiusY = 0.0;
        CDOMGradientStops stops;
        CDOMBrushMatrix transform;
    };
    virtual const PointTmpl<double>& getCenter() const = 0;
    virtual void setCenter(const PointTmpl<double>& p) = 0;
    virtual const PointTmpl<double>& getGradientOrigin() const = 0;
    virtual void setGradientOrigin(const PointTmpl<double>& p) = 0;
    virtual double getRadiusX() const = 0;
    // Error 16 for a negative radius.
    virtual void setRadiusX(double r) = 0;
    virtual double getRadiusY() const = 0;
    virtual void setRadiusY(double r) = 0;
    // A radial shading from the ellipse (parameter 0, with the background
    // beyond it) to the origin (1); reflect and repeat spreads repeat the
    // stops as often as needed to cover the area (x, y, width, height in the
    // space the brush transform maps to).
    virtual shared_ptr<IDOMShadingPatternType3Brush> getEquivalentShadingBrush(IKPLClassFactory* factory,
                                                                               const RectTmpl<double>& area,
                                                                               bool useStopColorSpace) = 0;
    // For the reflect and repeat spreads a pad-spread gradient whose stops
    // repeat the periods needed over the area; otherwise, or when one period
    // covers it, this brush itself. Error 16 for a negative area size.
    virtual shared_ptr<IDOMRadialGradientBrush> getEquivalentPaddedBrush(IKPLClassFactory* factory,
                                                                        const RectTmpl<double>& area) = 0;
};

// Gradient helpers.
// A stop of a new colour (the values in the space, the alpha) appended to the gradient.
void addGradientStop(IKPLClassFactory* factory, const shared_ptr<IDOMGradientBrush>& gradient,
                     const shared_ptr<IDOMColorSpace>& space, const float* values, float alpha, float offset);
// The colour space of the first stop's colour.
shared_ptr<IDOMColorSpace> getGradientStopsColorSpace(const CDOMGradientStops& stops);
// True when the list is not in normal form.
bool gradientStopsNeedNormalising(const CDOMGradientStops& stops);
// The stop at offset t between a and b, interpolated in sRGB (mode 0) or scRGB.
shared_ptr<IDOMGradientStop> interpolateGradientStop(IKPLClassFactory* factory,
                                                     const shared_ptr<IDOMGradientStop>& a,
                                                     const shared_ptr<IDOMGradientStop>& b, double t,
                                                     int32_t interpolationMode);

// Tile modes of image, visual and masked brushes.
enum eDOMTileMode : int32_t {
    eDOMTileNone = 0,
    eDOMTileTile = 1,
    eDOMTileFlipX = 2,
    eDOMTileFlipY = 3,
    eDOMTileFlipXY = 4,
};

class IDOMPDFAlternateImage;
class IDOMVisualBrush;

// Paints an image: the viewbox (a part of the image, in DOM units of its
// natural size at its resolution) is mapped onto the viewport (in brush
// space), repeated by the tile mode and placed by the brush transform.
class IDOMImageBrush : public IDOMTransformableBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        RectTmpl<double> viewbox{0, 0, -1, -1};
        RectTmpl<double> viewport{0, 0, -1, -1};
        int32_t tileMode = eDOMTileNone;
        int32_t viewboxUnits = 0;  // kept and handed back
        int32_t viewportUnits = 0;
        shared_ptr<IDOMImage> image;
        // The profile the image's samples are read under (a colour-converted
        // bitmap); hashed and copied into the cell of the tiling equivalent.
        shared_ptr<IDOMICCProfile> colorProfile;
        CDOMBrushMatrix transform;
        shared_ptr<TulnOrvo::IOptionalContentDetails> optionalContent;
        // Each alternate's brush has this viewport and an identity transform.
        CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates;
        // Further entries of the PDF image dictionary, kept to be written out.
        shared_ptr<TulnOrvo::IPDFDictionary> imageDictionary;
    };

    // Error 16 without factory or image; an unset viewbox (negative width or
    // height) becomes the whole image from its first frame; 504 when the brush
    // cannot be made or refuses the alternates.
    static shared_ptr<IDOMImageBrush> create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& image,
                                             const RectTmpl<double>& viewbox, const RectTmpl<double>& viewport,
                                             const CDOMBrushMatrix& transform, float opacity, int32_t tileMode,
                                             const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>& alternates,
                                             const shared_ptr<TulnOrvo::IOptionalContentDetails>& optionalContent,
                                             const shared_ptr<TulnOrvo::IPDFDictionary>& imageDictionary);

    // Stored unchecked (a masked brush takes only 0: error 16).
    virtual int32_t getTileMode() const = 0;
    virtual void setTileMode(int32_t mode) = 0;
    virtual int32_t getViewboxUnits() const = 0;
    virtual void setViewboxUnits(int32_t units) = 0;
    virtual int32_t getViewportUnits() const = 0;
    virtual void setViewportUnits(int32_t units) = 0;
    virtual const RectTmpl<double>& getViewbox() const = 0;
    virtual void setViewbox(const RectTmpl<double>& viewbox) = 0;
    virtual const RectTmpl<double>& getViewport() const = 0;
    virtual void setViewport(const RectTmpl<double>& viewport) = 0;
    // May be null (a masked brush has none and takes only null: error 16).
    virtual shared_ptr<IDOMICCProfile> getColorProfile() const = 0;
    virtual void setColorProfile(const shared_ptr<IDOMICCProfile>& profile) = 0;
    // Error 503 "Image brush has no image source" ("Masked brush has no image
    // source"); the setter refuses null with 16.
    virtual shared_ptr<IDOMImage> getImageSource() const = 0;
    virtual void setImageSource(const shared_ptr<IDOMImage>& image) = 0;
    // A copy of the list; the setter refuses (16) a list that fails the
    // alternates check and keeps the old one.
    virtual CKPLVector<shared_ptr<IDOMPDFAlternateImage>> getAlternates() const = 0;
    virtual void setAlternates(const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>& alternates) = 0;
    virtual shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const = 0;
    virtual void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) = 0;
    virtual shared_ptr<TulnOrvo::IPDFDictionary> getImageDictionary() const = 0;
    virtual void setImageDictionary(const shared_ptr<TulnOrvo::IPDFDictionary>& dictionary) = 0;
    // The tiling pattern that paints as this tiling brush does, kept until a
    // setter changes what it was made from. Error 16 without factory, 99 for
    // tile mode 0 (100 on a masked brush).
    virtual shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory* factory) = 0;
    // A visual brush whose visual fills the viewport with this brush; error
    // 16 without factory, 2 for tile mode 0 (100 on a masked brush).
    virtual shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory* factory) = 0;

    // The names other parts of the SDK use.
    shared_ptr<IDOMImage> getImage() const { return getImageSource(); }
    void setImage(const shared_ptr<IDOMImage>& image) { setImageSource(image); }
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> getAlternateImages() const { return getAlternates(); }
    void setAlternateImages(const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>& a) { setAlternates(a); }
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContent() const { return getOptionalContentDetails(); }
    void setOptionalContent(const shared_ptr<TulnOrvo::IOptionalContentDetails>& d) { setOptionalContentDetails(d); }
    // The colour profile is the second reference kept with the image.
    shared_ptr<IDOMICCProfile> getSecondaryReference() const { return getColorProfile(); }
    void setSecondaryReference(const shared_ptr<IDOMICCProfile>& profile) { setColorProfile(profile); }
};

// One entry of a PDF image's Alternates: an image brush painting the whole
// alternate image, its DefaultForPrinting flag and optional content.
// Immutable once made.
class IDOMPDFAlternateImage : public virtual IKPLObject, public virtual IDOMHashable {
public:
    class Data : public CClassParams {
    public:
        IKPLClassFactory* factory = nullptr;  // not owned
        shared_ptr<IDOMImageBrush> imageBrush;
        shared_ptr<TulnOrvo::IOptionalContentDetails> optionalContent;
        bool defaultForPrinting = false;
    };
    // Error 16 without factory or brush; 2 when the brush's transform is not
    // the identity or its viewbox does not cover the whole image.
    static shared_ptr<IDOMPDFAlternateImage> create(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMImageBrush>& imageBrush,
                                                    bool defaultForPrinting,
                                                    const shared_ptr<TulnOrvo::IOptionalContentDetails>& optionalContent);

    virtual shared_ptr<IDOMImageBrush> getImageBrush() const = 0;
    virtual bool isDefaultForPrinting() const = 0;
    virtual shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const = 0;
};

// Paints its sub-brush through an image used as a mask: a 1-bit image is a
// stencil, a deeper one a soft mask. An image brush in form (the image is the
// mask) without tile mode or colour profile.
class IDOMMaskedBrush : public IDOMImageBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        RectTmpl<double> viewbox{0, 0, -1, -1};
        RectTmpl<double> viewport{0, 0, -1, -1};
        int32_t viewboxUnits = 0;
        int32_t viewportUnits = 0;
        shared_ptr<IDOMImage> image;  // the mask
        shared_ptr<IDOMBrush> subBrush;
        CDOMBrushMatrix transform;
        shared_ptr<TulnOrvo::IOptionalContentDetails> optionalContent;
        CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates;
        shared_ptr<TulnOrvo::IPDFDictionary> imageDictionary;
    };

    // Error 16 without factory or mask image; an unset viewbox becomes the
    // whole mask image; 504 when the brush cannot be made or refuses the
    // alternates.
    static shared_ptr<IDOMMaskedBrush> create(IKPLClassFactory* factory, const shared_ptr<IDOMImage>& mask,
                                              const shared_ptr<IDOMBrush>& subBrush, const RectTmpl<double>& viewbox,
                                              const RectTmpl<double>& viewport, const CDOMBrushMatrix& transform,
                                              float opacity,
                                              const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>& alternates,
                                              const shared_ptr<TulnOrvo::IOptionalContentDetails>& optionalContent,
                                              const shared_ptr<TulnOrvo::IPDFDictionary>& imageDictionary);

    // Error 503 "Masked brush has no sub-brush"; the setter refuses null with 2.
    virtual shared_ptr<IDOMBrush> getSubBrush() const = 0;
    virtual void setSubBrush(const shared_ptr<IDOMBrush>& brush) = 0;
    // Whether the mask image's frame has other than 1 bit per component.
    // Error 16 without factory, 2 without mask image.
    virtual bool hasSoftMask(IKPLClassFactory* factory) = 0;
    // A visual brush over the area that paints as this brush does: the
    // simplified brush when there is one, else a path filling the area with
    // the sub-brush through the mask as opacity mask. Error 16 without factory.
    virtual shared_ptr<IDOMBrush> getEquivalentVisualBrushForArea(IKPLClassFactory* factory,
                                                                  const RectTmpl<double>& area) = 0;
    // An image brush painting as this brush does, for solid-colour sub-brushes
    // and for image sub-brushes matching the mask; null otherwise. Kept once
    // made. Error 16 without factory, 2 without sub-brush or mask image.
    virtual shared_ptr<IDOMBrush> getSimplifiedBrush(IKPLClassFactory* factory) = 0;

    shared_ptr<IDOMBrush> getBrush() const { return getSubBrush(); }
    void setBrush(const shared_ptr<IDOMBrush>& brush) { setSubBrush(brush); }
    bool isSoftMask(IKPLClassFactory* factory) { return hasSoftMask(factory); }
    shared_ptr<IDOMBrush> getEquivalentBrush(IKPLClassFactory* factory) { return getSimplifiedBrush(factory); }
};

// Paints a visual (a tree of DOM content, often a visual root) mapped from
// the viewbox onto the viewport, repeated by the tile mode.
class IDOMVisualBrush : public IDOMTransformableBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        RectTmpl<double> viewbox{0, 0, -1, -1};
        RectTmpl<double> viewport{0, 0, -1, -1};
        int32_t tileMode = eDOMTileNone;
        int32_t viewboxUnits = 0;
        int32_t viewportUnits = 0;
        shared_ptr<IDOMNode> visual;
        CDOMBrushMatrix transform;
    };

    // Error 16 without factory or visual, 504 when the brush cannot be made.
    static shared_ptr<IDOMVisualBrush> create(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& visual,
                                              const RectTmpl<double>& viewbox, const RectTmpl<double>& viewport,
                                              const CDOMBrushMatrix& transform, float opacity, int32_t tileMode);

    // Error 503 "Visual Brush has no visual"; the setter refuses null with 16.
    virtual shared_ptr<IDOMNode> getVisual() const = 0;
    virtual void setVisual(const shared_ptr<IDOMNode>& visual) = 0;
    virtual int32_t getTileMode() const = 0;
    virtual void setTileMode(int32_t mode) = 0;
    virtual int32_t getViewboxUnits() const = 0;
    virtual void setViewboxUnits(int32_t units) = 0;
    virtual int32_t getViewportUnits() const = 0;
    virtual void setViewportUnits(int32_t units) = 0;
    // The part of the visual shown, and where it goes in brush space.
    virtual const RectTmpl<double>& getViewbox() const = 0;
    virtual void setViewbox(const RectTmpl<double>& viewbox) = 0;
    virtual const RectTmpl<double>& getViewport() const = 0;
    virtual void setViewport(const RectTmpl<double>& viewport) = 0;
    // Kept until a setter changes what it was made from. Error 16 without
    // factory, 99 for tile mode 0.
    virtual shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory* factory) = 0;
    // The brush itself for tile modes 0 and 1; otherwise a new tiling brush
    // whose visual holds the mirrored copies. Error 2 without factory.
    virtual shared_ptr<IDOMVisualBrush> getEquivalentUnflippedBrush(IKPLClassFactory* factory) = 0;
};

// A soft mask made from the content of a transparency group: its alpha (type
// 0) or its luminosity (type 1) against the backdrop, through the transfer
// function. Fixed once made, opacity and transform aside.
class IDOMSoftMaskBrush : public IDOMTransformableBrush {
public:
    enum : int32_t { eAlpha = 0, eLuminosity = 1 };
    class Data : public CClassParams {
    public:
        int32_t type = eAlpha;
        float opacity = 1.0f;
        shared_ptr<IDOMTransparencyGroup> group;
        shared_ptr<IDOMColor> backdrop;           // luminosity masks only
        shared_ptr<IDOMFunction> transferFunction;  // may be null
        CDOMBrushMatrix transform;
        Data() = default;
        Data(const Data&);
        Data& operator=(const Data&);
        ~Data() override;  // where the group's class is known
    };

    // Error 16 without factory; 504 (after a warning naming the reason) when
    // the type is not 0 or 1, there is no group, an alpha mask has a backdrop,
    // or a luminosity mask's group has no colour space or a backdrop of
    // another kind or component count than the group's space.
    static shared_ptr<IDOMSoftMaskBrush> create(IKPLClassFactory* factory,
                                                const shared_ptr<IDOMTransparencyGroup>& group, int32_t type,
                                                const CDOMBrushMatrix& transform,
                                                const shared_ptr<IDOMColor>& backdrop,
                                                const shared_ptr<IDOMFunction>& transferFunction);

    virtual int32_t getType() const = 0;
    // Error 503 "Soft mask brush has no transparency group".
    virtual shared_ptr<IDOMTransparencyGroup> getGroup() const = 0;
    virtual shared_ptr<IDOMColor> getBackdropColor() const = 0;
    virtual shared_ptr<IDOMFunction> getTransferFunction() const = 0;

    int32_t getMaskType() const { return getType(); }
    shared_ptr<IDOMColor> getBackdrop() const { return getBackdropColor(); }
    shared_ptr<IDOMTransparencyGroup> getTransparencyGroup() const;
};

// A PDF tiling pattern whose cell is DOM content.
class IDOMTilingPatternBrush : public IDOMTransformableBrush {
public:
    class Data : public CClassParams {
    public:
        float opacity = 1.0f;
        uint8_t tilingFlag = 1;
        CDOMBrushBox cellBox{0, 0, 1, 1};  // left, top, bottom, right
        float xStep = 1.0f, yStep = 1.0f;
        uint8_t paintType = 0;   // 1 coloured, 2 uncoloured
        uint8_t tilingType = 1;  // 1 to 3
        CDOMBrushMatrix transform;
        shared_ptr<IDOMColor> color;  // of an uncoloured pattern
        shared_ptr<IDOMNode> visual;  // paints one cell
    };
    // Error 16 without factory or visual, for a negative cell size or a colour
    // with paint type 1; paint type 2 without colour gets opaque DeviceGray black.
    static shared_ptr<IDOMTilingPatternBrush> create(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& visual,
                                                     const RectTmpl<double>& cell, uint8_t paintType,
                                                     const shared_ptr<IDOMColor>& color, float xStep, float yStep,
                                                     uint8_t tilingType, const CDOMBrushMatrix& matrix);

    virtual uint8_t getTilingFlag() const = 0;
    virtual const CDOMBrushBox& getCellBox() const = 0;
    virtual void setCellBox(const CDOMBrushBox& box) = 0;
    virtual void getStep(float& x, float& y) const = 0;
    virtual void setStep(float x, float y) = 0;
    // 1 or 2; error 16 otherwise.
    virtual void setPaintType(uint8_t type) = 0;
    virtual uint8_t getPaintType() const = 0;
    // 1, 2 or 3; error 16 otherwise.
    virtual void setTilingType(uint8_t type) = 0;
    virtual uint8_t getTilingType() const = 0;
    virtual void setPatternColor(const shared_ptr<IDOMColor>& color) = 0;
    // Null for paint type 1; error 503 for paint type 2 without one.
    virtual shared_ptr<IDOMColor> getPatternColor() const = 0;
    // Error 503 "Tiling pattern has no visual".
    virtual shared_ptr<IDOMNode> getVisual() const = 0;
    virtual void setVisual(const shared_ptr<IDOMNode>& visual) = 0;
    // A visual brush (tile mode 1) painting as this pattern does; null when
    // the cell is wider or taller than a step. Error 16 without factory.
    virtual shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory* factory) = 0;
    // This brush unless it is uncoloured (paint type 2); otherwise a coloured
    // copy whose content is painted with the pattern colour. Error 16 without
    // factory, 503 without colour or visual.
    virtual shared_ptr<IDOMTilingPatternBrush> getColoredEquivalent(IKPLClassFactory* factory, bool option) = 0;

    // The PDF pattern type (1), set at creation.
    uint8_t getPatternType() const { return getTilingFlag(); }
    void getSteps(float& x, float& y) const { getStep(x, y); }
    void setSteps(float x, float y) { setStep(x, y); }
};

// Shading brushes, one class per PDF shading family. Colour spaces, functions,
// backgrounds and mesh data are shared by clones. Errors 503 carry the texts
// below; mesh data from documents is read with every width and length checked.
class IDOMShadingPatternBrush : public IDOMTransformableBrush {
public:
    virtual uint8_t getShadingType() const = 0;
    // False (box untouched) when the shading has no bounding box.
    virtual bool getBBox(CDOMBrushBox& box) const = 0;
    // Stores the box (left, top, bottom, right) and marks it present.
    virtual void setBBox(const CDOMBrushBox& box) = 0;
    // Null removes the background.
    virtual void setBackground(const shared_ptr<IDOMColor>& color) = 0;
    virtual shared_ptr<IDOMColor> getBackground() const = 0;
    // Re-expresses the shading in the target space: the background is
    // converted on a copy, a function is resampled, mesh colours are
    // converted and re-encoded. Error 16 without factory or target and for an
    // Indexed or DeviceN target; nothing changes when it fails.
    virtual void convertColorSpace(IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target,
                                   uint32_t intent, uint32_t flags) = 0;
    // Error 16 for null.
    virtual void setColorSpace(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual shared_ptr<IDOMColorSpace> getColorSpace() const = 0;
    // Types 1 to 3 refuse an Indexed (or missing) space with error 503; a
    // mesh replaces its Indexed space by the base space, rewriting its colours.
    virtual void resolveIndexedColorSpace(IKPLClassFactory* factory) = 0;
    // The colour space's type code, with the same refusals (a mesh refuses an
    // Indexed space only together with a function).
    virtual int32_t getColorSpaceType() const = 0;
    virtual void setAntiAlias(bool on) = 0;
    virtual bool getAntiAlias() const = 0;
    // Types 1 to 3: error 16 for null and 503 on reading without one; a mesh
    // accepts null (its vertices then carry colours) and reads it as null.
    virtual void setFunction(const shared_ptr<IDOMFunction>& function) = 0;
    virtual shared_ptr<IDOMFunction> getFunction() const = 0;
};

class CDOMShadingData : public CClassParams {
public:
    float opacity = 1.0f;
    uint8_t shadingType = 1;
    CDOMBrushBox boundingBox;
    bool hasBoundingBox = false;
    bool antiAlias = false;
    shared_ptr<IDOMColorSpace> colorSpace;
    shared_ptr<IDOMColor> background;
    CDOMBrushMatrix transform;
};

// Function-based: colour = f(x, y) over the domain, mapped by the matrix.
class IDOMShadingPatternType1Brush : public IDOMShadingPatternBrush {
public:
    class Data : public CDOMShadingData {
    public:
        Data() { shadingType = 1; }
        float domain[4] = {0, 1, 0, 1};  // x0, x1, y0, y1
        CDOMBrushMatrix matrix;
        shared_ptr<IDOMFunction> function;
    };
    virtual void setDomain(float x0, float x1, float y0, float y1) = 0;
    using Domain = float[4];  // x0, x1, y0, y1
    virtual const Domain& getDomain() const = 0;
    virtual void setMatrix(const CDOMBrushMatrix& m) = 0;
    virtual const CDOMBrushMatrix& getMatrix() const = 0;
};

// Axial: colour = f(t) along the axis from the start to the end point.
class IDOMShadingPatternType2Brush : public IDOMShadingPatternBrush {
public:
    class Data : public CDOMShadingData {
    public:
        Data() { shadingType = 2; }
        PointTmpl<double> startPoint, endPoint;
        float t0 = 0.0f, t1 = 1.0f;
        shared_ptr<IDOMFunction> function;
        bool extendStart = false, extendEnd = false;
    };
    virtual void setDomain(float t0, float t1) = 0;
    virtual void getDomain(float& t0, float& t1) const = 0;
    virtual void setStartPoint(const PointTmpl<double>& p) = 0;
    virtual const PointTmpl<double>& getStartPoint() const = 0;
    virtual void setEndPoint(const PointTmpl<double>& p) = 0;
    virtual const PointTmpl<double>& getEndPoint() const = 0;
    virtual void setExtend(bool start, bool end) = 0;
    virtual void getExtend(bool& start, bool& end) const = 0;
    // A linear gradient whose stops sample the function (fading to
    // transparent past an end that does not extend), kept until a field it
    // is built from changes; one built with at least `steps` samples is
    // reused. A shading with a bounding box gives a visual brush (tile mode
    // None, the shading's transform and opacity) holding the box filled with
    // that gradient, or nothing for an empty box.
    virtual shared_ptr<IDOMBrush> getEquivalentLinearGradientBrush(IKPLClassFactory* factory, uint32_t steps) = 0;
};

// Radial: colour = f(t) between the start and the end circle.
class IDOMShadingPatternType3Brush : public IDOMShadingPatternBrush {
public:
    class Data : public CDOMShadingData {
    public:
        Data() { shadingType = 3; }
        PointTmpl<double> startCenter;
        float startRadius = 0.0f;
        PointTmpl<double> endCenter;
        float endRadius = 0.0f;
        float t0 = 0.0f, t1 = 1.0f;
        shared_ptr<IDOMFunction> function;
        bool extendStart = false, extendEnd = false;
    };
    virtual void setDomain(float t0, float t1) = 0;
    virtual void getDomain(float& t0, float& t1) const = 0;
    virtual void setStartCenter(const PointTmpl<double>& p) = 0;
    virtual const PointTmpl<double>& getStartCenter() const = 0;
    // Error 16 for a negative radius; the getters raise 503 "Negative circle
    // radius in Type 3 shading brush" for one stored through init.
    virtual void setStartRadius(float r) = 0;
    virtual float getStartRadius() const = 0;
    virtual void setEndCenter(const PointTmpl<double>& p) = 0;
    virtual const PointTmpl<double>& getEndCenter() const = 0;
    virtual void setEndRadius(float r) = 0;
    virtual float getEndRadius() const = 0;
    virtual void setExtend(bool start, bool end) = 0;
    virtual void getExtend(bool& start, bool& end) const = 0;
    // As for Type 2, a radial gradient from the start centre (in a visual
    // brush for a shading with a bounding box); null when the start radius is
    // not 0 (no gradient has that shape).
    virtual shared_ptr<IDOMBrush> getEquivalentRadialGradientBrush(IKPLClassFactory* factory, uint32_t steps) = 0;
};

// Mesh shadings: free-form (4) and lattice (5) triangle meshes, Coons (6) and
// tensor-product (7) patch meshes, held packed as in the PDF data stream.
class IDOMShadingPatternType4567Brush : public IDOMShadingPatternBrush {
public:
    class Data : public CDOMShadingData {
    public:
        Data() { shadingType = 4; }
        uint8_t bitsPerCoordinate = 0, bitsPerFlag = 0, bitsPerComponent = 0;
        int32_t verticesPerRow = 0;
        shared_ptr<TulnOrvo::IPDFString> dataSource;  // the packed mesh data
        CKPLVector<float> decode;                      // xmin xmax ymin ymax, then a pair per colour value
        shared_ptr<IDOMFunction> function;
    };
    // One vertex (Types 4, 5) or patch (6, 7) as the stream holds it: a patch
    // or vertex continuing the previous one (flag 1 to 3) carries only its
    // new points and colours. A colour is one value per component, or the
    // one parameter t of the function.
    struct CMeshEntry {
        uint8_t flag = 0;
        CKPLVector<PointTmpl<double>> points;
        CKPLVector<CKPLVector<float>> colors;
    };
    using CMeshEntries = CKPLVector<CMeshEntry>;

    // 4 to 7; error 16 otherwise.
    virtual void setShadingType(uint8_t type) = 0;
    // Error 16 for null.
    virtual void setDataSource(const shared_ptr<TulnOrvo::IPDFString>& data) = 0;
    // Error 503 "Type 4/5/6/7 shading brush has no data source".
    virtual shared_ptr<TulnOrvo::IPDFString> getDataSource() const = 0;
    // Widths are stored unchecked and checked where data is read or written.
    virtual void setBitsPerCoordinate(uint8_t bits) = 0;
    virtual uint8_t getBitsPerCoordinate() const = 0;
    virtual void setBitsPerComponent(uint8_t bits) = 0;
    virtual uint8_t getBitsPerComponent() const = 0;
    virtual void setBitsPerFlag(uint8_t bits) = 0;
    virtual uint8_t getBitsPerFlag() const = 0;
    // Error 16 below 2; the getter raises 503 "Invalid Vertices Per Row in
    // Type 4567 sharing brush" while the stored value is below 2.
    virtual void setVerticesPerRow(int32_t count) = 0;
    virtual int32_t getVerticesPerRow() const = 0;
    virtual void setDecode(const CKPLVector<float>& decode) = 0;
    virtual const CKPLVector<float>& getDecode() const = 0;
    // The packed data decoded; fails as a whole (16 for data that ends inside
    // an entry, 503 for bad widths and flags, 2 for a short decode array).
    virtual CMeshEntries getMeshEntries() const = 0;
    // Packs the entries into a new data source with a decode array fitted to
    // the colour space (or the function's domain); on failure the brush is
    // left as it was.
    virtual void setMeshEntries(const CMeshEntries& entries) = 0;
};

// Shading and gradient helpers.
// A stitching function of one linear segment per pair of neighbouring stops
// (a normalised list), in the space S. Error 16 without factory or space, 99
// for fewer than two stops, 504 when a function is refused.
shared_ptr<IDOMStitchingFunction> createGradientStopsFunction(IKPLClassFactory* factory,
                                                              const CDOMGradientStops& stops,
                                                              const shared_ptr<IDOMColorSpace>& space);
// Fills the gradient with stops sampling f over [t0, t1] (two stops for a
// linear exponential function inside the ranges), with a fade to alpha 0 just
// past an end that does not extend.
void addShadingFunctionStops(IKPLClassFactory* factory, const shared_ptr<IDOMGradientBrush>& gradient,
                             const shared_ptr<IDOMFunction>& function, float t0, float t1,
                             const shared_ptr<IDOMColorSpace>& space, uint32_t steps, bool extendStart,
                             bool extendEnd);
// The function followed by the conversion from the source to the target
// space, as a sampled function: 256 x 256 samples of 8 bits for two inputs,
// 256 samples of 16 bits for one.
shared_ptr<IDOMFunction> resampleShadingFunction2D(IKPLClassFactory* factory, const shared_ptr<IDOMFunction>& function,
                                                   const shared_ptr<IDOMColorSpace>& source,
                                                   const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                                                   uint32_t flags);
shared_ptr<IDOMFunction> resampleShadingFunction1D(IKPLClassFactory* factory, const shared_ptr<IDOMFunction>& function,
                                                   const shared_ptr<IDOMColorSpace>& source,
                                                   const shared_ptr<IDOMColorSpace>& target, uint32_t intent,
                                                   uint32_t flags);

}  // namespace KPL
