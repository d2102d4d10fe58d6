// The part classes of the XPS package writer (internal to the module).
#pragma once

#include "kplerror.h"
#include "kplzip.h"
#include "xpsoutpackage.h"

namespace TulnOrvo {

class CXPSParsedContentTypes;

inline constexpr const char* kXPSPackagePlace = "common\\xpspackage\\xpspackage";

[[noreturn]] void xpsThrow(int code, int line, std::string_view parameter = std::string_view(),
                           bool withParameter = false);
#define XPS_THROW(code) ::TulnOrvo::xpsThrow((code), __LINE__)
#define XPS_THROW_P(code, text) ::TulnOrvo::xpsThrow((code), __LINE__, (text), true)

// What the package asks of its parts.
class IInternalPart {
public:
    virtual ~IInternalPart() = default;
    virtual void setPackage(CXPSPackage* package) = 0;
    // Writes the part and its relationship part into the archive.
    virtual void writePart(KPL::IZip* archive) = 0;

    // Bookkeeping of the package.
    virtual uint32_t& referenceCount() = 0;
    virtual void setPendingIn(CXPSPackage* package, const KPL::KPLSysString& key) = 0;
    // Drops the part's relationships without unreferencing (the package is
    // going away; relationship cycles would keep the parts alive).
    virtual void dropRelationships() = 0;
};

// Writes the relationship part of the named part (or "_rels/.rels" when
// entryName is given as is).
void xpsWriteRelationshipPart(KPL::ISession* root, KPL::IZip* archive, const KPL::KPLSysString& entryName,
                              const XPSRelationshipList& relationships, bool compress);
// A new temporary object's streams, the writer opened.
void xpsTempStreams(KPL::ISession* root, KPL::shared_ptr<KPL::IRAInputStream>& reader,
                    KPL::shared_ptr<KPL::IOutputStream>& writer, bool reportOpenFailure);
// A text written into an output stream in full (error 11).
void xpsWrite(KPL::IOutputStream& out, std::string_view text);

template <class T>
class CXPSPartCommonImplementation : public T, public IInternalPart {
public:
    KPL::shared_ptr<IXPSPackage> getPackage() const override {
        if (!m_package) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        return KPL::shared_ptr<IXPSPackage>(m_package);
    }
    KPL::shared_ptr<KPL::IOutputStream> getOutputStream() override {
        if (!m_output) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        return m_output;
    }
    void releaseOutputStream() override {
        if (m_output) m_output->close();
        m_output.reset();
    }
    KPL::CUri getURI() const override {
        if (!m_name.isValid()) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        return m_name;
    }
    KPL::KPLSysString getContentType() const override {
        if (m_contentType.empty()) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        return m_contentType;
    }
    void addRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) override {
        if (!relationship) XPS_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        if (!m_package) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        m_package->referencePart(relationship->getTarget());
        m_relationships.push_back(relationship);
    }
    void removeRelationship(const KPL::shared_ptr<IXPSRelationship>& relationship) override {
        if (!relationship) XPS_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        if (!m_package) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        uint32_t i = 0;
        while (i < m_relationships.size() && m_relationships[i].get() != relationship.get()) ++i;
        if (i == m_relationships.size()) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        KPL::shared_ptr<IXPSRelationship> held = m_relationships[i];
        m_relationships.erase(i);
        m_package->unreferencePart(held->getTarget());
    }
    void removeRelationshipsOfType(const KPL::KPLSysString& type) override {
        XPSRelationshipList copy = m_relationships;
        for (const auto& r : copy)
            if (r->getType() == type) removeRelationship(r);
    }
    const XPSRelationshipList& getRelationships() const override { return m_relationships; }
    KPL::KPLSysString getRelativeURI(const KPL::CUri& base) const override {
        if (!base.isValid() || !m_name.isValid()) XPS_THROW(KPL::KPL_ERR_UNDEFINED);
        return xpsRelativePath(base, m_name);
    }

    void setPackage(CXPSPackage* package) override { m_package = package; }
    uint32_t& referenceCount() override { return m_referenceCount; }
    void dropRelationships() override { m_relationships.clear(); }
    void setPendingIn(CXPSPackage* package, const KPL::KPLSysString& key) override {
        m_pendingIn = package;
        m_pendingKey = key;
    }

    // Part initialisation: error 16 for a null root, an invalid name or an
    // empty content type; without data the part gets a temporary stream pair.
    void init(const KPL::shared_ptr<KPL::ISession>& root, const KPL::CUri& name, const KPL::KPLSysString& contentType,
              const KPL::shared_ptr<KPL::IInputStream>& data, bool compress) {
        if (!root || !name.isValid() || contentType.empty()) XPS_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        m_data = data;
        m_output.reset();
        m_contentType = contentType;
        m_name = name;
        m_compress = compress;
        m_relationships.clear();
        m_root = root;
        if (!m_data) {
            KPL::shared_ptr<KPL::IRAInputStream> reader;
            xpsTempStreams(m_root.get(), reader, m_output, false);
            m_data = reader;
        }
    }

    // The part's relationship part, when it has relationships or always is set.
    void writeRelationships(KPL::IZip* archive, bool always) {
        if (m_relationships.empty() && !always) return;
        KPL::KPLSysString path;
        if (!m_name.getPath(path)) XPS_THROW(KPL::KPL_ERR_BAD_ARGUMENTS);
        if (path[0] != '/') path.insert(path.begin(), '/');
        xpsWriteRelationshipPart(m_root.get(), archive, xpsRelsPartName(path), m_relationships, m_compress);
    }

    bool isCompressed() const { return m_compress; }
    const KPL::shared_ptr<KPL::ISession>& root() const { return m_root; }
    CXPSPackage* package() const { return m_package; }

protected:
    ~CXPSPartCommonImplementation() override {
        if (m_pendingIn) m_pendingIn->forgetPendingPart(m_pendingKey, this);
    }
    // The content as read back at commit; an output still held is closed first.
    KPL::shared_ptr<KPL::IInputStream> contentForCommit() {
        if (m_output) releaseOutputStream();
        return m_data;
    }

    uint32_t m_referenceCount = 0;
    KPL::shared_ptr<KPL::ISession> m_root;
    bool m_compress = false;
    KPL::shared_ptr<KPL::IInputStream> m_data;
    KPL::shared_ptr<KPL::IOutputStream> m_output;
    KPL::CUri m_name;
    KPL::KPLSysString m_contentType;
    XPSRelationshipList m_relationships;
    CXPSPackage* m_package = nullptr;
    CXPSPackage* m_pendingIn = nullptr;
    KPL::KPLSysString m_pendingKey;
};

// A plain part: resources, and the pages the XPS output writes.
template <class T>
class CXPSPlainPartImplementation : public CXPSPartCommonImplementation<T> {
public:
    void writePart(KPL::IZip* archive) override;
};

class CXPSPart : public CXPSPlainPartImplementation<IXPSPart> {
public:
    static KPL::shared_ptr<CXPSPart> create(const KPL::shared_ptr<KPL::ISession>& root, const KPL::CUri& name,
                                            const KPL::KPLSysString& contentType,
                                            const KPL::shared_ptr<KPL::IInputStream>& data, bool compress);
};

class CXPSFixedDocumentPart;
class CXPSFixedPagePart;

// The page side the fixed document uses.
class IXPSFixedPagePartPriv {
public:
    virtual ~IXPSFixedPagePartPriv() = default;
    virtual void setFixedDocument(CXPSFixedDocumentPart* document) = 0;
    virtual void writePageContent(const KPL::CUri& documentName, KPL::IOutputStream* out) = 0;
};

class CXPSDocumentSequencePart : public CXPSPartCommonImplementation<IXPSDocumentSequencePart> {
public:
    static KPL::shared_ptr<CXPSDocumentSequencePart> create(const KPL::shared_ptr<KPL::ISession>& root,
                                                            const KPL::CUri& name, bool openXps);

    uint32_t getDocumentCount() const override { return m_documents.size(); }
    KPL::shared_ptr<IXPSFixedDocumentPart> addDocument() override;
    KPL::shared_ptr<IXPSFixedDocumentPart> getDocument(uint32_t index) const override;
    KPL::shared_ptr<IXPSFixedDocumentPart> insertDocument(uint32_t index) override;
    void moveDocument(uint32_t from, uint32_t to) override;
    void removeDocument(uint32_t index) override;
    void writePart(KPL::IZip* archive) override;

    bool isOpenXps() const { return m_openXps; }
    // Used by the copy from a source package.
    void appendDocument(const KPL::shared_ptr<CXPSFixedDocumentPart>& document);
    // The sequence of a source package: referenced under its name, its fixed
    // documents copied and its relationships followed.
    void initFromPackage(const KPL::shared_ptr<KPL::ISession>& root, CXPSPackage* package, const KPL::CUri& name,
                         KPL::IZip* reading, const CXPSParsedContentTypes& types, bool openXps, bool inPlace);

protected:
    ~CXPSDocumentSequencePart() override;

private:
    KPL::CKPLVector<KPL::shared_ptr<CXPSFixedDocumentPart>, 1> m_documents;
    bool m_openXps = false;
};

class CXPSFixedDocumentPart : public CXPSPartCommonImplementation<IXPSFixedDocumentPart> {
public:
    // Error 16 for a null root or sequence or an invalid name.
    static KPL::shared_ptr<CXPSFixedDocumentPart> create(const KPL::shared_ptr<KPL::ISession>& root,
                                                         CXPSDocumentSequencePart* sequence, const KPL::CUri& name,
                                                         bool relativeReferences, bool compress);

    uint32_t getPageCount() const override { return m_pages.size(); }
    KPL::shared_ptr<IXPSFixedPagePart> addPage(const KPL::shared_ptr<KPL::IInputStream>& data) override;
    KPL::shared_ptr<IXPSFixedPagePart> getPage(uint32_t index) const override;
    KPL::shared_ptr<IXPSDocumentSequencePart> getDocumentSequence() const override;
    KPL::shared_ptr<IXPSFixedPagePart> insertPage(uint32_t index) override;
    void movePage(uint32_t from, uint32_t to) override;
    void removePage(uint32_t index) override;
    void writePart(KPL::IZip* archive) override;

    void setSequence(CXPSDocumentSequencePart* sequence) { m_sequence = sequence; }
    bool relativeReferences() const { return m_relativeReferences; }
    const KPL::KPLSysString& folder() const { return m_folder; }
    const KPL::CKPLVector<KPL::shared_ptr<IXPSPart>, 1>& pages() const { return m_pages; }
    // Used by the copy from a source package.
    void appendPage(const KPL::shared_ptr<IXPSPart>& page);
    // A fixed document of a source package: referenced under its name, its
    // pages copied as stored and its relationships followed.
    void initFromPackage(const KPL::shared_ptr<KPL::ISession>& root, CXPSPackage* package,
                         CXPSDocumentSequencePart* sequence, const KPL::CUri& name, KPL::IZip* reading,
                         const CXPSParsedContentTypes& types, bool openXps, bool inPlace);

protected:
    ~CXPSFixedDocumentPart() override;

private:
    KPL::CKPLVector<KPL::shared_ptr<IXPSPart>, 1> m_pages;
    CXPSDocumentSequencePart* m_sequence = nullptr;
    KPL::KPLSysString m_folder;
    bool m_relativeReferences = false;
};

// Link targets and the PageContent element, shared by written and copied pages.
class CXPSPageContent {
public:
    void write(const KPL::CUri& pageName, const KPL::CUri& documentName, KPL::IOutputStream* out) const;

    CXPSFixedDocumentPart* m_document = nullptr;
    KPL::CKPLVector<KPL::KPLSysString, 1> m_linkTargets;
    bool m_relativeReferences = false;
};

class CXPSFixedPagePart : public CXPSPlainPartImplementation<IXPSFixedPagePart>, public IXPSFixedPagePartPriv {
public:
    static KPL::shared_ptr<CXPSFixedPagePart> create(const KPL::shared_ptr<KPL::ISession>& root,
                                                     CXPSFixedDocumentPart* document, const KPL::CUri& name,
                                                     const KPL::shared_ptr<KPL::IInputStream>& data,
                                                     bool relativeReferences, bool compress);

    KPL::shared_ptr<IXPSFixedDocumentPart> getFixedDocument() const override;
    void addLinkTarget(const KPL::KPLSysString& name) override;
    void setFixedDocument(CXPSFixedDocumentPart* document) override { m_content.m_document = document; }
    void writePageContent(const KPL::CUri& documentName, KPL::IOutputStream* out) override {
        m_content.write(m_name, documentName, out);
    }

private:
    CXPSPageContent m_content;
};

template <class T>
class CXPSRawPartCommonImplementation : public CXPSPartCommonImplementation<T> {
public:
    // A piece of the part as stored in the source archive.
    struct CRawPiece {
        KPL::KPLSysString name;
        KPL::shared_ptr<KPL::IInputStream> stream;
        bool compressed = false;
        uint64_t compressedSize = 0;
        uint64_t size = 0;
        uint32_t crc = 0;
    };

    void writePart(KPL::IZip* archive) override;
    // Takes the part's pieces from the reading archive and makes the part
    // known to the package by name with no reference of its own; the copy
    // follows its relationships afterwards.
    void initFromPackage(const KPL::shared_ptr<KPL::ISession>& root, CXPSPackage* package, const KPL::CUri& name,
                         KPL::IZip* reading, const CXPSParsedContentTypes& types,
                         const KPL::KPLSysString& contentType, bool inPlace);
    const KPL::CKPLVector<CRawPiece, 1>& pieces() const { return m_pieces; }

protected:
    KPL::CKPLVector<CRawPiece, 1> m_pieces;
    bool m_inArchive = false;
};

class CXPSRawPart : public CXPSRawPartCommonImplementation<IXPSPart> {
public:
    // A part copied as stored, with the content type the source gives it.
    static KPL::shared_ptr<CXPSRawPart> create(const KPL::shared_ptr<KPL::ISession>& root, CXPSPackage* package,
                                               const KPL::CUri& name, KPL::IZip* reading,
                                               const CXPSParsedContentTypes& types,
                                               const KPL::KPLSysString& contentType, bool inPlace);
};

class CXPSRawFixedPagePart : public CXPSRawPartCommonImplementation<IXPSFixedPagePart>,
                             public IXPSFixedPagePartPriv {
public:
    // A page copied as stored, keeping the link targets of its PageContent.
    static KPL::shared_ptr<CXPSRawFixedPagePart> create(const KPL::shared_ptr<KPL::ISession>& root,
                                                        CXPSPackage* package, CXPSFixedDocumentPart* document,
                                                        const KPL::CUri& name, KPL::IZip* reading,
                                                        const CXPSParsedContentTypes& types, bool openXps,
                                                        const KPL::CKPLVector<KPL::KPLSysString, 1>& linkTargets,
                                                        bool inPlace);

    KPL::shared_ptr<IXPSFixedDocumentPart> getFixedDocument() const override;
    void addLinkTarget(const KPL::KPLSysString&) override { XPS_THROW(KPL::KPL_ERR_UNDEFINED); }
    void setFixedDocument(CXPSFixedDocumentPart* document) override { m_content.m_document = document; }
    void writePageContent(const KPL::CUri& documentName, KPL::IOutputStream* out) override {
        m_content.write(m_name, documentName, out);
    }

    CXPSPageContent m_content;
};

}  // namespace TulnOrvo
