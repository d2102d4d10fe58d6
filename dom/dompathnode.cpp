// The path node: a fixed core plus a stroke record and a record of rarely
// used attributes, each made only when a value needs it.
#include <algorithm>

#include "domcopy.h"
#include "domgroup.h"
#include "domnodesingle.h"
#include "dompathimpl.h"
#include "domshape.h"
#include "domutil.h"
#include "tulnshapes.h"

namespace KPL {

namespace {

// The doubled backslash is one character, so errors carry the place as dom\dompath.
constexpr const char* kPlace = "dom\\dompath";

[[noreturn]] void badArgument(int line) { throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, line); }

// The lines the two create functions report their errors at (error texts carry them).
constexpr int kFilledArgsLine = 23, kFilledCreateLine = 39;
// These are fixed numbers and do not follow edits to this file, unlike the __LINE__ used in other
// throws here. Moving code must not change them.
constexpr int kStrokedArgsLine = 66, kStrokedCreateLine = 92;
// The lines the setters and the fill-and-stroke split report their errors at
// (error texts carry them).
constexpr int kOpacityLine = 2808, kBlendModeLine = 2828, kStrokeOptionLine = 2933, kSplitFactoryLine = 3442,
              kSplitGroupLine = 3460, kSplitCanvasLine = 3476;

// The casts to unsigned fold two tests into one: -1 turns into 4294967295 and fails the same
// comparison that rejects 2, so the edge mode and the stroke mode can be only 0 or 1.
bool validRecord(const IDOMPathNode::Data& d) {
    return isUnitInterval(d.opacity) && d.blendMode <= kDOMBlendModeMax && uint32_t(d.edgeMode) <= 1 &&
           uint32_t(d.strokeMode) <= 1;
}

}  // namespace

// --- Create functions ----------------------------------------------------------------

shared_ptr<IDOMPathNode> IDOMPathNode::createFilled(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMPathGeometry>& geometry,
                                                    const shared_ptr<IDOMBrush>& fill,
                                                    const CTransformMatrix<double>& transform,
                                                    const shared_ptr<IDOMPathGeometry>& clip, float opacity,
                                                    int32_t blendMode, int32_t edgeMode) {
    // Only the factory is checked here. A missing geometry, fill or clip is accepted and stored as
    // null, while an opacity or mode out of range is caught by init and ends as the creation error
    // below.
    if (!factory) badArgument(kFilledArgsLine);
    Data record;
    record.geometry = geometry;
    record.fill = fill;
    record.transform = transform;
    record.clip = clip;
    record.opacity = opacity;
    record.blendMode = blendMode;
    record.edgeMode = edgeMode;
    shared_ptr<IDOMPathNode> node = createInstance<IDOMPathNode>(factory);
    if (!node || !node->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, kFilledCreateLine);
    return node;
}

shared_ptr<IDOMPathNode> IDOMPathNode::createStroked(
    IKPLClassFactory* factory, const shared_ptr<IDOMPathGeometry>& geometry, const shared_ptr<IDOMBrush>& stroke,
    const CTransformMatrix<double>& transform, const shared_ptr<IDOMPathGeometry>& clip, double strokeThickness,
    double miterLimit, int32_t lineJoin, int32_t startLineCap, int32_t endLineCap, int32_t dashCap, int32_t strokeMode,
    double dashOffset, DOMDashArray dashArray, bool zeroThicknessIsHairline, float opacity, int32_t blendMode,
    int32_t edgeMode) {
    if (!factory) badArgument(kStrokedArgsLine);
    Data record;
    record.geometry = geometry;
    record.stroke = stroke;
    record.transform = transform;
    record.clip = clip;
    record.strokeThickness = strokeThickness;
    record.miterLimit = miterLimit;
    record.lineJoin = lineJoin;
    record.startLineCap = startLineCap;
    record.endLineCap = endLineCap;
    record.dashCap = dashCap;
    // strokeMode is the creation record's name for what the node calls the miter style; init
    // stores it in miterStyle.
    record.strokeMode = strokeMode;
    record.dashOffset = dashOffset;
    record.zeroThicknessIsHairline = zeroThicknessIsHairline;
    record.opacity = opacity;
    record.blendMode = blendMode;
    record.edgeMode = edgeMode;
    shared_ptr<IDOMPathNode> node = createInstance<IDOMPathNode>(factory);
    if (!node || !node->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, kStrokedCreateLine);
    // The dashes go in after init because the creation record has no place for them. Each append
    // makes sure that a stroke record exists, so dashes are kept even when every other stroke
    // value is a default.
    for (double v : dashArray) node->appendDashValue(v);
    dashArray.clear();
    return node;
}

// --- Object ----------------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMPathNode::createObject(const CClassParams*, IKPLClassFactory*) {
    // The creation record is ignored here: the new node holds defaults, and values arrive through
    // a separate init call, as the two create functions show.
    return makeDOMNode<CDOMPathNode>();
}

CDOMPathNode::CDOMPathNode() = default;
CDOMPathNode::~CDOMPathNode() { releaseRecords(); }

// Takes no lock itself. init calls it with the lock held, and the destructor calls it when no
// other user of the node may remain.
void CDOMPathNode::releaseRecords() {
    m_extra.reset();
    m_stroke.reset();
}

CDOMPathNode::StrokeRecord& CDOMPathNode::stroke() {
    if (!m_stroke) m_stroke = std::make_unique<StrokeRecord>();
    return *m_stroke;
}

CDOMPathNode::ExtraRecord& CDOMPathNode::extra() {
    if (!m_extra) m_extra = std::make_unique<ExtraRecord>();
    return *m_extra;
}

bool CDOMPathNode::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    // Both tests come before the lock and before any change, so a record of the wrong type or with
    // values out of range returns false and leaves the node as it was.
    if (!d || !validRecord(*d)) return false;
    CKPLLock lock(m_lock);
    DOMDashArray dashes;
    // The dashes are moved out first because releaseRecords destroys the record that holds them. A
    // node with dashes {3, 1} that is initialised again with a record of pure defaults therefore
    // gets a new stroke record with default values and the same {3, 1}.
    if (m_stroke) dashes = std::move(m_stroke->dashes);
    releaseRecords();
    m_transform = d->transform;
    m_fill = d->fill;
    m_geometry = d->geometry;
    m_clip = d->clip;
    m_edgeMode = d->edgeMode;
    m_zeroWidthHairline = d->zeroThicknessIsHairline;
    m_overprintMode = d->overprintMode;
    m_fillOverprint = d->fillOverprint;
    m_strokeOverprint = d->strokeOverprint;
    m_strokeAdjust = d->strokeAdjust;
    // A record is made only if some value differs from its default, which keeps plain filled paths
    // small. A new stroke attribute has to be added to this test as well as to the copying below,
    // or it would be lost when it is the only one set.
    if (!dashes.empty() || d->stroke || d->strokeThickness != 1.0 || d->miterLimit != 10.0 || d->lineJoin != 0 ||
        d->startLineCap != 0 || d->endLineCap != 0 || d->dashCap != 0 || d->strokeMode != 0 || d->dashOffset != 0) {
        StrokeRecord& s = stroke();
        s.dashes = std::move(dashes);
        s.thickness = d->strokeThickness;
        s.miterLimit = d->miterLimit;
        s.stroke = d->stroke;
        s.lineJoin = d->lineJoin;
        s.startCap = d->startLineCap;
        s.endCap = d->endLineCap;
        s.dashCap = d->dashCap;
        s.miterStyle = d->strokeMode;
        s.dashOffset = d->dashOffset;
    }
    // A clip also brings this record into being, although the clip itself is stored in the node.
    // hasExtraRecord can thus be true while each value inside the record is still a default.
    if (d->opacity != 1.0f || d->snapsToDevicePixels || d->opacityMask || d->clip || d->blendMode != 1 ||
        !d->language.empty() || !d->automationName.empty() || !d->automationHelpText.empty() || d->linkTarget) {
        ExtraRecord& e = extra();
        e.opacity = d->opacity;
        e.blendMode = d->blendMode;
        e.snaps = d->snapsToDevicePixels;
        e.opacityMask = d->opacityMask;
        e.linkTarget = d->linkTarget;
        e.language = d->language;
        e.automationName = d->automationName;
        e.automationHelpText = d->automationHelpText;
    }
    return true;
}

// The inverse of init, for use with the lock held. Where an optional record is missing, the fields
// keep the defaults of Data, so passing the result to init creates no stroke record for a node
// that had none. The pointers are copied as they are: brushes and geometries are not duplicated at
// this step.
IDOMPathNode::Data CDOMPathNode::record() const {
    Data d;
    d.transform = m_transform;
    d.fill = m_fill;
    d.geometry = m_geometry;
    d.clip = m_clip;
    d.edgeMode = m_edgeMode;
    d.zeroThicknessIsHairline = m_zeroWidthHairline;
    d.overprintMode = m_overprintMode;
    d.fillOverprint = m_fillOverprint;
    d.strokeOverprint = m_strokeOverprint;
    d.strokeAdjust = m_strokeAdjust;
    if (m_stroke) {
        d.strokeThickness = m_stroke->thickness;
        d.miterLimit = m_stroke->miterLimit;
        d.stroke = m_stroke->stroke;
        d.lineJoin = m_stroke->lineJoin;
        d.startLineCap = m_stroke->startCap;
        d.endLineCap = m_stroke->endCap;
        d.dashCap = m_stroke->dashCap;
        d.strokeMode = m_stroke->miterStyle;
        d.dashOffset = m_stroke->dashOffset;
    }
    if (m_extra) {
        d.opacity = m_extra->opacity;
        d.blendMode = m_extra->blendMode;
        d.snapsToDevicePixels = m_extra->snaps;
        d.opacityMask = m_extra->opacityMask;
        d.linkTarget = m_extra->linkTarget;
        d.language = m_extra->language;
        d.automationName = m_extra->automationName;
        d.automationHelpText = m_extra->automationHelpText;
    }
    return d;
}

bool CDOMPathNode::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    CKPLLock lock(m_lock);
    if (!copyNodeFromRecord(out, factory, classID(), record(), this)) return false;
    auto* copy = dynamic_cast<IDOMPathNode*>(out.get());
    if (!copy) return false;
    // The creation record has no dashes, so they are handed over separately. The test for an empty
    // list matters because setStrokeDashArray makes a stroke record even for an empty array, and
    // the copy would then hold a record it does not need.
    if (m_stroke && !m_stroke->dashes.empty()) copy->setStrokeDashArray(m_stroke->dashes);
    return true;
}

RectTmpl<double> CDOMPathNode::getBounds(bool transformed, bool clipped) const {
    CKPLLock lock(m_lock);
    // Without a geometry there is nothing to measure, and neither the clip nor the node's
    // transform is looked at.
    if (!m_geometry) return RectTmpl<double>::emptyRect();
    RectTmpl<double> r;
    m_geometry->getBounds(r, true);
    // The brush decides whether the box grows. A node with a thickness but no stroke brush keeps
    // the bare geometry box.
    if (!r.isEmpty() && m_stroke && m_stroke->stroke) {
        double pad = m_stroke->thickness;
        // The box grows by the full thickness on each side, more than the half a stroke covers
        // beside its line, and miter corners can reach further still. With thickness 2 and limit
        // 10 the pad is max(2, 10 * 0.5 * 2) = 10, so a box at (10, 10) of size 20 by 20 becomes
        // (0, 0) of size 40 by 40. With limit 1 the thickness wins and the pad stays 2.
        if (m_stroke->lineJoin == eDOMLineJoinMiter) pad = std::max(pad, m_stroke->miterLimit * 0.5 * pad);
        r = RectTmpl<double>(r.x - pad, r.y - pad, r.width + 2 * pad, r.height + 2 * pad);
    }
    // The clip is applied after the stroke padding, because it cuts the stroke as well, and before
    // the node's transform, because clip and geometry share the node's inner coordinates. Swapping
    // these steps would intersect boxes from two different spaces.
    if (!r.isEmpty() && m_clip && clipped) {
        RectTmpl<double> c;
        m_clip->getBounds(c, true);
        r.intersect(c);
    }
    r = normalizedRect(r);
    if (transformed) m_transform.transformRect(r);
    return r;
}

// --- Accessors ---------------------------------------------------------------------------

const CTransformMatrix<double>& CDOMPathNode::getTransform() const {
    CKPLLock lock(m_lock);
    return m_transform;
}

void CDOMPathNode::setTransform(const CTransformMatrix<double>& transform) {
    CKPLLock lock(m_lock);
    m_transform = transform;
}

float CDOMPathNode::getOpacity() const {
    CKPLLock lock(m_lock);
    return m_extra ? m_extra->opacity : 1.0f;
}

void CDOMPathNode::setOpacity(float opacity) {
    // Checked before the lock is taken and before anything is written, so a rejected value leaves
    // the node unchanged. Any accepted value makes the extra record, 1 included.
    if (!isUnitInterval(opacity)) badArgument(kOpacityLine);
    CKPLLock lock(m_lock);
    extra().opacity = opacity;
}

int32_t CDOMPathNode::getBlendMode() const {
    CKPLLock lock(m_lock);
    return m_extra ? m_extra->blendMode : kDOMBlendModeNormal;
}

void CDOMPathNode::setBlendMode(int32_t blendMode) {
    if (blendMode > kDOMBlendModeMax) badArgument(kBlendModeLine);
    CKPLLock lock(m_lock);
    // Setting the default on a node without the record would store nothing new, so no record is
    // made. When the record exists the value must be written, since it may replace another mode.
    if (!m_extra && blendMode == kDOMBlendModeNormal) return;
    extra().blendMode = blendMode;
}

int32_t CDOMPathNode::getEdgeMode() const {
    CKPLLock lock(m_lock);
    return m_edgeMode;
}

void CDOMPathNode::setEdgeMode(int32_t edgeMode) {
    if (uint32_t(edgeMode) > 1) badArgument(__LINE__);
    CKPLLock lock(m_lock);
    m_edgeMode = edgeMode;
}

// A getter falls back to a constant when there is no stroke record, while a setter makes the
// record whatever the value, so setting thickness 1 on a plain node is enough to create it. The
// setters check no ranges; setMiterStyle is written out below because it does.
#define KPL_STROKE_ACCESSORS(Type, Get, Set, field, fallback) \
    Type CDOMPathNode::Get() const {                             \
        CKPLLock lock(m_lock);                                   \
        return m_stroke ? m_stroke->field : fallback;            \
    }                                                            \
    void CDOMPathNode::Set(Type value) {                         \
        CKPLLock lock(m_lock);                                   \
        stroke().field = value;                                  \
    }

KPL_STROKE_ACCESSORS(double, getStrokeThickness, setStrokeThickness, thickness, 1.0)
KPL_STROKE_ACCESSORS(double, getStrokeMiterLimit, setStrokeMiterLimit, miterLimit, 10.0)
KPL_STROKE_ACCESSORS(double, getStrokeDashOffset, setStrokeDashOffset, dashOffset, 0.0)
KPL_STROKE_ACCESSORS(int32_t, getStrokeLineJoin, setStrokeLineJoin, lineJoin, 0)
KPL_STROKE_ACCESSORS(int32_t, getStrokeStartLineCap, setStrokeStartLineCap, startCap, 0)
KPL_STROKE_ACCESSORS(int32_t, getStrokeEndLineCap, setStrokeEndLineCap, endCap, 0)
KPL_STROKE_ACCESSORS(int32_t, getStrokeDashCap, setStrokeDashCap, dashCap, 0)
#undef KPL_STROKE_ACCESSORS

int32_t CDOMPathNode::getMiterStyle() const {
    CKPLLock lock(m_lock);
    return m_stroke ? m_stroke->miterStyle : 0;
}

void CDOMPathNode::setMiterStyle(int32_t style) {
    if (uint32_t(style) > 1) badArgument(kStrokeOptionLine);
    CKPLLock lock(m_lock);
    stroke().miterStyle = style;
}

// These fields sit in the node itself, so neither optional record is consulted or created by their
// accessors.
KPL_LOCKED_GET(CDOMPathNode, bool, getZeroWidthHairline, m_zeroWidthHairline)
KPL_LOCKED_SET(CDOMPathNode, bool, setZeroWidthHairline, m_zeroWidthHairline)
KPL_LOCKED_GET(CDOMPathNode, bool, getFillOverprint, m_fillOverprint)
KPL_LOCKED_SET(CDOMPathNode, bool, setFillOverprint, m_fillOverprint)
KPL_LOCKED_GET(CDOMPathNode, bool, getStrokeOverprint, m_strokeOverprint)
KPL_LOCKED_SET(CDOMPathNode, bool, setStrokeOverprint, m_strokeOverprint)
KPL_LOCKED_GET(CDOMPathNode, bool, getOverprintMode, m_overprintMode)
KPL_LOCKED_SET(CDOMPathNode, bool, setOverprintMode, m_overprintMode)
KPL_LOCKED_GET(CDOMPathNode, bool, getStrokeAdjust, m_strokeAdjust)
KPL_LOCKED_SET(CDOMPathNode, bool, setStrokeAdjust, m_strokeAdjust)
KPL_LOCKED_GET(CDOMPathNode, shared_ptr<IDOMBrush>, getFill, m_fill)
KPL_LOCKED_SET(CDOMPathNode, const shared_ptr<IDOMBrush>&, setFill, m_fill)
KPL_LOCKED_GET(CDOMPathNode, shared_ptr<IDOMPathGeometry>, getGeometry, m_geometry)
KPL_LOCKED_SET(CDOMPathNode, const shared_ptr<IDOMPathGeometry>&, setGeometry, m_geometry)
KPL_LOCKED_GET(CDOMPathNode, shared_ptr<IDOMPathGeometry>, getClip, m_clip)
KPL_LOCKED_SET(CDOMPathNode, const shared_ptr<IDOMPathGeometry>&, setClip, m_clip)

bool CDOMPathNode::getSnapsToDevicePixels() const {
    CKPLLock lock(m_lock);
    return m_extra && m_extra->snaps;
}

void CDOMPathNode::setSnapsToDevicePixels(bool snaps) {
    CKPLLock lock(m_lock);
    if (!m_extra && !snaps) return;
    extra().snaps = snaps;
}

// An absent record reads as an empty string. The setter makes the record even when it is given an
// empty string.
#define KPL_EXTRA_STRING(Get, Set, field)                   \
    KPLString CDOMPathNode::Get() const {                    \
        CKPLLock lock(m_lock);                               \
        return m_extra ? m_extra->field : KPLString();       \
    }                                                        \
    void CDOMPathNode::Set(std::u16string_view value) {      \
        CKPLLock lock(m_lock);                               \
        extra().field = KPLString(value);                    \
    }

KPL_EXTRA_STRING(getLanguage, setLanguage, language)
KPL_EXTRA_STRING(getAutomationName, setAutomationName, automationName)
KPL_EXTRA_STRING(getAutomationHelpText, setAutomationHelpText, automationHelpText)
#undef KPL_EXTRA_STRING

shared_ptr<IDOMTarget> CDOMPathNode::getLinkTarget() const {
    CKPLLock lock(m_lock);
    return m_extra ? m_extra->linkTarget : nullptr;
}

void CDOMPathNode::setLinkTarget(const shared_ptr<IDOMTarget>& target) {
    CKPLLock lock(m_lock);
    extra().linkTarget = target;
}

shared_ptr<IDOMBrush> CDOMPathNode::getOpacityMask() const {
    CKPLLock lock(m_lock);
    return m_extra ? m_extra->opacityMask : nullptr;
}

void CDOMPathNode::setOpacityMask(const shared_ptr<IDOMBrush>& mask) {
    CKPLLock lock(m_lock);
    if (!m_extra && !mask) return;  // clearing an absent mask makes no record
    extra().opacityMask = mask;
}

shared_ptr<IDOMBrush> CDOMPathNode::getStroke() const {
    CKPLLock lock(m_lock);
    return m_stroke ? m_stroke->stroke : nullptr;
}

void CDOMPathNode::setStroke(const shared_ptr<IDOMBrush>& brush) {
    CKPLLock lock(m_lock);
    // Passing null removes the brush but keeps the record with its thickness, caps and dashes, so
    // a brush set later finds the old style again.
    stroke().stroke = brush;
}

// An array counts as dashes only if some entry is above zero: {0, 3} is dashed, while {0, 0} is
// not, although getStrokeDashCount reports 2 for both.
bool CDOMPathNode::isDashed() const {
    CKPLLock lock(m_lock);
    if (!m_stroke) return false;
    for (double v : m_stroke->dashes)
        if (v > 0) return true;
    return false;
}

// The static empty array gives nodes without a stroke record something to refer to, since a
// reference to a temporary would dangle. The lock covers only the lookup, so a caller should not
// keep the reference across init, which replaces the record.
const DOMDashArray& CDOMPathNode::getStrokeDashArray() const {
    static const DOMDashArray kNoDashes{};
    CKPLLock lock(m_lock);
    return m_stroke ? m_stroke->dashes : kNoDashes;
}

void CDOMPathNode::setStrokeDashArray(const DOMDashArray& dashes) {
    CKPLLock lock(m_lock);
    stroke().dashes = dashes;
}

uint32_t CDOMPathNode::getStrokeDashCount() const {
    CKPLLock lock(m_lock);
    return m_stroke ? m_stroke->dashes.size() : 0;
}

void CDOMPathNode::clearDashArray() {
    CKPLLock lock(m_lock);
    // Clearing needs no record, so none is made. An existing one stays, because its other values
    // may still matter.
    if (m_stroke) m_stroke->dashes.clear();
}

void CDOMPathNode::appendDashValue(double value) {
    CKPLLock lock(m_lock);
    stroke().dashes.push_back(value);
}

int32_t CDOMPathNode::getRenderingIntent() const {
    CKPLLock lock(m_lock);
    // The intent is kept neither in a member nor in an optional record: the helper works on the
    // node itself. It is therefore missing from record(), and the same holds for the black point
    // compensation below.
    return getNodeRenderingIntent(this);
}

void CDOMPathNode::setRenderingIntent(int32_t intent) {
    CKPLLock lock(m_lock);
    setRenderingIntentProperty(this, intent);
}

int32_t CDOMPathNode::getBlackPointCompensation() const {
    CKPLLock lock(m_lock);
    return getNodeBlackPointCompensation(this);
}

void CDOMPathNode::setBlackPointCompensation(int32_t value) {
    CKPLLock lock(m_lock);
    setNodeBlackPointCompensation(this, value);
}

bool CDOMPathNode::hasStrokeRecord() const {
    CKPLLock lock(m_lock);
    return bool(m_stroke);
}

bool CDOMPathNode::hasExtraRecord() const {
    CKPLLock lock(m_lock);
    return bool(m_extra);
}

// --- Fill and stroke splitting, shapes --------------------------------------------------

shared_ptr<IDOMNode> CDOMPathNode::splitFillAndStroke(IKPLClassFactory* factory) {
    if (!factory) badArgument(kSplitFactoryLine);
    CKPLLock lock(m_lock);
    // With a fill or a stroke missing there is nothing to split, so the node itself is returned,
    // untouched and still with its own opacity, mask and transform.
    if (!m_fill || !m_stroke || !m_stroke->stroke) return shared_ptr<IDOMNode>(this);
    const float opacity = m_extra ? m_extra->opacity : 1.0f;
    const int32_t blend = m_extra ? m_extra->blendMode : kDOMBlendModeNormal;
    const shared_ptr<IDOMBrush> mask = m_extra ? m_extra->opacityMask : nullptr;
    shared_ptr<IDOMNode> container;
    // Opacity, mask and blend mode must apply once to fill and stroke together. If each part kept
    // an opacity of 0.5, the fill would show through the inner half of the stroke. The container
    // therefore takes these values, and the simplest kind that can hold them is chosen: a plain
    // group for none, a canvas for opacity or mask, a transparency group for a blend mode.
    if (blend == kDOMBlendModeNormal && opacity == 1.0f && !mask) {
        container = IDOMGroup::create(factory, m_transform, nullptr);
    } else if (blend == kDOMBlendModeNormal) {
        shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(factory);
        if (!canvas) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, kSplitCanvasLine);
        canvas->setOpacity(opacity);
        canvas->setSoftMask(mask);
        canvas->setTransform(m_transform);
        container = canvas;
    } else {
        shared_ptr<IDOMTransparencyGroup> group = createInstance<IDOMTransparencyGroup>(factory);
        if (!group) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, kSplitGroupLine);
        group->setOpacity(opacity);
        group->setSoftMask(mask);
        group->setBlendMode(blend);
        group->setTransform(m_transform);
        container = group;
    }
    container->setUserValue(getUserValue());
    shared_ptr<IDOMPathNode> parts[2];
    for (int i = 0; i < 2; ++i) {
        // A clone the factory cannot make is error 2.
        shared_ptr<IKPLObject> copy;
        if (!clone(copy, factory) || !copy) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        parts[i] = objectCast<IDOMPathNode>(std::move(copy));
        if (!parts[i]) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        // What moved to the container is reset on the parts, or it would count twice: a transform
        // scaling by 2 would end up scaling by 4. The clip stays on both parts, and it still fits
        // because it lies in the coordinates beneath the moved transform.
        parts[i]->setUserValue(nullptr);
        parts[i]->setOpacity(1.0f);
        parts[i]->setOpacityMask(nullptr);
        parts[i]->setBlendMode(kDOMBlendModeNormal);
        parts[i]->setTransform(CTransformMatrix<double>());
    }
    // Each part loses one of its two brushes. The fill is appended first and the stroke second,
    // which keeps the stroke on top in the usual painting order.
    parts[0]->setStroke(nullptr);
    parts[1]->setFill(nullptr);
    for (shared_ptr<IDOMPathNode>& p : parts) {
        // Each part is completed before it joins the container, and the container only after its
        // last child.
        p->setCompleted();
        container->appendChild(p);
    }
    container->setCompleted();
    return container;
}

void CDOMPathNode::getShape(shared_ptr<IDOMShape>& out, const CTransformMatrix<double>& matrix, float resolution,
                            IKPLClassFactory* factory) {
    CKPLLock lock(m_lock);
    static const char* const kFunction = "KPL::CDOMPathNode::getShape";
    // The node passes a pointer to itself and keeps its lock during the whole conversion, so the
    // attributes cannot change halfway. Any accessor called back on the same thread enters that
    // lock again.
    TulnShape* span = makeShapeFromPath(factory, shared_ptr<IDOMPathNode>(this), matrix, resolution, 0);
    if (!span) {
        reportWarningMessage(kFunction, "Could not make shape for path!");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    IDOMShape::Data record;  // adopts the reference
    record.resolution = resolution;
    record.spanShape = span;
    shared_ptr<IDOMShape> shape = createInstance<IDOMShape>(factory);
    if (!shape || !shape->init(record)) {
        reportWarningMessage(kFunction, "Could not initialise new shape!");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // Assigned last, so the caller's pointer keeps its former value when one of the steps above
    // throws.
    out = std::move(shape);
}

}  // namespace KPL
