// Transparency groups and soft masks: the entry a group's content collects
// in, how it ends (a transparency group in its parent, the page group's
// content, or a soft-mask brush held by the device under its number), and
// the builder's operations that begin, parametrise and end groups.
#include <cmath>

#include "colour.h"
#include "domdvdevice.h"
#include "domdvfonttype3.h"
#include "domdvinstance.h"
#include "graphics.h"
#include "kplerror.h"
#include "pdfcontent.h"
#include "vmcore.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvtransgroup";

// The caller passes its own __LINE__, because taking it in here would report this helper's line
// for every error. Neither helper returns, so code after a failed check may rely on the condition.
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
[[noreturn]] void failWith(int line, const char* message) { domdvFailWith(KPL_ERR_GENERAL, kPlace, line, message); }

// Two enumerators share 0x80 but belong to different fields: kGroupPlainPage is tested in the
// description's flags, kSpaceCalibrated in its colourSpace. Swapping them would compile and give
// wrong results.
enum : int32_t {
    kGroupKnockout = 0x1,
    kGroupIsolated = 0x2,
    kGroupPage = 0x4,
    kGroupSoftMask = 0x8,
    kGroupPlainPage = 0x80,
    kSpaceCalibrated = 0x80,
};

bool isTransGroupKind(int32_t k) { return k == eDomDvTransGroupState || k == eDomDvPageGroupState; }

// The reader begins a group form's group before it concatenates the form's
// Matrix: the group's space is the one the Matrix makes. 1 read, 0 none,
// -1 a Matrix that is not six finite numbers.
int readerGroupMatrix(VmContext* ctx, float (&m)[6]) {
    // Without a current group form that carries a Matrix the answer is 0 and m stays unwritten, so
    // a caller may read m only when the result is 1.
    const PdfContentState* cs = ctx ? pdfCurrentState(ctx) : nullptr;
    if (!cs || cs->kind != PCK_GROUP || cs->matrix == VM_NULL || cs->matrix == VM_EMPTY || cs->matrix == 0) return 0;
    if (!objArrayToFloats(cs->matrix, m, 6)) return -1;
    for (float v : m)
        if (!std::isfinite(v)) return -1;
    return 1;
}

}  // namespace

// A replaceable hook: create() calls whatever it points to, and a null pointer counts as "no
// Matrix", leaving the builder's current matrix as the group's.
int (*CDomDvTransGroupState::contentGroupMatrix)(VmContext*, float (&)[6]) = readerGroupMatrix;

// --- The entry -----------------------------------------------------------------------------

shared_ptr<CDomDvTransGroupState> CDomDvTransGroupState::create(CDomDvInstance* builder,
                                                                const DomDvGroupDescription* description) {
    // Builds the entry from the builder's state at this moment. Every refusal throws before the
    // entry is returned, so beginTransparencyGroup pushes either a complete entry or nothing.
    if (!builder || !description) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<CDomDvTransGroupState> e = makeObject<CDomDvTransGroupState>();
    e->m_device = builder->getDevice();
    e->m_groupMatrix = builder->getCurrentMatrix();
    float m[6];
    const int read = contentGroupMatrix ? contentGroupMatrix(builder->getContext(), m) : 0;
    if (read < 0) failWith(__LINE__, "Could not unpack Group matrix!");
    if (read > 0) e->m_groupMatrix = DomDvMatrix::product(CDomDvInstance::convertMatrix(m), e->m_groupMatrix);
    const int32_t flags = description->flags;
    e->m_softMask = (flags & kGroupSoftMask) != 0;
    // A mask with colourSpace 0 is an alpha mask and any other value makes a luminosity mask:
    // flags 0x8 with colourSpace 0 gives alpha, with colourSpace 3 luminosity.
    e->m_alphaMask = e->m_softMask && description->colourSpace == 0;
    e->m_pageGroup = (flags & kGroupPage) != 0;
    e->m_plainPageGroup = e->m_pageGroup && (flags & kGroupPlainPage) != 0;
    const CDomDevice& device = *e->m_device;
    shared_ptr<IDOMColorSpace> space;
    // A calibrated space without a profile index is delivered later through setGroupColourSpace.
    // The test for >= 1 keeps negative values out, since -1 also has bit 0x80 set.
    e->m_waitingForColourSpace = description->colourSpace >= 1 && description->profileIndex < 1 &&
                                 (description->colourSpace & kSpaceCalibrated) != 0;
    // Profile indexes count from 1. An index beyond the registered profiles, or one that yields no
    // space, falls through to the device space chosen below.
    if (description->profileIndex >= 1 && size_t(description->profileIndex) <= device.getProfileCount())
        space = e->m_device->getRegisteredProfileSpace(description->profileIndex);
    if (!space) {
        // Only the low five bits choose the space, which drops the calibrated bit: 0x83 & 31 is 3,
        // so such a group holds DeviceRGB until its calibrated space arrives. 0 and 31 leave the
        // group without a space; 2, for instance, is an error.
        switch (description->colourSpace & 31) {
        case 0:
        case 31: break;
        case 1: space = device.getDeviceGray(); break;
        case 3: space = device.getDeviceRGB(); break;
        case 4: space = device.getDeviceCMYK(); break;
        default: fail(KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    IKPLClassFactory* f = builder->getFactory();
    // Both cases collect into an ordinary group, which carries no colour space, opacity or blend
    // mode. endTransparencyGroup finds no transparency group in such a container and so hands none
    // to the page.
    if (e->m_plainPageGroup || (!e->m_softMask && isUncolouredGlyphBuilder(builder))) {
        // An uncoloured glyph cannot blend.
        e->m_container = IDOMGroup::create(f, DomDvMatrix(), nullptr);
        return e;
    }
    shared_ptr<IDOMTransparencyGroup> group = IDOMTransparencyGroup::create(
        f, DomDvMatrix(), nullptr, 1.0f, nullptr, 1, space, (flags & kGroupIsolated) != 0, (flags & kGroupKnockout) != 0);
    if (!group) fail(KPL_ERR_DOM_CREATE, __LINE__);
    // A soft mask keeps the neutral values it was created with, full opacity among them. Other
    // groups take the device's compositing state as it stands when the group begins, not when it
    // ends.
    if (!e->m_softMask) {
        builder->applyGroupCompositing(group, true);
        builder->applyRenderingIntent(group);
        if (device.getPdfVersion() >= 2.0f) builder->applyBlackPointCompensation(group);
    }
    e->m_container = group;
    return e;
}

shared_ptr<IDOMNode> CDomDvTransGroupState::getContainer() {
    if (!m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    return m_container;
}

// Like the backdrop and the number, a transfer function is accepted only by a soft-mask entry. It
// is merely stored here and takes effect when finishInto makes the brush.
void CDomDvTransGroupState::setTransferFunction(const shared_ptr<IDOMFunction>& function) {
    if (!function) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_softMask) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_transfer = function;
}

void CDomDvTransGroupState::setBackdropColour(const shared_ptr<IDOMColor>& colour) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_softMask) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_backdrop = colour;
}

void CDomDvTransGroupState::setSoftMaskNumber(int32_t number) {
    // 0 is refused because endTransparencyGroup uses it to say that no number was given.
    if (number == 0) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_softMask) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_softMaskNumber = number;
}

// Works once per group: the flag is cleared only after the space is set, so a failure leaves the
// entry still waiting, while a second successful delivery is impossible.
void CDomDvTransGroupState::setGroupColourSpace(const ColourRecord* colour) {
    if (!m_waitingForColourSpace)
        failWith(__LINE__, "Internal Error: Were not expecting a calibrated colorspace for this group");
    auto* group = dynamic_cast<IDOMTransparencyGroup*>(m_container.get());
    if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
    group->setColorSpace(m_device->getColourSpaceOfColour(colour));
    m_waitingForColourSpace = false;
}

// Stored unchecked; finishInto writes the pair to the node only when neither number is negative.
void CDomDvTransGroupState::setGroupXObjectReference(int32_t objectNumber, int32_t generation) {
    m_objectNumber = objectNumber;
    m_generation = generation;
}

void CDomDvTransGroupState::checkColourSpaceArrived() const {
    if (m_waitingForColourSpace)
        failWith(__LINE__, "Internal Error: Were expecting a calibrated colorspace that has not arrived");
}

// Hands over the collected content and gives up the container, so a second call fails. A soft mask
// becomes a brush held by the device and leaves parent untouched; a page group has its children
// moved into parent one by one until none is left; any other group is appended whole.
void CDomDvTransGroupState::finishInto(const shared_ptr<IDOMNode>& parent) {
    if (!parent) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_container) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Tested before the colour space check, so that an abandoned group is dropped without an error
    // even if its calibrated space never came.
    if (m_abandoned) {
        m_container.reset();
        return;
    }
    checkColourSpaceArrived();
    // The mask test comes first: an entry flagged as both mask and page group (0x8 | 0x4) ends as
    // a mask.
    if (m_softMask) {
        shared_ptr<IDOMTransparencyGroup> group = objectCast<IDOMTransparencyGroup>(m_container);
        if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The DOM refuses a backdrop on an alpha mask: only a luminosity mask takes one.
        shared_ptr<IDOMSoftMaskBrush> mask = IDOMSoftMaskBrush::create(
            m_device->getFactory(), group, m_alphaMask ? IDOMSoftMaskBrush::eAlpha : IDOMSoftMaskBrush::eLuminosity,
            DomDvMatrix(), m_alphaMask ? shared_ptr<IDOMColor>() : m_backdrop, m_transfer);
        m_device->setPendingSoftMask(mask, m_softMaskNumber);
    } else if (m_pageGroup) {
        while (shared_ptr<IDOMNode> child = m_container->extractChild(nullptr)) parent->appendChild(child);
    } else {
        parent->appendChild(m_container);
        if (m_objectNumber >= 0 && m_generation >= 0) {
            m_container->setProperty("GroupXObjectNum", PValue(m_objectNumber));
            m_container->setProperty("GroupXObjectGeneration", PValue(m_generation));
        }
    }
    m_container.reset();
}

// --- Builder operations ----------------------------------------------------------------------

void CDomDvInstance::beginTransparencyGroup(const DomDvGroupDescription* description) {
    if (!description) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    pushState(CDomDvTransGroupState::create(this, description));
}

void CDomDvInstance::endTransparencyGroup(int32_t softMaskNumber) {
    if (m_states.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // This is a reference into m_states, valid only until popState removes the entry; nothing may
    // use it afterwards.
    const shared_ptr<IDomDvState>& top = m_states.back();
    if (!isTransGroupKind(top->getKind())) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The page receives the group object while the entry is still on the stack and still owns its
    // container. This requires the root node to be a fixed page.
    if (top->getKind() == eDomDvPageGroupState) {
        shared_ptr<IDOMNode> container = top->getContainer();
        if (shared_ptr<IDOMTransparencyGroup> group = objectCast<IDOMTransparencyGroup>(container)) {
            auto* page = dynamic_cast<IDOMFixedPage*>(m_rootNode.get());
            if (!page) fail(KPL_ERR_UNDEFINED, __LINE__);
            page->setPageGroup(group);
        }
    }
    // A number other than 0 given for a group that is not a soft mask ends in the error raised by
    // setSoftMaskNumber.
    if (softMaskNumber != 0) {
        auto* group = dynamic_cast<IDomDvTransGroupState*>(top.get());
        if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
        group->setSoftMaskNumber(softMaskNumber);
    }
    // Every error comes before the entry leaves the stack.
    if (auto* group = dynamic_cast<CDomDvTransGroupState*>(top.get())) group->checkColourSpaceArrived();
    popState();
}

void CDomDvInstance::setGroupColourSpace(const ColourRecord* colour) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The group itself must be on top here, whereas the transfer, backdrop and reference
    // operations expect a graphics-state entry above it.
    auto* group = m_states.empty() ? nullptr : dynamic_cast<IDomDvTransGroupState*>(m_states.back().get());
    if (!group) failWith(__LINE__, "Internal Error: Expected a transparency group on the stack");
    group->setGroupColourSpace(colour);
}

namespace {

// The group entry directly below a graphics-state entry on top, or null.
IDomDvTransGroupState* groupBelowTop(const std::vector<shared_ptr<IDomDvState>>& states) {
    // The size test protects the index below: with two entries, size - 2 is 0, the bottom one.
    if (states.size() < 2 || states.back()->getKind() != eDomDvGState) return nullptr;
    return dynamic_cast<IDomDvTransGroupState*>(states[states.size() - 2].get());
}

}  // namespace

void CDomDvInstance::setSoftMaskTransfer(VmValue function) {
    if (function == 0 || function == VM_NULL || function == VM_EMPTY) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    // A value that does not convert is refused: a mask without its transfer would paint wrongly.
    shared_ptr<IDOMFunction> converted =
        CDomDevice::functionFromObject ? CDomDevice::functionFromObject(m_device.get(), function) : nullptr;
    // A missing converter and a failed conversion both arrive here as null and give the same
    // error.
    if (!converted) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    setSoftMaskTransfer(converted);
}

void CDomDvInstance::setSoftMaskTransfer(const shared_ptr<IDOMFunction>& function) {
    if (!function) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    IDomDvTransGroupState* group = groupBelowTop(m_states);
    if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
    group->setTransferFunction(function);
}

void CDomDvInstance::setSoftMaskBackdrop() {
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    IDomDvTransGroupState* group = groupBelowTop(m_states);
    if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The backdrop is the builder's current colour, so the caller has to set that colour before
    // this call.
    group->setBackdropColour(m_colour);
}

void CDomDvInstance::setGroupXObjectReference(int32_t objectNumber, int32_t generation) {
    if (!m_device) fail(KPL_ERR_UNDEFINED, __LINE__);
    // A stack of another shape is ignored rather than refused. With three entries the group is at
    // index 1; a group at the very bottom, index 0 of two, gets no reference.
    if (m_states.size() < 3 || m_states.back()->getKind() != eDomDvGState) return;
    const shared_ptr<IDomDvState>& below = m_states[m_states.size() - 2];
    // Page groups are passed over here as well, because only the transparency group kind matches.
    if (below->getKind() != eDomDvTransGroupState) return;
    auto* group = dynamic_cast<IDomDvTransGroupState*>(below.get());
    if (!group) fail(KPL_ERR_UNDEFINED, __LINE__);
    group->setGroupXObjectReference(objectNumber, generation);
}

void CDomDvInstance::applyGroupCompositing(const shared_ptr<IDOMTransparencyGroup>& group, bool fill) {
    if (!group) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const CDomDevice& d = *getDevice();
    // Fill and stroke have separate opacities, and fill picks between them; create() passes true.
    // Blend mode, shape flag and soft mask do not depend on it.
    group->setOpacity(fill ? d.getFillOpacity() : d.getStrokeOpacity());
    group->setBlendMode(d.getBlendMode());
    if (d.getAlphaIsShape()) group->setProperty("AlphaIsShape", PValue(int32_t(1)));
    // The mask is adjusted to the group's own transform, so that transform must be set before this
    // call.
    group->setSoftMask(adjustSoftMask(group->getTransform()));
}

}  // namespace TulnOrvo
