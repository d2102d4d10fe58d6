// The PDF output job over an interpreter instance of the root: each step of
// the writer is one operation of the instance's PDF output job.
#include "pdfoutput.h"

#include "kplerror.h"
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
    // The distiller appends the changed objects of an update but neither
    // numbers them as the source file does nor ends the update with its
    // cross-reference section: the file it left would not open.
    bool writesIncrementalUpdates() const override { return false; }

private:
    KPL::shared_ptr<KPL::ITulnInstance> m_instance;
};

}  // namespace

std::unique_ptr<IPDFOutputJob> makeInterpreterPDFOutputJob(const KPL::shared_ptr<ITulnOrvo>& root) {
    KPL::shared_ptr<KPL::ITulnInstance> instance = KPL::CTulnInstance::create(KPL::shared_ptr<KPL::ISession>(root));
    if (!instance) return nullptr;
    return std::make_unique<CInterpreterPDFOutputJob>(std::move(instance));
}

}  // namespace TulnOrvo
