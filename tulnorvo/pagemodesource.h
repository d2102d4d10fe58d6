// The source of inputs whose DOM a producer filter builds in a pipeline: it
// learns documents and pages only when they are first asked for, by posting
// request messages (type 1005) to the producer and polling their answer
// status while the producer's job runs. The XPS source derives from it.
//
// Threads: any thread may call any operation; each holds the source's
// recursive lock for its whole duration, waiting for the producer included.
// The producer must answer from its own job without this lock.
// Errors: place "tulnorvo\\pagemodesource"; 2 a missing object, a producer
// that ends with a request unanswered or answers with the wrong object, 104
// and 105 a page or document that does not exist, 6 no pipeline class, the
// producer job's own code when it ends before the document sequence.
#pragma once

#include <cstdint>
#include <map>

#include "domcatalog.h"
#include "domstructure.h"
#include "kplfilter.h"
#include "kpljob.h"
#include "kpllock.h"
#include "kplmessage.h"
#include "kplvector.h"
#include "pdfmetadatastorage.h"
#include "progressmonitor.h"
#include "tulnorvo.h"
#include "tulnsource.h"

namespace TulnOrvo {

class CPageModeSource : public ISource {
public:
    enum ERequestKind : uint32_t { eRequestPage = 1, eRequestPageExists = 2, eRequestDocument = 3 };

    struct CDocumentDetails {
        KPL::CKPLVector<bool> pageKnown;
        KPL::CKPLVector<KPL::CKPLVector<uint64_t>> pageDomIds;
        KPL::shared_ptr<CDocumentLevelMetadata> metadata;
        uint64_t uniqueId = 0;
        KPL::shared_ptr<KPL::IDOMFixedDocument> fixedDocument;
        std::map<uint32_t, KPL::shared_ptr<CPageLevelMetadata>> pageMetadata;
    };

    CPageModeSource();
    ~CPageModeSource() override;
    CPageModeSource(const CPageModeSource&) = delete;
    CPageModeSource& operator=(const CPageModeSource&) = delete;

    // Must come first; error 2 for a null root.
    void attach(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    // Builds the pipeline (producer, then the DOM access filter), runs it with
    // the parameters and returns once the document sequence is known; scans
    // everything before returning when onDemand is false.
    void startPipeline(const KPL::CClassID& producer, const KPL::shared_ptr<KPL::IRCObject>& parameters,
                       bool onDemand);

    bool isComplete() override;
    void scanAll() override;
    bool documentExists(uint32_t documentIndex) override;
    bool pageExists(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IDOMFixedPage> getFixedPage(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<KPL::IRCObject> getPageSourceObject(uint32_t, uint32_t) override { return nullptr; }
    KPL::shared_ptr<CPageLevelMetadata> getPageLevelMetadata(uint32_t documentIndex, uint32_t pageIndex) override;
    KPL::shared_ptr<CDocumentLevelMetadata> getDocumentLevelMetadata(uint32_t documentIndex) override;
    KPL::shared_ptr<KPL::ISession> getSession() override;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> getDocumentSequence() override;
    KPL::shared_ptr<KPL::IDOMCatalog> getCatalog() override;
    uint64_t getUniqueId() override;
    KPL::shared_ptr<IPDFObject> getPDFObject(const KPL::shared_ptr<IPDFReference>&) override { return nullptr; }
    KPL::shared_ptr<IPDFObject> getTrailer() override { return nullptr; }

    // A PDF box (points, y up) as a DOM box on a page h DOM units high; an
    // unset box (negative width or height) gives (0, 0, -1, -1).
    static KPL::RectTmpl<double> pdfBoxToDOM(const KPL::RectTmpl<double>& box, double h);
    // The PDF metadata storage a fixed document holds under "PDFMETADATA", if any.
    static KPL::shared_ptr<KPL::CPDFMetadataStorage> storageOf(const KPL::shared_ptr<KPL::IDOMFixedDocument>& document);
    // A page's boxes and rotation from the storage's record of it (null: none),
    // the other boxes turned into DOM units over a page height in DOM units.
    static void applyStorageBoxes(const KPL::CPDFMetadataStorage::PageEntry* record, double height, PageBoxes& boxes);

    // Called by the DOM access filter while the pipeline runs.
    void setContentRoot(const KPL::shared_ptr<KPL::IDOMNode>& root, KPL::CKPLCriticalSection* contentLock);
    void setCatalog(const KPL::shared_ptr<KPL::IDOMCatalog>& catalog);

protected:
    // Asks the producer and waits for the answer: 1 answered, 2 not found.
    uint32_t request(uint32_t kind, uint32_t documentIndex, uint32_t pageIndex, uint32_t flag,
                     KPL::shared_ptr<KPL::CVDXGetMessage>& message);
    bool scanDocumentsUpTo(uint32_t documentIndex);
    bool findPage(uint32_t documentIndex, uint32_t pageIndex);
    KPL::shared_ptr<KPL::IDOMFixedPage> fetchPage(uint32_t documentIndex, uint32_t pageIndex, uint32_t flag);
    void fillDocumentDetails(CDocumentDetails& details, const KPL::shared_ptr<KPL::IDOMFixedDocument>& document);

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IAbort> m_abort;
    uint64_t m_uniqueId;
    KPL::shared_ptr<KPL::IJob> m_job;
    KPL::shared_ptr<KPL::IFilterPipeline> m_pipeline;
    KPL::shared_ptr<KPL::IDOMNode> m_contentRoot;
    // The producer's lock on the content root's children (may be null).
    KPL::CKPLCriticalSection* m_contentLock = nullptr;
    KPL::shared_ptr<KPL::IDOMCatalog> m_catalog;
    KPL::shared_ptr<KPL::ISession> m_session;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
    bool m_complete = false;
    KPL::CKPLVector<CDocumentDetails> m_documents;
};

// The last stage of a page-mode source's pipeline: hands the producer's
// content root and catalog to the source. A plain back reference.
class CDOMAccessFilter : public KPL::IFilterImplementation {
public:
    explicit CDOMAccessFilter(CPageModeSource* source) : m_source(source) {}
    bool connect(KPL::IGenericFilter* stage, KPL::IFilterContext* upstream) override;
    bool acceptsInput() const override { return true; }
    bool producesOutput() const override { return true; }
    int32_t getStageKind() const override { return 2; }
    std::string_view getName(std::string_view proposed) const override { return proposed; }
    uint32_t getFlags() const override { return 0; }
    KPL::CClassID getClassID() const override { return KPL::CClassID(0x72908bb4, 0x9cbb4192, 0xb681c3b0, 0xf421c4e2); }

private:
    CPageModeSource* m_source;
};

}  // namespace TulnOrvo
