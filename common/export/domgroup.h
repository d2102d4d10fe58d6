// Groups: nodes that apply a transform, a clip and (for transparency groups
// and canvases) transparency attributes to their children.
//
//   IDOMGroup (6)  <- IDOMTransparencyGroup (8) <- IDOMCanvas (9)
//                  <- IDOMCharPathGroup (7)
//
// Threads: transparency groups and canvases guard their attributes with their
// own lock; plain and char-path groups have none and are not changed once shared.
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domnode.h"
#include "dompath.h"
#include "domtarget.h"
#include "kplgeometry.h"
#include "kplstring.h"
#include "pdfcontentdetails.h"

namespace KPL {

class IDOMGroup : public IDOMNode {
public:
    struct Data : CClassParams {
        // Maps the children's coordinates to those of the group's parent.
        CTransformMatrix<double> transform;
        // In the group's own coordinates; null for none.
        shared_ptr<IDOMPathGeometry> clip;
    };

    // Error 16 (place "dom\\domgroup") for a null factory, 504 when the group
    // cannot be made.
    static shared_ptr<IDOMGroup> create(IKPLClassFactory* factory, const CTransformMatrix<double>& transform,
                                        const shared_ptr<IDOMPathGeometry>& clip);

    virtual CTransformMatrix<double> getTransform() const = 0;
    virtual void setTransform(const CTransformMatrix<double>& transform) = 0;
    virtual shared_ptr<IDOMPathGeometry> getClip() const = 0;
    virtual void setClip(const shared_ptr<IDOMPathGeometry>& clip) = 0;
    // The optional-content details and the marked-content details of PDF
    // content. A plain group holds at most one of them (setting one while the
    // other is set is error 2); the other kinds hold neither (error 100).
    virtual shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const = 0;
    virtual void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) = 0;
    virtual shared_ptr<TulnOrvo::IMarkedContentDetails> getMarkedContentDetails() const = 0;
    virtual void setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>& details) = 0;
};

class IDOMTransparencyGroup : public IDOMGroup {
public:
    struct Data : CClassParams {
        float opacity = 1.0f;  // 0 to 1
        int32_t blendMode = kDOMBlendModeNormal;
        // The blending space; never Indexed, DeviceN or Lab. Null for none.
        shared_ptr<IDOMColorSpace> colorSpace;
        bool isolated = false;
        bool knockout = false;
        CTransformMatrix<double> transform;
        shared_ptr<IDOMBrush> softMask;
        shared_ptr<IDOMPathGeometry> clip;
    };

    // Error 16 (place "dom\\domgroup") for a null factory; 504 when the group
    // cannot be made or the values are refused: an opacity outside 0 to 1, a
    // blend mode above 16, an Indexed, DeviceN or Lab colour space.
    static shared_ptr<IDOMTransparencyGroup> create(IKPLClassFactory* factory,
                                                    const CTransformMatrix<double>& transform,
                                                    const shared_ptr<IDOMPathGeometry>& clip, float opacity,
                                                    const shared_ptr<IDOMBrush>& softMask, int32_t blendMode,
                                                    const shared_ptr<IDOMColorSpace>& colorSpace, bool isolated,
                                                    bool knockout);

    // Setters refuse (error 16) an opacity outside 0 to 1, a blend mode above
    // 16 and an Indexed, DeviceN or Lab colour space. A canvas accepts only the
    // values it has: blend mode 1, no colour space, isolated, not knockout.
    virtual float getOpacity() const = 0;
    virtual void setOpacity(float opacity) = 0;
    virtual int32_t getBlendMode() const = 0;
    virtual void setBlendMode(int32_t blendMode) = 0;
    virtual shared_ptr<IDOMColorSpace> getColorSpace() const = 0;
    virtual void setColorSpace(const shared_ptr<IDOMColorSpace>& colorSpace) = 0;
    virtual bool isIsolated() const = 0;
    virtual void setIsolated(bool isolated) = 0;
    virtual bool isKnockout() const = 0;
    virtual void setKnockout(bool knockout) = 0;
    // The soft mask (a canvas's opacity mask).
    virtual shared_ptr<IDOMBrush> getSoftMask() const = 0;
    virtual void setSoftMask(const shared_ptr<IDOMBrush>& softMask) = 0;
    // The "RenderingIntent" and "BlackPointCompensation" node properties (-1: none).
    virtual int32_t getRenderingIntent() const = 0;
    virtual void setRenderingIntent(int32_t intent) = 0;
    virtual int32_t getBlackPointCompensation() const = 0;
    virtual void setBlackPointCompensation(int32_t value) = 0;
};

// The XPS canvas: a transparency group with normal blending, isolated, not
// knockout and without a blending space, plus the canvas attributes.
class IDOMCanvas : public IDOMTransparencyGroup {
public:
    struct Data : CClassParams {
        float opacity = 1.0f;
        KPLString language;
        int32_t edgeMode = 0;  // 0 normal, 1 aliased
        KPLString automationName;
        KPLString automationHelpText;
        CTransformMatrix<double> transform;
        shared_ptr<IDOMTarget> linkTarget;
        shared_ptr<IDOMBrush> opacityMask;
        shared_ptr<IDOMPathGeometry> clip;
        shared_ptr<IRCObject> extraObject;
    };

    virtual KPLString getLanguage() const = 0;
    virtual void setLanguage(std::u16string_view language) = 0;
    virtual KPLString getAutomationName() const = 0;
    virtual void setAutomationName(std::u16string_view name) = 0;
    virtual KPLString getAutomationHelpText() const = 0;
    virtual void setAutomationHelpText(std::u16string_view text) = 0;
    virtual int32_t getEdgeMode() const = 0;
    // Error 16 above 1.
    virtual void setEdgeMode(int32_t edgeMode) = 0;
    virtual shared_ptr<IDOMTarget> getLinkTarget() const = 0;
    virtual void setLinkTarget(const shared_ptr<IDOMTarget>& target) = 0;
    // An object stored with the canvas and handed back.
    virtual shared_ptr<IRCObject> getExtraObject() const = 0;
    virtual void setExtraObject(const shared_ptr<IRCObject>& object) = 0;
};

// The glyph outlines of text drawn in a clipping or stroking mode; its
// children are glyph runs.
class IDOMCharPathGroup : public IDOMGroup {
public:
    // Type 0: stroked text, the stroke paths node holds the outline's stroke.
    // Type 1: clipping text, the clipped content is painted clipped to the glyphs.
    struct Data : CClassParams {
        CTransformMatrix<double> transform;
        shared_ptr<IDOMPathGeometry> clip;
        shared_ptr<IDOMNode> strokePaths;
        int32_t charPathType = 0;
        shared_ptr<IDOMNode> clippedContent;
    };

    virtual int32_t getCharPathType() const = 0;
    virtual void setCharPathType(int32_t type) = 0;
    virtual shared_ptr<IDOMNode> getStrokePaths() const = 0;
    virtual void setStrokePaths(const shared_ptr<IDOMNode>& node) = 0;
    virtual shared_ptr<IDOMNode> getClippedContent() const = 0;
    virtual void setClippedContent(const shared_ptr<IDOMNode>& node) = 0;
};

}  // namespace KPL
