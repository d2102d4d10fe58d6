// Marked-content details: the tag, property list and point flag of marked
// content, for plain, artifact and structure content.
#include "kplerror.h"
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects-structure";

// Common precondition of the three create functions. The line is passed in so that the error names
// the create function that was called, not this helper.
void check(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag, int line) {
    if (!root || tag.empty()) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, line);
}

// The shared part of the three kinds of details. The template parameter is the interface to
// implement, so the getters are written once and override those of whichever interface is given.
// The property object is shared with the caller, not cloned, so a later change to it shows through
// getProperties.
template <class Interface>
class CDetails : public Interface {
public:
    CDetails(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag,
             const KPL::shared_ptr<IPDFObject>& properties, bool point)
        : m_root(root), m_tag(tag), m_properties(properties), m_point(point) {}

    KPL::KPLSysString getTag() const override {
        // The create functions refuse an empty tag, so this guards a state they do not produce.
        if (m_tag.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return m_tag;
    }
    KPL::shared_ptr<IPDFObject> getProperties() const override { return m_properties; }
    bool isPoint() const override { return m_point; }

protected:
    // A name entry of the properties, read as stored (references stay unresolved).
    KPL::KPLSysString nameEntry(std::string_view key) const {
        // Stays empty when there are no properties, when they are not a dictionary, when the key
        // is missing or when the entry is not a direct name. Callers of the artifact getters
        // cannot tell these cases apart.
        KPL::KPLSysString out;
        const auto* dict = dynamic_cast<const IPDFDictionary*>(m_properties.get());
        if (!dict) return out;
        const KPL::shared_ptr<IPDFObject> value = dict->get(key);
        if (value && value->getType() == ePDFName) value->getString(out);
        return out;
    }

private:
    // Released in the reverse order: properties, tag, then the root.
    KPL::shared_ptr<ITulnOrvo> m_root;
    // An owned copy of the string_view passed in, so the caller's buffer need not outlive the
    // details.
    KPL::KPLSysString m_tag;
    KPL::shared_ptr<IPDFObject> m_properties;
    bool m_point;
};

class CMarkedContentDetails : public CDetails<IMarkedContentDetails> {
public:
    using CDetails::CDetails;
};

class CMarkedContentArtifactDetails : public CDetails<IMarkedContentArtifactDetails> {
public:
    using CDetails::CDetails;
    KPL::KPLSysString getArtifactType() const override { return nameEntry("Type"); }
    KPL::KPLSysString getArtifactSubtype() const override { return nameEntry("Subtype"); }
};

class CMarkedContentStructureDetails : public CDetails<IMarkedContentStructureDetails> {
public:
    // The element is stored next to the base's properties. The MCID in the properties and this
    // reference together are what a marked-content child compares to recognise its own content.
    CMarkedContentStructureDetails(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag,
                                   const KPL::shared_ptr<IPDFObject>& properties, bool point,
                                   const KPL::shared_ptr<IStructureElementReference>& element)
        : CDetails(root, tag, properties, point), m_element(element) {}
    KPL::shared_ptr<IStructureElementReference> getElementReference() const override {
        // IMarkedContentStructureDetails::create refuses a null element, so objects made through
        // it do not reach this throw.
        if (!m_element) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return m_element;
    }

private:
    KPL::shared_ptr<IStructureElementReference> m_element;
};

}  // namespace

KPL::shared_ptr<IMarkedContentDetails> IMarkedContentDetails::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                     std::string_view tag,
                                                                     const KPL::shared_ptr<IPDFObject>& properties,
                                                                     bool point) {
    check(root, tag, __LINE__);
    return KPL::makeObject<CMarkedContentDetails>(root, tag, properties, point);
}

KPL::shared_ptr<IMarkedContentArtifactDetails> IMarkedContentArtifactDetails::create(
    const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag, const KPL::shared_ptr<IPDFObject>& properties,
    bool point) {
    check(root, tag, __LINE__);
    return KPL::makeObject<CMarkedContentArtifactDetails>(root, tag, properties, point);
}

KPL::shared_ptr<IMarkedContentStructureDetails> IMarkedContentStructureDetails::create(
    const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag, const KPL::shared_ptr<IPDFObject>& properties,
    bool point, const KPL::shared_ptr<IStructureElementReference>& element) {
    check(root, tag, __LINE__);
    // Structure content must name its element, unlike the plain and artifact kinds, which have no
    // such argument.
    if (!element) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return KPL::makeObject<CMarkedContentStructureDetails>(root, tag, properties, point, element);
}

}  // namespace TulnOrvo
