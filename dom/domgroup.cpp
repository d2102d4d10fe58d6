/*
 * Implements four grouping nodes of the DOM: the plain group, the transparency group, the canvas
 * and the char-path group. Each keeps its properties in one data record, which init replaces and
 * clone hands to a new object. Bounds take one path: getBounds collects the children's box and
 * finishChildBounds passes it to groupBounds, which applies the clip and then the transform. The
 * transparency group and the canvas guard their record with a lock; the plain group and the
 * char-path group have none. A setter that refuses a value throws before it stores anything, while
 * init answers false.
 */
#include "domcopy.h"
#include "domgroupimpl.h"
#include "domnodesingle.h"
#include "domutil.h"

namespace KPL {

namespace {

// Place names that go with the line number in an error. The canvas and the char-path group report
// under their own names although their code sits beside the group's here.
constexpr const char* kGroupPlace = "dom\\domgroup";
constexpr const char* kCanvasPlace = "dom\\domcanvas";
constexpr const char* kCharPathPlace = "dom\\domcharpathgroup";

// The lines the setters report their errors at (error texts carry them),
// each at its class's place.
constexpr int kGroupOptionalContentLine = 113, kGroupStructureLine = 125, kGroupOpacityLine = 211,
              kGroupRefusedOptionalContentLine = 344, kGroupRefusedStructureLine = 354;
// These numbers are fixed, so they stay the same when lines are added to this file. The throws
// that use __LINE__ move with every edit.
constexpr int kCanvasOpacityLine = 85, kCanvasIsolatedLine = 244, kCanvasKnockoutLine = 253,
              kCanvasOptionalContentLine = 274, kCanvasStructureLine = 284;
constexpr int kCharPathOptionalContentLine = 149, kCharPathStructureLine = 159;

// A blending space may not be Indexed, DeviceN or Lab.
bool isBlendingSpace(const shared_ptr<IDOMColorSpace>& space) {
    // Null passes, which is how a group without a blending space of its own is allowed through
    // both init and setColorSpace.
    if (!space) return true;
    const int32_t t = space->getColorSpaceType();
    return t != eDOMColorSpaceIndexed && t != eDOMColorSpaceDeviceN && t != eDOMColorSpaceLab;
}

}  // namespace

// Clips first and transforms second, because the clip's box is in the same space as the
// children's. With children from (0,0) to (10,10), a clip from (5,5) to (20,20) and a scale by 2,
// the intersection is (5,5) to (10,10) and the result (10,10) to (20,20). In the other order the
// clip would cut the already scaled box and give (5,5) to (20,20). With both flags off, the
// children's box is only normalized.
RectTmpl<double> groupBounds(const RectTmpl<double>& children, const CTransformMatrix<double>& transform,
                             const IDOMPathGeometry* clip, bool transformed, bool clipped) {
    RectTmpl<double> r = children;
    if (clipped && clip) {
        RectTmpl<double> c = RectTmpl<double>::emptyRect();
        clip->getBounds(c, true);
        r.intersect(c);
    }
    r = normalizedRect(r);
    if (transformed) transform.transformRect(r);
    return r;
}

// --- Group --------------------------------------------------------------------

shared_ptr<IDOMGroup> IDOMGroup::create(IKPLClassFactory* factory, const CTransformMatrix<double>& transform,
                                        const shared_ptr<IDOMPathGeometry>& clip) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kGroupPlace, __LINE__);
    Data record;
    record.transform = transform;
    record.clip = clip;
    shared_ptr<IDOMGroup> group = createInstance<IDOMGroup>(factory);
    // A failed creation and a refused record end in the same error, so the caller gets either an
    // initialized group or an exception, never null.
    if (!group || !group->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kGroupPlace, __LINE__);
    return group;
}

// Both arguments are ignored: the node starts with its defaults and takes its values from a later
// init.
shared_ptr<IKPLObject> CDOMGroup::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMGroup>();
}

bool CDOMGroup::init(const CClassParams& record) { return initFromRecord(m_data, record); }

// The two kinds of content details live outside m_data, so init does not carry them over and they
// are set one by one. The setters cannot clash on the new object, since the source holds at most
// one of the two. When a later step fails, out may already hold an incomplete copy, so callers
// must go by the result.
bool CDOMGroup::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    if (!makeCopyObject(out, factory, classID()) || !out->init(m_data)) return false;
    auto* copy = dynamic_cast<IDOMGroup*>(out.get());
    if (!copy) return false;
    copy->setOptionalContentDetails(m_optionalContent);
    copy->setMarkedContentDetails(m_markedContent);
    return copy->copyNodeProperties(this);
}

RectTmpl<double> CDOMGroup::getBounds(bool transformed, bool clipped) const {
    return finishChildBounds(getChildrenBounds(this), transformed, clipped);
}

// Takes the children's box as an argument, so a caller that already has it does not need to gather
// it from the children again.
RectTmpl<double> CDOMGroup::finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                              bool clipped) const {
    return groupBounds(children, m_data.transform, m_data.clip.get(), transformed, clipped);
}

// A group holds optional content details or marked content details, not both. Null is accepted at
// any time and clears the field, so changing from one kind to the other means clearing the old one
// first: setMarkedContentDetails(nullptr), then this call.
void CDOMGroup::setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>& details) {
    if (details && m_markedContent) throwKPLError(KPL_ERR_UNDEFINED, kGroupPlace, kGroupOptionalContentLine);
    m_optionalContent = details;
}

// The other half of the same rule: details are refused while optional content details are set, and
// null just clears.
void CDOMGroup::setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>& details) {
    if (details && m_optionalContent) throwKPLError(KPL_ERR_UNDEFINED, kGroupPlace, kGroupStructureLine);
    m_markedContent = details;
}

// --- Transparency group -------------------------------------------------------

shared_ptr<IDOMTransparencyGroup> IDOMTransparencyGroup::create(
    IKPLClassFactory* factory, const CTransformMatrix<double>& transform, const shared_ptr<IDOMPathGeometry>& clip,
    float opacity, const shared_ptr<IDOMBrush>& softMask, int32_t blendMode,
    const shared_ptr<IDOMColorSpace>& colorSpace, bool isolated, bool knockout) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kGroupPlace, __LINE__);
    Data record;
    record.opacity = opacity;
    record.blendMode = blendMode;
    record.colorSpace = colorSpace;
    record.isolated = isolated;
    record.knockout = knockout;
    record.transform = transform;
    record.softMask = softMask;
    record.clip = clip;
    shared_ptr<IDOMTransparencyGroup> group = createInstance<IDOMTransparencyGroup>(factory);
    // Values that init refuses surface here as KPL_ERR_DOM_CREATE, whereas the setters report the
    // same values as KPL_ERR_BAD_ARGUMENTS.
    if (!group || !group->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kGroupPlace, __LINE__);
    return group;
}

shared_ptr<IKPLObject> CDOMTransparencyGroup::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMTransparencyGroup>();
}

// Checks the whole record before it touches m_data, so a refused record leaves the node as it was.
// A record of another type fails the cast and is refused too.
bool CDOMTransparencyGroup::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    // Refused as the setters refuse them.
    if (!isBlendingSpace(d->colorSpace) || !isUnitInterval(d->opacity) || d->blendMode > kDOMBlendModeMax)
        return false;
    // The checks above read only the caller's record, so the lock is needed just for the
    // assignment.
    CKPLLock lock(m_lock);
    m_data = *d;
    return true;
}

// Holds the lock during the whole copy, so that a setter on another thread cannot change the
// record halfway through.
bool CDOMTransparencyGroup::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

RectTmpl<double> CDOMTransparencyGroup::getBounds(bool transformed, bool clipped) const {
    // Held for the whole operation, the children's bounds included.
    CKPLLock lock(m_lock);
    return finishChildBounds(getChildrenBounds(this), transformed, clipped);
}

// Locks for itself because it can also be called directly. When getBounds calls it the same thread
// already holds m_lock, so the lock has to be re-entrant.
RectTmpl<double> CDOMTransparencyGroup::finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                       bool clipped) const {
    CKPLLock lock(m_lock);
    return groupBounds(children, m_data.transform, m_data.clip.get(), transformed, clipped);
}

// These getters return by value. The caller gets its own matrix or shared pointer, which stays
// valid after the lock is released and another thread sets a new one.
KPL_LOCKED_GET(CDOMTransparencyGroup, CTransformMatrix<double>, getTransform, m_data.transform)
KPL_LOCKED_GET(CDOMTransparencyGroup, shared_ptr<IDOMPathGeometry>, getClip, m_data.clip)
KPL_LOCKED_GET(CDOMTransparencyGroup, float, getOpacity, m_data.opacity)
KPL_LOCKED_GET(CDOMTransparencyGroup, int32_t, getBlendMode, m_data.blendMode)
KPL_LOCKED_GET(CDOMTransparencyGroup, shared_ptr<IDOMColorSpace>, getColorSpace, m_data.colorSpace)
KPL_LOCKED_GET(CDOMTransparencyGroup, bool, isIsolated, m_data.isolated)
KPL_LOCKED_GET(CDOMTransparencyGroup, bool, isKnockout, m_data.knockout)
KPL_LOCKED_GET(CDOMTransparencyGroup, shared_ptr<IDOMBrush>, getSoftMask, m_data.softMask)
KPL_LOCKED_GET(CDOMTransparencyGroup, int32_t, getRenderingIntent, getNodeRenderingIntent(this))
KPL_LOCKED_GET(CDOMTransparencyGroup, int32_t, getBlackPointCompensation, getNodeBlackPointCompensation(this))
KPL_LOCKED_SET(CDOMTransparencyGroup, const CTransformMatrix<double>&, setTransform, m_data.transform)
KPL_LOCKED_SET(CDOMTransparencyGroup, const shared_ptr<IDOMPathGeometry>&, setClip, m_data.clip)

void CDOMTransparencyGroup::setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>&) {
    // The argument is not looked at, so null is refused as well. Code that handles all group kinds
    // alike must not call this even to clear the details.
    throwKPLError(KPL_ERR_UNSUPPORTED, kGroupPlace, kGroupRefusedOptionalContentLine);
}

void CDOMTransparencyGroup::setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>&) {
    throwKPLError(KPL_ERR_UNSUPPORTED, kGroupPlace, kGroupRefusedStructureLine);
}

// The range is checked before the lock is taken, and a refused opacity leaves the old one in
// place.
void CDOMTransparencyGroup::setOpacity(float opacity) {
    if (!isUnitInterval(opacity)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kGroupPlace, kGroupOpacityLine);
    CKPLLock lock(m_lock);
    m_data.opacity = opacity;
}

// Uses the same upper limit as init, so both ways of setting the mode must be changed together.
void CDOMTransparencyGroup::setBlendMode(int32_t blendMode) {
    if (blendMode > kDOMBlendModeMax) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kGroupPlace, __LINE__);
    CKPLLock lock(m_lock);
    m_data.blendMode = blendMode;
}

// Applies the same test as init. Null removes the blending space.
void CDOMTransparencyGroup::setColorSpace(const shared_ptr<IDOMColorSpace>& colorSpace) {
    if (!isBlendingSpace(colorSpace)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kGroupPlace, __LINE__);
    CKPLLock lock(m_lock);
    m_data.colorSpace = colorSpace;
}

KPL_LOCKED_SET(CDOMTransparencyGroup, bool, setIsolated, m_data.isolated)
KPL_LOCKED_SET(CDOMTransparencyGroup, bool, setKnockout, m_data.knockout)
KPL_LOCKED_SET(CDOMTransparencyGroup, const shared_ptr<IDOMBrush>&, setSoftMask, m_data.softMask)

void CDOMTransparencyGroup::setRenderingIntent(int32_t intent) {
    // The intent is not part of m_data but is stored on the node through the helper, so init does
    // not reset it. The lock still covers it, because the getter reads it under the same lock.
    CKPLLock lock(m_lock);
    setRenderingIntentProperty(this, intent);
}

void CDOMTransparencyGroup::setBlackPointCompensation(int32_t value) {
    CKPLLock lock(m_lock);
    setNodeBlackPointCompensation(this, value);
}

// --- Canvas -------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMCanvas::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMCanvas>();
}

bool CDOMCanvas::init(const CClassParams& record) {
    // Taken before the helper runs, since the helper writes straight into m_data.
    CKPLLock lock(m_lock);
    return initFromRecord(m_data, record);
}

bool CDOMCanvas::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

RectTmpl<double> CDOMCanvas::getBounds(bool transformed, bool clipped) const {
    // Held for the whole operation, the children's bounds included.
    CKPLLock lock(m_lock);
    return finishChildBounds(getChildrenBounds(this), transformed, clipped);
}

// Relies on a re-entrant lock in the same way as the transparency group, because getBounds calls
// it with m_lock held.
RectTmpl<double> CDOMCanvas::finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                       bool clipped) const {
    CKPLLock lock(m_lock);
    return groupBounds(children, m_data.transform, m_data.clip.get(), transformed, clipped);
}

KPL_LOCKED_GET(CDOMCanvas, CTransformMatrix<double>, getTransform, m_data.transform)
KPL_LOCKED_GET(CDOMCanvas, shared_ptr<IDOMPathGeometry>, getClip, m_data.clip)
KPL_LOCKED_GET(CDOMCanvas, float, getOpacity, m_data.opacity)
KPL_LOCKED_GET(CDOMCanvas, shared_ptr<IDOMBrush>, getSoftMask, m_data.opacityMask)
KPL_LOCKED_GET(CDOMCanvas, int32_t, getRenderingIntent, getNodeRenderingIntent(this))
KPL_LOCKED_GET(CDOMCanvas, int32_t, getBlackPointCompensation, getNodeBlackPointCompensation(this))
KPL_LOCKED_GET(CDOMCanvas, KPLString, getLanguage, m_data.language)
KPL_LOCKED_GET(CDOMCanvas, KPLString, getAutomationName, m_data.automationName)
KPL_LOCKED_GET(CDOMCanvas, KPLString, getAutomationHelpText, m_data.automationHelpText)
KPL_LOCKED_GET(CDOMCanvas, int32_t, getEdgeMode, m_data.edgeMode)
KPL_LOCKED_GET(CDOMCanvas, shared_ptr<IDOMTarget>, getLinkTarget, m_data.linkTarget)
KPL_LOCKED_GET(CDOMCanvas, shared_ptr<IRCObject>, getExtraObject, m_data.extraObject)


KPL_LOCKED_SET(CDOMCanvas, const CTransformMatrix<double>&, setTransform, m_data.transform)
KPL_LOCKED_SET(CDOMCanvas, const shared_ptr<IDOMPathGeometry>&, setClip, m_data.clip)

void CDOMCanvas::setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>&) {
    // Refuses null too; the matching getter has nothing but null to return.
    throwKPLError(KPL_ERR_UNSUPPORTED, kCanvasPlace, kCanvasOptionalContentLine);
}

void CDOMCanvas::setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>&) {
    throwKPLError(KPL_ERR_UNSUPPORTED, kCanvasPlace, kCanvasStructureLine);
}

void CDOMCanvas::setOpacity(float opacity) {
    if (!isUnitInterval(opacity)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kCanvasPlace, kCanvasOpacityLine);
    CKPLLock lock(m_lock);
    m_data.opacity = opacity;
}

// A canvas keeps normal blending, isolation, no knockout and no blending
// space: only those values are accepted.
void CDOMCanvas::setBlendMode(int32_t blendMode) {
    // An accepted value is not stored, since getBlendMode returns a constant. That is why this
    // setter and the three after it need no lock.
    if (blendMode != kDOMBlendModeNormal) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kCanvasPlace, __LINE__);
}

void CDOMCanvas::setColorSpace(const shared_ptr<IDOMColorSpace>& colorSpace) {
    // Null is the one accepted value, matching what getColorSpace returns.
    if (colorSpace) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kCanvasPlace, __LINE__);
}

void CDOMCanvas::setIsolated(bool isolated) {
    if (!isolated) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kCanvasPlace, kCanvasIsolatedLine);
}

void CDOMCanvas::setKnockout(bool knockout) {
    if (knockout) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kCanvasPlace, kCanvasKnockoutLine);
}

// The soft mask of the interface is the field opacityMask in the canvas record; the getter reads
// the same field.
KPL_LOCKED_SET(CDOMCanvas, const shared_ptr<IDOMBrush>&, setSoftMask, m_data.opacityMask)

void CDOMCanvas::setRenderingIntent(int32_t intent) {
    CKPLLock lock(m_lock);
    setRenderingIntentProperty(this, intent);
}

void CDOMCanvas::setBlackPointCompensation(int32_t value) {
    CKPLLock lock(m_lock);
    setNodeBlackPointCompensation(this, value);
}

void CDOMCanvas::setLanguage(std::u16string_view language) {
    CKPLLock lock(m_lock);
    // The length goes along with the pointer because a string view need not end in a null
    // character.
    m_data.language.assign(language.data(), language.size());
}

void CDOMCanvas::setAutomationName(std::u16string_view name) {
    CKPLLock lock(m_lock);
    m_data.automationName.assign(name.data(), name.size());
}

void CDOMCanvas::setAutomationHelpText(std::u16string_view text) {
    CKPLLock lock(m_lock);
    m_data.automationHelpText.assign(text.data(), text.size());
}

void CDOMCanvas::setEdgeMode(int32_t edgeMode) {
    // Modes above 1 are refused: setEdgeMode(2) throws and the old mode stays.
    if (edgeMode > 1) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kCanvasPlace, __LINE__);
    CKPLLock lock(m_lock);
    m_data.edgeMode = edgeMode;
}

KPL_LOCKED_SET(CDOMCanvas, const shared_ptr<IDOMTarget>&, setLinkTarget, m_data.linkTarget)
KPL_LOCKED_SET(CDOMCanvas, const shared_ptr<IRCObject>&, setExtraObject, m_data.extraObject)

// --- Char-path group ----------------------------------------------------------

shared_ptr<IKPLObject> CDOMCharPathGroup::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeDOMNode<CDOMCharPathGroup>();
}

bool CDOMCharPathGroup::init(const CClassParams& record) { return initFromRecord(m_data, record); }

// Needs no extra steps as in the plain group, because all the fields of this class are in m_data.
bool CDOMCharPathGroup::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    return copyNodeFromRecord(out, factory, classID(), m_data, this);
}

RectTmpl<double> CDOMCharPathGroup::getBounds(bool transformed, bool clipped) const {
    // Stroke paths replace the children as the source of the bounds. Their box is returned as it
    // is, so the group's own clip and transform are not applied to it, and the two flags go to the
    // stroke paths node instead.
    if (m_data.strokePaths) return m_data.strokePaths->getBounds(transformed, clipped);
    return finishChildBounds(getChildrenBounds(this), transformed, clipped);
}

// Does not look at the stroke paths. A caller that brings its own children's box must first ask
// boundsFromChildren, or the result will differ from getBounds.
RectTmpl<double> CDOMCharPathGroup::finishChildBounds(const RectTmpl<double>& children, bool transformed,
                                                      bool clipped) const {
    return groupBounds(children, m_data.transform, m_data.clip.get(), transformed, clipped);
}

void CDOMCharPathGroup::setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>&) {
    // Throws for null as well, like the transparency group and the canvas, but under the char-path
    // group's own place.
    throwKPLError(KPL_ERR_UNSUPPORTED, kCharPathPlace, kCharPathOptionalContentLine);
}

void CDOMCharPathGroup::setMarkedContentDetails(const shared_ptr<TulnOrvo::IMarkedContentDetails>&) {
    throwKPLError(KPL_ERR_UNSUPPORTED, kCharPathPlace, kCharPathStructureLine);
}

}  // namespace KPL
