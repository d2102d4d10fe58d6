// The optional-content fixer: optional content resolved for one event.
#include "optionalcontentfixer.h"

#include "pdfcontentdetails.h"
#include "transformspriv.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

// Resolves optional content for one chosen event, so that what is shown stays without its
// conditions and what is hidden goes. Nodes are judged after the base class has walked them, from
// a marked-content property or from a group's details; a hidden node comes back as null. Image
// brushes are judged apart, because an alternate image may take the place of a hidden one. Both
// paths read the same event and optional-content object, and a change to either renews the
// identity seed and hash. Set-up comes first, since setting an event or transforming a node fails
// without it.
constexpr const char* kPlace = "transforms\\optionalcontent";

[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }

class COptionalContentFixerTransform : public CTransformCommon<IOptionalContentFixerTransform> {
    using Base = CTransformCommon<IOptionalContentFixerTransform>;

public:
    ~COptionalContentFixerTransform() override { m_optionalContent.reset(); }

    // Fills in what the constructor leaves open and ends by building the first identity hash, from
    // event 0 and no optional content.
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        Base::init(shared_ptr<ISession>(sdk.get()), abort);
        // The state belongs in the cache key because one image brush can give two results:
        // untouched as an alternate image, resolved in other uses. Brush usage is the one part of
        // the state that this class's own code reads.
        stateInCacheKey = true;
        dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
        dependsOnTranslation = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
        // An alternate image (usage 5) is kept as it is; elsewhere the brush is resolved.
        dependsOnBrushUsage = true;
        changesImageBrushes = true;
        updateSeed();
    }

    void setOptionalContent(const shared_ptr<IOptionalContent>& optionalContent) override {
        // Null is accepted and gets the number 0. Setting the same object twice still takes a new
        // number, and so a new hash.
        m_optionalContent = optionalContent;
        // A new number for every object set: another object at a released one's address is not the same.
        m_optionalContentID = optionalContent ? generateUniqueID() : 0;
        updateSeed();
    }

    void setEvent(int32_t event) override {
        if (!initialised) fail(KPL_ERR_PANIC);
        // Only 0, 1 and 2 are accepted.
        if (event < 0 || event > 2) fail(KPL_ERR_BAD_ARGUMENTS);
        // An unchanged event keeps the present identity hash.
        if (event == m_event) return;
        m_event = event;
        updateSeed();
    }

    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& state) override;

    void transformImageBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMImageBrush>& brush,
                             const CTransformState& state) override;

private:
    // Starts again from the name's seed on each call, so the hash depends on the present event and
    // number and not on the settings that came before.
    void updateSeed() {
        identitySeed = transformIdentitySeed("IOptionalContentFixerTransform");
        const uint32_t event = uint32_t(m_event);
        // Bytes are taken lowest first by shifting, so the hash does not depend on the machine's
        // byte order: event 2 is hashed as 2, 0, 0, 0.
        const uint8_t bytes[4] = {uint8_t(event), uint8_t(event >> 8), uint8_t(event >> 16), uint8_t(event >> 24)};
        hashData64(bytes, 4, &identitySeed);
        uint8_t id[8];
        for (int i = 0; i < 8; ++i) id[i] = uint8_t(m_optionalContentID >> (8 * i));
        hashData64(id, 8, &identitySeed);
        // Last, once the seed has taken in both values.
        updateIdentityHash();
    }

    // Details of a kind that carries no verdict leave the content shown.
    bool isVisible(const shared_ptr<IOptionalContentDetails>& details) const {
        auto* membership = details.get();
        if (!membership) return true;
        // The membership counts events from 1, so the stored 0 to 2 are passed as 1 to 3.
        return membership->isVisible(uint32_t(m_event + 1), m_optionalContent.get());
    }

    shared_ptr<IDOMBrush> alternateFor(const shared_ptr<IDOMPDFAlternateImage>& alternate,
                                       const IDOMImageBrush& replaced) const {
        // The alternate's brush is cloned before it is placed, which leaves the one held by the
        // alternate as it was. Viewport and transform come from the replaced brush, so that the
        // new image fills the same place.
        shared_ptr<IDOMImageBrush> copy = cloneAs<IDOMImageBrush>(alternate->getImageBrush(), classFactory);
        copy->setViewport(replaced.getViewport());
        copy->setBrushTransform(replaced.getBrushTransform());
        return copy;
    }

    // Works on a clone, as other nodes may share the brush. The details are cleared only where
    // they have just been judged, so that a later pass does not judge them again.
    shared_ptr<IDOMImageBrush> withoutAlternates(const shared_ptr<IDOMImageBrush>& brush, bool clearDetails) const {
        if (!classFactory) fail(KPL_ERR_UNDEFINED);
        shared_ptr<IDOMImageBrush> copy = cloneAs<IDOMImageBrush>(brush, classFactory);
        if (clearDetails) copy->setOptionalContentDetails(nullptr);
        copy->setAlternateImages({});
        return copy;
    }

    int32_t m_event = 0;
    shared_ptr<IOptionalContent> m_optionalContent;
    uint64_t m_optionalContentID = 0;
};

[[noreturn]] void nullAlternate(int line = __builtin_LINE()) {
    transformFail(KPL_ERR_BAD_BRUSH, kPlace, line, "Alternate image vector has NULL entry");
}

void COptionalContentFixerTransform::transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node,
                                               bool* changed, bool walkChildren, const CTransformState& state) {
    if (!initialised) fail(KPL_ERR_PANIC);
    poll(kPlace);
    bool ignored = false;
    // A caller may pass null for the flag; the code below can then write to it without asking.
    if (!changed) changed = &ignored;
    *changed = false;
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<IDOMNode> result;
    // The base class goes first, so the node judged below is the one it hands back, which may be
    // another object or null.
    Base::transform(result, node, changed, walkChildren, state);
    if (!result) {
        out = nullptr;
        return;
    }
    bool visible = true;
    PValue mc;
    // Only a property holding an object or a reference is looked at, and only one that casts to
    // optional content is removed; other marked content stays on the node.
    if (result->getProperty("MC", mc) && (mc.getTag() == PValue::kObject || mc.getTag() == PValue::kReference)) {
        if (auto oc = objectCast<IDOMOptionalContent>(mc.getObject())) {
            visible = oc->isVisible(m_event);
            result->removeProperty("MC");
            *changed = true;
        }
    }
    if (result->getNodeType() == eDOMGroupNode) {
        if (shared_ptr<IDOMGroup> g = objectCast<IDOMGroup>(result)) {
            if (shared_ptr<IOptionalContentDetails> details = g->getOptionalContentDetails()) {
                visible = isVisible(details);
                g->setOptionalContentDetails(nullptr);
                *changed = true;
            }
        }
    }
    if (!visible) {
        *changed = true;
        // Null tells the caller to drop the node, with all that is under it.
        out = nullptr;
        return;
    }
    out = std::move(result);
}

void COptionalContentFixerTransform::transformImageBrush(shared_ptr<IDOMBrush>& out,
                                                         const shared_ptr<IDOMImageBrush>& brush,
                                                         const CTransformState& state) {
    if (!brush) fail(KPL_ERR_BAD_ARGUMENTS);
    poll(kPlace);
    // Holds its own reference: out and brush may be the same variable, and writing out would then
    // change brush as well.
    const shared_ptr<IDOMImageBrush> b = brush;
    if (state.brushUsage == eBrushUsageAlternateImage) {
        out = b;
        return;
    }
    const shared_ptr<IOptionalContentDetails> details = b->getOptionalContentDetails();
    const CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates = b->getAlternateImages();
    if (!details) {
        // Without details the brush itself is shown, except for event 1, where the first alternate
        // marked as default for printing replaces it.
        if (m_event == 1) {
            for (const shared_ptr<IDOMPDFAlternateImage>& a : alternates) {
                if (!a) nullAlternate();
                if (a->isDefaultForPrinting()) {
                    out = alternateFor(a, *b);
                    return;
                }
            }
        }
        // With no alternates there is nothing to resolve, and the same object goes back uncopied.
        if (alternates.empty())
            out = b;
        else
            out = withoutAlternates(b, false);
        return;
    }
    // A visible brush wins over its alternates, which are dropped together with the details.
    if (isVisible(details)) {
        out = withoutAlternates(b, true);
        return;
    }
    for (const shared_ptr<IDOMPDFAlternateImage>& a : alternates) {
        if (!a) nullAlternate();
        // For a hidden brush the first alternate with details of its own that are visible is
        // taken. One without details is passed over: of three alternates, the first without
        // details, the second hidden and the third visible, the third is used.
        if (shared_ptr<IOptionalContentDetails> own = a->getOptionalContentDetails(); own && isVisible(own)) {
            out = alternateFor(a, *b);
            return;
        }
    }
    // Hidden, and no alternate to show: null removes the brush.
    out = nullptr;
}

}  // namespace

shared_ptr<IOptionalContentFixerTransform> IOptionalContentFixerTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                                  const shared_ptr<IAbort>& abort) {
    shared_ptr<COptionalContentFixerTransform> t = makeObject<COptionalContentFixerTransform>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
