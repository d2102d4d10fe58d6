// The document assembly (see tulnio.h) over a source, or over a given list
// of documents.
#pragma once

#include <cstdint>

#include "kpllock.h"
#include "kplvector.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnsource.h"

namespace TulnOrvo {

class CDocAssembly : public IDocumentAssembly {
public:
    CDocAssembly();
    ~CDocAssembly() override;
    // The source the assembly was read from; null for one made of documents.
    const KPL::shared_ptr<ISource>& getSource() const { return m_source; }

    // Binds the assembly to its source (error 16 for a null root or source);
    // a complete source has every document made at once.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
              const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    // A complete assembly of the given documents (error 16 for a null root).
    void initFromDocuments(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<ISource>& source,
                           const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                           const KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1>& documents,
                           const KPL::shared_ptr<KPL::IDOMDocumentSequence>& documentSequence,
                           const KPL::shared_ptr<KPL::IInputStream>& jobStream);

    uint32_t getNumDocuments() override;
    KPL::shared_ptr<IDocument> getDocument(uint32_t index) override;
    bool documentExists(uint32_t index) override;
    void insertDocument(const KPL::shared_ptr<IDocument>& document, uint32_t index) override;
    void removeDocument(const KPL::shared_ptr<IDocument>& document) override;
    void removeDocumentAt(uint32_t index) override;
    void appendDocument(const KPL::shared_ptr<IDocument>& document) override;
    KPL::shared_ptr<KPL::IDOMJobTk> getJobTicket() override;
    void setJobTicket(const KPL::shared_ptr<KPL::IDOMJobTk>& ticket) override;
    void findPageForDOMId(uint64_t domId, uint32_t& documentIndex, uint32_t& pageIndex) override;
    KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference,
                                                uint32_t& documentIndex, uint32_t& pageIndex) override;
    KPL::shared_ptr<IAnnotation> findAnnotation(const KPL::shared_ptr<IAnnotationReference>& reference) override;
    KPL::shared_ptr<IDocumentAssembly> clone() override;
    KPL::shared_ptr<KPL::IDOMMetadata> getJobMetadata() override;
    void setJobMetadata(const KPL::shared_ptr<KPL::IDOMMetadata>& metadata) override;
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override;
    void setJobStream(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<KPL::IDOMSecurityInfo> getSecurityInfo() override;
    KPL::shared_ptr<KPL::IDOMImage> getThumbnail() override;
    void setThumbnail(const KPL::shared_ptr<KPL::IDOMImage>& thumbnail) override;

    // Whether every document of the source has been made.
    bool isComplete();

private:
    void makeDocumentsUpTo(uint32_t index);
    void loadAllDocuments();
    void loadAll();
    KPL::shared_ptr<KPL::IDOMDocumentSequence> documentSequenceToSet();

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ISource> m_source;
    bool m_complete = false;
    KPL::CKPLVector<KPL::shared_ptr<IDocument>, 1> m_documents;
    KPL::shared_ptr<KPL::IDOMDocumentSequence> m_documentSequence;
    KPL::shared_ptr<KPL::IInputStream> m_jobStream;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
};

}  // namespace TulnOrvo
