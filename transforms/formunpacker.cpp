// The form unpacker: form instances become containers of copies of their
// form's content.
#include "formunpacker.h"

#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\formunpacker";
// Instances carrying this node flag are unpacked when only flagged ones are.
constexpr uint32_t kUnpackFlag = 9;
// Carried from the instance to its container.
constexpr uint32_t kKeptFlag = 8;

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

// The base class walks the instance first, then transformFormInstance replaces what comes back
// with a container holding deep copies of the form's children. The one option is mixed into the
// identity seed, so changing it changes the identity hash.
class CFormUnpackerTransform : public CTransformCommon<IFormUnpackerTransform> {
    using Base = CTransformCommon<IFormUnpackerTransform>;

public:
    void setUp(const shared_ptr<ISession>& session, const shared_ptr<IAbort>& abort) {
        if (!session) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(session, abort);
        m_onlyFlagged = false;
        stateInCacheKey = false;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        updateSeed();
    }

    void setOnlyFlaggedInstances(bool only) override {
        if (!initialised) fail(KPL_ERR_PANIC);
        // Setting the same value again returns before the seed is touched, so the identity hash
        // stays as it was.
        if (only == m_onlyFlagged) return;
        m_onlyFlagged = only;
        updateSeed();
    }

    // Appearances are left as they are.
    void transformAnnotation(const shared_ptr<IAnnotation>&) override {}

    void transformFormInstance(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFormInstance>& instance, bool* changed,
                               bool walkChildren, const CTransformState& state) override;

private:
    // Starts again from the name's seed each time, so the result depends on the present option
    // alone and not on how often it was switched.
    void updateSeed() {
        identitySeed = transformIdentitySeed("IFormUnpacker");
        const uint8_t option = m_onlyFlagged ? 1 : 0;
        hashData64(&option, 1, &identitySeed);
        updateIdentityHash();
    }

    bool m_onlyFlagged = false;
};

void CFormUnpackerTransform::transformFormInstance(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMFormInstance>& instance,
                                                   bool* changed, bool walkChildren, const CTransformState& state) {
    poll(kPlace);
    *changed = false;
    shared_ptr<IDOMNode> r;
    // Runs before the unpacking, so the copies made below are taken from the form as the base
    // class left it. It also sets changed, which the early returns pass on as it stands.
    Base::transformFormInstance(r, instance, changed, walkChildren, state);
    shared_ptr<IDOMFormInstance> fi = objectCast<IDOMFormInstance>(r);
    // The base class may hand back something other than a form instance; there is nothing to
    // unpack then.
    if (!fi) {
        out = r;
        return;
    }
    if (m_onlyFlagged) {
        IDOMNodeFlags* flags = fi->getFlags();
        if (!flags) fail(KPL_ERR_UNDEFINED);
        // In flagged-only mode an unmarked instance stays an instance, with any changes the base
        // class made.
        if (!flags->getFlag(kUnpackFlag)) {
            out = r;
            return;
        }
    }
    shared_ptr<IDOMForm> form = fi->getForm();
    // An instance with no form has no content to copy, so it is replaced by null and reported as
    // changed.
    if (!form) {
        *changed = true;
        out = nullptr;
        return;
    }
    const CTransformMatrix<double> m = fi->getTransform();
    const CTransformMatrix<double> n = form->getTransform();
    const RectTmpl<double> bounds = form->getBounds(false, true);
    const shared_ptr<IDOMBrush> mask = fi->getSoftMask();
    const int32_t blendMode = fi->getBlendMode();
    const float opacity = fi->getOpacity();
    const CTransformMatrix<double> identity;
    // The clip is in the space of the form's content, so it goes on whichever node carries the
    // form's transform n: the container when folded, the inner group otherwise.
    shared_ptr<IDOMPathGeometry> clip = IDOMPathGeometry::createFromRect(classFactory, bounds, true, identity);

    // A mask lives in the instance's space, so the form's transform folds in only without one.
    const bool fold = !mask || n == identity;
    CTransformMatrix<double> containerTransform = m;
    // The form's transform applies first, then the instance's. With n scaling by 2 and m moving by
    // 10, a point at 3 goes to 6 and then to 16.
    if (fold) containerTransform.preMultiply(n);

    shared_ptr<IDOMGroup> container;
    // The container is the plainest node that can hold the instance's attributes: a transparency
    // group for a special blend mode, a canvas for opacity or a mask, and a bare group when there
    // is neither.
    if (blendMode != kDOMBlendModeNormal) {
        shared_ptr<IDOMTransparencyGroup> t =
            createInstance<IDOMTransparencyGroup>(classFactory, DOMClassID::CDOMTransparencyGroup);
        if (!t) fail(KPL_ERR_DOM_CREATE);
        t->setOpacity(opacity);
        t->setBlendMode(blendMode);
        t->setSoftMask(mask);
        t->setTransform(containerTransform);
        container = t;
    } else if (opacity != 1.0f || mask) {
        IDOMCanvas::Data d;
        d.opacity = opacity;
        d.opacityMask = mask;
        d.transform = containerTransform;
        shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(classFactory, DOMClassID::CDOMCanvas, &d);
        if (!canvas) fail(KPL_ERR_DOM_CREATE);
        container = canvas;
    } else {
        container = IDOMGroup::create(classFactory, containerTransform, nullptr);
    }

    shared_ptr<IDOMGroup> target = container;
    if (fold) {
        container->setClip(clip);
    } else {
        // With a mask and a form transform that isn't the identity, n gets a group of its own. The
        // mask stays on the container under m alone, while the content is still placed by n and
        // then m.
        target = IDOMGroup::create(classFactory, n, clip);
        container->appendChild(target);
    }
    if (IDOMNodeFlags* flags = fi->getFlags(); flags && flags->getFlag(kKeptFlag))
        if (IDOMNodeFlags* kept = container->getFlags()) kept->setFlag(kKeptFlag, true);
    for (shared_ptr<IDOMNode> child = form->getFirstChild(); child; child = child->getNextSibling()) {
        poll(kPlace);
        // Copies are appended because the form keeps its own children: other instances may use
        // them, and moving a child would break the sibling walk of this loop.
        target->appendChild(child->cloneDeep(classFactory));
    }
    *changed = true;
    out = container;
}

}  // namespace

shared_ptr<IFormUnpackerTransform> IFormUnpackerTransform::create(const shared_ptr<ISession>& session,
                                                                  const shared_ptr<IAbort>& abort) {
    shared_ptr<CFormUnpackerTransform> t = makeObject<CFormUnpackerTransform>();
    t->setUp(session, abort);
    return t;
}

shared_ptr<IFormUnpackerTransform> IFormUnpackerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                  const shared_ptr<IAbort>& abort) {
    // Checked before the pointer is used as a session; from there both overloads share one setUp.
    if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    return create(shared_ptr<ISession>(sdk.get()), abort);
}

}  // namespace TulnOrvo
