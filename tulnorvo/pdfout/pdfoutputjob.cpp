// The PDF output job over an interpreter instance of the root: each step of
// the writer is one operation of the instance's PDF output job.
#include "pdfoutput.h"

#include <algorithm>

#include "kplerror.h"
#include "pdfmetadatastorage.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

class CInterpreterPDFOutputJob : public IPDFOutputJob {
public:
    explicit CInterpreterPDFOutputJob(KPL::shared_ptr<KPL::ITulnInstance> instance) : m_instance(std::move(instance)) {}
    void beginPDFOutputJob(const KPL::PDFOutputJobOptions& options,
                           const KPL::shared_ptr<KPL::IOutputStream>& stream) override {
        m_instance->beginPDFOutputJob(options, stream);
    }
    void prepareDocumentMetadata(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& catalog) override {
        m_instance->prepareDocumentMetadata(catalog);
    }
    void distillPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) override { m_instance->distillPage(page); }
    void writeDocumentObjects(const KPL::shared_ptr<KPL::CPDFMetadataStorage>& catalog, bool incremental,
                              int32_t cjkFormLanguage) override {
        m_instance->writeDocumentObjects(catalog, incremental, cjkFormLanguage);
    }
    void endJob() override { m_instance->endJob(); }

private:
    KPL::shared_ptr<KPL::ITulnInstance> m_instance;
};

}  // namespace

std::unique_ptr<IPDFOutputJob> makeInterpreterPDFOutputJob(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<KPL::ITulnInstance> instance = KPL::CTulnInstance::create(KPL::shared_ptr<KPL::ISession>(root));
    if (!instance) return nullptr;
    return std::make_unique<CInterpreterPDFOutputJob>(std::move(instance));
}

void fillBaseFileObjects(KPL::CPDFMetadataStorage& storage, ISource& base) {
    KPL::shared_ptr<IPDFDictionary> trailer = KPL::dynamicCast<IPDFDictionary>(base.getTrailer());
    KPL::shared_ptr<IPDFInteger> size = trailer ? KPL::dynamicCast<IPDFInteger>(trailer->get("Size")) : nullptr;
    if (!size) return;
    // A file holds at most 8,388,607 objects, and none past the first number
    // its cross-reference data leave free for good: a larger Size is the file's lie.
    int64_t count = std::min<int64_t>(size->getValue(), 8388608);
    if (!storage.getIdRanges().empty()) count = std::min<int64_t>(count, storage.getIdRanges().back().first);
    KPL::CPDFMetadataStorage::BaseFileObjects& table = storage.getBaseFileObjects();
    for (int32_t n = 1; n < count; ++n) {
        const PDFReferenceId id{n, 0};
        KPL::shared_ptr<IPDFObject> object = base.getPDFObject(IPDFReference::create(id));
        if (object && object->getType() != ePDFNull) table[id] = object;
    }
}

}  // namespace TulnOrvo
