// Optional content for tests that answer only the reader's queries (visible,
// ignored, present, ids); the object model is refused with an SDK error.
#pragma once

#include "kplerror.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"

namespace orvotest {

// Answers by group reference and refuses the rest. An override taking a reference turns it into an
// object number and generation and forwards to the overload of the same name for ids. Those id
// overloads are not overridden here, so a derived class that overrides them decides the answer for
// both forms.
class CQueryOnlyOptionalContent : public TulnOrvo::IOptionalContent {
public:
    // The using-declarations after this alias keep the base overloads in sight: the overrides of
    // the same names below would otherwise hide them, and the forwarding calls with a number would
    // not find them.
    template <class T>
    using sp = KPL::shared_ptr<T>;
    using TulnOrvo::IOptionalContent::hasGroup;
    using TulnOrvo::IOptionalContent::isGroupIgnored;
    using TulnOrvo::IOptionalContent::isGroupVisible;
    // Being noreturn, it lets an override with a return type consist of this call alone. __LINE__
    // is taken here, so the error carries the same line whichever override refused.
    [[noreturn]] static void refuse() { KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "test", __LINE__); }
    sp<IOptionalContent> clone() override { refuse(); }
    sp<TulnOrvo::IOptionalContentGroup> createGroup(std::string_view, bool) override { refuse(); }
    sp<KPL::IDOMNode> attachGroupToNode(const sp<KPL::IDOMNode>&, const sp<TulnOrvo::IOptionalContentGroup>&) override {
        refuse();
    }
    bool isGroupVisible(const sp<TulnOrvo::IOptionalContentGroup>&, TulnOrvo::eOptionalContentEvent,
                        const sp<TulnOrvo::IOptionalContentConfiguration>&) override {
        refuse();
    }
    bool isGroupIgnored(const sp<TulnOrvo::IOptionalContentGroup>&, TulnOrvo::eOptionalContentEvent,
                        const sp<TulnOrvo::IOptionalContentConfiguration>&) override {
        refuse();
    }
    // References name groups by their numbers here.
    static TulnOrvo::PDFReferenceId numberOf(const sp<TulnOrvo::IOptionalContentGroupReference>& r) {
        TulnOrvo::PDFFarReferenceId identity;
        // A reference without an identity ends in the SDK error, so hasGroup throws for it too and
        // does not answer false.
        if (!TulnOrvo::groupReferenceIdentity(r, identity)) refuse();
        return TulnOrvo::PDFReferenceId{identity.objectNumber, identity.generation};
    }
    // The configuration is ignored; the event travels on as its integer value.
    bool isGroupVisible(const sp<TulnOrvo::IOptionalContentGroupReference>& r, TulnOrvo::eOptionalContentEvent event,
                        const sp<TulnOrvo::IOptionalContentConfiguration>&) override {
        return isGroupVisible(numberOf(r), uint32_t(event));
    }
    bool isGroupIgnored(const sp<TulnOrvo::IOptionalContentGroupReference>& r, TulnOrvo::eOptionalContentEvent event,
                        const sp<TulnOrvo::IOptionalContentConfiguration>&) override {
        return isGroupIgnored(numberOf(r), uint32_t(event));
    }
    bool hasGroup(const sp<TulnOrvo::IOptionalContentGroupReference>& r) override { return hasGroup(numberOf(r)); }
    sp<TulnOrvo::IOptionalContentGroup> getGroup(const sp<TulnOrvo::IOptionalContentGroupReference>&) override {
        refuse();
    }
    void setGroupVisibility(const sp<TulnOrvo::IOptionalContentGroup>&, bool) override { refuse(); }
    Groups getGroups() override { refuse(); }
    void importGroup(const sp<TulnOrvo::IOptionalContentGroup>&, const sp<TulnOrvo::IDocument>&) override {
        refuse();
    }
    void addGroup(const sp<TulnOrvo::IOptionalContentGroup>&) override { refuse(); }
    void removeGroup(const sp<TulnOrvo::IOptionalContentGroup>&) override { refuse(); }
    void setDefaultConfiguration(const sp<TulnOrvo::IOptionalContentConfiguration>&) override { refuse(); }
    sp<TulnOrvo::IOptionalContentConfiguration> getDefaultConfiguration() override { refuse(); }
    void addConfiguration(const sp<TulnOrvo::IOptionalContentConfiguration>&) override { refuse(); }
    void removeConfiguration(const sp<TulnOrvo::IOptionalContentConfiguration>&) override { refuse(); }
    Configurations getConfigurations() override { refuse(); }
};

}  // namespace orvotest
