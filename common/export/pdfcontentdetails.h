// What DOM group nodes carry for PDF content: the marked-content details of
// tagged content and the optional-content membership of optional content.
// The details classes (their tags, properties, visibility and hashing) come
// with the PDF object model's marked-content and optional-content code; the
// DOM only keeps and hands back references to them.
#pragma once

#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"

namespace TulnOrvo {

class IPDFObject;
class ITulnOrvo;

// A structure element that marked content belongs to (the structure tree
// gives its operations).
class IStructureElementReference : public virtual KPL::IRCObject {
public:
    ~IStructureElementReference() override = default;
};

// The marked content a group stands for (BMC/BDC, MP/DP): plain, artifact
// or structure details. Immutable once made; any thread may read them.
// Errors have the place "tulnorvo\pdfobjects-structure".
class IMarkedContentDetails : public virtual KPL::IRCObject {
public:
    ~IMarkedContentDetails() override = default;
    // The tag (UTF-8, never empty).
    virtual KPL::KPLSysString getTag() const = 0;
    // The property list itself (BDC, DP), or null.
    virtual KPL::shared_ptr<IPDFObject> getProperties() const = 0;
    // Marked by MP or DP.
    virtual bool isPoint() const = 0;

    // Error 16 without a root object or with an empty tag.
    static KPL::shared_ptr<IMarkedContentDetails> create(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag,
                                                         const KPL::shared_ptr<IPDFObject>& properties, bool point);
};

// Content tagged Artifact.
class IMarkedContentArtifactDetails : public IMarkedContentDetails {
public:
    // The Type and Subtype names of the properties (a dictionary or stream);
    // empty when absent or no name.
    virtual KPL::KPLSysString getArtifactType() const = 0;
    virtual KPL::KPLSysString getArtifactSubtype() const = 0;

    static KPL::shared_ptr<IMarkedContentArtifactDetails> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                 std::string_view tag,
                                                                 const KPL::shared_ptr<IPDFObject>& properties,
                                                                 bool point);
};

// Content belonging to a structure element.
class IMarkedContentStructureDetails : public IMarkedContentDetails {
public:
    virtual KPL::shared_ptr<IStructureElementReference> getElementReference() const = 0;

    // Error 16 also without the element reference.
    static KPL::shared_ptr<IMarkedContentStructureDetails> create(
        const KPL::shared_ptr<ITulnOrvo>& root, std::string_view tag, const KPL::shared_ptr<IPDFObject>& properties,
        bool point, const KPL::shared_ptr<IStructureElementReference>& element);
};

// The optional-content membership of a group's content.
class IOptionalContentDetails : public virtual KPL::IRCObject {
public:
    ~IOptionalContentDetails() override = default;
};

}  // namespace TulnOrvo
