// The document (see tulnio.h) over a source and its index there, or over a
// given list of pages.
#pragma once

#include <cstdint>

#include "domoutline.h"
#include "kpllock.h"
#include "kplvector.h"
#include "tulndocmetadata.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnsource.h"

namespace TulnOrvo {

class CDoc : public IDocument {
public:
    CDoc();
    ~CDoc() override;

    // Binds the document to document `index` of the source (error 2 for a
    // null root); a complete source has every page made at once.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              const KPL::shared_ptr<ISource>& source, uint32_t index,
              const KPL::shared_ptr<CDocumentLevelMetadata>& metadata);
    // A complete document of the given pages without source (error 2 for a
    // null root or metadata).
    void initFromPages(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                       const KPL::shared_ptr<CDocumentLevelMetadata>& metadata,
                       const KPL::CKPLVector<KPL::shared_ptr<IPage>, 1>& pages);
    // The document-level metadata as the document holds it now (fetched from
    // the source once; error 2 when none can be had).
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata();
    // The document's index in its source; error 2 without a source.
    uint32_t getSourceDocumentIndex();
    // The source's identity, 0 without a source.
    uint64_t getSourceIdentity();
    bool isComplete();

    uint32_t getNumPages() override;
    KPL::shared_ptr<IPage> getPage(uint32_t index) override;
    bool pageExists(uint32_t index) override;
    void insertPage(const KPL::shared_ptr<IPage>& page, uint32_t index,
                    const KPL::shared_ptr<IDocument>& sourceDocument) override;
    void appendPage(const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<IDocument>& sourceDocument) override;
    void deletePage(const KPL::shared_ptr<IPage>& page) override;
    void deletePageAt(uint32_t index) override;
    void findPageForDOMId(uint64_t domId, uint32_t& pageIndex) override;
    KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference,
                                                uint32_t& pageIndex) override;
    KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) override;
    KPL::shared_ptr<KPL::IDOMJobTk> getJobTicket() override;
    void setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) override;
    KPL::CKPLVector<KPL::shared_ptr<IOutputIntent>, 1> getOutputIntents() override;
    KPL::shared_ptr<IOptionalContent> getOptionalContent() override;
    void setOptionalContent(const KPL::shared_ptr<IOptionalContent>& optionalContent) override;
    KPL::shared_ptr<IStructure> getStructure() override;
    void setStructure(const KPL::shared_ptr<IStructure>& structure) override;
    KPL::shared_ptr<KPL::IDOMOutline> getOutline() override;
    void setOutline(const KPL::shared_ptr<KPL::IDOMOutline>& outline) override;
    KPL::shared_ptr<IForm> getForm() override;
    void setForm(const KPL::shared_ptr<IForm>& form) override;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> getEmbeddedFiles() override;
    void addEmbeddedFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) override;
    KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1> getNamedDestinations() override;
    void addNamedDestination(const KPL::shared_ptr<INamedDestination>& destination) override;
    void setNamedDestinations(const KPL::CKPLVector<KPL::shared_ptr<INamedDestination>, 1>& destinations) override;
    KPL::shared_ptr<IThreads> getThreads() override;
    KPL::shared_ptr<IDocument> clone() override;
    KPL::shared_ptr<IPDFObject> resolveReference(const KPL::shared_ptr<IPDFObject>& reference,
                                                 KPL::shared_ptr<IPDFObjectStore>& storeOut) override;
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override;
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFObject> getTrailer() override;

    // After the page at `index` was inserted: its widgets join this
    // document's form, under copies of their fields in the source document's form.
    void updateFormAfterInsert(uint32_t index, const KPL::shared_ptr<IDocument>& sourceDocument);
    // The page's widgets leave their fields (or the loose widgets); fields stay.
    void updateFormBeforeRemove(const KPL::shared_ptr<IPage>& page);
    // The source document's outline entries that point at the page at
    // `index`, with their parents, join this document's outline.
    void updateOutlineAfterInsert(uint32_t index, const KPL::shared_ptr<IDocument>& sourceDocument);

private:
    using OutlineEntries = KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMOutlineEntry>, 1>;
    struct InsertedPage {
        uint32_t index;
        uint64_t pageId;
        KPL::CKPLVector<uint64_t, 1> domIds;
    };
    void walkSourceOutline(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& root, const InsertedPage& page);
    void copyEntryPath(const KPL::shared_ptr<KPL::IDOMOutlineEntry>& entry, const OutlineEntries& ancestors,
                       uint32_t index);
    // The index of the first page a node (or, failing that, its subtree)
    // points at; UINT32_MAX for none.
    uint32_t firstPageIndex(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& node);
    static bool targetsEqual(const KPL::shared_ptr<KPL::IDOMTarget>& a, const KPL::shared_ptr<KPL::IDOMTarget>& b);

    void makePagesUpTo(uint32_t index);
    void loadAllPages();
    void loadAll();
    // The metadata as the source gave it (C), or the editable copy once made.
    const KPL::shared_ptr<CDocumentLevelMetadata>& current();
    // The editable copy (M), made on first need.
    const KPL::shared_ptr<CDocumentLevelMetadata>& editable();
    void tick();

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<ISource> m_source;
    uint32_t m_index = 0;
    bool m_modified = false;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IProgressTick> m_progressTick;
    bool m_complete = false;
    KPL::shared_ptr<CDocumentLevelMetadata> m_current;
    KPL::shared_ptr<CDocumentLevelMetadata> m_editable;
    KPL::CKPLVector<KPL::shared_ptr<IPage>, 1> m_pages;
};

// A new object store for the root with an empty dictionary as its root.
KPL::shared_ptr<IPDFObjectStore> createStoreWithEmptyRoot(const KPL::shared_ptr<ITulnOrvo>& root);

}  // namespace TulnOrvo
