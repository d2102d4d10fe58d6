// The XPS package writer: an OPC package of one document sequence, its fixed
// documents and pages, their resources and relationships, committed into a
// zip archive as XPS or OpenXPS. A package is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "kplrcobject.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kplstring.h"
#include "kpluri.h"
#include "kplvector.h"

namespace KPL {
class IZip;
}

namespace TulnOrvo {

class IXPSPackage;
class IXPSPart;
class IXPSDocumentSequencePart;
class IXPSFixedDocumentPart;
class IXPSFixedPagePart;

// Content types the package gives its own parts.
extern const char kXPSContentTypeDocumentSequence[];  // "application/vnd.ms-package.xps-fixeddocumentsequence+xml"
extern const char kXPSContentTypeFixedDocument[];     // "application/vnd.ms-package.xps-fixeddocument+xml"
extern const char kXPSContentTypeFixedPage[];         // "application/vnd.ms-package.xps-fixedpage+xml"
extern const char kXPSContentTypeObfuscatedFont[];    // "application/vnd.ms-package.obfuscated-opentype"
// The fixed-representation relationship type of each flavour.
extern const char kXPSRelTypeFixedRepresentation[];
extern const char kOXPSRelTypeFixedRepresentation[];
// The markup namespaces of FixedDocumentSequence and FixedDocument.
extern const char kXPSNamespace[];
extern const char kOXPSNamespace[];
extern const char kOPCContentTypesNamespace[];
extern const char kOPCRelationshipsNamespace[];

class IXPSRelationship : public virtual KPL::IRCObject {
public:
    // Error 2 when there is none / it is empty.
    virtual KPL::shared_ptr<IXPSPart> getTarget() const = 0;
    virtual KPL::KPLSysString getType() const = 0;
    virtual KPL::KPLSysString getId() const = 0;
};

using XPSRelationshipList = KPL::CKPLVector<KPL::shared_ptr<IXPSRelationship>, 1>;

class CXPSRelationship : public IXPSRelationship {
public:
    // Error 16 for a null target or an empty type; an empty id becomes "r" and a new GUID.
    static KPL::shared_ptr<IXPSRelationship> create(const KPL::shared_ptr<IXPSPart>& target,
                                                    const KPL::KPLSysString& type, const KPL::KPLSysString& id);

    KPL::shared_ptr<IXPSPart> getTarget() const override;
    KPL::KPLSysString getType() const override;
    KPL::KPLSysString getId() const override;

protected:
    CXPSRelationship() = default;

private:
    KPL::shared_ptr<IXPSPart> m_target;
    KPL::KPLSysString m_type;
    KPL::KPLSysString m_id;
};

class IXPSPart : public virtual KPL::IRCObject {
public:
    // Error 2 while no package references the part.
    virtual KPL::shared_ptr<IXPSPackage> getPackage() const = 0;
    // Where the caller writes the content; error 2 when there is none.
    virtual KPL::shared_ptr<KPL::IOutputStream> getOutputStream() = 0;
    // The caller has finished writing; the content stays for commit.
    virtual void releaseOutputStream() = 0;
    virtual KPL::CUri getURI() const = 0;
    virtual KPL::KPLSysString getContentType() const = 0;
    // Error 16 for null, 2 while the part has no package; references the target.
    virtual void addRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) = 0;
    // Error 2 for a relationship that is not the part's; unreferences the target.
    virtual void removeRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) = 0;
    virtual void removeRelationshipsOfType(const KPL::KPLSysString& type) = 0;
    virtual const XPSRelationshipList& getRelationships() const = 0;
    // This part's name relative to the base part name.
    virtual KPL::KPLSysString getRelativeURI(const KPL::CUri& base) const = 0;
};

class IXPSDocumentSequencePart : public virtual IXPSPart {
public:
    virtual uint32_t getDocumentCount() const = 0;
    virtual KPL::shared_ptr<IXPSFixedDocumentPart> addDocument() = 0;
    // Error 2 for an index out of range.
    virtual KPL::shared_ptr<IXPSFixedDocumentPart> getDocument(uint32_t index) const = 0;
    virtual KPL::shared_ptr<IXPSFixedDocumentPart> insertDocument(uint32_t index) = 0;
    // Error 16 when either index is not below the count.
    virtual void moveDocument(uint32_t from, uint32_t to) = 0;
    virtual void removeDocument(uint32_t index) = 0;
};

class IXPSFixedDocumentPart : public virtual IXPSPart {
public:
    virtual uint32_t getPageCount() const = 0;
    // A null data stream gives the page an output stream to write into.
    virtual KPL::shared_ptr<IXPSFixedPagePart> addPage(const KPL::shared_ptr<KPL::IInputStream>& data) = 0;
    virtual KPL::shared_ptr<IXPSFixedPagePart> getPage(uint32_t index) const = 0;
    virtual KPL::shared_ptr<IXPSDocumentSequencePart> getDocumentSequence() const = 0;
    virtual KPL::shared_ptr<IXPSFixedPagePart> insertPage(uint32_t index) = 0;
    virtual void movePage(uint32_t from, uint32_t to) = 0;
    virtual void removePage(uint32_t index) = 0;
};

class IXPSFixedPagePart : public virtual IXPSPart {
public:
    virtual KPL::shared_ptr<IXPSFixedDocumentPart> getFixedDocument() const = 0;
    // Error 16 for an empty name; a page copied from a source package refuses with 2.
    virtual void addLinkTarget(const KPL::KPLSysString& name) = 0;
};

class IXPSPackage : public virtual KPL::IRCObject {
public:
    // Writes the package into the archive and finishes it; once only (then error 2).
    virtual void commit() = 0;
    // A new part under a free generated name in the folder ("/Resources/").
    virtual KPL::shared_ptr<IXPSPart> addResourcePart(const KPL::KPLSysString& folder,
                                                      const KPL::KPLSysString& contentType,
                                                      const KPL::shared_ptr<KPL::IInputStream>& data,
                                                      bool compress) = 0;
    // A pending part: written only once something references it.
    virtual KPL::shared_ptr<IXPSPart> addPart(const KPL::CUri& name, const KPL::KPLSysString& contentType,
                                              const KPL::shared_ptr<KPL::IInputStream>& data, bool compress) = 0;
    virtual void addRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) = 0;
    virtual void removeRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) = 0;
    virtual void removeRelationshipsOfType(const KPL::KPLSysString& type) = 0;
    // A referenced part; error 1030 for any other (pending parts too).
    virtual KPL::shared_ptr<IXPSPart> getPart(const KPL::CUri& name) const = 0;
    virtual KPL::shared_ptr<IXPSDocumentSequencePart> getDocumentSequence() const = 0;
    virtual bool isPartNameFree(const KPL::KPLSysString& name) const = 0;
    virtual bool hasRelationshipOfType(const KPL::KPLSysString& type) const = 0;
    virtual bool isPartURIFree(const KPL::CUri& name) const = 0;
    virtual bool isLowerCaseNameFree(const KPL::KPLSysString& lowerCaseName) const = 0;
    virtual const XPSRelationshipList& getRelationships() const = 0;
};

class CXPSDocumentSequencePart;
class IInternalPart;

class CXPSPackage : public IXPSPackage {
public:
    // A new package writing to the output. Error 16 for a null root or output.
    static KPL::shared_ptr<IXPSPackage> create(const KPL::shared_ptr<KPL::ISession>& root, bool openXps,
                                               const KPL::shared_ptr<KPL::IOutputStream>& output);
    // A package over an existing one: the sequence and documents are rebuilt,
    // pages and every related part copied as stored. The source must allow
    // random access and stay readable until commit. With inPlace the output
    // archive starts as the source archive.
    static KPL::shared_ptr<IXPSPackage> createFromPackage(const KPL::shared_ptr<KPL::ISession>& root, bool openXps,
                                                          const KPL::shared_ptr<KPL::IInputStream>& source,
                                                          const KPL::shared_ptr<KPL::IOutputStream>& output,
                                                          bool inPlace);

    void commit() override;
    KPL::shared_ptr<IXPSPart> addResourcePart(const KPL::KPLSysString& folder, const KPL::KPLSysString& contentType,
                                              const KPL::shared_ptr<KPL::IInputStream>& data,
                                              bool compress) override;
    KPL::shared_ptr<IXPSPart> addPart(const KPL::CUri& name, const KPL::KPLSysString& contentType,
                                      const KPL::shared_ptr<KPL::IInputStream>& data, bool compress) override;
    void addRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) override;
    void removeRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) override;
    void removeRelationshipsOfType(const KPL::KPLSysString& type) override;
    KPL::shared_ptr<IXPSPart> getPart(const KPL::CUri& name) const override;
    KPL::shared_ptr<IXPSDocumentSequencePart> getDocumentSequence() const override;
    bool isPartNameFree(const KPL::KPLSysString& name) const override;
    bool hasRelationshipOfType(const KPL::KPLSysString& type) const override;
    bool isPartURIFree(const KPL::CUri& name) const override;
    bool isLowerCaseNameFree(const KPL::KPLSysString& lowerCaseName) const override;
    const XPSRelationshipList& getRelationships() const override;

    // Used by the parts of the package.
    // Case-insensitive test of the referenced parts.
    bool hasPart(const KPL::CUri& name) const;
    void referencePart(const KPL::shared_ptr<IXPSPart>& part);
    void unreferencePart(const KPL::shared_ptr<IXPSPart>& part);
    // The current value of the shared name counter, which then goes up by 1.
    uint64_t takeNameNumber() { return m_nameCounter++; }
    const KPL::shared_ptr<KPL::ISession>& getRoot() const { return m_root; }
    // The archive entries are removed from (copied packages).
    KPL::IZip* getArchive() const { return m_archive.get(); }

protected:
    CXPSPackage();
    ~CXPSPackage() override;

private:
    void initNew(const KPL::shared_ptr<KPL::ISession>& root, bool openXps,
                 const KPL::shared_ptr<KPL::IOutputStream>& output);
    void initFromPackage(const KPL::shared_ptr<KPL::ISession>& root, bool openXps,
                         const KPL::shared_ptr<KPL::IInputStream>& source,
                         const KPL::shared_ptr<KPL::IOutputStream>& output, bool inPlace);
    void writeContentTypes();
    void writeRelationships();

    uint64_t m_nameCounter = 0;
    KPL::shared_ptr<KPL::ISession> m_root;
    KPL::shared_ptr<CXPSDocumentSequencePart> m_documentSequence;
    KPL::shared_ptr<KPL::IZip> m_archive;
    std::map<KPL::KPLSysString, KPL::shared_ptr<IXPSPart>> m_parts;
    std::map<KPL::KPLSysString, IXPSPart*> m_pendingParts;
    XPSRelationshipList m_relationships;
    bool m_uriStarted = false;

public:
    // A pending part that goes away gives its name back; the package forgets
    // the pointer so that it never compares a dead part.
    void forgetPendingPart(const KPL::KPLSysString& key, const IXPSPart* part);
};

// --- Name helpers ------------------------------------------------------------
// Per-byte ASCII lower-casing.
KPL::KPLSysString xpsToLower(std::string_view text);
// The lower-cased path of the URI; error 2 for a URI without a path.
KPL::KPLSysString xpsPartKey(const KPL::CUri& uri);
// The path with "/" put in front when missing; error 2 without a path.
KPL::KPLSysString xpsPartPath(const KPL::CUri& uri);
// The name up to and including its last "/"; empty without one.
KPL::KPLSysString xpsPartFolder(std::string_view name);
// Splits at each "/" not escaped by a backslash; error 99 for an empty path.
void xpsSplitPath(std::string_view path, KPL::CKPLVector<KPL::KPLSysString, 1>& segments);
// The target as a reference relative to the base part name.
KPL::KPLSysString xpsRelativePath(const KPL::CUri& base, const KPL::CUri& target);
// "_rels/" after the last "/" and ".rels" at the end.
KPL::KPLSysString xpsRelsPartName(std::string_view name);
// "r" followed by a new GUID in lower-case hexadecimal.
KPL::KPLSysString xpsNewGuidString();

}  // namespace TulnOrvo
