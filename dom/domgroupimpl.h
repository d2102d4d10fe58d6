/*
 * Declares the concrete classes behind the group interfaces, and the bounds helper they share.
 * Each class also implements IDOMChildBounds, so that code which has gathered the children's box
 * itself can have the node finish it with its clip and transform. The transparency group and the
 * canvas lock every access to their record and lend that lock out through childBoundsLock. The
 * plain group and the char-path group read and write their fields directly, so their callers must
 * keep threads apart. Only the plain group can carry optional content or marked content details.
 */
#pragma once

#include "dombounds.h"
#include "domgroup.h"
#include "kpllock.h"

namespace KPL {

// The plain group: a transform, a clip and at most one kind of content details. It takes no lock,
// so a change on one thread must not overlap with use on another.
class CDOMGroup : public IDOMGroup, public IDOMChildBounds {
public:
    // Static, so that clone can name the class when it asks for a new object; getClassID gives the
    // same answer through the interface.
    static const CClassID& classID() { return DOMClassID::CDOMGroup; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMGroupNode; }
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;
    // The second half of getBounds, made public for callers that supply the children's box
    // themselves.
    RectTmpl<double> finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                       bool clipped) const override;

    CTransformMatrix<double> getTransform() const override { return m_data.transform; }
    void setTransform(const CTransformMatrix<double>& transform) override { m_data.transform = transform; }
    shared_ptr<IDOMPathGeometry> getClip() const override { return m_data.clip; }
    void setClip(const shared_ptr<IDOMPathGeometry>& clip) override { m_data.clip = clip; }
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override {
        return m_optionalContent;
    }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) override;
    shared_ptr<TulnOrvo::IMarkedContentDetails> getMarkedContentDetails() const override { return m_markedContent; }
    void setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>& details) override;

private:
    Data m_data;
    // At most one of these two pointers is set; their setters keep that rule. They are not in
    // m_data, so init leaves them alone and clone has to copy them separately.
    shared_ptr<TulnOrvo::IOptionalContentDetails> m_optionalContent;
    shared_ptr<TulnOrvo::IMarkedContentDetails> m_markedContent;
};

// A group with opacity, blend mode, blending space, soft mask, isolation and knockout. The
// accessors are defined out of line because each of them takes m_lock.
class CDOMTransparencyGroup : public IDOMTransparencyGroup, public IDOMChildBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMTransparencyGroup; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMTransparencyGroupNode; }
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;
    RectTmpl<double> finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                       bool clipped) const override;
    // Hands out the same lock the accessors use. A caller that gathers the children's box itself
    // can hold it from there through finishChildBounds, just as getBounds does. The pointer is
    // valid only as long as the node lives.
    CKPLCriticalSection* childBoundsLock() const override { return &m_lock; }

    CTransformMatrix<double> getTransform() const override;
    void setTransform(const CTransformMatrix<double>& transform) override;
    shared_ptr<IDOMPathGeometry> getClip() const override;
    void setClip(const shared_ptr<IDOMPathGeometry>& clip) override;
    // Fixed at null, because the setter refuses every argument. The marked content pair works the
    // same way.
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override { return nullptr; }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) override;
    shared_ptr<TulnOrvo::IMarkedContentDetails> getMarkedContentDetails() const override { return nullptr; }
    void setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>& details) override;

    float getOpacity() const override;
    void setOpacity(float opacity) override;
    int32_t getBlendMode() const override;
    void setBlendMode(int32_t blendMode) override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    void setColorSpace(const shared_ptr<IDOMColorSpace>& colorSpace) override;
    bool isIsolated() const override;
    void setIsolated(bool isolated) override;
    bool isKnockout() const override;
    void setKnockout(bool knockout) override;
    shared_ptr<IDOMBrush> getSoftMask() const override;
    void setSoftMask(const shared_ptr<IDOMBrush>& softMask) override;
    int32_t getRenderingIntent() const override;
    void setRenderingIntent(int32_t intent) override;
    int32_t getBlackPointCompensation() const override;
    void setBlackPointCompensation(int32_t value) override;

private:
    // Mutable because the const members, such as the getters, getBounds and clone, have to take it
    // too. It guards m_data, and the rendering intent and black point compensation that are kept
    // outside it.
    mutable CKPLCriticalSection m_lock;
    Data m_data;
};

// A group whose blend mode, blending space, isolation and knockout are fixed, with texts, an edge
// mode, a link target and an extra object added. It locks like the transparency group.
class CDOMCanvas : public IDOMCanvas, public IDOMChildBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMCanvas; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    // The canvas has a node type of its own, but the hashing walk handles it with the transparency
    // group's recipe, so the fixed getters below go into its hash.
    int32_t getNodeType() const override { return eDOMCanvasNode; }
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;
    RectTmpl<double> finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                       bool clipped) const override;
    CKPLCriticalSection* childBoundsLock() const override { return &m_lock; }

    CTransformMatrix<double> getTransform() const override;
    void setTransform(const CTransformMatrix<double>& transform) override;
    shared_ptr<IDOMPathGeometry> getClip() const override;
    void setClip(const shared_ptr<IDOMPathGeometry>& clip) override;
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override { return nullptr; }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) override;
    shared_ptr<TulnOrvo::IMarkedContentDetails> getMarkedContentDetails() const override { return nullptr; }
    void setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>& details) override;

    float getOpacity() const override;
    void setOpacity(float opacity) override;
    // The fixed properties return constants and need no lock. Their setters accept exactly the
    // value returned here, so code that reads a property and writes it back does not fail:
    // setBlendMode(getBlendMode()) passes, while any other mode throws.
    int32_t getBlendMode() const override { return kDOMBlendModeNormal; }
    void setBlendMode(int32_t blendMode) override;
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return nullptr; }
    void setColorSpace(const shared_ptr<IDOMColorSpace>& colorSpace) override;
    bool isIsolated() const override { return true; }
    void setIsolated(bool isolated) override;
    bool isKnockout() const override { return false; }
    void setKnockout(bool knockout) override;
    shared_ptr<IDOMBrush> getSoftMask() const override;
    void setSoftMask(const shared_ptr<IDOMBrush>& softMask) override;
    int32_t getRenderingIntent() const override;
    void setRenderingIntent(int32_t intent) override;
    int32_t getBlackPointCompensation() const override;
    void setBlackPointCompensation(int32_t value) override;

    KPLString getLanguage() const override;
    void setLanguage(std::u16string_view language) override;
    KPLString getAutomationName() const override;
    void setAutomationName(std::u16string_view name) override;
    KPLString getAutomationHelpText() const override;
    void setAutomationHelpText(std::u16string_view text) override;
    int32_t getEdgeMode() const override;
    void setEdgeMode(int32_t edgeMode) override;
    shared_ptr<IDOMTarget> getLinkTarget() const override;
    void setLinkTarget(const shared_ptr<IDOMTarget>& target) override;
    shared_ptr<IRCObject> getExtraObject() const override;
    void setExtraObject(const shared_ptr<IRCObject>& object) override;

private:
    mutable CKPLCriticalSection m_lock;
    // Read and written only under m_lock. It holds no fields that could change the four fixed
    // properties.
    Data m_data;
};

// A group that can take its bounds from a separate stroke paths node instead of its children. Like
// the plain group it has no lock.
class CDOMCharPathGroup : public IDOMCharPathGroup, public IDOMChildBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMCharPathGroup; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMCharPathGroupNode; }
    RectTmpl<double> getBounds(bool transformed, bool clipped) const override;
    RectTmpl<double> finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                       bool clipped) const override;

    CTransformMatrix<double> getTransform() const override { return m_data.transform; }
    void setTransform(const CTransformMatrix<double>& transform) override { m_data.transform = transform; }
    shared_ptr<IDOMPathGeometry> getClip() const override { return m_data.clip; }
    void setClip(const shared_ptr<IDOMPathGeometry>& clip) override { m_data.clip = clip; }
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override { return nullptr; }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) override;
    shared_ptr<TulnOrvo::IMarkedContentDetails> getMarkedContentDetails() const override { return nullptr; }
    void setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>& details) override;

    int32_t getCharPathType() const override { return m_data.charPathType; }
    // Stores any number; no range is checked here.
    void setCharPathType(int32_t type) override { m_data.charPathType = type; }
    // Tells a caller whether finishChildBounds gives the right answer for this node. It turns
    // false once stroke paths are set, because getBounds then asks that node alone. Keep the
    // condition in step with the test in getBounds.
    bool boundsFromChildren() const override { return !m_data.strokePaths; }
    shared_ptr<IDOMNode> getStrokePaths() const override { return m_data.strokePaths; }
    // Setting a node here also changes where the bounds come from; setting null returns to the
    // children.
    void setStrokePaths(const shared_ptr<IDOMNode>& node) override { m_data.strokePaths = node; }
    shared_ptr<IDOMNode> getClippedContent() const override { return m_data.clippedContent; }
    // Has no effect on the bounds: neither getBounds nor finishChildBounds looks at it.
    void setClippedContent(const shared_ptr<IDOMNode>& node) override { m_data.clippedContent = node; }

private:
    Data m_data;
};

// The bounds of a group from its children's: clipped by its clip geometry
// and mapped through its transform as asked.
RectTmpl<double> groupBounds(const RectTmpl<double>& children, const CTransformMatrix<double>& transform,
                             const IDOMPathGeometry* clip, bool transformed, bool clipped);

}  // namespace KPL
