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
#include "domgroup.h"
#include "kplerror.h"
#include "pdfcontentdetails.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

const char* const kPlace = "tuln\\domdv\\domdvmarkedcontent";

class CDomDvMarkedContentState : public IDomDvMarkedContentState {
public:
    static shared_ptr<CDomDvMarkedContentState> create(CDomDvInstance* builder,
                                                       const shared_ptr<IMarkedContentDetails>& details) {
        if (!builder || !details) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        shared_ptr<CDomDvMarkedContentState> s = makeObject<CDomDvMarkedContentState>();
        s->m_factory = builder->getFactory();
        s->m_details = details;
        s->m_container = IDOMGroup::create(s->m_factory, DomDvMatrix(), nullptr);
        if (!s->m_container) domdvFail(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        s->m_container->setMarkedContentDetails(details);
        return s;
    }
    int32_t getKind() const override { return eDomDvMarkedContentState; }
    shared_ptr<IDOMNode> getContainer() override {
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return m_container;
    }
    // Marked content that painted nothing leaves no group.
    void finishInto(const shared_ptr<IDOMNode>& parent) override {
        if (!parent) domdvFail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        if (!m_container) domdvFail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<IDOMGroup> group = std::move(m_container);
        if (group->hasChildren()) parent->appendChild(group);
    }
    shared_ptr<IDomDvMarkedContentState> makeContinuation() override {
        shared_ptr<CDomDvMarkedContentState> s = makeObject<CDomDvMarkedContentState>();
        s->m_factory = m_factory;
        s->m_details = m_details;
        s->m_container = IDOMGroup::create(m_factory, DomDvMatrix(), nullptr);
        if (!s->m_container) domdvFail(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
        s->m_container->setMarkedContentDetails(m_details);
        return s;
    }

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IMarkedContentDetails> m_details;
    shared_ptr<IDOMGroup> m_container;
};

}  // namespace

void CDomDvInstance::beginMarkedContent(const std::string& tag) {
    if (m_states.empty() || !m_device || tag.empty()) return;
    auto* text = dynamic_cast<CDomDvTextEntry*>(topState().get());
    if (text && text->hasDeferredEnd()) {
        // The end of the enclosing marked content waits for ET: so does this begin.
        text->deferBegin(tag);
        return;
    }
    shared_ptr<IMarkedContentDetails> details;
    if (tag == "Artifact")
        details = IMarkedContentArtifactDetails::create(m_device->getRootObject(), tag, nullptr, false);
    else
        details = IMarkedContentDetails::create(m_device->getRootObject(), tag, nullptr, false);
    pushState(CDomDvMarkedContentState::create(this, details));
    if (text) pushState(makeTextContinuation(this));
}

void CDomDvInstance::endMarkedContent() {
    if (m_states.empty()) return;
    size_t marked = m_states.size();
    while (marked-- > 0)
        if (m_states[marked]->getKind() == eDomDvMarkedContentState) break;
    if (marked == size_t(-1)) return;  // an EMC without its BMC
    shared_ptr<IDomDvState> textContinuation;
    if (auto* text = dynamic_cast<CDomDvTextEntry*>(topState().get())) {
        if (text->isContinuation()) {
            popState();
        } else {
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
                    moveTextContent(*text, mc->getContainer());
                    wrapped = true;
                    break;
                }
                if (!objectCast<IDomDvGState>(e)) break;
            }
            if (!wrapped) {
                if (!text->isEmpty()) {
                    text->deferEnd();
                    return;
                }
                popState();
                textContinuation = makeTextContinuation(this);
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

}  // namespace TulnOrvo
