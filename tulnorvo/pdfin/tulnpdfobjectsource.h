// The object source over an open PDF file: objects fetched through the PDF
// input job, with existence, absence and object caches that live as long as
// one unpacking (the PDF source makes one per unpacking).
#pragma once

#include <cstdint>
#include <map>

#include "pdfobjectsource.h"
#include "tulnpdfjob.h"

namespace TulnOrvo {

class ITulnOrvo;
class IProgressMonitor;

class CTulnPdfObjectSource : public IPdfObjectSource {
public:
    // Error 2 for a null root or job.
    static KPL::shared_ptr<CTulnPdfObjectSource> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                        const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
                                                        const KPL::shared_ptr<IPDFInputJob>& job, int32_t pageCount);

    bool isReady() override { return true; }
    KPL::shared_ptr<IPDFObject> getObject(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFObject> resolve(const KPL::shared_ptr<IPDFObject>& object) override;
    KPL::shared_ptr<IPDFDictionary> resolveDictionary(const KPL::shared_ptr<IPDFObject>& object) override;
    KPL::shared_ptr<IPDFObject> getObjectAtPath(const KPL::shared_ptr<IPDFObject>& start,
                                                const char* const* keys) override;
    bool objectExists(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFReference> getPageReference(uint32_t pageIndex) override;
    KPL::shared_ptr<IPDFObject> getObjectCached(const KPL::shared_ptr<IPDFReference>& reference) override;
    KPL::shared_ptr<IPDFDictionary> getCatalogDictionary() override;
    KPL::shared_ptr<IPDFReference> getRootReference() override;
    KPL::shared_ptr<IPDFReference> getInfoReference() override;
    KPL::shared_ptr<IPDFReference> getEncryptReference() override;
    KPL::shared_ptr<IPDFReference> getPagesReference() override;
    void getFileState(uint64_t& packed, bool& flag) override;
    void getFreeObjectNumberRanges(KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1>& ranges) override;
    bool getFileIdentifiers(KPL::KPLSysString& first, KPL::KPLSysString& second) override;
    void setStreamConversionFlag(bool convert) override { m_convertStreams = convert; }

    // Object number (as unsigned) times 2^32 plus generation; error 16 for null.
    static uint64_t keyOf(const KPL::shared_ptr<IPDFReference>& reference);

private:
    void requireJob() const;
    KPL::shared_ptr<IPDFReference> trailerReference(const char* key);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    KPL::shared_ptr<IPDFInputJob> m_job;
    int32_t m_pageCount = 0;
    std::map<uint64_t, KPL::shared_ptr<IPDFReference>> m_existing;
    std::map<uint64_t, bool> m_absent;
    std::map<uint64_t, KPL::shared_ptr<IPDFObject>> m_objects;
    bool m_convertStreams = false;
};

}  // namespace TulnOrvo
