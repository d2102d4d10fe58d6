// The interactive and document-level objects that documents and pages carry:
// annotations, output intents and page labels, and the document-level kinds
// (forms, article threads, named destinations, embedded files, structure,
// page-label collections) that the PDF interactive objects and the document
// metadata give their operations.
//
// Errors: output intents "tulnorvo\\outputintent", page labels
// "tulnorvo\\pagelabels"; 16 for a null root or a value out of range.
#pragma once

#include <cstdint>
#include <string_view>

#include "domresources.h"
#include "kplfilespec.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace TulnOrvo {

class ITulnOrvo;

// What names an annotation across copies of it.
class IAnnotationReference : public virtual KPL::IRCObject {
public:
    virtual bool equals(const IAnnotationReference& other) const = 0;
};

class IAnnotation : public virtual KPL::IRCObject {
public:
    // x, y, width, height in 1/96 inch from the page's top-left corner.
    virtual KPL::RectTmpl<double> getRect() const = 0;
    // Error 16 for a negative width or height.
    virtual void setRect(const KPL::RectTmpl<double>& rect) = 0;
    // A copy with its own object store.
    virtual KPL::shared_ptr<IAnnotation> clone() const = 0;
    // Null for an annotation that no file names.
    virtual KPL::shared_ptr<IAnnotationReference> getAnnotationReference() const = 0;
};

// The printing condition a document was made for. Immutable: no lock.
class IOutputIntent : public virtual KPL::IRCObject {
public:
    // A new intent of the same root and values, sharing the profile.
    virtual KPL::shared_ptr<IOutputIntent> clone() const = 0;
    virtual KPL::KPLSysString getSubtype() const = 0;
    virtual KPL::KPLSysString getOutputCondition() const = 0;
    virtual KPL::KPLSysString getOutputConditionIdentifier() const = 0;
    virtual KPL::KPLSysString getRegistryName() const = 0;
    virtual KPL::KPLSysString getInfo() const = 0;
    // The same profile object, or null.
    virtual KPL::shared_ptr<KPL::IDOMICCProfile> getDestOutputProfile() const = 0;
    // The referenced profile's 16-byte digest (raw bytes), or empty.
    virtual KPL::KPLSysString getCheckSum() const = 0;
    virtual KPL::CKPLVector<KPL::KPLSysString> getColorantTable() const = 0;
    // The four version bytes read big-endian.
    virtual uint32_t getICCVersion() const = 0;
    virtual KPL::KPLSysString getProfileCS() const = 0;
    virtual KPL::KPLSysString getProfileName() const = 0;
    // New references to the same file entries.
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1> getURLs() const = 0;

    // Stores copies of the values. Without a profile, the first embedded-data
    // file entry among the URLs supplies it when it has a data stream
    // (the search stops at that entry either way); errors reading
    // that profile pass. Error 16 for a null root.
    static KPL::shared_ptr<IOutputIntent> create(
        const KPL::shared_ptr<ITulnOrvo>& root, std::string_view subtype, std::string_view outputCondition,
        std::string_view outputConditionIdentifier, std::string_view registryName, std::string_view info,
        const KPL::shared_ptr<KPL::IDOMICCProfile>& destOutputProfile, std::string_view checkSum,
        const KPL::CKPLVector<KPL::KPLSysString>& colorantTable, uint32_t iccVersion, std::string_view profileCS,
        std::string_view profileName, const KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1>& urls);
};

// How the pages of one range are numbered: a style, a prefix and the number
// of the range's first page. Each operation takes the label's lock.
class IPageLabel : public virtual KPL::IRCObject {
public:
    // 0 the prefix alone, 1 decimal, 2 upper-case and 3 lower-case roman,
    // 4 upper-case and 5 lower-case letters.
    enum EStyle : uint32_t { eNone = 0, eDecimal = 1, eUpperRoman = 2, eLowerRoman = 3, eUpperLetters = 4, eLowerLetters = 5 };

    virtual uint32_t getStyle() = 0;
    // Error 16 above 5 (the style stays).
    virtual void setStyle(uint32_t style) = 0;
    virtual KPL::KPLSysString getPrefix() = 0;
    virtual void setPrefix(std::string_view utf8Prefix) = 0;
    virtual uint32_t getStartValue() = 0;
    // Error 16 for 0 or less (the value stays).
    virtual void setStartValue(int32_t value) = 0;
    // An independent label of the same root and values.
    virtual KPL::shared_ptr<IPageLabel> clone() = 0;

    // Style 0, no prefix, start value 1; error 16 for a null root.
    static KPL::shared_ptr<IPageLabel> create(const KPL::shared_ptr<ITulnOrvo>& root);
};

// The document-level kinds, given their operations by the PDF interactive
// objects and the document metadata.
class IPageLabels : public virtual KPL::IRCObject {
public:
    // The label that applies to the page, or null.
    virtual KPL::shared_ptr<IPageLabel> getPageLabel(uint32_t pageIndex) = 0;
};
class IForm : public virtual KPL::IRCObject {};
class IThreads : public virtual KPL::IRCObject {};
class IStructure : public virtual KPL::IRCObject {};
class INamedDestination : public virtual KPL::IRCObject {
public:
    // The destination's name (bytes).
    virtual KPL::KPLSysString getName() const = 0;
};
class IEmbeddedFiles : public virtual KPL::IRCObject {
public:
    virtual KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> getFiles() = 0;
    virtual void addFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) = 0;
};

}  // namespace TulnOrvo
