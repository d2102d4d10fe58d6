// Marked content: BMC and BDC open a group carrying the marked-content
// details of their tag, EMC closes it. Marked content and text objects nest
// independently in a content stream while DOM groups nest strictly: marked
// content begun inside a text object continues the text inside it (and
// survives ET as a continuation); an EMC inside a text object whose marked
// content began before it wraps the text so far when nothing else was
// painted in the marked content, otherwise the end waits for ET. An EMC
// without its BMC changes nothing.
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "domdvoptionalcontent.h"
#include "domdvtextstate.h"
#include "domgroup.h"
#include "kplerror.h"
#include "orvojob.h"
#include "pdfcontentdetails.h"
#include "pdfobjectaccessor.h"
#include "vmcore.h"
#include "vmnames.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

const char* const kPlace = "tuln\\domdv\\domdvmarkedcontent";

bool absent(VmValue v) { return v == 0 || v == VM_NULL || v == VM_EMPTY; }

class CDomDvMarkedContentState : public IDomDvMarkedContentState {
public:
    // The sequence's details: an /OC bracket's membership (nothing when it
    // names none), or the marked-content details of its tag (nothing for a
    // tag that is no name).
    static shared_ptr<CDomDvMarkedContentState> create(CDomDvInstance* builder, const DomDvMarkedContentRecord* record) {
        if (!builder || !record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        shared_ptr<CDomDvMarkedContentState> s = makeObject<CDomDvMarkedContentState>();
        s->m_device = builder->getDevice();
        s->m_factory = builder->getFactory();
        s->makeContainer();
        if (record->op == SN_BDC && vmIsName(record->tag) && std::string(nameText(record->tag)) == "OC")
            s->attachOptionalContentDetails(record);
        else
            s->attachMarkedContentDetails(builder, record);
        return s;
    }
    int32_t getKind() const override { return eDomDvMarkedContentState; }
    shared_ptr<IDOMNode> getContainer() override {
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return m_container;
    }
    // Tagged content that painted nothing stays as an empty tagged group
    // (a point, or a sequence whose tag says something), unless it is a part
    // of a split sequence; an /OC bracket without a membership leaves its
    // content in the parent.
    void finishInto(const shared_ptr<IDOMNode>& parent) override {
        if (!parent) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IDOMGroup> group = std::move(m_container);
        if (m_details || m_membership) {
            if (group->hasChildren() || (m_details && !m_split)) parent->appendChild(group);
            return;
        }
        while (shared_ptr<IDOMNode> child = group->extractChild(nullptr)) parent->appendChild(child);
    }
    shared_ptr<IDomDvMarkedContentState> makeContinuation() override {
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (!m_device) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<CDomDvMarkedContentState> s = makeObject<CDomDvMarkedContentState>();
        m_split = s->m_split = true;
        s->m_device = m_device;
        s->m_factory = m_factory;
        s->m_details = m_details;
        s->m_membership = m_membership;
        s->makeContainer();
        return s;
    }

private:
    void makeContainer() {
        m_container = IDOMGroup::create(m_factory, DomDvMatrix(), nullptr);
        if (!m_container) domdvFail(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        if (m_details) m_container->setMarkedContentDetails(m_details);
        else if (m_membership) m_container->setOptionalContentDetails(m_membership);
    }

    void attachOptionalContentDetails(const DomDvMarkedContentRecord* record) {
        if (!m_device || !record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (absent(record->properties)) return;
        m_membership = domdvOptionalContentMembership(m_device->getContext(), record->properties, *m_device);
        if (m_membership) m_container->setOptionalContentDetails(m_membership);
    }

    // The property list goes with the details (an ActualText, say); content
    // with an MCID that the parent tree gives an element belongs to it.
    void attachMarkedContentDetails(CDomDvInstance* builder, const DomDvMarkedContentRecord* record) {
        if (!m_device || !record) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!vmIsName(record->tag)) return;
        const std::string tag = nameText(record->tag);
        if (tag.empty()) return;
        const bool point = record->op == SN_MP || record->op == SN_DP;
        const shared_ptr<ITulnOrvo>& root = m_device->getRootObject();
        shared_ptr<IPDFObject> properties;
        int32_t mcid = -1;
        if (!absent(record->properties)) {
            VmContext* ctx = m_device->getContext();
            const OrvoDomPage* page = orvoDomPageOf(ctx);
            mcid = domdvMarkedContentId(ctx, record->properties, [&](VmValue dictionary) {
                if (m_device->hasObjectAccessor())
                    properties = m_device->getObjectAccessor().readObject(dictionary, page ? page->sourceID : 0,
                                                                          false, false);
            });
        }
        if (mcid >= 0) {
            const StructureElementVector& elements = builder->getStructureDetails();
            if (size_t(mcid) < elements.size() && elements[size_t(mcid)]) {
                m_details = IMarkedContentStructureDetails::create(root, tag, properties, point,
                                                                   elements[size_t(mcid)]->getReference());
                m_container->setMarkedContentDetails(m_details);
                return;
            }
        }
        if (tag == "Artifact")
            m_details = IMarkedContentArtifactDetails::create(root, tag, properties, point);
        else
            m_details = IMarkedContentDetails::create(root, tag, properties, point);
        m_container->setMarkedContentDetails(m_details);
    }

    shared_ptr<CDomDevice> m_device;
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IMarkedContentDetails> m_details;
    shared_ptr<IOptionalContentDetails> m_membership;
    shared_ptr<IDOMGroup> m_container;
    bool m_split = false;
};

}  // namespace

bool CDomDvInstance::beginMarkedContent(const DomDvMarkedContentRecord& record) {
    if (m_states.empty() || !m_device) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    auto* text = dynamic_cast<IDomDvTextState*>(topState().get());
    if (text && text->isMarkedContentEndDeferred()) {
        // The end of the enclosing marked content waits for ET: so does this begin.
        if (text->isContinuation() || text->isEmpty()) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        text->deferMarkedContentBegin(&record);
        return true;
    }
    // A tag that is no name still opens a sequence (its EMC closes it), one that carries nothing.
    pushState(CDomDvMarkedContentState::create(this, &record));
    if (text) pushState(CDomDvTextState::create(this, true));
    // A point is the instant of its sequence.
    if (record.op == SN_MP || record.op == SN_DP) endMarkedContent();
    return false;
}

void CDomDvInstance::endMarkedContent() {
    if (m_states.empty()) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    size_t marked = m_states.size();
    while (marked-- > 0)
        if (m_states[marked]->getKind() == eDomDvMarkedContentState) break;
    if (marked == size_t(-1)) return;  // an EMC without its BMC
    shared_ptr<IDomDvState> textContinuation;
    if (auto* text = dynamic_cast<IDomDvTextState*>(topState().get())) {
        if (text->isContinuation()) {
            popState();
        } else {
            if (text->isMarkedContentEndDeferred()) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            // Below the text entry: empty graphics states, then the marked
            // content; when that is still empty it takes the text so far.
            size_t i = m_states.size() - 1;
            bool wrapped = false;
            while (i-- > 0) {
                const shared_ptr<IDomDvState>& e = m_states[i];
                if (!e->isEmpty()) break;
                if (e->getKind() == eDomDvMarkedContentState) {
                    shared_ptr<IDomDvState> mc = e;
                    m_states.erase(m_states.begin() + std::ptrdiff_t(i));
                    m_states.push_back(mc);
                    text->moveContentTo(mc);
                    wrapped = true;
                    break;
                }
                if (!objectCast<IDomDvGState>(e)) break;
            }
            if (!wrapped) {
                if (!text->isEmpty()) {
                    text->deferMarkedContentEnd();
                    return;
                }
                shared_ptr<IDomDvState> ended = topState();
                popState();
                textContinuation = text->makeContinuation();
            }
        }
    }
    // Graphics states saved inside the marked content and still open are lifted over it.
    std::vector<shared_ptr<IDomDvGState>> lifted;
    while (!m_states.empty() && topState()->getKind() != eDomDvMarkedContentState) {
        shared_ptr<IDomDvGState> g = objectCast<IDomDvGState>(topState());
        if (!g) {
            // Something else is open inside the marked content: it ends with that.
            for (size_t k = lifted.size(); k-- > 0;) pushState(lifted[k]);
            if (textContinuation) pushState(textContinuation);
            return;
        }
        lifted.push_back(g->makeCopy());
        popState();
    }
    if (!m_states.empty()) popState();
    for (size_t k = lifted.size(); k-- > 0;) pushState(lifted[k]);
    if (textContinuation) pushState(textContinuation);
}

// --- Structure parents ----------------------------------------------------------------------------

void CDomDvInstance::updateStructureParents() {
    if (!m_ctx) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const OrvoDomPage* page = orvoDomPageOf(m_ctx);
    if (!page) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    m_structureElements.clear();
    auto* structure = dynamic_cast<IStructurePrivate*>(static_cast<IStructure*>(page->structure));
    if (!structure) return;
    const int32_t key = m_structParent >= 0 ? m_structParent : m_structParents;
    if (key < 0) return;
    try {
        m_structureElements = structure->getParentTreeEntry(key);
    } catch (const IKPLError& e) {
        const int code = e.getErrorCode();
        if (code == KPL_ERR_PANIC || code == KPL_ERR_JOB_ABORTED) throw;
        // A damaged parent tree leaves the content untagged.
        reportWarning("TulnOrvo::CDomDvInstance::updateStructureParents",
                      "The parent tree entry %d could not be read (error %d); its content is not tagged", key, code);
        m_structureElements.clear();
    }
}

}  // namespace TulnOrvo
